// Test-only heap accounting: a replacement global operator new that counts
// allocations (and their bytes) made while a AllocationCounter is alive on
// the calling thread, and can make one of them fail.
// Hot paths (jets, force evaluations, SPK lookups, integrator steps) are
// checked with it to make no allocation.
#pragma once

#include <cstddef>

namespace tarsel::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations by operator new on this thread since construction.
  std::size_t count() const;
  // The bytes they asked for, released or not: a bound on the peak.
  std::size_t bytes() const;

 private:
  std::size_t start_;
  std::size_t start_bytes_;
};

// While alive, makes one operator new on this thread throw std::bad_alloc:
// the first after `skip` allocations that succeed. Only that one fails, so
// the code that handles the failure may allocate again.
class AllocationFailure {
 public:
  explicit AllocationFailure(std::size_t skip = 0);
  ~AllocationFailure();
  AllocationFailure(const AllocationFailure&) = delete;
  AllocationFailure& operator=(const AllocationFailure&) = delete;

  // Whether the failure happened.
  bool fired() const;
};

}  // namespace tarsel::testing
