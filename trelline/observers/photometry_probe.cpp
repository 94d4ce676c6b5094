// Answers phase-function queries from standard input for the Python tests,
// one line each: "basis <alpha_deg>" prints phi1 phi2 phi3 and their
// derivatives by alpha (per radian); "phase <hg|hg1g2|hg12> <slope1>
// <slope2> <alpha_deg>" prints the phase term P; "phi ..." with the same
// arguments prints Phi = 10^(-P / 2.5); "mag <system> <H> <slope1> <slope2>
// <r_au> <delta_au> <alpha_deg>" prints V. Numbers use %.17g.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>

#include "trelline/observers/photometry.hpp"

namespace {
trelline::PhaseFunction system_of(const std::string& name) {
  using trelline::PhaseFunction;
  return name == "hg" ? PhaseFunction::HG : name == "hg1g2" ? PhaseFunction::HG1G2 : PhaseFunction::HG12;
}
}  // namespace

int main() {
  using namespace trelline;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "basis") {
      double deg;
      in >> deg;
      const PhaseBasis b = hg1g2_basis(deg * (std::numbers::pi / 180.0));
      std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", b.phi1, b.phi2, b.phi3, b.dphi1, b.dphi2, b.dphi3);
    } else if (cmd == "phase" || cmd == "phi") {
      std::string system;
      double s1, s2, deg;
      in >> system >> s1 >> s2 >> deg;
      const double p = phase_term(system_of(system), s1, s2, deg * (std::numbers::pi / 180.0));
      std::printf("%.17g\n", cmd == "phase" ? p : std::pow(10.0, -p / 2.5));
    } else if (cmd == "mag") {
      std::string system;
      double h, s1, s2, r, delta, deg;
      in >> system >> h >> s1 >> s2 >> r >> delta >> deg;
      std::printf("%.17g\n",
                  apparent_magnitude(system_of(system), h, s1, s2, r, delta, deg * (std::numbers::pi / 180.0)));
    } else {
      std::printf("ERR unknown command\n");
    }
  }
  return 0;
}
