// The change of frame of radar sensitivities: the closed-form rotation of
// single partials, round trips, the spreading of a NaN through the full
// product, parameter columns kept, absent entries kept, the refusals, and a
// linear observable that must take the same value before and after, with
// the state rotated by the coordinate transforms.
#include "trelline/propagation/radar_sensitivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kC = 0.9174820620691818;   // cos of the J2000 obliquity
constexpr double kS = 0.39777715593191365;  // sin of the J2000 obliquity

RadarJacobian narrow(const std::array<double, 6>& delay, const std::array<double, 6>& doppler) {
  return RadarJacobian{delay, doppler};
}

RadarWideJacobian wide(const std::array<double, 6>& delay, const std::array<double, 6>& doppler, std::size_t width,
                       double parameter_base) {
  RadarWideJacobian w;
  w.present = true;
  w.width = width;
  for (std::size_t k = 0; k < 6; ++k) {
    w.rows[0][k] = delay[k];
    w.rows[1][k] = doppler[k];
  }
  for (std::size_t k = 6; k < width; ++k) {
    w.rows[0][k] = parameter_base + static_cast<double>(k);
    w.rows[1][k] = -parameter_base * static_cast<double>(k);
  }
  return w;
}

// Three epochs: the first with both entries, the second with none, the
// third with a wide entry of width 17 only.
RadarSensitivity sample(Frame frame) {
  RadarSensitivity r;
  r.orbit_id = "2004 MN4";
  r.transmitter = "253";
  r.receiver = "251";
  r.epochs = {60000.25, 60001.5, 60002.75};
  const std::array<double, 6> d0{0.3, -0.7, 0.2, 0.05, -0.9, 0.6};
  const std::array<double, 6> f0{-0.4, 0.1, 0.8, -0.6, 0.35, -0.15};
  const std::array<double, 6> d2{0.9, 0.45, -0.25, -0.3, 0.7, 0.125};
  const std::array<double, 6> f2{0.05, -0.5, -0.95, 0.2, 0.6, -0.8};
  r.jacobians = {narrow(d0, f0), std::nullopt, std::nullopt};
  r.jacobians_wide = {wide(d0, f0, 9, 2.5), RadarWideJacobian{}, wide(d2, f2, 17, -1.25)};
  r.object_id = "99942";
  r.origin = Origin::ssb();
  r.frame = frame;
  return r;
}

RadarSensitivity converted(const RadarSensitivity& r, Frame target, const Origin& origin) {
  auto out = r.to_frame(target, origin);
  if (!out) throw std::runtime_error(out.error().to_string());
  return std::move(out).value();
}

TEST(RadarSensitivity, TheSameFrameChangesOnlyTheOrigin) {
  for (const Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    SCOPED_TRACE(frame_name(f));
    const RadarSensitivity r = sample(f);
    const RadarSensitivity out = converted(r, f, Origin::sun());
    RadarSensitivity expected = r;
    expected.origin = Origin::sun();
    EXPECT_EQ(out, expected);
  }
}

TEST(RadarSensitivity, SinglePartialsRotateInClosedForm) {
  // Full products of exact zeros and ones: the results are exact.
  const struct {
    Frame from;
    Frame to;
    std::array<double, 6> row;
    std::array<double, 6> expected;
  } cases[] = {
      {Frame::ICRF, Frame::EclipticJ2000, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
      {Frame::EclipticJ2000, Frame::ICRF, {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}},
      {Frame::ICRF, Frame::EclipticJ2000, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0}},
      {Frame::ICRF, Frame::EclipticJ2000, {0, 1, 0, 0, 0, 0}, {0, kC, -kS, 0, 0, 0}},
      {Frame::EclipticJ2000, Frame::ICRF, {0, 1, 0, 0, 0, 0}, {0, kC, kS, 0, 0, 0}},
      {Frame::ICRF, Frame::EclipticJ2000, {0, 0, 1, 0, 0, 0}, {0, kS, kC, 0, 0, 0}},
      {Frame::EclipticJ2000, Frame::ICRF, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, -kS, kC}},
      {Frame::ICRF, Frame::EclipticJ2000, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, kC, -kS}},
  };
  for (const auto& c : cases) {
    RadarSensitivity r = sample(c.from);
    r.jacobians[0] = narrow(c.row, c.row);
    r.jacobians_wide[0] = wide(c.row, c.row, 8, 3.0);
    const RadarSensitivity out = converted(r, c.to, Origin::ssb());
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ((*out.jacobians[0])[0][k], c.expected[k]) << k;
      EXPECT_EQ((*out.jacobians[0])[1][k], c.expected[k]) << k;
      EXPECT_EQ(out.jacobians_wide[0].rows[0][k], c.expected[k]) << k;
    }
    EXPECT_EQ(out.jacobians_wide[0].rows[0][6], 9.0);
    EXPECT_EQ(out.jacobians_wide[0].rows[0][7], 10.0);
  }
  // The constants are those of the coordinate transforms.
  EXPECT_EQ(kCosObliquity, kC);
  EXPECT_EQ(kSinObliquity, kS);
}

TEST(RadarSensitivity, ARoundTripReturnsThePartials) {
  // Two rotations of partials no larger than 1, each entry a sum of three
  // rounded products: a few 1e-16 at most.
  constexpr double kTol = 1e-15;
  for (const auto& [from, via] : {std::pair{Frame::ICRF, Frame::EclipticJ2000},
                                  std::pair{Frame::EclipticJ2000, Frame::ICRF}}) {
    const RadarSensitivity r = sample(from);
    const RadarSensitivity there = converted(r, via, Origin::earth());
    EXPECT_EQ(there.frame, via);
    EXPECT_EQ(there.origin, Origin::earth());
    const RadarSensitivity back = converted(there, from, Origin::ssb());
    EXPECT_EQ(back.frame, from);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR((*back.jacobians[0])[i][k], (*r.jacobians[0])[i][k], kTol);
        // It did rotate: every partial but those of x and vx changes.
        if (k != 0 && k != 3) {
          EXPECT_NE((*there.jacobians[0])[i][k], (*r.jacobians[0])[i][k]);
        }
      }
      for (const std::size_t e : {0u, 2u}) {
        for (std::size_t k = 0; k < 17; ++k) {
          EXPECT_NEAR(back.jacobians_wide[e].rows[i][k], r.jacobians_wide[e].rows[i][k], kTol) << e << " " << k;
        }
      }
    }
  }
}

TEST(RadarSensitivity, CopiesEverythingButThePartialsFrameAndOrigin) {
  const RadarSensitivity r = sample(Frame::EclipticJ2000);
  const RadarSensitivity out = converted(r, Frame::ICRF, Origin::sun());
  EXPECT_EQ(out.orbit_id, r.orbit_id);
  EXPECT_EQ(out.transmitter, r.transmitter);
  EXPECT_EQ(out.receiver, r.receiver);
  EXPECT_EQ(out.epochs, r.epochs);
  EXPECT_EQ(out.object_id, r.object_id);
  EXPECT_EQ(out.origin, Origin::sun());
  EXPECT_EQ(out.frame, Frame::ICRF);
  // Absent entries stay absent, present ones present.
  ASSERT_EQ(out.jacobians.size(), 3u);
  EXPECT_TRUE(out.jacobians[0].has_value());
  EXPECT_FALSE(out.jacobians[1].has_value());
  EXPECT_FALSE(out.jacobians[2].has_value());
  ASSERT_EQ(out.jacobians_wide.size(), 3u);
  EXPECT_EQ(out.jacobians_wide[1], RadarWideJacobian{});
  // Parameter columns, thrust components included, are copied unrotated;
  // the width is copied.
  for (const std::size_t e : {0u, 2u}) {
    EXPECT_TRUE(out.jacobians_wide[e].present);
    EXPECT_EQ(out.jacobians_wide[e].width, r.jacobians_wide[e].width);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t k = 6; k < 17; ++k) EXPECT_EQ(out.jacobians_wide[e].rows[i][k], r.jacobians_wide[e].rows[i][k]);
    }
  }
  // The wide state columns rotate exactly as the narrow entry does.
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(out.jacobians_wide[0].rows[i][k], (*out.jacobians[0])[i][k]);
  }
  // The source is unchanged.
  EXPECT_EQ(r, sample(Frame::EclipticJ2000));
}

TEST(RadarSensitivity, ANaNStatePartialSpoilsItsRowsStateColumnsOnly) {
  for (std::size_t nan_column = 0; nan_column < 6; ++nan_column) {
    SCOPED_TRACE(nan_column);
    RadarSensitivity r = sample(Frame::ICRF);
    (*r.jacobians[0])[1][nan_column] = kNaN;
    r.jacobians_wide[2].rows[0][nan_column] = kNaN;
    const RadarSensitivity out = converted(r, Frame::EclipticJ2000, Origin::ssb());
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_TRUE(std::isnan((*out.jacobians[0])[1][k])) << k;
      EXPECT_TRUE(std::isnan(out.jacobians_wide[2].rows[0][k])) << k;
      // The other row of each entry is untouched by the NaN.
      EXPECT_FALSE(std::isnan((*out.jacobians[0])[0][k])) << k;
      EXPECT_FALSE(std::isnan(out.jacobians_wide[2].rows[1][k])) << k;
    }
    for (std::size_t k = 6; k < 17; ++k) EXPECT_EQ(out.jacobians_wide[2].rows[0][k], r.jacobians_wide[2].rows[0][k]);
  }
}

TEST(RadarSensitivity, RefusesFramesOtherThanTheTwoInertialOnes) {
  const struct {
    Frame from;
    Frame to;
    const char* text;
  } cases[] = {
      {Frame::ICRF, Frame::ITRF93,
       "unsupported sensitivity frame transition: ICRF -> ITRF93 (only ICRF <-> EclipticJ2000 is implemented)"},
      {Frame::Galactic, Frame::ICRF,
       "unsupported sensitivity frame transition: Galactic -> ICRF (only ICRF <-> EclipticJ2000 is implemented)"},
      {Frame::EclipticJ2000, Frame::Galactic,
       "unsupported sensitivity frame transition: EclipticJ2000 -> Galactic (only ICRF <-> EclipticJ2000 is "
       "implemented)"},
      {Frame::ITRF93, Frame::EclipticJ2000,
       "unsupported sensitivity frame transition: ITRF93 -> EclipticJ2000 (only ICRF <-> EclipticJ2000 is "
       "implemented)"},
  };
  for (const auto& c : cases) {
    const auto out = sample(c.from).to_frame(c.to, Origin::ssb());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), SensitivityFrameError::Kind::UnsupportedFrameTransition);
    EXPECT_EQ(out.error().from(), c.from);
    EXPECT_EQ(out.error().to(), c.to);
    EXPECT_EQ(out.error().to_string(), c.text);
  }
  const SensitivityFrameError thrust = SensitivityFrameError::wide_thrust_rotation_unsupported(12);
  EXPECT_EQ(thrust.kind(), SensitivityFrameError::Kind::WideThrustRotationUnsupported);
  EXPECT_EQ(thrust.active_width(), 12u);
  EXPECT_EQ(thrust.to_string(),
            "wide sensitivity of active width 12 carries thrust columns, whose rotation between frames is not "
            "implemented");
}

TEST(RadarSensitivity, AWideEntryBeyondSeventeenColumnsIsAViolatedInvariant) {
  RadarSensitivity r = sample(Frame::ICRF);
  r.jacobians_wide[2].width = 18;
  try {
    (void)r.to_frame(Frame::EclipticJ2000, Origin::ssb());
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "radar sensitivity of orbit \"2004 MN4\" has a wide entry of width 18, beyond the 17 columns of the "
                 "wide layout");
  }
}

TEST(RadarSensitivity, ALinearObservableKeepsItsValueWhenTheStateRotates) {
  // f(x, p) = g.x + h.p. With x' = R x from the coordinate transforms and
  // the converted gradient g', g'.x' + h.p must equal g.x + h.p.
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const auto& [from, to] : {std::pair{Frame::ICRF, Frame::EclipticJ2000},
                                 std::pair{Frame::EclipticJ2000, Frame::ICRF}}) {
    for (int trial = 0; trial < 20; ++trial) {
      CartesianCoordinates x;
      x.t = Epoch::from_mjd_tdb(60000.0);
      x.frame = from;
      x.x = 3.0 * u(rng);
      x.y = 3.0 * u(rng);
      x.z = 3.0 * u(rng);
      x.vx = 0.02 * u(rng);
      x.vy = 0.02 * u(rng);
      x.vz = 0.02 * u(rng);
      const auto rotated = rotate_cartesian_frame(x, to);
      ASSERT_TRUE(rotated);
      const std::array<double, 6> xs{x.x, x.y, x.z, x.vx, x.vy, x.vz};
      const std::array<double, 6> xr{rotated->x, rotated->y, rotated->z, rotated->vx, rotated->vy, rotated->vz};
      std::array<double, 11> p{};
      for (double& v : p) v = u(rng);

      RadarSensitivity r = sample(from);
      std::array<double, 6> g{};
      for (double& v : g) v = 1e3 * u(rng);
      r.jacobians_wide[2] = wide(g, g, 17, 0.0);
      for (std::size_t k = 6; k < 17; ++k) r.jacobians_wide[2].rows[0][k] = 50.0 * u(rng);
      const RadarSensitivity out = converted(r, to, Origin::ssb());

      double before = 0.0, after = 0.0, scale = 0.0;
      for (std::size_t k = 0; k < 6; ++k) {
        before += r.jacobians_wide[2].rows[0][k] * xs[k];
        after += out.jacobians_wide[2].rows[0][k] * xr[k];
        scale += std::fabs(r.jacobians_wide[2].rows[0][k] * xs[k]);
      }
      for (std::size_t k = 6; k < 17; ++k) {
        before += r.jacobians_wide[2].rows[0][k] * p[k - 6];
        after += out.jacobians_wide[2].rows[0][k] * p[k - 6];
        scale += std::fabs(r.jacobians_wide[2].rows[0][k] * p[k - 6]);
      }
      // Two rotations of three-term sums and two 17-term dot products, all
      // rounded: a few 1e-16 of the sum of the magnitudes.
      EXPECT_NEAR(after, before, 1e-14 * scale);
    }
  }
}

}}  // namespace
}  // namespace trelline
