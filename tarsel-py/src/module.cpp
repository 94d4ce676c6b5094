// The module's initialisation export and its function table.
#define TARSEL_PY_IMPORTS_ARRAY
#include <atomic>
#include <cstdint>

#include "built_system.hpp"
#include "file_functions.hpp"
#include "arg_layers.hpp"
#include "functions.hpp"
#include "propagate_function.hpp"
#include "session.hpp"

namespace tarsel_py {

namespace {

// Every function is entered through the guard; the bodies set their own
// Python exceptions and return null for them.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // F is a template argument, not a captured value, so every function in the table gets its own
  // instantiation with a plain C signature. A method table stores bare function pointers and has
  // no slot in which to carry a captured target.
  return guarded([&] { return F(self, args, nargs, kwnames); });
}
// The interpreter calls a METH_NOARGS function with two arguments, the second one null, so the
// wrapper keeps the two-parameter shape and hands both through.
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject* unused) {
  return guarded([&] { return F(self, unused); });
}

// The table's field has the two-argument PyCFunction type while the wrapper takes four. The detour
// through void (*)() is the customary way to convert between unrelated function types without a
// compiler warning. The flags tell the interpreter the real signature, so they must change
// together with fastcall_entry; a mismatch would call the function with the wrong arguments.
#define FASTCALL(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<fn>)), METH_FASTCALL | METH_KEYWORDS, doc}
// noargs_entry already has the PyCFunction signature, so no cast is used and the compiler still
// checks the type.
#define NOARGS(name, fn, doc) {name, &noargs_entry<fn>, METH_NOARGS, doc}

// In the module's table order; the functions of later steps take their
// places between these.
PyMethodDef functions[] = {
    FASTCALL("_initialize", initialize,
             "_initialize(data_dir=None, de440_path=None, gm_path=None, refresh=True)\n--\n\n"
             "Builds the process-global context once; later calls return at once.\n\n"
             "refresh is the data directory's refresh option: refresh=False is the strict offline "
             "construction, which takes the tier's kernels from the data directory alone and fails naming "
             "every absent file, with no fallback to the network or to a lower tier. With both de440_path "
             "and gm_path exactly those two files are loaded and the network is never reached, whatever "
             "refresh says. TARSEL_OFFLINE=1 applies to the data-directory branch only: it turns "
             "refresh=True into False, says so on standard error, and never turns False into True."),
    FASTCALL("_download_data", download_data, "_download_data(data_dir=None)\n--\n\n"),
    NOARGS("_default_data_dir", default_data_dir, "_default_data_dir()\n--\n\n"),
    NOARGS("_version_string", version_string,
           "_version_string()\n--\n\n"
           "A multi-line version report, one line per component: its name, then its version."),
    NOARGS("_versions", versions,
           "_versions()\n--\n\n"
           "The versions of the four components as a 4-tuple (tarsel_core, trelline, morvek, ulvent); "
           "the Python package turns it into a versions record on import."),
    FASTCALL("_transform_coordinates", transform_coordinates,
             "_transform_coordinates(epochs, elements, covariances, has_covariance, representations, frames, "
             "origins, target_rep, target_frame, target_origin)\n--\n\n"),
    FASTCALL("_query_sbdb", query_sbdb, "_query_sbdb(names, cache_dir=None)\n--\n\n"),
    FASTCALL("_query_horizons", query_horizons, "_query_horizons(names, obs_code, times, cache_dir=None)\n--\n\n"),
    FASTCALL("_query_horizons_vectors", query_horizons_vectors,
             "_query_horizons_vectors(command, epoch_mjd_tdb, cache_dir=None)\n--\n\n"),
    FASTCALL("_query_observations", query_observations, "_query_observations(designations, cache_dir=None)\n--\n\n"),
    FASTCALL("_query_radar", query_radar, "_query_radar(designations, cache_dir=None)\n--\n\n"),
    FASTCALL("_propagate", propagate, propagate_doc(kPropagateDescription)),
    FASTCALL("_compute_impact_probabilities", compute_impact_probabilities, impact_probabilities_doc()),
    FASTCALL("_compute_b_planes", compute_b_planes, b_planes_doc()),
    FASTCALL("_get_observers", get_observers,
             "_get_observers(obs_codes, epochs_mjd_tdb, frame, origin)\n--\n\n"
             "Observer states for every pair of an observatory code in obs_codes and an epoch (MJD TDB), all "
             "epochs of the first code first, in the basis the caller chooses.\n\n"
             "frame and origin are request arguments in the wire integers the rest of the module uses: the "
             "frame code and a NAIF id. The frame and origin columns that come back are read off each returned "
             "state rather than echoed, so a row always reports the basis that actually produced it."),
    FASTCALL("_generate_ephemeris", generate_ephemeris, generate_ephemeris_doc()),
    FASTCALL("_get_states", get_states, "_get_states(target_naif_id, center_naif_id, epochs_mjd_tdb, frame)\n--\n\n"),
    FASTCALL("_read_ades", read_ades, "_read_ades(path_or_content)\n--\n\n"),
    FASTCALL("_determine", determine,
             "_determine(obs_dict, config_dict, initial_orbits_dict=None, radar_dict=None, builtsystem=None)\n--\n\n"),
    FASTCALL("_evaluate_single", evaluate_single,
             "_evaluate_single(orbit_dict, obs_dict, config_dict, builtsystem=None)\n--\n\n"),
    FASTCALL("_refine_single", refine_single,
             "_refine_single(orbit_dict, obs_dict, config_dict, builtsystem=None)\n--\n\n"),
    FASTCALL("_evaluate_plan", evaluate_plan, "_evaluate_plan(orbit_dict, planned_dict, config_dict, orbit_id=None)\n--\n\n"),
    FASTCALL("_convert_epochs", convert_epochs, "_convert_epochs(mjd, from_scale, to_scale)\n--\n\n"),
    FASTCALL("_iso_to_mjd", iso_to_mjd, "_iso_to_mjd(iso, scale)\n--\n\n"),
    FASTCALL("_mjd_to_iso", mjd_to_iso, "_mjd_to_iso(mjd, scale)\n--\n\n"),
    FASTCALL("_split_gaussian", split_gaussian, "_split_gaussian(mean, covariance, k)\n--\n\n"),
    FASTCALL("_eigenvector_max_6x6", eigenvector_max_6x6, "_eigenvector_max_6x6(matrix)\n--\n\n"),
    FASTCALL("_read_orbits_parquet", read_orbits_parquet, "_read_orbits_parquet(path)\n--\n\n"),
    FASTCALL("_read_orbits_json", read_orbits_json, "_read_orbits_json(path)\n--\n\n"),
    FASTCALL("_read_orbits_csv", read_orbits_csv, "_read_orbits_csv(path)\n--\n\n"),
    FASTCALL("_write_orbits_parquet", write_orbits_parquet, "_write_orbits_parquet(path, batch)\n--\n\n"),
    FASTCALL("_write_orbits_json", write_orbits_json, "_write_orbits_json(path, batch)\n--\n\n"),
    FASTCALL("_write_orbits_csv", write_orbits_csv, "_write_orbits_csv(path, batch)\n--\n\n"),
    FASTCALL("_write_ephemeris_parquet", write_ephemeris_parquet, "_write_ephemeris_parquet(path, entries)\n--\n\n"),
    FASTCALL("_write_ephemeris_json", write_ephemeris_json, "_write_ephemeris_json(path, entries)\n--\n\n"),
    FASTCALL("_write_ephemeris_csv", write_ephemeris_csv, "_write_ephemeris_csv(path, entries)\n--\n\n"),
    FASTCALL("_write_events_parquet", write_events_parquet, "_write_events_parquet(path, events)\n--\n\n"),
    FASTCALL("_write_events_json", write_events_json, "_write_events_json(path, events)\n--\n\n"),
    FASTCALL("_write_events_csv", write_events_csv, "_write_events_csv(path, events)\n--\n\n"),
    FASTCALL("_write_residuals_parquet", write_residuals_parquet, "_write_residuals_parquet(path, residuals)\n--\n\n"),
    FASTCALL("_write_residuals_json", write_residuals_json, "_write_residuals_json(path, residuals)\n--\n\n"),
    FASTCALL("_write_residuals_csv", write_residuals_csv, "_write_residuals_csv(path, residuals)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The method table slot is null because module_body creates the functions itself, which lets it
// list each name in __all__ as well. The definition has static storage since the module object
// keeps a pointer to it.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarsel_rs",
    "",
    // No per-module state: with -1 a sub-interpreter would get a copy of the
    // first module and this init, with its refusal, would never run.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds an object under its __name__ and appends the name to __all__.
bool add_to_module(PyObject* module, PyObject* object) {
  // The name comes from the object itself, so functions and classes take the same route and the
  // exported name cannot differ from __name__.
  Ref name = Ref::steal(PyObject_GetAttrString(object, "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be a str");
    return false;
  }
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list has not been made yet; another exception is a
    // real failure and stays pending. The AttributeError has to be cleared before more Python
    // calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The new list is attached to the module before anything is appended. The module and `all`
    // then refer to one list, so the append below shows up in __all__ without setting the
    // attribute again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  // The append takes its own reference to the name. If setting the attribute then fails, __all__
  // holds a name with no object, but module_body reports failure and init_module drops the whole
  // module.
  if (PyList_Append(all.get(), name.get()) != 0) return false;
  return PyObject_SetAttr(module, name.get(), object) == 0;
}

// Fills a fresh module: the functions in table order, then the two classes, which is therefore
// also the order of __all__. False means that an exception is pending and the module must be
// discarded, because it may be partly filled.
bool module_body(PyObject* module) {
  Ref module_name = Ref::steal(PyUnicode_FromString("_tarsel_rs"));
  if (!module_name) return false;
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    // The function object keeps the pointer `def` instead of copying the entry, so the table has
    // to live as long as the process. The module is passed as the functions' `self`, and the name
    // becomes their __module__.
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function || !add_to_module(module, function.get())) return false;
  }
  // The type pointers are used as borrowed: nothing here releases them, and the module takes its
  // own reference when the attribute is set.
  PyObject* session = Session_type_object();
  if (session == nullptr || !add_to_module(module, session)) return false;
  PyObject* builtsystem = BuiltSystem_type_object();
  if (builtsystem == nullptr || !add_to_module(module, builtsystem)) return false;
  // The functions taking `builtsystem=` recognise instances of this class.
  set_builtsystem_type_source(&BuiltSystem_type_object);
  return true;
}

// The id of the interpreter that claimed the module, -1 until then. It is atomic because two
// interpreters may start an import at the same time, and it is not reset when the import fails
// later on.
std::atomic<std::int64_t> first_interpreter{-1};
// An owned reference that is kept for good. It is set only after the module is complete, so a
// failed import leaves it null and the next attempt builds the module afresh.
PyObject* cached_module = nullptr;

PyObject* init_module() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = interpreter == nullptr ? -1 : PyInterpreterState_GetID(interpreter);
  // Both a null interpreter and a failed id lookup end up as -1, which is also the "unclaimed"
  // marker and so must not reach the exchange below. An init function that returns null has to
  // leave an exception set.
  if (id == -1) {
    ensure_error_set();
    return nullptr;
  }
  std::int64_t expected = -1;
  // With first_interpreter at -1, id 0 swaps itself in and passes. A second import by 0 fails the
  // swap, but `expected` now holds 0 and equals id, so it passes too. Id 1 finds 0 there and is
  // refused. The strong form matters: a spurious failure would leave `expected` at -1 and refuse
  // the first interpreter.
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_tarsel_rs does not support sub-interpreters: it can be imported by the first interpreter "
                    "that imported it only");
    return nullptr;
  }
  // A repeated init in the same interpreter yields the same module object. The caller receives a
  // reference of its own, so the cached one stays intact.
  if (cached_module != nullptr) return Py_NewRef(cached_module);
  // Fills NumPy's C function table, which must happen before any array call in the module. The
  // function form is used because it simply returns -1 on failure, which can be passed on from
  // here.
  if (_import_array() < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module || !module_body(module.get())) return nullptr;
  // Two references are needed: one stays in the cache, the other goes to the caller through
  // release().
  cached_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace tarsel_py

// The import system looks this symbol up as PyInit_ plus the module name, so it stands outside the
// namespace and must change together with the name in module_def.
PyMODINIT_FUNC PyInit__tarsel_rs() {
  return tarsel_py::guarded([] { return tarsel_py::init_module(); });
}
