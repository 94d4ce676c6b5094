// The plain-double instances of the acceleration terms.
#include <string>

#include "trelline/integrators/system/force_terms_impl.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace force_terms_detail {

void throw_seed_column(const char* what, std::size_t column, int width) {
  throw FatalError(text::format("{} seeding column {} is at or above the jet width {}", what, column, width));
}

}  // namespace force_terms_detail

// The value with the same double operations, in the same order, as the
// generic form's value parts (so bit for bit the same); the derivatives in
// closed form. With k = 1/c^2, P the bracket of A (A = gamma P) and
// Q = h.w (B = gamma k Q):
//   d rho/dr = h/rho, d gamma/dr = -3 gamma h/rho^2,
//   d Phi/dr = -sum_i mu_i d_i/|d_i|^3, d (h.v_S/rho)/dr = (v_S - (h.v_S/rho) h/rho)/rho,
//   dP/dr = -4k dPhi/dr - 3k (h.v_S/rho) d(h.v_S/rho)/dr - 0.5k a_S, dP/dv = k (2v - 4v_S),
//   dQ/dr = w, dQ/dv = 4h,
//   da/dr = a_S d(3.5k mu_S/rho)/dr + (v - v_S) dB/dr^T - h dA/dr^T - A I,
//   da/dv = (v - v_S) dB/dv^T + B I - h dA/dv^T.
TermJacobian relativistic_jacobian(const Vector3& rv, const Vector3& vv, const RelativityRow* rows, std::size_t n,
                                   const RelativitySunField& sun_field) {
  TermJacobian out;
  if (n == 0) return out;
  const double mu_s = rows[0].mu;
  const Vector3& rs = rows[0].r;
  const Vector3& vs = rows[0].v;
  // The Sun's own Newtonian acceleration and potential from the other rows:
  // plain doubles, they involve no object quantity.
  const Vector3& a_s = sun_field.a_s;
  const double phi_s = sun_field.phi_s;
  double phi = 0.0;
  Vector3 dphi{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const Vector3 d{rv[0] - rows[i].r[0], rv[1] - rows[i].r[1], rv[2] - rows[i].r[2]};
    const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double term = rows[i].mu / dist;
    phi += term;
    for (int c = 0; c < 3; ++c) dphi[c] -= term / (dist * dist) * d[c];
  }

  const Vector3 h{rv[0] - rs[0], rv[1] - rs[1], rv[2] - rs[2]};
  const double rho = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  const double rho2 = rho * rho;
  const double gamma = mu_s / (rho2 * rho);
  const double v_vs = vv[0] * vs[0] + vv[1] * vs[1] + vv[2] * vs[2];
  const double vs2 = vs[0] * vs[0] + vs[1] * vs[1] + vs[2] * vs[2];
  const double v2 = vv[0] * vv[0] + vv[1] * vv[1] + vv[2] * vv[2];
  const double h_vs = (h[0] * vs[0] + h[1] * vs[1] + h[2] * vs[2]) / rho;
  const double h_as = h[0] * a_s[0] + h[1] * a_s[1] + h[2] * a_s[2];
  const double p = -kInvC2x4 * v_vs + kInvC2x2 * vs2 + kInvC2 * v2 - kInvC2x4 * phi - kInvC2 * phi_s -
                   kInvC2x1_5 * (h_vs * h_vs) - kInvC2x0_5 * h_as;
  const Vector3 w{4.0 * vv[0] - 3.0 * vs[0], 4.0 * vv[1] - 3.0 * vs[1], 4.0 * vv[2] - 3.0 * vs[2]};
  const double q = h[0] * w[0] + h[1] * w[1] + h[2] * w[2];
  const double a_coef = gamma * p;
  const double b_coef = gamma * kInvC2 * q;
  const double sun_term = kInvC2x3_5 * mu_s / rho;

  Vector3 da_dr, da_dv, db_dr, db_dv, dsun_dr;
  for (int j = 0; j < 3; ++j) {
    const double dgamma = -3.0 * gamma * h[j] / rho2;
    const double dh_vs = (vs[j] - h_vs * h[j] / rho) / rho;
    const double dp_dr = -kInvC2x4 * dphi[j] - 2.0 * kInvC2x1_5 * h_vs * dh_vs - kInvC2x0_5 * a_s[j];
    const double dp_dv = 2.0 * kInvC2 * vv[j] - kInvC2x4 * vs[j];
    da_dr[j] = p * dgamma + gamma * dp_dr;
    da_dv[j] = gamma * dp_dv;
    db_dr[j] = kInvC2 * (q * dgamma + gamma * w[j]);
    db_dv[j] = 4.0 * gamma * kInvC2 * h[j];
    dsun_dr[j] = -sun_term * h[j] / rho2;
  }
  for (int c = 0; c < 3; ++c) {
    const double dv_c = vv[c] - vs[c];
    for (int j = 0; j < 3; ++j) {
      out.jr[c][j] = a_s[c] * dsun_dr[j] + dv_c * db_dr[j] - h[c] * da_dr[j] - (c == j ? a_coef : 0.0);
      out.jv[c][j] = dv_c * db_dv[j] - h[c] * da_dv[j] + (c == j ? b_coef : 0.0);
    }
  }
  for (int c = 0; c < 3; ++c) out.a[c] = sun_term * a_s[c] + b_coef * (vv[c] - vs[c]) - a_coef * h[c];
  return out;
}

// The value with the generic form's double operations in the same order (so
// bit for bit its value); the derivatives in closed form. The frame is
// orthonormal and v lies in its R-T plane, v = vr R + vt T, so for
// displacements dr, dv (with hv = r x v, h = |hv|):
//   d R = (T (T.dr) + N (N.dr)) / r,
//   d N = (-vt R (N.dr) + T (vr (N.dr) - r (N.dv))) / h,
//   d T = -R (T.dr) / r - N (vr (N.dr) - r (N.dv)) / h,
// and with S = sum_i A_i e_i (e = R, T, N), g d S = sum_i A_i g de_i: each
// component a combination of T.dr, N.dr and N.dv.
void nongrav_jacobian(const Vector3& rv, const Vector3& vv, const Vector3& a, const std::array<bool, 3>& left_out,
                      const NonGravParams& shape, double rho, NongravJacobian& out) {
  const double r = std::sqrt(rv[0] * rv[0] + rv[1] * rv[1] + rv[2] * rv[2]);
  const double hv[3] = {rv[1] * vv[2] - rv[2] * vv[1], rv[2] * vv[0] - rv[0] * vv[2], rv[0] * vv[1] - rv[1] * vv[0]};
  const double h = std::sqrt(hv[0] * hv[0] + hv[1] * hv[1] + hv[2] * hv[2]);
  if (r < kVanishingLength || h < kVanishingLength) {
    out = NongravJacobian{};
    out.vanishing = true;
    return;
  }
  out.vanishing = false;
  Vector3& rhat = out.e[0];
  Vector3& that = out.e[1];
  Vector3& nhat = out.e[2];
  rhat = {rv[0] / r, rv[1] / r, rv[2] / r};
  nhat = {hv[0] / h, hv[1] / h, hv[2] / h};
  that = {nhat[1] * rhat[2] - nhat[2] * rhat[1], nhat[2] * rhat[0] - nhat[0] * rhat[2],
          nhat[0] * rhat[1] - nhat[1] * rhat[0]};

  // g and dg/drho from the generic form's operations on a one-variable jet:
  // its value parts are the same double operations.
  using G = quennic::Jet1<1>;
  const G x = G::variable(rho, 0) / shape.r0;
  G g = shape.alpha * force_terms_detail::inverse_power(x, shape.m);
  if (shape.k != 0.0) {
    using quennic::powf;
    g = g * powf(1.0 + powf(x, shape.n), -shape.k);
  }
  const double gv = g.c[0];
  out.g = gv;
  out.dg = g.c[1];

  for (int c = 0; c < 3; ++c) {
    bool any = false;
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
      if (left_out[i]) continue;
      const double term = a[i] * out.e[i][c];
      sum = any ? sum + term : term;
      any = true;
    }
    out.s[c] = any ? sum : 0.0;
    out.term.a[c] = gv * out.s[c];
  }

  // Per component, the coefficients of (T.dr), (N.dr) and (N.dv) in g dS.
  const double inv_r = 1.0 / r;
  const double inv_h = 1.0 / h;
  const double vr = rhat[0] * vv[0] + rhat[1] * vv[1] + rhat[2] * vv[2];
  const double vt = that[0] * vv[0] + that[1] * vv[1] + that[2] * vv[2];
  const double a1 = gv * a[0];
  const double a2 = gv * a[1];
  const double a3 = gv * a[2];
  // Along R: -A2 (T.dr)/r - A3 vt (N.dr)/h.
  const double rt = -a2 * inv_r;
  const double rn = -a3 * vt * inv_h;
  // Along T: A1 (T.dr)/r + A3 (vr (N.dr) - r (N.dv))/h.
  const double tt = a1 * inv_r;
  const double tn = a3 * vr * inv_h;
  const double tv = -a3 * r * inv_h;
  // Along N: A1 (N.dr)/r - A2 (vr (N.dr) - r (N.dv))/h.
  const double nn = a1 * inv_r - a2 * vr * inv_h;
  const double nv = a2 * r * inv_h;
  for (int c = 0; c < 3; ++c) {
    const double cr = rhat[c] * rt + that[c] * tt;
    const double cn = rhat[c] * rn + that[c] * tn + nhat[c] * nn;
    const double cv = that[c] * tv + nhat[c] * nv;
    for (int j = 0; j < 3; ++j) {
      out.term.jr[c][j] = cr * that[j] + cn * nhat[j];
      out.term.jv[c][j] = cv * nhat[j];
    }
  }
}

TRELLINE_INSTANTIATE_FORCE_TERMS(double)

}  // namespace trelline
