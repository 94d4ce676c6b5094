// Reference figures of the bodies whose surfaces event geometry is measured
// against: the Earth's WGS84 ellipsoid and the IAU 2015 lunar sphere, with
// the frames of their orientation kernels.
//
// An ellipsoid of revolution with equatorial radius a (km) and flattening f
// has polar radius b = a (1 - f), first eccentricity squared
// e2 = f (2 - f) and second eccentricity squared ep2 = e2 / (1 - e2). The
// constants below are those values as published, not recomputed, so that
// every figure derived from them agrees with other users of the same
// ellipsoid to the last bit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/mod.hpp"

namespace trelline {

struct Ellipsoid {
  std::string_view name;  // "WGS84", "IAU2015"
  double a = 0.0;         // equatorial radius, km
  double f = 0.0;         // flattening
  double b = 0.0;         // polar radius, km
  double e2 = 0.0;        // first eccentricity squared
  double ep2 = 0.0;       // second eccentricity squared

  // The World Geodetic System 1984 ellipsoid (a = 6378.137 km,
  // 1/f = 298.257223563).
  static Ellipsoid wgs84();
  // The IAU 2015 mean lunar sphere (a = b = 1737.4 km).
  static Ellipsoid moon_iau2015();
};

// The constant rotation from the lunar principal-axis frame of the lunar
// orientation kernels to the mean-Earth/polar-axis frame in which lunar
// latitudes and longitudes are given (row-major, applied to column vectors).
Rotation3 moon_pa_to_me_rotation();

// The shape and orientation frames of one body with a reference figure.
struct BodyShapeModel {
  Origin body;
  Ellipsoid (*ellipsoid)() = nullptr;
  double reference_radius_km = 0.0;  // scales distances near the body
  // Applied to vectors in the kernel's body frame; null when there is none.
  Rotation3 (*fixed_rotation)() = nullptr;
  std::int32_t frame_id = 0;            // body-fixed frame of the kernel
  std::int32_t reference_frame_id = 0;  // frame the kernel's angles refer to
};

// The Earth: ITRF93 (3000) relative to the J2000 ecliptic (17). The Moon:
// its principal axes (31008) relative to J2000 (1), turned to mean Earth.
inline constexpr std::array<BodyShapeModel, 2> BODY_SHAPE_MODELS = {{
    {Origin::earth(), &Ellipsoid::wgs84, 6378.137, nullptr, 3000, 17},
    {Origin::moon(), &Ellipsoid::moon_iau2015, 1737.4, &moon_pa_to_me_rotation, 31008, 1},
}};

// The row of `body`, or null for a body without a reference figure.
const BodyShapeModel* body_shape_model(const Origin& body);

}  // namespace trelline
