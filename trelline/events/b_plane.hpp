// B-plane coordinates of an encounter.
//
// The B-plane passes through the body's centre perpendicular to the incoming
// asymptote S of the relative motion. B is the impact-parameter vector in
// that plane, given in the frame
//   T = S x z / |S x z|,  R = S x T
// (z of the input frame; S along +-z uses T = S x x / |S x x| instead).
//
// Hyperbolic branch (GM > 0, |h| > 0, energy E = v^2/2 - GM/r > 0): with
// h = r x v and the eccentricity vector e = (v x h)/GM - r/|r|,
//   S = ehat/e + sqrt(e^2 - 1)/e (hhat x ehat)   (the incoming asymptote)
//   v_inf = sqrt(2E),  b = |h| / v_inf,  B = b (S x hhat).
// Straight-line branch (otherwise, and always for GM <= 0): S = v/|v|,
// B = r - (r.S) S, v_inf = |v|. At a closest approach (r perpendicular to v)
// B = r, and the velocity block of a state covariance drops out of the
// projection, so the position covariance at that epoch projects exactly.
//
// A given state covariance (au, au/day) projects through its position block:
// C_TT = T^T P T, C_TR = T^T P R, C_RR = R^T P R (km^2), with the 3-sigma
// ellipse from the 2x2 eigen-decomposition, its major axis at angle theta
// from T towards R.
//
// A zero or non-finite relative velocity leaves the asymptote undefined: B,
// its components, |B| and v_inf are NaN, as is the projected covariance.
//
// Units: input au, au/day, GM km^3/s^2, radii km; output km, km/s, km^2, rad.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/coordinates/mod.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// The covariance of B in the (T, R) frame, km^2.
struct BPlaneCovariance {
  double cov_tt_km2 = 0.0;
  double cov_tr_km2 = 0.0;
  double cov_rr_km2 = 0.0;
  bool operator==(const BPlaneCovariance&) const = default;
};

// One encounter's B-plane. The field names are the keys the exports write.
// The covariance and the ellipse (both semi-axes and the angle) are present
// together, exactly when a covariance was given.
struct BPlaneRecord {
  std::string body_name;
  Epoch epoch;
  double b_dot_t_km = 0.0;
  double b_dot_r_km = 0.0;
  double b_mag_km = 0.0;
  double v_inf_km_s = 0.0;  // asymptotic, or the current relative speed on the straight line
  double effective_radius_km = 0.0;
  double body_radius_km = 0.0;
  std::optional<BPlaneCovariance> covariance;
  std::optional<double> semi_major_3sig_km;
  std::optional<double> semi_minor_3sig_km;
  std::optional<double> ellipse_angle_rad;
  std::optional<double> ip_linear;  // a slot for callers; compute_b_plane leaves it absent
  std::optional<std::array<double, 2>> reserved;  // never filled, never exported

  bool operator==(const BPlaneRecord&) const = default;
};

// The mean radius (km) the B-plane uses for a body named exactly `name`
// ("Sun", "Mercury", "Venus", "Earth", "Moon", "Mars", "Jupiter", "Saturn");
// 0 for any other name.
double b_plane_body_radius_km(std::string_view name) noexcept;

// The B-plane of the relative state (object - body; au, au/day) at `epoch`.
// GM <= 0 selects the straight line. body_radius_km defaults to the table
// above, effective_radius_km to the body radius. Never fails.
BPlaneRecord compute_b_plane(const std::array<double, 3>& relative_position,
                             const std::array<double, 3>& relative_velocity, std::string_view body_name,
                             const Epoch& epoch, double gm_km3_s2, std::optional<double> body_radius_km,
                             std::optional<double> effective_radius_km, const std::optional<Matrix6>& covariance);

}  // namespace trelline
