/*
 * Turns an orbit fit result into one flat Python dictionary, with nested dictionaries for a few
 * optional blocks. fit_to_dict drives the work: it converts the epoch, carries the covariance back
 * to the Cartesian state, then lets the block functions add their prefixed keys to the same
 * dictionary. Small helpers at the top build the scalars, lists and arrays. A failure surfaces as
 * false, a null pointer, an empty Ref or an empty optional, and the half-built dictionary is
 * dropped. The code creates Python objects throughout, so the interpreter lock must be held.
 */
#include "fit_dict.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "functions.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel_sys/engine_api.hpp"

namespace tarsel_py {

namespace {

using tarsel::OdResult;
// Stands for a missing radar value in the float64 columns, which cannot hold None.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// These wrappers take ownership of the new reference the C API returns, so a value dropped on an
// early return is released.
Ref py_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref py_bool(bool v) { return Ref::steal(PyBool_FromLong(v)); }
Ref py_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref py_uint(unsigned long long v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref py_str(std::string_view text) { return str_lossy(text); }

// Copies n doubles into a new flat Python list. Matrices pass through here too, so their shape is
// lost and a reader must know it: 36 values for a 6 by 6 covariance, 81 for a 9 by 9 one.
Ref float_list(const double* values, std::size_t n) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return list;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // Dropping the list here is allowed although later slots are still unset: a list from
    // PyList_New starts with null slots, and its deallocation skips them.
    if (item == nullptr) return Ref();
    // PyList_SET_ITEM takes over the reference and does not release an old entry, so it suits a
    // freshly made list whose slots are filled once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Builds a list with one entry per item, in the order of the vector. The callable returns a Ref;
// an empty one stops the loop and makes the whole result empty, so no list with a null slot gets
// out.
template <class T, class F>
Ref list_of(const std::vector<T>& items, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Ref item = make(items[i]);
    if (!item) return Ref();
    // The list takes over the reference, so the Ref has to give it up; keeping it would release
    // the same object twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// A float64 array of one value per item.
template <class T, class F>
Ref float_array(const std::vector<T>& items, F&& value) {
  // No items still gives an array, of length zero, so a column exists for an empty input.
  Ref array = new_array(NPY_FLOAT64, {static_cast<npy_intp>(items.size())});
  if (!array) return array;
  double* data = array_data<double>(array);
  for (std::size_t i = 0; i < items.size(); ++i) data[i] = value(items[i]);
  return array;
}

// Maps the numeric code to its text by position, so the table must stay in the order of the
// enumeration's values.
const char* stop_name(tarsel::StopReason reason) {
  static constexpr const char* names[] = {"gradient_tolerance",    "step_tolerance",    "cost_tolerance",
                                          "max_iterations",        "damping_exhausted", "inner_trials_exhausted",
                                          "stalled_delivered",     "schur_step_tolerance", "unrecognized"};
  // The cast to an unsigned type turns a negative code into a huge number, so the single upper
  // bound below catches both ends. Code 3 gives max_iterations; 8 and everything outside the table
  // give unrecognized.
  const auto code = static_cast<std::size_t>(reason);
  return code < 9 ? names[code] : "unrecognized";
}

// Any value other than Solved or Considered reads as fixed.
const char* disposition_name(tarsel::Disposition d) {
  switch (d) {
    case tarsel::Disposition::Solved:
      return "solved";
    case tarsel::Disposition::Considered:
      return "considered";
    default:
      return "fixed";
  }
}

// Serves both the model a photometric fit used and the model of each gate. A value without its own
// case is reported as auto.
const char* model_name(tarsel::PhotometryModel model) {
  switch (model) {
    case tarsel::PhotometryModel::HOnly:
      return "honly";
    case tarsel::PhotometryModel::Hg:
      return "hg";
    case tarsel::PhotometryModel::Hg12:
      return "hg12";
    case tarsel::PhotometryModel::Hg1g2:
      return "hg1g2";
    default:
      return "auto";
  }
}

// Text label of one parameter column, shared by the column list and both pair lists of the wide
// covariance, so that a reader can match entries between them by comparing strings.
std::string column_label(const tarsel::ParamColumn& c) {
  using K = tarsel::ParamColumn::Kind;
  switch (c.kind) {
    case K::Marsden: {
      // Appended, not prefixed: g++ 12 warns of an overlapping copy in
      // a literal + a temporary string.
      std::string label = "A";
      // The stored index counts from zero and the label from one: index 0 becomes A1 and index 2
      // becomes A3.
      label += std::to_string(c.index + 1);
      return label;
    }
    case K::Dt:
      return "DT";
    case K::Amrat:
      return "AMRAT";
    case K::Thrust:
      // Leaves the switch so that the thrust label is built after it; a kind without a case would
      // end up there as well.
      break;
  }
  static constexpr const char* axes[] = {"x", "y", "z"};
  // Segment 2 with axis 1 gives thrust[2].y. The segment number stays zero-based, unlike the A
  // labels, and an axis past the table gives a question mark instead of reading beyond it.
  return "thrust[" + std::to_string(c.segment) + "]." + (c.axis < 3 ? axes[c.axis] : "?");
}

// Wraps a value in a list of length one, the form of a batch column that holds a single orbit. An
// empty Ref is handed back unchanged, so a failure while building the entry is not hidden inside a
// list.
Ref one_entry(Ref entry) {
  if (!entry) return entry;
  Ref list = Ref::steal(PyList_New(1));
  if (!list) return list;
  PyList_SET_ITEM(list.get(), 0, entry.release());
  return list;
}

// Fills a slot whose key or position must exist although the value is absent.
Ref none() { return Ref::borrow(Py_None); }

// The six wide keys of one orbit, each a one-entry list, or nothing when
// the orbit carries neither block.
bool wide_columns_into(PyObject* dict, const tarsel::Orbit& orbit) {
  const auto& cross = orbit.state.non_grav_cross;
  // A wide block whose two maps are both empty counts as absent, so it does not cause the six keys
  // to be written.
  const tarsel::WideCrossCovariance* wide =
      orbit.wide_cross && (!orbit.wide_cross->state_param_cross.empty() || !orbit.wide_cross->param_pair_cross.empty())
          ? &*orbit.wide_cross
          : nullptr;
  if (!cross && wide == nullptr) return true;
  // The five wide entries start as None and keep it when the orbit has just the fixed cross block;
  // the keys are then still written, each as [None].
  Ref columns = none(), state = none(), pair_a = none(), pair_b = none(), pair_value = none();
  if (wide != nullptr) {
    std::vector<std::string> labels, a, b;
    std::vector<double> values, pair_values;
    // Labels and values grow in the same pass, which keeps them aligned. The six state values of
    // column c sit at 6 * c to 6 * c + 5, so two columns give two labels and twelve numbers.
    for (const auto& [column, six] : wide->state_param_cross) {
      labels.push_back(column_label(column));
      values.insert(values.end(), six.begin(), six.end());
    }
    // Three parallel lists: entry i of the a, b and value lists together describes one pair of
    // parameters and its covariance.
    for (const auto& [pair, value] : wide->param_pair_cross) {
      a.push_back(column_label(pair.first));
      b.push_back(column_label(pair.second));
      pair_values.push_back(value);
    }
    auto strs = [](const std::string& s) { return py_str(s); };
    columns = list_of(labels, strs);
    state = float_list(values.data(), values.size());
    pair_a = list_of(a, strs);
    pair_b = list_of(b, strs);
    pair_value = float_list(pair_values.data(), pair_values.size());
  }
  // The chain stops at the first failure, which can leave some of the six keys in the dictionary;
  // the caller discards it then. The literal 18 must match the size of the cross block, as
  // float_list does no bounds check.
  return set_item(dict, "orbit_non_grav_cross", one_entry(cross ? float_list(cross->data(), 18) : none())) &&
         set_item(dict, "orbit_wide_columns", one_entry(std::move(columns))) &&
         set_item(dict, "orbit_wide_state", one_entry(std::move(state))) &&
         set_item(dict, "orbit_wide_pair_a", one_entry(std::move(pair_a))) &&
         set_item(dict, "orbit_wide_pair_b", one_entry(std::move(pair_b))) &&
         set_item(dict, "orbit_wide_pair_value", one_entry(std::move(pair_value)));
}

// Converts the verdict variant to a dictionary whose keys depend on the verdict: trusted has no
// further key, the weakly determined one adds the solved width, and the encounter one adds the
// width, a flag and a nested event. Readers should look at the verdict key first.
Ref covariance_trust_to_dict(const tarsel::CovarianceTrust& trust) {
  using T = tarsel::CovarianceTrust;
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  PyObject* p = d.get();
  if (std::holds_alternative<T::Trusted>(trust.verdict)) {
    if (!set_item(p, "verdict", py_str("trusted"))) return Ref();
    return d;
  }
  if (const auto* weak = std::get_if<T::WeaklyDeterminedHighN>(&trust.verdict)) {
    if (!set_item(p, "verdict", py_str("weakly_determined_high_n")) ||
        !set_item(p, "solved_width", py_uint(weak->solved_width))) {
      return Ref();
    }
    return d;
  }
  // The two other alternatives have returned by now. std::get throws if the variant holds
  // something else, so a new verdict type needs its own branch above this line.
  const auto& e = std::get<T::EncounterIntervenes>(trust.verdict);
  Ref event = Ref::steal(PyDict_New());
  if (!event) return event;
  // Both kinds of event share the keys kind and epoch_mjd_tdb, the epoch coming from the enclosing
  // verdict; the remaining keys differ by kind.
  if (const auto* ca = std::get_if<T::CloseApproach>(&e.kind)) {
    // The body key is filled from the field named event, not from a field called body.
    if (!set_item(event.get(), "kind", py_str("close_approach")) || !set_item(event.get(), "body", py_str(ca->event)) ||
        !set_item(event.get(), "epoch_mjd_tdb", py_float(e.epoch_mjd_tdb)) ||
        !set_item(event.get(), "distance_au", py_float(ca->distance_au))) {
      return Ref();
    }
  } else {
    // As with the verdict, a third kind of event would make this std::get throw, so it needs a
    // branch of its own.
    const auto& hn = std::get<T::HighNonlinearity>(e.kind);
    if (!set_item(event.get(), "kind", py_str("high_nonlinearity")) ||
        !set_item(event.get(), "epoch_mjd_tdb", py_float(e.epoch_mjd_tdb)) ||
        !set_item(event.get(), "nonlinearity", py_float(hn.nonlinearity)) ||
        !set_item(event.get(), "threshold", py_float(hn.threshold))) {
      return Ref();
    }
  }
  if (!set_item(p, "verdict", py_str("encounter_intervenes")) || !set_item(p, "solved_width", py_uint(e.solved_width)) ||
      !set_item(p, "second_order_recoverable", py_bool(e.second_order_recoverable)) ||
      !set_item(p, "event", std::move(event))) {
    return Ref();
  }
  return d;
}

// The covariance of the fitted Cartesian state, row-major. A fit delivered
// in another representation reports its covariance there, angles in
// radians, beside a Cartesian state: the state's own covariance is that one
// carried back through the representation's Jacobian at the fit's
// elements. The engine's transform reads angles in degrees.
std::optional<std::array<double, 36>> state_covariance(const OdResult& r, double epoch_mjd_tdb) {
  const auto representation = r.covariance_representation.value;
  // A Cartesian covariance already belongs to the state, so it is returned as it is and neither
  // the context nor the engine is needed.
  if (representation == tarsel::Representation::Cartesian) return r.covariance;
  const TarselContext* context = global_context();
  // The comma runs the error call first and then yields the empty optional, which is how the
  // caller learns of the failure.
  if (context == nullptr) return require_context_error(), std::nullopt;
  const tarsel::StateRecord& state = r.orbit.state;
  TarselState cartesian;
  // Zeroing the record leaves has_covariance at 0, so the first transform is given elements
  // without a covariance.
  std::memset(&cartesian, 0, sizeof cartesian);
  cartesian.epoch_mjd_tdb = epoch_mjd_tdb;
  for (int k = 0; k < 6; ++k) cartesian.elements[k] = state.elements[k];
  // Code 0 is the Cartesian representation, the same code the second transform passes as its
  // target.
  cartesian.representation = 0;
  cartesian.frame = static_cast<std::int32_t>(state.frame.value);
  cartesian.origin = static_cast<std::int32_t>(state.origin.naif_id());
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselState elements;
  std::memset(&elements, 0, sizeof elements);
  // The first transform finds the fit's elements in the covariance's representation. Passing the
  // state's own frame and origin as the target changes the representation alone, so the covariance
  // laid over the result still refers to the same axes and centre.
  std::int32_t status = api.tarsel_transform_coordinates_single(
      context, &cartesian, static_cast<std::int32_t>(representation), cartesian.frame, cartesian.origin, &elements);
  if (status != 0) return to_py_err(tarsel::CallError::from_last_error(status)), std::nullopt;
  // Element slots that are angles: Keplerian i, node, argument, mean
  // anomaly; cometary i, node, argument; spherical longitude, latitude and
  // their rates.
  std::array<double, 6> to_degrees{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  constexpr double kDegrees = 180.0 / 3.14159265358979323846;
  switch (representation) {
    case tarsel::Representation::Keplerian:
      to_degrees = {1.0, 1.0, kDegrees, kDegrees, kDegrees, kDegrees};
      break;
    case tarsel::Representation::Cometary:
      to_degrees = {1.0, 1.0, kDegrees, kDegrees, kDegrees, 1.0};
      break;
    case tarsel::Representation::Spherical:
      to_degrees = {1.0, kDegrees, kDegrees, 1.0, kDegrees, kDegrees};
      break;
    default:
      break;
  }
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // Entry (i, j) is a product of two deviations, so it takes the factor of its row and of its
      // column. For Keplerian elements, entry (2, 0) is multiplied by about 57.3, entry (2, 3) by
      // about 57.3 squared, or 3283, and entry (0, 0) by 1.
      elements.covariance[6 * i + j] = r.covariance[6 * i + j] * to_degrees[i] * to_degrees[j];
    }
  }
  // The covariance was put in by hand after the first transform, so the flag has to be raised for
  // the second one to carry it along.
  elements.has_covariance = 1;
  TarselState back;
  std::memset(&back, 0, sizeof back);
  // The second transform goes back to Cartesian in the same frame and origin. Its state repeats
  // the one already known; what is wanted from it is the covariance.
  status = api.tarsel_transform_coordinates_single(context, &elements, 0, cartesian.frame, cartesian.origin, &back);
  if (status != 0) return to_py_err(tarsel::CallError::from_last_error(status)), std::nullopt;
  std::array<double, 36> out;
  // The length comes from the source array, so the record's covariance must stay at 36 doubles to
  // fit the result.
  std::memcpy(out.data(), back.covariance, sizeof back.covariance);
  return out;
}

}  // namespace

// Name of a residual's status by its numeric code, which ties the table to the order of the
// enumeration. Code 0 is accepted and code 9 is outside_arc.
std::string_view rejection_reason_name(tarsel::ResidualStatus status) {
  static constexpr std::string_view names[] = {"accepted",
                                               "chi_squared",
                                               "sigma_clip",
                                               "cooks_distance",
                                               "adaptive",
                                               "unsupported_observatory",
                                               "cmc2003",
                                               "radar_observations_unsupported",
                                               "occultation_observations_unsupported",
                                               "outside_arc",
                                               "non_finite_chi2",
                                               "missing_jacobian",
                                               "spacecraft_kernel_missing",
                                               "observer_construction_failed",
                                               "never_absorbed",
                                               "per_observation_site_required"};
  const auto code = static_cast<std::int32_t>(status);
  // The code is kept signed, so negative values need their own test. Anything outside 0 to 15
  // reads as not_evaluated; the bound must grow with the table.
  if (code < 0 || code >= 16) return "not_evaluated";
  return names[code];
}

// Writes the residual rows as parallel columns: entry i of each column belongs to row i, and zero
// rows give empty columns. Text and other nullable columns are lists with None for a missing
// value, while numeric radar columns are float64 arrays with NaN.
bool residuals_to_dict(PyObject* dict, const std::vector<tarsel::ResidualRow>& rows) {
  using Row = tarsel::ResidualRow;
  const auto n = static_cast<npy_intp>(rows.size());
  auto text = [](const std::string& s) { return py_str(s); };
  auto optional_text = [](const std::optional<std::string>& s) { return s ? py_str(*s) : none(); };
  // Takes a pointer to a member, so one lambda serves all the plain double columns; the array is
  // built at the moment its key is written.
  auto column = [&](double Row::* m) { return float_array(rows, [m](const Row& r) { return r.*m; }); };
  Ref obs_ids = list_of(rows, [&](const Row& r) { return text(r.obs_id); });
  Ref object_ids = list_of(rows, [&](const Row& r) { return optional_text(r.object_id); });
  Ref obs_codes = list_of(rows, [&](const Row& r) { return text(r.obs_code); });
  Ref ast_cats = list_of(rows, [&](const Row& r) { return optional_text(r.ast_cat); });
  Ref dofs = new_array(NPY_UINT32, {n});
  Ref selecteds = new_array(NPY_BOOL, {n});
  // Checked before the loop because the loop writes straight into the memory of both arrays.
  if (!dofs || !selecteds) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    array_data<std::uint32_t>(dofs)[i] = static_cast<std::uint32_t>(rows[i].dof);
    array_data<npy_bool>(selecteds)[i] = rows[i].selected ? 1 : 0;
  }
  Ref reasons = list_of(rows, [](const Row& r) { return py_str(rejection_reason_name(r.rejection_reason)); });
  // None marks a row without a radar part; with one, any kind other than Doppler reads as delay.
  Ref radar_kinds = list_of(rows, [](const Row& r) {
    if (!r.radar) return none();
    return py_str(r.radar->radar_kind == tarsel::RadarResidual::Kind::Doppler ? "doppler" : "delay");
  });
  Ref radar_dofs = list_of(rows, [](const Row& r) {
    // A negative count is raised to 0 before the unsigned cast, since -1 would otherwise become
    // 4294967295.
    return r.radar ? py_uint(static_cast<std::uint32_t>(std::max<std::int32_t>(r.radar->radar_dof, 0))) : none();
  });
  // Unlike the radar kinds and degrees of freedom, these columns use NaN for rows without a radar
  // part, which keeps them as plain float64 arrays.
  auto radar_column = [&](double tarsel::RadarResidual::* m) {
    return float_array(rows, [m](const Row& r) { return r.radar ? r.radar.value().*m : kNaN; });
  };
  // The operands run from left to right and stop at the first failure, so no further column is
  // built once an error has occurred. The keys already written stay in the dictionary, and it is
  // up to the caller to drop it.
  return set_item(dict, "obs_ids", std::move(obs_ids)) && set_item(dict, "object_ids", std::move(object_ids)) &&
         set_item(dict, "obs_codes", std::move(obs_codes)) && set_item(dict, "ast_cats", std::move(ast_cats)) &&
         set_item(dict, "obs_epochs", column(&Row::obs_epoch)) &&
         set_item(dict, "ra_residuals", column(&Row::ra_residual)) &&
         set_item(dict, "dec_residuals", column(&Row::dec_residual)) && set_item(dict, "chi2s", column(&Row::chi2)) &&
         set_item(dict, "dofs", std::move(dofs)) && set_item(dict, "probabilities", column(&Row::probability)) &&
         set_item(dict, "selecteds", std::move(selecteds)) &&
         set_item(dict, "residual_cov_ras", column(&Row::residual_cov_ra)) &&
         set_item(dict, "residual_cov_decs", column(&Row::residual_cov_dec)) &&
         set_item(dict, "residual_cov_corrs", column(&Row::residual_cov_corr)) &&
         set_item(dict, "rejection_reasons", std::move(reasons)) &&
         set_item(dict, "rejection_criterions", column(&Row::rejection_criterion)) &&
         set_item(dict, "rejection_thresholds", column(&Row::rejection_threshold)) &&
         set_item(dict, "rejection_effective_thresholds", column(&Row::rejection_effective_threshold)) &&
         set_item(dict, "rejection_information_losses", column(&Row::rejection_information_loss)) &&
         set_item(dict, "cooks_distances", column(&Row::cooks_distance)) &&
         set_item(dict, "leverages", column(&Row::leverage)) &&
         set_item(dict, "fractional_informations", column(&Row::fractional_information)) &&
         set_item(dict, "along_tracks", column(&Row::along_track)) &&
         set_item(dict, "cross_tracks", column(&Row::cross_track)) &&
         set_item(dict, "along_track_errors", column(&Row::along_track_error)) &&
         set_item(dict, "cross_track_errors", column(&Row::cross_track_error)) &&
         set_item(dict, "track_position_angles", column(&Row::track_position_angle)) &&
         set_item(dict, "influence_information_losses", column(&Row::influence_information_loss)) &&
         set_item(dict, "along_cross_covariances", column(&Row::along_cross_covariance)) &&
         set_item(dict, "radar_kinds", std::move(radar_kinds)) &&
         set_item(dict, "radar_residuals", radar_column(&tarsel::RadarResidual::radar_residual)) &&
         set_item(dict, "radar_chi2s", radar_column(&tarsel::RadarResidual::radar_chi2)) &&
         set_item(dict, "radar_dofs", std::move(radar_dofs)) &&
         set_item(dict, "radar_probabilities", radar_column(&tarsel::RadarResidual::radar_probability)) &&
         set_item(dict, "radar_variances", float_array(rows, [](const Row& r) {
                    // NaN covers two cases here: the row has no radar part, or it has one without
                    // a variance. The radar_kinds column tells them apart.
                    return r.radar && r.radar->radar_variance ? *r.radar->radar_variance : kNaN;
                  }));
}

// Adds the summary as flat keys with a summary_ prefix to the caller's dictionary. Counts and
// degrees of freedom become Python integers, the rest floats.
bool fit_summary_to_dict(PyObject* d, const tarsel::FitSummary& s) {
  return set_item(d, "summary_num_obs", py_uint(s.num_obs)) &&
         set_item(d, "summary_num_selected", py_uint(s.num_selected)) &&
         set_item(d, "summary_num_rejected", py_uint(s.num_rejected)) && set_item(d, "summary_chi2", py_float(s.chi2)) &&
         set_item(d, "summary_dof", py_uint(s.dof)) && set_item(d, "summary_reduced_chi2", py_float(s.reduced_chi2)) &&
         set_item(d, "summary_rms_ra", py_float(s.rms_ra)) && set_item(d, "summary_rms_dec", py_float(s.rms_dec)) &&
         set_item(d, "summary_rms_combined", py_float(s.rms_combined)) &&
         set_item(d, "summary_weighted_rms_ra", py_float(s.weighted_rms_ra)) &&
         set_item(d, "summary_weighted_rms_dec", py_float(s.weighted_rms_dec)) &&
         set_item(d, "summary_weighted_rms_combined", py_float(s.weighted_rms_combined)) &&
         set_item(d, "summary_mean_ra", py_float(s.mean_ra)) && set_item(d, "summary_mean_dec", py_float(s.mean_dec)) &&
         set_item(d, "summary_std_ra", py_float(s.std_ra)) && set_item(d, "summary_std_dec", py_float(s.std_dec)) &&
         set_item(d, "summary_rms_along_track", py_float(s.rms_along_track)) &&
         set_item(d, "summary_rms_cross_track", py_float(s.rms_cross_track));
}

// Builds a separate dictionary and returns a new reference, or null on failure. The matrix is a
// flat list, so width is what tells a reader how to cut it into rows.
PyObject* solve_for_layout_to_dict(const tarsel::SolveForLayout& layout) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* p = d.get();
  if (!set_item(p, "matrix", float_list(layout.matrix.data(), layout.matrix.size())) ||
      !set_item(p, "width", py_uint(layout.width)) ||
      (layout.marsden_slot && !set_item(p, "marsden_slot", py_uint(*layout.marsden_slot))) ||
      (layout.dt_slot && !set_item(p, "dt_slot", py_uint(*layout.dt_slot))) ||
      (layout.amrat_slot && !set_item(p, "amrat_slot", py_uint(*layout.amrat_slot))) ||
      !set_item(p, "thrust_slots", list_of(layout.thrust_slots, [](const std::array<std::uint32_t, 3>& s) {
                  return Ref::steal(Py_BuildValue("[III]", s[0], s[1], s[2]));
                }))) {
    return nullptr;
  }
  return d.release();
}

// One entry per station in each column, in the order of the rows.
bool station_biases_to_dict(PyObject* d, const std::vector<tarsel::StationBias>& rows) {
  using B = tarsel::StationBias;
  return set_item(d, "station_bias_obs_codes", list_of(rows, [](const B& b) { return py_str(b.station); })) &&
         set_item(d, "station_bias_n_obs", list_of(rows, [](const B& b) { return py_uint(b.n_obs); })) &&
         set_item(d, "station_bias_ra_arcsec", float_array(rows, [](const B& b) { return b.ra_arcsec; })) &&
         set_item(d, "station_bias_sigma_ra_arcsec", float_array(rows, [](const B& b) { return b.sigma_ra_arcsec; })) &&
         set_item(d, "station_bias_dec_arcsec", float_array(rows, [](const B& b) { return b.dec_arcsec; })) &&
         set_item(d, "station_bias_sigma_dec_arcsec",
                  float_array(rows, [](const B& b) { return b.sigma_dec_arcsec; })) &&
         set_item(d, "station_bias_timing_sec",
                  list_of(rows, [](const B& b) { return b.timing ? py_float(b.timing->timing_sec) : none(); })) &&
         set_item(d, "station_bias_sigma_timing_sec",
                  list_of(rows, [](const B& b) { return b.timing ? py_float(b.timing->sigma_timing_sec) : none(); })) &&
         set_item(d, "station_bias_significance", float_array(rows, [](const B& b) { return b.significance; }));
}

// Copies the checks as they were decided, with the values and thresholds behind them; nothing is
// compared again here, so a flag and its numbers are as consistent as the input.
bool acceptability_to_dict(PyObject* d, const tarsel::Acceptability& a) {
  return set_item(d, "acceptability_fit_acceptable", py_bool(a.fit_acceptable)) &&
         set_item(d, "acceptability_extrapolation_acceptable", py_bool(a.extrapolation_acceptable)) &&
         set_item(d, "acceptability_converged_ok", py_bool(a.converged_ok)) &&
         set_item(d, "acceptability_reduced_chi2_ok", py_bool(a.reduced_chi2_ok)) &&
         set_item(d, "acceptability_reduced_chi2_value", py_float(a.reduced_chi2_value)) &&
         set_item(d, "acceptability_reduced_chi2_threshold", py_float(a.reduced_chi2_threshold)) &&
         set_item(d, "acceptability_rms_ok", py_bool(a.rms_ok)) &&
         set_item(d, "acceptability_rms_value_arcsec", py_float(a.rms_value_arcsec)) &&
         set_item(d, "acceptability_rms_threshold_arcsec", py_float(a.rms_threshold_arcsec)) &&
         set_item(d, "acceptability_residual_isotropy_ok", py_bool(a.residual_isotropy_ok)) &&
         set_item(d, "acceptability_at_ct_ratio_value", py_float(a.at_ct_ratio_value)) &&
         set_item(d, "acceptability_at_ct_ratio_threshold", py_float(a.at_ct_ratio_threshold)) &&
         set_item(d, "acceptability_covariance_ok", py_bool(a.covariance_ok)) &&
         set_item(d, "acceptability_arc_coverage_ok", py_bool(a.arc_coverage_ok)) &&
         set_item(d, "acceptability_arc_days_value", py_float(a.arc_days_value)) &&
         set_item(d, "acceptability_arc_days_threshold", py_float(a.arc_days_threshold)) &&
         set_item(d, "acceptability_fractional_sigma_a_ok", py_bool(a.fractional_sigma_a_ok)) &&
         set_item(d, "acceptability_fractional_sigma_a_value", py_float(a.fractional_sigma_a_value)) &&
         set_item(d, "acceptability_fractional_sigma_a_threshold", py_float(a.fractional_sigma_a_threshold)) &&
         set_item(d, "acceptability_selection_fraction_ok", py_bool(a.selection_fraction_ok)) &&
         set_item(d, "acceptability_selection_fraction_value", py_float(a.selection_fraction_value)) &&
         set_item(d, "acceptability_selection_fraction_threshold", py_float(a.selection_fraction_threshold)) &&
         set_item(d, "acceptability_selected_arc_coverage_ok", py_bool(a.selected_arc_coverage_ok)) &&
         set_item(d, "acceptability_selected_arc_days_value", py_float(a.selected_arc_days_value)) &&
         set_item(d, "acceptability_selected_arc_fraction_value", py_float(a.selected_arc_fraction_value)) &&
         set_item(d, "acceptability_selected_arc_fraction_threshold", py_float(a.selected_arc_fraction_threshold)) &&
         set_item(d, "acceptability_trailing_gap_ok", py_bool(a.trailing_gap_ok)) &&
         set_item(d, "acceptability_trailing_gap_days_value", py_float(a.trailing_gap_days_value)) &&
         set_item(d, "acceptability_trailing_gap_threshold", py_float(a.trailing_gap_threshold)) &&
         (!a.radar_fit_ok || set_item(d, "acceptability_radar_fit_ok", py_bool(*a.radar_fit_ok)));
}

// Returns a new dictionary, or null on failure. The keys from band to band_rms are parallel over
// the bands, and the three gate keys are parallel over the gates; the two groups can differ in
// length.
PyObject* photometry_fit_to_dict(const tarsel::PhotometryFit& f) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* p = d.get();
  using Band = tarsel::PhotometryBand;
  using Gate = tarsel::PhotometryGate;
  auto strs = [](const std::string& s) { return py_str(s); };
  const bool ok =
      set_item(p, "h", py_float(f.h)) && set_item(p, "slope1", py_float(f.slope1)) &&
      set_item(p, "slope2", py_float(f.slope2)) &&
      (!f.covariance || set_item(p, "covariance", float_list(f.covariance->data(), 9))) &&
      set_item(p, "model_used", py_str(model_name(f.model_used))) &&
      set_item(p, "reduced_chi2", py_float(f.reduced_chi2)) &&
      set_item(p, "constraint_active", py_bool(f.constraint_active)) &&
      set_item(p, "n_mags_used", py_uint(f.n_mags_used)) &&
      set_item(p, "n_mags_rejected_photometric", py_uint(f.n_mags_rejected_photometric)) &&
      set_item(p, "n_obs_without_mags", py_uint(f.n_obs_without_mags)) &&
      set_item(p, "n_mags_from_astrometric_selected", py_uint(f.n_mags_from_astrometric_selected)) &&
      set_item(p, "n_mags_from_astrometric_rejected", py_uint(f.n_mags_from_astrometric_rejected)) &&
      set_item(p, "alpha_min_deg", py_float(f.alpha_min_deg)) &&
      set_item(p, "alpha_max_deg", py_float(f.alpha_max_deg)) &&
      set_item(p, "alpha_span_deg", py_float(f.alpha_span_deg)) &&
      set_item(p, "n_mags_dropped_unconvertible", py_uint(f.n_mags_dropped_unconvertible)) &&
      set_item(p, "dropped_bands", list_of(f.dropped_bands, strs)) &&
      set_item(p, "band", list_of(f.bands, [](const Band& b) { return py_str(b.band); })) &&
      set_item(p, "band_n", list_of(f.bands, [](const Band& b) { return py_uint(b.band_n); })) &&
      set_item(p, "band_offset_applied", float_array(f.bands, [](const Band& b) { return b.band_offset_applied; })) &&
      set_item(p, "band_mean_residual", float_array(f.bands, [](const Band& b) { return b.band_mean_residual; })) &&
      set_item(p, "band_rms", float_array(f.bands, [](const Band& b) { return b.band_rms; })) &&
      set_item(p, "gate_model", list_of(f.gates, [](const Gate& g) { return py_str(model_name(g.gate_model)); })) &&
      set_item(p, "gate_passed", list_of(f.gates, [](const Gate& g) { return py_bool(g.gate_passed); })) &&
      set_item(p, "gate_reason", list_of(f.gates, [](const Gate& g) { return py_str(g.gate_reason); }));
  if (!ok) return nullptr;
  return d.release();
}

// Returns a new reference to the finished dictionary, or null on failure. Until the last line the
// local Ref owns the dictionary, so each early return frees it with everything written so far.
PyObject* fit_to_dict(const OdResult& r) {
  const tarsel::Orbit& orbit = r.orbit;
  const auto& state = orbit.state;
  // Converted before anything is built, as both the epoch key and the covariance transform need
  // the epoch in MJD TDB.
  auto epoch = tarsel::to_mjd_tdb(state.epoch.scale, state.epoch.mjd);
  if (!epoch) return to_py_err(epoch.error());
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  PyObject* p = d.get();
  static constexpr const char* state_keys[] = {"orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"};
  if (!set_item(p, "orbit_orbit_id", py_str("")) || !set_item(p, "orbit_object_id", py_str("")) ||
      !set_item(p, "orbit_epoch", py_float(*epoch))) {
    return nullptr;
  }
  for (std::size_t k = 0; k < 6; ++k) {
    if (!set_item(p, state_keys[k], py_float(state.elements[k]))) return nullptr;
  }
  // This is the covariance of the Cartesian state written just above; the covariance key further
  // down holds the fit's own matrix in its own representation.
  const auto orbit_covariance = state_covariance(r, *epoch);
  if (!orbit_covariance) return nullptr;
  if (!set_item(p, "orbit_frame", py_int(state.frame.value)) ||
      !set_item(p, "orbit_origin", py_int(state.origin.naif_id())) ||
      !set_item(p, "orbit_covariance", float_list(orbit_covariance->data(), 36))) {
    return nullptr;
  }
  const auto& ng = orbit.non_grav;
  // A NaN differs from zero: the block is written for it.
  if (!(ng.a1 == 0.0 && ng.a2 == 0.0 && ng.a3 == 0.0)) {
    // One nonzero coefficient is enough to write all eight values: a2 alone set still gives a1 and
    // a3 as 0.0. With all three zero the whole block is left out, the optional delay and
    // covariance included.
    if (!set_item(p, "orbit_a1", py_float(ng.a1)) || !set_item(p, "orbit_a2", py_float(ng.a2)) ||
        !set_item(p, "orbit_a3", py_float(ng.a3)) || !set_item(p, "orbit_ng_alpha", py_float(ng.ng_alpha)) ||
        !set_item(p, "orbit_ng_r0", py_float(ng.ng_r0)) || !set_item(p, "orbit_ng_m", py_float(ng.ng_m)) ||
        !set_item(p, "orbit_ng_n", py_float(ng.ng_n)) || !set_item(p, "orbit_ng_k", py_float(ng.ng_k)) ||
        (ng.non_grav_dt && !set_item(p, "orbit_non_grav_dt", py_float(*ng.non_grav_dt))) ||
        (ng.covariance && !set_item(p, "orbit_non_grav_cov", float_list(ng.covariance->data(), 9)))) {
      return nullptr;
    }
  }
  if (orbit.srp) {
    if (!set_item(p, "orbit_srp_amrat", py_float(orbit.srp->srp_amrat)) ||
        !set_item(p, "orbit_srp_cr", py_float(orbit.srp->srp_cr)) ||
        (orbit.srp->srp_amrat_variance &&
         !set_item(p, "orbit_srp_amrat_variance", py_float(*orbit.srp->srp_amrat_variance)))) {
      return nullptr;
    }
  }
  // These four add their keys directly to the same dictionary, so their prefixes and column names
  // must not collide with each other or with the keys written here.
  if (!wide_columns_into(p, orbit) || !residuals_to_dict(p, r.residuals) || !fit_summary_to_dict(p, r.summary) ||
      !acceptability_to_dict(p, r.acceptability)) {
    return nullptr;
  }
  // Optional values of the solver are written only when present; a missing key means that the fit
  // did not report the value.
  if (!set_item(p, "iterations", py_int(r.iterations)) || !set_item(p, "update_norm", py_float(r.update_norm)) ||
      !set_item(p, "converged", py_bool(r.converged)) ||
      (r.termination && !set_item(p, "termination", py_str(stop_name(*r.termination)))) ||
      (r.gn_step_qnorm && !set_item(p, "gn_step_qnorm", py_float(*r.gn_step_qnorm))) ||
      (r.mu_final && !set_item(p, "mu_final", py_float(*r.mu_final))) ||
      !set_item(p, "accepted_steps", py_int(r.accepted_steps)) ||
      (r.final_solve_iterations && !set_item(p, "final_solve_iterations", py_int(*r.final_solve_iterations)))) {
    return nullptr;
  }
  // Both tables are indexed by the numeric code. The unsigned casts below turn a negative code
  // into a large one, so one upper bound suffices; codes outside the tables read as cartesian and
  // standard.
  static constexpr const char* representations[] = {"cartesian", "keplerian", "cometary", "spherical"};
  static constexpr const char* tiers[] = {"approximate", "basic", "standard"};
  const auto rep = static_cast<std::size_t>(r.covariance_representation.value);
  const auto tier = static_cast<std::size_t>(r.force_model_used);
  const char* solve_for = std::visit(
      [](const auto& s) -> const char* {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, tarsel::SolveForStateOnly>) return "state_only";
        if constexpr (std::is_same_v<S, tarsel::SolveForStateAndNonGrav>) return "state_and_nongrav";
        if constexpr (std::is_same_v<S, tarsel::SolveForAuto>) return "auto";
        // Reached for any alternative without a line above, so a new alternative of the variant
        // would be reported as explicit until it gets its own test.
        return "explicit";
      },
      r.solve_for_used);
  // The matrix is passed on in the representation named by the next key and without the change to
  // degrees, so angle slots are in radians here. For a Cartesian fit it equals orbit_covariance.
  if (!set_item(p, "covariance", float_list(r.covariance.data(), 36)) ||
      !set_item(p, "covariance_representation", py_str(rep < 4 ? representations[rep] : "cartesian")) ||
      (r.covariance_9x9 && !set_item(p, "covariance_9x9", float_list(r.covariance_9x9->data(), 81))) ||
      (r.non_grav_delta && !set_item(p, "non_grav_delta", float_list(r.non_grav_delta->data(), 3))) ||
      !set_item(p, "rejection_passes", py_uint(r.rejection_passes)) ||
      !set_item(p, "num_oppositions_fit", py_uint(r.num_oppositions_fit)) ||
      !set_item(p, "force_model_used", py_str(tier < 3 ? tiers[tier] : "standard")) ||
      !set_item(p, "solve_for_used", py_str(solve_for)) || !station_biases_to_dict(p, r.station_biases)) {
    return nullptr;
  }
  if (r.solved_covariance &&
      !set_item(p, "solved_covariance", Ref::steal(solve_for_layout_to_dict(*r.solved_covariance)))) {
    return nullptr;
  }
  // A missing entry becomes None and is not skipped, so positions in the list keep their meaning:
  // with the second of three absent the result is a vector, None, a vector.
  auto vector3 = [](const std::optional<std::array<double, 3>>& v) { return v ? float_list(v->data(), 3) : none(); };
  auto matrix3 = [](const std::optional<std::array<double, 9>>& m) { return m ? float_list(m->data(), 9) : none(); };
  // An empty thrust vector writes no key at all, whereas an absent entry within a filled one shows
  // up as None.
  if ((r.dt_delta && !set_item(p, "dt_delta", py_float(*r.dt_delta))) ||
      (r.amrat_delta && !set_item(p, "amrat_delta", py_float(*r.amrat_delta))) ||
      (!r.thrust_delta_m_per_s.empty() &&
       !set_item(p, "thrust_delta_m_per_s", list_of(r.thrust_delta_m_per_s, vector3))) ||
      (!r.thrust_correction_covariances.empty() &&
       !set_item(p, "thrust_correction_covariances", list_of(r.thrust_correction_covariances, matrix3)))) {
    return nullptr;
  }
  const auto& f = r.dispositions;
  // The thrust key holds a list of three names, one per component, and the other three hold a
  // single name. The arguments must follow the format string in number and order, as the compiler
  // does not match them against it.
  Ref dispositions = Ref::steal(Py_BuildValue(
      "{s:s,s:s,s:s,s:[sss]}", "marsden", disposition_name(f.marsden), "dt", disposition_name(f.dt), "amrat",
      disposition_name(f.amrat), "thrust", disposition_name(f.thrust_dispositions[0]),
      disposition_name(f.thrust_dispositions[1]), disposition_name(f.thrust_dispositions[2])));
  if (!set_item(p, "dispositions", std::move(dispositions)) ||
      !set_item(p, "warnings", list_of(r.warnings, [](const std::string& s) { return py_str(s); }))) {
    return nullptr;
  }
  if (r.dv_frame) {
    static constexpr const char* frames[] = {"icrf", "eclipticj2000", "itrf93"};
    // A frame code outside the table reads as icrf; the key itself is missing when the result has
    // no such frame.
    const auto code = static_cast<std::size_t>(r.dv_frame->value);
    if (!set_item(p, "dv_frame", py_str(code < 3 ? frames[code] : "icrf"))) return nullptr;
  }
  // The nested dictionary arrives as a new reference, which Ref::steal takes over so that it is
  // released once the entry has been stored.
  if (r.photometry && !set_item(p, "photometry", Ref::steal(photometry_fit_to_dict(*r.photometry)))) return nullptr;
  if (r.covariance_trust && !set_item(p, "covariance_trust", covariance_trust_to_dict(*r.covariance_trust))) {
    return nullptr;
  }
  if (r.stall_delivery) {
    const auto& s = *r.stall_delivery;
    // The d format reads a double from the variable arguments without converting, so the three
    // numeric fields must stay floating point.
    Ref stall = Ref::steal(Py_BuildValue("{s:s,s:d,s:d,s:d}", "underlying_stop", stop_name(s.underlying_stop),
                                         "gn_qnorm", s.gn_qnorm, "convergence_tol", s.convergence_tol,
                                         "optical_reduced_chi2", s.optical_reduced_chi2));
    if (!set_item(p, "stall_delivery", std::move(stall))) return nullptr;
  }
  // Hands the reference to the caller, who then owns the dictionary.
  return d.release();
}

}  // namespace tarsel_py
