#include "trelline/propagation/radar_sensitivity.hpp"

#include <algorithm>

#include "trelline/coordinates/elements.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

SensitivityFrameError SensitivityFrameError::unsupported_frame_transition(Frame from, Frame to) {
  SensitivityFrameError e(Kind::UnsupportedFrameTransition);
  e.from_ = from;
  e.to_ = to;
  return e;
}

SensitivityFrameError SensitivityFrameError::wide_thrust_rotation_unsupported(std::size_t active_width) {
  SensitivityFrameError e(Kind::WideThrustRotationUnsupported);
  e.active_width_ = active_width;
  return e;
}

std::string SensitivityFrameError::to_string() const {
  switch (kind_) {
    case Kind::UnsupportedFrameTransition:
      return text::format(
          "unsupported sensitivity frame transition: {} -> {} (only ICRF <-> EclipticJ2000 is implemented)", from_,
          to_);
    case Kind::WideThrustRotationUnsupported:
      return text::format(
          "wide sensitivity of active width {} carries thrust columns, whose rotation between frames is not "
          "implemented",
          active_width_);
  }
  return "?";
}

namespace {

using Rotation6 = std::array<std::array<double, 6>, 6>;

// diag(R, R) with R the rotation taking ICRF components to EclipticJ2000
// ones (about x by the obliquity), or its transpose for the way back.
Rotation6 state_rotation(Frame from) {
  const double c = kCosObliquity;
  const double s = from == Frame::ICRF ? kSinObliquity : -kSinObliquity;
  const double r[3][3] = {{1.0, 0.0, 0.0}, {0.0, c, s}, {0.0, -s, c}};
  Rotation6 t{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      t[i][j] = r[i][j];
      t[i + 3][j + 3] = r[i][j];
    }
  }
  return t;
}

// T g over all six columns. NOTE: the zero entries of T are multiplied
// too, so a NaN partial spoils every rotated partial of its row instead of
// hiding behind a zero coefficient.
template <std::size_t N>
void rotate_state_columns(const Rotation6& t, std::array<double, N>& row) {
  std::array<double, 6> g{};
  for (std::size_t k = 0; k < 6; ++k) g[k] = row[k];
  for (std::size_t i = 0; i < 6; ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 6; ++k) sum += t[i][k] * g[k];
    row[i] = sum;
  }
}

}  // namespace

Result<RadarSensitivity, SensitivityFrameError> RadarSensitivity::to_frame(Frame target,
                                                                           const Origin& target_origin) const {
  if (target == frame) {
    RadarSensitivity out = *this;
    out.origin = target_origin;
    return out;
  }
  const bool inertial_pair = (frame == Frame::ICRF && target == Frame::EclipticJ2000) ||
                             (frame == Frame::EclipticJ2000 && target == Frame::ICRF);
  if (!inertial_pair) return err(SensitivityFrameError::unsupported_frame_transition(frame, target));

  for (const RadarWideJacobian& w : jacobians_wide) {
    if (w.present && w.width > 17) {
      throw FatalError(text::format("radar sensitivity of orbit {} has a wide entry of width {}, beyond the 17 "
                                    "columns of the wide layout",
                                    text::quoted(orbit_id), w.width));
    }
  }

  const Rotation6 t = state_rotation(frame);
  RadarSensitivity out = *this;
  for (std::optional<RadarJacobian>& j : out.jacobians) {
    if (!j) continue;
    for (auto& row : *j) rotate_state_columns(t, row);
  }
  // Columns 6 to width - 1 (parameters, thrust components included) are
  // copied as they are; the unused slots from the width on are zero.
  for (RadarWideJacobian& w : out.jacobians_wide) {
    if (!w.present) continue;
    for (auto& row : w.rows) {
      rotate_state_columns(t, row);
      for (std::size_t k = std::max<std::size_t>(w.width, 6); k < row.size(); ++k) row[k] = 0.0;
    }
  }
  out.origin = target_origin;
  out.frame = target;
  return out;
}

}  // namespace trelline
