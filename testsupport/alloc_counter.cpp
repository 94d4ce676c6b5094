/*
 * Replaces the global operator new and delete with versions over malloc and free that keep
 * per-thread running totals of requests and bytes. The counter class takes a snapshot of those
 * totals when built and reports the difference, so counters can nest. The failure class arms
 * thread-local state that the throwing forms consult before they allocate. Both objects must be
 * used on the thread that created them.
 */
#include "testsupport/alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t g_allocations = 0;
thread_local std::size_t g_bytes = 0;
// The allocations still to succeed before the one that fails, while armed.
thread_local bool g_fail_armed = false;
thread_local std::size_t g_fail_skip = 0;
thread_local bool g_failed = false;

// Runs before the totals change, so the request that fails is not counted. With a skip of 2, two
// calls lower it to 0 and the third throws.
void fail_if_due() {
  if (!g_fail_armed) return;
  if (g_fail_skip > 0) {
    --g_fail_skip;
    return;
  }
  g_fail_armed = false;
  g_failed = true;
  throw std::bad_alloc();
}

void* counted_alloc(std::size_t size) {
  fail_if_due();
  ++g_allocations;
  g_bytes += size;
  // malloc(0) may return null, which would look like exhaustion here; the byte total keeps the 0
  // asked for.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every replaceable form is replaced, so that no allocation is made by one
// allocator and released by another (the sanitizers report such mismatches).
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
// The nothrow forms count too, but neither use up the skip nor fail when armed.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  g_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  g_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t al) {
  fail_if_due();
  ++g_allocations;
  g_bytes += size;
  const auto a = static_cast<std::size_t>(al);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc requires: 40 bytes at 32
  // become 64.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t al) { return operator new(size, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tarsel::testing {

AllocationCounter::AllocationCounter() : start_(g_allocations), start_bytes_(g_bytes) {}
AllocationCounter::~AllocationCounter() = default;
std::size_t AllocationCounter::count() const { return g_allocations - start_; }
std::size_t AllocationCounter::bytes() const { return g_bytes - start_bytes_; }

// The armed state is one per thread, so a second object alive at once would overwrite the first's
// skip and result.
AllocationFailure::AllocationFailure(std::size_t skip) {
  g_fail_armed = true;
  g_fail_skip = skip;
  g_failed = false;
}
AllocationFailure::~AllocationFailure() { g_fail_armed = false; }
bool AllocationFailure::fired() const { return g_failed; }

}  // namespace tarsel::testing
