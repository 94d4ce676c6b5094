// The engine's entry-point table. The module does not link libtarsel: it
// opens the library at its first engine call, binds every export into one
// process-wide EngineApi and checks the ABI version. A failed load leaves no
// table behind and the next call tries again from the start.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarsel.h"
#include "tarsel_sys/result.hpp"

namespace tarsel_sys {

// The ABI this build was compiled against; tarsel_abi_version must return it.
inline constexpr std::int32_t kExpectedAbiVersion = 1000;

// A failed load or ABI mismatch. Never a call error: the binding layer turns
// it into its panic exception.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What locating the library looks at, gathered by the caller so a test can
// run every case on a fresh table.
struct LoadInputs {
  std::optional<std::string> tarsel_lib;   // TARSEL_LIB, bytes unchanged; none when unset
  std::optional<std::string> module_file;  // the module's own file as the loader reports it
  std::string default_path;                // the build tree's library
};

struct EngineApi {
#define TARSEL_ENTRY(name) decltype(&::name) name = nullptr;
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
  // The opened library; never closed after a successful load.
  void* handle = nullptr;

  // The process-wide table, loading it first when needed.
  static const EngineApi& ensure_loaded();
  // Locates, opens and binds the library and checks its ABI version; throws
  // LoadError on any failure.
  static EngineApi load(const LoadInputs& inputs);
  static EngineApi load();
  // One entry point: the loader's error state is cleared before the look-up
  // and read right after it.
  static Result<void*, std::string> resolve(void* handle, const char* name);
  [[noreturn]] static void load_failed(std::string_view path, std::string_view error);
  [[noreturn]] static void abi_mismatch(std::string_view path, std::int32_t found);
  // TARSEL_LIB, the module's file and the build-time default of this process.
  static LoadInputs process_inputs();
};

// A table with its once-guard. The fast path is one acquire load and a
// compare; the first call, and every call after a failed one, takes the
// out-of-line path under a mutex.
class EngineSlot {
 public:
  constexpr EngineSlot() = default;
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  // inputs() is called only when a load is attempted.
  template <class Inputs>
  const EngineApi& ensure_loaded(Inputs&& inputs) {
    if (state_.load(std::memory_order_acquire) == kComplete) [[likely]] {
      return table_;
    }
    return init_once(LoadInputs(inputs()));
  }
  // Load attempts made through this slot.
  int attempts() const { return attempts_.load(std::memory_order_relaxed); }

 private:
  enum State : std::uint8_t { kNotBuilt, kBuilding, kFailed, kComplete };
  const EngineApi& init_once(const LoadInputs& inputs);

  std::atomic<std::uint8_t> state_{kNotBuilt};
  std::atomic<int> attempts_{0};
  std::mutex mutex_;
  EngineApi table_{};
};

namespace detail {
extern constinit EngineSlot process_slot;
}

inline const EngineApi& EngineApi::ensure_loaded() {
  return detail::process_slot.ensure_loaded(&EngineApi::process_inputs);
}

}  // namespace tarsel_sys
