// The higher-order pipeline over Jet2<9>.
#include "trelline/propagation/higher_order_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
namespace trelline {

// Instantiates the pipeline over Jet2<9>, whose run records no bifurcations and keeps no jet
// segments; without QUENNIC_ALL_JET_TYPES nothing is instantiated.
template Result<Unit, PropagationError> run_higher_order_pipeline<quennic::Jet2<9>>(
    const PipelineInputs&, const HigherOrderCovariance<quennic::Jet2<9>::n>&, PropagationContext&,
    const PropagationConfig&, OrbitAccumulators&);

}  // namespace trelline
#endif
