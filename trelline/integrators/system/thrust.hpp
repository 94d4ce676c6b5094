// Continuous-thrust arcs and the delta-v corrections spread over their
// windows. An arc switches on and off smoothly:
//   sigma(t) = (tanh(k (t - start)) - tanh(k (t - end))) / 2,
// k the sharpness in 1/day; the transition takes roughly 4/k days and the
// integral of sigma over time is about end - start.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"

namespace trelline {

// Below this window value an arc exerts no force.
inline constexpr double kThrustWindowCutoff = 1e-15;
// The sharpest switching an integrator can resolve, 1/day.
inline constexpr double kMaxThrustSharpness = 4e9;

struct SteeringLaw {
  enum class Kind : std::uint8_t { ConstantRTN = 0, VelocityTangent = 1, InertialFixed = 2 };
  Kind kind = Kind::VelocityTangent;
  double alpha = 0.0;  // ConstantRTN, radians
  double beta = 0.0;   // ConstantRTN, radians
  Vector3 direction{};  // InertialFixed, not necessarily unit

  static SteeringLaw constant_rtn(double alpha, double beta) { return {Kind::ConstantRTN, alpha, beta, {}}; }
  static SteeringLaw velocity_tangent() { return {Kind::VelocityTangent, 0.0, 0.0, {}}; }
  static SteeringLaw inertial_fixed(const Vector3& d) { return {Kind::InertialFixed, 0.0, 0.0, d}; }
};

struct ThrustArc {
  std::optional<double> isp_s;  // s; when present the mass decreases during the burn
  SteeringLaw steering_law;
  Origin reference_body = Origin::sun();  // steering frame is taken relative to it
  double start_mjd_tdb = 0.0;
  double end_mjd_tdb = 0.0;
  double thrust_n = 0.0;  // N
  double mass_kg = 0.0;   // kg, at the start of the arc
  double sharpness = 0.0;  // 1/day

  // The window value at t (MJD TDB).
  double window(double t) const;
};

struct ThrustParams {
  std::vector<ThrustArc> arcs;
  // Delta-v of correction k (integration frame, au/day); correction k belongs
  // to arc k.
  std::vector<Vector3> dv_corrections;
  // Covariance of correction k, (au/day)^2: empty, or one per correction.
  std::vector<Matrix3> correction_covariances;

  // Nothing when the record is usable, else the reason. Thrust, mass,
  // specific impulse and steering values are not checked here.
  std::optional<std::string> validate() const;

  // The epochs (MJD TDB) at which integrators must not step across: the
  // edges of every active arc's window widened to where sigma < 1e-15. An arc
  // with zero thrust and no correction gives none.
  std::vector<double> switching_boundaries() const;

  // A copy with fitted velocity-correction increments (au/day) added. The
  // i-th solved group is declared correction `solved_groups[i]` and takes
  // increments 3i, 3i+1, 3i+2; a named correction the record does not declare
  // is left alone, and with no solved group the copy is unchanged. More than
  // three solved groups is a violated contract (FatalError): the nine
  // increments hold three triples.
  ThrustParams with_dv_increments(const std::array<double, 9>& increments,
                                  std::span<const std::size_t> solved_groups) const;

  bool operator==(const ThrustParams&) const = default;
};

inline bool operator==(const SteeringLaw& a, const SteeringLaw& b) {
  return a.kind == b.kind && a.alpha == b.alpha && a.beta == b.beta && a.direction == b.direction;
}
inline bool operator==(const ThrustArc& a, const ThrustArc& b) {
  return a.isp_s == b.isp_s && a.steering_law == b.steering_law && a.reference_body == b.reference_body &&
         a.start_mjd_tdb == b.start_mjd_tdb && a.end_mjd_tdb == b.end_mjd_tdb && a.thrust_n == b.thrust_n &&
         a.mass_kg == b.mass_kg && a.sharpness == b.sharpness;
}

}  // namespace trelline
