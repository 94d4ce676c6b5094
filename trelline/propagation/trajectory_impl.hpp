// The operations of the observer handle over Jet1<N>; each width is
// instantiated in a translation unit of its own (first_order_width_*.cpp).
//
// The observable of one observation: the caller has converged the light
// time for the nominal orbit in plain doubles. The jet trajectory is
// evaluated at the emission epoch that light time gives, its values kept,
// and the partials corrected for the emission epoch's own dependence on
// the parameters by expanding the light-time equation about the nominal
// solution. The expansion is written to second order; over first-order jets
// the second-order terms are products of zero-valued jets and vanish, so the
// partials are the first-order light-time corrected ones.
#pragma once

#include <cmath>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/observers/spherical.hpp"
#include "trelline/propagation/first_order_rows.hpp"
#include "trelline/propagation/trajectory.hpp"

namespace trelline {

namespace observable_detail {

// The speed of light (au/day).
inline constexpr double kLightSpeed = 173.1446326742403;

template <class J>
using Vec3J = std::array<J, 3>;

// The partials of a jet with a zero value.
template <class J>
J derivative_part(const J& x) {
  // Keeping the partials but zeroing the value lets the expansion multiply small displacements: a
  // product of two such jets has zero value and zero first partials.
  J d = x;
  d.c[0] = 0.0;
  return d;
}

template <class J>
J plain_dot_jet_vector(const std::array<double, 3>& u, const Vec3J<J>& v) {
  return v[0] * u[0] + v[1] * u[1] + v[2] * u[2];
}

// (|w|^2 - (w.u)^2) / (2R): the second-order growth of a distance R along
// u when its end moves by w.
template <class J>
J norm_second_order_term(const std::array<double, 3>& u, const Vec3J<J>& w, double r) {
  // Only the part of w across u counts, since motion along u is already in the first-order term.
  // With u = (1,0,0), w = (0,0.2,0) and r = 2 this gives 0.04 * 0.25 = 0.01, against an exact
  // growth of sqrt(4.04) - 2 = 0.009975. r must not be zero.
  const J ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  const J wu = plain_dot_jet_vector(u, w);
  return (ww - wu * wu) * (0.5 / r);
}

// The object's state at the emission epoch with its partials, and the
// nominal acceleration, all barycentric ICRF.
template <class J>
struct EmissionState {
  Vec3J<J> r, v, a;
};

template <class J>
void rotate_ecliptic_to_icrf(Vec3J<J>& x) {
  // Both new components are formed from the old ones before either is stored. The x axis is shared
  // by the two frames, so x[0] stays; the ecliptic pole (0,0,1) becomes (0, -kSinObliquity,
  // kCosObliquity).
  const J y = x[1] * kCosObliquity - x[2] * kSinObliquity;
  const J z = x[1] * kSinObliquity + x[2] * kCosObliquity;
  x[1] = y;
  x[2] = z;
}

// One leg of the light-time correction toward a station at p: the emission
// epoch's shift (first-order part and total) and the corrected state.
template <class J>
struct LegCorrection {
  J first;  // the first-order shift, value zero
  J shift;  // first and second order
  Vec3J<J> position, velocity;
};

// The unit vector from a station at p to the object's nominal position r,
// and the distance.
struct LineOfSight {
  std::array<double, 3> u;
  double range;
};

template <class J>
LineOfSight line_of_sight(const Vec3J<J>& r, const std::array<double, 3>& p) {
  // Only the jets' values enter, so the direction and distance are plain constants of the
  // expansion and the partials come in through dr. The station must not coincide with the object,
  // as a zero range has no direction.
  const std::array<double, 3> rho = {r[0].c[0] - p[0], r[1].c[0] - p[1], r[2].c[0] - p[2]};
  const double range = std::sqrt(rho[0] * rho[0] + rho[1] * rho[1] + rho[2] * rho[2]);
  return {{rho[0] / range, rho[1] / range, rho[2] / range}, range};
}

template <class J>
LegCorrection<J> correct_leg(const EmissionState<J>& s, const std::array<double, 3>& v0,
                             const std::array<double, 3>& a0, const Vec3J<J>& dr, const Vec3J<J>& dv,
                             const std::array<double, 3>& p) {
  const auto [u, range] = line_of_sight(s.r, p);
  // Emission later by d lengthens the leg by d * (u.v0) and leaves c * d less light path, so the
  // balance c * d + u.dr + d * (u.v0) = 0 gives d = -(u.dr) / e. For u.v0 = 0.01 au/day, e is
  // about 173.155, and a partial u.dr of 1 au moves emission by about -0.005775 day.
  const double e = kLightSpeed + (u[0] * v0[0] + u[1] * v0[1] + u[2] * v0[2]);
  const double ua = u[0] * a0[0] + u[1] * a0[1] + u[2] * a0[2];
  LegCorrection<J> out;
  out.first = -plain_dot_jet_vector(u, dr) / e;
  const J& d1 = out.first;
  Vec3J<J> w;
  // w is the object's full first-order displacement: the change of orbit at a fixed epoch plus the
  // motion during the shifted time.
  for (int k = 0; k < 3; ++k) w[k] = dr[k] + d1 * v0[k];
  const J second = -((d1 * d1) * (0.5 * ua) + d1 * plain_dot_jet_vector(u, dv) + norm_second_order_term(u, w, range)) / e;
  out.shift = d1 + second;
  const J& d = out.shift;
  const J half_d2 = (d * d) * 0.5;
  // The shift has value zero, so position and velocity keep their nominal values and only their
  // partials change. To first order the position's partials become dr + d1 * v0 and the velocity's
  // dv + d1 * a0.
  for (int k = 0; k < 3; ++k) {
    out.position[k] = s.r[k] + d * v0[k] + half_d2 * a0[k];
    out.velocity[k] = s.v[k] + d * a0[k];
  }
  return out;
}


// The gradient's state columns re-expressed in the frame the initial
// state was given in.
inline void rotate_gradient_state_columns(std::array<double, 17>& g, Frame parameter, Frame integration) {
  // The state maps from parameter to integration frame by a rotation about x, and the gradient
  // takes the transpose of it. The sign of s selects the direction; equal frames leave the
  // gradient as it is.
  double c = 1.0, s = 0.0;
  if (parameter == Frame::EclipticJ2000 && integration == Frame::ICRF) {
    s = kSinObliquity;
  } else if (parameter == Frame::ICRF && integration == Frame::EclipticJ2000) {
    s = -kSinObliquity;
  } else {
    return;
  }
  c = kCosObliquity;
  // Bases 1 and 4 are the (y, z) and (vy, vz) pairs. The x and vx columns lie on the rotation
  // axis, and columns from 6 on belong to parameters other than the state, so neither changes.
  // With s = kSinObliquity, a pair (1, 0) becomes (c, -s).
  for (int base : {1, 4}) {
    const double gy = g[base], gz = g[base + 1];
    g[base] = gy * c + gz * s;
    g[base + 1] = -gy * s + gz * c;
  }
}

}  // namespace observable_detail

// The base class is initialised before the members, so t_first() and t_last() are read from the
// argument while it still holds its segments; the move into trajectory_ comes afterwards. The
// covariance is kept twice, padded in the base for callers that don't know N and as N x N here.
template <int N>
FirstOrderTrajectory<N>::FirstOrderTrajectory(DenseTrajectory<Jet> trajectory, TrajectoryFrame frame,
                                              std::shared_ptr<const DynamicalSystem> ephemeris,
                                              const Covariance& covariance, const SystemKey& key)
    : ObservableTrajectory(N, std::move(frame), std::move(ephemeris), trajectory.t_first(), trajectory.t_last(), key,
                           [&] {
                             PaddedCovariance p;
                             p.width = N;
                             for (int i = 0; i < N; ++i) {
                               for (int j = 0; j < N; ++j) p.matrix[i][j] = covariance[i][j];
                             }
                             return p;
                           }()),
      trajectory_(std::move(trajectory)),
      covariance_(covariance) {}

template <int N>
std::optional<CovarianceAndStm> FirstOrderTrajectory<N>::covariance_and_stm_at(double epoch, Frame frame,
                                                                               const Origin& origin) const {
  const auto state = trajectory_.state_at(epoch, frame, origin);
  if (!state) return std::nullopt;
  // The covariance stored at construction is mapped through the partials of the interpolated
  // state, so no integration is repeated.
  const FirstOrderRow<N> row = first_order_rows<N>(*state, covariance_);
  return CovarianceAndStm{row.covariance, row.stm};
}

template <int N>
std::optional<WideJacobian> FirstOrderTrajectory<N>::wide_jacobian_at(double epoch, Frame frame,
                                                                       const Origin& origin) const {
  const auto state = trajectory_.state_at(epoch, frame, origin);
  if (!state) return std::nullopt;
  const FirstOrderRow<N> row = first_order_rows<N>(*state, covariance_);
  WideJacobian out;
  // Readers must use width to tell the N filled columns from the padding after them.
  out.width = N;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < N; ++j) out.matrix[i][j] = row.jacobian[i][j];
  }
  return out;
}

template <int N>
std::optional<DifferentiableObservable> FirstOrderTrajectory<N>::observable(Frame integration, Frame parameter,
                                                                            const Origin& origin,
                                                                            const SPKSet& spk,
                                                                            const ObservationGeometry& geometry) const {
  using namespace observable_detail;
  using J = Jet;
  // One of the two pointers is null. A null optical is taken to mean radar from here on, so
  // geometry.kind must hold one of these two.
  const auto* optical = std::get_if<ObservationGeometry::Optical>(&geometry.kind);
  const auto* radar = std::get_if<ObservationGeometry::Radar>(&geometry.kind);

  // t_obs is set and used for optical observations only. The emission epoch goes back by the down
  // leg alone: reception at 60000.0 with 0.005 day of light time gives 59999.995.
  double t_obs = 0.0, t_e;
  if (optical != nullptr) {
    t_obs = optical->observer.coordinates.t.mjd_tdb();
    t_e = t_obs - optical->light_time;
  } else {
    t_e = radar->receive_epoch - radar->down_light_time;
  }
  // Coverage is tested at the emission epoch, not the observation epoch, so an observation just
  // after the run's end can still be evaluated.
  const auto at = trajectory_.locate(t_e);
  if (!at) return std::nullopt;

  EmissionState<J> s;
  s.r = at->segment->position_at(at->theta);
  s.v = at->segment->velocity_at(at->theta);
  s.a = at->segment->acceleration_at(at->theta);
  // A segment with a central body is relative to it, so the body's barycentric motion is added
  // here. Only the values change: at a fixed epoch the body's state doesn't depend on the jet
  // variables. Its velocity and acceleration matter because v0 and a0 below must be barycentric
  // for the light-time expansion.
  if (const std::optional<Origin>& body = at->segment->central_body()) {
    const std::int32_t id = body->naif_id();
    const std::uint8_t code = integration == Frame::EclipticJ2000 ? 1 : 0;
    const BodyState b = body_state(spk, id, 0, code, t_e);
    const auto acc = body_barycentric_acceleration(spk, *ephemeris()->gm, id, integration, t_e);
    // An empty result is kept for an epoch that is not covered; missing body data is an error and
    // throws.
    if (!acc.ok()) throw FatalError(jet_state_and_rate_at_ssb_error(id, t_e, acc.error().to_string()));
    for (int k = 0; k < 3; ++k) {
      s.r[k].c[0] += b[k];
      s.v[k].c[0] += b[3 + k];
      s.a[k].c[0] += acc->acceleration[k];
    }
  }
  // This has to follow the body offset, which was requested in the integration frame. It turns the
  // components of the state, while the gradient columns still refer to integration-frame variables
  // until the end of the function.
  if (integration == Frame::EclipticJ2000) {
    rotate_ecliptic_to_icrf(s.r);
    rotate_ecliptic_to_icrf(s.v);
    rotate_ecliptic_to_icrf(s.a);
  }
  // Taken after the offset and the rotation, so that they share the frame and origin of the
  // station vectors.
  const std::array<double, 3> v0 = {s.v[0].c[0], s.v[1].c[0], s.v[2].c[0]};
  const std::array<double, 3> a0 = {s.a[0].c[0], s.a[1].c[0], s.a[2].c[0]};
  Vec3J<J> dr, dv;
  for (int k = 0; k < 3; ++k) {
    dr[k] = derivative_part(s.r[k]);
    dv[k] = derivative_part(s.v[k]);
  }

  DifferentiableObservable out;
  out.width = N;
  out.epoch = t_e;
  if (optical != nullptr) {
    const Observer& o = optical->observer;
    require_barycentric_icrf("Observer::position", o.coordinates);
    const LegCorrection<J> leg = correct_leg(s, v0, a0, dr, dv, {o.coordinates.x, o.coordinates.y, o.coordinates.z});
    CartesianCoordinatesT<J> corrected;
    // The epoch stays the nominal one, because the shift has value zero and lives only in the
    // partials.
    corrected.t = Epoch::from_mjd_tdb(t_e);
    corrected.origin = origin;
    corrected.frame = Frame::ICRF;
    corrected.x = leg.position[0];
    corrected.y = leg.position[1];
    corrected.z = leg.position[2];
    corrected.vx = leg.velocity[0];
    corrected.vy = leg.velocity[1];
    corrected.vz = leg.velocity[2];
    const auto sky = cartesian_to_spherical_jet(topocentric_from_aberrated(corrected, o));
    // The rates are reported without partials, so they are computed in plain doubles from the same
    // nominal state.
    CartesianCoordinates geometric;
    geometric.t = corrected.t;
    geometric.origin = origin;
    geometric.frame = Frame::ICRF;
    geometric.x = s.r[0].c[0];
    geometric.y = s.r[1].c[0];
    geometric.z = s.r[2].c[0];
    geometric.vx = v0[0];
    geometric.vy = v0[1];
    geometric.vz = v0[2];
    const SphericalCoordinates g = cartesian_to_spherical(topocentric_from_aberrated(geometric, o));
    out.rates = std::array<double, 2>{g.lon_dot, g.lat_dot};
    out.timing = OpticalTiming{optical->light_time, t_obs};
    out.values = {sky.lon.c[0], sky.lat.c[0]};
    // In a jet c[0] is the value and c[1 + j] the partial by variable j, hence the offset of one.
    for (int j = 0; j < N; ++j) {
      out.gradients[0][j] = sky.lon.c[1 + j];
      out.gradients[1][j] = sky.lat.c[1 + j];
    }
  } else {
    const ObservationGeometry::Radar& g = *radar;
    const LegCorrection<J> down = correct_leg(s, v0, a0, dr, dv, g.receiver_position);
    const J& d1 = down.first;
    const std::array<double, 3>& pt = g.transmitter_position;
    const std::array<double, 3>& vt = g.transmitter_velocity;
    const std::array<double, 3>& at_ = g.transmitter_acceleration;
    const std::array<double, 3>& jt = g.transmitter_jerk;
    const auto [u, range] = line_of_sight(s.r, pt);
    // The sign is opposite to that in the down leg: here the unknown is the up leg's light time,
    // and lengthening it moves transmission earlier, which takes the transmitter back along vt.
    const double d = kLightSpeed - (u[0] * vt[0] + u[1] * vt[1] + u[2] * vt[2]);
    const double u_rel_v =
        u[0] * (v0[0] - vt[0]) + u[1] * (v0[1] - vt[1]) + u[2] * (v0[2] - vt[2]);
    const double ua = u[0] * a0[0] + u[1] * a0[1] + u[2] * a0[2];
    const double uat = u[0] * at_[0] + u[1] * at_[1] + u[2] * at_[2];
    // The full down-leg shift is used, so its second-order part also reaches the up leg; the
    // quadratic terms in up2 need only the first-order shifts.
    const J up1 = (plain_dot_jet_vector(u, dr) + down.shift * u_rel_v) / d;
    const J transmit1 = d1 - up1;
    Vec3J<J> w;
    // The up leg changes with the object's displacement relative to the transmitter, whose own
    // epoch moves by transmit1.
    for (int k = 0; k < 3; ++k) w[k] = dr[k] + d1 * v0[k] - transmit1 * vt[k];
    const J up2 = (d1 * plain_dot_jet_vector(u, dv) + (d1 * d1) * (0.5 * ua) - (transmit1 * transmit1) * (0.5 * uat) +
                   norm_second_order_term(u, w, range)) /
                  d;
    // Transmission moves with the bounce epoch, less the growth of the up leg.
    const J transmit = down.shift - (up1 + up2);
    const J half_t2 = (transmit * transmit) * 0.5;
    JetState<J> bounce, transmitter, receiver;
    JetPosition<J> sun;
    for (int k = 0; k < 3; ++k) {
      bounce[k] = down.position[k];
      bounce[3 + k] = down.velocity[k];
      // The transmitter is carried along its path to the shifted transmit epoch. The receiver and
      // the Sun enter as constants without partials; the receive epoch is the fixed end of the
      // light path.
      transmitter[k] = J(pt[k]) + transmit * vt[k] + half_t2 * at_[k];
      transmitter[3 + k] = J(vt[k]) + transmit * at_[k] + half_t2 * jt[k];
      receiver[k] = J(g.receiver_position[k]);
      receiver[3 + k] = J(g.receiver_velocity[k]);
      sun[k] = J(g.sun_position[k]);
    }
    const RadarObservables<J> echo = light_time_geometry(g.frequency, bounce, transmitter, receiver, sun);
    out.timing = RadarTiming{g.up_light_time, g.down_light_time, g.transmit_epoch, g.receive_epoch};
    out.values = {echo.delay.c[0], echo.doppler.c[0]};
    for (int j = 0; j < N; ++j) {
      out.gradients[0][j] = echo.delay.c[1 + j];
      out.gradients[1][j] = echo.doppler.c[1 + j];
    }
  }
  // Both branches leave state columns by integration-frame variables, so one rotation for each
  // observable finishes the chain rule.
  rotate_gradient_state_columns(out.gradients[0], parameter, integration);
  rotate_gradient_state_columns(out.gradients[1], parameter, integration);
  return out;
}

}  // namespace trelline
