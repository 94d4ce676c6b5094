// The prior of a refine fit: an orbit that already carries a state
// covariance and declared force-parameter uncertainties keeps what it knew.
// Its declared covariance becomes a zero-mean Gaussian prior over the fit's
// solved columns (the information matrix the solver adds), plus the blocks
// the consider step reads for parameters that are only considered.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/od/covariance.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/param_layout.hpp"
#include "morvek/od_error.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/result.hpp"

namespace morvek {

// A read-only view of what the first orbit of a collection declares. The
// borrowed pieces live in the collection (and the state covariance in the
// caller), which must outlive the view.
struct DeclaredPriorBlocks {
  bool marsden_covariance_present = false;
  trelline::Matrix3 marsden_covariance{};
  bool dt_variance_present = false;
  double dt_variance = 0.0;
  bool amrat_variance_present = false;
  double amrat_variance = 0.0;
  const trelline::Matrix6* state_covariance = nullptr;
  // One per declared velocity correction, in declaration order.
  std::span<const trelline::Matrix3> correction_covariances;
  const trelline::ExtendedCovariance* extended_covariance = nullptr;
  const trelline::WideCrossCovariance* wide_cross_covariance = nullptr;
};

// One solved column whose prior cross terms were removed because no
// propagation leg crosses its burn window: its posterior can only echo the
// prior, and off-diagonal prior precision would turn that echo into a
// conditional variance.
struct DroppedPriorCrossTerms {
  std::string orbit_id;
  std::size_t slot = 0;     // solved column, 6 to 16
  std::size_t dropped = 0;  // other columns that had a non-zero or NaN cross term with it

  friend bool operator==(const DroppedPriorCrossTerms&, const DroppedPriorCrossTerms&) = default;
};

struct RefinePrior {
  std::size_t width = 6;  // the layout's solved width
  // Prior information over the solved columns in the leading width x width
  // block; zero mean; zeros elsewhere.
  Matrix17 information{};
  // Between considered entries k and j in the layout's `considered` order;
  // zero beyond the count.
  ConsideredMatrix considered_covariance{};
  // Solved column u against considered entry k; zero beyond the width and
  // the count.
  std::array<std::array<double, kMaxParamColumns>, 17> considered_cross{};
  std::size_t considered_count = 0;
  std::vector<DroppedPriorCrossTerms> dropped_cross_terms;

  // The blocks the consider step reads, at the fit's width N (= width).
  template <int N>
  ConsiderPriorTerms<N> consider_terms() const {
    ConsiderPriorTerms<N> out;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) out.information[i][j] = information[i][j];
      out.cross[i] = considered_cross[i];
    }
    out.considered_covariance = considered_covariance;
    out.count = considered_count;
    return out;
  }
  // The solver's prior at width N: centred on the orbit, so a zero mean.
  template <int N>
  Prior<N> fit_prior() const {
    Prior<N> out;
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) out.information[i][j] = information[i][j];
    }
    return out;
  }
};

// What the first orbit of `orbits` declares, with `state_covariance` as its
// state block.
DeclaredPriorBlocks refine_orbit_force_params(const trelline::Orbits& orbits,
                                              const trelline::Matrix6& state_covariance);

// Whether the first orbit correlates its parameters with anything: a
// non-zero (or NaN) state-A cross term of its extended covariance, or a
// non-empty wide cross covariance.
bool orbit_declares_parameter_covariance(const trelline::Orbits& orbits);

// The block-diagonal declared covariance over the declared wide layout:
// the state block, the Marsden block, the DT and AMRAT variances and each
// thrust segment's correction covariance; no cross terms.
Matrix17 refine_prior_layout(const DeclaredPriorBlocks& blocks);

// The declared wide column of a parameter, or SolverContractViolation when
// the parameter is absent or the declared layout has no column for it.
trelline::Result<std::size_t, OdError> declared_column_for(const trelline::WideLayout& declared,
                                                           const std::optional<trelline::ParamColumn>& parameter);

// PriorConstruction: the joint's blocks each invert but the joint does not.
OdError singular_joint_covariance_message();

// The prior of a refine fit of the single orbit of `orbits` over `layout`
// (with its unbracketed flags set), or the first failure met.
trelline::Result<RefinePrior, OdError> assemble_refine_prior(const trelline::Orbits& orbits,
                                                             const std::string& orbit_id,
                                                             const ParamLayout& layout);

}  // namespace morvek
