// The first-order engine over Jet1<15>: the pipeline and the observer handle
// (states with partials and observables); compiled only with every jet
// width. One unit per width, so the engine's headers are parsed once per
// width rather than once per part.
#include "trelline/propagation/first_order_impl.hpp"
#include "trelline/propagation/trajectory_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
namespace trelline {

template Result<Unit, PropagationError> run_first_order_pipeline<15>(const PipelineInputs&,
                                                                     const FirstOrderCovariance<15>&,
                                                                     PropagationContext&, const PropagationConfig&,
                                                                     OrbitAccumulators&);
template class FirstOrderTrajectory<15>;

}  // namespace trelline
#endif
