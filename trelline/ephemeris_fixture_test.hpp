// The store the ephemeris tests run on: DE405 1959-2060 with the DE440 GMs,
// each moonless inner planet at zero offset from its barycentre (what DE405
// itself holds; the converted kernel lacks the pair), the IERS C04
// Earth-orientation kernel 1962-2022 and the real observatory codes; Basic
// systems built from it in ICRF and in EclipticJ2000.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/time/mod.hpp"

namespace trelline::ephemeris_fixture {

inline EphemerisData& store() {
  static EphemerisData s = [] {
    namespace ts = tarsel::testing;
    EphemerisData d = EphemerisData::empty();
    if (!d.load_spk(ts::kernel_path("de405_casacore_1959_2060.bsp")).ok()) throw std::runtime_error("DE405");
    static const ts::ScratchDir dir("ephemeris_fixture");
    if (!d.load_spk(dir.write("planets.bsp", ts::inner_planets_at_barycentres_spk())).ok()) {
      throw std::runtime_error("planet offsets");
    }
    if (!d.load_bpc(ts::kernel_path("earth_itrf93_c04_1962_2022.bpc")).ok()) throw std::runtime_error("C04");
    *d.gm = ts::de440_gm();
    auto r = ObservatoryRegistry::load(ts::source_root() + "/tests/data/obscodes/obscodes_extended.json");
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    d.observatories = std::make_shared<const ObservatoryRegistry>(std::move(r).value());
    return d;
  }();
  return s;
}

// The Basic system in ICRF (0) or EclipticJ2000 (1).
inline const BuiltSystem& system(Frame frame = Frame::ICRF) {
  static const std::array<BuiltSystem, 2> built = [] {
    auto icrf = BuiltSystem::from_ephemeris(store(), ForceModelTier::Basic, Frame::ICRF);
    auto ecl = BuiltSystem::from_ephemeris(store(), ForceModelTier::Basic, Frame::EclipticJ2000);
    if (!icrf.ok() || !ecl.ok()) throw std::runtime_error("Basic system");
    return std::array<BuiltSystem, 2>{std::move(icrf).value(), std::move(ecl).value()};
  }();
  return built[frame == Frame::EclipticJ2000 ? 1 : 0];
}

}  // namespace trelline::ephemeris_fixture
