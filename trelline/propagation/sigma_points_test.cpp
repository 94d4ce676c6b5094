// The sigma-point method: the node sets and their refusals, the nodes
// against an Eigen Cholesky of the correlation matrix, the cloud statistics
// against each node propagated on its own, the identity at the orbit's own
// epoch, the agreement with the first-order covariance for a small spread,
// and which orbits get a cloud.
#include "trelline/propagation/sigma_points.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/sigma_point_plan.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using namespace testing_fixture;

const BuiltSystem& built() {
  static const BuiltSystem system = [] {
    auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
    if (!b.ok()) throw std::runtime_error("the fixture system does not build");
    return std::move(b).value();
  }();
  return system;
}

std::vector<Epoch> days_after(std::initializer_list<double> days) {
  std::vector<Epoch> out;
  for (double d : days) out.push_back(Epoch::from_mjd_tdb(kT0 + d));
  return out;
}

PropagationConfig first_order_config() {
  PropagationConfig c;
  c.uncertainty_method.value = UncertaintyMethod::FirstOrder{};
  return c;
}

PropagationConfig sigma_config() {
  PropagationConfig c;
  c.uncertainty_method.value = UncertaintyMethod::SigmaPoint{};
  return c;
}

// A covariance with the given standard deviations and correlations
// rho(i, k) = 0.3 sin(1 + 2i + 5k) below the diagonal of a unit-diagonal
// factor, so every pair is correlated and the matrix is positive definite.
Matrix6 correlated(const std::array<double, 6>& sd) {
  Eigen::Matrix<double, 6, 6> l = Eigen::Matrix<double, 6, 6>::Identity();
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < i; ++k) l(i, k) = 0.3 * std::sin(1.0 + 2.0 * i + 5.0 * k);
  }
  const Eigen::Matrix<double, 6, 6> r = l * l.transpose();
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) p[i][k] = r(i, k) / std::sqrt(r(i, i) * r(k, k)) * sd[i] * sd[k];
  }
  return p;
}

Matrix6 diagonal6(const std::array<double, 6>& sd) {
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = sd[i] * sd[i];
  return p;
}

Orbits single(const std::string& id, const Coordinates& c) {
  auto o = Orbits::create({id}, {c});
  if (!o.ok()) throw std::runtime_error("fixture batch");
  return std::move(o).value();
}

Coordinates belt_with(const Matrix6& p) {
  Coordinates c = barycentric(kT0, kBelt);
  c.covariance = p;
  return c;
}

// |a - b| against the scale sqrt(P_ii P_kk) of each entry: the entries of a
// covariance matter relative to the variances they correlate.
void expect_covariance_near(const Matrix6& got, const Matrix6& want, double tol) {
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) {
      const double scale = std::sqrt(want[i][i] * want[k][k]);
      EXPECT_LE(std::fabs(got[i][k] - want[i][k]), tol * scale) << "entry " << i << "," << k;
    }
  }
}

// --- refusals -------------------------------------------------------------------

const std::string kBand6 =
    "the unscented set spreads along K = 6 estimated dimensions, so its extreme nodes sit at ±√K·σ = ±2.449σ and "
    "the admissible band is σ < 1/√K = 0.408 of the nominal. K counts every estimated parameter, so attaching a "
    "solved-parameter covariance tightens this bound without σ changing at all. Options: "
    "UncertaintyMethod::MonteCarlo, reduce the solve-for set to lower K, or supply a tighter element covariance if "
    "it overstates the fit";

struct PlanRefusal {
  const char* name;
  Orbits orbits;
  PropagationError::Case which;
  std::string message;  // the whole text, or a part of it when `whole` is false
  bool whole = true;
};

std::vector<PlanRefusal> plan_refusals() {
  std::vector<PlanRefusal> cases;
  {
    Matrix6 p = diagonal6({1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8});
    p[3][3] = 0.0;
    cases.push_back({"known vx", single("o", belt_with(p)), PropagationError::Case::SigmaPoint,
                     "Sigma-point construction failed for orbit o: state component vx (joint[3][3]) has variance "
                     "0e0, which is not a positive real number — the sigma-point set spreads along every state "
                     "element, so none of the six may be declared exactly known or carry a negative variance"});
  }
  {
    // Powers of two: sigma and the correlation 1 are exact, so the second
    // pivot is exactly zero.
    const double v = std::ldexp(1.0, -30);
    Matrix6 p = diagonal6({1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8});
    p[0][0] = p[1][1] = p[0][1] = p[1][0] = v;
    cases.push_back(
        {"x and y saturated", single("o", belt_with(p)), PropagationError::Case::SigmaPoint,
         "Sigma-point construction failed for orbit o: covariance is not positive-definite (correlation matrix over "
         "the 6 estimated dimensions). Every kept row has positive variance, so this is a RANK deficiency, not a "
         "degenerate row: some combination of the kept directions is exactly determined by the others (|corr| "
         "saturated at 1). Monte Carlo accepts that case — its eigen factor clamps the null direction to zero "
         "spread — but a node construction needs a Cholesky, and a singular matrix has none"});
  }
  {
    // Node 3 moves e alone to 0.99 + sqrt(6) 0.01 > 1 with a = 2.5.
    Coordinates c;
    c.representation = Representation::Keplerian;
    c.t = Epoch::from_mjd_tdb(kT0);
    c.origin = Origin::sun();
    c.frame = Frame::EclipticJ2000;
    c.elements = {2.5, 0.99, 0.2, 1.0, 2.0, 0.5};
    c.covariance = diagonal6({1e-8, 0.01, 1e-6, 1e-6, 1e-6, 1e-6});
    cases.push_back({"keplerian periapsis", single("k", c), PropagationError::Case::SigmaPoint,
                     "Sigma-point construction failed for orbit k: sigma point 3 drove keplerian periapsis a(1-e) to "
                     "-3.623724e-2 AU (must be > 0; a = 2.500000e0, e = 1.014495) — the Gaussian-in-elements "
                     "assumption has broken down. " +
                         kBand6});
  }
  {
    Coordinates c;
    c.representation = Representation::Cometary;
    c.t = Epoch::from_mjd_tdb(kT0);
    c.origin = Origin::sun();
    c.frame = Frame::EclipticJ2000;
    c.elements = {0.0, 0.9, 0.2, 1.0, 2.0, kT0 + 10.0};
    c.covariance = diagonal6({1e-8, 1e-6, 1e-6, 1e-6, 1e-6, 1e-3});
    cases.push_back({"cometary q = 0", single("c", c), PropagationError::Case::SigmaPoint,
                     "Sigma-point construction failed for orbit c: sigma point 0 drove cometary periapsis distance q "
                     "to 0.000000e0 AU (must be > 0) — the Gaussian-in-elements assumption has broken down for this "
                     "poorly-constrained orbit. " +
                         kBand6});
  }
#if QUENNIC_ALL_JET_TYPES
  {
    // sigma_AMRAT / AMRAT = 0.5 > 1/sqrt(7): the minus node of the AMRAT
    // direction (node 2*6+2) goes negative.
    Orbits o = single("s", belt_with(diagonal6({1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8})));
    SRPForceParams srp;
    srp.area_to_mass = 0.01;
    srp.reflectivity = 1.3;
    srp.amrat_variance = 0.005 * 0.005;
    o.set_srp_params(0, srp);
    cases.push_back({"non-positive AMRAT node", std::move(o), PropagationError::Case::SampleOutOfDomain,
                     "sigma point 14 drove the SRP area-to-mass ratio to -3.228757e-03 m²/kg (must be > 0) from a "
                     "nominal 1.000000e-02. A non-positive AMRAT reverses the radiation force rather than weakening "
                     "it and has no physical continuation, so it is refused rather than clamped. σ_AMRAT/AMRAT = "
                     "0.500 and the unscented set spreads along K = 7 estimated dimensions",
                     false});
  }
#endif
  return cases;
}

TEST(SigmaPointPlan, RefusesNodesItCannotPlace) {
  for (const PlanRefusal& c : plan_refusals()) {
    SCOPED_TRACE(c.name);
    const auto plan = build_sigma_point_plan(c.orbits, 0);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().which(), c.which);
    if (c.whole) {
      EXPECT_EQ(plan.error().message(), c.message);
    } else {
      EXPECT_NE(plan.error().message().find(c.message), std::string::npos) << plan.error().message();
    }
  }
}

TEST(SigmaPointPlan, HyperbolicInputPassesThePeriapsisCheck) {
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch::from_mjd_tdb(kT0);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {-2.0, 1.5, 0.2, 1.0, 2.0, 0.5};
  c.covariance = diagonal6({1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6});
  const auto plan = build_sigma_point_plan(single("h", c), 0);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan.value()->nodes.size(), 13u);
}

TEST(SigmaPointRuns, RefusesLegacyParametersBeforeAnyIntegration) {
  const Orbits orbits = single("o", belt_with(diagonal6({1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8})));
  struct Case {
    double n_sigma;
    std::uint64_t per_plane;
    const char* shown;
  };
  const Case cases[] = {
      {2.0, 8, "n_sigma = 2, samples_per_plane = 8"},
      {1.0, 9, "n_sigma = 1, samples_per_plane = 9"},
      {1.5, 8, "n_sigma = 1.5, samples_per_plane = 8"},
      {std::nan(""), 8, "n_sigma = NaN, samples_per_plane = 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // An empty epoch list: a run that integrated first would be refused for
    // that instead.
    const auto r = propagate_sigma_points(orbits, {}, built(), sigma_config(), c.n_sigma, c.per_plane);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::SigmaPoint);
    EXPECT_EQ(r.error().message(), std::string("Sigma-point construction failed for orbit : legacy shell parameters (") +
                                       c.shown +
                                       ") are not supported by the canonical 2N+1 sigma-point construction; use the "
                                       "defaults (1.0, 8)");
  }
}

TEST(SigmaPointPlan, OrbitWithoutCovarianceHasNoPlan) {
  const auto plan = build_sigma_point_plan(single("o", barycentric(kT0, kBelt)), 0);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan.value().has_value());
}

// --- the nodes against an independent Cholesky ----------------------------------

struct NodeCase {
  const char* name;
  Orbits orbits;
  std::vector<std::size_t> kept;
  Matrix17 joint;  // built here from the inputs, independently of the engine
  WideVector nominal;
};

std::vector<NodeCase> node_cases() {
  std::vector<NodeCase> cases;
  const std::array<double, 6> sd{2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8};
  const Matrix6 p = correlated(sd);
  const auto state_joint = [&] {
    Matrix17 j{};
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) j[i][k] = p[i][k];
    }
    return j;
  };
  WideVector nominal{};
  for (int i = 0; i < 6; ++i) nominal[i] = kBelt[i];
  cases.push_back({"state only", single("o", belt_with(p)), {0, 1, 2, 3, 4, 5}, state_joint(), nominal});
#if QUENNIC_ALL_JET_TYPES
  {
    Orbits o = single("s", belt_with(p));
    SRPForceParams srp;
    srp.area_to_mass = 0.02;
    srp.reflectivity = 1.3;
    srp.amrat_variance = 1e-3 * 1e-3;
    o.set_srp_params(0, srp);
    Matrix17 j = state_joint();
    j[6][6] = 1e-6;
    WideVector n = nominal;
    n[6] = 0.02;
    cases.push_back({"AMRAT", std::move(o), {0, 1, 2, 3, 4, 5, 6}, j, n});
  }
  {
    // A1..A3 with a correlated 3x3 and a state cross block.
    Coordinates c = belt_with(p);
    NonGravParams ng;
    ng.a1 = 1e-9, ng.a2 = -2e-10, ng.a3 = 5e-11;
    const double s[3] = {1e-10, 5e-11, 2e-11};
    Matrix3 m{};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) m[a][b] = (a == b ? 1.0 : 0.2) * s[a] * s[b];
    }
    ng.covariance = m;
    ExtendedCovariance e;
    for (int i = 0; i < 6; ++i) {
      for (int a = 0; a < 3; ++a) e.cross[i][a] = 0.1 * std::cos(1.0 + i + 3.0 * a) * sd[i] * s[a];
    }
    e.params = m;
    c.extended_covariance = e;
    Orbits o = single("m", c);
    o.set_non_grav_params(0, ng);
    Matrix17 j = state_joint();
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) j[6 + a][6 + b] = m[a][b];
      for (int i = 0; i < 6; ++i) j[i][6 + a] = j[6 + a][i] = e.cross[i][a];
    }
    WideVector n = nominal;
    n[6] = ng.a1, n[7] = ng.a2, n[8] = ng.a3;
    cases.push_back({"Marsden", std::move(o), {0, 1, 2, 3, 4, 5, 6, 7, 8}, j, n});
  }
  {
    // A3 with zero variance and no correlation: not estimated, K = 8, and
    // A3 keeps its nominal value in all 17 nodes.
    NonGravParams ng;
    ng.a1 = 1e-9, ng.a2 = -2e-10, ng.a3 = 5e-11;
    Matrix3 m{};
    m[0][0] = 1e-20, m[1][1] = 4e-22, m[0][1] = m[1][0] = 0.4 * 1e-10 * 2e-11;
    ng.covariance = m;
    Orbits o = single("z", belt_with(p));
    o.set_non_grav_params(0, ng);
    Matrix17 j = state_joint();
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) j[6 + a][6 + b] = m[a][b];
    }
    WideVector n = nominal;
    n[6] = ng.a1, n[7] = ng.a2, n[8] = ng.a3;
    cases.push_back({"Marsden without A3", std::move(o), {0, 1, 2, 3, 4, 5, 6, 7}, j, n});
  }
#endif
  return cases;
}

TEST(SigmaPointPlan, NodesFollowTheCholeskyColumnsOfTheCorrelation) {
  for (const NodeCase& c : node_cases()) {
    SCOPED_TRACE(c.name);
    const auto built_plan = build_sigma_point_plan(c.orbits, 0);
    ASSERT_TRUE(built_plan.ok()) << built_plan.error().message();
    ASSERT_TRUE(built_plan.value().has_value());
    const SigmaPointPlan& plan = *built_plan.value();
    const std::size_t k = c.kept.size();
    ASSERT_EQ(plan.kept_slots, c.kept);
    ASSERT_EQ(plan.node_vectors.size(), 2 * k + 1);
    ASSERT_EQ(plan.nodes.size(), 2 * k + 1);

    Eigen::VectorXd sigma(k);
    Eigen::MatrixXd r(k, k);
    for (std::size_t a = 0; a < k; ++a) sigma(a) = std::sqrt(c.joint[c.kept[a]][c.kept[a]]);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b < k; ++b) r(a, b) = c.joint[c.kept[a]][c.kept[b]] / (sigma(a) * sigma(b));
    }
    const Eigen::LLT<Eigen::MatrixXd> llt(r);
    ASSERT_EQ(llt.info(), Eigen::Success);
    const Eigen::MatrixXd l = llt.matrixL();
    const double spread = std::sqrt(static_cast<double>(k));

    for (std::size_t node = 0; node < 2 * k + 1; ++node) {
      SCOPED_TRACE(node);
      EXPECT_EQ(plan.nodes.orbit_id(node), std::string(c.orbits.orbit_id(0)) + "__sigma_" + std::to_string(node));
      EXPECT_FALSE(plan.nodes.coordinates(node).covariance.has_value());
      EXPECT_FALSE(plan.nodes.coordinates(node).extended_covariance.has_value());
      Eigen::VectorXd z = Eigen::VectorXd::Zero(k);
      if (node > 0) {
        const std::size_t j = (node - 1) / 2;
        z = (node % 2 == 1 ? spread : -spread) * l.col(j);
      }
      for (std::size_t a = 0; a < k; ++a) {
        const std::size_t slot = c.kept[a];
        const double offset = z(a) * sigma(a);
        const double want = c.nominal[slot] + offset;
        // 1e-12 of the offset for the two factorisations, plus two ulps of
        // the node value for the rounding of nominal + offset.
        const double tol = 1e-12 * std::fabs(offset) + 2.0 * std::fabs(want) * 2.3e-16;
        EXPECT_NEAR(plan.node_vectors[node][slot], want, tol) << "slot " << slot;
      }
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(plan.nodes.coordinates(node).elements[i], plan.node_vectors[node][i]);
      }
    }
    EXPECT_EQ(plan.node_vectors[0], c.nominal);
    // Slots that are not estimated keep their nominal value in every node.
    for (const WideVector& node : plan.node_vectors) {
      for (std::size_t slot = 0; slot < kMaxWide; ++slot) {
        if (std::find(c.kept.begin(), c.kept.end(), slot) == c.kept.end()) {
          EXPECT_EQ(node[slot], c.nominal[slot]);
        }
      }
    }
  }
}

// --- the cloud statistics --------------------------------------------------------

std::optional<Matrix6> row_covariance(const PropagationResult& r, std::size_t row) {
  return r.states.covariances().at(row);
}

TEST(SigmaPointRuns, AtTheOrbitsOwnEpochTheCovarianceIsTheInput) {
  const Matrix6 p = correlated({2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8});
  const Orbits orbits = single("o", belt_with(p));
  const auto r = propagate_sigma_points(orbits, days_after({0.0}), built(), sigma_config(), 1.0, 8);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->states.size(), 1u);
  ASSERT_TRUE(row_covariance(r.value(), 0).has_value());
  // The nodes are their own samples there: only the rounding of placing
  // them (about 1e-16 of the state over an offset 1e-6 of it) and of the
  // 13-term sums remains.
  expect_covariance_near(*row_covariance(r.value(), 0), p, 1e-9);
}

// The sample covariance of the formula, over the given samples.
Matrix6 sample_covariance(const std::vector<State>& x) {
  const double n = static_cast<double>(x.size());
  State mean{};
  for (const State& s : x) {
    for (int i = 0; i < 6; ++i) mean[i] += s[i];
  }
  for (double& m : mean) m /= n;
  Matrix6 c{};
  for (const State& s : x) {
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) c[i][k] += (s[i] - mean[i]) * (s[k] - mean[k]);
    }
  }
  for (auto& row : c) {
    for (double& v : row) v /= (n - 1.0);
  }
  return c;
}

struct CloudCase {
  const char* name;
  Orbits orbits;
};

std::vector<CloudCase> cloud_cases() {
  std::vector<CloudCase> cases;
  const Matrix6 p = correlated({2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8});
  cases.push_back({"state only", single("o", belt_with(p))});
#if QUENNIC_ALL_JET_TYPES
  {
    Coordinates c = belt_with(p);
    NonGravParams ng;
    ng.a1 = 1e-9, ng.a2 = -2e-10, ng.a3 = 5e-11;
    Matrix3 m{};
    m[0][0] = 1e-20, m[1][1] = 2.5e-21, m[2][2] = 4e-22;
    ng.covariance = m;
    Orbits o = single("m", c);
    o.set_non_grav_params(0, ng);
    cases.push_back({"Marsden", std::move(o)});
  }
  {
    Orbits o = single("s", belt_with(p));
    SRPForceParams srp;
    srp.area_to_mass = 0.02;
    srp.reflectivity = 1.3;
    srp.amrat_variance = 1e-6;
    o.set_srp_params(0, srp);
    cases.push_back({"AMRAT", std::move(o)});
  }
#endif
  return cases;
}

TEST(SigmaPointRuns, CloudCovarianceIsTheSpreadOfEachNodeRunAlone) {
  const std::vector<Epoch> epochs = days_after({10.0, 30.0});
  for (const CloudCase& c : cloud_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = propagate_sigma_points(c.orbits, epochs, built(), sigma_config(), 1.0, 8);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->states.size(), 2u);

    const auto built_plan = build_sigma_point_plan(c.orbits, 0);
    ASSERT_TRUE(built_plan.ok());
    const SigmaPointPlan& plan = *built_plan.value();
    std::vector<std::vector<State>> at(epochs.size());
    for (std::size_t node = 0; node < plan.nodes.size(); ++node) {
      Orbits alone = single(plan.nodes.orbit_id(node), plan.nodes.coordinates(node));
      alone.set_non_grav_params(0, plan.nodes.non_grav_params(node));
      alone.set_srp_params(0, plan.nodes.srp_params(node));
      const auto run = propagate_batch(alone, epochs, basic_system(), first_order_config());
      ASSERT_TRUE(run.ok()) << run.error().message();
      ASSERT_EQ(run->states.size(), epochs.size());
      for (std::size_t e = 0; e < epochs.size(); ++e) {
        const CartesianCoordinates& s = run->states.coordinates()[e];
        at[e].push_back({s.x, s.y, s.z, s.vx, s.vy, s.vz});
      }
    }
    for (std::size_t e = 0; e < epochs.size(); ++e) {
      SCOPED_TRACE(e);
      ASSERT_TRUE(row_covariance(r.value(), e).has_value());
      // Same node states through the same arithmetic up to the order of the
      // sums: rounding of a 2K+1-term sum.
      expect_covariance_near(*row_covariance(r.value(), e), sample_covariance(at[e]), 1e-12);
    }
    ASSERT_EQ(r->chains.size(), 1u);
    for (const ResolvedKind& kind : r->chains[0].resolved_kinds) EXPECT_EQ(kind.tag, ResolvedKind::Tag::SigmaPoint);
  }
}

TEST(SigmaPointRuns, SmallSpreadAgreesWithTheFirstOrderCovariance) {
  const Matrix6 p = correlated({1e-6, 1e-6, 1e-6, 1e-8, 1e-8, 1e-8});
  const Orbits orbits = single("o", belt_with(p));
  const std::vector<Epoch> epochs = days_after({30.0});
  const auto sigma = propagate_sigma_points(orbits, epochs, built(), sigma_config(), 1.0, 8);
  ASSERT_TRUE(sigma.ok()) << sigma.error().message();
  const auto linear = propagate_batch(orbits, epochs, basic_system(), first_order_config());
  ASSERT_TRUE(linear.ok()) << linear.error().message();
  ASSERT_TRUE(row_covariance(sigma.value(), 0).has_value());
  ASSERT_TRUE(row_covariance(linear.value(), 0).has_value());
  // The nodes are stepped independently: ~1e-13 au of integration noise
  // against offsets of ~2e-6 au, and the curvature of the flow over 1e-6 au
  // is far smaller still.
  expect_covariance_near(*row_covariance(sigma.value(), 0), *row_covariance(linear.value(), 0), 1e-5);
  // The states are the nominal run's.
  EXPECT_EQ(sigma->states.coordinates(), linear->states.coordinates());
}

Orbits three_orbits(bool middle_covariance) {
  std::vector<std::string> ids{"a", "b", "c"};
  std::vector<Coordinates> coords;
  for (int k = 0; k < 3; ++k) {
    State s = kBelt;
    s[0] += 0.05 * k;
    coords.push_back(barycentric(kT0, s));
  }
  if (middle_covariance) coords[1].covariance = correlated({2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8});
  auto o = Orbits::create(ids, coords);
  if (!o.ok()) throw std::runtime_error("fixture batch");
  return std::move(o).value();
}

TEST(SigmaPointRuns, OnlyTheOrbitWithACovarianceGetsACloud) {
  const std::vector<Epoch> epochs = days_after({5.0, 15.0});
  PropagationConfig config = sigma_config();
  // One node kept is asked for; every node is kept all the same.
  config.sample_retention = SampleRetention{1, 1};
  const auto r = propagate_sigma_points(three_orbits(true), epochs, built(), config, 1.0, 8);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->rows_per_orbit, (std::vector<std::uint64_t>{2, 2, 2}));
  for (std::size_t row = 0; row < 6; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(row_covariance(r.value(), row).has_value(), row == 2 || row == 3);
  }
  ASSERT_TRUE(r->retained_samples.has_value());
  ASSERT_EQ(r->retained_samples->size(), 1u);
  const RetainedSamples& set = r->retained_samples->front();
  EXPECT_EQ(set.orbit_id, "b");
  EXPECT_EQ(set.drawn, 13u);
  EXPECT_FALSE(set.seed.has_value());
  ASSERT_EQ(set.samples.size(), 13u);
  for (std::size_t node = 0; node < 13; ++node) {
    SCOPED_TRACE(node);
    EXPECT_EQ(set.samples[node].name, "b__sigma_" + std::to_string(node));
    EXPECT_EQ(set.samples[node].epochs,
              (std::vector<double>{r->states.coordinates()[2].t.mjd_tdb(), r->states.coordinates()[3].t.mjd_tdb()}));
    EXPECT_TRUE(set.samples[node].encounters.empty());
  }
  // Node 0 is the nominal orbit, stepped alone on the plain path.
  EXPECT_EQ(set.samples[0].positions[1][0], r->states.coordinates()[3].x);
  ASSERT_EQ(r->chains.size(), 3u);
  for (std::size_t orbit = 0; orbit < 3; ++orbit) {
    for (const ResolvedKind& kind : r->chains[orbit].resolved_kinds) {
      EXPECT_EQ(kind.tag == ResolvedKind::Tag::SigmaPoint, orbit == 1) << orbit;
    }
  }
}

TEST(SigmaPointRuns, WithoutCovariancesTheResultIsTheFirstOrderRun) {
  const std::vector<Epoch> epochs = days_after({5.0, 15.0});
  const Orbits orbits = three_orbits(false);
  PropagationConfig config = sigma_config();
  config.sample_retention = SampleRetention{1, 1};
  const auto r = propagate_sigma_points(orbits, epochs, built(), config, 1.0, 8);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto linear = propagate_batch(orbits, epochs, basic_system(), first_order_config());
  ASSERT_TRUE(linear.ok());
  EXPECT_EQ(r->states, linear->states);
  EXPECT_EQ(r->rows_per_orbit, linear->rows_per_orbit);
  EXPECT_EQ(r->events, linear->events);
  EXPECT_EQ(r->diagnostics.warnings.size(), linear->diagnostics.warnings.size());
  EXPECT_FALSE(r->retained_samples.has_value());
}

// A hand-built cloud whose nodes sit at their initial vectors at every
// epoch (the identity map), in node order; `keep(node, k)` says whether node
// `node` has its row at epoch k, `shifted(node, k)` moves that row's epoch
// down by one ulp.
template <class Keep, class Shift>
PropagationResult identity_cloud(const SigmaPointPlan& plan, const std::vector<double>& epochs, Keep keep,
                                 Shift shifted) {
  std::vector<std::string> ids;
  std::vector<CartesianCoordinates> states;
  std::vector<std::optional<Matrix6>> covs;
  PropagationResult cloud;
  for (std::size_t node = 0; node < plan.nodes.size(); ++node) {
    std::uint64_t rows = 0;
    for (std::size_t k = 0; k < epochs.size(); ++k) {
      if (!keep(node, k)) continue;
      const double t = epochs[k];
      CartesianCoordinates s;
      s.t = Epoch::from_mjd_tdb(shifted(node, k) ? std::nextafter(t, 0.0) : t);
      s.x = plan.node_vectors[node][0], s.y = plan.node_vectors[node][1], s.z = plan.node_vectors[node][2];
      s.vx = plan.node_vectors[node][3], s.vy = plan.node_vectors[node][4], s.vz = plan.node_vectors[node][5];
      ids.push_back(plan.nodes.orbit_id(node));
      states.push_back(s);
      covs.emplace_back();
      ++rows;
    }
    cloud.rows_per_orbit.push_back(rows);
  }
  cloud.states = StateBatch::make(ids, states, covs);
  return cloud;
}

PropagationResult nominal_rows(const std::string& id, const std::vector<double>& epochs, const Matrix6& p) {
  PropagationResult nominal;
  std::vector<CartesianCoordinates> rows(epochs.size());
  for (std::size_t k = 0; k < epochs.size(); ++k) rows[k].t = Epoch::from_mjd_tdb(epochs[k]);
  nominal.states = StateBatch::make(std::vector<std::string>(epochs.size(), id), rows,
                                    std::vector<std::optional<Matrix6>>(epochs.size(), p));
  nominal.rows_per_orbit = {epochs.size()};
  return nominal;
}

// A cloud in which one node has no row at the second epoch and another
// reaches it only to within rounding: that row loses its uncertainty and
// gets one warning; the first keeps its statistics.
TEST(SigmaPointStatistics, ARowWithAMissingNodeIsIncomplete) {
  const Matrix6 p = correlated({2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8});
  const Orbits orbits = single("o", belt_with(p));
  const auto built_plan = build_sigma_point_plan(orbits, 0);
  ASSERT_TRUE(built_plan.ok());
  const SigmaPointPlan& plan = *built_plan.value();

  const double t1 = kT0, t2 = kT0 + 1.0;
  const PropagationResult cloud = identity_cloud(
      plan, {t1, t2}, [](std::size_t node, std::size_t k) { return !(node == 5 && k == 1); },
      [](std::size_t node, std::size_t k) { return node == 7 && k == 1; });
  PropagationResult nominal = nominal_rows("o", {t1, t2}, p);
  std::vector<RetainedSamples> retained;
  PropagationConfig config = sigma_config();
  config.sample_retention = SampleRetention{1, 5};
  apply_sigma_point_cloud(plan, "o", cloud, config, false, nominal, retained);

  ASSERT_TRUE(row_covariance(nominal, 0).has_value());
  // The identity map gives the input back, to the rounding of placing the
  // nodes (an ulp of a 2 au state against offsets of 1e-6 au).
  expect_covariance_near(*row_covariance(nominal, 0), p, 1e-9);
  EXPECT_FALSE(row_covariance(nominal, 1).has_value());
  ASSERT_EQ(nominal.diagnostics.warnings.size(), 1u);
  const auto* w = std::get_if<StructuredWarning::SigmaPointCloudIncomplete>(&nominal.diagnostics.warnings[0].value);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->orbit_id, "o");
  EXPECT_EQ(w->epoch_mjd_tdb, t2);
  EXPECT_EQ(w->nodes_delivered, 11u);
  EXPECT_EQ(w->nodes_expected, 13u);
  // A stride beyond a node's rows keeps its first row only.
  ASSERT_EQ(retained.size(), 1u);
  ASSERT_EQ(retained[0].samples.size(), 13u);
  for (const RetainedSample& s : retained[0].samples) EXPECT_EQ(s.epochs, std::vector<double>{t1});
}

// A node that impacts between the two epochs but still has a row at the
// second (as a run without the stop condition may leave): without the stop
// condition its impact takes it out of the later row; with it, impacts are
// not consulted and the row is complete. Impacts of other kinds or of other
// orbits do not count.
TEST(SigmaPointStatistics, AnImpactedNodeMissesTheLaterRows) {
  const Matrix6 p = correlated({2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8});
  const auto built_plan = build_sigma_point_plan(single("o", belt_with(p)), 0);
  ASSERT_TRUE(built_plan.ok());
  const SigmaPointPlan& plan = *built_plan.value();
  const double t1 = kT0, t2 = kT0 + 1.0;
  PropagationResult cloud = identity_cloud(
      plan, {t1, t2}, [](std::size_t, std::size_t) { return true; }, [](std::size_t, std::size_t) { return false; });
  const Epoch hit = Epoch::from_mjd_tdb(t1 + 0.5);
  cloud.events.push_back(EventRecord::make<events::EventKind::Impact>(plan.nodes.orbit_id(4), std::nullopt, "Earth",
                                                                       hit, Origin::earth(), {}));
  cloud.events.push_back(EventRecord::make<events::EventKind::Impact>("o__sigma_40", std::nullopt, "Earth", hit,
                                                                       Origin::earth(), {}));
  cloud.events.push_back(EventRecord::make<events::EventKind::AtmosphericEntry>(
      plan.nodes.orbit_id(6), std::nullopt, "Earth", hit, Origin::earth(), {}));

  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops);
    PropagationResult nominal = nominal_rows("o", {t1, t2}, p);
    std::vector<RetainedSamples> retained;
    apply_sigma_point_cloud(plan, "o", cloud, sigma_config(), stops, nominal, retained);
    EXPECT_TRUE(row_covariance(nominal, 0).has_value());
    EXPECT_EQ(row_covariance(nominal, 1).has_value(), stops);
    ASSERT_EQ(nominal.diagnostics.warnings.size(), stops ? 0u : 1u);
    if (!stops) {
      const auto* w =
          std::get_if<StructuredWarning::SigmaPointCloudIncomplete>(&nominal.diagnostics.warnings[0].value);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->nodes_delivered, 12u);
      EXPECT_EQ(w->nodes_expected, 13u);
    }
  }
}

#if QUENNIC_ALL_JET_TYPES
// Marsden A1, A2 estimated and A3 not, AMRAT estimated with a state cross
// term and a pair term with A1: under the identity map the cloud gives
// back the input's cross terms; pair terms come from the input joint.
TEST(SigmaPointStatistics, IdentityCloudGivesBackTheInputCrossTerms) {
  const std::array<double, 6> sd{2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8};
  const Matrix6 p = correlated(sd);
  Coordinates c = belt_with(p);
  NonGravParams ng;
  ng.a1 = 1e-9, ng.a2 = -2e-10, ng.a3 = 5e-11;
  Matrix3 m{};
  m[0][0] = 1e-20, m[1][1] = 4e-22, m[0][1] = m[1][0] = 0.3 * 1e-10 * 2e-11;
  ng.covariance = m;
  ExtendedCovariance e;
  for (int i = 0; i < 6; ++i) {
    e.cross[i][0] = 0.2 * std::cos(1.0 + i) * sd[i] * 1e-10;
    e.cross[i][1] = -0.1 * std::sin(2.0 + i) * sd[i] * 2e-11;
  }
  e.params = m;
  c.extended_covariance = e;
  Orbits orbits = single("w", c);
  orbits.set_non_grav_params(0, ng);
  SRPForceParams srp;
  srp.area_to_mass = 0.02;
  srp.reflectivity = 1.3;
  srp.amrat_variance = 1e-6;
  orbits.set_srp_params(0, srp);
  WideCrossCovariance carrier;
  Vector6 v{};
  for (int i = 0; i < 6; ++i) v[i] = 0.15 * std::cos(3.0 + 2.0 * i) * sd[i] * 1e-3;
  carrier.set_state_param(ParamColumn::amrat(), v);
  const double pair = 0.25 * 1e-10 * 1e-3;
  carrier.set_param_pair(ParamColumn::marsden(0), ParamColumn::amrat(), pair);
  orbits.set_wide_cross(0, carrier);

  const auto built_plan = build_sigma_point_plan(orbits, 0);
  ASSERT_TRUE(built_plan.ok()) << built_plan.error().message();
  const SigmaPointPlan& plan = *built_plan.value();
  ASSERT_TRUE(plan.layout.amrat_slot.has_value());
  const std::size_t amrat = *plan.layout.amrat_slot;
  ASSERT_EQ(plan.kept_slots, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, amrat}));

  const PropagationResult cloud = identity_cloud(
      plan, {kT0}, [](std::size_t, std::size_t) { return true; }, [](std::size_t, std::size_t) { return false; });
  PropagationResult nominal = nominal_rows("w", {kT0}, p);
  std::vector<RetainedSamples> retained;
  apply_sigma_point_cloud(plan, "w", cloud, sigma_config(), false, nominal, retained);
  EXPECT_TRUE(retained.empty());

  ASSERT_TRUE(row_covariance(nominal, 0).has_value());
  // Rounding of placing the nodes, as for the state alone.
  expect_covariance_near(*row_covariance(nominal, 0), p, 1e-9);
  const std::optional<ExtendedCovariance>& ext = nominal.states.extended_covariances()[0];
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->params, m);
  const double sp[3] = {1e-10, 2e-11, 0.0};
  for (int i = 0; i < 6; ++i) {
    for (int a = 0; a < 3; ++a) {
      // Same rounding, on the scale sigma_i sigma_a of the entry.
      EXPECT_NEAR(ext->cross[i][a], e.cross[i][a], 1e-9 * sd[i] * sp[a]) << i << "," << a;
    }
    EXPECT_EQ(ext->cross[i][2], 0.0);
  }
  const auto& boxed = nominal.states.wide_cross(0);
  ASSERT_TRUE(boxed.has_value());
  const WideCrossCovariance& got = **boxed;
  ASSERT_EQ(got.state_param_cross().size(), 1u);
  EXPECT_EQ(got.state_param_cross()[0].column, ParamColumn::amrat());
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got.state_param_cross()[0].cov[i], v[i], 1e-9 * sd[i] * 1e-3) << i;
  // A1 and A2 against AMRAT; nothing inside the Marsden block, nothing with
  // the unestimated A3.
  ASSERT_EQ(got.param_pair_cross().size(), 2u);
  EXPECT_EQ(got.param_pair_cross()[0].a, ParamColumn::marsden(0));
  EXPECT_EQ(got.param_pair_cross()[0].b, ParamColumn::amrat());
  EXPECT_EQ(got.param_pair_cross()[0].cov, pair);
  EXPECT_EQ(got.param_pair_cross()[1].a, ParamColumn::marsden(1));
  EXPECT_EQ(got.param_pair_cross()[1].cov, 0.0);
}

// Two thrust segments: every axis gets its state cross term, and pair terms
// join axes of different segments only (those of one segment live in its
// own 3x3 block), taken from the input joint.
TEST(SigmaPointStatistics, ThrustPairsJoinDifferentSegmentsOnly) {
  const std::array<double, 6> sd{2e-6, 3e-6, 1e-6, 4e-8, 2e-8, 3e-8};
  Orbits orbits = single("t", belt_with(correlated(sd)));
  ThrustParams thrust;
  thrust.dv_corrections = {Vector3{1e-6, 2e-6, -1e-6}, Vector3{-3e-6, 0.0, 5e-7}};
  Matrix3 block{};
  for (int a = 0; a < 3; ++a) block[a][a] = 1e-14;
  block[0][1] = block[1][0] = 2e-15;
  thrust.correction_covariances = {block, block};
  orbits.set_thrust_params(0, thrust);
  WideCrossCovariance carrier;
  const double pair = 3e-15;
  carrier.set_param_pair(ParamColumn::thrust(0, 0), ParamColumn::thrust(1, 1), pair);
  orbits.set_wide_cross(0, carrier);

  const auto built_plan = build_sigma_point_plan(orbits, 0);
  ASSERT_TRUE(built_plan.ok()) << built_plan.error().message();
  const SigmaPointPlan& plan = *built_plan.value();
  ASSERT_EQ(plan.kept_slots.size(), 12u);
  ASSERT_EQ(plan.nodes.size(), 25u);
  // Node 1 moves every kept slot along the first Cholesky column; each
  // node's corrections are its own copy.
  EXPECT_EQ(plan.nodes.thrust_params(0)->dv_corrections, thrust.dv_corrections);
  for (std::size_t node = 0; node < plan.nodes.size(); ++node) {
    const ThrustParams& t = *plan.nodes.thrust_params(node);
    for (std::size_t s = 0; s < 2; ++s) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(t.dv_corrections[s][axis], plan.node_vectors[node][plan.layout.thrust_slots[s][axis]]);
      }
    }
  }

  const PropagationResult cloud = identity_cloud(
      plan, {kT0}, [](std::size_t, std::size_t) { return true; }, [](std::size_t, std::size_t) { return false; });
  PropagationResult nominal = nominal_rows("t", {kT0}, correlated(sd));
  std::vector<RetainedSamples> retained;
  apply_sigma_point_cloud(plan, "t", cloud, sigma_config(), false, nominal, retained);
  EXPECT_FALSE(nominal.states.extended_covariances()[0].has_value());
  const auto& boxed = nominal.states.wide_cross(0);
  ASSERT_TRUE(boxed.has_value());
  const WideCrossCovariance& got = **boxed;
  EXPECT_EQ(got.state_param_cross().size(), 6u);
  for (const auto& entry : got.state_param_cross()) {
    // No state cross term was given: zero up to the rounding of placing the
    // nodes, on the scale sigma_i sigma_axis = sd_i 1e-7.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(entry.cov[i], 0.0, 1e-9 * sd[i] * 1e-7);
  }
  ASSERT_EQ(got.param_pair_cross().size(), 9u);
  for (const auto& entry : got.param_pair_cross()) {
    EXPECT_NE(entry.a.index, entry.b.index);
    const bool given = entry.a == ParamColumn::thrust(0, 0) && entry.b == ParamColumn::thrust(1, 1);
    EXPECT_EQ(entry.cov, given ? pair : 0.0);
  }
}
#endif

}}  // namespace
}  // namespace trelline
