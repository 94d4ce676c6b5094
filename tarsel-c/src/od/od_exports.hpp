// The bodies of the determine, refine and evaluate exports, shared with their
// built-system variants. `with_system` says whether the call came through a
// built-system export; the handle is then checked against the context by
// the determination guard before anything is fitted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarsel.h"

namespace tarsel::capi {

std::int32_t run_determine(const TarselBuiltSystem* system, TarselContext* context,
                           const TarselObservation* observations, std::size_t num_observations,
                           const TarselRadarObservation* radar, std::size_t num_radar,
                           const TarselOrbit* initial_orbits, std::size_t num_initial_orbits,
                           const TarselOdConfig* config, TarselDetermineResults* out, bool with_system);

std::int32_t run_refine(const TarselBuiltSystem* system, bool with_system, TarselContext* context,
                        const TarselOrbit* orbit, const TarselObservation* observations, std::size_t n_observations,
                        const TarselOdConfig* config, TarselOdResult* out);

std::int32_t run_evaluate(const TarselBuiltSystem* system, bool with_system, TarselContext* context,
                          const TarselOrbit* orbit, const TarselObservation* observations,
                          std::size_t n_observations, const TarselOdConfig* config, TarselEvaluateResult* out);

}  // namespace tarsel::capi
