// A synthetic ADES pipe-separated text for the reading benchmarks.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace tarsel::bench {

// Pipe-separated optical rows under one header: numbered, provisional and
// temporary designations, times, positions and magnitudes varying.
inline std::string synthetic_psv(std::size_t lines) {
  std::string t;
  t.reserve(lines * 130);
  t += "# version=2017\n# observatory\n! mpcCode I41\n";
  t += "permID|provID|trkSub|mode|stn|obsTime|ra|dec|rmsRA|rmsDec|astCat|mag|rmsMag|band\n";
  static const char* const kIds[] = {"433||", "|2004 MN4|", "||ZTF0Abc", "101955|1999 RQ36|"};
  for (std::size_t k = 0; k < lines; ++k) {
    const std::size_t s = k % 86400;
    const double ra = std::fmod(0.37 + static_cast<double>(k) * 1.9e-2, 360.0);
    const double dec = std::fmod(static_cast<double>(k) * 7.1e-3, 170.0) - 85.0;
    char row[192];
    std::snprintf(row, sizeof row, "%s|CCD|I41|2021-%02d-%02dT%02zu:%02zu:%02zu.%03zuZ|%.7f|%+.7f|0.12|0.11|Gaia2|%.2f|0.05|G\n",
                  kIds[k % 4], 1 + static_cast<int>(k / 28 % 12), 1 + static_cast<int>(k % 28), s / 3600, s / 60 % 60,
                  s % 60, k % 1000, ra, dec, 17.0 + static_cast<double>(k % 300) * 0.01);
    t += row;
  }
  return t;
}

}  // namespace tarsel::bench
