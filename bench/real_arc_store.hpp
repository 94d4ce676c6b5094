// The store the real-arc benchmarks run on, read from the source tree: DE405
// 1959-2060, the DE440 GMs, the C04 Earth-orientation kernel 1962-2022 and
// the real observatory codes (the ephemeris tests' store).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "testsupport/source_root.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/registry.hpp"

namespace tarsel::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline std::string source(const std::string& relative) {
  return std::string(tarsel::testing::configured_source_root()) + "/" + relative;
}

// The whole text of a file of the source tree.
inline std::string source_text(const std::string& relative) {
  std::ifstream in(source(relative), std::ios::binary);
  if (!in) fail("cannot open " + relative);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline const trelline::EphemerisData& real_arc_store() {
  static const trelline::EphemerisData d = [] {
    trelline::EphemerisData s = trelline::EphemerisData::empty();
    if (!s.load_spk(source("tests/data/kernels/de405_casacore_1959_2060.bsp")).ok()) fail("DE405");
    if (!s.load_bpc(source("tests/data/kernels/earth_itrf93_c04_1962_2022.bpc")).ok()) fail("C04");
    auto gm = trelline::TextPck::load(source("tests/data/kernels/gm_de440.tpc"));
    if (!gm.ok()) fail("GM");
    s.gm->values = std::move(gm).value();
    auto r = trelline::ObservatoryRegistry::load(source("tests/data/obscodes/obscodes_extended.json"));
    if (!r.ok()) fail(r.error().to_string());
    s.observatories = std::make_shared<const trelline::ObservatoryRegistry>(std::move(r).value());
    return s;
  }();
  return d;
}

}  // namespace tarsel::bench
