// Hints for large buffers filled front to back (a written file, a decoded
// column of a large row group, the rows of a large batch): on Linux, transparent
// huge pages make the first touch of such a buffer cost one page fault per
// 2 MiB instead of one per 4 KiB, and on virtual machines those faults
// dominate the time to fill it. Elsewhere, or when the kernel declines, it
// changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace trelline {

// Advises the pages under [p, p + n), before they are touched. The kernel
// backs with a huge page each 2 MiB-aligned stretch of the advised range, so
// the range covers the buffer's first and last small pages rather than only
// its whole 2 MiB pages: a large allocation usually starts a mapping the
// kernel aligned to 2 MiB, a few bytes before the buffer itself.
inline void advise_large_buffer(const void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = at & ~(kPage - 1);
  const std::uintptr_t end = (at + n + kPage - 1) & ~(kPage - 1);
  if (n >= kHuge / 2 && end > begin) {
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
template <class T, class A>
void sized(std::vector<T, A>& v, std::size_t n) {
  v.reserve(n);
  advise_large_buffer(v.data(), n * sizeof(T));
  v.resize(n);
}

namespace detail {
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace detail

// Large blocks (those of LargeAllocator) kept for reuse while a scope lasts on
// its thread: a reader that decodes a file's columns a few at a time, freeing
// each few before the next, then fills the same memory again instead of fresh
// pages, whose first touch (zeroed by the kernel, and on a virtual machine
// often backed by the host only then) costs more than the decoding itself. A
// freed block waits for a request of its exact size; all go back when the
// scope ends. Scopes nest; blocks freed outside any scope are freed at once.
class LargeBlockReuse {
 public:
  LargeBlockReuse() : outer_(current_) { current_ = this; }
  ~LargeBlockReuse() {
    current_ = outer_;
    for (const auto& [bytes, p] : free_) ::operator delete(p, std::align_val_t{detail::kHugePage});
  }
  LargeBlockReuse(const LargeBlockReuse&) = delete;
  LargeBlockReuse& operator=(const LargeBlockReuse&) = delete;

  static LargeBlockReuse* current() { return current_; }
  // A kept block of exactly `bytes`, the latest freed first; null if none.
  void* take(std::size_t bytes) {
    for (std::size_t k = free_.size(); k-- > 0;) {
      if (free_[k].first == bytes) {
        void* p = free_[k].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
        return p;
      }
    }
    return nullptr;
  }
  // Keeps the block; false when it cannot (it is then the caller's to free).
  bool keep(void* p, std::size_t bytes) noexcept {
    try {
      free_.emplace_back(bytes, p);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  inline static thread_local LargeBlockReuse* current_ = nullptr;
  LargeBlockReuse* outer_;
  std::vector<std::pair<std::size_t, void*>> free_;
};

// The allocator of the decoded columns of a row group. A large block is
// aligned to and rounded up to whole 2 MiB pages, advised as such, so that
// even a column of a megabyte or two is one huge page rather than hundreds
// of small ones (an allocation by the default allocator holds no aligned
// 2 MiB page until it is well past 2 MiB). Elements are default-initialised:
// the decoders write every row, so a zero fill first would only be undone.
template <class T>
class LargeAllocator {
 public:
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (!is_large(bytes)) return static_cast<T*>(::operator new(bytes));
    if (LargeBlockReuse* reuse = LargeBlockReuse::current()) {
      if (void* kept = reuse->take(rounded(bytes))) return static_cast<T*>(kept);
    }
    void* p = ::operator new(rounded(bytes), std::align_val_t{kHugePage});
    advise_large_buffer(p, rounded(bytes));
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (!is_large(bytes)) {
      ::operator delete(p);
    } else if (LargeBlockReuse* reuse = LargeBlockReuse::current();
               reuse == nullptr || !reuse->keep(p, rounded(bytes))) {
      ::operator delete(p, std::align_val_t{kHugePage});
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kHugePage = detail::kHugePage;
  static bool is_large(std::size_t bytes) { return bytes >= kHugePage / 2; }
  static std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace trelline
