// Writes the small SPK the example needs beside the planetary kernel: the
// DE405 kernel it carries holds Mercury and Venus as their barycentres only,
// and the force model integrates against the planets themselves. DE405
// gives these moonless planets at zero offset from their barycentres, so the
// kernel says exactly that, 1960 to 2060.
//
// Usage: tarsel_write_inner_planets OUTPUT.bsp
#include <cstdio>
#include <exception>
#include <fstream>

#include "testsupport/kernel_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.bsp\n", argv[0]);
    return 2;
  }
  try {
    const tarsel::testing::Bytes bytes = tarsel::testing::inner_planets_at_barycentres_spk();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot build the kernel: %s\n", e.what());
    return 1;
  }
  return 0;
}
