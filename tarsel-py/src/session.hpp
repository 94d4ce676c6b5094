// The Session class: an interactive orbit-determination session confined to
// the thread that created it, borrowed shared or exclusively per method.
#pragma once

#include <cstdint>

#include "binding.hpp"
#include "tarsel.h"

namespace tarsel_py {

// No borrow, n shared borrows, or one exclusive borrow (-1).
inline constexpr std::int64_t kSessionExclusive = -1;

struct SessionObject {
  PyObject_HEAD
  TarselSession* handle;  // owned; released when the instance goes
  std::int64_t borrows;   // 0 none, n > 0 shared, kSessionExclusive
  std::uint64_t owner_thread;
};

// The class's type object, made on the first request and kept for the
// process; null with the exception set when it cannot be made.
PyObject* Session_type_object();

// A new instance of `subtype` owning `handle`, owned by the current thread.
// On failure the handle is released and null returned with the error set.
PyObject* alloc_session_instance(TarselSession* handle, PyTypeObject* subtype);

// The identifier the owner thread is recorded under.
std::uint64_t current_thread_id();

// Returns normally on the owner thread; elsewhere throws, so the guarded
// entry raises the panic exception.
void check_session_thread(std::uint64_t owner_thread);

// The borrow a method holds on its instance for its run; `ok()` false when
// it could not be taken, with the RuntimeError set.
class SessionBorrow {
 public:
  SessionBorrow(SessionObject* self, bool exclusive);
  ~SessionBorrow();
  SessionBorrow(const SessionBorrow&) = delete;
  SessionBorrow& operator=(const SessionBorrow&) = delete;
  bool ok() const { return self_ != nullptr; }

 private:
  SessionObject* self_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace tarsel_py
