#include "trelline/dynamics/forces/gravity/coefficients.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

double normalization_factor(std::size_t n, std::size_t m) noexcept {
  const double k = m == 0 ? 1.0 : 2.0;
  double h = 1.0;
  for (std::size_t i = n - m + 1; i <= n + m; ++i) h /= static_cast<double>(i);
  return std::sqrt(k * static_cast<double>(2 * n + 1) * h);
}

void GravityField::build_recursion_tables() {
  const std::size_t d = degree_;
  const std::size_t ext = packed_table_size(d + 1);
  alpha_.assign(ext, 0.0);
  beta_.assign(ext, 0.0);
  for (std::size_t n = 2; n <= d + 1; ++n) {
    const double dn = static_cast<double>(n);
    for (std::size_t m = 0; m + 1 <= n; ++m) {
      const double dm = static_cast<double>(m);
      alpha_[packed_slot(n, m)] = std::sqrt((2 * dn - 1) * (2 * dn + 1) / ((dn - dm) * (dn + dm)));
      if (m + 2 <= n) {
        beta_[packed_slot(n, m)] = std::sqrt((2 * dn + 1) * (dn + dm - 1) * (dn - dm - 1) /
                                             ((dn - dm) * (dn + dm) * (2 * dn - 3)));
      }
    }
  }
  sectoral_.assign(d + 2, 0.0);
  for (std::size_t n = 1; n <= d + 1; ++n) {
    const double dn = static_cast<double>(n);
    sectoral_[n] = std::sqrt((2 * dn + 1) / (2 * dn));
  }
}

GravityField GravityField::create(std::string name, std::size_t degree, std::size_t order, std::vector<double> cnm,
                                  std::vector<double> snm, double reference_radius_km, double gm_km3_s2) {
  const std::size_t expected = packed_table_size(degree);
  if (cnm.size() != expected) {
    throw FatalError(
        text::format("cnm length {} does not match expected {} for degree {}", cnm.size(), expected, degree));
  }
  if (snm.size() != expected) {
    throw FatalError(
        text::format("snm length {} does not match expected {} for degree {}", snm.size(), expected, degree));
  }
  GravityField f;
  f.name_ = std::move(name);
  f.degree_ = degree;
  f.order_ = std::min(order, degree);
  f.reference_radius_ = reference_radius_km;
  f.gm_ = gm_km3_s2;
  f.cnm_ = std::move(cnm);
  f.snm_ = std::move(snm);
  f.build_recursion_tables();
  f.cnm_unnorm_.assign(expected, 0.0);
  f.snm_unnorm_.assign(expected, 0.0);
  for (std::size_t n = 0; n <= degree; ++n) {
    for (std::size_t m = 0; m <= std::min(n, f.order_); ++m) {
      const std::size_t s = packed_slot(n, m);
      const double nf = normalization_factor(n, m);
      f.cnm_unnorm_[s] = nf * f.cnm_[s];
      f.snm_unnorm_[s] = nf * f.snm_[s];
    }
  }
  return f;
}

GravityField GravityField::from_zonals(std::string name, const std::vector<std::pair<std::size_t, double>>& zonals,
                                       double reference_radius_km, double gm_km3_s2) {
  if (zonals.empty()) throw FatalError("a zonal gravity field needs at least one J_n");
  std::size_t degree = 0;
  for (const auto& [n, j] : zonals) {
    if (n < 2) throw FatalError(text::format("J_n requires n >= 2, got n = {}", n));
    degree = std::max(degree, n);
  }
  const std::size_t size = packed_table_size(degree);
  GravityField f;
  f.name_ = std::move(name);
  f.degree_ = degree;
  f.order_ = 0;
  f.reference_radius_ = reference_radius_km;
  f.gm_ = gm_km3_s2;
  f.cnm_.assign(size, 0.0);
  f.snm_.assign(size, 0.0);
  f.cnm_[0] = 1.0;
  for (const auto& [n, j] : zonals) f.cnm_[packed_slot(n, 0)] = -j / std::sqrt(static_cast<double>(2 * n + 1));
  f.build_recursion_tables();
  f.cnm_unnorm_.assign(size, 0.0);
  f.snm_unnorm_.assign(size, 0.0);
  // NOTE: only degrees >= 2 carry a zonal term; C_00 = 1 is never read by the
  // acceleration (the body's point-mass term stands for it).
  for (std::size_t n = 0; n <= degree; ++n) {
    const std::size_t s = packed_slot(n, 0);
    f.cnm_unnorm_[s] = f.cnm_[s] * std::sqrt(static_cast<double>(2 * n + 1));
  }
  return f;
}

GravityFieldPtr builtin_earth_zonal_field() {
  // JGM-3 zonals; R in km, GM in km^3/s^2.
  return std::make_shared<const GravityField>(GravityField::from_zonals(
      kEarthZonalsName, {{2, 0.0010826358}, {3, -2.532e-06}, {4, -1.6199e-06}}, 6378.137, 398600.4415));
}

// --- text shared by the two file readers -----------------------------------------

namespace gravity_text {

std::optional<std::size_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    if (v > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    const std::string_view field = s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
    out.push_back(text::trim_white_space(field));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace gravity_text

}  // namespace trelline
