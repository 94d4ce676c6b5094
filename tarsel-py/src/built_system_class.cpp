// The BuiltSystem class. Every slot and method is entered through the guard;
// the interpreter lock is held throughout (building can take a while, but
// the engine serialises it under the context's own lock anyway).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "built_system.hpp"
#include "functions.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel_sys::EngineApi;

// An engine handle released on every way out unless it was handed over.
class OwnedHandle {
 public:
  // The wrapper owns the pointer from here on. A null pointer is accepted and leaves the
  // destructor nothing to free.
  explicit OwnedHandle(TarselBuiltSystem* handle) : handle_(handle) {}
  // A copy would free the same handle twice. Declaring the copy members also suppresses the
  // implicit moves, so the wrapper is passed by reference and ownership leaves it only through
  // release().
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_ != nullptr) EngineApi::ensure_loaded().tarsel_builtsystem_free(handle_);
  }
  const TarselBuiltSystem* get() const { return handle_; }
  // Leaves null behind, so the destructor, which still runs later, skips the free. Whoever
  // receives the pointer must free it or store it where it will be freed.
  TarselBuiltSystem* release() { return std::exchange(handle_, nullptr); }

 private:
  TarselBuiltSystem* handle_;
};

PyObject* type_error_not_builtsystem(PyObject* object) {
  PyErr_Format(PyExc_TypeError, "expected a BuiltSystem, got '%s'", Py_TYPE(object)->tp_name);
  return nullptr;
}

// Gives a borrowed view of self after a type check. Null comes with an exception in two cases: the
// class could not be made, or the object has another type. Instances of Python subclasses pass,
// because PyObject_TypeCheck accepts subtypes and their memory begins with the same
// BuiltSystemObject layout.
const BuiltSystemObject* checked(PyObject* self) {
  PyObject* type = BuiltSystem_type_object();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    type_error_not_builtsystem(self);
    return nullptr;
  }
  return reinterpret_cast<const BuiltSystemObject*>(self);
}

// Tier codes 0 to 2; the reserved Full tier and every other value, negative
// ones included, are refused before the engine is asked.
bool tier_refused(std::int32_t force_model) {
  // The unsigned cast folds both range checks into one: -1 becomes 4294967295 and is refused just
  // as 3 is, while 0, 1 and 2 pass.
  if (static_cast<std::uint32_t>(force_model) < 3) return false;
  PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", force_model);
  return true;
}

// The engine error of a failed build, read before a handle the build made
// anyway is freed: a null handle with status 0 counts as status -1.
PyObject* build_error(std::int32_t status, TarselBuiltSystem* raw) {
  // Without the substitution a build that reported success but gave no handle would raise an error
  // carrying a success code. Status 0 becomes -1; a status of 5 stays 5.
  PyObject* error = to_py_err(CallError::from_last_error(status == 0 ? -1 : status));
  // Callers come here before an OwnedHandle exists, so a handle left by a failed call has to be
  // freed by hand.
  if (raw != nullptr) EngineApi::ensure_loaded().tarsel_builtsystem_free(raw);
  return error;
}

// A new instance holding the handle; the handle is released when the
// allocation fails.
PyObject* allocate(PyTypeObject* type, OwnedHandle& handle, double divisor, std::int32_t force_model,
                   std::int32_t frame) {
  // The allocator is looked up on the requested type, so a Python subclass gets an object of its
  // own size. The generic allocator stands in when the slot is empty; for a heap type it also
  // takes the type reference that builtsystem_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  if (object == nullptr) {
    ensure_error_set();
    return nullptr;  // the handle goes with `handle`
  }
  auto* self = reinterpret_cast<BuiltSystemObject*>(object);
  // Ownership moves only now that the object exists. Released any earlier, the handle would be
  // lost when the allocation fails; from here on builtsystem_dealloc frees it.
  self->handle = handle.release();
  self->encounter_timescale_divisor = divisor;
  self->force_model = force_model;
  self->frame = frame;
  return object;
}

// Matches a (tuple, dict) call against the names through the fast-call
// matcher: the keyword values follow the positional ones, their names in a
// tuple. The slots borrow from the caller's tuple and dict.
bool match_tuple(Arguments& a, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& vector, Ref& kwnames) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GET_ITEM(args, i));
  // Without keywords kwnames stays empty, and the matcher gets a null names tuple, as in a fast
  // call that has no keywords.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t position = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // One loop fills both names and values, so the name at index k belongs to the value at nargs +
    // k. For BuiltSystem(2, frame=1) the vector holds 2 and 1, nargs is 1 and the names tuple
    // holds just "frame".
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, and the key is only borrowed from the dict, hence the
      // new reference.
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      vector.push_back(value);
    }
  }
  return a.match(vector.data(), nargs, kwnames.get());
}

// Builds an instance from the caller's key. All arguments are converted before the context is
// fetched, so a wrong type is reported ahead of a missing context, and a missing context ahead of
// a tier or frame code out of range. The engine is asked to build only after these checks.
PyObject* builtsystem_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"force_model", "frame", "encounter_timescale_divisor"};
  // The first two arguments are required, so a[0] and a[1] are read without a null test; a[2] is
  // null when the divisor was left out.
  Arguments a("BuiltSystem", names, 2);
  std::vector<PyObject*> vector;
  Ref kwnames;
  if (!match_tuple(a, args, kwargs, vector, kwnames)) return nullptr;
  auto force_model = extract_i32(a[0], "force_model");
  if (!force_model) return nullptr;
  auto frame = extract_i32(a[1], "frame");
  if (!frame) return nullptr;
  // An omitted divisor and an explicit 0.0 reach the engine as the same request.
  double requested = 0.0;
  if (a[2] != nullptr) {
    auto value = extract_double(a[2], "encounter_timescale_divisor");
    if (!value) return nullptr;
    requested = *value;
  }
  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  if (tier_refused(*force_model)) return nullptr;
  // Frame codes run from 0 to 2. The unsigned comparison refuses negative codes too, so the cast
  // in the engine call below cannot change the value.
  if (static_cast<std::uint32_t>(*frame) > 2) {
    return to_py_err(CallError::local("unknown frame code: " + std::to_string(*frame)));
  }

  const EngineApi& api = EngineApi::ensure_loaded();
  // Starts as null, so that a call which returns status 0 without storing a handle can be told
  // from a real build.
  TarselBuiltSystem* raw = nullptr;
  const std::int32_t status = api.tarsel_builtsystem_new(context, static_cast<std::uint32_t>(*force_model),
                                                         static_cast<std::uint32_t>(*frame), &raw, requested);
  if (status != 0 || raw == nullptr) return build_error(status, raw);
  // From here every return frees the handle, the failed read-back included, until allocate() takes
  // it over.
  OwnedHandle handle(raw);
  // The divisor kept is the one the engine resolved (0, a negative or a NaN
  // request means its default). Without the read-back the property would
  // report the request instead of the key the identity guard compares, so a
  // failed read-back fails the construction.
  auto description = tarsel::BuiltSystem::describe(handle.get());
  if (!description) return to_py_err(description.error());
  // The tier and frame stored are the caller's own codes, which passed the range checks above.
  // Passing subtype on makes a call to a Python subclass return an instance of that subclass.
  return allocate(subtype, handle, description->encounter_timescale_divisor, *force_model, *frame);
}

// Follows the course of builtsystem_new, but the caller chooses the tier alone and there is no
// frame or divisor to check. The unnamed first parameter is the self slot, which a static method
// does not use.
PyObject* for_od(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"force_model"};
  Arguments a("for_od", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto force_model = extract_i32(a[0], "force_model");
  if (!force_model) return nullptr;
  const TarselContext* context = global_context();
  if (context == nullptr) return require_context_error();
  if (tier_refused(*force_model)) return nullptr;

  const EngineApi& api = EngineApi::ensure_loaded();
  TarselBuiltSystem* raw = nullptr;
  const std::int32_t status =
      api.tarsel_builtsystem_new_for_od(context, static_cast<std::uint32_t>(*force_model), &raw);
  if (status != 0 || raw == nullptr) return build_error(status, raw);
  OwnedHandle handle(raw);
  // The whole key is the engine's answer.
  auto description = tarsel::BuiltSystem::describe(handle.get());
  if (!description) return to_py_err(description.error());
  // A static method is not told which class it was called through, so the result is a plain
  // BuiltSystem even when the call goes through a subclass.
  PyObject* type = BuiltSystem_type_object();
  if (type == nullptr) return nullptr;
  return allocate(reinterpret_cast<PyTypeObject*>(type), handle, description->encounter_timescale_divisor,
                  description->force_model, static_cast<std::int32_t>(description->frame.value));
}

// This getter and the two after it answer from the fields that allocate() stored and do not ask
// the engine, unlike describe(). A failed self check has already set the exception, so they just
// return null.
PyObject* get_force_model(PyObject* self, void*) {
  const BuiltSystemObject* s = checked(self);
  return s == nullptr ? nullptr : PyLong_FromLong(s->force_model);
}

PyObject* get_frame(PyObject* self, void*) {
  const BuiltSystemObject* s = checked(self);
  return s == nullptr ? nullptr : PyLong_FromLong(s->frame);
}

PyObject* get_divisor(PyObject* self, void*) {
  const BuiltSystemObject* s = checked(self);
  return s == nullptr ? nullptr : PyFloat_FromDouble(s->encounter_timescale_divisor);
}

// The switch has no default label, which lets compilers that check enum switches point out a new
// kind. Until it has a case, such a kind reads as "unknown".
const char* kind_text(tarsel::KernelKind kind) {
  switch (kind) {
    case tarsel::KernelKind::Spk:
      return "spk";
    case tarsel::KernelKind::Bpc:
      return "bpc";
    case tarsel::KernelKind::Tpc:
      return "tpc";
    case tarsel::KernelKind::Gravity:
      return "gravity";
    case tarsel::KernelKind::Obscodes:
      return "obscodes";
  }
  return "unknown";
}

// The dict has the same six keys whatever the provenance, and those that do not apply hold None. A
// kernel from a file fills path, sha256 and bytes, a built-in one fills name, and an in-memory one
// leaves all four as None. An empty Ref means failure.
Ref kernel_to_dict(const tarsel::KernelRecord& kernel) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  const char* provenance = "file";
  Ref path = Ref::borrow(Py_None);
  Ref sha256 = Ref::borrow(Py_None);
  Ref bytes = Ref::borrow(Py_None);
  Ref name = Ref::borrow(Py_None);
  if (const auto* file = std::get_if<tarsel::FileKernel>(&kernel.provenance)) {
    path = str_lossy(file->path);
    sha256 = str_lossy(file->sha256);
    bytes = Ref::steal(PyLong_FromUnsignedLongLong(file->bytes));
  } else if (std::holds_alternative<tarsel::InMemoryKernel>(kernel.provenance)) {
    provenance = "in_memory";
  } else {
    provenance = "built_in";
    // std::get throws std::bad_variant_access for any other alternative, so a provenance added to
    // the variant needs a branch of its own above.
    name = str_lossy(std::get<tarsel::BuiltInKernel>(kernel.provenance).name);
  }
  // The chain stops at the first insertion that fails, and the unfinished dict is then dropped
  // along with its Ref.
  const bool ok = set_item(dict.get(), "kind", Ref::steal(PyUnicode_FromString(kind_text(kernel.kind)))) &&
                  set_item(dict.get(), "provenance", Ref::steal(PyUnicode_FromString(provenance))) &&
                  set_item(dict.get(), "path", std::move(path)) && set_item(dict.get(), "sha256", std::move(sha256)) &&
                  set_item(dict.get(), "bytes", std::move(bytes)) && set_item(dict.get(), "name", std::move(name));
  if (!ok) return Ref();
  return dict;
}

// Queries the engine again on each call and builds new containers, so a caller may change the
// returned dict without affecting the instance or a later result.
PyObject* describe(PyObject* self, PyObject*) {
  const BuiltSystemObject* s = checked(self);
  if (s == nullptr) return nullptr;
  auto description = tarsel::BuiltSystem::describe(s->handle);
  if (!description) return to_py_err(description.error());
  const tarsel::BuiltSystemDescription& d = *description;
  Ref origins = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.perturber_origins.size())));
  if (!origins) return nullptr;
  for (std::size_t i = 0; i < d.perturber_origins.size(); ++i) {
    PyObject* item = PyLong_FromLong(d.perturber_origins[i]);
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference, so item is not released here. If a later item
    // fails, the list is dropped half filled; list deallocation skips the slots that are still
    // null.
    PyList_SET_ITEM(origins.get(), static_cast<Py_ssize_t>(i), item);
  }
  Ref kernels = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.kernels.size())));
  if (!kernels) return nullptr;
  for (std::size_t i = 0; i < d.kernels.size(); ++i) {
    Ref kernel = kernel_to_dict(d.kernels[i]);
    if (!kernel) return nullptr;
    // The list takes the reference over, so the Ref has to give it up; otherwise the dict would be
    // released once too often.
    PyList_SET_ITEM(kernels.get(), static_cast<Py_ssize_t>(i), kernel.release());
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const bool ok =
      set_item(dict.get(), "force_model", Ref::steal(PyLong_FromLong(d.force_model))) &&
      set_item(dict.get(), "frame", Ref::steal(PyLong_FromLong(static_cast<long>(d.frame.value)))) &&
      set_item(dict.get(), "encounter_timescale_divisor",
               Ref::steal(PyFloat_FromDouble(d.encounter_timescale_divisor))) &&
      set_item(dict.get(), "relativistic", Ref::borrow(d.relativistic ? Py_True : Py_False)) &&
      set_item(dict.get(), "asteroids", Ref::borrow(d.asteroids ? Py_True : Py_False)) &&
      set_item(dict.get(), "has_bpc", Ref::borrow(d.has_bpc ? Py_True : Py_False)) &&
      set_item(dict.get(), "perturber_origins", std::move(origins)) &&
      set_item(dict.get(), "kernels", std::move(kernels));
  if (!ok) return nullptr;
  return dict.release();
}

// The text has the form of a constructor call and shows the resolved divisor, not the requested
// one. For tier 2 and frame 1 it starts with "BuiltSystem(force_model=2, frame=1".
PyObject* builtsystem_repr(PyObject* self) {
  const BuiltSystemObject* s = checked(self);
  if (s == nullptr) return nullptr;
  const std::string text = "BuiltSystem(force_model=" + std::to_string(s->force_model) +
                           ", frame=" + std::to_string(s->frame) +
                           ", encounter_timescale_divisor=" + tarsel::plain_decimal(s->encounter_timescale_divisor) +
                           ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// No fault may leave a deallocation: the interpreter has no way to report
// it, so the process ends with the fault's message.
void builtsystem_dealloc(PyObject* self) noexcept {
  try {
    auto* s = reinterpret_cast<BuiltSystemObject*>(self);
    if (TarselBuiltSystem* handle = std::exchange(s->handle, nullptr)) {
      EngineApi::ensure_loaded().tarsel_builtsystem_free(handle);
    }
    // The type is fetched while self can still be read. Its reference is dropped only after the
    // memory is freed, because that may be the last one and the free function was looked up on
    // this type.
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free == nullptr) free = PyObject_Free;
    free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
  } catch (const std::exception& fault) {
    const std::string message = std::string("_tarsel_rs: fault while releasing a BuiltSystem: ") + fault.what();
    Py_FatalError(message.c_str());
  } catch (...) {
    Py_FatalError("_tarsel_rs: unknown fault while releasing a BuiltSystem");
  }
}

// The guarded entries of the slots and methods.
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return builtsystem_new(subtype, args, kwargs); });
}
PyObject* repr_entry(PyObject* self) {
  return guarded([&] { return builtsystem_repr(self); });
}
// The getter is a template argument, so each property gets a function of its own with the
// signature PyGetSetDef expects, and the closure pointer stays unused.
template <PyObject* (*F)(PyObject*, void*)>
PyObject* getter_entry(PyObject* self, void* closure) {
  return guarded([&] { return F(self, closure); });
}
PyObject* for_od_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return for_od(self, args, nargs, kwnames); });
}
PyObject* describe_entry(PyObject* self, PyObject* unused) {
  return guarded([&] { return describe(self, unused); });
}

// for_od_entry takes four parameters where PyCFunction declares two, so it is cast. METH_FASTCALL
// and METH_KEYWORDS tell the interpreter the real signature and must change together with it. The
// all-null entry ends the table.
PyMethodDef methods[] = {
    {"for_od", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&for_od_entry)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "for_od(force_model)\n--\n\n"
     "Assembles a handle keyed for the orbit-determination entry points. The frame and the "
     "encounter-timescale divisor come from the engine, not from the caller, and the resolved key is read back "
     "from the handle."},
    {"describe", &describe_entry, METH_NOARGS,
     "describe($self)\n--\n\n"
     "The full reproducibility summary of the frozen force model plus the captured kernel manifest; every field "
     "is populated and nothing is defaulted."},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, so assigning to one of these properties on an instance raises
// AttributeError.
PyGetSetDef properties[] = {
    {"force_model", &getter_entry<get_force_model>, nullptr,
     "The frozen force-model tier code (0 = Approximate, 1 = Basic,\n2 = Standard).", nullptr},
    {"frame", &getter_entry<get_frame>, nullptr, "The frozen frame code.", nullptr},
    {"encounter_timescale_divisor", &getter_entry<get_divisor>, nullptr,
     "The frozen encounter-timescale divisor (engine default resolved).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the text before the "--" line as the signature it shows for the class. It should
// list the same arguments in the same order as the names array in builtsystem_new.
const char class_doc[] =
    "BuiltSystem(force_model, frame, encounter_timescale_divisor=0.0)\n--\n\n"
    "An opaque, reusable force-model handle. It is immutable and may be shared by reference across Python "
    "threads; the forward-model calls that take it release the interpreter lock around the native work, so "
    "threads sharing one handle run concurrently. Its frozen key and the identity of its source data are "
    "checked on every call: a mismatch is a distinct error, never a silent rebuild.";

// There is no tp_init slot: all the work happens in tp_new, and calling __init__ again on an
// instance leaves its handle and key alone. The zero entry ends the list.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&builtsystem_dealloc)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {0, nullptr},
};

// Not part of cyclic garbage collection: an instance refers to no Python
// object.
PyType_Spec type_spec = {
    "_tarsel_rs.BuiltSystem",
    static_cast<int>(sizeof(BuiltSystemObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    slots,
};

}  // namespace

PyObject* BuiltSystem_type_object() {
  // Made once under the interpreter lock and kept for the process.
  static PyObject* type = nullptr;
  // A failed attempt leaves the pointer null, so the next request tries again. The static keeps
  // its reference, so callers get a borrowed pointer and must not release it.
  if (type == nullptr) type = PyType_FromSpec(&type_spec);
  return type;
}

const BuiltSystemObject* as_builtsystem(PyObject* object) { return checked(object); }

}  // namespace tarsel_py
