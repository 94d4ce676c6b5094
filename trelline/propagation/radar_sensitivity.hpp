// The partials of predicted radar observables (two-way delay and Doppler
// shift) with respect to an orbit's state, one entry per epoch of a
// transmitter-receiver pair, and their change of frame.
//
// For a state rotated by R (x' = R x, R orthogonal), the gradient of any
// observable f transforms as grad' f = R grad f, since f(x) = f(R^T x').
// The six state partials of a row therefore rotate with diag(R, R); the
// partials with respect to solved parameters are left as they are, because
// each parameter keeps the frame it was defined in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Row 0 the delay, row 1 the Doppler shift; columns x, y, z, vx, vy, vz.
using RadarJacobian = std::array<std::array<double, 6>, 2>;

// The same two rows over the wide layout: columns 0 to 5 the state, 6 to
// width - 1 the solved parameters, the rest zero. width is at most 17.
struct RadarWideJacobian {
  bool present = false;
  std::array<std::array<double, 17>, 2> rows{};
  std::size_t width = 0;
  bool operator==(const RadarWideJacobian&) const = default;
};

class SensitivityFrameError {
 public:
  enum class Kind : std::uint8_t { UnsupportedFrameTransition = 0, WideThrustRotationUnsupported = 1 };

  static SensitivityFrameError unsupported_frame_transition(Frame from, Frame to);
  // Rotating thrust columns is not implemented; to_frame copies them and
  // never returns this kind.
  static SensitivityFrameError wide_thrust_rotation_unsupported(std::size_t active_width);

  Kind kind() const { return kind_; }
  Frame from() const { return from_; }
  Frame to() const { return to_; }
  std::size_t active_width() const { return active_width_; }
  std::string to_string() const;

 private:
  explicit SensitivityFrameError(Kind k) : kind_(k) {}
  Kind kind_;
  Frame from_ = Frame::ICRF;
  Frame to_ = Frame::ICRF;
  std::size_t active_width_ = 0;
};

struct RadarSensitivity {
  std::string orbit_id;
  std::string transmitter;  // station code
  std::string receiver;     // station code
  std::vector<double> epochs;  // MJD TDB
  std::vector<std::optional<RadarJacobian>> jacobians;  // one per epoch
  std::vector<RadarWideJacobian> jacobians_wide;         // one per epoch
  std::optional<std::string> object_id;
  Origin origin = Origin::ssb();  // centre of the state the partials refer to
  Frame frame = Frame::ICRF;      // frame of that state

  // A copy expressed in `target` and labelled with `target_origin`. The
  // origin is a label only: re-centring shifts the state by the new
  // centre's own state, which does not depend on the object's. The
  // same frame changes only the origin; ICRF and EclipticJ2000 exchange by
  // the J2000 obliquity rotation; every other change is refused. A present
  // wide entry wider than 17 columns is a violated invariant (FatalError).
  Result<RadarSensitivity, SensitivityFrameError> to_frame(Frame target, const Origin& target_origin) const;

  bool operator==(const RadarSensitivity&) const = default;
};

}  // namespace trelline
