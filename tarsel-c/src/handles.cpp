/*
 * Holds the process-wide lock, constructed once on the first call.
 */
#include "handles.hpp"

namespace tarsel::capi {

std::mutex& data_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace tarsel::capi
