#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config_records.hpp"
#include "handles.hpp"
#include "impact.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/propagation/propagate.hpp"

namespace { namespace TARSEL_UNITY_ID {

using Vec3 = std::array<double, 3>;

constexpr double kAuKm = trelline::kAuKm;
constexpr double kDay = 86400.0;
// Start of the flyby, inside the fixture's planetary kernel.
constexpr double kT0 = 52000.0;
constexpr double kDaysToPerigee = 3.0;
constexpr double kEnd = kT0 + 6.0;
constexpr double kEarthRadiusKm = 6378.137;
constexpr double kMissKm = 20.0 * kEarthRadiusKm;
constexpr double kSpeedKmS = 8.0;

// The fixture data directory at the Standard tier, whose asteroid perturbers
// every run of these exports needs.
TarselContext* standard_context() {
  static const tarsel::testing::ScratchDir dir("capi_impact_fixture");
  static TarselContext* context = [] {
    tarsel::testing::write_fixture_data_dir(dir.path());
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_STANDARD};
    return tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  }();
  return context;
}

Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// An object that would pass 20 Earth radii from the geocentre three days
// after kT0 at 8 km/s if both moved on straight lines from their kT0 states;
// the Earth's pull and the Sun's tide move the real perigee somewhat, which
// the tests read back from the engine. Barycentric ICRF Cartesian; a
// diagonal position covariance of sigma_au when given.
TarselOrbit flyby(std::optional<double> sigma_au) {
  const trelline::EphemerisData& data = standard_context()->engine.ephemeris();
  const trelline::SpkState e = trelline::ssb_state_of_origin(trelline::Origin::earth(), *data.spk, kT0).value();
  const Vec3 w = unit({0.3, -0.8, 0.5});
  const Vec3 u = unit(cross(w, {0.0, 0.0, 1.0}));
  const double back_km = kSpeedKmS * kDaysToPerigee * kDay;
  const Vec3 r{e.x + kMissKm * u[0] - back_km * w[0], e.y + kMissKm * u[1] - back_km * w[1],
               e.z + kMissKm * u[2] - back_km * w[2]};
  const Vec3 v{e.vx + kSpeedKmS * w[0], e.vy + kSpeedKmS * w[1], e.vz + kSpeedKmS * w[2]};
  TarselOrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  for (int k = 0; k < 3; ++k) {
    o.state.elements[k] = r[k] / kAuKm;
    o.state.elements[3 + k] = v[k] * kDay / kAuKm;
  }
  o.state.representation = 0;
  o.state.frame = 0;
  o.state.origin = 0;
  o.phot_system = -1;
  if (sigma_au) {
    o.state.has_covariance = 1;
    for (int k = 0; k < 3; ++k) o.state.covariance[k * 7] = *sigma_au * *sigma_au;
    // 1e-9 au/day is about 40 km over the three days: small beside the
    // position spread, but keeps the matrix positive definite.
    for (int k = 3; k < 6; ++k) o.state.covariance[k * 7] = 1e-18;
  }
  return o;
}

TarselUncertaintyMethod method(std::uint8_t tag) {
  TarselUncertaintyMethod m;
  std::memset(&m, 0, sizeof m);
  m.tag = tag;
  return m;
}

// The settings the exports promise, written out here independently of the
// export: Standard tier, ecliptic integration, every event kind, dense output
// every 1/288 day, tolerance 1e-9, divisor 1000.
trelline::PropagationConfig promised_settings(std::uint8_t tag) {
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 2;
  c.uncertainty_method = method(tag);
  c.frame = 1;
  c.events.close_approaches = c.events.impacts = c.events.atmospheric = 1;
  c.events.possible_impacts = c.events.shadow_events = 1;
  c.events.dense_output = 1;
  c.events.dense_output_cadence_days = 1.0 / 288.0;
  c.epsilon = 1e-9;
  c.encounter_timescale_divisor = 1000.0;
  c.max_steps = 10'000'000;
  c.max_dense_steps = 100'000;
  c.origin_switching_hysteresis = 0.2;
  return tarsel::capi::propagation_config_from_c(c).value();
}

// An engine run of one C orbit under those settings.
trelline::PropagationResult engine_run(const TarselOrbit& orbit, std::uint8_t tag, std::vector<double> epochs) {
  const trelline::PropagationConfig config = promised_settings(tag);
  auto system = trelline::BuiltSystem::from_ephemeris(standard_context()->engine.ephemeris(), config.force_model,
                                                      config.frame)
                    .value();
  system.set_encounter_timescale_divisor(config.integration.encounter_timescale_divisor);
  const trelline::Orbits orbits = *tarsel::capi::orbits_from_c_impact(&orbit, 1).value();
  std::vector<trelline::Epoch> targets;
  for (double t : epochs) targets.push_back(trelline::Epoch::from_mjd_tdb(t));
  auto r = trelline::propagate(system, orbits, targets, config);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

const trelline::CloseApproachRecord& earth_periapsis(const trelline::PropagationResult& r) {
  for (const trelline::EventRecord& e : r.events) {
    const auto* ca = e.get_if<trelline::EventKind::Periapsis>();
    if (ca != nullptr && ca->body_name == "Earth") return *ca;
  }
  throw std::runtime_error("no Earth periapsis");
}

struct Planes {
  TarselBPlaneResult r{};
  ~Planes() { tarsel_compute_b_planes_result_free(&r); }
};

struct Impacts {
  TarselImpactProbabilityResult r{};
  ~Impacts() { tarsel_compute_impact_probabilities_result_free(&r); }
};

const TarselBPlaneRow* earth_row(const TarselBPlaneResult& r) {
  for (std::uint64_t i = 0; i < r.n_rows; ++i) {
    if (std::string(r.rows[i].body) == "Earth") return &r.rows[i];
  }
  return nullptr;
}

TEST(BPlanes, GeometryAndCovarianceOfTheEnginesPeriapsis) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = flyby(1e-6);
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  Planes p;
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &p.r), 0)
      << tarsel_last_error();
  const TarselBPlaneRow* row = earth_row(p.r);
  ASSERT_NE(row, nullptr);

  const trelline::PropagationResult run = engine_run(orbit, TARSEL_UNCERTAINTY_FIRST_ORDER, {kEnd});
  const trelline::CloseApproachRecord& ca = earth_periapsis(run);
  // The perigee the construction aimed at, within what the Earth's pull and
  // the Sun's tide do to a straight line over three days.
  EXPECT_NEAR(ca.distance_km, kMissKm, 0.5 * kMissKm);
  EXPECT_NEAR(ca.t_ca.mjd_tdb(), kT0 + kDaysToPerigee, 0.5);

  // Same run under the same settings: only the projection's arithmetic
  // separates the two.
  constexpr double kSame = 1e-9;
  EXPECT_EQ(row->method_tag, TARSEL_UNCERTAINTY_FIRST_ORDER);
  EXPECT_NEAR(row->epoch_mjd_tdb, ca.t_ca.mjd_tdb(), 1e-12);  // copied through, two rounding steps at most
  EXPECT_NEAR(row->b_mag_km, ca.distance_km, kSame * ca.distance_km);
  const double speed_km_s = ca.relative_velocity_au_day * kAuKm / kDay;
  EXPECT_NEAR(row->v_inf_km_s, speed_km_s, kSame * speed_km_s);
  EXPECT_NEAR(std::hypot(row->b_dot_t_km, row->b_dot_r_km), row->b_mag_km, kSame * row->b_mag_km);
  EXPECT_TRUE(std::isnan(row->ip_linear));

  // The position block of the first-order covariance at the perigee,
  // projected on T = S x z / |S x z| and R = S x T.
  const trelline::PropagationResult at = engine_run(orbit, TARSEL_UNCERTAINTY_FIRST_ORDER, {ca.t_ca.mjd_tdb()});
  ASSERT_EQ(at.states.size(), 1u);
  ASSERT_TRUE(at.states.covariances()[0].has_value());
  const trelline::Matrix6& cov = *at.states.covariances()[0];
  const Vec3 s = unit(ca.relative_velocity);
  const Vec3 t = unit(cross(s, {0.0, 0.0, 1.0}));
  const Vec3 rr = cross(s, t);
  const auto project = [&](const Vec3& a, const Vec3& b) {
    double sum = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) sum += a[i] * cov[i][j] * b[j];
    return sum * kAuKm * kAuKm;
  };
  const double tt = project(t, t), tr = project(t, rr), rrr = project(rr, rr);
  // The same matrix and directions; summation order differs.
  constexpr double kProjected = 1e-10;
  const double scale = std::max(tt, rrr);
  EXPECT_NEAR(row->cov_tt_km2, tt, kProjected * scale);
  EXPECT_NEAR(row->cov_tr_km2, tr, kProjected * scale);
  EXPECT_NEAR(row->cov_rr_km2, rrr, kProjected * scale);
  EXPECT_GT(row->semi_major_3sig_km, 0.0);
  EXPECT_GE(row->semi_major_3sig_km, row->semi_minor_3sig_km);
  EXPECT_TRUE(std::isfinite(row->ellipse_angle_rad));
}

TEST(BPlanes, AnOrbitWithoutCovarianceHasNoEllipse) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = flyby(std::nullopt);
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  Planes p;
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &p.r), 0)
      << tarsel_last_error();
  const TarselBPlaneRow* row = earth_row(p.r);
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(std::isfinite(row->b_mag_km));
  EXPECT_GT(row->body_radius_km, 6000.0);  // the Earth's mean radius from the body table
  for (double v : {row->cov_tt_km2, row->cov_tr_km2, row->cov_rr_km2, row->semi_major_3sig_km,
                   row->semi_minor_3sig_km, row->ellipse_angle_rad, row->ip_linear}) {
    EXPECT_TRUE(std::isnan(v));
  }
}

TEST(BPlanes, EachOrbitOfABatchGetsItsOwnCovarianceOrNone) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  // The same flyby twice, only the second with a covariance: both passages
  // fall on one epoch, so the pass runs once over it, and the rows must not
  // lend the second orbit's covariance to the first.
  const TarselOrbit batch[] = {flyby(std::nullopt), flyby(1e-6)};
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  Planes both, alone;
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), batch, 2, &fo, 1, nullptr, 0, kEnd, &both.r), 0)
      << tarsel_last_error();
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &batch[1], 1, &fo, 1, nullptr, 0, kEnd, &alone.r), 0)
      << tarsel_last_error();
  const TarselBPlaneRow* with = earth_row(alone.r);
  ASSERT_NE(with, nullptr);
  int without_covariance = 0, with_covariance = 0;
  for (std::uint64_t i = 0; i < both.r.n_rows; ++i) {
    const TarselBPlaneRow& row = both.r.rows[i];
    if (std::string(row.body) != "Earth") continue;
    if (std::isnan(row.cov_tt_km2)) {
      ++without_covariance;
    } else {
      ++with_covariance;
      // One orbit integrated alone or beside another: the same arithmetic.
      EXPECT_NEAR(row.cov_tt_km2, with->cov_tt_km2, 1e-12 * with->cov_tt_km2);
      EXPECT_NEAR(row.cov_rr_km2, with->cov_rr_km2, 1e-12 * with->cov_rr_km2);
    }
  }
  EXPECT_EQ(without_covariance, 1);
  EXPECT_EQ(with_covariance, 1);
}

TEST(ImpactsAndBPlanes, AnOrbitStartingInsideAPerturberIsRefused) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  TarselOrbit orbit = flyby(std::nullopt);
  const trelline::SpkState e =
      trelline::ssb_state_of_origin(trelline::Origin::earth(), *standard_context()->engine.ephemeris().spk, kT0)
          .value();
  const double earth[6] = {e.x, e.y, e.z, e.vx * kDay, e.vy * kDay, e.vz * kDay};
  for (int k = 0; k < 6; ++k) orbit.state.elements[k] = earth[k] / kAuKm;
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  const char* kOverlap = "Ephemeris overlap: orbit \"orbit_0\" starts 0.000 AU / 0.000 AU/day from Earth";
  Impacts im;
  EXPECT_EQ(tarsel_compute_impact_probabilities(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &im.r), -2);
  EXPECT_EQ(std::string(tarsel_last_error()).rfind(kOverlap, 0), 0u)
      << tarsel_last_error();
  EXPECT_EQ(im.r.rows, nullptr);
  Planes p;
  EXPECT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &p.r), -2);
  EXPECT_EQ(std::string(tarsel_last_error()).rfind(kOverlap, 0), 0u)
      << tarsel_last_error();
}

trelline::EventRecord periapsis(const char* orbit_id, double t) {
  trelline::CloseApproachRecord r;
  r.orbit_id = orbit_id;
  r.body_name = "Earth";
  r.body = trelline::Origin::earth();
  r.t_ca = trelline::Epoch::from_mjd_tdb(t);
  return trelline::EventRecord::periapsis(std::move(r));
}

TEST(BPlanes, TheCovariancePassCoversEachPeriapsisEpochOnce) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit plain[] = {flyby(std::nullopt), flyby(std::nullopt)};
  const TarselOrbit mixed[] = {flyby(std::nullopt), flyby(1e-6)};
  const trelline::Orbits without = *tarsel::capi::orbits_from_c_impact(plain, 2).value();
  const trelline::Orbits with = *tarsel::capi::orbits_from_c_impact(mixed, 2).value();
  trelline::EventList events;
  events.push_back(periapsis("orbit_0", 52003.0));
  events.push_back(trelline::EventRecord::make<trelline::EventKind::CloseApproachStart>(
      "orbit_0", std::nullopt, "Earth", trelline::Epoch::from_mjd_tdb(52002.0), trelline::Origin::earth(), {}));
  events.push_back(periapsis("orbit_1", 52003.0 + 5e-10));  // the same epoch within 1e-9 day
  events.push_back(periapsis("orbit_1", 52001.0));
  events.push_back(periapsis("orbit_0", 52003.0 + 2e-9));  // a distinct one
  // No orbit carries a covariance: no pass at all.
  EXPECT_TRUE(tarsel::capi::covariance_pass_epochs(without, events).empty());
  const std::vector<double> epochs = tarsel::capi::covariance_pass_epochs(with, events);
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_EQ(epochs[0], 52001.0);
  EXPECT_EQ(epochs[1], 52003.0);
  EXPECT_EQ(epochs[2], 52003.0 + 2e-9);
  EXPECT_TRUE(tarsel::capi::covariance_pass_epochs(with, {}).empty());
}

// Phi by the complementary error function, independent of the engine's.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(ImpactProbabilities, ANearMissCarriesItsLinearProbability) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  // About 45,000 km of position spread at the start: the perigee at 20 Earth
  // radii lies a few sigma from the centre.
  const TarselOrbit orbit = flyby(3e-4);
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  Impacts im;
  ASSERT_EQ(tarsel_compute_impact_probabilities(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &im.r), 0)
      << tarsel_last_error();
  const TarselImpactProbabilityRow* row = nullptr;
  for (std::uint64_t i = 0; i < im.r.n_rows; ++i) {
    if (std::string(im.r.rows[i].body) == "Earth") row = &im.r.rows[i];
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->method_tag, TARSEL_UNCERTAINTY_FIRST_ORDER);
  EXPECT_STREQ(row->orbit_id, "orbit_0");
  EXPECT_STREQ(row->object_id, "");
  EXPECT_EQ(row->body_naif_id, 399);
  const double d = row->miss_distance_au, r = row->effective_radius_au, s = row->sigma_distance_au;
  const double z = (d - r) / s;
  EXPECT_GT(z, 1.0);
  EXPECT_LT(z, 6.0);
  // The engine's Phi is a rational approximation good to 7.5e-8; the row
  // holds the difference of two of its values.
  EXPECT_NEAR(row->ip_linear, phi((r - d) / s) - phi((-r - d) / s), 2e-7);
  EXPECT_GT(row->ip_linear, 0.0);
  EXPECT_NEAR(row->miss_distance_km, d * kAuKm, 1e-9 * d * kAuKm);  // one product, rounded once
  // First order computes none of the other estimates.
  for (double v : {row->ip_second_order, row->nonlinearity, row->ip_agm, row->ip_mc, row->impact_latitude_deg,
                   row->mc_confidence_interval, row->skewness, row->distance_hessian[0], row->distance_hessian[35]}) {
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_EQ(row->mc_n_samples, 0u);
  EXPECT_EQ(row->agm_components, 0u);
}

TEST(ImpactProbabilities, TwoMethodsGiveEveryRowTwiceInMethodOrder) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = flyby(3e-4);
  const TarselUncertaintyMethod methods[] = {method(TARSEL_UNCERTAINTY_FIRST_ORDER),
                                             method(TARSEL_UNCERTAINTY_SECOND_ORDER)};
  Impacts im;
  ASSERT_EQ(
      tarsel_compute_impact_probabilities(standard_context(), &orbit, 1, methods, 2, nullptr, 0, kEnd, &im.r), 0)
      << tarsel_last_error();
  ASSERT_GT(im.r.n_rows, 0u);
  ASSERT_EQ(im.r.n_rows % 2, 0u);
  const std::uint64_t half = im.r.n_rows / 2;
  for (std::uint64_t i = 0; i < half; ++i) {
    const TarselImpactProbabilityRow& a = im.r.rows[i];
    const TarselImpactProbabilityRow& b = im.r.rows[half + i];
    EXPECT_EQ(a.method_tag, TARSEL_UNCERTAINTY_FIRST_ORDER);
    EXPECT_EQ(b.method_tag, TARSEL_UNCERTAINTY_SECOND_ORDER);
    EXPECT_STREQ(a.body, b.body);
    // The nominal trajectory is integrated by both methods; their encounter
    // epochs agree to far better than a second.
    EXPECT_NEAR(a.epoch_mjd_tdb, b.epoch_mjd_tdb, 1e-6);
  }
  Planes p;
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, methods, 2, nullptr, 0, kEnd, &p.r), 0)
      << tarsel_last_error();
  ASSERT_GT(p.r.n_rows, 0u);
  ASSERT_EQ(p.r.n_rows % 2, 0u);
  for (std::uint64_t i = 0; i < p.r.n_rows / 2; ++i) {
    EXPECT_EQ(p.r.rows[i].method_tag, TARSEL_UNCERTAINTY_FIRST_ORDER);
    EXPECT_EQ(p.r.rows[p.r.n_rows / 2 + i].method_tag, TARSEL_UNCERTAINTY_SECOND_ORDER);
    EXPECT_STREQ(p.r.rows[i].body, p.r.rows[p.r.n_rows / 2 + i].body);
  }
}

TEST(ImpactsAndBPlanes, RequestsRefusedAndAccepted) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  TarselContext* ctx = standard_context();
  const TarselOrbit orbit = flyby(std::nullopt);
  TarselOrbit bad_frame = orbit;
  bad_frame.state.frame = 9;
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  const TarselUncertaintyMethod tag6 = method(6);
  const std::uint32_t f2000000[] = {2000000};
  const std::uint32_t f3000000[] = {3000000};
  const std::uint32_t fmax[] = {std::numeric_limits<std::uint32_t>::max()};
  const std::uint32_t f2000001[] = {2000001};
  const std::uint32_t f2999999[] = {2999999};
  // Half a day: no encounter yet, so the accepted cases are cheap.
  const double early = kT0 + 0.5;
  struct Case {
    const char* name;
    TarselContext* context;
    const TarselOrbit* orbits;
    const TarselUncertaintyMethod* methods;
    size_t n_methods;
    const std::uint32_t* filter;
    size_t n_filter;
    bool null_out;
    std::int32_t status;
    const char* message;  // prefix; nullptr for an accepted request
    std::optional<double> end{};  // `early` when absent
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"null context", nullptr, &orbit, &fo, 1, nullptr, 0, false, -1, "null pointer argument"},
      {"null orbits", ctx, nullptr, &fo, 1, nullptr, 0, false, -1, "null pointer argument"},
      {"null methods", ctx, &orbit, nullptr, 1, nullptr, 0, false, -1, "null pointer argument"},
      {"null out", ctx, &orbit, &fo, 1, nullptr, 0, true, -1, "null pointer argument"},
      {"no methods", ctx, &orbit, &fo, 0, nullptr, 0, false, -1, "methods array must be non-empty"},
      {"orbit", ctx, &bad_frame, &fo, 1, nullptr, 0, false, -1, "orbit 0: "},
      {"filter 2000000", ctx, &orbit, &fo, 1, f2000000, 1, false, -1, "unknown NAIF id in body_filter: 2000000"},
      {"filter 3000000", ctx, &orbit, &fo, 1, f3000000, 1, false, -1, "unknown NAIF id in body_filter: 3000000"},
      {"filter above int32", ctx, &orbit, &fo, 1, fmax, 1, false, -1, "unknown NAIF id in body_filter: 4294967295"},
      {"method tag 6", ctx, &orbit, &tag6, 1, nullptr, 0, false, -1, "unknown uncertainty method tag: 6"},
      {"filter 2000001", ctx, &orbit, &fo, 1, f2000001, 1, false, 0, nullptr},
      {"filter 2999999", ctx, &orbit, &fo, 1, f2999999, 1, false, 0, nullptr},
      {"null filter with a count", ctx, &orbit, &fo, 1, nullptr, 3, false, 0, nullptr},
      // Not an epoch: no run could reach it, and an empty answer would read
      // as "no encounter".
      {"end epoch NaN", ctx, &orbit, &fo, 1, nullptr, 0, false, -1,
       "end_mjd_tdb must be a finite MJD TDB epoch, got NaN", nan},
      {"end epoch infinite", ctx, &orbit, &fo, 1, nullptr, 0, false, -1,
       "end_mjd_tdb must be a finite MJD TDB epoch, got inf", inf},
      {"end epoch minus infinity", ctx, &orbit, &fo, 1, nullptr, 0, false, -1,
       "end_mjd_tdb must be a finite MJD TDB epoch, got -inf", -inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Impacts im;
    im.r.n_rows = 77;  // left alone on failure
    const double end = c.end.value_or(early);
    EXPECT_EQ(tarsel_compute_impact_probabilities(c.context, c.orbits, 1, c.methods, c.n_methods, c.filter, c.n_filter,
                                                  end, c.null_out ? nullptr : &im.r),
              c.status);
    Planes p;
    p.r.n_rows = 77;
    EXPECT_EQ(tarsel_compute_b_planes(c.context, c.orbits, 1, c.methods, c.n_methods, c.filter, c.n_filter, end,
                                      c.null_out ? nullptr : &p.r),
              c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(std::string(tarsel_last_error()).rfind(c.message, 0), 0u) << tarsel_last_error();
      EXPECT_EQ(im.r.n_rows, 77u);
      EXPECT_EQ(p.r.n_rows, 77u);
      im.r.n_rows = p.r.n_rows = 0;
    } else {
      // No encounter in half a day: an empty result.
      EXPECT_EQ(im.r.rows, nullptr);
      EXPECT_EQ(im.r.n_rows, 0u);
      EXPECT_EQ(p.r.rows, nullptr);
      EXPECT_EQ(p.r.n_rows, 0u);
    }
  }
}

TEST(ImpactsAndBPlanes, ANullFilterWithACountFiltersNothing) {
  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = flyby(std::nullopt);
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  const std::uint32_t moon_only[] = {301};
  Planes all, nulled, moon;
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &all.r), 0);
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 3, kEnd, &nulled.r), 0);
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, moon_only, 1, kEnd, &moon.r), 0);
  ASSERT_NE(earth_row(all.r), nullptr);
  ASSERT_EQ(nulled.r.n_rows, all.r.n_rows);
  for (std::uint64_t i = 0; i < all.r.n_rows; ++i) {
    EXPECT_STREQ(nulled.r.rows[i].body, all.r.rows[i].body);
    EXPECT_EQ(nulled.r.rows[i].b_mag_km, all.r.rows[i].b_mag_km);  // the same run twice
  }
  // A real filter does act: the Earth passage is gone.
  EXPECT_EQ(earth_row(moon.r), nullptr);
}

TEST(ImpactsAndBPlanes, FreesAreSafeOnNullAndTwice) {
  tarsel_compute_impact_probabilities_result_free(nullptr);
  tarsel_compute_b_planes_result_free(nullptr);
  TarselImpactProbabilityResult im{};
  tarsel_compute_impact_probabilities_result_free(&im);
  tarsel_compute_impact_probabilities_result_free(&im);
  TarselBPlaneResult p{};
  tarsel_compute_b_planes_result_free(&p);
  tarsel_compute_b_planes_result_free(&p);
  EXPECT_EQ(im.rows, nullptr);
  EXPECT_EQ(p.rows, nullptr);

  ASSERT_NE(standard_context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = flyby(std::nullopt);
  const TarselUncertaintyMethod fo = method(TARSEL_UNCERTAINTY_FIRST_ORDER);
  ASSERT_EQ(tarsel_compute_b_planes(standard_context(), &orbit, 1, &fo, 1, nullptr, 0, kEnd, &p), 0);
  ASSERT_GT(p.n_rows, 0u);
  tarsel_compute_b_planes_result_free(&p);
  EXPECT_EQ(p.rows, nullptr);
  EXPECT_EQ(p.n_rows, 0u);
  tarsel_compute_b_planes_result_free(&p);
}

}}  // namespace
