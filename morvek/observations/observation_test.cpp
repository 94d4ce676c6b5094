#include "morvek/observations/observation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "morvek/fit_observation.hpp"
#include "morvek/observations/radar_conversion.hpp"
#include "trelline/fatal.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

TEST(CatalogueCodes, EveryLetterRoundTripsAndTheGapsHaveNone) {
  std::set<std::string_view> names;
  int letters = 0;
  for (int c = 0; c < 256; ++c) {
    const auto name = catalogue_name_from_code(static_cast<char>(c));
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    ASSERT_EQ(name.has_value(), letter) << "code " << c;
    if (!name) continue;
    ++letters;
    EXPECT_TRUE(names.insert(*name).second) << "name used twice: " << *name;
    EXPECT_EQ(catalogue_code_from_name(*name), c) << *name;
  }
  EXPECT_EQ(letters, 52);
}

TEST(CatalogueCodes, KnownPairsAndRefusals) {
  struct Case {
    char code;
    const char* name;
  };
  // A few rows of the published table, from both halves and both ends.
  for (const Case c : {Case{'A', "AC"}, Case{'L', "2MASS"}, Case{'W', "Gaia3"}, Case{'X', "Gaia3E"},
                       Case{'Z', "ATLAS2"}, Case{'a', "USNOA1"}, Case{'o', "USNOB1"}, Case{'q', "UCAC4"},
                       Case{'t', "PPMXL"}, Case{'z', "GSC"}})
    EXPECT_EQ(catalogue_name_from_code(c.code), std::string_view(c.name)) << c.code;
  EXPECT_EQ(catalogue_code_from_name("Gaia3E"), 88);
  for (const char* bad : {"gaia3e", "", "GAIA3", "USNOB1.0", "Gaia"}) EXPECT_EQ(catalogue_code_from_name(bad), -1) << bad;
  for (const char c : {'[', '\\', ']', '^', '_', '`', '0', '{', '~'}) EXPECT_FALSE(catalogue_name_from_code(c)) << c;
}

// A reader refills one record for row after row: after reset it reads as a
// new record, and a second filling reads as the same filling of a new one.
TEST(ObservationRecord, ResetGivesANewRecordToRefill) {
  auto fill = [](Observation& o, const std::string& tag) {
    o.ra = 12.5;
    o.dec = -3.25;
    o.set_stn("F51");
    o.set_obsTime("2020-08-18T08:01:17.701Z" + tag);
    for (std::size_t t = 0; t < Observation::kTexts; ++t)
      o.set(static_cast<Observation::Text>(t), std::string(Observation::name(static_cast<Observation::Text>(t))) + tag);
    for (std::size_t k = 0; k < Observation::kNumbers; ++k) o.set(static_cast<Observation::Number>(k), 1.0 + k);
    o.set_nStars(9);
  };
  Observation o;
  fill(o, "-first");
  o.reset();
  EXPECT_EQ(o, Observation());
  EXPECT_EQ(o.stn(), "");
  EXPECT_EQ(o.obsTime(), "");
  for (std::size_t t = 0; t < Observation::kTexts; ++t) EXPECT_FALSE(o.get(static_cast<Observation::Text>(t))) << t;
  for (std::size_t k = 0; k < Observation::kNumbers; ++k) EXPECT_FALSE(o.get(static_cast<Observation::Number>(k))) << k;
  EXPECT_FALSE(o.nStars());
  EXPECT_EQ(o.ra, 0.0);
  EXPECT_EQ(o.dec, 0.0);
  fill(o, "-second");
  Observation fresh;
  fill(fresh, "-second");
  EXPECT_EQ(o, fresh);
  o.reset();
  o.set_stn("G96");
  EXPECT_EQ(o.stn(), "G96");
  EXPECT_FALSE(o.permID());
}

TEST(ObservationRecord, TextsAndNumbersAreOptionalAndReplaceable) {
  Observation o;
  EXPECT_EQ(o.stn(), "");
  EXPECT_FALSE(o.permID());
  EXPECT_FALSE(o.mag());
  EXPECT_FALSE(o.nStars());
  o.set_stn("F51");
  o.set_obsTime("2020-08-18T08:01:17.701Z");
  o.set(Observation::Text::permID, "433");
  o.set(Observation::Text::remarks, "");  // present but empty is not absent
  o.set(Observation::Number::mag, 0.0);    // zero is not absent
  o.set_nStars(0);
  EXPECT_EQ(o.permID(), "433");
  EXPECT_EQ(o.remarks(), "");
  EXPECT_EQ(o.mag(), 0.0);
  EXPECT_EQ(o.nStars(), 0u);
  o.set(Observation::Text::permID, "a much longer designation than before");
  EXPECT_EQ(o.permID(), "a much longer designation than before");
  EXPECT_EQ(o.stn(), "F51");  // the other texts survive the buffer's growth
  EXPECT_EQ(o.obsTime(), "2020-08-18T08:01:17.701Z");
  o.clear(Observation::Text::permID);
  EXPECT_FALSE(o.permID());

  // Equality reads fields, not the buffer's layout.
  Observation a, b;
  a.set_stn("500");
  a.set(Observation::Text::band, "V");
  b.set(Observation::Text::band, "R");
  b.set(Observation::Text::band, "V");
  b.set_stn("500");
  EXPECT_EQ(a, b);
  b.set(Observation::Number::rmsRA, 0.1);
  EXPECT_NE(a, b);
}

RadarRecord delay_record() {
  RadarRecord r;
  r.kind = RadarRecord::Kind::Delay;
  r.value = 123.456;
  r.sigma = 0.5;
  r.trx = "14";
  r.rcv = "14";
  r.obsTime = "2024-01-05T03:04:05Z";
  r.provID = "2004 MN4";
  r.frq = 2380.0;
  return r;
}

TEST(RadarConversion, IdentifierUnitsAndFlag) {
  const auto delay = radar_record_to_observation(delay_record());
  ASSERT_TRUE(delay) << delay.error().to_string();
  EXPECT_EQ(delay->obs_id, "2004 MN4_14_14_2024-01-05T03:04:05Z_delay");
  EXPECT_EQ(delay->observation_kind(), ObservationKind::RadarDelay);
  const auto& d = std::get<RadarDelayPayload>(delay->kind);
  EXPECT_EQ(d.value, 123.456);
  EXPECT_DOUBLE_EQ(d.sigma, 5e-7);  // microseconds to seconds
  EXPECT_EQ(d.frequency_hz, 2380e6);
  EXPECT_TRUE(d.center_of_mass);   // no flag means the centre of mass
  EXPECT_EQ(delay->station(), "14");
  EXPECT_FALSE(delay->photometry);
  const auto expected = trelline::parse_iso_utc("2024-01-05T03:04:05Z");
  EXPECT_EQ(delay->epoch.mjd, expected->mjd);
  EXPECT_EQ(delay->epoch.scale, trelline::TimeScale::UTC);

  RadarRecord r = delay_record();
  r.kind = RadarRecord::Kind::Doppler;
  r.com = false;
  r.rcv = "-14";
  const auto doppler = radar_record_to_observation(r);
  ASSERT_TRUE(doppler);
  const auto& p = std::get<RadarDopplerPayload>(doppler->kind);
  EXPECT_EQ(p.sigma, 0.5);  // hertz stay hertz
  EXPECT_FALSE(p.center_of_mass);
  EXPECT_EQ(doppler->obs_id, "2004 MN4_14_-14_2024-01-05T03:04:05Z_doppler");
  EXPECT_EQ(doppler->station(), "-14");
}

TEST(RadarConversion, DesignationPrecedence) {
  struct Case {
    std::optional<std::string> perm, prov, trk;
    const char* prefix;
  };
  for (const Case& c : {Case{"99942", "2004 MN4", "abc", "99942_"}, Case{{}, "2004 MN4", "abc", "2004 MN4_"},
                        Case{{}, {}, "abc", "abc_"}, Case{{}, {}, {}, "radar_"}}) {
    RadarRecord r = delay_record();
    r.permID = c.perm;
    r.provID = c.prov;
    r.trkSub = c.trk;
    const auto o = radar_record_to_observation(r);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->obs_id.rfind(c.prefix, 0), 0u) << o->obs_id;
  }
}

TEST(RadarConversion, RefusedTimeQuotesTheText) {
  RadarRecord r = delay_record();
  r.obsTime = "2024-13-05T03:04:05Z";
  const auto o = radar_record_to_observation(r);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text, "2024-13-05T03:04:05Z");
  const auto parser = trelline::parse_iso_utc(r.obsTime);
  EXPECT_EQ(o.error().to_string(),
            "time conversion failed for '2024-13-05T03:04:05Z': " + parser.error().to_string());
}

TEST(FitObservationAccessors, OpticalValuesAndRadarRefusals) {
  FitObservation o;
  OpticalPayload p;
  p.ra = 1.0;
  p.dec = -0.5;
  p.station = "F51";
  p.reported_sigmas = std::pair{0.2, 0.3};
  p.rms_corr = -0.5;
  o.kind = p;
  EXPECT_EQ(o.ra(), 1.0);
  EXPECT_EQ(o.dec(), -0.5);
  EXPECT_EQ(o.station(), "F51");
  const auto cov = o.covariance();
  ASSERT_TRUE(cov);
  // sigma_ra^2, rho sigma_ra sigma_dec, sigma_dec^2: 0.04, -0.03, 0.09 to rounding.
  EXPECT_DOUBLE_EQ((*cov)[0], 0.04);
  EXPECT_DOUBLE_EQ((*cov)[1], -0.03);
  EXPECT_EQ((*cov)[1], (*cov)[2]);
  EXPECT_DOUBLE_EQ((*cov)[3], 0.09);
  std::get<OpticalPayload>(o.kind).reported_sigmas.reset();
  EXPECT_FALSE(o.covariance());

  const auto radar = radar_record_to_observation(delay_record());
  ASSERT_TRUE(radar);
  RadarRecord r = delay_record();
  r.kind = RadarRecord::Kind::Doppler;
  const auto doppler = radar_record_to_observation(r);
  ASSERT_TRUE(doppler);
  struct Call {
    const char* text;
    void (*call)(const FitObservation&);
  };
  const Call calls[] = {
      {"ra() is optical-only", [](const FitObservation& f) { (void)f.ra(); }},
      {"dec() is optical-only", [](const FitObservation& f) { (void)f.dec(); }},
      {"sigma() is optical-only", [](const FitObservation& f) { (void)f.sigma(); }},
      {"sigma_corr() is optical-only", [](const FitObservation& f) { (void)f.sigma_corr(); }},
      {"covariance() is the 2×2 optical form", [](const FitObservation& f) { (void)f.covariance(); }},
  };
  for (const auto& [fit, kind] : {std::pair{&*radar, "radar delay"}, std::pair{&*doppler, "radar Doppler"}})
    for (const Call& c : calls) {
      try {
        c.call(*fit);
        ADD_FAILURE() << c.text << " did not refuse a " << kind << " observation";
      } catch (const trelline::FatalError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(c.text) + "; called on a " + kind + " observation");
      }
    }
}

}}  // namespace
}  // namespace morvek
