#include "trelline/propagation/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

WorkerPool make_pool(std::size_t num_threads) {
  auto pool = WorkerPool::dedicated(num_threads);
  if (!pool) throw std::runtime_error(pool.error().text);
  return std::move(pool).value();
}

template <class T>
std::vector<T> values(const std::vector<TaskOutcome<T>>& slots) {
  std::vector<T> out;
  for (const auto& slot : slots) {
    if (!slot.ok()) throw std::runtime_error("slot failed: " + slot.error().message());
    out.push_back(slot.value());
  }
  return out;
}

std::vector<std::size_t> iota(std::size_t n, std::size_t scale = 1) {
  std::vector<std::size_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = k * scale;
  return out;
}

// A value that depends on k only, expensive enough that workers interleave.
double work(std::size_t k) {
  double x = static_cast<double>(k) + 0.5;
  for (int i = 0; i < 20000; ++i) x = x * 0.999 + 1.0 / (1.0 + x);
  return x;
}

// Two threads released together make the first calls; the exit code says
// whether they got the same pool, built once, with one worker per processor
// available to the process.
[[noreturn]] void first_calls_from_two_threads() {
  if (detail::global_pool_builds() != 0) std::_Exit(2);
  std::latch start(2);
  WorkerPool* seen[2] = {nullptr, nullptr};
  auto first_call = [&](int i) {
    start.arrive_and_wait();
    seen[i] = &global_pool();
  };
  std::thread a(first_call, 0);
  std::thread b(first_call, 1);
  a.join();
  b.join();
  cpu_set_t available;
  CPU_ZERO(&available);
  if (sched_getaffinity(0, sizeof available, &available) != 0) std::_Exit(3);
  const bool same = seen[0] != nullptr && seen[0] == seen[1] && seen[0] == &global_pool();
  const bool once = detail::global_pool_builds() == 1;
  const bool count = global_pool().workers() == static_cast<std::size_t>(CPU_COUNT(&available));
  std::_Exit(same && once && count ? 0 : 1);
}

// Runs in a process of its own (the test binary re-executed for this test
// alone), where nothing has touched the process-wide pool yet.
TEST(GlobalPoolDeathTest, ConcurrentFirstCallsShareOneBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_two_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPool, DedicatedPoolRunsEveryIndexOnceInOrder) {
  WorkerPool pool = make_pool(3);
  EXPECT_EQ(pool.workers(), 3u);
  std::vector<std::atomic<int>> runs(10);
  const auto slots = pool.map(10, [&](std::size_t k) {
    runs[k].fetch_add(1);
    work(k);
    return k * 7;
  });
  EXPECT_EQ(values(slots), iota(10, 7));
  for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << "index " << k;
}

// A pool of more threads than the process has processors still runs that
// many at once: every index waits until all of them have started.
TEST(WorkerPool, DedicatedPoolRunsItsCountAtOnceBeyondTheProcessors) {
  const std::size_t n = std::thread::hardware_concurrency() + 3;
  WorkerPool pool = make_pool(n);
  ASSERT_EQ(pool.workers(), n);
  std::atomic<std::size_t> started{0};
  // A bound on the whole wait so that a pool short of threads fails the
  // test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto slots = pool.map(n, [&](std::size_t) {
    started.fetch_add(1);
    while (started.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::this_thread::get_id();
  });
  ASSERT_EQ(started.load(), n);
  std::vector<std::thread::id> ids;
  for (const auto& slot : slots) ids.push_back(slot.value());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), static_cast<std::ptrdiff_t>(n));
}

// A thread held up in one index does not hold up the others: the first index
// a worker takes waits until every other index has run, so the calling
// thread must run all of them, including those the worker would have taken
// next. (A worker that never joins leaves the caller to run them anyway.)
TEST(WorkerPool, CallerRunsWhatAHeldUpWorkerWouldHaveTaken) {
  WorkerPool pool = make_pool(2);
  constexpr std::size_t n = 200;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> held{false};
  // A bound on the wait so that a caller that stops taking indices fails the
  // test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto slots = pool.map(n, [&](std::size_t) {
    if (std::this_thread::get_id() != caller && !held.exchange(true)) {
      while (finished.load() < n - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return finished.load();
    }
    // Long enough for the worker to wake up and take indices of its own.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    finished.fetch_add(1);
    return n;
  });
  for (const auto& slot : slots) {
    ASSERT_TRUE(slot.ok());
    // The held index saw every other one finished before the deadline.
    EXPECT_EQ(slot.value(), slot.value() == n ? n : n - 1);
  }
}

TEST(WorkerPool, EmptyMapReturnsNoSlots) {
  WorkerPool pool = make_pool(2);
  EXPECT_TRUE(pool.map(0, [](std::size_t k) { return k; }).empty());
}

// A worker of one pool entering another: the inner map completes in index
// order, whichever direction it goes.
TEST(WorkerPool, MapFromAWorkerOfAnotherPool) {
  WorkerPool dedicated = make_pool(3);
  WorkerPool& global = global_pool();
  struct Case {
    const char* name;
    WorkerPool* outer;
    WorkerPool* inner;
  };
  for (const Case& c : {Case{"dedicated into global", &dedicated, &global},
                        Case{"global into dedicated", &global, &dedicated}}) {
    const auto outer = c.outer->map(6, [&](std::size_t i) {
      const auto inner = c.inner->map(12, [&](std::size_t k) {
        work(k);
        return 100 * i + k;
      });
      return values(inner);
    });
    ASSERT_EQ(outer.size(), 6u) << c.name;
    for (std::size_t i = 0; i < outer.size(); ++i) {
      ASSERT_TRUE(outer[i].ok()) << c.name << ": " << outer[i].error().message();
      std::vector<std::size_t> expected = iota(12);
      for (auto& e : expected) e += 100 * i;
      EXPECT_EQ(outer[i].value(), expected) << c.name << ", outer index " << i;
    }
  }
}

TEST(WorkerPool, NestedMapInTheSamePoolRuns) {
  WorkerPool pool = make_pool(2);
  const auto outer = pool.map(5, [&](std::size_t i) {
    std::size_t sum = 0;
    for (std::size_t v : values(pool.map(i + 1, [](std::size_t k) { return k; }))) sum += v;
    return sum;
  });
  EXPECT_EQ(values(outer), (std::vector<std::size_t>{0, 1, 3, 6, 10}));
}

TEST(WorkerPool, ThrowingIndexFailsOnlyItsSlot) {
  WorkerPool pool = make_pool(4);
  const auto slots = pool.map(20, [](std::size_t k) -> double {
    if (k == 5) throw FatalError("index five broke");
    if (k == 11) throw std::bad_alloc();
    return work(k);
  });
  ASSERT_EQ(slots.size(), 20u);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (k == 5 || k == 11) continue;
    ASSERT_TRUE(slots[k].ok()) << "index " << k;
    EXPECT_EQ(slots[k].value(), work(k)) << "index " << k;
  }
  ASSERT_FALSE(slots[5].ok());
  EXPECT_EQ(slots[5].error().message(), "index five broke");
  EXPECT_THROW(slots[5].error().rethrow(), FatalError);
  ASSERT_FALSE(slots[11].ok());
  EXPECT_THROW(slots[11].error().rethrow(), std::bad_alloc);
  EXPECT_EQ(first_failure(slots), std::optional<std::size_t>(5));
}

TEST(WorkerPool, ValueThatIsNoExceptionIsAFailureToo) {
  WorkerPool pool = make_pool(2);
  const auto slots = pool.map(3, [](std::size_t k) -> int {
    if (k == 1) throw 42;
    return static_cast<int>(k);
  });
  ASSERT_FALSE(slots[1].ok());
  EXPECT_EQ(slots[1].error().message(), "unknown exception");
  EXPECT_EQ(first_failure(slots), std::optional<std::size_t>(1));
}

// Index 5 fails at once and index 2 only after a delay, so index 5's failure
// usually lands first; the lowest failing index is still 2.
TEST(WorkerPool, LowestFailingIndexWinsWhateverTheSchedule) {
  WorkerPool pool = make_pool(4);
  for (int run = 0; run < 50; ++run) {
    const auto slots = pool.map(16, [](std::size_t k) -> double {
      if (k == 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        throw std::runtime_error("two");
      }
      if (k == 5) throw std::runtime_error("five");
      return work(k);
    });
    ASSERT_EQ(first_failure(slots), std::optional<std::size_t>(2)) << "run " << run;
    EXPECT_EQ(slots[*first_failure(slots)].error().message(), "two");
  }
}

TEST(WorkerPool, ResultsDoNotDependOnTheWorkerCount) {
  std::vector<std::vector<double>> runs;
  for (std::size_t workers : {1u, 2u, 3u}) {
    WorkerPool pool = make_pool(workers);
    ASSERT_EQ(pool.workers(), workers);
    runs.push_back(values(pool.map(40, work)));
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
  ASSERT_EQ(runs[0].size(), 40u);
  for (std::size_t k = 0; k < 40; ++k) EXPECT_EQ(runs[0][k], work(k));
}

// 128 frames of 64 KiB each: about 8 MiB of stack, twice oneTBB's own
// default for a worker and more than the threads of a default process get.
// Every page of every frame is written, so an overflow hits the guard page.
[[gnu::noinline]] std::size_t deep(int depth) {
  volatile unsigned char frame[64 * 1024];
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<unsigned char>(depth);
  const std::size_t below = depth > 1 ? deep(depth - 1) : 0;
  return below + frame[0] + frame[sizeof frame - 4096];
}

TEST(WorkerPool, WorkersHaveLargeStacks) {
  // The calling thread takes part in the map but has an ordinary stack:
  // only indices that land on a worker go deep. The caller's own indices
  // wait for a worker to have taken one.
  const auto caller = std::this_thread::get_id();
  for (WorkerPool* pool : {&global_pool(), static_cast<WorkerPool*>(nullptr)}) {
    std::optional<WorkerPool> dedicated;
    if (pool == nullptr) {
      dedicated.emplace(make_pool(3));
      pool = &*dedicated;
    }
    if (pool->workers() < 2) GTEST_SKIP() << "one processor: no worker besides the caller";
    std::atomic<int> deep_runs{0};
    const auto slots = pool->map(32, [&](std::size_t) -> std::size_t {
      if (std::this_thread::get_id() == caller) {
        // Hold the caller until a worker has taken an index (a loaded
        // machine may start the workers late), within a generous bound.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (deep_runs.load() == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
      }
      deep_runs.fetch_add(1);
      return deep(128);
    });
    ASSERT_EQ(first_failure(slots), std::nullopt);
    EXPECT_GT(deep_runs.load(), 0);
  }
}

TEST(PoolFor, ZeroOrTheGlobalCountSharesTheGlobalPool) {
  WorkerPool& global = global_pool();
  for (std::size_t n : {std::size_t{0}, global.workers()}) {
    auto lease = pool_for(n);
    ASSERT_TRUE(lease.ok());
    EXPECT_FALSE(lease->dedicated()) << n;
    EXPECT_EQ(&**lease, &global) << n;
  }
  const std::size_t other = global.workers() + 1;
  auto lease = pool_for(other);
  ASSERT_TRUE(lease.ok());
  EXPECT_TRUE(lease->dedicated());
  EXPECT_EQ((*lease)->workers(), other);
  EXPECT_EQ(values((*lease)->map(5, [](std::size_t k) { return k; })), iota(5));
}

TEST(PoolBuildError, Texts) {
  struct Case {
    PoolBuildError error;
    PoolBuildErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {PoolBuildError::global_pool_already_initialized(), PoolBuildErrorKind::GlobalPoolAlreadyInitialized,
       "The global thread pool has already been initialized."},
      {PoolBuildError::current_thread_in_another_pool(), PoolBuildErrorKind::CurrentThreadInAnotherPool,
       "The current thread is already part of another thread pool."},
      {PoolBuildError::worker_start_failed(std::make_error_code(std::errc::resource_unavailable_try_again)),
       PoolBuildErrorKind::WorkerStartFailed, "Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.text;
    EXPECT_EQ(c.error.text, c.text);
  }
}

TEST(PoolBuildError, TooManyThreadsIsRefusedAsTheSystemWould) {
  auto pool = WorkerPool::dedicated(std::size_t{1} << 40);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind, PoolBuildErrorKind::WorkerStartFailed);
  EXPECT_EQ(pool.error().text, "Resource temporarily unavailable");
}

}}  // namespace
}  // namespace trelline
