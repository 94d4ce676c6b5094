// The universal Kepler solver and the double instances of the two-body
// routines.
#include <cmath>
#include <limits>

#include "trelline/coordinates/kepler_impl.hpp"

namespace trelline {

namespace {

constexpr double kEps = 2.220446049250313e-16;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t bump(std::uint32_t n) { return n == kMaxCount ? n : n + 1; }

// The quantities of the Kepler equation that do not depend on x.
struct KeplerTerms {
  double alpha, r0, sqrt_mu, dt, h, k;

  KeplerResidual at(double x) const {
    const double z = alpha * x * x;
    const StumpffValues<double> c = stumpff<double>(z);
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double t_h = h * x2 * c.c2;
    const double t_k = k * x3 * c.c3;
    const double t_r = r0 * x;
    const double t_mu = sqrt_mu * dt;
    KeplerResidual out;
    out.stumpff = c;
    out.residual = t_h + t_k + t_r - t_mu;
    out.derivative = k * x2 * c.c2 + h * x * (1.0 - z * c.c3) + r0;
    out.scale = std::fabs(t_mu) + std::fabs(t_r) + std::fabs(t_k) + std::fabs(t_h);
    return out;
  }
};

KeplerSolution success(const KeplerResidual& at, double chi, std::uint32_t iterations) {
  return KeplerSolution{at.stumpff, chi, at.derivative, iterations};
}

}  // namespace

KeplerResidual universal_kepler_residual(double x, double alpha, double r0, double v_r, double sqrt_mu, double dt) {
  const KeplerTerms t{alpha, r0, sqrt_mu, dt, r0 * v_r / sqrt_mu, 1.0 - alpha * r0};
  return t.at(x);
}

Result<KeplerSolution, KeplerError> solve_universal_kepler(double r0, double v, double sigma, double dt, double mu) {
  const double sqrt_mu = std::sqrt(mu);
  const double alpha = 2.0 / r0 - v * v / mu;
  const double v_r = sigma / r0;
  const KeplerTerms terms{alpha, r0, sqrt_mu, dt, r0 * v_r / sqrt_mu, 1.0 - alpha * r0};

  // Newton phase. The start |alpha| sqrt(mu) dt is the anomaly of a circle,
  // good for every ellipse. On a hyperbola F grows like cosh(sqrt(-alpha) x),
  // and from a start far beyond the root Newton creeps back one scale length
  // a step: hundreds of steps on the near-straight trial orbits an orbit
  // search passes through. There the asymptotic start sign(dt) sqrt(-a)
  // ln(-2 mu alpha dt / (r.v + sign(dt) sqrt(-mu a) (1 - r0 alpha))) (Vallado,
  // Fundamentals of Astrodynamics, algorithm 8) competes, and whichever
  // start asks the shorter first Newton step wins: near the parabola the
  // circle's start is the better one.
  double x = std::fabs(alpha) * sqrt_mu * dt;
  if (alpha < 0.0 && dt != 0.0) {
    const double a = 1.0 / alpha;
    const double sign = dt > 0.0 ? 1.0 : -1.0;
    const double ratio = (-2.0 * mu * alpha * dt) / (sigma + sign * std::sqrt(-mu * a) * (1.0 - r0 * alpha));
    const double asymptotic = sign * std::sqrt(-a) * std::log(ratio);
    if (ratio > 0.0 && std::isfinite(asymptotic)) {
      const KeplerResidual at_circle = terms.at(x);
      const KeplerResidual at_asymptotic = terms.at(asymptotic);
      const double step_circle = std::fabs(at_circle.residual / at_circle.derivative);
      const double step_asymptotic = std::fabs(at_asymptotic.residual / at_asymptotic.derivative);
      // A start whose step is not a number loses.
      if (step_asymptotic < step_circle || (std::isnan(step_circle) && !std::isnan(step_asymptotic))) {
        x = asymptotic;
      }
    }
  }
  std::uint32_t count = 0;
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    count = i;
    const KeplerResidual at = terms.at(x);
    const double d = at.residual / at.derivative;
    if (std::fabs(d) < 1e-14) return success(at, x - d, i);
    if (!std::isfinite(x - d)) break;
    x -= d;
  }

  // A zero span needs no search.
  if (dt == 0.0) {
    const KeplerResidual at = terms.at(0.0);
    return success(at, 0.0, count);
  }

  // Bracket expansion from x = 0 towards the sign of dt.
  double s = std::fmax(std::fabs(alpha), 1.0 / r0) * std::fabs(dt) * sqrt_mu;
  if (!(std::isfinite(s) && s > 0.0)) s = 1.0;
  const double f0 = -sqrt_mu * dt;
  const bool f0_positive = f0 > 0.0;
  const double direction = dt > 0.0 ? 1.0 : -1.0;
  double lo = 0.0;
  double hi = 0.0;
  count = bump(count);
  bool bracketed = false;
  for (int trial = 0; trial < 256; ++trial) {
    const double xt = lo + direction * s;
    const KeplerResidual at = terms.at(xt);
    if (!std::isfinite(xt) || !std::isfinite(at.residual)) {
      s *= 0.5;
      count = bump(count);
      continue;
    }
    if (at.residual == 0.0) return success(at, xt, count);
    if ((at.residual > 0.0) != f0_positive) {
      hi = xt;
      bracketed = true;
      break;
    }
    s *= 2.0;
    count = bump(count);
    lo = xt;
  }
  if (!bracketed) return err(KeplerError::non_convergence(count, std::numeric_limits<double>::quiet_NaN()));

  // Safeguarded Newton with bisection; lo keeps the sign of F0.
  x = 0.5 * (lo + hi);
  for (int evaluation = 1; evaluation <= 1000; ++evaluation) {
    count = bump(count);
    const KeplerResidual at = terms.at(x);
    if (at.residual == 0.0) return success(at, x, count);
    const double d = at.residual / at.derivative;
    if (std::isfinite(d) && std::fabs(d) < 1e-14) return success(at, x - d, count);
    if ((at.residual > 0.0) == f0_positive) {
      lo = x;
    } else {
      hi = x;
    }
    const double low = std::fmin(lo, hi);
    const double high = std::fmax(lo, hi);
    const double newton = x - d;
    const double next = (std::isfinite(d) && low < newton && newton < high) ? newton : 0.5 * (lo + hi);
    if (std::fmax(std::fabs(lo), std::fabs(hi)) * kEps >= high - low) {
      // The bracket is down to one unit of rounding.
      const KeplerResidual fin = terms.at(next);
      if (std::fabs(fin.residual) <= 8.0 * kEps * fin.scale) return success(fin, next, count);
      return err(KeplerError::non_convergence(count, fin.residual / fin.derivative));
    }
    if (evaluation == 1000) return err(KeplerError::non_convergence(count, d));
    x = next;
  }
  return err(KeplerError::non_convergence(count, std::numeric_limits<double>::quiet_NaN()));
}

template StumpffValues<double> stumpff<double>(const double&);
template Result<CartesianCoordinatesT<double>, KeplerError> propagate_two_body_generic<double>(
    const CartesianCoordinatesT<double>&, const double&, double);

std::optional<double> lagrange_invariant_violation(double f, double g, double f_dot, double g_dot) {
  const double fg = f * g_dot;
  const double gf = f_dot * g;
  const double residual = std::fabs(fg - gf - 1.0);
  double larger = std::fmax(std::fabs(fg), std::fabs(gf));  // fmax ignores a NaN operand
  if (std::isnan(larger)) larger = 1.0;
  const double scale = std::max(1.0, larger);
  if (1e-10 * scale >= residual) return std::nullopt;
  return residual;
}

}  // namespace trelline
