// Reads "k x" per line and prints chi_square_sf(k, x) with 17 significant
// digits; the Python tests compare it with scipy's chi-square tail.
#include <cstdio>
#include <iostream>
#include <string>

#include "morvek/rejection.hpp"

int main() {
  long long k = 0;
  double x = 0.0;
  while (std::cin >> k >> x) std::printf("%.17g\n", morvek::chi_square_sf(k, x));
  return 0;
}
