// Propagation settings as the engine's configuration record, uncertainty
// methods as its per-orbit method records, and the engine's propagation
// result and tagged covariances back as owned, checked values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/body.hpp"
#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/param_column.hpp"

namespace tarsel {

struct FirstOrder {};
struct SecondOrder {};
struct SigmaPoint {
  double n_sigma = 0.0;
  std::uint64_t samples_per_plane = 0;
};
struct MonteCarlo {
  std::uint64_t n_samples = 0;
  std::optional<std::uint64_t> seed;
};
struct Auto {
  double threshold_first = 0.0;
  double threshold_mixture = 0.0;
  double threshold_ip_skip = 0.0;
  std::uint64_t gmm_max_depth = 0;
  std::uint64_t gmm_components_per_split = 0;
};
struct GaussianMixture {
  double threshold = 0.0;
  std::uint64_t max_depth = 0;
  std::uint64_t components_per_split = 0;
};
using UncertaintyMethod = std::variant<FirstOrder, SecondOrder, SigmaPoint, MonteCarlo, Auto, GaussianMixture>;

struct MethodSpec {
  static TarselUncertaintyMethod to_c(const UncertaintyMethod& method);
  // One record per orbit, in order.
  static std::vector<TarselUncertaintyMethod> list_to_c(std::span<const UncertaintyMethod> methods);
};

enum class EphemerisOverlapPolicy : std::int32_t { SubstituteSpk = 0, ExcludeAndIntegrate = 1 };

struct ConvertedPropagationConfig;

struct PropagationConfig {
  std::int32_t force_model = 0;  // tier code
  std::vector<Body> excluded_perturbers_naif;
  UncertaintyMethod uncertainty_method = FirstOrder{};
  bool compute_stm = false;
  Frame frame{Frame::Icrf};
  // Events.
  bool close_approaches = false;
  bool impacts = false;
  bool atmospheric = false;
  bool possible_impacts = false;
  bool shadow_events = false;
  std::vector<Body> body_filter_naif;
  bool dense_output = false;
  double dense_output_cadence_days = 0.0;
  // Diagnostics.
  bool sensitivity = false;
  bool nonlinearity = false;
  bool lyapunov = false;
  bool keyholes = false;
  bool bifurcations = false;
  std::uint64_t sample_stride = 0;
  std::optional<double> sensitivity_threshold;
  std::optional<double> lyapunov_threshold;
  std::optional<double> nonlinearity_threshold;
  std::uint64_t num_threads = 0;
  // Advanced.
  std::int32_t integrator = 0;  // 0 GR15, 1 DOP853
  double epsilon = 0.0;
  std::optional<double> dt_initial;
  std::optional<double> dt_min;
  double encounter_timescale_divisor = 0.0;
  std::uint64_t max_steps = 0;
  std::uint64_t max_dense_steps = 0;
  bool cache_integrator_steps = false;
  bool origin_switching_enabled = true;
  double origin_switching_hysteresis = 0.0;
  EphemerisOverlapPolicy ephemeris_overlap_policy = EphemerisOverlapPolicy::SubstituteSpk;

  ConvertedPropagationConfig to_c() const;
};

// The record with the two NAIF-id arrays it points into; the buffers move
// with the value, so the record stays valid while the value lives.
struct ConvertedPropagationConfig {
  TarselPropagationConfig record;
  std::vector<std::int32_t> excluded_perturbers;
  std::vector<std::int32_t> body_filter;

  ConvertedPropagationConfig() = default;
  ConvertedPropagationConfig(ConvertedPropagationConfig&&) = default;
  ConvertedPropagationConfig& operator=(ConvertedPropagationConfig&&) = default;
  ConvertedPropagationConfig(const ConvertedPropagationConfig&) = delete;
  ConvertedPropagationConfig& operator=(const ConvertedPropagationConfig&) = delete;
};

struct PropagationRow {
  double epoch_mjd_tdb = 0.0;
  std::array<double, 6> state{};
  Body origin{Body::Kind::Sun};
  Frame frame{Frame::Icrf};
  std::optional<std::array<double, 36>> covariance;
  std::optional<std::array<double, 36>> stm;
  std::optional<std::array<double, 216>> stt;
  std::uint8_t covariance_kind = 0;
  std::optional<std::array<double, 18>> non_grav_cross;
  std::optional<WideCrossCovariance> wide_cross;

  static CallResult<PropagationRow> from_c(const TarselPropagationRow& row);
};

struct PropagationEvent {
  std::string event_type;
  std::string orbit_id;
  std::string object_id;
  double epoch_mjd_tdb = 0.0;  // TDB
  std::optional<Body> body;
  std::optional<std::int32_t> n_periapses;
  std::optional<std::uint8_t> previous_kind;
  std::optional<std::uint8_t> resolved_kind;
  double distance_au = 0.0, distance_km = 0.0, relative_velocity_au_day = 0.0;
  double kappa = 0.0, threshold_below = 0.0, threshold_above = 0.0;
  double two_body_energy = 0.0, jacobi_constant = 0.0, jacobi_constant_sigma = 0.0;
  double jacobi_constant_l1 = 0.0, jacobi_constant_l2 = 0.0;
  double impact_latitude_deg = 0.0, impact_longitude_deg = 0.0, impact_altitude_km = 0.0;
  double shadow_fraction = 0.0, illumination = 0.0;
  double relative_x = 0.0, relative_y = 0.0, relative_z = 0.0;
  double relative_vx = 0.0, relative_vy = 0.0, relative_vz = 0.0;
  double effective_radius_au = 0.0, effective_radius_km = 0.0, sigma_distance_au = 0.0;
  double ip_linear = 0.0, ip_second_order = 0.0, nonlinearity = 0.0, ip_agm = 0.0, ip_mc = 0.0;

  static PropagationEvent from_c(const TarselEventRow& row);
};

struct MixtureComponent {
  double weight = 0.0;
  std::array<double, 6> mean{};
  std::array<double, 36> covariance{};
  Frame frame{Frame::Icrf};
  Body origin{Body::Kind::Sun};
};

struct MixtureChain {
  std::string object_id;
  std::vector<double> ca_epochs;
  std::vector<std::vector<MixtureComponent>> components;  // per epoch

  // Chain `index` of the result, its index arrays checked.
  static CallResult<MixtureChain> from_c(const TarselMixtureChain& chain, std::uint64_t index);
};

class PropagationResult {
 public:
  // On success the engine record is taken over, and freed with the result;
  // on failure it stays with the caller's owner. `n` is the number of input
  // orbits.
  static CallResult<PropagationResult> from_c(EngineRecord<TarselPropagationResult>& record, std::uint64_t n);
  // As from_c, with the same checks in the same order, but each converted row
  // is handed to `visit` with its index (to read or take) instead of being kept (`rows` stays
  // empty): a caller copying rows into its own columns skips a second copy of
  // every row. `visit` is called in row order, before any later row is read.
  static CallResult<PropagationResult> from_c_visiting_rows(
      EngineRecord<TarselPropagationResult>& record, std::uint64_t n,
      const std::function<void(std::uint64_t, PropagationRow&)>& visit);

  std::vector<PropagationRow> rows;
  std::vector<std::string> object_ids;  // one per row
  std::vector<PropagationEvent> events;
  std::vector<MixtureChain> chains;  // one per input orbit

  // The engine's record, for the later covariance queries.
  const TarselPropagationResult* record() const { return record_ ? record_->get() : nullptr; }

 private:
  // Boxed: the queries are given this address.
  std::unique_ptr<EngineRecord<TarselPropagationResult>> record_;
};

enum class CovarianceQuality : std::uint8_t { None = 0, MinEig1 = 1, MinEig2 = 2, KappaState = 3 };

struct TaggedCovariance {
  double epoch_mjd_tdb = 0.0;  // TDB
  std::array<double, 6> state{};
  std::array<double, 36> matrix{};
  std::uint8_t kind = 0;
  std::optional<std::uint64_t> mc_seed;
  std::optional<std::array<double, 6>> mean_shift_prop;
  std::optional<std::array<double, 6>> mean_shift_input;
  std::uint8_t quality = 0;
  std::optional<double> quality_value;  // min eigenvalue (1, 2) or kappa (3)
  Frame frame{Frame::Icrf};
  Body origin{Body::Kind::Sun};
  std::array<bool, 3> non_grav{};
  std::uint32_t thrust_segments = 0;
  std::uint32_t solved_width = 0;
  std::uint8_t target_functional = 0;

  static CallResult<TaggedCovariance> from_c(const TarselTaggedCovariance& row);
  // Every row of a series, or the first failure; the series stays the
  // caller's.
  static CallResult<std::vector<TaggedCovariance>> list_from_c(const TarselTaggedCovarianceSeries& series);
};

}  // namespace tarsel
