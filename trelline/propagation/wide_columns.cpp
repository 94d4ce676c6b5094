/*
 * Builds the covariance blocks that involve solved parameters for one output row. The layout lists
 * its parameter columns and maps each to a slot; state-parameter blocks are then columns of the
 * Jacobian times the joint covariance, while parameter-parameter entries are copied straight from
 * the joint. Each slot passes a bounds check before it indexes the joint, so a layout that does
 * not fit N ends in a FatalError.
 */
#include "trelline/propagation/wide_columns.hpp"

#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// The order must stay that of the slots, which start at 6 after the state: with AMRAT and one
// thrust segment, AMRAT is slot 6 and the thrust axes are 7, 8 and 9. Pair terms built from this
// list also take their column order from it.
std::vector<ParamColumn> WideLayout::param_columns() const {
  std::vector<ParamColumn> columns;
  columns.reserve(5 + 3 * thrust_slots.size());
  if (marsden_slot) {
    for (std::size_t m = 0; m < 3; ++m) columns.push_back(ParamColumn::marsden(m));
  }
  if (dt_slot) columns.push_back(ParamColumn::dt());
  if (amrat_slot) columns.push_back(ParamColumn::amrat());
  for (std::size_t s = 0; s < thrust_slots.size(); ++s) {
    for (std::uint8_t axis = 0; axis < 3; ++axis) columns.push_back(ParamColumn::thrust(s, axis));
  }
  return columns;
}

namespace {

template <int N>
std::size_t checked_slot(std::size_t slot) {
  if (slot >= static_cast<std::size_t>(N)) {
    throw FatalError(text::format("wide column slot {} lies outside the {}x{} joint covariance", slot, N, N));
  }
  return slot;
}

// Column `slot` of J P: the covariance of each state component with the
// initial wide column at `slot`.
template <int N>
Vector6 state_cross(const RowJacobian<N>& jacobian, const quennic::Matrix<N>& joint, std::size_t slot) {
  Vector6 out{};
  for (std::size_t i = 0; i < 6; ++i) {
    double sum = 0.0;
    // At the start epoch the Jacobian is the identity on the state and zero elsewhere, so the sum
    // reduces to joint[i][slot].
    for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) sum += jacobian[i][k] * joint[k][slot];
    out[i] = sum;
  }
  return out;
}

}  // namespace

template <int N>
ExtendedCovariance propagated_extended_covariance(const RowJacobian<N>& jacobian, const quennic::Matrix<N>& joint,
                                                  const std::array<std::size_t, 3>& slots) {
  const std::array<std::size_t, 3> a{checked_slot<N>(slots[0]), checked_slot<N>(slots[1]),
                                     checked_slot<N>(slots[2])};
  ExtendedCovariance out;
  for (std::size_t m = 0; m < 3; ++m) {
    const Vector6 column = state_cross<N>(jacobian, joint, a[m]);
    for (std::size_t i = 0; i < 6; ++i) out.cross[i][m] = column[i];
    // Indexed through the slots on both sides, so the block follows the order in which the caller
    // passes them.
    for (std::size_t l = 0; l < 3; ++l) out.params[m][l] = joint[a[m]][a[l]];
  }
  return out;
}

template <int N>
std::optional<WideCrossCovariance> propagated_wide_cross_covariance(const RowJacobian<N>& jacobian,
                                                                    const quennic::Matrix<N>& joint,
                                                                    const WideLayout& layout) {
  // A1..A3 alone have their home in the extended covariance.
  if (!layout.dt_slot && !layout.amrat_slot && layout.thrust_slots.empty()) return std::nullopt;
  using Kind = ParamColumn::Kind;
  const std::vector<ParamColumn> columns = layout.param_columns();
  WideCrossCovariance out;
  for (const ParamColumn& column : columns) {
    // Marsden columns get no state vector here but stay in the list, because the pair loop below
    // needs them against DT, AMRAT and thrust.
    if (column.kind == Kind::Marsden) continue;
    const std::optional<std::size_t> slot = layout.slot_of(column);
    if (!slot) throw FatalError("columns were enumerated from this layout");
    out.set_state_param(column, state_cross<N>(jacobian, joint, checked_slot<N>(*slot)));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Starting at i + 1 enters each pair once, earlier column first, and leaves out a column's own
    // variance. AMRAT with two thrust segments has 7 columns and 21 pairs; dropping 3 inside each
    // segment leaves 15.
    for (std::size_t j = i + 1; j < columns.size(); ++j) {
      const ParamColumn& c1 = columns[i];
      const ParamColumn& c2 = columns[j];
      // The pairs inside the Marsden block and inside one thrust segment
      // belong to those 3x3 blocks.
      if (c1.kind == Kind::Marsden && c2.kind == Kind::Marsden) continue;
      // Only pairs within the same segment are dropped; two different segments still contribute
      // their nine cross terms.
      if (c1.kind == Kind::Thrust && c2.kind == Kind::Thrust && c1.index == c2.index) continue;
      const std::optional<std::size_t> s1 = layout.slot_of(c1);
      const std::optional<std::size_t> s2 = layout.slot_of(c2);
      if (!s1 || !s2) throw FatalError("enumerated from this layout");
      out.set_param_pair(c1, c2, joint[checked_slot<N>(*s1)][checked_slot<N>(*s2)]);
    }
  }
  return out;
}

#define TRELLINE_INSTANTIATE_WIDE_COLUMNS(T)                                                             \
  template ExtendedCovariance propagated_extended_covariance<T::n>(                                      \
      const RowJacobian<T::n>&, const quennic::Matrix<T::n>&, const std::array<std::size_t, 3>&);        \
  template std::optional<WideCrossCovariance> propagated_wide_cross_covariance<T::n>(                    \
      const RowJacobian<T::n>&, const quennic::Matrix<T::n>&, const WideLayout&);
// The template bodies live in this source file and the header declares them extern, so both must
// expand the same type list; a width outside it would have no definition to link against.
QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_WIDE_COLUMNS)
#undef TRELLINE_INSTANTIATE_WIDE_COLUMNS

}  // namespace trelline
