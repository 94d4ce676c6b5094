// The adaptive Gaussian mixture against one second-order run: 99942 Apophis,
// orbit solution 199 (heliocentric ecliptic cometary elements at MJD TDB
// 54733 with the published one-sigma values on the diagonal, no
// non-gravitational force), from 2008 to one day past its 2029 Earth
// encounter, Basic tier on DE405 1959-2060, GR15 at its default tolerance,
// close approaches of the Earth only.
//   SecondOrder: the second-order pipeline over the span.
//   GaussianMixture: the same run with every Earth record above a zero
//        threshold escalated to the mixture at 3 components per split to
//        depth 3, so each escalation costs up to 39 component runs over the
//        span. Counters: escalations, and the leaf components of the last.
// The mixture's cost per escalation is (GaussianMixture - SecondOrder) /
// escalations; its bound is about 40 second-order runs (39 component runs
// over the same span, each about the cost of the run itself).
//
// As in first_order_bench.cpp, a small kernel written at start-up adds
// Mercury and Venus at zero offset from their barycentres.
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

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

const std::shared_ptr<const DynamicalSystem>& de405_basic() {
  static const auto s = [] {
    const std::string root = std::string(ts::configured_source_root()) + "/tests/data/kernels/";
    static auto context = Context::minimal(root + "de405_casacore_1959_2060.bsp", root + "gm_de440.tpc");
    if (!context.ok()) fail(context.error().message());
    static const ts::ScratchDir dir("agm_bench");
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

constexpr double kEncounter = 62240.0;  // MJD TDB, 2029-04-13

void BM_ApophisEncounter(benchmark::State& state, bool mixture) {
  const Coordinates c = apophis();
  const std::vector<double> targets{kEncounter + 1.0};
  PropagationConfig config;
  UncertaintyMethod::GaussianMixture gm;
  gm.threshold = 0.0;
  config.uncertainty_method =
      mixture ? UncertaintyMethod{gm} : UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  config.events.body_filter_naif = std::vector<Origin>{Origin::earth()};
  const GmTable& gmt = *de405_basic()->gm;
  double escalations = 0.0, leaves = 0.0;
  for (auto _ : state) {
    auto ctx = PropagationContext::from_system(de405_basic());
    auto r = propagate_orbit("99942", std::nullopt, c, targets, ctx, gmt, config);
    if (!r.ok()) fail(r.error().message());
    if (r->possible_impacts.empty()) fail("no Earth record");
    escalations = 0.0;
    for (const ImpactProbabilityRecord& p : r->possible_impacts) {
      if (p.ip_agm) escalations += 1.0, leaves = static_cast<double>(*p.agm_components);
    }
    if (mixture && escalations == 0.0) fail("no record was escalated");
    benchmark::DoNotOptimize(r);
  }
  state.counters["escalations"] = escalations;
  state.counters["leaves"] = leaves;
}
BENCHMARK_CAPTURE(BM_ApophisEncounter, SecondOrder, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApophisEncounter, GaussianMixture, true)->Unit(benchmark::kMillisecond);

}  // namespace
