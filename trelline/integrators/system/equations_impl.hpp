// The equations of motion of a massless object: the right-hand side every
// integrator evaluates. Terms are summed in a fixed order:
//   1. relativity (the Sun's post-Newtonian field, minus the origin's own
//      correction when the origin is a body),
//   2. the Marsden non-gravitational term with its time delay DT,
//   3. solar radiation pressure,
//   4. thrust arcs and delta-v corrections,
//   5. the gravity of every top-level body: its harmonics and companions near
//      it, blended smoothly into one point mass at the body-system barycentre
//      between one and three Hill radii; and, when the origin O is a body, the
//      indirect terms -GM (r_B - r_O)/|r_B - r_O|^3 of the origin's own
//      acceleration.
// Positions au, velocities au/day, accelerations au/day^2, epochs MJD TDB. The
// object's state carries the number type; body states, GMs and the epoch are
// plain doubles.
//
// NOTE: the indirect term counts each mass once, at its own position: a body
// with companions contributes its own GM at the body and each companion's GM
// at the companion, exactly the accelerations they give the origin.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>

#include "trelline/dynamics/forces/gravity/harmonic_hessian.hpp"
#include "trelline/dynamics/forces/vec3.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {

namespace equations_detail {

template <class T>
inline constexpr bool kFirstOrderJet = quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 1;
// Second-order jets over several variables (the one-direction jet has its
// own closed forms).
template <class T>
inline constexpr bool kSecondOrderJet =
    quennic::is_jet_v<T> && quennic::JetTraits<T>::order == 2 && quennic::JetTraits<T>::n > 1;

// The partials of a(r(x)) for second-order jets from a's derivatives in r:
//   d a_k / dx_i = J_kl dr_l/dx_i,
//   d2 a_k / dx_i dx_j = J_kl d2 r_l / dx_i dx_j + H_klm dr_l/dx_i dr_m/dx_j;
// the value is left as it is.
template <class T>
inline void apply_hessian(Vec3<T>& out, const std::array<std::array<double, 3>, 3>& jac,
                          const std::array<std::array<std::array<double, 3>, 3>, 3>& hess, const Vec3<T>& r) {
  constexpr int n = T::n;
  constexpr int g = T::grad_offset;
  constexpr int h = T::hessian_offset;
  for (int k = 0; k < 3; ++k) {
    double hg[3][n];  // hg[l][j] = H_klm dr_m/dx_j
    for (int l = 0; l < 3; ++l) {
      for (int j = 0; j < n; ++j) {
        hg[l][j] = hess[k][l][0] * r[0].c[g + j] + hess[k][l][1] * r[1].c[g + j] + hess[k][l][2] * r[2].c[g + j];
      }
    }
    for (int i = 0; i < n; ++i) {
      out[k].c[g + i] = jac[k][0] * r[0].c[g + i] + jac[k][1] * r[1].c[g + i] + jac[k][2] * r[2].c[g + i];
    }
    int q = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j <= i; ++j, ++q) {
        out[k].c[h + q] = jac[k][0] * r[0].c[h + q] + jac[k][1] * r[1].c[h + q] + jac[k][2] * r[2].c[h + q] +
                          r[0].c[g + i] * hg[0][j] + r[1].c[g + i] * hg[1][j] + r[2].c[g + i] * hg[2][j];
      }
    }
  }
}

// The summed Jacobian d a / d r (1/day^2) of the terms whose partials are
// deferred, for first-order jets also d a / d v (1/day), and for
// second-order jets the summed second derivatives in r. Every such term
// depends on the object only through r and v plus constants, so its
// partials follow from these and the partials of r and v, applied once after
// all terms instead of running each term's arithmetic on every partial.
struct DeferredPartials {
  std::array<std::array<double, 3>, 3> jac{};
  std::array<std::array<double, 3>, 3> jac_v{};
  bool velocity = false;  // whether jac_v holds anything
  // Cleared only for second-order jets (clear_hessian), the only ones that
  // read it.
  std::array<std::array<std::array<double, 3>, 3>, 3> hess;

  void clear_hessian() { hess = {}; }

  void add(const std::array<std::array<double, 3>, 3>& j) {
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 3; ++c) jac[k][c] += j[k][c];
    }
  }
  // A first-order term's value goes to a, its derivatives here.
  template <class T>
  void add_term(Vec3<T>& a, const TermJacobian& t) {
    for (int k = 0; k < 3; ++k) a[k].c[0] += t.a[k];
    add(t.jr);
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 3; ++c) jac_v[k][c] += t.jv[k][c];
    }
    velocity = true;
  }
  void add(const std::array<std::array<double, 3>, 3>& j, const std::array<std::array<std::array<double, 3>, 3>, 3>& h) {
    add(j);
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 3; ++c) {
        for (int e = 0; e < 3; ++e) hess[k][c][e] += h[k][c][e];
      }
    }
  }

  // a's partials += the deferred terms' partials; first- and second-order
  // jets only.
  template <class T>
  void apply(Vec3<T>& a, const Vec3<T>& r, const Vec3<T>& v) const {
    if constexpr (kFirstOrderJet<T>) {
      constexpr int g = T::grad_offset;
      if (velocity) {
        for (int k = 0; k < 3; ++k) {
          for (int i = 0; i < T::n; ++i) {
            a[k].c[g + i] += jac[k][0] * r[0].c[g + i] + jac[k][1] * r[1].c[g + i] + jac[k][2] * r[2].c[g + i] +
                             jac_v[k][0] * v[0].c[g + i] + jac_v[k][1] * v[1].c[g + i] + jac_v[k][2] * v[2].c[g + i];
          }
        }
      } else {
        Vec3<T> pd;
        apply_jacobian(pd, jac, r);
        for (int k = 0; k < 3; ++k) {
          for (int i = 0; i < T::n; ++i) a[k].c[g + i] += pd[k].c[g + i];
        }
      }
    } else if constexpr (kSecondOrderJet<T>) {
      Vec3<T> pd;
      apply_hessian(pd, jac, hess, r);
      for (int k = 0; k < 3; ++k) {
        for (int i = T::grad_offset; i < T::size; ++i) a[k].c[i] += pd[k].c[i];
      }
    } else {
      (void)a;
      (void)r;
    }
    (void)v;
  }
};

// a += -gm d / |d|^3 for d = r + o - b (object relative to a point b). For
// first-order jets only the value is added here, with the same double
// operations as the jet arithmetic; the partials go to `deferred`.
template <class T>
inline void add_point_mass(Vec3<T>& a, DeferredPartials& deferred, const Vec3<T>& r,
                           const std::array<double, 3>& o, const std::array<double, 3>& b, double gm) {
  if constexpr (kFirstOrderJet<T>) {
    const std::array<double, 3> d{r[0].c[0] + (o[0] - b[0]), r[1].c[0] + (o[1] - b[1]),
                                  r[2].c[0] + (o[2] - b[2])};
    const PointMassJacobian pm = point_mass_jacobian(d, gm);
    for (int k = 0; k < 3; ++k) a[k].c[0] += pm.a[k];
    deferred.add(pm.jac);
  } else if constexpr (kSecondOrderJet<T>) {
    const std::array<double, 3> d{r[0].c[0] + (o[0] - b[0]), r[1].c[0] + (o[1] - b[1]),
                                  r[2].c[0] + (o[2] - b[2])};
    const PointMassHessian pm = point_mass_hessian(d, gm);
    for (int k = 0; k < 3; ++k) a[k].c[0] += pm.a[k];
    deferred.add(pm.jac, pm.hess);
  } else {
    (void)deferred;
    const Vec3<T> d{r[0] + (o[0] - b[0]), r[1] + (o[1] - b[1]), r[2] + (o[2] - b[2])};
    const Vec3<T> pm = point_mass_acceleration_jet(d, gm);
    for (int k = 0; k < 3; ++k) a[k] += pm[k];
  }
}

// a += f delta, f = -gm / w^3, on the far side of the blend (w = |delta|).
template <class T>
inline void add_far_point_mass(Vec3<T>& a, DeferredPartials& deferred, const Vec3<T>& delta, const T& w,
                               double gm) {
  (void)deferred;
  const T f = -gm / (w * w * w);
  for (int k = 0; k < 3; ++k) a[k] += f * delta[k];
}

// The same for first-order jets from the values of delta and w: the value is
// added here, with the jet arithmetic's double operations, and the partials
// go to `deferred`.
template <class T>
inline void add_far_point_mass_values(Vec3<T>& a, DeferredPartials& deferred, const std::array<double, 3>& delta,
                                      double wv, double gm) {
  const double f = -gm / (wv * wv * wv);
  const double s = -3.0 * f / (wv * wv);
  std::array<std::array<double, 3>, 3> jac;
  for (int k = 0; k < 3; ++k) {
    a[k].c[0] += f * delta[k];
    for (int j = 0; j < 3; ++j) jac[k][j] = s * delta[k] * delta[j] + (k == j ? f : 0.0);
  }
  deferred.add(jac);
}

// gm d / |d|^3 for the plain vector d = b - o, or zeros when |d| <= 1e-30
// (subtracting a positive zero leaves every value as it was).
inline std::array<double, 3> indirect_term(const std::array<double, 3>& b, const std::array<double, 3>& o,
                                           double gm) {
  const double d[3] = {b[0] - o[0], b[1] - o[1], b[2] - o[2]};
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(r > 1e-30)) return {0.0, 0.0, 0.0};
  const double f = gm / (r * r * r);
  return {f * d[0], f * d[1], f * d[2]};
}

// a -= gm d / |d|^3 for body row `row` at (b, gm), from the epoch table's
// remembered term, working it out on the first call at this epoch.
template <class T>
inline void subtract_indirect(Vec3<T>& a, SegmentCache::BodyTable& table, std::size_t row,
                              const std::array<double, 3>& b, const std::array<double, 3>& o, double gm) {
  const std::uint32_t bit = std::uint32_t{1} << row;
  if ((table.indirect_ready & bit) == 0) {
    table.indirect[row] = indirect_term(b, o, gm);
    table.indirect_ready |= bit;
  }
  const std::array<double, 3>& term = table.indirect[row];
  for (int k = 0; k < 3; ++k) a[k] -= term[k];
}

}  // namespace equations_detail

template <class T>
Result<Vec3<T>, std::string> PropagationContext::acceleration(const Vec3<T>& r, const Vec3<T>& v, double t) {
  using equations_detail::add_point_mass;
  using equations_detail::subtract_indirect;
  using std::sqrt;

  // 1. Body states of this epoch.
  const auto slot_result = perturber_states(t);
  if (!slot_result.ok()) return err(slot_result.error().to_string());
  const SegmentCache::BodyTable& table = cache_.tables[slot_result.value()];
  SegmentCache::BodyTable& epoch_table = cache_.tables[slot_result.value()];
  const DynamicalSystem& sys = *system_;
  const bool exclusions_masked = refresh_exclusions();

  // 2. The origin's barycentric state (zero at the barycentre).
  const PerturberNode* origin = origin_node();
  // A massless origin or thrust reference needs the rows the force leaves out.
  if ((origin != nullptr && massless_row(origin->body_index)) || (massless_thrust_reference_ && thrust_)) {
    if (auto filled = fill_massless_rows(slot_result.value()); !filled.ok()) return err(filled.error().to_string());
  }
  std::array<double, 3> r_o{}, v_o{};
  if (origin != nullptr) {
    r_o = table.positions[origin->body_index];
    v_o = table.velocities[origin->body_index];
  }
  // The remembered indirect terms hold for one origin.
  if (epoch_table.indirect_origin != origin) {
    epoch_table.indirect_origin = origin;
    epoch_table.indirect_ready = 0;
  }
  const Vec3<T> r_b{r[0] + r_o[0], r[1] + r_o[1], r[2] + r_o[2]};
  const Vec3<T> v_b{v[0] + v_o[0], v[1] + v_o[1], v[2] + v_o[2]};

  Vec3<T> a{T(0.0), T(0.0), T(0.0)};
  equations_detail::DeferredPartials deferred;
  if constexpr (equations_detail::kSecondOrderJet<T>) deferred.clear_hessian();

  // 3. Relativity.
  // For first-order jets the term's value goes to a and its derivatives to
  // the deferred sum.
  const auto relativity = [&](const RelativityRow* rows, std::size_t n, const RelativitySunField& field) {
    if constexpr (equations_detail::kFirstOrderJet<T>) {
      const TermJacobian j = relativistic_jacobian({r_b[0].c[0], r_b[1].c[0], r_b[2].c[0]},
                                                   {v_b[0].c[0], v_b[1].c[0], v_b[2].c[0]}, rows, n, field);
      if (n != 0) deferred.add_term(a, j);
    } else {
      a = relativistic_acceleration<T>(r_b, v_b, rows, n, field);
    }
  };
  if (sys.relativistic) {
    // The origin's own correction: every row but the origin's.
    const auto origin_correction = [&](const RelativityRow* rows, std::size_t n) {
      RelativityRow others[kMaxBodies];
      std::size_t m = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = rows[i].r[0] - r_o[0], dy = rows[i].r[1] - r_o[1], dz = rows[i].r[2] - r_o[2];
        if (dx * dx + dy * dy + dz * dz > 1e-30) others[m++] = rows[i];
      }
      return relativistic_acceleration<double>(r_o, v_o, others, m);
    };
    // Without the Sun there is no term at all (fill_body_table gives no
    // rows); that rare case, and more exclusions than the cache keeps, take
    // the uncached path.
    const bool cacheable = excluded_bodies.size() <= kMaxCachedExclusions &&
                           (excluded_bodies.empty() || sys.barycentre_mass_count == 0 ||
                            !excluded_perturber(sys.perturbers[0], exclusions_masked));
    if (cacheable) {
      // NOTE: the rows, the Sun's field and the origin's correction depend on
      // the epoch and the excluded bodies only; the integrator's substages
      // and the determination's repeated passes evaluate the same epoch many
      // times.
      SegmentCache::BodyTable& cached = cache_.tables[slot_result.value()];
      if (!cached.relativity_ready || cached.relativity_origin != origin ||
          cached.relativity_exclusions != exclusions_stamp_) {
        RelativityRow* rows = cached.relativity_rows.data();
        const std::size_t n = fill_body_table(slot_result.value(), rows);
        // A massless row (a body whose GM is zero in this context) adds an
        // exact zero to every sum of the term; it is left out. The Sun's row
        // stays first whatever its GM.
        std::size_t kept = n == 0 ? 0 : 1;
        for (std::size_t i = 1; i < n; ++i) {
          if (rows[i].mu != 0.0) rows[kept++] = rows[i];
        }
        cached.relativity_count = kept;
        cached.sun_field = relativity_sun_field(cached.relativity_rows.data(), cached.relativity_count);
        cached.origin_relativity = {0.0, 0.0, 0.0};
        if (origin != nullptr) {
          const Vec3<double> a_o = origin_correction(cached.relativity_rows.data(), cached.relativity_count);
          cached.origin_relativity = {a_o[0], a_o[1], a_o[2]};
        }
        cached.relativity_origin = origin;
        cached.relativity_exclusions = exclusions_stamp_;
        cached.relativity_ready = true;
      }
      relativity(cached.relativity_rows.data(), cached.relativity_count, cached.sun_field);
      if (origin != nullptr) {
        for (int k = 0; k < 3; ++k) a[k] -= cached.origin_relativity[k];
      }
    } else {
      RelativityRow rows[kMaxBodies];
      const std::size_t n = fill_body_table(slot_result.value(), rows);
      relativity(rows, n, relativity_sun_field(rows, n));
      if (origin != nullptr) {
        const Vec3<double> a_o = origin_correction(rows, n);
        for (int k = 0; k < 3; ++k) a[k] -= a_o[k];
      }
    }
  }

  // The Sun: the first top-level body of kind Sun.
  const PerturberNode* sun = nullptr;
  for (const PerturberNode& p : sys.perturbers) {
    if (p.origin.tag() == Origin::Tag::Sun) {
      sun = &p;
      break;
    }
  }

  // 4. Non-gravitational acceleration.
  if (nongrav && sun != nullptr) {
    const auto& rs = table.positions[sun->body_index];
    const auto& vs = table.velocities[sun->body_index];
    const Vec3<T> r_h{r_b[0] - rs[0], r_b[1] - rs[1], r_b[2] - rs[2]};
    const Vec3<T> v_h{v_b[0] - vs[0], v_b[1] - vs[1], v_b[2] - vs[2]};
    Vec3<T> coefficients;
    if (marsden_columns[0] || marsden_columns[1] || marsden_columns[2]) {
      coefficients = seed_marsden_columns<T>(*nongrav, marsden_columns);
    } else if (marsden_direction) {
      coefficients = seed_marsden_direction<T>(*nongrav, *marsden_direction);
    } else {
      coefficients = {T(nongrav->a1), T(nongrav->a2), T(nongrav->a3)};
    }
    if constexpr (equations_detail::kFirstOrderJet<T>) {
      Vec3<T> rest{T(quennic::Uninitialized{}), T(quennic::Uninitialized{}), T(quennic::Uninitialized{})};
      NongravJacobian nj;
      auto has_rest = nongrav_term_jacobian<T>(r_h, v_h, coefficients, *nongrav, dt_column, sun->total_gm(), nj, rest);
      if (!has_rest.ok()) return err(std::move(has_rest).error());
      deferred.add_term(a, nj.term);
      if (has_rest.value()) {
        for (int k = 0; k < 3; ++k) {
          for (int i = 0; i < T::n; ++i) a[k].c[T::grad_offset + i] += rest[k].c[T::grad_offset + i];
        }
      }
    } else {
      auto term = nongrav_term<T>(r_h, v_h, coefficients, *nongrav, dt_column, sun->total_gm());
      if (!term.ok()) return err(std::move(term).error());
      for (int k = 0; k < 3; ++k) a[k] += term.value()[k];
    }
  }

  // 5. Solar radiation pressure.
  if (srp && sun != nullptr) {
    const auto& rs = table.positions[sun->body_index];
    const Vec3<T> d{r_b[0] - rs[0], r_b[1] - rs[1], r_b[2] - rs[2]};
    const Vec3<T> s = srp_acceleration<T>(d, srp->reflectivity, seed_amrat<T>(srp->area_to_mass, amrat_column));
    for (int k = 0; k < 3; ++k) a[k] += s[k];
  }

  // 6. Thrust arcs and delta-v corrections, relative to each arc's reference
  //    body (the current origin when the body is not in the system).
  if (thrust_ && !thrust_->arcs.empty()) {
    for (std::size_t i = 0; i < thrust_references_.size(); ++i) {
      const int row = thrust_reference_rows_[i];
      ThrustReference& ref = thrust_references_[i];
      if (row < 0) {
        ref = ThrustReference{};
      } else {
        for (int k = 0; k < 3; ++k) {
          ref.r[k] = table.positions[static_cast<std::size_t>(row)][k] - r_o[k];
          ref.v[k] = table.velocities[static_cast<std::size_t>(row)][k] - v_o[k];
        }
      }
    }
    const Vec3<T> th = thrust_acceleration<T>(*thrust_, t, r, v, thrust_references_, thrust_columns);
    for (int k = 0; k < 3; ++k) a[k] += th[k];
  }

  // 7. Gravity of the bodies.
  const bool any_excluded = !excluded_bodies.empty();
  // The origin's own acceleration, GM (r_B - r_O)/|r_B - r_O|^3 for a body
  // and each of its companions, subtracted.
  // NOTE: this is the origin's motion, not a pull on the object, and it
  // counts every body, excluded or not: the origin follows its ephemeris,
  // which the excluded bodies shape as much as the others. Without them the
  // object would follow the origin's answer to their pull (the Earth's
  // monthly swing about the Earth-Moon barycentre, some 120 km in a day),
  // and its path would change with the origin the integration happens to
  // use.
  const auto subtract_origin_motion = [&](const PerturberNode& p) {
    if (origin == nullptr) return;
    subtract_indirect(a, epoch_table, p.body_index, table.positions[p.body_index], r_o, p.gm);
    for (const PerturberNode& c : p.children) {
      subtract_indirect(a, epoch_table, c.body_index, table.positions[c.body_index], r_o, c.gm);
    }
  };
  // The direct pull of body p (its field, or its point mass far from it)
  // together with the given companions; total_gm is p's GM plus theirs
  // (au^3/day^2).
  const auto add_body = [&](const PerturberNode& p, const CompanionView* companions, std::size_t n_companions,
                            double total_gm) {
    const auto& r_p = table.positions[p.body_index];
    const double hill = p.hill_radius;
    const bool finite_hill = std::isfinite(hill);
    const HarmonicBodyView view{static_cast<int>(p.body_index), p.gm, &p.harmonics, companions, n_companions};
    // NOTE: for first-order jets the body's field runs on three partials
    // (d a / d r) and the propagation's partials follow by the chain rule:
    // the same values, at a fraction of the cost of the field's recursions
    // on every partial.
    const auto jacobian = [&]() {
      const std::array<double, 3> at{quennic::value(r[0]), quennic::value(r[1]), quennic::value(r[2])};
      // A kernel-oriented body's rotation at this epoch, once known, is put
      // back in the rotation cache's slot before the field asks for it.
      const bool oriented = std::holds_alternative<OrientedHarmonics>(p.harmonics) && p.body_index < 32;
      const std::uint32_t bit = oriented ? std::uint32_t{1} << p.body_index : 0u;
      RotationCacheSlot& rslot = cache_.rotations.slots[RotationCache::slot_of(t)];
      const std::uint64_t key = std::bit_cast<std::uint64_t>(t);
      const int row = static_cast<int>(p.body_index);
      if ((epoch_table.rotations_ready & bit) != 0 && !(rslot.body_index == row && rslot.epoch_key == key)) {
        rslot.epoch_key = key;
        rslot.rotation = epoch_table.rotations[p.body_index];
        rslot.body_index = row;
      }
      HarmonicJacobian hj = harmonic_acceleration_jacobian(view, table.positions, at, r_o, cache_.rotations, t);
      if (oriented && (epoch_table.rotations_ready & bit) == 0 && rslot.body_index == row && rslot.epoch_key == key) {
        epoch_table.rotations[p.body_index] = rslot.rotation;
        epoch_table.rotations_ready |= bit;
      }
      return hj;
    };
    const auto detailed = [&]() -> Vec3<T> {
      if constexpr (equations_detail::kFirstOrderJet<T>) {
        const HarmonicJacobian hj = jacobian();
        Vec3<T> d{T(hj.a[0]), T(hj.a[1]), T(hj.a[2])};
        apply_jacobian(d, hj.jac, r);
        return d;
      } else if constexpr (equations_detail::kSecondOrderJet<T>) {
        // As for first-order jets, with the second derivatives in r: the
        // field's recursions in plain doubles, not on every second partial.
        const std::array<double, 3> at{quennic::value(r[0]), quennic::value(r[1]), quennic::value(r[2])};
        const HarmonicHessian hh = harmonic_acceleration_hessian(view, table.positions, at, r_o, cache_.rotations, t);
        Vec3<T> d{T(hh.a[0]), T(hh.a[1]), T(hh.a[2])};
        equations_detail::apply_hessian(d, hh.jac, hh.hess, r);
        return d;
      } else {
        return harmonic_acceleration<T>(view, table.positions, r, r_o, cache_.rotations, t);
      }
    };

    bool blend = false, plain = false;
    std::array<double, 3> centre = r_p;
    if (n_companions != 0) {
      bool small_companions = true;
      for (std::size_t i = 0; i < n_companions; ++i) {
        const double ratio = companions[i].gm / p.gm;
        if (ratio > 0.01) small_companions = false;  // a NaN ratio is ignored
      }
      if (finite_hill && small_companions) {
        blend = true;
        for (int k = 0; k < 3; ++k) centre[k] = p.gm * r_p[k];
        for (std::size_t i = 0; i < n_companions; ++i) {
          const auto& r_c = table.positions[static_cast<std::size_t>(companions[i].body_index)];
          for (int k = 0; k < 3; ++k) centre[k] += companions[i].gm * r_c[k];
        }
        for (int k = 0; k < 3; ++k) centre[k] /= total_gm;
      }
    } else if (std::holds_alternative<PointMassOnly>(p.harmonics)) {
      plain = true;
    } else {
      blend = finite_hill;
    }

    if (plain) {
      add_point_mass(a, deferred, r, r_o, r_p, total_gm);
    } else if (!blend) {
      if constexpr (equations_detail::kFirstOrderJet<T>) {
        const HarmonicJacobian hj = jacobian();
        for (int k = 0; k < 3; ++k) a[k].c[0] += hj.a[k];
        deferred.add(hj.jac);
      } else if constexpr (equations_detail::kSecondOrderJet<T>) {
        const std::array<double, 3> at{quennic::value(r[0]), quennic::value(r[1]), quennic::value(r[2])};
        const HarmonicHessian hh = harmonic_acceleration_hessian(view, table.positions, at, r_o, cache_.rotations, t);
        for (int k = 0; k < 3; ++k) a[k].c[0] += hh.a[k];
        deferred.add(hh.jac, hh.hess);
      } else {
        const Vec3<T> d = detailed();
        for (int k = 0; k < 3; ++k) a[k] += d[k];
      }
    } else {
      // The side of the blend is settled on values, with the number type's
      // operations on them: the far side of a first-order jet needs no
      // partials of the distance.
      const std::array<double, 3> dv{quennic::value(r[0]) + (r_o[0] - centre[0]),
                                     quennic::value(r[1]) + (r_o[1] - centre[1]),
                                     quennic::value(r[2]) + (r_o[2] - centre[2])};
      const double wv = std::sqrt(dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2]);
      const auto delta_of = [&]() -> Vec3<T> {
        return {r[0] + (r_o[0] - centre[0]), r[1] + (r_o[1] - centre[1]), r[2] + (r_o[2] - centre[2])};
      };
      if (wv < hill) {
        const Vec3<T> d = detailed();
        for (int k = 0; k < 3; ++k) a[k] += d[k];
      } else if (wv > 3.0 * hill) {
        if constexpr (equations_detail::kFirstOrderJet<T>) {
          equations_detail::add_far_point_mass_values(a, deferred, dv, wv, total_gm);
        } else {
          const Vec3<T> dl = delta_of();
          add_far_point_mass(a, deferred, dl, sqrt(jet_vec3_norm_squared(dl)), total_gm);
        }
      } else {
        const Vec3<T> d = detailed();
        const Vec3<T> delta = delta_of();
        const T w = sqrt(jet_vec3_norm_squared(delta));
        const T s = (w - hill) / (2.0 * hill);
        const T lambda = (3.0 - 2.0 * s) * s * s;
        const T f = -total_gm / (w * w * w);
        for (int k = 0; k < 3; ++k) a[k] += (1.0 - lambda) * d[k] + lambda * (f * delta[k]);
      }
    }
  };
  for (const PerturberNode& p : sys.perturbers) {
    if (p.body_index < kMaxBodies && ((massless_bodies_ >> p.body_index) & 1u) != 0) continue;
    // A massless point (GM exactly zero in this context) pulls neither the
    // object nor the origin: its terms would add exact zeros. Tested before
    // the exclusions, which cost a walk of the excluded list.
    if (p.gm == 0.0 && p.children.empty() && std::holds_alternative<PointMassOnly>(p.harmonics)) continue;
    if (any_excluded) {
      // Excluding a body removes that body alone: without the Earth the Moon
      // still pulls from where it is, and without the Moon the Earth keeps
      // its own mass and field. An excluded body exerts no force whether or
      // not it is a companion of another.
      const bool body_out = excluded_perturber(p, exclusions_masked);
      bool companion_out = false;
      for (const PerturberNode& c : p.children) {
        companion_out = companion_out || excluded_perturber(c, exclusions_masked);
      }
      if (body_out || companion_out) {
        CompanionView kept[kMaxBodies];
        std::size_t n_kept = 0;
        double kept_gm = 0.0;
        for (const PerturberNode& c : p.children) {
          if (excluded_perturber(c, exclusions_masked) || n_kept == kMaxBodies) continue;
          kept[n_kept++] = CompanionView{static_cast<int>(c.body_index), c.gm};
          kept_gm += c.total_gm();
        }
        if (!body_out) {
          add_body(p, kept, n_kept, p.gm + kept_gm);
        } else {
          // Companions are point masses.
          for (std::size_t i = 0; i < n_kept; ++i) {
            add_point_mass(a, deferred, r, r_o, table.positions[static_cast<std::size_t>(kept[i].body_index)],
                           kept[i].gm);
          }
        }
        subtract_origin_motion(p);
        continue;
      }
    }
    // Most bodies are plain point masses: their term, and the origin's, is
    // settled here before the blend's and the field's set-up, which would be
    // formed for nothing.
    if (p.children.empty() && std::holds_alternative<PointMassOnly>(p.harmonics)) {
      add_point_mass(a, deferred, r, r_o, table.positions[p.body_index], p.gm);
      if (origin != nullptr) {
        subtract_indirect(a, epoch_table, p.body_index, table.positions[p.body_index], r_o, p.gm);
      }
      continue;
    }
    // A body without companions: its GM plus an empty sum, which is the GM.
    add_body(p, p.companion_views.data(), p.companion_views.size(), p.children.empty() ? p.gm : p.total_gm());
    subtract_origin_motion(p);
  }
  deferred.apply(a, r, v);
  return a;
}

}  // namespace trelline
