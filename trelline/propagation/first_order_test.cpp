// The first-order pipeline on the fixture force model (Basic tier, ICRF, the
// DE405 excerpt of tests/data): its cases one by one through the pipeline
// itself (what each list holds), its partials against central differences
// of whole plain propagations, its covariance against the moments of
// propagated samples, and the routes of the per-orbit entry that reach it.
#include "trelline/propagation/first_order.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/propagation/plain.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

// One direct run of the pipeline.
struct DirectRun {
  OrbitAccumulators acc;
  Result<Unit, PropagationError> status = Unit{};
};

struct DirectSetup {
  WideLayout layout;
  bool has_covariance = true;
  PropagationConfig config;
  std::optional<StopCondition> stop;
  std::optional<std::vector<DiagnosticSample>> prior_diagnostics;
};

[[maybe_unused]] DirectSetup setup_of(const WideLayout& layout, bool has_covariance = true) {
  DirectSetup s;
  s.layout = layout;
  s.has_covariance = has_covariance;
  return s;
}

[[maybe_unused]] DirectRun run_direct(const PipelineInputs& in, const DirectSetup& s) {
  auto ctx = PropagationContext::from_system(basic_system());
  give_forces(ctx, s.layout, in.t0);
  const Matrix17 joint = s.has_covariance ? correlated_joint(s.layout.width) : Matrix17{};
  DirectRun run;
  run.acc.record.diagnostics = s.prior_diagnostics;
  if (s.stop) run.acc.stop = StopCondition::for_orbit(*s.stop, in.t0, s.has_covariance);
  run.status = run_first_order_pipeline_of_width(in, joint, state_block(joint), s.has_covariance, s.layout, ctx,
                                                 s.config, run.acc);
  // The context's columns are the run's only: the next orbit starts clean.
  EXPECT_FALSE(ctx.amrat_column || ctx.dt_column || ctx.marsden_columns[0]);
  EXPECT_TRUE(ctx.thrust_columns.empty());
  return run;
}

// The lists that move in lockstep, one entry per row.
void expect_lockstep(const OrbitPropagation& r) {
  EXPECT_EQ(r.wide_borders.size(), r.results.size());
  EXPECT_EQ(r.sensitivity.epochs, row_epochs(r));
  EXPECT_EQ(r.sensitivity.stms.size(), r.results.size());
}

// --- the pipeline's cases -------------------------------------------------------------------------

// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderPipeline, Cases) {
  const WideLayout w6 = wide_layout(false, false, false, 0);
  const WideLayout w7 = wide_layout(false, false, true, 0);
  const WideLayout w9 = wide_layout(true, false, false, 0);
  struct Case {
    const char* name;
    PipelineInputs in;
    DirectSetup setup;
    std::function<void(const DirectRun&)> check;
  };
  std::vector<Case> cases;

  {
    DirectSetup s = setup_of(w9);
    s.config.integration.dense_output = true;
    s.prior_diagnostics = std::vector<DiagnosticSample>{DiagnosticSample{}};
    s.config.diagnostics.sensitivity = true;
    PipelineInputs in = inputs(kT0, kBelt, {}, {});
    in.diagnostic_series = true;
    cases.push_back({"no epochs", in, s, [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       EXPECT_TRUE(r.acc.record.results.empty());
                       EXPECT_TRUE(r.acc.record.wide_borders.empty());
                       EXPECT_TRUE(r.acc.record.sensitivity.epochs.empty());
                       EXPECT_FALSE(r.acc.record.trajectory);
                       // Left as it was: nothing was integrated.
                       ASSERT_TRUE(r.acc.record.diagnostics);
                       EXPECT_EQ(r.acc.record.diagnostics->size(), 1u);
                     }});
  }
  cases.push_back({"epoch at the start", inputs(kT0, kBelt, {kT0}, {}), setup_of(w9), [](const DirectRun& r) {
                     ASSERT_TRUE(r.status.ok());
                     const OrbitPropagation& p = r.acc.record;
                     ASSERT_EQ(p.results.size(), 1u);
                     expect_lockstep(p);
                     EXPECT_EQ(state_of(p.results[0]), kBelt);
                     EXPECT_EQ(p.sensitivity.stms[0], identity6());
                     const WideJacobian* j = p.sensitivity.stms_wide.get(0);
                     ASSERT_NE(j, nullptr);
                     EXPECT_EQ(j->width, 9u);
                     for (int i = 0; i < 6; ++i) {
                       for (int k = 0; k < 17; ++k) EXPECT_EQ(j->matrix[i][k], i == k ? 1.0 : 0.0);
                     }
                     const Matrix17 joint = correlated_joint(9);
                     for (int i = 0; i < 6; ++i) {
                       for (int k = 0; k < 6; ++k) {
                         // 4e-16 of sigma_i sigma_k: the correlation form's
                         // division and product round the entry.
                         EXPECT_NEAR((*p.results[0].covariance)[i][k], joint[i][k],
                                     4e-16 * std::sqrt(joint[i][i] * joint[k][k]));
                       }
                     }
                     ASSERT_TRUE(p.results[0].extended_covariance);
                     for (int i = 0; i < 6; ++i) {
                       for (int m = 0; m < 3; ++m) {
                         EXPECT_EQ(p.results[0].extended_covariance->cross[i][m], joint[i][6 + m]);
                       }
                     }
                     // A1..A3 only: the extended covariance holds them all.
                     EXPECT_FALSE(p.wide_borders[0]);
                   }});
  cases.push_back({"repeated forward and backward epochs", inputs(kT0, kBelt, {kT0 + 5, kT0 + 5}, {kT0 - 5, kT0 - 5}),
                   setup_of(w7), [](const DirectRun& r) {
                     ASSERT_TRUE(r.status.ok());
                     const OrbitPropagation& p = r.acc.record;
                     EXPECT_EQ(row_epochs(p), (std::vector<double>{kT0 + 5, kT0 + 5, kT0 - 5, kT0 - 5}));
                     expect_lockstep(p);
                     EXPECT_EQ(p.results[0], p.results[1]);
                     EXPECT_EQ(p.results[2], p.results[3]);
                     EXPECT_EQ(p.sensitivity.stms_wide.get(2)->matrix, p.sensitivity.stms_wide.get(3)->matrix);
                     // AMRAT only: no extended covariance, a border per row.
                     for (std::size_t k = 0; k < 4; ++k) {
                       EXPECT_FALSE(p.results[k].extended_covariance);
                       ASSERT_TRUE(p.wide_borders[k]);
                       EXPECT_EQ((*p.wide_borders[k])->state_param_cross().size(), 1u);
                     }
                   }});
  cases.push_back({"backward only", inputs(kT0, kBelt, {}, {kT0 - 3, kT0 - 6}), setup_of(w6),
                   [](const DirectRun& r) {
                     ASSERT_TRUE(r.status.ok());
                     const OrbitPropagation& p = r.acc.record;
                     EXPECT_EQ(row_epochs(p), (std::vector<double>{kT0 - 3, kT0 - 6}));
                     expect_lockstep(p);
                     // Six columns: plain transition matrices, no wide Jacobian.
                     EXPECT_FALSE(p.sensitivity.stms_wide.any_present());
                     EXPECT_NE(p.sensitivity.stms[0], identity6());
                   }});
  {
    DirectSetup s = setup_of(w6, false);
    cases.push_back({"no covariance", inputs(kT0, kBelt, {kT0 + 4, kT0 + 8}, {kT0 - 4}), s, [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       const OrbitPropagation& p = r.acc.record;
                       ASSERT_EQ(p.results.size(), 3u);
                       expect_lockstep(p);
                       for (std::size_t k = 0; k < 3; ++k) {
                         EXPECT_FALSE(p.results[k].covariance);
                         EXPECT_FALSE(p.results[k].extended_covariance);
                         EXPECT_FALSE(p.wide_borders[k]);
                         EXPECT_NE(p.sensitivity.stms[k], Matrix6{});
                       }
                       EXPECT_TRUE(p.possible_impacts.empty());
                     }});
  }
  {
    // 69807 (2070) lies past the excerpt: the second span fails.
    cases.push_back({"failure at the second epoch", inputs(kT0, kBelt, {kT0 + 10, 69807.0}, {kT0 - 10}),
                     setup_of(w9), [](const DirectRun& r) {
                       ASSERT_FALSE(r.status.ok());
                       EXPECT_EQ(r.status.error().which(), PropagationError::Case::Integration);
                       EXPECT_EQ(r.status.error().message().rfind("Integration error for 'F1': ", 0), 0u)
                           << r.status.error().message();
                       const OrbitPropagation& p = r.acc.record;
                       // The first epoch's outputs stay; no backward run.
                       EXPECT_EQ(row_epochs(p), (std::vector<double>{kT0 + 10}));
                       expect_lockstep(p);
                     }});
  }
  {
    DirectSetup s = setup_of(w6);
    cases.push_back({"dense output off", inputs(kT0, kBelt, {kT0 + 10}, {}), s, [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       EXPECT_FALSE(r.acc.record.trajectory);
                     }});
    s.config.integration.dense_output = true;
    cases.push_back({"dense output on, nothing integrated", inputs(kT0, kBelt, {kT0}, {}), s,
                     [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       EXPECT_EQ(r.acc.record.results.size(), 1u);
                       EXPECT_FALSE(r.acc.record.trajectory);
                     }});
    DirectSetup d = setup_of(w9);
    d.config.integration.dense_output = true;
    cases.push_back({"dense output on, both legs", inputs(kT0, kBelt, {kT0 + 10}, {kT0 - 7}), d,
                     [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       ASSERT_TRUE(r.acc.record.trajectory);
                       const OrbitTrajectory& t = *r.acc.record.trajectory;
                       EXPECT_EQ(t.plain.t_first(), kT0 - 7);
                       EXPECT_EQ(t.plain.t_last(), kT0 + 10);
                       ASSERT_TRUE(t.observable);
                       EXPECT_EQ(t.observable->width(), 9);
                       EXPECT_EQ(t.observable->t_first(), kT0 - 7);
                       EXPECT_EQ(t.observable->t_last(), kT0 + 10);
                       // The plain trajectory reproduces the rows.
                       for (const StateRow& row : r.acc.record.results) {
                         const auto at = t.plain.interpolate(row.mjd_tdb());
                         ASSERT_TRUE(at);
                         // 1e-12 au: a segment end evaluated by its polynomial.
                         EXPECT_NEAR(at->position[0], row.coordinates.x, 1e-12);
                       }
                     }});
  }
  {
    DirectSetup s = setup_of(w6);
    s.config.diagnostics.sensitivity = true;
    s.config.diagnostics.lyapunov = true;
    PipelineInputs in = inputs(kT0, kBelt, {kT0 + 30}, {kT0 - 30});
    in.diagnostic_series = true;
    cases.push_back({"diagnostics over both legs", in, s, [](const DirectRun& r) {
                       ASSERT_TRUE(r.status.ok());
                       ASSERT_TRUE(r.acc.record.diagnostics);
                       const std::vector<DiagnosticSample>& d = *r.acc.record.diagnostics;
                       ASSERT_GE(d.size(), 4u);
                       // The first cached state is the start: the position
                       // rows of the identity, and no elapsed time.
                       EXPECT_EQ(d[0].epoch.mjd_tdb(), kT0);
                       EXPECT_DOUBLE_EQ(*d[0].sensitivity, std::sqrt(3.0));
                       EXPECT_FALSE(d[0].lyapunov);
                       EXPECT_FALSE(d[0].nonlinearity);
                       // Each leg starts at t0 again: two samples there.
                       std::size_t at_start = 0;
                       bool backward = false;
                       for (const DiagnosticSample& s : d) {
                         at_start += s.epoch.mjd_tdb() == kT0;
                         backward = backward || s.epoch.mjd_tdb() < kT0;
                         if (s.epoch.mjd_tdb() != kT0) {
                           EXPECT_TRUE(s.lyapunov);
                         }
                       }
                       EXPECT_EQ(at_start, 2u);
                       EXPECT_TRUE(backward);
                     }});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectRun r = run_direct(c.in, c.setup);
    c.check(r);
  }
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- partials against central differences ------------------------------------------------------

// The value of wide column `slot` in a context given its forces (give_forces).
double& parameter_at(PropagationContext& ctx, ThrustParams& thrust, const WideLayout& layout, std::size_t slot) {
  if (layout.marsden_slot) {
    const auto& m = *layout.marsden_slot;
    if (slot == m[0]) return ctx.nongrav->a1;
    if (slot == m[1]) return ctx.nongrav->a2;
    if (slot == m[2]) return ctx.nongrav->a3;
  }
  if (layout.dt_slot && slot == *layout.dt_slot) return *ctx.nongrav->dt;
  if (layout.amrat_slot && slot == *layout.amrat_slot) return ctx.srp->area_to_mass;
  for (std::size_t s = 0; s < layout.thrust_slots.size(); ++s) {
    for (std::size_t a = 0; a < 3; ++a) {
      if (layout.thrust_slots[s][a] == slot) return thrust.dv_corrections[s][a];
    }
  }
  throw std::runtime_error("no parameter at this slot");
}

// The final state of a plain run from `start` with column `slot` moved by
// `delta` (a state component or a force parameter).
// The final state of a plain run from `base` with every wide column k
// (a state component or a force parameter) moved by delta[k].
State plain_end(const PipelineInputs& base, const WideLayout& layout, const std::array<double, 17>& delta) {
  PipelineInputs in = base;
  auto ctx = PropagationContext::from_system(basic_system());
  give_forces(ctx, layout, in.t0);
  double* c[6] = {&in.start.x, &in.start.y, &in.start.z, &in.start.vx, &in.start.vy, &in.start.vz};
  ThrustParams thrust = ctx.thrust().value_or(ThrustParams{});
  for (std::size_t k = 0; k < layout.width; ++k) {
    if (k < 6) {
      *c[k] += delta[k];
    } else {
      parameter_at(ctx, thrust, layout, k) += delta[k];
    }
  }
  if (!layout.thrust_slots.empty()) ctx.set_thrust(thrust);
  OrbitAccumulators acc;
  auto r = run_plain_pipeline(in, ctx, PropagationConfig{}, acc);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return state_of(acc.record.results.at(0));
}

// The same with column `slot` alone moved.
[[maybe_unused]] State plain_end(const PipelineInputs& base, const WideLayout& layout, std::size_t slot, double delta) {
  std::array<double, 17> d{};
  d[slot] = delta;
  return plain_end(base, layout, d);
}

// The transition matrix and every parameter column of the widest layout
// (A1..A3, DT, AMRAT, two thrust segments) at the end of a main-belt year
// and of an NEA decade, against five-point central differences of plain
// runs. Steps:
// 1e-5 au and 1e-7 au/day for the state, larger relative ones for the
// parameters (below); smaller ones let the differing adaptive step
// sequences of the two runs dominate.
// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderPartials, AgainstCentralDifferences) {
  struct Case {
    const char* name;
    double t0;
    State start;
    double span;  // days
  };
  const Case cases[] = {
      {"main belt, 1 year", kT0, kBelt, 365.25},
      // a = 1.2 au, e = 0.25, i = 12 degrees: Earth-crossing, no deep pass
      // in this decade.
      {"NEA, 10 years", 51000.0, {0.75, 0.62, 0.08, -0.0125, 0.0142, 0.0035}, 3652.5},
  };
  const WideLayout layout = wide_layout(true, true, true, 2);
  ASSERT_EQ(layout.width, 17u);
  // A1..A3 and the thrust corrections enter linearly, so a step of 1e-2 of
  // each group's largest value (1e-8 au/day^2, 2e-7 au/day) carries no
  // truncation error and keeps the runs' difference well above their
  // integration noise. DT moves the force smoothly over an orbit's time
  // scale (hundreds of days): 1 day of its 5, with the five-point
  // difference's O(h^4) truncation.
  const double steps[17] = {1e-5, 1e-5, 1e-5, 1e-7, 1e-7, 1e-7, 1e-10, 1e-10, 1e-10,
                            1.0,  1e-5, 2e-9, 2e-9, 2e-9, 2e-9, 2e-9, 2e-9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineInputs in = inputs(c.t0, c.start, {c.t0 + c.span}, {});
    DirectSetup s = setup_of(layout);
    const DirectRun jets = run_direct(in, s);
    ASSERT_TRUE(jets.status.ok()) << jets.status.error().message();
    const WideJacobian* j = jets.acc.record.sensitivity.stms_wide.get(0);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(j->width, 17u);
    double worst_ratio = 0.0;
    for (std::size_t k = 0; k < 17; ++k) {
      SCOPED_TRACE(text::format("column {}", k));
      const State p1 = plain_end(in, layout, k, steps[k]), m1 = plain_end(in, layout, k, -steps[k]);
      const State p2 = plain_end(in, layout, k, 2 * steps[k]), m2 = plain_end(in, layout, k, -2 * steps[k]);
      double norm = 0.0, worst = 0.0;
      for (int i = 0; i < 6; ++i) norm += j->matrix[i][k] * j->matrix[i][k];
      norm = std::sqrt(norm);
      for (int i = 0; i < 6; ++i) {
        // The five-point central difference: truncation O(h^4).
        const double fd = (8.0 * (p1[i] - m1[i]) - (p2[i] - m2[i])) / (12.0 * steps[k]);
        worst = std::fmax(worst, std::fabs(fd - j->matrix[i][k]));
      }
      ASSERT_GT(norm, 0.0);
      // 1e-5 of the column's norm: central differences at these steps agree
      // to that with the jets when both see the same force model.
      EXPECT_LT(worst, 1e-5 * norm) << worst / norm;
      worst_ratio = std::fmax(worst_ratio, worst / norm);
      if (k < 6) {
        for (int i = 0; i < 6; ++i) EXPECT_EQ(jets.acc.record.sensitivity.stms[0][i][k], j->matrix[i][k]);
      }
    }
    RecordProperty(std::string(c.name) + " worst/norm", text::format("{}", worst_ratio));
  }
}
#endif  // QUENNIC_ALL_JET_TYPES

// The outputs of an epoch allocate nothing beyond their lists: 200 more
// rows at the start epoch (no integration; A1..A3 solved, so no border to
// hold) cost no allocation once the lists have room.
// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderPipeline, EpochOutputsAllocateOnlyTheirLists) {
  const WideLayout layout = wide_layout(true, false, false, 0);
  const Matrix17 joint = correlated_joint(layout.width);
  std::size_t counts[2] = {};
  const std::size_t epochs[2] = {1, 201};
  for (int c = 0; c < 2; ++c) {
    const PipelineInputs in = inputs(kT0, kBelt, std::vector<double>(epochs[c], kT0), {});
    auto ctx = PropagationContext::from_system(basic_system());
    give_forces(ctx, layout, in.t0);
    OrbitAccumulators acc;
    acc.record.results.reserve(epochs[c]);
    acc.record.sensitivity = SensitivityRows::with_capacity(epochs[c]);
    const PropagationConfig config;
    tarsel::testing::AllocationCounter counter;
    auto r = run_first_order_pipeline_of_width(in, joint, state_block(joint), true, layout, ctx, config, acc);
    counts[c] = counter.count();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(acc.record.results.size(), epochs[c]);
  }
  EXPECT_EQ(counts[1], counts[0]);
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- the flyby: stop condition and origin switching ------------------------------------------------

// A stop at the zone entry ends the forward run once the encounter is over
// and the record keeps the rows up to the trigger; the backward run is
// kept, and the three lists stay in step through the cut.
TEST(FirstOrderPipeline, ForwardStopKeepsTheBackwardRows) {
  PropagationConfig config;
  StopCondition stop;
  stop.kind = StopEventKind::CloseApproachStart;
  stop.body = Origin::earth();
  config.stop_condition = stop;
  const double t0 = kTca - 30;
  const std::vector<double> targets{t0 - 10, t0 - 20, t0 + 10, t0 + 20, t0 + 30, t0 + 40, t0 + 50};
  const OrbitPropagation p = propagate_ok(with_covariance(barycentric(t0, before_pass(0.01))), targets, config);
  ASSERT_TRUE(p.stop_event);
  const double t_stop = p.stop_event->epoch().mjd_tdb();
  ASSERT_GT(t_stop, t0 + 10);
  ASSERT_LT(t_stop, t0 + 40);
  std::vector<double> expected;
  for (double t : {t0 + 10, t0 + 20, t0 + 30, t0 + 40}) {
    if (t <= t_stop) expected.push_back(t);
  }
  expected.push_back(t0 - 10);
  expected.push_back(t0 - 20);
  EXPECT_EQ(row_epochs(p), expected);
  expect_lockstep(p);
  for (const StateRow& r : p.results) EXPECT_TRUE(r.covariance);
  // With a covariance the condition waits for the end of the encounter
  // before the leg stops; the record is then cut after the trigger.
  EXPECT_EQ(p.stop_event->kind(), EventKind::CloseApproachStart);
  std::size_t ends = 0;
  for (const EventRecord& e : p.events) ends += e.kind() == EventKind::CloseApproachEnd;
  EXPECT_EQ(ends, 1u);
}

// Rows through a deep pass, with the origin switched to the Earth inside
// it and without: each row is barycentric either way, so the two agree.
TEST(FirstOrderPipeline, RowsInsideAnEncounterAreBarycentric) {
  std::vector<double> targets;
  for (int k = -8; k <= 8; ++k) targets.push_back(kTca + 0.125 * k);
  const Coordinates start = with_covariance(barycentric(kTca - 30, before_pass(0.0005)));
  PropagationConfig off;
  off.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  off.integration.origin_switching_enabled = false;
  off.integration.dense_output = true;
  PropagationConfig on = off.clone();
  on.integration.origin_switching_enabled = true;
  const OrbitPropagation a = propagate_ok(start, targets, off);
  const OrbitPropagation b = propagate_ok(start, targets, on);
  ASSERT_EQ(a.results.size(), targets.size());
  ASSERT_EQ(b.results.size(), targets.size());
  ASSERT_TRUE(b.trajectory);
  bool about_earth = false;
  for (const DenseSegment<double>& s : b.trajectory->plain.segments()) {
    about_earth = about_earth || s.central_body() == Origin::earth();
  }
  ASSERT_TRUE(about_earth);
  double worst = 0.0, worst_sigma = 0.0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    EXPECT_EQ(b.results[k].coordinates.origin, Origin::ssb());
    const State x = state_of(a.results[k]), y = state_of(b.results[k]);
    for (int q = 0; q < 3; ++q) worst = std::fmax(worst, std::fabs(x[q] - y[q]));
    for (int q = 0; q < 3; ++q) {
      const double sa = std::sqrt((*a.results[k].covariance)[q][q]), sb = std::sqrt((*b.results[k].covariance)[q][q]);
      worst_sigma = std::fmax(worst_sigma, std::fabs(sa - sb) / sa);
    }
  }
  // 1e-6 au: a row left about the Earth would be off by about 1 au.
  EXPECT_LT(worst, 1e-6);
  // 1e-3 relative: the two runs' partials through the pass agree to the
  // integration tolerance; a row covariance about the wrong centre would not.
  EXPECT_LT(worst_sigma, 1e-3);
  RecordProperty("worst_au", text::format("{}", worst));
}

// --- covariance against sampling ----------------------------------------------------------------

// 4000 draws from a correlated joint of state, A1..A3 and AMRAT (N = 10),
// each propagated with its parameters by the plain pipeline over 100 days
// of the main-belt orbit (deviations of about 1e-6 au: the linear regime).
// The row covariance, the extended covariance and the wide border must
// match the sample moments: variances within 10 % (4.5 standard errors of
// a variance at n = 4000) and correlations within 0.06 (about four).
// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderCovariance, AgainstSampling) {
  const WideLayout layout = wide_layout(true, false, true, 0);
  ASSERT_EQ(layout.width, 10u);
  constexpr std::size_t n = 10;
  // State (au, au/day), A1..A3 (au/day^2) and AMRAT (m^2/kg), each felt at
  // about 1e-6 au after 100 days.
  const double sd[n] = {1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8, 2e-10, 2e-10, 2e-10, 1e-3};
  // Correlations from I + A A^T (A: n x 2), positive definite by
  // construction, up to about 0.5 in magnitude.
  double a[n][2];
  for (std::size_t i = 0; i < n; ++i) a[i][0] = std::sin(1.0 + 2.0 * i), a[i][1] = std::cos(0.5 + 3.0 * i);
  Matrix17 joint{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const double g = (i == k) + a[i][0] * a[k][0] + a[i][1] * a[k][1];
      const double gi = 1.0 + a[i][0] * a[i][0] + a[i][1] * a[i][1], gk = 1.0 + a[k][0] * a[k][0] + a[k][1] * a[k][1];
      joint[i][k] = g / std::sqrt(gi * gk) * sd[i] * sd[k];
    }
  }
  // Its Cholesky factor.
  double l[n][n] = {};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k <= i; ++k) {
      double v = joint[i][k];
      for (std::size_t m = 0; m < k; ++m) v -= l[i][m] * l[k][m];
      if (i == k) {
        ASSERT_GT(v, 0.0);
        l[i][i] = std::sqrt(v);
      } else {
        l[i][k] = v / l[k][k];
      }
    }
  }
  const PipelineInputs in = inputs(kT0, kBelt, {kT0 + 100}, {});
  DirectSetup setup = setup_of(layout);
  auto ctx = PropagationContext::from_system(basic_system());
  give_forces(ctx, layout, in.t0);
  OrbitAccumulators acc;
  ASSERT_TRUE(
      run_first_order_pipeline_of_width(in, joint, state_block(joint), true, layout, ctx, setup.config, acc).ok());
  const StateRow& row = acc.record.results.at(0);
  ASSERT_TRUE(row.covariance && row.extended_covariance && acc.record.wide_borders.at(0));

  const State nominal = plain_end(in, layout, std::array<double, 17>{});
  constexpr int kSamples = 4000;
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  // Sums over the samples of (final state deviation, initial parameter
  // deviation) products: 6 state rows and the 4 parameters.
  double sum[n][n] = {};
  for (int s = 0; s < kSamples; ++s) {
    double z[n], d[n];
    for (double& v : z) v = normal(rng);
    std::array<double, 17> delta{};
    for (std::size_t i = 0; i < n; ++i) {
      delta[i] = 0.0;
      for (std::size_t k = 0; k <= i; ++k) delta[i] += l[i][k] * z[k];
    }
    const State end = plain_end(in, layout, delta);
    for (int q = 0; q < 6; ++q) d[q] = end[q] - nominal[q];
    for (std::size_t q = 6; q < n; ++q) d[q] = delta[q];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) sum[i][k] += d[i] * d[k];
    }
  }
  // The predicted joint of final state and parameters.
  double predicted[n][n] = {};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) predicted[i][k] = (*row.covariance)[i][k];
    for (int m = 0; m < 3; ++m) {
      predicted[i][6 + m] = predicted[6 + m][i] = row.extended_covariance->cross[i][m];
    }
  }
  for (int m = 0; m < 3; ++m) {
    for (int k = 0; k < 3; ++k) predicted[6 + m][6 + k] = row.extended_covariance->params[m][k];
  }
  const WideCrossCovariance& border = **acc.record.wide_borders[0];
  ASSERT_EQ(border.state_param_cross().size(), 1u);
  for (int i = 0; i < 6; ++i) predicted[i][9] = predicted[9][i] = border.state_param_cross()[0].cov[i];
  for (const auto& pair : border.param_pair_cross()) {
    const std::size_t a = *layout.slot_of(pair.a), b = *layout.slot_of(pair.b);
    predicted[a][b] = predicted[b][a] = pair.cov;
  }
  predicted[9][9] = joint[9][9];
  double worst_variance = 0.0, worst_correlation = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k <= i; ++k) {
      SCOPED_TRACE(text::format("entry ({}, {})", i, k));
      const double si = sum[i][i] / kSamples, sk = sum[k][k] / kSamples, sik = sum[i][k] / kSamples;
      if (i == k) {
        EXPECT_NEAR(predicted[i][i] / si, 1.0, 0.10);
        worst_variance = std::fmax(worst_variance, std::fabs(predicted[i][i] / si - 1.0));
      } else {
        const double sample = sik / std::sqrt(si * sk);
        const double model = predicted[i][k] / std::sqrt(predicted[i][i] * predicted[k][k]);
        EXPECT_NEAR(model, sample, 0.06);
        worst_correlation = std::fmax(worst_correlation, std::fabs(model - sample));
      }
    }
  }
  RecordProperty("worst_variance_ratio", text::format("{}", worst_variance));
  RecordProperty("worst_correlation", text::format("{}", worst_correlation));
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- Apophis: the published 2029 encounter ------------------------------------------------------

// From 2008 with A2 solved (N = 9): the 2029 periapsis comes within 30 s
// and 1000 km of the published one (its 3-sigma span is +-700 km; a 69 s
// slip of the time scale would fail), and inside a day of it the rows with
// origin switching on and off agree.
// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderApophis, PublishedEncounterAndOriginSwitching) {
  std::vector<double> targets;
  for (int k = -4; k <= 4; ++k) targets.push_back(kApophisTca + 0.25 * k);
  PropagationConfig on;
  on.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  on.integration.dense_output = true;
  PropagationConfig off = on.clone();
  off.integration.origin_switching_enabled = false;
  auto a = propagate_apophis(targets, on);
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = propagate_apophis(targets, off);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const OrbitPropagation& p = a.value();

  const CloseApproachRecord* earth = nullptr;
  for (const CloseApproachRecord& c : p.close_approaches) {
    if (c.body == Origin::earth() && std::fabs(c.t_ca.mjd_tdb() - kApophisTca) < 1.0) earth = &c;
  }
  ASSERT_NE(earth, nullptr);
  const double dt_s = (earth->t_ca.mjd_tdb() - kApophisTca) * 86400.0;
  const double dd_km = (earth->distance_au - 0.000252173) * kAuKilometres;
  RecordProperty("tca_offset_s", text::format("{}", dt_s));
  RecordProperty("distance_offset_km", text::format("{}", dd_km));
  EXPECT_LT(std::fabs(dt_s), 30.0);
  EXPECT_LT(std::fabs(dd_km), 1000.0);
  // A2 solved: every row carries its extended covariance.
  ASSERT_EQ(p.sensitivity.stms_wide.get(0)->width, 9u);
  for (const StateRow& r : p.results) EXPECT_TRUE(r.extended_covariance);

  // The switched run was about the Earth inside the encounter.
  ASSERT_TRUE(p.trajectory);
  bool about_earth = false;
  for (const DenseSegment<double>& s : p.trajectory->plain.segments()) {
    about_earth = about_earth || s.central_body() == Origin::earth();
  }
  EXPECT_TRUE(about_earth);
  ASSERT_EQ(p.results.size(), targets.size());
  ASSERT_EQ(b.value().results.size(), targets.size());
  double worst = 0.0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    EXPECT_EQ(p.results[k].coordinates.origin, Origin::ssb());
    const State x = state_of(p.results[k]), y = state_of(b.value().results[k]);
    for (int q = 0; q < 3; ++q) worst = std::fmax(worst, std::fabs(x[q] - y[q]));
  }
  RecordProperty("switching_worst_au", text::format("{}", worst));
  // 1e-6 au: a row holding Earth-centred values labelled barycentric would
  // be off by about 1 au.
  EXPECT_LT(worst, 1e-6);
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- the entry's routes ------------------------------------------------------------------------------

// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES
TEST(FirstOrderPipeline, EntryRoutes) {
  using M = UncertaintyMethod;
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = k < 3 ? 1e-12 : 1e-16;
  NonGravParams dt_solved;
  dt_solved.a1 = 1e-9;
  dt_solved.covariance = Matrix3{{{1e-20, 0, 0}, {0, 1e-20, 0}, {0, 0, 1e-20}}};
  dt_solved.dt = 0.0;
  dt_solved.dt_variance = 1.0;
  struct Case {
    const char* name;
    UncertaintyMethod method;
    bool covariance;
    bool compute_stm;
    std::optional<NonGravParams> nongrav;
    unsigned width;     // of the sensitivity rows' Jacobian; 0: six columns
    bool auto_notice;   // Auto could not carry the solved set
  };
  const Case cases[] = {
      {"first order", {M::FirstOrder{}}, true, false, std::nullopt, 0, false},
      {"sigma point", {M::SigmaPoint{}}, true, false, std::nullopt, 0, false},
      {"compute_stm without covariance", {M::FirstOrder{}}, false, true, std::nullopt, 0, false},
      {"first order with DT", {M::FirstOrder{}}, true, false, dt_solved, 10, false},
      {"Auto with DT", {M::Auto{}}, true, false, dt_solved, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.uncertainty_method = c.method;
    config.compute_stm = c.compute_stm;
    auto ctx = PropagationContext::from_system(basic_system());
    ctx.nongrav = c.nongrav;
    Coordinates start = barycentric(kT0, kBelt);
    if (c.covariance) start.covariance = cov;
    auto r = propagate(start, {kT0 + 3, kT0 - 3}, config, ctx);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const OrbitPropagation& p = r.value();
    ASSERT_EQ(p.results.size(), 2u);
    expect_lockstep(p);
    for (const StateRow& row : p.results) EXPECT_EQ(row.covariance.has_value(), c.covariance);
    for (const Matrix6& stm : p.sensitivity.stms) EXPECT_NE(stm, Matrix6{});
    if (c.width == 0) {
      EXPECT_FALSE(p.sensitivity.stms_wide.any_present());
    } else {
      ASSERT_TRUE(p.sensitivity.stms_wide.get(0));
      EXPECT_EQ(p.sensitivity.stms_wide.get(0)->width, c.width);
      // DT: the border carries its column.
      ASSERT_TRUE(p.wide_borders.at(0));
    }
    bool notice = false;
    for (const PropagationWarning& w : p.warnings) {
      notice = notice || std::holds_alternative<StructuredWarning::AutoSecondOrderUnavailableForSolvedShape>(w.value);
    }
    EXPECT_EQ(notice, c.auto_notice);
  }
}
#endif  // QUENNIC_ALL_JET_TYPES

}}  // namespace
}  // namespace trelline
