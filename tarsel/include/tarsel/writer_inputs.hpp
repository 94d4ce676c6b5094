// What the event, ephemeris and residual file writers read: a contiguous
// array of C records in row order and the NUL-terminated text copies the
// records point into, kept alive together until the writer has returned.
// Texts are never refused: what C cannot carry is replaced. The only failure
// is an epoch that cannot be brought to TDB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/body.hpp"
#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/ephemeris.hpp"
#include "tarsel/od_result.hpp"

namespace tarsel {

// The text copies of one writer input; each keeps its address while the
// list grows.
class WriterTexts {
 public:
  char* copy(std::string_view text);
  std::size_t size() const { return copies_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> copies_;
};

// One event of a result file.
struct EventRow {
  std::string event_type, orbit_id, object_id;
  std::optional<std::uint32_t> n_periapses;
  Epoch epoch{0.0, TimeScale::Tdb};
  std::optional<Body> body;
  double distance_au = 0.0, distance_km = 0.0, relative_velocity_au_day = 0.0;
  double two_body_energy = 0.0, jacobi_constant = 0.0, jacobi_constant_sigma = 0.0;
  double jacobi_constant_l1 = 0.0, jacobi_constant_l2 = 0.0;
  double impact_latitude_deg = 0.0, impact_longitude_deg = 0.0, impact_altitude_km = 0.0;
  double shadow_fraction = 0.0, illumination = 0.0;
  double relative_x = 0.0, relative_y = 0.0, relative_z = 0.0;
  double relative_vx = 0.0, relative_vy = 0.0, relative_vz = 0.0;
  double effective_radius_au = 0.0, effective_radius_km = 0.0, sigma_distance_au = 0.0;
  double ip_linear = 0.0, ip_second_order = 0.0, nonlinearity = 0.0, ip_agm = 0.0, ip_mc = 0.0;
  double kappa = 0.0, threshold_below = 0.0, threshold_above = 0.0;
  std::uint8_t previous_kind = 255, resolved_kind = 255;  // 255: absent

  // The record, its texts copied into `texts`; a text holding a NUL byte is
  // written empty, never null.
  CallResult<TarselEventRow> to_c(WriterTexts& texts) const;
};

// The records and their texts. Moving the input keeps every pointer valid.
template <class Record>
class WriterInput {
 public:
  WriterInput(WriterInput&&) noexcept = default;
  WriterInput& operator=(WriterInput&&) noexcept = default;
  WriterInput(const WriterInput&) = delete;
  WriterInput& operator=(const WriterInput&) = delete;

  const Record* rows() const { return rows_.data(); }
  std::size_t size() const { return rows_.size(); }
  std::size_t text_copies() const { return texts_.size(); }

 protected:
  WriterInput() = default;
  std::vector<Record> rows_;
  WriterTexts texts_;
};

class EventsWriterInput : public WriterInput<TarselEventRow> {
 public:
  static CallResult<EventsWriterInput> from_rows(std::span<const EventRow> rows);
};

class EphemerisWriterInput : public WriterInput<TarselEphemerisRow> {
 public:
  static CallResult<EphemerisWriterInput> from_rows(std::span<const EphemerisRow> rows);
  // One ephemeris row's record: an orbit_id holding a NUL byte is written
  // empty; an absent covariance is flag 0 and 36 NaN; the code keeps its
  // first three bytes.
  static CallResult<TarselEphemerisRow> to_c(const EphemerisRow& row, WriterTexts& texts);
};

class ResidualsWriterInput : public WriterInput<TarselResidualRow> {
 public:
  static CallResult<ResidualsWriterInput> from_rows(std::span<const ResidualRow> rows);
  // One residual row's record: an empty obs_id, and an absent or empty
  // object_id or ast_cat, are null, as is one holding a NUL byte; no status
  // is -1; without a radar block the radar values are NaN, kind and dof 0.
  static TarselResidualRow to_c(const ResidualRow& row, WriterTexts& texts);
};

}  // namespace tarsel
