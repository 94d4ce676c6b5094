// Template bodies of the harmonic acceleration, included only by the
// translation units that instantiate it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "trelline/dynamics/forces/vec3.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// The rotation of a body reduced to its pole, the same at every epoch (what
// body_orientation gives such a body).
Rotation3 pole_rotation(const PoleOnlyModel& pole);

namespace harmonics_detail {

constexpr double kAuKm = 149597870.7;
// 149597870.7^3: km^3 per au^3.
constexpr double kAuKm3 = 3.347928975810748e24;
constexpr double kDaySeconds = 86400.0;

// The two Cunningham tables V and W of one evaluation. Up to 78 entries each
// (degree 10; `Capacity` for a longer run) they live in fixed buffers on the
// stack and only the used part is cleared; larger degrees allocate them,
// zero-filled, for the call.
template <class T, std::size_t Capacity = kStackCunninghamEntries>
class CunninghamTables {
  static_assert(std::is_trivially_destructible_v<T>, "the stack buffers are never destroyed entry by entry");

 public:
  explicit CunninghamTables(std::size_t entries) {
    if (entries <= Capacity) {
      v_ = std::uninitialized_fill_n(reinterpret_cast<T*>(v_stack_), entries, T(0.0)) - entries;
      w_ = std::uninitialized_fill_n(reinterpret_cast<T*>(w_stack_), entries, T(0.0)) - entries;
    } else {
      v_heap_ = std::make_unique<T[]>(entries);
      w_heap_ = std::make_unique<T[]>(entries);
      v_ = v_heap_.get();
      w_ = w_heap_.get();
    }
  }
  CunninghamTables(const CunninghamTables&) = delete;
  CunninghamTables& operator=(const CunninghamTables&) = delete;

  T* v() noexcept { return v_; }
  T* w() noexcept { return w_; }

 private:
  alignas(T) unsigned char v_stack_[Capacity * sizeof(T)];
  alignas(T) unsigned char w_stack_[Capacity * sizeof(T)];
  std::unique_ptr<T[]> v_heap_, w_heap_;
  T* v_ = nullptr;
  T* w_ = nullptr;
};

// The recursion factors (2n-1)/(n-m) and (n+m-1)/(n-m) of every slot of the
// stack tables, divided once at compile time (the same correctly rounded
// quotients as at run time, without ~150 divisions per call).
struct CunninghamFactors {
  std::array<double, kStackCunninghamEntries> a{};
  std::array<double, kStackCunninghamEntries> b{};
};
constexpr CunninghamFactors make_cunningham_factors() {
  CunninghamFactors f;
  for (std::size_t n = 1; packed_slot(n, 0) < kStackCunninghamEntries; ++n) {
    for (std::size_t m = 0; m < n && packed_slot(n, m) < kStackCunninghamEntries; ++m) {
      f.a[packed_slot(n, m)] = static_cast<double>(2 * n - 1) / static_cast<double>(n - m);
      f.b[packed_slot(n, m)] = static_cast<double>(n + m - 1) / static_cast<double>(n - m);
    }
  }
  return f;
}
inline constexpr CunninghamFactors kCunninghamFactors = make_cunningham_factors();

// V and W of degrees 0..nn and orders 0..min(mm, nn) at the body-fixed
// position p (au) for the reference radius `radius` (au), into zero-filled
// tables. Entries of a degree depend only on lower degrees, so a longer run
// leaves the shorter run's entries bit for bit as they were.
template <class T>
void cunningham_recursion(T* v, T* w, double radius, const std::array<T, 3>& p, std::size_t mm, std::size_t nn) {
  using std::sqrt;
  const T& x = p[0];
  const T& y = p[1];
  const T& z = p[2];
  const T r2 = x * x + y * y + z * z;
  const T inv_r2 = 1.0 / r2;
  const T q = radius * inv_r2;  // R/r^2, 1/au
  const T x0 = x * q;
  const T y0 = y * q;
  const T z0 = z * q;
  const T rho2 = radius * q;  // (R/r)^2

  v[0] = radius / sqrt(r2);
  // w[0] = 0 already.
  if constexpr (std::is_same_v<T, double>) {
    if (packed_slot(std::max(mm, nn), std::max(mm, nn)) < kStackCunninghamEntries) {
      // The same products in the same order, with the slots stepped instead
      // of recomputed and the zonal column's W left at its zeros: every
      // W_n0 vanishes and nothing reads them.
      for (std::size_t m = 0; m <= mm; ++m) {
        if (m > 0) {
          const std::size_t s = packed_slot(m, m);
          const std::size_t s1 = s - m - 1;
          const double k = static_cast<double>(2 * m - 1);
          v[s] = k * (x0 * v[s1] - y0 * w[s1]);
          w[s] = k * (x0 * w[s1] + y0 * v[s1]);
        }
        if (m + 1 > nn) continue;
        // Degree m + 1: no second term.
        std::size_t s1 = packed_slot(m, m);
        std::size_t s = s1 + m + 1;
        {
          const double a = kCunninghamFactors.a[s];
          v[s] = a * (z0 * v[s1]);
          if (m > 0) w[s] = a * (z0 * w[s1]);
        }
        for (std::size_t n = m + 2; n <= nn; ++n) {
          const std::size_t s2 = s1;
          s1 = s;
          s = s1 + n;
          const double a = kCunninghamFactors.a[s];
          const double b = kCunninghamFactors.b[s];
          v[s] = a * (z0 * v[s1]);
          v[s] -= b * (rho2 * v[s2]);
          if (m > 0) {
            w[s] = a * (z0 * w[s1]);
            w[s] -= b * (rho2 * w[s2]);
          }
        }
      }
      return;
    }
  }
  for (std::size_t m = 0; m <= mm; ++m) {
    if (m > 0) {
      const std::size_t s = packed_slot(m, m);
      const std::size_t s1 = packed_slot(m - 1, m - 1);
      const double k = static_cast<double>(2 * m - 1);
      v[s] = k * (x0 * v[s1] - y0 * w[s1]);
      w[s] = k * (x0 * w[s1] + y0 * v[s1]);
    }
    for (std::size_t n = m + 1; n <= nn; ++n) {
      const std::size_t s = packed_slot(n, m);
      const std::size_t s1 = packed_slot(n - 1, m);
      const bool tabled = s < kStackCunninghamEntries;
      const double a = tabled ? kCunninghamFactors.a[s] : static_cast<double>(2 * n - 1) / static_cast<double>(n - m);
      v[s] = a * (z0 * v[s1]);
      w[s] = a * (z0 * w[s1]);
      if (n >= m + 2) {
        const std::size_t s2 = packed_slot(n - 2, m);
        const double b =
            tabled ? kCunninghamFactors.b[s] : static_cast<double>(n + m - 1) / static_cast<double>(n - m);
        v[s] -= b * (rho2 * v[s2]);
        w[s] -= b * (rho2 * w[s2]);
      }
    }
  }
}

[[noreturn]] inline void bad_body_index(const char* what, int index) {
  throw FatalError(text::format("{} index {} is outside the {}-row body table", what, index, kBodyTableRows));
}

inline const std::array<double, 3>& body_row(const BodyPositionTable& bodies, const char* what, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kBodyTableRows) bad_body_index(what, index);
  return bodies[static_cast<std::size_t>(index)];
}

// rho = r - (b - o) and a += -GM rho / |rho|^3.
template <class T>
void add_point_mass(std::array<T, 3>& a, const std::array<T, 3>& r, const std::array<double, 3>& b,
                    const std::array<double, 3>& o, double gm, std::array<T, 3>* rho_out) {
  const std::array<T, 3> rho{r[0] - (b[0] - o[0]), r[1] - (b[1] - o[1]), r[2] - (b[2] - o[2])};
  const std::array<T, 3> pm = point_mass_acceleration_jet(rho, gm);
  for (int i = 0; i < 3; ++i) a[i] += pm[i];
  if (rho_out != nullptr) *rho_out = rho;
}

// A pole-only record of degree 2 and order 0 holds one term, J2, which
// depends on the object only through its distance and its height z = n . rho
// over the body's equator (n the pole): in the integration frame it needs
// neither the rotation nor the recursions. Null for every other record.
inline const PoleOnlyHarmonics* pole_j2_record(const HarmonicBodyView& body) {
  if (body.harmonics == nullptr) return nullptr;
  const auto* pole = std::get_if<PoleOnlyHarmonics>(body.harmonics);
  if (pole == nullptr || pole->field == nullptr || pole->degree != 2 || pole->order != 0) return nullptr;
  return pole;
}

// 3/2 C20 GM R^2 of the record (au^5/day^2; C20 = -J2, un-normalised).
inline double pole_j2_scale(const PoleOnlyHarmonics& pole) {
  const GravityField& f = *pole.field;
  const double radius = f.reference_radius() / kAuKm;
  const double gm = f.gm() * kDaySeconds * kDaySeconds / kAuKm3;
  return 1.5 * f.cnm_unnorm()[packed_slot(2, 0)] * gm * (radius * radius);
}

// The J2 acceleration at rho (au, object relative to the body) for the unit
// pole n and scale = 3/2 C20 GM R^2, with s = z^2 / r^2:
//   a = scale / r^5 ((1 - 5 s) rho + 2 z n).
// The double and jet instances run the same operations, so their values
// agree bit for bit (pole_j2_jacobian below repeats them).
template <class T>
std::array<T, 3> pole_j2_acceleration(const std::array<T, 3>& rho, const std::array<double, 3>& n, double scale) {
  using std::sqrt;
  const T r2 = rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2];
  const T z = n[0] * rho[0] + n[1] * rho[1] + n[2] * rho[2];
  const T inv_r2 = 1.0 / r2;
  const T s = z * z * inv_r2;
  const T p = scale * (inv_r2 * inv_r2) / sqrt(r2);  // scale / r^5
  const T d = p * (1.0 - 5.0 * s);
  const T e = 2.0 * p * z;
  return {d * rho[0] + e * n[0], d * rho[1] + e * n[1], d * rho[2] + e * n[2]};
}

// The same value with its Jacobian, the gradient of the acceleration above:
//   d a_i / d rho_j = d delta_ij + Q rho_i rho_j - Z (n_i rho_j + rho_i n_j) + 2 p n_i n_j,
// with p = scale / r^5, d = p (1 - 5 s), Q = 5 p (7 s - 1) / r^2 and
// Z = 10 p z / r^2; symmetric, as the Hessian of a potential is.
inline void pole_j2_jacobian(const std::array<double, 3>& rho, const std::array<double, 3>& n, double scale,
                             std::array<double, 3>& a, std::array<std::array<double, 3>, 3>& jac) {
  const double r2 = rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2];
  const double z = n[0] * rho[0] + n[1] * rho[1] + n[2] * rho[2];
  const double inv_r2 = 1.0 / r2;
  const double s = z * z * inv_r2;
  const double p = scale * (inv_r2 * inv_r2) / std::sqrt(r2);
  const double d = p * (1.0 - 5.0 * s);
  const double e = 2.0 * p * z;
  for (int i = 0; i < 3; ++i) a[i] = d * rho[i] + e * n[i];
  const double q = 5.0 * p * (7.0 * s - 1.0) * inv_r2;
  const double zz = 10.0 * p * z * inv_r2;
  const double pp = 2.0 * p;
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      const double x = q * rho[i] * rho[j] - zz * (n[i] * rho[j] + rho[i] * n[j]) + pp * n[i] * n[j] + (i == j ? d : 0.0);
      jac[i][j] = x;
      jac[j][i] = x;
    }
  }
}

// The harmonic part of a record, or nothing for PointMassOnly.
struct HarmonicsParts {
  const GravityField* field = nullptr;
  std::size_t degree = 0;
  std::size_t order = 0;
};

// The harmonic part of a body's record and the rotation into its body-fixed
// frame at t (MJD TDB), an oriented body's rotation through `cache`; no
// field, and `rot` untouched, for a point mass.
inline HarmonicsParts resolve_harmonics(const HarmonicBodyView& body, RotationCache& cache, double mjd_tdb,
                                        Rotation3& rot) {
  HarmonicsParts parts;
  const auto rotation_failed = [](const std::string& e) {
    throw FatalError("Harmonics rotation should never fail: " + text::quote(e));
  };
  if (body.harmonics != nullptr) {
    if (const auto* pole = std::get_if<PoleOnlyHarmonics>(body.harmonics)) {
      parts = {pole->field.get(), pole->degree, pole->order};
      // A pole alone fixes the rotation at every epoch and cannot fail.
      rot = pole_rotation(pole->orientation);
    } else if (const auto* oriented = std::get_if<OrientedHarmonics>(body.harmonics)) {
      parts = {oriented->field.get(), oriented->degree, oriented->order};
      const std::uint64_t key = std::bit_cast<std::uint64_t>(mjd_tdb);
      RotationCacheSlot& slot = cache.slots[RotationCache::slot_of(mjd_tdb)];
      if (slot.body_index == body.body_index && slot.epoch_key == key) {
        rot = slot.rotation;
      } else {
        // NOTE: the model is copied into the variant only on a miss; a hit
        // touches no shared pointer.
        const OrientationModel model = oriented->orientation;
        auto got = body_orientation(model, mjd_tdb);
        if (!got.ok()) rotation_failed(got.error());
        rot = got.value();
        slot.epoch_key = key;
        slot.rotation = rot;
        slot.body_index = body.body_index;
      }
    }
  }

  if (parts.field == nullptr && body.harmonics != nullptr && !std::holds_alternative<PointMassOnly>(*body.harmonics)) {
    throw FatalError("harmonics record without a gravity field");
  }
  return parts;
}

}  // namespace harmonics_detail

template <class T>
std::array<T, 3> body_fixed_harmonic_acceleration(const GravityField& field, std::size_t degree, std::size_t order,
                                                  const std::array<T, 3>& p) {
  using std::sqrt;
  if (degree > field.degree()) {
    throw FatalError(text::format("harmonics degree {} exceeds the degree {} of the gravity field {}", degree,
                                  field.degree(), field.name()));
  }
  const std::size_t d = degree;
  const std::size_t max_order = std::min(d, order);
  const std::size_t mm = max_order + 1;  // highest order of V, W needed
  const std::size_t nn = d + 1;          // highest degree of V, W needed

  const double radius = field.reference_radius() / harmonics_detail::kAuKm;  // au
  harmonics_detail::CunninghamTables<T> tables(cunningham_table_size(d));
  T* v = tables.v();
  T* w = tables.w();
  harmonics_detail::cunningham_recursion(v, w, radius, p, mm, nn);

  const std::vector<double>& cu = field.cnm_unnorm();
  const std::vector<double>& su = field.snm_unnorm();
  T ax(0.0), ay(0.0), az(0.0);
  for (std::size_t n = 2; n <= d; ++n) {
    const std::size_t top = std::min(n, max_order);
    for (std::size_t m = 0; m <= top; ++m) {
      const double c = cu[packed_slot(n, m)];
      const double s = su[packed_slot(n, m)];
      if (m == 0) {
        ax -= c * v[packed_slot(n + 1, 1)];
        ay -= c * w[packed_slot(n + 1, 1)];
        az -= (static_cast<double>(n + 1) * c) * v[packed_slot(n + 1, 0)];
      } else {
        const double f = static_cast<double>((n - m + 2) * (n - m + 1));
        const T& vp = v[packed_slot(n + 1, m + 1)];
        const T& wp = w[packed_slot(n + 1, m + 1)];
        const T& vm = v[packed_slot(n + 1, m - 1)];
        const T& wm = w[packed_slot(n + 1, m - 1)];
        ax += 0.5 * (-c * vp - s * wp + f * (c * vm + s * wm));
        ay += 0.5 * (-c * wp + s * vp + f * (-c * wm + s * vm));
        az -= static_cast<double>(n - m + 1) * (c * v[packed_slot(n + 1, m)] + s * w[packed_slot(n + 1, m)]);
      }
    }
  }

  // GM in au^3/day^2 over R^2 in au^2.
  const double k = field.gm() * harmonics_detail::kDaySeconds * harmonics_detail::kDaySeconds /
                   harmonics_detail::kAuKm3 / (radius * radius);
  return {k * ax, k * ay, k * az};
}

template <class T>
std::array<T, 3> harmonic_acceleration(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                       const std::array<T, 3>& r, const std::array<double, 3>& origin,
                                       RotationCache& cache, double mjd_tdb) {
  std::array<T, 3> a{T(0.0), T(0.0), T(0.0)};
  std::array<T, 3> rho{T(0.0), T(0.0), T(0.0)};
  const std::array<double, 3>& b = harmonics_detail::body_row(bodies, "body", body.body_index);
  harmonics_detail::add_point_mass(a, r, b, origin, body.gm, &rho);

  Rotation3 rot{};
  const PoleOnlyHarmonics* j2 = harmonics_detail::pole_j2_record(body);
  const harmonics_detail::HarmonicsParts parts =
      j2 != nullptr ? harmonics_detail::HarmonicsParts{} : harmonics_detail::resolve_harmonics(body, cache, mjd_tdb, rot);

  if (j2 != nullptr) {
    const std::array<T, 3> h =
        harmonics_detail::pole_j2_acceleration(rho, j2->orientation.pole, harmonics_detail::pole_j2_scale(*j2));
    for (int i = 0; i < 3; ++i) a[i] += h[i];
  } else if (parts.field != nullptr) {
    const std::array<T, 3> p{rot[0][0] * rho[0] + rot[0][1] * rho[1] + rot[0][2] * rho[2],
                             rot[1][0] * rho[0] + rot[1][1] * rho[1] + rot[1][2] * rho[2],
                             rot[2][0] * rho[0] + rot[2][1] * rho[1] + rot[2][2] * rho[2]};
    const std::array<T, 3> h = body_fixed_harmonic_acceleration(*parts.field, parts.degree, parts.order, p);
    for (int i = 0; i < 3; ++i) a[i] += rot[0][i] * h[0] + rot[1][i] * h[1] + rot[2][i] * h[2];
  }

  for (std::size_t c = 0; c < body.n_companions; ++c) {
    const CompanionView& comp = body.companions[c];
    const std::array<double, 3>& bc = harmonics_detail::body_row(bodies, "companion", comp.body_index);
    harmonics_detail::add_point_mass<T>(a, r, bc, origin, comp.gm, nullptr);
  }
  return a;
}

}  // namespace trelline
