// Solved model parameters beyond A1 to A3 (DT, AMRAT, thrust segments) as
// columns of an orbit's wide cross covariance, and their C rows.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "tarsel/call_error.hpp"

namespace tarsel {

struct WideCrossCovariance;

struct ParamColumn {
  enum class Kind : std::uint8_t { Marsden, Dt, Amrat, Thrust };
  Kind kind = Kind::Marsden;
  std::uint32_t index = 0;    // Marsden: 0, 1, 2 for A1, A2, A3
  std::uint32_t segment = 0;  // thrust segment
  std::uint32_t axis = 0;     // thrust: 0 x, 1 y, 2 z

  static constexpr ParamColumn marsden(std::uint32_t index) { return {Kind::Marsden, index, 0, 0}; }
  static constexpr ParamColumn dt() { return {Kind::Dt, 0, 0, 0}; }
  static constexpr ParamColumn amrat() { return {Kind::Amrat, 0, 0, 0}; }
  static constexpr ParamColumn thrust(std::uint32_t segment, std::uint32_t axis) {
    return {Kind::Thrust, 0, segment, axis};
  }

  // By kind, then by payload (the fields a kind does not use are zero).
  friend constexpr auto operator<=>(const ParamColumn&, const ParamColumn&) = default;

  // "A1".."A3", "DT", "AMRAT" or "thrust[<segment>].<x|y|z>", exactly.
  static CallResult<ParamColumn> parse(std::string_view label);
  // The engine's rows; none when both arrays are empty.
  static CallResult<std::optional<WideCrossCovariance>> list_from_c(
      const TarselStateParamCross* state_rows, std::uint64_t state_count, const TarselParamPairCross* pair_rows,
      std::uint64_t pair_count);
};

struct WideCrossCovariance {
  // Covariances of each parameter with the six state components.
  std::map<ParamColumn, std::array<double, 6>> state_param_cross;
  // Covariance of each pair of parameters, keyed with the smaller column
  // first: the term is symmetric.
  std::map<std::pair<ParamColumn, ParamColumn>, double> param_pair_cross;
  friend bool operator==(const WideCrossCovariance&, const WideCrossCovariance&) = default;
};

}  // namespace tarsel
