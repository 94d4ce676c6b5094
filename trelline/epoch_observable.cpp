/*
 * Predicts what one observer sees at one epoch: the light-time corrected state, its direction on
 * the sky and, when the trajectory carries an observable handle, partials and covariances. A
 * context is built once per orbit and read by each per-epoch call, which selects its observer by
 * index. The context points at the trajectory, the kernels and the observers without owning them,
 * so they must outlive it. The light-time solution comes first because the sky coordinates and
 * their derivatives are evaluated on its aberrated state.
 */
#include "trelline/epoch_observable.hpp"

#include "trelline/coordinates/elements.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/light_time_geometry.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/trajectory.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

ObservableContext ObservableContext::make(std::span<const Observer> observers, const OrbitTrajectory& trajectory,
                                          const SPKSet& spk, Frame integration, const EphemerisConfig& config,
                                          Frame orbit_frame, const std::optional<Matrix6>& covariance,
                                          bool want_hessians) {
  ObservableContext c;
  c.observers = observers;
  c.trajectory = &trajectory;
  c.spk = &spk;
  c.integration_ecliptic = integration == Frame::EclipticJ2000;
  c.max_light_time_iterations = config.max_light_time_iterations;
  c.light_time_tolerance_days = config.light_time_tolerance_days;
  c.orbit_frame = orbit_frame;
  c.covariance = covariance;
  // These blocks depend on the two frames alone, so they are computed here instead of at each
  // epoch.
  const FrameBlocks blocks = frame_blocks(orbit_frame, integration);
  c.r1 = blocks.to_integration;
  c.r2 = blocks.to_icrf;
  c.want_hessians = want_hessians;
  return c;
}

Result<EpochObservable, EphemerisGenerationError> optical_observable_at_epoch(const ObservableContext& c,
                                                                              std::size_t index) {
  if (index >= c.observers.size()) {
    // A bad index is a caller's mistake and throws, while a failed light-time solution is returned
    // as an error value.
    throw FatalError(
        text::format("index out of bounds: the len is {} but the index is {}", c.observers.size(), index));
  }
  const Observer& o = c.observers[index];
  const Frame integration = c.integration_ecliptic ? Frame::EclipticJ2000 : Frame::ICRF;
  const double t = o.coordinates.t.mjd_tdb();

  auto lt = ephemeris_detail::solve_light_time(c.trajectory->plain, *c.spk, integration, o.position(), t,
                                               c.max_light_time_iterations, c.light_time_tolerance_days);
  if (!lt.ok()) return err(std::move(lt).error());

  EpochObservable e;
  e.aberrated_state = lt->aberrated;
  e.light_time = lt->tau;
  const CartesianCoordinates topo = topocentric_from_aberrated(e.aberrated_state, o);
  e.topocentric = cartesian_to_spherical(topo);

  // Without this handle the result keeps only the light time, the states and the sky coordinates,
  // plus Hessians if requested.
  if (const ObservableTrajectory* h = c.trajectory->observable.get()) {
    const Matrix6 j = observable_state_jacobian(topo);
    e.parameter_partials = h->wide_jacobian_at(t, integration, Origin::ssb());
    // A missing wide Jacobian gives width 0, which takes the six-parameter branch below.
    const unsigned n = e.parameter_partials ? e.parameter_partials->width : 0;
    e.width = n;
    if (const auto cs = h->covariance_and_stm_at(t, integration, Origin::ssb())) {
      e.stm = cs->stm;
      if (n <= 6) {
        // The orbit's own covariance mapped through the transition matrix.
        const SkyCovarianceKind kind = c.covariance ? SkyCovarianceKind::Initial : SkyCovarianceKind::None;
        const SkyPartials sp = sky_covariance_and_partials(c.orbit_frame, integration, topo, cs->stm, kind,
                                                           c.covariance ? *c.covariance : cs->covariance);
        e.observable_jacobian = sp.jacobian;
        e.observable_covariance = sp.covariance;
        if (c.covariance) {
          // Read right to left: orbit frame to integration frame, transition to t, then rotation
          // to ICRF.
          const Matrix6 to_icrf_state = mat6_mul(mat6_mul(c.r2, cs->stm), c.r1);
          e.state_covariance = transform_covariance_6x6(to_icrf_state, *c.covariance);
        }
      } else {
        // A wide run: the handle's covariance at t already holds the solved
        // parameters' share, which a 6x6 P0 cannot express.
        const SkyPartials sp =
            sky_covariance_and_partials(c.orbit_frame, integration, topo, cs->stm, SkyCovarianceKind::Mapped,
                                        cs->covariance);
        e.observable_jacobian = sp.jacobian;
        e.observable_covariance = sp.covariance;
        // This covariance is already at t in the integration frame, so only the rotation to ICRF
        // remains.
        e.state_covariance = transform_covariance_6x6(c.r2, cs->covariance);
      }
    }
    if (e.parameter_partials) {
      const int w = static_cast<int>(n);
      // Chain rule: the wide partials are rotated first, then multiplied by the 6-column Jacobian
      // of the observables. This needs no covariance, so it sits outside that block.
      WideJacobian rows;
      rows.matrix = mat6_times_wide(j, ecliptic_rotation_blocks(c.orbit_frame, integration,
                                                                e.parameter_partials->matrix, w),
                                    w);
      rows.width = n;
      e.observable_partials = rows;
    }
  }
  // Hessians depend on the topocentric state alone, so they are available even without the
  // observable handle.
  if (c.want_hessians) e.hessians = observable_hessians(topo);
  return e;
}

}  // namespace trelline
