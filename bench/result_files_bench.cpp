// The result-file exports, one core: 100,000 ephemeris rows and 100,000
// residual rows of realistic values written as CSV, JSON and Parquet
// (targets: CSV 250 ms, JSON 400 ms, Parquet 150 ms a table). The files go
// to a scratch directory under $TMPDIR (else /tmp), so the figures include
// the kernel taking the bytes into the page cache; on the machine these
// figures were first taken, /tmp is an ext4 disk file system, not tmpfs.
// Each iteration writes a new file: the previous one is removed with the
// clock stopped, since ext4 starts writing a file's blocks out when a rename
// replaces another, which would measure the disk rather than the writer.
// Counters: rows and file bytes per second.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tarsel.h"

namespace {

constexpr std::size_t kRows = 100000;
constexpr double kPi = 3.14159265358979323846;

// A directory of its own, removed (empty) when the program ends.
struct ScratchDir {
  std::string path;
  ~ScratchDir() { ::rmdir(path.c_str()); }
};

const std::string& scratch_dir() {
  static const ScratchDir dir{[] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/result_files_benchXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }()};
  return dir.path;
}

// One object seen from ten stations over a year: the numbers have the full
// digits of computed values, as real ephemerides do.
struct EphemerisTable {
  std::vector<std::string> ids;
  std::vector<TarselEphemerisRow> rows;
};

const EphemerisTable& ephemeris_table() {
  static const EphemerisTable table = [] {
    static constexpr const char* kCodes[] = {"500", "I41", "F51", "G96", "703", "691", "T05", "W68", "M22", "Q55"};
    EphemerisTable t;
    t.ids.reserve(kRows);
    t.rows.resize(kRows);
    std::mt19937_64 rng(44);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t i = 0; i < kRows; ++i) t.ids.push_back("orbit_" + std::to_string(i / 100));
    for (std::size_t i = 0; i < kRows; ++i) {
      TarselEphemerisRow& r = t.rows[i];
      std::memset(&r, 0, sizeof r);
      const double day = 60000.0 + 365.25 * static_cast<double>(i) / kRows;
      r.orbit_id = t.ids[i].data();
      r.epoch_mjd_tdb = day + u(rng) / 86400.0;
      r.ra = 360.0 * u(rng);
      r.dec = -30.0 + 60.0 * u(rng);
      r.rho = 0.5 + 2.5 * u(rng);
      r.vrho = 0.02 * (u(rng) - 0.5);
      r.vra = 0.5 * (u(rng) - 0.5);
      r.vdec = 0.3 * (u(rng) - 0.5);
      r.light_time = r.rho * 0.005775518331436995;
      r.phase_angle = 40.0 * u(rng);
      r.elongation = 60.0 + 120.0 * u(rng);
      r.heliocentric_distance = 1.0 + 2.0 * u(rng);
      r.mag = 14.0 + 8.0 * u(rng);
      r.mag_sigma = 0.01 + 0.2 * u(rng);
      r.zenith_angle = 90.0 * u(rng);
      r.azimuth = 360.0 * u(rng);
      r.hour_angle = 24.0 * u(rng) - 12.0;
      r.lunar_elongation = 180.0 * u(rng);
      r.position_angle = 360.0 * u(rng);
      r.sky_rate = 0.5 * u(rng);
      std::memcpy(r.obs_code, kCodes[i % 10], 4);
      for (double& v : r.covariance) v = std::nan("");
      for (double& v : r.aberrated_state) v = std::nan("");
      for (double& v : r.aberrated_covariance) v = std::nan("");
    }
    return t;
  }();
  return table;
}

// Residuals of a determination: one object, optical rows with their full
// statistics, every twentieth rejected, every fiftieth a radar row.
struct ResidualTable {
  std::vector<std::string> obs_ids;
  std::vector<TarselResidualRow> rows;
};

const ResidualTable& residual_table() {
  static const ResidualTable table = [] {
    static constexpr const char* kCodes[] = {"G96", "703", "F51", "I41", "T05", "251", "253", "C51"};
    static constexpr const char* kCatalogues[] = {"Gaia2", "UCAC4", "Gaia3", "PPMXL"};
    ResidualTable t;
    t.obs_ids.reserve(kRows);
    t.rows.resize(kRows);
    std::mt19937_64 rng(45);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    for (std::size_t i = 0; i < kRows; ++i) t.obs_ids.push_back("obs" + std::to_string(1000000 + i));
    for (std::size_t i = 0; i < kRows; ++i) {
      TarselResidualRow& r = t.rows[i];
      std::memset(&r, 0, sizeof r);
      const bool radar = i % 50 == 49;
      const bool rejected = i % 20 == 19;
      r.obs_id = t.obs_ids[i].c_str();
      r.object_id = "99942";
      std::memcpy(r.obs_code, kCodes[i % 8], 4);
      r.ast_cat = radar ? nullptr : kCatalogues[i % 4];
      r.epoch_mjd_tdb = 53000.0 + 7000.0 * static_cast<double>(i) / kRows + u(rng) / 24.0;
      const double sra = 0.1 + 0.6 * u(rng), sdec = 0.1 + 0.6 * u(rng);
      r.ra_residual_arcsec = radar ? std::nan("") : sra * g(rng);
      r.dec_residual_arcsec = radar ? std::nan("") : sdec * g(rng);
      r.chi2 = radar ? std::nan("") : (r.ra_residual_arcsec * r.ra_residual_arcsec) / (sra * sra) +
                                          (r.dec_residual_arcsec * r.dec_residual_arcsec) / (sdec * sdec);
      r.dof = radar ? 0 : 2;
      r.probability = radar ? std::nan("") : std::exp(-0.5 * r.chi2);
      r.selected = rejected ? 0 : 1;
      r.residual_cov_ra = sra * sra;
      r.residual_cov_dec = sdec * sdec;
      r.residual_cov_corr = 0.2 * (u(rng) - 0.5);
      r.rejection_reason = rejected ? 4 : 0;
      r.rejection_criterion = r.chi2;
      r.rejection_threshold = 8.0;
      r.rejection_effective_threshold = 8.0 + 0.5 * u(rng);
      r.rejection_information_loss = 1e-4 * u(rng);
      r.cooks_distance = 1e-5 * u(rng);
      r.leverage = 1e-4 * u(rng);
      r.fractional_information = 1e-5 * u(rng);
      const double angle = 2.0 * kPi * u(rng);
      r.along_track_arcsec = r.ra_residual_arcsec * std::cos(angle) + r.dec_residual_arcsec * std::sin(angle);
      r.cross_track_arcsec = -r.ra_residual_arcsec * std::sin(angle) + r.dec_residual_arcsec * std::cos(angle);
      r.along_track_error_arcsec = sra;
      r.cross_track_error_arcsec = sdec;
      r.track_position_angle_deg = angle * 180.0 / kPi;
      r.influence_information_loss = 1e-4 * u(rng);
      r.along_cross_covariance_arcsec2 = 0.01 * (u(rng) - 0.5);
      r.radar_residual = radar ? 1e-6 * g(rng) : std::nan("");
      r.radar_chi2 = radar ? u(rng) : std::nan("");
      r.radar_probability = radar ? u(rng) : std::nan("");
      r.radar_variance = radar ? 1e-12 * u(rng) : std::nan("");
      r.radar_dof = radar ? 1 : 0;
      r.has_radar = radar ? 1 : 0;
      r.radar_kind = (i / 50) % 2 == 0 ? TARSEL_RADAR_KIND_DELAY : TARSEL_RADAR_KIND_DOPPLER;
    }
    return t;
  }();
  return table;
}

template <class Row>
void run(benchmark::State& state, int32_t (*write)(const char*, const Row*, size_t), const std::vector<Row>& rows,
         const char* name) {
  const std::string path = scratch_dir() + "/" + name;
  struct stat st {};
  for (auto _ : state) {
    if (write(path.c_str(), rows.data(), rows.size()) != 0) {
      state.SkipWithError(tarsel_last_error());
      return;
    }
    state.PauseTiming();
    ::stat(path.c_str(), &st);
    std::remove(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * st.st_size);
  state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
}

void BM_EphemerisCsv(benchmark::State& s) { run(s, tarsel_ephemeris_write_csv, ephemeris_table().rows, "e.csv"); }
void BM_EphemerisJson(benchmark::State& s) { run(s, tarsel_ephemeris_write_json, ephemeris_table().rows, "e.json"); }
void BM_EphemerisParquet(benchmark::State& s) {
  run(s, tarsel_ephemeris_write_parquet, ephemeris_table().rows, "e.parquet");
}
void BM_ResidualCsv(benchmark::State& s) { run(s, tarsel_residuals_write_csv, residual_table().rows, "r.csv"); }
void BM_ResidualJson(benchmark::State& s) { run(s, tarsel_residuals_write_json, residual_table().rows, "r.json"); }
void BM_ResidualParquet(benchmark::State& s) {
  run(s, tarsel_residuals_write_parquet, residual_table().rows, "r.parquet");
}

BENCHMARK(BM_EphemerisCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EphemerisJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EphemerisParquet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidualCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidualJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidualParquet)->Unit(benchmark::kMillisecond);

}  // namespace
