/*
 * Checks how a solve request and an orbit's declared blocks turn into a column layout or a named
 * refusal. A `Declares` value becomes a one-orbit batch through `orbit`, `req` builds the request,
 * and both go to `ParamLayout::for_solve`, whose result is compared with table rows of expected
 * errors or slots. A sweep over all disposition combinations then tests the general rules against
 * trelline's own wide layout, so the tables hold the worked cases and the sweep the invariants.
 * The last test covers only the display text of requests and needs no orbit.
 */
#include "morvek/od/param_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "trelline/propagation/joint.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::ParamColumn;
using D = Disposition;
using OK = OdError::Kind;

// One-letter dispositions keep a table row short; in `req` they stand in the order Marsden, DT,
// AMRAT, then thrust groups 0, 1 and 2.
constexpr D F = D::Fixed;
constexpr D S = D::Solved;
constexpr D C = D::Considered;

// What an orbit declares: the blocks its propagation emits partials for.
struct Declares {
  // Gates the three flags below: without it `orbit` attaches no NonGravParams, and `marsden_cov`,
  // `dt` and `dt_var` have no effect.
  bool non_grav = false;
  bool marsden_cov = false;
  bool dt = false;
  bool dt_var = false;
  // Gates `amrat_var` in the same way, since the variance is stored inside the SRP parameters.
  bool srp = false;
  bool amrat_var = false;
  // Absent and zero differ: absent attaches no ThrustParams and a thrust solve ends in
  // ThrustParamsMissing, while 0 attaches them without covariances and ends in
  // ThrustPriorMismatch.
  std::optional<std::size_t> thrust_covs = std::nullopt;  // ThrustParams with that many covariances
};

// Builds a batch holding exactly one orbit, the count `for_solve` expects of its callers. The
// elements are the same for every test, so two batches differ only in the parameter blocks set at
// index 0.
trelline::Orbits orbit(const Declares& d) {
  trelline::Coordinates c;
  c.t = trelline::Epoch{60000.0, trelline::TimeScale::TDB};
  c.origin = trelline::Origin::sun();
  c.elements = {1.0, 0.1, 0.0, 0.0, 0.017, 0.001};
  auto orbits = trelline::Orbits::create({"o"}, {c});
  EXPECT_TRUE(orbits.ok());
  trelline::Orbits o = std::move(orbits).value();
  if (d.non_grav) {
    trelline::NonGravParams ng;
    if (d.marsden_cov) ng.covariance = trelline::Matrix3{{{1e-16, 0, 0}, {0, 1e-16, 0}, {0, 0, 1e-16}}};
    if (d.dt) ng.dt = 0.0;
    if (d.dt_var) ng.dt_variance = 4.0;
    o.set_non_grav_params(0, ng);
  }
  if (d.srp) {
    trelline::SRPForceParams srp;
    srp.area_to_mass = 0.01;
    if (d.amrat_var) srp.amrat_variance = 1e-6;
    o.set_srp_params(0, srp);
  }
  if (d.thrust_covs) {
    trelline::ThrustParams t;
    // Three arcs and three zero corrections are attached whatever the covariance count, so only
    // that count varies between cases. The one-day windows start at MJD 60010, 60020 and 60030 and
    // do not overlap.
    for (std::size_t k = 0; k < 3; ++k) {
      trelline::ThrustArc arc;
      arc.start_mjd_tdb = 60010.0 + 10.0 * k;
      arc.end_mjd_tdb = arc.start_mjd_tdb + 1.0;
      t.arcs.push_back(arc);
      t.dv_corrections.push_back({0.0, 0.0, 0.0});
    }
    // Covariances are filled from group 0 upwards, so a count of 2 covers groups 0 and 1 and
    // leaves group 2 without a prior. The tables use counts from 0 to 3, matching the three arcs.
    for (std::size_t k = 0; k < *d.thrust_covs; ++k) {
      t.correction_covariances.push_back(trelline::Matrix3{{{1e-12, 0, 0}, {0, 1e-12, 0}, {0, 0, 1e-12}}});
    }
    o.set_thrust_params(0, t);
  }
  return o;
}

// Only the state is declared here, so a request that needs any parameter block finds it lacking.
const Declares kNothing{};
// Marsden with DT, AMRAT and two thrust covariances: the widest declaration
// the 17-column budget admits.
const Declares kFull{.non_grav = true, .marsden_cov = true, .dt = true, .dt_var = true, .srp = true,
                     .amrat_var = true, .thrust_covs = 2};

// Thrust groups default to Fixed, so a row lists them only up to the last one it uses: `req(F, F,
// F, F, S)` solves group 1 alone.
SolveForParams req(D marsden, D dt, D amrat, D t0 = F, D t1 = F, D t2 = F) {
  return SolveForParams::explicit_request(marsden, dt, amrat, {t0, t1, t2});
}

// The expected texts are compared character by character with `to_string()`, so a wording change
// in the error has to be repeated here.
const std::string kDtNeedsMarsden =
    "invalid solver configuration: the DT solve requires the Marsden solve (dt ⇒ marsden): DT is a parameter OF the "
    "Marsden model and its column is only emitted alongside the A-block";
// Follows the list of considered parameters, which each case spells out in front of it, as in
// "Marsden, thrust". Several considered thrust groups still give the single word "thrust".
const std::string kConsiderTail =
    " (a fit that solves no parameter beyond the state has no wide Jacobian to read H_c from) but this fit runs "
    "without an orbit prior — there is no P_cc for the considered axes' uncertainty to enter through, and the "
    "consider term would be identically zero";

// `solved` is the width the request asks for and `emitted` the width the orbit declares; either
// one above 17 is enough for the refusal. Solving AMRAT alone over a full declaration with three
// thrust groups gives 6 + 1 = 7 solved but 6 + 3 + 1 + 1 + 9 = 20 emitted.
std::string budget(std::size_t solved, std::size_t emitted) {
  return "invalid solver configuration: total solved width " + std::to_string(solved) + " (emitted " +
         std::to_string(emitted) +
         ") exceeds the engine maximum of 17; the 17-column budget is shared across state, Marsden, DT, AMRAT, and "
         "thrust axes";
}

// One refused request: the orbit it meets and the error expected from it.
struct Refusal {
  const char* name;
  SolveForParams request;
  Declares declares;
  OK kind;
  // Empty when only the error kind is checked.
  std::string message;
};

// Each check in its place: the first failing one names the problem.
TEST(ParamLayoutForSolve, RefusalsInCheckOrder) {
  // Each of these declarations stops one step short of what a solve needs. With `cov_only` a DT
  // solve passes the Marsden check and fails on the missing DT value; `ng_with_dt` adds that value
  // and fails on its variance instead.
  const Declares cov_only{.non_grav = true, .marsden_cov = true};
  const Declares ng_with_dt{.non_grav = true, .marsden_cov = true, .dt = true};
  const Declares srp_only{.srp = true};
  const Declares two_thrust{.thrust_covs = 2};
  // The third thrust group raises the declared width from 17 to 20, which takes it over the budget
  // with nothing else changed.
  Declares all_three_thrust = kFull;
  all_three_thrust.thrust_covs = 3;
  // Several rows break more than one rule, and the expected kind then fixes which check runs
  // first. In the first row the orbit also lacks every block, yet the DT and Marsden conflict is
  // reported because it is found from the request alone.
  const std::vector<Refusal> cases = {
      {"DT without Marsden, before any orbit check", req(C, S, F), kNothing, OK::InvalidSolverConfig, kDtNeedsMarsden},
      {"DT without Marsden, Marsden fixed", req(F, S, S), kFull, OK::InvalidSolverConfig, kDtNeedsMarsden},
      {"only AMRAT considered", req(F, F, C), kFull, OK::ConsiderPriorUnavailable,
       "consider analysis requested for AMRAT" + kConsiderTail},
      {"Marsden and a thrust group considered", req(C, F, F, F, C), kFull, OK::ConsiderPriorUnavailable,
       "consider analysis requested for Marsden, thrust" + kConsiderTail},
      {"every group considered", req(C, C, C, C, C, C), kNothing, OK::ConsiderPriorUnavailable,
       "consider analysis requested for Marsden, DT, AMRAT, thrust" + kConsiderTail},
      {"Marsden without covariance, DT also lacking", req(S, S, F), Declares{.non_grav = true}, OK::PriorConstruction,
       "prior construction failed: a Marsden solve requires NonGravParams with a covariance on the orbit (trelline "
       "emits the Marsden Jacobian block only when the covariance is declared) — set NonGravParams.covariance, or "
       "drop the marsden flag"},
      {"Marsden without NonGravParams", req(S, F, F), kNothing, OK::PriorConstruction, ""},
      {"considered Marsden without covariance", req(C, F, S), Declares{.non_grav = true, .srp = true, .amrat_var = true},
       OK::PriorConstruction, ""},
      {"DT without a DT value", req(S, S, F), cov_only, OK::NonGravDTMissing, ""},
      {"DT without its variance", req(S, S, F), ng_with_dt, OK::DTPriorMissing, ""},
      {"AMRAT without SRP", req(S, F, S), cov_only, OK::SRPParamsMissing, ""},
      {"AMRAT without its variance", req(F, F, S), srp_only, OK::AMRATPriorMissing, ""},
      {"considered AMRAT without its variance", req(F, F, C, S), Declares{.srp = true, .thrust_covs = 1},
       OK::AMRATPriorMissing, ""},
      {"thrust without ThrustParams", req(F, F, F, S), kNothing, OK::ThrustParamsMissing, ""},
      // With nothing solved the considered-only refusal comes first.
      {"third group considered alone", req(F, F, F, F, F, C), two_thrust, OK::ConsiderPriorUnavailable,
       "consider analysis requested for thrust" + kConsiderTail},
      {"third group considered, two declared", req(F, F, F, S, F, C), two_thrust, OK::ThrustPriorMismatch,
       "thrust Δv request dispositions 3 segment(s) but the orbit declares only 2 correction covariance(s) — a "
       "segment past the declared blocks has no prior and no emitted Jacobian column"},
      {"second group solved, none declared", req(F, F, F, F, S), Declares{.thrust_covs = 0}, OK::ThrustPriorMismatch,
       "thrust Δv request dispositions 2 segment(s) but the orbit declares only 0 correction covariance(s) — a "
       "segment past the declared blocks has no prior and no emitted Jacobian column"},
      {"widest request", req(S, S, S, S, S, S), all_three_thrust, OK::InvalidSolverConfig, budget(20, 20)},
      {"declared wider than the budget", req(F, F, S), all_three_thrust, OK::InvalidSolverConfig, budget(7, 20)},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParamLayout::for_solve(c.request, orbit(c.declares));
    // Fatal, because the lines below read the error, which exists only on a failed result. It
    // leaves the whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().to_string(), c.message);
    }
  }
}

// Automatic and state-only requests need nothing from the orbit and succeed on a batch of none; a
// Marsden solve has to read its covariance and so reports NotSingleOrbit.
TEST(ParamLayoutForSolve, EmptyBatchIsRefusedOnlyWhenTheOrbitIsRead) {
  auto empty = trelline::Orbits::from_coordinates({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(ParamLayout::for_solve(SolveForParams::automatic(), *empty).ok());
  EXPECT_TRUE(ParamLayout::for_solve(SolveForParams::state_only(), *empty).ok());
  const auto got = ParamLayout::for_solve(req(S, F, F), *empty);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), OK::NotSingleOrbit);
}

TEST(ParamLayoutForSolve, AutoAndAllFixedAreStateOnlyWithoutLookingAtTheOrbit) {
  // Declares 20 columns, which refuses even a lone AMRAT solve with InvalidSolverConfig. Success
  // below therefore shows that the declared width is not examined for these requests.
  Declares over_budget = kFull;
  over_budget.thrust_covs = 3;
  for (const Declares& d : {kNothing, over_budget}) {
    for (const SolveForParams& r : {SolveForParams::automatic(), SolveForParams::state_only()}) {
      const auto got = ParamLayout::for_solve(r, orbit(d));
      ASSERT_TRUE(got.ok());
      // Compares every field at once through the defaulted equality, so a field added to the
      // layout is covered here as well.
      EXPECT_EQ(*got, ParamLayout{});
      EXPECT_EQ(got->width, 6u);
      EXPECT_EQ(got->considered_count(), 0u);
    }
  }
  // Auto ignores whatever dispositions it carries.
  SolveForParams odd = req(C, S, F);
  // As an explicit request these dispositions would be refused, since DT is solved while Marsden
  // is only considered; changing the kind alone makes the request acceptable.
  odd.kind = SolveForParams::Kind::Auto;
  EXPECT_TRUE(ParamLayout::for_solve(odd, orbit(kNothing)).ok());
}

// One accepted request with the layout expected from it, given both as solved columns and as
// declared columns.
struct Shape {
  const char* name;
  SolveForParams request;
  Declares declares;
  std::size_t width;
  // First column of each block, absent when the block is not solved; a `{}` in the table stands
  // for absent.
  std::optional<std::size_t> marsden, dt, amrat;
  std::vector<std::array<std::size_t, 3>> thrust;  // solved triples
  // Declared index of each solved group, in step with `thrust`: solving only group 1 gives one
  // triple and the index 1.
  std::vector<std::size_t> group_index;
  std::vector<std::size_t> wide;  // solved_wide_column of columns 6..width-1
};

TEST(ParamLayoutForSolve, WidthsSlotsAndDeclaredColumns) {
  // Declared columns of kFull: A 6..8, DT 9, AMRAT 10, thrust 0 at 11..13,
  // thrust 1 at 14..16.
  const Declares amrat_only{.srp = true, .amrat_var = true};
  const Declares two_thrust{.thrust_covs = 2};
  // Solved columns are packed without gaps while declared ones keep their places. For AMRAT with
  // both thrust groups the width is 6 + 1 + 6 = 13: AMRAT takes column 6 and reads declared column
  // 10, and the triples at 7..9 and 10..12 read 11..13 and 14..16. When only thrust is declared
  // its blocks begin at 6, which puts group 2 at 12..14.
  const std::vector<Shape> cases = {
      {"AMRAT alone", req(F, F, S), amrat_only, 7, {}, {}, 6, {}, {}, {6}},
      {"AMRAT alone on a full declaration", req(F, F, S), kFull, 7, {}, {}, 6, {}, {}, {10}},
      {"Marsden and AMRAT", req(S, F, S), kFull, 10, 6, {}, 9, {}, {}, {6, 7, 8, 10}},
      {"Marsden, DT and AMRAT", req(S, S, S), kFull, 11, 6, 9, 10, {}, {}, {6, 7, 8, 9, 10}},
      {"Marsden alone", req(S, F, F), kFull, 9, 6, {}, {}, {}, {}, {6, 7, 8}},
      {"thrust group 1 alone", req(F, F, F, F, S), two_thrust, 9, {}, {}, {}, {{6, 7, 8}}, {1}, {9, 10, 11}},
      {"thrust group 1 with DT declared ahead", req(F, F, F, F, S), kFull, 9, {}, {}, {}, {{6, 7, 8}}, {1},
       {14, 15, 16}},
      {"AMRAT and both thrust groups", req(F, F, S, S, S), kFull, 13, {}, {}, 6, {{7, 8, 9}, {10, 11, 12}}, {0, 1},
       {10, 11, 12, 13, 14, 15, 16}},
      {"everything the budget admits", req(S, S, S, S, S), kFull, 17, 6, 9, 10, {{11, 12, 13}, {14, 15, 16}}, {0, 1},
       {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"group 2 solved over three declared", req(F, F, F, F, F, S), Declares{.thrust_covs = 3}, 9, {}, {}, {},
       {{6, 7, 8}}, {2}, {12, 13, 14}},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParamLayout::for_solve(c.request, orbit(c.declares));
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    const ParamLayout& l = *got;
    EXPECT_EQ(l.width, c.width);
    EXPECT_EQ(l.marsden_slot, c.marsden);
    EXPECT_EQ(l.dt_slot, c.dt);
    EXPECT_EQ(l.amrat_slot, c.amrat);
    EXPECT_EQ(l.thrust_groups, c.thrust.size());
    // Runs over all three entries, not just the solved ones, because entries past the solved count
    // must stay zero; the equality of two layouts depends on them too.
    for (std::size_t i = 0; i < 3; ++i) {
      const std::array<std::size_t, 3> want = i < c.thrust.size() ? c.thrust[i] : std::array<std::size_t, 3>{};
      EXPECT_EQ(l.thrust_slots[i], want) << "group " << i;
      EXPECT_EQ(l.thrust_group_index[i], i < c.group_index.size() ? c.group_index[i] : 0u) << "group " << i;
    }
    for (std::size_t j = 0; j < kMaxParamColumns; ++j) {
      EXPECT_EQ(l.solved_wide_column[j], j < c.wide.size() ? c.wide[j] : 0u) << "column " << 6 + j;
      // Stays false at this stage: burn windows are compared with propagation legs by the fit,
      // after the layout is made.
      EXPECT_FALSE(l.unbracketed[j]);
    }
    EXPECT_EQ(l.considered_count(), 0u);
  }
}

TEST(ParamLayoutForSolve, ConsideredEntriesInOrderWithTheirDeclaredColumns) {
  // Marsden solved; DT, AMRAT and thrust group 1 considered.
  const auto got = ParamLayout::for_solve(req(S, C, C, F, C), orbit(kFull));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The order is that of the declared layout, and a thrust group contributes three entries, one
  // per axis. Group 0 is fixed and leaves no gap in the list, though its declared columns 11..13
  // are still skipped.
  const std::vector<ParamColumn> want = {ParamColumn::dt(), ParamColumn::amrat(), ParamColumn::thrust(1, 0),
                                         ParamColumn::thrust(1, 1), ParamColumn::thrust(1, 2)};
  const std::vector<std::size_t> columns = {9, 10, 14, 15, 16};
  // Considered parameters add no solved columns: 6 for the state and 3 for Marsden.
  EXPECT_EQ(got->width, 9u);
  // Fatal, so that a wrong count is reported once and the entries are not compared against a list
  // of another length.
  ASSERT_EQ(got->considered_count(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->considered[i], want[i]);
    EXPECT_EQ(got->considered_wide_column[i], columns[i]);
  }

  // A considered Marsden block comes first, A1..A3; a considered DT whose
  // column is not declared (no Marsden covariance to emit it beside) is
  // left out.
  const auto marsden = ParamLayout::for_solve(req(C, F, S), orbit(kFull));
  ASSERT_TRUE(marsden.ok());
  ASSERT_EQ(marsden->considered_count(), 3u);
  for (std::size_t a = 0; a < 3; ++a) {
    EXPECT_EQ(marsden->considered[a], ParamColumn::marsden(a));
    EXPECT_EQ(marsden->considered_wide_column[a], 6 + a);
  }
  // DT has a value and a variance here, but with no Marsden covariance its column is not emitted.
  // The request still succeeds through the AMRAT solve, with an empty considered list.
  const Declares dt_without_block{.non_grav = true, .dt = true, .dt_var = true, .srp = true, .amrat_var = true};
  const auto dt = ParamLayout::for_solve(req(F, C, S), orbit(dt_without_block));
  ASSERT_TRUE(dt.ok()) << dt.error().to_string();
  EXPECT_EQ(dt->considered_count(), 0u);
  EXPECT_EQ(dt->solved_wide_column[0], 6u);  // AMRAT is the first declared parameter column
}

// Every request against the widest admissible declaration: a layout's
// solved columns are exactly 6..width-1, each once, mapped to distinct
// declared columns of the same kind; the considered count follows the
// dispositions; width 8 never occurs.
TEST(ParamLayoutForSolve, EveryRequestKeepsTheInvariants) {
  const trelline::Orbits full = orbit(kFull);
  // The same declaration as `kFull`, stated directly as a wide layout, so that a declared column
  // number can be turned back into its parameter.
  const trelline::WideLayout declared = trelline::wide_layout(true, true, true, 2);
  std::set<std::size_t> widths;
  const std::array<D, 3> all = {F, S, C};
  // Six parameters with three dispositions each make 3^6 = 729 requests.
  for (D m : all)
    for (D dt : all)
      for (D a : all)
        for (D t0 : all)
          for (D t1 : all)
            for (D t2 : all) {
              const SolveForParams r = req(m, dt, a, t0, t1, t2);
              const auto got = ParamLayout::for_solve(r, full);
              // Refused requests are covered by the table above. Those met here solve DT without
              // Marsden, consider parameters while solving none, or use thrust group 2, for which
              // `kFull` has no covariance.
              if (!got.ok()) continue;
              const ParamLayout& l = *got;
              SCOPED_TRACE(r.to_string());
              widths.insert(l.width);
              const std::size_t nt = (t0 == S) + (t1 == S) + (t2 == S);
              // Each comparison counts as 0 or 1, so Marsden, AMRAT and one thrust group give 6 +
              // 3 + 1 + 3 = 13.
              EXPECT_EQ(l.width, 6 + 3 * (m == S) + (dt == S) + (a == S) + 3 * nt);
              // A multiset keeps duplicates, so two slots that claim the same column make the
              // comparison fail; a plain set would hide the overlap.
              std::multiset<std::size_t> columns;
              if (l.marsden_slot) columns.insert({*l.marsden_slot, *l.marsden_slot + 1, *l.marsden_slot + 2});
              if (l.dt_slot) columns.insert(*l.dt_slot);
              if (l.amrat_slot) columns.insert(*l.amrat_slot);
              for (std::size_t i = 0; i < l.thrust_groups; ++i) {
                columns.insert(l.thrust_slots[i].begin(), l.thrust_slots[i].end());
              }
              std::multiset<std::size_t> want;
              for (std::size_t c = 6; c < l.width; ++c) want.insert(c);
              EXPECT_EQ(columns, want);
              // Same parameter on both sides of the mapping.
              const trelline::WideLayout solved = trelline::wide_layout(m == S, dt == S, a == S, nt);
              std::set<std::size_t> targets;
              for (std::size_t c = 6; c < l.width; ++c) {
                const std::size_t w = l.solved_wide_column[c - 6];
                targets.insert(w);
                auto own = solved.column_at(c);
                ASSERT_TRUE(own.has_value());
                if (own->kind == ParamColumn::Kind::Thrust) {
                  // The solved layout numbers its thrust groups from 0 without gaps, the declared
                  // one by correction index. With only group 1 solved, group 0 here becomes
                  // `thrust_group_index[0]`, which is 1, before the two are compared.
                  own->index = l.thrust_group_index[own->index];
                }
                EXPECT_EQ(declared.column_at(w), own) << "column " << c;
              }
              // A set drops repeats, so its size equals the number of solved parameter columns
              // only if no two of them read the same declared column.
              EXPECT_EQ(targets.size(), l.width - 6);
              for (std::size_t j = l.width - 6; j < kMaxParamColumns; ++j) EXPECT_EQ(l.solved_wide_column[j], 0u);
              // No considered entry is left out for lack of a declared column, because `kFull`
              // declares one for every parameter that gets this far.
              const std::size_t considered = 3 * (m == C) + (dt == C) + (a == C) + 3 * ((t0 == C) + (t1 == C) + (t2 == C));
              ASSERT_EQ(l.considered_count(), considered);
              for (std::size_t i = 0; i < considered; ++i) {
                EXPECT_EQ(declared.column_at(l.considered_wide_column[i]), l.considered[i]);
              }
            }
  // Width 8 would need exactly two single columns, DT and AMRAT, but solving DT brings the three
  // Marsden columns with it and gives 11. The exact set also fails if some width is no longer
  // reached by any accepted request.
  EXPECT_EQ(widths, (std::set<std::size_t>{6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

// The sixteen block combinations and "auto". Display does not check a request: it also names
// combinations that `for_solve` refuses, such as DT without Marsden.
TEST(SolveForParamsDisplay, AllSeventeenTexts) {
  // Index bits: Marsden 8, DT 4, AMRAT 2, any thrust 1.
  const std::array<const char*, 16> names = {
      "state_only",
      "state_and_thrust",
      "state_and_amrat",
      "state_and_amrat_and_thrust",
      "state_and_dt",
      "state_and_dt_and_thrust",
      "state_and_dt_and_amrat",
      "state_and_dt_and_amrat_and_thrust",
      "state_and_non_grav",
      "state_and_non_grav_and_thrust",
      "state_and_non_grav_and_amrat",
      "state_and_non_grav_and_amrat_and_thrust",
      "state_and_non_grav_and_dt",
      "state_and_non_grav_and_dt_and_thrust",
      "state_and_non_grav_and_dt_and_amrat",
      "state_and_non_grav_and_dt_and_amrat_and_thrust",
  };
  for (std::size_t bits = 0; bits < 16; ++bits) {
    // Unselected blocks are considered rather than fixed, which shows that they leave no trace in
    // the text. Index 13 is 8 + 4 + 1, so Marsden, DT and thrust are solved and AMRAT is left
    // unnamed.
    const auto pick = [&](std::size_t bit) { return (bits & bit) != 0 ? S : C; };
    // Any one solved thrust group names the thrust block; considered entries
    // never appear.
    const SolveForParams r = req(pick(8), pick(4), pick(2), C, (bits & 1) != 0 ? S : F, C);
    EXPECT_EQ(display(r), names[bits]);
  }
  EXPECT_EQ(display(SolveForParams::automatic()), "auto");
  EXPECT_EQ(display(SolveForParams::state_only()), "state_only");
}

}}  // namespace
}  // namespace morvek
