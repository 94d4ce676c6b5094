#include <string>

#include "boundary.hpp"
#include "built_system.hpp"

namespace tarsel::capi {

namespace {

constexpr const char* kForeignDataMessage =
    "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new context "
    "or any kernel";

constexpr const char* kAutoForceModelWithHandle =
    "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks its own "
    "force-model tier part-way through, and no frozen handle can follow it — the handle would be dropped mid-fit "
    "and every solve would reassemble the force model while this call reported success. Clear auto_force_model and "
    "freeze the handle at the tier you want, or drop the handle and call the one-shot entry point, which selects the "
    "tier freely.";

// The divisor of the fit's own ephemeris requests.
constexpr double kOdEncounterTimescaleDivisor = 1000.0;

void store(std::string_view prefix, const std::string& text) noexcept {
  try {
    std::string message(prefix);
    message += text;
    set_last_error(message);
  } catch (...) {
    set_last_error("unknown error");
  }
}

}  // namespace

std::int32_t check_built_system_identity(const TarselBuiltSystem* system, const TarselContext* context) noexcept {
  if (system == nullptr || context == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  // One pointer comparison per share: the SPK set, the GM table, the Earth-
  // orientation set (both absent counts as the same) and the data identity.
  if (!system->system->built_from(context->engine.ephemeris())) {
    set_last_error(kForeignDataMessage);
    return kForeignData;
  }
  return kOk;
}

std::int32_t status_of_built_system_run_error(const trelline::PropagationError& error,
                                              std::string_view failure_prefix) noexcept {
  using Case = trelline::PropagationError::Case;
  using Setting = trelline::BuiltSystemKeyMismatch::Setting;
  if (error.which() == Case::StaleEphemeris) {
    store("BuiltSystem is stale: ", error.message());
    return kStale;
  }
  if (error.which() == Case::KeyMismatch) {
    store("BuiltSystem key mismatch: ", error.message());
    switch (error.key_mismatch_setting().value_or(Setting::Frame)) {
      case Setting::Frame: return kFrameMismatch;
      case Setting::ForceModel: return kTierMismatch;
      case Setting::Divisor: return kDivisorMismatch;
    }
    return kFrameMismatch;
  }
  store(failure_prefix, error.message());
  return kConversionFailure;
}

std::int32_t check_no_auto_force_model(bool auto_force_model) noexcept {
  if (!auto_force_model) return kOk;
  set_last_error(kAutoForceModelWithHandle);
  return kAutoForceModel;
}

std::int32_t check_od_built_system(const TarselBuiltSystem* system, const TarselContext* context,
                                   bool auto_force_model, trelline::ForceModelTier tier) {
  if (system == nullptr || context == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  if (const std::int32_t s = check_no_auto_force_model(auto_force_model); s != kOk) return s;
  if (const std::int32_t s = check_built_system_identity(system, context); s != kOk) return s;
  // NOTE: the engine's run entry points judge a handle with this same check
  // before any computation; asking it directly with the fit's settings gives
  // the fit the codes a run would give, without building a request.
  auto checked = system->system->check_request(trelline::Frame::EclipticJ2000, tier, kOdEncounterTimescaleDivisor);
  if (!checked.ok()) return status_of_built_system_run_error(checked.error(), kBuiltSystemPropagationFailed);
  return kOk;
}

}  // namespace tarsel::capi
