/*
 * Converts orbits and states between the C++ values and the engine's fixed-layout C records, in
 * both directions. Going out, Orbit::to_c_into checks the photometry, copies ids and lists into an
 * OrbitStorage and then points the record into that storage, so a record is usable only while its
 * storage lives. Coming back, checked_codes vets the integer codes before StateRecord::from_c
 * casts them to enums, and the results own their data. The walk classes convert one element per
 * call and the list functions drive them, giving up at the first failure and returning no partial
 * list.
 */
#include "tarsel/orbit.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselState) == 512);
static_assert(offsetof(TarselState, epoch_mjd_tdb) == 0);
static_assert(offsetof(TarselState, elements) == 8);
// Six doubles from offset 8 end at 56, and the 36 covariance doubles from there end at 344, where
// the flag sits.
static_assert(offsetof(TarselState, covariance) == 56);
static_assert(offsetof(TarselState, has_covariance) == 344);
static_assert(offsetof(TarselState, representation) == 348);
static_assert(offsetof(TarselState, frame) == 352);
static_assert(offsetof(TarselState, origin) == 356);
static_assert(offsetof(TarselState, has_non_grav_cross) == 360);
// Padding after the flag at 360 puts the array at 368, and its 18 doubles (144 bytes) end exactly
// at 512, the size of the state.
static_assert(offsetof(TarselState, non_grav_cross) == 368);
static_assert(sizeof(TarselOrbit) == 912);
// The state is embedded at the start of the orbit, so the orbit's own fields begin at 512.
static_assert(offsetof(TarselOrbit, orbit_id) == 512);
static_assert(offsetof(TarselOrbit, object_id) == 520);
static_assert(offsetof(TarselOrbit, a1) == 528);
static_assert(offsetof(TarselOrbit, ng_k) == 584);
static_assert(offsetof(TarselOrbit, non_grav_dt) == 592);
static_assert(offsetof(TarselOrbit, non_grav_dt_variance) == 600);
static_assert(offsetof(TarselOrbit, has_non_grav_cov) == 608);
static_assert(offsetof(TarselOrbit, non_grav_cov) == 616);
static_assert(offsetof(TarselOrbit, phot_system) == 688);
static_assert(offsetof(TarselOrbit, phot_h) == 696);
static_assert(offsetof(TarselOrbit, phot_slope1) == 704);
static_assert(offsetof(TarselOrbit, phot_slope2) == 712);
static_assert(offsetof(TarselOrbit, thrust_arcs) == 720);
static_assert(offsetof(TarselOrbit, n_thrust_arcs) == 728);
static_assert(offsetof(TarselOrbit, dv_corrections) == 736);
static_assert(offsetof(TarselOrbit, n_dv_corrections) == 744);
static_assert(offsetof(TarselOrbit, correction_covariances) == 752);
static_assert(offsetof(TarselOrbit, n_correction_covariances) == 760);
static_assert(offsetof(TarselOrbit, has_srp) == 768);
static_assert(offsetof(TarselOrbit, srp_amrat) == 776);
static_assert(offsetof(TarselOrbit, srp_cr) == 784);
static_assert(offsetof(TarselOrbit, srp_amrat_variance) == 792);
static_assert(offsetof(TarselOrbit, state_param_cross) == 800);
static_assert(offsetof(TarselOrbit, n_state_param_cross) == 808);
static_assert(offsetof(TarselOrbit, param_pair_cross) == 816);
static_assert(offsetof(TarselOrbit, n_param_pair_cross) == 824);
static_assert(offsetof(TarselOrbit, has_phot_covariance) == 832);
static_assert(offsetof(TarselOrbit, phot_covariance) == 840);
static_assert(sizeof(TarselThrustArc) == 104);
static_assert(offsetof(TarselThrustArc, isp_s) == 32);
static_assert(offsetof(TarselThrustArc, steering_law) == 40);
static_assert(offsetof(TarselThrustArc, alpha_rad) == 48);
static_assert(offsetof(TarselThrustArc, beta_rad) == 56);
static_assert(offsetof(TarselThrustArc, direction) == 64);
static_assert(offsetof(TarselThrustArc, sharpness) == 88);
// The four-byte body id at 96 leaves four bytes of tail padding before 104, one reason arc_to_c
// clears the whole struct.
static_assert(offsetof(TarselThrustArc, central_body) == 96);
static_assert(sizeof(TarselOrbitBatch) == 32);
static_assert(offsetof(TarselOrbitBatch, orbit_ids) == 8);
static_assert(offsetof(TarselOrbitBatch, object_ids) == 16);
static_assert(offsetof(TarselOrbitBatch, count) == 24);

namespace {

// Stands for an absent double in outgoing records, where zero could be a real value; the reading
// side tests with isfinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Indexed like the rows and columns of the photometric covariance, so the order must match that
// matrix.
constexpr const char* kPhotNames[3] = {"H", "slope1", "slope2"};
constexpr const char* kEnDash = "\xE2\x80\x93";

std::string phot_pair(std::size_t i, std::size_t j) {
  return std::string(kPhotNames[i]) + kEnDash + kPhotNames[j];
}

// Runs two passes, finiteness and then symmetry. The order matters because a comparison with NaN
// is false, so the symmetry test alone would let a NaN through. Entries are visited row by row and
// the first bad one is named.
std::optional<CallError> check_phot_covariance(const std::array<double, 9>& c) {
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // The matrix is row-major: entry [1][2] is c[5].
      const double v = c[3 * i + j];
      if (std::isfinite(v)) continue;
      return CallError::local(
          "photometric covariance entry [" + std::to_string(i) + "][" + std::to_string(j) + "] (" +
          phot_pair(i, j) + ") is " + plain_decimal(v) +
          ", not a finite number. A non-finite entry contracts to a NaN \xCF\x83_V, which reads downstream as "
          "'no photometric uncertainty was supplied' \xE2\x80\x94 supply the real variance, or leave the "
          "covariance absent.");
    }
  }
  // Only the pairs above the diagonal are needed, since a diagonal entry is its own mirror.
  constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& [i, j] : kPairs) {
    const double a = c[3 * i + j], b = c[3 * j + i];
    // The tolerance is relative to the larger magnitude, with no absolute floor. 1 against 1 +
    // 1e-13 passes, 1 against 1.0001 fails, and 1e-300 against 0 fails too. Two zeros pass because
    // 0 > 0 is false, whatever their signs.
    if (std::fabs(a - b) > std::fmax(std::fabs(a), std::fabs(b)) * 1e-12) {
      return CallError::local(
          "photometric covariance is not symmetric: [" + std::to_string(i) + "][" + std::to_string(j) +
          "] = " + plain_decimal(a) + " (" + phot_pair(i, j) + ") but [" + std::to_string(j) + "][" +
          std::to_string(i) + "] = " + plain_decimal(b) +
          ". It is a covariance over (H, slope1, slope2), and the orbit file formats store only its lower "
          "triangle, so an asymmetric matrix cannot round-trip \xE2\x80\x94 mirror the term you meant onto both "
          "sides.");
    }
  }
  return std::nullopt;
}

const char* const kZeroH =
    "photometry was attached with h_mag = 0.0, which the C ABI reads as 'no absolute magnitude supplied' (it is "
    "the memset(0) value). No solar-system minor body has H = 0 \xE2\x80\x94 supply the real absolute magnitude, "
    "or attach no photometry at all.";

// NUL-terminated bytes, or nothing for a null pointer: an absent id, and one
// the engine could not read whole, leave the engine to name the orbit.
std::vector<char> id_bytes(const std::optional<std::string>& id) {
  // A vector is used instead of a std::string because the record keeps a pointer to these bytes: a
  // moved vector hands over its heap buffer, while a short string may hold its characters inside
  // the object and change their address.
  std::vector<char> out;
  if (!id || id->find('\0') != std::string::npos) return out;
  // An id that is present but empty still yields one byte, the terminator, so it reaches the
  // engine as "" and not as null.
  out.reserve(id->size() + 1);
  out.assign(id->begin(), id->end());
  out.push_back('\0');
  return out;
}

// The writers' ids: an interior NUL gives the empty string.
std::vector<char> writer_id_bytes(const std::string& id) {
  // The result holds at least the terminator in either case, so its data() can be passed on
  // without a null check.
  if (id.find('\0') != std::string::npos) return std::vector<char>{'\0'};
  std::vector<char> out(id.begin(), id.end());
  out.push_back('\0');
  return out;
}

// An empty vector's data() need not be null, so the test makes "no rows" a null pointer beside a
// zero count. For the id vectors, empty means no id.
template <class T>
const T* data_or_null(const std::vector<T>& v) {
  return v.empty() ? nullptr : v.data();
}

TarselParamColumn column_to_c(const ParamColumn& c) {
  // Value-initialised, so the fields a kind does not use go out as zero: Dt and Amrat set nothing
  // but the kind.
  TarselParamColumn out{};
  switch (c.kind) {
    case ParamColumn::Kind::Marsden:
      out.kind = TARSEL_PARAM_KIND_MARSDEN;
      out.index = c.index;
      break;
    case ParamColumn::Kind::Dt: out.kind = TARSEL_PARAM_KIND_DT; break;
    case ParamColumn::Kind::Amrat: out.kind = TARSEL_PARAM_KIND_AMRAT; break;
    case ParamColumn::Kind::Thrust:
      out.kind = TARSEL_PARAM_KIND_THRUST;
      out.segment = c.segment;
      out.component = c.axis;
      break;
  }
  return out;
}

TarselThrustArc arc_to_c(const ThrustArc& arc) {
  TarselThrustArc out;
  // Clears the padding as well as the fields, and leaves the steering fields of the laws not
  // chosen below at zero.
  std::memset(&out, 0, sizeof out);
  out.start_mjd_tdb = arc.start_mjd_tdb;
  out.end_mjd_tdb = arc.end_mjd_tdb;
  out.thrust_n = arc.thrust_n;
  out.mass_kg = arc.mass_kg;
  // A missing value is sent as NaN, not left at the zero the memset wrote.
  out.isp_s = arc.isp_s.value_or(kNaN);
  if (const auto* rtn = std::get_if<ConstantRTN>(&arc.steering)) {
    out.steering_law = TARSEL_STEERING_CONSTANT_RTN;
    out.alpha_rad = rtn->alpha_rad;
    out.beta_rad = rtn->beta_rad;
  } else if (const auto* fixed = std::get_if<InertialFixed>(&arc.steering)) {
    out.steering_law = TARSEL_STEERING_INERTIAL_FIXED;
    for (std::size_t k = 0; k < 3; ++k) out.direction[k] = fixed->direction[k];
  } else {
    // Reached by whatever alternative the two tests above do not match, with no angles or
    // direction to send. A new steering type needs its own branch or it would be sent as this law.
    out.steering_law = TARSEL_STEERING_VELOCITY_TANGENT;
  }
  out.sharpness = arc.sharpness;
  out.central_body = static_cast<std::int32_t>(arc.central_body.naif_id());
  return out;
}

// The state fields of a record, the epoch already in TDB.
void fill_state(const StateRecord& s, double epoch_tdb, TarselState& out) {
  // Writes each named field whether the optional parts are present or not, but not the padding
  // bytes, so callers clear the record first if its bytes are to be compared.
  out.epoch_mjd_tdb = epoch_tdb;
  for (std::size_t k = 0; k < 6; ++k) out.elements[k] = s.elements[k];
  if (s.covariance) {
    std::memcpy(out.covariance, s.covariance->data(), sizeof out.covariance);
    out.has_covariance = 1;
  } else {
    std::memset(out.covariance, 0, sizeof out.covariance);
    out.has_covariance = 0;
  }
  // The enum values are the engine's codes and cross without a table, so renumbering them would
  // change what the engine reads. The ranges in checked_codes have to stay in step with them.
  out.representation = s.representation.value;
  out.frame = s.frame.value;
  out.origin = static_cast<std::int32_t>(s.origin.naif_id());
  if (s.non_grav_cross) {
    std::memcpy(out.non_grav_cross, s.non_grav_cross->data(), sizeof out.non_grav_cross);
    out.has_non_grav_cross = 1;
  } else {
    std::memset(out.non_grav_cross, 0, sizeof out.non_grav_cross);
    out.has_non_grav_cross = 0;
  }
}

// Null becomes no value, while an empty string stays a value. Bytes that are not UTF-8 are
// replaced, not refused.
std::optional<std::string> engine_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return tarsel_sys::utf8_lossy(text);
}

// For ids inside a record, where null and "" both mean that the orbit has no id. The batch's own
// id lists keep the two apart and use engine_text instead.
std::optional<std::string> nonempty_engine_text(const char* text) {
  auto out = engine_text(text);
  if (out && out->empty()) return std::nullopt;
  return out;
}

// Folds the inner error into text, its code included, under a new local error: "batch element 1:
// unknown frame code: 3 (code -1)". The caller therefore sees the local code, not the inner one.
CallError batch_element(std::size_t i, const CallError& error) {
  return CallError::local("batch element " + std::to_string(i) + ": " + error.fmt());
}

// The codes of a record the engine wrote; its origin when they are known.
CallResult<Body> checked_codes(const TarselState& r) {
  // The checks run in the order representation, frame, origin, and the first failure is the one
  // reported. A row with representation -1 and frame 9 is refused for its representation.
  if (r.representation < 0 || r.representation >= 4) {
    return Err{CallError::local("unknown representation code: " + std::to_string(r.representation))};
  }
  if (r.frame < 0 || r.frame >= 3) return Err{CallError::local("unknown frame code: " + std::to_string(r.frame))};
  const auto origin = Body::from_naif_id(r.origin);
  if (!origin) {
    return Err{CallError::local("C ABI returned unknown NAIF id for origin: " + std::to_string(r.origin))};
  }
  return *origin;
}

}  // namespace

// The codes are checked before anything is built, because casting an unknown code would give an
// enum value with no name. The result copies its arrays and keeps no pointer into the record.
CallResult<StateRecord> StateRecord::from_c(const TarselState& r) {
  const auto origin = checked_codes(r);
  if (!origin) return Err{origin.error()};
  StateRecord s;
  // Records carry no time scale; their epochs are TDB by the interface's rule.
  s.epoch = Epoch{r.epoch_mjd_tdb, TimeScale::Tdb};
  for (std::size_t k = 0; k < 6; ++k) s.elements[k] = r.elements[k];
  s.representation = Representation{static_cast<Representation::Value>(r.representation)};
  s.frame = Frame{static_cast<Frame::Value>(r.frame)};
  s.origin = *origin;
  if (r.has_covariance != 0) {
    // The optional has to hold an array before memcpy can write into it.
    s.covariance.emplace();
    std::memcpy(s.covariance->data(), r.covariance, sizeof r.covariance);
  }
  if (r.has_non_grav_cross != 0) {
    s.non_grav_cross.emplace();
    std::memcpy(s.non_grav_cross->data(), r.non_grav_cross, sizeof r.non_grav_cross);
  }
  return s;
}

// The record points into the storage beside it. Moving the pair keeps those pointers valid, since
// the vectors' heap buffers do not move; a copied pair would still point into the source's
// storage.
CallResult<ConvertedOrbit> Orbit::to_c() const {
  ConvertedOrbit out;
  if (auto error = to_c_into(out.record, out.storage)) return Err{std::move(*error)};
  return out;
}

// A refusal leaves the record untouched: the photometry checks run before anything is written and
// the epoch is converted before the record is cleared. After a refused epoch, though, the storage
// already holds this orbit's lists.
std::optional<CallError> Orbit::to_c_into(TarselOrbit& r, OrbitStorage& st) const {
  // Tested even when no photometry is attached, since the covariance is sent on its own flag.
  if (phot_covariance) {
    if (auto error = check_phot_covariance(*phot_covariance)) return error;
  }
  // Negative zero compares equal and is refused too; NaN does not, and passes on to the engine.
  if (photometry && photometry->h == 0.0) return CallError::local(kZeroH);

  st.orbit_id = id_bytes(orbit_id);
  st.object_id = id_bytes(object_id);
  // Cleared before the optional parts are looked at, so reused storage cannot send the last
  // orbit's rows for an orbit that has none.
  st.thrust_arcs.clear();
  st.dv_corrections.clear();
  st.correction_covariances.clear();
  st.state_param_cross.clear();
  st.param_pair_cross.clear();
  if (thrust) {
    st.thrust_arcs.reserve(thrust->arcs.size());
    for (const ThrustArc& arc : thrust->arcs) st.thrust_arcs.push_back(arc_to_c(arc));
    st.dv_corrections = thrust->dv_corrections;
    st.correction_covariances = thrust->correction_covariances;
  }
  if (wide_cross) {
    st.state_param_cross.reserve(wide_cross->state_param_cross.size());
    // Rows go out in the container's iteration order, not in the order the caller inserted them.
    for (const auto& [column, values] : wide_cross->state_param_cross) {
      TarselStateParamCross row{};
      row.column = column_to_c(column);
      for (std::size_t k = 0; k < 6; ++k) row.values[k] = values[k];
      st.state_param_cross.push_back(row);
    }
    st.param_pair_cross.reserve(wide_cross->param_pair_cross.size());
    for (const auto& [key, value] : wide_cross->param_pair_cross) {
      TarselParamPairCross row{};
      row.a = column_to_c(key.first);
      row.b = column_to_c(key.second);
      row.value = value;
      st.param_pair_cross.push_back(row);
    }
  }
  // Converted ahead of the memset so that a refused epoch returns its own error with the record
  // still unwritten.
  const auto epoch = to_mjd_tdb(state.epoch.scale, state.epoch.mjd);
  if (!epoch) return epoch.error();

  // Zero is the absent value for the has_ flags and for the fields the branches below skip. Parts
  // whose absence is not zero are set explicitly.
  std::memset(&r, 0, sizeof r);
  fill_state(state, epoch.value(), r.state);
  // Pointers are taken only now that the storage is complete; one taken earlier could be left
  // dangling when a push_back reallocated.
  r.orbit_id = data_or_null(st.orbit_id);
  r.object_id = data_or_null(st.object_id);
  r.a1 = non_grav.a1;
  r.a2 = non_grav.a2;
  r.a3 = non_grav.a3;
  r.ng_alpha = non_grav.ng_alpha;
  r.ng_r0 = non_grav.ng_r0;
  r.ng_m = non_grav.ng_m;
  r.ng_n = non_grav.ng_n;
  r.ng_k = non_grav.ng_k;
  // NaN marks absence because to_orbits takes any finite value, zero included, as a supplied one.
  r.non_grav_dt = non_grav.non_grav_dt.value_or(kNaN);
  r.non_grav_dt_variance = non_grav.non_grav_dt_variance.value_or(kNaN);
  if (non_grav.covariance) {
    r.has_non_grav_cov = 1;
    std::memcpy(r.non_grav_cov, non_grav.covariance->data(), sizeof r.non_grav_cov);
  }
  if (photometry) {
    r.phot_system = static_cast<std::int32_t>(photometry->system);
    r.phot_h = photometry->h;
    r.phot_slope1 = photometry->slope1;
    r.phot_slope2 = photometry->slope2;
  } else {
    // Absence needs -1 here, since 0 is itself a valid system code. The slopes keep their zeros.
    r.phot_system = -1;
    r.phot_h = kNaN;
  }
  r.thrust_arcs = data_or_null(st.thrust_arcs);
  r.n_thrust_arcs = st.thrust_arcs.size();
  // The list is contiguous, with each element exactly three doubles, so it can be read as rows of
  // three: [1][2] is the sixth double.
  r.dv_corrections = reinterpret_cast<const double(*)[3]>(data_or_null(st.dv_corrections));
  r.n_dv_corrections = st.dv_corrections.size();
  r.correction_covariances = reinterpret_cast<const double(*)[9]>(data_or_null(st.correction_covariances));
  r.n_correction_covariances = st.correction_covariances.size();
  if (srp) {
    r.has_srp = 1;
    r.srp_amrat = srp->srp_amrat;
    r.srp_cr = srp->srp_cr;
  }
  // NaN covers two cases: no SRP at all, and SRP given without a variance.
  r.srp_amrat_variance = srp ? srp->srp_amrat_variance.value_or(kNaN) : kNaN;
  r.state_param_cross = st.state_param_cross.empty() ? nullptr : st.state_param_cross.data();
  r.n_state_param_cross = st.state_param_cross.size();
  r.param_pair_cross = st.param_pair_cross.empty() ? nullptr : st.param_pair_cross.data();
  r.n_param_pair_cross = st.param_pair_cross.size();
  if (phot_covariance) {
    r.has_phot_covariance = 1;
    std::memcpy(r.phot_covariance, phot_covariance->data(), sizeof r.phot_covariance);
  }
  return std::nullopt;
}

// An empty result means either the end of the list or a failure, so the caller has to look at the
// error afterwards. The done_ flag keeps a later call from going on with the orbits behind the
// failed one.
std::optional<TarselOrbit> OrbitsToC::next() {
  if (done_ || at_ == orbits_.size()) return std::nullopt;
  auto converted = orbits_[at_++].to_c();
  if (!converted) {
    error_ = std::move(converted).error();
    done_ = true;
    return std::nullopt;
  }
  // Moved, not copied, so the buffers the record points into stay where they are. Storage is
  // appended only on success, in step with the records handed out.
  storage_.push_back(std::move(converted->storage));
  return converted->record;
}

CallResult<ConvertedOrbits> Orbit::list_to_c(std::span<const Orbit> orbits) {
  ConvertedOrbits out;
  out.records.reserve(orbits.size());
  out.storage.reserve(orbits.size());
  std::optional<CallError> error;
  // The walk writes through to out.storage and error, so both have to outlive it.
  OrbitsToC walk(orbits, out.storage, error);
  while (auto record = walk.next()) out.records.push_back(*record);
  // Checked after the loop, because a failed walk ends just like a finished one. The records
  // converted so far are dropped.
  if (error) return Err{std::move(*error)};
  return out;
}

// An empty optional means the end, and a failed result names its element. Nothing latches here: a
// further call after a failure goes on to the next state.
std::optional<CallResult<TarselState>> TransformInput::next() {
  if (at_ == states_.size()) return std::nullopt;
  const std::size_t i = at_++;
  const StateRecord& s = states_[i];
  const auto epoch = to_mjd_tdb(s.epoch.scale, s.epoch.mjd);
  if (!epoch) return CallResult<TarselState>(Err{batch_element(i, epoch.error())});
  TarselState row;
  // Zeroes the padding too, so rows from here and from fill_row can be compared byte for byte.
  std::memset(&row, 0, sizeof row);
  fill_state(s, epoch.value(), row);
  return CallResult<TarselState>(row);
}

// Builds a row from loose values without a StateRecord. The epoch must already be TDB, since
// nothing is converted and no error can be returned. A null covariance means none, and the
// non-gravitational cross terms stay flagged absent.
void TransformInput::fill_row(TarselState& out, double epoch_tdb, const std::array<double, 6>& elements,
                              const std::array<double, 36>* covariance, Representation representation, Frame frame,
                              Body origin) {
  std::memset(&out, 0, sizeof out);
  out.epoch_mjd_tdb = epoch_tdb;
  for (std::size_t k = 0; k < 6; ++k) out.elements[k] = elements[k];
  if (covariance != nullptr) {
    std::memcpy(out.covariance, covariance->data(), sizeof out.covariance);
    out.has_covariance = 1;
  }
  out.representation = representation.value;
  out.frame = frame.value;
  out.origin = static_cast<std::int32_t>(origin.naif_id());
}

CallResult<std::vector<TarselState>> TransformInput::from_batch(std::span<const StateRecord> states) {
  std::vector<TarselState> out;
  out.reserve(states.size());
  TransformInput walk(states);
  while (auto row = walk.next()) {
    // Two layers are tested: the loop condition asks whether there was a row, this line whether it
    // converted.
    if (!*row) return Err{std::move(*row).error()};
    out.push_back(row->value());
  }
  return out;
}

std::optional<CallResult<StateRecord>> TransformOutput::next() {
  if (at_ == rows_.size()) return std::nullopt;
  const std::size_t i = at_++;
  auto state = StateRecord::from_c(rows_[i]);
  if (!state) return CallResult<StateRecord>(Err{batch_element(i, state.error())});
  return state;
}

// Applies the same checks and wording as next() without building the state, for callers that read
// the row in place.
std::optional<CallError> TransformOutput::check_row(const TarselState& row, std::size_t i) {
  const auto origin = checked_codes(row);
  if (!origin) return batch_element(i, origin.error());
  return std::nullopt;
}

CallResult<std::vector<StateRecord>> TransformOutput::to_states(std::span<const TarselState> rows) {
  std::vector<StateRecord> out;
  out.reserve(rows.size());
  TransformOutput walk(rows);
  while (auto state = walk.next()) {
    if (!*state) return Err{std::move(*state).error()};
    out.push_back(std::move(state->value()));
  }
  return out;
}

// Equal lengths make index i mean the same orbit in each of the three lists.
CallResult<OrbitBatch> OrbitBatch::make(std::vector<Orbit> orbits, std::vector<std::string> orbit_ids,
                                        std::vector<std::optional<std::string>> object_ids) {
  if (orbits.size() != orbit_ids.size() || orbits.size() != object_ids.size()) {
    return Err{CallError::local("orbits, orbit_ids, and object_ids must have the same length")};
  }
  return OrbitBatch{std::move(orbits), std::move(orbit_ids), std::move(object_ids)};
}

// Copies what it reads, so the engine's batch may be freed as soon as this returns. Thrust arcs,
// corrections and the non-gravitational covariance are not read back.
CallResult<OrbitBatch> OrbitsBatch::to_orbits(const TarselOrbitBatch& batch) {
  // Rows the engine counted but did not hand over would silently vanish.
  if (batch.orbits == nullptr && batch.count != 0) {
    return Err{CallError::local("C ABI returned a null orbits array with count " + std::to_string(batch.count))};
  }
  OrbitBatch out;
  const std::size_t count = batch.count;
  out.orbits.reserve(count);
  out.orbit_ids.reserve(count);
  out.object_ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TarselOrbit& r = batch.orbits[i];
    auto state = StateRecord::from_c(r.state);
    if (!state) return Err{std::move(state).error()};
    Orbit o;
    o.state = std::move(state.value());
    o.orbit_id = nonempty_engine_text(r.orbit_id);
    o.object_id = nonempty_engine_text(r.object_id);
    // The three empty braces are the dt, its variance and the covariance; the first two are filled
    // below when the record has usable values.
    o.non_grav = NonGravParams{r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k, {}, {}, {}};
    if (std::isfinite(r.non_grav_dt)) o.non_grav.non_grav_dt = r.non_grav_dt;
    // A variance must also be positive to count as supplied, so 0 and -1 are dropped along with
    // NaN.
    if (std::isfinite(r.non_grav_dt_variance) && r.non_grav_dt_variance > 0.0) {
      o.non_grav.non_grav_dt_variance = r.non_grav_dt_variance;
    }
    if (r.has_srp != 0) {
      o.srp = SRPForceParams{r.srp_amrat, r.srp_cr, {}};
      if (std::isfinite(r.srp_amrat_variance) && r.srp_amrat_variance > 0.0) {
        o.srp->srp_amrat_variance = r.srp_amrat_variance;
      }
    }
    // Other codes, the writer's -1 among them, leave the orbit without photometry and are no
    // error.
    if (r.phot_system >= 0 && r.phot_system <= 2) {
      o.photometry = Photometry{r.phot_h, r.phot_slope1, r.phot_slope2, static_cast<PhotometricSystem>(r.phot_system)};
    }
    if (r.has_phot_covariance != 0) {
      o.phot_covariance.emplace();
      std::memcpy(o.phot_covariance->data(), r.phot_covariance, sizeof r.phot_covariance);
    }
    auto wide = ParamColumn::list_from_c(r.state_param_cross, r.n_state_param_cross, r.param_pair_cross,
                                         r.n_param_pair_cross);
    if (!wide) return Err{std::move(wide).error()};
    o.wide_cross = std::move(wide.value());
    // The batch's lists are separate from the ids inside the rows. Here a missing list or a null
    // entry becomes "", since this list has no way to say absent.
    const char* orbit_id = batch.orbit_ids == nullptr ? nullptr : batch.orbit_ids[i];
    out.orbit_ids.push_back(orbit_id == nullptr ? std::string() : tarsel_sys::utf8_lossy(orbit_id));
    // Object ids keep the difference: null gives no value, "" gives an empty string.
    out.object_ids.push_back(batch.object_ids == nullptr ? std::nullopt : engine_text(batch.object_ids[i]));
    out.orbits.push_back(std::move(o));
  }
  return out;
}

CallResult<OrbitsWriterInput> OrbitsWriterInput::from_orbits(const OrbitBatch& batch) {
  auto orbits = Orbit::list_to_c(batch.orbits);
  if (!orbits) return Err{std::move(orbits).error()};
  OrbitsWriterInput out;
  out.orbits_ = std::move(orbits.value());
  const std::size_t n = out.orbits_.records.size();
  // At most two ids per orbit. The pointers kept below aim at each inner vector's heap buffer, not
  // at the elements of this list.
  out.id_strings_.reserve(2 * n);
  out.orbit_ids_.reserve(n);
  out.object_ids_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An OrbitBatch can be filled in without make(), so a list shorter than the orbits is read as
    // empty or absent ids instead of past its end.
    out.id_strings_.push_back(writer_id_bytes(i < batch.orbit_ids.size() ? batch.orbit_ids[i] : std::string()));
    out.orbit_ids_.push_back(out.id_strings_.back().data());
    const std::optional<std::string>* object_id = i < batch.object_ids.size() ? &batch.object_ids[i] : nullptr;
    if (object_id != nullptr && object_id->has_value()) {
      out.id_strings_.push_back(writer_id_bytes(**object_id));
      out.object_ids_.push_back(out.id_strings_.back().data());
    } else {
      // A null entry keeps the object ids lined up with the orbits.
      out.object_ids_.push_back(nullptr);
    }
  }
  return out;
}

// Returns a view that owns nothing: its pointers lead into this object's buffers and are usable
// only as long as those are.
TarselOrbitBatch OrbitsWriterInput::batch() {
  return TarselOrbitBatch{orbits_.records.empty() ? nullptr : orbits_.records.data(),
                          orbit_ids_.empty() ? nullptr : orbit_ids_.data(),
                          object_ids_.empty() ? nullptr : object_ids_.data(), orbits_.records.size()};
}

}  // namespace tarsel
