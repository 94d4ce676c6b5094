#include "trelline/ephemeris_generation.hpp"

#include <erfa.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/test_data.hpp"
#include "trelline/body_states.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/propagation/pool.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace ts = tarsel::testing;
namespace fx = ephemeris_fixture;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kArcsec = kDeg / 3600.0;
constexpr double kJdMjd = 2400000.5;
constexpr double kT2000 = 51544.0;  // 2000-01-01 00:00

std::string read_file(const std::string& relative) {
  std::ifstream f(ts::source_root() + "/tests/data/" + relative);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The comma-separated fields of the line after $$SOE, trimmed.
std::vector<std::string> first_row(const std::string& text) {
  const std::size_t start = text.find("$$SOE\n") + 6;
  const std::string line = text.substr(start, text.find('\n', start) - start);
  std::vector<std::string> fields;
  std::stringstream s(line);
  std::string f;
  while (std::getline(s, f, ',')) {
    const auto a = f.find_first_not_of(' '), b = f.find_last_not_of(' ');
    fields.push_back(a == std::string::npos ? "" : f.substr(a, b - a + 1));
  }
  return fields;
}

// The number after `key` ("X=", "VX=", ...) in the header block.
double header_value(const std::string& text, const std::string& key) {
  std::size_t at = text.find(" " + key);
  if (at == std::string::npos) throw std::runtime_error(key);
  return std::stod(text.substr(at + key.size() + 1));
}

Coordinates cartesian(double mjd_tdb, Frame frame, const Origin& origin, const std::array<double, 6>& s) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(mjd_tdb);
  c.origin = origin;
  c.frame = frame;
  for (int i = 0; i < 6; ++i) c.elements[i] = s[i];
  return c;
}

// The JPL state of Ceres at 2000-01-01 TDB: heliocentric, ecliptic J2000.
Coordinates ceres_2000() {
  const std::vector<std::string> f = first_row(read_file("orbits/ceres_vectors_2000.txt"));
  std::array<double, 6> s{};
  for (int i = 0; i < 6; ++i) s[i] = std::stod(f[2 + i]);
  return cartesian(kT2000, Frame::EclipticJ2000, Origin::sun(), s);
}

// The header's ICRF heliocentric state at 2020-01-01 TDB.
Coordinates ceres_2020() {
  const std::string text = read_file("orbits/ceres_vectors_2000.txt");
  return cartesian(2458849.5 - kJdMjd, Frame::ICRF, Origin::sun(),
                   {header_value(text, "X="), header_value(text, "Y="), header_value(text, "Z="),
                    header_value(text, "VX="), header_value(text, "VY="), header_value(text, "VZ=")});
}

// Solution 34 of the SBDB record: heliocentric ecliptic cometary elements.
Coordinates ceres_sbdb() {
  const nlohmann::json j = nlohmann::json::parse(read_file("orbits/sbdb_ceres.json"));
  const nlohmann::json& o = j.at("orbit");
  auto element = [&](const char* name) {
    for (const auto& e : o.at("elements")) {
      if (e.at("name").get<std::string>() == name) return std::stod(e.at("value").get<std::string>());
    }
    throw std::runtime_error(name);
  };
  Coordinates c;
  c.representation = Representation::Cometary;
  c.t = Epoch::from_mjd_tdb(std::stod(o.at("epoch").get<std::string>()) - kJdMjd);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {element("q"),       element("e"),       element("i") * kDeg,
                element("om") * kDeg, element("w") * kDeg, element("tp") - kJdMjd};
  return c;
}

Orbits batch(std::vector<std::string> ids, std::vector<Coordinates> coords) {
  auto o = Orbits::create(std::move(ids), std::move(coords));
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

Observer located(const std::string& code, const Epoch& t) {
  auto o = ObservatoryRegistry::observer_state(code, t, fx::store());
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

Epoch utc(double mjd) { return Epoch::try_from_mjd_utc(mjd).value(); }

EphemerisConfig config_for(Frame frame) {
  EphemerisConfig c;
  c.frame = frame;
  c.force_model = ForceModelTier::Basic;
  return c;
}

EphemerisResult generate(const Orbits& orbits, const std::vector<Observer>& observers, Frame frame,
                         const EphemerisConfig& config) {
  auto r = generate_optical_checked(fx::system(frame), orbits, observers, config);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// --- Ceres against the JPL observer table ------------------------------------------------------

struct ObserverTable {
  double ra, dec, dra_cosd, ddec, mag, r, delta, deldot, light_time_min, elongation, phase;
};

ObserverTable ceres_table() {
  const std::vector<std::string> f = first_row(read_file("orbits/ceres_observer_table_2000.txt"));
  const std::string text = read_file("orbits/ceres_observer_table_2000.txt");
  const std::size_t h = text.find(" Date__(UT)");
  std::stringstream header(text.substr(h, text.find('\n', h) - h));
  std::vector<std::string> names;
  std::string name;
  while (std::getline(header, name, ',')) {
    const auto a = name.find_first_not_of(' '), b = name.find_last_not_of(' ');
    names.push_back(a == std::string::npos ? "" : name.substr(a, b - a + 1));
  }
  auto at = [&](const std::string& n) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == n) return std::stod(f.at(i));
    }
    throw std::runtime_error(n);
  };
  return {at("R.A._(ICRF)"), at("DEC_(ICRF)"), at("dRA*cosD"), at("d(DEC)/dt"), at("APmag"), at("r"),
          at("delta"),       at("deldot"),     at("1-way_down_LT"), at("S-O-T"), at("S-T-O")};
}

TEST(CeresEphemeris, MatchesTheJplObserverTableFromItsOwnState) {
  const ObserverTable table = ceres_table();
  // The table's printed values, checked once so that a parsing slip shows.
  ASSERT_DOUBLE_EQ(table.ra, 188.70280);
  ASSERT_DOUBLE_EQ(table.phase, 22.5698);

  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(static_cast<int>(frame));
    Coordinates c = ceres_2000();
    Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-16 : 1e-20;
    c.covariance = p;
    Orbits orbits = batch({"ceres"}, {c});
    orbits.set_photometry(0, PhotometricParams{PhotometricParams::Model::HG, 3.53, 0.12, std::nullopt, std::nullopt});
    const std::vector<Observer> observers{located("500", utc(kT2000))};
    const EphemerisResult r = generate(orbits, observers, frame, config_for(frame));
    ASSERT_EQ(r.rows.size(), 1u);
    const SphericalCoordinates& s = r.rows.observables[0];
    const double cos_dec = std::cos(s.lat * kDeg);
    std::printf(
        "Ceres minus the table: RA cos dec %.4f\", Dec %.4f\", delta %.2e au, light time %.2e s, deldot %.2e km/s, "
        "r %.2e au, phase %.4f deg, elongation %.4f deg, mag %.4f, rates %.4f %.4f \"/h\n",
        (s.lon - table.ra) * cos_dec * 3600.0, (s.lat - table.dec) * 3600.0, s.rho - 2.26315121010004,
        *r.rows.light_time[0] * 86400.0 - table.light_time_min * 60.0, s.rho_dot * kAuKm / 86400.0 + 21.9390512,
        *r.rows.heliocentric_distance[0] - 2.551099027865, *r.rows.phase_angle[0] - table.phase,
        *r.rows.elongation[0] - table.elongation, *r.rows.mag[0] - table.mag,
        s.lon_dot * cos_dec * 3600.0 / 24.0 - table.dra_cosd, s.lat_dot * 3600.0 / 24.0 - table.ddec);
    // The table prints 1e-5 degree (0.018"); the independent computation
    // differed by -0.010" and +0.006".
    EXPECT_NEAR((s.lon - table.ra) * cos_dec * 3600.0, 0.0, 0.03);
    EXPECT_NEAR((s.lat - table.dec) * 3600.0, 0.0, 0.03);
    // Same solution, minutes of propagation: distances to the table's digits.
    EXPECT_NEAR(s.rho, 2.26315121010004, 1e-8);
    EXPECT_NEAR(*r.rows.light_time[0] * 86400.0, table.light_time_min * 60.0, 1e-5);
    EXPECT_NEAR(s.rho_dot * kAuKm / 86400.0, -21.9390512, 1e-6);
    // Our Sun is taken at the observer's epoch, the table's at reflection
    // (2e-7 au apart).
    EXPECT_NEAR(*r.rows.heliocentric_distance[0], 2.551099027865, 5e-7);
    // The table's angles use aberrated directions (-0.004 and +0.006 degree).
    EXPECT_NEAR(*r.rows.phase_angle[0], table.phase, 0.01);
    EXPECT_NEAR(*r.rows.elongation[0], table.elongation, 0.01);
    // H-G with the table's H and G; the independent figure was 0.0008 low.
    EXPECT_NEAR(*r.rows.mag[0], table.mag, 0.003);
    // Rates in arcsec per hour; the table prints 1e-5.
    EXPECT_NEAR(s.lon_dot * cos_dec * 3600.0 / 24.0, table.dra_cosd, 0.02);
    EXPECT_NEAR(s.lat_dot * 3600.0 / 24.0, table.ddec, 0.02);
    // A covariance was given: the row carries one, in degrees squared.
    ASSERT_TRUE(r.rows.covariance[0].has_value());
    EXPECT_GT((*r.rows.covariance[0])[1][1], 0.0);
    ASSERT_EQ(r.sensitivities.size(), 1u);
    EXPECT_EQ(r.sensitivities[0].obs_code, "500");
    EXPECT_EQ(r.sensitivities[0].basis, Frame::EclipticJ2000);
    EXPECT_TRUE(r.sensitivities[0].jacobians.has(0));
  }
}

TEST(CeresEphemeris, IcrfAndEclipticIntegrationsAgree) {
  Orbits orbits = batch({"ceres"}, {ceres_2000()});
  const std::vector<Observer> observers{located("500", utc(kT2000)), located("500", utc(kT2000 + 20.0))};
  const EphemerisResult a = generate(orbits, observers, Frame::ICRF, config_for(Frame::ICRF));
  const EphemerisResult b = generate(orbits, observers, Frame::EclipticJ2000, config_for(Frame::EclipticJ2000));
  for (std::size_t k = 0; k < 2; ++k) {
    // Two integrations of one orbit in rotated frames: rounding only.
    EXPECT_NEAR(a.rows.observables[k].lon, b.rows.observables[k].lon, 1e-9 / kDeg);
    EXPECT_NEAR(a.rows.observables[k].lat, b.rows.observables[k].lat, 1e-9 / kDeg);
  }
}

TEST(CeresEphemeris, OtherSolutionsAgreeToTheMissingPerturbers) {
  const ObserverTable table = ceres_table();
  const std::vector<std::string> f = first_row(read_file("orbits/ceres_vectors_2000.txt"));
  const std::array<double, 3> jpl{std::stod(f[2]), std::stod(f[3]), std::stod(f[4])};
  struct Case {
    const char* name;
    Coordinates orbit;
  };
  for (const Case& c : {Case{"2020 ICRF state", ceres_2020()}, Case{"SBDB elements", ceres_sbdb()}}) {
    SCOPED_TRACE(c.name);
    Orbits orbits = batch({"ceres"}, {c.orbit});
    const EphemerisResult r =
        generate(orbits, {located("500", utc(kT2000))}, Frame::ICRF, config_for(Frame::ICRF));
    const SphericalCoordinates& s = r.rows.observables[0];
    // Basic leaves out 15 asteroid perturbers: 0.19" and 0.17" measured
    // independently.
    EXPECT_NEAR((s.lon - table.ra) * std::cos(s.lat * kDeg) * 3600.0, 0.0, 0.5);
    EXPECT_NEAR((s.lat - table.dec) * 3600.0, 0.0, 0.5);
    std::printf("%s minus the table: RA cos dec %.3f\", Dec %.3f\"\n", c.name,
                (s.lon - table.ra) * std::cos(s.lat * kDeg) * 3600.0, (s.lat - table.dec) * 3600.0);

    EphemerisConfig config = config_for(Frame::EclipticJ2000);
    auto p = propagate_batch(orbits, {Epoch::from_mjd_tdb(kT2000)}, fx::system(Frame::EclipticJ2000).system_share(),
                             config.propagation_config());
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    const CartesianCoordinates& row = p->states.coordinates().back();
    ASSERT_EQ(row.frame, Frame::EclipticJ2000);
    std::array<double, 3> helio{row.x, row.y, row.z};
    if (row.origin == Origin::ssb()) {
      const BodyState sun = body_state(*fx::system().system().spk, 10, 0, 1, kT2000);
      for (int i = 0; i < 3; ++i) helio[i] -= sun[i];
    } else {
      ASSERT_EQ(row.origin, Origin::sun());
    }
    const double dx = helio[0] - jpl[0], dy = helio[1] - jpl[1], dz = helio[2] - jpl[2];
    // 340 km and 313 km measured independently, from the same perturbers.
    EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz) * kAuKm, 1000.0);
    std::printf("%s: heliocentric position %.0f km from the JPL vectors\n", c.name,
                std::sqrt(dx * dx + dy * dy + dz * dz) * kAuKm);
  }
}

// --- the driver ----------------------------------------------------------------------------------

// Eight main-belt orbits around Ceres's state, each with a covariance.
Orbits belt(std::size_t n) {
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t k = 0; k < n; ++k) {
    Coordinates c = ceres_2000();
    c.elements[0] += 0.01 * static_cast<double>(k);
    c.elements[4] *= 1.0 + 0.002 * static_cast<double>(k);
    Matrix6 p{};
    for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-14 : 1e-18;
    c.covariance = p;
    ids.push_back("belt" + std::to_string(k));
    coords.push_back(c);
  }
  Orbits o = batch(std::move(ids), std::move(coords));
  for (std::size_t k = 0; k < n; k += 2) {
    o.set_photometry(k, PhotometricParams{PhotometricParams::Model::HG, 10.0, 0.15, std::nullopt, std::nullopt});
  }
  return o;
}

std::vector<Observer> three_observers() {
  return {located("500", utc(kT2000)), located("F51", utc(kT2000 + 1.25)), located("500", utc(kT2000 + 3.0))};
}

void expect_same_rows(const EphemerisResult& a, const EphemerisResult& b) {
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (std::size_t k = 0; k < a.rows.size(); ++k) {
    EXPECT_EQ(a.rows.orbit_id[k], b.rows.orbit_id[k]);
    EXPECT_EQ(a.rows.observables[k], b.rows.observables[k]) << k;
    EXPECT_EQ(a.rows.covariance[k], b.rows.covariance[k]) << k;
    EXPECT_EQ(a.rows.light_time[k], b.rows.light_time[k]) << k;
    EXPECT_EQ(a.rows.mag[k], b.rows.mag[k]) << k;
    EXPECT_EQ(a.rows.mag_sigma[k], b.rows.mag_sigma[k]) << k;
    EXPECT_EQ(a.rows.azimuth[k], b.rows.azimuth[k]) << k;
    EXPECT_EQ(a.rows.aberrated_covariance[k], b.rows.aberrated_covariance[k]) << k;
    ASSERT_EQ(a.rows.observer[k].has_value(), b.rows.observer[k].has_value());
    EXPECT_EQ(a.rows.observer[k]->code, b.rows.observer[k]->code);
  }
  ASSERT_EQ(a.sensitivities.size(), b.sensitivities.size());
  for (std::size_t k = 0; k < a.sensitivities.size(); ++k) {
    EXPECT_EQ(a.sensitivities[k].orbit_id, b.sensitivities[k].orbit_id);
    EXPECT_EQ(a.sensitivities[k].obs_code, b.sensitivities[k].obs_code);
    EXPECT_EQ(a.sensitivities[k].epochs, b.sensitivities[k].epochs);
    EXPECT_TRUE(a.sensitivities[k].jacobians == b.sensitivities[k].jacobians);
  }
}

TEST(OpticalGeneration, RowsDoNotDependOnTheThreadCount) {
  const Orbits orbits = belt(8);
  const std::vector<Observer> observers = three_observers();
  EphemerisConfig config = config_for(Frame::ICRF);
  config.num_threads = 1;
  const EphemerisResult one = generate(orbits, observers, Frame::ICRF, config);
  ASSERT_EQ(one.rows.size(), 24u);
  // Orbit-major, observers in list order.
  EXPECT_EQ(one.rows.orbit_id[3], "belt1");
  EXPECT_EQ(std::string(one.rows.observer[4]->code.data(), 3), "F51");
  // (orbit, code) records in byte order: "500" before "F51".
  ASSERT_EQ(one.sensitivities.size(), 16u);
  EXPECT_EQ(one.sensitivities[0].obs_code, "500");
  EXPECT_EQ(one.sensitivities[0].epochs.size(), 2u);
  for (std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    config.num_threads = threads;
    expect_same_rows(one, generate(orbits, observers, Frame::ICRF, config));
  }
  // The process-wide pool's own count builds no dedicated pool; one orbit
  // never touches a pool.
  config.num_threads = global_pool().workers();
  const std::uint64_t before = detail::dedicated_pool_builds();
  (void)generate(orbits, observers, Frame::ICRF, config);
  config.num_threads = 3;
  (void)generate(batch({"one"}, {ceres_2000()}), observers, Frame::ICRF, config);
  EXPECT_EQ(detail::dedicated_pool_builds(), before);
}

TEST(OpticalGeneration, TheLowestFailingOrbitWins) {
  // Cometary orbits cannot carry a wide carrier through the in-line
  // conversion: orbits 2 and 5 fail, and orbit 2's error is the answer.
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (int k = 0; k < 7; ++k) {
    ids.push_back("c" + std::to_string(k));
    coords.push_back(ceres_sbdb());
  }
  Orbits orbits = batch(ids, coords);
  WideCrossCovariance carrier;
  carrier.set_state_param(ParamColumn{ParamColumn::Kind::DT, 0}, Vector6{1e-9, 0, 0, 0, 0, 0});
  orbits.set_wide_cross(2, carrier);
  orbits.set_wide_cross(5, carrier);
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    EphemerisConfig config = config_for(Frame::ICRF);
    config.num_threads = threads;
    auto r = generate_optical_checked(fx::system(), orbits, three_observers(), config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EphemerisGenerationError::Kind::Propagation);
    EXPECT_EQ(r.error().to_string().rfind("propagation error: orbit c2: a wide cross-covariance carrier cannot", 0),
              0u)
        << r.error().to_string();
  }
}

TEST(OpticalGeneration, EmptyRequestsDoNoWorkButStillRunTheChecks) {
  const Orbits none = Orbits::from_coordinates({}, {}).value();
  auto empty = generate_optical_checked(fx::system(), none, {}, config_for(Frame::ICRF));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(empty->rows.size(), 0u);
  EXPECT_TRUE(empty->sensitivities.empty());
  EXPECT_TRUE(empty->warnings.empty());

  // A configuration that does not match the system is refused first.
  auto mismatch = generate_optical_checked(fx::system(), none, {}, config_for(Frame::EclipticJ2000));
  ASSERT_FALSE(mismatch.ok());
  ASSERT_NE(mismatch.error().propagation_error(), nullptr);
  EXPECT_EQ(mismatch.error().propagation_error()->key_mismatch_setting(), BuiltSystemKeyMismatch::Setting::Frame);
  EphemerisConfig nan_divisor = config_for(Frame::ICRF);
  nan_divisor.integration.encounter_timescale_divisor = std::nan("");
  EXPECT_FALSE(generate_optical_checked(fx::system(), none, {}, nan_divisor).ok());

  // A system in a frame that cannot be rotated to the sky is refused even
  // for an empty batch. No Galactic system builds on this store (its Sun
  // has a harmonic field, whose body-fixed rotation needs a constant one):
  // the ICRF system relabelled stands in, as only its frame is read.
  DynamicalSystem galactic = fx::system().system();
  galactic.frame = Frame::Galactic;
  const auto relabelled = std::make_shared<const DynamicalSystem>(std::move(galactic));
  for (const Orbits& orbits : {none, belt(1)}) {
    auto refused = generate_optical(orbits, three_observers(), relabelled, config_for(Frame::Galactic));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "propagation error: Not implemented: ephemeris generation in the Galactic frame: only ICRF and "
              "EclipticJ2000 integrations can be rotated to the sky");
  }

  // Orbits without observers: no rows, and no propagation to warn about.
  auto no_observers = generate_optical_checked(fx::system(), belt(2), {}, config_for(Frame::ICRF));
  ASSERT_TRUE(no_observers.ok());
  EXPECT_EQ(no_observers->rows.size(), 0u);
  EXPECT_TRUE(no_observers->warnings.empty());
}

// --- one orbit's rows ---------------------------------------------------------------------------

// The barycentric ICRF state at t of the orbit propagated from an initial
// state with one component moved by h.
std::array<double, 6> state_at(Coordinates c, int component, double h, double t, Frame frame) {
  c.elements[component] += h;
  c.covariance.reset();
  const Orbits orbits = batch({"x"}, {c});
  EphemerisConfig config = config_for(frame);
  auto p = propagate_batch(orbits, {Epoch::from_mjd_tdb(t - 1.0), Epoch::from_mjd_tdb(t + 1.0)},
                           fx::system(frame).system_share(), config.propagation_config());
  if (!p.ok() || !p->trajectory) throw std::runtime_error("propagation");
  auto s = barycentric_state_at(p->trajectory->plain, *fx::system(frame).system().spk, frame, t);
  std::array<double, 6> b = s.value().value();
  if (frame == Frame::EclipticJ2000) b = ecliptic_state_to_icrf(b);
  return b;
}

std::array<double, 6> observables_of(const CartesianCoordinates& topo) {
  const SphericalCoordinates sph = cartesian_to_spherical(topo);
  return {sph.rho, sph.lon, sph.lat, sph.rho_dot, sph.lon_dot, sph.lat_dot};
}

TEST(OpticalGeneration, RowJacobianMapsTheInitialStateThroughTheTransitionAtTheObserverEpoch) {
  // The row's Jacobian is the observables' partials at the row's topocentric
  // state times the transition to the observer's epoch: the derivative of
  // the observables of that topocentric state moved by the change of the
  // state at t (the light-time dependence, ~1e-5 relative, is not part of
  // it).
  const Observer o = located("F51", utc(kT2000 + 4.0));
  const double t = o.coordinates.t.mjd_tdb();
  for (Frame system : {Frame::ICRF, Frame::EclipticJ2000}) {
    for (Frame input : {Frame::ICRF, Frame::EclipticJ2000}) {
      SCOPED_TRACE(static_cast<int>(system) * 10 + static_cast<int>(input));
      Coordinates c = ceres_2000();
      if (input == Frame::ICRF) {
        const std::array<double, 6> e{c.elements[0], c.elements[1], c.elements[2],
                                      c.elements[3], c.elements[4], c.elements[5]};
        const std::array<double, 6> q = ecliptic_state_to_icrf(e);
        for (int i = 0; i < 6; ++i) c.elements[i] = q[i];
        c.frame = Frame::ICRF;
      }
      Matrix6 p0{};
      for (int i = 0; i < 6; ++i) p0[i][i] = i < 3 ? 1e-14 : 1e-18;
      c.covariance = p0;
      const EphemerisResult r = generate(batch({"x"}, {c}), {o}, system, config_for(system));
      ASSERT_TRUE(r.sensitivities[0].jacobians.has(0));
      // Back to radians: the result is in degrees.
      Matrix6 jac = *r.sensitivities[0].jacobians.get(0);
      for (int row : {1, 2, 4, 5}) {
        for (int k = 0; k < 6; ++k) jac[row][k] *= kDeg;
      }
      const CartesianCoordinates& ab = *r.rows.aberrated_state[0];
      CartesianCoordinates topo = ab;
      topo.x -= o.coordinates.x, topo.y -= o.coordinates.y, topo.z -= o.coordinates.z;
      topo.vx -= o.coordinates.vx, topo.vy -= o.coordinates.vy, topo.vz -= o.coordinates.vz;
      const std::array<double, 6> s0 = state_at(c, 0, 0.0, t, system);
      const auto moved = [&](int k, double h) {
        const std::array<double, 6> s = state_at(c, k, h, t, system);
        CartesianCoordinates m = topo;
        m.x += s[0] - s0[0], m.y += s[1] - s0[1], m.z += s[2] - s0[2];
        m.vx += s[3] - s0[3], m.vy += s[4] - s0[4], m.vz += s[5] - s0[5];
        return observables_of(m);
      };
      for (int k = 0; k < 6; ++k) {
        const double h = k < 3 ? 1e-6 : 1e-8;
        const auto plus = moved(k, h), minus = moved(k, -h);
        for (int row = 0; row < 6; ++row) {
          double scale = 0.0;
          for (int kk = 0; kk < 6; ++kk) scale = std::max(scale, std::abs(jac[row][kk]) * (kk < 3 ? 1e-6 : 1e-8));
          // Central differences over integrations to about 1e-13 relative
          // with the perturbation 4e-7 of the state: 1e-6 of the row's
          // largest term.
          EXPECT_NEAR(jac[row][k] * h, (plus[row] - minus[row]) / 2.0, 1e-6 * scale) << row << "," << k;
        }
      }
      // The observable covariance is C P0 C^T (degrees squared here).
      ASSERT_TRUE(r.rows.covariance[0].has_value());
      double expected = 0.0;
      for (int k = 0; k < 6; ++k) expected += jac[1][k] * jac[1][k] * p0[k][k];
      EXPECT_NEAR((*r.rows.covariance[0])[1][1] * kDeg * kDeg, expected, 1e-9 * expected);
    }
  }
}

TEST(HorizonAngles, AgreeWithErfaAboutTheGeocentricVertical) {
  // ERFA's azimuth runs north through east; ours north through west.
  struct Case {
    double lon, lat, ra, dec;
  };
  const Case cases[] = {{0.3, 0.6, 1.0, 0.2},   {-2.0, -0.7, 4.0, -0.9}, {3.0, 0.1, 0.05, 1.2},
                        {1.0, -1.2, 2.5, -0.1}, {-0.4, 0.9, 5.9, 0.7}};
  const double radius = 6378.0 / kAuKm;
  for (const Case& c : cases) {
    const std::array<double, 3> u{radius * std::cos(c.lat) * std::cos(c.lon),
                                  radius * std::cos(c.lat) * std::sin(c.lon), radius * std::sin(c.lat)};
    const ephemeris_detail::HorizonAngles h = ephemeris_detail::horizon_angles(u, c.ra, c.dec);
    double ha = c.lon - c.ra;
    ha = std::remainder(ha, 2.0 * std::numbers::pi);
    double az = 0.0, el = 0.0;
    eraHd2ae(ha, c.dec, c.lat, &az, &el);
    // Two evaluations of one rotation: rounding of a few ulps of a radian.
    EXPECT_NEAR(h.zenith, std::numbers::pi / 2 - el, 1e-9);
    ASSERT_TRUE(h.azimuth.has_value());
    EXPECT_NEAR(std::remainder(*h.azimuth - (2.0 * std::numbers::pi - az), 2.0 * std::numbers::pi), 0.0, 1e-9);
    EXPECT_NEAR(h.hour_angle, ha, 1e-12);
    EXPECT_GT(h.hour_angle, -std::numbers::pi);
    EXPECT_LE(h.hour_angle, std::numbers::pi);
  }
  // Due east of a site on the equator at longitude 0: 270 degrees.
  const ephemeris_detail::HorizonAngles east =
      ephemeris_detail::horizon_angles({radius, 0.0, 0.0}, std::numbers::pi / 2, 0.0);
  EXPECT_NEAR(*east.azimuth, 1.5 * std::numbers::pi, 1e-12);
  EXPECT_NEAR(east.zenith, std::numbers::pi / 2, 1e-12);
  // At a pole north is undefined: no azimuth.
  EXPECT_FALSE(ephemeris_detail::horizon_angles({0.0, 0.0, radius}, 1.0, 0.5).azimuth.has_value());
}

TEST(OpticalGeneration, HorizonBlockFollowsTheObserverClass) {
  const Epoch t = utc(kT2000 + 2.0);
  const Observer geocentre = located("500", t);
  Observer hubble = geocentre;  // a registered space telescope's code, in orbit
  hubble.coordinates.z += 6900.0 / kAuKm;
  hubble.code = {'2', '5', '0'};
  const Observer ground = located("F51", t);
  Observer far = geocentre;  // 10000 km from the geocentre
  far.coordinates.x += 10000.0 / kAuKm;
  far.code = {'X', '0', '1'};
  const Orbits orbits = belt(2);
  const EphemerisResult r =
      generate(orbits, {geocentre, hubble, ground, far, far}, Frame::ICRF, config_for(Frame::ICRF));
  for (std::size_t orbit = 0; orbit < 2; ++orbit) {
    const std::size_t k = orbit * 5;
    EXPECT_FALSE(r.rows.zenith_angle[k].has_value());
    EXPECT_FALSE(r.rows.zenith_angle[k + 1].has_value());
    EXPECT_TRUE(r.rows.zenith_angle[k + 2].has_value());
    EXPECT_TRUE(r.rows.azimuth[k + 2].has_value());
    EXPECT_TRUE(r.rows.hour_angle[k + 2].has_value());
    EXPECT_FALSE(r.rows.zenith_angle[k + 3].has_value());
    EXPECT_TRUE(r.rows.phase_angle[k + 3].has_value());
  }
  // One warning per code and orbit.
  std::size_t off_surface = 0;
  for (const EphemerisWarning& w : r.warnings) {
    if (std::holds_alternative<EphemerisWarning::ObserverOffSurface>(w.value)) {
      ++off_surface;
      EXPECT_EQ(w.to_string().rfind("obs code X01 sits 10000.0 km from Earth's center", 0), 0u) << w.to_string();
    }
  }
  EXPECT_EQ(off_surface, 2u);
}

TEST(OpticalGeneration, LightTimeSolutions) {
  const Observer o = located("500", utc(kT2000 + 2.0));
  const Orbits orbits = batch({"ceres"}, {ceres_2000()});
  EphemerisConfig converged = config_for(Frame::ICRF);
  EphemerisConfig linear = converged;
  linear.max_light_time_iterations = 0;
  const EphemerisResult a = generate(orbits, {o}, Frame::ICRF, converged);
  const EphemerisResult b = generate(orbits, {o}, Frame::ICRF, linear);
  const double t = o.coordinates.t.mjd_tdb();
  // The converged row keeps the state at the previous iterate's epoch and
  // the updated light time: the two differ, by far less than a microsecond.
  const double tau = *a.rows.light_time[0];
  const double epoch_gap = t - a.rows.aberrated_state[0]->t.mjd_tdb();
  EXPECT_NE(tau, epoch_gap);
  EXPECT_NEAR(tau, epoch_gap, 1e-6 / 86400.0);
  // The linear solution stays within 5 mas of the converged one for a
  // main-belt object (about 1 mas expected from the neglected curvature).
  const double dra = (a.rows.observables[0].lon - b.rows.observables[0].lon) *
                     std::cos(a.rows.observables[0].lat * kDeg) * 3600.0;
  const double ddec = (a.rows.observables[0].lat - b.rows.observables[0].lat) * 3600.0;
  EXPECT_LT(std::hypot(dra, ddec), 0.005);
  EXPECT_NE(dra, 0.0);
  // Its retarded state is the state at t carried back along its velocity.
  const CartesianCoordinates& s = *b.rows.aberrated_state[0];
  const double tau0 = t - s.t.mjd_tdb();
  EXPECT_GT(tau0, 0.0);

  // A trajectory that does not cover the observer's epoch (a UTC epoch read
  // as TDB far away, say) names the epoch.
  auto p = propagate_batch(orbits, {Epoch::from_mjd_tdb(kT2000 + 1.0), Epoch::from_mjd_tdb(kT2000 + 3.0)},
                           fx::system().system_share(), converged.propagation_config());
  ASSERT_TRUE(p.ok() && p->trajectory);
  auto out = ephemeris_detail::solve_light_time(p->trajectory->plain, *fx::system().system().spk, Frame::ICRF,
                                                o.position(), kT2000 + 10.0, 3, 1e-10);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(),
            "aberration error: propagation failed during light-time correction: ephemeris trajectory out of "
            "coverage at observer epoch MJD TDB 51554");
}

TEST(OpticalGeneration, OptionalColumnsFollowTheirInputs) {
  const Orbits orbits = belt(2);  // photometry on orbit 0 only
  EphemerisConfig config = config_for(Frame::ICRF);
  const std::vector<Observer> observers{located("F51", utc(kT2000 + 1.0))};
  const EphemerisResult with = generate(orbits, observers, Frame::ICRF, config);
  EXPECT_TRUE(with.rows.mag[0].has_value());
  EXPECT_TRUE(with.rows.mag_sigma[0].has_value());
  EXPECT_FALSE(with.rows.mag[1].has_value());
  EXPECT_FALSE(with.rows.mag_sigma[1].has_value());
  EXPECT_TRUE(with.rows.lunar_elongation[1].has_value());
  config.compute_diagnostics = false;
  const EphemerisResult without = generate(orbits, observers, Frame::ICRF, config);
  for (std::size_t k = 0; k < 2; ++k) {
    for (const auto* column : {&without.rows.phase_angle, &without.rows.elongation,
                               &without.rows.heliocentric_distance, &without.rows.observer_distance,
                               &without.rows.mag, &without.rows.mag_sigma, &without.rows.zenith_angle,
                               &without.rows.azimuth, &without.rows.hour_angle, &without.rows.lunar_elongation,
                               &without.rows.position_angle, &without.rows.sky_rate}) {
      EXPECT_FALSE((*column)[k].has_value());
    }
    EXPECT_EQ(without.rows.observables[k], with.rows.observables[k]);
  }
}

TEST(OpticalGeneration, SecondOrderRunsCarryTheObservablesHessians) {
  Coordinates c = ceres_2000();
  Matrix6 p0{};
  for (int i = 0; i < 6; ++i) p0[i][i] = i < 3 ? 1e-14 : 1e-18;
  c.covariance = p0;
  const Observer o = located("500", utc(kT2000 + 1.0));
  EphemerisConfig config = config_for(Frame::ICRF);
  config.uncertainty_method.value = UncertaintyMethod::SecondOrder{};
  const EphemerisResult r = generate(batch({"x"}, {c}), {o}, Frame::ICRF, config);
  ASSERT_TRUE(r.sensitivities[0].hessians.has(0));
  CartesianCoordinates topo = *r.rows.aberrated_state[0];
  topo.x -= o.coordinates.x, topo.y -= o.coordinates.y, topo.z -= o.coordinates.z;
  topo.vx -= o.coordinates.vx, topo.vy -= o.coordinates.vy, topo.vz -= o.coordinates.vz;
  const Stt expected = observable_hessians(topo);
  const Stt& got = *r.sensitivities[0].hessians.get(0);
  for (int obs = 0; obs < 6; ++obs) {
    // The angular slices come out in degrees.
    const double k = (obs == 1 || obs == 2 || obs == 4 || obs == 5) ? 1.0 / kDeg : 1.0;
    for (int e = 0; e < 36; ++e) EXPECT_DOUBLE_EQ(got[obs * 36 + e], expected[obs * 36 + e] * k);
  }
  // A first-order run has none.
  const EphemerisResult first = generate(batch({"x"}, {c}), {o}, Frame::ICRF, config_for(Frame::ICRF));
  EXPECT_FALSE(first.sensitivities[0].hessians.has(0));
}

}}  // namespace
}  // namespace trelline
