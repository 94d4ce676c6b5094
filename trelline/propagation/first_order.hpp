// The first-order pipeline: the orbit carried as first-order jets over its
// N wide parameters (the six initial Cartesian components, then the solved
// force parameters in wide-layout order), so every row gets its propagated
// covariance, state transition matrix and N-column Jacobian.
//
// The legs, the coincidence rule, the events, the dense segments and the
// stop check follow the plain pipeline (plain.hpp). Per epoch, in this
// order: the state row (with its covariance J P J^T in correlation form and,
// with A1..A3 solved, its extended covariance), the wide border, the
// sensitivity row, then the stop check; so the three lists always have one
// entry per row. Per span, the close approaches get their linear impact
// probability and the capture events their Jacobi-constant uncertainty.
// After both legs: the backward events turned forward, the sensitivity and
// Lyapunov series over the cached step states when asked, and the
// trajectory of the retained segments when dense output (or an internal
// trajectory) is asked.
//
// One instance per width of QUENNIC_JET1_TYPES, each in its own
// translation unit (first_order_width_*.cpp).
#pragma once

#include <cstddef>

#include "quennic/linalg/generic.hpp"
#include "quennic/number_types.hpp"
#include "trelline/errors.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The covariance side of one first-order run.
template <int N>
struct FirstOrderCovariance {
  // The joint of the N wide parameters, wide-layout order (au, au/day,
  // parameter units). All zero for an orbit without a covariance.
  quennic::Matrix<N> joint{};
  // The orbit's 6x6 Cartesian covariance in the integration frame, for the
  // capture and keyhole uncertainties.
  Matrix6 state_covariance{};
  bool has_covariance = false;
  // Width N; solved columns seeded into the force model from it.
  WideLayout layout;
};

// Appends the orbit's rows, wide borders, sensitivity rows, events, close
// approaches, impact records, keyholes, diagnostics series and trajectory
// to `out`. The solved-parameter columns of `cov.layout` are seeded into
// the context for the run and cleared afterwards. An integration failure
// is the orbit's error (its integration or DT back-propagation case), with
// everything appended before it left in place; a start state the force
// model cannot evaluate is an integration error of the orbit carrying the
// force model's text.
template <int N>
Result<Unit, PropagationError> run_first_order_pipeline(const PipelineInputs& in, const FirstOrderCovariance<N>& cov,
                                                        PropagationContext& context, const PropagationConfig& config,
                                                        OrbitAccumulators& out);

// The instance of width `layout.width` (6, 7 or 9 to 17), with the top-left
// block of the 17x17 joint; a width without an instance is a defect of the
// caller (FatalError), which refuses such widths first.
Result<Unit, PropagationError> run_first_order_pipeline_of_width(const PipelineInputs& in, const Matrix17& joint,
                                                                 const Matrix6& state_covariance, bool has_covariance,
                                                                 const WideLayout& layout,
                                                                 PropagationContext& context,
                                                                 const PropagationConfig& config,
                                                                 OrbitAccumulators& out);

#define TRELLINE_DECLARE_FIRST_ORDER(T)                                                                       \
  extern template Result<Unit, PropagationError> run_first_order_pipeline<T::n>(                             \
      const PipelineInputs&, const FirstOrderCovariance<T::n>&, PropagationContext&, const PropagationConfig&, \
      OrbitAccumulators&);
QUENNIC_JET1_TYPES(TRELLINE_DECLARE_FIRST_ORDER)
#undef TRELLINE_DECLARE_FIRST_ORDER

}  // namespace trelline
