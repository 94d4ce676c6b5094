#include "trelline/propagation/pool.hpp"

#include <atomic>
#include <climits>
#include <mutex>
#include <stdexcept>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include "trelline/fatal.hpp"

namespace trelline {

namespace {

std::atomic<std::size_t> global_builds{0};
std::atomic<std::size_t> dedicated_builds{0};

// oneTBB reads the stack size when it starts its thread manager, at the first
// arena's initialisation, so the setting must exist before any pool is built,
// dedicated or process-wide, and stay alive while any worker may start.
// NOTE: the control lives until the process exits: a worker started late
// in the process's life must still get the large stack.
void apply_worker_settings() {
  static const oneapi::tbb::global_control stack(oneapi::tbb::global_control::thread_stack_size, kWorkerStackBytes);
}

// oneTBB shares one set of worker threads among all arenas and by default
// holds it to one thread per processor (less the caller's), however many an
// arena asks for. A dedicated pool of more threads than that must really run
// them, so the limit is raised to the largest count asked for so far. It is
// never lowered again: an arena only ever takes as many workers as its own
// concurrency, so a higher limit costs idle threads at most.
void allow_threads(std::size_t threads) {
  static std::mutex mutex;
  static std::size_t allowed = static_cast<std::size_t>(oneapi::tbb::info::default_concurrency());
  static std::unique_ptr<oneapi::tbb::global_control> limit;
  const std::lock_guard lock(mutex);
  if (threads <= allowed) return;
  // The new control replaces the old one: while both live the smaller value
  // holds, afterwards the new one.
  auto raised = std::make_unique<oneapi::tbb::global_control>(
      oneapi::tbb::global_control::max_allowed_parallelism, threads);
  limit = std::move(raised);
  allowed = threads;
}

// An arena of max_concurrency threads (oneTBB's automatic count for 0),
// initialised at once so that a failure to start it is reported here and
// not inside the first map.
Result<std::unique_ptr<oneapi::tbb::task_arena>, PoolBuildError> build_arena(int max_concurrency) {
  apply_worker_settings();
  try {
    auto arena = std::make_unique<oneapi::tbb::task_arena>(max_concurrency);
    arena->initialize();
    return arena;
  } catch (const std::system_error& e) {
    return err(PoolBuildError::worker_start_failed(e.code()));
  }
}

}  // namespace

PoolBuildError PoolBuildError::global_pool_already_initialized() {
  return {PoolBuildErrorKind::GlobalPoolAlreadyInitialized, "The global thread pool has already been initialized."};
}

PoolBuildError PoolBuildError::current_thread_in_another_pool() {
  return {PoolBuildErrorKind::CurrentThreadInAnotherPool,
          "The current thread is already part of another thread pool."};
}

PoolBuildError PoolBuildError::worker_start_failed(std::error_code os_error) {
  return {PoolBuildErrorKind::WorkerStartFailed, os_error.message()};
}

std::string TaskFailure::message() const {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

WorkerPool::~WorkerPool() = default;

Result<WorkerPool, PoolBuildError> WorkerPool::dedicated(std::size_t num_threads) {
  // More threads than an int counts cannot be started; the system would
  // refuse them the same way.
  if (num_threads > static_cast<std::size_t>(INT_MAX)) {
    return err(PoolBuildError::worker_start_failed(std::make_error_code(std::errc::resource_unavailable_try_again)));
  }
  const int concurrency =
      num_threads == 0 ? oneapi::tbb::task_arena::automatic : static_cast<int>(num_threads);
  apply_worker_settings();
  allow_threads(num_threads);
  auto arena = build_arena(concurrency);
  if (!arena) return err(std::move(arena).error());
  dedicated_builds.fetch_add(1, std::memory_order_relaxed);
  return WorkerPool(std::move(arena).value());
}

WorkerPool& global_pool() {
  // A throwing initialiser leaves the static unbuilt: the next call retries.
  static WorkerPool* const pool = [] {
    auto arena = build_arena(oneapi::tbb::task_arena::automatic);
    if (!arena) throw FatalError("failed to build the global trelline worker pool: " + arena.error().text);
    global_builds.fetch_add(1, std::memory_order_relaxed);
    // Never torn down: tasks of any thread may use it until the process ends.
    return new WorkerPool(std::move(arena).value());
  }();
  return *pool;
}

Result<PoolLease, PoolBuildError> pool_for(std::size_t num_threads) {
  WorkerPool& global = global_pool();
  if (num_threads == 0 || num_threads == global.workers()) return PoolLease(&global, nullptr);
  auto pool = WorkerPool::dedicated(num_threads);
  if (!pool) return err(std::move(pool).error());
  auto owned = std::make_unique<WorkerPool>(std::move(pool).value());
  WorkerPool* raw = owned.get();
  return PoolLease(raw, std::move(owned));
}

namespace detail {
std::size_t global_pool_builds() { return global_builds.load(std::memory_order_relaxed); }
std::size_t dedicated_pool_builds() { return dedicated_builds.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace trelline
