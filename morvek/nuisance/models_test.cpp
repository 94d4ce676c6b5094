/*
 * Checks the path from requested models and observations through priors, partials, layout,
 * estimates and merging, and the dense inverse on its own. Several tests share one interleaved arc
 * in which one station falls short of the usual minimum, so expected groups and counts can be
 * worked out by hand. An arcsecond computed from pi is used beside the library constant, so that a
 * wrong constant cannot cancel out on both sides. A fake model with free sizes and keys reaches
 * layout cases that the station models do not produce. Results are compared exactly where the
 * arithmetic must repeat bit for bit, and with a tolerance where rounding enters.
 */
#include "morvek/nuisance/models.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// One arcsecond from its definition, independent of the library constant.
const double kArcsec = std::numbers::pi / 648000.0;

FitObservation optical(const std::string& station) {
  FitObservation o;
  OpticalPayload p;
  p.station = station;
  o.kind = p;
  o.obs_id = station;
  return o;
}

// Takes transmitter and receiver separately, so a test can give them different codes and see which
// one is counted.
FitObservation radar_delay(const std::string& transmitter, const std::string& receiver) {
  FitObservation o;
  RadarDelayPayload p;
  p.transmitter = transmitter;
  p.receiver = receiver;
  o.kind = p;
  return o;
}

// Observations interleaved so that first appearance is 568, 691, F51 with
// counts 7, 4 and 5.
std::vector<FitObservation> arc_7_4_5() {
  // Against the default minimum of 5 used by the helpers below, 691 falls one short and F51 meets
  // it exactly. A dropped station thus stands between two kept ones, which exposes any mix-up
  // between arc order and group order.
  const std::vector<std::string> order = {"568", "691", "568", "F51", "568", "691", "F51", "568",
                                          "F51", "691", "568", "F51", "568", "691", "F51", "568"};
  std::vector<FitObservation> obs;
  for (const auto& s : order) obs.push_back(optical(s));
  return obs;
}

NuisanceSpec radec(double sigma = 0.3, std::uint64_t min_obs = 5) { return NuisanceSpec::station_radec(sigma, min_obs); }

// The first sigma is read for TimingBias and the second for TimingBiasNoPrior, so giving the two
// different values shows which one was picked.
NuisanceSpec timing(NuisanceSpec::Kind kind, std::array<double, 2> sigma, std::uint64_t min_obs = 5) {
  NuisanceSpec s;
  s.kind = kind;
  s.timing_sigma_s = sigma;
  s.min_obs_per_station = min_obs;
  return s;
}

// Copies the keys out of the model's span, so the result stays valid when the model was part of a
// temporary list.
std::vector<std::string> keys_of(const NuisanceModel& m) {
  const auto k = m.group_keys();
  if (!k) return {};
  return {k->begin(), k->end()};
}

TEST(BuildNuisanceBlocks, NoSpecificationsGiveNoModels) {
  const auto obs = arc_7_4_5();
  EXPECT_TRUE(build_nuisance_blocks({}, obs).empty());
}

TEST(BuildNuisanceBlocks, KeepsStationsWithEnoughObservationsInFirstAppearanceOrder) {
  const auto obs = arc_7_4_5();
  // Equal minimums make both models choose the same stations, so one loop can check the groups of
  // each.
  const std::vector<NuisanceSpec> requested = {radec(0.3, 5), timing(NuisanceSpec::Kind::TimingBias, {0.5, 0.0}, 5)};
  const auto models = build_nuisance_blocks(requested, obs);
  ASSERT_EQ(models.size(), 2u);
  const auto* rd = dynamic_cast<const StationRaDecBias*>(models[0].get());
  const auto* tb = dynamic_cast<const StationTimingBias*>(models[1].get());
  ASSERT_NE(rd, nullptr);
  ASSERT_NE(tb, nullptr);
  for (const StationGroups* g : {&rd->groups(), &tb->groups()}) {
    // F51 appears third in the arc but gets index 1, because indices count only the stations that
    // were kept.
    EXPECT_EQ(g->keys, (std::vector<std::string>{"568", "F51"}));
    EXPECT_EQ(g->counts, (std::vector<std::uint64_t>{7, 5}));
    EXPECT_EQ(g->index.at("568"), 0u);
    EXPECT_EQ(g->index.at("F51"), 1u);
    EXPECT_EQ(g->index.count("691"), 0u);
  }
  // Two stations with two offsets each give 4 parameters; the timing model has one per station and
  // so 2.
  EXPECT_EQ(rd->n_params(), 4u);
  EXPECT_EQ(std::vector<std::size_t>(rd->block_sizes().begin(), rd->block_sizes().end()),
            (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(tb->n_params(), 2u);
  EXPECT_EQ(std::vector<std::size_t>(tb->block_sizes().begin(), tb->block_sizes().end()),
            (std::vector<std::size_t>{1, 1}));
  // Minimum 4 admits the station with exactly four.
  const std::vector<NuisanceSpec> four = {radec(0.3, 4)};
  EXPECT_EQ(keys_of(*build_nuisance_blocks(four, obs)[0]), (std::vector<std::string>{"568", "691", "F51"}));
}

TEST(BuildNuisanceBlocks, RadarMeasurementsCountForTheirReceivingStation) {
  std::vector<FitObservation> obs;
  // Three delays received at 251 and one optical observation there reach the minimum of 4. If the
  // transmitter were counted instead, 253 would have 3 and 251 only 1, and no station would be
  // kept.
  for (int i = 0; i < 3; ++i) obs.push_back(radar_delay("253", "251"));
  obs.push_back(optical("251"));
  const std::vector<NuisanceSpec> requested = {radec(0.3, 4)};
  const auto models = build_nuisance_blocks(requested, obs);
  EXPECT_EQ(keys_of(*models[0]), (std::vector<std::string>{"251"}));
}

TEST(BuildNuisanceBlocks, StationFilters) {
  using K = NuisanceSpec::StationFilter::Kind;
  struct Case {
    const char* name;
    K kind;
    std::vector<std::string> set;
    std::vector<std::string> keys;
  };
  // The filter and the minimum of 5 must both pass, so naming 691 under Only does not bring it
  // back. The two empty-set rows pin down that Only and Except treat an empty list in opposite
  // ways.
  const std::vector<Case> cases = {
      {"all", K::All, {}, {"568", "F51"}},
      {"only, empty set admits none", K::Only, {}, {}},
      {"only F51", K::Only, {"F51"}, {"F51"}},
      {"only a station with too few", K::Only, {"691"}, {}},
      {"except, empty set excludes none", K::Except, {}, {"568", "F51"}},
      {"except 568", K::Except, {"568"}, {"F51"}},
  };
  const auto obs = arc_7_4_5();
  for (const auto& c : cases) {
    // Each filter runs through both model classes, since the groups are selected before the class
    // is chosen. The loop variable is a copy, so changing its filter does not affect the next
    // case.
    for (NuisanceSpec wanted : {radec(), timing(NuisanceSpec::Kind::TimingBiasNoPrior, {0.0, 1.0})}) {
      wanted.filter.kind = c.kind;
      wanted.filter.stations = c.set;
      const std::vector<NuisanceSpec> requested = {wanted};
      const auto models = build_nuisance_blocks(requested, obs);
      // The model must exist even when the filter leaves it without groups.
      ASSERT_EQ(models.size(), 1u) << c.name;
      EXPECT_EQ(keys_of(*models[0]), c.keys) << c.name;
      EXPECT_EQ(models[0]->block_sizes().size(), c.keys.size()) << c.name;
    }
  }
}

TEST(StationRaDecBias, PriorInformationWithOverrides) {
  const auto obs = arc_7_4_5();
  NuisanceSpec wanted = radec(0.3, 5);
  // 691 is not kept: its override changes nothing. F51's replaces the default.
  wanted.sigma_overrides = {{"691", 9.0}, {"F51", 1.5}};
  // Group order is 568 then F51, so entries 0 and 1 carry the default sigma and entries 2 and 3
  // the override.
  const std::vector<NuisanceSpec> requested = {wanted};
  const auto models = build_nuisance_blocks(requested, obs);
  const auto info = models[0]->prior_information();
  ASSERT_TRUE(std::holds_alternative<PriorDiagonal>(info));
  const auto& d = std::get<PriorDiagonal>(info).information;
  ASSERT_EQ(d.size(), 4u);
  // 1/(0.3 arcsec)^2 in rad^-2 is about 4.7272e11; the literal has 5 digits.
  EXPECT_NEAR(d[0], 4.7272e11, 1e-4 * 4.7272e11);
  // Against the arcsecond from its definition: the constants agree to rounding.
  const double x03 = 0.3 * kArcsec;
  const double x15 = 1.5 * kArcsec;
  // The tolerance is relative because neighbouring doubles near 4.7e11 are about 6e-5 apart; an
  // absolute bound of 1e-14 would demand exact equality.
  EXPECT_NEAR(d[0], 1.0 / (x03 * x03), 1e-14 * d[0]);
  EXPECT_EQ(d[1], d[0]);
  EXPECT_NEAR(d[2], 1.0 / (x15 * x15), 1e-14 * d[2]);
  EXPECT_EQ(d[3], d[2]);
  // Exactly the stated computation.
  const double x = 0.3 * 4.84813681109536e-6;
  // Exact equality holds only while the code converts first, then squares, then divides; a
  // rearranged formula could differ in the last bit.
  EXPECT_EQ(d[0], 1.0 / (x * x));
}

TEST(StationTimingBias, PriorInformationByKind) {
  const auto obs = arc_7_4_5();
  NuisanceSpec with = timing(NuisanceSpec::Kind::TimingBias, {0.5, 2.0});
  with.sigma_overrides = {{"F51", 0.25}};
  // Both requests carry the same pair of sigmas, so the different priors come from the kind alone.
  const std::vector<NuisanceSpec> requested = {with, timing(NuisanceSpec::Kind::TimingBiasNoPrior, {0.5, 2.0})};
  const auto models = build_nuisance_blocks(requested, obs);
  const auto info0 = models[0]->prior_information();
  ASSERT_TRUE(std::holds_alternative<PriorDiagonal>(info0));
  // sigma 0.5 s and 0.25 s: exact powers of two.
  EXPECT_EQ(std::get<PriorDiagonal>(info0).information, (std::vector<double>{4.0, 16.0}));
  EXPECT_TRUE(std::holds_alternative<PriorNone>(models[1]->prior_information()));
  // The no-prior kind keeps the second sigma as its groups' sigma.
  const auto* tb = dynamic_cast<const StationTimingBias*>(models[1].get());
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->groups().sigmas, (std::vector<double>{2.0, 2.0}));
}

TEST(NuisanceModels, Partials) {
  const auto obs = arc_7_4_5();
  const std::vector<NuisanceSpec> requested = {radec(), timing(NuisanceSpec::Kind::TimingBias, {1.0, 0.0})};
  const auto models = build_nuisance_blocks(requested, obs);
  const std::pair<double, double> rates{0.864, -1.728};  // rad/day

  // Rates are left out on purpose: a constant offset does not depend on motion, so this model must
  // answer without them.
  const auto p = models[0]->partials({"F51", std::nullopt});
  ASSERT_TRUE(p);
  // The last value is the group, 1 for F51, since 691 was dropped ahead of it.
  EXPECT_EQ(*p, (NuisancePartials{2, {0, 1}, {1.0, 0.0}, {0.0, 1.0}, 1}));
  EXPECT_FALSE(models[0]->partials({"691", rates}));  // too few observations
  EXPECT_FALSE(models[0]->partials({"XYZ", rates}));

  const auto t = models[1]->partials({"568", rates});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->indices[0], 0u);
  EXPECT_EQ(t->group, 0u);
  // rad/day over 86400 s/day: rad/s. 0.864/86400 = 1e-5 to rounding.
  EXPECT_DOUBLE_EQ(t->ra_row[0], 1e-5);
  EXPECT_DOUBLE_EQ(t->dec_row[0], -2e-5);
  EXPECT_FALSE(models[1]->partials({"568", std::nullopt}));  // no rates
  EXPECT_FALSE(models[1]->partials({"691", rates}));

  // A finite difference of the residual model: shifting the clock by tau
  // moves the computed position by rate * tau / 86400.
  const double tau = 0.37;
  // Both sides are about 3.7e-6 rad, so a bound of 1e-20 leaves room for rounding and nothing
  // else.
  EXPECT_NEAR(t->ra_row[0] * tau, rates.first * (tau / 86400.0), 1e-20);
}

// A model with caller-chosen sizes and, optionally, no keys.
class FakeModel final : public NuisanceModel {
 public:
  // Sizes and keys are stored without comparing their lengths, so a test can make them disagree.
  FakeModel(std::vector<std::size_t> sizes, std::optional<std::vector<std::string>> keys)
      : sizes_(std::move(sizes)), keys_(std::move(keys)) {}
  std::size_t n_params() const override {
    std::size_t n = 0;
    for (auto s : sizes_) n += s;
    return n;
  }
  std::span<const std::size_t> block_sizes() const override { return sizes_; }
  std::optional<std::span<const std::string>> group_keys() const override {
    // An absent list makes the layout generate keys; an empty list would instead be a length
    // mismatch for a model that has groups.
    if (!keys_) return std::nullopt;
    return std::span<const std::string>(*keys_);
  }
  // The layout reads only sizes, keys and the parameter count, so this method and the two after it
  // can be stubs.
  std::optional<NuisancePartials> partials(const NuisanceObservationView&) const override { return std::nullopt; }
  PriorInformation prior_information() const override { return PriorNone{}; }
  std::vector<StationBias> estimates(std::span<const double>, std::span<const DenseMatrix>) const override { return {}; }

 private:
  std::vector<std::size_t> sizes_;
  std::optional<std::vector<std::string>> keys_;
};

TEST(NuisanceLayout, SharedStationBlock) {
  const auto obs = arc_7_4_5();
  // The different minimums give the models overlapping but unequal station sets, so some blocks
  // are shared and one is not.
  const std::vector<NuisanceSpec> requested = {radec(0.3, 5), timing(NuisanceSpec::Kind::TimingBias, {1.0, 0.0}, 4)};
  const auto models = build_nuisance_blocks(requested, obs);
  // The timing model keeps 691 too (minimum 4).
  ASSERT_EQ(keys_of(*models[1]), (std::vector<std::string>{"568", "691", "F51"}));
  const NuisanceLayout l = nuisance_layout(models);
  // Blocks follow first appearance across the models, so 691 comes last although it is second in
  // the arc: only the timing model has it. The shared blocks hold 2 + 1 parameters and 691 holds
  // 1, which gives offsets 0, 3 and 6.
  EXPECT_EQ(l.blocks, (std::vector<NuisanceBlock>{{"568", 3, 0}, {"F51", 3, 3}, {"691", 1, 6}}));
  ASSERT_EQ(l.groups.size(), 2u);
  // 568: the two offsets, then the clock offset.
  EXPECT_EQ(l.groups[0], (std::vector<GroupSlot>{{0, 0}, {1, 0}}));
  // Slots follow this model's own order 568, 691, F51, hence blocks 0, 2, 1. The clock offset sits
  // at 2, behind the two position offsets, except for 691, where it starts the block.
  EXPECT_EQ(l.groups[1], (std::vector<GroupSlot>{{0, 2}, {2, 0}, {1, 2}}));
  EXPECT_EQ(l.n_params, (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(l.total, 7u);
}

TEST(NuisanceLayout, KeyTemplateForModelsWithoutKeys) {
  NuisanceModels models;
  models.push_back(std::make_unique<FakeModel>(std::vector<std::size_t>{1, 2}, std::nullopt));
  models.push_back(std::make_unique<FakeModel>(std::vector<std::size_t>{2, 1}, std::nullopt));
  // The explicit key is spelled like the one generated for the second group of model 0.
  models.push_back(std::make_unique<FakeModel>(std::vector<std::size_t>{4}, std::vector<std::string>{"__b0:s1"}));
  const NuisanceLayout l = nuisance_layout(models);
  // Models 0 and 1 have the same group count yet share nothing; a model that
  // names a generated key on purpose joins that block.
  EXPECT_EQ(l.blocks,
            (std::vector<NuisanceBlock>{{"__b0:s0", 1, 0}, {"__b0:s1", 6, 1}, {"__b1:s0", 2, 7}, {"__b1:s1", 1, 9}}));
  EXPECT_EQ(l.groups[0], (std::vector<GroupSlot>{{0, 0}, {1, 0}}));
  EXPECT_EQ(l.groups[1], (std::vector<GroupSlot>{{2, 0}, {3, 0}}));
  // This group starts at 2, behind the two parameters already in the block. The block grows to 6,
  // which moves the later blocks to offsets 7 and 9.
  EXPECT_EQ(l.groups[2], (std::vector<GroupSlot>{{1, 2}}));
  EXPECT_EQ(l.total, 10u);
  // An empty model list is valid input and gives an empty layout.
  EXPECT_TRUE(nuisance_layout({}).blocks.empty());
}

TEST(NuisanceLayout, KeysAndSizesOfDifferentLengthsAreAFault) {
  NuisanceModels models;
  // A valid model goes first so that the faulty one has index 1, which the message must name.
  models.push_back(std::make_unique<FakeModel>(std::vector<std::size_t>{1}, std::nullopt));
  models.push_back(std::make_unique<FakeModel>(std::vector<std::size_t>{1, 1}, std::vector<std::string>{"a"}));
  try {
    (void)nuisance_layout(models);
    // Reached only when nothing was thrown; without it a missing error would let the test pass.
    FAIL() << "no error";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "block 1: group_keys length must equal block_sizes length");
  }
}

DenseMatrix diag2(double a, double b) { return {2, 2, {a, 0.0, 0.0, b}}; }

TEST(StationRaDecBias, Estimates) {
  const auto obs = arc_7_4_5();
  const std::vector<NuisanceSpec> requested = {radec(0.3, 5)};
  const auto models = build_nuisance_blocks(requested, obs);
  struct Case {
    const char* name;
    DenseMatrix cov;  // rad^2
    double ra_sigma, dec_sigma, significance;  // arcsec, arcsec, -
  };
  // Variances scale with the square of the unit: 0.04 * a2 in square radians is 0.04 square
  // arcseconds, a sigma of 0.2 arcsec.
  const double a2 = kArcsec * kArcsec;
  // Values: RA 0.4", Dec -0.3" for both groups.
  const std::vector<double> values = {0.4 * kArcsec, -0.3 * kArcsec, 0.4 * kArcsec, -0.3 * kArcsec};
  // In the first case the ratios are 0.4 / 0.2 = 2 and 0.3 / 0.1 = 3, and the larger one is
  // reported. In the last case the right-ascension ratio is dropped because its sigma is infinite,
  // which leaves 0.3 / 0.2 = 1.5.
  const std::vector<Case> cases = {
      {"both sigmas", diag2(0.04 * a2, 0.01 * a2), 0.2, 0.1, 3.0},
      {"RA variance 0 ignored", diag2(0.0, 0.01 * a2), 0.0, 0.1, 3.0},
      {"negative variance clipped to 0", diag2(-1e-30, 0.09 * a2), 0.0, 0.3, 1.0},
      {"both 0: NaN", diag2(0.0, 0.0), 0.0, 0.0, kNaN},
      {"infinite RA variance ignored", diag2(kInf, 0.04 * a2), kInf, 0.2, 1.5},
  };
  for (const auto& c : cases) {
    // The second group keeps sigmas of 1 arcsec in every case, so its result must stay the same
    // while the first group varies.
    const std::vector<DenseMatrix> blocks = {c.cov, diag2(a2, a2)};
    const auto r = models[0]->estimates(values, blocks);
    ASSERT_EQ(r.size(), 2u) << c.name;
    EXPECT_EQ(r[0].station, "568");
    EXPECT_EQ(r[0].n_obs, 7u);
    EXPECT_FALSE(r[0].timing_offset_s);
    EXPECT_FALSE(r[0].timing_sigma_s);
    // Arcsecond round trips through radians: a few ulps.
    EXPECT_NEAR(r[0].ra_bias_arcsec, 0.4, 1e-14) << c.name;
    EXPECT_NEAR(r[0].dec_bias_arcsec, -0.3, 1e-14) << c.name;
    // The difference of two infinities is NaN, so an infinite sigma is tested for directly instead
    // of by distance.
    if (std::isinf(c.ra_sigma)) {
      EXPECT_TRUE(std::isinf(r[0].ra_sigma_arcsec)) << c.name;
    } else {
      EXPECT_NEAR(r[0].ra_sigma_arcsec, c.ra_sigma, 1e-14) << c.name;
    }
    EXPECT_NEAR(r[0].dec_sigma_arcsec, c.dec_sigma, 1e-14) << c.name;
    // NaN compares unequal to everything, itself included, so it needs its own check.
    if (std::isnan(c.significance)) {
      EXPECT_TRUE(std::isnan(r[0].significance)) << c.name;
    } else {
      EXPECT_NEAR(r[0].significance, c.significance, 1e-12) << c.name;
    }
    EXPECT_EQ(r[1].station, "F51");
    // With both sigmas at 1 arcsec the ratios are 0.4 and 0.3.
    EXPECT_NEAR(r[1].significance, 0.4, 1e-14) << c.name;
  }
  // Sizes that do not match the model are the caller's fault.
  const std::vector<DenseMatrix> one = {diag2(1, 1)};
  // The four values are the right number here; the single covariance block for two groups is what
  // must be refused.
  EXPECT_THROW((void)models[0]->estimates(values, one), trelline::FatalError);
}

TEST(StationTimingBias, Estimates) {
  const auto obs = arc_7_4_5();
  const std::vector<NuisanceSpec> requested = {timing(NuisanceSpec::Kind::TimingBias, {1.0, 0.0})};
  const auto models = build_nuisance_blocks(requested, obs);
  struct Case {
    double variance, sigma, significance;
  };
  // The first case gives 1.2 / 0.5 = 2.4 from a negative offset, so the sign must be dropped. A
  // variance of -1 is reported as sigma 0, yet its significance is NaN and not infinite.
  const std::vector<Case> cases = {{0.25, 0.5, 2.4}, {0.0, 0.0, kNaN}, {-1.0, 0.0, kNaN}, {kInf, kInf, kNaN}};
  for (const auto& c : cases) {
    const std::vector<double> values = {-1.2, 0.0};
    const std::vector<DenseMatrix> blocks = {{1, 1, {c.variance}}, {1, 1, {1.0}}};
    const auto r = models[0]->estimates(values, blocks);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_TRUE(r[0].timing_offset_s && r[0].timing_sigma_s);
    EXPECT_EQ(*r[0].timing_offset_s, -1.2);
    // Exact comparison works because the timing path converts no units, the root of 0.25 is exact,
    // and infinity equals infinity.
    EXPECT_EQ(*r[0].timing_sigma_s, c.sigma);
    EXPECT_EQ(r[0].ra_bias_arcsec, 0.0);
    EXPECT_EQ(r[0].dec_bias_arcsec, 0.0);
    EXPECT_TRUE(std::isnan(r[0].ra_sigma_arcsec));
    EXPECT_TRUE(std::isnan(r[0].dec_sigma_arcsec));
    if (std::isnan(c.significance)) {
      EXPECT_TRUE(std::isnan(r[0].significance)) << c.variance;
    } else {
      EXPECT_DOUBLE_EQ(r[0].significance, c.significance);
    }
  }
}

TEST(MergeStationBiases, CombinesModelsPerStation) {
  const auto obs = arc_7_4_5();
  // The lower timing minimum brings in 691, which gives the merge a station known to one model
  // only.
  const std::vector<NuisanceSpec> requested = {radec(0.3, 5), timing(NuisanceSpec::Kind::TimingBias, {1.0, 0.0}, 4)};
  const auto models = build_nuisance_blocks(requested, obs);
  const double a2 = kArcsec * kArcsec;
  // The order is right ascension and declination for 568, then the same pair for F51.
  const std::vector<double> rd_values = {0.4 * kArcsec, -0.3 * kArcsec, 0.1 * kArcsec, 0.0};
  const std::vector<DenseMatrix> rd_cov = {diag2(0.04 * a2, 0.01 * a2), diag2(0.01 * a2, 0.01 * a2)};
  const std::vector<double> tb_values = {2.0, 0.5, 0.0};  // 568, 691, F51
  const std::vector<DenseMatrix> tb_cov = {{1, 1, {0.25}}, {1, 1, {1.0}}, {1, 1, {0.0}}};
  std::vector<StationBias> all = models[0]->estimates(rd_values, rd_cov);
  const auto tb = models[1]->estimates(tb_values, tb_cov);
  // Appending the timing records last decides the merged order 568, F51, 691, which follows the
  // records and not the arc.
  all.insert(all.end(), tb.begin(), tb.end());

  const auto merged = merge_station_biases(all);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].station, "568");
  EXPECT_EQ(merged[1].station, "F51");
  EXPECT_EQ(merged[2].station, "691");
  // 568 carries both: RA/Dec ratios 2 and 3, timing ratio 4.
  EXPECT_NEAR(merged[0].ra_bias_arcsec, 0.4, 1e-14);
  EXPECT_NEAR(merged[0].dec_sigma_arcsec, 0.1, 1e-14);
  ASSERT_TRUE(merged[0].timing_offset_s);
  EXPECT_EQ(*merged[0].timing_offset_s, 2.0);
  EXPECT_EQ(*merged[0].timing_sigma_s, 0.5);
  EXPECT_EQ(merged[0].n_obs, 7u);
  // The timing ratio 2.0 / 0.5 = 4 exceeds both position ratios, so it must become the
  // significance of the merged record.
  EXPECT_NEAR(merged[0].significance, 4.0, 1e-12);
  // F51: timing variance 0 does not count; RA ratio 1 remains.
  ASSERT_TRUE(merged[1].timing_offset_s);
  EXPECT_EQ(*merged[1].timing_sigma_s, 0.0);
  // Declination contributes 0 / 0.1 = 0 and the timing ratio is NaN, so 0.1 / 0.1 for right
  // ascension decides.
  EXPECT_NEAR(merged[1].significance, 1.0, 1e-12);
  EXPECT_NEAR(merged[1].ra_bias_arcsec, 0.1, 1e-14);
  // 691 only in the timing model: kept as it came.
  EXPECT_TRUE(std::isnan(merged[2].ra_sigma_arcsec));
  EXPECT_EQ(merged[2].n_obs, 4u);
  // A lone record is not recomputed, so this is the value from the timing model, 0.5 / 1.
  EXPECT_DOUBLE_EQ(merged[2].significance, 0.5);

  // Timing first, then RA/Dec: the RA/Dec values overwrite the placeholders,
  // and the larger count wins.
  StationBias t = tb[0];
  StationBias r = models[0]->estimates(rd_values, rd_cov)[0];
  // The changed fields make the merge rules visible: 9 must win over the 7 of the other record,
  // and the 0 must be replaced by a fresh significance.
  t.n_obs = 9;
  t.significance = 0.0;
  const std::vector<StationBias> reversed = {t, r};
  const auto m2 = merge_station_biases(reversed);
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0].n_obs, 9u);
  EXPECT_NEAR(m2[0].ra_sigma_arcsec, 0.2, 1e-14);
  // The same value as in the other order, because the significance comes from the merged
  // components.
  EXPECT_NEAR(m2[0].significance, 4.0, 1e-12);
  ASSERT_TRUE(m2[0].timing_offset_s);

  // A later record with no usable components leaves NaN.
  StationBias z;
  z.station = "X";
  z.ra_sigma_arcsec = 0.0;
  z.dec_sigma_arcsec = 0.0;
  // Two records are needed: a single one would be copied with its default significance of 0, while
  // the second forces the recomputation in which sigmas of 0 yield NaN.
  const std::vector<StationBias> zeros = {z, z};
  EXPECT_TRUE(std::isnan(merge_station_biases(zeros)[0].significance));
}

TEST(SmallInverse, AgreesWithEigen) {
  // The fixed seed repeats the same matrices from run to run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n = 1; n <= 7; ++n) {
    for (int trial = 0; trial < 5; ++trial) {
      Eigen::MatrixXd a(n, n);
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) a(r, c) = u(rng);
      a += 2.0 * Eigen::MatrixXd::Identity(n, n);  // keep it well conditioned
      DenseMatrix m = DenseMatrix::zeros(n, n);
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) m(r, c) = a(r, c);
      const auto inv = small_inverse(m);
      ASSERT_TRUE(inv);
      // Eigen supplies an independent reference. The tolerance below scales with its largest
      // element, because small entries carry rounding errors of the size of the large ones.
      const Eigen::MatrixXd ref = a.inverse();
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
          // Condition numbers here stay below ~100: 1e-12 leaves room.
          EXPECT_NEAR((*inv)(r, c), ref(r, c), 1e-12 * ref.cwiseAbs().maxCoeff()) << n;
    }
  }
}

TEST(SmallInverse, PivotingSingularAndShape) {
  // A zero on the diagonal needs a row swap.
  const auto swap = small_inverse({2, 2, {0.0, 2.0, 4.0, 0.0}});
  ASSERT_TRUE(swap);
  // After the swap the rows are 4 0 | 0 1 and 0 2 | 1 0; dividing by 4 and 2 leaves 0 0.25 and 0.5
  // 0 on the right. All divisors are powers of two, so the result is exact.
  EXPECT_EQ(swap->data, (std::vector<double>{0.0, 0.25, 0.5, 0.0}));
  // Tiny but above the threshold: still inverted.
  const auto tiny = small_inverse({1, 1, {1e-299}});
  ASSERT_TRUE(tiny);
  EXPECT_DOUBLE_EQ(tiny->data[0], 1e299);
  struct Case {
    const char* name;
    DenseMatrix m;
  };
  // The cases fail at different steps. The rank-one matrix passes its first pivot and leaves 2 - 1
  // * 2 = 0 for the second, the zero column stops at the middle pivot, and the NaN and infinite
  // cases stop at the first.
  const std::vector<Case> singular = {
      {"below 1e-300", {1, 1, {1e-301}}},
      {"rank one", {2, 2, {1.0, 2.0, 2.0, 4.0}}},
      {"zero column", {3, 3, {1.0, 0.0, 2.0, 3.0, 0.0, 1.0, 5.0, 0.0, 7.0}}},
      {"NaN", {2, 2, {kNaN, 0.0, 0.0, 1.0}}},
      {"infinite", {2, 2, {kInf, 0.0, 0.0, 1.0}}},
  };
  for (const auto& c : singular) EXPECT_FALSE(small_inverse(c.m)) << c.name;
  // An empty matrix has no pivot that could fail, so an inverse must be present.
  EXPECT_TRUE(small_inverse({0, 0, {}}));
  // Six values fit a 2x3 shape, so only the test for squareness can raise the error.
  try {
    (void)small_inverse({2, 3, std::vector<double>(6, 1.0)});
    FAIL() << "no error";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "inv requires square matrix");
  }
}

TEST(NuisanceSpec, ConfiguredSwitchBuildsOneRaDecModelOverAllStations) {
  const auto obs = arc_7_4_5();
  // Both arguments are 0, and the checks below expect fallbacks in their place. Taken literally, a
  // minimum of 0 would also keep 691, and a sigma of 0 would make the information infinite.
  const std::vector<NuisanceSpec> requested = {NuisanceSpec::station_radec(0.0, 0)};
  const auto models = build_nuisance_blocks(requested, obs);
  ASSERT_EQ(models.size(), 1u);
  ASSERT_NE(dynamic_cast<const StationRaDecBias*>(models[0].get()), nullptr);
  // The fallbacks 0.3" and 5 observations.
  EXPECT_EQ(keys_of(*models[0]), (std::vector<std::string>{"568", "F51"}));
  const auto info = models[0]->prior_information();
  const auto& d = std::get<PriorDiagonal>(info).information;
  const double x = 0.3 * 4.84813681109536e-6;
  EXPECT_EQ(d[0], 1.0 / (x * x));
}

}}  // namespace
}  // namespace morvek
