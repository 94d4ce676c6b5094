/*
 * Turns the plain records of the C interface into engine settings, or into the text of the first
 * refusal. Numeric fields left at zero mostly take a default, while an unknown tier, frame,
 * uncertainty tag, overlap policy or NAIF id is refused. The propagation conversion does most of
 * the work: it validates codes and lists first, then fills in flags and numbers, and finally has
 * the engine check the integrator settings as a whole. The ephemeris conversion first refuses
 * event and diagnostics fields it cannot honour, then sends its embedded propagation record
 * through that same conversion and copies over what applies. Nothing is kept between calls.
 */
#include "config_records.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "orbit_records.hpp"
#include "trelline/errors.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::err;

// The NAIF ids of a C list as origins; a NULL list or a count of 0 is none.
trelline::Result<std::vector<trelline::Origin>, std::string> origins_from_c(const int32_t* ids, size_t n,
                                                                           const char* field) {
  std::vector<trelline::Origin> out;
  // The pointer is tested along with the count, so a record that gives a count but no list yields
  // no origins and is not read through NULL. A non-NULL list must hold at least n ids.
  if (ids == nullptr || n == 0) return out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    std::optional<trelline::Origin> o = origin_from_naif(ids[k]);
    // One unknown id refuses the whole list, and the message names the record field: {10, 499} as
    // excluded perturbers gives "unknown NAIF id in excluded_perturbers: 499".
    if (!o) return err(trelline::text::format("unknown NAIF id in {}: {}", field, ids[k]));
    out.push_back(*o);
  }
  return out;
}

// Infinity passes this test, which is why the two step lengths below also ask for a finite value.
bool positive(double v) { return v > 0.0; }  // false for NaN

// Turns NaN and the infinities into "no threshold". Zero is finite and stays a threshold of 0.0,
// unlike in the ephemeris check further down, where zero means not set.
std::optional<double> finite_or_none(double v) {
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

// The tag decides which fields are read, and the rest of the record is ignored. The numbers are
// passed on as they stand: only the tag can cause a refusal here.
trelline::Result<trelline::UncertaintyMethod, std::string> uncertainty_method_from_c(
    const TarselUncertaintyMethod& m) {
  using U = trelline::UncertaintyMethod;
  U out;
  switch (m.tag) {
    case TARSEL_UNCERTAINTY_FIRST_ORDER: out.value = U::FirstOrder{}; break;
    case TARSEL_UNCERTAINTY_SECOND_ORDER: out.value = U::SecondOrder{}; break;
    case TARSEL_UNCERTAINTY_SIGMA_POINT: out.value = U::SigmaPoint{m.sigma_n_sigma, m.sigma_samples_per_plane}; break;
    case TARSEL_UNCERTAINTY_MONTE_CARLO:
      // The separate flag lets 0 be a real seed: mc_seed counts only when has_mc_seed is nonzero.
      out.value = U::MonteCarlo{m.mc_n_samples,
                                m.has_mc_seed != 0 ? std::optional<std::uint64_t>(m.mc_seed) : std::nullopt};
      break;
    // The braces give `a` a scope of its own, so the case labels after it do not jump into the
    // scope of an initialised variable.
    case TARSEL_UNCERTAINTY_AUTO: {
      U::Auto a;
      a.threshold_first = m.auto_threshold_first;
      a.threshold_mixture = m.auto_threshold_mixture;
      a.threshold_ip_skip = m.auto_threshold_ip_skip;
      a.gmm_max_depth = m.auto_gmm_max_depth;
      a.gmm_components_per_split = m.auto_gmm_components_per_split;
      // The record has no room for the sigma-point fallback: fixed here.
      a.sigma_point_n_sigma = 1.0;
      a.sigma_point_samples_per_plane = 8;
      out.value = a;
      break;
    }
    case TARSEL_UNCERTAINTY_GAUSSIAN_MIXTURE:
      // The mixture has no fields of its own in the record and reads three of those named for the
      // automatic method.
      out.value = U::GaussianMixture{m.auto_threshold_mixture, m.auto_gmm_max_depth, m.auto_gmm_components_per_split};
      break;
    default: return err(trelline::text::format("unknown uncertainty method tag: {}", static_cast<unsigned>(m.tag)));
  }
  return out;
}

// Checks run in a fixed order and the first failure is returned: tier, excluded perturbers,
// uncertainty method, frame, body filter, overlap policy, then the integrator settings. Callers
// see that order, since a record with tier 9 and frame 9 reports only the tier.
trelline::Result<trelline::PropagationConfig, std::string> propagation_config_from_c(
    const TarselPropagationConfig& c) {
  trelline::PropagationConfig out;
  switch (c.force_model) {
    case 0: out.force_model = trelline::ForceModelTier::Approximate; break;
    case 1: out.force_model = trelline::ForceModelTier::Basic; break;
    case 2: out.force_model = trelline::ForceModelTier::Standard; break;
    // A known code that is refused all the same, so it has a message of its own and does not fall
    // into the unknown ones.
    case 3:
      return err(std::string(
          "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
          "pass 2 for Standard tier"));
    default: return err(trelline::text::format("unknown force model tier: {}", c.force_model));
  }
  auto excluded = origins_from_c(c.excluded_perturbers, c.n_excluded_perturbers, "excluded_perturbers");
  if (!excluded.ok()) return err(std::move(excluded).error());
  out.excluded_perturbers = std::move(excluded).value();
  auto method = uncertainty_method_from_c(c.uncertainty_method);
  if (!method.ok()) return err(std::move(method).error());
  out.uncertainty_method = std::move(method).value();
  // Compared unsigned: a negative code is as unknown as a large one.
  const std::optional<trelline::Frame> frame =
      static_cast<std::uint32_t>(c.frame) <= 3 ? trelline::frame_from_code(c.frame) : std::nullopt;
  // Code -1 becomes 4294967295 as unsigned, fails the limit of 3 and leaves no frame. The message
  // prints the signed value the caller passed, and going through EngineError puts "Invalid
  // argument: " in front of it.
  if (!frame) {
    return err(trelline::EngineError::invalid_argument(trelline::text::format("unknown frame code: {}", c.frame))
                   .message());
  }
  out.frame = *frame;
  auto filter = origins_from_c(c.events.body_filter_naif, c.events.n_body_filter_naif, "body_filter");
  if (!filter.ok()) return err(std::move(filter).error());
  // An empty list leaves the optional unset, so having no filter takes one form only.
  if (!filter->empty()) out.events.body_filter_naif = std::move(filter).value();
  if (c.ephemeris_overlap_policy != TARSEL_EPHEMERIS_OVERLAP_SUBSTITUTE_SPK &&
      c.ephemeris_overlap_policy != TARSEL_EPHEMERIS_OVERLAP_EXCLUDE_AND_INTEGRATE) {
    return err(trelline::text::format(
        "unknown ephemeris_overlap_policy: {} (expected {} = SUBSTITUTE_SPK or {} = EXCLUDE_AND_INTEGRATE)",
        c.ephemeris_overlap_policy, TARSEL_EPHEMERIS_OVERLAP_SUBSTITUTE_SPK,
        TARSEL_EPHEMERIS_OVERLAP_EXCLUDE_AND_INTEGRATE));
  }
  // Only two values can reach this line after the check above, so one comparison settles the
  // choice.
  out.ephemeris_overlap_policy = c.ephemeris_overlap_policy == TARSEL_EPHEMERIS_OVERLAP_SUBSTITUTE_SPK
                                     ? trelline::EphemerisOverlapPolicy::SubstituteSpk
                                     : trelline::EphemerisOverlapPolicy::ExcludeAndIntegrate;

  // Any nonzero flag counts as true: a 7 in dense_output switches it on.
  out.compute_stm = c.compute_stm != 0;
  out.events.close_approaches = c.events.close_approaches != 0;
  out.events.impacts = c.events.impacts != 0;
  out.events.atmospheric = c.events.atmospheric != 0;
  out.events.possible_impacts = c.events.possible_impacts != 0;
  out.events.shadow_events = c.events.shadow_events != 0;
  out.events.dense_output = c.events.dense_output != 0;
  // The default of 1/288 day is five minutes (1440 / 288). It also replaces a negative or NaN
  // cadence.
  out.events.dense_output_cadence_days =
      positive(c.events.dense_output_cadence_days) ? c.events.dense_output_cadence_days : 1.0 / 288.0;
  out.diagnostics.sensitivity = c.diagnostics.sensitivity != 0;
  out.diagnostics.nonlinearity = c.diagnostics.nonlinearity != 0;
  out.diagnostics.lyapunov = c.diagnostics.lyapunov != 0;
  out.diagnostics.keyholes = c.diagnostics.keyholes != 0;
  out.diagnostics.bifurcations = c.diagnostics.bifurcations != 0;
  // A stride of zero becomes 1, so the engine is not handed a stride that never advances.
  out.diagnostics.sample_stride = c.diagnostics.sample_stride != 0 ? c.diagnostics.sample_stride : 1;
  out.diagnostics.sensitivity_threshold = finite_or_none(c.diagnostics.sensitivity_threshold);
  out.diagnostics.lyapunov_threshold = finite_or_none(c.diagnostics.lyapunov_threshold);
  out.diagnostics.nonlinearity_threshold = finite_or_none(c.diagnostics.nonlinearity_threshold);
  out.num_threads = c.num_threads;
  // A reference into the result, so the assignments below land in `out` directly.
  trelline::IntegratorConfig& i = out.integration;
  // Only 1 selects DOP853; other values give GR15 without an error.
  i.integrator = c.integrator == 1 ? trelline::IntegratorMethod::DOP853 : trelline::IntegratorMethod::GR15;
  i.epsilon = positive(c.epsilon) ? c.epsilon : 1e-9;
  // A zero-filled record is a valid one: a zero (or negative) first step or
  // minimum step is left to the integrator like a non-finite one, rather
  // than proposing a step of no length.
  i.dt_initial = positive(c.dt_initial) && std::isfinite(c.dt_initial) ? std::optional<double>(c.dt_initial)
                                                                        : std::nullopt;
  i.dt_min = positive(c.dt_min) && std::isfinite(c.dt_min) ? std::optional<double>(c.dt_min) : std::nullopt;
  // The default equals the divisor check_od_built_system asks with, so a field left at zero agrees
  // with a handle frozen for orbit determination.
  i.encounter_timescale_divisor = positive(c.encounter_timescale_divisor) ? c.encounter_timescale_divisor : 1000.0;
  i.max_steps = c.max_steps != 0 ? c.max_steps : 10'000'000;
  i.max_dense_steps = c.max_dense_steps != 0 ? c.max_dense_steps : 100'000;
  i.cache_integrator_steps = c.cache_integrator_steps != 0;
  // Only the value 2 turns switching off. A zeroed record therefore has it on.
  i.origin_switching_enabled = c.origin_switching != 2;
  i.origin_switching_hysteresis = positive(c.origin_switching_hysteresis) ? c.origin_switching_hysteresis : 0.2;
  // A dt_min above the largest step leaves the controller no admissible
  // step: every step would pass the floor and error control would be off.
  if (auto checked = trelline::IntegratorConfig::checked(i); !checked.ok()) {
    // The check runs on the settings after their defaults are filled in, so it also catches a
    // caller's value that clashes with a default.
    return err(trelline::EngineError::invalid_argument(checked.error()).message());
  }

  // Settings the record cannot carry. No samples are retained; an initial
  // state inside a perturber is found, so that the overlap policy the record
  // names has something to act on.
  out.sample_retention.reset();
  out.stop_condition.reset();
  out.check_ephemeris_overlap = true;
  return out;
}

trelline::Result<trelline::EphemerisConfig, std::string> ephemeris_config_from_c(const TarselEphemerisConfig& c) {
  const TarselEventsConfig& e = c.propagation.events;
  const TarselDiagnosticsConfig& d = c.propagation.diagnostics;
  // Judges a number as given, before any default: -1.0 counts as set although the conversion would
  // replace it, while NaN and the infinities do not.
  const auto set = [](double v) { return std::isfinite(v) && v != 0.0; };  // -0.0 == 0.0
  // The row order is the order of names in the message. A field added to either block needs a row
  // here, or an ephemeris record could set it and have it silently dropped. The filter row asks
  // for both a list and a count, the same rule by which origins_from_c treats a list as empty.
  const std::pair<bool, const char*> fields[] = {
      {e.close_approaches != 0, "events.close_approaches"},
      {e.impacts != 0, "events.impacts"},
      {e.atmospheric != 0, "events.atmospheric"},
      {e.possible_impacts != 0, "events.possible_impacts"},
      {e.shadow_events != 0, "events.shadow_events"},
      {e.dense_output != 0, "events.dense_output"},
      {set(e.dense_output_cadence_days), "events.dense_output_cadence_days"},
      {e.body_filter_naif != nullptr && e.n_body_filter_naif != 0, "events.body_filter_naif"},
      {d.sensitivity != 0, "diagnostics.sensitivity"},
      {d.nonlinearity != 0, "diagnostics.nonlinearity"},
      {d.lyapunov != 0, "diagnostics.lyapunov"},
      {d.keyholes != 0, "diagnostics.keyholes"},
      {d.bifurcations != 0, "diagnostics.bifurcations"},
      {d.sample_stride != 0, "diagnostics.sample_stride"},
      {set(d.sensitivity_threshold), "diagnostics.sensitivity_threshold"},
      {set(d.lyapunov_threshold), "diagnostics.lyapunov_threshold"},
      {set(d.nonlinearity_threshold), "diagnostics.nonlinearity_threshold"},
  };
  std::string list;
  // Gathers every offending field before refusing, so one call tells the caller all of them, for
  // instance "events.impacts, diagnostics.sample_stride".
  for (const auto& [is_set, name] : fields) {
    if (!is_set) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  if (!list.empty()) {
    return err(trelline::text::format(
        "ephemeris config sets propagation field(s) ephemeris generation cannot honour: {}. Ephemeris generation runs "
        "with event detection and timeseries diagnostics off and returns no channel for either, so these would be "
        "accepted and discarded. Leave the `events` and `diagnostics` blocks zeroed on an ephemeris config; call "
        "tarsel_propagate when you need them.",
        list));
  }
  // Reached only with both blocks unset, so a record that has an event switched on and an unknown
  // tier is refused for the event.
  auto p = propagation_config_from_c(c.propagation);
  if (!p.ok()) return err(std::move(p).error());
  trelline::EphemerisConfig out;
  // Copied field by field: a propagation setting that ephemeris generation should follow has no
  // effect until it is added to this list.
  out.force_model = p->force_model;
  out.frame = p->frame;
  out.excluded_perturbers = std::move(p->excluded_perturbers);
  out.ephemeris_overlap_policy = p->ephemeris_overlap_policy;
  out.uncertainty_method = p->uncertainty_method;
  out.compute_stm = p->compute_stm;
  out.integration = p->integration;
  out.num_threads = p->num_threads;
  // Zero takes the default of 3, so a caller cannot ask for no iterations through this field.
  out.max_light_time_iterations = c.max_light_time_iterations != 0 ? c.max_light_time_iterations : 3;
  out.light_time_tolerance_days = positive(c.light_time_tolerance_days) ? c.light_time_tolerance_days : 1e-10;
  out.compute_diagnostics = c.compute_diagnostics != 0;
  return out;
}

}  // namespace tarsel::capi
