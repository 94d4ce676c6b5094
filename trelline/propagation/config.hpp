// The settings of one propagation request: how uncertainty is carried,
// which events and diagnostics are wanted, the integration settings, and
// the optional stop condition. Batch and per-orbit propagation only read a
// configuration; a pass that needs a variant (the Auto method's first pass,
// an excluded perturber) clones it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/propagation/stop_condition.hpp"

namespace trelline {

// How a propagation carries uncertainty. The variant index is the method's
// number: FirstOrder 0, SecondOrder 1, GaussianMixture 2, SigmaPoint 3,
// MonteCarlo 4, ThirdOrder 5, Auto 6.
struct UncertaintyMethod {
  struct FirstOrder {
    bool operator==(const FirstOrder&) const = default;
  };
  struct SecondOrder {
    bool operator==(const SecondOrder&) const = default;
  };
  struct GaussianMixture {
    double threshold = 1.0;
    std::uint64_t max_depth = 3;
    std::uint64_t components_per_split = 3;
    bool operator==(const GaussianMixture&) const = default;
  };
  struct SigmaPoint {
    double n_sigma = 1.0;
    std::uint64_t samples_per_plane = 8;
    bool operator==(const SigmaPoint&) const = default;
  };
  struct MonteCarlo {
    std::uint64_t n_samples = 1000;
    std::optional<std::uint64_t> seed;
    bool operator==(const MonteCarlo&) const = default;
  };
  struct ThirdOrder {
    bool operator==(const ThirdOrder&) const = default;
  };
  struct Auto {
    double threshold_first = 0.1;
    double threshold_mixture = 10.0;
    double threshold_ip_skip = 1e-12;
    std::uint64_t gmm_max_depth = 3;
    std::uint64_t gmm_components_per_split = 3;
    double sigma_point_n_sigma = 1.0;
    std::uint64_t sigma_point_samples_per_plane = 8;
    bool operator==(const Auto&) const = default;
  };
  using Variant = std::variant<FirstOrder, SecondOrder, GaussianMixture, SigmaPoint, MonteCarlo, ThirdOrder, Auto>;

  Variant value;

  template <class M>
  bool is() const {
    return std::holds_alternative<M>(value);
  }
  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&value);
  }

  // The form messages show: "FirstOrder", or the name and its fields,
  // "MonteCarlo { n_samples: 1000, seed: None }", doubles in the general
  // number form (1.0, 0.1, 1e-12).
  std::string to_string() const;

  bool operator==(const UncertaintyMethod&) const = default;
};

inline std::string display(const UncertaintyMethod& m) { return m.to_string(); }

// Diagnostic time series a propagation computes along each trajectory.
struct DiagnosticsConfig {
  bool sensitivity = false;   // needs first-order derivatives
  bool nonlinearity = false;  // needs second-order derivatives
  bool lyapunov = false;      // needs first-order derivatives
  bool keyholes = false;      // needs first-order derivatives
  bool bifurcations = false;  // needs second-order derivatives
  std::uint64_t sample_stride = 0;  // every n-th sample; 0 counts as 1
  std::optional<double> sensitivity_threshold;
  std::optional<double> lyapunov_threshold;
  std::optional<double> nonlinearity_threshold;

  bool any() const { return sensitivity || nonlinearity || lyapunov || keyholes || bifurcations; }
  bool operator==(const DiagnosticsConfig&) const = default;
};

// The sample trajectories a sampling method keeps; both bounds at least 1.
// The sigma-point method keeps every node (at most 35) and reads only the
// stride: its statistics need the whole set, so a cap would drop nodes
// that were run anyway.
struct SampleRetention {
  std::uint64_t max_samples = 1;
  std::uint64_t epoch_stride = 1;
  bool operator==(const SampleRetention&) const = default;
};

// What a propagation does with an initial state that coincides with a
// perturber the force model already carries.
enum class EphemerisOverlapPolicy : std::uint8_t {
  SubstituteSpk = 0,        // answer every epoch from the body's own ephemeris
  ExcludeAndIntegrate = 1,  // drop the body from the force model and integrate
};

// Which events a propagation reports, and the dense sampling of encounters.
struct EventSettings {
  bool close_approaches = true;
  bool impacts = true;
  bool atmospheric = true;
  bool possible_impacts = true;
  bool shadow_events = true;
  bool dense_output = false;
  double dense_output_cadence_days = 1.0 / 288.0;  // five minutes
  // Only these bodies' encounters are reported; absent means every body.
  // The interfaces take NAIF identifiers and refuse unknown ones.
  std::optional<std::vector<Origin>> body_filter_naif;
  // Encounter output blocks re-centred on the barycentre.
  bool encounters_barycentric = false;
  bool operator==(const EventSettings&) const = default;
};

// Which detected events get their body-fixed geometry after a propagation.
// Only bodies with a shape model are enriched; a periapsis farther than
// distance_threshold_radii body radii (when set) is left out.
struct EventEnrichmentSettings {
  bool enabled = true;  // master switch; the coverage check runs regardless
  bool periapsis = true;
  bool atmospheric_entry = true;
  bool impacts = true;
  bool possible_impacts = true;
  std::optional<double> distance_threshold_radii;
  // Absent enriches every body, present and empty none.
  std::optional<std::vector<Origin>> body_filter;
  bool operator==(const EventEnrichmentSettings&) const = default;
};

struct PropagationConfig {
  UncertaintyMethod uncertainty_method;
  DiagnosticsConfig diagnostics;
  std::optional<SampleRetention> sample_retention;
  // Workers for the batch; 0 runs on the process-wide pool.
  std::size_t num_threads = 0;
  // Integration and output frame and force-model tier; both must equal the
  // built system's.
  Frame frame = Frame::ICRF;
  ForceModelTier force_model = ForceModelTier::Basic;
  bool compute_stm = false;
  EventSettings events;
  // Bodies copied into every orbit's force-model context.
  std::vector<Origin> bodies;
  // Bodies that get no origin-switch detector (and that the overlap policy
  // may remove from the force model).
  std::vector<Origin> excluded_perturbers;
  // Integrator, tolerances, step and segment limits, the encounter
  // timescale divisor and origin switching.
  IntegratorConfig integration;
  std::uint8_t capture_radius_mode = 0;  // 0 from every interface
  bool check_ephemeris_overlap = false;
  EphemerisOverlapPolicy ephemeris_overlap_policy = EphemerisOverlapPolicy::SubstituteSpk;
  std::optional<StopCondition> stop_condition;
  // Set by the ephemeris and radar generators: the pipelines keep an
  // observable trajectory even without dense output.
  bool internal_trajectory = false;
  EventEnrichmentSettings enrichment;

  // Must equal the built system's frozen divisor.
  double encounter_timescale_divisor() const { return integration.encounter_timescale_divisor; }

  // An independent deep copy: every list gets its own storage, absent
  // optional lists stay absent.
  PropagationConfig clone() const;
};

}  // namespace trelline
