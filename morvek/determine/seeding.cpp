/*
 * Turns a converged state-only fit into a fit that also solves A1, A2 and A3, and decides whether
 * that larger fit should replace the one in hand. The state is first fitted again under a wide
 * rejection, the result becomes a seed with non-gravitational parameters, and the larger fit
 * starts from it, falling back to a seed made from the incoming fit. The escalation step wraps
 * this sequence: it counts structurally rejected rows, runs the seeding if there are enough of
 * them, and compares their share before and after. Every fit goes through a callable passed in, so
 * the control flow does not depend on the solver; the public variants bind it to differential
 * correction.
 */
#include "morvek/determine/seeding.hpp"

#include <utility>
#include <vector>

#include "morvek/od/differential_correction.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

RejectionConfig seed_fit_rejection() {
  return RejectionConfig::adaptive(kSeedFitChi2Base, kSeedFitLambda, kSeedFitMaxThreshold);
}

trelline::NonGravParams default_marsden_prior() {
  trelline::NonGravParams p;
  p.a1 = p.a2 = p.a3 = 0.0;
  trelline::Matrix3 c{};
  // The off-diagonal terms stay zero from the initialisation above, so the prior does not
  // correlate the three coefficients.
  for (int i = 0; i < 3; ++i) c[i][i] = kMarsdenPriorVariance;
  p.covariance = c;
  // g(r) = 1/r^2 (r in au): the plain inverse-square model, not the
  // sublimation law a comet's parameters default to.
  p.alpha = 1.0;
  p.r0 = 1.0;
  // In Marsden's form g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k, a zero k turns the last factor
  // into 1. At r = 2 au this leaves 2^-2 = 0.25.
  p.m = 2.0;
  p.n = 0.0;
  p.k = 0.0;
  p.dt.reset();
  p.dt_variance.reset();
  return p;
}

ODConfig seed_fit_config(const ODConfig& config, trelline::ForceModelTier tier) {
  ODConfig c = config;
  c.rejection = seed_fit_rejection();
  c.solve_for = SolveForParams::state_only();
  c.force_model = tier;
  return c;
}

ODConfig non_grav_fit_config(const ODConfig& config, trelline::ForceModelTier tier) {
  ODConfig c = config;
  c.rejection = seed_fit_rejection();
  c.solve_for = SolveForParams::explicit_request(Disposition::Solved, Disposition::Fixed, Disposition::Fixed,
                                                 {Disposition::Fixed, Disposition::Fixed, Disposition::Fixed});
  c.force_model = tier;
  return c;
}

trelline::Result<trelline::Orbits, DetermineError> build_non_grav_seed(const trelline::Orbits& source) {
  std::vector<std::string> ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<trelline::Coordinates> coords;
  // Identifiers and coordinates are copied for each orbit of the source, while the parameters
  // further down are set on index 0 alone. The three lists grow together, one entry per orbit,
  // with an absent object id as the filler.
  for (std::size_t i = 0; i < source.size(); ++i) {
    ids.push_back(source.orbit_id(i));
    object_ids.emplace_back(std::nullopt);
    coords.push_back(source.coordinates(i));
  }
  auto built = trelline::Orbits::from_cartesian_states(std::move(ids), std::move(object_ids), std::move(coords));
  if (!built) {
    return trelline::err(
        DetermineError::differential_correction(OdError::ephemeris_generation(built.error().to_string())));
  }
  trelline::Orbits seed = std::move(built).value();
  // Only the first orbit is a fit's; an empty batch has nothing to carry.
  if (seed.size() == 0) return seed;
  // The batch was assembled from identifiers and states only, so the remaining parameters have to
  // be carried over here. Parameters the source already has win over the default prior, so a seed
  // made from an earlier non-gravitational fit keeps its values.
  const auto& ng = source.non_grav_params(0);
  seed.set_non_grav_params(0, ng ? *ng : default_marsden_prior());
  seed.set_srp_params(0, source.srp_params(0));
  seed.set_thrust_params(0, source.thrust_params(0));
  seed.set_photometry(0, source.photometry(0));
  return seed;
}

// The constructor is private and each factory fills only the members of its kind. The pointer
// accessors rely on this to return null for the other kind.
SeedingFailure SeedingFailure::stage_failed(std::string_view stage, OdError source) {
  SeedingFailure f(Kind::StageFailed);
  f.stage_ = std::string(stage);
  f.source_ = std::move(source);
  return f;
}

SeedingFailure SeedingFailure::seed_build(DetermineError error) {
  SeedingFailure f(Kind::SeedBuild);
  f.seed_error_ = std::move(error);
  return f;
}

namespace {

std::vector<OdError::Rung> two_rungs(std::string_view first, OdError e1, std::string_view second, OdError e2) {
  std::vector<OdError::Rung> rungs;
  // The errors are moved in one by one; a braced initialiser list would copy them, since its
  // elements are const.
  rungs.emplace_back(std::string(first), std::move(e1));
  rungs.emplace_back(std::string(second), std::move(e2));
  return rungs;
}

}  // namespace

trelline::Result<ODResult, SeedingFailure> seed_non_grav_fit_with(const SeedingFit& fit, const ODResult& f6,
                                                                  std::span<const FitObservation> observations,
                                                                  const IodOutcome* iod, const ODConfig& config,
                                                                  trelline::ForceModelTier tier) {
  // The unbiased state-only seed fit, over the whole arc and then, when the
  // initial orbit gives arc windows, growing outward from its core.
  ODConfig seed_config = seed_fit_config(config, tier);
  // Either rung may fill this, and it is emptied again as soon as the seed has been built from its
  // orbit.
  std::optional<ODResult> r6;
  {
    auto whole = fit(f6.orbit, seed_config, std::nullopt);
    if (whole) {
      r6.emplace(std::move(whole).value());
    } else {
      // The first error is kept until the second rung is settled: it is reported alone when there
      // are no windows, and as the first of two rungs when the outward fit fails too.
      OdError e1 = std::move(whole).error();
      std::optional<ArcWindows> windows;
      if (iod != nullptr) windows = arc_windows(*iod, observations);
      if (!windows) return trelline::err(SeedingFailure::stage_failed(kSeedFitStage, std::move(e1)));
      // With automatic force-model choice the outward rung runs on the Standard tier instead of
      // `tier`; otherwise it keeps the same configuration and differs only in its windows.
      if (config.auto_force_model) seed_config.force_model = trelline::ForceModelTier::Standard;
      auto outward = fit(f6.orbit, seed_config, windows);
      if (!outward) {
        return trelline::err(SeedingFailure::stage_failed(
            kSeedFitStage, OdError::retry_ladder_exhausted(kSeedFitLadder,
                                                           two_rungs(kSeedRungAllAtOnce, std::move(e1),
                                                                     kSeedRungOutwardExpansion,
                                                                     std::move(outward).error()))));
      }
      r6.emplace(std::move(outward).value());
    }
  }

  auto s1 = build_non_grav_seed(r6->orbit);
  if (!s1) return trelline::err(SeedingFailure::seed_build(std::move(s1).error()));
  // Only the orbit of the re-fit was needed, so its residuals and the rest are released before the
  // larger fits run.
  r6.reset();

  // From the caller's configuration and tier again: the Standard tier of the
  // outward expansion does not carry over.
  const ODConfig ng_config = non_grav_fit_config(config, tier);
  auto from_seed = fit(s1.value(), ng_config, std::nullopt);
  if (from_seed) return std::move(from_seed).value();
  OdError e3 = std::move(from_seed).error();

  auto s2 = build_non_grav_seed(f6.orbit);
  // A failure to build the alternative seed is not reported: E3 stands alone.
  if (!s2) return trelline::err(SeedingFailure::stage_failed(kNonGravLadder, std::move(e3)));
  // Same configuration as the previous attempt and again no arc windows; only the start orbit
  // differs, so this rung helps when the re-fitted state was a poor place to start.
  auto from_f6 = fit(s2.value(), ng_config, std::nullopt);
  if (from_f6) return std::move(from_f6).value();
  return trelline::err(SeedingFailure::stage_failed(
      kNonGravLadder,
      OdError::retry_ladder_exhausted(kNonGravLadder, two_rungs(kNonGravRungUnbiasedSeed, std::move(e3),
                                                                kNonGravRungAlternativeSeed,
                                                                std::move(from_f6).error()))));
}

namespace {

SeedingFit differential_correction_fit(std::span<const FitObservation> observations,
                                       std::span<const trelline::Observer> observers, const RadarInputs& radar,
                                       const trelline::Context& context) {
  // The spans are copied but still view the caller's arrays, and the radar inputs and context are
  // held by reference. The callable must therefore not be kept beyond the call that supplied them.
  return [observations, observers, &radar, &context](const trelline::Orbits& seed, const ODConfig& config,
                                                     const std::optional<ArcWindows>& windows) {
    return differential_correction(seed, observations, observers, context, config, windows, radar);
  };
}

}  // namespace

trelline::Result<ODResult, SeedingFailure> seed_non_grav_fit(const ODResult& f6,
                                                             std::span<const FitObservation> observations,
                                                             std::span<const trelline::Observer> observers,
                                                             const RadarInputs& radar, const IodOutcome* iod,
                                                             const trelline::Context& context, const ODConfig& config,
                                                             trelline::ForceModelTier tier) {
  return seed_non_grav_fit_with(differential_correction_fit(observations, observers, radar, context), f6,
                                observations, iod, config, tier);
}

bool is_structural_row(const ObservationResidual& row) {
  // A selected row does not count even if it carries a rejection decision, because it still takes
  // part in the fit.
  if (!row.rejection || row.selected) return false;
  const ExclusionReason::Kind k = row.rejection->reason.kind;
  return k == ExclusionReason::Kind::outside_arc || k == ExclusionReason::Kind::never_absorbed;
}

StructuralCount count_structural_rows(std::span<const ObservationResidual> rows) {
  StructuralCount c;
  c.total = rows.size();
  for (const ObservationResidual& r : rows) c.structural += is_structural_row(r) ? 1 : 0;
  return c;
}

double structural_fraction(const StructuralCount& count) {
  // The cast comes before the division; 3 of 12 rows gives 0.25, where integer division would give
  // 0. The zero check keeps an empty fit from producing NaN.
  return count.total == 0 ? 0.0 : static_cast<double>(count.structural) / static_cast<double>(count.total);
}

std::string escalation_failure_message(const SeedingFailure& failure) {
  // The kind is tested first because each error pointer is non-null for its own kind only, and
  // both are dereferenced without a further check.
  if (failure.kind() == SeedingFailure::Kind::StageFailed) {
    return trelline::text::format("{}: {}", failure.stage(), failure.source()->to_string());
  }
  return trelline::text::format("{}: {}", kEscalationSeedStage,
                                OdError::ephemeris_generation(failure.seed_error()->to_string()).to_string());
}

StructuralEscalationStep escalate_structural_with(const SeedingFit& fit, ODResult current, bool allowed,
                                                  std::span<const FitObservation> observations,
                                                  const IodOutcome* iod, const ODConfig& config,
                                                  trelline::ForceModelTier tier) {
  if (!allowed || !config.structural_escalation) return {std::move(current), std::nullopt};

  // The counts and limits go into the report before any decision, so that a step ending below the
  // threshold still shows the numbers it was judged on.
  const StructuralCount before = count_structural_rows(current.residuals);
  StructuralEscalation report;
  report.structural_rows = before.structural;
  report.total_rows = before.total;
  report.fraction = structural_fraction(before);
  report.threshold = config.structural_fraction_threshold;
  report.min_count = config.structural_min_count;

  // A NaN threshold compares false and never triggers.
  if (before.structural < config.structural_min_count || !(report.fraction >= report.threshold)) {
    // Both limits are inclusive. With 3 structural rows of 12, a minimum count of 3 and a
    // threshold of 0.25 the step goes on; a threshold of 0.26 or a minimum of 4 ends it here.
    report.outcome = StructuralEscalation::BelowThreshold{};
    report.triggered = false;
    return {std::move(current), std::move(report)};
  }
  report.triggered = true;

  // The seeding takes `current` by const reference, so it is still whole and can be moved out
  // below if the seeding fails or the new fit is declined.
  auto seeded = seed_non_grav_fit_with(fit, current, observations, iod, config, tier);
  if (!seeded) {
    report.outcome = StructuralEscalation::Failed{escalation_failure_message(seeded.error())};
    return {std::move(current), std::move(report)};
  }

  ODResult f9 = std::move(seeded).value();
  const double after = structural_fraction(count_structural_rows(f9.residuals));
  // The new fit must lower the share strictly: going from 0.25 to 0.20 replaces the current fit,
  // while 0.25 to 0.25 declines it. Shares are compared instead of counts, so each fit is measured
  // against its own number of rows.
  if (report.fraction > after) {
    report.outcome = StructuralEscalation::Escalated{after};
    return {std::move(f9), std::move(report)};
  }
  // `report.fraction` remains the share before the attempt; the share after it is stored in the
  // outcome, for an accepted and a declined fit alike.
  report.outcome = StructuralEscalation::Declined{after, std::string(kEscalationDeclinedReason)};
  return {std::move(current), std::move(report)};
}

StructuralEscalationStep escalate_structural(ODResult current, bool allowed,
                                             std::span<const FitObservation> observations,
                                             std::span<const trelline::Observer> observers, const RadarInputs& radar,
                                             const IodOutcome* iod, const trelline::Context& context,
                                             const ODConfig& config, trelline::ForceModelTier tier) {
  // The temporary callable lives until the whole call has returned, which covers each fit the step
  // makes.
  return escalate_structural_with(differential_correction_fit(observations, observers, radar, context),
                                  std::move(current), allowed, observations, iod, config, tier);
}

}  // namespace morvek
