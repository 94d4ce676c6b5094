/*
 * Tests the conversions between library values and engine records, in two parts. The first part
 * builds records by hand and checks fields, byte offsets, error texts and the order in which
 * errors are found. The second part runs the wrappers against a fixture context, makes the same
 * engine call directly, and compares the two results bit for bit. Records that the tests obtain
 * directly have to be freed by the tests, while the wrappers release their own.
 */
#include "tarsel/ephemeris.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/orbit.hpp"
#include "tarsel/src/fixture_context.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// Serves both as a value that must survive a copy and as filler that must not leak out. Since NaN
// differs from itself, tests that expect it use isnan or compare bits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tarsel::testing::at;
using tarsel::testing::bits;
// Compares representations, not values: NaNs with equal bits match, and 0.0 differs from -0.0. The
// test for n == 0 comes first because an empty vector may hand over a null pointer, which memcmp
// may not be given even for zero bytes.
bool same_bits(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// The texts are spelled out again here instead of being shared with the code, so a change of
// wording there fails the test.
const char* const kEventsText =
    "ephemeris config: propagation.events was modified, but ephemeris generation runs with event detection "
    "disabled and EphemerisResult carries no events \u2014 the request could only be dropped. Leave "
    "propagation.events at its default and call propagate() when you need event detection.";
const char* const kDiagnosticsText =
    "ephemeris config: propagation.diagnostics was modified, but ephemeris generation produces no diagnostics "
    "timeseries \u2014 the request could only be dropped. Leave propagation.diagnostics at its default and call "
    "propagate() when you need per-trajectory diagnostics.";

// The module's propagation defaults for the events block: every detector on,
// no filter, no dense output at the five-minute cadence.
PropagationConfig module_events_defaults() {
  // Starts from the record's own defaults, where the detectors are off, and sets only what the
  // events block needs to count as unmodified. 0.003472222222222222 days is 5 / 1440, or five
  // minutes.
  PropagationConfig c;
  c.close_approaches = c.impacts = c.atmospheric = c.possible_impacts = c.shadow_events = true;
  c.dense_output_cadence_days = 0.003472222222222222;
  return c;
}

// Each case starts from accepted defaults and changes one thing, so a refusal can be traced to
// that setting. The last two cases change both blocks and expect the events message, which fixes
// the order of the two checks.
TEST(EphemerisConfigCheckUnused, EventsBeforeDiagnostics) {
  struct Case {
    // Names the case in failure output.
    const char* what;
    std::function<void(PropagationConfig&)> edit;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"defaults", [](PropagationConfig&) {}, nullptr},
      {"settings outside both blocks",
       [](PropagationConfig& c) {
         // Settings that belong to neither block must pass, because EphemerisConfig::to_c does
         // hand them to the engine.
         c.force_model = 2, c.compute_stm = true, c.num_threads = 4, c.epsilon = 1e-12;
         c.excluded_perturbers_naif = {Body(Body::Kind::Moon)};
       },
       nullptr},
      {"close_approaches off", [](PropagationConfig& c) { c.close_approaches = false; }, kEventsText},
      {"impacts off", [](PropagationConfig& c) { c.impacts = false; }, kEventsText},
      {"atmospheric off", [](PropagationConfig& c) { c.atmospheric = false; }, kEventsText},
      {"possible_impacts off", [](PropagationConfig& c) { c.possible_impacts = false; }, kEventsText},
      {"shadow_events off", [](PropagationConfig& c) { c.shadow_events = false; }, kEventsText},
      {"dense_output on", [](PropagationConfig& c) { c.dense_output = true; }, kEventsText},
      {"body filter", [](PropagationConfig& c) { c.body_filter_naif = {Body(Body::Kind::Earth)}; }, kEventsText},
      {"cadence 0.01", [](PropagationConfig& c) { c.dense_output_cadence_days = 0.01; }, kEventsText},
      {"cadence NaN", [](PropagationConfig& c) { c.dense_output_cadence_days = kNaN; }, kEventsText},
      {"cadence 1/288 computed, one ulp off",
       [](PropagationConfig& c) { c.dense_output_cadence_days = std::nextafter(1.0 / 288.0, 1.0); }, kEventsText},
      {"cadence 1/288 computed", [](PropagationConfig& c) { c.dense_output_cadence_days = 1.0 / 288.0; }, nullptr},
      {"sensitivity", [](PropagationConfig& c) { c.sensitivity = true; }, kDiagnosticsText},
      {"nonlinearity", [](PropagationConfig& c) { c.nonlinearity = true; }, kDiagnosticsText},
      {"lyapunov", [](PropagationConfig& c) { c.lyapunov = true; }, kDiagnosticsText},
      {"keyholes", [](PropagationConfig& c) { c.keyholes = true; }, kDiagnosticsText},
      {"bifurcations", [](PropagationConfig& c) { c.bifurcations = true; }, kDiagnosticsText},
      {"sample_stride 1", [](PropagationConfig& c) { c.sample_stride = 1; }, kDiagnosticsText},
      {"sensitivity_threshold", [](PropagationConfig& c) { c.sensitivity_threshold = 0.5; }, kDiagnosticsText},
      {"lyapunov_threshold", [](PropagationConfig& c) { c.lyapunov_threshold = 0.0; }, kDiagnosticsText},
      {"nonlinearity_threshold NaN", [](PropagationConfig& c) { c.nonlinearity_threshold = kNaN; },
       kDiagnosticsText},
      {"cadence and stride: events first",
       [](PropagationConfig& c) { c.dense_output_cadence_days = 0.01, c.sample_stride = 1; }, kEventsText},
      {"impacts and a threshold: events first",
       [](PropagationConfig& c) { c.impacts = false, c.lyapunov_threshold = 2.0; }, kEventsText},
  };
  for (const Case& c : cases) {
    // A fresh config for each case keeps one edit from reaching the next.
    PropagationConfig config = module_events_defaults();
    c.edit(config);
    const auto r = EphemerisConfig::check_unused(config);
    if (c.error == nullptr) {
      // The message is streamed only when the expectation fails, which is also when an error
      // exists to be read.
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    // Errors raised by the wrapper itself carry code -1 and list no missing files.
    EXPECT_EQ(r.error().code, -1) << c.what;
    EXPECT_TRUE(r.error().missing_files.empty()) << c.what;
  }
  // The owned record's own zero defaults are not the module's: all five
  // detectors off is a modified events block.
  EXPECT_EQ(EphemerisConfig::check_unused(PropagationConfig{}).error().message, kEventsText);
}

// Sets values both inside and outside the two blocks, then compares the raw record with the one
// that the propagation config makes by itself. Inside the blocks the bytes must be zero; outside
// they must agree, except for the pointer to the excluded perturbers.
TEST(EphemerisConfigToC, BlocksZeroedAndTheRestAsPropagation) {
  EphemerisConfig config;
  config.propagation = module_events_defaults();
  // A reference, so edits made through p further down change config as well.
  PropagationConfig& p = config.propagation;
  p.force_model = 2;
  p.frame = Frame{Frame::EclipticJ2000};
  p.excluded_perturbers_naif = {Body(Body::Kind::JupiterBarycenter), Body::asteroid(4)};
  p.uncertainty_method = GaussianMixture{2.5, 3, 5};
  // These five settings land in the events and diagnostics blocks. They are given non-default
  // values so that a missed memset would leave non-zero bytes behind.
  p.body_filter_naif = {Body(Body::Kind::Earth)};
  p.dense_output = true;
  p.sample_stride = 9;
  p.sensitivity_threshold = 1.5;
  p.lyapunov = true;
  p.num_threads = 2;
  p.integrator = 1;
  p.dt_min = 0.25;
  p.origin_switching_enabled = false;
  p.ephemeris_overlap_policy = EphemerisOverlapPolicy::ExcludeAndIntegrate;
  const auto c = config.to_c();
  const TarselEphemerisConfig* r = &c.record;
  // Converted separately, so it owns an array of its own. That is why the pointers at offset 16
  // differ while the contents agree.
  const auto reference = p.to_c();
  const auto* bytes = reinterpret_cast<const unsigned char*>(r);
  const auto* ref = reinterpret_cast<const unsigned char*>(&reference.record);
  // Outside the two blocks the propagation part is the propagation record's,
  // byte for byte, but for the array it points into.
  EXPECT_EQ(std::memcmp(bytes, ref, 16), 0);
  EXPECT_EQ(std::memcmp(bytes + 24, ref + 24, 120 - 24), 0);
  EXPECT_EQ(std::memcmp(bytes + 200, ref + 200, 296 - 200), 0);
  // The number of excluded perturbers, which has to stay in step with the array at offset 16.
  EXPECT_EQ(at<std::uint64_t>(r, 8), 2u);
  const auto* excluded = at<const std::int32_t*>(r, 16);
  ASSERT_NE(excluded, nullptr);
  EXPECT_EQ(excluded[0], 5);
  // Numbered asteroids get the id 2000000 plus their number, so asteroid 4 is 2000004.
  EXPECT_EQ(excluded[1], 2000004);
  EXPECT_EQ(at<std::uint8_t>(r, 24), 5);       // GaussianMixture
  EXPECT_EQ(at<double>(r, 24 + 56), 2.5);      // its threshold
  // Code 1 is EclipticJ2000, the frame set above.
  EXPECT_EQ(at<std::int32_t>(r, 116), 1);      // frame
  // Compared by bits, so the value has to arrive without any rounding.
  EXPECT_EQ(bits(at<double>(r, 232)), bits(0.25));
  EXPECT_EQ(at<std::uint8_t>(r, 272), 2);      // origin switching off
  EXPECT_EQ(at<std::int32_t>(r, 288), 1);
  // Events and diagnostics: 80 zero bytes, whatever the settings said.
  for (std::size_t off = 120; off < 200; ++off) EXPECT_EQ(bytes[off], 0) << off;
  // Light-time fields zero (the engine's defaults), diagnostics on.
  EXPECT_EQ(at<std::uint64_t>(r, 296), 0u);
  EXPECT_EQ(bits(at<double>(r, 304)), 0u);
  EXPECT_EQ(at<std::uint8_t>(r, 312), 1);

  config.max_light_time_iterations = 8;
  config.light_time_tolerance_days = 1e-13;
  config.compute_diagnostics = false;
  // Clearing the list must bring the count at offset 8 to zero and make the pointer at 16 null,
  // not leave it aimed at an empty vector.
  p.excluded_perturbers_naif.clear();
  const auto d = config.to_c();
  EXPECT_EQ(at<std::uint64_t>(&d.record, 296), 8u);
  EXPECT_EQ(at<double>(&d.record, 304), 1e-13);
  EXPECT_EQ(at<std::uint8_t>(&d.record, 312), 0);
  EXPECT_EQ(at<std::uint64_t>(&d.record, 8), 0u);
  EXPECT_EQ(at<const void*>(&d.record, 16), nullptr);

  // The record points into its own value, which may move.
  ConvertedEphemerisConfig moved = config.to_c();
  config.propagation.excluded_perturbers_naif = {Body(Body::Kind::Venus)};
  moved = config.to_c();
  // After one move assignment and one move construction the record must still point at the vector
  // beside it. 299 is the id of Venus, set just before.
  ConvertedEphemerisConfig again = std::move(moved);
  EXPECT_EQ(again.record.propagation.excluded_perturbers, again.excluded_perturbers.data());
  EXPECT_EQ(again.record.propagation.excluded_perturbers[0], 299);
}

// Gives a state with a valid TDB epoch and the defaults elsewhere, so the code is the only thing
// that can make the conversion fail.
ObserverState observer(std::string code) {
  ObserverState s;
  s.obs_code = std::move(code);
  s.epoch = Epoch{52000.5, TimeScale::Tdb};
  return s;
}

// Covers the limit on code length, the byte layout of a converted row, the time conversion, and
// the way in which a list stops at its first error.
TEST(ObservatoryEpochs, CodesAndFields) {
  struct Case {
    std::string code;
    std::array<char, 4> bytes;  // when accepted
    const char* error;
  };
  const Case cases[] = {
      {"I41", {'I', '4', '1', '\0'}, nullptr},
      {"500", {'5', '0', '0', '\0'}, nullptr},
      {"X5", {'X', '5', '\0', '\0'}, nullptr},
      {"", {'\0', '\0', '\0', '\0'}, nullptr},
      {"\xC3\xA9" "1", {'\xC3', '\xA9', '1', '\0'}, nullptr},  // three bytes, two characters
      {"I41X",
       {},
       "observatory code \"I41X\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
       "engine's observatory registry"},
      {"\xC3\xA9\xC3\xA9",
       {},
       "observatory code \"\xC3\xA9\xC3\xA9\" is longer than 3 bytes; 4-character MPC codes are not yet supported "
       "by the engine's observatory registry"},
      {std::string("5\0" "0", 3), {}, "observatory code has NUL byte"},
  };
  for (const Case& c : cases) {
    const auto r = ObservatoryEpoch::to_c(observer(c.code));
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, -1);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.code << ": " << r.error().message;
    // The code sits at offset 0, so the first four bytes of the record are the code field with its
    // zero fill.
    EXPECT_EQ(std::memcmp(&r.value(), c.bytes.data(), 4), 0) << c.code;
  }

  // Every field gets a value of its own, so two fields that changed places would be noticed.
  ObserverState s = observer("F51");
  s.origin = Body::asteroid(433);
  s.position = {1.5, -2.5, 3.5};
  s.velocity = {-0.01, 0.02, -0.03};
  s.frame = 1;
  s.observing_night = 20010924;
  const auto r = ObservatoryEpoch::to_c(s);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  const TarselObserverState* row = &r.value();
  // Bytes 4 to 7 lie between the 4-byte code and the double at 8. They are zero only because the
  // whole record is cleared first.
  EXPECT_EQ(at<std::uint32_t>(row, 4), 0u);  // the padding is zero
  EXPECT_EQ(at<double>(row, 8), 52000.5);
  const double expected[6] = {1.5, -2.5, 3.5, -0.01, 0.02, -0.03};
  // Position and velocity form one run of six doubles: the first velocity component, k = 3, is at
  // 16 + 24 = 40.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(at<double>(row, 16 + 8 * k), expected[k]) << k;
  EXPECT_EQ(at<std::int32_t>(row, 64), 20010924);
  EXPECT_EQ(at<std::int32_t>(row, 68), 1);
  EXPECT_EQ(at<std::int32_t>(row, 72), 2000433);
  // The last four bytes are padding too, up to the record's 80.
  EXPECT_EQ(at<std::uint32_t>(row, 76), 0u);

  // A UTC epoch goes through the engine's time conversion.
  s.epoch = Epoch{52000.5, TimeScale::Utc};
  const auto utc = ObservatoryEpoch::to_c(s);
  ASSERT_TRUE(utc.ok()) << utc.error().fmt();
  const auto tdb = to_mjd_tdb(TimeScale::Utc, 52000.5);
  ASSERT_TRUE(tdb.ok());
  // The row must hold exactly what to_mjd_tdb returns, with no arithmetic of its own on top.
  EXPECT_EQ(bits(utc->epoch_mjd_tdb), bits(tdb.value()));
  // TDB - UTC in 2001 is 32.184 + 32 leap seconds, plus TDB - TT's periodic
  // terms, which stay below 1.7 ms.
  EXPECT_NEAR((utc->epoch_mjd_tdb - 52000.5) * 86400.0, 64.184, 1.7e-3);

  // The list stops at its first failure; nothing of it is returned.
  const std::vector<ObserverState> list = {observer("500"), observer("I41X"), observer(std::string("\0", 1))};
  const auto failed = ObservatoryEpochs::to_c(list);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("\"I41X\""), std::string::npos);
  // So does an epoch the time conversion refuses.
  std::vector<ObserverState> bad_epoch = {observer("500"), observer("500")};
  // Only the second epoch is bad, so the first state converts and must still not be returned.
  bad_epoch[1].epoch = Epoch{kNaN, TimeScale::Utc};
  const auto refused = ObservatoryEpochs::to_c(bad_epoch);
  ASSERT_FALSE(refused.ok());
  // The expected text is taken from a direct call, so the test holds whatever wording the
  // conversion uses.
  EXPECT_EQ(refused.error().message, to_mjd_tdb(TimeScale::Utc, kNaN).error().message);
  const std::vector<ObserverState> good = {observer("500"), observer("I41"), observer("568")};
  const auto rows = ObservatoryEpochs::to_c(good);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // Reading the field as a C string works here because a 3-byte code leaves the fourth byte as its
  // NUL.
  EXPECT_STREQ((*rows)[2].obs_code, "568");
  EXPECT_TRUE(ObservatoryEpochs::to_c({}).value().empty());
}

// ---- fabricated engine records ---------------------------------------------

int g_ephemeris_frees = 0;
// Stands in for the engine's release function. It only counts, because the fabricated records
// point at local arrays that must not be freed.
void count_ephemeris_free(TarselEphemerisResult*) { ++g_ephemeris_frees; }

// Makes a row whose 18 measured values all differ, within the row and between the seeds 0 to 2:
// value k is 100 * seed + k + 0.5, so seed 2 and k = 3 give 203.5.
TarselEphemerisRow plain_ephemeris_row(std::uint64_t seed) {
  TarselEphemerisRow r;
  std::memset(&r, 0, sizeof r);
  r.epoch_mjd_tdb = 52000.0 + seed;
  // Writes the run of doubles from ra to sky_rate through one pointer. This relies on the layout
  // that the assertions in ephemeris.cpp pin down.
  double* values = &r.ra;
  for (int k = 0; k < 18; ++k) values[k] = 100.0 * seed + k + 0.5;
  std::memcpy(r.obs_code, "568", 4);
  // Both matrices are filled with NaN while their flags stay zero, as an engine might leave unused
  // blocks. A test that wants a matrix sets the flag and one element.
  for (int k = 0; k < 36; ++k) r.covariance[k] = r.aberrated_covariance[k] = kNaN;
  for (int k = 0; k < 6; ++k) r.aberrated_state[k] = -1.0 - k;
  return r;
}

// Feeds one result through the conversion with the awkward forms of each part: null and broken
// strings, codes without a terminator, flags other than 0 and 1, and null arrays beside non-zero
// counts. The counter shows that the record is released once.
TEST(EphemerisResultFromC, FabricatedRecords) {
  // The strings are writable arrays because the records hold pointers to non-const char. The lone
  // \xC3 starts a two-byte UTF-8 sequence that never ends.
  char orbit_0[] = "orbit_0", bad_utf8[] = "b\xC3", ceres[] = "Ceres", empty[] = "";
  char warning[] = "light time did not converge";
  double jacobian[6] = {1, 2, 3, 4, 5, 6}, hessian[2] = {7, 8};

  std::vector<TarselEphemerisRow> rows = {plain_ephemeris_row(0), plain_ephemeris_row(1), plain_ephemeris_row(2)};
  rows[0].orbit_id = orbit_0;
  rows[0].has_covariance = 1;
  rows[0].covariance[7] = 2.5;
  // A NaN magnitude is a value like any other and must come through unchanged.
  rows[0].mag = kNaN;
  rows[1].orbit_id = nullptr;
  std::memcpy(rows[1].obs_code, "I41X", 4);  // no NUL: all four bytes
  rows[1].has_aberrated_covariance = 7;      // any non-zero flag
  rows[1].aberrated_covariance[35] = 3.5;
  rows[2].orbit_id = bad_utf8;
  std::memset(rows[2].obs_code, 0, 4);

  std::vector<TarselEphemerisSensitivity> sens(3);
  std::memset(sens.data(), 0, sizeof(TarselEphemerisSensitivity) * sens.size());
  // The counts do not follow from n_params here: there are 6 parameters with 6 and 2 values. The
  // conversion has to go by the arrays' own counts.
  sens[0] = {orbit_0, nullptr, {'5', '0', '0', '\0'}, 52000.25, 6, jacobian, 6, hessian, 2, -7, 2000433};
  // Null arrays with counts of 54 and 486: reading by count alone would follow a null pointer.
  sens[1] = {nullptr, ceres, {'F', '5', '1', 'X'}, 52001.0, 9, nullptr, 54, nullptr, 486, 1, 10};
  // An array that is present with count 0 must give nothing, and a count of 1 must take only the
  // first of the two values stored.
  sens[2] = {bad_utf8, empty, {'\0', '\0', '\0', '\0'}, 52002.0, 0, jacobian, 0, hessian, 1, 0, 0};
  // The middle entry is null and must become an empty string, so that the list keeps its three
  // entries.
  std::vector<char*> warnings = {warning, nullptr, bad_utf8};

  g_ephemeris_frees = 0;
  EngineRecord<TarselEphemerisResult> owner(&count_ephemeris_free);
  *owner.get() = {rows.data(), rows.size(), sens.data(), sens.size(), warnings.data(), warnings.size()};
  const EphemerisResult r = EphemerisResult::from_c(std::move(owner));
  // Ownership moved into from_c, so the release has already happened here, and everything checked
  // below has to be a copy.
  EXPECT_EQ(g_ephemeris_frees, 1);

  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].orbit_id, "orbit_0");
  EXPECT_EQ(r.rows[1].orbit_id, "");
  EXPECT_EQ(r.rows[2].orbit_id, "b\xEF\xBF\xBD");  // U+FFFD for the cut sequence
  for (std::size_t i = 0; i < 3; ++i) {
    const EphemerisRow& e = r.rows[i];
    EXPECT_EQ(e.epoch.scale, TimeScale::Tdb);
    EXPECT_EQ(e.epoch.mjd, 52000.0 + i);
    // Lists the fields in the order of the record, so that the array can be compared with the run
    // starting at ra. Two assignments that were mixed up would show as a mismatch.
    const double values[18] = {e.ra, e.dec, e.rho, e.vrho, e.vra, e.vdec, e.light_time, e.phase_angle,
                               e.elongation, e.heliocentric_distance, e.mag, e.mag_sigma, e.zenith_angle,
                               e.azimuth, e.hour_angle, e.lunar_elongation, e.position_angle, e.sky_rate};
    // The comparison is by bits because row 0 has a NaN magnitude, for which an ordinary equality
    // test would fail.
    EXPECT_TRUE(same_bits(values, &rows[i].ra, 18)) << i;
    EXPECT_TRUE(same_bits(e.aberrated_state.data(), rows[i].aberrated_state, 6)) << i;
  }
  EXPECT_TRUE(std::isnan(r.rows[0].mag));
  EXPECT_EQ(r.rows[0].obs_code, "568");
  EXPECT_EQ(r.rows[1].obs_code, "I41X");
  EXPECT_EQ(r.rows[2].obs_code, "");
  // Row 0 has the first flag set and row 1 the second, so a conversion that tested the wrong flag
  // would fail on one of them.
  ASSERT_TRUE(r.rows[0].covariance.has_value());
  EXPECT_EQ((*r.rows[0].covariance)[7], 2.5);
  EXPECT_FALSE(r.rows[0].aberrated_covariance.has_value());
  EXPECT_FALSE(r.rows[1].covariance.has_value());
  ASSERT_TRUE(r.rows[1].aberrated_covariance.has_value());
  EXPECT_EQ((*r.rows[1].aberrated_covariance)[35], 3.5);
  // With neither flag set, the NaN filler must not appear as a matrix.
  EXPECT_FALSE(r.rows[2].covariance || r.rows[2].aberrated_covariance);

  ASSERT_EQ(r.sensitivity.size(), 3u);
  const EphemerisSensitivityRow& s0 = r.sensitivity[0];
  EXPECT_EQ(s0.orbit_id, "orbit_0");
  EXPECT_FALSE(s0.object_id.has_value());  // null: absent, not ""
  EXPECT_EQ(s0.obs_code, "500");
  EXPECT_EQ(s0.epoch_mjd_tdb, 52000.25);
  EXPECT_EQ(s0.n_params, 6);
  EXPECT_EQ(s0.jacobian, std::vector<double>(jacobian, jacobian + 6));
  EXPECT_EQ(s0.hessian, std::vector<double>({7, 8}));
  // -7 is passed through as it stands, which shows that these codes are not validated.
  EXPECT_EQ(s0.engine_codes, (std::array<std::int32_t, 2>{-7, 2000433}));
  const EphemerisSensitivityRow& s1 = r.sensitivity[1];
  EXPECT_EQ(s1.orbit_id, "");
  EXPECT_EQ(s1.object_id, std::optional<std::string>("Ceres"));
  EXPECT_EQ(s1.obs_code, "F51X");
  EXPECT_EQ(s1.n_params, 9);
  EXPECT_TRUE(s1.jacobian.empty() && s1.hessian.empty());  // null arrays, whatever the counts
  EXPECT_EQ(s1.engine_codes, (std::array<std::int32_t, 2>{1, 10}));
  const EphemerisSensitivityRow& s2 = r.sensitivity[2];
  EXPECT_EQ(s2.orbit_id, "b\xEF\xBF\xBD");
  // Present but empty, in contrast to the first record, whose null pointer leaves the optional
  // without a value.
  EXPECT_EQ(s2.object_id, std::optional<std::string>(""));
  EXPECT_TRUE(s2.jacobian.empty());
  EXPECT_EQ(s2.hessian, std::vector<double>({7}));

  EXPECT_EQ(r.warnings, (std::vector<std::string>{"light time did not converge", "", "b\xEF\xBF\xBD"}));

  // Null arrays read as empty whatever their counts say; still freed once.
  g_ephemeris_frees = 0;
  // Each array is null with a count of its own, 4, 5 and 6, so a single loop that trusted its
  // count would show.
  EngineRecord<TarselEphemerisResult> nulls(&count_ephemeris_free);
  *nulls.get() = {nullptr, 4, nullptr, 5, nullptr, 6};
  const EphemerisResult empty_result = EphemerisResult::from_c(std::move(nulls));
  EXPECT_TRUE(empty_result.rows.empty() && empty_result.sensitivity.empty() && empty_result.warnings.empty());
  EXPECT_EQ(g_ephemeris_frees, 1);
  EXPECT_TRUE(EphemerisRow::from_c(nullptr, 3).empty());
  // Two of the three rows are asked for, so the count decides the length.
  EXPECT_EQ(EphemerisRow::from_c(rows.data(), 2).size(), 2u);
}

// The table edits one good description per case and checks the exact error. Cases with two faults
// fix the order of the checks: tier, frame, then record by record, with kind before provenance and
// path before sha256.
TEST(BuiltSystemDescriptionFromC, FabricatedRecords) {
  char path[] = "/data/de440.bsp", sha[] = "ab12", name[] = "built-in gm table", bad_utf8[] = "x\xFF";
  std::int32_t perturbers[] = {10, 199, 299, 399, 301, 4, 5, 2000001};
  // The members are kind, provenance, path, sha256, bytes and name. The three records cover the
  // three provenances.
  const TarselKernelRecord file{0, 0, path, sha, 1234, nullptr};
  const TarselKernelRecord memory{1, 1, nullptr, nullptr, 0, nullptr};
  const TarselKernelRecord built_in{4, 2, nullptr, nullptr, 0, name};
  struct Case {
    const char* what;
    std::function<void(TarselBuiltSystemDescription&, std::vector<TarselKernelRecord>&)> edit;
    const char* error;  // null: converts
  };
  using D = TarselBuiltSystemDescription;
  using K = std::vector<TarselKernelRecord>;
  const Case cases[] = {
      {"good", [](D&, K&) {}, nullptr},
      {"tier 3", [](D& d, K&) { d.force_model = 3; }, "unknown force-model tier code 3"},
      {"tier -1", [](D& d, K&) { d.force_model = -1; }, "unknown force-model tier code -1"},
      {"frame 3", [](D& d, K&) { d.frame = 3; }, "unknown frame code: 3"},
      {"frame -2", [](D& d, K&) { d.frame = -2; }, "unknown frame code: -2"},
      {"tier before frame", [](D& d, K&) { d.force_model = 3, d.frame = 3; }, "unknown force-model tier code 3"},
      {"frame before kernels", [](D& d, K& k) { d.frame = 9, k[0].kind = 5; }, "unknown frame code: 9"},
      {"kernel kind 5", [](D&, K& k) { k[1].kind = 5; }, "unknown kernel kind tag 5"},
      {"kernel kind -1", [](D&, K& k) { k[0].kind = -1; }, "unknown kernel kind tag -1"},
      {"provenance 3", [](D&, K& k) { k[2].provenance = 3; }, "unknown kernel provenance tag 3"},
      {"kind before provenance", [](D&, K& k) { k[2].kind = 5, k[2].provenance = 3; }, "unknown kernel kind tag 5"},
      {"first failing record", [](D&, K& k) { k[1].provenance = 3, k[2].kind = 5; },
       "unknown kernel provenance tag 3"},
      {"file without a path", [](D&, K& k) { k[0].path = nullptr; }, "FILE kernel record has a null path"},
      {"file without a sha256", [](D&, K& k) { k[0].sha256 = nullptr; }, "FILE kernel record has a null sha256"},
      {"path before sha256", [](D&, K& k) { k[0].path = k[0].sha256 = nullptr; }, "FILE kernel record has a null path"},
      {"built-in without a name", [](D&, K& k) { k[2].name = nullptr; }, "BUILT_IN kernel record has a null name"},
      {"in-memory ignores its strings", [&](D&, K& k) { k[1].path = k[1].name = path; }, nullptr},
  };
  for (const Case& c : cases) {
    // Both the records and the description are built again for each case, since the edit changes
    // them in place.
    K kernels = {file, memory, built_in};
    D d{2, 1, 1000.0, 1, 0, 1, perturbers, std::size(perturbers), nullptr, 0};
    c.edit(d, kernels);
    // The array is attached after the edit, so the pointer and the count describe the vector as
    // the edit left it.
    d.kernels = kernels.data();
    d.n_kernels = kernels.size();
    const auto r = BuiltSystemDescription::from_c(d);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
      EXPECT_EQ(r.error().code, -1) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
  }

  // Adds a fourth record of another kind whose path is broken UTF-8, to see that such a path is
  // repaired and does not fail the description.
  K kernels = {file, memory, built_in, TarselKernelRecord{2, 0, bad_utf8, sha, 7, nullptr}};
  // The flags are 0, 1, 0 where the table used 1, 0, 1, so each of the three is converted from
  // both states.
  const D d{1, 2, 250.0, 0, 1, 0, perturbers, std::size(perturbers), kernels.data(), kernels.size()};
  const auto r = BuiltSystemDescription::from_c(d);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->force_model, 1);
  EXPECT_EQ(r->frame.value, Frame::Itrf93);
  EXPECT_EQ(r->encounter_timescale_divisor, 250.0);
  EXPECT_FALSE(r->relativistic);
  EXPECT_TRUE(r->asteroids);
  EXPECT_FALSE(r->has_bpc);
  EXPECT_EQ(r->perturber_origins, std::vector<std::int32_t>(std::begin(perturbers), std::end(perturbers)));
  ASSERT_EQ(r->kernels.size(), 4u);
  EXPECT_EQ(r->kernels[0].kind, KernelKind::Spk);
  // The whole alternative is compared, so path, digest and size must each have come from their own
  // member.
  EXPECT_EQ(std::get<FileKernel>(r->kernels[0].provenance), (FileKernel{"/data/de440.bsp", "ab12", 1234}));
  EXPECT_EQ(r->kernels[1].kind, KernelKind::Bpc);
  EXPECT_TRUE(std::holds_alternative<InMemoryKernel>(r->kernels[1].provenance));
  EXPECT_EQ(r->kernels[2].kind, KernelKind::Obscodes);
  EXPECT_EQ(std::get<BuiltInKernel>(r->kernels[2].provenance).name, "built-in gm table");
  EXPECT_EQ(r->kernels[3].kind, KernelKind::Tpc);
  EXPECT_EQ(std::get<FileKernel>(r->kernels[3].provenance).path, "x\xEF\xBF\xBD");

  // Null or empty arrays read as none, whatever their counts say.
  const D no_perturbers{0, 0, 0.0, 0, 0, 0, nullptr, 3, nullptr, 2};
  const auto n = BuiltSystemDescription::from_c(no_perturbers);
  EXPECT_TRUE(n->perturber_origins.empty() && n->kernels.empty());
  const D zero_count{0, 0, 0.0, 0, 0, 0, perturbers, 0, kernels.data(), 0};
  const auto z = BuiltSystemDescription::from_c(zero_count);
  EXPECT_TRUE(z->perturber_origins.empty() && z->kernels.empty());
}

// Runs the same frame and origin through both list conversions. They accept the same codes but
// differ in wording and in which of two faults they name, so each case carries two expected texts.
TEST(StateRowsFromC, FabricatedRecords) {
  const TarselBodyState good{52000.0, {1, 2, 3, 4, 5, 6}, 1, 2000433};
  struct Case {
    const char* what;
    std::int32_t frame;
    std::int32_t origin;
    const char* state_error;
    const char* observer_error;
  };
  const Case cases[] = {
      {"asteroid 2000001", 0, 2000001, nullptr, nullptr},
      {"asteroid 2999999", 2, 2999999, nullptr, nullptr},
      {"Moon", 1, 301, nullptr, nullptr},
      {"origin 2000000", 0, 2000000, "C ABI returned unknown NAIF id for origin: 2000000",
       "libtarsel returned an unknown origin NAIF id: 2000000"},
      {"origin 3000000", 0, 3000000, "C ABI returned unknown NAIF id for origin: 3000000",
       "libtarsel returned an unknown origin NAIF id: 3000000"},
      {"origin 499", 0, 499, "C ABI returned unknown NAIF id for origin: 499",
       "libtarsel returned an unknown origin NAIF id: 499"},
      {"frame 3", 3, 10, "unknown frame code: 3", "unknown frame code: 3"},
      {"frame -1", -1, 10, "unknown frame code: -1", "unknown frame code: -1"},
      // Both bad: a state row names its origin, an observer row its frame.
      {"frame 3 and origin 3000000", 3, 3000000, "C ABI returned unknown NAIF id for origin: 3000000",
       "unknown frame code: 3"},
  };
  for (const Case& c : cases) {
    // The bad row second: the first failing row ends the list.
    const TarselBodyState states[2] = {good, {52001.0, {}, c.frame, c.origin}};
    TarselObserverState observers[2];
    // The zeroed first row must itself be valid for the test to reach the second. Its frame code
    // is 0 and its origin 0, the solar system barycentre.
    std::memset(observers, 0, sizeof observers);
    std::memcpy(observers[0].obs_code, "500", 4);
    observers[1].frame = c.frame;
    observers[1].origin_naif_id = c.origin;
    const auto s = BodyState::list_from_c(states, 2);
    const auto o = ObserverState::list_from_c(observers, 2);
    if (c.state_error == nullptr) {
      ASSERT_TRUE(s.ok() && o.ok()) << c.what;
      EXPECT_EQ((*s)[1].origin.naif_id(), c.origin) << c.what;
      EXPECT_EQ((*o)[1].origin.naif_id(), c.origin) << c.what;
      EXPECT_EQ((*s)[1].frame.value, c.frame) << c.what;
      EXPECT_EQ((*o)[1].frame, c.frame) << c.what;
      continue;
    }
    // Both conversions must fail: if either one succeeded, the expression would be true.
    ASSERT_FALSE(s.ok() || o.ok()) << c.what;
    EXPECT_EQ(s.error().message, c.state_error) << c.what;
    EXPECT_EQ(o.error().message, c.observer_error) << c.what;
    EXPECT_EQ(s.error().code, -1);
    EXPECT_EQ(o.error().code, -1);
  }

  const auto s = BodyState::list_from_c(&good, 1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[0].epoch.scale, TimeScale::Tdb);
  EXPECT_EQ((*s)[0].elements, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  // Going back from the id, 2000433 must give the same Body as asteroid number 433.
  EXPECT_EQ((*s)[0].origin, Body::asteroid(433));
  EXPECT_TRUE(BodyState::list_from_c(nullptr, 4)->empty());

  TarselObserverState o;
  std::memset(&o, 0, sizeof o);
  // Copies four characters and leaves out the literal's terminator, so the field is full.
  std::memcpy(o.obs_code, "I41X", 4);  // no NUL: all four bytes
  o.epoch_mjd_tdb = 52000.75;
  const double state[6] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  std::memcpy(o.state, state, sizeof state);
  // A negative night is kept as it is; the conversion does not test its range.
  o.observing_night = -1;
  o.origin_naif_id = 399;
  const auto observed = ObserverState::list_from_c(&o, 1);
  ASSERT_TRUE(observed.ok());
  const ObserverState& v = (*observed)[0];
  EXPECT_EQ(v.obs_code, "I41X");
  EXPECT_EQ(v.epoch.mjd, 52000.75);
  EXPECT_EQ(v.epoch.scale, TimeScale::Tdb);
  EXPECT_EQ(v.position, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(v.velocity, (std::array<double, 3>{0.4, 0.5, 0.6}));
  EXPECT_EQ(v.observing_night, -1);
  EXPECT_EQ(v.origin, Body(Body::Kind::Earth));
  // \xC3 needs a continuation byte, and '1' is not one. The replacement character must stand for
  // the broken byte alone, with the '1' kept after it.
  std::memcpy(o.obs_code, "\xC3" "1\0", 4);
  EXPECT_EQ((*ObserverState::list_from_c(&o, 1))[0].obs_code, "\xEF\xBF\xBD" "1");
  EXPECT_TRUE(ObserverState::list_from_c(nullptr, 4)->empty());
}

// ---- the engine-backed cases ------------------------------------------------

constexpr double kT0 = 52000.0;  // inside the fixture's kernels and Earth orientation

// Compares the wrapper with a direct call for two frames, then takes the ways a request can end:
// rows that the wrapper refuses, a refusal by the engine, no epochs at all, and an epoch that
// cannot be converted.
TEST(GetStates, TheExportCalledDirectly) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  // One epoch is in UTC, so a wrapper that passed the numbers on unconverted would return a
  // different time for the second row.
  const std::vector<Epoch> epochs = {{kT0, TimeScale::Tdb}, {kT0 + 0.5, TimeScale::Utc}, {kT0 + 3.25, TimeScale::Tdb}};
  std::vector<double> tdb;
  // Does by hand what the wrapper does inside, so that the direct call is given the same times.
  for (const Epoch& e : epochs) tdb.push_back(to_mjd_tdb(e.scale, e.mjd).value());
  for (std::int32_t frame : {0, 1}) {
    const auto r = Context::get_states(context, Body(Body::Kind::Earth), Body(Body::Kind::Sun), epochs, frame);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    // Zeroed before the call, as the wrapper does with its own record.
    TarselStateResult direct{};
    ASSERT_EQ(tarsel_get_states(context, 399, 10, tdb.data(), tdb.size(), frame, &direct), 0) << tarsel_last_error();
    ASSERT_EQ(r->size(), direct.n_rows);
    ASSERT_EQ(r->size(), 3u);
    for (std::size_t i = 0; i < r->size(); ++i) {
      const BodyState& s = (*r)[i];
      const TarselBodyState& d = direct.rows[i];
      EXPECT_EQ(bits(s.epoch.mjd), bits(d.epoch_mjd_tdb)) << i;
      EXPECT_EQ(bits(s.epoch.mjd), bits(tdb[i])) << i;  // request order
      EXPECT_EQ(s.epoch.scale, TimeScale::Tdb);
      // Both calls go to the same engine with equal inputs, so no tolerance is allowed.
      EXPECT_TRUE(same_bits(s.elements.data(), d.state, 6)) << i;
      EXPECT_EQ(s.frame.value, d.frame) << i;
      EXPECT_EQ(s.origin.naif_id(), d.origin_naif_id) << i;
    }
    // About 1 au from the Sun (perihelion 0.983, aphelion 1.017).
    EXPECT_NEAR(std::hypot((*r)[0].elements[0], (*r)[0].elements[1], (*r)[0].elements[2]), 1.0, 0.02);
    // The direct record belongs to the test, and its rows are read until the end of the loop.
    tarsel_state_result_free(&direct);
  }

  // Galactic rows are the engine's to give but no frame of the module's.
  const auto galactic =
      Context::get_states(context, Body(Body::Kind::Moon), Body(Body::Kind::Earth), epochs, 3);
  // The refusal comes from converting the rows, not from the call, so get_states has an engine
  // record to release even though it returns an error.
  ASSERT_FALSE(galactic.ok());
  EXPECT_EQ(galactic.error().message, "unknown frame code: 3");
  EXPECT_EQ(galactic.error().code, -1);
  // An engine refusal keeps its status and text.
  const auto itrf = Context::get_states(context, Body(Body::Kind::Moon), Body(Body::Kind::Earth), epochs, 2);
  ASSERT_FALSE(itrf.ok());
  // A status other than -1, which tells the engine's own code apart from the one that local errors
  // use.
  EXPECT_EQ(itrf.error().code, -2);
  EXPECT_FALSE(itrf.error().message.empty());
  // No epochs: a valid empty array, no rows.
  const auto none = Context::get_states(context, Body(Body::Kind::Earth), Body(Body::Kind::Sun), {}, 0);
  ASSERT_TRUE(none.ok()) << none.error().fmt();
  EXPECT_TRUE(none->empty());
  // A failed epoch conversion ends the call before the engine.
  const std::vector<Epoch> bad = {{kT0, TimeScale::Tdb}, {kNaN, TimeScale::Utc}};
  // The first epoch is good, so the failure shows that every epoch has to convert before a request
  // is made.
  EXPECT_FALSE(Context::get_states(context, Body(Body::Kind::Earth), Body(Body::Kind::Sun), bad, 0).ok());
}

// Three codes and two epochs give six rows. Their order is checked against the request as well as
// against the direct call, because callers pair rows with codes by position.
TEST(GetObservers, TheExportCalledDirectlyCodeMajor) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::vector<std::string> codes = {"500", "I41", "568"};
  const std::vector<Epoch> epochs = {{kT0, TimeScale::Tdb}, {kT0 + 0.3, TimeScale::Utc}};
  const double tdb[2] = {kT0, to_mjd_tdb(TimeScale::Utc, kT0 + 0.3).value()};
  const char* c_codes[] = {"500", "I41", "568"};
  // The two pairs change frame and origin together, so both arguments are seen to reach the
  // engine.
  for (const auto& [frame, origin] : {std::pair{0, Body(Body::Kind::SolarSystemBarycenter)},
                                      std::pair{1, Body(Body::Kind::Earth)}}) {
    const auto r = Context::get_observers(context, codes, epochs, frame, origin);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    TarselObserverResult direct{};
    ASSERT_EQ(tarsel_get_observers(context, c_codes, 3, tdb, 2, frame, static_cast<std::int32_t>(origin.naif_id()),
                                   &direct),
              0)
        << tarsel_last_error();
    ASSERT_EQ(r->size(), direct.n_rows);
    ASSERT_EQ(r->size(), 6u);
    for (std::size_t i = 0; i < r->size(); ++i) {
      const ObserverState& s = (*r)[i];
      const TarselObserverState& d = direct.rows[i];
      // Code-major: all epochs of a code before the next code.
      EXPECT_EQ(s.obs_code, codes[i / 2]) << i;
      EXPECT_EQ(bits(s.epoch.mjd), bits(tdb[i % 2])) << i;
      // The raw field is measured with strnlen, since it need not hold a NUL.
      EXPECT_EQ(s.obs_code, std::string(d.obs_code, ::strnlen(d.obs_code, 4))) << i;
      EXPECT_EQ(bits(s.epoch.mjd), bits(d.epoch_mjd_tdb)) << i;
      EXPECT_EQ(s.epoch.scale, TimeScale::Tdb);
      EXPECT_TRUE(same_bits(s.position.data(), d.state, 3)) << i;
      EXPECT_TRUE(same_bits(s.velocity.data(), d.state + 3, 3)) << i;
      EXPECT_EQ(s.observing_night, d.observing_night) << i;
      EXPECT_EQ(s.frame, d.frame) << i;
      EXPECT_EQ(s.origin, origin) << i;
    }
    // The ground sites differ from the geocentre by about an Earth radius
    // (4.26e-5 au; the sites are within 0.3% of it).
    const auto& geo = (*r)[0].position;
    // Row 2 is "I41" at the first epoch, the same instant as row 0. With the barycentre as origin
    // the epochs must agree: in 0.3 days the Earth moves about 0.005 au, over a hundred times the
    // distance tested here.
    const auto& site = (*r)[2].position;
    EXPECT_NEAR(std::hypot(site[0] - geo[0], site[1] - geo[1], site[2] - geo[2]), 4.26e-5, 0.2e-5);
    tarsel_observer_result_free(&direct);
  }

  // Empty code or epoch lists: no rows, no error.
  const auto no_codes = Context::get_observers(context, {}, epochs, 0, Body(Body::Kind::SolarSystemBarycenter));
  ASSERT_TRUE(no_codes.ok()) << no_codes.error().fmt();
  EXPECT_TRUE(no_codes->empty());
  const auto no_epochs = Context::get_observers(context, codes, {}, 0, Body(Body::Kind::SolarSystemBarycenter));
  ASSERT_TRUE(no_epochs.ok()) << no_epochs.error().fmt();
  EXPECT_TRUE(no_epochs->empty());
  // A NUL byte is refused before the engine; an unknown code by the engine.
  const std::vector<std::string> nul = {"500", std::string("5\0" "00", 4)};
  const auto refused = Context::get_observers(context, nul, epochs, 0, Body(Body::Kind::Sun));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "observatory code has NUL byte");
  EXPECT_EQ(refused.error().code, -1);
  const std::vector<std::string> unknown = {"500", "ZZZ"};
  const auto engine_refused = Context::get_observers(context, unknown, epochs, 0, Body(Body::Kind::Sun));
  ASSERT_FALSE(engine_refused.ok());
  EXPECT_EQ(engine_refused.error().code, -1);
  // Both refusals carry code -1, so it is the text naming the code that shows the engine's own
  // message came through.
  EXPECT_NE(engine_refused.error().message.find("ZZZ"), std::string::npos) << engine_refused.error().message;
}

// A near-Earth asteroid in Keplerian elements with photometry; the first has
// a covariance, so the engine adds sensitivity rows for it.
Orbit asteroid(bool with_covariance) {
  // The values must stay equal to those in asteroid_by_hand, because the ephemeris test compares
  // the converted records byte for byte.
  Orbit o;
  o.state.epoch = Epoch{kT0, TimeScale::Tdb};
  o.state.elements = {1.3, 0.2, 6.0, 80.0, 120.0, 30.0};
  o.state.representation = Representation{Representation::Keplerian};
  o.state.frame = Frame{Frame::EclipticJ2000};
  o.state.origin = Body(Body::Kind::Sun);
  if (with_covariance) {
    o.state.covariance.emplace();
    // In a 6 by 6 matrix stored flat, element 7 * k is on the diagonal: 0, 7, 14 and so on to 35.
    // The first two variances are 1e-14 and the other four 1e-8; the rest stays zero, since
    // emplace() value-initialises the matrix.
    for (std::size_t k = 0; k < 6; ++k) (*o.state.covariance)[7 * k] = k < 2 ? 1e-14 : 1e-8;
  }
  o.photometry = Photometry{18.5, 0.15, 0.0, PhotometricSystem::HG};
  return o;
}

// Writes the engine's orbit record directly, without Orbit's conversion, as the reference for what
// asteroid() should turn into.
TarselOrbit asteroid_by_hand(bool with_covariance) {
  TarselOrbit o;
  // Clears the padding too, without which comparing whole records with memcmp would mean nothing.
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  const double elements[6] = {1.3, 0.2, 6.0, 80.0, 120.0, 30.0};
  std::memcpy(o.state.elements, elements, sizeof elements);
  // Written as raw codes: representation 1 is Keplerian, frame 1 is EclipticJ2000 and origin 10 is
  // the Sun.
  o.state.representation = 1;
  o.state.frame = 1;
  o.state.origin = 10;
  if (with_covariance) {
    for (int k = 0; k < 6; ++k) o.state.covariance[7 * k] = k < 2 ? 1e-14 : 1e-8;
    o.state.has_covariance = 1;
  }
  // Unset values are NaN here and not zero. The zero from the memset would differ from the
  // converted record.
  o.non_grav_dt = kNaN;
  o.non_grav_dt_variance = kNaN;
  o.phot_system = 0;
  o.phot_h = 18.5;
  o.phot_slope1 = 0.15;
  o.srp_amrat_variance = kNaN;
  return o;
}

// Runs the whole path: observers are fetched, turned back into requests, and sent with a converted
// configuration and orbits. The same request is then written by hand, each input record is
// compared before the outputs are, and a mismatch therefore shows on which side of the engine it
// arose.
TEST(GenerateEphemeris, ResultIsTheExportCalledDirectly) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::vector<std::string> codes = {"500", "I41"};
  // The middle epoch is in UTC, so the time conversion is part of the path.
  const std::vector<Epoch> epochs = {
      {kT0 + 1.0, TimeScale::Tdb}, {kT0 + 1.25, TimeScale::Utc}, {kT0 + 2.0, TimeScale::Tdb}};

  // Through the wrapper, the way the module's ephemeris function goes.
  const auto observers =
      Context::get_observers(context, codes, epochs, 0, Body(Body::Kind::SolarSystemBarycenter));
  ASSERT_TRUE(observers.ok()) << observers.error().fmt();
  const auto requests = ObservatoryEpochs::to_c(*observers);
  ASSERT_TRUE(requests.ok()) << requests.error().fmt();
  EphemerisConfig config;
  config.propagation = module_events_defaults();
  config.propagation.force_model = 1;
  config.propagation.frame = Frame{Frame::EclipticJ2000};
  // Checked before to_c, which would blank the two blocks without saying so.
  ASSERT_TRUE(EphemerisConfig::check_unused(config.propagation).ok());
  // c has to live until the last engine call below, since its record is passed by address.
  const auto c = config.to_c();
  const std::vector<Orbit> orbits = {asteroid(true), asteroid(false)};
  auto records = Orbit::list_to_c(orbits);
  ASSERT_TRUE(records.ok()) << records.error().fmt();
  // The engine fills the record through owner.get(), and the owner is then moved into from_c. If
  // the assertion on the status fails, the owner still releases the record.
  EngineRecord<TarselEphemerisResult> owner(tarsel_sys::EngineApi::ensure_loaded().tarsel_ephemeris_result_free);
  ASSERT_EQ(tarsel_generate_ephemeris(context, records->records.data(), 2, requests->data(), requests->size(),
                                      &c.record, owner.get()),
            0)
      << tarsel_last_error();
  const EphemerisResult r = EphemerisResult::from_c(std::move(owner));

  // By hand: the observer export's own rows and a configuration record.
  TarselObserverResult direct_observers{};
  const char* c_codes[] = {"500", "I41"};
  const double tdb[3] = {kT0 + 1.0, to_mjd_tdb(TimeScale::Utc, kT0 + 1.25).value(), kT0 + 2.0};
  ASSERT_EQ(tarsel_get_observers(context, c_codes, 2, tdb, 3, 0, 0, &direct_observers), 0) << tarsel_last_error();
  ASSERT_EQ(direct_observers.n_rows, requests->size());
  // Observer rows go from the engine's record to ObserverState and back. Equal bytes show that
  // nothing is lost on the way, the padding included.
  EXPECT_EQ(std::memcmp(direct_observers.rows, requests->data(), sizeof(TarselObserverState) * requests->size()), 0);
  TarselEphemerisConfig direct_config;
  std::memset(&direct_config, 0, sizeof direct_config);
  direct_config.propagation.force_model = 1;
  direct_config.propagation.frame = 1;
  // Unset step sizes are NaN in the record, so zero would not do here.
  direct_config.propagation.dt_initial = kNaN;
  direct_config.propagation.dt_min = kNaN;
  // 1 is the code for origin switching left on; turned off, it is 2.
  direct_config.propagation.origin_switching = 1;
  direct_config.compute_diagnostics = 1;
  // Both records were cleared before filling and neither has a perturber list, so the pointers are
  // null and all 320 bytes can be compared.
  EXPECT_EQ(std::memcmp(&direct_config, &c.record, sizeof direct_config), 0);
  const TarselOrbit by_hand[2] = {asteroid_by_hand(true), asteroid_by_hand(false)};
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(&records->records[i], &by_hand[i], sizeof by_hand[i]), 0);
  TarselEphemerisResult direct{};
  ASSERT_EQ(tarsel_generate_ephemeris(context, by_hand, 2, direct_observers.rows, direct_observers.n_rows,
                                      &direct_config, &direct),
            0)
      << tarsel_last_error();

  ASSERT_EQ(r.rows.size(), direct.n_entries);
  ASSERT_EQ(r.rows.size(), 12u);  // orbit-major: 2 orbits x 6 requests
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const EphemerisRow& e = r.rows[i];
    const TarselEphemerisRow& d = direct.entries[i];
    EXPECT_EQ(e.orbit_id, d.orbit_id) << i;
    // The orbits were given no ids, so these names are the engine's. Rows 0 to 5 belong to
    // "orbit_0" and rows 6 to 11 to "orbit_1".
    EXPECT_EQ(e.orbit_id, "orbit_" + std::to_string(i / 6)) << i;
    EXPECT_EQ(bits(e.epoch.mjd), bits(d.epoch_mjd_tdb)) << i;
    const double values[18] = {e.ra, e.dec, e.rho, e.vrho, e.vra, e.vdec, e.light_time, e.phase_angle,
                               e.elongation, e.heliocentric_distance, e.mag, e.mag_sigma, e.zenith_angle,
                               e.azimuth, e.hour_angle, e.lunar_elongation, e.position_angle, e.sky_rate};
    // Values such as the zenith angle at the geocentre are NaN, which only a comparison by bits
    // can match.
    EXPECT_TRUE(same_bits(values, &d.ra, 18)) << i;
    EXPECT_EQ(e.obs_code, std::string(d.obs_code, ::strnlen(d.obs_code, 4))) << i;
    // Within an orbit there are three epochs per code: row 10 is request 10 % 6 = 4, and 4 / 3 = 1
    // gives "I41".
    EXPECT_EQ(e.obs_code, codes[(i % 6) / 3]) << i;
    EXPECT_EQ(e.covariance.has_value(), d.has_covariance != 0) << i;
    if (e.covariance) {
      EXPECT_TRUE(same_bits(e.covariance->data(), d.covariance, 36)) << i;
    }
    EXPECT_TRUE(same_bits(e.aberrated_state.data(), d.aberrated_state, 6)) << i;
    EXPECT_EQ(e.aberrated_covariance.has_value(), d.has_aberrated_covariance != 0) << i;
    if (e.aberrated_covariance) {
      EXPECT_TRUE(same_bits(e.aberrated_covariance->data(), d.aberrated_covariance, 36)) << i;
    }
    EXPECT_FALSE(std::isnan(e.mag)) << i;  // photometry was read
    EXPECT_FALSE(std::isnan(e.phase_angle)) << i;
  }
  EXPECT_TRUE(r.rows[0].covariance.has_value());
  // Row 6 is the first of the second orbit, which was made without a covariance.
  EXPECT_FALSE(r.rows[6].covariance.has_value());
  // The geocentre has no horizon; the site does.
  EXPECT_TRUE(std::isnan(r.rows[0].zenith_angle));
  // Row 3 is the first one for "I41", since rows 0 to 2 are the geocentre at the three epochs.
  EXPECT_FALSE(std::isnan(r.rows[3].zenith_angle));

  ASSERT_EQ(r.sensitivity.size(), direct.n_sensitivities);
  // Without this check an empty list on both sides would pass the loop below untested.
  ASSERT_FALSE(r.sensitivity.empty());
  for (std::size_t i = 0; i < r.sensitivity.size(); ++i) {
    const EphemerisSensitivityRow& s = r.sensitivity[i];
    const TarselEphemerisSensitivity& d = direct.sensitivities[i];
    EXPECT_EQ(s.orbit_id, d.orbit_id) << i;
    EXPECT_EQ(s.object_id.has_value(), d.object_id != nullptr) << i;
    EXPECT_EQ(s.obs_code, std::string(d.obs_code, ::strnlen(d.obs_code, 4))) << i;
    EXPECT_EQ(bits(s.epoch_mjd_tdb), bits(d.epoch_mjd_tdb)) << i;
    EXPECT_EQ(s.n_params, d.n_params) << i;
    // A null array converts to an empty vector whatever its count, so the expected size depends on
    // the pointer as well.
    ASSERT_EQ(s.jacobian.size(), d.jacobian ? d.n_jacobian : 0u) << i;
    EXPECT_TRUE(same_bits(s.jacobian.data(), d.jacobian, s.jacobian.size())) << i;
    ASSERT_EQ(s.hessian.size(), d.hessian ? d.n_hessian : 0u) << i;
    EXPECT_TRUE(same_bits(s.hessian.data(), d.hessian, s.hessian.size())) << i;
    EXPECT_EQ(s.engine_codes, (std::array<std::int32_t, 2>{d.frame, d.origin})) << i;
  }
  // 36 values, as many as a 6 by 6 matrix holds.
  EXPECT_EQ(r.sensitivity[0].jacobian.size(), 36u);
  ASSERT_EQ(r.warnings.size(), direct.n_warnings);
  for (std::size_t i = 0; i < r.warnings.size(); ++i) EXPECT_EQ(r.warnings[i], direct.warnings[i]) << i;

  // Why the blocks are zeroed: the propagation record of the module's
  // defaults, with its detectors on, is what the engine refuses here.
  TarselEphemerisConfig with_events = c.record;
  // Kept as a named value so that whatever its record points into lives through the call.
  const auto events_on = config.propagation.to_c();
  with_events.propagation = events_on.record;
  TarselEphemerisResult refused{};
  EXPECT_EQ(tarsel_generate_ephemeris(context, by_hand, 2, direct_observers.rows, direct_observers.n_rows,
                                      &with_events, &refused),
            -1);
  // The engine names the setting that it objects to, which ties the refusal to the event
  // detectors.
  EXPECT_NE(std::string(tarsel_last_error()).find("events.close_approaches"), std::string::npos);

  // Released at the very end, because the observer rows served as input to the refused call as
  // well.
  tarsel_ephemeris_result_free(&direct);
  tarsel_observer_result_free(&direct_observers);
}

// Reads the whole file and returns its SHA-256 digest as 64 lowercase hex digits, the form in
// which the engine reports it. The caller checks first that the path is a regular file, since a
// file that cannot be opened would read as empty.
std::string file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode above keeps line endings as they are, and the extra parentheses keep this from
  // being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAB gives digits 10 and 11, written "ab".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Describes a real system through the wrapper and directly, then checks the reported digests and
// sizes against the files on disk. It also covers a repeated description and a null handle.
TEST(Describe, TheExportCalledDirectlyWithTheFilesDigests) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  TarselBuiltSystem* system = nullptr;
  // Tier 2, frame code 1 and divisor 400 come back in the description, so the values expected
  // below are known from the request.
  ASSERT_EQ(tarsel_builtsystem_new(context, 2, 1, &system, 400.0), 0) << tarsel_last_error();
  const auto r = BuiltSystem::describe(system);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  TarselBuiltSystemDescription direct{};
  ASSERT_EQ(tarsel_builtsystem_describe(system, &direct), 0) << tarsel_last_error();

  EXPECT_EQ(r->force_model, 2);
  EXPECT_EQ(r->frame.value, Frame::EclipticJ2000);
  EXPECT_EQ(r->encounter_timescale_divisor, 400.0);
  EXPECT_EQ(r->force_model, direct.force_model);
  EXPECT_EQ(r->frame.value, direct.frame);
  EXPECT_EQ(bits(r->encounter_timescale_divisor), bits(direct.encounter_timescale_divisor));
  EXPECT_EQ(r->relativistic, direct.relativistic != 0);
  EXPECT_EQ(r->asteroids, direct.asteroids != 0);
  EXPECT_EQ(r->has_bpc, direct.has_bpc != 0);
  EXPECT_TRUE(r->asteroids);  // the Standard tier's perturbers
  ASSERT_EQ(r->perturber_origins.size(), direct.n_perturber_origins);
  EXPECT_TRUE(std::equal(r->perturber_origins.begin(), r->perturber_origins.end(), direct.perturber_origins));
  // The first perturber is 10, the Sun.
  EXPECT_EQ(r->perturber_origins.front(), 10);
  ASSERT_EQ(r->kernels.size(), direct.n_kernels);
  std::size_t files = 0;
  // One slot for each kind tag that the conversion accepts, 0 to 4, so the index below stays in
  // range.
  std::vector<bool> kinds(5, false);
  for (std::size_t i = 0; i < r->kernels.size(); ++i) {
    const KernelRecord& k = r->kernels[i];
    const TarselKernelRecord& d = direct.kernels[i];
    EXPECT_EQ(static_cast<std::int32_t>(k.kind), d.kind) << i;
    // This holds because the variant lists its alternatives in the order of the engine's tags:
    // file 0, in-memory 1, built-in 2. Reordering them would break it.
    EXPECT_EQ(static_cast<std::int32_t>(k.provenance.index()), d.provenance) << i;
    kinds[static_cast<std::size_t>(k.kind)] = true;
    const auto* file = std::get_if<FileKernel>(&k.provenance);
    // Only files have a digest to verify, so the other provenances are done at this point.
    if (file == nullptr) continue;
    ++files;
    EXPECT_EQ(file->path, d.path) << i;
    EXPECT_EQ(file->sha256, d.sha256) << i;
    EXPECT_EQ(file->bytes, d.bytes) << i;
    // The digest and size are the file's own, by an independent hash.
    ASSERT_TRUE(std::filesystem::is_regular_file(file->path)) << file->path;
    EXPECT_EQ(file->sha256, file_sha256(file->path)) << file->path;
    EXPECT_EQ(file->bytes, std::filesystem::file_size(file->path)) << file->path;
  }
  // The fixture directory's planetary, orientation and observatory files and
  // the asteroid perturbers at least.
  EXPECT_GE(files, 3u);
  // Tag 0 is the Spk kind and tag 4 the Obscodes kind.
  EXPECT_TRUE(kinds[0]);
  EXPECT_TRUE(kinds[4]);
  // Frees the description obtained directly. The wrapper's result r holds copies and is still read
  // below.
  tarsel_builtsystem_description_free(&direct);

  // A second description of the same handle reads the same.
  const auto again = BuiltSystem::describe(system);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->kernels.size(), r->kernels.size());
  // The handle is freed only after the second description, as both are made from it.
  tarsel_builtsystem_free(system);

  // A refused call keeps the engine's status and text.
  const auto refused = BuiltSystem::describe(nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, -1);
  EXPECT_FALSE(refused.error().message.empty());
}

}}  // namespace
}  // namespace tarsel
