/*
 * Computes damped least-squares steps for the orbit fit and decides when the iteration may stop.
 * The algebra runs in variables scaled by a per-column vector d, whose largest entry d_max sets a
 * floor for empty columns. A step comes either from factoring the scaled normal matrix and solving
 * with that factor, or from rotating the observation rows directly into a triangle. Factor and
 * solve must see the same d and d_max, because the factor is expressed in those scaled units. The
 * stopping test works on the undamped step, whatever damping the iteration is using.
 */
#include "morvek/od/damped_step.hpp"

#include <cmath>

namespace morvek {

// Copies the settings without validating them; check() does that separately. The options not
// assigned here, such as xtol and mu_max, keep their defaults.
LmOptions LmOptions::from_config(const ODConfig& config) {
  LmOptions o;
  o.max_iterations = config.max_iterations;
  o.tau = config.tau;
  o.gtol = config.gtol;
  o.qtol = config.convergence_tol;
  o.ftol = config.ftol;
  return o;
}

// Reports the first violated rule, or nothing when all of them hold. The comparisons are written
// negated so that NaN fails them too. A tolerance of zero is valid and switches its test off in
// lm_step.
std::optional<LmConfigError> LmOptions::check() const {
  if (max_iterations == 0) return LmConfigError::max_iterations_zero();
  if (!(std::isfinite(tau) && tau > 0.0)) return LmConfigError::tau_not_positive(tau);
  if (tau > mu_max) return LmConfigError::tau_exceeds_mu_max(tau, mu_max);
  if (!(std::isfinite(gtol) && gtol >= 0.0)) return LmConfigError::gtol_negative(gtol);
  if (!(std::isfinite(qtol) && qtol >= 0.0)) return LmConfigError::qtol_negative(qtol);
  if (!(std::isfinite(ftol) && ftol >= 0.0)) return LmConfigError::ftol_negative(ftol);
  return std::nullopt;
}

// Raises each d[i] to sqrt(M_ii) when that is larger and never lowers it, so a column's scale
// remembers its strongest information so far. With d = 2, a diagonal of 9 raises it to 3, and a
// later diagonal of 4 leaves it at 3.
template <int N>
double update_damping_scale(quennic::Vector<N>& d, const quennic::Matrix<N>& m) {
  double d_max = 0.0;
  for (int i = 0; i < N; ++i) {
    const double s = std::sqrt(m[i][i]);  // NaN for a negative diagonal: no update
    if (s > d[i]) d[i] = s;
    if (d[i] > d_max) d_max = d[i];
  }
  return d_max;
}

// With d_max = 1e10 an empty column gets 1e-2. If no column has a scale, the floor is zero as
// well, and factor_damped_system then refuses the non-finite quotients.
template <int N>
quennic::Vector<N> floored_scale(const quennic::Vector<N>& d, double d_max) {
  // A column that has never had a positive diagonal still needs a scale
  // for its damping term; a tiny fraction of the largest keeps it damped
  // hard without dividing by zero.
  const double floor = 1e-12 * d_max;
  quennic::Vector<N> out;
  for (int i = 0; i < N; ++i) out[i] = d[i] > 0.0 ? d[i] : floor;
  return out;
}

// Cholesky factor L of D^-1 M D^-1 + mu I, with zeros above the diagonal. When d_i is sqrt(M_ii)
// the scaled diagonal is 1, so mu is relative to each column's own information: mu = 0.5 makes it
// 1.5.
template <int N>
std::optional<quennic::Matrix<N>> factor_damped_system(const quennic::Matrix<N>& m, const quennic::Vector<N>& d,
                                                       double d_max, double mu) {
  const quennic::Vector<N> dp = floored_scale<N>(d, d_max);
  quennic::Matrix<N> a;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      a[i][j] = m[i][j] / (dp[i] * dp[j]);
      if (!std::isfinite(a[i][j])) return std::nullopt;
    }
    a[i][i] += mu;
  }
  quennic::Matrix<N> l{};
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < i; ++j) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      // The pivot l[j][j] belongs to an earlier row and has already been found finite and
      // positive, so this division cannot meet a zero.
      l[i][j] = sum / l[j][j];
    }
    double diag = a[i][i];
    for (int k = 0; k < i; ++k) diag -= l[i][k] * l[i][k];
    // A pivot that is not positive means the system is not positive definite at this mu, and a
    // larger mu may succeed. For a scaled matrix of all ones at width 2, mu = 0 gives a second
    // pivot of 1 - 1 = 0, while mu = 1 gives 2 - 0.5 = 1.5.
    if (!(std::isfinite(diag) && diag > 0.0)) return std::nullopt;
    l[i][i] = std::sqrt(diag);
  }
  return l;
}

// Solves L z = D^-1 b forwards, then L^T y = z backwards, and returns D^-1 y.
template <int N>
std::optional<quennic::Vector<N>> solve_damped_system(const quennic::Matrix<N>& l, const quennic::Vector<N>& b,
                                                      const quennic::Vector<N>& d, double d_max) {
  const quennic::Vector<N> dp = floored_scale<N>(d, d_max);
  quennic::Vector<N> z;
  for (int i = 0; i < N; ++i) {
    double sum = b[i] / dp[i];
    for (int k = 0; k < i; ++k) sum -= l[i][k] * z[k];
    z[i] = sum / l[i][i];
  }
  quennic::Vector<N> s;
  for (int i = N - 1; i >= 0; --i) {
    double sum = z[i];
    // The index order l[k][i] reads the transpose out of the lower triangle.
    for (int k = i + 1; k < N; ++k) sum -= l[k][i] * s[k];
    s[i] = sum / l[i][i];
  }
  for (int i = 0; i < N; ++i) {
    // Until here s is in scaled variables. The finite check also catches a bad b, which the
    // factorisation never saw.
    s[i] /= dp[i];
    if (!std::isfinite(s[i])) return std::nullopt;
  }
  return s;
}

template <int N>
double quadratic_form(const quennic::Vector<N>& s, const quennic::Matrix<N>& m) {
  double q = 0.0;
  for (int i = 0; i < N; ++i) {
    double ms = 0.0;
    for (int j = 0; j < N; ++j) ms += m[i][j] * s[j];
    q += s[i] * ms;
  }
  return q;
}

// The drop in the quadratic cost model, whose cost is a plain sum of squares without a factor 1/2.
// For M = 4 and b = 8, the full step s = 2 predicts 32 - 16 = 16 and the half step s = 1 predicts
// 16 - 4 = 12.
template <int N>
double predicted_reduction(const quennic::Vector<N>& s, const quennic::Matrix<N>& m, const quennic::Vector<N>& b) {
  double sb = 0.0;
  for (int i = 0; i < N; ++i) sb += s[i] * b[i];
  return 2.0 * sb - quadratic_form<N>(s, m);
}

// Each row adds rhs^2 - (rhs - a.s)^2, expanded so that the large squares are never subtracted:
// rhs = 3 and a.s = 1 give 6 - 1 = 5, which is 9 - 4. Entries past the shorter span are ignored.
template <int N>
double linearized_cost_reduction(const quennic::Vector<N>& s, std::span<const quennic::Vector<N>> rows,
                                 std::span<const double> rhs) {
  const std::size_t n = rows.size() < rhs.size() ? rows.size() : rhs.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double as = 0.0;
    for (int k = 0; k < N; ++k) as += rows[i][k] * s[k];
    sum += 2.0 * rhs[i] * as - as * as;
  }
  return sum;
}

template <int N>
double prior_cost(const std::optional<Prior<N>>& prior, const quennic::Vector<N>& x) {
  if (!prior) return 0.0;
  quennic::Vector<N> dx;
  for (int i = 0; i < N; ++i) dx[i] = x[i] - prior->mean[i];
  return quadratic_form<N>(dx, prior->information);
}

namespace {

// Rotates the row w (right-hand side c) into the triangle R and the rotated
// right-hand side qtb, starting at column `first` (the entries before it are
// zero). The rotation magnitude comes from hypot, which neither overflows
// nor underflows where the squares would.
template <int N>
void rotate_in(quennic::Matrix<N>& r, quennic::Vector<N>& qtb, quennic::Vector<N>& w, double c, int first) {
  for (int j = first; j < N; ++j) {
    // Skipping a zero entry leaves the row of R as it is and guarantees h > 0 for the divisions
    // below.
    if (w[j] == 0.0) continue;
    const double h = std::hypot(r[j][j], w[j]);
    const double cs = r[j][j] / h;
    const double sn = w[j] / h;
    r[j][j] = h;
    for (int k = j + 1; k < N; ++k) {
      // The new R entry waits in t because w[k] still needs the old one. With R_jj = 3 and w_j =
      // 4, h is 5 and the rotation is cs = 0.6, sn = 0.8.
      const double t = cs * r[j][k] + sn * w[k];
      w[k] = cs * w[k] - sn * r[j][k];
      r[j][k] = t;
    }
    const double t = cs * qtb[j] + sn * c;
    c = cs * c - sn * qtb[j];
    qtb[j] = t;
    w[j] = 0.0;
  }
}

}  // namespace

template <int N>
std::optional<DampedStep<N>> square_root_damped_step(std::span<const quennic::Vector<N>> rows,
                                                     std::span<const double> rhs, const quennic::Vector<N>& d,
                                                     double d_max, double mu) {
  const quennic::Vector<N> dp = floored_scale<N>(d, d_max);
  quennic::Matrix<N> r{};
  quennic::Vector<N> qtb{};
  const std::size_t n = rows.size() < rhs.size() ? rows.size() : rhs.size();
  for (std::size_t i = 0; i < n; ++i) {
    quennic::Vector<N> w;
    for (int k = 0; k < N; ++k) w[k] = rows[i][k] / dp[k];
    rotate_in<N>(r, qtb, w, rhs[i], 0);
  }
  // Damping enters as N extra rows sqrt(mu) e_j with right-hand side zero. Row j is zero before
  // column j, so its rotation can start there.
  if (mu > 0.0) {
    const double root_mu = std::sqrt(mu);
    for (int j = 0; j < N; ++j) {
      quennic::Vector<N> w{};
      w[j] = root_mu;
      rotate_in<N>(r, qtb, w, 0.0, j);
    }
  }
  for (int i = 0; i < N; ++i) {
    // A zero pivot means a column that no row determines, which can happen only without damping.
    if (!(std::isfinite(r[i][i]) && r[i][i] != 0.0)) return std::nullopt;
  }
  DampedStep<N> out;
  quennic::Vector<N> z;
  for (int i = N - 1; i >= 0; --i) {
    double sum = qtb[i];
    for (int k = i + 1; k < N; ++k) sum -= r[i][k] * z[k];
    z[i] = sum / r[i][i];
    if (!std::isfinite(z[i])) return std::nullopt;
  }
  for (int i = 0; i < N; ++i) {
    out.step[i] = z[i] / dp[i];
    // R^T is lower triangular, so the factor has the same layout and scaling that
    // solve_damped_system expects.
    for (int j = 0; j <= i; ++j) out.factor[i][j] = r[j][i];
  }
  return out;
}

// Returns the reason to stop, or nothing to carry on. The tests run from cheapest to most
// demanding, and the first one met wins.
template <int N>
std::optional<StopReason> lm_step(const LmOptions& options, const quennic::Vector<N>& x, const Assembly<N>& assembly,
                                  const quennic::Vector<N>& d, double d_max,
                                  const std::optional<AcceptedStep>& accepted) {
  const quennic::Matrix<N>& m = assembly.normal;
  const quennic::Vector<N>& b = assembly.b;
  const double cost = assembly.total_cost;

  // 1. Gradient: every |b_i| within gtol sqrt(M_ii) sqrt(C); a comparison
  // that is undefined does not hold the test back, a non-finite sqrt(C) does.
  if (options.gtol > 0.0) {
    const double root_cost = std::sqrt(cost);
    bool met = std::isfinite(root_cost);
    for (int i = 0; met && i < N; ++i) {
      if (std::abs(b[i]) > options.gtol * std::sqrt(m[i][i]) * root_cost) met = false;
    }
    if (met) return StopReason(StopReason::Kind::GradientTolerance);
  }

  // 2. The undamped Gauss-Newton step; without it nothing more is tested.
  const auto l = factor_damped_system<N>(m, d, d_max, 0.0);
  if (!l) return std::nullopt;
  const auto h = solve_damped_system<N>(*l, b, d, d_max);
  if (!h) return std::nullopt;

  // 3. Step size.
  const double q = quadratic_form<N>(*h, m);
  bool small = options.qtol > 0.0 && q <= options.qtol;
  if (!small && options.xtol > 0.0) {
    double dx = 0.0, dh = 0.0;
    for (int i = 0; i < N; ++i) {
      dx += (d[i] * x[i]) * (d[i] * x[i]);
      dh += (d[i] * (*h)[i]) * (d[i] * (*h)[i]);
    }
    // The xtol^2 part keeps the test usable when x is near zero. The raw d is used, so a column
    // with zero scale counts on neither side.
    small = options.xtol * (options.xtol + std::sqrt(dx)) >= std::sqrt(dh);
  }
  if (small) return StopReason(StopReason::Kind::StepTolerance);

  // 4. Cost: only after an accepted step that the clamp left alone.
  if (!accepted || accepted->clamped || !(options.ftol > 0.0) || !(accepted->cost_before > 0.0)) return std::nullopt;
  double t;
  if (options.linearized_cost_test && assembly.square_root) {
    const SquareRootSystem<N>& s = *assembly.square_root;
    t = linearized_cost_reduction<N>(*h, s.rows, s.rhs);
  } else {
    t = predicted_reduction<N>(*h, m, b);
  }
  const double f = options.ftol;
  const AcceptedStep& a = *accepted;
  // The last step and the coming one must both be negligible, and the model must not have
  // underestimated the last gain more than twofold. With f = 1e-3 and costs near 100 the limits
  // are about 0.1: predicted 0.06, actual 0.05 and t = 0.01 stop the fit, but predicted 0.02 with
  // actual 0.05 does not, since 0.05 > 0.04. The absolute value makes a large cost increase fail
  // as well.
  if (a.predicted > 0.0 && a.actual <= 2.0 * a.predicted && t <= f * cost && a.predicted <= f * a.cost_before &&
      std::abs(a.actual) <= f * a.cost_before) {
    return StopReason(StopReason::Kind::CostTolerance);
  }
  return std::nullopt;
}

#define MORVEK_INSTANTIATE_DAMPED_STEP(N)                                                                        \
  template double update_damping_scale<N>(quennic::Vector<N>&, const quennic::Matrix<N>&);                      \
  template quennic::Vector<N> floored_scale<N>(const quennic::Vector<N>&, double);                              \
  template std::optional<quennic::Matrix<N>> factor_damped_system<N>(const quennic::Matrix<N>&,                 \
                                                                     const quennic::Vector<N>&, double, double); \
  template std::optional<quennic::Vector<N>> solve_damped_system<N>(                                             \
      const quennic::Matrix<N>&, const quennic::Vector<N>&, const quennic::Vector<N>&, double);                 \
  template double predicted_reduction<N>(const quennic::Vector<N>&, const quennic::Matrix<N>&,                  \
                                         const quennic::Vector<N>&);                                            \
  template double linearized_cost_reduction<N>(const quennic::Vector<N>&, std::span<const quennic::Vector<N>>,  \
                                               std::span<const double>);                                        \
  template double quadratic_form<N>(const quennic::Vector<N>&, const quennic::Matrix<N>&);                      \
  template double prior_cost<N>(const std::optional<Prior<N>>&, const quennic::Vector<N>&);                     \
  template std::optional<DampedStep<N>> square_root_damped_step<N>(                                              \
      std::span<const quennic::Vector<N>>, std::span<const double>, const quennic::Vector<N>&, double, double); \
  template std::optional<StopReason> lm_step<N>(const LmOptions&, const quennic::Vector<N>&, const Assembly<N>&, \
                                                const quennic::Vector<N>&, double,                              \
                                                const std::optional<AcceptedStep>&);
// Instantiation comes last because it needs the template bodies above; rotate_in is instantiated
// through its caller.
MORVEK_DAMPED_STEP_WIDTHS(MORVEK_INSTANTIATE_DAMPED_STEP)
#undef MORVEK_INSTANTIATE_DAMPED_STEP

}  // namespace morvek
