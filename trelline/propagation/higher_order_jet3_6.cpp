// The higher-order pipeline over Jet3<6>.
#include "trelline/propagation/higher_order_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
namespace trelline {

// Instantiates the pipeline over Jet3<6>, whose epochs pass through third_order_output into
// push_third_order; without QUENNIC_ALL_JET_TYPES nothing is instantiated.
template Result<Unit, PropagationError> run_higher_order_pipeline<quennic::Jet3<6>>(
    const PipelineInputs&, const HigherOrderCovariance<quennic::Jet3<6>::n>&, PropagationContext&,
    const PropagationConfig&, OrbitAccumulators&);

}  // namespace trelline
#endif
