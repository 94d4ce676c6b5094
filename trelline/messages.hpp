// Message texts of types owned by neighbouring components: the observatory
// registry's error, the web-service query errors, the linear observable
// cache's refusals, the label of one observation, the structured
// propagation warnings, and the Kepler-DT failure report written and read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trelline/coordinates/mod.hpp"
#include "trelline/io_error.hpp"

namespace trelline {

class OrbitsError;

class ObservatoryRegistryError {
 public:
  enum class Kind : std::uint8_t { Io, Json, InvalidCode, MissingField, UnknownObservatory, InvalidField };
  static ObservatoryRegistryError io(IoError e);
  static ObservatoryRegistryError json(std::string parser_text) { return {Kind::Json, std::move(parser_text)}; }
  static ObservatoryRegistryError invalid_code(std::string code) { return {Kind::InvalidCode, std::move(code)}; }
  static ObservatoryRegistryError missing_field(std::string code, std::string field);
  static ObservatoryRegistryError unknown_observatory(std::string code) {
    return {Kind::UnknownObservatory, std::move(code)};
  }
  // A station constant that the file gives but that no station can have;
  // `reason` says why and quotes the value.
  static ObservatoryRegistryError invalid_field(std::string code, std::string field, std::string reason);
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string to_string() const;
  // Io(Os { .. }), Json("..."), MissingField { code: "..", field: ".." },
  // InvalidField { code: "..", field: "..", reason: ".." }, ...
  std::string debug_string() const;

 private:
  ObservatoryRegistryError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;  // parser text or code
  std::string field_;
  std::string reason_;
  std::optional<IoError> io_;
};

// The JSON reader's error text: its message, then " at line L column C" when
// the position is known (line 0 means unknown).
std::string json_error_text(const std::string& message, std::size_t line, std::size_t column);

class QueryError {
 public:
  enum class Kind : std::uint8_t { Http = 0, Json = 1, MissingField = 2, Api = 3, Orbits = 4 };
  static QueryError http(std::string text) { return {Kind::Http, std::move(text)}; }
  // The JSON reader's error text (see json_error_text).
  static QueryError json(std::string reader_text) { return {Kind::Json, std::move(reader_text)}; }
  static QueryError missing_field(std::string context, std::string field);
  static QueryError api(std::string text) { return {Kind::Api, std::move(text)}; }
  static QueryError orbits(const OrbitsError& e);
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  QueryError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::string field_;
};

class MpcQueryError {
 public:
  enum class Kind : std::uint8_t {
    Http = 0,
    Json = 1,
    Xml = 2,
    UnexpectedResponse = 3,
    Api = 4,
    NotOnNeocp = 5,
    RateLimited = 6,
  };
  static MpcQueryError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static MpcQueryError json(std::string reader_text) { return {Kind::Json, std::move(reader_text)}; }
  static MpcQueryError xml(std::string t) { return {Kind::Xml, std::move(t)}; }
  static MpcQueryError unexpected_response(std::string t) { return {Kind::UnexpectedResponse, std::move(t)}; }
  static MpcQueryError api(std::string t) { return {Kind::Api, std::move(t)}; }
  static MpcQueryError not_on_neocp(std::string designation) { return {Kind::NotOnNeocp, std::move(designation)}; }
  static MpcQueryError rate_limited(std::optional<std::uint64_t> retry_after_s);
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  MpcQueryError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> retry_;
};

// Refusals of the linearised observable cache (column budget 17).
class LinearObservableCacheError {
 public:
  enum class Kind : std::uint8_t {
    UnusableWidth = 0,
    BadRadius = 1,
    RowGeometryMismatch = 2,
    ActiveColumns = 3,
    JetWidth = 4,
    EpochMismatch = 5,
    NonFinite = 6,
    StepLength = 7,
    NonFiniteStep = 8,
    OutsideRadius = 9,
    IndexPastEnd = 10,
  };
  static LinearObservableCacheError unusable_width(std::size_t width, std::size_t budget);
  static LinearObservableCacheError bad_radius(double radius);
  static LinearObservableCacheError row_geometry_mismatch(std::size_t rows, std::size_t geometries);
  static LinearObservableCacheError active_columns(std::size_t observation, std::size_t active, std::size_t width);
  static LinearObservableCacheError jet_width(std::size_t jet, std::size_t width);
  static LinearObservableCacheError epoch_mismatch(std::size_t observation, double row_epoch, double geometry_epoch);
  // component 0 prints "a", 1 prints "b"; with a column, the Jacobian entry
  // is named, else the value.
  static LinearObservableCacheError non_finite(std::size_t observation, std::size_t component,
                                               std::optional<std::size_t> column);
  static LinearObservableCacheError step_length(std::size_t length, std::size_t width);
  static LinearObservableCacheError non_finite_step(std::size_t component);
  static LinearObservableCacheError outside_radius(std::size_t observation, double norm, double radius);
  static LinearObservableCacheError index_past_end(std::size_t index, std::size_t count);
  Kind kind() const { return kind_; }
  const std::string& to_string() const { return message_; }

 private:
  LinearObservableCacheError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

// The label of one observation in determination messages.
struct ObservationLocator {
  bool radar = false;
  std::size_t index = 0;
  std::string station;
  double epoch_mjd_tdb = 0.0;
  // "optical observation 3 (station F51) at MJD TDB 60000.123456789"
  std::string to_string() const;
};

// The event kinds a stop condition can wait for.
enum class StopEventKind : std::uint8_t {
  Impact = 0,
  AtmosphericEntry = 1,
  Periapsis = 2,
  CloseApproachStart = 3,
  CloseApproachEnd = 4,
};
// "Impact", "AtmosphericEntry", ... as a warning prints the kind.
std::string_view stop_event_kind_name(StopEventKind k);

// A structured propagation warning, printed in its diagnostic form.
struct StructuredWarning {
  struct BPCFallbackToIAU {
    std::int32_t body;
    std::int32_t frame;
    double first_epoch_mjd_tdb;
    double last_epoch_mjd_tdb;
    std::size_t sample_count;
  };
  struct EnrichmentBPCOutOfRange {
    std::string orbit_id;
    Origin body;
    double event_epoch_mjd_tdb;
  };
  struct EnrichmentBodyNotInCatalog {
    Origin body;
    std::size_t n_events;
  };
  struct EnrichmentDistanceThresholdSkip {
    Origin body;
    std::size_t n_events;
    double threshold_radii;
  };
  struct EnrichmentPossibleImpactUnmatched {
    std::string orbit_id;
    Origin body;
    double epoch_mjd_tdb;
  };
  struct ResolvedKindLengthMismatch {
    std::string orbit_id;
    std::size_t expected_chain_len;
    std::size_t got_kinds_len;
  };
  struct BackwardTriggerNotApplied {
    std::string orbit_id;
    StopEventKind event;
    double epoch_mjd_tdb;
    double applied_trigger_epoch_mjd_tdb;
  };
  struct SigmaPointCloudIncomplete {
    std::string orbit_id;
    double epoch_mjd_tdb;
    std::size_t nodes_delivered;
    std::size_t nodes_expected;
  };
  struct AutoSecondOrderUnavailableForSolvedShape {
    std::string orbit_id;
    bool has_amrat;
    bool has_dt;
    std::size_t n_thrust_corr;
  };
  // Sample runs of a Monte Carlo propagation that did not complete; they
  // are left out of the probabilities' denominator.
  struct MonteCarloSampleRunsFailed {
    std::string orbit_id;
    std::uint64_t n_failed;
    std::uint64_t n_samples;  // drawn
    std::string first_error;
  };
  // Steps the GR15 controller kept only because they were already at the
  // step floor (dt_min or the encounter timescale) while their error
  // estimate called for a shorter retry; worst_error_ratio is the largest
  // error estimate over epsilon among them.
  struct StepsAcceptedAtFloor {
    std::string orbit_id;
    std::uint64_t n_steps;
    double worst_error_ratio;
  };
  using Variant = std::variant<BPCFallbackToIAU, EnrichmentBPCOutOfRange, EnrichmentBodyNotInCatalog,
                               EnrichmentDistanceThresholdSkip, EnrichmentPossibleImpactUnmatched,
                               ResolvedKindLengthMismatch, BackwardTriggerNotApplied, SigmaPointCloudIncomplete,
                               AutoSecondOrderUnavailableForSolvedShape, MonteCarloSampleRunsFailed,
                               StepsAcceptedAtFloor>;
  Variant value;

  std::string debug_string() const;
};

// The evaluation error of a non-gravitational term whose DT is solved for
// when the two-body back-propagation to t - DT fails (dt_days the DT of the
// parameters, days). A fit must not quietly continue with the undelayed
// distance, so the failure ends the evaluation with this text.
std::string format_kepler_dt_warning(double dt_days, double residual, std::uint32_t iterations);

// The three numbers at the head of that text.
struct KeplerDtReport {
  double dt_days = 0.0;  // days
  double residual = 0.0;
  std::uint32_t iterations = 0;
};

// The numbers of a text that starts like format_kepler_dt_warning's, read
// back from its bracketed head "[key=value;...]" (what follows the "]" is not
// read); no result for any other text. The head holds only the keys dt_days,
// residual and iterations, separated by ";", in any order and each at least
// once; where a key repeats, its last occurrence alone counts, and a value
// that does not read leaves its key missing. dt_days and residual are decimal
// numbers or inf, infinity or nan in any letter case, with an optional sign;
// iterations is an unsigned 32-bit count with an optional "+". Every text the
// formatter writes reads back to the same numbers, bit for bit (a NaN as a
// NaN).
std::optional<KeplerDtReport> parse_kepler_dt_warning(std::string_view text);

}  // namespace trelline
