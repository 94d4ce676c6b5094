#include "trelline/propagation/covariance_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trelline {
namespace {

Matrix6 transpose(const Matrix6& a) noexcept {
  Matrix6 t;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) t[j][i] = a[i][j];
  }
  return t;
}

}  // namespace

Matrix6 mat6_mul(const Matrix6& a, const Matrix6& b) noexcept {
  Matrix6 c;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      c[i][j] = 0.0 + a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j] +
                a[i][4] * b[4][j] + a[i][5] * b[5][j];
    }
  }
  return c;
}

// NOTE: for one output row t the six sums S[t][0..5] run side by side over
// (j, u, a, b), each still summed in that order; a skipped term adds +0.0,
// which leaves a sum started at +0.0 bit for bit unchanged.
Matrix6 second_order_quadratic_sum(const Stt& stt, const Matrix6& p) noexcept {
  // T[i][a][b] at by_output[6a + b][i]: the six outputs of one (a, b) side by side.
  double by_output[36][6];
  for (int i = 0; i < 6; ++i) {
    for (int ab = 0; ab < 36; ++ab) by_output[ab][i] = stt[36 * i + ab];
  }
  Matrix6 s;
  for (int t = 0; t < 6; ++t) {
    double acc[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < 6; ++j) {
      for (int u = 0; u < 6; ++u) {
        const double tju = stt[36 * t + 6 * j + u];
        if (tju == 0.0) continue;
        for (int a = 0; a < 6; ++a) {
          for (int b = 0; b < 6; ++b) {
            const double pp = p[j][b] * p[u][a] + p[j][a] * p[u][b];
            const double* tab = by_output[6 * a + b];
            for (int i = 0; i < 6; ++i) acc[i] += tab[i] != 0.0 ? tju * tab[i] * pp : 0.0;
          }
        }
      }
    }
    for (int i = 0; i < 6; ++i) s[t][i] = acc[i];
  }
  return s;
}

// NOTE: as above, the six sums U[g][0..5] of one output row run side by side.
// The 6^4 moment tensor and the reordered T3 live on the stack (about 20 kB).
Matrix6 third_order_cross_sum(const Matrix6& stm, const Stt3& stt3, const Matrix6& p) noexcept {
  double moment[1296];
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 6; ++k) {
      for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
          moment[216 * j + 36 * k + 6 * a + b] = p[j][k] * p[a][b] + p[j][a] * p[k][b] + p[j][b] * p[k][a];
        }
      }
    }
  }
  // T3[i][k][a][b] at by_output[36k + 6a + b][i].
  double by_output[216][6];
  for (int i = 0; i < 6; ++i) {
    for (int kab = 0; kab < 216; ++kab) by_output[kab][i] = stt3[216 * i + kab];
  }
  const Matrix6 stm_t = transpose(stm);
  Matrix6 u;
  for (int g = 0; g < 6; ++g) {
    double acc[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int j = 0; j < 6; ++j) {
      const double phi_gj = stm[g][j];
      const double* phi_ij = stm_t[j].data();
      for (int kab = 0; kab < 216; ++kab) {
        const double m = moment[216 * j + kab];
        if (m == 0.0) continue;
        const double t3_g = stt3[216 * g + kab];
        const double* t3_i = by_output[kab];
        for (int i = 0; i < 6; ++i) acc[i] += (phi_ij[i] * t3_g + phi_gj * t3_i[i]) * m;
      }
    }
    for (int i = 0; i < 6; ++i) u[g][i] = acc[i];
  }
  return u;
}

MappedCovariance map_covariance_second_order(const Matrix6& stm, const Stt& stt, const Matrix6& p) noexcept {
  MappedCovariance out;
  out.covariance = mat6_mul(mat6_mul(stm, p), transpose(stm));
  const Matrix6 s = second_order_quadratic_sum(stt, p);
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 6; ++i) out.covariance[t][i] += 0.25 * s[t][i];
  }
  for (int i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (int ab = 0; ab < 36; ++ab) sum += stt[36 * i + ab] * p[ab / 6][ab % 6];
    out.mean_shift[i] = 0.5 * sum;
  }
  return out;
}

MappedCovariance map_covariance_third_order(const Matrix6& stm, const Stt& stt, const Stt3& stt3,
                                            const Matrix6& p) noexcept {
  MappedCovariance out = map_covariance_second_order(stm, stt, p);
  const Matrix6 u = third_order_cross_sum(stm, stt3, p);
  for (int g = 0; g < 6; ++g) {
    for (int i = 0; i < 6; ++i) out.covariance[g][i] += u[g][i] / 6.0;
  }
  return out;
}

std::array<double, 6> jacobi_eigenvalues_6x6(Matrix6 a) noexcept {
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) a[i][j] = a[j][i] = (a[i][j] + a[j][i]) * 0.5;
  }
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < 6; ++i) {
      for (int j = i + 1; j < 6; ++j) off += a[i][j] * a[i][j];
    }
    if (off <= 1e-300) break;  // a NaN sum runs to the sweep limit
    for (int p = 0; p < 5; ++p) {
      for (int q = p + 1; q < 6; ++q) {
        if (a[p][q] == 0.0) continue;  // a NaN entry is rotated
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        // The smaller root of t^2 + 2 theta t - 1 = 0, written so that it
        // does not cancel; copysign gives sign(-0) = -1 and keeps NaN.
        const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < 6; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int j = 0; j < 6; ++j) {
          const double apj = a[p][j], aqj = a[q][j];
          a[p][j] = c * apj - s * aqj;
          a[q][j] = s * apj + c * aqj;
        }
      }
    }
  }
  std::array<double, 6> out;
  for (int i = 0; i < 6; ++i) out[i] = a[i][i];
  return out;
}

PsdVerdict covariance_psd_check_6x6(Matrix6 m) noexcept {
  const std::array<double, 6> ev = jacobi_eigenvalues_6x6(m);
  double min = std::numeric_limits<double>::infinity();
  double max_abs = 0.0;
  for (const double e : ev) {
    if (std::isnan(e)) continue;
    min = std::min(min, e);
    max_abs = std::max(max_abs, std::fabs(e));
  }
  return {min <= -1e-12 * std::max(1.0, max_abs), min};
}

double nonlinearity_kappa(const Matrix6& c, const Matrix6& linear, const Vector6& mean_shift) noexcept {
  double kappa = 0.0;
  for (const int b : {0, 3}) {
    double excess = 0.0, shift = 0.0, trace = 0.0;
    for (int k = b; k < b + 3; ++k) {
      excess += c[k][k] - linear[k][k];
      shift += mean_shift[k] * mean_shift[k];
      trace += linear[k][k];
    }
    if (std::isnan(excess)) excess = 0.0;
    const double numerator = std::max(excess, 0.0) + shift;
    if (numerator == 0.0) continue;
    if (trace <= 0.0) return std::numeric_limits<double>::infinity();
    const double ratio = std::sqrt(numerator / trace);
    if (ratio > kappa) kappa = ratio;  // false for NaN: a NaN ratio counts as 0
  }
  return kappa;
}

}  // namespace trelline
