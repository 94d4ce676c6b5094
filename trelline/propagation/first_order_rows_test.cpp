// The rows of first-order jet states against J P J^T evaluated by Eigen, with
// dropped columns and the start epoch; the Jacobi-constant sigma of capture
// events against central differences of the Jacobi constant written out in
// closed form; the failure text of the barycentric state-and-rate query.
#include "trelline/propagation/first_order_rows.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/events/detectors/detectors_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using events::DetectedEvent;
using events::EventKind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The widest first-order instance this build has.
constexpr int kWidest = QUENNIC_ALL_JET_TYPES ? 17 : 6;

// A random 6xN Jacobian and a dense positive definite N x N joint whose
// standard deviations span six decades, as state and parameter columns do.
template <int N>
struct RowInputs {
  RowJacobian<N> jacobian{};
  quennic::Matrix<N> joint{};
  CartesianCoordinatesT<quennic::Jet1<N>> state;

  explicit RowInputs(unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd a(N, N);
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) a(i, j) = u(rng);
    }
    Eigen::VectorXd scale(N);
    for (int k = 0; k < N; ++k) scale(k) = std::pow(10.0, -8.0 + 6.0 * (k % 5) / 4.0);
    const Eigen::MatrixXd p =
        scale.asDiagonal() * (a * a.transpose() + 0.1 * Eigen::MatrixXd::Identity(N, N)) * scale.asDiagonal();
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < N; ++j) joint[i][j] = p(i, j);
    }
    for (auto& row : jacobian) {
      for (double& x : row) x = 10.0 * u(rng);
    }
    state.t = Epoch::from_mjd_tdb(60123.25);
    state.frame = Frame::EclipticJ2000;
    state.origin = Origin::earth();
    const std::array<quennic::Jet1<N>*, 6> c{&state.x, &state.y, &state.z, &state.vx, &state.vy, &state.vz};
    for (std::size_t i = 0; i < 6; ++i) {
      c[i]->c[0] = 0.5 + static_cast<double>(i);
      for (int k = 0; k < N; ++k) c[i]->c[1 + k] = jacobian[i][k];
    }
  }
};

template <std::size_t R, std::size_t C>
Eigen::MatrixXd to_eigen(const std::array<std::array<double, C>, R>& m) {
  Eigen::MatrixXd e(R, C);
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t k = 0; k < C; ++k) e(i, k) = m[i][k];
  }
  return e;
}

// Each entry against the truth within 1e-13 of the same product over
// absolute values: a few roundings per term, whatever cancels.
void expect_cov_near(const Matrix6& got, const Eigen::MatrixXd& truth, const Eigen::MatrixXd& bound) {
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      EXPECT_NEAR(got[a][b], truth(a, b), 1e-13 * bound(a, b)) << "entry (" << a << ", " << b << ")";
    }
  }
}

template <int N>
void check_full_row() {
  SCOPED_TRACE("N = " + std::to_string(N));
  const RowInputs<N> in(40u + N);
  const FirstOrderRow<N> row = first_order_rows<N>(in.state, in.joint);
  EXPECT_EQ(row.state, (CartesianCoordinates{in.state.t, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, Frame::EclipticJ2000,
                                             Origin::earth()}));
  EXPECT_EQ(row.jacobian, in.jacobian);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ(row.stm[i][j], in.jacobian[i][j]);
  }
  const Eigen::MatrixXd j = to_eigen(in.jacobian);
  const Eigen::MatrixXd p = to_eigen(in.joint);
  expect_cov_near(row.covariance, j * p * j.transpose(), j.cwiseAbs() * p.cwiseAbs() * j.cwiseAbs().transpose());
}

TEST(FirstOrderRows, EveryWidthGivesJPJtWithItsStmAndJacobian) {
#define TRELLINE_CHECK_WIDTH(T) check_full_row<T::n>();
  QUENNIC_JET1_TYPES(TRELLINE_CHECK_WIDTH)
#undef TRELLINE_CHECK_WIDTH
}

// A column whose variance is not positive drops out with every covariance it
// has with the others, which stay in P: the row equals J P J^T over the
// remaining columns.
TEST(FirstOrderRows, ANonPositiveOrNaNVarianceDropsItsColumn) {
  constexpr int N = kWidest;
  struct Case {
    const char* name;
    int column;
    double variance;
  };
  const Case cases[] = {
      {"zero variance of a state column", 2, 0.0},
      {"negative variance of the last column", N - 1, -1e-6},
      {"NaN variance of the first column", 0, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowInputs<N> in(7u);
    in.joint[c.column][c.column] = c.variance;
    const FirstOrderRow<N> row = first_order_rows<N>(in.state, in.joint);

    std::vector<int> keep;
    for (int k = 0; k < N; ++k) {
      if (k != c.column) keep.push_back(k);
    }
    const Eigen::MatrixXd j_full = to_eigen(in.jacobian);
    const Eigen::MatrixXd p_full = to_eigen(in.joint);
    ASSERT_NE(p_full(c.column, (c.column + 1) % N), 0.0) << "the dropped column keeps its covariances in P";
    const Eigen::MatrixXd j = j_full(Eigen::all, keep);
    const Eigen::MatrixXd p = p_full(keep, keep);
    expect_cov_near(row.covariance, j * p * j.transpose(), j.cwiseAbs() * p.cwiseAbs() * j.cwiseAbs().transpose());
  }
}

// At the start epoch J = [I | 0]: the covariance is the state block of P and
// the stm the identity.
TEST(FirstOrderRows, TheStartEpochGivesTheStateBlock) {
  constexpr int N = kWidest;
  RowInputs<N> in(11u);
  const std::array<quennic::Jet1<N>*, 6> c{&in.state.x, &in.state.y, &in.state.z,
                                           &in.state.vx, &in.state.vy, &in.state.vz};
  for (int i = 0; i < 6; ++i) *c[i] = quennic::Jet1<N>::variable(c[i]->value(), i);
  const FirstOrderRow<N> row = first_order_rows<N>(in.state, in.joint);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(row.stm[i][j], i == j ? 1.0 : 0.0);
      // P[i][j] / (s_i s_j) * s_i s_j: a few roundings.
      EXPECT_NEAR(row.covariance[i][j], in.joint[i][j], 1e-15 * std::sqrt(in.joint[i][i] * in.joint[j][j]));
    }
    for (int k = 6; k < N; ++k) EXPECT_EQ(row.jacobian[i][k], 0.0);
  }
}

TEST(FirstOrderRows, ANaNPartialGivesNaNCovarianceEntriesOnItsRow) {
  constexpr int N = kWidest;
  RowInputs<N> in(13u);
  in.state.y.c[1 + 3] = kNaN;
  const FirstOrderRow<N> row = first_order_rows<N>(in.state, in.joint);
  for (int b = 0; b < 6; ++b) {
    EXPECT_TRUE(std::isnan(row.covariance[1][b])) << b;
    EXPECT_TRUE(std::isnan(row.covariance[b][1])) << b;
  }
  EXPECT_FALSE(std::isnan(row.covariance[0][0]));
}

TEST(FirstOrderRows, MakesNoAllocation) {
  const RowInputs<kWidest> in(17u);
  tarsel::testing::AllocationCounter counter;
  const FirstOrderRow<kWidest> row = first_order_rows<kWidest>(in.state, in.joint);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_GT(row.covariance[0][0], 0.0);
}

TEST(FirstOrderRows, BarycentricRateFailureText) {
  EXPECT_EQ(jet_state_and_rate_at_ssb_error(301, 60000.125, "no SPK segment covers body 301"),
            "jet_state_and_rate_at_ssb: could not accelerate encounter body 301 at MJD TDB 60000.125: no SPK "
            "segment covers body 301. The step is bodycentric, so its rate is relative to that body and cannot be "
            "published as SSB without it.");
}

// --- the Jacobi-constant sigma of captures ------------------------------------------

constexpr double kT = 60500.5;  // MJD TDB of every detection
constexpr double kGmSun = 2.9591220828559115e-4;
constexpr double kGmEarth = 8.887692445125634e-10;
constexpr double kGmMoon = 1.0931894624024349e-11;
constexpr double kGmMars = 9.549535105779258e-11;

using State6 = std::array<double, 6>;

// The bodies about the integration origin (the barycentre): the Sun near it,
// the Earth at 1 au with the Moon beside it, Mars at 1.5 au.
events::testing::TableBodies solar_bodies() {
  events::testing::TableBodies b;
  b.states[Origin::Tag::Sun] = {-0.004, 0.002, 0.0001, -1e-6, -4e-6, 2e-8};
  b.states[Origin::Tag::Earth] = {0.98, 0.18, -0.00002, -0.0033, 0.0168, 1e-7};
  b.states[Origin::Tag::Moon] = {0.9825, 0.1792, 0.0002, -0.00311, 0.01736, 0.00004};
  b.states[Origin::Tag::MarsBarycenter] = {1.2, -0.8, -0.04, 0.0088, 0.0131, 0.00005};
  b.gms[Origin::Tag::Sun] = kGmSun;
  b.gms[Origin::Tag::Earth] = kGmEarth;
  b.gms[Origin::Tag::Moon] = kGmMoon;
  b.gms[Origin::Tag::MarsBarycenter] = kGmMars;
  return b;
}

// The Jacobi constant of an object state s about a primary and a secondary,
// written out from its definition (au^2/day^2).
double jacobi_constant(const State6& s, const State6& p, double mu_p, const State6& q, double mu_q) {
  const Eigen::Vector3d r(s[0], s[1], s[2]), v(s[3], s[4], s[5]);
  const Eigen::Vector3d rp(p[0], p[1], p[2]), vp(p[3], p[4], p[5]);
  const Eigen::Vector3d rq(q[0], q[1], q[2]), vq(q[3], q[4], q[5]);
  const double mu = mu_p + mu_q;
  const Eigen::Vector3d bary_r = (mu_p * rp + mu_q * rq) / mu;
  const Eigen::Vector3d bary_v = (mu_p * vp + mu_q * vq) / mu;
  const Eigen::Vector3d d = rq - rp, u = vq - vp;
  const Eigen::Vector3d zhat = d.cross(u).normalized();
  const double a = 1.0 / (2.0 / d.norm() - u.squaredNorm() / mu);
  const double n = std::sqrt(mu / std::pow(std::abs(a), 3));
  const Eigen::Vector3d rho = r - bary_r, rho_dot = v - bary_v;
  const double potential = mu_p / (r - rp).norm() + mu_q / (r - rq).norm();
  return 2.0 * potential + 2.0 * n * rho.cross(rho_dot).dot(zhat) - rho_dot.squaredNorm();
}

// The object near a body, its partials by the initial state (a fixed
// well-conditioned 6x6 with extra parameter columns that must be ignored)
// and an initial covariance.
struct CaptureRig {
  static constexpr int N = kWidest;
  using Jet = quennic::Jet1<N>;
  State6 object{};
  Eigen::Matrix<double, 6, 6> partials;
  Matrix6 p0{};

  explicit CaptureRig(const State6& body) {
    const State6 offset{0.0021, -0.0013, 0.0004, 0.00021, -0.00017, 0.00009};
    for (int i = 0; i < 6; ++i) object[i] = body[i] + offset[i];
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) partials(i, k) = (i == k ? 3.0 : 0.0) + u(rng);
    }
    Eigen::Matrix<double, 6, 6> a;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) a(i, k) = u(rng);
    }
    const Eigen::Matrix<double, 6, 6> p = 1e-12 * (a * a.transpose() + Eigen::Matrix<double, 6, 6>::Identity());
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) p0[i][k] = p(i, k);
    }
  }

  DetectedEvent<Jet> detection(EventKind kind, const Origin& body) const {
    DetectedEvent<Jet> d;
    d.kind = kind;
    d.t = kT;
    d.body = body;
    IntegrationState<Jet> s;
    s.t = kT;
    for (int i = 0; i < 3; ++i) {
      s.position[i] = Jet(object[i]);
      s.velocity[i] = Jet(object[3 + i]);
      for (int k = 0; k < 6; ++k) {
        s.position[i].c[1 + k] = partials(i, k);
        s.velocity[i].c[1 + k] = partials(3 + i, k);
      }
      for (int k = 6; k < N; ++k) {
        s.position[i].c[1 + k] = 1e3;  // parameter columns play no part
        s.velocity[i].c[1 + k] = 1e3;
      }
    }
    d.object_state = s;
    return d;
  }

  // sqrt(|g^T P0 g|) with g = M^T grad C_J, grad C_J by central differences
  // (steps 1e-7 au and 1e-9 au/day).
  double truth(const State6& p, double mu_p, const State6& q, double mu_q) const {
    Eigen::Matrix<double, 6, 1> grad;
    for (int i = 0; i < 6; ++i) {
      const double h = i < 3 ? 1e-7 : 1e-9;
      State6 up = object, down = object;
      up[i] += h;
      down[i] -= h;
      grad(i) = (jacobi_constant(up, p, mu_p, q, mu_q) - jacobi_constant(down, p, mu_p, q, mu_q)) / (2.0 * h);
    }
    const Eigen::Matrix<double, 6, 1> g = partials.transpose() * grad;
    Eigen::Matrix<double, 6, 6> p0e;
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) p0e(i, k) = p0[i][k];
    }
    return std::sqrt(std::abs(g.dot(p0e * g)));
  }
};

EventRecord capture_event(EventKind kind, const Origin& body, double mjd_tdb) {
  if (kind == EventKind::CaptureStart) {
    return EventRecord::make<EventKind::CaptureStart>("o", std::nullopt, body.display_name(),
                                                      Epoch::from_mjd_tdb(mjd_tdb), body, {});
  }
  return EventRecord::make<EventKind::CaptureEnd>("o", std::nullopt, body.display_name(),
                                                  Epoch::from_mjd_tdb(mjd_tdb), body, {});
}

std::optional<double> sigma_of(const EventRecord& e) {
  if (const auto* c = e.get_if<EventKind::CaptureStart>()) return c->jacobi_constant_sigma;
  if (const auto* c = e.get_if<EventKind::CaptureEnd>()) return c->jacobi_constant_sigma;
  return std::nullopt;
}

// The secondary's primary is the Earth for the Moon and the Sun otherwise;
// each sigma matches the closed form about that pair, and the other
// primary's value differs by far more than the tolerance, so a wrong choice
// shows.
TEST(CaptureJacobiSigma, MatchesCentralDifferencesAboutTheRightPrimary) {
  struct Case {
    const char* name;
    Origin secondary;
    Origin::Tag secondary_tag;
    Origin::Tag primary_tag, other_tag;
    EventKind kind;
  };
  const Case cases[] = {
      {"the Moon about the Earth", Origin::moon(), Origin::Tag::Moon, Origin::Tag::Earth, Origin::Tag::Sun,
       EventKind::CaptureStart},
      {"the Earth about the Sun", Origin::earth(), Origin::Tag::Earth, Origin::Tag::Sun, Origin::Tag::Moon,
       EventKind::CaptureEnd},
      {"Mars about the Sun", Origin(Origin::Tag::MarsBarycenter), Origin::Tag::MarsBarycenter, Origin::Tag::Sun,
       Origin::Tag::Earth, EventKind::CaptureStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events::testing::TableBodies bodies = solar_bodies();
    const CaptureRig rig(bodies.states[c.secondary_tag]);
    const std::vector<DetectedEvent<CaptureRig::Jet>> detected{rig.detection(c.kind, c.secondary)};
    EventList list{capture_event(c.kind, c.secondary, kT)};
    fill_capture_jacobi_sigma<CaptureRig::N>(true, rig.p0, detected, list, events::BodyQueries::of(bodies));

    const double truth = rig.truth(bodies.states[c.primary_tag], bodies.gms[c.primary_tag],
                                   bodies.states[c.secondary_tag], bodies.gms[c.secondary_tag]);
    const double wrong = rig.truth(bodies.states[c.other_tag], bodies.gms[c.other_tag],
                                   bodies.states[c.secondary_tag], bodies.gms[c.secondary_tag]);
    ASSERT_TRUE(sigma_of(list[0]).has_value());
    // Central differences: truncation about (1e-7/2e-3)^2 and rounding
    // about 1e-16 * |C_J| / h of the gradient.
    EXPECT_NEAR(*sigma_of(list[0]), truth, 1e-6 * truth);
    EXPECT_GT(std::abs(wrong - truth), 1e-3 * truth);
  }
}

// Which events receive the sigma: the first capture event of the same body
// within 1e-10 day of the detection, and no other.
TEST(CaptureJacobiSigma, FillsOnlyTheFirstMatchingEvent) {
  events::testing::TableBodies bodies = solar_bodies();
  const CaptureRig rig(bodies.states[Origin::Tag::Moon]);
  const std::vector<DetectedEvent<CaptureRig::Jet>> detected{
      rig.detection(EventKind::CaptureStart, Origin::moon())};
  EventList list{
      capture_event(EventKind::CaptureStart, Origin::moon(), kT + 2e-10),  // outside the window
      capture_event(EventKind::CaptureStart, Origin::earth(), kT),         // another body
      EventRecord::make<EventKind::ShadowEntry>("o", std::nullopt, "Moon", Epoch::from_mjd_tdb(kT), Origin::moon(),
                                                {}),                        // another kind
      capture_event(EventKind::CaptureEnd, Origin::moon(), kT - 5e-11),    // the first match
      capture_event(EventKind::CaptureStart, Origin::moon(), kT),          // a second match
  };
  fill_capture_jacobi_sigma<CaptureRig::N>(true, rig.p0, detected, list, events::BodyQueries::of(bodies));
  const bool expected[] = {false, false, false, true, false};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(sigma_of(list[i]).has_value(), expected[i]) << "event " << i;
  }
  EXPECT_EQ(list[2], EventRecord::make<EventKind::ShadowEntry>("o", std::nullopt, "Moon", Epoch::from_mjd_tdb(kT),
                                                               Origin::moon(), {}));
}

// Nothing is written without a covariance, for a detection of another kind,
// or when a body's state or gravitational parameter is unavailable.
TEST(CaptureJacobiSigma, LeavesTheSigmaAbsentWhenItCannotBeFormed) {
  struct Case {
    const char* name;
    bool has_covariance;
    EventKind detected_kind;
    std::optional<Origin::Tag> missing_state, missing_gm;
  };
  const Case cases[] = {
      {"no covariance", false, EventKind::CaptureStart, std::nullopt, std::nullopt},
      {"a close-approach detection", true, EventKind::CloseApproachStart, std::nullopt, std::nullopt},
      {"no primary state", true, EventKind::CaptureStart, Origin::Tag::Earth, std::nullopt},
      {"no primary GM", true, EventKind::CaptureStart, std::nullopt, Origin::Tag::Earth},
      {"no secondary state", true, EventKind::CaptureStart, Origin::Tag::Moon, std::nullopt},
      {"no secondary GM", true, EventKind::CaptureStart, std::nullopt, Origin::Tag::Moon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events::testing::TableBodies bodies = solar_bodies();
    const CaptureRig rig(bodies.states[Origin::Tag::Moon]);
    if (c.missing_state) bodies.states.erase(*c.missing_state);
    if (c.missing_gm) bodies.gms.erase(*c.missing_gm);
    const std::vector<DetectedEvent<CaptureRig::Jet>> detected{rig.detection(c.detected_kind, Origin::moon())};
    EventList list{capture_event(EventKind::CaptureStart, Origin::moon(), kT)};
    fill_capture_jacobi_sigma<CaptureRig::N>(c.has_covariance, rig.p0, detected, list,
                                             events::BodyQueries::of(bodies));
    EXPECT_FALSE(sigma_of(list[0]).has_value());
  }
}

}}  // namespace
}  // namespace trelline
