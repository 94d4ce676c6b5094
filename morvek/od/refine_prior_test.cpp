#include "morvek/od/refine_prior.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/refine_joint.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Matrix3;
using trelline::Matrix6;
using trelline::ParamColumn;
using D = Disposition;
using OK = OdError::Kind;

constexpr D F = D::Fixed;
constexpr D S = D::Solved;
constexpr D C = D::Considered;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Physical magnitudes of each declared column's standard deviation: au,
// au/day, au/day^2 (A1..A3), days (DT), m^2/kg (AMRAT), au/day (thrust).
const std::array<double, 17> kSigma = {1e-4, 1e-4, 1e-4,  1e-6,  1e-6,  1e-6,  1e-8, 1e-8, 1e-8,
                                       2.0,  1e-3, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6, 1e-6};

// A random symmetric positive definite n x n matrix: a well-conditioned
// correlation matrix scaled by the column sigmas.
Eigen::MatrixXd random_covariance(int n, unsigned seed, const std::array<double, 17>& sigma, double mix = 0.3) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd a(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a(i, j) = (i == j ? 1.0 : 0.0) + mix * u(gen) / std::sqrt(double(n));
  }
  Eigen::MatrixXd c = a * a.transpose();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) c(i, j) *= sigma[i] * sigma[j];
  }
  return 0.5 * (c + c.transpose());
}

template <int n>
quennic::Matrix<n> block(const Eigen::MatrixXd& m, int at) {
  quennic::Matrix<n> out{};
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) out[i][j] = m(at + i, at + j);
  }
  return out;
}

template <int n>
Eigen::MatrixXd eigen(const quennic::Matrix<n>& m) {
  Eigen::MatrixXd out(n, n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) out(i, j) = m[i][j];
  }
  return out;
}

// What an orbit declares.
struct Declared {
  Matrix6 state{};
  std::optional<Matrix3> marsden;
  std::optional<double> dt_variance;
  std::optional<double> amrat_variance;
  std::vector<Matrix3> thrust;  // correction covariances; ThrustParams present when non-empty or forced
  bool thrust_present = false;
  std::optional<trelline::ExtendedCovariance> extended;
  std::optional<trelline::WideCrossCovariance> wide;
};

trelline::Orbits make_orbit(const Declared& d) {
  trelline::Coordinates c;
  c.t = trelline::Epoch{60000.0, trelline::TimeScale::TDB};
  c.origin = trelline::Origin::sun();
  c.elements = {1.0, 0.1, 0.0, 0.0, 0.017, 0.001};
  c.covariance = d.state;
  c.extended_covariance = d.extended;
  auto orbits = trelline::Orbits::create({"o"}, {c});
  EXPECT_TRUE(orbits.ok());
  trelline::Orbits o = std::move(orbits).value();
  if (d.marsden || d.dt_variance) {
    trelline::NonGravParams ng;
    ng.covariance = d.marsden;
    ng.dt = 0.0;
    ng.dt_variance = d.dt_variance;
    o.set_non_grav_params(0, ng);
  }
  if (d.amrat_variance) {
    trelline::SRPForceParams srp;
    srp.area_to_mass = 0.01;
    srp.amrat_variance = d.amrat_variance;
    o.set_srp_params(0, srp);
  }
  if (d.thrust_present || !d.thrust.empty()) {
    trelline::ThrustParams t;
    for (std::size_t k = 0; k < 3; ++k) {
      trelline::ThrustArc arc;
      arc.start_mjd_tdb = 60010.0 + 10.0 * k;
      arc.end_mjd_tdb = arc.start_mjd_tdb + 1.0;
      t.arcs.push_back(arc);
      t.dv_corrections.push_back({0.0, 0.0, 0.0});
    }
    t.correction_covariances = d.thrust;
    o.set_thrust_params(0, t);
  }
  o.set_wide_cross(0, d.wide);
  return o;
}

// Every block of the declared layout (Marsden, DT, AMRAT, two thrust
// segments: 17 columns) taken from one random joint, without cross terms.
Declared full_declaration(const Eigen::MatrixXd& j) {
  Declared d;
  d.state = block<6>(j, 0);
  d.marsden = block<3>(j, 6);
  d.dt_variance = j(9, 9);
  d.amrat_variance = j(10, 10);
  d.thrust = {block<3>(j, 11), block<3>(j, 14)};
  return d;
}

// The cross terms of `j` that no block holds, spread over the extended
// covariance (state x A) and the wide cross covariance (the rest), so that
// the orbit declares `j` whole.
void add_cross_terms(Declared& d, const Eigen::MatrixXd& j) {
  const trelline::WideLayout w = trelline::wide_layout(true, true, true, 2);
  trelline::ExtendedCovariance ext;
  for (int s = 0; s < 6; ++s) {
    for (int a = 0; a < 3; ++a) ext.cross[s][a] = j(s, 6 + a);
  }
  ext.params = *d.marsden;
  d.extended = ext;
  trelline::WideCrossCovariance wide;
  const std::vector<ParamColumn> cols = w.param_columns();
  for (const ParamColumn& c : cols) {
    if (c.kind == ParamColumn::Kind::Marsden) continue;
    const std::size_t slot = *w.slot_of(c);
    trelline::Vector6 v{};
    for (int s = 0; s < 6; ++s) v[s] = j(s, static_cast<int>(slot));
    wide.set_state_param(c, v);
  }
  for (std::size_t x = 0; x < cols.size(); ++x) {
    for (std::size_t y = x + 1; y < cols.size(); ++y) {
      const ParamColumn& a = cols[x];
      const ParamColumn& b = cols[y];
      if (a.kind == ParamColumn::Kind::Marsden && b.kind == ParamColumn::Kind::Marsden) continue;
      if (a.kind == ParamColumn::Kind::Thrust && b.kind == ParamColumn::Kind::Thrust && a.index == b.index) continue;
      wide.set_param_pair(a, b, j(static_cast<int>(*w.slot_of(a)), static_cast<int>(*w.slot_of(b))));
    }
  }
  d.wide = wide;
}

ParamLayout layout_for(const SolveForParams& request, const trelline::Orbits& orbits) {
  auto l = ParamLayout::for_solve(request, orbits);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().to_string());
  return l.ok() ? l.value() : ParamLayout{};
}

SolveForParams req(D marsden, D dt, D amrat, D t0 = F, D t1 = F, D t2 = F) {
  return SolveForParams::explicit_request(marsden, dt, amrat, {t0, t1, t2});
}

RefinePrior prior_ok(const trelline::Orbits& orbits, const ParamLayout& layout) {
  auto r = assemble_refine_prior(orbits, "o", layout);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : RefinePrior{};
}

// |got - want| against the natural scale of entry (i, j) of an information
// matrix, sqrt(want_ii want_jj): entries of very different units are each
// held to the same relative accuracy.
void expect_information_near(const Matrix17& got, const Eigen::MatrixXd& want, double rel, const char* what) {
  const int n = static_cast<int>(want.rows());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double scale = std::sqrt(want(i, i) * want(j, j));
      EXPECT_LE(std::abs(got[i][j] - want(i, j)), rel * scale) << what << " (" << i << ", " << j << ")";
    }
  }
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) {
      if (i < n && j < n) continue;
      EXPECT_EQ(got[i][j], 0.0) << what << " outside the solved block (" << i << ", " << j << ")";
    }
  }
}

// --- information matrices ------------------------------------------------------------

// With nothing but the state solved, the prior information is the inverse of
// the state covariance, whatever else the orbit declares.
TEST(RefinePrior, StateOnlyInformationIsTheInverseCovariance) {
  const Eigen::MatrixXd j = random_covariance(17, 11, kSigma);
  const Eigen::MatrixXd want = j.topLeftCorner(6, 6).inverse();
  Declared state_only;
  state_only.state = block<6>(j, 0);
  const Declared everything = full_declaration(j);
  for (const Declared* d : std::array<const Declared*, 2>{&state_only, &everything}) {
    const trelline::Orbits o = make_orbit(*d);
    const RefinePrior p = prior_ok(o, ParamLayout{});
    // Both sides invert a 6x6 of condition ~ 1e8 in its units but ~ 3 after
    // scaling; 1e-12 leaves room for the two pivot orders.
    expect_information_near(p.information, want, 1e-12, "state only");
    EXPECT_EQ(p.width, 6u);
    EXPECT_EQ(p.considered_count, 0u);
    EXPECT_TRUE(p.dropped_cross_terms.empty());
  }
}

// No cross terms and nothing considered: each solved block is inverted on
// its own, scalar variances exactly.
TEST(RefinePrior, BlockDiagonalInformation) {
  const Eigen::MatrixXd j = random_covariance(17, 12, kSigma);
  const Declared d = full_declaration(j);
  const trelline::Orbits o = make_orbit(d);
  ASSERT_FALSE(orbit_declares_parameter_covariance(o));
  const ParamLayout layout = layout_for(req(S, S, S, S, S), o);
  ASSERT_EQ(layout.width, 17u);
  const RefinePrior p = prior_ok(o, layout);
  EXPECT_EQ(p.information[*layout.dt_slot][*layout.dt_slot], 1.0 / *d.dt_variance);
  EXPECT_EQ(p.information[*layout.amrat_slot][*layout.amrat_slot], 1.0 / *d.amrat_variance);
  // The block-diagonal inverse of the block-diagonal covariance, by Eigen.
  Eigen::MatrixXd bd = Eigen::MatrixXd::Zero(17, 17);
  bd.topLeftCorner(6, 6) = j.topLeftCorner(6, 6);
  bd.block(6, 6, 3, 3) = j.block(6, 6, 3, 3);
  bd(9, 9) = j(9, 9);
  bd(10, 10) = j(10, 10);
  bd.block(11, 11, 3, 3) = j.block(11, 11, 3, 3);
  bd.block(14, 14, 3, 3) = j.block(14, 14, 3, 3);
  // Blocks of condition below 10 after scaling; 1e-12 is ~1e4 ulps.
  expect_information_near(p.information, bd.inverse(), 1e-12, "block diagonal");
  EXPECT_TRUE(p.dropped_cross_terms.empty());

  // The records the solver and the consider step read carry the same matrix.
  const Prior<17> fp = p.fit_prior<17>();
  const ConsiderPriorTerms<17> ct = p.consider_terms<17>();
  for (int u = 0; u < 17; ++u) {
    EXPECT_EQ(fp.mean[u], 0.0);
    for (int v = 0; v < 17; ++v) {
      EXPECT_EQ(fp.information[u][v], p.information[u][v]);
      EXPECT_EQ(ct.information[u][v], p.information[u][v]);
    }
  }
  EXPECT_EQ(ct.count, 0u);
}

// An unbracketed thrust group in a block-diagonal prior keeps its 3x3
// inverse, off-diagonal entries included, and no note is written.
TEST(RefinePrior, BlockDiagonalKeepsUnbracketedOffDiagonals) {
  const Eigen::MatrixXd j = random_covariance(17, 13, kSigma, 0.8);
  const Declared d = full_declaration(j);
  const trelline::Orbits o = make_orbit(d);
  ParamLayout layout = layout_for(req(F, F, F, S), o);
  ASSERT_EQ(layout.width, 9u);
  layout.unbracketed = {true, true, true};
  const RefinePrior p = prior_ok(o, layout);
  EXPECT_TRUE(p.dropped_cross_terms.empty());
  const Eigen::MatrixXd inv = j.block(11, 11, 3, 3).inverse();
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      // A 3x3 of condition below 10 after scaling.
      EXPECT_NEAR(p.information[6 + a][6 + b], inv(a, b), 1e-12 * std::sqrt(inv(a, a) * inv(b, b)));
    }
  }
  EXPECT_NE(p.information[6][7], 0.0);
}

// A joint prior: the inverse of the declared joint restricted to the solved
// columns, and the consider blocks read from the same joint.
TEST(RefinePrior, JointPriorInvertsTheAssembledSolvedBlock) {
  const Eigen::MatrixXd j = random_covariance(17, 14, kSigma);
  Declared d = full_declaration(j);
  add_cross_terms(d, j);
  const trelline::Orbits o = make_orbit(d);
  ASSERT_TRUE(orbit_declares_parameter_covariance(o));

  // The engine's assembly of the declared joint, the reference below.
  const DeclaredPriorBlocks blocks = refine_orbit_force_params(o, d.state);
  trelline::RefineJointInputs in;
  in.marsden_covariance = d.marsden;
  in.dt_variance = d.dt_variance;
  in.amrat_variance = d.amrat_variance;
  in.state_covariance = d.state;
  in.thrust_correction_covariances = d.thrust;
  in.extended = d.extended;
  in.carrier = &*d.wide;
  auto assembled = trelline::assemble_joint_for_refine("o", in);
  ASSERT_TRUE(assembled.ok()) << assembled.error().to_string();
  const auto& joint = assembled.value().joint;
  for (int r = 0; r < 17; ++r) {
    for (int c = 0; c < 17; ++c) ASSERT_EQ(joint[r][c], j(r, c)) << "the declaration reproduces the joint";
  }
  EXPECT_EQ(blocks.state_covariance, &d.state);
  EXPECT_EQ(blocks.correction_covariances.size(), 2u);

  struct Case {
    const char* name;
    SolveForParams request;
  };
  const Case cases[] = {
      {"all solved", req(S, S, S, S, S)},
      {"A and segment 1 solved, DT, AMRAT and segment 0 considered", req(S, C, C, C, S)},
      {"segment 1 alone solved", req(F, F, F, F, S)},
      {"AMRAT solved, A considered", req(C, F, S)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamLayout layout = layout_for(c.request, o);
    const int n = static_cast<int>(layout.width);
    // The declared column of each solved column, as the layout recorded it.
    std::vector<int> m(n);
    for (int u = 0; u < n; ++u) m[u] = u < 6 ? u : static_cast<int>(layout.solved_wide_column[u - 6]);
    Eigen::MatrixXd solved(n, n);
    for (int u = 0; u < n; ++u) {
      for (int v = 0; v < n; ++v) solved(u, v) = j(m[u], m[v]);
    }
    const RefinePrior p = prior_ok(o, layout);
    // The solved block has condition ~ 10 after unit-diagonal scaling;
    // 1e-10 covers the two eliminations' different pivot orders with room.
    expect_information_near(p.information, solved.inverse(), 1e-10, c.name);
    const std::size_t k = layout.considered_count();
    EXPECT_EQ(p.considered_count, k);
    for (std::size_t a = 0; a < kMaxParamColumns; ++a) {
      const int ca = static_cast<int>(layout.considered_wide_column[a]);
      for (std::size_t b = 0; b < kMaxParamColumns; ++b) {
        const int cb = static_cast<int>(layout.considered_wide_column[b]);
        EXPECT_EQ(p.considered_covariance[a][b], a < k && b < k ? j(ca, cb) : 0.0);
      }
      for (int u = 0; u < 17; ++u) EXPECT_EQ(p.considered_cross[u][a], a < k && u < n ? j(m[u], ca) : 0.0);
    }
    EXPECT_TRUE(p.dropped_cross_terms.empty());
  }
}

// --- what makes a prior joint --------------------------------------------------------

TEST(RefinePrior, WhatDeclaresParameterCovariance) {
  const Eigen::MatrixXd j = random_covariance(17, 15, kSigma);
  struct Case {
    const char* name;
    bool extended_zero, extended_one, nan_cross, pair_only, state_param_only;
    bool want;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, false, false},
      {"all-zero extended cross terms", true, false, false, false, false, false},
      {"one non-zero extended cross term", false, true, false, false, false, true},
      {"a NaN extended cross term", false, false, true, false, false, true},
      {"a parameter pair only", false, false, false, true, false, true},
      {"a state-parameter entry only", false, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Declared d = full_declaration(j);
    if (c.extended_zero || c.extended_one || c.nan_cross) {
      trelline::ExtendedCovariance e;
      e.params = *d.marsden;
      if (c.extended_one) e.cross[4][2] = 1e-20;
      if (c.nan_cross) e.cross[0][0] = kNaN;
      d.extended = e;
    }
    if (c.pair_only || c.state_param_only) {
      trelline::WideCrossCovariance w;
      if (c.pair_only) w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 1e-4);
      if (c.state_param_only) w.set_state_param(ParamColumn::amrat(), trelline::Vector6{});
      d.wide = w;
    }
    EXPECT_EQ(orbit_declares_parameter_covariance(make_orbit(d)), c.want);
  }
  // An empty wide cross covariance declares nothing.
  Declared d = full_declaration(j);
  d.wide = trelline::WideCrossCovariance{};
  EXPECT_FALSE(orbit_declares_parameter_covariance(make_orbit(d)));
}

// A one-term extended covariance turns the prior joint: the information then
// carries the state-A coupling the block-diagonal path could not.
TEST(RefinePrior, OneExtendedCrossTermMakesThePriorJoint) {
  const Eigen::MatrixXd j = random_covariance(17, 16, kSigma);
  Declared d = full_declaration(j);
  trelline::ExtendedCovariance e;
  e.params = *d.marsden;
  e.cross[0][1] = 0.3 * kSigma[0] * kSigma[7];
  d.extended = e;
  const trelline::Orbits o = make_orbit(d);
  const ParamLayout layout = layout_for(req(S, F, F), o);
  const RefinePrior p = prior_ok(o, layout);
  Eigen::MatrixXd solved = Eigen::MatrixXd::Zero(9, 9);
  solved.topLeftCorner(6, 6) = j.topLeftCorner(6, 6);
  solved.block(6, 6, 3, 3) = j.block(6, 6, 3, 3);
  solved(0, 7) = solved(7, 0) = e.cross[0][1];
  // Condition ~ 10 after scaling.
  expect_information_near(p.information, solved.inverse(), 1e-10, "one cross term");
  EXPECT_NE(p.information[0][7], 0.0);
}

// --- unbracketed columns in a joint prior ----------------------------------------------

TEST(RefinePrior, UnbracketedColumnsLoseTheirPriorCrossTerms) {
  const Eigen::MatrixXd j = random_covariance(17, 17, kSigma);
  Declared d = full_declaration(j);
  // Segment 0's correction covariance diagonal, so that its axes share no
  // term inside the block.
  d.thrust[0] = Matrix3{{{j(11, 11), 0, 0}, {0, j(12, 12), 0}, {0, 0, j(13, 13)}}};
  trelline::WideCrossCovariance w;
  // thrust[0].x against x, y and vx: three cross terms.
  trelline::Vector6 v{};
  v[0] = 0.2 * kSigma[0] * kSigma[11];
  v[1] = -0.1 * kSigma[1] * kSigma[11];
  v[3] = 0.3 * kSigma[3] * kSigma[11];
  w.set_state_param(ParamColumn::thrust(0, 0), v);
  d.wide = w;
  const trelline::Orbits o = make_orbit(d);
  ParamLayout layout = layout_for(req(F, F, F, S), o);
  ASSERT_EQ(layout.width, 9u);

  // Bracketed: the cross terms stay and enter the information.
  const RefinePrior kept = prior_ok(o, layout);
  EXPECT_TRUE(kept.dropped_cross_terms.empty());
  EXPECT_NE(kept.information[6][0], 0.0);

  // x unbracketed (three terms dropped), y unbracketed (none to drop).
  layout.unbracketed[0] = true;
  layout.unbracketed[1] = true;
  const RefinePrior p = prior_ok(o, layout);
  ASSERT_EQ(p.dropped_cross_terms.size(), 1u);
  EXPECT_EQ(p.dropped_cross_terms[0], (DroppedPriorCrossTerms{"o", 6, 3}));
  for (int u = 0; u < 9; ++u) {
    if (u == 6) continue;
    EXPECT_EQ(p.information[6][u], 0.0) << u;
    EXPECT_EQ(p.information[u][6], 0.0) << u;
  }
  // Decoupled, the column's information is its own variance's inverse; the
  // scaled inversion of a unit diagonal entry is exact to a few ulps.
  EXPECT_NEAR(p.information[6][6], 1.0 / j(11, 11), 1e-14 / j(11, 11));
  // The state block is now the plain inverse of the state covariance.
  expect_information_near(p.information,
                          [&] {
                            Eigen::MatrixXd s = Eigen::MatrixXd::Zero(9, 9);
                            s.topLeftCorner(6, 6) = j.topLeftCorner(6, 6);
                            for (int a = 0; a < 3; ++a) s(6 + a, 6 + a) = j(11 + a, 11 + a);
                            return Eigen::MatrixXd(s.inverse());
                          }(),
                          1e-10, "decoupled");
}

// In a joint prior the terms between the axes of one unbracketed group are
// dropped and counted like any other, by the first axis that meets them.
TEST(RefinePrior, UnbracketedGroupInAJointPriorDropsItsInnerTerms) {
  const Eigen::MatrixXd j = random_covariance(17, 18, kSigma, 0.8);
  Declared d = full_declaration(j);
  trelline::WideCrossCovariance w;
  w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.1 * kSigma[9] * kSigma[10]);
  d.wide = w;
  const trelline::Orbits o = make_orbit(d);
  ParamLayout layout = layout_for(req(F, F, F, S), o);
  layout.unbracketed = {true, true, true};
  const RefinePrior p = prior_ok(o, layout);
  ASSERT_EQ(p.dropped_cross_terms.size(), 2u);
  EXPECT_EQ(p.dropped_cross_terms[0], (DroppedPriorCrossTerms{"o", 6, 2}));
  EXPECT_EQ(p.dropped_cross_terms[1], (DroppedPriorCrossTerms{"o", 7, 1}));
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 9; ++b) {
      if (b != 6 + a) {
        EXPECT_EQ(p.information[6 + a][b], 0.0);
      }
    }
  }
}

// --- failures -------------------------------------------------------------------------

TEST(RefinePrior, DtVarianceMustBePositiveAndFinite) {
  const Eigen::MatrixXd j = random_covariance(17, 19, kSigma);
  struct Case {
    double variance;
    const char* printed;
  };
  const Case refused[] = {{0.0, "0"}, {-1.0, "-1"}, {kInf, "inf"}, {kNaN, "NaN"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.printed);
    Declared d = full_declaration(j);
    d.dt_variance = c.variance;
    const trelline::Orbits o = make_orbit(d);
    // The layout solving DT, built from a valid orbit.
    const ParamLayout layout = layout_for(req(S, S, F), make_orbit(full_declaration(j)));
    auto r = assemble_refine_prior(o, "o", layout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OK::PriorConstruction);
    EXPECT_EQ(r.error().to_string(), std::string("prior construction failed: NonGravParams.dt_variance = ") +
                                         c.printed +
                                         " is not a positive finite variance — cannot form the DT prior precision");
  }
  // The smallest subnormal is a positive finite variance.
  Declared d = full_declaration(j);
  d.dt_variance = 5e-324;
  const trelline::Orbits o = make_orbit(d);
  const ParamLayout layout = layout_for(req(S, S, F), o);
  auto r = assemble_refine_prior(o, "o", layout);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().information[*layout.dt_slot][*layout.dt_slot], 1.0 / 5e-324);
}

TEST(RefinePrior, FailuresInStepOrder) {
  const Eigen::MatrixXd j = random_covariance(17, 20, kSigma);
  const Declared full = full_declaration(j);
  const ParamLayout all = layout_for(req(S, S, S, S, S), make_orbit(full));
  const Matrix3 singular3{{{1e-12, 1e-12, 0}, {1e-12, 1e-12, 0}, {0, 0, 1e-12}}};
  Matrix6 singular6 = full.state;
  for (int i = 0; i < 6; ++i) singular6[5][i] = singular6[4][i];
  for (int i = 0; i < 6; ++i) singular6[i][5] = singular6[i][4];

  struct Case {
    const char* name;
    Declared declared;
    ParamLayout layout;
    OK kind;
    std::string message;
  };
  std::vector<Case> cases;
  {
    Declared d = full;
    d.state = singular6;
    d.marsden = Matrix3{};  // singular too: the state block is reported
    cases.push_back({"state first", d, all, OK::PriorConstruction,
                     "prior construction failed: orbit state covariance is singular — cannot form the prior "
                     "precision matrix"});
  }
  {
    Declared d = full;
    d.marsden = singular3;
    cases.push_back({"Marsden", d, all, OK::PriorConstruction,
                     "prior construction failed: non-grav covariance is singular — cannot form the prior "
                     "precision matrix"});
  }
  {
    Declared d = full;
    d.dt_variance.reset();
    cases.push_back({"DT prior missing", d, all, OK::DTPriorMissing, OdError::dt_prior_missing().to_string()});
  }
  {
    Declared d = full;
    d.thrust.clear();
    d.thrust_present = true;
    cases.push_back({"no correction covariances", d, all, OK::ThrustParamsMissing,
                     OdError::thrust_params_missing().to_string()});
  }
  {
    Declared d = full;
    d.thrust[1] = singular3;
    cases.push_back({"solved segment 1 singular", d, all, OK::PriorConstruction,
                     "prior construction failed: thrust segment 1 correction covariance is singular — cannot form "
                     "the Δv prior precision"});
  }
  {
    // Segment 1 only considered: it must still invert.
    Declared d = full;
    d.thrust[1] = singular3;
    cases.push_back({"considered segment 1 singular", d, layout_for(req(S, F, F, S, C), make_orbit(full)),
                     OK::PriorConstruction,
                     "prior construction failed: thrust segment 1 correction covariance is singular — cannot form "
                     "the Δv prior precision"});
  }
  {
    Declared d = full;
    d.amrat_variance.reset();
    cases.push_back({"AMRAT prior missing", d, all, OK::AMRATPriorMissing, OdError::amrat_prior_missing().to_string()});
  }
  {
    Declared d = full;
    d.amrat_variance = -kInf;
    cases.push_back({"AMRAT variance", d, all, OK::PriorConstruction,
                     "prior construction failed: SRP amrat_variance = -inf is not a positive finite variance — "
                     "cannot form the AMRAT prior precision"});
  }
  {
    // DT and AMRAT perfectly correlated: each block inverts, the joint not.
    Declared d = full;
    d.dt_variance = 4.0;
    d.amrat_variance = 1e-6;
    trelline::WideCrossCovariance w;
    w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 2e-3);
    d.wide = w;
    cases.push_back({"singular joint", d, all, OK::PriorConstruction,
                     "prior construction failed: every parameter block inverts individually; the assembled joint is "
                     "singular — the supplied cross terms are inconsistent with the block variances"});
  }
  {
    // A considered axis of a segment the orbit does not declare.
    Declared d = full;
    d.thrust.resize(1);
    ParamLayout l = layout_for(req(F, F, F, S), make_orbit(d));
    l.considered[0] = ParamColumn::thrust(1, 2);
    cases.push_back({"thrust[1].z has no column", d, l, OK::SolverContractViolation,
                     OdError::solver_contract_violation(
                         "parameter thrust[1].z occupies no column in the orbit's declared layout — the orbit's "
                         "emission-determining fields changed after layout construction")
                         .to_string()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = assemble_refine_prior(make_orbit(c.declared), "o", c.layout);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// The engine's refusal of the declared joint keeps its message.
TEST(RefinePrior, RefusedJointCarriesTheEngineMessage) {
  const Eigen::MatrixXd j = random_covariance(17, 21, kSigma);
  Declared d = full_declaration(j);
  trelline::ExtendedCovariance e;
  e.params = *d.marsden;
  e.params[0][0] *= 2.0;  // disagrees with the Marsden block
  e.cross[0][0] = 1e-20;
  d.extended = e;
  const trelline::Orbits o = make_orbit(d);
  const ParamLayout layout = layout_for(req(S, F, F), o);
  auto r = assemble_refine_prior(o, "o", layout);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OK::PriorConstruction);
  trelline::RefineJointInputs in;
  in.marsden_covariance = d.marsden;
  in.dt_variance = d.dt_variance;
  in.amrat_variance = d.amrat_variance;
  in.state_covariance = d.state;
  in.thrust_correction_covariances = d.thrust;
  in.extended = e;
  auto engine = trelline::assemble_joint_for_refine("o", in);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(r.error().to_string(), "prior construction failed: the declared joint covariance was refused by the "
                                   "engine: " + engine.error().to_string());
}

// --- helpers --------------------------------------------------------------------------

TEST(RefinePrior, BlockDiagonalDeclaredCovariance) {
  const Eigen::MatrixXd j = random_covariance(17, 22, kSigma);
  Declared d = full_declaration(j);
  d.amrat_variance.reset();  // AMRAT absent: the thrust triples move up one column
  const trelline::Orbits o = make_orbit(d);
  const DeclaredPriorBlocks b = refine_orbit_force_params(o, d.state);
  EXPECT_TRUE(b.marsden_covariance_present);
  EXPECT_TRUE(b.dt_variance_present);
  EXPECT_FALSE(b.amrat_variance_present);
  const Matrix17 m = refine_prior_layout(b);
  Eigen::MatrixXd want = Eigen::MatrixXd::Zero(17, 17);
  want.topLeftCorner(6, 6) = j.topLeftCorner(6, 6);
  want.block(6, 6, 3, 3) = j.block(6, 6, 3, 3);
  want(9, 9) = j(9, 9);
  want.block(10, 10, 3, 3) = j.block(11, 11, 3, 3);
  want.block(13, 13, 3, 3) = j.block(14, 14, 3, 3);
  for (int r = 0; r < 17; ++r) {
    for (int c = 0; c < 17; ++c) EXPECT_EQ(m[r][c], want(r, c)) << r << ", " << c;
  }
}

TEST(RefinePrior, ParameterIdentityAndDeclaredColumns) {
  ParamLayout l;
  l.width = 13;
  l.marsden_slot = 6;
  l.dt_slot = 9;
  l.thrust_groups = 1;
  l.thrust_slots[0] = {10, 11, 12};
  l.thrust_group_index[0] = 1;  // solving the orbit's second segment only
  struct Case {
    std::size_t column;
    std::optional<ParamColumn> want;
  };
  const Case cases[] = {{0, std::nullopt},
                        {5, std::nullopt},
                        {6, ParamColumn::marsden(0)},
                        {8, ParamColumn::marsden(2)},
                        {9, ParamColumn::dt()},
                        {10, ParamColumn::thrust(1, 0)},
                        {12, ParamColumn::thrust(1, 2)},
                        {13, std::nullopt},
                        {16, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(l.parameter_at(c.column), c.want) << c.column;

  const trelline::WideLayout w = trelline::wide_layout(true, true, false, 2);
  struct Lookup {
    std::optional<ParamColumn> parameter;
    std::optional<std::size_t> want;
    std::string message;
  };
  const std::string none =
      "a solved or considered slot carries no parameter identity — the layout and the solved width disagree";
  const auto no_column = [](const char* name) {
    return std::string("parameter ") + name +
           " occupies no column in the orbit's declared layout — the orbit's emission-determining fields changed "
           "after layout construction";
  };
  const Lookup lookups[] = {{ParamColumn::marsden(1), 7, ""},
                            {ParamColumn::dt(), 9, ""},
                            {ParamColumn::thrust(0, 0), 10, ""},
                            {ParamColumn::thrust(1, 2), 15, ""},
                            {std::nullopt, std::nullopt, none},
                            {ParamColumn::amrat(), std::nullopt, no_column("AMRAT")},
                            {ParamColumn::thrust(2, 0), std::nullopt, no_column("thrust[2].x")},
                            {ParamColumn::marsden(3), std::nullopt, no_column("A4")}};
  for (const Lookup& c : lookups) {
    auto r = declared_column_for(w, c.parameter);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), OK::SolverContractViolation);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

}}  // namespace
}  // namespace morvek
