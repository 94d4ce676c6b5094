// The propagation context and the assembled equations of motion on systems
// built from the fixture data directory (DE405 excerpt, DE440 GMs, synthetic
// asteroid perturbers): the segment cache, the body queries, the origin and
// indirect terms, exclusions, the force-parameter terms against hand
// formulas, the Hill-radius blend, jet partials against finite differences,
// errors for uncovered epochs, and no allocation per evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/system/body_geometry.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace { namespace TARSEL_UNITY_ID {

using namespace trelline;
using tarsel::testing::ScratchDir;
using V3 = std::array<double, 3>;

constexpr double kT = 53000.3;  // MJD TDB inside the excerpt

using tarsel::testing::fixture_context;

std::shared_ptr<const DynamicalSystem> system_of(ForceModelTier tier, Frame frame = Frame::ICRF,
                                                 bool relativistic = true) {
  auto b = BuiltSystem::from_context(fixture_context(), tier, frame);
  if (!b.ok()) throw std::runtime_error(b.error().message());
  if (relativistic) return b->system_share();
  auto copy = std::make_shared<DynamicalSystem>(b->system());
  copy->relativistic = false;
  return copy;
}

// Barycentric position (au, ICRF) of a body from the SPK set directly.
V3 ssb_position(std::int32_t naif, double t) {
  const BodyState s = body_state(*fixture_context().ephemeris().spk, naif, 0, 0, t);
  return {s[0], s[1], s[2]};
}

V3 acc(PropagationContext& ctx, const V3& r, const V3& v, double t = kT) {
  auto a = ctx.acceleration<double>(r, v, t);
  if (!a.ok()) throw std::runtime_error(a.error());
  return a.value();
}

double norm(const V3& a) { return std::hypot(a[0], a[1], a[2]); }

// The Newtonian pull on a point at barycentric p of one mass at b.
V3 pull(double gm, const V3& p, const V3& b) {
  const V3 d{b[0] - p[0], b[1] - p[1], b[2] - p[2]};
  const double r = norm(d);
  const double f = gm / (r * r * r);
  return {f * d[0], f * d[1], f * d[2]};
}

double gm_of(std::int32_t naif) {
  return fixture_context().ephemeris().gm->values.at(naif) * 2.2297247205467538e-15;
}

const V3 kMainBelt{2.1, -1.4, 0.3};   // au, barycentric, far from every planet
const V3 kVelocity{0.005, 0.009, 0.001};  // au/day

static_assert(ForceModel<PropagationContext, double>);
static_assert(ForceModel<PropagationContext, quennic::Jet1<6>>);
#if QUENNIC_ALL_JET_TYPES
static_assert(ForceModel<PropagationContext, quennic::Jet3<9>>);
#endif

// --- states straight from the SPK set ------------------------------------------------

TEST(IntegrationFrameStates, ChainsFramesAndCoincidentBodies) {
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(frame_name(frame));
    auto sys = system_of(ForceModelTier::Basic, frame);
    EXPECT_FALSE(body_state_in_integration_frame(*sys, Origin::ssb(), kT));
    // An observatory is placed at the geocentre.
    auto earth = body_state_in_integration_frame(*sys, Origin::earth(), kT);
    auto site = body_state_in_integration_frame(*sys, Origin::observatory("568").value(), kT);
    ASSERT_TRUE(earth && site);
    EXPECT_EQ(*earth, *site);
    const BodyState want = body_state(*fixture_context().ephemeris().spk, 399, 0, static_cast<std::uint8_t>(frame), kT);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR((*earth)[k], want[k], 1e-15) << k;  // two chained segments, summed alike
    // Outside the kernels: nothing.
    EXPECT_FALSE(body_state_in_integration_frame(*sys, Origin::earth(), 40000.5));

    // A body's own state coincides with it; 1001 km away does not.
    const V3 r{(*earth)[0], (*earth)[1], (*earth)[2]}, v{(*earth)[3], (*earth)[4], (*earth)[5]};
    auto hit = find_coincident_body(*sys, r, v, kT);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body->origin, Origin::earth());
    EXPECT_EQ(hit->distance, 0.0);
    EXPECT_EQ(hit->speed_difference, 0.0);
    const V3 off{r[0] + 1001.0 / 149597870.7, r[1], r[2]};
    EXPECT_FALSE(find_coincident_body(*sys, off, v, kT));
    const V3 near{r[0] + 999.0 / 149597870.7, r[1], r[2]};
    EXPECT_TRUE(find_coincident_body(*sys, near, v, kT));
  }
}

// --- the segment cache ---------------------------------------------------------------

TEST(SegmentCache, RepeatedEpochsAreServedFromTheTablesAndSlotsRotate) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Basic));
  ASSERT_TRUE(ctx.perturber_states(kT).ok());
  ASSERT_TRUE(ctx.perturber_states(kT).ok());
  EXPECT_EQ(ctx.cache().evaluations, 1u);
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(ctx.perturber_states(kT + 0.01 * i).ok());
  EXPECT_EQ(ctx.cache().evaluations, 17u);
  // The seventeenth distinct epoch took the oldest slot.
  EXPECT_EQ(ctx.cache().keys[0], kT + 0.16);
  EXPECT_EQ(ctx.cache().filled, 16u);
  // A recently seen epoch is found by the scan.
  ASSERT_TRUE(ctx.perturber_states(kT + 0.05).ok());
  EXPECT_EQ(ctx.cache().evaluations, 17u);
}

TEST(SegmentCache, BodyTablesMatchTheSpkSetInBothFrames) {
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    auto sys = system_of(ForceModelTier::Standard, frame);
    auto ctx = PropagationContext::from_system(sys);
    for (double t : {kT, kT + 3.7, kT - 40.2}) {
      auto slot = ctx.perturber_states(t);
      ASSERT_TRUE(slot.ok());
      const auto& table = ctx.cache().tables[slot.value()];
      for (const PerturberNode& p : sys->perturbers) {
        auto want = body_state_in_integration_frame(*sys, p.origin, t);
        ASSERT_TRUE(want) << p.name;
        for (int k = 0; k < 3; ++k) {
          // The same Chebyshev records; the conversions multiply by stored
          // reciprocals instead of dividing: a few ulps of 40 au.
          EXPECT_NEAR(table.positions[p.body_index][k], (*want)[k], 2e-14) << p.name;
          EXPECT_NEAR(table.velocities[p.body_index][k], (*want)[k + 3], 1e-17) << p.name;
        }
      }
    }
  }
}

// The asteroid kernel starts half a day after the planetary one: a lookup in
// between refreshes the planetary records and then fails. The cache must not
// trust the refreshed records' window afterwards.
TEST(SegmentCache, AFailedRefreshLeavesNoStaleRecordTrusted) {
  auto sys = system_of(ForceModelTier::Standard);
  auto ctx = PropagationContext::from_system(sys);
  ASSERT_TRUE(ctx.perturber_states(50460.0).ok());
  ASSERT_FALSE(ctx.perturber_states(50449.2).ok());
  auto slot = ctx.perturber_states(50460.1);
  ASSERT_TRUE(slot.ok());
  const auto& table = ctx.cache().tables[slot.value()];
  for (const PerturberNode& p : sys->perturbers) {
    const auto want = body_state_in_integration_frame(*sys, p.origin, 50460.1);
    ASSERT_TRUE(want);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(table.positions[p.body_index][k], (*want)[k], 2e-14) << p.name;
  }
  const PerturberNode& moon = sys->perturbers[3].children[0];
  const auto moon_want = body_state_in_integration_frame(*sys, moon.origin, 50460.1);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(table.positions[moon.body_index][k], (*moon_want)[k], 2e-14);
}

TEST(SegmentCache, AnUncoveredEpochIsAnErrorTextNotACrash) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Standard));
  for (double t : {40000.5, 60000.5}) {
    auto a = ctx.acceleration<double>(kMainBelt, kVelocity, t);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().rfind("SPK", 0) == 0 || a.error().find("MJD") != std::string::npos, true) << a.error();
  }
  // The context recovers at a covered epoch.
  EXPECT_TRUE(ctx.acceleration<double>(kMainBelt, kVelocity, kT).ok());
}

// --- body queries -----------------------------------------------------------------------

TEST(BodyQueries, OriginsDescriptorsGmsAndBoundaries) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Standard));
  EXPECT_STREQ(PropagationContext::name(), "PropagationContext");
  EXPECT_FALSE(ctx.central_body_descriptor());
  // Relative to the barycentre every body answers its barycentric state.
  auto earth_bary = ctx.body_state_relative_to_origin(Origin::earth(), kT);
  ASSERT_TRUE(earth_bary);
  ctx.set_origin(Origin::earth());
  auto ssb = ctx.body_state_relative_to_origin(Origin::ssb(), kT);
  ASSERT_TRUE(ssb);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR((*ssb)[k], -(*earth_bary)[k], 1e-15) << k;
  auto earth_self = ctx.body_state_relative_to_origin(Origin::earth(), kT);
  ASSERT_TRUE(earth_self);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR((*earth_self)[k], 0.0, 2e-16) << k;
  auto earth_desc = ctx.central_body_descriptor();
  ASSERT_TRUE(earth_desc);
  EXPECT_TRUE(earth_desc->is_earth);
  EXPECT_EQ(earth_desc->equatorial_radius, 4.26352124542639e-05);
  EXPECT_EQ(earth_desc->zone_radius, std::min(3 * ctx.system().find_top_level(Origin::earth())->hill_radius, 0.5));
  ctx.set_origin(Origin::sun());
  EXPECT_EQ(ctx.central_body_descriptor()->zone_radius, 0.387);
  EXPECT_EQ(ctx.body_gm(Origin::moon()), std::nullopt) << "the Moon is not a top-level body";
  EXPECT_EQ(ctx.body_gm(Origin::earth()), gm_of(399));
  // Every body and its companions, in tree order.
  const auto all = ctx.body_descriptors();
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[4].name, "Moon");
  EXPECT_EQ(all[4].zone_radius, std::min(3 * ctx.system().perturbers[3].children[0].hill_radius, 0.5));
  EXPECT_FALSE(ctx.next_switching_boundary(kT, 1));
}

TEST(BodyQueries, TheDominantBodyIsTheNearestInsideHalfItsHillRadius) {
  auto sys = system_of(ForceModelTier::Basic);
  auto ctx = PropagationContext::from_system(sys);
  const PerturberNode& jupiter = *sys->find_top_level(Origin(Origin::Tag::JupiterBarycenter));
  const V3 rj = ssb_position(5, kT);
  for (double fraction : {0.49, 0.51}) {
    const V3 r{rj[0] + fraction * jupiter.hill_radius, rj[1], rj[2]};
    auto d = ctx.dominant_body(r, kT);
    if (fraction < 0.5) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->origin, jupiter.origin);
      EXPECT_EQ(d->hill_radius, jupiter.hill_radius);
    } else {
      EXPECT_FALSE(d);
    }
  }
  EXPECT_FALSE(ctx.dominant_body(kMainBelt, kT));
  // Encounter timescale: 2 pi sqrt(d^3 / GM) of the nearest body, over 1000.
  const V3 r{rj[0] + 0.01, rj[1], rj[2]};
  auto tau = ctx.encounter_timescale(r, kT);
  ASSERT_TRUE(tau);
  EXPECT_NEAR(*tau, 2 * M_PI * std::sqrt(1e-6 / jupiter.gm) / 1000.0, 1e-9 * *tau);
}

// --- the acceleration -------------------------------------------------------------------

// Approximate, no relativity: a sum of point masses over the Sun, the
// planets, the Moon and the outer system barycentres, computed here from the
// SPK set directly.
TEST(Acceleration, ApproximateTierIsTheNewtonianSum) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Approximate, Frame::ICRF, false));
  for (const V3& r : {kMainBelt, V3{0.3, 0.8, -0.1}, V3{-7.0, 20.0, 1.0}}) {
    V3 want{};
    for (std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9}) {
      const std::int32_t gm_id = id;
      const V3 p = pull(gm_of(gm_id), r, ssb_position(id, kT));
      for (int k = 0; k < 3; ++k) want[k] += p[k];
    }
    const V3 got = acc(ctx, r, kVelocity);
    for (int k = 0; k < 3; ++k) {
      // Same states through another code path and summed in another order:
      // a few ulps of the largest term, the Sun's.
      EXPECT_NEAR(got[k], want[k], 1e-15 * norm(want)) << k;
    }
  }
}

// The acceleration relative to an origin body O is the barycentric one minus
// O's own barycentric acceleration, every other mass counted once at its own
// position: with O the Sun the Earth entry pulls with the Earth and the Moon
// separately; with O the Earth its own entry contributes the Moon alone.
TEST(Acceleration, IndirectTermsCountEachMassOnce) {
  auto sys = system_of(ForceModelTier::Approximate, Frame::ICRF, false);
  auto ctx = PropagationContext::from_system(sys);
  const V3 a_bary = acc(ctx, kMainBelt, kVelocity);
  const struct {
    Origin origin;
    std::int32_t naif;
  } origins[] = {{Origin::sun(), 10}, {Origin::earth(), 399}, {Origin(Origin::Tag::JupiterBarycenter), 5}};
  for (const auto& o : origins) {
    const V3 ro = ssb_position(o.naif, kT);
    V3 a_origin{};
    for (std::int32_t id : {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9}) {
      if (id == o.naif) continue;
      const V3 p = pull(gm_of(id), ro, ssb_position(id, kT));
      for (int k = 0; k < 3; ++k) a_origin[k] += p[k];
    }
    ctx.set_origin(o.origin);
    const V3 r{kMainBelt[0] - ro[0], kMainBelt[1] - ro[1], kMainBelt[2] - ro[2]};
    const V3 got = acc(ctx, r, kVelocity);
    for (int k = 0; k < 3; ++k) {
      // The same terms summed in another order: a few ulps of the total.
      EXPECT_NEAR(got[k], a_bary[k] - a_origin[k], 2e-15 * (norm(a_bary) + norm(a_origin))) << o.naif << " " << k;
    }
  }
}

// A massless body pulls nothing, so the tables get its rows only when asked:
// a body query at any cached epoch, also after the records have moved on,
// and the body as origin must still see its state (a row left unfilled
// reads as the barycentre).
TEST(SegmentCache, MasslessBodiesAreFilledWhenAsked) {
  auto copy = std::make_shared<DynamicalSystem>(*system_of(ForceModelTier::Standard, Frame::ICRF, false));
  const Origin ceres = Origin::asteroid_of_any_number(1);
  std::size_t row = kMaxBodies;
  for (PerturberNode& p : copy->perturbers) {
    if (p.origin == ceres) {
      p.gm = 0.0;
      row = p.body_index;
    }
  }
  for (std::size_t i = 0; i < copy->barycentre_mass_count; ++i) {
    if (copy->barycentre_masses[i].first == row) copy->barycentre_masses[i].second = 0.0;
  }
  const std::shared_ptr<const DynamicalSystem> sys = copy;
  auto ctx = PropagationContext::from_system(sys);
  ASSERT_TRUE(ctx.massless_row(row));
  // Months apart: every evaluation takes fresh records, so the earlier
  // epochs' massless rows come from records looked up again.
  const double epochs[] = {kT, kT + 70.0, kT + 140.0};
  for (double t : epochs) acc(ctx, kMainBelt, kVelocity, t);
  for (double t : epochs) {
    const auto got = ctx.body_state_relative_to_origin(ceres, t);
    const auto want = body_state_in_integration_frame(*sys, ceres, t);
    ASSERT_TRUE(got && want);
    for (int k = 0; k < 3; ++k) {
      // The same records; stored reciprocals instead of divisions: a few ulps.
      EXPECT_NEAR((*got)[k], (*want)[k], 2e-14) << t << " " << k;
      EXPECT_NEAR((*got)[k + 3], (*want)[k + 3], 1e-17) << t << " " << k;
    }
  }
  // The massless body as origin: the barycentric acceleration less the
  // origin's own, which the bodies with mass still give it.
  auto plain = PropagationContext::from_system(sys);
  for (double t : epochs) {
    auto fresh = PropagationContext::from_system(sys);
    fresh.set_origin(ceres);
    const auto o = body_state_in_integration_frame(*sys, ceres, t);
    ASSERT_TRUE(o);
    const V3 ro{(*o)[0], (*o)[1], (*o)[2]};
    const V3 a_bary = acc(plain, kMainBelt, kVelocity, t);
    V3 a_origin{};
    for (const PerturberNode& p : sys->perturbers) {
      const auto add = [&](const PerturberNode& n) {
        if (n.gm == 0.0) return;
        const auto b = body_state_in_integration_frame(*sys, n.origin, t);
        ASSERT_TRUE(b) << n.name;
        const V3 pl = pull(n.gm, ro, V3{(*b)[0], (*b)[1], (*b)[2]});
        for (int k = 0; k < 3; ++k) a_origin[k] += pl[k];
      };
      add(p);
      for (const PerturberNode& c : p.children) add(c);
    }
    const V3 r{kMainBelt[0] - ro[0], kMainBelt[1] - ro[1], kMainBelt[2] - ro[2]};
    const V3 got = acc(fresh, r, kVelocity, t);
    for (int k = 0; k < 3; ++k) {
      // The same terms in another order, bodies placed to a few ulps.
      EXPECT_NEAR(got[k], a_bary[k] - a_origin[k], 1e-14 * (norm(a_bary) + norm(a_origin))) << t << " " << k;
    }
  }
}

TEST(Acceleration, AnExcludedBodyContributesNothing) {
  auto sys = system_of(ForceModelTier::Approximate, Frame::ICRF, false);
  auto ctx = PropagationContext::from_system(sys);
  const V3 all = acc(ctx, kMainBelt, kVelocity);
  ctx.excluded_bodies = {Origin(Origin::Tag::JupiterBarycenter)};
  const V3 without = acc(ctx, kMainBelt, kVelocity);
  const V3 jupiter = pull(gm_of(5), kMainBelt, ssb_position(5, kT));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(all[k] - without[k], jupiter[k], 1e-18) << k;
  // Relative to the Sun only the pull on the object goes: the Sun follows
  // its ephemeris, which Jupiter shapes whether or not it pulls the object,
  // so its answer to Jupiter stays in the origin's acceleration.
  const V3 rs = ssb_position(10, kT);
  const V3 r{kMainBelt[0] - rs[0], kMainBelt[1] - rs[1], kMainBelt[2] - rs[2]};
  ctx.set_origin(Origin::sun());
  const V3 a1 = acc(ctx, r, kVelocity);
  ctx.excluded_bodies.clear();
  const V3 a2 = acc(ctx, r, kVelocity);
  const V3 direct = pull(gm_of(5), kMainBelt, ssb_position(5, kT));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a2[k] - a1[k], direct[k], 1e-18) << k;
}

// Excluding a body removes that body's pull alone, companion or not: without
// the Moon the Earth keeps its own mass, without the Earth the Moon still
// pulls from where it is. The origin's own acceleration counts every body,
// excluded or not (the origin follows its ephemeris), so that the object's
// path does not depend on the origin it is integrated about. Checked against
// the Newtonian sum over the bodies that pull, near the Moon, near the Earth
// and in the main belt, about the barycentre, the Earth and the Sun.
TEST(Acceleration, ExcludingABodyRemovesItsPullAlone) {
  auto sys = system_of(ForceModelTier::Approximate, Frame::ICRF, false);
  const std::vector<std::int32_t> all = {10, 199, 299, 399, 301, 4, 5, 6, 7, 8, 9};
  const Origin moon = Origin::moon(), earth = Origin::earth();
  const struct {
    const char* name;
    std::vector<Origin> excluded;
    std::vector<std::int32_t> left_out;
  } cases[] = {
      {"the Moon", {moon}, {301}},
      {"the Earth", {earth}, {399}},
      {"the Earth and the Moon", {moon, earth}, {399, 301}},
      {"Jupiter", {Origin(Origin::Tag::JupiterBarycenter)}, {5}},
      {"nothing", {}, {}},
  };
  const V3 rm = ssb_position(301, kT), re = ssb_position(399, kT);
  const double km = 1.0 / 149597870.7;
  const V3 places[] = {{rm[0] + 3000 * km, rm[1] - 4000 * km, rm[2]},
                       {re[0], re[1] + 20000 * km, re[2] - 5000 * km},
                       kMainBelt};
  const struct {
    Origin origin;
    std::int32_t naif;  // -1 for the barycentre
  } origins[] = {{Origin::ssb(), -1}, {earth, 399}, {Origin::sun(), 10}};
  for (const auto& c : cases) {
    for (const auto& o : origins) {
      for (const V3& place : places) {
        SCOPED_TRACE(testing::Message() << c.name << " excluded, origin " << o.naif << ", at " << place[0]);
        auto ctx = PropagationContext::from_system(sys);
        ctx.excluded_bodies = c.excluded;
        ctx.set_origin(o.origin);
        V3 direct{}, origin_motion{};
        const V3 ro = o.naif < 0 ? V3{} : ssb_position(o.naif, kT);
        double scale = 0.0;
        for (std::int32_t id : all) {
          const bool out = std::find(c.left_out.begin(), c.left_out.end(), id) != c.left_out.end();
          const V3 p = pull(gm_of(id), place, ssb_position(id, kT));
          if (!out) {
            for (int k = 0; k < 3; ++k) direct[k] += p[k];
            scale += norm(p);
          }
          if (o.naif < 0 || id == o.naif) continue;
          const V3 q = pull(gm_of(id), ro, ssb_position(id, kT));
          for (int k = 0; k < 3; ++k) origin_motion[k] += q[k];
          scale += norm(q);
        }
        const V3 r{place[0] - ro[0], place[1] - ro[1], place[2] - ro[2]};
        const V3 got = acc(ctx, r, kVelocity);
        // The same terms summed in another order, from a position made
        // relative to the origin and back: its rounding (1e-16 au of an
        // au) in a 5000 km distance moves the Moon's pull by ~1e-11 of it.
        // Any body's term left in or out is 1e-5 of the scale or more.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], direct[k] - origin_motion[k], 2e-11 * scale) << k;
      }
    }
  }
}

// An object on top of an excluded body (what the overlap policy does for an
// orbit started on a perturber) feels the body neither in the Newtonian sum
// nor through its potential in the relativistic term, which would diverge
// there: it moves like the body itself.
TEST(Acceleration, AnExcludedBodyLeavesTheRelativisticTermToo) {
  auto sys = system_of(ForceModelTier::Basic);
  // The Moon and the Earth too, each without the other: the one left out
  // leaves its companion pulling (the Earth's pull on the Moon is 0.6% of
  // the Sun's, the Moon's on the Earth 0.006%).
  const struct {
    Origin body;
    std::int32_t naif;
  } bodies[] = {{Origin(Origin::Tag::MarsBarycenter), 4}, {Origin::moon(), 301}, {Origin::earth(), 399}};
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.naif);
    auto ctx = PropagationContext::from_system(sys);
    ctx.excluded_bodies = {b.body};
    const BodyState s = body_state(*fixture_context().ephemeris().spk, b.naif, 0, 0, kT);
    const V3 got = acc(ctx, {s[0], s[1], s[2]}, {s[3], s[4], s[5]});
    const auto want = body_barycentric_acceleration(*sys->spk, *sys->gm, b.naif, Frame::ICRF, kT);
    ASSERT_TRUE(want.ok());
    // The relativistic correction is ~1e-8 of the Sun's pull.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want->acceleration[k], 1e-7 * norm(want->acceleration)) << k;
  }
  auto ctx = PropagationContext::from_system(sys);
  // With the Sun excluded there is no relativistic term at all: the rest
  // is the Newtonian sum alone.
  auto plain = PropagationContext::from_system(system_of(ForceModelTier::Basic, Frame::ICRF, false));
  ctx.excluded_bodies = {Origin::sun()};
  plain.excluded_bodies = {Origin::sun()};
  const V3 belt_rel = acc(ctx, kMainBelt, kVelocity);
  const V3 belt_plain = acc(plain, kMainBelt, kVelocity);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(belt_rel[k], belt_plain[k]) << k;
}

using ExclusionEdit = std::function<void(std::vector<Origin>&)>;

// Applies each edit in turn to one context's excluded list, evaluating at
// the same epoch after each: the acceleration must be what a context that
// never saw another list gives, bit for bit. The accelerations, in order.
std::vector<V3> accelerations_after_edits(const std::shared_ptr<const DynamicalSystem>& sys,
                                          const std::vector<ExclusionEdit>& edits) {
  auto shared = PropagationContext::from_system(sys);
  std::vector<V3> out;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    edits[i](shared.excluded_bodies);
    auto fresh = PropagationContext::from_system(sys);
    fresh.excluded_bodies = shared.excluded_bodies;
    const V3 got = acc(shared, kMainBelt, kVelocity);
    const V3 want = acc(fresh, kMainBelt, kVelocity);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << i << " " << k;
    out.push_back(got);
  }
  return out;
}

// The context remembers the excluded bodies it last saw; a list edited in
// place at an epoch already evaluated, or one longer than it keeps, must
// give what a context that never saw another list gives, bit for bit.
TEST(Acceleration, ExclusionsEditedBetweenEvaluationsTakeEffectAtOnce) {
  const Origin mars(Origin::Tag::MarsBarycenter);
  const Origin jupiter(Origin::Tag::JupiterBarycenter);
  // Forty bodies the system does not carry ahead of Jupiter: past the
  // longest list kept.
  std::vector<Origin> long_list;
  for (int n = 1; n <= 40; ++n) long_list.push_back(Origin::asteroid(100000 + n).value());
  long_list.push_back(jupiter);
  accelerations_after_edits(system_of(ForceModelTier::Basic),
                            {
                                [&](std::vector<Origin>& e) { e = {mars}; },
                                [&](std::vector<Origin>& e) { e[0] = jupiter; },  // same length, another body
                                [&](std::vector<Origin>& e) { e.push_back(mars); },
                                [&](std::vector<Origin>& e) { e = long_list; },
                                [&](std::vector<Origin>& e) { e.back() = mars; },
                                [&](std::vector<Origin>& e) { e.clear(); },
                                [&](std::vector<Origin>& e) { e = {Origin::sun()}; },
                                [&](std::vector<Origin>& e) { e[0] = mars; },
                            });
}

// Edits that keep the list's length and every tag, changing only an
// asteroid's number, must take effect at once as well; each edit moves a
// perturber in or out, so a stale list would show in the acceleration.
TEST(Acceleration, ExclusionsRenumberedInPlaceTakeEffectAtOnce) {
  const Origin mars(Origin::Tag::MarsBarycenter);
  const Origin ceres = Origin::asteroid(1).value();
  const Origin vesta = Origin::asteroid(4).value();
  const Origin pallas = Origin::asteroid(2).value();
  const std::vector<V3> got = accelerations_after_edits(system_of(ForceModelTier::Standard),
                                                        {
                                                            [&](std::vector<Origin>& e) { e = {mars, ceres}; },
                                                            [&](std::vector<Origin>& e) { e[1] = vesta; },
                                                            [&](std::vector<Origin>& e) { e[1] = ceres; },
                                                            [&](std::vector<Origin>& e) { e[0] = pallas; },
                                                            [&](std::vector<Origin>& e) { e[0] = vesta; },
                                                        });
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]) << i;
}

// The relativistic term keeps its epoch-only part with the epoch's body
// states; switching the origin at an epoch already evaluated must give what
// a context that never saw the epoch gives, bit for bit.
TEST(Acceleration, SwitchingTheOriginAtAnEvaluatedEpochKeepsNoStaleCorrection) {
  auto sys = system_of(ForceModelTier::Basic);
  auto shared = PropagationContext::from_system(sys);
  const Origin origins[] = {Origin::ssb(), Origin::sun(), Origin::earth(), Origin::ssb(), Origin::earth()};
  for (std::size_t i = 0; i < std::size(origins); ++i) {
    const Origin& o = origins[i];
    shared.set_origin(o);
    auto fresh = PropagationContext::from_system(sys);
    fresh.set_origin(o);
    const V3 got = acc(shared, kMainBelt, kVelocity);
    const V3 want = acc(fresh, kMainBelt, kVelocity);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << i << " " << k;
  }
}

// The force-parameter terms, as differences against the same state without
// them, equal their hand formulas.
TEST(Acceleration, ForceParameterTermsMatchHandFormulas) {
  auto sys = system_of(ForceModelTier::Basic);
  auto ctx = PropagationContext::from_system(sys);
  const V3 base = acc(ctx, kMainBelt, kVelocity);
  const V3 rs = ssb_position(10, kT);
  const BodyState sun = body_state(*fixture_context().ephemeris().spk, 10, 0, 0, kT);
  const V3 d{kMainBelt[0] - rs[0], kMainBelt[1] - rs[1], kMainBelt[2] - rs[2]};
  const double rho = norm(d);
  // A term read as the difference of two accelerations of ~1e-4 au/day^2 is
  // known to a few ulps of those, not of itself.
  const double kDifferenceTolerance = 4e-15 * norm(base);

  // SRP: Cr P0 AMRAT / rho^2, radially outward.
  ctx.srp = SRPForceParams{std::nullopt, 0.01, 1.3};
  V3 a = acc(ctx, kMainBelt, kVelocity);
  for (int k = 0; k < 3; ++k) {
    const double want = 1.3 * 2.2754480020817572e-7 * 0.01 * d[k] / (rho * rho * rho);
    EXPECT_NEAR(a[k] - base[k], want, kDifferenceTolerance) << k;
  }
  ctx.srp.reset();

  // Marsden, no delay: g(rho) (A1 R + A2 T + A3 N).
  NonGravParams ng;
  ng.a1 = 1e-8;
  ng.a2 = -3e-9;
  ng.a3 = 5e-10;
  ctx.nongrav = ng;
  a = acc(ctx, kMainBelt, kVelocity);
  const V3 vh{kVelocity[0] - sun[3], kVelocity[1] - sun[4], kVelocity[2] - sun[5]};
  const V3 h{d[1] * vh[2] - d[2] * vh[1], d[2] * vh[0] - d[0] * vh[2], d[0] * vh[1] - d[1] * vh[0]};
  const double hn = norm(h);
  const V3 R{d[0] / rho, d[1] / rho, d[2] / rho}, N{h[0] / hn, h[1] / hn, h[2] / hn};
  const V3 Tt{N[1] * R[2] - N[2] * R[1], N[2] * R[0] - N[0] * R[2], N[0] * R[1] - N[1] * R[0]};
  const double g = ng.alpha * std::pow(rho / ng.r0, -ng.m) * std::pow(1 + std::pow(rho / ng.r0, ng.n), -ng.k);
  for (int k = 0; k < 3; ++k) {
    const double want = g * (ng.a1 * R[k] + ng.a2 * Tt[k] + ng.a3 * N[k]);
    EXPECT_NEAR(a[k] - base[k], want, kDifferenceTolerance) << k;
  }
  ctx.nongrav.reset();

  // Thrust: 1 N on 1000 kg along the velocity in mid-window, steered relative
  // to the barycentre (the current origin): 0.049900175484249056e-3 au/day^2.
  ThrustParams tp;
  ThrustArc arc;
  arc.steering_law = SteeringLaw::velocity_tangent();
  arc.reference_body = Origin::ssb();
  arc.start_mjd_tdb = kT - 10.0;
  arc.end_mjd_tdb = kT + 10.0;
  arc.thrust_n = 1.0;
  arc.mass_kg = 1000.0;
  arc.sharpness = 50.0;
  tp.arcs = {arc};
  ctx.set_thrust(tp);
  a = acc(ctx, kMainBelt, kVelocity);
  const double vn = norm(kVelocity);
  for (int k = 0; k < 3; ++k) {
    const double want = 0.049900175484249056e-3 * kVelocity[k] / vn;
    EXPECT_NEAR(a[k] - base[k], want, kDifferenceTolerance) << k;
  }
  // Inside the arc's window both directions are held to 2/k.
  for (int direction : {1, -1}) EXPECT_EQ(ctx.next_switching_boundary(kT, direction), 2.0 / 50.0);
}

// One arc from MJD 60000 to 60010 with k = 10/day: its window reaches
// w = 15 ln 10/(2k) = 1.7269 days beyond the edges.
TEST(StepClamping, ThrustSwitchingBoundaryOfOneArc) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Basic));
  ThrustArc arc;
  arc.reference_body = Origin::ssb();
  arc.start_mjd_tdb = 60000.0;
  arc.end_mjd_tdb = 60010.0;
  arc.thrust_n = 1.0;
  arc.mass_kg = 1000.0;
  arc.sharpness = 10.0;
  const double w = 34.53877639491069 / 20.0;
  struct Case {
    const char* name;
    double thrust;
    std::size_t corrections;
    double t;
    int direction;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"10 days before the start", 1.0, 0, 59990.0, 1, 60000.0 - w - 59990.0},
      {"middle of the arc", 1.0, 0, 60005.0, 1, 0.2},
      {"beyond the window", 1.0, 0, 60012.0, 1, std::nullopt},
      {"beyond the window, backward", 1.0, 0, 60012.0, -1, 60012.0 - (60010.0 + w)},
      {"before the window, backward", 1.0, 0, 59990.0, -1, std::nullopt},
      {"zero thrust, no correction", 0.0, 0, 60005.0, 1, std::nullopt},
      {"zero thrust with a correction", 0.0, 1, 60005.0, 1, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrustParams tp;
    arc.thrust_n = c.thrust;
    tp.arcs = {arc};
    tp.dv_corrections.assign(c.corrections, Vector3{});
    ctx.set_thrust(tp);
    EXPECT_EQ(ctx.next_switching_boundary(c.t, c.direction), c.expected);
  }
  // The table's figure: 8.2731 days ten days before the start.
  ThrustParams tp;
  arc.thrust_n = 1.0;
  tp.arcs = {arc};
  ctx.set_thrust(tp);
  EXPECT_NEAR(*ctx.next_switching_boundary(59990.0, 1), 8.2731, 1e-4);  // 1e-4: the figure's 4 decimals
}

// 0.01 au from the Earth the period about it, over 1000, is about 0.2108
// day, shorter than any other body's.
TEST(StepClamping, EncounterTimescaleNearTheEarth) {
  auto sys = system_of(ForceModelTier::Basic);
  auto ctx = PropagationContext::from_system(sys);
  const V3 re = ssb_position(399, kT);
  const V3 r{re[0], re[1] + 0.01, re[2]};
  const double gm = sys->find_top_level(Origin::earth())->gm;
  auto tau = ctx.encounter_timescale(r, kT);
  ASSERT_TRUE(tau);
  // 1e-12 relative: the same formula, evaluated from a cached Earth state.
  EXPECT_NEAR(*tau, 2 * M_PI * std::sqrt(1e-6 / gm) / 1000.0, 1e-12 * *tau);
  EXPECT_NEAR(*tau, 0.2108, 1e-4);  // 1e-4: the figure's 4 decimals
  // Without the Earth and the Moon the Sun sets the scale.
  ctx.excluded_bodies = {Origin::earth(), Origin::moon()};
  auto without = ctx.encounter_timescale(r, kT);
  ASSERT_TRUE(without);
  const V3 rs = ssb_position(10, kT);
  const double ds = std::hypot(r[0] - rs[0], r[1] - rs[1], r[2] - rs[2]);
  // 1e-12 relative: the same formula from the cached Sun state.
  EXPECT_NEAR(*without, 2 * M_PI * std::sqrt(ds * ds * ds / sys->sun_gm) / 1000.0, 1e-12 * *without);

  // 5000 km from the Moon its period (0.12 day) is the shortest, the
  // Earth's (27 days) next. Only the bodies that pull count: the Moon does
  // without the Earth, and an excluded Moon leaves the scale to the Earth.
  const V3 rm = ssb_position(301, kT);
  const V3 near_moon{rm[0] + 5000.0 / 149597870.7, rm[1], rm[2]};
  const double moon_gm = sys->find_node(Origin::moon())->gm;
  const auto period = [&](const V3& body, double body_gm) {
    const double d = std::hypot(near_moon[0] - body[0], near_moon[1] - body[1], near_moon[2] - body[2]);
    return 2 * M_PI * std::sqrt(d * d * d / body_gm) / 1000.0;
  };
  const struct {
    std::vector<Origin> excluded;
    double want;
  } cases[] = {
      {{}, period(rm, moon_gm)},
      {{Origin::earth()}, period(rm, moon_gm)},
      {{Origin::moon()}, period(re, gm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded.empty() ? -1 : c.excluded[0].naif_id());
    ctx.excluded_bodies = c.excluded;
    auto got = ctx.encounter_timescale(near_moon, kT);
    ASSERT_TRUE(got);
    // 1e-12 relative: the same formula from the cached body state.
    EXPECT_NEAR(*got, c.want, 1e-12 * c.want);
  }
}

// Between one and three Hill radii of a body with a field the harmonic and
// point-mass terms blend by the smoothstep lambda = (3 - 2s) s^2,
// s = (w - H) / (2H). Jupiter's own term, read as the difference from the same
// evaluation with Jupiter excluded, is checked against the detailed term (its
// point mass and J2) and the plain point mass computed here.
TEST(Acceleration, TheHillRadiusBlendOfJupiter) {
  auto sys = system_of(ForceModelTier::Standard, Frame::ICRF, false);
  auto ctx = PropagationContext::from_system(sys);
  const PerturberNode& jupiter = *sys->find_top_level(Origin(Origin::Tag::JupiterBarycenter));
  const double h = jupiter.hill_radius;
  auto slot = ctx.perturber_states(kT);
  ASSERT_TRUE(slot.ok());
  const BodyPositionTable positions = ctx.cache().tables[slot.value()].positions;
  const V3 rj = positions[jupiter.body_index];
  // Differences of accelerations of ~1e-5 au/day^2 hold a few ulps (2e-21).
  const double tol = 1e-19;
  for (double fraction : {0.99, 2.0, 3.01}) {
    SCOPED_TRACE(fraction);
    const V3 delta{0.6 * fraction * h, 0.0, 0.8 * fraction * h};
    const V3 r{rj[0] + delta[0], rj[1] + delta[1], rj[2] + delta[2]};
    ctx.excluded_bodies.clear();
    const V3 with = acc(ctx, r, kVelocity);
    ctx.excluded_bodies = {jupiter.origin};
    const V3 without = acc(ctx, r, kVelocity);
    RotationCache rotations;
    const HarmonicBodyView view{static_cast<int>(jupiter.body_index), jupiter.gm, &jupiter.harmonics, nullptr, 0};
    const V3 detailed = harmonic_acceleration<double>(view, positions, r, V3{0, 0, 0}, rotations, kT);
    const double w = norm(delta);
    const V3 point{-jupiter.gm * delta[0] / (w * w * w), -jupiter.gm * delta[1] / (w * w * w),
                   -jupiter.gm * delta[2] / (w * w * w)};
    const double s = (w - h) / (2 * h);
    const double lambda = fraction < 1 ? 0.0 : fraction > 3 ? 1.0 : (3 - 2 * s) * s * s;
    for (int k = 0; k < 3; ++k) {
      const double want = (1 - lambda) * detailed[k] + lambda * point[k];
      EXPECT_NEAR(with[k] - without[k], want, tol) << k;
    }
    // J2 is large enough here for the comparison to tell the terms apart.
    EXPECT_GT(norm(V3{detailed[0] - point[0], detailed[1] - point[1], detailed[2] - point[2]}), 1e3 * tol / fraction);
  }
}

#if QUENNIC_ALL_JET_TYPES
// Jet partials of the whole acceleration against central differences of the
// double one, near the Earth (harmonics, the Moon), in the main belt, with
// the origin at the Earth, and for a solved-for AMRAT.
TEST(Acceleration, JetPartialsMatchFiniteDifferences) {
  using J = quennic::Jet1<7>;
  auto sys = system_of(ForceModelTier::Standard);
  auto ctx = PropagationContext::from_system(sys);
  const V3 re = ssb_position(399, kT);
  struct Case {
    const char* name;
    Origin origin;
    V3 r, v;
    double h;  // finite-difference step in au (au/day for velocities)
  };
  const std::vector<Case> cases = {
      {"main belt", Origin::ssb(), kMainBelt, kVelocity, 1e-5},
      {"near the Earth, barycentric", Origin::ssb(), V3{re[0] + 2e-4, re[1] - 1e-4, re[2] + 5e-5}, kVelocity, 1e-8},
      {"near the Earth, geocentric", Origin::earth(), V3{2e-4, -1e-4, 5e-5}, V3{1e-3, 2e-4, -3e-4}, 1e-8},
  };
  ctx.srp = SRPForceParams{std::nullopt, 0.02, 1.2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.set_origin(c.origin);
    ctx.amrat_column = 6;
    Vec3<J> r, v;
    for (int k = 0; k < 3; ++k) {
      r[k] = J::variable(c.r[k], k);
      v[k] = J::variable(c.v[k], 3 + k);
    }
    auto aj = ctx.acceleration<J>(r, v, kT);
    ASSERT_TRUE(aj.ok()) << aj.error();
    ctx.amrat_column.reset();
    const V3 a0 = acc(ctx, c.r, c.v);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(aj.value()[k].value(), a0[k], 1e-15 * norm(a0));
    for (int j = 0; j < 7; ++j) {
      V3 rp = c.r, rm = c.r, vp = c.v, vm = c.v;
      double step = c.h;
      if (j < 3) {
        rp[j] += step;
        rm[j] -= step;
      } else if (j < 6) {
        step = 1e-3;
        vp[j - 3] += step;
        vm[j - 3] -= step;
      }
      V3 ap, am;
      if (j == 6) {
        step = 1e-4;
        ctx.srp->area_to_mass = 0.02 + step;
        ap = acc(ctx, c.r, c.v);
        ctx.srp->area_to_mass = 0.02 - step;
        am = acc(ctx, c.r, c.v);
        ctx.srp->area_to_mass = 0.02;
      } else {
        ap = acc(ctx, rp, vp);
        am = acc(ctx, rm, vm);
      }
      for (int k = 0; k < 3; ++k) {
        const double fd = (ap[k] - am[k]) / (2 * step);
        const double partial = quennic::gradient(aj.value()[k], j);
        // Central differences err by the truncation h^2 |a'''|, below 1e-6
        // of the largest partial of the same kind (position, velocity or
        // AMRAT) in the row, and by rounding, 4 ulps of |a| over h.
        const int first = j < 3 ? 0 : j < 6 ? 3 : 6, last = j < 3 ? 3 : j < 6 ? 6 : 7;
        double scale = 0.0;
        for (int i = first; i < last; ++i) scale = std::max(scale, std::abs(quennic::gradient(aj.value()[k], i)));
        EXPECT_NEAR(partial, fd, 1e-6 * scale + 1e-15 * norm(a0) / step) << "d a" << k << " / d" << j;
      }
    }
  }
}
#endif

// First-order jets take the point masses and relativity by value in double
// arithmetic and partials through 3x3 Jacobians; second-order jets run every
// operation in jet arithmetic, whose value and gradient parts are the same
// operations as a first-order jet's. Values must agree bit for bit, gradients
// to a few roundings, at random states near every body of both tiers (inside,
// across and beyond the Hill-radius blends) and in the open, from the
// barycentre and from the Earth.
TEST(Acceleration, FirstOrderJetsMatchTheFullJetArithmetic) {
  using J1 = quennic::Jet1<6>;
  using J2 = quennic::Jet2<6>;
  std::mt19937_64 rng(1214);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const ForceModelTier tier : {ForceModelTier::Basic, ForceModelTier::Standard}) {
    auto sys = system_of(tier);
    auto ctx = PropagationContext::from_system(sys);
    std::vector<std::pair<std::string, V3>> centres = {{"open space", {0.0, 0.0, 0.0}}};
    for (const PerturberNode& p : sys->perturbers) {
      centres.emplace_back(p.name, ssb_position(p.origin.naif_id(), kT));
      for (const PerturberNode& c : p.children) centres.emplace_back(c.name, ssb_position(c.origin.naif_id(), kT));
    }
    for (const Origin& origin : {Origin::ssb(), Origin::earth()}) {
      ctx.set_origin(origin);
      const V3 o = origin == Origin::ssb() ? V3{0.0, 0.0, 0.0} : ssb_position(399, kT);
      for (const auto& [name, centre] : centres) {
        for (int trial = 0; trial < 20; ++trial) {
          // 1e-4 to 3 au from the centre (0.3 to 30 au for open space).
          const double distance =
              name == "open space" ? std::pow(10.0, 0.5 + u(rng)) : std::pow(10.0, -1.76 + 2.24 * u(rng));
          const V3 dir{u(rng), u(rng), u(rng)};
          const double len = norm(dir);
          Vec3<J1> r1, v1;
          Vec3<J2> r2, v2;
          for (int k = 0; k < 3; ++k) {
            const double rk = centre[k] + distance * dir[k] / len - o[k];
            const double vk = 0.03 * u(rng);
            r1[k] = J1::variable(rk, k);
            v1[k] = J1::variable(vk, 3 + k);
            r2[k] = J2::variable(rk, k);
            v2[k] = J2::variable(vk, 3 + k);
          }
          auto got = ctx.acceleration<J1>(r1, v1, kT);
          auto full = ctx.acceleration<J2>(r2, v2, kT);
          ASSERT_TRUE(got.ok()) << got.error();
          ASSERT_TRUE(full.ok()) << full.error();
          for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(name + " at " + std::to_string(distance) + " au, component " + std::to_string(k));
            EXPECT_EQ(got.value()[k].value(), full.value()[k].value());
            for (int i = 0; i < 6; ++i) {
              // The same derivative summed in another order: a few roundings
              // of the row's largest partial of the same kind (position or
              // velocity), which a partial that cancels towards zero carries.
              double largest = 0.0;
              for (int m = i < 3 ? 0 : 3; m < (i < 3 ? 3 : 6); ++m) {
                largest = std::max(largest, std::abs(quennic::gradient(full.value()[k], m)));
              }
              EXPECT_NEAR(quennic::gradient(got.value()[k], i), quennic::gradient(full.value()[k], i), 1e-14 * largest)
                  << "d a" << k << " / d x" << i;
            }
          }
        }
      }
    }
  }
}

// First-order jets sum the relativistic and non-gravitational terms'
// derivatives in r and v with the point masses' and carry them to the
// partials once; the partials through a delayed distance and through
// solved-for coefficients go straight to the jets. Each path against the
// full second-order arithmetic of every operation, in the main belt and near
// the Earth, from the barycentre and from the Earth.
template <class J1, class J2>
void expect_nongrav_matches_full_jets(const char* name, const NonGravParams& ng,
                                      std::array<std::optional<std::size_t>, 3> columns,
                                      std::optional<std::size_t> dt_column) {
  SCOPED_TRACE(name);
  auto sys = system_of(ForceModelTier::Basic);
  auto ctx = PropagationContext::from_system(sys);
  ctx.nongrav = ng;
  ctx.marsden_columns = columns;
  ctx.dt_column = dt_column;
  const V3 re = ssb_position(399, kT);
  struct Place {
    const char* name;
    Origin origin;
    V3 r, v;
  };
  const Place places[] = {
      {"main belt", Origin::ssb(), kMainBelt, kVelocity},
      {"near the Earth, barycentric", Origin::ssb(), V3{re[0] + 2e-3, re[1] - 1e-3, re[2] + 5e-4}, kVelocity},
      {"near the Earth, geocentric", Origin::earth(), V3{2e-3, -1e-3, 5e-4}, V3{1e-3, 2e-4, -3e-4}},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    ctx.set_origin(p.origin);
    Vec3<J1> r1, v1;
    Vec3<J2> r2, v2;
    for (int k = 0; k < 3; ++k) {
      r1[k] = J1::variable(p.r[k], k);
      v1[k] = J1::variable(p.v[k], 3 + k);
      r2[k] = J2::variable(p.r[k], k);
      v2[k] = J2::variable(p.v[k], 3 + k);
    }
    auto got = ctx.acceleration<J1>(r1, v1, kT);
    auto full = ctx.acceleration<J2>(r2, v2, kT);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(full.ok()) << full.error();
    for (int k = 0; k < 3; ++k) {
      // The values are the same operations, except that a delayed distance
      // takes one more Newton step in second-order jets, which moves it by
      // a rounding.
      const double a = full.value()[k].value();
      if (ng.dt) {
        EXPECT_NEAR(got.value()[k].value(), a, 4e-16 * std::abs(a)) << k;
      } else {
        EXPECT_EQ(got.value()[k].value(), a) << k;
      }
      for (int i = 0; i < J1::n; ++i) {
        // The same derivative summed in another order: a few roundings of
        // the largest partial of the same kind (position, velocity, force
        // parameter) in any component, since the frame's derivatives, of
        // that size, cancel within a component.
        const int first = i < 3 ? 0 : i < 6 ? 3 : 6, last = i < 3 ? 3 : i < 6 ? 6 : J1::n;
        double largest = 0.0;
        for (int c = 0; c < 3; ++c) {
          for (int m = first; m < last; ++m) largest = std::max(largest, std::abs(quennic::gradient(full.value()[c], m)));
        }
        EXPECT_NEAR(quennic::gradient(got.value()[k], i), quennic::gradient(full.value()[k], i), 1e-14 * largest)
            << "d a" << k << " / d x" << i;
      }
    }
  }
}

TEST(Acceleration, FirstOrderNonGravitationalPartialsMatchTheFullJetArithmetic) {
  NonGravParams all;
  all.a1 = 1e-8, all.a2 = -3e-9, all.a3 = 5e-10;
  // A comet's g(r) (alpha, r0, m, n, k of the water-ice law) with A2 alone.
  NonGravParams comet;
  comet.a2 = 2e-9;
  comet.alpha = 0.1112620426, comet.r0 = 2.808, comet.m = 2.15, comet.n = 5.093, comet.k = 4.6142;
  NonGravParams delayed = comet;
  delayed.dt = 30.0;
  using J1 = quennic::Jet1<6>;
  using J2 = quennic::Jet2<6>;
  expect_nongrav_matches_full_jets<J1, J2>("A1, A2 and A3 fixed", all, {}, std::nullopt);
  expect_nongrav_matches_full_jets<J1, J2>("A2 fixed, comet law", comet, {}, std::nullopt);
  expect_nongrav_matches_full_jets<J1, J2>("A2 fixed, DT fixed at 30 days", delayed, {}, std::nullopt);
#if QUENNIC_ALL_JET_TYPES
  using W1 = quennic::Jet1<9>;
  using W2 = quennic::Jet2<9>;
  expect_nongrav_matches_full_jets<W1, W2>("A1, A2 and A3 solved", all, {6, 7, 8}, std::nullopt);
  expect_nongrav_matches_full_jets<W1, W2>("A2 and DT solved", delayed, {std::nullopt, 6, std::nullopt}, 7);
#endif
}

TEST(Acceleration, RevisitedEpochsGiveWhatAFreshContextGives) {
  // An integrator's substages revisit their epochs in every corrector pass,
  // and two of them may share a slot of the rotation cache: near the Earth,
  // whose field turns with the kernel's rotation, every revisit must give
  // the very value and partials of a first evaluation.
  using J = quennic::Jet1<6>;
  auto sys = system_of(ForceModelTier::Standard);
  std::vector<double> epochs;
  for (int i = 0; i < 9; ++i) epochs.push_back(kT + 0.011 * i);
  // One more epoch in the first one's rotation-cache slot.
  for (int k = 1;; ++k) {
    const double t = kT + 1e-4 * k;
    if (RotationCache::slot_of(t) == RotationCache::slot_of(epochs[0])) {
      epochs.push_back(t);
      break;
    }
  }
  const V3 earth = ssb_position(399, kT);
  Vec3<J> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = J::variable(earth[k] + (k == 0 ? 0.02 : -0.01), k);
    v[k] = J::variable(kVelocity[k], 3 + k);
  }
  std::vector<Vec3<J>> first;
  for (const double t : epochs) {
    auto fresh = PropagationContext::from_system(sys);
    auto a = fresh.acceleration<J>(r, v, t);
    ASSERT_TRUE(a.ok()) << a.error();
    first.push_back(a.value());
  }
  auto ctx = PropagationContext::from_system(sys);
  const std::size_t n = epochs.size();
  std::vector<std::size_t> order;
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < n; ++i) order.push_back(pass == 1 ? n - 1 - i : i);
    order.push_back(n - 1);
    order.push_back(0);
  }
  for (const std::size_t i : order) {
    auto a = ctx.acceleration<J>(r, v, epochs[i]);
    ASSERT_TRUE(a.ok()) << a.error();
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("epoch " + std::to_string(i) + ", component " + std::to_string(k));
      EXPECT_EQ(a.value()[k].value(), first[i][k].value());
      for (int j = 0; j < 6; ++j) EXPECT_EQ(quennic::gradient(a.value()[k], j), quennic::gradient(first[i][k], j));
    }
  }
}

TEST(Acceleration, AWarmEvaluationAllocatesNothing) {
  auto ctx = PropagationContext::from_system(system_of(ForceModelTier::Standard));
  ThrustParams tp;
  ThrustArc arc;
  arc.start_mjd_tdb = kT - 1;
  arc.end_mjd_tdb = kT + 1;
  arc.thrust_n = 0.1;
  arc.mass_kg = 500;
  arc.sharpness = 10;
  arc.isp_s = 3000.0;
  tp.arcs = {arc};
  tp.dv_corrections = {Vector3{1e-6, 0, 0}};
  ctx.set_thrust(tp);
  NonGravParams ng;
  ng.a1 = 1e-8;
  ng.dt = 5.0;
  ctx.nongrav = ng;
  ctx.srp = SRPForceParams{std::nullopt, 0.01, 1.0};
  using J = quennic::Jet1<6>;
  Vec3<J> rj, vj;
  for (int k = 0; k < 3; ++k) {
    rj[k] = J::variable(kMainBelt[k], k);
    vj[k] = J::variable(kVelocity[k], 3 + k);
  }
  ASSERT_TRUE(ctx.acceleration<double>(kMainBelt, kVelocity, kT).ok());
  ASSERT_TRUE(ctx.acceleration<J>(rj, vj, kT).ok());
  tarsel::testing::AllocationCounter counter;
  for (int i = 0; i < 40; ++i) {
    const double t = kT + 0.01 * i;
    ASSERT_TRUE(ctx.acceleration<double>(kMainBelt, kVelocity, t).ok());
    ASSERT_TRUE(ctx.acceleration<J>(rj, vj, t).ok());
  }
  EXPECT_EQ(counter.count(), 0u);
}

}}  // namespace

namespace { namespace TARSEL_UNITY_ID {

// The encounter geometry of hand-built perturber nodes: zones by Hill
// radius, the shape table, and the depth-first order of satellites.
TEST(BodyEventGeometry, ZonesShapesAndOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Origin origin;
    double hill;
    double zone;            // au
    bool has_hill;
    double radius_km;       // 0: no radius
    bool ellipsoid;
    bool earth;
  };
  const Case cases[] = {
      {"Sun", Origin::sun(), inf, 0.387, false, 695700.0, false, false},
      {"small Hill sphere", Origin(Origin::Tag::Venus), 0.01, 0.03, true, 6051.8, false, false},
      {"large Hill sphere, capped", Origin::earth(), 0.2, 0.5, true, 6378.137, true, true},
      {"zero Hill radius", Origin::moon(), 0.0, 0.01, false, 1737.4, false, false},
      {"NaN Hill radius", Origin(Origin::Tag::MarsBarycenter), nan, 0.01, false, 3389.5, true, false},
      {"negative Hill radius", Origin(Origin::Tag::JupiterBarycenter), -1.0, 0.01, false, 71492.0, false, false},
      {"asteroid", Origin::asteroid(4).value(), 0.001, 0.003, true, 0.0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerturberNode node;
    node.name = c.name;
    node.origin = c.origin;
    node.gm = 1e-10;
    node.hill_radius = c.hill;
    std::vector<BodyDescriptor> out;
    flatten_body_event_geometry(node, out);
    ASSERT_EQ(out.size(), 1u);
    const BodyDescriptor& d = out[0];
    // 1e-15 au: 3 h computed in doubles against a decimal literal.
    EXPECT_NEAR(d.zone_radius, c.zone, 1e-15);
    EXPECT_EQ(d.has_hill_radius, c.has_hill);
    EXPECT_EQ(d.has_radius, c.radius_km > 0.0);
    if (c.radius_km > 0.0) {
      EXPECT_EQ(d.radius, c.radius_km / 149597870.7);
    }
    EXPECT_EQ(d.equatorial_radius.has_value(), c.ellipsoid);
    EXPECT_EQ(d.polar_radius.has_value(), c.ellipsoid);
    EXPECT_EQ(d.is_earth, c.earth);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.origin, c.origin);
    EXPECT_EQ(d.gm, 1e-10);
  }

  // A root with two children, the first with a child of its own: pre-order.
  PerturberNode root, first, grandchild, second;
  root.name = "root", first.name = "first", grandchild.name = "grandchild", second.name = "second";
  first.children.push_back(grandchild);
  root.children.push_back(first);
  root.children.push_back(second);
  std::vector<BodyDescriptor> out;
  flatten_body_event_geometry(root, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "root");
  EXPECT_EQ(out[1].name, "first");
  EXPECT_EQ(out[2].name, "grandchild");
  EXPECT_EQ(out[3].name, "second");
}

}}  // namespace
