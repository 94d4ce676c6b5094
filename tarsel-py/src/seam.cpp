// A test-only extension, _tarsel_seam: the module's internal conversions
// whose callers come later or that no module function reaches with every
// input, exposed as functions so the Python tests can drive them directly.
// It shares the module's sources and is never installed.
#define TARSEL_PY_IMPORTS_ARRAY
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "binding.hpp"
#include "engine_rows.hpp"
#include "od_seam.hpp"
#include "orbit_dict.hpp"
#include "readers.hpp"
#include "result_memory.hpp"
#include "seam_wide.hpp"
#include "set_items.hpp"
#include "arg_layers.hpp"
#include "seam_args.hpp"
#include "seam_forces.hpp"

namespace tarsel_py {

namespace {

// A CallError from (message, code), raised through to_py_err or
// to_py_err_guarded.
template <PyObject* (*Map)(const tarsel::CallError&)>
PyObject* raise_call_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"message", "code"};
  Arguments a("raise_call_error", names, 2);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  // Each extractor returns an empty optional when it fails, with the Python exception already set,
  // so returning null is enough to hand the error on. The same pattern runs through the functions
  // below.
  auto message = extract_text(a[0], "message");
  if (!message) return nullptr;
  auto code = extract_i32(a[1], "code");
  if (!code) return nullptr;
  tarsel::CallError error{*message, {"unused.bsp"}, *code};
  // Map is a template argument, so the two table entries built from this body are separate plain
  // functions that differ in just this call.
  return Map(error);
}

// Raises the panic exception, or a C++ exception through the guarded entry:
// "panic", "bad_alloc", "runtime_error" or "unknown".
PyObject* fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"kind"};
  Arguments a("fault", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto kind = extract_text(a[0], "kind");
  if (!kind) return nullptr;
  // These throws leave the function as C++ exceptions and unwind into guarded(), which entry()
  // wraps around each function of the table. Any other kind text gets an ordinary ValueError.
  if (*kind == "bad_alloc") throw std::bad_alloc();
  if (*kind == "runtime_error") throw std::runtime_error("a fault inside the body");
  // An int is not derived from std::exception, so a catch of std::exception does not match it;
  // only a catch-all handler does.
  if (*kind == "unknown") throw 42;
  PyErr_SetString(PyExc_ValueError, "kind must be bad_alloc, runtime_error or unknown");
  return nullptr;
}

// ---- small conversions for the seam's own arguments and results ----------

std::optional<std::vector<double>> doubles_of(PyObject* object, const char* name) {
  // PySequence_Fast takes its second argument as the message of the TypeError for a non-iterable,
  // so the error text is the bare argument name. A list or tuple comes back as itself, any other
  // iterable as a new list. The items read below are borrowed from `fast`, which therefore has to
  // live through the loop.
  Ref fast = Ref::steal(PySequence_Fast(object, name));
  if (!fast) return std::nullopt;
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto v = extract_double(PySequence_Fast_GET_ITEM(fast.get(), i), name);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  // An empty sequence ends here with an empty vector, which callers can tell from the empty
  // optional that means failure.
  return out;
}

// The unsigned counterpart of doubles_of, kept apart so that counts and depths go through
// extract_u64 and do not pass through a double, which holds whole numbers exactly only up to 2^53.
std::optional<std::vector<std::uint64_t>> u64s_of(PyObject* object, const char* name) {
  Ref fast = Ref::steal(PySequence_Fast(object, name));
  if (!fast) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    auto v = extract_u64(PySequence_Fast_GET_ITEM(fast.get(), i), name);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Both paths return a new reference, None included, so a caller may steal the result without
// asking which one it got. The unsigned conversion keeps values from 2^63 upwards positive.
PyObject* optional_u64(const std::optional<std::uint64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// (variant name, its fields in declaration order)
PyObject* method_to_py(const tarsel::UncertaintyMethod& method) {
  // One overload for each alternative and no generic fallback: an alternative added to the variant
  // without an overload here stops std::visit from compiling. The inner parentheses of the formats
  // make the second element a tuple even for a method with no fields, so FirstOrder gives
  // ("FirstOrder", ()).
  struct Visitor {
    PyObject* operator()(const tarsel::FirstOrder&) const { return Py_BuildValue("(s())", "FirstOrder"); }
    PyObject* operator()(const tarsel::SecondOrder&) const { return Py_BuildValue("(s())", "SecondOrder"); }
    PyObject* operator()(const tarsel::SigmaPoint& m) const {
      // Py_BuildValue is variadic and cannot convert its arguments, so the type passed has to be
      // exactly the one the format letter names: K reads an unsigned long long, which
      // std::uint64_t need not be.
      return Py_BuildValue("(s(dK))", "SigmaPoint", m.n_sigma, static_cast<unsigned long long>(m.samples_per_plane));
    }
    PyObject* operator()(const tarsel::MonteCarlo& m) const {
      // The O format adds its own reference and `seed` drops the one it holds at return. Should
      // the conversion fail, Py_BuildValue sees the null, returns null itself and leaves the
      // exception that is already set.
      Ref seed = Ref::steal(optional_u64(m.seed));
      return Py_BuildValue("(s(KO))", "MonteCarlo", static_cast<unsigned long long>(m.n_samples), seed.get());
    }
    PyObject* operator()(const tarsel::Auto& m) const {
      return Py_BuildValue("(s(dddKK))", "Auto", m.threshold_first, m.threshold_mixture, m.threshold_ip_skip,
                           static_cast<unsigned long long>(m.gmm_max_depth),
                           static_cast<unsigned long long>(m.gmm_components_per_split));
    }
    PyObject* operator()(const tarsel::GaussianMixture& m) const {
      return Py_BuildValue("(s(dKK))", "GaussianMixture", m.threshold, static_cast<unsigned long long>(m.max_depth),
                           static_cast<unsigned long long>(m.components_per_split));
    }
  };
  return std::visit(Visitor{}, method);
}

PyObject* bodies_to_py(const std::vector<tarsel::Body>& bodies) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const tarsel::Body& body : bodies) {
    Ref id = Ref::steal(PyLong_FromLongLong(body.naif_id()));
    // PyList_Append takes its own reference, so `id` can release its one on each pass. On failure
    // the partly filled list is freed when `list` goes out of scope.
    if (!id || PyList_Append(list.get(), id.get()) != 0) return nullptr;
  }
  return list.release();
}

// Serves integer columns as well as doubles: floating T becomes Python floats, any other T Python
// ints. The integers go through a signed long long, which holds the 8-bit flags and 32-bit tags
// passed here; unsigned values from 2^63 would not fit.
template <class T>
PyObject* doubles_to_py(const std::vector<T>& values) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& v : values) {
    // The condition is a compile-time constant, but both branches are still compiled for every T,
    // hence the explicit casts. A flag of 1 comes out as the int 1, a double of 1.0 as the float
    // 1.0.
    Ref item = Ref::steal(std::is_floating_point_v<T> ? PyFloat_FromDouble(static_cast<double>(v))
                                                      : PyLong_FromLongLong(static_cast<long long>(v)));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* seam_parse_orbit_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("parse_orbit_index", "text")
  auto text = extract_text(a[0], "text");
  if (!text) return nullptr;
  // A text that is not an orbit label is a normal result and gives None; just an argument that
  // cannot be read as text raises.
  return optional_u64(parse_orbit_index(*text));
}

PyObject* seam_bodies(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("bodies", "kind", "ids")
  auto kind = extract_text(a[0], "kind");
  if (!kind) return nullptr;
  // The tag extractor is used for the ids too, because it yields the vector of 32-bit integers
  // that the three body readers take.
  auto ids = extract_method_tags(a[1]);
  if (!ids) return nullptr;
  std::optional<std::vector<tarsel::Body>> bodies;
  // Two kinds are matched by name and any other text selects the body filter, so a misspelt kind
  // does not raise here.
  if (*kind == "origin") {
    bodies = origins_from_ids(*ids);
  } else if (*kind == "excluded_perturbers") {
    bodies = excluded_perturbers_from_list(*ids);
  } else {
    bodies = body_filter_from_list(*ids);
  }
  if (!bodies) return nullptr;
  return bodies_to_py(*bodies);
}

PyObject* seam_method_from_tag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("uncertainty_method_from_tag", "tag", "knobs")
  auto tag = extract_i32(a[0], "tag");
  if (!tag) return nullptr;
  Ref fast = Ref::steal(PySequence_Fast(a[1], "knobs"));
  if (!fast) return nullptr;
  // The size is checked before any access because PySequence_Fast_GET_ITEM does no bounds check.
  // The twelve positions follow the field order of MethodKnobs, from sigma_n_sigma at 0 to
  // auto_gmm_components_per_split at 11.
  if (PySequence_Fast_GET_SIZE(fast.get()) != 12) {
    PyErr_SetString(PyExc_ValueError, "twelve knobs");
    return nullptr;
  }
  auto item = [&](int i) { return PySequence_Fast_GET_ITEM(fast.get(), i); };
  MethodKnobs k;
  // Writes the field only when the conversion succeeds and reports that as a bool, so the reads
  // can be chained with || below; `u` does the same for the integer knobs.
  auto d = [&](int i, double& out) {
    auto v = extract_double(item(i), "knob");
    if (v) out = *v;
    return v.has_value();
  };
  auto u = [&](int i, std::uint64_t& out) {
    auto v = extract_u64(item(i), "knob");
    if (v) out = *v;
    return v.has_value();
  };
  std::uint64_t seed = 0;
  // Position 3 is the one knob that may be None. It is noted separately because a seed of 0 is a
  // real seed and must stay distinct from no seed.
  const bool has_seed = item(3) != Py_None;
  // The chain stops at the first knob that fails, so no further conversion runs with an exception
  // pending. When the seed is None, position 3 is skipped and the chain goes on with position 4.
  if (!d(0, k.sigma_n_sigma) || !u(1, k.sigma_samples_per_plane) || !u(2, k.mc_n_samples) ||
      (has_seed && !u(3, seed)) || !d(4, k.gm_threshold) || !u(5, k.gm_max_depth) ||
      !u(6, k.gm_components_per_split) || !d(7, k.auto_threshold_first) || !d(8, k.auto_threshold_mixture) ||
      !d(9, k.auto_threshold_ip_skip) || !u(10, k.auto_gmm_max_depth) || !u(11, k.auto_gmm_components_per_split)) {
    return nullptr;
  }
  // Set only when a seed was given; otherwise mc_seed keeps its empty default, and a MonteCarlo
  // method that carries it on shows None in the result.
  if (has_seed) k.mc_seed = seed;
  auto method = uncertainty_method_from_tag(*tag, k);
  if (!method) return nullptr;
  return method_to_py(*method);
}

PyObject* seam_methods_from_arrays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("methods_from_arrays", "method_tags", "method_sigma_n_sigma", "method_sigma_samples_per_plane",
            "method_mc_n_samples", "method_mc_seed", "method_gm_threshold", "method_gm_max_depth",
            "method_gm_components_per_split", "method_auto_threshold_first", "method_auto_threshold_mixture",
            "method_auto_threshold_ip_skip", "method_auto_gmm_max_depth", "method_auto_gmm_components_per_split")
  auto tags = extract_method_tags(a[0]);
  if (!tags) return nullptr;
  MethodKnobLists k;
  // The seed list has its own extractor because its entries may be None, which u64s_of has no way
  // to represent. That is why index 4 does not appear in the chain below.
  auto seeds = extract_method_mc_seed(a[4]);
  if (!seeds) return nullptr;
  k.mc_seed = std::move(*seeds);
  // Reads argument i under its own name from the argument table, so an error points at the list
  // that caused it. The output vector is replaced only after the whole list has been converted.
  auto dl = [&](int i, std::vector<double>& out) {
    auto v = doubles_of(a[i], names[i]);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  auto ul = [&](int i, std::vector<std::uint64_t>& out) {
    auto v = u64s_of(a[i], names[i]);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  // Indices are one higher than in the twelve-knob form, because argument 0 holds the tags:
  // sigma_n_sigma is 0 there and 1 here, gm_threshold 4 there and 5 here. An index out of step
  // would still compile and put one knob's values into another's list.
  if (!dl(1, k.sigma_n_sigma) || !ul(2, k.sigma_samples_per_plane) || !ul(3, k.mc_n_samples) ||
      !dl(5, k.gm_threshold) || !ul(6, k.gm_max_depth) || !ul(7, k.gm_components_per_split) ||
      !dl(8, k.auto_threshold_first) || !dl(9, k.auto_threshold_mixture) || !dl(10, k.auto_threshold_ip_skip) ||
      !ul(11, k.auto_gmm_max_depth) || !ul(12, k.auto_gmm_components_per_split)) {
    return nullptr;
  }
  // The lists are passed on as read, with no comparison of their lengths against the tags at this
  // level.
  auto methods = methods_from_arrays(*tags, k);
  if (!methods) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // The output keeps the order of the returned methods, each in the (name, fields) form that
  // uncertainty_method_from_tag gives for a single one.
  for (const auto& method : *methods) {
    Ref item = Ref::steal(method_to_py(method));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* seam_read_column(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("read_column", "reader", "dict", "key", "n")
  auto reader = extract_text(a[0], "reader");
  if (!reader) return nullptr;
  auto key = extract_text(a[2], "key");
  if (!key) return nullptr;
  auto n = extract_u64(a[3], "n");
  if (!n) return nullptr;
  // This reader takes no key and yields 8-bit flags, so it needs its own branch and comes back as
  // ints. The key argument is still read above and has to be a text even though it is not used
  // here.
  if (*reader == "srp_flags_column") {
    auto column = srp_flags_column(a[1], *n);
    if (!column) return nullptr;
    return doubles_to_py(*column);
  }
  // Only the exact name read_column_checked picks the first reader; any other text picks the orbit
  // reader. The two can be told apart by leaving the key out of the dictionary, which is where
  // their fill values differ.
  auto column = *reader == "read_column_checked" ? read_column_checked(a[1], key->c_str(), *n)
                                                 : read_orbit_column_checked(a[1], key->c_str(), *n);
  if (!column) return nullptr;
  return doubles_to_py(*column);
}

PyObject* seam_srp_params_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("srp_params_at", "amrat", "cr", "variance")
  auto amrat = doubles_of(a[0], "amrat");
  // Each column is converted only if the one before it succeeded, so the first exception is not
  // overlaid by a second conversion. Testing `variance` afterwards covers all three.
  auto cr = amrat ? doubles_of(a[1], "cr") : std::nullopt;
  auto variance = cr ? doubles_of(a[2], "variance") : std::nullopt;
  if (!variance) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < amrat->size(); ++i) {
    // The row reader is a template that needs no more than operator[] of its columns, so plain
    // vectors stand where other callers can pass DictColumn views. A variance of 0.04 comes back
    // as 0.04; 0, -1, NaN and infinity leave the field empty and give None.
    const tarsel::SRPForceParams p = orbit_dict_srp_params_at(*amrat, *cr, *variance, i);
    Ref v = p.srp_amrat_variance ? Ref::steal(PyFloat_FromDouble(*p.srp_amrat_variance)) : Ref::borrow(Py_None);
    Ref item = Ref::steal(Py_BuildValue("(ddO)", p.srp_amrat, p.srp_cr, v.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* seam_phot_covariance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("phot_covariance_at", "has_phot_covariance", "phot_covariance", "n")
  auto n = extract_u64(a[2], "n");
  if (!n) return nullptr;
  // The shapes are checked once, for all n rows, before the loop, so at(i) in the loop has no
  // error to report: its empty optional is a row without a covariance.
  auto columns = PhotCovariance::check(a[0], a[1], *n);
  if (!columns) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < *n; ++i) {
    auto block = columns->at(i);
    // A present 3x3 block is returned as one flat list of nine floats, a row without one as None,
    // so the list has n entries either way.
    Ref item = block ? Ref::steal(doubles_to_py(std::vector<double>(block->begin(), block->end())))
                     : Ref::borrow(Py_None);
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

PyObject* seam_check_aligned(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("check_aligned_with_kinds", "name", "entries", "kinds")
  auto name = extract_text(a[0], "name");
  // The empty optional is handed down the chain: if `name` or `entries` fails, `kinds` is empty as
  // well, and the single test below is enough to return with the first exception.
  auto entries = name ? extract_u64(a[1], "entries") : std::nullopt;
  auto kinds = entries ? extract_u64(a[2], "kinds") : std::nullopt;
  if (!kinds) return nullptr;
  // The check has no value to return, so success shows as None and a mismatch as the exception it
  // sets.
  if (!check_aligned_with_kinds(name->c_str(), *entries, *kinds)) return nullptr;
  Py_RETURN_NONE;
}

// One named extractor by its argument name, its result in Python form.
PyObject* seam_extract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"name", "value"};
  // The count of 1 makes just the name required. A call without `value` therefore gets past
  // match(), and the extractors can be driven with an omitted argument as well as with None.
  Arguments a("extract", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto name = extract_text(a[0], "name");
  if (!name) return nullptr;
  PyObject* value = a[1];  // null when omitted
  if (*name == "method_mc_seed") {
    auto seeds = extract_method_mc_seed(value);
    if (!seeds) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& seed : *seeds) {
      Ref item = Ref::steal(optional_u64(seed));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  }
  if (*name == "method_tags") {
    auto tags = extract_method_tags(value);
    if (!tags) return nullptr;
    return doubles_to_py(*tags);
  }
  if (*name == "obs_codes") {
    auto codes = extract_obs_codes(value);
    if (!codes) return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    for (const auto& code : *codes) {
      // str_lossy returns a Ref already, unlike the raw pointers from the C API elsewhere in this
      // function, so nothing is stolen here.
      Ref item = str_lossy(code);
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  }
  if (*name == "uncertainty_method") {
    auto method = extract_uncertainty_method(value);
    if (!method) return nullptr;
    return PyLong_FromLong(*method);
  }
  if (*name == "thrust_arcs") {
    auto arcs = extract_thrust_arcs(value);
    if (!arcs) return nullptr;
    // There are two layers of optional: the outer one empty means failure with an exception set,
    // the inner one empty means the argument stood for no arcs. Testing them in the other order
    // would dereference an empty optional.
    if (!*arcs) Py_RETURN_NONE;
    Ref list = Ref::steal(PyList_New(0));
    for (const Ref& arc : **arcs) {
      // A null Ref stands for an entry that was None, so it is turned back into None;
      // PyList_Append does not accept a null item.
      if (PyList_Append(list.get(), arc ? arc.get() : Py_None) != 0) return nullptr;
    }
    return list.release();
  }
  // Reached by any name not matched above, not just by the thread count's own. As with the arcs,
  // the outer optional is the error and the inner one the None.
  auto threads = extract_num_threads(value);
  if (!threads) return nullptr;
  return optional_u64(*threads);
}

// An orbit dictionary read into owned orbits and written back.
// Row arrays made and dropped in groups, each a list of byte counts whose
// arrays are made in order, held together and then dropped; the length of
// the kept mapping after each group.
PyObject* seam_kept_row_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"groups"};
  Arguments a("kept_row_bytes", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  Ref groups = Ref::steal(PySequence_Fast(a[0], "groups"));
  if (!groups) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  // Each group is a sequence of its own. For [[100, 200], [300]] the first pass makes two arrays
  // and the second one, and the result has two entries.
  for (Py_ssize_t g = 0; g < PySequence_Fast_GET_SIZE(groups.get()); ++g) {
    auto sizes = u64s_of(PySequence_Fast_GET_ITEM(groups.get(), g), "groups");
    if (!sizes) return nullptr;
    {
      // The braces matter: all arrays of the group are alive together until the closing one, where
      // they are destroyed. Without this scope they would still be held when kept_bytes() is read
      // below, and the figure would not show what dropping them left behind.
      std::vector<EngineRows<unsigned char>> held;
      for (std::uint64_t bytes : *sizes) held.emplace_back(static_cast<std::size_t>(bytes));
    }
    Ref kept = Ref::steal(PyLong_FromSize_t(row_memory::kept_bytes()));
    if (!kept || PyList_Append(out.get(), kept.get()) != 0) return nullptr;
  }
  return out.release();
}

// The figures of the kept result memory an array's data came from, as a
// dict, or None when its data is not from it.
PyObject* seam_result_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("result_memory", "array")
  const auto figures = result_memory::figures_of(a[0]);
  // None covers an object that is not an array as well as an array whose memory has another
  // handler; neither raises.
  if (!figures) Py_RETURN_NONE;
  // The n format reads a Py_ssize_t, so the size_t figures are cast to that type before they enter
  // the variadic call.
  return Py_BuildValue("{s:n,s:n,s:n}", "kept_bytes", static_cast<Py_ssize_t>(figures->kept_bytes), "kept_blocks",
                       static_cast<Py_ssize_t>(figures->kept_blocks), "live_blocks",
                       static_cast<Py_ssize_t>(figures->live_blocks));
}

// A new uint8 array of `size` bytes, uninitialised, its data taken as a
// result column's is.
PyObject* seam_pooled_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("pooled_bytes", "size")
  const Py_ssize_t size = PyLong_AsSsize_t(a[0]);
  // PyLong_AsSsize_t returns -1 both for an error and for a genuine -1, so the pending exception
  // decides. A genuine -1 goes on to NumPy, which refuses negative dimensions.
  if (size == -1 && PyErr_Occurred()) return nullptr;
  // The guard has to exist before the array is made and stays until the function returns, when its
  // destructor puts the earlier handler back. The array keeps the handler it was made with, so its
  // data is still freed through the pool later.
  PooledArrays pooled;
  if (!pooled.active()) return nullptr;
  npy_intp dims[] = {size};
  // With one byte per element the size is the allocation itself: 131071 bytes fall under kPoolFrom
  // and come from malloc, 131072 are the first to take a mapped block. EMPTY leaves the contents
  // as they are, so a reused block can show bytes of an earlier array.
  return PyArray_EMPTY(1, dims, NPY_UINT8, 0);
}

PyObject* seam_orbit_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("orbit_roundtrip", "batch")
  if (!dict_argument(a[0], "batch")) return nullptr;
  auto batch = orbit_batch_from_dict(a[0]);
  if (!batch) return nullptr;
  return orbits_to_dict(*batch);
}

// The rows of an ephemeris dictionary as tuples of their fields: orbit id,
// obs code, epoch and its scale code, then the eighteen values, then
// whether either covariance is present and the aberrated state.
PyObject* seam_ephemeris_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("ephemeris_rows_from_dict", "entries")
  if (!dict_argument(a[0], "entries")) return nullptr;
  auto rows = ephemeris_rows_from_dict(a[0]);
  if (!rows) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const tarsel::EphemerisRow& r : *rows) {
    // The values are told apart by position alone, ra at 0 up to sky_rate at 17, so a field added
    // or moved here shifts what the Python side reads.
    Ref values = Ref::steal(doubles_to_py(std::vector<double>{
        r.ra, r.dec, r.rho, r.vrho, r.vra, r.vdec, r.light_time, r.phase_angle, r.elongation,
        r.heliocentric_distance, r.mag, r.mag_sigma, r.zenith_angle, r.azimuth, r.hour_angle, r.lunar_elongation,
        r.position_angle, r.sky_rate}));
    Ref aberrated = Ref::steal(doubles_to_py(std::vector<double>(r.aberrated_state.begin(), r.aberrated_state.end())));
    if (!values || !aberrated) return nullptr;
    // N hands the released string references over to the tuple, while O adds a reference and
    // leaves the Refs to drop theirs. Using O for the released strings would leak one reference
    // per row.
    Ref item = Ref::steal(Py_BuildValue("(NNdiOOO)", str_lossy(r.orbit_id).release(), str_lossy(r.obs_code).release(),
                                        r.epoch.mjd, static_cast<int>(r.epoch.scale), values.get(),
                                        (r.covariance || r.aberrated_covariance) ? Py_True : Py_False,
                                        aberrated.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// The rows of an events dictionary as tuples: event type, orbit id, object
// id, epoch, body NAIF id or None, the thirty values in record order,
// periapsis count or None, and the two kind codes (255 for none).
PyObject* seam_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("events_from_dict", "events")
  if (!dict_argument(a[0], "events")) return nullptr;
  auto rows = events_from_dict(a[0]);
  if (!rows) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const tarsel::EventRow& r : *rows) {
    // As with the ephemeris rows, position is the only label: distance_au is 0 and threshold_above
    // 29. The optional and integer fields are kept out of this list, since it turns whatever it
    // holds into floats.
    Ref values = Ref::steal(doubles_to_py(std::vector<double>{
        r.distance_au, r.distance_km, r.relative_velocity_au_day, r.two_body_energy, r.jacobi_constant,
        r.jacobi_constant_sigma, r.jacobi_constant_l1, r.jacobi_constant_l2, r.impact_latitude_deg,
        r.impact_longitude_deg, r.impact_altitude_km, r.shadow_fraction, r.illumination, r.relative_x, r.relative_y,
        r.relative_z, r.relative_vx, r.relative_vy, r.relative_vz, r.effective_radius_au, r.effective_radius_km,
        r.sigma_distance_au, r.ip_linear, r.ip_second_order, r.nonlinearity, r.ip_agm, r.ip_mc, r.kappa,
        r.threshold_below, r.threshold_above}));
    if (!values) return nullptr;
    // A missing body becomes None and not a number, so it cannot be mistaken for an id. None is
    // borrowed because Ref::steal would give up a reference that this code does not own.
    Ref body = r.body ? Ref::steal(PyLong_FromLongLong(r.body->naif_id())) : Ref::borrow(Py_None);
    Ref periapses = r.n_periapses ? Ref::steal(PyLong_FromUnsignedLong(*r.n_periapses)) : Ref::borrow(Py_None);
    if (!body || !periapses) return nullptr;
    Ref item = Ref::steal(Py_BuildValue("(NNNdOOOii)", str_lossy(r.event_type).release(),
                                        str_lossy(r.orbit_id).release(), str_lossy(r.object_id).release(),
                                        r.epoch.mjd, body.get(), values.get(), periapses.get(),
                                        static_cast<int>(r.previous_kind), static_cast<int>(r.resolved_kind)));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// The rows of a residuals dictionary as dicts of their fields.
PyObject* seam_residuals(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("residual_rows_from_dict", "residuals")
  if (!dict_argument(a[0], "residuals")) return nullptr;
  auto rows = residual_rows_from_dict(a[0]);
  if (!rows) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Keeps a missing text apart from an empty one: the first gives None, the second an empty
  // string.
  auto optional_text = [](const std::optional<std::string>& t) {
    return t ? str_lossy(*t) : Ref::borrow(Py_None);
  };
  for (const tarsel::ResidualRow& r : *rows) {
    // Seventeen diagnostics travel as one list in this fixed order, from residual_cov_ra at 0 to
    // along_cross_covariance at 16, which keeps the dictionary below to the fields worth naming.
    Ref extras = Ref::steal(doubles_to_py(std::vector<double>{
        r.residual_cov_ra, r.residual_cov_dec, r.residual_cov_corr, r.rejection_criterion, r.rejection_threshold,
        r.rejection_effective_threshold, r.rejection_information_loss, r.cooks_distance, r.leverage,
        r.fractional_information, r.along_track, r.cross_track, r.along_track_error, r.cross_track_error,
        r.track_position_angle, r.influence_information_loss, r.along_cross_covariance}));
    // Stays None for a row with no radar part; otherwise it is replaced by a tuple of six whose
    // last element is itself None when the variance is missing.
    Ref radar = Ref::borrow(Py_None);
    if (r.radar) {
      Ref variance = r.radar->radar_variance ? Ref::steal(PyFloat_FromDouble(*r.radar->radar_variance))
                                             : Ref::borrow(Py_None);
      radar = Ref::steal(Py_BuildValue("(idddiO)", static_cast<int>(r.radar->radar_kind), r.radar->radar_residual,
                                       r.radar->radar_chi2, r.radar->radar_probability, r.radar->radar_dof,
                                       variance.get()));
    }
    Ref object_id = optional_text(r.object_id);
    Ref ast_cat = optional_text(r.ast_cat);
    if (!extras || !radar || !object_id || !ast_cat) return nullptr;
    // The format has to match the arguments pair by pair: fourteen keys, each followed by a value
    // of the type its letter names. A new field needs its letter in the same place, because the
    // compiler does not check this format against the arguments.
    Ref item = Ref::steal(Py_BuildValue(
        "{s:N,s:O,s:N,s:O,s:d,s:d,s:d,s:d,s:i,s:d,s:O,s:i,s:O,s:O}", "obs_id", str_lossy(r.obs_id).release(),
        "object_id", object_id.get(), "obs_code", str_lossy(r.obs_code).release(), "ast_cat", ast_cat.get(),
        "epoch", r.obs_epoch, "ra", r.ra_residual, "dec", r.dec_residual, "chi2", r.chi2, "dof", r.dof,
        "probability", r.probability, "selected", r.selected ? Py_True : Py_False, "status",
        static_cast<int>(r.rejection_reason), "extras", extras.get(), "radar", radar.get()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// Every set-item helper once, on one new dictionary (or, with fail=True, on
// a frozen mapping that refuses the insertion).
PyObject* seam_set_items(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("set_items", "target")
  PyObject* dict = a[0];
  // The three containers are made without a test of their own and given away with std::move, so
  // they must not be used after the chain below.
  Ref com = Ref::steal(PyList_New(0));
  Ref non_grav = Ref::steal(PyDict_New());
  Ref stts = Ref::steal(PyTuple_New(0));
  // The helpers run in order and the chain stops at the first that fails, leaving earlier
  // insertions in the target. The numbers sit on type limits: 18446744073709551615 is the largest
  // 64-bit unsigned value and 4294967295 the largest 32-bit one. The smallest 32-bit signed value
  // is written as -2147483647 - 1 because 2147483648 alone does not fit an int.
  if (!set_item_com(dict, std::move(com)) || !set_item_non_grav(dict, std::move(non_grav)) ||
      !set_item_stts(dict, std::move(stts)) || !set_item_bytes_none(dict) ||
      !set_item_bytes(dict, 18446744073709551615ull) || !set_item_body(dict, "Earth") ||
      !set_item_candidate_radar_provenance(dict, {{"a", "b"}, {}, {"c"}}) ||
      !set_item_radar_kinds(dict, {"delay", "doppler"}) || !set_item_radar_dofs(dict, {1, std::nullopt, -3}) ||
      !set_item_perturber_origins(dict, {10, 2000433, -2147483647 - 1}) ||
      !set_item_sensitivity_n_params(dict, {0, 4294967295u})) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The interpreter calls table entries from C, and a C++ exception must not unwind through its
// frames, so each call passes through guarded(). F is a template argument and not a captured
// value, which makes each instance a plain function whose address can stand in the table.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return F(self, args, nargs, kwnames); });
}

// METH_FASTCALL with METH_KEYWORDS tells the interpreter to call back with the four-argument
// signature of entry, although the table stores a PyCFunction. The step through void (*)() makes
// the cast between unlike function types explicit and avoids the compiler's warning about it.
#define SEAM(name, fn, sig) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<fn>)), METH_FASTCALL | METH_KEYWORDS, sig}

// The "name(args)\n--\n\n" texts follow CPython's convention for built-in functions, from which
// inspect.signature reads the parameters; a nullptr leaves the function without a docstring. The
// null row at the end marks where the interpreter stops reading, so new entries go above it.
PyMethodDef functions[] = {
    SEAM("to_py_err", raise_call_error<to_py_err>, "to_py_err(message, code)\n--\n\n"),
    SEAM("to_py_err_guarded", raise_call_error<to_py_err_guarded>, "to_py_err_guarded(message, code)\n--\n\n"),
    SEAM("fault", fault, "fault(kind)\n--\n\n"),
    SEAM("parse_orbit_index", seam_parse_orbit_index, "parse_orbit_index(text)\n--\n\n"),
    SEAM("bodies", seam_bodies, "bodies(kind, ids)\n--\n\n"),
    SEAM("uncertainty_method_from_tag", seam_method_from_tag, "uncertainty_method_from_tag(tag, knobs)\n--\n\n"),
    SEAM("methods_from_arrays", seam_methods_from_arrays, nullptr),
    SEAM("read_column", seam_read_column, "read_column(reader, dict, key, n)\n--\n\n"),
    SEAM("srp_params_at", seam_srp_params_at, "srp_params_at(amrat, cr, variance)\n--\n\n"),
    SEAM("phot_covariance_at", seam_phot_covariance,
         "phot_covariance_at(has_phot_covariance, phot_covariance, n)\n--\n\n"),
    SEAM("check_aligned_with_kinds", seam_check_aligned, "check_aligned_with_kinds(name, entries, kinds)\n--\n\n"),
    SEAM("extract", seam_extract, nullptr),
    SEAM("kept_row_bytes", seam_kept_row_bytes, "kept_row_bytes(groups)\n--\n\n"),
    SEAM("result_memory", seam_result_memory, "result_memory(array)\n--\n\n"),
    SEAM("pooled_bytes", seam_pooled_bytes, "pooled_bytes(size)\n--\n\n"),
    SEAM("orbit_roundtrip", seam_orbit_roundtrip, "orbit_roundtrip(batch)\n--\n\n"),
    SEAM("od_config", seam_od_config, "od_config(config)\n--\n\n"),
    SEAM("orbit_from_dict", seam_orbit_from_dict, "orbit_from_dict(orbit_dict)\n--\n\n"),
    SEAM("od_config_record", seam_od_config_record, "od_config_record(config)\n--\n\n"),
    SEAM("radar_rows", seam_radar_rows, "radar_rows(radar_dict)\n--\n\n"),
    SEAM("failed_outcome", seam_failed_outcome, "failed_outcome(code)\n--\n\n"),
    SEAM("sample_fit", seam_sample_fit, "sample_fit(full, trust, codes)\n--\n\n"),
    SEAM("observations_roundtrip", seam_observations_roundtrip, "observations_roundtrip(obs_dict)\n--\n\n"),
    SEAM("propagation_config", seam::propagation_config, "propagation_config(config)\n--\n\n"),
    SEAM("ephemeris_config", seam::ephemeris_config, "ephemeris_config(config)\n--\n\n"),
    SEAM("force_inputs", seam::force_inputs, nullptr),
    SEAM("wide_rows", seam::wide_rows, nullptr),
    SEAM("set_items", seam_set_items, "set_items(target)\n--\n\n"),
    SEAM("residual_rows_from_dict", seam_residuals, "residual_rows_from_dict(residuals)\n--\n\n"),
    SEAM("events_from_dict", seam_events, "events_from_dict(events)\n--\n\n"),
    SEAM("ephemeris_rows_from_dict", seam_ephemeris_rows, "ephemeris_rows_from_dict(entries)\n--\n\n"),
    SEAM("wide_rewrite", seam::wide_rewrite, nullptr),
    SEAM("_generate_ephemeris", seam::generate_ephemeris_echo, generate_ephemeris_doc()),
    SEAM("_compute_impact_probabilities", seam::impact_probabilities_echo, impact_probabilities_doc()),
    SEAM("_compute_b_planes", seam::b_planes_echo, b_planes_doc()),
    SEAM("set_builtsystem_type", seam::set_builtsystem_type, nullptr),
    SEAM("wide_columns", seam_wide_columns, "wide_columns(rows, prefix)\n--\n\n"),
    SEAM("param_column_label", seam_param_column_label, "param_column_label(kind, index, segment, axis)\n--\n\n"),
    SEAM("collect", seam_collect, "collect(name, items)\n--\n\n"),
    SEAM("session_shell", seam_session_shell, "session_shell()\n--\n\n"),
    SEAM("session_borrow", seam_session_borrow,
         "session_borrow(session, first_exclusive=None, second_exclusive=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The module object keeps pointing at this definition and its function table, so both have static
// storage. The size 0 declares that there is no per-module state.
PyModuleDef seam_def = {PyModuleDef_HEAD_INIT, "_tarsel_seam", "", 0, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace tarsel_py

// The import system looks the function up by name, PyInit_ followed by the module name; since that
// starts with an underscore itself, two stand in a row. The name in seam_def and the name of the
// built extension have to agree with it.
PyMODINIT_FUNC PyInit__tarsel_seam() {
  // The return type is spelled out because the body returns both nullptr and a PyObject*, from
  // which a lambda cannot deduce one type.
  return tarsel_py::guarded([]() -> PyObject* {
    // Fills the table of NumPy function pointers that the PyArray_ calls go through, so it has to
    // succeed before any function of the module can run. On failure it leaves a Python exception
    // set, and the import reports that.
    if (_import_array() < 0) return nullptr;
    return PyModule_Create(&tarsel_py::seam_def);
  });
}
