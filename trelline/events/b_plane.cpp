/*
 * Computes one encounter record in a single pass. The relative state goes to km and km/s, then one
 * of three branches (undefined, hyperbolic, straight line) sets the asymptote direction s, the
 * vector b and the speed. All three share the code that builds the T, R frame from s and reads the
 * components, the radii and the optional covariance ellipse from it. Unusable motion travels
 * through as NaN instead of raising an error.
 */
#include "trelline/events/b_plane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/events/close_approach.hpp"

namespace trelline {

namespace {

using V3 = std::array<double, 3>;

V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 scaled(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// Both indices stop at 3, so the velocity rows and columns of the 6x6 matrix are never read.
double quadratic_form(const V3& a, const Matrix6& p, const V3& b) {
  double s = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) s += a[i] * p[i][j] * b[j];
  }
  return s;
}

}  // namespace

double b_plane_body_radius_km(std::string_view name) noexcept {
  struct Entry {
    std::string_view name;
    double radius_km;
  };
  static constexpr Entry kRadii[] = {{"Sun", 695700.0},  {"Mercury", 2439.7}, {"Venus", 6051.8},
                                     {"Earth", 6371.0},  {"Moon", 1737.4},    {"Mars", 3389.5},
                                     {"Jupiter", 69911.0}, {"Saturn", 58232.0}};
  for (const Entry& e : kRadii) {
    if (e.name == name) return e.radius_km;
  }
  return 0.0;
}

BPlaneRecord compute_b_plane(const std::array<double, 3>& relative_position,
                             const std::array<double, 3>& relative_velocity, std::string_view body_name,
                             const Epoch& epoch, double gm_km3_s2, std::optional<double> body_radius_km,
                             std::optional<double> effective_radius_km, const std::optional<Matrix6>& covariance) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const V3 r = scaled(relative_position, kAuKilometres);
  const V3 v = scaled(relative_velocity, kAuKilometres / 86400.0);
  const V3 h = cross(r, v);
  const double r_norm = std::sqrt(dot(r, r));
  const double v_norm = std::sqrt(dot(v, v));
  const double h_norm2 = dot(h, h);

  V3 s{};
  V3 b{};
  double b_mag = 0.0;
  double v_inf = 0.0;
  const double energy = v_norm * v_norm / 2.0 - gm_km3_s2 / r_norm;
  // The negated comparison also catches a NaN speed, which v_norm <= 0.0 would let through.
  const bool undefined = !(v_norm > 0.0) || !std::isfinite(v_norm);
  // Positive h_norm2 rules out a zero position, and with positive energy it makes e exceed 1, so
  // the divisions in the hyperbolic branch are defined.
  const bool hyperbolic = !undefined && h_norm2 > 0.0 && gm_km3_s2 > 0.0 && energy > 0.0;
  if (undefined) {
    // No direction of motion: the asymptote, and so the whole plane, is
    // undefined.
    s = {kNaN, kNaN, kNaN};
    b = s;
    b_mag = kNaN;
    v_inf = kNaN;
  } else if (hyperbolic) {
    const V3 vxh = cross(v, h);
    V3 e_vec{};
    for (int k = 0; k < 3; ++k) e_vec[k] = vxh[k] / gm_km3_s2 - r[k] / r_norm;
    const double e = std::sqrt(dot(e_vec, e_vec));
    const V3 e_hat = scaled(e_vec, 1.0 / e);
    const V3 h_hat = scaled(h, 1.0 / std::sqrt(h_norm2));
    const V3 side = cross(h_hat, e_hat);
    // The clamp stops rounding of e near 1 from giving a negative root. For e = 1.25, 1/e is 0.8
    // and along is 0.75/1.25 = 0.6, so s starts out with unit length.
    const double along = std::sqrt(std::max(e * e - 1.0, 0.0)) / e;
    for (int k = 0; k < 3; ++k) s[k] = e_hat[k] / e + along * side[k];
    s = scaled(s, 1.0 / std::sqrt(dot(s, s)));
    v_inf = std::sqrt(2.0 * energy);
    b_mag = std::sqrt(h_norm2) / v_inf;
    b = scaled(cross(s, h_hat), b_mag);
  } else {
    for (int k = 0; k < 3; ++k) s[k] = v[k] / v_norm;
    // With r = (-5000, 0, 1000) and s = +x, along is -5000 and b becomes (0, 0, 1000).
    const double along = dot(r, s);
    for (int k = 0; k < 3; ++k) b[k] = r[k] - along * s[k];
    v_inf = v_norm;
  }

  // T = S x z normalised; S along z (to 1e-14 of its length) takes S x x.
  V3 t{};
  const double n = std::sqrt(s[0] * s[0] + s[1] * s[1]);
  // A NaN s fails this test and takes the fallback, which still carries NaN into t and rr.
  if (n > 1e-14 * std::sqrt(dot(s, s))) {
    t = {s[1] / n, -s[0] / n, 0.0};
  } else {
    const double m = std::max(std::sqrt(s[1] * s[1] + s[2] * s[2]), 2.2250738585072014e-308);
    t = {0.0, s[2] / m, -s[1] / m};
  }
  const V3 rr = cross(s, t);

  BPlaneRecord rec;
  rec.body_name = std::string(body_name);
  rec.epoch = epoch;
  rec.b_dot_t_km = dot(b, t);
  rec.b_dot_r_km = dot(b, rr);
  // The straight-line branch leaves b_mag at 0, so its length comes from the two components.
  rec.b_mag_km = hyperbolic || undefined
                     ? b_mag
                     : std::sqrt(rec.b_dot_t_km * rec.b_dot_t_km + rec.b_dot_r_km * rec.b_dot_r_km);
  rec.v_inf_km_s = v_inf;
  // Only an absent radius falls back to the table; an explicit 0 is kept.
  rec.body_radius_km = body_radius_km ? *body_radius_km : b_plane_body_radius_km(body_name);
  rec.effective_radius_km = effective_radius_km ? *effective_radius_km : rec.body_radius_km;

  if (covariance) {
    Matrix6 p{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) p[i][j] = (*covariance)[i][j] * kAuKilometres * kAuKilometres;
    }
    const double ctt = quadratic_form(t, p, t);
    const double ctr = quadratic_form(t, p, rr);
    const double crr = quadratic_form(rr, p, rr);
    // An off-diagonal term at rounding level of the diagonal ones leaves the
    // axes on T and R (theta 0, even when C_RR > C_TT).
    double theta =
        std::fabs(ctr) > std::sqrt(std::fabs(ctt * crr)) * 1e-14 ? 0.5 * std::atan2(2.0 * ctr, ctt - crr) : 0.0;
    // A NaN ctr fails the comparison above and would give an angle of 0, so NaN is set here.
    if (undefined) theta = kNaN;
    const double mid = 0.5 * (ctt + crr);
    // Half the gap between the eigenvalues. For ctt = crr = 250 and ctr = 150, mid is 250 and q is
    // 150, giving eigenvalues 400 and 100 and semi-axes 60 and 30. With 0.0 as the second
    // argument, std::max returns a NaN first argument unchanged.
    const double q = std::sqrt(std::max(ctr * ctr - ctt * crr + mid * mid, 0.0));
    const double lambda1 = mid + q;
    const double lambda2 = std::max(mid - q, 0.0);
    rec.covariance = BPlaneCovariance{ctt, ctr, crr};
    rec.semi_major_3sig_km = 3.0 * std::sqrt(lambda1);
    rec.semi_minor_3sig_km = 3.0 * std::sqrt(lambda2);
    rec.ellipse_angle_rad = theta;
  }
  return rec;
}

}  // namespace trelline
