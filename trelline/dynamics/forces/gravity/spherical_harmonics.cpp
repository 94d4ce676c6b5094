// The harmonics records, the rotation cache and the double instances of the
// harmonic acceleration.
#include <algorithm>
#include <bit>

#include "trelline/dynamics/forces/gravity/spherical_harmonics_impl.hpp"

namespace trelline {

namespace {

// Has to run before the caps are computed, because they read the degree and order through the
// pointer.
void require_field(const GravityFieldPtr& field) {
  if (!field) throw FatalError("a harmonics record needs a gravity field");
}

}  // namespace

BodyHarmonics oriented_harmonics(GravityFieldPtr field, std::size_t degree, std::size_t order,
                                 OrientedModel orientation) {
  require_field(field);
  const std::size_t d = std::min(degree, field->degree());
  // Capping by d, not by the requested degree, keeps order <= degree: a request for 8 and 8 on a
  // field of degree 4 and order 2 gives 4 and 2.
  const std::size_t o = std::min({order, d, field->order()});
  // The field is moved only now, after the last read through it.
  return OrientedHarmonics{std::move(field), d, o, std::move(orientation)};
}

BodyHarmonics pole_only_harmonics(GravityFieldPtr field, std::size_t degree, std::size_t order,
                                  PoleOnlyModel orientation) {
  require_field(field);
  const std::size_t d = std::min(degree, field->degree());
  const std::size_t o = std::min({order, d, field->order()});
  return PoleOnlyHarmonics{std::move(field), d, o, orientation};
}

std::size_t RotationCache::slot_of(double mjd_tdb) noexcept {
  // The product wraps modulo 2^64. Hashing bits, not values, sends 0.0 to slot 0 and -0.0 to slot
  // 8.
  const std::uint64_t h = std::bit_cast<std::uint64_t>(mjd_tdb) * 0x9e3779b97f4a7c15ULL;
  // Four bits remain, 0..15, which must match kSlots = 16.
  return static_cast<std::size_t>(h >> 60);
}

// The header declares these instances extern, so code using them with double links against the
// definitions made here.
template std::array<double, 3> body_fixed_harmonic_acceleration<double>(const GravityField&, std::size_t,
                                                                         std::size_t, const std::array<double, 3>&);
template std::array<double, 3> harmonic_acceleration<double>(const HarmonicBodyView&, const BodyPositionTable&,
                                                             const std::array<double, 3>&,
                                                             const std::array<double, 3>&, RotationCache&, double);

}  // namespace trelline
