// Covariances read back from a result: the matching of Mixture epochs to
// kept mixture epochs, the sigma-point series with its excused epochs and
// its bookkeeping error, and the refusals of both queries.
#include "trelline/propagation/uncertainty.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

Matrix6 diagonal(double v) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = v;
  return m;
}

// One orbit "o" with rows (and chain epochs) at `epochs`, every epoch of
// kind `kind`, an identity STM and an initial covariance unless told.
PropagationResult one_orbit(const std::vector<double>& epochs, ResolvedKind kind, bool sigma0 = true) {
  SensitivityRows rows;
  std::vector<std::string> ids;
  std::vector<CartesianCoordinates> states;
  std::vector<std::optional<Matrix6>> covs;
  for (double t : epochs) {
    rows.push_linear(t, diagonal(1.0));
    ids.push_back("o");
    CartesianCoordinates c;
    c.t = Epoch::from_mjd_tdb(t);
    states.push_back(c);
    covs.push_back(diagonal(t));
  }
  PropagationResult r;
  r.chains.push_back(rows.slice(0, epochs.size() - 1,
                                sigma0 ? std::optional<Matrix6>(diagonal(1e-8)) : std::nullopt, Frame::ICRF));
  r.chains[0].resolved_kinds.assign(epochs.size(), kind);
  r.mixtures.emplace_back();
  r.rows_per_orbit = {epochs.size()};
  r.states = StateBatch::make(ids, states, covs);
  return r;
}

MixtureComponent component(double weight, double variance) {
  MixtureComponent c;
  c.origin = Origin::ssb();
  c.weight = weight;
  for (int i = 0; i < 6; ++i) c.covariance[7 * i] = variance;
  return c;
}

TEST(Uncertainty, MixtureEpochsMatchWithinHalfTheMedianGap) {
  const ResolvedKind mixture{ResolvedKind::Tag::Mixture, 0};
  struct Case {
    const char* name;
    std::vector<double> chain_epochs;
    std::size_t epoch;                 // queried chain index
    std::vector<double> mixture_epochs;
    std::optional<std::size_t> match;  // index of the matched mixture epoch
  };
  const Case cases[] = {
      // Gaps 1, 1, 8: the median is 1, so the tolerance is 0.5 day.
      {"0.6 day away with gaps 1, 1, 8", {0, 1, 2, 10}, 1, {1.6}, std::nullopt},
      {"0.4 day away with gaps 1, 1, 8", {0, 1, 2, 10}, 1, {1.4}, 0},
      // Every four days: a tolerance of two.
      {"1.9 days away every 4 days", {0, 4, 8, 12}, 2, {9.9}, 0},
      {"2.1 days away every 4 days", {0, 4, 8, 12}, 2, {10.1}, std::nullopt},
      {"two equally near: the earlier", {0, 4, 8}, 1, {3.5, 4.5}, 0},
      {"the nearer of two", {0, 4, 8}, 1, {3.0, 4.2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationResult r = one_orbit(c.chain_epochs, mixture);
    MixtureChain m;
    for (std::size_t i = 0; i < c.mixture_epochs.size(); ++i) {
      m.epochs.push_back(c.mixture_epochs[i]);
      m.components.push_back({component(1.0, 1e-6 * static_cast<double>(i + 1))});
    }
    r.mixtures[0] = m;
    const auto u = Uncertainty::at(r, 0, c.epoch);
    ASSERT_TRUE(u);
    if (c.match) {
      EXPECT_EQ(u->components, &r.mixtures[0]->components[*c.match]);
    } else {
      EXPECT_EQ(u->components, nullptr);
    }
  }

  // No mixture kept for the orbit: no components, and the query says so.
  PropagationResult bare = one_orbit({0, 1}, mixture);
  auto served = covariance_at_epoch(bare, 0, 1);
  ASSERT_TRUE(served);
  ASSERT_FALSE(served->ok());
  EXPECT_EQ(served->error().to_string(), "epoch resolved to Mixture but no mixture components were retained");
  // Out of range is absent, never an error.
  EXPECT_FALSE(Uncertainty::at(bare, 1, 0));
  EXPECT_FALSE(Uncertainty::at(bare, 0, 2));
  EXPECT_FALSE(covariance_at_epoch(bare, 0, 5));
}

TEST(Uncertainty, SigmaPointSeriesServesTheRowsAndSkipsOnlyExcusedEpochs) {
  const ResolvedKind sigma{ResolvedKind::Tag::SigmaPoint, 0};
  PropagationResult r = one_orbit({1, 2, 3}, sigma);
  auto series = covariance_series(r, 0);
  ASSERT_TRUE(series.ok()) << series.error();
  ASSERT_EQ(series->size(), 3u);
  EXPECT_EQ((*series)[1].matrix, diagonal(2.0));
  EXPECT_EQ((*series)[1].epoch, 2.0);
  EXPECT_EQ((*series)[1].kind, sigma);

  // The single-epoch query refuses sigma-point epochs.
  auto single = covariance_at_epoch(r, 0, 1);
  ASSERT_TRUE(single && !single->ok());
  EXPECT_EQ(single->error().kind(), ChainQueryError::Kind::SigmaPointEpoch);

  // A row the cloud could not cover, with its warning: left out.
  std::vector<std::optional<Matrix6>> covs{diagonal(1.0), std::nullopt, diagonal(3.0)};
  r.states = StateBatch::make(r.states.orbit_ids(), r.states.coordinates(), covs);
  r.diagnostics.warnings.push_back({StructuredWarning::SigmaPointCloudIncomplete{"o", 2.0, 12, 13}});
  series = covariance_series(r, 0);
  ASSERT_TRUE(series.ok());
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[1].epoch, 3.0);
  // Without the warning it is a bookkeeping error.
  r.diagnostics.warnings.clear();
  series = covariance_series(r, 0);
  ASSERT_FALSE(series.ok());
  EXPECT_EQ(series.error(),
            "no sample covariance on the propagated state at MJD 2 (TDB), and no SigmaPointCloudIncomplete warning "
            "accounts for it — the sigma-point path either stores one or records why it could not, so this is an "
            "internal bookkeeping error");
}

TEST(Uncertainty, SeriesRefusals) {
  PropagationResult no_sigma0 = one_orbit({1, 2}, ResolvedKind::linear(), false);
  auto r = covariance_series(no_sigma0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
            "covariance)");

  PropagationResult two = one_orbit({1, 2}, ResolvedKind::linear());
  two.rows_per_orbit.push_back(0);
  r = covariance_series(two, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("the result carries 1 sensitivity chains for 2 input orbits", 0), 0u);

  PropagationResult shifted = one_orbit({1, 2}, ResolvedKind::linear());
  shifted.chains[0].epochs[1] = 2.5;
  r = covariance_series(shifted, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the state row addressed for chain epoch 2.5 MJD TDB is stamped 2 instead — the covariance and the epoch "
            "it would be labelled with come from different rows");

  // A linear series maps the initial covariance through the identity.
  PropagationResult linear = one_orbit({1, 2}, ResolvedKind::linear());
  r = covariance_series(linear, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].matrix, diagonal(1e-8));
}

}}  // namespace
}  // namespace trelline
