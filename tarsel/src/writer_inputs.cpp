/*
 * Turns rows of events, ephemerides and residuals into contiguous arrays of plain C records. Each
 * from_rows walks its span once, builds one record per row and lets a WriterTexts inside the same
 * input object own the copied texts, so the pointers in the records hold for as long as that input
 * lives. Event and ephemeris rows first bring their epoch to MJD TDB, and the first epoch that
 * fails ends the whole list. Residual rows take their epoch as it stands and have no failing step.
 * Absent values become a marker: -1, NaN, a zero flag, an empty text or a null pointer, depending
 * on the field.
 */
#include "tarsel/writer_inputs.hpp"

#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

namespace tarsel {

// The event record's remaining offsets (the leading ones are checked where
// propagation results are read).
static_assert(offsetof(TarselEventRow, relative_x) == 192);
// The 48 bytes between the two offsets hold six doubles. A header change that shifts either field
// stops the build here.
static_assert(offsetof(TarselEventRow, effective_radius_au) == 240);

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text C can carry whole, or the empty text.
std::string_view or_empty(std::string_view text) {
  // C would read "ab\0cd" as "ab", so such a text is dropped whole instead of being cut to a
  // different, plausible value.
  return text.find('\0') == std::string_view::npos ? text : std::string_view();
}

// A non-empty text C can carry whole, or null.
const char* or_null(WriterTexts& texts, std::string_view text) {
  // The test runs before the copy, so a refused text takes no storage. An empty text and one with
  // a NUL both end as null.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  return texts.copy(text);
}

}  // namespace

// The returned pointer stays owned by this object. Each text has its own heap buffer, so when
// copies_ grows, only the owning pointers move and addresses handed out earlier stay good.
char* WriterTexts::copy(std::string_view text) {
  auto buffer = std::make_unique<char[]>(text.size() + 1);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\0';
  copies_.push_back(std::move(buffer));
  return copies_.back().get();
}

// The epoch is converted before a text is copied, so a row that fails here adds nothing to texts.
CallResult<TarselEventRow> EventRow::to_c(WriterTexts& texts) const {
  auto epoch_tdb = to_mjd_tdb(epoch.scale, epoch.mjd);
  if (!epoch_tdb) return Err{std::move(epoch_tdb).error()};
  TarselEventRow out;
  // Clears the padding too, so records with equal fields can be compared byte by byte.
  std::memset(&out, 0, sizeof out);
  out.event_type = texts.copy(or_empty(event_type));
  out.orbit_id = texts.copy(or_empty(orbit_id));
  out.object_id = texts.copy(or_empty(object_id));
  if (body) {
    out.body = texts.copy(body->name());
    out.body_naif_id = static_cast<std::int32_t>(body->naif_id());
  } else {
    out.body = texts.copy("");
    // Zero could not mark a missing body, since 0 is itself a NAIF id, the solar system
    // barycenter.
    out.body_naif_id = -1;
  }
  out.epoch_mjd_tdb = epoch_tdb.value();
  out.distance_au = distance_au;
  out.distance_km = distance_km;
  out.relative_velocity_au_day = relative_velocity_au_day;
  out.previous_kind = previous_kind;
  out.resolved_kind = resolved_kind;
  out.kappa = kappa;
  out.threshold_below = threshold_below;
  out.threshold_above = threshold_above;
  out.two_body_energy = two_body_energy;
  out.jacobi_constant = jacobi_constant;
  out.jacobi_constant_sigma = jacobi_constant_sigma;
  out.jacobi_constant_l1 = jacobi_constant_l1;
  out.jacobi_constant_l2 = jacobi_constant_l2;
  // A count of 0 stays 0; -1 means that no count was given.
  out.n_periapses = n_periapses ? static_cast<std::int32_t>(*n_periapses) : -1;
  out.impact_latitude_deg = impact_latitude_deg;
  out.impact_longitude_deg = impact_longitude_deg;
  out.impact_altitude_km = impact_altitude_km;
  out.shadow_fraction = shadow_fraction;
  out.illumination = illumination;
  out.relative_x = relative_x;
  out.relative_y = relative_y;
  out.relative_z = relative_z;
  out.relative_vx = relative_vx;
  out.relative_vy = relative_vy;
  out.relative_vz = relative_vz;
  out.effective_radius_au = effective_radius_au;
  out.effective_radius_km = effective_radius_km;
  out.sigma_distance_au = sigma_distance_au;
  out.ip_linear = ip_linear;
  out.ip_second_order = ip_second_order;
  out.nonlinearity = nonlinearity;
  out.ip_agm = ip_agm;
  out.ip_mc = ip_mc;
  return out;
}

CallResult<EventsWriterInput> EventsWriterInput::from_rows(std::span<const EventRow> rows) {
  EventsWriterInput input;
  input.rows_.reserve(rows.size());
  for (const EventRow& row : rows) {
    auto record = row.to_c(input.texts_);
    // Leaving here destroys input with the records and texts gathered so far, so the caller gets
    // no partial list.
    if (!record) return Err{std::move(record).error()};
    input.rows_.push_back(record.value());
  }
  return input;
}

CallResult<TarselEphemerisRow> EphemerisWriterInput::to_c(const EphemerisRow& row, WriterTexts& texts) {
  auto epoch_tdb = to_mjd_tdb(row.epoch.scale, row.epoch.mjd);
  if (!epoch_tdb) return Err{std::move(epoch_tdb).error()};
  TarselEphemerisRow out;
  std::memset(&out, 0, sizeof out);
  out.orbit_id = texts.copy(or_empty(row.orbit_id));
  out.epoch_mjd_tdb = epoch_tdb.value();
  out.ra = row.ra;
  out.dec = row.dec;
  out.rho = row.rho;
  out.vrho = row.vrho;
  out.vra = row.vra;
  out.vdec = row.vdec;
  out.light_time = row.light_time;
  out.phase_angle = row.phase_angle;
  out.elongation = row.elongation;
  out.heliocentric_distance = row.heliocentric_distance;
  out.mag = row.mag;
  out.mag_sigma = row.mag_sigma;
  out.zenith_angle = row.zenith_angle;
  out.azimuth = row.azimuth;
  out.hour_angle = row.hour_angle;
  out.lunar_elongation = row.lunar_elongation;
  out.position_angle = row.position_angle;
  out.sky_rate = row.sky_rate;
  // At most three bytes; the fourth is always NUL.
  row.obs_code.copy(out.obs_code, 3);
  // Writes the flag and the 36 numbers together. Without a matrix the numbers become NaN, because
  // the zeros left by memset would look like a real covariance of zero.
  const auto matrix = [](const std::optional<std::array<double, 36>>& m, std::uint8_t& flag, double(&to)[36]) {
    flag = m ? 1 : 0;
    for (std::size_t k = 0; k < 36; ++k) to[k] = m ? (*m)[k] : kNaN;
  };
  matrix(row.covariance, out.has_covariance, out.covariance);
  for (std::size_t k = 0; k < 6; ++k) out.aberrated_state[k] = row.aberrated_state[k];
  matrix(row.aberrated_covariance, out.has_aberrated_covariance, out.aberrated_covariance);
  return out;
}

CallResult<EphemerisWriterInput> EphemerisWriterInput::from_rows(std::span<const EphemerisRow> rows) {
  EphemerisWriterInput input;
  input.rows_.reserve(rows.size());
  for (const EphemerisRow& row : rows) {
    auto record = to_c(row, input.texts_);
    if (!record) return Err{std::move(record).error()};
    input.rows_.push_back(record.value());
  }
  return input;
}

// Returns a bare record, not a CallResult, since no step here can fail. Missing texts are null in
// this record, where the event and ephemeris records use an empty text.
TarselResidualRow ResidualsWriterInput::to_c(const ResidualRow& row, WriterTexts& texts) {
  TarselResidualRow out;
  std::memset(&out, 0, sizeof out);
  out.obs_id = or_null(texts, row.obs_id);
  out.object_id = row.object_id ? or_null(texts, *row.object_id) : nullptr;
  // At most three bytes; the fourth is always NUL.
  row.obs_code.copy(out.obs_code, 3);
  out.ast_cat = row.ast_cat ? or_null(texts, *row.ast_cat) : nullptr;
  // Copied without a scale conversion, so obs_epoch must already be MJD TDB.
  out.epoch_mjd_tdb = row.obs_epoch;
  out.ra_residual_arcsec = row.ra_residual;
  out.dec_residual_arcsec = row.dec_residual;
  out.chi2 = row.chi2;
  out.dof = row.dof;
  out.probability = row.probability;
  out.selected = row.selected ? 1 : 0;
  out.residual_cov_ra = row.residual_cov_ra;
  out.residual_cov_dec = row.residual_cov_dec;
  out.residual_cov_corr = row.residual_cov_corr;
  // The enum's own number goes into the record, so renumbering ResidualStatus changes what the C
  // side reads.
  out.rejection_reason = static_cast<std::int32_t>(row.rejection_reason);
  out.rejection_criterion = row.rejection_criterion;
  out.rejection_threshold = row.rejection_threshold;
  out.rejection_effective_threshold = row.rejection_effective_threshold;
  out.rejection_information_loss = row.rejection_information_loss;
  out.cooks_distance = row.cooks_distance;
  out.leverage = row.leverage;
  out.fractional_information = row.fractional_information;
  out.along_track_arcsec = row.along_track;
  out.cross_track_arcsec = row.cross_track;
  out.along_track_error_arcsec = row.along_track_error;
  out.cross_track_error_arcsec = row.cross_track_error;
  out.track_position_angle_deg = row.track_position_angle;
  out.influence_information_loss = row.influence_information_loss;
  out.along_cross_covariance_arcsec2 = row.along_cross_covariance;
  if (row.radar) {
    out.has_radar = 1;
    out.radar_kind =
        row.radar->radar_kind == RadarResidual::Kind::Doppler ? TARSEL_RADAR_KIND_DOPPLER : TARSEL_RADAR_KIND_DELAY;
    out.radar_dof = row.radar->radar_dof;
    out.radar_residual = row.radar->radar_residual;
    out.radar_chi2 = row.radar->radar_chi2;
    out.radar_probability = row.radar->radar_probability;
    // A radar block can be present and still lack a variance; NaN then stands for it.
    out.radar_variance = row.radar->radar_variance.value_or(kNaN);
  } else {
    out.has_radar = 0;
    // Zero is also the number of the delay kind, so has_radar must be read before radar_kind.
    out.radar_kind = 0;
    out.radar_dof = 0;
    out.radar_residual = kNaN;
    out.radar_chi2 = kNaN;
    out.radar_probability = kNaN;
    out.radar_variance = kNaN;
  }
  return out;
}

CallResult<ResidualsWriterInput> ResidualsWriterInput::from_rows(std::span<const ResidualRow> rows) {
  ResidualsWriterInput input;
  input.rows_.reserve(rows.size());
  for (const ResidualRow& row : rows) input.rows_.push_back(to_c(row, input.texts_));
  return input;
}

}  // namespace tarsel
