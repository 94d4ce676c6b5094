/*
 * Checks the annealing schedule, the policy's validation and the staging, using a fake fit in
 * place of a real one. The fake records what each stage was given and returns its seed shifted by
 * 1 in x, so the x a stage starts from tells how many fits came before it. Tests run the staging
 * through that fake and then read its list of calls, whose order is the order of the stages.
 */
#include "morvek/determine/annealing.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only x varies between test orbits; it is the first element, which the fake fit reads and shifts.
// The orbit carries no photometric parameters until a test sets them.
trelline::Orbits orbit(double x) {
  trelline::Coordinates c;
  c.t = trelline::Epoch{60000.0, trelline::TimeScale::TDB};
  c.origin = trelline::Origin::sun();
  c.elements = {x, 0.1, 0.0, 0.0, 0.017, 0.001};
  return trelline::Orbits::create({"o"}, {c}).value();
}

RadarInputs radar() {
  RadarInputs r;
  r.requests.resize(3);
  r.observed = {1.5, -2.5e3, 40.0};
  r.kinds = {0, 1, 0};
  r.sigmas = {1e-6, 0.1, 3e-7};
  return r;
}

// What one stage's fit saw.
struct Call {
  double seed_x;
  std::optional<trelline::PhotometricParams> seed_photometry;
  // Kept for comparing addresses with the caller's objects. An inflated stage's configuration and
  // radar are locals of its loop pass and are gone once it ends, so the values a test needs are
  // copied into the fields below.
  const ODConfig* config;
  const RadarInputs* radar;
  bool photometry;
  trelline::Representation representation;
  RadarInputs radar_copy;
};

// A stand-in fit: records its inputs and returns its seed moved by 1 in x
// (without photometric parameters), or fails at stage `fail_at`.
struct FakeFit {
  std::vector<Call> calls;
  // The largest size_t, which no call index reaches, so by default no stage fails.
  std::size_t fail_at = static_cast<std::size_t>(-1);

  AnnealingStageFit fn() {
    // Captures this, so the FakeFit must stay in place for as long as the returned callable is
    // used.
    return [this](const trelline::Orbits& seed, const ODConfig& config,
                  const RadarInputs& r) -> trelline::Result<ODResult, OdError> {
      // Recorded before the failure check, so a failing stage is counted too and calls.size() - 1
      // is the index of the current call.
      calls.push_back(Call{seed.coordinates()[0].elements[0], seed.photometry(0), &config, &r,
                           config.photometry.has_value(), config.output_representation, r.clone()});
      if (calls.size() - 1 == fail_at) return trelline::err(OdError::invalid_solver_config("stage failed"));
      return ODResult(orbit(seed.coordinates()[0].elements[0] + 1.0));
    };
  }
};

// Sets both fields that inflated stages override to something else than the override, so a test
// can tell a stage's configuration from the caller's.
ODConfig caller_config() {
  ODConfig c;
  c.photometry = PhotometryConfig{};
  c.output_representation = trelline::Representation::Keplerian;
  return c;
}

TEST(RadarAnnealing, Schedules) {
  struct Case {
    double s0, factor;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {1.0, 0.1, {1.0}},
      {100.0, 0.1, {100.0, 10.0, 1.0}},
      {100.0, 0.5, {100.0, 50.0, 25.0, 12.5, 6.25, 3.125, 1.5625, 1.0}},
      {8.0, 0.5, {8.0, 4.0, 2.0, 1.0}},
      {3.0, 0.5, {3.0, 1.5, 1.0}},
      // 10 * 0.1 is exactly 1.0 in double precision, so 1.0 occurs once.
      {10000.0, 0.1, {10000.0, 1000.0, 100.0, 10.0, 1.0}},
      // Repeated products, not fresh powers: 1000 * 0.1^3 is
      // 1.0000000000000002 and would add a stage.
      {1000.0, 0.1, {1000.0, 100.0, 10.0, 1.0}},
      {1000.0, 0.3, {1000.0, 300.0, 1000.0 * 0.3 * 0.3, 1000.0 * 0.3 * 0.3 * 0.3, 1000.0 * 0.3 * 0.3 * 0.3 * 0.3,
                     1000.0 * 0.3 * 0.3 * 0.3 * 0.3 * 0.3, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.s0) + " " + std::to_string(c.factor));
    const RadarAnnealingPolicy policy{c.s0, c.factor};
    ASSERT_TRUE(validate_annealing_policy(policy).ok());
    // Compares doubles exactly, which is why the expected values for 0.3 are spelled as
    // left-to-right products: they round at the same steps as the schedule's loop.
    EXPECT_EQ(annealing_schedule(policy), c.expected);
    // One fit per stage.
    FakeFit fake;
    ASSERT_TRUE(anneal_radar_weights_with(fake.fn(), orbit(1.0), radar(), caller_config(), policy).ok());
    EXPECT_EQ(fake.calls.size(), c.expected.size());
  }
}

// Compares whole messages, so the wording, the printed value and the order of the two checks are
// all pinned down.
TEST(RadarAnnealing, InvalidPoliciesFailBeforeAnyFit) {
  const std::string s0_msg =
      "invalid solver configuration: RadarAnnealingPolicy.s0 must be finite and \u2265 1 (an inflation factor below 1 "
      "would sharpen radar beyond its true weight), got ";
  const std::string factor_msg =
      "invalid solver configuration: RadarAnnealingPolicy.factor must lie in (0, 1) so the schedule contracts toward "
      "true weights, got ";
  struct Case {
    double s0, factor;
    std::string message;
  };
  // 0.9999999999999999 is the double just below 1, so its refusal shows that the lower bound has
  // no tolerance.
  const std::vector<Case> cases = {
      {0.5, 0.1, s0_msg + "0.5"},
      {kInf, 0.1, s0_msg + "inf"},
      {-kInf, 0.1, s0_msg + "-inf"},
      {kNaN, 0.1, s0_msg + "NaN"},
      {0.9999999999999999, 0.1, s0_msg + "0.9999999999999999"},
      {10000.0, 0.0, factor_msg + "0"},
      {10000.0, 1.0, factor_msg + "1"},
      {10000.0, -0.5, factor_msg + "-0.5"},
      {10000.0, kNaN, factor_msg + "NaN"},
      {10000.0, kInf, factor_msg + "inf"},
      // s0 is checked first.
      {0.5, 1.0, s0_msg + "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeFit fake;
    auto r = anneal_radar_weights_with(fake.fn(), orbit(1.0), radar(), caller_config(), {c.s0, c.factor});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_TRUE(fake.calls.empty());
  }
  // The smallest positive subnormal is a valid factor.
  EXPECT_TRUE(validate_annealing_policy({2.0, std::numeric_limits<double>::denorm_min()}).ok());
}

TEST(RadarAnnealing, SingleStageIsThePlainFit) {
  FakeFit fake;
  const ODConfig config = caller_config();
  const RadarInputs r = radar();
  auto got = anneal_radar_weights_with(fake.fn(), orbit(1.0), r, config, {1.0, 0.1});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(fake.calls.size(), 1u);
  // Equal addresses show that the single stage got the caller's own objects and not copies.
  EXPECT_EQ(fake.calls[0].config, &config);
  EXPECT_EQ(fake.calls[0].radar, &r);
  EXPECT_EQ(fake.calls[0].seed_x, 1.0);
  // One fit moves the seed's x from 1 to 2.
  EXPECT_EQ(got->orbit.coordinates()[0].elements[0], 2.0);
}

TEST(RadarAnnealing, StagesScaleSigmasAndWarmStart) {
  FakeFit fake;
  const ODConfig config = caller_config();
  const RadarInputs r = radar();
  std::vector<std::uint64_t> bits_before;
  // Taken before the run, so the last check can detect a change to the caller's sigmas, even one
  // that compares equal as a double.
  for (double s : r.sigmas) bits_before.push_back(std::bit_cast<std::uint64_t>(s));

  auto got = anneal_radar_weights_with(fake.fn(), orbit(1.0), r, config, {100.0, 0.1});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(fake.calls.size(), 3u);
  // The schedule for 100 and 0.1 without its closing 1.0; a sigma of 0.1 becomes 10 in the first
  // stage and 1 in the second.
  const double scale[] = {100.0, 10.0};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Call& c = fake.calls[k];
    EXPECT_NE(c.config, &config);
    EXPECT_NE(c.radar, &r);
    EXPECT_FALSE(c.photometry);
    EXPECT_EQ(c.representation, trelline::Representation::Cartesian);
    EXPECT_EQ(c.radar_copy.requests.size(), r.requests.size());
    EXPECT_EQ(c.radar_copy.observed, r.observed);
    EXPECT_EQ(c.radar_copy.kinds, r.kinds);
    ASSERT_EQ(c.radar_copy.sigmas.size(), r.sigmas.size());
    // Exact equality holds because both sides are one multiplication of the same two doubles.
    // Scaling an already scaled sigma would fail here at the second stage.
    for (std::size_t i = 0; i < r.sigmas.size(); ++i) EXPECT_EQ(c.radar_copy.sigmas[i], r.sigmas[i] * scale[k]);
  }
  // The last stage runs on the caller's own configuration and radar.
  EXPECT_EQ(fake.calls[2].config, &config);
  EXPECT_EQ(fake.calls[2].radar, &r);
  EXPECT_TRUE(fake.calls[2].photometry);
  EXPECT_EQ(fake.calls[2].representation, trelline::Representation::Keplerian);
  // Each stage starts from the previous one's orbit; the last one's result
  // is delivered.
  EXPECT_EQ(fake.calls[0].seed_x, 1.0);
  EXPECT_EQ(fake.calls[1].seed_x, 2.0);
  EXPECT_EQ(fake.calls[2].seed_x, 3.0);
  // Three fits, each adding 1 to the x of 1 it began with.
  EXPECT_EQ(got->orbit.coordinates()[0].elements[0], 4.0);
  // The caller's sigmas are bit for bit unchanged.
  for (std::size_t i = 0; i < r.sigmas.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>(r.sigmas[i]), bits_before[i]);
}

TEST(RadarAnnealing, FailingStageEndsTheCall) {
  // The schedule is 100, 10, 1, so 0 and 1 fail an inflated stage and 2 fails the final fit, which
  // returns its error by a separate path.
  for (std::size_t fail_at : {0u, 1u, 2u}) {
    SCOPED_TRACE(fail_at);
    FakeFit fake;
    fake.fail_at = fail_at;
    auto got = anneal_radar_weights_with(fake.fn(), orbit(1.0), radar(), caller_config(), {100.0, 0.1});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), "invalid solver configuration: stage failed");
    // The failing call is the last one recorded: a failure at index 1 leaves two calls, so the
    // third stage never ran.
    EXPECT_EQ(fake.calls.size(), fail_at + 1);
  }
}

// The fake's orbits have no photometric parameters, so each later stage sees them only if the
// staging copies them back from the seed. The schedule 8, 4, 2, 1 makes that three hand-overs.
TEST(RadarAnnealing, WarmStartKeepsTheSeedsPhotometry) {
  trelline::PhotometricParams p;
  p.h = 18.5;
  p.g1 = 0.15;
  trelline::Orbits seed = orbit(1.0);
  seed.set_photometry(0, p);
  FakeFit fake;
  ASSERT_TRUE(anneal_radar_weights_with(fake.fn(), seed, radar(), caller_config(), {8.0, 0.5}).ok());
  ASSERT_EQ(fake.calls.size(), 4u);
  // An empty optional never equals p, so a stage that lost the parameters fails the check.
  for (const Call& c : fake.calls) EXPECT_EQ(c.seed_photometry, p);
}

}}  // namespace
}  // namespace morvek
