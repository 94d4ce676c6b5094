// Temporary capture by a body: the two-body energy of the object relative to
// the body, E = |w|^2 / 2 - GM / d (au^2/day^2), turning negative ("capture
// start") or back to non-negative ("capture end", an energy of exactly 0
// counting as unbound) between two step ends inside the capture sphere.
// The sphere's radius by capture mode: 0 -> 3 Hill radii, 1 -> 0.3 Hill
// radii, any other -> the close-approach zone radius; a body without a Hill
// radius is never watched in modes 0 and 1. Outside the sphere the energy is
// forgotten, so an object that leaves while bound gets no "capture end" and
// the first step end back inside only records.
//
// Each report carries, when the force model knows the primary (the Earth for
// the Moon, the Sun for every other body) and its GM, the Jacobi constant of
// the object in the restricted three-body problem of primary and body, and
// its values at L1 and L2. For primary and secondary of GMs mu1, mu2 (M =
// mu1 + mu2) with separation dr and relative velocity dv:
//   a = 1 / (2/|dr| - |dv|^2/M), n = sqrt(M / |a|^3);
//   rho, u: the object's position and velocity about the pair's barycentre;
//   L = (rho x u) . (dr x dv)/|dr x dv|;
//   C_J = 2 n L + 2 (mu1/r_p + mu2/r_s) - |u|^2,
// the rotating-frame Jacobi integral written with inertial velocities, r_p
// and r_s the object's distances to primary and secondary. The collinear
// points lie at gamma (in units of a) from the secondary, the roots of
//   L1: g^5 - (3 - m) g^4 + (3 - 2m) g^3 - m g^2 + 2m g - m = 0,
//   L2: g^5 + (3 - m) g^4 + (3 - 2m) g^3 - m g^2 - 2m g - m = 0,
// m = mu2/M, by Newton from cbrt(m/3); at a point x on the axis (primary at
// -m, secondary at 1 - m) C = n^2 a^2 (x^2 + 2(1 - m)/|x + m| + 2m/|x - 1 + m|).
#pragma once

#include <array>
#include <limits>
#include <utility>

#include "trelline/events/system.hpp"

namespace trelline::events::detectors::capture {

// One body of the restricted problem: position (au) and velocity (au/day)
// about any common origin, GM (au^3/day^2).
struct JacobiBody {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  double gm = 0.0;
};

struct JacobiConstant {
  double constant = 0.0;            // au^2/day^2
  double mean_motion = 0.0;         // rad/day
  double distance_primary = 0.0;    // au
  double distance_secondary = 0.0;  // au
  double angular_momentum = 0.0;    // along the pair's orbit normal, au^2/day
};

JacobiConstant jacobi_constant(const std::array<double, 3>& position, const std::array<double, 3>& velocity,
                               const JacobiBody& primary, const JacobiBody& secondary);

// gamma_1 and gamma_2 of the mass ratio m.
std::pair<double, double> collinear_distances(double mass_ratio);

// The Jacobi constants (au^2/day^2) at L1 and L2.
std::pair<double, double> jacobi_constants_l1_l2(const JacobiBody& primary, const JacobiBody& secondary);

struct CaptureState : DetectorState {
  CaptureState() : DetectorState(type_id_of()) {}
  static StateTypeId type_id_of() {
    static const char tag = 0;
    return &tag;
  }
  double previous_energy = std::numeric_limits<double>::quiet_NaN();  // au^2/day^2
  bool warned = false;  // the missing-GM line has been printed
};

template <class T>
class Capture final : public EventDetector<T> {
 public:
  Capture(BodyDescriptor body, std::uint8_t capture_radius_mode)
      : body_(std::move(body)), mode_(capture_radius_mode) {}

  std::string_view type_name() const override { return "trelline::events::detectors::capture::Capture"; }
  EventTarget target() const override { return EventTarget::of_body(body_.origin); }
  void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) override;
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<CaptureState>(); }
  std::optional<QuietZone> quiet_zone() const override;
  StateTypeId state_type_id() const override { return CaptureState::type_id_of(); }

  const BodyDescriptor& body() const { return body_; }
  std::uint8_t capture_radius_mode() const { return mode_; }

 private:
  // The radius of the watched sphere by mode (see the file comment); none
  // for a body that is never watched.
  std::optional<double> watch_radius() const;

  BodyDescriptor body_;
  std::uint8_t mode_;
};

#define TRELLINE_DECLARE_CAPTURE(T) extern template class Capture<T>;
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_CAPTURE)
#undef TRELLINE_DECLARE_CAPTURE

}  // namespace trelline::events::detectors::capture
