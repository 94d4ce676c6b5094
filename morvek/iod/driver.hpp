// The initial-orbit driver: a first orbit for one object from its optical
// astrometry, before any least-squares fit.
//
// The observations become parallel columns (angles, TDB epochs, angular
// covariances, heliocentric observer states, weights). A long arc is split
// into apparitions at gaps longer than opposition_gap_days; on an arc of
// several apparitions an Earth-coorbital object is seeded by constrained
// systematic ranging. Otherwise one attempt runs on a window (the densest
// max_iod_arc_days run of the best apparition, slow movers only), falling
// back to the whole arc and then to the densest window. The candidate is
// refined by a two-body fit to the attempt's observations and rejected when
// its semi-major axis is poorly determined.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/iod/errors.hpp"
#include "morvek/iod/outcome.hpp"
#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The entries of `column` at `indices`, in the order of `indices`. An index
// outside the column is a programming error (trelline::FatalError).
template <class T>
std::vector<T> gather_by_index(std::span<const T> column, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (const std::size_t k : indices) {
    if (k >= column.size()) throw trelline::FatalError("gather_by_index: index outside the column");
    out.push_back(column[k]);
  }
  return out;
}

// The apparitions of an arc in time order: groups of consecutive
// observations split wherever an epoch follows the previous one by more than
// gap_days (MJD TDB; a difference equal to the gap stays in the group). Empty
// without a gap or with fewer than two groups. Otherwise the best group (the
// largest tracklet_motion_metric, the last of equal scores) comes first, the
// others after it by the distance of their mid-epochs from its mid-epoch,
// equal distances in arc order.
std::optional<std::vector<IndexList>> split_apparitions(std::span<const double> t, std::span<const double> ra,
                                                        std::span<const double> dec,
                                                        std::optional<double> gap_days);

// The window of the ordinary search (absent: the whole arc), from the
// columns (rad, MJD TDB), the apparitions of split_apparitions and the arc's
// span (days):
//   no apparitions             the slow movers of the arc;
//   |best| < 3                 the slow movers of the arc;
//   span > max_iod_arc_days    the slow movers of the best apparition's
//                              densest max_iod_arc_days run, else that run
//                              itself; absent when it has fewer than three;
//   otherwise                  the slow movers of the best apparition, else
//                              the best apparition.
std::optional<IndexList> choose_iod_window(std::span<const double> ra, std::span<const double> dec,
                                           std::span<const double> t,
                                           const std::optional<std::vector<IndexList>>& apparitions, double span_days,
                                           const IodSettings& settings);

// A first orbit from `observations` (all optical, in time order) and the
// barycentric ICRF state of each one's observer (same order and length).
// Fewer than three observations: TooFewObservations. A failed lookup of the
// Sun at an observer's epoch: AllMethodsFailed "origin-SSB lookup in IOD: {}".
// Otherwise the errors of the attempt, the refinement and the seed check as
// they come. On an arc that passes the coorbital test the held ranging's
// seed is taken unless, refined, it fits its window with a reduced
// chi-square above 100; then the ordinary search's result is taken instead,
// and the coorbital one only when that search fails. Lists of different lengths, a radar record or an observer state
// that is not barycentric ICRF are programming errors (trelline::FatalError).
trelline::Result<IodOutcome, IodError> run_iod(std::span<const FitObservation> observations,
                                               std::span<const trelline::Observer> observers,
                                               const trelline::EphemerisData& ephemeris, const ODConfig& config);

}  // namespace morvek
