// Orbit file throughput, bytes per second of file, one core: 100,000
// Keplerian orbits written and read back.
//   CSV: 9x9 covariances and every optional group;
//   JSON: 6x6 covariances and Marsden parameters, what the format carries
//   (angles converted to degrees, every orbit checked first).
// Parquet, in orbits per second: 200,000 orbits with 9x9 covariances,
// photometry and DT cross terms, beside CSV on the same batch.
// A two-orbit CSV file replaced in a folder of 100,000 files, per write.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "trelline/io/orbits_csv.hpp"
#include "trelline/io/orbits_json.hpp"
#include "trelline/io/orbits_parquet.hpp"

using namespace trelline;
using namespace trelline::io;

namespace {

constexpr std::size_t kOrbits = 100000;

// A heliocentric Keplerian orbit near MJD 60000 with a random 6x6 covariance.
Coordinates keplerian(std::mt19937_64& rng, Frame frame) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch{60000.0 + u(rng), TimeScale::TDB};
  c.frame = frame;
  c.origin = Origin::sun();
  c.elements = {1.0 + 2.0 * u(rng), u(rng), 3.0 * u(rng), 6.0 * u(rng), 6.0 * u(rng), 6.0 * u(rng)};
  Matrix6 m{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b <= a; ++b) m[a][b] = m[b][a] = 1e-8 * u(rng);
  }
  c.covariance = m;
  return c;
}

Orbits csv_batch() {
  std::mt19937_64 rng(39);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t i = 0; i < kOrbits; ++i) {
    ids.push_back("2024 AB" + std::to_string(i));
    Coordinates c = keplerian(rng, Frame::ICRF);
    ExtendedCovariance e;
    for (auto& row : e.cross) {
      for (double& v : row) v = 1e-12 * u(rng);
    }
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b <= a; ++b) e.params[a][b] = e.params[b][a] = 1e-20 * u(rng);
    }
    c.extended_covariance = e;
    coords.push_back(c);
  }
  Orbits o = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < kOrbits; ++i) {
    NonGravParams ng;
    ng.a1 = 1e-8 * u(rng);
    ng.a2 = 1e-9 * u(rng);
    ng.a3 = 1e-10 * u(rng);
    ng.dt = 10.0 * u(rng);
    ng.dt_variance = u(rng);
    o.set_non_grav_params(i, ng);
    o.set_srp_params(i, SRPForceParams{1e-6 * u(rng), 0.01 * u(rng), 1.0 + u(rng)});
    PhotometricParams p;
    p.model = PhotometricParams::Model::HG1G2;
    p.h = 15.0 + u(rng);
    p.g1 = u(rng);
    p.g2 = u(rng);
    Matrix3 pc{};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b <= a; ++b) pc[a][b] = pc[b][a] = 1e-3 * u(rng);
    }
    p.covariance = pc;
    o.set_photometry(i, p);
  }
  return o;
}

Orbits json_batch() {
  std::mt19937_64 rng(40);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t i = 0; i < kOrbits; ++i) {
    ids.push_back("2024 AB" + std::to_string(i));
    coords.push_back(keplerian(rng, i % 2 ? Frame::ICRF : Frame::EclipticJ2000));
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

std::string bench_path(const char* extension) {
  return (std::filesystem::temp_directory_path() /
          ("orbit_files_bench_" + std::to_string(::getpid()) + extension))
      .string();
}

template <class Write>
void time_write(benchmark::State& state, const Orbits& o, const char* extension, Write write) {
  const std::string path = bench_path(extension);
  for (auto _ : state) {
    if (!write(path, o).ok()) state.SkipWithError("write failed");
  }
  const auto bytes = std::filesystem::file_size(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::remove(path.c_str());
}

template <class Write, class Read>
void time_read(benchmark::State& state, const Orbits& o, const char* extension, Write write, Read read) {
  const std::string path = bench_path(extension);
  if (!write(path, o).ok()) state.SkipWithError("write failed");
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto r = read(path);
    if (!r.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  std::remove(path.c_str());
}

const Orbits& csv_orbits() {
  static const Orbits o = csv_batch();
  return o;
}

const Orbits& json_orbits() {
  static const Orbits o = json_batch();
  return o;
}

void BM_WriteOrbitsCsv(benchmark::State& state) {
  time_write(state, csv_orbits(), ".csv", [](const std::string& p, const Orbits& o) { return write_orbits_csv(p, o); });
}
BENCHMARK(BM_WriteOrbitsCsv)->Unit(benchmark::kMillisecond);

void BM_ReadOrbitsCsv(benchmark::State& state) {
  time_read(
      state, csv_orbits(), ".csv", [](const std::string& p, const Orbits& o) { return write_orbits_csv(p, o); },
      [](const std::string& p) { return read_orbits_csv(p); });
}
BENCHMARK(BM_ReadOrbitsCsv)->Unit(benchmark::kMillisecond);

void BM_WriteOrbitsJson(benchmark::State& state) {
  time_write(state, json_orbits(), ".json",
             [](const std::string& p, const Orbits& o) { return write_orbits_json(p, o); });
}
BENCHMARK(BM_WriteOrbitsJson)->Unit(benchmark::kMillisecond);

void BM_ReadOrbitsJson(benchmark::State& state) {
  time_read(
      state, json_orbits(), ".json", [](const std::string& p, const Orbits& o) { return write_orbits_json(p, o); },
      [](const std::string& p) { return read_orbits_json(p); });
}
BENCHMARK(BM_ReadOrbitsJson)->Unit(benchmark::kMillisecond);

// The Parquet batch: CSV's batch twice over, each orbit's Marsden
// covariance in its 9x9 and a DT cross-term carrier (which CSV cannot hold).
Orbits parquet_batch(bool with_terms) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const Orbits& half = csv_orbits();
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t k = 0; k < 2; ++k) {
    for (std::size_t i = 0; i < half.size(); ++i) {
      ids.push_back(half.orbit_id(i) + (k ? "b" : ""));
      coords.push_back(half.coordinates(i));
    }
  }
  Orbits o = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < o.size(); ++i) {
    const std::size_t j = i % half.size();
    o.set_non_grav_params(i, half.non_grav_params(j));
    o.set_srp_params(i, half.srp_params(j));
    o.set_photometry(i, half.photometry(j));
    if (!with_terms) continue;
    WideCrossCovariance w;
    Vector6 v{};
    for (double& x : v) x = 1e-12 * u(rng);
    w.set_state_param(ParamColumn::dt(), v);
    w.set_param_pair(ParamColumn::marsden(0), ParamColumn::dt(), 1e-14 * u(rng));
    o.set_wide_cross(i, w);
  }
  return o;
}

const Orbits& parquet_orbits() {
  static const Orbits o = parquet_batch(true);
  return o;
}

const Orbits& parquet_csv_orbits() {
  static const Orbits o = parquet_batch(false);
  return o;
}

void BM_WriteOrbitsParquet(benchmark::State& state) {
  time_write(state, parquet_orbits(), ".parquet",
             [](const std::string& p, const Orbits& o) { return write_orbits_parquet(p, o); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parquet_orbits().size()));
}
BENCHMARK(BM_WriteOrbitsParquet)->Unit(benchmark::kMillisecond);

void BM_ReadOrbitsParquet(benchmark::State& state) {
  time_read(
      state, parquet_orbits(), ".parquet",
      [](const std::string& p, const Orbits& o) { return write_orbits_parquet(p, o); },
      [](const std::string& p) { return read_orbits_parquet(p); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parquet_orbits().size()));
}
BENCHMARK(BM_ReadOrbitsParquet)->Unit(benchmark::kMillisecond);

// The same batch without the cross terms, which CSV refuses.
void BM_WriteOrbitsCsvParquetBatch(benchmark::State& state) {
  time_write(state, parquet_csv_orbits(), ".csv",
             [](const std::string& p, const Orbits& o) { return write_orbits_csv(p, o); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parquet_csv_orbits().size()));
}
BENCHMARK(BM_WriteOrbitsCsvParquetBatch)->Unit(benchmark::kMillisecond);

void BM_ReadOrbitsCsvParquetBatch(benchmark::State& state) {
  time_read(
      state, parquet_csv_orbits(), ".csv",
      [](const std::string& p, const Orbits& o) { return write_orbits_csv(p, o); },
      [](const std::string& p) { return read_orbits_csv(p); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parquet_csv_orbits().size()));
}
BENCHMARK(BM_ReadOrbitsCsvParquetBatch)->Unit(benchmark::kMillisecond);

// A small file (two orbits) replaced over and over in a folder that holds
// 100,000 other files: a write costs its own bytes, not a look through the
// folder.
void BM_WriteSmallCsvInACrowdedFolder(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(bench_path(".crowd"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < 100000; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "f%d.tmp", i);
    std::ofstream(dir / name);
  }
  std::vector<std::string> ids = {csv_orbits().orbit_id(0), csv_orbits().orbit_id(1)};
  std::vector<Coordinates> coords = {csv_orbits().coordinates(0), csv_orbits().coordinates(1)};
  const Orbits two = Orbits::from_coordinates(ids, coords).value();
  const std::string path = (dir / "orbits.csv").string();
  for (auto _ : state) {
    if (!write_orbits_csv(path, two).ok()) state.SkipWithError("write failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteSmallCsvInACrowdedFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
