// Orbit-determination settings as the engine's configuration record, and the
// three determination operations (refine, evaluate, determine) on a context
// or through a prebuilt force model, with their results back as owned values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/body.hpp"
#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/observations.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel {

enum class WeightingPreset : std::uint8_t { None = 0, Vfcc2017 = 1, Neodys = 2 };
enum class SigmaPolicy : std::int32_t { DefaultOnly = 0, Floor = 1 };

// The two layer forms; the variant's order is the engine's kind code
// (WeightingLayerKind).
struct ObservatoryRule {
  std::string obs_code;
  std::array<double, 2> sigma{};  // RA, Dec (arcsec)
  std::optional<double> start_epoch_mjd_tdb;
  std::optional<double> end_epoch_mjd_tdb;
  double scale = 1.0;
};
struct NightlyDeweighting {
  double max_gap_days = 0.0;
};
using WeightingLayer = std::variant<ObservatoryRule, NightlyDeweighting>;
enum class WeightingLayerKind : std::int32_t { ObservatoryRule = 0, NightlyDeweighting = 1 };

struct WeightingConfig {
  bool enabled = false;
  WeightingPreset preset = WeightingPreset::None;
  double default_sigma_arcsec = 0.0;
  std::optional<SigmaPolicy> sigma_policy;
  std::vector<WeightingLayer> additional_layers;

  // VFCC2017 at 1 arcsec with one nightly de-weighting layer of half a day.
  static WeightingConfig default_layers();
};

struct DebiasingConfig {
  bool enabled = true;
  std::uint8_t resolution = 0;  // 0 standard table, 1 high-resolution table
  std::optional<std::string> bias_dat_path;
};

struct RejectionConfig {
  bool enabled = true;
  std::uint8_t kind = TARSEL_REJECTION_KIND_ADAPTIVE;
  double chi2_base = 9.21;
  double lambda = 1.0;
  double max_threshold = 100.0;
  double chi2_rej = 8.0;
  double chi2_rec = 7.0;
  std::uint32_t max_passes = 4;
};

struct PhotometryConfig {
  std::uint32_t model = 0;  // 0 auto, 1 honly, 2 hg, 3 hg12, 4 hg1g2
  double sigma_lightcurve = 0.0;
  bool include_rejected = false;
  std::uint32_t max_irls_iterations = 0;
  double huber_k = 0.0;
};

struct IodConfig {
  std::uint32_t max_triplet_attempts = 10;
  double max_triplet_span_days = 30.0;
  double opposition_gap_days = 90.0;
  double max_iod_arc_days = 30.0;
  double curvature_snr_threshold = 3.0;
  double max_iod_fractional_sigma_a = 1.0;
};

// Output epoch; the variant's order is the engine's mode code.
struct MidArc {};
struct LastObservation {};
struct ExplicitEpoch {
  double mjd_tdb = 0.0;
};
struct InitialOrbitEpoch {};
using OutputEpoch = std::variant<MidArc, LastObservation, ExplicitEpoch, InitialOrbitEpoch>;

struct AutoEscalationConfig {
  double reduced_chi2 = 10.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 30.0;
  std::uint32_t min_n_obs = 50;
};

struct AcceptabilityConfig {
  double reduced_chi2 = 3.0;
  double rms_arcsec = 1.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 7.0;
  double fractional_sigma_a = 0.1;
};

struct StationRadecConfig {
  double sigma_prior_arcsec = 0.3;
  std::uint64_t min_obs_per_station = 5;
};

struct ConvertedOdConfig;

// The settings of every determination call, with the values the
// configuration parser starts from.
struct OdConfig {
  std::int32_t force_model = 2;  // tier code: 0 approximate, 1 basic, 2 standard
  double epsilon = 1e-9;
  std::uint64_t max_light_time_iterations = 3;
  std::uint64_t num_threads = 0;  // 0: the engine chooses
  Frame frame{Frame::Icrf};
  WeightingConfig weighting = WeightingConfig::default_layers();
  std::vector<Body> excluded_perturbers;
  DebiasingConfig debiasing;
  std::optional<Body> origin;  // none: automatic
  RejectionConfig rejection;
  std::optional<PhotometryConfig> photometry;
  IodConfig iod;
  OutputEpoch output_epoch = MidArc{};
  std::uint32_t max_iterations = 100;
  double convergence_tol = 1e-5;
  bool allow_arc_truncation = true;
  bool coorbital_enabled = true;
  SolveFor solve_for = SolveForAuto{};
  bool allow_unbracketed_maneuvers = false;
  AutoEscalationConfig auto_escalation;
  AcceptabilityConfig acceptability;
  bool fit_station_biases = false;
  StationRadecConfig station_radec;
  bool use_span_grouping = false;
  bool auto_force_model = false;
  Representation output_representation{Representation::Cartesian};

  // The engine's record with the buffers it points into, or the first
  // refused field.
  CallResult<ConvertedOdConfig> to_c() const;
};

// The record and what it points into (perturber ids, layers, the table
// path). The buffers are vectors, whose storage stays put when the value
// moves, so the record stays valid while the value lives.
struct ConvertedOdConfig {
  TarselOdConfig record;
  std::vector<std::int32_t> excluded_perturbers;
  std::vector<TarselWeightingLayer> layers;
  std::vector<char> bias_dat_path;  // NUL-terminated; empty for a null pointer

  ConvertedOdConfig() = default;
  ConvertedOdConfig(ConvertedOdConfig&&) = default;
  ConvertedOdConfig& operator=(ConvertedOdConfig&&) = default;
  ConvertedOdConfig(const ConvertedOdConfig&) = delete;
  ConvertedOdConfig& operator=(const ConvertedOdConfig&) = delete;
};

// The residuals and statistics of an orbit against observations, without a
// fit.
struct EvaluateResult {
  std::vector<ResidualRow> residuals;
  FitSummary summary;
};

// What went wrong for one object of a determination. `error_kind` indexes
// the engine's failure codes 1 to 9 from 0; a code outside them is kind 9,
// with the code itself kept in `code`.
struct DetermineFailure {
  enum class Kind : std::uint8_t {
    ObservationConversion = 0,
    ObserverConstruction = 1,
    UnsupportedCoordinateSystem = 2,
    EarthOrientationCoverage = 3,
    Iod = 4,
    Od = 5,
    DuplicateObsIds = 6,
    RadarOnly = 7,
    NonGravNotRecovered = 8,
    Unknown = 9,
  };
  std::string error;
  Kind error_kind = Kind::Unknown;
  std::int32_t code = 0;
};

struct DetermineOutcome {
  std::string object_id;
  std::variant<OdResult, DetermineFailure> outcome;  // a delivered fit or a failure
};

struct DetermineResults {
  std::vector<DetermineOutcome> outcomes;  // in the engine's order
  std::vector<std::string> unmatched_orbit_ids;

  // The record is only read; the caller frees it whatever the outcome. A
  // delivered fit that cannot be converted fails the whole conversion.
  static CallResult<DetermineResults> from_c(const TarselDetermineResults& record);
};

// The determinations on an engine context. `observations`/`count` are the
// engine-owned optical rows of an observation set.
namespace Context {
CallResult<OdResult> refine(TarselContext* context, const Orbit& orbit, const TarselObservation* observations,
                            std::size_t count, const OdConfig& config);
CallResult<EvaluateResult> evaluate(TarselContext* context, const Orbit& orbit, const TarselObservation* observations,
                                    std::size_t count, const OdConfig& config);
// No initial orbits sends none; a present but empty list sends an empty
// array.
CallResult<DetermineResults> determine(TarselContext* context, const ObservationSet& observations,
                                       const std::optional<std::vector<Orbit>>& initial_orbits,
                                       const OdConfig& config);
}  // namespace Context

// The same, every fit on the frozen force model of a built system; the
// engine's guard statuses (a handle that does not match its context) come
// back unchanged as the error's code.
namespace BuiltSystem {
CallResult<OdResult> refine(const TarselBuiltSystem* system, TarselContext* context, const Orbit& orbit,
                            const TarselObservation* observations, std::size_t count, const OdConfig& config);
CallResult<EvaluateResult> evaluate(const TarselBuiltSystem* system, TarselContext* context, const Orbit& orbit,
                                    const TarselObservation* observations, std::size_t count,
                                    const OdConfig& config);
CallResult<DetermineResults> determine(const TarselBuiltSystem* system, TarselContext* context,
                                       const ObservationSet& observations,
                                       const std::optional<std::vector<Orbit>>& initial_orbits,
                                       const OdConfig& config);
}  // namespace BuiltSystem

struct Session {
  // An engine session on the set's optical rows with these settings; the
  // engine keeps copies of both. The set is released on every path, radar
  // rows included: a session never sees radar. The caller owns the handle
  // and frees it with the engine's session free, on the thread that made it.
  static CallResult<TarselSession*> make(ObservationSet observations, OdConfig config);
};

}  // namespace tarsel
