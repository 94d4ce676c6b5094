#include "morvek/systematic_ranging.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using Vec3 = std::array<double, 3>;
constexpr double kMuSun = 0.00029591220828411956;  // au^3/day^2, the Sun's (k^2)
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ArcRow {
  double t, ra, dec, ox, oy, oz, ovx, ovy, ovz;  // MJD TDB, rad, rad, au, au/day
};
struct ArcTruth {
  double x, y, z, vx, vy, vz;  // au, au/day at the reference epoch (the midpoint)
  double rho, rho_dot;         // au, au/day
};

// Made by morvek/ranging_arc_generator.py (two-body motion from Keplerian
// elements, observer on a circular 1 au orbit, geometric directions).
// NearEarth: a, e, i, node, peri (deg) = (1.3, 0.3, 12.0, 40.0, 0.0), mean anomaly at the reference epoch 6.0 rad.
constexpr ArcRow kNearEarthArc[] = {
    {60000, 1.9588525518137709, -0.15824979008727916, 0.99996301120199516, -0.0078912113113687576, -0.0034212588148206471, 0.00014795427989881387, 0.015782033436523894, 0.0068423488967672879},
    {60000.166666666664, 1.9629110675884798, -0.15455936724487304, 0.99998356047791603, -0.0052608435767853541, -0.0022808548333433914, 9.8636862244735337e-05, 0.015782357757879832, 0.0068424895072837291},
    {60000.333333333336, 1.966962740254584, -0.15087477602959687, 0.99999589011103363, -0.002630432599121177, -0.0011404321036961229, 4.9318633815400118e-05, 0.015782552351759748, 0.0068425738740559147},
    {60000.5, 1.9710075822707407, -0.1471962414400928, 1, 0, 0, -0, 0.015782617216564106, 0.0068426019963903602},
    {60000.666666666664, 1.9750456061904886, -0.14352398658169666, 0.99999589011103363, 0.002630432599121177, 0.0011404321036961229, -4.9318633815400118e-05, 0.015782552351759748, 0.0068425738740559147},
    {60000.833333333336, 1.9790768246562327, -0.13985823261728578, 0.99998356047791603, 0.0052608435767853541, 0.0022808548333433914, -9.8636862244735337e-05, 0.015782357757879832, 0.0068424895072837291},
    {60001, 1.9831012503933176, -0.13619919871931971, 0.99996301120199516, 0.0078912113113687576, 0.0034212588148206471, -0.00014795427989881387, 0.015782033436523894, 0.0068423488967672879},
};
constexpr ArcTruth kNearEarthTruth = {0.92212871259741902, 0.18407448830655831, -0.029634204170439021, -0.0052976234715783662, 0.015865966252485882, 0.01102970061929732, 0.20205331153898939, 0.0015035331678415614};
// MainBelt: a, e, i, node, peri (deg) = (2.7, 0.12, 8.0, 80.0, 30.0), mean anomaly at the reference epoch 4.64 rad.
constexpr ArcRow kMainBeltArc[] = {
    {60000, 0.15071411921291758, -0.1667502690715553, 0.99996301120199516, -0.0078912113113687576, -0.0034212588148206471, 0.00014795427989881387, 0.015782033436523894, 0.0068423488967672879},
    {60000.166666666664, 0.15010853424118575, -0.16701386940488241, 0.99998356047791603, -0.0052608435767853541, -0.0022808548333433914, 9.8636862244735337e-05, 0.015782357757879832, 0.0068424895072837291},
    {60000.333333333336, 0.1495019506229236, -0.1672768064417926, 0.99999589011103363, -0.002630432599121177, -0.0011404321036961229, 4.9318633815400118e-05, 0.015782552351759748, 0.0068425738740559147},
    {60000.5, 0.14889438723178525, -0.16753907077659314, 1, 0, 0, -0, 0.015782617216564106, 0.0068426019963903602},
    {60000.666666666664, 0.14828586299768612, -0.16780065302332586, 0.99999589011103363, 0.002630432599121177, 0.0011404321036961229, -4.9318633815400118e-05, 0.015782552351759748, 0.0068425738740559147},
    {60000.833333333336, 0.14767639690587533, -0.1680615438163521, 0.99998356047791603, 0.0052608435767853541, 0.0022808548333433914, -9.8636862244735337e-05, 0.015782357757879832, 0.0068424895072837291},
    {60001, 0.14706600799601913, -0.16832173381092866, 0.99996301120199516, 0.0078912113113687576, 0.0034212588148206471, -0.00014795427989881387, 0.015782033436523894, 0.0068423488967672879},
};
constexpr ArcTruth kMainBeltTruth = {2.7329756808940471, 0.25995421900634624, -0.29636765026596662, -0.0016000900403878231, 0.0090779505088010772, 0.0044457363358383411, 1.7772491920587714, -0.0021412135665218697};

struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> pos, vel;
  std::size_t size() const { return t.size(); }
};

template <std::size_t N>
Arc arc_of(const ArcRow (&rows)[N]) {
  Arc a;
  for (const ArcRow& r : rows) {
    a.t.push_back(r.t);
    a.ra.push_back(r.ra);
    a.dec.push_back(r.dec);
    a.pos.push_back({r.ox, r.oy, r.oz});
    a.vel.push_back({r.ovx, r.ovy, r.ovz});
  }
  return a;
}

// The first `count` observations only.
Arc head(const Arc& a, std::size_t count) {
  Arc h;
  h.ra.assign(a.ra.begin(), a.ra.begin() + count);
  h.dec.assign(a.dec.begin(), a.dec.begin() + count);
  h.t.assign(a.t.begin(), a.t.begin() + count);
  h.pos.assign(a.pos.begin(), a.pos.begin() + count);
  h.vel.assign(a.vel.begin(), a.vel.begin() + count);
  return h;
}

trelline::Result<SystematicRangingResult, IodError> run(const Arc& a, const SystematicRangingConfig& config,
                                                        double mu = kMuSun) {
  return systematic_ranging(a.ra, a.dec, a.t, mu, a.pos, a.vel, config);
}

// Both arcs' admissible extents end inside the coarse grid. The last fine
// range then sits exactly on the last admissible coarse node, whose
// interpolation interval reaches up to the inadmissible node above it: its
// bounds are NaN and that range is skipped, so the scans evaluate
// (n_rho_fine - 1) x n_rho_dot nodes.
std::uint64_t scanned_nodes(const SystematicRangingConfig& c) { return (c.n_rho_fine - 1) * c.n_rho_dot; }

// A coarser scan than the defaults for the tests that only need it to run.
SystematicRangingConfig small_config() {
  SystematicRangingConfig c;
  c.n_rho_fine = 5;
  c.n_rho_dot = 5;
  return c;
}

// The arcs and what their ranging must find.
struct Scenario {
  const char* name;
  Arc arc;
  ArcTruth truth;
};
std::vector<Scenario> scenarios() {
  return {{"near-Earth", arc_of(kNearEarthArc), kNearEarthTruth},
          {"main-belt", arc_of(kMainBeltArc), kMainBeltTruth}};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The fine range grid the scan used: the admissible extent of the coarse
// grid, split logarithmically into n_rho_fine - 1 cells.
double fine_log_step(const SystematicRangingResult& r, const SystematicRangingConfig& c) {
  double lo = kInf, hi = -kInf;
  for (std::size_t j = 0; j < r.region.rho.size(); ++j) {
    if (std::isnan(r.region.rho_dot_min[j])) continue;
    lo = std::min(lo, r.region.rho[j]);
    hi = std::max(hi, r.region.rho[j]);
  }
  return std::log(hi / lo) / static_cast<double>(c.n_rho_fine - 1);
}

// Noise-free arcs: the truth lies inside the admissible band at its range,
// and the cheapest node is the grid node next to the truth, its state close
// to the true one.
TEST(SystematicRanging, FindsTheTrueOrbitOfSyntheticArcs) {
  for (const Scenario& sc : scenarios()) {
    const SystematicRangingConfig config;
    const auto r = run(sc.arc, config);
    ASSERT_TRUE(r.ok()) << sc.name;
    const AdmissibleRegion& region = r->region;
    ASSERT_EQ(region.rho.size(), config.n_rho) << sc.name;
    EXPECT_GT(region.n_admissible, 0u) << sc.name;

    // The band at the true range, by linear interpolation on the coarse
    // grid as the scan does it.
    std::size_t k = 0;
    while (region.rho[k + 1] < sc.truth.rho) ++k;
    const double w = (sc.truth.rho - region.rho[k]) / (region.rho[k + 1] - region.rho[k]);
    const double lo = (1 - w) * region.rho_dot_min[k] + w * region.rho_dot_min[k + 1];
    const double hi = (1 - w) * region.rho_dot_max[k] + w * region.rho_dot_max[k + 1];
    EXPECT_LT(lo, sc.truth.rho_dot) << sc.name;
    EXPECT_GT(hi, sc.truth.rho_dot) << sc.name;
    // No exclusion configured.
    for (std::size_t j = 0; j < region.rho.size(); ++j) {
      EXPECT_TRUE(std::isnan(region.rho_dot_inner_min[j]) && std::isnan(region.rho_dot_inner_max[j])) << j;
    }

    EXPECT_EQ(r->n_nodes, scanned_nodes(config)) << sc.name;
    ASSERT_FALSE(r->candidates.empty()) << sc.name;
    const RangingCandidate& best = r->candidates.front();
    // Within one fine-grid cell of the truth in both coordinates: the cost
    // of a noise-free arc is smallest at the truth, and a cell is the
    // resolution of the scan.
    EXPECT_LE(std::fabs(std::log(best.rho / sc.truth.rho)), fine_log_step(*r, config)) << sc.name;
    const double rho_dot_cell = (hi - lo) / static_cast<double>(config.n_rho_dot - 1);
    EXPECT_LE(std::fabs(best.rho_dot - sc.truth.rho_dot), rho_dot_cell) << sc.name;

    // The state: off the truth along the line of sight by the range error,
    // and across it by much less (the refined angles fit the arc).
    const Vec3 dp{best.state.x - sc.truth.x, best.state.y - sc.truth.y, best.state.z - sc.truth.z};
    const Vec3 q = r->attributable.observer_position;
    Vec3 los{sc.truth.x - q[0], sc.truth.y - q[1], sc.truth.z - q[2]};
    for (double& v : los) v /= sc.truth.rho;
    const double along = dot(dp, los);
    const double across = std::sqrt(std::max(0.0, dot(dp, dp) - along * along));
    // Noise-free angles refined at a range one cell off still fit the arc
    // to below 1e-5 rad, at ranges below 2 au.
    EXPECT_NEAR(along, best.rho - sc.truth.rho, 1e-5) << sc.name;
    EXPECT_LT(across, 1e-5) << sc.name;
    // The velocity is off by the range-rate error along the line of sight
    // and by the range error times the angular rate across it; 1e-5 au/day
    // leaves room for the refined rates' small corrections.
    const Attributable& att = r->attributable;
    const double angular_rate = std::hypot(att.ra_rate * std::cos(att.dec), att.dec_rate);
    const Vec3 dv{best.state.vx - sc.truth.vx, best.state.vy - sc.truth.vy, best.state.vz - sc.truth.vz};
    EXPECT_LT(std::sqrt(dot(dv, dv)),
              std::fabs(best.rho_dot - sc.truth.rho_dot) + std::fabs(best.rho - sc.truth.rho) * angular_rate + 1e-5)
        << sc.name;

    EXPECT_EQ(best.state.t.mjd, 60000.5) << sc.name;
    EXPECT_EQ(best.state.t.scale, trelline::TimeScale::TDB) << sc.name;
    EXPECT_EQ(best.state.frame, trelline::Frame::ICRF) << sc.name;
    EXPECT_EQ(best.state.origin, trelline::Origin::sun()) << sc.name;
    for (std::size_t i = 1; i < r->candidates.size(); ++i) {
      EXPECT_LE(r->candidates[i - 1].cost, r->candidates[i].cost) << i;
    }
    for (const RangingCandidate& c : r->candidates) {
      EXPECT_EQ(c.cost_per_dof, c.cost / 10.0);  // 7 observations: 2n - 4 = 10
      EXPECT_LT(c.cost_per_dof, config.max_cost_per_dof);
    }
  }
}

// With an exclusion, every fine range with an inner interval gets samples
// on both sides of it; the true orbit (a = 1.3 au) is outside it.
TEST(SystematicRanging, ExclusionSplitsTheBand) {
  const Scenario sc = scenarios()[0];
  SystematicRangingConfig config;
  config.a_min = 1.0;
  const auto r = run(sc.arc, config);
  ASSERT_TRUE(r.ok());
  const AdmissibleRegion& region = r->region;
  std::size_t with_inner = 0;
  for (std::size_t j = 0; j < region.rho.size(); ++j) {
    if (std::isnan(region.rho_dot_inner_min[j])) {
      EXPECT_TRUE(std::isnan(region.rho_dot_inner_max[j])) << j;
      continue;
    }
    ++with_inner;
    EXPECT_LT(region.rho_dot_min[j], region.rho_dot_inner_min[j]) << j;
    EXPECT_LT(region.rho_dot_inner_min[j], region.rho_dot_inner_max[j]) << j;
    EXPECT_LT(region.rho_dot_inner_max[j], region.rho_dot_max[j]) << j;
  }
  EXPECT_GT(with_inner, 0u);
  std::size_t k = 0;
  while (region.rho[k + 1] < sc.truth.rho) ++k;
  const double w = (sc.truth.rho - region.rho[k]) / (region.rho[k + 1] - region.rho[k]);
  const double in_lo = (1 - w) * region.rho_dot_inner_min[k] + w * region.rho_dot_inner_min[k + 1];
  const double in_hi = (1 - w) * region.rho_dot_inner_max[k] + w * region.rho_dot_inner_max[k + 1];
  EXPECT_TRUE(sc.truth.rho_dot < in_lo || sc.truth.rho_dot > in_hi);

  // A single fine range in the middle of the extent: N samples split as
  // floor(N/2) + rest, at least one on each side.
  struct Case {
    std::uint64_t n_rho_dot, nodes;
  };
  for (const Case& c : {Case{50, 50}, Case{3, 3}, Case{2, 2}, Case{1, 2}, Case{0, 2}}) {
    SystematicRangingConfig one = config;
    one.n_rho_fine = 1;
    one.n_rho_dot = c.n_rho_dot;
    const auto ro = run(sc.arc, one);
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ(ro->n_nodes, c.nodes) << c.n_rho_dot;
  }
}

// The band ends are the range rates whose two-body energy is exactly that of
// a_max (0 when it is infinite), the inner ends those of a_min: checked by
// forming the node state of each end and its energy.
TEST(SystematicRanging, BandEndsLieOnTheEnergyBounds) {
  const Scenario sc = scenarios()[0];
  struct Case {
    std::optional<double> a_min;
    double a_max;
  };
  for (const Case& c : {Case{std::nullopt, kInf}, Case{std::nullopt, 2.0}, Case{1.0, 2.0}, Case{0.9, kInf}}) {
    SystematicRangingConfig config = small_config();
    config.a_min = c.a_min;
    config.a_max = c.a_max;
    const auto r = run(sc.arc, config);
    ASSERT_TRUE(r.ok());
    const Attributable& att = r->attributable;
    const double ca = std::cos(att.ra), sa = std::sin(att.ra), cd = std::cos(att.dec), sd = std::sin(att.dec);
    const Vec3 u{cd * ca, cd * sa, sd};
    const Vec3 u_a{-cd * sa, cd * ca, 0.0};
    const Vec3 u_d{-sd * ca, -sd * sa, cd};
    auto energy = [&](double rho, double rho_dot) {
      Vec3 p, v;
      for (int k = 0; k < 3; ++k) {
        p[k] = att.observer_position[k] + rho * u[k];
        v[k] = att.observer_velocity[k] + rho_dot * u[k] + rho * (att.ra_rate * u_a[k] + att.dec_rate * u_d[k]);
      }
      return 0.5 * dot(v, v) - kMuSun / std::sqrt(dot(p, p));
    };
    const double e_max = std::isinf(c.a_max) ? 0.0 : -kMuSun / (2.0 * c.a_max);
    std::size_t admissible = 0, inner = 0;
    const AdmissibleRegion& g = r->region;
    for (std::size_t j = 0; j < g.rho.size(); ++j) {
      if (std::isnan(g.rho_dot_min[j])) {
        EXPECT_TRUE(std::isnan(g.rho_dot_max[j]) && std::isnan(g.rho_dot_inner_min[j])) << j;
        continue;
      }
      ++admissible;
      // Terms of up to 1e-2 au^2/day^2 (the Sun's potential at small
      // range) cancel: a few ulps of them.
      EXPECT_NEAR(energy(g.rho[j], g.rho_dot_min[j]), e_max, 1e-16) << j;
      EXPECT_NEAR(energy(g.rho[j], g.rho_dot_max[j]), e_max, 1e-16) << j;
      if (std::isnan(g.rho_dot_inner_min[j])) continue;
      ++inner;
      const double e_min = -kMuSun / (2.0 * *c.a_min);
      EXPECT_NEAR(energy(g.rho[j], g.rho_dot_inner_min[j]), e_min, 1e-16) << j;  // as above
      EXPECT_NEAR(energy(g.rho[j], g.rho_dot_inner_max[j]), e_min, 1e-16) << j;
    }
    EXPECT_EQ(admissible, g.n_admissible);
    EXPECT_GT(admissible, 0u);
    EXPECT_EQ(inner > 0, c.a_min.has_value()) << c.a_max;
  }
}

// A single coarse node at the middle of the range bounds: its band serves
// every fine range, all of them at that range.
TEST(SystematicRanging, SingleCoarseNode) {
  const Scenario sc = scenarios()[0];
  for (const std::uint64_t n_rho : {0u, 1u}) {
    SystematicRangingConfig config = small_config();
    config.n_rho = n_rho;
    config.rho_min = 0.1;
    config.rho_max = 0.3;
    const auto r = run(sc.arc, config);
    ASSERT_TRUE(r.ok()) << n_rho;
    ASSERT_EQ(r->region.rho, std::vector<double>{0.2}) << n_rho;
    EXPECT_EQ(r->region.n_admissible, 1u);
    EXPECT_EQ(r->n_nodes, config.n_rho_fine * config.n_rho_dot);
    ASSERT_FALSE(r->candidates.empty());
    for (const RangingCandidate& c : r->candidates) {
      // exp(ln 0.2): one rounding of log and exp.
      EXPECT_NEAR(c.rho, 0.2, 1e-15);
      EXPECT_GE(c.rho_dot, r->region.rho_dot_min[0]);
      EXPECT_LE(c.rho_dot, r->region.rho_dot_max[0]);
    }
  }
}

// Two observations fit the four components exactly: one degree of freedom
// by convention, so the cost per degree of freedom is the cost.
TEST(SystematicRanging, TwoObservationsRun) {
  const Arc full = arc_of(kMainBeltArc);
  Arc two = head(full, 1);
  two.ra.push_back(full.ra.back());
  two.dec.push_back(full.dec.back());
  two.t.push_back(full.t.back());
  two.pos.push_back(full.pos.back());
  two.vel.push_back(full.vel.back());
  const auto r = run(two, small_config());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attributable.n_observations, 2u);
  ASSERT_FALSE(r->candidates.empty());
  for (const RangingCandidate& c : r->candidates) EXPECT_EQ(c.cost_per_dof, c.cost);
}

// Scans that run but find nothing succeed with an empty list.
TEST(SystematicRanging, EmptyScansSucceed) {
  const Arc arc = arc_of(kMainBeltArc);
  struct Case {
    const char* name;
    SystematicRangingConfig config;
    std::uint64_t nodes;
  };
  SystematicRangingConfig none_accepted = small_config();
  none_accepted.max_cost_per_dof = 0.0;
  SystematicRangingConfig nan_limit = small_config();
  nan_limit.max_cost_per_dof = std::numeric_limits<double>::quiet_NaN();
  SystematicRangingConfig no_fine = small_config();
  no_fine.n_rho_fine = 0;
  SystematicRangingConfig no_rates = small_config();
  no_rates.n_rho_dot = 0;
  const Case cases[] = {
      {"limit zero", none_accepted, scanned_nodes(none_accepted)},
      {"limit NaN", nan_limit, scanned_nodes(nan_limit)},
      {"no fine range", no_fine, 0},
      {"no range rate", no_rates, 0},
  };
  for (const Case& c : cases) {
    const auto r = run(arc, c.config);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(r->candidates.empty()) << c.name;
    EXPECT_EQ(r->n_nodes, c.nodes) << c.name;
  }
}

// The same sky turned about the pole so that the arc crosses RA = 0: the
// unwrapping of the attributable and the wrapped residuals make the scan
// find the same orbit, turned.
TEST(SystematicRanging, ArcAcrossRightAscensionZero) {
  const Arc arc = arc_of(kMainBeltArc);
  const double turn = -0.149;  // RA runs from 0.1507 to 0.1471 rad
  const double c = std::cos(turn), s = std::sin(turn);
  auto rotate = [&](const Vec3& v) { return Vec3{c * v[0] - s * v[1], s * v[0] + c * v[1], v[2]}; };
  Arc turned = arc;
  for (std::size_t i = 0; i < arc.size(); ++i) {
    turned.ra[i] = std::fmod(arc.ra[i] + turn + 2.0 * std::numbers::pi, 2.0 * std::numbers::pi);
    turned.pos[i] = rotate(arc.pos[i]);
    turned.vel[i] = rotate(arc.vel[i]);
  }
  ASSERT_LT(turned.ra.front(), 0.01);
  ASSERT_GT(turned.ra.back(), 6.27);
  const SystematicRangingConfig config = small_config();
  const auto a = run(arc, config);
  const auto b = run(turned, config);
  ASSERT_TRUE(a.ok() && b.ok());
  // The unwrapped fit reports the turned RA in [0, 2 pi); values near 2 pi
  // carry rounding of about 1e-15.
  EXPECT_NEAR(b->attributable.ra, a->attributable.ra + turn + 2.0 * std::numbers::pi, 1e-13);
  EXPECT_NEAR(b->attributable.ra_rate, a->attributable.ra_rate, 1e-13);  // the same rounding, over a 1-day arc
  ASSERT_EQ(a->candidates.size(), b->candidates.size());
  ASSERT_FALSE(a->candidates.empty());
  const RangingCandidate& x = a->candidates.front();
  const RangingCandidate& y = b->candidates.front();
  EXPECT_EQ(x.rho, y.rho);  // the same coarse grid and admissible extent
  // Band ends from the turned observer states: rounding of au/day values.
  EXPECT_NEAR(x.rho_dot, y.rho_dot, 1e-15);
  EXPECT_NEAR(x.cost, y.cost, 1e-3 * x.cost);  // a cost of ~1e-11 rad^2 from residuals near rounding
  const Vec3 p = rotate({x.state.x, x.state.y, x.state.z});
  const Vec3 v = rotate({x.state.vx, x.state.vy, x.state.vz});
  // The turned state: rounding of the rotation and of the refinement.
  EXPECT_NEAR(p[0], y.state.x, 1e-12);
  EXPECT_NEAR(p[1], y.state.y, 1e-12);
  EXPECT_NEAR(p[2], y.state.z, 1e-12);
  EXPECT_NEAR(v[0], y.state.vx, 1e-14);
  EXPECT_NEAR(v[1], y.state.vy, 1e-14);
  EXPECT_NEAR(v[2], y.state.vz, 1e-14);
}

// Partials of the predicted angles with respect to (RA, Dec, RA', Dec')
// against central differences of the same computation on values.
TEST(RangingJets, PartialsMatchCentralDifferences) {
  for (const Scenario& sc : scenarios()) {
    const auto att = Attributable::fit(sc.arc.ra, sc.arc.dec, sc.arc.t, sc.arc.pos, sc.arc.vel);
    ASSERT_TRUE(att);
    const std::array<double, 4> angles{att->ra, att->dec, att->ra_rate, att->dec_rate};
    for (const std::size_t i : {std::size_t{0}, std::size_t{6}}) {
      const double dt = sc.arc.t[i] - att->epoch.mjd;
      auto predict = [&](const std::array<double, 4>& p) {
        const auto node =
            ranging_node_state(att->observer_position, att->observer_velocity, p, sc.truth.rho, sc.truth.rho_dot,
                               kMuSun);
        const auto angles_at = predict_ranging_angles(node, dt, sc.arc.pos[i], kMuSun);
        EXPECT_TRUE(angles_at);
        return angles_at ? *angles_at : PredictedAngles{};
      };
      const PredictedAngles jet = predict(angles);
      for (int k = 0; k < 4; ++k) {
        // Steps of 1e-6 rad (rad/day): truncation error ~1e-12 and rounding
        // ~1e-16/1e-6 = 1e-10 on partials of order 1 (seen: below 3e-10).
        const double h = 1e-6;
        std::array<double, 4> up = angles, down = angles;
        up[k] += h;
        down[k] -= h;
        const PredictedAngles pu = predict(up), pd = predict(down);
        const double d_ra = (pu.ra.value() - pd.ra.value()) / (2 * h);
        const double d_dec = (pu.dec.value() - pd.dec.value()) / (2 * h);
        const double got_ra = jet.ra.c[RangingJet::grad_offset + k];
        const double got_dec = jet.dec.c[RangingJet::grad_offset + k];
        EXPECT_NEAR(got_ra, d_ra, 1e-8 * std::max(1.0, std::fabs(d_ra))) << sc.name << " " << i << " " << k;
        EXPECT_NEAR(got_dec, d_dec, 1e-8 * std::max(1.0, std::fabs(d_dec))) << sc.name << " " << i << " " << k;
      }
    }
  }
}

// The node scan allocates nothing per node: a scan of eight times as many
// nodes makes exactly as many allocations (none accepted, so the candidate
// list stays empty).
TEST(SystematicRanging, NodeScanDoesNotAllocatePerNode) {
  const Arc arc = arc_of(kNearEarthArc);
  auto allocations = [&](std::uint64_t n_rho_dot) {
    SystematicRangingConfig config;
    config.n_rho_fine = 10;
    config.n_rho_dot = n_rho_dot;
    config.max_cost_per_dof = 0.0;
    tarsel::testing::AllocationCounter counter;
    const auto r = run(arc, config);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->n_nodes, scanned_nodes(config));
    return counter.count();
  };
  EXPECT_EQ(allocations(5), allocations(40));
}

TEST(GridBuilders, EndsExactInteriorByFormula) {
  struct Case {
    const char* name;
    std::vector<double> got, expected;
  };
  const Case cases[] = {
      {"linspace(2, 0.3, 0.7)", linspace(2, 0.3, 0.7), {0.3, 0.7}},
      // Quarter steps of a span of -2 are exact.
      {"linspace(5, 3, 1)", linspace(5, 3.0, 1.0), {3.0, 2.5, 2.0, 1.5, 1.0}},
      {"linspace(1, 0.2, 0.6)", linspace(1, 0.2, 0.6), {0.4}},
      {"linspace(0, 1, 2)", linspace(0, 1.0, 2.0), {}},
      {"logspace(2, 0.001, 200)", logspace(2, 0.001, 200.0), {0.001, 200.0}},
      {"logspace(1, 1, 3)", logspace(1, 1.0, 3.0), {2.0}},
      {"logspace(0, 1, 3)", logspace(0, 1.0, 3.0), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // exp(ln 100 / 2) is 10 up to the rounding of log and exp; the ends are
  // copied, not computed.
  const auto three = logspace(3, 1.0, 100.0);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], 1.0);
  EXPECT_NEAR(three[1], 10.0, 1e-14);
  EXPECT_EQ(three[2], 100.0);
  const auto down = logspace(3, 100.0, 1.0);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_EQ(down[0], 100.0);
  EXPECT_NEAR(down[1], 10.0, 1e-14);  // as above
  EXPECT_EQ(down[2], 1.0);

  // Ends that the formula would not reproduce exactly, and the spacing.
  const auto lin = linspace(7, 0.1, 0.7);
  EXPECT_EQ(lin.front(), 0.1);
  EXPECT_EQ(lin.back(), 0.7);
  for (std::size_t i = 1; i < lin.size(); ++i) {
    EXPECT_NEAR(lin[i] - lin[i - 1], 0.1, 1e-15) << i;  // rounding of values below 1
  }
  const auto log = logspace(200, 0.001, 200.0);
  EXPECT_EQ(log.front(), 0.001);
  EXPECT_EQ(log.back(), 200.0);
  const double ratio = std::pow(200.0 / 0.001, 1.0 / 199.0);
  for (std::size_t i = 1; i < log.size(); ++i) {
    // exp of arguments up to |ln 0.001| ~ 7: a few ulps of relative error.
    EXPECT_NEAR(log[i] / log[i - 1], ratio, 1e-13) << i;
  }
  const auto desc = linspace(4, 1.0, -0.5);
  EXPECT_EQ(desc, (std::vector<double>{1.0, 0.5, 0.0, -0.5}));
}

TEST(WrapAngle, ReducesToHalfOpenInterval) {
  const double two_pi = 2.0 * std::numbers::pi;
  struct Case {
    double x, expected;
  };
  const Case cases[] = {
      // Observed 0.01 rad against predicted 6.27 rad: about 0.0232 rad.
      {0.01 - 6.27, 0.01 - 6.27 + two_pi},
      {6.27 - 0.01, 6.27 - 0.01 - two_pi},
      {0.0, 0.0},
      {std::numbers::pi, std::numbers::pi},
      {-std::numbers::pi, std::numbers::pi},
      {3.5, 3.5 - two_pi},
      {-3.5, two_pi - 3.5},
      {1.0 + 2.0 * two_pi, 1.0},
  };
  for (const Case& c : cases) {
    // fmod is exact; only the single addition or subtraction of 2 pi rounds.
    EXPECT_NEAR(wrap_angle(c.x), c.expected, 4e-15) << c.x;
  }
  EXPECT_NEAR(wrap_angle(0.01 - 6.27), 0.0232, 5e-5);  // the value quoted to four digits
}

// Sample counts per fine range: one band of N without an exclusion, two
// bands around it (lower first) with one, never none on either side.
TEST(SampleRhoDot, BandCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint64_t n;
    bool exclusion;
    std::uint64_t lower, upper;  // samples per band; upper unused without exclusion
    int n_bands;
  };
  const Case cases[] = {
      {50, true, 25, 25, 2}, {51, true, 25, 26, 2}, {4, true, 2, 2, 2}, {3, true, 1, 2, 2},
      {2, true, 1, 1, 2},    {1, true, 1, 1, 2},    {0, true, 1, 1, 2}, {50, false, 50, 0, 1},
      {1, false, 1, 0, 1},   {0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto s = c.exclusion ? sample_rho_dot(-2.0, 2.0, -1.0, 1.0, c.n) : sample_rho_dot(-2.0, 2.0, nan, 1.0, c.n);
    ASSERT_EQ(s.n_bands, c.n_bands) << c.n << " " << c.exclusion;
    if (c.n_bands >= 1) {
      EXPECT_EQ(s.bands[0].count, c.lower) << c.n;
    }
    if (c.n_bands == 2) {
      EXPECT_EQ(s.bands[1].count, c.upper) << c.n;
    }
    EXPECT_EQ(s.size(), c.lower + (c.n_bands == 2 ? c.upper : 0)) << c.n;
  }
  // Where the samples fall: ends of each band, or its midpoint alone.
  const auto two = sample_rho_dot(-2.0, 2.0, -1.0, 1.0, 50);
  EXPECT_EQ(two.bands[0].at(0), -2.0);
  EXPECT_EQ(two.bands[0].at(24), -1.0);
  EXPECT_EQ(two.bands[1].at(0), 1.0);
  EXPECT_EQ(two.bands[1].at(24), 2.0);
  const auto three = sample_rho_dot(-2.0, 2.0, -1.0, 1.0, 3);
  EXPECT_EQ(three.bands[0].at(0), -1.5);
  EXPECT_EQ(three.bands[1].at(0), 1.0);
  EXPECT_EQ(three.bands[1].at(1), 2.0);
  const auto one = sample_rho_dot(-2.0, 3.0, nan, nan, 1);
  EXPECT_EQ(one.bands[0].at(0), 0.5);
  // The inner interval counts as absent when either end is NaN.
  EXPECT_EQ(sample_rho_dot(-2.0, 2.0, -1.0, nan, 7).n_bands, 1);
}

TEST(SortCandidates, AscendingCostEqualCostsKeepTheirOrder) {
  std::vector<RangingCandidate> c(6);
  const double costs[] = {3.0, 1.0, 2.0, 1.0, 3.0, 1.0};
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i].cost = costs[i];
    c[i].rho = static_cast<double>(i);  // the evaluation order
  }
  sort_candidates(c);
  const double order[] = {1.0, 3.0, 5.0, 2.0, 0.0, 4.0};
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].rho, order[i]) << i;
}

TEST(SystematicRanging, RefusedArcs) {
  const Arc arc = arc_of(kMainBeltArc);  // one day
  struct Case {
    const char* name;
    Arc arc;
    SystematicRangingConfig config;
    IodError::Kind kind;
    std::string message;
  };
  const std::string no_root = "no positive real root for r\u2082";
  auto with = [](auto change) {
    SystematicRangingConfig c = small_config();
    change(c);
    return c;
  };
  Arc same_epoch = head(arc, 3);
  for (double& t : same_epoch.t) t = 60000.0;
  const Case cases[] = {
      {"no observation", head(arc, 0), small_config(), IodError::Kind::TooFewObservations,
       "need at least 3 observations, got 0"},
      {"one observation", head(arc, 1), small_config(), IodError::Kind::TooFewObservations,
       "need at least 3 observations, got 1"},
      {"arc a little longer than the limit", arc, with([](auto& c) { c.max_arc_days = 1.0 - 1e-9; }),
       IodError::Kind::NoPositiveRoot, no_root},
      {"all epochs equal", same_epoch, small_config(), IodError::Kind::NoPositiveRoot, no_root},
      {"a_min zero", arc, with([](auto& c) { c.a_min = 0.0; }), IodError::Kind::NoPositiveRoot, no_root},
      {"a_min negative", arc, with([](auto& c) { c.a_min = -1.0; }), IodError::Kind::NoPositiveRoot, no_root},
      {"a_min infinite", arc, with([](auto& c) { c.a_min = kInf; }), IodError::Kind::NoPositiveRoot, no_root},
      {"a_min NaN", arc, with([](auto& c) { c.a_min = std::numeric_limits<double>::quiet_NaN(); }),
       IodError::Kind::NoPositiveRoot, no_root},
      {"a_min equal to a_max", arc, with([](auto& c) { c.a_min = 100.0; }), IodError::Kind::NoPositiveRoot,
       no_root},
      {"a_min above a_max", arc, with([](auto& c) { c.a_min = 150.0; }), IodError::Kind::NoPositiveRoot, no_root},
      {"no admissible node", arc, with([](auto& c) { c.a_max = 1e-3; }), IodError::Kind::NoPositiveRoot, no_root},
  };
  for (const Case& c : cases) {
    const auto r = run(c.arc, c.config);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

TEST(SystematicRanging, ArcOfExactlyTheLimitIsAccepted) {
  SystematicRangingConfig c = small_config();
  c.max_arc_days = 1.0;  // the arc spans 60000 to 60001 exactly
  const auto r = run(arc_of(kMainBeltArc), c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attributable.arc_days, 1.0);
  EXPECT_FALSE(r->candidates.empty());
}

TEST(SystematicRanging, UnequalLengthsAreAProgrammingError) {
  Arc a = arc_of(kMainBeltArc);
  a.pos.pop_back();
  EXPECT_THROW((void)run(a, small_config()), trelline::FatalError);
}
}}  // namespace
}  // namespace morvek
