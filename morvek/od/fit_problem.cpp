/*
 * Copies a configuration's propagation settings, prebuilt system and cache policy into a problem's
 * settings and words the refusal of a bad weight matrix; neither function depends on the solved
 * width, so one compiled definition serves them all.
 */
#include "morvek/od/fit_problem.hpp"

#include "morvek/od/fit_problem_impl.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

FitSettings fit_settings(const ODConfig& config) {
  FitSettings s;
  s.propagation = config.propagation_config();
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
