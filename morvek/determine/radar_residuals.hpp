// The fitted orbit confronted with an object's radar observations: one
// residual row per delay or Doppler measurement, with its chi-square, its
// tail probability and, when the fit's state covariance can be inverted, the
// influence of that measurement on the state (leverage, information loss,
// Cook's distance, fractional information); and the reduced chi-squares of
// the radar data, of the optical data and of both, which decide whether a
// state-only fit must be escalated.
//
// One scalar measurement with partials h (by the Cartesian state at the
// orbit epoch) and variance s^2 carries the information O = w h h^T, w =
// 1/s^2. With N = C^-1 the information of the fit and C' = N^-1:
//   leverage q = w h^T C' h,
//   information loss = ln|det N| - ln|det(N - O)|,
//   Cook's distance = q (r / (1 - q))^2 / 6 (r the raw residual),
//   fractional information = tr(C' O).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "morvek/results/residual.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The reduced chi-squares the escalation test compares with its threshold;
// the same three quantities a stalled fit reports.
struct ChiSquareSummary {
  // Mean chi-square of the radar rows whose chi-square is finite; absent
  // when there is none.
  std::optional<double> radar_reduced_chi2;
  // (optical chi2 + radar chi2 sum) / (optical dof + radar count); NaN when
  // the denominator is 0.
  double reduced_chi2 = 0.0;
  // The fit statistics' own value (optical residuals only).
  double optical_reduced_chi2 = 0.0;
};

// The information of one scalar measurement: element (i, j) is
// h_i * (w * h_j).
trelline::Matrix6 weighted_outer_product_6(double w, const std::array<double, 6>& h) noexcept;

// One row per radar observation, in input order, predicted from orbit 0 of
// `orbit`. `radar` must have been built from exactly `radar_observations`
// (same length and order; kinds 0 delay, 1 Doppler): anything else is a
// caller's fault and throws trelline::FatalError. `state_covariance` is the
// fit's 6x6 Cartesian state covariance, in the frame of the orbit record.
// The configuration's pre-built force model is used when it was built from
// exactly this data with the fit's frame, tier and divisor (and then must
// not be stale); otherwise a force model is built for the call. A failing
// build or prediction is returned as the OdError its message classifies to,
// with no row.
trelline::Result<std::vector<ObservationResidual>, OdError> evaluate_radar_residuals(
    const trelline::Orbits& orbit, std::span<const FitObservation> radar_observations, const RadarInputs& radar,
    const trelline::Matrix6& state_covariance, const trelline::EphemerisData& data, const ODConfig& config);

// The radar, optical and combined reduced chi-squares of `result` with
// these radar observations. Without radar observations nothing is
// evaluated; otherwise an evaluation failure is returned as is.
trelline::Result<ChiSquareSummary, OdError> summarize_chi_square(const ODResult& result,
                                                                 std::span<const FitObservation> radar_observations,
                                                                 const RadarInputs& radar,
                                                                 const trelline::EphemerisData& data,
                                                                 const ODConfig& config);

}  // namespace morvek
