// The choice of the retry ladder that runs a determination with a
// heliocentric and then, when that outcome is not clearly good, a geocentric
// initial orbit: when the heliocentric fit stands alone, and which of two
// outcomes is kept.
#pragma once

#include <span>

#include "morvek/determine/determine.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/results/residual.hpp"

namespace morvek {

// Acceptability RMS above which a heliocentric fit is retried.
inline constexpr double kLadderRmsCeilingArcsec = 100.0;

// Whether the heliocentric fit `fit` is kept without a geocentric rung: its
// orbit is not Earth-bound, no row was set aside as outside the arc, and its
// acceptability RMS is not above the ceiling (a NaN RMS passes).
bool heliocentric_fit_stands(const ODResult& fit, bool earth_bound);

// Over the observations both fits have rows for (by obs_id, A's last row of
// an id counting): whether B has fewer non-finite chi-squares, or as many and
// a smaller sum of its finite ones. Ties keep A.
bool second_rows_better(std::span<const ObservationResidual> a, std::span<const ObservationResidual> b);

enum class LadderChoice { Heliocentric, Geocentric };

// The outcome kept from the heliocentric fit `a` and the geocentric fit `b`
// (null: that rung failed) with their orbits' Earth-bound flags. With both
// failed, the heliocentric error is the one reported.
LadderChoice choose_ladder_outcome(const ODResult* a, bool a_earth_bound, const ODResult* b, bool b_earth_bound);

// The determination with the initial orbit centred on the Sun and, when that
// outcome is not clearly good, again on the Earth, keeping one outcome by
// the rules above. Both rungs read the caller's inputs; nothing is changed.
DetermineOutcome retry_ladder(std::span<const Observation> observations, std::span<const RadarRecord> radar,
                              const trelline::Orbits* initial_orbit, const trelline::Context& context,
                              const ODConfig& config);

}  // namespace morvek
