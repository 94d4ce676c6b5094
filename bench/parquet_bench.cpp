// Parquet layer throughput, megabytes of file per second, one core, on a
// 200,000-row table shaped like an orbit file: 93 Float64 columns, 7 Utf8
// and 1 UInt8, with nulls where the optional groups are absent.
//
// Reads (all columns, every row group, from the file's bytes in memory): the
// uncompressed file our writer makes, and snappy and zstd variants that
// parquet-wasm writes from it. Write: the same table, uncompressed, into
// memory.
//
// How to run (DIR defaults to /tmp/tarsel_parquet_bench; cores 0 and 1 may be
// busy with other timing, so pin to a free one):
//   1. taskset -c 4 build/bench/parquet_bench --benchmark_filter=Uncompressed
//        writes DIR/orbits_uncompressed.parquet (every run rewrites it, same
//        seed, same bytes);
//   2. cd trelline/io/parquet/node && npm ci && taskset -c 4 node bench_peers.mjs DIR
//        writes DIR/orbits_snappy.parquet and DIR/orbits_zstd.parquet and
//        times hyparquet and parquet-wasm on the same files;
//   3. taskset -c 4 build/bench/parquet_bench
//        times ours on all three files and the write.
// Set TARSEL_PARQUET_BENCH_DIR to use another directory.
//
// With glibc's defaults every column-sized buffer is fresh memory whose
// pages fault in, one fault per 4 KiB, on each read, which dominates the
// figures on a virtual machine (the layer itself asks for huge pages only
// for buffers of several MiB: the written file, columns of large row
// groups). glibc's own huge-page setting makes the faults 512 times fewer:
//   GLIBC_TUNABLES=glibc.malloc.hugetlb=1
// and to time the decoding with freed memory kept for reuse, as the peers'
// heaps do, add
//   GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=17179869184:glibc.malloc.top_pad=268435456
// Reads take tens of milliseconds; --benchmark_min_time=3 steadies them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "trelline/io/parquet/reader.hpp"
#include "trelline/io/parquet/writer.hpp"

using namespace trelline::io::parquet;

namespace {

constexpr std::size_t kRows = 200000;

std::filesystem::path bench_dir() {
  const char* d = std::getenv("TARSEL_PARQUET_BENCH_DIR");
  return d != nullptr && *d != '\0' ? std::filesystem::path(d) : std::filesystem::path("/tmp/tarsel_parquet_bench");
}

// Which optional groups a row carries, drawn once per row so that the
// columns of a group are null together, as in a real orbit file.
struct RowGroups {
  bool object_id, cov, cov9, non_grav, shape, phot, slope2, srp, wide;
};

WriteColumn f64_column(const std::string& name, bool nullable) {
  WriteColumn c;
  c.name = name;
  c.type = WriteType::Float64;
  c.nullable = nullable;
  c.f64.reserve(kRows);
  if (nullable) c.valid.reserve(kRows);
  return c;
}

WriteColumn utf8_column(const std::string& name, bool nullable) {
  WriteColumn c;
  c.name = name;
  c.type = WriteType::Utf8;
  c.nullable = nullable;
  c.text.reserve(kRows);
  if (nullable) c.valid.reserve(kRows);
  return c;
}

void push(WriteColumn& c, bool present, double v) {
  c.f64.push_back(present ? v : 0.0);
  if (c.nullable) c.valid.push_back(present);
}

void push(WriteColumn& c, bool present, std::string v) {
  c.text.push_back(present ? std::move(v) : std::string());
  if (c.nullable) c.valid.push_back(present);
}

std::vector<WriteColumn> orbit_table() {
  std::mt19937_64 rng(45);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<WriteColumn> cols;
  cols.push_back(utf8_column("orbit_id", false));
  cols.push_back(utf8_column("object_id", true));
  cols.push_back(f64_column("t", false));
  cols.push_back(utf8_column("time_scale", false));
  for (const char* n : {"a", "e", "i", "raan", "ap", "ma"}) cols.push_back(f64_column(n, false));
  cols.push_back(utf8_column("frame", false));
  cols.push_back(utf8_column("origin", false));
  WriteColumn cov_dim;
  cov_dim.name = "cov_dim";
  cov_dim.type = WriteType::UInt8;
  cov_dim.nullable = true;
  cols.push_back(std::move(cov_dim));
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j <= i; ++j) cols.push_back(f64_column("cov_" + std::to_string(i) + std::to_string(j), true));
  }
  cols.push_back(utf8_column("covariance_representation", true));
  for (const char* n : {"a1", "a2", "a3", "non_grav_dt", "non_grav_dt_variance", "ng_alpha", "ng_r0", "ng_m", "ng_n",
                        "ng_k"}) {
    cols.push_back(f64_column(n, true));
  }
  cols.push_back(utf8_column("phot_system", true));
  for (const char* n : {"h_mag", "slope1", "slope2", "phot_cov_00", "phot_cov_10", "phot_cov_11", "phot_cov_20",
                        "phot_cov_21", "phot_cov_22", "srp_amrat", "srp_cr", "srp_amrat_variance"}) {
    cols.push_back(f64_column(n, true));
  }
  for (int k = 0; k < 6; ++k) cols.push_back(f64_column("wcs_dt_" + std::to_string(k), true));
  for (int k = 0; k < 6; ++k) cols.push_back(f64_column("wcs_amrat_" + std::to_string(k), true));
  for (const char* n : {"wcp_a1_dt", "wcp_a2_dt", "wcp_a3_dt", "wcp_a1_amrat", "wcp_a2_amrat", "wcp_a3_amrat",
                        "wcp_dt_amrat"}) {
    cols.push_back(f64_column(n, true));
  }

  for (std::size_t r = 0; r < kRows; ++r) {
    RowGroups g{};
    g.object_id = u(rng) < 0.4;
    g.cov = u(rng) < 0.8;
    g.non_grav = u(rng) < 0.2;
    g.cov9 = g.cov && g.non_grav && u(rng) < 0.7;
    g.shape = g.non_grav && u(rng) < 0.5;
    g.phot = u(rng) < 0.6;
    g.slope2 = g.phot && u(rng) < 0.5;
    g.srp = u(rng) < 0.1;
    g.wide = g.cov && g.non_grav && u(rng) < 0.3;
    std::size_t c = 0;
    push(cols[c++], true, "2024 AB" + std::to_string(r));
    push(cols[c++], g.object_id, "(" + std::to_string(100000 + r) + ")");
    push(cols[c++], true, 60000.0 + 100.0 * u(rng));
    push(cols[c++], true, std::string(r % 10 == 0 ? "UTC" : "TDB"));
    for (int k = 0; k < 6; ++k) push(cols[c++], true, k == 0 ? 1.0 + 4.0 * u(rng) : 6.0 * u(rng));
    push(cols[c++], true, std::string(r % 3 == 0 ? "equatorial" : "ecliptic"));
    push(cols[c++], true, std::string(r % 50 == 0 ? "EARTH" : "SUN"));
    WriteColumn& dim = cols[c++];
    dim.u8.push_back(!g.cov ? 0 : static_cast<std::uint8_t>((g.cov9 ? 9 : 6) + (g.wide ? 10 : 0)));
    dim.valid.push_back(g.cov);
    for (int i = 0; i < 9; ++i) {
      for (int j = 0; j <= i; ++j) push(cols[c++], g.cov && (i < 6 || g.cov9), 1e-8 * (u(rng) - (i == j ? 0.0 : 0.5)));
    }
    push(cols[c++], g.cov, std::string("keplerian"));
    for (int k = 0; k < 5; ++k) push(cols[c++], g.non_grav, 1e-9 * u(rng));
    for (int k = 0; k < 5; ++k) push(cols[c++], g.shape, u(rng));
    push(cols[c++], g.phot, std::string(g.slope2 ? "hg1g2" : "hg"));
    push(cols[c++], g.phot, 15.0 + 5.0 * u(rng));
    push(cols[c++], g.phot, u(rng));
    push(cols[c++], g.slope2, u(rng));
    for (int k = 0; k < 6; ++k) push(cols[c++], g.phot, 1e-3 * u(rng));
    for (int k = 0; k < 3; ++k) push(cols[c++], g.srp, 1e-6 * u(rng));
    for (int k = 0; k < 19; ++k) push(cols[c++], g.wide, 1e-12 * (u(rng) - 0.5));
  }
  return cols;
}

const std::vector<WriteColumn>& table() {
  static const std::vector<WriteColumn> t = orbit_table();
  return t;
}

std::vector<std::uint8_t> load(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Megabytes (10^6 bytes) of file per second, the unit of the peers' script.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WriteParquet(benchmark::State& state) {
  const std::vector<WriteColumn>& t = table();  // built before the clock starts
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = write_parquet(t);
    if (!r.ok()) {
      state.SkipWithError("write failed");
      return;
    }
    bytes = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  report(state, bytes);
}
BENCHMARK(BM_WriteParquet)->Unit(benchmark::kMillisecond);

// Every column of every row group, starting from the file's bytes in memory.
// The batches are freed inside the timed loop.
void time_read(benchmark::State& state, const char* name) {
  const std::filesystem::path path = bench_dir() / name;
  if (!std::filesystem::exists(path)) {
    state.SkipWithError((path.string() + " is missing: run bench_peers.mjs first").c_str());
    return;
  }
  const std::vector<std::uint8_t> file = load(path);
  for (auto _ : state) {
    // The reader owns its bytes; the copy is not part of reading, and the
    // peers read from a buffer already in memory too.
    state.PauseTiming();
    std::vector<std::uint8_t> copy = file;
    state.ResumeTiming();
    auto reader = ParquetReader::open(std::move(copy));
    if (!reader.ok()) {
      state.SkipWithError("open failed");
      return;
    }
    const ParquetReader& pr = reader.value();
    std::vector<std::size_t> all(pr.columns().size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    for (std::size_t g = 0; g < pr.num_row_groups(); ++g) {
      auto batch = pr.read_row_group(g, all);
      if (!batch.ok()) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(batch);
    }
  }
  report(state, file.size());
}

void BM_ReadUncompressed(benchmark::State& state) {
  // Our writer makes the file the other benchmarks and the peers' script read.
  const std::filesystem::path dir = bench_dir();
  std::filesystem::create_directories(dir);
  const auto written = write_parquet_file(dir / "orbits_uncompressed.parquet", table());
  if (!written.ok()) {
    state.SkipWithError("writing the uncompressed file failed");
    return;
  }
  time_read(state, "orbits_uncompressed.parquet");
}
BENCHMARK(BM_ReadUncompressed)->Unit(benchmark::kMillisecond);

void BM_ReadSnappy(benchmark::State& state) { time_read(state, "orbits_snappy.parquet"); }
BENCHMARK(BM_ReadSnappy)->Unit(benchmark::kMillisecond);

void BM_ReadZstd(benchmark::State& state) { time_read(state, "orbits_zstd.parquet"); }
BENCHMARK(BM_ReadZstd)->Unit(benchmark::kMillisecond);

}  // namespace
