// The memory of the large row arrays, and the one array kept between calls.
//
// NOTE: a write of 10^5 orbits fills about 91 MB of records. Where the
// memory a process first touches is supplied lazily (a virtual machine whose
// host backs guest pages on demand and takes freed ones back), that first
// touch runs at a few hundred MB/s and was a seventh of the whole write. One
// process-wide slot therefore keeps the largest array a call gave back; the
// next call that fits in it takes it, and a call finding it taken (another
// thread's) or too small maps its own. Reusing it is safe because every row
// a call hands the engine is written whole first and every row it reads was
// filled by the engine (engine_rows.hpp).
#include "engine_rows.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace tarsel_py::row_memory {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The most that is kept: an idle process holds the kept array resident, so
// it is bounded. 512 MiB holds the records of some 580,000 orbits, more than
// a file function usually sees; a larger array is unmapped after its call as
// before, its first touch being paid again by the next one.
constexpr std::size_t kKeepAtMost = std::size_t{512} << 20;

// The kept mapping in one word, so it is taken and handed back by one atomic
// exchange: its address is a whole number of huge pages and its length at
// most kKeepAtMost / kHugePage = 256 huge pages, so the count fits in the
// address's low 21 bits, which are zero. 0 when none is kept.
std::atomic<std::uintptr_t> kept{0};

static_assert(kKeepAtMost / kHugePage < kHugePage, "the huge-page count must fit below the address");

std::uintptr_t pack(RowMapping m) {
  return reinterpret_cast<std::uintptr_t>(m.base) | (m.bytes / kHugePage);
}

RowMapping unpack(std::uintptr_t word) {
  return RowMapping{reinterpret_cast<void*>(word & ~(kHugePage - 1)), (word & (kHugePage - 1)) * kHugePage};
}

std::size_t length(std::uintptr_t word) { return (word & (kHugePage - 1)) * kHugePage; }

void unmap(RowMapping m) { ::munmap(m.base, m.bytes); }

}  // namespace

RowMapping take_kept(std::size_t bytes) {
  std::uintptr_t word = kept.load(std::memory_order_acquire);
  while (word != 0 && length(word) >= bytes) {
    if (kept.compare_exchange_weak(word, 0, std::memory_order_acquire)) return unpack(word);
  }
  return RowMapping{};
}

RowMapping map(std::size_t bytes) {
  const std::size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  // One huge page more than needed, then the unaligned head and the tail cut
  // off: what is left starts on a huge page and is whole huge pages long.
  const std::size_t mapped = length + kHugePage;
  void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(map);
  const auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::size_t head = aligned - start;
  if (head != 0) ::munmap(map, head);
  if (kHugePage - head != 0) ::munmap(reinterpret_cast<void*>(aligned + length), kHugePage - head);
  void* base = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the rows are the same, just slower to touch.
  ::madvise(base, length, MADV_HUGEPAGE);
#endif
  return RowMapping{base, length};
}

void give_back(RowMapping mapping) {
  if (mapping.bytes > kKeepAtMost) {
    unmap(mapping);
    return;
  }
  // The larger of this one and the kept one stays kept; the other goes.
  std::uintptr_t word = kept.load(std::memory_order_relaxed);
  for (;;) {
    if (word != 0 && length(word) >= mapping.bytes) {
      unmap(mapping);
      return;
    }
    if (kept.compare_exchange_weak(word, pack(mapping), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      if (word != 0) unmap(unpack(word));
      return;
    }
  }
}

std::size_t kept_bytes() { return length(kept.load(std::memory_order_relaxed)); }

}  // namespace tarsel_py::row_memory
