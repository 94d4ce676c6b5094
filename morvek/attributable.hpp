// Attributables: a short arc of optical astrometry condensed into right
// ascension, declination and their rates at one reference epoch, with their
// covariance and the observer's state there.
//
// The fit is two unweighted straight lines in time about the midpoint of the
// arc: RA cos(mean Dec) and Dec against t - t_ref. RA is unwrapped first so
// that an arc crossing RA = 0 stays continuous, and the RA line is fitted in
// RA cos(mean Dec) so that both lines are in the same tangent-plane units.
// The covariance is that of unit-variance observations (no weights enter).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "trelline/time/mod.hpp"

namespace morvek {

struct Attributable {
  trelline::Epoch epoch;  // TDB: midpoint of the first and last epoch of the arc
  double ra = 0.0;        // rad, in [0, 2 pi)
  double dec = 0.0;       // rad
  double ra_rate = 0.0;   // rad/day, of RA itself (not of RA cos Dec)
  double dec_rate = 0.0;  // rad/day
  // Unit-weight covariance of (ra, dec, ra_rate, dec_rate), row-major; rad^2,
  // rad^2/day and rad^2/day^2.
  std::array<std::array<double, 4>, 4> covariance{};
  std::array<double, 3> observer_position{};  // au, at `epoch`
  std::array<double, 3> observer_velocity{};  // au/day, at `epoch`
  std::uint64_t n_observations = 0;
  double arc_days = 0.0;  // last epoch minus first epoch

  // Fits the arc: angles in rad as observed, epochs as MJD TDB ascending,
  // observer positions (au) and velocities (au/day) at each epoch, relative
  // to the centre chosen by the caller, equatorial ICRF. Empty when either
  // 2x2 system is singular (for instance every epoch equal). Fewer than two
  // observations or sequences of unequal length are a caller's programming
  // error (trelline::FatalError).
  static std::optional<Attributable> fit(std::span<const double> ra, std::span<const double> dec,
                                         std::span<const double> epochs,
                                         std::span<const std::array<double, 3>> observer_positions,
                                         std::span<const std::array<double, 3>> observer_velocities);
};

// Each component of a sequence of 3-vectors interpolated linearly at t over
// the ascending epochs: the end values outside the covered span, the left
// value on a zero-width interval. The epochs and vectors have the same
// non-zero length (a caller's programming error otherwise).
std::array<double, 3> interpolate_vector_at(std::span<const std::array<double, 3>> vectors,
                                            std::span<const double> epochs, double t);

}  // namespace morvek
