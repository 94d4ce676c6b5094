// The engine's error types and their texts.
//
// Every component reports failures as values of its own error type; the
// interfaces receive EngineError, map its kind to a status code and show its
// message unchanged. An error that wraps another prints the inner message
// after its own prefix, so nested failures read as one line:
//   Transform error: batch element 3 failed to transform: Translation error:
//   SPK evaluation error: No SPK segment covers epoch ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk_error.hpp"
#include "trelline/io_error.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

class OrbitsError;
class DataManagerError;
class DataLoadError;
class IntegrationError;

// --- two-body propagation ----------------------------------------------------

class KeplerError {
 public:
  enum class Kind : std::uint8_t { NonConvergence, LagrangeInvariantViolated, EnergyNotConserved };
  static KeplerError non_convergence(std::uint32_t iterations, double residual) {
    return KeplerError(Kind::NonConvergence, iterations, residual);
  }
  static KeplerError lagrange_invariant_violated(double residual, std::uint32_t iterations) {
    return KeplerError(Kind::LagrangeInvariantViolated, iterations, residual);
  }
  // The solved state's two-body energy differs from the start's by
  // `relative_change` of the energy's terms: the span passes through the
  // centre of a (near-)radial orbit, where no two-body state exists.
  static KeplerError energy_not_conserved(double relative_change, std::uint32_t iterations) {
    return KeplerError(Kind::EnergyNotConserved, iterations, relative_change);
  }
  Kind kind() const { return kind_; }
  std::uint32_t iterations() const { return iterations_; }
  double residual() const { return residual_; }
  std::string to_string() const;
  // Alternate: the multi-line diagnostic form (text::DebugStruct).
  std::string debug_string(bool alternate = false) const;
  bool operator==(const KeplerError&) const = default;

 private:
  KeplerError(Kind k, std::uint32_t it, double r) : kind_(k), iterations_(it), residual_(r) {}
  Kind kind_;
  std::uint32_t iterations_;
  double residual_;
};

// --- ephemeris lookups -----------------------------------------------------------

class EphemerisLookupError {
 public:
  enum class Kind : std::uint8_t { SameOrigin, MissingSegment, SPK };
  static EphemerisLookupError same_origin(const Origin& o);
  static EphemerisLookupError missing_segment(std::int32_t target, std::int32_t center);
  static EphemerisLookupError spk(SPKError e);
  Kind kind() const { return kind_; }
  std::string to_string() const;
  // Alternate: the multi-line diagnostic form (text::DebugStruct).
  std::string debug_string(bool alternate = false) const;

 private:
  explicit EphemerisLookupError(Kind k) : kind_(k) {}
  Kind kind_;
  Origin origin_;
  std::int32_t target_ = 0, center_ = 0;
  std::optional<SPKError> spk_;
};

// --- coordinate transforms -------------------------------------------------------

class CoordinateError {
 public:
  enum class Kind : std::uint8_t {
    Propagation,
    Translation,
    UnsupportedFrameRotation,
    MissingGravitationalParameter,
    MissingSPK,
    ExtendedCovarianceWithoutState,
    Element,
  };
  static CoordinateError propagation(KeplerError e);
  static CoordinateError translation(EphemerisLookupError e);
  static CoordinateError unsupported_frame_rotation(Frame from, Frame to);
  static CoordinateError missing_gravitational_parameter(const Origin& origin);
  static CoordinateError missing_spk(const Origin& from, const Origin& to);
  static CoordinateError extended_covariance_without_state();
  // Element `index` of a batch failed with `source`.
  static CoordinateError element(std::size_t index, CoordinateError source);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  // Alternate: the multi-line diagnostic form (text::DebugStruct).
  std::string debug_string(bool alternate = false) const;

 private:
  explicit CoordinateError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<KeplerError> kepler_;
  std::shared_ptr<const EphemerisLookupError> lookup_;
  Frame frame_from_ = Frame::ICRF, frame_to_ = Frame::ICRF;
  Origin origin_from_, origin_to_;
  std::size_t index_ = 0;
  std::shared_ptr<const CoordinateError> source_;
};

// --- body-state queries ------------------------------------------------------------

class StateQueryError {
 public:
  enum class Kind : std::uint8_t { Spk, UnsupportedRotation, TargetIsObservatory, CenterIsObservatory };
  static StateQueryError spk(SPKError e);
  static StateQueryError unsupported_rotation(Frame from, Frame to);
  static StateQueryError target_is_observatory(std::string code);
  static StateQueryError center_is_observatory(std::string code);
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  explicit StateQueryError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<SPKError> spk_;
  Frame from_ = Frame::ICRF, to_ = Frame::ICRF;
  std::string code_;
};

// --- propagation requests ------------------------------------------------------------

// The first frozen setting of a built system that differs from a call.
struct BuiltSystemKeyMismatch {
  enum class Setting : std::uint8_t { Frame, ForceModel, Divisor };
  Setting setting = Setting::Frame;
  std::string built;      // frame or tier name
  std::string requested;  // frame or tier name
  double built_divisor = 0.0, requested_divisor = 0.0;
  std::string to_string() const;
};

class PropagationError {
 public:
  // The cases in their fixed order.
  enum class Case : std::uint8_t {
    Integration = 0,
    DtBackPropagation = 1,
    Transform = 2,
    NoGm = 3,
    Orbits = 4,
    EmptyTimes = 5,
    NotImplemented = 6,
    InvalidNonGravDt = 7,
    ExtendedWithoutState = 8,
    NonGravCrossWithoutCovariance = 9,
    JointNotCovariance = 10,
    WideDuplicate = 11,
    WideNotSolved = 12,
    WideInlineConversion = 13,
    ExtendedParamsDisagree = 14,
    OutputAssembly = 15,
    SharedOrbitId = 16,
    SigmaPoint = 17,
    SampleOutOfDomain = 18,
    Spk = 19,
    SystemBuild = 20,
    ThreadPool = 21,
    DiagnosticUnavailable = 22,
    NonGravIndicesAndDirection = 23,
    FrameMismatch = 24,
    KeyMismatch = 25,
    StaleEphemeris = 26,
    UnsupportedSampleRetention = 27,
  };

  static PropagationError integration(std::string orbit, std::string failure);
  static PropagationError dt_back_propagation(std::string orbit, double dt, std::uint32_t iterations, double residual);
  // The error of an orbit whose integration failed: the back-propagation case
  // with the numbers of its report when a force-model failure carries a
  // Kepler-DT report (parse_kepler_dt_warning), else the integration case
  // with the integrator's own text.
  static PropagationError from_integration_failure(std::string orbit_id, IntegrationError failure);
  static PropagationError transform(std::string orbit, const CoordinateError& e);
  static PropagationError no_gm(const Origin& origin);
  static PropagationError orbits(const OrbitsError& e);
  static PropagationError empty_times();
  static PropagationError not_implemented(std::string what);
  static PropagationError invalid_non_grav_dt(std::string orbit, std::string why);
  static PropagationError extended_without_state(std::string orbit);
  static PropagationError non_grav_cross_without_covariance(std::string orbit);
  static PropagationError joint_not_covariance(std::string orbit, std::string why);
  static PropagationError wide_duplicate(std::string orbit, std::string what);
  static PropagationError wide_not_solved(std::string orbit, std::string term, std::string parameter);
  static PropagationError wide_inline_conversion(std::string orbit, Representation from);
  static PropagationError extended_params_disagree(std::string orbit, std::string why);
  // An empty orbit identifier names the whole batch.
  static PropagationError output_assembly(std::string orbit, std::string why);
  static PropagationError shared_orbit_id(std::size_t first, std::size_t second, std::string orbit);
  static PropagationError sigma_point(std::string orbit, std::string why);
  static PropagationError sample_out_of_domain(std::string orbit, std::string why);
  static PropagationError spk(const SPKError& e);
  static PropagationError system_build(std::string why);
  static PropagationError thread_pool(std::string why);
  static PropagationError diagnostic_unavailable(std::string diagnostic, std::string requirement);
  static PropagationError non_grav_indices_and_direction();
  static PropagationError frame_mismatch(Frame built, Frame requested);
  static PropagationError key_mismatch(const BuiltSystemKeyMismatch& m);
  static PropagationError stale_ephemeris(std::uint64_t built_generation, std::uint64_t current_generation);
  static PropagationError unsupported_sample_retention(std::string what);

  Case which() const { return case_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // The reason a system build gave, without the message's prefix; the whole
  // message for every other case.
  const std::string& reason() const { return reason_.empty() ? message_ : reason_; }
  // The frozen setting a key mismatch is about, so that a caller can report
  // each one under its own code; empty for every other case.
  std::optional<BuiltSystemKeyMismatch::Setting> key_mismatch_setting() const { return key_setting_; }

 private:
  PropagationError(Case c, std::string m) : case_(c), message_(std::move(m)) {}
  Case case_;
  std::string message_;
  std::string reason_;
  std::optional<BuiltSystemKeyMismatch::Setting> key_setting_;
};

// --- Earth-orientation coverage --------------------------------------------------

// Which of the three Earth-orientation kernels.
enum class EarthKernelRole : std::uint8_t { Historical = 0, HighPrecision = 1, Predict = 2 };
// "Historical", "HighPrecision", "Predict".
std::string_view earth_kernel_role_name(EarthKernelRole r);
// "earth_620120_*.bpc (historical)", ...
std::string_view earth_kernel_role_label(EarthKernelRole r);
// What the role's kernel must cover, in words ("must reach the mandate
// horizon MJD TDB 97200 (2125-01-01)", ...).
std::string earth_kernel_requirement(EarthKernelRole r);

struct MjdSpan {
  double start = 0.0;  // MJD TDB
  double end = 0.0;
  bool operator==(const MjdSpan&) const = default;
};

// --- the interface error ------------------------------------------------------------

class EngineError {
 public:
  // The tag values are part of the interface (status-code mapping).
  enum class Kind : std::uint8_t {
    Transform = 0,
    Io = 1,
    Daf = 2,
    Tpc = 3,
    MalformedData = 4,
    MissingDataFiles = 5,
    DataDownloadFailed = 6,
    DataUnavailable = 7,
    EphemerisOverlap = 8,
    InvalidArgument = 9,
    Propagation = 10,
    SystemBuild = 11,
    SigmaPointFallback = 12,
    EarthOrientationCoverage = 13,
    EarthKernelInsufficient = 14,
  };

  static EngineError transform(const CoordinateError& e) { return transform(e.to_string()); }
  // A transform failure from its already rendered coordinate-error text.
  static EngineError transform(std::string inner) { return {Kind::Transform, std::move(inner)}; }
  static EngineError io(IoError e);
  static EngineError io(std::string description) { return io(IoError::other(std::move(description))); }
  // A DAF reader failure from its rendered text (see DafError).
  static EngineError daf(std::string inner) { return {Kind::Daf, std::move(inner)}; }
  static EngineError tpc(std::string inner) { return {Kind::Tpc, std::move(inner)}; }
  static EngineError malformed_data(std::string text) { return {Kind::MalformedData, std::move(text)}; }
  // `directory`, when given, is the data directory the names were looked
  // for in; the message names it.
  static EngineError missing_data_files(std::vector<std::string> names, std::string directory = {});
  static EngineError data_download_failed(std::string text) { return {Kind::DataDownloadFailed, std::move(text)}; }
  static EngineError data_unavailable(std::string text) { return {Kind::DataUnavailable, std::move(text)}; }
  static EngineError ephemeris_overlap(std::string orbit_id, std::string body, double distance_au,
                                       double speed_au_per_day);
  static EngineError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static EngineError propagation(std::string text) { return {Kind::Propagation, std::move(text)}; }
  static EngineError system_build(std::string text) { return {Kind::SystemBuild, std::move(text)}; }
  static EngineError sigma_point_fallback(double n_sigma, std::size_t samples_per_plane);
  static EngineError earth_orientation_coverage(std::optional<MjdSpan> loaded, std::optional<Epoch> serving,
                                                MjdSpan required);
  static EngineError earth_kernel_insufficient(EarthKernelRole role, std::optional<MjdSpan> loaded);

  // Conversions from the data-directory and data-loading errors.
  static EngineError from_data_error(const DataManagerError& e);
  static EngineError from_ephemeris_error(const DataLoadError& e);

  Kind kind() const noexcept { return kind_; }
  // The message users read.
  std::string message() const;
  // The file names of a MissingDataFiles error, in order; empty otherwise.
  const std::vector<std::string>& missing_files() const noexcept { return files_; }
  // The I/O error of an Io error.
  const std::optional<IoError>& io_error() const noexcept { return io_; }
  // The data file a loading failure came from, which the message names.
  const std::optional<std::string>& file() const noexcept { return file_; }

 private:
  EngineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static EngineError from_ephemeris_error_inner(const DataLoadError& e);
  static EngineError from_data_error_inner(const DataManagerError& e);
  std::string base_message() const;

  Kind kind_;
  std::string detail_;  // text payloads; orbit id of EphemerisOverlap
  std::string body_;    // EphemerisOverlap
  double a_ = 0.0, b_ = 0.0;  // overlap distance/speed; sigma-point n_sigma
  std::size_t count_ = 0;     // sigma-point samples per plane
  std::optional<IoError> io_;
  std::vector<std::string> files_;
  std::optional<MjdSpan> loaded_;
  std::optional<Epoch> serving_;
  MjdSpan required_;
  EarthKernelRole role_ = EarthKernelRole::Historical;
  std::optional<std::string> file_;
};

}  // namespace trelline
