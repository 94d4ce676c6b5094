// The normal distribution function against erfc, and the first-order impact
// pass: its variance against an independent Eigen evaluation over the full
// joint, its probability against the erfc form, and its degenerate branches,
// filter, keyhole diagnostic and invariant texts.
#include "trelline/events/impacts/linear.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEarthRadiusAu = 6371.0 / kAuKilometres;

double exact_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// --- normal_cdf -----------------------------------------------------------------------

TEST(NormalCdf, MatchesErfcOnAFineGridAndIsMonotone) {
  constexpr int kPoints = 160001;  // step 1e-4 over [-8, 8]
  double previous = -1.0;
  double worst_abs = 0.0;
  double worst_rel = 0.0;
  for (int i = 0; i < kPoints; ++i) {
    const double z = -8.0 + 16.0 * static_cast<double>(i) / (kPoints - 1);
    const double p = normal_cdf(z);
    const double exact = exact_cdf(z);
    worst_abs = std::max(worst_abs, std::fabs(p - exact));
    if (z >= -7.5 && z <= -1.0) worst_rel = std::max(worst_rel, std::fabs(p - exact) / exact);
    ASSERT_GE(p, previous) << "z = " << z;
    previous = p;
  }
  // The approximation's published bound is 7.5e-8 absolute.
  EXPECT_LE(worst_abs, 7.5e-8);
  // Relative error grows into the tail; 1% holds down to -7.5.
  EXPECT_LE(worst_rel, 1e-2);
}

TEST(NormalCdf, FixedEndsAndNaN) {
  for (const double z : {-8.000000000000002, -9.0, -1e300, -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(normal_cdf(z), 0.0) << z;
  }
  for (const double z : {8.000000000000002, 9.0, 1e300, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(normal_cdf(z), 1.0) << z;
  }
  // -8 and 8 themselves take the formula: close to, but not, the clamped ends.
  EXPECT_GT(normal_cdf(-8.0), 0.0);
  EXPECT_LT(normal_cdf(-8.0), 1e-14);
  EXPECT_LT(normal_cdf(8.0), 1.0);
  EXPECT_NEAR(normal_cdf(0.0), 0.5, 7.5e-8);  // the approximation's bound, not exactly one half
  EXPECT_TRUE(std::isnan(normal_cdf(kNaN)));
}

// --- the first-order pass -------------------------------------------------------------

template <int N>
using Detection = events::DetectedCloseApproach<quennic::Jet1<N>>;

// A detection of `body` at relative position r (au) whose position jets carry
// the partials dr_k/dp_j = partials[k][j].
template <int N>
Detection<N> detection(const std::array<double, 3>& r, std::optional<double> radius,
                       const std::array<std::array<double, N>, 3>& partials, Origin body = Origin::earth(),
                       std::string body_name = "Earth") {
  Detection<N> ca;
  ca.body_radius = radius;
  ca.body_name = std::move(body_name);
  ca.body = body;
  ca.t_ca = 60000.5;
  ca.distance_au = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  ca.relative_speed = 0.01;
  ca.relative_position = r;
  ca.relative_velocity = {0.0, 0.01, 0.0};
  for (int k = 0; k < 3; ++k) {
    ca.nearest_state.position[k] = quennic::Jet1<N>(r[k] * 1.001);  // the jet values are not read
    for (int j = 0; j < N; ++j) ca.nearest_state.position[k].c[1 + j] = partials[k][j];
  }
  return ca;
}

// Partials dr_x/dp_0 = 1, every other one 0: g = e_0 for r along x.
template <int N>
std::array<std::array<double, N>, 3> unit_partials() {
  std::array<std::array<double, N>, 3> p{};
  p[0][0] = 1.0;
  return p;
}

template <int N>
LinearImpactPass<N> pass_with(double variance00, bool impacts = true) {
  LinearImpactPass<N> pass;
  pass.request.orbit_id = "2024 AB";
  pass.request.object_id = "obj";
  pass.impacts = impacts;
  pass.joint_covariance[0][0] = variance00;
  pass.state_covariance[0][0] = variance00;
  return pass;
}

PropagationConfig keyholes_on() {
  PropagationConfig config;
  config.diagnostics.keyholes = true;
  return config;
}

// sigma^2 = g^T P g over the whole joint, g = J^T rhat, for random partials and
// a random covariance A A^T, evaluated independently with Eigen.
template <int N>
void check_variance_against_eigen(std::uint64_t seed) {
  SCOPED_TRACE(N);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::Matrix<double, 3, N> jac;
  std::array<std::array<double, N>, 3> partials{};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < N; ++j) partials[k][j] = jac(k, j) = normal(rng) * 10.0;
  }
  Eigen::Matrix<double, N, N> a;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) a(i, j) = normal(rng) * 1e-6;
  }
  const Eigen::Matrix<double, N, N> p = a * a.transpose();
  LinearImpactPass<N> pass = pass_with<N>(0.0);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) pass.joint_covariance[i][j] = p(i, j);
  }
  const std::array<double, 3> r = {3e-5, -2e-5, 1.5e-5};
  std::vector<Detection<N>> list = {detection<N>(r, kEarthRadiusAu, partials)};
  std::vector<KeyholeSample> keyholes;
  const LinearImpactOutput out = compute_ip_jet1<N>(pass, PropagationConfig{}, std::move(list), keyholes);
  ASSERT_EQ(out.impacts.size(), 1u);
  const ImpactProbabilityRecord& rec = out.impacts[0];

  const Eigen::Vector3d rhat = Eigen::Vector3d(r[0], r[1], r[2]).normalized();
  const Eigen::Matrix<double, N, 1> g = jac.transpose() * rhat;
  const double variance = g.dot(p * g);
  // Two summation orders of the same N x N form: a few ulps of rounding.
  EXPECT_NEAR(rec.sigma_distance_au * rec.sigma_distance_au, variance, 1e-14 * variance);
  // Three-term dot products in two orders.
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(rec.gradient[j], g(j), 1e-14 * g.norm()) << j;

  const double d = rec.miss_distance_au;
  const double sigma = std::sqrt(variance);
  const double expected = exact_cdf((kEarthRadiusAu - d) / sigma) - exact_cdf((-kEarthRadiusAu - d) / sigma);
  // The probability lies well inside (0, 1) for this case, so the test
  // exercises the formula, not a clamped end.
  EXPECT_GT(expected, 1e-3);
  EXPECT_LT(expected, 1.0 - 1e-3);
  // The errors of the two terms can add (the approximation's error is odd in
  // z), so the bound is twice the 7.5e-8 of one value; these cases reach
  // 1.34e-7.
  EXPECT_NEAR(rec.ip_linear, expected, 1.5e-7);
}

TEST(ComputeIpJet1, VarianceOverTheFullJointMatchesEigen) {
  check_variance_against_eigen<6>(11);
#if QUENNIC_ALL_JET_TYPES
  check_variance_against_eigen<7>(12);
  check_variance_against_eigen<9>(13);
  check_variance_against_eigen<17>(14);
#endif
}

// Needs a parameter column, so a width above six.
#if QUENNIC_ALL_JET_TYPES
TEST(ComputeIpJet1, RecordFieldsAndConsumedList) {
  std::vector<Detection<7>> list = {detection<7>({0.001, 0.0, 0.0}, kEarthRadiusAu, unit_partials<7>())};
  std::vector<KeyholeSample> keyholes;
  const LinearImpactOutput out = compute_ip_jet1<7>(pass_with<7>(1e-6), PropagationConfig{}, std::move(list), keyholes);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(keyholes.empty());
  EXPECT_TRUE(out.keyhole_events.empty());
  ASSERT_EQ(out.close_approaches.size(), 1u);
  const CloseApproachRecord& row = out.close_approaches[0];
  EXPECT_EQ(row.orbit_id, "2024 AB");
  EXPECT_EQ(row.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(row.body_name, "Earth");
  EXPECT_EQ(row.body_radius_km, std::optional<double>(6371.0 / kAuKilometres * kAuKilometres));
  EXPECT_EQ(row.t_ca, Epoch::from_mjd_tdb(60000.5));
  EXPECT_EQ(row.distance_km, 0.001 * kAuKilometres);

  ASSERT_EQ(out.impacts.size(), 1u);
  ImpactProbabilityRecord expected;
  expected.orbit_id = "2024 AB";
  expected.object_id = "obj";
  expected.body_name = "Earth";
  expected.body = Origin::earth();
  expected.epoch = Epoch::from_mjd_tdb(60000.5);
  expected.miss_distance_au = 0.001;
  expected.miss_distance_km = 0.001 * kAuKilometres;
  expected.effective_radius_au = kEarthRadiusAu;
  expected.effective_radius_km = kEarthRadiusAu * kAuKilometres;
  expected.sigma_distance_au = std::sqrt(1e-6);
  expected.sigma_distance_km = std::sqrt(1e-6) * kAuKilometres;
  expected.relative_velocity_au_day = 0.01;
  expected.gradient = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const double sigma = std::sqrt(1e-6);
  // Twice the approximation's 7.5e-8 bound: the two terms' errors can add.
  EXPECT_NEAR(out.impacts[0].ip_linear,
              exact_cdf((kEarthRadiusAu - 0.001) / sigma) - exact_cdf((-kEarthRadiusAu - 0.001) / sigma), 1.5e-7);
  expected.ip_linear = out.impacts[0].ip_linear;
  // Every field of the second-order, mixture and Monte Carlo methods stays
  // absent; whole-record equality checks that.
  EXPECT_EQ(out.impacts[0], expected);
}
#endif

// Degenerate branches and switches, one detection each, keyholes on unless
// the case says otherwise.
TEST(ComputeIpJet1, Cases) {
  struct Case {
    const char* name;
    std::array<double, 3> r;
    std::optional<double> radius;
    double variance;  // P[0][0] and C6[0][0]
    bool impacts;
    bool keyholes;
    std::size_t n_impacts;
    double ip;     // when an impact record is expected
    double sigma;  // idem
    std::size_t n_samples;
  };
  const double r_e = kEarthRadiusAu;
  const std::vector<Case> cases = {
      {"d below 1e-30: certain hit, no sample", {1e-31, 0.0, 0.0}, r_e, 1e-6, true, true, 1, 1.0, 0.0, 0},
      {"exactly zero distance", {0.0, 0.0, 0.0}, r_e, 1e-6, true, true, 1, 1.0, 0.0, 0},
      {"zero variance inside", {r_e / 2, 0.0, 0.0}, r_e, 0.0, true, true, 1, 1.0, 0.0, 1},
      {"zero variance on the surface", {r_e, 0.0, 0.0}, r_e, 0.0, true, true, 1, 0.0, 0.0, 1},
      {"zero variance outside", {2 * r_e, 0.0, 0.0}, r_e, 0.0, true, true, 1, 0.0, 0.0, 1},
      {"negative rounding variance is zero", {r_e / 2, 0.0, 0.0}, r_e, -1e-40, true, true, 1, 1.0, 0.0, 1},
      // (R - d)/sigma = -8.5: both terms below -8, so exactly 0.
      {"more than 8 sigma away", {r_e + 8.5e-6, 0.0, 0.0}, r_e, 1e-12, true, true, 1, 0.0, std::sqrt(1e-12), 1},
      {"no body radius", {0.001, 0.0, 0.0}, std::nullopt, 1e-6, true, true, 0, 0.0, 0.0, 1},
      {"impact flag off", {0.001, 0.0, 0.0}, r_e, 1e-6, false, true, 0, 0.0, 0.0, 0},
      {"keyholes off", {0.001, 0.0, 0.0}, r_e, 1e-6, true, false, 1, -1.0, std::sqrt(1e-6), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Detection<6>> list = {detection<6>(c.r, c.radius, unit_partials<6>())};
    std::vector<KeyholeSample> keyholes;
    PropagationConfig config;
    config.diagnostics.keyholes = c.keyholes;
    const LinearImpactOutput out = compute_ip_jet1<6>(pass_with<6>(c.variance, c.impacts), config, std::move(list),
                                                      keyholes);
    EXPECT_EQ(out.close_approaches.size(), 1u);
    ASSERT_EQ(out.impacts.size(), c.n_impacts);
    if (c.n_impacts == 1) {
      if (c.ip >= 0.0) {
        EXPECT_EQ(out.impacts[0].ip_linear, c.ip);
      }
      EXPECT_EQ(out.impacts[0].sigma_distance_au, c.sigma);
      if (c.r[0] < 1e-30) {
        EXPECT_EQ(out.impacts[0].gradient, (std::array<double, 6>{}));
      }
    }
    ASSERT_EQ(keyholes.size(), c.n_samples);
    if (c.n_samples == 1 && !c.radius) {
      EXPECT_EQ(keyholes[0].radius_squared_over_distance_au, 0.0);
      EXPECT_EQ(keyholes[0].radius_squared_over_distance_km, 0.0);
    }
  }
}

TEST(ComputeIpJet1, NaNVarianceGivesNaNSigmaAndProbability) {
  // A failed partial must not read as a certain miss: the record is written
  // with NaN sigma and probability, and the keyhole index is NaN too.
  std::vector<Detection<6>> list = {detection<6>({0.001, 0.0, 0.0}, kEarthRadiusAu, unit_partials<6>())};
  std::vector<KeyholeSample> keyholes;
  const LinearImpactOutput out = compute_ip_jet1<6>(pass_with<6>(kNaN), keyholes_on(), std::move(list), keyholes);
  ASSERT_EQ(out.impacts.size(), 1u);
  EXPECT_TRUE(std::isnan(out.impacts[0].sigma_distance_au));
  EXPECT_TRUE(std::isnan(out.impacts[0].sigma_distance_km));
  EXPECT_TRUE(std::isnan(out.impacts[0].ip_linear));
  ASSERT_EQ(keyholes.size(), 1u);
  EXPECT_TRUE(std::isnan(keyholes[0].keyhole_kappa));
  EXPECT_FALSE(keyholes[0].keyhole_flag);
  EXPECT_TRUE(out.keyhole_events.empty());
}

TEST(ComputeIpJet1, KeyholeThresholdIsStrict) {
  // r = (1 au, 0, 0), g6 = e_0: kappa = |g6| sigma6 / d = sqrt(C6[0][0]) exactly.
  struct Case {
    double variance;
    double kappa;
    bool event;
  };
  for (const Case& c : {Case{1.0, 1.0, false}, Case{4.0, 2.0, true}, Case{0.25, 0.5, false}}) {
    SCOPED_TRACE(c.variance);
    std::vector<Detection<6>> list = {detection<6>({1.0, 0.0, 0.0}, kEarthRadiusAu, unit_partials<6>())};
    std::vector<KeyholeSample> keyholes;
    const LinearImpactOutput out =
        compute_ip_jet1<6>(pass_with<6>(c.variance), keyholes_on(), std::move(list), keyholes);
    const double q = kEarthRadiusAu * kEarthRadiusAu / 1.0;
    ASSERT_EQ(keyholes.size(), 1u);
    EXPECT_EQ(keyholes[0], (KeyholeSample{"2024 AB", Origin::earth(), 60000.5, 1.0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                          c.kappa, q, q * kAuKilometres, c.event}));
    ASSERT_EQ(out.keyhole_events.size(), c.event ? 1u : 0u);
    if (c.event) {
      const EventRecord& e = out.keyhole_events[0];
      EXPECT_EQ(e.kind(), EventKind::Keyhole);
      EXPECT_EQ(e.orbit_id, "2024 AB");
      EXPECT_EQ(e.object_id, std::optional<std::string>("obj"));
      EXPECT_EQ(e.body_name, "Earth");
      EXPECT_EQ(e.event_epoch, Epoch::from_mjd_tdb(60000.5));
      EXPECT_EQ(e.event_body, std::optional<Origin>(Origin::earth()));
      ASSERT_NE(e.get_if<EventKind::Keyhole>(), nullptr);
      EXPECT_EQ(*e.get_if<EventKind::Keyhole>(), (event_payload::Keyhole{2.0, q * kAuKilometres}));
    }
  }
}

// Needs a parameter column, so a width above six.
#if QUENNIC_ALL_JET_TYPES
TEST(ComputeIpJet1, KeyholeIndexUsesOnlyTheStateColumns) {
  // A parameter column with a large variance widens sigma but not kappa.
  std::array<std::array<double, 7>, 3> partials = unit_partials<7>();
  partials[0][6] = 1.0;
  LinearImpactPass<7> pass = pass_with<7>(1.0);
  pass.joint_covariance[6][6] = 3.0;
  std::vector<Detection<7>> list = {detection<7>({1.0, 0.0, 0.0}, kEarthRadiusAu, partials)};
  std::vector<KeyholeSample> keyholes;
  const LinearImpactOutput out = compute_ip_jet1<7>(pass, keyholes_on(), std::move(list), keyholes);
  ASSERT_EQ(out.impacts.size(), 1u);
  EXPECT_EQ(out.impacts[0].sigma_distance_au, 2.0);  // sqrt(1 + 3)
  ASSERT_EQ(keyholes.size(), 1u);
  EXPECT_EQ(keyholes[0].keyhole_kappa, 1.0);
}
#endif

TEST(ComputeIpJet1, BodyFilterKeepsListedOriginsInDetectionOrder) {
  const Origin vesta = Origin::asteroid(4).value();
  const Origin pallas = Origin::asteroid(2).value();
  const auto list = [&] {
    return std::vector<Detection<6>>{
        detection<6>({0.001, 0.0, 0.0}, kEarthRadiusAu, unit_partials<6>(), Origin::earth(), "Earth"),
        detection<6>({0.002, 0.0, 0.0}, 1e-8, unit_partials<6>(), Origin::moon(), "Moon"),
        detection<6>({0.003, 0.0, 0.0}, 1e-9, unit_partials<6>(), vesta, "Vesta"),
        detection<6>({0.004, 0.0, 0.0}, 1e-9, unit_partials<6>(), pallas, "Pallas"),
        detection<6>({0.005, 0.0, 0.0}, kEarthRadiusAu, unit_partials<6>(), Origin::earth(), "Earth"),
    };
  };
  struct Case {
    const char* name;
    std::optional<std::vector<Origin>> bodies;
    std::vector<double> distances;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {0.001, 0.002, 0.003, 0.004, 0.005}},
      {"empty filter", std::vector<Origin>{}, {}},
      {"Earth", std::vector<Origin>{Origin::earth()}, {0.001, 0.005}},
      {"an asteroid by number", std::vector<Origin>{vesta, Origin::moon()}, {0.002, 0.003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearImpactPass<6> pass = pass_with<6>(1e-6);
    pass.request.bodies = c.bodies;
    std::vector<KeyholeSample> keyholes;
    std::vector<Detection<6>> detections = list();
    const LinearImpactOutput out = compute_ip_jet1<6>(pass, keyholes_on(), std::move(detections), keyholes);
    ASSERT_EQ(out.close_approaches.size(), c.distances.size());
    ASSERT_EQ(out.impacts.size(), c.distances.size());
    ASSERT_EQ(keyholes.size(), c.distances.size());
    for (std::size_t i = 0; i < c.distances.size(); ++i) {
      EXPECT_EQ(out.close_approaches[i].distance_au, c.distances[i]);
      EXPECT_EQ(out.impacts[i].miss_distance_au, c.distances[i]);
      EXPECT_EQ(keyholes[i].distance_au, c.distances[i]);
    }
  }
}

TEST(ComputeIpJet1, InconsistentDetectionsAreInternalErrors) {
  struct Case {
    std::array<double, 3> r;
    double distance;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{2.0, 0.0, 0.0},
       1.0,
       "DetectedCloseApproach<Jet1<6>> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = "
       "299195741.4 but distance_km = 149597870.7 (body = Earth, t_ca = 60000.5)"},
      // Below 1 km the first check is absolute, so only the direction check
      // sees a relative position twice the distance.
      {{2e-25, 0.0, 0.0},
       1e-25,
       "compute_ip_jet1: r_hat is not unit-norm (‖r_hat‖² = 4 ≠ 1) — ca.relative_position and ca.distance_au are "
       "inconsistent at the CA detector level (ca.t_ca = 60000.5, body = Earth)"},
  };
  for (const Case& c : cases) {
    std::vector<Detection<6>> list = {detection<6>(c.r, kEarthRadiusAu, unit_partials<6>())};
    list[0].distance_au = c.distance;
    std::vector<KeyholeSample> keyholes;
    try {
      (void)compute_ip_jet1<6>(pass_with<6>(1e-6), PropagationConfig{}, std::move(list), keyholes);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
#if QUENNIC_ALL_JET_TYPES
  // The text names the width of the instance.
  std::vector<Detection<13>> list = {detection<13>({1.0, 0.0, 0.0}, kEarthRadiusAu, unit_partials<13>())};
  list[0].distance_au = kNaN;
  std::vector<KeyholeSample> keyholes;
  LinearImpactPass<13> pass;
  try {
    (void)compute_ip_jet1<13>(pass, PropagationConfig{}, std::move(list), keyholes);
    ADD_FAILURE() << "no error for a NaN distance";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "DetectedCloseApproach<Jet1<13>> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU "
              "= 149597870.7 but distance_km = NaN (body = Earth, t_ca = 60000.5)");
  }
#endif
}

}}  // namespace
}  // namespace trelline
