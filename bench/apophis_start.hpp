// The Apophis start the propagation benchmarks share: orbit solution 199
// of 99942 Apophis (tests/data/orbits/sbdb_apophis.json: heliocentric
// ecliptic cometary elements at MJD TDB 54733 with the published one-sigma
// values on the diagonal) and the Basic-tier system on DE405 1959-2060.
//
// The planetary kernel holds Mercury and Venus as their barycentres only; a
// small kernel written at start-up adds each planet at zero offset from its
// barycentre, as DE405 itself holds them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/body_states.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/orbit.hpp"

namespace tarsel::bench {

using namespace trelline;

constexpr double kApophisEpoch = 54733.0;  // MJD TDB, JD 2454733.5

[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

inline const std::shared_ptr<const DynamicalSystem>& de405_basic() {
  static const auto s = [] {
    const std::string root = std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/";
    static auto context = Context::minimal(root + "de405_casacore_1959_2060.bsp", root + "gm_de440.tpc");
    if (!context.ok()) fail(context.error().message());
    static const tarsel::testing::ScratchDir dir("apophis_bench");
    auto loaded =
        context.value().load_spk(dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk()));
    if (!loaded.ok()) fail(loaded.error().message());
    auto b = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) fail(b.error().message());
    return b->system_share();
  }();
  return s;
}

// Geocentric observers (code 500, SSB-centred ICRF) at n epochs spread
// evenly over `days` from MJD TDB `t_start`, placed on DE405.
inline std::vector<Observer> geocentric_observers(double t_start, std::size_t n, double days) {
  std::vector<Observer> out;
  out.reserve(n);
  const SPKSet& spk = *de405_basic()->spk;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = t_start + days * static_cast<double>(k) / static_cast<double>(n);
    const BodyState e = body_state(spk, 399, 0, 0, t);
    Observer o;
    o.code = {'5', '0', '0'};
    o.coordinates.t = Epoch::from_mjd_tdb(t);
    o.coordinates.frame = Frame::ICRF;
    o.coordinates.origin = Origin::ssb();
    o.coordinates.x = e[0], o.coordinates.y = e[1], o.coordinates.z = e[2];
    o.coordinates.vx = e[3], o.coordinates.vy = e[4], o.coordinates.vz = e[5];
    out.push_back(o);
  }
  return out;
}

// Solution 199: q, e, i, node, argument of perihelion (radians), tp (MJD
// TDB), with the published one-sigma values on the diagonal.
inline Coordinates apophis() {
  constexpr double deg = std::numbers::pi / 180.0;
  Coordinates c;
  c.representation = Representation::Cometary;
  c.t = Epoch::from_mjd_tdb(kApophisEpoch);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {0.7460724295867941, 0.1911953048308701, 3.331369520013644 * deg,
                204.4460289189818 * deg, 126.401879524849 * deg, 2454894.912519503203 - 2400000.5};
  const double sigma[6] = {4.7439e-9, 5.3461e-9, 3.5025e-7 * deg, 2.1065e-5 * deg, 2.0643e-5 * deg, 5.0014e-6};
  Matrix6 p{};
  for (int k = 0; k < 6; ++k) p[k][k] = sigma[k] * sigma[k];
  c.covariance = p;
  return c;
}

}  // namespace tarsel::bench
