// The module's own small binding layer over the CPython and NumPy C APIs:
// owned references, the interpreter-lock release guard, the argument
// matcher, the argument kinds, exact NumPy views, result arrays and the
// guarded entry that turns a C++ fault into the panic exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tarsel_py_ARRAY_API
#ifndef TARSEL_PY_IMPORTS_ARRAY
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarsel/call_error.hpp"

namespace tarsel_py {

// A strong reference, released when the owner goes.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (null allowed).
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter lock for its lifetime; the thread state comes back
// on every way out of the scope, unwinding included. Nothing Python-owned may
// be touched inside.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  ~WithoutGil() { PyEval_RestoreThread(state_); }
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;

 private:
  PyThreadState* state_;
};

// The panic exception: derives from BaseException, so `except Exception`
// does not swallow a broken engine load or an internal fault. It is not a
// module attribute.
PyObject* panic_exception_type();
void raise_panic(std::string_view message);

// Sets SystemError when a Python API call failed without an exception.
void ensure_error_set();

// Runs a body; a C++ exception leaving it becomes a Python exception:
// std::bad_alloc a MemoryError (sizes come from the caller's arrays), any
// other fault the panic exception carrying its message.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyObject* result = body();
    if (result == nullptr) ensure_error_set();
    return result;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    raise_panic(fault.what());
  } catch (...) {
    raise_panic("unknown internal fault");
  }
  return nullptr;
}

// Error mapping of failed wrapper and engine calls. Both set the exception
// and return null.
PyObject* to_py_err(const tarsel::CallError& error);
PyObject* to_py_err_guarded(const tarsel::CallError& error);
// The ValueError form of a module check: "{message} (code -1)".
PyObject* value_error_fmt(const tarsel::CallError& error);

// Issues each text as a RuntimeWarning; false, with the exception set, when
// the warnings filter turned one into an error.
bool warn_all(const std::vector<std::string>& warnings);

// Matches a fast-call argument vector against parameter names. Slots are
// borrowed; an absent optional argument stays null.
class Arguments {
 public:
  Arguments(const char* function, std::span<const char* const> names, std::size_t required)
      : function_(function), names_(names), required_(required), slots_(names.size(), nullptr) {}
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  PyObject* operator[](std::size_t i) const { return slots_[i]; }
  // Present and not None.
  bool given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

 private:
  const char* function_;
  std::span<const char* const> names_;
  std::size_t required_;
  std::vector<PyObject*> slots_;
};

// Re-raises the pending exception as `as` (its own type when null) with
// "{prefix}: " before its text; the first exception's cause, or the first
// exception itself when it has none, becomes the new one's cause. A failure
// on the way leaves its own exception pending.
void reraise_with_prefix(const char* prefix, PyObject* as);

// Re-raises a pending TypeError as "argument '{name}': {text}", with the
// first exception's cause carried over; other exceptions pass unchanged.
void name_argument_error(const char* name);

// Argument kinds. Each returns none with the (named) exception set.
std::optional<std::string> extract_text(PyObject* object, const char* name);
std::optional<std::string> extract_path(PyObject* object, const char* name);
std::optional<bool> extract_bool(PyObject* object, const char* name);
std::optional<std::int32_t> extract_i32(PyObject* object, const char* name);
std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name);
std::optional<double> extract_double(PyObject* object, const char* name);
std::optional<std::vector<std::string>> extract_text_sequence(PyObject* object, const char* name);

// A sequence of str as runs of equal texts: row i's text is
// texts[run[i]], and a run starts where the text differs from the row
// before. Read with extract_text_sequence's checks and errors; an item that
// is the object of the row before (a column of one repeated name, as a rule)
// is not looked at again.
struct TextRuns {
  std::vector<std::string> texts;
  std::vector<std::size_t> run;

  std::size_t size() const { return run.size(); }
  const std::string& operator[](std::size_t i) const { return texts[run[i]]; }
};
std::optional<TextRuns> extract_text_runs(PyObject* object, const char* name);

template <class T>
struct NpyType;
template <>
struct NpyType<double> {
  static constexpr int value = NPY_FLOAT64;
  static constexpr const char* name = "float64";
};
template <>
struct NpyType<std::int32_t> {
  static constexpr int value = NPY_INT32;
  static constexpr const char* name = "int32";
};
template <>
struct NpyType<std::int16_t> {
  static constexpr int value = NPY_INT16;
  static constexpr const char* name = "int16";
};
template <>
struct NpyType<std::int8_t> {
  static constexpr int value = NPY_INT8;
  static constexpr const char* name = "int8";
};
template <>
struct NpyType<std::uint8_t> {
  static constexpr int value = NPY_UINT8;
  static constexpr const char* name = "uint8";
};
template <>
struct NpyType<bool> {
  static constexpr int value = NPY_BOOL;
  static constexpr const char* name = "bool";
};

// A read-only view of an ndarray of exactly element type T and N dimensions
// in native byte order; any strides. Borrowed from the caller's argument.
template <class T, int N>
class ArrayView {
 public:
  ArrayView() = default;
  explicit ArrayView(PyArrayObject* array) : array_(array) {}

  std::size_t dim(int axis) const { return static_cast<std::size_t>(PyArray_DIM(array_, axis)); }
  std::size_t size() const { return dim(0); }
  template <class... I>
  T at(I... index) const {
    static_assert(sizeof...(I) == N);
    const char* p = static_cast<const char*>(PyArray_DATA(array_));
    int axis = 0;
    ((p += static_cast<npy_intp>(index) * PyArray_STRIDE(array_, axis++)), ...);
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }

 private:
  PyArrayObject* array_ = nullptr;
};

// Checks the exact element type, number of dimensions and native byte order;
// a mismatch is a TypeError naming the argument. Nothing is cast.
bool is_exact_array(PyObject* object, int type, int ndim, const char* type_name, const char* name);

template <class T, int N>
std::optional<ArrayView<T, N>> extract_array(PyObject* object, const char* name) {
  if (!is_exact_array(object, NpyType<T>::value, N, NpyType<T>::name, name)) return std::nullopt;
  return ArrayView<T, N>(reinterpret_cast<PyArrayObject*>(object));
}

// A 1-D view copied in index order into an owned contiguous buffer.
template <class T>
std::vector<T> copy_1d(const ArrayView<T, 1>& view) {
  std::vector<T> out(view.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = view.at(i);
  return out;
}

// A new zero-filled C-contiguous result array owned by NumPy.
Ref new_array(int type, std::initializer_list<npy_intp> dims);
template <class T>
T* array_data(const Ref& array) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The str of a string literal, made once for the process (borrowed); null
// with the exception set when it cannot be made.
PyObject* literal_str(const char* literal);

// Stores a value under a key (a string literal), taking over the value's
// reference; false with the exception set on failure.
bool set_item(PyObject* dict, const char* key, Ref value);

// The borrowed value of a key, null when the key is absent; false with the
// exception set when the lookup itself fails.
bool dict_lookup(PyObject* dict, const char* key, PyObject*& out);

// A Python str of engine text: invalid UTF-8 replaced by U+FFFD.
Ref str_lossy(std::string_view text);

}  // namespace tarsel_py
