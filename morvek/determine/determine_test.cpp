#include "morvek/determine/determine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "morvek/determine/batch.hpp"
#include "morvek/determine/verdict.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "morvek/od/output.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using test_arc::arc;
using test_arc::context;
using trelline::CartesianCoordinates;
using trelline::ForceModelTier;
using trelline::Origin;
using Text = Observation::Text;
using Number = Observation::Number;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSunGm = kSeedGateSunGm;

// --- the gates and choices on their own ---

CartesianCoordinates state(Origin origin, double r, double v, double radial_v = 0.0) {
  CartesianCoordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(53000.0);
  c.origin = origin;
  c.x = r;
  c.vx = radial_v;
  c.vy = v;
  return c;
}

TEST(SeedGate, EccentricityAndSemiMajorAxisLimitsAreInclusive) {
  const auto gm = *context().ephemeris().gm;
  const double gm_earth = *trelline::gm_for_origin(gm, Origin::earth());
  // At perihelion r with speed v: e = r v^2 / mu - 1 and a = r / (1 - e)
  // (closed forms of the two-body energy and the eccentricity vector).
  auto at_perihelion = [](double mu, double r, double e) { return std::sqrt(mu * (1.0 + e) / r); };
  struct Case {
    const char* name;
    CartesianCoordinates s;
    const char* reason;  // null: passes
  };
  const double r_e100 = 1.0;
  const Case cases[] = {
      // The limits are inclusive; a state cannot hit them to the last bit,
      // so the cases sit 1e-12 inside and 1e-9 outside.
      {"e just below 100 passes (a = -0.0101 au)",
       state(Origin::sun(), r_e100, at_perihelion(kSunGm, r_e100, 100.0 * (1 - 1e-12))), nullptr},
      {"e just above 100", state(Origin::sun(), r_e100, at_perihelion(kSunGm, r_e100, 100.0 * (1 + 1e-9))),
       "eccentricity > 100"},
      // a = r / (1 - e) = 1000 with r = 1 au: e = 0.999.
      {"|a| just below 1000 passes", state(Origin::sun(), 1.0, at_perihelion(kSunGm, 1.0, 0.999 - 1e-12)), nullptr},
      {"|a| above 1000", state(Origin::sun(), 1.0, at_perihelion(kSunGm, 1.0, 0.9995)), "|a| > 1000 AU"},
      // v^2 = 2 mu / r exactly: zero energy.
      {"parabolic", state(Origin::sun(), 2.0, std::sqrt(kSunGm)), "|a| > 1000 AU"},
      {"non-finite state", state(Origin::sun(), kNaN, 0.01), "eccentricity > 100"},
      // A circular geocentric orbit of 1e-3 au passes with the Earth's GM.
      // The barycentric case moves 60 times faster than a circular orbit of
      // the Sun's GM at that distance: e = 60^2 - 1, far above 100.
      {"geocentric seed uses the Earth's GM", state(Origin::earth(), 1e-3, std::sqrt(gm_earth / 1e-3)), nullptr},
      {"a barycentric seed with the same state uses the Sun's GM",
       state(Origin::ssb(), 1e-3, 60.0 * std::sqrt(kSunGm / 1e-3)), "eccentricity > 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check_iod_seed(c.s, gm);
    if (c.reason == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->to_string();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(got->to_string().find("IOD produced a pathological orbit"), std::string::npos) << got->to_string();
      EXPECT_NE(got->to_string().find(c.reason), std::string::npos) << got->to_string();
      EXPECT_NE(got->to_string().find("\u2014 IOD converged to an unphysical orbit"), std::string::npos);
    }
  }
}

// Three tracklets over 43 days: no Gauss triplet of the default 30-day limit
// reaches across them, and the pathological first orbit says which setting
// to raise, and to what.
TEST(SeedGate, PathologicalSeedNamesTheTripletSpanWhenTheArcIsLonger) {
  IodSettings iod;
  const std::vector<double> tracklets{54000.1, 54000.15, 54021.3, 54021.35, 54043.25, 54043.3};
  EXPECT_EQ(triplet_span_advice(tracklets, iod),
            "the arc spans 43.2 days and no Gauss triplet may span more than iod.max_triplet_span_days = 30 days: "
            "set iod.max_triplet_span_days to 44 or more so that a triplet reaches across the arc");
  iod.max_triplet_span_days = 60.0;
  EXPECT_EQ(triplet_span_advice(tracklets, iod), "");
  iod.max_triplet_span_days = 30.0;
  EXPECT_EQ(triplet_span_advice(std::vector<double>{54000.1, 54020.0}, iod), "");
  EXPECT_EQ(triplet_span_advice(std::vector<double>{54000.1}, iod), "");
}

// A starting orbit years from a one-month arc: the failure says where it
// lies and how to move it; one inside or near the arc gets no advice.
TEST(SeedGate, FailedSeededFitNamesADistantSeedEpoch) {
  const std::vector<double> arc{58000.0, 58010.0, 58030.0};
  EXPECT_EQ(distant_seed_advice(56174.0, arc),
            "the starting orbit's epoch (MJD 56174.0 TDB) lies 1826 days before the arc (MJD 58000.0 to 58030.0 "
            "TDB): propagate the starting orbit to an epoch inside the arc (mid-arc is MJD 58015.0 TDB) and start "
            "the fit from that state");
  EXPECT_NE(distant_seed_advice(58100.0, arc).find("lies 70 days after the arc"), std::string::npos);
  // Within the arc, or within 30 days (or the arc's span) of it: nothing.
  for (const double epoch : {58015.0, 57975.0, 58059.0}) EXPECT_EQ(distant_seed_advice(epoch, arc), "") << epoch;
  const std::vector<double> long_arc{58000.0, 58100.0};
  EXPECT_EQ(distant_seed_advice(57950.0, long_arc), "");
  EXPECT_EQ(distant_seed_advice(std::numeric_limits<double>::quiet_NaN(), arc), "");
  EXPECT_EQ(distant_seed_advice(56174.5, std::vector<double>{}), "");
}

TEST(AutomaticTier, DistantOrbitsTakeTheBasicTier) {
  const auto& spk = *context().ephemeris().spk;
  // Heliocentric ellipses at aphelion r with a chosen: v^2 = mu (2/r - 1/a).
  auto ellipse = [](double a, double q) {
    const double r = 2 * a - q;  // aphelion
    return state(Origin::sun(), r, std::sqrt(kSunGm * (2.0 / r - 1.0 / a)));
  };
  struct Case {
    const char* name;
    CartesianCoordinates s;
    ForceModelTier want;
  };
  const Case cases[] = {
      {"distant: q 2 au, a 30 au", ellipse(30.0, 2.0), ForceModelTier::Basic},
      {"perihelion inside 1.5 au", ellipse(30.0, 1.2), ForceModelTier::Standard},
      {"a inside 25 au", ellipse(20.0, 5.0), ForceModelTier::Standard},
      {"hyperbolic", state(Origin::sun(), 5.0, 2.0 * std::sqrt(kSunGm / 5.0)), ForceModelTier::Standard},
      {"geocentric keeps the configured tier", state(Origin::earth(), 1e-3, 1e-4), ForceModelTier::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = automatic_tier(c.s, spk, ForceModelTier::Full);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.want);
  }
  // The barycentric state of the same distant ellipse: the Sun's offset is
  // taken away before the test.
  CartesianCoordinates bary = ellipse(30.0, 2.0);
  auto sun = trelline::relative_origin_state(spk, Origin::sun(), Origin::ssb(), bary.t, bary.frame);
  ASSERT_TRUE(sun.ok());
  bary.origin = Origin::ssb();
  bary.x += sun.value().x, bary.y += sun.value().y, bary.z += sun.value().z;
  bary.vx += sun.value().vx, bary.vy += sun.value().vy, bary.vz += sun.value().vz;
  EXPECT_EQ(automatic_tier(bary, spk, ForceModelTier::Full).value(), ForceModelTier::Basic);
}

TEST(DetermineChoices, ShortArcsChiSquaresAndTheGravityOnlyChoice) {
  const std::vector<double> one{100.0}, seven{100.0, 107.0}, under{100.0, 106.999};
  EXPECT_TRUE(is_short_arc(one));
  EXPECT_FALSE(is_short_arc(seven));
  EXPECT_TRUE(is_short_arc(under));

  EXPECT_FALSE(chi_square_exceeds(10.0, 10.0, 10.0, 10.0));
  EXPECT_TRUE(chi_square_exceeds(10.5, 1.0, std::nullopt, 10.0));
  EXPECT_TRUE(chi_square_exceeds(1.0, kNaN, std::nullopt, 10.0));
  EXPECT_TRUE(chi_square_exceeds(kNaN, 1.0, std::nullopt, 10.0));
  EXPECT_TRUE(chi_square_exceeds(1.0, 1.0, 10.5, 10.0));
  EXPECT_FALSE(chi_square_exceeds(1.0, 1.0, kNaN, 10.0));  // a NaN radar value is not above

  FitStatistics s;
  s.rms_along_track = 2.0;
  s.rms_cross_track = 0.5;
  EXPECT_EQ(along_cross_ratio(s), 4.0);
  s.rms_cross_track = 0.0;
  EXPECT_FALSE(along_cross_ratio(s).has_value());
  s.rms_cross_track = kInf;
  EXPECT_FALSE(along_cross_ratio(s).has_value());

  struct Case {
    const char* name;
    double c6;
    std::optional<double> r6;
    double c9;
    std::optional<double> r9;
    bool stays;
  };
  const Case cases[] = {
      {"F9 ratio unusable, F9 chi2 lower", 2.0, 1.5, 1.0, std::nullopt, false},
      {"F9 ratio unusable, equal chi2", 2.0, 1.5, 2.0, std::nullopt, false},
      {"F9 ratio unusable, F9 chi2 higher", 2.0, 1.5, 3.0, std::nullopt, true},
      {"F9 chi2 NaN stays with F6", 2.0, 1.5, kNaN, std::nullopt, true},
      {"infinite F6 ratio decides by chi2", 2.0, kInf, 1.0, 1.2, false},
      {"F6 better on both", 1.0, 1.1, 2.0, 1.5, true},
      {"F6 better chi2, worse ratio", 1.0, 2.0, 2.0, 1.5, false},
      {"unusable F6 ratio never stays here", 1.0, std::nullopt, 2.0, 1.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gravity_only_fit_stays(c.c6, c.r6, c.c9, c.r9), c.stays);
  }
}

TEST(DetermineSteps, IodSeedIsMovedToTheBarycentreWithTheSeedCovariance) {
  const auto& data = context().ephemeris();
  CartesianCoordinates helio = state(Origin::sun(), 1.2, 0.015);
  helio.z = 0.1;
  const auto built = orbits_from_iod_state(helio, data);
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  const trelline::Orbits& o = built.value();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o.orbit_id(0), "iod");
  EXPECT_FALSE(o.object_id(0).has_value());
  const trelline::Coordinates& c = o.coordinates(0);
  EXPECT_EQ(c.origin, Origin::ssb());
  EXPECT_EQ(c.frame, trelline::Frame::ICRF);
  const auto sun = trelline::relative_origin_state(*data.spk, Origin::sun(), Origin::ssb(), helio.t,
                                                   trelline::Frame::ICRF);
  ASSERT_TRUE(sun.ok());
  EXPECT_EQ(c.elements[0], helio.x + sun.value().x);
  EXPECT_EQ(c.elements[2], helio.z + sun.value().z);
  EXPECT_EQ(c.elements[4], helio.vy + sun.value().vy);
  ASSERT_TRUE(c.covariance.has_value());
  EXPECT_EQ((*c.covariance)[2][2], 1e-6);
  EXPECT_EQ((*c.covariance)[5][5], 1e-10);
  EXPECT_EQ((*c.covariance)[0][1], 0.0);

  EXPECT_EQ(epochs_of({}).size(), 0u);
  EXPECT_FALSE(extract_stall(OdError::singular_normal_matrix()).has_value());
  const auto wrapped = wrap_origin_shift_error("no segment covers it");
  EXPECT_EQ(wrapped.kind(), DetermineError::Kind::DifferentialCorrection);
}

// --- the pipeline on the shared synthetic arc ---

// The ISO-8601 UTC text of a TDB date, to the microsecond.
std::string iso_utc(double mjd_tdb) {
  const double mjd_utc = trelline::utc_from_tdb(mjd_tdb).value();
  const double day = std::floor(mjd_utc);
  long long micro = std::llround((mjd_utc - day) * 86400e6);
  // Civil date from the Julian day number (Richards' algorithm).
  const long long jdn = static_cast<long long>(day) + 2400001;
  const long long f = jdn + 1401 + (((4 * jdn + 274277) / 146097) * 3) / 4 - 38;
  const long long e = 4 * f + 3, g = (e % 1461) / 4, h = 5 * g + 2;
  const long long d = (h % 153) / 5 + 1, m = (h / 153 + 2) % 12 + 1, y = e / 1461 - 4716 + (14 - m) / 12;
  const long long hh = micro / 3600000000LL, mm = (micro / 60000000LL) % 60, ss = (micro / 1000000LL) % 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", y, m, d, hh, mm, ss,
                micro % 1000000LL);
  return buf;
}

// The arc's noisy observations as input records of one object.
std::vector<Observation> records(std::uint64_t seed, std::string_view object = "2000 AA") {
  const std::vector<FitObservation> obs = test_arc::observe(seed);
  std::vector<Observation> out;
  for (const FitObservation& f : obs) {
    Observation o;
    o.set_stn(f.station());
    o.set_obsTime(iso_utc(f.epoch.mjd_tdb()));
    o.ra = f.ra() * 180.0 / std::numbers::pi;
    o.dec = f.dec() * 180.0 / std::numbers::pi;
    o.set(Text::provID, object);
    o.set(Text::obsID, f.obs_id);
    o.set(Text::astCat, "Gaia2");
    o.set(Number::rmsRA, test_arc::kSigma);
    o.set(Number::rmsDec, test_arc::kSigma);
    out.push_back(std::move(o));
  }
  return out;
}

ODConfig pipeline_config() {
  ODConfig c = test_arc::basic_config();
  c.iod.origin = Origin::sun();
  c.solve_for = SolveForParams::state_only();
  return c;
}

TEST(DetermineObject, CallersSeedIsFittedWithoutIodAndSetAsideRecordsGetRows) {
  std::vector<Observation> input = records(11);
  // Three records the fit cannot use, each reported as a row of its own.
  Observation unknown = input[4];
  unknown.set_stn("zz9");
  unknown.set(Text::obsID, "unknown-station");
  Observation occultation = input[20];
  occultation.set(Text::mode, "OCC");
  occultation.set(Text::obsID, "occultation");
  Observation radar_mode = input[30];
  radar_mode.set(Text::mode, "rad");
  radar_mode.set(Text::obsID, "radar-mode");
  input.push_back(unknown);
  input.push_back(occultation);
  input.push_back(radar_mode);

  const trelline::Orbits seed = test_arc::start_orbit();
  const auto out = determine_object(input, {}, &seed, context(), pipeline_config());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const ObjectDetermination& d = out.value();
  EXPECT_FALSE(d.iod.has_value());
  ASSERT_EQ(d.warnings.size(), 1u);
  EXPECT_EQ(d.warnings[0], "zz9");

  // 0.3 arcsec noise on 45 observations: the truth lies within the fit's
  // covariance (chi-square with 6 dof; 30 is far in its tail).
  EXPECT_LT(test_arc::mahalanobis2(d.fit, test_arc::truth()), 30.0);
  ASSERT_EQ(d.fit.residuals.size(), 48u);
  std::map<std::string, ExclusionReason::Kind> reasons;
  for (const ObservationResidual& r : d.fit.residuals) {
    if (r.rejection) reasons[r.obs_id] = r.rejection->reason.kind;
  }
  EXPECT_EQ(reasons["unknown-station"], ExclusionReason::Kind::unsupported_observatory);
  EXPECT_EQ(reasons["occultation"], ExclusionReason::Kind::occultation_observations_unsupported);
  EXPECT_EQ(reasons["radar-mode"], ExclusionReason::Kind::radar_observations_unsupported);
  for (std::size_t i = 1; i < d.fit.residuals.size(); ++i) {
    EXPECT_LE(d.fit.residuals[i - 1].obs_epoch, d.fit.residuals[i].obs_epoch) << i;
  }
  // The statistics were recomputed over all rows: the set-aside rows add no
  // degrees of freedom, so 45 pairs remain less six parameters.
  EXPECT_EQ(d.fit.statistics.dof, 2u * 45u - 6u);
  ASSERT_TRUE(d.fit.verdict.has_value());
  EXPECT_FALSE(d.fit.structural_escalation.has_value());  // state-only: the step is never tried
}

TEST(DetermineObject, LadderKeepsAGoodHeliocentricFitAndTheResultIsConvertedOnce) {
  const std::vector<Observation> input = records(12);
  const trelline::Orbits seed = test_arc::start_orbit();
  ODConfig config = pipeline_config();
  config.iod.origin.reset();  // handed to the ladder
  config.output_representation = trelline::Representation::Keplerian;
  const auto out = determine_object(input, {}, &seed, context(), config);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const ObjectDetermination& d = out.value();
  EXPECT_FALSE(d.iod.has_value());
  EXPECT_EQ(d.fit.orbit.representation(), trelline::Representation::Keplerian);

  // The same determination delivered in Cartesian coordinates, converted
  // here, gives the same elements: conversion happens once, after the fits.
  ODConfig cartesian = config;
  cartesian.output_representation = trelline::Representation::Cartesian;
  const auto plain = determine_object(input, {}, &seed, context(), cartesian);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().fit.orbit.representation(), trelline::Representation::Cartesian);
  EXPECT_LT(test_arc::mahalanobis2(plain.value().fit, test_arc::truth()), 30.0);
  auto converted = reconstruct_in_representation(plain.value().fit, trelline::Representation::Keplerian,
                                                 *context().ephemeris().gm);
  ASSERT_TRUE(converted.ok());
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(converted.value().orbit.coordinates(0).elements[k], d.fit.orbit.coordinates(0).elements[k]) << k;
  }
}

TEST(DetermineObject, GatedEpochAndAutomaticSolveFor) {
  const std::vector<Observation> input = records(14);
  const trelline::Orbits seed = test_arc::start_orbit();
  std::vector<double> epochs;
  for (const FitObservation& f : test_arc::observe(14)) epochs.push_back(f.epoch.mjd_tdb());
  const auto [first, last] = std::minmax_element(epochs.begin(), epochs.end());

  // No encounter cuts this arc: the gated epoch is the middle of the whole
  // observed span.
  ODConfig gated = pipeline_config();
  gated.output_epoch = OutputEpoch{OutputEpoch::Kind::CovarianceGated, 0.0};
  const auto out = determine_object(input, {}, &seed, context(), gated);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // The epoch is handed to the fit as an explicit TDB date; the text round
  // trip of the observation times costs well under a microsecond.
  EXPECT_NEAR(out.value().fit.orbit.coordinates(0).t.mjd_tdb(), 0.5 * (*first + *last), 1e-9);

  // An automatic solve-for with fewer observations than the escalation
  // minimum keeps the gravity-only fit, and the final escalation step then
  // reports why it did not escalate.
  ODConfig automatic = pipeline_config();
  automatic.solve_for = SolveForParams::automatic();
  const auto fit = determine_object(input, {}, &seed, context(), automatic);
  ASSERT_TRUE(fit.ok()) << fit.error().to_string();
  EXPECT_EQ(solved_width(fit.value().fit), 6u);
  ASSERT_TRUE(fit.value().fit.structural_escalation.has_value());
  EXPECT_TRUE(std::holds_alternative<StructuralEscalation::BelowThreshold>(
      fit.value().fit.structural_escalation->outcome));
}

TEST(DetermineObject, RefusalsCarryTheirMessages) {
  const std::vector<Observation> good = records(13);
  std::vector<Observation> bad_sigma = good;
  bad_sigma[3].set(Number::rmsDec, 0.0);
  std::vector<Observation> duplicated = good;
  duplicated[7].set(Text::obsID, "obs2");
  std::vector<Observation> bad_time = good;
  bad_time[5].set_obsTime("2004-13-45T00:00:00Z");
  RadarRecord delay;
  delay.obsTime = "2005-01-27T23:31:00Z";
  delay.trx = delay.rcv = "251";
  delay.value = 1.0;
  delay.sigma = 1.0;
  const std::vector<RadarRecord> radar{delay};

  ODConfig dt = pipeline_config();
  dt.solve_for = SolveForParams::explicit_request(Disposition::Fixed, Disposition::Solved, Disposition::Fixed,
                                                  {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed});
  struct Case {
    const char* name;
    std::vector<Observation> obs;
    std::vector<RadarRecord> radar;
    ODConfig config;
    DetermineError::Kind kind;
    std::string text;  // a part of the message
  };
  const Case cases[] = {
      {"radar only", {}, radar, pipeline_config(), DetermineError::Kind::RadarOnly,
       "radar-only orbit determination is under-determined: 1 radar observation(s) but no optical astrometry."},
      {"refine-path solve", good, {}, dt, DetermineError::Kind::DifferentialCorrection,
       "differential correction failed: invalid solver configuration: solve_for = state_and_dt is a refine-path "
       "solve: determine_object's IOD seed carries no SRPForceParams to fit. Use refine/refine_single on an "
       "SRP-primed orbit (SBDB ingestion attaches AMR objects' SRP params automatically)."},
      {"reported sigma", bad_sigma, {}, pipeline_config(), DetermineError::Kind::DifferentialCorrection,
       "differential correction failed: invalid reported observation uncertainty"},
      {"duplicated ids", duplicated, {}, pipeline_config(), DetermineError::Kind::DuplicateObsIds,
       "duplicate obs_ids: obs2"},
      {"refused time", bad_time, {}, pipeline_config(), DetermineError::Kind::ObservationConversion,
       "observation conversion failed: time conversion failed for '2004-13-45T00:00:00Z'"},
  };
  const trelline::Orbits seed = test_arc::start_orbit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = determine_object(c.obs, c.radar, &seed, context(), c.config);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_NE(out.error().to_string().find(c.text), std::string::npos) << out.error().to_string();
  }
}

TEST(DetermineObject, FailureNamesTheObservationsSetAsideBefore1960) {
  // Old plates cannot be placed (UTC starts in 1960); when too few
  // observations remain, the failure says how many were set aside and why.
  const std::vector<Observation> good = records(15);
  const char* old_times[] = {"1893-10-29T09:53:00Z", "1893-10-31T08:17:00Z", "1893-11-01T09:21:00Z",
                             "1893-11-03T10:02:00Z"};
  std::vector<Observation> all_old, two_left;
  for (std::size_t i = 0; i < 4; ++i) {
    Observation o = good[i];
    o.set_obsTime(old_times[i]);
    all_old.push_back(o);
    two_left.push_back(o);
  }
  two_left.push_back(good[10]);
  two_left.push_back(good[30]);
  const std::string set_aside =
      "4 observations (1893-10-29 to 1893-11-03) were set aside as dated before 1960-01-01, where UTC is "
      "undefined: the fit cannot use them";
  const trelline::Orbits seed = test_arc::start_orbit();
  struct Case {
    const char* name;
    const std::vector<Observation>* obs;
    const trelline::Orbits* seed;
    std::string head;  // the error's own text, before the set-aside count
  };
  const Case cases[] = {
      {"none left, first orbit", &all_old, nullptr, "IOD failed: need at least 3 observations, got 0; "},
      {"two left, first orbit", &two_left, nullptr, "IOD failed: need at least 3 observations, got 2; "},
      {"none left, caller's seed", &all_old, &seed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = determine_object(*c.obs, {}, c.seed, context(), pipeline_config());
    ASSERT_FALSE(out.ok());
    const std::string text = out.error().to_string();
    if (!c.head.empty()) {
      EXPECT_EQ(text, c.head + set_aside);
    }
    EXPECT_TRUE(text.ends_with("; " + set_aside)) << text;
  }
}

TEST(DetermineObject, DeclinedAutomaticEscalationKeepsTheRowsSetAside) {
  // Two old plates beside the arc. The automatic solve-for is made to try
  // its non-gravitational seeding (every threshold at zero), and the
  // seeding declines: handed a Keplerian output, its fits cannot start from
  // the gravity-only orbit. The gravity-only fit then comes back with the
  // old plates' rows and their warning, as any delivered fit.
  std::vector<Observation> input = records(16);
  for (const char* time : {"1893-10-29T09:53:00Z", "1893-10-31T08:17:00Z"}) {
    Observation o = input[3];
    o.set_obsTime(time);
    o.set(Text::obsID, std::string("plate-") + time);
    input.push_back(o);
  }
  ODConfig config = pipeline_config();
  config.solve_for = SolveForParams::automatic();
  config.auto_escalation.reduced_chi2 = 0.0;
  config.auto_escalation.at_ct_ratio = 0.0;
  config.auto_escalation.min_arc_days = 0.0;
  config.auto_escalation.min_n_obs = 0;
  config.output_representation = trelline::Representation::Keplerian;
  const trelline::Orbits seed = test_arc::start_orbit();
  const auto out = determine_object_cartesian(input, {}, &seed, context(), config);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const ODResult& fit = out.value().fit;
  EXPECT_EQ(solved_width(fit), 6u);
  EXPECT_FALSE(fit.structural_escalation.has_value());  // the final step is skipped
  ASSERT_EQ(fit.residuals.size(), input.size());
  std::size_t old_rows = 0;
  for (const ObservationResidual& r : fit.residuals) {
    if (r.obs_id.starts_with("plate-")) {
      ++old_rows;
      ASSERT_TRUE(r.rejection.has_value());
      EXPECT_EQ(r.rejection->reason.kind, ExclusionReason::Kind::observer_construction_failed);
    }
  }
  EXPECT_EQ(old_rows, 2u);
  ASSERT_EQ(fit.warnings.size(), 1u);
  EXPECT_TRUE(fit.warnings[0].starts_with("2 observations (1893-10-29 to 1893-10-31) before 1960-01-01"))
      << fit.warnings[0];
  ASSERT_TRUE(fit.verdict.has_value());
}

// --- the batch ---

TEST(DetermineBatch, ObjectsComeOutInIdOrderWhateverTheThreadCount) {
  // Three objects on the same arc (different noise), given in the order B,
  // A, A1; one record without any identifier; one object with radar only;
  // one with a tracklet id only.
  std::vector<Observation> all;
  for (const char* id : {"B", "A", "A1"}) {
    const auto r = records(id[0] + id[std::strlen(id) - 1], id);
    all.insert(all.end(), r.begin(), r.end());
  }
  Observation anonymous = all.front();
  anonymous.clear(Text::provID);
  anonymous.set(Text::obsID, "anonymous");
  all.push_back(anonymous);
  Observation tracklet = all.front();
  tracklet.clear(Text::provID);
  tracklet.set(Text::trkSub, "t0001");
  tracklet.set(Text::obsID, "tracklet");
  all.push_back(tracklet);
  RadarRecord r;
  r.permID = "99942";
  r.obsTime = "2005-01-27T23:31:00Z";
  r.trx = r.rcv = "251";
  const std::vector<RadarRecord> radar{r};

  InitialOrbits seeds;
  for (const char* id : {"A", "A1", "B", "nobody"}) seeds.emplace(id, test_arc::start_orbit());

  ODConfig config = pipeline_config();
  std::vector<BatchDetermination> runs;
  for (std::uint64_t threads : {1u, 4u}) {
    config.num_threads = threads;
    runs.push_back(determine_batch(context(), all, radar, &seeds, config));
  }
  const BatchDetermination& b = runs[0];
  EXPECT_EQ(b.object_ids, (std::vector<std::string>{"99942", "A", "A1", "B", "t0001"}));
  EXPECT_EQ(b.unmatched_orbit_ids, std::vector<std::string>{"nobody"});
  ASSERT_EQ(b.outcomes.size(), 5u);
  ASSERT_FALSE(b.outcomes[0].ok());
  EXPECT_EQ(b.outcomes[0].error().kind(), DetermineError::Kind::RadarOnly);
  for (std::size_t k : {1u, 2u, 3u}) {
    ASSERT_TRUE(b.outcomes[k].ok()) << b.object_ids[k] << ": " << b.outcomes[k].error().to_string();
  }
  // The tracklet has no seed, and one observation is too few for an
  // initial orbit.
  ASSERT_FALSE(b.outcomes[4].ok());
  EXPECT_EQ(b.outcomes[4].error().kind(), DetermineError::Kind::Iod);

  const BatchDetermination& c = runs[1];
  ASSERT_EQ(c.object_ids, b.object_ids);
  for (std::size_t k = 0; k < b.outcomes.size(); ++k) {
    ASSERT_EQ(c.outcomes[k].ok(), b.outcomes[k].ok()) << k;
    if (!b.outcomes[k].ok()) {
      EXPECT_EQ(c.outcomes[k].error().to_string(), b.outcomes[k].error().to_string());
      continue;
    }
    // Each object's pipeline runs on one thread: the same arithmetic in the
    // same order, so the same bits.
    EXPECT_EQ(c.outcomes[k].value().fit.orbit.coordinates(0), b.outcomes[k].value().fit.orbit.coordinates(0)) << k;
  }

  // An empty set: no objects, every seed unmatched.
  const BatchDetermination empty = determine_batch(context(), {}, {}, &seeds, config);
  EXPECT_TRUE(empty.object_ids.empty());
  EXPECT_TRUE(empty.outcomes.empty());
  EXPECT_EQ(empty.unmatched_orbit_ids, (std::vector<std::string>{"A", "A1", "B", "nobody"}));
}

TEST(DetermineBatch, GroupsByPermanentThenProvisionalThenTrackletId) {
  std::vector<Observation> obs(4);
  obs[0].set(Text::permID, "433");
  obs[0].set(Text::provID, "1898 DQ");
  obs[1].set(Text::permID, "433");
  obs[1].set(Text::provID, "A898 PA");
  obs[2].set(Text::provID, "1898 DQ");
  obs[3].set(Text::trkSub, "\xff" "x");
  obs[0].set(Text::obsID, "0");
  obs[1].set(Text::obsID, "1");
  obs[2].set(Text::obsID, "2");
  obs[3].set(Text::obsID, "3");
  const auto groups = group_by_object(obs, {});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].object_id, "1898 DQ");
  EXPECT_EQ(groups[1].object_id, "433");
  ASSERT_EQ(groups[1].observations.size(), 2u);
  EXPECT_EQ(*groups[1].observations[1].obsID(), "1");
  // Bytes compare as unsigned: 0xff sorts after every ASCII id.
  EXPECT_EQ(groups[2].object_id, "\xff" "x");
}

}}  // namespace
}  // namespace morvek
