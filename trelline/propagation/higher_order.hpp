// The second- and third-order pipelines: the orbit carried as jets of order
// 2 or 3 over the six initial Cartesian components, or over those and the
// Marsden parameters A1, A2, A3 (variables 6, 7, 8), so every epoch gets
// its state transition matrix and tensors besides the state.
//
// The legs, the coincidence rule and the stop check are those of the other
// pipelines (pipeline.hpp). Per integrated span, in this order: the events;
// the fold and cusp check of the close approaches (not over nine second-
// order variables); their close-approach and impact records; each dense
// segment reduced to first order at once (a third-order segment is large)
// and offered to the store under the retention rule, the six-variable
// second-order run also keeping the jet segment itself. Per epoch: the row
// (first-order covariance; over nine variables also the extended
// covariance of A1..A3), then the sensitivity row with the derivative
// arrays of the order. No wide borders. After both legs: the backward
// events turned forward, the diagnostics series over the kept step states
// (six-variable second order), and the trajectory of the reduced segments
// when dense output or an internal trajectory is asked.
//
// Each run keeps its integrator and its output record on the heap: a
// nine-variable third-order jet is 220 doubles, and a one-orbit batch runs
// on the caller's thread, whose stack may be small.
#pragma once

#include "quennic/linalg/generic.hpp"
#include "trelline/errors.hpp"
#include "trelline/propagation/higher_order_jets.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The covariance side of one run over N = 6 or 9 variables.
template <int N>
struct HigherOrderCovariance {
  // The covariance of the jet variables: the 6x6 state covariance, or the
  // 9x9 joint of state and A1..A3.
  quennic::Matrix<N> joint{};
  Matrix6 state_covariance{};
  // Nine variables: the layout whose Marsden columns are seeded into the
  // force model for the run.
  WideLayout layout;
};

// The pipeline over jet type J (one of TRELLINE_HIGHER_PIPELINE_JETS).
// Appends to `out` as the first-order pipeline does; an integration failure
// is the orbit's error with everything appended before it left in place.
template <class J>
Result<Unit, PropagationError> run_higher_order_pipeline(const PipelineInputs& in,
                                                         const HigherOrderCovariance<quennic::JetTraits<J>::n>& cov,
                                                         PropagationContext& context,
                                                         const PropagationConfig& config, OrbitAccumulators& out);

// The six- or nine-variable instance of order 2 or 3 by the width of
// `layout` (6 without solved parameters, 9 with A1..A3), with the state
// covariance and, for nine, the top-left block of the 17x17 joint. An
// instance this build does not have is refused as not implemented.
Result<Unit, PropagationError> propagate_second_order(const PipelineInputs& in, const Matrix6& state_covariance,
                                                      const Matrix17& joint, const WideLayout& layout,
                                                      PropagationContext& context, const PropagationConfig& config,
                                                      OrbitAccumulators& out);
Result<Unit, PropagationError> propagate_third_order(const PipelineInputs& in, const Matrix6& state_covariance,
                                                     const Matrix17& joint, const WideLayout& layout,
                                                     PropagationContext& context, const PropagationConfig& config,
                                                     OrbitAccumulators& out);

#define TRELLINE_DECLARE_HIGHER_ORDER(T)                                                                      \
  extern template Result<Unit, PropagationError> run_higher_order_pipeline<T>(                               \
      const PipelineInputs&, const HigherOrderCovariance<T::n>&, PropagationContext&, const PropagationConfig&, \
      OrbitAccumulators&);
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_DECLARE_HIGHER_ORDER)
#undef TRELLINE_DECLARE_HIGHER_ORDER

}  // namespace trelline
