/*
 * Solves for the two end velocities of a transfer in two stages. lambert_solve_z turns the
 * positions into radii and a signed constant A, then runs Newton from z = 0 until the step is
 * small, and returns z with those quantities and the slope of F there. solve_lambert calls it,
 * passes its errors through unchanged, and rebuilds y at the returned z to get the velocities from
 * the Lagrange coefficients. Nothing is kept between calls, and failures come back as LambertError
 * values.
 */
#include "trelline/coordinates/lambert.hpp"

#include <algorithm>
#include <cmath>

#include "trelline/coordinates/kepler.hpp"

namespace trelline {

namespace {

double norm(const Vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

LambertError degenerate() { return LambertError{LambertError::Kind::DegenerateGeometry, 0, 0.0}; }

// y(z) with the guards on sqrt(C).
double y_of(double z, double r1, double r2, double a, double c, double s) {
  const double sqrt_c = c > 0.0 ? std::sqrt(c) : 0.0;
  // C vanishes at z = (2 pi)^2, a full revolution; skipping the division there keeps y finite.
  if (sqrt_c > 1e-30) return r1 + r2 + a * (z * s - 1.0) / sqrt_c;
  return r1 + r2 + a * (z * s - 1.0);
}

// C, S and their derivatives with respect to z.
struct StumpffWithSlope {
  double c, s, dc, ds;
};

StumpffWithSlope stumpff_with_slope(double z) {
  // 1/n!, n = 0..15.
  double inv[16];
  inv[0] = 1.0;
  double f = 1.0;
  for (int n = 1; n < 16; ++n) {
    f *= n;
    inv[n] = 1.0 / f;
  }
  // The closed forms subtract nearly equal numbers and divide by z more than once, so they lose
  // digits near zero and fail at zero itself.
  if (std::fabs(z) < 0.1) {
    // C = sum_j (-z)^j/(2j+2)!, S = sum_j (-z)^j/(2j+3)!, through z^6.
    double c = 0.0, s = 0.0, dc = 0.0, ds = 0.0;
    double p = 1.0;  // (-z)^j
    for (int j = 0; j <= 6; ++j) {
      c += p * inv[2 * j + 2];
      if (2 * j + 3 <= 15) s += p * inv[2 * j + 3];
      p *= -z;
    }
    // dC/dz = sum_{j>=1} j (-1)^j z^(j-1)/(2j+2)!, likewise for S.
    double q = 1.0;  // z^(j-1)
    for (int j = 1; j <= 6; ++j) {
      // The j = 1 terms give the slopes at z = 0: C' = -1/24 and S' = -1/120.
      const double sign = (j % 2 == 0) ? 1.0 : -1.0;
      dc += sign * j * q * inv[2 * j + 2];
      if (2 * j + 3 <= 15) ds += sign * j * q * inv[2 * j + 3];
      q *= z;
    }
    return {c, s, dc, ds};
  }
  if (z > 0.0) {
    const double r = std::sqrt(z);
    const double c = (1.0 - std::cos(r)) / z;
    const double s = (1.0 - std::sin(r) / r) / z;
    // Quotient rule with r = sqrt(z) and dr/dz = 1/(2r), reusing C for the second term.
    const double dc = (std::sin(r) / (2.0 * r) - c) / z;
    const double ds = (-(std::cos(r) - std::sin(r) / r) / (2.0 * r * r) - s) / z;
    return {c, s, dc, ds};
  }
  const double r = std::sqrt(-z);
  const double c = (1.0 - std::cosh(r)) / z;
  const double s = (1.0 - std::sinh(r) / r) / z;
  // d/dz of (1 - cosh r)/z with r = sqrt(-z), dr/dz = -1/(2r).
  const double dc = (std::sinh(r) / (2.0 * r) - c) / z;
  // The bracket has the opposite sign to the z > 0 branch because dr/dz is negative here.
  const double ds = ((std::cosh(r) - std::sinh(r) / r) / (2.0 * r * r) - s) / z;
  return {c, s, dc, ds};
}

}  // namespace

Result<LambertZSolution, LambertError> lambert_solve_z(const Vec3d& r1v, const Vec3d& r2v, std::size_t max_iterations,
                                                       double dt, double mu, double tolerance) {
  const double r1 = norm(r1v);
  const double r2 = norm(r2v);
  if (r1 < 1e-30 || r2 < 1e-30) return err(degenerate());
  const double dot = r1v[0] * r2v[0] + r1v[1] * r2v[1] + r1v[2] * r2v[2];
  // Rounding can push the ratio just past 1, which would put a negative number under the square
  // root in A.
  const double cos_dnu = std::clamp(dot / (r1 * r2), -1.0, 1.0);
  // |sin| from the cross product: sqrt(1 - cos^2) cannot resolve angles below
  // ~1e-8 from 0 or 180 degrees, where the transfer plane is undefined.
  const double cross_x = r1v[1] * r2v[2] - r1v[2] * r2v[1];
  const double cross_y = r1v[2] * r2v[0] - r1v[0] * r2v[2];
  const double cross_z = r1v[0] * r2v[1] - r1v[1] * r2v[0];
  double sin_dnu = std::sqrt(cross_x * cross_x + cross_y * cross_y + cross_z * cross_z) / (r1 * r2);
  if (sin_dnu < 1e-15) return err(degenerate());
  // The cosine is the same for 90 and 270 degrees, so the sign of cross_z selects the prograde
  // arc. From (0, 1.3, 0) to (1, 0, 0) cross_z is -1.3, so the sine is -1 and A is about -1.14.
  if (cross_z < 0.0) sin_dnu = -sin_dnu;
  const double a = sin_dnu * std::sqrt(r1 * r2 / (1.0 - cos_dnu));
  // Written as a negated comparison so that a NaN is refused too.
  if (!(std::fabs(a) >= 1e-30)) return err(degenerate());
  if (max_iterations == 0) return err(LambertError{LambertError::Kind::IterationLimitReached, 0, 0.0});

  const double sqrt_mu = std::sqrt(mu);
  double z = 0.0;
  // Steps count from 1, so 0 can mean "not converged".
  std::size_t converged_at = 0;
  for (std::size_t k = 1; k <= max_iterations; ++k) {
    const StumpffValues<double> st = stumpff_functions(z);
    const double c = st.c2;
    const double s = st.c3;
    const double y = y_of(z, r1, r2, a, c, s);
    if (y < 0.0) {
      // sqrt(y) needs y >= 0. With A > 0, y grows with z, so stepping up leads back into the
      // domain; the retreat uses up one iteration.
      z += 0.5;
      continue;
    }
    // Here x is already the 3/2 power of y/C; in the slope calculation after the loop, x is y/C
    // itself.
    const double x = std::pow(std::fabs(c) <= 1e-30 ? y : y / c, 1.5);
    const double f = x * s + a * std::sqrt(y) - sqrt_mu * dt;
    double fp;
    if (std::fabs(z) > 1e-10) {
      fp = x * ((c - 3.0 * s / (2.0 * c)) / (2.0 * z) + 3.0 * s * s / (4.0 * c)) +
           (a / 8.0) * (3.0 * s * std::sqrt(y) / c + a * std::sqrt(c / y));
    } else {
      // The general slope has a 0/0 term at z = 0, where C = 1/2 and S = 1/6, so its limit is
      // used; the first pass always lands here if y is not negative.
      fp = 0.035355339059327376 * std::pow(y, 1.5) + (a / 8.0) * (std::sqrt(y) + a * std::sqrt(1.0 / (2.0 * y)));
    }
    if (std::fabs(fp) < 1e-30) {
      z += 0.1;
      continue;
    }
    const double dz = f / fp;
    z -= dz;
    // The tolerance is absolute in z, and the step has already been applied when it is tested.
    if (std::fabs(dz) < tolerance) {
      converged_at = k;
      break;
    }
  }
  if (converged_at == 0) return err(LambertError{LambertError::Kind::IterationLimitReached, max_iterations, z});

  // The slope is evaluated afresh because fp belongs to the iterate before the last step.
  const StumpffWithSlope d = stumpff_with_slope(z);
  const double sqrt_c = std::sqrt(d.c);
  const double y = r1 + r2 + a * (z * d.s - 1.0) / sqrt_c;
  const double y_p = a * ((d.s + z * d.ds) / sqrt_c - (z * d.s - 1.0) * d.dc / (2.0 * std::pow(d.c, 1.5)));
  const double x = y / d.c;
  const double x_p = (y_p - d.dc * x) / d.c;
  LambertZSolution out;
  out.z = z;
  // Product and chain rule on F; sqrt(mu) dt is constant and drops out, so this is the slope of F,
  // not of the time in seconds.
  out.tof_derivative = a * y_p / (2.0 * std::sqrt(y)) + 1.5 * std::sqrt(x) * x_p * d.s + std::pow(x, 1.5) * d.ds;
  out.geometry_constant = a;
  out.sin_transfer_angle = sin_dnu;
  out.departure_radius = r1;
  out.arrival_radius = r2;
  out.iterations = converged_at;
  return out;
}

Result<LambertSolution, LambertError> solve_lambert(const Vec3d& r1v, const Vec3d& r2v, std::size_t max_iterations,
                                                    double dt, double mu, double tolerance) {
  const auto zs = lambert_solve_z(r1v, r2v, max_iterations, dt, mu, tolerance);
  if (!zs.ok()) return err(zs.error());
  const double z = zs->z;
  const StumpffValues<double> st = stumpff_functions(z);
  const double y = y_of(z, zs->departure_radius, zs->arrival_radius, zs->geometry_constant, st.c2, st.c3);
  // The loop checked y only before its final step, so it is checked again at the returned z.
  if (y < 0.0) return err(LambertError{LambertError::Kind::NegativeY, 0, 0.0});
  const double g = zs->geometry_constant * std::sqrt(y / mu);
  if (std::fabs(g) < 1e-30) return err(degenerate());
  const double f = 1.0 - y / zs->departure_radius;
  const double g_dot = 1.0 - y / zs->arrival_radius;
  LambertSolution out;
  for (int k = 0; k < 3; ++k) {
    out.departure_velocity[k] = (r2v[k] - f * r1v[k]) / g;
    // The identity f g_dot - f_dot g = 1 removes f_dot, so the arrival velocity needs only g_dot
    // and g.
    out.arrival_velocity[k] = (g_dot * r2v[k] - r1v[k]) / g;
  }
  out.iterations = zs->iterations;
  return out;
}

}  // namespace trelline
