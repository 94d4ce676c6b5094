// The joint covariance of an orbit's state and solved parameters: the layout
// table, entry labels, the refusals with their exact texts, where carrier
// terms land, and the joint of a Keplerian orbit carried into barycentric
// ICRF against blockdiag(J, I) M blockdiag(J, I)^T with J from finite
// differences of the conversion.
#include "trelline/propagation/joint.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testsupport/test_data.hpp"
#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::de405;
using tarsel::testing::de440_gm;

// NaN compares unequal to every value, itself included. Cases built on it therefore compare whole
// messages, where it prints as "NaN", and never the number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The expected texts spell this id out as "orbit ob:" instead of building it in, so changing it
// here means changing those strings too.
const std::string kId = "ob";

using E17 = Eigen::Matrix<double, 17, 17>;

// The empty braces zero the off-diagonal entries, so only the variances need writing.
Matrix3 diag3(double v) {
  Matrix3 m{};
  for (int i = 0; i < 3; ++i) m[i][i] = v;
  return m;
}

// Serves both as a unit state covariance and as the Jacobian of a conversion that changes nothing.
Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

// A ten-day arc that passes the thrust checks. The sharpness must be finite and above zero, which
// is the rule the "invalid thrust" case breaks by setting it to 0.
ThrustArc arc(double start) {
  ThrustArc a;
  a.start_mjd_tdb = start;
  a.end_mjd_tdb = start + 10.0;
  a.thrust_n = 0.1;
  a.mass_kg = 1000.0;
  a.sharpness = 10.0;
  return a;
}

// `n` thrust segments, each with a correction and its covariance.
ThrustParams thrust(std::size_t n, double variance = 0.5) {
  // The three vectors run in parallel, so entry k of each describes segment k and they must grow
  // together. Starts are 20 days apart and arcs last 10, so segments do not overlap: k = 0 covers
  // 60000 to 60010 and k = 1 covers 60020 to 60030.
  ThrustParams t;
  for (std::size_t k = 0; k < n; ++k) {
    t.arcs.push_back(arc(60000.0 + 20.0 * static_cast<double>(k)));
    t.dv_corrections.push_back({0.0, 0.0, 0.0});
    t.correction_covariances.push_back(diag3(variance));
  }
  return t;
}

// One orbit's covariance pieces. The default solves for A1..A3, DT, AMRAT
// and one thrust segment: layout A 6-8, DT 9, AMRAT 10, thrust 11-13.
struct Pieces {
  Coordinates input;
  std::optional<NonGravParams> ng;
  std::optional<SRPForceParams> srp;
  std::optional<ThrustParams> thrust_params;
  // Absent and present-but-empty are distinct states here, and the tests exercise both.
  std::optional<WideCrossCovariance> carrier;

  // The width is 6 + 3 + 1 + 1 + 3 = 14. The variances (state 1, A1..A3 0.25, DT 0.5, AMRAT 0.125,
  // thrust 0.5) are exact in binary, so a correlation of exactly 1 can be written down: DT with
  // AMRAT needs sqrt(0.5 * 0.125) = 0.25.
  Pieces() {
    input.t = Epoch::from_mjd_tdb(54000.25);
    input.origin = Origin::ssb();
    input.elements = {1.0, 0.5, 0.1, -0.01, 0.01, 0.001};
    Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = 1.0;
    input.covariance = p;
    NonGravParams n;
    n.covariance = diag3(0.25);
    // A DT variance is refused unless the delay itself is set, so a zero delay is given here along
    // with the variance.
    n.dt = 0.0;
    n.dt_variance = 0.5;
    ng = n;
    SRPForceParams s;
    s.area_to_mass = 0.01;
    s.amrat_variance = 0.125;
    srp = s;
    thrust_params = thrust(1);
  }

  // Creates an empty carrier on first use and returns the same one afterwards. Some cases call it
  // only for that side effect, to get a carrier that is present but holds no terms.
  WideCrossCovariance& wide() {
    if (!carrier) carrier = WideCrossCovariance{};
    return *carrier;
  }
  // Supplies one cross term, x with A1, and the second copy of the Marsden 3x3. The copy in `ng`
  // is not touched, so a caller can make the two agree (diag3(0.25) with the defaults) or disagree
  // on purpose.
  void extended(double cross00, const Matrix3& params) {
    ExtendedCovariance x;
    x.cross[0][0] = cross00;
    x.params = params;
    input.extended_covariance = x;
  }
  // Only the 6x6 covariance.
  void state_only() {
    // Drops the carrier as well, so wide() has to be called after this and not before. The
    // extended covariance on `input` is left as it is.
    ng.reset();
    srp.reset();
    thrust_params.reset();
    carrier.reset();
  }

  // Runs the real sequence: convert the orbit, then hand over both the supplied and the converted
  // state, since validation reads the former and the result uses the latter. The cache is new on
  // each call because it is scratch for a single orbit. The check is an EXPECT because ASSERT
  // macros only work in functions returning void.
  Result<SolvedParameters, PropagationError> prepare() const {
    TransformCache cache(de440_gm(), &de405());
    const auto converted = to_integration_state(input, Frame::ICRF, Origin::ssb(), cache);
    EXPECT_TRUE(converted.ok());
    return prepare_solved_parameters(kId, input, converted.value(), ng, srp, thrust_params, carrier);
  }
};

// Ends inside an open parenthesis: each use appends the specific reason and the closing one.
const std::string kNotCovariance = "orbit ob: the supplied state↔parameter joint covariance is not a covariance (";
// Left open in the same way; the reason and the closing parenthesis come from the caller or from
// marsden_home.
const std::string kDuplicate =
    "orbit ob: the wide cross-covariance carrier supplies a term that is already supplied elsewhere (";

// Gives the complete refusal for a term that touches only Marsden columns or the state with one of
// them. `label` is the entry as displayed, such as "A1↔A3".
std::string marsden_home(const std::string& label) {
  return kDuplicate + "the wide cross-covariance carrier holds " + label +
         ", but every Marsden (A1/A2/A3) cross term belongs to the coordinate's ExtendedCovariance — supplying it "
         "in both places gives one covariance entry two homes. Move it to Coordinates::extended_covariance, or "
         "drop it here)";
}

// `term` is the whole entry and `column` the one side of it that has no slot. When both sides of a
// pair are missing, the first column is the one named, as WhichOrbitsBuildAJoint shows for
// DT↔AMRAT.
std::string not_solved(const std::string& term, const std::string& column) {
  return "orbit ob: the wide cross-covariance carrier supplies " + term + ", but this orbit does not solve for " +
         column +
         ", so the term has no column to occupy and would be silently dropped. Attach that parameter's own "
         "variance (which is what puts its column in the wide layout), or remove the cross term";
}

// No entry is named, because the failure belongs to a combination of blocks. For two parameters
// with correlation r the test comes down to (1 + 1e-9)^2 - r^2 > 0. At r = 1 that leaves about
// 2e-9 and passes; at r = 1 + 1e-6 it is about -2e-6 and fails.
const std::string kNotPsd =
    kNotCovariance +
    "the assembled state-parameter joint is not positive semi-definite: its correlation matrix has a negative "
    "eigenvalue, so some combination of the supplied blocks implies a negative variance)";

// `change` edits a default Pieces in place, so a case states only how it differs from an orbit
// that is accepted. `name` is used only in failure output.
struct RefusalCase {
  const char* name;
  std::function<void(Pieces&)> change;
  std::string expected;  // empty: accepted
};

// Several cases break more than one rule, so the exact text also pins the order of the checks.
// Reordering checks in prepare_solved_parameters can fail a case here even though the orbit is
// still refused.
TEST(Joint, RefusalsAndAcceptances) {
  // An all-zero vector shows that a carrier entry is refused for being present under its key,
  // whatever its value.
  const Vector6 z{};
  const std::vector<RefusalCase> cases = {
      {"the default pieces", [](Pieces&) {}, ""},
      {"extended covariance without a 6x6",
       [](Pieces& p) {
         // The cross term is non-zero and the 3x3 matches the one in `ng`, so the missing 6x6 is
         // the only thing left to refuse.
         p.input.covariance.reset();
         p.extended(0.1, diag3(0.25));
       },
       "orbit ob: extended covariance (state↔parameter cross terms) supplied without a 6×6 state covariance to "
       "anchor it to"},
      {"carrier without a 6x6",
       [](Pieces& p) {
         // DT and AMRAT both have slots in the default layout, so this refusal comes from the
         // missing 6x6 and not from a missing column.
         p.input.covariance.reset();
         p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.01);
       },
       "orbit ob: extended covariance (state↔parameter cross terms) supplied without a 6×6 state covariance to "
       "anchor it to"},
      {"an empty carrier without a 6x6 counts as no carrier",
       [](Pieces& p) {
         // The parameters are still solved here; without a 6x6 there is no joint to build, and an
         // empty carrier adds nothing that would need one.
         p.input.covariance.reset();
         p.wide();
       },
       ""},
      {"cross terms without a Marsden covariance",
       [](Pieces& p) {
         // The DT variance is still set and would be refused too once the Marsden covariance is
         // gone. The expected text shows that the extended covariance is examined before DT.
         p.ng->covariance.reset();
         p.extended(0.1, diag3(0.25));
       },
       "orbit ob: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
       "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this orbit came "
       "from a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 travel with their "
       "uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or clear the ExtendedCovariance "
       "slot to propagate without the cross terms"},
      {"a NaN cross term counts as non-zero",
       [](Pieces& p) {
         // With no non-gravitational parameters at all the text is the same as when only their
         // covariance is missing. NaN is unequal to zero, so it cannot slip through as an empty
         // cross block.
         p.ng.reset();
         p.extended(kNaN, diag3(0.25));
       },
       "orbit ob: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
       "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this orbit came "
       "from a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 travel with their "
       "uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or clear the ExtendedCovariance "
       "slot to propagate without the cross terms"},
      {"extended params disagreeing",
       [](Pieces& p) {
         // The message lists each 3x3 row-major, so entry [2][2] is the last of the nine numbers.
         Matrix3 m = diag3(0.25);
         m[2][2] = 0.3;
         p.extended(0.1, m);
       },
       "orbit ob: ExtendedCovariance.params disagrees with NonGravParams.covariance ([0.25, 0, 0, 0, 0.25, 0, 0, "
       "0, 0.3] vs [0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25]) — these are two copies of the same 3×3 and must be "
       "identical"},
      {"a NaN in both copies still disagrees",
       [](Pieces& p) {
         // Both copies hold the same matrix, and the message prints two identical lists. They
         // still count as different because NaN does not equal itself.
         Matrix3 m = diag3(0.25);
         m[0][1] = kNaN;
         p.ng->covariance = m;
         p.extended(0.1, m);
       },
       "orbit ob: ExtendedCovariance.params disagrees with NonGravParams.covariance ([0.25, NaN, 0, 0, 0.25, 0, "
       "0, 0, 0.25] vs [0.25, NaN, 0, 0, 0.25, 0, 0, 0, 0.25]) — these are two copies of the same 3×3 and must be "
       "identical"},
      {"an all-zero cross block is ignored with its disagreeing params",
       [](Pieces& p) { p.extended(0.0, diag3(9.0)); }, ""},
      {"dt_variance without dt", [](Pieces& p) { p.ng->dt.reset(); },
       "orbit ob: invalid non-grav DT configuration: dt_variance is Some but dt is None — set dt = Some(0.0) for a "
       "zero-prior fit"},
      {"DT without a Marsden covariance", [](Pieces& p) { p.ng->covariance.reset(); },
       "orbit ob: invalid non-grav DT configuration: dt_variance is Some but the Marsden covariance is None — the "
       "DT column is only emitted alongside the A-block"},
      {"invalid thrust", [](Pieces& p) { p.thrust_params->arcs[0].sharpness = 0.0; },
       "Not implemented: orbit ob: invalid ThrustParams: arcs[0].sharpness = 0 — the tanh switching sharpness "
       "must be finite and strictly positive (units of 1/days; the transition occupies roughly 4/k days)"},
      {"width 17 runs",
       [](Pieces& p) { p.thrust_params = thrust(2); }, ""},
      {"width 18",
       [](Pieces& p) {
         // Removing DT and AMRAT gives 6 + 3 + 9 = 18, exactly one above the limit. The accepted
         // case before it is 6 + 3 + 1 + 1 + 6 = 17, so the two together pin both sides of the
         // bound.
         p.ng->dt_variance.reset();
         p.srp.reset();
         p.thrust_params = thrust(3);
       },
       "Not implemented: orbit ob: solved-parameter width 18 exceeds the maximum supported width 17 (6 state + 3 "
       "thrust segments x 3 + non-grav/DT/AMRAT columns). Reduce the number of solved thrust-correction "
       "covariances."},
      {"width 21",
       [](Pieces& p) {
         // One more segment gives 6 + 3 + 12 = 21, which checks that both the width and the
         // segment count in the message follow the input.
         p.ng->dt_variance.reset();
         p.srp.reset();
         p.thrust_params = thrust(4);
       },
       "Not implemented: orbit ob: solved-parameter width 21 exceeds the maximum supported width 17 (6 state + 4 "
       "thrust segments x 3 + non-grav/DT/AMRAT columns). Reduce the number of solved thrust-correction "
       "covariances."},
      {"carrier state↔A1", [&](Pieces& p) { p.wide().set_state_param(ParamColumn::marsden(0), z); },
       marsden_home("state↔A1")},
      {"carrier state↔A3 on an orbit without non-gravitational parameters",
       [&](Pieces& p) {
         // A3 has no slot on this orbit either, yet the duplicate is what gets reported: the
         // search for terms with another home runs before the search for slots.
         p.ng.reset();
         p.wide().set_state_param(ParamColumn::marsden(2), z);
       },
       marsden_home("state↔A3")},
      {"carrier A1↔A3",
       [](Pieces& p) { p.wide().set_param_pair(ParamColumn::marsden(2), ParamColumn::marsden(0), 0.0); },
       marsden_home("A1↔A3")},
      {"state entries are examined before pairs",
       [&](Pieces& p) {
         // The pair is added first and is an offence by itself, so the expected text depends on
         // state entries being searched first and not on the order of insertion.
         p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::dt(), 0.1);
         p.wide().set_state_param(ParamColumn::marsden(1), z);
       },
       marsden_home("state↔A2")},
      {"carrier pair inside one thrust segment",
       [](Pieces& p) {
         // A second segment is needed so that segment 1 has slots and only the duplication is
         // wrong. The pair is given as z then x but reported as x↔z, and its zero value does not
         // excuse it.
         p.thrust_params = thrust(2);
         p.wide().set_param_pair(ParamColumn::thrust(1, 2), ParamColumn::thrust(1, 0), 0.0);
       },
       kDuplicate +
           "the wide cross-covariance carrier holds thrust[1].x↔thrust[1].z, but both components belong to thrust "
           "segment 1, whose own 3x3 ThrustParams::correction_covariances[1] already supplies that entry — "
           "supplying it here too gives one covariance entry two homes. Cross-segment pairs have no other home "
           "and are carried here)"},
      {"carrier pair of a column with itself",
       [](Pieces& p) { p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::dt(), 0.1); },
       kDuplicate +
           "the wide cross-covariance carrier holds DT↔DT, which is a variance rather than a cross term — supply "
           "it through that parameter's own covariance block instead)"},
      {"a pair naming a column the orbit does not solve",
       [](Pieces& p) {
         // DT keeps its slot, so the second column of the pair is the one named.
         p.srp.reset();
         p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.01);
       },
       not_solved("DT↔AMRAT", "AMRAT")},
      {"a state entry of a thrust segment the orbit does not have",
       [&](Pieces& p) { p.wide().set_state_param(ParamColumn::thrust(1, 1), z); },
       not_solved("state↔thrust[1].y", "thrust[1].y")},
      {"a pair whose first column is missing",
       [](Pieces& p) {
         // The delay value stays set. Only its variance gives DT a column, so clearing the
         // variance is enough to make the term homeless.
         p.ng->dt_variance.reset();
         p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::thrust(0, 2), 0.01);
       },
       not_solved("DT↔thrust[0].z", "DT")},
      {"NaN in the state block",
       [](Pieces& p) {
         (*p.input.covariance)[1][2] = kNaN;
         (*p.input.covariance)[2][1] = kNaN;
       },
       kNotCovariance + "base[1][2] = NaN is not finite — every entry of the supplied joint must be a real number)"},
      {"an infinite parameter variance on the blocks-only path",
       [](Pieces& p) { p.srp->amrat_variance = std::numeric_limits<double>::infinity(); },
       kNotCovariance + "var(AMRAT) = inf is not finite — every entry of the supplied joint must be a real number)"},
      {"a negative DT variance on the blocks-only path", [](Pieces& p) { p.ng->dt_variance = -0.5; },
       kNotCovariance + "diagonal entry var(DT) = -0.5 is negative — a variance cannot be)"},
      {"a negative Marsden variance names its params entry",
       [](Pieces& p) { (*p.ng->covariance)[1][1] = -0.25; },
       kNotCovariance + "diagonal entry params[1][1] = -0.25 is negative — a variance cannot be)"},
      {"a zero variance with a non-zero state term",
       [](Pieces& p) {
         // A variance of zero still counts as solved and keeps slot 10, so the term is placed and
         // the row check finds it. The third component is the non-zero one, hence index [2] in the
         // text.
         p.srp->amrat_variance = 0.0;
         p.wide().set_state_param(ParamColumn::amrat(), {0.0, 0.0, 0.001, 0.0, 0.0, 0.0});
       },
       kNotCovariance +
           "var(AMRAT) has zero variance but state↔AMRAT[2] = 0.001 is non-zero — an unestimated parameter cannot "
           "correlate with anything)"},
      {"a zero variance with a non-zero pair term",
       [](Pieces& p) {
         p.ng->dt_variance = 0.0;
         p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::thrust(0, 1), -0.25);
       },
       kNotCovariance +
           "var(DT) has zero variance but DT↔thrust[0].y = -0.25 is non-zero — an unestimated parameter cannot "
           "correlate with anything)"},
      {"an all-zero row with zero variance passes",
       [](Pieces& p) { p.thrust_params->correction_covariances[0] = Matrix3{}; }, ""},
      {"correlation exactly 1 passes",
       // sqrt(0.5 * 0.125) = 0.25
       [](Pieces& p) { p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.25); }, ""},
      {"correlation 1 + 1e-6 fails",
       [](Pieces& p) { p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.25 * (1.0 + 1e-6)); },
       kNotPsd},
      {"an indefinite state-parameter cross block",
       [](Pieces& p) { p.extended(0.6, diag3(0.25)); },  // 0.6 / sqrt(1 * 0.25) = 1.2
       kNotPsd},
      {"a 6x6-only orbit: negative variance",
       [](Pieces& p) {
         // No joint is built for this orbit, so the refusal comes from the separate row check on
         // the 6x6, with the same wording and "base" labels.
         p.state_only();
         (*p.input.covariance)[4][4] = -1.0;
       },
       kNotCovariance + "diagonal entry base[4][4] = -1 is negative — a variance cannot be)"},
      {"a 6x6-only orbit: zero-variance row",
       [](Pieces& p) {
         // Both mirrored entries are set to keep the matrix symmetric. The text names [0][3]
         // because the zero variance is in row 0; row 3 still has variance 1.
         p.state_only();
         (*p.input.covariance)[0][0] = 0.0;
         (*p.input.covariance)[0][3] = 0.001;
         (*p.input.covariance)[3][0] = 0.001;
       },
       kNotCovariance +
           "base[0][0] has zero variance but base[0][3] = 0.001 is non-zero — an unestimated parameter cannot "
           "correlate with anything)"},
      {"a 6x6-only orbit: infinity",
       [](Pieces& p) {
         // The entry is both infinite and negative. The expected text shows that finiteness is
         // tested before the sign of the variance.
         p.state_only();
         (*p.input.covariance)[5][5] = -std::numeric_limits<double>::infinity();
       },
       kNotCovariance + "base[5][5] = -inf is not finite — every entry of the supplied joint must be a real number)"},
  };
  for (const RefusalCase& c : cases) {
    // Built anew for each case, so one case's edits cannot reach the next.
    Pieces p;
    c.change(p);
    const auto r = p.prepare();
    if (c.expected.empty()) {
      // The conditional keeps error() from being read on a result that succeeded.
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // Has to stop the test, since the next line reads an error that would not exist. A wrong
      // text in the next line only records a failure and lets the table go on.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.expected) << c.name;
    }
  }
}

// A joint needs a 6x6 covariance and something to join to it: a solved parameter, a kept extended
// covariance or a non-empty carrier. The blocks below take these conditions one at a time.
TEST(Joint, WhichOrbitsBuildAJoint) {
  {
    Pieces p;  // parameters solved
    const auto r = p.prepare();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->joint);
    // Three Marsden coefficients, DT, AMRAT and three thrust axes: 3 + 1 + 1 + 3.
    EXPECT_EQ(r->n_solved(), 8u);
    EXPECT_FALSE(r->marsden_only());
    EXPECT_EQ(r->shape(), (SolvedShape{1, true, true, true, true, true}));
    ASSERT_EQ(r->blocks.size(), 4u);
    // Blocks come in the order Marsden, DT, AMRAT, thrust, so index 1 is DT. The comparison covers
    // all nine values, so a scalar block must leave the other eight at zero.
    EXPECT_EQ(r->blocks[1], (ParamBlock{9, true, {0.5}}));
    EXPECT_EQ(r->blocks[2], (ParamBlock{10, true, {0.125}}));
    EXPECT_EQ(r->blocks[3].slot, 11u);
  }
  {
    Pieces p;  // an empty carrier does not by itself build a joint
    p.state_only();
    // Comes after state_only(), which would otherwise remove the carrier again.
    p.wide();
    const auto r = p.prepare();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->joint);
  }
  {
    Pieces p;  // a non-empty carrier does, even without a solved column
    p.state_only();
    // Even a zero term makes the carrier non-empty. The joint is then attempted and refused,
    // because neither column has a slot on this orbit.
    p.wide().set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.0);
    const auto r = p.prepare();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), not_solved("DT↔AMRAT", "DT"));
  }
  {
    Pieces p;  // parameters but no covariance: no joint
    // The layout depends on the solved parameters alone, so the width is still 14 when there is no
    // covariance to fill it.
    p.input.covariance.reset();
    const auto r = p.prepare();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->joint);
    EXPECT_EQ(r->layout.width, 14u);
  }
  {
    Pieces p;  // the Marsden block alone
    p.ng->dt_variance.reset();
    p.srp.reset();
    p.thrust_params.reset();
    const auto r = p.prepare();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->marsden_only());
    EXPECT_EQ(r->layout.width, 9u);
  }
}

// Checks the table in both directions, flags to slots and slots back to columns, so a change to
// the order in wide_layout, column_at or slot_of that misses one of the others shows up here.
TEST(Joint, LayoutTable) {
  using Slots = std::vector<std::array<std::size_t, 3>>;
  // The first four fields are the arguments of wide_layout in order, and the rest are the expected
  // slots. An empty `dt` or `amrat` means that no slot is given.
  struct Case {
    bool m, d, a;
    std::size_t n;
    std::optional<std::size_t> dt, amrat;
    Slots thrust;
    std::size_t width;
  };
  // Slots close up when a block is absent: AMRAT is at 10 after Marsden and DT but at 6 without
  // them. DT asked for without Marsden changes nothing, so that row stays at width 6. The row with
  // width 18 is above kMaxWide on purpose, since the layout function itself sets no bound.
  const std::vector<Case> cases = {
      {false, false, false, 0, {}, {}, {}, 6},
      {false, false, true, 0, {}, 6, {}, 7},
      {true, false, false, 0, {}, {}, {}, 9},
      {true, true, true, 0, 9, 10, {}, 11},
      {false, true, false, 0, {}, {}, {}, 6},
      {false, false, false, 4, {}, {}, Slots{{6, 7, 8}, {9, 10, 11}, {12, 13, 14}, {15, 16, 17}}, 18},
      {true, true, true, 2, 9, 10, Slots{{11, 12, 13}, {14, 15, 16}}, 17},
      {false, true, true, 1, {}, 6, Slots{{7, 8, 9}}, 10},
  };
  for (const Case& c : cases) {
    const WideLayout l = wide_layout(c.m, c.d, c.a, c.n);
    SCOPED_TRACE(testing::Message() << c.m << c.d << c.a << c.n);
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.marsden_slot.has_value(), c.m);
    // Guards the dereference; rows without the block have no slots to read.
    if (c.m) {
      EXPECT_EQ(*l.marsden_slot, (std::array<std::size_t, 3>{6, 7, 8}));
    }
    EXPECT_EQ(l.dt_slot, c.dt);
    EXPECT_EQ(l.amrat_slot, c.amrat);
    EXPECT_EQ(l.thrust_slots, c.thrust);
    // Every parameter slot from 6 to width - 1 holds exactly one column,
    // and the column finds its slot again.
    for (std::size_t s = 0; s < 20; ++s) {
      // Probes up to slot 19, past the widest row in the table, so state slots and slots beyond
      // the width are checked for having no column as well.
      const auto col = l.column_at(s);
      EXPECT_EQ(col.has_value(), s >= 6 && s < l.width) << s;
      if (col) {
        EXPECT_EQ(l.slot_of(*col), s) << s;
      }
    }
  }
  // The layout has A1..A3 at 6 to 8 and one segment at 9 to 11. The lookups below go one past the
  // last coefficient, the last axis and the last segment, and then ask for a parameter that is not
  // solved; each must give nothing.
  const WideLayout l = wide_layout(true, false, false, 1);
  EXPECT_FALSE(l.slot_of(ParamColumn::marsden(3)));
  EXPECT_FALSE(l.slot_of(ParamColumn::thrust(0, 3)));
  EXPECT_FALSE(l.slot_of(ParamColumn::thrust(1, 0)));
  EXPECT_FALSE(l.slot_of(ParamColumn::dt()));
}

// Labels are built from the layout, so the same slot reads differently in different layouts: slot
// 6 is A1 in `full` and AMRAT in `amrat_thrust`.
TEST(Joint, EntryLabels) {
  const WideLayout full = wide_layout(true, true, true, 1);  // A 6-8, DT 9, AMRAT 10, thrust 11-13
  const WideLayout amrat_thrust = wide_layout(false, false, true, 1);  // AMRAT 6, thrust 7-9
  const WideLayout bare = wide_layout(false, false, false, 0);
  struct Case {
    const WideLayout* layout;
    std::size_t i, k;
    const char* label;
  };
  // For cross and state-parameter entries the order of row and column does not matter: (8, 5) and
  // (5, 8) both read as cross[5][2], with the state component first. Slots without a column fall
  // back to "slot n" inside the same patterns.
  const std::vector<Case> cases = {
      {&full, 9, 9, "var(DT)"},
      {&full, 0, 6, "cross[0][0]"},
      {&full, 6, 0, "cross[0][0]"},
      {&full, 3, 7, "cross[3][1]"},
      {&full, 8, 5, "cross[5][2]"},
      {&full, 7, 8, "params[1][2]"},
      {&full, 6, 6, "params[0][0]"},
      {&full, 12, 3, "state↔thrust[0].y[3]"},
      {&full, 4, 10, "state↔AMRAT[4]"},
      {&full, 10, 11, "AMRAT↔thrust[0].x"},
      {&full, 7, 9, "A2↔DT"},
      {&full, 13, 13, "var(thrust[0].z)"},
      {&full, 2, 1, "base[2][1]"},
      {&amrat_thrust, 6, 8, "AMRAT↔thrust[0].y"},
      {&bare, 3, 8, "state↔slot 8[3]"},
      {&bare, 9, 9, "var(slot 9)"},
      {&full, 16, 10, "slot 16↔AMRAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(joint_entry_label(*c.layout, c.i, c.k), c.label) << c.i << "," << c.k;
  // An axis above 2 prints as "?" and does not fail. The slot number is ignored as long as a
  // column is given.
  EXPECT_EQ(wide_column_label(ParamColumn::thrust(2, 7), 20), "thrust[2].?");
  EXPECT_EQ(wide_column_label(std::nullopt, 12), "slot 12");
}

// Lists the pairs the carrier exists for: Marsden with another kind, different kinds in general,
// and axes of different segments. A Marsden column is a duplicate only when paired with the state
// or with another Marsden column.
TEST(Joint, PairsOfDifferentKindsAndSegmentsHaveNoOtherHome) {
  WideCrossCovariance c;
  c.set_state_param(ParamColumn::dt(), {});
  c.set_state_param(ParamColumn::thrust(0, 0), {});
  c.set_param_pair(ParamColumn::marsden(1), ParamColumn::dt(), 1.0);
  c.set_param_pair(ParamColumn::marsden(0), ParamColumn::thrust(0, 0), 1.0);
  c.set_param_pair(ParamColumn::thrust(0, 2), ParamColumn::thrust(1, 2), 1.0);
  c.set_param_pair(ParamColumn::amrat(), ParamColumn::dt(), 1.0);
  EXPECT_FALSE(find_double_home(c));
  // The two axes also share a segment, yet the result is Variance: pairing a column with itself
  // takes precedence. `segment` stays 0 although the column is in segment 1, because only the
  // ThrustSegment kind fills it.
  c.set_param_pair(ParamColumn::thrust(1, 1), ParamColumn::thrust(1, 1), 1.0);
  EXPECT_EQ(find_double_home(c), (DoubleHome{DoubleHome::Kind::Variance, "thrust[1].y", 0}));
}

TEST(Joint, CarrierTermsLandSymmetricallyAtTheirSlots) {
  Pieces p;
  p.thrust_params = thrust(2);  // A 6-8, DT 9, AMRAT 10, thrust 11-13, 14-16
  p.wide().set_param_pair(ParamColumn::marsden(1), ParamColumn::dt(), 0.03);
  // thrust(1, 1) is slot 14 + 1 = 15 and thrust(0, 2) is slot 11 + 2 = 13. The higher slot is
  // named first to show that the order of the arguments does not decide where the term lands.
  p.wide().set_param_pair(ParamColumn::thrust(1, 1), ParamColumn::thrust(0, 2), -0.04);
  p.wide().set_state_param(ParamColumn::amrat(), {0.01, 0.02, 0.03, 0.04, 0.05, 0.06});
  p.extended(0.07, diag3(0.25));
  const auto r = p.prepare();
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Matrix17& j = *r->joint;
  // Exact comparison works because terms are copied into the joint and the default orbit's
  // conversion leaves them unchanged.
  EXPECT_EQ(j[7][9], 0.03);
  EXPECT_EQ(j[9][7], 0.03);
  EXPECT_EQ(j[13][15], -0.04);
  EXPECT_EQ(j[15][13], -0.04);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(j[i][10], 0.01 * static_cast<double>(i + 1));
    EXPECT_EQ(j[10][i], j[i][10]);
  }
  EXPECT_EQ(j[0][6], 0.07);
  EXPECT_EQ(j[6][0], 0.07);
  // Writing pair terms must leave the variances from the blocks alone.
  EXPECT_EQ(j[9][9], 0.5);
  EXPECT_EQ(j[16][16], 0.5);
  // Nothing lands beyond the width or on untouched entries.
  EXPECT_EQ(j[1][6], 0.0);
  // The x axes of the two segments, a pair the carrier could hold but was not given.
  EXPECT_EQ(j[11][14], 0.0);
}

// Tests placement alone. joint_from_blocks does no validation, so a negative variance is as good a
// marker as any other value.
TEST(Joint, BlocksOverwriteInOrderAndTheCrossBlockNeedsMarsdenSlots) {
  const WideLayout no_marsden = wide_layout(false, false, true, 1);
  MarsdenCross x{};
  // Would land at [0][6] if it were used. In this layout slot 6 is AMRAT, so the cross block has
  // to be ignored.
  x[0][0] = 5.0;
  // The 3x3 fills slots 7 to 9 row-major, so 3 goes to [7][9] and 7 to [9][7]. The scalar block at
  // slot 8 comes later and replaces the 5 in the middle with -1.
  const std::vector<ParamBlock> blocks = {{7, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {8, true, {-1.0}}};
  const Matrix17 j = joint_from_blocks(identity6(), blocks, x, no_marsden);
  EXPECT_EQ(j[0][6], 0.0);
  EXPECT_EQ(j[7][7], 1.0);
  EXPECT_EQ(j[7][9], 3.0);
  EXPECT_EQ(j[8][8], -1.0);
  EXPECT_EQ(j[9][7], 7.0);
  // A 3x3 starting at 15 would need slot 17, one past the last index of 16, so 14 is the highest
  // start that fits. For a scalar the highest is 16.
  const std::vector<ParamBlock> past_3x3 = {{15, false, {}}};
  const std::vector<ParamBlock> past_scalar = {{17, true, {}}};
  EXPECT_THROW((void)joint_from_blocks(identity6(), past_3x3, std::nullopt, no_marsden), FatalError);
  EXPECT_THROW((void)joint_from_blocks(identity6(), past_scalar, std::nullopt, no_marsden), FatalError);
}

TEST(Joint, ExtendedStateBlockMapsByBlockDiagonal) {
  Eigen::Matrix<double, 9, 9> a;
  Eigen::Matrix<double, 6, 6> jac;
  // Sines and cosines give dense matrices that are the same on every run. The Jacobian need not
  // come from a real conversion, since the mapping is plain matrix algebra.
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 9; ++k) a(i, k) = std::sin(1.0 + 3.0 * i + 7.0 * k);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) jac(i, k) = std::cos(2.0 + i - 5.0 * k);
  // A times its transpose is symmetric and has no negative eigenvalue, as a covariance requires.
  const Eigen::Matrix<double, 9, 9> p = a * a.transpose();
  Eigen::Matrix<double, 9, 9> b = Eigen::Matrix<double, 9, 9>::Identity();
  b.topLeftCorner<6, 6>() = jac;
  const Eigen::Matrix<double, 9, 9> expected = b * p * b.transpose();
  Matrix9 pin{};
  Matrix6 jin{};
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 9; ++k) pin[i][k] = p(i, k);
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) jin[i][k] = jac(i, k);
  const Matrix9 out = transform_extended_state_block(jin, pin);
  // Sums of a few dozen O(10) products: a few ulps of the largest entry.
  const double tol = 1e-13 * expected.cwiseAbs().maxCoeff();
  for (int i = 0; i < 9; ++i)
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(out[i][k], expected(i, k), tol) << i << "," << k;
  // Exact equality, because this 3x3 is copied and not multiplied through.
  for (int i = 6; i < 9; ++i)
    for (int k = 6; k < 9; ++k) EXPECT_EQ(out[i][k], p(i, k));
}

// Compares three routes to one joint: assembled with no conversion, assembled with an identity
// conversion, and built by prepare(). The equality is exact because multiplying by ones and adding
// zeros does not change a finite value.
TEST(Joint, IdentityConversionReturnsTheValidatedJoint) {
  Pieces p;
  p.thrust_params = thrust(2);
  p.extended(0.07, diag3(0.25));
  p.wide().set_param_pair(ParamColumn::amrat(), ParamColumn::thrust(1, 0), 0.01);
  p.wide().set_state_param(ParamColumn::thrust(0, 1), {0.01, 0.0, 0.0, 0.0, 0.0, 0.02});
  const auto layout = wide_layout(true, true, true, 2);
  const auto prepared = p.prepare();
  ASSERT_TRUE(prepared.ok());
  const auto plain = assemble_state_param_joint(kId, *p.input.covariance, layout, prepared->blocks,
                                                p.input.extended_covariance, &*p.carrier, std::nullopt);
  // The state block is taken from the conversion's covariance, so the supplied 6x6 has to be
  // passed there too for the results to match.
  const auto mapped =
      assemble_state_param_joint(kId, *p.input.covariance, layout, prepared->blocks, p.input.extended_covariance,
                                 &*p.carrier, StateConversion{identity6(), *p.input.covariance});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(plain.value(), mapped.value());
  EXPECT_EQ(plain.value(), *prepared->joint);
}

TEST(Joint, BlocksOnlyJointIsCheckedAsSuppliedAndReturnedConverted) {
  // A NaN only in the converted 6x6 is not the caller's input: the check
  // reads the supplied covariance, the result the converted one.
  const WideLayout layout = wide_layout(false, false, true, 0);
  // The converted covariance agrees with the Jacobian: x is scaled by 2, so its variance goes from
  // 1 to 2 * 1 * 2 = 4. Seeing 4 in the result proves that the state block is the converted one,
  // while AMRAT keeps 0.5.
  Matrix6 converted = identity6();
  converted[0][0] = 4.0;
  Matrix6 jac = identity6();
  jac[0][0] = 2.0;
  const auto r = assemble_state_param_joint(kId, identity6(), layout, {{6, true, {0.5}}}, std::nullopt, nullptr,
                                            StateConversion{jac, converted});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0][0], 4.0);
  EXPECT_EQ(r.value()[6][6], 0.5);
  // With neither cross terms nor a carrier, the parameter rows must still be checked.
  const auto bad = assemble_state_param_joint(kId, identity6(), layout, {{6, true, {kNaN}}}, std::nullopt, nullptr,
                                              std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            kNotCovariance + "var(AMRAT) = NaN is not finite — every entry of the supplied joint must be a real number)");
}

TEST(Joint, CheckJointRowsListsThePositiveVarianceSlots) {
  const WideLayout layout = wide_layout(true, false, true, 0);  // width 10
  Matrix17 j{};
  for (std::size_t i = 0; i < 10; ++i) j[i][i] = 1.0;
  // The rest of row 7 is zero, so a zero variance is allowed here; the slot is merely left out of
  // `active`, and so out of the correlation test.
  j[7][7] = 0.0;
  j[12][12] = kNaN;  // beyond the width: not inspected
  std::vector<std::size_t> active;
  // The function returns an error or nothing, so false means that the rows passed.
  EXPECT_FALSE(check_joint_rows(kId, j, layout, &active));
  EXPECT_EQ(active, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 8, 9}));
  // A non-finite entry is reported before the row's negative variance.
  j[2][2] = -1.0;
  // Set on one side only. Row 2 now has two faults, and the text shows which one is reported.
  j[2][4] = kNaN;
  const auto e = check_joint_rows(kId, j, layout, &active);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(),
            kNotCovariance + "base[2][4] = NaN is not finite — every entry of the supplied joint must be a real number)");
}

// --- the full joint of a Keplerian orbit -------------------------------------------

Eigen::Matrix<double, 6, 1> cartesian_of(const Coordinates& c) {
  // Without covariances only the elements are converted, so the finite differences do not draw on
  // the Jacobian they are meant to check.
  Coordinates bare = c;
  bare.covariance.reset();
  bare.extended_covariance.reset();
  TransformCache cache(de440_gm(), &de405());
  const auto r = to_integration_state(bare, Frame::ICRF, Origin::ssb(), cache);
  EXPECT_TRUE(r.ok());
  Eigen::Matrix<double, 6, 1> v;
  for (int i = 0; i < 6; ++i) v(i) = r.value().coordinates.elements[i];
  return v;
}

// Builds a valid 17x17 covariance M, spreads its entries over the places where an orbit can hold
// them, and checks that they come back unchanged. It then compares the converted joint with B M
// B^T, where B holds a numerical Jacobian in its first six rows and columns.
TEST(Joint, KeplerianOrbitJointIsMappedByTheConversionJacobian) {
  // A heliocentric ecliptic Keplerian orbit solving for A1..A3, DT, AMRAT and
  // two thrust segments (width 17), with every entry of the joint M supplied:
  // the Marsden cross block by the extended covariance, the other
  // state-parameter and parameter-pair terms by the carrier.
  Pieces p;
  p.input.representation = Representation::Keplerian;
  p.input.frame = Frame::EclipticJ2000;
  p.input.origin = Origin::sun();
  p.input.elements = {1.3, 0.25, 0.3, 1.0, 2.0, 0.5};
  p.thrust_params = thrust(2);

  // Standard deviations in slot order: the state, A1..A3, DT, AMRAT, then the two segments. They
  // range from 1e-12 to 0.5, so the final comparison needs a tolerance scaled to each entry.
  const std::array<double, 17> sd = {1e-7, 1e-7, 1e-6, 1e-6, 1e-6, 1e-5, 1e-10, 1e-11, 1e-12,
                                     0.5,  1e-3, 1e-6, 2e-6, 1e-6, 3e-6, 1e-6, 1e-6};
  // A lower triangular matrix with ones on its diagonal can be inverted, so its product with its
  // transpose is positive definite whatever the sines give. That keeps M acceptable to the
  // Cholesky check.
  Eigen::Matrix<double, 17, 17> l = Eigen::Matrix<double, 17, 17>::Zero();
  for (int i = 0; i < 17; ++i) {
    for (int k = 0; k < i; ++k) l(i, k) = 0.3 * std::sin(1.0 + 2.0 * i + 5.0 * k);
    l(i, i) = 1.0;
  }
  const E17 corr_raw = l * l.transpose();
  E17 m;
  for (int i = 0; i < 17; ++i)
    for (int k = 0; k <= i; ++k) {
      // Dividing by the diagonal turns the product into a correlation matrix, and the standard
      // deviations then scale it. Each value is computed once and written to both halves, so M is
      // symmetric to the last bit, which the exact comparisons below rely on.
      const double v = corr_raw(i, k) / std::sqrt(corr_raw(i, i) * corr_raw(k, k)) * sd[i] * sd[k];
      m(i, k) = v;
      m(k, i) = v;
    }

  Matrix6 p6;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) p6[i][k] = m(i, k);
  p.input.covariance = p6;
  ExtendedCovariance x;
  Matrix3 a3;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) x.cross[i][k] = m(i, 6 + k);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) a3[i][k] = m(6 + i, 6 + k);
  x.params = a3;
  p.input.extended_covariance = x;
  // The same matrix goes into both homes, since the two copies are compared exactly.
  p.ng->covariance = a3;
  p.ng->dt_variance = m(9, 9);
  p.srp->amrat_variance = m(10, 10);
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) p.thrust_params->correction_covariances[s][i][k] = m(11 + 3 * s + i, 11 + 3 * s + k);

  // Slot -> column, written out rather than taken from the layout.
  const auto column = [](int slot) {
    // Valid for slots 6 to 16. Slot 15, for example, gives segment (15 - 11) / 3 = 1 and axis 4 %
    // 3 = 1, which is y.
    if (slot < 9) return ParamColumn::marsden(static_cast<std::size_t>(slot - 6));
    if (slot == 9) return ParamColumn::dt();
    if (slot == 10) return ParamColumn::amrat();
    return ParamColumn::thrust(static_cast<std::size_t>((slot - 11) / 3), static_cast<std::uint8_t>((slot - 11) % 3));
  };
  // Starts at 9 because the state terms of A1..A3 are in the extended covariance, and the carrier
  // would be refused for repeating them.
  for (int s = 9; s < 17; ++s) {
    Vector6 v;
    for (int i = 0; i < 6; ++i) v[i] = m(i, s);
    p.wide().set_state_param(column(s), v);
  }
  for (int a = 6; a < 17; ++a)
    for (int b = a + 1; b < 17; ++b) {
      // Testing `b` is enough, because `a` is smaller. The condition a >= 11 on the next line is
      // needed because integer division rounds toward zero: for a = 9, (9 - 11) / 3 is 0, the same
      // as for segment 0, and the DT terms with that segment would be dropped. Of the 55 pairs, 3
      // Marsden and 6 same-segment ones are left out, and 46 go to the carrier.
      const bool both_marsden = b < 9;
      const bool one_segment = a >= 11 && (a - 11) / 3 == (b - 11) / 3;
      if (!both_marsden && !one_segment) p.wide().set_param_pair(column(a), column(b), m(a, b));
    }

  // As supplied: every entry of M lands exactly where it belongs.
  const auto prepared = p.prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->layout.width, 17u);
  // Passing no conversion returns the joint in the orbit's own coordinates, so placement can be
  // checked exactly before the mapping is.
  const auto own = assemble_state_param_joint(kId, p6, prepared->layout, prepared->blocks, p.input.extended_covariance,
                                              &*p.carrier, std::nullopt);
  ASSERT_TRUE(own.ok());
  for (int i = 0; i < 17; ++i)
    for (int k = 0; k < 17; ++k) EXPECT_EQ(own.value()[i][k], m(i, k)) << i << "," << k;

  // Finite-difference Jacobian of the conversion, central differences.
  Eigen::Matrix<double, 6, 6> jfd;
  for (int c = 0; c < 6; ++c) {
    // The step grows with the element but has a floor of 1e-6, so a small element still gets a
    // usable one: 1.3 uses 1.3e-6 and 0.25 uses 1e-6.
    const double h = 1e-6 * std::max(1.0, std::abs(p.input.elements[c]));
    Coordinates up = p.input, down = p.input;
    up.elements[c] += h;
    down.elements[c] -= h;
    jfd.col(c) = (cartesian_of(up) - cartesian_of(down)) / (2.0 * h);
  }
  // Parameters do not change under the conversion, so their part of the map stays the identity.
  E17 b = E17::Identity();
  b.topLeftCorner<6, 6>() = jfd;
  const E17 expected = b * m * b.transpose();
  const Matrix17& got = *prepared->joint;
  // Relative to the entry's scale sqrt(E_ii E_kk): central differences with
  // h ~ 1e-6 carry ~1e-10 relative error, well inside 1e-7.
  for (int i = 0; i < 17; ++i)
    for (int k = 0; k < 17; ++k) {
      // On the diagonal the scale is the variance itself. For A3 it is about 1e-24, so the
      // tolerance is about 1e-31, whereas one fixed tolerance could not suit both that and DT at
      // 0.25.
      const double scale = std::sqrt(expected(i, i) * expected(k, k));
      EXPECT_NEAR(got[i][k], expected(i, k), 1e-7 * scale) << i << "," << k;
    }
}

TEST(Joint, ToIntegrationStateLeavesAnOrbitWithoutCovarianceUnmapped) {
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch::from_mjd_tdb(54000.25);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {1.3, 0.25, 0.3, 1.0, 2.0, 0.5};
  TransformCache cache(de440_gm(), &de405());
  const auto r = to_integration_state(c, Frame::ICRF, Origin::ssb(), cache);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->coordinates.representation, Representation::Cartesian);
  EXPECT_EQ(r->coordinates.frame, Frame::ICRF);
  EXPECT_EQ(r->coordinates.origin, Origin::ssb());
  EXPECT_EQ(r->coordinates.t, c.t);
  EXPECT_FALSE(r->coordinates.covariance);
  // The conversion does change the coordinates here, yet the Jacobian is the identity because
  // there is no covariance to carry. It must not be read as the derivative of the conversion in
  // that case.
  EXPECT_EQ(r->jacobian, identity6());
  // Without SPK data the barycentric target cannot be reached.
  TransformCache no_spk(de440_gm());
  // Moving from the Sun to the barycenter needs the Sun's position, which this cache cannot
  // supply. The failure comes back as an error value with its own kind.
  const auto e = to_integration_state(c, Frame::ICRF, Origin::ssb(), no_spk);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), CoordinateError::Kind::MissingSPK);
}

}}  // namespace
}  // namespace trelline
