// The determination of one object's orbit from its observations, end to end:
// preparation of the optical and radar records and their observers, a seed
// (the caller's orbit, or an initial orbit determination screened for
// pathological results), the staged least-squares fits with their arc-window
// retries, the rescue of a stalled fit with the Marsden coefficients, the
// escalation to them when the gravity-only fit leaves structure in the
// residuals, and the residual rows, statistics and verdict of the result.
//
// Every fit inside works on Cartesian states: the fits refuse other start
// orbits, fitted orbits seed later fits, and the Earth-bound test and the
// radar residuals read Cartesian states and covariances. The delivered
// result is converted once, at the end, to the representation the caller
// asked for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/determine/errors.hpp"
#include "morvek/fit_observation.hpp"
#include "morvek/iod/outcome.hpp"
#include "morvek/observations/observation.hpp"
#include "morvek/od/od_result.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "morvek/stop_reason.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace morvek {

struct ObjectDetermination {
  ODResult fit;
  // The initial orbit the seed came from; absent for a caller's seed.
  std::optional<IodOutcome> iod;
  // The stations whose observations observer construction set aside.
  std::vector<std::string> warnings;
};

using DetermineOutcome = trelline::Result<ObjectDetermination, DetermineError>;

// --- constants ---

// An arc shorter than this (days) propagates without origin switching.
inline constexpr double kShortArcDays = 7.0;
// The seed gate: the Sun's GM (au^3/day^2) for every seed not centred on
// the Earth, the energy at or below which a seed counts as parabolic, and
// the largest eccentricity and |a| (au) a seed may have.
inline constexpr double kSeedGateSunGm = 0.00029591220828411956;
inline constexpr double kSeedGateEnergyFloor = 1e-30;
inline constexpr double kSeedGateMaxEccentricity = 100.0;
inline constexpr double kSeedGateMaxSemiMajorAxisAu = 1000.0;
// The diagonal covariance of an initial orbit's seed: position (au^2) and
// velocity ((au/day)^2).
inline constexpr double kIodSeedPositionVariance = 1e-6;
inline constexpr double kIodSeedVelocityVariance = 1e-10;
inline constexpr std::string_view kIodSeedOrbitId = "iod";
// Orbits with a perihelion beyond this (au) and a semi-major axis beyond
// kDistantSemiMajorAxisAu are fitted with the Basic tier when the tier is
// chosen automatically.
inline constexpr double kDistantPerihelionAu = 1.5;
inline constexpr double kDistantSemiMajorAxisAu = 25.0;
// A stalled fit whose optical reduced chi-square reaches this is not worth
// rescuing with the Marsden coefficients.
inline constexpr double kRescueOpticalCeiling = 100.0;

// --- the steps' operations ---

// The seed batch of an initial orbit's state: moved to the barycentre (ICRF),
// one Cartesian orbit "iod" with the diagonal seed covariance. A failed
// lookup of the state's origin, or a batch that cannot be built, is
// "differential correction failed" with the error classified from its text.
trelline::Result<trelline::Orbits, DetermineError> orbits_from_iod_state(const trelline::CartesianCoordinates& state,
                                                                         const trelline::EphemerisData& data);

// NotConverged's stalled fit; absent for every other error.
std::optional<StalledFit> extract_stall(const OdError& error);

// The TDB date of each observation, in order.
std::vector<double> epochs_of(std::span<const FitObservation> observations);

// Whether the arc of these TDB dates (ascending) is short: fewer than two
// dates, or a span below kShortArcDays.
bool is_short_arc(std::span<const double> epochs);

// "differential correction failed" wrapping the fit error that the text of a
// failed origin shift classifies to.
DetermineError wrap_origin_shift_error(std::string message);

// Refuses a seed with e > 100 (or a non-finite e), then one with |a| > 1000
// au (a parabolic or non-finite a included), as "IOD produced a
// pathological orbit". The Earth's GM is used for a geocentric seed when the
// table has it, the Sun's otherwise.
std::optional<OdError> check_iod_seed(const trelline::CartesianCoordinates& state, const trelline::GmTable& gm);

// Beyond this many days outside the arc (or the arc's own span, when
// longer) a caller's starting orbit counts as far from it.
inline constexpr double kDistantSeedDays = 30.0;

// The advice a pathological first orbit carries when the arc (ascending TDB
// epochs) spans more than the triplets may: the setting to raise and to
// what; empty otherwise.
std::string triplet_span_advice(std::span<const double> epochs, const IodSettings& iod);

// The advice a failed fit from the caller's starting orbit carries when that
// orbit's epoch lies far outside the arc (ascending TDB epochs): where it
// lies and how to move it; empty otherwise.
std::string distant_seed_advice(double seed_mjd_tdb, std::span<const double> epochs);

// The tier of an automatic force model for this seed: Basic for a
// heliocentric ellipse with q > 1.5 au and a > 25 au, Standard for every
// other orbit; `fallback` when the seed's origin is neither the Sun nor the
// barycentre. Fails when the Sun's state cannot be had.
trelline::Result<trelline::ForceModelTier, DetermineError> automatic_tier(const trelline::CartesianCoordinates& seed,
                                                                         const trelline::SPKSet& spk,
                                                                         trelline::ForceModelTier fallback);

// Whether any of these reduced chi-squares exceeds the threshold: the total
// or the optical one not at or below it (NaN exceeds), the radar one (when
// present) above it.
bool chi_square_exceeds(double reduced_chi2, double optical_reduced_chi2, const std::optional<double>& radar,
                        double threshold);

// max(along/cross, cross/along) of the fit's RMS; absent unless both are
// finite and positive.
std::optional<double> along_cross_ratio(const FitStatistics& statistics);

// Whether an automatic request keeps the gravity-only fit over the
// nine-parameter one, from their reduced chi-squares and ratios.
bool gravity_only_fit_stays(double chi2_f6, std::optional<double> ratio_f6, double chi2_f9,
                            std::optional<double> ratio_f9);

// --- the pipeline ---

// The whole determination with every fit and the delivered result in
// Cartesian coordinates (the retry ladder's rungs call this). `initial_orbit`
// (null: run an initial orbit determination) must be one Cartesian orbit.
DetermineOutcome determine_object_cartesian(std::span<const Observation> observations,
                                            std::span<const RadarRecord> radar,
                                            const trelline::Orbits* initial_orbit, const trelline::Context& context,
                                            const ODConfig& config);

// The determination of one object, its result in the configuration's output
// representation. Re-entrant; reads its inputs only.
DetermineOutcome determine_object(std::span<const Observation> observations, std::span<const RadarRecord> radar,
                                  const trelline::Orbits* initial_orbit, const trelline::Context& context,
                                  const ODConfig& config);

}  // namespace morvek
