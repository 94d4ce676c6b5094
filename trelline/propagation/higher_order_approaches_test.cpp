// The close-approach and impact records of the second- and third-order
// runs on hand-built detections: the degenerate branches, the filter, the
// escalation to the mixture (watched through a stand-in estimator) and the
// context it must leave as it was, the six-variable record against the
// second-order impact record, the nine-column sigma against an explicit
// g^T P g, and a straight-line flyby against its closed form and a million
// samples of the quadratic distance.
#include "trelline/propagation/higher_order_approaches.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/impacts/second_order.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using J2 = quennic::Jet2<6>;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// r_k(p) = r0_k + A_k p + 1/2 p^T B_k p: A over every parameter column,
// B over the six state variables.
struct PolynomialMap {
  std::array<double, 3> r0{};
  // Nine columns serve both jet sizes: a six-variable jet reads the first six, and the last three
  // matter only to the nine-column test.
  Eigen::Matrix<double, 3, 9> a = Eigen::Matrix<double, 3, 9>::Zero();
  std::array<Mat6, 3> b{Mat6::Zero(), Mat6::Zero(), Mat6::Zero()};
};

// Builds a detection whose jets hold the map's value, gradient and Hessian at p = 0. It sets no
// entry, so the records under test come from the distance branches and not from the target plane.
template <class J>
events::DetectedCloseApproach<J> detection(const PolynomialMap& m, std::optional<double> radius,
                                           const Origin& body = Origin::earth(), double t_ca = 61000.25) {
  events::DetectedCloseApproach<J> ca;
  ca.body_radius = radius;
  ca.body_name = body == Origin::moon() ? "Moon" : "Earth";
  ca.body = body;
  ca.t_ca = t_ca;
  // For a miss along one axis this is sqrt(d * d), which rounds back to d, so the branch test can
  // compare the distance exactly.
  ca.distance_au = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
  ca.relative_speed = 0.015;
  ca.relative_position = m.r0;
  ca.relative_velocity = {0.0, 0.015, 0.0};
  for (int k = 0; k < 3; ++k) {
    J& r = ca.nearest_state.position[k];
    // Starts from a constant; the loops below then write the derivative slots.
    r = J(m.r0[k]);
    for (int j = 0; j < J::n; ++j) r.c[J::grad_offset + j] = m.a(k, j);
    // Hessian slots are packed, so each pair is written once with j <= i, 21 per coordinate. B
    // goes in without the factor 1/2 because it already is the second derivative of 1/2 p^T B p.
    // The upper triangle is not read, so B must be symmetric for the jet to match the map.
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j <= i; ++j) r.c[J::hessian_offset + quennic::packed_index(i, j)] = m.b[k](i, j);
    }
  }
  return ca;
}

// Fills the joint from p and the mixture's start covariance from the leading 6 x 6 block of the
// same p, so the two agree for N = 9 as well. Leaving out the bodies keeps every body, while an
// empty list keeps none.
template <int N>
HigherOrderImpactInputs<N> inputs_with(const Eigen::Matrix<double, N, N>& p,
                                       std::optional<std::vector<Origin>> bodies = std::nullopt) {
  HigherOrderImpactInputs<N> in;
  in.request.bodies = std::move(bodies);
  in.request.orbit_id = "orbit-3";
  in.request.object_id = "2031 QX";
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) in.joint[i][j] = p(i, j);
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) in.state_covariance[i][j] = p(i, j);
  }
  in.initial.x = 1.5;
  in.initial.vy = 0.01;
  return in;
}

PropagationConfig config_with(UncertaintyMethod::Variant method) {
  PropagationConfig c;
  c.uncertainty_method.value = method;
  return c;
}

// A stand-in for the mixture estimate: counts its calls, keeps what it was
// handed, changes the context the way an integration would, and answers
// what the test asks.
struct Watch {
  int calls = 0;
  double threshold = 0.0;
  // Starts at a value the code under test does not pass, so reading 0 afterwards shows that the
  // estimator was really handed depth 0.
  std::uint32_t depth = 99;
  // Starts false so that true can only come from a call that received an empty vector.
  bool components_empty = false;
  std::optional<double> nonlinearity;
  double initial_x = 0.0;
  double p0_00 = 0.0;
  std::optional<AgmEstimate> answer;
  std::vector<MixtureComponent> components;
};
// The estimator is a plain function pointer and cannot capture a test's local state, so it reaches
// the watch through this pointer.
Watch* g_watch = nullptr;

// Dereferences the global watch without a check, so an EstimatorScope must be alive whenever a
// record can escalate to it.
std::optional<AgmEstimate> watching_estimator(const ImpactProbabilityRecord& record, const CartesianCoordinates& initial,
                                              const Matrix6& p0, PropagationContext& context,
                                              const PropagationConfig&, double threshold, std::uint32_t depth,
                                              std::vector<MixtureComponent>& components) {
  Watch& w = *g_watch;
  ++w.calls;
  w.threshold = threshold;
  w.depth = depth;
  w.components_empty = components.empty();
  // Taken at the moment of the call, which lets a test confirm that the second-order fields were
  // filled in before the escalation.
  w.nonlinearity = record.nonlinearity;
  w.initial_x = initial.x;
  w.p0_00 = p0[0][0];
  // Disturbs three separate parts of the context, namely the origin, the exclusion list and the
  // perturber cache, so that a partial restore would show up in the context test.
  context.set_origin(Origin::moon());
  context.excluded_bodies.push_back(Origin::sun());
  (void)context.perturber_states(53000.5);
  // Copied, not moved, because the test compares the stored mixture with the watch's own list
  // afterwards.
  components = w.components;
  return w.answer;
}

// Points the stand-in at one test's watch for the test's duration.
class EstimatorScope {
 public:
  explicit EstimatorScope(Watch& w) { g_watch = &w; }
  ~EstimatorScope() { g_watch = nullptr; }
  // A copy's destructor would clear the global pointer while the first scope still needs it.
  EstimatorScope(const EstimatorScope&) = delete;
  EstimatorScope& operator=(const EstimatorScope&) = delete;
};

// A miss along x at distance d with the identity as position partials and a
// state covariance s^2 I: sigma = s, and the position block of the distance
// Hessian is diag(0, 1/d, 1/d), so the nonlinearity is exactly s/d for the
// values below.
PolynomialMap miss_along_x(double d) {
  PolynomialMap m;
  m.r0 = {d, 0.0, 0.0};
  // Only the three position columns are set and B stays zero, so r = (d + p0, p1, p2), and the
  // curvature of the distance comes from the norm alone.
  for (int k = 0; k < 3; ++k) m.a(k, k) = 1.0;
  return m;
}

TEST(MixtureThreshold, OnlyTheMixtureMethodsEscalate) {
  EXPECT_EQ(mixture_threshold(UncertaintyMethod{UncertaintyMethod::GaussianMixture{2.5, 3, 3}}), 2.5);
  UncertaintyMethod::Auto automatic;
  // Differs from the mixture threshold, so reading the wrong one of the two Auto fields would
  // return 0.3 and fail.
  automatic.threshold_first = 0.3;
  automatic.threshold_mixture = 7.0;
  EXPECT_EQ(mixture_threshold(UncertaintyMethod{automatic}), 7.0);
  // The other five methods must give no threshold at all; a value of 0 would still let a record
  // with positive nonlinearity escalate.
  for (const UncertaintyMethod& m :
       {UncertaintyMethod{UncertaintyMethod::FirstOrder{}}, UncertaintyMethod{UncertaintyMethod::SecondOrder{}},
        UncertaintyMethod{UncertaintyMethod::SigmaPoint{}}, UncertaintyMethod{UncertaintyMethod::MonteCarlo{}},
        UncertaintyMethod{UncertaintyMethod::ThirdOrder{}}}) {
    EXPECT_EQ(mixture_threshold(m), std::nullopt) << m.to_string();
  }
}

// Runs one detection at a time through the rows of a table, each aimed at one branch or one side
// of a comparison, and checks which fields are filled and how often the estimator was called.
TEST(RecordCloseApproaches, BranchesAndEscalationOfOneDetection) {
  const auto mixture = [](double t) { return UncertaintyMethod::GaussianMixture{t, 3, 3}; };
  const auto automatic = [](double t) {
    UncertaintyMethod::Auto a;
    a.threshold_mixture = t;
    return a;
  };
  struct Case {
    const char* name;
    double d;
    std::optional<double> radius;
    double s;  // state standard deviation
    UncertaintyMethod::Variant method;
    int impacts;
    // A negative value means the row does not check the linear probability.
    double ip_linear;
    double sigma;
    bool second_order;
    int escalations;
  };
  // With d = 0.5 and s = 0.25 the nonlinearity is 0.25 / 0.5 = 0.5, so a threshold of 0.5 must not
  // escalate and 0.4999 must. In the 8 sigma rows the surface lies (0.01 - 0.001) / 1e-4 = 90 and
  // (1 - 0.01) / 0.01 = 99 sigma away, where the probability is exactly 1 or 0. With no spread the
  // result is d < R, which is false at d = R = 0.01.
  const Case cases[] = {
      {"no radius", 0.5, std::nullopt, 0.25, mixture(-1.0), 0, 0.0, 0.0, false, 0},
      {"touching", 0.0, 0.01, 0.25, mixture(0.1), 1, 1.0, 0.0, false, 0},
      // Without second-order fields the nonlinearity counts as 0.
      {"touching, negative threshold", 0.0, 0.01, 0.25, mixture(-0.5), 1, 1.0, 0.0, false, 1},
      {"no spread, inside", 0.005, 0.01, 0.0, mixture(0.1), 1, 1.0, 0.0, true, 0},
      {"no spread, on the surface", 0.01, 0.01, 0.0, mixture(0.1), 1, 0.0, 0.0, true, 0},
      {"beyond 8 sigma inside", 0.001, 0.01, 1e-4, mixture(100.0), 1, 1.0, 1e-4, true, 0},
      {"beyond 8 sigma outside", 1.0, 0.01, 0.01, mixture(100.0), 1, 0.0, 0.01, true, 0},
      {"nonlinearity at the mixture threshold", 0.5, 0.01, 0.25, mixture(0.5), 1, -1.0, 0.25, true, 0},
      {"nonlinearity above the mixture threshold", 0.5, 0.01, 0.25, mixture(0.4999), 1, -1.0, 0.25, true, 1},
      {"nonlinearity at the Auto threshold", 0.5, 0.01, 0.25, automatic(0.5), 1, -1.0, 0.25, true, 0},
      {"nonlinearity above the Auto threshold", 0.5, 0.01, 0.25, automatic(0.4999), 1, -1.0, 0.25, true, 1},
      {"first order", 0.5, 0.01, 0.25, UncertaintyMethod::FirstOrder{}, 1, -1.0, 0.25, true, 0},
      {"second order", 0.5, 0.01, 0.25, UncertaintyMethod::SecondOrder{}, 1, -1.0, 0.25, true, 0},
      {"sigma points", 0.5, 0.01, 0.25, UncertaintyMethod::SigmaPoint{}, 1, -1.0, 0.25, true, 0},
      {"Monte Carlo", 0.5, 0.01, 0.25, UncertaintyMethod::MonteCarlo{}, 1, -1.0, 0.25, true, 0},
      {"third order", 0.5, 0.01, 0.25, UncertaintyMethod::ThirdOrder{}, 1, -1.0, 0.25, true, 0},
      {"first order, touching", 0.0, 0.01, 0.25, UncertaintyMethod::FirstOrder{}, 1, 1.0, 0.0, false, 0},
  };
  // One context serves all rows, which works because each escalation puts it back as it was.
  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    // The value 0.375 is exact in binary, so it can be compared with EXPECT_EQ. The count of 5 is
    // copied from the estimate and does not depend on the component list, which is left empty
    // here.
    watch.answer = AgmEstimate{0.375, 5};
    EstimatorScope scope(watch);
    std::vector<events::DetectedCloseApproach<J2>> approaches = {detection<J2>(miss_along_x(c.d), c.radius)};
    HigherOrderImpactInputs<6> in = inputs_with<6>(Mat6::Identity() * (c.s * c.s));
    in.estimator = &watching_estimator;
    std::vector<CloseApproachRecord> rows;
    std::vector<ImpactProbabilityRecord> impacts;
    std::vector<CloseApproachMixture> mixtures;
    record_close_approaches(std::move(approaches), in, context, config_with(c.method), rows, impacts, mixtures);

    // Reading the vector after the move is intended: emptying it is part of the function's
    // contract.
    EXPECT_TRUE(approaches.empty());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].distance_au, c.d);
    ASSERT_EQ(static_cast<int>(impacts.size()), c.impacts);
    EXPECT_EQ(watch.calls, c.escalations);
    EXPECT_TRUE(mixtures.empty());  // the stand-in settles on no components
    // The case without a radius has no impact record, so indexing impacts below would be out of
    // range.
    if (c.impacts == 0) continue;
    const ImpactProbabilityRecord& r = impacts[0];
    if (c.ip_linear >= 0.0) {
      EXPECT_EQ(r.ip_linear, c.ip_linear);
    }
    // sqrt of a rounded square: within a few ulps of s.
    EXPECT_DOUBLE_EQ(r.sigma_distance_au, c.sigma);
    // The six second-order fields must appear or stay absent together, whichever branch made the
    // record.
    EXPECT_EQ(r.distance_hessian.has_value(), c.second_order);
    EXPECT_EQ(r.ip_second_order.has_value(), c.second_order);
    EXPECT_EQ(r.nonlinearity.has_value(), c.second_order);
    EXPECT_EQ(r.mean_distance_second_order_au.has_value(), c.second_order);
    EXPECT_EQ(r.sigma_distance_second_order_au.has_value(), c.second_order);
    EXPECT_EQ(r.skewness.has_value(), c.second_order);
    if (!c.second_order) {
      EXPECT_EQ(r.gradient, (std::array<double, 6>{}));
    }
    EXPECT_EQ(r.ip_agm.has_value(), c.escalations > 0);
    EXPECT_EQ(r.agm_components.has_value(), c.escalations > 0);
    if (c.escalations > 0) {
      EXPECT_EQ(*r.ip_agm, 0.375);
      EXPECT_EQ(*r.agm_components, 5u);
      EXPECT_EQ(watch.depth, 0u);
      EXPECT_TRUE(watch.components_empty);
      // Also holds for the touching case with a negative threshold, where both sides are empty.
      EXPECT_EQ(watch.nonlinearity, r.nonlinearity);
      EXPECT_EQ(watch.initial_x, 1.5);
      EXPECT_EQ(watch.p0_00, c.s * c.s);
    }
  }
}

TEST(RecordCloseApproaches, EscalationLeavesTheContextAsItWas) {
  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  context.set_origin(Origin::sun());
  ASSERT_TRUE(context.perturber_states(53000.0).ok());
  const std::uint64_t evaluations = context.cache().evaluations;
  const std::size_t filled = context.cache().filled;
  const double key = context.cache().keys[0];

  struct Case {
    const char* name;
    std::optional<AgmEstimate> answer;
    std::size_t components;
  };
  // The first row hands back two components but no estimate: they must be dropped, and both
  // mixture fields must stay empty.
  const Case cases[] = {
      {"no estimate", std::nullopt, 2},
      {"an estimate without components", AgmEstimate{0.125, 1}, 0},
      {"an estimate with components", AgmEstimate{0.25, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    watch.answer = c.answer;
    for (std::size_t i = 0; i < c.components; ++i) {
      MixtureComponent m;
      // Equal weights that add up to 1, for example 0.5 each for two components. With zero
      // components the loop does not run, so nothing is divided by zero.
      m.weight = 1.0 / static_cast<double>(c.components);
      // Gives each component a different mean, so a lost, repeated or reordered component breaks
      // the comparison below.
      m.mean[0] = static_cast<double>(i);
      watch.components.push_back(m);
    }
    EstimatorScope scope(watch);
    std::vector<events::DetectedCloseApproach<J2>> approaches = {
        detection<J2>(miss_along_x(0.5), 0.01, Origin::earth(), 61000.75)};
    std::vector<CloseApproachRecord> rows;
    std::vector<ImpactProbabilityRecord> impacts;
    std::vector<CloseApproachMixture> mixtures;
    // A variance of 0.0625 means s = 0.25, and at d = 0.5 the nonlinearity is 0.5. That is above
    // the threshold of 0.1, so every row escalates once.
    HigherOrderImpactInputs<6> in = inputs_with<6>(Mat6::Identity() * 0.0625);
    in.estimator = &watching_estimator;
    record_close_approaches(std::move(approaches), in, context,
                            config_with(UncertaintyMethod::GaussianMixture{0.1, 3, 3}), rows, impacts, mixtures);
    ASSERT_EQ(watch.calls, 1);
    EXPECT_EQ(watch.threshold, 0.1);
    EXPECT_EQ(context.origin(), Origin::sun());
    EXPECT_TRUE(context.excluded_bodies.empty());
    // Equal counters and an equal first key show that the cache itself was restored, and not
    // merely the settings around it.
    EXPECT_EQ(context.cache().evaluations, evaluations);
    EXPECT_EQ(context.cache().filled, filled);
    EXPECT_EQ(context.cache().keys[0], key);

    ASSERT_EQ(impacts.size(), 1u);
    EXPECT_EQ(impacts[0].ip_agm, c.answer ? std::optional<double>(c.answer->probability) : std::nullopt);
    EXPECT_EQ(impacts[0].agm_components,
              c.answer ? std::optional<std::uint32_t>(c.answer->components) : std::nullopt);
    if (c.answer && c.components > 0) {
      ASSERT_EQ(mixtures.size(), 1u);
      EXPECT_EQ(mixtures[0].components, watch.components);
      // The epoch must be that of this detection, 61000.75, which differs from the helper's
      // default of 61000.25.
      EXPECT_EQ(mixtures[0].epoch, Epoch::from_mjd_tdb(61000.75));
    } else {
      EXPECT_TRUE(mixtures.empty());
    }
  }
}

// Sends four detections, two of Earth and two of the Moon, through three filters. It checks that
// order is kept and that the Moon passage without a radius gives a row but no impact.
TEST(RecordCloseApproaches, FilterKeepsTheListedBodiesInOrder) {
  std::mt19937_64 rng(31);
  std::normal_distribution<double> normal(0.0, 1.0);
  PolynomialMap m;
  m.r0 = {0.01, -0.02, 0.005};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 6; ++j) m.a(k, j) = normal(rng);
  }
  // The epochs are one day apart and follow the index, which lets the check below find the source
  // of a row from its time alone.
  const std::vector<events::DetectedCloseApproach<J2>> all = {
      detection<J2>(m, 1e-5, Origin::earth(), 61000.0),
      detection<J2>(m, std::nullopt, Origin::moon(), 61001.0),
      detection<J2>(m, 2e-5, Origin::moon(), 61002.0),
      detection<J2>(m, 1e-5, Origin::earth(), 61003.0),
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Origin>> bodies;
    std::vector<double> rows;     // epochs
    std::vector<double> impacts;  // epochs
  };
  // No list and an empty list are opposite cases: the first keeps all four detections and the
  // second keeps none.
  const Case cases[] = {
      {"every body", std::nullopt, {61000.0, 61001.0, 61002.0, 61003.0}, {61000.0, 61002.0, 61003.0}},
      {"the Moon", std::vector<Origin>{Origin::moon()}, {61001.0, 61002.0}, {61002.0}},
      {"none", std::vector<Origin>{}, {}, {}},
  };
  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HigherOrderImpactInputs<6> in = inputs_with<6>(Mat6::Identity() * 1e-8, c.bodies);
    // Each run empties the vector it is given, so every case works on a fresh copy.
    std::vector<events::DetectedCloseApproach<J2>> approaches = all;
    std::vector<CloseApproachRecord> rows;
    std::vector<ImpactProbabilityRecord> impacts;
    std::vector<CloseApproachMixture> mixtures;
    record_close_approaches(std::move(approaches), in, context, config_with(UncertaintyMethod::SecondOrder{}), rows,
                            impacts, mixtures);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Recovers the index from the epoch: 61002.0 - 61000.0 + 0.5 = 2.5, which the cast truncates
      // to 2. The added half keeps a slightly low difference from falling to the index before.
      const auto& source = all[static_cast<std::size_t>(rows[i].t_ca.mjd - 61000.0 + 0.5)];
      // The literal also checks the type name that the code builds character by character.
      EXPECT_EQ(rows[i], close_approach_row(in.request, source, "Jet2<6>"));
      EXPECT_EQ(rows[i].t_ca, Epoch::from_mjd_tdb(c.rows[i]));
    }
    ASSERT_EQ(impacts.size(), c.impacts.size());
    for (std::size_t i = 0; i < impacts.size(); ++i) {
      EXPECT_EQ(impacts[i].epoch, Epoch::from_mjd_tdb(c.impacts[i]));
      EXPECT_EQ(impacts[i].orbit_id, "orbit-3");
      EXPECT_EQ(impacts[i].object_id, std::optional<std::string>("2031 QX"));
    }
  }
}

// Draws a random covariance that is safe to factor.
Mat6 random_covariance(std::mt19937_64& rng, double scale) {
  std::normal_distribution<double> normal(0.0, 1.0);
  Mat6 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = normal(rng);
  }
  return scale * (a * a.transpose() + 0.1 * Mat6::Identity());
}

PolynomialMap random_map(std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  PolynomialMap m;
  // Puts the miss distance at sqrt(0.0014), about 0.0374, outside the radius of 0.02 used with
  // this map.
  m.r0 = {0.03, -0.02, 0.01};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 9; ++j) m.a(k, j) = normal(rng);
    Mat6 s;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) s(i, j) = normal(rng);
    }
    // Symmetrised because the detection helper copies only the lower triangle; otherwise the jet's
    // Hessian would differ from the one in the map.
    m.b[k] = 0.5 * (s + s.transpose());
  }
  return m;
}

// Compares whole records with those of the six-variable function for random maps and covariances.
TEST(RecordCloseApproaches, SixVariableRecordIsTheSecondOrderImpactRecord) {
  std::mt19937_64 rng(8);
  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    const PolynomialMap m = random_map(rng);
    const Mat6 p = random_covariance(rng, 1e-4);
    const events::DetectedCloseApproach<J2> ca = detection<J2>(m, 0.02);
    const HigherOrderImpactInputs<6> in = inputs_with<6>(p);
    // A copy goes to the call, since the original is needed again for the reference record.
    std::vector<events::DetectedCloseApproach<J2>> approaches = {ca};
    std::vector<CloseApproachRecord> rows;
    std::vector<ImpactProbabilityRecord> impacts;
    std::vector<CloseApproachMixture> mixtures;
    record_close_approaches(std::move(approaches), in, context, config_with(UncertaintyMethod::SecondOrder{}), rows,
                            impacts, mixtures);
    const std::optional<ImpactProbabilityRecord> expected =
        gaussian_impact_probability(ca, in.state_covariance, "orbit-3", std::string("2031 QX"));
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ(impacts.size(), 1u);
    // Exact equality, with no tolerance, holds only while both functions do the same arithmetic in
    // the same order. Regrouping the sums in either one can break this test by a rounding error.
    EXPECT_EQ(impacts[0], *expected);
  }
}

#if QUENNIC_ALL_JET_TYPES
// Checks that the linear spread uses all nine parameters while the gradient and the second-order
// statistics keep to the six state components.
TEST(RecordCloseApproaches, NineColumnSigmaUsesTheWholeJoint) {
  using J3 = quennic::Jet3<9>;
  using Mat9 = Eigen::Matrix<double, 9, 9>;
  using Vec9 = Eigen::Matrix<double, 9, 1>;
  std::mt19937_64 rng(19);
  std::normal_distribution<double> normal(0.0, 1.0);
  const PolynomialMap m = random_map(rng);
  Mat9 a;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) a(i, j) = normal(rng);
  }
  // A full covariance with cross terms between the state and the last three parameters, so leaving
  // out those terms would also change sigma.
  const Mat9 p = 1e-5 * (a * a.transpose() + 0.1 * Mat9::Identity());
  events::DetectedCloseApproach<J3> ca = detection<J3>(m, 0.02);
  // Third derivatives play no part in the record.
  for (int k = 0; k < 3; ++k) ca.nearest_state.position[k].c[J3::third_offset + 4] = 11.0;
  const HigherOrderImpactInputs<9> in = inputs_with<9>(p);

  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  std::vector<events::DetectedCloseApproach<J3>> approaches = {ca};
  std::vector<CloseApproachRecord> rows;
  std::vector<ImpactProbabilityRecord> impacts;
  std::vector<CloseApproachMixture> mixtures;
  record_close_approaches(std::move(approaches), in, context, config_with(UncertaintyMethod::ThirdOrder{}), rows,
                          impacts, mixtures);
  ASSERT_EQ(impacts.size(), 1u);
  const ImpactProbabilityRecord& r = impacts[0];

  const Eigen::Vector3d rhat = Eigen::Vector3d(m.r0[0], m.r0[1], m.r0[2]).normalized();
  // Takes the gradient from the map's matrix, independently of the jets that the code under test
  // reads.
  const Vec9 g = m.a.transpose() * rhat;
  const double sigma = std::sqrt(g.dot(p * g));
  // The value that would result if the last three columns were ignored; it is used only to show
  // that the check above can tell the two apart.
  const double sigma_state = std::sqrt(g.head<6>().dot(p.topLeftCorner<6, 6>() * g.head<6>()));
  // Sums of nine products of unit-size terms: rounding ~1e-15 relative.
  EXPECT_NEAR(r.sigma_distance_au, sigma, 1e-13 * sigma);
  ASSERT_GT(std::fabs(sigma - sigma_state), 1e-3 * sigma);  // the A1..A3 columns matter here
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(r.gradient[j], g(j), 1e-14 * g.cwiseAbs().maxCoeff());
  // Exact, because the record's own sigma is passed in and the same function gives the same
  // result.
  EXPECT_EQ(r.ip_linear, linear_impact_probability(ca.distance_au, 0.02, r.sigma_distance_au));

  // The second-order statistics take the state block of the joint and the
  // state Hessian, with the nine-column sigma as the linear spread.
  Vector6 g6{};
  Matrix6 p6{};
  for (int i = 0; i < 6; ++i) {
    g6[i] = g(i);
    for (int j = 0; j < 6; ++j) p6[i][j] = p(i, j);
  }
  const Matrix6 h = encounter_geometry(ca.nearest_state.position, m.r0, g6, ca.distance_au);
  // Takes the sigma computed here and not the record's, so the comparisons below need a tolerance
  // for rounding.
  const SecondOrderStats s = gaussian_component_probability(ca.distance_au, 0.02, sigma, g6, h, p6);
  // Only the rounding of sigma and g (~1e-15 relative) separates the two.
  EXPECT_NEAR(*r.nonlinearity, s.nonlinearity, 1e-12 * s.nonlinearity);
  EXPECT_NEAR(*r.mean_distance_second_order_au, s.mean, 1e-12 * s.mean);
  EXPECT_NEAR(*r.sigma_distance_second_order_au, s.sigma, 1e-12 * s.sigma);
  EXPECT_NEAR(*r.ip_second_order, s.ip_second_order, 1e-12);
}
#endif

// Phi(z) from the C library's erfc, independent of the rational
// approximation under test.
double erfc_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// Checks one flyby in three ways: gradient and Hessian against formulas, the linear probability
// against erfc, and the second-order probability against sampling.
TEST(RecordCloseApproaches, StraightLineFlybyAgainstItsClosedFormAndSamples) {
  // Relative position at a fixed epoch dt after the start of a force-free
  // flyby: r(p) = r0 + p_pos + dt p_vel.
  const double dt = 2.0;  // days
  PolynomialMap m;
  // The distance is sqrt(2.644e-5), about 0.00514, just outside the radius of 0.005. The impact
  // probability is therefore well away from 0 and 1, where a comparison would say little.
  m.r0 = {0.004, 0.003, 0.0012};
  for (int k = 0; k < 3; ++k) {
    m.a(k, k) = 1.0;
    // A velocity offset moves the position by dt times itself, so with dt = 2 the velocity half of
    // the gradient is twice the position half.
    m.a(k, 3 + k) = dt;
  }
  const double radius = 0.005;
  // The fixed seed makes the covariance and the later draws repeatable; both come from this one
  // generator, so adding a draw in between changes the samples.
  std::mt19937_64 rng(20261214);
  const Mat6 c = random_covariance(rng, 8e-9);

  auto context = PropagationContext::from_system(testing_fixture::basic_system());
  std::vector<events::DetectedCloseApproach<J2>> approaches = {detection<J2>(m, radius)};
  std::vector<CloseApproachRecord> rows;
  std::vector<ImpactProbabilityRecord> impacts;
  std::vector<CloseApproachMixture> mixtures;
  record_close_approaches(std::move(approaches), inputs_with<6>(c), context,
                          config_with(UncertaintyMethod::SecondOrder{}), rows, impacts, mixtures);
  ASSERT_EQ(impacts.size(), 1u);
  const ImpactProbabilityRecord& r = impacts[0];

  // |r| has gradient (rhat, dt rhat) and Hessian
  // (1/d) [[Q, dt Q], [dt Q, dt^2 Q]], Q = I - rhat rhat^T.
  const Eigen::Vector3d r0(m.r0[0], m.r0[1], m.r0[2]);
  const double d = r0.norm();
  const Eigen::Vector3d rhat = r0 / d;
  Vec6 g;
  g << rhat, dt * rhat;
  const Eigen::Matrix3d q = Eigen::Matrix3d::Identity() - rhat * rhat.transpose();
  Mat6 h;
  // Fills the matrix from four 3 x 3 blocks, row by row; the common factor 1/d follows on the next
  // line.
  h << q, dt * q, dt * q, dt * dt * q;
  h /= d;
  // The closed form and the jet chain rule round differently at ~1e-16.
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(r.gradient[j], g(j), 1e-12 * g.cwiseAbs().maxCoeff()) << j;
  ASSERT_TRUE(r.distance_hessian.has_value());
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The record stores the Hessian as one flat array by rows, so element (2, 3) is at index 15.
      EXPECT_NEAR((*r.distance_hessian)[6 * i + j], h(i, j), 1e-12 * h.cwiseAbs().maxCoeff()) << i << "," << j;
    }
  }
  const double sigma = std::sqrt(g.dot(c * g));
  EXPECT_NEAR(r.sigma_distance_au, sigma, 1e-12 * sigma);  // rounding of six-term sums

  // Each of the two values of the rational approximation is within 7.5e-8
  // of the true distribution function.
  const double linear = erfc_cdf((radius - d) / sigma) - erfc_cdf((-radius - d) / sigma);
  EXPECT_NEAR(r.ip_linear, linear, 1.5e-7);

  // The second-order probability against a million draws of the same
  // quadratic distance q(x) = d + g^T x + 1/2 x^T H x, x ~ N(0, C).
  ASSERT_LT(std::fabs(*r.skewness), 0.3);
  ASSERT_GT(*r.nonlinearity, 0.05);  // the quadratic term must matter
  // With C = L L^T, x = L z has covariance C when z has independent unit normals.
  const Mat6 l = Eigen::LLT<Mat6>(c).matrixL();
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr int kDraws = 1000000;
  int inside = 0;
  for (int n = 0; n < kDraws; ++n) {
    Vec6 z;
    for (int i = 0; i < 6; ++i) z(i) = normal(rng);
    const Vec6 x = l * z;
    const double value = d + g.dot(x) + 0.5 * x.dot(h * x);
    // Counts the same interval from -R to R as the linear formula, since the quadratic value is
    // not kept positive either.
    if (value >= -radius && value <= radius) ++inside;
  }
  // The cast avoids an integer division, which would give 0 for any count below a million.
  const double sampled = static_cast<double>(inside) / kDraws;
  ASSERT_GT(sampled, 0.01);  // a probability the draws resolve
  // Sampling error sqrt(p(1-p)/1e6) < 5e-4, plus the Edgeworth series
  // truncated after the skewness term at |skewness| < 0.3.
  EXPECT_NEAR(*r.ip_second_order, sampled, 0.01);
}

}}  // namespace
}  // namespace trelline
