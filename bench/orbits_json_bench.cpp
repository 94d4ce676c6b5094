// Orbit JSON throughput: 100,000 Keplerian orbits with 6x6 covariances and
// Marsden parameters, written (angles converted to degrees, every orbit
// checked first) and read back; bytes per second of file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "trelline/io/orbits_json.hpp"

using namespace trelline;
using namespace trelline::io;

namespace {

constexpr std::size_t kOrbits = 100000;

Orbits full_batch() {
  std::mt19937_64 rng(40);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t i = 0; i < kOrbits; ++i) {
    ids.push_back("2024 AB" + std::to_string(i));
    Coordinates c;
    c.representation = Representation::Keplerian;
    c.t = Epoch{60000.0 + u(rng), TimeScale::TDB};
    c.frame = i % 2 ? Frame::ICRF : Frame::EclipticJ2000;
    c.origin = Origin::sun();
    c.elements = {1.0 + 2.0 * u(rng), u(rng), 3.0 * u(rng), 6.0 * u(rng), 6.0 * u(rng), 6.0 * u(rng)};
    Matrix6 m{};
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b <= a; ++b) m[a][b] = m[b][a] = 1e-8 * u(rng);
    }
    c.covariance = m;
    coords.push_back(c);
  }
  Orbits o = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < kOrbits; ++i) {
    NonGravParams ng;
    ng.a1 = 1e-8 * u(rng);
    ng.a2 = 1e-9 * u(rng);
    ng.a3 = 1e-10 * u(rng);
    o.set_non_grav_params(i, ng);
    if (i % 3 == 0) o.set_object_id(i, "object " + std::to_string(i));
  }
  return o;
}

const Orbits& batch() {
  static const Orbits o = full_batch();
  return o;
}

std::string bench_path() {
  return (std::filesystem::temp_directory_path() / ("orbits_json_bench_" + std::to_string(::getpid()) + ".json"))
      .string();
}

void BM_WriteOrbitsJson(benchmark::State& state) {
  const Orbits& o = batch();
  const std::string path = bench_path();
  for (auto _ : state) {
    if (!write_orbits_json(path, o).ok()) state.SkipWithError("write failed");
  }
  const auto bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::remove(path.c_str());
}
BENCHMARK(BM_WriteOrbitsJson)->Unit(benchmark::kMillisecond);

void BM_ReadOrbitsJson(benchmark::State& state) {
  const std::string path = bench_path();
  if (!write_orbits_json(path, batch()).ok()) state.SkipWithError("write failed");
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto r = read_orbits_json(path);
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadOrbitsJson)->Unit(benchmark::kMillisecond);

}  // namespace
