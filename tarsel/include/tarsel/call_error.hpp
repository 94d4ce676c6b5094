// The wrapper's one error value, the engine's per-thread error state read
// into it, the owner of engine-filled records, and the hints added when a
// data directory is at fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarsel_sys/engine_api.hpp"
#include "tarsel_sys/result.hpp"

namespace tarsel {

using tarsel_sys::Err;
using tarsel_sys::Unit;

struct CallError {
  std::string message;
  std::vector<std::string> missing_files;  // data files the engine reported absent
  std::int32_t code = -1;

  // The engine's last error of this thread with the failed call's status.
  // Must run on the thread of the failed call, before its next engine call.
  static CallError from_last_error(std::int32_t code);
  // A check of the wrapper's own: code -1, no missing files.
  static CallError local(std::string message) { return CallError{std::move(message), {}, -1}; }
  // "{message} (code {code})", or "tarsel error (code {code})" for no message.
  std::string fmt() const;
};

template <class T>
using CallResult = tarsel_sys::Result<T, CallError>;

// What tarsel_last_error returns now; taken right before a call whose
// warnings are wanted.
const char* last_error_pointer();

// The warnings a call that succeeded left in this thread's last-error slot,
// one text per line that begins "propagation warning: ", when the slot is
// not the one `before` (last_error_pointer() taken right before the call)
// points to; none otherwise. Must run on the thread of the call, before its
// next engine call.
std::vector<std::string> warnings_left_since(const char* before);

// Drops a download or I/O prefix that repeats the one right before it in the
// run of prefixes at the start of a message.
std::string collapse_error_prefixes(std::string_view message);

// The missing data files the engine recorded for this thread's last failed
// context creation or download; empty when there is none.
std::vector<std::string> missing_data_files();

// The engine's default data directory.
CallResult<std::string> default_data_dir();

// The error of a failed context creation or download, with what is wrong
// with the data directory (given, or the engine's default) added to its text.
CallError annotate_data_dir_error(CallError error, const std::optional<std::string>& data_dir);

// A record the engine filled, released exactly once through its engine free
// function when the owner goes.
template <class Record>
class EngineRecord {
 public:
  using FreeFn = void (*)(Record*);
  explicit EngineRecord(FreeFn free) : free_(free), record_{} {}
  EngineRecord(EngineRecord&& other) noexcept : free_(std::exchange(other.free_, nullptr)), record_(other.record_) {
    other.record_ = Record{};
  }
  EngineRecord& operator=(EngineRecord&& other) noexcept {
    if (this != &other) {
      release();
      free_ = std::exchange(other.free_, nullptr);
      record_ = std::exchange(other.record_, Record{});
    }
    return *this;
  }
  EngineRecord(const EngineRecord&) = delete;
  EngineRecord& operator=(const EngineRecord&) = delete;
  ~EngineRecord() { release(); }

  Record* get() { return &record_; }
  const Record* get() const { return &record_; }
  Record* operator->() { return &record_; }
  const Record* operator->() const { return &record_; }

 private:
  void release() {
    if (free_ != nullptr) std::exchange(free_, nullptr)(&record_);
  }
  FreeFn free_;
  Record record_;
};

}  // namespace tarsel
