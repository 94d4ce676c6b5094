/*
 * Picks at run time the compiled pipeline instance that matches the layout's width. A switch turns
 * the width into a template argument, and a helper then cuts the 17x17 joint down to that width,
 * bundles it with the state covariance and the layout, and runs the pipeline on the bundle.
 * Results go into the caller's accumulators, and the pipeline's own result is returned unchanged.
 */
#include "trelline/propagation/first_order.hpp"

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

template <int N>
Result<Unit, PropagationError> run_block(const PipelineInputs& in, const Matrix17& joint,
                                         const Matrix6& state_covariance, bool has_covariance,
                                         const WideLayout& layout, PropagationContext& context,
                                         const PropagationConfig& config, OrbitAccumulators& out) {
  FirstOrderCovariance<N> cov;
  // Only the top-left N x N block is copied: for N = 7 that is 49 of the 289 entries.
  for (int i = 0; i < N; ++i) {
    for (int k = 0; k < N; ++k) cov.joint[i][k] = joint[i][k];
  }
  cov.state_covariance = state_covariance;
  cov.has_covariance = has_covariance;
  cov.layout = layout;
  return run_first_order_pipeline<N>(in, cov, context, config, out);
}

}  // namespace

Result<Unit, PropagationError> run_first_order_pipeline_of_width(const PipelineInputs& in, const Matrix17& joint,
                                                                 const Matrix6& state_covariance, bool has_covariance,
                                                                 const WideLayout& layout,
                                                                 PropagationContext& context,
                                                                 const PropagationConfig& config,
                                                                 OrbitAccumulators& out) {
#define TRELLINE_FIRST_ORDER_CASE(T) \
  case T::n:                         \
    return run_block<T::n>(in, joint, state_covariance, has_covariance, layout, context, config, out);
  switch (layout.width) {
    QUENNIC_JET1_TYPES(TRELLINE_FIRST_ORDER_CASE)
    default:
      break;
  }
#undef TRELLINE_FIRST_ORDER_CASE
  // Reached only when no case matched, since each case returns.
  throw FatalError(text::format("the first-order pipeline has no instance of width {}", layout.width));
}

}  // namespace trelline
