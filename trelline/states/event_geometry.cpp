#include "trelline/states/event_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"

namespace trelline {

namespace {

using Vector3 = std::array<double, 3>;

constexpr double kJ2000Mjd = 51544.5;

Vector3 mat_vec(const Rotation3& m, const Vector3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Rotation3 scaled_sum(const Rotation3& a, double ka, const Rotation3& b, double kb, const Rotation3& c, double kc) {
  Rotation3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = ka * a[i][j] + kb * b[i][j] + kc * c[i][j];
  }
  return r;
}

// d rot_z(a) / da and d rot_x(a) / da.
Rotation3 d_rot_z(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{-s, c, 0}, {-c, -s, 0}, {0, 0, 0}}};
}
Rotation3 d_rot_x(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{0, 0, 0}, {0, -s, c}, {0, -c, -s}}};
}

// Rotates a J2000 ecliptic vector to the equator.
Vector3 ecliptic_to_equator(const Vector3& v) {
  return {v[0], kCosObliquity * v[1] - kSinObliquity * v[2], kCosObliquity * v[2] + kSinObliquity * v[1]};
}

// The equator-to-ecliptic rotation that kernels referred to the J2000
// ecliptic (frame 17) expect their input in.
constexpr Rotation3 kEquatorToEcliptic = {
    {{1, 0, 0}, {0, kCosObliquity, kSinObliquity}, {0, -kSinObliquity, kCosObliquity}}};

constexpr std::int32_t kEclipticFrameId = 17;

// Counts per body in the order the bodies first came up, so that the
// diagnostics built from them come out the same on every run.
class BodyCounts {
 public:
  void add(const Origin& body) {
    for (auto& [b, n] : counts_) {
      if (b == body) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(body, 1);
  }
  const std::vector<std::pair<Origin, std::size_t>>& items() const { return counts_; }

 private:
  std::vector<std::pair<Origin, std::size_t>> counts_;
};

bool passes_filter(const EventEnrichmentSettings& s, const Origin& body) {
  return !s.body_filter || std::find(s.body_filter->begin(), s.body_filter->end(), body) != s.body_filter->end();
}

// The impacts a possible impact may take its location from.
struct ImpactLocation {
  const std::string* orbit_id;
  Origin body;
  double mjd_tdb;
  const std::optional<BodyFixedGeometry>* geometry;
};

}  // namespace

BodyFixedGeometry geodetic_geometry(const Ellipsoid& e, const Vector3& p, const Vector3& u) {
  const double a = e.a, f = e.f, b = e.b, e2 = e.e2, ep2 = e.ep2;
  const double lon = std::atan2(p[1], p[0]);
  const double rho = std::hypot(p[0], p[1]);
  double lat;
  double h;
  if (rho < 1e-15) {
    // On the polar axis the longitude is undefined and any latitude
    // iteration divides by zero; the pole itself is the answer (a NaN height
    // falls to the south pole like any other non-positive z).
    lat = p[2] >= 0.0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    h = std::fabs(p[2]) - b;
  } else {
    double beta = std::atan(p[2] / (rho * (1.0 - f)));
    lat = 0.0;
    for (int i = 0; i < 10; ++i) {
      const double sb = std::sin(beta), cb = std::cos(beta);
      lat = std::atan2(p[2] + ep2 * b * sb * sb * sb, rho - e2 * a * cb * cb * cb);
      if (i == 9) break;  // the last evaluation is taken as it is
      const double next = std::atan2((1.0 - f) * std::sin(lat), std::cos(lat));
      if (std::fabs(next - beta) < 1e-15) break;
      beta = next;
    }
    // NOTE: h = rho / cos(lat) - N divides by a cosine that, a few metres
    // from the polar axis, carries the rounding of a latitude near 90
    // degrees at relative size 1e-16 / cos(lat): millimetres of height
    // within a kilometre of the axis. The projection of the position on the
    // ellipsoid normal, less the normal's foot a V (= a^2 / N), is the same
    // height without a division and keeps 1e-12 km everywhere.
    const double sl = std::sin(lat), cl = std::cos(lat);
    h = rho * cl + p[2] * sl - a * std::sqrt(1.0 - e2 * sl * sl);
  }
  const double sl = std::sin(lat), cl = std::cos(lat);
  const double so = std::sin(lon), co = std::cos(lon);
  const double v = std::sqrt(1.0 - e2 * sl * sl);
  const double n = a / v;
  const double lon_rate = std::fabs(cl) > 1e-15 ? (co * u[1] - so * u[0]) / ((n + h) * cl) : 0.0;
  const double lat_rate = (cl * u[2] - sl * co * u[0] - sl * so * u[1]) / (a * (1.0 - e2) / (v * v * v) + h);
  const double h_rate = sl * u[2] + cl * (so * u[1] + co * u[0]);

  BodyFixedGeometry g;
  g.ellipsoid = std::string(e.name);
  g.latitude_deg = lat * kRadToDeg;
  g.longitude_deg = lon * kRadToDeg;
  g.altitude_km = h;
  g.latitude_rate_deg_s = lat_rate * kRadToDeg;
  g.longitude_rate_deg_s = lon_rate * kRadToDeg;
  g.altitude_rate_km_s = h_rate;
  return g;
}

std::optional<BodyFixedEventState> body_fixed_event_state(const BPCSet& bpc, std::int32_t body_frame,
                                                          std::int32_t reference_frame, const Ellipsoid& ellipsoid,
                                                          const std::optional<Rotation3>& fixed_rotation,
                                                          double mjd_tdb, const Vector3& relative_position_au,
                                                          const Vector3& relative_velocity_au_day, Frame state_frame) {
  const BpcPairEntry* entry = bpc.entry(body_frame, reference_frame);
  if (entry == nullptr) return std::nullopt;
  const auto angles = BPCSet::euler_angles_at(*entry, mjd_tdb);
  if (!angles.ok()) return std::nullopt;

  // NOTE: the events carry their relative states in the propagation frame;
  // only an ecliptic run's states need turning to the equator the kernels'
  // reference frames are built on.
  Vector3 r = relative_position_au;
  Vector3 v = relative_velocity_au_day;
  if (state_frame == Frame::EclipticJ2000) {
    r = ecliptic_to_equator(r);
    v = ecliptic_to_equator(v);
  }
  for (double& x : r) x *= kAuKilometres;
  for (double& x : v) x *= kAuKilometres / kSecondsPerDay;

  // R = Rz(a3) Rx(a2) Rz(a1) takes the kernel's reference frame to the body
  // frame; its time derivative follows from the angle rates (rad/s).
  const double a1 = angles->angles[0], a2 = angles->angles[1], a3 = angles->angles[2];
  const Rotation3 z1 = rot_z(a1), x2 = rot_x(a2), z3 = rot_z(a3);
  Rotation3 rot = mat_mul(z3, mat_mul(x2, z1));
  Rotation3 rot_dot = scaled_sum(mat_mul(d_rot_z(a3), mat_mul(x2, z1)), angles->rates[2],
                                 mat_mul(z3, mat_mul(d_rot_x(a2), z1)), angles->rates[1],
                                 mat_mul(z3, mat_mul(x2, d_rot_z(a1))), angles->rates[0]);
  if (reference_frame == kEclipticFrameId) {
    rot = mat_mul(rot, kEquatorToEcliptic);
    rot_dot = mat_mul(rot_dot, kEquatorToEcliptic);
  }

  BodyFixedEventState out;
  out.position_km = mat_vec(rot, r);
  const Vector3 turned = mat_vec(rot, v);
  const Vector3 carried = mat_vec(rot_dot, r);
  out.velocity_km_s = {turned[0] + carried[0], turned[1] + carried[1], turned[2] + carried[2]};
  if (fixed_rotation) {
    out.position_km = mat_vec(*fixed_rotation, out.position_km);
    out.velocity_km_s = mat_vec(*fixed_rotation, out.velocity_km_s);
  }
  out.geometry = geodetic_geometry(ellipsoid, out.position_km, out.velocity_km_s);
  return out;
}

void enrich_event_geometry(PropagationResult& result, const BPCSet& bpc, const PropagationConfig& config,
                           const std::vector<Epoch>& epochs) {
  const EventEnrichmentSettings& s = config.enrichment;
  std::vector<PropagationWarning> found;

  if (s.enabled) {
    BodyCounts outside_catalogue;
    BodyCounts beyond_threshold;
    for (EventRecord& ev : result.events) {
      const EventKind kind = ev.kind();
      const bool wanted = (kind == EventKind::Periapsis && s.periapsis) ||
                          (kind == EventKind::AtmosphericEntry && s.atmospheric_entry) ||
                          (kind == EventKind::Impact && s.impacts);
      if (!wanted) continue;
      const std::optional<Origin> body = ev.body();
      if (!body || !passes_filter(s, *body)) continue;
      const BodyShapeModel* model = body_shape_model(*body);
      if (model == nullptr) {
        outside_catalogue.add(*body);
        continue;
      }
      const Vector3* position = nullptr;
      const Vector3* velocity = nullptr;
      if (auto* ca = ev.get_if<EventKind::Periapsis>()) {
        // A NaN on either side fails the comparison and is counted.
        if (s.distance_threshold_radii &&
            !(model->reference_radius_km * *s.distance_threshold_radii >= ca->distance_km)) {
          beyond_threshold.add(*body);
          continue;
        }
        position = &ca->relative_position;
        velocity = &ca->relative_velocity;
      } else if (auto* entry = ev.get_if<EventKind::AtmosphericEntry>()) {
        position = &entry->relative_position;
        velocity = &entry->relative_velocity;
      } else if (auto* impact = ev.get_if<EventKind::Impact>()) {
        position = &impact->relative_position;
        velocity = &impact->relative_velocity;
      }
      std::optional<Rotation3> fixed;
      if (model->fixed_rotation != nullptr) fixed = model->fixed_rotation();
      const double t = ev.epoch().mjd_tdb();
      std::optional<BodyFixedEventState> state =
          body_fixed_event_state(bpc, model->frame_id, model->reference_frame_id, model->ellipsoid(), fixed, t,
                                 *position, *velocity, config.frame);
      if (!state) {
        found.push_back({StructuredWarning::EnrichmentBPCOutOfRange{ev.orbit_id, *body, t}});
        continue;
      }
      if (auto* ca = ev.get_if<EventKind::Periapsis>()) {
        ca->body_fixed_position_km = state->position_km;
        ca->body_fixed_velocity_km_s = state->velocity_km_s;
        ca->geometry = std::move(state->geometry);
      } else if (auto* entry = ev.get_if<EventKind::AtmosphericEntry>()) {
        entry->body_fixed_position_km = state->position_km;
        entry->body_fixed_velocity_km_s = state->velocity_km_s;
        entry->geometry = std::move(state->geometry);
      } else if (auto* impact = ev.get_if<EventKind::Impact>()) {
        impact->geometry = std::move(state->geometry);
      }
    }
    for (const auto& [body, n] : outside_catalogue.items()) {
      found.push_back({StructuredWarning::EnrichmentBodyNotInCatalog{body, n}});
    }
    if (s.distance_threshold_radii) {
      for (const auto& [body, n] : beyond_threshold.items()) {
        found.push_back({StructuredWarning::EnrichmentDistanceThresholdSkip{body, n, *s.distance_threshold_radii}});
      }
    }

    if (s.possible_impacts) {
      // Every impact, enriched or not: a possible impact whose impact has no
      // location is reported, not silently left empty.
      std::vector<ImpactLocation> impacts;
      for (const EventRecord& ev : result.events) {
        const auto* impact = ev.get_if<EventKind::Impact>();
        const std::optional<Origin> body = ev.body();
        if (impact == nullptr || !body) continue;
        impacts.push_back({&ev.orbit_id, *body, ev.epoch().mjd_tdb(), &impact->geometry});
      }
      for (EventRecord& ev : result.events) {
        auto* possible = ev.get_if<EventKind::PossibleImpact>();
        if (possible == nullptr) continue;
        ImpactProbabilityRecord& record = *possible->record;
        if (!passes_filter(s, record.body)) continue;
        if (!(record.effective_radius_km > record.miss_distance_km)) {
          record.geometry.reset();  // the nominal trajectory misses the body
          continue;
        }
        const double t = record.epoch.mjd_tdb();
        const ImpactLocation* nearest = nullptr;
        double nearest_gap = 0.0;
        for (const ImpactLocation& c : impacts) {
          if (*c.orbit_id != record.orbit_id || !(c.body == record.body)) continue;
          const double gap = std::fabs(c.mjd_tdb - t);
          if (nearest == nullptr || gap < nearest_gap) {
            nearest = &c;
            nearest_gap = gap;
          }
        }
        if (nearest != nullptr && nearest->geometry->has_value()) {
          record.geometry = *nearest->geometry;
        } else {
          record.geometry.reset();
          found.push_back({StructuredWarning::EnrichmentPossibleImpactUnmatched{record.orbit_id, record.body, t}});
        }
      }
    }
  }

  auto& warnings = result.diagnostics.warnings;
  warnings.insert(warnings.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));

  // Epochs the Earth-orientation kernels do not reach are served by the
  // analytic Earth model elsewhere; say so once for the whole request.
  const BpcPairEntry* earth = bpc.entry(kEarthOrientationFrame, kEclipticJ2000Frame);
  if (earth == nullptr || earth->starts.empty()) return;
  const double start = *std::min_element(earth->starts.begin(), earth->starts.end()) / kSecondsPerDay + kJ2000Mjd;
  const double end = *std::max_element(earth->ends.begin(), earth->ends.end()) / kSecondsPerDay + kJ2000Mjd;
  std::size_t outside = 0;
  double first = 0.0;
  double last = 0.0;
  for (const Epoch& e : epochs) {
    const double t = e.mjd_tdb();
    if (!(t < start || t > end)) continue;
    if (outside == 0 || t < first) first = t;
    if (outside == 0 || t > last) last = t;
    ++outside;
  }
  if (outside > 0) {
    warnings.push_back({StructuredWarning::BPCFallbackToIAU{kEarthOrientationFrame, kEclipticJ2000Frame, first,
                                                            last, outside}});
  }
}

}  // namespace trelline
