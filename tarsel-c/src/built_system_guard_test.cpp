// The built-system guard judged on contexts and handles made through the
// engine, the way the exports make them: identity by shared object, the
// engine's run checks under their own codes, and the orbit-determination
// order of checks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "boundary.hpp"
#include "built_system.hpp"
#include "testsupport/source_root.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

using trelline::BuiltSystem;
using trelline::ForceModelTier;
using trelline::Frame;

// A second copy of the guard's own text, which sits in an unnamed namespace there and cannot be
// reached from here. The tests compare it whole, so a change of wording has to be made in both
// places.
constexpr const char* kForeign =
    "BuiltSystem was not built from this context's ephemeris data — rebuild the handle after loading a new context "
    "or any kernel";
// The tail the engine puts on its key-mismatch text. The expected messages below are pieced
// together from the guard's prefix, the engine's reason and this tail.
constexpr const char* kRebuild = "; rebuild the handle for the new force model / frame / divisor.";

// Joined to the configured source root, so the path does not depend on the directory the test is
// started from.
std::string kernel(const char* name) {
  return std::string(tarsel::testing::configured_source_root()) + "/tests/data/kernels/" + name;
}

// A planetary excerpt with every chain a force model reads (Mercury and Venus
// through their barycentres included).
std::unique_ptr<TarselContext> minimal_context() {
  // Each call loads the files afresh, so two calls give contexts of equal content that share no
  // object; the identity tests rely on that. A failed load is recorded with ADD_FAILURE and
  // returns null, because the ASSERT macros cannot be used in a function that returns a value.
  // Callers therefore assert the pointer before using it.
  auto loaded = trelline::Context::minimal(kernel("de430-2015-03-02.bsp"), kernel("gm_de440.tpc"));
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message();
    return nullptr;
  }
  return std::make_unique<TarselContext>(std::move(loaded).value());
}

// The default divisor of 0.0 does not stay zero: the divisor row of RunChecksMapToTheirOwnCodes
// expects a handle made with it to report that it froze 1000. A handle meant to differ in its
// divisor has to pass a number of its own, such as 250.
std::unique_ptr<TarselBuiltSystem> handle_of(const TarselContext& context, ForceModelTier tier, Frame frame,
                                             double divisor = 0.0) {
  auto built = BuiltSystem::from_context(context.engine, tier, frame);
  if (!built.ok()) {
    ADD_FAILURE() << built.error().message();
    return nullptr;
  }
  // The divisor has to be set here, while the system is still a local value; the handle below
  // shares it as const.
  built.value().set_encounter_timescale_divisor(divisor);
  return std::make_unique<TarselBuiltSystem>(
      TarselBuiltSystem{{}, std::make_shared<const BuiltSystem>(std::move(built).value())});
}

// A missing message becomes an empty string, and the text is copied, so a later call that stores
// another message cannot change what is being compared.
std::string last() {
  const char* m = last_error();
  return m == nullptr ? std::string() : std::string(m);
}

// Both contexts read the same two files, so only a comparison of the shared objects can tell them
// apart. A comparison by content would accept the twin and fail the second row.
TEST(BuiltSystemGuard, IdentityIsBySharedObjectNotByContent) {
  auto own = minimal_context();
  auto twin = minimal_context();  // the same files, loaded again
  ASSERT_TRUE(own && twin);
  auto handle = handle_of(*own, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(handle);

  struct Case {
    const char* what;
    const TarselBuiltSystem* system;
    const TarselContext* context;
    std::int32_t code;
    const char* message;  // nullptr: none stored
  };
  const Case cases[] = {
      {"its own context", handle.get(), own.get(), 0, nullptr},
      {"a context of the same files", handle.get(), twin.get(), -20, kForeign},
      {"no handle", nullptr, own.get(), -1, "null pointer argument"},
      {"no context", handle.get(), nullptr, -1, "null pointer argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that no check stores. A row without a message must find it untouched, which shows
    // that success leaves the last error alone; the other rows must find it replaced.
    set_last_error("before");
    EXPECT_EQ(check_built_system_identity(c.system, c.context), c.code);
    EXPECT_EQ(last(), c.message ? c.message : "before");
  }
}

TEST(BuiltSystemGuard, EarthOrientationMustBePresentInBothOrAbsentInBoth) {
  const std::string bpc = kernel("earth_031228_231229_predict.bpc");

  // The handle carries orientation data the context no longer has.
  auto with = minimal_context();
  ASSERT_TRUE(with);
  // Loaded before the handle is made, so that the handle shares the orientation set and the first
  // check returns 0.
  ASSERT_TRUE(with->engine.ephemeris().load_bpc(bpc).ok());
  auto carrying = handle_of(*with, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(carrying);
  EXPECT_EQ(check_built_system_identity(carrying.get(), with.get()), 0);
  // Drops only the context's share. The handle still has its own, so one side is present and the
  // other absent, which counts as foreign.
  with->engine.ephemeris().bpc.reset();
  EXPECT_EQ(check_built_system_identity(carrying.get(), with.get()), -20);
  EXPECT_EQ(last(), kForeign);

  // The context gained orientation data after a handle without any was built.
  auto without = minimal_context();
  ASSERT_TRUE(without);
  auto bare = handle_of(*without, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(bare);
  // The reverse order of the first half: the handle was made without orientation data, and the
  // context gains it afterwards.
  ASSERT_TRUE(without->engine.ephemeris().load_bpc(bpc).ok());
  EXPECT_EQ(check_built_system_identity(bare.get(), without.get()), -20);
  EXPECT_EQ(last(), kForeign);
}

// Each error is obtained from the engine's check_request and then handed to the guard for its code
// and text, so the test covers both the engine's order of checks and the guard's mapping. The
// staleness part has to stay last: once the gravity field is added, this handle is out of date and
// the key checks are no longer reached.
TEST(BuiltSystemGuard, RunChecksMapToTheirOwnCodes) {
  auto context = minimal_context();
  ASSERT_TRUE(context);
  auto handle = handle_of(*context, ForceModelTier::Basic, Frame::EclipticJ2000);
  ASSERT_TRUE(handle);
  const BuiltSystem& built = *handle->system;

  struct Case {
    const char* what;
    Frame frame;
    ForceModelTier tier;
    double divisor;
    std::int32_t code;
    std::string message;
  };
  // The words appear twice because the guard adds its prefix to an engine text that already begins
  // the same way.
  const std::string key = "BuiltSystem key mismatch: BuiltSystem key mismatch (";
  // A row asks for something the handle was not built with; the handle is Basic, EclipticJ2000 and
  // 1000. The third row differs in both frame and tier and expects -21, which fixes the frame as
  // the setting judged first.
  const Case cases[] = {
      {"frame", Frame::ICRF, ForceModelTier::Basic, 1000.0, -21,
       key + "frame: the BuiltSystem was built in EclipticJ2000 but the call's config.frame is ICRF)" + kRebuild},
      {"tier", Frame::EclipticJ2000, ForceModelTier::Standard, 1000.0, -22,
       key + "force model: the BuiltSystem was built at Basic but the call's config requests Standard)" + kRebuild},
      {"frame before tier", Frame::ICRF, ForceModelTier::Standard, 1000.0, -21,
       key + "frame: the BuiltSystem was built in EclipticJ2000 but the call's config.frame is ICRF)" + kRebuild},
      {"divisor", Frame::EclipticJ2000, ForceModelTier::Basic, 250.0, -23,
       key + "encounter_timescale_divisor: the BuiltSystem froze 1000 but the call's config requests 250)" +
           kRebuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = built.check_request(c.frame, c.tier, c.divisor);
    // Must stop the test here, since the next line reads the error of a result that has to hold
    // one.
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(status_of_built_system_run_error(checked.error(), kBuiltSystemPropagationFailed), c.code);
    EXPECT_EQ(last(), c.message);
  }

  // A NaN divisor equals nothing, its own kind included.
  auto nan = built.check_request(Frame::EclipticJ2000, ForceModelTier::Basic, std::nan(""));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(status_of_built_system_run_error(nan.error(), kBuiltSystemPropagationFailed), -23);
  // rfind with position 0 tests only whether the text starts this way, so the printed form of the
  // NaN is left open.
  EXPECT_EQ(last().rfind(key + "encounter_timescale_divisor:", 0), 0u) << last();

  // Any other failure of a run carries the route's own prefix.
  const auto other = trelline::PropagationError::empty_times();
  // An empty time list is neither staleness nor a key mismatch, so it falls through to -3. The
  // same error is mapped twice to show that only the prefix follows the route.
  EXPECT_EQ(status_of_built_system_run_error(other, kBuiltSystemPropagationFailed), -3);
  EXPECT_EQ(last(), "BuiltSystem propagation failed: Times array is empty");
  EXPECT_EQ(status_of_built_system_run_error(other, kBuiltSystemEphemerisFailed), -3);
  EXPECT_EQ(last(), "BuiltSystem ephemeris generation failed: Times array is empty");

  // The data identity moves on once a gravity field is added: staleness is
  // reported before any key, even one that differs too.
  const std::uint64_t at_build = built.built_generation();
  // Raises the source's generation by one, hence at_build + 1 in the expected text, while the
  // objects the handle shares stay the same.
  trelline::earth_zonals_builtin(context->engine.ephemeris());
  EXPECT_EQ(check_built_system_identity(handle.get(), context.get()), 0);  // still the same shared objects
  // ICRF differs from the handle's frame as well, so this request would give -21 if the keys were
  // judged before staleness.
  auto stale = built.check_request(Frame::ICRF, ForceModelTier::Basic, 1000.0);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(status_of_built_system_run_error(stale.error(), kBuiltSystemPropagationFailed), -24);
  EXPECT_EQ(last(), "BuiltSystem is stale: stale ephemeris data: the BuiltSystem was built at generation " +
                        std::to_string(at_build) + " but its source EphemerisData is now at generation " +
                        std::to_string(at_build + 1) +
                        " (a load_* mutated it after the handle was built). Rebuild the handle so it sees the "
                        "current kernels.");
}

TEST(BuiltSystemGuard, OrbitDeterminationChecksInOrder) {
  auto context = minimal_context();
  auto twin = minimal_context();
  ASSERT_TRUE(context && twin);
  // Three handles on one context: the first matches what a Basic fit asks for, the second differs
  // from it in the frame alone and the third in the divisor alone (250 against 1000). Each key row
  // below can therefore fail for one reason only.
  auto for_od = handle_of(*context, ForceModelTier::Basic, Frame::EclipticJ2000, 1000.0);
  auto icrf = handle_of(*context, ForceModelTier::Basic, Frame::ICRF);
  auto quarter = handle_of(*context, ForceModelTier::Basic, Frame::EclipticJ2000, 250.0);
  ASSERT_TRUE(for_od && icrf && quarter);
  const std::string auto_text =
      "ODConfig::auto_force_model cannot be combined with a pre-built force-model handle: the fit re-picks its own "
      "force-model tier part-way through, and no frozen handle can follow it — the handle would be dropped mid-fit "
      "and every solve would reassemble the force model while this call reported success. Clear auto_force_model "
      "and freeze the handle at the tier you want, or drop the handle and call the one-shot entry point, which "
      "selects the tier freely.";

  struct Case {
    const char* what;
    const TarselBuiltSystem* system;
    const TarselContext* context;
    bool auto_force_model;
    ForceModelTier tier;
    std::int32_t code;
    std::string message_start;  // empty: no message stored
  };
  // The first two rows each break two rules at once to fix the order. A missing handle together
  // with an automatic tier gives -1, and an automatic tier together with a foreign context gives
  // -25. The foreign row then repeats the second with the automatic choice off and reaches -20.
  const Case cases[] = {
      {"no handle", nullptr, context.get(), true, ForceModelTier::Basic, -1, "null pointer argument"},
      {"automatic tier, before identity", for_od.get(), twin.get(), true, ForceModelTier::Basic, -25, auto_text},
      {"foreign context", for_od.get(), twin.get(), false, ForceModelTier::Basic, -20, kForeign},
      {"frame 0 handle", icrf.get(), context.get(), false, ForceModelTier::Basic, -21,
       "BuiltSystem key mismatch: BuiltSystem key mismatch (frame:"},
      {"tier differs", for_od.get(), context.get(), false, ForceModelTier::Standard, -22,
       "BuiltSystem key mismatch: BuiltSystem key mismatch (force model:"},
      {"divisor differs", quarter.get(), context.get(), false, ForceModelTier::Basic, -23,
       "BuiltSystem key mismatch: BuiltSystem key mismatch (encounter_timescale_divisor:"},
      {"a handle made for orbit determination", for_od.get(), context.get(), false, ForceModelTier::Basic, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_last_error("before");
    EXPECT_EQ(check_od_built_system(c.system, c.context, c.auto_force_model, c.tier), c.code);
    // Only the start is compared, because the key rows list just the opening of the engine's text;
    // the full wording is checked in the test above. The row that succeeds expects the marker to
    // be still there.
    const std::string expected = c.message_start.empty() ? std::string("before") : c.message_start;
    EXPECT_EQ(last().rfind(expected, 0), 0u) << last();
  }
}

}}  // namespace
}  // namespace tarsel::capi
