// The force-model build on stores loaded from the fixture data directory:
// body lists and indices per tier, radii, harmonic records, the build errors
// and their order, frames, and the staleness of built systems.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace { namespace TARSEL_UNITY_ID {

using namespace trelline;
using tarsel::testing::ScratchDir;

// One loaded context for the whole test program (loading reads ~1 MB).
using tarsel::testing::fixture_context;

// A store holding only what a test gives it.
EphemerisData store_with(const std::vector<std::string>& spk_files, bool earth_field) {
  EphemerisData e = EphemerisData::empty();
  for (const auto& f : spk_files) {
    auto r = e.load_spk(tarsel::testing::kernel_path(f));
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
  }
  *e.gm = tarsel::testing::de440_gm();
  if (earth_field) earth_zonals_builtin(e);
  return e;
}

TEST(DynamicalSystemBuild, BasicHasTheSunAndPlanetsWithTheMoonUnderTheEarth) {
  // Basic needs no asteroid kernel: the chain check passes on DE405 alone.
  const EphemerisData store = store_with({"de405s_littleendian.bsp"}, true);
  auto b = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const DynamicalSystem& s = b->system();
  ASSERT_EQ(s.perturbers.size(), 10u);
  EXPECT_EQ(s.root.name, "Solar System Barycenter");
  EXPECT_EQ(s.body_count, 11u);
  const std::vector<std::pair<Origin::Tag, std::size_t>> indices = {
      {Origin::Tag::Sun, 0},
      {Origin::Tag::Mercury, 1},
      {Origin::Tag::Venus, 2},
      {Origin::Tag::Earth, 3},
      {Origin::Tag::MarsBarycenter, 5},
      {Origin::Tag::JupiterBarycenter, 6},
      {Origin::Tag::PlutoBarycenter, 10},
  };
  for (const auto& [tag, index] : indices) {
    const PerturberNode* n = s.find_top_level(Origin(tag));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->body_index, index) << n->name;
  }
  const PerturberNode& earth = *s.find_top_level(Origin::earth());
  ASSERT_EQ(earth.children.size(), 1u);
  const PerturberNode& moon = earth.children[0];
  EXPECT_EQ(moon.name, "Moon");
  EXPECT_EQ(moon.body_index, 4u);
  const double k = 2.2297247205467538e-15;
  const auto& gm = tarsel::testing::de440_gm().values;
  EXPECT_EQ(moon.gm, gm.at(301) * k);
  // Radii from the closed forms: Earth about the Sun, the Moon about the Earth.
  const double sun_gm = gm.at(10) * k;
  EXPECT_DOUBLE_EQ(earth.hill_radius, 1.0 * std::cbrt(earth.gm / (3 * sun_gm)));
  EXPECT_DOUBLE_EQ(earth.soi_radius, std::pow(earth.gm / sun_gm, 0.4));
  EXPECT_NEAR(earth.hill_radius, 0.01, 0.0002);  // the Earth's Hill sphere is about 1.5e6 km
  EXPECT_DOUBLE_EQ(moon.hill_radius, 0.00257 * std::cbrt(moon.gm / (3 * earth.gm)));
  EXPECT_TRUE(std::isinf(s.perturbers[0].hill_radius));
  // Total GM of the Earth node includes the Moon.
  EXPECT_EQ(earth.total_gm(), earth.gm + moon.gm);
  EXPECT_EQ(s.barycentre_mass_count, 10u);
  EXPECT_EQ(s.barycentre_masses[3].first, 3u);
  EXPECT_EQ(s.barycentre_masses[3].second, earth.total_gm());
  // Basic: the Sun's J2 field only.
  const auto* sun = std::get_if<PoleOnlyHarmonics>(&s.perturbers[0].harmonics);
  ASSERT_NE(sun, nullptr);
  EXPECT_EQ(sun->degree, 2u);
  EXPECT_TRUE(std::holds_alternative<PointMassOnly>(earth.harmonics));
  EXPECT_EQ(b->built_generation(), store.generation_value());
}

TEST(DynamicalSystemBuild, StandardOnAFixtureLoadHasTheAsteroidsAndThreeHarmonicBodies) {
  auto b = BuiltSystem::from_context(fixture_context(), ForceModelTier::Standard, Frame::EclipticJ2000);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const DynamicalSystem& s = b->system();
  ASSERT_EQ(s.perturbers.size(), 26u);
  EXPECT_EQ(s.body_count, 27u);
  EXPECT_EQ(s.perturbers[10].origin.tag(), Origin::Tag::Asteroid);
  EXPECT_EQ(s.perturbers[10].origin.asteroid_number(), 1u);
  EXPECT_EQ(s.perturbers[10].body_index, 11u);
  EXPECT_EQ(s.perturbers[25].origin.asteroid_number(), 704u);
  EXPECT_EQ(s.perturbers[25].body_index, 26u);
  EXPECT_DOUBLE_EQ(s.perturbers[13].semi_major_axis, 2.362);  // Vesta
  // Sun J2 with its ecliptic pole; Earth degree 4 oriented by the kernels;
  // Jupiter J2 only.
  const auto& sun = std::get<PoleOnlyHarmonics>(s.perturbers[0].harmonics);
  EXPECT_EQ(sun.orientation.pole[1], -0.031037870245067156);
  EXPECT_EQ(sun.field->degree(), 2u);
  const auto& earth = std::get<OrientedHarmonics>(s.find_top_level(Origin::earth())->harmonics);
  EXPECT_EQ(earth.degree, 4u);
  EXPECT_EQ(earth.orientation.bpc.get(), fixture_context().ephemeris().bpc.get());
  EXPECT_EQ(earth.orientation.integration_frame, Frame::EclipticJ2000);
  const auto& jupiter = std::get<PoleOnlyHarmonics>(s.find_top_level(Origin(Origin::Tag::JupiterBarycenter))->harmonics);
  EXPECT_EQ(jupiter.degree, 2u);
  EXPECT_EQ(jupiter.field->degree(), 2u);
  EXPECT_TRUE(b->built_from(fixture_context().ephemeris()));
}

TEST(DynamicalSystemBuild, FullTakesTheLoadedFieldsCappedAtTheirDegree) {
  ScratchDir dir("fullfixture");
  tarsel::testing::write_fixture_data_dir(dir.path());
  tarsel::testing::write_full_tier_gravity_files(dir.path());
  auto ctx = Context::from_data_dir(dir.path().string(), false, 3);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  auto b = BuiltSystem::from_context(ctx.value(), ForceModelTier::Full, Frame::ICRF);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const DynamicalSystem& s = b->system();
  EXPECT_EQ(s.perturbers.size(), 26u);
  const auto& earth = std::get<OrientedHarmonics>(s.find_top_level(Origin::earth())->harmonics);
  EXPECT_EQ(earth.degree, 10u);
  EXPECT_EQ(earth.order, 10u);
  // The SHADR tables hold degree 4: the tier's degree 10 is capped there.
  const auto& mercury = std::get<OrientedHarmonics>(s.find_top_level(Origin(Origin::Tag::Mercury))->harmonics);
  EXPECT_EQ(mercury.degree, 4u);
  const auto& mars = std::get<PoleOnlyHarmonics>(s.find_top_level(Origin(Origin::Tag::MarsBarycenter))->harmonics);
  EXPECT_EQ(mars.field->name(), "jgmro_120f_sha");
  EXPECT_EQ(std::get<PoleOnlyHarmonics>(s.perturbers[0].harmonics).degree, 4u);
  EXPECT_EQ(std::get<PoleOnlyHarmonics>(s.find_top_level(Origin(Origin::Tag::SaturnBarycenter))->harmonics).degree,
            8u);
  // The Moon is Earth's companion, not a top-level body: its field is not used.
  EXPECT_TRUE(std::holds_alternative<PointMassOnly>(s.find_top_level(Origin::earth())->children[0].harmonics));
}

// The loader refuses a data directory that lacks a segment or a GM of any
// body in tier_bodies; the list must be exactly the bodies a build reads, in
// body-table order, at every tier.
TEST(DynamicalSystemBuild, TheTierBodiesAreTheBodiesOfTheBuiltSystem) {
  ScratchDir dir("fullfixture");
  tarsel::testing::write_fixture_data_dir(dir.path());
  tarsel::testing::write_full_tier_gravity_files(dir.path());
  auto ctx = Context::from_data_dir(dir.path().string(), false, 3);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  for (ForceModelTier tier :
       {ForceModelTier::Approximate, ForceModelTier::Basic, ForceModelTier::Standard, ForceModelTier::Full}) {
    SCOPED_TRACE(display(tier));
    auto b = BuiltSystem::from_context(ctx.value(), tier, Frame::ICRF);
    ASSERT_TRUE(b.ok()) << b.error().message();
    const DynamicalSystem& s = b->system();
    std::vector<Origin> built(s.body_count);
    for (const PerturberNode& p : s.perturbers) {
      built.at(p.body_index) = p.origin;
      for (const PerturberNode& c : p.children) built.at(c.body_index) = c.origin;
    }
    EXPECT_EQ(built, tier_bodies(tier));
  }
}

TEST(DynamicalSystemBuild, ErrorsComeInBuildOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> spk;
    bool earth_field;
    ForceModelTier tier;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no asteroid kernel", {"de405s_littleendian.bsp"}, true, ForceModelTier::Standard,
       "No SPK segment (target=2000001, center=10) is loaded for configured perturber 'Asteroid 1 (Ceres)'. Load an "
       "SPK kernel that provides it (the N16 asteroid perturbers require sb441-n16.bsp), or build the system without "
       "asteroid perturbers (a ForceModelTier that excludes asteroids, or a builder without .asteroids())."},
      // The Earth field is checked before any chain.
      {"no Earth field", {}, false, ForceModelTier::Standard,
       "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData or "
       "DataManager."},
      // The Sun's built-in record is made first and succeeds.
      {"no Mercury field", {"de405s_littleendian.bsp"}, true, ForceModelTier::Full,
       "Mercury spherical harmonics requested but no gravity field provided. Load via "
       "EphemerisData::load_gravity_field_sha()."},
      {"no planetary kernel", {}, true, ForceModelTier::Basic,
       "No SPK segment (target=10, center=0) is loaded for configured perturber 'Sun'. Load an SPK kernel that "
       "provides it (Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EphemerisData store = store_with(c.spk, c.earth_field);
    auto b = BuiltSystem::from_ephemeris(store, c.tier, Frame::ICRF);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().which(), PropagationError::Case::SystemBuild);
    EXPECT_EQ(b.error().message(), "System build error: " + c.message);
  }
}

TEST(DynamicalSystemBuild, ContextBuildErrorsBecomeSystemBuildEngineErrors) {
  // A tier-2 load holds no Mercury field, so Full cannot build from it.
  auto b = BuiltSystem::from_context(fixture_context(), ForceModelTier::Full, Frame::ICRF);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind(), EngineError::Kind::SystemBuild);
  EXPECT_EQ(b.error().message(),
            "System build error: Mercury spherical harmonics requested but no gravity field provided. Load via "
            "EphemerisData::load_gravity_field_sha().");
}

TEST(DynamicalSystemBuild, FramesWithoutAConstantRotationAreRefused) {
  const EphemerisData store = store_with({"de405s_littleendian.bsp"}, true);
  for (Frame f : {Frame::ITRF93, Frame::Galactic}) {
    // Without harmonic bodies the build used to succeed and every evaluation
    // then failed; it is refused at once.
    auto a = BuiltSystem::from_ephemeris(store, ForceModelTier::Approximate, f);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().which(), PropagationError::Case::SystemBuild);
    EXPECT_NE(a.error().message().find("is not a valid integration frame for DynamicalSystem"), std::string::npos);
  }
  try {
    (void)BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ITRF93);
    ADD_FAILURE() << "Basic in ITRF93 built";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "ITRF93 is not a valid integration frame");
  }
  try {
    (void)BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::Galactic);
    ADD_FAILURE() << "Basic in Galactic built";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Galactic frame not supported for body-fixed rotations");
  }
  // The ecliptic stores the poles rotated.
  auto ecl = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(ecl.ok());
  EXPECT_EQ(std::get<PoleOnlyHarmonics>(ecl->system().perturbers[0].harmonics).orientation.pole[2],
            0.9920011457885356);
}

TEST(DynamicalSystemBuild, AMissingGmIsFatal) {
  EphemerisData store = store_with({"de405s_littleendian.bsp"}, true);
  store.gm->values.erase(5);
  try {
    (void)BuiltSystem::from_ephemeris(store, ForceModelTier::Approximate, Frame::ICRF);
    ADD_FAILURE() << "built without Jupiter's GM";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "No GM for 5");
  }
  store.gm->values.erase(10);
  try {
    (void)BuiltSystem::from_ephemeris(store, ForceModelTier::Approximate, Frame::ICRF);
    ADD_FAILURE() << "built without the Sun's GM";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Sun GM not found in TPC");
  }
}

TEST(BuiltSystemUse, ALaterFieldInsertionMakesTheSystemStaleAndMismatchesAreNamed) {
  EphemerisData store = store_with({"de405s_littleendian.bsp"}, true);
  auto b = BuiltSystem::from_ephemeris(store, ForceModelTier::Basic, Frame::ICRF);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->check_request(Frame::ICRF, ForceModelTier::Basic, 1000.0).ok());
  struct Mismatch {
    Frame frame;
    ForceModelTier tier;
    double divisor;
  };
  for (const Mismatch& m : {Mismatch{Frame::EclipticJ2000, ForceModelTier::Basic, 1000.0},
                            Mismatch{Frame::ICRF, ForceModelTier::Approximate, 1000.0},
                            Mismatch{Frame::ICRF, ForceModelTier::Basic, 999.0},
                            Mismatch{Frame::ICRF, ForceModelTier::Basic, std::nan("")}}) {
    auto r = b->check_request(m.frame, m.tier, m.divisor);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().which(), PropagationError::Case::KeyMismatch) << r.error().message();
  }
  // The built system holds the SPK share: loading into it is refused.
  EXPECT_THROW((void)store.load_spk(tarsel::testing::kernel_path("de405s_littleendian.bsp")), FatalError);
  store.insert_gravity_field(6, nullptr);
  auto stale = b->check_request(Frame::ICRF, ForceModelTier::Basic, 1000.0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().which(), PropagationError::Case::StaleEphemeris);
  // A caller's divisor replaces the frozen one; a non-positive one does not.
  b->set_encounter_timescale_divisor(-1.0);
  EXPECT_EQ(b->encounter_timescale_divisor(), 1000.0);
  b->set_encounter_timescale_divisor(250.0);
  EXPECT_EQ(b->encounter_timescale_divisor(), 250.0);
  EXPECT_EQ(b->system().encounter_timescale_divisor, 250.0);
}

TEST(PerturberNodes, TooManyBodiesIsFatal) {
  PerturberNode n;
  n.name = "X";
  std::size_t counter = 32;
  try {
    n.assign_indices(counter);
    ADD_FAILURE();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Too many bodies for cache (max 32), body 'X' at index 32");
  }
}

}}  // namespace
