/*
 * Checks a propagation request and hands it to the driver for its uncertainty method. The system's
 * own check runs first, then the check of method against diagnostics and sample retention, and the
 * first refusal is returned before a driver starts. Sigma-point requests go to their own driver;
 * the rest go through the batch driver, whose successful result may gain event geometry in place.
 */
#include "trelline/propagation/propagate.hpp"

#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/sigma_points.hpp"
#include "trelline/states/event_geometry.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr const char* kNeedsJet1 = "Jet1 or higher (AD-based propagation)";
constexpr const char* kNeedsJet2 = "Jet2 or higher";

}  // namespace

// Returns the first conflict found, or nothing when the request is consistent. The order of the
// tests decides which one is reported: MonteCarlo with both lyapunov and nonlinearity set is
// refused for lyapunov.
std::optional<PropagationError> check_method_request(const PropagationConfig& config) {
  const UncertaintyMethod& method = config.uncertainty_method;
  const DiagnosticsConfig& d = config.diagnostics;
  // The sampling methods propagate their samples without derivatives.
  const bool sampling = method.is<UncertaintyMethod::SigmaPoint>() || method.is<UncertaintyMethod::MonteCarlo>();
  if (sampling) {
    if (d.sensitivity) return PropagationError::diagnostic_unavailable("sensitivity", kNeedsJet1);
    if (d.lyapunov) return PropagationError::diagnostic_unavailable("lyapunov", kNeedsJet1);
    if (d.keyholes) return PropagationError::diagnostic_unavailable("keyholes", kNeedsJet1);
  }
  // FirstOrder passes the Jet1 tests above but stops here: with sensitivity and bifurcations both
  // set, it is refused for bifurcations alone.
  if (sampling || method.is<UncertaintyMethod::FirstOrder>()) {
    if (d.nonlinearity) return PropagationError::diagnostic_unavailable("nonlinearity", kNeedsJet2);
    if (d.bifurcations) return PropagationError::diagnostic_unavailable("bifurcations", kNeedsJet2);
  }
  if (config.sample_retention) {
    if (!sampling) {
      return PropagationError::unsupported_sample_retention(text::format(
          "sample_retention was set but the uncertainty method ({}) draws no samples; retention is only supported "
          "for SigmaPoint and MonteCarlo. Remove sample_retention or select a sampling method.",
          method.to_string()));
    }
    const SampleRetention& r = *config.sample_retention;
    // A zero in either bound is enough: max_samples = 100 with epoch_stride = 0 is refused, and
    // the message shows both values.
    if (r.max_samples == 0 || r.epoch_stride == 0) {
      return PropagationError::unsupported_sample_retention(
          text::format("sample_retention bounds must be >= 1 (got max_samples = {}, epoch_stride = {})",
                       r.max_samples, r.epoch_stride));
    }
  }
  return std::nullopt;
}

Result<PropagationResult, PropagationError> propagate(const BuiltSystem& system, const Orbits& orbits,
                                                      const std::vector<Epoch>& epochs,
                                                      const PropagationConfig& config) {
  if (auto r = system.check_request(config.frame, config.force_model, config.encounter_timescale_divisor());
      !r.ok()) {
    return err(std::move(r).error());
  }
  if (auto e = check_method_request(config)) return err(std::move(*e));

  const UncertaintyMethod& method = config.uncertainty_method;
  if (const auto* sigma = method.get_if<UncertaintyMethod::SigmaPoint>()) {
    // The sigma-point driver enriches its own runs.
    return propagate_sigma_points(orbits, epochs, system, config, sigma->n_sigma, sigma->samples_per_plane);
  }
  // check_method_request lets ThirdOrder through with diagnostics set, so this refusal has to come
  // before the batch starts.
  if (method.is<UncertaintyMethod::ThirdOrder>() && config.diagnostics.any()) {
    return err(PropagationError::not_implemented(
        "DiagnosticsConfig flags (sensitivity/nonlinearity/lyapunov/keyholes/bifurcations) are not wired through "
        "the ThirdOrder propagation path. Use SecondOrder if you need the diagnostic timeseries."));
  }
  // MonteCarlo takes this path too, although it counts as a sampling method above. A failed batch
  // skips the enrichment and its error is returned unchanged.
  auto result = propagate_batch(orbits, epochs, system.system_share(), config);
  // Where the system knows the Earth's and Moon's orientation, events get
  // their place on the body; the enrichment never fails.
  if (result.ok() && system.system().bpc) enrich_event_geometry(*result, *system.system().bpc, config, epochs);
  return result;
}

}  // namespace trelline
