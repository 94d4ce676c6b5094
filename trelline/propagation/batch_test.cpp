// Batch propagation: the merge of per-orbit records (lockstep reordering and
// its refusals), the per-orbit chains and shared orbit ids, the Auto
// method's decision, the driver's refusals and pool choice, results that do
// not depend on the worker count, orbits keeping their place across the
// pool's blocks, the lowest failing orbit winning, and the rows after an
// Earth impact against ERFA's Earth rotation angle.
#include "trelline/propagation/batch.hpp"

#include <gtest/gtest.h>
#include <erfa.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/process_maps.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/body_states.hpp"
#include "trelline/coordinates/body_orientation.hpp"
#include "trelline/propagation/batch_steps.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/force_free_fixture_test.hpp"
#include "trelline/propagation/pool.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::library_mapped;

using namespace testing_fixture;

Matrix6 diagonal(double p, double v) {
  Matrix6 m{};
  for (int i = 0; i < 3; ++i) m[i][i] = p, m[i + 3][i + 3] = v;
  return m;
}

StateRow row_at(const std::string& id, double t, double x = 1.0) {
  StateRow r;
  r.orbit_id = id;
  r.coordinates.t = Epoch::from_mjd_tdb(t);
  r.coordinates.x = x;
  return r;
}

// A record of `epochs.size()` rows with `chain` sensitivity rows (each STM
// holding its row's epoch, so that a wrong pairing shows), `kinds` resolved
// kinds and `borders` wide borders.
OrbitPropagation record_of(const std::string& id, const std::vector<double>& epochs, std::size_t chain,
                           std::size_t kinds, std::size_t borders) {
  OrbitPropagation p;
  for (double t : epochs) p.results.push_back(row_at(id, t, t));
  for (std::size_t i = 0; i < chain; ++i) {
    Matrix6 stm{};
    stm[0][0] = i < epochs.size() ? epochs[i] : -1.0;
    p.sensitivity.push_linear(i < epochs.size() ? epochs[i] : -1.0, stm);
  }
  for (std::size_t i = 0; i < kinds; ++i) {
    p.resolved_kinds.push_back(ResolvedKind::monte_carlo(static_cast<std::uint64_t>(i < epochs.size() ? epochs[i] : 0)));
  }
  for (std::size_t i = 0; i < borders; ++i) {
    WideCrossCovariance w;
    p.wide_borders.emplace_back(Boxed<WideCrossCovariance>(w));
  }
  return p;
}

TEST(BatchMerge, RowsChainKindsAndBordersMoveInLockstep) {
  MergedBatch batch;
  ASSERT_TRUE(merge_orbit(batch, record_of("a", {30.0, 10.0, 20.0}, 3, 3, 3), 0).ok());
  ASSERT_EQ(batch.row_epochs, (std::vector<double>{10.0, 20.0, 30.0}));
  ASSERT_EQ(batch.chain.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch.states[i].x, batch.row_epochs[i]);
    EXPECT_EQ(batch.chain.epochs[i], batch.row_epochs[i]);
    EXPECT_EQ(batch.chain.stms[i][0][0], batch.row_epochs[i]);
  }
  EXPECT_EQ(batch.resolved_kinds.at("a")[0], ResolvedKind::monte_carlo(10));
  EXPECT_EQ(batch.resolved_kinds.at("a")[2], ResolvedKind::monte_carlo(30));
  EXPECT_EQ(batch.rows_per_orbit, (std::vector<std::uint64_t>{3}));
}

TEST(BatchMerge, LengthRefusalsAndWhatIsNotChecked) {
  struct Case {
    const char* name;
    std::vector<double> epochs;
    std::size_t chain, kinds, borders;
    const char* message;  // nullptr: merges
  };
  const Case cases[] = {
      {"in order: chain and kinds are not compared", {1, 2, 3, 4}, 3, 2, 0, nullptr},
      {"out of order with nothing to follow the rows", {4, 3, 2, 1}, 0, 0, 0, nullptr},
      {"out of order, chain one short", {4, 3, 2, 1}, 3, 0, 0,
       "Output assembly failed for orbit x: sensitivity rows (3) do not match state rows (4); cannot reorder the "
       "output coherently"},
      {"out of order, kinds one short", {4, 3, 2, 1}, 4, 3, 0,
       "Output assembly failed for orbit x: resolved-kind rows (3) do not match state rows (4); cannot reorder the "
       "output coherently"},
      {"out of order, borders short", {4, 3, 2, 1}, 4, 4, 2,
       "Output assembly failed for orbit x: wide border rows (2) do not match state rows (4); cannot reorder the "
       "output coherently"},
      {"in order, borders short", {1, 2, 3, 4}, 0, 0, 2,
       "Output assembly failed for orbit x: wide border rows (2) do not match state rows (4); cannot assemble the "
       "output coherently"},
      {"NaN epochs order without stopping", {2, std::nan(""), 1}, 3, 3, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergedBatch batch;
    auto r = merge_orbit(batch, record_of("x", c.epochs, c.chain, c.kinds, c.borders), 0);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().which(), PropagationError::Case::OutputAssembly);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(BatchMerge, AnOrbitWithoutRowsCountsZeroAndFilesNothing) {
  MergedBatch batch;
  OrbitPropagation empty;
  empty.initial_covariance = diagonal(1, 1);
  empty.resolved_kinds = {ResolvedKind::linear()};
  ASSERT_TRUE(merge_orbit(batch, std::move(empty), 0).ok());
  EXPECT_EQ(batch.rows_per_orbit, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(batch.series.size(), 1u);
  EXPECT_TRUE(batch.initial_covariance_by_id.empty());
  EXPECT_TRUE(batch.resolved_kinds.empty());
}

TEST(BatchMerge, TotalOrderPlacesEveryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // -NaN < -inf < -1 < -0 < +0 < 1 < inf < NaN; equal values keep their order.
  const std::vector<double> v{nan, 1.0, -inf, 0.0, -0.0, inf, -nan, -1.0, 1.0};
  EXPECT_EQ(total_order_permutation(v), (std::vector<std::size_t>{6, 2, 7, 4, 3, 1, 8, 5, 0}));
}

Orbits orbits_of(const std::vector<std::string>& ids) {
  std::vector<Coordinates> coords(ids.size(), barycentric(kT0, kBelt));
  return Orbits::create(ids, coords).value();
}

// A merged batch of orbits with two rows each; `with_stm` says which carry
// derivatives, `sigma` which filed an initial covariance.
MergedBatch merged(const std::vector<std::string>& ids, const std::vector<bool>& with_stm,
                   const std::vector<bool>& sigma) {
  MergedBatch batch;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    OrbitPropagation p;
    p.results = {row_at(ids[k], 1.0), row_at(ids[k], 2.0)};
    for (double t : {1.0, 2.0}) {
      if (with_stm[k]) {
        p.sensitivity.push_linear(t, diagonal(1, 1));
      } else {
        p.sensitivity.push_placeholder(t);
      }
    }
    if (sigma[k]) p.initial_covariance = diagonal(1e-8, 1e-12);
    EXPECT_TRUE(merge_orbit(batch, std::move(p), k).ok());
  }
  return batch;
}

TEST(BatchChains, OnePerOrbitOrNoneAtAll) {
  {
    MergedBatch batch = merged({"a", "b", "c"}, {false, false, false}, {false, false, false});
    auto r = split_chains(batch, orbits_of({"a", "b", "c"}), {}, Frame::ICRF);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->chains.empty());
    EXPECT_TRUE(r->mixtures.empty());
  }
  {
    MergedBatch batch = merged({"a", "b", "c"}, {false, true, false}, {false, true, false});
    CloseApproachMixture mix;
    mix.epoch = Epoch::from_mjd_tdb(1.5);
    mix.components.resize(2);
    batch.mixtures["b"].push_back(mix);
    auto r = split_chains(batch, orbits_of({"a", "b", "c"}), {}, Frame::ICRF);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->chains.size(), 3u);
    EXPECT_EQ(r->chains[0].size(), 0u);
    EXPECT_EQ(r->chains[1].size(), 2u);
    EXPECT_EQ(r->chains[2].size(), 0u);
    EXPECT_TRUE(r->chains[1].initial_covariance.has_value());
    ASSERT_EQ(r->mixtures.size(), 3u);
    EXPECT_FALSE(r->mixtures[0]);
    ASSERT_TRUE(r->mixtures[1]);
    EXPECT_EQ(r->mixtures[1]->epochs, std::vector<double>{1.5});
    EXPECT_EQ(r->mixtures[1]->components[0].size(), 2u);
    EXPECT_FALSE(r->mixtures[2]);
  }
}

TEST(BatchChains, SharedOrbitIdsAreRefusedOnlyWhereDataIsKeyedById) {
  {
    MergedBatch batch = merged({"s", "s"}, {false, false}, {false, false});
    EXPECT_TRUE(split_chains(batch, orbits_of({"s", "s"}), {}, Frame::ICRF).ok());
  }
  {
    MergedBatch batch = merged({"s", "s"}, {false, true}, {false, true});
    auto r = split_chains(batch, orbits_of({"s", "s"}), {}, Frame::ICRF);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::SharedOrbitId);
    EXPECT_EQ(r.error().message().rfind("input orbits 0 and 1 share orbit_id \"s\", and per-orbit data", 0), 0u);
  }
  {
    // No chains, but one of them impacted.
    MergedBatch batch = merged({"t", "u", "t"}, {false, false, false}, {false, false, false});
    auto r = split_chains(batch, orbits_of({"t", "u", "t"}), {ImpactEntry{"t", 1.5, 0}}, Frame::ICRF);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("input orbits 0 and 2 share orbit_id \"t\"", 0), 0u);
  }
}

TEST(BatchChains, AssemblyRefusalsAndKindWarnings) {
  {
    MergedBatch batch = merged({"a"}, {true}, {true});
    batch.chain.push_placeholder(3.0);
    auto r = split_chains(batch, orbits_of({"a"}), {}, Frame::ICRF);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Output assembly failed for the batch: sensitivity rows (3) do not match delivered state rows (2); "
              "cannot split the chains per orbit");
  }
  {
    MergedBatch batch = merged({"a", "b"}, {true, true}, {true, true});
    auto r = split_chains(batch, orbits_of({"b", "a"}), {}, Frame::ICRF);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Output assembly failed for orbit b: row block at index 0 belongs to orbit_id a, not to input orbit 0 "
              "(b); the output rows are not orbit-major in input order");
  }
  {
    MergedBatch batch = merged({"a"}, {true}, {true});
    batch.resolved_kinds["a"] = {ResolvedKind::linear()};  // one short of the chain
    auto r = split_chains(batch, orbits_of({"a"}), {}, Frame::ICRF);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(batch.warnings.size(), 1u);
    const auto* w = std::get_if<StructuredWarning::ResolvedKindLengthMismatch>(&batch.warnings[0].value);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->orbit_id, "a");
    EXPECT_EQ(w->expected_chain_len, 2u);
    EXPECT_EQ(w->got_kinds_len, 1u);
  }
}

TEST(BatchAuto, TheSkipThresholdIsAPercentageAndStrict) {
  struct Case {
    std::vector<double> ip;
    bool full;
  };
  const Case cases[] = {
      {{2e-14}, true},
      {{1e-14}, false},
      {{}, false},
      {{std::nan("")}, false},
      {{1e-15, 3e-14}, true},
  };
  for (const Case& c : cases) {
    OrbitPropagation p;
    for (double ip : c.ip) {
      ImpactProbabilityRecord r;
      r.ip_linear = ip;
      p.possible_impacts.push_back(r);
    }
    EXPECT_EQ(above_skip_threshold(p, 1e-12), c.full) << (c.ip.empty() ? -1.0 : c.ip.back());
  }
}

// An impact of orbit "hit" on the Earth at t = 10.5 from 1e-5 au above the
// surface point in x, with rows of "hit" at days 10, 10.5, 11, 12 and of
// "other" at 11; every row's covariance and STM hold its day.
MergedBatch impact_batch(const std::vector<double>& hit_days) {
  MergedBatch batch;
  auto add = [&](const std::string& id, double day, std::size_t k) {
    OrbitPropagation p;
    p.results.push_back(row_at(id, kT0 + day, day));
    p.results.back().covariance = diagonal(day, day);
    p.sensitivity.push_linear(kT0 + day, diagonal(day, day));
    EXPECT_TRUE(merge_orbit(batch, std::move(p), k).ok());
  };
  for (double d : hit_days) add("hit", d, 0);
  add("other", 11.0, 1);
  event_payload::Impact impact;
  impact.relative_position = {4.3e-5, 0.0, 0.0};
  impact.relative_velocity = {-0.01, 0.0, 0.0};
  batch.events.push_back({EventRecord::make<EventKind::Impact>("hit", std::nullopt, "Earth",
                                                               Epoch::from_mjd_tdb(kT0 + 10.5), Origin::earth(),
                                                               impact),
                          0});
  return batch;
}

TEST(BatchPostImpact, RowsAfterTheImpactFreezeTheLastRowBefore) {
  const std::vector<ImpactEntry> impacts{{"hit", kT0 + 10.5, 0}};
  auto no_orientation = std::make_shared<DynamicalSystem>(*basic_system());
  no_orientation->bpc = nullptr;
  MergedBatch batch = impact_batch({10.0, 10.5, 11.0, 12.0});
  ASSERT_TRUE(freeze_post_impact_rows(batch, impacts, *no_orientation).ok());
  // Days 10 and 10.5 stay as propagated; 10.5 (the impact epoch) is the last
  // row before it.
  EXPECT_EQ(batch.states[0].x, 10.0);
  EXPECT_EQ(batch.states[1].x, 10.5);
  const BodyState earth = body_state(*no_orientation->spk, 399, 0, 0, kT0 + 10.5);
  for (std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    const CartesianCoordinates& c = batch.states[i];
    // Without Earth orientation every post-impact row holds the state at
    // impact, at its own epoch.
    EXPECT_EQ(c.x, earth[0] + 4.3e-5);
    EXPECT_EQ(c.y, earth[1]);
    EXPECT_EQ(c.vx, earth[3] - 0.01);
    EXPECT_EQ(c.t.mjd_tdb(), batch.row_epochs[i]);
    EXPECT_EQ(batch.covariances[i], diagonal(10.5, 10.5));
    EXPECT_EQ(batch.chain.stms[i], diagonal(10.5, 10.5));
    EXPECT_EQ(batch.chain.epochs[i], batch.row_epochs[i]);
  }
  // The other orbit is untouched.
  EXPECT_EQ(batch.states[4].x, 11.0);
  EXPECT_EQ(batch.covariances[4], diagonal(11.0, 11.0));

  // Every row after the impact: no covariance, chain entries unchanged.
  MergedBatch late = impact_batch({11.0, 12.0});
  ASSERT_TRUE(freeze_post_impact_rows(late, impacts, *no_orientation).ok());
  EXPECT_FALSE(late.covariances[0]);
  EXPECT_FALSE(late.covariances[1]);
  EXPECT_EQ(late.chain.stms[1], diagonal(12.0, 12.0));
}

// A Moon impact: the impact point turns with the Moon's orientation model,
// about 13.2 degrees a day, at the same distance from its centre.
TEST(BatchPostImpact, AMoonImpactTurnsWithTheMoon) {
  const auto sys = basic_system();
  MergedBatch batch;
  for (double day : {11.0, 12.0}) {
    OrbitPropagation p;
    p.results.push_back(row_at("lunar", kT0 + day));
    p.sensitivity.push_placeholder(kT0 + day);
    ASSERT_TRUE(merge_orbit(batch, std::move(p), 0).ok());
  }
  event_payload::Impact impact;
  const double r = 1737.4 / kAuKm;
  impact.relative_position = {0.6 * r, 0.0, 0.8 * r};
  batch.events.push_back({EventRecord::make<EventKind::Impact>("lunar", std::nullopt, "Moon",
                                                               Epoch::from_mjd_tdb(kT0 + 10.5), Origin::moon(),
                                                               impact),
                          0});
  ASSERT_TRUE(freeze_post_impact_rows(batch, {{"lunar", kT0 + 10.5, 0}}, *sys).ok());
  std::array<std::array<double, 6>, 2> rel{};
  for (std::size_t i = 0; i < 2; ++i) {
    const BodyState moon = body_state(*sys->spk, 301, 0, 0, batch.row_epochs[i]);
    const CartesianCoordinates& c = batch.states[i];
    rel[i] = {c.x - moon[0], c.y - moon[1], c.z - moon[2], c.vx - moon[3], c.vy - moon[4], c.vz - moon[5]};
    // 1e-15 au: a rotation keeps the length up to rounding.
    EXPECT_NEAR(std::hypot(rel[i][0], rel[i][1], rel[i][2]), r, 1e-15);
  }
  // The Moon's pole from its orientation model (the body z axis in ICRF is
  // the third row of the ICRF-to-body rotation) at the middle epoch.
  const auto rot = body_orientation(OrientedModel{Frame::ICRF, Origin::moon(), sys->bpc}, kT0 + 11.5);
  ASSERT_TRUE(rot.ok());
  const std::array<double, 3> pole{(*rot)[2][0], (*rot)[2][1], (*rot)[2][2]};
  auto project = [&](const std::array<double, 6>& v) {
    const double d = v[0] * pole[0] + v[1] * pole[1] + v[2] * pole[2];
    return std::array<double, 3>{v[0] - d * pole[0], v[1] - d * pole[1], v[2] - d * pole[2]};
  };
  const auto a = project(rel[0]), b = project(rel[1]);
  const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double turned = std::atan2(cross[0] * pole[0] + cross[1] * pole[1] + cross[2] * pole[2],
                                   a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  // One sidereal day of the Moon is 27.321661 days; 1e-3 rad covers the
  // model's libration over one day and the pole's motion.
  const double omega = 2.0 * M_PI / 27.321661;
  EXPECT_NEAR(turned, omega, 1e-3);
  // The surface point's speed about the centre is the rotation's: omega
  // times the distance from the axis, within 1% (libration rates).
  const double speed = std::hypot(rel[0][3], rel[0][4], rel[0][5]);
  EXPECT_NEAR(speed, omega * std::hypot(a[0], a[1], a[2]), 0.01 * speed);
}

// --- the driver on real kernels ------------------------------------------------------

PropagationConfig config_with(UncertaintyMethod::Variant method, std::size_t threads) {
  PropagationConfig c;
  c.uncertainty_method.value = method;
  c.num_threads = threads;
  return c;
}

std::vector<Epoch> epochs(std::initializer_list<double> days) {
  std::vector<Epoch> out;
  for (double d : days) out.push_back(Epoch::from_mjd_tdb(kT0 + d));
  return out;
}

// Main-belt orbits spread a little apart, each with a state covariance.
Orbits belt_orbits(std::size_t n) {
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  for (std::size_t k = 0; k < n; ++k) {
    State s = kBelt;
    s[0] += 0.01 * static_cast<double>(k);
    s[4] -= 1e-4 * static_cast<double>(k);
    Coordinates c = barycentric(kT0, s);
    c.covariance = diagonal(1e-10, 1e-14);
    coords.push_back(c);
    ids.push_back("belt" + std::to_string(k));
  }
  return Orbits::create(ids, coords).value();
}

TEST(BatchDriver, RefusalsComeInOrder) {
  PropagationConfig ecliptic;
  ecliptic.frame = Frame::EclipticJ2000;
  // The empty epoch list is refused before the frames are compared.
  auto r = propagate_batch(belt_orbits(2), {}, basic_system(), ecliptic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Times array is empty");

  r = propagate_batch(belt_orbits(1), epochs({1.0}), basic_system(), ecliptic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::FrameMismatch);
}

// Loading a data directory and propagating maps none of the network and
// digest libraries: they and what they pull in would add megabytes of
// resident memory to every process that only computes. The check runs in a
// fresh process (the death test's threadsafe style starts the program
// again); the test program itself links none of them.
TEST(BatchDriverDeathTest, ComputingMapsNoNetworkOrDigestLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto computes_alone = [] {
    const auto r = propagate_batch(belt_orbits(2), epochs({30.0}), basic_system(), PropagationConfig{});
    bool clean = r.ok();
    for (const char* name : {"libcurl.so", "libarchive.so", "libssl.so", "libcrypto.so"}) {
      clean = clean && !library_mapped(name);
    }
    // exit, not _Exit: the fixture's data directory in the temporary
    // directory is removed by its owner's destructor.
    std::exit(clean ? 0 : 1);
  };
  EXPECT_EXIT(computes_alone(), testing::ExitedWithCode(0), "");
}

// A copy of the system in which the bodies `pick` selects weigh nothing:
// the force model without them, built independently of any exclusion.
std::shared_ptr<const DynamicalSystem> weightless(const std::shared_ptr<const DynamicalSystem>& sys,
                                                  bool (*pick)(const Origin&)) {
  auto copy = std::make_shared<DynamicalSystem>(*sys);
  for (PerturberNode& p : copy->perturbers) {
    if (pick(p.origin)) p.gm = 0.0;
    // A companion (the Moon) weighs nothing in its primary's field either.
    for (std::size_t c = 0; c < p.children.size(); ++c) {
      if (!pick(p.children[c].origin)) continue;
      p.children[c].gm = 0.0;
      p.companion_views[c].gm = 0.0;
    }
    for (std::size_t i = 0; i < copy->barycentre_mass_count; ++i) {
      if (copy->barycentre_masses[i].first == p.body_index) copy->barycentre_masses[i].second = p.total_gm();
    }
  }
  return copy;
}

std::shared_ptr<const DynamicalSystem> standard_system() {
  static const std::shared_ptr<const DynamicalSystem> sys = [] {
    auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Standard, Frame::ICRF);
    if (!b.ok()) throw std::runtime_error("the fixture system does not build");
    return b->system_share();
  }();
  return sys;
}

// The configuration's excluded perturbers leave the force model of every
// orbit of the batch: a year of a main-belt orbit matches the same system
// with those bodies' masses set to zero, and differs from the full model by
// at least what the bodies' pull makes of a year.
TEST(BatchDriver, ExcludedPerturbersLeaveTheForceModel) {
  struct Case {
    const char* name;
    std::shared_ptr<const DynamicalSystem> (*system)();
    bool (*pick)(const Origin&);
    // The least position change (au) the bodies make over the year. Jupiter
    // at about 3 au pulls the belt orbit differently from the Sun by some
    // 1e-8 au/day^2, a tenth of a milli-au over a year's 1.3e5 day^2; the
    // asteroids' pull is some 1e-4 of Jupiter's.
    double least_effect;
  };
  const Case cases[] = {
      {"Jupiter", basic_system, [](const Origin& o) { return o == Origin(Origin::Tag::JupiterBarycenter); }, 1e-4},
      {"every asteroid", standard_system, [](const Origin& o) { return o.is_asteroid(); }, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sys = c.system();
    PropagationConfig config;
    for (const PerturberNode& p : sys->perturbers) {
      if (c.pick(p.origin)) config.excluded_perturbers.push_back(p.origin);
    }
    ASSERT_FALSE(config.excluded_perturbers.empty());
    const auto zeroed = weightless(sys, c.pick);
    // Two orbits, so that the pooled per-orbit tasks are covered too.
    config.num_threads = 2;
    PropagationConfig full = config.clone();
    full.excluded_perturbers.clear();
    const std::vector<Epoch> targets = epochs({365.25});
    auto excluded = propagate_batch(belt_orbits(2), targets, sys, config);
    auto reference = propagate_batch(belt_orbits(2), targets, zeroed, full);
    auto whole = propagate_batch(belt_orbits(2), targets, sys, full);
    ASSERT_TRUE(excluded.ok()) << excluded.error().message();
    ASSERT_TRUE(reference.ok()) << reference.error().message();
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const auto& got = excluded->states.coordinates();
    const auto& want = reference->states.coordinates();
    const auto& all = whole->states.coordinates();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(want.size(), 2u);
    for (std::size_t k = 0; k < got.size(); ++k) {
      const double d = std::hypot(got[k].x - want[k].x, got[k].y - want[k].y, got[k].z - want[k].z);
      const double effect = std::hypot(got[k].x - all[k].x, got[k].y - all[k].y, got[k].z - all[k].z);
      // The same force model summed the same way: equal to rounding (in
      // fact bit for bit), far below the bodies' effect.
      EXPECT_LT(d, 1e-14) << k;
      EXPECT_GT(effect, c.least_effect) << k;
    }
  }
}

// An object 20,000 km from the Moon with the Moon excluded moves as in the
// same system with the Moon weighing nothing, and far from where the Moon's
// pull (1.2e-5 km/s^2 there) takes it in a day. The Earth, whose companion
// the Moon is, keeps its own pull.
TEST(BatchDriver, AnExcludedMoonPullsNothing) {
  const auto sys = basic_system();
  const auto moon_state = body_state_in_integration_frame(*sys, Origin::moon(), kT0);
  ASSERT_TRUE(moon_state);
  State s = *moon_state;
  s[2] += 20000.0 / kAuKm;
  const Orbits orbit = Orbits::create({"near the Moon"}, {barycentric(kT0, s)}).value();
  const std::vector<Epoch> targets = epochs({1.0});
  const auto position = [&](const std::shared_ptr<const DynamicalSystem>& system, bool exclude) {
    PropagationConfig config;
    if (exclude) config.excluded_perturbers = {Origin::moon()};
    auto r = propagate_batch(orbit, targets, system, config);
    if (!r.ok()) throw std::runtime_error(r.error().message());
    const CartesianCoordinates& c = r->states.coordinates().at(0);
    return State{c.x, c.y, c.z, c.vx, c.vy, c.vz};
  };
  const auto weightless_moon = weightless(sys, [](const Origin& o) { return o == Origin::moon(); });
  const State excluded = position(sys, true);
  const State reference = position(weightless_moon, false);
  const State full = position(sys, false);
  // The same force model summed the same way: a metre.
  EXPECT_LT(std::hypot(excluded[0] - reference[0], excluded[1] - reference[1], excluded[2] - reference[2]) * kAuKm,
            1e-3);
  // The Moon's pull moves the object by tens of thousands of km in a day.
  EXPECT_GT(std::hypot(excluded[0] - full[0], excluded[1] - full[1], excluded[2] - full[2]) * kAuKm, 1e4);
}

// Without the Moon an object passing the Earth is integrated about the
// Earth once inside its sphere of influence, and the Earth's own motion
// still answers the Moon: the path must not depend on the origin. Leaving
// the Moon out of the Earth's motion too moves it by some 190 km in three
// days.
TEST(BatchDriver, WithoutTheMoonThePathDoesNotDependOnTheOrigin) {
  const auto sys = basic_system();
  const auto earth_state = body_state_in_integration_frame(*sys, Origin::earth(), kT0);
  ASSERT_TRUE(earth_state);
  // 0.01 au sunward, closing at 10 km/s, aimed 50,000 km from the centre.
  State s = *earth_state;
  s[0] += 0.01;
  s[2] += 50000.0 / kAuKm;
  s[3] -= 10.0 / kAuKm * 86400.0;
  const Orbits orbit = Orbits::create({"flyby"}, {barycentric(kT0, s)}).value();
  const std::vector<Epoch> targets = epochs({3.0});
  const auto position = [&](bool switching) {
    PropagationConfig config;
    config.excluded_perturbers = {Origin::moon()};
    config.integration.origin_switching_enabled = switching;
    auto r = propagate_batch(orbit, targets, sys, config);
    if (!r.ok()) throw std::runtime_error(r.error().message());
    const CartesianCoordinates& c = r->states.coordinates().at(0);
    return State{c.x, c.y, c.z, c.vx, c.vy, c.vz};
  };
  const State about_earth = position(true);
  const State barycentric_only = position(false);
  const double km = std::hypot(about_earth[0] - barycentric_only[0], about_earth[1] - barycentric_only[1],
                               about_earth[2] - barycentric_only[2]) *
                    kAuKm;
  // Two integrations of one path about two origins: ten metres (they agree
  // to 0.2 m).
  EXPECT_LT(km, 1e-2);
}

TEST(BatchDriver, PoolChoice) {
  const std::size_t before = detail::dedicated_pool_builds();
  // One orbit runs on the calling thread whatever num_threads says.
  ASSERT_TRUE(propagate_batch(belt_orbits(1), epochs({5.0}), basic_system(),
                              config_with(UncertaintyMethod::FirstOrder{}, 3))
                  .ok());
  EXPECT_EQ(detail::dedicated_pool_builds(), before);
  const std::size_t global = global_pool().workers();
  ASSERT_TRUE(propagate_batch(belt_orbits(2), epochs({5.0}), basic_system(),
                              config_with(UncertaintyMethod::FirstOrder{}, global))
                  .ok());
  EXPECT_EQ(detail::dedicated_pool_builds(), before);
  ASSERT_TRUE(propagate_batch(belt_orbits(2), epochs({5.0}), basic_system(),
                              config_with(UncertaintyMethod::FirstOrder{}, global + 1))
                  .ok());
  EXPECT_EQ(detail::dedicated_pool_builds(), before + 1);

  // More workers than can be started: the pool's own text, before any orbit
  // runs.
  auto refused = propagate_batch(belt_orbits(2), epochs({5.0}), basic_system(),
                                 config_with(UncertaintyMethod::FirstOrder{}, std::size_t{1} << 40));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().which(), PropagationError::Case::ThreadPool);
  EXPECT_EQ(refused.error().message().rfind("Thread pool error: ", 0), 0u) << refused.error().message();
}

TEST(BatchDriver, RowsComeInEpochOrderWhateverTheCallerGave) {
  auto r = propagate_batch(belt_orbits(2), epochs({20.0, 5.0, 20.0, 10.0}), basic_system(),
                           config_with(UncertaintyMethod::FirstOrder{}, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_per_orbit, (std::vector<std::uint64_t>{4, 4}));
  ASSERT_EQ(r->states.size(), 8u);
  const double expected[] = {5.0, 10.0, 20.0, 20.0};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r->states.coordinates()[i].t.mjd_tdb(), kT0 + expected[i % 4]) << i;
    EXPECT_EQ(r->states.orbit_ids()[i], i < 4 ? "belt0" : "belt1");
  }
  ASSERT_EQ(r->chains.size(), 2u);
  EXPECT_EQ(r->chains[1].epochs.front(), kT0 + 5.0);
}

// Everything a caller reads from a result, compared bit for bit.
void expect_identical(const PropagationResult& a, const PropagationResult& b) {
  EXPECT_EQ(a.states, b.states);
  EXPECT_EQ(a.rows_per_orbit, b.rows_per_orbit);
  EXPECT_EQ(a.events, b.events);
  ASSERT_EQ(a.chains.size(), b.chains.size());
  for (std::size_t k = 0; k < a.chains.size(); ++k) {
    EXPECT_EQ(a.chains[k].epochs, b.chains[k].epochs);
    EXPECT_EQ(a.chains[k].stms, b.chains[k].stms);
    EXPECT_EQ(a.chains[k].stts, b.chains[k].stts);
    EXPECT_EQ(a.chains[k].stms_wide, b.chains[k].stms_wide);
    EXPECT_EQ(a.chains[k].resolved_kinds, b.chains[k].resolved_kinds);
    EXPECT_EQ(a.chains[k].initial_covariance, b.chains[k].initial_covariance);
  }
  EXPECT_EQ(a.mixtures, b.mixtures);
  EXPECT_EQ(a.retained_samples, b.retained_samples);
  ASSERT_EQ(a.output_blocks.size(), b.output_blocks.size());
  for (std::size_t k = 0; k < a.output_blocks.size(); ++k) EXPECT_EQ(a.output_blocks[k].states, b.output_blocks[k].states);
}

TEST(BatchDriver, AnyWorkerCountGivesTheSameBits) {
  Orbits orbits = belt_orbits(5);
#if QUENNIC_ALL_JET_TYPES
  // Two orbits solve for the non-gravitational parameters: wide rows (the
  // nine-column instance exists in the builds that keep every jet width).
  for (std::size_t k : {1u, 3u}) {
    NonGravParams ng;
    ng.a1 = 1e-9, ng.a2 = 1e-11;
    Matrix3 c{};
    c[0][0] = 1e-20, c[1][1] = 1e-22, c[2][2] = 1e-22;
    ng.covariance = c;
    orbits.set_non_grav_params(k, ng);
  }
#endif
  struct Case {
    const char* name;
    UncertaintyMethod::Variant method;
  };
  std::vector<Case> cases = {
      {"first order", UncertaintyMethod::FirstOrder{}},
      {"second order", UncertaintyMethod::SecondOrder{}},
      {"Monte Carlo, seeded", UncertaintyMethod::MonteCarlo{16, 7}},
  };
#if QUENNIC_ALL_JET_TYPES
  cases.push_back({"third order", UncertaintyMethod::ThirdOrder{}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Orbits batch = orbits;
    if (std::holds_alternative<UncertaintyMethod::SecondOrder>(c.method) ||
        std::holds_alternative<UncertaintyMethod::ThirdOrder>(c.method)) {
      // The higher orders run the six-variable state.
      for (std::size_t k = 0; k < batch.size(); ++k) batch.set_non_grav_params(k, std::nullopt);
    }
    auto one = propagate_batch(batch, epochs({3.0, 8.0}), basic_system(), config_with(c.method, 1));
    ASSERT_TRUE(one.ok()) << one.error().message();
    for (std::size_t threads : {0u, 2u, 3u}) {
      SCOPED_TRACE(threads);
      auto other = propagate_batch(batch, epochs({3.0, 8.0}), basic_system(), config_with(c.method, threads));
      ASSERT_TRUE(other.ok());
      expect_identical(*one, *other);
    }
  }
}

// A single orbit runs on the calling thread, and its samples on the pool
// num_threads asks for.
TEST(BatchDriver, OneOrbitsSamplesGiveTheSameBitsOnAnyPool) {
  const Orbits orbit = belt_orbits(1);
  const UncertaintyMethod::Variant mc = UncertaintyMethod::MonteCarlo{24, 11};
  auto one = propagate_batch(orbit, epochs({4.0}), basic_system(), config_with(mc, 1));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->states.size(), 1u);
  for (std::size_t threads : {0u, 2u, 3u}) {
    auto other = propagate_batch(orbit, epochs({4.0}), basic_system(), config_with(mc, threads));
    ASSERT_TRUE(other.ok());
    expect_identical(*one, *other);
  }
}

TEST(BatchDriver, TheLowestFailingOrbitWins) {
  Orbits orbits = belt_orbits(7);
  for (std::size_t k : {2u, 5u}) {
    Coordinates c = orbits.coordinates(k);
    Matrix6 bad = diagonal(1e-10, 1e-14);
    bad[1][1] = std::nan("");
    c.covariance = bad;
    std::vector<Coordinates> all = orbits.coordinates();
    all[k] = c;
    Orbits rebuilt = Orbits::create(orbits.orbit_ids(), all).value();
    orbits = rebuilt;
  }
  for (int run = 0; run < 20; ++run) {
    auto r = propagate_batch(orbits, epochs({2.0}), basic_system(), config_with(UncertaintyMethod::FirstOrder{}, 4));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("belt2"), std::string::npos) << r.error().message();
  }
}

// Orbits with a NaN in the covariance at the indices `bad`: each of them
// fails on its own.
Orbits with_bad_covariances(const Orbits& orbits, std::initializer_list<std::size_t> bad) {
  std::vector<Coordinates> all = orbits.coordinates();
  for (std::size_t k : bad) {
    Matrix6 cov = diagonal(1e-10, 1e-14);
    cov[1][1] = std::nan("");
    all[k].covariance = cov;
  }
  return Orbits::create(orbits.orbit_ids(), all).value();
}

// A batch longer than two blocks of the pool on one and two workers: each
// orbit's rows and chain, in their place in the batch, are those of the same
// orbit run alone (which never touches a pool), and the lowest failing
// orbit wins whether it sits in the first block or a later one.
TEST(BatchDriver, OrbitsKeepTheirPlaceAcrossBlocks) {
  const std::size_t n = 2 * 2 * kBatchBlockPerWorker + 5;
  const Orbits orbits = belt_orbits(n);
  const std::vector<Epoch> targets = epochs({1.0, 2.0});
  const UncertaintyMethod::Variant method = UncertaintyMethod::FirstOrder{};
  for (std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    auto batch = propagate_batch(orbits, targets, basic_system(), config_with(method, threads));
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_EQ(batch->rows_per_orbit, std::vector<std::uint64_t>(n, 2));
    ASSERT_EQ(batch->chains.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      const Orbits one = Orbits::create({orbits.orbit_id(k)}, {orbits.coordinates(k)}).value();
      auto alone = propagate_batch(one, targets, basic_system(), config_with(method, threads));
      ASSERT_TRUE(alone.ok()) << alone.error().message();
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(batch->states.orbit_ids()[2 * k + i], alone->states.orbit_ids()[i]);
        EXPECT_EQ(batch->states.coordinates()[2 * k + i], alone->states.coordinates()[i]);
        EXPECT_EQ(batch->states.covariances()[2 * k + i], alone->states.covariances()[i]);
      }
      EXPECT_EQ(batch->chains[k].epochs, alone->chains[0].epochs);
      EXPECT_EQ(batch->chains[k].stms, alone->chains[0].stms);
    }

    // The first failure in the second block (and a later one in the third),
    // then one in the first block besides them.
    for (const auto& [bad, first] : {std::pair{with_bad_covariances(orbits, {n - 30, n - 3}), n - 30},
                                      std::pair{with_bad_covariances(orbits, {7, n - 30, n - 3}), std::size_t{7}}}) {
      auto r = propagate_batch(bad, targets, basic_system(), config_with(method, threads));
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find("orbit belt" + std::to_string(first) + ":"), std::string::npos)
          << r.error().message();
    }
  }
}

// A system carrying the real Earth orientation predict kernel (2003-2023)
// in place of the fixture's synthetic one, which turns about a fixed pole.
std::shared_ptr<const DynamicalSystem> with_real_earth(const std::shared_ptr<const DynamicalSystem>& base) {
  auto file = BPCSet::load_path(tarsel::testing::kernel_path("earth_031228_231229_predict.bpc"));
  if (!file.ok()) throw std::runtime_error("the Earth orientation kernel does not load");
  auto sys = std::make_shared<DynamicalSystem>(*base);
  sys->bpc = std::make_shared<const BPCSet>(BPCSet::from_file(std::move(file).value()));
  return sys;
}

constexpr double kImpactT0 = 53100.0;  // inside the ephemeris excerpt and the kernel

// An object 0.002 au from the Earth falling straight at it at 20 km/s hits it
// after about 0.17 day; the rows a quarter day apart after that hold the
// impact point turning with the Earth.
TEST(BatchPostImpact, RowsTurnWithTheEarth) {
  const double t0 = kImpactT0;
  const auto sys = with_real_earth(basic_system());
  const BodyState earth = body_state(*sys->spk, 399, 0, 0, t0);
  const double d = 0.002, speed = 20.0 * 86400.0 / kAuKm;
  const double u[3] = {0.6, 0.0, 0.8};
  State s{};
  for (int i = 0; i < 3; ++i) {
    s[i] = earth[i] + d * u[i];
    s[i + 3] = earth[i + 3] - speed * u[i];
  }
  const Orbits orbits = Orbits::create({"impactor"}, {barycentric(t0, s)}).value();
  std::vector<Epoch> targets{Epoch::from_mjd_tdb(t0 + 0.05), Epoch::from_mjd_tdb(t0 + 0.5),
                             Epoch::from_mjd_tdb(t0 + 0.75)};
  auto r = propagate_batch(orbits, targets, sys, PropagationConfig{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->states.size(), 3u);
  bool impacted = false;
  for (const EventRecord& e : r->events) impacted |= e.kind() == EventKind::Impact;
  ASSERT_TRUE(impacted);

  // Geocentric positions of the two post-impact rows, about the pole of date
  // from ERFA's bias-precession-nutation matrix.
  std::array<std::array<double, 3>, 2> g{};
  for (int k = 0; k < 2; ++k) {
    const CartesianCoordinates& c = r->states.coordinates()[1 + k];
    const BodyState e = body_state(*sys->spk, 399, 0, 0, c.t.mjd_tdb());
    g[k] = {c.x - e[0], c.y - e[1], c.z - e[2]};
    // On the surface: 1e-9 au (150 m) covers the ellipsoid's flattening not at all,
    // so compare against the equatorial and polar radii.
    const double rkm = std::hypot(g[k][0], g[k][1], g[k][2]) * kAuKm;
    EXPECT_GT(rkm, 6350.0);
    EXPECT_LT(rkm, 6380.0);
  }
  double npb[3][3];
  eraPnm06a(2400000.5, t0 + 0.625, npb);
  const double pole[3] = {npb[2][0], npb[2][1], npb[2][2]};
  auto project = [&](const std::array<double, 3>& v) {
    const double dot = v[0] * pole[0] + v[1] * pole[1] + v[2] * pole[2];
    return std::array<double, 3>{v[0] - dot * pole[0], v[1] - dot * pole[1], v[2] - dot * pole[2]};
  };
  const auto a = project(g[0]), b = project(g[1]);
  const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const double turned = std::atan2(cross[0] * pole[0] + cross[1] * pole[1] + cross[2] * pole[2],
                                   a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  // UT1 and TDB advance alike over a quarter day to 1e-9 of it, so the TDB
  // dates serve as UT1 for the difference of rotation angles.
  double era = eraEra00(2400000.5, t0 + 0.75) - eraEra00(2400000.5, t0 + 0.5);
  if (era < -M_PI) era += 2 * M_PI;
  // 1e-6 rad: the pole moves by precession and nutation by about 1e-8 rad
  // in six hours; polar motion is fixed over that time.
  EXPECT_NEAR(turned, era, 1e-6);

  // The post-impact rows carry the covariance and chain entry of the last
  // row before the impact: none here (no covariance).
  EXPECT_FALSE(r->states.covariances()[1]);
}

// The same impactor integrated in the ecliptic frame gives the same rows,
// once rotated into one frame.
TEST(BatchPostImpact, EclipticAndEquatorialRunsAgree) {
  const double t0 = kImpactT0;
  const auto sys = with_real_earth(basic_system());
  auto ecl_built = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic,
                                             Frame::EclipticJ2000);
  ASSERT_TRUE(ecl_built.ok());
  const auto ecl_sys = with_real_earth(ecl_built->system_share());
  const BodyState earth = body_state(*sys->spk, 399, 0, 0, t0);
  const double d = 0.002, speed = 20.0 * 86400.0 / kAuKm;
  const double u[3] = {0.0, 0.6, -0.8};
  State s{};
  for (int i = 0; i < 3; ++i) {
    s[i] = earth[i] + d * u[i];
    s[i + 3] = earth[i + 3] - speed * u[i];
  }
  const double c = 0.9174820620691818, e = 0.39777715593191365;
  auto to_ecliptic = [&](const State& q) {
    return State{q[0], q[1] * c + q[2] * e, q[2] * c - q[1] * e, q[3], q[4] * c + q[5] * e, q[5] * c - q[4] * e};
  };
  Coordinates eq = barycentric(t0, s);
  Coordinates ec = barycentric(t0, to_ecliptic(s));
  ec.frame = Frame::EclipticJ2000;
  PropagationConfig ecl_config;
  ecl_config.frame = Frame::EclipticJ2000;
  const std::vector<Epoch> targets{Epoch::from_mjd_tdb(t0 + 0.5), Epoch::from_mjd_tdb(t0 + 0.75)};
  auto a = propagate_batch(Orbits::create({"i"}, {eq}).value(), targets, sys, PropagationConfig{});
  auto b = propagate_batch(Orbits::create({"i"}, {ec}).value(), targets, ecl_sys, ecl_config);
  ASSERT_TRUE(a.ok() && b.ok());
  for (std::size_t i = 0; i < 2; ++i) {
    const CartesianCoordinates& ra = a->states.coordinates()[i];
    const CartesianCoordinates& rb = b->states.coordinates()[i];
    EXPECT_EQ(rb.frame, Frame::EclipticJ2000);
    const State rotated = to_ecliptic({ra.x, ra.y, ra.z, ra.vx, ra.vy, ra.vz});
    const State got{rb.x, rb.y, rb.z, rb.vx, rb.vy, rb.vz};
    // 1e-9 au: the two integrations of the fall differ near 1e-11 au in
    // the impact point; the ephemeris is the same.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], rotated[k], 1e-9) << i << " " << k;
  }
}

// --- dense output ------------------------------------------------------------------------

// A straight flyby of the still Earth in the force-free system: closest at
// t0 + tau at distance d, speed w, with a state covariance.
Coordinates flyby(double d, double w, double tau) {
  const auto& e = kStillEarth;
  Coordinates c = barycentric(kT0, {e[0] + d, e[1] - tau * w, e[2], 0.0, w, 0.0});
  c.covariance = diagonal(1e-10, 1e-14);
  return c;
}

PropagationConfig dense_config(std::size_t threads) {
  PropagationConfig c = config_with(UncertaintyMethod::SecondOrder{}, threads);
  c.events.dense_output = true;
  c.events.dense_output_cadence_days = 0.25;
  return c;
}

// Rows every quarter day end the steps there: with no force a step would
// otherwise cross the whole zone at once.
std::vector<Epoch> quarter_days(int n) {
  std::vector<Epoch> out;
  for (int k = 1; k <= n; ++k) out.push_back(Epoch::from_mjd_tdb(kT0 + 0.25 * k));
  return out;
}

std::vector<const OutputBlock*> blocks_of(const PropagationResult& r, const std::string& id) {
  std::vector<const OutputBlock*> out;
  for (const OutputBlock& b : r.output_blocks) {
    if (b.orbit_id == id) out.push_back(&b);
  }
  return out;
}

TEST(BatchDense, EachOrbitIsSampledOnItsOwnTrajectory) {
  const auto sys = force_free_system();
  const Orbits pair = Orbits::create({"A", "B"}, {flyby(0.004, 0.01, 10.0), flyby(0.006, 0.012, 12.0)}).value();
  const Orbits alone = Orbits::create({"B"}, {flyby(0.006, 0.012, 12.0)}).value();
  auto both = propagate_batch(pair, quarter_days(90), sys, dense_config(0));
  auto b_alone = propagate_batch(alone, quarter_days(90), sys, dense_config(0));
  ASSERT_TRUE(both.ok()) << both.error().message();
  ASSERT_TRUE(b_alone.ok());
  const auto in_pair = blocks_of(*both, "B");
  const auto on_own = blocks_of(*b_alone, "B");
  ASSERT_FALSE(on_own.empty());
  ASSERT_EQ(in_pair.size(), on_own.size());
  for (std::size_t i = 0; i < on_own.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in_pair[i]->states, on_own[i]->states);
    EXPECT_EQ(in_pair[i]->events, on_own[i]->events);
    EXPECT_EQ(in_pair[i]->origin, on_own[i]->origin);
    EXPECT_EQ(in_pair[i]->start, on_own[i]->start);
    EXPECT_EQ(in_pair[i]->end, on_own[i]->end);
    ASSERT_EQ(in_pair[i]->chain.has_value(), on_own[i]->chain.has_value());
    if (on_own[i]->chain) {
      EXPECT_EQ(in_pair[i]->chain->stts, on_own[i]->chain->stts);
    }
  }
  // B passes farther out than A: its samples about the Earth never come
  // within A's closest distance.
  for (const OutputBlock* b : in_pair) {
    if (b->origin != Origin::earth()) continue;
    for (const CartesianCoordinates& c : b->states.coordinates()) {
      EXPECT_GE(std::hypot(c.x, c.y, c.z), 0.006 - 1e-12);
    }
  }
}

TEST(BatchDense, AnyWorkerCountGivesTheSameBlocks) {
  const auto sys = force_free_system();
  const Orbits three = Orbits::create({"A", "B", "C"}, {flyby(0.004, 0.01, 10.0), flyby(0.006, 0.012, 12.0),
                                                       flyby(0.003, 0.009, 8.0)})
                           .value();
  auto one = propagate_batch(three, quarter_days(90), sys, dense_config(1));
  ASSERT_TRUE(one.ok());
  ASSERT_FALSE(one->output_blocks.empty());
  for (std::size_t threads : {0u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    auto other = propagate_batch(three, quarter_days(90), sys, dense_config(threads));
    ASSERT_TRUE(other.ok());
    expect_identical(*one, *other);
  }
}

}}  // namespace
}  // namespace trelline
