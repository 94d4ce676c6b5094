// The first-order pipeline over Jet1<15>; compiled only with every jet width.
#include "trelline/propagation/first_order_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
namespace trelline {

template Result<Unit, PropagationError> run_first_order_pipeline<15>(const PipelineInputs&,
                                                                    const FirstOrderCovariance<15>&,
                                                                    PropagationContext&, const PropagationConfig&,
                                                                    OrbitAccumulators&);

}  // namespace trelline
#endif
