// Encounters through the real driver: a point mass of the Earth's GM at rest
// at the origin, watched as the Earth by the registry's body detectors, on
// hyperbolic flybys whose closed form gives the epochs of closest approach,
// of the zone crossings and of reaching a sphere.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "trelline/events/detectors/detectors_test.hpp"
#include "trelline/integrators/driver_impl.hpp"
#include "trelline/integrators/force_models_test.hpp"

namespace trelline::events {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kKm = 1.0 / 149597870.7;  // au

// The point mass, known to the detectors as one body at the origin.
struct OneBody : trelline::testing::PointMass {
  BodyDescriptor body;

  explicit OneBody(BodyDescriptor d) : body(std::move(d)) { mu = body.gm; }
  std::vector<BodyDescriptor> body_descriptors() const { return {body}; }
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& o, double) {
    if (o != body.origin) return std::nullopt;
    return std::array<double, 6>{};
  }
  std::optional<double> body_gm(const Origin& o) const {
    if (o != body.origin) return std::nullopt;
    return body.gm;
  }
};

// The hyperbola of periapsis distance q and speed at infinity v_inf about
// mu, periapsis at epoch tp; F the hyperbolic anomaly. Its plane is tilted
// so that every axis moves.
struct Hyperbola {
  double mu, q, v_inf, tp;
  double a() const { return mu / (v_inf * v_inf); }  // |semi-major axis|
  double e() const { return 1.0 + q / a(); }
  double n() const { return std::sqrt(mu / (a() * a() * a())); }
  // The anomaly at distance r, negative inbound.
  double anomaly_at(double r, bool inbound) const {
    const double f = std::acosh((r / a() + 1.0) / e());
    return inbound ? -f : f;
  }
  double epoch(double f) const { return tp + (e() * std::sinh(f) - f) / n(); }
  IntegrationState<double> state(double f) const {
    const double a_ = a(), e_ = e(), b = a_ * std::sqrt(e_ * e_ - 1.0);
    const double fdot = n() / (e_ * std::cosh(f) - 1.0);
    const double x = a_ * (e_ - std::cosh(f)), y = b * std::sinh(f);
    const double vx = -a_ * std::sinh(f) * fdot, vy = b * std::cosh(f) * fdot;
    const double cw = std::cos(0.7), sw = std::sin(0.7), ci = std::cos(0.4), si = std::sin(0.4);
    const auto tilt = [&](double u, double w) {
      return Vec3<double>{u * cw - w * sw, (u * sw + w * cw) * ci, (u * sw + w * cw) * si};
    };
    IntegrationState<double> s;
    s.t = epoch(f);
    s.position = tilt(x, y);
    s.velocity = tilt(vx, vy);
    return s;
  }
};

IntegrationRun<double> gr15_run() {
  Gr15Config c;
  c.dt_initial = 0.01;
  c.dt_min = 1e-9;
  c.epsilon = 1e-9;
  return IntegrationRun<double>(c);
}

struct RunResult {
  IntegrationOutput<double> out;
  std::vector<DetectedEvent<double>> of(EventKind kind) const {
    std::vector<DetectedEvent<double>> found;
    for (const auto& e : out.events) {
      if (e.kind == kind) found.push_back(e);
    }
    return found;
  }
};

RunResult drive(OneBody& model, IntegrationState<double> start, double target) {
  start.acceleration = *model.acceleration<double>(start.position, start.velocity, start.t);
  IntegrationRun<double> run = gr15_run();
  run.set_labels("orbit 1", std::string("flyby"));
  DriverOptions options;
  options.record_states = true;
  auto out = integrate_adaptive(run, start, model, options, target);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return RunResult{std::move(out).value()};
}

// The first recorded step end past epoch t in the run's direction.
double first_step_end_past(const IntegrationOutput<double>& out, double t, double direction) {
  for (const auto& s : *out.states) {
    if ((s.t - t) * direction > 0.0) return s.t;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Earth's GM, r_p = 10,000 km, v_inf = 5 km/s, from 0.012 au inbound to
// 0.012 au outbound through the zone of 0.01 au, forward and backward.
TEST(Flyby, ClosestApproachAndZoneCrossingsAtClosedFormEpochs) {
  const BodyDescriptor earth = testing::earth_descriptor();
  const Hyperbola h{earth.gm, 10000.0 * kKm, 5.0 * 86400.0 * kKm, 57000.0};
  const double f_far = h.anomaly_at(0.012, true);
  const double t_in = h.epoch(h.anomaly_at(earth.zone_radius, true));
  const double t_out = h.epoch(h.anomaly_at(earth.zone_radius, false));
  std::optional<double> forward_t_ca;
  for (const double direction : {1.0, -1.0}) {
    SCOPED_TRACE(direction);
    OneBody model(earth);
    const auto start = h.state(direction * f_far);
    const RunResult r = drive(model, start, h.epoch(-direction * f_far));
    ASSERT_EQ(r.out.close_approaches.size(), 1u);
    const DetectedEvent<double>& p = r.out.close_approaches[0];
    ASSERT_TRUE(p.close_approach);
    const DetectedCloseApproach<double>& ca = *p.close_approach;
    // 1e-8 day and 1e-9 relative: GR15 at epsilon 1e-9 keeps the conic.
    EXPECT_NEAR(ca.t_ca, h.tp, 1e-8);
    EXPECT_NEAR(ca.distance_au / h.q, 1.0, 1e-9);
    EXPECT_NEAR(ca.relative_speed, std::sqrt(h.v_inf * h.v_inf + 2.0 * h.mu / h.q), 1e-9 * ca.relative_speed);
    EXPECT_EQ(ca.orbit_id, "orbit 1");
    EXPECT_EQ(ca.object_id, "flyby");
    EXPECT_EQ(ca.body, Origin::earth());
    EXPECT_EQ(ca.body_radius, earth.radius);
    // The nearer step end first, and the two bracket the minimum.
    EXPECT_LE(std::fabs(ca.nearest_state.t - ca.t_ca), std::fabs(ca.other_state.t - ca.t_ca));
    EXPECT_LE(std::min(ca.nearest_state.t, ca.other_state.t), ca.t_ca);
    EXPECT_GE(std::max(ca.nearest_state.t, ca.other_state.t), ca.t_ca);
    if (forward_t_ca) {  // 1e-8 day: as against the closed form
      EXPECT_NEAR(ca.t_ca, *forward_t_ca, 1e-8);
    }
    forward_t_ca = ca.t_ca;

    const auto starts = r.of(EventKind::CloseApproachStart);
    const auto ends = r.of(EventKind::CloseApproachEnd);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    const double entered = direction > 0 ? t_in : t_out;
    const double left = direction > 0 ? t_out : t_in;
    EXPECT_EQ(starts[0].t, first_step_end_past(r.out, entered, direction));
    EXPECT_EQ(ends[0].t, first_step_end_past(r.out, left, direction));
    EXPECT_LT(starts[0].distance_au, earth.zone_radius);
    EXPECT_GE(ends[0].distance_au, earth.zone_radius);
    EXPECT_EQ(starts[0].orbit_id, "orbit 1");
    EXPECT_TRUE(r.of(EventKind::Impact).empty());
    EXPECT_TRUE(r.of(EventKind::AtmosphericEntry).empty());
  }
}

// The forward flyby on first-order jets seeded with the start state: the
// detectors decide on the value parts, so the closest approach is the plain
// run's, and its two step-end states carry the partials.
TEST(Flyby, JetRunFindsThePlainRunsApproachWithPartials) {
  using J = quennic::Jet1<6>;
  const BodyDescriptor earth = testing::earth_descriptor();
  const Hyperbola h{earth.gm, 10000.0 * kKm, 5.0 * 86400.0 * kKm, 57000.0};
  const double f_far = h.anomaly_at(0.012, true);
  OneBody plain_model(earth);
  const RunResult plain = drive(plain_model, h.state(f_far), h.epoch(-f_far));
  ASSERT_EQ(plain.out.close_approaches.size(), 1u);

  OneBody model(earth);
  const IntegrationState<double> s = h.state(f_far);
  const trelline::testing::ConicStart start{s.position, s.velocity};
  Gr15Config c;
  c.dt_initial = 0.01;
  c.dt_min = 1e-9;
  c.epsilon = 1e-9;
  IntegrationRun<J> run(c);
  auto out = integrate_adaptive(run, trelline::testing::jet_start<J>(start, s.t, model), model, DriverOptions{},
                                h.epoch(-f_far));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->close_approaches.size(), 1u);
  const DetectedCloseApproach<J>& ca = *out->close_approaches[0].close_approach;
  // 1e-12 day: the same step sequence; only the jets' own rounding differs.
  EXPECT_NEAR(ca.t_ca, plain.out.close_approaches[0].close_approach->t_ca, 1e-12);
  // d(x)/d(x0) of a state hours after the start is far from 0.
  EXPECT_GT(std::fabs(ca.nearest_state.position[0].c[1]), 1e-3);
  EXPECT_EQ(ca.nearest_state.position[0].value(),
            plain.out.close_approaches[0].close_approach->nearest_state.position[0]);
}

// The same flyby aimed at r_p = 3,000 km at a sphere of the Earth's
// equatorial radius: the impact where |r| = R, and the atmosphere entry 100
// km higher, at their closed-form epochs.
TEST(Flyby, SphereImpactAndAtmosphereEntryAtClosedFormEpochs) {
  BodyDescriptor earth = testing::earth_descriptor();
  earth.equatorial_radius.reset();
  earth.polar_radius.reset();
  const Hyperbola h{earth.gm, 3000.0 * kKm, 5.0 * 86400.0 * kKm, 57000.0};
  const double f_far = h.anomaly_at(0.012, true);
  const double radius = earth.radius;
  const double t_impact = h.epoch(h.anomaly_at(radius, true));
  const double t_entry = h.epoch(h.anomaly_at(earth.atmosphere_top, true));
  OneBody model(earth);
  const RunResult r = drive(model, h.state(f_far), 0.5 * (t_impact + h.tp));
  const auto impacts = r.of(EventKind::Impact);
  ASSERT_EQ(impacts.size(), 1u);
  // 1e-8 day: the integration's phase error; the root is placed to 1e-14 R.
  EXPECT_NEAR(impacts[0].t, t_impact, 1e-8);
  EXPECT_NEAR(impacts[0].distance_au / radius, 1.0, 1e-12);
  EXPECT_NEAR(detail::norm3(impacts[0].relative_position), impacts[0].distance_au, 1e-18);
  const auto entries = r.of(EventKind::AtmosphericEntry);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NEAR(entries[0].t, t_entry, 1e-8);  // as the impact
  ASSERT_TRUE(entries[0].flight_path_angle);
  EXPECT_LT(*entries[0].flight_path_angle, 0.0);
}

}}  // namespace
}  // namespace trelline::events
