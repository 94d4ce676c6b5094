/*
 * Determines the orbit of one object, from raw records to a fitted orbit with residual rows and a
 * verdict. determine_object runs the work in Cartesian form and converts the result at the end;
 * determine_object_cartesian checks and converts the input, and determine_prepared finds a seed,
 * fits, rescues or escalates, and assembles the rows. Two configurations travel through the fits:
 * after_gate keeps the requested solve and feeds the non-gravitational steps, while working solves
 * for the state only. Observations must be in epoch order before the arc is measured, because
 * several helpers read only its first and last epochs.
 */
#include "morvek/determine/determine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "morvek/covariance_gate/covariance_gate.hpp"
#include "morvek/debiasing.hpp"
#include "morvek/determine/annealing.hpp"
#include "morvek/determine/arc_windows.hpp"
#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/determine/radar_residuals.hpp"
#include "morvek/determine/retry_ladder.hpp"
#include "morvek/determine/seeding.hpp"
#include "morvek/determine/verdict.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/od/differential_correction.hpp"
#include "morvek/od/output.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

// Moves the seed to the barycentre by adding the state of its own centre at the same epoch: x =
// 1.0 from a Sun at 0.005 becomes 1.005. The covariance is a fixed diagonal, not an estimate from
// the data.
trelline::Result<trelline::Orbits, DetermineError> orbits_from_iod_state(const trelline::CartesianCoordinates& state,
                                                                         const trelline::EphemerisData& data) {
  // The fits start from barycentric ICRF states; an IOD seed is centred on
  // the Sun or the Earth.
  auto offset = trelline::relative_origin_state(*data.spk, state.origin, trelline::Origin::ssb(), state.t,
                                                trelline::Frame::ICRF);
  if (!offset) return trelline::err(wrap_origin_shift_error(offset.error().to_string()));
  const trelline::CartesianCoordinates& o = offset.value();
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = state.t;
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  c.elements = {state.x + o.x, state.y + o.y, state.z + o.z, state.vx + o.vx, state.vy + o.vy, state.vz + o.vz};
  trelline::Matrix6 p{};
  // Indices 0 to 2 are position and 3 to 5 velocity, each with its own variance; off-diagonal
  // terms stay zero.
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? kIodSeedPositionVariance : kIodSeedVelocityVariance;
  c.covariance = p;
  auto built = trelline::Orbits::from_cartesian_states({std::string(kIodSeedOrbitId)}, {std::nullopt}, {c});
  if (!built) return trelline::err(wrap_origin_shift_error(built.error().to_string()));
  return std::move(built).value();
}

// Returns a copy, so the stall outlives the error it came from. The caller needs this because it
// overwrites that error when a retry fails.
std::optional<StalledFit> extract_stall(const OdError& error) {
  if (error.kind() != OdError::Kind::NotConverged || error.stalled() == nullptr) return std::nullopt;
  return *error.stalled();
}

std::vector<double> epochs_of(std::span<const FitObservation> observations) {
  std::vector<double> out;
  out.reserve(observations.size());
  for (const FitObservation& o : observations) out.push_back(o.epoch.mjd_tdb());
  return out;
}

// Expects ascending epochs. The size test comes first, so front and back are not read on an empty
// list, and a single observation counts as short.
bool is_short_arc(std::span<const double> epochs) {
  return epochs.size() < 2 || epochs.back() - epochs.front() < kShortArcDays;
}

// Gives origin shifts and state building the same error shape as a failed propagation inside a
// fit, so callers handle one kind.
DetermineError wrap_origin_shift_error(std::string message) {
  return DetermineError::differential_correction(OdError::from_propagation_message(std::move(message)));
}

// A triplet's span limit shorter than the arc is the usual cause of an
// unphysical first orbit: nothing the triplets see spans the arc.
std::string triplet_span_advice(std::span<const double> epochs, const IodSettings& iod) {
  if (epochs.size() < 2) return {};
  const double span = epochs.back() - epochs.front();
  // Written as a negation so that a NaN span gives no advice. With a span of 45.3 days and a limit
  // of 30, the text suggests 46, the span rounded up.
  if (!(span > iod.max_triplet_span_days)) return {};
  return trelline::text::format(
      "the arc spans {:.1} days and no Gauss triplet may span more than iod.max_triplet_span_days = {} days: set "
      "iod.max_triplet_span_days to {:.0} or more so that a triplet reaches across the arc",
      span, iod.max_triplet_span_days, std::ceil(span));
}

// Beyond this many days outside the arc (or the arc's own span, when
// longer) a caller's seed counts as far from it.
std::string distant_seed_advice(double seed_mjd_tdb, std::span<const double> epochs) {
  if (epochs.empty() || !std::isfinite(seed_mjd_tdb)) return {};
  const double first = epochs.front(), last = epochs.back();
  // At most one of the two is positive, and both are negative or zero for a seed inside the arc.
  // For an arc from 60000 to 60010 and a seed at 59000, before is 1000 and after is -1010, so the
  // seed lies 1000 days before the arc.
  const double before = first - seed_mjd_tdb, after = seed_mjd_tdb - last;
  const double outside = std::max(before, after);
  if (!(outside > std::max(kDistantSeedDays, last - first))) return {};
  return trelline::text::format(
      "the starting orbit's epoch (MJD {:.1} TDB) lies {:.0} days {} the arc (MJD {:.1} to {:.1} TDB): "
      "propagate the starting orbit to an epoch inside the arc (mid-arc is MJD {:.1} TDB) and start the fit "
      "from that state",
      seed_mjd_tdb, outside, before > after ? "before" : "after", first, last, 0.5 * (first + last));
}

// Rejects a first orbit whose two-body elements about its own centre are unphysical. The state
// must still be relative to the Sun or the Earth here, since mu is chosen from its origin.
std::optional<OdError> check_iod_seed(const trelline::CartesianCoordinates& state, const trelline::GmTable& gm) {
  double mu = kSeedGateSunGm;
  if (state.origin == trelline::Origin::earth()) {
    if (const auto g = trelline::gm_for_origin(gm, state.origin)) mu = *g;
  }
  const double rx = state.x, ry = state.y, rz = state.z;
  const double vx = state.vx, vy = state.vy, vz = state.vz;
  const double r = std::sqrt(rx * rx + ry * ry + rz * rz);
  const double v2 = vx * vx + vy * vy + vz * vz;
  const double energy = 0.5 * v2 - mu / r;
  // Energy close to zero would make the division blow up, so the axis is set to infinity. Such a
  // near-parabolic orbit can pass the eccentricity test but then fails the axis limit.
  const double a = std::abs(energy) <= kSeedGateEnergyFloor ? std::numeric_limits<double>::infinity()
                                                            : -mu / (2.0 * energy);
  const double rv = rx * vx + ry * vy + rz * vz;
  // Coefficients of the eccentricity vector, c1 times position minus c2 times velocity. On a
  // circular orbit v2 equals mu / r and rv is 0, so both vanish and e is 0.
  const double c1 = v2 / mu - 1.0 / r, c2 = rv / mu;
  const double ex = c1 * rx - c2 * vx, ey = c1 * ry - c2 * vy, ez = c1 * rz - c2 * vz;
  const double e = std::sqrt(ex * ex + ey * ey + ez * ez);
  // The negated comparison also rejects a NaN eccentricity, which a plain greater-than test would
  // let through. The axis test below is built the same way and takes the absolute value because
  // hyperbolic orbits have a negative axis.
  if (!(e <= kSeedGateMaxEccentricity)) {
    return OdError::pathological_iod(a, e, "eccentricity > 100 \u2014 IOD converged to an unphysical orbit");
  }
  if (!(std::abs(a) <= kSeedGateMaxSemiMajorAxisAu)) {
    return OdError::pathological_iod(a, e, "|a| > 1000 AU \u2014 IOD converged to an unphysical orbit");
  }
  return std::nullopt;
}

// Chooses the force model from the heliocentric two-body orbit of the seed. A barycentric seed is
// first made heliocentric, a heliocentric one is used as it is, and a seed about another centre
// keeps the fallback tier.
trelline::Result<trelline::ForceModelTier, DetermineError> automatic_tier(const trelline::CartesianCoordinates& seed,
                                                                         const trelline::SPKSet& spk,
                                                                         trelline::ForceModelTier fallback) {
  std::array<double, 6> s{seed.x, seed.y, seed.z, seed.vx, seed.vy, seed.vz};
  if (seed.origin == trelline::Origin::ssb()) {
    // The Sun's state is requested at the seed's epoch and in the seed's frame, as the subtraction
    // below is meaningful only when both match.
    auto sun = trelline::relative_origin_state(spk, trelline::Origin::sun(), trelline::Origin::ssb(), seed.t,
                                               seed.frame);
    if (!sun) return trelline::err(wrap_origin_shift_error(sun.error().to_string()));
    const auto& o = sun.value();
    const std::array<double, 6> d{o.x, o.y, o.z, o.vx, o.vy, o.vz};
    for (int i = 0; i < 6; ++i) s[i] -= d[i];
  } else if (!(seed.origin == trelline::Origin::sun())) {
    return fallback;
  }
  const double mu = kSeedGateSunGm;
  const double r = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  const double v2 = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  const double inv_a = 2.0 / r - v2 / mu;
  // A zero or negative inverse axis means an unbound orbit, for which the perihelion formula below
  // does not serve. The negation sends NaN to Standard as well.
  if (!(inv_a > 0.0)) return trelline::ForceModelTier::Standard;
  const double a = 1.0 / inv_a;
  const double rv = s[0] * s[3] + s[1] * s[4] + s[2] * s[5];
  const double c1 = v2 / mu - 1.0 / r, c2 = rv / mu;
  double e2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double ek = c1 * s[k] - c2 * s[k + 3];
    e2 += ek * ek;
  }
  // Both perihelion and axis must exceed their limits for Basic. The axis alone would not do: a =
  // 40 with e = 0.25 stays beyond 30, while the same axis with e = 0.9 comes in to 4.
  const double q = a * (1.0 - std::sqrt(e2));
  return q > kDistantPerihelionAu && a > kDistantSemiMajorAxisAu ? trelline::ForceModelTier::Basic
                                                                  : trelline::ForceModelTier::Standard;
}

// Any one of the three values over the threshold is enough. NaN in the combined or optical value
// counts as exceeding because of the negated tests; an absent radar value does not count.
bool chi_square_exceeds(double reduced_chi2, double optical_reduced_chi2, const std::optional<double>& radar,
                        double threshold) {
  return !(optical_reduced_chi2 <= threshold) || !(reduced_chi2 <= threshold) || (radar && *radar > threshold);
}

// The larger of the ratio and its inverse, so the result is at least 1 whichever direction
// dominates: 3 against 1 and 1 against 3 both give 3. Zero or non-finite scatter has no ratio.
std::optional<double> along_cross_ratio(const FitStatistics& statistics) {
  const double at = statistics.rms_along_track, ct = statistics.rms_cross_track;
  if (!std::isfinite(at) || !std::isfinite(ct) || !(at > 0.0) || !(ct > 0.0)) return std::nullopt;
  return std::max(at / ct, ct / at);
}

// Decides between the six-parameter and the nine-parameter fit; true keeps the former.
bool gravity_only_fit_stays(double chi2_f6, std::optional<double> ratio_f6, double chi2_f9,
                            std::optional<double> ratio_f9) {
  // Without usable ratios chi-square alone decides, and a tie goes to the nine-parameter fit.
  if (!ratio_f9 || std::isinf(*ratio_f9) || (ratio_f6 && std::isinf(*ratio_f6))) return !(chi2_f9 <= chi2_f6);
  // Otherwise the gravity-only fit must be strictly better on both measures. With chi-square 1.2
  // against 1.5 but ratios 4 against 2 it loses, since its residuals are more lopsided.
  return ratio_f6 && chi2_f6 < chi2_f9 && *ratio_f6 < *ratio_f9;
}

namespace {

bool is_refine_path_solve(const SolveForParams& s) {
  // An automatic request is left to the escalation steps, so its dispositions are not examined.
  if (s.is_auto()) return false;
  return s.dt != Disposition::Fixed || s.amrat != Disposition::Fixed || s.any_thrust(Disposition::Solved) ||
         s.any_thrust(Disposition::Considered);
}

bool solves_non_grav(const SolveForParams& s) { return !s.is_auto() && s.marsden == Disposition::Solved; }

// Smallest and largest finite-or-infinite epoch, NaN skipped.
std::pair<double, double> epoch_range(std::span<const double> epochs) {
  // With no usable epoch the bounds stay inverted, low at plus infinity and high at minus
  // infinity. Callers must check for this, as arc_span does by returning 0.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (const double t : epochs) {
    if (std::isnan(t)) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  return {lo, hi};
}

double arc_span(std::span<const double> epochs) {
  const auto [lo, hi] = epoch_range(epochs);
  return std::isfinite(lo) && std::isfinite(hi) ? hi - lo : 0.0;
}

DetermineError fit_failed(OdError e) { return DetermineError::differential_correction(std::move(e)); }

// The gated output epoch of the configuration, or mid-arc when the gate
// finds none or its propagation cannot run.
OutputEpoch gated_output_epoch(const trelline::Orbits& seed, std::span<const FitObservation> observations,
                               const trelline::EphemerisData& data, const ODConfig& config) {
  const std::vector<double> epochs = epochs_of(observations);
  const auto [lo, hi] = epoch_range(epochs);
  OutputEpoch mid_arc{OutputEpoch::Kind::MidArc, 0.0};
  auto system = shared_system_for(config, data);
  if (!system) return mid_arc;
  // The propagation covers the whole observed range so that the gate can look at the events found
  // between the first and last observation.
  auto run = propagate_for_gate(seed, *system.value(), config, lo, hi);
  if (!run) return mid_arc;
  const std::string_view id = seed.size() > 0 ? std::string_view(seed.orbit_id(0)) : std::string_view();
  const auto gated = covariance_gate_epoch(run.value().events, id, epochs);
  return gated ? OutputEpoch::explicit_epoch(*gated) : mid_arc;
}

// The seed of a stalled fit's rescue: the stall's state and covariance with
// the default Marsden prior and the other per-orbit parameters of the main
// fit's seed.
trelline::Result<trelline::Orbits, DetermineError> rescue_seed(const StalledFit& stall, const trelline::Orbits& seed) {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = stall.state.t;
  c.origin = stall.state.origin;
  c.frame = stall.state.frame;
  c.elements = {stall.state.x, stall.state.y, stall.state.z, stall.state.vx, stall.state.vy, stall.state.vz};
  c.covariance = stall.state_cov;
  std::vector<std::string> ids = seed.orbit_ids();
  std::vector<trelline::Coordinates> coords(ids.size(), c);
  auto built = trelline::Orbits::from_cartesian_states_unnamed(std::move(ids), std::move(coords));
  if (!built) return trelline::err(fit_failed(OdError::ephemeris_generation(built.error().to_string())));
  trelline::Orbits out = std::move(built).value();
  if (out.size() > 0) {
    // The orbit was rebuilt from ids and coordinates alone, so the remaining parameters are put
    // back by hand. The non-gravitational ones come from the default prior instead of the seed,
    // giving the Marsden solve its starting values.
    out.set_non_grav_params(0, default_marsden_prior());
    out.set_srp_params(0, seed.srp_params(0));
    out.set_thrust_params(0, seed.thrust_params(0));
    out.set_photometry(0, seed.photometry(0));
  }
  return out;
}

// The fits of an arc once its observations are prepared: every step from
// the debiasing of the fit observations to the final rows.
DetermineOutcome determine_prepared(PreparedObservations& lists, const std::vector<FitObservation>& radar_observations,
                                    const RadarInputs& radar_inputs, const trelline::Orbits* initial_orbit,
                                    const trelline::Context& context, const ODConfig& config);

}  // namespace

// Checks run from cheapest to dearest: the solve request, the radar-only case and the reported
// sigmas are settled before any time conversion or orbit work. Each failure comes back as an error
// value.
DetermineOutcome determine_object_cartesian(std::span<const Observation> observations,
                                            std::span<const RadarRecord> radar,
                                            const trelline::Orbits* initial_orbit, const trelline::Context& context,
                                            const ODConfig& config) {
  // 1. Only the solves a seed without force-model parameters can start.
  if (is_refine_path_solve(config.solve_for)) {
    return trelline::err(fit_failed(OdError::invalid_solver_config(
        "solve_for = " + config.solve_for.to_string() +
        " is a refine-path solve: determine_object's IOD seed carries no SRPForceParams to fit. Use "
        "refine/refine_single on an SRP-primed orbit (SBDB ingestion attaches AMR objects' SRP params "
        "automatically).")));
  }

  // 2. The observations of the fit and their observers.
  if (observations.empty() && !radar.empty()) return trelline::err(DetermineError::radar_only(radar.size()));
  if (auto bad = validate_reported_sigmas(observations)) {
    return trelline::err(fit_failed(OdError::invalid_observation_uncertainty(std::move(*bad))));
  }
  // Without a configured IOD origin the whole request passes to retry_ladder and its outcome is
  // returned as it stands. Everything below therefore runs with an origin set.
  if (!config.iod.origin) return retry_ladder(observations, radar, initial_orbit, context, config);

  auto radar_converted = convert_radar_records(radar);
  if (!radar_converted) {
    const TimeConversionError& e = radar_converted.error();
    return trelline::err(DetermineError::observation_conversion(e.text, e.message));
  }
  const std::vector<FitObservation> radar_observations = std::move(radar_converted).value();
  // Built from the same converted list that is passed on beside it, so the fit inputs and the
  // later radar rows describe the same records.
  auto radar_built = RadarInputs::from_radar_observations(radar_observations);
  if (!radar_built) return trelline::err(fit_failed(std::move(radar_built).error()));
  const RadarInputs radar_inputs = std::move(radar_built).value();

  auto prepared = build_fit_observations(observations);
  if (!prepared) {
    const TimeConversionError& e = prepared.error();
    return trelline::err(DetermineError::observation_conversion(e.text, e.message));
  }
  // A reference into prepared, which has to stay alive until the before_utc list has been read for
  // the advice below.
  PreparedObservations& lists = prepared.value();
  DetermineOutcome out = determine_prepared(lists, radar_observations, radar_inputs, initial_orbit, context, config);
  // Old plates left out for their dates are the usual reason why too few
  // observations remain: a failure says how many were set aside.
  if (!out && !lists.before_utc.empty()) {
    DetermineError e = std::move(out).error();
    // Advice already on the error is kept in front and joined with a semicolon, so a seed or
    // triplet hint is not lost.
    const std::string advice = e.advice().empty() ? before_utc_advice(lists.before_utc)
                                                  : e.advice() + "; " + before_utc_advice(lists.before_utc);
    return trelline::err(std::move(e).with_advice(advice));
  }
  return out;
}

namespace {

DetermineOutcome determine_prepared(PreparedObservations& lists, const std::vector<FitObservation>& radar_observations,
                                    const RadarInputs& radar_inputs, const trelline::Orbits* initial_orbit,
                                    const trelline::Context& context, const ODConfig& config) {
  const trelline::EphemerisData& data = context.ephemeris();
  // The corrections are applied to a copy, leaving the prepared list with its positions as they
  // were.
  std::vector<FitObservation> debiased = clone_fit_observations(lists.fit);
  if (config.debiasing_table) apply_star_catalogue_debiasing(*config.debiasing_table, debiased);

  auto observed = construct_observers(debiased, data);
  if (!observed) return trelline::err(std::move(observed).error());
  ObservationsWithObservers& arc = observed.value();
  // Fit observations and observers are sorted together so that matching positions still belong
  // together. The arc length and advice helpers depend on this order.
  order_by_epoch(arc.fit, arc.observers);
  if (auto duplicated = check_unique_obs_ids(arc.fit)) return trelline::err(std::move(*duplicated));
  const std::vector<FitObservation>& fit_obs = arc.fit;
  const std::vector<trelline::Observer>& observers = arc.observers;

  // 3, 4. A short arc propagates without origin switching.
  const std::vector<double> epochs = epochs_of(fit_obs);
  // Changes go into a copy because the caller's config is still consulted later for its solve
  // request, radar annealing and escalation thresholds.
  ODConfig after_gate = config;
  if (is_short_arc(epochs)) after_gate.origin_switching_enabled = false;

  // 5. The seed.
  std::optional<IodOutcome> iod;
  std::optional<trelline::Orbits> iod_seed;
  if (initial_orbit == nullptr) {
    auto found = run_iod(fit_obs, observers, data, after_gate);
    if (found) {
      iod = std::move(found).value();
    } else {
      const IodError& e = found.error();
      const IodOutcome* candidate = e.rejected_outcome();
      // A candidate without apparition data counts as one group. A poorly constrained candidate is
      // accepted only with two or more groups, since the full fit may then still pin it down; with
      // one group the IOD error is returned.
      const std::size_t groups = candidate && candidate->apparitions ? candidate->apparitions->size() : 1;
      if (e.kind() == IodError::Kind::PoorlyConstrained && candidate != nullptr && groups >= 2) {
        // Copied because the candidate belongs to the error object, which ends with this block.
        iod = *candidate;
      } else {
        return trelline::err(DetermineError::iod(std::move(found).error()));
      }
    }
    // Must come before the barycentric shift below: the gate computes its elements about the Sun
    // or the Earth.
    if (auto pathological = check_iod_seed(iod->state, *data.gm)) {
      return trelline::err(
          fit_failed(std::move(*pathological)).with_advice(triplet_span_advice(epochs, after_gate.iod)));
    }
    auto built = orbits_from_iod_state(iod->state, data);
    if (!built) return trelline::err(std::move(built).error());
    iod_seed = std::move(built).value();
  }
  // Refers either to the caller's orbit or into iod_seed, so iod_seed must not be reset while the
  // fits run.
  const trelline::Orbits& seed = initial_orbit != nullptr ? *initial_orbit : *iod_seed;
  // Points into iod, which may be moved from only after the last step that takes this pointer.
  const IodOutcome* iod_ptr = iod ? &*iod : nullptr;
  // A caller's seed far from the arc is the usual cause of a failed seeded
  // fit: the failure says so, and how to move the seed.
  auto seeded_fit_failed = [&](OdError e) {
    DetermineError out = fit_failed(std::move(e));
    // The hint about moving the seed makes sense only for an orbit the caller supplied; an IOD
    // seed has none to move.
    if (initial_orbit == nullptr || seed.size() == 0) return out;
    return std::move(out).with_advice(distant_seed_advice(seed.coordinates(0).t.mjd_tdb(), epochs));
  };

  // 6. The gated output epoch.
  if (after_gate.output_epoch.kind == OutputEpoch::Kind::CovarianceGated) {
    // The resolved epoch is written back before working is copied, so the state-only and the
    // non-gravitational fits report at the same epoch.
    after_gate.output_epoch = gated_output_epoch(seed, fit_obs, data, after_gate);
  }

  // 7. The working configuration.
  ODConfig working = after_gate;
  // The first fits solve for six state parameters even when more were requested. Extra parameters
  // are opened later from a converged or stalled solution.
  working.solve_for = SolveForParams::state_only();
  if (config.auto_force_model) {
    if (seed.size() != 1 || seed.representation() != trelline::Representation::Cartesian) {
      // The tier is computed from one Cartesian state, so other seeds are refused here instead of
      // being read wrongly.
      return trelline::err(fit_failed(seed.size() != 1 ? OdError::not_single_orbit() : OdError::not_cartesian()));
    }
    auto tier = automatic_tier(trelline::cartesian_state(seed.coordinates(0)), *data.spk, working.force_model);
    if (!tier) return trelline::err(std::move(tier).error());
    working.force_model = tier.value();
  }

  // Observations, observers and context are the same for each fit; only the start, configuration,
  // windows and radar vary.
  auto fit = [&](const trelline::Orbits& start, const ODConfig& cfg, const std::optional<ArcWindows>& windows,
                 const RadarInputs& with_radar) {
    return differential_correction(start, fit_obs, observers, context, cfg, windows, with_radar);
  };
  auto windows_of_iod = [&]() -> std::optional<ArcWindows> {
    // A caller's seed has no IOD outcome to derive windows from, so the windowed retries below
    // apply to IOD seeds only.
    if (iod_ptr == nullptr) return std::nullopt;
    return arc_windows(*iod_ptr, fit_obs);
  };

  // 8. The fits.
  trelline::Orbits main_seed = seed;
  if (!radar_observations.empty()) {
    // An optical-only fit, made with empty radar inputs, first brings the seed closer before the
    // radar measurements join.
    auto pre = fit(seed, working, std::nullopt, RadarInputs{});
    if (!pre) {
      if (const auto windows = windows_of_iod()) {
        // The retry gets its own configuration, so a switch to Standard here does not carry over
        // into the main fit.
        ODConfig retry = working;
        if (config.auto_force_model) retry.force_model = trelline::ForceModelTier::Standard;
        pre = fit(seed, retry, windows, RadarInputs{});
      }
    }
    // Failure of this preliminary fit is not fatal; the main fit then starts from the original
    // seed.
    if (pre) main_seed = pre.value().orbit;
  }

  std::optional<ODResult> current;
  // The three flags steer the end of the run: escalated selects the parameter count of the
  // statistics, auto_open is handed to the final escalation step, and seeding_declined skips that
  // step.
  bool escalated = false;
  bool auto_open = false;
  bool seeding_declined = false;
  auto main_fit = fit(main_seed, working, std::nullopt, radar_inputs);
  if (main_fit) {
    current = std::move(main_fit).value();
  } else {
    OdError last = std::move(main_fit).error();
    // Taken before the retry can replace the error, so a rescue starts from the stall of the first
    // main fit even when the windowed retry fails differently.
    const std::optional<StalledFit> stall = extract_stall(last);
    if (const auto windows = windows_of_iod()) {
      // Unlike in the preliminary fit, working itself changes, so the rescue, the escalation steps
      // and the radar rows use the Standard model too.
      if (config.auto_force_model) working.force_model = trelline::ForceModelTier::Standard;
      auto retry = fit(main_seed, working, windows, radar_inputs);
      if (retry) {
        current = std::move(retry).value();
      } else {
        last = std::move(retry).error();
      }
    }
    if (!current) {
      if (!stall || !config.solve_for.is_auto()) return trelline::err(seeded_fit_failed(std::move(last)));

      // 9. The rescue of a stalled fit with the Marsden coefficients.
      const AutoEscalationThresholds& x = config.auto_escalation;
      const bool exceeds =
          chi_square_exceeds(stall->reduced_chi2, stall->optical_reduced_chi2, stall->radar_reduced_chi2,
                             x.reduced_chi2);
      // A rescue needs enough observations, a long enough arc, a misfit worth explaining and an
      // optical misfit below the ceiling. Falling short of any of these returns the last fit
      // error.
      if (fit_obs.size() < x.min_n_obs || arc_span(epochs) < x.min_arc_days || !exceeds ||
          stall->optical_reduced_chi2 >= kRescueOpticalCeiling) {
        return trelline::err(seeded_fit_failed(std::move(last)));
      }
      auto start = rescue_seed(*stall, main_seed);
      if (!start) return trelline::err(std::move(start).error());
      const ODConfig rescue_config = non_grav_fit_config(after_gate, working.force_model);
      // With radar data and annealing enabled the weights are annealed during the rescue;
      // otherwise one ordinary fit is made without windows.
      auto rescued = !radar_observations.empty() && config.radar_annealing_enabled
                         ? anneal_radar_weights(start.value(), fit_obs, observers, radar_inputs, context, rescue_config,
                                                config.radar_annealing)
                         : fit(start.value(), rescue_config, std::nullopt, radar_inputs);
      // The extra parameters must strictly lower chi-square. Against a stall at 8.0, a rescue at
      // 7.9 is kept and one at 8.0 is dropped in favour of the original failure.
      if (!rescued || !(rescued.value().statistics.reduced_chi2 < stall->reduced_chi2)) {
        return trelline::err(seeded_fit_failed(std::move(last)));
      }
      current = std::move(rescued).value();
      escalated = true;
    }
  }

  // 10. Escalation of a converged gravity-only fit.
  if (!escalated) {
    bool seeding = false;
    if (config.solve_for.is_auto()) {
      const AutoEscalationThresholds& x = config.auto_escalation;
      // The same size and length limits as for the rescue. An arc below them is not seeded here
      // but still leaves auto_open set for the final step.
      if (fit_obs.size() >= x.min_n_obs && arc_span(epochs) >= x.min_arc_days) {
        auto summary = summarize_chi_square(*current, radar_observations, radar_inputs, data, working);
        if (!summary) return trelline::err(fit_failed(std::move(summary).error()));
        const ChiSquareSummary& s = summary.value();
        const auto ratio = along_cross_ratio(current->statistics);
        // Either a high chi-square or lopsided residuals call for the Marsden fit; the second can
        // reveal a drift along the track that the overall misfit hides.
        seeding = chi_square_exceeds(s.reduced_chi2, s.optical_reduced_chi2, s.radar_reduced_chi2, x.reduced_chi2) ||
                  (ratio && *ratio > x.at_ct_ratio);
      }
      auto_open = !seeding;
    } else {
      seeding = solves_non_grav(config.solve_for);
    }
    if (seeding) {
      auto f9 = seed_non_grav_fit(*current, fit_obs, observers, radar_inputs, iod_ptr, context, after_gate,
                                  working.force_model);
      if (!f9) {
        SeedingFailure& failure = f9.error();
        // A seed that could not be built is an error for automatic and explicit requests alike;
        // only other failures may fall back to the gravity-only fit.
        if (failure.kind() == SeedingFailure::Kind::SeedBuild) return trelline::err(*failure.seed_error());
        // An explicit request must not quietly receive a fit without the parameters it asked for.
        if (!config.solve_for.is_auto()) {
          return trelline::err(DetermineError::non_grav_not_recovered(failure.stage(), *failure.source()));
        }
        // An automatic request keeps the gravity-only fit without the final
        // escalation step, but with the rows of every observation it was
        // given, like any other delivered fit.
        seeding_declined = true;
      } else {
        // An explicit request takes the nine-parameter fit outright, while an automatic one has to
        // win the comparison with the gravity-only fit.
        const bool take_f9 =
            !config.solve_for.is_auto() ||
            !gravity_only_fit_stays(current->statistics.reduced_chi2, along_cross_ratio(current->statistics),
                                    f9.value().statistics.reduced_chi2, along_cross_ratio(f9.value().statistics));
        if (take_f9) {
          current = std::move(f9).value();
          escalated = true;
        }
      }
      auto_open = false;
    }
  }

  // 11. The final escalation step.
  ODResult result = std::move(*current);
  if (!seeding_declined) {
    // The result is moved into the step and comes back in step.fit, so it must be reassigned
    // before further use.
    StructuralEscalationStep step = escalate_structural(std::move(result), auto_open, fit_obs, observers,
                                                        radar_inputs, iod_ptr, context, after_gate,
                                                        working.force_model);
    result = std::move(step.fit);
    if (step.report) {
      // The outcome is inspected before the report is moved into the result on the next line.
      if (std::holds_alternative<StructuralEscalation::Escalated>(step.report->outcome)) escalated = true;
      result.structural_escalation = std::move(step.report);
    }
  }

  // 12. The rows of every observation and the verdict.
  apply_extended_covariance(result.orbit, result);
  std::vector<ObservationResidual> radar_rows;
  if (!radar_observations.empty()) {
    // Evaluated against the final orbit and covariance, so these rows reflect any escalation.
    auto rows = evaluate_radar_residuals(result.orbit, radar_observations, radar_inputs, result.covariance, data,
                                         working);
    if (!rows) return trelline::err(fit_failed(std::move(rows).error()));
    radar_rows = std::move(rows).value();
  }
  // Remembers the row count so that the end of this step can tell whether anything was appended.
  const std::size_t before = result.residuals.size();
  // Observations that took no part in the fit still get a row with the reason, so the caller can
  // account for them.
  for (const auto& [observation, reason] : arc.set_aside) {
    result.residuals.push_back(ObservationResidual::unevaluated(observation, reason));
  }
  for (const FitObservation& o : lists.radar_mode) {
    result.residuals.push_back(
        ObservationResidual::unevaluated(o, ExclusionReason::Kind::radar_observations_unsupported));
  }
  for (ObservationResidual& row : radar_rows) result.residuals.push_back(std::move(row));
  for (const FitObservation& o : lists.occultation) {
    result.residuals.push_back(
        ObservationResidual::unevaluated(o, ExclusionReason::Kind::occultation_observations_unsupported));
  }
  for (const FitObservation& o : lists.before_utc) {
    result.residuals.push_back(ObservationResidual::unevaluated(o, before_utc_reason()));
  }
  if (auto warning = before_utc_warning(lists.before_utc)) result.warnings.push_back(std::move(*warning));
  if (result.residuals.size() != before) {
    sort_residuals_by_epoch(result.residuals);
    // Recomputed only when rows were added, as the fit's own statistics cover the others. The
    // count is 6 for the state alone and 9 with the three Marsden coefficients.
    result.statistics = FitStatistics::from_residuals(result.residuals, escalated ? 9 : 6);
  }
  // Runs last because the verdict is to see the completed rows and statistics.
  assess_fit_verdict(result, fit_obs, data, working);
  return ObjectDetermination{std::move(result), std::move(iod), std::move(arc.warnings)};
}

}  // namespace

DetermineOutcome determine_object(std::span<const Observation> observations, std::span<const RadarRecord> radar,
                                  const trelline::Orbits* initial_orbit, const trelline::Context& context,
                                  const ODConfig& config) {
  // The fits and retries work on Cartesian orbits, so the requested representation is withheld
  // from them and applied once to the finished fit.
  ODConfig cartesian = config;
  cartesian.output_representation = trelline::Representation::Cartesian;
  DetermineOutcome out = determine_object_cartesian(observations, radar, initial_orbit, context, cartesian);
  if (!out || config.output_representation == trelline::Representation::Cartesian) return out;
  ObjectDetermination& d = out.value();
  // Only the fit is consumed here; the IOD outcome and the warnings stay in d and are moved into
  // the new result below.
  auto converted = reconstruct_in_representation(std::move(d.fit), config.output_representation,
                                                 *context.ephemeris().gm);
  if (!converted) return trelline::err(fit_failed(std::move(converted).error()));
  return ObjectDetermination{std::move(converted).value(), std::move(d.iod), std::move(d.warnings)};
}

}  // namespace morvek
