/*
 * Turns orbits and a list of observers into rows of predicted sky positions with their
 * uncertainty, sensitivities and geometry. Each orbit is converted to Cartesian, propagated over a
 * window spanning the observer epochs, and then read row by row from the dense trajectory, so an
 * epoch costs an interpolation and not another integration. A row is appended first and its
 * remaining columns are filled through back(), which makes the order of those steps binding.
 * Batches of two or more orbits run as pool tasks that fill separate columns, merged in index
 * order afterwards. Angles stay in radians until the checked entry point converts them.
 */
#include "trelline/ephemeris_generation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelline/coordinates/elements.hpp"
#include "trelline/epoch_observable.hpp"
#include "trelline/observers/codes.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/observers/photometry.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/pool.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

using State6 = std::array<double, 6>;
using P3 = std::array<double, 3>;

double dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const P3& a) { return std::sqrt(dot(a, a)); }
P3 minus(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
P3 position_of(const State6& s) { return {s[0], s[1], s[2]}; }
P3 velocity_of(const State6& s) { return {s[3], s[4], s[5]}; }
// Rounding can give the cosine of two parallel vectors as 1.0000000000000002, for which acos
// returns NaN; clamped, it gives 0.
double clamped_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

// The trajectory's barycentric state at t in ICRF; nothing outside its
// coverage.
Result<std::optional<State6>, EphemerisGenerationError> icrf_state_at(const DenseTrajectory<double>& trajectory,
                                                                      const SPKSet& spk, Frame integration,
                                                                      double t) {
  auto s = barycentric_state_at(trajectory, spk, integration, t);
  if (!s.ok()) return err(EphemerisGenerationError::spk(s.error()));
  if (!s->has_value()) return std::optional<State6>{};
  // Frames other than EclipticJ2000 pass through below as if they were ICRF, so generate_optical
  // has to refuse unrotatable frames before any row is formed.
  if (integration == Frame::EclipticJ2000) return std::optional<State6>(ecliptic_state_to_icrf(**s));
  return std::optional<State6>(**s);
}

// Positions (au) of a body relative to the barycentre at t.
Result<P3, EphemerisGenerationError> barycentric_position(const SPKSet& spk, std::int32_t target,
                                                            std::int32_t center, double t) {
  // Bodies go by their NAIF numbers: 0 is the solar system barycentre, 3 the Earth-Moon
  // barycentre, 10 the Sun, 301 the Moon and 399 the Earth. The kernel state is in km, hence the
  // division.
  auto s = spk.relative_state(target, center, t);
  if (!s.ok()) return err(EphemerisGenerationError::spk(s.error()));
  return P3{s->x / kAuKm, s->y / kAuKm, s->z / kAuKm};
}

// The view points into the observer and is valid no longer than it.
std::string_view code_text(const Observer& o) { return {o.code.data(), o.code.size()}; }

// Everything one orbit's rows share.
struct OrbitRun {
  // The members are references, two of them to data owned by locals of generate_optical_for_orbit,
  // so a run must not outlive that call.
  const Orbits& orbits;
  std::size_t index;
  const DynamicalSystem& system;
  const EphemerisConfig& config;
  const Coordinates& input;     // as given
  const Coordinates& cartesian;  // the converted record
  const OrbitTrajectory& trajectory;
  bool second_order = false;
};

// One row: light time, observables, uncertainty and sensitivities, as the
// single-orbit generator forms them, then the observing geometry.
Result<Unit, EphemerisGenerationError> push_observer_row(const OrbitRun& run, const ObservableContext& context,
                                                         std::size_t k, EphemerisColumns& out) {
  auto epoch = optical_observable_at_epoch(context, k);
  if (!epoch.ok()) return err(std::move(epoch).error());
  EpochObservable& e = *epoch;
  const Observer& o = context.observers[k];
  RowSensitivity sensitivity;
  sensitivity.jacobian = e.observable_jacobian;
  sensitivity.jacobian_wide = e.observable_partials;
  sensitivity.hessian = e.hessians;
  // This appends the row; the back() writes below and in fill_row_geometry complete it, so no
  // other row may be pushed in between.
  out.push_row(run.orbits.orbit_id(run.index), e.topocentric, e.observable_covariance, o, e.light_time,
               std::move(sensitivity));
  EphemerisRows& rows = out.rows;
  rows.object_id.back() = run.orbits.object_id(run.index);
  // Must be set before fill_row_geometry, which dereferences this entry to get the target
  // position.
  rows.aberrated_state.back() = e.aberrated_state;
  rows.aberrated_covariance.back() = e.state_covariance;
  // Without diagnostics the geometry and magnitude columns stay empty, and no Sun, Earth or Moon
  // lookup is made for them here.
  if (!run.config.compute_diagnostics) return Unit{};
  return ephemeris_detail::fill_row_geometry(*run.system.spk, run.orbits.photometry(run.index), e.state_covariance,
                                             o, o.coordinates.t.mjd_tdb(), out);
}

}  // namespace

namespace ephemeris_detail {

Result<LightTimeSolution, EphemerisGenerationError> solve_light_time(const DenseTrajectory<double>& trajectory,
                                                                     const SPKSet& spk, Frame integration,
                                                                     const std::array<double, 3>& observer,
                                                                     double t_tdb, std::uint64_t max_iterations,
                                                                     double tolerance_days) {
  // The state at the observer's own epoch supplies the first guess and is kept for the linear
  // fallback, so t itself must be covered even when no iteration is asked for.
  auto at_t = icrf_state_at(trajectory, spk, integration, t_tdb);
  if (!at_t.ok()) return err(std::move(at_t).error());
  if (!at_t->has_value()) {
    return err(EphemerisGenerationError::light_time_text(
        text::format("ephemeris trajectory out of coverage at observer epoch MJD TDB {}", t_tdb)));
  }
  const State6& now = **at_t;
  const double rho0 = length(minus(position_of(now), observer));
  // Geometric distance over the speed of light: 2.263 au at about 173.14 au per day gives 0.01307
  // day, or 18.8 minutes.
  const double tau0 = rho0 / kSpeedOfLightAuPerDay;
  // A bad iterate could land far along the orbit; a retarded distance above this bound ends the
  // iteration. At zero range the bound is zero too, which a distance of zero still passes.
  const double guard = 10.0 * rho0;

  const auto solution = [](double tau, double t_r, const State6& s) {
    LightTimeSolution out;
    out.tau = tau;
    out.aberrated.t = Epoch::from_mjd_tdb(t_r);
    out.aberrated.frame = Frame::ICRF;
    out.aberrated.origin = Origin::ssb();
    out.aberrated.x = s[0], out.aberrated.y = s[1], out.aberrated.z = s[2];
    out.aberrated.vx = s[3], out.aberrated.vy = s[4], out.aberrated.vz = s[5];
    return out;
  };

  double tau = tau0;
  for (std::uint64_t k = 0; k < max_iterations; ++k) {
    // The observer stays fixed at t while the object moves back to t - tau, so the range rate
    // below uses the object's velocity alone, not the velocity relative to the observer.
    const double t_r = t_tdb - tau;
    auto retarded = icrf_state_at(trajectory, spk, integration, t_r);
    if (!retarded.ok()) return err(std::move(retarded).error());
    if (!retarded->has_value()) {
      return err(EphemerisGenerationError::light_time_text(
          text::format("ephemeris trajectory out of coverage at MJD TDB {}", t_r)));
    }
    const State6& s = **retarded;
    const P3 d = minus(position_of(s), observer);
    const double rho = length(d);
    if (rho > guard) break;
    // At zero range the rate has no direction; zero, as the observables
    // take it, keeps the iterate (and the light time) at zero.
    const double rho_dot = rho != 0.0 ? dot(d, velocity_of(s)) / rho : 0.0;
    // Newton step on f(tau) = tau - rho(t - tau)/c, whose slope is 1 + rho_dot/c. For an object
    // 0.01 light-day away receding at 0.001 c, the first pass finds rho/c = 0.00999, and 0.01 -
    // 0.00001/1.001 = 0.00999001, already exact for straight radial motion.
    const double next = tau - (tau - rho / kSpeedOfLightAuPerDay) / (1.0 + rho_dot / kSpeedOfLightAuPerDay);
    // The accepted state is the one just evaluated, at the previous iterate's
    // retarded epoch; the light time is the update.
    if (std::abs(next - tau) < tolerance_days) return solution(next, t_r, s);
    // Running out of iterations discards this iterate: the fallback starts again from tau0. The
    // comparison above is strict, so a tolerance of zero leads there as well.
    tau = next;
  }

  // The one-step linear solution: the state at t carried back by tau0 along
  // its velocity.
  State6 s = now;
  // Only the position is carried back; the velocity remains that at t. With no further trajectory
  // lookup, this path cannot run out of coverage.
  for (int i = 0; i < 3; ++i) s[i] = now[i] - tau0 * now[i + 3];
  const P3 d = minus(position_of(s), observer);
  const double rho = length(d);
  const double rho_dot = rho != 0.0 ? dot(d, velocity_of(now)) / rho : 0.0;
  const double linear = tau0 - (tau0 - rho / kSpeedOfLightAuPerDay) / (1.0 + rho_dot / kSpeedOfLightAuPerDay);
  // The epoch is t - tau0, the one the position was carried to, while the light time is the
  // refined value, so the two differ slightly as in the converged case.
  return solution(linear, t_tdb - tau0, s);
}

HorizonAngles horizon_angles(const std::array<double, 3>& u, double ra, double dec) {
  // The site must not be at the geocentre: a zero vector would make every angle NaN.
  // fill_row_geometry ensures this by its distance test.
  const double n = length(u);
  const P3 up{u[0] / n, u[1] / n, u[2] / n};
  const P3 line{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  HorizonAngles h;
  h.zenith = clamped_acos(dot(up, line));
  // The celestial pole with its vertical part removed, which leaves north in the horizon plane.
  // Its length is the cosine of the geocentric latitude: at 30 degrees, up = (0.866, 0, 0.5) gives
  // (-0.433, 0, 0.75), of length 0.866.
  const P3 north{-up[2] * up[0], -up[2] * up[1], 1.0 - up[2] * up[2]};
  const double north_length = length(north);
  if (north_length > 1e-12) {
    const P3 nh{north[0] / north_length, north[1] / north_length, north[2] / north_length};
    // up x north points west: the azimuth runs from north through west.
    const P3 west = cross(up, nh);
    // For a target due east of an equatorial site the west component is -1 and the north component
    // 0, so atan2 gives -pi/2, which the next line turns into 3pi/2, or 270 degrees.
    double az = std::atan2(dot(line, west), dot(line, nh));
    if (az < 0.0) az += kTwoPi;
    h.azimuth = az;
  }
  // The site's right ascension minus the target's. With ra in [0, 2pi) the difference lies in
  // (-3pi, pi], so one turn is enough: -2.0 - 4.0 = -6.0 becomes 0.283.
  double ha = std::atan2(u[1], u[0]) - ra;
  if (ha > std::numbers::pi) ha -= kTwoPi;
  if (ha <= -std::numbers::pi) ha += kTwoPi;
  h.hour_angle = ha;
  return h;
}

SkyMotion sky_motion(double ra_rate, double dec_rate, double dec) {
  // A step in right ascension spans less sky away from the equator: at declination 60 degrees the
  // eastward motion is half the coordinate rate.
  const double east = ra_rate * std::cos(dec);
  SkyMotion m;
  m.rate = std::sqrt(dec_rate * dec_rate + east * east);
  // East comes first, so the angle starts at north. Pure westward motion gives -pi/2 and becomes
  // 3pi/2.
  double pa = std::atan2(east, dec_rate);
  if (pa < 0.0) pa += kTwoPi;
  m.position_angle = pa;
  return m;
}

Result<Unit, EphemerisGenerationError> fill_row_geometry(const SPKSet& spk,
                                                         const std::optional<PhotometricParams>& photometry,
                                                         const std::optional<Matrix6>& state_covariance,
                                                         const Observer& o, double t, EphemerisColumns& out) {
  EphemerisRows& rows = out.rows;
  const CartesianCoordinates& ab = *rows.aberrated_state.back();
  // The target is taken at its retarded epoch, whereas the Sun and the observer are taken at t;
  // the heliocentric distance therefore mixes two epochs by the light time.
  const P3 r_a{ab.x, ab.y, ab.z};
  const P3 r_o = o.position();

  auto sun = barycentric_position(spk, 10, 0, t);
  if (!sun.ok()) return err(std::move(sun).error());
  const P3 to_sun = minus(*sun, r_a), to_observer = minus(r_o, r_a);
  const double r = length(to_sun), delta = length(to_observer);
  const double r_delta = r * delta;
  // The phase is the angle at the target between the Sun and the observer. If either distance is
  // zero the angle has no meaning and 0 is stored, avoiding a division by zero; the elongation
  // below does likewise.
  const double phase = r_delta > 0.0 ? clamped_acos(dot(to_sun, to_observer) / r_delta) : 0.0;
  const P3 sun_from_observer = minus(*sun, r_o);
  const P3 target_from_observer = minus(r_a, r_o);
  const double elongation_denominator = length(sun_from_observer) * delta;
  const double elongation = elongation_denominator > 0.0
                                ? clamped_acos(dot(sun_from_observer, target_from_observer) / elongation_denominator)
                                : 0.0;
  rows.phase_angle.back() = phase;
  rows.elongation.back() = elongation;
  rows.heliocentric_distance.back() = r;
  rows.observer_distance.back() = delta;

  // Without photometric parameters both magnitude columns stay empty, while the rest of the
  // geometry is still filled.
  if (photometry) {
    rows.mag.back() = apparent_magnitude(*photometry, r, delta, phase);
    rows.mag_sigma.back() =
        apparent_magnitude_sigma(*photometry, r_a, *sun, r_o, state_covariance, r, delta, phase);
  }

  const SphericalCoordinates& sky = rows.observables.back();
  const double ra = sky.lon, dec = sky.lat;
  const SkyMotion motion = sky_motion(sky.lon_dot, sky.lat_dot, dec);
  rows.sky_rate.back() = motion.rate;
  rows.position_angle.back() = motion.position_angle;

  // Unit vector from the observer to the target, rebuilt from the row's own sky coordinates for
  // the lunar elongation.
  const P3 line{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
  // The Earth-Moon barycentre serves the Earth and the Moon alike.
  auto emb = barycentric_position(spk, 3, 0, t);
  if (!emb.ok()) return err(std::move(emb).error());
  const std::string_view code = code_text(o);
  // The code is tested before the distance: a registered spacecraft gets neither horizon angles
  // nor the off-surface warning, however near the Earth it is.
  if (spacecraft_observer(code) == nullptr) {
    auto earth = barycentric_position(spk, 399, 3, t);
    if (!earth.ok()) return err(std::move(earth).error());
    // The kernel gives the Earth relative to the Earth-Moon barycentre, so adding that
    // barycentre's position puts it in the same barycentric frame as the observer.
    const P3 geocentre{(*earth)[0] + (*emb)[0], (*earth)[1] + (*emb)[1], (*earth)[2] + (*emb)[2]};
    const P3 u = minus(r_o, geocentre);
    const double d_km = length(u) * kAuKm;
    // NaN needs its own test: it fails every comparison and would otherwise reach the warning
    // branch.
    if (std::isnan(d_km) || d_km <= 1.0) {
      // The geocentre has no horizon.
    } else if (d_km >= kEarthShellMinKm && d_km <= kEarthShellMaxKm) {
      const HorizonAngles h = horizon_angles(u, ra, dec);
      rows.zenith_angle.back() = h.zenith;
      rows.azimuth.back() = h.azimuth;
      rows.hour_angle.back() = h.hour_angle;
    } else {
      warn_observer_off_surface(out.warnings, code, d_km);
    }
  }
  auto moon = barycentric_position(spk, 301, 3, t);
  if (!moon.ok()) return err(std::move(moon).error());
  const P3 m{(*moon)[0] + (*emb)[0] - r_o[0], (*moon)[1] + (*emb)[1] - r_o[1], (*moon)[2] + (*emb)[2] - r_o[2]};
  const double m2 = dot(m, m);
  // An observer exactly at the Moon's centre has no direction to it, and the column stays empty.
  if (m2 > 0.0) rows.lunar_elongation.back() = clamped_acos(dot(m, line) / std::sqrt(m2));
  return Unit{};
}

}  // namespace ephemeris_detail

Result<EphemerisColumns, EphemerisGenerationError> generate_optical_for_orbit(
    const Orbits& orbits, std::size_t index, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config) {
  const DynamicalSystem& sys = *system;
  const std::string& id = orbits.orbit_id(index);
  const Coordinates& input = orbits.coordinates(index);

  auto converted = orbit_to_cartesian(input, id, *sys.spk, *sys.gm);
  if (!converted.ok()) return err(EphemerisGenerationError::propagation(std::move(converted).error()));
  const Coordinates cartesian = std::move(converted).value();
  auto built = Orbits::from_coordinates({id}, {cartesian});
  if (!built.ok()) return err(EphemerisGenerationError::propagation(PropagationError::orbits(built.error())));
  Orbits one = std::move(built).value();
  // The batch was rebuilt from coordinates alone, so the force parameters are copied over by hand;
  // one left out would be missing from the propagation.
  one.set_non_grav_params(0, orbits.non_grav_params(index));
  one.set_thrust_params(0, orbits.thrust_params(index));
  one.set_srp_params(0, orbits.srp_params(index));
  // The carrier is copied unchanged, not transformed with the coordinates, so it fits only an
  // input that was already Cartesian. This check comes before the empty-observer return, so such
  // an orbit fails even with no rows to make.
  if (const auto& carrier = orbits.wide_cross(index); carrier && !carrier->empty()) {
    if (input.representation != Representation::Cartesian) {
      return err(EphemerisGenerationError::propagation(
          PropagationError::wide_inline_conversion(id, input.representation)));
    }
    one.set_wide_cross(0, carrier);
  }

  EphemerisColumns out;
  // An empty observer list has no rows to serve: nothing is propagated.
  if (observers.empty()) return out;

  std::vector<double> epochs;
  epochs.reserve(observers.size());
  for (const Observer& o : observers) epochs.push_back(o.coordinates.t.mjd_tdb());
  const std::optional<PropagationWindow> window = ephemeris_propagation_window(epochs, cartesian);
  if (!window) {
    // No epoch is a number: no trajectory can cover the first row.
    return err(EphemerisGenerationError::light_time_text(
        text::format("ephemeris trajectory out of coverage at observer epoch MJD TDB {}", epochs.front())));
  }

  const PropagationConfig propagation = config.propagation_config();
  // The two epochs merely bound the integration; rows are read from the trajectory between them,
  // so observers may come in any order or repeat.
  auto run = propagate_batch(one, {Epoch::from_mjd_tdb(window->start), Epoch::from_mjd_tdb(window->end)}, system,
                             propagation);
  if (!run.ok()) return err(EphemerisGenerationError::propagation(std::move(run).error()));
  PropagationResult& result = *run;
  append_propagation_warnings(out.warnings, result.diagnostics.warnings);
  if (!result.trajectory) {
    return err(EphemerisGenerationError::aberration(dense_trajectory_error("ephemeris propagation", result.events)));
  }

  // The trajectory belongs to the local propagation result, which has to stay alive until the last
  // row is read.
  OrbitRun orbit_run{orbits, index, sys, config, input, cartesian, *result.trajectory};
  // The propagated batch holds a single orbit, so its chain is at 0 whatever `index` is.
  // Second-order terms count in either width.
  orbit_run.second_order = !result.chains.empty() &&
                           (result.chains[0].stts.any_present() || result.chains[0].stts_wide.any_present());

  const ObservableContext context =
      ObservableContext::make(observers, *result.trajectory, *sys.spk, sys.frame, config, input.frame,
                              cartesian.covariance, orbit_run.second_order);
  out.reserve(observers.size());
  for (std::size_t k = 0; k < observers.size(); ++k) {
    // One failed observer fails the whole orbit; rows already pushed are dropped with the columns.
    auto row = push_observer_row(orbit_run, context, k, out);
    if (!row.ok()) return err(std::move(row).error());
  }
  return out;
}

Result<EphemerisResult, EphemerisGenerationError> generate_optical(
    const Orbits& orbits, std::span<const Observer> observers,
    const std::shared_ptr<const DynamicalSystem>& system, const EphemerisConfig& config) {
  // Tested before the batch size is looked at, so an empty batch in such a frame is refused too.
  if (auto refused = unrotatable_frame(system->frame, "ephemeris generation")) {
    return err(EphemerisGenerationError::propagation(std::move(*refused)));
  }
  using Outcome = Result<EphemerisColumns, EphemerisGenerationError>;
  // With no orbits both branches below are skipped and empty columns are assembled.
  const std::size_t n = orbits.size();
  EphemerisColumns columns;
  if (n == 1) {
    auto one = generate_optical_for_orbit(orbits, 0, observers, system, config);
    if (!one.ok()) return err(std::move(one).error());
    columns = std::move(one).value();
  } else if (n >= 2) {
    std::vector<TaskOutcome<Outcome>> slots;
    {
      auto lease = pool_for(config.num_threads);
      if (!lease.ok()) return err(EphemerisGenerationError::thread_pool(lease.error().text));
      // Tasks share their inputs read-only and return their own columns, so the rows do not depend
      // on the thread count.
      slots = (*lease)->map(
          n, [&](std::size_t k) { return generate_optical_for_orbit(orbits, k, observers, system, config); });
    }  // a dedicated pool is shut down before the merge
    // The first walk looks for failures and counts rows, and no columns are merged until every
    // orbit has succeeded. Eight orbits with three observers reserve 24.
    std::size_t rows = 0;
    for (auto& slot : slots) {
      // A task that threw stops the request, unless a lower orbit already
      // failed with an error value, which wins: the walk is in index order.
      if (!slot.ok()) slot.error().rethrow();
      Outcome& outcome = slot.value();
      if (!outcome.ok()) return err(std::move(outcome).error());
      rows += outcome->size();
    }
    // Sized once: the columns of a survey run to hundreds of megabytes.
    columns.reserve(rows);
    // Appending in slot order, not in order of completion, keeps the result orbit-major.
    for (auto& slot : slots) columns.append(std::move(slot.value()).value());
  }
  return EphemerisResult::assemble(std::move(columns), orbits);
}

Result<EphemerisResult, EphemerisGenerationError> generate_optical_checked(const BuiltSystem& system,
                                                                           const Orbits& orbits,
                                                                           std::span<const Observer> observers,
                                                                           const EphemerisConfig& config) {
  if (auto checked = system.check_request(config.frame, config.force_model, config.encounter_timescale_divisor());
      !checked.ok()) {
    return err(EphemerisGenerationError::propagation(std::move(checked).error()));
  }
  auto r = generate_optical(orbits, observers, system.system_share(), config);
  if (!r.ok()) return err(std::move(r).error());
  // The conversion happens once, here; a direct caller of generate_optical still holds radians.
  return EphemerisResult::to_degrees(std::move(r).value());
}

}  // namespace trelline
