// The first-order pipeline through the per-orbit entry: 99942 Apophis,
// orbit solution 199 (tests/data/orbits/sbdb_apophis.json: heliocentric
// ecliptic cometary elements at MJD TDB 54733, A2 with g(r) = 1/r^2), ten
// years forward from 2008 to one target, Basic tier (planets, the Moon, the
// Sun's J2, no asteroid perturbers) on DE405 1959-2060, GR15 at its default
// tolerance, every detector and origin switching on. Timed: everything the
// batch driver's per-orbit task pays (conversion, checks, joint, run
// set-up, integration with the jets, rows, record).
//   Plain: no covariance, so the plain pipeline: the cost of the same run
//        without partials, for reference.
//   N6:  the 6x6 state covariance only; A2 acts as a fixed force.
//   N9:  A2 solved (the Marsden block, A1 and A3 at zero variance).
//   N17: also DT, AMRAT and two thrust segments (zero thrust and
//        corrections, so the trajectory is the same; only the jets widen).
// Counter: rows.
//
// The same run with the higher-order methods (HigherOrder/...): SecondOrder
// and ThirdOrder over the six state variables (A2 a fixed force), and over
// nine (A2 solved); compare each with FirstOrder N6. Their bounds follow the
// jets' multiply counts: second order about 8x, third order over six
// variables about 45x.
//
// The planetary kernel holds Mercury and Venus as their barycentres only; a
// small kernel written at start-up adds each planet at zero offset from its
// barycentre, as DE405 itself holds them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/development_ephemeris/daf.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/orbit.hpp"

namespace {

using namespace trelline;
namespace ts = tarsel::testing;

constexpr double kEpoch = 54733.0;  // MJD TDB, JD 2454733.5
constexpr double kSpan = 3652.5;    // days

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

const std::shared_ptr<const DynamicalSystem>& de405_basic() {
  static const auto s = [] {
    const std::string root = std::string(ts::configured_source_root()) + "/tests/data/kernels/";
    static auto context = Context::minimal(root + "de405_casacore_1959_2060.bsp", root + "gm_de440.tpc");
    if (!context.ok()) fail(context.error().message());
    static const ts::ScratchDir dir("apophis_bench");
    ts::DafWriter w(ts::spk_options());
    ts::ChebyshevLayout layout;
    layout.init = seconds_past_j2000(36900.0);
    layout.intlen = 100.0 * 365.25 * 86400.0;
    layout.ncoef = 1;
    const auto zero = [](double) { return std::array<double, 3>{0.0, 0.0, 0.0}; };
    for (std::int32_t planet : {199, 299}) {
      w.add(ts::DafArray{layout.init, layout.init + layout.intlen, ts::spk_ints(planet, planet / 100, 2),
                         ts::chebyshev_type2_array(layout, zero), "planet at its barycentre"});
    }
    auto loaded = context.value().load_spk(dir.write("planets.bsp", w.bytes()));
    if (!loaded.ok()) fail(loaded.error().message());
    auto b = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) fail(b.error().message());
    return b->system_share();
  }();
  return s;
}

// Solution 199: q, e, i, node, argument of perihelion (radians), tp (MJD
// TDB), with the published one-sigma values on the diagonal.
Coordinates apophis() {
  constexpr double deg = std::numbers::pi / 180.0;
  Coordinates c;
  c.representation = Representation::Cometary;
  c.t = Epoch::from_mjd_tdb(kEpoch);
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

void configure(PropagationContext& ctx, int width) {
  NonGravParams ng;
  ng.a2 = -5.592840054057059e-14;
  ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
  if (width >= 9) ng.covariance = Matrix3{{{0, 0, 0}, {0, 4.846398125111792e-28, 0}, {0, 0, 0}}};
  if (width == 17) {
    ng.dt = 0.0;
    ng.dt_variance = 1.0;
    SRPForceParams srp;
    srp.amrat_variance = 1e-6;
    ctx.srp = srp;
    ThrustParams thrust;
    for (int k = 0; k < 2; ++k) {
      ThrustArc arc;
      arc.start_mjd_tdb = kEpoch + 500.0 + 1000.0 * k;
      arc.end_mjd_tdb = arc.start_mjd_tdb + 50.0;
      arc.mass_kg = 1000.0;
      arc.sharpness = 10.0;
      thrust.arcs.push_back(arc);
      thrust.dv_corrections.push_back(Vector3{});
      thrust.correction_covariances.push_back(Matrix3{{{1e-14, 0, 0}, {0, 1e-14, 0}, {0, 0, 1e-14}}});
    }
    ctx.set_thrust(thrust);
  }
  ctx.nongrav = ng;
}

void BM_ApophisFirstOrder(benchmark::State& state, int width) {
  Coordinates c = apophis();
  if (width == 0) c.covariance.reset();
  const std::vector<double> targets{kEpoch + kSpan};
  PropagationConfig config;
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  const GmTable& gm = *de405_basic()->gm;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    configure(ctx, width);
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok()) fail(r.error().message());
    const WideJacobian* j = r->sensitivity.stms_wide.empty() ? nullptr : r->sensitivity.stms_wide.get(0);
    if ((width <= 6) != (j == nullptr) || (j != nullptr && j->width != static_cast<unsigned>(width))) {
      fail("the run did not carry the intended width");
    }
    rows = r->results.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, Plain, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N6, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N9, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisFirstOrder, N17, 17)->Unit(benchmark::kMillisecond);

void BM_ApophisHigherOrder(benchmark::State& state, bool third, int width) {
  const Coordinates c = apophis();
  const std::vector<double> targets{kEpoch + kSpan};
  PropagationConfig config;
  config.uncertainty_method = third ? UncertaintyMethod{UncertaintyMethod::ThirdOrder{}}
                                    : UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  const GmTable& gm = *de405_basic()->gm;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    configure(ctx, width);
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gm, config);
    if (!r.ok()) fail(r.error().message());
    const bool wide = r->sensitivity.stms_wide.any_present();
    if (wide != (width == 9)) fail("the run did not carry the intended width");
    rows = r->results.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, SecondOrderN6, false, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, SecondOrderN9, false, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, ThirdOrderN6, true, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisHigherOrder, ThirdOrderN9, true, 9)->Unit(benchmark::kMillisecond);

}  // namespace
