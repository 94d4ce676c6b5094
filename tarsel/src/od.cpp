/*
 * Carries orbit-determination requests to a C engine and brings its answers back as C++ values. An
 * OdConfig and any orbits are first converted to C records, a small lambda then makes the
 * particular engine call, and the filled record is converted and freed. The Context and
 * BuiltSystem functions differ just in that lambda and share the run_refine, run_evaluate and
 * run_determine paths. Converted settings own the arrays their record points to, so they have to
 * stay alive until the engine call returns. Session::make takes a separate path, since it yields a
 * raw session pointer instead of a converted result.
 */
#include "tarsel/od.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselOdConfig) == 424);
// Offsets are checked as well as the size because two swapped fields of equal width would leave
// the total unchanged. The gaps are alignment padding: force_model starts at 0, yet the next field
// waits until 8.
static_assert(offsetof(TarselOdConfig, force_model) == 0);
static_assert(offsetof(TarselOdConfig, epsilon) == 8);
static_assert(offsetof(TarselOdConfig, max_light_time_iterations) == 16);
static_assert(offsetof(TarselOdConfig, num_threads) == 24);
static_assert(offsetof(TarselOdConfig, frame) == 32);
static_assert(offsetof(TarselOdConfig, weighting.enabled) == 40);
static_assert(offsetof(TarselOdConfig, weighting.preset) == 41);
static_assert(offsetof(TarselOdConfig, weighting.default_sigma_arcsec) == 48);
static_assert(offsetof(TarselOdConfig, weighting.sigma_policy) == 56);
static_assert(offsetof(TarselOdConfig, weighting.additional_layers) == 64);
static_assert(offsetof(TarselOdConfig, weighting.n_additional_layers) == 72);
static_assert(offsetof(TarselOdConfig, debiasing.enabled) == 80);
static_assert(offsetof(TarselOdConfig, debiasing.table_id) == 84);
static_assert(offsetof(TarselOdConfig, debiasing.resolution) == 88);
static_assert(offsetof(TarselOdConfig, debiasing.bias_dat_path) == 96);
static_assert(offsetof(TarselOdConfig, n_excluded_perturbers) == 104);
static_assert(offsetof(TarselOdConfig, excluded_perturbers) == 112);
static_assert(offsetof(TarselOdConfig, origin.policy) == 120);
static_assert(offsetof(TarselOdConfig, origin.explicit_naif) == 124);
static_assert(offsetof(TarselOdConfig, iod.max_triplet_attempts) == 128);
static_assert(offsetof(TarselOdConfig, iod.max_triplet_span_days) == 136);
static_assert(offsetof(TarselOdConfig, iod.opposition_gap_days) == 144);
static_assert(offsetof(TarselOdConfig, iod.max_iod_arc_days) == 152);
static_assert(offsetof(TarselOdConfig, iod.curvature_snr_threshold) == 160);
static_assert(offsetof(TarselOdConfig, iod.max_iod_fractional_sigma_a) == 168);
static_assert(offsetof(TarselOdConfig, output_epoch.mode) == 176);
static_assert(offsetof(TarselOdConfig, output_epoch.mjd_tdb) == 184);
static_assert(offsetof(TarselOdConfig, max_iterations) == 192);
static_assert(offsetof(TarselOdConfig, convergence_tol) == 200);
static_assert(offsetof(TarselOdConfig, allow_arc_truncation) == 208);
static_assert(offsetof(TarselOdConfig, coorbital_enabled) == 209);
static_assert(offsetof(TarselOdConfig, solve_for) == 212);
static_assert(offsetof(TarselOdConfig, auto_escalation.reduced_chi2) == 216);
static_assert(offsetof(TarselOdConfig, auto_escalation.at_ct_ratio) == 224);
static_assert(offsetof(TarselOdConfig, auto_escalation.min_arc_days) == 232);
static_assert(offsetof(TarselOdConfig, auto_escalation.min_n_obs) == 240);
static_assert(offsetof(TarselOdConfig, acceptability.reduced_chi2) == 248);
static_assert(offsetof(TarselOdConfig, acceptability.rms_arcsec) == 256);
static_assert(offsetof(TarselOdConfig, acceptability.at_ct_ratio) == 264);
static_assert(offsetof(TarselOdConfig, acceptability.min_arc_days) == 272);
static_assert(offsetof(TarselOdConfig, acceptability.fractional_sigma_a) == 280);
static_assert(offsetof(TarselOdConfig, fit_station_biases) == 288);
static_assert(offsetof(TarselOdConfig, station_radec.sigma_prior_arcsec) == 296);
static_assert(offsetof(TarselOdConfig, station_radec.min_obs_per_station) == 304);
static_assert(offsetof(TarselOdConfig, use_span_grouping) == 312);
static_assert(offsetof(TarselOdConfig, rejection.enabled) == 320);
static_assert(offsetof(TarselOdConfig, rejection.kind) == 321);
static_assert(offsetof(TarselOdConfig, rejection.chi2_base) == 328);
static_assert(offsetof(TarselOdConfig, rejection.lambda) == 336);
static_assert(offsetof(TarselOdConfig, rejection.max_threshold) == 344);
static_assert(offsetof(TarselOdConfig, rejection.chi2_rej) == 352);
static_assert(offsetof(TarselOdConfig, rejection.chi2_rec) == 360);
static_assert(offsetof(TarselOdConfig, rejection.max_passes) == 368);
static_assert(offsetof(TarselOdConfig, auto_force_model) == 376);
static_assert(offsetof(TarselOdConfig, output_representation) == 380);
static_assert(offsetof(TarselOdConfig, solve_for_flags.marsden) == 384);
static_assert(offsetof(TarselOdConfig, solve_for_flags.dt) == 385);
static_assert(offsetof(TarselOdConfig, solve_for_flags.amrat) == 386);
static_assert(offsetof(TarselOdConfig, solve_for_flags.thrust_dispositions) == 387);
// The three one-byte thrust dispositions start at 387 and fill 387 to 389, so this flag follows at
// 390 without padding.
static_assert(offsetof(TarselOdConfig, allow_unbracketed_maneuvers) == 390);
static_assert(offsetof(TarselOdConfig, photometry_enabled) == 391);
static_assert(offsetof(TarselOdConfig, photometry.model) == 392);
static_assert(offsetof(TarselOdConfig, photometry.sigma_lightcurve) == 400);
static_assert(offsetof(TarselOdConfig, photometry.include_rejected) == 408);
static_assert(offsetof(TarselOdConfig, photometry.max_irls_iterations) == 412);
static_assert(offsetof(TarselOdConfig, photometry.huber_k) == 416);

static_assert(sizeof(TarselWeightingLayer) == 56);
static_assert(offsetof(TarselWeightingLayer, kind) == 0);
static_assert(offsetof(TarselWeightingLayer, obs_code) == 4);
// weighting_layer_to_c takes this width as its limit for a station code, so a wider field here
// would also change which codes it accepts.
static_assert(sizeof(TarselWeightingLayer::obs_code) == 4);
static_assert(offsetof(TarselWeightingLayer, sigma_ra_arcsec) == 8);
static_assert(offsetof(TarselWeightingLayer, sigma_dec_arcsec) == 16);
static_assert(offsetof(TarselWeightingLayer, start_epoch_mjd_tdb) == 24);
static_assert(offsetof(TarselWeightingLayer, end_epoch_mjd_tdb) == 32);
static_assert(offsetof(TarselWeightingLayer, scale) == 40);
static_assert(offsetof(TarselWeightingLayer, max_gap_days) == 48);

static_assert(sizeof(TarselDetermineOutcome) == 8224);
static_assert(offsetof(TarselDetermineOutcome, object_id) == 0);
static_assert(offsetof(TarselDetermineOutcome, delivered) == 8);
// The fit is embedded by value, not pointed to: 16 plus its 8192 bytes gives 8208, where the error
// pointer begins. A change in the size of TarselOdResult therefore shifts the two fields after it
// and the stride of the outcomes array.
static_assert(offsetof(TarselDetermineOutcome, result) == 16);
static_assert(sizeof(TarselDetermineOutcome::result) == 8192);
static_assert(offsetof(TarselDetermineOutcome, error) == 8208);
static_assert(offsetof(TarselDetermineOutcome, status) == 8216);

static_assert(sizeof(TarselDetermineResults) == 32);
static_assert(offsetof(TarselDetermineResults, outcomes) == 0);
static_assert(offsetof(TarselDetermineResults, n_outcomes) == 8);
static_assert(offsetof(TarselDetermineResults, unmatched_orbit_ids) == 16);
static_assert(offsetof(TarselDetermineResults, n_unmatched_orbit_ids) == 24);

// The residual array and its count, then the statistics in the order and
// widths of the fit summary.
static_assert(sizeof(TarselEvaluateResult) == 160);
static_assert(offsetof(TarselEvaluateResult, residuals) == 0);
static_assert(offsetof(TarselEvaluateResult, n_residuals) == 8);
static_assert(offsetof(TarselEvaluateResult, num_obs) == 16);
static_assert(offsetof(TarselEvaluateResult, num_selected) == 24);
static_assert(offsetof(TarselEvaluateResult, num_rejected) == 32);
static_assert(offsetof(TarselEvaluateResult, chi2) == 40);
static_assert(offsetof(TarselEvaluateResult, dof) == 48);
static_assert(offsetof(TarselEvaluateResult, reduced_chi2) == 56);
static_assert(offsetof(TarselEvaluateResult, rms_ra) == 64);
static_assert(offsetof(TarselEvaluateResult, rms_dec) == 72);
static_assert(offsetof(TarselEvaluateResult, rms_combined) == 80);
static_assert(offsetof(TarselEvaluateResult, weighted_rms_ra) == 88);
static_assert(offsetof(TarselEvaluateResult, weighted_rms_dec) == 96);
static_assert(offsetof(TarselEvaluateResult, weighted_rms_combined) == 104);
static_assert(offsetof(TarselEvaluateResult, mean_ra) == 112);
static_assert(offsetof(TarselEvaluateResult, mean_dec) == 120);
static_assert(offsetof(TarselEvaluateResult, std_ra) == 128);
static_assert(offsetof(TarselEvaluateResult, std_dec) == 136);
static_assert(offsetof(TarselEvaluateResult, rms_along_track) == 144);
static_assert(offsetof(TarselEvaluateResult, rms_cross_track) == 152);

// The variants' order is the engine's code order.
static_assert(static_cast<std::size_t>(WeightingLayerKind::NightlyDeweighting) == 1);
// The conversions send variant index() values straight to the engine as codes. Reordering the
// alternatives would still compile without these checks, but would silently select another layer
// kind, epoch mode or parameter set.
static_assert(std::is_same_v<std::variant_alternative_t<1, WeightingLayer>, NightlyDeweighting>);
static_assert(std::is_same_v<std::variant_alternative_t<2, OutputEpoch>, ExplicitEpoch>);
static_assert(std::is_same_v<std::variant_alternative_t<3, OutputEpoch>, InitialOrbitEpoch>);
static_assert(std::is_same_v<std::variant_alternative_t<1, SolveFor>, SolveForStateAndNonGrav>);
static_assert(std::is_same_v<std::variant_alternative_t<3, SolveFor>, SolveForFlags>);

namespace {

// Stands for an absent epoch bound in a weighting layer. Zero could not do this, because 0.0 is
// itself a valid Modified Julian Date.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the refusals in weighting_layer_to_c a common prefix. The index counts from zero, so a
// fault in the second layer is reported under "weighting.additional_layers[1]: ".
std::string layer_head(std::size_t index) {
  return "weighting.additional_layers[" + std::to_string(index) + "]: ";
}

// Narrows a bool to the byte the C records use for switches, sending exactly 0 or 1.
std::uint8_t flag(bool b) { return b ? 1 : 0; }

// A null pointer becomes an empty string, so callers cannot tell a missing text from an empty one.
// The returned string owns its characters and stays valid after the engine's record is freed.
std::string engine_text(const char* text) { return text == nullptr ? std::string() : tarsel_sys::utf8_lossy(text); }

// The engine's failure codes 1 to 9 index the kinds from 0; the rest are
// one kind, the code kept beside it.
constexpr std::int32_t kFailureCodes = 9;
// Determine's status when no object delivered: the results are filled all
// the same, every outcome a failure.
constexpr std::int32_t kNoneDelivered = -4;

// The engine takes an array of optical rows even when there are none (a
// radar-only set, an empty set): no rows go as an array of none, so that
// the engine answers for the rows themselves instead of refusing a null
// pointer.
const TarselObservation* optical_rows(const TarselObservation* rows, std::size_t count) {
  // Static storage keeps the address valid after the function returns; a local placeholder would
  // leave the engine call with a dangling pointer.
  static const TarselObservation none{};
  // Both conditions matter. A null pointer with a count of 5 is passed on as null, leaving the
  // engine to judge the mismatch, while a non-null pointer is passed on unchanged even when the
  // count is 0.
  return rows == nullptr && count == 0 ? &none : rows;
}

// Refine through `call` (api, orbit, settings, out): the orbit converted,
// then the settings, then the engine. A failed call leaves its record
// untouched and it is not freed; a filled one is owned from the call on and
// freed after its conversion, whether that succeeds or not.
template <class Call>
CallResult<OdResult> run_refine(const Orbit& orbit, const OdConfig& config, Call call) {
  auto converted = orbit.to_c();
  if (!converted) return Err{std::move(converted).error()};
  // Held in a local until the function ends, because the record passed to the engine points into
  // arrays that this object owns.
  auto settings = config.to_c();
  if (!settings) return Err{std::move(settings).error()};
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselOdResult filled;
  // Starts from null pointers and zero counts, so a field the engine does not write reads as
  // absent rather than as stack garbage.
  std::memset(&filled, 0, sizeof filled);
  const std::int32_t status = call(api, &converted->record, &settings->record, &filled);
  // The engine's last error is read straight after the failed call, before another engine call can
  // replace it. The status travels with it into the CallError.
  if (status != 0) return Err{CallError::from_last_error(status)};
  // Created only after the status check, since its destructor hands the record to the engine's
  // free function. Creating it earlier would also free records of failed calls.
  EngineRecord<TarselOdResult> record(api.tarsel_od_result_free);
  *record.get() = filled;
  // The return value is built before the local owner is destroyed, so the conversion still reads
  // live engine memory.
  return OdResult::from_c(*record.get());
}

template <class Call>
CallResult<EvaluateResult> run_evaluate(const Orbit& orbit, const OdConfig& config, Call call) {
  // Follows the same order as run_refine: orbit, settings, engine, ownership. The difference lies
  // at the end, where the residuals and the summary are converted without an error branch, so a
  // zero status leads directly to a result.
  auto converted = orbit.to_c();
  if (!converted) return Err{std::move(converted).error()};
  auto settings = config.to_c();
  if (!settings) return Err{std::move(settings).error()};
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselEvaluateResult filled;
  std::memset(&filled, 0, sizeof filled);
  const std::int32_t status = call(api, &converted->record, &settings->record, &filled);
  if (status != 0) return Err{CallError::from_last_error(status)};
  EngineRecord<TarselEvaluateResult> record(api.tarsel_evaluate_result_free);
  *record.get() = filled;
  EvaluateResult out;
  // The rows have to be converted while the owner is alive, because the residual array belongs to
  // the engine's record and goes away with it. The summary is read from the statistics fields of
  // that same record.
  out.residuals = ResidualRow::list_from_c(record->residuals, record->n_residuals);
  out.summary = FitSummary::from_c(*record.get());
  return out;
}

// Determine through `call` (api, initial orbits, their count, settings,
// out).
template <class Call>
CallResult<DetermineResults> run_determine(const std::optional<std::vector<Orbit>>& initial_orbits,
                                           const OdConfig& config, Call call) {
  // Declared outside the if block because `initial` may point into its records; a narrower scope
  // would free them before the engine call.
  ConvertedOrbits orbits;
  // A present but empty list still goes as an array, of no orbits.
  TarselOrbit no_orbits[1]{};
  // Three cases reach the engine: no list gives null and 0, an empty list gives the placeholder
  // array and 0, and a list of two orbits gives their records and 2. The pointer thus keeps "not
  // supplied" distinct from "supplied but empty".
  const TarselOrbit* initial = nullptr;
  std::size_t n_initial = 0;
  if (initial_orbits) {
    auto converted = Orbit::list_to_c(*initial_orbits);
    if (!converted) return Err{std::move(converted).error()};
    // The converted orbits are moved into the outer variable before their address is taken, so the
    // pointer refers to storage that lasts through the call.
    orbits = std::move(converted.value());
    initial = orbits.records.empty() ? no_orbits : orbits.records.data();
    n_initial = orbits.records.size();
  }
  auto settings = config.to_c();
  if (!settings) return Err{std::move(settings).error()};
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselDetermineResults filled;
  std::memset(&filled, 0, sizeof filled);
  const std::int32_t status = call(api, initial, n_initial, &settings->record, &filled);
  // A status of -4 has to pass this check: its results are filled, so they must be owned, freed
  // and converted into per-object failures. Treating it as an ordinary error would lose the reason
  // for each object and leak the record.
  if (status != 0 && status != kNoneDelivered) return Err{CallError::from_last_error(status)};
  EngineRecord<TarselDetermineResults> record(api.tarsel_determine_results_free);
  *record.get() = filled;
  return DetermineResults::from_c(*record.get());
}

// One layer as the engine's record, or the refusal of its observatory code;
// `index` is the layer's place in the list, for the message.
CallResult<TarselWeightingLayer> weighting_layer_to_c(const WeightingLayer& layer, std::size_t index) {
  TarselWeightingLayer out;
  std::memset(&out, 0, sizeof out);
  // The variant's position is the kind code, so a NightlyDeweighting layer is sent as 1.
  out.kind = static_cast<std::int32_t>(layer.index());
  // The bounds are set to NaN before the kinds part ways, because the nightly branch returns early
  // and would otherwise keep the zeros from the memset, which read as a real date.
  out.start_epoch_mjd_tdb = kNaN;
  out.end_epoch_mjd_tdb = kNaN;
  if (const auto* nightly = std::get_if<NightlyDeweighting>(&layer)) {
    out.max_gap_days = nightly->max_gap_days;
    return out;
  }
  // std::get throws if the variant holds something else, so a further layer kind needs its own
  // branch above this line.
  const auto& rule = std::get<ObservatoryRule>(layer);
  const std::string& code = rule.obs_code;
  // Codes are matched exactly against the 4-byte station field: a longer
  // code would be cut into another station's, so it is refused rather than
  // truncated.
  if (code.size() > sizeof out.obs_code) {
    // Thrown back as a local error, before any engine call for the request is made. A
    // five-character code such as "ABCDE" would otherwise match station "ABCD".
    return Err{CallError::local(layer_head(index) + "obs_code " + quoted_text(code) +
                                " is longer than the 4-byte MPC station field; truncating would match the wrong "
                                "station")};
  }
  // Needs its own test, since an empty code passes both the length check and the character loop
  // and would leave the station field all zero.
  if (code.empty()) return Err{CallError::local(layer_head(index) + "ObservatoryRule has empty obs_code")};
  // The accepted range runs from '!' (33) to '~' (126), which excludes the space at 32 and the
  // control characters. Bytes of non-ASCII UTF-8 fail too: they are negative where char is signed
  // and above 126 where it is not.
  for (const char c : code) {
    if (c < '!' || c > '~') {
      return Err{CallError::local(layer_head(index) + "obs_code " + quoted_text(code) +
                                  " must be printable ASCII with no whitespace — MPC station matching is exact and "
                                  "case-sensitive")};
    }
  }
  // Copies just the code's own bytes. A three-character code keeps a zero in the fourth byte from
  // the memset, while a four-character one fills the field with no terminator, so the field must
  // not be read as a C string.
  std::memcpy(out.obs_code, code.data(), code.size());
  out.sigma_ra_arcsec = rule.sigma[0];
  out.sigma_dec_arcsec = rule.sigma[1];
  // The two bounds are independent: a rule with just a start date sends that date and a NaN end.
  out.start_epoch_mjd_tdb = rule.start_epoch_mjd_tdb.value_or(kNaN);
  out.end_epoch_mjd_tdb = rule.end_epoch_mjd_tdb.value_or(kNaN);
  out.scale = rule.scale;
  return out;
}

}  // namespace

// Adds a single nightly layer with a gap of 0.5 days, which to_c later sends as kind 1 with
// max_gap_days 0.5. Members not assigned here keep the defaults of WeightingConfig.
WeightingConfig WeightingConfig::default_layers() {
  WeightingConfig out;
  out.enabled = true;
  out.preset = WeightingPreset::Vfcc2017;
  out.default_sigma_arcsec = 1.0;
  out.additional_layers.push_back(NightlyDeweighting{0.5});
  return out;
}

// Fails on a refused weighting layer or on a bias path with a NUL byte; other values are passed on
// without a range check here. The record borrows from vectors in the same returned object, so
// neither the record alone nor a pointer from it may outlive that object.
CallResult<ConvertedOdConfig> OdConfig::to_c() const {
  ConvertedOdConfig out;
  TarselOdConfig& r = out.record;
  // Zero is the state of each optional part skipped below: a null bias path, origin policy 0 and
  // photometry off. The later blocks write only when their setting is present and depend on this.
  std::memset(&r, 0, sizeof r);

  // Identifiers are gathered completely before data() is taken, because growth of the vector could
  // move its storage and strand the pointer.
  out.excluded_perturbers.reserve(excluded_perturbers.size());
  for (const Body& b : excluded_perturbers) out.excluded_perturbers.push_back(static_cast<std::int32_t>(b.naif_id()));
  r.n_excluded_perturbers = out.excluded_perturbers.size();
  r.excluded_perturbers = out.excluded_perturbers.empty() ? nullptr : out.excluded_perturbers.data();

  r.output_epoch.mode = static_cast<std::int32_t>(output_epoch.index());
  // The date is written for an explicit epoch alone; in the other modes it stays 0.0 and the mode
  // code tells them apart.
  if (const auto* epoch = std::get_if<ExplicitEpoch>(&output_epoch)) r.output_epoch.mjd_tdb = epoch->mjd_tdb;

  out.layers.reserve(weighting.additional_layers.size());
  // Stops at the first refused layer, whose position goes into the message. Layers keep the
  // caller's order.
  for (std::size_t i = 0; i < weighting.additional_layers.size(); ++i) {
    auto layer = weighting_layer_to_c(weighting.additional_layers[i], i);
    if (!layer) return Err{std::move(layer).error()};
    out.layers.push_back(layer.value());
  }

  r.force_model = force_model;
  r.epsilon = epsilon;
  r.max_light_time_iterations = max_light_time_iterations;
  r.num_threads = num_threads;
  r.frame = frame.value;
  r.weighting.enabled = flag(weighting.enabled);
  r.weighting.preset = static_cast<std::uint8_t>(weighting.preset);
  r.weighting.default_sigma_arcsec = weighting.default_sigma_arcsec;
  // An unset policy is sent as -1, which keeps it distinct from a policy whose enumerator has the
  // value 0.
  r.weighting.sigma_policy = weighting.sigma_policy ? static_cast<std::int32_t>(*weighting.sigma_policy) : -1;
  // Taken after the loop has filled the vector, for the same reason as the perturber list. With no
  // layers the engine gets null and a count of 0.
  r.weighting.additional_layers = out.layers.empty() ? nullptr : out.layers.data();
  r.weighting.n_additional_layers = out.layers.size();
  r.debiasing.enabled = flag(debiasing.enabled);
  r.debiasing.table_id = 0;
  r.debiasing.resolution = debiasing.resolution;
  r.iod.max_triplet_attempts = iod.max_triplet_attempts;
  r.iod.max_triplet_span_days = iod.max_triplet_span_days;
  r.iod.opposition_gap_days = iod.opposition_gap_days;
  r.iod.max_iod_arc_days = iod.max_iod_arc_days;
  r.iod.curvature_snr_threshold = iod.curvature_snr_threshold;
  r.iod.max_iod_fractional_sigma_a = iod.max_iod_fractional_sigma_a;
  r.max_iterations = max_iterations;
  r.convergence_tol = convergence_tol;
  // This field and the next are signed bytes in the record, unlike the other switches, hence the
  // extra cast; the values sent are still 0 or 1.
  r.allow_arc_truncation = static_cast<std::int8_t>(flag(allow_arc_truncation));
  r.coorbital_enabled = static_cast<std::int8_t>(flag(coorbital_enabled));
  r.auto_escalation.reduced_chi2 = auto_escalation.reduced_chi2;
  r.auto_escalation.at_ct_ratio = auto_escalation.at_ct_ratio;
  r.auto_escalation.min_arc_days = auto_escalation.min_arc_days;
  r.auto_escalation.min_n_obs = auto_escalation.min_n_obs;
  r.acceptability.reduced_chi2 = acceptability.reduced_chi2;
  r.acceptability.rms_arcsec = acceptability.rms_arcsec;
  r.acceptability.at_ct_ratio = acceptability.at_ct_ratio;
  r.acceptability.min_arc_days = acceptability.min_arc_days;
  r.acceptability.fractional_sigma_a = acceptability.fractional_sigma_a;
  r.fit_station_biases = flag(fit_station_biases);
  r.station_radec.sigma_prior_arcsec = station_radec.sigma_prior_arcsec;
  r.station_radec.min_obs_per_station = station_radec.min_obs_per_station;
  r.use_span_grouping = flag(use_span_grouping);
  r.rejection.enabled = flag(rejection.enabled);
  r.rejection.kind = rejection.kind;
  r.rejection.chi2_base = rejection.chi2_base;
  r.rejection.lambda = rejection.lambda;
  r.rejection.max_threshold = rejection.max_threshold;
  r.rejection.chi2_rej = rejection.chi2_rej;
  r.rejection.chi2_rec = rejection.chi2_rec;
  r.rejection.max_passes = rejection.max_passes;
  r.auto_force_model = flag(auto_force_model);
  r.output_representation = output_representation.value;
  r.allow_unbracketed_maneuvers = flag(allow_unbracketed_maneuvers);

  // A path with a NUL byte cannot be sent whole, and sending none would
  // debias with the default table instead of the one asked for.
  if (debiasing.bias_dat_path) {
    const std::string& path = *debiasing.bias_dat_path;
    // A C string ends at its first NUL, so a path with one inside would reach the engine cut short
    // and could name a different file.
    if (path.find('\0') != std::string::npos) {
      return Err{CallError::local("debiasing.bias_dat_path contains a NUL byte")};
    }
    const std::string text = tarsel_sys::utf8_lossy(path);
    out.bias_dat_path.assign(text.begin(), text.end());
    // The terminator has to be in place before the pointer is taken on the next line, both because
    // the record carries no length and because appending may move the buffer.
    out.bias_dat_path.push_back('\0');
    r.debiasing.bias_dat_path = out.bias_dat_path.data();
  }

  // Policy 1 marks the explicit origin as meaningful. Without an origin, policy and identifier
  // both stay 0, so the identifier must be read only together with the policy.
  if (origin) {
    r.origin.policy = 1;
    r.origin.explicit_naif = static_cast<std::int32_t>(origin->naif_id());
  }

  r.solve_for = static_cast<std::int32_t>(solve_for.index());
  // This choice sends code 1 and also marks the marsden entry as solved, leaving the other
  // dispositions at zero. SolveForFlags sends code 3 with each disposition taken from the caller;
  // the remaining choices send their code alone.
  if (std::holds_alternative<SolveForStateAndNonGrav>(solve_for)) {
    r.solve_for_flags.marsden = static_cast<std::uint8_t>(Disposition::Solved);
  } else if (const auto* flags = std::get_if<SolveForFlags>(&solve_for)) {
    r.solve_for_flags.marsden = static_cast<std::uint8_t>(flags->marsden);
    r.solve_for_flags.dt = static_cast<std::uint8_t>(flags->dt);
    r.solve_for_flags.amrat = static_cast<std::uint8_t>(flags->amrat);
    for (std::size_t k = 0; k < 3; ++k) {
      r.solve_for_flags.thrust_dispositions[k] = static_cast<std::uint8_t>(flags->thrust_dispositions[k]);
    }
  }

  // Presence is carried by photometry_enabled, because an all-zero photometry block could not by
  // itself be told from one filled with zeros.
  if (photometry) {
    r.photometry_enabled = 1;
    r.photometry.model = photometry->model;
    r.photometry.sigma_lightcurve = photometry->sigma_lightcurve;
    r.photometry.include_rejected = flag(photometry->include_rejected);
    r.photometry.max_irls_iterations = photometry->max_irls_iterations;
    r.photometry.huber_k = photometry->huber_k;
  }
  // Moving the object keeps the record's array pointers valid, as a moved vector hands over its
  // heap storage. A memberwise copy would leave them aimed at the source's arrays.
  return out;
}

// Reads the record without freeing it; the caller keeps ownership. An object the engine could not
// fit becomes a DetermineFailure inside a successful result, whereas a delivered fit that cannot
// be converted fails the whole call.
CallResult<DetermineResults> DetermineResults::from_c(const TarselDetermineResults& record) {
  DetermineResults out;
  // A null array yields an empty list whatever its count says, which keeps the loop from indexing
  // through null.
  if (record.outcomes != nullptr) {
    out.outcomes.reserve(record.n_outcomes);
    for (std::size_t i = 0; i < record.n_outcomes; ++i) {
      const TarselDetermineOutcome& o = record.outcomes[i];
      DetermineOutcome outcome;
      outcome.object_id = engine_text(o.object_id);
      // This flag decides which fields are read: the embedded fit when set, the error text and
      // status otherwise.
      if (o.delivered != 0) {
        auto fit = OdResult::from_c(o.result);
        // Leaves at once and drops the outcomes converted so far, so the caller never receives a
        // partial list.
        if (!fit) return Err{std::move(fit).error()};
        outcome.outcome = std::move(fit.value());
      } else {
        DetermineFailure failure;
        failure.error = engine_text(o.error);
        failure.code = o.status;
        // Code 1 becomes kind 0 and code 9 becomes kind 8, while 0, 10 or a negative code gives
        // Unknown. The range test precedes the cast so that an outside code does not turn into an
        // unnamed enumerator. The order of Kind must follow the engine's codes.
        failure.error_kind = o.status >= 1 && o.status <= kFailureCodes
                                 ? static_cast<DetermineFailure::Kind>(o.status - 1)
                                 : DetermineFailure::Kind::Unknown;
        outcome.outcome = std::move(failure);
      }
      out.outcomes.push_back(std::move(outcome));
    }
  }
  if (record.unmatched_orbit_ids != nullptr) {
    out.unmatched_orbit_ids.reserve(record.n_unmatched_orbit_ids);
    for (std::size_t i = 0; i < record.n_unmatched_orbit_ids; ++i) {
      out.unmatched_orbit_ids.push_back(engine_text(record.unmatched_orbit_ids[i]));
    }
  }
  return out;
}

namespace Context {

// The observation rows are borrowed for the length of the call and must match `count`, which goes
// to the engine unchanged.
CallResult<OdResult> refine(TarselContext* context, const Orbit& orbit, const TarselObservation* observations,
                            std::size_t count, const OdConfig& config) {
  // Capturing by reference is sound because run_refine invokes the lambda before it returns and
  // does not keep it.
  return run_refine(orbit, config, [&](const auto& api, const TarselOrbit* o, const TarselOdConfig* c, auto* out) {
    return api.tarsel_refine(context, o, optical_rows(observations, count), count, c, out);
  });
}

CallResult<EvaluateResult> evaluate(TarselContext* context, const Orbit& orbit, const TarselObservation* observations,
                                    std::size_t count, const OdConfig& config) {
  return run_evaluate(orbit, config, [&](const auto& api, const TarselOrbit* o, const TarselOdConfig* c, auto* out) {
    return api.tarsel_evaluate(context, o, optical_rows(observations, count), count, c, out);
  });
}

// Takes optical and radar rows from one set. An absent `initial_orbits` and an empty list are sent
// differently, as run_determine explains. Success here does not mean that an object was fitted:
// each outcome has to be inspected.
CallResult<DetermineResults> determine(TarselContext* context, const ObservationSet& observations,
                                       const std::optional<std::vector<Orbit>>& initial_orbits,
                                       const OdConfig& config) {
  return run_determine(initial_orbits, config,
                       [&](const auto& api, const TarselOrbit* initial, std::size_t n, const TarselOdConfig* c,
                           auto* out) {
                         // Just the optical pointer goes through optical_rows; the radar pointer
                         // and count are handed over as the set gives them.
                         return api.tarsel_determine(
                             context, optical_rows(observations.optical(), observations.optical_count()),
                             observations.optical_count(), observations.radar(), observations.radar_count(), initial,
                             n, c, out);
                       });
}

}  // namespace Context

namespace BuiltSystem {

// Matches the Context version except that the engine entry also takes the built system, ahead of
// the context. Conversion, error handling and freeing stay in run_refine, so a change there
// reaches both.
CallResult<OdResult> refine(const TarselBuiltSystem* system, TarselContext* context, const Orbit& orbit,
                            const TarselObservation* observations, std::size_t count, const OdConfig& config) {
  return run_refine(orbit, config, [&](const auto& api, const TarselOrbit* o, const TarselOdConfig* c, auto* out) {
    return api.tarsel_builtsystem_refine(system, context, o, optical_rows(observations, count), count, c, out);
  });
}

CallResult<EvaluateResult> evaluate(const TarselBuiltSystem* system, TarselContext* context, const Orbit& orbit,
                                    const TarselObservation* observations, std::size_t count,
                                    const OdConfig& config) {
  return run_evaluate(orbit, config, [&](const auto& api, const TarselOrbit* o, const TarselOdConfig* c, auto* out) {
    return api.tarsel_builtsystem_evaluate(system, context, o, optical_rows(observations, count), count, c, out);
  });
}

// Shares run_determine with the Context version, including its acceptance of status -4 when no
// object delivered.
CallResult<DetermineResults> determine(const TarselBuiltSystem* system, TarselContext* context,
                                       const ObservationSet& observations,
                                       const std::optional<std::vector<Orbit>>& initial_orbits,
                                       const OdConfig& config) {
  return run_determine(initial_orbits, config,
                       [&](const auto& api, const TarselOrbit* initial, std::size_t n, const TarselOdConfig* c,
                           auto* out) {
                         return api.tarsel_builtsystem_determine(
                             system, context, optical_rows(observations.optical(), observations.optical_count()),
                             observations.optical_count(), observations.radar(), observations.radar_count(), initial,
                             n, c, out);
                       });
}

}  // namespace BuiltSystem

// Takes the observations by value and releases them before returning, whether or not a session was
// made. On success the caller receives a raw pointer with no owner attached and is responsible for
// it.
CallResult<TarselSession*> Session::make(ObservationSet observations, OdConfig config) {
  // The work sits in a lambda so that its several early returns all lead to the one release below.
  CallResult<TarselSession*> out = [&]() -> CallResult<TarselSession*> {
    auto settings = config.to_c();
    if (!settings) return Err{std::move(settings).error()};
    // A session of nothing could only fail at its first refit.
    if (observations.optical_count() == 0) {
      std::string text = "no optical observations to make a session of";
      const std::size_t n_radar = observations.radar_count();
      if (n_radar > 0) {
        text += " (the " + std::to_string(n_radar) + " radar observation" + (n_radar == 1 ? "" : "s") +
                " of the set take no part in a session)";
      }
      return Err{CallError::local(std::move(text))};
    }
    const auto& api = tarsel_sys::EngineApi::ensure_loaded();
    // Creation reports failure by a null pointer rather than a status, so -1 is supplied as the
    // code for the error. The settings record is valid only until the lambda returns.
    TarselSession* session =
        api.tarsel_session_new(observations.optical(), observations.optical_count(), &settings->record);
    // The error is read before the set's release makes further engine calls.
    if (session == nullptr) return Err{CallError::from_last_error(-1)};
    return session;
  }();
  // Has to follow the lambda, since the session is created from the set's optical rows.
  observations.release();
  return out;
}

}  // namespace tarsel
