#include "morvek/iod/gauss.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvek/iod/two_body_jet.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Origin;

// A noiseless heliocentric triplet printed by iod/iod_arc_generator.py: two-body
// motion about the Sun (mu = k^2) from Keplerian elements, geometric
// directions from a station on an Earth that moves on a circular 1 au orbit,
// and the generator's own evaluation of the classical first estimate and of
// the Herrick-Gibbs velocity through the first-estimate positions.
struct HelioTriplet {
  const char* name;
  std::array<double, 3> ra, dec;  // rad
  std::array<double, 3> t;        // MJD TDB
  std::array<Vec3, 3> observer;   // heliocentric, au
  Vec3 r2, v2;                    // true heliocentric state at t2, au and au/day
  double a, b, r;                 // first estimate: A (au), B (au^4), middle distance (au)
  std::array<double, 3> rho;      // first-estimate slant ranges, au
  Vec3 herrick_gibbs_v2;          // au/day
};

const HelioTriplet kHelio[] = {
// name, ra (rad), dec (rad), t (MJD TDB), observers (au), true r2 (au), true v2 (au/day),
// A (au), B (au^4), r (au), first-estimate rho (au), Herrick-Gibbs v2 (au/day)
{"near-Earth", {5.468418609695105, 5.359022702638213, 5.252851142770501}, {-0.7897924407459092, -0.8276853430705027, -0.8425759132598618}, {60150.1, 60160.0, 60168.7},
 {{{0.11706732720193516, -0.9111516633921503, -0.3950200291198158}, {0.28369634533247406, -0.8797852540002905, -0.3814149499286077}, {0.42347208726742064, -0.8311928973709928, -0.3603276432753324}}},
 {0.5321231675938931, -1.2088682649402251, -0.8301739906869319}, {0.01295092108963701, 0.0009305920068692144, -0.001305973259846938},
 0.8268317751547358, -0.819556923803236, 1.5624527951550071, {0.803034847686648, 0.611970371911042, 0.8733635200344763}, {0.01292512967456981, -0.001988362994882517, -0.004715415139108413}},
{"main-belt", {2.072668031789896, 2.074125420851346, 2.04862872373346}, {0.4064495739292551, 0.4188248921716961, 0.4371146278695392}, {60180.2, 60194.0, 60208.6},
 {{{0.5713404380149285, 0.7529696706117824, 0.32643290298231314}, {0.3623415458883628, 0.8551645589338724, 0.37072651553023317}, {0.11939804872180299, 0.9109128804212185, 0.39491610164729807}}},
 {-0.4279228386958937, 2.290357034988403, 1.1000748738749901}, {-0.010820106383987109, -0.0010284947925603492, 0.000864418283909643},
 1.901917987670557, -1.8531502327744478, 2.5768443588112335, {2.0418176761993654, 1.7936135966993054, 1.7963713825275949}, {-0.01031268519588522, -0.0017919741090507285, 0.0005891555030211951}},
{"near-parabolic", {5.9039982793826, 6.001898631933617, 6.082407317845139}, {0.15203369031629896, 0.17480778292009422, 0.19417758879085448}, {60150.1, 60160.0, 60168.7},
 {{{-0.8718180976080201, 0.4494494963402479, 0.19485660919932882}, {-0.9422040551270179, 0.3073815454683062, 0.1332645143073424}, {-0.9816046235385861, 0.17499323337533065, 0.07589310402575664}}},
 {1.9718345123054175, -0.5346238062530736, 0.668967660646805}, {0.013133996825538546, 0.009789826579679833, 0.0026286291547591334},
 3.4253876236507796, -3.3939483210048245, 2.1564421855437423, {3.2873629313767028, 3.0869397673561876, 3.5499333218163707}, {0.01976858365352649, 0.011282475824774901, 0.00448234586831904}},
{"hyperbolic", {3.7257384000183564, 3.6914813942995646, 3.6625596415931785}, {-0.8405525666207627, -0.8271387453786831, -0.8099552937515467}, {60154.1, 60160.0, 60165.7},
 {{{-0.40214406888329773, -0.8400367782634233, -0.36416139839998163}, {-0.3073243182307454, -0.8731067423328044, -0.37849541888283866}, {-0.21272973271433368, -0.8964900476230805, -0.3886449223689821}}},
 {-0.9561894752958642, -1.2708300304157003, -1.2058954760324918}, {0.018481008777072813, 0.0013494016442628506, 0.007794909839759276},
 1.2845205740038375, -1.2739462130402268, 1.995987993481332, {1.361166897949956, 1.1243151120680945, 1.2188348583858781}, {0.018233324692208175, 0.0018984039235689643, 0.008506855768782587}},
};

// One observation of a geocentric arc printed by the same generator: a
// distant Earth satellite seen from a ground station; the Earth's
// heliocentric position for the observer comes from the DE405 test kernel.
struct GeoObservation {
  double t;         // MJD TDB
  double ra, dec;   // rad
  Vec3 observer;    // heliocentric, au
  Vec3 station;     // geocentric, au
  Vec3 r, v;        // true geocentric state, au and au/day
};

// geocentric arc: mu_earth (au^3/day^2), then per observation t (MJD TDB), ra, dec (rad),
// observer relative to the Sun (au), station relative to the geocentre (au),
// true geocentric position (au) and velocity (au/day)
// mu_earth = 8.887692446707103e-10
const GeoObservation kGeoArc[] = {
{58201.1, 3.9112752464183953, 0.19220731304722594, {-0.9953592229244791, -0.0502692015637115, -0.021773456539913947}, {2.7951547784157295e-05, 2.3543263914554224e-05, 2.1958757745825246e-05}, {-0.0005756772201625748, -0.0005614048029679915, 0.0001855388813823211}, {0.00038177996053154054, -0.0008799063950105971, -0.00035076952186592343}},
{58201.15, 3.976997279420765, 0.1684441262663004, {-0.9953338597449433, -0.05105270139859497, -0.02211638296516285}, {1.928153799634194e-05, 3.104507355082287e-05, 2.1958757745825246e-05}, {-0.0005554799562571606, -0.0006042790099785498, 0.00016765054785875704}, {0.0004255211659910951, -0.0008348485969088738, -0.0003644305267506513}},
{58201.2, 4.039796403600537, 0.14517739439787863, {-0.9953096507667245, -0.05183921435641325, -0.02245929137059441}, {8.71385374956283e-06, 3.5491450408677426e-05, 2.1958757745825246e-05}, {-0.0005331828627969427, -0.0006448707252847364, 0.0001491281315912844}, {0.00046579694419465365, -0.0007886531753070088, -0.00037615317077319626}},
{58201.25, 4.099296013825111, 0.12226190774405726, {-0.9952855560374615, -0.05262917745421863, -0.022802181495999066}, {-2.711441427653778e-06, 3.6444785424869523e-05, 2.1958757745825246e-05}, {-0.0005089556188124904, -0.0006831297024554644, 0.00013006554917423228}, {0.0005027513106871404, -0.0007415790370958898, -0.00038605649395394314}},
{58201.299999999996, 4.155154179355105, 0.09954648461520012, {-0.99526045120001, -0.053422683927249866, -0.023145053081432294}, {-1.386987857832147e-05, 3.3811252084224844e-05, 2.1958757745825246e-05}, {-0.0004829606817456961, -0.0007190177089456591, 0.00011055092419332048}, {0.0005365285939756821, -0.0006938486366360728, -0.0003942530635956326}},
{58201.35, 4.207095539268789, 0.07689218217294988, {-0.9952332381618342, -0.054219473994598325, -0.023487905867216132}, {-2.3663252717814656e-05, 2.7850040755683228e-05, 2.1958757745825246e-05}, {-0.0004553533425278749, -0.000752506820754196, 9.066692487062325e-05}, {0.0005672707439365944, -0.0006456525944085247, -0.00040084846937287995}},
{58201.4, 4.254948116293564, 0.054190248282609405, {-0.995202953179495, -0.055018960368529754, -0.02383073959394058}, {-3.1127707330990995e-05, 1.9147849372620128e-05, 2.1958757745825246e-05}, {-0.0004262818960280698, -0.0007835779371041243, 7.049111934127292e-05}, {0.0005951153814207302, -0.0005971538797719862, -0.0004059411094870487}},
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double norm3(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

double relative_distance(const Vec3& got, const Vec3& want) {
  const Vec3 d{got[0] - want[0], got[1] - want[1], got[2] - want[2]};
  return norm3(d) / norm3(want);
}

Vec3 position_of(const trelline::CartesianCoordinates& s) { return {s.x, s.y, s.z}; }
Vec3 velocity_of(const trelline::CartesianCoordinates& s) { return {s.vx, s.vy, s.vz}; }

std::array<Vec3, 3> lines_of_sight(const HelioTriplet& c) {
  return {line_of_sight(c.ra[0], c.dec[0]), line_of_sight(c.ra[1], c.dec[1]), line_of_sight(c.ra[2], c.dec[2])};
}

const std::string kCoplanar = "degenerate geometry: line-of-sight vectors are nearly coplanar";
const std::string kBehind = "negative slant range: object behind observer";

// --- the method on one triplet ------------------------------------------------------------

TEST(GaussIod, RecoversNoiselessOrbits) {
  for (const HelioTriplet& c : kHelio) {
    SCOPED_TRACE(c.name);
    const auto sol = gauss_iod(c.ra, c.dec, c.t, c.observer, GaussConfig{}, kSunMu);
    ASSERT_TRUE(sol.ok()) << sol.error().to_string();
    EXPECT_TRUE(sol->converged);
    EXPECT_GE(sol->iterations, 1u);
    EXPECT_LE(sol->iterations, GaussConfig{}.max_iterations);
    // Noiseless directions determine the orbit exactly; what is left is
    // rounding in the ranges, amplified by 1/D0 (D0 ~ 1e-4 to 1e-3 for
    // arcs of two to four weeks), well below 1e-6.
    EXPECT_LT(relative_distance(position_of(sol->state), c.r2), 1e-6);
    // The velocity comes from the Lambert arc through the converged
    // positions and inherits their error, scaled by the arc's length.
    EXPECT_LT(relative_distance(velocity_of(sol->state), c.v2), 1e-5);
    EXPECT_EQ(sol->state.t.mjd, c.t[1]);
    EXPECT_EQ(sol->state.t.scale, trelline::TimeScale::TDB);
    EXPECT_EQ(sol->state.frame, trelline::Frame::ICRF);
    EXPECT_EQ(sol->state.origin, Origin::sun());
  }
}

TEST(GaussIod, WritesTheConfiguredOrigin) {
  GaussConfig config;
  config.origin = Origin::earth();
  const HelioTriplet& c = kHelio[1];
  const auto sol = gauss_iod(c.ra, c.dec, c.t, c.observer, config, kSunMu);
  ASSERT_TRUE(sol.ok());
  EXPECT_EQ(sol->state.origin, Origin::earth());
}

TEST(GaussIod, FirstEstimateMatchesTheClassicalFormula) {
  for (const HelioTriplet& c : kHelio) {
    SCOPED_TRACE(c.name);
    const auto e = gauss_first_estimate(lines_of_sight(c), c.t, c.observer, kSunMu);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    // The same formulas in double precision from the same printed inputs;
    // only rounding differs, in ratios of dot products that cancel to about
    // 1e-4 of their terms.
    constexpr double kTol = 1e-12;
    EXPECT_NEAR(e->rho[1], c.rho[1], kTol * std::fabs(c.rho[1]));
    EXPECT_NEAR(e->a, c.a, kTol * std::fabs(c.a));
    EXPECT_NEAR(e->b, c.b, kTol * std::fabs(c.b));
    EXPECT_NEAR(e->r, c.r, kTol * c.r);
    EXPECT_NEAR(e->rho[0], c.rho[0], kTol * std::fabs(c.rho[0]));
    EXPECT_NEAR(e->rho[2], c.rho[2], kTol * std::fabs(c.rho[2]));
  }
}

TEST(GaussIod, NoPassesReturnTheFirstEstimateWithTheHerrickGibbsVelocity) {
  GaussConfig config;
  config.max_iterations = 0;
  for (const HelioTriplet& c : kHelio) {
    SCOPED_TRACE(c.name);
    const auto sol = gauss_iod(c.ra, c.dec, c.t, c.observer, config, kSunMu);
    ASSERT_TRUE(sol.ok()) << sol.error().to_string();
    EXPECT_FALSE(sol->converged);
    EXPECT_EQ(sol->iterations, 0u);
    const Vec3 l2 = line_of_sight(c.ra[1], c.dec[1]);
    const Vec3 r2{c.observer[1][0] + c.rho[1] * l2[0], c.observer[1][1] + c.rho[1] * l2[1],
                  c.observer[1][2] + c.rho[1] * l2[2]};
    // As for the first estimate: one formula, two evaluations in double.
    EXPECT_LT(relative_distance(position_of(sol->state), r2), 1e-12);
    // The velocity combines the three first-estimate positions, each carrying
    // that rounding, with weights ~1/(days) that cancel to the speed.
    EXPECT_LT(relative_distance(velocity_of(sol->state), c.herrick_gibbs_v2), 1e-10);
  }
}

TEST(GaussIod, PassLimitEndsTheRefinementUnconverged) {
  GaussConfig config;
  config.max_iterations = 1;
  const HelioTriplet& c = kHelio[1];
  const auto sol = gauss_iod(c.ra, c.dec, c.t, c.observer, config, kSunMu);
  ASSERT_TRUE(sol.ok());
  EXPECT_FALSE(sol->converged);
  EXPECT_EQ(sol->iterations, 1u);
  // One pass already improves on the first estimate; the velocity is the
  // Lambert arc's, not the Herrick-Gibbs one.
  const auto full = gauss_iod(c.ra, c.dec, c.t, c.observer, GaussConfig{}, kSunMu);
  ASSERT_TRUE(full.ok());
  GaussConfig no_passes;
  no_passes.max_iterations = 0;
  const auto none = gauss_iod(c.ra, c.dec, c.t, c.observer, no_passes, kSunMu);
  ASSERT_TRUE(none.ok());
  EXPECT_LT(relative_distance(position_of(sol->state), c.r2), relative_distance(position_of(none->state), c.r2));
  EXPECT_NE(velocity_of(sol->state), c.herrick_gibbs_v2);
  EXPECT_GT(full->iterations, 1u);
}

TEST(GaussIod, LargeCorrectionOfAPositiveAIsDropped) {
  const HelioTriplet& c = kHelio[0];
  ASSERT_GT(c.a, 0.0);
  const auto los = lines_of_sight(c);
  // With the Sun's mu the correction is applied.
  const auto usual = gauss_first_estimate(los, c.t, c.observer, kSunMu);
  ASSERT_TRUE(usual.ok());
  EXPECT_NE(usual->rho[1], usual->a);
  EXPECT_EQ(usual->rho[1], usual->a + usual->b / (usual->r * usual->r * usual->r));
  // A mu a million times larger makes |B/r^3| exceed A: the range is A
  // itself, not 2A and not 0.
  const auto heavy = gauss_first_estimate(los, c.t, c.observer, 1e6 * kSunMu);
  ASSERT_TRUE(heavy.ok());
  ASSERT_GT(std::fabs(heavy->b / (heavy->r * heavy->r * heavy->r)), heavy->a);
  EXPECT_EQ(heavy->rho[1], heavy->a);
  EXPECT_EQ(heavy->a, usual->a);  // A does not depend on mu
}

TEST(GaussIod, CoplanarLinesOfSightFailBeforeAnyIteration) {
  const HelioTriplet& c = kHelio[0];
  // Three directions on the celestial equator, a great circle.
  const auto sol = gauss_iod({0.1, 0.25, 0.4}, {0.0, 0.0, 0.0}, c.t, c.observer, GaussConfig{}, kSunMu);
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().kind(), IodError::Kind::DegenerateGeometry);
  EXPECT_EQ(sol.error().to_string(), kCoplanar);
}

TEST(GaussIod, EqualEpochsAreDegenerate) {
  const HelioTriplet& c = kHelio[1];
  const std::array<double, 3> cases[] = {
      {c.t[0], c.t[0], c.t[2]},  // first = middle
      {c.t[0], c.t[2], c.t[2]},  // middle = last
      {c.t[1], c.t[1], c.t[1]},  // all three
  };
  for (const auto& t : cases) {
    const auto sol = gauss_iod(c.ra, c.dec, t, c.observer, GaussConfig{}, kSunMu);
    ASSERT_FALSE(sol.ok());
    EXPECT_EQ(sol.error().to_string(), kCoplanar);
  }
}

TEST(GaussIod, ObjectBehindTheObserverFails) {
  const HelioTriplet& c = kHelio[1];
  // The antipodal directions: the only solution has negative ranges.
  std::array<double, 3> ra{}, dec{};
  for (int i = 0; i < 3; ++i) {
    ra[i] = c.ra[i] + M_PI;
    dec[i] = -c.dec[i];
  }
  const auto sol = gauss_iod(ra, dec, c.t, c.observer, GaussConfig{}, kSunMu);
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().kind(), IodError::Kind::NegativeSlantRange);
  EXPECT_EQ(sol.error().to_string(), kBehind);
}

TEST(GaussIod, NonFiniteInputFailsTheSlantRangeTest) {
  const HelioTriplet& c = kHelio[1];
  struct Bad {
    const char* what;
    std::array<double, 3> ra, dec, t;
    std::array<Vec3, 3> observer;
  };
  auto observer_with_nan = c.observer;
  observer_with_nan[2][1] = kNaN;
  const Bad cases[] = {
      {"right ascension", {c.ra[0], kNaN, c.ra[2]}, c.dec, c.t, c.observer},
      {"declination", c.ra, {c.dec[0], c.dec[1], kNaN}, c.t, c.observer},
      {"epoch", c.ra, c.dec, {c.t[0], kNaN, c.t[2]}, c.observer},
      {"observer", c.ra, c.dec, c.t, observer_with_nan},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    const auto sol = gauss_iod(b.ra, b.dec, b.t, b.observer, GaussConfig{}, kSunMu);
    ASSERT_FALSE(sol.ok());
    EXPECT_EQ(sol.error().to_string(), kBehind);
  }
}

// --- Lagrange coefficients ------------------------------------------------------------------

TEST(GaussPickPivot, Cases) {
  struct Case {
    const char* what;
    Vec3 a, b, c;
    double f, g;
  };
  const Case cases[] = {
      // c = 2a - 3b with a, b independent: the normal equations.
      {"orthogonal", {1.0, 0.0, 0.0}, {0.0, 0.5, 0.0}, {2.0, -1.5, 0.0}, 2.0, -3.0},
      {"oblique", {1.2, -0.3, 0.4}, {0.01, 0.02, -0.005}, {1.2 * 0.7 + 0.01 * 25.0, -0.3 * 0.7 + 0.02 * 25.0,
                                                               0.4 * 0.7 - 0.005 * 25.0}, 0.7, 25.0},
      // Nearly parallel (Gram determinant below 1e-14 of |a|^2|b|^2): the x
      // and y components, y taking precedence over z on the tie; the z pair
      // would give (-2, 5).
      {"parallel, component pair", {1.0, 0.0, 0.0}, {1.0, 1e-8, 1e-8}, {3.0, 2e-8, 5e-8}, 1.0, 2.0},
      // Parallel and the component pair singular too.
      {"parallel and singular", {1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {0.5, 0.1, 0.7}, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [f, g] = gauss_pick_pivot(c.a, c.b, c.c);
    // Well-conditioned 2x2 solves: a few ulps, relative to the 1e-8 scale of
    // the parallel pair's determinant.
    EXPECT_NEAR(f, c.f, 1e-9 * std::max(1.0, std::fabs(c.f)));
    EXPECT_NEAR(g, c.g, 1e-9 * std::max(1.0, std::fabs(c.g)));
  }
}

TEST(GaussPickPivot, ZeroVectorGivesNotANumber) {
  // |a|^2 |b|^2 and the Gram determinant are both 0, so the normal equations
  // are taken and give 0/0; a refinement pass then fails its range test.
  const auto [f, g] = gauss_pick_pivot({1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}, {0.5, 0.1, 0.7});
  EXPECT_TRUE(std::isnan(f));
  EXPECT_TRUE(std::isnan(g));
}

TEST(GaussPickPivot, NonFiniteInputGivesNotANumber) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {kNaN, inf, -inf}) {
    for (int which = 0; which < 3; ++which) {
      std::array<Vec3, 3> v{Vec3{1.0, 0.2, 0.1}, Vec3{0.01, 0.02, 0.0}, Vec3{1.0, 0.3, 0.1}};
      v[which][which] = bad;
      const auto [f, g] = gauss_pick_pivot(v[0], v[1], v[2]);
      EXPECT_TRUE(std::isnan(f)) << bad << " in argument " << which;
      EXPECT_TRUE(std::isnan(g)) << bad << " in argument " << which;
    }
  }
}

// --- candidate triplets -------------------------------------------------------------------

// Five lines of sight along the axes x, y, z, x, y (right ascension and
// declination chosen so every volume is exactly 1 or 0), one day apart.
const std::vector<double> kAxisRa{0.0, M_PI / 2, 0.0, 0.0, M_PI / 2};
const std::vector<double> kAxisDec{0.0, 0.0, M_PI / 2, 0.0, 0.0};
const std::vector<double> kAxisT{60000.0, 60001.0, 60002.0, 60003.0, 60004.0};

TEST(GaussTripletSetup, FiveObservationsGiveSixTripletsByVolume) {
  const auto all = gauss_triplet_setup(kAxisRa, kAxisDec, kAxisT, 30.0, 10);
  // Volume 1: (0,2,4), (1,2,3), (2,3,4); volume 0: (0,1,4), (0,3,4), (1,3,4);
  // equal volumes keep their lexicographic order.
  const std::vector<Triplet> expected{{0, 2, 4}, {1, 2, 3}, {2, 3, 4}, {0, 1, 4}, {0, 3, 4}, {1, 3, 4}};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(gauss_triplet_setup(kAxisRa, kAxisDec, kAxisT, 30.0, 4),
            std::vector<Triplet>(expected.begin(), expected.begin() + 4));
  EXPECT_TRUE(gauss_triplet_setup(kAxisRa, kAxisDec, kAxisT, 30.0, 0).empty());
}

TEST(GaussTripletSetup, SpanLimit) {
  const std::vector<double> ra{0.1, 0.2, 0.35}, dec{0.1, -0.1, 0.2}, t{60000.0, 60005.0, 60010.0};
  EXPECT_TRUE(gauss_triplet_setup(ra, dec, t, 9.999, 10).empty());
  EXPECT_EQ(gauss_triplet_setup(ra, dec, t, 10.0, 10), (std::vector<Triplet>{{0, 1, 2}}));
  // A limit that admits only the first pair of each start yields nothing.
  EXPECT_TRUE(gauss_triplet_setup(kAxisRa, kAxisDec, kAxisT, 1.5, 10).empty());
  // Windows of three observations: one triplet per start, equal volumes.
  EXPECT_EQ(gauss_triplet_setup(kAxisRa, kAxisDec, kAxisT, 2.0, 10),
            (std::vector<Triplet>{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}));
}

TEST(GaussTripletSetup, TooFewObservations) {
  const std::vector<double> two{0.1, 0.2};
  EXPECT_TRUE(gauss_triplet_setup(two, two, std::vector<double>{60000.0, 60001.0}, 30.0, 10).empty());
  EXPECT_TRUE(gauss_triplet_setup({}, {}, {}, 30.0, 10).empty());
}

TEST(GaussTripletSetup, ColumnsOfDifferentLengthAreAContractViolation) {
  EXPECT_THROW(gauss_triplet_setup(kAxisRa, kAxisDec, std::vector<double>{60000.0}, 30.0, 10), trelline::FatalError);
}

// --- about another centre -----------------------------------------------------------------

struct GeoColumns {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> observer;
};

GeoColumns geo_columns() {
  GeoColumns c;
  for (const GeoObservation& o : kGeoArc) {
    c.ra.push_back(o.ra);
    c.dec.push_back(o.dec);
    c.t.push_back(o.t);
    c.observer.push_back(o.observer);
  }
  return c;
}

TEST(TryOriginGauss, SunIsRefusedBeforeAnyLookup) {
  // An empty store and GM table: any lookup would fail with another text.
  const trelline::EphemerisData empty = trelline::EphemerisData::empty();
  const GeoColumns c = geo_columns();
  const auto sol = try_origin_gauss(Origin::sun(), c.ra, c.dec, c.t, c.observer, IodSettings{}, empty,
                                    trelline::GmTable{});
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().kind(), IodError::Kind::AllMethodsFailed);
  EXPECT_EQ(sol.error().to_string(),
            "all IOD methods failed: try_origin_gauss called with Origin::Sun \xE2\x80\x94 use the heliocentric "
            "path instead");
}

TEST(TryOriginGauss, OriginWithoutGm) {
  const auto& store = trelline::ephemeris_fixture::store();
  const GeoColumns c = geo_columns();
  struct Case {
    Origin origin;
    const trelline::GmTable* gm;
    std::string message;
  };
  const trelline::GmTable no_gm;
  const Case cases[] = {
      {Origin::earth(), &no_gm, "all IOD methods failed: Earth GM not available"},
      {Origin::asteroid(5).value(), &tarsel::testing::de440_gm(), "all IOD methods failed: Asteroid(5) GM not available"},
      {Origin::observatory("F51").value(), &tarsel::testing::de440_gm(),
       "all IOD methods failed: Observatory([70, 53, 49]) GM not available"},
  };
  for (const Case& k : cases) {
    const auto sol = try_origin_gauss(k.origin, c.ra, c.dec, c.t, c.observer, IodSettings{}, store, *k.gm);
    ASSERT_FALSE(sol.ok());
    EXPECT_EQ(sol.error().to_string(), k.message);
  }
}

TEST(TryOriginGauss, NoTripletsFails) {
  const GeoColumns c = geo_columns();
  IodSettings settings;
  settings.max_triplet_attempts = 0;
  const auto sol = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer, settings,
                                    trelline::ephemeris_fixture::store(), tarsel::testing::de440_gm());
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().to_string(), "all IOD methods failed: Earth-centric Gauss failed on all triplets");

  // An arc too short for a triplet ends the same way.
  const std::vector<double> two_ra(c.ra.begin(), c.ra.begin() + 2), two_dec(c.dec.begin(), c.dec.begin() + 2),
      two_t(c.t.begin(), c.t.begin() + 2);
  const std::vector<Vec3> two_obs(c.observer.begin(), c.observer.begin() + 2);
  const auto two = try_origin_gauss(Origin::moon(), two_ra, two_dec, two_t, two_obs, IodSettings{},
                                    trelline::ephemeris_fixture::store(), tarsel::testing::de440_gm());
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().to_string(), "all IOD methods failed: Moon-centric Gauss failed on all triplets");
}

TEST(TryOriginGauss, FailedLookupNamesTheOrigin) {
  GeoColumns c = geo_columns();
  c.t[3] = 20000.0;  // 1913: before the test kernel begins
  const auto& store = trelline::ephemeris_fixture::store();
  const auto direct = trelline::relative_origin_state(*store.spk, Origin::earth(), Origin::sun(),
                                                      trelline::Epoch::from_mjd_tdb(20000.0), trelline::Frame::ICRF);
  ASSERT_FALSE(direct.ok());
  const auto sol = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer, IodSettings{}, store,
                                    tarsel::testing::de440_gm());
  ASSERT_FALSE(sol.ok());
  EXPECT_EQ(sol.error().to_string(), "all IOD methods failed: Earth state lookup: " + direct.error().to_string());
}

TEST(TryOriginGauss, UsesTheConfiguredPassesAndTolerance) {
  const GeoColumns c = geo_columns();
  const auto& gm = tarsel::testing::de440_gm();
  for (const auto& [passes, tolerance] : {std::pair{0u, 1e-12}, std::pair{2u, 1e-12}, std::pair{50u, 1e-3}}) {
    IodSettings settings;
    settings.gauss_config.max_iterations = passes;
    settings.gauss_config.tolerance = tolerance;
    const auto sol = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer, settings,
                                      trelline::ephemeris_fixture::store(), gm);
    ASSERT_TRUE(sol.ok()) << sol.error().to_string();
    // The same triplet run directly about the Earth with those settings.
    GaussConfig config;
    config.origin = Origin::earth();
    config.max_iterations = passes;
    config.tolerance = tolerance;
    const Triplet& tr = sol->triplet;
    const auto& r = sol->observer_positions;
    const auto direct = gauss_iod({c.ra[tr[0]], c.ra[tr[1]], c.ra[tr[2]]}, {c.dec[tr[0]], c.dec[tr[1]], c.dec[tr[2]]},
                                  {c.t[tr[0]], c.t[tr[1]], c.t[tr[2]]}, {r[tr[0]], r[tr[1]], r[tr[2]]}, config,
                                  sol->mu);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(sol->state, direct->state) << passes << " passes";
  }
}

TEST(TryOriginGauss, FailedTripletsAreSkipped) {
  // One observation pointed the opposite way: the triplets that use it
  // rank first (their lines of sight span the largest volumes) and fail;
  // a later triplet without it succeeds.
  GeoColumns c = geo_columns();
  const std::size_t bad = 3;
  c.ra[bad] += M_PI;
  c.dec[bad] = -c.dec[bad];
  const auto triplets = gauss_triplet_setup(c.ra, c.dec, c.t, 30.0, 10);
  ASSERT_FALSE(triplets.empty());
  ASSERT_TRUE(std::find(triplets.front().begin(), triplets.front().end(), bad) != triplets.front().end());
  const auto sol = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer, IodSettings{},
                                    trelline::ephemeris_fixture::store(), tarsel::testing::de440_gm());
  ASSERT_TRUE(sol.ok()) << sol.error().to_string();
  EXPECT_TRUE(std::find(sol->triplet.begin(), sol->triplet.end(), bad) == sol->triplet.end());
  EXPECT_LT(relative_distance(position_of(sol->state), kGeoArc[sol->triplet[1]].r), 1e-6);  // noiseless, as in the next test
}

TEST(TryOriginGauss, RecoversAGeocentricOrbit) {
  const GeoColumns c = geo_columns();
  const auto& store = trelline::ephemeris_fixture::store();
  const auto& gm = tarsel::testing::de440_gm();
  const auto sol = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer, IodSettings{}, store, gm);
  ASSERT_TRUE(sol.ok()) << sol.error().to_string();

  EXPECT_EQ(sol->mu, trelline::gm_for_origin(gm, Origin::earth()).value());
  // The generator's Earth GM, converted from km^3/s^2 by the same constants.
  EXPECT_NEAR(sol->mu, 8.887692446707103e-10, 1e-24);

  ASSERT_EQ(sol->observer_positions.size(), std::size(kGeoArc));
  for (std::size_t k = 0; k < std::size(kGeoArc); ++k) {
    // The station's geocentric offset back from its heliocentric position:
    // the difference of two ~1 au numbers read from the same kernel by two
    // Chebyshev evaluations, good to a few 1e-16 au; 1e-12 au leaves room
    // for their different time arguments (Earth moves 0.017 au/day).
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sol->observer_positions[k][i], kGeoArc[k].station[i], 1e-12) << k;
  }

  const auto triplets = gauss_triplet_setup(c.ra, c.dec, c.t, IodSettings{}.max_triplet_span_days,
                                            IodSettings{}.max_triplet_attempts);
  ASSERT_FALSE(triplets.empty());
  EXPECT_EQ(sol->triplet, triplets.front());  // the best triplet succeeds on noiseless data

  const GeoObservation& mid = kGeoArc[sol->triplet[1]];
  EXPECT_EQ(sol->state.t.mjd, mid.t);
  EXPECT_EQ(sol->state.origin, Origin::earth());
  EXPECT_EQ(sol->state.frame, trelline::Frame::ICRF);
  // Noiseless data again; the observers' offsets from the centre are only
  // ~5% of the range, which costs a few digits more than the heliocentric
  // case but stays far below 1e-6.
  EXPECT_LT(relative_distance(position_of(sol->state), mid.r), 1e-6);
  EXPECT_LT(relative_distance(velocity_of(sol->state), mid.v), 1e-5);
}

}}  // namespace
}  // namespace morvek
