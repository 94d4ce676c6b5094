// The stand-alone acceleration terms of the equations of motion of a massless
// object, each a pure function over the number type. Units: au, days, au/day,
// au/day^2, mu in au^3/day^2. The force-model assembly reads body states and
// parameters from its context and calls these with plain inputs.
//
// Post-Newtonian correction (Einstein-Infeld-Hoffmann at order 1/c^2, the Sun
// the only relativistic source). Rows i = 0..n-1 hold (mu_i, r_i, v_i), row 0
// the Sun S. With h = r - r_S, rho = |h|, gamma = mu_S / rho^3:
//   Phi   = sum_i mu_i / |r - r_i|              (every row)
//   a_S   = sum_{j>=1} mu_j (r_j - r_S) / |r_S - r_j|^3
//   Phi_S = sum_{j>=1} mu_j / |r_S - r_j|
//   A = gamma [ -4 v.v_S + 2 |v_S|^2 + |v|^2 - 4 Phi - Phi_S
//               - 1.5 ((h.v_S)/rho)^2 - 0.5 h.a_S ] / c^2
//   B = gamma (h.(4 v - 3 v_S)) / c^2
//   a = 3.5 (mu_S / rho) a_S / c^2 + B (v - v_S) - A h.
// With the Sun alone and at rest this is the familiar
//   a = mu / (c^2 r^3) [ (4 mu / r - v^2) r + 4 (r.v) v ],
// which advances the perihelion by 6 pi mu / (c^2 a (1 - e^2)) per orbit.
// Reference: Moyer (2003), JPL DESCANSO monograph 2, eq. 4-26.
//
// Marsden non-gravitational term (Marsden, Sekanina & Yeomans 1973): in the
// heliocentric frame R = r/|r|, N = (r x v)/|r x v|, T = N x R,
//   a = g(rho) (A1 R + A2 T + A3 N),
//   g(rho) = alpha (rho/r0)^-m (1 + (rho/r0)^n)^-k,
// the factor in k dropped when k = 0. rho is the heliocentric distance at
// t - DT (Yeomans & Chodas 1989) found by two-body back-propagation; the
// directions always use the current state.
//
// Solar radiation pressure, radially away from the Sun, no shadow:
//   a = Cr P0 AMRAT d / |d|^3, P0 = 4.56e-6 N/m^2 at 1 au in au/day^2 per m^2/kg.
//
// Thrust arcs: sigma(t) thrust / m along the steering direction, and the
// delta-v corrections spread over their arcs' windows, sigma_k / (end - start)
// dv_k, so that a whole burn delivers about dv_k.
//
// Parameter seeding turns the solved-for force parameters into jet variables.
//
// Nothing here allocates on the success path, throws on data, or keeps state.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/thrust.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

template <class T>
using Vec3 = std::array<T, 3>;

// --- constants -------------------------------------------------------------------

// 1/c^2, day^2/au^2 (c = 173.1446326742403 au/day), and the multiples the
// post-Newtonian term uses, each stored as its own rounded double.
inline constexpr double kInvC2 = 3.3356611996764786e-5;
inline constexpr double kInvC2x3_5 = 0.00011674814198867674;
inline constexpr double kInvC2x4 = 0.00013342644798705914;
inline constexpr double kInvC2x2 = 6.671322399352957e-05;
inline constexpr double kInvC2x1_5 = 5.003491799514718e-05;
inline constexpr double kInvC2x0_5 = 1.6678305998382393e-05;

// Solar radiation pressure at 1 au per unit area-to-mass ratio,
// au/day^2 per m^2/kg: 4.56e-6 N/m^2 times 86400^2 / (149597870.7 * 1000).
inline constexpr double kSolarPressureAuDay2 = 2.2754480020817572e-7;
// 1 m/s^2 in au/day^2: 86400^2 / (149597870.7 * 1000).
inline constexpr double kMetrePerS2InAuPerDay2 = 0.049900175484249056;
// Standard gravity g0, m/s^2, of the rocket equation's mass flow.
inline constexpr double kStandardGravity = 9.80665;
// Below this length (au, or au^2/day for r x v) a direction is undefined and
// the term that needs it is zero.
inline constexpr double kVanishingLength = 1e-30;
// Relative tolerance of the Lagrange invariant f g' - f' g = 1 that accepts a
// back-propagated position.
inline constexpr double kDelayedStateTolerance = 1e-10;

// --- post-Newtonian correction ----------------------------------------------------

// One gravitating body: mu in au^3/day^2, barycentric position au and
// velocity au/day.
struct RelativityRow {
  double mu = 0.0;
  Vector3 r{};
  Vector3 v{};
};

// The 1/c^2 correction for a massless object at barycentric (r, v); rows[0]
// is the Sun. No rows give zero. The Newtonian term is not included.
template <class T>
Vec3<T> relativistic_acceleration(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows, std::size_t n);

// The Sun's Newtonian acceleration (au/day^2) and potential (au^2/day^2)
// from rows 1..n-1: they depend on the epoch only, so a propagation keeps
// them with the epoch's body states instead of summing them at every call.
struct RelativitySunField {
  Vector3 a_s{};
  double phi_s = 0.0;
};

inline RelativitySunField relativity_sun_field(const RelativityRow* rows, std::size_t n) {
  RelativitySunField f;
  if (n == 0) return f;
  const Vector3& rs = rows[0].r;
  for (std::size_t j = 1; j < n; ++j) {
    const Vector3 d{rows[j].r[0] - rs[0], rows[j].r[1] - rs[1], rows[j].r[2] - rs[2]};
    const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double k = rows[j].mu / (dist * dist * dist);
    for (int c = 0; c < 3; ++c) f.a_s[c] += k * d[c];
    f.phi_s += rows[j].mu / dist;
  }
  return f;
}

// The same correction with the Sun's field already summed from these rows.
template <class T>
Vec3<T> relativistic_acceleration(const Vec3<T>& r, const Vec3<T>& v, const RelativityRow* rows, std::size_t n,
                                  const RelativitySunField& sun_field);

// A term's value at (r, v) with its first derivatives there in plain
// doubles, jr[c][j] = d a_c / d r_j and jv[c][j] = d a_c / d v_j (1/day^2 and
// 1/day). A first-order propagation sums these over its terms and carries
// the sum to every partial once, instead of carrying each term on its own.
struct TermJacobian {
  Vector3 a{};
  std::array<Vector3, 3> jr{};
  std::array<Vector3, 3> jv{};
};

// The post-Newtonian correction at barycentric (r, v) with its derivatives;
// the value is that of the double form bit for bit. No rows give zeros.
TermJacobian relativistic_jacobian(const Vector3& r, const Vector3& v, const RelativityRow* rows, std::size_t n,
                                   const RelativitySunField& sun_field);

// --- time-delayed distance -------------------------------------------------------

// Why a back-propagation gave no position: the universal Kepler solver's
// iteration count, with its residual or, when the solve succeeded, the
// residual of the Lagrange invariant.
struct DelayedStateFailure {
  std::uint32_t iterations = 0;
  double residual = 0.0;
  bool operator==(const DelayedStateFailure&) const = default;
};

// The two-body position at t + dt (dt = -DT, days) from heliocentric position
// q (au) and velocity u (au/day). The anomaly is solved on the values; one
// further Newton step and the Lagrange coefficients run in T, so a jet dt or
// state carries its partials into the position (second- and third-order jets
// take a second, full-jet Newton step so that their higher partials are
// right too). Fails with the solver's failure, or when the invariant
// f g' - f' g = 1 is off by more than 1e-10 relative (NaN included).
template <class T>
Result<Vec3<T>, DelayedStateFailure> delayed_state_for_dt(const Vec3<T>& q, const Vec3<T>& u, const T& dt,
                                                          double mu);

// --- non-gravitational term ------------------------------------------------------

// g(rho) (A1 R + A2 T + A3 N) in the frame of the current heliocentric state
// (r_h au, v_h au/day); a1_a3 in au/day^2, rho in au. alpha, r0, m, n, k are
// read from `shape`; its A1..A3 and DT are not. Zero when |r_h| or
// |r_h x v_h| is below 1e-30.
template <class T>
Vec3<T> nongrav_acceleration(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                             const NonGravParams& shape, const T& rho);

// The distance (au) at which g is evaluated:
//   DT absent                       |r_h|
//   DT solved for (any value)       |p(t - DT)|; a failed back-propagation is
//                                   the error text of format_kepler_dt_warning
//   DT not solved for, DT != 0      |p(t - DT)|, or |r_h| when it fails; a
//   (NaN included)                  NaN delay always fails
//   DT not solved for, DT = 0       |r_h|, without back-propagation
// `dt_column` is DT's jet column when DT is solved for (the delay then carries
// partial -1 there); its presence alone marks DT as solved for, in the double
// instance too. mu is the Sun's total GM, au^3/day^2.
template <class T>
Result<T, std::string> nongrav_distance(const Vec3<T>& r_h, const Vec3<T>& v_h, std::optional<double> dt_days,
                                        std::optional<std::size_t> dt_column, double mu);

// The whole non-gravitational term: distance by the DT rules, then
// nongrav_acceleration with `params`' shape.
template <class T>
Result<Vec3<T>, std::string> nongrav_term(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                          const NonGravParams& params, std::optional<std::size_t> dt_column,
                                          double mu);

// The non-gravitational term in plain doubles at heliocentric (r_h, v_h),
// with coefficient values a and g taken at distance rho: its value (bit for
// bit that of the generic form) and its derivatives through the frame's
// directions alone, rho and the coefficients held. A coefficient marked in
// `left_out` (a constant zero) is left out of the sums, as the generic form
// leaves it out. Also the direction sum s = A1 R + A2 T + A3 N (the value is
// g s), dg/drho and the directions e = (R, T, N), from which a caller adds
// the derivatives through rho and the coefficients. Everything zero, with
// `vanishing` set, where the frame is undefined.
struct NongravJacobian {
  TermJacobian term;
  Vector3 s{};
  double g = 0.0;
  double dg = 0.0;
  std::array<Vector3, 3> e{};
  bool vanishing = false;
};

// Fills `out` (written whole, in place: a propagation calls this at every
// evaluation).
void nongrav_jacobian(const Vector3& r_h, const Vector3& v_h, const Vector3& a, const std::array<bool, 3>& left_out,
                      const NonGravParams& shape, double rho, NongravJacobian& out);

// The whole term for first-order jets, in the form a propagation sums: in
// `out` the value and derivatives in r_h and v_h (the distance's own
// included when it is |r_h|), and in `rest` the partials through anything
// else, the solved-for coefficients and a delayed distance (rest's values
// are zero; it is written only when the result is true). Errors as
// nongrav_term's.
template <class T>
Result<bool, std::string> nongrav_term_jacobian(const Vec3<T>& r_h, const Vec3<T>& v_h, const Vec3<T>& a1_a3,
                                                const NonGravParams& params, std::optional<std::size_t> dt_column,
                                                double mu, NongravJacobian& out, Vec3<T>& rest);

// --- solar radiation pressure ----------------------------------------------------

// Cr P0 AMRAT d / |d|^3 for the heliocentric position d (au); amrat in m^2/kg.
// Zero when |d| < 1e-30.
template <class T>
Vec3<T> srp_acceleration(const Vec3<T>& d, double cr, const T& amrat);

// --- thrust ----------------------------------------------------------------------

// Where an arc's steering frame is centred, relative to the current
// integration origin O: r_B - r_O (au) and v_B - v_O (au/day) for an arc whose
// reference body B is a system body; zero (the default) for an arc steered
// relative to the integration origin itself.
struct ThrustReference {
  Vector3 r{};
  Vector3 v{};
};

// The three jet columns of one solved delta-v correction, x, y, z.
using DvColumns = std::array<std::size_t, 3>;

// The thrust of every arc and the delta-v corrections at t (MJD TDB) for the
// object at (r au, v au/day) relative to O. refs[i] centres arc i's steering
// frame (arcs beyond refs.size() use O). Correction j is seeded with partial 1
// in dv_columns[j] when j < dv_columns.size(); corrections at or above the
// number of arcs are ignored. Expects validated params (ThrustParams::validate);
// an arc whose mass is not positive, burnt out or never positive, adds nothing.
template <class T>
Vec3<T> thrust_acceleration(const ThrustParams& params, double t, const Vec3<T>& r, const Vec3<T>& v,
                            std::span<const ThrustReference> refs, std::span<const DvColumns> dv_columns);

// --- parameter seeding -----------------------------------------------------------

namespace force_terms_detail {
[[noreturn]] void throw_seed_column(const char* what, std::size_t column, int width);
}

// `value` as a jet variable with partial 1 in `column`, or as a constant when
// there is no column. A plain double reads the value alone. A column at or
// above the jet width is a programming error (FatalError).
template <class T>
T seed_parameter(double value, std::optional<std::size_t> column, const char* what = "parameter") {
  if constexpr (quennic::is_jet_v<T>) {
    if (!column) return T(value);
    constexpr int width = quennic::JetTraits<T>::n;
    if (*column >= static_cast<std::size_t>(width)) force_terms_detail::throw_seed_column(what, *column, width);
    return T::variable(value, static_cast<int>(*column));
  } else {
    (void)column;
    (void)what;
    return value;
  }
}

// A1..A3 (au/day^2), each a variable in its own column when it has one.
template <class T>
Vec3<T> seed_marsden_columns(const NonGravParams& p, const std::array<std::optional<std::size_t>, 3>& columns) {
  return {seed_parameter<T>(p.a1, columns[0], "A1"), seed_parameter<T>(p.a2, columns[1], "A2"),
          seed_parameter<T>(p.a3, columns[2], "A3")};
}

// A_i + eps d_i with eps a jet variable of value zero: eps is the only
// variable of Jet2<1>; every other type has no room for it, so the direction
// drops out and the coefficients stay constant.
template <class T>
Vec3<T> seed_marsden_direction(const NonGravParams& p, const Vector3& d) {
  if constexpr (std::is_same_v<T, quennic::Jet2<1>>) {
    const T eps = T::variable(0.0, 0);
    return {p.a1 + eps * d[0], p.a2 + eps * d[1], p.a3 + eps * d[2]};
  } else {
    (void)d;
    return {T(p.a1), T(p.a2), T(p.a3)};
  }
}

// The delay -DT (days), with partial -1 in DT's column when DT is solved for.
template <class T>
T seed_dt_delay(double dt_days, std::optional<std::size_t> column) {
  return -seed_parameter<T>(dt_days, column, "DT");
}

// AMRAT (m^2/kg), a variable in its column when solved for.
template <class T>
T seed_amrat(double amrat, std::optional<std::size_t> column) {
  return seed_parameter<T>(amrat, column, "AMRAT");
}

// One delta-v correction (au/day), each component a variable in its column of
// the triple when the correction is solved for.
template <class T>
Vec3<T> seed_dv_correction(const Vector3& dv, const DvColumns* columns) {
  if (columns == nullptr) return {T(dv[0]), T(dv[1]), T(dv[2])};
  return {seed_parameter<T>(dv[0], (*columns)[0], "delta-v"), seed_parameter<T>(dv[1], (*columns)[1], "delta-v"),
          seed_parameter<T>(dv[2], (*columns)[2], "delta-v")};
}

// --- instances -------------------------------------------------------------------

#define TRELLINE_DECLARE_FORCE_TERMS(T)                                                                          \
  extern template Vec3<T> relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const RelativityRow*,    \
                                                       std::size_t);                                             \
  extern template Vec3<T> relativistic_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const RelativityRow*,    \
                                                       std::size_t, const RelativitySunField&);                  \
  extern template Result<Vec3<T>, DelayedStateFailure> delayed_state_for_dt<T>(const Vec3<T>&, const Vec3<T>&, \
                                                                               const T&, double);               \
  extern template Vec3<T> nongrav_acceleration<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<T>&,               \
                                                  const NonGravParams&, const T&);                              \
  extern template Result<T, std::string> nongrav_distance<T>(const Vec3<T>&, const Vec3<T>&,                    \
                                                             std::optional<double>, std::optional<std::size_t>, \
                                                             double);                                           \
  extern template Result<Vec3<T>, std::string> nongrav_term<T>(const Vec3<T>&, const Vec3<T>&, const Vec3<T>&,  \
                                                               const NonGravParams&,                            \
                                                               std::optional<std::size_t>, double);             \
  extern template Vec3<T> srp_acceleration<T>(const Vec3<T>&, double, const T&);                                \
  extern template Vec3<T> thrust_acceleration<T>(const ThrustParams&, double, const Vec3<T>&, const Vec3<T>&,   \
                                                 std::span<const ThrustReference>, std::span<const DvColumns>);
TRELLINE_DECLARE_FORCE_TERMS(double)
QUENNIC_JET_TYPES(TRELLINE_DECLARE_FORCE_TERMS)
#undef TRELLINE_DECLARE_FORCE_TERMS

}  // namespace trelline
