// The nine-parameter fit (state plus the Marsden coefficients A1, A2, A3)
// after a converged fit of the state alone. Its start orbit is built in two
// ladders of fits: an unbiased re-fit of the state with a wide adaptive
// rejection (whole arc, then arc windows), then the nine-parameter fit from
// that re-fit (and, failing that, from the incoming fit itself). The final
// escalation step tries it when many observations were set aside as
// structurally unfittable, and keeps it only when it sets aside a smaller
// share of them.
//
// NOTE: every fit here starts from an orbit taken from a fit result and
// keeps the caller's output representation, while the fit refuses a start
// orbit that is not Cartesian; the caller hands a configuration with a
// Cartesian output and converts the delivered fit itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "morvek/determine/arc_windows.hpp"
#include "morvek/determine/errors.hpp"
#include "morvek/fit_observation.hpp"
#include "morvek/iod/outcome.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od/structural_escalation.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "morvek/results/residual.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

// --- constants ---

// Outlier rejection of every fit here, in place of the configuration's:
// adaptive with a wide base, so that the seed is not pulled toward the
// rejections of the gravity-only fit.
inline constexpr double kSeedFitChi2Base = 50.0;
inline constexpr double kSeedFitLambda = 1.0;
inline constexpr double kSeedFitMaxThreshold = 100.0;
RejectionConfig seed_fit_rejection();

// Variance of each of A1, A2, A3 in the default prior, (1e-7 au/day^2)^2.
inline constexpr double kMarsdenPriorVariance = 9.999999999999998e-15;
// The non-gravitational parameters of a seed built from an orbit without
// any: A1 = A2 = A3 = 0 with the diagonal prior above, g(r) with alpha 1,
// r0 1 au, m 2, n 0, k 0 (that is 1/r^2), no DT and no DT variance.
trelline::NonGravParams default_marsden_prior();

// Ladder and rung names, stage texts and the reason of a declined escalation.
inline constexpr std::string_view kSeedFitLadder = "unbiased 6-parameter seed fit";
inline constexpr std::string_view kSeedRungAllAtOnce = "all-at-once";
inline constexpr std::string_view kSeedRungOutwardExpansion = "outward-expansion";
inline constexpr std::string_view kSeedFitStage =
    "unbiased 6-parameter seed fit (all-at-once and outward-expansion retry both failed)";
inline constexpr std::string_view kNonGravLadder = "N=9 non-gravitational refine";
inline constexpr std::string_view kNonGravRungUnbiasedSeed = "unbiased-seed";
inline constexpr std::string_view kNonGravRungAlternativeSeed = "od_6x6-alternative-seed";
inline constexpr std::string_view kEscalationSeedStage = "N=9 escalation seed construction";
inline constexpr std::string_view kEscalationDeclinedReason = "the N=9 fit did not reduce the structural fraction";


// --- fit configurations ---

// Copies of `config` with the seed-fit rejection and the force-model tier
// `tier`; solving the state only, or the state with A1, A2, A3 solved and
// every other parameter group fixed.
ODConfig seed_fit_config(const ODConfig& config, trelline::ForceModelTier tier);
ODConfig non_grav_fit_config(const ODConfig& config, trelline::ForceModelTier tier);

// --- the seed orbit ---

// A new one-orbit batch from the first orbit of `source`: its identifier and
// coordinates as they are (every object identifier absent), its
// non-gravitational parameters or else the default prior, and copies of its
// radiation-pressure, thrust and photometric parameters. Fails only when
// the batch cannot be assembled, as "differential correction failed"
// wrapping "ephemeris generation failed" with the batch error's text. An
// empty source gives an empty batch. `source` is not changed.
trelline::Result<trelline::Orbits, DetermineError> build_non_grav_seed(const trelline::Orbits& source);

// --- the seeding strategies ---

// The failure of the seeding strategies: the stage that failed with its fit
// error (a ladder error when both rungs of a ladder ran), or the failure to
// build a seed batch.
class SeedingFailure {
 public:
  enum class Kind : std::uint8_t { StageFailed = 0, SeedBuild = 1 };

  static SeedingFailure stage_failed(std::string_view stage, OdError source);
  static SeedingFailure seed_build(DetermineError error);

  Kind kind() const { return kind_; }
  // StageFailed's stage text; empty for SeedBuild.
  const std::string& stage() const { return stage_; }
  // StageFailed's error; null for SeedBuild.
  const OdError* source() const { return source_ ? &*source_ : nullptr; }
  // SeedBuild's error; null for StageFailed.
  const DetermineError* seed_error() const { return seed_error_ ? &*seed_error_ : nullptr; }

 private:
  explicit SeedingFailure(Kind k) : kind_(k) {}

  Kind kind_;
  std::string stage_;
  std::optional<OdError> source_;
  std::optional<DetermineError> seed_error_;
};

// One fit of the seeding: start orbit, configuration and the optional arc
// windows (given only to the "outward-expansion" rung). Observations,
// observers, ephemeris and radar inputs are the caller's.
using SeedingFit = std::function<trelline::Result<ODResult, OdError>(
    const trelline::Orbits& seed, const ODConfig& config, const std::optional<ArcWindows>& windows)>;

// The seeding strategies with `fit` as every fit: from the fitted orbit of
// `f6`, the unbiased 6-parameter seed fit ("all-at-once", then, with an
// initial orbit `iod` (null: none) whose arc windows over `observations`
// exist, "outward-expansion"), then the nine-parameter fit from its seed
// ("unbiased-seed") or from the seed of `f6` itself
// ("od_6x6-alternative-seed"). `tier` is the working force-model tier.
trelline::Result<ODResult, SeedingFailure> seed_non_grav_fit_with(const SeedingFit& fit, const ODResult& f6,
                                                                  std::span<const FitObservation> observations,
                                                                  const IodOutcome* iod, const ODConfig& config,
                                                                  trelline::ForceModelTier tier);

// The same with differential_correction on `observations` seen by
// `observers`, the context's ephemeris and `radar` as every fit.
trelline::Result<ODResult, SeedingFailure> seed_non_grav_fit(const ODResult& f6,
                                                             std::span<const FitObservation> observations,
                                                             std::span<const trelline::Observer> observers,
                                                             const RadarInputs& radar, const IodOutcome* iod,
                                                             const trelline::Context& context, const ODConfig& config,
                                                             trelline::ForceModelTier tier);

// --- the final escalation step ---

// A row set aside as structurally unfittable: it carries a rejection
// decision, is not selected, and its reason is outside_arc or never_absorbed.
bool is_structural_row(const ObservationResidual& row);

struct StructuralCount {
  std::uint64_t structural = 0;
  std::uint64_t total = 0;
};
StructuralCount count_structural_rows(std::span<const ObservationResidual> rows);
// structural / total, 0 without rows.
double structural_fraction(const StructuralCount& count);

// The message of an escalation whose seeding failed: "{stage}: {error}"
// with the failed stage's text and error, or, for a seed batch that could
// not be built, "N=9 escalation seed construction" and the ephemeris
// generation error carrying that failure's message.
std::string escalation_failure_message(const SeedingFailure& failure);

// The fit to keep and the step's report (absent when the step was not
// attempted).
struct StructuralEscalationStep {
  ODResult fit;
  std::optional<StructuralEscalation> report;
};

// The final escalation step with `fit` as every fit of the seeding. With
// `allowed` false or the step switched off, `current` comes back unchanged
// without report. Otherwise, when the structural rows of `current` reach
// the minimum count and their share the threshold, the seeding runs from
// `current`; its nine-parameter fit replaces `current` only when it sets
// aside a strictly smaller share. Never fails: a failed seeding is reported
// with `current` kept.
StructuralEscalationStep escalate_structural_with(const SeedingFit& fit, ODResult current, bool allowed,
                                                  std::span<const FitObservation> observations,
                                                  const IodOutcome* iod, const ODConfig& config,
                                                  trelline::ForceModelTier tier);

// The same with differential_correction as every fit.
StructuralEscalationStep escalate_structural(ODResult current, bool allowed,
                                             std::span<const FitObservation> observations,
                                             std::span<const trelline::Observer> observers, const RadarInputs& radar,
                                             const IodOutcome* iod, const trelline::Context& context,
                                             const ODConfig& config, trelline::ForceModelTier tier);

}  // namespace morvek
