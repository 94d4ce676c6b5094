// The wide columns and collectors driven from Python: rows and records are
// given as plain Python values, the carriers' labels parsed by the wrapper.
#include "seam_wide.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wide_columns.hpp"

namespace tarsel_py {

namespace {

// The items of a sequence (borrowed from `holder`); false with the error set.
bool items_of(PyObject* object, Ref& holder, std::vector<PyObject*>& out) {
  // PySequence_Fast hands back a list or tuple as it is and copies any other iterable into a new
  // list. The pointers in `out` are borrowed from that object, so the caller must keep `holder`
  // alive for as long as it reads them.
  holder = Ref::steal(PySequence_Fast(object, "expected a sequence"));
  if (!holder) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(holder.get());
  out.assign(PySequence_Fast_ITEMS(holder.get()), PySequence_Fast_ITEMS(holder.get()) + n);
  return true;
}

// Reads exactly N numbers, refusing a shorter or longer sequence with a ValueError. On a failure
// part way through, the earlier elements of `out` have already been overwritten, so callers drop
// the array when this returns false.
template <std::size_t N>
bool doubles(PyObject* object, std::array<double, N>& out) {
  Ref holder;
  std::vector<PyObject*> items;
  if (!items_of(object, holder, items)) return false;
  if (items.size() != N) {
    PyErr_Format(PyExc_ValueError, "expected %d values", static_cast<int>(N));
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = PyFloat_AsDouble(items[i]);
    // PyFloat_AsDouble returns -1.0 both for a failed conversion and for a genuine -1.0. The
    // pending error tells the two apart, so a real -1.0 in the input is accepted.
    if (out[i] == -1.0 && PyErr_Occurred()) return false;
  }
  return true;
}

// Turns a label into the column key used by the carrier's maps. Text that cannot be extracted and
// text that does not parse both end as nullopt with the Python error set, so callers just return
// null.
std::optional<tarsel::ParamColumn> column(PyObject* label) {
  auto text = extract_text(label, "label");
  if (!text) return std::nullopt;
  auto parsed = tarsel::ParamColumn::parse(*text);
  if (!parsed) {
    to_py_err(parsed.error());
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

// rows: (border or None, [(label, 6 values)] or None, [(label, label, value)]
// or None) each; both lists None is no carrier, both empty an empty one.
PyObject* seam_wide_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"rows", "prefix"};
  Arguments a("wide_columns", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto prefix = extract_text(a[1], "prefix");
  if (!prefix) return nullptr;
  Ref rows_holder;
  std::vector<PyObject*> rows;
  if (!items_of(a[0], rows_holder, rows)) return nullptr;
  WideColumns columns = WideColumns::with_capacity(rows.size());
  for (PyObject* row : rows) {
    Ref row_holder;
    std::vector<PyObject*> parts;
    if (!items_of(row, row_holder, parts)) return nullptr;
    if (parts.size() != 3) {
      PyErr_SetString(PyExc_ValueError, "a row is (border, states, pairs)");
      return nullptr;
    }
    std::optional<std::array<double, 18>> border;
    if (parts[0] != Py_None) {
      // The optional is filled with an array first so that `doubles` has somewhere to write. A row
      // whose border is None keeps it empty; any other border must hold 18 numbers.
      border.emplace();
      if (!doubles(parts[0], *border)) return nullptr;
    }
    std::optional<tarsel::WideCrossCovariance> carrier;
    // One list is enough to make a carrier. (None, [], None) gives a carrier with nothing in it,
    // while (None, None, None) gives no carrier at all, and the two cases reach push_row as
    // different values.
    if (parts[1] != Py_None || parts[2] != Py_None) {
      carrier.emplace();
      if (parts[1] != Py_None) {
        Ref h;
        std::vector<PyObject*> entries;
        if (!items_of(parts[1], h, entries)) return nullptr;
        for (PyObject* entry : entries) {
          PyObject* label = nullptr;
          PyObject* values = nullptr;
          // An entry must be a real tuple here, whereas the row and its lists may be any iterable.
          // The label and values are borrowed from the entry.
          if (!PyArg_ParseTuple(entry, "OO", &label, &values)) return nullptr;
          auto c = column(label);
          if (!c) return nullptr;
          std::array<double, 6> v{};
          if (!doubles(values, v)) return nullptr;
          // Plain assignment, so when a label is repeated within a row the last six values win.
          carrier->state_param_cross[*c] = v;
        }
      }
      if (parts[2] != Py_None) {
        Ref h;
        std::vector<PyObject*> entries;
        if (!items_of(parts[2], h, entries)) return nullptr;
        for (PyObject* entry : entries) {
          PyObject* la = nullptr;
          PyObject* lb = nullptr;
          double value = 0.0;
          if (!PyArg_ParseTuple(entry, "OOd", &la, &lb, &value)) return nullptr;
          auto ca = column(la);
          if (!ca) return nullptr;
          auto cb = column(lb);
          if (!cb) return nullptr;
          // The smaller column goes first in the key, so a pair has one entry whichever way round
          // it is given. If A sorts before B, (B, A, 1.0) followed by (A, B, 2.0) leaves the
          // single entry (A, B) holding 2.0.
          carrier->param_pair_cross[std::minmax(*ca, *cb)] = value;
        }
      }
    }
    // Called for every row, even one with neither border nor carrier, so the columns receive as
    // many rows as the caller gave, in the same order.
    columns.push_row(border, carrier);
  }
  Ref dict = Ref::steal(PyDict_New());
  // Writing consumes the columns, hence the move; they must not be used afterwards. If it fails,
  // the Ref drops the partly filled dictionary.
  if (!dict || !std::move(columns).write_into(dict.get(), *prefix)) return nullptr;
  return dict.release();
}

// Goes the opposite way to `column`: builds a key from four integers and returns its label as
// Python text.
PyObject* seam_param_column_label(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"kind", "index", "segment", "axis"};
  Arguments a("param_column_label", names, 4);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  std::uint64_t v[4];
  for (int i = 0; i < 4; ++i) {
    auto x = extract_u64(a[i], names[i]);
    if (!x) return nullptr;
    v[i] = *x;
  }
  tarsel::ParamColumn c{static_cast<tarsel::ParamColumn::Kind>(v[0]), static_cast<std::uint32_t>(v[1]),
                        static_cast<std::uint32_t>(v[2]), static_cast<std::uint32_t>(v[3])};
  return str_lossy(param_column_label(c)).release();
}

// name: the collector; items: None or 3 values, None or 9 values, codes,
// (band, n, offset, mean, rms) or (model code, passed, reason) per record.
PyObject* seam_collect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"name", "items"};
  Arguments a("collect", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto name = extract_text(a[0], "name");
  if (!name) return nullptr;
  Ref holder;
  std::vector<PyObject*> items;
  if (!items_of(a[1], holder, items)) return nullptr;
  const std::string& n = *name;
  if (n == "collect_optional_vectors" || n == "collect_optional_matrices") {
    std::vector<std::optional<std::array<double, 3>>> vectors;
    std::vector<std::optional<std::array<double, 9>>> matrices;
    for (PyObject* item : items) {
      if (n == "collect_optional_vectors") {
        // The empty slot is added before the item is looked at, so None still takes up a position.
        // The items [None, (1, 2, 3)] become two slots, the first empty and the second holding the
        // three values.
        vectors.emplace_back();
        if (item != Py_None && !doubles(item, vectors.back().emplace())) return nullptr;
      } else {
        matrices.emplace_back();
        if (item != Py_None && !doubles(item, matrices.back().emplace())) return nullptr;
      }
    }
    return (n == "collect_optional_vectors" ? collect_optional_vectors(vectors) : collect_optional_matrices(matrices))
        .release();
  }
  if (n == "disposition_names") {
    std::vector<tarsel::Disposition> codes;
    for (PyObject* item : items) {
      const long code = PyLong_AsLong(item);
      // As with floats, -1 is also a valid integer result, so only a pending error means the
      // conversion failed.
      if (code == -1 && PyErr_Occurred()) return nullptr;
      codes.push_back(static_cast<tarsel::Disposition>(code));
    }
    return disposition_names(codes).release();
  }
  // Each record is parsed in full whichever field the collector returns, so a malformed record is
  // reported before an unknown band_ name is. Such a name matches none of the returns below and
  // falls through to the final error.
  if (n.starts_with("band_")) {
    std::vector<tarsel::PhotometryBand> bands;
    for (PyObject* item : items) {
      const char* band = nullptr;
      // The K format writes an unsigned long long, so the count is read into that exact type and
      // then assigned to the record's own field.
      unsigned long long count = 0;
      tarsel::PhotometryBand b;
      if (!PyArg_ParseTuple(item, "sKddd", &band, &count, &b.band_offset_applied, &b.band_mean_residual,
                            &b.band_rms)) {
        return nullptr;
      }
      b.band = band;
      b.band_n = count;
      bands.push_back(std::move(b));
    }
    if (n == "band_names") return band_names(bands).release();
    if (n == "band_counts") return band_counts(bands).release();
    if (n == "band_offsets_applied") return band_offsets_applied(bands).release();
    if (n == "band_mean_residuals") return band_mean_residuals(bands).release();
    if (n == "band_rms_values") return band_rms_values(bands).release();
  }
  if (n.starts_with("gate_")) {
    std::vector<tarsel::PhotometryGate> gates;
    for (PyObject* item : items) {
      int model = 0;
      int passed = 0;
      const char* reason = nullptr;
      if (!PyArg_ParseTuple(item, "ips", &model, &passed, &reason)) return nullptr;
      // The p format accepts any Python object and stores its truth value as an int, which is
      // turned back into a bool here.
      gates.push_back({static_cast<tarsel::PhotometryModel>(model), passed != 0, reason});
    }
    if (n == "gate_model_names") return gate_model_names(gates).release();
    if (n == "gate_passed_flags") return gate_passed_flags(gates).release();
    if (n == "gate_reasons") return gate_reasons(gates).release();
  }
  // Reached by names with no known prefix and by band_ or gate_ names that matched none of their
  // branch's collectors.
  PyErr_Format(PyExc_ValueError, "unknown collector: %s", n.c_str());
  return nullptr;
}

}  // namespace tarsel_py
