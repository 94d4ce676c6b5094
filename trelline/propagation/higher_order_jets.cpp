// The second- and third-order pipelines over every jet type of the build,
// in one unit: their shared headers cost more to parse than one instance
// costs to compile, so they are parsed once rather than once per jet type.
#include "trelline/propagation/higher_order_impl.hpp"
#include "trelline/propagation/higher_order_jets.hpp"

namespace trelline {

#define TRELLINE_HIGHER_ORDER_PIPELINE(J)                                                                      \
  template Result<Unit, PropagationError> run_higher_order_pipeline<J>(                                        \
      const PipelineInputs&, const HigherOrderCovariance<J::n>&, PropagationContext&, const PropagationConfig&, \
      OrbitAccumulators&);
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_HIGHER_ORDER_PIPELINE)
#undef TRELLINE_HIGHER_ORDER_PIPELINE

}  // namespace trelline
