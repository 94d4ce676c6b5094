// Rows after an impact. A caller asks for states at every target epoch,
// also after the object has hit a body; such rows hold the impact point
// carried along with the body (it rotates with the body where the body's
// orientation is known), with the uncertainty frozen at the last row before
// the impact.
#include <cmath>

#include "trelline/coordinates/body_orientation.hpp"
#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/propagation/batch_steps.hpp"

namespace trelline {

namespace {

constexpr double kSecondsInDay = 86400.0;
// Half the span of the central difference that gives a body-fixed point's
// velocity from the orientation model: small against every rotation period
// (Mars' 1.03 days gives a relative truncation error near 1e-7), large
// enough that rounding stays near 1e-12 of the position.
constexpr double kRotationDifferenceDays = 1e-4;

using Vec3d = std::array<double, 3>;

// Equatorial (ICRF) to the system frame, position and velocity alike: the
// ephemeris is equatorial, the rows are in the integration frame.
State6 equatorial_to_frame(State6 s, Frame frame) {
  if (frame == Frame::EclipticJ2000) rotate_icrf_to_ecliptic(s);
  return s;
}
Vec3d frame_to_equatorial(const Vec3d& v, Frame frame) {
  if (frame != Frame::EclipticJ2000) return v;
  const double c = kCosObliquity, e = kSinObliquity;
  return {v[0], v[1] * c - v[2] * e, v[1] * e + v[2] * c};
}

Vec3d apply(const Rotation3& m, const Vec3d& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
Vec3d apply_transposed(const Rotation3& m, const Vec3d& v) {
  return {m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2], m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
          m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2]};
}

// Only frames with a constant rotation from the equator have a meaning for
// the ephemeris states here; the systems of the other frames keep the
// state at impact.
bool frame_supported(Frame frame) { return frame == Frame::ICRF || frame == Frame::EclipticJ2000; }

struct ImpactSite {
  double t = 0.0;  // MJD TDB
  Origin body;
  State6 at_impact{};  // barycentric, integration frame, au and au/day
  // Earth impacts: the Earth-fixed point (km). Other bodies: the body-fixed
  // point (au) in the frame of their orientation model.
  std::optional<Vec3d> earth_fixed_km;
  std::optional<Vec3d> body_fixed_au;
};

Result<State6, PropagationError> barycentric_body_state(const DynamicalSystem& system, const Origin& body, double t) {
  const auto s = system.spk->relative_state(body.naif_id(), 0, t);
  if (!s.ok()) return err(PropagationError::spk(s.error()));
  const double v = kSecondsInDay / kAuKm;
  return equatorial_to_frame({s->x / kAuKm, s->y / kAuKm, s->z / kAuKm, s->vx * v, s->vy * v, s->vz * v},
                             system.frame);
}

OrientationModel model_of(const DynamicalSystem& system, const Origin& body) {
  return OrientedModel{system.frame, body, system.bpc};
}

}  // namespace

Result<Unit, PropagationError> freeze_post_impact_rows(MergedBatch& batch, const std::vector<ImpactEntry>& impacts,
                                                       const DynamicalSystem& system) {
  if (impacts.empty()) return Unit{};
  const Frame frame = system.frame;

  // The sites, a later impact of an orbit replacing an earlier one.
  std::map<std::string, ImpactSite> sites;
  for (const TaggedEvent& tagged : batch.events) {
    const EventRecord& event = tagged.record;
    const auto* impact = event.get_if<EventKind::Impact>();
    if (impact == nullptr || !event.event_body) continue;
    ImpactSite site;
    site.t = event.epoch().mjd_tdb();
    site.body = *event.event_body;
    const auto body = barycentric_body_state(system, site.body, site.t);
    if (!body.ok()) return err(body.error());
    const Vec3d& rp = impact->relative_position;
    const Vec3d& rv = impact->relative_velocity;
    for (int i = 0; i < 3; ++i) {
      site.at_impact[i] = (*body)[i] + rp[i];
      site.at_impact[i + 3] = (*body)[i + 3] + rv[i];
    }
    if (frame_supported(frame)) {
      if (site.body == Origin::earth()) {
        if (system.bpc) {
          const Vec3d eq = frame_to_equatorial(rp, frame);
          const auto fixed = icrf_to_earth_fixed(*system.bpc, {eq[0] * kAuKm, eq[1] * kAuKm, eq[2] * kAuKm},
                                                 site.t);
          if (fixed.ok()) site.earth_fixed_km = Vec3d{(*fixed)[0], (*fixed)[1], (*fixed)[2]};
        }
      } else {
        const auto rot = body_orientation(model_of(system, site.body), site.t);
        if (rot.ok()) site.body_fixed_au = apply(*rot, rp);
      }
    }
    sites[event.orbit_id] = site;
  }

  // The last row at or before each orbit's impact.
  std::map<std::string, std::size_t> last_row;
  std::map<std::string, std::optional<Matrix6>> last_covariance;
  const std::size_t n_rows = std::min(batch.states.size(), batch.orbit_ids.size());
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double t = batch.row_epochs[i];
    for (const ImpactEntry& e : impacts) {
      if (e.orbit_id == batch.orbit_ids[i] && e.t >= t) {
        last_row[e.orbit_id] = i;
        last_covariance[e.orbit_id] = batch.covariances[i];
      }
    }
  }

  for (const auto& [j, id] : rows_after_impact(batch.orbit_ids, batch.row_epochs, impacts)) {
    const auto site_it = sites.find(id);
    if (site_it == sites.end()) continue;
    const ImpactSite& site = site_it->second;
    const double t = batch.row_epochs[j];

    State6 state = site.at_impact;
    if (site.earth_fixed_km && system.bpc) {
      const auto inertial = earth_fixed_to_icrf(*system.bpc, *site.earth_fixed_km, t);
      if (inertial.ok()) {
        const auto body = system.spk->relative_state(Origin::earth().naif_id(), 0, t);
        if (!body.ok()) return err(PropagationError::spk(body.error()));
        const double v = kSecondsInDay / kAuKm;
        const State6 eq{(body->x + (*inertial)[0]) / kAuKm,  (body->y + (*inertial)[1]) / kAuKm,
                        (body->z + (*inertial)[2]) / kAuKm,  (body->vx + (*inertial)[3]) * v,
                        (body->vy + (*inertial)[4]) * v,        (body->vz + (*inertial)[5]) * v};
        state = equatorial_to_frame(eq, frame);
      }
    } else if (site.body_fixed_au) {
      const OrientationModel model = model_of(system, site.body);
      const auto now = body_orientation(model, t);
      const auto before = body_orientation(model, t - kRotationDifferenceDays);
      const auto after = body_orientation(model, t + kRotationDifferenceDays);
      if (now.ok() && before.ok() && after.ok()) {
        const auto body = barycentric_body_state(system, site.body, t);
        if (!body.ok()) return err(body.error());
        const Vec3d p = apply_transposed(*now, *site.body_fixed_au);
        const Vec3d p_before = apply_transposed(*before, *site.body_fixed_au);
        const Vec3d p_after = apply_transposed(*after, *site.body_fixed_au);
        for (int i = 0; i < 3; ++i) {
          state[i] = (*body)[i] + p[i];
          state[i + 3] = (*body)[i + 3] + (p_after[i] - p_before[i]) / (2.0 * kRotationDifferenceDays);
        }
      }
    }

    CartesianCoordinates& row = batch.states[j];
    row.t = Epoch::from_mjd_tdb(t);
    row.x = state[0], row.y = state[1], row.z = state[2];
    row.vx = state[3], row.vy = state[4], row.vz = state[5];
    row.frame = frame;
    row.origin = Origin::ssb();

    const auto p = last_row.find(id);
    batch.covariances[j] = p == last_row.end() ? std::nullopt : last_covariance[id];
    if (p != last_row.end() && j < batch.chain.size() && p->second < batch.chain.size()) {
      batch.chain.copy_entry(p->second, j);
    }
  }
  return Unit{};
}

}  // namespace trelline
