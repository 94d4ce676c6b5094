// Radar predictions: Apophis against the Goldstone delays and Dopplers of its
// 2012-2013 apparition, the echoes against a light-time solution written out
// here, the rows against differences of the same quantity, frames, grouping
// and every refusal.
#include "trelline/radar_generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using ephemeris_fixture::store;

ObserverSite station(const char* code) { return ObserverSite{ObserverSite::Code{code}}; }

Epoch utc(const std::string& iso) {
  auto e = Epoch::from_iso_utc(iso);
  if (!e.ok()) throw std::runtime_error(iso);
  return e.value();
}

RadarRequest request(const char* tx, const char* rx, Epoch epoch, double frequency = 8560e6) {
  return RadarRequest{station(tx), station(rx), epoch, frequency};
}

// The ecliptic-to-ICRF rotation of a state, as a 6x6 block matrix.
Matrix6 ecliptic_to_icrf() {
  Matrix6 m{};
  for (int k : {0, 3}) {
    m[k][k] = 1.0;
    m[k + 1][k + 1] = kCosObliquity;
    m[k + 1][k + 2] = -kSinObliquity;
    m[k + 2][k + 1] = kSinObliquity;
    m[k + 2][k + 2] = kCosObliquity;
  }
  return m;
}

Matrix6 transpose(const Matrix6& a) {
  Matrix6 t{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) t[i][j] = a[j][i];
  }
  return t;
}

Matrix6 product(const Matrix6& a, const Matrix6& b) {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      for (int k = 0; k < 6; ++k) c[i][j] += a[i][k] * b[k][j];
    }
  }
  return c;
}

double row_scale(const std::array<double, 6>& row) {
  double m = 0.0;
  for (double x : row) m = std::max(m, std::abs(x));
  return m;
}

Orbits one_orbit(const Coordinates& c, const char* id = "near") {
  auto r = Orbits::from_coordinates({id}, {c});
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Apophis with the transverse force applied at its fitted A2 but not solved
// for: the force stays, its covariance and the cross terms go, the 6x6
// stays. Without `nongrav` the record is dropped altogether.
Orbits apophis(bool nongrav) {
  const testing_fixture::Apophis a = testing_fixture::apophis_199();
  Coordinates c = a.orbit;
  c.extended_covariance.reset();
  Orbits o = one_orbit(c, "99942");
  o.set_object_id(0, "Apophis");
  if (nongrav) {
    NonGravParams p = a.nongrav;
    p.covariance.reset();
    o.set_non_grav_params(0, p);
  }
  return o;
}

// Apophis as a Cartesian ICRF barycentric state with its covariance on
// 2012-12-31, so that the internal checks propagate for weeks, not years.
const Coordinates& near_apophis() {
  static const Coordinates c = [] {
    EphemerisConfig config;
    auto r = propagate_batch(apophis(true), {Epoch::from_mjd_tdb(56292.0)},
                             ephemeris_fixture::system().system_share(), config.propagation_config());
    if (!r.ok()) throw std::runtime_error(r.error().message());
    const PropagationResult& p = r.value();
    Coordinates out;
    const CartesianCoordinates& s = p.states.coordinates().at(0);
    out.t = Epoch::from_mjd_tdb(56292.0);
    out.origin = Origin::ssb();
    out.frame = Frame::ICRF;
    out.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
    out.covariance = p.states.covariances().at(0);
    if (!out.covariance) throw std::runtime_error("no mapped covariance");
    return out;
  }();
  return c;
}

// The same orbit in the ecliptic of J2000.
Coordinates in_ecliptic(const Coordinates& icrf) {
  Coordinates c = icrf;
  State6 s{};
  for (int k = 0; k < 6; ++k) s[k] = icrf.elements[k];
  rotate_icrf_to_ecliptic(s);
  for (int k = 0; k < 6; ++k) c.elements[k] = s[k];
  const Matrix6 e = ecliptic_to_icrf();
  c.covariance = product(product(transpose(e), *icrf.covariance), e);
  c.frame = Frame::EclipticJ2000;
  return c;
}

Result<RadarGeneration, EphemerisGenerationError> generate(const Orbits& orbits,
                                                           const std::vector<RadarRequest>& requests,
                                                           Frame system_frame = Frame::ICRF,
                                                           EphemerisConfig config = {}) {
  config.frame = system_frame;
  return generate_radar(orbits, requests, ephemeris_fixture::system(system_frame).system_share(), store(),
                        config);
}

RadarGeneration generate_ok(const Orbits& orbits, const std::vector<RadarRequest>& requests,
                            Frame system_frame = Frame::ICRF) {
  auto r = generate(orbits, requests, system_frame);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

// --- Apophis at Goldstone ---------------------------------------------------

struct RadarRow {
  std::string utc;  // ISO 8601
  double value = 0.0;
  bool delay = false;  // else Doppler
};

// The 8560 MHz echoes from Goldstone to Goldstone between 2012-12-21 and
// 2013-01-17.
std::vector<RadarRow> goldstone_rows() {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/astrometry/99942_RADAR_2005_2013.dat");
  if (!f) throw std::runtime_error("radar file");
  std::vector<RadarRow> rows;
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> field;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) field.push_back(cell);
    if (field.size() < 9 || field[5] != "8560" || field[6] != "253" || field[7] != "253") continue;
    const std::string date = field[1].substr(0, 10);
    if (date < "2012-12-21" || date > "2013-01-17") continue;
    rows.push_back(RadarRow{field[1].substr(0, 10) + "T" + field[1].substr(11) + "Z", std::stod(field[2]),
                            field[4] == "us"});
  }
  return rows;
}

TEST(RadarApophis, GoldstoneEchoesWithTheTransverseForce) {
  const std::vector<RadarRow> rows = goldstone_rows();
  ASSERT_FALSE(rows.empty());
  std::vector<RadarRequest> requests;
  for (const RadarRow& r : rows) requests.push_back(request("253", "253", utc(r.utc)));

  const RadarGeneration with = generate_ok(apophis(true), requests);
  const RadarGeneration without = generate_ok(apophis(false), requests);
  ASSERT_EQ(with.predictions.size(), rows.size());
  ASSERT_EQ(without.predictions.size(), rows.size());
  std::printf("Apophis at Goldstone, 8560 MHz: residual (predicted - observed) with A2 | without\n");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].utc);
    const RadarPrediction& p = with.predictions[k];
    const RadarPrediction& q = without.predictions[k];
    if (rows[k].delay) {
      const double residual = p.delay * 1e6 - rows[k].value;
      const double bare = q.delay * 1e6 - rows[k].value;
      std::printf("  %s delay   %+9.3f us | %+9.3f us\n", rows[k].utc.c_str(), residual, bare);
      // 40 us: DE405 without the asteroid perturbers is not the fit's own
      // model (5-9 us seen here). Without the force every delay misses that
      // bound (70-200 us seen, shrinking as the geometry turns).
      EXPECT_LT(std::abs(residual), 40.0);
      EXPECT_GT(std::abs(bare), 40.0);
    } else {
      const double residual = p.doppler - rows[k].value;
      std::printf("  %s Doppler %+9.3f Hz | %+9.3f Hz\n", rows[k].utc.c_str(), residual, q.doppler - rows[k].value);
      // 2 Hz: the same model differences (below 0.15 Hz seen).
      EXPECT_LT(std::abs(residual), 2.0);
    }
    // The echo's epochs: two light times of about 0.1 au apart.
    EXPECT_EQ(p.receive_epoch_tdb, requests[k].epoch.mjd_tdb());
    EXPECT_LT(p.bounce_epoch_tdb, p.receive_epoch_tdb);
    EXPECT_LT(p.transmit_epoch_tdb, p.bounce_epoch_tdb);
    // 1e-5 s: the delay adds the relativistic delay (below 1e-6 s here) to
    // the epochs' difference, whose last bits are 6e-7 s.
    EXPECT_NEAR((p.receive_epoch_tdb - p.transmit_epoch_tdb) * 86400.0, p.delay, 1e-5);
    EXPECT_TRUE(p.wide.present);
    EXPECT_EQ(p.wide.width, 6u);
  }
  // One pair: one series, in request order, about the barycentre in the
  // orbit's own (ecliptic) frame.
  EXPECT_EQ(with.frame, Frame::EclipticJ2000);
  ASSERT_EQ(with.series.size(), 1u);
  const RadarSensitivity& s = with.series[0];
  EXPECT_EQ(s.orbit_id, "99942");
  EXPECT_EQ(s.object_id, std::optional<std::string>("Apophis"));
  EXPECT_EQ(s.transmitter, "253");
  EXPECT_EQ(s.receiver, "253");
  EXPECT_EQ(s.origin, Origin::ssb());
  EXPECT_EQ(s.frame, Frame::EclipticJ2000);
  ASSERT_EQ(s.epochs.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(s.epochs[k], with.predictions[k].receive_epoch_tdb);
    EXPECT_EQ(s.jacobians[k], std::optional<RadarJacobian>(with.predictions[k].jacobian));
    EXPECT_EQ(s.jacobians_wide[k], with.predictions[k].wide);
  }
  // The covariance is the orbit's, converted to Cartesian in its own frame.
  const auto cartesian =
      orbit_to_cartesian(apophis(true).coordinates(0), "99942", *store().spk, *store().gm);
  ASSERT_TRUE(cartesian.ok());
  EXPECT_EQ(with.covariance, cartesian.value().covariance);
}

// --- the echo against a light-time solution written out here --------------

struct Echo {
  double t_b = 0.0, t_tx = 0.0, delay = 0.0, doppler = 0.0;
};

double distance(const std::array<double, 6>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

std::array<double, 6> state_of(const Observer& o) {
  const auto p = o.position();
  const auto v = o.velocity();
  return {p[0], p[1], p[2], v[0], v[1], v[2]};
}

// The object's ICRF barycentric state on a trajectory integrated in `frame`.
std::array<double, 6> icrf_state(const DenseTrajectory<double>& plain, Frame frame, double t) {
  const auto s = barycentric_state_at(plain, *store().spk, frame, t);
  if (!s.ok() || !s.value()) throw std::runtime_error("not covered");
  return frame == Frame::EclipticJ2000 ? ecliptic_state_to_icrf(*s.value()) : *s.value();
}

// The bounce and transmit epochs by the plain recurrences, iterated to the
// last bit.
Echo solve_echo(const DenseTrajectory<double>& plain, Frame frame, const RadarRequest& rq) {
  const double t_rx = rq.epoch.mjd_tdb();
  const auto rx = rq.receiver.locate(TimeScale::TDB, store(), t_rx);
  if (!rx.ok()) throw std::runtime_error(rx.error().to_string());
  Echo e;
  e.t_b = t_rx;
  // Each step contracts by v/c ~ 1e-4: ten reach the last bit of the epoch.
  for (int k = 0; k < 10; ++k) {
    e.t_b = t_rx - distance(icrf_state(plain, frame, e.t_b), rx.value().position()) / kSpeedOfLightAuPerDay;
  }
  const std::array<double, 6> b = icrf_state(plain, frame, e.t_b);
  e.t_tx = e.t_b;
  for (int k = 0; k < 10; ++k) {
    const auto tx = rq.transmitter.locate(TimeScale::TDB, store(), e.t_tx);
    e.t_tx = e.t_b - distance(b, tx.value().position()) / kSpeedOfLightAuPerDay;
  }
  return e;
}

struct Fixed {
  std::array<double, 6> tx{}, rx{};
  std::array<double, 3> sun{};
};

// The stations and the Sun of an echo whose epochs are known.
Fixed fixed_ends(const RadarRequest& rq, double t_b, double t_tx) {
  Fixed f;
  f.tx = state_of(rq.transmitter.locate(TimeScale::TDB, store(), t_tx).value());
  f.rx = state_of(rq.receiver.locate(rq.epoch.scale, store(), rq.epoch.mjd).value());
  const SpkState sun = store().spk->relative_state(10, 0, t_b).value();
  f.sun = {sun.x / kAuKm, sun.y / kAuKm, sun.z / kAuKm};
  return f;
}

RadarObservables<double> echo_of(double frequency, const std::array<double, 6>& b, const Fixed& f) {
  return light_time_geometry<double>(frequency, b, f.tx, f.rx, f.sun);
}

// The shared propagation as the generator runs it, for an orbit that may
// lack a covariance.
PropagationResult run_window(const Coordinates& orbit, const std::vector<RadarRequest>& requests, Frame frame) {
  std::vector<double> epochs;
  for (const RadarRequest& r : requests) epochs.push_back(r.epoch.mjd_tdb());
  const auto w = ephemeris_propagation_window(epochs, orbit);
  EphemerisConfig config;
  config.frame = frame;
  auto r = propagate_batch(one_orbit(orbit), {Epoch::from_mjd_tdb(w->start), Epoch::from_mjd_tdb(w->end)},
                           ephemeris_fixture::system(frame).system_share(), config.propagation_config());
  if (!r.ok()) throw std::runtime_error(r.error().message());
  if (!r.value().trajectory) throw std::runtime_error("no trajectory");
  return std::move(r).value();
}

std::vector<RadarRequest> mixed_requests() {
  return {
      request("253", "253", Epoch::from_mjd_tdb(56295.4)),
      request("251", "253", Epoch::from_mjd_tdb(56299.1), 2380e6),
      request("253", "251", utc("2013-01-10T09:40:00Z")),
      request("253", "253", Epoch::from_mjd_tdb(56294.9)),
  };
}

TEST(RadarEcho, MatchesTheLightTimeSolution) {
  const std::vector<RadarRequest> requests = mixed_requests();
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(display(frame));
    const Coordinates orbit = frame == Frame::ICRF ? near_apophis() : in_ecliptic(near_apophis());
    const RadarGeneration g = generate_ok(one_orbit(orbit), requests, frame);
    const PropagationResult run = run_window(orbit, requests, frame);
    ASSERT_EQ(g.predictions.size(), requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
      SCOPED_TRACE(k);
      const RadarPrediction& p = g.predictions[k];
      const Echo e = solve_echo(run.trajectory->plain, frame, requests[k]);
      // 2e-11 day: a few units in the last place of an MJD near 56300
      // (7.3e-12 day), the generator stopping below 1e-10 day of change.
      EXPECT_NEAR(p.bounce_epoch_tdb, e.t_b, 2e-11);
      EXPECT_NEAR(p.transmit_epoch_tdb, e.t_tx, 2e-11);
      const std::array<double, 6> b = icrf_state(run.trajectory->plain, frame, e.t_b);
      const auto want = echo_of(requests[k].frequency, b, fixed_ends(requests[k], e.t_b, e.t_tx));
      // 1e-10 s and 1e-6 Hz: the epochs' last bits times the object's speed
      // (0.01 au/day) and acceleration.
      EXPECT_NEAR(p.delay, want.delay, 1e-10);
      EXPECT_NEAR(p.doppler, want.doppler, 1e-6);
      EXPECT_EQ(p.receive_epoch_tdb, requests[k].epoch.mjd_tdb());
    }
  }
}

TEST(RadarEcho, AUtcEpochIsTheSameInstantAndLocatesTheReceiverInItsScale) {
  const Epoch at = utc("2013-01-10T09:40:00Z");
  const std::vector<RadarRequest> in_utc{request("253", "253", at)};
  const std::vector<RadarRequest> in_tdb{request("253", "253", Epoch::from_mjd_tdb(at.mjd_tdb()))};
  const RadarGeneration u = generate_ok(one_orbit(near_apophis()), in_utc);
  const RadarGeneration t = generate_ok(one_orbit(near_apophis()), in_tdb);
  EXPECT_EQ(u.predictions[0].receive_epoch_tdb, t.predictions[0].receive_epoch_tdb);
  EXPECT_EQ(u.predictions[0].bounce_epoch_tdb, t.predictions[0].bounce_epoch_tdb);
  // 1e-9 s and 1e-4 Hz: the receiver located through UTC rather than TDB
  // differs by the rounding of the scale conversion (1e-11 day at most) times
  // the station's speed.
  EXPECT_NEAR(u.predictions[0].delay, t.predictions[0].delay, 1e-9);
  EXPECT_NEAR(u.predictions[0].doppler, t.predictions[0].doppler, 1e-4);
  EXPECT_EQ(u.series[0].epochs[0], at.mjd_tdb());
}

// --- the rows against differences of the same quantity ----------------------

TEST(RadarRows, AreTheGradientAtTheFixedBounceEpoch) {
  const std::vector<RadarRequest> requests = mixed_requests();
  const Coordinates& orbit = near_apophis();
  const RadarGeneration g = generate_ok(one_orbit(orbit), requests);
  // Steps: 1e-6 au and 1e-8 au/day move the bounce point by less than 1e-5
  // of the geometry's scale, so the differences' truncation stays near 1e-10.
  const double step[6] = {1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8};
  std::array<std::array<std::array<double, 2>, 6>, 4> diff{};  // [request][component][delay, Doppler]
  std::array<std::array<std::array<double, 2>, 6>, 4> chain{};  // the same with the echo solved again
  for (int j = 0; j < 6; ++j) {
    std::array<std::array<double, 2>, 4> side[2];
    std::array<std::array<double, 2>, 4> resolved[2];
    for (int s = 0; s < 2; ++s) {
      Coordinates moved = orbit;
      moved.covariance.reset();
      moved.elements[j] += s == 0 ? step[j] : -step[j];
      const PropagationResult run = run_window(moved, requests, Frame::ICRF);
      for (std::size_t k = 0; k < requests.size(); ++k) {
        const RadarPrediction& p = g.predictions[k];
        const std::array<double, 6> b = icrf_state(run.trajectory->plain, Frame::ICRF, p.bounce_epoch_tdb);
        const auto o = echo_of(requests[k].frequency, b,
                               fixed_ends(requests[k], p.bounce_epoch_tdb, p.transmit_epoch_tdb));
        side[s][k] = {o.delay, o.doppler};
        const Echo e = solve_echo(run.trajectory->plain, Frame::ICRF, requests[k]);
        const auto full = echo_of(requests[k].frequency, icrf_state(run.trajectory->plain, Frame::ICRF, e.t_b),
                                  fixed_ends(requests[k], e.t_b, e.t_tx));
        resolved[s][k] = {full.delay, full.doppler};
      }
    }
    for (std::size_t k = 0; k < requests.size(); ++k) {
      for (int m = 0; m < 2; ++m) {
        diff[k][j][m] = (side[0][k][m] - side[1][k][m]) / (2.0 * step[j]);
        chain[k][j][m] = (resolved[0][k][m] - resolved[1][k][m]) / (2.0 * step[j]);
      }
    }
  }
  // What the fixed bounce epoch leaves out, for the record: the rows against
  // differences of the whole light-time solution.
  for (std::size_t k = 0; k < requests.size(); ++k) {
    for (int m = 0; m < 2; ++m) {
      const std::array<double, 6>& row = g.predictions[k].jacobian[m];
      double gap = 0.0;
      for (int j = 0; j < 6; ++j) gap = std::max(gap, std::abs(row[j] - chain[k][j][m]) / row_scale(row));
      std::printf("request %zu %s row: largest gap to the full light-time chain %.2e of the row\n", k,
                  m == 0 ? "delay" : "Doppler", gap);
    }
  }
  for (std::size_t k = 0; k < requests.size(); ++k) {
    SCOPED_TRACE(k);
    for (int m = 0; m < 2; ++m) {
      const std::array<double, 6>& row = g.predictions[k].jacobian[m];
      // 1e-7 of the row: the differences agree to 1e-9 (the moved orbits'
      // step choices), while the light-time dependence the rows leave out
      // shows at 5e-7 to 2e-6 (delay) and 2e-5 to 6e-5 (Doppler).
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(row[j], diff[k][j][m], 1e-7 * row_scale(row)) << m << ' ' << j;
    }
    // The wide rows of a state-only run: the same six columns, zeros after.
    const RadarWideJacobian& w = g.predictions[k].wide;
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.width, 6u);
    for (int m = 0; m < 2; ++m) {
      const std::array<double, 6>& row = g.predictions[k].jacobian[m];
      // 1e-12 of the row: the same gradient through the wide kernels.
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(w.rows[m][j], row[j], 1e-12 * row_scale(row)) << m << ' ' << j;
      for (int j = 6; j < 17; ++j) EXPECT_EQ(w.rows[m][j], 0.0) << m << ' ' << j;
    }
  }
}

// --- frames -----------------------------------------------------------------

TEST(RadarFrames, InputAndPropagationFramesGiveTheSameEchoes) {
  const std::vector<RadarRequest> requests = mixed_requests();
  const Coordinates icrf = near_apophis();
  const Coordinates ecliptic = in_ecliptic(icrf);
  const RadarGeneration base = generate_ok(one_orbit(icrf), requests, Frame::ICRF);
  const Matrix6 e = ecliptic_to_icrf();
  struct Case {
    Frame input, system;
  };
  const Case cases[] = {{Frame::EclipticJ2000, Frame::ICRF},
                        {Frame::ICRF, Frame::EclipticJ2000},
                        {Frame::EclipticJ2000, Frame::EclipticJ2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(display(c.input) + " in " + display(c.system));
    const RadarGeneration g =
        generate_ok(one_orbit(c.input == Frame::ICRF ? icrf : ecliptic), requests, c.system);
    EXPECT_EQ(g.frame, c.input);
    for (const RadarSensitivity& s : g.series) EXPECT_EQ(s.frame, c.input);
    for (std::size_t k = 0; k < requests.size(); ++k) {
      SCOPED_TRACE(k);
      const RadarPrediction& p = g.predictions[k];
      const RadarPrediction& q = base.predictions[k];
      // 1e-9 s and 1e-5 Hz: integrations in two frames agree to 1e-13 au
      // over these weeks.
      EXPECT_NEAR(p.delay, q.delay, 1e-9);
      EXPECT_NEAR(p.doppler, q.doppler, 1e-5);
      for (int m = 0; m < 2; ++m) {
        // The rows by the input frame's state: J_ecl = J_icrf E.
        std::array<double, 6> want = q.jacobian[m];
        if (c.input == Frame::EclipticJ2000) {
          for (int j = 0; j < 6; ++j) {
            want[j] = 0.0;
            for (int i = 0; i < 6; ++i) want[j] += q.jacobian[m][i] * e[i][j];
          }
        }
        // 1e-8 of the row: the transition matrices of two integrations.
        for (int j = 0; j < 6; ++j) {
          EXPECT_NEAR(p.jacobian[m][j], want[j], 1e-8 * row_scale(want)) << m << ' ' << j;
          EXPECT_NEAR(p.wide.rows[m][j], want[j], 1e-8 * row_scale(want)) << m << ' ' << j;
        }
      }
    }
  }
}

// --- grouping ---------------------------------------------------------------

TEST(RadarSeries, OnePerStationPairInCodeOrderEpochsInRequestOrder) {
  const std::vector<RadarRequest> requests = mixed_requests();
  const RadarGeneration g = generate_ok(one_orbit(near_apophis()), requests);
  struct Want {
    const char* tx;
    const char* rx;
    std::vector<std::size_t> requests;
  };
  const Want want[] = {{"251", "253", {1}}, {"253", "251", {2}}, {"253", "253", {0, 3}}};
  ASSERT_EQ(g.series.size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const RadarSensitivity& series = g.series[s];
    EXPECT_EQ(series.transmitter, want[s].tx);
    EXPECT_EQ(series.receiver, want[s].rx);
    EXPECT_EQ(series.orbit_id, "near");
    EXPECT_FALSE(series.object_id);
    EXPECT_EQ(series.origin, Origin::ssb());
    EXPECT_EQ(series.frame, Frame::ICRF);
    ASSERT_EQ(series.epochs.size(), want[s].requests.size());
    ASSERT_EQ(series.jacobians.size(), want[s].requests.size());
    ASSERT_EQ(series.jacobians_wide.size(), want[s].requests.size());
    for (std::size_t k = 0; k < want[s].requests.size(); ++k) {
      const RadarPrediction& p = g.predictions[want[s].requests[k]];
      EXPECT_EQ(series.epochs[k], p.receive_epoch_tdb);
      EXPECT_EQ(series.jacobians[k], std::optional<RadarJacobian>(p.jacobian));
      EXPECT_EQ(series.jacobians_wide[k], p.wide);
    }
  }
}

// --- refusals and edges -----------------------------------------------------

std::string message_of(const Result<RadarGeneration, EphemerisGenerationError>& r) {
  return r.ok() ? std::string("(succeeded)") : r.error().message();
}

TEST(RadarRefusals, Texts) {
  const Orbits near = one_orbit(near_apophis());
  Coordinates bare = near_apophis();
  bare.covariance.reset();
  const std::vector<RadarRequest> one{request("253", "253", Epoch::from_mjd_tdb(56295.4))};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EphemerisConfig no_iterations;
  no_iterations.max_light_time_iterations = 0;
  // Elements about an asteroid the store cannot place.
  Coordinates about_eros = near_apophis();
  about_eros.representation = Representation::Keplerian;
  about_eros.origin = Origin::asteroid(433).value();
  about_eros.elements = {0.01, 0.1, 0.2, 0.3, 0.4, 0.5};
  struct Case {
    const char* name;
    Result<RadarGeneration, EphemerisGenerationError> got;
    std::string want;
  };
  const Case cases[] = {
      {"no requests", generate(near, {}),
       "aberration error: propagation failed during light-time correction: generate_radar requires at least one "
       "radar request"},
      {"no finite epoch", generate(near, {request("253", "253", Epoch::from_mjd_tdb(nan))}),
       "aberration error: propagation failed during light-time correction: generate_radar requires at least one "
       "radar request"},
      {"no light-time iterations", generate(near, one, Frame::ICRF, no_iterations),
       "aberration error: light-time did not converge in 0 iterations (last |dtau| = inf days)"},
      // The receiver is found before the budget is looked at.
      {"unknown receiver, no iterations",
       generate(near, {request("253", "X99", Epoch::from_mjd_tdb(56295.4))}, Frame::ICRF, no_iterations),
       "aberration error: propagation failed during light-time correction: unknown observatory code: X99"},
      {"unknown transmitter", generate(near, {request("X99", "253", Epoch::from_mjd_tdb(56295.4))}),
       "aberration error: propagation failed during light-time correction: unknown observatory code: X99"},
      {"no covariance", generate(one_orbit(bare), one),
       "aberration error: propagation failed during light-time correction: no state-transition matrix at the "
       "bounce epoch (does the orbit carry covariance?)"},
      {"no orbits", generate(Orbits::from_coordinates({}, {}).value(), one),
       "propagation error: Orbits error: empty orbits collection"},
      {"no conversion", generate(one_orbit(about_eros), one),
       "propagation error: Transform error for 'near': Translation error: SPK missing segment for target=2000433, "
       "center=10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(c.got), c.want);
  }
}

TEST(RadarRefusals, AFrameThatCannotBeRotatedToTheSkyComesFirst) {
  const EphemerisData& d = store();
  // No Galactic system builds (its body states have no constant rotation):
  // the ICRF one relabelled stands in, as only its frame is read.
  DynamicalSystem galactic = ephemeris_fixture::system().system();
  galactic.frame = Frame::Galactic;
  const auto system = std::make_shared<const DynamicalSystem>(std::move(galactic));
  EphemerisConfig config;
  config.frame = Frame::Galactic;
  const std::string want =
      "propagation error: Not implemented: radar generation in the Galactic frame: only ICRF and EclipticJ2000 "
      "integrations can be rotated to the sky";
  // Before the empty batch and the empty request list.
  const auto empty = generate_radar(Orbits::from_coordinates({}, {}).value(), {}, system, d, config);
  EXPECT_EQ(message_of(empty), want);
  const std::vector<RadarRequest> one{request("253", "253", Epoch::from_mjd_tdb(56295.4))};
  EXPECT_EQ(message_of(generate_radar(one_orbit(near_apophis()), one, system, d, config)), want);
}

TEST(RadarRefusals, TheCheckedEntryProvesTheSystemFirst) {
  const std::vector<RadarRequest> one{request("253", "253", Epoch::from_mjd_tdb(56295.4))};
  const Orbits near = one_orbit(near_apophis());
  EphemerisConfig config;
  config.frame = Frame::EclipticJ2000;
  const auto r = generate_radar_checked(ephemeris_fixture::system(Frame::ICRF), near, one, store(), config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EphemerisGenerationError::Kind::Propagation);
  ASSERT_NE(r.error().propagation_error(), nullptr);
  EXPECT_EQ(r.error().propagation_error()->which(), PropagationError::Case::KeyMismatch);
  EXPECT_EQ(r.error().message(),
            "propagation error: BuiltSystem key mismatch (frame: the BuiltSystem was built in ICRF but the call's "
            "config.frame is EclipticJ2000); rebuild the handle for the new force model / frame / divisor.");

  config.integration.encounter_timescale_divisor = 500.0;
  config.frame = Frame::ICRF;
  const auto d = generate_radar_checked(ephemeris_fixture::system(Frame::ICRF), near, one, store(), config);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().propagation_error()->which(), PropagationError::Case::KeyMismatch);

  // A matching request gives what the unchecked entry gives.
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    EphemerisConfig ok;
    ok.frame = frame;
    const auto checked = generate_radar_checked(ephemeris_fixture::system(frame), near, one, store(), ok);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    const RadarGeneration plain = generate_ok(near, one, frame);
    EXPECT_EQ(checked.value().predictions[0].delay, plain.predictions[0].delay);
    EXPECT_EQ(checked.value().predictions[0].jacobian, plain.predictions[0].jacobian);
  }
}

TEST(RadarRefusals, AnOrbitOnAPerturberHasNoTrajectoryToRead) {
  const double t0 = 56292.0;
  // The Earth: the Moon rides on it in the force model and is not looked
  // for.
  const BodyState earth = body_state(*store().spk, 399, 0, 0, t0);
  Coordinates on_earth;
  on_earth.t = Epoch::from_mjd_tdb(t0);
  on_earth.origin = Origin::ssb();
  on_earth.elements = earth;
  on_earth.covariance = near_apophis().covariance;
  const std::vector<RadarRequest> one{request("253", "253", Epoch::from_mjd_tdb(56295.4))};
  EXPECT_EQ(message_of(generate(one_orbit(on_earth), one)),
            "aberration error: propagation failed during light-time correction: shared radar propagation produced no "
            "dense trajectory: the initial state overlaps perturber Earth (NAIF 399) at MJD TDB 56292.000000 — 0.000 "
            "km, 0.000000 m/s — so propagation short-circuited to that body's SPK ephemeris instead of integrating, "
            "and this product requires an integrated trajectory. Set `ephemeris_overlap_policy: "
            "EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied state with Earth removed from the "
            "force model, or name it in `excluded_perturbers`");
}

TEST(RadarSensitivitySeries, LengthsMustMatchTheEpochs) {
  const RadarSensitivity s = make_radar_sensitivity("o", "253", "251", {1.0, 2.0}, {RadarJacobian{}, std::nullopt},
                                                    {RadarWideJacobian{}, RadarWideJacobian{}}, "obj",
                                                    Frame::EclipticJ2000);
  EXPECT_EQ(s.orbit_id, "o");
  EXPECT_EQ(s.transmitter, "253");
  EXPECT_EQ(s.receiver, "251");
  EXPECT_EQ(s.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(s.origin, Origin::ssb());
  EXPECT_EQ(s.frame, Frame::EclipticJ2000);
  struct Case {
    std::size_t jacobians, wide;
    const char* want;
  };
  const Case cases[] = {
      {1, 2, "jacobians length must match epochs (left: 1, right: 2)"},
      {2, 3, "jacobians_wide length must match epochs (left: 3, right: 2)"},
      {3, 0, "jacobians length must match epochs (left: 3, right: 2)"},
  };
  for (const Case& c : cases) {
    try {
      (void)make_radar_sensitivity("o", "253", "251", {1.0, 2.0}, std::vector<std::optional<RadarJacobian>>(c.jacobians),
                                   std::vector<RadarWideJacobian>(c.wide), std::nullopt, Frame::ICRF);
      ADD_FAILURE() << c.want;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

#if QUENNIC_ALL_JET_TYPES
// With A1 to A3 in the joint covariance the run carries nine jet variables:
// the wide rows gain the Marsden columns, the first six still the rows by
// the initial state.
TEST(RadarApophis, TheMarsdenLayoutWidensTheRows) {
  const testing_fixture::Apophis a = testing_fixture::apophis_199();
  Orbits o = one_orbit(a.orbit, "99942");
  o.set_non_grav_params(0, a.nongrav);
  const std::vector<RadarRequest> requests{request("253", "253", utc("2013-01-03T09:20:00Z")),
                                           request("253", "253", utc("2013-01-14T08:10:00Z"))};
  const RadarGeneration g = generate_ok(o, requests);
  for (const RadarPrediction& p : g.predictions) {
    ASSERT_TRUE(p.wide.present);
    EXPECT_EQ(p.wide.width, 9u);
    for (int m = 0; m < 2; ++m) {
      // 1e-9 of the row: the transition matrix and the wide block are read
      // from the same jets through two rotations.
      for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(p.wide.rows[m][j], p.jacobian[m][j], 1e-9 * row_scale(p.jacobian[m])) << m << ' ' << j;
      }
      EXPECT_NE(p.wide.rows[m][7], 0.0);  // A2
      EXPECT_TRUE(std::isfinite(p.wide.rows[m][7]));
      for (int j = 9; j < 17; ++j) EXPECT_EQ(p.wide.rows[m][j], 0.0) << m << ' ' << j;
    }
  }
}
#endif

}}  // namespace
}  // namespace trelline
