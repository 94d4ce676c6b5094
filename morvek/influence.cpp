#include "morvek/influence.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "quennic/linalg/generic.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

void information_matrix_2x6(const Mat2x6& j, const Mat2& w, Mat6& out) noexcept {
  double wj[12];
  for (int k = 0; k < 6; ++k) {
    wj[k] = w[0] * j[k] + w[1] * j[6 + k];
    wj[6 + k] = w[2] * j[k] + w[3] * j[6 + k];
  }
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) out[6 * i + k] = j[i] * wj[k] + j[6 + i] * wj[6 + k];
}

void jacobian_times_covariance_2x6(const Mat2x6& j, const Mat6& c, Mat2x6& out) noexcept {
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 6; ++k) {
      double s = 0.0;
      for (int m = 0; m < 6; ++m) s += j[6 * r + m] * c[6 * m + k];
      out[6 * r + k] = s;
    }
}

double log_abs_determinant_6x6(const Mat6& m_in) noexcept {
  Mat6 m = m_in;
  double sum = 0.0;
  for (int k = 0; k < 6; ++k) {
    int p = k;
    double best = std::fabs(m[6 * k + k]);
    for (int i = k + 1; i < 6; ++i)
      if (std::fabs(m[6 * i + k]) > best) {
        best = std::fabs(m[6 * i + k]);
        p = i;
      }
    if (!(best >= 1e-300)) return -std::numeric_limits<double>::infinity();
    if (p != k)
      for (int c = 0; c < 6; ++c) std::swap(m[6 * k + c], m[6 * p + c]);
    const double pivot = m[6 * k + k];
    sum += std::log(std::fabs(pivot));
    for (int i = k + 1; i < 6; ++i) {
      const double f = m[6 * i + k] / pivot;
      for (int c = k + 1; c < 6; ++c) m[6 * i + c] -= f * m[6 * k + c];
    }
  }
  return sum;
}

std::optional<std::vector<ObservationInfluence>> compute_influence(std::span<const Mat2x6> partials,
                                                                   std::span<const Mat2> weights,
                                                                   std::span<const Vec2> residuals,
                                                                   const Mat6& normal) {
  if (partials.size() != weights.size())
    throw trelline::FatalError("compute_influence: " + std::to_string(partials.size()) + " partials but " +
                               std::to_string(weights.size()) + " weights");
  if (partials.size() != residuals.size())
    throw trelline::FatalError("compute_influence: " + std::to_string(partials.size()) + " partials but " +
                               std::to_string(residuals.size()) + " residuals");
  quennic::Matrix<6> n6;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) n6[i][k] = normal[6 * i + k];
  const auto inverse = quennic::inverse_6x6(n6);
  if (!inverse) return std::nullopt;
  Mat6 x;
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) x[6 * i + k] = (*inverse)[i][k];
  const double log_det_n = log_abs_determinant_6x6(normal);
  constexpr double kInf = std::numeric_limits<double>::infinity();

  std::vector<ObservationInfluence> out;
  out.reserve(partials.size());
  for (std::size_t i = 0; i < partials.size(); ++i) {
    const Mat2x6& h = partials[i];
    const Mat2& w = weights[i];
    const Vec2& r = residuals[i];
    ObservationInfluence& rec = out.emplace_back();
    information_matrix_2x6(h, w, rec.information);
    const Mat6& o = rec.information;

    Mat2x6 hx;
    jacobian_times_covariance_2x6(h, x, hx);
    Mat2 s;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) {
        double v = 0.0;
        for (int k = 0; k < 6; ++k) v += hx[6 * a + k] * h[6 * b + k];
        s[2 * a + b] = v;
      }
    double fractional = 0.0;
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) fractional += x[6 * j + k] * o[6 * k + j];
    rec.fractional_information = fractional;

    Mat2& a = rec.hat_block;
    a[0] = s[0] * w[0] + s[1] * w[2];
    a[1] = s[0] * w[1] + s[1] * w[3];
    a[2] = s[2] * w[0] + s[3] * w[2];
    a[3] = s[2] * w[1] + s[3] * w[3];
    rec.leverage = a[0] + a[3];

    Mat6 reduced;
    for (int k = 0; k < 36; ++k) reduced[k] = normal[k] - o[k];
    const double log_det_reduced = log_abs_determinant_6x6(reduced);
    rec.information_loss = std::isfinite(log_det_reduced) ? log_det_n - log_det_reduced : kInf;

    // Negligible in units of the residual's own sigma, so that the test does
    // not depend on the unit either.
    const double whitened = r[0] * (w[0] * r[0] + w[1] * r[1]) + r[1] * (w[2] * r[0] + w[3] * r[1]);
    if (std::fabs(whitened) < 1e-30) {
      rec.cooks_distance = 0.0;
    } else {
      const quennic::Matrix<2> b{{{1.0 - a[0], -a[1]}, {-a[2], 1.0 - a[3]}}};
      const auto bi = quennic::inverse_2x2(b);
      if (!bi) {
        rec.cooks_distance = kInf;
      } else {
        const double u0 = (*bi)[0][0] * r[0] + (*bi)[0][1] * r[1];
        const double u1 = (*bi)[1][0] * r[0] + (*bi)[1][1] * r[1];
        // W S W, so that the distance is a number of standard deviations
        // squared whatever the unit of the residuals.
        const double ws[4] = {w[0] * s[0] + w[1] * s[2], w[0] * s[1] + w[1] * s[3], w[2] * s[0] + w[3] * s[2],
                              w[2] * s[1] + w[3] * s[3]};
        const double wsw[4] = {ws[0] * w[0] + ws[1] * w[2], ws[0] * w[1] + ws[1] * w[3],
                               ws[2] * w[0] + ws[3] * w[2], ws[2] * w[1] + ws[3] * w[3]};
        const double c0 = wsw[0] * u0 + wsw[1] * u1;
        const double c1 = wsw[2] * u0 + wsw[3] * u1;
        rec.cooks_distance = (u0 * c0 + u1 * c1) / 6.0;
      }
    }
  }
  return out;
}

}  // namespace morvek
