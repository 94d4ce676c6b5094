// The failure of the determination of one object. The batch keeps it as that
// object's outcome, so one object's failure never stops the others; the C
// interface shows its message per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/iod/errors.hpp"
#include "morvek/od_error.hpp"
#include "trelline/boxed.hpp"
#include "trelline/observers/observer_error.hpp"

namespace morvek {

class DetermineError {
 public:
  // In declared order.
  enum class Kind : std::uint8_t {
    ObservationConversion = 0,
    ObserverConstruction = 1,
    UnsupportedCoordinateSystem = 2,
    EarthOrientationCoverage = 3,
    Iod = 4,
    DifferentialCorrection = 5,
    DuplicateObsIds = 6,
    RadarOnly = 7,
    NonGravNotRecovered = 8,
  };

  // `input`: the time text whose conversion failed; `message`: why.
  static DetermineError observation_conversion(std::string input, std::string message);
  // `obs`: index of the observation; `code`: its observatory code.
  static DetermineError observer_construction(std::uint64_t obs, std::string code, trelline::ObserverError source);
  static DetermineError unsupported_coordinate_system(std::string system, std::uint64_t obs);
  // `loaded`: the Earth-orientation kernels loaded; `required`: what the
  // observation epochs require.
  static DetermineError earth_orientation_coverage(std::string loaded, std::string required);
  static DetermineError iod(IodError error);
  static DetermineError differential_correction(OdError error);
  // The duplicated observation ids, in the order found.
  static DetermineError duplicate_obs_ids(std::vector<std::string> ids);
  static DetermineError radar_only(std::uint64_t n_radar);
  // `stage`: the seeding stage that failed; `source`: its error.
  static DetermineError non_grav_not_recovered(std::string_view stage, OdError source);

  Kind kind() const { return kind_; }
  // ObservationConversion's input, UnsupportedCoordinateSystem's system,
  // EarthOrientationCoverage's loaded, NonGravNotRecovered's stage,
  // ObserverConstruction's code.
  const std::string& text() const { return text_; }
  // ObservationConversion's message, EarthOrientationCoverage's required.
  const std::string& second_text() const { return second_; }
  // obs, n_radar.
  std::uint64_t count() const { return count_; }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::optional<trelline::ObserverError>& observer_error() const { return observer_error_; }
  // Iod's error; null for other variants.
  const IodError* iod_error() const { return iod_ ? &**iod_ : nullptr; }
  // DifferentialCorrection's error, NonGravNotRecovered's source.
  const std::optional<OdError>& od_error() const { return od_error_; }

  // What to change so that the run can succeed, told after the error's own
  // text ("{message}; {advice}"); empty when there is nothing to tell.
  const std::string& advice() const { return advice_; }
  DetermineError&& with_advice(std::string advice) && {
    advice_ = std::move(advice);
    return std::move(*this);
  }

  // The message shown per object. Never fails.
  std::string to_string() const;

 private:
  explicit DetermineError(Kind k) : kind_(k) {}
  std::string message_text() const;

  Kind kind_;
  std::string text_, second_, advice_;
  std::uint64_t count_ = 0;
  std::vector<std::string> ids_;
  std::optional<trelline::ObserverError> observer_error_;
  std::optional<trelline::Boxed<IodError>> iod_;
  std::optional<OdError> od_error_;
};

inline std::string display(const DetermineError& e) { return e.to_string(); }

}  // namespace morvek
