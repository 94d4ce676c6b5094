/*
 * Runs orbit propagations for C callers and hands the results back as C records. Both propagate
 * exports take the same path: null checks, conversion of the arguments into a Request, the engine
 * run, then deliver, which fills the caller's record. They differ in the force model, which one
 * builds for the call from the context while the other borrows a prebuilt system that must first
 * match that context. Failures come back as status codes with a message in the last-error slot.
 * The two free functions release what the filled records hold.
 */
#include "propagate.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "boundary.hpp"
#include "built_system.hpp"
#include "config_records.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "propagation_result.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

trelline::Result<trelline::PropagationResult, trelline::EngineError> propagate_with_context(
    const TarselContext& context, const trelline::Orbits& orbits, const std::vector<trelline::Epoch>& epochs,
    const trelline::PropagationConfig& config) {
  // The system is a local of this call, so tier and frame always come from the same configuration
  // the run uses.
  auto system = trelline::BuiltSystem::from_ephemeris(context.engine.ephemeris(), config.force_model, config.frame);
  if (!system.ok()) return trelline::err(trelline::EngineError::propagation(system.error().message()));
  system->set_encounter_timescale_divisor(config.encounter_timescale_divisor());
  auto result = trelline::propagate(*system, orbits, epochs, config);
  // The wrapping adds the engine's prefix: an empty epoch list reaches the C caller as
  // "Propagation error: Times array is empty".
  if (!result.ok()) return trelline::err(trelline::EngineError::propagation(result.error().message()));
  return std::move(result).value();
}

void append_result_warnings(const std::vector<trelline::PropagationWarning>& warnings, std::string& text) {
  using W = trelline::StructuredWarning;
  for (const trelline::PropagationWarning& w : warnings) {
    // Other kinds of warning are skipped and never reach the text.
    if (!std::holds_alternative<W::MonteCarloSampleRunsFailed>(w.value) &&
        !std::holds_alternative<W::StepsAcceptedAtFloor>(w.value)) {
      continue;
    }
    // The separator goes before a line, not after it, so the text never ends in a line feed and
    // text the caller already had is kept apart as well.
    if (!text.empty()) text += '\n';
    text += "propagation warning: ";
    text += w.debug_string();
  }
}

void store_result_warnings(const std::string& text) noexcept {
  if (!text.empty()) set_last_error(text);
}

}  // namespace tarsel::capi

namespace {

using namespace tarsel::capi;

// The request converted for the engine: orbits with their identifier lists,
// the configuration and the epochs on TDB.
struct Request {
  // Its inner batch is unset for an empty C batch until batch_of fills it; the identifier lists
  // are needed again after the run, to label the rows.
  PropagationOrbits orbits;
  trelline::PropagationConfig config;
  std::vector<trelline::Epoch> epochs;
};

// Converts the arguments; on failure stores the message and returns the
// given status.
std::optional<Request> request_from_c(const TarselOrbit* orbits, std::size_t n_orbits, const double* epochs,
                                      std::size_t n_epochs, const TarselPropagationConfig& config,
                                      std::int32_t refusal, std::int32_t& status) {
  auto batch = orbits_from_c_propagation(orbits, n_orbits);
  if (!batch.ok()) {
    set_last_error(batch.error());
    status = refusal;
    return std::nullopt;
  }
  auto cfg = propagation_config_from_c(config);
  if (!cfg.ok()) {
    set_last_error(cfg.error());
    status = refusal;
    return std::nullopt;
  }
  Request r{std::move(batch).value(), std::move(cfg).value(), {}};
  r.epochs.reserve(n_epochs);
  // Epochs keep the caller's order and duplicates. A count of 0 passes here and is refused by the
  // engine.
  for (std::size_t i = 0; i < n_epochs; ++i) {
    // A NaN target orders before and after nothing: the integration never
    // reaches it and the request would succeed with its rows missing.
    if (std::isnan(epochs[i])) {
      set_last_error(trelline::EngineError::invalid_argument(
                         trelline::text::format(
                             "target epoch at index {} (of {}) is NaN; every target epoch must be a TDB MJD", i,
                             n_epochs))
                         .message());
      status = refusal;
      return std::nullopt;
    }
    r.epochs.push_back(trelline::Epoch::from_mjd_tdb(epochs[i]));
  }
  return r;
}

// An empty C batch propagates as the empty engine batch.
const trelline::Orbits& batch_of(Request& r) {
  // The empty batch is stored in the request itself, so the returned reference is good for as long
  // as the request lives.
  if (!r.orbits.orbits) r.orbits.orbits = trelline::Orbits::from_coordinates({}, {}).value();
  return *r.orbits.orbits;
}

// Converts a finished run into the caller's records; a success that carries
// warnings leaves them in the last-error slot, where a caller can read them.
std::int32_t deliver(trelline::PropagationResult result, std::size_t n_epochs, const Request& request,
                     TarselPropagationResult& out) {
  std::string warnings;
  // Must come before the conversion, which takes the result by move.
  append_result_warnings(result.diagnostics.warnings, warnings);
  const std::int32_t converted =
      propagation_result_to_c(std::move(result), n_epochs, request.orbits.orbit_ids, request.orbits.object_ids, out);
  // A failed conversion must not have its error covered by warnings.
  if (converted == kOk) store_result_warnings(warnings);
  return converted;
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_propagate(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                    const double* epochs_mjd_tdb, size_t n_epochs,
                                    const TarselPropagationConfig* config, TarselPropagationResult* out) {
  return guarded_status("tarsel_propagate", [&]() -> int32_t {
    // Null arrays are refused even with a count of 0, so an empty batch still needs a non-null
    // pointer.
    if (context == nullptr || orbits == nullptr || epochs_mjd_tdb == nullptr || config == nullptr ||
        out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    int32_t status = kOk;
    auto request = request_from_c(orbits, n_orbits, epochs_mjd_tdb, n_epochs, *config, kInvalidArgument, status);
    if (!request) return status;
    auto result = propagate_with_context(*context, batch_of(*request), request->epochs, request->config);
    if (!result.ok()) {
      set_last_error(result.error().message());
      return kEngineFailure;
    }
    // The caller's record is first touched here, so every earlier return leaves it as it was.
    return deliver(std::move(result).value(), n_epochs, *request, *out);
  });
}

TARSEL_API int32_t tarsel_builtsystem_propagate(const TarselBuiltSystem* system, TarselContext* context,
                                                const TarselOrbit* orbits, size_t n_orbits,
                                                const double* epochs_mjd_tdb, size_t n_epochs,
                                                const TarselPropagationConfig* config,
                                                TarselPropagationResult* out) {
  return guarded_status("tarsel_builtsystem_propagate", [&]() -> int32_t {
    if (system == nullptr || context == nullptr || orbits == nullptr || epochs_mjd_tdb == nullptr ||
        config == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    // Compares only the handle with the context, before the arguments are converted: a stale
    // handle is reported even if the configuration is bad too.
    if (const int32_t guard = check_built_system_identity(system, context); guard != kOk) return guard;
    int32_t status = kOk;
    // A refused argument is kEngineFailure here but kInvalidArgument in tarsel_propagate: an
    // unknown frame code gives -2 on this road and -1 on the other.
    auto request = request_from_c(orbits, n_orbits, epochs_mjd_tdb, n_epochs, *config, kEngineFailure, status);
    if (!request) return status;
    auto result = trelline::propagate(*system->system, batch_of(*request), request->epochs, request->config);
    // Tier, frame and divisor mismatches surface here, since the identity check never sees the
    // configuration. Each has its own status, such as -21 for the frame; an empty epoch list gives
    // the fallback passed here, -3.
    if (!result.ok()) return status_of_built_system_run_error(result.error(), kBuiltSystemPropagationFailed);
    return deliver(std::move(result).value(), n_epochs, *request, *out);
  });
}

TARSEL_API void tarsel_propagation_result_free(TarselPropagationResult* result) {
  guarded_silent([&] {
    // Frees what the record holds, not the record, which is the caller's. The release zeroes it,
    // so a second free finds nothing to release.
    if (result != nullptr) release_propagation_result(*result);
  });
}

TARSEL_API void tarsel_orbit_covariance_free(TarselOrbitCovariance* covariance) {
  // Only the wide arrays are released and their pointers and counts reset; the flag and the fixed
  // cross block keep their values.
  if (covariance != nullptr) release_orbit_covariance(*covariance);
}

}  // extern "C"
