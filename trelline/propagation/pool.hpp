// The worker pools that run the engine's data-parallel loops: one task per
// orbit in batch propagation and ephemeris generation, one per object in
// batch determination.
//
// A pool is a oneTBB task arena. The process-wide pool has oneTBB's default
// concurrency (one thread per processor available to the process), is built
// on first use and lives until the process exits. A caller that asks for
// another worker count gets a dedicated pool for the length of its call.
// Every worker of every pool has a 16 MiB stack: a propagation task runs the
// integrator, the event searches and the jet arithmetic on its own stack.
//
// Entering a pool is the arena's own rule: a thread outside every pool
// blocks until the job has finished; a worker of another pool waits for it
// while its own pool goes on; a worker of the same pool runs it at once.
//
// The indexed map gives each index its own slot, and a body that throws
// fails only its slot. The caller can therefore pick the lowest failing
// index whatever the schedule was, and a result never depends on how many
// workers ran it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "trelline/result.hpp"

namespace trelline {

// Stack size of every worker thread, in bytes (16 MiB).
inline constexpr std::size_t kWorkerStackBytes = std::size_t{16} << 20;

enum class PoolBuildErrorKind {
  GlobalPoolAlreadyInitialized,
  CurrentThreadInAnotherPool,
  WorkerStartFailed,  // the text is the operating system's
};

struct PoolBuildError {
  PoolBuildErrorKind kind;
  std::string text;

  static PoolBuildError global_pool_already_initialized();
  static PoolBuildError current_thread_in_another_pool();
  static PoolBuildError worker_start_failed(std::error_code os_error);
};

// The failure of one index of a map: whatever its body threw.
struct TaskFailure {
  std::exception_ptr exception;

  // The thrown exception's what(), or "unknown exception" for a thrown
  // value that is not a std::exception.
  std::string message() const;
  [[noreturn]] void rethrow() const { std::rethrow_exception(exception); }
};

template <class T>
using TaskOutcome = Result<T, TaskFailure>;

// The lowest index whose slot holds a failure; nothing when every index
// succeeded.
template <class T>
std::optional<std::size_t> first_failure(const std::vector<TaskOutcome<T>>& slots) {
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (!slots[k].ok()) return k;
  }
  return std::nullopt;
}

class WorkerPool {
 public:
  // A dedicated pool of num_threads workers (0: oneTBB's default count).
  // The calling thread's own pool does not matter: a pool can be built from
  // anywhere.
  static Result<WorkerPool, PoolBuildError> dedicated(std::size_t num_threads);

  WorkerPool(WorkerPool&&) noexcept = default;
  WorkerPool& operator=(WorkerPool&&) noexcept = default;
  ~WorkerPool();

  // The number of threads that run this pool's tasks at once.
  std::size_t workers() const { return static_cast<std::size_t>(arena_->max_concurrency()); }

  // Runs body(k) for k in 0..n-1, each index exactly once, and returns slot
  // k = body(k)'s value or what it threw. Returns after every index has run.
  // Exceptions outside the bodies (no memory for the slots) reach the caller.
  template <class Body>
  auto map(std::size_t n, Body&& body) -> std::vector<TaskOutcome<std::decay_t<decltype(body(std::size_t{}))>>>;

 private:
  explicit WorkerPool(std::unique_ptr<oneapi::tbb::task_arena> arena) : arena_(std::move(arena)) {}
  friend WorkerPool& global_pool();

  std::unique_ptr<oneapi::tbb::task_arena> arena_;
};

// The process-wide pool, built on the first call. Concurrent first callers
// wait for one build. A build that fails throws FatalError ("failed to build
// the global trelline worker pool: {error}") and leaves the pool unbuilt, so
// a later call tries again.
WorkerPool& global_pool();

// The pool a call asking for num_threads workers runs on: the process-wide
// pool for 0 or for its own count, otherwise a dedicated pool owned by the
// lease and shut down with it.
class PoolLease {
 public:
  WorkerPool& operator*() const { return *pool_; }
  WorkerPool* operator->() const { return pool_; }
  bool dedicated() const { return owned_ != nullptr; }

 private:
  PoolLease(WorkerPool* pool, std::unique_ptr<WorkerPool> owned) : pool_(pool), owned_(std::move(owned)) {}
  friend Result<PoolLease, PoolBuildError> pool_for(std::size_t num_threads);

  WorkerPool* pool_;
  std::unique_ptr<WorkerPool> owned_;
};

Result<PoolLease, PoolBuildError> pool_for(std::size_t num_threads);

namespace detail {
template <class Body>
auto indexed_map(std::size_t n, Body& body)
    -> std::vector<TaskOutcome<std::decay_t<decltype(body(std::size_t{}))>>>;
}  // namespace detail

// The map of the loops inside one task of a batch (the samples of one
// orbit): on the pool the calling worker belongs to, so nested loops share
// the batch's workers; from a thread outside every pool, on the pool
// num_threads asks for. A pool that cannot be built runs the map on the
// calling thread: the outcome is the same, only slower.
template <class Body>
auto map_where_called(std::size_t num_threads, std::size_t n, Body&& body)
    -> std::vector<TaskOutcome<std::decay_t<decltype(body(std::size_t{}))>>> {
  if (oneapi::tbb::this_task_arena::current_thread_index() != oneapi::tbb::task_arena::not_initialized) {
    return detail::indexed_map(n, body);
  }
  auto lease = pool_for(num_threads);
  if (lease.ok()) return (*lease)->map(n, body);
  using T = std::decay_t<decltype(body(std::size_t{}))>;
  std::vector<TaskOutcome<T>> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    try {
      out.emplace_back(body(k));
    } catch (...) {
      out.emplace_back(err(TaskFailure{std::current_exception()}));
    }
  }
  return out;
}

namespace detail {
// How many times the process-wide pool has been built (at most once).
std::size_t global_pool_builds();
// How many dedicated pools have been built.
std::size_t dedicated_pool_builds();
}  // namespace detail

namespace detail {
// The hand-overs of the pool as ThreadSanitizer sees them. oneTBB's
// scheduler is a library built without the race detector, so the order it
// keeps (what a caller wrote before a job is seen by the job's tasks, what
// the tasks wrote is seen by the caller after the job) is invisible to it,
// and every such hand-over would be reported as a race. Under
// TARSEL_TSAN_ANNOTATIONS (the scripts/tsan build) each hand-over is
// declared as a release by the side that hands over and an acquire by the
// side that takes over; elsewhere these are empty.
//
// Each job makes its hand-overs on two addresses of its own, one for its
// start and one for its end: a job's tasks are ordered after what its caller
// wrote before the job, and its caller after what they wrote, and nothing
// more. Two jobs of different callers running at once stay unordered, so a
// race between the callers (one writing before its job, the other reading
// after its own) is still seen; with one process-wide address per kind of
// hand-over, every job would have seemed to follow every job started before
// it. A task takes over before it reads anything of its job but the address
// itself, which it finds in the closure that names the job's data.
// The one thing read before a task can take over is the closure an arena
// job is handed as; it is written once, before the hand-over, and only read
// after, so its reads are declared harmless.
#if defined(TARSEL_TSAN_ANNOTATIONS)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* mem, unsigned long size,
                                        const char* description);
// The addresses of one job's hand-overs: two bytes on its caller's stack,
// alive for as long as the job runs.
struct HandOvers {
  char started = 0, finished = 0;
};
inline void job_handed_over(HandOvers& h) { __tsan_release(&h.started); }
inline void job_taken_over(HandOvers& h) { __tsan_acquire(&h.started); }
inline void results_handed_over(HandOvers& h) { __tsan_release(&h.finished); }
inline void results_taken_over(HandOvers& h) { __tsan_acquire(&h.finished); }
inline void closure_handed_over(const volatile void* closure, unsigned long bytes) {
  AnnotateBenignRaceSized(__FILE__, __LINE__, closure, bytes, "a job's closure, read only after its hand-over");
}
#else
struct HandOvers {};
inline void job_handed_over(HandOvers&) {}
inline void job_taken_over(HandOvers&) {}
inline void results_handed_over(HandOvers&) {}
inline void results_taken_over(HandOvers&) {}
inline void closure_handed_over(const volatile void*, unsigned long) {}
#endif

// The indices are handed out one at a time from a shared counter to one
// lane per thread of the arena, so a slow index never holds up others behind
// it, and every thread, the calling one included, takes the next index the
// moment it is free. With the range split among the threads instead, the
// calling thread stopped once its own part was done: it was not given the
// indices a busy worker still had queued, and waited for a fifth of a
// four-thread batch. Runs in the arena of the caller.
template <class Body>
auto indexed_map(std::size_t n, Body& body)
    -> std::vector<TaskOutcome<std::decay_t<decltype(body(std::size_t{}))>>> {
  using T = std::decay_t<decltype(body(std::size_t{}))>;
  std::vector<std::optional<TaskOutcome<T>>> slots(n);
  std::atomic<std::size_t> next{0};
  const std::size_t lanes =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency())));
  HandOvers hand_overs;
  job_handed_over(hand_overs);
  oneapi::tbb::parallel_for(
      oneapi::tbb::blocked_range<std::size_t>(0, lanes, 1),
      [&](const oneapi::tbb::blocked_range<std::size_t>&) {
        job_taken_over(hand_overs);
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < n;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
          try {
            slots[k].emplace(body(k));
          } catch (...) {
            slots[k].emplace(err(TaskFailure{std::current_exception()}));
          }
        }
        results_handed_over(hand_overs);
      },
      oneapi::tbb::simple_partitioner{});
  results_taken_over(hand_overs);
  std::vector<TaskOutcome<T>> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}
}  // namespace detail

template <class Body>
auto WorkerPool::map(std::size_t n, Body&& body)
    -> std::vector<TaskOutcome<std::decay_t<decltype(body(std::size_t{}))>>> {
  using T = std::decay_t<decltype(body(std::size_t{}))>;
  std::vector<TaskOutcome<T>> out;
  detail::HandOvers hand_overs;
  // The arena may run the job on one of its own threads.
  const auto job = [&] {
    detail::job_taken_over(hand_overs);
    out = detail::indexed_map(n, body);
    detail::results_handed_over(hand_overs);
  };
  detail::closure_handed_over(&job, sizeof job);
  detail::job_handed_over(hand_overs);
  arena_->execute(job);
  detail::results_taken_over(hand_overs);
  return out;
}

}  // namespace trelline
