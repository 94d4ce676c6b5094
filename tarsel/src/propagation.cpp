/*
 * Carries data across the C boundary of the propagation engine in both directions. Going in, the
 * C++ configuration and uncertainty methods are flattened into fixed-layout records whose pointers
 * lean on vectors kept beside them. Coming back, raw rows, events, mixture chains and tagged
 * covariances are copied into C++ values, and a bad tag, identifier or array bound becomes an
 * error in most of these paths, while events fall back to unset fields. The result converter
 * checks and copies everything first and takes ownership of the engine's record last, so a failed
 * conversion leaves that record with the caller.
 */
#include "tarsel/propagation.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselUncertaintyMethod) == 88);
static_assert(offsetof(TarselUncertaintyMethod, sigma_n_sigma) == 8);
static_assert(offsetof(TarselUncertaintyMethod, sigma_samples_per_plane) == 16);
static_assert(offsetof(TarselUncertaintyMethod, mc_n_samples) == 24);
static_assert(offsetof(TarselUncertaintyMethod, has_mc_seed) == 32);
static_assert(offsetof(TarselUncertaintyMethod, mc_seed) == 40);
static_assert(offsetof(TarselUncertaintyMethod, auto_threshold_first) == 48);
static_assert(offsetof(TarselUncertaintyMethod, auto_threshold_mixture) == 56);
static_assert(offsetof(TarselUncertaintyMethod, auto_threshold_ip_skip) == 64);
static_assert(offsetof(TarselUncertaintyMethod, auto_gmm_max_depth) == 72);
static_assert(offsetof(TarselUncertaintyMethod, auto_gmm_components_per_split) == 80);

static_assert(sizeof(TarselPropagationConfig) == 296);
static_assert(offsetof(TarselPropagationConfig, n_excluded_perturbers) == 8);
static_assert(offsetof(TarselPropagationConfig, excluded_perturbers) == 16);
// The nested method record starts at 24 and is 88 bytes long, so it ends at 112, exactly where
// compute_stm is expected. Growing TarselUncertaintyMethod therefore shifts the fields that follow
// it here as well.
static_assert(offsetof(TarselPropagationConfig, uncertainty_method) == 24);
static_assert(offsetof(TarselPropagationConfig, compute_stm) == 112);
static_assert(offsetof(TarselPropagationConfig, frame) == 116);
// Offsets of nested members are counted from the start of the whole configuration, so these checks
// pin both where the events block sits and where the member sits inside it.
static_assert(offsetof(TarselPropagationConfig, events.close_approaches) == 120);
static_assert(offsetof(TarselPropagationConfig, events.possible_impacts) == 123);
static_assert(offsetof(TarselPropagationConfig, events.shadow_events) == 124);
static_assert(offsetof(TarselPropagationConfig, events.n_body_filter_naif) == 128);
static_assert(offsetof(TarselPropagationConfig, events.body_filter_naif) == 136);
static_assert(offsetof(TarselPropagationConfig, events.dense_output) == 144);
static_assert(offsetof(TarselPropagationConfig, events.dense_output_cadence_days) == 152);
static_assert(offsetof(TarselPropagationConfig, diagnostics.sensitivity) == 160);
static_assert(offsetof(TarselPropagationConfig, diagnostics.bifurcations) == 164);
static_assert(offsetof(TarselPropagationConfig, diagnostics.sample_stride) == 168);
static_assert(offsetof(TarselPropagationConfig, diagnostics.sensitivity_threshold) == 176);
static_assert(offsetof(TarselPropagationConfig, diagnostics.lyapunov_threshold) == 184);
static_assert(offsetof(TarselPropagationConfig, diagnostics.nonlinearity_threshold) == 192);
static_assert(offsetof(TarselPropagationConfig, num_threads) == 200);
static_assert(offsetof(TarselPropagationConfig, integrator) == 208);
static_assert(offsetof(TarselPropagationConfig, epsilon) == 216);
static_assert(offsetof(TarselPropagationConfig, dt_initial) == 224);
static_assert(offsetof(TarselPropagationConfig, dt_min) == 232);
static_assert(offsetof(TarselPropagationConfig, encounter_timescale_divisor) == 240);
static_assert(offsetof(TarselPropagationConfig, max_steps) == 248);
static_assert(offsetof(TarselPropagationConfig, max_dense_steps) == 256);
static_assert(offsetof(TarselPropagationConfig, cache_integrator_steps) == 264);
static_assert(offsetof(TarselPropagationConfig, origin_switching) == 272);
static_assert(offsetof(TarselPropagationConfig, origin_switching_hysteresis) == 280);
static_assert(offsetof(TarselPropagationConfig, ephemeris_overlap_policy) == 288);

static_assert(sizeof(TarselPropagationResult) == 64);
static_assert(offsetof(TarselPropagationResult, n_rows) == 8);
static_assert(offsetof(TarselPropagationResult, object_ids) == 16);
static_assert(offsetof(TarselPropagationResult, events) == 24);
static_assert(offsetof(TarselPropagationResult, n_events) == 32);
static_assert(offsetof(TarselPropagationResult, mixtures) == 40);
static_assert(offsetof(TarselPropagationResult, n_mixtures) == 48);
static_assert(offsetof(TarselPropagationResult, handle) == 56);

static_assert(sizeof(TarselPropagationRow) == 2576);
static_assert(offsetof(TarselPropagationRow, state) == 8);
static_assert(offsetof(TarselPropagationRow, origin_naif_id) == 56);
static_assert(offsetof(TarselPropagationRow, frame) == 60);
// The covariance has 288 bytes before its flag at 352, which is room for 36 doubles, or six by six
// for the six-value state. The stm block has the same size.
static_assert(offsetof(TarselPropagationRow, covariance) == 64);
static_assert(offsetof(TarselPropagationRow, has_covariance) == 352);
static_assert(offsetof(TarselPropagationRow, stm) == 360);
static_assert(offsetof(TarselPropagationRow, has_stm) == 648);
// From 656 to the flag at 2384 there are 1728 bytes, room for 216 doubles, or six cubed.
static_assert(offsetof(TarselPropagationRow, stt) == 656);
static_assert(offsetof(TarselPropagationRow, has_stt) == 2384);
static_assert(offsetof(TarselPropagationRow, resolved_kind) == 2385);
static_assert(offsetof(TarselPropagationRow, joint.has_non_grav_cross) == 2392);
static_assert(offsetof(TarselPropagationRow, joint.non_grav_cross) == 2400);
static_assert(offsetof(TarselPropagationRow, joint.state_param_cross) == 2544);
static_assert(offsetof(TarselPropagationRow, joint.n_state_param_cross) == 2552);
static_assert(offsetof(TarselPropagationRow, joint.param_pair_cross) == 2560);
static_assert(offsetof(TarselPropagationRow, joint.n_param_pair_cross) == 2568);

static_assert(sizeof(TarselEventRow) == 304);
static_assert(offsetof(TarselEventRow, orbit_id) == 8);
static_assert(offsetof(TarselEventRow, object_id) == 16);
static_assert(offsetof(TarselEventRow, body) == 24);
static_assert(offsetof(TarselEventRow, body_naif_id) == 32);
static_assert(offsetof(TarselEventRow, epoch_mjd_tdb) == 40);
static_assert(offsetof(TarselEventRow, distance_au) == 48);
static_assert(offsetof(TarselEventRow, relative_velocity_au_day) == 64);
static_assert(offsetof(TarselEventRow, previous_kind) == 72);
static_assert(offsetof(TarselEventRow, resolved_kind) == 73);
static_assert(offsetof(TarselEventRow, kappa) == 80);
static_assert(offsetof(TarselEventRow, threshold_above) == 96);
static_assert(offsetof(TarselEventRow, two_body_energy) == 104);
static_assert(offsetof(TarselEventRow, jacobi_constant_l2) == 136);
static_assert(offsetof(TarselEventRow, n_periapses) == 144);
static_assert(offsetof(TarselEventRow, impact_latitude_deg) == 152);
static_assert(offsetof(TarselEventRow, ip_mc) == 296);

static_assert(sizeof(TarselMixtureChain) == 56);
static_assert(offsetof(TarselMixtureChain, ca_epochs_mjd_tdb) == 8);
static_assert(offsetof(TarselMixtureChain, n_close_approaches) == 16);
static_assert(offsetof(TarselMixtureChain, component_counts) == 24);
static_assert(offsetof(TarselMixtureChain, component_offsets) == 32);
static_assert(offsetof(TarselMixtureChain, components) == 40);
static_assert(offsetof(TarselMixtureChain, n_components) == 48);
static_assert(sizeof(TarselMixtureComponent) == 352);
static_assert(offsetof(TarselMixtureComponent, mean) == 8);
// Mean and covariance fill 48 and 288 bytes, so 8 + 48 + 288 = 344, and the frame and origin codes
// take the last eight bytes of the 352.
static_assert(offsetof(TarselMixtureComponent, covariance) == 56);
static_assert(offsetof(TarselMixtureComponent, frame) == 344);
static_assert(offsetof(TarselMixtureComponent, origin_naif_id) == 348);

static_assert(sizeof(TarselTaggedCovariance) == 528);
static_assert(offsetof(TarselTaggedCovariance, state) == 8);
static_assert(offsetof(TarselTaggedCovariance, covariance) == 56);
static_assert(offsetof(TarselTaggedCovariance, kind) == 344);
static_assert(offsetof(TarselTaggedCovariance, mc_seed) == 352);
static_assert(offsetof(TarselTaggedCovariance, has_mc_seed) == 360);
static_assert(offsetof(TarselTaggedCovariance, mean_shift_prop) == 368);
static_assert(offsetof(TarselTaggedCovariance, has_mean_shift_prop) == 416);
static_assert(offsetof(TarselTaggedCovariance, mean_shift_input) == 424);
static_assert(offsetof(TarselTaggedCovariance, has_mean_shift_input) == 472);
static_assert(offsetof(TarselTaggedCovariance, quality) == 473);
static_assert(offsetof(TarselTaggedCovariance, quality_min_eig) == 480);
static_assert(offsetof(TarselTaggedCovariance, frame) == 492);
static_assert(offsetof(TarselTaggedCovariance, origin_naif_id) == 496);
static_assert(offsetof(TarselTaggedCovariance, solves_a1) == 500);
static_assert(offsetof(TarselTaggedCovariance, thrust_segments) == 504);
static_assert(offsetof(TarselTaggedCovariance, solved_width) == 508);
static_assert(offsetof(TarselTaggedCovariance, target_functional) == 512);
static_assert(offsetof(TarselTaggedCovariance, quality_kappa_state) == 520);
static_assert(sizeof(TarselTaggedCovarianceSeries) == 16);

namespace {

// Written into the configuration record for an optional number that has no value, so that an
// explicit 0.0 stays distinct from unset. NaN compares unequal even to itself, so it has to be
// detected with an isnan-style test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Covariance kind tags run from 0 to 5. State rows and tagged covariances reject anything from 6
// up, while events read such a tag as no kind given.
constexpr std::uint8_t kKindCount = 6;

// Keeps the order and any duplicates of the input, and narrows each identifier to the 32 bits the
// record's arrays use.
std::vector<std::int32_t> naif_ids(const std::vector<Body>& bodies) {
  std::vector<std::int32_t> out;
  out.reserve(bodies.size());
  for (const Body& b : bodies) out.push_back(static_cast<std::int32_t>(b.naif_id()));
  return out;
}

// A null pointer becomes an empty string before utf8_lossy is reached, so callers cannot tell
// missing text from empty text. The result is an owned string that does not point into the
// engine's memory.
std::string engine_text(const char* text) { return text == nullptr ? std::string() : tarsel_sys::utf8_lossy(text); }

// The code arrives as a 64-bit signed value so that narrower engine fields widen without wrapping
// before the range test. The test comes before the cast: 2 gives a Frame, while 3 or -1 gives an
// error instead of an enum value with no meaning.
CallResult<Frame> frame_at_most_2(std::int64_t code) {
  if (code < 0 || code > 2) return Err{CallError::local("unknown frame code: " + std::to_string(code))};
  return Frame{static_cast<Frame::Value>(code)};
}

// N is deduced from the array itself, so a destination of another length does not compile.
template <std::size_t N>
std::array<double, N> copy_block(const double (&from)[N]) {
  std::array<double, N> out;
  // Since the parameter is a reference to an array and not a pointer, sizeof gives the full block:
  // 36 doubles copy 288 bytes. That fills every element of the array left uninitialised above.
  std::memcpy(out.data(), from, sizeof from);
  return out;
}

}  // namespace

// Writes the tag and then just the fields belonging to the active alternative; everything else
// stays zero. An alternative without a branch below is described by its tag alone.
TarselUncertaintyMethod MethodSpec::to_c(const UncertaintyMethod& method) {
  TarselUncertaintyMethod out;
  // Has to come before any field is set. It gives padding and the fields of the other methods a
  // fixed value instead of leftover stack bytes.
  std::memset(&out, 0, sizeof out);
  // The position in the variant is sent as the tag, so reordering the alternatives changes what
  // the engine is asked to run. The assertions after this function stop the build if Auto or
  // GaussianMixture moves.
  out.tag = static_cast<std::uint8_t>(method.index());
  if (const auto* m = std::get_if<SigmaPoint>(&method)) {
    out.sigma_n_sigma = m->n_sigma;
    out.sigma_samples_per_plane = m->samples_per_plane;
  } else if (const auto* m = std::get_if<MonteCarlo>(&method)) {
    out.mc_n_samples = m->n_samples;
    // The flag separates a chosen seed of 0 from no seed, since mc_seed holds 0 in both cases.
    out.has_mc_seed = m->seed ? 1 : 0;
    out.mc_seed = m->seed.value_or(0);
  } else if (const auto* m = std::get_if<Auto>(&method)) {
    out.auto_threshold_first = m->threshold_first;
    out.auto_threshold_mixture = m->threshold_mixture;
    out.auto_threshold_ip_skip = m->threshold_ip_skip;
    out.auto_gmm_max_depth = m->gmm_max_depth;
    out.auto_gmm_components_per_split = m->gmm_components_per_split;
  } else if (const auto* m = std::get_if<GaussianMixture>(&method)) {
    // This method has no fields of its own in the record and borrows three of the auto_ ones. The
    // other two auto thresholds stay at zero, so the tag is what tells the two uses apart.
    out.auto_threshold_mixture = m->threshold;
    out.auto_gmm_max_depth = m->max_depth;
    out.auto_gmm_components_per_split = m->components_per_split;
  }
  return out;
}
// The variant's order is the engine's tag order.
static_assert(std::is_same_v<std::variant_alternative_t<TARSEL_UNCERTAINTY_AUTO, UncertaintyMethod>, Auto>);
static_assert(std::is_same_v<std::variant_alternative_t<TARSEL_UNCERTAINTY_GAUSSIAN_MIXTURE, UncertaintyMethod>,
                             GaussianMixture>);

// Gives one record per method in the same order, so results can be matched by index. An empty span
// gives an empty vector.
std::vector<TarselUncertaintyMethod> MethodSpec::list_to_c(std::span<const UncertaintyMethod> methods) {
  std::vector<TarselUncertaintyMethod> out;
  out.reserve(methods.size());
  for (const auto& m : methods) out.push_back(to_c(m));
  return out;
}

// The returned object holds both the C record and the vectors its pointers refer to, so it must
// outlive any use of the record. Moving a std::vector keeps its buffer and the pointers stay good;
// a copied vector gets a new buffer, which the copied record would not point to.
ConvertedPropagationConfig PropagationConfig::to_c() const {
  ConvertedPropagationConfig out;
  // Both identifier vectors are completed before their addresses are taken below. Adding to them
  // afterwards could reallocate and leave the record pointing at freed memory.
  out.excluded_perturbers = naif_ids(excluded_perturbers_naif);
  out.body_filter = naif_ids(body_filter_naif);
  TarselPropagationConfig& r = out.record;
  // Clears just the C record, not the vectors beside it, and must run before the assignments that
  // follow.
  std::memset(&r, 0, sizeof r);
  r.force_model = force_model;
  r.n_excluded_perturbers = out.excluded_perturbers.size();
  // An empty list is sent as null with a count of zero, because data() on an empty vector may
  // return null or some other pointer. The body filter is handled in the same way.
  r.excluded_perturbers = out.excluded_perturbers.empty() ? nullptr : out.excluded_perturbers.data();
  r.uncertainty_method = MethodSpec::to_c(uncertainty_method);
  r.compute_stm = compute_stm ? 1 : 0;
  r.frame = frame.value;
  r.events.close_approaches = close_approaches ? 1 : 0;
  r.events.impacts = impacts ? 1 : 0;
  r.events.atmospheric = atmospheric ? 1 : 0;
  r.events.possible_impacts = possible_impacts ? 1 : 0;
  r.events.shadow_events = shadow_events ? 1 : 0;
  r.events.n_body_filter_naif = out.body_filter.size();
  r.events.body_filter_naif = out.body_filter.empty() ? nullptr : out.body_filter.data();
  r.events.dense_output = dense_output ? 1 : 0;
  r.events.dense_output_cadence_days = dense_output_cadence_days;
  r.diagnostics.sensitivity = sensitivity ? 1 : 0;
  r.diagnostics.nonlinearity = nonlinearity ? 1 : 0;
  r.diagnostics.lyapunov = lyapunov ? 1 : 0;
  r.diagnostics.keyholes = keyholes ? 1 : 0;
  r.diagnostics.bifurcations = bifurcations ? 1 : 0;
  r.diagnostics.sample_stride = sample_stride;
  // The optional thresholds, like dt_initial and dt_min further down, travel as NaN when unset
  // rather than as zero, which could be taken for a real limit.
  r.diagnostics.sensitivity_threshold = sensitivity_threshold.value_or(kNaN);
  r.diagnostics.lyapunov_threshold = lyapunov_threshold.value_or(kNaN);
  r.diagnostics.nonlinearity_threshold = nonlinearity_threshold.value_or(kNaN);
  r.num_threads = num_threads;
  r.integrator = integrator;
  r.epsilon = epsilon;
  r.dt_initial = dt_initial.value_or(kNaN);
  r.dt_min = dt_min.value_or(kNaN);
  r.encounter_timescale_divisor = encounter_timescale_divisor;
  r.max_steps = max_steps;
  r.max_dense_steps = max_dense_steps;
  r.cache_integrator_steps = cache_integrator_steps ? 1 : 0;
  // Unlike the other switches, off is sent as 2 and not as 0. Zero is not written here, so a
  // disabled setting differs from a field that was merely cleared.
  r.origin_switching = origin_switching_enabled ? 1 : 2;
  r.origin_switching_hysteresis = origin_switching_hysteresis;
  r.ephemeris_overlap_policy = static_cast<std::int32_t>(ephemeris_overlap_policy);
  return out;
}

// Runs every check that can fail before building the row, so a caller gets either a complete row
// or the first error found, never a half-filled one.
CallResult<PropagationRow> PropagationRow::from_c(const TarselPropagationRow& r) {
  const auto origin = Body::from_naif_id(r.origin_naif_id);
  if (!origin) {
    return Err{CallError::local("C ABI returned unknown NAIF id for origin: " + std::to_string(r.origin_naif_id))};
  }
  auto frame = frame_at_most_2(r.frame);
  if (!frame) return Err{std::move(frame).error()};
  // The tag is checked even when has_covariance is zero, so a row without a covariance still needs
  // a kind from 0 to 5.
  if (r.resolved_kind >= kKindCount) {
    return Err{CallError::local("C ABI returned unknown covariance kind tag: " + std::to_string(r.resolved_kind))};
  }
  // The variable-length cross terms come as two pointer and count pairs. They are converted
  // together, and a failure there rejects the whole row.
  auto wide = ParamColumn::list_from_c(r.joint.state_param_cross, r.joint.n_state_param_cross,
                                       r.joint.param_pair_cross, r.joint.n_param_pair_cross);
  if (!wide) return Err{std::move(wide).error()};
  PropagationRow out;
  out.epoch_mjd_tdb = r.epoch_mjd_tdb;
  out.state = copy_block(r.state);
  out.origin = *origin;
  out.frame = *frame;
  // The blocks have a fixed size in the record whether or not they were filled, so the flag
  // decides. With a zero flag the member keeps its default state and the block's contents are not
  // passed on as a result.
  if (r.has_covariance != 0) out.covariance = copy_block(r.covariance);
  if (r.has_stm != 0) out.stm = copy_block(r.stm);
  if (r.has_stt != 0) out.stt = copy_block(r.stt);
  out.covariance_kind = r.resolved_kind;
  if (r.joint.has_non_grav_cross != 0) out.non_grav_cross = copy_block(r.joint.non_grav_cross);
  out.wide_cross = std::move(wide.value());
  return out;
}

// Has no error path, unlike the row conversion: an out-of-range tag or identifier leaves its field
// unset, and the event is still delivered.
PropagationEvent PropagationEvent::from_c(const TarselEventRow& r) {
  PropagationEvent e;
  e.event_type = engine_text(r.event_type);
  e.orbit_id = engine_text(r.orbit_id);
  e.object_id = engine_text(r.object_id);
  e.epoch_mjd_tdb = r.epoch_mjd_tdb;
  // A negative identifier means the event names no body. One that is not negative but unknown to
  // Body also leaves the field without a value, whereas an unknown origin in a state row is an
  // error.
  if (r.body_naif_id >= 0) e.body = Body::from_naif_id(r.body_naif_id);
  // Zero is kept as a real count; a negative value leaves the field unset.
  if (r.n_periapses >= 0) e.n_periapses = r.n_periapses;
  // Tags 0 to 5 are stored. A tag such as 6 or 255 leaves the kind unset, so events that carry no
  // kind pass through.
  if (r.previous_kind < kKindCount) e.previous_kind = r.previous_kind;
  if (r.resolved_kind < kKindCount) e.resolved_kind = r.resolved_kind;
  // The measurements from here on are copied as they come, without range checks, so a NaN from the
  // engine reaches the caller.
  e.distance_au = r.distance_au;
  e.distance_km = r.distance_km;
  e.relative_velocity_au_day = r.relative_velocity_au_day;
  e.kappa = r.kappa;
  e.threshold_below = r.threshold_below;
  e.threshold_above = r.threshold_above;
  e.two_body_energy = r.two_body_energy;
  e.jacobi_constant = r.jacobi_constant;
  e.jacobi_constant_sigma = r.jacobi_constant_sigma;
  e.jacobi_constant_l1 = r.jacobi_constant_l1;
  e.jacobi_constant_l2 = r.jacobi_constant_l2;
  e.impact_latitude_deg = r.impact_latitude_deg;
  e.impact_longitude_deg = r.impact_longitude_deg;
  e.impact_altitude_km = r.impact_altitude_km;
  e.shadow_fraction = r.shadow_fraction;
  e.illumination = r.illumination;
  e.relative_x = r.relative_x;
  e.relative_y = r.relative_y;
  e.relative_z = r.relative_z;
  e.relative_vx = r.relative_vx;
  e.relative_vy = r.relative_vy;
  e.relative_vz = r.relative_vz;
  e.effective_radius_au = r.effective_radius_au;
  e.effective_radius_km = r.effective_radius_km;
  e.sigma_distance_au = r.sigma_distance_au;
  e.ip_linear = r.ip_linear;
  e.ip_second_order = r.ip_second_order;
  e.nonlinearity = r.nonlinearity;
  e.ip_agm = r.ip_agm;
  e.ip_mc = r.ip_mc;
  return e;
}

// Splits the engine's one flat component array into a separate list per close-approach epoch,
// checking every slice before reading it. The index i serves just to name the chain in error
// messages.
CallResult<MixtureChain> MixtureChain::from_c(const TarselMixtureChain& c, std::uint64_t i) {
  MixtureChain out;
  out.object_id = engine_text(c.orbit_id);
  const std::uint64_t epochs = c.n_close_approaches;
  // Returning here, before the pointer checks, lets a chain with no close approaches carry null
  // arrays.
  if (epochs == 0) return out;
  const std::string head = "mixture chain " + std::to_string(i) + ": ";
  const auto null_array = [&](const char* name) {
    return CallError::local(head + "null " + name + " with num_ca_epochs = " + std::to_string(epochs));
  };
  if (c.ca_epochs_mjd_tdb == nullptr) return Err{null_array("ca_epochs_mjd_tdb")};
  // The messages say components_per_epoch and components_offset for the fields component_counts
  // and component_offsets, and num_ca_epochs for n_close_approaches. Keep this in mind when
  // searching from an error text.
  if (c.component_counts == nullptr) return Err{null_array("components_per_epoch")};
  if (c.component_offsets == nullptr) return Err{null_array("components_offset")};
  const std::uint64_t total = c.n_components;
  // Null components are accepted when the total is zero. The bounds checks below then force every
  // offset and count to zero, so the null pointer is not dereferenced.
  if (c.components == nullptr && total > 0) {
    return Err{CallError::local(head + "null components with num_components_total = " + std::to_string(total))};
  }
  out.components.reserve(epochs);
  for (std::uint64_t k = 0; k < epochs; ++k) {
    // Epoch k covers components o up to but not including o + p. With a total of 5, offsets 0 and
    // 2 and counts 2 and 3, the first epoch gets components 0 and 1 and the second gets 2, 3 and
    // 4. Slices are checked against the total but not against one another.
    const std::uint64_t o = c.component_offsets[k], p = c.component_counts[k];
    const std::string at = head + "components_offset[" + std::to_string(k) + "] = " + std::to_string(o);
    // An offset equal to the total passes, which allows an empty slice at the end: offset 5 with
    // count 0 out of 5.
    if (o > total) {
      return Err{CallError::local(at + " exceeds num_components_total = " + std::to_string(total))};
    }
    const std::string with = at + " + components_per_epoch[" + std::to_string(k) + "] = " + std::to_string(p);
    // Must precede the sum below, because unsigned addition wraps. With o = 1 and p at the 64-bit
    // maximum, o + p would be 0, pass the next test and send the huge count on to reserve.
    if (p > std::numeric_limits<std::uint64_t>::max() - o) return Err{CallError::local(with + " overflows")};
    if (o + p > total) {
      return Err{CallError::local(with + " exceeds num_components_total = " + std::to_string(total))};
    }
    std::vector<MixtureComponent> mixture;
    // By now p is known to be no larger than the total, so a corrupt count does not drive this
    // allocation.
    mixture.reserve(p);
    for (std::uint64_t m = o; m < o + p; ++m) {
      const TarselMixtureComponent& comp = c.components[m];
      const auto origin = Body::from_naif_id(comp.origin_naif_id);
      if (!origin) {
        return Err{CallError::local("C ABI returned unknown NAIF id for mixture component origin: " +
                                    std::to_string(comp.origin_naif_id))};
      }
      auto frame = frame_at_most_2(comp.frame);
      if (!frame) return Err{std::move(frame).error()};
      // The initialiser is positional, so its order must follow the member order of
      // MixtureComponent: weight, mean, covariance, frame, origin.
      mixture.push_back(MixtureComponent{comp.weight, copy_block(comp.mean), copy_block(comp.covariance), *frame,
                                         *origin});
    }
    out.components.push_back(std::move(mixture));
  }
  // Copies one epoch per inner list, so ca_epochs[k] belongs to components[k] and both have the
  // same length.
  out.ca_epochs.assign(c.ca_epochs_mjd_tdb, c.ca_epochs_mjd_tdb + epochs);
  return out;
}

// Gathers all rows in memory by passing from_c_visiting_rows a visitor that moves each row into a
// local vector. The rows join the result after that call succeeds, since no result object exists
// before then; on error they are dropped.
CallResult<PropagationResult> PropagationResult::from_c(EngineRecord<TarselPropagationResult>& record,
                                                        std::uint64_t n) {
  std::vector<PropagationRow> rows;
  // The row count is used just when the row pointer is set, matching the visiting function, which
  // skips null rows.
  if (record.get()->rows != nullptr) rows.reserve(record.get()->n_rows);
  auto out =
      from_c_visiting_rows(record, n, [&rows](std::uint64_t, PropagationRow& row) { rows.push_back(std::move(row)); });
  if (out) out->rows = std::move(rows);
  return out;
}

// Hands state rows to the visitor one at a time and leaves the result's own rows empty, so a
// caller can process a long run without storing them all. The visitor runs before identifiers,
// events and chains are converted, so a later error can arrive after it has seen every row. On
// error, record has not been moved from.
CallResult<PropagationResult> PropagationResult::from_c_visiting_rows(
    EngineRecord<TarselPropagationResult>& record, std::uint64_t n,
    const std::function<void(std::uint64_t, PropagationRow&)>& visit) {
  const TarselPropagationResult& r = *record.get();
  PropagationResult out;
  if (r.rows != nullptr) {
    for (std::uint64_t i = 0; i < r.n_rows; ++i) {
      // The row lives for one turn of the loop. The visitor may move from it but must not keep a
      // reference to it.
      auto row = PropagationRow::from_c(r.rows[i]);
      if (!row) return Err{std::move(row).error()};
      visit(i, *row);
    }
  }
  // The engine writes one identifier per state row; reading a count of
  // orbits instead would run past the array when an orbit stopped early.
  if (r.object_ids != nullptr) {
    out.object_ids.reserve(r.n_rows);
    for (std::uint64_t i = 0; i < r.n_rows; ++i) out.object_ids.push_back(engine_text(r.object_ids[i]));
  }
  if (r.events != nullptr) {
    out.events.reserve(r.n_events);
    for (std::uint64_t i = 0; i < r.n_events; ++i) out.events.push_back(PropagationEvent::from_c(r.events[i]));
  }
  // Stays zero both for a null mixture array and for one of length zero, so the two are treated
  // alike below.
  std::uint64_t chains = 0;
  if (r.mixtures != nullptr) {
    out.chains.reserve(r.n_mixtures);
    for (std::uint64_t i = 0; i < r.n_mixtures; ++i) {
      auto chain = MixtureChain::from_c(r.mixtures[i], i);
      if (!chain) return Err{std::move(chain).error()};
      out.chains.push_back(std::move(chain.value()));
    }
    chains = r.n_mixtures;
  }
  // Keeps chains indexable by input orbit. For n = 3, no chains become three empty ones, three are
  // kept as they are, and two are an error because they could not be matched to their orbits.
  if (chains == 0) {
    out.chains.assign(n, MixtureChain{});
  } else if (chains != n) {
    return Err{CallError::local("C ABI returned " + std::to_string(chains) + " mixture chains for " +
                                std::to_string(n) +
                                " input orbits; the contract is one chain per orbit, or none at all when the run "
                                "produced no sensitivity data")};
  }
  // Ownership moves last, after every read through r and every early return. From here the result
  // holds the engine's record, and the caller's wrapper has been moved from.
  out.record_ = std::make_unique<EngineRecord<TarselPropagationResult>>(std::move(record));
  return out;
}

// Checks origin, frame and the three tags before copying anything, and reports the first one that
// fails.
CallResult<TaggedCovariance> TaggedCovariance::from_c(const TarselTaggedCovariance& r) {
  const auto origin = Body::from_naif_id(r.origin_naif_id);
  if (!origin) {
    return Err{CallError::local("C ABI returned unknown NAIF id for tagged-covariance origin: " +
                                std::to_string(r.origin_naif_id))};
  }
  auto frame = frame_at_most_2(r.frame);
  if (!frame) return Err{std::move(frame).error()};
  // Quality tags run from 0 to 3. The tag must be valid here because it later selects which number
  // is stored as quality_value.
  if (r.quality > 3) {
    return Err{CallError::local("C ABI returned unknown covariance quality tag: " + std::to_string(r.quality))};
  }
  if (r.target_functional > 1) {
    return Err{CallError::local("C ABI returned unknown target functional tag: " +
                                std::to_string(r.target_functional))};
  }
  if (r.kind >= kKindCount) {
    return Err{CallError::local("C ABI returned unknown covariance kind tag: " + std::to_string(r.kind))};
  }
  TaggedCovariance out;
  out.epoch_mjd_tdb = r.epoch_mjd_tdb;
  out.state = copy_block(r.state);
  out.matrix = copy_block(r.covariance);
  out.kind = r.kind;
  // As with the seed going in, the flag and not the value says whether there is one, so a seed of
  // 0 survives. The two mean shifts follow the same pattern.
  if (r.has_mc_seed != 0) out.mc_seed = r.mc_seed;
  if (r.has_mean_shift_prop != 0) out.mean_shift_prop = copy_block(r.mean_shift_prop);
  if (r.has_mean_shift_input != 0) out.mean_shift_input = copy_block(r.mean_shift_input);
  out.quality = r.quality;
  // One field serves two measures: tags 1 and 2 store quality_min_eig, tag 3 stores
  // quality_kappa_state, and tag 0 leaves the value at its default. Readers need to look at
  // quality before interpreting the number.
  if (r.quality == 1 || r.quality == 2) out.quality_value = r.quality_min_eig;
  if (r.quality == 3) out.quality_value = r.quality_kappa_state;
  out.frame = *frame;
  out.origin = *origin;
  out.non_grav = {r.solves_a1 != 0, r.solves_a2 != 0, r.solves_a3 != 0};
  out.thrust_segments = static_cast<std::uint32_t>(r.thrust_segments);
  out.solved_width = static_cast<std::uint32_t>(r.solved_width);
  out.target_functional = r.target_functional;
  return out;
}

// Null rows give an empty list and no error, whatever the count says. Otherwise the order is kept,
// and one bad row fails the whole series, so a shortened list is not returned.
CallResult<std::vector<TaggedCovariance>> TaggedCovariance::list_from_c(const TarselTaggedCovarianceSeries& series) {
  std::vector<TaggedCovariance> out;
  if (series.rows == nullptr) return out;
  out.reserve(series.n_rows);
  for (std::uint64_t i = 0; i < series.n_rows; ++i) {
    auto row = from_c(series.rows[i]);
    if (!row) return Err{std::move(row).error()};
    out.push_back(std::move(row.value()));
  }
  return out;
}

}  // namespace tarsel
