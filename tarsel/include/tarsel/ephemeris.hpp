// Optical ephemerides and the engine's geometry queries: the ephemeris
// settings as the engine's record, observer rows for ephemeris generation,
// the ephemeris result back as owned rows, what a built system holds, body
// states and observer states. The query operations call the engine through
// the entry-point table and free every engine result exactly once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarsel/body.hpp"
#include "tarsel/call_error.hpp"
#include "tarsel/conversions.hpp"
#include "tarsel/propagation.hpp"

namespace tarsel {

// The module's dense-output cadence, five minutes in days: the value an
// ephemeris configuration must leave alone.
inline constexpr double kDefaultDenseOutputCadenceDays = 0.003472222222222222;

struct ConvertedEphemerisConfig;

struct EphemerisConfig {
  PropagationConfig propagation;
  std::uint64_t max_light_time_iterations = 0;  // 0: the engine's default
  double light_time_tolerance_days = 0.0;        // not > 0: the engine's default
  bool compute_diagnostics = true;

  // Ephemeris generation detects no events and keeps no diagnostics, so a
  // setting there would be dropped silently: refused instead, the events
  // first.
  static CallResult<Unit> check_unused(const PropagationConfig& config);
  // The engine record. Its events and diagnostics blocks are zero whatever
  // the settings say: the engine refuses anything else there, the module's
  // event defaults included.
  ConvertedEphemerisConfig to_c() const;
};

// The record with the NAIF-id array it points into; the buffer moves with
// the value, so the record stays valid while the value lives.
struct ConvertedEphemerisConfig {
  TarselEphemerisConfig record;
  std::vector<std::int32_t> excluded_perturbers;

  ConvertedEphemerisConfig() = default;
  ConvertedEphemerisConfig(ConvertedEphemerisConfig&&) = default;
  ConvertedEphemerisConfig& operator=(ConvertedEphemerisConfig&&) = default;
  ConvertedEphemerisConfig(const ConvertedEphemerisConfig&) = delete;
  ConvertedEphemerisConfig& operator=(const ConvertedEphemerisConfig&) = delete;
};

// One observatory at one epoch.
struct ObserverState {
  std::string obs_code;  // at most 3 bytes for the engine
  Epoch epoch{0.0, TimeScale::Tdb};
  Body origin{Body::Kind::SolarSystemBarycenter};
  std::array<double, 3> position{};  // au
  std::array<double, 3> velocity{};  // au/day
  std::int32_t frame = 0;
  std::int32_t observing_night = -1;  // local night YYYYMMDD; -1 for none

  // The engine's rows, frame checked before origin; the first failing row
  // ends the conversion.
  static CallResult<std::vector<ObserverState>> list_from_c(const TarselObserverState* rows, std::uint64_t count);
};

struct ObservatoryEpoch {
  static CallResult<TarselObserverState> to_c(const ObserverState& state);
};

struct ObservatoryEpochs {
  // One request row per state, in order; the first failure ends the list.
  static CallResult<std::vector<TarselObserverState>> to_c(std::span<const ObserverState> states);
};

struct BodyState {
  Epoch epoch{0.0, TimeScale::Tdb};
  Body origin{Body::Kind::SolarSystemBarycenter};
  std::array<double, 6> elements{};  // au, au/day
  Frame frame{Frame::Icrf};

  // The engine's rows, origin checked before frame; the first failing row
  // ends the conversion.
  static CallResult<std::vector<BodyState>> list_from_c(const TarselBodyState* rows, std::uint64_t count);
};

struct EphemerisRow {
  std::string orbit_id;
  Epoch epoch{0.0, TimeScale::Tdb};
  // NaN where the engine has no value.
  double ra = 0.0, dec = 0.0;  // degrees
  double rho = 0.0;            // au
  double vrho = 0.0;           // au/day
  double vra = 0.0, vdec = 0.0;  // degrees/day
  double light_time = 0.0;       // days
  double phase_angle = 0.0, elongation = 0.0;  // degrees
  double heliocentric_distance = 0.0;          // au
  double mag = 0.0, mag_sigma = 0.0;
  double zenith_angle = 0.0, azimuth = 0.0, hour_angle = 0.0, lunar_elongation = 0.0, position_angle = 0.0;
  double sky_rate = 0.0;  // degrees/day
  std::string obs_code;
  std::optional<std::array<double, 36>> covariance;
  std::array<double, 6> aberrated_state{};
  std::optional<std::array<double, 36>> aberrated_covariance;

  // The engine's rows; a null array gives none. Cannot fail.
  static std::vector<EphemerisRow> from_c(const TarselEphemerisRow* rows, std::uint64_t count);
};

struct EphemerisSensitivityRow {
  std::string orbit_id;
  std::optional<std::string> object_id;
  std::string obs_code;
  double epoch_mjd_tdb = 0.0;
  std::uint8_t n_params = 0;  // Jacobian columns
  std::vector<double> jacobian;
  std::vector<double> hessian;
  // The two 32-bit codes that close the engine's row, as it wrote them.
  std::array<std::int32_t, 2> engine_codes{};
};

class EphemerisResult {
 public:
  // Converts a filled result and releases the engine record with it.
  static EphemerisResult from_c(EngineRecord<TarselEphemerisResult> record);

  std::vector<EphemerisRow> rows;
  std::vector<EphemerisSensitivityRow> sensitivity;
  std::vector<std::string> warnings;
};

enum class KernelKind : std::int32_t { Spk = 0, Bpc = 1, Tpc = 2, Gravity = 3, Obscodes = 4 };

struct FileKernel {
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const FileKernel&, const FileKernel&) = default;
};
struct InMemoryKernel {
  friend bool operator==(const InMemoryKernel&, const InMemoryKernel&) = default;
};
struct BuiltInKernel {
  std::string name;
  friend bool operator==(const BuiltInKernel&, const BuiltInKernel&) = default;
};
using KernelProvenance = std::variant<FileKernel, InMemoryKernel, BuiltInKernel>;

struct KernelRecord {
  KernelKind kind = KernelKind::Spk;
  KernelProvenance provenance;
};

struct BuiltSystemDescription {
  std::vector<std::int32_t> perturber_origins;  // NAIF ids, in the engine's order
  std::vector<KernelRecord> kernels;
  double encounter_timescale_divisor = 0.0;
  std::int32_t force_model = 0;  // tier code 0 to 2
  Frame frame{Frame::Icrf};
  bool relativistic = false;
  bool asteroids = false;
  bool has_bpc = false;

  // The engine's record checked; the record stays the caller's.
  static CallResult<BuiltSystemDescription> from_c(const TarselBuiltSystemDescription& record);
};

// The operations on an engine built-system handle.
namespace BuiltSystem {
CallResult<BuiltSystemDescription> describe(const TarselBuiltSystem* system);
}  // namespace BuiltSystem

// The geometry queries on an engine context.
namespace Context {
// One row per epoch, in request order.
CallResult<std::vector<BodyState>> get_states(const TarselContext* context, Body target, Body center,
                                              std::span<const Epoch> epochs, std::int32_t frame);
// One row per (code, epoch), all epochs of the first code first.
CallResult<std::vector<ObserverState>> get_observers(const TarselContext* context,
                                                     std::span<const std::string> codes,
                                                     std::span<const Epoch> epochs, std::int32_t frame, Body origin);
}  // namespace Context

}  // namespace tarsel
