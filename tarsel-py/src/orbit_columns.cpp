/*
 * Builds a batch of orbits from parallel columns, with the number of epochs as the row count.
 * Photometry and thrust sizes are checked first, then the force columns become orbits, and a last
 * pass adds each row's photometry and thrust in place. The row readers do no size checks of their
 * own, so they rely on that order.
 */
#include "orbit_columns.hpp"

#include <cmath>

namespace tarsel_py {

namespace {

bool check_photometry(const PhotColumns& p, std::size_t n) {
  if (!check_rows("phot_h", p.h.size(), n) || !check_rows("phot_slope1", p.slope1.size(), n) ||
      !check_rows("phot_system", p.system.size(), n) || (p.slope2 && !check_rows("phot_slope2", p.slope2->size(), n)))
    return false;
  // Covariance needs both the flags and the blocks; with either one absent the other is ignored,
  // unchecked.
  if (!p.has_cov || !p.cov) return true;
  if (!check_rows("has_phot_cov", p.has_cov->size(), n)) return false;
  bool any = false;
  // Stops at the first set flag. With none set, no row reads phot_cov, so its shape is not
  // checked.
  for (std::size_t i = 0; i < n && !any; ++i) any = p.has_cov->at(i);
  return !any || (check_rows("phot_cov", p.cov->size(), n) && check_blocks("phot_cov", p.cov->dim(1), p.cov->dim(2), 3));
}

// A non-finite H or a negative system code means no photometry at all; any
// code other than 1 and 2 reads as HG.
void set_photometry(tarsel::Orbit& orbit, const PhotColumns& p, std::size_t i) {
  const double h = p.h.at(i);
  const std::int32_t code = p.system.at(i);
  if (!std::isfinite(h) || code < 0) return;
  tarsel::Photometry out;
  out.h = h;
  out.slope1 = p.slope1.at(i);
  out.slope2 = p.slope2 ? p.slope2->at(i) : 0.0;
  out.system = code == 1   ? tarsel::PhotometricSystem::HG1G2
               : code == 2 ? tarsel::PhotometricSystem::HG12
                           : tarsel::PhotometricSystem::HG;
  orbit.photometry = out;
  // Reached only by rows that got photometry, so a flagged row without it gets no covariance.
  if (p.has_cov && p.cov && p.has_cov->at(i)) {
    std::array<double, 9> block;
    for (std::size_t r = 0; r < 3; ++r) {
      // Row-major: r = 1, c = 2 lands in block[5].
      for (std::size_t c = 0; c < 3; ++c) block[3 * r + c] = p.cov->at(i, r, c);
    }
    orbit.phot_covariance = block;
  }
}

}  // namespace

std::optional<std::vector<tarsel::Orbit>> orbits_from_columns(
    const ForceArrays& arrays, const PhotColumns& photometry,
    const std::vector<std::optional<tarsel::ThrustParams>>* thrust) {
  const std::size_t n = arrays.epochs.size();
  if (!check_photometry(photometry, n)) return std::nullopt;
  if (thrust != nullptr && thrust->size() != n) {
    PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", "thrust_arcs", thrust->size(), n);
    return std::nullopt;
  }
  auto orbits = force_inputs_from_arrays(arrays);
  if (!orbits) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    set_photometry((*orbits)[i], photometry, i);
    if (thrust != nullptr && (*thrust)[i]) (*orbits)[i].thrust = *(*thrust)[i];
  }
  return orbits;
}

}  // namespace tarsel_py
