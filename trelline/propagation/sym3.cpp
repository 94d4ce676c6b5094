#include "trelline/propagation/sym3.hpp"

#include <cmath>
#include <limits>

namespace trelline {

std::array<double, 3> sym3_eigenvalues(const Matrix3& a) noexcept {
  const double a00 = a[0][0], a11 = a[1][1], a22 = a[2][2];
  const double a01 = a[0][1], a02 = a[0][2], a12 = a[1][2];
  const double q = (a00 + a11 + a22) / 3.0;
  const double p1 = a01 * a01 + a02 * a02 + a12 * a12;
  const double d0 = a00 - q, d1 = a11 - q, d2 = a22 - q;
  const double p = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * p1) / 6.0);

  // fmax ignores a NaN spread in favour of |q|; the floor keeps the
  // threshold positive for the zero matrix.
  const double scale = std::fmax(std::fmax(std::fabs(q), p), std::numeric_limits<double>::min());
  if (p < 1e-14 * scale) return {q, q, q};

  const double inv = 1.0 / p;
  const double b00 = d0 * inv, b11 = d1 * inv, b22 = d2 * inv;
  const double b01 = a01 * inv, b02 = a02 * inv, b12 = a12 * inv;
  const double det = b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b02 * b12) + b02 * (b01 * b12 - b11 * b02);
  const double r = det / 2.0;

  double phi;
  if (r <= -1.0) {
    phi = 1.0471975511965976;  // pi/3
  } else if (r >= 1.0) {
    phi = 0.0;
  } else {
    phi = std::acos(r) / 3.0;  // NaN for a NaN r
  }
  const double l1 = q + 2.0 * p * std::cos(phi);
  const double l3 = q + 2.0 * p * std::cos(phi + 2.0943951023931957);  // 2pi/3
  const double l2 = 3.0 * q - l1 - l3;

  // Stable insertion by decreasing magnitude: an element moves ahead only
  // when strictly larger in magnitude.
  std::array<double, 3> out = {l1, l2, l3};
  for (int i = 1; i < 3; ++i) {
    const double x = out[i];
    int k = i;
    while (k > 0 && std::fabs(x) > std::fabs(out[k - 1])) {
      out[k] = out[k - 1];
      --k;
    }
    out[k] = x;
  }
  return out;
}

}  // namespace trelline
