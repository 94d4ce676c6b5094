#include "seam_forces.hpp"

#include <iterator>

#include "config_dicts.hpp"

namespace tarsel_py::seam {

namespace {

#define SEAM_ARGS(fn_name, ...)                         \
  static constexpr const char* names[] = {__VA_ARGS__}; \
  Arguments a(fn_name, names, std::size(names));        \
  if (!a.match(args, nargs, kwnames)) return nullptr;

bool put(PyObject* dict, const char* key, PyObject* value) { return set_item(dict, key, Ref::steal(value)); }

PyObject* ids_to_py(const std::int32_t* ids, std::size_t n) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    Ref id = Ref::steal(PyLong_FromLong(ids[i]));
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
  if (!ok) return nullptr;
  return d.release();
}

}  // namespace

// The ephemeris starting record with the dict applied, read back through
// the engine record.
PyObject* propagation_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("propagation_config", "config")
  if (!PyDict_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "argument 'config': expected a dict");
    return nullptr;
  }
  tarsel::PropagationConfig config = ephemeris_propagation_defaults();
  if (!propagation_config_from_dict(config, a[0])) return nullptr;
  return record_to_py(config.to_c().record);
}

// (propagation record, light-time iterations, tolerance, compute_diagnostics)
PyObject* ephemeris_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SEAM_ARGS("ephemeris_config", "config")
  if (!PyDict_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "argument 'config': expected a dict");
    return nullptr;
  }
  auto config = ephemeris_config_from_dict(a[0]);
  if (!config) return nullptr;
  const auto converted = config->to_c();
  Ref record = Ref::steal(record_to_py(config->propagation.to_c().record));
  if (!record) return nullptr;
  return Py_BuildValue("(OKdO)", record.get(),
                       static_cast<unsigned long long>(converted.record.max_light_time_iterations),
                       converted.record.light_time_tolerance_days,
                       converted.record.compute_diagnostics != 0 ? Py_True : Py_False);
}

}  // namespace tarsel_py::seam
