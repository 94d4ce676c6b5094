// Seed refinement: a weighted Gauss-Newton fit of a candidate's six Cartesian
// components to the angles of the observations it came from, under pure
// two-body motion about the candidate's origin, with the covariance of the
// final normal matrix; then the check that rejects a seed whose semi-major
// axis is not determined to within a fraction of itself.
//
// The directions are geometric (no light time, no aberration): the seed only
// has to land the least-squares fit in the right basin, and the fit models
// everything else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "morvek/iod/errors.hpp"
#include "morvek/iod/outcome.hpp"
#include "morvek/iod/settings.hpp"
#include "morvek/weighting.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// The Sun's gravitational parameter, k^2 (au^3/day^2), of every heliocentric
// two-body step of the initial orbit.
inline constexpr double kSunMuIod = 0.00029591220828411956;

// The observations a refinement fits, as parallel columns of equal length:
// angles (rad), epochs (MJD TDB), heliocentric ICRF observer positions (au)
// and the 2x2 weight matrices (rad^-2, row major).
struct RefinementInputs {
  std::span<const double> ra;
  std::span<const double> dec;
  std::span<const double> t;
  std::span<const std::array<double, 3>> observer_positions;
  std::span<const WeightMatrix> weights;
};

struct SeedRefinement {
  trelline::CartesianCoordinates seed;  // the candidate's epoch, origin and frame
  std::optional<trelline::Matrix6> covariance;
  std::uint32_t iterations = 0;
  bool converged = false;
  RefinementStatus status = RefinementStatus::Refined;
};

// Refines `candidate` against the inputs. A numerical breakdown (a failed
// propagation, a singular normal matrix) is no error: the candidate comes
// back as the seed, without covariance, status Failed. A refinement that
// would turn a bound candidate unbound is undone (status Reverted). Fails
// with TwoBodyRefinementFailed only when the candidate's origin has no
// gravitational parameter or its heliocentric state cannot be looked up at
// an observation epoch. Columns of unequal length throw trelline::FatalError.
trelline::Result<SeedRefinement, IodError> refine_seed(const trelline::CartesianCoordinates& candidate,
                                                       const RefinementInputs& inputs, const IodSettings& settings,
                                                       const trelline::EphemerisData& ephemeris);

// The weighted sum of squared residuals of a heliocentric seed over the
// inputs, sum e^T W e with e = (cos(dec) d_ra, d_dec) and the seed moved by
// two-body motion about the Sun to each epoch, divided by the degrees of
// freedom 2m - 6 (at least 1). Tells a seed that describes its observations
// (about 1 with honest weights) from one that merely came out of a method.
// Empty when a propagation fails. A seed about another centre, or columns of
// unequal length, throw trelline::FatalError.
std::optional<double> heliocentric_reduced_chi2(const trelline::CartesianCoordinates& seed,
                                                const RefinementInputs& inputs);

// Passes the outcome through unless its seed's semi-major axis has
// sigma_a / |a| above max_iod_fractional_sigma_a; then PoorlyConstrained,
// which owns the outcome. Skipped without a covariance or when the Keplerian
// conversion of the seed fails or carries none.
trelline::Result<IodOutcome, IodError> check_seed(IodOutcome outcome, const IodSettings& settings,
                                                  const trelline::GmTable& gm);

}  // namespace morvek
