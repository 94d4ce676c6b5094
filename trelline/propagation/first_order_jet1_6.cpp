// The first-order pipeline over Jet1<6>.
#include "trelline/propagation/first_order_impl.hpp"

namespace trelline {

// Supplies the definition that the extern template declaration in first_order.hpp refers to for
// width 6, where the only columns are the initial state components.
template Result<Unit, PropagationError> run_first_order_pipeline<6>(const PipelineInputs&,
                                                                    const FirstOrderCovariance<6>&,
                                                                    PropagationContext&, const PropagationConfig&,
                                                                    OrbitAccumulators&);

}  // namespace trelline
