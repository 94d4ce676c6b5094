// Gauss-Jordan elimination with scaled partial pivoting, and the Cholesky /
// Jacobi square-root factor. Working storage lives on the stack: n <= 17, so
// the largest augmented block is 17 x 34 doubles.
#include "quennic/linalg/generic.hpp"
#include "quennic/linalg/solve_4x4.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quennic {

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Eliminates the augmented rows in place (W = 2n for the inverse, n + 1 for
// the solve). Returns false when the matrix is singular by the pivot rules.
//
// NOTE: row scales come from A alone, once, and travel with their rows; a
// row whose scale is negligible is never a pivot candidate, so any zero row
// makes the elimination fail at the last column at the latest.
template <int n, int W>
bool gauss_jordan(std::array<std::array<double, W>, n>& w, Vector<n>& s) {
  for (int j = 0; j < n; ++j) {
    int pivot = -1;
    double best = 0.0;
    for (int k = j; k < n; ++k) {
      if (s[k] < kNegligibleRowScale) continue;
      const double ratio = std::fabs(w[k][j]) / s[k];
      if (ratio > best) {
        best = ratio;
        pivot = k;
      }
    }
    if (pivot < 0 || best < kMinPivotRatio) return false;
    if (pivot != j) {
      std::swap(w[pivot], w[j]);
      std::swap(s[pivot], s[j]);
    }
    const double p = w[j][j];
    for (int c = 0; c < W; ++c) w[j][c] /= p;
    for (int l = 0; l < n; ++l) {
      if (l == j) continue;
      const double f = w[l][j];
      for (int c = 0; c < W; ++c) w[l][c] -= f * w[j][c];
    }
  }
  return true;
}

template <int n>
bool all_negligible(const Vector<n>& s) {
  return std::all_of(s.begin(), s.end(), [](double v) { return v < kNegligibleRowScale; });
}

}  // namespace

template <int n>
Vector<n> row_scales(const Matrix<n>& a) {
  Vector<n> s{};
  for (int k = 0; k < n; ++k) {
    double m = 0.0;
    for (int j = 0; j < n; ++j) m = std::max(m, std::fabs(a[k][j]));
    s[k] = m;
  }
  return s;
}

template <int n>
std::optional<Matrix<n>> inverse(const Matrix<n>& a) {
  Vector<n> s = row_scales<n>(a);
  if (all_negligible<n>(s)) return std::nullopt;
  std::array<std::array<double, 2 * n>, n> w{};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) w[r][c] = a[r][c];
    w[r][n + r] = 1.0;
  }
  if (!gauss_jordan<n, 2 * n>(w, s)) return std::nullopt;
  Matrix<n> out{};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) out[r][c] = w[r][n + c];
  }
  return out;
}

template <int n>
std::optional<Vector<n>> solve(const Matrix<n>& a, const Vector<n>& b) {
  Vector<n> s = row_scales<n>(a);
  if (all_negligible<n>(s)) return std::nullopt;
  std::array<std::array<double, n + 1>, n> w{};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) w[r][c] = a[r][c];
    w[r][n] = b[r];
  }
  if (!gauss_jordan<n, n + 1>(w, s)) return std::nullopt;
  Vector<n> x{};
  for (int r = 0; r < n; ++r) x[r] = w[r][n];
  return x;
}

template <int n>
std::optional<std::vector<Vector<n>>> psd_factor(const Matrix<n>& a) {
  // 1. Cholesky on the lower triangle.
  {
    Matrix<n> l{};
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      for (int j = 0; j <= i; ++j) {
        double sum = a[i][j];
        for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
        if (j < i) {
          l[i][j] = sum / l[j][j];
        } else if (sum > 0.0 && std::isfinite(sum)) {
          l[i][i] = std::sqrt(sum);
        } else {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      std::vector<Vector<n>> cols(n);
      for (int k = 0; k < n; ++k) {
        for (int r = 0; r < n; ++r) cols[k][r] = r >= k ? l[r][k] : 0.0;
      }
      return cols;
    }
  }

  // 2. Cyclic Jacobi on the symmetrised matrix.
  Matrix<n> w{};
  Matrix<n> v{};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) w[i][j] = i == j ? a[i][i] : 0.5 * (a[i][j] + a[j][i]);
    v[i][i] = 1.0;
  }
  double frob = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) frob += w[i][j] * w[i][j];
  }
  const double tau = std::max(frob, kSmallestNormal) * 1e-28;

  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) off += w[i][j] * w[i][j];
    }
    if (off < tau) break;
    for (int p = 0; p < n - 1; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const double wpq = w[p][q];
        if (std::fabs(wpq) <
            1e-14 * std::max({std::fabs(w[p][p]), std::fabs(w[q][q]), kSmallestNormal})) {
          continue;
        }
        const double theta = (w[q][q] - w[p][p]) / (2.0 * wpq);
        double t;
        if (std::fabs(theta) > 1e150) {
          t = 0.5 / theta;
        } else {
          const double sign = theta < 0.0 ? -1.0 : 1.0;
          t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        w[p][p] -= t * wpq;
        w[q][q] += t * wpq;
        w[p][q] = 0.0;
        w[q][p] = 0.0;
        for (int m = 0; m < n; ++m) {
          if (m == p || m == q) continue;
          const double mp = w[m][p];
          const double mq = w[m][q];
          w[m][p] = c * mp - s * mq;
          w[m][q] = s * mp + c * mq;
          w[p][m] = w[m][p];
          w[q][m] = w[m][q];
        }
        for (int m = 0; m < n; ++m) {
          const double mp = v[m][p];
          const double mq = v[m][q];
          v[m][p] = c * mp - s * mq;
          v[m][q] = s * mp + c * mq;
        }
      }
    }
  }

  std::array<int, n> order{};
  std::iota(order.begin(), order.end(), 0);
  // Stable insertion sort by decreasing eigenvalue: equal eigenvalues keep
  // their index order, and nothing is allocated.
  for (int a = 1; a < n; ++a) {
    const int idx = order[a];
    int b = a;
    while (b > 0 && w[order[b - 1]][order[b - 1]] < w[idx][idx]) {
      order[b] = order[b - 1];
      --b;
    }
    order[b] = idx;
  }
  double largest = 0.0;
  for (int i = 0; i < n; ++i) {
    const double lambda = w[i][i];
    if (!std::isfinite(lambda)) return std::nullopt;
    largest = std::max(largest, std::fabs(lambda));
  }
  const double floor = -1e-12 * largest;
  std::vector<Vector<n>> cols;
  for (int idx : order) {
    const double lambda = w[idx][idx];
    if (lambda < floor) return std::nullopt;
    if (lambda <= 0.0) continue;
    const double r = std::sqrt(lambda);
    Vector<n> col{};
    for (int m = 0; m < n; ++m) col[m] = r * v[m][idx];
    cols.push_back(col);
  }
  return cols;
}

#define QUENNIC_INSTANTIATE_INVERSE(N)                    \
  template Vector<N> row_scales<N>(const Matrix<N>&);     \
  template std::optional<Matrix<N>> inverse<N>(const Matrix<N>&);
#define QUENNIC_INSTANTIATE_SOLVE(N) \
  template std::optional<Vector<N>> solve<N>(const Matrix<N>&, const Vector<N>&);
#define QUENNIC_INSTANTIATE_FACTOR(N) \
  template std::optional<std::vector<Vector<N>>> psd_factor<N>(const Matrix<N>&);
QUENNIC_LINALG_SIZES_INVERSE(QUENNIC_INSTANTIATE_INVERSE)
QUENNIC_LINALG_SIZES_SOLVE(QUENNIC_INSTANTIATE_SOLVE)
QUENNIC_LINALG_SIZES_FACTOR(QUENNIC_INSTANTIATE_FACTOR)
#undef QUENNIC_INSTANTIATE_INVERSE
#undef QUENNIC_INSTANTIATE_SOLVE
#undef QUENNIC_INSTANTIATE_FACTOR

// Declared in solve_4x4.hpp.
template std::optional<Vector<4>> solve<4>(const Matrix<4>&, const Vector<4>&);

}  // namespace quennic
