/*
 * Checks the row converters against C records filled in by hand. For each of the three row types,
 * one builder makes a row and another makes the record expected from it, with the same numbers in
 * both, so a change to one builder needs the same change in the other. The tests edit row and
 * record in step, compare them byte by byte apart from the text pointers, then write both through
 * the engine's CSV writer and compare the files. Ephemeris and residual records are also read back
 * into rows and converted again. Epochs that cannot be converted and empty lists are checked as
 * well.
 */
#include "tarsel/writer_inputs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"
#include "testsupport/scratch_dir.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// Expected records use the same quiet NaN as the converters, because the comparison is by bytes
// and a NaN with another bit pattern would count as different.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using tarsel::testing::bits;

std::string file_bytes(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they were written. A file that cannot be opened gives an empty
  // string, so two missing files would compare equal; the tests therefore also look for a known
  // word in the first one.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The engine's own MJD TDB of a UTC MJD, through its two time exports
// called directly.
double direct_utc_to_tdb(double mjd_utc) {
  char iso[64] = {};
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a double.
  EXPECT_EQ(tarsel_mjd_to_iso(0, iso, sizeof iso, mjd_utc), 0) << tarsel_last_error();
  // Starts as NaN, so if the call fails and leaves it alone, the result cannot pass for a
  // converted epoch.
  double out = kNaN;
  EXPECT_EQ(tarsel_iso_to_mjd(iso, 1, &out), 0) << tarsel_last_error();
  return out;
}

// Null and the empty text count as different here: null against null passes, null against ""
// fails. The converters rely on that difference, since events use empty texts and residuals use
// null.
void expect_same_text(const char* a, const char* b, const char* field, std::size_t i) {
  if (a == nullptr || b == nullptr) {
    EXPECT_EQ(a == nullptr, b == nullptr) << field << " row " << i;
  } else {
    EXPECT_STREQ(a, b) << field << " row " << i;
  }
}

// Two records with the same texts at their pointer fields and the same bytes
// everywhere else.
template <class Record>
void expect_same_record(const Record& a, const Record& b, std::span<const std::size_t> text_offsets, std::size_t i) {
  // The two sides keep their texts at different addresses, so the pointers are compared by content
  // and then zeroed. That is done on copies, which leaves the caller's records whole for the CSV
  // writer.
  Record x = a, y = b;
  for (std::size_t off : text_offsets) {
    expect_same_text(tarsel::testing::at<const char*>(&a, off), tarsel::testing::at<const char*>(&b, off),
                     ("text at " + std::to_string(off)).c_str(), i);
    std::memset(reinterpret_cast<char*>(&x) + off, 0, sizeof(char*));
    std::memset(reinterpret_cast<char*>(&y) + off, 0, sizeof(char*));
  }
  // Stricter than comparing fields with ==: a NaN matches a NaN with the same bits, while 0.0 and
  // -0.0 differ. Padding counts too, which is why both sides clear the record with memset before
  // filling it.
  EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "row " << i;
}

// Byte offsets of the four text pointers in the event record. A pointer left out of this list
// would be compared by address and make equal records fail.
constexpr std::size_t kEventTexts[] = {0, 8, 16, 24};
// The step from 8 to 24 is intended: the bytes from 16 on are not a text pointer and stay in the
// byte comparison.
constexpr std::size_t kResidualTexts[] = {0, 8, 24};

// ---------------------------------------------------------------------------
// Events.

EventRow close_approach() {
  // The numbers are mostly different from one another, so a converter that swaps two fields
  // produces a record that does not match.
  EventRow r;
  r.event_type = "close_approach";
  r.orbit_id = "orbit_0";
  r.object_id = "99942";
  r.n_periapses = 3;
  r.epoch = Epoch{62240.5, TimeScale::Tdb};
  r.body = Body(Body::Kind::Earth);
  r.distance_au = 2.54e-4;
  r.distance_km = 38000.25;
  r.relative_velocity_au_day = 0.0043;
  r.two_body_energy = -1e-6;
  r.jacobi_constant = 3.0001;
  r.jacobi_constant_sigma = kNaN;
  r.jacobi_constant_l1 = 3.0004;
  r.jacobi_constant_l2 = 3.0003;
  r.impact_latitude_deg = kNaN;
  r.impact_longitude_deg = kNaN;
  r.impact_altitude_km = kNaN;
  r.shadow_fraction = 0.5;
  r.illumination = 0.25;
  r.relative_x = 1e-4;
  r.relative_y = -2e-4;
  r.relative_z = 3e-5;
  r.relative_vx = 1e-3;
  r.relative_vy = -2e-3;
  r.relative_vz = 3e-4;
  r.effective_radius_au = 4.26e-5;
  r.effective_radius_km = 6378.137;
  r.sigma_distance_au = 1e-7;
  r.ip_linear = 0.0;
  // Negative zero equals the 0.0 of ip_linear under ==, but its sign bit differs, so the byte
  // comparison notices if the two fields are swapped or the sign is lost.
  r.ip_second_order = -0.0;
  r.nonlinearity = 0.125;
  r.ip_agm = 1e-300;
  r.ip_mc = 2.5e-5;
  r.kappa = 7.5;
  r.threshold_below = 1.0;
  r.threshold_above = 10.0;
  r.previous_kind = 1;
  r.resolved_kind = 2;
  return r;
}

// The record the converter must write for close_approach(), built by hand.
TarselEventRow close_approach_record(char* type, char* orbit, char* object, char* body) {
  TarselEventRow c;
  std::memset(&c, 0, sizeof c);
  // The record only borrows these texts, so the caller's arrays must outlive it.
  c.event_type = type;
  c.orbit_id = orbit;
  c.object_id = object;
  c.body = body;
  // 399 is the NAIF id of Earth. It is written as a number so that the expectation does not depend
  // on Body.
  c.body_naif_id = 399;
  c.epoch_mjd_tdb = 62240.5;
  c.distance_au = 2.54e-4;
  c.distance_km = 38000.25;
  c.relative_velocity_au_day = 0.0043;
  c.previous_kind = 1;
  c.resolved_kind = 2;
  c.kappa = 7.5;
  c.threshold_below = 1.0;
  c.threshold_above = 10.0;
  c.two_body_energy = -1e-6;
  c.jacobi_constant = 3.0001;
  c.jacobi_constant_sigma = kNaN;
  c.jacobi_constant_l1 = 3.0004;
  c.jacobi_constant_l2 = 3.0003;
  c.n_periapses = 3;
  c.impact_latitude_deg = kNaN;
  c.impact_longitude_deg = kNaN;
  c.impact_altitude_km = kNaN;
  c.shadow_fraction = 0.5;
  c.illumination = 0.25;
  c.relative_x = 1e-4;
  c.relative_y = -2e-4;
  c.relative_z = 3e-5;
  c.relative_vx = 1e-3;
  c.relative_vy = -2e-3;
  c.relative_vz = 3e-4;
  c.effective_radius_au = 4.26e-5;
  c.effective_radius_km = 6378.137;
  c.sigma_distance_au = 1e-7;
  c.ip_linear = 0.0;
  c.ip_second_order = -0.0;
  c.nonlinearity = 0.125;
  c.ip_agm = 1e-300;
  c.ip_mc = 2.5e-5;
  return c;
}

// The writer reads the converted rows exactly as records built by hand.
TEST(EventsWriterInput, CsvOfConvertedRowsIsCsvOfHandBuiltRecords) {
  std::vector<EventRow> rows = {close_approach(), close_approach(), close_approach()};
  // No body, an object id C cannot carry, no periapsis count nor kinds, and
  // a UTC epoch.
  rows[1].event_type = "periapsis";
  rows[1].body.reset();
  // The explicit length of 6 keeps the characters after the NUL; without it the string would end
  // at "99". The digit 9 is not octal, so the escape stops after \0 and the text is 9, 9, NUL, 9,
  // 4, 2.
  rows[1].object_id = std::string("99\0942", 6);
  rows[1].n_periapses.reset();
  rows[1].previous_kind = 255;
  rows[1].resolved_kind = 255;
  rows[1].epoch = Epoch{60000.25, TimeScale::Utc};
  rows[2].body = Body::asteroid(433);
  // A lone NUL has length 1, so this text is not empty and reaches the empty result through the
  // search for a NUL. The empty event_type below reaches it as an ordinary empty text.
  rows[2].orbit_id = std::string("\0", 1);
  rows[2].event_type = "";
  auto input = EventsWriterInput::from_rows(rows);
  ASSERT_TRUE(input) << input.error().fmt();
  ASSERT_EQ(input->size(), 3u);

  // Arrays rather than literals, because the text fields of the event record are pointers to
  // non-const char.
  char ca[] = "close_approach", peri[] = "periapsis", orbit[] = "orbit_0", object[] = "99942", earth[] = "Earth",
       empty[] = "", vesta[] = "asteroid_433";
  std::vector<TarselEventRow> by_hand = {close_approach_record(ca, orbit, object, earth),
                                         close_approach_record(peri, orbit, empty, empty),
                                         close_approach_record(empty, empty, object, vesta)};
  by_hand[1].body_naif_id = -1;
  by_hand[1].n_periapses = -1;
  by_hand[1].previous_kind = 255;
  by_hand[1].resolved_kind = 255;
  // This expected epoch comes from the engine's exports and not from to_mjd_tdb, the function the
  // converter calls. The two must agree to the last bit, since the records are compared by bytes.
  by_hand[1].epoch_mjd_tdb = direct_utc_to_tdb(60000.25);
  // The expected id of asteroid 433 is 2000000 + 433.
  by_hand[2].body_naif_id = 2000433;
  for (std::size_t i = 0; i < 3; ++i) expect_same_record(input->rows()[i], by_hand[i], kEventTexts, i);
  // Texts C cannot carry are empty, never null.
  EXPECT_NE(input->rows()[1].object_id, nullptr);
  EXPECT_NE(input->rows()[1].body, nullptr);

  const tarsel::testing::PerTestScratchDir dir("tarsel_writer_inputs");
  ASSERT_EQ(tarsel_events_write_csv((dir.path() / "a.csv").c_str(), input->rows(), input->size()), 0)
      << tarsel_last_error();
  // The same writer makes both files, so a difference between them can only come from the records
  // it was given.
  ASSERT_EQ(tarsel_events_write_csv((dir.path() / "b.csv").c_str(), by_hand.data(), by_hand.size()), 0)
      << tarsel_last_error();
  const std::string a = file_bytes(dir.path() / "a.csv");
  // Shows that the file has real content; otherwise two empty files would satisfy the comparison
  // below.
  EXPECT_NE(a.find("Earth"), std::string::npos);
  EXPECT_EQ(a, file_bytes(dir.path() / "b.csv"));
  // A moved input still points at its own texts.
  EventsWriterInput moved = std::move(input.value());
  ASSERT_EQ(tarsel_events_write_csv((dir.path() / "c.csv").c_str(), moved.rows(), moved.size()), 0);
  EXPECT_EQ(a, file_bytes(dir.path() / "c.csv"));
}

// A TDB epoch is written unchanged, without a time conversion: a NaN TDB
// epoch, which the conversion would refuse, goes through. A UTC epoch that
// cannot be converted ends the whole list with the conversion's own error.
TEST(EventsWriterInput, EpochsAndTheOnlyFailure) {
  std::vector<EventRow> rows = {close_approach(), close_approach()};
  rows[0].epoch = Epoch{kNaN, TimeScale::Tdb};
  rows[1].epoch = Epoch{-1e300, TimeScale::Tdb};
  auto tdb = EventsWriterInput::from_rows(rows);
  ASSERT_TRUE(tdb) << tdb.error().fmt();
  // NaN is not equal to itself, so the bit patterns are compared.
  EXPECT_EQ(bits(tdb->rows()[0].epoch_mjd_tdb), bits(kNaN));
  EXPECT_EQ(tdb->rows()[1].epoch_mjd_tdb, -1e300);

  // The expected error is taken from the conversion itself, so the test does not depend on its
  // wording. It also confirms that a NaN UTC epoch is refused, which the next step needs.
  const auto expected = to_mjd_tdb(TimeScale::Utc, kNaN);
  ASSERT_FALSE(expected) << "a NaN UTC epoch converts";
  // The failing row is the second one. Row 0 converts first, and the list as a whole must still
  // come back as an error.
  rows[1].epoch = Epoch{kNaN, TimeScale::Utc};
  auto failed = EventsWriterInput::from_rows(rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, expected.error().message);
  EXPECT_EQ(failed.error().code, expected.error().code);

  auto empty = EventsWriterInput::from_rows({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->text_copies(), 0u);
}

// ---------------------------------------------------------------------------
// Ephemerides.

EphemerisRow ephemeris_row(double seed) {
  // The seed changes the epoch, ra, dec and rho, so records stored in the wrong order do not
  // match. Seed 2 gives epoch 60402, ra 12 and dec -22. Both covariances are left unset.
  EphemerisRow r;
  r.orbit_id = "orbit_0";
  r.epoch = Epoch{60400.0 + seed, TimeScale::Tdb};
  r.ra = 10.0 + seed;
  r.dec = -20.0 - seed;
  r.rho = 0.1 * seed;
  r.vrho = 1e-3;
  r.vra = 0.25;
  r.vdec = -0.125;
  r.light_time = 5e-4;
  r.phase_angle = 45.5;
  r.elongation = 120.25;
  r.heliocentric_distance = 1.02;
  r.mag = 18.5;
  r.mag_sigma = kNaN;
  r.zenith_angle = 30.0;
  r.azimuth = 200.0;
  r.hour_angle = -15.0;
  r.lunar_elongation = 80.0;
  r.position_angle = 12.0;
  r.sky_rate = 0.3;
  r.obs_code = "I41";
  r.aberrated_state = {1.0, -0.5, 0.25, 1e-3, -2e-3, 3e-4};
  return r;
}

TarselEphemerisRow ephemeris_record(double seed, char* orbit_id) {
  TarselEphemerisRow c;
  std::memset(&c, 0, sizeof c);
  c.orbit_id = orbit_id;
  c.epoch_mjd_tdb = 60400.0 + seed;
  c.ra = 10.0 + seed;
  c.dec = -20.0 - seed;
  // Repeats the expression in ephemeris_row instead of a rounded literal, so both sides round to
  // the same bits.
  c.rho = 0.1 * seed;
  c.vrho = 1e-3;
  c.vra = 0.25;
  c.vdec = -0.125;
  c.light_time = 5e-4;
  c.phase_angle = 45.5;
  c.elongation = 120.25;
  c.heliocentric_distance = 1.02;
  c.mag = 18.5;
  c.mag_sigma = kNaN;
  c.zenith_angle = 30.0;
  c.azimuth = 200.0;
  c.hour_angle = -15.0;
  c.lunar_elongation = 80.0;
  c.position_angle = 12.0;
  c.sky_rate = 0.3;
  // Four bytes: the three characters and the closing NUL.
  std::memcpy(c.obs_code, "I41", 4);
  // The flag is already 0 from memset, but an absent matrix must hold NaN in its 36 places, not
  // zeros.
  for (double& v : c.covariance) v = kNaN;
  const double state[6] = {1.0, -0.5, 0.25, 1e-3, -2e-3, 3e-4};
  std::memcpy(c.aberrated_state, state, sizeof state);
  for (double& v : c.aberrated_covariance) v = kNaN;
  return c;
}

TEST(EphemerisWriterInput, CsvOfConvertedRowsIsCsvOfHandBuiltRecords) {
  std::array<double, 36> cov{};
  // Gives 36 different values, from 1e-6 at index 0 to 3.6e-5 at index 35, so a shifted or
  // transposed entry is noticed.
  for (std::size_t k = 0; k < 36; ++k) cov[k] = 1e-6 * static_cast<double>(k + 1);
  std::vector<EphemerisRow> rows = {ephemeris_row(0), ephemeris_row(1), ephemeris_row(2), ephemeris_row(3)};
  rows[1].covariance = cov;
  rows[1].aberrated_covariance = cov;
  // Makes the second matrix differ from the first, so mixing up the two is noticed. It also shows
  // that the copy reaches the last index and keeps the sign of zero.
  rows[1].aberrated_covariance->at(35) = -0.0;
  rows[2].obs_code = "C51X";
  rows[2].orbit_id = std::string("orb\0it", 6);
  // Replaces both the scale and the value: seed 3 alone would give 60403.0 in TDB.
  rows[3].epoch = Epoch{60403.75, TimeScale::Utc};
  rows[3].obs_code = "";
  auto input = EphemerisWriterInput::from_rows(rows);
  ASSERT_TRUE(input) << input.error().fmt();
  ASSERT_EQ(input->size(), 4u);

  char orbit[] = "orbit_0", empty[] = "";
  std::vector<TarselEphemerisRow> by_hand = {ephemeris_record(0, orbit), ephemeris_record(1, orbit),
                                             ephemeris_record(2, empty), ephemeris_record(3, orbit)};
  by_hand[1].has_covariance = 1;
  by_hand[1].has_aberrated_covariance = 1;
  std::memcpy(by_hand[1].covariance, cov.data(), sizeof by_hand[1].covariance);
  std::memcpy(by_hand[1].aberrated_covariance, cov.data(), sizeof by_hand[1].aberrated_covariance);
  by_hand[1].aberrated_covariance[35] = -0.0;
  std::memcpy(by_hand[2].obs_code, "C51", 4);
  by_hand[3].epoch_mjd_tdb = direct_utc_to_tdb(60403.75);
  // An empty code leaves all four bytes zero, so the "I41" set by ephemeris_record has to be
  // cleared.
  std::memset(by_hand[3].obs_code, 0, 4);
  constexpr std::size_t kTexts[] = {0};
  for (std::size_t i = 0; i < by_hand.size(); ++i) expect_same_record(input->rows()[i], by_hand[i], kTexts, i);
  EXPECT_NE(input->rows()[2].orbit_id, nullptr);

  const tarsel::testing::PerTestScratchDir dir("tarsel_writer_inputs");
  ASSERT_EQ(tarsel_ephemeris_write_csv((dir.path() / "a.csv").c_str(), input->rows(), input->size()), 0)
      << tarsel_last_error();
  ASSERT_EQ(tarsel_ephemeris_write_csv((dir.path() / "b.csv").c_str(), by_hand.data(), by_hand.size()), 0)
      << tarsel_last_error();
  const std::string a = file_bytes(dir.path() / "a.csv");
  // The comma matters: it shows that the field ends after C51, whereas an uncut C51X would not
  // match.
  EXPECT_NE(a.find("C51,"), std::string::npos);
  EXPECT_EQ(a, file_bytes(dir.path() / "b.csv"));

  // The engine rows read back give the same records again.
  const auto back = EphemerisRow::from_c(input->rows(), input->size());
  auto again = EphemerisWriterInput::from_rows(back);
  ASSERT_TRUE(again) << again.error().fmt();
  ASSERT_EQ(again->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) expect_same_record(again->rows()[i], input->rows()[i], kTexts, i);

  // Here the first row fails, before a record has been stored, while the events test fails on its
  // second row.
  rows[0].epoch = Epoch{kNaN, TimeScale::Utc};
  const auto expected = to_mjd_tdb(TimeScale::Utc, kNaN);
  ASSERT_FALSE(expected);
  auto failed = EphemerisWriterInput::from_rows(rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, expected.error().message);
  auto none = EphemerisWriterInput::from_rows({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_EQ(none->text_copies(), 0u);
}

// ---------------------------------------------------------------------------
// Residuals.

ResidualRow residual() {
  // The starting point for each case below: a row with its three texts present and no radar block,
  // so that a case has to change only what it is about.
  ResidualRow r;
  r.obs_id = "L3kF9x";
  r.object_id = "99942";
  r.obs_code = "I41";
  r.ast_cat = "Gaia2";
  r.obs_epoch = 53000.125;
  r.ra_residual = 0.25;
  r.dec_residual = -0.5;
  r.chi2 = 1.5;
  r.dof = 2;
  r.probability = 0.47;
  r.selected = true;
  r.residual_cov_ra = 0.04;
  r.residual_cov_dec = 0.09;
  r.residual_cov_corr = kNaN;
  r.rejection_reason = ResidualStatus::Accepted;
  r.rejection_criterion = 1.5;
  r.rejection_threshold = 8.0;
  r.rejection_effective_threshold = 9.0;
  r.rejection_information_loss = 0.01;
  r.cooks_distance = 1e-3;
  r.leverage = 2e-3;
  r.fractional_information = 3e-3;
  r.along_track = 0.1;
  r.cross_track = -0.2;
  r.along_track_error = 0.3;
  r.cross_track_error = 0.4;
  r.track_position_angle = 123.5;
  r.influence_information_loss = -0.0;
  r.along_cross_covariance = 1e-5;
  return r;
}

TarselResidualRow residual_record(const char* obs_id, const char* object_id, const char* ast_cat) {
  TarselResidualRow c;
  std::memset(&c, 0, sizeof c);
  c.obs_id = obs_id;
  c.object_id = object_id;
  std::memcpy(c.obs_code, "I41", 4);
  c.ast_cat = ast_cat;
  c.epoch_mjd_tdb = 53000.125;
  c.ra_residual_arcsec = 0.25;
  c.dec_residual_arcsec = -0.5;
  c.chi2 = 1.5;
  c.dof = 2;
  c.probability = 0.47;
  c.selected = 1;
  c.residual_cov_ra = 0.04;
  c.residual_cov_dec = 0.09;
  c.residual_cov_corr = kNaN;
  // Accepted has the number 0. Writing the number here means that renumbering the enum makes the
  // test fail.
  c.rejection_reason = 0;
  c.rejection_criterion = 1.5;
  c.rejection_threshold = 8.0;
  c.rejection_effective_threshold = 9.0;
  c.rejection_information_loss = 0.01;
  c.cooks_distance = 1e-3;
  c.leverage = 2e-3;
  c.fractional_information = 3e-3;
  c.along_track_arcsec = 0.1;
  c.cross_track_arcsec = -0.2;
  c.along_track_error_arcsec = 0.3;
  c.cross_track_error_arcsec = 0.4;
  c.track_position_angle_deg = 123.5;
  c.influence_information_loss = -0.0;
  c.along_cross_covariance_arcsec2 = 1e-5;
  // Without a radar block the four radar numbers are NaN, while has_radar, radar_kind and
  // radar_dof stay at the 0 that memset gave them.
  c.radar_residual = kNaN;
  c.radar_chi2 = kNaN;
  c.radar_probability = kNaN;
  c.radar_variance = kNaN;
  return c;
}

TEST(ResidualsWriterInput, EachRuleAgainstAHandBuiltRecordAndTheEnginesCsv) {
  // The length of 3 keeps the NUL and the b; built from the literal alone, the string would be
  // just "a".
  const std::string nul("a\0b", 3);
  RadarResidual doppler;
  doppler.radar_residual = 0.75;
  // Agrees with the other numbers: 0.75 squared over a variance of 1.0 is 0.5625.
  doppler.radar_chi2 = 0.5625;
  doppler.radar_probability = 0.45;
  doppler.radar_variance = 1.0;
  doppler.radar_dof = 1;
  doppler.radar_kind = RadarResidual::Kind::Doppler;
  // Copied from the Doppler block, so the two differ only in kind and in the missing variance.
  RadarResidual delay_without_variance = doppler;
  delay_without_variance.radar_kind = RadarResidual::Kind::Delay;
  delay_without_variance.radar_variance.reset();
  // Each case pairs one edit of the row with the edit it must cause in the expected record, and
  // what names the case when it fails. The first case edits nothing and checks the shared starting
  // point. Some edits capture nul and the radar blocks by reference, so those must be declared
  // before the table and outlive the calls.
  const struct {
    const char* what;
    std::function<void(ResidualRow&)> row;
    std::function<void(TarselResidualRow&)> record;
  } cases[] = {
      {"every text present", [](ResidualRow&) {}, [](TarselResidualRow&) {}},
      {"an empty obs_id is null", [](ResidualRow& r) { r.obs_id = ""; },
       [](TarselResidualRow& c) { c.obs_id = nullptr; }},
      {"an obs_id with a NUL is null", [&](ResidualRow& r) { r.obs_id = nul; },
       [](TarselResidualRow& c) { c.obs_id = nullptr; }},
      {"an absent object_id is null", [](ResidualRow& r) { r.object_id.reset(); },
       [](TarselResidualRow& c) { c.object_id = nullptr; }},
      {"an empty object_id is null", [](ResidualRow& r) { r.object_id = ""; },
       [](TarselResidualRow& c) { c.object_id = nullptr; }},
      {"an object_id with a NUL is null", [&](ResidualRow& r) { r.object_id = nul; },
       [](TarselResidualRow& c) { c.object_id = nullptr; }},
      {"an absent ast_cat is null", [](ResidualRow& r) { r.ast_cat.reset(); },
       [](TarselResidualRow& c) { c.ast_cat = nullptr; }},
      {"an empty ast_cat is null", [](ResidualRow& r) { r.ast_cat = ""; },
       [](TarselResidualRow& c) { c.ast_cat = nullptr; }},
      {"an ast_cat with a NUL is null", [&](ResidualRow& r) { r.ast_cat = nul; },
       [](TarselResidualRow& c) { c.ast_cat = nullptr; }},
      {"a four-character code is cut to three", [](ResidualRow& r) { r.obs_code = "C51X"; },
       [](TarselResidualRow& c) { std::memcpy(c.obs_code, "C51", 4); }},
      {"a short code is NUL-padded", [](ResidualRow& r) { r.obs_code = "5"; },
       [](TarselResidualRow& c) { std::memcpy(c.obs_code, "5\0\0", 4); }},
      {"no status is -1", [](ResidualRow& r) { r.rejection_reason = ResidualStatus::NotEvaluated; },
       [](TarselResidualRow& c) { c.rejection_reason = -1; }},
      {"code 11 is kept", [](ResidualRow& r) { r.rejection_reason = ResidualStatus::MissingJacobian; },
       [](TarselResidualRow& c) { c.rejection_reason = 11; }},
      {"code 12 is kept, not no status",
       [](ResidualRow& r) { r.rejection_reason = ResidualStatus::SpacecraftKernelMissing; },
       [](TarselResidualRow& c) { c.rejection_reason = 12; }},
      {"code 15 is kept", [](ResidualRow& r) { r.rejection_reason = ResidualStatus::PerObservationSiteRequired; },
       [](TarselResidualRow& c) { c.rejection_reason = 15; }},
      {"a Doppler radar block", [&](ResidualRow& r) { r.radar = doppler; },
       [](TarselResidualRow& c) {
         c.has_radar = 1;
         // The plain number pins the value of TARSEL_RADAR_KIND_DOPPLER, so a changed constant
         // would fail here.
         c.radar_kind = 1;
         c.radar_dof = 1;
         c.radar_residual = 0.75;
         c.radar_chi2 = 0.5625;
         c.radar_probability = 0.45;
         c.radar_variance = 1.0;
       }},
      {"a delay radar block without variance", [&](ResidualRow& r) { r.radar = delay_without_variance; },
       [](TarselResidualRow& c) {
         c.has_radar = 1;
         // A delay has the same number as a record without radar, so only has_radar tells the two
         // apart.
         c.radar_kind = 0;
         c.radar_dof = 1;
         c.radar_residual = 0.75;
         c.radar_chi2 = 0.5625;
         c.radar_probability = 0.45;
         // The block is present, yet its missing variance must still come out as NaN.
         c.radar_variance = kNaN;
       }},
  };
  std::vector<ResidualRow> rows;
  std::vector<TarselResidualRow> by_hand;
  // Both lists grow together, so index i is the same case in rows, by_hand and cases. The edits
  // are made in place on the element just added.
  for (const auto& c : cases) {
    rows.push_back(residual());
    c.row(rows.back());
    by_hand.push_back(residual_record("L3kF9x", "99942", "Gaia2"));
    c.record(by_hand.back());
  }
  auto input = ResidualsWriterInput::from_rows(rows);
  ASSERT_TRUE(input) << input.error().fmt();
  ASSERT_EQ(input->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Adds the case's name to a failure, which would otherwise show only a row number.
    SCOPED_TRACE(cases[i].what);
    expect_same_record(input->rows()[i], by_hand[i], kResidualTexts, i);
  }

  const tarsel::testing::PerTestScratchDir dir("tarsel_writer_inputs");
  ASSERT_EQ(tarsel_residuals_write_csv((dir.path() / "a.csv").c_str(), input->rows(), input->size()), 0)
      << tarsel_last_error();
  ASSERT_EQ(tarsel_residuals_write_csv((dir.path() / "b.csv").c_str(), by_hand.data(), by_hand.size()), 0)
      << tarsel_last_error();
  const std::string a = file_bytes(dir.path() / "a.csv");
  // Found only if the Doppler case reached the writer, and it also rules out two empty files.
  EXPECT_NE(a.find("doppler"), std::string::npos);
  EXPECT_EQ(a, file_bytes(dir.path() / "b.csv"));

  // Read back by the result reader, the records give the rows again.
  const auto back = ResidualRow::list_from_c(input->rows(), input->size());
  ASSERT_EQ(back.size(), rows.size());
  auto again = ResidualsWriterInput::from_rows(back);
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    expect_same_record(again->rows()[i], input->rows()[i], kResidualTexts, i);
  }

  auto empty = ResidualsWriterInput::from_rows({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // Without rows no text may be copied, so the input owns no buffers.
  EXPECT_EQ(empty->text_copies(), 0u);
}

}}  // namespace
}  // namespace tarsel
