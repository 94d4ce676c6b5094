/*
 * Checks the ladder's three decision functions against small hand-built fits; no determination is
 * run. Each test walks a table of named cases, and the name is attached to the trace so that a
 * failure tells which row broke. Two helpers build residual rows and fits holding just the values
 * that the decisions read, and the Earth-bound flags are passed in directly instead of being
 * computed from an orbit.
 */
#include "morvek/determine/retry_ladder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ObservationResidual row(std::string id, double chi2) {
  ObservationResidual r;
  r.obs_id = std::move(id);
  r.chi2 = chi2;
  return r;
}

// The result type is constructed from an orbit batch, so one default coordinate set under the id
// "o" fills that place. The tested functions do not look at it.
ODResult fit(std::vector<ObservationResidual> rows, double rms = 1.0, bool acceptable = true) {
  trelline::Coordinates c;
  ODResult f(trelline::Orbits::create({"o"}, {c}).value());
  f.residuals = std::move(rows);
  f.acceptability.rms_value_arcsec = rms;
  f.acceptability.fit_acceptable = acceptable;
  return f;
}

TEST(RetryLadder, WhenTheHeliocentricFitStands) {
  ObservationResidual cut = row("c", 0.5);
  cut.rejection = RejectionDecision{};
  cut.rejection->reason = ExclusionReason::Kind::outside_arc;
  ObservationResidual clipped = row("d", 50.0);
  clipped.rejection = RejectionDecision{};
  clipped.rejection->reason = ExclusionReason::Kind::adaptive;
  struct Case {
    const char* name;
    ODResult f;
    bool bound;
    bool stands;
  };
  // The ceiling itself is allowed: 100.0 is not greater than 100.0, while 100.5 is. The last case
  // has a small RMS and no rejected row, so the Earth-bound flag alone makes it fail.
  const std::vector<Case> cases = {
      {"RMS exactly at the ceiling", fit({row("a", 1.0)}, 100.0), false, true},
      {"RMS 100.5", fit({row("a", 1.0)}, 100.5), false, false},
      {"NaN RMS passes", fit({row("a", 1.0)}, kNaN), false, true},
      {"an outside-arc row, small RMS", fit({row("a", 1.0), cut}, 0.3), false, false},
      {"another rejection reason does not count", fit({row("a", 1.0), clipped}, 0.3), false, true},
      {"an Earth-bound orbit", fit({row("a", 1.0)}, 0.3), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heliocentric_fit_stands(c.f, c.bound), c.stands);
  }
}

TEST(RetryLadder, ComparisonOverCommonObservations) {
  using Rows = std::vector<ObservationResidual>;
  struct Case {
    const char* name;
    Rows a, b;
    bool b_better;
  };
  // Infinity and NaN count alike: in the third case each side has one such row and the finite sums
  // 1.0 and 2.0 decide. In the case of A's repeated id, 5.0 is compared with 1.0; had the earlier
  // 0.1 been kept, A would win. In the last case B sums to 2.0 against A's 1.0 counted twice, a
  // tie that keeps A.
  const std::vector<Case> cases = {
      {"fewer non-finite chi-squares win despite a larger sum", {row("1", kNaN), row("2", 1.0)},
       {row("1", 50.0), row("2", 50.0)}, true},
      {"more non-finite chi-squares lose", {row("1", 50.0), row("2", 50.0)}, {row("1", kInf), row("2", 1.0)}, false},
      {"equal counts: the smaller sum wins", {row("1", 2.0), row("2", kNaN)}, {row("1", 1.0), row("2", kInf)}, true},
      {"equal sums keep A", {row("1", 2.0), row("2", 1.0)}, {row("1", 1.0), row("2", 2.0)}, false},
      {"rows of one fit alone are ignored", {row("1", 2.0), row("x", 0.0)}, {row("1", 1.0), row("y", 1e9)}, true},
      {"no common rows keep A", {row("1", 2.0)}, {row("2", 0.0)}, false},
      {"A's later row of an id replaces the earlier", {row("1", 0.1), row("1", 5.0)}, {row("1", 1.0)}, true},
      // B's rows each count, with A's value of that id beside each: 1.8
      // against 2.0 (A's row "2" has no partner and is ignored).
      {"B's repeated rows each count", {row("1", 1.0), row("2", 1.5)}, {row("1", 0.9), row("1", 0.9)}, true},
      {"B's repeated rows each count, A wins", {row("1", 1.0), row("2", 1.5)}, {row("1", 1.1), row("1", 0.9)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(second_rows_better(c.a, c.b), c.b_better);
  }
}

TEST(RetryLadder, ChoiceTable) {
  // All three share the id "1", so any comparison comes down to 1.0 against 9.0. The case table
  // stores pointers to them, so they must outlive it.
  const ODResult better = fit({row("1", 1.0)}, 1.0, true);
  const ODResult worse = fit({row("1", 9.0)}, 1.0, true);
  const ODResult worse_unacceptable = fit({row("1", 9.0)}, 1.0, false);
  const auto H = LadderChoice::Heliocentric;
  const auto G = LadderChoice::Geocentric;
  struct Case {
    const char* name;
    const ODResult* a;
    bool a_bound;
    const ODResult* b;
    bool b_bound;
    LadderChoice expected;
  };
  // The two cases with A bound and B worse differ only in B's acceptability. When acceptable, B is
  // taken although 9.0 is larger than 1.0; when not, the chi-squares are compared and A stays. The
  // last case shows that B's own Earth-bound flag carries no weight once A has a fit.
  const std::vector<Case> cases = {
      {"both fail: A's error", nullptr, false, nullptr, true, H},
      {"A fails, B bound", nullptr, false, &better, true, G},
      {"A fails, B not bound: A's error", nullptr, false, &better, false, H},
      {"B fails", &worse, true, nullptr, true, H},
      {"A bound, B acceptable: B without comparing", &better, true, &worse, false, G},
      {"A bound, B not acceptable: compared", &better, true, &worse_unacceptable, false, H},
      {"A not bound: compared, B better", &worse, false, &better, false, G},
      {"A not bound: compared, A better", &better, false, &worse, true, H},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_ladder_outcome(c.a, c.a_bound, c.b, c.b_bound), c.expected);
  }
}

}}  // namespace
}  // namespace morvek
