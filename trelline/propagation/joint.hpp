// The integration state of one orbit and the joint covariance of its state
// and solved parameters.
//
// An orbit may solve, besides its six state components, for the Marsden
// coefficients A1..A3, the delay DT, the area-to-mass ratio AMRAT and one
// velocity correction (x, y, z) per thrust segment. Every matrix covering
// state and parameters together uses one column order, the wide layout:
//   slots 0..5   x, y, z, vx, vy, vz
//   6, 7, 8      A1, A2, A3 (when the Marsden block is solved)
//   9            DT (only together with the Marsden block)
//   next         AMRAT
//   next 3k..    thrust segment k, axes x, y, z
// The slots are consecutive from 6 up to width - 1. The joint is always a
// full 17x17 matrix, row-major by slot; entries at slots >= width are zero.
//
// The joint is validated in the orbit's own coordinates (where the caller's
// numbers are) and, when the caller hands the Jacobian J of its conversion,
// returned in the integration coordinates: the state block becomes J P J^T
// through the converted covariance, and every state-parameter cross term c
// becomes J c. Parameter blocks and parameter-pair terms are unchanged.
//
// Validation, in order: no carrier term may duplicate a covariance that has
// its own home; every carrier column must have a slot; every row must be
// finite, with a non-negative variance, and a zero-variance row must be all
// zero; and the correlation matrix of the positive-variance slots, with 1e-9
// added to its diagonal, must have a Cholesky factor (so exactly correlated
// parameters pass, and a correlation above 1 by 1e-6 does not).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/errors.hpp"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/sensitivity.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The column budget of every wide matrix.
inline constexpr std::size_t kMaxWide = 17;

// The 6x3 covariance of the state (rows) with A1, A2, A3 (columns).
using MarsdenCross = std::array<std::array<double, 3>, 6>;
// The 9x9 covariance of the state followed by A1..A3.
using Matrix9 = std::array<std::array<double, 9>, 9>;

// --- the integration state --------------------------------------------------------

// The orbit as a Cartesian state in `frame` relative to `origin`, with its
// covariance and extended covariance carried through the conversion, and the
// 6x6 Jacobian of the conversion (the identity when the orbit has no
// covariance or needs no conversion). The epoch and its scale are kept. The
// cache is the caller's per-orbit scratch; give each orbit a fresh one.
Result<TransformResult, CoordinateError> to_integration_state(const Coordinates& coordinates, Frame frame,
                                                              const Origin& origin, TransformCache& cache);

// --- layout and blocks --------------------------------------------------------------

struct WideLayout {
  std::optional<std::array<std::size_t, 3>> marsden_slot;  // always 6, 7, 8
  std::optional<std::size_t> dt_slot;                       // always 9
  std::optional<std::size_t> amrat_slot;
  std::vector<std::array<std::size_t, 3>> thrust_slots;  // x, y, z per segment
  std::size_t width = 6;

  // The parameter column at a slot; nothing for a state slot or a slot the
  // layout does not use.
  std::optional<ParamColumn> column_at(std::size_t slot) const;
  // The slot of a column; nothing when the layout has none for it (also for
  // a Marsden index or thrust axis above 2).
  std::optional<std::size_t> slot_of(const ParamColumn& column) const;
  // The solved-parameter columns in slot order: A1..A3, DT, AMRAT, then each
  // thrust segment's x, y, z.
  std::vector<ParamColumn> param_columns() const;

  bool operator==(const WideLayout&) const = default;
};

// The layout of an orbit solving for the Marsden block, DT, AMRAT and
// `n_thrust` thrust corrections. A DT request without the Marsden block gets
// no column. No width bound is imposed: callers refuse width > kMaxWide.
WideLayout wide_layout(bool marsden, bool dt, bool amrat, std::size_t n_thrust);

// One solved parameter's own covariance on the joint's diagonal: a scalar
// block (DT, AMRAT) uses values[0] at (slot, slot); a 3x3 block (Marsden,
// thrust segment) gives rows and columns slot..slot+2 row-major.
struct ParamBlock {
  std::size_t slot = 0;
  bool scalar = false;
  std::array<double, 9> values{};
  bool operator==(const ParamBlock&) const = default;
};

// The joint from the state covariance and the blocks (later blocks
// overwrite earlier ones), plus the state-Marsden cross block when the
// layout has the Marsden slots (ignored otherwise). Every block must fit
// below slot 17 (FatalError otherwise).
Matrix17 joint_from_blocks(const Matrix6& state, const std::vector<ParamBlock>& blocks,
                           const std::optional<MarsdenCross>& cross, const WideLayout& layout);

// joint_from_blocks, then the carrier's state-parameter vectors written into
// the row and column of their slot and its pair terms at (a, b) and (b, a).
// Every carrier column must have a slot (FatalError otherwise).
Matrix17 joint_with_carrier(const Matrix6& state, const std::vector<ParamBlock>& blocks,
                            const std::optional<MarsdenCross>& cross, const WideCrossCovariance* carrier,
                            const WideLayout& layout);

// --- names in messages ----------------------------------------------------------------

// The display name of the column at `slot`, or "slot {}" when there is none.
std::string wide_column_label(const std::optional<ParamColumn>& column, std::size_t slot);
// The name of joint entry (row, column): "base[i][k]", "cross[s][k]",
// "state↔{name}[s]", "params[k][l]", "var({name})", "{name}↔{name}".
std::string joint_entry_label(const WideLayout& layout, std::size_t row, std::size_t column);

// --- the carrier's duplicated terms ---------------------------------------------------

// A carrier entry duplicating a covariance that has a home elsewhere.
struct DoubleHome {
  enum class Kind : std::uint8_t {
    Marsden,        // state↔A{k} or A{k}↔A{l}: belongs to the extended covariance
    ThrustSegment,  // two axes of one segment: belongs to its 3x3 block
    Variance,       // a column paired with itself
  };
  Kind kind = Kind::Marsden;
  std::string label;         // "state↔A1", "A1↔A2", "thrust[0].x↔thrust[0].y"; Variance: the column name
  std::size_t segment = 0;   // ThrustSegment only
  // The reason shown inside the wide-duplicate error.
  std::string reason() const;
  bool operator==(const DoubleHome&) const = default;
};

// The first offending entry: state-parameter entries first, then pairs,
// each in key order; nothing when the carrier has none.
std::optional<DoubleHome> find_double_home(const WideCrossCovariance& carrier);

// --- errors and checks ----------------------------------------------------------------

// Nothing when the orbit has a Marsden covariance, else the DT configuration
// error. Called for an orbit carrying a DT variance, before its layout.
std::optional<PropagationError> dt_without_marsden_error(const std::string& orbit_id, bool has_marsden);

// The row checks of the joint on the first `width` rows and columns: finite
// entries, non-negative variances, zero-variance rows all zero. Fills
// `active` with the positive-variance slots in order when given.
std::optional<PropagationError> check_joint_rows(const std::string& orbit_id, const Matrix17& joint,
                                                 const WideLayout& layout,
                                                 std::vector<std::size_t>* active = nullptr);

// The same row checks on the 6x6 covariance of an orbit that builds no joint
// (labels "base[i][k]").
std::optional<PropagationError> check_state_covariance(const std::string& orbit_id, const Matrix6& covariance);

// The 9x9 of state and A1..A3 mapped by blockdiag(J, I3): J P J^T, J X and
// its transpose, the 3x3 copied.
Matrix9 transform_extended_state_block(const Matrix6& jacobian, const Matrix9& extended);

// --- assembly -------------------------------------------------------------------------

// The Jacobian of the orbit's conversion and its converted 6x6 covariance.
struct StateConversion {
  Matrix6 jacobian{};
  Matrix6 covariance{};
};

// The validated 17x17 joint. `covariance` is the orbit's 6x6 as supplied;
// the extended covariance's cross block joins when given, the carrier's terms
// when it is given and not empty. With `conversion`, the joint is validated
// as supplied and returned in the converted coordinates.
Result<Matrix17, PropagationError> assemble_state_param_joint(const std::string& orbit_id, const Matrix6& covariance,
                                                              const WideLayout& layout,
                                                              const std::vector<ParamBlock>& blocks,
                                                              const std::optional<ExtendedCovariance>& extended,
                                                              const WideCrossCovariance* carrier,
                                                              const std::optional<StateConversion>& conversion);

// --- one orbit's solved parameters ----------------------------------------------------

// What an orbit solves for, its layout and parameter blocks, and its joint.
struct SolvedParameters {
  bool has_marsden = false;
  bool has_dt = false;
  bool has_amrat = false;
  std::size_t n_thrust_corr = 0;
  WideLayout layout;
  std::vector<ParamBlock> blocks;  // Marsden, DT, AMRAT, thrust segments
  // The extended covariance when its cross block has a non-zero entry.
  std::optional<ExtendedCovariance> extended;
  // Built when the orbit has a covariance and solves for a parameter, keeps
  // an extended covariance or carries a non-empty carrier.
  std::optional<Matrix17> joint;

  std::size_t n_solved() const { return 3 * has_marsden + has_dt + has_amrat + 3 * n_thrust_corr; }
  // Only A1..A3 (width 9): the shape the second- and third-order paths carry.
  bool marsden_only() const { return has_marsden && !has_dt && !has_amrat && n_thrust_corr == 0; }
  // The layout summary a sensitivity chain carries.
  SolvedShape shape() const {
    return SolvedShape{static_cast<unsigned>(n_thrust_corr), has_marsden, has_marsden, has_marsden, has_dt,
                       has_amrat};
  }
};

// The checks and assembly of one orbit's covariance pieces, in order: the
// extended covariance (anchored, attached to a Marsden covariance, equal
// copies of the 3x3), a carrier without a 6x6 covariance, DT (with dt, with
// the Marsden block), the thrust parameters, the width, then the joint; an
// orbit with a covariance that builds no joint has its 6x6 checked row by
// row. `input` is the orbit as supplied, `converted` its conversion.
Result<SolvedParameters, PropagationError> prepare_solved_parameters(
    const std::string& orbit_id, const Coordinates& input, const TransformResult& converted,
    const std::optional<NonGravParams>& non_grav, const std::optional<SRPForceParams>& srp,
    const std::optional<ThrustParams>& thrust, const std::optional<WideCrossCovariance>& carrier);

}  // namespace trelline
