// Star-catalogue debiasing: the correction of one observation (items/s; the
// target is under 200 ns each), the nested HEALPix index it looks its tile up
// with, and the reading of a table the size of the standard one's grid.
//
// The table: NSIDE 64 (49,152 tiles), ten catalogue columns, written once to
// a temporary file. Its biases are below 1e-6 arcsec, so the repeated
// corrections of the benchmark loop (each run subtracts again) move no
// observation out of its tile and every observation takes the full path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "morvek/debiasing.hpp"
#include "morvek/healpix.hpp"
#include "morvek/observations/observation.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char kCodes[] = "ULqWtoXVLP";  // ten columns: USNO-A2.0, UCAC4, Gaia3, PPMXL, ...
constexpr int kColumns = 10;
constexpr int kTiles = 12 * 64 * 64;

const fs::path& table_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("tarsel-debias-bench-" + std::to_string(::getpid()) + ".dat");
    std::ofstream out(p);
    out << "! NSIDE=64\n!";
    for (int c = 0; c < kColumns; ++c) out << ' ' << kCodes[c];
    out << '\n';
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1e-6, 1e-6);
    char buf[32];
    for (int t = 0; t < kTiles; ++t) {
      for (int k = 0; k < 4 * kColumns; ++k) {
        std::snprintf(buf, sizeof buf, k ? " %.3e" : "%.3e", u(rng));
        out << buf;
      }
      out << '\n';
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      std::exit(1);
    }
    std::atexit([] { fs::remove(table_file()); });
    return p;
  }();
  return path;
}

const morvek::DebiasingTable& table() {
  static const morvek::DebiasingTable t = [] {
    auto r = morvek::DebiasingTable::load(table_file());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return t;
}

// Optical observations spread uniformly over the sky, each naming one of the
// table's catalogues, at epochs from 2010 to 2025 on the given scale.
std::vector<morvek::FitObservation> observations(std::size_t count,
                                                 trelline::TimeScale scale = trelline::TimeScale::TDB) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<morvek::FitObservation> out(count);
  for (auto& obs : out) {
    morvek::OpticalPayload p;
    p.ra = 2 * std::numbers::pi * u(rng);
    p.dec = std::asin(2 * u(rng) - 1);
    p.ast_cat = std::string(*morvek::catalogue_name_from_code(kCodes[static_cast<int>(u(rng) * kColumns)]));
    p.station = "F51";
    obs.kind = std::move(p);
    obs.epoch = trelline::Epoch{55197.0 + 5479.0 * u(rng), scale};
  }
  return out;
}

// 1000 observations per run. TDB epochs measure the correction itself. The
// epochs of real observations are UTC: each costs one Epoch::mjd_tdb, whose
// per-thread memo holds the epochs a determination has already converted
// (weighting and fit convert the same ones); the loop keeps it warm as a
// determination would.
void BM_CorrectOneObservation(benchmark::State& state) {
  const auto& t = table();
  auto obs = observations(1000, state.range(0) ? trelline::TimeScale::UTC : trelline::TimeScale::TDB);
  for (auto _ : state) {
    morvek::apply_star_catalogue_debiasing(t, obs);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(obs.size()));
}
BENCHMARK(BM_CorrectOneObservation)->ArgName("utc")->Arg(0)->Arg(1);

void BM_Ang2PixNest(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const auto obs = observations(4096);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& o : obs) sum += *morvek::ang2pix_nest(depth, o.optical().ra, o.optical().dec);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(obs.size()));
}
BENCHMARK(BM_Ang2PixNest)->Arg(6)->Arg(29);

void BM_LoadTable(benchmark::State& state) {
  const fs::path& file = table_file();
  for (auto _ : state) {
    auto r = morvek::DebiasingTable::load(file);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_LoadTable)->Unit(benchmark::kMillisecond);

}  // namespace
