// The adaptive Gaussian mixture on a force-free flyby, where the object
// moves on a straight line and the impact probability of any initial
// Gaussian can be sampled in closed form: the estimate against Monte Carlo
// and against the second-order estimate it refines, the number of
// components, the context after the call, the cases that give no estimate,
// a failing component, and the estimate through the second-order pipeline.
#include "trelline/events/impacts/agm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/force_free_fixture_test.hpp"
#include "trelline/propagation/higher_order.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

// The object passes the still Earth at a mean distance of 4.5e-5 au (just
// outside its radius of 4.26e-5 au) at 5 km/s, 10 days after the start. The
// uncertainty is a spread of 1e-5 au in position towards the Earth (bhat)
// and of 1e-5 au/day in the velocity's direction out of the plane of the
// pass (z, 1e-4 au sideways at the pass), with small spreads elsewhere. The
// miss distance is about sqrt((d + x_b)^2 + (tau v_z)^2): far from linear
// over a sideways spread twice the mean distance.
struct Flyby {
  static constexpr double t0 = 53000.0, tau = 10.0;
  static constexpr double d = 4.5e-5;  // au
  std::array<double, 3> bhat{0.6, -0.8, 0.0}, vhat{0.8, 0.6, 0.0}, zhat{0.0, 0.0, 1.0};
  double speed = 5.0 * kKmPerSToAuPerDay;
  // Standard deviations along (bhat, vhat, z) in position (au) and velocity
  // (au/day).
  std::array<double, 3> sd_position{1e-5, 1e-7, 1e-7};
  std::array<double, 3> sd_velocity{1e-9, 1e-9, 1e-5};

  State start() const {
    State s{};
    for (int k = 0; k < 3; ++k) {
      s[k] = kStillEarth[k] + d * bhat[k] - tau * speed * vhat[k];
      s[3 + k] = speed * vhat[k];
    }
    return s;
  }
  // Unit vector of axis a (0 bhat, 1 vhat, 2 z).
  const std::array<double, 3>& axis(int a) const { return a == 0 ? bhat : a == 1 ? vhat : zhat; }
  Matrix6 covariance() const {
    Matrix6 c{};
    for (int a = 0; a < 3; ++a) {
      const std::array<double, 3>& e = axis(a);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          c[i][j] += sd_position[a] * sd_position[a] * e[i] * e[j];
          c[3 + i][3 + j] += sd_velocity[a] * sd_velocity[a] * e[i] * e[j];
        }
      }
    }
    return c;
  }
  CartesianCoordinates initial() const {
    const State s = start();
    CartesianCoordinates c;
    c.t = Epoch::from_mjd_tdb(t0);
    c.x = s[0], c.y = s[1], c.z = s[2], c.vx = s[3], c.vy = s[4], c.vz = s[5];
    c.frame = Frame::ICRF;
    c.origin = Origin::ssb();
    return c;
  }
  Matrix17 joint() const {
    const Matrix6 c = covariance();
    Matrix17 p{};
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) p[i][k] = c[i][k];
    }
    return p;
  }
};

struct Pipeline {
  OrbitAccumulators acc;
  const ImpactProbabilityRecord* earth = nullptr;
};

// The second-order pipeline over the pass under `method`, with the Earth's
// record.
void run_pipeline(const Flyby& f, const UncertaintyMethod& method, Pipeline& out) {
  auto ctx = PropagationContext::from_system(force_free_system());
  PropagationConfig config;
  config.uncertainty_method = method;
  const Matrix17 joint = f.joint();
  auto r = propagate_second_order(inputs(f.t0, f.start(), {f.t0 + 2 * f.tau}, {}), state_block(joint), joint,
                                  wide_layout(false, false, false, 0), ctx, config, out.acc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (const ImpactProbabilityRecord& rec : out.acc.record.possible_impacts) {
    if (rec.body == Origin::earth()) out.earth = &rec;
  }
  ASSERT_NE(out.earth, nullptr);
}

PropagationConfig mixture_config(double threshold, std::uint64_t depth, std::uint64_t per_split) {
  UncertaintyMethod::GaussianMixture gm;
  gm.threshold = threshold;
  gm.max_depth = depth;
  gm.components_per_split = per_split;
  PropagationConfig config;
  config.uncertainty_method = UncertaintyMethod{gm};
  return config;
}

// The fraction of `draws` samples of the initial Gaussian whose straight
// line passes the Earth closer than `radius` (au).
double sampled_probability(const Flyby& f, double radius, int draws) {
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  const State s0 = f.start();
  int hits = 0;
  for (int n = 0; n < draws; ++n) {
    std::array<double, 3> r{}, v{};
    for (int k = 0; k < 3; ++k) r[k] = s0[k] - kStillEarth[k], v[k] = s0[3 + k];
    for (int a = 0; a < 3; ++a) {
      const double zp = normal(rng), zv = normal(rng);
      for (int k = 0; k < 3; ++k) {
        r[k] += f.sd_position[a] * zp * f.axis(a)[k];
        v[k] += f.sd_velocity[a] * zv * f.axis(a)[k];
      }
    }
    // Closest approach of r + t v: t = -r.v / v.v.
    const double t = -(r[0] * v[0] + r[1] * v[1] + r[2] * v[2]) / (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    double miss2 = 0.0;
    for (int k = 0; k < 3; ++k) miss2 += (r[k] + t * v[k]) * (r[k] + t * v[k]);
    hits += std::sqrt(miss2) < radius;
  }
  return static_cast<double>(hits) / draws;
}

// The mixture at 3 components per split to depth 3 against 20000 samples of
// the same straight-line model: within three of the samples' standard
// errors, and closer to them than the second-order estimate, with at most
// 27 leaf components. The three top-level components are recorded at the
// pass with weight 1/3, the initial velocity they were given (a straight
// line keeps it) and the velocity block of their covariance (the partials of
// a velocity over the initial velocity are the identity).
TEST(AgmImpactProbability, ForceFreeFlybyAgainstSampling) {
  const Flyby f;
  Pipeline second;
  run_pipeline(f, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, second);
  if (HasFatalFailure()) return;
  const ImpactProbabilityRecord& rec = *second.earth;
  ASSERT_TRUE(rec.nonlinearity && rec.ip_second_order);
  RecordProperty("nonlinearity", text::format("{}", *rec.nonlinearity));
  ASSERT_GT(*rec.nonlinearity, 1.0);

  // A low threshold: every component is split as deep as allowed.
  auto ctx = PropagationContext::from_system(force_free_system());
  const PropagationConfig config = mixture_config(0.01, 3, 3);
  std::vector<MixtureComponent> components;
  const std::optional<AgmEstimate> agm =
      agm_impact_probability(rec, f.initial(), f.covariance(), ctx, config, 0.01, 0, components);
  ASSERT_TRUE(agm);

  constexpr int kDraws = 20000;
  const double sampled = sampled_probability(f, rec.effective_radius_au, kDraws);
  const double standard_error = std::sqrt(sampled * (1.0 - sampled) / kDraws);
  RecordProperty("ip_agm", text::format("{}", agm->probability));
  RecordProperty("agm_components", text::format("{}", agm->components));
  RecordProperty("ip_second_order", text::format("{}", *rec.ip_second_order));
  RecordProperty("ip sampled", text::format("{}", sampled));
  ASSERT_GT(sampled, 0.05);
  EXPECT_NEAR(agm->probability, sampled, 3.0 * standard_error);
  EXPECT_LT(std::fabs(agm->probability - sampled), std::fabs(*rec.ip_second_order - sampled));
  // Three per split to depth 3: 3 + 9 + 27 runs, at most 27 leaves; the
  // split goes below the first level here.
  EXPECT_LE(agm->components, 27u);
  EXPECT_GT(agm->components, 3u);

  ASSERT_EQ(components.size(), 3u);
  const Vector6 x0{f.start()[0], f.start()[1], f.start()[2], f.start()[3], f.start()[4], f.start()[5]};
  const Matrix6 c = f.covariance();
  double shift = 0.0;
  for (const MixtureComponent& m : components) {
    EXPECT_EQ(m.origin, Origin::ssb());
    EXPECT_EQ(m.frame, Frame::ICRF);
    EXPECT_DOUBLE_EQ(m.weight, 1.0 / 3.0);
    // Position: within a few Earth radii of the Earth at the pass.
    double to_earth = 0.0;
    for (int k = 0; k < 3; ++k) to_earth += (m.mean[k] - kStillEarth[k]) * (m.mean[k] - kStillEarth[k]);
    EXPECT_LT(std::sqrt(to_earth), 1e-3);
    for (int k = 0; k < 3; ++k) shift += std::fabs(m.mean[3 + k] - x0[3 + k]);
  }
  // The outer components moved in velocity (the split runs mostly along
  // v_z), the middle one did not: 1e-15 au/day is the rounding of a
  // velocity near 3e-3 au/day.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(components[1].mean[3 + k], x0[3 + k], 1e-15);
  EXPECT_GT(shift, 1e-6);
  // The velocity block: C_i's, which C's loses (n - 1)/n of the spread
  // along the split; compared through the middle component's trace against
  // C's: smaller but positive. Relative 1e-12: a sum of rounded products.
  double trace_c = 0.0, trace_i = 0.0;
  for (int k = 3; k < 6; ++k) trace_c += c[k][k], trace_i += components[1].covariance[6 * k + k];
  EXPECT_LT(trace_i, trace_c);
  EXPECT_GT(trace_i, 0.0);
  for (const MixtureComponent& m : components) {
    for (int i = 3; i < 6; ++i) {
      for (int j = 3; j < 6; ++j) {
        EXPECT_NEAR(m.covariance[6 * i + j], components[1].covariance[6 * i + j], 1e-12 * trace_c);
      }
    }
  }
}

// The context a caller hands in comes back with its per-orbit settings,
// though the runs cleared its solved columns (which a six-variable run
// could not hold) and moved its integration origin.
TEST(AgmImpactProbability, LeavesTheContextAsItWas) {
  const Flyby f;
  Pipeline second;
  run_pipeline(f, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, second);
  if (HasFatalFailure()) return;
  auto ctx = PropagationContext::from_system(force_free_system());
  ctx.nongrav = NonGravParams{};  // zero Marsden terms: the line stays straight
  ctx.marsden_columns = {6, 7, 8};
  ctx.dt_column = 9;
  ctx.amrat_column = 10;
  ctx.set_origin(Origin::earth());
  const PropagationConfig config = mixture_config(0.1, 2, 3);
  std::vector<MixtureComponent> components;
  const std::optional<AgmEstimate> agm =
      agm_impact_probability(*second.earth, f.initial(), f.covariance(), ctx, config, 0.1, 0, components);
  ASSERT_TRUE(agm);
  EXPECT_LE(agm->components, 9u);
  EXPECT_EQ(ctx.nongrav, NonGravParams{});
  EXPECT_EQ(ctx.marsden_columns, (std::array<std::optional<std::size_t>, 3>{6, 7, 8}));
  EXPECT_EQ(ctx.dt_column, std::optional<std::size_t>(9));
  EXPECT_EQ(ctx.amrat_column, std::optional<std::size_t>(10));
  EXPECT_EQ(ctx.origin(), Origin::earth());

  // The same estimate from a context without those settings: the runs saw
  // none of them.
  auto clean = PropagationContext::from_system(force_free_system());
  std::vector<MixtureComponent> again;
  const std::optional<AgmEstimate> plain =
      agm_impact_probability(*second.earth, f.initial(), f.covariance(), clean, config, 0.1, 0, again);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->probability, agm->probability);
  EXPECT_EQ(plain->components, agm->components);
  EXPECT_EQ(again, components);
}

// The cases that give no estimate, each next to the unchanged call; a
// threshold that is not a number lets the split go ahead (and, not being
// exceeded by any component, stops it after the first level: 3 leaves).
TEST(AgmImpactProbability, NoEstimate) {
  const Flyby f;
  Pipeline second;
  run_pipeline(f, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, second);
  if (HasFatalFailure()) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(ImpactProbabilityRecord&, CartesianCoordinates&, Matrix6&, PropagationConfig&, double&)>
        change;
    std::optional<std::uint32_t> leaves;  // nothing: no estimate
  };
  const Case cases[] = {
      {"max_depth 0", [](auto&, auto&, auto&, PropagationConfig& c, double&) { c = mixture_config(0.1, 0, 3); }, {}},
      {"Auto gmm_max_depth 0",
       [](auto&, auto&, auto&, PropagationConfig& c, double&) {
         UncertaintyMethod::Auto au;
         au.gmm_max_depth = 0;
         c.uncertainty_method = UncertaintyMethod{au};
       },
       {}},
      {"nonlinearity equal to the threshold",
       [](ImpactProbabilityRecord& r, auto&, auto&, auto&, double& t) { t = *r.nonlinearity; }, {}},
      {"nonlinearity below the threshold",
       [](ImpactProbabilityRecord& r, auto&, auto&, auto&, double& t) { t = 2.0 * *r.nonlinearity; }, {}},
      {"no distance Hessian", [](ImpactProbabilityRecord& r, auto&, auto&, auto&, double&) { r.distance_hessian.reset(); },
       {}},
      {"initial vz not a number", [nan](auto&, CartesianCoordinates& x, auto&, auto&, double&) { x.vz = nan; }, {}},
      {"initial x infinite", [inf](auto&, CartesianCoordinates& x, auto&, auto&, double&) { x.x = inf; }, {}},
      {"covariance entry infinite", [inf](auto&, auto&, Matrix6& c, auto&, double&) { c[2][4] = inf; }, {}},
      {"components_per_split 0", [](auto&, auto&, auto&, PropagationConfig& c, double&) { c = mixture_config(0.1, 3, 0); },
       {}},
      {"threshold not a number", [nan](auto&, auto&, auto&, PropagationConfig& c, double& t) {
         t = nan;
         c = mixture_config(nan, 3, 3);
       },
       3u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ImpactProbabilityRecord rec = *second.earth;
    CartesianCoordinates x0 = f.initial();
    Matrix6 c = f.covariance();
    PropagationConfig config = mixture_config(0.1, 3, 3);
    double threshold = 0.1;
    k.change(rec, x0, c, config, threshold);
    auto ctx = PropagationContext::from_system(force_free_system());
    std::vector<MixtureComponent> components;
    const std::optional<AgmEstimate> agm = agm_impact_probability(rec, x0, c, ctx, config, threshold, 0, components);
    if (!k.leaves) {
      EXPECT_FALSE(agm);
      EXPECT_TRUE(components.empty());
    } else {
      ASSERT_TRUE(agm);
      EXPECT_EQ(agm->components, *k.leaves);
    }
  }
}

// A component whose integration fails voids the estimate: one step is too
// few for the eleven-day run.
TEST(AgmImpactProbability, FailingComponentGivesNoEstimate) {
  const Flyby f;
  Pipeline second;
  run_pipeline(f, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, second);
  if (HasFatalFailure()) return;
  PropagationConfig config = mixture_config(0.1, 3, 3);
  config.integration.max_steps = 1;
  auto ctx = PropagationContext::from_system(force_free_system());
  std::vector<MixtureComponent> components;
  EXPECT_FALSE(agm_impact_probability(*second.earth, f.initial(), f.covariance(), ctx, config, 0.1, 0, components));
  EXPECT_EQ(ctx.origin(), Origin::ssb());
}

// Through the second-order pipeline under GaussianMixture with a threshold
// below the pass's nonlinearity: the Earth's record carries the estimate the
// direct call gives, and the run's mixtures hold the three top-level
// components at the record's epoch; the rows are those of plain second
// order.
TEST(AgmImpactProbability, ThroughThePipeline) {
  const Flyby f;
  Pipeline second, mixture;
  run_pipeline(f, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, second);
  if (HasFatalFailure()) return;
  const PropagationConfig config = mixture_config(0.5, 3, 3);
  run_pipeline(f, config.uncertainty_method, mixture);
  if (HasFatalFailure()) return;
  const ImpactProbabilityRecord& rec = *mixture.earth;
  ASSERT_TRUE(rec.ip_agm && rec.agm_components);

  auto ctx = PropagationContext::from_system(force_free_system());
  std::vector<MixtureComponent> components;
  const std::optional<AgmEstimate> direct =
      agm_impact_probability(*second.earth, f.initial(), f.covariance(), ctx, config, 0.5, 0, components);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*rec.ip_agm, direct->probability);
  EXPECT_EQ(*rec.agm_components, direct->components);

  ASSERT_EQ(mixture.acc.record.mixtures.size(), 1u);
  const CloseApproachMixture& m = mixture.acc.record.mixtures[0];
  EXPECT_EQ(m.epoch, rec.epoch);
  EXPECT_EQ(m.components, components);
  EXPECT_EQ(m.components.size(), 3u);

  EXPECT_EQ(mixture.acc.record.results, second.acc.record.results);
  EXPECT_EQ(mixture.acc.record.close_approaches, second.acc.record.close_approaches);
  ImpactProbabilityRecord without = rec;
  without.ip_agm.reset();
  without.agm_components.reset();
  EXPECT_EQ(without, *second.earth);
}

}}  // namespace
}  // namespace trelline
