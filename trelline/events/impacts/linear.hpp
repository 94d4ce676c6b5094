// Linear impact probability of a close approach.
//
// The miss distance is modelled as a Gaussian along the nominal relative
// position r (|r| = d): its gradient over the N initial columns (state, then
// solved parameters) is g_j = sum_k rhat_k dr_k/dp_j, its variance
// sigma^2 = g^T P g for the joint initial covariance P, and the body of
// radius R is hit when the variable falls in [-R, R]:
//   ip_linear = Phi((R - d)/sigma) - Phi((-R - d)/sigma).
// The partials come from the step end nearer in time to t_ca; the direction
// rhat is that of the relative position at t_ca itself.
//
// Degenerate branches (thresholds in au):
//   1. d < 1e-30: g = 0, sigma = 0, ip_linear = 1.
//   2. sigma <= 1e-30: ip_linear = 1 when d < R, else 0.
//   3. A NaN variance gives a NaN sigma and a NaN ip_linear: a failed
//      partial must not read as a certain hit or miss. The record is still
//      written, so the failure stays visible.
//
// Keyhole diagnostic: kappa = |g6| sigma6 / d over the six state columns and
// the 6x6 state covariance, the factor by which the encounter stretches the
// initial uncertainty relative to the miss distance; kappa > 1 flags a
// strongly stretched encounter. q = R^2/d is the keyhole scale.
//
// Units: au, au/day, MJD TDB; _km fields are au * kAuKilometres.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/events/system.hpp"
#include "trelline/propagation/config.hpp"

namespace trelline {

// The standard normal distribution function Phi(z), by the rational
// approximation 26.2.17 of Abramowitz and Stegun (Handbook of Mathematical
// Functions, 1964): with t = 1/(1 + 0.2316419|z|),
//   Q = 1 - phi(z) (b1 t + b2 t^2 + b3 t^3 + b4 t^4 + b5 t^5),
// Phi = Q for z >= 0 and 1 - Q below. Exactly 0 below -8 and exactly 1 above
// 8 (-8 and 8 themselves take the formula); NaN gives NaN.
// NOTE: kept as the approximation, not an erfc: its absolute error is at most
// 7.5e-8 and its relative error below 1% down to z = -7.5 (0.4% at -6); it is
// monotone, so a difference of two values never goes negative; and callers
// compare its values with each other, which a second formula would upset.
double normal_cdf(double z) noexcept;

// sqrt(max(v, 0)) for a variance, except that a NaN stays NaN.
double standard_deviation(double variance) noexcept;

// The linear impact probability for miss distance d, radius R and standard
// deviation sigma, with branch 2 above; a NaN sigma gives NaN.
double linear_impact_probability(double d, double radius, double sigma) noexcept;

// What the first-order pipeline hands the pass. `request` filters the bodies
// (absent: all; present and empty: none) and labels every output.
template <int N>
struct LinearImpactPass {
  CloseApproachRequest request;
  bool impacts = false;                    // impact records are wanted
  quennic::Matrix<N> joint_covariance{};   // initial columns, wide-layout order; au, au/day, parameter units
  Matrix6 state_covariance{};              // the six initial state components; au, au/day
};

struct LinearImpactOutput {
  std::vector<CloseApproachRecord> close_approaches;
  std::vector<ImpactProbabilityRecord> impacts;
  std::vector<EventRecord> keyhole_events;
};

// The pass over one first-order run's detections, in detection order: a
// close-approach row per kept detection; with `pass.impacts`, an impact record
// per kept detection that has a body radius, and, when the configuration's
// keyhole diagnostic is on, a keyhole sample appended to `keyholes` per kept
// detection with d >= 1e-30 and a keyhole event when kappa > 1. The
// detections are consumed. A detection whose relative position disagrees
// with its distance (possible only with non-finite values) ends the call
// with a FatalError.
template <int N>
LinearImpactOutput compute_ip_jet1(const LinearImpactPass<N>& pass, const PropagationConfig& config,
                                   std::vector<events::DetectedCloseApproach<quennic::Jet1<N>>>&& detections,
                                   std::vector<KeyholeSample>& keyholes);

namespace detail {

// The impact record's fields shared by every method, from a detection of any
// number type: labels, body, epoch t_ca (TDB), miss distance, radius R (the
// detection's body radius), sigma, ip_linear, relative speed and the first
// six gradient entries; every optional field absent.
template <class T>
ImpactProbabilityRecord impact_record(const events::DetectedCloseApproach<T>& ca, const std::string& orbit_id,
                                      const std::optional<std::string>& object_id, double radius, double sigma,
                                      double ip_linear, const std::array<double, 6>& gradient) {
  ImpactProbabilityRecord rec;
  rec.orbit_id = orbit_id;
  rec.object_id = object_id;
  rec.body_name = ca.body_name;
  rec.body = ca.body;
  rec.epoch = Epoch::from_mjd_tdb(ca.t_ca);
  rec.miss_distance_au = ca.distance_au;
  rec.miss_distance_km = ca.distance_au * kAuKilometres;
  rec.effective_radius_au = radius;
  rec.effective_radius_km = radius * kAuKilometres;
  rec.sigma_distance_au = sigma;
  rec.sigma_distance_km = sigma * kAuKilometres;
  rec.ip_linear = ip_linear;
  rec.relative_velocity_au_day = ca.relative_speed;
  rec.gradient = gradient;
  return rec;
}

}  // namespace detail

#define TRELLINE_DECLARE_COMPUTE_IP_JET1(T)                                                                    \
  extern template LinearImpactOutput compute_ip_jet1<T::n>(                                                   \
      const LinearImpactPass<T::n>&, const PropagationConfig&, std::vector<events::DetectedCloseApproach<T>>&&, \
      std::vector<KeyholeSample>&);
QUENNIC_JET1_TYPES(TRELLINE_DECLARE_COMPUTE_IP_JET1)
#undef TRELLINE_DECLARE_COMPUTE_IP_JET1

}  // namespace trelline
