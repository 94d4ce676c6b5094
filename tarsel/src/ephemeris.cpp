/*
 * Converts between the library's own value types and the engine's C records for ephemerides, body
 * states, observers and built systems, and makes the engine calls that describe a system and fetch
 * states and observers. Outgoing data passes through the to_c functions, which zero a record
 * before filling it; incoming data is copied out by the from_c and list_from_c functions, so the
 * engine's memory can be released straight afterwards. EphemerisConfig::to_c clears the events and
 * diagnostics blocks without looking at them, so a caller has to run check_unused first to have
 * modified settings refused instead of dropped.
 */
#include "tarsel/ephemeris.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselEphemerisConfig) == 320);
// The propagation record fills bytes 0 to 295, the three ephemeris fields follow, and the single
// byte at 312 is padded out to the full 320.
static_assert(offsetof(TarselEphemerisConfig, propagation) == 0);
static_assert(offsetof(TarselEphemerisConfig, max_light_time_iterations) == 296);
static_assert(offsetof(TarselEphemerisConfig, light_time_tolerance_days) == 304);
static_assert(offsetof(TarselEphemerisConfig, compute_diagnostics) == 312);
static_assert(sizeof(TarselEventsConfig) == 40);
static_assert(sizeof(TarselDiagnosticsConfig) == 40);
// Events cover bytes 120 to 159 and diagnostics 160 to 199. EphemerisConfig::to_c blanks exactly
// these two ranges, so their place and size decide what reaches the engine.
static_assert(offsetof(TarselPropagationConfig, events) == 120);
static_assert(offsetof(TarselPropagationConfig, diagnostics) == 160);

// The 4-byte code is followed by 4 bytes of padding before the double at 8, and the origin id at
// 72 by 4 more up to 80.
static_assert(sizeof(TarselObserverState) == 80);
static_assert(offsetof(TarselObserverState, obs_code) == 0);
static_assert(offsetof(TarselObserverState, epoch_mjd_tdb) == 8);
static_assert(offsetof(TarselObserverState, state) == 16);
static_assert(offsetof(TarselObserverState, state) + 3 * sizeof(double) == 40);  // velocity
static_assert(offsetof(TarselObserverState, observing_night) == 64);
static_assert(offsetof(TarselObserverState, frame) == 68);
static_assert(offsetof(TarselObserverState, origin_naif_id) == 72);
static_assert(sizeof(TarselObserverResult) == 16);
static_assert(offsetof(TarselObserverResult, n_rows) == 8);

// The epoch is the double before offset 8; six state doubles then run from 8 to 56, and two 4-byte
// codes complete the 64 bytes.
static_assert(sizeof(TarselBodyState) == 64);
static_assert(offsetof(TarselBodyState, state) == 8);
static_assert(offsetof(TarselBodyState, frame) == 56);
static_assert(offsetof(TarselBodyState, origin_naif_id) == 60);
static_assert(sizeof(TarselStateResult) == 16);
static_assert(offsetof(TarselStateResult, n_rows) == 8);

// Three pairs of pointer and count, 16 bytes each. A swapped pair would still compile where the
// types agree, which is why each member is pinned.
static_assert(sizeof(TarselEphemerisResult) == 48);
static_assert(offsetof(TarselEphemerisResult, n_entries) == 8);
static_assert(offsetof(TarselEphemerisResult, sensitivities) == 16);
static_assert(offsetof(TarselEphemerisResult, n_sensitivities) == 24);
static_assert(offsetof(TarselEphemerisResult, warnings) == 32);
static_assert(offsetof(TarselEphemerisResult, n_warnings) == 40);
static_assert(sizeof(TarselEphemerisRow) == 800);
static_assert(offsetof(TarselEphemerisRow, epoch_mjd_tdb) == 8);
static_assert(offsetof(TarselEphemerisRow, ra) == 16);
// Eighteen doubles run without a gap from ra to sky_rate: the last starts at 16 + 17 * 8 = 152 and
// ends at 160, where obs_code begins.
static_assert(offsetof(TarselEphemerisRow, sky_rate) == 16 + 17 * sizeof(double));
static_assert(offsetof(TarselEphemerisRow, obs_code) == 160);
static_assert(offsetof(TarselEphemerisRow, has_covariance) == 164);
// Each covariance is 36 doubles, or 288 bytes: 168 + 288 = 456 for the first and 512 + 288 = 800,
// the end of the row, for the second.
static_assert(offsetof(TarselEphemerisRow, covariance) == 168);
static_assert(offsetof(TarselEphemerisRow, aberrated_state) == 456);
static_assert(offsetof(TarselEphemerisRow, has_aberrated_covariance) == 504);
static_assert(offsetof(TarselEphemerisRow, aberrated_covariance) == 512);
static_assert(sizeof(TarselEphemerisSensitivity) == 80);
static_assert(offsetof(TarselEphemerisSensitivity, object_id) == 8);
static_assert(offsetof(TarselEphemerisSensitivity, obs_code) == 16);
static_assert(offsetof(TarselEphemerisSensitivity, epoch_mjd_tdb) == 24);
static_assert(offsetof(TarselEphemerisSensitivity, n_params) == 32);
static_assert(offsetof(TarselEphemerisSensitivity, jacobian) == 40);
static_assert(offsetof(TarselEphemerisSensitivity, n_jacobian) == 48);
static_assert(offsetof(TarselEphemerisSensitivity, hessian) == 56);
static_assert(offsetof(TarselEphemerisSensitivity, n_hessian) == 64);
static_assert(offsetof(TarselEphemerisSensitivity, frame) == 72);
static_assert(offsetof(TarselEphemerisSensitivity, origin) == 76);

static_assert(sizeof(TarselBuiltSystemDescription) == 56);
static_assert(offsetof(TarselBuiltSystemDescription, frame) == 4);
static_assert(offsetof(TarselBuiltSystemDescription, encounter_timescale_divisor) == 8);
// The three flags are single bytes at 16, 17 and 18, with padding up to the pointer at 24.
static_assert(offsetof(TarselBuiltSystemDescription, relativistic) == 16);
static_assert(offsetof(TarselBuiltSystemDescription, asteroids) == 17);
static_assert(offsetof(TarselBuiltSystemDescription, has_bpc) == 18);
static_assert(offsetof(TarselBuiltSystemDescription, perturber_origins) == 24);
static_assert(offsetof(TarselBuiltSystemDescription, n_perturber_origins) == 32);
static_assert(offsetof(TarselBuiltSystemDescription, kernels) == 40);
static_assert(offsetof(TarselBuiltSystemDescription, n_kernels) == 48);
static_assert(sizeof(TarselKernelRecord) == 40);
static_assert(offsetof(TarselKernelRecord, provenance) == 4);
static_assert(offsetof(TarselKernelRecord, path) == 8);
static_assert(offsetof(TarselKernelRecord, sha256) == 16);
static_assert(offsetof(TarselKernelRecord, bytes) == 24);
static_assert(offsetof(TarselKernelRecord, name) == 32);

namespace {

// Null becomes an empty string, so the result no longer tells null from "". Where that difference
// matters, as for object_id, the caller tests the pointer itself.
std::string engine_text(const char* text) { return text == nullptr ? std::string() : tarsel_sys::utf8_lossy(text); }

// The bytes before the first NUL of a 4-byte code field, all four when none
// is NUL.
std::string code_text(const char (&code)[4]) {
  // strnlen stops at the field's size, since a full code such as "I41X" has no terminator and a
  // plain C-string read would run on into the next field.
  return tarsel_sys::utf8_lossy(std::string_view(code, ::strnlen(code, sizeof code)));
}

// Copies N doubles bit for bit, NaNs included. The source must hold at least N of them and must
// not be null; the callers pass arrays that lie inside a record.
template <std::size_t N>
std::array<double, N> copy_block(const double* from) {
  std::array<double, N> out;
  std::memcpy(out.data(), from, sizeof(double) * N);
  return out;
}

// A null array reads as empty whatever its count says, so a count of 54 beside a null pointer
// yields no values.
std::vector<double> copy_values(const double* from, std::size_t count) {
  if (from == nullptr) return {};
  return std::vector<double>(from, from + count);
}

// Releases an engine result that a successful call filled, however the
// conversion after it ends.
template <class Record>
class FreeAtExit {
 public:
  using FreeFn = void (*)(Record*);
  // Keeps only the pointer, so the record has to outlive the guard. Declaring the guard after the
  // record in the same scope ensures this.
  FreeAtExit(Record* record, FreeFn free) : record_(record), free_(free) {}
  // A copy would release the same record a second time.
  FreeAtExit(const FreeAtExit&) = delete;
  FreeAtExit& operator=(const FreeAtExit&) = delete;
  ~FreeAtExit() {
    tarsel_sys::EngineApi::ensure_loaded();
    free_(record_);
  }

 private:
  Record* record_;
  FreeFn free_;
};

// The engine wants a valid array even when it holds nothing.
template <class T>
const T* non_null(const std::vector<T>& values) {
  // One value-initialised element per type, there only to give the call an address. The count
  // passed beside it is zero.
  static const T none{};
  return values.empty() ? &none : values.data();
}

}  // namespace

// Refuses settings that EphemerisConfig::to_c would blank. Events are tested before diagnostics,
// so a config that changes both gets the events message alone. Unmodified means all five detectors
// on, so a plain PropagationConfig{}, whose detectors are off, is refused as well.
CallResult<Unit> EphemerisConfig::check_unused(const PropagationConfig& c) {
  // The cadence compares exactly, and a NaN differs from it.
  const bool events_modified = !c.close_approaches || !c.impacts || !c.atmospheric || !c.possible_impacts ||
                               !c.shadow_events || c.dense_output || !c.body_filter_naif.empty() ||
                               !(c.dense_output_cadence_days == kDefaultDenseOutputCadenceDays);
  if (events_modified) {
    return Err{CallError::local(
        "ephemeris config: propagation.events was modified, but ephemeris generation runs with event detection "
        "disabled and EphemerisResult carries no events \u2014 the request could only be dropped. Leave "
        "propagation.events at its default and call propagate() when you need event detection.")};
  }
  // A threshold counts as modified as soon as it is set, whatever its value: 0.0 and NaN are
  // refused like any other number.
  const bool diagnostics_modified = c.sensitivity || c.nonlinearity || c.lyapunov || c.keyholes || c.bifurcations ||
                                    c.sample_stride != 0 || c.sensitivity_threshold.has_value() ||
                                    c.lyapunov_threshold.has_value() || c.nonlinearity_threshold.has_value();
  if (diagnostics_modified) {
    return Err{CallError::local(
        "ephemeris config: propagation.diagnostics was modified, but ephemeris generation produces no diagnostics "
        "timeseries \u2014 the request could only be dropped. Leave propagation.diagnostics at its default and call "
        "propagate() when you need per-trajectory diagnostics.")};
  }
  return Unit{};
}

// Builds the engine record together with the vector it points into. The two have to travel as one
// value, because the record merely borrows the excluded-perturber array.
ConvertedEphemerisConfig EphemerisConfig::to_c() const {
  ConvertedPropagationConfig p = propagation.to_c();
  ConvertedEphemerisConfig out;
  TarselEphemerisConfig& r = out.record;
  // Clears the padding as well as the fields, so that equal configurations can be compared byte by
  // byte.
  std::memset(&r, 0, sizeof r);
  out.excluded_perturbers = std::move(p.excluded_perturbers);
  r.propagation = p.record;
  // The record's pointer came from the local p, so it is set again from the vector that the result
  // owns. With no exclusions it is null. Moving the result keeps it valid, since a moved vector
  // hands over its buffer.
  r.propagation.excluded_perturbers = out.excluded_perturbers.empty() ? nullptr : out.excluded_perturbers.data();
  // Both blocks are blanked after the propagation record is copied in; done earlier, the copy
  // would bring the settings back. The engine refuses an ephemeris request whose event detectors
  // are on.
  std::memset(&r.propagation.events, 0, sizeof r.propagation.events);
  std::memset(&r.propagation.diagnostics, 0, sizeof r.propagation.diagnostics);
  r.max_light_time_iterations = max_light_time_iterations;
  r.light_time_tolerance_days = light_time_tolerance_days;
  r.compute_diagnostics = compute_diagnostics ? 1 : 0;
  return out;
}

// Checks the code, then the epoch, and fills the record only when both are good, so the first
// problem found is the one reported.
CallResult<TarselObserverState> ObservatoryEpoch::to_c(const ObserverState& s) {
  // The limit is in bytes, not characters: the 4-byte field must keep one byte for the terminating
  // NUL. "I41" fits, while two accented letters of two bytes each make 4 and are refused.
  if (s.obs_code.size() >= 4) {
    return Err{CallError::local("observatory code \"" + s.obs_code +
                                "\" is longer than 3 bytes; 4-character MPC codes are not yet supported by the "
                                "engine's observatory registry")};
  }
  // The engine reads the field up to its first NUL: a code holding one would
  // be taken as another, shorter code.
  if (s.obs_code.find('\0') != std::string::npos) return Err{CallError::local("observatory code has NUL byte")};
  const auto epoch = to_mjd_tdb(s.epoch.scale, s.epoch.mjd);
  if (!epoch) return Err{epoch.error()};
  TarselObserverState out;
  // The zeroes also supply the code's terminator: "X5" is stored as 'X', '5', NUL, NUL.
  std::memset(&out, 0, sizeof out);
  std::memcpy(out.obs_code, s.obs_code.data(), s.obs_code.size());
  out.epoch_mjd_tdb = epoch.value();
  // The record keeps position in state[0..2] and velocity in state[3..5]; list_from_c splits them
  // the same way.
  std::memcpy(out.state, s.position.data(), sizeof(double) * 3);
  std::memcpy(out.state + 3, s.velocity.data(), sizeof(double) * 3);
  out.observing_night = s.observing_night;
  out.frame = s.frame;
  out.origin_naif_id = static_cast<std::int32_t>(s.origin.naif_id());
  return out;
}

// All or nothing: the first state that fails ends the conversion with its error, and the rows
// built so far are discarded. On success the rows keep the order of the input.
CallResult<std::vector<TarselObserverState>> ObservatoryEpochs::to_c(std::span<const ObserverState> states) {
  std::vector<TarselObserverState> out;
  out.reserve(states.size());
  for (const ObserverState& s : states) {
    auto row = ObservatoryEpoch::to_c(s);
    if (!row) return Err{std::move(row).error()};
    out.push_back(row.value());
  }
  return out;
}

// Copies the rows into owned values. A null array gives an empty list whatever the count, and one
// bad row fails the whole list.
CallResult<std::vector<ObserverState>> ObserverState::list_from_c(const TarselObserverState* rows,
                                                                  std::uint64_t count) {
  std::vector<ObserverState> out;
  if (rows == nullptr) return out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TarselObserverState& r = rows[i];
    // The frame is checked before the origin, so a row with both wrong reports its frame.
    // BodyState::list_from_c checks in the opposite order, and the tests hold both to it.
    const auto frame = Frame::from_code(r.frame);
    if (!frame) return Err{frame.error()};
    const auto origin = Body::from_naif_id(r.origin_naif_id);
    if (!origin) {
      return Err{
          CallError::local("libtarsel returned an unknown origin NAIF id: " + std::to_string(r.origin_naif_id))};
    }
    ObserverState s;
    s.obs_code = code_text(r.obs_code);
    s.epoch = Epoch{r.epoch_mjd_tdb, TimeScale::Tdb};
    s.origin = *origin;
    std::memcpy(s.position.data(), r.state, sizeof(double) * 3);
    std::memcpy(s.velocity.data(), r.state + 3, sizeof(double) * 3);
    // The frame goes through Frame::from_code to be validated, but is kept here as the plain code.
    s.frame = frame->value;
    s.observing_night = r.observing_night;
    out.push_back(std::move(s));
  }
  return out;
}

// Like ObserverState::list_from_c, except that the origin is checked first and its message is
// worded differently.
CallResult<std::vector<BodyState>> BodyState::list_from_c(const TarselBodyState* rows, std::uint64_t count) {
  std::vector<BodyState> out;
  if (rows == nullptr) return out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TarselBodyState& r = rows[i];
    const auto origin = Body::from_naif_id(r.origin_naif_id);
    if (!origin) {
      return Err{CallError::local("C ABI returned unknown NAIF id for origin: " + std::to_string(r.origin_naif_id))};
    }
    const auto frame = Frame::from_code(r.frame);
    if (!frame) return Err{frame.error()};
    BodyState s;
    s.epoch = Epoch{r.epoch_mjd_tdb, TimeScale::Tdb};
    s.origin = *origin;
    s.elements = copy_block<6>(r.state);
    s.frame = *frame;
    out.push_back(s);
  }
  return out;
}

// Has no error path: no field here is checked against a list of known codes. A null orbit id
// becomes an empty string, and a null array an empty list.
std::vector<EphemerisRow> EphemerisRow::from_c(const TarselEphemerisRow* rows, std::uint64_t count) {
  std::vector<EphemerisRow> out;
  if (rows == nullptr) return out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TarselEphemerisRow& r = rows[i];
    EphemerisRow e;
    e.orbit_id = engine_text(r.orbit_id);
    e.epoch = Epoch{r.epoch_mjd_tdb, TimeScale::Tdb};
    e.ra = r.ra;
    e.dec = r.dec;
    e.rho = r.rho;
    e.vrho = r.vrho;
    e.vra = r.vra;
    e.vdec = r.vdec;
    e.light_time = r.light_time;
    e.phase_angle = r.phase_angle;
    e.elongation = r.elongation;
    e.heliocentric_distance = r.heliocentric_distance;
    e.mag = r.mag;
    e.mag_sigma = r.mag_sigma;
    e.zenith_angle = r.zenith_angle;
    e.azimuth = r.azimuth;
    e.hour_angle = r.hour_angle;
    e.lunar_elongation = r.lunar_elongation;
    e.position_angle = r.position_angle;
    e.sky_rate = r.sky_rate;
    e.obs_code = code_text(r.obs_code);
    // The matrix is copied only when its flag is non-zero; otherwise the optional stays empty and
    // whatever the engine left in the block is ignored. The aberrated state has no such flag and
    // is copied for every row.
    if (r.has_covariance != 0) e.covariance = copy_block<36>(r.covariance);
    e.aberrated_state = copy_block<6>(r.aberrated_state);
    if (r.has_aberrated_covariance != 0) e.aberrated_covariance = copy_block<36>(r.aberrated_covariance);
    out.push_back(std::move(e));
  }
  return out;
}

// Takes the record by value and so owns it: the engine's memory is released when the parameter is
// destroyed, by which time every string and array has been copied.
EphemerisResult EphemerisResult::from_c(EngineRecord<TarselEphemerisResult> record) {
  const TarselEphemerisResult& c = *record.get();
  EphemerisResult out;
  out.rows = EphemerisRow::from_c(c.entries, c.n_entries);
  if (c.sensitivities != nullptr) {
    out.sensitivity.reserve(c.n_sensitivities);
    for (std::size_t i = 0; i < c.n_sensitivities; ++i) {
      const TarselEphemerisSensitivity& s = c.sensitivities[i];
      EphemerisSensitivityRow row;
      row.orbit_id = engine_text(s.orbit_id);
      // Null means that there is no object id, while an empty string is kept as an id that is
      // present and empty.
      if (s.object_id != nullptr) row.object_id = tarsel_sys::utf8_lossy(s.object_id);
      row.obs_code = code_text(s.obs_code);
      row.epoch_mjd_tdb = s.epoch_mjd_tdb;
      row.n_params = s.n_params;
      // The lengths come from the record's own counts and are not checked against n_params.
      row.jacobian = copy_values(s.jacobian, s.n_jacobian);
      row.hessian = copy_values(s.hessian, s.n_hessian);
      // Frame and origin are passed on as raw codes without validation, so an unknown one does not
      // fail the result.
      row.engine_codes = {s.frame, s.origin};
      out.sensitivity.push_back(std::move(row));
    }
  }
  if (c.warnings != nullptr) {
    out.warnings.reserve(c.n_warnings);
    // A null warning becomes an empty string rather than being skipped, so the list keeps the
    // engine's count and order.
    for (std::size_t i = 0; i < c.n_warnings; ++i) out.warnings.push_back(engine_text(c.warnings[i]));
  }
  // The record goes with `record` here, after the last read of it.
  return out;
}

// Validates in a fixed order: tier, then frame, then the kernels one by one. The first failure is
// returned and nothing of the partly built description survives.
CallResult<BuiltSystemDescription> BuiltSystemDescription::from_c(const TarselBuiltSystemDescription& r) {
  // Compared unsigned: a negative code is as unknown as a large one.
  if (static_cast<std::uint32_t>(r.force_model) >= 3) {
    return Err{CallError::local("unknown force-model tier code " + std::to_string(r.force_model))};
  }
  const auto frame = Frame::from_code(r.frame);
  if (!frame) return Err{frame.error()};
  BuiltSystemDescription out;
  out.force_model = r.force_model;
  out.frame = *frame;
  out.encounter_timescale_divisor = r.encounter_timescale_divisor;
  // Either a null pointer or a zero count means no perturbers; the pointer is not read in either
  // case.
  if (r.perturber_origins != nullptr && r.n_perturber_origins != 0) {
    out.perturber_origins.assign(r.perturber_origins, r.perturber_origins + r.n_perturber_origins);
  }
  if (r.kernels != nullptr && r.n_kernels != 0) {
    out.kernels.reserve(r.n_kernels);
    for (std::size_t i = 0; i < r.n_kernels; ++i) {
      const TarselKernelRecord& k = r.kernels[i];
      // Has to come before the cast to KernelKind, which accepts any number; only tags 0 to 4 get
      // through.
      if (static_cast<std::uint32_t>(k.kind) >= 5) {
        return Err{CallError::local("unknown kernel kind tag " + std::to_string(k.kind))};
      }
      KernelRecord record;
      record.kind = static_cast<KernelKind>(k.kind);
      // Provenance decides which strings must be present: a file needs path and sha256, a built-in
      // table its name. An in-memory kernel's strings are ignored even when set.
      switch (k.provenance) {
        case TARSEL_KERNEL_PROVENANCE_FILE:
          if (k.path == nullptr) return Err{CallError::local("FILE kernel record has a null path")};
          if (k.sha256 == nullptr) return Err{CallError::local("FILE kernel record has a null sha256")};
          record.provenance = FileKernel{tarsel_sys::utf8_lossy(k.path), tarsel_sys::utf8_lossy(k.sha256), k.bytes};
          break;
        case TARSEL_KERNEL_PROVENANCE_IN_MEMORY:
          record.provenance = InMemoryKernel{};
          break;
        case TARSEL_KERNEL_PROVENANCE_BUILT_IN:
          if (k.name == nullptr) return Err{CallError::local("BUILT_IN kernel record has a null name")};
          record.provenance = BuiltInKernel{tarsel_sys::utf8_lossy(k.name)};
          break;
        default:
          return Err{CallError::local("unknown kernel provenance tag " + std::to_string(k.provenance))};
      }
      out.kernels.push_back(std::move(record));
    }
  }
  // Any non-zero byte counts as true.
  out.relativistic = r.relativistic != 0;
  out.asteroids = r.asteroids != 0;
  out.has_bpc = r.has_bpc != 0;
  return out;
}

namespace BuiltSystem {

// Asks the engine for a description and returns an owned copy, so the result stays usable after
// the system is freed.
CallResult<BuiltSystemDescription> describe(const TarselBuiltSystem* system) {
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselBuiltSystemDescription record;
  std::memset(&record, 0, sizeof record);
  const std::int32_t status = api.tarsel_builtsystem_describe(system, &record);
  // A failed call returns before the guard exists, so the release function runs only on a record
  // that the engine has filled.
  if (status != 0) return Err{CallError::from_last_error(status)};
  // The guard is destroyed after the return value has been built, so from_c still reads live
  // memory and the record is released even when from_c refuses it.
  const FreeAtExit<TarselBuiltSystemDescription> release(&record, api.tarsel_builtsystem_description_free);
  return BuiltSystemDescription::from_c(record);
}

}  // namespace BuiltSystem

namespace Context {

// Returns one state per epoch, in the order asked for. Epochs are converted to TDB first, so a bad
// one ends the call before the engine is reached. An engine refusal keeps its status and text,
// while a refusal by list_from_c carries the local code.
CallResult<std::vector<BodyState>> get_states(const TarselContext* context, Body target, Body center,
                                              std::span<const Epoch> epochs, std::int32_t frame) {
  auto tdb = EpochsToTdb::collect(epochs);
  if (!tdb) return Err{std::move(tdb).error()};
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselStateResult result;
  std::memset(&result, 0, sizeof result);
  // With no epochs the engine still gets a non-null pointer, with a count of zero.
  const std::int32_t status =
      api.tarsel_get_states(context, static_cast<std::int32_t>(target.naif_id()),
                            static_cast<std::int32_t>(center.naif_id()), non_null(tdb.value()), tdb->size(), frame,
                            &result);
  if (status != 0) return Err{CallError::from_last_error(status)};
  const FreeAtExit<TarselStateResult> release(&result, api.tarsel_state_result_free);
  return BodyState::list_from_c(result.rows, result.n_rows);
}

// Returns a row for each pair of code and epoch, all epochs of one code before the next code.
CallResult<std::vector<ObserverState>> get_observers(const TarselContext* context,
                                                     std::span<const std::string> codes,
                                                     std::span<const Epoch> epochs, std::int32_t frame, Body origin) {
  std::vector<const char*> pointers;
  pointers.reserve(codes.size());
  for (const std::string& code : codes) {
    // The engine receives C strings, so a code holding a NUL would be cut short and looked up as
    // another. Length is not limited here, unlike in ObservatoryEpoch::to_c.
    if (code.find('\0') != std::string::npos) return Err{CallError::local("observatory code has NUL byte")};
    // The pointers borrow from the strings in codes, which must stay unchanged until the engine
    // call returns.
    pointers.push_back(code.c_str());
  }
  auto tdb = EpochsToTdb::collect(epochs);
  if (!tdb) return Err{std::move(tdb).error()};
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselObserverResult result;
  std::memset(&result, 0, sizeof result);
  const std::int32_t status =
      api.tarsel_get_observers(context, non_null(pointers), pointers.size(), non_null(tdb.value()), tdb->size(),
                               frame, static_cast<std::int32_t>(origin.naif_id()), &result);
  if (status != 0) return Err{CallError::from_last_error(status)};
  const FreeAtExit<TarselObserverResult> release(&result, api.tarsel_observer_result_free);
  return ObserverState::list_from_c(result.rows, result.n_rows);
}

}  // namespace Context

}  // namespace tarsel
