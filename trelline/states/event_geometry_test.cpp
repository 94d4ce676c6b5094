// Body-fixed geometry of events: geodetic coordinates against ERFA's WGS84
// conversion and closed forms on the lunar sphere, their rates against
// central differences, body-fixed states on the Earth-predict kernel and on
// synthetic lunar kernels against an independently built rotation, and the
// enrichment of hand-built results with its diagnostics.
#include <erfa.h>
#include <erfam.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/states/event_geometry.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using V3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr double kAu = 149597870.7;  // km
constexpr double kDay = 86400.0;     // s
constexpr double kRad = 180.0 / std::numbers::pi;
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;

// --- independent matrix code (passive rotations, row-major) ----------------------

Mat3 r1(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Mat3 r3(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
V3 mul(const Mat3& a, const V3& v) {
  V3 r{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) r[i] += a[i][k] * v[k];
  return r;
}
V3 scale(const V3& v, double k) { return {v[0] * k, v[1] * k, v[2] * k}; }
V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
double norm(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The ecliptic <- equator rotation of a vector.
V3 to_ecliptic(const V3& v) { return {v[0], kCosEps * v[1] + kSinEps * v[2], -kSinEps * v[1] + kCosEps * v[2]}; }

// Kernel angles (a1, a2, a3) as the rotation Rz(a3) Rx(a2) Rz(a1).
Mat3 euler(const EulerAngles& e) { return mul(r3(e.angles[2]), mul(r1(e.angles[1]), r3(e.angles[0]))); }

// --- kernels -----------------------------------------------------------------------

BPCSet load(const std::string& path) {
  auto f = BPCSet::load_path(path);
  if (!f.ok()) throw std::runtime_error("cannot load " + path);
  return BPCSet::from_file(std::move(f).value());
}
const BPCSet& earth_set() {
  static const BPCSet s = load(tarsel::testing::kernel_path("earth_031228_231229_predict.bpc"));
  return s;
}
// The DE421 lunar kernel orients frame 31006, not the 31008 of the shape
// table.
const BPCSet& de421_moon_set() {
  static const BPCSet s = load(tarsel::testing::kernel_path("moon_pa_de421_1900-2050.bpc"));
  return s;
}

// The Earth-predict kernel's span, MJD TDB (read from its segment
// descriptors).
constexpr double kPredictStart = 52636.0007428681;
constexpr double kPredictEnd = 60307.00074286821;

// A lunar kernel (31008 relative to 1) of angles linear in time over
// 2000-01-01 .. 2040: exact for a three-coefficient fit. Rates near the
// Moon's own (2.66e-6 rad/s) so that the carried velocity matters.
V3 lunar_angles(double tau) { return {0.3 + 1e-9 * tau, 0.4 - 2e-10 * tau, 1.0 + 2.66e-6 * tau}; }
BPCSet synthetic_moon_set(const tarsel::testing::ScratchDir& dir) {
  const tarsel::testing::ChebyshevLayout layout{0.0, 40 * 365.25 * kDay, 1, 3};
  tarsel::testing::DafWriter w(tarsel::testing::pck_options());
  w.add({layout.init, layout.init + layout.intlen, tarsel::testing::pck_ints(31008, 1, 2),
         tarsel::testing::chebyshev_type2_array(layout, lunar_angles), "MOON_PA"});
  return load(dir.write("moon_pa.bpc", w.bytes()));
}

// --- geodetic coordinates ------------------------------------------------------------

const Ellipsoid kWgs84 = Ellipsoid::wgs84();
const Ellipsoid kMoon = Ellipsoid::moon_iau2015();

TEST(Ellipsoids, PublishedConstantsAreConsistent) {
  // The stored derived values agree with a, f to rounding.
  for (const Ellipsoid& e : {kWgs84, kMoon}) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_NEAR(e.b, e.a * (1.0 - e.f), 1e-12 * e.a);  // rounding of the published b
    EXPECT_NEAR(e.e2, e.f * (2.0 - e.f), 1e-15);        // rounding of a number near 0.0067
    EXPECT_NEAR(e.ep2, e.e2 / (1.0 - e.e2), 1e-15);
  }
  EXPECT_EQ(kWgs84.name, "WGS84");
  EXPECT_EQ(kWgs84.a, 6378.137);
  EXPECT_EQ(1.0 / kWgs84.f, 298.257223563);
  EXPECT_EQ(kMoon.name, "IAU2015");
  EXPECT_EQ(kMoon.a, 1737.4);
  EXPECT_EQ(kMoon.b, 1737.4);

  // The lunar matrix is a proper rotation.
  const Mat3 m = moon_pa_to_me_rotation();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double dot = m[i][0] * m[j][0] + m[i][1] * m[j][1] + m[i][2] * m[j][2];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-14) << i << j;  // entries published to 16 digits
    }
  }

  ASSERT_NE(body_shape_model(Origin::earth()), nullptr);
  EXPECT_EQ(body_shape_model(Origin::earth())->frame_id, 3000);
  EXPECT_EQ(body_shape_model(Origin::earth())->reference_frame_id, 17);
  EXPECT_EQ(body_shape_model(Origin::earth())->fixed_rotation, nullptr);
  ASSERT_NE(body_shape_model(Origin::moon()), nullptr);
  EXPECT_EQ(body_shape_model(Origin::moon())->frame_id, 31008);
  EXPECT_EQ(body_shape_model(Origin::moon())->reference_frame_id, 1);
  EXPECT_EQ(body_shape_model(Origin::moon())->reference_radius_km, 1737.4);
  EXPECT_EQ(body_shape_model(Origin(Origin::Tag::MarsBarycenter)), nullptr);
  EXPECT_EQ(body_shape_model(Origin::sun()), nullptr);
}

// Surface, deep, high and far points in every quadrant, and points ever
// closer to the polar axis (down to a micrometre from it).
TEST(GeodeticGeometry, MatchesErfaOnWgs84) {
  const V3 cases[] = {
      {6378.137, 0.0, 0.0},
      {4000.0, 3000.0, 3800.0},
      {-2500.0, 4100.0, -4300.0},
      {-3000.0, -3000.0, 4500.0},
      {1000.0, -6000.0, -1200.0},
      {6378.137 - 200.0, 100.0, -300.0},  // 200 km below the surface
      {6778.0, 10.0, 10.0},               // low orbit
      {30000.0, -29000.0, 5000.0},        // near geostationary distance
      {63781.37, 1.0, 2.0},               // ten radii
      {-7e5, 2e5, 9e5},                   // far beyond the Moon
      {1.0, 1.0, 6356.0},
      {1e-3, -2e-3, 6400.0},
      {1e-6, 1e-6, -6300.0},
      {1e-9, 0.0, 6356.752314245179},
      {700.0, 10.0, -6330.0},
  };
  for (const V3& p : cases) {
    SCOPED_TRACE(testing::Message() << p[0] << ", " << p[1] << ", " << p[2]);
    double xyz[3] = {p[0] * 1e3, p[1] * 1e3, p[2] * 1e3};
    double elong = 0, phi = 0, height = 0;
    ASSERT_EQ(eraGc2gd(ERFA_WGS84, xyz, &elong, &phi, &height), 0);
    const BodyFixedGeometry g = geodetic_geometry(kWgs84, p, {0.1, 0.2, 0.3});
    EXPECT_EQ(g.ellipsoid, "WGS84");
    // 1e-9 deg is 0.1 mm on the surface: both sides converge to rounding.
    EXPECT_NEAR(g.latitude_deg, phi * kRad, 1e-9);
    EXPECT_NEAR(g.longitude_deg, elong * kRad, 1e-9);
    EXPECT_NEAR(g.altitude_km, height / 1e3, 1e-6);  // a millimetre
  }
}

TEST(GeodeticGeometry, ExactlyOnThePolarAxis) {
  const V3 u = {0.4, -0.7, 1.3};
  const struct {
    V3 p;
    double latitude;
    double altitude;
  } cases[] = {
      {{0.0, 0.0, 6400.0}, 90.0, 6400.0 - 6356.752314245179},
      {{0.0, 0.0, 6356.752314245179}, 90.0, 0.0},
      {{0.0, 0.0, -7000.0}, -90.0, 7000.0 - 6356.752314245179},
      {{0.0, 0.0, 0.0}, 90.0, -6356.752314245179},  // the centre counts as the north pole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p[2]);
    const BodyFixedGeometry g = geodetic_geometry(kWgs84, c.p, u);
    EXPECT_EQ(g.latitude_deg, c.latitude);
    EXPECT_EQ(g.altitude_km, c.altitude);
    EXPECT_EQ(g.longitude_rate_deg_s, 0.0);
    // sin(lat) is 1 and cos(lat) 6e-17: the height moves with z alone.
    EXPECT_NEAR(g.altitude_rate_km_s, std::copysign(1.0, c.latitude) * u[2], 1e-15);
  }
  // A NaN height lands on the south pole, as every non-positive z does.
  EXPECT_EQ(geodetic_geometry(kWgs84, {0.0, 0.0, std::nan("")}, u).latitude_deg, -90.0);
}

// On a sphere the geodetic latitude is the geocentric one and the altitude
// the distance from the centre less the radius; the rates are those of
// spherical coordinates.
TEST(GeodeticGeometry, LunarSphereIsSpherical) {
  const struct {
    V3 p;
    V3 u;
  } cases[] = {
      {{1737.4, 0.0, 0.0}, {0.0, 1.0, 0.0}},
      {{-1200.0, 900.0, 1300.0}, {1.2, -0.3, 0.8}},
      {{300.0, -2500.0, -800.0}, {-2.0, 0.1, 0.4}},
      {{20.0, 5.0, 1800.0}, {0.5, 0.5, -1.5}},
      {{-40000.0, -2000.0, 300.0}, {0.9, -1.1, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p[0] << ", " << c.p[1] << ", " << c.p[2]);
    const BodyFixedGeometry g = geodetic_geometry(kMoon, c.p, c.u);
    const double r = norm(c.p);
    const double rho = std::hypot(c.p[0], c.p[1]);
    const double rdot = (c.p[0] * c.u[0] + c.p[1] * c.u[1] + c.p[2] * c.u[2]) / r;
    EXPECT_EQ(g.ellipsoid, "IAU2015");
    // Rounding of atan2 against a sin/cos round trip: a few ulp of a degree.
    EXPECT_NEAR(g.latitude_deg, std::atan2(c.p[2], rho) * kRad, 1e-12);
    EXPECT_NEAR(g.longitude_deg, std::atan2(c.p[1], c.p[0]) * kRad, 1e-12);
    EXPECT_NEAR(g.altitude_km, r - 1737.4, 1e-9);  // rho / cos(lat) against the norm: rounding of 4e4 km
    // Rates: rounding relative to the quantities' own size.
    EXPECT_NEAR(g.altitude_rate_km_s, rdot, 1e-13);
    EXPECT_NEAR(g.longitude_rate_deg_s, (c.p[0] * c.u[1] - c.p[1] * c.u[0]) / (rho * rho) * kRad,
                1e-12 * std::fabs(g.longitude_rate_deg_s) + 1e-16);
    EXPECT_NEAR(g.latitude_rate_deg_s, (c.u[2] - c.p[2] * rdot / r) / rho * kRad,
                1e-12 * std::fabs(g.latitude_rate_deg_s) + 1e-16);
  }
}

// The rates are the derivatives of the coordinates along the velocity:
// central differences of the coordinates of p + u t.
TEST(GeodeticGeometry, RatesAreDerivativesAlongTheVelocity) {
  const struct {
    const Ellipsoid* e;
    V3 p;
    V3 u;
  } cases[] = {
      {&kWgs84, {6378.137, 10.0, 20.0}, {-1.0, 7.5, 0.3}},
      {&kWgs84, {4000.0, 3000.0, 3800.0}, {-11.0, 4.0, -6.5}},
      {&kWgs84, {-2500.0, 4100.0, -4300.0}, {0.2, -0.4, 12.0}},
      {&kWgs84, {30.0, -20.0, 6370.0}, {0.3, 0.6, -0.2}},  // 0.3 degrees from the pole
      {&kWgs84, {50000.0, 30000.0, -20000.0}, {3.0, -2.0, 1.0}},
      {&kMoon, {-1200.0, 900.0, 1300.0}, {1.2, -0.3, 0.8}},
      {&kMoon, {1000.0, 1000.0, -1100.0}, {-0.7, 0.9, 0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.e->name << " " << c.p[0] << ", " << c.p[1] << ", " << c.p[2]);
    const double dt = 1e-2;  // s: a step of about 0.1 km, 1e-5 of the radius
    const BodyFixedGeometry g = geodetic_geometry(*c.e, c.p, c.u);
    const BodyFixedGeometry fwd = geodetic_geometry(*c.e, add(c.p, scale(c.u, dt)), c.u);
    const BodyFixedGeometry bwd = geodetic_geometry(*c.e, add(c.p, scale(c.u, -dt)), c.u);
    // Central differences err by (step / radius)^2 ~ 1e-10 relative, and
    // rounding of the coordinates by 1e-16 / 1e-5: 1e-7 leaves a wide margin.
    const double lat = (fwd.latitude_deg - bwd.latitude_deg) / (2 * dt);
    const double lon = (fwd.longitude_deg - bwd.longitude_deg) / (2 * dt);
    const double alt = (fwd.altitude_km - bwd.altitude_km) / (2 * dt);
    EXPECT_NEAR(g.latitude_rate_deg_s, lat, 1e-7 * std::fabs(lat));
    EXPECT_NEAR(g.longitude_rate_deg_s, lon, 1e-7 * std::fabs(lon));
    EXPECT_NEAR(g.altitude_rate_km_s, alt, 1e-7 * std::fabs(alt));
  }
}

// --- body-fixed states ---------------------------------------------------------------

constexpr double kEarthEpoch = 58000.0;  // 2017-09-04, inside the predict kernel

// A relative state of an impact, km and km/s, equatorial.
const V3 kImpactKm = {5200.0, -2900.0, 2400.0};
const V3 kImpactKmS = {-9.0, 6.5, -4.2};
V3 au(const V3& km) { return scale(km, 1.0 / kAu); }
V3 au_day(const V3& km_s) { return scale(km_s, kDay / kAu); }

TEST(BodyFixedEventState, EarthPositionIsTheKernelRotation) {
  const auto angles = BPCSet::euler_angles_at(*earth_set().entry(3000, 17), kEarthEpoch);
  ASSERT_TRUE(angles.ok());
  const V3 expected = mul(euler(angles.value()), to_ecliptic(kImpactKm));
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(frame_name(frame));
    const V3 r = frame == Frame::ICRF ? au(kImpactKm) : to_ecliptic(au(kImpactKm));
    const V3 v = frame == Frame::ICRF ? au_day(kImpactKmS) : to_ecliptic(au_day(kImpactKmS));
    const auto s = body_fixed_event_state(earth_set(), 3000, 17, kWgs84, std::nullopt, kEarthEpoch, r, v, frame);
    ASSERT_TRUE(s.has_value());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s->position_km[i], expected[i], 1e-8) << i;  // rounding of 6000 km
    // Rotations keep lengths.
    EXPECT_NEAR(norm(s->position_km), norm(kImpactKm), 1e-8);
    const BodyFixedGeometry g = geodetic_geometry(kWgs84, s->position_km, s->velocity_km_s);
    EXPECT_EQ(s->geometry, g);
  }
}

// The body-fixed velocity and the rates against central differences in
// time of the whole evaluation (kernel angles and a straight-line relative
// motion), on the Earth kernel and on a synthetic lunar kernel.
TEST(BodyFixedEventState, VelocityAndRatesAreTimeDerivatives) {
  const tarsel::testing::ScratchDir dir("geometry");
  const BPCSet moon = synthetic_moon_set(dir);
  const Mat3 m = moon_pa_to_me_rotation();
  const struct {
    const char* name;
    const BPCSet* set;
    std::int32_t frame;
    std::int32_t reference;
    const Ellipsoid* e;
    std::optional<Rotation3> fixed;
    V3 r_km;
    V3 v_km_s;
  } cases[] = {
      {"Earth", &earth_set(), 3000, 17, &kWgs84, std::nullopt, kImpactKm, kImpactKmS},
      {"Earth, slow", &earth_set(), 3000, 17, &kWgs84, std::nullopt, {-3000.0, 4000.0, -4200.0}, {0.1, 0.05, -0.2}},
      {"Moon", &moon, 31008, 1, &kMoon, m, {-1200.0, 900.0, 1300.0}, {1.2, -0.3, 0.8}},
  };
  // Epochs and steps are binary fractions of a day, so that t +- dt are exact.
  const double t0 = kEarthEpoch;
  const double dt = std::ldexp(1.0, -20);  // day, 0.08 s: steps of ~1 km
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = [&](double t) {
      const double k = t - t0;
      return body_fixed_event_state(*c.set, c.frame, c.reference, *c.e, c.fixed, t,
                                    add(au(c.r_km), scale(au_day(c.v_km_s), k)), au_day(c.v_km_s), Frame::ICRF);
    };
    const auto s = at(t0), fwd = at(t0 + dt), bwd = at(t0 - dt);
    ASSERT_TRUE(s && fwd && bwd);
    const double h = 2 * dt * kDay;
    // Steps of 1e-4 of the radius: truncation ~1e-9 relative; rounding of
    // the kernel's angles (1e-12 rad) over 0.16 s stays below 1e-8 of the
    // velocity.
    const V3 du = scale(add(fwd->position_km, scale(bwd->position_km, -1.0)), 1.0 / h);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s->velocity_km_s[i], du[i], 1e-7 * norm(du)) << i;
    const double lat = (fwd->geometry.latitude_deg - bwd->geometry.latitude_deg) / h;
    const double lon = (fwd->geometry.longitude_deg - bwd->geometry.longitude_deg) / h;
    const double alt = (fwd->geometry.altitude_km - bwd->geometry.altitude_km) / h;
    EXPECT_NEAR(s->geometry.latitude_rate_deg_s, lat, 1e-7 * std::fabs(lat));
    EXPECT_NEAR(s->geometry.longitude_rate_deg_s, lon, 1e-7 * std::fabs(lon));
    EXPECT_NEAR(s->geometry.altitude_rate_km_s, alt, 1e-7 * std::fabs(alt));
  }
}

TEST(BodyFixedEventState, MoonIsTheKernelRotationThenThePrincipalAxisTurn) {
  const tarsel::testing::ScratchDir dir("geometry");
  const BPCSet moon = synthetic_moon_set(dir);
  const double t = 60000.25;
  const V3 r_km = {-1200.0, 900.0, 1300.0};
  const V3 ang = lunar_angles((t - 51544.5) * kDay);
  EulerAngles e;
  e.angles = ang;
  const V3 expected = mul(moon_pa_to_me_rotation(), mul(euler(e), r_km));
  const auto s = body_fixed_event_state(moon, 31008, 1, kMoon, moon_pa_to_me_rotation(), t, au(r_km),
                                        {0.0, 0.0, 0.0}, Frame::ICRF);
  ASSERT_TRUE(s.has_value());
  // The angles come from a Chebyshev fit of lines: exact to rounding of
  // 3e4 rad, ~1e-11 rad, so 2e-8 km at 2000 km.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(s->position_km[i], expected[i], 1e-7) << i;
  EXPECT_EQ(s->geometry.ellipsoid, "IAU2015");
  EXPECT_NEAR(s->geometry.altitude_km, norm(r_km) - 1737.4, 1e-9);  // rotations keep the distance

  // The shape table's frames are not the DE421 kernel's, and a kernel does
  // not cover a date it does not span.
  EXPECT_FALSE(body_fixed_event_state(de421_moon_set(), 31008, 1, kMoon, std::nullopt, t, au(r_km), {},
                                      Frame::ICRF));
  EXPECT_FALSE(body_fixed_event_state(moon, 31008, 1, kMoon, std::nullopt, 40000.0, au(r_km), {}, Frame::ICRF));
  EXPECT_FALSE(body_fixed_event_state(earth_set(), 3000, 17, kWgs84, std::nullopt, 61000.0, au(r_km), {},
                                      Frame::ICRF));
  EXPECT_FALSE(body_fixed_event_state(BPCSet{}, 3000, 17, kWgs84, std::nullopt, kEarthEpoch, au(r_km), {},
                                      Frame::ICRF));
}

// --- enrichment ----------------------------------------------------------------------

const Origin kMars(Origin::Tag::MarsBarycenter);
const Origin kJupiter(Origin::Tag::JupiterBarycenter);

EventRecord impact(const std::string& orbit, const Origin& body, double t, const V3& r_km = kImpactKm,
                   const V3& v_km_s = kImpactKmS) {
  event_payload::Impact p;
  p.relative_position = au(r_km);
  p.relative_velocity = au_day(v_km_s);
  return EventRecord::make<EventKind::Impact>(orbit, std::nullopt, body.display_name(), Epoch::from_mjd_tdb(t), body,
                                              p);
}
EventRecord entry(const std::string& orbit, const Origin& body, double t) {
  event_payload::AtmosphericEntry p;
  p.relative_position = au({5500.0, -3200.0, 2500.0});
  p.relative_velocity = au_day(kImpactKmS);
  p.distance_au = norm(p.relative_position);
  return EventRecord::make<EventKind::AtmosphericEntry>(orbit, std::nullopt, body.display_name(),
                                                        Epoch::from_mjd_tdb(t), body, p);
}
EventRecord periapsis(const std::string& orbit, const Origin& body, double t, double distance_km) {
  CloseApproachRecord r;
  r.orbit_id = orbit;
  r.body = body;
  r.body_name = body.display_name();
  r.t_ca = Epoch::from_mjd_tdb(t);
  r.distance_km = distance_km;
  r.distance_au = distance_km / kAu;
  r.relative_position = au({distance_km, 0.0, 0.0});
  r.relative_velocity = au_day({0.0, 3.0, 1.0});
  return EventRecord::periapsis(std::move(r));
}
EventRecord possible_impact(const std::string& orbit, const Origin& body, double t, double miss_km,
                            double radius_km) {
  ImpactProbabilityRecord r;
  r.orbit_id = orbit;
  r.body = body;
  r.body_name = body.display_name();
  r.epoch = Epoch::from_mjd_tdb(t);
  r.miss_distance_km = miss_km;
  r.effective_radius_km = radius_km;
  return EventRecord::possible_impact(std::move(r));
}

std::vector<std::string> warnings(const PropagationResult& r) {
  std::vector<std::string> out;
  for (const auto& w : r.diagnostics.warnings) out.push_back(w.debug_string());
  return out;
}
const std::optional<BodyFixedGeometry>& impact_geometry(const EventRecord& e) {
  return e.get_if<EventKind::Impact>()->geometry;
}
const std::optional<BodyFixedGeometry>& possible_geometry(const EventRecord& e) {
  return e.get_if<EventKind::PossibleImpact>()->record->geometry;
}
BodyFixedGeometry marker(double latitude) { return BodyFixedGeometry{"WGS84", latitude, 0.0, 0.0, 0.0, 0.0, 0.0}; }

PropagationResult result_of(EventList events) {
  PropagationResult r;
  r.events = std::move(events);
  return r;
}

TEST(EnrichEventGeometry, FillsEachKindFromTheBodyFixedState) {
  PropagationResult r = result_of({periapsis("A", Origin::earth(), kEarthEpoch, 7000.0),
                                   entry("A", Origin::earth(), kEarthEpoch + 0.01),
                                   impact("A", Origin::earth(), kEarthEpoch + 0.02),
                                   possible_impact("A", Origin::earth(), kEarthEpoch + 0.02, 10.0, 6500.0)});
  const EventList before = r.events;
  enrich_event_geometry(r, earth_set(), PropagationConfig{}, {});
  EXPECT_EQ(warnings(r), std::vector<std::string>{});

  for (std::size_t i = 0; i < 3; ++i) {
    const EventRecord& ev = r.events[i];
    SCOPED_TRACE(ev.kind_text());
    const double t = ev.epoch().mjd_tdb();
    const auto* ca = ev.get_if<EventKind::Periapsis>();
    const auto* en = ev.get_if<EventKind::AtmosphericEntry>();
    const auto* im = ev.get_if<EventKind::Impact>();
    const V3& pos = ca ? ca->relative_position : en ? en->relative_position : im->relative_position;
    const V3& vel = ca ? ca->relative_velocity : en ? en->relative_velocity : im->relative_velocity;
    const auto s =
        body_fixed_event_state(earth_set(), 3000, 17, kWgs84, std::nullopt, t, pos, vel, Frame::ICRF);
    ASSERT_TRUE(s.has_value());
    if (ca) {
      EXPECT_EQ(ca->body_fixed_position_km, s->position_km);
      EXPECT_EQ(ca->body_fixed_velocity_km_s, s->velocity_km_s);
      EXPECT_EQ(ca->geometry, s->geometry);
    } else if (en) {
      EXPECT_EQ(en->body_fixed_position_km, s->position_km);
      EXPECT_EQ(en->body_fixed_velocity_km_s, s->velocity_km_s);
      EXPECT_EQ(en->geometry, s->geometry);
    } else {
      EXPECT_EQ(im->geometry, s->geometry);
    }
  }
  // The nominal possible impact takes its impact's location.
  ASSERT_TRUE(impact_geometry(r.events[2]).has_value());
  EXPECT_EQ(possible_geometry(r.events[3]), impact_geometry(r.events[2]));

  // Everything else is as it was.
  EventList stripped = r.events;
  stripped[0].get_if<EventKind::Periapsis>()->body_fixed_position_km.reset();
  stripped[0].get_if<EventKind::Periapsis>()->body_fixed_velocity_km_s.reset();
  stripped[0].get_if<EventKind::Periapsis>()->geometry.reset();
  stripped[1].get_if<EventKind::AtmosphericEntry>()->body_fixed_position_km.reset();
  stripped[1].get_if<EventKind::AtmosphericEntry>()->body_fixed_velocity_km_s.reset();
  stripped[1].get_if<EventKind::AtmosphericEntry>()->geometry.reset();
  stripped[2].get_if<EventKind::Impact>()->geometry.reset();
  stripped[3].get_if<EventKind::PossibleImpact>()->record->geometry.reset();
  EXPECT_EQ(stripped, before);
}

// The same impact from an ICRF and from an EclipticJ2000 run: the states
// differ by the obliquity, the place on the ground does not.
TEST(EnrichEventGeometry, SameGroundPointFromEitherIntegrationFrame) {
  PropagationResult icrf = result_of({impact("A", Origin::earth(), kEarthEpoch)});
  event_payload::Impact ecl_payload;
  ecl_payload.relative_position = to_ecliptic(au(kImpactKm));
  ecl_payload.relative_velocity = to_ecliptic(au_day(kImpactKmS));
  PropagationResult ecl = result_of({EventRecord::make<EventKind::Impact>(
      "A", std::nullopt, "Earth", Epoch::from_mjd_tdb(kEarthEpoch), Origin::earth(), ecl_payload)});
  PropagationConfig ecl_config;
  ecl_config.frame = Frame::EclipticJ2000;
  enrich_event_geometry(icrf, earth_set(), PropagationConfig{}, {});
  enrich_event_geometry(ecl, earth_set(), ecl_config, {});
  const auto& a = impact_geometry(icrf.events[0]);
  const auto& b = impact_geometry(ecl.events[0]);
  ASSERT_TRUE(a && b);
  // The two frames' states differ by one rounding of the obliquity turn.
  EXPECT_NEAR(a->latitude_deg, b->latitude_deg, 1e-9);
  EXPECT_NEAR(a->longitude_deg, b->longitude_deg, 1e-9);
  EXPECT_NEAR(a->altitude_km, b->altitude_km, 1e-6);
  EXPECT_NEAR(a->latitude_rate_deg_s, b->latitude_rate_deg_s, 1e-12);
  EXPECT_NEAR(a->longitude_rate_deg_s, b->longitude_rate_deg_s, 1e-12);
  EXPECT_NEAR(a->altitude_rate_km_s, b->altitude_rate_km_s, 1e-9);
  // An ICRF state read as ecliptic would land elsewhere.
  PropagationResult misread = result_of({impact("A", Origin::earth(), kEarthEpoch)});
  enrich_event_geometry(misread, earth_set(), ecl_config, {});
  EXPECT_GT(std::fabs(impact_geometry(misread.events[0])->latitude_deg - a->latitude_deg), 1.0);
}

TEST(EnrichEventGeometry, Moon) {
  const tarsel::testing::ScratchDir dir("geometry");
  const BPCSet moon = synthetic_moon_set(dir);
  const V3 r_km = {-1200.0, 900.0, 1300.0};
  const V3 v_km_s = {1.2, -0.3, 0.8};
  const double t = 60000.25;

  PropagationResult r = result_of({impact("M", Origin::moon(), t, r_km, v_km_s)});
  enrich_event_geometry(r, moon, PropagationConfig{}, {});
  EXPECT_EQ(warnings(r), std::vector<std::string>{});
  const auto s = body_fixed_event_state(moon, 31008, 1, kMoon, moon_pa_to_me_rotation(), t, au(r_km),
                                        au_day(v_km_s), Frame::ICRF);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(impact_geometry(r.events[0]), s->geometry);
  EXPECT_NEAR(impact_geometry(r.events[0])->altitude_km, norm(r_km) - 1737.4, 1e-9);  // rounding of 2000 km

  // The DE421 kernel orients frame 31006, which the shape table does not
  // use: the event stays as it was and says so.
  PropagationResult old = result_of({impact("M", Origin::moon(), t, r_km, v_km_s)});
  const EventList before = old.events;
  enrich_event_geometry(old, de421_moon_set(), PropagationConfig{}, {});
  EXPECT_EQ(old.events, before);
  EXPECT_EQ(warnings(old), std::vector<std::string>{
                               "EnrichmentBPCOutOfRange { orbit_id: \"M\", body: Moon, event_epoch_mjd_tdb: 60000.25 }"});
}

TEST(EnrichEventGeometry, UnreachableOrientationLeavesTheEventAndSaysSo) {
  const struct {
    const char* name;
    const BPCSet* set;
    double t;
  } cases[] = {
      {"after the kernel", &earth_set(), 61000.5},
      {"before the kernel", &earth_set(), 50000.0},
      {"no Earth entry", &de421_moon_set(), kEarthEpoch},
  };
  const BPCSet empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationResult r = result_of({impact("A", Origin::earth(), c.t), entry("B", Origin::earth(), c.t)});
    const EventList before = r.events;
    enrich_event_geometry(r, *c.set, PropagationConfig{}, {});
    EXPECT_EQ(r.events, before);
    const std::string t = c.t == kEarthEpoch ? "58000.0" : c.t == 50000.0 ? "50000.0" : "61000.5";
    EXPECT_EQ(warnings(r),
              (std::vector<std::string>{
                  "EnrichmentBPCOutOfRange { orbit_id: \"A\", body: Earth, event_epoch_mjd_tdb: " + t + " }",
                  "EnrichmentBPCOutOfRange { orbit_id: \"B\", body: Earth, event_epoch_mjd_tdb: " + t + " }"}));
  }
  // A set without any kernel: every event is reported, and there is no
  // coverage to compare the requested epochs with. (A system without a set
  // does not call the enrichment at all.)
  PropagationResult r = result_of({impact("A", Origin::earth(), kEarthEpoch)});
  const EventList before = r.events;
  enrich_event_geometry(r, empty, PropagationConfig{}, {Epoch::from_mjd_tdb(40000.0)});
  EXPECT_EQ(r.events, before);
  EXPECT_EQ(warnings(r), std::vector<std::string>{
                             "EnrichmentBPCOutOfRange { orbit_id: \"A\", body: Earth, event_epoch_mjd_tdb: 58000.0 }"});
}

TEST(EnrichEventGeometry, DisabledChangesNoEventButChecksCoverage) {
  PropagationConfig off;
  off.enrichment.enabled = false;
  const EventList events = {impact("A", Origin::earth(), kEarthEpoch), impact("A", kMars, kEarthEpoch),
                            possible_impact("A", Origin::earth(), kEarthEpoch, 10.0, 6500.0)};
  const auto mjd = [](std::initializer_list<double> ts) {
    std::vector<Epoch> out;
    for (double t : ts) out.push_back(Epoch::from_mjd_tdb(t));
    return out;
  };
  // The span as the segment bounds give it (TDB seconds past J2000).
  const BpcPairEntry& earth = *earth_set().entry(3000, 17);
  const double start = *std::min_element(earth.starts.begin(), earth.starts.end()) / kDay + 51544.5;
  const double end = *std::max_element(earth.ends.begin(), earth.ends.end()) / kDay + 51544.5;
  // The kernel's published span, to the rounding of seconds divided into days.
  EXPECT_NEAR(start, kPredictStart, 1e-9);
  EXPECT_NEAR(end, kPredictEnd, 1e-9);
  const struct {
    const char* name;
    const BPCSet* set;
    std::vector<Epoch> epochs;
    std::vector<std::string> expected;
  } cases[] = {
      {"outside on both sides",
       &earth_set(),
       mjd({58000.0, 61000.5, 50000.0, 52636.0, 60307.5, 55000.0}),
       {"BPCFallbackToIAU { body: 3000, frame: 17, first_epoch_mjd_tdb: 50000.0, last_epoch_mjd_tdb: 61000.5, "
        "sample_count: 4 }"}},
      // The span's ends themselves are covered.
      {"all inside", &earth_set(), mjd({start, 58000.0, end}), {}},
      {"no Earth entry", &de421_moon_set(), mjd({40000.0, 70000.0}), {}},
      {"no epochs", &earth_set(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationResult r = result_of(events);
    enrich_event_geometry(r, *c.set, off, c.epochs);
    EXPECT_EQ(r.events, events);
    EXPECT_EQ(warnings(r), c.expected);
  }
  // Enabled, the coverage report follows the events' own diagnostics.
  PropagationResult r = result_of(events);
  enrich_event_geometry(r, earth_set(), PropagationConfig{}, mjd({61000.0}));
  EXPECT_EQ(warnings(r),
            (std::vector<std::string>{
                "EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }",
                "BPCFallbackToIAU { body: 3000, frame: 17, first_epoch_mjd_tdb: 61000.0, last_epoch_mjd_tdb: 61000.0, "
                "sample_count: 1 }"}));
}

TEST(EnrichEventGeometry, BodiesOutsideTheCatalogueAreCountedInOrderOfAppearance) {
  const struct {
    const char* name;
    EventList events;
    std::vector<std::string> expected;
  } cases[] = {
      {"one Mars impact", {impact("A", kMars, kEarthEpoch)}, {"EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }"}},
      {"ten Mars impacts", EventList(10, impact("A", kMars, kEarthEpoch)),
       {"EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 10 }"}},
      {"Jupiter first",
       {periapsis("A", kJupiter, kEarthEpoch, 1e5), impact("A", kMars, kEarthEpoch), entry("B", kJupiter, kEarthEpoch),
        impact("C", Origin::earth(), kEarthEpoch), impact("C", kMars, kEarthEpoch)},
       {"EnrichmentBodyNotInCatalog { body: JupiterBarycenter, n_events: 2 }",
        "EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 2 }"}},
      {"Mars first",
       {impact("A", kMars, kEarthEpoch), periapsis("A", kJupiter, kEarthEpoch, 1e5)},
       {"EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }",
        "EnrichmentBodyNotInCatalog { body: JupiterBarycenter, n_events: 1 }"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationResult r = result_of(c.events);
    enrich_event_geometry(r, earth_set(), PropagationConfig{}, {});
    EXPECT_EQ(warnings(r), c.expected);
    for (const EventRecord& ev : r.events) {
      if (ev.body() == Origin::earth()) {
        EXPECT_TRUE(impact_geometry(ev).has_value());
      } else {
        EXPECT_EQ(ev, c.events[&ev - r.events.data()]);
      }
    }
  }
}

TEST(EnrichEventGeometry, DistanceThresholdOnPeriapses) {
  const double ten_radii = 6378.137 * 10.0;
  const struct {
    const char* name;
    std::optional<double> threshold;
    double distance_km;
    bool enriched;
  } cases[] = {
      {"at the threshold", 10.0, ten_radii, true},
      {"a kilometre beyond", 10.0, ten_radii + 1.0, false},
      {"NaN distance", 10.0, std::nan(""), false},
      {"NaN threshold", std::nan(""), 7000.0, false},
      {"no threshold", std::nullopt, 1e6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.enrichment.distance_threshold_radii = c.threshold;
    // The threshold is for periapses: an impact beside it is enriched.
    PropagationResult r = result_of({periapsis("A", Origin::earth(), kEarthEpoch, c.distance_km),
                                     impact("A", Origin::earth(), kEarthEpoch)});
    enrich_event_geometry(r, earth_set(), config, {});
    const auto& ca = *r.events[0].get_if<EventKind::Periapsis>();
    EXPECT_EQ(ca.geometry.has_value(), c.enriched);
    EXPECT_EQ(ca.body_fixed_position_km.has_value(), c.enriched);
    EXPECT_EQ(ca.body_fixed_velocity_km_s.has_value(), c.enriched);
    EXPECT_TRUE(impact_geometry(r.events[1]).has_value());
    if (c.enriched) {
      EXPECT_EQ(warnings(r), std::vector<std::string>{});
    } else {
      ASSERT_EQ(r.diagnostics.warnings.size(), 1u);
      const auto* w =
          std::get_if<StructuredWarning::EnrichmentDistanceThresholdSkip>(&r.diagnostics.warnings[0].value);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->body, Origin::earth());
      EXPECT_EQ(w->n_events, 1u);
      EXPECT_EQ(std::isnan(w->threshold_radii), std::isnan(*c.threshold));
      if (!std::isnan(*c.threshold)) {
        EXPECT_EQ(w->threshold_radii, 10.0);
      }
    }
  }
  // Counted per body: two Earth periapses and a lunar one beyond 10 radii.
  PropagationConfig config;
  config.enrichment.distance_threshold_radii = 10.0;
  PropagationResult r = result_of({periapsis("A", Origin::earth(), kEarthEpoch, 1e5),
                                   periapsis("A", Origin::moon(), kEarthEpoch, 1e5),
                                   periapsis("B", Origin::earth(), kEarthEpoch, 2e5)});
  enrich_event_geometry(r, earth_set(), config, {});
  EXPECT_EQ(warnings(r),
            (std::vector<std::string>{
                "EnrichmentDistanceThresholdSkip { body: Earth, n_events: 2, threshold_radii: 10.0 }",
                "EnrichmentDistanceThresholdSkip { body: Moon, n_events: 1, threshold_radii: 10.0 }"}));
}

TEST(EnrichEventGeometry, PossibleImpactsTakeTheNearestImpactOfTheirOrbitAndBody) {
  const double t = kEarthEpoch;
  const struct {
    const char* name;
    EventList events;
    std::optional<double> latitude;  // of the marker expected on the possible impact (its last event)
    std::vector<std::string> expected;
  } cases[] = {
      {"nearest of two", {impact("A", Origin::earth(), t - 0.3), impact("A", Origin::earth(), t + 0.1),
                          possible_impact("A", Origin::earth(), t, 10.0, 6500.0)},
       2.0, {}},
      {"tie goes to the earlier", {impact("A", Origin::earth(), t - 0.25), impact("A", Origin::earth(), t + 0.25),
                                    possible_impact("A", Origin::earth(), t, 10.0, 6500.0)},
       1.0, {}},
      {"other orbits and bodies do not match",
       {impact("B", Origin::earth(), t), impact("A", Origin::moon(), t), impact("A", Origin::earth(), t + 0.5),
        possible_impact("A", Origin::earth(), t, 10.0, 6500.0)},
       3.0, {}},
      {"no impact", {impact("B", Origin::earth(), t), possible_impact("A", Origin::earth(), t, 10.0, 6500.0)},
       std::nullopt,
       {"EnrichmentPossibleImpactUnmatched { orbit_id: \"A\", body: Earth, epoch_mjd_tdb: 58000.0 }"}},
      {"the impact has no location",
       {impact("A", kMars, t), possible_impact("A", kMars, t, 10.0, 3400.0)},
       std::nullopt,
       {"EnrichmentPossibleImpactUnmatched { orbit_id: \"A\", body: MarsBarycenter, epoch_mjd_tdb: 58000.0 }"}},
      // Not a nominal impact: the location is cleared and nothing is said.
      {"miss beyond the radius", {impact("A", Origin::earth(), t), possible_impact("A", Origin::earth(), t, 7000.0, 6500.0)},
       std::nullopt, {}},
      {"miss at the radius", {impact("A", Origin::earth(), t), possible_impact("A", Origin::earth(), t, 6500.0, 6500.0)},
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationResult r = result_of(c.events);
    // Impacts carry markers as if enriched before (impacts off keeps them);
    // the possible impact starts with a stale location.
    double mark = 0.0;
    for (EventRecord& ev : r.events) {
      if (auto* im = ev.get_if<EventKind::Impact>(); im && ev.body() != kMars) im->geometry = marker(++mark);
    }
    r.events.back().get_if<EventKind::PossibleImpact>()->record->geometry = marker(-50.0);
    PropagationConfig config;
    config.enrichment.impacts = false;
    enrich_event_geometry(r, earth_set(), config, {});
    const auto& g = possible_geometry(r.events.back());
    if (c.latitude) {
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(*g, marker(*c.latitude));
    } else {
      EXPECT_FALSE(g.has_value());
    }
    EXPECT_EQ(warnings(r), c.expected);
  }
}

// Each switch leaves its own kind alone and the others working.
TEST(EnrichEventGeometry, KindSwitches) {
  const double t = kEarthEpoch;
  const EventList events = {periapsis("A", Origin::earth(), t, 7000.0), entry("A", Origin::earth(), t),
                            impact("A", Origin::earth(), t),
                            possible_impact("A", Origin::earth(), t, 10.0, 6500.0)};
  const struct {
    const char* name;
    bool EventEnrichmentSettings::*flag;
    std::array<bool, 4> enriched;  // periapsis, entry, impact, possible impact
  } cases[] = {
      {"periapsis", &EventEnrichmentSettings::periapsis, {false, true, true, true}},
      {"atmospheric_entry", &EventEnrichmentSettings::atmospheric_entry, {true, false, true, true}},
      // The possible impact finds its impact unenriched and says so.
      {"impacts", &EventEnrichmentSettings::impacts, {true, true, false, false}},
      {"possible_impacts", &EventEnrichmentSettings::possible_impacts, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.enrichment.*c.flag = false;
    PropagationResult r = result_of(events);
    enrich_event_geometry(r, earth_set(), config, {});
    EXPECT_EQ(r.events[0].get_if<EventKind::Periapsis>()->geometry.has_value(), c.enriched[0]);
    EXPECT_EQ(r.events[1].get_if<EventKind::AtmosphericEntry>()->geometry.has_value(), c.enriched[1]);
    EXPECT_EQ(impact_geometry(r.events[2]).has_value(), c.enriched[2]);
    EXPECT_EQ(possible_geometry(r.events[3]).has_value(), c.enriched[3]);
    EXPECT_EQ(warnings(r).size(), c.flag == &EventEnrichmentSettings::impacts ? 1u : 0u);
  }
}

TEST(EnrichEventGeometry, BodyFilter) {
  const double t = kEarthEpoch;
  const EventList events = {impact("A", Origin::earth(), t), impact("A", Origin::moon(), t), impact("A", kMars, t),
                            possible_impact("A", Origin::earth(), t, 10.0, 6500.0),
                            possible_impact("A", Origin::earth(), t, 7000.0, 6500.0)};
  // The possible impacts start with stale locations, which a skipped record
  // keeps.
  auto with_stale = [&] {
    PropagationResult r = result_of(events);
    r.events[3].get_if<EventKind::PossibleImpact>()->record->geometry = marker(-50.0);
    r.events[4].get_if<EventKind::PossibleImpact>()->record->geometry = marker(-50.0);
    return r;
  };
  {
    SCOPED_TRACE("empty filter");
    PropagationConfig config;
    config.enrichment.body_filter = std::vector<Origin>{};
    PropagationResult r = with_stale();
    const EventList before = r.events;
    enrich_event_geometry(r, earth_set(), config, {});
    EXPECT_EQ(r.events, before);
    EXPECT_EQ(warnings(r), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("Moon only");
    PropagationConfig config;
    config.enrichment.body_filter = std::vector<Origin>{Origin::moon()};
    PropagationResult r = with_stale();
    const EventList before = r.events;
    enrich_event_geometry(r, earth_set(), config, {});
    // Earth and Mars are passed over silently; the Moon has no kernel here.
    EXPECT_EQ(r.events, before);
    EXPECT_EQ(warnings(r), std::vector<std::string>{
                               "EnrichmentBPCOutOfRange { orbit_id: \"A\", body: Moon, event_epoch_mjd_tdb: 58000.0 }"});
  }
  {
    SCOPED_TRACE("Earth and Mars");
    PropagationConfig config;
    config.enrichment.body_filter = std::vector<Origin>{kMars, Origin::earth()};
    PropagationResult r = with_stale();
    enrich_event_geometry(r, earth_set(), config, {});
    EXPECT_TRUE(impact_geometry(r.events[0]).has_value());
    EXPECT_FALSE(impact_geometry(r.events[1]).has_value());
    EXPECT_EQ(possible_geometry(r.events[3]), impact_geometry(r.events[0]));
    EXPECT_FALSE(possible_geometry(r.events[4]).has_value());
    EXPECT_EQ(warnings(r), std::vector<std::string>{"EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }"});
  }
}

// Diagnostics already in the result stay first.
TEST(EnrichEventGeometry, AppendsAfterEarlierWarnings) {
  PropagationResult r = result_of({impact("A", kMars, kEarthEpoch)});
  r.diagnostics.warnings.push_back({StructuredWarning::ResolvedKindLengthMismatch{"A", 4, 3}});
  enrich_event_geometry(r, earth_set(), PropagationConfig{}, {});
  EXPECT_EQ(warnings(r), (std::vector<std::string>{
                             "ResolvedKindLengthMismatch { orbit_id: \"A\", expected_chain_len: 4, got_kinds_len: 3 }",
                             "EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }"}));
}

}}  // namespace
}  // namespace trelline
