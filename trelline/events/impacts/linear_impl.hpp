// The first-order pass over a run's detections, generic over the jet width;
// included only by the file that instantiates it.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "quennic/quennic.hpp"
#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/impacts/target_plane.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

template <int N>
LinearImpactOutput compute_ip_jet1(const LinearImpactPass<N>& pass, const PropagationConfig& config,
                                   std::vector<events::DetectedCloseApproach<quennic::Jet1<N>>>&& detections,
                                   std::vector<KeyholeSample>& keyholes) {
  using J = quennic::Jet1<N>;
  // Taking the list over first leaves the caller's vector empty even when a FatalError ends the
  // loop early.
  const std::vector<events::DetectedCloseApproach<J>> consumed = std::move(detections);
  detections.clear();
  // "Jet1<N>" for the invariant text; short enough to stay off the heap.
  static_assert(N < 100);
  std::string instance = "Jet1<";
  // The tens digit is written only when there is one: N = 6 gives "Jet1<6>", N = 17 gives
  // "Jet1<17>".
  if (N >= 10) instance += static_cast<char>('0' + N / 10);
  instance += static_cast<char>('0' + N % 10);
  instance += '>';
  LinearImpactOutput out;
  for (const events::DetectedCloseApproach<J>& ca : consumed) {
    if (!pass.request.keeps(ca.body)) continue;
    out.close_approaches.push_back(close_approach_row(pass.request, ca, instance));
    // The close-approach row is already stored here, so turning impacts off drops the impact
    // records and the keyhole samples but not the rows.
    if (!pass.impacts) continue;

    const double d = ca.distance_au;
    const std::array<J, 3>& r = ca.nearest_state.position;
    // d_|r|/dp_j = rhat . dr/dp_j: the partials at the nearer step end, the
    // direction at t_ca.
    const auto distance_gradient = [&](const std::array<double, 3>& rhat) {
      std::array<double, N> g{};
      for (int j = 0; j < N; ++j) {
        // Gradient column j sits grad_offset places into the coefficient array, after the jet's
        // value.
        const int c = J::grad_offset + j;
        g[j] = rhat[0] * r[0].c[c] + rhat[1] * r[1].c[c] + rhat[2] * r[2].c[c];
      }
      return g;
    };
    // A zero d makes these quotients non-finite; both users of rhat below test d first.
    const std::array<double, 3> rhat = {ca.relative_position[0] / d, ca.relative_position[1] / d,
                                        ca.relative_position[2] / d};

    // An entered passage: its record comes from the target plane.
    const auto plane = ca.entry ? target_plane(*ca.entry) : std::nullopt;
    if (ca.body_radius && plane) {
      // The target-plane record takes one fixed size for every width, so N must not exceed 17;
      // narrower passes leave the remaining rows and columns zero.
      std::array<std::array<double, 17>, 17> p{};
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) p[i][j] = pass.joint_covariance[i][j];
      }
      out.impacts.push_back(entered_impact_record(ca, target_plane_map(*plane), p, pass.state_covariance,
                                                  pass.request.orbit_id, pass.request.object_id));
    } else if (ca.body_radius) {
      const double radius = *ca.body_radius;
      std::array<double, 6> gradient6{};
      double sigma = 0.0;
      double ip = 1.0;
      // The negated test sends a NaN distance into the computation instead of leaving it with the
      // certain-hit defaults above.
      if (!(d < 1e-30)) {
        const double norm2 = rhat[0] * rhat[0] + rhat[1] * rhat[1] + rhat[2] * rhat[2];
        // A relative position twice as long as d gives norm2 = 4 and throws; the tolerance only
        // absorbs rounding.
        if (std::fabs(norm2 - 1.0) > 1e-10) {
          throw FatalError(text::format(
              "compute_ip_jet1: r_hat is not unit-norm (‖r_hat‖² = {} ≠ 1) — ca.relative_position and "
              "ca.distance_au are inconsistent at the CA detector level (ca.t_ca = {}, body = {})",
              norm2, ca.t_ca, ca.body));
        }
        const std::array<double, N> g = distance_gradient(rhat);
        double variance = 0.0;
        // The sum runs over all N columns, so solved parameters widen sigma. With unit gradients
        // and variances 1 (state) and 3 (parameter), sigma is 2, while the six-column kappa below
        // sees only the 1.
        for (int i = 0; i < N; ++i) {
          for (int j = 0; j < N; ++j) variance += g[i] * pass.joint_covariance[i][j] * g[j];
        }
        sigma = standard_deviation(variance);
        ip = linear_impact_probability(d, radius, sigma);
        for (int j = 0; j < 6; ++j) gradient6[j] = g[j];
      }
      out.impacts.push_back(
          detail::impact_record(ca, pass.request.orbit_id, pass.request.object_id, radius, sigma, ip, gradient6));
    }

    // This runs after either kind of impact record and also for a body without a radius, whose q
    // is then 0. A NaN d fails the test and yields no sample.
    if (config.diagnostics.keyholes && d >= 1e-30) {
      const double radius_squared = ca.body_radius ? *ca.body_radius * *ca.body_radius : 0.0;
      const double q = d > 1e-30 ? radius_squared / d : 0.0;
      const std::array<double, N> g = distance_gradient(rhat);
      Vector6 g6{};
      for (int j = 0; j < 6; ++j) g6[j] = g[j];
      double variance = 0.0;
      double g6_norm2 = 0.0;
      for (int i = 0; i < 6; ++i) {
        g6_norm2 += g6[i] * g6[i];
        for (int j = 0; j < 6; ++j) variance += g6[i] * pass.state_covariance[i][j] * g6[j];
      }
      // With d = 1 and a unit gradient, variance 4 gives kappa = 2 and an event, while variance 1
      // gives exactly 1 and none. A NaN kappa also raises no event, but its sample is still stored
      // with the flag false.
      const double kappa = std::sqrt(g6_norm2) * standard_deviation(variance) / d;
      if (kappa > 1.0) {
        out.keyhole_events.push_back(EventRecord::make<events::EventKind::Keyhole>(
            pass.request.orbit_id, pass.request.object_id, ca.body_name, Epoch::from_mjd_tdb(ca.t_ca), ca.body,
            event_payload::Keyhole{kappa, q * kAuKilometres}));
      }
      // Samples are appended to the caller's vector, which is never cleared here, so earlier
      // entries stay.
      keyholes.push_back(KeyholeSample{pass.request.orbit_id, ca.body, ca.t_ca, d, g6, kappa, q, q * kAuKilometres,
                                       kappa > 1.0});
    }
  }
  return out;
}

}  // namespace trelline
