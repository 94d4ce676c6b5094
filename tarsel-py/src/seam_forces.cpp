/*
 * Exposes conversions of the binding layer to Python, so that what a dict, array or list turns
 * into can be read back as plain Python values. Each entry matches its fastcall arguments, runs
 * the shared converters and rebuilds the result from dicts, lists and tuples; the echo entries
 * instead pass echo_body to an argument-layer wrapper. Failure travels as a null pointer, a false
 * or an empty optional up to the entry, which returns null. References are held in Ref while a
 * result is being built, so an early return frees the partial object. The only state kept between
 * calls is the class pointer set by set_builtsystem_type.
 */
#include "seam_forces.hpp"

#include <iterator>

#include "arg_layers.hpp"
#include "config_dicts.hpp"
#include "force_inputs.hpp"
#include "seam_args.hpp"
#include "wide_columns.hpp"

namespace tarsel_py::seam {

namespace {

// Takes over the new reference in value, so a freshly built object can be passed straight in.
// Passing a borrowed reference here would release one that the caller does not own.
bool put(PyObject* dict, const char* key, PyObject* value) { return set_item(dict, key, Ref::steal(value)); }

// Returns a new list in array order, and an empty list when n is 0, in which case ids is not read.
PyObject* ids_to_py(const std::int32_t* ids, std::size_t n) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(PyLong_FromLong(ids[i]));
    // PyList_Append takes its own reference, so id still drops its own at the end of each pass.
    // The slots of PyTuple_SET_ITEM work the other way round.
    if (!id || PyList_Append(list.get(), id.get()) != 0) return nullptr;
  }
  return list.release();
}

// The engine record field by field, under the C names; a group is a flat
// "group.field" key.
PyObject* record_to_py(const TarselPropagationConfig& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const TarselUncertaintyMethod& m = r.uncertainty_method;
  const TarselEventsConfig& e = r.events;
  const TarselDiagnosticsConfig& g = r.diagnostics;
  // The && chain stops at the first entry that fails, so no later object is built while an
  // exception is pending. In the "method" tuple the format letters must match the arguments one
  // for one: i an int, d a double, K an unsigned long long. The compiler does not check variadic
  // arguments against them, hence the casts, and the braces in int{m.tag} reject a narrowing type.
  const bool ok =
      put(d.get(), "force_model", PyLong_FromLong(r.force_model)) &&
      put(d.get(), "excluded_perturbers", ids_to_py(r.excluded_perturbers, r.n_excluded_perturbers)) &&
      put(d.get(), "method",
          Py_BuildValue("(idKKiKdddKK)", int{m.tag}, m.sigma_n_sigma,
                        static_cast<unsigned long long>(m.sigma_samples_per_plane),
                        static_cast<unsigned long long>(m.mc_n_samples), int{m.has_mc_seed},
                        static_cast<unsigned long long>(m.mc_seed), m.auto_threshold_first, m.auto_threshold_mixture,
                        m.auto_threshold_ip_skip, static_cast<unsigned long long>(m.auto_gmm_max_depth),
                        static_cast<unsigned long long>(m.auto_gmm_components_per_split))) &&
      put(d.get(), "compute_stm", PyLong_FromLong(r.compute_stm)) &&
      put(d.get(), "frame", PyLong_FromLong(r.frame)) &&
      put(d.get(), "events.close_approaches", PyLong_FromLong(e.close_approaches)) &&
      put(d.get(), "events.impacts", PyLong_FromLong(e.impacts)) &&
      put(d.get(), "events.atmospheric", PyLong_FromLong(e.atmospheric)) &&
      put(d.get(), "events.possible_impacts", PyLong_FromLong(e.possible_impacts)) &&
      put(d.get(), "events.shadow_events", PyLong_FromLong(e.shadow_events)) &&
      put(d.get(), "events.body_filter", ids_to_py(e.body_filter_naif, e.n_body_filter_naif)) &&
      put(d.get(), "events.dense_output", PyLong_FromLong(e.dense_output)) &&
      put(d.get(), "events.dense_output_cadence_days", PyFloat_FromDouble(e.dense_output_cadence_days)) &&
      put(d.get(), "diagnostics.sensitivity", PyLong_FromLong(g.sensitivity)) &&
      put(d.get(), "diagnostics.nonlinearity", PyLong_FromLong(g.nonlinearity)) &&
      put(d.get(), "diagnostics.lyapunov", PyLong_FromLong(g.lyapunov)) &&
      put(d.get(), "diagnostics.keyholes", PyLong_FromLong(g.keyholes)) &&
      put(d.get(), "diagnostics.bifurcations", PyLong_FromLong(g.bifurcations)) &&
      put(d.get(), "diagnostics.sample_stride", PyLong_FromUnsignedLongLong(g.sample_stride)) &&
      put(d.get(), "diagnostics.sensitivity_threshold", PyFloat_FromDouble(g.sensitivity_threshold)) &&
      put(d.get(), "diagnostics.lyapunov_threshold", PyFloat_FromDouble(g.lyapunov_threshold)) &&
      put(d.get(), "diagnostics.nonlinearity_threshold", PyFloat_FromDouble(g.nonlinearity_threshold)) &&
      put(d.get(), "num_threads", PyLong_FromSize_t(r.num_threads)) &&
      put(d.get(), "integrator", PyLong_FromLong(r.integrator)) &&
      put(d.get(), "epsilon", PyFloat_FromDouble(r.epsilon)) &&
      put(d.get(), "dt_initial", PyFloat_FromDouble(r.dt_initial)) &&
      put(d.get(), "dt_min", PyFloat_FromDouble(r.dt_min)) &&
      put(d.get(), "encounter_timescale_divisor", PyFloat_FromDouble(r.encounter_timescale_divisor)) &&
      put(d.get(), "max_steps", PyLong_FromUnsignedLongLong(r.max_steps)) &&
      put(d.get(), "max_dense_steps", PyLong_FromUnsignedLongLong(r.max_dense_steps)) &&
      put(d.get(), "cache_integrator_steps", PyLong_FromLong(r.cache_integrator_steps)) &&
      put(d.get(), "origin_switching", PyLong_FromLong(r.origin_switching)) &&
      put(d.get(), "origin_switching_hysteresis", PyFloat_FromDouble(r.origin_switching_hysteresis)) &&
      put(d.get(), "ephemeris_overlap_policy", PyLong_FromLong(r.ephemeris_overlap_policy));
  // The dict is dropped whole on failure; a caller does not see one with only some of the keys.
  if (!ok) return nullptr;
  return d.release();
}

}  // namespace

// The ephemeris starting record with the dict applied, read back through
// the engine record.
PyObject* propagation_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Declares a and returns null at once when matching fails, so a[0] can be read from here on.
  SEAM_ARGS("propagation_config", "config")
  if (!dict_argument(a[0], "config")) return nullptr;
  // The defaults have to be in place before the dict is read, since the call below modifies this
  // same object.
  tarsel::PropagationConfig config = ephemeris_propagation_defaults();
  if (!propagation_config_from_dict(config, a[0])) return nullptr;
  // The object returned by to_c() lives until the end of this statement, and record_to_py copies
  // the id arrays into Python lists within it. Keeping only the record for later use could leave
  // its id pointers without the storage behind them.
  return record_to_py(config.to_c().record);
}

// (propagation record, light-time iterations, tolerance, compute_diagnostics)
PyObject* ephemeris_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("ephemeris_config", "config")
  if (!dict_argument(a[0], "config")) return nullptr;
  // The result tests false on failure, and that has to be checked before config is dereferenced
  // below.
  auto config = ephemeris_config_from_dict(a[0]);
  if (!config) return nullptr;
  // Held in a local because three of its fields are read in the return statement; the propagation
  // part is converted separately for record_to_py.
  const auto converted = config->to_c();
  Ref record = Ref::steal(record_to_py(config->propagation.to_c().record));
  if (!record) return nullptr;
  // The O format adds a reference of its own, so record can release its reference normally and the
  // borrowed Py_True or Py_False needs no extra handling.
  return Py_BuildValue("(OKdO)", record.get(),
                       static_cast<unsigned long long>(converted.record.max_light_time_iterations),
                       converted.record.light_time_tolerance_days,
                       converted.record.compute_diagnostics != 0 ? Py_True : Py_False);
}

namespace {

PyObject* column_to_py(const tarsel::ParamColumn& c) {
  return Py_BuildValue("(iIII)", static_cast<int>(c.kind), c.index, c.segment, c.axis);
}

// (state columns as [(column, six values)], pairs as [(a, b, value)]) or None.
PyObject* wide_to_py(const std::optional<tarsel::WideCrossCovariance>& wide) {
  // An absent value gives None, whereas a present one with no entries gives ([], []), so the two
  // cases stay distinct in Python.
  if (!wide) Py_RETURN_NONE;
  Ref state = Ref::steal(PyList_New(0));
  Ref pairs = Ref::steal(PyList_New(0));
  if (!state || !pairs) return nullptr;
  for (const auto& [column, v] : wide->state_param_cross) {
    Ref key = Ref::steal(column_to_py(column));
    if (!key) return nullptr;
    // The inner parentheses in the format nest the six values in a tuple of their own: (column,
    // (v0, v1, v2, v3, v4, v5)).
    Ref item = Ref::steal(Py_BuildValue("(O(dddddd))", key.get(), v[0], v[1], v[2], v[3], v[4], v[5]));
    if (!item || PyList_Append(state.get(), item.get()) != 0) return nullptr;
  }
  // Each map key is a pair of columns, and both halves are converted before the flat (a, b, value)
  // tuple is made.
  for (const auto& [key, value] : wide->param_pair_cross) {
    Ref a = Ref::steal(column_to_py(key.first));
    Ref b = Ref::steal(column_to_py(key.second));
    if (!a || !b) return nullptr;
    Ref item = Ref::steal(Py_BuildValue("(OOd)", a.get(), b.get(), value));
    if (!item || PyList_Append(pairs.get(), item.get()) != 0) return nullptr;
  }
  return Py_BuildValue("(OO)", state.get(), pairs.get());
}

// Builds a tuple of N floats, with the length taken from the array type.
template <std::size_t N>
PyObject* tuple_of(const std::array<double, N>& values) {
  Ref t = Ref::steal(PyTuple_New(N));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* v = PyFloat_FromDouble(values[i]);
    // The tuple may still have empty slots here. Releasing it in that state is allowed, as tuple
    // deallocation skips null items.
    if (v == nullptr) return nullptr;
    // This steals the reference to v, which is why v is a raw pointer and not a Ref; a Ref would
    // release it a second time.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), v);
  }
  return t.release();
}

// A null result means an error, while an absent array is returned as None, so callers can pass the
// result on without testing the optional.
template <std::size_t N>
PyObject* optional_tuple(const std::optional<std::array<double, N>>& values) {
  if (!values) Py_RETURN_NONE;
  return tuple_of(*values);
}

// Returns a new reference in both cases, as the N format and put require.
PyObject* optional_float(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

// The six wide lists from arguments first..first+5; None or omitted is absent.
bool read_wide(const Arguments& a, std::size_t first, WideLists& out) {
  // The order here must match the order of the six arguments in each entry's own name list,
  // because k indexes both.
  static constexpr const char* names[] = {"non_grav_cross", "wide_columns", "wide_state",
                                          "wide_pair_a",    "wide_pair_b",  "wide_pair_value"};
  for (std::size_t k = 0; k < 6; ++k) {
    // A skipped argument leaves its member of out as the caller initialised it.
    if (!a.given(first + k)) continue;
    PyObject* object = a[first + k];
    // Positions 1, 3 and 4 hold text lists and 0, 2 and 5 hold float lists. With first = 23, for
    // example, k = 3 reads argument 26, wide_pair_a, as text and stores it in out.wide_pair_a.
    const bool text = k == 1 || k == 3 || k == 4;
    if (text) {
      auto lists = extract_optional_text_lists(object, names[k]);
      if (!lists) return false;
      (k == 1 ? out.wide_columns : k == 3 ? out.wide_pair_a : out.wide_pair_b) = std::move(*lists);
    } else {
      auto lists = extract_optional_float_lists(object, names[k]);
      if (!lists) return false;
      (k == 0 ? out.non_grav_cross : k == 2 ? out.wide_state : out.wide_pair_value) = std::move(*lists);
    }
  }
  // Reached also when none of the six was given, so true means that no conversion failed, not that
  // any list was read.
  return true;
}

// An argument that was not given counts as success and leaves out empty; false is kept for one
// that was given but could not be extracted.
template <class T, int N>
bool optional_view(const Arguments& a, std::size_t i, const char* name, std::optional<ArrayView<T, N>>& out) {
  if (!a.given(i)) return true;
  auto view = extract_array<T, N>(a[i], name);
  if (!view) return false;
  out = *view;
  return true;
}

// The counterpart for required arguments. It does not test whether the argument was given, so use
// it only for indexes below the required count of the entry.
template <class T, int N>
bool view(const Arguments& a, std::size_t i, const char* name, ArrayView<T, N>& out) {
  auto v = extract_array<T, N>(a[i], name);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

// The records of a batch, one dict per orbit.
PyObject* force_inputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The first ten names, epochs to a3s, are required. The position of a name in this list is the
  // index used below, so inserting one means renumbering every later view and the start passed to
  // read_wide.
  SEAM_ARGS_REQUIRED("force_inputs", 10, "epochs", "elements", "covariances", "has_covariance", "representations", "frames",
            "origins", "a1s", "a2s", "a3s", "ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks", "non_grav_dts",
            "non_grav_dt_variances", "has_srp", "srp_amrat", "srp_cr", "srp_amrat_variance", "has_non_grav_cov",
            "non_grav_cov", "non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b",
            "wide_pair_value")
  ForceArrays x;
  // Indexes 0 to 9 go through view, 10 to 22 through optional_view, and read_wide takes 23 to 28.
  // The || chain stops at the first failure, so the exception raised by that argument is the one
  // Python sees.
  if (!view(a, 0, "epochs", x.epochs) || !view(a, 1, "elements", x.elements) ||
      !view(a, 2, "covariances", x.covariances) || !view(a, 3, "has_covariance", x.has_covariance) ||
      !view(a, 4, "representations", x.representations) || !view(a, 5, "frames", x.frames) ||
      !view(a, 6, "origins", x.origins) || !view(a, 7, "a1s", x.a1s) || !view(a, 8, "a2s", x.a2s) ||
      !view(a, 9, "a3s", x.a3s) || !optional_view(a, 10, "ng_alphas", x.ng_alphas) ||
      !optional_view(a, 11, "ng_r0s", x.ng_r0s) || !optional_view(a, 12, "ng_ms", x.ng_ms) ||
      !optional_view(a, 13, "ng_ns", x.ng_ns) || !optional_view(a, 14, "ng_ks", x.ng_ks) ||
      !optional_view(a, 15, "non_grav_dts", x.non_grav_dts) ||
      !optional_view(a, 16, "non_grav_dt_variances", x.non_grav_dt_variances) ||
      !optional_view(a, 17, "has_srp", x.srp.has_srp) || !optional_view(a, 18, "srp_amrat", x.srp.amrat) ||
      !optional_view(a, 19, "srp_cr", x.srp.cr) || !optional_view(a, 20, "srp_amrat_variance", x.srp.amrat_variance) ||
      !optional_view(a, 21, "has_non_grav_cov", x.has_non_grav_cov) ||
      !optional_view(a, 22, "non_grav_cov", x.non_grav_cov) || !read_wide(a, 23, x.wide)) {
    return nullptr;
  }
  // Empty on failure; the loop below dereferences it only after that check.
  auto orbits = force_inputs_from_arrays(x);
  if (!orbits) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const tarsel::Orbit& o : *orbits) {
    const tarsel::StateRecord& s = o.state;
    const tarsel::NonGravParams& g = o.non_grav;
    // The N format hands the new reference from optional_float over to the tuple, where O would
    // leak it. If optional_float fails, Py_BuildValue returns null as well, and the check on srp
    // below catches both.
    Ref srp = o.srp ? Ref::steal(Py_BuildValue("(ddN)", o.srp->srp_amrat, o.srp->srp_cr,
                                               optional_float(o.srp->srp_amrat_variance)))
                    : Ref::borrow(Py_None);
    Ref d = Ref::steal(PyDict_New());
    if (!d || !srp) return nullptr;
    // Absent optionals are stored as None, so every dict has the same keys whatever the orbit
    // carries. The srp entry calls set_item directly because it is already owned by a Ref, and
    // going through put would steal the same reference twice.
    const bool ok =
        put(d.get(), "epoch", Py_BuildValue("(di)", s.epoch.mjd, static_cast<int>(s.epoch.scale))) &&
        put(d.get(), "elements", tuple_of(s.elements)) &&
        put(d.get(), "representation", PyLong_FromLong(s.representation.value)) &&
        put(d.get(), "frame", PyLong_FromLong(s.frame.value)) &&
        put(d.get(), "origin", PyLong_FromLongLong(s.origin.naif_id())) &&
        put(d.get(), "covariance", optional_tuple(s.covariance)) &&
        put(d.get(), "non_grav_cross", optional_tuple(s.non_grav_cross)) &&
        put(d.get(), "marsden", Py_BuildValue("(ddd)", g.a1, g.a2, g.a3)) &&
        put(d.get(), "g", Py_BuildValue("(ddddd)", g.ng_alpha, g.ng_r0, g.ng_m, g.ng_n, g.ng_k)) &&
        put(d.get(), "dt", optional_float(g.non_grav_dt)) &&
        put(d.get(), "dt_variance", optional_float(g.non_grav_dt_variance)) &&
        put(d.get(), "non_grav_cov", optional_tuple(g.covariance)) &&
        set_item(d.get(), "srp", std::move(srp)) && put(d.get(), "wide", wide_to_py(o.wide_cross));
    if (!ok || PyList_Append(list.get(), d.get()) != 0) return nullptr;
  }
  return list.release();
}

// The six wide lists checked against n and read row by row:
// [(non_grav_cross, wide)] per row.
PyObject* wide_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only n is required. It is passed explicitly because the row count cannot be taken from lists
  // that may all be left out.
  SEAM_ARGS_REQUIRED("wide_rows", 1, "n", "non_grav_cross", "wide_columns", "wide_state", "wide_pair_a", "wide_pair_b",
            "wide_pair_value")
  auto n = extract_u64(a[0], "n");
  if (!n) return nullptr;
  WideLists lists;
  // The lengths are checked before the loop, which then indexes the lists with every i below n.
  // The wide lists start at argument 1 here.
  if (!read_wide(a, 1, lists) || !check_wide_list_lengths(lists, *n)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < *n; ++i) {
    // There are two levels here: an empty cross means the read failed and ends the call, while a
    // cross holding an empty optional means the row has no value and becomes None.
    auto cross = non_grav_cross_at(lists.non_grav_cross, i);
    if (!cross) return nullptr;
    auto wide = wide_columns_at(lists, i);
    if (!wide) return nullptr;
    // Both builders return new references, which N passes to the tuple without a further count.
    Ref row = Ref::steal(Py_BuildValue("(NN)", optional_tuple(*cross), wide_to_py(*wide)));
    if (!row || PyList_Append(list.get(), row.get()) != 0) return nullptr;
  }
  return list.release();
}

// The six wide lists read row by row, as the propagation family reads them,
// and written back by the output columns under `prefix`: what a result dict
// would carry for the same rows.
PyObject* wide_rewrite(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Two names are required here, so the wide lists start at argument 2, not 1 as in wide_rows.
  SEAM_ARGS_REQUIRED("wide_rewrite", 2, "n", "prefix", "non_grav_cross", "wide_columns", "wide_state", "wide_pair_a",
                     "wide_pair_b", "wide_pair_value")
  auto n = extract_u64(a[0], "n");
  if (!n) return nullptr;
  auto prefix = extract_text(a[1], "prefix");
  if (!prefix) return nullptr;
  WideLists lists;
  if (!read_wide(a, 2, lists) || !check_wide_list_lengths(lists, *n)) return nullptr;
  WideColumns columns = WideColumns::with_capacity(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto cross = non_grav_cross_at(lists.non_grav_cross, i);
    if (!cross) return nullptr;
    auto wide = wide_columns_at(lists, i);
    if (!wide) return nullptr;
    // Runs once for each row, also when a row has no cross or wide value, so the columns are
    // filled in input order from n pushes.
    columns.push_row(*cross, *wide);
  }
  Ref dict = Ref::steal(PyDict_New());
  // The columns are given up to write_into, so this must follow the last push_row and columns must
  // not be used afterwards. The test on dict comes first so that nothing is written through a null
  // pointer.
  if (!dict || !std::move(columns).write_into(dict.get(), *prefix)) return nullptr;
  return dict.release();
}

namespace {

// str_lossy already returns a Ref, so its result is not wrapped in Ref::steal as the raw pointers
// elsewhere are.
PyObject* texts_to_py(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& text : texts) {
    Ref item = str_lossy(text);
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// item_fn must return a new reference, or null with an exception set: the result is stolen, and a
// null ends the whole conversion.
template <class T, class F>
PyObject* list_to_py(const std::vector<T>& values, F&& item_fn) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& v : values) {
    Ref item = Ref::steal(item_fn(v));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// Returns a new reference for whichever alternative the value holds. Give a new alternative of
// ArgValue its own exact overload, since implicit conversion between the numeric types could
// otherwise select a neighbouring one.
PyObject* value_to_py(const ArgValue& value) {
  struct Visitor {
    PyObject* operator()(const std::monostate&) const { Py_RETURN_NONE; }
    // The variant keeps its own reference, so the caller gets an additional one.
    PyObject* operator()(const Ref& object) const { return Py_NewRef(object.get()); }
    PyObject* operator()(double v) const { return PyFloat_FromDouble(v); }
    PyObject* operator()(std::uint64_t v) const { return PyLong_FromUnsignedLongLong(v); }
    PyObject* operator()(std::int32_t v) const { return PyLong_FromLong(v); }
    PyObject* operator()(const std::vector<std::string>& v) const { return texts_to_py(v); }
    PyObject* operator()(const std::vector<double>& v) const {
      return list_to_py(v, [](double x) { return PyFloat_FromDouble(x); });
    }
    PyObject* operator()(const std::vector<std::uint64_t>& v) const {
      return list_to_py(v, [](std::uint64_t x) { return PyLong_FromUnsignedLongLong(x); });
    }
    PyObject* operator()(const std::vector<std::optional<std::uint64_t>>& v) const {
      // An empty element becomes None inside the list, so positions are kept: 3, absent, 5 gives
      // [3, None, 5].
      return list_to_py(v, [](const std::optional<std::uint64_t>& x) -> PyObject* {
        if (!x) Py_RETURN_NONE;
        return PyLong_FromUnsignedLongLong(*x);
      });
    }
    PyObject* operator()(const std::vector<std::int32_t>& v) const {
      return list_to_py(v, [](std::int32_t x) { return PyLong_FromLong(x); });
    }
    PyObject* operator()(const OptionalFloatLists& v) const {
      // Captures this to reuse the overload for a plain vector of doubles on each list that is
      // present.
      return list_to_py(v, [this](const std::optional<std::vector<double>>& x) -> PyObject* {
        if (!x) Py_RETURN_NONE;
        return (*this)(*x);
      });
    }
    PyObject* operator()(const OptionalTextLists& v) const {
      return list_to_py(v, [](const std::optional<std::vector<std::string>>& x) -> PyObject* {
        if (!x) Py_RETURN_NONE;
        return texts_to_py(*x);
      });
    }
    PyObject* operator()(const std::vector<Ref>& v) const {
      // An element may be a null Ref, and Py_NewRef must not be called on null, so such an element
      // is returned as None.
      return list_to_py(v, [](const Ref& x) { return Py_NewRef(x ? x.get() : Py_None); });
    }
    // An exact bool overload keeps flags as True and False; without it a bool would convert to one
    // of the numeric types.
    PyObject* operator()(bool v) const { return Py_NewRef(v ? Py_True : Py_False); }
  };
  return std::visit(Visitor{}, value);
}

// Hands back what the layer converted, as a tuple in table order.
PyObject* echo_body(ConvertedArguments&& converted) {
  // Moving into a local ties the converted values to this call: they are released on every return
  // path, after the tuple has taken its own references.
  ConvertedArguments owned(std::move(converted));
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(owned.values.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < owned.values.size(); ++i) {
    PyObject* item = value_to_py(owned.values[i]);
    if (item == nullptr) return nullptr;
    // Steals item, so it is not released here. If a later value fails, the tuple frees those
    // already stored.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// The class the seam's layers take as BuiltSystem; None leaves none.
PyObject* builtsystem_type = nullptr;
// Returns a borrowed pointer to the stored class. The pointer is null without an exception until
// the first set_builtsystem_type call, but that call stores a value before it installs this
// function as the source.
PyObject* seam_builtsystem_type() {
  if (builtsystem_type == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "the class could not be made");
    return nullptr;
  }
  return builtsystem_type;
}

}  // namespace

// Runs the argument layer with echo_body as its body, so a successful call returns the converted
// arguments as a tuple. The first parameter is unused, as in the other entries here.
PyObject* generate_ephemeris_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return generate_ephemeris_wrapper(args, nargs, kwnames, echo_body);
}

// Works as the echo above, with the argument table of compute_impact_probabilities_wrapper.
PyObject* impact_probabilities_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compute_impact_probabilities_wrapper(args, nargs, kwnames, echo_body);
}

// Works as the echoes above, with the argument table of compute_b_planes_wrapper.
PyObject* b_planes_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return compute_b_planes_wrapper(args, nargs, kwnames, echo_body);
}

// set_builtsystem_type(cls): cls becomes the BuiltSystem class of the
// layers; None makes fetching the class fail.
PyObject* set_builtsystem_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The argument is borrowed, so a new reference is taken to keep the class alive after the call.
  // Py_XSETREF accepts the initial null and stores the new pointer before releasing the old one,
  // so code run by that release already sees the new class.
  SEAM_ARGS("set_builtsystem_type", "cls")
  Py_XSETREF(builtsystem_type, Py_NewRef(a[0]));
  // Installed after the pointer is stored, so the source does not run with nothing set. Later
  // calls install the same function again, and only the stored class changes.
  tarsel_py::set_builtsystem_type_source(seam_builtsystem_type);
  Py_RETURN_NONE;
}

}  // namespace tarsel_py::seam
