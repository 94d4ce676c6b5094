// An array of the engine's rows for one call, left uninitialised: each input
// row is written whole before the call and each output row is read only after
// the engine filled it.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace tarsel_py {

// A large array is mapped for the call and advised onto huge pages: touching
// 10^5 rows (50 to 90 MB) page by page costs more faults than converting
// them takes.
template <class Row>
class EngineRows {
 public:
  EngineRows() = default;
  explicit EngineRows(std::size_t n) : size_(n), bytes_(n * sizeof(Row)) {
    if (bytes_ < kMapFrom) {
      rows_ = new Row[n];
      return;
    }
    map_bytes_ = bytes_ + kHugePage;
    void* map = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    map_ = map;
    const auto aligned = (reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1);
    rows_ = reinterpret_cast<Row*>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the rows are the same, just slower to touch.
    ::madvise(rows_, bytes_, MADV_HUGEPAGE);
#endif
  }
  ~EngineRows() { release(); }
  EngineRows(EngineRows&& other) noexcept
      : size_(std::exchange(other.size_, 0)),
        bytes_(std::exchange(other.bytes_, 0)),
        map_bytes_(std::exchange(other.map_bytes_, 0)),
        map_(std::exchange(other.map_, nullptr)),
        rows_(std::exchange(other.rows_, nullptr)) {}
  EngineRows& operator=(EngineRows&& other) noexcept {
    if (this != &other) {
      release();
      size_ = std::exchange(other.size_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
      map_bytes_ = std::exchange(other.map_bytes_, 0);
      map_ = std::exchange(other.map_, nullptr);
      rows_ = std::exchange(other.rows_, nullptr);
    }
    return *this;
  }
  EngineRows(const EngineRows&) = delete;
  EngineRows& operator=(const EngineRows&) = delete;

  std::size_t size() const { return size_; }
  Row* get() const { return rows_; }

  // Takes the first-touch page faults now, one store a page, so a caller can
  // take them with the interpreter lock released before filling the rows
  // under it. The rows stay uninitialised as far as readers are concerned.
  void touch() const {
    auto* bytes = reinterpret_cast<volatile unsigned char*>(rows_);
    for (std::size_t i = 0; i < bytes_; i += kPage) bytes[i] = 0;
  }
  Row& operator[](std::size_t i) const { return rows_[i]; }

 private:
  void release() {
    if (map_ != nullptr) {
      ::munmap(map_, map_bytes_);
    } else {
      delete[] rows_;
    }
    map_ = nullptr;
    rows_ = nullptr;
  }

  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMapFrom = 4 * kHugePage;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
  std::size_t map_bytes_ = 0;
  void* map_ = nullptr;
  Row* rows_ = nullptr;
};

}  // namespace tarsel_py
