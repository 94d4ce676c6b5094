// The settings every step of initial orbit determination reads, and the small
// codes its results carry: which method produced a candidate and how the seed
// refinement ended.
//
// The settings are plain records with their defaults in the member
// initialisers, so a default-constructed record is the configuration a
// determination runs with when the caller changes nothing. Units: days for
// spans and gaps, au for ranges and semi-major axes, degrees and degrees per
// day for the coorbital gates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/coordinates/mod.hpp"

namespace morvek {

// The method that produced a candidate; one byte at the interfaces.
enum class IodMethod : std::uint8_t {
  HeliocentricGauss = 0,   // heliocentric Gauss state of the per-origin attempt
  OriginCentred = 1,       // a result centred on the configured origin or the Earth
  HeliocentricHerget = 2,  // a heliocentric Herget solution
  SystematicRanging = 3,   // a systematic-ranging candidate
  CoorbitalRanging = 4,    // the driver's coorbital seed
};

// How the seed refinement ended; one byte at the interfaces.
enum class RefinementStatus : std::uint8_t {
  Refined = 0,   // the refined state is the seed
  Reverted = 1,  // refinement made a bound candidate unbound; the candidate is the seed
  Failed = 2,    // refinement broke off; the candidate is the seed, without covariance
};

// The variant names, used alike by messages and diagnostic forms.
std::string_view iod_method_name(IodMethod m);
std::string_view refinement_status_name(RefinementStatus s);
inline std::string display(IodMethod m) { return std::string(iod_method_name(m)); }
inline std::string display(RefinementStatus s) { return std::string(refinement_status_name(s)); }

// The enumeration of an interface code; empty for codes that name none.
std::optional<IodMethod> iod_method_from_code(int code);
std::optional<RefinementStatus> refinement_status_from_code(int code);

// The Gauss method on triplets.
struct GaussConfig {
  trelline::Origin origin = trelline::Origin::sun();  // centre written into the solution state
  std::uint32_t max_iterations = 50;                  // most refinement passes
  double tolerance = 1e-12;  // au: a pass that moves the middle position by less stops the refinement
  bool operator==(const GaussConfig&) const = default;
};

// The Herget method on the ranges at the first and last observation. The
// per-origin attempt sets `origin` to the centre it works in.
struct HergetConfig {
  trelline::Origin origin = trelline::Origin::sun();  // centre written into the solution state
  double rho_min_au = 0.0003;                         // first value of the range grid
  double rho_max_au = 100.0;                          // last value of the range grid
  std::uint32_t grid_points = 50;                     // values of the range grid, for both ranges
  std::uint32_t max_iterations = 20;                  // most Gauss-Newton iterations
  double step_tolerance = 1e-10;                      // convergence threshold on the relative range step
  double cost_threshold = 1000.0;                     // rad^2: a grid pair is kept only below this cost
  std::uint32_t max_refined = 10;                     // most grid pairs refined
  std::uint32_t max_solutions = 5;                    // most solutions a scan returns
  double dedup_tolerance = 0.1;           // solutions closer in both ln(rho1) and ln(rho2) are duplicates
  std::uint32_t lambert_max_iterations = 100;  // iteration limit handed to the Lambert solvers
  double lambert_tolerance = 1e-12;            // step tolerance on z handed to the Lambert solvers
  bool log_grid = true;                        // logarithmic (true) or linear range grid
  bool operator==(const HergetConfig&) const = default;
};

// Systematic ranging over a grid of ranges and range rates.
struct SystematicRangingConfig {
  std::optional<double> a_min;  // au: inner exclusion of orbits with a smaller semi-major axis; absent: none
  double a_max = 100.0;         // au: upper bound of the semi-major axis; +inf admits every bound orbit
  double rho_min = 0.001;       // au: first node of the coarse range grid
  double rho_max = 200.0;       // au: last node of the coarse range grid
  std::uint64_t n_rho = 200;    // nodes of the coarse range grid
  bool log_rho = true;          // coarse grid spaced in logarithm (else linearly)
  trelline::Origin origin = trelline::Origin::sun();  // centre written into the candidates
  std::uint64_t n_rho_fine = 50;    // fine range nodes across the admissible extent
  std::uint64_t n_rho_dot = 50;     // range-rate samples per fine range node
  double max_cost_per_dof = 25.0;   // rad^2: a node is a candidate strictly below this cost per degree of freedom
  double max_arc_days = 30.0;       // days: longest arc accepted
  bool log_rho_fine = true;         // fine grid spaced in logarithm when its lower end is positive
  bool operator==(const SystematicRangingConfig&) const = default;
};

// The initial-orbit settings of the orbit-determination configuration.
struct IodSettings {
  std::uint32_t max_triplet_attempts = 10;           // most Gauss triplets tried per origin
  double max_triplet_span_days = 30.0;               // longest span of a Gauss triplet
  std::optional<double> opposition_gap_days = 90.0;  // gap between apparitions; absent: never split
  double max_iod_arc_days = 30.0;                    // span limit of the densest windows
  double curvature_snr_threshold = 3.0;              // curvature gate of the per-origin attempt
  double max_iod_fractional_sigma_a = 1.0;           // largest accepted sigma_a / |a| of a seed
  bool coorbital_enabled = true;
  std::uint32_t coorbital_min_apparitions = 2;  // values below 2 act as 2
  double coorbital_min_longitude_coverage_deg = 60.0;
  double coorbital_max_offset_spread_deg = 30.0;
  double coorbital_min_median_rate_deg_per_day = 0.25;
  double coorbital_a_min_au = 0.97;  // semi-major-axis window of the coorbital ranging
  double coorbital_a_max_au = 1.03;
  std::uint32_t refinement_max_iterations = 100;
  double refinement_tolerance = 1e-9;
  std::optional<trelline::Origin> origin;  // centre of the attempt; absent or Sun: heliocentric
  GaussConfig gauss_config;
  HergetConfig herget_config;
  SystematicRangingConfig systematic_ranging_config;

  // NOTE: a coorbital test needs two apparitions to compare at the least, so
  // a smaller configured minimum cannot mean "test single apparitions".
  std::uint32_t effective_coorbital_min_apparitions() const {
    return coorbital_min_apparitions < 2 ? 2 : coorbital_min_apparitions;
  }
  // Whether the attempt takes the heliocentric road (origin absent or Sun);
  // any other origin, the barycentre included, is worked around itself.
  bool heliocentric() const { return !origin || *origin == trelline::Origin::sun(); }

  bool operator==(const IodSettings&) const = default;
};

}  // namespace morvek
