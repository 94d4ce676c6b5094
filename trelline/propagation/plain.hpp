// The pipeline of an orbit without uncertainty: plain doubles, no partials.
//
// Each leg is one integration run (the forward one from the start epoch
// through the ascending forward epochs, then a fresh one from the start
// epoch through the descending backward epochs), so the integrator history,
// the detector states and the integration origin carry over from epoch to
// epoch within a leg. After each epoch: the leg's events, the close
// approaches of the bodies the filter keeps, the dense segments under the
// retention rule, then one barycentric row, one placeholder sensitivity row
// and the stop check. A stop that fires on one side ends that leg only: the
// rows of the other side are valid whatever happened after the start.
//
// The events of the backward leg are turned into forward-time events at the
// end. With dense output or cached steps kept (or a trajectory asked for
// internally), the record gets the dense trajectory of both legs.
#pragma once

#include "trelline/errors.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Appends the orbit's rows, sensitivity rows, events, close approaches and
// trajectory to `out`. An integration failure is the orbit's error (its
// integration or DT back-propagation case); a start state the force model
// cannot evaluate is an integration error of the orbit carrying the force
// model's text.
Result<Unit, PropagationError> run_plain_pipeline(const PipelineInputs& in, PropagationContext& context,
                                                  const PropagationConfig& config, OrbitAccumulators& out);

}  // namespace trelline
