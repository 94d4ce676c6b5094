// _propagate. The thrust objects are read by attribute with the interpreter
// lock held, the orbit batch comes from the shared column conversion, the
// engine runs without the lock, and the result becomes columns allocated once
// at their final size. The engine result stays alive until the tagged
// covariances have been queried from it, and is freed once, with the owned
// result.
#include "propagate_function.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "built_system.hpp"
#include "config_dicts.hpp"
#include "functions.hpp"
#include "orbit_columns.hpp"
#include "readers.hpp"
#include "tarsel/param_column.hpp"
#include "tarsel/propagation.hpp"
#include "wide_columns.hpp"

namespace tarsel_py {

// This text only describes the call and changes nothing in it. The codes it lists are the values
// propagate_body hands to uncertainty_method_from_tag, so a method added there needs its code and
// knobs added here too.
const char kPropagateDescription[] =
    "Propagates each orbit to the requested times (MJD TDB).\n\n"
    "uncertainty_method codes: FirstOrder 0, SecondOrder 1, SigmaPoint 2 (sigma_n_sigma, sigma_samples_per_plane; "
    "a sample-based state covariance per epoch, tagged SigmaPoint), MonteCarlo 3 (mc_n_samples, mc_seed; its "
    "deliverable is the Monte Carlo impact probability in events['ip_mc'], and its rows carry no state "
    "covariance), Auto 4 (auto_threshold_first, auto_threshold_mixture, auto_threshold_ip_skip, "
    "auto_gmm_max_depth, auto_gmm_components_per_split). GaussianMixture 5 (gm_threshold, gm_max_depth, "
    "gm_components_per_split) is passed on to the engine, which decides. The Full force-model tier is refused; an "
    "unknown method code is a ValueError. The photometric parameters pass through to ephemeris generation. "
    "thrust_arcs holds one thrust record or None per orbit; a length mismatch, or arcs and corrections that do not "
    "match, is reported as an error.";

namespace {

using tarsel::CallError;
using tarsel::CallResult;
using tarsel::Err;
using tarsel_sys::EngineApi;

// Positions in the argument table of _propagate.
enum PropagateArg : std::size_t {
  // Each enumerator is an index into the converted argument values, so its position has to match
  // the entry of the same argument in kPropagateArguments. A new argument goes in at the same
  // place in both lists, and kBuiltSystem has to stay last for the size check below.
  kOrbitIds = 0, kObjectIds, kEpochs, kElements, kCovariances, kHasCovariance, kRepresentations, kFrames, kOrigins,
  kTimes, kForceModel, kUncertaintyMethod, kA1s, kA2s, kA3s, kPhotH, kPhotSlope1, kPhotSystem, kPhotSlope2,
  kNumThreads, kEpsilon, kThrustArcs, kNgAlphas, kNgR0s, kNgMs, kNgNs, kNgKs, kNonGravDts, kNonGravDtVariances,
  kHasSrp, kSrpAmrat, kSrpCr, kSrpAmratVariance, kHasNonGravCov, kNonGravCov, kHasPhotCov, kPhotCov,
  kNonGravCross, kWideColumns, kWideState, kWidePairA, kWidePairB, kWidePairValue, kGmThreshold, kGmMaxDepth,
  kGmComponents, kSigmaNSigma, kSigmaSamples, kMcNSamples, kMcSeed, kAutoFirst, kAutoMixture, kAutoIpSkip,
  kAutoGmmDepth, kAutoGmmComponents, kConfigDict, kWithTagged, kBuiltSystem,
};
// This compares the lengths of the two lists and nothing else. Two arguments of the same type
// swapped in one list still compile, and each would then be read as the other.
static_assert(kBuiltSystem + 1 == std::size(kPropagateArguments));

// ---- thrust objects ------------------------------------------------------

Ref attribute(PyObject* object, const char* name) { return Ref::steal(PyObject_GetAttrString(object, name)); }

// PyFloat_AsDouble returns -1.0 both for a failure and for a genuine -1.0, so the pending
// exception decides between them. An empty result means that the Python error is already set and
// the caller should just return.
std::optional<double> float_attribute(PyObject* object, const char* name) {
  Ref value = attribute(object, name);
  if (!value) return std::nullopt;
  const double out = PyFloat_AsDouble(value.get());
  if (out == -1.0 && PyErr_Occurred()) return std::nullopt;
  return out;
}

// Copies the items of a sequence attribute into a vector. The callers run attribute lookups on
// every item, which may execute Python code, so they walk this vector, whose length is fixed,
// instead of the live list.
std::optional<std::vector<Ref>> sequence_attribute(PyObject* object, const char* name) {
  Ref value = attribute(object, name);
  if (!value) return std::nullopt;
  // A str passes PySequence_Check as a sequence of characters, so it is refused by name before the
  // general test.
  if (PyUnicode_Check(value.get()) || !PySequence_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(value.get())->tp_name);
    name_argument_error(name);
    return std::nullopt;
  }
  // A list or tuple comes back as itself and any other sequence is first copied into a list. The
  // last argument is the text of the TypeError raised if the object cannot be iterated.
  Ref fast = Ref::steal(PySequence_Fast(value.get(), name));
  if (!fast) return std::nullopt;
  std::vector<Ref> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

// Exactly three floats.
std::optional<std::array<double, 3>> three_floats(PyObject* object, const char* name) {
  auto values = extract_float_list(object, name);
  if (!values) return std::nullopt;
  // The count is checked before the three indexed reads below. Two or four values give a
  // ValueError that reports the length, and no value is padded or dropped.
  if (values->size() != 3) {
    PyErr_Format(PyExc_ValueError, "'%s' needs a sequence of 3 values, got %zu", name, values->size());
    return std::nullopt;
  }
  return std::array<double, 3>{(*values)[0], (*values)[1], (*values)[2]};
}

// Chooses the steering law by the exact name of the object's class, not by isinstance. A subclass
// with a different name is therefore refused, while any class named ConstantRTN is accepted if it
// has the two angle attributes.
std::optional<tarsel::Steering> steering_of(PyObject* arc) {
  Ref steering = attribute(arc, "steering");
  if (!steering) return std::nullopt;
  Ref type_name = attribute(reinterpret_cast<PyObject*>(Py_TYPE(steering.get())), "__name__");
  if (!type_name) return std::nullopt;
  // The UTF-8 pointer belongs to the str held by type_name, which lives to the end of the
  // function, so the error message at the bottom can still use it.
  const char* name = PyUnicode_Check(type_name.get()) ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
  if (name == nullptr) {
    // PyUnicode_AsUTF8 sets its own exception when encoding fails. Only a name that is not a str
    // arrives here without one, and returning empty with no error set would break the convention
    // of these readers.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a steering class name must be a str");
    return std::nullopt;
  }
  const std::string law(name);
  if (law == "ConstantRTN") {
    auto alpha = float_attribute(steering.get(), "alpha_rad");
    if (!alpha) return std::nullopt;
    auto beta = float_attribute(steering.get(), "beta_rad");
    if (!beta) return std::nullopt;
    return tarsel::ConstantRTN{*alpha, *beta};
  }
  // This law has no parameters, so no attribute of the steering object is read.
  if (law == "VelocityTangent") return tarsel::VelocityTangent{};
  if (law == "InertialFixed") {
    Ref direction = attribute(steering.get(), "direction");
    if (!direction) return std::nullopt;
    auto values = three_floats(direction.get(), "direction");
    if (!values) return std::nullopt;
    return tarsel::InertialFixed{*values};
  }
  PyErr_Format(PyExc_ValueError, "unknown steering law '%s'; expected ConstantRTN, VelocityTangent, or InertialFixed",
               name);
  return std::nullopt;
}

// A NAIF identifier, an object named by its `name` attribute, or its text.
std::optional<tarsel::Body> central_body_of(PyObject* arc) {
  Ref value = attribute(arc, "central_body");
  if (!value) return std::nullopt;
  // PyIndex_Check also lets in integer-like objects that are not Python ints, such as NumPy
  // integer scalars.
  if (PyLong_Check(value.get()) || PyIndex_Check(value.get())) {
    int overflow = 0;
    const long id = PyLong_AsLongAndOverflow(value.get(), &overflow);
    // An identifier of -1 is legitimate unless an exception is pending, while a value too large
    // for long also returns -1 but sets overflow instead. The 32-bit bounds protect the cast:
    // 2147483648 fits a 64-bit long but fails here and goes on to the text path.
    if (!(id == -1 && PyErr_Occurred()) && overflow == 0 && id >= INT32_MIN && id <= INT32_MAX) {
      return origin_from_naif_id(static_cast<std::int32_t>(id));
    }
    // A failed __index__ leaves an exception pending. It is dropped so that the text path starts
    // clean and reports its own error.
    PyErr_Clear();
  }
  Ref text;
  // An object with a name attribute is judged by that name alone. If the name is not a str the
  // call fails, with no second attempt through str().
  if (PyObject_HasAttrString(value.get(), "name")) {
    text = attribute(value.get(), "name");
    if (!text) return std::nullopt;
    if (!PyUnicode_Check(text.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(text.get())->tp_name);
      name_argument_error("name");
      return std::nullopt;
    }
  } else {
    text = Ref::steal(PyObject_Str(value.get()));
    if (!text) return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The size is taken along with the pointer so that a name with an embedded NUL reaches the
  // parser whole and is not cut at the NUL.
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return std::nullopt;
  const std::string name(data, static_cast<std::size_t>(size));
  auto body = tarsel::Body::parse(name);
  if (!body) {
    const std::string message = "unknown central_body " + name + ": " + body.error().fmt();
    Ref py = str_lossy(message);
    if (py) PyErr_SetObject(PyExc_ValueError, py.get());
    return std::nullopt;
  }
  return *body;
}

// Builds one arc and stops at the first attribute that fails, leaving that attribute's exception
// set. The order of the reads therefore decides which error is reported when several attributes
// are bad: steering, central_body, isp_s, then the five numbers in the order of the table.
std::optional<tarsel::ThrustArc> arc_of(PyObject* object) {
  tarsel::ThrustArc arc;
  auto steering = steering_of(object);
  if (!steering) return std::nullopt;
  arc.steering = *steering;
  auto body = central_body_of(object);
  if (!body) return std::nullopt;
  arc.central_body = *body;
  Ref isp = attribute(object, "isp_s");
  if (!isp) return std::nullopt;
  // None leaves isp_s as the default-constructed arc has it. The attribute itself must still
  // exist, since a missing one is an error above.
  if (isp.get() != Py_None) {
    const double value = PyFloat_AsDouble(isp.get());
    if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
    arc.isp_s = value;
  }
  // The targets and the attribute names are paired by position, so an entry added to one array
  // needs its partner at the same place in the other.
  double* const fields[] = {&arc.start_mjd_tdb, &arc.end_mjd_tdb, &arc.thrust_n, &arc.mass_kg, &arc.sharpness};
  const char* const names[] = {"start_mjd_tdb", "end_mjd_tdb", "thrust_n", "mass_kg", "sharpness"};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto value = float_attribute(object, names[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  return arc;
}

// Reads the arcs, the corrections and the correction covariances as three independent lists. Their
// lengths are not compared here, so this function accepts two arcs with one correction.
std::optional<tarsel::ThrustParams> thrust_of(PyObject* object) {
  tarsel::ThrustParams out;
  auto arcs = sequence_attribute(object, "arcs");
  if (!arcs) return std::nullopt;
  for (const Ref& item : *arcs) {
    auto arc = arc_of(item.get());
    if (!arc) return std::nullopt;
    out.arcs.push_back(std::move(*arc));
  }
  auto corrections = sequence_attribute(object, "dv_corrections");
  if (!corrections) return std::nullopt;
  for (const Ref& item : *corrections) {
    auto dv = three_floats(item.get(), "dv_corrections");
    if (!dv) return std::nullopt;
    out.dv_corrections.push_back(*dv);
  }
  auto covariances = sequence_attribute(object, "correction_covariances");
  if (!covariances) return std::nullopt;
  for (const Ref& item : *covariances) {
    if (PyUnicode_Check(item.get()) || !PySequence_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(item.get())->tp_name);
      name_argument_error("correction_covariances");
      return std::nullopt;
    }
    const Py_ssize_t rows = PySequence_Size(item.get());
    // PySequence_Size returns -1 with an exception already set when the length cannot be taken.
    // Only a real length other than three gets the new ValueError, so the original error is not
    // overwritten.
    if (rows != 3) {
      if (rows >= 0) {
        PyErr_Format(PyExc_ValueError, "'%s' needs a sequence of 3 values, got %zd", "correction_covariances", rows);
      }
      return std::nullopt;
    }
    // The block starts uninitialised and is stored only after all three rows have been copied. A
    // row that fails leaves the function before the block is used.
    std::array<double, 9> block;
    for (Py_ssize_t r = 0; r < 3; ++r) {
      Ref row = Ref::steal(PySequence_GetItem(item.get(), r));
      if (!row) return std::nullopt;
      auto values = three_floats(row.get(), "correction_covariances");
      if (!values) return std::nullopt;
      // The layout is row-major: row r fills entries 3r to 3r + 2, so row 1 lands in 3, 4 and 5.
      std::copy(values->begin(), values->end(), block.begin() + 3 * r);
    }
    out.correction_covariances.push_back(block);
  }
  return out;
}

}  // namespace

// None when the argument is absent; else one entry per orbit.
std::optional<std::optional<std::vector<std::optional<tarsel::ThrustParams>>>> thrust_params_from_objects(
    const std::vector<Ref>* objects, std::size_t n) {
  using List = std::vector<std::optional<tarsel::ThrustParams>>;
  // Two kinds of emptiness are kept apart. An engaged outer optional with an empty inner one means
  // that no thrust was given, while an empty outer optional means that a Python error is set.
  if (objects == nullptr) return std::optional<List>();
  if (objects->size() != n) {
    PyErr_Format(PyExc_ValueError, "thrust_arcs must have one entry per orbit: got %zu for %zu orbits",
                 objects->size(), n);
    return std::nullopt;
  }
  List out;
  out.reserve(n);
  for (const Ref& object : *objects) {
    // An empty reference marks an orbit without thrust. It still gets an entry, because the list
    // is matched to the orbits by position: with thrust on orbits 0 and 2 only, entry 1 must exist
    // and be empty.
    if (!object) {
      out.emplace_back();
      continue;
    }
    auto thrust = thrust_of(object.get());
    if (!thrust) return std::nullopt;
    out.emplace_back(std::move(*thrust));
  }
  return std::optional<List>(std::move(out));
}

namespace {

// ---- result dictionary ---------------------------------------------------

template <class Make>
Ref list_of(std::size_t n, Make make) {
  // PyList_New leaves its slots null until they are set. If make fails halfway the partly filled
  // list is simply released, which Python lists tolerate. With n = 0 the result is an empty list.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return list;
  for (std::size_t i = 0; i < n; ++i) {
    Ref item = make(i);
    if (!item) return Ref();
    // PyList_SET_ITEM takes over the reference without adding one, hence the release. It also does
    // not free an earlier occupant, so each slot may be set only once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The fill writes doubles whatever the type argument says, so a value other than zero needs
// NPY_FLOAT64.
Ref filled(int type, std::initializer_list<npy_intp> dims, double value) {
  Ref array = new_array(type, dims);
  // A zero fill returns the array as allocated, which relies on new_array handing out zeroed
  // memory. The flag columns in this file rely on the same thing, as they are only ever written
  // with true. NaN compares unequal to zero and so goes on to the fill.
  if (!array || value == 0.0) return array;
  const auto n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get())));
  std::fill_n(array_data<double>(array), n, value);
  return array;
}

// A named string with static lifetime, because id_at returns its fallback by reference.
const std::string kEmpty;

// The caller's identifier at `index`, else `fallback`.
const std::string& id_at(const std::vector<std::string>& ids, std::optional<std::uint64_t> index,
                         const std::string& fallback) {
  // Both branches are const strings of the same type, so the result refers to the list entry or to
  // the fallback and no temporary is made. An index equal to the size already takes the fallback.
  return index && *index < ids.size() ? ids[*index] : fallback;
}

// These keys are paired by position with the values of event_early, and kEventLateKeys likewise
// with event_late. There are two groups because n_periapses is inserted between them in the
// dictionary.
constexpr const char* kEventValueKeys[] = {
    "distance_au", "distance_km", "relative_velocity_au_day", "two_body_energy", "jacobi_constant",
    "jacobi_constant_sigma", "jacobi_constant_l1", "jacobi_constant_l2"};
constexpr const char* kEventLateKeys[] = {
    "impact_latitude_deg", "impact_longitude_deg", "impact_altitude_km", "shadow_fraction", "illumination",
    "relative_x", "relative_y", "relative_z", "relative_vx", "relative_vy", "relative_vz", "effective_radius_au",
    "effective_radius_km", "sigma_distance_au", "ip_linear", "ip_second_order", "nonlinearity", "ip_agm", "ip_mc"};

// The order must be that of kEventValueKeys. A std::array initialised with too few values fills
// the rest with zeros and still compiles, so a field left out would show up as a column of zeros
// or under the wrong key.
std::array<double, 8> event_early(const tarsel::PropagationEvent& e) {
  return {e.distance_au, e.distance_km, e.relative_velocity_au_day, e.two_body_energy, e.jacobi_constant,
          e.jacobi_constant_sigma, e.jacobi_constant_l1, e.jacobi_constant_l2};
}
// Paired by position with kEventLateKeys, under the same rule as event_early: nineteen values in
// the order of the nineteen keys.
std::array<double, 19> event_late(const tarsel::PropagationEvent& e) {
  return {e.impact_latitude_deg, e.impact_longitude_deg, e.impact_altitude_km, e.shadow_fraction, e.illumination,
          e.relative_x, e.relative_y, e.relative_z, e.relative_vx, e.relative_vy, e.relative_vz,
          e.effective_radius_au, e.effective_radius_km, e.sigma_distance_au, e.ip_linear, e.ip_second_order,
          e.nonlinearity, e.ip_agm, e.ip_mc};
}

// Turns the list of events into one column per field. All arrays are allocated first, then filled
// in a single pass over the events, and only then moved into the dictionary, so a failure at any
// stage releases everything through the Ref destructors.
Ref propagation_events_to_dict(const std::vector<tarsel::PropagationEvent>& events,
                               const std::vector<std::string>& orbit_ids, const std::vector<std::string>& object_ids) {
  const std::size_t e = events.size();
  const auto n = static_cast<npy_intp>(e);
  std::vector<std::optional<std::uint64_t>> index(e);
  // Each engine orbit id is parsed once and the index serves both id lists. If it does not parse
  // or is out of range, the orbit id falls back to the engine's own text and the object id to an
  // empty string.
  for (std::size_t i = 0; i < e; ++i) index[i] = parse_orbit_index(events[i].orbit_id);
  Ref naif = new_array(NPY_INT32, {n}), epochs = new_array(NPY_FLOAT64, {n}), periapses = new_array(NPY_INT32, {n});
  Ref previous = new_array(NPY_INT16, {n}), resolved = new_array(NPY_INT16, {n});
  std::array<Ref, 8> early;
  std::array<Ref, 19> late;
  std::array<Ref, 3> regime;
  for (Ref& c : early) c = new_array(NPY_FLOAT64, {n});
  for (Ref& c : late) c = new_array(NPY_FLOAT64, {n});
  for (Ref& c : regime) c = new_array(NPY_FLOAT64, {n});
  if (!naif || !epochs || !periapses || !previous || !resolved ||
      std::any_of(early.begin(), early.end(), [](const Ref& c) { return !c; }) ||
      std::any_of(late.begin(), late.end(), [](const Ref& c) { return !c; }) ||
      std::any_of(regime.begin(), regime.end(), [](const Ref& c) { return !c; }))
    return Ref();
  for (std::size_t i = 0; i < e; ++i) {
    const tarsel::PropagationEvent& ev = events[i];
    // A missing body, periapsis count or kind is written as -1, since an integer column has no
    // NaN. For the body, the empty string in the bodies list says the same.
    array_data<std::int32_t>(naif)[i] = ev.body ? static_cast<std::int32_t>(ev.body->naif_id()) : -1;
    array_data<double>(epochs)[i] = ev.epoch_mjd_tdb;
    array_data<std::int32_t>(periapses)[i] = ev.n_periapses ? *ev.n_periapses : -1;
    array_data<std::int16_t>(previous)[i] = ev.previous_kind ? static_cast<std::int16_t>(*ev.previous_kind) : -1;
    array_data<std::int16_t>(resolved)[i] = ev.resolved_kind ? static_cast<std::int16_t>(*ev.resolved_kind) : -1;
    const auto a = event_early(ev);
    for (std::size_t k = 0; k < a.size(); ++k) array_data<double>(early[k])[i] = a[k];
    const auto b = event_late(ev);
    for (std::size_t k = 0; k < b.size(); ++k) array_data<double>(late[k])[i] = b[k];
    // The three slots of regime are kappa, threshold_below and threshold_above, and the insertions
    // at the end of this function read them in that order.
    array_data<double>(regime[0])[i] = ev.kappa;
    array_data<double>(regime[1])[i] = ev.threshold_below;
    array_data<double>(regime[2])[i] = ev.threshold_above;
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  // The || chain stops at the first failure, so no further Python object is built while an
  // exception is pending.
  if (!set_item(d, "orbit_ids",
                list_of(e, [&](std::size_t i) { return str_lossy(id_at(orbit_ids, index[i], events[i].orbit_id)); })) ||
      !set_item(d, "object_ids",
                list_of(e, [&](std::size_t i) { return str_lossy(id_at(object_ids, index[i], kEmpty)); })) ||
      !set_item(d, "event_types", list_of(e, [&](std::size_t i) { return str_lossy(events[i].event_type); })) ||
      !set_item(d, "bodies", list_of(e, [&](std::size_t i) {
                  return str_lossy(events[i].body ? events[i].body->name() : std::string());
                })) ||
      !set_item(d, "body_naif_ids", std::move(naif)) || !set_item(d, "epochs", std::move(epochs)))
    return Ref();
  // A dict keeps insertion order, so these loops and the n_periapses entry between them also fix
  // the order in which the caller sees the keys.
  for (std::size_t k = 0; k < early.size(); ++k) {
    if (!set_item(d, kEventValueKeys[k], std::move(early[k]))) return Ref();
  }
  if (!set_item(d, "n_periapses", std::move(periapses))) return Ref();
  for (std::size_t k = 0; k < late.size(); ++k) {
    if (!set_item(d, kEventLateKeys[k], std::move(late[k]))) return Ref();
  }
  if (!set_item(d, "previous_kind", std::move(previous)) || !set_item(d, "regime_resolved_kind", std::move(resolved)) ||
      !set_item(d, "kappa", std::move(regime[0])) || !set_item(d, "threshold_below", std::move(regime[1])) ||
      !set_item(d, "threshold_above", std::move(regime[2])))
    return Ref();
  return dict;
}

// Flattens chains, epoch groups and components into one row per component and stores the columns
// in result under "mixtures". The first pass counts the rows so that each column is allocated
// once. For example, a chain with groups of 2 and 3 components followed by a chain with one group
// of 1 gives six rows, and the last chain owns row 5.
bool mixtures_to_dict(PyObject* result, const std::vector<tarsel::MixtureChain>& chains,
                      const std::vector<std::string>& orbit_ids) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const tarsel::MixtureChain& chain = chains[i];
    // The fill below reads ca_epochs[j] for every group, so more groups than epochs would run past
    // the end. The opposite case is accepted, and the surplus epochs produce no rows.
    if (chain.components.size() > chain.ca_epochs.size()) {
      PyErr_Format(PyExc_RuntimeError, "mixture chain %zu: %zu component groups but %zu CA epochs", i,
                   chain.components.size(), chain.ca_epochs.size());
      return false;
    }
    for (const auto& group : chain.components) m += group.size();
  }
  const auto rows = static_cast<npy_intp>(m);
  Ref orbit_index = new_array(NPY_UINT32, {rows}), epoch = new_array(NPY_FLOAT64, {rows});
  Ref component = new_array(NPY_UINT32, {rows}), weight = new_array(NPY_FLOAT64, {rows});
  Ref mean = new_array(NPY_FLOAT64, {rows, 6}), covariance = new_array(NPY_FLOAT64, {rows, 6, 6});
  Ref frame = new_array(NPY_INT32, {rows}), origin = new_array(NPY_INT32, {rows});
  // This list has empty slots until the loop sets them. The loop fills exactly the number of rows
  // counted above, so none is left null when the list is handed on.
  Ref ids = Ref::steal(PyList_New(rows));
  if (!orbit_index || !epoch || !component || !weight || !mean || !covariance || !frame || !origin || !ids) {
    return false;
  }
  std::size_t r = 0;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const tarsel::MixtureChain& chain = chains[i];
    // The position of a chain is taken as its orbit's index, both here and in mixture_orbit_index.
    // The chain's own object_id is used only when the caller's list is too short.
    const std::string& id = i < orbit_ids.size() ? orbit_ids[i] : chain.object_id;
    for (std::size_t j = 0; j < chain.components.size(); ++j) {
      // The row counter r runs on across all chains and groups, while k starts again at zero for
      // each epoch group. The orbit index, the epoch and k together therefore identify a
      // component.
      for (std::size_t k = 0; k < chain.components[j].size(); ++k, ++r) {
        const tarsel::MixtureComponent& c = chain.components[j][k];
        Ref text = str_lossy(id);
        if (!text) return false;
        PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(r), text.release());
        array_data<std::uint32_t>(orbit_index)[r] = static_cast<std::uint32_t>(i);
        array_data<double>(epoch)[r] = chain.ca_epochs[j];
        array_data<std::uint32_t>(component)[r] = static_cast<std::uint32_t>(k);
        array_data<double>(weight)[r] = c.weight;
        std::copy_n(c.mean.data(), 6, array_data<double>(mean) + 6 * r);
        std::copy_n(c.covariance.data(), 36, array_data<double>(covariance) + 36 * r);
        array_data<std::int32_t>(frame)[r] = static_cast<std::int32_t>(c.frame.value);
        array_data<std::int32_t>(origin)[r] = static_cast<std::int32_t>(c.origin.naif_id());
      }
    }
  }
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  PyObject* d = dict.get();
  // The mixture dictionary is attached to result last, so a failure in between never leaves a
  // partly filled "mixtures" entry there.
  return set_item(d, "mixture_orbit_index", std::move(orbit_index)) && set_item(d, "mixture_orbit_id", std::move(ids)) &&
         set_item(d, "mixture_ca_epoch_mjd_tdb", std::move(epoch)) &&
         set_item(d, "mixture_component_index", std::move(component)) &&
         set_item(d, "mixture_weight", std::move(weight)) && set_item(d, "mixture_mean", std::move(mean)) &&
         set_item(d, "mixture_covariance", std::move(covariance)) && set_item(d, "mixture_frame", std::move(frame)) &&
         set_item(d, "mixture_origin", std::move(origin)) && set_item(result, "mixtures", std::move(dict));
}

// Declared ahead because propagation_result_to_dict calls it before its definition. Here r is the
// total number of rows and t the number of epochs per orbit, and false means that the Python error
// is set.
bool tagged_covariance_to_dict(PyObject* result, std::size_t r, const TarselPropagationResult* record, std::size_t t);

// NaN into `count` doubles of a freshly allocated column. A result's tensor
// column runs to tens of megabytes that nothing reads back here, so where the
// target allows the stores bypass the cache; RowColumns::finish orders them
// before the columns are handed on.
void fill_nan(double* out, std::size_t count) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
#if defined(__SSE2__)
  // The streaming store needs a 16-byte aligned address and writes two doubles at a time, so an
  // unaligned start or an odd count takes the plain fill. Row blocks of 36 and 216 doubles are 288
  // and 1728 bytes, both multiples of 16, so if a column's first row is aligned all its rows are.
  if (reinterpret_cast<std::uintptr_t>(out) % 16 == 0 && count % 2 == 0) {
    const __m128d nan = _mm_set1_pd(kNaN);
    for (std::size_t i = 0; i < count; i += 2) _mm_stream_pd(out + i, nan);
    return;
  }
#endif
  std::fill_n(out, count, kNaN);
}

// The per-row columns of the result, allocated at their final size with the
// interpreter lock held and then filled straight from the engine's rows as
// they are converted (no arrays are shared yet, so without the lock).
struct RowColumns {
  std::size_t rows = 0;
  Ref epochs;
  std::array<Ref, 6> state;
  Ref frames, origins, covariances, has_covariance, stms, has_stm, stts, has_stt, kinds;
  // Unlike the arrays above, these columns grow by appending a row at a time and are not addressed
  // by row number.
  WideColumns wide;

  // None with the Python error set.
  static std::optional<RowColumns> make(std::size_t r) {
    RowColumns c;
    // A row count of zero is valid and gives empty columns. The tensor column dominates the
    // memory: 216 doubles, or 1728 bytes, per row.
    c.rows = r;
    const auto n = static_cast<npy_intp>(r);
    c.epochs = new_array(NPY_FLOAT64, {n});
    for (Ref& column : c.state) column = new_array(NPY_FLOAT64, {n});
    c.frames = new_array(NPY_INT32, {n});
    c.origins = new_array(NPY_INT32, {n});
    c.covariances = new_array(NPY_FLOAT64, {n, 6, 6});
    c.has_covariance = new_array(NPY_BOOL, {n});
    c.stms = new_array(NPY_FLOAT64, {n, 6, 6});
    c.has_stm = new_array(NPY_BOOL, {n});
    c.stts = new_array(NPY_FLOAT64, {n, 6, 6, 6});
    c.has_stt = new_array(NPY_BOOL, {n});
    c.kinds = new_array(NPY_UINT8, {n});
    // The allocations are checked together once they have all been tried. On failure the columns
    // already made are released with the local object.
    if (!c.epochs || std::any_of(c.state.begin(), c.state.end(), [](const Ref& x) { return !x; }) || !c.frames ||
        !c.origins || !c.covariances || !c.has_covariance || !c.stms || !c.has_stm || !c.stts || !c.has_stt ||
        !c.kinds)
      return std::nullopt;
    c.wide = WideColumns::with_capacity(r);
    return c;
  }

  // Row k; rows are filled in order. A row without a transition matrix or
  // tensor reads NaN there, written here so each block is touched once.
  void fill(std::size_t k, const tarsel::PropagationRow& row) {
    // Everything in this method writes to memory allocated beforehand and creates no Python
    // object, which is what allows it to run without the interpreter lock. Keep it that way when
    // adding a column.
    array_data<double>(epochs)[k] = row.epoch_mjd_tdb;
    for (std::size_t c = 0; c < 6; ++c) array_data<double>(state[c])[k] = row.state[c];
    array_data<std::int32_t>(frames)[k] = static_cast<std::int32_t>(row.frame.value);
    array_data<std::int32_t>(origins)[k] = static_cast<std::int32_t>(row.origin.naif_id());
    // A row without a covariance keeps the zeros of the allocation and a false flag, unlike the
    // transition matrix and tensor below, which read NaN. Zeros in the covariance must therefore
    // be judged by has_covariance.
    if (row.covariance) {
      array_data<bool>(has_covariance)[k] = true;
      std::copy_n(row.covariance->data(), 36, array_data<double>(covariances) + 36 * k);
    }
    if (row.stm) {
      array_data<bool>(has_stm)[k] = true;
      std::copy_n(row.stm->data(), 36, array_data<double>(stms) + 36 * k);
    } else {
      fill_nan(array_data<double>(stms) + 36 * k, 36);
    }
    if (row.stt) {
      array_data<bool>(has_stt)[k] = true;
      std::copy_n(row.stt->data(), 216, array_data<double>(stts) + 216 * k);
    } else {
      fill_nan(array_data<double>(stts) + 216 * k, 216);
    }
    array_data<std::uint8_t>(kinds)[k] = row.covariance_kind;
    // This appends and ignores k, so it must run exactly once per row, in order, even when both
    // values are empty. A skipped call would shift the wide columns against all the others.
    wide.push_row(row.non_grav_cross, row.wide_cross);
  }

  // After the last fill, on the filling thread.
  static void finish() {
#if defined(__SSE2__)
    // Streaming stores are weakly ordered, and a fence orders only those of the thread that runs
    // it. Without it, another thread handed the arrays could read them before the NaNs have
    // arrived.
    _mm_sfence();
#endif
  }
};

// `result` carries the events, mixtures and engine record; its rows are
// already in `columns`.
PyObject* propagation_result_to_dict(tarsel::PropagationResult result, RowColumns columns,
                                     const std::vector<std::string>& orbit_ids,
                                     const std::vector<std::string>& object_ids, std::size_t t, bool with_tagged) {
  const std::size_t r = columns.rows;
  // The events are converted before anything else but inserted last, so a failure here costs no
  // other work and "events" stays the final key.
  Ref events = propagation_events_to_dict(result.events, orbit_ids, object_ids);
  if (!events) return nullptr;
  // Row r belongs to orbit r / T; with no epochs requested, row r is orbit r
  // (as the engine's own per-row queries number them).
  auto orbit_of = [t](std::size_t k) -> std::uint64_t { return t == 0 ? k : k / t; };
  // With three epochs, row 7 belongs to orbit 7 / 3 = 2. The test for t == 0 also keeps the
  // division from dividing by zero.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_item(d, "orbit_ids", list_of(r, [&](std::size_t k) { return str_lossy(id_at(orbit_ids, orbit_of(k), kEmpty)); })) ||
      !set_item(d, "object_ids",
                list_of(r, [&](std::size_t k) { return str_lossy(id_at(object_ids, orbit_of(k), kEmpty)); })) ||
      !set_item(d, "epochs", std::move(columns.epochs)))
    return nullptr;
  // The order must match the state components as RowColumns::fill stores them, because key c names
  // column c.
  constexpr const char* kStateKeys[] = {"x", "y", "z", "vx", "vy", "vz"};
  for (std::size_t c = 0; c < 6; ++c) {
    if (!set_item(d, kStateKeys[c], std::move(columns.state[c]))) return nullptr;
  }
  if (!set_item(d, "frames", std::move(columns.frames)) || !set_item(d, "origins", std::move(columns.origins)) ||
      !set_item(d, "covariances", std::move(columns.covariances)) ||
      !set_item(d, "has_covariance", std::move(columns.has_covariance)) ||
      !set_item(d, "stms", std::move(columns.stms)) || !set_item(d, "has_stm", std::move(columns.has_stm)) ||
      !set_item(d, "stts", std::move(columns.stts)) || !set_item(d, "has_stt", std::move(columns.has_stt)) ||
      !set_item(d, "resolved_kind", std::move(columns.kinds)))
    return nullptr;
  if (!std::move(columns.wide).write_into(d, "")) return nullptr;
  // The tagged query reads the engine record, which result still holds. result is a by-value
  // parameter, so the record stays alive until this function returns.
  if (with_tagged && !tagged_covariance_to_dict(d, r, result.record(), t)) return nullptr;
  if (!mixtures_to_dict(d, result.chains, orbit_ids)) return nullptr;
  if (!set_item(d, "events", std::move(events))) return nullptr;
  return dict.release();
}

// ---- tagged covariances ----------------------------------------------------

bool tagged_covariance_to_dict(PyObject* result, std::size_t r, const TarselPropagationResult* record, std::size_t t) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto n = static_cast<npy_intp>(r);
  // A row the engine does not serve keeps zeros here, with has_tagged false. The two quality
  // figures start as NaN instead, because they also stay unset in a served row whose quality code
  // does not use them.
  Ref matrix = new_array(NPY_FLOAT64, {n, 6, 6}), state = new_array(NPY_FLOAT64, {n, 6});
  Ref kind = new_array(NPY_UINT8, {n}), seed = new_array(NPY_UINT64, {n}), has_seed = new_array(NPY_BOOL, {n});
  Ref shift_prop = new_array(NPY_FLOAT64, {n, 6}), has_shift_prop = new_array(NPY_BOOL, {n});
  Ref shift_input = new_array(NPY_FLOAT64, {n, 6}), has_shift_input = new_array(NPY_BOOL, {n});
  Ref quality = new_array(NPY_UINT8, {n}), min_eig = filled(NPY_FLOAT64, {n}, kNaN);
  Ref kappa = filled(NPY_FLOAT64, {n}, kNaN), non_grav = new_array(NPY_BOOL, {n, 3});
  Ref segments = new_array(NPY_UINT32, {n}), width = new_array(NPY_UINT32, {n});
  Ref functional = new_array(NPY_UINT8, {n}), origin = new_array(NPY_INT32, {n}), frame = new_array(NPY_INT32, {n});
  Ref has_tagged = new_array(NPY_BOOL, {n});
  if (!matrix || !state || !kind || !seed || !has_seed || !shift_prop || !has_shift_prop || !shift_input ||
      !has_shift_input || !quality || !min_eig || !kappa || !non_grav || !segments || !width || !functional ||
      !origin || !frame || !has_tagged)
    return false;
  // Orbits may be skipped and a series may be short, but WideColumns only appends in row order.
  // The borders and carriers are therefore parked by row number and pushed in one pass at the end.
  std::vector<std::optional<std::array<double, 18>>> borders(r);
  std::vector<std::optional<tarsel::WideCrossCovariance>> carriers(r);
  const EngineApi& api = EngineApi::ensure_loaded();
  // With no requested epochs there is no series to ask for, so every row keeps its fill values.
  // This also avoids a division by zero.
  const std::size_t orbits = t == 0 ? 0 : r / t;
  for (std::size_t i = 0; i < orbits && record != nullptr; ++i) {
    // The engine writes the series pointer through this variable. It starts as null so that the
    // success path below can tell when no series was returned, and both paths hand it to the free
    // function exactly once.
    TarselTaggedCovarianceSeries* series = nullptr;
    const std::int32_t status = api.tarsel_propagation_covariance_series_cartesian(record, i, &series);
    if (status != 0) {
      // An orbit the engine cannot serve (no covariance, a sampled kind)
      // keeps the fills; its error text is consumed here.
      (void)CallError::from_last_error(status);
      api.tarsel_tagged_covariance_series_free(series);
      continue;
    }
    // Success with a null series counts as an empty list, so the orbit keeps its fills and no
    // error is raised.
    auto rows = series == nullptr ? CallResult<std::vector<tarsel::TaggedCovariance>>(
                                        std::vector<tarsel::TaggedCovariance>{})
                                  : tarsel::TaggedCovariance::list_from_c(*series);
    // The C series is released as soon as it has been converted, before the error check, so a
    // failed conversion frees it too. The loop below works on the converted list alone.
    api.tarsel_tagged_covariance_series_free(series);
    // A series the wrapper cannot read is an engine fault, not an orbit
    // without covariance.
    if (!rows) {
      to_py_err(rows.error());
      return false;
    }
    // A longer series than the requested epochs would spill into the next
    // orbit's rows: its extra entries are not this batch's.
    for (std::size_t k = 0; k < rows->size() && k < t && i * t + k < r; ++k) {
      const tarsel::TaggedCovariance& c = (*rows)[k];
      const std::size_t row = i * t + k;
      std::copy_n(c.matrix.data(), 36, array_data<double>(matrix) + 36 * row);
      std::copy_n(c.state.data(), 6, array_data<double>(state) + 6 * row);
      array_data<std::uint8_t>(kind)[row] = c.kind;
      // Zero is a possible seed, so has_mc_seed is what tells a seed of zero from no seed. The two
      // mean shifts below use their flags in the same way.
      if (c.mc_seed) {
        array_data<std::uint64_t>(seed)[row] = *c.mc_seed;
        array_data<bool>(has_seed)[row] = true;
      }
      if (c.mean_shift_prop) {
        std::copy_n(c.mean_shift_prop->data(), 6, array_data<double>(shift_prop) + 6 * row);
        array_data<bool>(has_shift_prop)[row] = true;
      }
      if (c.mean_shift_input) {
        std::copy_n(c.mean_shift_input->data(), 6, array_data<double>(shift_input) + 6 * row);
        array_data<bool>(has_shift_input)[row] = true;
      }
      array_data<std::uint8_t>(quality)[row] = c.quality;
      // The quality code decides what quality_value means: with 1 or 2 it goes to quality_min_eig,
      // with 3 to quality_kappa_state. For another code, or without a value, both columns stay
      // NaN.
      if ((c.quality == 1 || c.quality == 2) && c.quality_value) array_data<double>(min_eig)[row] = *c.quality_value;
      if (c.quality == 3 && c.quality_value) array_data<double>(kappa)[row] = *c.quality_value;
      for (std::size_t j = 0; j < 3; ++j) array_data<bool>(non_grav)[3 * row + j] = c.non_grav[j];
      array_data<std::uint32_t>(segments)[row] = c.thrust_segments;
      array_data<std::uint32_t>(width)[row] = c.solved_width;
      array_data<std::uint8_t>(functional)[row] = c.target_functional;
      array_data<std::int32_t>(origin)[row] = static_cast<std::int32_t>(c.origin.naif_id());
      array_data<std::int32_t>(frame)[row] = static_cast<std::int32_t>(c.frame.value);
      array_data<bool>(has_tagged)[row] = true;

      // The tagged entry does not supply the wide cross terms, so the joint covariance is fetched
      // for the same orbit and epoch. The record is zeroed first, then filled by the engine and
      // freed below.
      TarselOrbitCovariance joint{};
      const std::int32_t joint_status = api.tarsel_propagation_joint_at(record, i, k, &joint);
      // Unlike a refused series, a failure here ends the whole conversion: the engine has already
      // served this row, so its cross terms are expected to be available.
      if (joint_status != 0) {
        to_py_err(CallError::from_last_error(joint_status));
        return false;
      }
      auto carrier = tarsel::ParamColumn::list_from_c(joint.state_param_cross, joint.n_state_param_cross,
                                                      joint.param_pair_cross, joint.n_param_pair_cross);
      std::optional<std::array<double, 18>> border;
      // The flag decides whether the border exists at all. Without it the border stays empty, so a
      // missing border is not confused with one whose entries are all zero.
      if (joint.has_non_grav_cross) {
        border.emplace();
        std::copy(std::begin(joint.non_grav_cross), std::end(joint.non_grav_cross), border->begin());
      }
      // The carrier and the border have been copied out of the joint record by now. The carrier's
      // error is looked at only after this call, so that a failed conversion also releases the
      // record.
      api.tarsel_orbit_covariance_free(&joint);
      if (!carrier) {
        to_py_err(carrier.error());
        return false;
      }
      borders[row] = border;
      carriers[row] = std::move(*carrier);
    }
  }
  WideColumns wide = WideColumns::with_capacity(r);
  // Every row is pushed, including those with nothing parked, so that the wide columns have r rows
  // like all the others.
  for (std::size_t k = 0; k < r; ++k) wide.push_row(borders[k], carriers[k]);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  PyObject* d = dict.get();
  return set_item(d, "matrix", std::move(matrix)) && set_item(d, "state", std::move(state)) &&
         set_item(d, "kind", std::move(kind)) && set_item(d, "mc_seed", std::move(seed)) &&
         set_item(d, "has_mc_seed", std::move(has_seed)) && set_item(d, "mean_shift_prop", std::move(shift_prop)) &&
         set_item(d, "has_mean_shift_prop", std::move(has_shift_prop)) &&
         set_item(d, "mean_shift_input", std::move(shift_input)) &&
         set_item(d, "has_mean_shift_input", std::move(has_shift_input)) && set_item(d, "quality", std::move(quality)) &&
         set_item(d, "quality_min_eig", std::move(min_eig)) && set_item(d, "quality_kappa_state", std::move(kappa)) &&
         set_item(d, "non_grav", std::move(non_grav)) && set_item(d, "thrust_segments", std::move(segments)) &&
         set_item(d, "solved_width", std::move(width)) && set_item(d, "target_functional", std::move(functional)) &&
         set_item(d, "origin", std::move(origin)) && set_item(d, "frame", std::move(frame)) &&
         set_item(d, "has_tagged", std::move(has_tagged)) && std::move(wide).write_into(d, "") &&
         set_item(result, "tagged_covariance", std::move(dict));
}

// ---- the engine call -------------------------------------------------------

// The engine's verdict; on success `owner` holds its result and `warnings`
// the warnings the engine left beside it.
std::optional<CallError> propagate_detached(const TarselBuiltSystem* system, const std::vector<tarsel::Orbit>& orbits,
                                            const std::vector<double>& times, const tarsel::PropagationConfig& config,
                                            tarsel::EngineRecord<TarselPropagationResult>& owner,
                                            std::vector<std::string>& warnings) {
  // The C records are owned by this local, and orbit_data below points into it, so it has to
  // outlive the engine call. The same holds for the converted configuration in c.
  auto records = tarsel::Orbit::list_to_c(orbits);
  if (!records) return std::move(records).error();
  const tarsel::ConvertedPropagationConfig c = config.to_c();
  // Empty lists go as valid pointers with count 0, so the engine's verdict
  // is about the empty list rather than a null pointer.
  const TarselOrbit no_orbit{};
  const double no_time = 0.0;
  const TarselOrbit* orbit_data = records->records.empty() ? &no_orbit : records->records.data();
  const double* time_data = times.empty() ? &no_time : times.data();
  const EngineApi& api = EngineApi::ensure_loaded();
  // The engine's interface takes a non-const context, while global_context hands out a const one.
  TarselContext* context = const_cast<TarselContext*>(global_context());
  // The last-error pointer is noted just before the call so that warnings_left_since can tell text
  // left by this call from text that was already there. Another engine call placed between this
  // line and the call would blur that.
  const char* before = tarsel::last_error_pointer();
  // The two entry points take the same arguments apart from the leading built system. No Python
  // function may be called here, because the caller has released the interpreter lock.
  const std::int32_t status =
      system != nullptr ? api.tarsel_builtsystem_propagate(system, context, orbit_data, records->records.size(),
                                                           time_data, times.size(), &c.record, owner.get())
                        : api.tarsel_propagate(context, orbit_data, records->records.size(), time_data, times.size(),
                                               &c.record, owner.get());
  // A failure returns before the warnings are read, so the caller sees either an error or
  // warnings, never both.
  if (status != 0) return CallError::from_last_error(status);
  warnings = tarsel::warnings_left_since(before);
  return std::nullopt;
}

}  // namespace

// Runs the whole call: it turns the arguments into orbits and a configuration, propagates without
// the lock, then converts the result. A null return means that a Python exception is set. The two
// unlocked sections work on C++ data and raw array memory only, and every error they produce is
// carried out and raised after the lock is held again.
PyObject* propagate_body(ConvertedArguments&& arguments) {
  // The arguments are kept in a local because the array views, the id lists and the built system
  // handle used below all depend on them up to the final return.
  ConvertedArguments a = std::move(arguments);
  if (global_context() == nullptr) return require_context_error();
  // The number of epochs is the number of orbits, and the thrust list is measured against it.
  const std::size_t n = view_at<double, 1>(a, kEpochs).size();
  // get_if gives null when the slot holds something other than a list, which
  // thrust_params_from_objects takes as no thrust argument.
  const auto* thrust_objects = std::get_if<std::vector<Ref>>(&a.values[kThrustArcs]);
  auto thrust = thrust_params_from_objects(thrust_objects, n);
  if (!thrust) return nullptr;
  // Designated initialisers must follow the order in which the struct declares its members, so a
  // new field goes at its declared place. Optional columns stay optional here, and their absence
  // is left to orbits_from_columns to interpret.
  const ForceArrays arrays{
      .epochs = view_at<double, 1>(a, kEpochs),
      .elements = view_at<double, 2>(a, kElements),
      .covariances = view_at<double, 3>(a, kCovariances),
      .has_covariance = view_at<bool, 1>(a, kHasCovariance),
      .representations = view_at<std::int32_t, 1>(a, kRepresentations),
      .frames = view_at<std::int32_t, 1>(a, kFrames),
      .origins = view_at<std::int32_t, 1>(a, kOrigins),
      .a1s = view_at<double, 1>(a, kA1s),
      .a2s = view_at<double, 1>(a, kA2s),
      .a3s = view_at<double, 1>(a, kA3s),
      .ng_alphas = optional_view_at<double, 1>(a, kNgAlphas),
      .ng_r0s = optional_view_at<double, 1>(a, kNgR0s),
      .ng_ms = optional_view_at<double, 1>(a, kNgMs),
      .ng_ns = optional_view_at<double, 1>(a, kNgNs),
      .ng_ks = optional_view_at<double, 1>(a, kNgKs),
      .non_grav_dts = optional_view_at<double, 1>(a, kNonGravDts),
      .non_grav_dt_variances = optional_view_at<double, 1>(a, kNonGravDtVariances),
      .srp = SrpColumns{optional_view_at<std::uint8_t, 1>(a, kHasSrp), optional_view_at<double, 1>(a, kSrpAmrat),
                        optional_view_at<double, 1>(a, kSrpCr), optional_view_at<double, 1>(a, kSrpAmratVariance)},
      .has_non_grav_cov = optional_view_at<bool, 1>(a, kHasNonGravCov),
      .non_grav_cov = optional_view_at<double, 3>(a, kNonGravCov),
      .wide = WideLists{optional_at<OptionalFloatLists>(a, kNonGravCross),
                        optional_at<OptionalTextLists>(a, kWideColumns),
                        optional_at<OptionalFloatLists>(a, kWideState),
                        optional_at<OptionalTextLists>(a, kWidePairA),
                        optional_at<OptionalTextLists>(a, kWidePairB),
                        optional_at<OptionalFloatLists>(a, kWidePairValue)},
  };
  const PhotColumns photometry{
      .h = view_at<double, 1>(a, kPhotH),
      .slope1 = view_at<double, 1>(a, kPhotSlope1),
      .system = view_at<std::int32_t, 1>(a, kPhotSystem),
      .slope2 = optional_view_at<double, 1>(a, kPhotSlope2),
      .has_cov = optional_view_at<bool, 1>(a, kHasPhotCov),
      .cov = optional_view_at<double, 3>(a, kPhotCov),
  };
  // The inner optional becomes a pointer: null when no thrust argument was given, otherwise the
  // list with one entry per orbit. The outer one was already checked above.
  auto orbits = orbits_from_columns(arrays, photometry, *thrust ? &**thrust : nullptr);
  if (!orbits) return nullptr;

  const std::int32_t tier = std::get<std::int32_t>(a.values[kForceModel]);
  // The cast to unsigned covers both ends with one comparison: -1 becomes 4294967295 and is
  // refused with 3 and above, leaving 0, 1 and 2.
  if (static_cast<std::uint32_t>(tier) > 2) {
    PyErr_Format(PyExc_RuntimeError, "unknown or unsupported force model tier: %d", static_cast<int>(tier));
    return nullptr;
  }
  // The knobs of all methods are gathered whatever the code is, and uncertainty_method_from_tag
  // picks from them. The Monte Carlo seed alone stays optional, so that no seed differs from a
  // seed of zero.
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

  // The order of the steps below sets the precedence: defaults first, then the separate arguments,
  // then the configuration dictionary. The uncertainty method is the exception and is put back at
  // the end.
  tarsel::PropagationConfig config = ephemeris_propagation_defaults();
  config.frame = tarsel::Frame{tarsel::Frame::Icrf};
  config.force_model = tier;
  config.uncertainty_method = *method;
  // Zero, a negative number and NaN all fail the comparison and leave the default tolerance in
  // place. The thread count has no such filter: a value that is given is used as it is.
  if (const auto epsilon = optional_at<double>(a, kEpsilon); epsilon && *epsilon > 0.0) config.epsilon = *epsilon;
  if (const auto threads = optional_at<std::uint64_t>(a, kNumThreads)) config.num_threads = *threads;
  if (std::holds_alternative<Ref>(a.values[kConfigDict]) &&
      !propagation_config_from_dict(config, std::get<Ref>(a.values[kConfigDict]).get())) {
    return nullptr;
  }
  // A method named in the dict is validated there but the argument's stays.
  config.uncertainty_method = *method;
  // The times are copied because the engine reads them without the interpreter lock, when another
  // Python thread could change the caller's array.
  const std::vector<double> times = copy_1d(view_at<double, 1>(a, kTimes));

  const TarselBuiltSystem* system = nullptr;
  if (std::holds_alternative<Ref>(a.values[kBuiltSystem])) {
    // The handle is borrowed from the Python object. The reference held in the arguments keeps
    // that object alive while the engine runs without the lock.
    system = reinterpret_cast<const BuiltSystemObject*>(std::get<Ref>(a.values[kBuiltSystem]).get())->handle;
  }
  // The record is created with the engine's own free function, so it is released on every early
  // return below.
  tarsel::EngineRecord<TarselPropagationResult> owner(EngineApi::ensure_loaded().tarsel_propagation_result_free);
  std::optional<CallError> failure;
  std::vector<std::string> warnings;
  {
    // The lock is released for this block only. The verdict and the warnings are declared outside
    // it because turning them into Python exceptions and warnings needs the lock again.
    WithoutGil unlocked;
    failure = propagate_detached(system, *orbits, times, config, owner, warnings);
  }
  const auto& orbit_ids = std::get<std::vector<std::string>>(a.values[kOrbitIds]);
  if (failure) {
    // The message is rewritten in terms of the caller's orbit ids before it is raised, and the
    // warnings and conversion errors below get the same treatment.
    failure->message = with_caller_orbit_ids(failure->message, orbit_ids);
    return system != nullptr ? to_py_err_guarded(*failure) : to_py_err(*failure);
  }
  for (std::string& warning : warnings) warning = with_caller_orbit_ids(warning, orbit_ids);
  // A Python warning filter can turn a warning into an exception, so issuing one may fail. In that
  // case the call ends here, before the large columns are allocated.
  if (!warn_all(warnings)) return nullptr;
  // A null row pointer counts as zero rows whatever n_rows says, so the columns match what can
  // actually be read.
  auto columns = RowColumns::make(owner.get()->rows != nullptr ? owner.get()->n_rows : 0);
  if (!columns) return nullptr;
  // A placeholder, needed because the result is assigned inside the unlocked block but read after
  // it. The assignment below always replaces it before it is examined.
  CallResult<tarsel::PropagationResult> result = Err{CallError::local("")};
  {
    WithoutGil unlocked;
    // Each row is written into the columns as soon as it is converted, so the batch never exists a
    // second time as a vector of rows. The array memory may be written without the lock because no
    // other code has seen these arrays yet.
    result = tarsel::PropagationResult::from_c_visiting_rows(
        owner, orbits->size(), [&](std::uint64_t k, tarsel::PropagationRow& row) { columns->fill(k, row); });
    RowColumns::finish();
  }
  if (!result) {
    CallError error = result.error();
    error.message = with_caller_orbit_ids(error.message, orbit_ids);
    return system != nullptr ? to_py_err_guarded(error) : to_py_err(error);
  }
  // The number of times is passed on because the rows carry no orbit number of their own: it is
  // what maps a row back to its orbit and to its place in the tagged series.
  return propagation_result_to_dict(std::move(*result), std::move(*columns), orbit_ids,
                                    std::get<std::vector<std::string>>(a.values[kObjectIds]), times.size(),
                                    std::get<bool>(a.values[kWithTagged]));
}

}  // namespace tarsel_py
