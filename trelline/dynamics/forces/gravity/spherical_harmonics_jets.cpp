// Jet instances of the harmonic acceleration, kept apart so that the double
// instances compile quickly.
#include "trelline/dynamics/forces/gravity/harmonic_hessian.hpp"
#include "trelline/dynamics/forces/gravity/spherical_harmonics_impl.hpp"
#include "quennic/directional_jet_types.hpp"

#include <type_traits>

namespace trelline {

#define TRELLINE_INSTANTIATE_HARMONICS(T)                                                                        \
  template std::array<T, 3> body_fixed_harmonic_acceleration<T>(const GravityField&, std::size_t, std::size_t,    \
                                                                const std::array<T, 3>&);                         \
  template std::array<T, 3> harmonic_acceleration<T>(const HarmonicBodyView&, const BodyPositionTable&,           \
                                                     const std::array<T, 3>&, const std::array<double, 3>&,       \
                                                     RotationCache&, double);
QUENNIC_JET_TYPES(TRELLINE_INSTANTIATE_HARMONICS)
QUENNIC_DIRECTIONAL_JET_EXTRA(TRELLINE_INSTANTIATE_HARMONICS)
#undef TRELLINE_INSTANTIATE_HARMONICS

namespace {

using Hessian3 = std::array<std::array<std::array<double, 3>, 3>, 3>;

// A multiple of one solid harmonic V_nm or W_nm.
struct SolidTerm {
  double coef;
  std::size_t n, m;
  bool w;
};

// R d/dp_axis of a term (the relations below): at most two terms of degree
// n+1, their count returned.
int derive(const SolidTerm& e, int axis, SolidTerm* out) {
  const std::size_t n = e.n, m = e.m;
  const double g = static_cast<double>((n - m + 2) * (n - m + 1));
  const double zf = -static_cast<double>(n - m + 1);
  if (!e.w) {
    if (axis == 2) {
      out[0] = {zf * e.coef, n + 1, m, false};
      return 1;
    }
    const bool to_w = axis == 1;
    if (m == 0) {
      out[0] = {-e.coef, n + 1, 1, to_w};
      return 1;
    }
    out[0] = {-0.5 * e.coef, n + 1, m + 1, to_w};
    out[1] = {(to_w ? -0.5 : 0.5) * g * e.coef, n + 1, m - 1, to_w};
    return 2;
  }
  if (m == 0) return 0;  // W_n0 vanishes
  if (axis == 2) {
    out[0] = {zf * e.coef, n + 1, m, true};
    return 1;
  }
  if (axis == 0) {
    out[0] = {-0.5 * e.coef, n + 1, m + 1, true};
    out[1] = {0.5 * g * e.coef, n + 1, m - 1, true};
  } else {
    out[0] = {0.5 * e.coef, n + 1, m + 1, false};
    out[1] = {0.5 * g * e.coef, n + 1, m - 1, false};
  }
  return 2;
}

// hess[i][j][k] = scale R^3 d3 U / dp_i dp_j dp_k summed over the field's
// terms C V_nm + S W_nm (the acceleration is R dU/dp_i times the same scale
// over R), from tables to degree d+3.
void third_derivatives(const GravityField& field, std::size_t d, std::size_t max_order, const double* v,
                       const double* w, double scale, Hessian3& hess) {
  const std::vector<double>& cu = field.cnm_unnorm();
  const std::vector<double>& su = field.snm_unnorm();
  Hessian3 sum{};
  for (std::size_t n = 2; n <= d; ++n) {
    const std::size_t top = std::min(n, max_order);
    for (std::size_t m = 0; m <= top; ++m) {
      const SolidTerm base[2] = {{cu[packed_slot(n, m)], n, m, false}, {su[packed_slot(n, m)], n, m, true}};
      for (const SolidTerm& b : base) {
        if (b.coef == 0.0 || (b.w && m == 0)) continue;
        for (int i = 0; i < 3; ++i) {
          SolidTerm d1[2];
          const int n1 = derive(b, i, d1);
          for (int a1 = 0; a1 < n1; ++a1) {
            for (int j = i; j < 3; ++j) {
              SolidTerm d2[2];
              const int n2 = derive(d1[a1], j, d2);
              for (int a2 = 0; a2 < n2; ++a2) {
                for (int k = j; k < 3; ++k) {
                  SolidTerm d3[2];
                  const int n3 = derive(d2[a2], k, d3);
                  for (int a3 = 0; a3 < n3; ++a3) {
                    const SolidTerm& e = d3[a3];
                    sum[i][j][k] += e.coef * (e.w ? w : v)[packed_slot(e.n, e.m)];
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // The third derivatives of a potential are symmetric in all three indices.
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      for (int k = j; k < 3; ++k) {
        const double x = scale * sum[i][j][k];
        hess[i][j][k] = hess[i][k][j] = hess[j][i][k] = hess[j][k][i] = hess[k][i][j] = hess[k][j][i] = x;
      }
    }
  }
}

// The body-fixed harmonic acceleration at p (au) with its Jacobian
// d a / d p. The value runs the double instance's operations in the same
// order (the tables only run longer). The Jacobian differentiates
// each term of the sum, a combination of V and W of degree n+1, by the
// relations that also give the acceleration from the potential:
//   R dV_nm/dx = -V_{n+1,1} (m = 0), (-V_{n+1,m+1} + g V_{n+1,m-1}) / 2,
//   R dV_nm/dy = -W_{n+1,1} (m = 0), (-W_{n+1,m+1} - g W_{n+1,m-1}) / 2,
//   R dW_nm/dx = (-W_{n+1,m+1} + g W_{n+1,m-1}) / 2,
//   R dW_nm/dy = ( V_{n+1,m+1} + g V_{n+1,m-1}) / 2  (W_n0 = 0),
//   R dV_nm/dz = -(n-m+1) V_{n+1,m},  R dW_nm/dz = -(n-m+1) W_{n+1,m},
// with g = (n-m+2)(n-m+1): tables to degree d+2 in plain doubles instead of
// a jet recursion carrying three partials. With `hess`, the second
// derivatives too, from tables to degree d+3 (third_derivatives above).
HarmonicJacobian body_fixed_harmonic_jacobian(const GravityField& field, std::size_t degree, std::size_t order,
                                              const std::array<double, 3>& p, Hessian3* hess) {
  if (degree > field.degree()) {
    throw FatalError(text::format("harmonics degree {} exceeds the degree {} of the gravity field {}", degree,
                                  field.degree(), field.name()));
  }
  const std::size_t d = degree;
  const std::size_t max_order = std::min(d, order);
  const double radius = field.reference_radius() / harmonics_detail::kAuKm;  // au
  // One degree more than the value alone, two with the second derivatives:
  // degree 10 stays on the stack.
  const std::size_t extra = hess != nullptr ? 2 : 1;
  harmonics_detail::CunninghamTables<double, cunningham_table_size(12)> tables(cunningham_table_size(d + extra));
  double* v = tables.v();
  double* w = tables.w();
  harmonics_detail::cunningham_recursion(v, w, radius, p, max_order + 1 + extra, d + 1 + extra);

  const auto V = [&](std::size_t n, std::size_t m) { return v[packed_slot(n, m)]; };
  const auto W = [&](std::size_t n, std::size_t m) { return w[packed_slot(n, m)]; };
  // R times the gradients of V_nm and W_nm.
  using Grad = std::array<double, 3>;
  const auto dv = [&](std::size_t n, std::size_t m) -> Grad {
    const double z = -static_cast<double>(n - m + 1) * V(n + 1, m);
    if (m == 0) return {-V(n + 1, 1), -W(n + 1, 1), z};
    const double g = static_cast<double>((n - m + 2) * (n - m + 1));
    return {0.5 * (-V(n + 1, m + 1) + g * V(n + 1, m - 1)), 0.5 * (-W(n + 1, m + 1) - g * W(n + 1, m - 1)), z};
  };
  const auto dw = [&](std::size_t n, std::size_t m) -> Grad {
    if (m == 0) return {0.0, 0.0, 0.0};
    const double g = static_cast<double>((n - m + 2) * (n - m + 1));
    return {0.5 * (-W(n + 1, m + 1) + g * W(n + 1, m - 1)), 0.5 * (V(n + 1, m + 1) + g * V(n + 1, m - 1)),
            -static_cast<double>(n - m + 1) * W(n + 1, m)};
  };

  const std::vector<double>& cu = field.cnm_unnorm();
  const std::vector<double>& su = field.snm_unnorm();
  double ax = 0.0, ay = 0.0, az = 0.0;
  std::array<Grad, 3> jac{};
  for (std::size_t n = 2; n <= d; ++n) {
    const std::size_t top = std::min(n, max_order);
    // The gradients of V and W of degree n + 1 and orders m - 1, m, m + 1:
    // each order's pair serves three terms, so it is formed once and slid.
    Grad gv_lo{}, gw_lo{};
    Grad gv_mid = dv(n + 1, 0), gw_mid = dw(n + 1, 0);
    Grad gv_hi = dv(n + 1, 1), gw_hi = dw(n + 1, 1);
    for (std::size_t m = 0; m <= top; ++m) {
      if (m > 0) {
        gv_lo = gv_mid;
        gw_lo = gw_mid;
        gv_mid = gv_hi;
        gw_mid = gw_hi;
        gv_hi = dv(n + 1, m + 1);
        gw_hi = dw(n + 1, m + 1);
      }
      const double c = cu[packed_slot(n, m)];
      const double s = su[packed_slot(n, m)];
      if (m == 0) {
        ax -= c * v[packed_slot(n + 1, 1)];
        ay -= c * w[packed_slot(n + 1, 1)];
        az -= (static_cast<double>(n + 1) * c) * v[packed_slot(n + 1, 0)];
        const Grad& gx = gv_hi;
        const Grad& gy = gw_hi;
        const Grad& gz = gv_mid;
        const double cz = static_cast<double>(n + 1) * c;
        for (int j = 0; j < 3; ++j) {
          jac[0][j] -= c * gx[j];
          jac[1][j] -= c * gy[j];
          jac[2][j] -= cz * gz[j];
        }
      } else {
        const double f = static_cast<double>((n - m + 2) * (n - m + 1));
        const double& vp = v[packed_slot(n + 1, m + 1)];
        const double& wp = w[packed_slot(n + 1, m + 1)];
        const double& vm = v[packed_slot(n + 1, m - 1)];
        const double& wm = w[packed_slot(n + 1, m - 1)];
        ax += 0.5 * (-c * vp - s * wp + f * (c * vm + s * wm));
        ay += 0.5 * (-c * wp + s * vp + f * (-c * wm + s * vm));
        az -= static_cast<double>(n - m + 1) * (c * v[packed_slot(n + 1, m)] + s * w[packed_slot(n + 1, m)]);
        const Grad& gvp = gv_hi;
        const Grad& gwp = gw_hi;
        const Grad& gvm = gv_lo;
        const Grad& gwm = gw_lo;
        const Grad& gv0 = gv_mid;
        const Grad& gw0 = gw_mid;
        const double fz = static_cast<double>(n - m + 1);
        for (int j = 0; j < 3; ++j) {
          jac[0][j] += 0.5 * (-c * gvp[j] - s * gwp[j] + f * (c * gvm[j] + s * gwm[j]));
          jac[1][j] += 0.5 * (-c * gwp[j] + s * gvp[j] + f * (-c * gwm[j] + s * gvm[j]));
          jac[2][j] -= fz * (c * gv0[j] + s * gw0[j]);
        }
      }
    }
  }

  // GM in au^3/day^2 over R^2 in au^2.
  const double k = field.gm() * harmonics_detail::kDaySeconds * harmonics_detail::kDaySeconds /
                   harmonics_detail::kAuKm3 / (radius * radius);
  const double kj = k / radius;
  HarmonicJacobian out;
  out.a = {k * ax, k * ay, k * az};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.jac[i][j] = kj * jac[i][j];
  }
  if (hess != nullptr) third_derivatives(field, d, max_order, v, w, k / (radius * radius), *hess);
  return out;
}

// hess += the body-fixed second derivatives hf carried back into the
// integration frame, the rotation on every index: t1 = H R on the last, t2
// on the middle, then R^T.
void add_rotated_hessian(Hessian3& hess, const Hessian3& hf, const Rotation3& rot) {
  Hessian3 t1{}, t2{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int c = 0; c < 3; ++c) {
        t1[i][j][c] = hf[i][j][0] * rot[0][c] + hf[i][j][1] * rot[1][c] + hf[i][j][2] * rot[2][c];
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    for (int bb = 0; bb < 3; ++bb) {
      for (int c = 0; c < 3; ++c) {
        t2[i][bb][c] = rot[0][bb] * t1[i][0][c] + rot[1][bb] * t1[i][1][c] + rot[2][bb] * t1[i][2][c];
      }
    }
  }
  for (int a = 0; a < 3; ++a) {
    for (int bb = 0; bb < 3; ++bb) {
      for (int c = 0; c < 3; ++c) {
        hess[a][bb][c] += rot[0][a] * t2[0][bb][c] + rot[1][a] * t2[1][bb][c] + rot[2][a] * t2[2][bb][c];
      }
    }
  }
}

// What harmonic_derivatives fills: the value and Jacobian alone unless the
// second derivatives are asked for, so that the first-order path does not
// clear and carry them.
template <bool Second>
using HarmonicDerivatives = std::conditional_t<Second, HarmonicHessian, HarmonicJacobian>;

template <bool Second>
void add_point_mass_derivatives(HarmonicDerivatives<Second>& out, const std::array<double, 3>& rho, double gm) {
  if constexpr (Second) {
    const PointMassHessian pm = point_mass_hessian(rho, gm);
    for (int i = 0; i < 3; ++i) {
      out.a[i] += pm.a[i];
      for (int j = 0; j < 3; ++j) {
        out.jac[i][j] += pm.jac[i][j];
        for (int k = 0; k < 3; ++k) out.hess[i][j][k] += pm.hess[i][j][k];
      }
    }
  } else {
    const PointMassJacobian pm = point_mass_jacobian(rho, gm);
    for (int i = 0; i < 3; ++i) {
      out.a[i] += pm.a[i];
      for (int j = 0; j < 3; ++j) out.jac[i][j] += pm.jac[i][j];
    }
  }
}

// The same terms, in the same order, as harmonic_acceleration<double>, each
// with its derivatives: the point masses' closed forms, a J2-only pole
// record's closed form, and any other field's rotated into the integration
// frame, R^T J R (and the same rotation on every index of the second
// derivatives).
template <bool Second>
HarmonicDerivatives<Second> harmonic_derivatives(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                                 const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                                 RotationCache& cache, double mjd_tdb) {
  HarmonicDerivatives<Second> out;
  const std::array<double, 3>& b = harmonics_detail::body_row(bodies, "body", body.body_index);
  const std::array<double, 3> rho{r[0] - (b[0] - origin[0]), r[1] - (b[1] - origin[1]), r[2] - (b[2] - origin[2])};
  add_point_mass_derivatives<Second>(out, rho, body.gm);

  Rotation3 rot{};
  const PoleOnlyHarmonics* j2 = harmonics_detail::pole_j2_record(body);
  const harmonics_detail::HarmonicsParts parts =
      j2 != nullptr ? harmonics_detail::HarmonicsParts{} : harmonics_detail::resolve_harmonics(body, cache, mjd_tdb, rot);
  if (j2 != nullptr) {
    std::array<double, 3> a;
    std::array<std::array<double, 3>, 3> jac;
    harmonics_detail::pole_j2_jacobian(rho, j2->orientation.pole, harmonics_detail::pole_j2_scale(*j2), a, jac);
    for (int i = 0; i < 3; ++i) {
      out.a[i] += a[i];
      for (int j = 0; j < 3; ++j) out.jac[i][j] += jac[i][j];
    }
    if constexpr (Second) {
      // The second derivatives from the general tables, in the body-fixed
      // frame of the pole's rotation.
      rot = pole_rotation(j2->orientation);
      const std::array<double, 3> p{rot[0][0] * rho[0] + rot[0][1] * rho[1] + rot[0][2] * rho[2],
                                    rot[1][0] * rho[0] + rot[1][1] * rho[1] + rot[1][2] * rho[2],
                                    rot[2][0] * rho[0] + rot[2][1] * rho[1] + rot[2][2] * rho[2]};
      Hessian3 hf{};
      body_fixed_harmonic_jacobian(*j2->field, 2, 0, p, &hf);
      add_rotated_hessian(out.hess, hf, rot);
    }
  } else if (parts.field != nullptr) {
    const std::array<double, 3> p{rot[0][0] * rho[0] + rot[0][1] * rho[1] + rot[0][2] * rho[2],
                                  rot[1][0] * rho[0] + rot[1][1] * rho[1] + rot[1][2] * rho[2],
                                  rot[2][0] * rho[0] + rot[2][1] * rho[1] + rot[2][2] * rho[2]};
    Hessian3 hf;  // written only with the second derivatives
    if constexpr (Second) hf = {};
    const HarmonicJacobian h =
        body_fixed_harmonic_jacobian(*parts.field, parts.degree, parts.order, p, Second ? &hf : nullptr);
    for (int i = 0; i < 3; ++i) out.a[i] += rot[0][i] * h.a[0] + rot[1][i] * h.a[1] + rot[2][i] * h.a[2];
    // (J R)[k][j], then R^T (J R).
    std::array<std::array<double, 3>, 3> jr{};
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) {
        jr[k][j] = h.jac[k][0] * rot[0][j] + h.jac[k][1] * rot[1][j] + h.jac[k][2] * rot[2][j];
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) out.jac[i][j] += rot[0][i] * jr[0][j] + rot[1][i] * jr[1][j] + rot[2][i] * jr[2][j];
    }
    if constexpr (Second) add_rotated_hessian(out.hess, hf, rot);
  }

  for (std::size_t c = 0; c < body.n_companions; ++c) {
    const CompanionView& comp = body.companions[c];
    const std::array<double, 3>& bc = harmonics_detail::body_row(bodies, "companion", comp.body_index);
    const std::array<double, 3> rc{r[0] - (bc[0] - origin[0]), r[1] - (bc[1] - origin[1]), r[2] - (bc[2] - origin[2])};
    add_point_mass_derivatives<Second>(out, rc, comp.gm);
  }
  return out;
}

}  // namespace

HarmonicJacobian harmonic_acceleration_jacobian(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                                const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                                RotationCache& cache, double mjd_tdb) {
  return harmonic_derivatives<false>(body, bodies, r, origin, cache, mjd_tdb);
}

HarmonicHessian harmonic_acceleration_hessian(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                              const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                              RotationCache& cache, double mjd_tdb) {
  return harmonic_derivatives<true>(body, bodies, r, origin, cache, mjd_tdb);
}

}  // namespace trelline
