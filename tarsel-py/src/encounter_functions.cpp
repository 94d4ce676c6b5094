// The impact-probability and B-plane functions: the orbit batch and the
// method list become engine records, the engine runs without the interpreter
// lock, and its rows come back as columns. The B-plane row carries no orbit,
// so for more than one orbit each (orbit, method) pair is its own engine call
// and every row is labelled with the orbit it came from.
#include "encounter_functions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "functions.hpp"
#include "readers.hpp"
#include "tarsel/body.hpp"
#include "tarsel/orbit.hpp"
#include "tarsel/propagation.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Positions in the shared argument table of the encounter functions.
enum ImpactArg : std::size_t {
  // Each value is an index into the converted arguments, so the order here has to be the order of
  // `kImpactArguments`.
  kEpochs = 0, kElements, kCovariances, kHasCovariance, kRepresentations, kFrames, kOrigins, kEndMjd,
  kA1s, kA2s, kA3s, kMethodTags, kSigmaNSigma, kSigmaSamples, kMcNSamples, kMcSeed, kGmThreshold,
  kGmMaxDepth, kGmComponents, kAutoFirst, kAutoMixture, kAutoIpSkip, kAutoGmmDepth, kAutoGmmComponents,
  kBodyFilter, kNgAlphas, kNgR0s, kNgMs, kNgNs, kNgKs, kNonGravDts, kNonGravDtVariances, kHasSrp,
  kSrpAmrat, kSrpCr, kSrpAmratVariance, kHasNonGravCov, kNonGravCov, kNonGravCross, kWideColumns,
  kWideState, kWidePairA, kWidePairB, kWidePairValue,
};
// Catches an entry added to or removed from one side only. Two entries swapped in one of them
// would still pass.
static_assert(kWidePairValue + 1 == std::size(kImpactArguments));

// Matched by position to the fields of ForceArgPositions. The end epoch, the method columns and
// the body filter are not among them; `encounter_inputs` reads those itself.
constexpr ForceArgPositions kForceColumns{
    kEpochs, kElements, kCovariances, kHasCovariance, kRepresentations, kFrames, kOrigins, kA1s, kA2s, kA3s,
    kNgAlphas, kNgR0s, kNgMs, kNgNs, kNgKs, kNonGravDts, kNonGravDtVariances,
    kHasSrp, kSrpAmrat, kSrpCr, kSrpAmratVariance, kHasNonGravCov, kNonGravCov,
    kNonGravCross, kWideColumns, kWideState, kWidePairA, kWidePairB, kWidePairValue};

// The shared input stage: orbits, methods and body filter, or none with the
// Python exception set.
struct EncounterInputs {
  std::vector<tarsel::Orbit> orbits;
  std::vector<tarsel::UncertaintyMethod> methods;
  // NAIF ids of the bodies to consider; when empty, the engine gets a null pointer and count 0.
  std::vector<std::uint32_t> filter;
  double end_mjd_tdb = 0.0;
};

// Checks the context first, then reads orbits, methods and filter in that order; the first failure
// ends the stage, so a call with several bad arguments reports only the earliest. It needs the
// interpreter lock, and its result holds plain C++ values that the engine stage can use without
// it.
std::optional<EncounterInputs> encounter_inputs(ConvertedArguments& a) {
  if (global_context() == nullptr) {
    require_context_error();
    return std::nullopt;
  }
  const ForceArrays arrays = force_arrays_at(a, kForceColumns);
  auto orbits = force_inputs_from_arrays(arrays);
  if (!orbits) return std::nullopt;

  const auto tags = take<std::vector<std::int32_t>>(a, kMethodTags);
  MethodKnobLists knobs{
      take<std::vector<double>>(a, kSigmaNSigma),
      take<std::vector<std::uint64_t>>(a, kSigmaSamples),
      take<std::vector<std::uint64_t>>(a, kMcNSamples),
      take<std::vector<std::optional<std::uint64_t>>>(a, kMcSeed),
      take<std::vector<double>>(a, kGmThreshold),
      take<std::vector<std::uint64_t>>(a, kGmMaxDepth),
      take<std::vector<std::uint64_t>>(a, kGmComponents),
      take<std::vector<double>>(a, kAutoFirst),
      take<std::vector<double>>(a, kAutoMixture),
      take<std::vector<double>>(a, kAutoIpSkip),
      take<std::vector<std::uint64_t>>(a, kAutoGmmDepth),
      take<std::vector<std::uint64_t>>(a, kAutoGmmComponents),
  };
  auto methods = methods_from_arrays(tags, knobs);
  if (!methods) return std::nullopt;

  // A filter that was not given is treated as an empty list, so both take the same path from here
  // on.
  const auto filter_ids = optional_at<std::vector<std::int32_t>>(a, kBodyFilter).value_or(std::vector<std::int32_t>{});
  auto bodies = origins_from_ids(filter_ids);
  if (!bodies) return std::nullopt;
  // The empty braces are the filter, filled just below once the bodies are known to be valid.
  EncounterInputs inputs{std::move(*orbits), std::move(*methods), {}, std::get<double>(a.values[kEndMjd])};
  inputs.filter.reserve(bodies->size());
  for (const tarsel::Body& body : *bodies) inputs.filter.push_back(static_cast<std::uint32_t>(body.naif_id()));
  return inputs;
}

// One row as the module keeps it after the engine result is released.
struct BPlaneRow {
  // The engine's tag when it is 1 to 5, otherwise 0.
  std::int32_t method_tag = 0;
  std::string body;  // canonical name
  // Position of the orbit in the batch, counted from 0; it becomes the "orbit_N" text of the
  // `orbit_id` column.
  std::uint64_t orbit = 0;
  std::array<double, 14> values{};  // epoch, then B.T to the impact probability
};

// One engine call over `orbits` and `methods`; rows are labelled `orbit`,
// and the warnings the engine left beside them are appended to `warnings`.
CallResult<std::vector<BPlaneRow>> b_planes_call(std::span<const tarsel::Orbit> orbits,
                                                  std::span<const tarsel::UncertaintyMethod> methods,
                                                  const std::vector<std::uint32_t>& filter, double end_mjd_tdb,
                                                  std::uint64_t orbit, std::vector<std::string>& warnings) {
  // Has to outlive the engine call, which is given a pointer to its records.
  auto converted = tarsel::Orbit::list_to_c(orbits);
  if (!converted) return Err{std::move(converted).error()};
  const std::vector<TarselUncertaintyMethod> c_methods = tarsel::MethodSpec::list_to_c(methods);
  // An empty list still goes to the engine as a valid pointer with count 0,
  // so its refusal names the empty list rather than a null pointer.
  const TarselOrbit no_orbit{};
  const TarselUncertaintyMethod no_method{};
  const EngineApi& api = EngineApi::ensure_loaded();
  TarselBPlaneResult out{};
  // Taken before the call so that, after a success, `warnings_left_since` can tell a message left
  // by this call from an older one.
  const char* before = tarsel::last_error_pointer();
  const std::int32_t status = api.tarsel_compute_b_planes(
      const_cast<TarselContext*>(global_context()),
      converted->records.empty() ? &no_orbit : converted->records.data(), converted->records.size(),
      c_methods.empty() ? &no_method : c_methods.data(), c_methods.size(), filter.empty() ? nullptr : filter.data(),
      filter.size(), end_mjd_tdb, &out);
  // The error is read here, on the thread that made the call, and handed back as a value; no
  // Python exception is set, as the interpreter lock is not held.
  if (status != 0) return Err{CallError::from_last_error(status)};
  for (std::string& w : tarsel::warnings_left_since(before)) warnings.push_back(std::move(w));
  // A null row pointer counts as no rows whatever `n_rows` says, so the loop never reads through
  // it.
  const std::uint64_t count = out.rows == nullptr ? 0 : out.n_rows;
  std::vector<BPlaneRow> rows;
  std::optional<CallError> error;
  rows.reserve(count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const TarselBPlaneRow& c = out.rows[r];
    const std::string name = c.body == nullptr ? std::string() : std::string(c.body);
    // The name is parsed and the parsed body's own name stored, so the column holds the canonical
    // spelling and not the engine's text.
    auto body = tarsel::Body::parse(name);
    if (!body) {
      error = tarsel::unrecognized_body_name(name, body.error());
      // Leaves the loop without returning, so that the engine's result is still released below
      // before the error goes out.
      break;
    }
    // Tags outside 1 to 5 are stored as 0: a 3 stays 3, a 7 becomes 0.
    const std::uint8_t tag = c.method_tag;
    rows.push_back(BPlaneRow{(tag >= 1 && tag <= 5) ? static_cast<std::int32_t>(tag) : 0, body->name(), orbit,
                             {c.epoch_mjd_tdb, c.b_dot_t_km, c.b_dot_r_km, c.b_mag_km, c.v_inf_km_s,
                              c.effective_radius_km, c.body_radius_km, c.cov_tt_km2, c.cov_tr_km2, c.cov_rr_km2,
                              c.semi_major_3sig_km, c.semi_minor_3sig_km, c.ellipse_angle_rad, c.ip_linear}});
  }
  // By now each kept row owns its data, the body name included, so nothing refers to the engine's
  // memory any more.
  EngineApi::ensure_loaded().tarsel_compute_b_planes_result_free(&out);
  if (error) return Err{std::move(*error)};
  return rows;
}

// All rows of the batch: one call for at most one orbit; otherwise one call
// per (orbit, method) on worker threads, gathered by method, then orbit,
// then engine order, so the order does not depend on the thread count. The
// first failure in that order is the one reported. The warnings follow the
// same order.
CallResult<std::vector<BPlaneRow>> b_planes_rows(const EncounterInputs& in, std::vector<std::string>& warnings) {
  const std::size_t n = in.orbits.size();
  // Label 0 is right for a single orbit. An empty batch also goes this way, so that the engine
  // itself answers for the empty list.
  if (n <= 1) return b_planes_call(in.orbits, in.methods, in.filter, in.end_mjd_tdb, 0, warnings);
  const std::size_t m = in.methods.size();
  // Without this call n * m would be 0, no job would run, and an empty method list would yield an
  // empty table with no error.
  if (m == 0) return b_planes_call(in.orbits, in.methods, in.filter, in.end_mjd_tdb, 0, warnings);  // refused
  // One slot per job, empty until that job is done. Each worker writes only the slots of the jobs
  // it drew, here and in `part_warnings`, so neither needs a lock.
  std::vector<std::optional<CallResult<std::vector<BPlaneRow>>>> parts(n * m);
  std::vector<std::vector<std::string>> part_warnings(n * m);
  std::atomic<std::size_t> next{0};
  // A fault on a worker (an allocation failure) stops the remaining jobs and
  // is rethrown on the calling thread once every worker has joined.
  std::mutex fault_lock;
  std::exception_ptr fault;
  auto work = [&] {
    try {
      // The atomic increment gives each job number to one thread only. A thread stops when its
      // number reaches the job count.
      for (std::size_t job = next++; job < parts.size(); job = next++) {
        // Jobs run through all orbits of one method before the next method. With 3 orbits and 2
        // methods, job 4 is method 1 and orbit 1, and job 5 is method 1 and orbit 2.
        const std::size_t method = job / n, orbit = job % n;
        parts[job] = b_planes_call(std::span(in.orbits).subspan(orbit, 1),
                                   std::span(in.methods).subspan(method, 1), in.filter, in.end_mjd_tdb, orbit,
                                   part_warnings[job]);
      }
    } catch (...) {
      // Any number drawn after this is past the end, so the other threads finish the job in hand
      // and stop. Only exceptions come here; an error returned by the engine stays in its slot and
      // the other jobs go on.
      next = parts.size();
      const std::lock_guard hold(fault_lock);
      if (!fault) fault = std::current_exception();
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1, and there are never more threads than
  // jobs. With 6 jobs and 4 hardware threads it is 4: three in the pool and the calling one.
  const std::size_t threads =
      std::min<std::size_t>(parts.size(), std::max<unsigned>(1, std::thread::hardware_concurrency()));
  {
    // Leaving this scope joins the threads, which is what allows `fault`, `parts` and
    // `part_warnings` to be read below without the lock.
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (fault) std::rethrow_exception(fault);
  std::vector<BPlaneRow> rows;
  // Every slot is filled once the fault test has passed, so each can be dereferenced. Slots are
  // read in job order, which makes the reported error the lowest-numbered one and not the first in
  // time.
  for (std::size_t job = 0; job < parts.size(); ++job) {
    auto& part = parts[job];
    if (!*part) return Err{std::move(*part).error()};
    for (BPlaneRow& row : **part) rows.push_back(std::move(row));
    for (std::string& w : part_warnings[job]) warnings.push_back(std::move(w));
  }
  return rows;
}

// Key k names `values[k]` of BPlaneRow, so this order must match the order in which
// `b_planes_call` fills the array.
constexpr const char* kValueKeys[] = {
    "epoch_mjd_tdb",       "b_dot_t_km",         "b_dot_r_km",         "b_mag_km",          "v_inf_km_s",
    "effective_radius_km", "body_radius_km",     "cov_tt_km2",         "cov_tr_km2",        "cov_rr_km2",
    "semi_major_3sig_km",  "semi_minor_3sig_km", "ellipse_angle_rad",  "ip_linear"};
// Guards the count only; a change of order on one side would go unnoticed.
static_assert(std::size(kValueKeys) == 14);

// An empty `value` means that building it failed, and is passed on as false. The dict takes its
// own reference, so the one held by `value` is dropped on return either way.
bool set_owned(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Turns the rows into one column per key, each of length r; no rows give a dict with all its keys
// and empty columns. Any failure returns null, and the Refs release what was built so far.
PyObject* b_planes_to_dict(const std::vector<BPlaneRow>& rows) {
  const auto r = static_cast<npy_intp>(rows.size());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref tags = new_array(NPY_INT32, {r});
  if (!tags) return nullptr;
  Ref bodies = Ref::steal(PyList_New(r));
  if (!bodies) return nullptr;
  for (npy_intp i = 0; i < r; ++i) {
    array_data<std::int32_t>(tags)[i] = rows[i].method_tag;
    PyObject* text = PyUnicode_FromStringAndSize(rows[i].body.data(), static_cast<Py_ssize_t>(rows[i].body.size()));
    if (text == nullptr) return nullptr;
    // The list takes over the reference, so `text` is not released here.
    PyList_SET_ITEM(bodies.get(), i, text);
  }
  if (!set_owned(dict.get(), "method_tag", std::move(tags)) || !set_owned(dict.get(), "body", std::move(bodies)))
    return nullptr;
  for (std::size_t k = 0; k < std::size(kValueKeys); ++k) {
    Ref column = new_array(NPY_FLOAT64, {r});
    if (!column) return nullptr;
    // Gathers value k of each row, turning the row layout into a column.
    for (npy_intp i = 0; i < r; ++i) array_data<double>(column)[i] = rows[i].values[k];
    if (!set_owned(dict.get(), kValueKeys[k], std::move(column))) return nullptr;
  }
  Ref orbit_ids = Ref::steal(PyList_New(r));
  if (!orbit_ids) return nullptr;
  for (npy_intp i = 0; i < r; ++i) {
    PyObject* text = PyUnicode_FromFormat("orbit_%llu", static_cast<unsigned long long>(rows[i].orbit));
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(orbit_ids.get(), i, text);
  }
  if (!set_owned(dict.get(), "orbit_id", std::move(orbit_ids))) return nullptr;
  return dict.release();
}


// One impact row as the module keeps it after the engine result is released;
// the texts are the engine's bytes, decoded when the columns are built.
struct ImpactRow {
  std::int32_t method_tag = 0;
  std::string orbit_id;
  std::string object_id;
  tarsel::Body body;
  // Same order as `kImpactValueKeys`, which names them by index.
  std::array<double, 20> values{};  // epoch, then the float columns in key order
  std::uint64_t mc_n_samples = 0;
  std::uint64_t mc_n_impacts = 0;
  std::array<double, 6> gradient{};
  // The 6 by 6 matrix laid flat in the engine's order; it gets its shape back in
  // `impact_rows_to_dict`.
  std::array<double, 36> hessian{};
  std::uint64_t agm_components = 0;
};

// Copies the text, so that it survives the release of the engine result; null becomes an empty
// string.
std::string text_of(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// One engine call covers the whole batch, as these rows carry their own orbit id and need no label
// from the caller. Otherwise it follows `b_planes_call`: copy the rows, release the result, then
// report an error if one was found.
CallResult<std::vector<ImpactRow>> impact_rows(const EncounterInputs& in, std::vector<std::string>& warnings) {
  auto converted = tarsel::Orbit::list_to_c(in.orbits);
  if (!converted) return Err{std::move(converted).error()};
  const std::vector<TarselUncertaintyMethod> c_methods = tarsel::MethodSpec::list_to_c(in.methods);
  // Empty lists go as valid pointers with count 0, so that the engine's
  // refusal names the empty list rather than a null pointer.
  const TarselOrbit no_orbit{};
  const TarselUncertaintyMethod no_method{};
  const EngineApi& api = EngineApi::ensure_loaded();
  TarselImpactProbabilityResult out{};
  const char* before = tarsel::last_error_pointer();
  const std::int32_t status = api.tarsel_compute_impact_probabilities(
      const_cast<TarselContext*>(global_context()),
      converted->records.empty() ? &no_orbit : converted->records.data(), converted->records.size(),
      c_methods.empty() ? &no_method : c_methods.data(), c_methods.size(),
      in.filter.empty() ? nullptr : in.filter.data(), in.filter.size(), in.end_mjd_tdb, &out);
  if (status != 0) return Err{CallError::from_last_error(status)};
  warnings = tarsel::warnings_left_since(before);
  const std::uint64_t count = out.rows == nullptr ? 0 : out.n_rows;
  std::vector<ImpactRow> rows;
  std::optional<CallError> error;
  rows.reserve(count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const TarselImpactProbabilityRow& c = out.rows[r];
    auto body = tarsel::Body::from_naif_id(c.body_naif_id);
    if (!body) {
      error = CallError::local("C ABI returned unknown NAIF id for body: " + std::to_string(c.body_naif_id));
      break;
    }
    // Filled by position, so the values must follow the member order of ImpactRow. Gradient and
    // Hessian start empty here and are copied in below, since a C array cannot initialise a
    // std::array.
    ImpactRow row{(c.method_tag >= 1 && c.method_tag <= 5) ? static_cast<std::int32_t>(c.method_tag) : 0,
                  text_of(c.orbit_id),
                  text_of(c.object_id),
                  *body,
                  {c.epoch_mjd_tdb, c.miss_distance_au, c.miss_distance_km, c.effective_radius_au,
                   c.effective_radius_km, c.sigma_distance_au, c.sigma_distance_km, c.ip_linear,
                   c.relative_velocity_au_day, c.ip_second_order, c.nonlinearity, c.ip_agm, c.ip_mc,
                   c.impact_latitude_deg, c.impact_longitude_deg, c.impact_altitude_km, c.mc_confidence_interval,
                   c.mean_distance_second_order_au, c.sigma_distance_second_order_au, c.skewness},
                  c.mc_n_samples,
                  c.mc_n_impacts,
                  {},
                  {},
                  c.agm_components};
    std::copy(std::begin(c.gradient), std::end(c.gradient), row.gradient.begin());
    std::copy(std::begin(c.distance_hessian), std::end(c.distance_hessian), row.hessian.begin());
    rows.push_back(std::move(row));
  }
  // Reached after an unknown body id too, as the loop breaks instead of returning.
  EngineApi::ensure_loaded().tarsel_compute_impact_probabilities_result_free(&out);
  if (error) return Err{std::move(*error)};
  return rows;
}

// The float columns before the Monte Carlo counts, and after them.
constexpr const char* kImpactValueKeys[] = {
    "epoch_mjd_tdb", "miss_distance_au", "miss_distance_km", "effective_radius_au", "effective_radius_km",
    "sigma_distance_au", "sigma_distance_km", "ip_linear", "relative_velocity_au_day", "ip_second_order",
    "nonlinearity", "ip_agm", "ip_mc",
    "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "mc_confidence_interval",
    "mean_distance_second_order_au", "sigma_distance_second_order_au", "skewness"};
static_assert(std::size(kImpactValueKeys) == 20);
// The index of "impact_latitude_deg", the first key after "ip_mc". The two Monte Carlo counts are
// unsigned integers and not part of `values`, so they are put in at this point.
constexpr std::size_t kValuesBeforeCounts = 13;

// Builds a list with one str per row from what `field` returns. Bytes that are not valid UTF-8
// become replacement characters instead of failing the call; any other failure gives an empty Ref,
// which `set_owned` reports as false.
template <class Field>
Ref text_list(const std::vector<ImpactRow>& rows, Field field) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string text = field(rows[i]);
    PyObject* item = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (item == nullptr) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// `T` must be the C++ type of the NumPy `type`, such as std::int32_t with NPY_INT32, because the
// values are written straight into the array's memory.
template <class T, class Field>
Ref number_column(const std::vector<ImpactRow>& rows, int type, Field field) {
  Ref column = new_array(type, {static_cast<npy_intp>(rows.size())});
  if (!column) return column;
  for (std::size_t i = 0; i < rows.size(); ++i) array_data<T>(column)[i] = field(rows[i]);
  return column;
}

// Python dicts keep insertion order, so the order of the calls here is the column order the caller
// sees. Each chain of tests stops at its first failure, with the exception left by the step that
// failed.
PyObject* impact_rows_to_dict(const std::vector<ImpactRow>& rows) {
  const auto r = static_cast<npy_intp>(rows.size());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_owned(d, "method_tag", number_column<std::int32_t>(rows, NPY_INT32, [](auto& x) { return x.method_tag; })) ||
      !set_owned(d, "orbit_id", text_list(rows, [](auto& x) { return x.orbit_id; })) ||
      !set_owned(d, "object_id", text_list(rows, [](auto& x) { return x.object_id; })) ||
      !set_owned(d, "body", text_list(rows, [](auto& x) { return x.body.name(); })) ||
      !set_owned(d, "body_naif_id", number_column<std::int32_t>(rows, NPY_INT32, [](auto& x) {
        return static_cast<std::int32_t>(x.body.naif_id());
      })))
    return nullptr;
  for (std::size_t k = 0; k < std::size(kImpactValueKeys); ++k) {
    // True once, at k = 13, so both counts land between "ip_mc" and "impact_latitude_deg".
    if (k == kValuesBeforeCounts &&
        (!set_owned(d, "mc_n_samples",
                    number_column<std::uint64_t>(rows, NPY_UINT64, [](auto& x) { return x.mc_n_samples; })) ||
         !set_owned(d, "mc_n_impacts",
                    number_column<std::uint64_t>(rows, NPY_UINT64, [](auto& x) { return x.mc_n_impacts; }))))
      return nullptr;
    if (!set_owned(d, kImpactValueKeys[k],
                   number_column<double>(rows, NPY_FLOAT64, [k](auto& x) { return x.values[k]; })))
      return nullptr;
  }
  Ref gradient = new_array(NPY_FLOAT64, {r, 6});
  Ref hessian = new_array(NPY_FLOAT64, {r, 6, 6});
  if (!gradient || !hessian) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i starts at element 6 * i of the gradient and 36 * i of the Hessian: for row 2 these are
    // 12 and 72.
    std::copy(rows[i].gradient.begin(), rows[i].gradient.end(), array_data<double>(gradient) + 6 * i);
    std::copy(rows[i].hessian.begin(), rows[i].hessian.end(), array_data<double>(hessian) + 36 * i);
  }
  if (!set_owned(d, "gradient", std::move(gradient)) || !set_owned(d, "distance_hessian", std::move(hessian)) ||
      !set_owned(d, "agm_components",
                 number_column<std::uint64_t>(rows, NPY_UINT64, [](auto& x) { return x.agm_components; })))
    return nullptr;
  return dict.release();
}

// The shared body: the inputs read with the interpreter lock held, the
// engine run without it, the rows returned as columns.
template <class Row>
PyObject* encounter_body(ConvertedArguments&& arguments,
                         CallResult<std::vector<Row>> (*run)(const EncounterInputs&, std::vector<std::string>&),
                         PyObject* (*to_dict)(const std::vector<Row>&)) {
  // Held in a local for the whole call, so the converted arguments are destroyed only after the
  // interpreter lock is back.
  ConvertedArguments a = std::move(arguments);
  auto inputs = encounter_inputs(a);
  if (!inputs) return nullptr;
  // Declared outside the unlocked block so that the result can be turned into Python objects after
  // it.
  CallResult<std::vector<Row>> rows = std::vector<Row>{};
  std::vector<std::string> warnings;
  {
    // `run` may not touch Python objects in this block. It works on `inputs` alone and hands
    // errors and warnings back as C++ values.
    WithoutGil unlocked;
    rows = run(*inputs, warnings);
  }
  // An error takes precedence and the warnings gathered with it are not issued. If issuing a
  // warning fails, the rows are dropped and the call returns null.
  if (!rows) return to_py_err(rows.error());
  if (!warn_all(warnings)) return nullptr;
  return to_dict(*rows);
}

}  // namespace

PyObject* b_planes_body(ConvertedArguments&& arguments) {
  return encounter_body(std::move(arguments), b_planes_rows, b_planes_to_dict);
}

PyObject* impact_probabilities_body(ConvertedArguments&& arguments) {
  return encounter_body(std::move(arguments), impact_rows, impact_rows_to_dict);
}

}  // namespace tarsel_py
