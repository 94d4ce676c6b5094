// An array of the engine's rows for one call, left uninitialised: each input
// row is written whole before the call and each output row is read only after
// the engine filled it.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace tarsel_py {

// A mapping whose address and length are whole huge pages (2 MiB).
struct RowMapping {
  void* base = nullptr;
  std::size_t bytes = 0;
};

// The large row arrays' memory. A fresh mapping is advised onto huge pages:
// touching 10^5 rows (50 to 90 MB) page by page costs more faults than
// converting them takes. Where memory is backed lazily (a virtual machine
// whose guest pages go back to the host) even huge pages are dear to touch
// first, so the largest array a call recently gave back is kept for the next
// call; see engine_rows.cpp.
namespace row_memory {
// A kept mapping of at least `bytes`, or an empty one when none is kept or
// the kept one is smaller (it then stays kept).
RowMapping take_kept(std::size_t bytes);
// A new mapping of at least `bytes`; throws std::bad_alloc when there is no
// room.
RowMapping map(std::size_t bytes);
// Hands a mapping back: it is kept if it is the largest yet and not over the
// cap, else unmapped.
void give_back(RowMapping mapping);
// The length of the kept mapping, 0 when none is.
std::size_t kept_bytes();
}  // namespace row_memory

template <class Row>
class EngineRows {
 public:
  EngineRows() = default;
  explicit EngineRows(std::size_t n) : size_(n), bytes_(n * sizeof(Row)) {
    if (bytes_ < kMapFrom) {
      rows_ = new Row[n];
      return;
    }
    mapping_ = row_memory::take_kept(bytes_);
    fresh_ = mapping_.base == nullptr;
    if (fresh_) mapping_ = row_memory::map(bytes_);
    rows_ = static_cast<Row*>(mapping_.base);
  }
  ~EngineRows() { release(); }
  EngineRows(EngineRows&& other) noexcept
      : size_(std::exchange(other.size_, 0)),
        bytes_(std::exchange(other.bytes_, 0)),
        mapping_(std::exchange(other.mapping_, RowMapping{})),
        fresh_(std::exchange(other.fresh_, false)),
        rows_(std::exchange(other.rows_, nullptr)) {}
  EngineRows& operator=(EngineRows&& other) noexcept {
    if (this != &other) {
      release();
      size_ = std::exchange(other.size_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
      mapping_ = std::exchange(other.mapping_, RowMapping{});
      fresh_ = std::exchange(other.fresh_, false);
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
  // under it. A kept mapping was touched by the call that made it. The rows
  // stay uninitialised as far as readers are concerned.
  void touch() const {
    if (!fresh_) return;
    auto* bytes = reinterpret_cast<volatile unsigned char*>(rows_);
    for (std::size_t i = 0; i < bytes_; i += kPage) bytes[i] = 0;
  }
  Row& operator[](std::size_t i) const { return rows_[i]; }

 private:
  void release() {
    if (mapping_.base != nullptr) {
      row_memory::give_back(mapping_);
    } else {
      delete[] rows_;
    }
    mapping_ = RowMapping{};
    rows_ = nullptr;
  }

  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kMapFrom = std::size_t{8} << 20;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
  RowMapping mapping_;
  bool fresh_ = false;
  Row* rows_ = nullptr;
};

}  // namespace tarsel_py
