#include "trelline/messages.hpp"

#include <charconv>
#include <cmath>

#include "trelline/orbits.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"

namespace trelline {

using text::format;

// --- observatory registry ------------------------------------------------------------

ObservatoryRegistryError ObservatoryRegistryError::io(IoError e) {
  ObservatoryRegistryError r(Kind::Io, {});
  r.io_ = std::move(e);
  return r;
}

ObservatoryRegistryError ObservatoryRegistryError::missing_field(std::string code, std::string field) {
  ObservatoryRegistryError r(Kind::MissingField, std::move(code));
  r.field_ = std::move(field);
  return r;
}

ObservatoryRegistryError ObservatoryRegistryError::invalid_field(std::string code, std::string field,
                                                                std::string reason) {
  ObservatoryRegistryError r(Kind::InvalidField, std::move(code));
  r.field_ = std::move(field);
  r.reason_ = std::move(reason);
  return r;
}

std::string ObservatoryRegistryError::to_string() const {
  switch (kind_) {
    case Kind::Io: return format("MPC I/O error: {}", io_->to_string());
    case Kind::Json: return format("MPC JSON parse error: {}", text_);
    case Kind::InvalidCode: return format("invalid MPC observatory code: {}", text::quoted(text_));
    case Kind::MissingField:
      return format("MPC entry {} missing field {}", text::quoted(text_), text::quoted(field_));
    case Kind::UnknownObservatory: return format("unknown MPC observatory code: {}", text::quoted(text_));
    case Kind::InvalidField:
      return format("MPC entry {} field {} {}", text::quoted(text_), text::quoted(field_), reason_);
  }
  return "?";
}

std::string ObservatoryRegistryError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return text::debug_tuple("Io", {io_->debug_string()});
    case Kind::Json: return text::debug_tuple("Json", {text::quote(text_)});
    case Kind::InvalidCode: return text::debug_tuple("InvalidCode", {text::quote(text_)});
    case Kind::MissingField:
      return text::DebugStruct("MissingField")
          .field("code", std::string_view(text_))
          .field("field", std::string_view(field_))
          .finish();
    case Kind::UnknownObservatory: return text::debug_tuple("UnknownObservatory", {text::quote(text_)});
    case Kind::InvalidField:
      return text::DebugStruct("InvalidField")
          .field("code", std::string_view(text_))
          .field("field", std::string_view(field_))
          .field("reason", std::string_view(reason_))
          .finish();
  }
  return "?";
}

// --- web-service queries ---------------------------------------------------------------

std::string json_error_text(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return format("{} at line {} column {}", message, line, column);
}

QueryError QueryError::missing_field(std::string context, std::string field) {
  QueryError q(Kind::MissingField, std::move(context));
  q.field_ = std::move(field);
  return q;
}

QueryError QueryError::orbits(const OrbitsError& e) { return QueryError(Kind::Orbits, e.to_string()); }

std::string QueryError::to_string() const {
  switch (kind_) {
    case Kind::Http: return format("HTTP error: {}", text_);
    case Kind::Json: return format("JSON error: {}", text_);
    case Kind::MissingField: return format("{}: missing field '{}'", text_, field_);
    case Kind::Api: return format("API error: {}", text_);
    case Kind::Orbits: return format("Orbits error: {}", text_);
  }
  return "?";
}

MpcQueryError MpcQueryError::rate_limited(std::optional<std::uint64_t> retry_after_s) {
  MpcQueryError m(Kind::RateLimited, {});
  m.retry_ = retry_after_s;
  return m;
}

std::string MpcQueryError::to_string() const {
  switch (kind_) {
    case Kind::Http: return format("HTTP error: {}", text_);
    case Kind::Json: return format("JSON error: {}", text_);
    case Kind::Xml: return format("XML error: {}", text_);
    case Kind::UnexpectedResponse: return format("unexpected response: {}", text_);
    case Kind::Api: return format("API error: {}", text_);
    case Kind::NotOnNeocp: return format("{}: not currently on the NEOCP", text_);
    case Kind::RateLimited:
      if (retry_) return format("HTTP 429: rate limited by MPC; retry after {} s", *retry_);
      return "HTTP 429: rate limited by MPC";
  }
  return "?";
}

// --- linear observable cache --------------------------------------------------------

using LOC = LinearObservableCacheError;

LOC LOC::unusable_width(std::size_t width, std::size_t budget) {
  return LOC(Kind::UnusableWidth,
             format("emitted basis width {} is unusable: it must be at least 6 (the state columns) and at most {} (the "
                    "engine column budget)",
                    width, budget));
}
LOC LOC::bad_radius(double radius) {
  return LOC(Kind::BadRadius,
             format("validity radius {} is not a trust-region size: it must be finite and non-negative", radius));
}
LOC LOC::row_geometry_mismatch(std::size_t rows, std::size_t geometries) {
  return LOC(Kind::RowGeometryMismatch,
             format("{} rows against {} geometries: the pairing is positional, so a row would be filed under another "
                    "observation's epoch and station",
                    rows, geometries));
}
LOC LOC::active_columns(std::size_t observation, std::size_t active, std::size_t width) {
  return LOC(Kind::ActiveColumns,
             format("observation {}: row publishes {} active columns but the reference state declares an emitted "
                    "basis of width {}",
                    observation, active, width));
}
LOC LOC::jet_width(std::size_t jet, std::size_t width) {
  return LOC(Kind::JetWidth,
             format("the pairs were differentiated with Jet1<{}> but the reference state declares an emitted basis of "
                    "width {}",
                    jet, width));
}
LOC LOC::epoch_mismatch(std::size_t observation, double row_epoch, double geometry_epoch) {
  return LOC(Kind::EpochMismatch,
             format("observation {}: row evaluated at MJD TDB {:.12} but its geometry derives {:.12} — the row and "
                    "the geometry come from different solves",
                    observation, row_epoch, geometry_epoch));
}
LOC LOC::non_finite(std::size_t observation, std::size_t component, std::optional<std::size_t> column) {
  const char* name = component == 0 ? "a" : "b";
  if (column) {
    return LOC(Kind::NonFinite, format("observation {}: component {} has a non-finite Jacobian entry in emitted "
                                       "column {}",
                                       observation, name, *column));
  }
  return LOC(Kind::NonFinite, format("observation {}: component {} has a non-finite value", observation, name));
}
LOC LOC::step_length(std::size_t length, std::size_t width) {
  return LOC(Kind::StepLength, format("step has {} components but the emitted basis has {}", length, width));
}
LOC LOC::non_finite_step(std::size_t component) {
  return LOC(Kind::NonFiniteStep,
             format("step component {} is not finite; a radius check alone would admit it and serve non-finite "
                    "observables",
                    component));
}
LOC LOC::outside_radius(std::size_t observation, double norm, double radius) {
  return LOC(Kind::OutsideRadius,
             format("observation {}: step of norm {:.6e} is outside the validity radius {:.6e}; refresh the cache at "
                    "the new state rather than trusting the linearization there",
                    observation, norm, radius));
}
LOC LOC::index_past_end(std::size_t index, std::size_t count) {
  return LOC(Kind::IndexPastEnd,
             format("observation index {} is past the end of a cache holding {} observations", index, count));
}

// --- observation label -----------------------------------------------------------------

std::string ObservationLocator::to_string() const {
  return format("{} observation {} (station {}) at MJD TDB {:.9}", radar ? "radar" : "optical", index, station,
                epoch_mjd_tdb);
}

// --- structured warnings ---------------------------------------------------------------

std::string_view stop_event_kind_name(StopEventKind k) {
  switch (k) {
    case StopEventKind::Impact: return "Impact";
    case StopEventKind::AtmosphericEntry: return "AtmosphericEntry";
    case StopEventKind::Periapsis: return "Periapsis";
    case StopEventKind::CloseApproachStart: return "CloseApproachStart";
    case StopEventKind::CloseApproachEnd: return "CloseApproachEnd";
  }
  return "?";
}

namespace {

using text::DebugStruct;

std::uint64_t u(std::size_t n) { return static_cast<std::uint64_t>(n); }

struct WarningPrinter {
  std::string operator()(const StructuredWarning::BPCFallbackToIAU& w) const {
    return DebugStruct("BPCFallbackToIAU")
        .field("body", w.body)
        .field("frame", w.frame)
        .field("first_epoch_mjd_tdb", w.first_epoch_mjd_tdb)
        .field("last_epoch_mjd_tdb", w.last_epoch_mjd_tdb)
        .field("sample_count", u(w.sample_count))
        .finish();
  }
  std::string operator()(const StructuredWarning::EnrichmentBPCOutOfRange& w) const {
    return DebugStruct("EnrichmentBPCOutOfRange")
        .field("orbit_id", std::string_view(w.orbit_id))
        .raw("body", w.body.diagnostic_name())
        .field("event_epoch_mjd_tdb", w.event_epoch_mjd_tdb)
        .finish();
  }
  std::string operator()(const StructuredWarning::EnrichmentBodyNotInCatalog& w) const {
    return DebugStruct("EnrichmentBodyNotInCatalog")
        .raw("body", w.body.diagnostic_name())
        .field("n_events", u(w.n_events))
        .finish();
  }
  std::string operator()(const StructuredWarning::EnrichmentDistanceThresholdSkip& w) const {
    return DebugStruct("EnrichmentDistanceThresholdSkip")
        .raw("body", w.body.diagnostic_name())
        .field("n_events", u(w.n_events))
        .field("threshold_radii", w.threshold_radii)
        .finish();
  }
  std::string operator()(const StructuredWarning::EnrichmentPossibleImpactUnmatched& w) const {
    return DebugStruct("EnrichmentPossibleImpactUnmatched")
        .field("orbit_id", std::string_view(w.orbit_id))
        .raw("body", w.body.diagnostic_name())
        .field("epoch_mjd_tdb", w.epoch_mjd_tdb)
        .finish();
  }
  std::string operator()(const StructuredWarning::ResolvedKindLengthMismatch& w) const {
    return DebugStruct("ResolvedKindLengthMismatch")
        .field("orbit_id", std::string_view(w.orbit_id))
        .field("expected_chain_len", u(w.expected_chain_len))
        .field("got_kinds_len", u(w.got_kinds_len))
        .finish();
  }
  std::string operator()(const StructuredWarning::BackwardTriggerNotApplied& w) const {
    return DebugStruct("BackwardTriggerNotApplied")
        .field("orbit_id", std::string_view(w.orbit_id))
        .raw("event", stop_event_kind_name(w.event))
        .field("epoch_mjd_tdb", w.epoch_mjd_tdb)
        .field("applied_trigger_epoch_mjd_tdb", w.applied_trigger_epoch_mjd_tdb)
        .finish();
  }
  std::string operator()(const StructuredWarning::SigmaPointCloudIncomplete& w) const {
    return DebugStruct("SigmaPointCloudIncomplete")
        .field("orbit_id", std::string_view(w.orbit_id))
        .field("epoch_mjd_tdb", w.epoch_mjd_tdb)
        .field("nodes_delivered", u(w.nodes_delivered))
        .field("nodes_expected", u(w.nodes_expected))
        .finish();
  }
  std::string operator()(const StructuredWarning::AutoSecondOrderUnavailableForSolvedShape& w) const {
    return DebugStruct("AutoSecondOrderUnavailableForSolvedShape")
        .field("orbit_id", std::string_view(w.orbit_id))
        .field("has_amrat", w.has_amrat)
        .field("has_dt", w.has_dt)
        .field("n_thrust_corr", u(w.n_thrust_corr))
        .finish();
  }
  std::string operator()(const StructuredWarning::MonteCarloSampleRunsFailed& w) const {
    return DebugStruct("MonteCarloSampleRunsFailed")
        .field("orbit_id", std::string_view(w.orbit_id))
        .field("n_failed", w.n_failed)
        .field("n_samples", w.n_samples)
        .field("first_error", std::string_view(w.first_error))
        .finish();
  }
  std::string operator()(const StructuredWarning::StepsAcceptedAtFloor& w) const {
    return DebugStruct("StepsAcceptedAtFloor")
        .field("orbit_id", std::string_view(w.orbit_id))
        .field("n_steps", w.n_steps)
        .field("worst_error_ratio", w.worst_error_ratio)
        .finish();
  }
};

}  // namespace

std::string StructuredWarning::debug_string() const { return std::visit(WarningPrinter{}, value); }

// --- non-gravitational time delay ----------------------------------------------------

std::string format_kepler_dt_warning(double dt_days, double residual, std::uint32_t iterations) {
  return format(
      "kepler-dt-backprop-nonconvergence[dt_days={0};iterations={1};residual={2}]: Kepler back-propagation to t-DT "
      "failed while DT is a solved-for parameter (dt = {0} d; {1} iterations, residual {2}) — cannot silently "
      "fall back to unshifted g(r) mid-fit",
      dt_days, iterations, residual);
}

namespace {

constexpr std::string_view kKeplerDtTag = "kepler-dt-backprop-nonconvergence";

// A real of the head: a decimal number, or inf, infinity or nan in any letter
// case, with an optional sign. parse_decimal also reads the payload form
// "nan(...)", which no head holds; with the sign taken off, a NaN it accepts
// is the bare word only when three letters long.
std::optional<double> head_real(std::string_view s) {
  const std::optional<double> v = text::parse_decimal(s);
  if (!v || !std::isnan(*v)) return v;
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  if (s.size() != 3) return std::nullopt;
  return v;
}

// An unsigned 32-bit decimal count with an optional leading "+": at least one
// digit, no "-", nothing past 4294967295.
std::optional<std::uint32_t> head_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t n = 0;
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(s.data(), last, n);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return n;
}

}  // namespace

std::optional<KeplerDtReport> parse_kepler_dt_warning(std::string_view text) {
  if (text.size() <= kKeplerDtTag.size() || !text.starts_with(kKeplerDtTag) || text[kKeplerDtTag.size()] != '[')
    return std::nullopt;
  std::string_view head = text.substr(kKeplerDtTag.size() + 1);
  const std::size_t close = head.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  head = head.substr(0, close);

  // Each key keeps the outcome of its last occurrence: a value that does not
  // read resets the key to missing, a later good one sets it again. Empty
  // pieces (an empty head, ";;", a trailing ";") have no "=" and end the read.
  std::optional<double> dt_days;
  std::optional<double> residual;
  std::optional<std::uint32_t> iterations;
  for (;;) {
    const std::size_t semicolon = head.find(';');
    const std::string_view piece = head.substr(0, semicolon);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);
    if (key == "dt_days") dt_days = head_real(value);
    else if (key == "residual") residual = head_real(value);
    else if (key == "iterations") iterations = head_count(value);
    else return std::nullopt;
    if (semicolon == std::string_view::npos) break;
    head.remove_prefix(semicolon + 1);
  }
  if (!dt_days || !residual || !iterations) return std::nullopt;
  return KeplerDtReport{*dt_days, *residual, *iterations};
}

}  // namespace trelline
