// The coordinate-transform export against the engine transform it wraps, on
// the same 10,000 rows: Keplerian elements about the Sun (degrees) with a 6x6
// covariance, to Cartesian ICRF about the solar-system barycentre, each row
// at its own epoch so that every row looks up the Sun in the DE405 test
// kernel. The export adds its argument checks, the C-record conversions on
// the way in and out and the copy into the caller's array; the engine side
// is degrees to radians, the transform and radians to degrees with one
// transform cache over all rows. Both report microseconds per row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarsel.h"
#include "testsupport/source_root.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/ephemeris_data.hpp"

namespace {

constexpr std::size_t kRows = 10000;

std::string kernel(const char* name) {
  return std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/" + name;
}

// Row i: a main-belt orbit whose mean anomaly advances with i, at an epoch
// 0.37 days after the previous row's (1963 to 1973, inside the kernel).
void row_values(std::size_t i, double& epoch, double (&el)[6], double (&cov)[36]) {
  epoch = 38000.0 + 0.37 * static_cast<double>(i);
  const double values[6] = {2.7, 0.08, 10.6, 80.3, 73.1, static_cast<double>(i % 3600) * 0.1};
  for (int k = 0; k < 6; ++k) el[k] = values[k];
  const double sigma[6] = {1e-8, 1e-8, 1e-6, 1e-6, 1e-6, 1e-6};  // au, -, degrees
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) cov[6 * r + c] = sigma[r] * sigma[c] * (r == c ? 1.0 : 0.1);
  }
}

std::vector<TarselState> c_rows() {
  std::vector<TarselState> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    TarselState& s = rows[i];
    std::memset(&s, 0, sizeof s);
    row_values(i, s.epoch_mjd_tdb, s.elements, s.covariance);
    s.has_covariance = 1;
    s.representation = 1;
    s.frame = 0;
    s.origin = 10;
  }
  return rows;
}

std::vector<trelline::Coordinates> engine_rows() {
  std::vector<trelline::Coordinates> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    double epoch = 0.0, el[6], cov[36];
    row_values(i, epoch, el, cov);
    trelline::Coordinates& c = rows[i];
    c.representation = trelline::Representation::Keplerian;
    c.t = trelline::Epoch::from_mjd_tdb(epoch);
    c.origin = trelline::Origin::sun();
    c.frame = trelline::Frame::ICRF;
    for (int k = 0; k < 6; ++k) c.elements[k] = el[k];
    trelline::Matrix6 p{};
    for (int r = 0; r < 6; ++r)
      for (int k = 0; k < 6; ++k) p[r][k] = cov[6 * r + k];
    c.covariance = p;
  }
  return rows;
}

void per_row(benchmark::State& state) {
  state.counters["us_per_row"] = benchmark::Counter(static_cast<double>(kRows) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_Export(benchmark::State& state) {
  TarselContext* context = tarsel_context_new_minimal(kernel("de405_casacore_1959_2060.bsp").c_str(),
                                                      kernel("gm_de440.tpc").c_str());
  if (context == nullptr) {
    state.SkipWithError(tarsel_last_error());
    return;
  }
  const std::vector<TarselState> in = c_rows();
  std::vector<TarselState> out(kRows);
  for (auto _ : state) {
    if (tarsel_transform_coordinates(context, in.data(), kRows, 0, 0, 0, out.data()) != 0) {
      state.SkipWithError(tarsel_last_error());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_row(state);
  tarsel_context_free(context);
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_Engine(benchmark::State& state) {
  auto loaded = trelline::Context::minimal(kernel("de405_casacore_1959_2060.bsp"), kernel("gm_de440.tpc"));
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  const trelline::EphemerisData& data = loaded.value().ephemeris();
  const std::vector<trelline::Coordinates> in = engine_rows();
  std::vector<trelline::Coordinates> out(kRows);
  std::string failure;
  for (auto _ : state) {
    trelline::TransformCache cache(*data.gm, data.spk.get());
    for (std::size_t i = 0; i < kRows && failure.empty(); ++i) {
      auto r = trelline::transform_coordinates_inner(trelline::angles_to_radians(in[i]),
                                                     trelline::Representation::Cartesian, trelline::Frame::ICRF,
                                                     trelline::Origin::ssb(), cache);
      if (!r.ok()) {
        failure = r.error().to_string();
        break;
      }
      out[i] = trelline::angles_to_degrees(r.value().coordinates);
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_row(state);
}
BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond);

}  // namespace
