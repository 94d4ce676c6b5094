/*
 * Converts observations between a Python dict of parallel columns and the engine's records, in
 * both directions. On input, text under "ades" takes precedence; otherwise the columns are all
 * loaded first, their lengths are compared with that of "stn", and only then are rows built, so a
 * bad dict yields an exception and no rows. On output, the kColumns table drives everything: it
 * fixes each column's position, its Python type and the row member it is filled from. Absent
 * values use the same markers both ways ("", NaN, -1), so an absent value that is written out
 * reads back as absent. Failures are reported by a false or empty result with the Python exception
 * already set.
 */
#include "obs_dict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "functions.hpp"

namespace tarsel_py {

namespace {

using tarsel::ObservationRow;
using Text = std::optional<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kMismatch = "observations dict has mismatched column lengths";

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

// A borrowed value of the key, null when absent; false on a lookup error.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) return false;
  out = PyDict_GetItemWithError(dict, key_text.get());
  // A null result has two meanings, key absent or lookup failed (for example in a key's
  // comparison), and only the pending exception tells them apart. The value is borrowed and stays
  // valid only as long as the dict holds it.
  return out != nullptr || !PyErr_Occurred();
}

// The result is false in every case; functions that return an optional discard it with the comma
// operator, as in `return missing(key), std::nullopt`.
bool missing(const char* key) {
  PyErr_Format(PyExc_RuntimeError, "missing '%s'", key);
  return false;
}


// An optional text column: absent entries for a missing key.
bool optional_texts(PyObject* dict, const char* key, std::size_t n, std::vector<Text>& out, std::size_t& length) {
  // Only the first n items are read and type-checked, while `length` reports the full size for the
  // caller's length check. With n = 3, a column of 5 reads 3 and reports 5, which passes; a column
  // of 2 reports 2 and is refused later. A missing key reports n and passes. None in place of the
  // whole column is not a missing key: read_texts raises a TypeError for it.
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) {
    out.assign(n, std::nullopt);
    length = n;
    return true;
  }
  return read_texts(value, key, true, n, out, length);
}

// An optional float column copied; NaN entries for a missing key.
bool optional_doubles(PyObject* dict, const char* key, std::size_t n, std::vector<double>& out) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return false;
  if (value == nullptr) {
    out.assign(n, kNaN);
    return true;
  }
  auto view = extract_array<double, 1>(value, key);
  if (!view) return false;
  // Copied so that a column from the dict and a defaulted one have the same type and can be
  // indexed alike. The whole column is copied, even the part beyond n.
  out = copy_1d(*view);
  return true;
}

// An empty string counts as absent, the reverse of what the writer does with an empty optional.
std::optional<std::string> present_text(const Text& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// Only NaN marks absence; an infinity is passed on as a value.
std::optional<double> present_double(double value) {
  if (std::isnan(value)) return std::nullopt;
  return value;
}

// ---- the writer ----------------------------------------------------------

enum class Kind { OptionalText, Text, OptionalDouble, Double, Count };
// `kind` says which one of the four member pointers is set; the others stay null, and a Count
// column sets none because its field is read by name. Following a pointer that does not belong to
// the kind would dereference a null member pointer, so entries are best made with the helpers
// below.
struct Column {
  const char* key;
  Kind kind;
  Text ObservationRow::* optional_text = nullptr;
  std::string ObservationRow::* text = nullptr;
  std::optional<double> ObservationRow::* optional_double = nullptr;
  double ObservationRow::* value = nullptr;
};
// These helpers initialise Column by position. The number of nullptr values in each must match the
// fields that precede the one being set, so reordering Column's fields means changing all of them.
constexpr Column opt_text(const char* key, Text ObservationRow::* m) { return {key, Kind::OptionalText, m}; }
constexpr Column text(const char* key, std::string ObservationRow::* m) {
  return {key, Kind::Text, nullptr, m};
}
constexpr Column opt_double(const char* key, std::optional<double> ObservationRow::* m) {
  return {key, Kind::OptionalDouble, nullptr, nullptr, m};
}
constexpr Column value(const char* key, double ObservationRow::* m) {
  return {key, Kind::Double, nullptr, nullptr, nullptr, m};
}

// The columns in the dictionary's order.
const Column kColumns[] = {
    opt_text("perm_id", &ObservationRow::perm_id),
    opt_text("prov_id", &ObservationRow::prov_id),
    opt_text("trk_sub", &ObservationRow::trk_sub),
    opt_text("obs_id", &ObservationRow::obs_id),
    opt_text("obs_sub_id", &ObservationRow::obs_sub_id),
    opt_text("trk_id", &ObservationRow::trk_id),
    text("stn", &ObservationRow::stn),
    opt_text("mode", &ObservationRow::mode),
    opt_text("prog", &ObservationRow::prog),
    opt_text("sys", &ObservationRow::sys),
    opt_double("ctr", &ObservationRow::ctr),
    opt_double("pos1", &ObservationRow::pos1),
    opt_double("pos2", &ObservationRow::pos2),
    opt_double("pos3", &ObservationRow::pos3),
    text("obs_time", &ObservationRow::obs_time),
    value("ra", &ObservationRow::ra),
    value("dec", &ObservationRow::dec),
    value("rms_ra", &ObservationRow::rms_ra),
    value("rms_dec", &ObservationRow::rms_dec),
    opt_double("rms_corr", &ObservationRow::rms_corr),
    opt_text("ast_cat", &ObservationRow::ast_cat),
    opt_double("mag", &ObservationRow::mag),
    opt_double("rms_mag", &ObservationRow::rms_mag),
    opt_text("band", &ObservationRow::band),
    opt_text("phot_cat", &ObservationRow::phot_cat),
    opt_double("phot_ap", &ObservationRow::phot_ap),
    opt_double("log_snr", &ObservationRow::log_snr),
    opt_double("seeing", &ObservationRow::seeing),
    opt_double("exp", &ObservationRow::exp),
    opt_double("rms_fit", &ObservationRow::rms_fit),
    Column{"n_stars", Kind::Count},
    opt_text("notes", &ObservationRow::notes),
    opt_text("remarks", &ObservationRow::remarks),
};
// The count sizes the per-column arrays in write_observation_columns. The assertion stops the
// build when an entry is added to or dropped from the table without changing the number here too.
constexpr std::size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);
static_assert(kColumnCount == 33);

}  // namespace

// A text column: any sequence but a str; items str, or also None when
// `optional`. At most `limit` items are read; `length` is the column's
// full length.
bool read_texts(PyObject* value, const char* key, bool optional, std::size_t limit, std::vector<Text>& out,
                std::size_t& length) {
  // A str is itself a sequence of one-character strings, so without this check the station "F51"
  // would be read as the three entries "F", "5" and "1".
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a str is not split into a sequence of str");
    name_argument_error(key);
    return false;
  }
  // A list or tuple comes back as itself and any other iterable is first copied into a list. The
  // items read below are borrowed from `fast`, so it has to outlive the loop.
  Ref fast = Ref::steal(PySequence_Fast(value, "not a sequence"));
  if (!fast) {
    // Whatever exception the conversion raised is replaced by a TypeError that gives the value's
    // type and the key.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(value));
    name_argument_error(key);
    return false;
  }
  // The full length is recorded before the limit is applied, since callers compare it with the row
  // count.
  length = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get()));
  const std::size_t n = std::min(length, limit);
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), static_cast<Py_ssize_t>(i));
    if (optional && item == Py_None) {
      out.emplace_back();
      continue;
    }
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(item));
      name_argument_error(key);
      return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    // A str with a lone surrogate has no UTF-8 form. That exception is passed on as raised,
    // without the key's name in it.
    if (data == nullptr) return false;
    out.emplace_back(std::string(data, static_cast<std::size_t>(size)));
  }
  return true;
}

std::optional<std::vector<ObservationRow>> ades_rows_from_dict(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", type_name(dict));
    return std::nullopt;
  }
  // The four text columns that every dict must have are read in full, so each item is
  // type-checked, whereas the optional ones stop after n entries.
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::vector<Text> perm_id, prov_id, stn, obs_time;
  std::size_t perm_len = 0, prov_len = 0, n = 0, time_len = 0;
  for (auto [key, column, length] : {std::tuple{"perm_id", &perm_id, &perm_len},
                                     std::tuple{"prov_id", &prov_id, &prov_len}}) {
    PyObject* v = nullptr;
    if (!lookup(dict, key, v)) return std::nullopt;
    // perm_id and prov_id must exist as keys, but each of their items may be None.
    if (v == nullptr) return missing(key), std::nullopt;
    if (!read_texts(v, key, true, kAll, *column, *length)) return std::nullopt;
  }
  PyObject* v = nullptr;
  if (!lookup(dict, "stn", v)) return std::nullopt;
  if (v == nullptr) return missing("stn"), std::nullopt;
  // `n` is set here, from the length of "stn", and is the row count that every later column is
  // measured against or filled up to. Items of None are refused, which is why each entry can be
  // dereferenced when the rows are built.
  if (!read_texts(v, "stn", false, kAll, stn, n)) return std::nullopt;
  if (!lookup(dict, "obs_time", v)) return std::nullopt;
  if (v == nullptr) return missing("obs_time"), std::nullopt;
  if (!read_texts(v, "obs_time", false, kAll, obs_time, time_len)) return std::nullopt;

  // The four required float columns are read in place.
  std::array<ArrayView<double, 1>, 4> required;
  const char* const required_keys[] = {"ra", "dec", "rms_ra", "rms_dec"};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!lookup(dict, required_keys[k], v)) return std::nullopt;
    if (v == nullptr) return missing(required_keys[k]), std::nullopt;
    auto view = extract_array<double, 1>(v, required_keys[k]);
    if (!view) return std::nullopt;
    required[k] = *view;
  }

  // Position k here and in text_fields further down must name the same field, since the row loop
  // pairs them by index alone. The same holds for double_keys and double_fields.
  constexpr const char* text_keys[] = {"trk_sub", "mode",     "sys",    "ast_cat", "band",  "phot_cat",
                                       "obs_id",  "obs_sub_id", "trk_id", "prog",    "notes", "remarks"};
  std::array<std::vector<Text>, 12> texts;
  std::array<std::size_t, 12> text_lengths{};
  for (std::size_t k = 0; k < 12; ++k) {
    if (!optional_texts(dict, text_keys[k], n, texts[k], text_lengths[k])) return std::nullopt;
  }
  constexpr const char* double_keys[] = {"ctr", "pos1",    "pos2",    "pos3",   "rms_corr", "mag",
                                         "rms_mag", "phot_ap", "log_snr", "seeing", "exp",      "rms_fit"};
  std::array<std::vector<double>, 12> doubles;
  for (std::size_t k = 0; k < 12; ++k) {
    if (!optional_doubles(dict, double_keys[k], n, doubles[k])) return std::nullopt;
  }
  std::vector<std::int32_t> n_stars;
  if (!lookup(dict, "n_stars", v)) return std::nullopt;
  if (v == nullptr) {
    // The marker -1 makes a missing column look like a column in which every count is absent.
    n_stars.assign(n, -1);
  } else {
    auto view = extract_array<std::int32_t, 1>(v, "n_stars");
    if (!view) return std::nullopt;
    n_stars = copy_1d(*view);
  }

  // The required columns must match "stn" exactly. With 3 stations, 4 values under "obs_time" are
  // refused although the first 3 could be used.
  bool aligned = perm_len == n && prov_len == n && time_len == n;
  for (const auto& view : required) aligned = aligned && view.size() == n;
  // An optional column may be longer than "stn" (its first n entries are
  // used) but never shorter: nothing is read past a column's end.
  for (std::size_t length : text_lengths) aligned = aligned && length >= n;
  for (const auto& column : doubles) aligned = aligned && column.size() >= n;
  aligned = aligned && n_stars.size() >= n;
  if (!aligned) {
    PyErr_SetString(PyExc_RuntimeError, kMismatch);
    return std::nullopt;
  }

  std::vector<ObservationRow> rows;
  rows.reserve(n);
  Text ObservationRow::* const text_fields[] = {
      &ObservationRow::trk_sub, &ObservationRow::mode,   &ObservationRow::sys,  &ObservationRow::ast_cat,
      &ObservationRow::band,    &ObservationRow::phot_cat, &ObservationRow::obs_id, &ObservationRow::obs_sub_id,
      &ObservationRow::trk_id,  &ObservationRow::prog,   &ObservationRow::notes, &ObservationRow::remarks};
  std::optional<double> ObservationRow::* const double_fields[] = {
      &ObservationRow::ctr,     &ObservationRow::pos1,    &ObservationRow::pos2,    &ObservationRow::pos3,
      &ObservationRow::rms_corr, &ObservationRow::mag,    &ObservationRow::rms_mag, &ObservationRow::phot_ap,
      &ObservationRow::log_snr, &ObservationRow::seeing, &ObservationRow::exp,     &ObservationRow::rms_fit};
  for (std::size_t i = 0; i < n; ++i) {
    ObservationRow& row = rows.emplace_back();
    row.perm_id = present_text(perm_id[i]);
    row.prov_id = present_text(prov_id[i]);
    // The strings are moved out because the columns are not needed after this loop. Both
    // dereferences rely on the reading above having refused None and on the length check having
    // passed.
    row.stn = std::move(*stn[i]);
    row.obs_time = std::move(*obs_time[i]);
    row.ra = required[0].at(i);
    row.dec = required[1].at(i);
    row.rms_ra = required[2].at(i);
    row.rms_dec = required[3].at(i);
    for (std::size_t k = 0; k < 12; ++k) row.*text_fields[k] = present_text(texts[k][i]);
    for (std::size_t k = 0; k < 12; ++k) row.*double_fields[k] = present_double(doubles[k][i]);
    // Any negative count is treated as absent, not just -1; zero is a real count and is kept.
    if (n_stars[i] >= 0) row.n_stars = n_stars[i];
  }
  return rows;
}

// Builds all columns before it touches the dict, so a failure while they are being filled leaves
// the dict as it was. A failure during the final insertion can leave some of the columns in it.
bool write_observation_columns(PyObject* dict, const TarselObservation* records, std::size_t count) {
  const auto n = static_cast<npy_intp>(count);
  std::array<Ref, kColumnCount> columns;
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    switch (kColumns[c].kind) {
      case Kind::OptionalText:
      case Kind::Text:
        // The list starts with n empty slots, which are filled in row order below. On an early
        // return the half-filled list is released, which Python allows for slots that were not yet
        // set.
        columns[c] = Ref::steal(PyList_New(n));
        break;
      case Kind::OptionalDouble:
      case Kind::Double:
        columns[c] = new_array(NPY_FLOAT64, {n});
        break;
      case Kind::Count:
        columns[c] = new_array(NPY_INT32, {n});
        break;
    }
    if (!columns[c]) return false;
  }
  // A text equal to the one above it in its column shares that row's str:
  // stations, modes, bands and catalogues repeat down a file, and a str is
  // immutable.
  std::array<std::string, kColumnCount> last_text;
  // The null start matters for the first row: last_text begins empty, so comparing text alone
  // would make an empty first value look like a repeat with no object to share.
  std::array<PyObject*, kColumnCount> last_item{};
  for (std::size_t i = 0; i < count; ++i) {
    const ObservationRow row = tarsel::ObservationSet::to_rows(records[i]);
    for (std::size_t c = 0; c < kColumnCount; ++c) {
      const Column& column = kColumns[c];
      PyObject* target = columns[c].get();
      switch (column.kind) {
        case Kind::OptionalText:
        case Kind::Text: {
          // Both text kinds are reduced to one string here, an absent optional becoming "", so the
          // sharing below treats them alike.
          const std::string& s =
              column.kind == Kind::Text ? row.*column.text : (row.*column.optional_text ? *(row.*column.optional_text)
                                                                                        : std::string());
          // Only the row directly above is compared. The stations F51, F51, G96, F51 create three
          // str objects: the second is shared, the fourth is made anew.
          if (last_item[c] != nullptr && s == last_text[c]) {
            // PyList_SET_ITEM takes over a reference, so a shared item needs a new one for each
            // further slot.
            PyList_SET_ITEM(target, static_cast<Py_ssize_t>(i), Py_NewRef(last_item[c]));
            break;
          }
          Ref item = str_lossy(s);
          if (!item) return false;
          last_item[c] = item.get();  // owned by the list from here on
          last_text[c] = s;
          PyList_SET_ITEM(target, static_cast<Py_ssize_t>(i), item.release());
          break;
        }
        case Kind::OptionalDouble:
          array_data<double>(columns[c])[i] = (row.*column.optional_double).value_or(kNaN);
          break;
        case Kind::Double:
          array_data<double>(columns[c])[i] = row.*column.value;
          break;
        case Kind::Count:
          array_data<std::int32_t>(columns[c])[i] = row.n_stars.value_or(-1);
          break;
      }
    }
  }
  for (std::size_t c = 0; c < kColumnCount; ++c) {
    // A dict keeps insertion order, so new keys appear in table order. A key that was already
    // there keeps its old place and has its value replaced.
    if (!set_item(dict, kColumns[c].key, std::move(columns[c]))) return false;
  }
  return true;
}

PyObject* observations_to_dict(const TarselObservation* records, std::size_t count) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || !write_observation_columns(dict.get(), records, count)) return nullptr;
  return dict.release();
}

std::optional<tarsel::ObservationSet> observations_from_dict(PyObject* dict) {
  PyObject* ades = nullptr;
  if (!lookup(dict, "ades", ades)) return std::nullopt;
  // When "ades" is present, the flat columns and the "radar" key of the dict are not looked at.
  if (ades != nullptr) {
    auto text = extract_text(ades, "ades");
    if (!text) return std::nullopt;
    auto set = tarsel::read_ades(*text);
    if (!set) return to_py_err(set.error()), std::nullopt;
    return std::move(*set);
  }
  auto rows = ades_rows_from_dict(dict);
  if (!rows) return std::nullopt;
  // The radar rows _read_ades leaves under "radar" stay with the set, so
  // that a caller that cannot fit them can say so.
  PyObject* source = nullptr;
  // `source` is needed only to satisfy the call; the rows alone are used here.
  auto radar = embedded_radar_rows(dict, source);
  if (!radar) return std::nullopt;
  auto set = tarsel::ObservationSet::from_rows(*rows, *radar);
  if (!set) return to_py_err(set.error()), std::nullopt;
  return std::move(*set);
}

bool warn_unused_radar(const tarsel::ObservationSet& set, const char* function) {
  const std::size_t n = set.radar_count();
  // Without radar rows there is nothing to report and the warnings machinery is not entered.
  if (n == 0) return true;
  // The call returns 0 once the warning has been issued or filtered out, and -1 when the filters
  // turn it into an exception, hence the comparison. The 1 is the stack level, which points the
  // warning at the Python code that called in. With n = 1 the message reads "1 radar observation
  // given with them is left out".
  return PyErr_WarnFormat(PyExc_UserWarning, 1,
                          "%s uses optical observations only: the %zu radar observation%s given with them %s left "
                          "out; _determine fits radar observations (radar_dict, or the 'radar' key of the dict "
                          "_read_ades returns)",
                          function, n, n == 1 ? "" : "s", n == 1 ? "is" : "are") == 0;
}

}  // namespace tarsel_py
