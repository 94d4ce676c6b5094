// The seeding and the final escalation step with the real fit on the test
// ephemeris (DE405 excerpt, Basic tier): the near-Earth arc of the fit
// tests, observed from a truth that is pushed along its orbit by a known
// transverse Marsden acceleration A2 with g(r) = 1/r^2 (the model of the
// default prior). The gravity-only fit absorbs what it can; the
// nine-parameter fit must find A2 again within its own uncertainty.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvek/determine/seeding.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "quennic/number_types.hpp"
#include "trelline/ephemeris_generation.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using namespace test_arc;

#if QUENNIC_ALL_JET_TYPES
// The propagation's partials over A1..A3 need the nine-variable jets, which
// only the build with every jet width has.

// au/day^2 at 1 au: about 30 times the standard deviation this arc gives
// A2; the gravity-only fit is left with residuals near 3 arcsec, ten times
// the noise.
constexpr double kA2 = 1e-9;

trelline::NonGravParams truth_non_grav() {
  trelline::NonGravParams ng = default_marsden_prior();
  ng.a2 = kA2;
  ng.covariance.reset();
  return ng;
}

// The arc's observations of the pushed truth, with seeded 0.3 arcsec
// Gaussian noise on each axis (RA along the sky).
std::vector<FitObservation> observe_pushed(std::uint64_t seed) {
  const Arc& a = arc();
  trelline::Orbits truth_orbit = orbit_at(truth(), false);
  truth_orbit.set_non_grav_params(0, truth_non_grav());
  const ODConfig config = basic_config();
  trelline::EphemerisConfig settings = config.propagation_config();
  settings.frame = trelline::Frame::ICRF;
  auto built = trelline::BuiltSystem::from_context(context(), config.force_model, trelline::Frame::ICRF);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto rows = trelline::generate_optical(truth_orbit, a.observers, built.value().system_share(), settings);
  if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
  const trelline::EphemerisRows& e = rows.value().rows;

  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, kSigma * kArcsec);
  std::vector<FitObservation> out;
  for (std::size_t i = 0; i < a.observers.size(); ++i) {
    const double ra = e.observables[i].lon;
    const double dec = e.observables[i].lat;
    OpticalPayload p;
    const Observer& o = a.observers[i];
    p.station = std::string(o.code.begin(), o.code.end());
    while (!p.station.empty() && p.station.back() == '\0') p.station.pop_back();
    p.ast_cat = "V";
    p.reported_sigmas = std::pair{kSigma, kSigma};
    p.ra = std::fmod(ra + normal(rng) / std::cos(dec) + 2 * std::numbers::pi, 2 * std::numbers::pi);
    p.dec = dec + normal(rng);
    out.push_back(FitObservation{std::nullopt, p, "obs" + std::to_string(i), std::nullopt, o.coordinates.t});
  }
  return out;
}

// A2 of a nine-parameter fit and its standard deviation.
struct A2Estimate {
  double value;
  double sigma;
};
A2Estimate a2_of(const ODResult& r) {
  EXPECT_TRUE(r.solved_covariance.has_value());
  EXPECT_TRUE(r.orbit.non_grav_params(0).has_value());
  if (!r.solved_covariance || !r.solved_covariance->marsden_slot || !r.orbit.non_grav_params(0)) return {NAN, NAN};
  const std::size_t slot = *r.solved_covariance->marsden_slot + 1;
  return {r.orbit.non_grav_params(0)->a2, std::sqrt(r.solved_covariance->covariance[slot][slot])};
}

TEST(SeedingFit, TheNineParameterFitRecoversAKnownTransverseAcceleration) {
  const auto begin = std::chrono::steady_clock::now();
  const std::vector<FitObservation> obs = observe_pushed(77);
  const ODConfig config = basic_config();
  const auto f6 = fit(obs, config);
  ASSERT_TRUE(f6.ok()) << f6.error().to_string();
  ASSERT_FALSE(f6.value().orbit.non_grav_params(0).has_value());

  const auto f9 = seed_non_grav_fit(f6.value(), obs, arc().observers, RadarInputs{}, nullptr, context(), config,
                                    trelline::ForceModelTier::Basic);
  ASSERT_TRUE(f9.ok()) << (f9.error().source() ? f9.error().source()->to_string() : f9.error().stage());
  const ODResult& r = f9.value();
  EXPECT_EQ(r.solve_for_used.marsden, Disposition::Solved);
  const A2Estimate a2 = a2_of(r);
  std::printf("A2 %.4e +- %.2e (truth %.1e); reduced chi2 %.2f (gravity only %.2f); %.2f s\n", a2.value, a2.sigma,
              kA2, r.statistics.reduced_chi2, f6.value().statistics.reduced_chi2,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  // Within 4 sigma of the truth: a Gaussian estimate misses that by chance
  // once in 16000.
  EXPECT_LT(std::abs(a2.value - kA2), 4.0 * a2.sigma);
  // And determined, not merely allowed: the truth is far from zero on the
  // fit's own scale.
  EXPECT_GT(kA2 / a2.sigma, 10.0);
  // The untouched A1 and A3 stay within 4 sigma of zero, as above.
  const std::size_t slot = *r.solved_covariance->marsden_slot;
  EXPECT_LT(std::abs(r.orbit.non_grav_params(0)->a1), 4.0 * std::sqrt(r.solved_covariance->covariance[slot][slot]));
  EXPECT_LT(std::abs(r.orbit.non_grav_params(0)->a3),
            4.0 * std::sqrt(r.solved_covariance->covariance[slot + 2][slot + 2]));
  // The model now matches the data: noise-only residuals give a reduced
  // chi-square near 1 (0.3 arcsec noise weighted at 0.3 arcsec; 90 - 9
  // degrees of freedom put 1 +- 0.16 per standard deviation), where the
  // gravity-only fit is left with the drift.
  EXPECT_LT(r.statistics.reduced_chi2, 1.6);
  EXPECT_GT(f6.value().statistics.reduced_chi2, 2.0 * r.statistics.reduced_chi2);
}

TEST(SeedingFit, AnArcCutShortByTheGravityOnlyFitEscalatesToTheNineParameterFit) {
  // With its opposition groups the gravity-only fit cannot reconcile the
  // third yearly window with the first two and sets its 15 observations
  // aside outside the arc: a structural fraction of 1/3.
  const std::vector<FitObservation> obs = observe_pushed(78);
  const ODConfig config = basic_config();
  const auto f6 = fit(obs, config, arc().groups);
  ASSERT_TRUE(f6.ok()) << f6.error().to_string();
  const StructuralCount before = count_structural_rows(f6.value().residuals);
  ASSERT_EQ(before.structural, kPerWindow);
  ASSERT_EQ(before.total, 3 * kPerWindow);
  for (std::size_t i = 0; i < 3 * kPerWindow; ++i) {
    EXPECT_EQ(is_structural_row(f6.value().residuals[i]), i >= 2 * kPerWindow) << i;
  }

  // 15 structural rows are below the count in force (20): nothing is fitted.
  {
    const auto step = escalate_structural(f6.value(), true, obs, arc().observers, RadarInputs{}, nullptr, context(),
                                          config, trelline::ForceModelTier::Basic);
    ASSERT_TRUE(step.report.has_value());
    EXPECT_TRUE(std::holds_alternative<StructuralEscalation::BelowThreshold>(step.report->outcome));
    EXPECT_FALSE(step.report->triggered);
    EXPECT_EQ(step.fit.orbit.coordinates(0), f6.value().orbit.coordinates(0));
  }

  // At a minimum count of exactly 15 it fires; the nine-parameter fit over
  // the whole arc keeps every window and finds A2.
  ODConfig lower = config;
  lower.structural_min_count = kPerWindow;
  const auto step = escalate_structural(f6.value(), true, obs, arc().observers, RadarInputs{}, nullptr, context(),
                                        lower, trelline::ForceModelTier::Basic);
  ASSERT_TRUE(step.report.has_value());
  const StructuralEscalation& r = *step.report;
  const auto* failed = std::get_if<StructuralEscalation::Failed>(&r.outcome);
  ASSERT_EQ(failed, nullptr) << failed->message;
  ASSERT_TRUE(std::holds_alternative<StructuralEscalation::Escalated>(r.outcome));
  EXPECT_TRUE(r.triggered);
  EXPECT_EQ(r.structural_rows, kPerWindow);
  EXPECT_EQ(r.total_rows, 3 * kPerWindow);
  EXPECT_EQ(r.fraction, 1.0 / 3.0);
  EXPECT_EQ(std::get<StructuralEscalation::Escalated>(r.outcome).fraction_after, 0.0);
  EXPECT_EQ(count_structural_rows(step.fit.residuals).structural, 0u);
  const A2Estimate a2 = a2_of(step.fit);
  EXPECT_LT(std::abs(a2.value - kA2), 4.0 * a2.sigma);  // as above
}

#endif

}}  // namespace
}  // namespace morvek
