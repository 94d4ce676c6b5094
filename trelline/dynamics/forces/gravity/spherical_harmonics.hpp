// The gravitational acceleration of one attracting body that carries a
// spherical-harmonic field: its point-mass term, the harmonic terms of
// degrees 2..D evaluated in the body-fixed frame, and the point-mass terms of
// its companion bodies.
//
// The harmonic terms use the Cunningham functions of the un-normalised
// coefficients (Montenbruck & Gill, Satellite Orbits (2000), sec. 3.2.4):
// with p = (x, y, z) the body-fixed position, r = |p| and R the reference
// radius,
//   V_00 = R/r, W_00 = 0,
//   V_mm = (2m-1)(x R/r^2 V_{m-1,m-1} - y R/r^2 W_{m-1,m-1}),
//   W_mm = (2m-1)(x R/r^2 W_{m-1,m-1} + y R/r^2 V_{m-1,m-1}),
//   V_nm = (2n-1)/(n-m) z R/r^2 V_{n-1,m} - (n+m-1)/(n-m) R^2/r^2 V_{n-2,m}
// (W_nm alike), and the body-fixed acceleration
//   x'' = GM/R^2 sum [-C_n0 V_{n+1,1}] or, m >= 1,
//         GM/R^2 sum 1/2 [-C V_{n+1,m+1} - S W_{n+1,m+1}
//                         + (n-m+2)(n-m+1)(C V_{n+1,m-1} + S W_{n+1,m-1})],
//   y'' alike, z'' = GM/R^2 sum -(n-m+1)(C V_{n+1,m} + S W_{n+1,m}).
// Positions in au, accelerations in au/day^2, epochs MJD TDB. Written once
// over the number type of the object's position; the epoch, the body
// positions and the rotation are plain doubles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/body_orientation.hpp"
#include "trelline/dynamics/forces/gravity/coefficients.hpp"

namespace trelline {

// --- the per-body harmonics record --------------------------------------------------

// A body whose frame comes from the kernels or the IAU tables (tag 0).
struct OrientedHarmonics {
  GravityFieldPtr field;
  std::size_t degree = 0;  // at most field->degree()
  std::size_t order = 0;   // at most degree
  OrientedModel orientation;
};

// A body reduced to its pole direction, enough for zonal fields (tag 1).
struct PoleOnlyHarmonics {
  GravityFieldPtr field;
  std::size_t degree = 0;
  std::size_t order = 0;
  PoleOnlyModel orientation;
};

// A body without harmonics (tag 2).
struct PointMassOnly {};

using BodyHarmonics = std::variant<OrientedHarmonics, PoleOnlyHarmonics, PointMassOnly>;

// The records as the force-model build makes them. The degree is capped at
// the field's degree (the coefficient tables hold nothing beyond it) and the
// order at the degree and the field's order, so a tier may ask for more than
// a loaded file holds. A null field is a contract violation (FatalError).
BodyHarmonics oriented_harmonics(GravityFieldPtr field, std::size_t degree, std::size_t order,
                                 OrientedModel orientation);
BodyHarmonics pole_only_harmonics(GravityFieldPtr field, std::size_t degree, std::size_t order,
                                  PoleOnlyModel orientation);

// --- rotation cache --------------------------------------------------------------------

// The rotation of one body at one epoch. A slot never written holds body -1
// and matches no body.
struct RotationCacheSlot {
  std::uint64_t epoch_key = 0;  // bit pattern of the epoch (MJD TDB)
  Rotation3 rotation{};         // integration frame -> body-fixed
  std::int32_t body_index = -1;
};

// Sixteen rotations of `Oriented` bodies, owned by one propagation: several
// bodies, stages and derivative passes at one epoch share the trigonometry
// and kernel reads. A colliding entry overwrites the slot; no ageing.
struct RotationCache {
  static constexpr std::size_t kSlots = 16;
  std::array<RotationCacheSlot, kSlots> slots{};

  // Fibonacci hash of the epoch's bits: the top 4 bits of
  // bits(t) * 0x9e3779b97f4a7c15 (mod 2^64).
  static std::size_t slot_of(double mjd_tdb) noexcept;
};

// --- the body as the acceleration sees it ------------------------------------------

inline constexpr std::size_t kBodyTableRows = 32;
// Body positions (au) at one epoch, all relative to one common point, by body
// index.
using BodyPositionTable = std::array<std::array<double, 3>, kBodyTableRows>;

struct CompanionView {
  int body_index = 0;  // row in the body table, below 32
  double gm = 0.0;     // au^3/day^2
};

// What the acceleration reads of an attracting body's record.
struct HarmonicBodyView {
  int body_index = 0;                        // row in the body table, below 32
  double gm = 0.0;                           // au^3/day^2, point-mass term
  const BodyHarmonics* harmonics = nullptr;  // null reads as PointMassOnly
  const CompanionView* companions = nullptr;
  std::size_t n_companions = 0;
};

// Entries of each Cunningham work table for degree D: (D+2)(D+3)/2. Up to
// kStackCunninghamEntries (D <= 10) they live on the stack.
constexpr std::size_t cunningham_table_size(std::size_t degree) noexcept { return (degree + 2) * (degree + 3) / 2; }
inline constexpr std::size_t kStackCunninghamEntries = 78;

// The harmonic terms of degrees 2..degree and orders 0..min(degree, order) of
// `field` at body-fixed position p (au): the body-fixed acceleration in
// au/day^2, without the point-mass term. degree above field.degree() is a
// contract violation (FatalError).
template <class T>
std::array<T, 3> body_fixed_harmonic_acceleration(const GravityField& field, std::size_t degree, std::size_t order,
                                                  const std::array<T, 3>& p);

// The acceleration (au/day^2) of the object at r (au, relative to the
// integration origin, which sits at `origin` in the body table's reference)
// by one body at t (MJD TDB): point mass, harmonic terms rotated back into
// the integration frame, and the companions' point masses. A body or
// companion index outside 0..31 and a failing rotation are fatal
// (FatalError); the force-model build prevents both.
template <class T>
std::array<T, 3> harmonic_acceleration(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                       const std::array<T, 3>& r, const std::array<double, 3>& origin,
                                       RotationCache& cache, double mjd_tdb);

// harmonic_acceleration at the plain position r, with its Jacobian
// d a / d r (1/day^2). The value is bit for bit that of the generic form over
// any number type (first-order jets keep their values in double arithmetic);
// the Jacobian carries three partials instead of a propagation's six or more,
// which is what a first-order jet's partials need: the acceleration depends
// on the object only through r.
struct HarmonicJacobian {
  std::array<double, 3> a{};
  std::array<std::array<double, 3>, 3> jac{};
};
HarmonicJacobian harmonic_acceleration_jacobian(const HarmonicBodyView& body, const BodyPositionTable& bodies,
                                                const std::array<double, 3>& r, const std::array<double, 3>& origin,
                                                RotationCache& cache, double mjd_tdb);

#define TRELLINE_DECLARE_HARMONICS(T)                                                                          \
  extern template std::array<T, 3> body_fixed_harmonic_acceleration<T>(const GravityField&, std::size_t,       \
                                                                       std::size_t, const std::array<T, 3>&);  \
  extern template std::array<T, 3> harmonic_acceleration<T>(const HarmonicBodyView&, const BodyPositionTable&, \
                                                            const std::array<T, 3>&, const std::array<double, 3>&, \
                                                            RotationCache&, double);
TRELLINE_DECLARE_HARMONICS(double)
QUENNIC_JET_TYPES(TRELLINE_DECLARE_HARMONICS)
#undef TRELLINE_DECLARE_HARMONICS

}  // namespace trelline
