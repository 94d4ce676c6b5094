// _generate_ephemeris: the orbit batch and the observer requests become
// engine inputs with the interpreter lock held, the engine runs without it,
// and the rows come back as columns labelled with the caller's identifiers.
#include "ephemeris_functions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "built_system.hpp"
#include "config_dicts.hpp"
#include "functions.hpp"
#include "orbit_columns.hpp"
#include "readers.hpp"
#include "set_items.hpp"
#include "tarsel/conversions.hpp"

namespace tarsel_py {

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Positions in the argument table of _generate_ephemeris.
enum EphemerisArg : std::size_t {
  // Each enumerator indexes ConvertedArguments::values, so the order must be that of
  // kGenerateEphemerisArguments. Two names swapped here would still compile and would read one
  // argument as the other. Counting from kOrbitIds = 0, kBuiltSystem comes out at 55.
  kOrbitIds = 0, kObjectIds, kEpochs, kElements, kCovariances, kHasCovariance, kRepresentations, kFrames,
  kOrigins, kA1s, kA2s, kA3s, kPhotH, kPhotSlope1, kPhotSystem, kObsCodes, kObsEpochs, kForceModel, kEpsilon,
  kUncertaintyMethod, kNgAlphas, kNgR0s, kNgMs, kNgNs, kNgKs, kNonGravDts, kNonGravDtVariances, kHasSrp,
  kSrpAmrat, kSrpCr, kSrpAmratVariance, kHasNonGravCov, kNonGravCov, kHasPhotCov, kPhotCov, kNonGravCross,
  kWideColumns, kWideState, kWidePairA, kWidePairB, kWidePairValue, kPhotSlope2, kGmThreshold, kGmMaxDepth,
  kGmComponents, kSigmaNSigma, kSigmaSamples, kMcNSamples, kMcSeed, kAutoFirst, kAutoMixture, kAutoIpSkip,
  kAutoGmmDepth, kAutoGmmComponents, kConfigDict, kBuiltSystem,
};
// kBuiltSystem is last, so its position plus one, 56, must equal the length of the argument table.
// This catches an argument added on one side alone, but not a change of order.
static_assert(kBuiltSystem + 1 == std::size(kGenerateEphemerisArguments));

// Filled by position, without field names, so the order here has to be the order of the members of
// ForceArgPositions. These positions need not be neighbours in the argument table: the force
// columns are spread over it.
constexpr ForceArgPositions kForceColumns{
    kEpochs, kElements, kCovariances, kHasCovariance, kRepresentations, kFrames, kOrigins, kA1s, kA2s, kA3s,
    kNgAlphas, kNgR0s, kNgMs, kNgNs, kNgKs, kNonGravDts, kNonGravDtVariances,
    kHasSrp, kSrpAmrat, kSrpCr, kSrpAmratVariance, kHasNonGravCov, kNonGravCov,
    kNonGravCross, kWideColumns, kWideState, kWidePairA, kWidePairB, kWidePairValue};

// Collects views of the columns and leaves the checks to orbits_from_columns. An empty result is
// passed on by generate_ephemeris_body as a plain null, so the Python exception has to be set by
// then.
std::optional<std::vector<tarsel::Orbit>> ephemeris_orbits(const ConvertedArguments& a) {
  const ForceArrays arrays = force_arrays_at(a, kForceColumns);
  // H, the first slope and the system are read as required columns; the second slope and the
  // photometric covariance with its flags go through optional_view_at and may be missing.
  const PhotColumns photometry{
      .h = view_at<double, 1>(a, kPhotH),
      .slope1 = view_at<double, 1>(a, kPhotSlope1),
      .system = view_at<std::int32_t, 1>(a, kPhotSystem),
      .slope2 = optional_view_at<double, 1>(a, kPhotSlope2),
      .has_cov = optional_view_at<bool, 1>(a, kHasPhotCov),
      .cov = optional_view_at<double, 3>(a, kPhotCov),
  };
  return orbits_from_columns(arrays, photometry, nullptr);
}

// Serves both as the origin asked of the engine and as the origin written into the request rows.
// The two must stay the same, because request_row copies the position without shifting it.
const tarsel::Body kBarycentre{tarsel::Body::Kind::SolarSystemBarycenter};

// Shared by both failure messages of lookup_one, so that they name the request in the same way.
std::string lookup_prefix(const std::string& code, double epoch) {
  return "observer lookup for code " + code + " at MJD TDB " + tarsel::plain_decimal(epoch);
}

// One request on its own: the first state, or the message of its failure.
CallResult<tarsel::ObserverState> lookup_one(const std::string& code, double epoch) {
  // The spans below are one-element views of `code` and of this local, so both have to live until
  // the query returns.
  const tarsel::Epoch at{epoch, tarsel::TimeScale::Tdb};
  auto states = tarsel::Context::get_observers(global_context(), std::span(&code, 1), std::span(&at, 1), 0,
                                               kBarycentre);
  if (!states) return Err{CallError::local(lookup_prefix(code, epoch) + " failed: " + states.error().fmt())};
  // A query that succeeds without a state is an error too; without this test front() would read
  // from an empty vector.
  if (states->empty()) {
    return Err{CallError::local(lookup_prefix(code, epoch) +
                                " returned no state; the ephemeris cannot be computed from the observer table's own "
                                "columns without silently substituting a different observer geometry")};
  }
  return std::move(states->front());
}

// Code and epoch are the request's own, not those the engine reported, so a row repeats what the
// caller asked for. Position, velocity and observing night come from the engine's state; frame 0
// and kBarycentre repeat the values passed to get_observers.
tarsel::ObserverState request_row(const std::string& code, double epoch, const tarsel::ObserverState& state) {
  tarsel::ObserverState row;
  row.obs_code = code;
  row.epoch = tarsel::Epoch{epoch, tarsel::TimeScale::Tdb};
  row.origin = kBarycentre;
  row.position = state.position;
  row.velocity = state.velocity;
  row.frame = 0;
  row.observing_night = state.observing_night;
  return row;
}

// The barycentric ICRF state of every request, in request order. All epochs
// of one code go to the engine in one query; only when a query fails, or
// answers with another number of states, are the requests repeated one by
// one, so that the error names the first request that fails on its own.
std::optional<std::vector<tarsel::ObserverState>> observer_requests(const std::vector<std::string>& codes,
                                                                    const std::vector<double>& epochs) {
  // Both lists are indexed up to m, so they must be equally long; generate_ephemeris_body checks
  // this before the call.
  const std::size_t m = epochs.size();
  // Sized at once rather than grown, because the answers of one code are written to scattered
  // positions.
  std::vector<tarsel::ObserverState> rows(m);
  std::vector<bool> done(m, false);
  bool grouped_failed = false;
  std::vector<std::size_t> members;
  std::vector<tarsel::Epoch> at;
  // For codes A, B, A the first turn queries A with epochs 0 and 2 and fills rows 0 and 2, the
  // second queries B for row 1, and the third is skipped because row 2 is done.
  for (std::size_t first = 0; first < m && !grouped_failed; ++first) {
    if (done[first]) continue;
    members.clear();
    at.clear();
    // The search can begin at `first`: what lies before it was finished in earlier turns.
    for (std::size_t i = first; i < m; ++i) {
      if (!done[i] && codes[i] == codes[first]) {
        members.push_back(i);
        at.push_back(tarsel::Epoch{epochs[i], tarsel::TimeScale::Tdb});
      }
    }
    auto states = tarsel::Context::get_observers(global_context(), std::span(&codes[first], 1), at, 0, kBarycentre);
    // With another number of states the k-th state could not be matched to the k-th member, so
    // such an answer counts as a failed query.
    if (!states || states->size() != members.size()) {
      grouped_failed = true;
      break;
    }
    // Relies on the states coming back in the order of `at`; members[k] then leads from the k-th
    // state to its request.
    for (std::size_t k = 0; k < members.size(); ++k) {
      rows[members[k]] = request_row(codes[first], epochs[members[k]], (*states)[k]);
      done[members[k]] = true;
    }
  }
  if (grouped_failed) {
    // Starts again at row 0 and overwrites rows a grouped query had filled. If each request
    // succeeds alone, the call goes on as if the grouped query had not failed.
    for (std::size_t i = 0; i < m; ++i) {
      auto state = lookup_one(codes[i], epochs[i]);
      if (!state) {
        // lookup_one returns its error as a value, so the Python exception is set here; an empty
        // result of this function means that it is set.
        PyErr_SetString(PyExc_RuntimeError, state.error().message.c_str());
        return std::nullopt;
      }
      rows[i] = request_row(codes[i], epochs[i], *state);
    }
  }
  return rows;
}

// Raised as a ValueError by generate_ephemeris_body before the engine is called.
constexpr char kSamplingRefused[] =
    "sampling uncertainty methods (SIGMA_POINT, MONTE_CARLO) are not supported for generate_ephemeris: the sky-plane "
    "covariance is a first-order STM projection and does not consume a sampled ensemble. Use FIRST_ORDER, "
    "SECOND_ORDER, or AUTO for ephemeris uncertainty; for a sampled state covariance use "
    "propagate(uncertainty_method=SIGMA_POINT), and for Monte-Carlo impact probability use "
    "compute_impact_probabilities.";

// The engine call, run by the caller without the interpreter lock; every
// buffer made here is released on every way out.
CallResult<tarsel::EphemerisResult> generate_ephemeris_detached(const TarselBuiltSystem* system,
                                                                const std::vector<tarsel::Orbit>& orbits,
                                                                const std::vector<tarsel::ObserverState>& requests,
                                                                const tarsel::EphemerisConfig& config) {
  // Errors are returned as values from here on, because no Python exception may be set without the
  // interpreter lock. `records` and `rows` own the arrays whose addresses the engine gets, so they
  // must outlive the call.
  auto records = tarsel::Orbit::list_to_c(orbits);
  if (!records) return Err{std::move(records).error()};
  auto rows = tarsel::ObservatoryEpochs::to_c(requests);
  if (!rows) return Err{std::move(rows).error()};
  auto unused = tarsel::EphemerisConfig::check_unused(config.propagation);
  if (!unused) return Err{std::move(unused).error()};
  // The engine receives the address of c.record, so the converted configuration has to stay in
  // scope until the call returns.
  const tarsel::ConvertedEphemerisConfig c = config.to_c();
  // Empty lists still go as valid pointers with count 0, so the engine's
  // refusal names the empty list rather than a null pointer.
  const TarselOrbit no_orbit{};
  const TarselObserverState no_row{};
  const TarselOrbit* orbit_data = records->records.empty() ? &no_orbit : records->records.data();
  const TarselObserverState* row_data = rows->empty() ? &no_row : rows->data();
  const EngineApi& api = EngineApi::ensure_loaded();
  // Holds the slot the engine writes its result to, together with the function that frees it. On
  // an error return it is destroyed here; on success its ownership moves into from_c.
  tarsel::EngineRecord<TarselEphemerisResult> owner(api.tarsel_ephemeris_result_free);
  TarselContext* context = const_cast<TarselContext*>(global_context());
  // Both entry points take the same orbits, rows, configuration and result slot; a built system
  // just adds itself as the first argument.
  const std::int32_t status =
      system != nullptr
          ? api.tarsel_builtsystem_generate_ephemeris(system, context, orbit_data, records->records.size(), row_data,
                                                      rows->size(), &c.record, owner.get())
          : api.tarsel_generate_ephemeris(context, orbit_data, records->records.size(), row_data, rows->size(),
                                          &c.record, owner.get());
  // The error is collected directly after the failed call, before another engine call can come
  // between.
  if (status != 0) return Err{CallError::from_last_error(status)};
  return tarsel::EphemerisResult::from_c(std::move(owner));
}

// The caller's identifiers of an engine label "orbit_{n}"; a label that is
// not one, or past the lists, keeps itself and gets no object id.
struct Label {
  std::optional<std::uint64_t> index;
  const std::string* orbit_id = nullptr;   // null: the label itself
  const std::string* object_id = nullptr;  // null: none
};
// The returned pointers lead into the two lists, which must outlive the label. Each list has its
// own bounds check: index 2 with three orbit ids and two object ids gives the third orbit id and
// no object id.
Label map_label(const std::string& label, const std::vector<std::string>& orbit_ids,
                const std::vector<std::string>& object_ids) {
  Label out;
  out.index = parse_orbit_index(label);
  if (out.index && *out.index < orbit_ids.size()) out.orbit_id = &orbit_ids[*out.index];
  if (out.index && *out.index < object_ids.size()) out.object_id = &object_ids[*out.index];
  return out;
}

Ref text(const std::string& value) { return str_lossy(value); }

// `make` returns an owned reference, or an empty Ref with the exception set. PyList_SET_ITEM takes
// over the reference, hence the release. After a failure the half-filled list is dropped; its
// unfilled slots are null, which the list's destruction accepts.
template <class Make>
Ref list_of(std::size_t n, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return list;
  for (std::size_t i = 0; i < n; ++i) {
    Ref item = make(i);
    if (!item) return Ref();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// An empty vector becomes None rather than an empty list, so a sensitivity row without a Hessian,
// for example, shows None.
Ref float_list(const std::vector<double>& values) {
  if (values.empty()) return Ref::borrow(Py_None);
  return list_of(values.size(), [&](std::size_t i) { return Ref::steal(PyFloat_FromDouble(values[i])); });
}

// Rows that get no values later keep NaN instead of leftover numbers. The fill covers the product
// of the dimensions: 72 values for {2, 6, 6}.
Ref nan_array(std::initializer_list<npy_intp> dims) {
  Ref array = new_array(NPY_FLOAT64, dims);
  if (!array) return array;
  const auto n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
  std::fill_n(array_data<double>(array), n, std::numeric_limits<double>::quiet_NaN());
  return array;
}

// Entry j names value j of row_values, so both lists must change together. The assertion below
// checks their length, not their order.
constexpr const char* kRowValueKeys[] = {
    "ra", "dec", "rho", "vrho", "vra", "vdec", "light_time", "phase_angle", "elongation", "heliocentric_distance",
    "mag", "mag_sigma", "zenith_angle", "azimuth", "hour_angle", "lunar_elongation", "position_angle", "sky_rate"};
static_assert(std::size(kRowValueKeys) == 18);

// Must follow the order of kRowValueKeys; a swapped pair would put a column under the wrong key
// without any error.
std::array<double, 18> row_values(const tarsel::EphemerisRow& r) {
  return {r.ra,        r.dec,         r.rho,          r.vrho,    r.vra,        r.vdec,
          r.light_time, r.phase_angle, r.elongation,   r.heliocentric_distance, r.mag, r.mag_sigma,
          r.zenith_angle, r.azimuth,   r.hour_angle,   r.lunar_elongation, r.position_angle, r.sky_rate};
}

}  // namespace

// Fills the numeric arrays in one pass over the rows, then builds the dictionary. Returns a new
// reference, or null with the exception set. The labels point into the two id lists, which
// therefore have to live until the end.
PyObject* ephemeris_result_to_dict(tarsel::EphemerisResult result, const std::vector<std::string>& orbit_ids,
                                   const std::vector<std::string>& object_ids) {
  const std::vector<tarsel::EphemerisRow>& rows = result.rows;
  const auto r = static_cast<npy_intp>(rows.size());
  std::vector<Label> labels;
  labels.reserve(rows.size());
  // Parsed once per row and used twice, for the orbit id and for the object id.
  for (const tarsel::EphemerisRow& row : rows) labels.push_back(map_label(row.orbit_id, orbit_ids, object_ids));

  Ref epoch = new_array(NPY_FLOAT64, {r});
  if (!epoch) return nullptr;
  std::array<Ref, 18> values;
  for (Ref& column : values) {
    column = new_array(NPY_FLOAT64, {r});
    if (!column) return nullptr;
  }
  // NaN marks the rows without a covariance; the has_covariance and has_aberrated_covariance lists
  // say the same explicitly.
  Ref covariance = nan_array({r, 6, 6});
  Ref aberrated_state = nan_array({r, 6});
  Ref aberrated_covariance = nan_array({r, 6, 6});
  if (!covariance || !aberrated_state || !aberrated_covariance) return nullptr;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const tarsel::EphemerisRow& row = rows[k];
    // Epochs in another time scale are converted to TDB, and one epoch that cannot be converted
    // fails the whole result.
    auto tdb = tarsel::to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
    if (!tdb) return to_py_err(tdb.error());
    array_data<double>(epoch)[k] = *tdb;
    const std::array<double, 18> v = row_values(row);
    for (std::size_t j = 0; j < v.size(); ++j) array_data<double>(values[j])[k] = v[j];
    // A 6 x 6 block takes 36 values, so row k begins at 36 * k: row 2 at 72.
    if (row.covariance) std::copy_n(row.covariance->data(), 36, array_data<double>(covariance) + 36 * k);
    std::copy_n(row.aberrated_state.data(), 6, array_data<double>(aberrated_state) + 6 * k);
    if (row.aberrated_covariance) {
      std::copy_n(row.aberrated_covariance->data(), 36, array_data<double>(aberrated_covariance) + 36 * k);
    }
  }

  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const std::size_t n = rows.size();
  if (!set_item(d, "orbit_id", list_of(n, [&](std::size_t k) {
                  return text(labels[k].orbit_id != nullptr ? *labels[k].orbit_id : rows[k].orbit_id);
                })) ||
      !set_item(d, "object_id", list_of(n, [&](std::size_t k) {
                  // A row without an object id gets an empty string here, while the sensitivity
                  // columns below use None.
                  return text(labels[k].object_id != nullptr ? *labels[k].object_id : std::string());
                })) ||
      !set_item(d, "epoch", std::move(epoch)))
    return nullptr;
  // Each column is moved out of `values`, which leaves empty references behind; nothing may read
  // them after this loop.
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (!set_item(d, kRowValueKeys[j], std::move(values[j]))) return nullptr;
  }
  if (!set_item(d, "obs_code", list_of(n, [&](std::size_t k) { return text(rows[k].obs_code); })) ||
      !set_item(d, "covariance", std::move(covariance)) ||
      !set_item(d, "has_covariance",
                list_of(n, [&](std::size_t k) { return Ref::borrow(rows[k].covariance ? Py_True : Py_False); })) ||
      !set_item(d, "aberrated_state", std::move(aberrated_state)) ||
      !set_item(d, "aberrated_covariance", std::move(aberrated_covariance)) ||
      !set_item(d, "has_aberrated_covariance", list_of(n, [&](std::size_t k) {
                  return Ref::borrow(rows[k].aberrated_covariance ? Py_True : Py_False);
                })))
    return nullptr;

  // The sensitivity rows are a list of their own with its own length, so their labels are mapped
  // separately.
  const std::vector<tarsel::EphemerisSensitivityRow>& s = result.sensitivity;
  std::vector<Label> s_labels;
  s_labels.reserve(s.size());
  for (const auto& row : s) s_labels.push_back(map_label(row.orbit_id, orbit_ids, object_ids));
  std::vector<std::uint32_t> counts;
  counts.reserve(s.size());
  for (const auto& row : s) counts.push_back(row.n_params);
  if (!set_item(d, "sensitivity_orbit_id", list_of(s.size(), [&](std::size_t k) {
                  return text(s_labels[k].orbit_id != nullptr ? *s_labels[k].orbit_id : s[k].orbit_id);
                })) ||
      !set_item(d, "sensitivity_object_id", list_of(s.size(), [&](std::size_t k) {
                  // The caller's id when it names one, else the row's own.
                  if (s_labels[k].object_id != nullptr && !s_labels[k].object_id->empty())
                    return text(*s_labels[k].object_id);
                  // Reached when the caller's object id is missing or empty; None follows when the
                  // row has no id either.
                  if (s[k].object_id) return text(*s[k].object_id);
                  return Ref::borrow(Py_None);
                })) ||
      !set_item(d, "sensitivity_obs_code", list_of(s.size(), [&](std::size_t k) { return text(s[k].obs_code); })) ||
      !set_item(d, "sensitivity_epoch_mjd_tdb",
                list_of(s.size(), [&](std::size_t k) { return Ref::steal(PyFloat_FromDouble(s[k].epoch_mjd_tdb)); })) ||
      !set_item_sensitivity_n_params(d, counts) ||
      !set_item(d, "sensitivity_jacobian", list_of(s.size(), [&](std::size_t k) { return float_list(s[k].jacobian); })) ||
      !set_item(d, "sensitivity_hessian", list_of(s.size(), [&](std::size_t k) { return float_list(s[k].hessian); })) ||
      !set_item(d, "warnings",
                list_of(result.warnings.size(), [&](std::size_t k) { return text(result.warnings[k]); })))
    return nullptr;
  return dict.release();
}

// Everything that touches Python objects is done before or after the unlocked block: orbits,
// observer states and configuration first, the dictionary or the exception last.
PyObject* generate_ephemeris_body(ConvertedArguments&& arguments) {
  // Taken into a local, so the arrays, strings and references in it live until this function
  // returns, the engine call included.
  ConvertedArguments a = std::move(arguments);
  // Tested before the observer queries, which pass the global context to the engine.
  if (global_context() == nullptr) return require_context_error();
  auto orbits = ephemeris_orbits(a);
  if (!orbits) return nullptr;
  const std::vector<double> obs_epochs = copy_1d(view_at<double, 1>(a, kObsEpochs));
  const auto& obs_codes = std::get<std::vector<std::string>>(a.values[kObsCodes]);
  // observer_requests indexes both lists by the same position, so unequal lengths have to end
  // here.
  if (!check_rows("obs_codes", obs_codes.size(), obs_epochs.size())) return nullptr;
  auto requests = observer_requests(obs_codes, obs_epochs);
  if (!requests) return nullptr;

  const std::int32_t tier = std::get<std::int32_t>(a.values[kForceModel]);
  // The cast turns a negative tier into a huge number, -1 into 4294967295, so one comparison
  // refuses it along with tiers above 2.
  if (static_cast<std::uint32_t>(tier) > 2) {
    PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", static_cast<int>(tier));
    return nullptr;
  }
  // A positive epsilon replaces the default tolerance before the dict is
  // read, so a tolerance in the dict still has the last word.
  tarsel::PropagationConfig start = ephemeris_propagation_defaults();
  // A missing, zero, negative or NaN epsilon leaves the default tolerance in place, since none of
  // them passes the comparison.
  if (const auto epsilon = optional_at<double>(a, kEpsilon); epsilon && *epsilon > 0.0) start.epsilon = *epsilon;
  std::optional<tarsel::EphemerisConfig> config;
  if (std::holds_alternative<Ref>(a.values[kConfigDict])) {
    config = ephemeris_config_from_dict(std::get<Ref>(a.values[kConfigDict]).get(), start);
    if (!config) return nullptr;
  } else {
    config.emplace();
    config->propagation = std::move(start);
  }
  // Written after the dictionary was read, so the tier argument and the ecliptic frame replace
  // whatever the dictionary set for them.
  config->propagation.force_model = tier;
  config->propagation.frame = tarsel::Frame{tarsel::Frame::EclipticJ2000};

  const MethodKnobs knobs{
      .sigma_n_sigma = std::get<double>(a.values[kSigmaNSigma]),
      .sigma_samples_per_plane = std::get<std::uint64_t>(a.values[kSigmaSamples]),
      .mc_n_samples = std::get<std::uint64_t>(a.values[kMcNSamples]),
      .mc_seed = optional_at<std::uint64_t>(a, kMcSeed),
      .gm_threshold = std::get<double>(a.values[kGmThreshold]),
      .gm_max_depth = std::get<std::uint64_t>(a.values[kGmMaxDepth]),
      .gm_components_per_split = std::get<std::uint64_t>(a.values[kGmComponents]),
      .auto_threshold_first = std::get<double>(a.values[kAutoFirst]),
      .auto_threshold_mixture = std::get<double>(a.values[kAutoMixture]),
      .auto_threshold_ip_skip = std::get<double>(a.values[kAutoIpSkip]),
      .auto_gmm_max_depth = std::get<std::uint64_t>(a.values[kAutoGmmDepth]),
      .auto_gmm_components_per_split = std::get<std::uint64_t>(a.values[kAutoGmmComponents]),
  };
  auto method = uncertainty_method_from_tag(std::get<std::int32_t>(a.values[kUncertaintyMethod]), knobs);
  if (!method) return nullptr;
  // Checked on the variant rather than on the tag, so the refusal follows what
  // uncertainty_method_from_tag really returned.
  if (std::holds_alternative<tarsel::SigmaPoint>(*method) || std::holds_alternative<tarsel::MonteCarlo>(*method)) {
    PyErr_SetString(PyExc_ValueError, kSamplingRefused);
    return nullptr;
  }
  // Like the tier, the method argument overrides a method from the dictionary.
  config->propagation.uncertainty_method = *method;

  // The instance stays referenced by the converted arguments for the call.
  const TarselBuiltSystem* system = nullptr;
  if (std::holds_alternative<Ref>(a.values[kBuiltSystem])) {
    system = reinterpret_cast<const BuiltSystemObject*>(std::get<Ref>(a.values[kBuiltSystem]).get())->handle;
  }
  // The error is a placeholder that the block below overwrites. The variable stands outside the
  // block because the result is needed after the lock is held again.
  CallResult<tarsel::EphemerisResult> result = Err{CallError::local("")};
  {
    // The lock is given up for the lifetime of this object and taken back at the closing brace, so
    // nothing between may touch a Python object.
    WithoutGil unlocked;
    result = generate_ephemeris_detached(system, *orbits, *requests, *config);
  }
  const auto& orbit_ids = std::get<std::vector<std::string>>(a.values[kOrbitIds]);
  if (!result) {
    // The message is reworded with the caller's orbit ids, since the engine knows the orbits by
    // its own labels.
    CallError error = result.error();
    error.message = with_caller_orbit_ids(error.message, orbit_ids);
    return system != nullptr ? to_py_err_guarded(error) : to_py_err(error);
  }
  return ephemeris_result_to_dict(std::move(*result), orbit_ids,
                                  std::get<std::vector<std::string>>(a.values[kObjectIds]));
}

}  // namespace tarsel_py
