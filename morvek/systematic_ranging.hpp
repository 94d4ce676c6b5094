// Systematic ranging: first orbits for a short arc whose angles alone leave
// the distance open.
//
// The arc is condensed into its attributable (RA, Dec and their rates at the
// midpoint epoch). Any topocentric range rho and range rate rho_dot complete
// it to a state r0 = q + rho u, v0 = q' + rho_dot u + rho (RA' u_A + Dec' u_D),
// with q, q' the observer's state and u the line of sight. The admissible
// region is the part of the (rho, rho_dot) plane whose two-body energy about
// the centre stays at or below that of the largest semi-major axis, less the
// orbits below the smallest when one is given:
//   2E = (rho_dot + b)^2 - b^2 + |w|^2 - 2 mu/|r|,  w = q' + rho Du, b = u.w,
// so each range has a band of admissible range rates. The region is sampled
// on a range grid and, per range, across its band; at every sample the four
// attributable components are corrected by a few Gauss-Newton steps against
// all observations under two-body motion, with rho and rho_dot held fixed.
// Samples with a small enough cost per degree of freedom become candidates,
// cheapest first. References: Milani et al. (2004), Celest. Mech. Dyn. Astr.
// 90, 57 for the admissible region; Virtanen et al. (2001), Icarus 154, 412
// for ranging over sampled distances.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvek/attributable.hpp"
#include "morvek/iod/errors.hpp"
#include "morvek/iod/settings.hpp"
#include "quennic/quennic.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The admissible region on the coarse range grid.
struct AdmissibleRegion {
  trelline::Epoch epoch;     // TDB: the attributable epoch
  std::vector<double> rho;   // au: the coarse range grid
  // au/day, one per coarse node: the admissible range-rate band, both NaN
  // where the node is inadmissible.
  std::vector<double> rho_dot_min, rho_dot_max;
  // au/day, one per coarse node: the excluded rates whose orbit has a
  // semi-major axis below `a_min`; NaN where there is no exclusion.
  std::vector<double> rho_dot_inner_min, rho_dot_inner_max;
  std::uint64_t n_admissible = 0;  // coarse nodes whose band exists
};

// One accepted (rho, rho_dot) node.
struct RangingCandidate {
  // At the attributable epoch (TDB), au and au/day, ICRF, about the
  // configured origin.
  trelline::CartesianCoordinates state;
  double rho = 0.0;           // au
  double rho_dot = 0.0;       // au/day
  double cost = 0.0;          // rad^2: sum of squared residuals (RA cos Dec and Dec) at the last evaluation
  double cost_per_dof = 0.0;  // cost / (2n - 4), or cost when n = 2
};

struct SystematicRangingResult {
  Attributable attributable;
  AdmissibleRegion region;
  std::vector<RangingCandidate> candidates;  // ascending cost; equal costs in evaluation order
  std::uint64_t n_nodes = 0;                 // nodes whose refinement started, rejected ones included
};

// Ranges the arc: angles in rad as observed, epochs as MJD TDB ascending,
// mu in au^3/day^2 of the centre the observer positions (au) and velocities
// (au/day) are relative to, equatorial ICRF. Fails with
// IodError::too_few_observations below two observations and with
// IodError::no_positive_root for an arc longer than `max_arc_days`, a
// singular attributable fit or a region without admissible node. Sequences
// of unequal length are a caller's programming error (trelline::FatalError).
trelline::Result<SystematicRangingResult, IodError> systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs, double mu,
    std::span<const std::array<double, 3>> observer_positions,
    std::span<const std::array<double, 3>> observer_velocities, const SystematicRangingConfig& config);

// n values from a to b, both ends exact: a + (i/(n-1)) (b - a).
// Below two values: none for n = 0, the midpoint (a + b)/2 for n = 1 (the
// single node every caller uses).
std::vector<double> linspace(std::uint64_t n, double a, double b);
// n values from a to b, both ends exact: exp((i/(n-1)) (ln b - ln a) + ln a).
// Below two values as linspace.
std::vector<double> logspace(std::uint64_t n, double a, double b);

// The building blocks of the node scan, exposed for their tests.

// One band of range-rate samples: a single sample at the midpoint when
// `count` is 1, else `count` samples from lo to hi.
struct RangeRateBand {
  double lo = 0.0, hi = 0.0;  // au/day
  std::uint64_t count = 0;
  double at(std::uint64_t j) const;
};
// The samples of one fine range: one band, or two (lower first) around an
// excluded inner interval.
struct RangeRateSamples {
  std::array<RangeRateBand, 2> bands{};
  int n_bands = 0;
  std::uint64_t size() const;
};
// The range-rate samples of the band [lo, hi] less the inner interval
// [in_lo, in_hi] when both inner ends are numbers; n is the configured count.
RangeRateSamples sample_rho_dot(double lo, double hi, double in_lo, double in_hi, std::uint64_t n);

// x reduced to (-pi, pi] by the remainder of 2 pi.
double wrap_angle(double x);

using RangingJet = quennic::Jet1<4>;  // partials with respect to (RA, Dec, RA', Dec')

// A node's state at the attributable epoch with its partials with respect to
// the four attributable components.
struct RangingNodeState {
  std::array<RangingJet, 3> r0, v0;  // au, au/day
  RangingJet r0_norm;                // au
  RangingJet v2;                     // au^2/day^2
  RangingJet sigma;                  // r0 . v0, au^2/day
  RangingJet alpha;                  // 1/a = 2/|r0| - |v0|^2/mu, 1/au
};
// The state of node (rho, rho_dot) for the attributable components
// `angles` = (RA, Dec, RA', Dec') (rad, rad/day), observer q (au), q_dot
// (au/day) at the reference epoch.
RangingNodeState ranging_node_state(const std::array<double, 3>& q, const std::array<double, 3>& q_dot,
                                    const std::array<double, 4>& angles, double rho, double rho_dot, double mu);

struct PredictedAngles {
  RangingJet ra;   // rad, atan2 of the line of sight: in (-pi, pi]
  RangingJet dec;  // rad
};
// The geometric direction (no light time) from `observer` (au) to the node
// moved by dt days along its two-body orbit. Empty when the universal Kepler
// equation has no solution or the Lagrange coefficients break the invariant
// f g' - f' g = 1 beyond 1e-10 relative.
std::optional<PredictedAngles> predict_ranging_angles(const RangingNodeState& node, double dt,
                                                      const std::array<double, 3>& observer, double mu);

// Orders candidates by ascending cost, equal costs keeping their order.
void sort_candidates(std::vector<RangingCandidate>& candidates);

}  // namespace morvek
