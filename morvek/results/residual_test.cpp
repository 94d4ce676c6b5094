#include "morvek/results/residual.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every bit of a double, so that NaN fields compare too.
std::string bits(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}
template <typename T>
std::string opt(const std::optional<T>& o, std::string (*show)(const T&)) {
  return o ? "some(" + show(*o) + ")" : "none";
}
std::string show_double(const double& x) { return bits(x); }
std::string show_text(const std::string& s) { return "\"" + s + "\""; }
template <std::size_t N>
std::string show_array(const std::array<double, N>& a) {
  std::string s = "[";
  for (const double x : a) s += bits(x) + " ";
  return s + "]";
}

// The whole record as text, every field and every bit, in declared order:
// two records print the same exactly when a copy is faithful.
std::string describe(const ObservationResidual& r) {
  std::string s = "cov " + opt<Mat2>(r.residual_cov, show_array<4>);
  s += " ra " + bits(r.ra_residual_arcsec) + " dec " + bits(r.dec_residual_arcsec) + " chi2 " + bits(r.chi2);
  s += " dof " + std::to_string(r.dof) + " p " + bits(r.probability);
  if (r.influence) {
    const ObservationInfluence& i = *r.influence;
    s += " influence " + show_array(i.information) + show_array(i.hat_block) + bits(i.leverage) + " " +
         bits(i.information_loss) + " " + bits(i.cooks_distance) + " " + bits(i.fractional_information);
  } else {
    s += " influence none";
  }
  if (r.radar) {
    const RadarResidual& d = *r.radar;
    s += " radar " + std::to_string(static_cast<int>(d.radar_kind)) + " " + opt(d.radar_variance, show_double) + " " +
         bits(d.radar_residual) + " " + bits(d.radar_chi2) + " " + std::to_string(d.radar_dof) + " " +
         bits(d.radar_probability);
  } else {
    s += " radar none";
  }
  if (r.rejection) {
    const RejectionDecision& d = *r.rejection;
    s += " rejection " + opt(d.information_loss, show_double) + " " + opt(d.effective_threshold, show_double) + " " +
         std::string(exclusion_reason_name(d.reason.kind)) + " \"" + d.reason.message + "\" " + bits(d.criterion) +
         " " + bits(d.threshold) + (d.accepted ? " accepted" : " refused");
  } else {
    s += " rejection none";
  }
  if (r.track) {
    const TrackResidual& t = *r.track;
    s += " track " + std::to_string(static_cast<int>(t.covariance)) + " " +
         show_array(t.along_cross_covariance_arcsec2) + bits(t.along_track_arcsec) + " " + bits(t.cross_track_arcsec) +
         " " + bits(t.along_track_error_arcsec) + " " + bits(t.cross_track_error_arcsec) + " " +
         bits(t.track_position_angle_deg);
  } else {
    s += " track none";
  }
  const WeightProvenance& w = r.fit_detail.weighting;
  if (w.sigma_assignment) {
    const SigmaAssignment& a = *w.sigma_assignment;
    s += " sigma " + std::to_string(static_cast<int>(a.source)) + " \"" + a.obs_code + "\" " + bits(a.sigma_ra_arcsec) +
         " " + bits(a.sigma_dec_arcsec) + (a.raised_ra ? " r" : " -") + (a.raised_dec ? "r" : "-");
  } else {
    s += " sigma none";
  }
  if (w.rule_scaling) {
    s += " rules";
    for (const std::string& code : w.rule_scaling->obs_codes) s += " \"" + code + "\"";
    s += " " + bits(w.rule_scaling->weight_scale) + " " + bits(w.rule_scaling->sigma_factor);
  } else {
    s += " rules none";
  }
  if (w.nightly_factor) {
    const NightlyFactor& n = *w.nightly_factor;
    s += " night " + std::to_string(n.night_size) + " " + bits(n.sigma_factor) + " " + bits(n.weight_factor) + " " +
         bits(n.max_gap_days) + " " + std::to_string(n.passes);
  } else {
    s += " night none";
  }
  if (r.fit_detail.debiasing) {
    const CatalogueBias& b = *r.fit_detail.debiasing;
    s += " bias \"" + b.catalogue + "\" " + bits(b.ra_bias) + " " + bits(b.dec_bias);
  } else {
    s += " bias none";
  }
  s += " id \"" + r.obs_id + "\" code \"" + r.obs_code + "\" cat " + opt(r.ast_cat, show_text);
  s += " epoch " + bits(r.obs_epoch) + (r.selected ? " selected" : " unselected");
  return s;
}

FitObservation optical(std::string id, std::string station, std::optional<std::string> ast_cat, trelline::Epoch epoch) {
  OpticalPayload p;
  p.station = std::move(station);
  p.ast_cat = std::move(ast_cat);
  p.ra = 1.0;
  p.dec = 0.5;
  p.reported_sigmas = std::pair{0.3, 0.4};
  FitObservation o{std::nullopt, p, std::move(id), std::nullopt, epoch};
  // A catalogue bias on the observation is not a fit's record of one.
  o.catalogue_bias = CatalogueBias{"V", 0.1, 0.2};
  return o;
}

FitObservation radar(std::string id, bool doppler, trelline::Epoch epoch) {
  RadarPayload p;
  p.transmitter = "-14";
  p.receiver = "-25";
  p.value = 12.5;
  p.sigma = 1e-6;
  p.frequency_hz = 8.56e9;
  FitObservationKind kind = RadarDelayPayload{p};
  if (doppler) kind = RadarDopplerPayload{p};
  return FitObservation{std::nullopt, kind, std::move(id), std::nullopt, epoch};
}

trelline::Epoch utc(const char* text) {
  auto e = trelline::Epoch::from_iso_utc(text);
  EXPECT_TRUE(e.ok());
  return *e;
}

TEST(UnevaluatedRow, LeavesEveryResultOutAndKeepsTheObservationsIdentity) {
  const trelline::Epoch utc_epoch = utc("2024-03-01T12:00:00Z");
  // The row's epoch is the epoch's own conversion to TDB, not its UTC date.
  const double utc_as_tdb = utc_epoch.to_tdb()->mjd;
  ASSERT_GT(utc_as_tdb - utc_epoch.mjd, 60.0 / 86400);

  struct Case {
    const char* what;
    FitObservation observation;
    ExclusionReason reason;
    std::string code;
    std::optional<std::string> ast_cat;
    double epoch;
  };
  const Case cases[] = {
      {"optical with a catalogue", optical("o1", "F51", "V", trelline::Epoch::from_mjd_tdb(60000.25)),
       ExclusionReason::Kind::outside_arc, "F51", "V", 60000.25},
      {"optical without a catalogue", optical("", "G96", std::nullopt, utc_epoch),
       ExclusionReason::observer_construction_failed("no site for C57"), "G96", std::nullopt, utc_as_tdb},
      {"radar delay", radar("r1", false, utc_epoch), ExclusionReason::Kind::radar_observations_unsupported, "-25",
       std::nullopt, utc_as_tdb},
      {"radar Doppler", radar("r2", true, trelline::Epoch::from_mjd_tdb(51544.5)), ExclusionReason::Kind::not_evaluated,
       "-25", std::nullopt, 51544.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ObservationResidual row = ObservationResidual::unevaluated(c.observation, c.reason);
    EXPECT_FALSE(row.residual_cov);
    EXPECT_TRUE(std::isnan(row.ra_residual_arcsec));
    EXPECT_TRUE(std::isnan(row.dec_residual_arcsec));
    EXPECT_TRUE(std::isnan(row.chi2));
    EXPECT_TRUE(std::isnan(row.probability));
    EXPECT_EQ(row.dof, 2u);  // radar rows too: nothing was evaluated
    EXPECT_FALSE(row.influence);
    EXPECT_FALSE(row.radar);
    EXPECT_FALSE(row.track);
    EXPECT_FALSE(row.fit_detail.weighting.sigma_assignment);
    EXPECT_FALSE(row.fit_detail.weighting.rule_scaling);
    EXPECT_FALSE(row.fit_detail.weighting.nightly_factor);
    EXPECT_FALSE(row.fit_detail.debiasing);
    ASSERT_TRUE(row.rejection);
    EXPECT_FALSE(row.rejection->information_loss);
    EXPECT_FALSE(row.rejection->effective_threshold);
    EXPECT_EQ(row.rejection->reason, c.reason);
    EXPECT_TRUE(std::isnan(row.rejection->criterion));
    EXPECT_TRUE(std::isnan(row.rejection->threshold));
    EXPECT_FALSE(row.rejection->accepted);
    EXPECT_EQ(row.obs_id, c.observation.obs_id);
    EXPECT_EQ(row.obs_code, c.code);
    EXPECT_EQ(row.ast_cat, c.ast_cat);
    EXPECT_EQ(row.obs_epoch, c.epoch);
    EXPECT_FALSE(row.selected);
  }
}

// A record with every optional present and long texts (held on the heap, so
// that a shallow copy would be caught by the address sanitiser).
ObservationResidual full_record() {
  ObservationResidual r;
  r.residual_cov = Mat2{0.25, 0.01, 0.01, 0.36};
  r.ra_residual_arcsec = 0.4;
  r.dec_residual_arcsec = -0.2;
  r.chi2 = 1.3;
  r.dof = 2;
  r.probability = 0.52;
  ObservationInfluence influence;
  for (std::size_t k = 0; k < influence.information.size(); ++k) influence.information[k] = 0.5 + k;
  influence.hat_block = {0.1, 0.02, 0.02, 0.2};
  influence.leverage = 0.3;
  influence.information_loss = kInf;
  influence.cooks_distance = 0.04;
  influence.fractional_information = 0.05;
  r.influence = influence;
  r.radar = RadarResidual{RadarKind::Doppler, 0.01, 0.05, 0.25, 1, 0.617};
  r.rejection = RejectionDecision{
      0.7,  9.5,  ExclusionReason::observer_construction_failed(std::string(200, 'm') + " observer could not be built"),
      kNaN, kNaN, false};
  r.track = TrackResidual{TrackResidual::Covariance::With, {0.2, -0.03, -0.03, 0.3}, 0.41, -0.19, 0.45, 0.55, 123.5};
  r.fit_detail.weighting.sigma_assignment =
      SigmaAssignment{SigmaSource::StationRule, "station rule of a long code name", 0.5, 0.6, true, false};
  r.fit_detail.weighting.rule_scaling =
      RuleScaling{{"first rule station of a long name", "second rule station of a long name"}, 0.25, 2.0};
  r.fit_detail.weighting.nightly_factor = NightlyFactor{6, 1.2247, 0.6667, 0.5, 1};
  r.fit_detail.debiasing = CatalogueBias{"catalogue code longer than any small-string buffer", 0.03, -0.04};
  r.obs_id = std::string(100, 'i');
  r.obs_code = "a station code longer than any small-string buffer";
  r.ast_cat = std::string(64, 'c');
  r.obs_epoch = 60123.625;
  r.selected = true;
  return r;
}

TEST(CloneOfARow, IsFaithfulAndOutlivesItsSource) {
  auto source = std::make_unique<ObservationResidual>(full_record());
  const std::string before = describe(*source);
  ObservationResidual copy = source->clone();
  EXPECT_EQ(describe(copy), before);

  // Changing the copy's texts and lists leaves the source alone.
  copy.obs_id += "x";
  copy.rejection->reason.message[0] = 'X';
  copy.fit_detail.weighting.rule_scaling->obs_codes.push_back("F51");
  copy.fit_detail.debiasing->catalogue.clear();
  EXPECT_EQ(describe(*source), before);

  // Dropping the source leaves the copy intact, the failure message with it.
  const ObservationResidual kept = source->clone();
  source.reset();
  EXPECT_EQ(describe(kept), before);
  EXPECT_EQ(kept.rejection->reason.kind, ExclusionReason::Kind::observer_construction_failed);
  EXPECT_EQ(kept.rejection->reason.message, std::string(200, 'm') + " observer could not be built");
}

TEST(CloneOfARow, KeepsAbsenceAndEmptiness) {
  auto source = std::make_unique<ObservationResidual>(ObservationResidual::unevaluated(
      optical("", "", std::nullopt, trelline::Epoch::from_mjd_tdb(60000)), ExclusionReason::Kind::not_evaluated));
  const std::string before = describe(*source);
  const ObservationResidual copy = source->clone();
  source.reset();
  EXPECT_EQ(describe(copy), before);
  EXPECT_TRUE(copy.obs_id.empty());
  EXPECT_TRUE(copy.obs_code.empty());
  EXPECT_FALSE(copy.ast_cat);
  EXPECT_FALSE(copy.radar);
}

ObservationResidual row_at(double epoch, std::string id) {
  ObservationResidual r;
  r.obs_epoch = epoch;
  r.obs_id = std::move(id);
  return r;
}

std::vector<std::string> ids(const std::vector<ObservationResidual>& rows) {
  std::vector<std::string> out;
  for (const ObservationResidual& r : rows) out.push_back(r.obs_id);
  return out;
}

TEST(SortByEpoch, AscendingWithRowsOfOneEpochInTheirAppendedOrder) {
  // As a determination appends them: the fit's rows (here in reverse epoch
  // order), then set-aside rows and radar copies, some at the fit's epochs.
  // Enough rows that a sort must merge runs, not only insert.
  std::vector<ObservationResidual> rows;
  const int n = 13;
  for (int k = n - 1; k >= 0; --k) rows.push_back(row_at(60000 + k, "fit" + std::to_string(k)));
  for (int k = n - 1; k >= 0; k -= 2) rows.push_back(row_at(60000 + k, "aside" + std::to_string(k)));
  for (int k = n - 1; k >= 0; k -= 3) rows.push_back(row_at(60000 + k, "radar" + std::to_string(k)));
  rows.push_back(row_at(59999.5, "first"));
  ASSERT_GE(rows.size(), 21u);

  std::vector<std::string> expected{"first"};
  for (int k = 0; k < n; ++k) {
    expected.push_back("fit" + std::to_string(k));
    if ((n - 1 - k) % 2 == 0) expected.push_back("aside" + std::to_string(k));
    if ((n - 1 - k) % 3 == 0) expected.push_back("radar" + std::to_string(k));
  }
  sort_residuals_by_epoch(rows);
  EXPECT_EQ(ids(rows), expected);
}

TEST(SortByEpoch, AFitRowStaysAheadOfASetAsideRowOfItsEpoch) {
  std::vector<ObservationResidual> rows{row_at(60001, "fit"), row_at(60000, "earlier"), row_at(60001, "aside")};
  sort_residuals_by_epoch(rows);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"earlier", "fit", "aside"}));
}

TEST(SortByEpoch, EmptyAndSingleListsStayAsTheyAre) {
  std::vector<ObservationResidual> none;
  sort_residuals_by_epoch(none);
  EXPECT_TRUE(none.empty());
  std::vector<ObservationResidual> one{full_record()};
  const std::string before = describe(one[0]);
  sort_residuals_by_epoch(one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(describe(one[0]), before);
}

TEST(ResidualCovarianceNumbers, VariancesAndACorrelationOnlyWhereItIsDefined) {
  struct Case {
    const char* what;
    std::optional<Mat2> cov;
    double ra_ra, dec_dec, correlation;  // NaN: expected NaN
  };
  const Case cases[] = {
      {"no covariance", std::nullopt, kNaN, kNaN, kNaN},
      {"plain", Mat2{4.0, 3.0, 3.0, 9.0}, 4.0, 9.0, 0.5},
      {"uncorrelated", Mat2{0.25, 0.0, 0.0, 0.16}, 0.25, 0.16, 0.0},
      {"zero variance", Mat2{0.0, 0.0, 0.0, 1.0}, 0.0, 1.0, kNaN},
      {"negative product", Mat2{-1.0, 0.5, 0.5, 1.0}, -1.0, 1.0, kNaN},
      {"both negative", Mat2{-4.0, 1.0, 1.0, -1.0}, -4.0, -1.0, 0.5},
      {"product overflows", Mat2{1e200, 1.0, 1.0, 1e200}, 1e200, 1e200, kNaN},
      {"infinite variance", Mat2{kInf, 1.0, 1.0, 1.0}, kInf, 1.0, kNaN},
      {"NaN variance", Mat2{kNaN, 1.0, 1.0, 1.0}, kNaN, 1.0, kNaN},
      {"NaN covariance", Mat2{1.0, kNaN, kNaN, 1.0}, 1.0, 1.0, kNaN},
  };
  const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Case& c : cases) {
    const ResidualCovarianceNumbers n = residual_covariance_numbers(c.cov);
    EXPECT_TRUE(same(n.ra_ra, c.ra_ra)) << c.what << ": " << n.ra_ra;
    EXPECT_TRUE(same(n.dec_dec, c.dec_dec)) << c.what << ": " << n.dec_dec;
    EXPECT_TRUE(same(n.correlation, c.correlation)) << c.what << ": " << n.correlation;
  }
}

}}  // namespace
}  // namespace morvek
