// The plan-evaluation export: one Cartesian, barycentric orbit with its
// covariance, planned optical and radar rows and the planning settings go
// to the planner; its result comes back as C records.
//
// Refused here beyond the row conversions, because the planner would
// otherwise answer a different question without saying so: an orbit that
// is not Cartesian or not about the solar-system barycentre (its elements
// would be read as a barycentric state) and a receive-only dish as the
// transmitter (the planner would value a measurement no station can make).
#include "od/plan_exports.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "boundary.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/text/format.hpp"

// Checks a field offset at compile time and names the type and field if it fails. Callers read
// these records by their memory layout, so a moved field would make them read the wrong bytes.
// Here the build stops instead.
#define TARSEL_PLAN_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
// Assumes 8-byte pointers and doubles aligned to 8. The kind byte at 8 is followed by padding up
// to the pointer at 16, and the three radar bytes at 40 to 42 by padding up to 48. The last double
// starts at 112, which gives 120.
static_assert(sizeof(TarselPlannedObservation) == 120);
TARSEL_PLAN_AT(TarselPlannedObservation, kind, 8);
TARSEL_PLAN_AT(TarselPlannedObservation, optical_code, 16);
TARSEL_PLAN_AT(TarselPlannedObservation, optical_sigma_ra_arcsec, 24);
TARSEL_PLAN_AT(TarselPlannedObservation, optical_sigma_dec_arcsec, 32);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_transmit_station, 40);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_receive_station, 41);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_mode, 42);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_bandwidth_hz, 48);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_freq_resolution_hz, 56);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_snr, 64);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_target_h_mag, 72);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_target_visual_albedo, 80);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_target_radar_albedo, 88);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_target_diameter_km, 96);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_target_spin_period_hours, 104);
TARSEL_PLAN_AT(TarselPlannedObservation, radar_integration_s, 112);
// One pointer and five doubles fill the first 48 bytes. The flag then takes a padded 8-byte place
// before the altitude at 56.
static_assert(sizeof(TarselPlanObservatory) == 64);
TARSEL_PLAN_AT(TarselPlanObservatory, has_max_sun_altitude, 48);
TARSEL_PLAN_AT(TarselPlanObservatory, max_sun_altitude_deg, 56);
static_assert(sizeof(TarselPlanningConfig) == 40);
TARSEL_PLAN_AT(TarselPlanningConfig, epsilon, 8);
TARSEL_PLAN_AT(TarselPlanningConfig, observatories, 16);
TARSEL_PLAN_AT(TarselPlanningConfig, n_observatories, 24);
TARSEL_PLAN_AT(TarselPlanningConfig, num_threads, 32);
// The prior and posterior summaries are five doubles each, at 8 to 47 and 48 to 87, which puts the
// candidate pointer at 88.
static_assert(sizeof(TarselPlanResult) == 128);
TARSEL_PLAN_AT(TarselPlanResult, prior_position_sigma_km, 8);
TARSEL_PLAN_AT(TarselPlanResult, posterior_position_sigma_km, 48);
TARSEL_PLAN_AT(TarselPlanResult, candidates, 88);
TARSEL_PLAN_AT(TarselPlanResult, n_candidates, 96);
TARSEL_PLAN_AT(TarselPlanResult, active_width, 104);
TARSEL_PLAN_AT(TarselPlanResult, ephemeris, 112);
TARSEL_PLAN_AT(TarselPlanResult, n_ephemeris, 120);
// The mode at 176 is two bytes wide, so six bytes of padding complete the 184. In an array of
// candidates they lie between one element and the next.
static_assert(sizeof(TarselPlanCandidate) == 184);
TARSEL_PLAN_AT(TarselPlanCandidate, obs_code, 8);
TARSEL_PLAN_AT(TarselPlanCandidate, kind, 16);
TARSEL_PLAN_AT(TarselPlanCandidate, observable, 17);
TARSEL_PLAN_AT(TarselPlanCandidate, along_track_sigma_arcsec, 24);
TARSEL_PLAN_AT(TarselPlanCandidate, post_cross_track_sigma_arcsec, 88);
TARSEL_PLAN_AT(TarselPlanCandidate, cumulative_position_sigma_km, 96);
TARSEL_PLAN_AT(TarselPlanCandidate, cumulative_log_det, 128);
TARSEL_PLAN_AT(TarselPlanCandidate, active_width, 136);
TARSEL_PLAN_AT(TarselPlanCandidate, radar_snr, 144);
TARSEL_PLAN_AT(TarselPlanCandidate, radar_range_km, 152);
TARSEL_PLAN_AT(TarselPlanCandidate, radar_provenance, 160);
TARSEL_PLAN_AT(TarselPlanCandidate, n_radar_provenance, 168);
TARSEL_PLAN_AT(TarselPlanCandidate, radar_mode, 176);
static_assert(sizeof(TarselPlanEphemerisRow) == 24);
#undef TARSEL_PLAN_AT

namespace tarsel::capi {

namespace {

using trelline::text::format;

// Wraps a message as the error side of a Result, so that functions with different value types can
// share the same return statement.
trelline::Err<std::string> fail(std::string m) { return trelline::Err<std::string>{std::move(m)}; }

// The C records have no optional type, so a NaN marks a number that was not given. Other values,
// including 0 and infinity, pass through as given.
std::optional<double> unless_nan(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// Starts with a space because it is appended directly to the end of a message.
constexpr char kGuideToTransform[] = " \u2014 convert it with tarsel_transform_coordinates_single";

}  // namespace

// Copies a C string after checking it, with the label opening the error text. Null has to be ruled
// out first, since building a string_view from a null pointer is undefined. The result owns its
// characters and does not depend on the caller's buffer afterwards.
trelline::Result<std::string, std::string> string_argument_from_c(const char* text, std::string_view label) {
  if (text == nullptr) return fail(format("{}: null string pointer", label));
  const std::string_view view(text);
  if (const std::string e = utf8_error(view); !e.empty()) return fail(format("{}: invalid UTF-8: {}", label, e));
  return std::string(view);
}

// Returns a malloc copy that the receiver releases with free. A text with an embedded NUL goes out
// as an empty string, because a C reader would otherwise see only the part before it: a, NUL, b
// gives an empty string, not a. It throws when memory runs out, so the result is not null.
char* to_c_string_or_empty(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) text = {};
  // The extra byte holds the terminator, so even an empty text gets a block of its own.
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  // An empty view may have a null data pointer, which memcpy does not accept even for zero bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Translates a C station code into an engine station. On an unknown code it returns false and
// leaves out as it was, so the caller can word the error for the transmitter or the receiver.
bool radar_station_preset(std::uint8_t code, morvek::RadarStation& out) {
  switch (code) {
    case TARSEL_RADAR_STATION_GOLDSTONE: out = morvek::goldstone_station(); return true;
    case TARSEL_RADAR_STATION_GREEN_BANK: out = morvek::green_bank_station(); return true;
    case TARSEL_RADAR_STATION_ARECIBO: out = morvek::arecibo_station(); return true;
    default: return false;
  }
}

// Converts rows in order and stops at the first bad one, returning its error and no partial list.
// A count of 0 gives an empty list. Fields that belong to the other kind of row are not read, so a
// radar row may leave optical_code null.
trelline::Result<std::vector<morvek::PlannedObservation>, std::string> planned_observations_from_c(
    const TarselPlannedObservation* rows, std::size_t count) {
  std::vector<morvek::PlannedObservation> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const TarselPlannedObservation& r = rows[i];
    morvek::PlannedObservation p;
    p.epoch = trelline::Epoch::from_mjd_tdb(r.epoch_mjd_tdb);
    if (r.kind == TARSEL_PLAN_KIND_OPTICAL) {
      auto code = string_argument_from_c(r.optical_code, "optical station code");
      if (!code.ok()) return fail(std::move(code).error());
      p.kind = morvek::PlannedObservation::Kind::OpticalCode;
      p.code = std::move(code).value();
      // The C row supplies the two sigmas. The last two settings have no field there and are the
      // same for each optical row.
      p.optical = morvek::OpticalPlanSettings{r.optical_sigma_ra_arcsec, r.optical_sigma_dec_arcsec, 26.0, 60.0};
    } else if (r.kind == TARSEL_PLAN_KIND_RADAR) {
      morvek::RadarMeasurementSpec measurement;
      if (!radar_station_preset(r.radar_transmit_station, measurement.transmit)) {
        return fail(format("unknown radar {} station preset {} (0=Goldstone, 1=GreenBank, 2=Arecibo)", "transmit",
                           static_cast<unsigned>(r.radar_transmit_station)));
      }
      if (!radar_station_preset(r.radar_receive_station, measurement.receive)) {
        return fail(format("unknown radar {} station preset {} (0=Goldstone, 1=GreenBank, 2=Arecibo)", "receive",
                           static_cast<unsigned>(r.radar_receive_station)));
      }
      // Has to come before the cast further down, which would turn any byte into a RadarMode
      // without complaint. The cast also relies on the engine's enumerators having the values 0, 1
      // and 2 in this order.
      if (r.radar_mode > 2) {
        return fail(
            format("unknown radar mode {} (0=Delay, 1=Doppler, 2=Both)", static_cast<unsigned>(r.radar_mode)));
      }
      // Only the transmitter is restricted. Goldstone to Green Bank, codes 0 and 1, is accepted,
      // while codes 1 and 0 are refused. The row number in the message counts from 0.
      if (r.radar_transmit_station == TARSEL_RADAR_STATION_GREEN_BANK) {
        return fail(format("planned observation {}: Green Bank is receive-only and cannot be the transmit station; "
                           "pair it with a transmitting dish for a bistatic observation",
                           i));
      }
      measurement.mode = static_cast<morvek::RadarMode>(r.radar_mode);
      measurement.bandwidth_hz = r.radar_bandwidth_hz;
      measurement.freq_resolution_hz = r.radar_freq_resolution_hz;
      // When an SNR is given, the size, albedo, spin and integration fields of the row are
      // ignored. With an SNR of 40 and a diameter of 0.3 km, the diameter is not read.
      if (!std::isnan(r.radar_snr)) {
        // A given SNR stands for the whole target model.
        measurement.target.size = morvek::RadarTargetSize::given_snr(r.radar_snr);
      } else {
        // A given diameter takes precedence, and NaN means that the size is to come from the
        // magnitude. The magnitude is passed on in both cases.
        measurement.target.size = std::isnan(r.radar_target_diameter_km)
                               ? morvek::RadarTargetSize::from_magnitude()
                               : morvek::RadarTargetSize::diameter(r.radar_target_diameter_km);
        measurement.target.h_mag = unless_nan(r.radar_target_h_mag);
        measurement.target.visual_albedo = unless_nan(r.radar_target_visual_albedo);
        measurement.target.radar_albedo = unless_nan(r.radar_target_radar_albedo);
        measurement.target.spin_period_hours = unless_nan(r.radar_target_spin_period_hours);
        measurement.target.integration_s = r.radar_integration_s;
      }
      p.kind = morvek::PlannedObservation::Kind::Radar;
      // A radar observation is filed under its receiving station. The code must be read before the
      // next line moves the measurement away.
      p.code = measurement.receive.code;
      p.radar = std::move(measurement);
    } else {
      return fail(format("unknown planned-observation kind {} (0=optical, 1=radar)", static_cast<unsigned>(r.kind)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Turns the C settings into engine settings, refusing unknown tiers and unreadable observatory
// codes. Epsilon and the observatory limits are copied without a range check here.
trelline::Result<morvek::PlanningConfig, std::string> planning_config_from_c(const TarselPlanningConfig& c) {
  morvek::PlanningConfig out;
  switch (c.force_model) {
    case 0: out.force_model = trelline::ForceModelTier::Approximate; break;
    case 1: out.force_model = trelline::ForceModelTier::Basic; break;
    case 2: out.force_model = trelline::ForceModelTier::Standard; break;
    // Tier 3 has its own case so that the caller learns that it is reserved and which tier to use,
    // instead of being told that the number is unknown.
    case 3:
      return fail(std::string(
          "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign \u2014 "
          "pass 2 for Standard tier"));
    default: return fail(format("unknown force model tier: {}", c.force_model));
  }
  out.epsilon = c.epsilon;
  // A null list leaves the engine's own observatory list as it is, and the count is then not
  // looked at.
  if (c.observatories != nullptr) {
    for (std::size_t i = 0; i < c.n_observatories; ++i) {
      const TarselPlanObservatory& o = c.observatories[i];
      auto code = string_argument_from_c(o.obs_code, "observatory code");
      if (!code.ok()) return fail(std::move(code).error());
      // The altitude counts only if its flag is set. With the flag at 1, a value of -12 is used as
      // -12. With the flag at 0 the limit is -18 degrees, whatever the field holds.
      out.observatories.push_back(morvek::ObservatoryPlanSettings{
          std::move(code).value(), o.sigma_ra_arcsec, o.sigma_dec_arcsec, o.max_apparent_mag, o.min_elongation_deg,
          o.min_elevation_deg, o.has_max_sun_altitude != 0 ? o.max_sun_altitude_deg : -18.0});
    }
  }
  // A negative number leaves the engine's default thread count. Zero is not treated as absent and
  // is passed on.
  if (c.num_threads >= 0) out.num_threads = static_cast<unsigned>(c.num_threads);
  return out;
}

// Releases what the record owns but not the record itself. Pointers and counts are reset, so a
// second call does nothing, while the plain numbers stay. It also cleans up half-filled records,
// which works because counts are set as soon as an array exists and elements not yet reached are
// null.
void plan_result_free_inner(TarselPlanResult& r) noexcept {
  std::free(r.orbit_id);
  if (r.candidates != nullptr) {
    for (std::size_t i = 0; i < r.n_candidates; ++i) {
      TarselPlanCandidate& c = r.candidates[i];
      std::free(c.obs_code);
      if (c.radar_provenance != nullptr) {
        // Entries not yet filled are null from calloc, and free accepts null.
        for (std::size_t k = 0; k < c.n_radar_provenance; ++k) std::free(c.radar_provenance[k]);
        std::free(c.radar_provenance);
      }
      c.obs_code = nullptr;
      c.radar_provenance = nullptr;
      c.n_radar_provenance = 0;
    }
    // Must come after the loop, which reads the strings' addresses from this array.
    std::free(r.candidates);
  }
  std::free(r.ephemeris);
  r.orbit_id = nullptr;
  r.candidates = nullptr;
  r.n_candidates = 0;
  r.ephemeris = nullptr;
  r.n_ephemeris = 0;
}

// Builds the C result in a local record and copies it to out only when it is complete, so out is
// unchanged if an allocation throws. Anything out owned before is overwritten and not released, so
// a caller that reuses a record has to free it first.
void plan_result_to_c(const morvek::PlanResult& result, TarselPlanResult& out) {
  TarselPlanResult r;
  // The cleanup below may run after the very first allocation fails, so the pointers and counts
  // have to be null and 0 from the start.
  std::memset(&r, 0, sizeof r);
  try {
    r.orbit_id = to_c_string_or_empty(result.label);
    r.prior_position_sigma_km = result.prior.position_sigma_km;
    r.prior_velocity_sigma_m_s = result.prior.velocity_sigma_m_s;
    r.prior_semi_major_km = result.prior.semi_major_km;
    r.prior_semi_minor_km = result.prior.semi_minor_km;
    r.prior_log_det = result.prior.log_det;
    r.posterior_position_sigma_km = result.posterior.position_sigma_km;
    r.posterior_velocity_sigma_m_s = result.posterior.velocity_sigma_m_s;
    r.posterior_semi_major_km = result.posterior.semi_major_km;
    r.posterior_semi_minor_km = result.posterior.semi_minor_km;
    r.posterior_log_det = result.posterior.log_det;
    r.active_width = result.active_width;
    const std::size_t n = result.candidates.size();
    if (n > 0) {
      // Zeroed: the bytes after the int16 mode read 0, and a partly filled
      // array frees cleanly.
      r.candidates = static_cast<TarselPlanCandidate*>(std::calloc(n, sizeof(TarselPlanCandidate)));
      if (r.candidates == nullptr) throw std::bad_alloc();
      // Set before the elements are filled, so that if a string allocation throws, the cleanup
      // visits each element and frees those already made.
      r.n_candidates = n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const morvek::PlanCandidate& e = result.candidates[i];
      TarselPlanCandidate& c = r.candidates[i];
      c.candidate_index = e.index;
      c.obs_code = to_c_string_or_empty(e.obs_code);
      c.observable = e.observable ? 1 : 0;
      c.along_track_sigma_arcsec = e.along_track_sigma_arcsec;
      c.cross_track_sigma_arcsec = e.cross_track_sigma_arcsec;
      c.ra_sigma_arcsec = e.ra_sigma_arcsec;
      c.dec_sigma_arcsec = e.dec_sigma_arcsec;
      c.position_angle_deg = e.position_angle_deg;
      c.marginal_volume_reduction = e.marginal_volume_reduction;
      c.marginal_position_improvement = e.marginal_position_improvement;
      c.post_along_track_sigma_arcsec = e.post_along_track_sigma_arcsec;
      c.post_cross_track_sigma_arcsec = e.post_cross_track_sigma_arcsec;
      c.cumulative_position_sigma_km = e.cumulative.position_sigma_km;
      c.cumulative_velocity_sigma_m_s = e.cumulative.velocity_sigma_m_s;
      c.cumulative_semi_major_km = e.cumulative.semi_major_km;
      c.cumulative_semi_minor_km = e.cumulative.semi_minor_km;
      c.cumulative_log_det = e.cumulative.log_det;
      c.active_width = e.active_width;
      // The presence of radar data decides the kind of the candidate, not a stored code.
      if (e.radar) {
        c.kind = TARSEL_PLAN_KIND_RADAR;
        c.radar_snr = e.radar->snr;
        c.radar_range_km = e.radar->range_km;
        c.radar_mode = static_cast<std::int16_t>(e.radar->mode);
        const std::size_t m = e.radar->provenance.size();
        if (m > 0) {
          c.radar_provenance = static_cast<char**>(std::calloc(m, sizeof(char*)));
          if (c.radar_provenance == nullptr) throw std::bad_alloc();
          // As with the candidates, the count goes in before the strings, so a failure at the
          // third of five frees the first two and passes over three nulls.
          c.n_radar_provenance = m;
          for (std::size_t k = 0; k < m; ++k) c.radar_provenance[k] = to_c_string_or_empty(e.radar->provenance[k]);
        }
      } else {
        c.kind = TARSEL_PLAN_KIND_OPTICAL;
        c.radar_snr = std::nan("");
        c.radar_range_km = std::nan("");
        // 0 would read as Delay, so an optical candidate gets -1. The NaN values above likewise
        // keep a missing SNR or range apart from a real 0.
        c.radar_mode = -1;
      }
    }
    // An absent ephemeris and an empty one look the same to the caller: a null pointer with count
    // 0.
    if (result.ephemeris && result.ephemeris->rows.size() > 0) {
      const auto& rows = result.ephemeris->rows.observables;
      const std::size_t m = rows.size();
      r.ephemeris = static_cast<TarselPlanEphemerisRow*>(std::calloc(m, sizeof(TarselPlanEphemerisRow)));
      if (r.ephemeris == nullptr) throw std::bad_alloc();
      r.n_ephemeris = m;
      for (std::size_t k = 0; k < m; ++k) {
        // The values are matched to the struct by position, so they must stay in the order of its
        // fields.
        r.ephemeris[k] = TarselPlanEphemerisRow{rows[k].t.mjd_tdb(), rows[k].lon, rows[k].lat};
      }
    }
  } catch (...) {
    // The local record owns its memory until it is copied to out, so it has to be released here.
    // The exception then travels on to the exported function.
    plan_result_free_inner(r);
    throw;
  }
  // Copies the pointers, not what they point to. From here the caller owns the memory and releases
  // it with tarsel_plan_result_free.
  out = r;
}

namespace {

// Checks the inputs in order, from pointers through id, orbit, rows and settings, and reports only
// the first problem. Input errors return kInvalidArgument, and a failure inside the planner
// returns kConversionFailure. out is written only after the planner has succeeded.
std::int32_t run_evaluate_plan(TarselContext* context, const TarselOrbit* orbit, const char* orbit_id,
                               const TarselPlannedObservation* planned, std::size_t n_planned,
                               const TarselPlanningConfig* config, TarselPlanResult* out) {
  // orbit_id is missing from this list because it may be null. planned may not be, even when
  // n_planned is 0.
  if (context == nullptr || orbit == nullptr || planned == nullptr || config == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  // The id used when the caller passes none.
  std::string id = "orbit_0";
  if (orbit_id != nullptr) {
    auto read = string_argument_from_c(orbit_id, "orbit_id");
    if (!read.ok()) {
      set_last_error(read.error());
      return kInvalidArgument;
    }
    id = std::move(read).value();
  }
  auto orbits = orbit_from_c_determination(*orbit, id);
  if (!orbits.ok()) {
    set_last_error(orbits.error());
    return kInvalidArgument;
  }
  // Refers to data inside orbits, which therefore must not be moved from while c is in use.
  const trelline::Coordinates& c = orbits.value().coordinates(0);
  if (c.representation != trelline::Representation::Cartesian) {
    set_last_error(format("evaluate_plan requires a Cartesian orbit, got {}{}",
                          trelline::representation_name(c.representation), kGuideToTransform));
    return kInvalidArgument;
  }
  if (c.origin != trelline::Origin::ssb()) {
    set_last_error(format("evaluate_plan requires an orbit with its origin at the Solar System barycenter, got {}{}",
                          c.origin.display_name(), kGuideToTransform));
    return kInvalidArgument;
  }
  auto rows = planned_observations_from_c(planned, n_planned);
  if (!rows.ok()) {
    set_last_error(rows.error());
    return kInvalidArgument;
  }
  auto settings = planning_config_from_c(*config);
  if (!settings.ok()) {
    set_last_error(settings.error());
    return kInvalidArgument;
  }
  auto result = morvek::evaluate_plan(context->engine.ephemeris(), orbits.value(), rows.value(), settings.value());
  if (!result.ok()) {
    set_last_error(format("planning failed: {}", result.error().message()));
    return kConversionFailure;
  }
  plan_result_to_c(result.value(), *out);
  return kOk;
}

}  // namespace

}  // namespace tarsel::capi

using namespace tarsel::capi;

extern "C" {

// Runs the work inside guarded_status because the conversion can throw, for example when memory
// runs out, and an exception must not pass into a C caller.
TARSEL_API int32_t tarsel_evaluate_plan(TarselContext* context, const TarselOrbit* orbit, const char* orbit_id,
                                        const TarselPlannedObservation* planned, size_t n_planned,
                                        const TarselPlanningConfig* config, TarselPlanResult* out) {
  return guarded_status("tarsel_evaluate_plan", [&] {
    return run_evaluate_plan(context, orbit, orbit_id, planned, n_planned, config, out);
  });
}

// Accepts null and releases only the contents, since the record itself belongs to the caller.
// Calling it again on the same record is harmless because the first call resets the pointers.
TARSEL_API void tarsel_plan_result_free(TarselPlanResult* result) {
  if (result == nullptr) return;
  plan_result_free_inner(*result);
}

}  // extern "C"
