/*
 * Values a list of planned observations by folding their information, in time order, into a copy
 * of the orbit's inverse covariance and inverting the running sum after each row. evaluate_plan
 * drives everything: it validates the input, sorts the rows, predicts all optical rows in one
 * batch, then walks the plan once, predicting radar rows as it meets them. The running matrix is
 * the state the rows share, so a row's gain depends on what was folded before it. The covariances
 * saved after each row go to encounter_b_planes together when a target is set. Failures are built
 * as PlanError and leave evaluate_plan as an engine error carrying the same text.
 */
#include "morvek/planning/plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "morvek/influence.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/propagation/sym3.hpp"
#include "trelline/radar_generation.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

using trelline::err;
using trelline::Frame;
using trelline::Matrix6;
using trelline::text::format;

namespace {

// The covariances are in au and au/day, so variances are multiplied by the squared factors and
// sigmas by the plain ones; the squared constant must stay the square of this one.
constexpr double kAuKm = 149597870.7;
constexpr double kAuKmSquared = 22379522917973916.0;
// (149597870.7 * 1000 / 86400)^2: (au/day)^2 to (m/s)^2.
constexpr double kAuPerDayToMPerSSquared = 2997942777720.7;
constexpr double kArcsecPerRad = 206264.806247;
constexpr double kDegPerRad = 57.29577951308232;

}  // namespace

// --- errors ------------------------------------------------------------------

PlanError PlanError::missing_covariance() {
  return {Kind::MissingCovariance, "orbit must carry a covariance matrix"};
}
PlanError PlanError::no_observations() { return {Kind::NoObservations, "no observations provided"}; }
PlanError PlanError::singular_prior() { return {Kind::SingularPrior, "prior covariance is singular"}; }
PlanError PlanError::singular_information() {
  return {Kind::SingularInformation, "accumulated information matrix is singular (non-invertible)"};
}
PlanError PlanError::observer_construction(std::string_view code, std::string_view observer_error) {
  return {Kind::ObserverConstruction, format("observer construction failed for {}: {}", code, observer_error)};
}
PlanError PlanError::ephemeris_generation(std::string_view service_error) {
  return {Kind::EphemerisGeneration, format("ephemeris generation failed: {}", service_error)};
}
PlanError PlanError::chain_origin_mismatch(const trelline::Origin& chain, const trelline::Origin& orbit) {
  return {Kind::ChainOriginMismatch,
          format("sensitivity chain origin {} does not match prior orbit origin {} (frame rotations have no origin "
                 "leg)",
                 chain, orbit)};
}
PlanError PlanError::chain_frame_mismatch(std::string_view chain_side, Frame orbit_frame) {
  return {Kind::ChainFrameMismatch,
          format("sensitivity chain frame {} does not match prior orbit frame {} (only ICRF <-> EclipticJ2000 is "
                 "defined)",
                 chain_side, orbit_frame)};
}
// Here the rotation error's text fills the slot of the chain frame in the shared message. The
// argument order alone separates the two overloads, so check which one a call selects.
PlanError PlanError::chain_frame_mismatch(Frame orbit_frame, std::string_view rotation_error) {
  return chain_frame_mismatch(rotation_error, orbit_frame);
}
PlanError PlanError::radar_prediction_unavailable(std::string_view receive_code) {
  return {Kind::RadarPredictionUnavailable,
          format("radar prediction unavailable at receive station {} (no chain/Jacobian from generate_radar) \u2014 "
                 "the measurement cannot be folded",
                 receive_code)};
}
PlanError PlanError::invalid_radar_spec(std::string_view message) {
  return {Kind::InvalidRadarSpec, format("invalid radar measurement spec: {}", message)};
}
PlanError PlanError::encounter_propagation(std::string_view propagation_error) {
  return {Kind::EncounterPropagation, format("encounter propagation failed: {}", propagation_error)};
}
PlanError PlanError::no_usable_stm(std::string_view label) {
  return {Kind::NoUsableStm,
          format("no usable STM at the {} close approach (periapsis off-node, or the wide STM was not emitted) "
                 "\u2014 the B-plane cannot be characterized",
                 label)};
}
PlanError PlanError::non_finite_epoch(std::size_t row) {
  return {Kind::NonFiniteEpoch, format("planned observation {} has a non-finite epoch", row)};
}

// --- summaries -----------------------------------------------------------------

UncertaintySummary uncertainty_summary(const Matrix6& c) {
  // The position block is scaled to square kilometres before the eigenvalues are taken, so their
  // roots are already in kilometres.
  trelline::Matrix3 pos{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) pos[i][k] = c[i][k] * kAuKmSquared;
  const std::array<double, 3> eig = trelline::sym3_eigenvalues(pos);
  Mat6 flat{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) flat[6 * i + k] = c[i][k];
  UncertaintySummary s;
  // The root of the trace combines the three axes into one figure: axis sigmas of 2, 3 and 6 km
  // give sqrt(4 + 9 + 36) = 7 km. Off-diagonal terms do not enter here; they shape only the
  // semi-axes and the determinant.
  s.position_sigma_km = std::sqrt(pos[0][0] + pos[1][1] + pos[2][2]);
  s.velocity_sigma_m_s = std::sqrt(kAuPerDayToMPerSSquared * (c[3][3] + c[4][4] + c[5][5]));
  // The first eigenvalue is read as the largest and the third as the smallest, so this relies on
  // descending order. Clamping at zero keeps a slightly negative eigenvalue from rounding from
  // turning the root into NaN.
  s.semi_major_km = std::sqrt(std::max(eig[0], 0.0));
  s.semi_minor_km = std::sqrt(std::max(eig[2], 0.0));
  s.log_det = log_abs_determinant_6x6(flat);
  return s;
}

trelline::Result<std::optional<Matrix6>, PlanError> ecliptic_rotation_6x6(Frame frame) {
  if (frame == Frame::EclipticJ2000) return std::optional<Matrix6>{};
  if (frame != Frame::ICRF) return err(PlanError::chain_frame_mismatch("EclipticJ2000", frame));
  // The J2000 obliquity rotation from equatorial to ecliptic axes, applied
  // to position and velocity alike.
  constexpr double c = 0.9174820620691818, s = 0.39777715593191365;
  Matrix6 r{};
  // The same 3x3 block is written at offsets 0 and 3, leaving the position-velocity blocks zero
  // because the axes are fixed in time. The equatorial pole (0, 0, 1) becomes (0, 0.398, 0.917).
  for (int b = 0; b < 6; b += 3) {
    r[b][b] = 1.0;
    r[b + 1][b + 1] = c;
    r[b + 1][b + 2] = s;
    r[b + 2][b + 1] = -s;
    r[b + 2][b + 2] = c;
  }
  return std::optional<Matrix6>{r};
}

trelline::EphemerisResult ephemeris_in_degrees(trelline::EphemerisResult r) {
  return trelline::EphemerisResult::to_degrees(std::move(r));
}

// --- encounter ------------------------------------------------------------------

namespace {

// Both passes of the encounter search use this one configuration, so they integrate with the same
// tolerance and force model. Close-approach events serve the first pass and the transition matrix
// the second; neither can be switched off.
trelline::PropagationConfig encounter_config(Frame system_frame, double epsilon, trelline::ForceModelTier tier) {
  trelline::PropagationConfig c;
  c.frame = system_frame;
  c.force_model = tier;
  c.integration.epsilon = epsilon;
  c.integration.encounter_timescale_divisor = 1000.0;
  c.events.close_approaches = true;
  c.compute_stm = true;
  return c;
}

// A record without a covariance yields zero sigmas, which look the same as a perfectly known
// encounter, so callers test the covariance first. Negative variances are clamped to zero before
// the root.
CandidateEncounter encounter_sigmas(const trelline::BPlaneRecord& r) {
  CandidateEncounter e;
  if (r.covariance) {
    e.sigma_t_km = std::sqrt(std::max(r.covariance->cov_tt_km2, 0.0));
    e.sigma_r_km = std::sqrt(std::max(r.covariance->cov_rr_km2, 0.0));
  }
  e.semi_major_3sig_km = r.semi_major_3sig_km.value_or(0.0);
  e.semi_minor_3sig_km = r.semi_minor_3sig_km.value_or(0.0);
  return e;
}

}  // namespace

trelline::Result<std::optional<std::vector<trelline::BPlaneRecord>>, PlanError> encounter_b_planes(
    const trelline::BuiltSystem& system, const trelline::Orbits& orbits, Frame orbit_frame,
    const EncounterTarget& target, const std::vector<Matrix6>& covariances, double epsilon,
    trelline::ForceModelTier force_model) {
  using Records = std::optional<std::vector<trelline::BPlaneRecord>>;
  using trelline::Epoch;
  // Integration runs in the system's own frame, while the covariances are rotated into
  // EclipticJ2000 further down. The system passed in must therefore be built in EclipticJ2000, as
  // evaluate_plan does.
  const trelline::PropagationConfig config = encounter_config(system.frame(), epsilon, force_model);
  const Epoch start = orbits.coordinates(0).t;
  auto search = trelline::propagate(system, orbits, {start, target.until}, config);
  if (!search.ok()) return err(PlanError::encounter_propagation(search.error().to_string()));

  // The target's close approaches are the periapsis events with its body;
  // the closest of them is the encounter (the first of equal distances).
  const trelline::CloseApproachRecord* chosen = nullptr;
  for (const trelline::EventRecord& e : search->events) {
    const auto* ca = e.get_if<trelline::EventKind::Periapsis>();
    if (ca == nullptr || !(ca->body == target.body)) continue;
    // A NaN distance would make every comparison below false and could leave a wrong approach
    // chosen, so it is thrown as a fatal error instead of being returned as a PlanError.
    if (!std::isfinite(ca->distance_au))
      throw trelline::FatalError("close approach with a non-finite distance in the encounter search");
    if (chosen == nullptr || ca->distance_au < chosen->distance_au) chosen = ca;
  }
  if (chosen == nullptr) return Records{};
  // Only Earth encounters get past this point. For another body the outcome depends on the search:
  // no approach gives an empty result, while a found approach gives this error.
  if (!(chosen->body == trelline::Origin::earth())) return err(PlanError::no_usable_stm(chosen->body_name));

  // The second pass ends exactly at the close approach, so that the sensitivity chain can hold a
  // node at that instant. The first pass runs on to the end of the search window and is used only
  // to find the event.
  auto at_ca = trelline::propagate(system, orbits, {start, chosen->t_ca}, config);
  if (!at_ca.ok()) return err(PlanError::encounter_propagation(at_ca.error().to_string()));
  if (at_ca->chains.empty()) return err(PlanError::no_usable_stm(chosen->body_name));
  const trelline::SensitivityChain& chain = at_ca->chains.front();
  const double t_ca = chosen->t_ca.mjd_tdb();  // recorded on the TDB scale
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < chain.epochs.size(); ++i) {
    // The tolerance is in days, so 1e-9 is about 86 microseconds. It absorbs rounding in the date
    // but does not accept a neighbouring integration step; with no match the function reports an
    // unusable transition matrix rather than using a nearby one.
    if (std::fabs(chain.epochs[i] - t_ca) <= 1e-9) {
      index = i;
      break;
    }
  }
  if (!index || *index >= chain.stms.size()) return err(PlanError::no_usable_stm(chosen->body_name));
  auto rotation = ecliptic_rotation_6x6(orbit_frame);
  if (!rotation.ok()) return err(rotation.error());
  const Matrix6& phi = chain.stms[*index];

  std::vector<trelline::BPlaneRecord> out;
  out.reserve(covariances.size());
  for (const Matrix6& c : covariances) {
    Matrix6 in_frame = c;
    // The rotated covariance is R C R^T. An empty rotation means the covariance is already in
    // EclipticJ2000 and is used as it stands.
    if (*rotation) {
      Matrix6 rt{};
      for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 6; ++k) rt[i][k] = (**rotation)[k][i];
      in_frame = trelline::mat6_mul(trelline::mat6_mul(**rotation, c), rt);
    }
    const Matrix6 c_ca = trelline::transform_covariance_6x6(phi, in_frame);
    // The relative position, velocity and epoch are the nominal ones for every record, so the
    // records differ only through the covariance. This is what makes the prior and posterior
    // planes directly comparable.
    out.push_back(trelline::compute_b_plane(chosen->relative_position, chosen->relative_velocity, chosen->body_name,
                                            chosen->t_ca, 398600.4415, std::nullopt, std::nullopt, c_ca));
  }
  return Records{std::move(out)};
}

// --- evaluation ----------------------------------------------------------------

namespace {

// The defaults describe a row that adds nothing: a volume ratio of 1 and no improvement. An
// optical row without partials keeps them because compare is not called for it.
struct Step {
  UncertaintySummary before, after;
  double volume_ratio = 1.0;
  double position_improvement = 0.0;
};

void compare(Step& s) {
  // A sixth root of the determinant ratio gives a mean shrink factor per state dimension. If the
  // determinant falls by a factor of 64, the result is exp(-ln 64 / 6) = 0.5. A non-finite log
  // determinant on either side gives the neutral 1.
  s.volume_ratio = (std::isfinite(s.before.log_det) && std::isfinite(s.after.log_det))
                       ? std::exp((s.after.log_det - s.before.log_det) / 6.0)
                       : 1.0;
  // This is the fraction of the position sigma removed: from 100 km to 75 km gives 0.25. A zero
  // starting sigma yields 0 instead of a division by zero.
  s.position_improvement =
      s.before.position_sigma_km > 0.0 ? 1.0 - s.after.position_sigma_km / s.before.position_sigma_km : 0.0;
}

// Along- and cross-track sigmas (same unit as the variances' roots) of a
// sky-plane covariance (RA*cos Dec, Dec) for a motion at position angle
// theta: along (east sin, north cos).
std::pair<double, double> along_cross(double s_ra, double s_radec, double s_dec, double s, double u) {
  return {std::sqrt(std::fabs(s_dec * u * u + s_ra * s * s + 2.0 * s_radec * s * u)),
          std::sqrt(std::fabs(s_dec * s * s + s_ra * u * u - 2.0 * s_radec * s * u))};
}

using PlanResultOr = trelline::Result<PlanResult, trelline::EngineError>;
// The PlanError kind is lost here, so callers of evaluate_plan can tell failures apart only by the
// message text.
PlanResultOr fail(const PlanError& e) { return err(trelline::EngineError::propagation(e.to_string())); }

}  // namespace

PlanResultOr evaluate_plan(const trelline::EphemerisData& data, const trelline::Orbits& orbits,
                           const std::vector<PlannedObservation>& planned, const PlanningConfig& config) {
  using trelline::Epoch;
  // Only the first orbit is checked and evaluated. This test precedes the reference to its
  // coordinates and the later dereference of its covariance.
  if (orbits.size() == 0 || !orbits.coordinates(0).covariance) return fail(PlanError::missing_covariance());
  const trelline::Coordinates& orbit = orbits.coordinates(0);
  PlanResult out;
  out.label = orbits.orbit_id(0);
  if (planned.empty()) return fail(PlanError::no_observations());
  const Matrix6& c0 = *orbit.covariance;
  out.prior = uncertainty_summary(c0);
  auto lambda0 = quennic::inverse_6x6(c0);
  if (!lambda0) return fail(PlanError::singular_prior());
  // The running information matrix starts at the prior and only ever gains terms. Everything
  // reported per row is an inverse of it at some moment.
  Matrix6 info = *lambda0;

  // Order by TDB date; an epoch that cannot be ordered is refused here, by
  // its input position, rather than left to a comparison that cannot hold.
  const std::size_t n = planned.size();
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Epoch& e = planned[i].epoch;
    auto tdb = e.to_tdb();
    if (!std::isfinite(e.mjd) || !tdb.ok() || !std::isfinite(tdb->mjd)) return fail(PlanError::non_finite_epoch(i));
    order.emplace_back(tdb->mjd, i);
  }
  // Rows with equal dates keep their input order, which makes the split of credit between
  // simultaneous measurements repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Observers of the optical rows, in row order.
  std::vector<trelline::Observer> observers;
  std::vector<std::string> codes;
  observers.reserve(n);
  codes.reserve(n);
  for (const auto& [tdb, i] : order) {
    const PlannedObservation& p = planned[i];
    if (p.kind == PlannedObservation::Kind::Radar) continue;
    trelline::ObserverSite site;
    if (p.kind == PlannedObservation::Kind::OpticalCode) {
      site.site = trelline::ObserverSite::Code{p.code};
    } else {
      trelline::ObserverSite::Geodetic g;
      // The code is padded with blanks to three characters, so "AB" becomes "AB ", and characters
      // after the third are not copied into the site.
      g.code = {' ', ' ', ' '};
      for (std::size_t c = 0; c < 3 && c < p.code.size(); ++c) g.code[c] = p.code[c];
      g.longitude = p.site[0];
      g.latitude = p.site[1];
      g.altitude = p.site[2];
      site.site = g;
    }
    auto located = site.locate(p.epoch.scale, data, p.epoch.mjd);
    if (!located.ok()) return fail(PlanError::observer_construction(p.code, located.error().to_string()));
    observers.push_back(std::move(located).value());
    codes.push_back(p.code);
  }

  // Optical and radar predictions share these settings, and their force model and frame must agree
  // with the system built just below.
  trelline::EphemerisConfig settings;
  settings.force_model = config.force_model;
  settings.frame = Frame::EclipticJ2000;
  settings.integration.epsilon = config.epsilon;
  settings.integration.encounter_timescale_divisor = 1000.0;
  settings.max_light_time_iterations = 3;
  settings.light_time_tolerance_days = 1e-10;
  auto built = trelline::BuiltSystem::from_ephemeris(data, config.force_model, Frame::EclipticJ2000);
  if (!built.ok()) return fail(PlanError::ephemeris_generation(built.error().to_string()));
  const trelline::BuiltSystem& system = *built;

  std::optional<trelline::EphemerisResult> eph;
  // These pointers refer to matrices owned by the ephemeris, so it must not be moved or altered
  // until the row loop is done. An entry left null marks a row whose partials were not found.
  std::vector<const Matrix6*> jacobians(observers.size(), nullptr);
  // A plan of radar rows alone skips this and leaves the ephemeris empty. The optical branch of
  // the loop can dereference it unchecked because an optical row always contributes an observer.
  if (!observers.empty()) {
    auto gen = trelline::generate_optical_with_cache(system, orbits, observers, settings);
    if (!gen.ok()) return fail(PlanError::ephemeris_generation(gen.error().to_string()));
    eph = std::move(gen.value().first);
    // The j-th row of a code takes the j-th entry of that code's block.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t r = 0; r < codes.size(); ++r) {
      // The counter turns a row number into a position within its code's block. For codes A, B, A
      // the rows take entry 0 of A, entry 0 of B and entry 1 of A.
      const std::size_t j = seen[codes[r]]++;
      for (const trelline::ObservableSensitivity& block : eph->sensitivities) {
        if (block.orbit_id != out.label || block.obs_code != codes[r]) continue;
        // Optical partials are used without rotation, so they must already be taken with respect
        // to the state in the orbit's frame; any other basis ends the evaluation.
        if (block.basis != orbit.frame) return fail(PlanError::chain_frame_mismatch(display(block.basis), orbit.frame));
        if (j < block.jacobians.size()) jacobians[r] = block.jacobians.get(j);
        break;
      }
    }
  }

  out.candidates.reserve(n);
  std::vector<Matrix6> cumulative;
  cumulative.reserve(n);
  std::size_t k_opt = 0, k_radar = 0;

  // The lambda captures the information matrix by reference, so each call inverts its current
  // content. Calls before and after a fold therefore give the two covariances that a row compares.
  auto invert = [&](Matrix6& into) {
    auto inv = quennic::inverse_6x6(info);
    if (!inv) return false;
    into = *inv;
    return true;
  };

  for (const auto& [tdb, i] : order) {
    const PlannedObservation& p = planned[i];
    PlanCandidate row;
    Step step;
    Matrix6 c_after{};
    if (p.kind == PlannedObservation::Kind::Radar) {
      if (!p.radar) return fail(PlanError::invalid_radar_spec("radar row without a measurement spec"));
      const RadarMeasurementSpec& spec = *p.radar;
      if (auto v = spec.validate(); !v.ok()) return fail(PlanError::invalid_radar_spec(v.error()));
      Matrix6 c_before{};
      if (!invert(c_before)) return fail(PlanError::singular_information());
      step.before = uncertainty_summary(c_before);
      const trelline::RadarRequest request{spec.transmit.site, spec.receive.site, p.epoch, spec.transmit.frequency_hz};
      auto gen = trelline::generate_radar_checked(system, orbits, std::span(&request, 1), data, settings);
      if (!gen.ok()) return fail(PlanError::ephemeris_generation(gen.error().to_string()));
      if (gen->predictions.empty()) return fail(PlanError::radar_prediction_unavailable(spec.receive.code));
      // The delay is a round trip, hence the half: 2 s of delay is 299792458 m, or about 299792
      // km, one way.
      const double range_m = gen->predictions.front().delay * 299792458.0 * 0.5;
      RadarCandidateInfo radar;
      radar.range_km = range_m / 1000.0;
      radar.mode = spec.mode;
      auto snr = radar_snr(spec, range_m, radar.provenance);
      if (!snr.ok()) return fail(PlanError::invalid_radar_spec(snr.error()));
      radar.snr = *snr;
      // Written as a negated condition so that NaN is refused as well; the measurement sigmas
      // below are derived from this value.
      if (!(std::isfinite(radar.snr) && radar.snr > 0.0))
        return fail(PlanError::invalid_radar_spec(format("effective SNR must be finite and > 0, got {}", radar.snr)));
      if (gen->series.empty() || gen->series.front().jacobians.empty())
        return fail(PlanError::radar_prediction_unavailable(spec.receive.code));
      const trelline::RadarSensitivity& chain = gen->series.front();
      // Passing the chain's own origin asks for a rotation of axes only, without a shift of
      // centre.
      auto rotated = chain.to_frame(orbit.frame, chain.origin);
      if (!rotated.ok()) return fail(PlanError::chain_frame_mismatch(orbit.frame, rotated.error().to_string()));
      const auto& first = rotated->jacobians.front();
      if (!first) return fail(PlanError::radar_prediction_unavailable(spec.receive.code));
      const RadarSigmas sig = radar_measurement_sigmas(radar.snr, spec.bandwidth_hz, spec.freq_resolution_hz);
      // Each test excludes only the opposite mode, so a mode that is neither Delay nor Doppler
      // folds both. Row 0 of the partials belongs to the delay in seconds and row 1 to the Doppler
      // in hertz, each paired with a sigma in the same unit.
      if (spec.mode != RadarMode::Doppler) info = fold_scalar_information(info, (*first)[0], sig.delay_s);
      if (spec.mode != RadarMode::Delay) info = fold_scalar_information(info, (*first)[1], sig.doppler_hz);
      if (!invert(c_after)) return fail(PlanError::singular_information());
      step.after = uncertainty_summary(c_after);
      compare(step);
      row.index = k_radar++;
      row.obs_code = spec.receive.code;
      row.observable = true;
      row.radar = std::move(radar);
    } else {
      const trelline::EphemerisRows& rows = eph->rows;
      // The optical counter indexes the ephemeris rows and the partials alike, because the
      // observers were collected in this same sorted order. Changing the order or the radar skip
      // in one loop means changing it in the other.
      const std::size_t k = k_opt;
      const trelline::SphericalCoordinates& obs = rows.observables.at(k);
      const double c = std::cos(obs.lat);
      const double s_ra = p.optical ? p.optical->sigma_ra_arcsec : 1.0;
      const double s_dec = p.optical ? p.optical->sigma_dec_arcsec : 1.0;
      // The weights are inverse variances in radians, matching the partials; a 1 arcsec sigma
      // gives about 4.25e10. The zero off-diagonal terms treat RA and Dec errors as uncorrelated.
      const Mat2 w{1.0 / ((s_ra / kArcsecPerRad) * (s_ra / kArcsecPerRad)), 0.0, 0.0,
                   1.0 / ((s_dec / kArcsecPerRad) * (s_dec / kArcsecPerRad))};
      // This sky covariance comes from the ephemeris generated once before the loop, so it does
      // not reflect measurements folded by earlier rows. When it is absent the sigmas stay 0.
      const std::optional<Matrix6>& sky = rows.covariance[k];
      if (sky) {
        row.ra_sigma_arcsec = std::sqrt(std::fabs((*sky)[1][1])) * std::fabs(c) * kArcsecPerRad;
        row.dec_sigma_arcsec = std::sqrt(std::fabs((*sky)[2][2])) * kArcsecPerRad;
      }
      // The RA rate is scaled by cos Dec to make it a true angular rate on the sky. The angle runs
      // from north through east, so equal east and north rates give 45 degrees; a practically
      // motionless target gets 0, which makes along-track mean Dec.
      const double m0 = obs.lon_dot * c, m1 = obs.lat_dot;
      const double theta = std::hypot(m0, m1) > 1e-20 ? std::atan2(m0, m1) : 0.0;
      const double sn = std::sin(theta), u = std::cos(theta);
      std::pair<double, double> prior_ac{0.0, 0.0};
      if (sky)
        prior_ac = along_cross(c * c * (*sky)[1][1], c * (*sky)[1][2], (*sky)[2][2], sn, u);
      // A missing elongation counts as 0 degrees, so it fails any positive minimum. A missing
      // magnitude, in contrast, skips the brightness test. The resulting flag only labels the row:
      // its information is folded below either way.
      const double elongation_deg = rows.elongation[k] ? *rows.elongation[k] * kDegPerRad : 0.0;
      if (p.optical) {
        if (elongation_deg < p.optical->min_elongation_deg) {
          row.observable = false;
        } else if (k < rows.mag.size() && rows.mag[k]) {
          row.observable = *rows.mag[k] <= p.optical->max_apparent_mag;
        }
      }
      std::pair<double, double> post_ac = prior_ac;
      if (const Matrix6* jac = jacobians[k]) {
        Mat2x6 j{};
        for (int col = 0; col < 6; ++col) {
          // The RA partials get the factor cos Dec because the weight is defined for RA * cos Dec,
          // not for RA itself.
          j[col] = c * (*jac)[1][col];
          j[6 + col] = (*jac)[2][col];
        }
        Mat6 delta{};
        information_matrix_2x6(j, w, delta);
        // The covariance before the row must be taken before the information is updated, or the
        // marginal gain would come out as nothing.
        Matrix6 c_before{};
        if (!invert(c_before)) return fail(PlanError::singular_information());
        step.before = uncertainty_summary(c_before);
        for (int a = 0; a < 6; ++a)
          for (int b = 0; b < 6; ++b) info[a][b] += delta[6 * a + b];
        if (!invert(c_after)) return fail(PlanError::singular_information());
        step.after = uncertainty_summary(c_after);
        compare(step);
        Mat6 flat{};
        for (int a = 0; a < 6; ++a)
          for (int b = 0; b < 6; ++b) flat[6 * a + b] = c_after[a][b];
        // The sky covariance after the row is J C J^T, formed as J times C and then times J
        // transposed. It uses the freshly inverted covariance, so it includes this row and all
        // earlier ones.
        Mat2x6 pj{};
        jacobian_times_covariance_2x6(j, flat, pj);
        double s2[2][2]{};
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b)
            for (int col = 0; col < 6; ++col) s2[a][b] += pj[6 * a + col] * j[6 * b + col];
        post_ac = along_cross(s2[0][0], s2[0][1], s2[1][1], sn, u);
      } else {
        // Without partials the row adds no information, but its cumulative summary and saved
        // covariance are still needed to keep later indices aligned.
        if (!invert(c_after)) return fail(PlanError::singular_information());
        step.after = uncertainty_summary(c_after);
      }
      // The optical and radar counters advance separately: a plan of optical, radar, optical gets
      // the indices 0, 0, 1. This one must step on every optical row because it also selects the
      // ephemeris row.
      row.index = k_opt++;
      row.obs_code = p.code;
      row.along_track_sigma_arcsec = prior_ac.first * kArcsecPerRad;
      row.cross_track_sigma_arcsec = prior_ac.second * kArcsecPerRad;
      row.post_along_track_sigma_arcsec = post_ac.first * kArcsecPerRad;
      row.post_cross_track_sigma_arcsec = post_ac.second * kArcsecPerRad;
      row.position_angle_deg = theta * kDegPerRad;
    }
    row.marginal_volume_reduction = step.volume_ratio;
    row.marginal_position_improvement = step.position_improvement;
    row.cumulative = step.after;
    out.candidates.push_back(std::move(row));
    // One covariance is saved per row, radar or optical, so that its position matches the
    // candidate's.
    cumulative.push_back(c_after);
  }

  Matrix6 c_post{};
  if (!invert(c_post)) return fail(PlanError::singular_information());
  out.posterior = uncertainty_summary(c_post);

  if (config.target) {
    std::vector<Matrix6> all;
    all.reserve(cumulative.size() + 1);
    // The prior goes first, so plane 0 is the prior, plane j + 1 belongs to candidate j, and the
    // last plane is the posterior. Three rows give four planes.
    all.push_back(c0);
    all.insert(all.end(), cumulative.begin(), cumulative.end());
    auto planes = encounter_b_planes(system, orbits, orbit.frame, *config.target, all, config.epsilon,
                                     config.force_model);
    if (!planes.ok()) return fail(planes.error());
    // An orbit with no close approach to the target is not a failure: the plan result is returned
    // with its encounter fields empty.
    if (const auto& b = *planes; b && !b->empty()) {
      const std::size_t rows = std::min(n, b->size() - 1);
      for (std::size_t j = 0; j < rows; ++j)
        if ((*b)[j + 1].covariance) out.candidates[j].encounter = encounter_sigmas((*b)[j + 1]);
      const trelline::BPlaneRecord& first = b->front();
      const trelline::BPlaneRecord& last = b->back();
      if (first.covariance && last.covariance) {
        EncounterComparison cmp;
        cmp.label = last.body_name;
        cmp.epoch = last.epoch;
        cmp.posterior_record = last;
        cmp.prior = encounter_sigmas(first);
        cmp.posterior = encounter_sigmas(last);
        // Prior minus posterior, so a positive value is a reduction: from 120 km to 90 km gives
        // 30.
        cmp.delta_sigma_t_km = cmp.prior.sigma_t_km - cmp.posterior.sigma_t_km;
        cmp.delta_sigma_r_km = cmp.prior.sigma_r_km - cmp.posterior.sigma_r_km;
        out.encounter = std::move(cmp);
      }
    }
  }
  // Conversion to degrees waits until here because the row loop reads the angles in radians and
  // holds pointers into this object.
  if (eph) out.ephemeris = ephemeris_in_degrees(std::move(*eph));
  return out;
}

}  // namespace morvek
