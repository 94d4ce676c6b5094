// The wide-row matrix kernels: projection of a block onto the two radar
// observables, the frame change of a block computed in the ecliptic or for
// an orbit given in the ecliptic, and the 6x6-by-wide product they share.
#include "trelline/observers/light_time_geometry.hpp"

namespace trelline {

namespace {

// The J2000 obliquity of the ecliptic.
constexpr double kCosObliquity = 0.9174820620691818;
constexpr double kSinObliquity = 0.39777715593191365;

}  // namespace

std::array<std::array<double, 17>, 2> radar_wide_jacobian_rows(const std::array<double, 6>& g_delay,
                                                               const std::array<double, 6>& g_doppler,
                                                               const WideRows& blocks) {
  std::array<std::array<double, 17>, 2> out{};
  for (int j = 0; j < 17; ++j) {
    double delay = 0.0;
    double doppler = 0.0;
    for (int k = 0; k < 6; ++k) {
      delay += g_delay[k] * blocks[k][j];
      doppler += g_doppler[k] * blocks[k][j];
    }
    out[0][j] = delay;
    out[1][j] = doppler;
  }
  return out;
}

WideRows ecliptic_rotation_blocks(Frame input, Frame propagation, const WideRows& rows, int n) {
  // R acts on the (y, z) pair of the initial state's position and velocity:
  // it takes the partials with respect to the initial state in the
  // propagation frame to partials with respect to the same state in the
  // input frame. Frames other than these two take the identity.
  double r[2][2] = {{1.0, 0.0}, {0.0, 1.0}};
  if (input == Frame::EclipticJ2000 && propagation == Frame::ICRF) {
    r[0][0] = kCosObliquity;
    r[0][1] = -kSinObliquity;
    r[1][0] = kSinObliquity;
    r[1][1] = kCosObliquity;
  } else if (input == Frame::ICRF && propagation == Frame::EclipticJ2000) {
    r[0][0] = kCosObliquity;
    r[0][1] = kSinObliquity;
    r[1][0] = -kSinObliquity;
    r[1][1] = kCosObliquity;
  }
  // The rows go from the propagation frame to ICRF.
  std::array<std::array<double, 6>, 6> m2{};
  for (int i = 0; i < 6; ++i) m2[i][i] = 1.0;
  if (propagation == Frame::EclipticJ2000) {
    for (int b = 0; b < 6; b += 3) {
      m2[b + 1][b + 1] = kCosObliquity;
      m2[b + 1][b + 2] = -kSinObliquity;
      m2[b + 2][b + 1] = kSinObliquity;
      m2[b + 2][b + 2] = kCosObliquity;
    }
  }
  WideRows rotated{};
  for (int k = 0; k < 6; ++k) {
    const std::array<double, 17>& row = rows[k];
    std::array<double, 17>& out = rotated[k];
    out[0] = row[0];
    out[3] = row[3];
    for (int p = 1; p < 6; p += 3) {
      const double s1 = row[p];
      const double s2 = row[p + 1];
      out[p] = s1 * r[0][0] + s2 * r[1][0];
      out[p + 1] = s1 * r[0][1] + s2 * r[1][1];
    }
    for (int j = 6; j < n; ++j) out[j] = row[j];
  }
  return mat6_times_wide(m2, rotated, n);
}

WideRows mat6_times_wide(const std::array<std::array<double, 6>, 6>& m, const WideRows& x, int n) {
  WideRows out{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 6; ++k) sum += m[i][k] * x[k][j];
      out[i][j] = sum;
    }
  }
  return out;
}

}  // namespace trelline
