/*
 * Checks the planning wrapper from three sides. Rows built by to_c are read back at raw byte
 * offsets, so a layout change shows even if field names still agree. Requests with several faults
 * at once pin the order in which checks report, and fabricated engine records exercise from_c
 * without running a plan. The last tests run the engine on a fixture context and compare the
 * wrapper's result, or its error, with a direct call on hand-built records. The wrapper helpers
 * and the by_hand helpers must therefore describe the same orbit, rows and configuration.
 */
#include "tarsel/plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Bit pattern of the quiet NaN written for absent values. NaN never compares equal to itself, so
// such fields are compared as 64-bit integers.
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000u;

using tarsel::testing::at;
using tarsel::testing::bits;

// The epoch is labelled TDB, so to_c's conversion should leave the number alone; tests that need
// another scale change it afterwards.
PlannedObservation optical(double mjd, std::string station, double sigma_ra, double sigma_dec) {
  return PlannedObservation{Epoch{mjd, TimeScale::Tdb}, PlannedOptical{std::move(station), sigma_ra, sigma_dec}};
}

// Sets an SNR and the two radio settings only. Target properties and integration time stay unset,
// because any of them beside an SNR would be refused.
PlannedRadarTarget given_snr(double snr) {
  PlannedRadarTarget t;
  t.snr = snr;
  t.bandwidth_hz = 1.0e6;
  t.freq_resolution_hz = 0.1;
  return t;
}

// ---- rows ---------------------------------------------------------------------

TEST(PlannedObservationToC, OpticalRowByteByByte) {
  // This string is separate from the station inside the observation, which lets the pointer
  // comparison below show which of the two the row refers to.
  const std::string station = "I41";
  const auto row = optical(60000.25, "I41", 0.4, 0.6).to_c(0, station);
  ASSERT_TRUE(row.ok()) << row.error().fmt();
  const TarselPlannedObservation* r = &row.value();
  EXPECT_EQ(bits(at<double>(r, 0)), bits(60000.25));
  EXPECT_EQ(at<std::uint8_t>(r, 8), 0);
  // Compares addresses, not text: the row must borrow the argument given to to_c.
  EXPECT_EQ(at<const char*>(r, 16), station.c_str());
  EXPECT_EQ(bits(at<double>(r, 24)), bits(0.4));
  EXPECT_EQ(bits(at<double>(r, 32)), bits(0.6));
  // Stations, mode, bandwidth and resolution do not apply to an optical row and must be plain
  // zero, left by the zero fill.
  EXPECT_EQ(at<std::uint8_t>(r, 40), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 41), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 42), 0);
  EXPECT_EQ(bits(at<double>(r, 48)), 0u);
  EXPECT_EQ(bits(at<double>(r, 56)), 0u);
  // Steps through 64, 72, 80, 88, 96 and 104, which are the SNR and the five target properties.
  // For an optical row they must be NaN, since zero would count as supplied.
  for (std::size_t off = 64; off <= 104; off += 8) EXPECT_EQ(bits(at<double>(r, off)), kQuietNaN) << off;
  // Integration time follows the other rule: not supplied is zero, not NaN.
  EXPECT_EQ(bits(at<double>(r, 112)), 0u);
}

// Fills some target properties and leaves the SNR, h_mag and visual_albedo out, so one row shows
// both supplied values and NaN markers.
TEST(PlannedObservationToC, RadarRowByteByByte) {
  PlannedRadarTarget t;
  t.diameter_km = 0.37;
  t.radar_albedo = 0.1;
  t.spin_period_hours = 30.4;
  t.bandwidth_hz = 2.0e6;
  t.freq_resolution_hz = 0.25;
  t.integration_s = 600.0;
  // Two different stations are used so that swapped transmit and receive bytes would be noticed.
  t.transmit_station = RadarStation::Arecibo;
  t.receive_station = RadarStation::GreenBank;
  t.mode = PlannedRadarMode::Both;
  const PlannedObservation p = PlannedRadarTarget::make(t, 55400.5);
  // make must attach the TDB label and leave the number unchanged to the last bit.
  EXPECT_EQ(p.epoch.scale, TimeScale::Tdb);
  EXPECT_EQ(bits(p.epoch.mjd), bits(55400.5));
  const std::string station;
  const auto row = p.to_c(7, station);
  ASSERT_TRUE(row.ok()) << row.error().fmt();
  const TarselPlannedObservation* r = &row.value();
  EXPECT_EQ(bits(at<double>(r, 0)), bits(55400.5));
  EXPECT_EQ(at<std::uint8_t>(r, 8), 1);
  // The empty text, not a null pointer.
  ASSERT_EQ(at<const char*>(r, 16), station.c_str());
  EXPECT_STREQ(at<const char*>(r, 16), "");
  // The optical sigmas have no meaning in a radar row and remain zero.
  EXPECT_EQ(bits(at<double>(r, 24)), 0u);
  EXPECT_EQ(bits(at<double>(r, 32)), 0u);
  // Pins the enumerators' numbers as the row carries them: Arecibo is 2, Green Bank is 1 and the
  // mode Both is 2.
  EXPECT_EQ(at<std::uint8_t>(r, 40), 2);
  EXPECT_EQ(at<std::uint8_t>(r, 41), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 42), 2);
  EXPECT_EQ(bits(at<double>(r, 48)), bits(2.0e6));
  EXPECT_EQ(bits(at<double>(r, 56)), bits(0.25));
  EXPECT_EQ(bits(at<double>(r, 64)), kQuietNaN);  // snr
  EXPECT_EQ(bits(at<double>(r, 72)), kQuietNaN);  // h_mag
  EXPECT_EQ(bits(at<double>(r, 80)), kQuietNaN);  // visual_albedo
  EXPECT_EQ(bits(at<double>(r, 88)), bits(0.1));
  EXPECT_EQ(bits(at<double>(r, 96)), bits(0.37));
  EXPECT_EQ(bits(at<double>(r, 104)), bits(30.4));
  EXPECT_EQ(bits(at<double>(r, 112)), bits(600.0));

  // The opposite case: a given SNR appears at offset 64 and the unset integration time stays zero.
  const auto snr_row = PlannedRadarTarget::make(given_snr(12.5), 55401.0).to_c(0, station);
  ASSERT_TRUE(snr_row.ok()) << snr_row.error().fmt();
  EXPECT_EQ(bits(at<double>(&snr_row.value(), 64)), bits(12.5));
  EXPECT_EQ(bits(at<double>(&snr_row.value(), 112)), 0u);
}

// A UTC epoch reaches the row as the engine's TDB instant of it.
TEST(PlannedObservationToC, UtcEpochBecomesTdb) {
  const std::string station = "568";
  PlannedObservation p = optical(58000.5, "568", 1.0, 1.0);
  // Only the label changes; the number 58000.5 now means a UTC instant and has to be shifted.
  p.epoch.scale = TimeScale::Utc;
  const auto row = p.to_c(0, station);
  ASSERT_TRUE(row.ok()) << row.error().fmt();
  // The offset tested below is the 37 s between TAI and UTC at that date plus the constant 32.184
  // s between TT and TAI, together 69.184 s.
  const auto tdb = to_mjd_tdb(TimeScale::Utc, 58000.5);
  ASSERT_TRUE(tdb.ok());
  // The row must hold exactly the double that the conversion returns. Neighbouring doubles near
  // 58000 are about 7.3e-12 day apart, roughly 0.6 microseconds, so rounding uses up almost none
  // of the 2 ms tolerance in the next check.
  EXPECT_EQ(bits(row->epoch_mjd_tdb), bits(tdb.value()));
  // 69.184 s of TT-UTC in 2017, within TDB-TT's 2 ms.
  EXPECT_NEAR((row->epoch_mjd_tdb - 58000.5) * 86400.0, 69.184, 0.002);
}

// Each radar check in its order: the first that applies is the one reported.
TEST(PlannedObservationToC, RadarChecksInTheirOrder) {
  // Starts from a target with no SNR and no properties and applies one change, so each case below
  // states only what makes it different.
  const auto with = [](auto change) {
    PlannedRadarTarget t;
    t.bandwidth_hz = 1.0e6;
    t.freq_resolution_hz = 0.1;
    change(t);
    return t;
  };
  // The number matches the index 3 passed to to_c in the loop.
  const std::string head = "planned observation 3: ";
  const std::string dropped_tail =
      " would be dropped. Set snr to None to derive the SNR from those properties, or remove them.";
  struct Case {
    const char* name;
    PlannedRadarTarget target;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"green bank transmitting, before the link budget",
       with([](PlannedRadarTarget& t) {
         // Three checks would object to this target: the transmit station, the SNR given together
         // with h_mag, and the NaN SNR. Only the first may be reported.
         t.transmit_station = RadarStation::GreenBank;
         t.snr = kNaN;
         t.h_mag = 19.0;
       }),
       head + "Green Bank is receive-only and cannot be the transmit station; pair it with a transmitting dish for "
              "a bistatic observation"},
      {"green bank receiving is fine", with([](PlannedRadarTarget& t) { t.receive_station = RadarStation::GreenBank; }),
       ""},
      {"snr with h_mag, integration 0",
       with([](PlannedRadarTarget& t) {
         // Integration time keeps its zero here, so the message lists h_mag alone.
         t.snr = 15.0;
         t.h_mag = 19.0;
       }),
       head + "snr is supplied, so the link budget never runs and target.h_mag=19" + dropped_tail},
      {"snr with h_mag and integration 30",
       with([](PlannedRadarTarget& t) {
         t.snr = 15.0;
         t.h_mag = 19.5;
         // A non-zero integration time joins the list after the target properties, separated by a
         // comma.
         t.integration_s = 30.0;
       }),
       head + "snr is supplied, so the link budget never runs and target.h_mag=19.5, integration_s=30" +
           dropped_tail},
      {"snr with every input, NaN integration counts",
       with([](PlannedRadarTarget& t) {
         t.snr = 15.0;
         // Every property is present, so all of them are listed in table order whatever their
         // values. The odd values also pin the number format: NaN by name, -0 with its sign, and
         // 0.000001 and 1e21 written out without an exponent. The conflict is reported ahead of
         // the NaN.
         t.h_mag = kNaN;
         t.visual_albedo = 0.25;
         t.radar_albedo = -0.0;
         t.diameter_km = 0.000001;
         t.spin_period_hours = 1e21;
         t.integration_s = kNaN;
       }),
       head +
           "snr is supplied, so the link budget never runs and target.h_mag=NaN, target.visual_albedo=0.25, "
           "target.radar_albedo=-0, target.diameter_km=0.000001, target.spin_period_hours=1000000000000000000000, "
           "integration_s=NaN" +
           dropped_tail},
      {"negative integration is supplied too",
       with([](PlannedRadarTarget& t) {
         // The test is for a value other than zero, not for a positive one, so -600 is a conflict
         // too.
         t.snr = 15.0;
         t.integration_s = -600.0;
       }),
       head + "snr is supplied, so the link budget never runs and integration_s=-600" + dropped_tail},
      {"snr alone", with([](PlannedRadarTarget& t) { t.snr = 15.0; }), ""},
      {"snr NaN alone", with([](PlannedRadarTarget& t) { t.snr = kNaN; }),
       head + "radar snr must be finite, got NaN; pass None to leave it absent"},
      {"snr infinite",
       with([](PlannedRadarTarget& t) {
         t.snr = kInf;
         // An explicit zero behaves like an unset integration time, so this case gets past the
         // conflict check and fails on the infinite SNR.
         t.integration_s = 0.0;
       }),
       head + "radar snr must be finite, got inf; pass None to leave it absent"},
      {"no snr, h_mag NaN", with([](PlannedRadarTarget& t) { t.h_mag = kNaN; }),
       head + "radar target h_mag must be finite, got NaN; pass None to leave it absent"},
      {"no snr, visual_albedo -inf before spin NaN",
       with([](PlannedRadarTarget& t) {
         // Two properties are bad, and the one that comes first in the table is named.
         t.visual_albedo = -kInf;
         t.spin_period_hours = kNaN;
       }),
       head + "radar target visual_albedo must be finite, got -inf; pass None to leave it absent"},
      {"no snr, radar_albedo", with([](PlannedRadarTarget& t) { t.radar_albedo = kNaN; }),
       head + "radar target radar_albedo must be finite, got NaN; pass None to leave it absent"},
      {"no snr, diameter_km", with([](PlannedRadarTarget& t) { t.diameter_km = kInf; }),
       head + "radar target diameter_km must be finite, got inf; pass None to leave it absent"},
      {"no snr, spin_period_hours", with([](PlannedRadarTarget& t) { t.spin_period_hours = kNaN; }),
       head + "radar target spin_period_hours must be finite, got NaN; pass None to leave it absent"},
      {"no snr, every target value and a NaN integration",
       with([](PlannedRadarTarget& t) {
         t.h_mag = 19.0;
         t.visual_albedo = 0.25;
         t.radar_albedo = 0.1;
         t.diameter_km = 0.37;
         t.spin_period_hours = 30.4;
         // Without an SNR the properties are legitimate inputs. The NaN integration time is
         // accepted as well, since to_c tests only the SNR and the five target properties for
         // finiteness.
         t.integration_s = kNaN;
       }),
       ""},
  };
  const std::string station;
  for (const Case& c : cases) {
    const auto row = PlannedRadarTarget::make(c.target, 55400.5).to_c(3, station);
    if (c.message.empty()) {
      EXPECT_TRUE(row.ok()) << c.name << ": " << row.error().fmt();
    } else {
      ASSERT_FALSE(row.ok()) << c.name;
      EXPECT_EQ(row.error().message, c.message) << c.name;
      // Code -1 is what the wrapper's own refusals carry, and they name no missing files.
      EXPECT_EQ(row.error().code, -1) << c.name;
      EXPECT_TRUE(row.error().missing_files.empty()) << c.name;
    }
  }
}

// Epochs labelled TDB reach to_c's own finiteness check; the UTC case at the end stops earlier, in
// the conversion.
TEST(PlannedObservationToC, NonFiniteEpochIsRefusedForEitherKind) {
  const std::string station = "568";
  struct Case {
    PlannedObservation p;
    std::string message;
  };
  const Case cases[] = {
      {optical(kNaN, "568", 1.0, 1.0), "planned observation 0: epoch must be a finite MJD TDB, got NaN"},
      {optical(kInf, "568", 1.0, 1.0), "planned observation 0: epoch must be a finite MJD TDB, got inf"},
      // The epoch is checked before any radar check.
      {[] {
         PlannedRadarTarget t = given_snr(12.0);
         // A Green Bank transmitter would be refused by itself, so the epoch message proves which
         // check runs first.
         t.transmit_station = RadarStation::GreenBank;
         return PlannedRadarTarget::make(t, -kInf);
       }(),
       "planned observation 0: epoch must be a finite MJD TDB, got -inf"},
  };
  for (const Case& c : cases) {
    const auto row = c.p.to_c(0, station);
    ASSERT_FALSE(row.ok()) << c.message;
    EXPECT_EQ(row.error().message, c.message);
    EXPECT_EQ(row.error().code, -1);
  }
  // A UTC epoch the engine cannot convert fails with the conversion's error.
  PlannedObservation utc = optical(kNaN, "568", 1.0, 1.0);
  utc.epoch.scale = TimeScale::Utc;
  // The expected error is taken from the conversion itself. The test thus requires that to_c
  // passes it on unchanged, without the "planned observation" prefix, and does not fix its
  // wording.
  const auto expected = to_mjd_tdb(TimeScale::Utc, kNaN);
  ASSERT_FALSE(expected.ok());
  const auto row = utc.to_c(0, station);
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().message, expected.error().message);
  EXPECT_EQ(row.error().code, expected.error().code);
}

// ---- the request's checks -----------------------------------------------------

constexpr double kT0 = 53000.0;  // inside the fixture's kernels

// Builds an orbit that evaluate_plan accepts: about the barycentre, with a covariance, and with
// the representation left at its default. The same orbit is written out by by_hand, so a change to
// the epoch or the covariance here must be repeated there.
Orbit barycentric(const std::array<double, 6>& x) {
  Orbit o;
  o.state.epoch = Epoch{kT0, TimeScale::Tdb};
  o.state.elements = x;
  o.state.origin = Body(Body::Kind::SolarSystemBarycenter);
  o.state.covariance.emplace();
  // Index 7 * k walks the diagonal of a 6 by 6 matrix stored as 36 numbers: k = 2 gives 14, which
  // is row 2, column 2. The first three entries are position variances, the rest velocity
  // variances.
  for (std::size_t k = 0; k < 6; ++k) (*o.state.covariance)[7 * k] = k < 3 ? 1e-6 : 1e-10;
  return o;
}

// Every check runs before the engine: the context given is null, which the
// engine would answer with its own message.
TEST(EvaluatePlan, ChecksInTheirOrder) {
  const std::array<double, 6> x = {0.5, 0.6, 0.2, -0.01, 0.008, 0.001};
  // Lets a braced list be written inside a table entry as a vector.
  const auto plan_of = [](std::vector<PlannedObservation> rows) { return rows; };
  PlanningConfig plain;
  plain.force_model = 1;
  plain.epsilon = 1e-13;
  // Sets both refused options, so the case that uses it shows that observatories are checked
  // before threads.
  PlanningConfig both = plain;
  both.observatories.push_back(PlanningObservatory{"568", 0.5, 0.5, 22.0, 60.0, 20.0, std::nullopt});
  both.num_threads = 4;
  PlanningConfig threads = plain;
  threads.num_threads = 4;
  PlanningConfig two_sites = plain;
  // Two default entries are enough, because only their number appears in the message.
  two_sites.observatories.resize(2);

  // Wrong in representation and in origin at once; the message has to name the representation.
  Orbit keplerian_at_sun = barycentric({0.92, 0.19, 6.0, 68.0, 34.0, 57.0});
  keplerian_at_sun.state.representation = Representation{Representation::Keplerian};
  keplerian_at_sun.state.origin = Body(Body::Kind::Sun);
  Orbit cometary = barycentric(x);
  cometary.state.representation = Representation{Representation::Cometary};
  Orbit spherical = barycentric(x);
  spherical.state.representation = Representation{Representation::Spherical};
  Orbit at_sun = barycentric(x);
  at_sun.state.origin = Body(Body::Kind::Sun);
  Orbit at_ceres = barycentric(x);
  at_ceres.state.origin = Body::asteroid(1);
  Orbit at_mars = barycentric(x);
  at_mars.state.origin = Body(Body::Kind::MarsBarycenter);
  Orbit zero_h = barycentric(x);
  zero_h.photometry = Photometry{0.0, 0.15, 0.0, PhotometricSystem::HG};
  // The orbit's own conversion refuses this photometry. Taking the text from to_c keeps this test
  // about passing the message through, not about its wording.
  const std::string zero_h_message = zero_h.to_c().error().message;
  ASSERT_FALSE(zero_h_message.empty());
  Orbit own_nul_id = barycentric(x);
  // The explicit length is needed: built from the literal alone, the string would end at the nul
  // and hold just "ab".
  own_nul_id.orbit_id = std::string("ab\0c", 4);
  Orbit good = barycentric(x);

  PlannedRadarTarget gb = given_snr(12.0);
  gb.transmit_station = RadarStation::GreenBank;
  const std::vector<PlannedObservation> fine = {optical(kT0 + 1.0, "568", 1.0, 1.0)};
  // A bad epoch first, a NUL station code later: the station codes are all
  // prepared before any row is made.
  const std::string nul_code("69\0" "1", 4);
  // Entry 0 has a bad epoch, entry 1 a bad transmitter and entry 2 the nul. An implementation that
  // checked observation by observation would report entry 0 first.
  const std::vector<PlannedObservation> nul_station = {
      optical(kNaN, "568", 1.0, 1.0), PlannedRadarTarget::make(gb, kT0), optical(kT0, nul_code, 1.0, 1.0)};
  // Row 0 is acceptable while rows 1 and 2 each have a fault, so the expected failure is the one
  // for index 1.
  const std::vector<PlannedObservation> bad_rows = {optical(kT0 + 1.0, "568", 1.0, 1.0),
                                                    PlannedRadarTarget::make(gb, kT0 + 2.0),
                                                    optical(kNaN, "691", 1.0, 1.0)};
  const std::string nul_id("x\0y", 3);
  const std::string ssb_tail =
      ". Convert with Context::transform_coordinates_single(.., Representation::Cartesian, .., Origin::SSB) "
      "\xE2\x80\x94 an origin shift is a pure translation, so the covariance and its metrics are unchanged.";
  // The literal is split after the multiplication sign because a hex escape takes in all hex
  // digits that follow, and the digit 6 would otherwise become part of it.
  const auto rep = [](const char* name) {
    return std::string("evaluate_plan requires a Cartesian orbit, got ") + name +
           ". The covariance is consumed as a 6\xC3\x97"
           "6 Cartesian state prior and is never converted, so elements in any other representation would be "
           "reinterpreted rather than rejected. Convert with Context::transform_coordinates_single(.., "
           "Representation::Cartesian, .., Origin::SSB).";
  };
  struct Case {
    const char* name;
    // The orbits and configurations are held by reference, so they must be locals that outlive the
    // table.
    const Orbit& orbit;
    std::optional<std::string> orbit_id;
    std::vector<PlannedObservation> planned;
    const PlanningConfig& config;
    std::string message;
  };
  // Most cases carry later faults as well as the expected one. Reading down the table gives the
  // order of checks: observatories, threads, representation, origin, the orbit's conversion,
  // station codes, orbit name, rows.
  const Case cases[] = {
      {"observatories win over threads and a bad orbit", keplerian_at_sun, nul_id, nul_station, both,
       "PlanningConfig::observatories is not consulted by evaluate_plan (got 1 entries); each optical candidate's "
       "\xCF\x83 comes from its own PlannedObservation. Observability filters are engine-set on this entry point "
       "and are not caller-configurable."},
      {"two observatories", good, std::nullopt, fine, two_sites,
       "PlanningConfig::observatories is not consulted by evaluate_plan (got 2 entries); each optical candidate's "
       "\xCF\x83 comes from its own PlannedObservation. Observability filters are engine-set on this entry point "
       "and are not caller-configurable."},
      {"threads", keplerian_at_sun, std::nullopt, fine, threads,
       "PlanningConfig::num_threads is not consulted by evaluate_plan (got 4); it evaluates a single orbit and does "
       "not shard the work. Leave it as None."},
      {"keplerian at the sun names the representation", keplerian_at_sun, nul_id, nul_station, plain,
       rep("Keplerian")},
      {"cometary", cometary, std::nullopt, fine, plain, rep("Cometary")},
      {"spherical", spherical, std::nullopt, fine, plain, rep("Spherical")},
      {"sun", at_sun, nul_id, nul_station, plain,
       "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got Sun" + ssb_tail},
      {"asteroid", at_ceres, std::nullopt, fine, plain,
       "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got Asteroid(1)" + ssb_tail},
      {"barycentre", at_mars, std::nullopt, fine, plain,
       "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got MarsBarycenter" +
           ssb_tail},
      {"the orbit's own refusal passes through", zero_h, nul_id, nul_station, plain, zero_h_message},
      {"station codes before the orbit id and the rows", good, nul_id, nul_station, plain,
       "optical station code contains an interior nul byte: " + nul_code},
      {"given orbit id", good, nul_id, bad_rows, plain, "orbit_id contains an interior nul byte: " + nul_id},
      {"the orbit's own id when none is given", own_nul_id, std::nullopt, bad_rows, plain,
       "orbit_id contains an interior nul byte: " + std::string("ab\0c", 4)},
      {"the orbit's own id when the given one is empty", own_nul_id, std::string(), bad_rows, plain,
       "orbit_id contains an interior nul byte: " + std::string("ab\0c", 4)},
      // A given id replaces the orbit's own, which is then never looked at.
      {"rows in order, the first failure", own_nul_id, std::string("ok"), bad_rows, plain,
       "planned observation 1: Green Bank is receive-only and cannot be the transmit station; pair it with a "
       "transmitting dish for a bistatic observation"},
      {"a later row", good, std::nullopt,
       plan_of({optical(kT0 + 1.0, "568", 1.0, 1.0), optical(kT0 + 2.0, "568", 1.0, 1.0), optical(kInf, "", 1.0, 1.0)}),
       plain, "planned observation 2: epoch must be a finite MJD TDB, got inf"},
  };
  for (const Case& c : cases) {
    // With a null context, a request that slipped past its check would reach the engine and return
    // some other message, which the comparison below would catch.
    const auto result = Context::evaluate_plan(nullptr, c.orbit, c.orbit_id, c.planned, c.config);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().code, -1) << c.name;
    EXPECT_TRUE(result.error().missing_files.empty()) << c.name;
  }
}

// ---- results ------------------------------------------------------------------

TarselPlanCandidate optical_candidate(std::uint64_t index, char* code) {
  TarselPlanCandidate c;
  std::memset(&c, 0, sizeof c);
  c.candidate_index = index;
  c.obs_code = code;
  c.kind = TARSEL_PLAN_KIND_OPTICAL;
  c.observable = 1;
  c.along_track_sigma_arcsec = 0.11;
  c.cross_track_sigma_arcsec = 0.12;
  c.ra_sigma_arcsec = 0.13;
  c.dec_sigma_arcsec = 0.14;
  c.position_angle_deg = 15.0;
  c.marginal_volume_reduction = 0.16;
  c.marginal_position_improvement = 0.17;
  c.post_along_track_sigma_arcsec = 0.18;
  c.post_cross_track_sigma_arcsec = 0.19;
  c.cumulative_position_sigma_km = 20.0;
  c.cumulative_velocity_sigma_m_s = 21.0;
  c.cumulative_semi_major_km = 22.0;
  c.cumulative_semi_minor_km = 23.0;
  c.cumulative_log_det = -24.0;
  c.active_width = 6;
  // The radar fields hold fillers that from_c must not read for an optical candidate; a mode of -1
  // would be refused in a radar one.
  c.radar_snr = kNaN;
  c.radar_range_km = kNaN;
  c.radar_mode = -1;
  return c;
}

TarselPlanCandidate radar_candidate(std::uint64_t index, std::int16_t mode, char** provenance, std::size_t n) {
  // Starts from the optical record, so the optical sigmas keep ordinary-looking numbers that must
  // be ignored for this kind. The observatory code is null and has to turn into empty text.
  TarselPlanCandidate c = optical_candidate(index, nullptr);
  c.kind = TARSEL_PLAN_KIND_RADAR;
  c.observable = 0;
  c.radar_snr = 31.5;
  c.radar_range_km = 1.5e7;
  c.radar_provenance = provenance;
  c.n_radar_provenance = n;
  c.radar_mode = mode;
  return c;
}

// Counts are passed separately from the arrays, which lets a test pair a null array with a
// non-zero count. Prior and posterior get different numbers, so mixing them up would show.
TarselPlanResult result_of(TarselPlanCandidate* candidates, std::size_t n, TarselPlanEphemerisRow* rows,
                           std::size_t n_rows, char* orbit_id) {
  TarselPlanResult r;
  std::memset(&r, 0, sizeof r);
  r.orbit_id = orbit_id;
  r.prior_position_sigma_km = 1.0;
  r.prior_velocity_sigma_m_s = 2.0;
  r.prior_semi_major_km = 3.0;
  r.prior_semi_minor_km = 4.0;
  r.prior_log_det = -5.0;
  r.posterior_position_sigma_km = 0.1;
  r.posterior_velocity_sigma_m_s = 0.2;
  r.posterior_semi_major_km = 0.3;
  r.posterior_semi_minor_km = 0.4;
  r.posterior_log_det = -50.0;
  r.candidates = candidates;
  r.n_candidates = n;
  r.active_width = 7;
  r.ephemeris = rows;
  r.n_ephemeris = n_rows;
  return r;
}

TEST(PlanResultFromC, EveryFieldOfAFabricatedResult) {
  char code[] = "G96";
  // The literal is split so that the hex escape stops at FF; written together, the digits 08 would
  // be taken into the escape.
  char bad_utf8[] = "T\xFF" "08";
  char p0[] = "Goldstone DSS-14 (253) transmit";
  char id[] = "2004 MN4";
  // The null second entry checks that a gap in the list becomes empty text and is not dropped.
  char* provenance[] = {p0, nullptr};
  // The indexes run 3, 0, 1, 2 on purpose: the result must keep the array's order and not sort by
  // index.
  TarselPlanCandidate candidates[] = {optical_candidate(3, code), radar_candidate(0, 2, provenance, 2),
                                      optical_candidate(1, nullptr), optical_candidate(2, bad_utf8)};
  TarselPlanEphemerisRow rows[] = {{53010.5, 120.25, -5.5}, {53011.5, 121.0, -5.25}};
  const auto r = PlanResult::from_c(result_of(candidates, 4, rows, 2, id));
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->orbit_id, "2004 MN4");
  EXPECT_EQ(r->prior.position_sigma_km, 1.0);
  EXPECT_EQ(r->prior.velocity_sigma_m_s, 2.0);
  EXPECT_EQ(r->prior.semi_major_km, 3.0);
  EXPECT_EQ(r->prior.semi_minor_km, 4.0);
  EXPECT_EQ(r->prior.log_det, -5.0);
  EXPECT_EQ(r->posterior.position_sigma_km, 0.1);
  EXPECT_EQ(r->posterior.velocity_sigma_m_s, 0.2);
  EXPECT_EQ(r->posterior.semi_major_km, 0.3);
  EXPECT_EQ(r->posterior.semi_minor_km, 0.4);
  EXPECT_EQ(r->posterior.log_det, -50.0);
  EXPECT_EQ(r->active_width, 7u);
  ASSERT_EQ(r->candidates.size(), 4u);

  const PlanCandidate& o = r->candidates[0];
  EXPECT_EQ(o.index, 3u);
  EXPECT_EQ(o.obs_code, "G96");
  EXPECT_TRUE(o.observable);
  // The variant's alternative is the only record of the kind after conversion, so it is tested
  // before any optical value is read.
  const auto* ov = std::get_if<PlanOpticalValues>(&o.kind);
  ASSERT_NE(ov, nullptr);
  EXPECT_EQ(ov->along_track_sigma_arcsec, 0.11);
  EXPECT_EQ(ov->cross_track_sigma_arcsec, 0.12);
  EXPECT_EQ(ov->ra_sigma_arcsec, 0.13);
  EXPECT_EQ(ov->dec_sigma_arcsec, 0.14);
  EXPECT_EQ(ov->position_angle_deg, 15.0);
  EXPECT_EQ(ov->post_along_track_sigma_arcsec, 0.18);
  EXPECT_EQ(ov->post_cross_track_sigma_arcsec, 0.19);
  EXPECT_EQ(o.marginal_volume_reduction, 0.16);
  EXPECT_EQ(o.marginal_position_improvement, 0.17);
  EXPECT_EQ(o.cumulative_position_sigma_km, 20.0);
  EXPECT_EQ(o.cumulative_velocity_sigma_m_s, 21.0);
  EXPECT_EQ(o.cumulative_semi_major_km, 22.0);
  EXPECT_EQ(o.cumulative_semi_minor_km, 23.0);
  EXPECT_EQ(o.cumulative_log_det, -24.0);
  EXPECT_EQ(o.active_width, 6u);

  const PlanCandidate& radar = r->candidates[1];
  EXPECT_EQ(radar.index, 0u);
  EXPECT_EQ(radar.obs_code, "");
  EXPECT_FALSE(radar.observable);
  const auto* rv = std::get_if<PlanRadarValues>(&radar.kind);
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(rv->radar_snr, 31.5);
  EXPECT_EQ(rv->radar_range_km, 1.5e7);
  EXPECT_EQ(rv->radar_mode, PlannedRadarMode::Both);
  // Two entries must come back, the null one as an empty string in its own place.
  EXPECT_EQ(rv->radar_provenance, (std::vector<std::string>{p0, ""}));
  // Metrics shared by both kinds must be filled for radar too; this value was inherited from the
  // optical helper.
  EXPECT_EQ(radar.cumulative_log_det, -24.0);

  EXPECT_EQ(r->candidates[2].obs_code, "");
  // The invalid byte FF comes back as the three-byte UTF-8 replacement character, while the
  // letters around it survive.
  EXPECT_EQ(r->candidates[3].obs_code, "T\xEF\xBF\xBD" "08");

  ASSERT_EQ(r->ephemeris.size(), 2u);
  // Checks the second row, which also shows that the loop moves on past the first.
  EXPECT_EQ(r->ephemeris[1].epoch.mjd, 53011.5);
  EXPECT_EQ(r->ephemeris[1].epoch.scale, TimeScale::Tdb);
  EXPECT_EQ(r->ephemeris[1].ra_deg, 121.0);
  EXPECT_EQ(r->ephemeris[1].dec_deg, -5.25);
}

// Each record the conversion refuses, and each it reads past, with its text.
TEST(PlanResultFromC, FabricatedRecords) {
  char code[] = "568";
  char p0[] = "p0";
  char* provenance[] = {p0};
  struct Case {
    const char* name;
    std::vector<TarselPlanCandidate> candidates;
    std::string message;  // empty: converts
  };
  // Changes nothing but the tag of an otherwise valid optical record, so a refusal can only come
  // from the kind.
  const auto kind = [&](std::uint8_t k) {
    TarselPlanCandidate c = optical_candidate(0, code);
    c.kind = k;
    return c;
  };
  // The accepted cases have exactly one candidate each, which the loop relies on when it checks
  // the size and looks at element 0.
  const Case cases[] = {
      {"candidate kind 2", {kind(2)}, "C ABI returned an unknown plan-candidate kind: 2"},
      {"candidate kind 255", {kind(255)}, "C ABI returned an unknown plan-candidate kind: 255"},
      {"radar mode 3", {radar_candidate(0, 3, provenance, 1)},
       "C ABI returned an unknown radar mode tag for a radar candidate: 3"},
      {"radar mode -1, the optical filler", {radar_candidate(0, -1, provenance, 1)},
       "C ABI returned an unknown radar mode tag for a radar candidate: -1"},
      {"the first failing candidate ends it",
       {optical_candidate(0, code), kind(2), radar_candidate(2, 3, nullptr, 0)},
       "C ABI returned an unknown plan-candidate kind: 2"},
      {"an optical candidate's mode is not read", {[&] {
         TarselPlanCandidate c = optical_candidate(0, code);
         c.radar_mode = 3;
         return c;
       }()},
       ""},
      {"no provenance array with a count", {radar_candidate(0, 0, nullptr, 4)}, ""},
      {"a provenance array with count 0", {radar_candidate(0, 1, provenance, 0)}, ""},
  };
  for (const Case& c : cases) {
    // result_of takes a pointer to non-const candidates, and the table is const, so each case
    // works on a copy.
    std::vector<TarselPlanCandidate> candidates = c.candidates;
    const auto r = PlanResult::from_c(result_of(candidates.data(), candidates.size(), nullptr, 0, nullptr));
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().fmt();
      ASSERT_EQ(r->candidates.size(), 1u) << c.name;
      // Both accepted radar cases must end with an empty list, one for its null array and the
      // other for its zero count. The optical case skips this block.
      if (const auto* radar = std::get_if<PlanRadarValues>(&r->candidates[0].kind)) {
        EXPECT_TRUE(radar->radar_provenance.empty()) << c.name;
      }
      EXPECT_EQ(r->orbit_id, "") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
      EXPECT_EQ(r.error().code, -1) << c.name;
    }
  }
  // Null arrays read as none, whatever their counts say.
  const auto empty = PlanResult::from_c(result_of(nullptr, 3, nullptr, 5, nullptr));
  // The counts here are 3 and 5 with null arrays, so following a count instead of the pointer
  // would dereference null.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->candidates.empty());
  EXPECT_TRUE(empty->ephemeris.empty());
  EXPECT_EQ(empty->orbit_id, "");
}

// ---- on the engine --------------------------------------------------------------

// The near-Earth orbit of the engine tests (a = 0.92 au, e = 0.19, i = 6 deg
// ecliptic, about the Sun) as the planner takes it: Cartesian ICRF about the
// barycentre by the engine's own transform.
std::array<double, 6> nea_barycentric(TarselContext* context) {
  // Calls the engine's C function directly, so the starting state does not depend on the wrapper
  // under test.
  TarselState in;
  std::memset(&in, 0, sizeof in);
  in.epoch_mjd_tdb = kT0;
  const double elements[6] = {0.92, 0.19, 6.0, 68.75493541569878, 34.37746770784939, 57.29577951308232};
  std::memcpy(in.elements, elements, sizeof elements);
  in.representation = 1;
  in.frame = 1;
  in.origin = 10;
  TarselState out;
  std::memset(&out, 0, sizeof out);
  // A non-fatal expectation is used because GoogleTest's fatal assertions return from the function
  // without a value, which does not compile in one that returns an array.
  EXPECT_EQ(tarsel_transform_coordinates_single(context, &in, 0, 0, 0, &out), 0) << tarsel_last_error();
  std::array<double, 6> x;
  std::memcpy(x.data(), out.elements, sizeof out.elements);
  return x;
}

// Writes the same orbit as barycentric(x) without using Orbit::to_c. For the bit-for-bit
// comparison to hold, epoch, elements and covariance must agree with that helper.
TarselOrbit by_hand(const std::array<double, 6>& x) {
  TarselOrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  std::memcpy(o.state.elements, x.data(), sizeof o.state.elements);
  for (int k = 0; k < 6; ++k) o.state.covariance[7 * k] = k < 3 ? 1e-6 : 1e-10;
  o.state.has_covariance = 1;
  // Zero filling would leave real numbers in these fields, so they are overwritten with NaN, or
  // with -1 for the photometric system.
  o.non_grav_dt = kNaN;
  o.non_grav_dt_variance = kNaN;
  o.phot_system = -1;
  o.phot_h = kNaN;
  o.srp_amrat_variance = kNaN;
  return o;
}

// The kind is left at the zero fill, which is the optical tag. One sigma serves both axes, so a
// row with unequal sigmas needs a correction afterwards.
TarselPlannedObservation optical_by_hand(double mjd, const char* code, double sigma) {
  TarselPlannedObservation r;
  std::memset(&r, 0, sizeof r);
  r.epoch_mjd_tdb = mjd;
  r.optical_code = code;
  r.optical_sigma_ra_arcsec = sigma;
  r.optical_sigma_dec_arcsec = sigma;
  // Follows the same rule as to_c: the six optional radar numbers are NaN when absent, and
  // integration time stays zero.
  r.radar_snr = r.radar_target_h_mag = r.radar_target_visual_albedo = kNaN;
  r.radar_target_radar_albedo = r.radar_target_diameter_km = r.radar_target_spin_period_hours = kNaN;
  return r;
}

TarselPlannedObservation radar_by_hand(double mjd, const char* empty, std::uint8_t rx, std::uint8_t mode, double snr) {
  // Reuses the optical helper for its zero fill and NaN markers, with zero sigmas as in a
  // converted radar row. The transmit station is not a parameter and stays 0.
  TarselPlannedObservation r = optical_by_hand(mjd, empty, 0.0);
  r.kind = TARSEL_PLAN_KIND_RADAR;
  r.radar_receive_station = rx;
  r.radar_mode = mode;
  r.radar_bandwidth_hz = 1.0e6;
  r.radar_freq_resolution_hz = 0.1;
  r.radar_snr = snr;
  return r;
}

// Comparing bits lets two equal NaNs match and tells -0 from 0, which an ordinary comparison of
// doubles would not do.
void expect_summary(const UncertaintySummary& s, double pos, double vel, double maj, double min, double ld) {
  EXPECT_EQ(bits(s.position_sigma_km), bits(pos));
  EXPECT_EQ(bits(s.velocity_sigma_m_s), bits(vel));
  EXPECT_EQ(bits(s.semi_major_km), bits(maj));
  EXPECT_EQ(bits(s.semi_minor_km), bits(min));
  EXPECT_EQ(bits(s.log_det), bits(ld));
}

// Everything of the owned result against the engine's record, bit for bit.
void expect_same(const PlanResult& r, const TarselPlanResult& d) {
  EXPECT_EQ(r.orbit_id, d.orbit_id);
  expect_summary(r.prior, d.prior_position_sigma_km, d.prior_velocity_sigma_m_s, d.prior_semi_major_km,
                 d.prior_semi_minor_km, d.prior_log_det);
  expect_summary(r.posterior, d.posterior_position_sigma_km, d.posterior_velocity_sigma_m_s,
                 d.posterior_semi_major_km, d.posterior_semi_minor_km, d.posterior_log_det);
  EXPECT_EQ(r.active_width, d.active_width);
  // The sizes must agree before the loop indexes both arrays. A fatal failure here leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(r.candidates.size(), d.n_candidates);
  for (std::size_t i = 0; i < d.n_candidates; ++i) {
    SCOPED_TRACE(i);
    const PlanCandidate& c = r.candidates[i];
    const TarselPlanCandidate& e = d.candidates[i];
    EXPECT_EQ(c.index, e.candidate_index);
    EXPECT_EQ(c.obs_code, e.obs_code);
    EXPECT_EQ(c.observable, e.observable != 0);
    EXPECT_EQ(bits(c.marginal_volume_reduction), bits(e.marginal_volume_reduction));
    EXPECT_EQ(bits(c.marginal_position_improvement), bits(e.marginal_position_improvement));
    // The cumulative figures are the same five quantities as prior and posterior, so they are
    // wrapped to reuse that comparison.
    expect_summary(UncertaintySummary{c.cumulative_position_sigma_km, c.cumulative_velocity_sigma_m_s,
                                      c.cumulative_semi_major_km, c.cumulative_semi_minor_km, c.cumulative_log_det},
                   e.cumulative_position_sigma_km, e.cumulative_velocity_sigma_m_s, e.cumulative_semi_major_km,
                   e.cumulative_semi_minor_km, e.cumulative_log_det);
    EXPECT_EQ(c.active_width, e.active_width);
    // Chooses the comparison by the wrapper's variant and then checks the engine's tag against it,
    // so a candidate converted to the wrong kind fails.
    if (const auto* o = std::get_if<PlanOpticalValues>(&c.kind)) {
      EXPECT_EQ(e.kind, TARSEL_PLAN_KIND_OPTICAL);
      EXPECT_EQ(bits(o->along_track_sigma_arcsec), bits(e.along_track_sigma_arcsec));
      EXPECT_EQ(bits(o->cross_track_sigma_arcsec), bits(e.cross_track_sigma_arcsec));
      EXPECT_EQ(bits(o->ra_sigma_arcsec), bits(e.ra_sigma_arcsec));
      EXPECT_EQ(bits(o->dec_sigma_arcsec), bits(e.dec_sigma_arcsec));
      EXPECT_EQ(bits(o->position_angle_deg), bits(e.position_angle_deg));
      EXPECT_EQ(bits(o->post_along_track_sigma_arcsec), bits(e.post_along_track_sigma_arcsec));
      EXPECT_EQ(bits(o->post_cross_track_sigma_arcsec), bits(e.post_cross_track_sigma_arcsec));
    } else {
      const auto& v = std::get<PlanRadarValues>(c.kind);
      EXPECT_EQ(e.kind, TARSEL_PLAN_KIND_RADAR);
      EXPECT_EQ(bits(v.radar_snr), bits(e.radar_snr));
      EXPECT_EQ(bits(v.radar_range_km), bits(e.radar_range_km));
      EXPECT_EQ(static_cast<std::int16_t>(v.radar_mode), e.radar_mode);
      ASSERT_EQ(v.radar_provenance.size(), e.n_radar_provenance);
      // Texts are compared with the engine's raw bytes, which holds as long as those are valid
      // UTF-8 and need no replacement.
      for (std::size_t k = 0; k < e.n_radar_provenance; ++k) EXPECT_EQ(v.radar_provenance[k], e.radar_provenance[k]);
    }
  }
  ASSERT_EQ(r.ephemeris.size(), d.n_ephemeris);
  for (std::size_t k = 0; k < d.n_ephemeris; ++k) {
    EXPECT_EQ(bits(r.ephemeris[k].epoch.mjd), bits(d.ephemeris[k].epoch_mjd_tdb)) << k;
    EXPECT_EQ(r.ephemeris[k].epoch.scale, TimeScale::Tdb) << k;
    EXPECT_EQ(bits(r.ephemeris[k].ra_deg), bits(d.ephemeris[k].ra_deg)) << k;
    EXPECT_EQ(bits(r.ephemeris[k].dec_deg), bits(d.ephemeris[k].dec_deg)) << k;
  }
}

// Must stay equal to basic_planning_by_hand. Leaving num_threads unset here corresponds to -1
// there.
PlanningConfig basic_planning() {
  PlanningConfig c;
  c.force_model = 1;
  c.epsilon = 1e-13;
  return c;
}

TarselPlanningConfig basic_planning_by_hand() {
  TarselPlanningConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 1;
  c.epsilon = 1e-13;
  c.num_threads = -1;
  return c;
}

// Optical and radar rows, out of epoch order, with given and derived SNRs:
// the wrapper's result is the export's on hand-built records, bit for bit.
TEST(EvaluatePlan, IsTheExportCalledDirectly) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::array<double, 6> x = nea_barycentric(context);
  Orbit orbit = barycentric(x);
  // The call below supplies a different name, so this one must not appear in the first result.
  orbit.orbit_id = "own id";
  // The three radar targets differ in mode, receiver and source of the SNR: a given SNR with mode
  // Both, a given SNR received at Green Bank, and one for the engine to derive from the target's
  // size and albedo.
  PlannedRadarTarget both = given_snr(30.0);
  both.mode = PlannedRadarMode::Both;
  PlannedRadarTarget bistatic = given_snr(12.0);
  bistatic.receive_station = RadarStation::GreenBank;
  PlannedRadarTarget budget;
  budget.bandwidth_hz = 1.0e6;
  budget.freq_resolution_hz = 0.1;
  budget.diameter_km = 0.37;
  budget.radar_albedo = 0.1;
  budget.integration_s = 600.0;
  budget.mode = PlannedRadarMode::Doppler;
  const std::vector<PlannedObservation> planned = {
      optical(kT0 + 40.0, "568", 0.5, 0.5),     PlannedRadarTarget::make(both, kT0 + 20.0),
      optical(kT0 + 10.0, "691", 1.0, 0.8),     PlannedRadarTarget::make(bistatic, kT0 + 30.0),
      optical(kT0 + 60.0, "G96", 0.3, 0.3),     PlannedRadarTarget::make(budget, kT0 + 25.0),
  };
  const auto result = Context::evaluate_plan(context, orbit, std::string("2004 XY"), planned, basic_planning());
  ASSERT_TRUE(result.ok()) << result.error().fmt();

  const TarselOrbit o = by_hand(x);
  const char* empty = "";
  // The NaN in the SNR place marks it absent, as to_c does for the budget target; mode 1 stands
  // for Doppler.
  TarselPlannedObservation budget_row = radar_by_hand(kT0 + 25.0, empty, 0, 1, kNaN);
  budget_row.radar_target_diameter_km = 0.37;
  budget_row.radar_target_radar_albedo = 0.1;
  budget_row.radar_integration_s = 600.0;
  // Row order must mirror the planned list exactly, since the index of each candidate refers to
  // its position there.
  std::vector<TarselPlannedObservation> rows = {
      optical_by_hand(kT0 + 40.0, "568", 0.5),      radar_by_hand(kT0 + 20.0, empty, 0, 2, 30.0),
      optical_by_hand(kT0 + 10.0, "691", 1.0),      radar_by_hand(kT0 + 30.0, empty, 1, 0, 12.0),
      optical_by_hand(kT0 + 60.0, "G96", 0.3),      budget_row};
  // The third observation is the only one with unequal sigmas, 1.0 and 0.8. It would reveal the
  // two axes being swapped.
  rows[2].optical_sigma_dec_arcsec = 0.8;
  const TarselPlanningConfig config = basic_planning_by_hand();
  EngineRecord<TarselPlanResult> direct(&tarsel_plan_result_free);
  ASSERT_EQ(tarsel_evaluate_plan(context, &o, "2004 XY", rows.data(), rows.size(), &config, direct.get()), 0)
      << tarsel_last_error();
  // Makes sure that the comparison below has all six candidates to work on and does not pass on an
  // empty result.
  ASSERT_EQ(direct->n_candidates, 6u);
  EXPECT_EQ(result->orbit_id, "2004 XY");
  expect_same(result.value(), *direct.get());
  std::size_t radar = 0;
  // Adds a bool, which counts as 0 or 1, so the sum is the number of radar candidates.
  for (const PlanCandidate& c : result->candidates) radar += std::holds_alternative<PlanRadarValues>(c.kind);
  EXPECT_EQ(radar, 3u);
  // Added measurements should shrink the covariance, so the logarithm of its determinant has to
  // fall.
  EXPECT_LT(result->posterior.log_det, result->prior.log_det);

  // Without a given identifier the orbit's own is sent; without either, the
  // engine names the orbit; an empty one given counts as none.
  Orbit unnamed = orbit;
  unnamed.orbit_id.reset();
  const std::vector<PlannedObservation> one = {optical(kT0 + 10.0, "691", 1.0, 0.8)};
  struct Case {
    const Orbit& orbit;
    std::optional<std::string> given;
    const char* expected;
  };
  // Covers null and empty given names, with and without a name on the orbit. An empty name must
  // behave exactly like none in both situations.
  for (const Case& c : {Case{orbit, std::nullopt, "own id"}, Case{orbit, std::string(), "own id"},
                        Case{unnamed, std::string(), "orbit_0"}, Case{unnamed, std::nullopt, "orbit_0"}}) {
    const auto named = Context::evaluate_plan(context, c.orbit, c.given, one, basic_planning());
    ASSERT_TRUE(named.ok()) << named.error().fmt();
    EXPECT_EQ(named->orbit_id, c.expected);
  }
}

// No rows at all go to the engine as a valid pointer with count 0, so the
// engine judges the empty plan itself (a null pointer would be its "null
// pointer argument"), as it judges the same call made directly.
TEST(EvaluatePlan, NoRows) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::array<double, 6> x = nea_barycentric(context);
  // The wrapper runs first and keeps its error text as its own string, so the direct call below
  // cannot disturb it.
  const auto result = Context::evaluate_plan(context, barycentric(x), std::nullopt, {}, basic_planning());
  const TarselOrbit o = by_hand(x);
  const TarselPlanningConfig config = basic_planning_by_hand();
  TarselPlannedObservation none;
  std::memset(&none, 0, sizeof none);
  EngineRecord<TarselPlanResult> direct(&tarsel_plan_result_free);
  const std::int32_t status = tarsel_evaluate_plan(context, &o, nullptr, &none, 0, &config, direct.get());
  // Copied into a string at once, before anything else could call the engine and replace its last
  // message.
  const std::string message = tarsel_last_error();
  // Fixes the engine's own answer as well. Comparing the two calls alone would also pass if both
  // failed for some unrelated reason.
  EXPECT_EQ(status, -3);
  EXPECT_EQ(message, "planning failed: Propagation error: no observations provided");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, status);
  EXPECT_EQ(result.error().message, message);
}

// The engine's refusals come back with its status and its text.
TEST(EvaluatePlan, EngineRefusalsKeepTheirStatus) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const Orbit orbit = barycentric(nea_barycentric(context));
  PlannedRadarTarget arecibo = given_snr(12.0);
  // The wrapper refuses only Green Bank as a transmitter, so this target passes its checks and the
  // engine has to turn it down.
  arecibo.transmit_station = RadarStation::Arecibo;
  PlanningConfig full = basic_planning();
  // The wrapper copies the force model without judging it, which leaves this refusal to the engine
  // too.
  full.force_model = 3;
  struct Case {
    std::vector<PlannedObservation> planned;
    // Binding to the temporary from basic_planning() is valid here: in a braced aggregate, a
    // reference member extends the temporary's life to that of the array.
    const PlanningConfig& config;
    std::int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {{PlannedRadarTarget::make(arecibo, kT0 + 20.0)}, basic_planning(), -3,
       "planning failed: Propagation error: invalid radar measurement spec: transmit station 251 is defunct (since "
       "2020) \xE2\x80\x94 cannot be scheduled"},
      {{optical(kT0 + 10.0, "691", 1.0, 1.0)}, full, -1,
       "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign "
       "\xE2\x80\x94 pass 2 for Standard tier"},
  };
  for (const Case& c : cases) {
    const auto result = Context::evaluate_plan(context, orbit, std::nullopt, c.planned, c.config);
    ASSERT_FALSE(result.ok()) << c.message;
    // The second case also expects -1, the code of the wrapper's own refusals, so there it is the
    // message that identifies the engine as the source.
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

}}  // namespace
}  // namespace tarsel
