// One attempt at a first orbit from a set of optical observations: the
// heliocentric road (curvature gate, Gauss on triplets with a light-time
// correction, Herget seeded by Gauss, an Earth-centred alternative for
// suspicious results, and the fallbacks when Gauss fails) or the road about a
// configured centre (systematic ranging, then Gauss with a Herget solution
// gated by its reduced chi-square).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "morvek/iod/errors.hpp"
#include "morvek/iod/gauss.hpp"
#include "morvek/iod/settings.hpp"
#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// The columns of an attempt, parallel and of equal length, in time order:
// angles (rad, ICRF), epochs (MJD TDB), heliocentric ICRF observer positions
// (au) and velocities (au/day), and each observation's angular covariance
// (rad^2: C_aa, C_ad, C_dd), absent without reported uncertainties.
struct IodColumnsView {
  std::span<const double> ra;
  std::span<const double> dec;
  std::span<const double> t;
  std::span<const Vec3> observer_positions;
  std::span<const Vec3> observer_velocities;
  std::span<const std::optional<std::array<double, 3>>> covariances;
};

// The result of an attempt: the candidate state, how it was found and, for a
// result that comes from a Gauss triplet, that triplet as indices into the
// attempt's columns.
struct IodCandidate {
  std::optional<Triplet> triplet;
  IodMethod method = IodMethod::HeliocentricGauss;
  trelline::CartesianCoordinates state;
};

// The heliocentric systematic-ranging step: the first candidate's state and
// the ranges from the first observer to it and from the last observer to it
// propagated to the last epoch, which seed the Herget method.
struct RangingSeed {
  trelline::CartesianCoordinates state;
  double rho_first = 0.0;  // au
  double rho_last = 0.0;   // au
};

// One attempt on the columns, on the road the configuration's IOD origin
// selects. Columns of unequal length throw trelline::FatalError.
trelline::Result<IodCandidate, IodError> try_origin(const IodColumnsView& columns, const ODConfig& config,
                                                   const trelline::EphemerisData& ephemeris);

// Systematic ranging about the Sun with `settings`, its first candidate as a
// seed; AllMethodsFailed "systematic ranging: {}" when the ranging fails,
// NoPositiveRoot when it finds no candidate.
trelline::Result<RangingSeed, IodError> try_systematic_ranging(const IodColumnsView& columns,
                                                               const SystematicRangingConfig& settings);

// The building blocks of the heliocentric road, exposed for their tests.

// Curvature signal-to-noise of the columns: the rms, over the inner
// observations, of each line of sight's distance from the great circle
// through the first and the last, in units of its angular sigma (its
// covariance, or sigma0_rad on both axes without one). 0 below three
// observations or when the outer directions are (anti)parallel.
double curvature_snr(const IodColumnsView& columns, double sigma0_rad);

// Whether a heliocentric candidate (au, au/day, about the Sun) may be a
// mis-centred Earth satellite: unbound over an arc of at most
// max_iod_arc_days, or, when its chi-square (rad^2; +inf for a Gauss state
// without a fit) is finite and it lies within 1.1 au of the Sun, also a
// reduced chi-square above 10.
bool heliocentric_candidate_suspicious(const trelline::CartesianCoordinates& state, double chi2, std::size_t n_obs,
                                       double arc_days, double max_iod_arc_days);

}  // namespace morvek
