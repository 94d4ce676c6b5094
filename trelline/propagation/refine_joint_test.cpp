// The declared joint of a refine fit: the order of its refusals and their
// texts, the width limit, the carrier's doubled and unsolved terms, the
// definiteness test's jitter, and the joint itself when nothing crosses.
#include "trelline/propagation/refine_joint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Value initialisation zeroes the off-diagonal entries, which the exact comparison of the whole
// joint in WhatPasses relies on.
Matrix3 diag3(double v) {
  Matrix3 m{};
  for (int i = 0; i < 3; ++i) m[i][i] = v;
  return m;
}

// The state alone: variances of 1e-8 for the three positions and 1e-12 for the three velocities,
// no parameter and a null carrier. This gives width 6, so whatever refusal a test sees comes from
// the pieces it adds.
RefineJointInputs base() {
  RefineJointInputs in;
  for (int i = 0; i < 6; ++i) in.state_covariance[i][i] = i < 3 ? 1e-8 : 1e-12;
  return in;
}

TEST(RefineJoint, RefusalsInOrderWithTheirTexts) {
  WideCrossCovariance carrier;
  struct Case {
    const char* name;
    // The carrier comes in by reference because inputs keep only a raw pointer to it; a local one
    // inside the lambda would dangle by the time the joint is assembled.
    std::function<void(RefineJointInputs&, WideCrossCovariance&)> make;
    PropagationError::Case which;
    std::string start;  // the message begins with it
  };
  const Case cases[] = {
      {"DT without Marsden, even with extended and carrier",
       [](RefineJointInputs& in, WideCrossCovariance& c) {
         // Three faults at once: DT without Marsden, an extended covariance without Marsden, and
         // an AMRAT cross term without an AMRAT variance. Expecting InvalidNonGravDt pins the DT
         // check ahead of the other two.
         in.dt_variance = 1.0;
         in.extended = ExtendedCovariance{};
         c.set_state_param(ParamColumn::amrat(), {});
         in.carrier = &c;
       },
       PropagationError::Case::InvalidNonGravDt,
       "orbit o: invalid non-grav DT configuration: dt_variance is Some but the Marsden covariance is None"},
      {"an all-zero extended cross block without Marsden",
       [](RefineJointInputs& in, WideCrossCovariance&) { in.extended = ExtendedCovariance{}; },
       PropagationError::Case::NonGravCrossWithoutCovariance,
       "orbit o: the coordinate carries non-zero state↔non-grav cross-covariance"},
      {"extended params one ulp off",
       [](RefineJointInputs& in, WideCrossCovariance&) {
         in.marsden_covariance = diag3(1e-20);
         ExtendedCovariance e{};
         e.params = diag3(1e-20);
         // Only the middle variance moves, to the next double above 1e-20. Its refusal shows that
         // the two copies are compared exactly, with no tolerance.
         e.params[1][1] = std::nextafter(1e-20, 1.0);
         in.extended = e;
       },
       PropagationError::Case::ExtendedParamsDisagree,
       "orbit o: ExtendedCovariance.params disagrees with NonGravParams.covariance ([[0.00000000000000000001, 0, 0], [0, 0.000000000000000000010000000000000001, 0], [0, 0, 0.00000000000000000001]] vs [[0.00000000000000000001, 0, 0], "},
      {"three thrust segments with everything else: width 20",
       [](RefineJointInputs& in, WideCrossCovariance&) {
         in.marsden_covariance = diag3(1e-20);
         in.dt_variance = 1.0;
         in.amrat_variance = 1.0;
         // Three segments add nine columns: 6 + 3 + 1 + 1 + 9 = 20. One segment fewer gives
         // exactly 17, which WhatPasses accepts.
         in.thrust_correction_covariances.assign(3, diag3(1e-12));
       },
       PropagationError::Case::NotImplemented,
       "Not implemented: orbit o: declared-parameter width 20 exceeds the requested joint width 17 (6 state + 3 "
       "thrust segments x 3 + non-grav/DT/AMRAT columns)"},
      {"a (DT, DT) pair is a variance",
       [](RefineJointInputs& in, WideCrossCovariance& c) {
         in.marsden_covariance = diag3(1e-20);
         in.dt_variance = 1.0;
         // dt_variance already fills the (DT, DT) entry, so 0.5 would give it a second home. DT is
         // solved for here, so the refusal can't be the one for unsolved terms.
         c.set_param_pair(ParamColumn::dt(), ParamColumn::dt(), 0.5);
         in.carrier = &c;
       },
       PropagationError::Case::WideDuplicate, "orbit o: the wide cross-covariance carrier supplies a term"},
      {"two axes of one thrust segment",
       [](RefineJointInputs& in, WideCrossCovariance& c) {
         in.thrust_correction_covariances.assign(2, diag3(1e-12));
         // Axes 0 and 1 of segment 0 meet inside that segment's own 3 x 3 covariance, which
         // already holds this entry, even though its value there is zero.
         c.set_param_pair(ParamColumn::thrust(0, 0), ParamColumn::thrust(0, 1), 1e-14);
         in.carrier = &c;
       },
       PropagationError::Case::WideDuplicate, "orbit o: the wide cross-covariance carrier supplies a term"},
      {"AMRAT cross term without an AMRAT variance",
       [](RefineJointInputs& in, WideCrossCovariance& c) {
         // amrat_variance stays empty, so the layout has no AMRAT column in which this term could
         // be placed.
         c.set_state_param(ParamColumn::amrat(), {1e-12, 0, 0, 0, 0, 0});
         in.carrier = &c;
       },
       PropagationError::Case::WideNotSolved,
       "orbit o: the wide cross-covariance carrier supplies state↔AMRAT, but this orbit does not solve for AMRAT"},
      {"zero variance with a non-zero covariance",
       [](RefineJointInputs& in, WideCrossCovariance&) {
         Matrix3 m = diag3(1e-20);
         m[0][0] = 0.0;
         // Set on both sides to keep the block symmetric, so the zero variance is the only fault:
         // a covariance can't exceed the product of the two standard deviations, here 0.
         m[0][1] = m[1][0] = 1e-22;
         in.marsden_covariance = m;
       },
       PropagationError::Case::JointNotCovariance, "orbit o: the supplied state↔parameter joint covariance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefineJointInputs in = base();
    // Declared beside the inputs and fresh for each case, so the pointer stays valid through the
    // call and no terms carry over.
    WideCrossCovariance w;
    c.make(in, w);
    auto r = assemble_joint_for_refine("o", in);
    // An assertion rather than an expectation, because the lines below read the error, which a
    // successful result doesn't have.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), c.which);
    // rfind with position 0 can match only at the start, so this is a prefix test; the full
    // messages go on past the listed text.
    EXPECT_EQ(r.error().message().rfind(c.start, 0), 0u) << r.error().message();
  }
}

TEST(RefineJoint, WhatPasses) {
  {
    // Width 6 + 3 + 1 + 1 + 6 = 17; cross-segment thrust pairs have no other home.
    RefineJointInputs in = base();
    in.marsden_covariance = diag3(1e-20);
    in.dt_variance = 1.0;
    in.amrat_variance = 1e-4;
    in.thrust_correction_covariances.assign(2, diag3(1e-12));
    WideCrossCovariance c;
    // Same axis, different segments. The correlation is 1e-13 / 1e-12 = 0.1, well inside what the
    // definiteness test allows.
    c.set_param_pair(ParamColumn::thrust(0, 0), ParamColumn::thrust(1, 0), 1e-13);
    in.carrier = &c;
    auto r = assemble_joint_for_refine("o", in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->layout.width, 17u);
  }
  {
    // Without extended covariance or carrier: the state block and the
    // parameter blocks exactly, zero elsewhere.
    RefineJointInputs in = base();
    // The two parameter variances differ so that a block put in the wrong columns would show.
    in.marsden_covariance = diag3(2e-20);
    in.amrat_variance = 3e-4;
    auto r = assemble_joint_for_refine("o", in);
    ASSERT_TRUE(r.ok());
    Matrix17 expected{};
    for (int i = 0; i < 6; ++i) expected[i][i] = in.state_covariance[i][i];
    for (int i = 6; i < 9; ++i) expected[i][i] = 2e-20;
    // Without DT, AMRAT follows the Marsden columns 6 to 8 directly and takes column 9; columns 10
    // to 16 stay zero.
    expected[9][9] = 3e-4;
    EXPECT_EQ(r->joint, expected);
  }
  {
    // An unestimated Marsden parameter (all zero) is left out of the test.
    RefineJointInputs in = base();
    Matrix3 m = diag3(1e-20);
    // Its covariances are zero as well. The same zero variance beside a non-zero covariance is
    // refused, as the last case of the table above shows.
    m[2][2] = 0.0;
    in.marsden_covariance = m;
    EXPECT_TRUE(assemble_joint_for_refine("o", in).ok());
  }
}

// A state pair with correlation 1 + x has eigenvalue -x of its correlation
// matrix: the 1e-9 jitter absorbs -1e-12 but not -1e-6.
TEST(RefineJoint, DefinitenessJitter) {
  for (const auto& [excess, passes] : {std::pair{1e-12, true}, std::pair{1e-6, false}}) {
    RefineJointInputs in = base();
    // Both position variances are 1e-8, so this covariance makes the correlation 1 + excess and
    // the pair's eigenvalues 2 + excess and -excess. With the jitter the smaller becomes 1e-9 -
    // 1e-12, still positive, or 1e-9 - 1e-6, clearly negative.
    in.state_covariance[0][1] = in.state_covariance[1][0] = 1e-8 * (1.0 + excess);
    auto r = assemble_joint_for_refine("o", in);
    EXPECT_EQ(r.ok(), passes) << excess;
    if (!passes) {
      EXPECT_NE(r.error().message().find("its correlation matrix has a negative eigenvalue"), std::string::npos);
    }
  }
}

}}  // namespace
}  // namespace trelline
