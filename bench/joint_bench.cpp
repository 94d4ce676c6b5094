// The per-orbit set-up of a 17-wide state-parameter joint: a heliocentric
// ecliptic Keplerian orbit with a 6x6 covariance, an extended covariance and
// a carrier filling every other joint entry, solving for A1..A3, DT, AMRAT and
// two thrust segments. "Setup" is what the per-orbit entry does before its
// pipeline: the conversion to barycentric ICRF with a fresh transform cache
// (one SPK lookup of the Sun on DE405), the checks, the layout and blocks, the
// validated joint and its rebuild in the integration coordinates. "Assembly"
// is the part after the conversion alone. One iteration is one orbit; times are in microseconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "testsupport/source_root.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/joint.hpp"

namespace {

using namespace trelline;

std::string kernel(const char* name) {
  return std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/" + name;
}

struct Orbit17 {
  Coordinates input;
  std::optional<NonGravParams> ng = NonGravParams{};
  std::optional<SRPForceParams> srp = SRPForceParams{};
  std::optional<ThrustParams> thrust = ThrustParams{};
  std::optional<WideCrossCovariance> carrier = WideCrossCovariance{};
};

ParamColumn column(int slot) {
  if (slot < 9) return ParamColumn::marsden(static_cast<std::size_t>(slot - 6));
  if (slot == 9) return ParamColumn::dt();
  if (slot == 10) return ParamColumn::amrat();
  return ParamColumn::thrust(static_cast<std::size_t>((slot - 11) / 3), static_cast<std::uint8_t>((slot - 11) % 3));
}

Orbit17 orbit17() {
  const double sd[17] = {1e-7, 1e-7, 1e-6, 1e-6, 1e-6, 1e-5, 1e-10, 1e-11, 1e-12,
                         0.5,  1e-3, 1e-6, 2e-6, 1e-6, 3e-6, 1e-6, 1e-6};
  // A diagonally dominant correlation matrix (off-diagonal row sums < 0.2).
  double m[17][17];
  for (int i = 0; i < 17; ++i)
    for (int k = 0; k < 17; ++k) {
      const int lo = i < k ? i : k, hi = i < k ? k : i;
      const double c = i == k ? 1.0 : 0.01 * std::sin(1.0 + 2.0 * hi + 5.0 * lo);
      m[i][k] = c * sd[i] * sd[k];
    }
  Orbit17 o;
  o.input.representation = Representation::Keplerian;
  o.input.t = Epoch::from_mjd_tdb(54000.25);
  o.input.origin = Origin::sun();
  o.input.frame = Frame::EclipticJ2000;
  o.input.elements = {1.3, 0.25, 0.3, 1.0, 2.0, 0.5};
  Matrix6 p{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) p[i][k] = m[i][k];
  o.input.covariance = p;
  ExtendedCovariance x;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) x.cross[i][k] = m[i][6 + k];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) x.params[i][k] = m[6 + i][6 + k];
  o.input.extended_covariance = x;
  o.ng->covariance = x.params;
  o.ng->dt = 0.0;
  o.ng->dt_variance = m[9][9];
  o.srp->area_to_mass = 0.01;
  o.srp->amrat_variance = m[10][10];
  for (int s = 0; s < 2; ++s) {
    ThrustArc a;
    a.start_mjd_tdb = 54100.0 + 20.0 * s;
    a.end_mjd_tdb = a.start_mjd_tdb + 10.0;
    a.thrust_n = 0.1;
    a.mass_kg = 1000.0;
    a.sharpness = 10.0;
    o.thrust->arcs.push_back(a);
    o.thrust->dv_corrections.push_back({0.0, 0.0, 0.0});
    Matrix3 c{};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) c[i][k] = m[11 + 3 * s + i][11 + 3 * s + k];
    o.thrust->correction_covariances.push_back(c);
  }
  for (int s = 9; s < 17; ++s) {
    Vector6 v;
    for (int i = 0; i < 6; ++i) v[i] = m[i][s];
    o.carrier->set_state_param(column(s), v);
  }
  for (int a = 6; a < 17; ++a)
    for (int b = a + 1; b < 17; ++b) {
      const bool both_marsden = b < 9;
      const bool one_segment = a >= 11 && (a - 11) / 3 == (b - 11) / 3;
      if (!both_marsden && !one_segment) o.carrier->set_param_pair(column(a), column(b), m[a][b]);
    }
  return o;
}

void BM_JointSetup17(benchmark::State& state) {
  auto loaded = Context::minimal(kernel("de405_casacore_1959_2060.bsp"), kernel("gm_de440.tpc"));
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const EphemerisData& data = loaded.value().ephemeris();
  const Orbit17 o = orbit17();
  for (auto _ : state) {
    TransformCache cache(*data.gm, data.spk.get());
    auto converted = to_integration_state(o.input, Frame::ICRF, Origin::ssb(), cache);
    if (!converted.ok()) {
      state.SkipWithError(converted.error().to_string().c_str());
      break;
    }
    auto r = prepare_solved_parameters("bench", o.input, converted.value(), o.ng, o.srp, o.thrust, o.carrier);
    if (!r.ok() || !r->joint || r->layout.width != 17) {
      state.SkipWithError(r.ok() ? "no 17-wide joint" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JointSetup17)->Unit(benchmark::kMicrosecond);

void BM_JointAssembly17(benchmark::State& state) {
  auto loaded = Context::minimal(kernel("de405_casacore_1959_2060.bsp"), kernel("gm_de440.tpc"));
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const EphemerisData& data = loaded.value().ephemeris();
  const Orbit17 o = orbit17();
  TransformCache cache(*data.gm, data.spk.get());
  const auto converted = to_integration_state(o.input, Frame::ICRF, Origin::ssb(), cache);
  if (!converted.ok()) {
    state.SkipWithError(converted.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = prepare_solved_parameters("bench", o.input, converted.value(), o.ng, o.srp, o.thrust, o.carrier);
    if (!r.ok() || !r->joint) {
      state.SkipWithError(r.ok() ? "no joint" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JointAssembly17)->Unit(benchmark::kMicrosecond);

}  // namespace
