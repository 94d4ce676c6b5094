/*
 * Turns a finished orbit fit held in C++ types into the flat C record TarselOdResult, and releases
 * what that record owns. A caller runs od_orbit_to_c first, which zeroes the orbit row, and then
 * od_result_to_c, which empties the array fields and fills the rest in numbered steps. Memory
 * passes to the record as it is filled, so after an error od_result_free_inner can release
 * whatever was reached. Errors come back as text and nullopt means success, except in
 * residual_rows_to_c, where nullopt means a failed allocation. Absent optional values go out as
 * fillers, NaN in some groups and zero or -1 in others, often beside a flag.
 */
#include "od/od_result.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

#include "boundary.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/errors.hpp"
#include "trelline/text/format.hpp"
#include "wide_records.hpp"

namespace tarsel::capi {

namespace {

using trelline::text::format;

// Filler for a number that was not reported. It compares unequal to everything, itself included,
// so a reader has to test it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// au/day to m/s: 149597870700 m over 86400 s.
constexpr double kMetresPerSecondPerAuPerDay = 149597870700.0 / 86400.0;

#ifdef TARSEL_OD_FAULT_INJECTION
// Name of the array whose next allocation must fail, empty when nothing is armed. It is per
// thread, so a test does not disturb fits running on other threads.
thread_local std::string g_fail_next;
#endif

// malloc of `count` elements of the named result array; null for a count of
// 0 and when memory is exhausted (or, in test builds, when told to fail).
template <class T>
T* allocate_array(std::size_t count, [[maybe_unused]] std::string_view name) noexcept {
#ifdef TARSEL_OD_FAULT_INJECTION
  // The name is cleared before returning, so the fault fires once and a retry succeeds. This test
  // comes before the one for a count of 0.
  if (!g_fail_next.empty() && g_fail_next == name) {
    g_fail_next.clear();
    return nullptr;
  }
#endif
  // Null here looks the same as a failed allocation, so callers test for an empty list before they
  // call.
  if (count == 0) return nullptr;
  // The memory comes zeroed, and the cleanup depends on it: if filling stops part-way, the string
  // pointers not yet written are null and free ignores them.
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

std::string allocation_failed(std::string_view name) { return format("allocation failed for the OD {} array", name); }

// A malloc'ed copy, null for an empty text or one holding a NUL byte. Sets
// `failed` when memory is exhausted.
char* text_or_null(std::string_view text, bool& failed) noexcept {
  // Neither case counts as a failure, so `failed` stays as it was. A text with a NUL inside would
  // look cut short to a C reader, and it goes out as null instead.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) {
    // The flag is only ever raised here, never lowered, so a caller can pass one flag through a
    // whole loop and test it once at the end.
    failed = true;
    return nullptr;
  }
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

double or_nan(const std::optional<double>& v) { return v ? *v : kNaN; }

// `rest` must point at 13 consecutive doubles. The caller passes the address of reduced_chi2, so
// the order of `values` has to match the order of the fields from reduced_chi2 onwards in the C
// record. Adding or moving a statistic means changing both together.
void copy_statistics(const morvek::FitStatistics& s, std::uint64_t& num_obs, std::uint64_t& num_selected,
                     std::uint64_t& num_rejected, double& chi2, std::uint64_t& dof, double* rest) {
  num_obs = s.num_obs;
  num_selected = s.num_selected;
  num_rejected = s.num_rejected;
  chi2 = s.chi2;
  dof = s.dof;
  const double values[13] = {s.reduced_chi2,    s.rms_ra,         s.rms_dec,     s.rms_combined, s.weighted_rms_ra,
                             s.weighted_rms_dec, s.weighted_rms_combined, s.mean_ra, s.mean_dec,    s.std_ra,
                             s.std_dec,          s.rms_along_track, s.rms_cross_track};
  std::memcpy(rest, values, sizeof values);
}

// True for the plain inverse-square law: in Marsden's g(r) = alpha (r/r0)^-m (1 + (r/r0)^n)^-k
// these values leave 1/r^2, so 0.25 at 2 au. The comparison is exact, so a value that is off by
// rounding counts as a law of its own.
bool is_default_law(const trelline::NonGravParams& p) {
  return p.alpha == 1.0 && p.r0 == 1.0 && p.m == 2.0 && p.n == 0.0 && p.k == 0.0;
}

std::uint32_t tier_code(trelline::ForceModelTier tier) {
  switch (tier) {
    case trelline::ForceModelTier::Approximate: return 0;
    case trelline::ForceModelTier::Basic: return 1;
    default: return 2;  // Standard, and Full written as Standard
  }
}

// Codes: 0 nothing beyond the state, 1 the Marsden parameters solved and all else fixed, 2
// automatic, 3 any other mix. Marsden and dt both Solved gives 3, and so does Marsden alone with a
// disposition that is neither Fixed nor Solved. The exact choice per parameter goes out separately
// in the disposition fields.
std::uint32_t solve_for_code(const morvek::SolveForParams& s) {
  // Tested first, so an automatic request gives 2 whatever its single dispositions hold.
  if (s.is_auto()) return 2;
  using morvek::Disposition;
  const bool marsden = s.marsden != Disposition::Fixed;
  const bool others = s.dt != Disposition::Fixed || s.amrat != Disposition::Fixed ||
                      s.thrust[0] != Disposition::Fixed || s.thrust[1] != Disposition::Fixed ||
                      s.thrust[2] != Disposition::Fixed;
  if (!marsden && !others) return 0;
  if (marsden && !others && s.marsden == Disposition::Solved) return 1;
  return 3;
}

// The shift by one keeps 0 free for "none", which underlying_stop uses when there was no stall.
// The codes follow the order of the engine's enumeration, so reordering that changes what C
// callers read.
std::uint32_t stop_code(const morvek::StopReason& s) { return static_cast<std::uint32_t>(s.kind()) + 1; }

// Every array pointer of the record null and every count 0: a record that
// owns nothing.
void clear_array_fields(TarselOdResult& out) noexcept {
  // The pointers are overwritten, not freed. On a record that still owns arrays this loses them,
  // so od_result_free_inner calls it only after its frees.
  out.residuals = nullptr;
  out.n_residuals = 0;
  out.station_biases = nullptr;
  out.n_station_biases = 0;
  out.bands = nullptr;
  out.n_bands = 0;
  out.gates = nullptr;
  out.n_gates = 0;
  out.dropped_bands = nullptr;
  out.n_dropped_bands = 0;
  out.trust_body = nullptr;
  out.warnings = nullptr;
  out.n_warnings = 0;
  out.orbit.joint.state_param_cross = nullptr;
  out.orbit.joint.n_state_param_cross = 0;
  out.orbit.joint.param_pair_cross = nullptr;
  out.orbit.joint.n_param_pair_cross = 0;
}

}  // namespace

#ifdef TARSEL_OD_FAULT_INJECTION
// The string is built before the assignment, so if that runs out of memory the earlier name stays
// armed and the exception does not leave this noexcept function.
void fail_next_od_allocation(std::string_view array_name) noexcept {
  try {
    g_fail_next = std::string(array_name);
  } catch (...) {
  }
}
#endif

std::optional<std::string> od_orbit_to_c(const trelline::Orbits& fitted, const trelline::Matrix6& covariance,
                                         const trelline::GmTable& gm, TarselOdResult& out) {
  // All the checks and the conversion come before the first write to `out`, which is how a failure
  // leaves the record untouched.
  if (fitted.size() == 0) return std::string("OD result orbit is empty");
  const trelline::Coordinates& coords = fitted.coordinates(0);
  // Observatories are tested before the general NAIF check because the two messages read different
  // parts of the origin: a code text here, an asteroid number below.
  if (coords.origin.is_observatory()) {
    return format("Observatory {} does not have a NAIF ID", coords.origin.observatory_code_text());
  }
  if (!coords.origin.has_naif_id()) {
    return format("asteroid number {} has no NAIF ID", coords.origin.signed_asteroid_number());
  }
  trelline::Vector6 state = coords.elements;
  if (coords.representation != trelline::Representation::Cartesian) {
    // The state goes out Cartesian whatever the output representation; the
    // covariance stays in that representation (see TarselOdResult).
    trelline::Coordinates bare = coords;
    // Only the state is needed from the conversion. The covariance that goes out is the
    // `covariance` argument, so the copies carried by the coordinates are dropped instead of being
    // transformed for nothing.
    bare.covariance.reset();
    bare.extended_covariance.reset();
    // Frame and origin are passed back unchanged, so only the representation differs in the
    // result.
    auto cartesian = trelline::transform_orbit_coordinates(bare, trelline::Representation::Cartesian, coords.frame,
                                                           coords.origin, gm);
    if (!cartesian) {
      return format("OD result orbit cannot be turned back into Cartesian: {}", cartesian.error().to_string());
    }
    state = cartesian->elements;
  }
  TarselPropagationRow& row = out.orbit;
  // This also zeroes the nested joint with its array pointers and counts. It is why this function
  // must run before od_result_to_c: run afterwards, it would wipe the pointers to the
  // cross-covariance arrays and they could no longer be freed.
  std::memset(&row, 0, sizeof row);
  row.epoch_mjd_tdb = coords.t.mjd_tdb();
  for (int i = 0; i < 6; ++i) row.state[i] = state[i];
  row.origin_naif_id = coords.origin.naif_id();
  row.frame = static_cast<std::int32_t>(coords.frame);
  // The matrix goes out row by row, so element (2, 3) lands at index 6 * 2 + 3 = 15.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) row.covariance[6 * i + j] = covariance[i][j];
  row.has_covariance = 1;
  return std::nullopt;
}

// Builds the whole array first and hands it over only if every string could be copied, so the
// caller gets complete rows or nothing.
std::optional<ResidualRows> residual_rows_to_c(std::span<const morvek::ObservationResidual> residuals,
                                               std::string_view object_id) {
  ResidualRows out;
  // An empty list is a success with a null array. It has to be handled here, because
  // allocate_array answers a count of 0 with null, which below is read as out of memory.
  if (residuals.empty()) {
#ifdef TARSEL_OD_FAULT_INJECTION
    // allocate_array is not reached for an empty list, so the armed fault is honoured here as
    // well.
    if (g_fail_next == "residuals") {
      g_fail_next.clear();
      return std::nullopt;
    }
#endif
    return out;
  }
  auto* rows = allocate_array<TarselResidualRow>(residuals.size(), "residuals");
  if (rows == nullptr) return std::nullopt;
  // The loop runs on after a failed copy instead of leaving early, so every row is in a defined
  // state and one cleanup after the loop covers all of them.
  bool failed = false;
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const morvek::ObservationResidual& r = residuals[i];
    TarselResidualRow& row = rows[i];
    row.obs_id = text_or_null(r.obs_id, failed);
    // Each row gets its own copy of the same text, because free_residual_rows frees the string of
    // every row separately. Sharing one pointer would free it more than once.
    row.object_id = text_or_null(object_id, failed);
    // The code sits inside the row and is not a separate string. At most three characters are
    // copied over zeroed bytes, so a two-character code leaves the third byte zero.
    std::memset(row.obs_code, 0, sizeof row.obs_code);
    std::memcpy(row.obs_code, r.obs_code.data(), std::min<std::size_t>(3, r.obs_code.size()));
    // A missing catalogue and an empty one both come out as null.
    row.ast_cat = r.ast_cat ? text_or_null(*r.ast_cat, failed) : nullptr;
    row.epoch_mjd_tdb = r.obs_epoch;
    row.ra_residual_arcsec = r.ra_residual_arcsec;
    row.dec_residual_arcsec = r.dec_residual_arcsec;
    row.chi2 = r.chi2;
    row.dof = static_cast<std::int32_t>(r.dof);
    row.probability = r.probability;
    row.selected = r.selected ? 1 : 0;
    const morvek::ResidualCovarianceNumbers cov = morvek::residual_covariance_numbers(r.residual_cov);
    row.residual_cov_ra = cov.ra_ra;
    row.residual_cov_dec = cov.dec_dec;
    row.residual_cov_corr = cov.correlation;
    // A row that was not rejected has reason -1 and NaN numbers. A rejected row can still hold NaN
    // in the last two fields when the engine gave no effective threshold or no information loss.
    if (r.rejection) {
      row.rejection_reason = morvek::exclusion_reason_code(r.rejection->reason.kind);
      row.rejection_criterion = r.rejection->criterion;
      row.rejection_threshold = r.rejection->threshold;
      row.rejection_effective_threshold = or_nan(r.rejection->effective_threshold);
      row.rejection_information_loss = or_nan(r.rejection->information_loss);
    } else {
      row.rejection_reason = -1;
      row.rejection_criterion = row.rejection_threshold = kNaN;
      row.rejection_effective_threshold = row.rejection_information_loss = kNaN;
    }
    // There is no flag for the influence numbers, so NaN in these four fields is how a reader sees
    // that they were not computed.
    if (r.influence) {
      row.cooks_distance = r.influence->cooks_distance;
      row.leverage = r.influence->leverage;
      row.fractional_information = r.influence->fractional_information;
      row.influence_information_loss = r.influence->information_loss;
    } else {
      row.cooks_distance = row.leverage = row.fractional_information = row.influence_information_loss = kNaN;
    }
    if (r.track) {
      row.along_track_arcsec = r.track->along_track_arcsec;
      row.cross_track_arcsec = r.track->cross_track_arcsec;
      row.along_track_error_arcsec = r.track->along_track_error_arcsec;
      row.cross_track_error_arcsec = r.track->cross_track_error_arcsec;
      row.track_position_angle_deg = r.track->track_position_angle_deg;
      // This can be NaN while the other track values are set, since it is taken only when the
      // track residual is marked as having a covariance.
      row.along_cross_covariance_arcsec2 = r.track->covariance == morvek::TrackResidual::Covariance::With
                                               ? r.track->along_cross_covariance_arcsec2[1]
                                               : kNaN;
    } else {
      row.along_track_arcsec = row.cross_track_arcsec = kNaN;
      row.along_track_error_arcsec = row.cross_track_error_arcsec = kNaN;
      row.track_position_angle_deg = row.along_cross_covariance_arcsec2 = kNaN;
    }
    // Without radar the integer fields are 0, as they cannot hold NaN, so has_radar must be read
    // before radar_kind or radar_dof.
    if (r.radar) {
      row.has_radar = 1;
      row.radar_kind = static_cast<std::uint8_t>(r.radar->radar_kind);
      row.radar_residual = r.radar->radar_residual;
      row.radar_chi2 = r.radar->radar_chi2;
      row.radar_probability = r.radar->radar_probability;
      row.radar_variance = or_nan(r.radar->radar_variance);
      row.radar_dof = static_cast<std::int32_t>(r.radar->radar_dof);
    } else {
      row.has_radar = 0;
      row.radar_kind = 0;
      row.radar_dof = 0;
      row.radar_residual = row.radar_chi2 = row.radar_probability = row.radar_variance = kNaN;
    }
  }
  // Strings that were copied before or after the failed one are released together with the array.
  // The failed ones are null, which free accepts.
  if (failed) {
    free_residual_rows(rows, residuals.size());
    return std::nullopt;
  }
  out.rows = rows;
  out.count = residuals.size();
  return out;
}

// `count` must be the length the array was allocated with, as it bounds the walk over the strings.
// The casts are needed because the C row exposes its strings as const.
void free_residual_rows(TarselResidualRow* rows, std::size_t count) noexcept {
  if (rows == nullptr || count == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(const_cast<char*>(rows[i].obs_id));
    std::free(const_cast<char*>(rows[i].object_id));
    std::free(const_cast<char*>(rows[i].ast_cat));
  }
  std::free(rows);
}

std::optional<std::string> od_result_to_c(TarselOdResult& out, const morvek::ODResult& result,
                                          std::string_view object_id) {
  // Every array field starts empty, so a failure part-way leaves a record
  // that od_result_free_inner releases whole.
  clear_array_fields(out);

  // 1. Residual rows.
  auto rows = residual_rows_to_c(result.residuals, object_id);
  if (!rows) return allocation_failed("residuals");
  // From here the record owns the rows, so a failure in a later step must not free them locally.
  out.residuals = rows->rows;
  out.n_residuals = rows->count;

  // 2. Statistics, solver outcome, covariances.
  copy_statistics(result.statistics, out.num_obs, out.num_selected, out.num_rejected, out.chi2, out.dof,
                  &out.reduced_chi2);
  out.iterations = static_cast<std::int32_t>(result.solver.iterations);
  out.update_norm = result.solver.last_update_norm;
  // Taken from the acceptability report and not from the reason the solver stopped, which goes out
  // separately as `termination`.
  out.converged = result.acceptability.converged_ok ? 1 : 0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out.covariance[6 * i + j] = result.covariance[i][j];
  out.covariance_representation = static_cast<std::int32_t>(result.covariance_representation);
  // Without a 9x9 matrix all 81 elements are written as zeros, so the flag is what tells an absent
  // matrix from a zero one.
  out.has_covariance_9x9 = result.covariance_9x9 ? 1 : 0;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) out.covariance_9x9[9 * i + j] = result.covariance_9x9 ? (*result.covariance_9x9)[i][j] : 0.0;
  out.has_non_grav_delta = result.non_grav_delta ? 1 : 0;
  for (int i = 0; i < 3; ++i) out.non_grav_delta[i] = result.non_grav_delta ? (*result.non_grav_delta)[i] : 0.0;

  // 3. Force parameters of the fitted orbit.
  const std::optional<trelline::NonGravParams>& ng =
      result.orbit.size() > 0 ? result.orbit.non_grav_params(0) : std::optional<trelline::NonGravParams>();
  // When the fit holds no orbit, the optional is empty and this group goes out as zeros with its
  // flags cleared.
  out.orbit_has_non_grav = ng ? 1 : 0;
  out.orbit_a1 = ng ? ng->a1 : 0.0;
  out.orbit_a2 = ng ? ng->a2 : 0.0;
  out.orbit_a3 = ng ? ng->a3 : 0.0;
  // The default law is written as five zeros, the same as having no parameters, and a reader must
  // not take alpha = 0 literally. For example (1, 1, 2, 0, 0) goes out as all zeros, while
  // changing m to 2.5 sends (1, 1, 2.5, 0, 0) as it stands.
  const bool zero_law = !ng || is_default_law(*ng);
  out.orbit_ng_alpha = zero_law ? 0.0 : ng->alpha;
  out.orbit_ng_r0 = zero_law ? 0.0 : ng->r0;
  out.orbit_ng_m = zero_law ? 0.0 : ng->m;
  out.orbit_ng_n = zero_law ? 0.0 : ng->n;
  out.orbit_ng_k = zero_law ? 0.0 : ng->k;
  // `ng && ng->dt` tests that a dt is present, not that it is non-zero, so a dt of 0.0 still sets
  // the flag.
  out.orbit_has_non_grav_dt = ng && ng->dt ? 1 : 0;
  out.orbit_non_grav_dt = ng && ng->dt ? *ng->dt : 0.0;
  out.orbit_has_non_grav_cov = ng && ng->covariance ? 1 : 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.orbit_non_grav_cov[3 * i + j] = ng && ng->covariance ? (*ng->covariance)[i][j] : 0.0;
  out.orbit_has_non_grav_dt_variance = ng && ng->dt_variance ? 1 : 0;
  out.orbit_non_grav_dt_variance = ng && ng->dt_variance ? *ng->dt_variance : 0.0;
  const std::optional<trelline::SRPForceParams>& srp =
      result.orbit.size() > 0 ? result.orbit.srp_params(0) : std::optional<trelline::SRPForceParams>();
  out.orbit_has_srp = srp ? 1 : 0;
  out.orbit_srp_amrat = srp ? srp->area_to_mass : 0.0;
  out.orbit_srp_cr = srp ? srp->reflectivity : 0.0;
  out.orbit_has_srp_amrat_variance = srp && srp->amrat_variance ? 1 : 0;
  out.orbit_srp_amrat_variance = srp && srp->amrat_variance ? *srp->amrat_variance : 0.0;

  // 4.-6. Bookkeeping and the acceptability report.
  out.force_model_used = tier_code(result.force_model_used);
  out.solve_for_used = solve_for_code(result.solve_for_used);
  out.rejection_passes = static_cast<std::uint32_t>(result.rejection_passes);
  out.num_oppositions_fit = static_cast<std::uint32_t>(result.num_oppositions_fit);
  const morvek::FitAcceptability& a = result.acceptability;
  out.fit_acceptable = a.fit_acceptable;
  out.extrapolation_acceptable = a.extrapolation_acceptable;
  out.converged_ok = a.converged_ok;
  out.reduced_chi2_ok = a.reduced_chi2_ok;
  out.reduced_chi2_value = a.reduced_chi2_value;
  out.reduced_chi2_threshold = a.reduced_chi2_threshold;
  out.rms_ok = a.rms_ok;
  out.rms_value_arcsec = a.rms_value_arcsec;
  out.rms_threshold_arcsec = a.rms_threshold_arcsec;
  out.residual_isotropy_ok = a.residual_isotropy_ok;
  out.at_ct_ratio_value = a.at_ct_ratio_value;
  out.at_ct_ratio_threshold = a.at_ct_ratio_threshold;
  out.covariance_ok = a.covariance_ok;
  out.arc_coverage_ok = a.arc_coverage_ok;
  out.arc_days_value = a.arc_days_value;
  out.arc_days_threshold = a.arc_days_threshold;
  out.fractional_sigma_a_ok = a.fractional_sigma_a_ok;
  out.fractional_sigma_a_value = a.fractional_sigma_a_value;
  out.fractional_sigma_a_threshold = a.fractional_sigma_a_threshold;
  out.selection_fraction_ok = a.selection_fraction_ok;
  out.selection_fraction_value = a.selection_fraction_value;
  out.selection_fraction_threshold = a.selection_fraction_threshold;
  out.selected_arc_coverage_ok = a.selected_arc_coverage_ok;
  out.selected_arc_days_value = a.selected_arc_days_value;
  out.selected_arc_fraction_value = a.selected_arc_fraction_value;
  out.selected_arc_fraction_threshold = a.selected_arc_fraction_threshold;
  out.trailing_gap_ok = a.trailing_gap_ok;
  out.trailing_gap_days_value = a.trailing_gap_days_value;
  out.trailing_gap_threshold = a.trailing_gap_threshold;
  // Three states in one field: 1 passed, 0 failed, 255 when the report holds no radar verdict.
  // Testing it as a plain boolean would take 255 for a pass.
  out.radar_fit_ok = a.radar_fit_ok ? (*a.radar_fit_ok ? 1 : 0) : 255;

  // 7. Station biases.
  if (result.station_biases && !result.station_biases->empty()) {
    const auto& biases = *result.station_biases;
    auto* rows_out = allocate_array<TarselStationBias>(biases.size(), "station biases");
    if (rows_out == nullptr) return allocation_failed("station biases");
    // The array goes into the record before its strings are copied. If a copy then fails, the
    // function can simply return, and od_result_free_inner finds both the array and the strings
    // made so far. The bands, gates, dropped bands and warnings below follow the same order.
    out.station_biases = rows_out;
    out.n_station_biases = biases.size();
    bool failed = false;
    for (std::size_t i = 0; i < biases.size(); ++i) {
      const auto& b = biases[i];
      TarselStationBias& r = rows_out[i];
      r.obs_code = text_or_null(b.station, failed);
      r.n_obs = b.n_obs;
      r.ra_arcsec = b.ra_bias_arcsec;
      r.sigma_ra_arcsec = b.ra_sigma_arcsec;
      r.dec_arcsec = b.dec_bias_arcsec;
      r.sigma_dec_arcsec = b.dec_sigma_arcsec;
      // Offset and sigma go out as a pair. An offset without a sigma gives has_timing 0 and NaN in
      // both fields.
      const bool timing = b.timing_offset_s && b.timing_sigma_s;
      r.has_timing = timing ? 1 : 0;
      r.timing_sec = timing ? *b.timing_offset_s : kNaN;
      r.sigma_timing_sec = timing ? *b.timing_sigma_s : kNaN;
      r.significance = b.significance;
    }
    if (failed) return allocation_failed("station biases");
  }

  // 8. Covariance trust.
  out.trust_verdict = 0;
  out.trust_event_kind = 0;
  // These defaults are set before the verdict is looked at, so each branch below writes only the
  // fields that apply to it and the rest stay NaN or 0.
  out.trust_event_epoch = out.trust_distance_au = out.trust_nonlinearity = out.trust_threshold = kNaN;
  out.trust_solved_width = 0;
  out.trust_second_order_recoverable = 0;
  // Verdict codes: 0 none given, 1 trusted, 2 an encounter intervenes, 3 weakly determined. The
  // event fields are touched only under code 2, where event kind 1 is a close approach with body
  // and distance and kind 2 is high nonlinearity with its value and threshold.
  if (result.verdict) {
    if (std::holds_alternative<morvek::TrustedVerdict>(*result.verdict)) {
      out.trust_verdict = 1;
    } else if (const auto* weak = std::get_if<morvek::WeaklyDeterminedHighN>(&*result.verdict)) {
      out.trust_verdict = 3;
      out.trust_solved_width = static_cast<std::uint32_t>(weak->solved_width);
    } else if (const auto* enc = std::get_if<morvek::EncounterIntervenes>(&*result.verdict)) {
      out.trust_verdict = 2;
      out.trust_solved_width = static_cast<std::uint32_t>(enc->solved_width);
      out.trust_second_order_recoverable = enc->second_order_recoverable ? 1 : 0;
      if (const auto* ca = std::get_if<morvek::CloseApproachEncounter>(&enc->event)) {
        out.trust_event_kind = 1;
        out.trust_event_epoch = ca->epoch_mjd_tdb;
        out.trust_distance_au = ca->distance_au;
        bool failed = false;
        // trust_body is a single string with no count beside it. An empty body name leaves it null
        // without an error.
        out.trust_body = text_or_null(ca->body, failed);
        if (failed) return allocation_failed("covariance-trust body");
      } else if (const auto* hn = std::get_if<morvek::HighNonlinearityEncounter>(&enc->event)) {
        out.trust_event_kind = 2;
        out.trust_event_epoch = hn->epoch_mjd_tdb;
        out.trust_nonlinearity = hn->nonlinearity;
        out.trust_threshold = hn->threshold;
      }
    }
  }

  // 9. Solved-parameter layout; without one every slot is all bits set.
  std::memset(out.solved_covariance, 0, sizeof out.solved_covariance);
  if (result.solved_covariance) {
    const morvek::SolvedCovariance& s = *result.solved_covariance;
    out.has_solved_covariance = 1;
    out.solved_width = static_cast<std::uint32_t>(s.dimension);
    // The output rows are 20 elements wide whatever the solved width, so element (1, 2) is at 22.
    // With a dimension of 8 only the leading 8x8 block is written, and the rest keeps the zeros
    // from above.
    for (std::size_t i = 0; i < s.dimension && i < 17; ++i)
      for (std::size_t j = 0; j < s.dimension && j < 17; ++j) out.solved_covariance[20 * i + j] = s.covariance[i][j];
    out.marsden_slot = s.marsden_slot ? static_cast<std::int32_t>(*s.marsden_slot) : -1;
    out.dt_slot = s.dt_slot ? static_cast<std::int32_t>(*s.dt_slot) : -1;
    out.amrat_slot = s.amrat_slot ? static_cast<std::int32_t>(*s.amrat_slot) : -1;
    // Groups that were not solved are filled with the marker. With one thrust group, row 0 holds
    // its three slots and rows 1 and 2 hold 0xFFFFFFFF. Zero could not serve as the marker, as it
    // reads like a valid index.
    for (std::size_t g = 0; g < 3; ++g)
      for (std::size_t k = 0; k < 3; ++k)
        out.thrust_slots[g][k] = g < s.thrust_groups ? static_cast<std::uint32_t>(s.thrust_slots[g][k]) : 0xFFFFFFFFu;
    out.n_thrust_slots = static_cast<std::uint32_t>(std::min<std::size_t>(s.thrust_groups, 3));
  } else {
    out.has_solved_covariance = 0;
    out.solved_width = 0;
    out.marsden_slot = out.dt_slot = out.amrat_slot = -1;
    for (auto& group : out.thrust_slots)
      for (auto& slot : group) slot = 0xFFFFFFFFu;
    out.n_thrust_slots = 0;
  }

  // 10. Parameter changes, dispositions, thrust corrections, photometry.
  out.has_dt_delta = result.dt_delta ? 1 : 0;
  out.dt_delta = result.dt_delta ? *result.dt_delta : 0.0;
  out.has_amrat_delta = result.amrat_delta ? 1 : 0;
  out.amrat_delta = result.amrat_delta ? *result.amrat_delta : 0.0;
  const morvek::SolveForParams& used = result.solve_for_used;
  out.marsden_disposition = static_cast<std::uint8_t>(used.marsden);
  out.dt_disposition = static_cast<std::uint8_t>(used.dt);
  out.amrat_disposition = static_cast<std::uint8_t>(used.amrat);
  for (int k = 0; k < 3; ++k) out.thrust_dispositions[k] = static_cast<std::uint8_t>(used.thrust[k]);
  // The covariance list sets the number of arcs, and the list of corrections is used only when the
  // first is absent or empty. Both output counts get this same number, capped at the three arcs
  // the record has room for.
  std::size_t arcs = 0;
  if (result.thrust_correction_covariances) arcs = result.thrust_correction_covariances->size();
  if (arcs == 0 && result.thrust_delta_m_per_s) arcs = result.thrust_delta_m_per_s->size();
  arcs = std::min<std::size_t>(arcs, 3);
  out.n_thrust_delta = static_cast<std::uint32_t>(arcs);
  out.n_thrust_correction_covariances = static_cast<std::uint32_t>(arcs);
  // Every element starts as NaN, so an arc that was not solved, or that has no matrix, is left
  // reading as not reported and not as a correction of zero.
  for (auto& r : out.thrust_delta_m_per_s)
    for (double& v : r) v = kNaN;
  for (auto& r : out.thrust_correction_covariances)
    for (double& v : r) v = kNaN;
  if (result.thrust_delta_m_per_s) {
    // The engine lists corrections for solved arcs only, in arc order.
    std::size_t next = 0;
    for (std::size_t arc = 0; arc < arcs && next < result.thrust_delta_m_per_s->size(); ++arc) {
      // `arc` walks the output rows and `next` walks the shorter engine list. With three arcs set
      // to Solved, Fixed, Solved and two corrections, arc 0 takes entry 0, arc 1 is skipped and
      // stays NaN, and arc 2 takes entry 1.
      if (used.thrust[arc] != morvek::Disposition::Solved) continue;
      // The factor is about 1731456.84, so a correction of 1e-6 au/day goes out as about 1.73 m/s.
      for (int k = 0; k < 3; ++k)
        out.thrust_delta_m_per_s[arc][k] = (*result.thrust_delta_m_per_s)[next][k] * kMetresPerSecondPerAuPerDay;
      ++next;
    }
  }
  if (result.thrust_correction_covariances) {
    for (std::size_t arc = 0; arc < arcs; ++arc) {
      const auto& m = (*result.thrust_correction_covariances)[arc];
      // Unlike the corrections, this list has one entry per arc, with an empty one where an arc
      // has no matrix, so it is indexed by `arc` directly.
      if (!m) continue;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out.thrust_correction_covariances[arc][3 * i + j] = (*m)[i][j];
    }
  }
  out.dv_frame = result.dv_frame ? static_cast<std::int32_t>(*result.dv_frame) : 0;

  if (result.photometry) {
    const morvek::PhotometryFit& p = *result.photometry;
    out.has_photometry = 1;
    out.h = p.parameters.h;
    out.slope1 = p.parameters.g1;
    // A model with only one slope leaves slope2 at 0.0. No flag marks this, so model_used has to
    // be read with it.
    out.slope2 = p.parameters.g2 ? *p.parameters.g2 : 0.0;
    out.photometry_has_covariance = p.parameters.covariance ? 1 : 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        out.photometry_covariance[3 * i + j] = p.parameters.covariance ? (*p.parameters.covariance)[i][j] : 0.0;
    // Shifted by one so that 0 can mean no photometry, as written in the branch below. The gate
    // models use the same shift.
    out.model_used = static_cast<std::int32_t>(p.model_used) + 1;
    out.photometry_reduced_chi2 = p.reduced_chi2;
    out.constraint_active = p.constraint_active ? 1 : 0;
    out.n_mags_used = p.n_mags_used;
    out.n_mags_rejected_photometric = p.n_mags_rejected_photometric;
    out.n_obs_without_mags = p.n_obs_without_mags;
    out.n_mags_from_astrometric_selected = p.n_mags_from_astrometric_selected;
    out.n_mags_from_astrometric_rejected = p.n_mags_from_astrometric_rejected;
    out.n_mags_dropped_unconvertible = p.n_mags_dropped_unconvertible;
    out.alpha_min_deg = p.alpha_min_deg;
    out.alpha_max_deg = p.alpha_max_deg;
    out.alpha_span_deg = p.alpha_span_deg;
    // The test for an empty list keeps the null that allocate_array gives for 0 elements from
    // being reported as a failure. The pointer and count then stay null and 0 from the start of
    // the function.
    if (!p.band_stats.empty()) {
      auto* bands = allocate_array<TarselPhotometryBand>(p.band_stats.size(), "bands");
      if (bands == nullptr) return allocation_failed("bands");
      out.bands = bands;
      out.n_bands = p.band_stats.size();
      bool failed = false;
      for (std::size_t i = 0; i < p.band_stats.size(); ++i) {
        bands[i].band = text_or_null(p.band_stats[i].band, failed);
        bands[i].band_n = p.band_stats[i].band_n;
        bands[i].band_offset_applied = p.band_stats[i].band_offset_applied;
        bands[i].band_mean_residual = p.band_stats[i].band_mean_residual;
        bands[i].band_rms = p.band_stats[i].band_rms;
      }
      if (failed) return allocation_failed("bands");
    }
    if (!p.gate_reports.empty()) {
      auto* gates = allocate_array<TarselPhotometryGate>(p.gate_reports.size(), "gates");
      if (gates == nullptr) return allocation_failed("gates");
      out.gates = gates;
      out.n_gates = p.gate_reports.size();
      bool failed = false;
      for (std::size_t i = 0; i < p.gate_reports.size(); ++i) {
        gates[i].gate_model = static_cast<std::int32_t>(p.gate_reports[i].gate_model) + 1;
        gates[i].gate_passed = p.gate_reports[i].gate_passed ? 1 : 0;
        gates[i].gate_reason = text_or_null(p.gate_reports[i].gate_reasons, failed);
      }
      if (failed) return allocation_failed("gates");
    }
    if (!p.dropped_bands.empty()) {
      auto* names = allocate_array<char*>(p.dropped_bands.size(), "dropped bands");
      if (names == nullptr) return allocation_failed("dropped bands");
      out.dropped_bands = names;
      out.n_dropped_bands = p.dropped_bands.size();
      bool failed = false;
      // An empty name gives a null entry that is still counted, so readers must expect nulls among
      // the n_dropped_bands pointers.
      for (std::size_t i = 0; i < p.dropped_bands.size(); ++i) names[i] = text_or_null(p.dropped_bands[i], failed);
      if (failed) return allocation_failed("dropped bands");
    }
  } else {
    // This group falls back to zeros, not NaN, so has_photometry must be checked before h or the
    // slopes are used.
    out.has_photometry = 0;
    out.h = out.slope1 = out.slope2 = 0.0;
    out.photometry_has_covariance = 0;
    std::memset(out.photometry_covariance, 0, sizeof out.photometry_covariance);
    out.model_used = 0;
    out.photometry_reduced_chi2 = 0.0;
    out.constraint_active = 0;
    out.n_mags_used = out.n_mags_rejected_photometric = out.n_obs_without_mags = 0;
    out.n_mags_from_astrometric_selected = out.n_mags_from_astrometric_rejected = 0;
    out.n_mags_dropped_unconvertible = 0;
    out.alpha_min_deg = out.alpha_max_deg = out.alpha_span_deg = 0.0;
  }

  // 11. The joint of the fitted orbit.
  if (result.orbit.size() > 0) {
    const trelline::Coordinates& coords = result.orbit.coordinates(0);
    TarselOrbitCovariance& joint = out.orbit.joint;
    // The state and non-gravitational cross block is 6 rows by 3 columns, so element (2, 1) lands
    // at 3 * 2 + 1 = 7. A missing block goes out as zeros with the flag at 0.
    joint.has_non_grav_cross = coords.extended_covariance ? 1 : 0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 3; ++j)
        joint.non_grav_cross[3 * i + j] = coords.extended_covariance ? coords.extended_covariance->cross[i][j] : 0.0;
    const auto& wide = result.orbit.wide_cross(0);
    if (wide && !wide->empty()) {
      auto arrays = wide_cross_to_c(*wide);
      // On failure the joint still holds null pointers, and the record stays fit for
      // od_result_free_inner.
      if (!arrays) {
        return format(
            "allocation failed for the {} wide cross-covariance arrays ({} state column(s), {} parameter pair(s))",
            "fitted orbit", wide->state_param_cross().size(), wide->param_pair_cross().size());
      }
      // The record takes over these arrays. They are later released with free, so wide_cross_to_c
      // must hand out memory from malloc or calloc.
      joint.state_param_cross = arrays->state_param_cross;
      joint.n_state_param_cross = arrays->n_state_param_cross;
      joint.param_pair_cross = arrays->param_pair_cross;
      joint.n_param_pair_cross = arrays->n_param_pair_cross;
    }
  }

  // 12. Warnings: the dropped prior cross terms, then what the preparation
  // of the observations left out.
  if (!result.notes.empty() || !result.warnings.empty()) {
    // One array holds both lists, notes first. With 2 notes and 3 warnings the notes take slots 0
    // and 1 and the warnings slots 2 to 4.
    const std::size_t n_texts = result.notes.size() + result.warnings.size();
    auto* texts = allocate_array<char*>(n_texts, "warnings");
    if (texts == nullptr) return allocation_failed("warnings");
    out.warnings = texts;
    out.n_warnings = n_texts;
    bool failed = false;
    for (std::size_t i = 0; i < result.warnings.size(); ++i) {
      texts[result.notes.size() + i] = text_or_null(result.warnings[i], failed);
    }
    for (std::size_t i = 0; i < result.notes.size(); ++i) {
      const auto& n = result.notes[i];
      // The formatted string is a temporary that lives until the end of this statement, which is
      // long enough because text_or_null makes its own copy.
      texts[i] = text_or_null(
          format("orbit {}: solved slot {} is declared unidentifiable, so {} supplied prior cross term(s) between it "
                 "and the other axes were dropped — its posterior is the prior echo by construction, and an "
                 "off-diagonal prior precision would replace that echo with a conditional variance",
                 n.orbit_id, n.slot, n.dropped),
          failed);
    }
    if (failed) return allocation_failed("warnings");
  }

  // 13. Solver diagnostics. The engine keeps no count of accepted steps, no
  // final damping and no stall-delivery numbers: they go out as not reported.
  out.termination = stop_code(result.solver.stop);
  out.accepted_steps = 0;
  // The same number as `iterations` in step 2, since the engine reports a single count.
  out.final_solve_iterations = static_cast<std::int32_t>(result.solver.iterations);
  out.gn_step_qnorm = or_nan(result.solver.gn_step_qnorm);
  out.mu_final = kNaN;
  // A stall sets both fields: the flag, and the reason the solver stalled from, numbered like
  // `termination`. Without one underlying_stop is 0, which stop_code never returns for a kind
  // counted from 0.
  if (result.solver.stalled_from) {
    out.has_stall_delivery = 1;
    out.underlying_stop = stop_code(*result.solver.stalled_from);
  } else {
    out.has_stall_delivery = 0;
    out.underlying_stop = 0;
  }
  out.gn_qnorm = out.convergence_tol = out.optical_reduced_chi2 = kNaN;
  return std::nullopt;
}

// The strings of each array are freed before the array itself, because their pointers live inside
// it. The pointers and counts must still be as they were filled in: a changed count would leak
// strings or read past the end.
void od_result_free_inner(TarselOdResult& out) noexcept {
  free_residual_rows(out.residuals, out.n_residuals);
  if (out.station_biases != nullptr && out.n_station_biases >= 1) {
    for (std::size_t i = 0; i < out.n_station_biases; ++i) std::free(out.station_biases[i].obs_code);
    std::free(out.station_biases);
  }
  if (out.bands != nullptr && out.n_bands >= 1) {
    for (std::size_t i = 0; i < out.n_bands; ++i) std::free(out.bands[i].band);
    std::free(out.bands);
  }
  if (out.gates != nullptr && out.n_gates >= 1) {
    for (std::size_t i = 0; i < out.n_gates; ++i) std::free(out.gates[i].gate_reason);
    std::free(out.gates);
  }
  if (out.dropped_bands != nullptr && out.n_dropped_bands >= 1) {
    for (std::size_t i = 0; i < out.n_dropped_bands; ++i) std::free(out.dropped_bands[i]);
    std::free(out.dropped_bands);
  }
  // Needs no test, as free does nothing for a null pointer.
  std::free(out.trust_body);
  if (out.warnings != nullptr && out.n_warnings >= 1) {
    for (std::size_t i = 0; i < out.n_warnings; ++i) std::free(out.warnings[i]);
    std::free(out.warnings);
  }
  TarselOrbitCovariance& joint = out.orbit.joint;
  if (joint.state_param_cross != nullptr && joint.n_state_param_cross >= 1) std::free(joint.state_param_cross);
  if (joint.param_pair_cross != nullptr && joint.n_param_pair_cross >= 1) std::free(joint.param_pair_cross);
  // Clearing comes last, once the old pointers are no longer needed. It makes a second call on the
  // same record do nothing instead of freeing the same memory twice.
  clear_array_fields(out);
}

}  // namespace tarsel::capi

// The record must have been filled or at least zeroed, since its pointers are read and freed. The
// numbers in it can still be read afterwards, but not the arrays or strings.
extern "C" TARSEL_API void tarsel_od_result_free(TarselOdResult* result) {
  if (result == nullptr) return;
  tarsel::capi::guarded_silent([&] { tarsel::capi::od_result_free_inner(*result); });
}
