// Spherical-harmonic gravity models: the coefficient tables of one body and
// the tables derived from them once, at construction.
//
// The potential of a body of gravitational parameter GM and reference radius
// R at body-fixed spherical coordinates (r, latitude phi, longitude lambda) is
//   U = GM/r * sum_{n>=0} (R/r)^n sum_{m=0..n} P_nm(sin phi)
//         * (C_nm cos(m lambda) + S_nm sin(m lambda)),
// with P_nm the associated Legendre functions without the Condon-Shortley
// phase. Published models give the fully normalised coefficients
//   Cbar_nm = C_nm / N_nm,  N_nm = sqrt((2 - delta_m0)(2n+1)(n-m)!/(n+m)!),
// which the field keeps, together with the un-normalised C_nm, S_nm that the
// Cunningham recursion of the harmonic acceleration reads, and the recursion
// factors of the normalised Legendre functions
//   alpha_nm = sqrt((2n-1)(2n+1) / ((n-m)(n+m))),
//   beta_nm  = sqrt((2n+1)(n+m-1)(n-m-1) / ((n-m)(n+m)(2n-3))),
//   sectoral_n = sqrt((2n+1)/(2n)).
// Reference: Montenbruck & Gill, Satellite Orbits (2000), sec. 3.2.
//
// Every (n, m) table is packed: entry (n, m), 0 <= m <= n, at slot
// n(n+1)/2 + m; a table for degree D has (D+1)(D+2)/2 slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelline/io_error.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Slot of (n, m) in a packed triangular table.
constexpr std::size_t packed_slot(std::size_t n, std::size_t m) noexcept { return n * (n + 1) / 2 + m; }
// Slots of a packed table for degree D.
constexpr std::size_t packed_table_size(std::size_t degree) noexcept { return (degree + 1) * (degree + 2) / 2; }

// Files keep at most this degree: higher degrees are skipped while reading,
// so a model of any published size yields at most a 66-slot table.
inline constexpr std::size_t kMaxFileDegree = 10;

// N_nm, the factor with C_nm = N_nm * Cbar_nm. (n+m)!/(n-m)! is divided out
// one integer at a time so that no factorial is ever formed.
double normalization_factor(std::size_t n, std::size_t m) noexcept;

// The gravity model of one body. Immutable once built; shared read-only
// (std::shared_ptr<const GravityField>) by the ephemeris store, the systems
// built from it and every propagation.
class GravityField {
 public:
  // A field from fully normalised tables of (D+1)(D+2)/2 values each; `order`
  // is clamped to D. A table of another length is a contract violation
  // (FatalError): the readers always pass consistent tables.
  static GravityField create(std::string name, std::size_t degree, std::size_t order, std::vector<double> cnm,
                             std::vector<double> snm, double reference_radius_km, double gm_km3_s2);

  // A zonal field from (n, J_n) pairs: D = the largest n, order 0, and
  // Cbar_n0 = -J_n / sqrt(2n+1) (a later pair of the same n wins). An empty
  // list or n < 2 is a contract violation (FatalError).
  static GravityField from_zonals(std::string name, const std::vector<std::pair<std::size_t, double>>& zonals,
                                  double reference_radius_km, double gm_km3_s2);

  const std::string& name() const noexcept { return name_; }
  // Fully normalised Cbar_nm and Sbar_nm; cnm()[0] is 1.
  const std::vector<double>& cnm() const noexcept { return cnm_; }
  const std::vector<double>& snm() const noexcept { return snm_; }
  // Recursion factors for 2 <= n <= D+1 ((D+2)(D+3)/2 slots, 0 elsewhere).
  const std::vector<double>& alpha() const noexcept { return alpha_; }
  const std::vector<double>& beta() const noexcept { return beta_; }
  // D+2 entries: [0] = 0, [n] = sqrt((2n+1)/(2n)).
  const std::vector<double>& sectoral() const noexcept { return sectoral_; }
  // Un-normalised C_nm, S_nm for m <= order; 0 for higher orders.
  const std::vector<double>& cnm_unnorm() const noexcept { return cnm_unnorm_; }
  const std::vector<double>& snm_unnorm() const noexcept { return snm_unnorm_; }
  double reference_radius() const noexcept { return reference_radius_; }  // km
  double gm() const noexcept { return gm_; }                              // km^3/s^2
  std::size_t degree() const noexcept { return degree_; }
  std::size_t order() const noexcept { return order_; }

 private:
  GravityField() = default;
  void build_recursion_tables();

  std::string name_;
  std::vector<double> cnm_, snm_;
  std::vector<double> alpha_, beta_, sectoral_;
  std::vector<double> cnm_unnorm_, snm_unnorm_;
  double reference_radius_ = 0.0;  // km
  double gm_ = 0.0;                // km^3/s^2
  std::size_t degree_ = 0;
  std::size_t order_ = 0;
};

using GravityFieldPtr = std::shared_ptr<const GravityField>;

// The built-in Earth model of the tiers without gravity files: JGM-3 zonals
// J2, J3, J4 (R = 6378.137 km, GM = 398600.4415 km^3/s^2), in a new shared
// owner. The store inserts it under Earth and records kEarthZonalsProvenance.
GravityFieldPtr builtin_earth_zonal_field();
inline constexpr const char* kEarthZonalsName = "Earth zonals (J2-J4, JGM-3 / built-in)";
inline constexpr const char* kEarthZonalsProvenance = "Earth J2-J4 zonal harmonics (built-in)";

}  // namespace trelline

// --- text shared by the two file readers -----------------------------------------

namespace trelline::gravity_text {

// An unsigned decimal integer with an optional leading '+' and nothing else.
std::optional<std::size_t> parse_unsigned(std::string_view s);
// A signed 32-bit decimal integer with an optional sign and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s);
// The trimmed fields of `s` between commas; empty fields count.
std::vector<std::string_view> split_commas(std::string_view s);

}  // namespace trelline::gravity_text
