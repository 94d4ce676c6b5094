// Impact probabilities and B-planes of a batch: one full propagation per
// uncertainty method under settings the export fixes, its possible-impact
// records or periapsis passages copied out as C rows, method after method.
#include "impact.hpp"
#include "propagate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "config_records.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "trelline/events/b_plane.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/text/format.hpp"

namespace {

using namespace tarsel::capi;
using trelline::EngineError;
using trelline::EventKind;
using trelline::text::format;

// Marks, in the floating-point fields of a C row, a quantity the engine's record does not hold.
// Integer counts have no such value and use 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The NAIF ids of the C filter as origins; NULL or a count of 0 is no filter.
// Ids travel as uint32, so anything above INT32_MAX is as unknown as an id
// no origin has.
trelline::Result<std::vector<std::int32_t>, std::string> body_filter_from_c(const std::uint32_t* ids, size_t n) {
  std::vector<std::int32_t> out;
  // The pointer is tested before any id is read, so NULL with a count of 3 also gives the empty
  // filter and is not an error.
  if (ids == nullptr || n == 0) return out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    // The range test must come before the cast: 4294967295 would turn into -1 as an int32 and be
    // looked up as a different id. The message prints the unsigned value the caller sent.
    if (ids[k] > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        !origin_from_naif(static_cast<std::int32_t>(ids[k]))) {
      return trelline::err(format("unknown NAIF id in body_filter: {}", ids[k]));
    }
    // Order and duplicates are kept as the caller gave them.
    out.push_back(static_cast<std::int32_t>(ids[k]));
  }
  return out;
}

// The settings of every run of both exports, as the C record a caller would
// pass to the propagation export, so that the settings the record cannot
// carry are filled by the same conversion.
TarselPropagationConfig run_record(const TarselUncertaintyMethod& method, const std::vector<std::int32_t>& filter) {
  TarselPropagationConfig c;
  // Zeroes what the lines below do not set, so that no field reaches the conversion uninitialised
  // when the C record gains or has more members than are named here.
  std::memset(&c, 0, sizeof c);
  c.force_model = 2;  // Standard
  // The method is what differs between the runs of one call; the filter is shared and everything
  // else is constant.
  c.uncertainty_method = method;
  c.compute_stm = 0;
  c.frame = 1;  // ecliptic J2000
  c.events.close_approaches = 1;
  c.events.impacts = 1;
  c.events.atmospheric = 1;
  c.events.possible_impacts = 1;
  c.events.shadow_events = 1;
  // The record only borrows the filter's storage. The vector must stay alive and unchanged until
  // propagation_config_from_c has read the record.
  c.events.n_body_filter_naif = filter.size();
  c.events.body_filter_naif = filter.empty() ? nullptr : filter.data();
  c.events.dense_output = 1;
  // One day is 1440 minutes, so 1/288 of it is a sample every 5 minutes.
  c.events.dense_output_cadence_days = 1.0 / 288.0;
  c.integrator = 0;  // Gauss-Radau 15
  c.epsilon = 1e-9;
  c.encounter_timescale_divisor = 1000.0;
  c.max_steps = 10'000'000;
  c.max_dense_steps = 100'000;
  c.origin_switching = 1;
  c.origin_switching_hysteresis = 0.2;
  c.ephemeris_overlap_policy = TARSEL_EPHEMERIS_OVERLAP_SUBSTITUTE_SPK;
  return c;
}

// The error of the first ephemeris-overlap event: a batch member that starts
// inside a perturber has no encounters to report.
std::optional<EngineError> overlap_error(const trelline::EventList& events) {
  // Scans in list order and stops at the first overlap, so with several overlapping orbits only
  // one is named in the error.
  for (const trelline::EventRecord& e : events) {
    if (const auto* o = e.get_if<EventKind::EphemerisOverlap>()) {
      return EngineError::ephemeris_overlap(e.orbit_id, e.body_name, o->distance_au, o->relative_velocity_au_day);
    }
  }
  return std::nullopt;
}

// Everything both exports check and convert before the first run.
struct Request {
  // One batch serves all runs; they take the request by const reference, so each method starts
  // from the same orbits.
  trelline::Orbits orbits;
  std::vector<trelline::PropagationConfig> runs;  // one per method, in order
};

// The common checks; on failure the last error is set and the status given.
std::int32_t request_from_c(const TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                            const TarselUncertaintyMethod* methods, size_t n_methods, const std::uint32_t* body_filter,
                            size_t n_body_filter, const void* out, std::optional<Request>& request) {
  // body_filter is left out of this test because NULL is a valid way to ask for no filter. `out`
  // is only compared with NULL, and being a void pointer it lets both exports, with their
  // different result types, share these checks.
  if (context == nullptr || orbits == nullptr || methods == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  if (n_methods == 0) {
    set_last_error("methods array must be non-empty");
    return kInvalidArgument;
  }
  // Success can still hold an empty optional, which stands for a batch without orbits and is
  // replaced further down.
  auto batch = orbits_from_c_impact(orbits, n_orbits);
  if (!batch.ok()) {
    set_last_error(batch.error());
    return kInvalidArgument;
  }
  auto filter = body_filter_from_c(body_filter, n_body_filter);
  if (!filter.ok()) {
    set_last_error(filter.error());
    return kInvalidArgument;
  }
  // Tries every method before any configuration is built, so a bad tag is reported with its own
  // message even when it is the last in the array. The converted value is dropped, because
  // run_record takes the C form.
  for (size_t m = 0; m < n_methods; ++m) {
    auto method = uncertainty_method_from_c(methods[m]);
    if (!method.ok()) {
      set_last_error(method.error());
      return kInvalidArgument;
    }
  }
  std::vector<trelline::PropagationConfig> runs;
  runs.reserve(n_methods);
  for (size_t m = 0; m < n_methods; ++m) {
    // The temporary record points into `filter`, which lives until this function returns, so the
    // pointer is valid during the conversion. The position in `runs` equals the position in
    // `methods`; the exports rely on this when they tag the rows of run m.
    auto config = propagation_config_from_c(run_record(methods[m], *filter));
    if (!config.ok()) {
      set_last_error(config.error());
      return kInvalidArgument;
    }
    runs.push_back(std::move(config).value());
  }
  std::optional<trelline::Orbits> engine_orbits = std::move(batch).value();
  if (!engine_orbits) engine_orbits = trelline::Orbits::from_coordinates({}, {}).value();  // an empty batch
  // Filled only here, after the last check, so a caller may dereference the request exactly when
  // the status is kOk.
  request.emplace(Request{std::move(*engine_orbits), std::move(runs)});
  return kOk;
}

// A NaN or infinite end epoch is no epoch: every run would stop at once and
// the call would report no encounter as if none had been found.
std::int32_t check_end_epoch(double end_mjd_tdb) {
  // One test turns away NaN and both infinities. The exports call this after request_from_c, so a
  // null pointer is reported before a bad epoch.
  if (std::isfinite(end_mjd_tdb)) return kOk;
  set_last_error(format("end_mjd_tdb must be a finite MJD TDB epoch, got {}", end_mjd_tdb));
  return kInvalidArgument;
}

// One method's run to the end epoch, refused when an orbit started inside a
// perturber.
trelline::Result<trelline::PropagationResult, EngineError> encounter_run(const TarselContext& context,
                                                                         const Request& request, size_t m,
                                                                         double end_mjd_tdb) {
  // The end epoch is the single target; encounters along the way are read from the events of the
  // result. `m` must be below the number of methods.
  auto r = propagate_with_context(context, request.orbits, {trelline::Epoch::from_mjd_tdb(end_mjd_tdb)}, request.runs[m]);
  if (!r.ok()) return r;
  // An overlap arrives as an event in a run that otherwise succeeded, and is turned into a failure
  // here. Since the exports stop at the first failed run, one such orbit refuses the whole batch
  // for all methods.
  if (auto e = overlap_error(r->events)) return trelline::err(std::move(*e));
  return r;
}

// For optional doubles only; an absent value becomes NaN, so 0 in a row is a computed zero.
double or_nan(const std::optional<double>& v) { return v ? *v : kNaN; }

// --- impact rows ---------------------------------------------------------------

void release_impact_rows(TarselImpactProbabilityRow* rows, size_t n) {
  // Works on partly filled rows too: the array comes from calloc, so a text not yet made is a null
  // pointer, which std::free ignores. `n` is the number of rows to look into, which may be less
  // than the number allocated.
  if (rows == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    std::free(rows[i].orbit_id);
    std::free(rows[i].object_id);
    std::free(rows[i].body);
  }
  std::free(rows);
}

// Pairs a record with the tag of the method whose run found it, since the records of all methods
// end up in one vector. The record is held by value because the run it came from is destroyed
// before the rows are made.
struct TaggedImpact {
  std::uint8_t tag;
  trelline::ImpactProbabilityRecord record;
};

// Fills `row` from `r`; false when a text cannot be allocated (the texts
// made so far stay in the row for the caller to release).
bool impact_row(const TaggedImpact& t, TarselImpactProbabilityRow& row) {
  const trelline::ImpactProbabilityRecord& r = t.record;
  row.method_tag = t.tag;
  row.orbit_id = to_c_string(r.orbit_id);
  // A missing object id is passed on as an empty string, not as NULL, because the next test takes
  // a null text for a failed allocation.
  row.object_id = to_c_string(r.object_id ? *r.object_id : std::string());
  row.body = to_c_string(r.body_name);
  if (row.orbit_id == nullptr || row.object_id == nullptr || row.body == nullptr) return false;
  row.body_naif_id = r.body.naif_id();
  row.epoch_mjd_tdb = r.epoch.mjd_tdb();
  row.miss_distance_au = r.miss_distance_au;
  row.miss_distance_km = r.miss_distance_km;
  row.effective_radius_au = r.effective_radius_au;
  row.effective_radius_km = r.effective_radius_km;
  row.sigma_distance_au = r.sigma_distance_au;
  row.sigma_distance_km = r.sigma_distance_km;
  row.ip_linear = r.ip_linear;
  row.relative_velocity_au_day = r.relative_velocity_au_day;
  row.ip_second_order = or_nan(r.ip_second_order);
  row.nonlinearity = or_nan(r.nonlinearity);
  row.ip_agm = or_nan(r.ip_agm);
  row.ip_mc = or_nan(r.ip_mc);
  // An estimate without samples shows 0 here and NaN in ip_mc, so the pair tells "not computed"
  // from "computed with no impacts".
  row.mc_n_samples = r.mc_n_samples.value_or(0);
  row.mc_n_impacts = r.mc_n_impacts.value_or(0);
  // Latitude, longitude and altitude come from one optional, so they are either all taken from it
  // or all NaN.
  row.impact_latitude_deg = r.geometry ? r.geometry->latitude_deg : kNaN;
  row.impact_longitude_deg = r.geometry ? r.geometry->longitude_deg : kNaN;
  row.impact_altitude_km = r.geometry ? r.geometry->altitude_km : kNaN;
  row.mc_confidence_interval = or_nan(r.mc_confidence_interval);
  row.mean_distance_second_order_au = or_nan(r.mean_distance_second_order_au);
  row.sigma_distance_second_order_au = or_nan(r.sigma_distance_second_order_au);
  row.skewness = or_nan(r.skewness);
  for (int k = 0; k < 6; ++k) row.gradient[k] = r.gradient[k];
  // The 36 entries of the 6 by 6 matrix are copied by flat index in the engine's order. Without a
  // Hessian each entry is set to NaN, as the zeros left by calloc would read as a computed zero
  // matrix.
  for (int k = 0; k < 36; ++k) row.distance_hessian[k] = r.distance_hessian ? (*r.distance_hessian)[k] : kNaN;
  row.agm_components = r.agm_components.value_or(0);
  return true;
}

// Writes `out` only on success, so after a failure the caller's result still has its former
// contents.
std::int32_t impact_rows_to_c(const std::vector<TaggedImpact>& impacts, TarselImpactProbabilityResult& out) {
  // No records is a success with a null array. Returning early also avoids calloc with a count of
  // 0, which may return NULL and would then be taken for a failed allocation.
  if (impacts.empty()) {
    out.rows = nullptr;
    out.n_rows = 0;
    return kOk;
  }
  auto* rows =
      static_cast<TarselImpactProbabilityRow*>(std::calloc(impacts.size(), sizeof(TarselImpactProbabilityRow)));
  if (rows == nullptr) {
    set_last_error("allocation failed for IP records");
    return kIoFailure;
  }
  for (size_t i = 0; i < impacts.size(); ++i) {
    if (!impact_row(impacts[i], rows[i])) {
      // The failing row is included because some of its texts may exist already: a failure at i =
      // 2 releases rows 0, 1 and 2.
      release_impact_rows(rows, i + 1);
      set_last_error("allocation failed for IP records");
      return kIoFailure;
    }
  }
  // Ownership of the array and its texts passes to the caller, who gives them back through the
  // matching result_free function.
  out.rows = rows;
  out.n_rows = impacts.size();
  return kOk;
}

// --- B-plane rows --------------------------------------------------------------

struct TaggedBPlane {
  // The B-plane counterpart of TaggedImpact, with the record again held by value to outlast its
  // run.
  std::uint8_t tag;
  trelline::BPlaneRecord record;
};

// The B-planes of one run, appended to `planes`; the covariance of an orbit
// that carries one comes from a first-order pass over the periapsis epochs.
std::optional<EngineError> b_planes_of_run(const TarselContext& context, const Request& request, size_t m,
                                           std::uint8_t tag, const trelline::PropagationResult& run,
                                           std::vector<TaggedBPlane>& planes) {
  // Coordinates and ids are parallel: the position of an id in `ids` is used below as the index
  // into `inputs`.
  const std::vector<trelline::Coordinates>& inputs = request.orbits.coordinates();
  const std::vector<std::string>& ids = request.orbits.orbit_ids();
  const std::vector<double> epochs = covariance_pass_epochs(request.orbits, run.events);
  std::optional<trelline::PropagationResult> pass;
  if (!epochs.empty()) {
    // A copy of run m's settings with only the uncertainty method replaced, so the pass follows
    // the same force model and tolerances while giving first-order covariance whichever method m
    // is.
    trelline::PropagationConfig config = request.runs[m];
    config.uncertainty_method.value = trelline::UncertaintyMethod::FirstOrder{};
    std::vector<trelline::Epoch> targets;
    targets.reserve(epochs.size());
    for (double t : epochs) targets.push_back(trelline::Epoch::from_mjd_tdb(t));
    // Propagates the whole batch again, with the periapsis epochs as targets. Only the states of
    // this second result are used; the events still come from `run`.
    auto r = propagate_with_context(context, request.orbits, targets, config);
    if (!r.ok()) return std::move(r).error();
    pass = std::move(r).value();
  }
  for (const trelline::EventRecord& e : run.events) {
    const auto* ca = e.get_if<EventKind::Periapsis>();
    if (ca == nullptr) continue;
    const double t = ca->t_ca.mjd_tdb();
    std::optional<trelline::Matrix6> covariance;
    const auto input = std::find(ids.begin(), ids.end(), ca->orbit_id);
    // The end test guards the index. An orbit that supplied no covariance skips the lookup and
    // keeps an empty optional, which becomes NaN in its row.
    if (input != ids.end() && inputs[static_cast<size_t>(input - ids.begin())].covariance) {
      if (pass) {
        const trelline::StateBatch& rows = pass->states;
        // The batch's states are searched for this orbit near this epoch. Matching the id as well
        // matters when two orbits pass at the same time, as their rows share the epoch.
        for (size_t k = 0; k < rows.size() && !covariance; ++k) {
          if (rows.orbit_ids()[k] == ca->orbit_id &&
              std::fabs(rows.coordinates()[k].t.mjd_tdb() - t) < kSameEpochDays) {
            covariance = rows.covariances()[k];
          }
        }
      }
      // Reported as an error and not as NaN, because NaN in a row means the orbit came without a
      // covariance.
      if (!covariance) {
        return EngineError::propagation(format(
            "internal: no propagated covariance at close-approach epoch {} for orbit {} — the FirstOrder covariance "
            "pass should carry per-epoch covariance for every orbit that supplied one",
            t, ca->orbit_id));
      }
    }
    // No gravitational bending: the plane is that of the straight line
    // through the closest approach.
    planes.push_back(TaggedBPlane{tag, trelline::compute_b_plane(ca->relative_position, ca->relative_velocity,
                                                                 ca->body_name, ca->t_ca, 0.0, ca->body_radius_km,
                                                                 std::nullopt, covariance)});
  }
  // No error. On a failure `planes` may already hold some of this run's records; the caller then
  // returns without converting them.
  return std::nullopt;
}

void release_b_plane_rows(TarselBPlaneRow* rows, size_t n) {
  if (rows == nullptr) return;
  // The body name is the only text a B-plane row owns.
  for (size_t i = 0; i < n; ++i) std::free(rows[i].body);
  std::free(rows);
}

// Follows the contract of impact_rows_to_c: `out` is written only on success, and no planes gives
// a null array and kOk.
std::int32_t b_plane_rows_to_c(const std::vector<TaggedBPlane>& planes, TarselBPlaneResult& out) {
  if (planes.empty()) {
    out.rows = nullptr;
    out.n_rows = 0;
    return kOk;
  }
  auto* rows = static_cast<TarselBPlaneRow*>(std::calloc(planes.size(), sizeof(TarselBPlaneRow)));
  if (rows == nullptr) {
    set_last_error("allocation failed for B-plane records");
    return kIoFailure;
  }
  for (size_t i = 0; i < planes.size(); ++i) {
    const trelline::BPlaneRecord& p = planes[i].record;
    TarselBPlaneRow& row = rows[i];
    row.method_tag = planes[i].tag;
    row.body = to_c_string(p.body_name);
    if (row.body == nullptr) {
      // Passes i, not i + 1: the failing row's single text is the one that could not be made, so
      // only the rows before it own anything.
      release_b_plane_rows(rows, i);
      set_last_error("allocation failed for B-plane records");
      return kIoFailure;
    }
    row.epoch_mjd_tdb = p.epoch.mjd_tdb();
    row.b_dot_t_km = p.b_dot_t_km;
    row.b_dot_r_km = p.b_dot_r_km;
    row.b_mag_km = p.b_mag_km;
    row.v_inf_km_s = p.v_inf_km_s;
    row.effective_radius_km = p.effective_radius_km;
    row.body_radius_km = p.body_radius_km;
    // The three covariance terms share one optional and are present or NaN together.
    row.cov_tt_km2 = p.covariance ? p.covariance->cov_tt_km2 : kNaN;
    row.cov_tr_km2 = p.covariance ? p.covariance->cov_tr_km2 : kNaN;
    row.cov_rr_km2 = p.covariance ? p.covariance->cov_rr_km2 : kNaN;
    row.semi_major_3sig_km = or_nan(p.semi_major_3sig_km);
    row.semi_minor_3sig_km = or_nan(p.semi_minor_3sig_km);
    row.ellipse_angle_rad = or_nan(p.ellipse_angle_rad);
    row.ip_linear = kNaN;  // this export maps no probability onto the plane
  }
  out.rows = rows;
  out.n_rows = planes.size();
  return kOk;
}

}  // namespace

extern "C" {

// Collects the possible-impact records of all runs first and converts them once at the end, so a
// failure in a later method discards what earlier ones found and leaves `out` unwritten.
TARSEL_API int32_t tarsel_compute_impact_probabilities(TarselContext* context, const TarselOrbit* orbits,
                                                       size_t n_orbits, const TarselUncertaintyMethod* methods,
                                                       size_t n_methods, const uint32_t* body_filter,
                                                       size_t n_body_filter, double end_mjd_tdb,
                                                       TarselImpactProbabilityResult* out) {
  return guarded<int32_t>("compute_impact_probabilities", kConversionFailure, [&]() -> int32_t {
    std::optional<Request> request;
    if (const int32_t s = request_from_c(context, orbits, n_orbits, methods, n_methods, body_filter, n_body_filter,
                                         out, request);
        s != kOk) {
      return s;
    }
    // From here on the context, the methods and `out` are known to be non-null and the request is
    // filled.
    if (const int32_t s = check_end_epoch(end_mjd_tdb); s != kOk) return s;
    std::vector<TaggedImpact> impacts;
    std::string warnings;
    for (size_t m = 0; m < n_methods; ++m) {
      auto run = encounter_run(*context, *request, m, end_mjd_tdb);
      if (!run.ok()) {
        set_last_error(run.error().message());
        return kEngineFailure;
      }
      for (const trelline::EventRecord& e : run->events) {
        if (const auto* p = e.get_if<EventKind::PossibleImpact>()) impacts.push_back({methods[m].tag, *p->record});
      }
      // Gathered over all methods and stored only once the rows have been handed over, so a failed
      // call does not store the warnings of its earlier runs.
      append_result_warnings(run->diagnostics.warnings, warnings);
    }
    const int32_t converted = impact_rows_to_c(impacts, *out);
    if (converted == kOk) store_result_warnings(warnings);
    return converted;
  });
}

TARSEL_API void tarsel_compute_impact_probabilities_result_free(TarselImpactProbabilityResult* result) {
  guarded_silent([&] {
    if (result == nullptr) return;
    // Frees the array and texts but not the result struct, which stays the caller's. Clearing both
    // members afterwards makes a second call do nothing.
    release_impact_rows(result->rows, result->n_rows);
    result->rows = nullptr;
    result->n_rows = 0;
  });
}

// Shares the checks and runs of the impact export, but each method may cost a second propagation
// for covariance.
TARSEL_API int32_t tarsel_compute_b_planes(TarselContext* context, const TarselOrbit* orbits, size_t n_orbits,
                                           const TarselUncertaintyMethod* methods, size_t n_methods,
                                           const uint32_t* body_filter, size_t n_body_filter, double end_mjd_tdb,
                                           TarselBPlaneResult* out) {
  return guarded<int32_t>("compute_b_planes", kConversionFailure, [&]() -> int32_t {
    std::optional<Request> request;
    if (const int32_t s = request_from_c(context, orbits, n_orbits, methods, n_methods, body_filter, n_body_filter,
                                         out, request);
        s != kOk) {
      return s;
    }
    if (const int32_t s = check_end_epoch(end_mjd_tdb); s != kOk) return s;
    std::vector<TaggedBPlane> planes;
    std::string warnings;
    for (size_t m = 0; m < n_methods; ++m) {
      auto run = encounter_run(*context, *request, m, end_mjd_tdb);
      if (!run.ok()) {
        set_last_error(run.error().message());
        return kEngineFailure;
      }
      // Must follow the overlap check in encounter_run and come before `run` goes out of scope,
      // since it reads that run's events.
      if (auto e = b_planes_of_run(*context, *request, m, methods[m].tag, *run, planes)) {
        set_last_error(e->message());
        return kEngineFailure;
      }
      append_result_warnings(run->diagnostics.warnings, warnings);
    }
    const int32_t converted = b_plane_rows_to_c(planes, *out);
    if (converted == kOk) store_result_warnings(warnings);
    return converted;
  });
}

TARSEL_API void tarsel_compute_b_planes_result_free(TarselBPlaneResult* result) {
  guarded_silent([&] {
    if (result == nullptr) return;
    // Needs n_rows as the export set it, since it bounds the body names that are freed.
    release_b_plane_rows(result->rows, result->n_rows);
    result->rows = nullptr;
    result->n_rows = 0;
  });
}

}  // extern "C"
