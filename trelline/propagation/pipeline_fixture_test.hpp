// The fixtures of the pipelines' direct runs, shared by the first-order and
// the higher-order tests: the inputs of one run, a correlated joint of the
// wide columns and force parameters that make each felt, a 5 km/s Earth
// flyby on the Basic-tier excerpt, and Apophis (solution 199) on the DE405
// kernel of 1959-2060.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/pipeline.hpp"

namespace trelline::testing_fixture {

// Standard deviations of the wide columns used below: state (au, au/day),
// A1..A3 (au/day^2), DT (day), AMRAT (m^2/kg), thrust corrections (au/day).
inline constexpr double kSigma[17] = {1e-6, 2e-6, 1e-6, 1e-8, 2e-8, 1e-8, 1e-9, 2e-10, 1e-10,
                               2.0,  1e-3, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7};

// A joint with those deviations and small correlations between all pairs.
inline Matrix17 correlated_joint(std::size_t width) {
  Matrix17 p{};
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t k = 0; k < width; ++k) {
      const double c = i == k ? 1.0 : 0.02 * std::sin(1.0 + 2.0 * static_cast<double>(i + k));
      p[i][k] = c * kSigma[i] * kSigma[k];
    }
  }
  return p;
}

inline Matrix6 state_block(const Matrix17& p) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) m[i][k] = p[i][k];
  }
  return m;
}

inline PipelineInputs inputs(double t0, const State& s, std::vector<double> forward, std::vector<double> backward) {
  PipelineInputs in;
  in.orbit_id = "F1";
  in.object_id = "obj";
  in.start.t = Epoch::from_mjd_tdb(t0);
  in.start.x = s[0], in.start.y = s[1], in.start.z = s[2];
  in.start.vx = s[3], in.start.vy = s[4], in.start.vz = s[5];
  in.start.frame = Frame::ICRF;
  in.start.origin = Origin::ssb();
  in.t0 = t0;
  in.forward = std::move(forward);
  in.backward = std::move(backward);
  return in;
}

// The force parameters a layout solves for, with values that make each
// column felt: comet-like Marsden terms with a delay, radiation pressure on
// a small body, two short thrust arcs.
inline void give_forces(PropagationContext& ctx, const WideLayout& layout, double t0) {
  if (layout.marsden_slot) {
    NonGravParams ng;
    ng.a1 = 1e-8, ng.a2 = -2e-9, ng.a3 = 5e-10;
    if (layout.dt_slot) ng.dt = 5.0;
    ctx.nongrav = ng;
  }
  if (layout.amrat_slot) {
    SRPForceParams srp;
    srp.area_to_mass = 0.01;
    srp.reflectivity = 1.3;
    ctx.srp = srp;
  }
  if (!layout.thrust_slots.empty()) {
    ThrustParams thrust;
    for (std::size_t s = 0; s < layout.thrust_slots.size(); ++s) {
      ThrustArc a;
      a.start_mjd_tdb = t0 + 20.0 + 30.0 * static_cast<double>(s);
      a.end_mjd_tdb = a.start_mjd_tdb + 10.0;
      a.thrust_n = 0.05;
      a.mass_kg = 500.0;
      a.sharpness = 10.0;
      thrust.arcs.push_back(a);
      thrust.dv_corrections.push_back({1e-7, -2e-7, 5e-8});
    }
    ctx.set_thrust(thrust);
  }
}

inline Matrix6 identity6() {
  Matrix6 m{};
  for (int k = 0; k < 6; ++k) m[k][k] = 1.0;
  return m;
}

// --- the flyby ------------------------------------------------------------------------------------

inline constexpr double kTca = 53040.0;  // MJD TDB

// d au from the Earth at kTca, moving at 5 km/s across the line to it.
inline State earth_pass(double d) {
  const auto e = body_state_in_integration_frame(*basic_system(), Origin::earth(), kTca);
  const double speed = 5.0 * kKmPerSToAuPerDay;
  return {(*e)[0] + d * 0.6,     (*e)[1] - d * 0.8,     (*e)[2],
          (*e)[3] + speed * 0.8, (*e)[4] + speed * 0.6, (*e)[5] + speed * 0.05};
}

inline Result<OrbitPropagation, PropagationError> propagate(const Coordinates& c, const std::vector<double>& targets,
                                                     const PropagationConfig& config, PropagationContext& ctx) {
  return propagate_orbit("F1", std::optional<std::string>("obj"), c, targets, ctx, *basic_system()->gm, config);
}

inline OrbitPropagation propagate_ok(const Coordinates& c, const std::vector<double>& targets,
                              const PropagationConfig& config) {
  auto ctx = PropagationContext::from_system(basic_system());
  auto r = propagate(c, targets, config, ctx);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

// The state 30 days before the pass, moved back without switching.
inline State before_pass(double d) {
  PropagationConfig config;
  config.integration.origin_switching_enabled = false;
  config.integration.epsilon = 1e-12;
  const OrbitPropagation p = propagate_ok(barycentric(kTca, earth_pass(d)), {kTca - 30}, config);
  return state_of(p.results.at(0));
}

inline Coordinates with_covariance(Coordinates c) {
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = k < 3 ? 1e-12 : 1e-16;
  c.covariance = cov;
  return c;
}

// --- Apophis on DE405 ----------------------------------------------------------------------------

// The Basic tier on DE405 1959-2060 and the DE440 GMs: planets, the Moon and
// the Sun's J2, no asteroid perturbers. The converted kernel gives Mercury
// and Venus as their barycentres (1, 2) only; a second kernel adds each
// planet at zero offset from its barycentre, which is what DE405 itself
// holds for these moonless planets.
inline std::shared_ptr<const DynamicalSystem> de405_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    namespace ts = tarsel::testing;
    const std::string root = std::string(ts::configured_source_root()) + "/tests/data/kernels/";
    static auto context = Context::minimal(root + "de405_casacore_1959_2060.bsp", root + "gm_de440.tpc");
    if (!context.ok()) throw std::runtime_error(context.error().message());
    static const ts::ScratchDir dir("apophis");
    auto loaded = context.value().load_spk(dir.write("planets.bsp", ts::inner_planets_at_barycentres_spk()));
    if (!loaded.ok()) throw std::runtime_error(loaded.error().message());
    auto b = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) throw std::runtime_error(b.error().message());
    return b->system_share();
  }();
  return sys;
}

// Solution 199 of tests/data/orbits/sbdb_apophis.json: heliocentric
// ecliptic cometary elements with their covariance, and A2 with g(r) = 1/r^2.
struct Apophis {
  Coordinates orbit;
  NonGravParams nongrav;
};

inline Apophis apophis_199() {
  const std::string path =
      std::string(tarsel::testing::configured_source_root()) + "/tests/data/orbits/sbdb_apophis.json";
  std::ifstream f(path);
  const nlohmann::json j = nlohmann::json::parse(f);
  const nlohmann::json& o = j.at("orbit");
  if (o.at("orbit_id").get<std::string>() != "199") throw std::runtime_error("not solution 199");
  auto element = [&](const char* name) {
    for (const auto& e : o.at("elements")) {
      if (e.at("name").get<std::string>() == name) return std::stod(e.at("value").get<std::string>());
    }
    throw std::runtime_error(name);
  };
  constexpr double deg = std::numbers::pi / 180.0;
  constexpr double kJdMjd = 2400000.5;
  Apophis a;
  a.orbit.representation = Representation::Cometary;
  a.orbit.t = Epoch::from_mjd_tdb(std::stod(o.at("epoch").get<std::string>()) - kJdMjd);
  a.orbit.origin = Origin::sun();
  a.orbit.frame = Frame::EclipticJ2000;
  // Engine order q, e, i, node, argument of perihelion, tp (MJD TDB).
  a.orbit.elements = {element("q"),       element("e"),       element("i") * deg,
                      element("om") * deg, element("w") * deg, element("tp") - kJdMjd};
  // The file's covariance order e, q, tp, node, peri, i, A2 (degrees, JD).
  const nlohmann::json& c = o.at("covariance");
  const std::vector<std::string> labels = c.at("labels").get<std::vector<std::string>>();
  const std::vector<std::string> expected{"e", "q", "tp", "node", "peri", "i", "A2"};
  if (labels != expected) throw std::runtime_error("unexpected covariance labels");
  const int engine_of_file[7] = {1, 0, 5, 3, 4, 2, 6};  // A2 last
  const double scale_of_file[7] = {1, 1, 1, deg, deg, deg, 1};
  double m[7][7];
  for (int r = 0; r < 7; ++r) {
    for (int k = 0; k < 7; ++k) {
      const double v = std::stod(c.at("data").at(r).at(k).get<std::string>());
      m[engine_of_file[r]][engine_of_file[k]] = v * scale_of_file[r] * scale_of_file[k];
    }
  }
  Matrix6 p{};
  ExtendedCovariance x{};
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 6; ++k) p[r][k] = m[r][k];
    x.cross[r][1] = m[r][6];
  }
  x.params[1][1] = m[6][6];
  a.orbit.covariance = p;
  a.orbit.extended_covariance = x;
  for (const auto& par : o.at("model_pars")) {
    if (par.at("name").get<std::string>() == "A2") a.nongrav.a2 = std::stod(par.at("value").get<std::string>());
  }
  // g(r) = 1/r^2: alpha 1, r0 1 au, m 2, n and k 0 (the file's ALN, R0, NM,
  // NK).
  a.nongrav.alpha = 1.0, a.nongrav.r0 = 1.0, a.nongrav.m = 2.0, a.nongrav.n = 0.0, a.nongrav.k = 0.0;
  a.nongrav.covariance = x.params;
  return a;
}

// JD 2462240.407032 TDB: the published time of the 2029 Earth periapsis.
inline constexpr double kApophisTca = 2462240.407032 - 2400000.5;  // MJD TDB

inline Result<OrbitPropagation, PropagationError> propagate_apophis(const std::vector<double>& targets,
                                                             const PropagationConfig& config) {
  const auto sys = de405_system();
  auto ctx = PropagationContext::from_system(sys);
  const Apophis a = apophis_199();
  ctx.nongrav = a.nongrav;
  return propagate_orbit("99942", std::optional<std::string>("Apophis"), a.orbit, targets, ctx, *sys->gm, config);
}

}  // namespace trelline::testing_fixture
