// What a refine or an evaluation of one known orbit fits: the optical
// observations with their observers, and a row for every observation set
// aside on the way (radar, occultations, stations without an observer).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "morvek/debiasing.hpp"
#include "morvek/fit_observation.hpp"
#include "morvek/observations/observation.hpp"
#include "morvek/od_error.hpp"
#include "morvek/results/residual.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/result.hpp"

namespace morvek {

struct PreparedFitInputs {
  // The optical observations that enter the fit, in input order.
  std::vector<FitObservation> fit_observations;
  // One per fit observation.
  std::vector<trelline::Observer> observers;
  // One row per observation set aside: observer failures, then radar, then
  // occultation, then the observations dated before 1960, each in input order.
  std::vector<ObservationResidual> unevaluated;
  // What was left out, in words.
  std::vector<std::string> warnings;
};

// The reported-sigma check, the conversion (radar and occultation records
// set apart), the optional star-catalogue debiasing of the optical
// observations (`table` null: none) and the observers; the first failure
// ends it.
trelline::Result<PreparedFitInputs, OdError> prepare_fit_inputs(std::span<const Observation> observations,
                                                                const trelline::EphemerisData& data,
                                                                const DebiasingTable* table);

// `residuals` with copies of `extra` appended, then stably sorted by epoch:
// rows of one epoch keep their order, fitted rows ahead of appended ones.
std::vector<ObservationResidual> extend_residuals_cloned(std::vector<ObservationResidual> residuals,
                                                         std::span<const ObservationResidual> extra);

}  // namespace morvek
