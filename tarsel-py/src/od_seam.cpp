// The test-only seam's view of the orbit-determination dictionaries: the
// configuration record read from a dictionary, written out field by field
// as plain Python values so the tests can compare it with what they sent;
// and observation dictionaries through the engine's records and back.
#include <variant>

#include "binding.hpp"
#include "obs_dict.hpp"
#include "fit_dict.hpp"
#include "od_config.hpp"
#include "od_orbit.hpp"
#include "od_seam.hpp"

namespace tarsel_py {

namespace {

// Returns a new reference in both cases, so callers wrap the result in Ref::steal; null means that
// creating the float failed.
PyObject* optional_double(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

// The first tuple item is a tag naming the variant alternative, and the items after it depend on
// that tag. An alternative added to the variant needs its own branch before the final std::get,
// which throws for a type it does not hold.
PyObject* layer_to_py(const tarsel::WeightingLayer& layer) {
  if (const auto* nightly = std::get_if<tarsel::NightlyDeweighting>(&layer)) {
    return Py_BuildValue("(sd)", "nightly_deweighting", nightly->max_gap_days);
  }
  const auto& rule = std::get<tarsel::ObservatoryRule>(layer);
  Ref start = Ref::steal(optional_double(rule.start_epoch_mjd_tdb));
  Ref end = Ref::steal(optional_double(rule.end_epoch_mjd_tdb));
  if (!start || !end) return nullptr;
  // The code is passed with its length, so it need not be null-terminated. The O units take their
  // own references to start and end, which lets the two Refs release theirs on return.
  return Py_BuildValue("(ss#(dd)OOd)", "observatory_rule", rule.obs_code.data(),
                       static_cast<Py_ssize_t>(rule.obs_code.size()), rule.sigma[0], rule.sigma[1], start.get(),
                       end.get(), rule.scale);
}

// The three alternatives without data become one-item tuples, while flags carries the dispositions
// as integers, with the three thrust entries in a nested tuple. State-only, for example, gives
// ('state_only',).
PyObject* solve_for_to_py(const tarsel::SolveFor& s) {
  if (std::holds_alternative<tarsel::SolveForAuto>(s)) return Py_BuildValue("(s)", "auto");
  if (std::holds_alternative<tarsel::SolveForStateOnly>(s)) return Py_BuildValue("(s)", "state_only");
  if (std::holds_alternative<tarsel::SolveForStateAndNonGrav>(s)) return Py_BuildValue("(s)", "state_and_nongrav");
  const auto& f = std::get<tarsel::SolveForFlags>(s);
  // The integers are the enumerators' own values, so renumbering Disposition changes what the
  // tests see.
  auto code = [](tarsel::Disposition d) { return static_cast<int>(d); };
  return Py_BuildValue("(siii(iii))", "flags", code(f.marsden), code(f.dt), code(f.amrat),
                       code(f.thrust_dispositions[0]), code(f.thrust_dispositions[1]),
                       code(f.thrust_dispositions[2]));
}

// Only the explicit form carries a value, its epoch as a float; the others are a bare tag. As in
// solve_for_to_py, the last std::get relies on the earlier branches having ruled out the other
// alternatives.
PyObject* output_epoch_to_py(const tarsel::OutputEpoch& e) {
  if (std::holds_alternative<tarsel::MidArc>(e)) return Py_BuildValue("(s)", "midarc");
  if (std::holds_alternative<tarsel::LastObservation>(e)) return Py_BuildValue("(s)", "last_observation");
  if (std::holds_alternative<tarsel::InitialOrbitEpoch>(e)) return Py_BuildValue("(s)", "iod_epoch");
  return Py_BuildValue("(sd)", "explicit", std::get<tarsel::ExplicitEpoch>(e).mjd_tdb);
}

// Nested and optional parts are built first as owned objects, then a single chain of put calls
// fills the dictionary. An absent optional is written as None rather than left out, so its key is
// present either way.
PyObject* od_config_to_py(const tarsel::OdConfig& c) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  // put hands its value over to a Ref, so it must be given a new reference. That is why objects
  // still held by a local Ref go through Py_NewRef in the chain below.
  auto put = [&](const char* key, PyObject* value) { return set_item(out.get(), key, Ref::steal(value)); };
  const auto& w = c.weighting;
  Ref layers = Ref::steal(PyList_New(0));
  if (!layers) return nullptr;
  for (const auto& layer : w.additional_layers) {
    Ref item = Ref::steal(layer_to_py(layer));
    // PyList_Append takes its own reference, so item can drop its reference at the end of each
    // pass. The list keeps the order of the layers.
    if (!item || PyList_Append(layers.get(), item.get()) != 0) return nullptr;
  }
  // Ref::borrow takes a borrowed object, which fits the None singleton, while Ref::steal takes
  // over the fresh integer.
  Ref policy = w.sigma_policy ? Ref::steal(PyLong_FromLong(static_cast<long>(*w.sigma_policy))) : Ref::borrow(Py_None);
  Ref excluded = Ref::steal(PyList_New(0));
  if (!excluded) return nullptr;
  for (const auto& body : c.excluded_perturbers) {
    Ref id = Ref::steal(PyLong_FromLongLong(body.naif_id()));
    if (!id || PyList_Append(excluded.get(), id.get()) != 0) return nullptr;
  }
  Ref origin = c.origin ? Ref::steal(PyLong_FromLongLong(c.origin->naif_id())) : Ref::borrow(Py_None);
  // str_lossy already returns an owning Ref, so the path is not wrapped in steal as the integers
  // above are.
  Ref bias_path = c.debiasing.bias_dat_path ? str_lossy(*c.debiasing.bias_dat_path) : Ref::borrow(Py_None);
  Ref photometry = Ref::borrow(Py_None);
  if (c.photometry) {
    const auto& p = *c.photometry;
    photometry = Ref::steal(Py_BuildValue("(IdOId)", p.model, p.sigma_lightcurve,
                                          p.include_rejected ? Py_True : Py_False, p.max_irls_iterations, p.huber_k));
  }
  const auto& r = c.rejection;
  const auto& iod = c.iod;
  const auto& ae = c.auto_escalation;
  const auto& ac = c.acceptability;
  // These four are tested together before the chain, which passes their raw pointers on to
  // Py_BuildValue and Py_NewRef; the latter must not be given null.
  if (!policy || !origin || !bias_path || !photometry) return nullptr;
  // Each value is created only when the chain reaches its put, so after a failure no later object
  // is made that would need releasing. Booleans inside tuples are passed as Py_True or Py_False,
  // because Py_BuildValue would turn a C bool into an int.
  const bool ok =
      put("force_model", PyLong_FromLong(c.force_model)) && put("epsilon", PyFloat_FromDouble(c.epsilon)) &&
      put("max_light_time_iterations", PyLong_FromUnsignedLongLong(c.max_light_time_iterations)) &&
      put("num_threads", PyLong_FromUnsignedLongLong(c.num_threads)) &&
      put("frame", PyLong_FromLong(c.frame.value)) &&
      put("weighting", Py_BuildValue("{s:O,s:i,s:d,s:O,s:O}", "enabled", w.enabled ? Py_True : Py_False, "preset",
                                     static_cast<int>(w.preset), "default_sigma_arcsec", w.default_sigma_arcsec,
                                     "sigma_policy", policy.get(), "layers", layers.get())) &&
      put("debiasing", Py_BuildValue("(OiO)", c.debiasing.enabled ? Py_True : Py_False,
                                     static_cast<int>(c.debiasing.resolution), bias_path.get())) &&
      put("excluded_perturbers", Py_NewRef(excluded.get())) && put("origin", Py_NewRef(origin.get())) &&
      put("iod", Py_BuildValue("(Iddddd)", iod.max_triplet_attempts, iod.max_triplet_span_days,
                               iod.opposition_gap_days, iod.max_iod_arc_days, iod.curvature_snr_threshold,
                               iod.max_iod_fractional_sigma_a)) &&
      put("output_epoch", output_epoch_to_py(c.output_epoch)) &&
      put("max_iterations", PyLong_FromUnsignedLong(c.max_iterations)) &&
      put("convergence_tol", PyFloat_FromDouble(c.convergence_tol)) &&
      put("allow_arc_truncation", PyBool_FromLong(c.allow_arc_truncation)) &&
      put("coorbital_enabled", PyBool_FromLong(c.coorbital_enabled)) &&
      put("solve_for", solve_for_to_py(c.solve_for)) &&
      put("allow_unbracketed_maneuvers", PyBool_FromLong(c.allow_unbracketed_maneuvers)) &&
      put("photometry", Py_NewRef(photometry.get())) &&
      put("auto_escalation", Py_BuildValue("(dddI)", ae.reduced_chi2, ae.at_ct_ratio, ae.min_arc_days, ae.min_n_obs)) &&
      put("acceptability", Py_BuildValue("(ddddd)", ac.reduced_chi2, ac.rms_arcsec, ac.at_ct_ratio, ac.min_arc_days,
                                         ac.fractional_sigma_a)) &&
      put("fit_station_biases", PyBool_FromLong(c.fit_station_biases)) &&
      put("station_radec", Py_BuildValue("(dK)", c.station_radec.sigma_prior_arcsec,
                                         static_cast<unsigned long long>(c.station_radec.min_obs_per_station))) &&
      put("use_span_grouping", PyBool_FromLong(c.use_span_grouping)) &&
      put("rejection", Py_BuildValue("(OidddddI)", r.enabled ? Py_True : Py_False, static_cast<int>(r.kind),
                                     r.chi2_base, r.lambda, r.max_threshold, r.chi2_rej, r.chi2_rec, r.max_passes)) &&
      put("auto_force_model", PyBool_FromLong(c.auto_force_model)) &&
      put("output_representation", PyLong_FromLong(c.output_representation.value));
  if (!ok) return nullptr;
  return out.release();
}

// Returns a new list of n floats, copied from values; n = 0 gives an empty list.
PyObject* doubles_list(const double* values, std::size_t n) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // Returning early with unfilled slots is allowed: they are still null, and the list destructor
    // skips null items.
    if (item == nullptr) return nullptr;
    // PyList_SET_ITEM steals the item and does not release an old one, which fits a new list where
    // each slot is written once.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The block comes out flat, in storage order: a 3 by 3 covariance is a list of nine floats, with
// element (1, 2) at index 5. An absent block is None.
template <std::size_t N>
PyObject* optional_block(const std::optional<std::array<double, N>>& block) {
  if (!block) Py_RETURN_NONE;
  return doubles_list(block->data(), N);
}

// Writes the orbit as one dictionary in which absent parts are None. Enumerations and codes appear
// as integers, so the tests compare raw values.
PyObject* orbit_to_py(const tarsel::Orbit& o) {
  const auto& s = o.state;
  const auto& ng = o.non_grav;
  Ref srp = Ref::borrow(Py_None);
  if (o.srp) {
    Ref variance = Ref::steal(optional_double(o.srp->srp_amrat_variance));
    if (!variance) return nullptr;
    srp = Ref::steal(Py_BuildValue("(ddO)", o.srp->srp_amrat, o.srp->srp_cr, variance.get()));
  }
  Ref wide = Ref::borrow(Py_None);
  if (o.wide_cross) {
    // Only the lengths of the two wide lists are reported, as a pair of integers; their contents
    // are not visible through this view.
    wide = Ref::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(o.wide_cross->state_param_cross.size()),
                                    static_cast<Py_ssize_t>(o.wide_cross->param_pair_cross.size())));
  }
  Ref dt = Ref::steal(optional_double(ng.non_grav_dt));
  Ref dt_variance = Ref::steal(optional_double(ng.non_grav_dt_variance));
  if (!srp || !wide || !dt || !dt_variance) return nullptr;
  // N hands over the new references from doubles_list and optional_block, while O adds a reference
  // to objects that a Ref still owns. Swapping the two would leak an object or release it twice. A
  // null passed to N makes the whole call return null and keeps the pending exception.
  return Py_BuildValue("{s:d,s:i,s:N,s:N,s:i,s:i,s:L,s:(dddddddd),s:O,s:O,s:N,s:N,s:O,s:O}", "epoch", s.epoch.mjd,
                       "scale", static_cast<int>(s.epoch.scale), "elements", doubles_list(s.elements.data(), 6),
                       "covariance", optional_block(s.covariance), "representation",
                       static_cast<int>(s.representation.value), "frame", static_cast<int>(s.frame.value), "origin",
                       static_cast<long long>(s.origin.naif_id()), "non_grav", ng.a1, ng.a2, ng.a3, ng.ng_alpha,
                       ng.ng_r0, ng.ng_m, ng.ng_n, ng.ng_k, "non_grav_dt", dt.get(), "non_grav_dt_variance",
                       dt_variance.get(), "non_grav_cov", optional_block(ng.covariance), "non_grav_cross",
                       optional_block(s.non_grav_cross), "srp", srp.get(), "wide", wide.get());
}

}  // namespace

// Chains orbits_from_dict and orbit_to_py, so a test sees which defaults and filters were applied
// to the columns it sent.
PyObject* seam_orbit_from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"orbit_dict"};
  Arguments a("orbit_from_dict", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto orbit = orbits_from_dict(a[0]);
  if (!orbit) return nullptr;
  return orbit_to_py(*orbit);
}

// Gives a list with one 13-item tuple per radar row, in the order of the records. Tests depend on
// the positions, so a new field shifts whatever follows it.
PyObject* seam_radar_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"radar_dict"};
  Arguments a("radar_rows", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto rows = radar_rows_from_dict(a[0]);
  if (!rows) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Returns an owning Ref in both cases, so release() below always has one reference to give to an
  // N unit.
  auto text = [](const std::optional<std::string>& t) { return t ? str_lossy(*t) : Ref::borrow(Py_None); };
  for (const auto& r : *rows) {
    Ref snr = Ref::steal(optional_double(r.log_snr));
    // com has three states: absent gives None, and a present value gives True or False. Testing
    // only the outer optional would report a present false as True.
    Ref com = r.com ? Ref::borrow(*r.com ? Py_True : Py_False) : Ref::borrow(Py_None);
    // Any observable other than Doppler is labelled delay. The three s# strings carry their
    // lengths as Py_ssize_t, the type that unit reads.
    Ref item = Ref::steal(Py_BuildValue("(sdddOOs#s#s#NNNN)", r.observable == tarsel::RadarObservable::Doppler
                                                                  ? "doppler"
                                                                  : "delay",
                                        r.value, r.sigma, r.frq, snr.get(), com.get(), r.obs_time.data(),
                                        static_cast<Py_ssize_t>(r.obs_time.size()), r.trx.data(),
                                        static_cast<Py_ssize_t>(r.trx.size()), r.rcv.data(),
                                        static_cast<Py_ssize_t>(r.rcv.size()), text(r.perm_id).release(),
                                        text(r.prov_id).release(), text(r.trk_sub).release(),
                                        text(r.remarks).release()));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// Scripts a failure with the given code and sends it through outcome_to_dict, so the failure form
// of the dictionary can be tested without running a fit.
PyObject* seam_failed_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"code"};
  Arguments a("failed_outcome", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto code = extract_i32(a[0], "code");
  if (!code) return nullptr;
  tarsel::DetermineFailure failure;
  failure.error = "scripted failure";
  failure.code = *code;
  // Codes 1 to 9 map to the enumerators 0 to 8, so code 3 becomes kind 2. Codes such as 0, 10 or
  // -1 become Unknown, while failure.code keeps the number as sent. The mapping relies on the
  // order of Kind.
  failure.error_kind = *code >= 1 && *code <= 9 ? static_cast<tarsel::DetermineFailure::Kind>(*code - 1)
                                                 : tarsel::DetermineFailure::Kind::Unknown;
  return outcome_to_dict(tarsel::DetermineOutcome{"K25A00A", failure});
}

// A scripted fit: every optional field set when `full`, none otherwise;
// `trust` picks the verdict shape (0 none, 1 trusted, 2 weakly determined,
// 3 close approach, 4 high nonlinearity); `codes` are the residual rows'
// status codes.
PyObject* seam_sample_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"full", "trust", "codes"};
  Arguments a("sample_fit", names, 3);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto full = extract_bool(a[0], "full");
  // full is tested here for a successful read, not for its value, so a false flag still goes on to
  // read trust. One test of trust then covers both arguments.
  auto trust = full ? extract_i32(a[1], "trust") : std::nullopt;
  if (!trust) return nullptr;
  std::vector<std::int32_t> codes;
  {
    // Accepts any iterable; the second argument is the message of the TypeError raised for
    // anything else. The items are borrowed from fast, which must outlive the loop.
    Ref fast = Ref::steal(PySequence_Fast(a[2], "codes"));
    if (!fast) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      auto c = extract_i32(PySequence_Fast_GET_ITEM(fast.get(), i), "codes");
      if (!c) return nullptr;
      codes.push_back(*c);
    }
  }
  tarsel::OdResult r;
  r.orbit.state.epoch = tarsel::Epoch{60000.5, tarsel::TimeScale::Tdb};
  r.orbit.state.elements = {1.0, 0.5, 0.25, -0.01, 0.02, 0.003};
  r.orbit.state.origin = tarsel::Body(tarsel::Body::Kind::Sun);
  // The entries run from 1e-12 to 3.6e-11 and are all different. The matrix is not symmetric, with
  // entry 1 at 2e-12 and entry 6 at 7e-12, so a transposed output would not compare equal.
  for (std::size_t k = 0; k < 36; ++k) r.covariance[k] = 1e-12 * static_cast<double>(k + 1);
  r.iterations = 7;
  r.update_norm = 1e-9;
  r.converged = true;
  r.accepted_steps = 6;
  r.rejection_passes = 2;
  r.num_oppositions_fit = 1;
  r.summary.num_obs = codes.size();
  r.summary.reduced_chi2 = 0.9;
  // One row is made per code, with ids obs0, obs1 and so on, epochs a day apart and even rows
  // selected. Empty codes give no rows and a num_obs of 0.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    tarsel::ResidualRow row;
    row.obs_id = "obs" + std::to_string(i);
    row.obs_code = "568";
    row.obs_epoch = 60000.0 + static_cast<double>(i);
    row.ra_residual = 0.1 * static_cast<double>(i);
    row.dof = 2;
    row.selected = i % 2 == 0;
    row.rejection_reason = static_cast<tarsel::ResidualStatus>(codes[i]);
    // Only row 0 carries the optional fields, so a full sample with two or more codes shows both
    // forms in one result. With no codes, no row carries them.
    if (*full && i == 0) {
      row.object_id = "K25A00A";
      row.ast_cat = "Gaia2";
      row.radar = tarsel::RadarResidual{1.5, 2.5, 0.5, 0.125, 1, tarsel::RadarResidual::Kind::Doppler};
    }
    r.residuals.push_back(std::move(row));
  }
  if (*full) {
    auto& ng = r.orbit.non_grav;
    ng.a1 = 1e-9;
    ng.a2 = -2e-10;
    ng.ng_alpha = 0.1112620426;
    ng.non_grav_dt = 3.5;
    ng.covariance = std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    r.orbit.srp = tarsel::SRPForceParams{0.01, 1.2, 1e-6};
    std::array<double, 18> cross{};
    cross[0] = 0.5;
    r.orbit.state.non_grav_cross = cross;
    r.termination = tarsel::StopReason::StalledDelivered;
    r.gn_step_qnorm = 0.25;
    r.mu_final = 1e-3;
    r.final_solve_iterations = 3;
    r.covariance_9x9 = std::array<double, 81>{};
    r.non_grav_delta = std::array<double, 3>{1e-12, 2e-12, 3e-12};
    r.solve_for_used = tarsel::SolveForFlags{};
    r.dispositions.marsden = tarsel::Disposition::Solved;
    r.dispositions.thrust_dispositions[1] = tarsel::Disposition::Considered;
    tarsel::SolveForLayout layout;
    layout.width = 7;
    // The matrix holds width squared entries, 7 * 7 = 49, and slot 6 is its last index. The three
    // values have to change together.
    layout.matrix.assign(49, 0.5);
    layout.marsden_slot = 6;
    r.solved_covariance = layout;
    r.dt_delta = 0.125;
    r.amrat_delta = 1e-4;
    // The two lists are filled crosswise: the first entry has a delta but no covariance and the
    // second the reverse, so each list holds both a value and a gap.
    r.thrust_delta_m_per_s = {std::array<double, 3>{0.1, 0.2, 0.3}, std::nullopt};
    r.thrust_correction_covariances = {std::nullopt, std::array<double, 9>{}};
    r.warnings = {"first warning", "second"};
    r.dv_frame = tarsel::Frame{tarsel::Frame::EclipticJ2000};
    tarsel::PhotometryFit phot;
    phot.h = 18.5;
    phot.covariance = std::array<double, 9>{};
    phot.model_used = tarsel::PhotometryModel::Hg12;
    phot.dropped_bands = {"u"};
    phot.bands = {tarsel::PhotometryBand{"G", 12, 0.1, 0.01, 0.2}};
    phot.gates = {tarsel::PhotometryGate{tarsel::PhotometryModel::Hg, true, "ok"}};
    r.photometry = phot;
    r.stall_delivery = tarsel::StallDelivery{tarsel::StopReason::MaxIterations, 0.5, 1e-5, 1.25};
    r.acceptability.radar_fit_ok = true;
    // The first station has a timing part and the second has none, which covers both forms of that
    // optional.
    r.station_biases = {tarsel::StationBias{"F51", 40, 0.1, 0.01, -0.2, 0.02, tarsel::StationTiming{0.5, 0.05}, 3.0},
                        tarsel::StationBias{"G96", 10, 0.0, 0.1, 0.0, 0.1, std::nullopt, 0.5}};
  }
  using T = tarsel::CovarianceTrust;
  // The verdict does not depend on full. Values outside 1 to 4, negative ones included, leave
  // covariance_trust as it was constructed.
  switch (*trust) {
    case 1:
      r.covariance_trust = T{T::Trusted{}};
      break;
    case 2:
      r.covariance_trust = T{T::WeaklyDeterminedHighN{9}};
      break;
    case 3:
      // Cases 3 and 4 build the same alternative and differ in the boolean and in the nested
      // detail, a named close approach or a pair of nonlinearity numbers.
      r.covariance_trust = T{T::EncounterIntervenes{7, true, 60010.25, T::CloseApproach{"Earth", 0.01}}};
      break;
    case 4:
      r.covariance_trust = T{T::EncounterIntervenes{8, false, 60020.5, T::HighNonlinearity{0.3, 0.1}}};
      break;
    default:
      break;
  }
  return fit_to_dict(r);
}

// Returns the raw bytes of the converted C record, so their layout is that of this build's struct,
// padding included, and their length is sizeof the record.
PyObject* seam_od_config_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"config"};
  Arguments a("od_config_record", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto config = od_config_from_dict(a[0]);
  if (!config) return nullptr;
  auto converted = config->to_c();
  if (!converted) return to_py_err(converted.error());
  // What the record points into stays alive until the next call.
  static std::optional<tarsel::ConvertedOdConfig> kept;
  // The bytes are taken from kept after the move, since pointers copied with them need an owner
  // that outlives this call. A call that fails earlier returns before this line and leaves the
  // previous record in place.
  kept = std::move(*converted);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&kept->record), sizeof(kept->record));
}

// Reads the dictionary with the same od_config_from_dict as seam_od_config_record, but returns the
// fields as Python values instead of the converted record.
PyObject* seam_od_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"config"};
  Arguments a("od_config", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  auto config = od_config_from_dict(a[0]);
  if (!config) return nullptr;
  return od_config_to_py(*config);
}

PyObject* seam_observations_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"obs_dict"};
  Arguments a("observations_roundtrip", names, 1);
  if (!a.match(args, nargs, kwnames)) return nullptr;
  // The type is checked before the reader runs, so a list or None raises this TypeError, which
  // names the argument.
  if (!PyDict_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "argument 'obs_dict': expected a dict");
    return nullptr;
  }
  auto set = observations_from_dict(a[0]);
  if (!set) return nullptr;
  // Only the optical observations are written back to a dictionary. Radar observations are
  // reported as a count, so their fields are not compared here; seam_radar_rows shows those.
  Ref dict = Ref::steal(observations_to_dict(set->optical(), set->optical_count()));
  if (!dict) return nullptr;
  return Py_BuildValue("(On)", dict.get(), static_cast<Py_ssize_t>(set->radar_count()));
}

}  // namespace tarsel_py
