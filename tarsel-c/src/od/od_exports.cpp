// The orbit-determination exports: determine (many objects, with their own
// initial orbits found or given), refine (one known orbit sharpened by new
// observations) and evaluate (one orbit's residuals, no fit), each with a
// built-system variant, and the release of what they hand out.
//
// Kept as the interface defines them: initial orbits are keyed by position
// (the h-th distinct object of the observations, else "orbit_<h>"), so their
// own orbit_id is not read; a determination that delivers no orbit returns
// -4 with `out` filled, which the caller still frees.
#include "od/od_exports.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "built_system.hpp"
#include "handles.hpp"
#include "morvek/determine/batch.hpp"
#include "morvek/od/fit_system.hpp"
#include "morvek/od/prepare_fit_inputs.hpp"
#include "morvek/od/refine_fit.hpp"
#include "morvek/od/residuals.hpp"
#include "od/od_config.hpp"
#include "od/od_result.hpp"
#include "od/observations.hpp"
#include "orbit_records.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::text::format;

// Shared by run_determine and one_orbit_inputs for pointers that may never be null. Radar and
// initial orbits have messages of their own, because null is allowed there when the count is zero.
constexpr char kNullPointer[] = "null pointer argument";

// A malloc'ed copy, null for an empty text or one holding a NUL byte; throws
// std::bad_alloc when memory is exhausted (the export's guard reports it).
char* c_string_or_null(std::string_view text) {
  // A C reader stops at the first NUL, so a text with one inside would arrive cut short; null
  // tells the caller plainly that there is no usable text.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  // Plain malloc, because release_outcome and tarsel_determine_results_free hand these strings to
  // std::free. The extra byte holds the terminator: "abc" takes 4 bytes.
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Indices of `ids` stably sorted by bytewise comparison (a proper prefix
// first), so equal identifiers keep the engine's order.
std::vector<std::size_t> sort_outcome_indices(const std::vector<std::string>& ids) {
  // The result maps output position to engine index: ids {"b", "a", "b"} give {1, 0, 2}, so output
  // row 0 is read from engine entry 1.
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::string compares its chars as unsigned through char_traits.
    return ids[a] < ids[b];
  });
  return order;
}

// The built-system guard of the determination routes: 0 with the handle's
// system in `config`, or the guard's status with its message stored.
std::int32_t apply_built_system(const TarselBuiltSystem* system, const TarselContext* context,
                                morvek::ODConfig& config) {
  // The check reads the force-model settings of `config`, so the configuration must be converted
  // before this call. The check stores its own message, which is why callers pass the status on
  // without calling set_last_error.
  const std::int32_t status = check_od_built_system(system, context, config.auto_force_model, config.force_model);
  if (status != kOk) return status;
  // Reached only after the check has passed, since `system` is dereferenced here.
  config.prebuilt_system = system->system;
  return kOk;
}

// The first fitted orbit's row and the rest of the record, or the message of
// the failed conversion. A failure leaves `out` with its arrays released.
std::optional<std::string> result_to_c(const morvek::ODResult& result, const trelline::Context& context,
                                       std::string_view object_id, TarselOdResult& out) {
  // Zeroing first leaves every pointer null, so a conversion that stops halfway can be released
  // without touching stray addresses.
  std::memset(&out, 0, sizeof out);
  // The orbit row goes first and the remaining record second; only a failure of the second step
  // releases arrays here.
  if (auto e = od_orbit_to_c(result.orbit, result.covariance, *context.ephemeris().gm, out)) return e;
  if (auto e = od_result_to_c(out, result, object_id)) {
    od_result_free_inner(out);
    return e;
  }
  return std::nullopt;
}

// Frees what a row owns but not the row itself, which lies inside one block shared by all
// outcomes. It also runs on rows that are still zeroed or only partly filled, so
// od_result_free_inner has to accept an all-zero record. Resetting the two text pointers keeps a
// repeated call harmless for them.
void release_outcome(TarselDetermineOutcome& o) noexcept {
  od_result_free_inner(o.result);
  std::free(o.object_id);
  std::free(o.error);
  o.object_id = nullptr;
  o.error = nullptr;
}

}  // namespace

// Works in three stages: check and convert all inputs, run the batch, then build the C arrays in
// locally owned memory. `out` is written only once both arrays are complete, so an earlier return
// or exception leaves it exactly as the caller passed it. `system` is read only when `with_system`
// is true.
std::int32_t run_determine(const TarselBuiltSystem* system, TarselContext* context,
                           const TarselObservation* observations, std::size_t num_observations,
                           const TarselRadarObservation* radar, std::size_t num_radar,
                           const TarselOrbit* initial_orbits, std::size_t num_initial_orbits,
                           const TarselOdConfig* config, TarselDetermineResults* out, bool with_system) {
  // `observations` must be non-null even for a count of zero, unlike `radar` and `initial_orbits`,
  // which are tested against their counts further down.
  if (context == nullptr || observations == nullptr || config == nullptr || out == nullptr) {
    set_last_error(kNullPointer);
    return kInvalidArgument;
  }
  auto optical = observations_from_c(observations, num_observations);
  if (!optical.ok()) {
    set_last_error(optical.error());
    return kInvalidArgument;
  }
  if (num_radar != 0 && radar == nullptr) {
    set_last_error("radar pointer is null but num_radar > 0");
    return kInvalidArgument;
  }
  // Also called for a count of zero, where `radar` may be null, so the conversion must not read
  // the pointer in that case.
  auto radar_records = radar_observations_from_c(radar, num_radar);
  if (!radar_records.ok()) {
    set_last_error(radar_records.error());
    return kInvalidArgument;
  }
  auto converted = od_config_from_c(*config, context->given_data_dir);
  if (!converted.ok()) {
    set_last_error(converted.error());
    return kInvalidArgument;
  }
  // A local, modifiable configuration, because apply_built_system may still write the prebuilt
  // system into it.
  morvek::ODConfig od = std::move(converted).value();
  // Refusing here, before the batch starts, spares the caller a full set of fits that would end in
  // an invalid-argument status anyway.
  if (auto refused = output_epoch_coverage_error(od, context->engine.ephemeris().spk.get())) {
    set_last_error(*refused);
    return kInvalidArgument;
  }
  // The flag decides, not the pointer: a null handle given to the built-system export still
  // reaches the guard instead of passing for a plain call.
  if (with_system) {
    if (const std::int32_t status = apply_built_system(system, context, od); status != kOk) return status;
  }
  if (num_initial_orbits != 0 && initial_orbits == nullptr) {
    set_last_error("initial_orbits pointer is null but num_initial_orbits > 0");
    return kInvalidArgument;
  }
  // Initial orbit h is keyed by the h-th distinct object of the optical
  // observations, in order of first appearance.
  std::vector<std::string> keys;
  // The linear search keeps first-appearance order, which a set would lose. Observations B, A, B
  // give keys {B, A}, so initial orbit 0 belongs to B and orbit 1 to A. Observations without an
  // object identifier all share the key "unknown". Radar records add no keys.
  for (const morvek::Observation& o : *optical) {
    const std::string key(morvek::object_id_of(o).value_or("unknown"));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  morvek::InitialOrbits seeds;
  for (std::size_t h = 0; h < num_initial_orbits; ++h) {
    // With two distinct objects and three orbits, the third has h = 2, beyond the keys, and
    // becomes "orbit_2".
    const std::string key = h < keys.size() ? keys[h] : format("orbit_{}", h);
    auto orbit = orbit_from_c_determination(initial_orbits[h], key);
    if (!orbit.ok()) {
      // The index in the message counts from zero, matching the caller's array.
      set_last_error(format("initial orbit {}: {}", h, orbit.error()));
      return kInvalidArgument;
    }
    // A later orbit replaces an earlier one under the same key. This can happen when the only
    // object is itself named "orbit_1" and two orbits are given: h = 0 takes that name from the
    // observations and h = 1 builds it.
    seeds.insert_or_assign(key, std::move(orbit).value());
  }

  // Without initial orbits the engine receives a null pointer, not an empty map, which keeps "none
  // given" distinct.
  const morvek::BatchDetermination batch = morvek::determine_batch(
      context->engine, *optical, *radar_records, num_initial_orbits != 0 ? &seeds : nullptr, od);

  // Only the identifiers are sorted; outcomes are fetched through the same index, so `object_ids`
  // and `outcomes` of the batch must stay parallel.
  const std::vector<std::size_t> order = sort_outcome_indices(batch.object_ids);
  const std::size_t n = order.size();
  std::unique_ptr<TarselDetermineOutcome, FreeDeleter> outcomes;
  // An empty batch skips the allocation: calloc of zero bytes may return null, which would be
  // mistaken for exhausted memory, or a block that tarsel_determine_results_free would not release
  // because it skips counts below one.
  if (n > 0) {
    // Zeroed memory matters here, since a row released before it is complete must hold null
    // pointers in its unfilled fields.
    outcomes.reset(static_cast<TarselDetermineOutcome*>(std::calloc(n, sizeof(TarselDetermineOutcome))));
    if (!outcomes) throw std::bad_alloc();
  }
  // Releases the outcomes filled so far if anything below throws.
  struct Filled {
    TarselDetermineOutcome* rows;
    std::size_t count = 0;
    // `filled` is declared after `outcomes` and so destroyed before it: the contents of the rows
    // are freed while the block holding them still exists.
    ~Filled() {
      for (std::size_t i = 0; i < count; ++i) release_outcome(rows[i]);
    }
  } filled{outcomes.get()};
  std::vector<std::string> errors;
  std::size_t delivered = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const std::string& id = batch.object_ids[i];
    TarselDetermineOutcome& row = outcomes.get()[k];
    // Raised before the row is filled, so a row that throws halfway is covered too. At k = 2 the
    // count becomes 3, and rows 0 to 2 are released.
    filled.count = k + 1;
    // The pointer is null for an identifier that is empty or contains a NUL byte, so readers of
    // the row must allow for that.
    row.object_id = c_string_or_null(id);
    const morvek::DetermineOutcome& outcome = batch.outcomes[i];
    if (!outcome.ok()) {
      const std::string text = outcome.error().to_string();
      row.delivered = 0;
      // The public status is the engine's error kind shifted by one, so kind 0 becomes status 1.
      // Reordering the engine's kinds would therefore change the codes that C callers see.
      row.status = static_cast<std::int32_t>(outcome.error().kind()) + 1;
      row.error = c_string_or_null(text);
      errors.push_back(format("{}: {}", id, text));
      continue;
    }
    // A failed conversion costs only this object; the loop goes on with the others.
    if (auto e = result_to_c(outcome.value().fit, context->engine, id, row.result)) {
      // When the second conversion step fails, the orbit fields are already written. Clearing the
      // record keeps a row marked as not delivered from showing a half-filled result.
      std::memset(&row.result, 0, sizeof row.result);
      row.delivered = 0;
      // No engine error exists for a failed conversion, so it is reported under this status and
      // the text carries the actual cause.
      row.status = TARSEL_DETERMINE_STATUS_DIFFERENTIAL_CORRECTION;
      row.error = c_string_or_null(*e);
      errors.push_back(format("{}: {}", id, *e));
      continue;
    }
    row.delivered = 1;
    row.status = TARSEL_DETERMINE_STATUS_DELIVERED;
    row.error = nullptr;
    ++delivered;
  }
  // This owner frees only the array of pointers, not the strings they point to, hence the catch
  // block below.
  std::unique_ptr<char*, FreeDeleter> unmatched;
  const std::size_t n_unmatched = batch.unmatched_orbit_ids.size();
  if (n_unmatched > 0) {
    unmatched.reset(static_cast<char**>(std::calloc(n_unmatched, sizeof(char*))));
    if (!unmatched) throw std::bad_alloc();
    try {
      for (std::size_t u = 0; u < n_unmatched; ++u) unmatched.get()[u] = c_string_or_null(batch.unmatched_orbit_ids[u]);
    } catch (...) {
      // Entries not yet reached are null from calloc, so the whole array can be walked without
      // knowing where the copy stopped.
      for (std::size_t u = 0; u < n_unmatched; ++u) std::free(unmatched.get()[u]);
      throw;
    }
  }
  // Ownership passes to the caller from here on. Without this reset the destructor of `filled`
  // would free strings and arrays that `out` now points to. It stands after the last step that can
  // throw before the hand-over.
  filled.count = 0;
  out->outcomes = outcomes.release();
  out->n_outcomes = n;
  out->unmatched_orbit_ids = unmatched.release();
  out->n_unmatched_orbit_ids = n_unmatched;
  // One delivered orbit is enough for success, so callers must still look at `delivered` and
  // `status` in each row.
  if (delivered > 0) return kOk;
  std::string detail = "no observations to group";
  if (n > 0) {
    detail.clear();
    // Every row that was not delivered added one entry, so the text names each object in output
    // order, such as "A: first reason; B: second reason".
    for (std::size_t e = 0; e < errors.size(); ++e) detail += (e ? "; " : "") + errors[e];
  }
  set_last_error(format("orbit determination delivered no orbits ({} object(s) attempted): {}", n, detail));
  return kPropagationFailure;  // -4
}

namespace {

// Steps shared by refine and evaluate: the arguments, the observations, the
// one orbit "orbit_0", the configuration and the built-system guard.
struct OneOrbitInputs {
  // `orbit` and `config` are certain to hold values only after one_orbit_inputs returned kOk;
  // callers dereference them without a further test.
  std::vector<morvek::Observation> observations;
  std::optional<trelline::Orbits> orbit;
  std::optional<morvek::ODConfig> config;
};

// `out` is taken as const void* because refine and evaluate have different result types and only
// its null test is needed here. The order of the steps decides which error is reported when
// several inputs are bad. Each failure has stored its message by the time the status is returned.
std::int32_t one_orbit_inputs(const TarselBuiltSystem* system, bool with_system, TarselContext* context,
                              const TarselOrbit* orbit, const TarselObservation* observations,
                              std::size_t n_observations, const TarselOdConfig* config, const void* out,
                              OneOrbitInputs& inputs) {
  if (context == nullptr || orbit == nullptr || observations == nullptr || config == nullptr || out == nullptr) {
    set_last_error(kNullPointer);
    return kInvalidArgument;
  }
  auto rows = observations_from_c(observations, n_observations);
  if (!rows.ok()) {
    set_last_error(rows.error());
    return kInvalidArgument;
  }
  inputs.observations = std::move(rows).value();
  auto converted_orbit = orbit_from_c_determination(*orbit, "orbit_0");
  if (!converted_orbit.ok()) {
    set_last_error(converted_orbit.error());
    return kInvalidArgument;
  }
  inputs.orbit.emplace(std::move(converted_orbit).value());
  auto converted = od_config_from_c(*config, context->given_data_dir);
  if (!converted.ok()) {
    set_last_error(converted.error());
    return kInvalidArgument;
  }
  inputs.config.emplace(std::move(converted).value());
  if (with_system) {
    if (const std::int32_t status = apply_built_system(system, context, *inputs.config); status != kOk) {
      return status;
    }
  }
  return kOk;
}

}  // namespace

// Collects the inputs, runs the fit and converts into a local record. A failed fit returns before
// `out` is touched. Failures of the fit and of the conversion share one status, so only the stored
// message tells them apart.
std::int32_t run_refine(const TarselBuiltSystem* system, bool with_system, TarselContext* context,
                        const TarselOrbit* orbit, const TarselObservation* observations, std::size_t n_observations,
                        const TarselOdConfig* config, TarselOdResult* out) {
  OneOrbitInputs inputs;
  if (const std::int32_t s =
          one_orbit_inputs(system, with_system, context, orbit, observations, n_observations, config, out, inputs);
      s != kOk) {
    return s;
  }
  auto refined = morvek::refine_orbit(*inputs.orbit, inputs.observations, context->engine, *inputs.config);
  if (!refined.ok()) {
    set_last_error(format("refine failed: {}", refined.error().to_string()));
    return kConversionFailure;
  }
  TarselOdResult filled;
  if (auto e = result_to_c(refined.value(), context->engine, "", filled)) {
    // Only a failed od_result_to_c reaches `out`, with its arrays released.
    if (filled.orbit.has_covariance != 0) std::memcpy(out, &filled, sizeof filled);
    set_last_error(*e);
    return kConversionFailure;
  }
  // A shallow copy: the arrays inside `filled` now belong to the caller and must not be released
  // here.
  std::memcpy(out, &filled, sizeof filled);
  return kOk;
}

// Follows the path of a fit up to the residuals without changing the orbit: resolve the fit
// system, prepare the observations, compute residuals, then add back the observations that
// preparation set aside. `out` is written only as the last step.
std::int32_t run_evaluate(const TarselBuiltSystem* system, bool with_system, TarselContext* context,
                          const TarselOrbit* orbit, const TarselObservation* observations,
                          std::size_t n_observations, const TarselOdConfig* config, TarselEvaluateResult* out) {
  OneOrbitInputs inputs;
  if (const std::int32_t s =
          one_orbit_inputs(system, with_system, context, orbit, observations, n_observations, config, out, inputs);
      s != kOk) {
    return s;
  }
  // Must precede the preparation, which takes the debiasing table from this configuration as a raw
  // pointer. The same configuration then serves compute_residuals.
  const morvek::ODConfig od = morvek::cached_fit_system(*inputs.config, context->engine);
  auto prepared =
      morvek::prepare_fit_inputs(inputs.observations, context->engine.ephemeris(), od.debiasing_table.get());
  if (!prepared.ok()) {
    set_last_error(format("evaluate failed: {}", prepared.error().to_string()));
    return kConversionFailure;
  }
  // A reference into `prepared`, which therefore has to stay alive until the unevaluated
  // observations have been used.
  const morvek::PreparedFitInputs& p = prepared.value();
  auto evaluated = morvek::compute_residuals(*inputs.orbit, p.fit_observations, p.observers, context->engine, od);
  if (!evaluated.ok()) {
    set_last_error(format("evaluate failed: {}", evaluated.error().to_string()));
    return kConversionFailure;
  }
  // Only the residuals member is moved out, so reading the statistics from the same object on the
  // next line is still valid.
  std::vector<morvek::ObservationResidual> residuals = std::move(evaluated.value().residuals);
  morvek::FitStatistics statistics = evaluated.value().statistics;
  // The statistics are recomputed over the extended list, so that the reported counts describe the
  // same rows the caller receives.
  if (!p.unevaluated.empty()) {
    residuals = morvek::extend_residuals_cloned(std::move(residuals), p.unevaluated);
    statistics = morvek::FitStatistics::from_residuals(residuals, 6);
  }
  // From here the rows are a raw allocation without an owner. The remaining steps only copy plain
  // values, so nothing can throw before the caller takes them over; a new step that can fail
  // belongs above this line.
  auto rows = residual_rows_to_c(residuals, "");
  if (!rows) {
    set_last_error("allocation failed for the OD residuals array");
    return kConversionFailure;
  }
  TarselEvaluateResult result;
  std::memset(&result, 0, sizeof result);
  result.residuals = rows->rows;
  result.n_residuals = rows->count;
  result.num_obs = statistics.num_obs;
  result.num_selected = statistics.num_selected;
  result.num_rejected = statistics.num_rejected;
  result.chi2 = statistics.chi2;
  result.dof = statistics.dof;
  result.reduced_chi2 = statistics.reduced_chi2;
  result.rms_ra = statistics.rms_ra;
  result.rms_dec = statistics.rms_dec;
  result.rms_combined = statistics.rms_combined;
  result.weighted_rms_ra = statistics.weighted_rms_ra;
  result.weighted_rms_dec = statistics.weighted_rms_dec;
  result.weighted_rms_combined = statistics.weighted_rms_combined;
  result.mean_ra = statistics.mean_ra;
  result.mean_dec = statistics.mean_dec;
  result.std_ra = statistics.std_ra;
  result.std_dec = statistics.std_dec;
  result.rms_along_track = statistics.rms_along_track;
  result.rms_cross_track = statistics.rms_cross_track;
  *out = result;
  return kOk;
}

}  // namespace tarsel::capi

using namespace tarsel::capi;

extern "C" {

// The guard turns exceptions such as std::bad_alloc into a status, since none may cross the C
// boundary. The null system is never read, because the last argument is false.
TARSEL_API int32_t tarsel_determine(TarselContext* context, const TarselObservation* observations,
                                    size_t num_observations, const TarselRadarObservation* radar, size_t num_radar,
                                    const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                    const TarselOdConfig* config, TarselDetermineResults* out) {
  return guarded_status("tarsel_determine", [&] {
    return run_determine(nullptr, context, observations, num_observations, radar, num_radar, initial_orbits,
                         num_initial_orbits, config, out, false);
  });
}

TARSEL_API int32_t tarsel_builtsystem_determine(const TarselBuiltSystem* system, TarselContext* context,
                                                const TarselObservation* observations, size_t num_observations,
                                                const TarselRadarObservation* radar, size_t num_radar,
                                                const TarselOrbit* initial_orbits, size_t num_initial_orbits,
                                                const TarselOdConfig* config, TarselDetermineResults* out) {
  return guarded_status("tarsel_builtsystem_determine", [&] {
    return run_determine(system, context, observations, num_observations, radar, num_radar, initial_orbits,
                         num_initial_orbits, config, out, true);
  });
}

// Needed after a -4 return as well as after success, since both fill the arrays. Frees the
// contents but not the `results` struct itself, which belongs to the caller.
TARSEL_API void tarsel_determine_results_free(TarselDetermineResults* results) {
  if (results == nullptr) return;
  guarded_silent([&] {
    // The rows must be released before the block that holds them.
    if (results->outcomes != nullptr && results->n_outcomes >= 1) {
      for (size_t i = 0; i < results->n_outcomes; ++i) release_outcome(results->outcomes[i]);
      std::free(results->outcomes);
    }
    if (results->unmatched_orbit_ids != nullptr && results->n_unmatched_orbit_ids >= 1) {
      // Entries may be null for identifiers that could not be copied as C text; std::free ignores
      // those.
      for (size_t i = 0; i < results->n_unmatched_orbit_ids; ++i) std::free(results->unmatched_orbit_ids[i]);
      std::free(results->unmatched_orbit_ids);
    }
    // With pointers and counts reset, a second call on the same struct finds nothing to free.
    results->outcomes = nullptr;
    results->n_outcomes = 0;
    results->unmatched_orbit_ids = nullptr;
    results->n_unmatched_orbit_ids = 0;
  });
}

TARSEL_API int32_t tarsel_refine(TarselContext* context, const TarselOrbit* orbit,
                                 const TarselObservation* observations, size_t n_observations,
                                 const TarselOdConfig* config, TarselOdResult* out) {
  return guarded_status("tarsel_refine", [&] {
    return run_refine(nullptr, false, context, orbit, observations, n_observations, config, out);
  });
}

TARSEL_API int32_t tarsel_builtsystem_refine(const TarselBuiltSystem* system, TarselContext* context,
                                             const TarselOrbit* orbit, const TarselObservation* observations,
                                             size_t n_observations, const TarselOdConfig* config,
                                             TarselOdResult* out) {
  return guarded_status("tarsel_builtsystem_refine", [&] {
    return run_refine(system, true, context, orbit, observations, n_observations, config, out);
  });
}

TARSEL_API int32_t tarsel_evaluate(TarselContext* context, const TarselOrbit* orbit,
                                   const TarselObservation* observations, size_t n_observations,
                                   const TarselOdConfig* config, TarselEvaluateResult* out) {
  return guarded_status("tarsel_evaluate", [&] {
    return run_evaluate(nullptr, false, context, orbit, observations, n_observations, config, out);
  });
}

TARSEL_API int32_t tarsel_builtsystem_evaluate(const TarselBuiltSystem* system, TarselContext* context,
                                               const TarselOrbit* orbit, const TarselObservation* observations,
                                               size_t n_observations, const TarselOdConfig* config,
                                               TarselEvaluateResult* out) {
  return guarded_status("tarsel_builtsystem_evaluate", [&] {
    return run_evaluate(system, true, context, orbit, observations, n_observations, config, out);
  });
}

// Gives back the array that run_evaluate obtained from residual_rows_to_c; pointer and count
// belong together and must not be altered by the caller. The struct itself is not freed, and its
// statistics stay readable.
TARSEL_API void tarsel_evaluate_result_free(TarselEvaluateResult* result) {
  if (result == nullptr) return;
  free_residual_rows(result->residuals, result->n_residuals);
  result->residuals = nullptr;
  result->n_residuals = 0;
}

}  // extern "C"
