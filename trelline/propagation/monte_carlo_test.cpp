// The Monte Carlo pipeline: its impact tallies, sample summaries, selection
// and epoch thinning on hand-built sample lists; and whole runs on a
// force-free flyby (a seed reproduces a record bit for bit, the probability
// against the closed form of a straight-line pass, the entry's record, a
// singular state covariance, a refused joint).
#include "trelline/propagation/monte_carlo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/force_free_fixture_test.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/propagation/sampling.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

const Origin kEarth = Origin::earth();
const Origin kMoon = Origin::moon();
const Origin kMars{Origin::Tag::MarsBarycenter};

CloseApproachRecord nominal_row(const Origin& body, std::optional<double> radius_km, double t, double d, double v) {
  CloseApproachRecord r;
  r.body_radius_km = radius_km;
  r.body_name = body.display_name();
  r.t_ca = Epoch::from_mjd_tdb(t);
  r.body = body;
  r.distance_au = d;
  r.distance_km = d * kAuKm;
  r.relative_velocity_au_day = v;
  return r;
}

SampleCloseApproach pass(const Origin& body, std::optional<double> radius_au, double d, double t) {
  return SampleCloseApproach{radius_au, body, body.display_name(), d, t};
}

constexpr double kR = 4e-5;  // au, the bodies' radius below
const double kRkm = kR * kAuKm;

const ImpactProbabilityRecord* record_of(const ImpactStatistics& s, const Origin& body) {
  for (const ImpactProbabilityRecord& r : s.records) {
    if (r.body == body) return &r;
  }
  return nullptr;
}

// --- impact statistics --------------------------------------------------------------------------------

// 1000 samples: the first 4 hit (distance 1e-5), the next 396 pass at 1e-4,
// the rest never come near. The probability is over all 1000 completed
// runs; the distance statistics over the 400 near ones.
TEST(MonteCarloImpactStatistics, ProbabilityOverCompletedRunsDistancesOverNearSamples) {
  SampleRuns runs;
  runs.approaches.resize(1000);
  for (int i = 0; i < 400; ++i) runs.approaches[i] = {pass(kEarth, kR, i < 4 ? 1e-5 : 1e-4, 100.0)};
  const ImpactStatistics s =
      monte_carlo_impact_statistics({nominal_row(kEarth, kRkm, 100.5, 7e-5, 0.003)}, runs, "F1", "obj");
  ASSERT_EQ(s.records.size(), 1u);
  const ImpactProbabilityRecord& r = s.records[0];
  EXPECT_EQ(r.orbit_id, "F1");
  EXPECT_EQ(r.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(r.ip_mc, 0.004);
  EXPECT_EQ(r.ip_linear, 0.004);
  EXPECT_EQ(r.mc_n_samples, 1000u);
  EXPECT_EQ(r.mc_n_impacts, 4u);
  // 1e-17: sums of 400 terms near 1e-4 round at about that level.
  const double mean = (4 * 1e-5 + 396 * 1e-4) / 400;
  const double sigma = std::sqrt((4 * (1e-5 - mean) * (1e-5 - mean) + 396 * (1e-4 - mean) * (1e-4 - mean)) / 400);
  EXPECT_NEAR(*r.mean_distance_second_order_au, mean, 1e-17);
  EXPECT_NEAR(r.sigma_distance_au, sigma, 1e-17);
  EXPECT_NEAR(r.sigma_distance_km, sigma * kAuKm, 1e-17 * kAuKm);
  EXPECT_EQ(*r.mc_confidence_interval, 1.96 * std::sqrt(0.004 * 0.996 / 1000.0));
  // The nominal encounter's geometry.
  EXPECT_EQ(r.epoch.mjd_tdb(), 100.5);
  EXPECT_EQ(r.miss_distance_au, 7e-5);
  EXPECT_EQ(r.miss_distance_km, 7e-5 * kAuKm);
  EXPECT_EQ(r.relative_velocity_au_day, 0.003);
  EXPECT_EQ(r.effective_radius_au, kRkm / kAuKm);
  EXPECT_FALSE(r.geometry);
  EXPECT_FALSE(r.ip_second_order || r.nonlinearity || r.ip_agm || r.skewness || r.distance_hessian);
  EXPECT_EQ(r.gradient, (std::array<double, 6>{}));
  EXPECT_FALSE(s.failed_runs);
}

// Ten failed runs leave the denominator and are reported once.
TEST(MonteCarloImpactStatistics, FailedRunsLeaveTheDenominatorWithOneWarning) {
  SampleRuns runs;
  runs.approaches.resize(1000);
  for (int i = 0; i < 99; ++i) runs.approaches[i] = {pass(kEarth, kR, 1e-5, 100.0)};
  runs.failed = 10;
  runs.first_failure = "Monte Carlo sample 17: step size too small";
  const ImpactStatistics s =
      monte_carlo_impact_statistics({nominal_row(kEarth, kRkm, 100.5, 7e-5, 0.003)}, runs, "F1", std::nullopt);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].mc_n_samples, 990u);
  EXPECT_EQ(s.records[0].ip_mc, 99.0 / 990.0);
  EXPECT_EQ(*s.records[0].mc_confidence_interval, 1.96 * std::sqrt(0.1 * 0.9 / 990.0));
  ASSERT_TRUE(s.failed_runs);
  const auto* w = std::get_if<StructuredWarning::MonteCarloSampleRunsFailed>(&s.failed_runs->value);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->orbit_id, "F1");
  EXPECT_EQ(w->n_failed, 10u);
  EXPECT_EQ(w->n_samples, 1000u);
  EXPECT_EQ(w->first_error, "Monte Carlo sample 17: step size too small");
}

// Which bodies get a record, in what order, and what counts as a hit.
TEST(MonteCarloImpactStatistics, RecordsPerBody) {
  // Nominal rows: the Moon first, the Earth twice (the first row counts), a
  // radius-less Sun.
  const std::vector<CloseApproachRecord> nominal = {
      nominal_row(kMoon, kRkm, 99.0, 3e-4, 0.002), nominal_row(kEarth, kRkm, 100.5, 7e-5, 0.003),
      nominal_row(kEarth, kRkm, 300.0, 1e-3, 0.004), nominal_row(Origin::sun(), std::nullopt, 200.0, 0.5, 0.01)};
  SampleRuns runs;
  runs.approaches = {
      // Passes the Earth twice: one distance (the smaller), one impact.
      {pass(kEarth, kR, 2e-5, 100.0), pass(kEarth, kR, 1e-5, 300.0), pass(kMoon, kR, kR, 99.0)},
      // Hits Mars, which the nominal never approached, at 150 and the Moon.
      {pass(kMars, 1e-5, 5e-6, 150.0), pass(kMoon, kR, 1e-4, 99.1), pass(Origin::sun(), 0.005, 0.4, 200.0)},
      // Hits Mars earlier; the Earth at exactly its radius is a miss.
      {pass(kEarth, kR, kR, 100.4), pass(kMars, 1e-5, 6e-6, 140.0)},
      // Venus only approached, never hit: no record.
      {pass(Origin(Origin::Tag::Venus), 1e-5, 1e-3, 120.0)},
  };
  const ImpactStatistics s = monte_carlo_impact_statistics(nominal, runs, "F1", std::nullopt);
  // Creation order: the nominal bodies in row order, then bodies only
  // samples reached, in draw order.
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0].body, kMoon);
  EXPECT_EQ(s.records[1].body, kEarth);
  EXPECT_EQ(s.records[2].body, kMars);

  const ImpactProbabilityRecord* earth = record_of(s, kEarth);
  EXPECT_EQ(earth->epoch.mjd_tdb(), 100.5);
  EXPECT_EQ(earth->miss_distance_au, 7e-5);
  EXPECT_EQ(earth->mc_n_impacts, 1u);
  EXPECT_EQ(earth->mc_n_samples, 4u);
  EXPECT_EQ(earth->ip_mc, 0.25);
  EXPECT_EQ(*earth->mean_distance_second_order_au, (1e-5 + kR) / 2);

  const ImpactProbabilityRecord* moon = record_of(s, kMoon);
  EXPECT_EQ(moon->mc_n_impacts, 0u);  // kR is not inside kR
  EXPECT_EQ(moon->ip_mc, 0.0);
  EXPECT_EQ(*moon->mc_confidence_interval, 0.0);

  const ImpactProbabilityRecord* mars = record_of(s, kMars);
  EXPECT_EQ(mars->epoch.mjd_tdb(), 140.0);  // the earliest hit
  EXPECT_TRUE(std::isnan(mars->miss_distance_au));
  EXPECT_TRUE(std::isnan(mars->miss_distance_km));
  EXPECT_TRUE(std::isnan(mars->relative_velocity_au_day));
  EXPECT_EQ(mars->body_name, kMars.display_name());
  EXPECT_EQ(mars->effective_radius_au, 1e-5);
  EXPECT_EQ(mars->mc_n_impacts, 2u);
  EXPECT_EQ(mars->ip_mc, 0.5);
}

TEST(MonteCarloImpactStatistics, CertainHitHasNoSpreadAndUntouchedBodiesNoRecord) {
  SampleRuns runs;
  runs.approaches = {{pass(kEarth, kR, 1e-5, 100.0)}, {pass(kEarth, kR, 2e-5, 100.0)}};
  const ImpactStatistics s = monte_carlo_impact_statistics(
      {nominal_row(kEarth, kRkm, 100.5, 7e-5, 0.003), nominal_row(kMoon, kRkm, 99.0, 3e-4, 0.002)}, runs, "F1",
      std::nullopt);
  ASSERT_EQ(s.records.size(), 1u);  // no sample came near the Moon
  EXPECT_EQ(s.records[0].ip_mc, 1.0);
  EXPECT_EQ(*s.records[0].mc_confidence_interval, 0.0);
}

// --- retention ------------------------------------------------------------------------------------

TEST(MonteCarloRetention, SummaryKeepsTheClosestPassPerBodyInEpochOrder) {
  const SampleSummary s = summarize_sample(
      {pass(kMoon, kR, 1e-4, 12.0), pass(kEarth, kR, 2e-5, 11.0), pass(kEarth, kR, 5e-5, 9.0),
       pass(kMoon, kR, 3e-5, 8.0)},
      0.0);
  ASSERT_EQ(s.encounters.size(), 2u);
  EXPECT_EQ(s.encounters[0], (SampleEncounter{kMoon, 8.0, 3e-5, true}));
  EXPECT_EQ(s.encounters[1], (SampleEncounter{kEarth, 11.0, 2e-5, true}));
  EXPECT_TRUE(s.impacted);
  EXPECT_EQ(s.first_impact_epoch, 8.0);

  const SampleSummary miss = summarize_sample({pass(kEarth, std::nullopt, 1e-9, 3.0)}, 0.0);
  EXPECT_FALSE(miss.impacted);
  EXPECT_FALSE(miss.encounters[0].impacted);  // no radius: no hit
  EXPECT_TRUE(std::isnan(miss.first_impact_epoch));
}

TEST(MonteCarloRetention, FirstImpactIsTheNearestToTheStartAndTheEarlierOnATie) {
  struct Case {
    const char* name;
    std::vector<SampleCloseApproach> passes;
    double want;
  };
  const Case cases[] = {
      {"nearest after", {pass(kMoon, kR, 1e-5, 30.0), pass(kEarth, kR, 1e-5, 20.0)}, 20.0},
      {"nearest before", {pass(kMoon, kR, 1e-5, 30.0), pass(kEarth, kR, 1e-5, -5.0)}, -5.0},
      {"tie across the start", {pass(kMoon, kR, 1e-5, 10.0), pass(kEarth, kR, 1e-5, -10.0)}, -10.0},
      {"tie, earlier listed second", {pass(kEarth, kR, 1e-5, 10.0), pass(kMoon, kR, 1e-5, -10.0)}, -10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_sample(c.passes, 0.0).first_impact_epoch, c.want);
  }
}

TEST(MonteCarloRetention, Selection) {
  const auto summaries = [](std::size_t n, std::vector<std::size_t> hits) {
    std::vector<SampleSummary> s(n);
    for (std::size_t h : hits) s[h].impacted = true;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<SampleSummary> samples;
    std::uint64_t max;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"every hit even beyond the bound", summaries(8, {1, 2, 4, 6, 7}), 3, {1, 2, 4, 6, 7}},
      // Others 0, 1, 2, 4, 5, 6, 8, 9, 10, 11 at positions floor(j 2.5) = 0, 2, 5, 7.
      {"others evenly spaced after the hits", summaries(12, {3, 7}), 6, {3, 7, 0, 2, 6, 9}},
      {"all when they fit", summaries(12, {3, 7}), 100, {3, 7, 0, 1, 2, 4, 5, 6, 8, 9, 10, 11}},
      {"no hit", summaries(4, {}), 2, {0, 2}},
      {"nothing drawn", summaries(0, {}), 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_retained_samples(c.samples, c.max), c.want);
  }
}

TEST(MonteCarloRetention, EpochsThinnedByStride) {
  struct Case {
    const char* name;
    std::vector<double> forward, backward;
    std::uint64_t stride;
    std::vector<double> want_forward, want_backward;
  };
  const double t0 = 100.0;
  const Case cases[] = {
      {"stride across the start", {101, 102, 103, 104}, {99}, 3, {103}, {99}},
      {"duplicates count once", {101, 101, 102, 103, 103, 104}, {99}, 3, {103}, {99}},
      {"stride one keeps all", {100, 102}, {99, 97}, 1, {100, 102}, {99, 97}},
      {"one epoch", {}, {98}, 5, {}, {98}},
      {"none", {}, {}, 2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [f, b] = retained_epochs(c.forward, c.backward, t0, c.stride);
    EXPECT_EQ(f, c.want_forward);
    EXPECT_EQ(b, c.want_backward);
  }
}

TEST(MonteCarloRetention, TrajectoryEndsAtTheFirstImpact) {
  const double t0 = 100.0;
  std::vector<double> epochs{99.0, 101.0, 102.0, 102.5, 103.0, 104.0};
  std::vector<std::array<double, 3>> positions;
  for (double t : epochs) positions.push_back({t, 0.0, 0.0});
  const SampleSummary hit = summarize_sample({pass(kEarth, kR, 1e-5, 102.5)}, t0);
  cut_at_first_impact(epochs, positions, hit, t0);
  EXPECT_EQ(epochs, (std::vector<double>{99.0, 101.0, 102.0, 102.5}));
  ASSERT_EQ(positions.size(), 4u);
  EXPECT_EQ(positions[3][0], 102.5);

  // Before the start: the cut is on that side only.
  std::vector<double> back{97.0, 98.0, 99.0, 101.0};
  std::vector<std::array<double, 3>> back_positions(4);
  cut_at_first_impact(back, back_positions, summarize_sample({pass(kEarth, kR, 1e-5, 98.0)}, t0), t0);
  EXPECT_EQ(back, (std::vector<double>{98.0, 99.0, 101.0}));
}

// --- whole runs on the force-free flyby ------------------------------------------------------------------

constexpr double kFlybyT0 = 53000.0, kTau = 40.0, kMiss = 7e-5;  // MJD TDB, days, au
constexpr double kSpeedKmS = 1.0;
const std::array<double, 3> kBhat{0.6, -0.8, 0.0}, kVhat{0.8, 0.6, 0.0};

// Passes the still Earth at kMiss, kTau days after kFlybyT0, at kSpeedKmS.
Coordinates flyby(const std::array<double, 6>& variances) {
  const double speed = kSpeedKmS * kKmPerSToAuPerDay;
  State s{};
  for (int k = 0; k < 3; ++k) {
    s[k] = kStillEarth[k] + kMiss * kBhat[k] - kTau * speed * kVhat[k];
    s[3 + k] = speed * kVhat[k];
  }
  Coordinates c = barycentric(kFlybyT0, s);
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = variances[k];
  c.covariance = cov;
  return c;
}

Result<OrbitPropagation, PropagationError> run_flyby(const Coordinates& c, const std::vector<double>& targets,
                                                    const PropagationConfig& config, PropagationContext* ctx = nullptr) {
  const auto sys = force_free_system();
  auto own = PropagationContext::from_system(sys);
  return propagate_orbit("F1", std::optional<std::string>("obj"), c, targets, ctx ? *ctx : own, *sys->gm, config);
}

PropagationConfig monte_carlo(std::uint64_t n, std::optional<std::uint64_t> seed) {
  PropagationConfig config;
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::MonteCarlo{n, seed}};
  return config;
}

// Position deviations of 4e-5 au (about the Earth's radius), velocities
// exact for the purpose (1e-15 au/day moves a sample 1e-14 au in 10 days).
constexpr std::array<double, 6> kIsotropic{1.6e-9, 1.6e-9, 1.6e-9, 1e-30, 1e-30, 1e-30};

TEST(MonteCarloPipeline, SeedReproducesTheRecordAndNoSeedDoesNot) {
  PropagationConfig config = monte_carlo(64, 7);
  config.sample_retention = SampleRetention{6, 1};
  const std::vector<double> targets{kFlybyT0 + kTau, kFlybyT0 + 2 * kTau, kFlybyT0 - 3};
  auto a = run_flyby(flyby(kIsotropic), targets, config);
  auto b = run_flyby(flyby(kIsotropic), targets, config);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_FALSE(a->possible_impacts.empty());
  EXPECT_EQ(a->possible_impacts, b->possible_impacts);
  EXPECT_EQ(a->retained_samples, b->retained_samples);
  EXPECT_EQ(a->close_approaches, b->close_approaches);
  EXPECT_EQ(a->results, b->results);
  ASSERT_TRUE(a->retained_samples);
  EXPECT_EQ(a->retained_samples->seed, std::optional<std::uint64_t>(7));
  EXPECT_EQ(a->retained_samples->drawn, 64u);
  EXPECT_TRUE(a->retained_samples->flag);
  ASSERT_GE(a->retained_samples->samples.size(), 6u);
  for (const RetainedSample& r : a->retained_samples->samples) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.name.rfind("F1__mc_", 0), 0u);
    EXPECT_TRUE(std::is_sorted(r.epochs.begin(), r.epochs.end()));
    EXPECT_EQ(r.epochs.size(), r.positions.size());
    const auto hit = std::find_if(r.encounters.begin(), r.encounters.end(),
                                  [](const SampleEncounter& e) { return e.impacted; });
    if (hit == r.encounters.end()) {
      EXPECT_EQ(r.epochs, (std::vector<double>{kFlybyT0 - 3, kFlybyT0 + kTau, kFlybyT0 + 2 * kTau}));
    } else {
      // The trajectory ends at the hit; the point before the start stays.
      ASSERT_FALSE(r.epochs.empty());
      EXPECT_EQ(r.epochs[0], kFlybyT0 - 3);
      EXPECT_LE(r.epochs.back(), hit->t_ca);
    }
  }

  PropagationConfig unseeded = monte_carlo(64, std::nullopt);
  unseeded.sample_retention = SampleRetention{6, 1};
  auto c = run_flyby(flyby(kIsotropic), targets, unseeded);
  auto d = run_flyby(flyby(kIsotropic), targets, unseeded);
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_FALSE(c->retained_samples->seed);
  EXPECT_NE(c->retained_samples, d->retained_samples);
}

// With exact velocities, a sample's line is the nominal one moved by its
// position deviation x ~ N(0, s^2 I). Its closest distance to the still
// Earth is |P(b + x)|, P the projection on the plane across the velocity;
// b (length kMiss along kBhat) lies in that plane, and P x is an isotropic
// two-dimensional normal of deviation s there. So |P(b + x)|^2 / s^2 is a
// noncentral chi-squared of 2 degrees of freedom and noncentrality
// kMiss^2 / s^2, and the probability of a pass inside the radius R is its
// distribution function at R^2 / s^2.
TEST(MonteCarloPipeline, ForceFreeFlybyMatchesTheClosedForm) {
  const std::uint64_t n = 4000;
  auto r = run_flyby(flyby(kIsotropic), {kFlybyT0 + kTau, kFlybyT0 + 2 * kTau}, monte_carlo(n, 20261214));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const ImpactProbabilityRecord* earth = nullptr;
  for (const ImpactProbabilityRecord& p : r->possible_impacts) {
    if (p.body == Origin::earth()) earth = &p;
  }
  ASSERT_NE(earth, nullptr);
  for (const PropagationWarning& w : r->warnings) {
    EXPECT_FALSE(std::holds_alternative<StructuredWarning::MonteCarloSampleRunsFailed>(w.value)) << w.debug_string();
  }
  EXPECT_EQ(earth->mc_n_samples, n);
  RecordProperty("radius_au", text::format("{}", earth->effective_radius_au));
  RecordProperty("ip_mc", text::format("{}", *earth->ip_mc));
  // The Earth's radius of the body catalog; 1e-9 km: a km -> au -> km round
  // trip.
  ASSERT_NEAR(earth->effective_radius_km, 6378.137, 1e-9);
  // /usr/bin/python3 -c "from scipy.stats import ncx2; R = 6378.137 / 149597870.7; s2 = 1.6e-9;
  //   print(repr(ncx2.cdf(R * R / s2, 2, 7e-5 ** 2 / s2)))"
  const double expected = 0.1361099680180948;
  const double se = std::sqrt(expected * (1.0 - expected) / static_cast<double>(n));
  // Three standard errors: a fixed seed, and a 0.3 % chance for a fresh one.
  EXPECT_NEAR(*earth->ip_mc, expected, 3.0 * se);
}

TEST(MonteCarloPipeline, EntryRecord) {
  PropagationConfig config = monte_carlo(16, 3);
  // A condition that would cut a plain run at the encounter's start.
  StopCondition stop;
  stop.kind = StopEventKind::CloseApproachStart;
  config.stop_condition = stop;
  auto r = run_flyby(flyby(kIsotropic), {kFlybyT0 + kTau, kFlybyT0 - 1}, config);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const OrbitPropagation& p = *r;
  ASSERT_EQ(p.results.size(), 2u);
  EXPECT_EQ(p.results[0].mjd_tdb(), kFlybyT0 + kTau);
  EXPECT_EQ(p.results[1].mjd_tdb(), kFlybyT0 - 1);
  for (const StateRow& row : p.results) EXPECT_FALSE(row.covariance);
  ASSERT_EQ(p.sensitivity.size(), 2u);
  ASSERT_TRUE(p.initial_covariance);
  EXPECT_EQ((*p.initial_covariance)[0][0], kIsotropic[0]);
  EXPECT_FALSE(p.trajectory);
  EXPECT_FALSE(p.stop_event);
  EXPECT_FALSE(p.retained_samples);
  EXPECT_TRUE(p.resolved_kinds.empty());
  ASSERT_FALSE(p.close_approaches.empty());
  EXPECT_FALSE(p.possible_impacts.empty());
}

// A state covariance without a Cholesky factor (no spread in z and vz) is
// sampled through the eigen factor: the spread directions vary, the others
// stay nominal exactly.
TEST(MonteCarloPipeline, SingularStateCovarianceSamplesThroughTheEigenFactor) {
  PropagationConfig config = monte_carlo(64, 11);
  config.sample_retention = SampleRetention{8, 1};
  const Coordinates c = flyby({1.6e-9, 1.6e-9, 0.0, 1e-30, 1e-30, 0.0});
  ASSERT_FALSE(cholesky_6x6(*c.covariance));
  auto r = run_flyby(c, {kFlybyT0, kFlybyT0 + kTau}, config);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->possible_impacts.empty());
  EXPECT_EQ(r->possible_impacts[0].mc_n_samples, 64u);
  ASSERT_TRUE(r->retained_samples);
  // Every hit is kept, so the set may exceed its bound.
  ASSERT_GE(r->retained_samples->samples.size(), 8u);
  const double nominal_x = c.elements[0], nominal_z = c.elements[2];
  int moved = 0;
  for (const RetainedSample& s : r->retained_samples->samples) {
    ASSERT_FALSE(s.epochs.empty());
    ASSERT_EQ(s.epochs[0], kFlybyT0);
    EXPECT_EQ(s.positions[0][2], nominal_z);
    moved += s.positions[0][0] != nominal_x;
  }
  EXPECT_EQ(moved, static_cast<int>(r->retained_samples->samples.size()));
}

// Solved Marsden parameters: drawn with the state, written into the
// context per sample and put back afterwards; a joint that is not a
// covariance is refused with its own text.
TEST(MonteCarloPipeline, SolvedParametersRestoredAndRefusedJoint) {
  const auto sys = force_free_system();
  const WideLayout layout = wide_layout(true, false, false, 0);
  const Coordinates c = flyby(kIsotropic);
  State start{};
  for (int k = 0; k < 6; ++k) start[k] = c.elements[k];
  const PipelineInputs in = inputs(kFlybyT0, start, {kFlybyT0 + kTau}, {});
  Matrix17 joint = correlated_joint(9);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) joint[i][k] = i == k ? kIsotropic[i] : 0.0;
    for (int k = 6; k < 9; ++k) joint[i][k] = joint[k][i] = 0.0;
  }
  Matrix6 cov{};
  for (int k = 0; k < 6; ++k) cov[k][k] = kIsotropic[k];
  auto ctx = PropagationContext::from_system(sys);
  give_forces(ctx, layout, kFlybyT0);
  const std::optional<NonGravParams> before = ctx.nongrav;
  PropagationConfig config = monte_carlo(16, 5);
  config.sample_retention = SampleRetention{4, 1};
  auto r = monte_carlo_propagate(in, ctx, config, cov, joint, layout, 16, 5);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ctx.nongrav, before);
  EXPECT_FALSE(r->possible_impacts.empty());

  Matrix17 refused = joint;
  refused[7][7] = -1e-20;
  auto bad = monte_carlo_propagate(in, ctx, config, cov, refused, layout, 16, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().which(), PropagationError::Case::JointNotCovariance);
  EXPECT_EQ(bad.error().message(), wide_sampling_factor(refused, 9, "F1").error().message());
  EXPECT_EQ(bad.error().message().rfind("orbit F1: the supplied state↔parameter joint covariance is not a covariance (", 0),
            0u);
  EXPECT_EQ(ctx.nongrav, before);
}

}}  // namespace
}  // namespace trelline
