#include "morvek/determine/earth_bound.hpp"

#include <cmath>
#include <optional>

#include "trelline/coordinates/origin.hpp"

namespace morvek {
namespace {

// The barycentric state of `origin` at the orbit's epoch, in the orbit's
// frame, so that every difference below is taken in one frame.
std::optional<trelline::CartesianCoordinates> barycentric(const trelline::SPKSet& spk, const trelline::Origin& origin,
                                                          const trelline::Epoch& epoch, trelline::Frame frame) {
  auto s = trelline::relative_origin_state(spk, origin, trelline::Origin::ssb(), epoch, frame);
  if (!s) return std::nullopt;
  return s.value();
}

double norm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

}  // namespace

bool is_earth_bound(const trelline::Coordinates& orbit, const trelline::SPKSet& spk, const trelline::GmTable& gm) {
  if (orbit.representation != trelline::Representation::Cartesian) return false;
  // The planets' states are asked for in the orbit's own frame: adding an
  // ICRF offset to an ecliptic state would mix frames. Distances and
  // energies do not depend on the frame's orientation.
  const auto centre = barycentric(spk, orbit.origin, orbit.t, orbit.frame);
  if (!centre) return false;
  const auto gm_earth = gm.gm_au3_day2(399);
  const auto gm_sun = gm.gm_au3_day2(10);
  if (!gm_earth || !gm_sun) return false;
  const trelline::Epoch t_tdb = trelline::Epoch::from_mjd_tdb(orbit.t.mjd_tdb());
  const auto earth = barycentric(spk, trelline::Origin::earth(), t_tdb, orbit.frame);
  const auto sun = barycentric(spk, trelline::Origin::sun(), t_tdb, orbit.frame);
  if (!earth || !sun) return false;

  const auto& e = orbit.elements;
  const double r = norm3(e[0] + centre->x - earth->x, e[1] + centre->y - earth->y, e[2] + centre->z - earth->z);
  const double v =
      norm3(e[3] + centre->vx - earth->vx, e[4] + centre->vy - earth->vy, e[5] + centre->vz - earth->vz);
  const double d = norm3(earth->x - sun->x, earth->y - sun->y, earth->z - sun->z);
  const double hill = d * std::cbrt(*gm_earth / (3.0 * *gm_sun));
  if (!(r < kEarthBoundHillRadii * hill)) return false;
  return 0.5 * v * v < *gm_earth / r;
}

}  // namespace morvek
