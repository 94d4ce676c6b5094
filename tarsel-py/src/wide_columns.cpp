// The wide cross-covariance output columns and the result-record collectors.
#include "wide_columns.hpp"

#include <utility>

namespace tarsel_py {

namespace {

// PyList_SET_ITEM takes over the reference to item, so no item is released here once it is stored.
// If a float cannot be made, an empty Ref goes back with the Python error still set, and
// set_prefixed or collect passes that failure on.
Ref float_list(const std::vector<double>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The bytes are decoded strictly: text that is not UTF-8 fails the whole list, where new_str would
// replace the bad bytes. The length is passed along, so a zero byte inside a string does not cut
// it short.
Ref str_list(const std::vector<std::string>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyUnicode_FromStringAndSize(values[i].data(), static_cast<Py_ssize_t>(values[i].size()));
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// One element per row: None, or the row's list made by `make`.
template <class T, class Make>
Ref rows_list(const std::vector<std::optional<T>>& rows, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The list takes ownership of what it stores, so the None of an absent row is held in a Ref as
    // well and handed over by release() like a made list.
    Ref item = rows[i] ? make(*rows[i]) : Ref::borrow(Py_None);
    if (!item) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Turns an empty vector into nullopt, which rows_list later writes as None, so a row without data
// never shows up as an empty list.
template <class T>
std::optional<std::vector<T>> none_if_empty(std::vector<T>&& values) {
  if (values.empty()) return std::nullopt;
  return std::move(values);
}

// A null value means its maker failed with the Python error set, so it is reported as false
// without touching the dictionary. PyDict_SetItem takes references of its own, so name and value
// stay owned here. With prefix "a_" and key "wide_state" the entry is "a_wide_state".
bool set_prefixed(PyObject* dict, const std::string& prefix, const char* key, Ref value) {
  if (!value) return false;
  const std::string full = prefix + key;
  Ref name = Ref::steal(PyUnicode_FromStringAndSize(full.data(), static_cast<Py_ssize_t>(full.size())));
  if (!name) return false;
  return PyDict_SetItem(dict, name.get(), value.get()) == 0;
}

// A list of one element per record, each made by `make` (a new reference or
// null with the error set).
template <class T, class Make>
Ref collect(std::span<const T> items, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    // The first record that fails ends the collection: the caller gets null, not a shortened list.
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Engine text: invalid UTF-8 is replaced rather than refused.
PyObject* new_str(const std::string& text) { return str_lossy(text).release(); }

}  // namespace

// Marsden indices are written from one and thrust segments as stored: index 0 gives "A1", while
// segment 2 with axis 1 gives "thrust[2].y". Thrust leaves the switch to be built below it.
std::string param_column_label(const tarsel::ParamColumn& column) {
  using Kind = tarsel::ParamColumn::Kind;
  switch (column.kind) {
    case Kind::Marsden:
      return "A" + std::to_string(column.index + 1);
    case Kind::Dt:
      return "DT";
    case Kind::Amrat:
      return "AMRAT";
    case Kind::Thrust:
      break;
  }
  static constexpr const char* kAxes[] = {"x", "y", "z"};
  // The bound keeps an axis of 3 or more from reading past kAxes; it is written as "?".
  return "thrust[" + std::to_string(column.segment) + "]." + (column.axis < 3 ? kAxes[column.axis] : "?");
}

// Only capacity is set aside and every list starts out empty, so push_row must still be called for
// each row, including rows without data.
WideColumns WideColumns::with_capacity(std::size_t rows) {
  WideColumns out;
  out.non_grav_cross_.reserve(rows);
  out.wide_columns_.reserve(rows);
  out.wide_state_.reserve(rows);
  out.wide_pair_a_.reserve(rows);
  out.wide_pair_b_.reserve(rows);
  out.wide_pair_value_.reserve(rows);
  return out;
}

// Whichever branches are taken, a call appends exactly one entry to each of the six vectors, so
// position i means the same row in all of them. A new early return would have to keep that
// balance.
void WideColumns::push_row(const std::optional<std::array<double, 18>>& border,
                           const std::optional<tarsel::WideCrossCovariance>& carrier) {
  if (border) {
    non_grav_cross_.emplace_back(std::vector<double>(border->begin(), border->end()));
    any_ = true;
  } else {
    non_grav_cross_.emplace_back();
  }
  // A carrier whose two containers are both empty counts as no carrier: it adds five empty entries
  // and leaves any_ as it was.
  if (!carrier || (carrier->state_param_cross.empty() && carrier->param_pair_cross.empty())) {
    wide_columns_.emplace_back();
    wide_state_.emplace_back();
    wide_pair_a_.emplace_back();
    wide_pair_b_.emplace_back();
    wide_pair_value_.emplace_back();
    return;
  }
  std::vector<std::string> labels, pair_a, pair_b;
  std::vector<double> state, pair_value;
  // The values are laid end to end in label order. With 6 values per column, two labels go with 12
  // numbers and the second column starts at position 6.
  for (const auto& [column, values] : carrier->state_param_cross) {
    labels.push_back(param_column_label(column));
    state.insert(state.end(), values.begin(), values.end());
  }
  // The three pair vectors grow together, so equal positions give both labels and the value of one
  // pair.
  for (const auto& [pair, value] : carrier->param_pair_cross) {
    pair_a.push_back(param_column_label(pair.first));
    pair_b.push_back(param_column_label(pair.second));
    pair_value.push_back(value);
  }
  // Each vector is tested on its own, so a carrier with columns but no pairs gets its labels and
  // state values and None in the three pair lists.
  wide_columns_.push_back(none_if_empty(std::move(labels)));
  wide_state_.push_back(none_if_empty(std::move(state)));
  wide_pair_a_.push_back(none_if_empty(std::move(pair_a)));
  wide_pair_b_.push_back(none_if_empty(std::move(pair_b)));
  wide_pair_value_.push_back(none_if_empty(std::move(pair_value)));
  any_ = true;
}

bool WideColumns::write_into(PyObject* dict, const std::string& prefix) && {
  WideColumns self = std::move(*this);  // released on every way out
  // One row with data is enough to write all six keys, with None for the rows that had nothing.
  // Without such a row the dictionary is left untouched and the call still succeeds.
  if (!self.any_) return true;
  // The chain stops at the first failure, so no further list is built while a Python error is
  // pending. Keys set before that point stay in the dictionary.
  return set_prefixed(dict, prefix, "non_grav_cross", rows_list(self.non_grav_cross_, float_list)) &&
         set_prefixed(dict, prefix, "wide_columns", rows_list(self.wide_columns_, str_list)) &&
         set_prefixed(dict, prefix, "wide_state", rows_list(self.wide_state_, float_list)) &&
         set_prefixed(dict, prefix, "wide_pair_a", rows_list(self.wide_pair_a_, str_list)) &&
         set_prefixed(dict, prefix, "wide_pair_b", rows_list(self.wide_pair_b_, str_list)) &&
         set_prefixed(dict, prefix, "wide_pair_value", rows_list(self.wide_pair_value_, float_list));
}

Ref collect_optional_vectors(std::span<const std::optional<std::array<double, 3>>> items) {
  return collect(items, [](const std::optional<std::array<double, 3>>& v) -> PyObject* {
    if (!v) return Py_NewRef(Py_None);
    return float_list(std::vector<double>(v->begin(), v->end())).release();
  });
}

// A matrix becomes one flat list of nine numbers in stored order, not three nested rows.
Ref collect_optional_matrices(std::span<const std::optional<std::array<double, 9>>> items) {
  return collect(items, [](const std::optional<std::array<double, 9>>& m) -> PyObject* {
    if (!m) return Py_NewRef(Py_None);
    return float_list(std::vector<double>(m->begin(), m->end())).release();
  });
}

Ref disposition_names(std::span<const tarsel::Disposition> items) {
  return collect(items, [](tarsel::Disposition d) -> PyObject* {
    switch (d) {
      case tarsel::Disposition::Fixed:
        return PyUnicode_FromString("fixed");
      case tarsel::Disposition::Solved:
        return PyUnicode_FromString("solved");
      case tarsel::Disposition::Considered:
        return PyUnicode_FromString("considered");
    }
    // Reached only when the value matches none of the enumerators. The error fails the whole list.
    PyErr_Format(PyExc_ValueError, "unknown disposition code: %d", static_cast<int>(d));
    return nullptr;
  });
}

Ref band_names(std::span<const tarsel::PhotometryBand> items) {
  return collect(items, [](const tarsel::PhotometryBand& b) { return new_str(b.band); });
}
Ref band_counts(std::span<const tarsel::PhotometryBand> items) {
  return collect(items, [](const tarsel::PhotometryBand& b) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(b.band_n));
  });
}
Ref band_offsets_applied(std::span<const tarsel::PhotometryBand> items) {
  return collect(items, [](const tarsel::PhotometryBand& b) { return PyFloat_FromDouble(b.band_offset_applied); });
}
Ref band_mean_residuals(std::span<const tarsel::PhotometryBand> items) {
  return collect(items, [](const tarsel::PhotometryBand& b) { return PyFloat_FromDouble(b.band_mean_residual); });
}
Ref band_rms_values(std::span<const tarsel::PhotometryBand> items) {
  return collect(items, [](const tarsel::PhotometryBand& b) { return PyFloat_FromDouble(b.band_rms); });
}

Ref gate_model_names(std::span<const tarsel::PhotometryGate> items) {
  return collect(items, [](const tarsel::PhotometryGate& g) -> PyObject* {
    static constexpr const char* kNames[] = {"auto", "honly", "hg", "hg12", "hg1g2"};
    const auto code = static_cast<std::int32_t>(g.gate_model);
    // The limit must match the five entries of kNames: code 3 gives "hg12", while code 5 raises
    // ValueError instead of reading past the array.
    if (code < 0 || code > 4) {
      PyErr_Format(PyExc_ValueError, "unknown photometric model code: %d", static_cast<int>(code));
      return nullptr;
    }
    return PyUnicode_FromString(kNames[code]);
  });
}
Ref gate_passed_flags(std::span<const tarsel::PhotometryGate> items) {
  return collect(items, [](const tarsel::PhotometryGate& g) { return PyBool_FromLong(g.gate_passed ? 1 : 0); });
}
// Reasons go through new_str, so a malformed byte in one of them does not cost the caller the
// whole list.
Ref gate_reasons(std::span<const tarsel::PhotometryGate> items) {
  return collect(items, [](const tarsel::PhotometryGate& g) { return new_str(g.gate_reason); });
}

}  // namespace tarsel_py
