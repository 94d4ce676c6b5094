/*
 * Turns the parallel per-orbit columns and lists passed from Python into engine orbit records, and
 * supplies the list readers and shape checks that this needs. The batch builder first compares
 * each column it may read with the batch size taken from the epochs, then fills one record per
 * row, calling the per-row helpers for radiation pressure, the 6x3 border and the wide cross
 * terms. Those helpers index without checking bounds, so the length checks must run before them.
 * Where a result is an optional inside an optional, an empty outer one means a Python exception is
 * set and an empty inner one means the row has no such data.
 */
#include "force_inputs.hpp"

#include <cmath>
#include <string_view>

#include "readers.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

// Messages with non-ASCII text go through a str built from UTF-8.
bool value_error(const std::string& text) {
  // The result is false on each path; callers that return an optional ignore it and return their
  // own nullopt.
  Ref message = str_lossy(text);
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  return false;
}

// The items of a sequence, each through `convert` (which sets the exception
// on failure); room is reserved from the length when the sequence reports
// one.
template <class T, class Convert>
std::optional<std::vector<T>> items_of(PyObject* object, const char* name, Convert&& convert) {
  if (!check_sequence(object, name)) return std::nullopt;
  std::vector<T> out;
  // The length is only a hint for the reservation. The items come from the iteration below, so a
  // sequence that reports a wrong length still yields what it iterates.
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    // PySequence_Size leaves an exception set when it returns -1. Left pending, it would surface
    // after a list that was otherwise read successfully.
    PyErr_Clear();  // a failing length query only costs the reservation
  } else {
    out.reserve(static_cast<std::size_t>(length));
  }
  const bool ok = for_each_item(object, name, [&](PyObject* item) {
    auto value = convert(item);
    if (value) out.push_back(std::move(*value));
    return value.has_value();
  });
  // A partly filled vector is dropped here, so the caller gets the complete list or none.
  if (!ok) return std::nullopt;
  return out;
}

// The same name serves the list and its items, so an error deep inside a nested list still points
// at the argument the user passed.
std::optional<std::vector<double>> float_list(PyObject* object, const char* name) {
  return items_of<double>(object, name, [&](PyObject* item) { return extract_double(item, name); });
}

std::optional<std::vector<std::string>> text_list(PyObject* object, const char* name) {
  if (!check_sequence(object, name)) return std::nullopt;
  return extract_text_sequence(object, name);
}

// None, or a list read by `read`; the outer none on error.
template <class Read>
auto none_or_list(PyObject* item, const char* name, Read read) -> std::optional<decltype(read(item, name))> {
  // This builds an empty inner optional, which the return type wraps in a filled outer one.
  // Returning nullopt here instead would report None as a failure with no exception set.
  if (item == Py_None) return decltype(read(item, name)){};
  auto values = read(item, name);
  if (!values) return std::nullopt;
  return values;
}

template <class T>
std::size_t length_of(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

// Null stands both for a list that was not given and for a None entry, so callers treat the two
// alike. There is no bounds check: i must be below the list length, which check_wide_list_lengths
// ensures when i is a row of the batch. The pointer refers into the list and is valid only as long
// as the list is.
template <class T>
const std::optional<T>* entry_at(const std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
  if (!list || !(*list)[i]) return nullptr;
  return &(*list)[i];
}

// Moves the engine's parse error into a Python exception, so callers only have to return on none.
std::optional<tarsel::ParamColumn> parse_label(const std::string& label) {
  auto column = tarsel::ParamColumn::parse(label);
  if (!column) {
    to_py_err(column.error());
    return std::nullopt;
  }
  return *column;
}

// The count is a minimum: the row loop reads the first k columns and ignores wider input.
bool check_columns(const char* key, std::size_t columns, std::size_t k) {
  if (columns >= k) return true;
  PyErr_Format(PyExc_ValueError, "'%s' needs at least %zu columns, got %zu", key, k, columns);
  return false;
}

// An absent column passes, so code that reads one must test for its presence again.
template <class T>
bool check_optional_rows(const char* key, const std::optional<ArrayView<T, 1>>& view, std::size_t n) {
  return !view || check_rows(key, view->size(), n);
}

// Reads the first n flags without checking the length, so the flag column must have passed
// check_rows with the same n beforehand.
template <class T>
bool any_set(const ArrayView<T, 1>& flags, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (flags.at(i)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<double>> extract_float_list(PyObject* object, const char* name) {
  return float_list(object, name);
}

std::optional<std::vector<std::uint64_t>> extract_count_list(PyObject* object, const char* name) {
  return items_of<std::uint64_t>(object, name, [&](PyObject* item) { return extract_u64(item, name); });
}

std::optional<std::vector<std::int32_t>> extract_i32_list(PyObject* object, const char* name) {
  return items_of<std::int32_t>(object, name, [&](PyObject* item) { return extract_i32(item, name); });
}

// For example, [None, [], [1.5]] gives three entries: no list, an empty list and a list of one
// value. None and an empty list stay distinct here, which matters to non_grav_cross_at: it accepts
// the first and refuses the second.
std::optional<OptionalFloatLists> extract_optional_float_lists(PyObject* object, const char* name) {
  return items_of<std::optional<std::vector<double>>>(
      object, name, [&](PyObject* item) { return none_or_list(item, name, float_list); });
}

std::optional<OptionalTextLists> extract_optional_text_lists(PyObject* object, const char* name) {
  return items_of<std::optional<std::vector<std::string>>>(
      object, name, [&](PyObject* item) { return none_or_list(item, name, text_list); });
}

bool check_blocks(const char* key, std::size_t a, std::size_t b, std::size_t k) {
  if (a >= k && b >= k) return true;
  PyErr_Format(PyExc_ValueError, "'%s' blocks must be at least %zux%zu, got %zux%zu", key, k, k, a, b);
  return false;
}

// Surplus rows are accepted and never read, unlike the wide lists, which must match the batch
// exactly.
bool check_rows(const char* key, std::size_t rows, std::size_t n) {
  if (rows >= n) return true;
  PyErr_Format(PyExc_ValueError, "'%s' has %zu rows but %zu are needed", key, rows, n);
  return false;
}

bool check_wide_list_lengths(const WideLists& lists, std::size_t n) {
  // A list that was not given maps to nullopt and is skipped below. A given but empty list has
  // length 0 and fails for any batch that is not empty.
  const std::pair<const char*, std::optional<std::size_t>> lengths[] = {
      {"non_grav_cross", lists.non_grav_cross ? std::optional(lists.non_grav_cross->size()) : std::nullopt},
      {"wide_columns", lists.wide_columns ? std::optional(lists.wide_columns->size()) : std::nullopt},
      {"wide_state", lists.wide_state ? std::optional(lists.wide_state->size()) : std::nullopt},
      {"wide_pair_a", lists.wide_pair_a ? std::optional(lists.wide_pair_a->size()) : std::nullopt},
      {"wide_pair_b", lists.wide_pair_b ? std::optional(lists.wide_pair_b->size()) : std::nullopt},
      {"wide_pair_value", lists.wide_pair_value ? std::optional(lists.wide_pair_value->size()) : std::nullopt},
  };
  for (const auto& [name, length] : lengths) {
    if (length && *length != n) {
      PyErr_Format(PyExc_ValueError,
                   "%s has %zu entries but the batch has %zu orbit(s); these lists are positional against the orbit "
                   "batch, so a length mismatch would attach one orbit's cross terms to another",
                   name, *length, n);
      return false;
    }
  }
  return true;
}

std::optional<std::optional<std::array<double, 18>>> non_grav_cross_at(const std::optional<OptionalFloatLists>& list,
                                                                        std::size_t i) {
  const auto* entry = entry_at(list, i);
  // An empty inner optional, not nullopt: the row has no border, and the batch goes on.
  if (entry == nullptr) return std::optional<std::array<double, 18>>();
  const std::vector<double>& values = **entry;
  if (values.size() != 18) {
    PyErr_Format(PyExc_ValueError,
                 "non_grav_cross[%zu] has %zu values but the state-Marsden border is 6x3 = 18, row-major. A short or "
                 "long row cannot be reshaped without guessing which element went missing",
                 i, values.size());
    return std::nullopt;
  }
  std::array<double, 18> out;
  std::copy(values.begin(), values.end(), out.begin());
  return std::optional(out);
}

// Collects two independent groups for row i: state-to-parameter columns (tags plus values) and
// parameter pairs (two tags plus a value). Each group must be given whole or not at all, and
// either may appear without the other.
std::optional<std::optional<tarsel::WideCrossCovariance>> wide_columns_at(const WideLists& lists, std::size_t i) {
  const auto* columns = entry_at(lists.wide_columns, i);
  const auto* state = entry_at(lists.wide_state, i);
  const auto* pair_a = entry_at(lists.wide_pair_a, i);
  const auto* pair_b = entry_at(lists.wide_pair_b, i);
  const auto* pair_value = entry_at(lists.wide_pair_value, i);
  const std::string row = "row " + std::to_string(i) + ": ";
  tarsel::WideCrossCovariance out;
  if (columns != nullptr || state != nullptr) {
    if (columns == nullptr || state == nullptr) {
      value_error(row + "wide_columns and wide_state must be supplied together \xe2\x80\x94 got " +
                  (columns != nullptr ? "tags" : "no tags") + " and " + (state != nullptr ? "values" : "no values") +
                  ". One without the other is either tags with no covariances or covariances with no identity, and "
                  "neither can be placed");
      return std::nullopt;
    }
    const auto& labels = **columns;
    const auto& values = **state;
    // Two labels need 12 values: the loop below copies values 0 to 5 for the first label and 6 to
    // 11 for the second.
    if (values.size() != 6 * labels.size()) {
      value_error(row + "wide_state has " + std::to_string(values.size()) + " values but wide_columns names " +
                  std::to_string(labels.size()) + " column(s), which need " + std::to_string(6 * labels.size()) +
                  ". The payload is row-major 6-per-column; reshaping a mismatch would attach one parameter's "
                  "covariances to another");
      return std::nullopt;
    }
    for (std::size_t j = 0; j < labels.size(); ++j) {
      auto column = parse_label(labels[j]);
      if (!column) return std::nullopt;
      std::array<double, 6> six;
      std::copy(values.begin() + static_cast<std::ptrdiff_t>(6 * j),
                values.begin() + static_cast<std::ptrdiff_t>(6 * j + 6), six.begin());
      // A label repeated within a row keeps its last six values.
      out.state_param_cross.insert_or_assign(*column, six);
    }
  }
  // Counts the lists present for this row; only 0 and 3 are accepted.
  const int given = (pair_a != nullptr) + (pair_b != nullptr) + (pair_value != nullptr);
  if (given != 0) {
    if (given != 3) {
      value_error(row + "wide_pair_a, wide_pair_b and wide_pair_value must be supplied together \xe2\x80\x94 a term "
                        "needs both endpoints and a value");
      return std::nullopt;
    }
    const auto& a = **pair_a;
    const auto& b = **pair_b;
    const auto& v = **pair_value;
    if (a.size() != b.size() || a.size() != v.size()) {
      value_error(row + "wide_pair_a / wide_pair_b / wide_pair_value have lengths " + std::to_string(a.size()) +
                  " / " + std::to_string(b.size()) + " / " + std::to_string(v.size()) +
                  ". They are three parallel lists of one term each; unequal lengths mean any pairing of them would "
                  "be invented");
      return std::nullopt;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
      auto first = parse_label(a[k]);
      if (!first) return std::nullopt;
      auto second = parse_label(b[k]);
      if (!second) return std::nullopt;
      // The smaller column goes first, so a term given as (A, B) and one given as (B, A) share one
      // key. If both appear, the later value replaces the earlier.
      auto key = *second < *first ? std::pair(*second, *first) : std::pair(*first, *second);
      out.param_pair_cross.insert_or_assign(key, v[k]);
    }
  }
  // Lists that are given but empty pass the size checks (6 * 0 is 0) and end here as a row without
  // terms, the same as None.
  if (out.state_param_cross.empty() && out.param_pair_cross.empty()) {
    return std::optional<tarsel::WideCrossCovariance>();
  }
  return std::optional(std::move(out));
}

// Follows what srp_params_at reads: without flags, or with no flag set in the first n rows, the
// value columns are never touched, so their lengths are not checked.
bool SrpColumns::check(std::size_t n) const {
  if (!has_srp) return true;
  if (!check_rows("has_srp", has_srp->size(), n)) return false;
  if (!any_set(*has_srp, n)) return true;
  return check_optional_rows("srp_amrat", amrat, n) && check_optional_rows("srp_cr", cr, n) &&
         check_optional_rows("srp_amrat_variance", amrat_variance, n);
}

// None means the row has no radiation-pressure parameters. For a flagged row, a missing amrat or
// cr column reads as 0.0.
std::optional<tarsel::SRPForceParams> srp_params_at(const SrpColumns& c, std::size_t i) {
  if (!c.has_srp || c.has_srp->at(i) == 0) return std::nullopt;
  tarsel::SRPForceParams out;
  out.srp_amrat = c.amrat ? c.amrat->at(i) : 0.0;
  out.srp_cr = c.cr ? c.cr->at(i) : 0.0;
  if (c.amrat_variance) {
    const double variance = c.amrat_variance->at(i);
    // NaN fails the first comparison and infinity the second; in both cases the variance stays
    // unset.
    if (variance > 0.0 && std::isfinite(variance)) out.srp_amrat_variance = variance;
  }
  return out;
}

// Validates the whole batch, then builds the rows in order. The first failing row ends the call
// and the records already built are discarded.
std::optional<std::vector<tarsel::Orbit>> force_inputs_from_arrays(const ForceArrays& x) {
  const std::size_t n = x.epochs.size();
  if (!check_wide_list_lengths(x.wide, n)) return std::nullopt;
  // The five columns count only as a set. If one is missing, the others are neither checked nor
  // read, and each record keeps its default values for these fields.
  const bool all_g = x.ng_alphas && x.ng_r0s && x.ng_ms && x.ng_ns && x.ng_ks;
  // Both the flags and the blocks must be present; this also guards the dereferences of the two
  // optionals further down.
  const bool ng_cov = x.has_non_grav_cov && x.non_grav_cov;
  // Every column a row reads, before the first row.
  if (!check_rows("elements", x.elements.size(), n) || !check_columns("elements", x.elements.dim(1), 6) ||
      !check_rows("has_covariance", x.has_covariance.size(), n) ||
      !check_rows("representations", x.representations.size(), n) || !check_rows("frames", x.frames.size(), n) ||
      !check_rows("origins", x.origins.size(), n) || !check_rows("a1s", x.a1s.size(), n) ||
      !check_rows("a2s", x.a2s.size(), n) || !check_rows("a3s", x.a3s.size(), n)) {
    return std::nullopt;
  }
  // The flag column was checked just above, so scanning n flags is in range. With no flag set, the
  // covariance array is never read and may have any shape.
  if (any_set(x.has_covariance, n) &&
      (!check_rows("covariances", x.covariances.size(), n) ||
       !check_blocks("covariances", x.covariances.dim(1), x.covariances.dim(2), 6))) {
    return std::nullopt;
  }
  if (all_g && (!check_optional_rows("ng_alphas", x.ng_alphas, n) || !check_optional_rows("ng_r0s", x.ng_r0s, n) ||
                !check_optional_rows("ng_ms", x.ng_ms, n) || !check_optional_rows("ng_ns", x.ng_ns, n) ||
                !check_optional_rows("ng_ks", x.ng_ks, n))) {
    return std::nullopt;
  }
  // These two columns do not depend on each other or on the set of five above, so each is checked
  // and applied on its own.
  if (!check_optional_rows("non_grav_dts", x.non_grav_dts, n) ||
      !check_optional_rows("non_grav_dt_variances", x.non_grav_dt_variances, n)) {
    return std::nullopt;
  }
  if (ng_cov) {
    if (!check_rows("has_non_grav_cov", x.has_non_grav_cov->size(), n)) return std::nullopt;
    if (any_set(*x.has_non_grav_cov, n) &&
        (!check_rows("non_grav_cov", x.non_grav_cov->size(), n) ||
         !check_blocks("non_grav_cov", x.non_grav_cov->dim(1), x.non_grav_cov->dim(2), 3))) {
      return std::nullopt;
    }
  }
  if (!x.srp.check(n)) return std::nullopt;

  std::vector<tarsel::Orbit> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tarsel::Orbit orbit;
    tarsel::StateRecord& s = orbit.state;
    for (std::size_t k = 0; k < 6; ++k) s.elements[k] = x.elements.at(i, k);
    if (x.has_covariance.at(i)) {
      // Flattens the leading 6x6 block in row-major order; row 1, column 2 lands at index 8.
      std::array<double, 36> block;
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) block[6 * r + c] = x.covariances.at(i, r, c);
      }
      s.covariance = block;
    }
    // Epoch values are taken as TDB without conversion, so the caller must supply them in that
    // scale.
    s.epoch = tarsel::Epoch{x.epochs.at(i), tarsel::TimeScale::Tdb};
    auto representation = tarsel::Representation::from_code(x.representations.at(i));
    if (!representation) {
      to_py_err(representation.error());
      return std::nullopt;
    }
    s.representation = *representation;
    auto frame = tarsel::Frame::from_code(x.frames.at(i));
    if (!frame) {
      to_py_err(frame.error());
      return std::nullopt;
    }
    s.frame = *frame;
    auto origin = origin_from_naif_id(x.origins.at(i));
    if (!origin) return std::nullopt;
    s.origin = *origin;
    // The outer optional is tested for failure, and the inner one is then stored as it is, empty
    // when the row has no border.
    auto cross = non_grav_cross_at(x.wide.non_grav_cross, i);
    if (!cross) return std::nullopt;
    s.non_grav_cross = *cross;

    tarsel::NonGravParams& g = orbit.non_grav;
    g.a1 = x.a1s.at(i);
    g.a2 = x.a2s.at(i);
    g.a3 = x.a3s.at(i);
    if (all_g) {
      g.ng_alpha = x.ng_alphas->at(i);
      g.ng_r0 = x.ng_r0s->at(i);
      g.ng_m = x.ng_ms->at(i);
      g.ng_n = x.ng_ns->at(i);
      g.ng_k = x.ng_ks->at(i);
    }
    // A NaN or infinite entry leaves the default in place, so a single row can opt out of a column
    // that is present.
    if (x.non_grav_dts && std::isfinite(x.non_grav_dts->at(i))) g.non_grav_dt = x.non_grav_dts->at(i);
    if (x.non_grav_dt_variances) {
      const double variance = x.non_grav_dt_variances->at(i);
      if (variance > 0.0 && std::isfinite(variance)) g.non_grav_dt_variance = variance;
    }
    // Testing ng_cov first keeps the flag column from being dereferenced when it is absent.
    if (ng_cov && x.has_non_grav_cov->at(i)) {
      std::array<double, 9> block;
      for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 3; ++c) block[3 * r + c] = x.non_grav_cov->at(i, r, c);
      }
      g.covariance = block;
    }
    orbit.srp = srp_params_at(x.srp, i);
    auto wide = wide_columns_at(x.wide, i);
    if (!wide) return std::nullopt;
    // The inner optional is moved into the record and stays empty when the row has no wide terms.
    orbit.wide_cross = std::move(*wide);
    out.push_back(std::move(orbit));
  }
  return out;
}

}  // namespace tarsel_py
