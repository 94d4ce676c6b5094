// Observation weights against matrices built independently from the
// uncertainties, the correlation and the night structure of each case.
#include "morvek/weighting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace {

using trelline::Epoch;

constexpr double kArcsec = 4.84813681109536e-06;  // rad
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

FitObservation optical(std::string station, Epoch epoch, std::optional<std::pair<double, double>> sigmas,
                       std::optional<double> corr = std::nullopt, std::string id = {}) {
  OpticalPayload p;
  p.station = std::move(station);
  p.reported_sigmas = sigmas;
  p.rms_corr = corr;
  FitObservation o;
  o.kind = std::move(p);
  o.epoch = epoch;
  o.obs_id = std::move(id);
  return o;
}

FitObservation at_tdb(std::string station, double mjd, std::optional<std::pair<double, double>> sigmas = {{1.0, 1.0}}) {
  return optical(std::move(station), Epoch::from_mjd_tdb(mjd), sigmas);
}

ObservatoryRule rule(std::string code, double sigma_ra, double sigma_dec, double scale = 1.0,
                     std::optional<double> start = std::nullopt, std::optional<double> end = std::nullopt) {
  ObservatoryRule r;
  r.obs_code = std::move(code);
  r.sigma_ra_arcsec = sigma_ra;
  r.sigma_dec_arcsec = sigma_dec;
  r.scale = scale;
  if (start) r.start_epoch = Epoch::from_mjd_tdb(*start);
  if (end) r.end_epoch = Epoch::from_mjd_tdb(*end);
  return r;
}

WeightingConfig config_of(std::vector<WeightingLayer> layers, SigmaPolicy policy, double default_sigma = 1.0) {
  WeightingConfig c;
  c.layers = std::move(layers);
  c.sigma_policy = policy;
  c.default_sigma_arcsec = default_sigma;
  return c;
}

// Relative comparison of two matrices entry by entry; `rel` is a bound on
// the rounding of the few products and quotients behind each entry.
void expect_matrix_near(const WeightMatrix& got, const WeightMatrix& want, double rel) {
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(got[k], want[k], rel * std::abs(want[k]));
  }
}

WeightMatrix diagonal(double sigma_ra_arcsec, double sigma_dec_arcsec, double factor = 1.0) {
  const double a = sigma_ra_arcsec * kArcsec;
  const double d = sigma_dec_arcsec * kArcsec;
  return {factor / (a * a), 0.0, 0.0, factor / (d * d)};
}

TEST(ComputeWeights, EmptyListGivesEmptyLists) {
  WeightingConfig c = vfcc2017_station_rules();
  c.layers.emplace_back(NightlyDeweighting{0.5});
  c.layers.emplace_back(rule("F51", 0.2, 0.2, 4.0));
  const ObservationWeights w = compute_weights(c, {});
  EXPECT_TRUE(w.weights.empty());
  EXPECT_TRUE(w.provenance.empty());
}

// One observation at a time: the uncertainties stage 1 settles on, what its
// provenance says, and the rule scaling of stage 3.
TEST(ComputeWeights, UncertaintiesRulesAndScalesTable) {
  const WeightingConfig vfcc = vfcc2017_station_rules();
  // Two windows of one station: the first up to MJD 58000 (TDB) inclusive,
  // the second from 58000.5.
  const std::vector<WeightingLayer> windows = {rule("XYZ", 0.3, 0.35, 1.0, std::nullopt, 58000.0),
                                               rule("XYZ", 0.6, 0.65, 1.0, 58000.5, std::nullopt)};
  const double just_above_one = std::nextafter(1.0, 2.0);  // 1 + 2^-52
  ASSERT_EQ(just_above_one, 1.0 + std::ldexp(1.0, -52));
  // 60 s before 0h UTC of MJD 58000 is 9.184 s after 0h TDB (TDB - UTC was
  // 69.184 s): past the first window's end on the TDB scale.
  const Epoch utc_before_midnight = Epoch::try_from_mjd_utc(58000.0 - 60.0 / 86400.0).value();

  struct Case {
    const char* name;
    WeightingConfig config;
    FitObservation obs;
    double sigma_ra, sigma_dec;  // arcseconds expected from stage 1
    std::optional<SigmaAssignment> assignment;
    double scale;  // total rule scaling expected
    std::optional<RuleScaling> scaling;
  };
  using SA = SigmaAssignment;
  using SS = SigmaSource;
  const Case cases[] = {
      {"no layers, reported used as they are", config_of({}, SigmaPolicy::DefaultOnly), at_tdb("F51", 59000, {{0.5, 0.7}}),
       0.5, 0.7, std::nullopt, 1.0, std::nullopt},
      {"DefaultOnly keeps reported values below the rule's", config_of(vfcc.layers, SigmaPolicy::DefaultOnly),
       at_tdb("F51", 59000, {{0.1, 0.05}}), 0.1, 0.05, std::nullopt, 1.0, std::nullopt},
      {"Floor raises RA to F51's 0.2", vfcc, at_tdb("F51", 59000, {{0.1, 0.3}}), 0.2, 0.3,
       SA{SS::FloorByStationRule, "F51", 0.2, 0.3, true, false}, 1.0, std::nullopt},
      {"Floor leaves values above F51's", vfcc, at_tdb("F51", 59000, {{0.3, 0.4}}), 0.3, 0.4, std::nullopt, 1.0,
       std::nullopt},
      {"Floor raises Dec only", vfcc, at_tdb("W84", 59000, {{0.3, 0.1}}), 0.3, 0.25,
       SA{SS::FloorByStationRule, "W84", 0.3, 0.25, false, true}, 1.0, std::nullopt},
      {"Floor by the default without a rule", vfcc, at_tdb("Q99", 59000, {{0.4, 2.0}}), 1.0, 2.0,
       SA{SS::FloorByDefault, "", 1.0, 2.0, true, false}, 1.0, std::nullopt},
      {"Floor: a NaN reported value yields the rule's, unflagged", vfcc, at_tdb("F51", 59000, {{kNaN, 0.5}}), 0.2, 0.5,
       std::nullopt, 1.0, std::nullopt},
      {"nothing reported, rule, Floor", vfcc, at_tdb("G96", 59000, std::nullopt), 0.5, 0.5,
       SA{SS::StationRule, "G96", 0.5, 0.5, true, true}, 1.0, std::nullopt},
      {"nothing reported, rule, DefaultOnly", config_of(vfcc.layers, SigmaPolicy::DefaultOnly),
       at_tdb("W84", 59000, std::nullopt), 0.25, 0.25, SA{SS::StationRule, "W84", 0.25, 0.25, true, true}, 1.0,
       std::nullopt},
      {"nothing reported, no rule", config_of(vfcc.layers, SigmaPolicy::DefaultOnly, 1.5),
       at_tdb("Q99", 59000, std::nullopt), 1.5, 1.5, SA{SS::DefaultSigma, "", 1.5, 1.5, true, true}, 1.0, std::nullopt},
      {"codes compare byte for byte", vfcc, at_tdb("f51", 59000, std::nullopt), 1.0, 1.0,
       SA{SS::DefaultSigma, "", 1.0, 1.0, true, true}, 1.0, std::nullopt},
      {"a code's prefix is another code", vfcc, at_tdb("F5", 59000, std::nullopt), 1.0, 1.0,
       SA{SS::DefaultSigma, "", 1.0, 1.0, true, true}, 1.0, std::nullopt},
      {"an empty station is a code like any other", config_of({rule("", 0.7, 0.8)}, SigmaPolicy::Floor),
       at_tdb("", 59000, std::nullopt), 0.7, 0.8, SA{SS::StationRule, "", 0.7, 0.8, true, true}, 1.0, std::nullopt},
      {"second window at 59000", config_of(windows, SigmaPolicy::Floor), at_tdb("XYZ", 59000, std::nullopt), 0.6, 0.65,
       SA{SS::StationRule, "XYZ", 0.6, 0.65, true, true}, 1.0, std::nullopt},
      {"first window's end is inclusive", config_of(windows, SigmaPolicy::Floor), at_tdb("XYZ", 58000, std::nullopt),
       0.3, 0.35, SA{SS::StationRule, "XYZ", 0.3, 0.35, true, true}, 1.0, std::nullopt},
      {"second window's start is inclusive", config_of(windows, SigmaPolicy::Floor),
       at_tdb("XYZ", 58000.5, std::nullopt), 0.6, 0.65, SA{SS::StationRule, "XYZ", 0.6, 0.65, true, true}, 1.0,
       std::nullopt},
      {"between the windows", config_of(windows, SigmaPolicy::Floor), at_tdb("XYZ", 58000.25, std::nullopt), 1.0, 1.0,
       SA{SS::DefaultSigma, "", 1.0, 1.0, true, true}, 1.0, std::nullopt},
      {"UTC epochs meet the bounds on the TDB scale", config_of(windows, SigmaPolicy::Floor),
       optical("XYZ", utc_before_midnight, std::nullopt), 1.0, 1.0, SA{SS::DefaultSigma, "", 1.0, 1.0, true, true},
       1.0, std::nullopt},
      {"a NaN bound excludes nothing", config_of({rule("XYZ", 0.4, 0.4, 1.0, kNaN, kNaN)}, SigmaPolicy::Floor),
       at_tdb("XYZ", 1.0, std::nullopt), 0.4, 0.4, SA{SS::StationRule, "XYZ", 0.4, 0.4, true, true}, 1.0,
       std::nullopt},
      {"scale 4", config_of({rule("ABC", 0.5, 0.5, 4.0)}, SigmaPolicy::Floor), at_tdb("ABC", 59000, {{0.8, 0.9}}), 0.8,
       0.9, std::nullopt, 4.0, RuleScaling{{"ABC"}, 4.0, 0.5}},
      {"scale 1 + 2^-52 changes nothing", config_of({rule("ABC", 0.5, 0.5, just_above_one)}, SigmaPolicy::Floor),
       at_tdb("ABC", 59000, {{0.8, 0.9}}), 0.8, 0.9, std::nullopt, 1.0, std::nullopt},
      {"scales 2 and 3 compound; the second rule gives no sigma",
       config_of({rule("ABC", 0.5, 0.5, 2.0), rule("ABC", 3.0, 3.0, 3.0)}, SigmaPolicy::Floor),
       at_tdb("ABC", 59000, std::nullopt), 0.5, 0.5, SA{SS::StationRule, "ABC", 0.5, 0.5, true, true}, 6.0,
       RuleScaling{{"ABC", "ABC"}, 6.0, 1.0 / std::sqrt(6.0)}},
      {"a scaling rule outside its window", config_of({rule("ABC", 0.5, 0.5, 4.0, 60000.0, 61000.0)}, SigmaPolicy::Floor),
       at_tdb("ABC", 59000, {{0.8, 0.9}}), 1.0, 1.0, SA{SS::FloorByDefault, "", 1.0, 1.0, true, true}, 1.0,
       std::nullopt},
      {"a scaling rule of another station", config_of({rule("ABD", 0.5, 0.5, 4.0)}, SigmaPolicy::DefaultOnly),
       at_tdb("ABC", 59000, {{0.8, 0.9}}), 0.8, 0.9, std::nullopt, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FitObservation> obs = {c.obs};
    const ObservationWeights w = compute_weights(c.config, obs);
    ASSERT_EQ(w.weights.size(), 1u);
    ASSERT_EQ(w.provenance.size(), 1u);
    // Without correlation the matrix is diag(1/a^2, 1/d^2) times the scale;
    // the general branch divides d^2 by a^2 d^2, a few roundings from 1/a^2.
    expect_matrix_near(w.weights[0], diagonal(c.sigma_ra, c.sigma_dec, c.scale), 4e-16 * 4);
    EXPECT_EQ(w.weights[0][1], 0.0);
    EXPECT_EQ(w.weights[0][2], 0.0);
    EXPECT_EQ(w.provenance[0].sigma, c.assignment);
    EXPECT_EQ(w.provenance[0].rule_scaling.has_value(), c.scaling.has_value());
    if (c.scaling && w.provenance[0].rule_scaling) {
      const RuleScaling& got = *w.provenance[0].rule_scaling;
      EXPECT_EQ(got.obs_codes, c.scaling->obs_codes);
      EXPECT_DOUBLE_EQ(got.weight_scale, c.scaling->weight_scale);
      EXPECT_DOUBLE_EQ(got.sigma_factor, c.scaling->sigma_factor);
    }
    EXPECT_FALSE(w.provenance[0].nightly.has_value());
  }
}

TEST(ComputeWeights, NoLayersDefaultOnlyIsTheBareInverse) {
  const std::vector<FitObservation> obs = {at_tdb("F51", 59000, {{0.5, 0.7}})};
  const ObservationWeights w = compute_weights(WeightingConfig{}, obs);
  const double a = 0.5 * 4.84813681109536e-06, d = 0.7 * 4.84813681109536e-06;
  // d^2 / (a^2 d^2) against 1/a^2: two roundings apart at most.
  EXPECT_NEAR(w.weights[0][0], 1.0 / (a * a), 4e-16 / (a * a));
  EXPECT_NEAR(w.weights[0][3], 1.0 / (d * d), 4e-16 / (d * d));
  EXPECT_EQ(w.provenance[0], WeightProvenance{});
}

TEST(ComputeWeights, CorrelationTable) {
  const double a = 0.4 * kArcsec, d = 0.9 * kArcsec;
  struct Case {
    double rho;
    bool diagonal;  // dropped as numerically singular
  } cases[] = {
      {1.0, true}, {-1.0, true}, {1.0 - 1e-15, true}, {-(1.0 - 1e-15), true}, {1.0 - 1e-13, false},
      {0.5, false}, {-0.5, false}, {0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rho);
    const std::vector<FitObservation> obs = {optical("F51", Epoch::from_mjd_tdb(59000), {{0.4, 0.9}}, c.rho)};
    const WeightMatrix w = compute_weights(WeightingConfig{}, obs).weights[0];
    if (c.diagonal) {
      expect_matrix_near(w, diagonal(0.4, 0.9), 4e-16);  // one division each
      EXPECT_EQ(w[1], 0.0);
    } else {
      const double det = (1.0 - c.rho * c.rho) * a * a * d * d;
      const WeightMatrix want = {d * d / det, -c.rho * a * d / det, -c.rho * a * d / det, a * a / det};
      // A handful of roundings per entry; near rho = 1 the same rounded
      // 1 - rho^2 enters both sides.
      expect_matrix_near(w, want, 1e-15);
    }
    EXPECT_EQ(w[1], w[2]);
  }
}

TEST(ComputeWeights, WeightTimesCovarianceIsIdentity) {
  std::mt19937_64 rng(20260415);
  // Uncertainties within a factor 5 and |rho| <= 0.9 keep the condition
  // number of C below 1e3 (checked below).
  std::uniform_real_distribution<double> sigma(0.2, 1.0);
  std::uniform_real_distribution<double> corr(-0.9, 0.9);
  std::vector<FitObservation> obs;
  for (int i = 0; i < 2000; ++i) {
    obs.push_back(optical("X" + std::to_string(i % 7), Epoch::from_mjd_tdb(59000 + i), {{sigma(rng), sigma(rng)}},
                          corr(rng)));
  }
  const ObservationWeights w = compute_weights(WeightingConfig{}, obs);
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const auto [sa, sd] = *obs[i].sigma();
    const double rho = *obs[i].sigma_corr();
    const double a = sa * kArcsec, d = sd * kArcsec;
    const double c[4] = {a * a, rho * a * d, rho * a * d, d * d};  // rad^2
    // Eigenvalues of the symmetric 2x2 give the condition number.
    const double half_trace = 0.5 * (c[0] + c[3]);
    const double root = std::hypot(0.5 * (c[0] - c[3]), c[1]);
    ASSERT_LT((half_trace + root) / (half_trace - root), 1e3);
    const WeightMatrix& m = w.weights[i];
    const double prod[4] = {m[0] * c[0] + m[1] * c[2], m[0] * c[1] + m[1] * c[3], m[2] * c[0] + m[3] * c[2],
                            m[2] * c[1] + m[3] * c[3]};
    // The inverse of a 2x2 in doubles is good to a few ulps times the
    // condition number (< 1e3): 1e-12 covers it.
    EXPECT_NEAR(prod[0], 1.0, 1e-12) << i;
    EXPECT_NEAR(prod[1], 0.0, 1e-12) << i;
    EXPECT_NEAR(prod[2], 0.0, 1e-12) << i;
    EXPECT_NEAR(prod[3], 1.0, 1e-12) << i;
  }
}

TEST(ComputeWeights, NonFiniteAndZeroUncertaintiesPassThrough) {
  const std::vector<FitObservation> obs = {at_tdb("A", 59000, {{0.0, 1.0}}), at_tdb("A", 59001, {{kInf, 1.0}}),
                                           at_tdb("A", 59002, {{kNaN, 1.0}})};
  const ObservationWeights w = compute_weights(WeightingConfig{}, obs);
  // Zero RA: P = D = 0, so |D| < 1e-14 |P| fails and the general branch
  // divides by zero: d^2/0, then 0/0.
  EXPECT_EQ(w.weights[0][0], kInf);
  EXPECT_TRUE(std::isnan(w.weights[0][1]) && std::isnan(w.weights[0][3]));
  // Infinite RA: P = D = inf; d^2/inf = 0 and inf/inf is NaN.
  EXPECT_EQ(w.weights[1][0], 0.0);
  EXPECT_TRUE(std::isnan(w.weights[1][3]));
  for (const double x : w.weights[2]) EXPECT_TRUE(std::isnan(x));
}

TEST(ComputeWeights, RadarObservationIsACallerFault) {
  FitObservation radar;
  radar.kind = RadarDelayPayload{};
  radar.epoch = Epoch::from_mjd_tdb(59000);
  const std::vector<FitObservation> obs = {at_tdb("F51", 59000), radar};
  try {
    (void)compute_weights(vfcc2017_station_rules(), obs);
    FAIL() << "no FatalError";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "sigma() is optical-only; called on a radar delay observation");
  }
}

// --- nights -------------------------------------------------------------------------

struct Member {
  const char* station;
  double mjd_tdb;
  double weight_factor;                 // expected product over passes
  std::optional<NightlyFactor> factor;  // expected provenance
};

NightlyFactor nf(std::uint64_t size, double gap, std::uint64_t passes = 1) {
  const double n = static_cast<double>(size);
  const double w = size > 4 ? 4.0 / n : 1.0;
  const double s = size > 4 ? std::sqrt(n / 4.0) : 1.0;
  return NightlyFactor{size, std::pow(s, static_cast<double>(passes)), std::pow(w, static_cast<double>(passes)), gap,
                       passes};
}

std::vector<Member> night_of(const char* station, std::size_t count, double start, double step, double gap) {
  std::vector<Member> out;
  const NightlyFactor f = nf(count, gap);
  for (std::size_t k = 0; k < count; ++k) out.push_back({station, start + step * static_cast<double>(k), f.weight_factor, f});
  return out;
}

TEST(ComputeWeights, NightlyDeweightingTable) {
  struct Case {
    const char* name;
    std::vector<double> gaps;  // one nightly layer per entry
    std::vector<Member> members;
  };
  auto cat = [](std::vector<Member> a, const std::vector<Member>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"three keep their weight", {0.5}, night_of("F51", 3, 58000.0, 0.1, 0.5)},
      {"four keep their weight", {0.5}, night_of("F51", 4, 58000.0, 0.1, 0.5)},
      {"five share four weights", {0.5}, night_of("F51", 5, 58000.0, 0.1, 0.5)},
      {"eight halve", {0.5}, night_of("F51", 8, 58000.0, 0.1, 0.5)},
      {"gap 0.3 splits t+0.6 off",
       {0.3},
       {{"F51", 58000.0, 1.0, nf(2, 0.3)}, {"F51", 58000.2, 1.0, nf(2, 0.3)}, {"F51", 58000.6, 1.0, std::nullopt}}},
      {"a gap equal to max_gap_days splits",
       {0.25},
       {{"F51", 58000.0, 1.0, std::nullopt}, {"F51", 58000.25, 1.0, std::nullopt}}},
      {"a gap just below max_gap_days joins",
       {0.25},
       {{"F51", 58000.0, 1.0, nf(2, 0.25)}, {"F51", std::nextafter(58000.25, 0.0), 1.0, nf(2, 0.25)}}},
      {"every 0.4 days: a night ends after one day",
       {0.5},
       {{"F51", 58000.0, 1.0, nf(3, 0.5)},
        {"F51", 58000.4, 1.0, nf(3, 0.5)},
        {"F51", 58000.8, 1.0, nf(3, 0.5)},
        {"F51", 58001.2, 1.0, nf(2, 0.5)},
        {"F51", 58001.6, 1.0, nf(2, 0.5)}}},
      {"a member exactly one day after the first joins",
       {0.5},
       {{"F51", 58000.0, 1.0, nf(4, 0.5)},
        {"F51", 58000.4, 1.0, nf(4, 0.5)},
        {"F51", 58000.8, 1.0, nf(4, 0.5)},
        {"F51", 58001.0, 1.0, nf(4, 0.5)}}},
      {"stations never share a night", {0.5}, cat(night_of("F51", 3, 58000.0, 0.1, 0.5), night_of("G96", 3, 58000.0, 0.1, 0.5))},
      {"two crowded stations at once", {0.5}, cat(night_of("G96", 5, 58000.0, 0.1, 0.5), night_of("F51", 8, 58000.0, 0.05, 0.5))},
      {"input order does not matter",
       {0.5},
       {{"F51", 58000.4, 0.8, nf(5, 0.5)},
        {"F51", 58000.3, 0.8, nf(5, 0.5)},
        {"G96", 58000.0, 1.0, std::nullopt},
        {"F51", 58000.0, 0.8, nf(5, 0.5)},
        {"F51", 58000.2, 0.8, nf(5, 0.5)},
        {"F51", 58000.1, 0.8, nf(5, 0.5)}}},
      {"two passes on eight", {0.5, 0.5}, [] {
         std::vector<Member> m = night_of("F51", 8, 58000.0, 0.1, 0.5);
         for (Member& x : m) x.weight_factor = 0.25, x.factor = nf(8, 0.5, 2);
         return m;
       }()},
      {"two passes on three", {0.5, 0.5}, [] {
         std::vector<Member> m = night_of("F51", 3, 58000.0, 0.1, 0.5);
         for (Member& x : m) x.factor = nf(3, 0.5, 2);
         return m;
       }()},
      {"a later pass of single members records nothing", {0.5, 0.05}, night_of("F51", 5, 58000.0, 0.1, 0.5)},
      {"the last pass sets size and gap",
       {0.5, 0.15},
       [] {
         // Pass 1: one night of six; pass 2 (gap 0.15): nights of three and three.
         std::vector<Member> m = night_of("F51", 6, 58000.0, 0.1, 0.5);
         for (std::size_t k = 0; k < 6; ++k) m[k].mjd_tdb = 58000.0 + (k < 3 ? 0.1 * k : 0.5 + 0.1 * (k - 3));
         for (Member& x : m) x.factor = NightlyFactor{3, std::sqrt(1.5), 4.0 / 6.0, 0.15, 2};
         return m;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeightingConfig config = config_of({}, SigmaPolicy::DefaultOnly);
    for (const double g : c.gaps) config.layers.emplace_back(NightlyDeweighting{g});
    std::vector<FitObservation> obs;
    for (const Member& m : c.members) obs.push_back(at_tdb(m.station, m.mjd_tdb, {{1.0, 1.0}}));
    const ObservationWeights w = compute_weights(config, obs);
    ASSERT_EQ(w.weights.size(), obs.size());
    for (std::size_t i = 0; i < obs.size(); ++i) {
      SCOPED_TRACE(i);
      const Member& m = c.members[i];
      // Base 1/a^2 and a product of at most two night factors.
      expect_matrix_near(w.weights[i], diagonal(1.0, 1.0, m.weight_factor), 1e-15);
      EXPECT_FALSE(w.provenance[i].sigma.has_value());
      EXPECT_FALSE(w.provenance[i].rule_scaling.has_value());
      ASSERT_EQ(w.provenance[i].nightly.has_value(), m.factor.has_value());
      if (!m.factor) continue;
      const NightlyFactor& got = *w.provenance[i].nightly;
      EXPECT_EQ(got.night_size, m.factor->night_size);
      EXPECT_DOUBLE_EQ(got.sigma_factor, m.factor->sigma_factor);
      EXPECT_DOUBLE_EQ(got.weight_factor, m.factor->weight_factor);
      EXPECT_EQ(got.max_gap_days, m.factor->max_gap_days);
      EXPECT_EQ(got.passes, m.factor->passes);
    }
  }
}

TEST(ComputeWeights, NightsCompareUtcEpochsOnTheTdbScale) {
  // 58000.2995 UTC is 58000.3003 TDB: 0.3003 days after the first member,
  // past a 0.3-day gap, though its UTC date is not.
  std::vector<FitObservation> obs = {at_tdb("F51", 58000.0),
                                     optical("F51", Epoch::try_from_mjd_utc(58000.2995).value(), {{1.0, 1.0}})};
  WeightingConfig config = config_of({NightlyDeweighting{0.3}}, SigmaPolicy::DefaultOnly);
  const ObservationWeights w = compute_weights(config, obs);
  EXPECT_FALSE(w.provenance[0].nightly.has_value());
  EXPECT_FALSE(w.provenance[1].nightly.has_value());
  // A UTC member 0.2 days later (TDB) joins.
  obs[1] = optical("F51", Epoch::try_from_mjd_utc(58000.2 - 69.184 / 86400.0).value(), {{1.0, 1.0}});
  const ObservationWeights joined = compute_weights(config, obs);
  ASSERT_TRUE(joined.provenance[1].nightly.has_value());
  EXPECT_EQ(joined.provenance[1].nightly->night_size, 2u);
}

TEST(ComputeWeights, RuleScalingAndNightsCompound) {
  // The nightly layer first: stage 1 passes over it to the rules.
  WeightingConfig config = vfcc2017_station_rules();
  config.layers.insert(config.layers.begin(), NightlyDeweighting{0.5});
  config.layers.emplace_back(rule("F51", 9.0, 9.0, 4.0));
  std::vector<FitObservation> obs;
  for (int k = 0; k < 8; ++k) obs.push_back(at_tdb("F51", 58000.0 + 0.05 * k, {{0.1, 0.4}}));
  const ObservationWeights w = compute_weights(config, obs);
  for (std::size_t i = 0; i < obs.size(); ++i) {
    // F51's 0.2 floors RA; the night of eight halves and the rule quadruples.
    expect_matrix_near(w.weights[i], diagonal(0.2, 0.4, 2.0), 1e-15);
    ASSERT_TRUE(w.provenance[i].sigma && w.provenance[i].rule_scaling && w.provenance[i].nightly);
    EXPECT_EQ(w.provenance[i].sigma->source, SigmaSource::FloorByStationRule);
    EXPECT_EQ(w.provenance[i].rule_scaling->obs_codes, std::vector<std::string>{"F51"});
    EXPECT_EQ(w.provenance[i].nightly->night_size, 8u);
  }
}

TEST(ComputeWeights, AllocatesNothingPerObservation) {
  // The same work on 100 and on 2000 observations makes the same number of
  // allocations: the result lists and a few per-call scratch lists.
  WeightingConfig config = vfcc2017_station_rules();
  config.layers.emplace_back(NightlyDeweighting{0.5});
  const char* stations[] = {"F51", "G96", "703", "Q99", "W84"};
  auto make = [&](int n) {
    std::vector<FitObservation> obs;
    for (int i = 0; i < n; ++i) {
      const bool reported = i % 3 != 0;
      obs.push_back(at_tdb(stations[i % 5], 58000.0 + 0.07 * i,
                           reported ? std::optional<std::pair<double, double>>({0.1, 0.9}) : std::nullopt));
    }
    return obs;
  };
  const std::vector<FitObservation> small = make(100), large = make(2000);
  std::size_t counts[2] = {};
  for (int k = 0; k < 2; ++k) {
    tarsel::testing::AllocationCounter counter;
    const ObservationWeights w = compute_weights(config, k == 0 ? small : large);
    counts[k] = counter.count();
  }
  EXPECT_EQ(counts[0], counts[1]);
}

// --- refused reported uncertainties ---------------------------------------------------

TEST(ReportedSigmaError, DisplayAndDebugForms) {
  struct Case {
    ReportedSigmaError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {ReportedSigmaError::non_finite(4, std::nullopt, 1, kNaN), "observation row 4: reported rmsDec is non-finite (NaN)",
       "NonFiniteReportedSigma { row: 4, obs_id: None, component: 1, value: NaN }"},
      {ReportedSigmaError::non_finite(0, std::string("K24A00B"), 0, kInf),
       "observation row 0 (K24A00B): reported rmsRA is non-finite (inf)",
       "NonFiniteReportedSigma { row: 0, obs_id: Some(\"K24A00B\"), component: 0, value: inf }"},
      {ReportedSigmaError::non_finite(12, std::nullopt, 0, -kInf), "observation row 12: reported rmsRA is non-finite (-inf)",
       "NonFiniteReportedSigma { row: 12, obs_id: None, component: 0, value: -inf }"},
      {ReportedSigmaError::non_positive(2, std::string("obs7"), 0, -0.5),
       "observation row 2 (obs7): reported rmsRA must be > 0, got -0.5 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 2, obs_id: Some(\"obs7\"), component: 0, value: -0.5 }"},
      {ReportedSigmaError::non_positive(7, std::nullopt, 1, 0.0),
       "observation row 7: reported rmsDec must be > 0, got 0 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 7, obs_id: None, component: 1, value: 0.0 }"},
      {ReportedSigmaError::non_positive(3, std::nullopt, 1, -0.0000001),
       "observation row 3: reported rmsDec must be > 0, got -0.0000001 (a negative sigma would silently weight as "
       "|sigma| because sigma enters the weights squared; a zero sigma is an infinite weight)",
       "NonPositiveReportedSigma { row: 3, obs_id: None, component: 1, value: -1e-7 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(ReportedSigmaError, FirstRefusalInInputOrder) {
  FitObservation radar;
  radar.kind = RadarDopplerPayload{};
  auto obs = [](std::optional<std::pair<double, double>> s, std::string id = {}) {
    return optical("F51", Epoch::from_mjd_tdb(59000), s, std::nullopt, std::move(id));
  };
  struct Case {
    const char* name;
    std::vector<FitObservation> list;
    std::optional<std::string> display;
  } cases[] = {
      {"all good", {obs({{0.1, 0.2}}), obs(std::nullopt), radar}, std::nullopt},
      {"unreported and radar rows are passed over but counted",
       {obs(std::nullopt), radar, obs({{0.3, -1.0}}, "b")},
       "observation row 2 (b): reported rmsDec must be > 0, got -1 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {"RA before Dec", {obs({{0.0, kNaN}})},
       "observation row 0: reported rmsRA must be > 0, got 0 (a negative sigma would silently weight as |sigma| "
       "because sigma enters the weights squared; a zero sigma is an infinite weight)"},
      {"non-finite before non-positive", {obs({{-kInf, 1.0}})}, "observation row 0: reported rmsRA is non-finite (-inf)"},
      {"the first row wins", {obs({{1.0, kNaN}}), obs({{-1.0, 1.0}})},
       "observation row 0: reported rmsDec is non-finite (NaN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = check_reported_sigmas(c.list);
    ASSERT_EQ(e.has_value(), c.display.has_value());
    if (e) {
      EXPECT_EQ(e->to_string(), *c.display);
    }
  }
}

}  // namespace
}  // namespace morvek
