#include "morvek/iod/driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "morvek/iod/attempt.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

namespace { namespace TARSEL_UNITY_ID {

using trelline::CartesianCoordinates;
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;
constexpr double kMuSun = 0.00029591220828411956;

std::vector<IndexList> groups(std::initializer_list<IndexList> g) { return std::vector<IndexList>(g); }

// ---------------------------------------------------------------------------
// Apparitions

struct Track {
  std::vector<double> t, ra, dec;
};

// Observations at `epochs`, alternating between two right ascensions 0.001
// rad apart, so that pairs of equal epoch spacing score exactly alike.
Track slow_track(const std::vector<double>& epochs) {
  Track tr;
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    tr.t.push_back(epochs[k]);
    tr.ra.push_back(k % 2 == 0 ? 1.0 : 1.001);
    tr.dec.push_back(0.2);
  }
  return tr;
}

TEST(SplitApparitions, GroupsAndOrder) {
  struct Case {
    const char* name;
    std::vector<double> epochs;
    std::optional<double> gap;
    std::optional<std::vector<IndexList>> expected;
  };
  const Case cases[] = {
      // Equal scores: the later group is best.
      {"two apparitions", {0, 10, 200, 210}, 90.0, groups({{2, 3}, {0, 1}})},
      {"no gap: one piece", {0, 10, 200, 210}, std::nullopt, std::nullopt},
      {"gap wider than every step", {0, 10, 200, 210}, 200.0, std::nullopt},
      {"a step equal to the gap does not split", {0, 10, 100}, 90.0, std::nullopt},
      {"just above the gap splits", {0, 10, 100.000001}, 90.0, groups({{0, 1}, {2}})},
      // Three equal scores: the last is best, the others by mid-epoch distance.
      {"three equal scores", {0, 10, 100, 110, 300, 310}, 50.0, groups({{4, 5}, {2, 3}, {0, 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Track tr = slow_track(c.epochs);
    EXPECT_EQ(split_apparitions(tr.t, tr.ra, tr.dec, c.gap), c.expected);
  }
}

TEST(SplitApparitions, BestScoreFirstThenEqualDistancesInArcOrder) {
  // The middle group spans 30 days, the outer ones 10: the middle one is
  // best and the outer ones lie 200 days either side of it.
  const Track tr = slow_track({0, 10, 190, 220, 400, 410});
  EXPECT_EQ(split_apparitions(tr.t, tr.ra, tr.dec, 50.0), groups({{2, 3}, {0, 1}, {4, 5}}));
  // A faster middle group loses to the last of the equal outer ones.
  Track fast = tr;
  fast.ra[3] = fast.ra[2] + 2.0;
  EXPECT_EQ(split_apparitions(fast.t, fast.ra, fast.dec, 50.0), groups({{4, 5}, {2, 3}, {0, 1}}));
}

// ---------------------------------------------------------------------------
// Window choice

TEST(ChooseIodWindow, Table) {
  IodSettings s;  // max_iod_arc_days 30
  // 40 observations every 5 days over 195 days, then two a year later; the
  // fourth one (day 15) is thrown 1 rad off the track, so it and the one
  // before it move faster than 10 deg/day.
  Track long_arc = slow_track({});
  for (int j = 0; j < 40; ++j) {
    long_arc.t.push_back(5.0 * j);
    long_arc.ra.push_back(1.0 + 0.002 * j);
    long_arc.dec.push_back(0.1);
  }
  long_arc.dec[3] += 1.0;
  for (const double t : {560.0, 561.0}) {
    long_arc.t.push_back(t);
    long_arc.ra.push_back(2.0);
    long_arc.dec.push_back(0.1);
  }
  const auto apparitions = split_apparitions(long_arc.t, long_arc.ra, long_arc.dec, 90.0);
  ASSERT_TRUE(apparitions);
  ASSERT_EQ(apparitions->size(), 2u);
  ASSERT_EQ(apparitions->front().size(), 40u);
  const double span = 561.0;

  // Span above the limit: the densest 30-day run (days 0..30) less its fast movers.
  EXPECT_EQ(choose_iod_window(long_arc.ra, long_arc.dec, long_arc.t, apparitions, span, s),
            (IndexList{0, 1, 4, 5, 6}));
  // Span within the limit: the slow movers of the whole best apparition.
  IodSettings wide = s;
  wide.max_iod_arc_days = 1000.0;
  IndexList slow_g0;
  for (std::size_t k = 0; k < 40; ++k) {
    if (k != 2 && k != 3) slow_g0.push_back(k);
  }
  EXPECT_EQ(choose_iod_window(long_arc.ra, long_arc.dec, long_arc.t, apparitions, span, wide), slow_g0);

  // Every observation of the best apparition fast: the apparition itself
  // (span within the limit) or its densest run (span above it).
  Track fast = long_arc;
  for (std::size_t k = 0; k < 40; ++k) fast.dec[k] = 0.1 + (k % 2 == 0 ? 0.0 : 1.0);
  const auto fast_apparitions = split_apparitions(fast.t, fast.ra, fast.dec, 90.0);
  ASSERT_TRUE(fast_apparitions);
  ASSERT_EQ(fast_apparitions->front().size(), 40u);
  EXPECT_EQ(choose_iod_window(fast.ra, fast.dec, fast.t, fast_apparitions, span, wide), fast_apparitions->front());
  EXPECT_EQ(choose_iod_window(fast.ra, fast.dec, fast.t, fast_apparitions, span, s),
            (IndexList{0, 1, 2, 3, 4, 5, 6}));

  // A densest run of two: no window.
  const Track sparse = slow_track({0, 40, 50, 200, 210, 220});
  const auto sparse_apparitions = split_apparitions(sparse.t, sparse.ra, sparse.dec, 100.0);
  ASSERT_TRUE(sparse_apparitions);
  EXPECT_EQ(sparse_apparitions->front(), (IndexList{0, 1, 2}));
  EXPECT_EQ(choose_iod_window(sparse.ra, sparse.dec, sparse.t, sparse_apparitions, 220.0, s), std::nullopt);
}

TEST(ChooseIodWindow, WithoutUsableApparitionTheSlowMoversOfTheArc) {
  IodSettings s;
  // No apparitions: all slow, then all faster than 10 deg/day.
  const Track slow = slow_track({0, 1, 2, 3});
  EXPECT_EQ(choose_iod_window(slow.ra, slow.dec, slow.t, std::nullopt, 3.0, s), (IndexList{0, 1, 2, 3}));
  Track fast = slow;
  for (std::size_t k = 0; k < fast.ra.size(); ++k) fast.ra[k] = 0.3 * static_cast<double>(k);
  EXPECT_EQ(choose_iod_window(fast.ra, fast.dec, fast.t, std::nullopt, 3.0, s), std::nullopt);
  // A best apparition of two: the slow movers of the whole arc.
  const Track pairs = slow_track({0, 1, 200, 201});
  const auto apparitions = split_apparitions(pairs.t, pairs.ra, pairs.dec, 90.0);
  ASSERT_TRUE(apparitions);
  EXPECT_EQ(choose_iod_window(pairs.ra, pairs.dec, pairs.t, apparitions, 201.0, s), (IndexList{0, 1, 2, 3}));
}

TEST(GatherByIndex, CopiesInIndexOrder) {
  const std::vector<double> column{10.0, 11.0, 12.0, 13.0};
  const std::vector<std::size_t> idx{3, 1, 1};
  EXPECT_EQ(gather_by_index<double>(column, idx), (std::vector<double>{13.0, 11.0, 11.0}));
  const std::vector<std::size_t> outside{4};
  EXPECT_THROW((void)gather_by_index<double>(column, outside), trelline::FatalError);
}

// ---------------------------------------------------------------------------
// Synthetic arcs: Keplerian truth (Newton on Kepler's equation, independent
// of the universal-variable propagators), the Earth's geocentre as observer,
// geometric directions.

struct Elements {
  double a, e, i, node, argp, nu0;  // au, -, deg, deg, deg, deg at t0
};

struct Truth {
  Elements el;
  double t0;
  double mean_anomaly_at(double t) const {
    const double e = el.e;
    const double nu = el.nu0 * kDeg;
    const double ecc_anomaly = 2.0 * std::atan(std::sqrt((1.0 - e) / (1.0 + e)) * std::tan(nu / 2.0));
    const double m0 = ecc_anomaly - e * std::sin(ecc_anomaly);
    return m0 + std::sqrt(kMuSun / (el.a * el.a * el.a)) * (t - t0);
  }
  // Heliocentric ICRF position and velocity (au, au/day).
  std::array<double, 6> state(double t) const {
    const double e = el.e, a = el.a;
    const double m = mean_anomaly_at(t);
    double ea = e < 0.8 ? m : (m >= 0 ? std::numbers::pi : -std::numbers::pi);
    for (int it = 0; it < 200; ++it) {
      const double d = (ea - e * std::sin(ea) - m) / (1.0 - e * std::cos(ea));
      ea -= d;
      if (std::abs(d) < 1e-15) break;
    }
    const double b = a * std::sqrt(1.0 - e * e);
    const double n = std::sqrt(kMuSun / (a * a * a));
    const double edot = n / (1.0 - e * std::cos(ea));
    const double xp = a * (std::cos(ea) - e), yp = b * std::sin(ea);
    const double vxp = -a * std::sin(ea) * edot, vyp = b * std::cos(ea) * edot;
    const double cn = std::cos(el.node * kDeg), sn = std::sin(el.node * kDeg);
    const double ci = std::cos(el.i * kDeg), si = std::sin(el.i * kDeg);
    const double cw = std::cos(el.argp * kDeg), sw = std::sin(el.argp * kDeg);
    const double px = cn * cw - sn * sw * ci, py = sn * cw + cn * sw * ci, pz = sw * si;
    const double qx = -cn * sw - sn * cw * ci, qy = -sn * sw + cn * cw * ci, qz = cw * si;
    const auto to_icrf = [](double x, double y, double z) {
      return std::array<double, 3>{x, kCosEps * y - kSinEps * z, kSinEps * y + kCosEps * z};
    };
    const auto r = to_icrf(xp * px + yp * qx, xp * py + yp * qy, xp * pz + yp * qz);
    const auto v = to_icrf(vxp * px + vyp * qx, vxp * py + vyp * qy, vxp * pz + vyp * qz);
    return {r[0], r[1], r[2], v[0], v[1], v[2]};
  }
};

CartesianCoordinates bary(const trelline::Origin& body, double t) {
  auto s = trelline::relative_origin_state(*trelline::ephemeris_fixture::store().spk, body, trelline::Origin::ssb(),
                                           trelline::Epoch::from_mjd_tdb(t), trelline::Frame::ICRF);
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
  return s.value();
}

// The Earth's heliocentric ecliptic longitude (deg) at t.
double earth_longitude_deg(double t) {
  const auto e = bary(trelline::Origin::earth(), t), s = bary(trelline::Origin::sun(), t);
  const double x = e.x - s.x, y = e.y - s.y, z = e.z - s.z;
  return std::atan2(kCosEps * y + kSinEps * z, x) / kDeg;
}

struct SyntheticArc {
  std::vector<FitObservation> obs;
  std::vector<trelline::Observer> observers;
};

SyntheticArc make_arc(const Truth& truth, const std::vector<double>& epochs) {
  SyntheticArc arc;
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    const double t = epochs[k];
    const auto helio = truth.state(t);
    const auto sun = bary(trelline::Origin::sun(), t);
    const auto earth = bary(trelline::Origin::earth(), t);
    const double dx = helio[0] + sun.x - earth.x, dy = helio[1] + sun.y - earth.y, dz = helio[2] + sun.z - earth.z;
    double ra = std::atan2(dy, dx);
    if (ra < 0) ra += 2.0 * std::numbers::pi;
    const double dec = std::atan2(dz, std::hypot(dx, dy));
    OpticalPayload payload;
    payload.reported_sigmas = std::pair{0.5, 0.5};
    payload.station = "500";
    payload.ra = ra;
    payload.dec = dec;
    FitObservation o;
    o.kind = payload;
    o.obs_id = "obs" + std::to_string(k);
    o.epoch = trelline::Epoch::from_mjd_tdb(t);
    arc.obs.push_back(o);
    arc.observers.push_back(trelline::Observer{.night = std::nullopt, .coordinates = earth, .code = {'5', '0', '0'}});
  }
  return arc;
}

// Elements placed so that the object's heliocentric longitude at t0 is the
// Earth's plus `lead_deg`: observable, not behind the Sun.
Truth place(double a, double e, double i, double argp, double nu0, double t0, double lead_deg) {
  const double node = earth_longitude_deg(t0) + lead_deg - argp - nu0;
  return Truth{{a, e, i, node, argp, nu0}, t0};
}

double position_error(const CartesianCoordinates& seed, const Truth& truth) {
  EXPECT_EQ(seed.origin, trelline::Origin::sun());
  const auto s = truth.state(seed.t.mjd_tdb());
  const double d = std::hypot(seed.x - s[0], seed.y - s[1], seed.z - s[2]);
  return d / std::hypot(s[0], s[1], s[2]);
}

const std::vector<double> kNights{0.0, 0.03, 0.06, 7.0, 7.03, 14.0, 14.03, 21.0, 21.03};

std::vector<double> shifted(const std::vector<double>& rel, double t0) {
  std::vector<double> out;
  for (const double x : rel) out.push_back(t0 + x);
  return out;
}

TEST(RunIod, RecoversNoiselessOrbits) {
  const double t0 = 58000.0;
  struct Case {
    const char* name;
    Truth truth;
  };
  const Case cases[] = {
      {"near-Earth", place(1.6, 0.35, 12.0, 70.0, 100.0, t0, 5.0)},
      {"main belt", place(2.6, 0.12, 8.0, 30.0, 50.0, t0, 0.0)},
      {"near-parabolic", place(360.0, 0.995, 40.0, 120.0, -30.0, t0, -10.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyntheticArc arc = make_arc(c.truth, shifted(kNights, t0));
    const auto r = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), ODConfig{});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const IodOutcome& o = r.value();
    EXPECT_EQ(o.refinement, RefinementStatus::Refined);
    EXPECT_TRUE(o.converged);
    EXPECT_FALSE(o.apparitions);
    EXPECT_FALSE(o.coorbital);
    // Noiseless two-body data fitted by a two-body refinement to a step of
    // 1e-9: what is left is the conditioning of a three-week arc.
    EXPECT_LT(position_error(o.state, c.truth), 1e-6);
  }
}

TEST(RunIod, WeightsComeFromTheConfiguredWeighting) {
  // Without a weighting the reported 0.5" sigmas weight the observations; a
  // 2" floor must multiply the seed's covariance by (2 / 0.5)^2 = 16.
  const double t0 = 58000.0;
  const Truth truth = place(2.6, 0.12, 8.0, 30.0, 50.0, t0, 0.0);
  const SyntheticArc arc = make_arc(truth, shifted(kNights, t0));
  const auto& eph = trelline::ephemeris_fixture::store();
  const auto reported = run_iod(arc.obs, arc.observers, eph, ODConfig{});
  ODConfig floored;
  floored.weighting = WeightingConfig{};
  floored.weighting->default_sigma_arcsec = 2.0;
  floored.weighting->sigma_policy = SigmaPolicy::Floor;
  const auto raised = run_iod(arc.obs, arc.observers, eph, floored);
  ASSERT_TRUE(reported.ok() && raised.ok());
  ASSERT_TRUE(reported.value().covariance && raised.value().covariance);
  const auto& a = *reported.value().covariance;
  const auto& b = *raised.value().covariance;
  for (int i = 0; i < 6; ++i) {
    // Both normal matrices are built at states that agree to the
    // refinement's tolerance; the ratio is otherwise exact.
    EXPECT_NEAR(b[i][i] / a[i][i], 16.0, 1e-6) << i;
  }
}

TEST(RunIod, TripletOfAWindowRefersToInputIndices) {
  // A short first apparition (three observations within an hour) and a
  // three-week second one that scores best: the attempt works on the second.
  const double t0 = 58000.0;
  const Truth truth = place(2.6, 0.12, 8.0, 30.0, 50.0, t0, 0.0);
  std::vector<double> epochs{t0 - 400.0, t0 - 399.98, t0 - 399.96};
  for (const double t : shifted(kNights, t0)) epochs.push_back(t);
  const SyntheticArc arc = make_arc(truth, epochs);
  const auto r = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), ODConfig{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const IodOutcome& o = r.value();
  const IndexList second{3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(o.apparitions);
  EXPECT_EQ(*o.apparitions, groups({second, {0, 1, 2}}));
  EXPECT_EQ(o.window, second);
  EXPECT_LT(position_error(o.state, truth), 1e-6);  // as for the single-apparition arcs

  // The same attempt made directly on the window's columns gives the
  // triplet in window positions; the driver reports it shifted to the input.
  std::vector<double> ra, dec, t;
  std::vector<Vec3> p, v;
  std::vector<std::optional<std::array<double, 3>>> cov;
  for (const std::size_t k : second) {
    ra.push_back(arc.obs[k].ra());
    dec.push_back(arc.obs[k].dec());
    t.push_back(arc.obs[k].epoch.mjd_tdb());
    const auto sun = bary(trelline::Origin::sun(), t.back());
    const auto& e = arc.observers[k].coordinates;
    p.push_back({e.x - sun.x, e.y - sun.y, e.z - sun.z});
    v.push_back({e.vx - sun.vx, e.vy - sun.vy, e.vz - sun.vz});
    const double s = 0.5 * 4.84813681109536e-06;
    cov.push_back(std::array<double, 3>{s * s, 0.0, s * s});
  }
  const auto direct = try_origin(IodColumnsView{ra, dec, t, p, v, cov}, ODConfig{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  EXPECT_EQ(o.method, direct.value().method);
  EXPECT_EQ(o.candidate, direct.value().state);
  ASSERT_EQ(o.triplet.has_value(), direct.value().triplet.has_value());
  if (o.triplet) {
    const auto& w = *direct.value().triplet;
    EXPECT_EQ(*o.triplet, (std::array<std::size_t, 3>{w[0] + 3, w[1] + 3, w[2] + 3}));
  }
}

TEST(RunIod, CoorbitalArcIsSeededByConstrainedRanging) {
  // An object on the Earth's period, 15 deg ahead of it with e = 0.15, seen
  // in three apparitions four months apart: it keeps its offset from the
  // opposition point while the observer goes round the Sun.
  const double t0 = 58000.0;
  const Truth truth = place(1.0, 0.03, 8.0, 40.0, 60.0, t0, 15.0);
  std::vector<double> epochs;
  for (const double start : {0.0, 120.0, 240.0}) {
    for (const double d : {0.0, 2.0, 4.0, 6.0, 8.0}) epochs.push_back(t0 + start + d);
  }
  const SyntheticArc arc = make_arc(truth, epochs);
  const auto r = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), ODConfig{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const IodOutcome& o = r.value();
  ASSERT_TRUE(o.coorbital);
  EXPECT_EQ(o.method, IodMethod::CoorbitalRanging);
  EXPECT_EQ(o.coorbital->apparition_count, 3u);
  EXPECT_FALSE(o.triplet);
  ASSERT_TRUE(o.apparitions);
  EXPECT_EQ(o.window, o.apparitions->front());
  EXPECT_EQ(o.refinement, RefinementStatus::Refined);
  EXPECT_LT(position_error(o.state, truth), 1e-6);  // as for the single-apparition arcs

  // The seed is heliocentric whatever centre the attempts would use.
  ODConfig earth_centred;
  earth_centred.iod.origin = trelline::Origin::earth();
  const auto e = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), earth_centred);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(e.value().method, IodMethod::CoorbitalRanging);
  EXPECT_EQ(e.value().state.origin, trelline::Origin::sun());

  // Without the test, or with more apparitions required than there are, the
  // ordinary search runs.
  ODConfig off;
  off.iod.coorbital_enabled = false;
  ODConfig four;
  four.iod.coorbital_min_apparitions = 4;
  // A detection whose constrained ranging finds nothing (an empty
  // semi-major-axis window) is no error either.
  ODConfig far;
  far.iod.coorbital_a_min_au = 1.03;
  far.iod.coorbital_a_max_au = 0.97;
  for (const ODConfig& config : {off, four, far}) {
    const auto ordinary = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), config);
    ASSERT_TRUE(ordinary.ok()) << ordinary.error().to_string();
    EXPECT_FALSE(ordinary.value().coorbital);
    EXPECT_NE(ordinary.value().method, IodMethod::CoorbitalRanging);
  }
}

// ---------------------------------------------------------------------------
// Refusals

SyntheticArc short_arc(std::size_t n) {
  const double t0 = 58000.0;
  const Truth truth = place(2.6, 0.12, 8.0, 30.0, 50.0, t0, 0.0);
  std::vector<double> epochs;
  for (std::size_t k = 0; k < n; ++k) epochs.push_back(t0 + static_cast<double>(k));
  return make_arc(truth, epochs);
}

TEST(RunIod, TooFewObservations) {
  const SyntheticArc arc = short_arc(2);
  const auto r = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), ODConfig{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IodError::Kind::TooFewObservations);
  EXPECT_EQ(r.error().to_string(), "need at least 3 observations, got 2");
}

TEST(RunIod, AttemptErrorsPassThroughUnchanged) {
  const SyntheticArc arc = short_arc(5);
  ODConfig config;
  config.iod.gauss_config.origin = trelline::Origin::earth();
  const auto r = run_iod(arc.obs, arc.observers, trelline::ephemeris_fixture::store(), config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=Earth, "
            "HergetConfig.origin=Sun \u2014 would emit a mistagged state");
}

TEST(RunIod, FailedSunLookupNamesTheStep) {
  const SyntheticArc arc = short_arc(3);
  const auto r = run_iod(arc.obs, arc.observers, trelline::EphemerisData::empty(), ODConfig{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IodError::Kind::AllMethodsFailed);
  const std::string prefix = "all IOD methods failed: origin-SSB lookup in IOD: ";
  EXPECT_EQ(r.error().to_string().substr(0, prefix.size()), prefix) << r.error().to_string();
  EXPECT_GT(r.error().to_string().size(), prefix.size());  // the lookup's own message follows
}

// A store without GM table still seeds a heliocentric arc (the Sun's GM is
// the constant k^2); only the seed check, which needs the table for its
// Keplerian conversion, is skipped.
TEST(RunIod, WithoutGmTableTheSeedCheckIsSkipped) {
  trelline::EphemerisData no_gm = trelline::ephemeris_fixture::store();
  no_gm.gm.reset();
  const double t0 = 58000.0;
  const Truth truth = place(2.6, 0.12, 8.0, 30.0, 50.0, t0, 0.0);
  const SyntheticArc arc = make_arc(truth, shifted(kNights, t0));
  ODConfig strict;
  strict.iod.max_iod_fractional_sigma_a = 0.0;  // any covariance would fail the check
  const auto r = run_iod(arc.obs, arc.observers, no_gm, strict);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r.value().covariance.has_value());
  // As above: noiseless data, a three-week arc.
  EXPECT_LT(position_error(r.value().state, truth), 1e-6);
}

TEST(RunIod, CallerFaultsAreFatal) {
  const SyntheticArc arc = short_arc(3);
  const auto& eph = trelline::ephemeris_fixture::store();
  // Lists of different lengths.
  EXPECT_THROW((void)run_iod(arc.obs, std::span(arc.observers).first(2), eph, ODConfig{}), trelline::FatalError);
  // A radar record among the observations.
  SyntheticArc radar = arc;
  radar.obs[1].kind = RadarDelayPayload{};
  EXPECT_THROW((void)run_iod(radar.obs, radar.observers, eph, ODConfig{}), trelline::FatalError);
  // A heliocentric observer state.
  SyntheticArc helio = arc;
  helio.observers[2].coordinates.origin = trelline::Origin::sun();
  EXPECT_THROW((void)run_iod(helio.obs, helio.observers, eph, ODConfig{}), trelline::FatalError);
}

}}  // namespace
}  // namespace morvek
