// Result-table exports through the library: exact CSV and JSON text of small
// tables, the empty-table forms, the argument refusals, and the file rules:
// a failed write leaves the old file byte for byte and no temporary, a
// missing directory is not made, permission bits survive a replacement and a
// symbolic link is written through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "testsupport/scratch_files.hpp"

namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
using tarsel::testing::slurp;
using tarsel::testing::spit;
using tarsel::testing::temp_path;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string last_error() {
  const char* e = tarsel_last_error();
  return e != nullptr ? e : "<none>";
}

// Counts the names directly inside the directory. A symbolic link counts as one, "." and ".." are
// skipped, so a temporary left by a writer shows as one entry too many.
std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// The row borrows `id` and does not copy it, so the string must outlive the row. A null `id` is
// allowed and stands for a missing text.
TarselEphemerisRow ephemeris_row(const char* id, const char* code, double base) {
  TarselEphemerisRow r{};
  r.orbit_id = const_cast<char*>(id);
  // At most four bytes are copied and no terminator is added: "F51" is followed by the zero from
  // `r{}`, while "W84X" fills the four bytes with no NUL after it.
  std::memcpy(r.obs_code, code, std::min<std::size_t>(4, std::strlen(code)));
  double* first = &r.epoch_mjd_tdb;
  // Walks the doubles from epoch_mjd_tdb on as one run of 19, so they must stay adjacent and in
  // column order. With base 0.0 the light time, at index 7, becomes 7.0 and the sky rate, at index
  // 18, becomes 18.0.
  for (int k = 0; k < 19; ++k) first[k] = base + k;
  return r;
}

// The twelve writers' exports by family and format.
using EphemerisWriter = int32_t (*)(const char*, const TarselEphemerisRow*, size_t);
using EventWriter = int32_t (*)(const char*, const TarselEventRow*, size_t);
using FitWriter = int32_t (*)(const char*, const TarselFitSummaryRow*, size_t);
using ResidualWriter = int32_t (*)(const char*, const TarselResidualRow*, size_t);

// Hides the row type of a family behind one call signature, so that a single loop can put the CSV,
// JSON and Parquet writers of the four families through the same file rules.
struct AnyWriter {
  const char* name;
  // `n` may not exceed 4000, the number of rows the fixtures in all_writers() hold; a larger count
  // would read past their end.
  std::function<int32_t(const char*, std::size_t)> write;  // n rows of a fixed fixture
  // The text that comes before the path in the message for a file that cannot be created: "csv
  // create: " for the CSV writers, "create: " for JSON and Parquet.
  std::string create_prefix;
};

// The base grows by 0.1 a row, so the numbers differ from row to row and many need a long decimal
// form. The ids are string literals and stay valid however long the rows are kept.
std::vector<TarselEphemerisRow> many_ephemeris_rows(std::size_t n) {
  std::vector<TarselEphemerisRow> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(ephemeris_row("orbit_with_a_long_identifier", "500", 0.1 * i));
  return rows;
}

std::vector<TarselEventRow> many_event_rows(std::size_t n) {
  // The vector value-initialises its rows, so the fields not set below are null pointers and
  // zeros, not leftover memory.
  std::vector<TarselEventRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].event_type = const_cast<char*>("close_approach_start");
    rows[i].orbit_id = const_cast<char*>("orbit_0");
    rows[i].body = const_cast<char*>("Earth");
    rows[i].epoch_mjd_tdb = 60000.0 + 0.37 * i;
  }
  return rows;
}

// The counts n_obs and n_selected stay 0, well inside the int32 range, so the count check does not
// refuse these rows.
std::vector<TarselFitSummaryRow> many_fit_rows(std::size_t n) {
  std::vector<TarselFitSummaryRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].object_id = "99942";
    rows[i].status = "converged";
    rows[i].rms_ra_arcsec = 0.1 * i;
  }
  return rows;
}

std::vector<TarselResidualRow> many_residual_rows(std::size_t n) {
  std::vector<TarselResidualRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].obs_id = "obs";
    rows[i].object_id = "99942";
    // Three bytes are copied without the terminator; the byte after them is already zero from the
    // vector's value-initialisation.
    std::memcpy(rows[i].obs_code, "F51", 3);
    rows[i].epoch_mjd_tdb = 53000.0 + 0.37 * i;
    rows[i].rejection_reason = -1;
  }
  return rows;
}

std::vector<AnyWriter> all_writers() {
  // Static, so the tables are built once on the first call and their data() pointers stay valid
  // for the writers handed out after this function has returned.
  static const auto eph = many_ephemeris_rows(4000);
  static const auto ev = many_event_rows(4000);
  static const auto fit = many_fit_rows(4000);
  static const auto res = many_residual_rows(4000);
  // Binds an exported function to its family's fixture. The inner lambda copies the function
  // pointer `w`, and names `eph` without a capture because it has static storage. The three lines
  // below do the same for the other families.
  auto e = [](EphemerisWriter w) { return [w](const char* p, std::size_t n) { return w(p, eph.data(), n); }; };
  auto v = [](EventWriter w) { return [w](const char* p, std::size_t n) { return w(p, ev.data(), n); }; };
  auto f = [](FitWriter w) { return [w](const char* p, std::size_t n) { return w(p, fit.data(), n); }; };
  auto r = [](ResidualWriter w) { return [w](const char* p, std::size_t n) { return w(p, res.data(), n); }; };
  return {
      {"ephemeris csv", e(tarsel_ephemeris_write_csv), "csv create: "},
      {"ephemeris json", e(tarsel_ephemeris_write_json), "create: "},
      {"ephemeris parquet", e(tarsel_ephemeris_write_parquet), "create: "},
      {"events csv", v(tarsel_events_write_csv), "csv create: "},
      {"events json", v(tarsel_events_write_json), "create: "},
      {"events parquet", v(tarsel_events_write_parquet), "create: "},
      {"fit csv", f(tarsel_fit_summary_write_csv), "csv create: "},
      {"fit json", f(tarsel_fit_summary_write_json), "create: "},
      {"fit parquet", f(tarsel_fit_summary_write_parquet), "create: "},
      {"residuals csv", r(tarsel_residuals_write_csv), "csv create: "},
      {"residuals json", r(tarsel_residuals_write_json), "create: "},
      {"residuals parquet", r(tarsel_residuals_write_parquet), "create: "},
  };
}

// --- text of small tables -------------------------------------------------------

TEST(ResultFiles, EphemerisCsvAndJsonText) {
  // The first id holds a comma, so the CSV must quote it. The second row has a null id, written as
  // an empty field, and a code that fills its four bytes with no NUL.
  TarselEphemerisRow rows[2] = {ephemeris_row("a,b", "F51", 0.0), ephemeris_row(nullptr, "W84X", 1.0)};
  // Number forms of the file: 0.1, 2.0, 1e-7, 1e16, 0.00001, -0.0, non-finite.
  rows[0].epoch_mjd_tdb = 0.1;
  rows[0].ra = 2.0;
  rows[0].dec = 1e-7;
  rows[0].rho = 1e16;
  rows[0].vrho = 0.00001;
  rows[0].vra = -0.0;
  // The switch to exponent form lies between this value and the next power of ten: 1e15 is written
  // 1000000000000000.0, but 1e16 as 1e16. At the small end 0.00001 stays positional and 1e-7 does
  // not.
  rows[0].vdec = 1e15;
  rows[0].mag = kNaN;
  rows[0].mag_sigma = kInf;
  rows[0].zenith_angle = -kInf;
  const std::string csv = temp_path("eph.csv");
  ASSERT_EQ(tarsel_ephemeris_write_csv(csv.c_str(), rows, 2), 0) << last_error();
  const std::string header =
      "orbit_id,obs_code,epoch_mjd_tdb,ra_deg,dec_deg,rho_au,vrho_au_day,vra_deg_day,vdec_deg_day,light_time_days,"
      "phase_angle_deg,elongation_deg,heliocentric_distance_au,mag,mag_sigma,zenith_angle_deg,azimuth_deg,"
      "hour_angle_deg,lunar_elongation_deg,position_angle_deg,sky_rate_deg_day\n";
  // Columns not overwritten above keep base + index, so the first row shows 7.0 to 10.0 and 14.0
  // to 18.0, and the second counts from 1.0 to 19.0. A shifted or swapped column would show.
  EXPECT_EQ(slurp(csv), header +
                            "\"a,b\",F51,0.1,2.0,1e-7,1e16,0.00001,-0.0,1000000000000000.0,7.0,8.0,9.0,10.0,NaN,"
                            "inf,-inf,14.0,15.0,16.0,17.0,18.0\n"
                            ",W84X,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0,13.0,14.0,15.0,16.0,17.0,"
                            "18.0,19.0\n");
  const std::string json = temp_path("eph.json");
  ASSERT_EQ(tarsel_ephemeris_write_json(json.c_str(), rows, 1), 0) << last_error();
  // Only the first row was passed, so the array has one object. The text ends at the bracket with
  // no newline.
  EXPECT_EQ(slurp(json),
            "[\n  {\n    \"orbit_id\": \"a,b\",\n    \"obs_code\": \"F51\",\n    \"epoch_mjd_tdb\": 0.1,\n"
            "    \"ra_deg\": 2.0,\n    \"dec_deg\": 1e-7,\n    \"rho_au\": 1e16,\n    \"vrho_au_day\": 0.00001,\n"
            "    \"vra_deg_day\": -0.0,\n    \"vdec_deg_day\": 1000000000000000.0,\n    \"light_time_days\": 7.0,\n"
            "    \"phase_angle_deg\": 8.0,\n    \"elongation_deg\": 9.0,\n    \"heliocentric_distance_au\": 10.0,\n"
            "    \"mag\": null,\n    \"mag_sigma\": null,\n    \"zenith_angle_deg\": null,\n"
            "    \"azimuth_deg\": 14.0,\n    \"hour_angle_deg\": 15.0,\n    \"lunar_elongation_deg\": 16.0,\n"
            "    \"position_angle_deg\": 17.0,\n    \"sky_rate_deg_day\": 18.0\n  }\n]");
}

// Kind codes widen with 255 as -1, integers are plain decimals, object_id is
// never written and a null text is empty.
TEST(ResultFiles, EventCsvRow) {
  TarselEventRow row{};
  row.event_type = const_cast<char*>("covariance_regime_change");
  row.orbit_id = const_cast<char*>("orbit_0");
  row.object_id = const_cast<char*>("SECRET_OBJECT");
  row.body = nullptr;
  // The smallest int32, spelled as a difference because 2147483648 does not fit an int and so
  // cannot simply be negated as one.
  row.body_naif_id = -2147483647 - 1;
  row.n_periapses = -1;
  row.previous_kind = 255;
  // The neighbour of 255 must come out as 254. A plain sign extension of the byte would give -2
  // here while still giving the expected -1 for 255.
  row.resolved_kind = 254;
  row.ip_mc = kNaN;
  const std::string csv = temp_path("ev.csv");
  ASSERT_EQ(tarsel_events_write_csv(csv.c_str(), &row, 1), 0) << last_error();
  const std::string text = slurp(csv);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  // Drops the header line, which this test does not compare. Without a newline, npos + 1 wraps to
  // 0 and the whole text would be compared, so the check would still fail.
  const std::string second = text.substr(text.find('\n') + 1);
  EXPECT_EQ(second,
            "orbit_0,covariance_regime_change,,-2147483648,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,-1,0.0,0.0,0.0,0.0,"
            "0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,NaN,-1,254,0.0,0.0,0.0\n");
}

// Booleans from any non-zero byte, the counts up to the int32 limit, and the
// refusal above it before any file is touched.
TEST(ResultFiles, FitSummaryCountsAndVerdicts) {
  TarselFitSummaryRow row{};
  row.object_id = "99942";
  // A byte that is neither 0 nor 1 must still be written as true.
  row.converged = 2;
  row.n_obs = 2147483647u;
  row.n_selected = 7;
  row.fit_acceptable = 1;
  row.selection_fraction = kNaN;
  row.solve_for_width = 6;
  const std::string csv = temp_path("fit.csv");
  ASSERT_EQ(tarsel_fit_summary_write_csv(csv.c_str(), &row, 1), 0) << last_error();
  const std::string text = slurp(csv);
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "99942,,true,0,2147483647,7,0.0,0.0,0.0,true,false,false,NaN,0.0,false,0.0,0.0,0.0,false,0.0,0.0,"
            "false,0.0,0.0,6,\n");

  // Known contents at the path, so a refused export that had already opened or truncated the file
  // would be noticed.
  spit(csv, "old");
  struct Case {
    std::uint64_t n_obs, n_selected;
    const char* message;
  };
  // The first count is 2^31, one above the largest int32. The second is 2^64 - 1, which a plain
  // narrowing would turn into -1. Rows are numbered from 0 in the message, so the second row is
  // "row 1".
  const Case cases[] = {
      {2147483648u, 0, "fit summary row 1: n_obs = 2147483648 does not fit the int32 column"},
      {5, 18446744073709551615u, "fit summary row 1: n_selected = 18446744073709551615 does not fit the int32 column"},
  };
  for (const Case& c : cases) {
    // The first row is valid and only the second is refused, so a writer that checked rows while
    // writing them would already have touched the file.
    TarselFitSummaryRow two[2] = {row, row};
    two[1].n_obs = c.n_obs;
    two[1].n_selected = c.n_selected;
    for (FitWriter w : {tarsel_fit_summary_write_csv, tarsel_fit_summary_write_json, tarsel_fit_summary_write_parquet}) {
      const std::string fresh = temp_path("fit_refused.out");
      EXPECT_EQ(w(csv.c_str(), two, 2), -1);
      // Read before the next export runs, so the text belongs to the refusal on the existing file.
      EXPECT_EQ(last_error(), c.message);
      EXPECT_EQ(w(fresh.c_str(), two, 2), -1);
      EXPECT_FALSE(fs::exists(fresh));
    }
    EXPECT_EQ(slurp(csv), "old");
  }
}

// The residual files always carry their header line.
constexpr const char* kResidualHeader =
    "object_id,obs_id,obs_code,ast_cat,epoch_mjd_tdb,ra_residual_arcsec,dec_residual_arcsec,chi2,dof,probability,"
    "selected,residual_cov_ra,residual_cov_dec,residual_cov_corr,rejection_reason,rejection_criterion,"
    "rejection_threshold,rejection_effective_threshold,rejection_information_loss,cooks_distance,leverage,"
    "fractional_information,along_track_arcsec,cross_track_arcsec,along_track_error_arcsec,"
    "cross_track_error_arcsec,track_position_angle_deg,influence_information_loss,along_cross_covariance_arcsec2,"
    "radar_residual,radar_chi2,radar_probability,radar_variance,radar_dof,has_radar,radar_kind\n";

// Residual CSV numbers are plain decimals; the status and radar kind are
// names; obs_code loses trailing NULs only.
TEST(ResultFiles, ResidualCsvText) {
  TarselResidualRow rows[2]{};
  rows[0].obs_id = nullptr;
  rows[0].object_id = "a\"b";
  // Copies the terminator as well; being a trailing NUL, it does not reach the file.
  std::memcpy(rows[0].obs_code, "F51", 4);
  rows[0].ast_cat = "Gaia2";
  rows[0].epoch_mjd_tdb = 2.0;
  rows[0].ra_residual_arcsec = 1e-7;
  // Written out as 1 followed by 21 zeros, unlike the ephemeris CSV, which changes to an exponent
  // at 1e16.
  rows[0].dec_residual_arcsec = 1e21;
  rows[0].chi2 = -0.0;
  rows[0].dof = -3;
  rows[0].probability = kNaN;
  rows[0].selected = 9;
  rows[0].residual_cov_ra = kInf;
  rows[0].residual_cov_dec = -kInf;
  rows[0].residual_cov_corr = 0.1;
  rows[0].rejection_reason = 3;
  rows[0].has_radar = 0;
  // With has_radar at 0 the kind column stays empty although a kind is set. The second row has
  // has_radar at 1, and its kind 7 is written as delay.
  rows[0].radar_kind = 1;
  // The NUL between the letters is kept and only the last one is dropped, so the field is three
  // bytes long.
  const char code[4] = {'A', '\0', 'B', '\0'};
  std::memcpy(rows[1].obs_code, code, 4);
  rows[1].rejection_reason = 16;
  rows[1].has_radar = 1;
  rows[1].radar_kind = 7;
  rows[1].radar_dof = 2;
  const std::string csv = temp_path("res.csv");
  ASSERT_EQ(tarsel_residuals_write_csv(csv.c_str(), rows, 2), 0) << last_error();
  // The inner NUL is added as a one-character std::string, because a string literal converted from
  // a char pointer would end at it.
  EXPECT_EQ(slurp(csv), std::string(kResidualHeader) +
                            "\"a\"\"b\",,F51,Gaia2,2,0.0000001,1000000000000000000000,-0,-3,NaN,true,inf,-inf,0.1,"
                            "cooks_distance,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,false,\n"
                            ",,A" + std::string(1, '\0') + "B,,0,0,0,0,0,0,false,0,0,0,not_evaluated,0,0,0,0,0,0,0,0,0,"
                            "0,0,0,0,0,0,0,0,0,2,true,delay\n");
}

// A NULL row pointer with any count and a count of 0 are empty tables.
TEST(ResultFiles, EmptyTables) {
  const TarselEphemerisRow eph = ephemeris_row("x", "500", 0.0);
  struct Case {
    const char* name;
    std::function<int32_t(const char*)> write;
    const char* expected;  // nullptr for Parquet
  };
  // The counts of 3 and 5 go with null pointers, so a writer that trusted the count would read
  // through null. Empty CSV tables have no header line, except those of the residuals.
  const Case cases[] = {
      {"eph csv null", [](const char* p) { return tarsel_ephemeris_write_csv(p, nullptr, 5); }, ""},
      {"eph csv zero", [&](const char* p) { return tarsel_ephemeris_write_csv(p, &eph, 0); }, ""},
      {"eph json null", [](const char* p) { return tarsel_ephemeris_write_json(p, nullptr, 5); }, "[]"},
      {"ev csv null", [](const char* p) { return tarsel_events_write_csv(p, nullptr, 3); }, ""},
      {"ev json null", [](const char* p) { return tarsel_events_write_json(p, nullptr, 3); }, "[]"},
      {"fit csv null", [](const char* p) { return tarsel_fit_summary_write_csv(p, nullptr, 5); }, ""},
      {"fit json null", [](const char* p) { return tarsel_fit_summary_write_json(p, nullptr, 5); }, "[]"},
      {"residuals csv null", [](const char* p) { return tarsel_residuals_write_csv(p, nullptr, 5); },
       kResidualHeader},
      {"residuals json null", [](const char* p) { return tarsel_residuals_write_json(p, nullptr, 5); }, "[]"},
  };
  for (const Case& c : cases) {
    const std::string path = temp_path("empty.out");
    // An empty table must still replace the file; a writer that returned 0 early would leave this
    // text behind.
    spit(path, "previous contents");
    ASSERT_EQ(c.write(path.c_str()), 0) << c.name << ": " << last_error();
    EXPECT_EQ(slurp(path), c.expected) << c.name;
  }
}

TEST(ResultFiles, PathRefusals) {
  for (const auto& w : all_writers()) {
    // A path refused as an argument gives -1, whether null or not UTF-8; a failure from the
    // operating system, as with the missing directory below, gives -2.
    EXPECT_EQ(w.write(nullptr, 1), -1) << w.name;
    EXPECT_EQ(last_error(), "null path argument") << w.name;
    // The hex escape ends at the dot, so the bad byte is 0xff alone. It follows "bad", hence index
    // 3 in the message.
    EXPECT_EQ(w.write("bad\xff.out", 1), -1) << w.name;
    EXPECT_EQ(last_error(), "invalid UTF-8 in path: invalid utf-8 sequence of 1 bytes from index 3") << w.name;
    EXPECT_FALSE(fs::exists("bad\xff.out"));
    const std::string dir = temp_path("no_such_dir");
    EXPECT_EQ(w.write((dir + "/t.out").c_str(), 1), -2) << w.name;
    // The file that cannot be created is named.
    EXPECT_EQ(last_error(), w.create_prefix + dir + "/t.out: No such file or directory (os error 2)") << w.name;
    EXPECT_FALSE(fs::exists(dir)) << w.name;
  }
}

// A row longer than the 8192-byte buffer is written whole, and many rows
// cross many buffer boundaries without a byte lost.
TEST(ResultFiles, LongRowsAndManyBuffers) {
  // Longer than two buffers together (2 x 8192 = 16384), so this one field cannot fit whatever the
  // buffer already holds. The row borrows the pointer, so the string must live until the export
  // returns.
  const std::string id(20000, 'q');
  std::vector<TarselEphemerisRow> rows = many_ephemeris_rows(3000);
  rows[1].orbit_id = const_cast<char*>(id.c_str());
  const std::string path = temp_path("long.csv");
  ASSERT_EQ(tarsel_ephemeris_write_csv(path.c_str(), rows.data(), rows.size()), 0) << last_error();
  const std::string text = slurp(path);
  std::vector<std::string> lines;
  // Text after the last newline is not collected, so a file cut off in its last row yields one
  // line too few and fails the count below.
  for (std::size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
    lines.push_back(text.substr(b, e - b));
  }
  ASSERT_EQ(lines.size(), rows.size() + 1);
  EXPECT_EQ(lines[2].substr(0, id.size() + 1), id + ",");
  // The 33 characters are the id (28), a comma, the code (3) and another comma.
  EXPECT_EQ(lines.back().substr(0, 33), "orbit_with_a_long_identifier,500,");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// A write that fails part-way leaves the old file byte for byte and nothing
// else in its directory; the size limit applies in a child only.
TEST(ResultFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  for (const auto& w : all_writers()) {
    const std::string dir = temp_path("limited");
    // Starts from an empty directory for each writer, since the entry counts below include
    // whatever an earlier pass left there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = dir + "/table.out";
    const std::string old(100, 'o');
    spit(path, old);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // Sets the soft and the hard limit; a lowered hard limit cannot be raised again without
      // privilege, hence the child. SIGXFSZ is ignored because its default action would kill the
      // process, whereas an ignored one lets the write fail with "File too large".
      const rlimit limit{20000, 20000};  // bytes: well below any of the full tables
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const int32_t status = w.write(path.c_str(), 4000);
      // The message lives in the child's memory, so it is checked here and only the verdict goes
      // back, as the exit code. Leaving by _exit keeps the child from running the parent's exit
      // handlers or the remaining tests.
      const std::string message = last_error();
      ::_exit(status == -2 && message.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only if the child ended normally, so this is checked first and
    // stops the test.
    ASSERT_TRUE(WIFEXITED(status)) << w.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << w.name;
    EXPECT_EQ(slurp(path), old) << w.name;
    // The one entry is the old file; a leftover temporary would make it two.
    EXPECT_EQ(entries(dir), 1u) << w.name;
    // Where there was no file, a failed write makes none.
    fs::remove(path);
    const pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{20000, 20000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::_exit(w.write(path.c_str(), 4000) == -2 ? 0 : 1);
    }
    ::waitpid(again, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << w.name;
    EXPECT_EQ(entries(dir), 0u) << w.name;
    // Without the limit the same table is written whole.
    ASSERT_EQ(w.write(path.c_str(), 4000), 0) << w.name << ": " << last_error();
    // Shows that the full table really exceeds the limit, so the failures above came part-way
    // through the output.
    EXPECT_GT(slurp(path).size(), 20000u) << w.name;
  }
}

// A replaced file keeps its permission bits; a symbolic link stays a link and
// the file it names gets the new contents.
TEST(ResultFiles, PermissionsKeptAndLinksWrittenThrough) {
  for (const auto& w : all_writers()) {
    const std::string dir = temp_path("perm");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = dir + "/table.out";
    spit(path, "old");
    // Set explicitly so the umask has no say. 0640 differs from the 0644 a new file gets under the
    // common umask of 022, so a replacement that ignored the old mode would show.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(w.write(path.c_str(), 2), 0) << w.name << ": " << last_error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << w.name;
    EXPECT_NE(slurp(path), "old") << w.name;

    const std::string link = dir + "/link.out";
    // The target is relative and is resolved from the link's own directory, not from the working
    // directory.
    fs::create_symlink("table.out", link);
    // Puts the old text back after the first export, so the change seen below can only come from
    // the write through the link.
    spit(path, "old");
    ASSERT_EQ(w.write(link.c_str(), 1), 0) << w.name << ": " << last_error();
    EXPECT_TRUE(fs::is_symlink(link)) << w.name;
    EXPECT_NE(slurp(path), "old") << w.name;
    // The table and its link; a temporary left by either export would add a third entry.
    EXPECT_EQ(entries(dir), 2u) << w.name;
  }
}

}}  // namespace
