// The force-model tier: one code that selects both the data files a context
// loads and the force model a built system uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelline {

enum class ForceModelTier : std::uint8_t { Approximate = 0, Basic = 1, Standard = 2, Full = 3 };

// The tier of a code, or nothing for a code above 3.
inline std::optional<ForceModelTier> force_model_tier_from_code(std::uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<ForceModelTier>(code);
}

inline std::string_view force_model_tier_name(ForceModelTier tier) {
  switch (tier) {
    case ForceModelTier::Approximate: return "Approximate";
    case ForceModelTier::Basic: return "Basic";
    case ForceModelTier::Standard: return "Standard";
    case ForceModelTier::Full: return "Full";
  }
  return "?";
}

inline std::string display(ForceModelTier tier) { return std::string(force_model_tier_name(tier)); }

}  // namespace trelline
