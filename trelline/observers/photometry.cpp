#include "trelline/observers/photometry.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace trelline {

namespace {

constexpr double kSevenAndAHalfDeg = 0.1308996938995747;  // rad
constexpr double kInvPi = 0.3183098861837907;
constexpr double kInvLn10 = 0.43429448190325176;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A clamped cubic spline: the piecewise cubic through (x_i, y_i) with
// continuous second derivative and the given first derivatives at both
// ends. Node slopes come from the tridiagonal system of the continuity
// conditions, solved once.
template <int N>
struct ClampedSpline {
  std::array<double, N> x{}, y{}, m{};

  ClampedSpline(const std::array<double, N>& x_deg, const std::array<double, N>& values, double slope0,
                double slope_n) {
    for (int i = 0; i < N; ++i) x[i] = x_deg[i] * (std::numbers::pi / 180.0);
    y = values;
    // h_i m_{i-1} + 2 (h_{i-1} + h_i) m_i + h_{i-1} m_{i+1}
    //   = 3 (h_i d_{i-1} + h_{i-1} d_i),  d_k the slope of chord k.
    std::array<double, N> diag{}, upper{}, rhs{};
    m[0] = slope0;
    m[N - 1] = slope_n;
    for (int i = 1; i < N - 1; ++i) {
      const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
      const double d0 = (y[i] - y[i - 1]) / h0, d1 = (y[i + 1] - y[i]) / h1;
      diag[i] = 2.0 * (h0 + h1);
      upper[i] = h0;
      rhs[i] = 3.0 * (h1 * d0 + h0 * d1);
      if (i == 1) rhs[i] -= h1 * m[0];
      if (i == N - 2) rhs[i] -= h0 * m[N - 1];
    }
    // Forward elimination (the sub-diagonal entry of row i is h_i).
    for (int i = 2; i < N - 1; ++i) {
      const double sub = x[i + 1] - x[i];
      const double w = sub / diag[i - 1];
      diag[i] -= w * upper[i - 1];
      rhs[i] -= w * rhs[i - 1];
    }
    for (int i = N - 2; i >= 1; --i) {
      m[i] = (rhs[i] - (i < N - 2 ? upper[i] * m[i + 1] : 0.0)) / diag[i];
    }
  }

  // Value and derivative at t (radians) inside [x_0, x_{N-1}]; outside,
  // the end piece extended.
  std::array<double, 2> operator()(double t) const {
    int i = 0;
    while (i < N - 2 && t > x[i + 1]) ++i;
    const double h = x[i + 1] - x[i];
    const double s = (t - x[i]) / h;
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s, h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
    const double value = h00 * y[i] + h10 * h * m[i] + h01 * y[i + 1] + h11 * h * m[i + 1];
    const double d00 = 6 * s2 - 6 * s, d10 = 3 * s2 - 4 * s + 1, d01 = -6 * s2 + 6 * s, d11 = 3 * s2 - 2 * s;
    const double slope = (d00 * y[i] + d01 * y[i + 1]) / h + d10 * m[i] + d11 * m[i + 1];
    return {value, slope};
  }
};

const ClampedSpline<6>& phi1_spline() {
  static const ClampedSpline<6> s({7.5, 30, 60, 90, 120, 150},
                                  {0.75, 0.33486, 0.134106, 0.0511048, 0.0214657, 0.0036397}, -1.90986, -0.0913286);
  return s;
}
const ClampedSpline<6>& phi2_spline() {
  static const ClampedSpline<6> s({7.5, 30, 60, 90, 120, 150},
                                  {0.925, 0.628842, 0.317555, 0.127164, 0.0223739, 0.000165057}, -0.572958,
                                  -8.6573138e-8);
  return s;
}
const ClampedSpline<9> &phi3_spline() {
  static const ClampedSpline<9> s({0, 0.3, 1, 2, 4, 8, 12, 20, 30},
                                  {1, 0.833812, 0.577354, 0.421448, 0.231742, 0.103482, 0.0617335, 0.016107, 0},
                                  -0.106301, 0.0);
  return s;
}

constexpr double kThirtyDeg = 30.0 * (std::numbers::pi / 180.0);
constexpr double kOneFiftyDeg = 150.0 * (std::numbers::pi / 180.0);

// Value and three partials, the working form of a photometric jet.
struct D4 {
  double v = 0.0;
  std::array<double, 3> d{};
};
D4 of(const PhotometricJet& j) { return {j.c[0], {j.c[1], j.c[2], j.c[3]}}; }
PhotometricJet jet(const D4& x) {
  PhotometricJet j;
  j.c = {x.v, x.d[0], x.d[1], x.d[2]};
  return j;
}

// The H-G basis at one angle: t = tan(alpha/2), Phi1 = exp(-3.332 t^0.631)
// and Phi2 = exp(-1.862 t^1.218).
struct HgBasis {
  double t, p1, p2;
};
inline HgBasis hg_basis(double alpha) {
  const double t = std::tan(alpha / 2);
  // t^0.631 and t^1.218 from one logarithm: half the cost of two pow calls,
  // within a few units in the last place. At opposition log t is -infinity
  // and both powers are 0, as they should be.
  const double log_t = std::log(t);
  return {t, std::exp(-3.332 * std::exp(0.631 * log_t)), std::exp(-1.862 * std::exp(1.218 * log_t))};
}
// The plain magnitude and the jets form Phi by these same expressions, so
// the two agree to the last bit.
inline double hg_mix(double g, const HgBasis& b) { return (1.0 - g) * b.p1 + g * b.p2; }
inline double hg1g2_mix(double g1, double g2, const PhaseBasis& b) {
  return g1 * b.phi1 + g2 * b.phi2 + (1.0 - g1 - g2) * b.phi3;
}

// Phi and its partials for the H-G system; a partial of alpha that is zero
// contributes nothing, also at opposition, where t^-0.369 is infinite.
D4 hg_phi(const D4& g, const D4& alpha) {
  const HgBasis b = hg_basis(alpha.v);
  const double t = b.t, p1 = b.p1, p2 = b.p2;
  D4 out;
  out.v = hg_mix(g.v, b);
  // The angle's factors (dt/dalpha = 1 / (2 cos^2(alpha/2))) are formed only
  // when the angle carries a partial: fits hold the geometry fixed, and at
  // opposition t^-0.369 is infinite.
  const bool angle_varies = alpha.d[0] != 0.0 || alpha.d[1] != 0.0 || alpha.d[2] != 0.0;
  const double c = angle_varies ? std::cos(alpha.v / 2) : 1.0;
  const double k1 = angle_varies ? p1 * (-3.332 * 0.631 * std::pow(t, -0.369)) / (2.0 * c * c) : 0.0;
  const double k2 = angle_varies ? p2 * (-1.862 * 1.218 * std::pow(t, 0.218)) / (2.0 * c * c) : 0.0;
  for (int i = 0; i < 3; ++i) {
    const double da = alpha.d[i];
    const double dp1 = da == 0.0 ? 0.0 : k1 * da;
    const double dp2 = da == 0.0 ? 0.0 : k2 * da;
    out.d[i] = (1.0 - g.v) * dp1 - g.d[i] * p1 + g.v * dp2 + g.d[i] * p2;
  }
  return out;
}

D4 hg1g2_phi(const D4& alpha, const D4& g1, const D4& g2) {
  const PhaseBasis b = hg1g2_basis(alpha.v);
  D4 out;
  out.v = hg1g2_mix(g1.v, g2.v, b);
  for (int i = 0; i < 3; ++i) {
    const double da = alpha.d[i];
    out.d[i] = g1.d[i] * b.phi1 + g1.v * b.dphi1 * da + g2.d[i] * b.phi2 + g2.v * b.dphi2 * da -
               (g1.d[i] + g2.d[i]) * b.phi3 + (1.0 - g1.v - g2.v) * b.dphi3 * da;
  }
  return out;
}

D4 phase_term_of(const D4& phi) {
  D4 p;
  p.v = -2.5 * std::log10(phi.v);
  for (int i = 0; i < 3; ++i) p.d[i] = -2.5 * kInvLn10 * phi.d[i] / phi.v;
  return p;
}

// The (G1, G2) jets of a G12 jet; the branch follows the value.
std::array<D4, 2> hg12_pair(const D4& g12) {
  const auto g = hg12_to_g1g2(g12.v);
  const bool low = !(g12.v >= 0.2);
  const double k1 = low ? 0.7527 : 0.9529, k2 = low ? 0.9612 : 0.6125;
  D4 g1{g[0], {}}, g2{g[1], {}};
  for (int i = 0; i < 3; ++i) {
    g1.d[i] = k1 * g12.d[i];
    g2.d[i] = -k2 * g12.d[i];
  }
  return {g1, g2};
}

D4 magnitude(PhaseFunction f, const D4& h, const D4& s1, const D4& s2, const D4& r, const D4& delta,
             const D4& alpha) {
  D4 phi;
  switch (f) {
    case PhaseFunction::HG: phi = hg_phi(s1, alpha); break;
    case PhaseFunction::HG1G2: phi = hg1g2_phi(alpha, s1, s2); break;
    case PhaseFunction::HG12: {
      const auto g = hg12_pair(s1);
      phi = hg1g2_phi(alpha, g[0], g[1]);
      break;
    }
  }
  const D4 p = phase_term_of(phi);
  D4 v;
  v.v = h.v + 5.0 * std::log10(r.v * delta.v) + p.v;
  for (int i = 0; i < 3; ++i) v.d[i] = h.d[i] + 5.0 * kInvLn10 * (r.d[i] / r.v + delta.d[i] / delta.v) + p.d[i];
  return v;
}

double slope2_of(const PhotometricParams& p) { return p.g2 ? *p.g2 : kNaN; }

}  // namespace

PhaseBasis hg1g2_basis(double alpha) {
  PhaseBasis b;
  if (!std::isfinite(alpha)) return {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  if (alpha < kSevenAndAHalfDeg) {
    b.phi1 = 1.0 - 6.0 * alpha * kInvPi;
    b.phi2 = 1.0 - 9.0 * alpha * kInvPi / 5.0;
    b.dphi1 = -6.0 * kInvPi;
    b.dphi2 = -9.0 * kInvPi / 5.0;
  } else if (alpha <= kOneFiftyDeg) {
    const auto p1 = phi1_spline()(alpha), p2 = phi2_spline()(alpha);
    b.phi1 = p1[0], b.dphi1 = p1[1];
    b.phi2 = p2[0], b.dphi2 = p2[1];
  } else {
    b.phi1 = phi1_spline().y[5];
    b.phi2 = phi2_spline().y[5];
  }
  if (alpha <= kThirtyDeg) {
    const auto p3 = phi3_spline()(alpha);
    b.phi3 = p3[0], b.dphi3 = p3[1];
  }
  return b;
}

std::array<double, 2> hg12_to_g1g2(double g12) {
  if (!(g12 >= 0.2)) return {0.7527 * g12 + 0.06164, 0.627 - 0.9612 * g12};
  return {0.9529 * g12 + 0.02162, 0.5572 - 0.6125 * g12};
}

double phase_term(PhaseFunction f, double slope1, double slope2, double alpha) {
  // Plain doubles: the jets' partials are not formed at all.
  double phi = 0.0;
  switch (f) {
    case PhaseFunction::HG: phi = hg_mix(slope1, hg_basis(alpha)); break;
    case PhaseFunction::HG1G2: phi = hg1g2_mix(slope1, slope2, hg1g2_basis(alpha)); break;
    case PhaseFunction::HG12: {
      const auto g = hg12_to_g1g2(slope1);
      phi = hg1g2_mix(g[0], g[1], hg1g2_basis(alpha));
      break;
    }
  }
  return -2.5 * std::log10(phi);
}

double apparent_magnitude(const PhotometricParams& p, double r_au, double delta_au, double alpha) {
  return apparent_magnitude(p.model, p.h, p.g1, slope2_of(p), r_au, delta_au, alpha);
}

double apparent_magnitude(PhaseFunction f, double h, double slope1, double slope2, double r_au, double delta_au,
                          double alpha) {
  // The order of the sums is that of magnitude(), which the jets use.
  return h + 5.0 * std::log10(r_au * delta_au) + phase_term(f, slope1, slope2, alpha);
}

PhotometricJet apparent_magnitude_jet(PhaseFunction f, const PhotometricJet& h, const PhotometricJet& slope1,
                                      const PhotometricJet& slope2, const PhotometricJet& r,
                                      const PhotometricJet& delta, const PhotometricJet& alpha) {
  return jet(magnitude(f, of(h), of(slope1), of(slope2), of(r), of(delta), of(alpha)));
}

PhotometricJet hg1g2_phase_term(const PhotometricJet& alpha, const PhotometricJet& g1, const PhotometricJet& g2) {
  return jet(phase_term_of(hg1g2_phi(of(alpha), of(g1), of(g2))));
}

std::optional<double> apparent_magnitude_sigma(const PhotometricParams& p, const std::array<double, 3>& target,
                                               const std::array<double, 3>& sun,
                                               const std::array<double, 3>& observer,
                                               const std::optional<Matrix6>& state_covariance, double r_au,
                                               double delta_au, double alpha) {
  if (!p.covariance && !state_covariance) return std::nullopt;
  double variance = 0.0;
  const D4 s2{slope2_of(p), {}};
  if (p.covariance) {
    D4 h{p.h, {1, 0, 0}}, g1{p.g1, {0, 1, 0}}, g2{s2.v, {0, 0, 1}};
    const D4 v = magnitude(p.model, h, g1, g2, {r_au, {}}, {delta_au, {}}, {alpha, {}});
    const Matrix3& c = *p.covariance;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) variance += v.d[i] * c[i][j] * v.d[j];
    }
  }
  if (state_covariance) {
    // r, Delta and the phase angle as functions of the target's position.
    const std::array<double, 3> xs = {target[0] - sun[0], target[1] - sun[1], target[2] - sun[2]};
    const std::array<double, 3> xo = {target[0] - observer[0], target[1] - observer[1], target[2] - observer[2]};
    const double r = std::sqrt(xs[0] * xs[0] + xs[1] * xs[1] + xs[2] * xs[2]);
    const double d = std::sqrt(xo[0] * xo[0] + xo[1] * xo[1] + xo[2] * xo[2]);
    const double dot = xs[0] * xo[0] + xs[1] * xo[1] + xs[2] * xo[2];
    const double cosa = dot / (r * d);
    D4 jr{r, {}}, jd{d, {}}, ja{};
    for (int i = 0; i < 3; ++i) {
      jr.d[i] = xs[i] / r;
      jd.d[i] = xo[i] / d;
    }
    if (cosa > 0.9999) {
      ja.v = 0.014142253477512098;
    } else if (cosa < -0.9999) {
      ja.v = 3.127450400112281;
    } else {
      ja.v = std::acos(cosa);
      const double root = std::sqrt(1.0 - cosa * cosa);
      for (int i = 0; i < 3; ++i) {
        const double dcos = (xo[i] + xs[i]) / (r * d) - cosa * (jr.d[i] / r + jd.d[i] / d);
        ja.d[i] = -dcos / root;
      }
    }
    const D4 v = magnitude(p.model, {p.h, {}}, {p.g1, {}}, s2, jr, jd, ja);
    const Matrix6& pc = *state_covariance;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) variance += v.d[i] * pc[i][j] * v.d[j];
    }
  }
  if (!(variance > 0.0)) return std::nullopt;
  return std::sqrt(variance);
}

}  // namespace trelline
