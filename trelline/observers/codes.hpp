// The observatory codes that are not fixed ground sites: registered space
// telescopes, resolved only from spacecraft kernels the caller has loaded,
// and roving observers, whose site travels with each observation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace trelline {

struct SpacecraftObserver {
  std::string_view code;
  std::string_view name;
  std::int32_t naif_id;
};

inline constexpr std::array<SpacecraftObserver, 4> SPACECRAFT_OBSERVERS = {{
    {"250", "HST", -48},
    {"258", "Gaia", -123},
    {"274", "JWST", -170},
    {"C51", "WISE", -163},
}};

struct RovingObserverCode {
  std::string_view code;
  std::string_view name;
};

inline constexpr std::array<RovingObserverCode, 3> ROVING_OBSERVER_CODES = {{
    {"247", "Roving Observer"},
    {"270", "Unistellar Network, Roving Observer"},
    {"275", "Non-geocentric Occultation Observation"},
}};

// The registered spacecraft of a code, or null.
constexpr const SpacecraftObserver* spacecraft_observer(std::string_view code) {
  for (const auto& s : SPACECRAFT_OBSERVERS) {
    if (s.code == code) return &s;
  }
  return nullptr;
}

}  // namespace trelline
