// The first-order engine over Jet1<6>: the pipeline and the observer handle
// (states with partials and observables). One unit per width, so the
// engine's headers are parsed once per width rather than once per part.
#include "trelline/propagation/first_order_impl.hpp"
#include "trelline/propagation/trajectory_impl.hpp"

namespace trelline {

template Result<Unit, PropagationError> run_first_order_pipeline<6>(const PipelineInputs&,
                                                                    const FirstOrderCovariance<6>&,
                                                                    PropagationContext&, const PropagationConfig&,
                                                                    OrbitAccumulators&);
template class FirstOrderTrajectory<6>;

}  // namespace trelline
