// The orbit-determination configuration: what the observation preparation,
// the weighting, the debiasing, the initial orbit, the least-squares fit and
// its propagations, the outlier rejection and the photometric fit of a
// determination read. A step that changes a setting
// works on its own copy; the caller's record is never changed, which is why
// the record is a plain value and the one large member (the debiasing table)
// is shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvek/debiasing.hpp"
#include "morvek/iod/settings.hpp"
#include "morvek/od/solve_for.hpp"
#include "morvek/od_error.hpp"
#include "morvek/photometry/ladder.hpp"
#include "morvek/station_weights.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/result.hpp"

namespace trelline {
class BuiltSystem;
}

namespace morvek {

// How the fit sets outliers aside between its passes.
struct RejectionConfig {
  enum class Kind : std::uint8_t { None = 0, Adaptive = 1, Cmc2003 = 2 };
  Kind kind = Kind::Adaptive;
  // Adaptive: a kept observation's chi-square bound grows with the
  // information it carries, from chi2_base up to max_threshold.
  double chi2_base = 9.21;
  double lambda = 1.0;
  double max_threshold = 100.0;
  // Cmc2003: rejected above chi2_rej, readmitted below chi2_rec (the gap is
  // the hysteresis that stops observations flickering in and out).
  double chi2_rej = 8.0;
  double chi2_rec = 7.0;
  std::uint32_t max_passes = 4;

  static RejectionConfig none() { return RejectionConfig{.kind = Kind::None}; }
  static RejectionConfig adaptive(double chi2_base, double lambda, double max_threshold) {
    return RejectionConfig{.kind = Kind::Adaptive, .chi2_base = chi2_base, .lambda = lambda,
                           .max_threshold = max_threshold};
  }
  bool operator==(const RejectionConfig&) const = default;
};

// Where the fitted orbit is reported.
struct OutputEpoch {
  enum class Kind : std::uint8_t {
    MidArc = 0,            // midpoint of the observed arc
    IodEpoch = 1,          // the epoch of the initial orbit the fit started from
    LastObservation = 2,
    Explicit = 3,          // mjd_tdb
    CovarianceGated = 4,   // midpoint of the arc piece the covariance gate keeps
    NearestPerihelion = 5,
  };
  Kind kind = Kind::MidArc;
  double mjd_tdb = 0.0;  // Explicit only, MJD TDB

  static OutputEpoch explicit_epoch(double mjd_tdb) { return OutputEpoch{Kind::Explicit, mjd_tdb}; }
  bool operator==(const OutputEpoch&) const = default;
};

// When a trial evaluation may be predicted from a linear observable cache
// frozen at the last exact evaluation instead of propagating again.
struct LinearCachePolicy {
  // Fraction of the tightest 1-sigma that the linearization's truncation may
  // reach at the edge of the serve radius; finite in (0, 1].
  double sigma_fraction = 1e-6;
  // Share of the achievable cost reduction the truncation allowance may
  // consume before serving is refused; finite in (0, 1].
  double serve_gate_fraction = 0.001;
  // Trial evaluations may be served, and exact ones are frozen into a cache.
  bool enabled = true;
  // Assemblies may be built from served evaluations (only with `enabled`).
  bool serve_assemblies = true;

  // Both fractions finite and in (0, 1], else InvalidSolverConfig naming the
  // first bad one.
  trelline::Result<trelline::Unit, OdError> validate() const;
  bool operator==(const LinearCachePolicy&) const = default;
};

// One nuisance model of the station-bias fit.
struct NuisanceSpec {
  // Timing bias with a Gaussian prior, timing bias without prior, and the
  // per-station right-ascension/declination offsets.
  enum class Kind : std::uint8_t { TimingBias = 0, TimingBiasNoPrior = 1, StationRaDec = 2 };
  // Which stations get a group: all, only the listed ones (an empty list
  // admits none), or all but the listed ones (an empty list excludes none).
  struct StationFilter {
    enum class Kind : std::uint8_t { All = 0, Only = 1, Except = 2 };
    Kind kind = Kind::All;
    std::vector<std::string> stations;
    bool operator==(const StationFilter&) const = default;
  };

  Kind kind = Kind::StationRaDec;
  StationFilter filter;
  // Per-station prior sigma replacing the default for that station
  // (arcseconds for StationRaDec, seconds for the timing kinds).
  std::map<std::string, double> sigma_overrides;
  double sigma_prior_arcsec = 0.3;  // StationRaDec
  // Timing prior sigmas in seconds: TimingBias reads the first,
  // TimingBiasNoPrior the second.
  std::array<double, 2> timing_sigma_s{0.0, 0.0};
  // A station with fewer observations gets no group.
  std::uint64_t min_obs_per_station = 5;

  // Right-ascension/declination offsets of every station, as the
  // configuration's station-bias switch creates them: a sigma not above 0
  // falls back to 0.3 arcsec, a count of 0 to 5.
  static NuisanceSpec station_radec(double sigma_prior_arcsec, std::uint64_t min_obs_per_station);
  bool operator==(const NuisanceSpec&) const = default;
};

// The thresholds of the acceptability verdict of a fit.
struct AcceptabilityThresholds {
  double reduced_chi2 = 3.0;               // maximum
  double rms_arcsec = 1.0;                 // maximum of the larger of the RA and Dec RMS
  double at_ct_ratio = 3.0;                // maximum along/cross-track RMS ratio
  double min_arc_days = 7.0;               // minimum span, whole and selected arc
  double fractional_sigma_a = 0.1;         // maximum sigma(a) / max(|a|, 1 au)
  double min_selection_fraction = 0.5;     // selected / all observations
  double min_selected_arc_fraction = 0.5;  // selected span / whole span
  double max_trailing_gap_days = 365.25;   // last observation minus last selected one
  bool operator==(const AcceptabilityThresholds&) const = default;
};

// The thresholds beyond which the determination escalates to a richer fit.
struct AutoEscalationThresholds {
  double reduced_chi2 = 10.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 30.0;
  std::uint32_t min_n_obs = 50;
  bool operator==(const AutoEscalationThresholds&) const = default;
};

// The continuation over radar weights of a stalled fit's rescue: stages
// with every radar sigma inflated by s0, s0*factor, ... while above 1, then
// one with the true sigmas. Valid: s0 finite and >= 1, 0 < factor < 1.
struct RadarAnnealingPolicy {
  double s0 = 10000.0;
  double factor = 0.1;
  bool operator==(const RadarAnnealingPolicy&) const = default;
};

struct ODConfig {
  // Absent: every observation is weighted by the built-in default
  // (WeightingConfig{}).
  std::optional<WeightingConfig> weighting;
  // Absent: no star-catalogue debiasing.
  std::shared_ptr<const DebiasingTable> debiasing_table;
  // The initial-orbit settings, with the origin of the attempt; an unset
  // origin lets the determination try the Sun and then the Earth.
  IodSettings iod;
  RejectionConfig rejection;
  // Absent: no photometric fit, even when observations carry magnitudes.
  std::optional<PhotometryConfig> photometry;

  // --- the fit ---
  SolveForParams solve_for;
  // Solve a thrust group whose burn window no leg from the solved epoch to
  // an observation crosses (its column is then zero and only the prior
  // constrains it).
  bool allow_unbracketed_maneuvers = false;
  // An opposition group that cannot be reconciled with the in-family fit is
  // dropped (its observations marked outside the arc) instead of ending the
  // fit.
  bool allow_arc_truncation = true;
  // Whether the stalled-fit rescue of an object with radar anneals the radar
  // weights (with `radar_annealing`) instead of running one plain fit.
  bool radar_annealing_enabled = true;
  RadarAnnealingPolicy radar_annealing;
  // Largest median chi-square of a new group's kept observations at the new
  // solution; +inf switches the gate off. >= 0.
  double outward_chi2_entrance_gate = std::numeric_limits<double>::infinity();
  // Allowed growth factor of the already absorbed observations' reduced
  // chi-square when a group joins; finite, >= 1.
  double outward_post_fit_chi2_growth = 2.0;
  OutputEpoch output_epoch;
  trelline::Representation output_representation = trelline::Representation::Cartesian;
  // Station-bias nuisance models estimated beside the orbit; empty: none.
  std::vector<NuisanceSpec> fit_station_biases;

  // The solver.
  std::uint32_t max_iterations = 100;
  double tau = 1e-3;               // initial damping relative to the normal matrix's diagonal
  double gtol = 1e-10;             // gradient tolerance; 0 switches the test off
  double ftol = 1e-10;             // relative cost tolerance; 0 switches the test off
  double convergence_tol = 1e-5;   // bound on the q-norm of the undamped step; 0 switches it off
  // Retired: the fit refuses a configuration that sets it.
  bool use_span_grouping = false;
  LinearCachePolicy linear_cache;
  AcceptabilityThresholds acceptability;
  AutoEscalationThresholds auto_escalation;

  // The final escalation step of a determination: tried when at least
  // `structural_min_count` rows, and at least `structural_fraction_threshold`
  // of all rows, were set aside as structurally unfittable.
  bool structural_escalation = true;
  double structural_fraction_threshold = 0.05;
  std::uint64_t structural_min_count = 20;
  // Workers of a determination batch: 0 the process-wide pool, otherwise a
  // pool of that many (at most 65535) unless it equals the process-wide
  // pool's size.
  std::uint64_t num_threads = 0;

  // The fit's propagations.
  // The determination picks the tier from the seed orbit (distant orbits
  // Basic, all others Standard) instead of taking `force_model`.
  bool auto_force_model = false;
  trelline::ForceModelTier force_model = trelline::ForceModelTier::Standard;
  double epsilon = 1e-9;  // integrator tolerance
  std::vector<trelline::Origin> excluded_perturbers;
  bool origin_switching_enabled = true;
  double origin_switching_hysteresis = 0.2;
  // Light-time iterations per computed observation (the fit raises it to at
  // least 8).
  std::uint64_t max_light_time_iterations = 3;
  // A force model built once and shared by every fit of this configuration;
  // null: each fit builds (or takes from its context) its own.
  std::shared_ptr<const trelline::BuiltSystem> prebuilt_system;

  // The weighting in effect: the configured one or the built-in default.
  const WeightingConfig& weighting_or_default() const;
  // The propagation settings of every fit made with this configuration,
  // built fresh on each call (defined with the context's fit-system cache).
  trelline::EphemerisConfig propagation_config() const;
};

}  // namespace morvek
