// The memory of large result arrays, kept between calls.
//
// NOTE: where the memory a process first touches is supplied lazily (a
// virtual machine whose host backs guest pages on demand and takes freed ones
// back), the first store to each page of a fresh array costs more than
// filling it. An orbit read of 10^5 rows makes about 57 MB of columns, freshly
// mapped by the allocator on every call. While a `PooledArrays` guard lives,
// the arrays NumPy makes on this thread take their data through the module's
// NumPy memory handler: a large block comes from the memory that dead arrays
// of earlier results gave back, already touched, and goes back there when
// its array dies; a small one is plain malloc memory. The arrays own their
// data as any NumPy array does (the handler travels with each array), so they
// outlive the call, the guard and later calls freely, and a kept block is
// never one a live array still holds.
#pragma once

#include <cstddef>
#include <optional>

#include "binding.hpp"

namespace tarsel_py {

namespace result_memory {

// What the handler holds, for the tests.
struct Figures {
  std::size_t kept_bytes = 0;   // given back by dead arrays, waiting for reuse
  std::size_t kept_blocks = 0;
  std::size_t live_blocks = 0;  // held by live arrays
};

// The figures of the handler an array's data came from, or none when the
// array's memory is not the module's.
std::optional<Figures> figures_of(PyObject* array);

}  // namespace result_memory

// Makes new NumPy arrays on this thread take their data from the kept
// memory while it lives. `active()` false with the exception set when the
// handler could not be installed.
class PooledArrays {
 public:
  PooledArrays();
  ~PooledArrays();
  PooledArrays(const PooledArrays&) = delete;
  PooledArrays& operator=(const PooledArrays&) = delete;

  bool active() const { return previous_ != nullptr; }

 private:
  PyObject* previous_ = nullptr;
};

}  // namespace tarsel_py
