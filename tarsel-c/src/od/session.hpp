// The library's side of a determination session: its contents, the force
// model a refit reuses, the warm-start seed and the conversion of a history
// entry into the C result record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvek/debiasing.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od_config.hpp"
#include "morvek/observations/observation.hpp"
#include "tarsel.h"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/orbits.hpp"

// One object's observations and settings, converted once, a mask over the
// observations and every fit made so far. One thread at a time.
struct TarselSession {
  morvek::ODConfig config;
  // The resolution of the unnamed debiasing table when debiasing asks for
  // it (`config` then holds no table): each refit reads it from the data
  // directory of the context it is given, as a determination does, since a
  // session is made without a context and may refit against several.
  std::optional<morvek::DebiasResolution> context_table;
  std::vector<morvek::Observation> observations;
  std::vector<std::uint8_t> mask;
  // Each fit with the GM table of the data it was made from, which turns a
  // non-Cartesian fitted orbit back into the result record's state.
  struct Entry {
    morvek::ODResult fit;
    std::shared_ptr<const trelline::GmTable> gm;
  };
  std::vector<Entry> history;
  // The force model of the last refit and the data generation it was built
  // at. Held weakly: the strong share sits in the context's fit-system cache,
  // which adding an SPK empties. A strong share here would keep the context's
  // kernels shared for the session's whole life and refuse every later SPK.
  std::weak_ptr<const trelline::BuiltSystem> system;
  std::uint64_t system_generation = 0;
};

namespace tarsel::capi {

// The force model for a refit of `session` against `context`: the one of
// the last refit when it is still alive, was built from this context's data
// at its current generation and has the tier, frame and encounter divisor of
// the session's fit; else the context's cached one when that matches; else a
// new one, which replaces the context's cached one. A failed build forgets
// the session's system and gives null: the fit then builds its own.
std::shared_ptr<const trelline::BuiltSystem> session_fit_system(TarselSession& session,
                                                                const trelline::Context& context);

// The newest fit as a one-orbit Cartesian seed (state and covariance turned
// back with the same epoch, origin and frame), or the conversion's message.
trelline::Result<trelline::Orbits, std::string> session_warm_start(const TarselSession::Entry& newest);

// Fills `out` from a history entry, or returns the message with `out`
// untouched: the record is filled in one of our own and copied out whole.
std::optional<std::string> session_orbit_to_c(const TarselSession::Entry& entry, TarselOdResult& out);

#ifdef TARSEL_OD_FAULT_INJECTION
// Test builds only: how many force models session_fit_system has built (or
// tried to build) on any thread since the process started.
std::uint64_t session_system_builds() noexcept;
#endif

}  // namespace tarsel::capi
