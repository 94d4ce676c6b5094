#include "morvek/iod/herget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using morvek::Vec3;

constexpr double kMu = 0.00029591220828411956;  // k^2, au^3/day^2

struct ArcRow {
  double t;    // TDB MJD
  double ra;   // rad
  double dec;  // rad
  Vec3 observer;  // au, heliocentric
};

struct SyntheticArc {
  std::vector<ArcRow> rows;
  double rho1, rho2;            // au, true ranges at the first and last observation
  std::array<double, 6> state;  // au, au/day: true heliocentric state at the first observation
};

// Made by iod/herget_arc_generator.py: Keplerian ellipses about the Sun seen
// from an observer on a circular 1 au orbit, geometric directions, no noise.
const SyntheticArc kArcs[] = {
// main belt, 10 observations
{{
  {60000.0, 2.1588704876060256, -0.02968747086375791, {-0.4694715627858909, 0.8100885781952284, 0.3512163823243532}},
  {60001.02, 2.1552212351164317, -0.026187505587933212, {-0.48489082520474164, 0.8024065896179964, 0.3478858326662364}},
  {60004.1, 2.1441247024051444, -0.015120199095889538, {-0.5305258523736086, 0.7777208782414953, 0.3371832669491965}},
  {60009.3, 2.1254684897786364, 0.005094067845232512, {-0.604128442648647, 0.7311294900101574, 0.31698342799018286}},
  {60015.05, 2.1057033640791154, 0.029245726756504734, {-0.6798688505422126, 0.6728205343444735, 0.2917034018088025}},
  {60020.4, 2.0889104267405565, 0.05287894157907151, {-0.7443860977035004, 0.6126481489064219, 0.2656154799466503}},
  {60026.8, 2.0717820407713763, 0.08186178349007919, {-0.8132458761037971, 0.5339013654197684, 0.23147457096423}},
  {60031.0, 2.0627106825183286, 0.10090726742144313, {-0.8531307513417741, 0.4786477811756442, 0.2075192104135244}},
  {60035.6, 2.0550241713957385, 0.12147896258195469, {-0.8916998531383766, 0.4152773263990785, 0.18004475580207988}},
  {60040.0, 2.050036336111501, 0.14064723365755852, {-0.9233731646785956, 0.3522246960291319, 0.15270809493481555}},
 }, 1.4276881210212176, 1.5536723600337314,
 {-1.2611464472283622, 1.9974168118312374, 0.3088381584483001, -0.00989338053566235, -0.006172878263227826, 0.001685504470695226}},
// near-Earth object, 7 observations
{{
  {60100.0, 1.2693154282497723, 0.10010369454172142, {0.9996573249755575, -0.024016880512185836, -0.010412592048882506}},
  {60101.5, 1.268577246637634, 0.05133777430353886, {0.9999999290145151, -0.0003456983836741508, -0.00014987859223976238}},
  {60103.0, 1.2672263648530258, 0.0033982428951169147, {0.9996767675723508, 0.023325713898904605, 0.010112934648403137}},
  {60106.2, 1.2622604982448231, -0.09528704209281494, {0.9967637891414238, 0.07375293937243589, 0.03197581258321568}},
  {60109.9, 1.252926288347311, -0.20174963495375792, {0.9896325552965227, 0.1317710131315778, 0.05712972602378088}},
  {60112.4, 1.2444262850100443, -0.2682680230103945, {0.9825429428121147, 0.17068462443194637, 0.07400084129680452}},
  {60116.0, 1.2291146890101106, -0.3557189629353723, {0.9691461199196348, 0.22614732114613964, 0.09804686319889}},
 }, 0.2660048315505305, 0.31412421413239516,
 {1.0782479541310745, 0.22871893956846928, 0.016171024434298072, 0.0011302656004992034, 0.01770543115958214, -0.0017080583242321556}},
// main belt turned to cross RA 0
{{
  {60000.0, 0.05887048760602566, -0.029687470863757916, {0.9362869382062542, -0.0037178127106322068, 0.3512163823243532}},
  {60001.02, 0.055221235116431996, -0.026187505587933212, {0.9374401282798576, 0.01347046104493288, 0.3478858326662364}},
  {60004.1, 0.0441247024051445, -0.01512019909588954, {0.9391698566967823, 0.06532552917207768, 0.3371832669491965}},
  {60009.3, 0.025468489778636434, 0.005094067845232512, {0.9361097149591298, 0.15238145536360054, 0.31698342799018286}},
  {60015.05, 0.005703364079115479, 0.02924572675650473, {0.9240141281548684, 0.247198334022239, 0.2917034018088025}},
  {60020.4, 6.272095733920143, 0.05287894157907152, {0.9046440423400184, 0.3332680204751447, 0.2656154799466503}},
  {60026.8, 6.254967347950963, 0.08186178349007919, {0.8714326721298674, 0.432463433068652, 0.23147457096423}},
  {60031.0, 6.245895989697915, 0.10090726742144314, {0.8438729845657609, 0.4947869877325216, 0.2075192104135244}},
  {60035.6, 6.238209478575325, 0.12147896258195472, {0.8086424752337606, 0.5600725249072535, 0.18004475580207988}},
  {60040.0, 6.233221643291087, 0.14064723365755852, {0.7702050020574307, 0.6192450989286006, 0.15270809493481555}},
 }, 1.4276881210212171, 1.5536723600337317,
 {2.3608737722878432, 0.08024532924820504, 0.3088381584483001, -0.0003338517112483029, 0.011656412291565093, 0.001685504470695226}},
// close approach, 8 observations
{{
  {60200.0, 5.252808480655347, 0.9409567928464065, {0.8660254037844386, 0.45874103103459074, 0.19888857796595683}},
  {60201.0, 4.21424818303886, 0.6081860745695358, {0.8572966479106062, 0.4723406325349369, 0.20478472681753754}},
  {60203.0, 3.94983868180858, 0.3481215454575512, {0.8390807592435161, 0.49911654896576857, 0.21639350733288204}},
  {60207.0, 3.8636369128124333, 0.2415425076386956, {0.7996924793357392, 0.5508652294572096, 0.2388293061349763}},
  {60212.0, 3.835190198022007, 0.20066941591387702, {0.7451584219353362, 0.6118573108005534, 0.26527260966551863}},
  {60218.0, 3.822289094428063, 0.17253959294112695, {0.6724838727598861, 0.6790392783466556, 0.29439955730319745}},
  {60224.0, 3.8188045533709345, 0.14762913765429125, {0.5926518181882882, 0.7389939687849573, 0.3203930968319601}},
  {60230.0, 3.822475225206465, 0.12102967608676035, {0.5065119415877237, 0.791083261206216, 0.34297656897865775}},
 }, 0.004000000000000064, 0.1640918788961441,
 {0.8672375868379015, 0.4567207259454862, 0.2021210661085238, -0.012585468340175666, 0.010590592398302442, 0.006733989192487203}},
};
const SyntheticArc& kBelt = kArcs[0];
const SyntheticArc& kNea = kArcs[1];
const SyntheticArc& kBeltAcrossRaZero = kArcs[2];
const SyntheticArc& kClose = kArcs[3];

// The columns herget takes, optionally for a subset of the rows.
struct Columns {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> observers, los;
  explicit Columns(const SyntheticArc& arc, const std::vector<std::size_t>& pick = {}) {
    for (std::size_t i = 0; i < arc.rows.size(); ++i) {
      if (!pick.empty() && std::find(pick.begin(), pick.end(), i) == pick.end()) continue;
      ra.push_back(arc.rows[i].ra);
      dec.push_back(arc.rows[i].dec);
      t.push_back(arc.rows[i].t);
      observers.push_back(arc.rows[i].observer);
    }
    los = lines_of_sight(ra, dec);
  }
  trelline::Result<std::vector<HergetSolution>, IodError> iod(const HergetConfig& config,
                                                             std::optional<std::pair<double, double>> ranges) const {
    return herget_iod(ra, dec, t, observers, kMu, config, ranges);
  }
  trelline::Result<HergetCost, IodError> cost(double rho1, double rho2, const HergetConfig& config = {}) const {
    return herget_cost(los, ra, dec, t, observers, kMu, rho1, rho2, config);
  }
  trelline::Result<HergetSolution, IodError> iterate(double rho1, double rho2, const HergetConfig& config = {}) const {
    return herget_iterate(los, ra, dec, t, observers, kMu, rho1, rho2, config);
  }
};

double relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// Largest component error of a state against the truth, relative to the
// size of the position and of the velocity respectively.
double state_error(const trelline::CartesianCoordinates& s, const std::array<double, 6>& truth) {
  const double r = std::hypot(truth[0], truth[1], truth[2]);
  const double v = std::hypot(truth[3], truth[4], truth[5]);
  const double got[6] = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
  double worst = 0.0;
  for (int k = 0; k < 6; ++k) worst = std::max(worst, std::fabs(got[k] - truth[k]) / (k < 3 ? r : v));
  return worst;
}


// Residuals (cos dec dRA, dDec) of the intermediate observations for the
// pair (rho1, rho2), rebuilt here from the cost's state with the engine's
// two-body propagation: an independent road to the partials the iteration
// takes from jets.
std::vector<double> residuals(const Columns& c, double rho1, double rho2) {
  const auto cost = c.cost(rho1, rho2);
  EXPECT_TRUE(cost.ok());
  std::vector<double> out;
  for (std::size_t j = 1; j + 1 < c.t.size(); ++j) {
    const auto p = trelline::propagate_two_body(cost->state, c.t[j] - c.t[0], kMu);
    EXPECT_TRUE(p.ok());
    const double dx = p->x - c.observers[j][0], dy = p->y - c.observers[j][1], dz = p->z - c.observers[j][2];
    double dra = c.ra[j] - std::atan2(dy, dx);
    if (dra > M_PI) dra -= 2.0 * M_PI;
    if (dra < -M_PI) dra += 2.0 * M_PI;
    out.push_back(std::cos(c.dec[j]) * dra);
    out.push_back(c.dec[j] - std::atan2(dz, std::hypot(dx, dy)));
  }
  return out;
}

TEST(HergetIterate, ConvergesToTheTruthFromTrueRanges) {
  const struct {
    const char* name;
    const SyntheticArc& arc;
  } cases[] = {{"main belt", kBelt},
               {"near-Earth", kNea},
               {"across RA 0", kBeltAcrossRaZero},
               {"close approach", kClose}};
  for (const auto& c : cases) {
    const Columns col(c.arc);
    const auto r = col.iod(HergetConfig{}, std::make_pair(c.arc.rho1, c.arc.rho2));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), 1u) << c.name;
    const HergetSolution& s = r->front();
    EXPECT_TRUE(s.converged) << c.name;
    // The true ranges fit exactly: the first step already stops.
    EXPECT_EQ(s.iterations, 1u) << c.name;
    EXPECT_LT(s.cost, 1e-20) << c.name;
    EXPECT_EQ(s.n_obs, c.arc.rows.size()) << c.name;
    // The ranges move only by the roundoff-level step of an exact fit.
    EXPECT_LT(relative(s.rho1, c.arc.rho1), 1e-9) << c.name;
    EXPECT_LT(relative(s.rho2, c.arc.rho2), 1e-9) << c.name;
    // The truth is Kepler's equation in mean anomaly, herget the Lambert arc
    // through the same two points solved to 1e-12 in z; they agree to ~1e-13
    // here. 1e-6 leaves room for range problems conditioned up to 1e6 (the
    // eigenvalue ratio of these arcs' normal matrices) and still catches a
    // wrong root or a wrong partial, which miss by far more.
    EXPECT_LT(state_error(s.state, c.arc.state), 1e-6) << c.name;
    EXPECT_GT(s.normal_min, 0.0) << c.name;
    EXPECT_GE(s.normal_max, s.normal_min) << c.name;
  }
}

TEST(HergetIterate, ConvergesBackFromPerturbedRanges) {
  const struct {
    const char* name;
    const SyntheticArc& arc;
    double f1, f2;  // factors on the true ranges
  } cases[] = {
      {"main belt, both 10% off", kBelt, 1.1, 0.9},
      {"main belt, 30% off", kBelt, 0.7, 1.3},
      {"near-Earth, both 20% long", kNea, 1.2, 1.2},
      {"near-Earth, mixed", kNea, 0.8, 1.1},
      {"across RA 0, 10% off", kBeltAcrossRaZero, 1.1, 0.9},
      {"close approach, 10% off", kClose, 1.1, 0.9},
      {"close approach, from 5 and 2 times the ranges", kClose, 5.0, 1.8},
  };
  for (const auto& c : cases) {
    const Columns col(c.arc);
    const auto r = col.iterate(c.arc.rho1 * c.f1, c.arc.rho2 * c.f2);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(r->converged) << c.name;
    EXPECT_GT(r->iterations, 1u) << c.name;
    // Convergence to a relative step of 1e-10 (or an exact fit) on noiseless
    // data leaves the ranges at roundoff of the truth; 1e-8 is margin for the
    // arc's conditioning.
    EXPECT_LT(relative(r->rho1, c.arc.rho1), 1e-8) << c.name;
    EXPECT_LT(relative(r->rho2, c.arc.rho2), 1e-8) << c.name;
    // As in the test from true ranges.
    EXPECT_LT(state_error(r->state, c.arc.state), 1e-6) << c.name;
  }
}

// The normal matrix of the iteration, from jets through the Lambert and
// Kepler roots, against central differences of residuals rebuilt with the
// engine's two-body propagation.
TEST(HergetIterate, NormalMatrixMatchesFiniteDifferences) {
  for (const SyntheticArc* arc : {&kBelt, &kNea, &kClose}) {
    const Columns col(*arc);
    HergetConfig one_step;
    one_step.max_iterations = 1;
    const double rho1 = arc->rho1 * 1.05, rho2 = arc->rho2 * 0.97;
    const auto s = col.iterate(rho1, rho2, one_step);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const double h1 = rho1 * 1e-6, h2 = rho2 * 1e-6;
    const auto p1 = residuals(col, rho1 + h1, rho2), m1 = residuals(col, rho1 - h1, rho2);
    const auto p2 = residuals(col, rho1, rho2 + h2), m2 = residuals(col, rho1, rho2 - h2);
    double a = 0.0, b = 0.0, c = 0.0;
    for (std::size_t i = 0; i < p1.size(); ++i) {
      const double j0 = (p1[i] - m1[i]) / (2.0 * h1);
      const double j1 = (p2[i] - m2[i]) / (2.0 * h2);
      a += j0 * j0;
      b += j0 * j1;
      c += j1 * j1;
    }
    const double tr = a + c;
    const double disc = std::sqrt(tr * tr - 4.0 * (a * c - b * b));
    // Central differences with a 1e-6 relative step: truncation ~1e-12 and
    // roundoff ~1e-10 of the partials, amplified in the small eigenvalue by
    // the condition of the two-range problem (~1e3 here).
    EXPECT_LT(relative(s->normal_max, (tr + disc) / 2.0), 1e-6);
    EXPECT_LT(relative(s->normal_min, (tr - disc) / 2.0), 1e-4);
  }
}

TEST(HergetIterate, SolutionStateLiesOnTheFirstLineOfSight) {
  const Columns col(kNea);
  HergetConfig config;
  config.origin = trelline::Origin::earth();  // written through unchanged
  const auto s = col.iterate(kNea.rho1 * 1.1, kNea.rho2 * 0.9, config);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->state.t.scale, trelline::TimeScale::TDB);
  EXPECT_EQ(s->state.t.mjd, kNea.rows[0].t);
  EXPECT_EQ(s->state.origin, trelline::Origin::earth());
  EXPECT_EQ(s->state.frame, trelline::Frame::ICRF);
  const double pos[3] = {s->state.x, s->state.y, s->state.z};
  for (int k = 0; k < 3; ++k) {
    // The same product and sum as the code forms: equal to a rounding.
    EXPECT_NEAR(pos[k], col.observers[0][k] + s->rho1 * col.los[0][k], 1e-15) << k;
  }
}

TEST(HergetIterate, ThreeObservationsFitExactly) {
  const Columns col(kBelt, {0, 4, 9});
  const auto s = col.iterate(kBelt.rho1 * 1.1, kBelt.rho2 * 0.9);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->n_obs, 3u);
  // Two residuals for two ranges: no degrees of freedom, the divisor is 1.
  EXPECT_EQ(s->reduced_cost, s->cost);
  EXPECT_TRUE(s->converged);
  // As in the longer arcs.
  EXPECT_LT(relative(s->rho1, kBelt.rho1), 1e-8);
  EXPECT_LT(relative(s->rho2, kBelt.rho2), 1e-8);
  // With more observations the divisor is 2N - 6.
  const Columns full(kBelt);
  const auto f = full.iterate(kBelt.rho1 * 1.1, kBelt.rho2 * 0.9);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->reduced_cost, f->cost / 14.0);
}

TEST(HergetIterate, ZeroIterationsEvaluatesTheGivenRanges) {
  const Columns col(kBelt);
  HergetConfig config;
  config.max_iterations = 0;
  const double rho1 = kBelt.rho1 * 1.2, rho2 = kBelt.rho2 * 0.8;
  const auto s = col.iterate(rho1, rho2, config);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->iterations, 0u);
  EXPECT_FALSE(s->converged);
  EXPECT_EQ(s->normal_max, 0.0);
  EXPECT_EQ(s->normal_min, 0.0);
  EXPECT_EQ(s->rho1, rho1);
  EXPECT_EQ(s->rho2, rho2);
  const auto c = col.cost(rho1, rho2);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(s->cost, c->cost);
  EXPECT_GT(s->cost, 1e-10);  // the perturbed pair does not fit
}

TEST(HergetIterate, IterationLimitIsNoFailure) {
  const Columns col(kBelt);
  HergetConfig config;
  config.max_iterations = 2;
  const auto s = col.iterate(kBelt.rho1 * 0.7, kBelt.rho2 * 1.3, config);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->iterations, 2u);
  EXPECT_FALSE(s->converged);
}

TEST(HergetCost, SlantRangeFloor) {
  const Columns col(kBelt);
  const struct {
    double rho1, rho2;
  } refused[] = {{4.2e-5, 1.5}, {1.4, 4.2e-5}, {-1.0, 1.5}, {0.0, 0.0}};
  for (const auto& c : refused) {
    const auto r = col.cost(c.rho1, c.rho2);
    ASSERT_FALSE(r.ok()) << c.rho1 << " " << c.rho2;
    EXPECT_EQ(r.error().kind(), IodError::Kind::NegativeSlantRange);
    EXPECT_EQ(r.error().to_string(), "negative slant range: object behind observer");
  }
  // The bound itself is a range.
  EXPECT_TRUE(col.cost(4.3e-5, 1.5).ok());
  // A NaN range passes the floor; its Lambert solve refuses it.
  const auto nan = col.cost(std::numeric_limits<double>::quiet_NaN(), 1.5);
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().to_string(), "no positive real root for r₂");
}

TEST(HergetIterate, SlantRangeFloorAppliesToTheFinalRanges) {
  const Columns col(kClose);
  // Evaluated as given: the floor refuses the final range.
  HergetConfig none;
  none.max_iterations = 0;
  const auto r = col.iod(none, std::make_pair(1e-5, kClose.rho2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "negative slant range: object behind observer");
  // A start below the floor is not refused before the iteration moves it
  // (the object is 0.004 au away at the first observation).
  for (const double start : {1e-5, 1e-6}) {
    const auto moved = col.iterate(start, kClose.rho2);
    ASSERT_TRUE(moved.ok()) << moved.error().to_string();
    EXPECT_TRUE(moved->converged);
    // As in the refinement from perturbed ranges.
    EXPECT_LT(relative(moved->rho1, kClose.rho1), 1e-8) << start;
  }
  // From (0.02, 0.3) au the first step overshoots past zero: held at the
  // 1e-6 au floor it ends one iteration below 4.3e-5 au and is refused, and
  // given more iterations it goes on from the floor to the truth.
  HergetConfig one;
  one.max_iterations = 1;
  const auto one_step = col.iterate(0.02, 0.3, one);
  ASSERT_FALSE(one_step.ok());
  EXPECT_EQ(one_step.error().to_string(), "negative slant range: object behind observer");
  const auto onwards = col.iterate(0.02, 0.3);
  ASSERT_TRUE(onwards.ok()) << onwards.error().to_string();
  EXPECT_LT(relative(onwards->rho1, kClose.rho1), 1e-8);  // as above
  EXPECT_LT(relative(onwards->rho2, kClose.rho2), 1e-8);
}

TEST(HergetCost, TrueRangesCostNothing) {
  for (const SyntheticArc* arc : {&kBelt, &kNea, &kBeltAcrossRaZero, &kClose}) {
    const auto c = Columns(*arc).cost(arc->rho1, arc->rho2);
    ASSERT_TRUE(c.ok());
    // Noiseless directions: the residuals are roundoff, ~1e-13 rad.
    EXPECT_LT(c->cost, 1e-20);
    // As in the iteration tests.
    EXPECT_LT(state_error(c->state, arc->state), 1e-6);
  }
}

TEST(HergetCost, RightAscensionResidualIsTakenAcrossZero) {
  // The turned arc is the same problem (a rotation about the pole), so every
  // pair costs the same; an RA residual of nearly 2 pi would not.
  const Columns plain(kBelt), turned(kBeltAcrossRaZero);
  ASSERT_LT(turned.ra.front(), 0.1);  // the arc does cross RA 0
  ASSERT_GT(turned.ra.back(), 6.2);
  for (const double f : {0.8, 0.9, 1.1, 1.3}) {
    const auto a = plain.cost(kBelt.rho1 * f, kBelt.rho2 / f);
    const auto b = turned.cost(kBelt.rho1 * f, kBelt.rho2 / f);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(b->cost, 1.0);
    // The turn rounds the observer positions and directions at 1e-16.
    EXPECT_NEAR(b->cost, a->cost, 1e-9 * a->cost) << f;
  }
}

TEST(HergetIterate, FailureMessages) {
  const Columns col(kBelt);
  HergetConfig no_lambert;
  no_lambert.lambert_max_iterations = 0;
  const auto lambert = col.iterate(kBelt.rho1, kBelt.rho2, no_lambert);
  ASSERT_FALSE(lambert.ok());
  EXPECT_EQ(lambert.error().kind(), IodError::Kind::NoPositiveRoot);
  EXPECT_EQ(lambert.error().to_string(), "no positive real root for r₂");
  const auto lambert_cost = col.cost(kBelt.rho1, kBelt.rho2, no_lambert);
  ASSERT_FALSE(lambert_cost.ok());
  EXPECT_EQ(lambert_cost.error().to_string(), "no positive real root for r₂");

  // An intermediate observation at the first epoch sees the first position,
  // which the last range does not move: the normal matrix is singular.
  Columns same_epoch(kBelt, {0, 1, 9});
  same_epoch.t[1] = same_epoch.t[0];
  same_epoch.ra[1] = same_epoch.ra[0];
  same_epoch.dec[1] = same_epoch.dec[0];
  same_epoch.observers[1] = same_epoch.observers[0];
  same_epoch.los = lines_of_sight(same_epoch.ra, same_epoch.dec);
  const auto degenerate = same_epoch.iterate(kBelt.rho1, kBelt.rho2);
  ASSERT_FALSE(degenerate.ok());
  EXPECT_EQ(degenerate.error().kind(), IodError::Kind::DegenerateGeometry);
  EXPECT_EQ(degenerate.error().to_string(), "degenerate geometry: line-of-sight vectors are nearly coplanar");
}

TEST(HergetIod, TooFewObservations) {
  for (const std::size_t n : {0u, 1u, 2u}) {
    Columns col(kBelt);
    col.ra.resize(n);
    col.dec.resize(n);
    col.t.resize(n);
    col.observers.resize(n);
    using Ranges = std::optional<std::pair<double, double>>;
    for (const Ranges& ranges : {Ranges{}, Ranges{std::make_pair(1.0, 2.0)}}) {
      const auto r = col.iod(HergetConfig{}, ranges);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), IodError::Kind::TooFewObservations);
      EXPECT_EQ(r.error().to_string(), "need at least 3 observations, got " + std::to_string(n));
    }
  }
}

TEST(HergetIod, ColumnsOfDifferentLengthsAreFatal) {
  Columns short_times(kBelt);
  short_times.t.pop_back();
  EXPECT_THROW((void)short_times.iod(HergetConfig{}, std::make_pair(1.0, 2.0)), trelline::FatalError);
  Columns short_los(kBelt);
  short_los.los.pop_back();
  EXPECT_THROW((void)short_los.cost(1.0, 2.0), trelline::FatalError);
  EXPECT_THROW((void)short_los.iterate(1.0, 2.0), trelline::FatalError);
  EXPECT_THROW((void)lines_of_sight(short_los.ra, std::vector<double>(3)), trelline::FatalError);
}

TEST(HergetIod, ScanFindsTheTruth) {
  for (const SyntheticArc* arc : {&kBelt, &kNea, &kClose}) {
    const Columns col(*arc);
    const HergetConfig config;
    const auto r = col.iod(config, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_FALSE(r->empty());
    EXPECT_LE(r->size(), config.max_solutions);
    bool found = false;
    for (std::size_t i = 0; i < r->size(); ++i) {
      const HergetSolution& s = (*r)[i];
      // As in the refinement from perturbed ranges.
      if (relative(s.rho1, arc->rho1) < 1e-8 && relative(s.rho2, arc->rho2) < 1e-8) found = true;
      if (i > 0) {
        EXPECT_LE((*r)[i - 1].cost, s.cost);
        // Distinct: no two within the duplicate tolerance in both ranges.
        for (std::size_t k = 0; k < i; ++k) {
          const bool close1 = std::fabs(std::log((*r)[k].rho1) - std::log(s.rho1)) < config.dedup_tolerance;
          const bool close2 = std::fabs(std::log((*r)[k].rho2) - std::log(s.rho2)) < config.dedup_tolerance;
          EXPECT_FALSE(close1 && close2) << i << " " << k;
        }
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(HergetIod, ScanOfOnePoint) {
  const Columns col(kBelt);
  HergetConfig config;
  config.grid_points = 1;
  config.rho_min_au = 0.5;
  config.rho_max_au = 2.5;
  config.max_iterations = 0;
  const auto r = col.iod(config, std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().rho1, 1.5);
  EXPECT_EQ(r->front().rho2, 1.5);
  EXPECT_EQ(r->front().iterations, 0u);
  // Refined only below the threshold: a pair costing more is dropped.
  config.cost_threshold = r->front().cost;
  const auto none = col.iod(config, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  config.grid_points = 0;  // no grid either: the same single midpoint
  config.cost_threshold = 1000.0;
  const auto zero = col.iod(config, std::nullopt);
  ASSERT_TRUE(zero.ok());
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ(zero->front().rho1, 1.5);
}

// A three-value grid evaluated without refinement: every solution sits on
// grid values, whose middle one tells the spacing.
TEST(HergetIod, ScanGridSpacing) {
  const Columns col(kBelt);
  for (const bool log_grid : {true, false}) {
    HergetConfig config;
    config.grid_points = 3;
    config.rho_min_au = 0.5;
    config.rho_max_au = 2.5;
    config.log_grid = log_grid;
    config.max_iterations = 0;
    config.max_solutions = 9;
    config.dedup_tolerance = 0.0;  // nothing is a duplicate
    const double middle = log_grid ? std::sqrt(0.5 * 2.5) : 1.5;
    const auto r = col.iod(config, std::nullopt);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->empty());
    bool middle_seen = false;
    for (const HergetSolution& s : *r) {
      for (const double rho : {s.rho1, s.rho2}) {
        // The log grid's middle is exp of a mean of logarithms: a few
        // roundings from sqrt(0.5 * 2.5).
        const bool is_middle = std::fabs(rho - middle) < 1e-15;
        EXPECT_TRUE(rho == 0.5 || rho == 2.5 || is_middle) << log_grid << " " << rho;
        middle_seen = middle_seen || is_middle;
      }
      EXPECT_EQ(s.iterations, 0u);
    }
    EXPECT_TRUE(middle_seen) << log_grid;
  }
}

TEST(HergetIod, ScanWithoutCandidatesIsAnEmptyList) {
  const Columns col(kBelt);
  HergetConfig config;
  config.cost_threshold = 0.0;  // no cost is below it
  const auto r = col.iod(config, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Every grid pair failing is no error either.
  config.cost_threshold = 1000.0;
  config.lambert_max_iterations = 0;
  const auto failing = col.iod(config, std::nullopt);
  ASSERT_TRUE(failing.ok());
  EXPECT_TRUE(failing->empty());
  // With given ranges the same failure is the result.
  const auto given = col.iod(config, std::make_pair(kBelt.rho1, kBelt.rho2));
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().to_string(), "no positive real root for r₂");
}

// The scan's cost evaluations allocate nothing: the allocations of a scan
// do not grow with the number of grid points it evaluates.
TEST(HergetIod, ScanAllocatesNothingPerEvaluation) {
  const Columns col(kBelt);
  auto allocations = [&](std::uint32_t points) {
    HergetConfig config;
    config.grid_points = points;
    config.cost_threshold = 0.0;  // evaluations only, no refinement
    tarsel::testing::AllocationCounter counter;
    const auto r = col.iod(config, std::nullopt);
    EXPECT_TRUE(r.ok());
    return counter.count();
  };
  const std::size_t small = allocations(5);
  const std::size_t large = allocations(50);
  EXPECT_EQ(small, large);
  EXPECT_LT(large, 10u);  // the grid, the lines of sight and the lists, each once
}

HergetSolution solution(double rho1, double rho2, double cost) {
  HergetSolution s;
  s.rho1 = rho1;
  s.rho2 = rho2;
  s.cost = cost;
  return s;
}

TEST(SelectDistinctSolutions, Table) {
  struct Case {
    const char* name;
    std::vector<HergetSolution> in;
    std::vector<std::array<double, 3>> expected;  // rho1, rho2, cost
  };
  const Case cases[] = {
      // ln 1.05 = 0.0488 and ln 1.05 = 0.0488 (2.10 / 2.00): duplicates; the
      // lower cost stays.
      {"within 0.1 in both logarithms",
       {solution(1.00, 2.00, 2.0), solution(1.05, 2.10, 1.0)},
       {{1.05, 2.10, 1.0}}},
      // ln(2.30 / 2.00) = 0.14: distinct.
      {"0.14 apart in ln(rho2)",
       {solution(1.00, 2.00, 2.0), solution(1.00, 2.30, 1.0)},
       {{1.00, 2.30, 1.0}, {1.00, 2.00, 2.0}}},
      // B is removed by A; C, a duplicate of B but not of A, stays.
      {"a removed solution removes nothing",
       {solution(1.00, 1.0, 1.0), solution(1.07, 1.0, 2.0), solution(1.14, 1.0, 3.0)},
       {{1.00, 1.0, 1.0}, {1.14, 1.0, 3.0}}},
      {"equal costs keep their order",
       {solution(3.0, 1.0, 1.0), solution(1.0, 3.0, 1.0), solution(2.0, 2.0, 0.5)},
       {{2.0, 2.0, 0.5}, {3.0, 1.0, 1.0}, {1.0, 3.0, 1.0}}},
      {"at most max_solutions",
       {solution(1, 1, 6), solution(2, 1, 5), solution(3, 1, 4), solution(4, 1, 3), solution(5, 1, 2),
        solution(6, 1, 1)},
       {{6, 1, 1}, {5, 1, 2}, {4, 1, 3}, {3, 1, 4}, {2, 1, 5}}},
      {"a NaN cost sorts last",
       {solution(1, 1, std::numeric_limits<double>::quiet_NaN()), solution(4, 1, 3.0)},
       {{4, 1, 3.0}, {1, 1, std::numeric_limits<double>::quiet_NaN()}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<HergetSolution> s = c.in;
    select_distinct_solutions(s, HergetConfig{});
    ASSERT_EQ(s.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].rho1, c.expected[i][0]) << c.name << " " << i;
      EXPECT_EQ(s[i].rho2, c.expected[i][1]) << c.name << " " << i;
      if (std::isnan(c.expected[i][2])) {
        EXPECT_TRUE(std::isnan(s[i].cost)) << c.name << " " << i;
      } else {
        EXPECT_EQ(s[i].cost, c.expected[i][2]) << c.name << " " << i;
      }
    }
  }
}

}}  // namespace
}  // namespace morvek
