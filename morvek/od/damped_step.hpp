// The numerical pieces of one damped Gauss-Newton (Levenberg-Marquardt)
// iteration on an assembled least-squares system.
//
// With M = J^T J (+ prior information), b = -J^T r (- prior pull) and C the
// total cost, the damped step s solves
//     (M + mu D'^2) s = b,
// where D is a per-column scale that only grows (the largest sqrt(M_ii) met
// so far) and D' is D with its zero entries floored at 1e-12 max(D). The
// system is solved in scaled coordinates, A = D'^-1 M D'^-1 + mu I, either by
// a Cholesky factor of A (the undamped step of the convergence test) or by
// Givens rotations of the stacked whitened rows
//     [ J D'^-1 ]       [ -r ]
//     [ sqrt(mu) I ] z = [  0 ],    s = D'^-1 z,
// which never squares the condition number of J.
//
// Two reductions measure a step: the quadratic model's
//     C - C(x + s) ~ 2 s^T b - s^T M s
// and the linearised cost's exact decrease over the square-root rows,
//     ||r||^2 - ||r + J s||^2 = sum 2 c_i (a_i . s) - (a_i . s)^2.
//
// Every routine exists once per solved width N (6, 7, 9..17) on fixed-size
// vectors and matrices and allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "morvek/od/fit_problem.hpp"
#include "morvek/od/solver_error.hpp"
#include "morvek/od_config.hpp"
#include "morvek/stop_reason.hpp"
#include "quennic/linalg/generic.hpp"

namespace morvek {

// The settings of one damped least-squares solve. Only max_iterations, tau,
// gtol, qtol and ftol come from the configuration; the rest are fixed.
struct LmOptions {
  std::uint32_t max_iterations = 100;
  std::uint32_t max_inner_trials = 30;
  double tau = 1e-3;                      // initial damping factor
  double mu_max = 1e32;
  double min_relative_decrease = 1e-4;    // of the predicted reduction, for a full assembly
  double gtol = 1e-10;                    // gradient tolerance; 0 switches the test off
  double qtol = 1e-5;                     // bound on the q-norm of the undamped step; 0: off
  double xtol = 0.0;                      // relative step tolerance; off
  double ftol = 1e-10;                    // relative cost tolerance; 0: off
  std::uint32_t max_consecutive_invalid = 5;
  double avmax = 0.75;                    // acceleration-to-velocity limit of the width-6 fit
  bool linearized_cost_test = true;       // cost test over the square-root rows when there are some

  static LmOptions from_config(const ODConfig& config);
  // The first defect: zero iterations, tau not finite or not > 0, tau above
  // mu_max, then a negative or non-finite gtol, qtol, ftol.
  std::optional<LmConfigError> check() const;
};

// The last accepted step, read by the cost-tolerance test.
struct AcceptedStep {
  double cost_before = 0.0;  // total cost before the step
  double predicted = 0.0;    // its predicted reduction
  double actual = 0.0;       // cost_before minus the accepted assembly's cost
  bool clamped = false;      // shortened by the step clamp
};

// D_i = max(D_i, sqrt(M_ii)) (a negative or NaN diagonal leaves D_i alone);
// returns the largest D_i, or 0 when none is > 0.
template <int N>
double update_damping_scale(quennic::Vector<N>& d, const quennic::Matrix<N>& m);

// D' : D_i where > 0, else 1e-12 d_max.
template <int N>
quennic::Vector<N> floored_scale(const quennic::Vector<N>& d, double d_max);

// The lower-triangular Cholesky factor L (upper part zero) of
// D'^-1 M D'^-1 + mu I; none on a non-finite scaled entry or a pivot that is
// not finite and > 0.
template <int N>
std::optional<quennic::Matrix<N>> factor_damped_system(const quennic::Matrix<N>& m, const quennic::Vector<N>& d,
                                                       double d_max, double mu);

// s with (M + mu D'^2) s = b for the L (and mu) of the factorisation: two
// triangular solves in scaled coordinates. None when an entry is not finite.
template <int N>
std::optional<quennic::Vector<N>> solve_damped_system(const quennic::Matrix<N>& l, const quennic::Vector<N>& b,
                                                      const quennic::Vector<N>& d, double d_max);

// 2 s^T b - s^T M s.
template <int N>
double predicted_reduction(const quennic::Vector<N>& s, const quennic::Matrix<N>& m, const quennic::Vector<N>& b);

// sum over the first min(|rows|, |rhs|) rows of 2 c_i (a_i . s) - (a_i . s)^2;
// 0 when there are none.
template <int N>
double linearized_cost_reduction(const quennic::Vector<N>& s, std::span<const quennic::Vector<N>> rows,
                                 std::span<const double> rhs);

// s^T M s, summed as s_i (M s)_i.
template <int N>
double quadratic_form(const quennic::Vector<N>& s, const quennic::Matrix<N>& m);

// (x - m)^T P (x - m); 0 without a prior.
template <int N>
double prior_cost(const std::optional<Prior<N>>& prior, const quennic::Vector<N>& x);

// A damped step solved from the square-root rows, with the factor of its
// scaled system: factor = R^T for the rotated triangle R, so that
// factor factor^T = D'^-1 M D'^-1 + mu I and solve_damped_system with it
// solves further right-hand sides of the same damped system.
template <int N>
struct DampedStep {
  quennic::Vector<N> step{};
  quennic::Matrix<N> factor{};
};

// Givens rotations of the rows a_i / D' (right-hand sides c_i, the first
// min(|rows|, |rhs|) of them) and, when mu > 0, the rows sqrt(mu) e_j with
// right-hand side 0, into an upper triangle R; then R z = Q^T c and
// s_j = z_j / D'_j. None when a diagonal entry of R is zero or not finite or
// a z_j is not finite.
template <int N>
std::optional<DampedStep<N>> square_root_damped_step(std::span<const quennic::Vector<N>> rows,
                                                     std::span<const double> rhs, const quennic::Vector<N>& d,
                                                     double d_max, double mu);

// The convergence test at the current point, in order: gradient (gtol > 0),
// the undamped step's q-norm (qtol > 0) or relative size (xtol > 0), and
// the cost test after an accepted, unclamped step (ftol > 0). None when no
// criterion holds or the undamped system cannot be solved.
template <int N>
std::optional<StopReason> lm_step(const LmOptions& options, const quennic::Vector<N>& x, const Assembly<N>& assembly,
                                  const quennic::Vector<N>& d, double d_max,
                                  const std::optional<AcceptedStep>& accepted);

#define MORVEK_DAMPED_STEP_WIDTHS(X) X(6) X(7) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17)
#define MORVEK_DECLARE_DAMPED_STEP(N)                                                                              \
  extern template double update_damping_scale<N>(quennic::Vector<N>&, const quennic::Matrix<N>&);                 \
  extern template quennic::Vector<N> floored_scale<N>(const quennic::Vector<N>&, double);                         \
  extern template std::optional<quennic::Matrix<N>> factor_damped_system<N>(                                       \
      const quennic::Matrix<N>&, const quennic::Vector<N>&, double, double);                                      \
  extern template std::optional<quennic::Vector<N>> solve_damped_system<N>(                                        \
      const quennic::Matrix<N>&, const quennic::Vector<N>&, const quennic::Vector<N>&, double);                   \
  extern template double predicted_reduction<N>(const quennic::Vector<N>&, const quennic::Matrix<N>&,             \
                                                const quennic::Vector<N>&);                                       \
  extern template double linearized_cost_reduction<N>(const quennic::Vector<N>&,                                   \
                                                      std::span<const quennic::Vector<N>>, std::span<const double>); \
  extern template double quadratic_form<N>(const quennic::Vector<N>&, const quennic::Matrix<N>&);                 \
  extern template double prior_cost<N>(const std::optional<Prior<N>>&, const quennic::Vector<N>&);                \
  extern template std::optional<DampedStep<N>> square_root_damped_step<N>(                                         \
      std::span<const quennic::Vector<N>>, std::span<const double>, const quennic::Vector<N>&, double, double);   \
  extern template std::optional<StopReason> lm_step<N>(const LmOptions&, const quennic::Vector<N>&,               \
                                                       const Assembly<N>&, const quennic::Vector<N>&, double,     \
                                                       const std::optional<AcceptedStep>&);
MORVEK_DAMPED_STEP_WIDTHS(MORVEK_DECLARE_DAMPED_STEP)
#undef MORVEK_DECLARE_DAMPED_STEP

}  // namespace morvek
