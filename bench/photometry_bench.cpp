// The photometric fit's two hot pieces: one apparent magnitude (per
// ephemeris row and per point of every cost evaluation), target < 50 ns; and
// the whole model ladder on 1,000 points whose coverage passes every gate
// (so H-G1-G2 is fitted, clipped and refitted), target < 10 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <numbers>
#include <random>
#include <vector>

#include "morvek/photometry/ladder.hpp"
#include "trelline/observers/photometry.hpp"

namespace {

using trelline::PhaseFunction;

constexpr double kDeg = std::numbers::pi / 180.0;

void BM_ApparentMagnitude(benchmark::State& state) {
  const auto f = static_cast<PhaseFunction>(state.range(0));
  // Angles over the whole range, so both H-G1-G2 branches are taken.
  std::vector<double> alphas;
  for (int i = 0; i < 256; ++i) alphas.push_back((0.5 + 0.4 * i) * kDeg);
  std::size_t i = 0;
  for (auto _ : state) {
    const double alpha = alphas[i++ & 255];
    benchmark::DoNotOptimize(trelline::apparent_magnitude(f, 15.0, 0.3, 0.4, 2.1, 1.3, alpha));
  }
}
BENCHMARK(BM_ApparentMagnitude)
    ->Arg(static_cast<int>(PhaseFunction::HG))
    ->Arg(static_cast<int>(PhaseFunction::HG1G2))
    ->Arg(static_cast<int>(PhaseFunction::HG12));

// Three bands and their offsets to V.
const char* const kBands[] = {"G", "r", "V"};
const double kOffsets[] = {0.28, 0.14, 0.0};

std::vector<morvek::PhotometricPoint> points(int n) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.11);
  std::vector<morvek::PhotometricPoint> out;
  for (int i = 0; i < n; ++i) {
    morvek::PhotometricPoint p;
    p.obs_id = "obs" + std::to_string(i);
    p.band = std::string(kBands[i % 3]);
    p.alpha = (0.5 + 59.5 * i / (n - 1)) * kDeg;
    p.r_au = 1.8 + 0.001 * i;
    p.delta_au = 0.9 + 0.0007 * i;
    const double offset = kOffsets[i % 3];
    p.magnitude = trelline::apparent_magnitude(PhaseFunction::HG1G2, 15.3, 0.3, 0.4, p.r_au, p.delta_au, p.alpha) +
                  noise(rng) - offset + (i % 97 == 0 ? 1.0 : 0.0);
    p.astrometric_selected = true;
    out.push_back(std::move(p));
  }
  return out;
}

void BM_FitPhotometricLadder(benchmark::State& state) {
  const auto pts = points(static_cast<int>(state.range(0)));
  const morvek::PhotometryConfig config;
  for (auto _ : state) {
    auto fit = morvek::fit_photometric_ladder(pts, 0, std::nullopt, config);
    if (!fit || fit->model_used != morvek::PhotometricModel::HG1G2) {
      state.SkipWithError("the ladder did not fit H-G1-G2");
      break;
    }
    benchmark::DoNotOptimize(fit->parameters.h);
  }
}
BENCHMARK(BM_FitPhotometricLadder)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
