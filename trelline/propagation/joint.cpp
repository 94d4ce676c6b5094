/*
 * Builds and checks the covariance matrix that joins a six-element orbit state with its solved
 * parameters, held in a 17x17 array whose leading layout.width rows are in use. A WideLayout gives
 * each parameter its slot, ParamBlocks fill the diagonal blocks, and cross terms are then written
 * on both sides of the diagonal. prepare_solved_parameters validates an orbit's inputs and hands
 * over to assemble_state_param_joint, which checks in the input coordinates before rebuilding in
 * the integration ones. assemble_joint_for_refine runs the same steps with no change of
 * coordinates. Bad input comes back as a PropagationError, while a broken internal assumption
 * throws FatalError.
 */
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/refine_joint.hpp"

#include <cmath>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

using text::format;

namespace {

// Diagonal jitter of the correlation matrix before its Cholesky factor: it
// lets exactly correlated parameters (a rank-deficient but valid covariance)
// pass, while an eigenvalue below about -1e-9 still fails.
constexpr double kCorrelationJitter = 1e-9;

// Writes *index only on a match, so a caller may read it only after a true result.
bool is_marsden_slot(const WideLayout& layout, std::size_t slot, std::size_t* index) {
  if (!layout.marsden_slot) return false;
  for (std::size_t k = 0; k < 3; ++k) {
    if ((*layout.marsden_slot)[k] == slot) {
      *index = k;
      return true;
    }
  }
  return false;
}

std::string slot_name(const WideLayout& layout, std::size_t slot) {
  return wide_column_label(layout.column_at(slot), slot);
}

std::string nine_values(const std::array<double, 9>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < 9; ++i) {
    if (i > 0) out += ", ";
    out += text::number(v[i]);
  }
  out += "]";
  return out;
}

// Row-major: entry (1, 2) lands at index 5. joint_from_blocks unpacks ParamBlock values with the
// same 3 * r + c, so the two must change together.
std::array<double, 9> flatten(const Matrix3& m) {
  std::array<double, 9> v{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) v[3 * r + c] = m[r][c];
  }
  return v;
}

// Slots 6 to 16 stay zero, which row_checks reads as parameters that are not estimated.
Matrix17 embed_state(const Matrix6& p) {
  Matrix17 j{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) j[r][c] = p[r][c];
  }
  return j;
}

// The row checks over the leading width x width block; the positive-variance
// slots go to `active` (at most 17 of them) in slot order.
std::optional<PropagationError> row_checks(const std::string& orbit_id, const Matrix17& joint,
                                           const WideLayout& layout, std::array<std::size_t, kMaxWide>& active,
                                           std::size_t& n_active) {
  const std::size_t w = layout.width;
  n_active = 0;
  for (std::size_t i = 0; i < w; ++i) {
    // The whole row is tested for finiteness before the sign of its variance. A NaN variance is
    // neither below nor above zero, so without this pass it would fall through to the
    // zero-variance branch.
    for (std::size_t k = 0; k < w; ++k) {
      if (!std::isfinite(joint[i][k])) {
        return PropagationError::joint_not_covariance(
            orbit_id, format("{} = {} is not finite — every entry of the supplied joint must be a real number",
                             joint_entry_label(layout, i, k), joint[i][k]));
      }
    }
    const double v = joint[i][i];
    if (v < 0.0) {
      return PropagationError::joint_not_covariance(
          orbit_id,
          format("diagonal entry {} = {} is negative — a variance cannot be", joint_entry_label(layout, i, i), v));
    }
    if (v > 0.0) {
      // Slots with zero variance are left out of the list because the factorisation divides by
      // each slot's standard deviation.
      active[n_active++] = i;
      continue;
    }
    for (std::size_t k = 0; k < w; ++k) {
      if (joint[i][k] != 0.0) {
        return PropagationError::joint_not_covariance(
            orbit_id, format("{} has zero variance but {} = {} is non-zero — an unestimated parameter cannot "
                             "correlate with anything",
                             joint_entry_label(layout, i, i), joint_entry_label(layout, i, k), joint[i][k]));
      }
    }
  }
  return std::nullopt;
}

// Cholesky of the jittered correlation matrix of the active slots, row by
// row; false at the first pivot that is not a positive finite number.
bool correlation_factorises(const Matrix17& joint, const std::array<std::size_t, kMaxWide>& active,
                            std::size_t n) {
  // Dividing by the standard deviations puts all slots on a unit diagonal, so one jitter value
  // suits parameters of very different units and sizes. Variances 4 and 9 with covariance 6 give a
  // correlation of 1 and a last pivot near 2e-9, which passes; covariance 7 gives 7/6 and a pivot
  // near -0.36, which fails. With no active slots the result is true.
  std::array<double, kMaxWide> sd{};
  for (std::size_t a = 0; a < n; ++a) sd[a] = std::sqrt(joint[active[a]][active[a]]);
  Matrix17 l{};
  for (std::size_t a = 0; a < n; ++a) {
    // Only the lower triangle of the joint is read, so the test relies on the mirrored writes made
    // when the joint is built.
    for (std::size_t b = 0; b <= a; ++b) {
      double c = joint[active[a]][active[b]] / (sd[a] * sd[b]);
      if (a == b) c += kCorrelationJitter;
      double sum = 0.0;
      for (std::size_t m = 0; m < b; ++m) sum += l[a][m] * l[b][m];
      if (b < a) {
        // l[b][b] was set when row b was finished and is the root of a positive pivot, so this
        // division cannot be by zero.
        l[a][b] = (c - sum) / l[b][b];
      } else {
        const double pivot = c - sum;
        // Written as a negated condition so that a NaN pivot fails too; a plain pivot <= 0.0 would
        // let it through.
        if (!(pivot > 0.0 && std::isfinite(pivot))) return false;
        l[a][a] = std::sqrt(pivot);
      }
    }
  }
  return true;
}

// The first carrier column without a slot: the entry's label and the
// column's name.
std::optional<std::pair<std::string, std::string>> missing_column(const WideCrossCovariance& carrier,
                                                                   const WideLayout& layout) {
  for (const auto& e : carrier.state_param_cross()) {
    if (!layout.slot_of(e.column)) return std::pair{format("state↔{}", e.column), display(e.column)};
  }
  // Both ends of a pair need a slot. This search must come before joint_with_carrier, where a
  // column without a slot is a FatalError instead of an error returned to the caller.
  for (const auto& e : carrier.param_pair_cross()) {
    for (const ParamColumn& c : {e.a, e.b}) {
      if (!layout.slot_of(c)) return std::pair{format("{}↔{}", e.a, e.b), display(c)};
    }
  }
  return std::nullopt;
}

// Passes on the 6x3 cross block alone, since the 3x3 parameter block reaches the joint through its
// ParamBlock.
std::optional<MarsdenCross> cross_of(const std::optional<ExtendedCovariance>& extended) {
  if (!extended) return std::nullopt;
  return extended->cross;
}

}  // namespace

// --- the integration state --------------------------------------------------------

Result<TransformResult, CoordinateError> to_integration_state(const Coordinates& coordinates, Frame frame,
                                                              const Origin& origin, TransformCache& cache) {
  return transform_coordinates_inner(coordinates, Representation::Cartesian, frame, origin, cache);
}

// --- layout and blocks --------------------------------------------------------------

std::optional<ParamColumn> WideLayout::column_at(std::size_t slot) const {
  // Inverse of slot_of. State slots 0 to 5 and slots past the layout's width match nothing and
  // give nullopt, which wide_column_label prints as a bare slot number.
  std::size_t k = 0;
  if (is_marsden_slot(*this, slot, &k)) return ParamColumn::marsden(k);
  // An empty optional compares unequal to any slot number, so a layout without DT or AMRAT simply
  // falls past these two tests.
  if (dt_slot == slot) return ParamColumn::dt();
  if (amrat_slot == slot) return ParamColumn::amrat();
  for (std::size_t s = 0; s < thrust_slots.size(); ++s) {
    for (std::uint8_t axis = 0; axis < 3; ++axis) {
      if (thrust_slots[s][axis] == slot) return ParamColumn::thrust(s, axis);
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> WideLayout::slot_of(const ParamColumn& column) const {
  // Gives nullopt both for a parameter that the layout does not solve and for an index or axis out
  // of range; missing_column reports either one as a column that is not solved.
  switch (column.kind) {
    case ParamColumn::Kind::Marsden:
      if (!marsden_slot || column.index > 2) return std::nullopt;
      return (*marsden_slot)[column.index];
    case ParamColumn::Kind::DT: return dt_slot;
    case ParamColumn::Kind::AMRAT: return amrat_slot;
    case ParamColumn::Kind::Thrust:
      if (column.axis > 2 || column.index >= thrust_slots.size()) return std::nullopt;
      return thrust_slots[column.index][column.axis];
  }
  return std::nullopt;
}

// Slots are handed out in the fixed order state, Marsden, DT, AMRAT, thrust. With all of them and
// one thrust segment the slots are 6-8, 9, 10 and 11-13, for a width of 14; with AMRAT and one
// segment only, they are 6 and 7-9, for a width of 10. Nothing here limits the width, so callers
// compare it with kMaxWide before they index a joint.
WideLayout wide_layout(bool marsden, bool dt, bool amrat, std::size_t n_thrust) {
  WideLayout l;
  std::size_t next = 6;
  if (marsden) {
    l.marsden_slot = std::array<std::size_t, 3>{6, 7, 8};
    next = 9;
    // DT gets a slot only beside Marsden; without it the request is dropped silently. Callers
    // reject that combination first through dt_without_marsden_error.
    if (dt) l.dt_slot = next++;
  }
  if (amrat) l.amrat_slot = next++;
  l.thrust_slots.reserve(n_thrust);
  for (std::size_t k = 0; k < n_thrust; ++k) {
    l.thrust_slots.push_back({next, next + 1, next + 2});
    next += 3;
  }
  l.width = next;
  return l;
}

// Starts from the state block with zeros elsewhere, then assigns each block at its slot. Entries
// are overwritten, not summed, so two sources for one entry would leave just the later value.
Matrix17 joint_from_blocks(const Matrix6& state, const std::vector<ParamBlock>& blocks,
                           const std::optional<MarsdenCross>& cross, const WideLayout& layout) {
  Matrix17 j = embed_state(state);
  for (const ParamBlock& b : blocks) {
    if (b.scalar) {
      if (b.slot >= kMaxWide) throw FatalError("a scalar parameter block lies beyond the 17 wide columns");
      j[b.slot][b.slot] = b.values[0];
      continue;
    }
    // The last of the three rows must still fit: a block at slot 14 fills 14 to 16 and passes,
    // while one at slot 15 throws.
    if (b.slot + 2 >= kMaxWide) throw FatalError("a 3x3 parameter block lies beyond the 17 wide columns");
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) j[b.slot + r][b.slot + c] = b.values[3 * r + c];
    }
  }
  // The cross block needs Marsden slots to land in; with a layout that has none it is ignored.
  if (cross && layout.marsden_slot) {
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t s = (*layout.marsden_slot)[k];
        j[r][s] = (*cross)[r][k];
        j[s][r] = (*cross)[r][k];
      }
    }
  }
  return j;
}

// Lays the carrier's terms over the block joint, mirroring each one to keep the matrix symmetric.
// A null carrier means there are none. Callers run find_double_home and missing_column on the
// carrier first: the former because these writes would replace entries already placed from a
// block, the latter because the slot lookup throws.
Matrix17 joint_with_carrier(const Matrix6& state, const std::vector<ParamBlock>& blocks,
                            const std::optional<MarsdenCross>& cross, const WideCrossCovariance* carrier,
                            const WideLayout& layout) {
  Matrix17 j = joint_from_blocks(state, blocks, cross, layout);
  if (carrier == nullptr) return j;
  const auto slot = [&](const ParamColumn& c) {
    const auto s = layout.slot_of(c);
    if (!s || *s >= kMaxWide) throw FatalError("carrier columns were checked against the layout above");
    return *s;
  };
  for (const auto& e : carrier->state_param_cross()) {
    const std::size_t s = slot(e.column);
    for (std::size_t i = 0; i < 6; ++i) {
      j[i][s] = e.cov[i];
      j[s][i] = e.cov[i];
    }
  }
  for (const auto& e : carrier->param_pair_cross()) {
    const std::size_t a = slot(e.a), b = slot(e.b);
    j[a][b] = e.cov;
    j[b][a] = e.cov;
  }
  return j;
}

// --- names in messages ----------------------------------------------------------------

std::string wide_column_label(const std::optional<ParamColumn>& column, std::size_t slot) {
  if (column) return display(*column);
  return format("slot {}", slot);
}

// Names an entry by the input it came from, so an error points to what the user supplied. With
// Marsden slots at 6 to 8, entries (2, 7) and (7, 2) both read cross[2][1], and (6, 8) reads
// params[0][2].
std::string joint_entry_label(const WideLayout& layout, std::size_t row, std::size_t column) {
  const bool row_state = row < 6, column_state = column < 6;
  if (row_state && column_state) return format("base[{}][{}]", row, column);
  if (row_state || column_state) {
    // Puts the state index first whichever side of the diagonal was hit, so an entry and its
    // mirror get the same label.
    const std::size_t s = row_state ? row : column;
    const std::size_t p = row_state ? column : row;
    std::size_t k = 0;
    if (is_marsden_slot(layout, p, &k)) return format("cross[{}][{}]", s, k);
    return format("state↔{}[{}]", slot_name(layout, p), s);
  }
  std::size_t k = 0, l = 0;
  if (is_marsden_slot(layout, row, &k) && is_marsden_slot(layout, column, &l)) {
    return format("params[{}][{}]", k, l);
  }
  if (row == column) return format("var({})", slot_name(layout, row));
  return format("{}↔{}", slot_name(layout, row), slot_name(layout, column));
}

// --- the carrier's duplicated terms ---------------------------------------------------

std::string DoubleHome::reason() const {
  // Builds the advice for each kind of clash found by find_double_home. `segment` is read for
  // ThrustSegment only; the other kinds carry 0 there.
  switch (kind) {
    case Kind::Marsden:
      return format("the wide cross-covariance carrier holds {}, but every Marsden (A1/A2/A3) cross term belongs "
                    "to the coordinate's ExtendedCovariance — supplying it in both places gives one covariance "
                    "entry two homes. Move it to Coordinates::extended_covariance, or drop it here",
                    label);
    case Kind::ThrustSegment:
      return format("the wide cross-covariance carrier holds {}, but both components belong to thrust segment {}, "
                    "whose own 3x3 ThrustParams::correction_covariances[{}] already supplies that entry — "
                    "supplying it here too gives one covariance entry two homes. Cross-segment pairs have no "
                    "other home and are carried here",
                    label, segment, segment);
    case Kind::Variance:
      return format("the wide cross-covariance carrier holds {0}↔{0}, which is a variance rather than a cross "
                    "term — supply it through that parameter's own covariance block instead",
                    label);
  }
  return label;
}

// Returns the first carrier entry that already has a place in another input, state terms before
// parameter pairs. Without this check the carrier's value would silently replace the other one in
// joint_with_carrier.
std::optional<DoubleHome> find_double_home(const WideCrossCovariance& carrier) {
  using K = ParamColumn::Kind;
  for (const auto& e : carrier.state_param_cross()) {
    if (e.column.kind == K::Marsden) return DoubleHome{DoubleHome::Kind::Marsden, format("state↔{}", e.column), 0};
  }
  for (const auto& e : carrier.param_pair_cross()) {
    // Tested before the segment and Marsden cases, because a column paired with itself would match
    // those as well and get the wrong advice.
    if (e.a == e.b) return DoubleHome{DoubleHome::Kind::Variance, display(e.a), 0};
    // Pairs within one segment clash with that segment's own 3x3. Pairs from two different
    // segments have no block of their own and go through.
    if (e.a.kind == K::Thrust && e.b.kind == K::Thrust && e.a.index == e.b.index) {
      return DoubleHome{DoubleHome::Kind::ThrustSegment, format("{}↔{}", e.a, e.b), e.a.index};
    }
    // Both ends must be Marsden for a pair to clash; a pair of one Marsden column and another
    // parameter passes on to the joint.
    if (e.a.kind == K::Marsden && e.b.kind == K::Marsden) {
      return DoubleHome{DoubleHome::Kind::Marsden, format("{}↔{}", e.a, e.b), 0};
    }
  }
  return std::nullopt;
}

// --- errors and checks ----------------------------------------------------------------

std::optional<PropagationError> dt_without_marsden_error(const std::string& orbit_id, bool has_marsden) {
  if (has_marsden) return std::nullopt;
  return PropagationError::invalid_non_grav_dt(
      orbit_id,
      "dt_variance is Some but the Marsden covariance is None — the DT column is only emitted alongside the "
      "A-block");
}

std::optional<PropagationError> check_joint_rows(const std::string& orbit_id, const Matrix17& joint,
                                                 const WideLayout& layout, std::vector<std::size_t>* active) {
  if (layout.width > kMaxWide) throw FatalError("the joint's layout is wider than its 17 columns");
  std::array<std::size_t, kMaxWide> slots{};
  std::size_t n = 0;
  // On an error *active is left as it was; it is replaced only after all rows pass. Only the row
  // checks run here, not the factorisation.
  if (auto e = row_checks(orbit_id, joint, layout, slots, n)) return e;
  if (active != nullptr) active->assign(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n));
  return std::nullopt;
}

// Uses a layout of width 6, so the zero padding added by embed_state is not visited and labels
// come out as base[i][j].
std::optional<PropagationError> check_state_covariance(const std::string& orbit_id, const Matrix6& covariance) {
  return check_joint_rows(orbit_id, embed_state(covariance), wide_layout(false, false, false, 0));
}

Matrix9 transform_extended_state_block(const Matrix6& jacobian, const Matrix9& extended) {
  Matrix6 pss{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) pss[r][c] = extended[r][c];
  }
  const Matrix6 mapped = transform_covariance_6x6(jacobian, pss);
  Matrix9 out{};
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) out[r][c] = mapped[r][c];
  }
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t k = 6; k < 9; ++k) {
      double s = 0.0;
      // Reads the upper-right cross block only and mirrors the result, so the output's cross terms
      // are symmetric whatever the lower-left block held.
      for (std::size_t m = 0; m < 6; ++m) s += jacobian[r][m] * extended[m][k];
      out[r][k] = s;
      out[k][r] = s;
    }
  }
  for (std::size_t r = 6; r < 9; ++r) {
    for (std::size_t c = 6; c < 9; ++c) out[r][c] = extended[r][c];
  }
  return out;
}

// --- assembly -------------------------------------------------------------------------

Result<Matrix17, PropagationError> assemble_state_param_joint(const std::string& orbit_id, const Matrix6& covariance,
                                                              const WideLayout& layout,
                                                              const std::vector<ParamBlock>& blocks,
                                                              const std::optional<ExtendedCovariance>& extended,
                                                              const WideCrossCovariance* carrier,
                                                              const std::optional<StateConversion>& conversion) {
  if (layout.width > kMaxWide) throw FatalError("the joint's layout is wider than its 17 columns");
  // An empty carrier is treated as none, so that it does not force the full path with its
  // factorisation.
  if (carrier != nullptr && carrier->empty()) carrier = nullptr;
  std::array<std::size_t, kMaxWide> active{};
  std::size_t n_active = 0;

  // Blocks only: no cross term can make the joint indefinite, but a
  // non-finite or negative variance would still become a wrong sigma, so the
  // rows are checked in the orbit's own coordinates.
  if (!extended && carrier == nullptr) {
    const Matrix17 own = joint_from_blocks(covariance, blocks, std::nullopt, layout);
    if (auto e = row_checks(orbit_id, own, layout, active, n_active)) return err(std::move(*e));
    // The diagonal parameter blocks are the same in both coordinate systems, so only the state
    // block is swapped for its converted form.
    if (!conversion) return own;
    return joint_from_blocks(conversion->covariance, blocks, std::nullopt, layout);
  }

  if (carrier != nullptr) {
    // Order matters: clashes first, then missing slots, then the joint. A state↔Marsden term in a
    // layout without Marsden is thus reported as belonging elsewhere, not as unsolved.
    if (const auto home = find_double_home(*carrier)) {
      return err(PropagationError::wide_duplicate(orbit_id, home->reason()));
    }
    if (const auto missing = missing_column(*carrier, layout)) {
      return err(PropagationError::wide_not_solved(orbit_id, missing->first, missing->second));
    }
  }
  // Checked in the input coordinates, so the labels and numbers in an error match what the user
  // supplied. The converted joint built further down is not checked again.
  const Matrix17 joint = joint_with_carrier(covariance, blocks, cross_of(extended), carrier, layout);
  if (auto e = row_checks(orbit_id, joint, layout, active, n_active)) return err(std::move(*e));
  if (!correlation_factorises(joint, active, n_active)) {
    return err(PropagationError::joint_not_covariance(
        orbit_id, "the assembled state-parameter joint is not positive semi-definite: its correlation matrix has a "
                  "negative eigenvalue, so some combination of the supplied blocks implies a negative variance"));
  }
  if (!conversion) return joint;

  // The cross terms follow the state into the integration coordinates.
  std::optional<MarsdenCross> cross;
  if (extended) {
    // Packs state, cross and parameter blocks into one 9x9 so that the cross terms go through the
    // same Jacobian as the state. Only the cross block is read back: the converted state comes
    // from `conversion` and the 3x3 from its ParamBlock.
    Matrix9 nine{};
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t c = 0; c < 6; ++c) nine[r][c] = covariance[r][c];
      for (std::size_t k = 0; k < 3; ++k) {
        nine[r][6 + k] = extended->cross[r][k];
        nine[6 + k][r] = extended->cross[r][k];
      }
    }
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) nine[6 + r][6 + c] = extended->params[r][c];
    }
    const Matrix9 mapped = transform_extended_state_block(conversion->jacobian, nine);
    MarsdenCross x{};
    for (std::size_t r = 0; r < 6; ++r) {
      for (std::size_t k = 0; k < 3; ++k) x[r][k] = mapped[r][6 + k];
    }
    cross = x;
  }
  if (carrier == nullptr) return joint_with_carrier(conversion->covariance, blocks, cross, nullptr, layout);
  // `moved` is a local that joint_with_carrier reads through a pointer during the call; the joint
  // comes back by value, so nothing refers to it afterwards.
  const WideCrossCovariance moved = carrier->transform_state_rows(conversion->jacobian);
  return joint_with_carrier(conversion->covariance, blocks, cross, &moved, layout);
}

// --- one orbit's solved parameters ----------------------------------------------------

Result<SolvedParameters, PropagationError> prepare_solved_parameters(
    const std::string& orbit_id, const Coordinates& input, const TransformResult& converted,
    const std::optional<NonGravParams>& non_grav, const std::optional<SRPForceParams>& srp,
    const std::optional<ThrustParams>& thrust, const std::optional<WideCrossCovariance>& carrier) {
  // Settles which parameters are solved first, since the layout follows from those flags, the
  // blocks from the layout and the joint from both. Without an input covariance the layout and
  // blocks are still returned, but no joint.
  SolvedParameters out;
  out.has_marsden = non_grav && non_grav->covariance;
  const WideCrossCovariance* carrier_ptr = carrier && !carrier->empty() ? &*carrier : nullptr;

  // An all-zero cross block says nothing (a 6x6 file read as 9x9); it is
  // dropped with its 3x3. NaN counts as non-zero.
  const auto& ext = input.extended_covariance;
  bool ext_nonzero = false;
  if (ext) {
    for (const auto& row : ext->cross) {
      // Uses !(v == 0.0) so that a NaN keeps the block alive and is later reported by the row
      // checks instead of being dropped as empty.
      for (double v : row) ext_nonzero = ext_nonzero || !(v == 0.0);
    }
  }
  if (ext_nonzero) {
    if (!input.covariance) return err(PropagationError::extended_without_state(orbit_id));
    if (!out.has_marsden) return err(PropagationError::non_grav_cross_without_covariance(orbit_id));
    const auto a = flatten(ext->params), b = flatten(*non_grav->covariance);
    for (std::size_t i = 0; i < 9; ++i) {
      // The Marsden 3x3 arrives twice, in the extended covariance and in the non-grav parameters,
      // and the two copies must be exactly equal, with no tolerance. A NaN in either copy counts
      // as a disagreement.
      if (!(a[i] == b[i])) {
        return err(PropagationError::extended_params_disagree(
            orbit_id, format("{} vs {}", nine_values(a), nine_values(b))));
      }
    }
    out.extended = ext;
  } else if (carrier_ptr != nullptr && !input.covariance) {
    return err(PropagationError::extended_without_state(orbit_id));
  }

  if (non_grav && non_grav->dt_variance) {
    if (!non_grav->dt) {
      return err(PropagationError::invalid_non_grav_dt(
          orbit_id, "dt_variance is Some but dt is None — set dt = Some(0.0) for a zero-prior fit"));
    }
    if (auto e = dt_without_marsden_error(orbit_id, out.has_marsden)) return err(std::move(*e));
    out.has_dt = true;
  }
  out.has_amrat = srp && srp->amrat_variance;
  if (thrust) {
    if (const auto why = thrust->validate()) {
      return err(PropagationError::not_implemented(format("orbit {}: invalid ThrustParams: {}", orbit_id, *why)));
    }
    out.n_thrust_corr = thrust->correction_covariances.size();
  }

  out.layout = wide_layout(out.has_marsden, out.has_dt, out.has_amrat, out.n_thrust_corr);
  // Returned as an error here, before blocks are made, because an oversized layout would otherwise
  // end in a FatalError. Marsden, DT, AMRAT and two thrust segments give 6 + 3 + 1 + 1 + 6 = 17
  // and fit; a third segment makes 20 and is refused.
  if (out.layout.width > kMaxWide) {
    return err(PropagationError::not_implemented(
        format("orbit {}: solved-parameter width {} exceeds the maximum supported width {} (6 state + {} thrust "
               "segments x 3 + non-grav/DT/AMRAT columns). Reduce the number of solved thrust-correction "
               "covariances.",
               orbit_id, out.layout.width, kMaxWide, out.n_thrust_corr)));
  }

  out.blocks.reserve(3 + out.n_thrust_corr);
  if (out.has_marsden) {
    if (!out.layout.marsden_slot) throw FatalError("wide_layout emits Marsden slots when ng covariance is present");
    out.blocks.push_back({(*out.layout.marsden_slot)[0], false, flatten(*non_grav->covariance)});
  }
  if (out.has_dt) {
    if (!out.layout.dt_slot) throw FatalError("wide_layout emits the DT slot when dt_variance is present with ng cov");
    // A scalar block uses values[0] alone; the other eight values are zero and are not read.
    out.blocks.push_back({*out.layout.dt_slot, true, {*non_grav->dt_variance}});
  }
  if (out.has_amrat) {
    if (!out.layout.amrat_slot) throw FatalError("wide_layout emits the AMRAT slot when SRP variance is present");
    out.blocks.push_back({*out.layout.amrat_slot, true, {*srp->amrat_variance}});
  }
  for (std::size_t k = 0; k < out.n_thrust_corr; ++k) {
    out.blocks.push_back({out.layout.thrust_slots[k][0], false, flatten(thrust->correction_covariances[k])});
  }

  if (!input.covariance) return out;
  // A non-empty carrier forces the joint even when no parameter is solved, so that its columns are
  // looked up and reported as missing instead of being ignored.
  const bool builds_joint = out.n_solved() > 0 || out.extended || carrier_ptr != nullptr;
  if (!builds_joint) {
    if (auto e = check_state_covariance(orbit_id, *input.covariance)) return err(std::move(*e));
    return out;
  }
  if (!converted.coordinates.covariance) throw FatalError("a transformed 6x6 implies an input one");
  // The joint is checked with the input covariance, while the converted covariance and Jacobian go
  // along for the result, so out.joint is in the converted coordinates.
  auto joint = assemble_state_param_joint(orbit_id, *input.covariance, out.layout, out.blocks, out.extended,
                                          carrier_ptr,
                                          StateConversion{converted.jacobian, *converted.coordinates.covariance});
  if (!joint.ok()) return err(joint.error());
  out.joint = joint.value();
  return out;
}

namespace {
// "[[a, b, c], [d, e, f], [g, h, i]]": a 3x3 as the refine fit reports it.
std::string nested_rows(const Matrix3& m) {
  std::string out = "[";
  for (std::size_t r = 0; r < 3; ++r) {
    out += r > 0 ? ", [" : "[";
    for (std::size_t c = 0; c < 3; ++c) {
      if (c > 0) out += ", ";
      out += text::number(m[r][c]);
    }
    out += "]";
  }
  return out + "]";
}
}  // namespace

// Row checks come first because they fill `active` with the positive-variance slots the
// factorisation divides by. The caller must have kept layout.width within kMaxWide, as
// assemble_joint_for_refine does, since the rows are indexed up to that width.
std::optional<PropagationError> check_state_param_joint(const std::string& orbit_id, const Matrix17& joint,
                                                        const WideLayout& layout) {
  std::array<std::size_t, kMaxWide> active{};
  std::size_t n_active = 0;
  if (auto e = row_checks(orbit_id, joint, layout, active, n_active)) return e;
  if (!correlation_factorises(joint, active, n_active)) {
    return PropagationError::joint_not_covariance(
        orbit_id, "the assembled state-parameter joint is not positive semi-definite: its correlation matrix has a "
                  "negative eigenvalue, so some combination of the supplied blocks implies a negative variance");
  }
  return std::nullopt;
}

Result<RefineJoint, PropagationError> assemble_joint_for_refine(const std::string& orbit_id,
                                                                const RefineJointInputs& in) {
  // Unlike prepare_solved_parameters, this works from a state covariance that is always present
  // and keeps it in its own coordinates, so no Jacobian is involved.
  const bool has_marsden = in.marsden_covariance.has_value();
  if (in.dt_variance) {
    if (auto e = dt_without_marsden_error(orbit_id, has_marsden)) return err(std::move(*e));
  }
  if (in.extended) {
    // A fit declares its cross terms on purpose: an all-zero block still
    // needs the Marsden block it belongs to.
    if (!has_marsden) return err(PropagationError::non_grav_cross_without_covariance(orbit_id));
    const auto a = flatten(in.extended->params), b = flatten(*in.marsden_covariance);
    for (std::size_t i = 0; i < 9; ++i) {
      if (!(a[i] == b[i])) {
        return err(PropagationError::extended_params_disagree(
            orbit_id, format("{} vs {}", nested_rows(in.extended->params), nested_rows(*in.marsden_covariance))));
      }
    }
  }
  const std::size_t n_thrust = in.thrust_correction_covariances.size();
  RefineJoint out;
  out.layout = wide_layout(has_marsden, in.dt_variance.has_value(), in.amrat_variance.has_value(), n_thrust);
  if (out.layout.width > kMaxWide) {
    return err(PropagationError::not_implemented(
        format("orbit {}: declared-parameter width {} exceeds the requested joint width {} (6 state + {} thrust "
               "segments x 3 + non-grav/DT/AMRAT columns)",
               orbit_id, out.layout.width, kMaxWide, n_thrust)));
  }

  std::vector<ParamBlock> blocks;
  blocks.reserve(3 + n_thrust);
  if (has_marsden) blocks.push_back({(*out.layout.marsden_slot)[0], false, flatten(*in.marsden_covariance)});
  // The DT slot exists whenever dt_variance does, since a DT variance without the Marsden block
  // was turned away above.
  if (in.dt_variance && out.layout.dt_slot) blocks.push_back({*out.layout.dt_slot, true, {*in.dt_variance}});
  if (in.amrat_variance) blocks.push_back({*out.layout.amrat_slot, true, {*in.amrat_variance}});
  for (std::size_t k = 0; k < n_thrust; ++k) {
    blocks.push_back({out.layout.thrust_slots.at(k)[0], false, flatten(in.thrust_correction_covariances[k])});
  }

  const WideCrossCovariance* carrier = in.carrier != nullptr && !in.carrier->empty() ? in.carrier : nullptr;
  if (carrier != nullptr) {
    if (const auto home = find_double_home(*carrier)) {
      return err(PropagationError::wide_duplicate(orbit_id, home->reason()));
    }
    if (const auto missing = missing_column(*carrier, out.layout)) {
      return err(PropagationError::wide_not_solved(orbit_id, missing->first, missing->second));
    }
  }
  out.joint = joint_with_carrier(in.state_covariance, blocks, cross_of(in.extended), carrier, out.layout);
  // Checked last, on the finished joint, because an indefinite matrix can arise from blocks and
  // cross terms that are each acceptable alone.
  if (auto e = check_state_param_joint(orbit_id, out.joint, out.layout)) return err(std::move(*e));
  return out;
}

}  // namespace trelline
