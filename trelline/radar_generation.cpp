// Radar predictions along one shared propagation. Each echo is solved
// backwards from its receive epoch t_rx: the down leg finds the bounce epoch
// t_b = t_rx - |r(t_b) - R(t_rx)|/c, the up leg the transmit epoch
// t_tx = t_b - |r(t_b) - T(t_tx)|/c, both by plain fixed-point iteration
// (each step contracts by about v/c). The observables and their gradients
// by the bounce state come from the light-time kernel on first-order jets;
// the rows by the initial state follow through the transition matrix at the
// bounce epoch, which is held fixed (the light-time dependence, a relative
// change of order v/c, is left out of the rows).
#include "trelline/radar_generation.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "quennic/jets.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using Error = EphemerisGenerationError;
using Jet = quennic::Jet1<6>;

// Passed to dense_trajectory_error, where it becomes the subject of the message: "shared radar
// propagation produced no dense trajectory: ...".
constexpr const char* kLabel = "shared radar propagation";

// Throws instead of returning an error, because a length mismatch is a caller's mistake and not a
// property of the data. `left` is the checked column's length, `right` the number of epochs.
void assert_same_length(std::size_t left, std::size_t right, const char* what) {
  if (left != right) throw FatalError(text::format("{} (left: {}, right: {})", what, left, right));
}

// The block-diagonal rotation of a state from the ecliptic of J2000 to ICRF
// (transposed: back).
Matrix6 ecliptic_to_icrf_block(bool transposed) {
  // Changing the sign of the sine alone turns the rotation into its transpose, which is also its
  // inverse.
  const double c = kCosObliquity, s = transposed ? -kSinObliquity : kSinObliquity;
  Matrix6 m{};
  // k = 0 places the position block and k = 3 the velocity block. The two frames share the x axis,
  // hence the 1. The angle is constant in time, so no term couples position to velocity.
  for (std::size_t k : {std::size_t{0}, std::size_t{3}}) {
    m[k][k] = 1.0;
    m[k + 1][k + 1] = c;
    m[k + 1][k + 2] = -s;
    m[k + 2][k + 1] = s;
    m[k + 2][k + 2] = c;
  }
  return m;
}

// Stands in where a frame step needs no rotation, so that the product forming `phi` has one shape
// for every frame combination.
Matrix6 identity6() {
  Matrix6 m{};
  for (std::size_t k = 0; k < 6; ++k) m[k][k] = 1.0;
  return m;
}

// Uses only the position part of the state `a`; its velocity entries are ignored.
double distance(const std::array<double, 6>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The object's barycentric ICRF state on the shared trajectory.
class SharedTrajectory {
 public:
  // Keeps references to the trajectory and the SPK set, so both must outlive this object. In
  // generate_radar they belong to `propagated` and `data`, which do.
  SharedTrajectory(const DenseTrajectory<double>& plain, const SPKSet& spk, Frame frame)
      : plain_(plain), spk_(spk), frame_(frame) {}

  // Two failures are kept apart: an SPK error, and an empty state, which means the epoch lies
  // outside the integrated span. Any frame other than EclipticJ2000 is taken to be ICRF already,
  // so callers must refuse other frames beforehand.
  Result<std::array<double, 6>, Error> icrf_state_at(double mjd_tdb) const {
    auto s = barycentric_state_at(plain_, spk_, frame_, mjd_tdb);
    if (!s.ok()) return err(Error::spk(s.error()));
    if (!s.value()) {
      return err(Error::light_time_text(text::format("radar trajectory out of coverage at MJD TDB {}", mjd_tdb)));
    }
    return frame_ == Frame::EclipticJ2000 ? ecliptic_state_to_icrf(*s.value()) : *s.value();
  }

 private:
  const DenseTrajectory<double>& plain_;
  const SPKSet& spk_;
  Frame frame_;
};

// Position first, then velocity: the component order that the jets and the bounce state use as
// well.
std::array<double, 6> observer_state(const Observer& o) {
  const auto p = o.position();
  const auto v = o.velocity();
  return {p[0], p[1], p[2], v[0], v[1], v[2]};
}

// Step 1: orbit 0 as a Cartesian one-orbit batch with its force parameters.
struct PreparedOrbit {
  std::string orbit_id;
  std::optional<std::string> object_id;
  // Stays in the orbit's input frame. That frame and this covariance are the ones reported in the
  // result.
  Coordinates cartesian;
  Orbits batch;
};

// Reads index 0 without a size check, so the caller must have turned away an empty batch.
Result<PreparedOrbit, Error> prepare_orbit(const Orbits& orbits, const EphemerisData& data) {
  const std::string& id = orbits.orbit_id(0);
  auto cartesian = orbit_to_cartesian(orbits.coordinates(0), id, *data.spk, *data.gm);
  if (!cartesian.ok()) return err(Error::propagation(std::move(cartesian).error()));
  auto batch = Orbits::from_coordinates({id}, {cartesian.value()});
  if (!batch.ok()) return err(Error::propagation(PropagationError::orbits(batch.error())));
  Orbits one = std::move(batch).value();
  // The new batch was built from an id and coordinates alone; without these three copies the
  // propagation would run without the orbit's own non-gravitational, thrust and radiation-pressure
  // parameters.
  one.set_non_grav_params(0, orbits.non_grav_params(0));
  one.set_thrust_params(0, orbits.thrust_params(0));
  one.set_srp_params(0, orbits.srp_params(0));
  return PreparedOrbit{id, orbits.object_id(0), std::move(cartesian).value(), std::move(one)};
}

// Parallel columns of one station pair: entry n of each vector belongs to the same request, so
// they must be appended to together.
struct SeriesColumns {
  std::vector<double> epochs;
  std::vector<std::optional<RadarJacobian>> jacobians;
  std::vector<RadarWideJacobian> wide;
};

}  // namespace

RadarSensitivity make_radar_sensitivity(std::string orbit_id, std::string transmitter, std::string receiver,
                                        std::vector<double> epochs,
                                        std::vector<std::optional<RadarJacobian>> jacobians,
                                        std::vector<RadarWideJacobian> jacobians_wide,
                                        std::optional<std::string> object_id, Frame frame) {
  // Both checks run before the moves below, while the vectors still hold their lengths. With 2
  // epochs, 3 jacobians and 0 wide entries, the first check throws and the wide column is not
  // reported.
  assert_same_length(jacobians.size(), epochs.size(), "jacobians length must match epochs");
  assert_same_length(jacobians_wide.size(), epochs.size(), "jacobians_wide length must match epochs");
  RadarSensitivity s;
  s.orbit_id = std::move(orbit_id);
  s.transmitter = std::move(transmitter);
  s.receiver = std::move(receiver);
  s.epochs = std::move(epochs);
  s.jacobians = std::move(jacobians);
  s.jacobians_wide = std::move(jacobians_wide);
  s.object_id = std::move(object_id);
  s.origin = Origin::ssb();
  s.frame = frame;
  return s;
}

Result<RadarGeneration, EphemerisGenerationError> generate_radar(const Orbits& orbits,
                                                                 std::span<const RadarRequest> requests,
                                                                 const std::shared_ptr<const DynamicalSystem>& system,
                                                                 const EphemerisData& data,
                                                                 const EphemerisConfig& config) {
  const Frame frame = system->frame;
  // Comes before anything else because icrf_state_at would silently treat a third frame as ICRF.
  // An empty batch in such a frame therefore gets the frame error.
  if (auto refused = unrotatable_frame(frame, "radar generation")) return err(Error::propagation(*refused));
  if (orbits.size() == 0) return err(Error::propagation(PropagationError::orbits(OrbitsError::empty())));

  // 1-2. The orbit and the settings.
  auto prepared = prepare_orbit(orbits, data);
  if (!prepared.ok()) return err(std::move(prepared).error());
  PreparedOrbit& orbit = prepared.value();
  // Two frames are in play from here on: `input`, in which the orbit was given and the rows are
  // expressed, and `frame`, in which the system integrates.
  const Frame input = orbit.cartesian.frame;
  const PropagationConfig settings = config.propagation_config();

  // 3-4. One window over every receive epoch, with the light-time lead.
  std::vector<double> receive_tdb;
  receive_tdb.reserve(requests.size());
  // Keeps request order, so receive_tdb[i] belongs to requests[i] in the main loop.
  for (const RadarRequest& r : requests) receive_tdb.push_back(r.epoch.mjd_tdb());
  const auto window = ephemeris_propagation_window(receive_tdb, orbit.cartesian);
  // The window is also absent when no receive epoch is finite, so a list holding only NaN epochs
  // gets this same text.
  if (!window) return err(Error::light_time_text("generate_radar requires at least one radar request"));

  // 5. The shared propagation.
  auto propagated = propagate_batch(
      orbit.batch, {Epoch::from_mjd_tdb(window->start), Epoch::from_mjd_tdb(window->end)}, system, settings);
  if (!propagated.ok()) return err(Error::propagation(std::move(propagated).error()));
  const PropagationResult& run = propagated.value();
  // A propagation can succeed without a trajectory, for instance when the initial state sits on a
  // perturber. The run's events supply the explanation.
  if (!run.trajectory) return err(Error::aberration(dense_trajectory_error(kLabel, run.events)));
  const SharedTrajectory trajectory(run.trajectory->plain, *data.spk, frame);
  // Non-owning and possibly null; it is valid as long as `propagated` lives.
  const ObservableTrajectory* handle = run.trajectory->observable.get();

  // The frame chain: M2 takes the bounce state to ICRF, M1 the input
  // frame's initial state to the propagation frame's.
  const bool ecliptic_run = frame == Frame::EclipticJ2000;
  const Matrix6 m2 = ecliptic_run ? ecliptic_to_icrf_block(false) : identity6();
  // Stays the identity when both frames agree. For an ICRF orbit in an ecliptic run, m1 is the
  // transposed block and m2 the forward one; for an ecliptic orbit in an ICRF run, m1 is the
  // forward block and m2 the identity.
  Matrix6 m1 = identity6();
  if (input == Frame::EclipticJ2000 && frame == Frame::ICRF) m1 = ecliptic_to_icrf_block(false);
  if (input == Frame::ICRF && frame == Frame::EclipticJ2000) m1 = ecliptic_to_icrf_block(true);

  const std::uint64_t budget = config.max_light_time_iterations;
  const double tolerance = config.light_time_tolerance_days;

  RadarGeneration out;
  out.covariance = orbit.cartesian.covariance;
  out.frame = input;
  out.predictions.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RadarRequest& request = requests[i];
    const double t_rx = receive_tdb[i];
    // The receive epoch is fixed, so one lookup serves the whole down leg. It precedes the
    // iteration, so an unknown receiver is reported even when the budget is zero.
    auto receiver = request.receiver.locate(TimeScale::TDB, data, t_rx);
    if (!receiver.ok()) return err(Error::light_time_text(receiver.error().to_string()));
    const std::array<double, 3> r_rx = receiver.value().position();

    // 6.2 The down leg.
    double t_b = t_rx;
    // With a budget of 0 the loop is skipped and this infinity reaches the error message as the
    // last change.
    double change = std::numeric_limits<double>::infinity();
    bool converged = false;
    // For an object 0.1 au away moving at 0.01 au/day, the first step shifts t_b by about 5.8e-4
    // day, the second by at most about 3e-8 and the third by about 2e-12, so a tolerance of 1e-10
    // day is met at the third.
    for (std::uint64_t k = 0; k < budget; ++k) {
      auto s = trajectory.icrf_state_at(t_b);
      if (!s.ok()) return err(std::move(s).error());
      const double t_new = t_rx - distance(s.value(), r_rx) / kSpeedOfLightAuPerDay;
      change = std::abs(t_new - t_b);
      t_b = t_new;
      // The comparison is strict and false for NaN, so a NaN change or a zero tolerance uses up
      // the budget and ends as not converged.
      if (change < tolerance) {
        converged = true;
        break;
      }
    }
    if (!converged) return err(Error::aberration(LightTimeError::not_converged(budget, change)));

    // 6.3 The bounce state.
    auto bounce_state = trajectory.icrf_state_at(t_b);
    // The state is read again because the loop's last one was taken at the epoch before the final
    // update of t_b.
    if (!bounce_state.ok()) return err(std::move(bounce_state).error());
    const std::array<double, 6>& bounce = bounce_state.value();

    // 6.4 The up leg.
    double t_tx = t_b;
    change = std::numeric_limits<double>::infinity();
    // Must be reset: the `true` left by the down leg would hide an up leg that ran out of
    // iterations.
    converged = false;
    for (std::uint64_t k = 0; k < budget; ++k) {
      // Here the bounce point is fixed and the station moves, so the transmitter is located anew
      // at each trial epoch.
      auto transmitter = request.transmitter.locate(TimeScale::TDB, data, t_tx);
      if (!transmitter.ok()) return err(Error::light_time_text(transmitter.error().to_string()));
      const double t_new = t_b - distance(bounce, transmitter.value().position()) / kSpeedOfLightAuPerDay;
      change = std::abs(t_new - t_tx);
      t_tx = t_new;
      if (change < tolerance) {
        converged = true;
        break;
      }
    }
    if (!converged) return err(Error::aberration(LightTimeError::not_converged(budget, change)));

    // 6.5-6.6 The transition matrix from the input frame's initial state to
    // the ICRF bounce state.
    const std::optional<CovarianceAndStm> mapped =
        handle ? handle->covariance_and_stm_at(t_b, frame, Origin::ssb()) : std::nullopt;
    // An orbit without covariance ends here. So does a null `handle`, which is why the later use
    // of `handle` needs no check of its own.
    if (!mapped) {
      return err(Error::light_time_text("no state-transition matrix at the bounce epoch (does the orbit carry "
                                        "covariance?)"));
    }
    // Applied from right to left: input frame to propagation frame, initial epoch to bounce epoch,
    // then to ICRF. Thus phi[k][j] is the partial of ICRF bounce component k by input component j.
    const Matrix6 phi = mat6_mul(mat6_mul(m2, mapped->stm), m1);

    // 6.7 The stations at their final epochs: the receiver at the request's
    // own epoch and scale.
    auto transmitter = request.transmitter.locate(TimeScale::TDB, data, t_tx);
    // Located once more since the up leg's last lookup used the epoch before its final update.
    if (!transmitter.ok()) {
      return err(Error::light_time_text(
          text::format("radar station resolution failed: {}", transmitter.error().to_string())));
    }
    auto receiver_final = request.receiver.locate(request.epoch.scale, data, request.epoch.mjd);
    if (!receiver_final.ok()) {
      return err(Error::light_time_text(
          text::format("radar station resolution failed: {}", receiver_final.error().to_string())));
    }

    // 6.8 The Sun, for the relativistic delay.
    const auto sun_km = data.spk->relative_state(10, 0, t_b);
    // The position arrives in kilometres and is divided by kAuKm to match the states in au.
    // Wrapped as constant jets, the Sun contributes no gradient.
    if (!sun_km.ok()) return err(Error::spk(sun_km.error()));
    const JetPosition<Jet> sun{Jet(sun_km.value().x / kAuKm), Jet(sun_km.value().y / kAuKm),
                               Jet(sun_km.value().z / kAuKm)};

    // 6.9 The echo, differentiated by the bounce state.
    JetState<Jet> b{};
    JetState<Jet> tx{};
    JetState<Jet> rx{};
    const std::array<double, 6> tx_state = observer_state(transmitter.value());
    const std::array<double, 6> rx_state = observer_state(receiver_final.value());
    for (int k = 0; k < 6; ++k) {
      // Only the bounce state is seeded as variables, one per component. The stations enter as
      // constants, so the gradients below are by the bounce state alone.
      b[k] = Jet::variable(bounce[k], k);
      tx[k] = Jet(tx_state[k]);
      rx[k] = Jet(rx_state[k]);
    }
    const RadarObservables<Jet> echo = light_time_geometry(request.frequency, b, tx, rx, sun);
    std::array<double, 6> g_delay{};
    std::array<double, 6> g_doppler{};
    for (int k = 0; k < 6; ++k) {
      g_delay[k] = echo.delay.c[Jet::grad_offset + k];
      g_doppler[k] = echo.doppler.c[Jet::grad_offset + k];
    }

    // 6.10-6.11 The rows by the initial state, and over the wide layout.
    RadarPrediction p;
    // The chain rule as a row times a matrix: entry j sums g[k] * phi[k][j] over the six bounce
    // components, giving the partial by input component j.
    for (std::size_t j = 0; j < 6; ++j) {
      double d = 0.0, f = 0.0;
      for (std::size_t k = 0; k < 6; ++k) {
        d += g_delay[k] * phi[k][j];
        f += g_doppler[k] * phi[k][j];
      }
      p.jacobian[0][j] = d;
      p.jacobian[1][j] = f;
    }
    if (const auto wide = handle->wide_jacobian_at(t_b, frame, Origin::ssb())) {
      // Uses the same pair of frames as `phi`, so the first six wide columns repeat the jacobian
      // up to rounding. The width is 6 for a state-only run and 9 when A1 to A3 are carried too.
      const WideRows blocks = ecliptic_rotation_blocks(input, frame, wide->matrix, static_cast<int>(wide->width));
      p.wide.rows = radar_wide_jacobian_rows(g_delay, g_doppler, blocks);
      p.wide.width = wide->width;
      p.wide.present = true;
    }
    p.receive_epoch_tdb = t_rx;
    p.transmit_epoch_tdb = t_tx;
    p.bounce_epoch_tdb = t_b;
    // Taken from the kernel and not from t_rx - t_tx: near MJD 56300 a double resolves only
    // 7.3e-12 day, about 6e-7 s, and the difference would lack the relativistic delay.
    p.delay = echo.delay.value();
    p.doppler = echo.doppler.value();
    out.predictions.push_back(p);
  }

  // 7. One series per (transmitter, receiver) code pair, in code order.
  std::map<std::pair<std::string, std::string>, SeriesColumns> pairs;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The map sorts by transmitter, then receiver, while epochs keep request order. Requests
    // 253-253, 251-253, 253-251, 253-253 give the series 251-253 (request 1), 253-251 (request 2)
    // and 253-253 (requests 0 and 3).
    SeriesColumns& s = pairs[{requests[i].transmitter.code_string(), requests[i].receiver.code_string()}];
    s.epochs.push_back(out.predictions[i].receive_epoch_tdb);
    s.jacobians.emplace_back(out.predictions[i].jacobian);
    s.wide.push_back(out.predictions[i].wide);
  }
  out.series.reserve(pairs.size());
  for (auto& [key, s] : pairs) {
    // The columns are moved out of the map, its const keys are copied. The three columns grew
    // together above, so the length checks cannot throw here.
    out.series.push_back(make_radar_sensitivity(orbit.orbit_id, key.first, key.second, std::move(s.epochs),
                                                std::move(s.jacobians), std::move(s.wide), orbit.object_id, input));
  }
  return out;
}

Result<RadarGeneration, EphemerisGenerationError> generate_radar_checked(const BuiltSystem& system,
                                                                         const Orbits& orbits,
                                                                         std::span<const RadarRequest> requests,
                                                                         const EphemerisData& data,
                                                                         const EphemerisConfig& config) {
  // Compares the frame, force model and encounter divisor the system was built for with those of
  // the configuration, before the orbits or requests are looked at. A mismatch comes back as a
  // propagation error.
  const auto checked = system.check_request(config.frame, config.force_model, config.encounter_timescale_divisor());
  if (!checked.ok()) return err(Error::propagation(checked.error()));
  if (auto refused = unrotatable_frame(system.frame(), "radar generation")) return err(Error::propagation(*refused));
  return generate_radar(orbits, requests, system.system_share(), data, config);
}

}  // namespace trelline
