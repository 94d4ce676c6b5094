// A hint for the large buffers the Parquet layer fills front to back (a
// written file, a decoded column of a large row group): on Linux, transparent
// huge pages make the first touch of such a buffer cost one page fault per
// 2 MiB instead of one per 4 KiB, and on virtual machines those faults
// dominate the time to fill it. Elsewhere, or when the kernel declines, it
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trelline::io::parquet {

// Advises the whole 2 MiB pages inside [p, p + n), before they are touched.
inline void advise_large_buffer(const void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin) {
    // Only a hint: a kernel without huge pages refuses and nothing changes.
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)n;
#endif
}

// A vector of n values whose memory is advised as a large buffer before
// they first touch it: a large batch then costs a fault per 2 MiB instead of
// per 4 KiB.
template <class T>
void sized(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_large_buffer(v.data(), n * sizeof(T));
  v.resize(n);
}

}  // namespace trelline::io::parquet
