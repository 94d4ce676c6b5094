// The fit's shared trajectory and its light times, on the DE405 store with
// the real observatory codes: the window rule's table, Apophis near its
// 2013 apparition propagated once for optical observers at real stations
// and Goldstone echoes, every light-time equation re-checked with the
// object and the stations placed again here, and the failures' texts.
#include "trelline/fit_trajectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using ephemeris_fixture::store;

constexpr double c = kSpeedOfLightAuPerDay;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double mu = kSunGmAu3PerDay2;
// The mean obliquity of J2000, 84381.448 arcseconds.
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;

// The fit's light-time settings.
constexpr double kTolerance = 1e-13;
constexpr std::uint64_t kIterations = 8;

Epoch utc(const std::string& iso) {
  auto e = Epoch::from_iso_utc(iso);
  if (!e.ok()) throw std::runtime_error(iso);
  return e.value();
}

Coordinates cartesian(double mjd, const Vector6& s) {
  Coordinates out;
  out.t = Epoch::from_mjd_tdb(mjd);
  out.origin = Origin::sun();
  out.elements = s;
  return out;
}

Orbits batch(const std::vector<Coordinates>& orbits) {
  std::vector<std::string> ids;
  for (std::size_t k = 0; k < orbits.size(); ++k) ids.push_back(text::format("orbit{}", k));
  auto r = Orbits::from_coordinates(ids, orbits);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// An observer at a bare barycentric ICRF position (no station behind it).
Observer at_position(Epoch epoch, const std::array<double, 3>& r, const char* code = "500") {
  CartesianCoordinates s{epoch, r[0], r[1], r[2], 0.0, 0.0, 0.0, Frame::ICRF, Origin::ssb()};
  return Observer{std::nullopt, s, {code[0], code[1], code[2]}};
}

Observer station(const char* code, Epoch epoch) {
  auto o = ObservatoryRegistry::observer_state(code, epoch, store());
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

bool same_observer(const Observer& a, const Observer& b) {
  return a.night == b.night && a.coordinates == b.coordinates && a.code == b.code;
}

ObserverSite site(const char* code) { return ObserverSite{ObserverSite::Code{code}}; }

RadarRequest echo(const char* tx, const char* rx, Epoch epoch, double frequency = 8560e6) {
  return RadarRequest{site(tx), site(rx), epoch, frequency};
}

EphemerisConfig fit_config(Frame frame) {
  EphemerisConfig config;
  config.frame = frame;
  config.max_light_time_iterations = kIterations;
  config.light_time_tolerance_days = kTolerance;
  return config;
}

// Apophis (solution 199, its transverse force kept) as a barycentric ICRF
// state with its covariance on 2012-12-31 TDB, so that the trials here
// integrate for days, not years.
constexpr double kT0 = 56292.0;
const Coordinates& near_apophis() {
  static const Coordinates out = [] {
    const testing_fixture::Apophis a = testing_fixture::apophis_199();
    Coordinates start = a.orbit;
    start.extended_covariance.reset();
    Orbits o = batch({start});
    NonGravParams p = a.nongrav;
    p.covariance.reset();
    o.set_non_grav_params(0, p);
    EphemerisConfig config;
    auto r = propagate_batch(o, {Epoch::from_mjd_tdb(kT0)}, ephemeris_fixture::system().system_share(),
                             config.propagation_config());
    if (!r.ok()) throw std::runtime_error(r.error().message());
    const CartesianCoordinates& s = r.value().states.coordinates().at(0);
    Coordinates c;
    c.t = Epoch::from_mjd_tdb(kT0);
    c.origin = Origin::ssb();
    c.frame = Frame::ICRF;
    c.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
    c.covariance = r.value().states.covariances().at(0);
    if (!c.covariance) throw std::runtime_error("no mapped covariance");
    return c;
  }();
  return out;
}

// The object's barycentric ICRF state at t, placed here without the
// library's helpers: the segment's state about its central body, the body
// from the kernels, then the obliquity rotation of an ecliptic run.
std::array<double, 6> object_at(const DenseTrajectory<double>& t, Frame frame, double mjd) {
  const auto s = t.interpolate(mjd);
  if (!s) throw std::runtime_error(text::format("no state at {}", mjd));
  std::array<double, 6> x{s->position[0], s->position[1], s->position[2],
                          s->velocity[0], s->velocity[1], s->velocity[2]};
  if (s->central_body) {
    const auto b = store().spk->relative_state(s->central_body->naif_id(), 0, mjd);
    if (!b.ok()) throw std::runtime_error("central body");
    std::array<double, 6> body{b->x / kAuKm, b->y / kAuKm, b->z / kAuKm,
                               b->vx * 86400.0 / kAuKm, b->vy * 86400.0 / kAuKm, b->vz * 86400.0 / kAuKm};
    if (frame == Frame::EclipticJ2000) {
      // ICRF to ecliptic: y' = y cos e + z sin e, z' = -y sin e + z cos e.
      for (int k : {0, 3}) {
        const double y = body[k + 1], z = body[k + 2];
        body[k + 1] = kCosEps * y + kSinEps * z;
        body[k + 2] = -kSinEps * y + kCosEps * z;
      }
    }
    for (int k = 0; k < 6; ++k) x[k] += body[k];
  }
  if (frame == Frame::EclipticJ2000) {
    for (int k : {0, 3}) {
      const double y = x[k + 1], z = x[k + 2];
      x[k + 1] = kCosEps * y - kSinEps * z;
      x[k + 2] = kSinEps * y + kCosEps * z;
    }
  }
  return x;
}

double distance(const std::array<double, 6>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// Optical observers at real stations through the first half of January
// 2013, when Apophis was 0.1 au from the Earth.
std::vector<Observer> optical_observers() {
  const char* rows[][2] = {
      {"568", "2013-01-01T08:10:11Z"}, {"G96", "2013-01-02T11:00:00Z"}, {"I41", "2013-01-03T09:45:30Z"},
      {"F51", "2013-01-04T13:20:00Z"}, {"703", "2013-01-05T07:05:00Z"}, {"500", "2013-01-06T00:00:00Z"},
      {"691", "2013-01-08T10:30:00Z"}, {"309", "2013-01-09T04:12:00Z"}, {"J04", "2013-01-10T22:00:00Z"},
  };
  std::vector<Observer> out;
  for (const auto& r : rows) out.push_back(station(r[0], utc(r[1])));
  return out;
}

// Goldstone echoes, monostatic and received at DSS-13, in UTC.
std::vector<RadarRequest> goldstone_echoes() {
  return {echo("253", "253", utc("2013-01-03T18:30:00Z")), echo("253", "253", utc("2013-01-06T17:00:00Z"), 0.0),
          echo("253", "257", utc("2013-01-09T19:45:00Z"))};
}

SharedTrajectory propagate_ok(const Orbits& orbits, std::span<const Observer> observers,
                              std::span<const RadarRequest> radar, Frame frame,
                              std::optional<PropagationWindow> window = std::nullopt) {
  auto r = propagate_shared_trajectory(orbits, observers, radar, window, store(), fit_config(frame));
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

std::string message_of(const Result<std::vector<ObserverStateRecord>, EphemerisGenerationError>& r) {
  return r.ok() ? std::string("(succeeded)") : r.error().message();
}

// --- the window -----------------------------------------------------------------

TEST(SharedTrajectoryWindow, LeadsTheFirstEpochByThreeLightCrossingsOfTheOrbit) {
  const Observer first = at_position(Epoch::from_mjd_tdb(60000.0), {1, 0, 0});
  const Observer last = at_position(Epoch::from_mjd_tdb(60010.0), {1, 0, 0});
  const Observer nan = at_position(Epoch::from_mjd_tdb(kNaN), {1, 0, 0});
  const std::vector<Observer> both{last, nan, first};
  // At aphelion of a = 2, e = 0.25: Q = 2.5.
  const Coordinates bound = cartesian(60000.0, {2.5, 0, 0, 0, std::sqrt(mu * (2.0 / 2.5 - 1.0 / 2.0)), 0});
  // Unbound at 5000 au: Q = 5010, capped at 1000.
  const Coordinates distant = cartesian(60000.0, {5000, 0, 0, 0, 1, 0});
  // A circular orbit at 0.01 au would lead by 0.0199 day: the floor holds.
  const Coordinates close = cartesian(60000.0, {0.01, 0, 0, 0, std::sqrt(mu / 0.01), 0});
  // A state that is not a number counts as the farthest orbit.
  const Coordinates nowhere = cartesian(60000.0, {kNaN, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    const Coordinates& orbit;
    double lead;      // days
    const char* start;  // printed to six decimals
  };
  const Case cases[] = {
      {"aphelion 2.5 au", bound, 3.0 * 4.0 / c, "59999.930694"},
      {"Q at least 1000 au", distant, 3.0 * 1001.5 / c, "59982.647455"},
      {"very close", close, 0.05, "59999.950000"},
      {"NaN state", nowhere, 3.0 * 1001.5 / c, "59982.647455"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto w = shared_trajectory_window(both, {}, k.orbit);
    ASSERT_TRUE(w);
    // 1e-9 day: the aphelion comes through the energy and the square root
    // of the eccentricity, a few ulps of 2.5 au, and 60000 carries 1e-11.
    EXPECT_NEAR(w->start, 60000.0 - k.lead, 1e-9);
    EXPECT_EQ(text::format("{:.6}", w->start), k.start);
    EXPECT_EQ(w->end, 60010.0);
  }
  EXPECT_EQ(text::format("{:.3}", 3.0 * 1001.5 / c), "17.353");
}

TEST(SharedTrajectoryWindow, RadarReceiveEpochsCountAfterTheObserversAndAloneToo) {
  const Coordinates orbit = cartesian(60000.0, {2.5, 0, 0, 0, std::sqrt(mu * (2.0 / 2.5 - 1.0 / 2.0)), 0});
  const double lead = 3.0 * 4.0 / c;
  const std::vector<RadarRequest> radar{echo("253", "253", Epoch::from_mjd_tdb(60020.0)),
                                        echo("253", "253", Epoch::from_mjd_tdb(kNaN)),
                                        echo("253", "253", Epoch::from_mjd_tdb(59990.0))};
  const auto alone = shared_trajectory_window({}, radar, orbit);
  ASSERT_TRUE(alone);
  EXPECT_NEAR(alone->start, 59990.0 - lead, 1e-9);
  EXPECT_EQ(alone->end, 60020.0);

  const std::vector<Observer> optical{at_position(Epoch::from_mjd_tdb(60005.0), {1, 0, 0})};
  const auto mixed = shared_trajectory_window(optical, radar, orbit);
  ASSERT_TRUE(mixed);
  EXPECT_NEAR(mixed->start, 59990.0 - lead, 1e-9);
  EXPECT_EQ(mixed->end, 60020.0);

  // A UTC receive epoch counts on the TDB scale.
  const Epoch received = utc("2013-01-03T18:30:00Z");
  const std::vector<RadarRequest> one{echo("253", "253", received)};
  const auto w = shared_trajectory_window({}, one, orbit);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->end, received.mjd_tdb());
  EXPECT_NE(w->end, received.mjd);

  const std::vector<RadarRequest> infinite{echo("253", "253", Epoch::from_mjd_tdb(kInf))};
  const std::vector<Observer> nan{at_position(Epoch::from_mjd_tdb(kNaN), {1, 0, 0})};
  EXPECT_FALSE(shared_trajectory_window({}, {}, orbit));
  EXPECT_FALSE(shared_trajectory_window(nan, {}, orbit));
  EXPECT_FALSE(shared_trajectory_window(optical, infinite, orbit));
}

// --- the propagation --------------------------------------------------------------

TEST(SharedTrajectory, NoRequestWithoutAWindowIsRefusedAndAWindowAloneSuffices) {
  const Orbits orbits = batch({near_apophis()});
  auto none = propagate_shared_trajectory(orbits, {}, {}, std::nullopt, store(), fit_config(Frame::ICRF));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "aberration error: propagation failed during light-time correction: propagate_shared_trajectory requires "
            "at least one observer or radar request");
  EXPECT_EQ(none.error().kind(), EphemerisGenerationError::Kind::Aberration);

  // The orbit's epoch lies inside the window, so the run covers exactly it.
  const PropagationWindow window{kT0 - 1.5, kT0 + 4.25};
  const SharedTrajectory run = propagate_ok(orbits, {}, {}, Frame::ICRF, window);
  // 1e-9 day: the integrator lands on its targets to rounding of the epoch.
  EXPECT_NEAR(run.window.start, window.start, 1e-9);
  EXPECT_NEAR(run.window.end, window.end, 1e-9);
  EXPECT_EQ(run.window.start, run.trajectory.plain.t_first());
  EXPECT_EQ(run.window.end, run.trajectory.plain.t_last());
}

TEST(SharedTrajectory, AGivenWindowIsUsedUnchangedEvenWhenObservationsLieOutsideIt) {
  const Orbits orbits = batch({near_apophis()});
  const std::vector<Observer> observers = optical_observers();
  const PropagationWindow window{kT0, kT0 + 2.0};
  const SharedTrajectory run = propagate_ok(orbits, observers, {}, Frame::ICRF, window);
  EXPECT_NEAR(run.window.end, kT0 + 2.0, 1e-9);  // the observers reach to 2013-01-10
  // The last observer is outside the run: its light time has no state.
  const auto r = observer_states_for_fit(run.trajectory.plain, observers, {}, kTolerance, false, store(), kIterations);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("trajectory out of coverage"), std::string::npos) << r.error().message();
}

TEST(SharedTrajectory, CoversEveryRequestKeepsTheObservableHandleAndItsStartCovariance) {
  const Orbits orbits = batch({near_apophis()});
  const std::vector<Observer> observers = optical_observers();
  const std::vector<RadarRequest> radar = goldstone_echoes();
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(static_cast<int>(frame));
    const SharedTrajectory run = propagate_ok(orbits, observers, radar, frame);
    const auto expected = shared_trajectory_window(observers, radar, near_apophis());
    ASSERT_TRUE(expected);
    // The orbit's epoch precedes the derived window, so the run covers
    // from the epoch to the window's end; that span is the hint.
    ASSERT_LT(kT0, expected->start);
    EXPECT_EQ(run.window.start, kT0);
    EXPECT_NEAR(run.window.end, expected->end, 1e-9);
    EXPECT_EQ(run.window.start, run.trajectory.plain.t_first());
    EXPECT_EQ(run.window.end, run.trajectory.plain.t_last());
    ASSERT_NE(run.trajectory.observable, nullptr);
    const ObservableTrajectory& handle = *run.trajectory.observable;
    EXPECT_EQ(handle.width(), 6);
    EXPECT_EQ(handle.frame().frame, frame);
    // The handle's jet variables are the Cartesian start state in the
    // integration frame, so its covariance is the orbit's, rotated.
    const Matrix6& p = *near_apophis().covariance;
    const PaddedCovariance& kept = handle.initial_covariance();
    EXPECT_EQ(kept.width, 6u);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // The rotation about x leaves the x and vx rows alone; in ICRF
        // nothing turns. 1e-12 relative: at most one rotation's rounding.
        const bool unturned = frame == Frame::ICRF || ((i == 0 || i == 3) && (j == 0 || j == 3));
        if (unturned) EXPECT_NEAR(kept.matrix[i][j], p[i][j], 1e-12 * std::sqrt(p[i][i] * p[j][j])) << i << j;
      }
    }
  }
}

TEST(SharedTrajectory, ABatchOfSeveralOrbitsPropagatesOnlyItsFirst) {
  // The second orbit could not be propagated at all.
  const Coordinates broken = cartesian(kT0, {kNaN, kNaN, kNaN, 0, 0, 0});
  const std::vector<Observer> observers = optical_observers();
  const SharedTrajectory alone = propagate_ok(batch({near_apophis()}), observers, {}, Frame::EclipticJ2000);
  const SharedTrajectory first = propagate_ok(batch({near_apophis(), broken}), observers, {}, Frame::EclipticJ2000);
  EXPECT_EQ(first.window.start, alone.window.start);
  EXPECT_EQ(first.window.end, alone.window.end);
  for (double t : {kT0 + 0.5, kT0 + 3.25, kT0 + 9.0}) {
    const auto a = alone.trajectory.plain.interpolate(t);
    const auto b = first.trajectory.plain.interpolate(t);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->position, b->position);
    EXPECT_EQ(a->velocity, b->velocity);
  }
  // The broken orbit first fails the whole call.
  auto failed = propagate_shared_trajectory(batch({broken, near_apophis()}), observers, {}, std::nullopt, store(),
                                            fit_config(Frame::EclipticJ2000));
  EXPECT_FALSE(failed.ok());
}

TEST(SharedTrajectory, ForceParametersGoAlongAndAWideCarrierDoesNot) {
  const std::vector<Observer> observers = optical_observers();
  Orbits with = batch({near_apophis()});
  NonGravParams strong;
  strong.a2 = -1e-11;  // fifty times Apophis's own, so that it shows in ten days
  with.set_non_grav_params(0, strong);
  const SharedTrajectory pushed = propagate_ok(with, observers, {}, Frame::ICRF);
  const SharedTrajectory free = propagate_ok(batch({near_apophis()}), observers, {}, Frame::ICRF);
  const auto a = pushed.trajectory.plain.interpolate(kT0 + 9.0);
  const auto b = free.trajectory.plain.interpolate(kT0 + 9.0);
  ASSERT_TRUE(a && b);
  // A transverse 1e-11 au/day^2 over nine days moves the object by about
  // a t^2 / 2 = 4e-10 au; 1e-11 au is far above the integrator's noise.
  EXPECT_GT(std::hypot(a->position[0] - b->position[0], a->position[1] - b->position[1],
                       a->position[2] - b->position[2]),
            1e-11);
}

TEST(SharedTrajectory, APrebuiltSystemMustMatchTheSettingsAndThenGivesTheSameRun) {
  const Orbits orbits = batch({near_apophis()});
  const std::vector<Observer> observers = optical_observers();
  const EphemerisConfig ecliptic = fit_config(Frame::EclipticJ2000);
  auto mismatch = propagate_shared_trajectory(orbits, observers, {}, std::nullopt, ephemeris_fixture::system(),
                                              ecliptic);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), EphemerisGenerationError::Kind::Propagation);
  EXPECT_NE(mismatch.error().message().find("BuiltSystem key mismatch"), std::string::npos)
      << mismatch.error().message();

  auto prebuilt = propagate_shared_trajectory(orbits, observers, {}, std::nullopt,
                                              ephemeris_fixture::system(Frame::EclipticJ2000), ecliptic);
  ASSERT_TRUE(prebuilt.ok()) << prebuilt.error().message();
  const SharedTrajectory own = propagate_ok(orbits, observers, {}, Frame::EclipticJ2000);
  EXPECT_EQ(prebuilt->window.start, own.window.start);
  EXPECT_EQ(prebuilt->window.end, own.window.end);
  const auto a = prebuilt->trajectory.plain.interpolate(kT0 + 5.0);
  const auto b = own.trajectory.plain.interpolate(kT0 + 5.0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->position, b->position);
}

TEST(SharedTrajectory, FailuresOfTheSystemTheOrbitAndTheRunAreReturned) {
  const std::vector<Observer> observers = optical_observers();
  // 150 km from the Earth's centre: the run stops at the overlap and keeps
  // no trajectory.
  Coordinates buried = cartesian(kT0, {1e-6, 0, 0, 0, 0, 0});
  buried.origin = Origin::earth();
  auto overlap = propagate_shared_trajectory(batch({buried}), observers, {}, std::nullopt, store(),
                                             fit_config(Frame::EclipticJ2000));
  ASSERT_FALSE(overlap.ok());
  const std::string lost =
      "aberration error: propagation failed during light-time correction: shared ephemeris propagation produced no "
      "dense trajectory";
  EXPECT_EQ(overlap.error().message().substr(0, lost.size()), lost) << overlap.error().message();
  EXPECT_NE(overlap.error().message().find("overlaps perturber"), std::string::npos) << overlap.error().message();

  Coordinates keplerian = cartesian(kT0, {-1.0, 0.5, 0.1, 0.2, 0.3, 0.4});
  keplerian.representation = Representation::Keplerian;
  auto transform = propagate_shared_trajectory(batch({keplerian}), observers, {}, std::nullopt, store(),
                                               fit_config(Frame::ICRF));
  ASSERT_FALSE(transform.ok());
  const std::string named = "propagation error: Transform error for 'orbit0': ";
  EXPECT_EQ(transform.error().message().substr(0, named.size()), named)
      << transform.error().message();

  // No constant rotation takes ITRF93 or Galactic states to the sky: both
  // entries refuse before anything is built.
  for (Frame frame : {Frame::ITRF93, Frame::Galactic}) {
    auto own = propagate_shared_trajectory(batch({near_apophis()}), observers, {}, std::nullopt, store(),
                                           fit_config(frame));
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error().message(),
              text::format("propagation error: Not implemented: the shared fit trajectory in the {} frame: only ICRF "
                           "and EclipticJ2000 integrations can be rotated to the sky",
                           frame));
    auto prebuilt = propagate_shared_trajectory(batch({near_apophis()}), observers, {}, std::nullopt,
                                                ephemeris_fixture::system(), fit_config(frame));
    ASSERT_FALSE(prebuilt.ok());
    EXPECT_EQ(prebuilt.error().message(), own.error().message());
  }
  // The store holds no Mercury field for the Full tier: the build's own
  // error comes back as the propagation error it is.
  EphemerisConfig full = fit_config(Frame::ICRF);
  full.force_model = ForceModelTier::Full;
  auto build = propagate_shared_trajectory(batch({near_apophis()}), observers, {}, std::nullopt, store(), full);
  ASSERT_FALSE(build.ok());
  EXPECT_EQ(build.error().message().substr(0, 38), "propagation error: System build error:") << build.error().message();

  const Orbits none = batch({});
  EXPECT_THROW((void)propagate_shared_trajectory(none, observers, {}, std::nullopt, store(), fit_config(Frame::ICRF)),
               FatalError);
}

// --- the light times --------------------------------------------------------------

class FitLightTimes : public ::testing::TestWithParam<Frame> {};

TEST_P(FitLightTimes, OpticalLightTimesSolveTheRetardedDistanceEquation) {
  const Frame frame = GetParam();
  const std::vector<Observer> observers = optical_observers();
  const SharedTrajectory run = propagate_ok(batch({near_apophis()}), observers, {}, frame);
  auto r = observer_states_for_fit(run.trajectory.plain, observers, {}, kTolerance, frame == Frame::EclipticJ2000,
                                   store(), kIterations);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), observers.size());
  for (std::size_t i = 0; i < observers.size(); ++i) {
    const ObserverStateRecord& rec = (*r)[i];
    SCOPED_TRACE(std::string(observers[i].code.data(), 3));
    ASSERT_FALSE(rec.is_radar());
    const ObserverStateRecord::Optical& o = *rec.optical();
    EXPECT_TRUE(same_observer(o.observer, observers[i]));
    const double t = observers[i].coordinates.t.mjd_tdb();
    EXPECT_EQ(rec.epoch, t - o.light_time);
    // Apophis was 0.1 au away: a light time near 5.8e-4 day.
    EXPECT_GT(o.light_time, 1e-4);
    EXPECT_LT(o.light_time, 2e-3);
    const double d = distance(object_at(run.trajectory.plain, frame, rec.epoch), observers[i].position());
    // 1e-13 day: the iteration stops once Newton moves tau by less than
    // that, and Newton's next error is of order (v/c) times its square.
    EXPECT_NEAR(d / c, o.light_time, 1e-13);

    // The record is what the observable handle and the cache evaluate.
    EXPECT_EQ(rec.fit_geometry().evaluation_epoch_mjd_tdb(), rec.epoch);
    const auto value = run.trajectory.observable->observable(frame, Frame::ICRF, Origin::ssb(), *store().spk,
                                                             rec.observation_geometry());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->epoch, rec.epoch);
    const auto& timing = std::get<OpticalTiming>(value->timing);
    EXPECT_EQ(timing.light_time, o.light_time);
  }
}

TEST_P(FitLightTimes, RadarEpochsSatisfyBothLegsWithStationsPlacedAgain) {
  const Frame frame = GetParam();
  const std::vector<RadarRequest> radar = goldstone_echoes();
  const SharedTrajectory run = propagate_ok(batch({near_apophis()}), {}, radar, frame);
  auto r = observer_states_for_fit(run.trajectory.plain, {}, radar, kTolerance, frame == Frame::EclipticJ2000,
                                   store(), kIterations);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), radar.size());
  const char* receivers[] = {"253", "253", "257"};
  for (std::size_t j = 0; j < radar.size(); ++j) {
    SCOPED_TRACE(j);
    const ObserverStateRecord& rec = (*r)[j];
    ASSERT_TRUE(rec.is_radar());
    const ObserverStateRecord::Radar& g = *rec.radar();
    const double t_rx = radar[j].epoch.mjd_tdb();
    EXPECT_EQ(g.receive_epoch, t_rx);
    EXPECT_EQ(rec.epoch, t_rx - g.down_light_time);
    EXPECT_EQ(g.transmit_epoch, rec.epoch - g.up_light_time);
    EXPECT_EQ(g.frequency, radar[j].frequency);

    // Both legs, with the object and both stations placed again here.
    const std::array<double, 6> bounce = object_at(run.trajectory.plain, frame, rec.epoch);
    const Observer rx = station(receivers[j], Epoch::from_mjd_tdb(t_rx));
    const Observer tx = station("253", Epoch::from_mjd_tdb(g.transmit_epoch));
    // 1e-12 day: each leg stops once it moves by less than 1e-13 day and
    // a step shrinks the next by v/c (1e-4), far below that.
    EXPECT_NEAR(g.down_light_time, distance(bounce, rx.position()) / c, 1e-12);
    EXPECT_NEAR(g.up_light_time, distance(bounce, tx.position()) / c, 1e-12);
    // The epochs differ by the legs to within their own spacing: MJD
    // doubles near 56300 lie 7.3e-12 day apart.
    const double ulp = std::nextafter(t_rx, kInf) - t_rx;
    EXPECT_NEAR(t_rx - rec.epoch, g.down_light_time, ulp);
    EXPECT_NEAR(rec.epoch - g.transmit_epoch, g.up_light_time, ulp);
    // Two-way: 0.1 au out and back is about 100 s.
    EXPECT_NEAR((g.up_light_time + g.down_light_time) * 86400.0, 100.0, 15.0);

    // The stations at their final epochs: the receiver at the request's
    // own epoch and scale, the transmitter at t_tx, with its acceleration.
    EXPECT_TRUE(same_observer(g.receiver, station(receivers[j], radar[j].epoch)));
    EXPECT_EQ(g.receiver.coordinates.t, radar[j].epoch);
    EXPECT_TRUE(same_observer(g.transmitter, tx));
    const auto acc = ground_station_acceleration(tx, store());
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(g.transmitter_acceleration.acceleration, acc->acceleration);
    EXPECT_EQ(g.transmitter_acceleration.jerk, acc->jerk);
    const auto sun = store().spk->relative_state(10, 0, rec.epoch);
    ASSERT_TRUE(sun.ok());
    EXPECT_EQ(g.sun_position, (std::array<double, 3>{sun->x / kAuKm, sun->y / kAuKm, sun->z / kAuKm}));

    // The record is what the observable handle and the cache evaluate.
    EXPECT_EQ(rec.fit_geometry().evaluation_epoch_mjd_tdb(), rec.epoch);
    const ObservationGeometry geometry = rec.observation_geometry();
    const auto& gr = std::get<ObservationGeometry::Radar>(geometry.kind);
    EXPECT_EQ(gr.transmitter_jerk, acc->jerk);
    EXPECT_EQ(gr.receiver_position, g.receiver.position());
    const auto value =
        run.trajectory.observable->observable(frame, Frame::ICRF, Origin::ssb(), *store().spk, geometry);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->epoch, rec.epoch);
    // 1e-3 s: the handle's delay adds each leg's relativistic term, about
    // 1e-10 day (1e-5 s) times a logarithm, to the same legs.
    EXPECT_NEAR(value->values[0], (g.up_light_time + g.down_light_time) * 86400.0, 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FitLightTimes, ::testing::Values(Frame::ICRF, Frame::EclipticJ2000));

TEST(FitLightTimes, OpticalFirstThenRadarEachInInputOrder) {
  const std::vector<Observer> observers = optical_observers();
  const std::vector<RadarRequest> radar = goldstone_echoes();
  const SharedTrajectory run = propagate_ok(batch({near_apophis()}), observers, radar, Frame::EclipticJ2000);
  auto r = observer_states_for_fit(run.trajectory.plain, observers, radar, kTolerance, true, store(), kIterations);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), observers.size() + radar.size());
  for (std::size_t i = 0; i < observers.size(); ++i) {
    ASSERT_FALSE((*r)[i].is_radar());
    EXPECT_EQ((*r)[i].optical()->observer.code, observers[i].code);
  }
  for (std::size_t j = 0; j < radar.size(); ++j) {
    const ObserverStateRecord& rec = (*r)[observers.size() + j];
    ASSERT_TRUE(rec.is_radar());
    EXPECT_EQ(rec.radar()->receive_epoch, radar[j].epoch.mjd_tdb());
  }

  auto empty = observer_states_for_fit(run.trajectory.plain, {}, {}, kTolerance, true, store(), kIterations);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // No iteration is needed when there is nothing to solve.
  auto empty_zero = observer_states_for_fit(run.trajectory.plain, {}, {}, kTolerance, true, store(), 0);
  ASSERT_TRUE(empty_zero.ok());
  EXPECT_TRUE(empty_zero->empty());
}

// --- uniform motion: closed forms ---------------------------------------------------

using V3 = std::array<double, 3>;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// r(t) = p + v (t - t0) about the barycentre, in one-day segments over
// [from, to].
DenseTrajectory<double> uniform_motion(const V3& p, const V3& v, double t0, double from, double to) {
  std::vector<DenseSegment<double>> segments;
  for (double ts = from; ts < to; ts += 1.0) {
    Gr15Segment<double> g;
    g.t_start = ts;
    g.step = std::min(1.0, to - ts);
    for (int k = 0; k < 3; ++k) {
      g.start_position[k] = p[k] + v[k] * (ts - t0);
      g.start_velocity[k] = v[k];
    }
    segments.emplace_back(g);
  }
  return DenseTrajectory<double>::from_list(std::move(segments));
}

// ICRF to the ecliptic of J2000.
V3 to_ecliptic(const V3& x) {
  return {x[0], kCosEps * x[1] + kSinEps * x[2], -kSinEps * x[1] + kCosEps * x[2]};
}

// The root tau > 0 of c tau = |w - v tau|, w the object's offset from a
// fixed receiver at the receive epoch: (c^2 - v^2) tau^2 + 2 (w.v) tau -
// w^2 = 0, in the form without cancellation for either sign of w.v.
double closed_form_light_time(const V3& w, const V3& v) {
  const double wv = dot(w, v), w2 = dot(w, w), a = c * c - dot(v, v);
  const double root = std::sqrt(wv * wv + a * w2);
  return wv >= 0.0 ? w2 / (wv + root) : (root - wv) / a;
}

// Near MJD 0 (TDB, so no time scale is involved) the epochs t - tau are
// resolved to 1e-17 day; near 60000 their spacing, 7e-12 day, would move a
// fast object by more than the tolerances below.
TEST(FitLightTimesUniformMotion, OpticalLightTimesMatchTheClosedForm) {
  const double t0 = 0.0;
  const double t = 0.3;
  const V3 observer{0.3, -0.9, 0.2};
  struct Case {
    const char* name;
    V3 offset;  // object minus observer at t, au
    V3 v;       // au/day
  };
  const Case cases[] = {
      {"receding 1 au", {1.0, 0.0, 0.0}, {0.02, 0.0, 0.0}},
      {"approaching 1 au", {0.0, 1.0, 0.0}, {0.0, -0.03, 0.0}},
      {"crossing 0.01 au", {0.006, 0.0, 0.008}, {0.01, 0.015, -0.02}},
      {"distant, fast", {3.0, -4.0, 12.0}, {-0.5, 0.4, 1.2}},
  };
  for (bool ecliptic : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (ecliptic ? ", ecliptic" : ", ICRF"));
      V3 p;  // object at t0, ICRF
      for (int i = 0; i < 3; ++i) p[i] = observer[i] + k.offset[i] - k.v[i] * (t - t0);
      // The integration frame's coordinates of the same motion.
      const DenseTrajectory<double> line = ecliptic ? uniform_motion(to_ecliptic(p), to_ecliptic(k.v), t0, t0 - 1, t0 + 2)
                                                    : uniform_motion(p, k.v, t0, t0 - 1, t0 + 2);
      const std::vector<Observer> one{at_position(Epoch::from_mjd_tdb(t), observer)};
      // Three Newton steps suffice even at 1.3 au/day, where a plain
      // fixed-point iteration would need six.
      const auto r = observer_states_for_fit(line, one, {}, kTolerance, ecliptic, store(), 3);
      ASSERT_TRUE(r.ok()) << r.error().message();
      const double tau = (*r)[0].optical()->light_time;
      // 1e-15 day: Newton's last step leaves (v/c) (1e-13)^2, and the
      // segment's polynomial and the rotation round at 1e-16 au.
      EXPECT_NEAR(tau, closed_form_light_time(k.offset, k.v), 1e-15);
      EXPECT_EQ((*r)[0].epoch, t - tau);
    }
  }
}

TEST(FitLightTimesUniformMotion, RadarDownLegMatchesTheClosedFormAndTheUpLegItsEquation) {
  const double t0 = 56300.0;
  const Epoch received = utc("2013-01-08T20:00:00Z");
  const double t_rx = received.mjd_tdb();
  const V3 goldstone = station("253", Epoch::from_mjd_tdb(t_rx)).position();
  const V3 offset{0.05, 0.02, -0.03};
  const V3 v{0.004, -0.011, 0.006};
  V3 p;
  for (int i = 0; i < 3; ++i) p[i] = goldstone[i] + offset[i] - v[i] * (t_rx - t0);
  const DenseTrajectory<double> line = uniform_motion(p, v, t0, t0 - 2, t0 + 12);
  const std::vector<RadarRequest> radar{echo("253", "253", received)};
  const auto r = observer_states_for_fit(line, {}, radar, kTolerance, false, store(), kIterations);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ObserverStateRecord::Radar& g = *(*r)[0].radar();
  // 1e-15 day: the fixed point's last step leaves (v/c) 1e-13.
  EXPECT_NEAR(g.down_light_time, closed_form_light_time(offset, v), 1e-15);
  V3 bounce;
  for (int i = 0; i < 3; ++i) bounce[i] = p[i] + v[i] * ((*r)[0].epoch - t0);
  const V3 tx = station("253", Epoch::from_mjd_tdb(g.transmit_epoch)).position();
  const double up = std::hypot(bounce[0] - tx[0], bounce[1] - tx[1], bounce[2] - tx[2]) / c;
  // 1e-15 day: the station moves 0.02 au/day, so the last 1e-13-day step
  // of t_tx changes the leg by 1e-15 au.
  EXPECT_NEAR(g.up_light_time, up, 1e-15);
}

TEST(FitLightTimesUniformMotion, FasterThanLightMotionTripsTheDivergenceGuard) {
  // Twenty times the speed of light across the line of sight: the first
  // retarded distance is sqrt(1 + 20^2) times the geometric one.
  const double t = 0.3;
  const V3 observer{0.3, -0.9, 0.2};
  const V3 v{0.0, 20.0 * c, 0.0};
  V3 p;
  for (int i = 0; i < 3; ++i) p[i] = observer[i] - v[i] * t;
  p[0] += 1e-3;
  const DenseTrajectory<double> line = uniform_motion(p, v, 0.0, -1.0, 1.0);
  const std::vector<Observer> one{at_position(Epoch::from_mjd_tdb(t), observer)};
  const auto r = observer_states_for_fit(line, one, {}, kTolerance, false, store(), kIterations);
  ASSERT_FALSE(r.ok());
  const std::string prefix =
      "optical observation 0 (station 500) at MJD TDB 0.300000000: light-time diverged after 1 iterations "
      "(propagated distance ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  ASSERT_NE(r.error().light_time_error(), nullptr);
  EXPECT_EQ(r.error().light_time_error()->kind(), LightTimeError::Kind::Diverged);
  EXPECT_EQ(r.error().light_time_error()->iterations(), 1u);
  // 1e-9 relative: the object's place, some 1000 au from the origin, is
  // rounded at 1e-13 au against a geometric distance of 1e-3 au.
  EXPECT_NEAR(r.error().light_time_error()->value(), std::sqrt(401.0), 1e-9 * std::sqrt(401.0));
}

// A run from the orbit's own epoch, kT0, to a day later: an observation at
// kT0 has its state but not the one a light time earlier.
const SharedTrajectory& run_from_epoch() {
  static const SharedTrajectory run = propagate_ok(batch({near_apophis()}), {}, {}, Frame::ICRF,
                                                   PropagationWindow{kT0, kT0 + 1.0});
  return run;
}

TEST(FitLightTimeFailures, IterationBoundsDivergenceAndTolerance) {
  const SharedTrajectory& run = run_from_epoch();
  const DenseTrajectory<double>& plain = run.trajectory.plain;
  const Epoch t = Epoch::from_mjd_tdb(kT0 + 0.5);
  const Observer ground = station("568", t);
  const std::vector<RadarRequest> radar{echo("253", "253", t)};
  struct Case {
    const char* name;
    std::vector<Observer> optical;
    std::vector<RadarRequest> radar;
    double tolerance;
    std::uint64_t bound;
    std::string message;
  };
  const std::string at = "at MJD TDB 56292.500000000: ";
  const Case cases[] = {
      {"bound 0, optical", {ground}, {}, kTolerance, 0,
       "optical observation 0 (station 568) " + at +
           "light-time did not converge in 0 iterations (last |dtau| = inf days)"},
      {"bound 0, radar", {}, radar, kTolerance, 0,
       "radar observation 0 (station 253) " + at + "light-time did not converge in 0 iterations (last |dtau| = inf "
                                                   "days)"},
      {"tolerance 0, optical", {ground}, {}, 0.0, 2,
       "optical observation 0 (station 568) " + at + "light-time did not converge in 2 iterations"},
      {"NaN tolerance, radar", {}, radar, kNaN, 3,
       "radar observation 0 (station 253) " + at + "light-time did not converge in 3 iterations"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = observer_states_for_fit(plain, k.optical, k.radar, k.tolerance, false, store(), k.bound);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EphemerisGenerationError::Kind::Observation);
    EXPECT_EQ(r.error().message().substr(0, k.message.size()), k.message) << r.error().message();
  }
}

TEST(FitLightTimeFailures, CoverageStationsAndAccelerationFailInTheirObservationsContext) {
  const SharedTrajectory& run = run_from_epoch();
  const DenseTrajectory<double>& plain = run.trajectory.plain;
  const Epoch t0 = Epoch::from_mjd_tdb(kT0);
  const std::array<double, 6> object = object_at(plain, Frame::ICRF, kT0);

  // An observer exactly 1 au from the object at the run's first epoch: the
  // first light time is 1/c, and the state it asks for is not there.
  const Observer far = at_position(t0, {object[0], object[1] + 1.0, object[2]}, "F51");
  const auto optical = observer_states_for_fit(plain, std::vector<Observer>{far}, {}, kTolerance, false, store(),
                                               kIterations);
  const std::string prefix =
      "optical observation 0 (station F51) at MJD TDB 56292.000000000: propagation failed during light-time "
      "correction: trajectory out of coverage at MJD TDB ";
  ASSERT_EQ(message_of(optical).substr(0, prefix.size()), prefix) << message_of(optical);
  // The missing epoch printed as a plain number, t - 1/c.
  EXPECT_NEAR(std::strtod(message_of(optical).c_str() + prefix.size(), nullptr), kT0 - 1.0 / c, 1e-9);
  EXPECT_EQ(text::format("{:.7}", 1.0 / c), "0.0057755");

  struct Case {
    const char* name;
    RadarRequest request;
    std::string message;
  };
  const std::string context = "radar observation 0 (station {}) at MJD TDB {:.9}: ";
  const Epoch inside = Epoch::from_mjd_tdb(kT0 + 0.5);
  auto unknown = ObserverSite{ObserverSite::Code{"ZZZ"}}.locate(TimeScale::TDB, store(), inside.mjd);
  ASSERT_FALSE(unknown.ok());
  // A ground site under a space telescope's code: placed like any site,
  // refused where its acceleration is asked for.
  const ObserverSite hubble{ObserverSite::Geodetic{{'2', '5', '0'}, -116.79, 35.43, 1000.0}};
  const Observer hubble_state = hubble.locate(TimeScale::TDB, store(), kT0 + 0.5).value();
  auto refused = ground_station_acceleration(hubble_state, store());
  ASSERT_FALSE(refused.ok());
  const Case cases[] = {
      {"back of the run", echo("253", "253", t0),
       text::format(context, "253", kT0) +
           "propagation failed during light-time correction: trajectory out of coverage at MJD TDB "},
      {"unknown receiver", echo("253", "ZZZ", inside),
       text::format(context, "ZZZ", kT0 + 0.5) + "propagation failed during light-time correction: " +
           unknown.error().to_string()},
      {"unknown transmitter", echo("ZZZ", "253", inside),
       text::format(context, "253", kT0 + 0.5) + "propagation failed during light-time correction: "},
      {"space telescope transmits", RadarRequest{hubble, site("253"), inside, 8560e6},
       text::format(context, "253", kT0 + 0.5) + "propagation failed during light-time correction: " +
           refused.error().to_string()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = observer_states_for_fit(plain, {}, std::vector<RadarRequest>{k.request}, kTolerance, false,
                                           store(), kIterations);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message_of(r).substr(0, k.message.size()), k.message) << message_of(r);
  }
  // Processing stops at the first failure: a good observation after it
  // does not rescue the call, nor does a good one before it.
  const auto second = observer_states_for_fit(plain, std::vector<Observer>{station("568", inside), far}, {},
                                              kTolerance, false, store(), kIterations);
  EXPECT_EQ(message_of(second).substr(0, 36), "optical observation 1 (station F51) ");
}

TEST(FitLightTimeFailures, AnObserverOutsideBarycentricIcrfIsAViolatedContract) {
  const DenseTrajectory<double>& plain = run_from_epoch().trajectory.plain;
  Observer ecliptic = station("568", Epoch::from_mjd_tdb(kT0 + 0.5));
  ecliptic.coordinates.frame = Frame::EclipticJ2000;
  Observer geocentric = station("568", Epoch::from_mjd_tdb(kT0 + 0.5));
  geocentric.coordinates.origin = Origin::earth();
  try {
    (void)observer_states_for_fit(plain, std::vector<Observer>{ecliptic}, {}, kTolerance, false, store(), 8);
    ADD_FAILURE() << "no stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Observer::position requires ICRF state (got ", 0), 0u) << e.what();
  }
  try {
    (void)observer_states_for_fit(plain, std::vector<Observer>{geocentric}, {}, kTolerance, false, store(), 8);
    ADD_FAILURE() << "no stop";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Observer::position requires SSB-relative state (got ", 0), 0u)
        << e.what();
  }
}

}}  // namespace
}  // namespace trelline
