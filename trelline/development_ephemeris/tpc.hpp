// NAIF text PCK kernels, read only for their BODY<id>_GM assignments, and
// the GM table built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "trelline/data_errors.hpp"
#include "trelline/result.hpp"

namespace trelline {

// 86400^2 / 149597870.7^3: km^3/s^2 to au^3/day^2.
inline constexpr double kGmUnitFactor = 2.2297247205467538e-15;

// GMs by NAIF id in km^3/s^2 as the kernel writes them, and the factor that
// turns a looked-up value into the units of its users.
struct GmTable {
  std::unordered_map<std::int32_t, double> values;
  double unit_factor = kGmUnitFactor;

  // GM in au^3/day^2, or nothing when the id is absent.
  std::optional<double> gm_au3_day2(std::int32_t id) const {
    const auto it = values.find(id);
    if (it == values.end()) return std::nullopt;
    return it->second * unit_factor;
  }
};

struct TextPck {
  // The BODY<id>_GM assignments of the data sections, a later assignment of
  // an id replacing an earlier one. The value is one number, in parentheses
  // or bare, on the line of the "=" or on the lines after it; it must be
  // finite and not negative. Other variables are passed over. A kernel with
  // no GM gives an empty map: a caller that needs GMs checks for that.
  static Result<std::unordered_map<std::int32_t, double>, TpcError> load(const std::string& path);
};

}  // namespace trelline
