// Observations as the engine holds them: a set of engine-allocated optical
// and radar arrays released through the engine, filled by reading ADES or
// 80-column text or from owned rows, and read back into owned rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/call_error.hpp"

namespace tarsel {

// One optical observation, named after its ADES fields.
struct ObservationRow {
  std::optional<std::string> perm_id, prov_id, trk_sub, obs_id, obs_sub_id, trk_id, mode, prog, sys;
  std::string stn;  // observatory code
  std::optional<double> ctr, pos1, pos2, pos3;
  std::string obs_time;  // ISO-8601
  double ra = 0.0, dec = 0.0, rms_ra = 0.0, rms_dec = 0.0;
  std::optional<double> rms_corr;
  std::optional<std::string> ast_cat;
  std::optional<double> mag, rms_mag;
  std::optional<std::string> band, phot_cat;
  std::optional<double> phot_ap, log_snr, seeing, exp, rms_fit;
  std::optional<std::int32_t> n_stars;
  std::optional<std::string> notes, remarks;
};

enum class RadarObservable : std::uint8_t { Delay = 0, Doppler = 1 };

struct RadarObservationRow {
  RadarObservable observable = RadarObservable::Delay;
  double value = 0.0;  // delay (s) or Doppler shift (Hz)
  double sigma = 0.0;  // rms of that observable
  std::optional<double> log_snr;
  std::string trx, rcv;  // transmitter and receiver codes
  std::string obs_time;
  std::optional<std::string> perm_id, prov_id, trk_sub, remarks;
  double frq = 0.0;  // MHz
  std::optional<bool> com;
};

// A pair of engine-allocated arrays, optical and radar, each possibly null
// with count 0. The set owns both and releases each through its engine free
// function exactly once.
class ObservationSet {
 public:
  ObservationSet() = default;
  // Takes over arrays the engine returned.
  ObservationSet(TarselObservation* optical, std::size_t n_optical, TarselRadarObservation* radar,
                 std::size_t n_radar) noexcept;
  ObservationSet(ObservationSet&& other) noexcept;
  ObservationSet& operator=(ObservationSet&& other) noexcept;
  ObservationSet(const ObservationSet&) = delete;
  ObservationSet& operator=(const ObservationSet&) = delete;
  ~ObservationSet() { release(); }

  // Frees both arrays through the engine and leaves the set empty; the two
  // names are the same operation.
  void release() noexcept;
  void drop() noexcept { release(); }

  // Engine arrays from owned rows; the first refused field ends the whole
  // conversion and nothing is left allocated. No radar array without radar
  // rows, no optical array without optical rows.
  static CallResult<ObservationSet> from_rows(std::span<const ObservationRow> optical,
                                              std::span<const RadarObservationRow> radar);
  // One engine row as an owned row.
  static ObservationRow to_rows(const TarselObservation& row);

  // A NUL-terminated copy of an optional text field, none when absent, or
  // "{field} contains a NUL byte".
  static CallResult<std::optional<std::vector<char>>> string_field(const std::optional<std::string>& text,
                                                                   std::string_view field);
  static CallResult<std::optional<std::vector<char>>> radar_string_field(const std::optional<std::string>& text,
                                                                         std::string_view field);

  const TarselObservation* optical() const { return optical_; }
  std::size_t optical_count() const { return n_optical_; }
  const TarselRadarObservation* radar() const { return radar_; }
  std::size_t radar_count() const { return n_radar_; }

 private:
  TarselObservation* optical_ = nullptr;
  std::size_t n_optical_ = 0;
  TarselRadarObservation* radar_ = nullptr;
  std::size_t n_radar_ = 0;
};

// Observations read by the engine from ADES or 80-column text. A text with
// a line feed is content; a one-line text naming a regular file is that
// file's content; any other text is content itself, except that one line
// of UTF-8 naming nothing on disk from which no observation comes (and not
// shaped as an 80-column record) fails with "no such file: {path} (working
// directory {cwd})".
CallResult<ObservationSet> read_ades(std::string_view text);

struct RadarObservation {
  // Engine radar records as owned rows; the records stay the caller's.
  static std::vector<RadarObservationRow> from_c(const TarselRadarObservation* records, std::size_t count);
};

}  // namespace tarsel
