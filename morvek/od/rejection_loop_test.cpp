// The rejection passes over a linear model solved in closed form: each
// observation is a pair of linear measurements of six parameters with its
// own weights, the solve is the weighted least-squares solution (Eigen) on
// the active set, and injected outliers must be rejected, clean observations
// readmitted, and the pass limit, the handed-in solve and the failures
// behave as the fit relies on. The subset score is checked against values
// worked by hand.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "morvek/od/rejection_loop.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Rows = std::array<std::array<double, 6>, 2>;

// Observation i at t in [-1, 1]: row 0 measures a + b t + c t^2 + 0.1 d,
// row 1 d + e t + f t^2 + 0.1 a, with sigma between 0.5 and 2 per row.
struct LinearArc {
  std::vector<Rows> rows;
  std::vector<std::array<double, 2>> y;
  std::vector<Matrix2> w;

  explicit LinearArc(std::size_t n, std::uint32_t seed = 7) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const std::array<double, 6> truth{0.3, -1.2, 0.8, 2.0, 0.4, -0.6};
    for (std::size_t i = 0; i < n; ++i) {
      const double t = -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
      Rows r{};
      r[0] = {1.0, t, t * t, 0.1, 0.0, 0.0};
      r[1] = {0.1, 0.0, 0.0, 1.0, t, t * t};
      const double s0 = 0.5 + 1.5 * u(rng), s1 = 0.5 + 1.5 * u(rng);
      std::array<double, 2> obs{};
      for (int k = 0; k < 2; ++k) {
        double v = 0.0;
        for (int j = 0; j < 6; ++j) v += r[k][j] * truth[j];
        // Box-Muller: a normal deviate that does not depend on the library.
        const double g = std::sqrt(-2.0 * std::log(1.0 - u(rng))) * std::cos(2.0 * M_PI * u(rng));
        obs[k] = v + g * (k == 0 ? s0 : s1);
      }
      rows.push_back(r);
      y.push_back(obs);
      w.push_back({1.0 / (s0 * s0), 0.0, 0.0, 1.0 / (s1 * s1)});
    }
  }

  // Moves observation i by `sigmas` of its own first-row sigma.
  void make_outlier(std::size_t i, double sigmas) { y[i][0] += sigmas / std::sqrt(w[i][0]); }

  Eigen::Matrix<double, 6, 1> solve(const std::vector<std::size_t>& active) const {
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
    for (std::size_t i : active) {
      Eigen::Matrix<double, 2, 6> a;
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 6; ++j) a(k, j) = rows[i][k][j];
      Eigen::Matrix2d wm;
      wm << w[i][0], w[i][1], w[i][2], w[i][3];
      m += a.transpose() * wm * a;
      b += a.transpose() * wm * Eigen::Vector2d(y[i][0], y[i][1]);
    }
    return m.ldlt().solve(b);
  }

  std::array<double, 2> residual(std::size_t i, const std::array<double, 6>& x) const {
    std::array<double, 2> r{};
    for (int k = 0; k < 2; ++k) {
      double v = 0.0;
      for (int j = 0; j < 6; ++j) v += rows[i][k][j] * x[j];
      r[k] = y[i][k] - v;
    }
    return r;
  }

  double chi2(std::size_t i, const std::array<double, 6>& x) const {
    const auto r = residual(i, x);
    return r[0] * (w[i][0] * r[0] + w[i][1] * r[1]) + r[1] * (w[i][2] * r[0] + w[i][3] * r[1]);
  }
};

// The loop's operations over a linear arc, counting what the loop asks.
struct LinearOps {
  explicit LinearOps(LinearArc& a) : arc(a) {}
  LinearArc& arc;
  int solves = 0;
  int write_backs = 0;
  int reevaluations = 0;
  std::vector<std::size_t> written_active;
  std::function<void(LinearArc&, int)> before_solve;  // called with the solve's number
  std::optional<OdError> fail_with;
  bool deliverable = true;
  bool zero_jacobian = false;
  double radar = 0.0;                           // the radar chi-square every solve reports
  std::map<std::size_t, double> forced_active;  // chi-square the solve reports instead
  std::map<std::size_t, double> forced_rejected;  // chi-square a re-evaluation reports instead

  trelline::Result<LmOutcome<6>, OdError> solve(std::span<const std::size_t> active) {
    if (before_solve) before_solve(arc, solves);
    ++solves;
    if (fail_with) return trelline::err(*fail_with);
    const std::vector<std::size_t> list(active.begin(), active.end());
    const Eigen::Matrix<double, 6, 1> theta = arc.solve(list);
    LmOutcome<6> o;
    for (int j = 0; j < 6; ++j) o.x[j] = theta(j);
    o.fitted_state.x = theta(0);
    o.fitted_state.y = theta(1);
    o.fitted_state.z = theta(2);
    o.fitted_state.vx = theta(3);
    o.fitted_state.vy = theta(4);
    o.fitted_state.vz = theta(5);
    o.state_covariance[2][3] = 0.25;
    o.cost = radar;
    for (std::size_t i : list) {
      std::array<quennic::Vector<6>, 2> raw{};
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 6; ++j) raw[k][j] = zero_jacobian ? 0.0 : arc.rows[i][k][j];
      o.committed_evaluation.raw_rows.push_back(raw);
      o.committed_evaluation.residual_pairs.push_back(arc.residual(i, o.x));
      auto f = forced_active.find(i);
      const double c = f != forced_active.end() ? f->second : arc.chi2(i, o.x);
      o.chi2_values.push_back(c);
      o.committed_evaluation.chi2_values.push_back(c);
      if (std::isfinite(c)) o.cost += c;
    }
    o.converged = deliverable;
    o.stop = StopReason(deliverable ? StopReason::Kind::GradientTolerance : StopReason::Kind::MaxIterations);
    o.iterations = deliverable ? 3 : 9;
    o.last_update_norm = 0.5;
    o.gn_step_qnorm = 0.02;
    return o;
  }
  void write_back(const LmOutcome<6>&, std::span<const std::size_t> active) {
    ++write_backs;
    written_active.assign(active.begin(), active.end());
  }
  trelline::Result<std::vector<double>, OdError> reevaluate(const LmOutcome<6>& s,
                                                             std::span<const std::size_t> rejected) {
    ++reevaluations;
    std::vector<double> out;
    for (std::size_t i : rejected) {
      auto f = forced_rejected.find(i);
      out.push_back(f != forced_rejected.end() ? f->second : arc.chi2(i, s.x));
    }
    return out;
  }
  double radar_chi2(const LmOutcome<6>&) const { return radar; }
};

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

std::vector<std::size_t> without(std::size_t n, std::set<std::size_t> out) {
  std::vector<std::size_t> v;
  for (std::size_t i = 0; i < n; ++i)
    if (!out.count(i)) v.push_back(i);
  return v;
}

// chi2 2-dof tail at 25 is 4e-6: the clean observations of the fixed seeds
// stay well below it, while outliers of 20 sigma land far above every cap.
RejectionConfig adaptive() { return RejectionConfig::adaptive(25.0, 1.0, 100.0); }
RejectionConfig cmc() {
  RejectionConfig c;
  c.kind = RejectionConfig::Kind::Cmc2003;
  c.chi2_rej = 25.0;
  c.chi2_rec = 16.0;
  return c;
}

struct Ran {
  trelline::Result<RejectionOutcome<6>, OdError> result;
  std::vector<std::uint8_t> mask;
};

Ran run(LinearOps& ops, const RejectionConfig& config, std::vector<std::uint8_t> mask,
        std::span<const std::size_t> candidates, std::optional<ReusableSolve<6>>& reusable,
        std::size_t radar_count = 0) {
  auto r = fit_with_rejection<6>(ops, config, ops.arc.w, radar_count, candidates, mask, reusable);
  return Ran{std::move(r), std::move(mask)};
}

Ran run(LinearOps& ops, const RejectionConfig& config, std::vector<std::uint8_t> mask) {
  std::optional<ReusableSolve<6>> none;
  const auto candidates = iota(mask.size());
  return run(ops, config, std::move(mask), candidates, none);
}

void expect_solution_on(const RejectionOutcome<6>& out, const LinearArc& arc, const std::vector<std::size_t>& set) {
  EXPECT_EQ(out.active, set);
  const auto theta = arc.solve(set);
  for (int j = 0; j < 6; ++j) EXPECT_EQ(out.solution.x[j], theta(j)) << j;
  // The hat matrix over the active observations has trace 6, the number of
  // parameters; 1e-10 covers the rounding of forty 6 x 6 inversions.
  double leverage = 0.0;
  for (const auto& r : out.influence) leverage += r.leverage;
  EXPECT_EQ(out.influence.size(), set.size());
  EXPECT_NEAR(leverage, 6.0, 1e-10);
}

TEST(FitWithRejection, InjectedOutliersAreRejectedByEitherRule) {
  struct Case {
    const char* name;
    RejectionConfig config;
    ExclusionReason::Kind reason;
    bool decides_every_candidate;
  };
  const Case cases[] = {
      {"adaptive", adaptive(), ExclusionReason::Kind::adaptive, false},
      {"cmc2003", cmc(), ExclusionReason::Kind::cmc2003, true},
  };
  const std::set<std::size_t> outliers{3, 17, 31};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearArc arc(40);
    for (std::size_t i : outliers) arc.make_outlier(i, 20.0);
    LinearOps ops{arc};
    const Ran r = run(ops, c.config, std::vector<std::uint8_t>(40, 1));
    ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
    const RejectionOutcome<6>& out = r.result.value();
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(r.mask[i], outliers.count(i) ? 0 : 1) << i;
    // Pass 0 rejects them, pass 1 on the clean set changes nothing.
    EXPECT_EQ(out.passes, 2u);
    EXPECT_EQ(ops.solves, 2);
    EXPECT_EQ(ops.write_backs, 2);
    EXPECT_EQ(ops.written_active, without(40, outliers));
    expect_solution_on(out, arc, without(40, outliers));
    EXPECT_EQ(out.decision_indices, c.decides_every_candidate ? iota(40) : without(40, outliers));
    EXPECT_EQ(out.decisions.size(), out.decision_indices.size());
    ASSERT_EQ(out.rejection_details.size(), outliers.size());
    for (const auto& [index, decision] : out.rejection_details) {
      EXPECT_TRUE(outliers.count(index)) << index;
      EXPECT_EQ(decision.reason, c.reason);
      EXPECT_FALSE(decision.accepted);
      EXPECT_GT(decision.criterion, 100.0);
    }
  }
}

TEST(FitWithRejection, CleanObservationsRejectedAtTheStartAreReadmitted) {
  // Observation 5 is clean, 17 an outlier; both start rejected. Only the
  // cmc2003 rule decides observations that were not active, so only it
  // records why 17 stays out.
  struct Case {
    const char* name;
    RejectionConfig config;
    std::size_t details;
  };
  const Case cases[] = {{"adaptive", adaptive(), 0}, {"cmc2003", cmc(), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearArc arc(40);
    arc.make_outlier(17, 20.0);
    LinearOps ops{arc};
    std::vector<std::uint8_t> mask(40, 1);
    mask[5] = mask[17] = 0;
    const Ran r = run(ops, c.config, mask);
    ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
    EXPECT_EQ(r.mask[5], 1);
    EXPECT_EQ(r.mask[17], 0);
    EXPECT_EQ(r.result.value().passes, 2u);
    expect_solution_on(r.result.value(), arc, without(40, {17}));
    EXPECT_EQ(r.result.value().rejection_details.size(), c.details);
    if (c.details) {
      EXPECT_EQ(r.result.value().rejection_details.count(17), 1u);
    }
  }
}

TEST(FitWithRejection, ReadmissionThresholds) {
  // One pass (max_passes 0) with observation 5 rejected at the start and
  // the chi-square its re-evaluation reports forced; observation 9 active
  // with the solve's chi-square forced.
  struct Case {
    const char* name;
    RejectionConfig config;
    double rejected_chi2;
    double active_chi2;
    std::uint8_t mask5, mask9;
  };
  RejectionConfig a = adaptive(), m = cmc();
  a.max_passes = m.max_passes = 0;
  const Case cases[] = {
      {"adaptive: at chi2_base stays out", a, 25.0, 1.0, 0, 1},
      {"adaptive: just below chi2_base returns", a, std::nextafter(25.0, 0.0), 1.0, 1, 1},
      {"adaptive: NaN stays out", a, kNaN, 1.0, 0, 1},
      {"adaptive: NaN active chi2 is kept", a, 1.0, kNaN, 1, 1},
      {"adaptive: above the cap is rejected", a, 1.0, 100.5, 1, 0},
      {"cmc2003: at chi2_rec stays out", m, 16.0, 1.0, 0, 1},
      {"cmc2003: just below chi2_rec returns", m, std::nextafter(16.0, 0.0), 1.0, 1, 1},
      {"cmc2003: NaN keeps it out", m, kNaN, 1.0, 0, 1},
      {"cmc2003: NaN keeps an active one in", m, 1.0, kNaN, 1, 1},
      {"cmc2003: at chi2_rej stays in", m, 1.0, 25.0, 1, 1},
      {"cmc2003: above chi2_rej goes out", m, 1.0, std::nextafter(25.0, 26.0), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearArc arc(20);
    LinearOps ops{arc};
    ops.forced_rejected[5] = c.rejected_chi2;
    ops.forced_active[9] = c.active_chi2;
    std::vector<std::uint8_t> mask(20, 1);
    mask[5] = 0;
    const Ran r = run(ops, c.config, mask);
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.mask[5], c.mask5);
    EXPECT_EQ(r.mask[9], c.mask9);
    EXPECT_EQ(r.result.value().passes, 1u);
    EXPECT_EQ(ops.reevaluations, 1);
  }
}

TEST(FitWithRejection, PassLimitLeavesTheMaskOnePassAhead) {
  // Before solve s, observation 10 + s turns into an outlier, so every pass
  // rejects one more and the mask never settles.
  struct Case {
    const char* name;
    RejectionConfig config;
    std::uint32_t max_passes;
    std::uint64_t passes;
  };
  const Case cases[] = {
      {"adaptive, 0", adaptive(), 0, 1}, {"adaptive, 2", adaptive(), 2, 3},
      {"cmc2003, 0", cmc(), 0, 1},       {"cmc2003, 2", cmc(), 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearArc arc(40);
    LinearOps ops{arc};
    ops.before_solve = [](LinearArc& a, int s) { a.make_outlier(10 + s, 20.0); };
    RejectionConfig config = c.config;
    config.max_passes = c.max_passes;
    const Ran r = run(ops, config, std::vector<std::uint8_t>(40, 1));
    ASSERT_TRUE(r.result.ok());
    const RejectionOutcome<6>& out = r.result.value();
    EXPECT_EQ(out.passes, c.passes);
    EXPECT_EQ(ops.solves, static_cast<int>(c.passes));
    std::set<std::size_t> decided, before;
    for (std::size_t s = 0; s < c.passes; ++s) decided.insert(10 + s);
    for (std::size_t s = 0; s + 1 < c.passes; ++s) before.insert(10 + s);
    // The mask carries the last pass's decisions; the solution the set before.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(r.mask[i], decided.count(i) ? 0 : 1) << i;
    EXPECT_EQ(out.active, without(40, before));
    EXPECT_EQ(out.rejection_details.size(), decided.size());
  }
}

TEST(FitWithRejection, LargestPassLimitRunsUntilTheMaskSettles) {
  LinearArc arc(40);
  LinearOps ops{arc};
  // Solves 0 to 3 each reveal one more outlier; the fifth pass settles.
  ops.before_solve = [](LinearArc& a, int s) {
    if (s < 4) a.make_outlier(10 + s, 20.0);
  };
  RejectionConfig config = cmc();
  config.max_passes = std::numeric_limits<std::uint32_t>::max();
  const Ran r = run(ops, config, std::vector<std::uint8_t>(40, 1));
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result.value().passes, 5u);
  expect_solution_on(r.result.value(), arc, without(40, {10, 11, 12, 13}));
}

TEST(FitWithRejection, AdaptiveReadmissionKeepsTheDetailUntilAnAcceptingDecision) {
  // Observation 17 is an outlier for the first solve only. Pass 0 rejects
  // it; pass 1 readmits it by re-evaluation (its detail stays); pass 2
  // decides it accepted, which removes the detail.
  struct Case {
    std::uint32_t max_passes;
    std::uint64_t passes;
    std::size_t details;
  };
  for (const Case& c : {Case{1, 2, 1}, Case{4, 3, 0}}) {
    SCOPED_TRACE(c.max_passes);
    LinearArc arc(40);
    const auto clean = arc.y[17];
    arc.make_outlier(17, 20.0);
    LinearOps ops{arc};
    ops.before_solve = [clean](LinearArc& a, int s) {
      if (s == 1) a.y[17] = clean;
    };
    RejectionConfig config = adaptive();
    config.max_passes = c.max_passes;
    const Ran r = run(ops, config, std::vector<std::uint8_t>(40, 1));
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.mask[17], 1);
    EXPECT_EQ(r.result.value().passes, c.passes);
    EXPECT_EQ(r.result.value().rejection_details.size(), c.details);
  }
}

TEST(FitWithRejection, RejectionOffSolvesOnceAndDecidesNothing) {
  LinearArc arc(30);
  arc.make_outlier(4, 20.0);
  LinearOps ops{arc};
  std::vector<std::uint8_t> mask(30, 1);
  mask[8] = 0;
  const Ran r = run(ops, RejectionConfig::none(), mask);
  ASSERT_TRUE(r.result.ok());
  const RejectionOutcome<6>& out = r.result.value();
  EXPECT_EQ(out.passes, 0u);
  EXPECT_TRUE(out.decisions.empty());
  EXPECT_TRUE(out.rejection_details.empty());
  EXPECT_EQ(out.decision_indices, without(30, {8}));
  expect_solution_on(out, arc, without(30, {8}));
  EXPECT_EQ(r.mask, mask);
  EXPECT_EQ(ops.solves, 1);
  EXPECT_EQ(ops.reevaluations, 0);
}

TEST(FitWithRejection, ActiveSetSize) {
  // Three accepted candidates run a pass; two end the loop before any solve.
  struct Case {
    const char* name;
    RejectionConfig config;
    std::size_t accepted;
    bool ok;
  };
  const Case cases[] = {
      {"off, 3", RejectionConfig::none(), 3, true}, {"off, 2", RejectionConfig::none(), 2, false},
      {"adaptive, 3", adaptive(), 3, true},         {"adaptive, 2", adaptive(), 2, false},
      {"cmc2003, 0", cmc(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearArc arc(10);
    LinearOps ops{arc};
    std::vector<std::uint8_t> mask(10, 0);
    for (std::size_t i = 0; i < c.accepted; ++i) mask[2 * i + 1] = 1;
    // The candidates are a subset: observations outside it never count.
    std::vector<std::size_t> candidates = iota(8);
    mask[9] = 1;
    std::optional<ReusableSolve<6>> none;
    const Ran r = run(ops, c.config, mask, candidates, none);
    EXPECT_EQ(r.result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.result.error().kind(), OdError::Kind::NoValidObservations);
      EXPECT_EQ(r.result.error().to_string(), "no observations with valid Jacobians and STMs");
      EXPECT_EQ(ops.solves, 0);
    }
  }
}

TEST(FitWithRejection, DecisionsLeavingTooFewAcceptedEndTheNextPass) {
  // Four candidates; the solve reports two of them far out, and cmc2003
  // rejects both.
  struct Case {
    std::uint32_t max_passes;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.max_passes);
    LinearArc arc(4);
    LinearOps ops{arc};
    ops.forced_active[0] = ops.forced_active[1] = 1000.0;
    RejectionConfig config = cmc();
    config.max_passes = c.max_passes;
    const Ran r = run(ops, config, std::vector<std::uint8_t>(4, 1));
    EXPECT_EQ(r.result.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.result.error().kind(), OdError::Kind::NoValidObservations);
    }
    // Either way the mask holds the decisions already made.
    EXPECT_EQ(r.mask, (std::vector<std::uint8_t>{0, 0, 1, 1}));
  }
}

TEST(FitWithRejection, HandedInSolveServesOnlyAnIdenticalFirstActiveList) {
  struct Case {
    const char* name;
    std::vector<std::size_t> indices;
    bool reused;
  };
  // The candidates leave observation 3 out, so every candidate is active
  // and clean and no pass changes the mask.
  const std::vector<std::size_t> active = without(12, {3});
  std::vector<std::size_t> reordered = active;
  std::swap(reordered[0], reordered[1]);
  const Case cases[] = {
      {"same list", active, true},
      {"shorter", without(12, {3, 11}), false},
      {"other indices", without(12, {4}), false},
      {"same indices, other order", reordered, false},
  };
  for (RejectionConfig config : {RejectionConfig::none(), adaptive()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LinearArc arc(12);
      LinearOps ops{arc};
      std::vector<std::uint8_t> mask(12, 1);
      // A solve of the same set with every weight four times larger and a
      // marked iteration count, to tell it from a fresh one.
      LinearOps maker{arc};
      auto made = maker.solve(c.indices);
      ASSERT_TRUE(made.ok());
      std::optional<ReusableSolve<6>> reusable{ReusableSolve<6>{std::move(made).value(), {}, c.indices}};
      reusable->outcome.iterations = 77;
      for (std::size_t i : c.indices) {
        Matrix2 w = arc.w[i];
        for (double& e : w) e *= 4.0;
        reusable->weights.push_back(w);
      }
      const Ran r = run(ops, config, mask, active, reusable);
      ASSERT_TRUE(r.result.ok());
      EXPECT_FALSE(reusable.has_value()) << "consumed whether it matched or not";
      const RejectionOutcome<6>& out = r.result.value();
      const bool off = config.kind == RejectionConfig::Kind::None;
      // Pass 0 changes nothing here, so one pass runs.
      EXPECT_EQ(ops.solves, c.reused ? 0 : 1);
      EXPECT_EQ(ops.write_backs, c.reused ? 0 : 1);
      EXPECT_EQ(out.solution.iterations, c.reused ? 77u : 3u);
      EXPECT_EQ(out.passes, off ? 0u : 1u);
      // The handed-in weights serve the influence step: the information of
      // an observation scales with its weight.
      const double expected = 4.0 * arc.w[0][0] * arc.rows[0][0][0] * arc.rows[0][0][0] +
                              4.0 * arc.w[0][3] * arc.rows[0][1][0] * arc.rows[0][1][0];
      EXPECT_NEAR(out.influence[0].information[0], c.reused ? expected : expected / 4.0, 1e-12 * expected);
    }
  }
}

TEST(FitWithRejection, SolverErrorsPassThroughUnchanged) {
  LinearArc arc(10);
  LinearOps ops{arc};
  ops.fail_with = OdError::non_finite_trial_costs(5);
  const Ran r = run(ops, adaptive(), std::vector<std::uint8_t>(10, 1));
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().kind(), OdError::Kind::NonFiniteTrialCosts);
  EXPECT_EQ(r.result.error().count(), 5u);
  EXPECT_EQ(ops.write_backs, 0);
}

TEST(FitWithRejection, UndeliverableSolveIsWrittenBackAndReportedWithItsStalledFit) {
  // Reduced chi-squares over max(dof, 1): 2n + n_radar - 6 and 2n - 6.
  struct Case {
    std::size_t n;
    std::size_t radar_count;
    double radar_chi2;
  };
  for (const Case& c : {Case{10, 2, 3.0}, Case{3, 0, 0.0}, Case{3, 1, 0.5}}) {
    SCOPED_TRACE(c.n);
    LinearArc arc(c.n);
    LinearOps ops{arc};
    ops.deliverable = false;
    ops.radar = c.radar_chi2;
    std::optional<ReusableSolve<6>> none;
    const auto candidates = iota(c.n);
    const Ran r = run(ops, adaptive(), std::vector<std::uint8_t>(c.n, 1), candidates, none, c.radar_count);
    ASSERT_FALSE(r.result.ok());
    const OdError& e = r.result.error();
    EXPECT_EQ(e.kind(), OdError::Kind::NotConverged);
    EXPECT_EQ(ops.write_backs, 1);
    EXPECT_EQ(e.count(), 9u);
    EXPECT_EQ(e.value(), 0.5);
    EXPECT_EQ(e.stop().kind(), StopReason::Kind::MaxIterations);
    EXPECT_EQ(e.gn_step_qnorm(), 0.02);
    ASSERT_NE(e.stalled(), nullptr);
    const auto theta = arc.solve(iota(c.n));
    std::array<double, 6> x{};
    for (int j = 0; j < 6; ++j) x[j] = theta(j);
    double optical = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) optical += arc.chi2(i, x);
    const double n = static_cast<double>(c.n), nr = static_cast<double>(c.radar_count);
    // Sums of a few dozen terms: a few ulps.
    EXPECT_NEAR(e.stalled()->reduced_chi2, (optical + c.radar_chi2) / std::max(2 * n + nr - 6, 1.0), 1e-12);
    EXPECT_NEAR(e.stalled()->optical_reduced_chi2, optical / std::max(2 * n - 6, 1.0), 1e-12);
    if (c.radar_count) {
      EXPECT_EQ(e.stalled()->radar_reduced_chi2, c.radar_chi2 / nr);
    } else {
      EXPECT_FALSE(e.stalled()->radar_reduced_chi2);
    }
    EXPECT_EQ(e.stalled()->state.x, theta(0));
    EXPECT_EQ(e.stalled()->state_cov[2][3], 0.25);
  }
}

TEST(FitWithRejection, SingularInformationFailsWithOrWithoutRejection) {
  for (RejectionConfig config : {RejectionConfig::none(), adaptive(), cmc()}) {
    LinearArc arc(10);
    LinearOps ops{arc};
    ops.zero_jacobian = true;
    const Ran r = run(ops, config, std::vector<std::uint8_t>(10, 1));
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().kind(), OdError::Kind::SingularNormalMatrix);
    EXPECT_EQ(r.result.error().to_string(), "normal matrix is singular");
  }
}

TEST(FitWithRejection, ReevaluationErrorsPassThroughUnchanged) {
  struct FailingOps : LinearOps {
    using LinearOps::LinearOps;
    trelline::Result<std::vector<double>, OdError> reevaluate(const LmOutcome<6>&, std::span<const std::size_t>) {
      return trelline::err(OdError::ephemeris_generation("no ephemeris here"));
    }
  };
  LinearArc arc(10);
  FailingOps ops(arc);
  std::vector<std::uint8_t> mask(10, 1);
  mask[2] = 0;
  std::optional<ReusableSolve<6>> none;
  const auto candidates = iota(10);
  auto r = fit_with_rejection<6>(ops, cmc(), arc.w, 0, candidates, mask, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OdError::Kind::EphemerisGeneration);
  EXPECT_EQ(r.error().text(), "no ephemeris here");
}

TEST(SubsetScore, MedianAndReducedChiSquare) {
  struct Case {
    const char* name;
    std::vector<double> chi2;
    std::size_t width;
    SubsetScore expected;
  };
  const Case cases[] = {
      {"four finite, width 6", {1, 5, 3, 2}, 6, {3.0, 5.5, 0}},
      {"four finite, width 17: divisor 1", {1, 5, 3, 2}, 17, {3.0, 11.0, 0}},
      {"one NaN among four", {1, kNaN, 5, 3}, 6, {3.0, 9.0, 1}},
      {"one infinity among four", {1, kInf, 5, 3}, 6, {3.0, 9.0, 1}},
      {"odd count takes the middle", {9, 1, 4, 2, 7}, 6, {4.0, 23.0 / 4.0, 0}},
      {"none finite", {kNaN, kInf}, 6, {kInf, kInf, 2}},
      {"empty", {}, 6, {kInf, kInf, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subset_score_from_chi2(c.chi2, c.width), c.expected);
  }
}

}}  // namespace
}  // namespace morvek
