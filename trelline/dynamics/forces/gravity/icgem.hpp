// Reader of ICGEM ".gfc" gravity-field files (International Centre for Global
// Earth Models), the format of Earth's EGM2008.
//
// A free-form header of "key value" lines up to the "end_of_head" line, then
// one "gfc n m Cbar Sbar [sigmas]" row per coefficient. Units in the file: the
// radius in m, the gravity constant in m^3/s^2; the field keeps km and
// km^3/s^2. Only fully normalised models are accepted, and degrees above 10
// are skipped while reading. Every coefficient read must be finite, and a
// max_degree of 1 or more needs at least one gfc row.
#pragma once

#include <string>

#include "trelline/data_errors.hpp"
#include "trelline/dynamics/forces/gravity/coefficients.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct IcgemFile {
  // The field of the file at `path` (degrees 0..min(max_degree, 10)), or why
  // the file cannot give one. Nothing is kept from a file that fails.
  static Result<GravityField, IcgemError> read(const std::string& path);
};

}  // namespace trelline
