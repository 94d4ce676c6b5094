/*
 * Converts plain C++ values to Python objects and stores them in a result dictionary under fixed
 * keys. The setters either build the object themselves or take one the caller made, and pass it to
 * set_made, which turns a null object into a false return. Sequences go through list_of, which
 * makes one Python object per element and gives up at the first failure. Conversion and insertion
 * failures therefore reach the caller the same way.
 */
#include "set_items.hpp"

namespace tarsel_py {

namespace {

// A list built element by element in input order.
template <class T, class F>
Ref list_of(const std::vector<T>& values, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref item = make(values[i]);
    // The part-filled list is freed on this path; its unfilled slots are still NULL, which list
    // deallocation skips.
    if (!item) return Ref();
    // The macro steals the reference, hence release(), and does not free an old entry, so it suits
    // only a fresh list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The insertion of a value the caller made: a null value means the making
// failed, and its pending error (or SystemError when none) is the result.
bool set_made(PyObject* dict, const char* key, Ref value) {
  if (!value) {
    ensure_error_set();
    return false;
  }
  return set_item(dict, key, std::move(value));
}

Ref text_list(const std::vector<std::string>& texts) {
  return list_of(texts, [](const std::string& t) { return str_lossy(t); });
}

}  // namespace

bool set_item_com(PyObject* dict, Ref value) { return set_made(dict, "com", std::move(value)); }
bool set_item_non_grav(PyObject* dict, Ref value) { return set_made(dict, "non_grav", std::move(value)); }
bool set_item_stts(PyObject* dict, Ref value) { return set_made(dict, "stts", std::move(value)); }
bool set_item_bytes_none(PyObject* dict) { return set_made(dict, "bytes", Ref::borrow(Py_None)); }

bool set_item_bytes(PyObject* dict, std::uint64_t bytes) {
  return set_made(dict, "bytes", Ref::steal(PyLong_FromUnsignedLongLong(bytes)));
}

bool set_item_body(PyObject* dict, const std::string& body) { return set_made(dict, "body", str_lossy(body)); }

bool set_item_candidate_radar_provenance(PyObject* dict, const std::vector<std::vector<std::string>>& provenance) {
  // text_list is the element maker here: {{"a", "b"}, {}} becomes [["a", "b"], []].
  return set_made(dict, "candidate_radar_provenance", list_of(provenance, text_list));
}

bool set_item_radar_kinds(PyObject* dict, const std::vector<std::string>& kinds) {
  return set_made(dict, "radar_kinds", text_list(kinds));
}

bool set_item_radar_dofs(PyObject* dict, const std::vector<std::optional<std::int32_t>>& dofs) {
  return set_made(dict, "radar_dofs", list_of(dofs, [](const std::optional<std::int32_t>& dof) {
                    // An empty optional keeps its place as None: {3, nullopt} becomes [3, None].
                    return dof ? Ref::steal(PyLong_FromLong(*dof)) : Ref::borrow(Py_None);
                  }));
}

bool set_item_perturber_origins(PyObject* dict, const std::vector<std::int32_t>& naif_ids) {
  return set_made(dict, "perturber_origins",
                  list_of(naif_ids, [](std::int32_t id) { return Ref::steal(PyLong_FromLong(id)); }));
}

bool set_item_sensitivity_n_params(PyObject* dict, const std::vector<std::uint32_t>& counts) {
  return set_made(dict, "sensitivity_n_params",
                  list_of(counts, [](std::uint32_t c) { return Ref::steal(PyLong_FromUnsignedLong(c)); }));
}

}  // namespace tarsel_py
