// The coordinate transform dispatcher on real DE405 data: round trips
// between representations, frames and origins, the jet Jacobian against a
// finite-difference Jacobian, covariance and extended-covariance mapping,
// and the refusals.
#include "trelline/coordinates/transforms.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <numbers>
#include <string>

#include "testsupport/test_data.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::de405;
using tarsel::testing::de440_gm;

using R = Representation;
constexpr double kMjd = 54000.25;  // inside the DE405 excerpt

// A main-belt-like heliocentric ICRF state (r ~ 2.5 au, e ~ 0.2).
Coordinates asteroid_state() {
  Coordinates c;
  c.representation = R::Cartesian;
  c.t = Epoch::from_mjd_tdb(kMjd);
  c.origin = Origin::sun();
  c.frame = Frame::ICRF;
  c.elements = {1.8, 1.6, 0.5, -0.006, 0.008, 0.002};
  return c;
}

Matrix6 identity() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

// A full-rank covariance with correlations (sigmas 1e-6 au, 1e-8 au/d).
Matrix6 sample_covariance() {
  Eigen::Matrix<double, 6, 6> a;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) a(i, j) = (i == j ? 1.0 : 0.1 * std::sin(1.0 + i + 2 * j)) * (i < 3 ? 1e-6 : 1e-8);
  const Eigen::Matrix<double, 6, 6> p = a * a.transpose();
  Matrix6 out;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out[i][j] = p(i, j);
  return out;
}

Eigen::Matrix<double, 6, 6> to_eigen(const Matrix6& m) {
  Eigen::Matrix<double, 6, 6> e;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) e(i, j) = m[i][j];
  return e;
}

Result<TransformResult, CoordinateError> transform(const Coordinates& c, R rep, Frame f, const Origin& o) {
  TransformCache cache(de440_gm(), &de405());
  return transform_coordinates_inner(c, rep, f, o, cache);
}

Coordinates to(const Coordinates& c, R rep, Frame f, const Origin& o) {
  auto r = transform(c, rep, f, o);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return r.value().coordinates;
}

bool is_angle(R rep, int k) {
  for (int a : angular_indices(rep))
    if (a == k && !((rep == R::Spherical) && (k == 4 || k == 5))) return true;
  return false;
}

// --- round trips -------------------------------------------------------------------------

struct Config {
  R rep;
  Frame frame;
  Origin origin;
};

std::vector<Config> configs() {
  std::vector<Config> out;
  for (const Origin& o : {Origin::sun(), Origin::ssb(), Origin::earth(), Origin::moon(), Origin(Origin::Tag::Venus)})
    for (Frame f : {Frame::ICRF, Frame::EclipticJ2000})
      for (R r : {R::Cartesian, R::Keplerian, R::Cometary, R::Spherical}) out.push_back({r, f, o});
  return out;
}

std::string name(const Config& c) {
  return std::string(representation_name(c.rep)) + "/" + std::string(frame_name(c.frame)) + "/" +
         c.origin.display_name();
}

TEST(TransformRoundTrip, EveryPairOfRepresentationFrameAndOrigin) {
  const Coordinates base = asteroid_state();
  const auto all = configs();
  // The heliocentric state back in Cartesian ICRF about the Sun after A -> B
  // -> A -> Sun. Offsets reach 1 au and the geocentric/selenocentric orbits
  // are strongly hyperbolic (e ~ 1e2..1e4 with the Earth's or Moon's GM),
  // where the conversions lose digits in proportion to e: 1e-10 au and
  // 1e-12 au/d sit above that loss and far below any wrong offset, rotation
  // or GM (the Moon-Earth offset alone is 2.6e-3 au).
  const double pos_tol = 1e-10, vel_tol = 1e-12;
  double worst_pos = 0, worst_vel = 0;
  for (const auto& a : all) {
    const Coordinates xa = to(base, a.rep, a.frame, a.origin);
    for (const auto& b : all) {
      SCOPED_TRACE(name(a) + " -> " + name(b));
      const Coordinates xb = to(xa, b.rep, b.frame, b.origin);
      ASSERT_EQ(xb.representation, b.rep);
      ASSERT_EQ(xb.frame, b.frame);
      ASSERT_EQ(xb.origin, b.origin);
      const Coordinates back = to(to(xb, a.rep, a.frame, a.origin), R::Cartesian, Frame::ICRF, Origin::sun());
      for (int k = 0; k < 6; ++k) {
        const double d = std::abs(back.elements[k] - base.elements[k]);
        (k < 3 ? worst_pos : worst_vel) = std::max(k < 3 ? worst_pos : worst_vel, d);
        EXPECT_LE(d, k < 3 ? pos_tol : vel_tol) << k;
      }
    }
  }
  RecordProperty("worst_position_au", std::to_string(worst_pos));
  RecordProperty("worst_velocity_au_d", std::to_string(worst_vel));
}

TEST(TransformRoundTrip, HeliocentricElementsComeBackInTheirOwnUnits) {
  const Coordinates base = asteroid_state();
  for (R rep : {R::Keplerian, R::Cometary, R::Spherical}) {
    for (Frame f : {Frame::ICRF, Frame::EclipticJ2000}) {
      SCOPED_TRACE(std::string(representation_name(rep)) + "/" + std::string(frame_name(f)));
      const Coordinates x = to(base, rep, f, Origin::sun());
      const Coordinates back = to(to(x, R::Cartesian, Frame::EclipticJ2000, Origin::ssb()), rep, f, Origin::sun());
      for (int k = 0; k < 6; ++k) {
        double d = back.elements[k] - x.elements[k];
        if (is_angle(rep, k)) d = std::remainder(d, 2 * std::numbers::pi);
        // Elliptic, well-conditioned orbit through a 1 au offset and back:
        // a relative 1e-12 of each element's scale (tp in days since J2000-ish
        // MJD counts as 1e4 days of scale).
        const double scale = (rep == R::Cometary && k == 5) ? 1e4 : std::max(1.0, std::abs(x.elements[k]));
        EXPECT_LE(std::abs(d), 1e-12 * scale) << k;
      }
    }
  }
}

// Cometary elements through a heliocentric ecliptic Cartesian state and back,
// on both sides of e = 1: q = h^2 / (mu (1 + e)) and the time since
// periapsis are properties of the conic for every e, so they must come back
// however close e is to 1. On an ellipse tp comes back as the periapsis
// before the epoch, one period earlier when the input's is after it.
TEST(TransformRoundTrip, CometaryElementsSurviveNearAndAtTheParabola) {
  struct Case {
    double e;
    double tp;
  };
  const double t = 60000.0;
  const Case cases[] = {
      {1.0, 59990.0},        {1.0, 60025.0},         {1.0 - 1e-15, 59990.0}, {1.0 + 1e-15, 59990.0},
      {1.0 + 1e-15, 60025.0}, {0.999999, 59990.0},   {1.000001, 60025.0},    {0.99, 59990.0},
      {1.01, 60025.0},       {0.9, 59990.0},         {0.9, 60025.0},         {1.2, 60025.0},
      {0.5, 59990.0},        {3.0, 59990.0},
  };
  const double q_in = 1.5;
  const double mu = *de440_gm().gm_au3_day2(10);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::setprecision(17) << "e = " << k.e << ", tp = " << k.tp);
    Coordinates c;
    c.representation = R::Cometary;
    c.t = Epoch::from_mjd_tdb(t);
    c.origin = Origin::sun();
    c.frame = Frame::EclipticJ2000;
    c.elements = {q_in, k.e, 0.4, 1.1, 2.3, k.tp};
    const Coordinates back = to(to(c, R::Cartesian, c.frame, c.origin), R::Cometary, c.frame, c.origin);
    // A few tens of ulps: two rotations, a universal-variable step, and the
    // conic read back from r x v and the eccentricity vector.
    EXPECT_NEAR(back.elements[0], q_in, 64 * std::ldexp(q_in, -52));
    EXPECT_NEAR(back.elements[1], k.e, 64 * std::ldexp(1.0, -52));
    double tp = k.tp;
    if (k.e < 1.0 && k.tp > t) {
      const long double a = q_in / (1.0L - k.e);
      tp -= static_cast<double>(2.0L * std::numbers::pi_v<long double> * std::sqrt(a * a * a / mu));
    }
    // tp is a date near 60000, whose ulp is 7.3e-12 day: a few of them, plus
    // a few tens of ulps of the time since periapsis.
    EXPECT_NEAR(back.elements[5], tp, 8 * std::ldexp(t, -52) + 64 * std::ldexp(std::abs(t - tp), -52));
    // The angles are read from unit vectors: a few ulps of 2 pi.
    for (int j : {2, 3, 4}) {
      EXPECT_NEAR(std::remainder(back.elements[j] - c.elements[j], 2 * std::numbers::pi), 0.0, 1e-14) << j;
    }
  }
}

// The same near-parabolic round trip carries a covariance through the jets:
// the Jacobians of the two legs are inverse, so the covariance comes back.
TEST(TransformJacobian, NearParabolicCometaryCovarianceComesBack) {
  for (double e : {1.0, 1.0 - 1e-9, 1.0 + 1e-9, 0.95, 1.1}) {
    SCOPED_TRACE(e);
    Coordinates c;
    c.representation = R::Cometary;
    c.t = Epoch::from_mjd_tdb(60000.0);
    c.origin = Origin::sun();
    c.frame = Frame::EclipticJ2000;
    c.elements = {1.5, e, 0.4, 1.1, 2.3, 59990.0};
    // Sigmas 1e-6 au in q, 1e-7 in e, 1e-6 rad in the angles, 1e-3 day in tp,
    // with a correlation between q and tp.
    Matrix6 p{};
    const double sig[6] = {1e-6, 1e-7, 1e-6, 1e-6, 1e-6, 1e-3};
    for (int i = 0; i < 6; ++i) p[i][i] = sig[i] * sig[i];
    p[0][5] = p[5][0] = 0.5 * sig[0] * sig[5];
    c.covariance = p;
    const auto cart = transform(c, R::Cartesian, c.frame, c.origin);
    ASSERT_TRUE(cart.ok());
    const auto back = transform(cart.value().coordinates, R::Cometary, c.frame, c.origin);
    ASSERT_TRUE(back.ok());
    const Matrix6& pb = *back.value().coordinates.covariance;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // The product of the two Jacobians is the identity to the rounding
        // of the partials, ~1e-9 of sigma_i sigma_j once the Cartesian
        // covariance's own dynamic range has been through it.
        EXPECT_NEAR(pb[i][j], p[i][j], 1e-9 * sig[i] * sig[j]) << i << "," << j;
      }
    }
  }
}

// --- Jacobian against finite differences ---------------------------------------------------

TEST(TransformJacobian, JetCovarianceMatchesFiniteDifferences) {
  Coordinates base = asteroid_state();
  const Config cases[] = {
      {R::Keplerian, Frame::EclipticJ2000, Origin::ssb()},
      {R::Cometary, Frame::ICRF, Origin::sun()},
      {R::Spherical, Frame::ICRF, Origin::earth()},
      {R::Spherical, Frame::EclipticJ2000, Origin::moon()},
      {R::Cartesian, Frame::EclipticJ2000, Origin(Origin::Tag::Venus)},
  };
  const Matrix6 p = sample_covariance();
  for (const auto& c : cases) {
    SCOPED_TRACE(name(c));
    Coordinates with_cov = base;
    with_cov.covariance = p;
    const auto jet = transform(with_cov, c.rep, c.frame, c.origin);
    ASSERT_TRUE(jet.ok());
    ASSERT_TRUE(jet.value().jacobian_computed);
    // Central differences with steps 1e-5 au and 1e-7 au/d: truncation
    // h^2 |f'''| / 6 is ~1e-10 relative for an orbit of 2.5 au; rounding
    // eps |f| / h stays below ~1e-7 of the largest entries even for tp
    // (5e4 days).
    Eigen::Matrix<double, 6, 6> jfd;
    for (int j = 0; j < 6; ++j) {
      const double h = j < 3 ? 1e-5 : 1e-7;
      Coordinates plus = base, minus = base;
      plus.elements[j] += h;
      minus.elements[j] -= h;
      const auto fp = to(plus, c.rep, c.frame, c.origin), fm = to(minus, c.rep, c.frame, c.origin);
      for (int i = 0; i < 6; ++i) {
        double d = fp.elements[i] - fm.elements[i];
        if (is_angle(c.rep, i)) d = std::remainder(d, 2 * std::numbers::pi);
        jfd(i, j) = d / (2 * h);
      }
    }
    const Eigen::Matrix<double, 6, 6> pe = to_eigen(p);
    const Eigen::Matrix<double, 6, 6> cfd = jfd * pe * jfd.transpose();
    const Eigen::Matrix<double, 6, 6> cjet = to_eigen(*jet.value().coordinates.covariance);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        // Relative to the sigmas of the pair: the finite-difference Jacobian
        // is good to ~1e-7 (above), so 1e-5 of sigma_i sigma_j.
        EXPECT_NEAR(cjet(i, j), cfd(i, j), 1e-5 * std::sqrt(cfd(i, i) * cfd(j, j))) << i << "," << j;
      }
    }
    // The jet values are those of the double path.
    const auto plain = to(base, c.rep, c.frame, c.origin);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(jet.value().coordinates.elements[i], plain.elements[i],
                  4 * std::ldexp(std::max(1.0, std::abs(plain.elements[i])), -52));
    }
  }
}

// --- dispatcher behaviour -----------------------------------------------------------------

TEST(TransformDispatcher, SameTargetReturnsTheInputUnchanged) {
  Coordinates c;
  c.representation = R::Keplerian;
  c.t = Epoch::from_mjd_tdb(kMjd);
  c.origin = Origin::observatory("F51").value();
  c.frame = Frame::EclipticJ2000;
  c.elements = {2.5, 0.1, 0.2, 0.3, 0.4, 0.5 + 1e-17};
  ExtendedCovariance ext;
  ext.cross[2][1] = 3.0;
  ext.params[0][0] = 7.0;
  c.extended_covariance = ext;  // no state covariance, no GM, no store
  GmTable empty;
  TransformCache cache(empty);
  const auto r = transform_coordinates_inner(c, R::Keplerian, Frame::EclipticJ2000, c.origin, cache);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().coordinates, c);
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value().coordinates.elements[k]), std::bit_cast<std::uint64_t>(c.elements[k]));
  EXPECT_EQ(r.value().jacobian, identity());
}

TEST(TransformDispatcher, WithoutCovarianceNoJacobianIsComputed) {
  const auto r = transform(asteroid_state(), R::Keplerian, Frame::ICRF, Origin::sun());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().jacobian_computed);
  EXPECT_EQ(r.value().jacobian, identity());
  EXPECT_FALSE(r.value().coordinates.covariance.has_value());
  EXPECT_FALSE(r.value().coordinates.extended_covariance.has_value());
  EXPECT_EQ(r.value().coordinates.representation, R::Keplerian);

  Coordinates bad = asteroid_state();
  bad.extended_covariance = ExtendedCovariance{};
  const auto e = transform(bad, R::Keplerian, Frame::ICRF, Origin::sun());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), CoordinateError::Kind::ExtendedCovarianceWithoutState);
  EXPECT_EQ(e.error().to_string(),
            "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state "
            "covariance to anchor it to");
}

TEST(TransformDispatcher, ExtendedCovarianceCrossBlockIsJX) {
  Coordinates c = asteroid_state();
  c.covariance = sample_covariance();
  ExtendedCovariance ext;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) ext.cross[i][j] = 1e-9 * (1 + i - 2 * j);
  for (int i = 0; i < 3; ++i) ext.params[i][i] = 1e-16 * (i + 1);
  c.extended_covariance = ext;
  const auto r = transform(c, R::Cometary, Frame::EclipticJ2000, Origin::ssb());
  ASSERT_TRUE(r.ok());
  const auto& out = *r.value().coordinates.extended_covariance;
  EXPECT_EQ(out.params, ext.params);
  const auto& j = r.value().jacobian;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k) {
      double want = 0, mag = 0;
      for (int m = 0; m < 6; ++m) want += j[i][m] * ext.cross[m][k], mag += std::abs(j[i][m] * ext.cross[m][k]);
      EXPECT_NEAR(out.cross[i][k], want, 8 * std::ldexp(mag, -52));  // one dot product's rounding
    }
  }
  // Direct form: absent stays absent; extended without state is a contract breach.
  EXPECT_FALSE(transform_extended_covariance(std::nullopt, std::nullopt, identity()).has_value());
  try {
    transform_extended_covariance(ext, std::nullopt, identity());
    ADD_FAILURE() << "expected FatalError";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "transform_extended_covariance: an extended covariance was passed without the state covariance it "
                 "extends");
  }
}

TEST(TransformDispatcher, SphericalNeedsNoGm) {
  Coordinates c = asteroid_state();
  c.origin = Origin::observatory("F51").value();
  GmTable empty;
  TransformCache cache(empty);
  const auto s = transform_coordinates_inner(c, R::Spherical, Frame::ICRF, c.origin, cache);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  const auto& e = s.value().coordinates.elements;
  EXPECT_NEAR(e[0], std::hypot(1.8, 1.6, 0.5), 4e-16 * 3);
  EXPECT_NEAR(e[1], std::atan2(1.6, 1.8), 4e-16);
  EXPECT_NEAR(e[2], std::asin(0.5 / std::hypot(1.8, 1.6, 0.5)), 4e-16);
  const auto back = transform_coordinates_inner(s.value().coordinates, R::Cartesian, Frame::ICRF, c.origin, cache);
  ASSERT_TRUE(back.ok());
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back.value().coordinates.elements[k], c.elements[k], 1e-15);  // ulps of 2.5

  const auto kep = transform_coordinates_inner(c, R::Keplerian, Frame::ICRF, c.origin, cache);
  ASSERT_FALSE(kep.ok());
  EXPECT_EQ(kep.error().to_string(), "No gravitational parameter found for origin Observatory([70, 53, 49])");
}

TEST(TransformDispatcher, HyperbolicCometaryUsesAbsoluteA) {
  Coordinates c = asteroid_state();
  c.elements = {1.2, 0.4, 0.1, 0.005, 0.03, 0.004};  // ~53 km/s at 1.3 au: unbound
  const auto k = to(c, R::Keplerian, Frame::ICRF, Origin::sun());
  const auto q = to(c, R::Cometary, Frame::ICRF, Origin::sun());
  ASSERT_LT(k.elements[0], 0.0);
  ASSERT_GT(k.elements[1], 1.0);
  // Same a and e on both paths; q differs by the rounding of one product.
  EXPECT_NEAR(q.elements[0], std::abs(k.elements[0]) * (k.elements[1] - 1.0), 4 * std::ldexp(q.elements[0], -52));
  EXPECT_EQ(q.elements[1], k.elements[1]);
  // The periapsis distance is below the current distance.
  EXPECT_LT(q.elements[0], std::hypot(1.2, 0.4, 0.1));
}

TEST(TransformDispatcher, EclipticOriginChangeRotatesShiftsAndRotatesBack) {
  Coordinates c = asteroid_state();
  c.frame = Frame::EclipticJ2000;
  const auto got = to(c, R::Cartesian, Frame::EclipticJ2000, Origin::earth());
  EXPECT_EQ(got.frame, Frame::EclipticJ2000);
  CartesianCoordinates s;
  s.t = c.t, s.frame = Frame::EclipticJ2000, s.origin = Origin::sun();
  s.x = c.elements[0], s.y = c.elements[1], s.z = c.elements[2];
  s.vx = c.elements[3], s.vy = c.elements[4], s.vz = c.elements[5];
  CartesianCoordinates icrf = rotate_cartesian_frame(s, Frame::ICRF).value();
  ASSERT_EQ(icrf.frame, Frame::ICRF);
  TransformCache cache(de440_gm(), &de405());
  const State6 o = origin_offset_cached(cache, Origin::sun(), Origin::earth(), kMjd).value();
  icrf.x += o[0], icrf.y += o[1], icrf.z += o[2], icrf.vx += o[3], icrf.vy += o[4], icrf.vz += o[5];
  const CartesianCoordinates want = rotate_cartesian_frame(icrf, Frame::EclipticJ2000).value();
  const double w[6] = {want.x, want.y, want.z, want.vx, want.vy, want.vz};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got.elements[k], w[k], 1e-15) << k;  // same operations, ulps of 3 au
  // Shifting in the ecliptic frame without the rotation would be off by
  // about sin(eps) of the 1 au offset.
  EXPECT_GT(std::abs(got.elements[2] - (c.elements[2] + o[2])), 1e-3);
}

TEST(TransformDispatcher, NonInertialFramesCannotChangeOrigin) {
  for (Frame f : {Frame::ITRF93, Frame::Galactic}) {
    Coordinates c = asteroid_state();
    c.frame = f;
    const auto r = transform(c, R::Cartesian, f, Origin::ssb());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoordinateError::Kind::UnsupportedFrameRotation);
    EXPECT_EQ(r.error().to_string(), "Unsupported frame rotation: " + std::string(frame_name(f)) + " → ICRF");
  }
  const auto direct = rotate_cartesian_frame(CartesianCoordinates{}, Frame::Galactic);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().to_string(), "Unsupported frame rotation: ICRF → Galactic");
}

TEST(TransformDispatcher, OriginChangesWithoutStoreAreRefused) {
  Coordinates c = asteroid_state();
  c.origin = Origin::asteroid(1).value();
  TransformCache cache(de440_gm());
  const auto r = transform_coordinates_inner(c, R::Cartesian, Frame::ICRF, Origin::asteroid(2).value(), cache);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Origin translation Asteroid(1) → Asteroid(2) requires SPK data but none was provided");
  const auto same = transform_coordinates_inner(c, R::Cartesian, Frame::ICRF, Origin::asteroid(1).value(), cache);
  ASSERT_TRUE(same.ok());

  const auto fitted = transform_orbit_coordinates(asteroid_state(), R::Cartesian, Frame::ICRF, Origin::ssb(), de440_gm());
  ASSERT_FALSE(fitted.ok());
  EXPECT_EQ(fitted.error().kind(), CoordinateError::Kind::MissingSPK);
  EXPECT_EQ(fitted.error().to_string(), "Origin translation Sun → SolarSystemBarycenter requires SPK data but none was provided");
  const auto kep = transform_orbit_coordinates(asteroid_state(), R::Keplerian, Frame::EclipticJ2000, Origin::sun(), de440_gm());
  ASSERT_TRUE(kep.ok());
}

TEST(TransformAngles, DegreesAndRadiansRoundTrip) {
  Coordinates c = asteroid_state();
  c.covariance = sample_covariance();
  ExtendedCovariance ext;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j) ext.cross[i][j] = 0.5 + i + j;
  c.extended_covariance = ext;
  EXPECT_EQ(angles_to_radians(c), c);
  EXPECT_EQ(angles_to_degrees(c), c);

  const auto kep = to(c, R::Keplerian, Frame::EclipticJ2000, Origin::sun());
  const auto deg = angles_to_degrees(kep);
  EXPECT_EQ(deg.elements[0], kep.elements[0]);  // a and e untouched
  EXPECT_EQ(deg.elements[1], kep.elements[1]);
  EXPECT_EQ(deg.elements[2], kep.elements[2] * kRadToDeg);
  // Two scalings by the same factor: one ulp of rounding each.
  EXPECT_NEAR((*deg.covariance)[2][3], (*kep.covariance)[2][3] * kRadToDeg * kRadToDeg,
              4 * std::ldexp(std::abs((*deg.covariance)[2][3]), -52));
  EXPECT_EQ((*deg.covariance)[0][5], (*kep.covariance)[0][5] * kRadToDeg);
  EXPECT_EQ(deg.extended_covariance->cross[4][1], kep.extended_covariance->cross[4][1] * kRadToDeg);
  EXPECT_EQ(deg.extended_covariance->cross[1][1], kep.extended_covariance->cross[1][1]);
  for (R rep : {R::Keplerian, R::Cometary, R::Spherical}) {
    const auto x = to(c, rep, Frame::ICRF, Origin::sun());
    const auto round = angles_to_degrees(angles_to_radians(x));
    // Two products with constants: at most a couple of ulps.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(round.elements[k], x.elements[k], 4 * std::ldexp(std::abs(x.elements[k]), -52));
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j)
        EXPECT_NEAR((*round.covariance)[i][j], (*x.covariance)[i][j], 8 * std::ldexp(std::abs((*x.covariance)[i][j]), -52));
  }
}

Matrix17 sample17() {
  Matrix17 m{};
  for (int i = 0; i < 17; ++i)
    for (int j = 0; j < 17; ++j) m[i][j] = (i == j ? 1e-8 : 1e-10 * std::cos(i * 17.0 + j + (i * j)));
  for (int i = 0; i < 17; ++i)
    for (int j = 0; j < i; ++j) m[i][j] = m[j][i];
  return m;
}

TEST(TransformWithParams, IdentityKeepsTheMatrixAndOtherwiseMapsTheStateBlock) {
  const Matrix17 c = sample17();
  Coordinates x = asteroid_state();
  x.covariance = sample_covariance();
  const auto same = transform_orbit_coordinates_with_params(x, R::Cartesian, Frame::ICRF, Origin::sun(), de440_gm(), c);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value().second, c);
  EXPECT_EQ(same.value().first, x);

  const auto kep = transform_orbit_coordinates_with_params(x, R::Keplerian, Frame::EclipticJ2000, Origin::sun(), de440_gm(), c);
  ASSERT_TRUE(kep.ok());
  TransformCache cache(de440_gm());
  const Matrix6 j = transform_coordinates_inner(x, R::Keplerian, Frame::EclipticJ2000, Origin::sun(), cache).value().jacobian;
  Eigen::Matrix<double, 17, 17> t = Eigen::Matrix<double, 17, 17>::Identity(), ce;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) t(a, b) = j[a][b];
  for (int a = 0; a < 17; ++a)
    for (int b = 0; b < 17; ++b) ce(a, b) = c[a][b];
  const Eigen::Matrix<double, 17, 17> want = t * ce * t.transpose();
  const auto& got = kep.value().second;
  for (int a = 0; a < 17; ++a)
    for (int b = 0; b < 17; ++b) {
      if (a >= 6 && b >= 6) {
        EXPECT_EQ(got[a][b], c[a][b]);
      } else {
        // Products of a 6-term sum: relative rounding ~1e-15 of the largest term.
        EXPECT_NEAR(got[a][b], want(a, b), 1e-12 * std::sqrt(std::abs(want(a, a) * want(b, b)))) << a << "," << b;
      }
    }
}

TEST(TransformWithParams, FitCovarianceIsMappedEvenWithoutCoordinateCovariance) {
  const Matrix17 c = sample17();
  Coordinates x = asteroid_state();
  Coordinates with = x;
  with.covariance = sample_covariance();
  const auto a = transform_orbit_coordinates_with_params(x, R::Keplerian, Frame::ICRF, Origin::sun(), de440_gm(), c);
  const auto b = transform_orbit_coordinates_with_params(with, R::Keplerian, Frame::ICRF, Origin::sun(), de440_gm(), c);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(a.value().first.covariance.has_value());
  EXPECT_EQ(a.value().second, b.value().second);
}

TEST(TransformDispatcher, SphericalOnThePoleAxis) {
  Coordinates c = asteroid_state();
  c.elements = {0.0, 0.0, 2.0, 0.001, -0.002, 0.003};
  c.covariance = sample_covariance();
  const auto r = transform(c, R::Spherical, Frame::ICRF, Origin::sun());
  ASSERT_TRUE(r.ok());
  const auto& e = r.value().coordinates.elements;
  EXPECT_EQ(e[0], 2.0);
  EXPECT_EQ(e[4], 0.0);
  EXPECT_EQ(e[5], 0.0);
  bool any_nonfinite = false;
  for (int j = 0; j < 6; ++j) any_nonfinite |= !std::isfinite(r.value().jacobian[1][j]);
  EXPECT_TRUE(any_nonfinite);
}

}}  // namespace
}  // namespace trelline
