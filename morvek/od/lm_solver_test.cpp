#include "morvek/od/lm_solver_impl.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <int N>
using Vec = quennic::Vector<N>;
template <int N>
using Mat = quennic::Matrix<N>;
// The Eigen oracles work at run-time sizes: one instantiation of each
// decomposition serves every width (fixed sizes cost a compile per width).
using EMat = Eigen::MatrixXd;
using EVec = Eigen::VectorXd;
using EDyn = Eigen::MatrixXd;

// Whitened residuals and their rows at a parameter vector.
template <int N>
using Model = std::function<void(const Vec<N>&, std::vector<double>&, std::vector<Vec<N>>&)>;

// A problem in closed form with the fit problem's four operations. Trial
// evaluations may be marked served (and then assembled served), a trial's
// truncation bound and any operation's failure can be scripted, and every
// call is counted.
template <int N>
class ClosedFormProblem {
 public:
  explicit ClosedFormProblem(Model<N> model) : model_(std::move(model)) {}

  // --- knobs ---
  bool serve_trials = false;   // trial evaluations are served
  bool serve_refresh = false;  // a re-assembly at the current point stays served (a broken problem)
  bool drop_square_root = false;
  // The truncation bound of trial stage number n (1-based) at x.
  std::function<double(int, const Vec<N>&)> trial_bound;
  std::function<std::optional<ProblemError>(int)> trial_error;     // by trial stage number
  std::function<std::optional<ProblemError>(int)> assemble_error;  // by assembly number
  std::array<ConsiderRow, N> consider_cross{};
  std::optional<CarriedState> carried;

  // --- counters ---
  int trial_stages = 0;
  int assemblies = 0;
  int clears = 0;
  int accepts = 0;
  bool committed_served = false;

  trelline::Result<trelline::Unit, ProblemError> stage_evaluation(const Vec<N>& x, EvaluationMode mode) {
    if (mode == EvaluationMode::Trial) {
      ++trial_stages;
      if (trial_error) {
        if (auto e = trial_error(trial_stages)) return trelline::err(std::move(*e));
      }
      staged_ = evaluate(x, serve_trials);
      if (trial_bound) staged_->truncation_bound = trial_bound(trial_stages, x);
      return trelline::Unit{};
    }
    if (staged_ && staged_->point == x) return trelline::Unit{};
    staged_ = evaluate(x, serve_refresh);
    return trelline::Unit{};
  }

  const std::optional<StagedEvaluation<N>>& staged() const { return staged_; }

  trelline::Result<Assembly<N>, ProblemError> assemble(const std::optional<Prior<N>>& prior, const Vec<N>& x) {
    ++assemblies;
    if (assemble_error) {
      if (auto e = assemble_error(assemblies)) {
        staged_ = evaluate(x, false);
        return trelline::err(std::move(*e));
      }
    }
    auto s = stage_evaluation(x, EvaluationMode::KeepServed);
    if (!s.ok()) return trelline::err(std::move(s).error());
    const StagedEvaluation<N>& e = *staged_;
    served_ = e.served;
    Assembly<N> a;
    a.residual_count = a.row_count = e.rows.size();
    SquareRootSystem<N> root;
    root.rows = e.rows;
    for (std::size_t i = 0; i < e.rows.size(); ++i) {
      for (int p = 0; p < N; ++p) {
        a.b[p] -= e.rows[i][p] * e.residuals[i];
        for (int q = 0; q < N; ++q) a.normal[p][q] += e.rows[i][p] * e.rows[i][q];
      }
      root.rhs.push_back(-e.residuals[i]);
    }
    a.observation_cost = a.total_cost = e.observation_cost;
    if (prior) {
      const EMat p = to_eigen(prior->information);
      EVec d(N);
      for (int k = 0; k < N; ++k) d(k) = x[k] - prior->mean[k];
      const EVec pd = p * d;
      for (int i = 0; i < N; ++i) {
        a.b[i] -= pd(i);
        for (int j = 0; j < N; ++j) a.normal[i][j] += p(i, j);
      }
      a.total_cost += d.dot(pd);
      const EMat l = p.llt().matrixL();  // P = L L^T: rows of L^T
      for (int c = 0; c < N; ++c) {
        Vec<N> row;
        for (int k = 0; k < N; ++k) row[k] = l(k, c);
        root.rows.push_back(row);
        root.rhs.push_back(-l.col(c).dot(d));
      }
    }
    if (!drop_square_root) a.square_root = std::move(root);
    return a;
  }

  void on_step_accepted(const Vec<N>& x) {
    if (!staged_ || staged_->point != x) throw trelline::FatalError("accepting a point that was not staged");
    ++accepts;
    committed_served = staged_->served;
    committed_ = std::move(staged_->optical);
    staged_.reset();
  }
  void clear_staged_evaluation() {
    ++clears;
    staged_.reset();
  }
  bool last_assembly_served() const { return served_; }
  const std::optional<OpticalEvaluationSet<N>>& committed_evaluation() const { return committed_; }
  std::optional<OpticalEvaluationSet<N>> take_committed_evaluation() { return std::exchange(committed_, std::nullopt); }
  ParameterIncrements parameters_at(const Vec<N>& x) const {
    ParameterIncrements p;
    p.amrat = x[N - 1];  // lets the tests see which point was read
    return p;
  }
  const std::optional<CarriedState>& carried_state() const { return carried; }

  static EMat to_eigen(const Mat<N>& m) {
    EMat e(N, N);
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) e(i, j) = m[i][j];
    }
    return e;
  }

 private:
  StagedEvaluation<N> evaluate(const Vec<N>& x, bool served) const {
    StagedEvaluation<N> e;
    e.point = x;
    model_(x, e.residuals, e.rows);
    e.observation_cost = 0.0;
    for (const double r : e.residuals) e.observation_cost += r * r;
    e.served = served;
    for (std::size_t i = 0; i + 1 < e.residuals.size(); i += 2) {
      e.optical.chi2_values.push_back(e.residuals[i] * e.residuals[i] + e.residuals[i + 1] * e.residuals[i + 1]);
    }
    e.optical.consider_cross = consider_cross;
    return e;
  }

  Model<N> model_;
  std::optional<StagedEvaluation<N>> staged_;
  std::optional<OpticalEvaluationSet<N>> committed_;
  bool served_ = false;
};

// r(x) = J x - y.
template <int N>
Model<N> linear_model(const EDyn& j, const Eigen::VectorXd& y) {
  return [j, y](const Vec<N>& x, std::vector<double>& r, std::vector<Vec<N>>& rows) {
    Eigen::Map<const EVec> xe(x.data(), N);
    const Eigen::VectorXd res = j * xe - y;
    r.assign(res.data(), res.data() + res.size());
    rows.resize(static_cast<std::size_t>(j.rows()));
    for (Eigen::Index i = 0; i < j.rows(); ++i) {
      for (int k = 0; k < N; ++k) rows[i][k] = j(i, k);
    }
  };
}

// Column scales of a real fit's whitened rows: 1/au, 1/(au/day) and per
// force-parameter unit.
double column_scale(int k) { return k < 3 ? 1e6 : k < 6 ? 1e8 : 1e13; }

template <int N>
EDyn spread_jacobian(std::mt19937_64& rng, int m) {
  std::normal_distribution<double> g;
  EDyn j(m, N);
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < N; ++k) j(i, k) = g(rng) * column_scale(k);
  }
  return j;
}

// A heliocentric start far enough out that the clamp leaves the tests' steps
// alone: 2 au, 0.02 au/day.
trelline::CartesianCoordinates far_start() {
  trelline::CartesianCoordinates s;
  s.x = 2.0;
  s.vy = 0.02;
  return s;
}

// Only the q-norm test, at 1e-16: a remaining step whose whitened size is
// 1e-8 against residual norms of order 1e3, a few rounding errors of the
// solution.
ODConfig tight_config() {
  ODConfig c;
  c.gtol = 0.0;
  c.ftol = 0.0;
  c.convergence_tol = 1e-16;
  return c;
}

template <int N>
LmSetup<N> setup_for(std::size_t residuals, trelline::CartesianCoordinates start = far_start()) {
  LmSetup<N> s;
  s.start = start;
  s.optical_count = residuals / 2;
  return s;
}

// Relative error in the norm that weighs each column by its scale.
template <int N>
double scaled_error(const Vec<N>& x, const EVec& ref) {
  double num = 0.0, den = 0.0;
  for (int k = 0; k < N; ++k) {
    num += std::pow(column_scale(k) * (x[k] - ref(k)), 2);
    den += std::pow(column_scale(k) * ref(k), 2);
  }
  return std::sqrt(num / den);
}

// Largest |A - B| entry over sqrt(B_ii B_jj): a covariance compared as
// correlations and relative sigmas.
template <int N>
double covariance_error(const Mat<N>& a, const EMat& b) {
  double worst = 0.0;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) worst = std::max(worst, std::abs(a[i][j] - b(i, j)) / std::sqrt(b(i, i) * b(j, j)));
  }
  return worst;
}

template <class F>
void for_widths(F&& f) {
  [&]<int... Ns>(std::integer_sequence<int, Ns...>) { (f.template operator()<Ns>(), ...); }(
      std::integer_sequence<int, 6, 7, 11, 17>{});
}

// --- closed-form solutions ---------------------------------------------------------

TEST(SolveLm, LinearLeastSquaresReachTheNormalEquationSolution) {
  std::mt19937_64 rng(40);
  for_widths([&]<int N>() {
    const int m = 4 * N;
    const EDyn j = spread_jacobian<N>(rng, m);
    EVec truth(N);
    for (int k = 0; k < N; ++k) truth(k) = 1e-3 * std::sin(k + 1.0) * 1e6 / column_scale(k);
    std::normal_distribution<double> g;
    Eigen::VectorXd y = j * truth;
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) += g(rng);  // unit whitened noise
    ClosedFormProblem<N> problem(linear_model<N>(j, y));
    const auto out = solve_lm_problem<N>(problem, tight_config(), setup_for<N>(m));
    ASSERT_TRUE(out.ok()) << N << " " << out.error().to_string();
    const LmOutcome<N>& o = out.value();
    EXPECT_TRUE(o.converged) << N;
    EXPECT_EQ(o.stop.kind(), StopReason::Kind::StepTolerance) << N << " " << o.stop.debug();

    const EVec ref = j.colPivHouseholderQr().solve(y);
    // Condition number of the scaled problem ~10; the step before the stop
    // already had a q-norm below 1e-16, and each step shrinks the error by
    // about the damping (< 1e-3).
    EXPECT_LT(scaled_error<N>(o.x, ref), 1e-12) << N;
    const EMat jtj = j.transpose() * j;
    EXPECT_LT(covariance_error<N>(o.covariance.covariance, jtj.inverse()), 1e-12) << N;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) EXPECT_EQ(o.state_covariance[i][k], o.covariance.covariance[i][k]);
    }
    EXPECT_EQ(o.covariance.cross, ConsideredBlock<N>{});  // no considered parameters
    const double cost = (j * ref - y).squaredNorm();
    EXPECT_NEAR(o.cost, cost, 1e-12 * cost);
    EXPECT_LT(covariance_error<N>(o.normal_matrix, jtj), 1e-14);  // the same sums in another order
    EXPECT_EQ(o.fitted_state.x, 2.0 + o.x[0]);
    EXPECT_EQ(o.fitted_state.vy, 0.02 + o.x[4]);
    EXPECT_EQ(o.solved_parameters.amrat, o.x[N - 1]);
    EXPECT_EQ(o.chi2_values.size(), static_cast<std::size_t>(m / 2));
    EXPECT_EQ(o.committed_evaluation.chi2_values, o.chi2_values);
    ASSERT_TRUE(o.gn_step_qnorm.has_value());
    EXPECT_LE(*o.gn_step_qnorm, 1e-16);
    ASSERT_TRUE(o.final_damping.has_value());
    EXPECT_GT(*o.final_damping, 0.0);
    EXPECT_GT(o.last_update_norm, 0.0);
    EXPECT_TRUE(std::isfinite(o.last_update_norm));
    EXPECT_EQ(o.qtol, 1e-16);
    EXPECT_FALSE(o.stalled_from.has_value());
    EXPECT_FALSE(o.station_biases.has_value());
    EXPECT_FALSE(problem.committed_served);
  });
}

TEST(SolveLm, PriorEntersTheSolutionAndTheCovariance) {
  constexpr int N = 7;
  std::mt19937_64 rng(41);
  const EDyn j = spread_jacobian<N>(rng, 20);
  EVec truth(N);
  for (int k = 0; k < N; ++k) truth(k) = 1e-3 * std::cos(k + 1.0) * 1e6 / column_scale(k);
  Eigen::VectorXd y = j * truth;
  std::normal_distribution<double> g;
  for (Eigen::Index i = 0; i < y.size(); ++i) y(i) += 3.0 * g(rng);
  // Prior information of the order of the data's, and slightly asymmetric:
  // the solver uses its symmetric part.
  const EDyn pj = spread_jacobian<N>(rng, 10);
  EMat p = pj.transpose() * pj;
  ConsiderPriorTerms<N> prior;
  for (int i = 0; i < N; ++i) {
    for (int k = 0; k < N; ++k) prior.information[i][k] = p(i, k);
  }
  prior.information[0][1] *= 1.001;
  const EMat p_sym = 0.5 * (ClosedFormProblem<N>::to_eigen(prior.information) +
                               ClosedFormProblem<N>::to_eigen(prior.information).transpose());
  ClosedFormProblem<N> problem(linear_model<N>(j, y));
  LmSetup<N> setup = setup_for<N>(20);
  setup.prior = &prior;
  const auto out = solve_lm_problem<N>(problem, tight_config(), setup);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out.value().stop.kind(), StopReason::Kind::StepTolerance) << out.value().stop.debug();
  const EMat info = j.transpose() * j + p_sym;
  const EVec ref = info.ldlt().solve(j.transpose() * y);
  // Condition number ~10-100 in scaled terms; stopped at rounding level.
  EXPECT_LT(scaled_error<N>(out.value().x, ref), 1e-11);
  EXPECT_LT(covariance_error<N>(out.value().covariance.covariance, info.inverse()), 1e-11);
  const double cost = (j * ref - y).squaredNorm() + ref.dot(p_sym * ref);
  EXPECT_NEAR(out.value().cost, cost, 1e-12 * cost);
}

TEST(SolveLm, ConsideredParametersWidenTheCovariance) {
  // One considered parameter with variance 4, no prior cross block: the
  // covariance becomes P + 4 k k^T with k = -P c, c the normal cross column.
  constexpr int N = 6;
  std::mt19937_64 rng(42);
  const EDyn j = spread_jacobian<N>(rng, 16);
  const Eigen::VectorXd y = Eigen::VectorXd::Constant(16, 0.5);
  ClosedFormProblem<N> problem(linear_model<N>(j, y));
  EVec c(N);
  for (int k = 0; k < N; ++k) {
    c(k) = 1e3 * column_scale(k) * (k + 1);
    problem.consider_cross[k][0] = c(k);
    problem.consider_cross[k][5] = 1e30;  // beyond the count: never read
  }
  ConsiderPriorTerms<N> prior;  // zero information
  prior.count = 1;
  prior.considered_covariance[0][0] = 4.0;
  LmSetup<N> setup = setup_for<N>(16);
  setup.prior = &prior;
  const auto out = solve_lm_problem<N>(problem, tight_config(), setup);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const EMat p = (j.transpose() * j).inverse();
  const EVec k = -p * c;
  const EMat want = p + 4.0 * k * k.transpose();
  EXPECT_LT(covariance_error<N>(out.value().covariance.covariance, want), 1e-11);  // condition ~10 in scaled terms
  for (int i = 0; i < N; ++i) {
    EXPECT_NEAR(out.value().covariance.cross[i][0], 4.0 * k(i), 1e-11 * std::abs(4.0 * k(i)));
    EXPECT_EQ(out.value().covariance.cross[i][5], 0.0);
  }
}

TEST(SolveLm, RosenbrockValleyReachesOnes) {
  // r = (10 (u1 - u0^2), 1 - u0) for three pairs, u = u0 + x from the
  // classic start (-1.2, 1): the minimum is at u = 1 with zero cost.
  constexpr int N = 6;
  const Vec<N> u0{-1.2, 1.0, -1.2, 1.0, -1.2, 1.0};
  const Model<N> rosenbrock = [u0](const Vec<N>& x, std::vector<double>& r, std::vector<Vec<N>>& rows) {
    r.assign(6, 0.0);
    rows.assign(6, Vec<N>{});
    for (int p = 0; p < 3; ++p) {
      const double a = u0[2 * p] + x[2 * p];
      const double b = u0[2 * p + 1] + x[2 * p + 1];
      r[2 * p] = 10.0 * (b - a * a);
      rows[2 * p][2 * p] = -20.0 * a;
      rows[2 * p][2 * p + 1] = 10.0;
      r[2 * p + 1] = 1.0 - a;
      rows[2 * p + 1][2 * p] = -1.0;
    }
  };
  trelline::CartesianCoordinates start;
  start.x = 100.0;  // the valley's steps stay far below half the distance and speed
  start.vy = 100.0;
  ClosedFormProblem<N> problem(rosenbrock);
  ODConfig config = tight_config();
  config.convergence_tol = 1e-20;
  const auto out = solve_lm_problem<N>(problem, config, setup_for<N>(6, start));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out.value().converged) << out.value().stop.debug();
  for (int k = 0; k < N; ++k) {
    // A remaining q-norm of 1e-20 leaves the point within ~1e-10 of the
    // minimum; the Jacobian there is well conditioned.
    EXPECT_NEAR(u0[k] + out.value().x[k], 1.0, 1e-9) << k;
  }
  EXPECT_GT(out.value().iterations, 3u);  // the valley takes more than a few Gauss-Newton steps
}

// --- the stop cases ------------------------------------------------------------------

// A 6-column linear problem whose undamped step from x = 0 has q-norm `q0`,
// with unit orthogonal noise: its cost at the optimum is ~ (rows - 6).
struct StopProblem {
  EDyn j;
  Eigen::VectorXd y;
  EVec solution;
};

StopProblem stop_problem(int rows, double q0, EVec direction = EVec::Ones(6)) {
  std::mt19937_64 rng(99);
  StopProblem p;
  p.j = spread_jacobian<6>(rng, rows);
  Eigen::VectorXd noise(rows);
  std::normal_distribution<double> g;
  for (int i = 0; i < rows; ++i) noise(i) = g(rng);
  // Remove the part the columns explain: the optimum is then exactly the
  // chosen solution.
  noise -= p.j * p.j.colPivHouseholderQr().solve(noise);
  noise *= std::sqrt((rows - 6.0) / noise.squaredNorm());
  for (int k = 0; k < 6; ++k) direction(k) /= column_scale(k);
  p.solution = direction * std::sqrt(q0 / (p.j * direction).squaredNorm());
  p.y = p.j * p.solution + noise;
  return p;
}

struct StopCase {
  std::string name;
  std::function<void(ODConfig&)> configure;
  std::function<void(ClosedFormProblem<6>&)> script;
  int rows = 24;
  double q0 = 100.0;
  trelline::CartesianCoordinates start = far_start();
  // Expected: an error kind and text, or an outcome.
  std::optional<OdError::Kind> error;
  std::string error_text;
  StopReason stop;
  bool converged = false;
  std::optional<std::uint64_t> iterations;
  std::optional<StopReason> stalled_from;
  std::optional<double> last_update_norm;
  std::optional<int> trial_stages;
  std::function<void(const LmOutcome<6>&, const ClosedFormProblem<6>&)> check;
};

StopCase stop_case(std::string name, std::function<void(ODConfig&)> configure,
                   std::function<void(ClosedFormProblem<6>&)> script, int rows = 24, double q0 = 100.0) {
  StopCase c;
  c.name = std::move(name);
  c.configure = std::move(configure);
  c.script = std::move(script);
  c.rows = rows;
  c.q0 = q0;
  return c;
}

// Rejections multiply the damping by 2, 4, 8, ...: after t of them it has
// grown by 2^(t (t + 1) / 2), which first passes 1e32 / 1e-3 at t = 15.
const double kExhaustedFromTau = std::ldexp(1e-3, 120);

// Stop reasons alike; an exhausted damping to 1e-15 relative, since the
// starting damping is tau times M_ii / sqrt(M_ii)^2, one rounding off tau.
bool same_stop(const StopReason& a, const StopReason& b) {
  return a.kind() == b.kind() && a.trials() == b.trials() && std::abs(a.mu() - b.mu()) <= 1e-15 * std::abs(b.mu());
}

// A bound no trial cost survives: every trial is refused as promising too
// little.
double huge_bound(int, const Vec<6>&) { return 1e300; }

TEST(SolveLm, StopCases) {
  using K = StopReason::Kind;
  const auto plain = [](ODConfig&) {};
  const auto none = [](ClosedFormProblem<6>&) {};
  const auto no_tests = [](ODConfig& c) {
    c.gtol = 0.0;
    c.ftol = 0.0;
    c.convergence_tol = 0.0;
  };
  trelline::CartesianCoordinates near_origin;  // 0.1 au out, 0.01 au/day
  near_origin.x = 0.1;
  near_origin.vy = 0.01;

  std::vector<StopCase> cases;
  {
    StopCase c = stop_case("tau above the damping ceiling", [](ODConfig& c) { c.tau = 1e33; }, none);
    c.error = OdError::Kind::InvalidSolverConfig;
    c.error_text = "TauExceedsMuMax { tau: 1e33, mu_max: 1e32 }";
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("negative tau", [](ODConfig& c) { c.tau = -1.0; }, none);
    c.error = OdError::Kind::InvalidSolverConfig;
    c.error_text = "tau must be finite and > 0 (got -1)";
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("negative tau before the retired knob",
               [](ODConfig& c) {
                 c.tau = -1.0;
                 c.use_span_grouping = true;
               },
               none);
    c.error = OdError::Kind::InvalidSolverConfig;
    c.error_text = "tau must be finite and > 0 (got -1)";
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("span grouping", [](ODConfig& c) { c.use_span_grouping = true; }, none);
    c.error = OdError::Kind::RetiredSolverKnob;
    c.error_text = "use_span_grouping";
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("zero iterations", [](ODConfig& c) { c.max_iterations = 0; }, none);
    c.error = OdError::Kind::InvalidSolverConfig;
    c.error_text = "MaxIterationsZero";
    cases.push_back(c);
  }
  {
    // The start is the optimum: the gradient is rounding noise.
    StopCase c = stop_case("gradient met at the start", plain, none, 24, 0.0);
    c.stop = StopReason(K::GradientTolerance);
    c.converged = true;
    c.iterations = 1;
    c.last_update_norm = 0.0;
    c.trial_stages = 0;
    c.check = [](const LmOutcome<6>& o, const ClosedFormProblem<6>& p) {
      EXPECT_EQ(o.x, Vec<6>{});
      EXPECT_EQ(p.accepts, 1);  // the start only
    };
    cases.push_back(c);
  }
  {
    // The q-norm bound lies between the start's and the first step's: a
    // test at the new point would stop converged.
    StopCase c = stop_case("one iteration",
               [](ODConfig& c) {
                 c.max_iterations = 1;
                 c.convergence_tol = 1.0;
               },
               none);
    c.stop = StopReason(K::MaxIterations);
    c.iterations = 1;
    c.trial_stages = 1;
    c.check = [](const LmOutcome<6>& o, const ClosedFormProblem<6>& p) {
      EXPECT_EQ(p.accepts, 2);
      EXPECT_GT(o.last_update_norm, 50.0);  // most of the start's q-norm of 100
      ASSERT_TRUE(o.gn_step_qnorm.has_value());
      EXPECT_LT(*o.gn_step_qnorm, 1.0);
    };
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("five non-finite trial costs",
               plain,
               [](ClosedFormProblem<6>& p) { p.trial_bound = [](int, const Vec<6>&) { return kNaN; }; });
    c.error = OdError::Kind::NonFiniteTrialCosts;
    c.trial_stages = 5;
    cases.push_back(c);
  }
  {
    // Evaluation errors first, then non-finite costs: the last error is
    // what the caller hears.
    StopCase c = stop_case("five invalid trials after evaluation errors",
               plain,
               [](ClosedFormProblem<6>& p) {
                 p.trial_error = [](int n) -> std::optional<ProblemError> {
                   if (n <= 2) return ProblemError(OdError::ephemeris_generation("trial " + std::to_string(n)));
                   return std::nullopt;
                 };
                 p.trial_bound = [](int, const Vec<6>&) { return kNaN; };
               });
    c.error = OdError::Kind::EphemerisGeneration;
    c.error_text = "trial 2";
    c.trial_stages = 5;
    cases.push_back(c);
  }
  {
    // Full assemblies that fail their checks are invalid trials too.
    StopCase c = stop_case("five failed trial assemblies",
               plain,
               [](ClosedFormProblem<6>& p) {
                 p.assemble_error = [](int n) -> std::optional<ProblemError> {
                   if (n == 1) return std::nullopt;
                   return ProblemError::invalid_evaluation(EvaluationDefect::residual(3));
                 };
               });
    c.error = OdError::Kind::NonFiniteTrialCosts;
    c.trial_stages = 5;
    cases.push_back(c);
  }
  {
    // A rejection for too little promised decrease resets the count: four
    // invalid trials, one refused, four invalid, ... never reach five.
    StopCase c = stop_case("refusals reset the invalid count",
               no_tests,
               [](ClosedFormProblem<6>& p) {
                 p.trial_bound = [](int n, const Vec<6>&) { return n % 5 == 0 ? 1e300 : kNaN; };
               });
    c.stop = StopReason::damping_exhausted(kExhaustedFromTau);
    c.iterations = 1;
    c.trial_stages = 15;
    cases.push_back(c);
  }
  {
    // Every trial refused: the damping passes its ceiling after 15
    // rejections, long before the 30-trial budget.
    StopCase c = stop_case("damping above 1e32",
               no_tests,
               [](ClosedFormProblem<6>& p) { p.trial_bound = huge_bound; });
    c.stop = StopReason::damping_exhausted(kExhaustedFromTau);
    c.iterations = 1;
    c.trial_stages = 15;
    c.last_update_norm = kInf;
    c.check = [](const LmOutcome<6>& o, const ClosedFormProblem<6>& p) {
      ASSERT_TRUE(o.final_damping.has_value());
      EXPECT_NEAR(*o.final_damping, kExhaustedFromTau, 1e-15 * kExhaustedFromTau);
      EXPECT_EQ(p.assemblies, 1);  // refused trials are never assembled
      EXPECT_EQ(p.clears, 15);
    };
    cases.push_back(c);
  }
  {
    // 24 residuals = 12 optical observations... here 18 = 9 observations,
    // the undamped step's q-norm 0.005 and reduced chi-squares of 1.
    StopCase c = stop_case("stalled delivery with 9 observations",
               plain,
               [](ClosedFormProblem<6>& p) { p.trial_bound = huge_bound; },
               18,
               0.005);
    c.stop = StopReason(K::StalledDelivered);
    c.converged = true;
    c.stalled_from = StopReason::damping_exhausted(kExhaustedFromTau);
    c.last_update_norm = 0.0;
    c.check = [](const LmOutcome<6>& o, const ClosedFormProblem<6>&) {
      ASSERT_TRUE(o.gn_step_qnorm.has_value());
      EXPECT_NEAR(*o.gn_step_qnorm, 0.005, 1e-12);  // rounding of a q-norm built to be 0.005
      EXPECT_EQ(o.stall.threshold, 3.0);  // the smaller of 3 (acceptability) and 10 (escalation)
      EXPECT_NEAR(o.stall.reduced_chi2, (12.0 + 0.005) / 12.0, 1e-12);
      EXPECT_NEAR(o.stall.optical_reduced_chi2, (12.0 + 0.005) / 12.0, 1e-12);
    };
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("no stalled delivery with 8 observations",
               plain,
               [](ClosedFormProblem<6>& p) { p.trial_bound = huge_bound; },
               16,
               0.005);
    c.stop = StopReason::damping_exhausted(kExhaustedFromTau);
    c.last_update_norm = kInf;
    cases.push_back(c);
  }
  {
    StopCase c = stop_case("no stalled delivery with a large undamped step",
               plain,
               [](ClosedFormProblem<6>& p) { p.trial_bound = huge_bound; },
               18,
               0.02);
    c.stop = StopReason::damping_exhausted(kExhaustedFromTau);
    cases.push_back(c);
  }
  {
    // The solution lies 10 au and 0.1 au/day away from a state 0.1 au out
    // moving at 0.01 au/day: the first step is cut to half of each.
    StopCase c = stop_case("clamped step",
               [](ODConfig& c) { c.max_iterations = 1; },
               none, 24, 0.0);
    c.start = near_origin;
    c.stop = StopReason(K::MaxIterations);
    c.iterations = 1;
    c.check = [](const LmOutcome<6>& o, const ClosedFormProblem<6>&) {
      const double r = std::hypot(o.x[0], o.x[1], o.x[2]);
      const double v = std::hypot(o.x[3], o.x[4], o.x[5]);
      EXPECT_NEAR(r, 0.05, 1e-17);  // exactly half the distance, to rounding
      EXPECT_NEAR(v, 0.005, 1e-18);
    };
    cases.push_back(c);
  }

  for (StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    StopProblem sp = stop_problem(c.rows, c.q0);
    if (c.name == "clamped step") {
      // Replace the data: the optimum 10 au and 0.1 au/day from the start.
      EVec far(6);
      far << 10.0, 0.0, 0.0, 0.0, 0.1, 0.0;
      sp.y += sp.j * (far - sp.solution);
    }
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    c.script(problem);
    ODConfig config;
    c.configure(config);
    const auto out = solve_lm_problem<6>(problem, config, setup_for<6>(c.rows, c.start));
    if (c.error) {
      ASSERT_FALSE(out.ok()) << out.value().stop.debug();
      EXPECT_EQ(out.error().kind(), *c.error) << out.error().to_string();
      if (*c.error == OdError::Kind::RetiredSolverKnob) {
        EXPECT_EQ(out.error().second_text(), c.error_text);
      } else if (*c.error == OdError::Kind::NonFiniteTrialCosts) {
        EXPECT_EQ(out.error().count(), 5u);
      } else {
        EXPECT_EQ(out.error().text(), c.error_text);
      }
      if (c.trial_stages) {
        EXPECT_EQ(problem.trial_stages, *c.trial_stages);
      }
      if (*c.error == OdError::Kind::InvalidSolverConfig || *c.error == OdError::Kind::RetiredSolverKnob) {
        EXPECT_EQ(problem.assemblies, 0);  // refused before any evaluation
      }
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const LmOutcome<6>& o = out.value();
    EXPECT_TRUE(same_stop(o.stop, c.stop)) << o.stop.debug();
    EXPECT_EQ(o.converged, c.converged);
    if (c.iterations) {
      EXPECT_EQ(o.iterations, *c.iterations);
    }
    EXPECT_EQ(o.stalled_from.has_value(), c.stalled_from.has_value());
    if (o.stalled_from && c.stalled_from) {
      EXPECT_TRUE(same_stop(*o.stalled_from, *c.stalled_from)) << o.stalled_from->debug();
    }
    if (c.last_update_norm) {
      EXPECT_EQ(o.last_update_norm, *c.last_update_norm);
    }
    if (c.trial_stages) {
      EXPECT_EQ(problem.trial_stages, *c.trial_stages);
    }
    if (c.check) c.check(o, problem);
  }
}

TEST(SolveLm, RetiredKnobTextAndOtherConfigurationChecks) {
  StopProblem sp = stop_problem(12, 1.0);
  struct Case {
    std::function<void(ODConfig&)> configure;
    std::string text;
  };
  const Case cases[] = {
      {[](ODConfig& c) { c.gtol = -0.0; }, ""},  // -0.0 passes
      {[](ODConfig& c) { c.gtol = kNaN; }, "gtol must be finite and >= 0 (got NaN)"},
      {[](ODConfig& c) { c.ftol = -kInf; }, "ftol must be finite and >= 0 (got -inf)"},
      {[](ODConfig& c) { c.convergence_tol = -2.5; }, "convergence_tol must be finite and >= 0 (got -2.5)"},
      {[](ODConfig& c) { c.outward_chi2_entrance_gate = -0.0; },
       "outward_chi2_entrance_gate must be >= 0 or INFINITY (got -0)"},
      {[](ODConfig& c) { c.outward_chi2_entrance_gate = kNaN; },
       "outward_chi2_entrance_gate must be >= 0 or INFINITY (got NaN)"},
      {[](ODConfig& c) { c.outward_chi2_entrance_gate = kInf; }, ""},
      {[](ODConfig& c) { c.outward_post_fit_chi2_growth = 0.5; },
       "outward_post_fit_chi2_growth must be finite and >= 1 (got 0.5)"},
      {[](ODConfig& c) { c.outward_post_fit_chi2_growth = kInf; },
       "outward_post_fit_chi2_growth must be finite and >= 1 (got inf)"},
      {[](ODConfig& c) { c.tau = 1e32; }, ""},  // at the ceiling, not above
  };
  for (const Case& c : cases) {
    ODConfig config;
    c.configure(config);
    const auto v = validate_solver_config(config);
    if (c.text.empty()) {
      EXPECT_TRUE(v.ok()) << v.error().to_string();
    } else {
      ASSERT_FALSE(v.ok()) << c.text;
      EXPECT_EQ(v.error().kind(), OdError::Kind::InvalidSolverConfig);
      EXPECT_EQ(v.error().text(), c.text);
    }
  }
  ODConfig retired;
  retired.use_span_grouping = true;
  const auto v = validate_solver_config(retired);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(),
            "ODConfig::use_span_grouping is retired: span-grouped Jacobian reuse amortized Jacobian extraction across "
            "a night on the composed STM-cache route's cache-update iterations. That route was deleted (bd "
            "tarsel-ns2o); the single observable pathway takes every Jacobian by automatic differentiation off the "
            "propagation it already ran, so there is no extraction to amortize and no cache-update iteration to key "
            "on. Leave it false.");
}

TEST(SolveLm, ClampedStepKeepsTheCostTestOffAtTheNextIteration) {
  // With ftol = 1 the cost test holds right after any unclamped step of a
  // linear problem. A start near the origin clamps the first steps, so
  // the solve must go on past iteration 2.
  StopProblem sp = stop_problem(24, 0.0);
  EVec far(6);  // well inside the far start's 1 au clamp
  far << 0.5, 0.0, 0.0, 0.0, 0.0, 0.0;
  sp.y += sp.j * (far - sp.solution);  // keeps the unit noise: a zero-cost optimum would make the test borderline
  ODConfig config;
  config.gtol = 0.0;
  config.convergence_tol = 0.0;
  config.ftol = 1.0;
  trelline::CartesianCoordinates origin_near;
  origin_near.x = 0.1;
  origin_near.vy = 0.01;
  for (const bool near : {false, true}) {
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    const auto out = solve_lm_problem<6>(problem, config, setup_for<6>(24, near ? origin_near : far_start()));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out.value().stop.kind(), StopReason::Kind::CostTolerance);
    if (near) {
      EXPECT_GT(out.value().iterations, 3u);  // 0.1 au grows by at most half per step on the way to 1 au
    } else {
      EXPECT_EQ(out.value().iterations, 2u);
    }
  }
}

// --- failures at the start and in the trials -------------------------------------------

TEST(SolveLm, FailuresMapToTheFitsErrors) {
  struct Case {
    const char* name;
    std::function<void(ClosedFormProblem<6>&, ConsiderPriorTerms<6>&, bool&)> script;
    OdError::Kind kind;
    std::string text;
    // 1 stops at iteration 2 (on a served assembly when trials are served),
    // 1e-6 a few iterations later.
    double qtol = 1e-6;
  };
  const auto at_assembly = [](int which, ProblemError e) {
    return [which, e](ClosedFormProblem<6>& p, ConsiderPriorTerms<6>&, bool&) {
      p.assemble_error = [which, e](int n) -> std::optional<ProblemError> {
        if (n == which) return e;
        return std::nullopt;
      };
    };
  };
  const Case cases[] = {
      {"start evaluation error", at_assembly(1, OdError::ephemeris_generation("no data at the start")),
       OdError::Kind::EphemerisGeneration, "no data at the start"},
      {"start residual not finite", at_assembly(1, ProblemError::invalid_evaluation(EvaluationDefect::residual(4))),
       OdError::Kind::NonFiniteEvaluation, "iteration 0: Residual { index: 4 }"},
      {"start without residuals", at_assembly(1, ProblemError::empty_residuals()), OdError::Kind::NoValidObservations,
       ""},
      {"start rows and residuals disagree", at_assembly(1, ProblemError::dimension_mismatch(3, 4)),
       OdError::Kind::SolverContractViolation, "DimensionMismatch { iteration: 0, residuals: 3, jacobian: 4 }"},
      {"trial rows and residuals disagree", at_assembly(2, ProblemError::dimension_mismatch(7, 8)),
       OdError::Kind::SolverContractViolation, "DimensionMismatch { iteration: 1, residuals: 7, jacobian: 8 }"},
      {"trial without residuals", at_assembly(2, ProblemError::empty_residuals()), OdError::Kind::NoValidObservations,
       ""},
      {"refresh evaluation error",
       [](ClosedFormProblem<6>& p, ConsiderPriorTerms<6>&, bool&) {
         p.serve_trials = true;
         p.assemble_error = [](int n) -> std::optional<ProblemError> {
           if (n == 3) return ProblemError(OdError::ephemeris_generation("refresh"));
           return std::nullopt;
         };
       },
       OdError::Kind::SolverContractViolation,
       "ModelRefreshFailed { iteration: 2, source: EphemerisGeneration(\"refresh\") }", 1.0},
      {"served refresh",
       [](ClosedFormProblem<6>& p, ConsiderPriorTerms<6>&, bool&) {
         p.serve_trials = true;
         p.serve_refresh = true;
       },
       OdError::Kind::SolverContractViolation, "InexactAssemblyPersisted { iteration: 2 }", 1.0},
      {"no square-root system",
       [](ClosedFormProblem<6>& p, ConsiderPriorTerms<6>&, bool&) { p.drop_square_root = true; },
       OdError::Kind::SolverContractViolation, "SquareRootSystemUnavailable { iteration: 1 }"},
      {"non-finite prior",
       [](ClosedFormProblem<6>&, ConsiderPriorTerms<6>& prior, bool& use) {
         use = true;
         prior.information[1][3] = kNaN;
         prior.information[2][2] = -1.0;
       },
       OdError::Kind::PriorConstruction, "NonFiniteCovarianceInv { row: 1, col: 3 }"},
      {"negative prior diagonal",
       [](ClosedFormProblem<6>&, ConsiderPriorTerms<6>& prior, bool& use) {
         use = true;
         prior.information[2][2] = -1.0;
         prior.information[4][3] = kNaN;  // a later row: the diagonal of row 2 is met first
       },
       OdError::Kind::PriorConstruction, "NegativeDiagonal { index: 2, value: -1.0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopProblem sp = stop_problem(24, 100.0);
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    ConsiderPriorTerms<6> prior;
    bool use_prior = false;
    c.script(problem, prior, use_prior);
    LmSetup<6> setup = setup_for<6>(24);
    if (use_prior) setup.prior = &prior;
    ODConfig config = tight_config();
    config.convergence_tol = c.qtol;
    const auto out = solve_lm_problem<6>(problem, config, setup);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().to_string();
    EXPECT_EQ(out.error().text(), c.text);
  }
}

TEST(SolveLm, UnseenParameterLeavesTheNormalMatrixSingular) {
  StopProblem sp = stop_problem(24, 1.0);
  sp.j.col(5).setZero();
  ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
  ODConfig config = tight_config();
  config.convergence_tol = 1e-6;
  const auto out = solve_lm_problem<6>(problem, config, setup_for<6>(24));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), OdError::Kind::SingularNormalMatrix);
}

TEST(SolveLm, AllZeroJacobianHasNoDampingScale) {
  StopProblem sp = stop_problem(24, 1.0);
  sp.j.setZero();
  ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
  const auto out = solve_lm_problem<6>(problem, ODConfig{}, setup_for<6>(24));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), OdError::Kind::NoValidObservations);
}

// --- served assemblies ---------------------------------------------------------------

TEST(SolveLm, StopsOnServedAssembliesAreConfirmedOnExactOnes) {
  StopProblem sp = stop_problem(24, 100.0);
  for (const std::uint32_t max_iterations : {1u, 100u}) {
    SCOPED_TRACE(max_iterations);
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    problem.serve_trials = true;
    ODConfig config;
    config.max_iterations = max_iterations;
    config.convergence_tol = 1e-20;
    const auto out = solve_lm_problem<6>(problem, config, setup_for<6>(24));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_FALSE(problem.committed_served);  // what the outcome holds is exact
    EXPECT_FALSE(problem.last_assembly_served());
    if (max_iterations == 1) {
      EXPECT_EQ(out.value().stop.kind(), StopReason::Kind::MaxIterations);
      EXPECT_EQ(problem.assemblies, 3);  // start, the accepted trial, the refresh at the end
    } else {
      EXPECT_TRUE(out.value().converged);
      EXPECT_LT(scaled_error<6>(out.value().x, sp.solution), 1e-9);  // q-norm 1e-20 against 100 at the start
    }
  }
}

TEST(SolveLm, ExhaustionOnAServedAssemblyIsHeldUntilARefresh) {
  // The first trial is accepted (served, when trials are served); every
  // later trial is refused. Exact: the damping runs out in iteration 2.
  // Served: it runs out in iteration 2 too, but is held back; iteration 3
  // refreshes, restarts from the damping iteration 2 began with, and runs
  // out again at exactly the same value.
  StopProblem sp = stop_problem(24, 100.0);
  const auto first_only = [](int n, const Vec<6>&) { return n == 1 ? 0.0 : 1e300; };
  ODConfig config;
  config.gtol = 0.0;
  config.ftol = 0.0;
  config.convergence_tol = 0.0;
  config.acceptability.reduced_chi2 = 0.1;  // no fit here is delivered stalled
  std::optional<StopReason> exact_stop;
  int exact_trials = 0;
  for (const bool served : {false, true}) {
    for (const std::uint32_t max_iterations : {2u, 100u}) {
      SCOPED_TRACE(std::to_string(served) + " " + std::to_string(max_iterations));
      ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
      problem.serve_trials = served;
      problem.trial_bound = first_only;
      config.max_iterations = max_iterations;
      const auto out = solve_lm_problem<6>(problem, config, setup_for<6>(24));
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      const LmOutcome<6>& o = out.value();
      EXPECT_FALSE(o.converged);
      EXPECT_EQ(o.stop.kind(), StopReason::Kind::DampingExhausted);
      EXPECT_FALSE(problem.committed_served);
      if (!served) {
        EXPECT_EQ(o.iterations, 2u);
        exact_stop = o.stop;
        exact_trials = problem.trial_stages;
        continue;
      }
      ASSERT_TRUE(exact_stop.has_value());
      EXPECT_EQ(o.stop, *exact_stop);
      // Held back at the last iteration, the pending reason is final after
      // the closing refresh.
      EXPECT_EQ(o.iterations, max_iterations == 2 ? 2u : 3u);
      // One accepted trial, then one or two identical rounds of rejections.
      EXPECT_EQ(problem.trial_stages, max_iterations == 2 ? exact_trials : 2 * exact_trials - 1);
    }
  }
}

// --- the width-6 step hook -------------------------------------------------------------

struct CountingHook {
  int* calls;
  std::function<trelline::Result<StepHookResult<6>, SolverError>(const StepHookInputs<6>&)> answer;
  template <class Problem, int N>
  trelline::Result<StepHookResult<N>, SolverError> operator()(Problem&, const StepHookInputs<N>& in) const {
    ++*calls;
    if constexpr (N == 6) {
      if (answer) return answer(in);
    }
    return StepHookResult<N>{};
  }
};

TEST(SolveLm, StepHookRunsOnlyAtWidthSix) {
  std::mt19937_64 rng(7);
  const EDyn j7 = spread_jacobian<7>(rng, 20);
  const Eigen::VectorXd y7 = j7 * EVec::Constant(7, 1e-9);
  ClosedFormProblem<7> wide(linear_model<7>(j7, y7));
  int calls = 0;
  ASSERT_TRUE((solve_lm_problem<7>(wide, tight_config(), setup_for<7>(20), CountingHook{&calls, nullptr}).ok()));
  EXPECT_EQ(calls, 0);

  StopProblem sp = stop_problem(24, 100.0);
  ClosedFormProblem<6> six(linear_model<6>(sp.j, sp.y));
  bool first = true;
  const auto out = solve_lm_problem<6>(
      six, tight_config(), setup_for<6>(24),
      CountingHook{&calls, [&](const StepHookInputs<6>& in) -> trelline::Result<StepHookResult<6>, SolverError> {
                     if (first) {
                       // The first trial sees the starting damping tau and growth 2,
                       // and a factor of the scaled damped system.
                       first = false;
                       EXPECT_NEAR(in.mu, 1e-3, 1e-18);  // tau times M_ii / sqrt(M_ii)^2: one rounding
                       EXPECT_EQ(in.nu, 2.0);
                       EXPECT_EQ(in.iteration, 1u);
                       EMat a = ClosedFormProblem<6>::to_eigen(in.assembly.normal);
                       for (int i = 0; i < 6; ++i) {
                         for (int k = 0; k < 6; ++k) a(i, k) /= in.floored_scale[i] * in.floored_scale[k];
                         a(i, i) += in.mu;
                       }
                       const EMat l = ClosedFormProblem<6>::to_eigen(in.factor);
                       EXPECT_LT((l * l.transpose() - a).norm(), 1e-13 * a.norm());  // rounding of a unit-diagonal matrix
                     }
                     return StepHookResult<6>{};
                   }});
  ASSERT_TRUE(out.ok());
  EXPECT_GT(calls, 0);
  EXPECT_EQ(calls, six.trial_stages);  // once per trial, before it is costed
}

TEST(SolveLm, StepHookOutcomes) {
  StopProblem sp = stop_problem(24, 100.0);
  // Vetoed: rejected without being costed, the damping grows as on any
  // rejection.
  {
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    int calls = 0;
    const auto out = solve_lm_problem<6>(
        problem, ODConfig{}, setup_for<6>(24), CountingHook{&calls, [](const StepHookInputs<6>&) {
          return trelline::Result<StepHookResult<6>, SolverError>(StepHookResult<6>{StepHookOutcome::Vetoed, {}});
        }});
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(same_stop(out.value().stop, StopReason::damping_exhausted(kExhaustedFromTau)));
    EXPECT_EQ(calls, 15);
    EXPECT_EQ(problem.trial_stages, 0);
    EXPECT_EQ(problem.clears, 0);
  }
  // Applied: the trial moves by the corrected step, here straight to the
  // optimum instead of the damped step's approach.
  {
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    int calls = 0;
    ODConfig config;
    config.max_iterations = 1;
    const auto out = solve_lm_problem<6>(
        problem, config, setup_for<6>(24), CountingHook{&calls, [&](const StepHookInputs<6>& in) {
          StepHookResult<6> r{StepHookOutcome::Applied, {}};
          for (int k = 0; k < 6; ++k) r.step[k] = sp.solution(k) - in.x[k];
          return trelline::Result<StepHookResult<6>, SolverError>(r);
        }});
    ASSERT_TRUE(out.ok());
    EXPECT_LT(scaled_error<6>(out.value().x, sp.solution), 1e-15);  // one addition per entry
  }
  // A corrected step that the clamp leaves alone is judged by the damped
  // step's prediction: a correction that throws away almost all of the
  // step promises far too little against it and is refused every time.
  {
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    int calls = 0;
    ODConfig config;
    config.acceptability.reduced_chi2 = 0.1;  // not delivered stalled
    const auto out = solve_lm_problem<6>(
        problem, config, setup_for<6>(24), CountingHook{&calls, [](const StepHookInputs<6>& in) {
          StepHookResult<6> r{StepHookOutcome::Applied, {}};
          for (int k = 0; k < 6; ++k) r.step[k] = 1e-5 * in.step[k];  // decrease ~2e-5 of the prediction
          return trelline::Result<StepHookResult<6>, SolverError>(r);
        }});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().stop.kind(), StopReason::Kind::DampingExhausted);
    EXPECT_EQ(problem.accepts, 1);
  }
  // Failed: the solve ends with the hook's solver error.
  {
    ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
    int calls = 0;
    const auto out = solve_lm_problem<6>(
        problem, ODConfig{}, setup_for<6>(24), CountingHook{&calls, [](const StepHookInputs<6>& in) {
          return trelline::Result<StepHookResult<6>, SolverError>(
              trelline::err(SolverError::dimension_mismatch(in.iteration, 23, 24)));
        }});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), OdError::Kind::SolverContractViolation);
    EXPECT_EQ(out.error().text(), "DimensionMismatch { iteration: 1, residuals: 23, jacobian: 24 }");
  }
}

TEST(SolveLm, CarriedStateIsHandedBack) {
  StopProblem sp = stop_problem(24, 1.0);
  ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
  auto cache = std::make_shared<int>(7);
  problem.carried = CarriedState{far_start(), cache};
  const auto out = solve_lm_problem<6>(problem, ODConfig{}, setup_for<6>(24));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().carried_state.generation_cache, cache);
}

// --- the geodesic acceleration -------------------------------------------------------------

// One trial of a system whose whitened rows are unit vectors: M = diag of
// their counts, D = D' = 1, so that with mu = 0 the factor is the identity
// and the acceleration is exactly a = -sum_k r_vv[k] J_k.
struct UnitTrial {
  Vec<6> x{};
  Vec<6> v{};
  Mat<6> factor{};
  Vec<6> scale{};
  Assembly<6> assembly;
  double mu = 0.0;

  explicit UnitTrial(std::size_t rows, Vec<6> step, double damping = 0.0) : v(step), mu(damping) {
    SquareRootSystem<6> root;
    for (std::size_t k = 0; k < rows; ++k) {
      Vec<6> row{};
      row[k % 6] = 1.0;
      root.rows.push_back(row);
      root.rhs.push_back(0.0);
      assembly.normal[k % 6][k % 6] += 1.0;
    }
    assembly.row_count = assembly.residual_count = rows;
    assembly.square_root = std::move(root);
    for (int i = 0; i < 6; ++i) {
      scale[i] = 1.0;
      // A column no row reaches gets a unit pivot, as a floored scale would.
      factor[i][i] = std::sqrt((assembly.normal[i][i] > 0.0 ? assembly.normal[i][i] : 1.0) + mu);
    }
  }
  StepHookInputs<6> inputs(std::uint64_t iteration = 3) const {
    return StepHookInputs<6>{x, v, factor, scale, scale, 1.0, mu, 4.0, iteration, assembly};
  }
};

// The probe variable set to `value` (nullptr: absent) for one scope.
struct ProbeVariable {
  explicit ProbeVariable(const char* value) {
    if (value != nullptr) {
      setenv("QUENNIC_ACCEL_PROBE", value, 1);
    } else {
      unsetenv("QUENNIC_ACCEL_PROBE");
    }
  }
  ~ProbeVariable() { unsetenv("QUENNIC_ACCEL_PROBE"); }
};

TEST(GeodesicAcceleration, DecisionTable) {
  const Vec<6> v{4.0, 0, 0, 0, 0, 0};  // ||v||_D = 4
  struct Case {
    std::string name;
    std::size_t rows;
    Vec<6> step;
    std::optional<std::vector<double>> r_vv;
    std::vector<bool> skipped;
    StepHookOutcome outcome;
    Vec<6> corrected{};  // Applied only
  };
  const double above = std::nextafter(3.0, 4.0);
  const std::vector<Case> cases = {
      {"no second derivatives", 6, v, std::nullopt, {}, StepHookOutcome::Plain},
      // ||a||_D = 3 = 0.75 ||v||_D exactly: applied, v + a/2.
      {"at the limit", 6, v, std::vector<double>{3.0, 0, 0, 0, 0, 0}, {}, StepHookOutcome::Applied,
       Vec<6>{2.5, 0, 0, 0, 0, 0}},
      {"just above the limit", 6, v, std::vector<double>{0, -above, 0, 0, 0, 0}, {}, StepHookOutcome::Vetoed},
      {"half the step", 6, v, std::vector<double>{0, 0, 0, 0, -2.0, 0}, {}, StepHookOutcome::Applied,
       Vec<6>{4.0, 0, 0, 0, 1.0, 0}},
      // ||v||_D = 0: the ratio's divisor is 1e-300; only a zero acceleration applies.
      {"zero step, zero acceleration", 6, Vec<6>{}, std::vector<double>(6, 0.0), {}, StepHookOutcome::Applied,
       Vec<6>{}},
      {"zero step, tiny acceleration", 6, Vec<6>{}, std::vector<double>{1e-200, 0, 0, 0, 0, 0}, {},
       StepHookOutcome::Vetoed},
      // The second solve's non-finite entry leaves the step as it is.
      {"non-finite second derivative", 6, v, std::vector<double>{kNaN, 0, 0, 0, 0, 0}, {}, StepHookOutcome::Plain},
      // The whitening skipped optical observation 1 (rows 2 and 3 of
      // r_vv): its huge values never reach the right-hand side; radar
      // values follow the optical pairs.
      {"skipped observation dropped", 5, v, std::vector<double>{-1.0, 0, 1e9, 1e9, 0, 0, 2.0},
       {false, true, false}, StepHookOutcome::Applied, Vec<6>{4.5, 0, 0, 0, -1.0, 0}},
  };
  const ProbeVariable unset(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitTrial trial(c.rows, c.step);
    const auto out = geodesic_acceleration_step(trial.inputs(), c.r_vv, c.skipped);
    ASSERT_TRUE(out.ok()) << out.error().debug();
    EXPECT_EQ(out.value().outcome, c.outcome);
    if (c.outcome == StepHookOutcome::Applied) {
      for (int k = 0; k < 6; ++k) EXPECT_EQ(out.value().step[k], c.corrected[k]) << k;  // exact halves and sums
    }
  }
}

TEST(GeodesicAcceleration, LengthMismatchEndsTheSolve) {
  const ProbeVariable unset(nullptr);
  struct Case {
    std::string name;
    std::size_t rows;
    std::vector<double> r_vv;
    std::vector<bool> skipped;
    std::size_t residuals, jacobian;
  };
  const std::vector<Case> cases = {
      {"one short", 6, std::vector<double>(5, 0.0), {}, 5, 6},
      {"one long", 6, std::vector<double>(7, 0.0), {}, 7, 6},
      // Two optical observations skipped but only one pair missing from the
      // assembly: an unexplained difference.
      {"skipped does not explain it", 4, std::vector<double>(6, 0.0), {true, true, false}, 2, 4},
      // Fewer values than the optical pairs: nothing is dropped.
      {"shorter than the optical pairs", 2, std::vector<double>(3, 0.0), {true, false}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitTrial trial(c.rows, Vec<6>{1, 0, 0, 0, 0, 0});
    const auto out = geodesic_acceleration_step(trial.inputs(7), c.r_vv, c.skipped);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(OdError::from_solver_error(out.error()).text(),
              "DimensionMismatch { iteration: 7, residuals: " + std::to_string(c.residuals) +
                  ", jacobian: " + std::to_string(c.jacobian) + " }");
  }
}

TEST(GeodesicAcceleration, ProbeLines) {
  // The number forms.
  EXPECT_EQ(acceleration_probe_line(12, 1e-3, 250.0, 2.5e-7, 0.5, true),
            "      ACCEL it=12 mu=1.000e-3 v=2.5000e2 a=2.5000e-7 ratio=0.500 verdict=APPLY");
  EXPECT_EQ(acceleration_probe_line(1, 250.0, kNaN, kInf, -kInf, false),
            "      ACCEL it=1 mu=2.500e2 v=NaN a=inf ratio=-inf verdict=VETO");

  // A decision writes one line when the variable is present with a UTF-8
  // value, empty included. mu = 1e-3 with M = I: a = b / 1.001.
  const UnitTrial trial(6, Vec<6>{4.0, 0, 0, 0, 0, 0}, 1e-3);
  const std::vector<double> half{-2.0, 0, 0, 0, 0, 0};
  struct Case {
    const char* value;
    std::string written;
  };
  const std::string line = "      ACCEL it=3 mu=1.000e-3 v=4.0000e0 a=1.9980e0 ratio=0.500 verdict=APPLY\n";
  const std::vector<Case> cases = {
      {"1", line},
      {"", line},
      {"\xff\xfe", ""},  // not UTF-8: unset
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "absent" : c.value);
    const ProbeVariable probe(c.value);
    testing::internal::CaptureStderr();
    const auto out = geodesic_acceleration_step(trial.inputs(), half, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().outcome, StepHookOutcome::Applied);
  }
  // Vetoed decisions write their line too; no second derivatives, none.
  {
    const ProbeVariable probe("");
    testing::internal::CaptureStderr();
    (void)geodesic_acceleration_step(trial.inputs(), std::vector<double>{-4.0, 0, 0, 0, 0, 0}, {});
    (void)geodesic_acceleration_step(trial.inputs(), std::nullopt, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "      ACCEL it=3 mu=1.000e-3 v=4.0000e0 a=3.9960e0 ratio=0.999 verdict=VETO\n");
  }
}

// In the loop: a veto rejects the trial as a rejection does (mu and nu
// grow, nothing is staged or discarded) and the next trial asks again.
TEST(GeodesicAcceleration, VetoInTheLoop) {
  const ProbeVariable unset(nullptr);
  StopProblem sp = stop_problem(24, 100.0);
  struct Seen {
    double mu, nu;
    int clears;
  };
  std::vector<Seen> seen;
  ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
  int calls = 0;
  ODConfig config;
  config.max_iterations = 1;
  const auto out = solve_lm_problem<6>(
      problem, config, setup_for<6>(24),
      CountingHook{&calls, [&](const StepHookInputs<6>& in) -> trelline::Result<StepHookResult<6>, SolverError> {
                     seen.push_back({in.mu, in.nu, problem.clears});
                     // Vetoes twice (an acceleration as large as the step), then none.
                     if (seen.size() > 2) return geodesic_acceleration_step(in, std::nullopt, {});
                     std::vector<double> r_vv(in.assembly.row_count, 0.0);
                     for (std::size_t k = 0; k < r_vv.size(); ++k) {
                       // r_vv = -J v scaled so that a = v: huge against 0.75 v.
                       double jv = 0.0;
                       for (int i = 0; i < 6; ++i) jv += in.assembly.square_root->rows[k][i] * in.step[i];
                       r_vv[k] = -jv * 1e3;
                     }
                     return geodesic_acceleration_step(in, r_vv, {});
                   }});
  ASSERT_TRUE(out.ok());
  ASSERT_GE(seen.size(), 3u);
  for (std::size_t t = 1; t < 3; ++t) {
    EXPECT_EQ(seen[t].mu, std::max(seen[t - 1].mu, 1e-12) * seen[t - 1].nu) << t;
    EXPECT_EQ(seen[t].nu, 2.0 * seen[t - 1].nu) << t;
    EXPECT_EQ(seen[t].clears, seen[0].clears) << t;
  }
  EXPECT_EQ(problem.trial_stages, static_cast<int>(seen.size()) - 2);
}

// A veto whose grown damping passes 1e32 ends the solve as a rejection
// would.
TEST(GeodesicAcceleration, VetoPastTheDampingLimit) {
  const ProbeVariable unset(nullptr);
  StopProblem sp = stop_problem(24, 100.0);
  ClosedFormProblem<6> problem(linear_model<6>(sp.j, sp.y));
  int calls = 0;
  const auto out = solve_lm_problem<6>(
      problem, ODConfig{}, setup_for<6>(24),
      CountingHook{&calls, [&](const StepHookInputs<6>& in) -> trelline::Result<StepHookResult<6>, SolverError> {
                     std::vector<double> r_vv(in.assembly.row_count, 0.0);
                     for (std::size_t k = 0; k < r_vv.size(); ++k) {
                       double jv = 0.0;
                       for (int i = 0; i < 6; ++i) jv += in.assembly.square_root->rows[k][i] * in.step[i];
                       // a ~ 1e3 v at every damping.
                       r_vv[k] = -jv * 1e3 * (1.0 + in.mu);
                     }
                     return geodesic_acceleration_step(in, r_vv, {});
                   }});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(same_stop(out.value().stop, StopReason::damping_exhausted(kExhaustedFromTau)));
  EXPECT_EQ(problem.trial_stages, 0);
  EXPECT_EQ(problem.clears, 0);
}

}}  // namespace
}  // namespace morvek
