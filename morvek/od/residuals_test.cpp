/*
 * Checks the residual code in the order its data flows. optical_residual_entry turns one observed
 * and predicted direction into residuals in radians, a chi-square and an along/cross-track split;
 * build_residual_records pairs such entries by position with observations and optional side lists
 * and converts to arcseconds; FitStatistics::from_residuals and ResidualAcceptability::assess then
 * reduce rows to summary figures and pass/fail answers. The statistics tests build their rows by
 * hand, so they do not depend on the first two stages. Exact comparisons pin results that must
 * match bit for bit, while tolerances are used where the expected value is reached by a different
 * sequence of roundings.
 */
#include "morvek/od/residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// Doubles as the expected position angle of cases that have none; it must never reach an equality
// check, because NaN compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Leaves the measured angles unset: the record test takes its residuals from separately built
// entries and reads only identity, station, catalogue and epoch from here.
FitObservation optical_obs(std::string id, std::string station, std::optional<std::string> cat, double mjd) {
  OpticalPayload p;
  p.station = std::move(station);
  p.ast_cat = std::move(cat);
  return FitObservation{std::nullopt, p, std::move(id), std::nullopt, trelline::Epoch::from_mjd_tdb(mjd)};
}

// Transmitter and receiver differ on purpose of the check further down: the row built from this
// observation must report the receiver, "-25", as its station code.
FitObservation radar_obs(std::string id, double mjd) {
  RadarPayload p;
  p.transmitter = "-14";
  p.receiver = "-25";
  p.value = 1.0;
  p.sigma = 1e-6;
  p.frequency_hz = 8.56e9;
  return FitObservation{std::nullopt, RadarDelayPayload{p}, std::move(id), std::nullopt,
                        trelline::Epoch::from_mjd_tdb(mjd)};
}

// A selected row with the given residuals (arcsec), chi2 and covariance.
ObservationResidual row(double ra, double dec, double chi2, std::optional<Mat2> cov = Mat2{1.0, 0.0, 0.0, 1.0},
                        bool selected = true) {
  ObservationResidual r;
  r.residual_cov = cov;
  r.ra_residual_arcsec = ra;
  r.dec_residual_arcsec = dec;
  r.chi2 = chi2;
  // Each row brings two degrees of freedom whatever its residuals are, so the expected totals
  // below are 2 per counted row minus the number of solved parameters.
  r.dof = 2;
  r.selected = selected;
  return r;
}

// Sets just the two offsets, on a copy of the row. A row that does not pass through here has no
// track at all, which is how the statistics cases represent a stationary object.
ObservationResidual with_track(ObservationResidual r, double along, double cross) {
  TrackResidual t;
  t.along_track_arcsec = along;
  t.cross_track_arcsec = cross;
  r.track = t;
  return r;
}

// --- one observation's entry ---------------------------------------------

TEST(OpticalResidualEntry, RightAscensionWrapsIntoHalfOpenInterval) {
  // Unit weight, and the call below passes zero for both declinations and both rates. The cosine
  // factor is then 1 and ra_residual is the bare wrapped difference.
  const Matrix2 w = {1.0, 0.0, 0.0, 1.0};
  struct Case {
    const char* name;
    double observed, predicted, expected;
  };
  const Case cases[] = {
      // Across 0 / 2 pi the short way round, not -2 pi + 0.0002.
      {"just past zero against just below two pi", 0.0001, kTwoPi - 0.0001, 0.0002},
      {"just below two pi against just past zero", kTwoPi - 0.0001, 0.0001, -0.0002},
      // A difference of exactly -pi lands on +pi, the closed end.
      {"exactly minus pi", 0.0, kPi, kPi},
      {"exactly plus pi", kPi, 0.0, kPi},
      {"plain small difference", 1.25, 1.0, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments run observed RA and declination, predicted RA and declination, RA and declination
    // rates, then the weight matrix. Swapping the two pairs would flip the sign of each residual.
    const OpticalResidualEntry e = optical_residual_entry(c.observed, 0.0, c.predicted, 0.0, 0.0, 0.0, w);
    // Differences of values near 2 pi lose the last bits of 2 pi itself.
    EXPECT_NEAR(e.ra_residual, c.expected, 4e-16 * kTwoPi);
    // The tolerance above would let a result slip past pi by a rounding error; these two bounds do
    // not. The interval is open at -pi and closed at +pi, so a half-turn has a single
    // representation.
    EXPECT_GT(e.ra_residual, -kPi);
    EXPECT_LE(e.ra_residual, kPi);
  }
}

TEST(OpticalResidualEntry, ChiSquareTrackAndCosines) {
  // Observed declination 0.5, predicted 0.4: the RA residual takes the
  // observed cosine, the east rate the predicted one.
  const double dra = 2e-6, dec_obs = 0.5, dec_pred = 0.4, ra_rate = 3e-3, dec_rate = -1e-3;
  // The off-diagonal term makes the cross product count: chi2 gains 2 * 1e10 * x * y. The
  // determinant is 36e20 - 1e20 = 3.5e21, so the matrix inverts and a covariance is expected.
  const Matrix2 w = {4e10, 1e10, 1e10, 9e10};
  const OpticalResidualEntry e = optical_residual_entry(1.0 + dra, dec_obs, 1.0, dec_pred, ra_rate, dec_rate, w);
  const double x = dra * std::cos(dec_obs), y = dec_obs - dec_pred;
  // One rounding in the difference of 1 + dra and 1 (ulp of 1 over dra).
  EXPECT_NEAR(e.ra_residual, x, 1e-9 * std::abs(x));
  // Exact, because the declination residual is a single subtraction with neither a wrap nor a
  // cosine.
  EXPECT_EQ(e.dec_residual, y);
  const double chi2 = 4e10 * x * x + 2e10 * x * y + 9e10 * y * y;
  EXPECT_NEAR(e.chi2, chi2, 1e-9 * chi2);  // same sum in another order, plus the RA rounding above
  EXPECT_EQ(e.dof, 2u);
  EXPECT_NEAR(e.probability, std::exp(-e.chi2 / 2), 1e-14);  // closed form of the two-dof tail
  ASSERT_EQ(e.track_status, OpticalResidualEntry::TrackStatus::WithCovariance);

  // The angle is measured from north towards east, hence atan2(east, north). Here east is about
  // 2.76e-3 and north -1e-3, which gives roughly 110 degrees, so swapped arguments or a lost sign
  // would show.
  const double east = std::cos(dec_pred) * ra_rate, north = dec_rate;
  EXPECT_NEAR(e.position_angle, std::atan2(east, north), 1e-15);
  // A rotation keeps the length of the residual and the trace of C.
  EXPECT_NEAR(std::hypot(e.along_track, e.cross_track), std::hypot(x, y), 1e-15 * std::hypot(x, y));
  // Along-track is the projection on the direction of motion.
  const double r = std::hypot(east, north);
  // The tolerance scales with y because the declination residual, 0.1, dwarfs the RA one of about
  // 1.8e-6.
  EXPECT_NEAR(e.along_track, (x * east + y * north) / r, 1e-15 * std::abs(y));
  ASSERT_TRUE(e.residual_covariance.has_value());
  const Matrix2& c = *e.residual_covariance;
  const double det = 4e10 * 9e10 - 1e10 * 1e10;
  // The covariance is the inverse of the weight: diagonal entries swap places and the off-diagonal
  // changes sign, all over det. This first entry is 9e10 / 3.5e21, about 2.57e-11.
  EXPECT_NEAR(c[0], 9e10 / det, 1e-14 * c[0]);  // closed-form 2x2 inverse, a few roundings
  EXPECT_NEAR(c[1], -1e10 / det, 1e-14 * c[0]);
  const Matrix2& ac = e.along_cross_covariance;
  EXPECT_NEAR(ac[0] + ac[3], c[0] + c[3], 1e-14 * c[0]);
  // The rotated matrix has to be symmetric to the last bit, not merely within rounding.
  EXPECT_EQ(ac[1], ac[2]);
  // A rotation preserves the determinant as well as the trace. The subtraction cancels part of the
  // product, so the tolerance is looser and scaled by c[0] * c[3].
  EXPECT_NEAR(ac[0] * ac[3] - ac[1] * ac[2], c[0] * c[3] - c[1] * c[2], 1e-13 * c[0] * c[3]);
  EXPECT_EQ(e.along_sigma, std::sqrt(ac[0]));
  EXPECT_EQ(e.cross_sigma, std::sqrt(ac[3]));
}

TEST(OpticalResidualEntry, TrackStatuses) {
  const Matrix2 regular = {1e10, 0.0, 0.0, 1e10};
  // Determinant 1e20 - 1e20 = 0, so no covariance can be formed although the weight still defines
  // a chi-square.
  const Matrix2 singular = {1e10, 1e10, 1e10, 1e10};
  struct Case {
    const char* name;
    Matrix2 w;
    double ra_rate, dec_rate;
    OpticalResidualEntry::TrackStatus status;
    double position_angle;
  };
  // The first three cases have no usable direction of motion: zero, a rate under the floor, and
  // NaN, which must be treated like no motion instead of spreading into the angle. The last three
  // do have one, and the singular weight costs them the covariance but not the position angle.
  const Case cases[] = {
      {"stationary", regular, 0.0, 0.0, OpticalResidualEntry::TrackStatus::NoMotion, kNaN},
      {"below the motion floor", regular, 1e-21, 0.0, OpticalResidualEntry::TrackStatus::NoMotion, kNaN},
      {"NaN rate", regular, kNaN, 0.0, OpticalResidualEntry::TrackStatus::NoMotion, kNaN},
      {"due east", regular, 1e-3, 0.0, OpticalResidualEntry::TrackStatus::WithCovariance, kPi / 2},
      {"due north", regular, 0.0, 1e-3, OpticalResidualEntry::TrackStatus::WithCovariance, 0.0},
      {"singular weight", singular, 1e-3, 0.0, OpticalResidualEntry::TrackStatus::NoCovariance, kPi / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both residuals come out near 1e-6. With the singular weight chi2 is 1e10 * (1e-6 + 1e-6)^2 =
    // 0.04, finite even though the weight has no inverse.
    const OpticalResidualEntry e = optical_residual_entry(1.0 + 1e-6, 0.0, 1.0, -1e-6, c.ra_rate, c.dec_rate, c.w);
    EXPECT_EQ(e.track_status, c.status);
    EXPECT_TRUE(e.flag);
    // Must come before the angle comparison, since the expected value in these cases is NaN and
    // EXPECT_EQ would fail on it.
    if (c.status == OpticalResidualEntry::TrackStatus::NoMotion) continue;
    EXPECT_EQ(e.position_angle, c.position_angle);
    // Missing sigmas are reported as NaN rather than 0, so they cannot be mistaken for a perfect
    // measurement.
    if (c.status == OpticalResidualEntry::TrackStatus::NoCovariance) {
      EXPECT_FALSE(e.residual_covariance.has_value());
      EXPECT_TRUE(std::isnan(e.along_sigma));
      EXPECT_TRUE(std::isnan(e.cross_sigma));
      EXPECT_TRUE(std::isfinite(e.chi2));  // still a usable chi-square
    }
  }
}

// --- records ---------------------------------------------------------------

TEST(BuildResidualRecords, ScalesCopiesAndTakesShorterListsAsAbsent) {
  const std::vector<FitObservation> obs = {optical_obs("a", "F51", "V", 60000.25),
                                           optical_obs("b", "568", std::nullopt, 60001.5),
                                           radar_obs("c", 60002.0)};
  const Matrix2 w = {1e10, 0.0, 0.0, 4e10};
  // One entry per branch of the track handling: moving with an invertible weight, stationary, and
  // moving with a singular weight.
  std::vector<OpticalResidualEntry> entries = {
      optical_residual_entry(1.0 + 1e-6, 0.1, 1.0, 0.1 - 2e-6, 1e-3, 1e-3, w),
      optical_residual_entry(1.0, 0.1, 1.0, 0.1, 0.0, 0.0, w),
      optical_residual_entry(1.0, 0.1, 1.0, 0.1, 1e-3, 0.0, {1.0, 1.0, 1.0, 1.0}),
  };
  RejectionDecision d;
  d.reason = ExclusionReason::Kind::chi_squared;
  d.accepted = false;
  ObservationInfluence inf;
  inf.leverage = 0.25;
  // The side lists have deliberately unequal lengths: one decision, two influences, one flag,
  // three weightings. Row i takes element i of a list if it exists and otherwise goes without.
  const std::vector<RejectionDecision> decisions = {d};
  const std::vector<ObservationInfluence> influences = {inf, inf};
  // A plain array gives contiguous bools; std::vector<bool> packs its bits and could not be viewed
  // that way.
  const bool flags[] = {false};
  WeightProvenance prov;
  const std::vector<WeightProvenance> weighting = {prov, prov, prov};

  const auto rows = build_residual_records(obs, entries, decisions, influences, flags, weighting);
  ASSERT_EQ(rows.size(), 3u);
  const ObservationResidual& r0 = rows[0];
  // Exact, so the conversion has to be one multiplication by this very constant; dividing by its
  // reciprocal could differ in the last bit.
  EXPECT_EQ(r0.ra_residual_arcsec, entries[0].ra_residual * 206264.80624709636);
  EXPECT_EQ(r0.dec_residual_arcsec, entries[0].dec_residual * 206264.80624709636);
  ASSERT_TRUE(r0.residual_cov.has_value());
  // 1e-10 rad^2 is 4.2545170296152 arcsec^2.
  EXPECT_NEAR((*r0.residual_cov)[0], 4.254517029615221, 1e-15 * 4.3);
  EXPECT_EQ(r0.chi2, entries[0].chi2);
  EXPECT_EQ(r0.dof, 2u);
  ASSERT_TRUE(r0.rejection.has_value());
  EXPECT_EQ(r0.rejection->reason, ExclusionReason::Kind::chi_squared);
  ASSERT_TRUE(r0.influence.has_value());
  EXPECT_EQ(r0.influence->leverage, 0.25);
  ASSERT_TRUE(r0.track.has_value());
  EXPECT_EQ(r0.track->covariance, TrackResidual::Covariance::With);
  // The cosine of 0.1 is about 0.995, so equal rates give atan(0.995), about 44.86 degrees, inside
  // the 0.2 degree margin around 45. The next check pins the exact value.
  EXPECT_NEAR(r0.track->track_position_angle_deg, 45.0 - 0.0, 0.2);  // north-east motion at dec 0.1
  EXPECT_EQ(r0.track->track_position_angle_deg, entries[0].position_angle * 57.29577951308232);
  EXPECT_EQ(r0.obs_id, "a");
  EXPECT_EQ(r0.obs_code, "F51");
  EXPECT_EQ(r0.ast_cat, std::optional<std::string>("V"));
  EXPECT_EQ(r0.obs_epoch, 60000.25);
  EXPECT_FALSE(r0.selected);  // its flag
  EXPECT_FALSE(r0.radar.has_value());

  const ObservationResidual& r1 = rows[1];
  EXPECT_FALSE(r1.rejection.has_value());  // the decision list was shorter
  EXPECT_TRUE(r1.influence.has_value());
  EXPECT_FALSE(r1.track.has_value());  // stationary
  EXPECT_TRUE(r1.selected);            // no flag: the entry's
  EXPECT_FALSE(r1.ast_cat.has_value());

  // Index 2 lies past the end of the influence list. The entry is an optical one joined to a radar
  // observation, which works because pairing goes by position alone.
  const ObservationResidual& r2 = rows[2];
  EXPECT_FALSE(r2.influence.has_value());
  EXPECT_FALSE(r2.residual_cov.has_value());
  ASSERT_TRUE(r2.track.has_value());
  EXPECT_EQ(r2.track->covariance, TrackResidual::Covariance::Without);
  EXPECT_TRUE(std::isnan(r2.track->along_track_error_arcsec));
  EXPECT_TRUE(std::isnan(r2.track->cross_track_error_arcsec));
  EXPECT_EQ(r2.obs_code, "-25");
  EXPECT_FALSE(r2.ast_cat.has_value());  // only optical rows carry one

  // Unlike a short side list, a count of entries that differs from the count of observations, here
  // 3 against 2, is an error and throws.
  EXPECT_THROW(build_residual_records(std::span(obs).first(2), entries, {}, {}, {}, {}), trelline::FatalError);
}

// --- statistics and the three tests ----------------------------------------

TEST(FitStatistics, TableOfCases) {
  const AcceptabilityThresholds thresholds;  // 3, 1 arcsec, 3
  struct Case {
    const char* name;
    std::vector<ObservationResidual> rows;
    std::uint64_t n_solved;
    std::function<void(const FitStatistics&, const ResidualAcceptability&)> check;
  };
  std::vector<ObservationResidual> eight;
  // RA residuals run from 0.1 to 0.8 and declination from 0 to -0.35. A chi2 of 1.5 is exact in
  // binary, so the sums can be compared for equality.
  for (int i = 0; i < 8; ++i) eight.push_back(row(0.1 * (i + 1), -0.05 * i, 1.5));
  std::vector<ObservationResidual> four(eight.begin(), eight.begin() + 4);
  std::vector<Case> cases;
  // Eight rows give 8 * 2 - 6 = 10 degrees of freedom and chi2 8 * 1.5 = 12, hence 1.2, under the
  // threshold of 3.
  cases.push_back({"eight rows, six solved: dof 10", eight, 6, [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_EQ(s.num_obs, 8u);
                     EXPECT_EQ(s.num_selected, 8u);
                     EXPECT_EQ(s.dof, 10u);
                     EXPECT_EQ(s.chi2, 12.0);
                     EXPECT_EQ(s.reduced_chi2, 1.2);
                     EXPECT_TRUE(a.reduced_chi2_ok);
                     // rms of 0.1..0.8: sqrt(2.04 / 8); mean 0.45; sample std sqrt(0.42 / 7).
                     EXPECT_NEAR(s.rms_ra, std::sqrt(2.04 / 8), 1e-15);
                     EXPECT_NEAR(s.mean_ra, 0.45, 1e-15);
                     EXPECT_NEAR(s.std_ra, std::sqrt(0.42 / 7), 1e-15);
                     EXPECT_NEAR(s.weighted_rms_ra, s.rms_ra, 1e-15);  // unit variances
                   }});
  // 4 * 2 - 9 would be negative; the unsigned count has to stop at 0 instead of wrapping round.
  // The reduced value is then NaN, and an undefined value fails the test.
  cases.push_back({"four rows, nine solved: dof 0", four, 9, [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_EQ(s.dof, 0u);
                     EXPECT_TRUE(std::isnan(s.reduced_chi2));
                     EXPECT_TRUE(std::isnan(a.reduced_chi2_value));
                     EXPECT_FALSE(a.reduced_chi2_ok);
                   }});
  // The sample deviation divides by n - 1, which is 0 for a single value, so it is NaN while mean
  // and RMS remain defined.
  cases.push_back({"one value per coordinate", {row(-0.3, 0.2, 1.0)}, 0,
                   [](const FitStatistics& s, const ResidualAcceptability&) {
                     EXPECT_EQ(s.rms_ra, 0.3);
                     EXPECT_EQ(s.mean_ra, -0.3);
                     EXPECT_TRUE(std::isnan(s.std_ra));
                     EXPECT_TRUE(std::isnan(s.std_dec));
                     EXPECT_NEAR(s.rms_combined, std::sqrt((0.09 + 0.04) / 2), 1e-16);
                   }});
  cases.push_back({"all rejected",
                   {row(0.1, 0.1, 1.0, Mat2{1, 0, 0, 1}, false), row(0.2, 0.2, 2.0, Mat2{1, 0, 0, 1}, false)},
                   0, [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_EQ(s.num_obs, 2u);
                     EXPECT_EQ(s.num_selected, 0u);
                     EXPECT_EQ(s.num_rejected, 2u);
                     EXPECT_EQ(s.chi2, 0.0);
                     // The equality above accepts either zero, so the sign needs its own check.
                     // Negative zero is the true neutral start of a sum: adding any x to it gives
                     // x back, sign included.
                     EXPECT_TRUE(std::signbit(s.chi2));  // the empty sum, -0.0
                     EXPECT_EQ(s.dof, 0u);
                     EXPECT_TRUE(std::isnan(s.reduced_chi2));
                     for (double v : {s.rms_ra, s.rms_dec, s.rms_combined, s.weighted_rms_ra, s.weighted_rms_dec,
                                      s.weighted_rms_combined, s.mean_ra, s.std_dec, s.rms_along_track,
                                      s.rms_cross_track}) {
                       EXPECT_TRUE(std::isnan(v));
                     }
                     EXPECT_FALSE(a.reduced_chi2_ok);
                     EXPECT_FALSE(a.rms_ok);
                     // The isotropy test passes when it has no ratio to judge, whereas the other
                     // two fail when their value is NaN.
                     EXPECT_TRUE(a.residual_isotropy_ok);
                   }});
  // A coordinate with no finite values must not spoil the other one: the acceptance value rests on
  // RA alone.
  cases.push_back({"RMS with a NaN operand", {row(0.4, kNaN, 1.0), row(-0.4, kNaN, 1.0)}, 0,
                   [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_EQ(s.rms_ra, 0.4);
                     EXPECT_TRUE(std::isnan(s.rms_dec));
                     EXPECT_EQ(a.rms_value_arcsec, 0.4);
                     EXPECT_TRUE(a.rms_ok);
                     EXPECT_EQ(s.rms_combined, 0.4);  // only the finite components count
                   }});
  // Dividing by a zero cross-track RMS would give infinity and fail the object; the ratio is
  // instead left undefined, and isotropy passes.
  cases.push_back({"cross-track zero", {with_track(row(0.5, 0.0, 1.0), 0.5, 0.0)}, 0,
                   [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_EQ(s.rms_along_track, 0.5);
                     EXPECT_EQ(s.rms_cross_track, 0.0);
                     EXPECT_TRUE(std::isnan(a.at_ct_ratio_value));
                     EXPECT_TRUE(a.residual_isotropy_ok);
                   }});
  cases.push_back({"anisotropic track", {with_track(row(1.0, 0.0, 1.0), 0.8, 0.2), with_track(row(1.0, 0.0, 1.0), 0.8, 0.2)},
                   0, [](const FitStatistics& s, const ResidualAcceptability& a) {
                     EXPECT_NEAR(a.at_ct_ratio_value, 4.0, 1e-15);  // max(A/X, X/A), one rounding
                     EXPECT_FALSE(a.residual_isotropy_ok);
                     EXPECT_EQ(s.rms_ra, 1.0);
                     EXPECT_TRUE(a.rms_ok);  // equal to the threshold is not above it
                   }});
  cases.push_back({"stationary and non-finite rows",
                   {with_track(row(0.3, 0.0, 1.0), 0.3, 0.4), row(9.0, 9.0, 1.0),
                    row(kNaN, kNaN, kNaN, Mat2{1, 0, 0, 1}, false), row(0.1, 0.1, kInf)},
                   0, [](const FitStatistics& s, const ResidualAcceptability&) {
                     // Only the row with a track counts in the track RMS.
                     EXPECT_EQ(s.rms_along_track, 0.3);
                     EXPECT_EQ(s.rms_cross_track, 0.4);
                     // An infinite chi2 on a selected row adds neither value nor dof.
                     EXPECT_EQ(s.chi2, 2.0);
                     EXPECT_EQ(s.dof, 4u);
                     // The row with infinite chi2 still counts as selected, so three selected rows
                     // go with four degrees of freedom, not six.
                     EXPECT_EQ(s.num_selected, 3u);
                   }});
  // The first row has an RA variance of 4 and a declination variance of 0, the second no
  // covariance. Only the first RA value can be weighted, yet the plain RMS still uses both rows:
  // (4 + 9) / 2 = 6.5.
  cases.push_back({"weighted rms skips rows without a usable variance",
                   {row(2.0, 1.0, 1.0, Mat2{4.0, 0.0, 0.0, 0.0}), row(3.0, 3.0, 1.0, std::nullopt)}, 0,
                   [](const FitStatistics& s, const ResidualAcceptability&) {
                     EXPECT_EQ(s.weighted_rms_ra, 1.0);  // sqrt(4 / 4 / 1)
                     EXPECT_TRUE(std::isnan(s.weighted_rms_dec));
                     EXPECT_EQ(s.weighted_rms_combined, 1.0);
                     EXPECT_NEAR(s.rms_ra, std::sqrt(6.5), 1e-15);
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FitStatistics s = FitStatistics::from_residuals(c.rows, c.n_solved);
    const ResidualAcceptability a = ResidualAcceptability::assess(s, thresholds);
    // The thresholds are echoed into the result in each case, including those whose measured value
    // is NaN.
    EXPECT_EQ(a.reduced_chi2_threshold, thresholds.reduced_chi2);
    EXPECT_EQ(a.rms_threshold_arcsec, thresholds.rms_arcsec);
    EXPECT_EQ(a.at_ct_ratio_threshold, thresholds.at_ct_ratio);
    c.check(s, a);
  }
}

TEST(CoordinateStatistics, MatchesTheStatisticsPerCoordinate) {
  // The NaN declination in the middle row is skipped, leaving -0.2 and 0.4 with mean 0.1.
  const std::vector<ObservationResidual> rows = {row(0.1, -0.2, 1.0), row(0.7, kNaN, 1.0), row(-0.2, 0.4, 1.0)};
  // The pointers refer into rows, which is const and outlives them, so no reallocation can
  // invalidate them.
  std::vector<const ObservationResidual*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  const FitStatistics s = FitStatistics::from_residuals(rows, 0);
  // Index 1 selects declination. Its RMS must equal the one in the full statistics exactly.
  const CoordinateStatistics dec = coordinate_statistics(ptrs, 1);
  EXPECT_EQ(dec.rms, s.rms_dec);
  EXPECT_NEAR(dec.mean, 0.1, 1e-16);
  EXPECT_NEAR(dec.std, std::sqrt(0.18), 1e-15);  // (0.09 + 0.09) / (2 - 1)
  const CoordinateStatistics none = coordinate_statistics({}, 0);
  EXPECT_TRUE(std::isnan(none.rms) && std::isnan(none.mean) && std::isnan(none.std) && std::isnan(none.weighted_rms));
}

}}  // namespace
}  // namespace morvek
