// A race the race check must see: two threads outside every pool, each
// calling a map of its own on the process-wide pool, one writing a plain
// value before its map and the other reading it after its own. Nothing
// orders the two (the second waits for the first through a relaxed atomic,
// which orders nothing), so ThreadSanitizer must report the pair. A pool
// whose hand-over annotations ordered every job after every job started
// before it would hide it. One index per map: the calling thread runs its
// own job, and no worker that ran both jobs can order them for real.
#include <atomic>
#include <cstdio>
#include <thread>

#include "trelline/propagation/pool.hpp"

namespace {
int planted = 0;
std::atomic<int> first_done{0};
}  // namespace

int main() {
  trelline::global_pool();
  const auto index = [](std::size_t k) { return static_cast<int>(k); };
  std::thread first([&] {
    planted = 1;  // the planted write
    (void)trelline::global_pool().map(1, index);
    first_done.store(1, std::memory_order_relaxed);
  });
  std::thread second([&] {
    while (first_done.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    (void)trelline::global_pool().map(1, index);
    std::printf("%d\n", planted);  // the planted read
  });
  first.join();
  second.join();
  return 0;
}
