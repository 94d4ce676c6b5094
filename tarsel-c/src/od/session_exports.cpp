// Determination sessions: one object's observations and settings converted
// once, a mask over the observations and the history of every fit.
//
// A refit starts from the newest fit. The fit takes Cartesian seeds only,
// while a history entry holds its orbit in the configured output
// representation, so the seed is that orbit turned back to Cartesian
// elements (state and covariance, same epoch, origin and frame).
//
// Results handed out are converted into a record of our own and copied out
// only on success: a failed conversion leaves the caller's record untouched
// instead of releasing whatever it held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "handles.hpp"
#include "morvek/determine/determine.hpp"
#include "od/od_config.hpp"
#include "od/observations.hpp"
#include "od/session.hpp"
#include "tarsel.h"
#include "trelline/text/format.hpp"

// The record's layout is shared with C callers, so a change that alters its size stops the build
// here instead of making them read the wrong fields.
static_assert(sizeof(TarselSessionDiff) == 40);

namespace tarsel::capi {
namespace {

using trelline::text::format;

constexpr char kNullPointer[] = "null pointer argument";

// Counts every nonzero mask byte as masked, walking the whole mask on each call. The counters
// below rely on it, so there is no stored total to keep in step when tarsel_session_mask or
// tarsel_session_unmask writes a byte.
std::size_t masked_count(const TarselSession& s) {
  std::size_t n = 0;
  for (std::uint8_t m : s.mask) n += m != 0 ? 1 : 0;
  return n;
}

}  // namespace
}  // namespace tarsel::capi

using namespace tarsel::capi;

extern "C" {

// Converts the observations and the settings before the session is allocated, so a bad input
// returns null with its message and leaves nothing to free. A null observation pointer is refused
// even when n_observations is 0.
TARSEL_API TarselSession* tarsel_session_new(const TarselObservation* observations, size_t n_observations,
                                             const TarselOdConfig* config) {
  return guarded<TarselSession*>("tarsel_session_new", nullptr, [&]() -> TarselSession* {
    if (observations == nullptr || config == nullptr) {
      set_last_error(kNullPointer);
      return nullptr;
    }
    auto rows = observations_from_c(observations, n_observations);
    if (!rows.ok()) {
      set_last_error(rows.error());
      return nullptr;
    }
    // Filled by the conversion when the settings ask for the unnamed debiasing table. It is kept
    // beside the config because the table itself is read at each refit, from that refit's context.
    std::optional<morvek::DebiasResolution> context_table;
    auto converted = od_config_from_c(*config, std::nullopt, &context_table);
    if (!converted.ok()) {
      set_last_error(converted.error());
      return nullptr;
    }
    auto session = std::make_unique<TarselSession>();
    session->config = std::move(converted).value();
    session->context_table = context_table;
    session->observations = std::move(rows).value();
    // One zero byte per observation: everything starts active, and the mask has the same length as
    // the observations from here on. The other functions index both with the same number and
    // depend on that.
    session->mask.assign(session->observations.size(), 0);
    // Ownership passes to the caller, who gives it back through tarsel_session_free. Until this
    // line the unique_ptr frees the session if an assignment above throws.
    return session.release();
  });
}

TARSEL_API void tarsel_session_free(TarselSession* session) {
  guarded_silent([&] { delete session; });
}

TARSEL_API size_t tarsel_session_n_observations(const TarselSession* session) {
  return session == nullptr ? 0 : session->observations.size();
}

TARSEL_API size_t tarsel_session_n_masked(const TarselSession* session) {
  return session == nullptr ? 0 : masked_count(*session);
}

// The mask has one byte per observation, so the difference cannot go below zero: 10 observations
// with 3 masked give 7.
TARSEL_API size_t tarsel_session_n_active(const TarselSession* session) {
  return session == nullptr ? 0 : session->observations.size() - masked_count(*session);
}

TARSEL_API size_t tarsel_session_history_len(const TarselSession* session) {
  return session == nullptr ? 0 : session->history.size();
}

// Three answers: 1 masked, 0 active, -1 for a null session or an index past the end. Testing the
// result as a plain truth value would take -1 for masked.
TARSEL_API int8_t tarsel_session_is_masked(const TarselSession* session, size_t index) {
  if (session == nullptr || index >= session->mask.size()) return -1;
  return session->mask[index] != 0 ? 1 : 0;
}

// Sets one byte and refits nothing; the change counts from the next tarsel_session_refine. Masking
// an observation twice is the same as masking it once.
TARSEL_API int32_t tarsel_session_mask(TarselSession* session, size_t index) {
  return guarded_status("tarsel_session_mask", [&]() -> std::int32_t {
    if (session == nullptr) {
      set_last_error("null session");
      return kInvalidArgument;
    }
    if (index >= session->mask.size()) {
      set_last_error(format("mask index {} out of bounds (session has {} observations)", index, session->mask.size()));
      return kInvalidArgument;
    }
    session->mask[index] = 1;
    return kOk;
  });
}

TARSEL_API int32_t tarsel_session_unmask(TarselSession* session, size_t index) {
  return guarded_status("tarsel_session_unmask", [&]() -> std::int32_t {
    if (session == nullptr) {
      set_last_error("null session");
      return kInvalidArgument;
    }
    if (index >= session->mask.size()) {
      set_last_error(
          format("unmask index {} out of bounds (session has {} observations)", index, session->mask.size()));
      return kInvalidArgument;
    }
    session->mask[index] = 0;
    return kOk;
  });
}

TARSEL_API int32_t tarsel_session_unmask_all(TarselSession* session) {
  if (session == nullptr) {
    set_last_error("null session");
    return kInvalidArgument;
  }
  std::fill(session->mask.begin(), session->mask.end(), 0);
  return kOk;
}

// Fits the unmasked observations, starting from the newest fit if there is one, and appends the
// result to the history. The checks and the loading of the debiasing table come first, so their
// failures leave the session as it was.
TARSEL_API int32_t tarsel_session_refine(TarselSession* session, TarselContext* context, TarselOdResult* out) {
  return guarded_status("tarsel_session_refine", [&]() -> std::int32_t {
    if (session == nullptr || context == nullptr || out == nullptr) {
      set_last_error(kNullPointer);
      return kInvalidArgument;
    }
    if (auto refused = output_epoch_coverage_error(session->config, context->engine.ephemeris().spk.get())) {
      set_last_error(*refused);
      return kInvalidArgument;
    }
    // The unnamed debiasing table of this context's data directory; a table
    // that cannot be read fails the refit before anything changes.
    std::shared_ptr<const morvek::DebiasingTable> table;
    if (session->context_table) {
      auto loaded = unnamed_debiasing_table(*session->context_table, context->given_data_dir);
      if (!loaded.ok()) {
        set_last_error(loaded.error());
        return kInvalidArgument;
      }
      table = std::move(loaded).value();
    }
    // Only the cached force model may change when the fit fails.
    std::shared_ptr<const trelline::BuiltSystem> system = session_fit_system(*session, context->engine);
    std::vector<morvek::Observation> active;
    // Copies the active observations in their original order. With everything masked the list is
    // empty and still goes to the fit.
    for (std::size_t i = 0; i < session->observations.size(); ++i) {
      if (session->mask[i] == 0) active.push_back(session->observations[i]);
    }
    std::optional<trelline::Orbits> seed;
    // The first refit has no history and passes a null seed. Later ones start from the last entry,
    // whatever the mask was when it was made.
    if (!session->history.empty()) {
      auto start = session_warm_start(session->history.back());
      if (!start.ok()) {
        set_last_error(format("session.refine failed: {}", start.error()));
        return kEngineFailure;
      }
      seed.emplace(std::move(start).value());
    }
    std::optional<morvek::ODConfig> with_system;
    // The force model and the table go into a copy of the config. Writing them into
    // session->config would hold a strong share of the system for the session's life and carry one
    // context's table into refits against another. With neither present, the session's config is
    // used without copying.
    if (system || table) {
      with_system.emplace(session->config);
      with_system->prebuilt_system = std::move(system);
      with_system->debiasing_table = std::move(table);
    }
    morvek::DetermineOutcome outcome = morvek::determine_object(active, {}, seed ? &*seed : nullptr, context->engine,
                                                                with_system ? *with_system : session->config);
    if (!outcome.ok()) {
      set_last_error(format("session.refine failed: {}", outcome.error().to_string()));
      return kEngineFailure;
    }
    // The GM table is stored with the fit because a later conversion of this entry must use the
    // data it was made from, not that of a later context. The entry is added before the
    // conversion, so it stays in the history even when kConversionFailure is returned.
    session->history.push_back(TarselSession::Entry{std::move(outcome.value().fit), context->engine.ephemeris().gm});
    if (auto e = session_orbit_to_c(session->history.back(), *out)) {
      set_last_error(*e);
      return kConversionFailure;
    }
    return kOk;
  });
}

// Converts the stored fit afresh on each call. Index 0 is the oldest fit and history_len - 1 the
// newest.
TARSEL_API int32_t tarsel_session_get_history(const TarselSession* session, size_t index, TarselOdResult* out) {
  return guarded_status("tarsel_session_get_history", [&]() -> std::int32_t {
    if (session == nullptr || out == nullptr) {
      set_last_error(kNullPointer);
      return kInvalidArgument;
    }
    if (index >= session->history.size()) {
      set_last_error(format("history index {} out of bounds (history has {})", index, session->history.size()));
      return kInvalidArgument;
    }
    if (auto e = session_orbit_to_c(session->history[index], *out)) {
      set_last_error(*e);
      return kConversionFailure;
    }
    return kOk;
  });
}

TARSEL_API int32_t tarsel_session_diff(const TarselSession* session, size_t prior_idx, TarselSessionDiff* out) {
  return guarded_status("tarsel_session_diff", [&]() -> std::int32_t {
    if (session == nullptr || out == nullptr) {
      set_last_error(kNullPointer);
      return kInvalidArgument;
    }
    // This also refuses an empty history, where any index is out of bounds, so back() below has an
    // element to return.
    if (prior_idx >= session->history.size()) {
      set_last_error(format("prior_idx {} out of bounds (history has {})", prior_idx, session->history.size()));
      return kInvalidArgument;
    }
    const morvek::ODResult& now = session->history.back().fit;
    const morvek::ODResult& then = session->history[prior_idx].fit;
    TarselSessionDiff d;
    d.reduced_chi2_delta = now.statistics.reduced_chi2 - then.statistics.reduced_chi2;
    // The values the result records report (their iteration count is int32).
    d.iterations_delta = static_cast<std::int64_t>(static_cast<std::int32_t>(now.solver.iterations)) -
                         static_cast<std::int64_t>(static_cast<std::int32_t>(then.solver.iterations));
    // The sizes are unsigned, so they are widened to signed before subtracting: 8 residuals now
    // against 10 before must give -2, not a huge positive number.
    d.n_observations_delta =
        static_cast<std::int64_t>(now.residuals.size()) - static_cast<std::int64_t>(then.residuals.size());
    d.update_norm_current = now.solver.last_update_norm;
    d.update_norm_prior = then.solver.last_update_norm;
    *out = d;
    return kOk;
  });
}

}  // extern "C"
