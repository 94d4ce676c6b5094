// Reading observation text, in lines per second (items/s): the 80-column
// records of 433 Eros from the source tree (19,258 lines, satellite and
// roving-observer pairs and low-precision historical lines among them), and
// synthetic texts of 1,000,000 80-column lines and 1,000,000 pipe-separated
// rows built once in memory from a few realistic patterns, times and
// positions varying from line to line. Each iteration reads the whole text
// and frees what it read. The target is 2 million lines per second on one
// core.
//
// NOTE: on this VM a page fault costs so much that glibc giving freed arenas
// back to the kernel after every iteration (and taking them again) can
// dominate the figure. Figures are therefore also taken with
//   MALLOC_MMAP_THRESHOLD_=1000000000 MALLOC_TRIM_THRESHOLD_=1000000000
// which keeps the freed memory in the process; report both.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "morvek/observations/reader.hpp"
#include "synthetic_psv.hpp"
#include "testsupport/source_root.hpp"

namespace {

using tarsel::bench::synthetic_psv;

constexpr std::size_t kSyntheticLines = 1000000;

const std::string& eros_text() {
  static const std::string text = [] {
    const std::string path = std::string(tarsel::testing::configured_source_root()) + "/tests/data/astrometry/433.txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", path.c_str());
      std::exit(1);
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return text;
}

// Sexagesimal fields of an angle in units (hours or degrees): whole units,
// minutes and seconds with `decimals` digits, written "HH MM SS.sss".
void sexagesimal(char* out, std::size_t size, double units, int decimals) {
  const double scale = decimals == 3 ? 1000.0 : decimals == 2 ? 100.0 : 10.0;
  const long long ticks = static_cast<long long>(units * 3600.0 * scale + 0.5);
  const long long whole = ticks / static_cast<long long>(3600.0 * scale);
  const long long minutes = ticks / static_cast<long long>(60.0 * scale) % 60;
  const double seconds = static_cast<double>(ticks % static_cast<long long>(60.0 * scale)) / scale;
  std::snprintf(out, size, "%02lld %02lld %0*.*f", whole, minutes, decimals + 3, decimals, seconds);
}

// One 80-column line: columns 1-15 as given, then date, RA, Dec, magnitude
// and band, catalogue letter and station.
std::string record(const char* columns_1_to_15, int year, int month, double day, int day_decimals, double ra_hours,
                   int ra_decimals, double dec_deg, int dec_decimals, const char* mag_band_cat, const char* stn) {
  char date[32], ra[32], dec[32];
  std::snprintf(date, sizeof date, "%04d %02d %0*.*f", year, month, day_decimals + 3, day_decimals, day);
  sexagesimal(ra, sizeof ra, ra_hours, ra_decimals);
  sexagesimal(dec, sizeof dec, dec_deg < 0 ? -dec_deg : dec_deg, dec_decimals);
  char line[96];
  std::snprintf(line, sizeof line, "%-15.15s%-17.17s%-12.12s%c%-11.11s         %-7.7s     %-3.3s\n", columns_1_to_15,
                date, ra, dec_deg < 0 ? '-' : '+', dec, mag_band_cat, stn);
  return line;
}

// The second line of a satellite record: geocentric position in km.
std::string satellite_line(const char* columns_1_to_15, int year, int month, double day, double x, double y, double z,
                           const char* stn) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d %02d %09.6f", year, month, day);
  char line[96];
  std::snprintf(line, sizeof line, "%-15.15s%-17.17s1 %c%10.4f %c%10.4f %c%10.4f%-8.8s%-3.3s\n",
                columns_1_to_15, date, x < 0 ? '-' : '+', x < 0 ? -x : x, y < 0 ? '-' : '+', y < 0 ? -y : y,
                z < 0 ? '-' : '+', z < 0 ? -z : z, "", stn);
  return line;
}

// The second line of a roving observer's record: east longitude and
// latitude in degrees, altitude in metres.
std::string roving_line(const char* columns_1_to_15, int year, int month, double day, double lon, double lat,
                        int alt_m, const char* stn) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d %02d %09.6f", year, month, day);
  char line[96];
  std::snprintf(line, sizeof line, "%-15.15s%-17.17s1 %10.5f %+10.5f %5d %-15.15s%-3.3s\n", columns_1_to_15, date, lon,
                lat, alt_m, "", stn);
  return line;
}

// A cycle of eight patterns: two modern CCD lines (one with a temporary
// designation), a numbered-and-provisional line, a low-precision historical
// line, a satellite pair and a roving-observer pair (each two lines).
const std::string& synthetic_mpc80() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kSyntheticLines * 81);
    std::size_t n = 0;
    for (std::size_t k = 0; n < kSyntheticLines; ++k) {
      const double f = static_cast<double>(k % 100000) * 1e-5;  // day fraction
      const int day = 1 + static_cast<int>(k % 27);
      const int month = 1 + static_cast<int>(k / 28 % 12);
      const double ra = std::fmod(0.37 + static_cast<double>(k) * 1.3e-3, 24.0);
      const double dec = std::fmod(static_cast<double>(k) * 7.1e-3, 170.0) - 85.0;
      switch (k % 6) {
        case 0:
          t += record("99942K04M04N  C", 2004 + static_cast<int>(k % 20), month, day + f, 5, ra, 2, dec, 1,
                      "20.1 Ro", "691");
          ++n;
          break;
        case 1:
          t += record("     K08T03C  C", 2008, month, day + f, 6, ra, 3, dec, 2, "18.85Vq", "G96");
          ++n;
          break;
        case 2:
          t += record("     ZTF0Abc  C", 2021, month, day + f, 6, ra, 3, dec, 2, "19.4 GV", "I41");
          ++n;
          break;
        case 3:
          t += record("00433         A", 1893 + static_cast<int>(k % 60), month, day + f, 4, ra, 2, dec, 1,
                      "       ", "802");
          ++n;
          break;
        case 4:
          if (n + 2 > kSyntheticLines) {
            n = kSyntheticLines;
            break;
          }
          t += record("00433         S", 2011, month, day + f, 6, ra, 3, dec, 2, "      L", "C51");
          t += satellite_line("00433         s", 2011, month, day + f, -6490.4555 + f * 100.0, 2183.2275, 914.7962 - f,
                              "C51");
          n += 2;
          break;
        default:
          if (n + 2 > kSyntheticLines) {
            n = kSyntheticLines;
            break;
          }
          t += record("00433         V", 2023, month, day + f, 6, ra, 2, dec, 1, "15.1 VV", "247");
          t += roving_line("00433         v", 2023, month, day + f, 237.76096, 38.11385 + f, 12, "247");
          n += 2;
          break;
      }
    }
    return t;
  }();
  return text;
}

void read_all(benchmark::State& state, const std::string& text) {
  const std::size_t lines = trelline::text::count_lines(text);
  {
    const auto first = morvek::read_observations(text);
    if (!first.ok()) {
      state.SkipWithError(first.error().message().c_str());
      return;
    }
    state.counters["observations"] = static_cast<double>(first.value().optical.size());
  }
  for (auto _ : state) {
    auto lists = morvek::read_observations(text);
    benchmark::DoNotOptimize(lists);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(lines));
}

void BM_Mpc80_Eros(benchmark::State& state) { read_all(state, eros_text()); }
BENCHMARK(BM_Mpc80_Eros)->Unit(benchmark::kMillisecond);

void BM_Mpc80_Synthetic(benchmark::State& state) { read_all(state, synthetic_mpc80()); }
BENCHMARK(BM_Mpc80_Synthetic)->Unit(benchmark::kMillisecond);

void BM_Psv_Synthetic(benchmark::State& state) {
  static const std::string text = synthetic_psv(kSyntheticLines);
  read_all(state, text);
}
BENCHMARK(BM_Psv_Synthetic)->Unit(benchmark::kMillisecond);

}  // namespace
