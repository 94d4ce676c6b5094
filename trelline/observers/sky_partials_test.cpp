// Sky partials: the observables' Jacobian against differences of the plain
// conversion, their Hessians against differences of that Jacobian, the
// degenerate geometries, the frame blocks against the state rotation, and the
// partial and covariance products against the same products in Eigen.
#include "trelline/observers/sky_partials.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <vector>

#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/transforms.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

CartesianCoordinates topo(const std::array<double, 6>& v) {
  CartesianCoordinates c;
  c.t = Epoch::from_mjd_tdb(60000.5);
  c.x = v[0];
  c.y = v[1];
  c.z = v[2];
  c.vx = v[3];
  c.vy = v[4];
  c.vz = v[5];
  c.frame = Frame::ICRF;
  c.origin = Origin::observatory("F51").value();
  return c;
}

std::array<double, 6> as_array(const CartesianCoordinates& c) { return {c.x, c.y, c.z, c.vx, c.vy, c.vz}; }

std::array<double, 6> observables(const std::array<double, 6>& v) {
  const SphericalCoordinates s = cartesian_to_spherical(topo(v));
  return {s.rho, s.lon, s.lat, s.rho_dot, s.lon_dot, s.lat_dot};
}

// Generic geometries: one per quadrant of right ascension (the third and
// fourth are wrapped past pi), north and south, near and far, approaching
// and receding.
const std::vector<std::array<double, 6>> kStates = {
    {1.3, 0.7, 0.4, 0.004, -0.011, 0.002},     {-0.8, 1.9, -0.6, 0.013, 0.002, -0.005},
    {-2.1, -0.5, 0.9, -0.007, 0.009, 0.001},   {0.02, -0.03, 0.01, 0.0008, 0.0011, -0.0004},
    {3.5, -2.2, -1.4, -0.0021, -0.0063, 0.0017},
};

// Step per component: small against the component's scale and
// well above its rounding.
double step(const std::array<double, 6>& v, int k, double rel) {
  const double pos = std::hypot(v[0], v[1], v[2]), vel = std::hypot(v[3], v[4], v[5]);
  return rel * (k < 3 ? pos : vel);
}

TEST(SkyPartials, JacobianMatchesDifferencesOfTheConversion) {
  for (const auto& v : kStates) {
    const Matrix6 j = observable_state_jacobian(topo(v));
    for (int k = 0; k < 6; ++k) {
      const double h = step(v, k, 1e-6);
      auto plus = v, minus = v;
      plus[k] += h;
      minus[k] -= h;
      const auto fp = observables(plus), fm = observables(minus);
      for (int r = 0; r < 6; ++r) {
        double row_scale = 0.0;
        for (int c = 0; c < 6; ++c) row_scale = std::max(row_scale, std::abs(j[r][c]) * step(v, c, 1.0));
        const double fd = (fp[r] - fm[r]) / (2.0 * h);
        // Central differences at a 1e-6 step carry ~1e-10 rounding and
        // ~1e-12 truncation relative to the row's largest sensitivity.
        EXPECT_NEAR(j[r][k] * step(v, k, 1.0), fd * step(v, k, 1.0), 1e-7 * row_scale)
            << "observable " << r << " by component " << k << " at x = " << v[0];
      }
    }
  }
}

TEST(SkyPartials, HessiansMatchDifferencesOfTheJacobianAndAreSymmetric) {
  for (const auto& v : kStates) {
    const Stt h = observable_hessians(topo(v));
    for (int k = 0; k < 6; ++k) {
      const double hk = step(v, k, 1e-5);
      auto plus = v, minus = v;
      plus[k] += hk;
      minus[k] -= hk;
      const Matrix6 jp = observable_state_jacobian(topo(plus)), jm = observable_state_jacobian(topo(minus));
      for (int o = 0; o < 6; ++o) {
        // The slice's scale: its largest second partial in the state's own
        // units (au and au/day), so that position and velocity weigh alike.
        double scale = 0.0;
        for (int i = 0; i < 6; ++i) {
          for (int m = 0; m < 6; ++m) {
            scale = std::max(scale, std::abs(h[(o * 6 + i) * 6 + m]) * step(v, i, 1.0) * step(v, m, 1.0));
          }
        }
        for (int i = 0; i < 6; ++i) {
          const double fd = (jp[o][i] - jm[o][i]) / (2.0 * hk);
          const double w = step(v, i, 1.0) * step(v, k, 1.0);
          // A 1e-5 step leaves ~1e-10 truncation and ~1e-11 rounding relative
          // to the slice; 1e-6 is a wide margin that a wrong term still breaks.
          EXPECT_NEAR(h[(o * 6 + i) * 6 + k] * w, fd * w, 1e-6 * scale)
              << "observable " << o << " (" << i << ", " << k << ") at x = " << v[0];
          EXPECT_EQ(h[(o * 6 + i) * 6 + k], h[(o * 6 + k) * 6 + i]);
        }
      }
    }
  }
}

bool slice_is_zero(const Stt& h, int o) {
  for (int e = 0; e < 36; ++e) {
    if (h[o * 36 + e] != 0.0) return false;
  }
  return true;
}

TEST(SkyPartials, DegenerateGeometriesZeroTheirSlices) {
  // At the observer: no declination, no rates.
  const Stt at_origin = observable_hessians(topo({0.0, 0.0, 0.0, 0.01, -0.02, 0.003}));
  for (int o : {2, 3, 4, 5}) EXPECT_TRUE(slice_is_zero(at_origin, o)) << "observable " << o;

  // On the polar axis: no right-ascension rate and no declination rate; the
  // range and range-rate Hessians stay the smooth ones.
  const std::array<double, 6> pole = {0.0, 0.0, -1.7, 0.004, 0.009, -0.002};
  const Stt at_pole = observable_hessians(topo(pole));
  EXPECT_TRUE(slice_is_zero(at_pole, 4));
  EXPECT_TRUE(slice_is_zero(at_pole, 5));
  for (int o : {0, 3}) {
    for (int k = 0; k < 6; ++k) {
      const double hk = step(pole, k, 1e-5);
      auto plus = pole, minus = pole;
      plus[k] += hk;
      minus[k] -= hk;
      const Matrix6 jp = observable_state_jacobian(topo(plus)), jm = observable_state_jacobian(topo(minus));
      for (int i = 0; i < 6; ++i) {
        const double fd = (jp[o][i] - jm[o][i]) / (2.0 * hk);
        // Same step and margin as the generic states; the entries are O(1)
        // in au and au/day here, so an absolute bound suffices.
        EXPECT_NEAR(at_pole[(o * 6 + i) * 6 + k], fd, 1e-6) << "observable " << o << " (" << i << ", " << k << ")";
      }
    }
  }
}

Vector6 times(const Matrix6& m, const Vector6& v) {
  Vector6 r{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) r[i] += m[i][j] * v[j];
  }
  return r;
}

CartesianCoordinates in_frame(const Vector6& v, Frame f) {
  CartesianCoordinates c = topo({v[0], v[1], v[2], v[3], v[4], v[5]});
  c.origin = Origin::ssb();
  c.frame = f;
  return c;
}

// The state rotation of the coordinates layer, the reference for the blocks.
Vector6 rotated(const Vector6& v, Frame from, Frame to) {
  const auto r = rotate_cartesian_frame(in_frame(v, from), to);
  EXPECT_TRUE(r.ok());
  const auto a = as_array(r.value());
  return {a[0], a[1], a[2], a[3], a[4], a[5]};
}

TEST(SkyPartials, FrameBlocksRotateAsTheStateRotation) {
  const Vector6 v = {0.3, -1.2, 0.8, 0.011, 0.004, -0.007};
  struct Case {
    Frame orbit, integration;
    // The frames each block takes a state between; equal frames mean identity.
    Frame r1_from, r1_to, r2_from;
  };
  const Case cases[] = {
      {Frame::ICRF, Frame::ICRF, Frame::ICRF, Frame::ICRF, Frame::ICRF},
      {Frame::EclipticJ2000, Frame::ICRF, Frame::EclipticJ2000, Frame::ICRF, Frame::ICRF},
      {Frame::ICRF, Frame::EclipticJ2000, Frame::ICRF, Frame::EclipticJ2000, Frame::EclipticJ2000},
      {Frame::EclipticJ2000, Frame::EclipticJ2000, Frame::ICRF, Frame::ICRF, Frame::EclipticJ2000},
      {Frame::ITRF93, Frame::ICRF, Frame::ICRF, Frame::ICRF, Frame::ICRF},
      {Frame::Galactic, Frame::ICRF, Frame::ICRF, Frame::ICRF, Frame::ICRF},
      {Frame::ITRF93, Frame::EclipticJ2000, Frame::ICRF, Frame::ICRF, Frame::EclipticJ2000},
      {Frame::Galactic, Frame::EclipticJ2000, Frame::ICRF, Frame::ICRF, Frame::EclipticJ2000},
  };
  for (const Case& c : cases) {
    const FrameBlocks b = frame_blocks(c.orbit, c.integration);
    const Vector6 r1 = times(b.to_integration, v), r2 = times(b.to_icrf, v);
    const Vector6 want1 = rotated(v, c.r1_from, c.r1_to), want2 = rotated(v, c.r2_from, Frame::ICRF);
    for (int i = 0; i < 6; ++i) {
      // The blocks and the state rotation use the same two constants; only
      // the order of one multiply-add may differ.
      EXPECT_NEAR(r1[i], want1[i], 1e-15) << frame_name(c.orbit) << " / " << frame_name(c.integration) << " r1 " << i;
      EXPECT_NEAR(r2[i], want2[i], 1e-15) << frame_name(c.orbit) << " / " << frame_name(c.integration) << " r2 " << i;
    }
  }
  // E then its transpose is the identity (to rounding of cos^2 + sin^2).
  const FrameBlocks there = frame_blocks(Frame::ICRF, Frame::EclipticJ2000);
  const Vector6 back = times(there.to_icrf, times(there.to_integration, v));
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], v[i], 1e-15);
}

Eigen::Matrix<double, 6, 6> to_eigen(const Matrix6& m) {
  Eigen::Matrix<double, 6, 6> e;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) e(i, j) = m[i][j];
  }
  return e;
}

void expect_matches(const Matrix6& got, const Eigen::Matrix<double, 6, 6>& want, const char* what) {
  const double scale = want.cwiseAbs().maxCoeff();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The same products summed in another order: rounding only.
      EXPECT_NEAR(got[i][j], want(i, j), 1e-13 * scale) << what << " (" << i << ", " << j << ")";
    }
  }
}

TEST(SkyPartials, ProductsMatchEigenForEachKind) {
  // A transition matrix near a drift (position gains t times velocity) with
  // off-diagonal coupling, and a positive definite covariance.
  Matrix6 stm{}, p{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      stm[i][j] = (i == j ? 1.0 : 0.0) + 0.01 * std::sin(1.0 + 3.0 * i + 7.0 * j);
      if (i < 3 && j == i + 3) stm[i][j] += 30.0;
    }
  }
  Eigen::Matrix<double, 6, 6> a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = std::cos(2.0 * i + 5.0 * j) * (j < 3 ? 1e-6 : 1e-8);
  }
  const Eigen::Matrix<double, 6, 6> pe = a * a.transpose() + 1e-16 * Eigen::Matrix<double, 6, 6>::Identity();
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) p[i][j] = pe(i, j);
  }
  const CartesianCoordinates s = topo(kStates[0]);
  const Eigen::Matrix<double, 6, 6> j = to_eigen(observable_state_jacobian(s));
  for (Frame orbit : {Frame::ICRF, Frame::EclipticJ2000}) {
    for (Frame integration : {Frame::ICRF, Frame::EclipticJ2000}) {
      const FrameBlocks b = frame_blocks(orbit, integration);
      const Eigen::Matrix<double, 6, 6> c = j * to_eigen(b.to_icrf) * to_eigen(stm) * to_eigen(b.to_integration);
      const Eigen::Matrix<double, 6, 6> v = j * to_eigen(b.to_icrf);

      const SkyPartials initial =
          sky_covariance_and_partials(orbit, integration, s, stm, SkyCovarianceKind::Initial, p);
      expect_matches(initial.jacobian, c, "jacobian");
      ASSERT_TRUE(initial.covariance.has_value());
      expect_matches(*initial.covariance, c * pe * c.transpose(), "initial covariance");

      const SkyPartials mapped = sky_covariance_and_partials(orbit, integration, s, stm, SkyCovarianceKind::Mapped, p);
      expect_matches(mapped.jacobian, c, "jacobian");
      ASSERT_TRUE(mapped.covariance.has_value());
      expect_matches(*mapped.covariance, v * pe * v.transpose(), "mapped covariance");

      const SkyPartials none = sky_covariance_and_partials(orbit, integration, s, stm, SkyCovarianceKind::None, p);
      expect_matches(none.jacobian, c, "jacobian");
      EXPECT_FALSE(none.covariance.has_value());
    }
  }
}

}}  // namespace
}  // namespace trelline
