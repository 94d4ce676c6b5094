// The B-plane on a two-body hyperbola about the Earth (closed-form impact
// parameter, invariance along the orbit, the incoming asymptote's piercing
// point), hand-checked straight lines, the frame fallback, the radius table,
// and the projected covariance against a 2x2 eigen-decomposition.
#include "trelline/events/b_plane.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/events/close_approach.hpp"
#include "trelline/orbits.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kEarthGm = 398600.4415;  // km^3/s^2
constexpr double kDay = 86400.0;           // s
const Epoch kEpoch = Epoch::from_mjd_tdb(61234.5);

std::array<double, 3> km_to_au(const Eigen::Vector3d& r) {
  return {r(0) / kAuKilometres, r(1) / kAuKilometres, r(2) / kAuKilometres};
}
std::array<double, 3> km_s_to_au_day(const Eigen::Vector3d& v) {
  return {v(0) * kDay / kAuKilometres, v(1) * kDay / kAuKilometres, v(2) * kDay / kAuKilometres};
}

BPlaneRecord plane(const std::array<double, 3>& r_au, const std::array<double, 3>& v_au_day, double gm = 0.0,
                   const std::optional<Matrix6>& covariance = std::nullopt, std::string_view name = "Earth") {
  return compute_b_plane(r_au, v_au_day, name, kEpoch, gm, std::nullopt, std::nullopt, covariance);
}

// A hyperbola about the Earth with periapsis radius r_p (km) and asymptotic
// speed v_inf (km/s), its periapsis state in a tilted orientation.
struct Hyperbola {
  double r_p;
  double v_inf;
  Eigen::Vector3d p_hat;  // towards periapsis
  Eigen::Vector3d q_hat;  // direction of motion at periapsis

  Eigen::Vector3d r() const { return r_p * p_hat; }
  Eigen::Vector3d v() const { return std::sqrt(v_inf * v_inf + 2.0 * kEarthGm / r_p) * q_hat; }
  double b() const { return r_p * std::sqrt(1.0 + 2.0 * kEarthGm / (r_p * v_inf * v_inf)); }
};

Hyperbola tilted(double r_p, double v_inf) {
  const Eigen::Matrix3d rot = (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
  return {r_p, v_inf, rot.col(0), rot.col(1)};
}

TEST(BPlaneHyperbola, ImpactParameterAndSpeedAtPeriapsis) {
  for (const double r_p : {6600.0, 7000.0, 42000.0, 400000.0}) {
    for (const double v_inf : {0.5, 5.0, 25.0}) {
      SCOPED_TRACE(r_p);
      SCOPED_TRACE(v_inf);
      const Hyperbola h = tilted(r_p, v_inf);
      const BPlaneRecord rec = plane(km_to_au(h.r()), km_s_to_au_day(h.v()), kEarthGm);
      // A handful of roundings through the unit conversion and e.
      EXPECT_NEAR(rec.b_mag_km, h.b(), 1e-12 * h.b());
      EXPECT_NEAR(rec.v_inf_km_s, v_inf, 1e-12 * v_inf);
      EXPECT_NEAR(std::hypot(rec.b_dot_t_km, rec.b_dot_r_km), h.b(), 1e-12 * h.b());
    }
  }
}

TEST(BPlaneHyperbola, SameBPlaneAlongTheOrbit) {
  const double mu_au_day = kEarthGm * kDay * kDay / (kAuKilometres * kAuKilometres * kAuKilometres);
  const Hyperbola h = tilted(7000.0, 5.0);
  CartesianCoordinates periapsis;
  periapsis.t = kEpoch;
  periapsis.origin = Origin::earth();
  const std::array<double, 3> r0 = km_to_au(h.r());
  const std::array<double, 3> v0 = km_s_to_au_day(h.v());
  periapsis.x = r0[0], periapsis.y = r0[1], periapsis.z = r0[2];
  periapsis.vx = v0[0], periapsis.vy = v0[1], periapsis.vz = v0[2];
  const BPlaneRecord at_periapsis = plane(r0, v0, kEarthGm);
  for (const double hours : {-12.0, -3.0, -0.5, 0.5, 3.0, 12.0}) {
    SCOPED_TRACE(hours);
    const Result<CartesianCoordinates, KeplerError> s = propagate_two_body(periapsis, hours / 24.0, mu_au_day);
    ASSERT_TRUE(s.ok());
    const BPlaneRecord rec = plane({s->x, s->y, s->z}, {s->vx, s->vy, s->vz}, kEarthGm);
    // The two-body solution keeps the energy and momentum to about 1e-12;
    // the asymptote and B follow them.
    EXPECT_NEAR(rec.b_dot_t_km, at_periapsis.b_dot_t_km, 1e-9 * at_periapsis.b_mag_km);
    EXPECT_NEAR(rec.b_dot_r_km, at_periapsis.b_dot_r_km, 1e-9 * at_periapsis.b_mag_km);
    // The energy, kept like the momentum.
    EXPECT_NEAR(rec.v_inf_km_s, 5.0, 1e-9 * 5.0);
  }
}

TEST(BPlaneHyperbola, BIsWhereTheIncomingAsymptotePierces) {
  // Far back on the incoming branch the motion is nearly straight: the
  // straight-line B-plane of that state tends to the hyperbola's B (and the
  // outgoing asymptote would give a different point).
  const double mu_au_day = kEarthGm * kDay * kDay / (kAuKilometres * kAuKilometres * kAuKilometres);
  const Hyperbola h = tilted(7000.0, 5.0);
  CartesianCoordinates periapsis;
  periapsis.t = kEpoch;
  periapsis.origin = Origin::earth();
  const std::array<double, 3> r0 = km_to_au(h.r());
  const std::array<double, 3> v0 = km_s_to_au_day(h.v());
  periapsis.x = r0[0], periapsis.y = r0[1], periapsis.z = r0[2];
  periapsis.vx = v0[0], periapsis.vy = v0[1], periapsis.vz = v0[2];
  const BPlaneRecord hyperbolic = plane(r0, v0, kEarthGm);
  const Result<CartesianCoordinates, KeplerError> far = propagate_two_body(periapsis, -60.0, mu_au_day);
  ASSERT_TRUE(far.ok());
  const BPlaneRecord straight = plane({far->x, far->y, far->z}, {far->vx, far->vy, far->vz}, 0.0);
  // At 2.6e7 km the state's offset from its asymptote and the bend of its
  // velocity are of order a/r = 6e-4 of b.
  EXPECT_NEAR(straight.b_dot_t_km, hyperbolic.b_dot_t_km, 3e-3 * hyperbolic.b_mag_km);
  EXPECT_NEAR(straight.b_dot_r_km, hyperbolic.b_dot_r_km, 3e-3 * hyperbolic.b_mag_km);
  // v^2 = v_inf^2 + 2 GM/r: about 0.003 km/s above v_inf at this distance.
  EXPECT_NEAR(straight.v_inf_km_s, 5.0, 5e-3);
}

TEST(BPlaneStraightLine, HandCheckedGeometry) {
  // S = +x, so T = S x z = (0, -1, 0) and R = S x T = (0, 0, -1).
  const BPlaneRecord rec = plane(km_to_au({0.0, 0.0, 1000.0}), km_s_to_au_day({12.0, 0.0, 0.0}));
  // km -> au -> km and km/s -> au/day -> km/s round trips: a few ulps.
  EXPECT_NEAR(rec.b_dot_t_km, 0.0, 1e-12);
  EXPECT_NEAR(rec.b_dot_r_km, -1000.0, 1e-12 * 1000.0);
  EXPECT_NEAR(rec.b_mag_km, 1000.0, 1e-12 * 1000.0);
  EXPECT_NEAR(rec.v_inf_km_s, 12.0, 1e-14 * 12.0);
  EXPECT_EQ(rec.body_name, "Earth");
  EXPECT_EQ(rec.epoch, kEpoch);
  EXPECT_FALSE(rec.covariance);
  EXPECT_FALSE(rec.semi_major_3sig_km);
  EXPECT_FALSE(rec.semi_minor_3sig_km);
  EXPECT_FALSE(rec.ellipse_angle_rad);
  EXPECT_FALSE(rec.ip_linear);
  EXPECT_FALSE(rec.reserved);

  // A position along the motion drops out of B.
  const BPlaneRecord shifted = plane(km_to_au({-5000.0, 0.0, 1000.0}), km_s_to_au_day({12.0, 0.0, 0.0}));
  // Rounding of the removed 5000 km component.
  EXPECT_NEAR(shifted.b_dot_t_km, 0.0, 1e-12);
  EXPECT_NEAR(shifted.b_dot_r_km, -1000.0, 1e-12 * 5000.0);
}

TEST(BPlaneStraightLine, Cases) {
  struct Case {
    const char* name;
    Eigen::Vector3d r_km;
    Eigen::Vector3d v_km_s;
    double gm;
    double b_t, b_r;
  };
  const std::vector<Case> cases = {
      // v = 1 km/s at 7000 km is well below escape speed (10.7 km/s).
      {"bound motion under GM", {7000.0, 0.0, 0.0}, {0.0, 0.0, 1.0}, kEarthGm, 0.0, -7000.0},
      {"r parallel to v under GM", {7000.0, 0.0, 0.0}, {20.0, 0.0, 0.0}, kEarthGm, 0.0, 0.0},
      {"negative GM", {0.0, 0.0, 1000.0}, {12.0, 0.0, 0.0}, -1.0, 0.0, -1000.0},
      // S = +z: T = S x x = (0, 1, 0), R = S x T = (-1, 0, 0).
      {"S along +z", {1000.0, 2000.0, 0.0}, {0.0, 0.0, 8.0}, 0.0, 2000.0, -1000.0},
      // S = -z: T = (0, -1, 0), R = (-1, 0, 0).
      {"S along -z", {1000.0, 2000.0, 0.0}, {0.0, 0.0, -8.0}, 0.0, -2000.0, -1000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BPlaneRecord rec = plane(km_to_au(c.r_km), km_s_to_au_day(c.v_km_s), c.gm);
    // km -> au -> km round trips of values up to 7000 km.
    EXPECT_NEAR(rec.b_dot_t_km, c.b_t, 1e-11);
    EXPECT_NEAR(rec.b_dot_r_km, c.b_r, 1e-11);
    EXPECT_NEAR(rec.b_mag_km, std::hypot(c.b_t, c.b_r), 1e-11);
    EXPECT_NEAR(rec.v_inf_km_s, c.v_km_s.norm(), 1e-14 * c.v_km_s.norm());
  }
}

TEST(BPlaneStraightLine, UndefinedDirectionGivesNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = 1e-12;
  const std::array<std::array<double, 3>, 4> velocities = {
      {{0.0, 0.0, 0.0}, {inf, 0.0, 0.0}, {0.0, nan, 0.0}, {1e-3, 0.0, -inf}}};
  for (const double gm : {0.0, kEarthGm}) {
    for (const std::array<double, 3>& v : velocities) {
      SCOPED_TRACE(gm);
      SCOPED_TRACE(v[0] + v[1] + v[2]);
      const BPlaneRecord rec = plane(km_to_au({7000.0, 0.0, 0.0}), v, gm, cov);
      EXPECT_TRUE(std::isnan(rec.b_dot_t_km));
      EXPECT_TRUE(std::isnan(rec.b_dot_r_km));
      EXPECT_TRUE(std::isnan(rec.b_mag_km));
      EXPECT_TRUE(std::isnan(rec.v_inf_km_s));
      ASSERT_TRUE(rec.covariance);
      EXPECT_TRUE(std::isnan(rec.covariance->cov_tt_km2));
      EXPECT_TRUE(std::isnan(rec.covariance->cov_tr_km2));
      EXPECT_TRUE(std::isnan(rec.covariance->cov_rr_km2));
      EXPECT_TRUE(std::isnan(*rec.semi_major_3sig_km));
      EXPECT_TRUE(std::isnan(*rec.semi_minor_3sig_km));
      EXPECT_TRUE(std::isnan(*rec.ellipse_angle_rad));
      EXPECT_EQ(rec.body_radius_km, 6371.0);
    }
  }
}

TEST(BPlaneRadii, TableGivenAndEffective) {
  struct Case {
    const char* name;
    std::optional<double> body;
    std::optional<double> effective;
    double body_km, effective_km;
  };
  const std::vector<Case> cases = {
      {"Sun", std::nullopt, std::nullopt, 695700.0, 695700.0},
      {"Mercury", std::nullopt, std::nullopt, 2439.7, 2439.7},
      {"Venus", std::nullopt, std::nullopt, 6051.8, 6051.8},
      {"Earth", std::nullopt, std::nullopt, 6371.0, 6371.0},
      {"Moon", std::nullopt, std::nullopt, 1737.4, 1737.4},
      {"Mars", std::nullopt, std::nullopt, 3389.5, 3389.5},
      {"Jupiter", std::nullopt, std::nullopt, 69911.0, 69911.0},
      {"Saturn", std::nullopt, std::nullopt, 58232.0, 58232.0},
      {"earth", std::nullopt, std::nullopt, 0.0, 0.0},
      {"Uranus", std::nullopt, std::nullopt, 0.0, 0.0},
      {"", std::nullopt, std::nullopt, 0.0, 0.0},
      {"Earth", 6378.137, std::nullopt, 6378.137, 6378.137},
      {"Earth", std::nullopt, 12000.0, 6371.0, 12000.0},
      {"Vesta", 262.7, 300.0, 262.7, 300.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BPlaneRecord rec = compute_b_plane({1e-4, 0.0, 0.0}, {0.0, 0.01, 0.0}, c.name, kEpoch, 0.0, c.body,
                                             c.effective, std::nullopt);
    EXPECT_EQ(rec.body_name, c.name);
    EXPECT_EQ(rec.body_radius_km, c.body_km);
    EXPECT_EQ(rec.effective_radius_km, c.effective_km);
  }
}

// The B-plane frame (T, R) of a straight-line encounter with S = v/|v|,
// built here independently.
std::pair<Eigen::Vector3d, Eigen::Vector3d> frame_of(const Eigen::Vector3d& v) {
  const Eigen::Vector3d s = v.normalized();
  const Eigen::Vector3d t = s.cross(Eigen::Vector3d::UnitZ()).normalized();
  return {t, s.cross(t)};
}

TEST(BPlaneCovariance, ProjectionAndEllipseMatchAnEigenDecomposition) {
  std::mt19937_64 rng(41);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Eigen::Matrix<double, 6, 6> a;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) a(i, j) = normal(rng) * 1e-8;
    }
    const Eigen::Matrix<double, 6, 6> p = a * a.transpose();
    Matrix6 cov{};
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) cov[i][j] = p(i, j);
    }
    const Eigen::Vector3d v_km_s(normal(rng), normal(rng), normal(rng));
    const Eigen::Vector3d r_km(1e4 * normal(rng), 1e4 * normal(rng), 1e4 * normal(rng));
    const BPlaneRecord rec = plane(km_to_au(r_km), km_s_to_au_day(v_km_s), 0.0, cov);

    const auto [t, r] = frame_of(v_km_s);
    const Eigen::Matrix3d pos = p.topLeftCorner<3, 3>() * kAuKilometres * kAuKilometres;
    Eigen::Matrix2d c2;
    c2 << t.dot(pos * t), t.dot(pos * r), r.dot(pos * t), r.dot(pos * r);
    ASSERT_TRUE(rec.covariance);
    const double scale = c2.norm();
    // The frame from the au/day velocity and this one differ by rounding.
    EXPECT_NEAR(rec.covariance->cov_tt_km2, c2(0, 0), 1e-12 * scale);
    EXPECT_NEAR(rec.covariance->cov_tr_km2, c2(0, 1), 1e-12 * scale);
    EXPECT_NEAR(rec.covariance->cov_rr_km2, c2(1, 1), 1e-12 * scale);

    // The ellipse from Eigen's decomposition of the record's own 2x2 matrix.
    Eigen::Matrix2d own;
    own << rec.covariance->cov_tt_km2, rec.covariance->cov_tr_km2, rec.covariance->cov_tr_km2,
        rec.covariance->cov_rr_km2;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(own);
    const double major = 3.0 * std::sqrt(eig.eigenvalues()(1));
    const double minor = 3.0 * std::sqrt(std::max(eig.eigenvalues()(0), 0.0));
    EXPECT_NEAR(*rec.semi_major_3sig_km, major, 1e-12 * major);
    // The smaller eigenvalue comes from a difference; its error scales
    // with the larger one.
    EXPECT_NEAR(*rec.semi_minor_3sig_km, minor, 1e-12 * major);
    const Eigen::Vector2d axis = eig.eigenvectors().col(1);
    double angle = std::atan2(axis(1), axis(0));
    // An axis has no sign: bring the decomposition's angle into (-pi/2, pi/2].
    if (angle > std::numbers::pi / 2) angle -= std::numbers::pi;
    if (angle <= -std::numbers::pi / 2) angle += std::numbers::pi;
    EXPECT_NEAR(*rec.ellipse_angle_rad, angle, 1e-12);
  }
}

TEST(BPlaneCovariance, AxisAlignedAndEqualVarianceCases) {
  // S = +x: T = -y, R = -z, so C_TT = P_yy, C_TR = P_yz, C_RR = P_zz.
  struct Case {
    const char* name;
    double yy, yz, zz;  // km^2
    double angle;
    double major, minor;
  };
  const double q = std::numbers::pi / 4;
  const std::vector<Case> cases = {
      {"C_TR = 0, C_TT > C_RR", 400.0, 0.0, 100.0, 0.0, 60.0, 30.0},
      {"C_TR = 0, C_RR > C_TT: still 0", 100.0, 0.0, 400.0, 0.0, 60.0, 30.0},
      {"equal variances, positive C_TR", 250.0, 150.0, 250.0, q, 60.0, 30.0},
      {"equal variances, negative C_TR", 250.0, -150.0, 250.0, -q, 60.0, 30.0},
      {"isotropic", 100.0, 0.0, 100.0, 0.0, 30.0, 30.0},
      {"rank one", 100.0, 100.0, 100.0, q, 3.0 * std::sqrt(200.0), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matrix6 cov{};
    const double k2 = kAuKilometres * kAuKilometres;
    cov[1][1] = c.yy / k2;
    cov[1][2] = cov[2][1] = c.yz / k2;
    cov[2][2] = c.zz / k2;
    cov[4][4] = 1.0;  // a velocity variance plays no part
    const BPlaneRecord rec = plane(km_to_au({0.0, 0.0, 1000.0}), km_s_to_au_day({12.0, 0.0, 0.0}), 0.0, cov);
    ASSERT_TRUE(rec.covariance);
    // km^2 -> au^2 -> km^2 round trips.
    EXPECT_NEAR(rec.covariance->cov_tt_km2, c.yy, 1e-12 * 400.0);
    EXPECT_NEAR(rec.covariance->cov_tr_km2, c.yz, 1e-12 * 400.0);
    EXPECT_NEAR(rec.covariance->cov_rr_km2, c.zz, 1e-12 * 400.0);
    // The same round trips feed the angle and the axes.
    EXPECT_NEAR(*rec.ellipse_angle_rad, c.angle, 1e-12);
    EXPECT_NEAR(*rec.semi_major_3sig_km, c.major, 1e-12 * c.major);
    // A rank-one matrix's smaller eigenvalue is rounding of about 1e-13 of
    // 200 km^2, whose root is near 1e-5 km.
    EXPECT_NEAR(*rec.semi_minor_3sig_km, c.minor, c.minor == 0.0 ? 1e-4 : 1e-12 * c.minor);
  }
}

}}  // namespace
}  // namespace trelline
