#include "morvek/od/fit_problem.hpp"

#include <algorithm>


#include "morvek/od/fit_problem_impl.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

// The fit's fixed propagation recipe: ecliptic J2000 integration with the
// divisor 1000, GR15 with cached steps, light times to 1e-13 day in at
// least 8 iterations, no diagnostics.
trelline::EphemerisConfig fit_propagation_settings(const ODConfig& config) {
  trelline::EphemerisConfig e;
  e.force_model = config.force_model;
  e.frame = trelline::Frame::EclipticJ2000;
  e.excluded_perturbers = config.excluded_perturbers;
  e.integration.integrator = trelline::IntegratorMethod::GR15;
  e.integration.epsilon = config.epsilon;
  e.integration.encounter_timescale_divisor = 1000.0;
  e.integration.max_steps = 10'000'000;
  e.integration.max_dense_steps = 100'000;
  e.integration.cache_integrator_steps = true;
  e.integration.origin_switching_enabled = config.origin_switching_enabled;
  e.integration.origin_switching_hysteresis = config.origin_switching_hysteresis;
  e.max_light_time_iterations = std::max<std::uint64_t>(config.max_light_time_iterations, 8);
  e.light_time_tolerance_days = 1e-13;
  e.compute_diagnostics = false;
  e.num_threads = 0;
  return e;
}

}  // namespace

FitSettings fit_settings(const ODConfig& config) {
  FitSettings s;
  s.propagation = fit_propagation_settings(config);
  s.prebuilt = config.prebuilt_system;
  s.policy = config.linear_cache;
  return s;
}

namespace fit_problem_detail {

std::string weight_matrix_text(std::size_t index, const Matrix2& w) {
  return trelline::text::format(
      "observation {} has non-positive-definite weight matrix: [[{}, {}], [{}, {}]] — upstream weight computation "
      "produced an invalid result",
      index, w[0], w[1], w[2], w[3]);
}

}  // namespace fit_problem_detail

}  // namespace morvek
