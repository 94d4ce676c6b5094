/*
 * Turns the run-time width of a solved set into a compile-time jet type and starts the matching
 * higher-order pipeline. Both entry points check the width first, then branch on it, and the
 * chosen branch copies the covariance into a fixed-size block before handing over. The inputs,
 * context, configuration and accumulators pass through untouched. A bad width throws, while a
 * width this build leaves out comes back as an ordinary error.
 */
#include "trelline/propagation/higher_order.hpp"

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

template <class J>
Result<Unit, PropagationError> run_block(const PipelineInputs& in, const Matrix6& state_covariance,
                                         const Matrix17& joint, const WideLayout& layout, PropagationContext& context,
                                         const PropagationConfig& config, OrbitAccumulators& out) {
  constexpr int N = quennic::JetTraits<J>::n;
  HigherOrderCovariance<N> cov;
  // Takes the top-left block of the 17x17 joint: rows and columns 0 to 5 for six variables, 0 to 8
  // for nine. N comes from J alone, so the caller must pick J to match layout.width.
  for (int i = 0; i < N; ++i) {
    for (int k = 0; k < N; ++k) cov.joint[i][k] = joint[i][k];
  }
  cov.state_covariance = state_covariance;
  cov.layout = layout;
  return run_higher_order_pipeline<J>(in, cov, context, config, out);
}

// A width outside {6, 9} never reaches these pipelines: the entry refuses
// other solved sets first.
void check_width(const WideLayout& layout, const char* pipeline) {
  // Must run before any branch on width: the callers treat whatever is not 6 as 9, so a width of 7
  // would otherwise run with nine variables.
  if (layout.width != 6 && layout.width != 9) {
    throw FatalError(text::format("the {} pipeline has no instance of width {}", pipeline, layout.width));
  }
}

// Both calls are compiled out when all jet types are built, hence maybe_unused.
[[maybe_unused]] PropagationError not_in_this_build(const char* jet, const char* pipeline) {
  return PropagationError::not_implemented(text::format(
      "the {} {} pipeline in this build, which keeps one jet width per order (TARSEL_ALL_JET_WIDTHS=OFF)", jet,
      pipeline));
}

}  // namespace

Result<Unit, PropagationError> propagate_second_order(const PipelineInputs& in, const Matrix6& state_covariance,
                                                      const Matrix17& joint, const WideLayout& layout,
                                                      PropagationContext& context, const PropagationConfig& config,
                                                      OrbitAccumulators& out) {
  check_width(layout, "second-order");
  if (layout.width == 6) {
    return run_block<quennic::Jet2<6>>(in, state_covariance, joint, layout, context, config, out);
  }
#if QUENNIC_ALL_JET_TYPES
  return run_block<quennic::Jet2<9>>(in, state_covariance, joint, layout, context, config, out);
#else
  // Only nine variables can be refused here, since the six-variable case has already returned.
  return err(not_in_this_build("Jet2<9>", "second-order"));
#endif
}

Result<Unit, PropagationError> propagate_third_order(const PipelineInputs& in, const Matrix6& state_covariance,
                                                     const Matrix17& joint, const WideLayout& layout,
                                                     PropagationContext& context, const PropagationConfig& config,
                                                     OrbitAccumulators& out) {
  check_width(layout, "third-order");
#if QUENNIC_ALL_JET_TYPES
  if (layout.width == 6) {
    return run_block<quennic::Jet3<6>>(in, state_covariance, joint, layout, context, config, out);
  }
  return run_block<quennic::Jet3<9>>(in, state_covariance, joint, layout, context, config, out);
#else
  // Without all jet types neither third-order width runs, so the width only selects the name in
  // the message.
  return err(not_in_this_build(layout.width == 6 ? "Jet3<6>" : "Jet3<9>", "third-order"));
#endif
}

}  // namespace trelline
