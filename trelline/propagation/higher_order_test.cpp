// The second- and third-order pipelines run directly and through the
// per-orbit entry: their cases one by one (what each list holds), their
// agreement with the first-order pipeline on values and first partials,
// their second and third partials against central differences of lower-
// order runs of Apophis through its 2029 encounter, their chain covariances
// against propagated samples, the distance derivatives and impact
// probabilities of a force-free flyby against its closed form, a run on a
// small thread stack, and the mixture escalation of a deep pass.
#include "trelline/propagation/higher_order.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/source_root.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/first_order.hpp"
#include "trelline/propagation/force_free_fixture_test.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/propagation/plain.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

// One pipeline instance: order 2 or 3 over 6 or 9 variables.
struct Variant {
  int order;
  unsigned width;
  std::string name() const { return text::format("Jet{}<{}>", order, width); }
};

// The instances this build has.
std::vector<Variant> variants() {
#if QUENNIC_ALL_JET_TYPES
  return {{2, 6}, {2, 9}, {3, 6}, {3, 9}};
#else
  return {{2, 6}};
#endif
}

WideLayout layout_of(const Variant& v) { return wide_layout(v.width == 9, false, false, 0); }

struct HigherRun {
  OrbitAccumulators acc;
  Result<Unit, PropagationError> status = Unit{};
};

struct HigherSetup {
  Variant variant{2, 6};
  PropagationConfig config;
  std::optional<StopCondition> stop;
  std::shared_ptr<const DynamicalSystem> system;
  // Replaces the correlated joint of the fixture when given.
  std::optional<Matrix17> joint;
  // Replaces the force parameters of the fixture when given.
  std::optional<NonGravParams> nongrav;
};

// One direct run through propagate_second_order / propagate_third_order.
HigherRun run_higher(const PipelineInputs& in, const HigherSetup& s) {
  auto ctx = PropagationContext::from_system(s.system ? s.system : basic_system());
  const WideLayout layout = layout_of(s.variant);
  give_forces(ctx, layout, in.t0);
  if (s.nongrav) ctx.nongrav = s.nongrav;
  const Matrix17 joint = s.joint ? *s.joint : correlated_joint(layout.width);
  HigherRun run;
  if (s.stop) run.acc.stop = StopCondition::for_orbit(*s.stop, in.t0, true);
  run.status = s.variant.order == 2
                   ? propagate_second_order(in, state_block(joint), joint, layout, ctx, s.config, run.acc)
                   : propagate_third_order(in, state_block(joint), joint, layout, ctx, s.config, run.acc);
  // The context's columns are the run's only: the next orbit starts clean.
  EXPECT_FALSE(ctx.amrat_column || ctx.dt_column || ctx.marsden_columns[0] || ctx.marsden_columns[1] ||
               ctx.marsden_columns[2]);
  EXPECT_TRUE(ctx.thrust_columns.empty());
  return run;
}

// The same inputs through the first-order pipeline of the same width.
OrbitAccumulators run_first(const PipelineInputs& in, const HigherSetup& s) {
  auto ctx = PropagationContext::from_system(s.system ? s.system : basic_system());
  const WideLayout layout = layout_of(s.variant);
  give_forces(ctx, layout, in.t0);
  if (s.nongrav) ctx.nongrav = s.nongrav;
  const Matrix17 joint = s.joint ? *s.joint : correlated_joint(layout.width);
  OrbitAccumulators acc;
  auto r = run_first_order_pipeline_of_width(in, joint, state_block(joint), true, layout, ctx, s.config, acc);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return acc;
}

// Every per-row list holds one entry per row, with the arrays of the
// variant's order and width and no others; no wide borders.
void expect_rows_of(const OrbitPropagation& p, const Variant& v) {
  const SensitivityRows& s = p.sensitivity;
  const std::size_t n = p.results.size();
  EXPECT_EQ(s.epochs, row_epochs(p));
  EXPECT_EQ(s.stms.size(), n);
  EXPECT_TRUE(p.wide_borders.empty());
  ASSERT_EQ(s.stts.size(), n);
  ASSERT_EQ(s.stts_wide.size(), n);
  ASSERT_EQ(s.stts3.size(), n);
  ASSERT_EQ(s.stts3_wide.size(), n);
  ASSERT_EQ(s.stms_wide.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(text::format("row {}", k));
    const bool wide = v.width == 9, third = v.order == 3;
    EXPECT_TRUE(s.stts.has(k));
    EXPECT_EQ(s.stts3.has(k), third);
    EXPECT_EQ(s.stms_wide.has(k), wide);
    EXPECT_EQ(s.stts_wide.has(k), wide);
    EXPECT_EQ(s.stts3_wide.has(k), wide && third);
    if (wide) {
      EXPECT_EQ(s.stms_wide.get(k)->width, 9u);
    }
    EXPECT_TRUE(p.results[k].covariance);
    EXPECT_EQ(p.results[k].extended_covariance.has_value(), wide);
  }
}

template <class A>
bool all_zero(const A& a) {
  for (double x : a) {
    if (x != 0.0) return false;
  }
  return true;
}

// --- the pipelines' cases -------------------------------------------------------------------------

TEST(HigherOrderPipeline, Cases) {
  struct Case {
    const char* name;
    PipelineInputs in;
    std::function<void(HigherSetup&)> configure;
    std::function<void(const HigherRun&, const Variant&)> check;
  };
  const auto none = [](HigherSetup&) {};
  const auto dense = [](HigherSetup& s) { s.config.integration.dense_output = true; };
  std::vector<Case> cases;
  cases.push_back({"epoch at the start", inputs(kT0, kBelt, {kT0}, {}), none, [](const HigherRun& r, const Variant& v) {
                     ASSERT_TRUE(r.status.ok()) << r.status.error().message();
                     const OrbitPropagation& p = r.acc.record;
                     ASSERT_EQ(p.results.size(), 1u);
                     expect_rows_of(p, v);
                     EXPECT_EQ(state_of(p.results[0]), kBelt);
                     const SensitivityRows& s = p.sensitivity;
                     EXPECT_EQ(s.stms[0], identity6());
                     EXPECT_TRUE(all_zero(*s.stts.get(0)));
                     if (v.order == 3) {
                       EXPECT_TRUE(all_zero(*s.stts3.get(0)));
                     }
                     const Matrix17 joint = correlated_joint(v.width);
                     for (int i = 0; i < 6; ++i) {
                       for (int k = 0; k < 6; ++k) {
                         // 4e-16 of sigma_i sigma_k: the correlation form's
                         // division and product round the entry.
                         EXPECT_NEAR((*p.results[0].covariance)[i][k], joint[i][k],
                                     4e-16 * std::sqrt(joint[i][i] * joint[k][k]));
                       }
                     }
                     if (v.width == 9) {
                       const WideJacobian& j = *s.stms_wide.get(0);
                       for (int i = 0; i < 6; ++i) {
                         for (int k = 0; k < 17; ++k) EXPECT_EQ(j.matrix[i][k], i == k ? 1.0 : 0.0);
                       }
                       EXPECT_TRUE(all_zero(*s.stts_wide.get(0)));
                       if (v.order == 3) {
                         EXPECT_TRUE(all_zero(*s.stts3_wide.get(0)));
                       }
                       const ExtendedCovariance& x = *p.results[0].extended_covariance;
                       for (int i = 0; i < 6; ++i) {
                         for (int m = 0; m < 3; ++m) {
                           // The same rounding as above.
                           EXPECT_NEAR(x.cross[i][m], joint[i][6 + m],
                                       4e-16 * std::sqrt(joint[i][i] * joint[6 + m][6 + m]));
                         }
                       }
                       for (int a = 0; a < 3; ++a) {
                         for (int b = 0; b < 3; ++b) EXPECT_EQ(x.params[a][b], joint[6 + a][6 + b]);
                       }
                     }
                   }});
  cases.push_back({"repeated forward and backward epochs", inputs(kT0, kBelt, {kT0 + 5, kT0 + 5}, {kT0 - 5, kT0 - 5}),
                   none, [](const HigherRun& r, const Variant& v) {
                     ASSERT_TRUE(r.status.ok()) << r.status.error().message();
                     const OrbitPropagation& p = r.acc.record;
                     // Forward ascending, then backward descending.
                     EXPECT_EQ(row_epochs(p), (std::vector<double>{kT0 + 5, kT0 + 5, kT0 - 5, kT0 - 5}));
                     expect_rows_of(p, v);
                     EXPECT_EQ(p.results[0], p.results[1]);
                     EXPECT_EQ(p.results[2], p.results[3]);
                     const SensitivityRows& s = p.sensitivity;
                     for (std::size_t k : {0u, 2u}) {
                       EXPECT_EQ(s.stms[k], s.stms[k + 1]);
                       EXPECT_EQ(*s.stts.get(k), *s.stts.get(k + 1));
                       if (v.order == 3) {
                         EXPECT_EQ(*s.stts3.get(k), *s.stts3.get(k + 1));
                       }
                       EXPECT_NE(s.stms[k], identity6());
                       EXPECT_FALSE(all_zero(*s.stts.get(k)));
                     }
                   }});
  cases.push_back({"dense output off", inputs(kT0, kBelt, {kT0 + 10}, {kT0 - 7}), none,
                   [](const HigherRun& r, const Variant& v) {
                     ASSERT_TRUE(r.status.ok()) << r.status.error().message();
                     expect_rows_of(r.acc.record, v);
                     EXPECT_FALSE(r.acc.record.trajectory);
                   }});
  cases.push_back({"dense output on, both legs", inputs(kT0, kBelt, {kT0 + 10}, {kT0 - 7}), dense,
                   [](const HigherRun& r, const Variant& v) {
                     ASSERT_TRUE(r.status.ok()) << r.status.error().message();
                     ASSERT_TRUE(r.acc.record.trajectory);
                     const OrbitTrajectory& t = *r.acc.record.trajectory;
                     EXPECT_EQ(t.plain.t_first(), kT0 - 7);
                     EXPECT_EQ(t.plain.t_last(), kT0 + 10);
                     ASSERT_TRUE(t.observable);
                     EXPECT_EQ(t.observable->width(), static_cast<int>(v.width));
                     // The jet segments are kept by the six-variable
                     // second-order run only.
                     EXPECT_EQ(t.second_order.has_value(), v.order == 2 && v.width == 6);
                     for (const StateRow& row : r.acc.record.results) {
                       const auto at = t.plain.interpolate(row.mjd_tdb());
                       ASSERT_TRUE(at);
                       // 1e-12 au: a segment end evaluated by its polynomial.
                       EXPECT_NEAR(at->position[0], row.coordinates.x, 1e-12);
                     }
                   }});
  // 69807 (2070) lies past the excerpt: the second span fails.
  cases.push_back({"failure at the second epoch", inputs(kT0, kBelt, {kT0 + 10, 69807.0}, {kT0 - 10}), none,
                   [](const HigherRun& r, const Variant& v) {
                     ASSERT_FALSE(r.status.ok());
                     EXPECT_EQ(r.status.error().which(), PropagationError::Case::Integration);
                     EXPECT_EQ(r.status.error().message().rfind("Integration error for 'F1': ", 0), 0u)
                         << r.status.error().message();
                     // The first epoch's outputs stay; no backward run.
                     EXPECT_EQ(row_epochs(r.acc.record), (std::vector<double>{kT0 + 10}));
                     expect_rows_of(r.acc.record, v);
                   }});

  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HigherSetup s;
      s.variant = v;
      c.configure(s);
      c.check(run_higher(c.in, s), v);
    }
  }
}

// A stop at the Earth's zone entry ends the forward leg after the
// encounter; the backward rows stay, through the per-orbit entry.
TEST(HigherOrderPipeline, ForwardStopKeepsTheBackwardRows) {
  std::vector<UncertaintyMethod> methods{UncertaintyMethod{UncertaintyMethod::SecondOrder{}}};
#if QUENNIC_ALL_JET_TYPES
  methods.push_back(UncertaintyMethod{UncertaintyMethod::ThirdOrder{}});
#endif
  const double t0 = kTca - 30;
  const Coordinates start = with_covariance(barycentric(t0, before_pass(0.01)));
  const std::vector<double> targets{t0 - 10, t0 - 20, t0 + 10, t0 + 20, t0 + 30, t0 + 40, t0 + 50};
  for (const UncertaintyMethod& m : methods) {
    SCOPED_TRACE(m.is<UncertaintyMethod::ThirdOrder>() ? "third order" : "second order");
    PropagationConfig config;
    config.uncertainty_method = m;
    StopCondition stop;
    stop.kind = StopEventKind::CloseApproachStart;
    stop.body = Origin::earth();
    config.stop_condition = stop;
    const OrbitPropagation p = propagate_ok(start, targets, config);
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
    EXPECT_EQ(p.sensitivity.stts.size(), p.results.size());
    for (std::size_t k = 0; k < p.results.size(); ++k) EXPECT_TRUE(p.sensitivity.stts.has(k));
  }
}

// --- agreement with the first-order pipeline -------------------------------------------------------

// The values and first partials of a jet of any order follow the same
// arithmetic, and the step control reads values only: the steps of the
// first-order run and of a higher-order run coincide, so their rows agree to
// rounding.
TEST(HigherOrderPipeline, AgreesWithFirstOrder) {
  struct Orbit {
    const char* name;
    PipelineInputs in;
  };
  const double t0 = kTca - 30;
  const Orbit orbits[] = {
      {"main belt", inputs(kT0, kBelt, {kT0 + 40, kT0 + 120}, {kT0 - 60})},
      // Through a 0.01 au Earth pass with the origin switched to the Earth.
      {"Earth pass", inputs(t0, before_pass(0.01), {t0 + 25, t0 + 30, t0 + 35, t0 + 60}, {t0 - 10})},
  };
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name());
    for (const Orbit& o : orbits) {
      SCOPED_TRACE(o.name);
      HigherSetup s;
      s.variant = v;
      const HigherRun h = run_higher(o.in, s);
      ASSERT_TRUE(h.status.ok()) << h.status.error().message();
      const OrbitAccumulators f = run_first(o.in, s);
      const OrbitPropagation &a = h.acc.record, &b = f.record;
      ASSERT_EQ(row_epochs(a), row_epochs(b));
      double worst = 0.0;
      for (std::size_t k = 0; k < a.results.size(); ++k) {
        SCOPED_TRACE(text::format("row {}", k));
        const State x = state_of(a.results[k]), y = state_of(b.results[k]);
        for (int half = 0; half < 2; ++half) {
          double norm = 0.0;
          for (int q = 3 * half; q < 3 * half + 3; ++q) norm = std::fmax(norm, std::fabs(y[q]));
          for (int q = 3 * half; q < 3 * half + 3; ++q) {
            // 1e-10 relative: the same steps, rounding apart.
            EXPECT_NEAR(x[q], y[q], 1e-10 * norm);
            worst = std::fmax(worst, std::fabs(x[q] - y[q]) / norm);
          }
        }
        // The partials column by column: the wide Jacobian over nine
        // variables, the STM over six.
        std::array<std::array<double, 17>, 6> ja{}, jb{};
        if (v.width == 9) {
          ja = a.sensitivity.stms_wide.get(k)->matrix, jb = b.sensitivity.stms_wide.get(k)->matrix;
        } else {
          for (int i = 0; i < 6; ++i) {
            for (int c = 0; c < 6; ++c) ja[i][c] = a.sensitivity.stms[k][i][c], jb[i][c] = b.sensitivity.stms[k][i][c];
          }
        }
        for (unsigned c = 0; c < v.width; ++c) {
          double norm = 0.0;
          for (int i = 0; i < 6; ++i) norm = std::fmax(norm, std::fabs(jb[i][c]));
          ASSERT_GT(norm, 0.0);
          for (int i = 0; i < 6; ++i) {
            // The same 1e-10 relative.
            EXPECT_NEAR(ja[i][c], jb[i][c], 1e-10 * norm) << "entry " << i << ", " << c;
            worst = std::fmax(worst, std::fabs(ja[i][c] - jb[i][c]) / norm);
          }
        }
        for (int i = 0; i < 6; ++i) {
          for (int c = 0; c < 6; ++c) EXPECT_EQ(a.sensitivity.stms[k][i][c], ja[i][c]);
        }
        // The covariances: over nine variables both are J C J^T in the same
        // correlation form.
        const Matrix6 &ca = *a.results[k].covariance, &cb = *b.results[k].covariance;
        for (int i = 0; i < 6; ++i) {
          for (int c = 0; c < 6; ++c) {
            // The same 1e-10, of sigma_i sigma_c.
            EXPECT_NEAR(ca[i][c], cb[i][c], 1e-10 * std::sqrt(cb[i][i] * cb[c][c]));
          }
        }
        if (v.width == 9) {
          ASSERT_TRUE(a.results[k].extended_covariance && b.results[k].extended_covariance);
          const ExtendedCovariance &xa = *a.results[k].extended_covariance, &xb = *b.results[k].extended_covariance;
          for (int i = 0; i < 6; ++i) {
            for (int m = 0; m < 3; ++m) {
              // The same 1e-10, of sigma_i sigma_m.
              EXPECT_NEAR(xa.cross[i][m], xb.cross[i][m], 1e-10 * std::sqrt(cb[i][i] * xb.params[m][m]));
            }
          }
          EXPECT_EQ(xa.params, xb.params);
        }
      }
      // The same close approaches at the same times.
      ASSERT_EQ(a.close_approaches.size(), b.close_approaches.size());
      for (std::size_t k = 0; k < a.close_approaches.size(); ++k) {
        EXPECT_EQ(a.close_approaches[k].body, b.close_approaches[k].body);
        // 1e-9 day (0.1 ms): the root search on the same steps.
        EXPECT_NEAR(a.close_approaches[k].t_ca.mjd_tdb(), b.close_approaches[k].t_ca.mjd_tdb(), 1e-9);
      }
      RecordProperty(v.name() + " " + o.name + " worst relative", text::format("{}", worst));
    }
  }
}

// --- partials against central differences: Apophis through 2029 -------------------------------------

// Runs wide layouts: only the build with every jet width has them.
#if QUENNIC_ALL_JET_TYPES

// Apophis (solution 199) from 2028 January 1 to 20 days past its 2029
// Earth periapsis on DE405: the barycentric ICRF state at the start from a
// plain run of the solution, and its non-gravitational model (A2).
struct ApophisArc {
  double t0 = 61771.0;  // MJD TDB, 2028-01-01
  double t_end = kApophisTca + 20.0;
  State start{};
  NonGravParams nongrav;
};

const ApophisArc& apophis_arc() {
  static const ApophisArc arc = [] {
    ApophisArc a;
    Apophis sol = apophis_199();
    sol.orbit.covariance.reset();
    sol.orbit.extended_covariance.reset();
    sol.nongrav.covariance.reset();
    a.nongrav = sol.nongrav;
    const auto sys = de405_system();
    auto ctx = PropagationContext::from_system(sys);
    ctx.nongrav = sol.nongrav;
    auto r = propagate_orbit("99942", std::optional<std::string>("Apophis"), sol.orbit, {a.t0}, ctx, *sys->gm,
                             PropagationConfig{});
    if (!r.ok()) throw std::runtime_error(r.error().message());
    a.start = state_of(r.value().results.at(0));
    return a;
  }();
  return arc;
}

HigherSetup apophis_setup(int order, unsigned width) {
  HigherSetup s;
  s.variant = {order, width};
  s.system = de405_system();
  s.nongrav = apophis_arc().nongrav;
  return s;
}

// The inputs of the arc with variable k moved by `delta` (k < 6 a state
// component; 6..8 go through `nongrav`).
PipelineInputs apophis_inputs(std::size_t k, double delta, HigherSetup& s) {
  const ApophisArc& arc = apophis_arc();
  State x = arc.start;
  if (k < 6) {
    x[k] += delta;
  } else {
    double* a[3] = {&s.nongrav->a1, &s.nongrav->a2, &s.nongrav->a3};
    *a[k - 6] += delta;
  }
  return inputs(arc.t0, x, {arc.t_end}, {});
}

// The largest |fd - jets| over one slice, with the slice's Frobenius norm.
struct SliceError {
  double worst = 0.0;
  double norm = 0.0;
};

// The five-point central difference (truncation O(h^4)) of values f(k h),
// k = -2..2, given as f(h) - f(-h) and f(2h) - f(-2h).
double five_point(double d1, double d2, double h) { return (8.0 * d1 - d2) / (12.0 * h); }

// Steps. The 2029 pass at 0.00025 au stretches a deviation of 2028 by some
// 10^4 (and its partials by powers of that), so the state steps are those
// whose stretched size stays well inside the pass distance: 3e-7 au and
// 3e-9 au/day, with the five-point difference. Larger ones leave the
// quadratic regime of the pass; smaller ones let the differing adaptive
// step sequences of the runs dominate. A1..A3 enter the force linearly;
// 1e-11 au/day^2 moves the pass by about as much as the state steps do.
constexpr double kApophisSteps[9] = {3e-7, 3e-7, 3e-7, 3e-9, 3e-9, 3e-9, 1e-11, 1e-11, 1e-11};

// The second partials (Jet2<6>) and the third (Jet3<6>, and the state block
// of Jet3<9>) against five-point differences of the first- and second-order
// runs, and the A1..A3 blocks (columns 6..8) of the nine-variable third-order
// run against differences in A1..A3 of the nine-variable first- and
// second-order runs.
TEST(HigherOrderPartials, ApophisThroughTheEncounter) {
  HigherSetup s2 = apophis_setup(2, 6), s3 = apophis_setup(3, 6), s39 = apophis_setup(3, 9);
  const HigherRun second = run_higher(apophis_inputs(0, 0.0, s2), s2);
  const HigherRun third = run_higher(apophis_inputs(0, 0.0, s3), s3);
  const HigherRun wide = run_higher(apophis_inputs(0, 0.0, s39), s39);
  ASSERT_TRUE(second.status.ok()) << second.status.error().message();
  ASSERT_TRUE(third.status.ok()) << third.status.error().message();
  ASSERT_TRUE(wide.status.ok()) << wide.status.error().message();
  // The run passes the Earth well inside the Moon's distance.
  bool earth = false;
  for (const CloseApproachRecord& c : second.acc.record.close_approaches) {
    earth = earth || (c.body == Origin::earth() && c.distance_au < 0.001);
  }
  ASSERT_TRUE(earth);
  const Stt& stt = *second.acc.record.sensitivity.stts.get(0);
  const Stt3& stt3 = *third.acc.record.sensitivity.stts3.get(0);
  const SttWide& wstt = *wide.acc.record.sensitivity.stts_wide.get(0);
  const Stt3Wide& wstt3 = *wide.acc.record.sensitivity.stts3_wide.get(0);

  // The first-order and second-order rows of the runs with variable b moved
  // by k h, k = 1, -1, 2, -2, over `width` variables.
  struct Moved {
    std::vector<OrbitAccumulators> first;
    std::vector<HigherRun> second;
  };
  const auto moved = [](std::size_t b, unsigned width) {
    Moved m;
    for (double k : {1.0, -1.0, 2.0, -2.0}) {
      HigherSetup f = apophis_setup(2, width);
      const PipelineInputs in = apophis_inputs(b, k * kApophisSteps[b], f);
      m.first.push_back(run_first(in, f));
      m.second.push_back(run_higher(in, f));
      if (!m.second.back().status.ok()) throw std::runtime_error(m.second.back().status.error().message());
    }
    return m;
  };

  double worst_stt = 0.0, worst_stt3 = 0.0, worst_wide = 0.0, worst_wide3 = 0.0;
  // The state columns: T[i][a][b] against the differences of Phi[i][a] in
  // b, T3[i][a][c][b] against those of T[i][a][c].
  for (std::size_t b = 0; b < 6; ++b) {
    SCOPED_TRACE(text::format("state column {}", b));
    const double h = kApophisSteps[b];
    const Moved m = moved(b, 6);
    const auto stm = [&](int k) -> const Matrix6& { return m.first[k].record.sensitivity.stms.at(0); };
    const auto tt = [&](int k) -> const Stt& { return *m.second[k].acc.record.sensitivity.stts.get(0); };
    SliceError e2, e3, e3w;
    for (int i = 0; i < 6; ++i) {
      for (int a = 0; a < 6; ++a) {
        const double fd = five_point(stm(0)[i][a] - stm(1)[i][a], stm(2)[i][a] - stm(3)[i][a], h);
        const double jet = stt[36 * i + 6 * a + b];
        e2.worst = std::fmax(e2.worst, std::fabs(fd - jet));
        e2.norm += jet * jet;
        for (int c = 0; c < 6; ++c) {
          const int q = 36 * i + 6 * a + c;
          const double fd3 = five_point(tt(0)[q] - tt(1)[q], tt(2)[q] - tt(3)[q], h);
          const double jet3 = stt3[216 * i + 36 * a + 6 * c + b];
          e3.worst = std::fmax(e3.worst, std::fabs(fd3 - jet3));
          e3.norm += jet3 * jet3;
          // The state block of the nine-variable run is the same tensor.
          const double jet3w = wstt3[729 * i + 81 * a + 9 * c + b];
          e3w.worst = std::fmax(e3w.worst, std::fabs(fd3 - jet3w));
        }
      }
    }
    e2.norm = std::sqrt(e2.norm), e3.norm = std::sqrt(e3.norm);
    // 1e-5 of the slice: the differences' truncation and noise (above).
    EXPECT_LT(e2.worst, 1e-5 * e2.norm) << e2.worst / e2.norm;
    // 1e-4 of the slice: one more order differenced, the same causes.
    EXPECT_LT(e3.worst, 1e-4 * e3.norm) << e3.worst / e3.norm;
    EXPECT_LT(e3w.worst, 1e-4 * e3.norm) << e3w.worst / e3.norm;
    worst_stt = std::fmax(worst_stt, e2.worst / e2.norm);
    worst_stt3 = std::fmax(worst_stt3, std::fmax(e3.worst, e3w.worst) / e3.norm);
  }
  // The A1..A3 columns over all nine variables: the wide T[i][a][b] (b in
  // 6..8) against differences of the wide Jacobian in A_b, the wide
  // T3[i][a][c][b] against differences of the wide T in A_b.
  for (std::size_t b = 6; b < 9; ++b) {
    SCOPED_TRACE(text::format("column A{}", b - 5));
    const double h = kApophisSteps[b];
    const Moved m = moved(b, 9);
    const auto jac = [&](int k) -> const WideJacobian& { return *m.first[k].record.sensitivity.stms_wide.get(0); };
    const auto tt = [&](int k) -> const SttWide& { return *m.second[k].acc.record.sensitivity.stts_wide.get(0); };
    SliceError e2, e3;
    for (int i = 0; i < 6; ++i) {
      for (int a = 0; a < 9; ++a) {
        const double fd = five_point(jac(0).matrix[i][a] - jac(1).matrix[i][a],
                                     jac(2).matrix[i][a] - jac(3).matrix[i][a], h);
        const double jet = wstt[81 * i + 9 * a + b];
        e2.worst = std::fmax(e2.worst, std::fabs(fd - jet));
        e2.norm += jet * jet;
        for (int c = 0; c < 9; ++c) {
          const int q = 81 * i + 9 * a + c;
          const double fd3 = five_point(tt(0)[q] - tt(1)[q], tt(2)[q] - tt(3)[q], h);
          const double jet3 = wstt3[729 * i + 81 * a + 9 * c + b];
          e3.worst = std::fmax(e3.worst, std::fabs(fd3 - jet3));
          e3.norm += jet3 * jet3;
        }
      }
    }
    e2.norm = std::sqrt(e2.norm), e3.norm = std::sqrt(e3.norm);
    ASSERT_GT(e2.norm, 0.0);
    ASSERT_GT(e3.norm, 0.0);
    // The tolerances of the state columns, for the same causes.
    EXPECT_LT(e2.worst, 1e-5 * e2.norm) << e2.worst / e2.norm;
    EXPECT_LT(e3.worst, 1e-4 * e3.norm) << e3.worst / e3.norm;
    worst_wide = std::fmax(worst_wide, e2.worst / e2.norm);
    worst_wide3 = std::fmax(worst_wide3, e3.worst / e3.norm);
  }
  RecordProperty("stt worst/norm", text::format("{}", worst_stt));
  RecordProperty("stt3 worst/norm", text::format("{}", worst_stt3));
  RecordProperty("wide stt A columns worst/norm", text::format("{}", worst_wide));
  RecordProperty("wide stt3 A columns worst/norm", text::format("{}", worst_wide3));
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- chain covariances against sampling -------------------------------------------------------------

// Heavy: only the build with every jet width runs it.
#if QUENNIC_ALL_JET_TYPES

// The initial position deviation of the sampling test (au); velocities
// 1e-2 of it per day.
constexpr double kSamplingPositionSigma = 3e-4;

// The state of a plain run of `in` at its one target.
State plain_state(const PipelineInputs& in) {
  auto ctx = PropagationContext::from_system(basic_system());
  OrbitAccumulators acc;
  auto r = run_plain_pipeline(in, ctx, PropagationConfig{}, acc);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return state_of(acc.record.results.at(0));
}

// A 0.002 au Earth pass, 30 days before it to 3 days after, with an
// uncertainty large enough that the map is clearly nonlinear at the end:
// the second-order mean shift is kappa linear standard deviations. The
// chain covariances of the third-order run at the three orders against
// 4000 plain propagations of draws from the initial covariance: the
// second- and third-order variances within four of their own sampling
// errors (about 2 % each, from the samples' fourth moments), and both nearer
// the sample covariance than the linear one.
TEST(HigherOrderCovariance, AgainstSampling) {
  const double t0 = kTca - 30;
  const PipelineInputs in = inputs(t0, before_pass(0.002), {kTca + 3}, {});
  // The initial deviations, au and au/day, uncorrelated.
  const double sd[6] = {kSamplingPositionSigma, kSamplingPositionSigma, kSamplingPositionSigma,
                        kSamplingPositionSigma * 1e-2, kSamplingPositionSigma * 1e-2, kSamplingPositionSigma * 1e-2};
  Matrix17 joint{};
  for (int k = 0; k < 6; ++k) joint[k][k] = sd[k] * sd[k];
  HigherSetup s;
  s.variant = {3, 6};
  s.joint = joint;
  const HigherRun run = run_higher(in, s);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  const SensitivityChain chain = run.acc.record.sensitivity.slice(0, 0, state_block(joint), Frame::ICRF);
  const auto linear = chain.covariance_at(0, CovarianceOrder::Linear);
  const auto second = chain.covariance_at(0, CovarianceOrder::SecondOrder);
  const auto third = chain.covariance_at(0, CovarianceOrder::ThirdOrder);
  ASSERT_TRUE(linear.ok() && second.ok() && third.ok());
  double kappa = 0.0;
  for (int i = 0; i < 6; ++i) {
    kappa = std::fmax(kappa, std::fabs(second.value().mean_shift[i]) / std::sqrt(linear.value().covariance[i][i]));
  }
  // The same nonlinearity as the change of the variances from first to
  // second order.
  double change = 0.0;
  for (int i = 0; i < 6; ++i) {
    change = std::fmax(change, std::fabs(second.value().covariance[i][i] / linear.value().covariance[i][i] - 1.0));
  }
  RecordProperty("kappa", text::format("{}", kappa));
  RecordProperty("variance change second order", text::format("{}", change));

  constexpr int kSamples = 4000;
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  std::vector<State> ends(kSamples);
  for (State& e : ends) {
    PipelineInputs p = in;
    double* c[6] = {&p.start.x, &p.start.y, &p.start.z, &p.start.vx, &p.start.vy, &p.start.vz};
    for (int k = 0; k < 6; ++k) *c[k] += sd[k] * normal(rng);
    e = plain_state(p);
  }
  // The sample mean, covariance and fourth central moments of the diagonal.
  double mean[6] = {};
  for (const State& e : ends) {
    for (int i = 0; i < 6; ++i) mean[i] += e[i] / kSamples;
  }
  double cov[6][6] = {}, m4[6] = {};
  for (const State& e : ends) {
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) cov[i][k] += (e[i] - mean[i]) * (e[k] - mean[k]) / (kSamples - 1);
      m4[i] += std::pow(e[i] - mean[i], 4) / kSamples;
    }
  }
  // The distance of a model covariance from the sample one, entries in
  // units of the sample standard deviations.
  const auto distance = [&](const Matrix6& m) {
    double d = 0.0;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) d += std::pow((m[i][k] - cov[i][k]) / std::sqrt(cov[i][i] * cov[k][k]), 2);
    }
    return std::sqrt(d);
  };
  const double d1 = distance(linear.value().covariance), d2 = distance(second.value().covariance),
               d3 = distance(third.value().covariance);
  RecordProperty("distance linear", text::format("{}", d1));
  RecordProperty("distance second order", text::format("{}", d2));
  RecordProperty("distance third order", text::format("{}", d3));
  EXPECT_LT(d2, d1);
  EXPECT_LT(d3, d1);
  double worst1 = 0.0, worst2 = 0.0, worst3 = 0.0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(text::format("variance {}", i));
    // The standard error of a sample variance, sqrt((m4 - var^2) / n).
    const double se = std::sqrt((m4[i] - cov[i][i] * cov[i][i]) / kSamples);
    worst1 = std::fmax(worst1, std::fabs(linear.value().covariance[i][i] - cov[i][i]) / se);
    const double e2 = std::fabs(second.value().covariance[i][i] - cov[i][i]) / se;
    const double e3 = std::fabs(third.value().covariance[i][i] - cov[i][i]) / se;
    // Four standard errors: a chance failure about once in 10^4 per entry.
    EXPECT_LT(e2, 4.0);
    EXPECT_LT(e3, 4.0);
    worst2 = std::fmax(worst2, e2), worst3 = std::fmax(worst3, e3);
  }
  // The samples see the nonlinearity: the linear variances miss them by
  // more than the four standard errors the others keep within.
  EXPECT_GT(worst1, 4.0);
  RecordProperty("worst variance error linear (standard errors)", text::format("{}", worst1));
  RecordProperty("worst variance error second order (standard errors)", text::format("{}", worst2));
  RecordProperty("worst variance error third order (standard errors)", text::format("{}", worst3));
}
#endif  // QUENNIC_ALL_JET_TYPES

// --- a force-free flyby ------------------------------------------------------------------------------

// The standard normal distribution function, 0.5 erfc(-z / sqrt(2)).
double phi_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// The object passes the still Earth at d = 7e-5 au (1.6 Earth radii) at
// 5 km/s, 10 days after the start; the second-order pipeline records the
// pass. With r the position relative to the Earth and v the velocity at
// the start (tau = 10 days before the pass), the miss vector is
// b = r + tau v and, over the initial state x = (r, v),
//   d = |b|,  grad d = (bhat, tau bhat),
//   Hess d = (J^T J - g g^T) / d,   J = [I, tau I]  (|r(t)| at the pass),
// whose along-track part (m m^T d / |v|^2, m = (v/d, (tau v + b)/d)) the
// minimum distance over time lacks. The record's gradient and Hessian
// against these to 3.5e-12 relative (the relative position is a difference
// of coordinates near 1 au, each rounded to the doubles there, 2.2e-16 au
// apart: together up to one spacing, 3.2e-12 of d);
// its linear probability against the normal distribution of g^T P g to
// 1e-7 (the normal function's own accuracy); its second-order one against
// 10^6 draws of the same quadratic model within 0.01 (the Edgeworth term's
// error at this skewness, well above the draws' 2e-4).
TEST(HigherOrderImpacts, ForceFreeFlyby) {
  const double t0 = 53000.0, tau = 10.0;
  const double d = 7e-5, speed = 5.0 * kKmPerSToAuPerDay;
  const std::array<double, 3> bhat{0.6, -0.8, 0.0}, vhat{0.8, 0.6, 0.0};
  State start{};
  for (int k = 0; k < 3; ++k) {
    start[k] = kStillEarth[k] + d * bhat[k] - tau * speed * vhat[k];
    start[3 + k] = speed * vhat[k];
  }
  // Deviations of 3e-5 au and 1e-7 au/day with some correlation.
  Matrix17 joint{};
  const double sd[6] = {3e-5, 2e-5, 1e-5, 1e-7, 2e-7, 1e-7};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) joint[i][k] = (i == k ? 1.0 : 0.1) * sd[i] * sd[k];
  }
  HigherSetup s;
  s.system = force_free_system();
  // Every GM scaled, the Earth's among them (8.9e-10 au^3/day^2 unscaled).
  ASSERT_LT(*s.system->gm->gm_au3_day2(399), 1e-28);
  ASSERT_LT(*s.system->gm->gm_au3_day2(10), 1e-23);
  s.joint = joint;
  s.config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  const HigherRun run = run_higher(inputs(t0, start, {t0 + tau, t0 + 2 * tau}, {}), s);
  ASSERT_TRUE(run.status.ok()) << run.status.error().message();
  const ImpactProbabilityRecord* rec = nullptr;
  for (const ImpactProbabilityRecord& r : run.acc.record.possible_impacts) {
    if (r.body == Origin::earth()) rec = &r;
  }
  ASSERT_NE(rec, nullptr);
  // 1e-9 day: the root of r.v on a straight line.
  EXPECT_NEAR(rec->epoch.mjd_tdb(), t0 + tau, 1e-9);
  EXPECT_NEAR(rec->miss_distance_au, d, 1e-15);

  double g[6], h[6][6], h_min[6][6];
  const double v[3] = {speed * vhat[0], speed * vhat[1], speed * vhat[2]};
  for (int k = 0; k < 3; ++k) g[k] = bhat[k], g[3 + k] = tau * bhat[k];
  double m[6];
  for (int k = 0; k < 3; ++k) m[k] = v[k] / d, m[3 + k] = (tau * v[k] + d * bhat[k]) / d;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double jtj = (i % 3 == j % 3) ? (i < 3 ? 1.0 : tau) * (j < 3 ? 1.0 : tau) : 0.0;
      h[i][j] = (jtj - g[i] * g[j]) / d;
      h_min[i][j] = h[i][j] - m[i] * m[j] * d / (speed * speed);
    }
  }
  double gnorm = 0.0, hnorm = 0.0, hmin_norm = 0.0;
  for (int i = 0; i < 6; ++i) {
    gnorm += g[i] * g[i];
    for (int j = 0; j < 6; ++j) hnorm += h[i][j] * h[i][j], hmin_norm += h_min[i][j] * h_min[i][j];
  }
  gnorm = std::sqrt(gnorm), hnorm = std::sqrt(hnorm), hmin_norm = std::sqrt(hmin_norm);
  ASSERT_TRUE(rec->distance_hessian);
  double worst_g = 0.0, worst_h = 0.0, worst_hmin = 0.0;
  for (int i = 0; i < 6; ++i) {
    worst_g = std::fmax(worst_g, std::fabs(rec->gradient[i] - g[i]) / gnorm);
    for (int j = 0; j < 6; ++j) {
      worst_h = std::fmax(worst_h, std::fabs((*rec->distance_hessian)[6 * i + j] - h[i][j]) / hnorm);
      worst_hmin = std::fmax(worst_hmin, std::fabs((*rec->distance_hessian)[6 * i + j] - h_min[i][j]) / hmin_norm);
    }
  }
  RecordProperty("gradient worst/norm", text::format("{}", worst_g));
  RecordProperty("Hessian worst/norm", text::format("{}", worst_h));
  RecordProperty("Hessian of the minimum distance worst/norm", text::format("{}", worst_hmin));
  EXPECT_LT(worst_g, 3.5e-12);
  EXPECT_LT(worst_h, 3.5e-12);

  // The linear probability.
  double var = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) var += g[i] * joint[i][k] * g[k];
  }
  const double sigma = std::sqrt(var), radius = rec->effective_radius_au;
  EXPECT_NEAR(rec->sigma_distance_au, sigma, 1e-12 * sigma);
  const double ip = phi_cdf((radius - d) / sigma) - phi_cdf((-radius - d) / sigma);
  RecordProperty("ip_linear", text::format("{}", rec->ip_linear));
  EXPECT_GT(ip, 1e-3);
  EXPECT_NEAR(rec->ip_linear, ip, 1e-7);

  // The second-order probability against draws of q(x) = d + g.x + x.H x/2
  // with the record's own g and H.
  ASSERT_TRUE(rec->ip_second_order && rec->skewness);
  RecordProperty("skewness", text::format("{}", *rec->skewness));
  ASSERT_LT(std::fabs(*rec->skewness), 0.3);
  double l[6][6] = {};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k <= i; ++k) {
      double x = joint[i][k];
      for (int q = 0; q < k; ++q) x -= l[i][q] * l[k][q];
      l[i][k] = i == k ? std::sqrt(x) : x / l[k][k];
    }
  }
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  constexpr int kDraws = 1000000;
  int hits = 0;
  for (int n = 0; n < kDraws; ++n) {
    double z[6], x[6] = {};
    for (double& e : z) e = normal(rng);
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k <= i; ++k) x[i] += l[i][k] * z[k];
    }
    double q = rec->miss_distance_au;
    for (int i = 0; i < 6; ++i) {
      q += rec->gradient[i] * x[i];
      for (int k = 0; k < 6; ++k) q += 0.5 * x[i] * (*rec->distance_hessian)[6 * i + k] * x[k];
    }
    hits += std::fabs(q) < radius;
  }
  const double sampled = static_cast<double>(hits) / kDraws;
  RecordProperty("ip_second_order", text::format("{}", *rec->ip_second_order));
  RecordProperty("ip sampled", text::format("{}", sampled));
  EXPECT_NEAR(*rec->ip_second_order, sampled, 0.01);
  // Here the curvature matters: the linear probability is further off.
  EXPECT_LT(std::fabs(*rec->ip_second_order - sampled), std::fabs(rec->ip_linear - sampled));
}

// --- a small thread stack ---------------------------------------------------------------------------

// Runs `f` on a thread whose stack is `bytes` long.
void run_on_stack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// The widest instance through a close approach with dense output, on a
// 2 MiB stack (a small worker thread's): it completes and gives the rows of
// the same run on the main thread.
TEST(HigherOrderPipeline, RunsOnATwoMebibyteStack) {
  const double t0 = kTca - 30;
  const PipelineInputs in = inputs(t0, before_pass(0.002), {t0 + 28, t0 + 30, t0 + 32}, {t0 - 5});
  {
    const Variant v = variants().back();
    SCOPED_TRACE(v.name());
    HigherSetup s;
    s.variant = v;
    s.config.integration.dense_output = true;
    const HigherRun main = run_higher(in, s);
    ASSERT_TRUE(main.status.ok()) << main.status.error().message();
    ASSERT_FALSE(main.acc.record.close_approaches.empty());
    std::optional<HigherRun> small;
    run_on_stack(std::size_t{2} << 20, [&] { small.emplace(run_higher(in, s)); });
    ASSERT_TRUE(small);
    ASSERT_TRUE(small->status.ok());
    EXPECT_EQ(small->acc.record.results, main.acc.record.results);
    EXPECT_EQ(small->acc.record.sensitivity.stms, main.acc.record.sensitivity.stms);
    EXPECT_EQ(small->acc.record.close_approaches, main.acc.record.close_approaches);
    EXPECT_EQ(small->acc.record.possible_impacts, main.acc.record.possible_impacts);
    ASSERT_TRUE(small->acc.record.trajectory);
  }
}

// --- the mixture escalation ----------------------------------------------------------------------

// A deep pass with a large covariance under GaussianMixture and Auto with
// thresholds below its nonlinearity: the run completes, every escalated
// record carries a mixture estimate and the rest equal those of plain
// second order, as do the rows; and the context the run used propagates the
// next orbit as a fresh one would.
TEST(HigherOrderPipeline, EscalationLeavesTheRunAsItWas) {
  const double t0 = kTca - 30;
  const PipelineInputs in = inputs(t0, before_pass(0.0005), {t0 + 35}, {});
  Matrix17 joint{};
  // 1e-4 au and 1e-6 au/day: about 30 Earth radii at the pass.
  for (int k = 0; k < 6; ++k) joint[k][k] = k < 3 ? 1e-8 : 1e-12;
  UncertaintyMethod::GaussianMixture gm;
  gm.threshold = 0.01;
  UncertaintyMethod::Auto au;
  au.threshold_mixture = 0.01;
  const UncertaintyMethod methods[] = {{gm}, {au}};

  HigherSetup base;
  base.joint = joint;
  base.config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  const HigherRun reference = run_higher(in, base);
  ASSERT_TRUE(reference.status.ok()) << reference.status.error().message();
  ASSERT_FALSE(reference.acc.record.possible_impacts.empty());
  double kappa = 0.0;
  for (const ImpactProbabilityRecord& r : reference.acc.record.possible_impacts) {
    kappa = std::fmax(kappa, r.nonlinearity.value_or(0.0));
  }
  RecordProperty("nonlinearity", text::format("{}", kappa));
  ASSERT_GT(kappa, 0.01);

  for (const UncertaintyMethod& m : methods) {
    SCOPED_TRACE(m.is<UncertaintyMethod::Auto>() ? "Auto" : "GaussianMixture");
    auto ctx = PropagationContext::from_system(basic_system());
    const PropagationConfig config = [&] {
      PropagationConfig c;
      c.uncertainty_method = m;
      return c;
    }();
    OrbitAccumulators acc;
    auto r = propagate_second_order(in, state_block(joint), joint, wide_layout(false, false, false, 0), ctx, config,
                                    acc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(acc.record.results, reference.acc.record.results);
    EXPECT_EQ(acc.record.close_approaches, reference.acc.record.close_approaches);
    ASSERT_EQ(acc.record.possible_impacts.size(), reference.acc.record.possible_impacts.size());
    std::size_t escalated = 0;
    for (std::size_t i = 0; i < acc.record.possible_impacts.size(); ++i) {
      ImpactProbabilityRecord p = acc.record.possible_impacts[i];
      if (p.nonlinearity.value_or(0.0) > 0.01) {
        ++escalated;
        ASSERT_TRUE(p.ip_agm && p.agm_components);
        EXPECT_GE(*p.ip_agm, 0.0);
        EXPECT_LE(*p.ip_agm, 1.0);
        // Three per split to depth 3: at most 27 leaves.
        EXPECT_GE(*p.agm_components, 1u);
        EXPECT_LE(*p.agm_components, 27u);
      }
      p.ip_agm.reset();
      p.agm_components.reset();
      EXPECT_EQ(p, reference.acc.record.possible_impacts[i]);
    }
    EXPECT_GT(escalated, 0u);
    EXPECT_LE(acc.record.mixtures.size(), escalated);
    EXPECT_FALSE(ctx.nongrav || ctx.srp || ctx.marsden_direction || ctx.wide_cross);
    EXPECT_TRUE(ctx.excluded_bodies.empty());
    // The same context carries the next orbit as a fresh one does.
    const PipelineInputs next = inputs(kT0, kBelt, {kT0 + 30}, {});
    OrbitAccumulators after, fresh;
    ASSERT_TRUE(run_plain_pipeline(next, ctx, PropagationConfig{}, after).ok());
    auto clean = PropagationContext::from_system(basic_system());
    ASSERT_TRUE(run_plain_pipeline(next, clean, PropagationConfig{}, fresh).ok());
    EXPECT_EQ(after.record.results, fresh.record.results);
  }
}

}}  // namespace
}  // namespace trelline
