// The higher-order pipeline over Jet2<6>.
#include "trelline/propagation/higher_order_impl.hpp"

namespace trelline {

template Result<Unit, PropagationError> run_higher_order_pipeline<quennic::Jet2<6>>(
    const PipelineInputs&, const HigherOrderCovariance<quennic::Jet2<6>::n>&, PropagationContext&,
    const PropagationConfig&, OrbitAccumulators&);

}  // namespace trelline
