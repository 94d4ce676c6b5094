/*
 * Turns the engine's fixed-layout C records for an orbit fit into owned C++ values: compile-time
 * checks pin the layout, small helpers convert texts, arrays and numeric blocks, and
 * OdResult::from_c assembles the whole. It first rejects an unknown origin, a bad frame code or a
 * null array with a nonzero count, since the later steps dereference or cast those values
 * unchecked. Then it copies section by section, turning flags, negative numbers or NaN that mark
 * absence into empty optionals. Some sections depend on earlier ones, such as the explicit
 * solve-for flags, which are derived from the solved covariance layout. A failure returns an error
 * and discards the partly built result.
 */
#include "tarsel/od_result.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselResidualRow) == 272);
// These checks run at compile time, so a header that disagrees with the engine's layout stops the
// build instead of shifting values at run time. A field that is added or moved needs its offset
// updated here on purpose.
static_assert(offsetof(TarselResidualRow, obs_id) == 0);
static_assert(offsetof(TarselResidualRow, object_id) == 8);
static_assert(offsetof(TarselResidualRow, obs_code) == 16);
// Only four bytes hold the code, and the next field starts at 24, so 20 to 23 are not covered by
// either. fill_row bounds its read by this size.
static_assert(sizeof(TarselResidualRow::obs_code) == 4);
static_assert(offsetof(TarselResidualRow, ast_cat) == 24);
static_assert(offsetof(TarselResidualRow, epoch_mjd_tdb) == 32);
static_assert(offsetof(TarselResidualRow, ra_residual_arcsec) == 40);
static_assert(offsetof(TarselResidualRow, dec_residual_arcsec) == 48);
static_assert(offsetof(TarselResidualRow, chi2) == 56);
static_assert(offsetof(TarselResidualRow, dof) == 64);
static_assert(offsetof(TarselResidualRow, probability) == 72);
static_assert(offsetof(TarselResidualRow, selected) == 80);
static_assert(offsetof(TarselResidualRow, residual_cov_ra) == 88);
static_assert(offsetof(TarselResidualRow, residual_cov_dec) == 96);
static_assert(offsetof(TarselResidualRow, residual_cov_corr) == 104);
static_assert(offsetof(TarselResidualRow, rejection_reason) == 112);
static_assert(offsetof(TarselResidualRow, rejection_criterion) == 120);
static_assert(offsetof(TarselResidualRow, rejection_threshold) == 128);
static_assert(offsetof(TarselResidualRow, rejection_effective_threshold) == 136);
static_assert(offsetof(TarselResidualRow, rejection_information_loss) == 144);
static_assert(offsetof(TarselResidualRow, cooks_distance) == 152);
static_assert(offsetof(TarselResidualRow, leverage) == 160);
static_assert(offsetof(TarselResidualRow, fractional_information) == 168);
static_assert(offsetof(TarselResidualRow, along_track_arcsec) == 176);
static_assert(offsetof(TarselResidualRow, cross_track_arcsec) == 184);
static_assert(offsetof(TarselResidualRow, along_track_error_arcsec) == 192);
static_assert(offsetof(TarselResidualRow, cross_track_error_arcsec) == 200);
static_assert(offsetof(TarselResidualRow, track_position_angle_deg) == 208);
static_assert(offsetof(TarselResidualRow, influence_information_loss) == 216);
static_assert(offsetof(TarselResidualRow, along_cross_covariance_arcsec2) == 224);
static_assert(offsetof(TarselResidualRow, radar_residual) == 232);
static_assert(offsetof(TarselResidualRow, radar_chi2) == 240);
static_assert(offsetof(TarselResidualRow, radar_probability) == 248);
static_assert(offsetof(TarselResidualRow, radar_variance) == 256);
static_assert(offsetof(TarselResidualRow, radar_dof) == 264);
// Two single-byte fields close the row at 268 and 269; the rest up to 272 is tail padding that
// keeps the doubles of the next array element aligned to eight bytes.
static_assert(offsetof(TarselResidualRow, has_radar) == 268);
static_assert(offsetof(TarselResidualRow, radar_kind) == 269);

// Station biases and the photometry records below are walked as arrays, so their total size
// matters as much as their offsets: a wrong size would misplace each element after the first.
static_assert(sizeof(TarselStationBias) == 80);
static_assert(offsetof(TarselStationBias, obs_code) == 0);
static_assert(offsetof(TarselStationBias, n_obs) == 8);
static_assert(offsetof(TarselStationBias, ra_arcsec) == 16);
static_assert(offsetof(TarselStationBias, sigma_ra_arcsec) == 24);
static_assert(offsetof(TarselStationBias, dec_arcsec) == 32);
static_assert(offsetof(TarselStationBias, sigma_dec_arcsec) == 40);
static_assert(offsetof(TarselStationBias, has_timing) == 48);
static_assert(offsetof(TarselStationBias, timing_sec) == 56);
static_assert(offsetof(TarselStationBias, sigma_timing_sec) == 64);
static_assert(offsetof(TarselStationBias, significance) == 72);
static_assert(sizeof(TarselPhotometryBand) == 40);
static_assert(offsetof(TarselPhotometryBand, band_n) == 8);
static_assert(offsetof(TarselPhotometryBand, band_offset_applied) == 16);
static_assert(offsetof(TarselPhotometryBand, band_mean_residual) == 24);
static_assert(offsetof(TarselPhotometryBand, band_rms) == 32);
static_assert(sizeof(TarselPhotometryGate) == 16);
static_assert(offsetof(TarselPhotometryGate, gate_passed) == 4);
static_assert(offsetof(TarselPhotometryGate, gate_reason) == 8);

// The total size guards the tail of the record: the last field checked below starts at 8184 and
// its eight bytes end exactly at 8192.
static_assert(sizeof(TarselOdResult) == 8192);
// The orbit row sits at offset 0 of the result, so these nested offsets are also the offsets
// inside the row itself.
static_assert(offsetof(TarselOdResult, orbit.epoch_mjd_tdb) == 0);
static_assert(offsetof(TarselOdResult, orbit.state) == 8);
static_assert(offsetof(TarselOdResult, orbit.origin_naif_id) == 56);
static_assert(offsetof(TarselOdResult, orbit.frame) == 60);
static_assert(offsetof(TarselOdResult, orbit.covariance) == 64);
// The 36 doubles of the covariance fill 288 bytes from 64, which is why the flag lands at 352. The
// same sum confirms the 18 cross terms: 2400 + 144 = 2544.
static_assert(offsetof(TarselOdResult, orbit.has_covariance) == 352);
static_assert(offsetof(TarselOdResult, orbit.joint.has_non_grav_cross) == 2392);
static_assert(offsetof(TarselOdResult, orbit.joint.non_grav_cross) == 2400);
static_assert(offsetof(TarselOdResult, orbit.joint.state_param_cross) == 2544);
static_assert(offsetof(TarselOdResult, orbit.joint.n_state_param_cross) == 2552);
static_assert(offsetof(TarselOdResult, orbit.joint.param_pair_cross) == 2560);
static_assert(offsetof(TarselOdResult, orbit.joint.n_param_pair_cross) == 2568);
static_assert(offsetof(TarselOdResult, residuals) == 2576);
static_assert(offsetof(TarselOdResult, n_residuals) == 2584);
static_assert(offsetof(TarselOdResult, num_obs) == 2592);
static_assert(offsetof(TarselOdResult, num_selected) == 2600);
static_assert(offsetof(TarselOdResult, num_rejected) == 2608);
static_assert(offsetof(TarselOdResult, chi2) == 2616);
static_assert(offsetof(TarselOdResult, dof) == 2624);
static_assert(offsetof(TarselOdResult, reduced_chi2) == 2632);
static_assert(offsetof(TarselOdResult, rms_cross_track) == 2728);
static_assert(offsetof(TarselOdResult, iterations) == 2736);
static_assert(offsetof(TarselOdResult, update_norm) == 2744);
static_assert(offsetof(TarselOdResult, converged) == 2752);
static_assert(offsetof(TarselOdResult, covariance) == 2760);
static_assert(offsetof(TarselOdResult, covariance_representation) == 3048);
static_assert(offsetof(TarselOdResult, has_covariance_9x9) == 3052);
// 81 doubles take 648 bytes, so this block ends at 3704, where the next flag begins. That agrees
// with the 81 values from_c copies out of it.
static_assert(offsetof(TarselOdResult, covariance_9x9) == 3056);
static_assert(offsetof(TarselOdResult, has_non_grav_delta) == 3704);
static_assert(offsetof(TarselOdResult, non_grav_delta) == 3712);
static_assert(offsetof(TarselOdResult, orbit_has_non_grav) == 3736);
static_assert(offsetof(TarselOdResult, orbit_a1) == 3744);
static_assert(offsetof(TarselOdResult, orbit_ng_alpha) == 3768);
static_assert(offsetof(TarselOdResult, orbit_has_non_grav_dt) == 3808);
static_assert(offsetof(TarselOdResult, orbit_non_grav_dt) == 3816);
static_assert(offsetof(TarselOdResult, orbit_has_non_grav_cov) == 3824);
static_assert(offsetof(TarselOdResult, orbit_non_grav_cov) == 3832);
static_assert(offsetof(TarselOdResult, orbit_has_non_grav_dt_variance) == 3904);
static_assert(offsetof(TarselOdResult, orbit_non_grav_dt_variance) == 3912);
static_assert(offsetof(TarselOdResult, rejection_passes) == 3920);
static_assert(offsetof(TarselOdResult, num_oppositions_fit) == 3924);
static_assert(offsetof(TarselOdResult, force_model_used) == 3928);
static_assert(offsetof(TarselOdResult, solve_for_used) == 3932);
static_assert(offsetof(TarselOdResult, fit_acceptable) == 3936);
static_assert(offsetof(TarselOdResult, extrapolation_acceptable) == 3937);
static_assert(offsetof(TarselOdResult, converged_ok) == 3938);
static_assert(offsetof(TarselOdResult, reduced_chi2_ok) == 3939);
static_assert(offsetof(TarselOdResult, reduced_chi2_value) == 3944);
static_assert(offsetof(TarselOdResult, reduced_chi2_threshold) == 3952);
static_assert(offsetof(TarselOdResult, rms_ok) == 3960);
static_assert(offsetof(TarselOdResult, rms_value_arcsec) == 3968);
static_assert(offsetof(TarselOdResult, rms_threshold_arcsec) == 3976);
static_assert(offsetof(TarselOdResult, residual_isotropy_ok) == 3984);
static_assert(offsetof(TarselOdResult, at_ct_ratio_value) == 3992);
static_assert(offsetof(TarselOdResult, at_ct_ratio_threshold) == 4000);
static_assert(offsetof(TarselOdResult, covariance_ok) == 4008);
static_assert(offsetof(TarselOdResult, arc_coverage_ok) == 4009);
static_assert(offsetof(TarselOdResult, arc_days_value) == 4016);
static_assert(offsetof(TarselOdResult, arc_days_threshold) == 4024);
static_assert(offsetof(TarselOdResult, fractional_sigma_a_ok) == 4032);
static_assert(offsetof(TarselOdResult, fractional_sigma_a_value) == 4040);
static_assert(offsetof(TarselOdResult, fractional_sigma_a_threshold) == 4048);
static_assert(offsetof(TarselOdResult, selection_fraction_ok) == 4056);
static_assert(offsetof(TarselOdResult, selection_fraction_value) == 4064);
static_assert(offsetof(TarselOdResult, selection_fraction_threshold) == 4072);
static_assert(offsetof(TarselOdResult, selected_arc_coverage_ok) == 4080);
static_assert(offsetof(TarselOdResult, selected_arc_days_value) == 4088);
static_assert(offsetof(TarselOdResult, selected_arc_fraction_value) == 4096);
static_assert(offsetof(TarselOdResult, selected_arc_fraction_threshold) == 4104);
static_assert(offsetof(TarselOdResult, trailing_gap_ok) == 4112);
static_assert(offsetof(TarselOdResult, trailing_gap_days_value) == 4120);
static_assert(offsetof(TarselOdResult, trailing_gap_threshold) == 4128);
static_assert(offsetof(TarselOdResult, radar_fit_ok) == 4136);
static_assert(offsetof(TarselOdResult, station_biases) == 4144);
static_assert(offsetof(TarselOdResult, n_station_biases) == 4152);
static_assert(offsetof(TarselOdResult, has_solved_covariance) == 4160);
static_assert(offsetof(TarselOdResult, solved_covariance) == 4168);
// The solved covariance takes 7368 - 4168 = 3200 bytes, which is 400 doubles or a 20 by 20 square.
// kMaxLayoutWidth must stay in step with this.
static_assert(offsetof(TarselOdResult, solved_width) == 7368);
static_assert(offsetof(TarselOdResult, marsden_slot) == 7372);
static_assert(offsetof(TarselOdResult, dt_slot) == 7376);
static_assert(offsetof(TarselOdResult, amrat_slot) == 7380);
static_assert(offsetof(TarselOdResult, thrust_slots) == 7384);
// The thrust slots take 7420 - 7384 = 36 bytes: three rows of three 4-byte numbers, matching
// kMaxThrust.
static_assert(offsetof(TarselOdResult, n_thrust_slots) == 7420);
static_assert(offsetof(TarselOdResult, has_dt_delta) == 7424);
static_assert(offsetof(TarselOdResult, dt_delta) == 7432);
static_assert(offsetof(TarselOdResult, has_amrat_delta) == 7440);
static_assert(offsetof(TarselOdResult, amrat_delta) == 7448);
static_assert(offsetof(TarselOdResult, n_thrust_delta) == 7456);
static_assert(offsetof(TarselOdResult, thrust_delta_m_per_s) == 7464);
static_assert(offsetof(TarselOdResult, dv_frame) == 7536);
static_assert(offsetof(TarselOdResult, has_photometry) == 7540);
static_assert(offsetof(TarselOdResult, h) == 7544);
static_assert(offsetof(TarselOdResult, slope1) == 7552);
static_assert(offsetof(TarselOdResult, slope2) == 7560);
static_assert(offsetof(TarselOdResult, photometry_has_covariance) == 7568);
static_assert(offsetof(TarselOdResult, photometry_covariance) == 7576);
static_assert(offsetof(TarselOdResult, model_used) == 7648);
static_assert(offsetof(TarselOdResult, photometry_reduced_chi2) == 7656);
static_assert(offsetof(TarselOdResult, constraint_active) == 7664);
static_assert(offsetof(TarselOdResult, n_mags_used) == 7672);
static_assert(offsetof(TarselOdResult, n_mags_from_astrometric_rejected) == 7704);
static_assert(offsetof(TarselOdResult, alpha_min_deg) == 7712);
static_assert(offsetof(TarselOdResult, alpha_span_deg) == 7728);
static_assert(offsetof(TarselOdResult, bands) == 7736);
static_assert(offsetof(TarselOdResult, n_bands) == 7744);
static_assert(offsetof(TarselOdResult, gates) == 7752);
static_assert(offsetof(TarselOdResult, n_gates) == 7760);
static_assert(offsetof(TarselOdResult, n_mags_dropped_unconvertible) == 7768);
static_assert(offsetof(TarselOdResult, dropped_bands) == 7776);
static_assert(offsetof(TarselOdResult, n_dropped_bands) == 7784);
static_assert(offsetof(TarselOdResult, orbit_has_srp) == 7792);
static_assert(offsetof(TarselOdResult, orbit_srp_amrat) == 7800);
static_assert(offsetof(TarselOdResult, orbit_srp_cr) == 7808);
static_assert(offsetof(TarselOdResult, orbit_has_srp_amrat_variance) == 7816);
static_assert(offsetof(TarselOdResult, orbit_srp_amrat_variance) == 7824);
static_assert(offsetof(TarselOdResult, trust_verdict) == 7832);
static_assert(offsetof(TarselOdResult, trust_event_kind) == 7836);
static_assert(offsetof(TarselOdResult, trust_event_epoch) == 7840);
static_assert(offsetof(TarselOdResult, trust_distance_au) == 7848);
static_assert(offsetof(TarselOdResult, trust_nonlinearity) == 7856);
static_assert(offsetof(TarselOdResult, trust_threshold) == 7864);
static_assert(offsetof(TarselOdResult, trust_body) == 7872);
static_assert(offsetof(TarselOdResult, trust_solved_width) == 7880);
static_assert(offsetof(TarselOdResult, trust_second_order_recoverable) == 7884);
static_assert(offsetof(TarselOdResult, marsden_disposition) == 7885);
static_assert(offsetof(TarselOdResult, dt_disposition) == 7886);
static_assert(offsetof(TarselOdResult, amrat_disposition) == 7887);
static_assert(offsetof(TarselOdResult, thrust_dispositions) == 7888);
static_assert(offsetof(TarselOdResult, n_thrust_correction_covariances) == 7892);
static_assert(offsetof(TarselOdResult, thrust_correction_covariances) == 7896);
// The thrust covariances before this field span 8112 - 7896 = 216 bytes, which is three blocks of
// nine doubles.
static_assert(offsetof(TarselOdResult, warnings) == 8112);
static_assert(offsetof(TarselOdResult, n_warnings) == 8120);
static_assert(offsetof(TarselOdResult, termination) == 8128);
static_assert(offsetof(TarselOdResult, accepted_steps) == 8132);
static_assert(offsetof(TarselOdResult, final_solve_iterations) == 8136);
static_assert(offsetof(TarselOdResult, has_stall_delivery) == 8140);
static_assert(offsetof(TarselOdResult, underlying_stop) == 8144);
static_assert(offsetof(TarselOdResult, gn_step_qnorm) == 8152);
static_assert(offsetof(TarselOdResult, mu_final) == 8160);
static_assert(offsetof(TarselOdResult, gn_qnorm) == 8168);
static_assert(offsetof(TarselOdResult, convergence_tol) == 8176);
static_assert(offsetof(TarselOdResult, optical_reduced_chi2) == 8184);

namespace {

// The sizes of the record's fixed arrays: a count above them would read
// outside the record.
constexpr std::uint32_t kMaxLayoutWidth = 20;
// Bounds the first index of the thrust slots, thrust deltas and thrust covariances alike. Raising
// it without a matching change of the record would let the loops in from_c run into neighbouring
// fields.
constexpr std::uint32_t kMaxThrust = 3;

// The engine's texts are nearly always plain ASCII, copied whole; anything
// else takes the repairing road. A result carries thousands of them.
std::string text_of(std::string_view bytes) {
  // The high bit is clear in every ASCII byte, and ASCII is already valid UTF-8, so the flag alone
  // settles the common case.
  bool ascii = true;
  for (const char c : bytes) ascii &= (static_cast<unsigned char>(c) & 0x80u) == 0;
  // Valid multi-byte text is also copied unchanged: the bytes C3 A9 clear the flag but pass the
  // check. A lone E9 fails both and goes to the lossy conversion, so the result can differ from
  // the engine's bytes only for invalid input.
  if (ascii || tarsel_sys::is_valid_utf8(bytes)) return std::string(bytes);
  return tarsel_sys::utf8_lossy(bytes);
}

// Null and empty text both become an empty string here; use nonempty_engine_text where absence has
// to stay visible. The pointer must lead to a NUL-terminated string, because its length is found
// by scanning for the terminator.
std::string engine_text(const char* text) { return text == nullptr ? std::string() : text_of(text); }

// Each row of an engine array converted; a null array is empty whatever
// its count says.
template <class Record, class Convert>
auto converted(const Record* rows, std::size_t n, Convert convert) {
  // The element type follows from what the conversion returns, so one template serves strings,
  // bands and gates.
  std::vector<std::invoke_result_t<Convert, const Record&>> out;
  if (rows == nullptr) return out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(convert(rows[i]));
  return out;
}

// Folds null and zero-length text into one absent value, so callers need not tell the two apart.
// The null test has to come first because the second test reads the first byte.
std::optional<std::string> nonempty_engine_text(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return text_of(text);
}

// Copies exactly N doubles out of the record, so the caller must pick an N no larger than the
// field behind the pointer; the pointer itself carries no size to check against.
template <std::size_t N>
std::array<double, N> copy_block(const double* from) {
  std::array<double, N> out;
  std::memcpy(out.data(), from, sizeof(double) * N);
  return out;
}

// A single NaN or infinity makes the whole block absent, so a caller never receives a partly
// usable vector or matrix.
template <std::size_t N>
std::optional<std::array<double, N>> finite_block(const double* from) {
  for (std::size_t k = 0; k < N; ++k) {
    if (!std::isfinite(from[k])) return std::nullopt;
  }
  return copy_block<N>(from);
}

// Rows the engine counted behind a null pointer would have to be read from
// nowhere.
std::optional<CallError> null_array(const void* data, std::uint64_t count, const char* name) {
  // An empty optional means the array may be walked: either there is data, or the count is zero
  // and no element will be touched.
  if (data != nullptr || count == 0) return std::nullopt;
  return CallError::local(std::string("the engine returned a null ") + name + " array with count " +
                          std::to_string(count));
}

// Builds the message for a count that exceeds a fixed array. The field name is passed by the
// caller and may differ from the record's member name, as with layout_width for solved_width.
CallError above_array(const char* field, std::uint64_t value, std::uint32_t limit) {
  return CallError::local(std::string("the engine returned ") + field + " " + std::to_string(value) +
                          ", above the " + std::to_string(limit) + " its record holds");
}

// Takes the name as a string because the thrust entries are labelled with their index, for example
// thrust[1].
CallError bad_disposition(std::uint8_t value, const std::string& name) {
  return CallError::local("the engine returned " + std::to_string(value) + " for the " + name +
                          " disposition, which is not fixed (0), solved (1) or considered (2)");
}

// Engine codes start at 1 while the enumerators start at 0, so code 1 becomes value 0 and code 8
// becomes value 7. Code 0 and anything above 8 yield nothing, and the caller decides what that
// means.
std::optional<StopReason> stop_reason(std::uint32_t code) {
  if (code >= 1 && code <= 8) return static_cast<StopReason>(code - 1);
  return std::nullopt;
}

// Codes 0 to 4 are cast directly, so the enumerators must keep the engine's order. Any other code
// falls back to Auto rather than failing the whole result.
PhotometryModel photometry_model(std::int32_t code) {
  return code >= 0 && code <= 4 ? static_cast<PhotometryModel>(code) : PhotometryModel::Auto;
}

std::optional<std::uint32_t> slot(std::int32_t value) {
  // -1 marks an absent slot; no other negative value names a column either.
  if (value < 0) return std::nullopt;
  // Zero is a real column, which is why absence needs a negative value and the result is an
  // optional rather than a plain number.
  return static_cast<std::uint32_t>(value);
}

// Builds the state from the orbit row with an origin and frame the caller has already validated.
// The representation is set to Cartesian without consulting the result's covariance
// representation; from_c corrects for that afterwards by detaching the covariance blocks.
StateRecord fitted_state(const TarselPropagationRow& row, Body origin, Frame frame) {
  StateRecord s;
  s.epoch = Epoch{row.epoch_mjd_tdb, TimeScale::Tdb};
  // The byte count comes from the source array, six doubles between offsets 8 and 56, so the
  // destination has to hold at least that many.
  std::memcpy(s.elements.data(), row.state, sizeof row.state);
  s.representation = Representation{Representation::Cartesian};
  s.frame = frame;
  s.origin = origin;
  // Each block is copied only under its own flag; without it the optional stays empty and the
  // numbers in the record are ignored.
  if (row.has_covariance != 0) s.covariance = copy_block<36>(row.covariance);
  if (row.joint.has_non_grav_cross != 0) s.non_grav_cross = copy_block<18>(row.joint.non_grav_cross);
  return s;
}

// Called only when the result says it has photometry, because the null-array check in from_c
// covers the photometry arrays only in that case. The strings and rows are copied, so the fit does
// not point back into the engine's record.
PhotometryFit photometry_fit(const TarselOdResult& r) {
  PhotometryFit p;
  p.h = r.h;
  p.slope1 = r.slope1;
  p.slope2 = r.slope2;
  if (r.photometry_has_covariance != 0) p.covariance = copy_block<9>(r.photometry_covariance);
  p.model_used = photometry_model(r.model_used);
  p.reduced_chi2 = r.photometry_reduced_chi2;
  p.constraint_active = r.constraint_active != 0;
  p.n_mags_used = r.n_mags_used;
  p.n_mags_rejected_photometric = r.n_mags_rejected_photometric;
  p.n_obs_without_mags = r.n_obs_without_mags;
  p.n_mags_from_astrometric_selected = r.n_mags_from_astrometric_selected;
  p.n_mags_from_astrometric_rejected = r.n_mags_from_astrometric_rejected;
  p.n_mags_dropped_unconvertible = r.n_mags_dropped_unconvertible;
  p.alpha_min_deg = r.alpha_min_deg;
  p.alpha_max_deg = r.alpha_max_deg;
  p.alpha_span_deg = r.alpha_span_deg;
  // A null entry inside the list becomes an empty string and keeps its place, so the length equals
  // the engine's count whenever the array itself is present.
  p.dropped_bands = converted(r.dropped_bands, r.n_dropped_bands, [](const char* band) { return engine_text(band); });
  p.bands = converted(r.bands, r.n_bands, [](const TarselPhotometryBand& b) {
    return PhotometryBand{engine_text(b.band), b.band_n, b.band_offset_applied, b.band_mean_residual, b.band_rms};
  });
  p.gates = converted(r.gates, r.n_gates, [](const TarselPhotometryGate& g) {
    // The gate's model goes through the same range check as the fitted model, so an out-of-range
    // code appears as Auto here too.
    return PhotometryGate{photometry_model(g.gate_model), g.gate_passed != 0, engine_text(g.gate_reason)};
  });
  return p;
}

// Carries over the engine's verdicts beside the values and thresholds they belong to. Nothing is
// recomputed here, so a verdict flag is the engine's own decision and not a fresh comparison.
Acceptability read_acceptability(const TarselOdResult& r) {
  Acceptability a;
  a.reduced_chi2_value = r.reduced_chi2_value;
  a.reduced_chi2_threshold = r.reduced_chi2_threshold;
  a.rms_value_arcsec = r.rms_value_arcsec;
  a.rms_threshold_arcsec = r.rms_threshold_arcsec;
  a.at_ct_ratio_value = r.at_ct_ratio_value;
  a.at_ct_ratio_threshold = r.at_ct_ratio_threshold;
  a.arc_days_value = r.arc_days_value;
  a.arc_days_threshold = r.arc_days_threshold;
  a.fractional_sigma_a_value = r.fractional_sigma_a_value;
  a.fractional_sigma_a_threshold = r.fractional_sigma_a_threshold;
  a.selection_fraction_value = r.selection_fraction_value;
  a.selection_fraction_threshold = r.selection_fraction_threshold;
  a.selected_arc_days_value = r.selected_arc_days_value;
  a.selected_arc_fraction_value = r.selected_arc_fraction_value;
  a.selected_arc_fraction_threshold = r.selected_arc_fraction_threshold;
  a.trailing_gap_days_value = r.trailing_gap_days_value;
  a.trailing_gap_threshold = r.trailing_gap_threshold;
  // This verdict has three states, unlike the plain flags below: 0 is a failure, 1 a pass, and any
  // other value leaves the member as it was initialised. Folding it into a test for nonzero would
  // turn that third state into a pass.
  if (r.radar_fit_ok == 0) a.radar_fit_ok = false;
  if (r.radar_fit_ok == 1) a.radar_fit_ok = true;
  a.fit_acceptable = r.fit_acceptable != 0;
  a.extrapolation_acceptable = r.extrapolation_acceptable != 0;
  a.converged_ok = r.converged_ok != 0;
  a.reduced_chi2_ok = r.reduced_chi2_ok != 0;
  a.rms_ok = r.rms_ok != 0;
  a.residual_isotropy_ok = r.residual_isotropy_ok != 0;
  a.covariance_ok = r.covariance_ok != 0;
  a.arc_coverage_ok = r.arc_coverage_ok != 0;
  a.fractional_sigma_a_ok = r.fractional_sigma_a_ok != 0;
  a.selection_fraction_ok = r.selection_fraction_ok != 0;
  a.selected_arc_coverage_ok = r.selected_arc_coverage_ok != 0;
  a.trailing_gap_ok = r.trailing_gap_ok != 0;
  return a;
}

// Maps the verdict code to one of three alternatives, each carrying only the numbers that apply to
// it. A code outside 1 to 3 gives an empty optional instead of an error.
std::optional<CovarianceTrust> read_trust(const TarselOdResult& r) {
  switch (r.trust_verdict) {
    case 1: return CovarianceTrust{CovarianceTrust::Trusted{}};
    case 3: return CovarianceTrust{CovarianceTrust::WeaklyDeterminedHighN{r.trust_solved_width}};
    case 2: {
      CovarianceTrust::EncounterIntervenes e{};
      e.solved_width = r.trust_solved_width;
      e.second_order_recoverable = r.trust_second_order_recoverable != 0;
      e.epoch_mjd_tdb = r.trust_event_epoch;
      // Only event kind 2 selects the nonlinearity numbers; any other kind is read as a close
      // approach, with the body's name and distance taken instead.
      if (r.trust_event_kind == 2) {
        e.kind = CovarianceTrust::HighNonlinearity{r.trust_nonlinearity, r.trust_threshold};
      } else {
        e.kind = CovarianceTrust::CloseApproach{engine_text(r.trust_body), r.trust_distance_au};
      }
      return CovarianceTrust{std::move(e)};
    }
    default: return std::nullopt;
  }
}

}  // namespace

namespace {

// Filled in place: a list of rows is built without moving each one.
void fill_row(ResidualRow& row, const TarselResidualRow& c) {
  // The observation id is always a string, empty when the engine gives null, while the object id
  // and the catalogue below keep absence visible as an empty optional.
  row.obs_id = engine_text(c.obs_id);
  row.object_id = nonempty_engine_text(c.object_id);
  // The code lives in a fixed four-byte field, and a code that uses all four bytes leaves no room
  // for a terminator. The bounded length stops at byte four in that case and at the NUL for a
  // shorter code such as a three-character one.
  row.obs_code = text_of(std::string_view(c.obs_code, ::strnlen(c.obs_code, sizeof c.obs_code)));
  row.ast_cat = nonempty_engine_text(c.ast_cat);
  row.obs_epoch = c.epoch_mjd_tdb;
  row.ra_residual = c.ra_residual_arcsec;
  row.dec_residual = c.dec_residual_arcsec;
  row.chi2 = c.chi2;
  row.dof = c.dof;
  row.probability = c.probability;
  row.selected = c.selected != 0;
  row.residual_cov_ra = c.residual_cov_ra;
  row.residual_cov_dec = c.residual_cov_dec;
  row.residual_cov_corr = c.residual_cov_corr;
  // Codes 0 to 15 are cast as they are, so the enumerators must match the engine's numbering. A
  // code such as 16 or -1 is stored as NotEvaluated, because a cast would produce a value no
  // enumerator names.
  row.rejection_reason = c.rejection_reason >= 0 && c.rejection_reason <= 15
                             ? static_cast<ResidualStatus>(c.rejection_reason)
                             : ResidualStatus::NotEvaluated;
  row.rejection_criterion = c.rejection_criterion;
  row.rejection_threshold = c.rejection_threshold;
  row.rejection_effective_threshold = c.rejection_effective_threshold;
  row.rejection_information_loss = c.rejection_information_loss;
  row.cooks_distance = c.cooks_distance;
  row.leverage = c.leverage;
  row.fractional_information = c.fractional_information;
  row.along_track = c.along_track_arcsec;
  row.cross_track = c.cross_track_arcsec;
  row.along_track_error = c.along_track_error_arcsec;
  row.cross_track_error = c.cross_track_error_arcsec;
  row.track_position_angle = c.track_position_angle_deg;
  row.influence_information_loss = c.influence_information_loss;
  row.along_cross_covariance = c.along_cross_covariance_arcsec2;
  // The radar part is written only when flagged and is never cleared otherwise, so fill_row has to
  // be given a freshly built row; a reused one would keep its earlier radar values.
  if (c.has_radar != 0) {
    RadarResidual radar;
    radar.radar_residual = c.radar_residual;
    radar.radar_chi2 = c.radar_chi2;
    radar.radar_probability = c.radar_probability;
    // A variance that is NaN or infinite is not copied, so it cannot be mistaken for a usable
    // weight.
    if (std::isfinite(c.radar_variance)) radar.radar_variance = c.radar_variance;
    radar.radar_dof = c.radar_dof;
    // Only the Doppler code is tested, which makes every other kind a delay measurement.
    radar.radar_kind = c.radar_kind == TARSEL_RADAR_KIND_DOPPLER ? RadarResidual::Kind::Doppler
                                                                 : RadarResidual::Kind::Delay;
    row.radar = radar;
  }
}

}  // namespace

// Converts a single record through the same fill_row as the list, so both routes give identical
// rows.
ResidualRow ResidualRow::from_c(const TarselResidualRow& c) {
  ResidualRow row;
  fill_row(row, c);
  return row;
}

std::vector<ResidualRow> ResidualRow::list_from_c(const TarselResidualRow* rows, std::uint64_t count) {
  std::vector<ResidualRow> out;
  // Null yields an empty list whatever the count. OdResult::from_c has already refused a null
  // array with a nonzero count, so through that route an empty list means there were no residuals.
  if (rows == nullptr) return out;
  // All rows are created first and then filled where they stand, which keeps output index i equal
  // to engine index i.
  out.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) fill_row(out[i], rows[i]);
  return out;
}

// Validates what later steps rely on, then copies. The record is only read, and every failure is
// returned as an error value, so the caller gets either a complete result or none.
CallResult<OdResult> OdResult::from_c(const TarselOdResult& r) {
  const TarselPropagationRow& row = r.orbit;
  const auto origin = Body::from_naif_id(row.origin_naif_id);
  if (!origin) {
    return Err{CallError::local("C ABI returned unknown NAIF id for origin: " + std::to_string(row.origin_naif_id))};
  }
  // The code is cast to a frame value further down, so the range 0 to 2 has to be settled before
  // that.
  if (row.frame < 0 || row.frame > 2) {
    return Err{CallError::local("unknown frame code: " + std::to_string(row.frame))};
  }
  // Runs before any of these arrays is read. Treating a photometry count as 0 when there is no
  // photometry keeps a leftover count beside a null pointer from failing an otherwise good result.
  for (const auto& [data, count, name] :
       {std::tuple<const void*, std::uint64_t, const char*>{r.residuals, r.n_residuals, "residuals"},
        {r.station_biases, r.n_station_biases, "station_biases"},
        {r.warnings, r.n_warnings, "warnings"},
        // The photometry arrays are read only with the photometry.
        {r.bands, r.has_photometry != 0 ? r.n_bands : 0, "bands"},
        {r.gates, r.has_photometry != 0 ? r.n_gates : 0, "gates"},
        {r.dropped_bands, r.has_photometry != 0 ? r.n_dropped_bands : 0, "dropped_bands"}}) {
    if (auto error = null_array(data, count, name)) return Err{std::move(*error)};
  }

  OdResult out;
  Orbit& orbit = out.orbit;
  orbit.state = fitted_state(row, *origin, Frame{static_cast<Frame::Value>(row.frame)});
  // A fit delivered in another representation keeps its state Cartesian but
  // its covariance blocks in that representation (angles in radians): they
  // stay in `covariance` under their representation and are not attached
  // to the Cartesian state, which they do not describe.
  if (r.covariance_representation != 0) {
    // fitted_state has already attached both blocks if they were flagged, so this has to come
    // after it. The test is for any nonzero code, so only code 0 leaves them in place.
    orbit.state.covariance.reset();
    orbit.state.non_grav_cross.reset();
  }
  if (r.orbit_has_non_grav != 0) {
    NonGravParams& ng = orbit.non_grav;
    ng.a1 = r.orbit_a1;
    ng.a2 = r.orbit_a2;
    ng.a3 = r.orbit_a3;
    ng.ng_alpha = r.orbit_ng_alpha;
    ng.ng_r0 = r.orbit_ng_r0;
    ng.ng_m = r.orbit_ng_m;
    ng.ng_n = r.orbit_ng_n;
    ng.ng_k = r.orbit_ng_k;
    // The delay, the covariance and the delay's variance have separate flags, but they are looked
    // at only when the orbit has non-gravitational parameters at all.
    if (r.orbit_has_non_grav_dt != 0) ng.non_grav_dt = r.orbit_non_grav_dt;
    if (r.orbit_has_non_grav_cov != 0) ng.covariance = copy_block<9>(r.orbit_non_grav_cov);
    if (r.orbit_has_non_grav_dt_variance != 0) ng.non_grav_dt_variance = r.orbit_non_grav_dt_variance;
  }
  if (r.orbit_has_srp != 0) {
    orbit.srp = SRPForceParams{r.orbit_srp_amrat, r.orbit_srp_cr, {}};
    // The variance starts empty in the line above and is set only under its own flag, so a missing
    // variance is not confused with a variance of zero.
    if (r.orbit_has_srp_amrat_variance != 0) orbit.srp->srp_amrat_variance = r.orbit_srp_amrat_variance;
  }
  auto wide = ParamColumn::list_from_c(row.joint.state_param_cross, row.joint.n_state_param_cross,
                                       row.joint.param_pair_cross, row.joint.n_param_pair_cross);
  // An error from decoding the columns ends the conversion here and is passed on unchanged; the
  // value may be taken only after this test.
  if (!wide) return Err{std::move(wide).error()};
  orbit.wide_cross = std::move(wide.value());

  out.residuals = ResidualRow::list_from_c(r.residuals, r.n_residuals);
  out.summary = FitSummary::from_c(r);
  out.iterations = r.iterations;
  out.update_norm = r.update_norm;
  out.converged = r.converged != 0;
  // Copied without a flag, unlike the covariance attached to the orbit state, and to be read
  // together with the representation stored next.
  out.covariance = copy_block<36>(r.covariance);
  out.covariance_representation = Representation{r.covariance_representation >= 0 && r.covariance_representation <= 2
                                                     ? static_cast<Representation::Value>(r.covariance_representation)
                                                     : Representation::Spherical};
  if (r.has_covariance_9x9 != 0) out.covariance_9x9 = copy_block<81>(r.covariance_9x9);
  if (r.has_non_grav_delta != 0) out.non_grav_delta = copy_block<3>(r.non_grav_delta);
  if (r.has_dt_delta != 0) out.dt_delta = r.dt_delta;
  if (r.has_amrat_delta != 0) out.amrat_delta = r.amrat_delta;
  out.rejection_passes = r.rejection_passes;
  out.num_oppositions_fit = r.num_oppositions_fit;
  // Values 0 and 1 are kept and anything larger is folded into 2, so an engine value of 5 is
  // stored as 2 and callers have three cases to handle.
  out.force_model_used = r.force_model_used <= 1 ? static_cast<std::int32_t>(r.force_model_used) : 2;
  out.acceptability = read_acceptability(r);

  out.station_biases.reserve(r.n_station_biases);
  // The null check above guarantees a readable array whenever the count is nonzero, so the
  // elements can be indexed directly.
  for (std::size_t i = 0; i < r.n_station_biases; ++i) {
    const TarselStationBias& b = r.station_biases[i];
    StationBias bias{engine_text(b.obs_code), b.n_obs, b.ra_arcsec, b.sigma_ra_arcsec, b.dec_arcsec,
                     b.sigma_dec_arcsec, std::nullopt, b.significance};
    // Timing is a separate optional: a station without it keeps the empty value given at
    // construction, so its timing numbers in the record are not reported as zeros.
    if (b.has_timing != 0) bias.timing = StationTiming{b.timing_sec, b.sigma_timing_sec};
    out.station_biases.push_back(std::move(bias));
  }

  if (r.has_solved_covariance != 0) {
    // Both limits must be tested before the copies below, as the width also sets how many doubles
    // are read from each row.
    if (r.solved_width > kMaxLayoutWidth) return Err{above_array("layout_width", r.solved_width, kMaxLayoutWidth)};
    if (r.n_thrust_slots > kMaxThrust) return Err{above_array("n_thrust_slots", r.n_thrust_slots, kMaxThrust)};
    SolveForLayout layout;
    layout.width = r.solved_width;
    layout.matrix.resize(std::size_t{layout.width} * layout.width);
    for (std::size_t i = 0; i < layout.width; ++i) {
      // The record spaces its rows 20 doubles apart whatever the width, while the output is packed
      // tightly. With width 7, row 1 is read from element 20 and written to element 7, giving 49
      // values in all. One memcpy of the whole block would mix unused columns into the matrix.
      std::memcpy(layout.matrix.data() + i * layout.width, r.solved_covariance + i * kMaxLayoutWidth,
                  sizeof(double) * layout.width);
    }
    // The three single slots go through slot(), so a negative number becomes an absent column. The
    // explicit solve-for flags at the end depend on that distinction.
    layout.marsden_slot = slot(r.marsden_slot);
    layout.dt_slot = slot(r.dt_slot);
    layout.amrat_slot = slot(r.amrat_slot);
    layout.thrust_slots.reserve(r.n_thrust_slots);
    for (std::size_t i = 0; i < r.n_thrust_slots; ++i) {
      layout.thrust_slots.push_back({r.thrust_slots[i][0], r.thrust_slots[i][1], r.thrust_slots[i][2]});
    }
    out.solved_covariance = std::move(layout);
  }

  const std::uint32_t segments = r.n_thrust_correction_covariances;
  if (segments > kMaxThrust) return Err{above_array("n_thrust_segments", segments, kMaxThrust)};
  // One count governs both lists, so they have the same length and index i refers to the same
  // segment in each.
  out.thrust_delta_m_per_s.reserve(segments);
  out.thrust_correction_covariances.reserve(segments);
  for (std::size_t i = 0; i < segments; ++i) {
    // A block with a non-finite number is stored as an empty entry rather than skipped, which
    // keeps the later segments at their own index.
    out.thrust_delta_m_per_s.push_back(finite_block<3>(r.thrust_delta_m_per_s[i]));
    out.thrust_correction_covariances.push_back(finite_block<9>(r.thrust_correction_covariances[i]));
  }
  if (segments > 0) {
    // The frame is examined only when there are segments for it to describe. With none, its code
    // is ignored and cannot cause an error.
    if (r.dv_frame < 0 || r.dv_frame > 2) {
      return Err{CallError::local("unknown frame code: " + std::to_string(r.dv_frame))};
    }
    out.dv_frame = Frame{static_cast<Frame::Value>(r.dv_frame)};
  }

  if (r.has_photometry != 0) out.photometry = photometry_fit(r);

  std::array<Disposition, 3> thrust{};
  // All three entries are checked regardless of how many segments were delivered, so an invalid
  // code fails the result even for an unused segment.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint8_t v = r.thrust_dispositions[i];
    if (v > 2) return Err{bad_disposition(v, "thrust[" + std::to_string(i) + "]")};
    thrust[i] = static_cast<Disposition>(v);
  }
  for (const auto& [v, name] : {std::pair<std::uint8_t, const char*>{r.marsden_disposition, "marsden"},
                                {r.dt_disposition, "dt"},
                                {r.amrat_disposition, "amrat"}}) {
    // This check must precede the casts below, which turn the same three bytes into Disposition
    // values without testing them again.
    if (v > 2) return Err{bad_disposition(v, name)};
  }
  out.dispositions = SolveForFlags{static_cast<Disposition>(r.marsden_disposition),
                                   static_cast<Disposition>(r.dt_disposition),
                                   static_cast<Disposition>(r.amrat_disposition), thrust};

  out.warnings.reserve(r.n_warnings);
  for (std::size_t i = 0; i < r.n_warnings; ++i) {
    // Null entries are dropped, so the list can be shorter than the engine's count: three warnings
    // with a null in the middle give two. Positions therefore need not match the engine's.
    if (r.warnings[i] != nullptr) out.warnings.push_back(text_of(r.warnings[i]));
  }

  // Code 0 means no reason was given and stays empty. Codes 1 to 8 become the matching reason, and
  // a code such as 9 is kept as Unrecognized, so an unknown stop is not mistaken for a missing
  // one.
  out.termination = r.termination == 0 ? std::nullopt
                                       : std::optional<StopReason>(stop_reason(r.termination).value_or(
                                             StopReason::Unrecognized));
  if (r.has_stall_delivery == 1) {
    // Here code 0 is not treated as absence: the delivery itself is present, so an underlying stop
    // outside 1 to 8 is recorded as Unrecognized.
    out.stall_delivery = StallDelivery{stop_reason(r.underlying_stop).value_or(StopReason::Unrecognized), r.gn_qnorm,
                                       r.convergence_tol, r.optical_reduced_chi2};
  }
  out.accepted_steps = r.accepted_steps;
  // A negative count marks a missing value, so zero iterations is kept as a real answer.
  if (r.final_solve_iterations >= 0) out.final_solve_iterations = r.final_solve_iterations;
  // NaN marks absence for this number and the next. Only NaN is filtered, so an infinite value is
  // still passed on.
  if (!std::isnan(r.gn_step_qnorm)) out.gn_step_qnorm = r.gn_step_qnorm;
  if (!std::isnan(r.mu_final)) out.mu_final = r.mu_final;
  out.covariance_trust = read_trust(r);

  // The code selects which alternative is stored, and an unknown one is an error rather than a
  // default, unlike the softer fallbacks used for models and rejection reasons.
  switch (r.solve_for_used) {
    case 0: out.solve_for_used = SolveForStateOnly{}; break;
    case 1: out.solve_for_used = SolveForStateAndNonGrav{}; break;
    case 2: out.solve_for_used = SolveForAuto{}; break;
    case 3: {
      // The explicit flags as the layout shows them solved.
      SolveForFlags flags;
      // Needs the solved layout stored earlier, so this switch has to stay after that step. If no
      // solved covariance was delivered, the flags keep their initial values.
      if (const auto& layout = out.solved_covariance) {
        if (layout->marsden_slot) flags.marsden = Disposition::Solved;
        if (layout->dt_slot) flags.dt = Disposition::Solved;
        if (layout->amrat_slot) flags.amrat = Disposition::Solved;
        for (std::size_t i = 0; i < layout->thrust_slots.size(); ++i) {
          // The index stays within the three thrust entries because a layout with more than
          // kMaxThrust slots was refused before it was stored. Two slots mark entries 0 and 1 and
          // leave entry 2 untouched.
          flags.thrust_dispositions[i] = Disposition::Solved;
        }
      }
      out.solve_for_used = flags;
      break;
    }
    default:
      return Err{CallError::local("the engine returned " + std::to_string(r.solve_for_used) +
                                  " for solve_for_used, which is not state_only (0), state_and_nongrav (1), auto (2) "
                                  "or explicit (3)")};
  }
  return out;
}

}  // namespace tarsel
