// The Session class: its type, instance record, allocation, thread
// confinement, borrows and deallocation, its constructors and its methods.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "fit_dict.hpp"
#include "functions.hpp"
#include "obs_dict.hpp"
#include "od_config.hpp"
#include "session.hpp"
#include "tarsel/od.hpp"
#include "tarsel/od_result.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace tarsel_py {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Both the recording of the owner in alloc_session_instance and the later checks go through this
// function, so the values compared have had the same conversion.
std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(PyThread_get_thread_ident()); }

// The mismatch is thrown as a C++ exception and no Python error is set here. A caller must
// therefore run inside `guarded`, or the exception would leave through the interpreter's C frames.
void check_session_thread(std::uint64_t owner_thread) {
  if (current_thread_id() == owner_thread) return;
  throw std::logic_error(
      "a Session belongs to the thread that created it and was used from another thread; share sessions "
      "between processes, not threads");
}

PyObject* alloc_session_instance(TarselSession* handle, PyTypeObject* subtype) {
  // The allocator is looked up on the subtype, so an instance of a Python subclass is allocated as
  // that subclass requires. The generic allocator serves when the slot is empty.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(subtype, 0);
  if (object == nullptr) {
    ensure_error_set();
    // The caller gave up the handle when it made the call, so nobody else would free it on this
    // path. The session shell passes a null handle, which leaves nothing to free.
    if (handle != nullptr) EngineApi::ensure_loaded().tarsel_session_free(handle);
    return nullptr;
  }
  auto* self = reinterpret_cast<SessionObject*>(object);
  // All the fields are set before the object is handed out, because session_dealloc reads the
  // handle and the owner thread as soon as the last reference goes.
  self->handle = handle;
  self->borrows = 0;
  self->owner_thread = current_thread_id();
  return object;
}

// The count is a plain integer with no lock of its own, so callers check the thread first. Two
// shared borrows take it from 0 to 2 and an exclusive one is then refused; an exclusive borrow
// sets it to -1 and any further borrow is refused. No reference to the session is taken, so the
// caller must keep it alive.
SessionBorrow::SessionBorrow(SessionObject* self, bool exclusive) : exclusive_(exclusive) {
  if (exclusive) {
    // Any nonzero count blocks an exclusive borrow, whether it stands for shared borrows or for
    // another exclusive one.
    if (self->borrows != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    self->borrows = kSessionExclusive;
  } else {
    if (self->borrows == kSessionExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++self->borrows;
  }
  // Set only once the count has been changed. A refused borrow leaves this null, which makes
  // `ok()` false and stops the destructor from undoing something that was never done.
  self_ = self;
}

// An exclusive borrow was the only one, so the count goes straight back to 0. A shared one takes
// off just its own share: with two held, releasing one leaves 1 and exclusive use stays blocked.
SessionBorrow::~SessionBorrow() {
  if (self_ == nullptr) return;
  if (exclusive_) {
    self_->borrows = 0;
  } else {
    --self_->borrows;
  }
}

namespace {

// No fault may leave a deallocation: the interpreter has no way to report
// it, so the process ends with the fault's message.
void session_dealloc(PyObject* self) noexcept {
  try {
    auto* s = reinterpret_cast<SessionObject*>(self);
    TarselSession* handle = std::exchange(s->handle, nullptr);
    if (current_thread_id() != s->owner_thread) {
      // The last reference went on another thread. No method can run on the
      // instance any more, so releasing the engine session here is safe; the
      // misuse is still reported.
      PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
      // An object can be deallocated while another exception is on its way up. That exception is
      // put aside here and restored below, since reporting the misuse sets and then clears the
      // error indicator.
      PyErr_Fetch(&type, &value, &traceback);
      PyErr_SetString(PyExc_RuntimeError,
                      "a Session belongs to the thread that created it and was dropped on another thread");
      // A deallocation has no return value through which to raise, so the error is printed as
      // unraisable and the release carries on.
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(type, value, traceback);
    }
    if (handle != nullptr) EngineApi::ensure_loaded().tarsel_session_free(handle);
    // The type is read before the memory is freed, because its reference is dropped afterwards,
    // when `self` can no longer be read.
    PyTypeObject* type = Py_TYPE(self);
    // The release function comes from the type, matching the allocator taken from the type in
    // alloc_session_instance.
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free == nullptr) free = PyObject_Free;
    free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
  } catch (const std::exception& fault) {
    const std::string message = std::string("_tarsel_rs: fault while releasing a Session: ") + fault.what();
    Py_FatalError(message.c_str());
  } catch (...) {
    Py_FatalError("_tarsel_rs: unknown fault while releasing a Session");
  }
}

// Matches a (tuple, dict) call through the fast-call matcher: the keyword
// values follow the positional ones, their names in a tuple. The slots
// borrow from the caller's tuple and dict.
bool match_tuple(Arguments& a, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& vector, Ref& kwnames) {
  // Lays the call out as a fast call would. Session("x", config_dict=d) becomes the vector ["x",
  // d] with nargs 1 and kwnames ("config_dict",). The caller must keep `args`, `kwargs` and the
  // vector alive while it uses the matched slots.
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GET_ITEM(args, i));
  // With no keywords `kwnames` stays empty, so the matcher gets a null names tuple.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // The tuple takes over the reference it is given, hence the new one for the key. Name and
      // value are added in the same step, so name k always belongs to the value at nargs + k.
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      vector.push_back(value);
    }
  }
  // Only the positional arguments are counted in nargs; the matcher finds the keyword values after
  // them.
  return a.match(vector.data(), nargs, kwnames.get());
}

// Steps shared by both constructors once the observations are read: the
// settings (a refusal releases the observations with the set), the engine
// session, which takes the set, and the instance.
PyObject* make_session(tarsel::ObservationSet observations, PyObject* config_dict, PyTypeObject* subtype,
                       const char* function) {
  // The settings are read before any engine session exists, so a refusal here has only C++ values
  // to drop.
  auto config = od_config_from_dict(config_dict);
  if (!config) return nullptr;
  // The engine's session fits the optical rows alone.
  if (!warn_unused_radar(observations, function)) return nullptr;
  // Both the observations and the settings are moved in and must not be used after this line,
  // whether or not the call succeeds.
  auto handle = tarsel::Session::make(std::move(observations), std::move(*config));
  if (!handle) return to_py_err(handle.error());
  // The handle now belongs to the instance or, if allocation fails, has been freed by the callee,
  // so there is nothing to clean up here. Passing the subtype lets a subclass call produce an
  // instance of that subclass.
  return alloc_session_instance(*handle, subtype);
}

// All the construction is done in the new slot, as the type defines no init slot. Any failing step
// returns null, so Python never receives a half-built instance from here.
PyObject* session_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"ades_path_or_content", "config_dict"};
  Arguments a("Session", names, 2);
  std::vector<PyObject*> vector;
  Ref kwnames;
  if (!match_tuple(a, args, kwargs, vector, kwnames)) return nullptr;
  auto text = extract_text(a[0], "ades_path_or_content");
  if (!text) return nullptr;
  if (!require_dict_argument(a[1], "config_dict")) return nullptr;
  // The context is checked after the argument types but before the observations are read, so a
  // missing context is reported without parsing the input first.
  if (global_context() == nullptr) return require_context_error();
  auto observations = tarsel::read_ades(*text);
  if (!observations) return to_py_err(observations.error());
  return make_session(std::move(*observations), a[1], subtype, "Session");
}

// A static method, so the first parameter is unused and the class it was called through is unknown
// here. Calling it on a subclass therefore still returns a plain Session.
PyObject* from_observations_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"obs_dict", "config_dict"};
  Arguments a("from_observations_dict", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  if (!require_dict_argument(a[0], "obs_dict") || !require_dict_argument(a[1], "config_dict")) return nullptr;
  if (global_context() == nullptr) return require_context_error();
  auto observations = observations_from_dict(a[0]);
  if (!observations) return nullptr;
  PyObject* type = Session_type_object();
  if (type == nullptr) return nullptr;
  return make_session(std::move(*observations), a[1], reinterpret_cast<PyTypeObject*>(type),
                      "Session.from_observations_dict");
}

// The receiver of a method: a Session (or subclass) on its own thread.
SessionObject* session_self(PyObject* self) {
  // A receiver can be refused in two ways: a wrong type returns null with a TypeError set, while a
  // wrong thread throws. The type test comes first because the owner thread may only be read once
  // the object is known to be a Session.
  PyObject* type = Session_type_object();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Session'", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  auto* session = reinterpret_cast<SessionObject*>(self);
  check_session_thread(session->owner_thread);
  return session;
}

// A method's receiver borrowed for the call, then its index argument (if
// any) converted, then the body run with the handle; the borrow goes on
// every way out.
template <bool Exclusive, class Body>
PyObject* with_session(PyObject* self, const char* function, const char* index_name, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  const char* names[] = {index_name};
  // Without an index name the span has length 0, so the null pointer in `names` is never read and
  // the matcher accepts no arguments.
  Arguments a(function, std::span<const char* const>(names, index_name == nullptr ? 0 : 1),
              index_name == nullptr ? 0 : 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  SessionObject* session = session_self(self);
  if (session == nullptr) return nullptr;
  // Taken before the index is converted, so a call on a session that is already borrowed in a
  // conflicting way reports that rather than a bad index. The borrow object lives until the body
  // has returned.
  SessionBorrow borrow(session, Exclusive);
  if (!borrow.ok()) return nullptr;
  std::uint64_t index = 0;
  if (index_name != nullptr) {
    auto value = extract_u64(a[0], index_name);
    if (!value) return nullptr;
    index = *value;
  }
  return body(session->handle, static_cast<std::size_t>(index));
}

// Presents the call to with_session as one with no arguments and drops the unused index, so both
// kinds of method share the same receiver check and borrow.
template <bool Exclusive, class Body>
PyObject* with_session_noargs(PyObject* self, const char* function, Body&& body) {
  return with_session<Exclusive>(self, function, nullptr, nullptr, 0, nullptr,
                                 [&](TarselSession* handle, std::size_t) { return body(handle); });
}

// For engine calls that return only a status: 0 becomes None and anything else becomes a raised
// exception.
PyObject* status_result(std::int32_t status) {
  if (status != 0) return to_py_err(CallError::from_last_error(status));
  Py_RETURN_NONE;
}

// A filled result record as the fit dictionary; the record is released
// whether or not it converts.
CallResult<tarsel::OdResult> take_result(const EngineApi& api, std::int32_t status, TarselOdResult& record) {
  // On a nonzero status the record is neither read nor freed.
  if (status != 0) return Err{CallError::from_last_error(status)};
  // The conversion has to come before the free, which ends the record's contents. A failed
  // conversion is carried back in `owned` past the same free.
  auto owned = tarsel::OdResult::from_c(record);
  api.tarsel_od_result_free(&record);
  return owned;
}

// Kept apart from take_result because this half makes Python objects and needs the interpreter
// lock, while refine runs take_result with the lock released.
PyObject* fit_result(CallResult<tarsel::OdResult> result) {
  if (!result) return to_py_err(result.error());
  return fit_to_dict(*result);
}

// The false argument asks for a shared borrow. This and the other shared methods may overlap one
// another, but are refused while an exclusive borrow is held.
PyObject* n_observations(PyObject* self, PyObject*) {
  return with_session_noargs<false>(self, "n_observations", [](TarselSession* handle) {
    return PyLong_FromSize_t(EngineApi::ensure_loaded().tarsel_session_n_observations(handle));
  });
}
PyObject* n_masked(PyObject* self, PyObject*) {
  return with_session_noargs<false>(self, "n_masked", [](TarselSession* handle) {
    return PyLong_FromSize_t(EngineApi::ensure_loaded().tarsel_session_n_masked(handle));
  });
}
PyObject* n_active(PyObject* self, PyObject*) {
  return with_session_noargs<false>(self, "n_active", [](TarselSession* handle) {
    return PyLong_FromSize_t(EngineApi::ensure_loaded().tarsel_session_n_active(handle));
  });
}
PyObject* history_len(PyObject* self, PyObject*) {
  return with_session_noargs<false>(self, "history_len", [](TarselSession* handle) {
    return PyLong_FromSize_t(EngineApi::ensure_loaded().tarsel_session_history_len(handle));
  });
}
// Changes the session, so it asks for an exclusive borrow and is refused while any other borrow is
// held. A nonzero status from the engine is raised by status_result.
PyObject* mask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_session<true>(self, "mask", "idx", args, nargs, kwnames, [](TarselSession* handle, std::size_t i) {
    return status_result(EngineApi::ensure_loaded().tarsel_session_mask(handle, i));
  });
}
PyObject* unmask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_session<true>(self, "unmask", "idx", args, nargs, kwnames, [](TarselSession* handle, std::size_t i) {
    return status_result(EngineApi::ensure_loaded().tarsel_session_unmask(handle, i));
  });
}
PyObject* unmask_all(PyObject* self, PyObject*) {
  return with_session_noargs<true>(self, "unmask_all", [](TarselSession* handle) {
    return status_result(EngineApi::ensure_loaded().tarsel_session_unmask_all(handle));
  });
}
// No status is checked here, unlike in mask and unmask, so an index past the end returns False
// instead of raising.
PyObject* is_masked(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_session<false>(self, "is_masked", "idx", args, nargs, kwnames,
                             [](TarselSession* handle, std::size_t i) {
                               // Past the end the engine answers neither 0 nor 1: not masked.
                               return PyBool_FromLong(EngineApi::ensure_loaded().tarsel_session_is_masked(handle, i) ==
                                                      1);
                             });
}
PyObject* refine(PyObject* self, PyObject*) {
  return with_session_noargs<true>(self, "refine", [](TarselSession* handle) -> PyObject* {
    // The context is looked up while the interpreter lock is still held, since a missing one has
    // to be raised as a Python error. The cast drops the const of the global pointer for the
    // engine call below.
    TarselContext* context = const_cast<TarselContext*>(global_context());
    if (context == nullptr) return require_context_error();
    // Declared outside the block so that it outlives the unlocked stretch. The starting error is
    // only a filler that take_result's answer replaces.
    CallResult<tarsel::OdResult> result = Err{CallError::local("")};
    {
      // The exclusive borrow keeps every other use of the session out; the
      // context is set once and never freed.
      WithoutGil unlocked;
      // Nothing from here to the end of the block may touch a Python object. The engine call fills
      // a C record and take_result turns it into a C++ value or an error.
      const EngineApi& api = EngineApi::ensure_loaded();
      TarselOdResult record{};
      const std::int32_t status = api.tarsel_session_refine(handle, context, &record);
      result = take_result(api, status, record);
    }
    // The lock is held again once the block has ended, so the dictionary can be built or the error
    // raised.
    return fit_result(std::move(result));
  });
}
// Reads a stored fit under a shared borrow. Unlike refine it needs no context and keeps the
// interpreter lock throughout.
PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_session<false>(self, "history", "idx", args, nargs, kwnames, [](TarselSession* handle, std::size_t i) {
    const EngineApi& api = EngineApi::ensure_loaded();
    TarselOdResult record{};
    const std::int32_t status = api.tarsel_session_get_history(handle, i, &record);
    return fit_result(take_result(api, status, record));
  });
}
PyObject* diff_to_dict(const TarselSessionDiff& out) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The chain stops at the first item that fails, and the Ref then drops the partly filled
  // dictionary. The integer deltas go through a signed conversion, so they can be negative.
  if (!set_item(d, "reduced_chi2_delta", Ref::steal(PyFloat_FromDouble(out.reduced_chi2_delta))) ||
      !set_item(d, "iterations_delta", Ref::steal(PyLong_FromLongLong(out.iterations_delta))) ||
      !set_item(d, "n_observations_delta", Ref::steal(PyLong_FromLongLong(out.n_observations_delta))) ||
      !set_item(d, "update_norm_current", Ref::steal(PyFloat_FromDouble(out.update_norm_current))) ||
      !set_item(d, "update_norm_prior", Ref::steal(PyFloat_FromDouble(out.update_norm_prior)))) {
    return nullptr;
  }
  return dict.release();
}
PyObject* diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_session<false>(self, "diff", "prior_idx", args, nargs, kwnames,
                             [](TarselSession* handle, std::size_t i) -> PyObject* {
                               // A plain struct that is read only when the status is 0. Unlike the
                               // fit records, no release call follows it.
                               TarselSessionDiff out{};
                               const std::int32_t status =
                                   EngineApi::ensure_loaded().tarsel_session_diff(handle, i, &out);
                               if (status != 0) return to_py_err(CallError::from_last_error(status));
                               return diff_to_dict(out);
                             });
}

// The guarded entries of the slot and the methods.
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  // The slot needs a plain function pointer, so this small function wraps the constructor and
  // keeps C++ exceptions from reaching the interpreter.
  return guarded([&] { return session_new(subtype, args, kwargs); });
}
// Taking the function as a template argument gives each method its own plain function pointer for
// the table. A throw from the thread check is caught by `guarded` here; session_dealloc has its
// own handlers instead.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return F(self, args, nargs, kwnames); });
}
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject* unused) {
  return guarded([&] { return F(self, unused); });
}
// The function takes four arguments, not the two of PyCFunction, so it is cast by way of a generic
// function pointer. The METH_FASTCALL and METH_KEYWORDS flags tell the interpreter the real
// signature and must stay in step with fastcall_entry.
#define SESSION_FASTCALL(name, fn, flags, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<fn>)), \
   METH_FASTCALL | METH_KEYWORDS | (flags), doc}
// The two-argument entry already has the PyCFunction signature, so it needs no cast.
#define SESSION_NOARGS(name, fn, doc) {name, &noargs_entry<fn>, METH_NOARGS, doc}

// Python takes the text before the "--" marker as the method's signature and the rest as its
// documentation, so the marker and blank line must stay. The type's method objects point into this
// table, which therefore has to last as long as the type. The null entry ends it.
PyMethodDef methods[] = {
    SESSION_FASTCALL("from_observations_dict", from_observations_dict, METH_STATIC,
                     "from_observations_dict(obs_dict, config_dict)\n--\n\n"
                     "Constructs a session from an already parsed flat observations dictionary of the shape "
                     "_determine consumes, so that a table of ADES observations held in memory needs no round trip "
                     "through ADES text."),
    SESSION_NOARGS("n_observations", n_observations, "n_observations($self)\n--\n\n"),
    SESSION_NOARGS("n_masked", n_masked, "n_masked($self)\n--\n\n"),
    SESSION_NOARGS("n_active", n_active, "n_active($self)\n--\n\n"),
    SESSION_FASTCALL("mask", mask, 0, "mask($self, idx)\n--\n\n"),
    SESSION_FASTCALL("unmask", unmask, 0, "unmask($self, idx)\n--\n\n"),
    SESSION_NOARGS("unmask_all", unmask_all, "unmask_all($self)\n--\n\n"),
    SESSION_FASTCALL("is_masked", is_masked, 0, "is_masked($self, idx)\n--\n\n"),
    SESSION_NOARGS("refine", refine,
                   "refine($self)\n--\n\n"
                   "Runs a refit with the current mask, pushes the new fit onto the history and returns it as a "
                   "dict in the shape of a _determine result."),
    SESSION_NOARGS("history_len", history_len, "history_len($self)\n--\n\n"),
    SESSION_FASTCALL("history", history, 0, "history($self, idx)\n--\n\n"),
    SESSION_FASTCALL("diff", diff, 0,
                     "diff($self, prior_idx)\n--\n\n"
                     "Compares the current fit with history entry prior_idx: reduced_chi2_delta, iterations_delta, "
                     "n_observations_delta, update_norm_current and update_norm_prior. The two update norms are "
                     "each fit's damped last accepted step, a diagnostic of the damping between two fits of the "
                     "same arc, not a convergence measure and not comparable with convergence_tol; whether a fit "
                     "converged is read from its termination and gn_step_qnorm."),
    {nullptr, nullptr, 0, nullptr},
};

const char class_doc[] =
    "Session(ades_path_or_content, config_dict)\n--\n\n"
    "A stateful orbit-determination session. It owns its observation set (consumed at construction from a "
    "Python dict previously read with _read_ades), the mask state and the fit history. It is not thread-safe: "
    "share sessions between processes, not threads.";

// The type can be subclassed, which is why the constructor and the allocation take a subtype. The
// entry with slot 0 ends the list.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&session_dealloc)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Not part of cyclic garbage collection: an instance refers to no Python
// object.
PyType_Spec type_spec = {
    "_tarsel_rs.Session",
    static_cast<int>(sizeof(SessionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    slots,
};

}  // namespace

PyObject* Session_type_object() {
  // Made once under the interpreter lock and kept for the process.
  static PyObject* type = nullptr;
  // A failed attempt leaves the pointer null, so the next call tries again. The static keeps the
  // one reference; callers borrow it and must not release it.
  if (type == nullptr) type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace tarsel_py
