// Choosing the observations a first orbit is computed from: a score for one
// tracklet, the densest run of an arc within a span limit, and the subset of
// an arc that moves slowly enough on the sky.
//
// The columns are parallel arrays over the arc's optical observations
// (epochs in days, right ascension and declination in radians); an index list
// addresses positions in them, in ascending epoch order. Only differences of
// epochs are used, so the time scale does not matter. None of these functions
// keeps state or reports an error value; an index outside a column, and an
// empty tracklet, are programming errors of the caller (trelline::FatalError).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace morvek {

// Apparent motion between observations a and b:
//   step = sqrt(ddec^2 + (cos(dec_ref) dra)^2)  (rad),
// with dra = |ra_a - ra_b| taken across right ascension 0 when it exceeds pi.
double angular_step(double ra_a, double dec_a, double ra_b, double dec_b, double dec_ref);

// n * span / (1 + median rate), span = t[last] - t[first] (days, signed), the
// rates in degrees per day between consecutive entries, each scaled by the
// cosine of the earlier observation's declination; pairs less than 1e-10 day
// apart give no rate, and with no rate the denominator is 1. The median of m
// rates is the sorted element at m/2 (the upper middle one for even m). A long,
// well-sampled, slowly moving tracklet scores highest.
double tracklet_motion_metric(std::span<const double> t, std::span<const double> dec, std::span<const double> ra,
                              std::span<const std::size_t> indices);

// The longest run of consecutive entries whose epochs lie within
// span_limit_days of the run's first one (inclusive); the earliest of equally
// long runs. The whole list when it already fits; empty for an empty list or a
// negative limit.
std::vector<std::size_t> densest_window_within_span(std::span<const std::size_t> indices, std::span<const double> t,
                                                    double span_limit_days);

// The entries whose rate against their neighbour (the next entry; the last
// entry against the one before it), scaled by their own declination's cosine,
// is at most 10 degrees per day; near-simultaneous pairs (< 1e-10 day) count
// as motionless. Absent when the list has fewer than three entries or fewer
// than three are kept.
std::optional<std::vector<std::size_t>> slow_motion_subset(std::span<const double> ra, std::span<const double> dec,
                                                           std::span<const double> t,
                                                           std::span<const std::size_t> indices);

}  // namespace morvek
