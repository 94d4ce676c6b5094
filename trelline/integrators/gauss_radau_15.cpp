// The GR15 step controller and the plain-double stepper.
#include "trelline/integrators/gauss_radau_15_impl.hpp"

namespace trelline {

Gr15Decision gr15_control(const Gr15Config& config, double err, double error_ratio_prev, double dt,
                          double encounter_timescale) {
  Gr15Decision d;
  d.ratio = std::fmax(err / config.epsilon, 1e-300);
  const double floor = std::fmax(encounter_timescale, config.dt_min);
  const double length = std::fabs(dt);
  double growth = 4.0;
  if (err == 0.0) {
    d.keep_ratio = true;
  } else {
    const double f_reject = std::pow(d.ratio, -1.0 / 7.0);
    growth = std::fmin(std::pow(d.ratio, -config.pi_alpha) * std::pow(error_ratio_prev, config.pi_beta), 4.0);
    // A step at or below the floor stands whatever its error: the sequence
    // of retries, each under a quarter of the last, ends there at the latest.
    if (f_reject < 0.25 && length > floor) {
      const double c = std::fmin(std::fmax(length * f_reject, floor), config.dt_max);
      d.accept = false;
      d.dt = std::isfinite(c) && c > 0.0 ? c : floor;
      return d;
    }
    d.over_tolerance_at_floor = f_reject < 0.25;
  }
  d.accept = true;
  d.dt = std::fmin(std::fmax(length * growth, floor), config.dt_max);
  return d;
}

TRELLINE_INSTANTIATE_GR15(double)

}  // namespace trelline
