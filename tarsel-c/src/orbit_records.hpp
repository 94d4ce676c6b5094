// Conversions between the C orbit and state records and the engine's
// coordinate and orbit values. Angles cross the boundary in degrees; the
// engine works in radians, and each conversion that hands elements to the
// engine's element conversions says which unit it leaves them in.
//
// Angular elements: Keplerian 2-5 (i, node, argument of periapsis, M),
// cometary 2-4 (i, node, argument of periapsis), spherical 1, 2, 4, 5 (lon,
// lat and their rates). Rows in, they are multiplied by pi/180 together with
// their covariance rows and columns, the rows of the A1..A3 cross block that
// belong to them and the matching state components of the wide carrier; a
// batch out is multiplied by 180/pi the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel.h"
#include "trelline/coordinates/mod.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// The origin of a NAIF id a C record may carry: 0, 10, 199, 299, 399, 301,
// 4..9, or an asteroid 2000001..2999999. Empty for anything else.
std::optional<trelline::Origin> origin_from_naif(std::int32_t id);

// A C state as engine coordinates: epoch on TDB, elements and covariance
// copied unchanged (angles stay in degrees), no extended covariance. Unknown
// frame, origin or representation codes are InvalidArgument errors, checked
// in that order.
trelline::Result<trelline::Coordinates, trelline::EngineError> state_from_c(const TarselState& state);
// The same into `out`, which is left untouched on failure: a batch converts
// its rows through one value instead of a copy out of a Result per row.
std::optional<trelline::EngineError> state_from_c(const TarselState& state, trelline::Coordinates& out);

// Engine coordinates as a C state: epoch as MJD TDB, elements and covariance
// copied unchanged, non_grav_cross left zero. An observatory origin, which
// has no NAIF id, is an InvalidArgument error.
trelline::Result<TarselState, trelline::EngineError> state_to_c(const trelline::Coordinates& coords);
// The same into `out`, which is left untouched on failure.
std::optional<trelline::EngineError> state_to_c(const trelline::Coordinates& coords, TarselState& out);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);

// --- rows in -----------------------------------------------------------------
//
// Each row goes through the same steps, in this order, and the first failing
// row ends the conversion with nothing but the message: its identifiers; the
// state; the assembly (A1..A3 cross block, wide carrier, degrees to radians,
// one representation for the whole batch, taken from the first row); the
// Marsden block; the photometry (writer and ephemeris forms only); the thrust
// arcs; the radiation pressure. The forms differ in where the identifiers come
// from and in how a message names the row: "orbit <i>: <message>" except in
// the determination form. An engine error is shown by its message.
//
// The forms over arrays of rows yield nothing for a count of 0 (an engine
// batch holds at least one orbit); their rows must be valid when count > 0.

// Orbit files: identifiers from the batch's orbit_ids (each must be non-null
// and UTF-8) and object_ids (the array and each entry may be null), both
// stored in the batch. A null `orbits` or `orbit_ids` array is refused when
// count > 0.
trelline::Result<std::optional<trelline::Orbits>, std::string> orbits_from_c_writer(const TarselOrbitBatch& batch);

// Determination of one object: the identifier is the caller's. A failing state
// reads "orbit conversion: <message>", a failing assembly "orbit push:
// <message>"; thrust and radiation-pressure messages are not prefixed.
// Photometry is not read.
trelline::Result<trelline::Orbits, std::string> orbit_from_c_determination(const TarselOrbit& row,
                                                                           std::string orbit_id);

// Impact probabilities: identifiers "orbit_<i>"; photometry is not read.
trelline::Result<std::optional<trelline::Orbits>, std::string> orbits_from_c_impact(const TarselOrbit* rows,
                                                                                    std::size_t count);

// Ephemerides: identifiers "orbit_<i>"; photometry is read.
trelline::Result<std::optional<trelline::Orbits>, std::string> orbits_from_c_ephemeris(const TarselOrbit* rows,
                                                                                       std::size_t count);

// Propagation: the rows' own orbit_id (else "orbit_<i>") and object_id (else
// ""), decoded with invalid UTF-8 replaced by U+FFFD. The object identifiers
// come back beside the batch, one per row, and are not stored in it.
// Photometry is not read.
struct PropagationOrbits {
  std::optional<trelline::Orbits> orbits;
  std::vector<std::string> orbit_ids;
  std::vector<std::string> object_ids;
};
trelline::Result<PropagationOrbits, std::string> orbits_from_c_propagation(const TarselOrbit* rows,
                                                                           std::size_t count);

// --- batch out ---------------------------------------------------------------

// An engine batch as a library-allocated C batch: the row array, both string
// arrays, every string and every wide array are malloc'ed; thrust is not
// exported (null arrays), nor are the rows' own identifier fields (null). An
// identifier holding a NUL byte is written as "". On failure nothing stays
// allocated and only the message comes back. Release with
// release_orbit_batch.
trelline::Result<TarselOrbitBatch, std::string> orbit_batch_to_c(const trelline::Orbits& orbits);
// The same, with no batch giving the empty C batch (null pointers, count 0).
trelline::Result<TarselOrbitBatch, std::string> orbit_batch_to_c(const std::optional<trelline::Orbits>& orbits);

// Frees every string, both string arrays, every row's wide arrays and the row
// array of a library-allocated batch, then nulls the pointers and zeroes the
// count, so a second call does nothing.
void release_orbit_batch(TarselOrbitBatch& batch) noexcept;

}  // namespace tarsel::capi
