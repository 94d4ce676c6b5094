/*
 * Returns fixed figure constants and looks up a body's table row, whose function pointers lead
 * back to the functions here.
 */
#include "trelline/observers/ellipsoid.hpp"

namespace trelline {

Ellipsoid Ellipsoid::wgs84() {
  return Ellipsoid{"WGS84", 6378.137, 0.0033528106647474805, 6356.752314245179, 0.0066943799901413165,
                   0.006739496742276434};
}

Ellipsoid Ellipsoid::moon_iau2015() { return Ellipsoid{"IAU2015", 1737.4, 0.0, 1737.4, 0.0, 0.0}; }

Rotation3 moon_pa_to_me_rotation() {
  // Leaving this turn out would displace a surface point on the x axis by about 0.88 km (1737.4 ×
  // 0.000504).
  return {{{0.9999998731138765, -0.00032895865791419384, 0.00038152120821145725},
           {0.0003289591969874854, 0.9999999458920105, -1.3502060036227023e-06},
           {-0.00038152074340615683, 1.4757107425872326e-06, 0.9999999272198697}}};
}

const BodyShapeModel* body_shape_model(const Origin& body) {
  for (const BodyShapeModel& m : BODY_SHAPE_MODELS) {
    // Points into the static table, so the caller must not free it.
    if (m.body == body) return &m;
  }
  return nullptr;
}

}  // namespace trelline
