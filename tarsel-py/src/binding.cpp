/*
 * Turns Python arguments into C++ values, C++ results into Python objects, and failures into a
 * pending Python exception. An entry point runs Arguments::match first and then passes its slots
 * to the extract functions; an empty optional, a null or a false means that an exception is set
 * and the caller must return null. Type errors pass through name_argument_error and
 * reraise_with_prefix, so the message names the argument while the first error survives as the
 * cause. All of it needs the interpreter lock, which also guards the two process-wide caches, the
 * exception type and the literal strings.
 */
#include "binding.hpp"

#include <limits>
#include <unordered_map>

namespace tarsel_py {

namespace {

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

// The result is borrowed. After a failed creation the static stays null, so the next call tries
// again.
PyObject* panic_exception_type() {
  // Created once, under the interpreter lock, and kept for the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_tarsel_rs.EngineFault",
        "An internal fault of the module or a failed load of the engine library; it derives from "
        "BaseException so that a handler for Exception does not hide it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// Runs inside the catch handlers of guarded. Bad bytes in the message are replaced, so that a
// decoding error does not take the place of the fault being reported.
void raise_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the creation's own error is pending
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

// An exception already pending is left as it is; only a null result without one gets the
// SystemError.
void ensure_error_set() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

// The constant null lets a caller write "return to_py_err(...)". If the message cannot be built,
// the error of that step is the one left pending.
PyObject* to_py_err(const tarsel::CallError& error) {
  const std::string text = error.fmt();
  Ref message = str_lossy(text);
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

// Stops at the first warning that fails, so the texts after it are not issued.
bool warn_all(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 1) != 0) return false;
  }
  return true;
}

PyObject* value_error_fmt(const tarsel::CallError& error) {
  Ref message = str_lossy(error.fmt());
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

PyObject* to_py_err_guarded(const tarsel::CallError& error) {
  // Indexed by code + 25, so the order of the texts is fixed by the codes -25 to -20. The three
  // escaped bytes are a UTF-8 dash; the space after them ends the last escape, which would
  // otherwise take in following hex digits.
  static constexpr const char* kExplanations[6] = {
      "the config would move the frozen key mid-call \xe2\x80\x94 ODConfig.auto_force_model lets the fit re-pick "
      "its own force-model tier part-way through, which no frozen handle can follow; clear auto_force_model, or "
      "drop the handle and use the module-level call, which is free to choose the tier",
      "stale handle \xe2\x80\x94 the context's data changed after this handle was built; rebuild the handle",
      "divisor mismatch \xe2\x80\x94 the call's encounter-timescale divisor differs from the handle's frozen "
      "divisor; rebuild the handle",
      "force-model mismatch \xe2\x80\x94 the call's force model differs from the handle's frozen force model; "
      "rebuild the handle for this force model",
      "frame mismatch \xe2\x80\x94 the call's frame differs from the handle's frozen frame; rebuild the handle "
      "for this frame",
      "data mismatch \xe2\x80\x94 this handle was built from different ephemeris data than the active context; "
      "rebuild the handle after any data (re)load",
  };
  // Code -24 gives index 1, the stale handle text; code -19 gives 6 and falls back to the plain
  // RuntimeError. The sum is made in 64 bits so that a large 32-bit code cannot overflow.
  const std::int64_t index = static_cast<std::int64_t>(error.code) + 25;
  if (index < 0 || index > 5) return to_py_err(error);
  const std::string text =
      std::string("BuiltSystem identity guard: ") + kExplanations[index] + " (" + error.fmt() + ")";
  Ref message = str_lossy(text);
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

// Positional values come first in args, followed by the keyword values in the order of kwnames.
// The slots are never cleared, so an object serves for one call only, and its borrowed slots last
// no longer than the caller's arguments.
bool Arguments::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto n = static_cast<Py_ssize_t>(names_.size());
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", function_, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t found = names_.size();
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, names_[i]) == 0) {
        found = i;
        break;
      }
    }
    if (found == names_.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function_, key);
      return false;
    }
    // The slot may have been filled by position or by an earlier keyword: four positional values
    // plus frame= for _get_states end here.
    if (slots_[found] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function_, names_[found]);
      return false;
    }
    // With nargs 2 and two keywords, the keyword values are args[2] and args[3].
    slots_[found] = args[nargs + k];
  }
  // The required parameters are the first required_ names. An explicit None passes here, since
  // only a null slot counts as missing; given() is the test that treats None as absent.
  for (std::size_t i = 0; i < required_; ++i) {
    if (slots_[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function_, names_[i], i + 1);
      return false;
    }
  }
  return true;
}

// An exception must be pending when as is null, because its type is then the one called to make
// the new exception.
void reraise_with_prefix(const char* prefix, PyObject* as) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending exception and hands over three references, so an early return
  // below leaves only the error of the step that failed.
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be a bare message or null; normalizing makes it an instance, which
  // the text and cause calls below rely on.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref first_type = Ref::steal(type);
  Ref first = Ref::steal(value);
  Ref first_tb = Ref::steal(traceback);
  PyObject* raised_type = as != nullptr ? as : first_type.get();
  Ref text = Ref::steal(first ? PyObject_Str(first.get()) : PyUnicode_FromString(""));
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("%s: %U", prefix, text.get()));
  if (!message) return;
  Ref raised = Ref::steal(PyObject_CallOneArg(raised_type, message.get()));
  if (!raised) return;
  if (first) {
    // The first exception's own cause becomes the cause of the new one; a
    // first exception without a cause is the cause itself.
    PyObject* cause = PyException_GetCause(first.get());
    // PyException_SetCause takes over a reference. PyException_GetCause already returned a new
    // one, but the first exception needs an extra one because its Ref still releases its own.
    PyException_SetCause(raised.get(), cause != nullptr ? cause : Py_NewRef(first.get()));
  }
  PyErr_SetObject(raised_type, raised.get());
}

// Needs a pending exception. A subclass of TypeError matches too and comes out as a plain
// TypeError, while an OverflowError or an encoding error keeps its type and text.
void name_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  const std::string prefix = std::string("argument '") + name + "'";
  reraise_with_prefix(prefix.c_str(), PyExc_TypeError);
}

std::optional<std::string> extract_text(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(object));
    name_argument_error(name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, hence the copy below. Using the size rather than a
  // terminator keeps embedded NUL characters.
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;  // the encoding error, unchanged
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::string> extract_path(PyObject* object, const char* name) {
  // A str only: path objects are refused like any other type.
  return extract_text(object, name);
}

std::optional<bool> extract_bool(PyObject* object, const char* name) {
  if (PyBool_Check(object)) return object == Py_True;
  // NumPy's bool scalar is not a subclass of Python's bool, so it needs its own test. Integers
  // such as 0 and 1 are refused.
  if (PyArray_IsScalar(object, Bool)) return PyArrayScalar_VAL(object, Bool) != 0;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name(object));
  name_argument_error(name);
  return std::nullopt;
}

namespace {

// The integer conversion (index protocol); a TypeError names the argument.
Ref as_index(PyObject* object, const char* name) {
  // Takes Python and NumPy integers but refuses floats, even 3.0, so nothing is silently
  // truncated.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) name_argument_error(name);
  return index;
}

}  // namespace

std::optional<std::int32_t> extract_i32(PyObject* object, const char* name) {
  Ref index = as_index(object, name);
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legal value, so only a pending exception marks a failure. For 2**70 the call
  // gives -1 with overflow set and no exception, which the next test catches; 2**31 fits a long
  // long and fails on the range.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name) {
  Ref index = as_index(object, name);
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The largest value, 2**64 - 1, equals the error marker and is accepted when no exception is
  // pending. A negative integer raises.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;  // OverflowError
  return static_cast<std::uint64_t>(value);
}

std::optional<double> extract_double(PyObject* object, const char* name) {
  // Integers and objects with __float__ are accepted as well, and NaN and infinities pass through
  // unchecked.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    name_argument_error(name);
    return std::nullopt;
  }
  return value;
}

namespace {

// Calls take(item) for each item of a sequence that is not a str, stopping
// at the first false; false with the exception set when the sequence or an
// item was refused.
template <class Take>
bool for_each_sequence_item(PyObject* object, const char* name, Take&& take) {
  // A str is itself a sequence of one-character strings, so "abc" would otherwise be read as three
  // items.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not split into a sequence of str");
    name_argument_error(name);
    return false;
  }
  if (!PySequence_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(object));
    name_argument_error(name);
    return false;
  }
  // A list or tuple is read in place, its length known; nothing here runs
  // Python code that could change it meanwhile.
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!take(items[i])) return false;
    }
    return true;
  }
  // Subclasses of list and tuple come this way too, so that an __iter__ of their own is respected.
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) {
    name_argument_error(name);
    return false;
  }
  // Each item is released at the end of its turn, so take must copy what it wants to keep.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!take(item.get())) return false;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception tells
  // them apart.
  if (PyErr_Occurred()) {
    name_argument_error(name);
    return false;
  }
  return true;
}

// The UTF-8 text of a str item; none with the exception set for another.
std::optional<std::string_view> item_text(PyObject* item, const char* name) {
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(item));
    name_argument_error(name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) return std::nullopt;  // the encoding error, unchanged
  // The view points into the item's own storage and is valid only while the item lives; the
  // callers copy from it before moving on.
  return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::vector<std::string>> extract_text_sequence(PyObject* object, const char* name) {
  std::vector<std::string> out;
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) out.reserve(PySequence_Fast_GET_SIZE(object));
  const bool read = for_each_sequence_item(object, name, [&](PyObject* item) {
    auto text = item_text(item, name);
    if (text) out.emplace_back(*text);
    return text.has_value();
  });
  if (!read) return std::nullopt;
  return out;
}

// Only neighbours are merged: "a", "a", "b", "a" gives texts a, b, a and run 0, 0, 1, 2.
std::optional<TextRuns> extract_text_runs(PyObject* object, const char* name) {
  TextRuns out;
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) out.run.reserve(PySequence_Fast_GET_SIZE(object));
  // Borrowed: only compared with the next item, never read through. An
  // iterator's item can die before the next is made, and a new one may take
  // its address; then its text is compared, as for any other item.
  PyObject* previous = nullptr;
  bool previous_alive = false;
  const bool list_or_tuple = PyList_CheckExact(object) || PyTuple_CheckExact(object);
  const bool read = for_each_sequence_item(object, name, [&](PyObject* item) {
    // previous_alive is set only after a row was pushed, so run.back() exists here. It holds only
    // for a list or tuple, which keeps its items alive and their addresses distinct.
    if (previous_alive && item == previous) {
      out.run.push_back(out.run.back());
      return true;
    }
    auto text = item_text(item, name);
    if (!text) return false;
    if (out.texts.empty() || *text != out.texts.back()) out.texts.emplace_back(*text);
    out.run.push_back(out.texts.size() - 1);
    previous = item;
    previous_alive = list_or_tuple;
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

bool is_exact_array(PyObject* object, int type, int ndim, const char* type_name_text, const char* name) {
  // The array check comes first because the casts after it depend on it. ArrayView copies raw
  // bytes by type and stride, so a swapped float64, which has the same type number, must be
  // refused here.
  const bool ok = PyArray_Check(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == type &&
                  PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == ndim &&
                  PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(object));
  if (ok) return true;
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    if (!dtype) return false;
    PyErr_Format(PyExc_TypeError,
                 "expected a native-order numpy.ndarray of dtype %s with %d dimension(s), got dtype %U with %d",
                 type_name_text, ndim, dtype.get(), PyArray_NDIM(array));
  } else {
    PyErr_Format(PyExc_TypeError, "expected a numpy.ndarray of dtype %s with %d dimension(s), got '%s'",
                 type_name_text, ndim, type_name(object));
  }
  name_argument_error(name);
  return false;
}

Ref new_array(int type, std::initializer_list<npy_intp> dims) {
  // NumPy takes a non-const pointer to the dimensions, so they are copied out of the list. A
  // dimension of 0 gives a valid empty array.
  std::vector<npy_intp> shape(dims);
  return Ref::steal(PyArray_ZEROS(static_cast<int>(shape.size()), shape.data(), type, 0));
}

PyObject* literal_str(const char* literal) {
  // Made once and kept: a key or name made per call would be interned and
  // dropped again on every call, churning the interpreter's table of
  // interned strings. Literals have stable addresses; the map is used under
  // the interpreter lock only.
  static std::unordered_map<const char*, PyObject*> texts;
  // The lookup goes by address, not by text, so the argument must have static storage; a reused
  // buffer would get the str of its earlier content.
  auto found = texts.find(literal);
  if (found == texts.end()) {
    PyObject* text = PyUnicode_InternFromString(literal);
    if (text == nullptr) return nullptr;
    found = texts.emplace(literal, text).first;
  }
  return found->second;
}

bool set_item(PyObject* dict, const char* key, Ref value) {
  // A null value means that making it failed with its exception set, so a caller may pass a fresh
  // result without testing it.
  if (!value) return false;
  PyObject* text = literal_str(key);
  if (text == nullptr) return false;
  // The dict takes its own reference, and value releases ours on success and failure alike.
  return PyDict_SetItem(dict, text, value.get()) == 0;
}

bool dict_lookup(PyObject* dict, const char* key, PyObject*& out) {
  out = nullptr;
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) return false;
  out = PyDict_GetItemWithError(dict, key_text.get());
  // A null with no exception pending is an absent key and returns true, so callers must test out
  // as well as the result.
  return out != nullptr || !PyErr_Occurred();
}

Ref str_lossy(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace tarsel_py
