// The context's one-entry fit-system cache on a context of one real planetary
// kernel: a repeated request is served the very same system, another key
// replaces it, a store that moved on (a kernel or gravity field added) is
// rebuilt, a system of another store is never served, a failed build keeps
// the previous entry, and concurrent first requests share one build.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "testsupport/test_data.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kFitDivisor = 1000.0;
constexpr Frame kFitFrame = Frame::EclipticJ2000;

std::optional<Context> planetary_context() {
  auto loaded = Context::minimal(tarsel::testing::kernel_path("de430-2015-03-02.bsp"),
                                 tarsel::testing::kernel_path("gm_de440.tpc"));
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message();
    return std::nullopt;
  }
  return std::move(loaded).value();
}

TEST(FitSystemCache, ARepeatedRequestIsServedTheSameSystemAndRecordsTheGeneration) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  auto first = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tier(), ForceModelTier::Basic);
  EXPECT_EQ(first->frame(), kFitFrame);
  EXPECT_EQ(first->encounter_timescale_divisor(), kFitDivisor);
  EXPECT_TRUE(first->built_from(ctx->ephemeris()));
  EXPECT_TRUE(first->check_request(kFitFrame, ForceModelTier::Basic, kFitDivisor).ok());
  auto second = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  EXPECT_EQ(second.get(), first.get()) << "the second request must not build";
  EXPECT_EQ(ctx->fit_system_cache().entry.get(), first.get());
  EXPECT_EQ(ctx->fit_system_cache().generation, ctx->ephemeris().generation_value());
  // The test (twice), the cache and nothing else hold it.
  EXPECT_EQ(first.use_count(), 3);
}

TEST(FitSystemCache, AnotherKeyReplacesTheEntryAndTheFirstKeyThenBuildsAgain) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  struct Request {
    ForceModelTier tier;
    double divisor;
  };
  // Each pair: a request that fills the cache, then one that differs in one
  // key field and must replace it.
  const Request cases[][2] = {
      {{ForceModelTier::Basic, kFitDivisor}, {ForceModelTier::Approximate, kFitDivisor}},
      {{ForceModelTier::Approximate, kFitDivisor}, {ForceModelTier::Basic, kFitDivisor}},
      {{ForceModelTier::Basic, kFitDivisor}, {ForceModelTier::Basic, 500.0}},
  };
  for (const auto& c : cases) {
    auto a = ctx->cached_fit_system(c[0].tier, kFitFrame, c[0].divisor);
    ASSERT_TRUE(a);
    auto b = ctx->cached_fit_system(c[1].tier, kFitFrame, c[1].divisor);
    ASSERT_TRUE(b);
    // `a` is still held, so a new system cannot reuse its address.
    EXPECT_NE(b.get(), a.get());
    EXPECT_EQ(b->tier(), c[1].tier);
    EXPECT_EQ(b->encounter_timescale_divisor(), c[1].divisor);
    EXPECT_EQ(ctx->fit_system_cache().entry.get(), b.get()) << "only one system is kept";
    auto again = ctx->cached_fit_system(c[0].tier, kFitFrame, c[0].divisor);
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), a.get()) << "the evicted key builds again";
    EXPECT_NE(again.get(), b.get());
    EXPECT_EQ(again->tier(), c[0].tier);
    // The evicted system stays usable for the fit that still holds it.
    EXPECT_TRUE(a->check_request(kFitFrame, c[0].tier, c[0].divisor).ok());
  }
}

TEST(FitSystemCache, ANaNDivisorNeverMatches) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, nan);
  auto b = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, nan);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
}

TEST(FitSystemCache, AStoreThatMovedOnIsRebuiltAndTheStaleSystemIsNeverServed) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  auto before = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(before);
  const std::uint64_t g0 = ctx->ephemeris().generation_value();
  // A gravity field moves the generation without emptying the cache.
  earth_zonals_builtin(ctx->ephemeris());
  ASSERT_EQ(ctx->ephemeris().generation_value(), g0 + 1);
  ASSERT_EQ(ctx->fit_system_cache().entry.get(), before.get());
  auto after = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(after);
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(after->built_generation(), g0 + 1);
  EXPECT_EQ(ctx->fit_system_cache().generation, g0 + 1);
  EXPECT_FALSE(before->check_request(kFitFrame, ForceModelTier::Basic, kFitDivisor).ok()) << "stale";
  EXPECT_TRUE(after->check_request(kFitFrame, ForceModelTier::Basic, kFitDivisor).ok());

  // An entry recorded at another generation is not served even when the
  // system itself was built at the current one.
  ctx->fit_system_cache().generation = g0;
  auto rebuilt = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt.get(), after.get());
}

TEST(FitSystemCache, AnAddedKernelEmptiesTheCacheAndTheNextRequestBuilds) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  std::uint64_t first_generation = 0;
  {
    auto first = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
    ASSERT_TRUE(first);
    first_generation = first->built_generation();
  }
  // The cache's share is the only one left; the load releases it first.
  auto loaded = ctx->load_spk(tarsel::testing::kernel_path("de405s_littleendian.bsp"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_FALSE(ctx->fit_system_cache().entry);
  auto next = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->built_generation(), first_generation + 1);
  EXPECT_TRUE(next->built_from(ctx->ephemeris()));
}

TEST(FitSystemCache, ASystemOfAnotherStoreIsNeverServed) {
  auto ctx = planetary_context();
  auto other = planetary_context();
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(other);
  auto foreign = other->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(foreign);
  // Same kernels, same generation number, same key: only identity differs.
  ASSERT_EQ(other->ephemeris().generation_value(), ctx->ephemeris().generation_value());
  ctx->fit_system_cache().entry = foreign;
  ctx->fit_system_cache().generation = ctx->ephemeris().generation_value();
  auto own = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(own);
  EXPECT_NE(own.get(), foreign.get());
  EXPECT_TRUE(own->built_from(ctx->ephemeris()));
}

TEST(FitSystemCache, AFailedBuildKeepsThePreviousEntry) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  auto basic = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  ASSERT_TRUE(basic);
  // The Standard tier needs gravity fields and asteroid kernels that this
  // context does not have.
  auto failed = ctx->cached_fit_system(ForceModelTier::Standard, kFitFrame, kFitDivisor);
  EXPECT_FALSE(failed);
  EXPECT_EQ(ctx->fit_system_cache().entry.get(), basic.get());
  auto again = ctx->cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
  EXPECT_EQ(again.get(), basic.get());
}

TEST(FitSystemCache, ConcurrentFirstRequestsShareOneBuild) {
  auto ctx = planetary_context();
  ASSERT_TRUE(ctx);
  const Context& shared = *ctx;
  std::vector<std::future<std::shared_ptr<const BuiltSystem>>> requests;
  for (int i = 0; i < 6; ++i) {
    requests.push_back(std::async(std::launch::async, [&shared] {
      return shared.cached_fit_system(ForceModelTier::Basic, kFitFrame, kFitDivisor);
    }));
  }
  std::vector<std::shared_ptr<const BuiltSystem>> got;
  for (auto& r : requests) got.push_back(r.get());
  ASSERT_TRUE(got.front());
  for (const auto& s : got) EXPECT_EQ(s.get(), got.front().get());
}

}}  // namespace
}  // namespace trelline
