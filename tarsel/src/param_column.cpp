/*
 * Turns parameter-column identities into ParamColumn values from two sources: text labels and the
 * rows the engine returns in its C structs. Both routes check ranges before building a value and
 * report a refusal as a local CallError. The row route passes each column through one converter,
 * gathers the results in two keyed maps, and gives up the whole list at the first column it cannot
 * accept.
 */
#include "tarsel/param_column.hpp"

#include <limits>
#include <string>

#include "tarsel/conversions.hpp"

namespace tarsel {
namespace {

CallError unknown_tag(std::string_view label) {
  return CallError::local("unknown parameter-column tag " + quoted_text(label) +
                          "; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z>");
}

// Checks only the fields that the kind uses, so stray values in the others cannot cause a refusal.
// The segment is taken as it comes.
CallResult<ParamColumn> from_c(const TarselParamColumn& c) {
  // The signed cast also decides how a bad kind is printed: 0xFFFFFFFF shows as -1.
  const auto kind = static_cast<std::int32_t>(c.kind);
  const auto refused = [&](const char* field, std::uint32_t value) {
    return CallError::local(std::string("the engine returned parameter-column ") + field + " " +
                            std::to_string(value) + " for kind " + std::to_string(kind));
  };
  switch (kind) {
    case TARSEL_PARAM_KIND_MARSDEN:
      if (c.index > 2) return Err{refused("index", c.index)};
      return ParamColumn::marsden(c.index);
    case TARSEL_PARAM_KIND_DT: return ParamColumn::dt();
    case TARSEL_PARAM_KIND_AMRAT: return ParamColumn::amrat();
    case TARSEL_PARAM_KIND_THRUST:
      if (c.component > 2) return Err{refused("axis", c.component)};
      return ParamColumn::thrust(c.segment, c.component);
    default:
      return Err{CallError::local("the engine returned an unknown parameter-column kind " + std::to_string(kind))};
  }
}

}  // namespace

CallResult<ParamColumn> ParamColumn::parse(std::string_view label) {
  if (label == "A1") return marsden(0);
  if (label == "A2") return marsden(1);
  if (label == "A3") return marsden(2);
  if (label == "DT") return dt();
  if (label == "AMRAT") return amrat();
  constexpr std::string_view kOpen = "thrust[";
  if (!label.starts_with(kOpen)) return Err{unknown_tag(label)};
  std::string_view rest = label.substr(kOpen.size());
  // One leading plus is allowed, so "+3" means 3; a lone "+" leaves no digits and is refused
  // below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t segment = 0;
  std::size_t digits = 0;
  // With 429496729 gathered, a next digit 5 gives the bound (4294967295 - 5) / 10 = 429496729 and
  // passes, while 6 gives 429496728 and is refused before the multiply.
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    const unsigned d = static_cast<unsigned>(rest[digits] - '0');
    // A segment is 32 bits in the engine's rows: a larger one would silently
    // name another segment.
    if (segment > (std::numeric_limits<std::uint32_t>::max() - d) / 10) return Err{unknown_tag(label)};
    segment = segment * 10 + d;
    ++digits;
  }
  if (digits == 0) return Err{unknown_tag(label)};
  rest.remove_prefix(digits);
  // Requiring exactly three characters refuses trailing text and keeps rest[0] to rest[2] in
  // bounds.
  if (rest.size() != 3 || rest[0] != ']' || rest[1] != '.') return Err{unknown_tag(label)};
  switch (rest[2]) {
    case 'x': return thrust(static_cast<std::uint32_t>(segment), 0);
    case 'y': return thrust(static_cast<std::uint32_t>(segment), 1);
    case 'z': return thrust(static_cast<std::uint32_t>(segment), 2);
    default: return Err{unknown_tag(label)};
  }
}

CallResult<std::optional<WideCrossCovariance>> ParamColumn::list_from_c(const TarselStateParamCross* state_rows,
                                                                        std::uint64_t state_count,
                                                                        const TarselParamPairCross* pair_rows,
                                                                        std::uint64_t pair_count) {
  // A null array counts as empty whatever its count says, so the loops never read through it.
  if (state_rows == nullptr) state_count = 0;
  if (pair_rows == nullptr) pair_count = 0;
  if (state_count == 0 && pair_count == 0) return std::optional<WideCrossCovariance>();
  WideCrossCovariance wide;
  for (std::uint64_t i = 0; i < state_count; ++i) {
    auto column = from_c(state_rows[i].column);
    if (!column) return Err{std::move(column).error()};
    std::array<double, 6> values;
    for (std::size_t k = 0; k < 6; ++k) values[k] = state_rows[i].values[k];
    // A later row for the same column replaces the earlier one.
    wide.state_param_cross.insert_or_assign(*column, values);
  }
  for (std::uint64_t i = 0; i < pair_count; ++i) {
    auto a = from_c(pair_rows[i].a);
    if (!a) return Err{std::move(a).error()};
    auto b = from_c(pair_rows[i].b);
    if (!b) return Err{std::move(b).error()};
    // The smaller column goes first, so (DT, A3) and (A3, DT) share one key.
    auto key = *b < *a ? std::pair(*b, *a) : std::pair(*a, *b);
    wide.param_pair_cross.insert_or_assign(key, pair_rows[i].value);
  }
  return std::optional<WideCrossCovariance>(std::move(wide));
}

}  // namespace tarsel
