/*
 * Builds a single engine orbit from row 0 of a dictionary of NumPy columns. A missing key is told
 * apart from a failed lookup first, and typed array views are built on that, so a failure travels
 * up as an empty optional with the Python exception set. The required columns come first, then the
 * wide lists, whose lengths are checked against the row count. Shapes are checked before a block
 * is copied out of its view, and the optional non-gravitational and srp blocks follow once the
 * state is filled.
 */
#include "od_orbit.hpp"

#include <cmath>

#include "readers.hpp"

namespace tarsel_py {

namespace {

// A borrowed value of the key, null when absent; false on a lookup error.
bool lookup(PyObject* dict, const char* key, PyObject*& out) {
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) return false;
  out = PyDict_GetItemWithError(dict, key_text.get());
  // A null result alone is ambiguous: PyErr_Occurred separates an absent key (true, with out null)
  // from a failed hash or comparison (false). No exception may be pending on entry, or an absent
  // key would read as an error.
  return out != nullptr || !PyErr_Occurred();
}

// A required column: RuntimeError "missing {key}" when absent.
template <class T, int N>
std::optional<ArrayView<T, N>> required(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return std::nullopt;
  if (value == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "missing %s", key);
    return std::nullopt;
  }
  return extract_array<T, N>(value, key);
}

// An optional column: the outer none on error, the inner when absent. A
// present column must hold row 0.
template <class T, int N>
std::optional<std::optional<ArrayView<T, N>>> optional_column(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  if (!lookup(dict, key, value)) return std::nullopt;
  // Absent is an engaged outer optional around an empty inner one. Callers test the outer for an
  // error before they dereference it to test for presence.
  if (value == nullptr) return std::optional<ArrayView<T, N>>();
  auto view = extract_array<T, N>(value, key);
  if (!view || !check_rows(key, view->dim(0), 1)) return std::nullopt;
  return std::optional(*view);
}

// Extra columns are accepted: with k = 6, widths 6 and 8 pass and 5 raises ValueError.
bool check_columns(const char* key, std::size_t columns, std::size_t k) {
  if (columns >= k) return true;
  PyErr_Format(PyExc_ValueError, "'%s' needs at least %zu columns, got %zu", key, k, columns);
  return false;
}

// NaN fails the comparison and isfinite stops infinity, so 0, -1, NaN and infinity give none while
// 1e-6 passes through.
std::optional<double> positive_finite(double value) {
  if (value > 0.0 && std::isfinite(value)) return value;
  return std::nullopt;
}

}  // namespace

std::optional<WideLists> wide_lists_from_dict(PyObject* dict) {
  WideLists lists;
  PyObject* value = nullptr;
  // An absent key succeeds without touching out, so the list stays disengaged; lookup rewrites the
  // shared value before it is tested.
  auto floats = [&](const char* key, std::optional<OptionalFloatLists>& out) {
    if (!lookup(dict, key, value)) return false;
    if (value == nullptr) return true;
    out = extract_optional_float_lists(value, key);
    return out.has_value();
  };
  auto texts = [&](const char* key, std::optional<OptionalTextLists>& out) {
    if (!lookup(dict, key, value)) return false;
    if (value == nullptr) return true;
    out = extract_optional_text_lists(value, key);
    return out.has_value();
  };
  // The short circuit stops at the first failing key, so no further lookup runs with an exception
  // pending.
  if (!floats("non_grav_cross", lists.non_grav_cross) || !texts("wide_columns", lists.wide_columns) ||
      !floats("wide_state", lists.wide_state) || !texts("wide_pair_a", lists.wide_pair_a) ||
      !texts("wide_pair_b", lists.wide_pair_b) || !floats("wide_pair_value", lists.wide_pair_value)) {
    return std::nullopt;
  }
  return lists;
}

std::optional<tarsel::Orbit> orbits_from_dict(PyObject* dict) {
  auto epochs = required<double, 1>(dict, "epochs");
  if (!epochs) return std::nullopt;
  auto elements = required<double, 2>(dict, "elements");
  if (!elements) return std::nullopt;
  auto covariances = required<double, 3>(dict, "covariances");
  if (!covariances) return std::nullopt;
  auto has_covariance = required<bool, 1>(dict, "has_covariance");
  if (!has_covariance) return std::nullopt;
  auto representations = required<std::int32_t, 1>(dict, "representations");
  if (!representations) return std::nullopt;
  auto frames = required<std::int32_t, 1>(dict, "frames");
  if (!frames) return std::nullopt;
  auto origins = required<std::int32_t, 1>(dict, "origins");
  if (!origins) return std::nullopt;
  // The epochs column sets the row count that the wide lists are checked against; the other array
  // columns only have to hold row 0.
  const std::size_t n = epochs->size();
  if (n == 0) {
    PyErr_SetString(PyExc_RuntimeError, "orbit dict is empty");
    return std::nullopt;
  }
  auto wide = wide_lists_from_dict(dict);
  if (!wide || !check_wide_list_lengths(*wide, n)) return std::nullopt;

  // Every column read holds row 0 and is wide enough for its block.
  if (!check_rows("elements", elements->dim(0), 1) || !check_columns("elements", elements->dim(1), 6) ||
      !check_rows("has_covariance", has_covariance->size(), 1) ||
      !check_rows("representations", representations->size(), 1) || !check_rows("frames", frames->size(), 1) ||
      !check_rows("origins", origins->size(), 1)) {
    return std::nullopt;
  }
  tarsel::Orbit orbit;
  auto& state = orbit.state;
  for (std::size_t j = 0; j < 6; ++j) state.elements[j] = elements->at(0, j);
  // The covariance shape is checked only when the flag is set, so a row without a covariance may
  // come with a block of another size, though the column itself is still required.
  if (has_covariance->at(0)) {
    if (!check_rows("covariances", covariances->dim(0), 1) ||
        !check_blocks("covariances", covariances->dim(1), covariances->dim(2), 6)) {
      return std::nullopt;
    }
    std::array<double, 36> block;
    for (std::size_t i = 0; i < 6; ++i) {
      // The block is row-major: element (1, 2) lands at 6 * 1 + 2 = 8.
      for (std::size_t j = 0; j < 6; ++j) block[6 * i + j] = covariances->at(0, i, j);
    }
    state.covariance = block;
  }
  state.epoch = tarsel::Epoch{epochs->at(0), tarsel::TimeScale::Tdb};
  auto representation = tarsel::Representation::from_code(representations->at(0));
  // The comma expression sets the Python exception first and then yields nullopt as the return
  // value.
  if (!representation) return to_py_err(representation.error()), std::nullopt;
  state.representation = *representation;
  auto frame = tarsel::Frame::from_code(frames->at(0));
  if (!frame) return to_py_err(frame.error()), std::nullopt;
  state.frame = *frame;
  auto origin = origin_from_naif_id(origins->at(0));
  if (!origin) return std::nullopt;
  state.origin = *origin;
  auto cross = non_grav_cross_at(wide->non_grav_cross, 0);
  if (!cross) return std::nullopt;
  state.non_grav_cross = *cross;

  auto a1s = optional_column<double, 1>(dict, "a1s");
  // An error in one column passes down the chain as nullopt without reading the next, so the
  // single test of a3s covers the three.
  auto a2s = a1s ? optional_column<double, 1>(dict, "a2s") : std::nullopt;
  auto a3s = a2s ? optional_column<double, 1>(dict, "a3s") : std::nullopt;
  if (!a3s) return std::nullopt;
  // Everything below depends on the three columns being present together: if only a2s is missing,
  // the constants, dt and covariance are not read and the defaults stay, without an error.
  if (*a1s && *a2s && *a3s) {
    auto& ng = orbit.non_grav;
    ng.a1 = (*a1s)->at(0);
    ng.a2 = (*a2s)->at(0);
    ng.a3 = (*a3s)->at(0);
    const char* const constant_keys[] = {"ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks"};
    std::array<std::optional<ArrayView<double, 1>>, 5> constants;
    for (std::size_t k = 0; k < 5; ++k) {
      auto column = optional_column<double, 1>(dict, constant_keys[k]);
      if (!column) return std::nullopt;
      constants[k] = *column;
    }
    // The five constants are taken as a set; a missing ng_ks leaves the other four at their
    // defaults too.
    if (constants[0] && constants[1] && constants[2] && constants[3] && constants[4]) {
      ng.ng_alpha = constants[0]->at(0);
      ng.ng_r0 = constants[1]->at(0);
      ng.ng_m = constants[2]->at(0);
      ng.ng_n = constants[3]->at(0);
      ng.ng_k = constants[4]->at(0);
    }
    auto dts = optional_column<double, 1>(dict, "non_grav_dts");
    if (!dts) return std::nullopt;
    // A NaN or infinite dt counts as no dt rather than as an error.
    if (*dts && std::isfinite((*dts)->at(0))) ng.non_grav_dt = (*dts)->at(0);
    auto dt_variances = optional_column<double, 1>(dict, "non_grav_dt_variances");
    if (!dt_variances) return std::nullopt;
    if (*dt_variances) ng.non_grav_dt_variance = positive_finite((*dt_variances)->at(0));
    auto has_cov = optional_column<bool, 1>(dict, "has_non_grav_cov");
    if (!has_cov) return std::nullopt;
    if (*has_cov && (*has_cov)->at(0)) {
      auto cov = optional_column<double, 3>(dict, "non_grav_cov");
      if (!cov) return std::nullopt;
      // A set flag without the non_grav_cov column leaves the covariance unset and raises nothing.
      if (*cov) {
        if (!check_blocks("non_grav_cov", (*cov)->dim(1), (*cov)->dim(2), 3)) return std::nullopt;
        std::array<double, 9> block;
        for (std::size_t i = 0; i < 3; ++i) {
          for (std::size_t j = 0; j < 3; ++j) block[3 * i + j] = (*cov)->at(0, i, j);
        }
        ng.covariance = block;
      }
    }
  }

  auto has_srp = optional_column<std::uint8_t, 1>(dict, "has_srp");
  if (!has_srp) return std::nullopt;
  if (*has_srp && (*has_srp)->at(0) != 0) {
    tarsel::SRPForceParams srp;
    auto amrat = optional_column<double, 1>(dict, "srp_amrat");
    if (!amrat) return std::nullopt;
    // A missing srp column keeps the default of its field; the flag alone is enough to give the
    // orbit an srp record.
    if (*amrat) srp.srp_amrat = (*amrat)->at(0);
    auto cr = optional_column<double, 1>(dict, "srp_cr");
    if (!cr) return std::nullopt;
    if (*cr) srp.srp_cr = (*cr)->at(0);
    auto variance = optional_column<double, 1>(dict, "srp_amrat_variance");
    if (!variance) return std::nullopt;
    if (*variance) srp.srp_amrat_variance = positive_finite((*variance)->at(0));
    orbit.srp = srp;
  }
  auto wide_cross = wide_columns_at(*wide, 0);
  if (!wide_cross) return std::nullopt;
  orbit.wide_cross = std::move(*wide_cross);
  return orbit;
}

}  // namespace tarsel_py
