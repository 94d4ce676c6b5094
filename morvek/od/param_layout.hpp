// The column layout of one fit's least-squares problem: the six state
// columns, then the solved force-model parameters in the wide-layout order
// (A1..A3, DT, AMRAT, one x/y/z triple per solved thrust group), 6 to 17
// columns and never 8; which parameters are only considered; and where each
// solved and considered column sits in the orbit's declared wide layout (the
// columns its propagation emits partials for).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "morvek/od/solve_for.hpp"
#include "morvek/od_error.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The widths a fit exists for.
inline constexpr std::size_t kMaxSolvedWidth = 17;
// Parameter columns beyond the state: at most 17 - 6.
inline constexpr std::size_t kMaxParamColumns = 11;

// A plain fixed-size value, copied into every fit structure.
struct ParamLayout {
  std::size_t width = 6;
  std::optional<std::size_t> marsden_slot;  // column of A1 (A2, A3 follow)
  std::optional<std::size_t> dt_slot;
  std::optional<std::size_t> amrat_slot;
  // x, y, z columns of solved thrust groups 0 .. thrust_groups - 1; zero beyond.
  std::array<std::array<std::size_t, 3>, 3> thrust_slots{};
  std::size_t thrust_groups = 0;
  // The declared correction index of each solved thrust group, increasing.
  std::array<std::size_t, 3> thrust_group_index{};
  // The considered parameters, leading entries; absent beyond the count.
  std::array<std::optional<trelline::ParamColumn>, kMaxParamColumns> considered{};
  // Declared wide column of each considered entry.
  std::array<std::size_t, kMaxParamColumns> considered_wide_column{};
  // Entry j: the declared wide column of solved column 6 + j; zero at and
  // beyond `width`.
  std::array<std::size_t, kMaxParamColumns> solved_wide_column{};
  // Entry j: solved column 6 + j belongs to a thrust group whose burn window
  // no propagation leg crosses (set by the fit; its Jacobian column is zero).
  std::array<bool, kMaxParamColumns> unbracketed{};

  // Number of leading present `considered` entries.
  std::size_t considered_count() const;

  // The parameter solved at `column`: none for the state columns, at or
  // beyond `width`, and for a column no slot covers.
  std::optional<trelline::ParamColumn> parameter_at(std::size_t column) const;

  // The dispositions in effect: Solved for what the layout solves, else
  // Considered for what it lists as considered, else Fixed. A thrust group
  // is named by its declared correction index; a considered entry of a
  // group overrides its solved disposition.
  SolveForParams solve_for_used() const;

  // The layout of a request against the first orbit of `orbits` (the callers
  // have checked there is exactly one), or the first failed check: a DT solve
  // without the Marsden solve, considered parameters without any solved one,
  // a group whose parameters or prior the orbit lacks, more thrust groups
  // than declared correction covariances, and a solved or declared width
  // above 17.
  static trelline::Result<ParamLayout, OdError> for_solve(const SolveForParams& request,
                                                         const trelline::Orbits& orbits);

  friend bool operator==(const ParamLayout&, const ParamLayout&) = default;
};

}  // namespace morvek
