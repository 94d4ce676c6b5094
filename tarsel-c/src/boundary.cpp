#include "boundary.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "trelline/text/utf8.hpp"

namespace tarsel::capi {

namespace {

struct ThreadState {
  char* last_error = nullptr;
  std::vector<char*> missing;
};

// The state itself is reached through trivially destructible thread-locals, so
// that a call made while the thread is being torn down finds "no state" instead
// of a destroyed object.
thread_local ThreadState* t_state = nullptr;
thread_local bool t_torn_down = false;

struct Reaper {
  ~Reaper() {
    if (t_state != nullptr) {
      std::free(t_state->last_error);
      for (char* s : t_state->missing) std::free(s);
      delete t_state;
      t_state = nullptr;
    }
    t_torn_down = true;
  }
};
thread_local Reaper t_reaper;

ThreadState* state() noexcept {
  if (t_torn_down) return nullptr;
  if (t_state == nullptr) {
    (void)&t_reaper;  // registers the thread-exit cleanup
    t_state = new (std::nothrow) ThreadState();
  }
  return t_state;
}

void clear_missing(ThreadState& s) noexcept {
  for (char* p : s.missing) std::free(p);
  s.missing.clear();
}

char* copy_or_null(std::string_view text) noexcept {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  // An empty view may carry a null pointer, which memcpy must not see even
  // for zero bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace

char* to_c_string(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) return copy_or_null("?");
  return copy_or_null(text);
}

void set_last_error(std::string_view message) noexcept {
  ThreadState* s = state();
  if (s == nullptr) return;
  if (message.find('\0') != std::string_view::npos) message = "unknown error";
  // The copy is made while the old message still lives, so a new message
  // never takes the old one's address: a caller can tell a message stored
  // by its call from an older one by the pointer.
  char* copy = copy_or_null(message);
  std::free(s->last_error);
  s->last_error = copy;
  clear_missing(*s);
}

std::int32_t status_of(trelline::EngineError::Kind kind) noexcept {
  using K = trelline::EngineError::Kind;
  switch (kind) {
    case K::Transform: return kConversionFailure;
    case K::Io: return kIoFailure;
    case K::EphemerisOverlap:
    case K::InvalidArgument:
    case K::SigmaPointFallback: return kInvalidArgument;
    case K::Propagation: return kPropagationFailure;
    case K::Daf:
    case K::Tpc:
    case K::MalformedData:
    case K::MissingDataFiles:
    case K::DataDownloadFailed:
    case K::DataUnavailable:
    case K::SystemBuild:
    case K::EarthOrientationCoverage:
    case K::EarthKernelInsufficient: return kEngineFailure;
  }
  return kEngineFailure;
}

std::int32_t set_last_error_from(const trelline::EngineError& error) noexcept {
  try {
    set_last_error(error.message());
  } catch (...) {
    set_last_error("unknown error");
  }
  if (error.kind() == trelline::EngineError::Kind::MissingDataFiles) {
    if (ThreadState* s = state()) {
      try {
        s->missing.reserve(error.missing_files().size());
        for (const std::string& name : error.missing_files()) {
          if (char* c = to_c_string(name)) s->missing.push_back(c);
        }
      } catch (...) {
        // The list is a convenience beside the message; a failed allocation
        // leaves it shorter rather than failing the report.
      }
    }
  }
  return status_of(error.kind());
}

const char* last_error() noexcept {
  ThreadState* s = t_torn_down ? nullptr : t_state;
  return s != nullptr ? s->last_error : nullptr;
}

const std::vector<char*>* missing_data_files() noexcept {
  ThreadState* s = t_torn_down ? nullptr : t_state;
  return s != nullptr ? &s->missing : nullptr;
}

std::string utf8_error(std::string_view s) {
  const auto bad = trelline::text::check_utf8(s);
  return bad ? bad->to_string() : std::string();
}

bool check_utf8(const char* text, const char* argument) noexcept {
  try {
    const std::string why = utf8_error(text);
    if (why.empty()) return true;
    set_last_error(std::string("invalid UTF-8 in ") + argument + ": " + why);
  } catch (...) {
    set_last_error("unknown error");
  }
  return false;
}

void set_panic_message(const char* name) noexcept {
  std::string_view detail;
  try {
    throw;
  } catch (const trelline::FatalError& e) {
    detail = e.what();
  } catch (...) {
  }
  try {
    std::string msg = std::string("panic in ") + name;
    if (!detail.empty()) {
      msg += ": ";
      msg += detail;
    }
    set_last_error(msg);
  } catch (...) {
    // Out of memory while reporting: keep at least the fixed text.
    set_last_error("panic");
  }
}

void set_out_of_memory_message(const char* name) noexcept {
  try {
    set_last_error(std::string("out of memory in ") + name);
  } catch (...) {
    // Too little memory even for the text: keep the fixed part.
    set_last_error("out of memory");
  }
}

}  // namespace tarsel::capi
