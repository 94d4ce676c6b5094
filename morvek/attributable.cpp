#include "morvek/attributable.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "quennic/grids.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

std::array<double, 3> interpolate_vector_at(std::span<const std::array<double, 3>> vectors,
                                            std::span<const double> epochs, double t) {
  if (vectors.size() != epochs.size() || epochs.empty()) {
    throw trelline::FatalError("interpolate_vector_at: " + std::to_string(vectors.size()) + " vectors for " +
                               std::to_string(epochs.size()) + " epochs");
  }
  // grid_interpolate reads contiguous ordinates, so each component is laid
  // out on its own; this runs once per arc, never per trial orbit.
  std::vector<double> component(vectors.size());
  std::array<double, 3> out{};
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < vectors.size(); ++i) component[i] = vectors[i][k];
    out[k] = quennic::grid_interpolate(epochs, component, t);
  }
  return out;
}

std::optional<Attributable> Attributable::fit(std::span<const double> ra, std::span<const double> dec,
                                              std::span<const double> epochs,
                                              std::span<const std::array<double, 3>> observer_positions,
                                              std::span<const std::array<double, 3>> observer_velocities) {
  const std::size_t n = ra.size();
  if (dec.size() != n || epochs.size() != n || observer_positions.size() != n || observer_velocities.size() != n) {
    throw trelline::FatalError("Attributable::fit: sequences of unequal length");
  }
  if (n < 2) throw trelline::FatalError("Attributable::fit: an arc needs two observations, got " + std::to_string(n));

  // The mean declination scales RA into tangent-plane units.
  double dec_sum = 0.0;
  for (const double d : dec) dec_sum += d;
  const double c = std::cos(dec_sum / static_cast<double>(n));

  // The reference time is the midpoint of the first and last epochs in
  // input order, not the mean epoch.
  const double t_ref = 0.5 * (epochs[0] + epochs[n - 1]);

  // Unwrap RA against the previous unwrapped value (so a run of
  // small steps across 0 never jumps by 2 pi) and accumulate the sums.
  double unwrapped = ra[0];
  double s_dt = 0.0, s_dt2 = 0.0, s_x = 0.0, s_x_dt = 0.0, s_d = 0.0, s_d_dt = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      double d = std::fmod(ra[i] - unwrapped, kTwoPi);
      if (d > std::numbers::pi) {
        d -= kTwoPi;
      } else if (d <= -std::numbers::pi) {
        d += kTwoPi;
      }
      unwrapped += d;
    }
    const double dt = epochs[i] - t_ref;
    const double x = unwrapped * c;
    s_dt += dt;
    s_dt2 += dt * dt;
    s_x += x;
    s_x_dt += x * dt;
    s_d += dec[i];
    s_d_dt += dec[i] * dt;
  }
  const quennic::Matrix<2> normal{{{static_cast<double>(n), s_dt}, {s_dt, s_dt2}}};

  // Both lines share the normal matrix.
  const auto x_line = quennic::solve_2x2(normal, {s_x, s_x_dt});
  const auto d_line = quennic::solve_2x2(normal, {s_d, s_d_dt});
  if (!x_line || !d_line) return std::nullopt;
  // Covariance of unit-variance observations.
  const auto p = quennic::inverse_2x2(normal);
  if (!p) return std::nullopt;

  Attributable a;
  // RA back from tangent-plane units, reduced to [0, 2 pi).
  a.ra = std::fmod((*x_line)[0] / c, kTwoPi);
  if (a.ra < 0.0) a.ra += kTwoPi;
  a.ra_rate = (*x_line)[1] / c;
  a.dec = (*d_line)[0];
  a.dec_rate = (*d_line)[1];
  const double c2 = c * c;
  const auto& pm = *p;
  a.covariance = {{{pm[0][0] / c2, 0.0, pm[0][1] / c2, 0.0},
                   {0.0, pm[0][0], 0.0, pm[0][1]},
                   {pm[1][0] / c2, 0.0, pm[1][1] / c2, 0.0},
                   {0.0, pm[1][0], 0.0, pm[1][1]}}};
  // The observer state at the reference epoch.
  a.observer_position = interpolate_vector_at(observer_positions, epochs, t_ref);
  a.observer_velocity = interpolate_vector_at(observer_velocities, epochs, t_ref);
  a.epoch = trelline::Epoch::from_mjd_tdb(t_ref);
  a.n_observations = n;
  a.arc_days = epochs[n - 1] - epochs[0];
  return a;
}

}  // namespace morvek
