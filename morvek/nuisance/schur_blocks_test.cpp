#include "morvek/nuisance/schur_blocks.hpp"
#include "morvek/od/lm_outcome.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// One synthetic observation: station, orbit rows, consider rows, weight,
// residual pair and sky-plane rates.
template <int N>
struct Obs {
  std::string station;
  std::array<quennic::Vector<N>, 2> j;
  std::array<ConsiderRow, 2> jc;
  Matrix2 w;
  std::array<double, 2> r;
  std::pair<double, double> rates;
};

template <int N>
std::vector<Obs<N>> make_observations(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // 568 and F51 with enough observations for both models, 691 for the
  // timing model only.
  const std::vector<std::string> order = {"568", "F51", "691", "568", "F51", "568", "691", "F51", "568", "691",
                                          "F51", "568", "691", "F51", "568", "F51", "568", "691", "F51", "568"};
  std::vector<Obs<N>> out;
  for (const auto& s : order) {
    Obs<N> o;
    o.station = s;
    for (auto& row : o.j)
      for (auto& v : row) v = u(rng);
    for (auto& row : o.jc)
      for (auto& v : row) v = u(rng);
    // A symmetric positive definite weight with correlation.
    const double a = 1.0 + 0.5 * u(rng), d = 1.0 + 0.5 * u(rng), c = 0.3 * u(rng);
    o.w = {a, c, c, d};
    o.r = {1e-6 * u(rng), 1e-6 * u(rng)};
    // Rates of order one radian per second, so that the clock columns weigh
    // as much as the others and the test exercises them.
    o.rates = {86400.0 * u(rng), 86400.0 * u(rng)};
    out.push_back(o);
  }
  return out;
}

std::vector<FitObservation> fit_observations(const std::vector<std::string>& stations) {
  std::vector<FitObservation> out;
  for (const auto& s : stations) {
    FitObservation f;
    OpticalPayload p;
    p.station = s;
    f.kind = p;
    out.push_back(f);
  }
  return out;
}

NuisanceModels make_models(const std::vector<std::string>& stations) {
  // Priors of order one in radians and seconds: the data and the prior weigh
  // alike, so every term of the elimination matters.
  NuisanceSpec rd = NuisanceSpec::station_radec(2e5, 6);
  NuisanceSpec tb;
  tb.kind = NuisanceSpec::Kind::TimingBias;
  tb.timing_sigma_s = {1.0, 0.0};
  tb.min_obs_per_station = 5;
  const std::vector<NuisanceSpec> specs = {rd, tb};
  const auto obs = fit_observations(stations);
  return build_nuisance_blocks(specs, obs);
}

// The full system in one dense matrix, nuisance columns in layout order.
struct Dense {
  Eigen::MatrixXd normal;
  Eigen::VectorXd rhs;
  Eigen::MatrixXd consider;  // (N + n_b) x 11
  std::vector<Eigen::MatrixXd> design_b;  // per observation, 2 x n_b
};

template <int N>
Dense dense_system(const std::vector<Obs<N>>& obs, const NuisanceModels& models, const NuisanceLayout& l) {
  const int nb = static_cast<int>(l.total);
  const int n = N + nb;
  Dense d{Eigen::MatrixXd::Zero(n, n), Eigen::VectorXd::Zero(n), Eigen::MatrixXd::Zero(n, 11), {}};
  for (const auto& o : obs) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2, n);
    for (int c = 0; c < N; ++c) {
      a(0, c) = o.j[0][c];
      a(1, c) = o.j[1][c];
    }
    const NuisanceObservationView view{o.station, o.rates};
    for (std::size_t m = 0; m < models.size(); ++m) {
      const auto p = models[m]->partials(view);
      if (!p) continue;
      const GroupSlot slot = l.groups[m][p->group];
      for (std::size_t e = 0; e < p->count; ++e) {
        const int col = N + static_cast<int>(l.blocks[slot.block].offset + slot.offset + p->indices[e]);
        a(0, col) = p->ra_row[e];
        a(1, col) = p->dec_row[e];
      }
    }
    Eigen::Matrix2d w;
    w << o.w[0], o.w[1], o.w[2], o.w[3];
    Eigen::MatrixXd jc(2, 11);
    for (int c = 0; c < 11; ++c) {
      jc(0, c) = o.jc[0][c];
      jc(1, c) = o.jc[1][c];
    }
    d.normal += a.transpose() * w * a;
    d.rhs += a.transpose() * w * Eigen::Vector2d(o.r[0], o.r[1]);
    d.consider += a.transpose() * w * jc;
    d.design_b.push_back(a.rightCols(nb));
  }
  // Priors on the nuisance diagonal.
  for (std::size_t m = 0; m < models.size(); ++m) {
    const auto info = std::get<PriorDiagonal>(models[m]->prior_information()).information;
    const auto sizes = models[m]->block_sizes();
    std::size_t i = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
      const GroupSlot slot = l.groups[m][g];
      for (std::size_t q = 0; q < sizes[g]; ++q, ++i) {
        const int col = N + static_cast<int>(l.blocks[slot.block].offset + slot.offset + q);
        d.normal(col, col) += info[i];
      }
    }
  }
  return d;
}

template <int N>
void check_against_dense(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto obs = make_observations<N>(rng);
  std::vector<std::string> stations;
  for (const auto& o : obs) stations.push_back(o.station);
  const auto models = make_models(stations);
  SchurBlockSystem<N> sys(models, nuisance_layout(models));
  const NuisanceLayout& l = sys.layout();
  // 568 and F51 carry both models (3 parameters), 691 the clock only.
  ASSERT_EQ(l.blocks.size(), 3u);
  ASSERT_EQ(l.total, 7u);

  quennic::Matrix<N> nxx{};
  quennic::Vector<N> gx{};
  std::array<ConsiderRow, N> cc{};
  for (const auto& o : obs) {
    for (int a = 0; a < N; ++a) {
      const double wj0 = o.w[0] * o.j[0][a] + o.w[2] * o.j[1][a];
      const double wj1 = o.w[1] * o.j[0][a] + o.w[3] * o.j[1][a];
      for (int b = 0; b < N; ++b) nxx[a][b] += wj0 * o.j[0][b] + wj1 * o.j[1][b];
      gx[a] += wj0 * o.r[0] + wj1 * o.r[1];
      for (std::size_t c = 0; c < 11; ++c) cc[a][c] += wj0 * o.jc[0][c] + wj1 * o.jc[1][c];
    }
    sys.add_observation({o.station, o.rates}, o.j, o.jc, o.w, o.r);
  }
  ASSERT_TRUE(sys.add_priors());
  const auto red = sys.reduce(nxx, gx, cc);
  ASSERT_TRUE(red);

  const Dense d = dense_system<N>(obs, models, l);
  const int n = N + static_cast<int>(l.total);

  for (const double lambda : {10.0, 0.1, 0.0}) {
    const auto dx = damped_schur_step<N>(red->m, red->g, lambda);
    ASSERT_TRUE(dx);
    const std::vector<double> b = sys.back_substitute(*dx);
    Eigen::MatrixXd full = d.normal;
    for (int i = 0; i < N; ++i) full(i, i) += lambda * red->m[i][i];
    const Eigen::VectorXd ref = full.partialPivLu().solve(d.rhs);
    // Elimination and the dense LU differ only by rounding; the systems here
    // are well conditioned in each block, so 1e-10 relative is ample.
    const double scale_x = ref.head(N).cwiseAbs().maxCoeff();
    const double scale_b = ref.tail(n - N).cwiseAbs().maxCoeff();
    for (int i = 0; i < N; ++i) EXPECT_NEAR((*dx)[i], ref(i), 1e-10 * scale_x) << "lambda " << lambda;
    for (int i = 0; i < n - N; ++i) EXPECT_NEAR(b[i], ref(N + i), 1e-10 * scale_b) << "lambda " << lambda;

    // The bias correction is the design times the estimates.
    const Eigen::Map<const Eigen::VectorXd> bv(b.data(), static_cast<Eigen::Index>(b.size()));
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const auto corr = sys.correction({obs[i].station, obs[i].rates}, b);
      const Eigen::Vector2d want = d.design_b[i] * bv;
      EXPECT_NEAR(corr[0], want(0), 1e-12 * (std::abs(want(0)) + scale_b));
      EXPECT_NEAR(corr[1], want(1), 1e-12 * (std::abs(want(1)) + scale_b));
    }
  }

  // The reduced matrix and consider cross are the Schur complements of the
  // dense system.
  const Eigen::MatrixXd nbb_inv = d.normal.bottomRightCorner(n - N, n - N).inverse();
  const Eigen::MatrixXd nxb = d.normal.topRightCorner(N, n - N);
  const Eigen::MatrixXd m_ref = d.normal.topLeftCorner(N, N) - nxb * nbb_inv * nxb.transpose();
  const Eigen::MatrixXd c_ref = d.consider.topRows(N) - nxb * nbb_inv * d.consider.bottomRows(n - N);
  const double ms = m_ref.cwiseAbs().maxCoeff();
  const double cs = c_ref.cwiseAbs().maxCoeff();
  for (int a = 0; a < N; ++a) {
    for (int b = 0; b < N; ++b) EXPECT_NEAR(red->m[a][b], m_ref(a, b), 1e-10 * ms);
    for (int c = 0; c < 11; ++c) EXPECT_NEAR(red->consider_cross[a][c], c_ref(a, c), 1e-10 * cs);
  }

  // With P = M^-1 the block covariances are the nuisance blocks of the full
  // inverse (at zero damping).
  const Eigen::MatrixXd full_inv = d.normal.inverse();
  Eigen::MatrixXd m_eig(N, N);
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b) m_eig(a, b) = red->m[a][b];
  const Eigen::MatrixXd p_eig = m_eig.inverse();
  quennic::Matrix<N> p{};
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b) p[a][b] = p_eig(a, b);
  const auto ckk = sys.block_covariances(p);
  ASSERT_EQ(ckk.size(), l.blocks.size());
  for (std::size_t k = 0; k < l.blocks.size(); ++k) {
    const int o = N + static_cast<int>(l.blocks[k].offset);
    const std::size_t s = l.blocks[k].size;
    const double scale = full_inv.block(o, o, s, s).cwiseAbs().maxCoeff();
    for (std::size_t r = 0; r < s; ++r)
      for (std::size_t c = 0; c < s; ++c)
        EXPECT_NEAR(ckk[k](r, c), full_inv(o + r, o + c), 1e-10 * scale) << l.blocks[k].key;
  }

  // reset() zeroes the sums: the same observations give the same system.
  sys.reset();
  for (const auto& o : obs) sys.add_observation({o.station, o.rates}, o.j, o.jc, o.w, o.r);
  ASSERT_TRUE(sys.add_priors());
  const auto again = sys.reduce(nxx, gx, cc);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->m, red->m);
  EXPECT_EQ(again->g, red->g);
}

TEST(SchurBlockSystem, MatchesTheDenseSolutionOfTheFullSystem) {
  check_against_dense<6>(1);
  check_against_dense<9>(2);
  check_against_dense<17>(3);
}

TEST(SchurBlockSystem, MissingPriorOrSingularBlockIsRefused) {
  const std::vector<std::string> stations(6, "568");
  // A timing model without prior: its blocks cannot be regularised.
  NuisanceSpec np;
  np.kind = NuisanceSpec::Kind::TimingBiasNoPrior;
  np.timing_sigma_s = {0.0, 1.0};
  const std::vector<NuisanceSpec> no_prior = {np};
  const auto obs = fit_observations(stations);
  const auto m1 = build_nuisance_blocks(no_prior, obs);
  SchurBlockSystem<6> s1(m1, nuisance_layout(m1));
  EXPECT_FALSE(s1.add_priors());

  // An infinite prior sigma gives zero information; without rates no
  // observation informs the clock: the block is singular.
  NuisanceSpec flat;
  flat.kind = NuisanceSpec::Kind::TimingBias;
  flat.timing_sigma_s = {std::numeric_limits<double>::infinity(), 0.0};
  const std::vector<NuisanceSpec> flat_specs = {flat};
  const auto m2 = build_nuisance_blocks(flat_specs, obs);
  SchurBlockSystem<6> s2(m2, nuisance_layout(m2));
  std::array<quennic::Vector<6>, 2> j{};
  j[0][0] = 1.0;
  j[1][1] = 1.0;
  for (int i = 0; i < 6; ++i) s2.add_observation({"568", std::nullopt}, j, {}, {1.0, 0.0, 0.0, 1.0}, {0.0, 0.0});
  ASSERT_TRUE(s2.add_priors());
  quennic::Matrix<6> nxx{};
  for (int i = 0; i < 6; ++i) nxx[i][i] = 1.0;
  EXPECT_FALSE(s2.reduce(nxx, {}, {}));
}

TEST(SchurBlockSystem, DampedStepAndQuadraticForm) {
  // Diagonal M: the damped step is g_i / ((1 + lambda) M_ii) exactly.
  quennic::Matrix<6> m{};
  quennic::Vector<6> g{};
  for (int i = 0; i < 6; ++i) {
    m[i][i] = static_cast<double>(1 << i);
    g[i] = 4.0 * static_cast<double>(1 << i);
  }
  const auto dx = damped_schur_step<6>(m, g, 3.0);
  ASSERT_TRUE(dx);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*dx)[i], 1.0);
  // q uses the symmetric part: an antisymmetric addition changes nothing.
  quennic::Matrix<6> skew = m;
  skew[0][1] += 5.0;
  skew[1][0] -= 5.0;
  EXPECT_EQ(step_quadratic_form<6>(skew, *dx), step_quadratic_form<6>(m, *dx));
  EXPECT_EQ(step_quadratic_form<6>(m, *dx), 63.0);
  EXPECT_FALSE(damped_schur_step<6>(quennic::Matrix<6>{}, g, 10.0));
}

TEST(SchurDamping, ScheduleAndBounds) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double lambda, previous, cost, want;
  };
  const std::vector<Case> cases = {
      {"first finite cost is a decrease", 10.0, kInf, 5.0, 10.0 / 3.0},
      {"decrease", 9.0, 5.0, 4.0, 3.0},
      {"equal cost is no decrease", 9.0, 5.0, 5.0, 27.0},
      {"increase", 9.0, 4.0, 5.0, 27.0},
      {"NaN cost is no decrease", 9.0, 5.0, kNaN, 27.0},
      {"infinite cost after infinite", 9.0, kInf, kInf, 27.0},
      {"floor", 2e-6, 5.0, 4.0, 1e-6},
      {"stays at the floor", 1e-6, 5.0, 4.0, 1e-6},
      {"ceiling", 5000.0, 4.0, 5.0, 1e4},
      {"stays at the ceiling", 1e4, 4.0, 5.0, 1e4},
  };
  for (const auto& c : cases) EXPECT_EQ(next_schur_damping(c.lambda, c.previous, c.cost), c.want) << c.name;
}

TEST(SchurDamping, StopTestIsStrict) {
  EXPECT_FALSE(schur_step_converged(1e-8, 1e-8));  // q equal to the tolerance goes on
  EXPECT_TRUE(schur_step_converged(1e-8, std::nextafter(1e-8, 0.0)));
  EXPECT_FALSE(schur_step_converged(1e-8, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(schur_step_converged(1e-8, -0.0));
}

TEST(StationBiasEstimates, ReadsEachModelAtItsPlacesInTheSharedBlocks) {
  std::vector<std::string> stations;
  for (int i = 0; i < 6; ++i) {
    stations.push_back("568");
    stations.push_back("691");
  }
  const auto models = make_models(stations);  // both models keep 568 and 691
  const NuisanceLayout l = nuisance_layout(models);
  ASSERT_EQ(l.blocks.size(), 2u);
  ASSERT_EQ(l.blocks[0].size, 3u);
  const double as = 4.84813681109536e-6;  // rad per arcsec
  // 568: RA 0.4", Dec -0.3", clock 2 s; 691: RA 0.1", Dec 0.2", clock -1 s.
  const std::vector<double> b = {0.4 * as, -0.3 * as, 2.0, 0.1 * as, 0.2 * as, -1.0};
  DenseMatrix c0 = DenseMatrix::zeros(3, 3);
  c0(0, 0) = 0.04 * as * as;
  c0(1, 1) = 0.01 * as * as;
  c0(2, 2) = 0.25;
  c0(0, 2) = c0(2, 0) = 123.0;  // cross terms between models are not read
  DenseMatrix c1 = DenseMatrix::zeros(3, 3);
  c1(0, 0) = 0.01 * as * as;
  c1(1, 1) = 0.01 * as * as;
  c1(2, 2) = 4.0;
  const std::vector<DenseMatrix> ckk = {c0, c1};
  const auto r = station_bias_estimates(models, l, b, ckk);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].station, "568");
  // Through radians and back: a few ulps of an arcsecond.
  EXPECT_NEAR(r[0].ra_bias_arcsec, 0.4, 1e-12);
  EXPECT_NEAR(r[0].dec_bias_arcsec, -0.3, 1e-12);
  EXPECT_NEAR(r[0].ra_sigma_arcsec, 0.2, 1e-12);
  EXPECT_NEAR(r[0].dec_sigma_arcsec, 0.1, 1e-12);
  ASSERT_TRUE(r[0].timing_offset_s);
  EXPECT_EQ(*r[0].timing_offset_s, 2.0);
  EXPECT_EQ(*r[0].timing_sigma_s, 0.5);
  EXPECT_NEAR(r[0].significance, 4.0, 1e-12);  // the clock: 2 s / 0.5 s
  EXPECT_EQ(r[1].station, "691");
  EXPECT_EQ(*r[1].timing_offset_s, -1.0);
  EXPECT_NEAR(r[1].significance, 2.0, 1e-12);  // Dec 0.2" / 0.1"
}

TEST(StationPointIndices, NthObservationOfAStationTakesItsNthPoint) {
  using Opt = std::optional<std::size_t>;
  const std::map<std::string, std::size_t, std::less<>> points = {{"568", 2}, {"691", 3}};
  struct Case {
    const char* name;
    std::vector<std::string> stations;
    std::vector<Opt> want;
  };
  const std::vector<Case> cases = {
      {"interleaved", {"568", "691", "568", "691", "691"}, {0, 0, 1, 1, 2}},
      {"more observations than points", {"568", "568", "568", "691"}, {0, 1, std::nullopt, 0}},
      {"station without points", {"F51", "568", "F51"}, {std::nullopt, 0, std::nullopt}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(station_point_indices(c.stations, points), c.want) << c.name;
}

TEST(BiasCorrectedResidual, SubtractsTheBiasAndRecomputesTheChiSquare) {
  const Matrix2 w = {4.0, 1.0, 1.0, 2.0};
  EXPECT_FALSE(bias_corrected_residual({1.0, 2.0}, {0.0, 0.0}, w));
  EXPECT_FALSE(bias_corrected_residual({1.0, 2.0}, {-0.0, 0.0}, w));  // -0.0 is exactly zero
  const auto c = bias_corrected_residual({1.5, 2.25}, {0.5, 0.25}, w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->residual, (std::array<double, 2>{1.0, 2.0}));
  // (1, 2) W (1, 2)^T = 4 + 2 + 2 + 8 = 16; tail exp(-8).
  EXPECT_EQ(c->chi2, 16.0);
  EXPECT_NEAR(c->probability, std::exp(-8.0), 1e-16);  // one rounding of exp
}

TEST(LmOutcome, StartsWithoutStationBiasesOrConvergence) {
  const LmOutcome<6> o;
  EXPECT_FALSE(o.station_biases);
  EXPECT_FALSE(o.converged);
  EXPECT_FALSE(o.gn_step_qnorm);
  EXPECT_FALSE(o.final_damping);
}

}}  // namespace
}  // namespace morvek
