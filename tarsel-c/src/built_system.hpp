// The checks every route that runs a built system applies before and after
// using the handle, shared by the propagation, ephemeris and orbit-
// determination exports:
// - identity: the handle must share the very SPK set, GM table, Earth-
//   orientation set and data identity of the context it is used with
//   (identity by object, not by content: a second context loaded from the same
//   files is foreign);
// - the engine's own checks of a run (staleness, then the frozen frame, tier
//   and divisor), each reported under its own status code;
// - orbit determination only: a configuration that picks its force model
//   automatically cannot use a frozen handle.
#pragma once

#include <cstdint>
#include <string_view>

#include "handles.hpp"
#include "trelline/errors.hpp"
#include "trelline/integrators/system/tier.hpp"

namespace tarsel::capi {

// The failure prefixes of a guarded run that failed for a reason of its own.
inline constexpr std::string_view kBuiltSystemPropagationFailed = "BuiltSystem propagation failed: ";
inline constexpr std::string_view kBuiltSystemEphemerisFailed = "BuiltSystem ephemeris generation failed: ";

// 0 when the handle was built from this context's ephemeris data; otherwise
// stores the foreign-data message and returns -20. A NULL handle or context
// stores "null pointer argument" and returns -1.
std::int32_t check_built_system_identity(const TarselBuiltSystem* system, const TarselContext* context) noexcept;

// Stores the message of a failed built-system run and returns its code: a key
// mismatch -21 (frame), -22 (force-model tier) or -23 (divisor) with
// "BuiltSystem key mismatch: " and the engine's text; staleness -24 with
// "BuiltSystem is stale: " and the engine's text; anything else -3 with
// `failure_prefix` (one of the two above) and the engine's text.
std::int32_t status_of_built_system_run_error(const trelline::PropagationError& error,
                                              std::string_view failure_prefix) noexcept;

// -25 with its message when the configuration asks for an automatic force-
// model choice, else 0.
std::int32_t check_no_auto_force_model(bool auto_force_model) noexcept;

// The whole guard of the orbit-determination routes, in order: NULL handle or
// context (-1), automatic force model (-25), identity (-20), then the
// engine's staleness and key checks against the settings of the fit's own
// ephemeris requests: EclipticJ2000, `tier`, divisor 1000 (-24, -21, -22,
// -23). 0 when the fit may use the handle's system. Runs inside the calling
// export's guard: only running out of memory throws.
std::int32_t check_od_built_system(const TarselBuiltSystem* system, const TarselContext* context,
                                   bool auto_force_model, trelline::ForceModelTier tier);

}  // namespace tarsel::capi
