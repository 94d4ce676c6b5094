// The conversion of a propagation result into C records, per row: a hand-made
// engine result of 1,000 or 100,000 rows (10 or 1,000 orbits x 100 epochs;
// the smaller fits the allocator's reused heap, the larger is fresh memory
// whose first touch the conversion pays), each with its
// state, a 6x6 covariance, the orbit's STM and a linear resolved kind, as a
// first-order propagation produces them. The conversion copies each row into
// the 2576-byte record, allocates its identifier text, and moves the engine
// result into the retained handle; the copy of the engine result that the
// conversion consumes is made outside the timed region. Reports
// microseconds per row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "propagation_result.hpp"

namespace {

constexpr std::size_t kEpochs = 100;

trelline::PropagationResult make_result(std::size_t kOrbits) {
  std::vector<std::string> ids;
  std::vector<trelline::CartesianCoordinates> coords;
  std::vector<std::optional<trelline::Matrix6>> covs;
  ids.reserve(kOrbits * kEpochs);
  coords.reserve(kOrbits * kEpochs);
  covs.reserve(kOrbits * kEpochs);
  trelline::Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = 1e-12;
  trelline::PropagationResult r;
  for (std::size_t t = 0; t < kOrbits; ++t) {
    trelline::SensitivityChain chain = trelline::SensitivityChain::empty(trelline::Frame::ICRF);
    for (std::size_t m = 0; m < kEpochs; ++m) {
      trelline::CartesianCoordinates c;
      c.t = trelline::Epoch::from_mjd_tdb(54000.0 + static_cast<double>(m));
      c.x = 2.5 + 1e-3 * static_cast<double>(t);
      c.vy = 0.01;
      ids.push_back("orbit_" + std::to_string(t));
      coords.push_back(c);
      covs.push_back(cov);
      chain.epochs.push_back(c.t.mjd_tdb());
      chain.stms.push_back(cov);
      chain.resolved_kinds.push_back(trelline::ResolvedKind::linear());
    }
    r.chains.push_back(std::move(chain));
    r.rows_per_orbit.push_back(kEpochs);
  }
  r.states = trelline::StateBatch::make(std::move(ids), std::move(coords), std::move(covs));
  return r;
}

void BM_PropagationResultToC(benchmark::State& state) {
  const std::size_t kOrbits = static_cast<std::size_t>(state.range(0));
  const trelline::PropagationResult source = make_result(kOrbits);
  const std::vector<std::string> orbit_ids(kOrbits, "orbit");
  const std::vector<std::string> object_ids(kOrbits, "object");
  for (auto _ : state) {
    state.PauseTiming();
    trelline::PropagationResult copy = source;
    TarselPropagationResult out{};
    state.ResumeTiming();
    if (tarsel::capi::propagation_result_to_c(std::move(copy), kEpochs, orbit_ids, object_ids, out) != 0) {
      state.SkipWithError("conversion failed");
      break;
    }
    state.PauseTiming();
    tarsel::capi::release_propagation_result(out);
    state.ResumeTiming();
  }
  state.counters["us_per_row"] = benchmark::Counter(
      static_cast<double>(kOrbits * kEpochs) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PropagationResultToC)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
