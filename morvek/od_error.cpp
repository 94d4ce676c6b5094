/*
 * Builds, classifies and renders the failures of an orbit determination. A factory sets the kind
 * and puts its arguments into a small set of general slots (two texts, two counts, two values and
 * some typed ones), so what a slot means depends on the kind. The message and the diagnostic form
 * both switch on that kind and read the slots back; a factory and its two cases must therefore
 * agree on which slot holds what. Failures that arrive as plain propagation text are first sorted
 * by their wording and then go through the same factories. Errors can nest, and rendering then
 * recurses into the inner ones.
 */
#include "morvek/od_error.hpp"

#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {

using trelline::text::DebugStruct;
using trelline::text::format;

// --- construction -------------------------------------------------------------------

OdError OdError::not_cartesian() { return OdError(Kind::NotCartesian); }
// A kind without data: both renderings are fixed text, so no slot needs to be filled.
OdError OdError::no_covariance_on_orbit() { return OdError(Kind::NoCovarianceOnOrbit); }
OdError OdError::not_single_orbit() { return OdError(Kind::NotSingleOrbit); }

OdError OdError::ephemeris_generation(std::string message) {
  OdError e(Kind::EphemerisGeneration);
  e.text_ = std::move(message);
  return e;
}

OdError OdError::singular_normal_matrix() { return OdError(Kind::SingularNormalMatrix); }
OdError OdError::no_valid_observations() { return OdError(Kind::NoValidObservations); }

OdError OdError::no_observations_for_orbit(std::string orbit_id) {
  OdError e(Kind::NoObservationsForOrbit);
  e.text_ = std::move(orbit_id);
  return e;
}

// Two different step sizes are kept apart here. value_ holds the last damped step, while
// gn_step_qnorm_ holds the undamped one that convergence_tol bounds; the message prints both and
// warns against comparing the first with the tolerance.
OdError OdError::not_converged(std::uint64_t iterations, double last_update_norm, StopReason stop,
                               std::optional<double> gn_step_qnorm, std::optional<StalledFit> stalled) {
  OdError e(Kind::NotConverged);
  e.count_ = iterations;
  e.value_ = last_update_norm;
  e.stop_ = stop;
  e.gn_step_qnorm_ = gn_step_qnorm;
  // Left empty when no stalled fit is handed in, which the diagnostic form shows as None. The
  // message does not mention the stalled fit at all.
  if (stalled) e.stalled_.emplace(std::move(*stalled));
  return e;
}

// Each rung pairs a label with the error that ended that attempt, so this error owns a list of
// complete errors. The ladder's name goes into second_, copied from the view so that the error
// does not depend on the caller's buffer.
OdError OdError::retry_ladder_exhausted(std::string_view ladder, std::vector<Rung> rungs) {
  OdError e(Kind::RetryLadderExhausted);
  e.second_ = std::string(ladder);
  e.rungs_ = std::move(rungs);
  return e;
}

OdError OdError::non_finite_trial_costs(std::uint64_t consecutive) {
  OdError e(Kind::NonFiniteTrialCosts);
  e.count_ = consecutive;
  return e;
}

OdError OdError::non_finite_evaluation(std::string detail) {
  OdError e(Kind::NonFiniteEvaluation);
  e.text_ = std::move(detail);
  return e;
}

OdError OdError::perihelion_epoch_requires_heliocentric(trelline::Origin origin) {
  OdError e(Kind::PerihelionEpochRequiresHeliocentric);
  e.origin_ = origin;
  return e;
}

OdError OdError::perihelion_epoch_non_finite(double eccentricity) {
  OdError e(Kind::PerihelionEpochNonFinite);
  e.value_ = eccentricity;
  return e;
}

OdError OdError::solver_contract_violation(std::string detail) {
  OdError e(Kind::SolverContractViolation);
  e.text_ = std::move(detail);
  return e;
}

OdError OdError::invalid_solver_config(std::string detail) {
  OdError e(Kind::InvalidSolverConfig);
  e.text_ = std::move(detail);
  return e;
}

// The message puts "ODConfig::" directly before the knob, so callers pass the bare field name, for
// example use_span_grouping. The name goes into second_ and the explanation into text_.
OdError OdError::retired_solver_knob(std::string_view knob, std::string detail) {
  OdError e(Kind::RetiredSolverKnob);
  e.second_ = std::string(knob);
  e.text_ = std::move(detail);
  return e;
}

OdError OdError::prior_construction(std::string detail) {
  OdError e(Kind::PriorConstruction);
  e.text_ = std::move(detail);
  return e;
}

OdError OdError::thrust_params_missing() { return OdError(Kind::ThrustParamsMissing); }

// Both counts have the same type, so the compiler would not notice a swap: count_ is what the
// solve asked for, second_count_ what the orbit declares.
OdError OdError::thrust_prior_mismatch(std::uint64_t requested, std::uint64_t declared) {
  OdError e(Kind::ThrustPriorMismatch);
  e.count_ = requested;
  e.second_count_ = declared;
  return e;
}

OdError OdError::consider_prior_unavailable(std::string axes) {
  OdError e(Kind::ConsiderPriorUnavailable);
  e.text_ = std::move(axes);
  return e;
}

// The message prints the two epochs as the ends of the segment's burn window, with value_ as the
// start and second_value_ as the end.
OdError OdError::maneuver_not_bracketed(std::uint64_t segment, double arc_start_mjd_tdb, double arc_end_mjd_tdb) {
  OdError e(Kind::ManeuverNotBracketed);
  e.count_ = segment;
  e.value_ = arc_start_mjd_tdb;
  e.second_value_ = arc_end_mjd_tdb;
  return e;
}

OdError OdError::non_grav_dt_missing() { return OdError(Kind::NonGravDTMissing); }
// Separate from the missing DT value above: here the variance is absent, and it serves both as the
// prior of the fit and as the condition for the DT Jacobian column.
OdError OdError::dt_prior_missing() { return OdError(Kind::DTPriorMissing); }

OdError OdError::unsupported_solved_width(std::uint64_t width) {
  OdError e(Kind::UnsupportedSolvedWidth);
  e.count_ = width;
  return e;
}

OdError OdError::srp_params_missing() { return OdError(Kind::SRPParamsMissing); }
OdError OdError::amrat_prior_missing() { return OdError(Kind::AMRATPriorMissing); }

OdError OdError::amrat_not_physical(double amrat) {
  OdError e(Kind::AMRATNotPhysical);
  e.value_ = amrat;
  return e;
}

// The cause is itself an OdError. A class cannot contain itself by value, so the cause sits behind
// a holder that is filled only when there is one; the renderers test it before they dereference it
// twice.
OdError OdError::arc_truncation_disabled(std::uint64_t group_index, std::optional<OdError> source) {
  OdError e(Kind::ArcTruncationDisabled);
  e.count_ = group_index;
  if (source) e.source_.emplace(std::move(*source));
  return e;
}

// The typed error is kept rather than its text, so that the message and the diagnostic form can
// each ask it for their own rendering.
OdError OdError::invalid_observation_uncertainty(ReportedSigmaError error) {
  OdError e(Kind::InvalidObservationUncertainty);
  e.reported_sigma_error_.emplace(std::move(error));
  return e;
}

OdError OdError::observation_conversion(std::string message) {
  OdError e(Kind::ObservationConversion);
  e.text_ = std::move(message);
  return e;
}

OdError OdError::observer_construction(std::string message) {
  OdError e(Kind::ObserverConstruction);
  e.text_ = std::move(message);
  return e;
}

// What is loaded goes into text_ and what is required into second_. Both are strings, so swapping
// them would compile and turn the message around.
OdError OdError::earth_orientation_coverage_incomplete(std::string loaded, std::string required) {
  OdError e(Kind::EarthOrientationCoverageIncomplete);
  e.text_ = std::move(loaded);
  e.second_ = std::move(required);
  return e;
}

// The eccentricity parameter ends in an underscore because e is the local error here, as in the
// other factories; it is not a member.
OdError OdError::pathological_iod(double a, double e_, std::string_view reason) {
  OdError e(Kind::PathologicalIOD);
  e.value_ = a;
  e.second_value_ = e_;
  e.second_ = std::string(reason);
  return e;
}

// Keeps the epoch as a number and the explanation as text. When from_propagation_message calls it,
// the text is the whole original message, so the epoch then appears twice in the rendered error.
OdError OdError::propagation_out_of_coverage(double epoch_mjd_tdb, std::string detail) {
  OdError e(Kind::PropagationOutOfCoverage);
  e.value_ = epoch_mjd_tdb;
  e.text_ = std::move(detail);
  return e;
}

OdError OdError::unsupported_output_representation(trelline::Representation representation) {
  OdError e(Kind::UnsupportedOutputRepresentation);
  e.representation_ = representation;
  return e;
}

OdError OdError::degenerate_representation(trelline::Representation target, trelline::CoordinateError source) {
  OdError e(Kind::DegenerateRepresentation);
  e.representation_ = target;
  e.coordinate_error_.emplace(std::move(source));
  return e;
}

OdError OdError::photometric_fit(PhotometryError error) {
  OdError e(Kind::PhotometricFit);
  e.photometry_error_.emplace(std::move(error));
  return e;
}

// --- classification of propagation failures ----------------------------------------

namespace {

// A decimal number with digits before any exponent: an optional sign, digits
// with an optional fraction, an optional exponent. The words "inf" and "nan"
// are not numbers of an epoch.
std::optional<double> parse_epoch_token(std::string_view token) {
  // k steps over the sign for this check alone. In "-5.2" it moves to 1 and finds the digit 5; in
  // "-inf" it finds a letter and the token is refused.
  std::size_t k = 0;
  if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
  // The size is tested before the character is read, so an empty token or a lone sign is refused
  // without reading past the end.
  const bool digit_or_point = k < token.size() && ((token[k] >= '0' && token[k] <= '9') || token[k] == '.');
  if (!digit_or_point) return std::nullopt;
  // The whole token goes to the parser, sign included. Up to here just the first character after
  // the sign was checked, so the parser still decides on the rest, such as a point with no digits.
  return trelline::text::parse_decimal(token);
}

}  // namespace

// Sorts a propagation failure by its text. It becomes PropagationOutOfCoverage when three things
// hold: a coverage phrase occurs, the epoch marker occurs, and a number follows the last marker.
// If one of them is missing, the unchanged message is wrapped as EphemerisGeneration, so no text
// is lost.
OdError OdError::from_propagation_message(std::string message) {
  // This view points into message's own buffer, so message may be moved from only in the return
  // statements, after the last use of the view.
  const std::string_view m(message);
  constexpr std::string_view kMarker = "MJD TDB ";
  // An exact, case-sensitive match on wording. If the text of the propagation failure changed,
  // these failures would quietly turn into EphemerisGeneration and lose their epoch.
  const bool coverage = m.find("No SPK segment covers epoch") != std::string_view::npos ||
                        m.find("out of coverage") != std::string_view::npos;
  // Takes the last marker, so when a message names several epochs the final one is reported. A
  // message without a coverage phrase gets npos as well, which lets the next line handle both
  // cases with one test.
  const std::size_t marker = coverage ? m.rfind(kMarker) : std::string_view::npos;
  if (marker == std::string_view::npos) return ephemeris_generation(std::move(message));

  // The token runs to the first Unicode white space (or the end); bytes that
  // are not UTF-8 are no white space and stay in the token, which then fails
  // to parse.
  const std::size_t start = marker + kMarker.size();
  // For "No SPK segment covers epoch MJD TDB 60000.5 for body", the marker is found at 28 and is 8
  // characters long, so start is 36. The scan stops at the space at 43, and the token is
  // "60000.5".
  std::size_t end = start;
  while (end < m.size()) {
    char32_t cp = 0;
    const std::size_t len = trelline::text::decode_utf8_at(m, end, cp);
    if (len != 0 && trelline::text::is_unicode_white_space(cp)) break;
    // A failed decode reports length 0. Stepping one byte in that case keeps the loop moving;
    // adding 0 would make it run forever.
    end += len == 0 ? 1 : len;
  }
  const std::optional<double> epoch = parse_epoch_token(m.substr(start, end - start));
  if (!epoch) return ephemeris_generation(std::move(message));
  return propagation_out_of_coverage(*epoch, std::move(message));
}

// --- message -----------------------------------------------------------------------------

std::string OdError::to_string() const {
  // There is no default branch, so a compiler that checks switches over enums can point out a kind
  // added without a message. A new kind also needs a case in debug.
  switch (kind_) {
    case Kind::NotCartesian: return "initial orbit must be Cartesian";
    case Kind::NoCovarianceOnOrbit: return "initial orbit must carry a covariance matrix";
    case Kind::NotSingleOrbit: return "orbits collection must contain exactly one orbit";
    case Kind::EphemerisGeneration: return format("ephemeris generation failed: {}", text_);
    case Kind::SingularNormalMatrix: return "normal matrix is singular";
    case Kind::NoValidObservations: return "no observations with valid Jacobians and STMs";
    case Kind::NoObservationsForOrbit:
      return format(
          "no observations matched orbit id '{}' — the orbit map key must equal the observations' object_id (ADES "
          "permID / provID / trkSub)",
          text_);
    case Kind::NotConverged:
      // The undamped step is optional and is turned into text before the outer format call,
      // because both branches of the conditional need one type: a number in short exponent form,
      // or "n/a".
      return format(
          "did not converge after {} iterations: {}; undamped GN step qnorm {} (the quantity convergence_tol "
          "bounds), damped accepted step {} (NOT comparable to the tolerance)",
          count_, stop_.to_string(), gn_step_qnorm_ ? format("{:.2e}", *gn_step_qnorm_) : std::string("n/a"),
          format("{:.2e}", value_));
    // Appends one "; [label] message" per rung to the head line, in the order the rungs were
    // stored. Each inner message comes from this same method, so a rung that failed with a nested
    // error is written out in full. With no rungs, the head alone remains and says 0 tried.
    case Kind::RetryLadderExhausted: {
      std::string out = format("{}: every retry rung failed ({} tried)", second_, rungs_.size());
      for (const Rung& r : rungs_) out += format("; [{}] {}", r.first, r.second.to_string());
      return out;
    }
    case Kind::NonFiniteTrialCosts:
      return format("{} consecutive invalid trial evaluations (non-finite or inconsistent costs)", count_);
    case Kind::NonFiniteEvaluation: return format("non-finite initial evaluation: {}", text_);
    case Kind::PerihelionEpochRequiresHeliocentric:
      return format(
          "OutputEpoch::NearestPerihelion requires a heliocentric initial orbit; got origin {} — periapsis about "
          "the Sun is meaningless for this state",
          origin_.diagnostic_name());
    // The mean motion n tends to zero as an orbit with a given perihelion distance nears e = 1, so
    // M/n in the quoted formula loses its meaning there; the eccentricity is printed to show how
    // close the orbit came.
    case Kind::PerihelionEpochNonFinite:
      return format(
          "OutputEpoch::NearestPerihelion could not resolve a finite perihelion time (osculating e = {}); the orbit "
          "is too close to parabolic for t_p = t - M/n",
          value_);
    case Kind::SolverContractViolation: return format("solver contract violation (internal bug): {}", text_);
    case Kind::InvalidSolverConfig: return format("invalid solver configuration: {}", text_);
    // The slots are read in the reverse of their usual order: second_ is the knob and comes first,
    // text_ is the explanation.
    case Kind::RetiredSolverKnob: return format("ODConfig::{} is retired: {}", second_, text_);
    case Kind::PriorConstruction: return format("prior construction failed: {}", text_);
    case Kind::ThrustParamsMissing:
      return "thrust Δv solve requested but the orbit carries no ThrustParams — attach burn arcs with per-segment "
             "correction covariances";
    case Kind::ThrustPriorMismatch:
      // With 3 segments requested and 2 covariances declared, the third segment would have neither
      // a prior nor a Jacobian column.
      return format(
          "thrust Δv request dispositions {} segment(s) but the orbit declares only {} correction covariance(s) — a "
          "segment past the declared blocks has no prior and no emitted Jacobian column",
          count_, second_count_);
    case Kind::ConsiderPriorUnavailable:
      return format(
          "consider analysis requested for {} but this fit runs without an orbit prior — there is no P_cc for the "
          "considered axes' uncertainty to enter through, and the consider term would be identically zero",
          text_);
    case Kind::ManeuverNotBracketed:
      return format(
          "thrust segment {} (burn window [{}, {}] MJD TDB) lies off the propagation path — no leg from the solved "
          "epoch to any observation crosses it, so no residual depends on that Δv and the posterior would echo the "
          "prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing",
          count_, value_, second_value_);
    case Kind::NonGravDTMissing:
      return "DT solve requested but the orbit carries no NonGravParams DT value — set dt = Some(0.0) for a "
             "zero-prior fit";
    case Kind::DTPriorMissing:
      return "DT solve requested but NonGravParams.dt_variance is None — the variance is both the fit prior and "
             "what makes trelline emit the DT Jacobian column; set dt_variance = Some(σ²)";
    case Kind::UnsupportedSolvedWidth:
      return format("no representation transform exists for a solved covariance of width {}", count_);
    case Kind::SRPParamsMissing:
      return "AMRAT solve requested but the orbit carries no SRPForceParams — attach one via "
             "Orbits::set_srp_params (SBDB ingestion does this for JPL AMR objects)";
    case Kind::AMRATPriorMissing:
      return "AMRAT solve requested but SRPForceParams.amrat_variance is None — the variance is both the fit prior "
             "and what makes trelline emit the AMRAT Jacobian column; set amrat_variance = Some(σ²)";
    case Kind::AMRATNotPhysical:
      return format(
          "AMRAT solve converged to a non-physical area-to-mass ratio ({:.4e} m²/kg): area-to-mass must be finite "
          "and > 0. The fit folded its delta onto the base AMRAT unconstrained and crossed zero — refusing rather "
          "than clamping (a clamp would silently change the solve). Widen the arc, tighten the AMRAT prior, or drop "
          "AMRAT from the solve set",
          value_);
    case Kind::ArcTruncationDisabled: {
      std::string out = format(
          "opposition group {} could not be reconciled with the in-family fit and allow_arc_truncation is false — "
          "refusing to drop the sub-arc as OutsideArc",
          count_);
      // The head line is complete without a cause, so the cause is added in parentheses only when
      // one was stored.
      if (source_) out += format(" (underlying failure: {})", (*source_)->to_string());
      return out;
    }
    case Kind::InvalidObservationUncertainty:
      // The first dereference opens the slot and the second reaches the error inside it. That
      // relies on the factory having filled the slot for this kind; the coordinate and photometry
      // errors below are read the same way.
      return format("invalid reported observation uncertainty: {}", (*reported_sigma_error_)->to_string());
    case Kind::ObservationConversion: return format("observation conversion failed: {}", text_);
    case Kind::ObserverConstruction: return format("observer construction failed: {}", text_);
    case Kind::EarthOrientationCoverageIncomplete:
      return format("Earth-orientation (BPC) coverage incomplete: loaded {}; requires {}", text_, second_);
    case Kind::PathologicalIOD:
      return format("IOD produced a pathological orbit (a = {:.3e} AU, e = {:.3e}): {}", value_, second_value_,
                    second_);
    case Kind::PropagationOutOfCoverage:
      return format(
          "propagation requested ephemeris at epoch MJD TDB {:.2} outside loaded SPK coverage — IOD orbit likely "
          "pathological (original error: {})",
          value_, text_);
    case Kind::UnsupportedOutputRepresentation:
      return format("output representation {} is not supported for OD — use Cartesian, Keplerian, or Cometary",
                    trelline::representation_name(representation_));
    case Kind::DegenerateRepresentation:
      return format("fitted orbit cannot be transformed to {} (degenerate for this representation): {}",
                    trelline::representation_name(representation_), (*coordinate_error_)->to_string());
    case Kind::PhotometricFit: return format("photometric fit failed: {}", (*photometry_error_)->to_string());
  }
  // Reached only if kind_ holds a value that no case names, since each case returns.
  return "unrecognized fit error";
}

// --- diagnostic form -----------------------------------------------------------------

std::string OdError::debug(bool alternate) const {
  using trelline::text::debug_list;
  using trelline::text::debug_some;
  using trelline::text::debug_tuple;
  using trelline::text::general_number;
  using trelline::text::quote;
  // Both helpers pass the alternate flag on, so that nested parts are rendered in the same style
  // as the outer one.
  const auto named = [&](std::string_view name) { return DebugStruct(name, alternate); };
  // For kinds shown with a single unnamed value. It expects text that is already rendered, which
  // is why plain strings go through quote first.
  const auto tuple = [&](std::string_view name, std::string rendered) {
    return debug_tuple(name, {std::move(rendered)}, alternate);
  };
  switch (kind_) {
    case Kind::NotCartesian: return "NotCartesian";
    case Kind::NoCovarianceOnOrbit: return "NoCovarianceOnOrbit";
    case Kind::NotSingleOrbit: return "NotSingleOrbit";
    case Kind::EphemerisGeneration: return tuple("EphemerisGeneration", quote(text_));
    case Kind::SingularNormalMatrix: return "SingularNormalMatrix";
    case Kind::NoValidObservations: return "NoValidObservations";
    case Kind::NoObservationsForOrbit: return named("NoObservationsForOrbit").field("orbit_id", text_).finish();
    case Kind::NotConverged:
      // field takes the plain value, while raw takes text that is already rendered, such as the
      // nested output of debug. Values that may be absent become Some(...) or None here, where the
      // message writes "n/a" for the missing step.
      return named("NotConverged")
          .field("iterations", count_)
          .field("last_update_norm", value_)
          .raw("stop", stop_.debug(alternate))
          .raw("gn_step_qnorm", gn_step_qnorm_ ? debug_some(general_number(*gn_step_qnorm_), alternate) : "None")
          .raw("stalled", stalled_ ? debug_some((*stalled_)->debug(alternate), alternate) : "None")
          .finish();
    case Kind::RetryLadderExhausted: {
      // Each rung is rendered as a tuple without a name, holding the quoted label and the inner
      // error's own diagnostic form; the list is then inserted as one finished piece.
      std::vector<std::string> rungs;
      rungs.reserve(rungs_.size());
      for (const Rung& r : rungs_) {
        rungs.push_back(debug_tuple("", {quote(r.first), r.second.debug(alternate)}, alternate));
      }
      return named("RetryLadderExhausted").field("ladder", second_).raw("rungs", debug_list(rungs, alternate)).finish();
    }
    case Kind::NonFiniteTrialCosts: return named("NonFiniteTrialCosts").field("consecutive", count_).finish();
    case Kind::NonFiniteEvaluation: return named("NonFiniteEvaluation").field("detail", text_).finish();
    case Kind::PerihelionEpochRequiresHeliocentric:
      return named("PerihelionEpochRequiresHeliocentric").raw("origin", origin_.diagnostic_name(alternate)).finish();
    case Kind::PerihelionEpochNonFinite:
      return named("PerihelionEpochNonFinite").field("eccentricity", value_).finish();
    case Kind::SolverContractViolation: return named("SolverContractViolation").field("detail", text_).finish();
    case Kind::InvalidSolverConfig: return named("InvalidSolverConfig").field("detail", text_).finish();
    case Kind::RetiredSolverKnob:
      return named("RetiredSolverKnob").field("knob", second_).field("detail", text_).finish();
    case Kind::PriorConstruction: return named("PriorConstruction").field("detail", text_).finish();
    case Kind::ThrustParamsMissing: return "ThrustParamsMissing";
    case Kind::ThrustPriorMismatch:
      return named("ThrustPriorMismatch").field("requested", count_).field("declared", second_count_).finish();
    case Kind::ConsiderPriorUnavailable: return named("ConsiderPriorUnavailable").field("axes", text_).finish();
    case Kind::ManeuverNotBracketed:
      // The field names follow the factory's parameters and not the slots, so the output stays
      // readable although count_, value_ and second_value_ mean something else for other kinds.
      return named("ManeuverNotBracketed")
          .field("segment", count_)
          .field("arc_start_mjd_tdb", value_)
          .field("arc_end_mjd_tdb", second_value_)
          .finish();
    case Kind::NonGravDTMissing: return "NonGravDTMissing";
    case Kind::DTPriorMissing: return "DTPriorMissing";
    case Kind::UnsupportedSolvedWidth: return named("UnsupportedSolvedWidth").field("width", count_).finish();
    case Kind::SRPParamsMissing: return "SRPParamsMissing";
    case Kind::AMRATPriorMissing: return "AMRATPriorMissing";
    case Kind::AMRATNotPhysical: return named("AMRATNotPhysical").field("amrat", value_).finish();
    case Kind::ArcTruncationDisabled:
      // Unlike the message, which leaves out a missing cause, this form always shows the source
      // field and writes None when it is empty.
      return named("ArcTruncationDisabled")
          .field("group_index", count_)
          .raw("source", source_ ? debug_some((*source_)->debug(alternate), alternate) : "None")
          .finish();
    case Kind::InvalidObservationUncertainty:
      return tuple("InvalidObservationUncertainty", (*reported_sigma_error_)->debug_string(alternate));
    case Kind::ObservationConversion: return tuple("ObservationConversion", quote(text_));
    case Kind::ObserverConstruction: return tuple("ObserverConstruction", quote(text_));
    case Kind::EarthOrientationCoverageIncomplete:
      return named("EarthOrientationCoverageIncomplete").field("loaded", text_).field("required", second_).finish();
    case Kind::PathologicalIOD:
      // The reason lives in second_ here; text_ is not filled for this kind.
      return named("PathologicalIOD").field("a", value_).field("e", second_value_).field("reason", second_).finish();
    case Kind::PropagationOutOfCoverage:
      return named("PropagationOutOfCoverage").field("epoch_mjd_tdb", value_).field("detail", text_).finish();
    case Kind::UnsupportedOutputRepresentation:
      // The representation is given by name without quotes, because it stands for an enum value
      // and not for a string.
      return tuple("UnsupportedOutputRepresentation", std::string(trelline::representation_name(representation_)));
    case Kind::DegenerateRepresentation:
      return named("DegenerateRepresentation")
          .raw("target", trelline::representation_name(representation_))
          .raw("source", (*coordinate_error_)->debug_string(alternate))
          .finish();
    case Kind::PhotometricFit: return tuple("PhotometricFit", (*photometry_error_)->debug_string(alternate));
  }
  // The counterpart of the fallback in to_string, for a kind_ value outside the named cases.
  return "Unrecognized";
}

}  // namespace morvek
