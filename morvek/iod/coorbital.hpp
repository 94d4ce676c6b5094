// The Earth-coorbital test on an arc of several apparitions, and the seed it
// leads to.
//
// An object that shares the Earth's orbit shows, at every apparition, nearly
// the same ecliptic-longitude offset from the opposition point (the
// observer's heliocentric longitude), although the apparitions are spread
// over a wide arc of the observer's longitude. The ordinary search (Gauss on
// a short window) is easily drawn to a wrong root for such an object, so a
// positive test seeds it instead by heliocentric systematic ranging
// restricted to semi-major axes near 1 au.
//
// Per apparition a, over its observations k (ecliptic of J2000 through the
// mean obliquity):
//   observer longitude  l_k = atan2(P_y cos e + P_z sin e, P_x)
//   object longitude    m_k = atan2(cos d sin a cos e + sin d sin e, cos d cos a)
//   L_a, M_a            circular means of l_k and m_k
//   offset B_a          M_a - L_a reduced to (-pi, pi]
//   rate                median (upper middle) of the consecutive sky rates, deg/day
// The test passes when the observer longitudes cover at least the minimum arc
// (360 deg less the largest gap between them), the circular spread
// sqrt(-2 ln Rbar) of the offsets stays within the limit, and the median of
// the apparition rates reaches the minimum.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "morvek/iod/attempt.hpp"
#include "morvek/iod/outcome.hpp"
#include "morvek/iod/settings.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// The diagnostics of a positive test; empty when any gate fails. The
// apparitions are index lists into the columns (best first). Fewer than two
// apparitions is a programming error of the caller (trelline::FatalError):
// the test compares apparitions with each other.
std::optional<CoorbitalDiagnostics> detect_coorbital(std::span<const IndexList> apparitions,
                                                     const IodColumnsView& columns, const IodSettings& settings);

// A coorbital seed: a heliocentric state and the observations it came from.
struct CoorbitalSeed {
  trelline::CartesianCoordinates state;
  IndexList window;
};

// Heliocentric systematic ranging on the densest max_iod_arc_days window of
// the best apparition, the semi-major axis held to [coorbital_a_min_au,
// coorbital_a_max_au] and the range grid to 0.001-3 au; every other ranging
// setting as configured. Empty when the window holds fewer than three
// observations or the ranging fails (its error tells the caller nothing the
// ordinary search will not).
std::optional<CoorbitalSeed> coorbital_seed(std::span<const std::size_t> best_apparition,
                                            const IodColumnsView& columns, const IodSettings& settings);

}  // namespace morvek
