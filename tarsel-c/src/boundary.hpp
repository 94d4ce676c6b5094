// The rules every export follows at the C boundary: the per-thread last-error
// slot and missing-data-files list, engine errors mapped to status codes, C
// strings allocated with malloc, and the guard that keeps every C++ exception
// on this side of the boundary.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/fatal.hpp"

namespace tarsel::capi {

// Status codes returned by the exports.
enum Status : std::int32_t {
  kOk = 0,
  kInvalidArgument = -1,
  kEngineFailure = -2,
  kConversionFailure = -3,
  kPropagationFailure = -4,
  kIoFailure = -5,
  kSeriesTransformFailure = -6,
  kNotRetained = -7,
  kIndexOutOfRange = -8,
  kSeriesBookkeeping = -9,
  kSeriesChainCount = -10,
  kSeriesRowMismatch = -11,
  kForeignData = -20,
  kFrameMismatch = -21,
  kTierMismatch = -22,
  kDivisorMismatch = -23,
  kStale = -24,
  kAutoForceModel = -25,
  kPanic = -99,
};

// Stores `message` as the calling thread's last error ("unknown error" when
// it holds a NUL byte) and empties the thread's missing-data-files list.
void set_last_error(std::string_view message) noexcept;

// Stores the error's message and returns the status code of its kind; a
// MissingDataFiles error also refills the missing-data-files list.
std::int32_t set_last_error_from(const trelline::EngineError& error) noexcept;

// The status code of an engine error kind.
std::int32_t status_of(trelline::EngineError::Kind kind) noexcept;

// The calling thread's last error, or nullptr.
const char* last_error() noexcept;

// The calling thread's missing-data-files list (names owned by the library).
const std::vector<char*>* missing_data_files() noexcept;

// A malloc'ed NUL-terminated copy of `text`; a text holding a NUL byte
// becomes "?". Returns nullptr only when memory is exhausted.
char* to_c_string(std::string_view text) noexcept;

// Checks that a C string argument is UTF-8. On failure stores
// "invalid UTF-8 in <argument>: <description>" and returns false; the
// description says where the bad sequence starts, e.g. "invalid utf-8
// sequence of 1 bytes from index 5" or "incomplete utf-8 byte sequence from
// index 7".
bool check_utf8(const char* text, const char* argument) noexcept;

// The description of the first invalid UTF-8 sequence in `text`, or an empty
// string when it is valid.
std::string utf8_error(std::string_view text);

// The message stored for an exception caught at the boundary of `name`. A
// fatal engine error carries its own explanation, which is kept after the
// standard "panic in <name>" so that the reason is not lost.
void set_panic_message(const char* name) noexcept;

// The message stored when memory ran out inside `name`: "out of memory in
// <name>". Exhausted memory is a condition of the machine, not a fault of
// the library, so it gets the allocation-failure status and its own text.
void set_out_of_memory_message(const char* name) noexcept;

// Releases memory handed out with malloc: rows an export builds stay owned
// until the caller's record takes them.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Runs `body` with every exception caught: a caught exception stores the
// panic message and yields `failure`; exhausted memory (std::bad_alloc)
// stores the out-of-memory message and yields kIoFailure where the export
// returns a status, else `failure` (a null pointer).
template <class T, class F>
T guarded(const char* name, T failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_out_of_memory_message(name);
    if constexpr (std::is_same_v<T, std::int32_t>) {
      return kIoFailure;
    } else {
      return failure;
    }
  } catch (...) {
    set_panic_message(name);
    return failure;
  }
}

// The status-export form: a caught exception yields -99, exhausted memory -5.
template <class F>
std::int32_t guarded_status(const char* name, F&& body) noexcept {
  return guarded<std::int32_t>(name, kPanic, static_cast<F&&>(body));
}

// The free-export form: a caught exception is dropped without a message.
template <class F>
void guarded_silent(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace tarsel::capi
