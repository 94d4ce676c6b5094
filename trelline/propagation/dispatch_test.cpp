// The choice of pipeline over every method and every shape of orbit, the
// refusals' texts, and the widths that have a first-order instance.
#include "trelline/propagation/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using M = UncertaintyMethod;
using R = PipelineRoute;

// One shape of orbit: covariance, wide, Marsden-only, compute_stm.
struct Shape {
  const char* name;
  // marsden_only narrows wide: kMarsden sets both and kOther only wide. That flag alone separates
  // SecondOrderMarsden from RefuseSecondOrderWide in the table below.
  bool has_cov, wide, marsden_only, stm;
};
constexpr Shape kNoCov{"no covariance", false, false, false, false};
// With no covariance the method does not matter: each row expects Plain here without compute_stm
// and FirstOrderStm with it.
constexpr Shape kNoCovStm{"no covariance, compute_stm", false, false, false, true};
constexpr Shape kState{"state covariance only", true, false, false, false};
// Once a covariance is present, compute_stm must not change the route, so each row repeats its
// kState entry for this shape.
constexpr Shape kStateStm{"state covariance only, compute_stm", true, false, false, true};
constexpr Shape kMarsden{"state and Marsden", true, true, true, false};
constexpr Shape kOther{"state and DT, AMRAT or thrust", true, true, false, false};

// Seven methods times six shapes give 42 decisions, each checked for its route and for the flag
// that reports a downgraded Auto.
TEST(Dispatch, EveryMethodAndShape) {
  struct Row {
    const char* method_name;
    UncertaintyMethod method;
    // Expected route per shape in the order kNoCov, kNoCovStm, kState,
    // kStateStm, kMarsden, kOther.
    std::vector<DispatchDecision> expected;
  };
  // The position in this array is the column of Row::expected, so a shape that is added or moved
  // needs the same change in every row.
  const Shape shapes[] = {kNoCov, kNoCovStm, kState, kStateStm, kMarsden, kOther};
  // Auto matches SecondOrder except for kOther, where SecondOrder refuses while Auto falls back to
  // FirstOrderWide and sets auto_second_order_unavailable.
  const Row rows[] = {
      {"FirstOrder",
       {M::FirstOrder{}},
       {{R::Plain}, {R::FirstOrderStm}, {R::FirstOrder}, {R::FirstOrder}, {R::FirstOrderWide}, {R::FirstOrderWide}}},
      {"SigmaPoint",
       {M::SigmaPoint{}},
       {{R::Plain}, {R::FirstOrderStm}, {R::FirstOrder}, {R::FirstOrder}, {R::FirstOrderWide}, {R::FirstOrderWide}}},
      {"SecondOrder",
       {M::SecondOrder{}},
       {{R::Plain},
        {R::FirstOrderStm},
        {R::SecondOrder},
        {R::SecondOrder},
        {R::SecondOrderMarsden},
        {R::RefuseSecondOrderWide}}},
      {"GaussianMixture",
       {M::GaussianMixture{}},
       {{R::Plain},
        {R::FirstOrderStm},
        {R::SecondOrder},
        {R::SecondOrder},
        {R::SecondOrderMarsden},
        {R::RefuseSecondOrderWide}}},
      {"Auto",
       {M::Auto{}},
       {{R::Plain},
        {R::FirstOrderStm},
        {R::SecondOrder},
        {R::SecondOrder},
        {R::SecondOrderMarsden},
        {R::FirstOrderWide, true}}},
      {"ThirdOrder",
       {M::ThirdOrder{}},
       {{R::Plain},
        {R::FirstOrderStm},
        {R::ThirdOrder},
        {R::ThirdOrder},
        {R::ThirdOrderMarsden},
        {R::RefuseThirdOrderWide}}},
      // Without a covariance Monte Carlo has nothing to sample.
      {"MonteCarlo",
       {M::MonteCarlo{}},
       {{R::Plain}, {R::FirstOrderStm}, {R::MonteCarlo}, {R::MonteCarlo}, {R::MonteCarlo}, {R::MonteCarlo}}},
  };
  for (const Row& row : rows) {
    // Stops the test before expected[k] could index past a row that is too short, since vector
    // indexing is unchecked.
    ASSERT_EQ(row.expected.size(), std::size(shapes));
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
      const Shape& s = shapes[k];
      SCOPED_TRACE(std::string(row.method_name) + ", " + s.name);
      const DispatchDecision got = choose_pipeline(row.method, s.has_cov, s.wide, s.marsden_only, s.stm);
      // Comparing names rather than enum values makes a failure print readable routes.
      EXPECT_EQ(pipeline_route_name(got.route), pipeline_route_name(row.expected[k].route));
      // Checked for every cell, so the flag must also stay off wherever Auto does get second
      // order.
      EXPECT_EQ(got.auto_second_order_unavailable, row.expected[k].auto_second_order_unavailable);
    }
  }
}

TEST(Dispatch, RefusalTexts) {
  struct Case {
    const char* name;
    PipelineRoute route;
    // The route does not settle the text: SecondOrder and GaussianMixture share
    // RefuseSecondOrderWide, yet each message names its own method.
    UncertaintyMethod method;
    // Filled by position: the third value is printed as srp_amrat_var and the fourth as
    // n_thrust_corr, so {false, false, false, 2} reads n_thrust_corr = 2.
    SolvedSet solved;
    std::string text;
  };
  const Case cases[] = {
      {"third order with AMRAT",
       R::RefuseThirdOrderWide,
       {M::ThirdOrder{}},
       {false, false, true, 0},
       "Not implemented: UncertaintyMethod::ThirdOrder with thrust-correction, SRP-AMRAT, or non-grav-DT covariance "
       "is not implemented (orbit_id = A1, ng_cov = false, srp_amrat_var = true, n_thrust_corr = 0). Use FirstOrder "
       "or Auto (both deliver the complete first-order wide covariance) or drop the extra covariance."},
      {"second order with DT",
       R::RefuseSecondOrderWide,
       {M::SecondOrder{}},
       {true, true, false, 0},
       "Not implemented: UncertaintyMethod::SecondOrder with SRP-AMRAT, non-grav-DT, or thrust-correction covariance "
       "is not implemented (orbit_id = A1, ng_cov = true, srp_amrat_var = false, dt_var = true, n_thrust_corr = 0). "
       "Use FirstOrder or Auto (both deliver the complete first-order wide covariance) or drop the extra "
       "covariance."},
      {"mixture with thrust",
       R::RefuseSecondOrderWide,
       {M::GaussianMixture{}},
       {false, false, false, 2},
       "Not implemented: UncertaintyMethod::GaussianMixtureSecondOrder with SRP-AMRAT, non-grav-DT, or "
       "thrust-correction covariance is not implemented (orbit_id = A1, ng_cov = false, srp_amrat_var = false, "
       "dt_var = false, n_thrust_corr = 2). Use FirstOrder or Auto (both deliver the complete first-order wide "
       "covariance) or drop the extra covariance."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PropagationError e = solved_set_refusal(c.route, c.method, "A1", c.solved);
    EXPECT_EQ(e.which(), PropagationError::Case::NotImplemented);
    // The whole message must match, including the "Not implemented: " prefix and the orbit id
    // passed in as A1.
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(Dispatch, FirstOrderWidths) {
  // The widths wide_layout can produce: 6 + 3 Marsden + DT + AMRAT + 3 per
  // thrust segment; 8 never occurs.
  for (std::size_t w = 0; w <= 20; ++w) {
    SCOPED_TRACE(w);
    // The sweep runs past both ends and over the gap at 8. Four thrust segments alone would give 6
    // + 12 = 18, which must be rejected.
    EXPECT_EQ(first_order_width_supported(w), w == 7 || (w >= 9 && w <= 17));
  }
  // The text lists the same ten widths the loop accepts, so a newly supported width means updating
  // both checks.
  EXPECT_EQ(first_order_width_refusal(8).message(),
            "Not implemented: Jet1<8> not supported (expected one of the wide_layout widths 7, 9, 10, 11, 12, 13, "
            "14, 15, 16, 17)");
}

}}  // namespace
}  // namespace trelline
