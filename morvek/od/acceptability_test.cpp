// The acceptability verdict: one table of cases, each a change to a fit
// that passes everything, with both verdicts and the flag it is about.
#include "morvek/od/acceptability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/test_data.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// Checks two steps of judging a fit: the verdicts drawn from its statistics, covariance, state and
// time spans, and the spans themselves as derived from epochs and selection flags. The verdict
// test rebuilds a passing set of inputs for each case, alters it, runs the assessment and compares
// both verdicts before the case's own check. The span test feeds small epoch lists straight to
// arc_spans. The two meet only in their conventions: NaN is the span of an empty selection in
// both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Must match the Sun's GM in the table behind Inputs::gm: half_au_orbit sizes its variance with
// this value, and the result is then held to 1e-12.
constexpr double kMu = 0.00029591220828411956;  // the Sun in the DE440 table, au^3/day^2

// The arguments of one assessment. The table is held by pointer so that a case can swap it;
// whatever it points to has to outlive the call.
struct Inputs {
  bool converged = true;
  FitStatistics statistics;
  trelline::Matrix6 covariance{};
  trelline::CartesianCoordinates state;
  double arc_days = 100.0;
  double selected_arc_days = 90.0;
  double trailing_gap_days = 5.0;
  const trelline::GmTable* gm = &tarsel::testing::de440_gm();
};

// The baseline is a bound orbit with a near 2.16 au. A change to any value here can shift the
// expectations of cases that leave that value alone, such as the 0.4 arcsec RMS.
Inputs good() {
  Inputs in;
  in.statistics.num_obs = 100;
  in.statistics.num_selected = 90;
  in.statistics.reduced_chi2 = 1.1;
  in.statistics.rms_ra = 0.3;
  in.statistics.rms_dec = 0.4;
  in.statistics.rms_along_track = 0.35;
  in.statistics.rms_cross_track = 0.3;
  // Sigmas of 1e-7 au and 1e-9 au/day put sigma(a) below 1e-6 au; the off-diagonal terms stay
  // zero.
  for (int i = 0; i < 6; ++i) in.covariance[i][i] = i < 3 ? 1e-14 : 1e-18;
  in.state.t = trelline::Epoch::from_mjd_tdb(55000.0);
  in.state.origin = trelline::Origin::sun();
  in.state.x = 1.9;
  in.state.y = -1.2;
  in.state.z = -0.4;
  in.state.vx = 0.0062;
  in.state.vy = 0.0089;
  in.state.vz = 0.0021;
  return in;
}

// A circular orbit of a = 0.5 au in the x-y plane whose only sizeable
// uncertainty is in vy, sized so that sigma(a) = 0.001 au (da/dv = 2 a^2 v / mu).
void half_au_orbit(Inputs& in) {
  // Circular speed, about 0.02433 au/day here.
  const double r = 0.5, v = std::sqrt(kMu / r);
  in.state.x = r;
  in.state.y = in.state.z = in.state.vx = in.state.vz = 0.0;
  in.state.vy = v;
  const double da_dv = 2.0 * r * r * v / kMu;
  // Tiny but not zero, because a zero variance fails the covariance check and would cost the case
  // its fit verdict.
  for (int i = 0; i < 6; ++i) in.covariance[i][i] = 1e-30;
  // Index 4 is vy. da/dv is about 41.1, so the sigma is 0.001 / 41.1 = 2.43e-5 au/day, squared
  // into a variance.
  in.covariance[4][4] = std::pow(0.001 / da_dv, 2);
}

TEST(AssessFitAcceptability, Cases) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    bool fit;
    bool extrapolation;
    std::function<void(const FitAcceptability&)> check;
  };
  // For cases whose two verdicts are the whole expectation.
  const auto none = [](const FitAcceptability&) {};
  // Declared ahead of the table because one case captures it by reference and points the inputs at
  // it.
  const trelline::GmTable no_gm;
  // Every case that loses the fit verdict loses extrapolation too; the coverage, gap, selection
  // and sigma(a) cases that fail lose extrapolation alone.
  const Case cases[] = {
      {"everything passes", [](Inputs&) {}, true, true,
       [](const FitAcceptability& a) {
         EXPECT_EQ(a.rms_value_arcsec, 0.4);
         EXPECT_DOUBLE_EQ(a.at_ct_ratio_value, 0.35 / 0.3);
         // Exact comparison holds because 90 / 100 rounds to the same double as the literal 0.9.
         EXPECT_EQ(a.selection_fraction_value, 0.9);
         EXPECT_EQ(a.selected_arc_fraction_value, 0.9);
         EXPECT_TRUE(a.arc_coverage_ok);
         // False while both verdicts are true, so this flag does not gate an optical-only fit.
         EXPECT_FALSE(a.radar_fit_ok);
         // The thresholds are the configured ones.
         EXPECT_EQ(a.reduced_chi2_threshold, 3.0);
         EXPECT_EQ(a.trailing_gap_threshold, 365.25);
         EXPECT_EQ(a.arc_days_threshold, 7.0);
       }},
      {"not converged", [](Inputs& in) { in.converged = false; }, false, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.converged_ok); }},
      {"reduced chi-square NaN", [](Inputs& in) { in.statistics.reduced_chi2 = kNaN; }, false, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.reduced_chi2_ok); }},
      {"reduced chi-square at its maximum", [](Inputs& in) { in.statistics.reduced_chi2 = 3.0; }, true, true, none},
      {"reduced chi-square above", [](Inputs& in) { in.statistics.reduced_chi2 = 3.5; }, false, false, none},
      {"a NaN RMS is ignored beside a finite one", [](Inputs& in) { in.statistics.rms_ra = kNaN; }, true, true,
       [](const FitAcceptability& a) { EXPECT_EQ(a.rms_value_arcsec, 0.4); }},
      {"both RMS NaN", [](Inputs& in) { in.statistics.rms_ra = in.statistics.rms_dec = kNaN; }, false, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.rms_ok); }},
      {"Dec RMS above", [](Inputs& in) { in.statistics.rms_dec = 1.5; }, false, false,
       [](const FitAcceptability& a) { EXPECT_EQ(a.rms_value_arcsec, 1.5); }},
      {"zero cross-track RMS: no ratio, passes", [](Inputs& in) { in.statistics.rms_cross_track = 0.0; }, true, true,
       [](const FitAcceptability& a) {
         // Plain division by zero would give infinity; the value is reported as NaN, and here that
         // NaN passes.
         EXPECT_TRUE(std::isnan(a.at_ct_ratio_value));
         EXPECT_TRUE(a.residual_isotropy_ok);
       }},
      {"cross-track four times along-track", [](Inputs& in) { in.statistics.rms_cross_track = 1.4; }, false, false,
       [](const FitAcceptability& a) {
         // 0.35 / 1.4 is 0.25, yet 4 is expected: the ratio is larger over smaller, so an
         // imbalance either way counts.
         EXPECT_DOUBLE_EQ(a.at_ct_ratio_value, 4.0);
         EXPECT_FALSE(a.residual_isotropy_ok);
       }},
      {"one zero variance", [](Inputs& in) { in.covariance[3][3] = 0.0; }, false, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.covariance_ok); }},
      {"one NaN covariance", [](Inputs& in) { in.covariance[1][4] = kNaN; }, false, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.covariance_ok); }},
      {"a = 0.5 au, sigma(a) = 0.001 au", half_au_orbit, true, true,
       [](const FitAcceptability& a) {
         // Divided by 1 au, not by a; the linear map is exact to rounding.
         EXPECT_NEAR(a.fractional_sigma_a_value, 0.001, 1e-12);
       }},
      {"sigma(a) above its maximum",
       [](Inputs& in) {
         // Has to come first, since it overwrites the whole diagonal, including the entry scaled
         // next.
         half_au_orbit(in);
         in.covariance[4][4] *= 1e6;  // sigma(a) = 1 au
       },
       true, false, [](const FitAcceptability& a) { EXPECT_FALSE(a.fractional_sigma_a_ok); }},
      {"no Keplerian elements", [&](Inputs& in) { in.gm = &no_gm; }, true, false,
       [](const FitAcceptability& a) {
         // Unlike the isotropy ratio, a NaN here fails its flag.
         EXPECT_TRUE(std::isnan(a.fractional_sigma_a_value));
         EXPECT_FALSE(a.fractional_sigma_a_ok);
       }},
      {"whole arc unknown: reported, in neither verdict", [](Inputs& in) { in.arc_days = kNaN; }, true, true,
       [](const FitAcceptability& a) {
         EXPECT_FALSE(a.arc_coverage_ok);
         // With no whole arc to divide by, the share counts as 1 and the 90 selected days still
         // pass.
         EXPECT_EQ(a.selected_arc_fraction_value, 1.0);
       }},
      {"arc shorter than the minimum",
       [](Inputs& in) {
         // Both spans are 3 days, so the share is 1 and only the 7-day minimum can fail.
         in.arc_days = 3.0;
         in.selected_arc_days = 3.0;
       },
       true, false,
       [](const FitAcceptability& a) {
         EXPECT_FALSE(a.arc_coverage_ok);
         EXPECT_FALSE(a.selected_arc_coverage_ok);
       }},
      {"whole span 0, selected span 0",
       [](Inputs& in) {
         in.arc_days = 0.0;
         in.selected_arc_days = 0.0;
       },
       true, false, [](const FitAcceptability& a) { EXPECT_EQ(a.selected_arc_fraction_value, 1.0); }},
      {"selected span too small a share", [](Inputs& in) { in.selected_arc_days = 40.0; }, true, false,
       [](const FitAcceptability& a) {
         // 40 of 100 days: well over the 7-day minimum, so it is the share that fails.
         EXPECT_EQ(a.selected_arc_fraction_value, 0.4);
         EXPECT_FALSE(a.selected_arc_coverage_ok);
       }},
      {"nothing selected",
       [](Inputs& in) {
         // The values arc_spans gives when no row is selected; num_selected stays at 90, so only
         // the spans are under test.
         in.selected_arc_days = kNaN;
         in.trailing_gap_days = kNaN;
       },
       true, false,
       [](const FitAcceptability& a) {
         EXPECT_TRUE(std::isnan(a.selected_arc_fraction_value));
         EXPECT_FALSE(a.trailing_gap_ok);
       }},
      {"trailing gap too long", [](Inputs& in) { in.trailing_gap_days = 400.0; }, true, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.trailing_gap_ok); }},
      {"too few selected", [](Inputs& in) { in.statistics.num_selected = 40; }, true, false,
       [](const FitAcceptability& a) { EXPECT_FALSE(a.selection_fraction_ok); }},
      {"no observations: selection fraction 1",
       [](Inputs& in) { in.statistics.num_obs = in.statistics.num_selected = 0; }, true, true,
       [](const FitAcceptability& a) { EXPECT_EQ(a.selection_fraction_value, 1.0); }},
  };
  const ODConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs each time, so no change leaks into the next case.
    Inputs in = good();
    c.change(in);
    const FitAcceptability a =
        assess_fit_acceptability(in.converged, in.statistics, in.covariance, in.state, config, in.arc_days,
                                 in.selected_arc_days, in.trailing_gap_days, *in.gm);
    EXPECT_EQ(a.fit_acceptable, c.fit);
    EXPECT_EQ(a.extrapolation_acceptable, c.extrapolation);
    c.check(a);
  }
}

// Expected spans are latest minus earliest epoch, over all rows and over selected ones; the
// trailing gap is the latest epoch minus the latest selected one. In the second case, 130 - 100 =
// 30, 110 - 100 = 10 and 130 - 110 = 20, with the epochs deliberately out of order.
TEST(ArcSpans, WholeSelectedAndTrailing) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> epochs;
    std::vector<bool> selected;
    double arc, selected_arc, trailing;  // NaN: expected NaN
  };
  const std::vector<Case> cases = {
      {"all selected", {100.0, 110.0, 130.0}, {true, true, true}, 30.0, 30.0, 0.0},
      {"last rows set aside", {100.0, 130.0, 110.0}, {true, false, true}, 30.0, 10.0, 20.0},
      {"none selected", {100.0, 130.0}, {false, false}, 30.0, kNaN, kNaN},
      {"NaN epochs skipped", {kNaN, 105.0, 125.0, kNaN}, {true, true, true, true}, 20.0, 20.0, 0.0},
      {"one row", {100.0}, {true}, 0.0, 0.0, 0.0},
  };
  // NaN never equals itself, so an expected NaN needs its own branch; the other values are whole
  // days and compare exactly.
  const auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (const Case& c : cases) {
    std::vector<ObservationResidual> rows(c.epochs.size());
    // Only the flag is set on each row; epochs travel in their own vector, paired by index, so
    // both lists of a case need equal length.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].selected = c.selected[i];
    const ArcSpans s = arc_spans(c.epochs, rows);
    EXPECT_TRUE(same(s.arc_days, c.arc)) << c.name << " " << s.arc_days;
    EXPECT_TRUE(same(s.selected_arc_days, c.selected_arc)) << c.name << " " << s.selected_arc_days;
    EXPECT_TRUE(same(s.trailing_gap_days, c.trailing)) << c.name << " " << s.trailing_gap_days;
  }
}

}}  // namespace
}  // namespace morvek
