// Reader of PDS SHADR ASCII tables (Planetary Data System spherical-harmonics
// tables, "_sha.tab" and similar), the format of the Mars, Venus, Moon and
// Mercury models.
//
// The header is the first line that holds at least eight comma-separated
// fields starting with a number: reference radius (km), GM (km^3/s^2), GM
// uncertainty, degree, order, normalization state (1 = fully normalised),
// reference longitude and latitude. Every later non-empty line is a row
// "n, m, Cbar, Sbar[, sigmas]". No unit conversion; degrees above 10 and
// orders above the header's order are skipped while reading. Every
// coefficient read must be finite, and a header of degree 1 or more needs at
// least one row.
#pragma once

#include <string>

#include "trelline/data_errors.hpp"
#include "trelline/dynamics/forces/gravity/coefficients.hpp"
#include "trelline/result.hpp"

namespace trelline {

struct PdsShaFile {
  // The field of the table at `path`, named after the file stem, or why the
  // file cannot give one. Nothing is kept from a file that fails.
  static Result<GravityField, PdsShaError> read(const std::string& path);
};

}  // namespace trelline
