/*
 * Turns planned optical and radar observations into the engine's fixed-layout C records, calls the
 * engine to evaluate them against one orbit's covariance, and copies the answer into owned C++
 * values. Context::evaluate_plan drives the work: it refuses unsuitable requests, gathers station
 * codes and the orbit name, has PlannedObservation::to_c build a row per observation, and hands
 * the engine record to PlanResult::from_c, which uses PlanCandidate::from_c for each candidate.
 * Rows borrow their station text, so those strings must stay in place until the engine call
 * returns. Failures come back as a CallError inside CallResult, and the first one found ends the
 * request.
 */
#include "tarsel/plan.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {

// The records' layout is the engine's interface: a field that moved would be
// read as another.
static_assert(sizeof(TarselPlannedObservation) == 120);
// The offsets assume 8-byte pointers: optical_code starts at 16 and the next field at 24. A new
// field or a changed type must be made on the engine's side as well, and these numbers adjusted
// with it.
static_assert(offsetof(TarselPlannedObservation, epoch_mjd_tdb) == 0);
static_assert(offsetof(TarselPlannedObservation, kind) == 8);
static_assert(offsetof(TarselPlannedObservation, optical_code) == 16);
static_assert(offsetof(TarselPlannedObservation, optical_sigma_ra_arcsec) == 24);
static_assert(offsetof(TarselPlannedObservation, optical_sigma_dec_arcsec) == 32);
static_assert(offsetof(TarselPlannedObservation, radar_transmit_station) == 40);
static_assert(offsetof(TarselPlannedObservation, radar_receive_station) == 41);
// The two stations and the mode take one byte each at 40, 41 and 42, and the next double starts at
// 48, so bytes 43 to 47 carry none of the fields listed here.
static_assert(offsetof(TarselPlannedObservation, radar_mode) == 42);
static_assert(offsetof(TarselPlannedObservation, radar_bandwidth_hz) == 48);
static_assert(offsetof(TarselPlannedObservation, radar_freq_resolution_hz) == 56);
static_assert(offsetof(TarselPlannedObservation, radar_snr) == 64);
static_assert(offsetof(TarselPlannedObservation, radar_target_h_mag) == 72);
static_assert(offsetof(TarselPlannedObservation, radar_target_visual_albedo) == 80);
static_assert(offsetof(TarselPlannedObservation, radar_target_radar_albedo) == 88);
static_assert(offsetof(TarselPlannedObservation, radar_target_diameter_km) == 96);
static_assert(offsetof(TarselPlannedObservation, radar_target_spin_period_hours) == 104);
static_assert(offsetof(TarselPlannedObservation, radar_integration_s) == 112);

static_assert(sizeof(TarselPlanningConfig) == 40);
static_assert(offsetof(TarselPlanningConfig, force_model) == 0);
static_assert(offsetof(TarselPlanningConfig, epsilon) == 8);
static_assert(offsetof(TarselPlanningConfig, observatories) == 16);
static_assert(offsetof(TarselPlanningConfig, n_observatories) == 24);
static_assert(offsetof(TarselPlanningConfig, num_threads) == 32);
static_assert(sizeof(TarselPlanObservatory) == 64);

static_assert(sizeof(TarselPlanResult) == 128);
static_assert(offsetof(TarselPlanResult, orbit_id) == 0);
static_assert(offsetof(TarselPlanResult, prior_position_sigma_km) == 8);
static_assert(offsetof(TarselPlanResult, prior_velocity_sigma_m_s) == 16);
static_assert(offsetof(TarselPlanResult, prior_semi_major_km) == 24);
static_assert(offsetof(TarselPlanResult, prior_semi_minor_km) == 32);
static_assert(offsetof(TarselPlanResult, prior_log_det) == 40);
// Only the ends of the posterior block are pinned: position sigma at 48 and log_det at 80 leave
// 56, 64 and 72, room for exactly three doubles between them.
static_assert(offsetof(TarselPlanResult, posterior_position_sigma_km) == 48);
static_assert(offsetof(TarselPlanResult, posterior_log_det) == 80);
static_assert(offsetof(TarselPlanResult, candidates) == 88);
static_assert(offsetof(TarselPlanResult, n_candidates) == 96);
static_assert(offsetof(TarselPlanResult, active_width) == 104);
static_assert(offsetof(TarselPlanResult, ephemeris) == 112);
static_assert(offsetof(TarselPlanResult, n_ephemeris) == 120);
static_assert(sizeof(TarselPlanEphemerisRow) == 24);
static_assert(offsetof(TarselPlanEphemerisRow, ra_deg) == 8);
static_assert(offsetof(TarselPlanEphemerisRow, dec_deg) == 16);

static_assert(sizeof(TarselPlanCandidate) == 184);
static_assert(offsetof(TarselPlanCandidate, candidate_index) == 0);
static_assert(offsetof(TarselPlanCandidate, obs_code) == 8);
static_assert(offsetof(TarselPlanCandidate, kind) == 16);
static_assert(offsetof(TarselPlanCandidate, observable) == 17);
static_assert(offsetof(TarselPlanCandidate, along_track_sigma_arcsec) == 24);
static_assert(offsetof(TarselPlanCandidate, cross_track_sigma_arcsec) == 32);
static_assert(offsetof(TarselPlanCandidate, ra_sigma_arcsec) == 40);
static_assert(offsetof(TarselPlanCandidate, dec_sigma_arcsec) == 48);
static_assert(offsetof(TarselPlanCandidate, position_angle_deg) == 56);
static_assert(offsetof(TarselPlanCandidate, marginal_volume_reduction) == 64);
static_assert(offsetof(TarselPlanCandidate, marginal_position_improvement) == 72);
static_assert(offsetof(TarselPlanCandidate, post_along_track_sigma_arcsec) == 80);
static_assert(offsetof(TarselPlanCandidate, post_cross_track_sigma_arcsec) == 88);
static_assert(offsetof(TarselPlanCandidate, cumulative_position_sigma_km) == 96);
static_assert(offsetof(TarselPlanCandidate, cumulative_velocity_sigma_m_s) == 104);
static_assert(offsetof(TarselPlanCandidate, cumulative_semi_major_km) == 112);
static_assert(offsetof(TarselPlanCandidate, cumulative_semi_minor_km) == 120);
static_assert(offsetof(TarselPlanCandidate, cumulative_log_det) == 128);
static_assert(offsetof(TarselPlanCandidate, active_width) == 136);
static_assert(offsetof(TarselPlanCandidate, radar_snr) == 144);
static_assert(offsetof(TarselPlanCandidate, radar_range_km) == 152);
static_assert(offsetof(TarselPlanCandidate, radar_provenance) == 160);
static_assert(offsetof(TarselPlanCandidate, n_radar_provenance) == 168);
static_assert(offsetof(TarselPlanCandidate, radar_mode) == 176);
// The width is pinned as well as the offset because the total size would not reveal a change: 176
// plus 2 bytes and 176 plus 8 bytes both round up to 184 under 8-byte alignment.
static_assert(sizeof(TarselPlanCandidate::radar_mode) == 2);

namespace {

// Marks an optional number as absent in a row. Zero cannot do that job, since zero is a legitimate
// value for a magnitude or an albedo.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives back an owned std::string, so converted results do not point into the engine's memory. A
// null pointer becomes empty text, and bytes that are not valid UTF-8 are replaced instead of
// causing an error.
std::string engine_text(const char* text) { return text == nullptr ? std::string() : tarsel_sys::utf8_lossy(text); }

// Supplies the word used in evaluate_plan's refusal of an orbit whose representation is not
// Cartesian.
const char* representation_name(Representation r) {
  switch (r.value) {
    case Representation::Cartesian: return "Cartesian";
    case Representation::Keplerian: return "Keplerian";
    case Representation::Cometary: return "Cometary";
    case Representation::Spherical: return "Spherical";
  }
  return "Cartesian";
}

// Guards text that will cross the C interface through c_str(). A C string ends at its first nul,
// so "ab\0c" would arrive as "ab" and name something else. The result is empty when the text can
// be passed on; otherwise the error quotes the full text, nul included.
std::optional<CallError> interior_nul(std::string_view label, const std::string& text) {
  if (text.find('\0') == std::string::npos) return std::nullopt;
  return CallError::local(std::string(label) + " contains an interior nul byte: " + text);
}

// Prefix that ties an error to its place in the caller's list, counted from zero: index 3 gives
// "planned observation 3: ".
std::string at(std::size_t index) { return "planned observation " + std::to_string(index) + ": "; }

// Completes a row whose epoch and station pointer to_c has already set. The order of the checks
// decides which error is reported: transmit station, then an SNR given together with link-budget
// inputs, then finiteness. With snr 15 and h_mag NaN, for example, the caller hears about the
// conflict and not about the NaN.
CallResult<TarselPlannedObservation> radar_row(const PlannedRadarTarget& t, std::size_t index,
                                               TarselPlannedObservation row) {
  if (t.transmit_station == RadarStation::GreenBank) {
    return Err{CallError::local(at(index) +
                                "Green Bank is receive-only and cannot be the transmit station; pair it with a "
                                "transmitting dish for a bistatic observation")};
  }
  // Pairs a property's name in messages with a reference to its value. The references point into
  // t, so the table must not outlive this call.
  struct Named {
    const char* name;
    const std::optional<double>& value;
  };
  // The table feeds both the conflict list and the finiteness check, so its order is the order in
  // which properties are listed and in which the first non-finite one is found. A property added
  // to the row belongs here too.
  const Named target[] = {{"h_mag", t.h_mag},
                          {"visual_albedo", t.visual_albedo},
                          {"radar_albedo", t.radar_albedo},
                          {"diameter_km", t.diameter_km},
                          {"spin_period_hours", t.spin_period_hours}};
  if (t.snr) {
    // A given SNR skips the link budget: whatever feeds it would be dropped
    // without a word.
    std::string items;
    const auto add = [&items](const std::string& item) {
      if (!items.empty()) items += ", ";
      items += item;
    };
    for (const Named& n : target) {
      // Presence counts, not the value: an h_mag of NaN or a radar_albedo of -0 was still supplied
      // and is listed.
      if (n.value) add("target." + std::string(n.name) + "=" + plain_decimal(*n.value));
    }
    // NaN compares unequal to 0, so it counts as supplied.
    if (t.integration_s != 0.0) add("integration_s=" + plain_decimal(t.integration_s));
    if (!items.empty()) {
      return Err{CallError::local(at(index) + "snr is supplied, so the link budget never runs and " + items +
                                  " would be dropped. Set snr to None to derive the SNR from those properties, or "
                                  "remove them.")};
    }
  }
  // NaN is the row's "absent": a non-finite value given would read as none.
  const auto finite = [&](const char* label, const std::optional<double>& v) -> std::optional<CallError> {
    if (!v || std::isfinite(*v)) return std::nullopt;
    return CallError::local(at(index) + label + " must be finite, got " + plain_decimal(*v) +
                            "; pass None to leave it absent");
  };
  // The SNR is tested before the target properties. Bandwidth, frequency resolution and
  // integration time are not tested here and reach the engine as given.
  if (auto e = finite("radar snr", t.snr)) return Err{std::move(*e)};
  for (const Named& n : target) {
    if (auto e = finite(("radar target " + std::string(n.name)).c_str(), n.value)) return Err{std::move(*e)};
  }
  row.kind = TARSEL_PLAN_KIND_RADAR;
  // The enumerators' numeric values are the engine's tags, passed on by a plain cast. Renumbering
  // RadarStation or PlannedRadarMode would therefore change what the engine is asked for.
  row.radar_transmit_station = static_cast<std::uint8_t>(t.transmit_station);
  row.radar_receive_station = static_cast<std::uint8_t>(t.receive_station);
  row.radar_mode = static_cast<std::uint8_t>(t.mode);
  row.radar_bandwidth_hz = t.bandwidth_hz;
  row.radar_freq_resolution_hz = t.freq_resolution_hz;
  // After the finiteness checks, a NaN in these optional fields can only mean that the caller left
  // the value out.
  row.radar_snr = t.snr.value_or(kNaN);
  row.radar_target_h_mag = t.h_mag.value_or(kNaN);
  row.radar_target_visual_albedo = t.visual_albedo.value_or(kNaN);
  row.radar_target_radar_albedo = t.radar_albedo.value_or(kNaN);
  row.radar_target_diameter_km = t.diameter_km.value_or(kNaN);
  row.radar_target_spin_period_hours = t.spin_period_hours.value_or(kNaN);
  // Integration time has no absent state: it is a plain double, and 0 is the value that the
  // conflict check above treats as not supplied.
  row.radar_integration_s = t.integration_s;
  return row;
}

// Takes the five numbers in one fixed order for both prior and posterior. They are all doubles, so
// two swapped arguments would compile and silently mislabel the result.
UncertaintySummary summary(double position, double velocity, double major, double minor, double log_det) {
  return UncertaintySummary{position, velocity, major, minor, log_det};
}

}  // namespace

// The epoch is labelled TDB without any conversion. For an epoch in another scale, set the
// observation's epoch directly and let to_c convert it.
PlannedObservation PlannedRadarTarget::make(PlannedRadarTarget target, double epoch_mjd_tdb) {
  return PlannedObservation{Epoch{epoch_mjd_tdb, TimeScale::Tdb}, std::move(target)};
}

// Converts the epoch to TDB, then fills the half of the record that matches the observation's
// kind. The row keeps a pointer into station and makes no copy, so the caller must keep that
// string alive and unmodified while the row is in use. The index serves only the error text.
CallResult<TarselPlannedObservation> PlannedObservation::to_c(std::size_t index, const std::string& station) const {
  const auto epoch_tdb = to_mjd_tdb(epoch.scale, epoch.mjd);
  if (!epoch_tdb) return Err{epoch_tdb.error()};
  // A successful conversion may still yield a non-finite number, as when a NaN is already labelled
  // TDB, so the converted value is tested here, ahead of the checks that belong to one kind.
  if (!std::isfinite(epoch_tdb.value())) {
    return Err{CallError::local(at(index) + "epoch must be a finite MJD TDB, got " + plain_decimal(epoch_tdb.value()))};
  }
  TarselPlannedObservation row;
  // Gives a defined zero to whatever the chosen kind does not set: the optical sigmas of a radar
  // row, and the stations, mode, bandwidth, resolution and integration time of an optical one.
  std::memset(&row, 0, sizeof row);
  row.epoch_mjd_tdb = epoch_tdb.value();
  row.optical_code = station.c_str();
  if (const auto* radar = std::get_if<PlannedRadarTarget>(&kind)) return radar_row(*radar, index, row);
  const auto& optical = std::get<PlannedOptical>(kind);
  row.kind = TARSEL_PLAN_KIND_OPTICAL;
  row.optical_sigma_ra_arcsec = optical.sigma_ra_arcsec;
  row.optical_sigma_dec_arcsec = optical.sigma_dec_arcsec;
  // These six need NaN because the zero fill would read as a supplied SNR or target property.
  row.radar_snr = kNaN;
  row.radar_target_h_mag = kNaN;
  row.radar_target_visual_albedo = kNaN;
  row.radar_target_radar_albedo = kNaN;
  row.radar_target_diameter_km = kNaN;
  row.radar_target_spin_period_hours = kNaN;
  return row;
}

// The kind tag decides which fields are read. Fields of the other kind are ignored, so an optical
// record may hold a meaningless radar_mode. The values shared by both kinds are copied only once
// the kind has proved valid.
CallResult<PlanCandidate> PlanCandidate::from_c(const TarselPlanCandidate& c) {
  PlanCandidate out;
  if (c.kind == TARSEL_PLAN_KIND_OPTICAL) {
    out.kind = PlanOpticalValues{c.along_track_sigma_arcsec,  c.cross_track_sigma_arcsec,
                                 c.ra_sigma_arcsec,           c.dec_sigma_arcsec,
                                 c.position_angle_deg,        c.post_along_track_sigma_arcsec,
                                 c.post_cross_track_sigma_arcsec};
  } else if (c.kind == TARSEL_PLAN_KIND_RADAR) {
    // Read as the signed field it is: a negative tag is no mode either.
    if (c.radar_mode < 0 || c.radar_mode > 2) {
      return Err{CallError::local("C ABI returned an unknown radar mode tag for a radar candidate: " +
                                  std::to_string(c.radar_mode))};
    }
    PlanRadarValues radar;
    radar.radar_snr = c.radar_snr;
    radar.radar_range_km = c.radar_range_km;
    // The range test above limits the tag to 0, 1 or 2, so the cast cannot produce a mode outside
    // those values.
    radar.radar_mode = static_cast<PlannedRadarMode>(c.radar_mode);
    // A null array reads as no entries even when its count is not zero. A null entry inside an
    // array becomes an empty string, so later entries keep their positions.
    if (c.radar_provenance != nullptr) {
      radar.radar_provenance.reserve(c.n_radar_provenance);
      for (std::size_t k = 0; k < c.n_radar_provenance; ++k) {
        radar.radar_provenance.push_back(engine_text(c.radar_provenance[k]));
      }
    }
    out.kind = std::move(radar);
  } else {
    return Err{CallError::local("C ABI returned an unknown plan-candidate kind: " + std::to_string(c.kind))};
  }
  out.index = c.candidate_index;
  out.obs_code = engine_text(c.obs_code);
  out.observable = c.observable != 0;
  out.marginal_volume_reduction = c.marginal_volume_reduction;
  out.marginal_position_improvement = c.marginal_position_improvement;
  out.cumulative_position_sigma_km = c.cumulative_position_sigma_km;
  out.cumulative_velocity_sigma_m_s = c.cumulative_velocity_sigma_m_s;
  out.cumulative_semi_major_km = c.cumulative_semi_major_km;
  out.cumulative_semi_minor_km = c.cumulative_semi_minor_km;
  out.cumulative_log_det = c.cumulative_log_det;
  out.active_width = c.active_width;
  return out;
}

// Copies the whole engine record, so the returned value stays usable after the record is released.
// Candidates keep the order of the engine's array, which need not follow their index: the original
// position in the request is found in PlanCandidate::index.
CallResult<PlanResult> PlanResult::from_c(const TarselPlanResult& r) {
  PlanResult out;
  if (r.candidates != nullptr) {
    out.candidates.reserve(r.n_candidates);
    for (std::size_t i = 0; i < r.n_candidates; ++i) {
      auto candidate = PlanCandidate::from_c(r.candidates[i]);
      // One unreadable candidate refuses the whole result; a shortened list would look like a
      // complete one.
      if (!candidate) return Err{std::move(candidate).error()};
      out.candidates.push_back(std::move(candidate.value()));
    }
  }
  if (r.ephemeris != nullptr) {
    out.ephemeris.reserve(r.n_ephemeris);
    for (std::size_t i = 0; i < r.n_ephemeris; ++i) {
      const TarselPlanEphemerisRow& e = r.ephemeris[i];
      out.ephemeris.push_back(PlanEphemerisRow{Epoch{e.epoch_mjd_tdb, TimeScale::Tdb}, e.ra_deg, e.dec_deg});
    }
  }
  out.orbit_id = engine_text(r.orbit_id);
  out.prior = summary(r.prior_position_sigma_km, r.prior_velocity_sigma_m_s, r.prior_semi_major_km,
                      r.prior_semi_minor_km, r.prior_log_det);
  out.posterior = summary(r.posterior_position_sigma_km, r.posterior_velocity_sigma_m_s, r.posterior_semi_major_km,
                          r.posterior_semi_minor_km, r.posterior_log_det);
  out.active_width = r.active_width;
  return out;
}

namespace Context {

// Runs the request's checks in a fixed order that callers can observe: configuration,
// representation, origin, the orbit's own conversion, station codes, orbit name, then the rows.
// Only then are the records passed to the engine. Its return value is a copy or an error.
CallResult<PlanResult> evaluate_plan(TarselContext* context, const Orbit& orbit,
                                     const std::optional<std::string>& orbit_id,
                                     std::span<const PlannedObservation> planned, const PlanningConfig& config) {
  // Every check runs before the engine is called, so a refused request
  // leaves nothing behind.
  if (!config.observatories.empty()) {
    return Err{CallError::local(
        "PlanningConfig::observatories is not consulted by evaluate_plan (got " +
        std::to_string(config.observatories.size()) +
        " entries); each optical candidate's \xCF\x83 comes from its own PlannedObservation. Observability filters "
        "are engine-set on this entry point and are not caller-configurable.")};
  }
  // Any value set is refused, even 0 or 1, since the test is for presence.
  if (config.num_threads) {
    return Err{CallError::local("PlanningConfig::num_threads is not consulted by evaluate_plan (got " +
                                std::to_string(*config.num_threads) +
                                "); it evaluates a single orbit and does not shard the work. Leave it as None.")};
  }
  // The prior is read as a Cartesian covariance as it stands: elements of
  // another kind would be misread, not refused, by the engine.
  if (orbit.state.representation.value != Representation::Cartesian) {
    return Err{CallError::local(
        std::string("evaluate_plan requires a Cartesian orbit, got ") +
        representation_name(orbit.state.representation) +
        ". The covariance is consumed as a 6\xC3\x97"
        "6 Cartesian state prior and is never converted, so elements in any other representation would be "
        "reinterpreted rather than rejected. Convert with Context::transform_coordinates_single(.., "
        "Representation::Cartesian, .., Origin::SSB).")};
  }
  if (orbit.state.origin != Body(Body::Kind::SolarSystemBarycenter)) {
    return Err{CallError::local(
        "evaluate_plan requires an orbit with its origin at the Solar System barycenter, got " +
        orbit.state.origin.fmt_debug() +
        ". Convert with Context::transform_coordinates_single(.., Representation::Cartesian, .., Origin::SSB) "
        "\xE2\x80\x94 an origin shift is a pure translation, so the covariance and its metrics are unchanged.")};
  }
  // The engine receives the address of the record inside converted, so this object has to live
  // until the call is over.
  auto converted = orbit.to_c();
  if (!converted) return Err{std::move(converted).error()};

  // Holds one string per observation at the same index, and is complete before the first row is
  // made. Rows store c_str() pointers into it, so adding a string later could move the texts and
  // leave those pointers dangling.
  std::vector<std::string> stations;
  stations.reserve(planned.size());
  for (const PlannedObservation& p : planned) {
    if (const auto* optical = std::get_if<PlannedOptical>(&p.kind)) {
      if (auto e = interior_nul("optical station code", optical->station)) return Err{std::move(*e)};
      stations.push_back(optical->station);
    } else {
      // An empty entry keeps the indexes aligned and gives a radar row a valid pointer to empty
      // text.
      stations.emplace_back();
    }
  }

  // The caller's non-empty name wins, then the orbit's own non-empty name; with neither, the
  // engine gets a null pointer. Only the chosen name is checked for a nul, as the other is never
  // sent.
  const std::optional<std::string>* chosen = nullptr;
  if (orbit_id && !orbit_id->empty()) {
    chosen = &orbit_id;
  } else if (orbit.orbit_id && !orbit.orbit_id->empty()) {
    chosen = &orbit.orbit_id;
  }
  if (chosen != nullptr) {
    if (auto e = interior_nul("orbit_id", **chosen)) return Err{std::move(*e)};
  }

  std::vector<TarselPlannedObservation> rows;
  rows.reserve(planned.size());
  for (std::size_t i = 0; i < planned.size(); ++i) {
    auto row = planned[i].to_c(i, stations[i]);
    if (!row) return Err{std::move(row).error()};
    rows.push_back(row.value());
  }
  // The engine takes a null row pointer as a missing argument, even for no
  // rows.
  TarselPlannedObservation no_rows;
  std::memset(&no_rows, 0, sizeof no_rows);

  TarselPlanningConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = config.force_model;
  c.epsilon = config.epsilon;
  // Constants suffice here because the checks at the top refuse any configuration that sets
  // observatories or num_threads.
  c.observatories = nullptr;
  c.n_observatories = 0;
  c.num_threads = -1;

  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  EngineRecord<TarselPlanResult> result(api.tarsel_plan_result_free);
  // The rows, station strings, orbit record and name are all locals that the engine reads through
  // pointers, and they all remain in scope during this call.
  const std::int32_t status =
      api.tarsel_evaluate_plan(context, &converted->record, chosen != nullptr ? (*chosen)->c_str() : nullptr,
                               rows.empty() ? &no_rows : rows.data(), rows.size(), &c, result.get());
  if (status != 0) return Err{CallError::from_last_error(status)};
  // Even after status 0 this can be an error, when a candidate carries a kind or mode tag that
  // from_c does not know. The copy is finished before the local result record is destroyed.
  return PlanResult::from_c(*result.get());
}

}  // namespace Context

}  // namespace tarsel
