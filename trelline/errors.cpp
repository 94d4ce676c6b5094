/*
 * Builds and renders the error values of the engine, from a failed Kepler solve up to the error
 * the interfaces show. For most types a named factory stores a kind tag plus that kind's payload,
 * and the renderers switch on the tag, read the matching fields and call the wrapped error's own
 * renderer. PropagationError differs: its factories format the text at construction and keep that
 * text instead of the inner error. EngineError renders on demand in message(), and its from_*
 * conversions reduce data-directory and data-loading errors to its kinds, carrying the data file
 * along.
 */
#include "trelline/errors.hpp"

#include <cmath>

#include "trelline/data_errors.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/messages.hpp"
#include "trelline/orbits.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

using text::format;

// --- KeplerError -------------------------------------------------------------------

std::string KeplerError::to_string() const {
  // Two kinds are tested by name and the last return serves LagrangeInvariantViolated, so a kind
  // added to the enum prints the Lagrange text until it gets its own branch here and in
  // debug_string.
  if (kind_ == Kind::NonConvergence) {
    return format("Newton-Raphson did not converge after {} iterations (residual: {})", iterations_,
                  text::general(residual_));
  }
  if (kind_ == Kind::EnergyNotConserved) {
    // For this kind residual_ holds the relative energy change, not a solver residual, and it is
    // printed before the iteration count, the reverse of the non-convergence text. Keep the
    // arguments in step with the placeholders.
    return format(
        "two-body energy changed by {} of its terms after {} iterations — the span takes the state through the "
        "centre of a (near-)radial orbit, where there is no two-body state",
        text::general(residual_), iterations_);
  }
  return format(
      "Lagrange invariant f*g_dot - f_dot*g = 1 violated by {} (absolute) after {} iterations — the universal "
      "anomaly converged, but the state it was solved for is outside the two-body domain (a very large |r| or |v| "
      "drives the Stumpff functions exponential and the identity dies to cancellation). From an iterative fit, "
      "reject the trial step; from an elements conversion, the orbit cannot be represented at this precision — "
      "re-examine the elements",
      text::general(residual_), iterations_);
}

// Field names and their order depend on the kind: iterations come first for NonConvergence and
// second for the other two, and residual_ appears as relative_change for EnergyNotConserved.
// Callers that compare this text see any reordering.
std::string KeplerError::debug_string(bool alternate) const {
  if (kind_ == Kind::NonConvergence) {
    return text::DebugStruct("NonConvergence", alternate)
        .field("iterations", iterations_)
        .field("residual", residual_)
        .finish();
  }
  if (kind_ == Kind::EnergyNotConserved) {
    return text::DebugStruct("EnergyNotConserved", alternate)
        .field("relative_change", residual_)
        .field("iterations", iterations_)
        .finish();
  }
  return text::DebugStruct("LagrangeInvariantViolated", alternate)
      .field("residual", residual_)
      .field("iterations", iterations_)
      .finish();
}

// --- EphemerisLookupError -------------------------------------------------------------

EphemerisLookupError EphemerisLookupError::same_origin(const Origin& o) {
  // The constructor is private and sets nothing but the kind, so each factory has to fill the
  // payload its kind is printed from. Here that is origin_; target_ and center_ stay 0 and spk_
  // stays empty.
  EphemerisLookupError e(Kind::SameOrigin);
  e.origin_ = o;
  return e;
}
EphemerisLookupError EphemerisLookupError::missing_segment(std::int32_t target, std::int32_t center) {
  EphemerisLookupError e(Kind::MissingSegment);
  e.target_ = target;
  e.center_ = center;
  return e;
}
EphemerisLookupError EphemerisLookupError::spk(SPKError s) {
  EphemerisLookupError e(Kind::SPK);
  e.spk_ = std::move(s);
  return e;
}

std::string EphemerisLookupError::to_string() const {
  // The switch has no default on purpose of coverage: compilers that check enum switches can then
  // point out a kind without a case. Adding a kind means adding a case here and in debug_string.
  switch (kind_) {
    case Kind::SameOrigin: return format("Origin and target are the same: {}", origin_.display_name());
    case Kind::MissingSegment: return format("SPK missing segment for target={}, center={}", target_, center_);
    // Dereferencing spk_ without a test relies on spk() being the one factory that creates this
    // kind, and it fills spk_ before returning.
    case Kind::SPK: return format("SPK evaluation error: {}", spk_->to_string());
  }
  // Reached when kind_ holds none of the listed values. It gives the function a return value on
  // that path, and the other switch-based renderers here end the same way.
  return "?";
}

std::string EphemerisLookupError::debug_string(bool alternate) const {
  switch (kind_) {
    case Kind::SameOrigin: return text::debug_tuple("SameOrigin", {origin_.diagnostic_name(alternate)}, alternate);
    case Kind::MissingSegment:
      return text::DebugStruct("MissingSegment", alternate).field("target", target_).field("center", center_).finish();
    case Kind::SPK: return text::debug_tuple("SPK", {spk_->debug_string(alternate)}, alternate);
  }
  return "?";
}

// --- CoordinateError -------------------------------------------------------------

CoordinateError CoordinateError::propagation(KeplerError e) {
  CoordinateError c(Kind::Propagation);
  // Later rendering dereferences kepler_ unchecked for Kind::Propagation, so this assignment is
  // what makes the value printable.
  c.kepler_ = e;
  return c;
}
CoordinateError CoordinateError::translation(EphemerisLookupError e) {
  CoordinateError c(Kind::Translation);
  // The inner error is held through a shared pointer to const, so copies of a CoordinateError
  // share one lookup error that none of them can change. A moved-from CoordinateError keeps its
  // kind but loses this pointer, so it must not be printed.
  c.lookup_ = std::make_shared<const EphemerisLookupError>(std::move(e));
  return c;
}
CoordinateError CoordinateError::unsupported_frame_rotation(Frame from, Frame to) {
  CoordinateError c(Kind::UnsupportedFrameRotation);
  c.frame_from_ = from;
  c.frame_to_ = to;
  return c;
}
CoordinateError CoordinateError::missing_gravitational_parameter(const Origin& origin) {
  CoordinateError c(Kind::MissingGravitationalParameter);
  // A single-origin kind uses origin_from_ and leaves origin_to_ at its default; the renderers
  // read just the first one for it.
  c.origin_from_ = origin;
  return c;
}
CoordinateError CoordinateError::missing_spk(const Origin& from, const Origin& to) {
  CoordinateError c(Kind::MissingSPK);
  c.origin_from_ = from;
  c.origin_to_ = to;
  return c;
}
CoordinateError CoordinateError::extended_covariance_without_state() {
  return CoordinateError(Kind::ExtendedCovarianceWithoutState);
}
CoordinateError CoordinateError::element(std::size_t index, CoordinateError source) {
  CoordinateError c(Kind::Element);
  c.index_ = index;
  // A class can't contain itself by value, so the nested CoordinateError lives behind a pointer.
  // The chain can be several levels deep, for example a batch element whose source is itself a
  // batch element.
  c.source_ = std::make_shared<const CoordinateError>(std::move(source));
  return c;
}

// Wrapping kinds put their prefix in front of the inner to_string(), recursively for Element. With
// index 3 and a source of kind ExtendedCovarianceWithoutState, the text is "batch element 3 failed
// to transform: " followed by that source's full sentence.
std::string CoordinateError::to_string() const {
  switch (kind_) {
    case Kind::Propagation: return format("Propagation error: {}", kepler_->to_string());
    case Kind::Translation: return format("Translation error: {}", lookup_->to_string());
    case Kind::UnsupportedFrameRotation:
      return format("Unsupported frame rotation: {} → {}", frame_from_, frame_to_);
    case Kind::MissingGravitationalParameter:
      return format("No gravitational parameter found for origin {}", origin_from_.diagnostic_name());
    case Kind::MissingSPK:
      return format("Origin translation {} → {} requires SPK data but none was provided",
                    origin_from_.diagnostic_name(), origin_to_.diagnostic_name());
    case Kind::ExtendedCovarianceWithoutState:
      return "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state "
             "covariance to anchor it to";
    case Kind::Element: return format("batch element {} failed to transform: {}", index_, source_->to_string());
  }
  return "?";
}

// The alternate flag is handed down to the wrapped error and to the origin names, so the nested
// parts use the same layout as the outer one. Dropping it in one case would mix the two forms in a
// single dump.
std::string CoordinateError::debug_string(bool alternate) const {
  switch (kind_) {
    case Kind::Propagation: return text::debug_tuple("Propagation", {kepler_->debug_string(alternate)}, alternate);
    case Kind::Translation: return text::debug_tuple("Translation", {lookup_->debug_string(alternate)}, alternate);
    case Kind::UnsupportedFrameRotation:
      return text::DebugStruct("UnsupportedFrameRotation", alternate)
          .raw("from", frame_name(frame_from_))
          .raw("to", frame_name(frame_to_))
          .finish();
    case Kind::MissingGravitationalParameter:
      return text::DebugStruct("MissingGravitationalParameter", alternate)
          .raw("origin", origin_from_.diagnostic_name(alternate))
          .finish();
    case Kind::MissingSPK:
      return text::DebugStruct("MissingSPK", alternate)
          .raw("from", origin_from_.diagnostic_name(alternate))
          .raw("to", origin_to_.diagnostic_name(alternate))
          .finish();
    // This kind has no payload, so its debug form is the bare name and alternate makes no
    // difference.
    case Kind::ExtendedCovarianceWithoutState: return "ExtendedCovarianceWithoutState";
    case Kind::Element:
      return text::DebugStruct("Element", alternate)
          .field("index", static_cast<std::uint64_t>(index_))
          .raw("source", source_->debug_string(alternate))
          .finish();
  }
  return "?";
}

// --- StateQueryError -------------------------------------------------------------

StateQueryError StateQueryError::spk(SPKError e) {
  // spk_ has to be set for this kind because to_string() dereferences it without a test.
  StateQueryError s(Kind::Spk);
  s.spk_ = std::move(e);
  return s;
}
StateQueryError StateQueryError::unsupported_rotation(Frame from, Frame to) {
  StateQueryError s(Kind::UnsupportedRotation);
  s.from_ = from;
  s.to_ = to;
  return s;
}
StateQueryError StateQueryError::target_is_observatory(std::string code) {
  StateQueryError s(Kind::TargetIsObservatory);
  // Both observatory kinds keep their code in code_; the kind alone tells whether it was the
  // target or the center of the query.
  s.code_ = std::move(code);
  return s;
}
StateQueryError StateQueryError::center_is_observatory(std::string code) {
  StateQueryError s(Kind::CenterIsObservatory);
  s.code_ = std::move(code);
  return s;
}

std::string StateQueryError::to_string() const {
  switch (kind_) {
    // The SPK text is passed through with no prefix, unlike EphemerisLookupError, which puts "SPK
    // evaluation error: " before it. A caller that wants context has to add it.
    case Kind::Spk: return spk_->to_string();
    case Kind::UnsupportedRotation:
      // Both {0} placeholders repeat the first argument, from_, so the advice names the frame the
      // states are already in. Swapping from_ and to_ would make the message recommend the frame
      // that was just refused.
      return format(
          "Unsupported frame rotation: {} → {} — SPK states are {0} and this path applies no Earth orientation "
          "model; request {0} and rotate through the body-fixed transform instead",
          from_, to_);
    case Kind::TargetIsObservatory:
      return format(
          "target origin is MPC observatory {}, which has no NAIF ID — resolve ground sites through Observer, not "
          "through the SPK chain",
          text::quoted(code_));
    case Kind::CenterIsObservatory:
      return format(
          "center origin is MPC observatory {}, which has no NAIF ID — resolve ground sites through Observer, not "
          "through the SPK chain",
          text::quoted(code_));
  }
  return "?";
}

// --- PropagationError -------------------------------------------------------------

std::string BuiltSystemKeyMismatch::to_string() const {
  // setting decides which pair of members is read: the strings built and requested for Frame and
  // ForceModel, the two doubles for Divisor. Whoever fills the struct must fill the matching pair,
  // since the other pair is never printed.
  switch (setting) {
    case Setting::Frame:
      return format("frame: the BuiltSystem was built in {} but the call's config.frame is {}", built, requested);
    case Setting::ForceModel:
      return format("force model: the BuiltSystem was built at {} but the call's config requests {}", built,
                    requested);
    case Setting::Divisor:
      return format("encounter_timescale_divisor: the BuiltSystem froze {} but the call's config requests {}",
                    built_divisor, requested_divisor);
  }
  return "?";
}

using PE = PropagationError;

// Like its sibling factories, this one formats the whole message at once. The orbit id and the
// cause survive only inside that text, so code that must react to the failure should use which()
// and not parse the message.
PE PE::integration(std::string orbit, std::string failure) {
  return PE(Case::Integration, format("Integration error for '{}': {}", orbit, failure));
}
PE PE::dt_back_propagation(std::string orbit, double dt, std::uint32_t iterations, double residual) {
  return PE(Case::DtBackPropagation,
            format("orbit {}: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = {} d; "
                   "{} iterations, residual {}) — cannot silently fall back to unshifted g(r) mid-fit",
                   orbit, dt, iterations, residual));
}
// Chooses between two cases. A ForceModel failure whose message parses as a Kepler-DT report
// becomes DtBackPropagation with the report's dt, iterations and residual; a ForceModel failure
// without such a report, and a failure of another kind, becomes Integration.
PE PE::from_integration_failure(std::string orbit_id, IntegrationError failure) {
  if (failure.kind() == IntegrationError::Kind::ForceModel) {
    // The report travels as text inside the failure message, so a change to that wording has to
    // stay readable by parse_kepler_dt_warning. Otherwise these failures silently turn into the
    // Integration case. orbit_id is moved only on a path that returns, so it is still intact for
    // the fallback below.
    if (const auto report = parse_kepler_dt_warning(failure.message()))
      return dt_back_propagation(std::move(orbit_id), report->dt_days, report->iterations, report->residual);
  }
  return integration(std::move(orbit_id), failure.to_string());
}
PE PE::transform(std::string orbit, const CoordinateError& e) {
  return PE(Case::Transform, format("Transform error for '{}': {}", orbit, e.to_string()));
}
PE PE::no_gm(const Origin& origin) {
  return PE(Case::NoGm, format("No GM found for origin {}", origin.diagnostic_name()));
}
PE PE::orbits(const OrbitsError& e) { return PE(Case::Orbits, format("Orbits error: {}", e.to_string())); }
PE PE::empty_times() { return PE(Case::EmptyTimes, "Times array is empty"); }
PE PE::not_implemented(std::string what) { return PE(Case::NotImplemented, format("Not implemented: {}", what)); }
PE PE::invalid_non_grav_dt(std::string orbit, std::string why) {
  return PE(Case::InvalidNonGravDt, format("orbit {}: invalid non-grav DT configuration: {}", orbit, why));
}
PE PE::extended_without_state(std::string orbit) {
  return PE(Case::ExtendedWithoutState,
            format("orbit {}: extended covariance (state↔parameter cross terms) supplied without a 6×6 state "
                   "covariance to anchor it to",
                   orbit));
}
// The 9×9 and 3×3 in the text fit together as six state rows plus the three coefficients A1, A2
// and A3. The cross terms between the two groups need the 3×3 block beside them, hence an error
// instead of dropping them.
PE PE::non_grav_cross_without_covariance(std::string orbit) {
  return PE(Case::NonGravCrossWithoutCovariance,
            format("orbit {}: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
                   "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this "
                   "orbit came from a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 "
                   "travel with their uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or "
                   "clear the ExtendedCovariance slot to propagate without the cross terms",
                   orbit));
}
PE PE::joint_not_covariance(std::string orbit, std::string why) {
  return PE(Case::JointNotCovariance,
            format("orbit {}: the supplied state↔parameter joint covariance is not a covariance ({})", orbit, why));
}
PE PE::wide_duplicate(std::string orbit, std::string what) {
  return PE(Case::WideDuplicate,
            format("orbit {}: the wide cross-covariance carrier supplies a term that is already supplied elsewhere "
                   "({})",
                   orbit, what));
}
// term names the cross term that was supplied and parameter the quantity the orbit doesn't solve
// for. Both are inserted into the sentence as given, so callers pass ready-to-read names.
PE PE::wide_not_solved(std::string orbit, std::string term, std::string parameter) {
  return PE(Case::WideNotSolved,
            format("orbit {}: the wide cross-covariance carrier supplies {}, but this orbit does not solve for {}, so "
                   "the term has no column to occupy and would be silently dropped. Attach that parameter's own "
                   "variance (which is what puts its column in the wide layout), or remove the cross term",
                   orbit, term, parameter));
}
PE PE::wide_inline_conversion(std::string orbit, Representation from) {
  return PE(Case::WideInlineConversion,
            format("orbit {}: a wide cross-covariance carrier cannot be carried through the in-line {} to Cartesian "
                   "conversion this entry point performs — the carrier's state rows are in the input element space "
                   "and there is no Jacobian here to rotate them by, so re-attaching them would place them beside a "
                   "Cartesian 6x6 in the wrong basis. Convert the orbit with `Orbits::transform` first, or supply "
                   "it in Cartesian",
                   orbit, from));
}
PE PE::extended_params_disagree(std::string orbit, std::string why) {
  return PE(Case::ExtendedParamsDisagree,
            format("orbit {}: ExtendedCovariance.params disagrees with NonGravParams.covariance ({}) — these are "
                   "two copies of the same 3×3 and must be identical",
                   orbit, why));
}
PE PE::output_assembly(std::string orbit, std::string why) {
  // An empty id marks a failure of the whole batch, and the separate wording avoids a message with
  // a blank where the orbit name belongs.
  if (orbit.empty()) return PE(Case::OutputAssembly, format("Output assembly failed for the batch: {}", why));
  return PE(Case::OutputAssembly, format("Output assembly failed for orbit {}: {}", orbit, why));
}
// first and second are the positions of the two inputs. They are needed because the shared id, by
// itself, can't tell the reader which two orbits clash.
PE PE::shared_orbit_id(std::size_t first, std::size_t second, std::string orbit) {
  return PE(Case::SharedOrbitId,
            format("input orbits {} and {} share orbit_id {}, and per-orbit data for it is keyed by id: at least one "
                   "of them produced sensitivity data (so both would be served the same Σ₀, and a covariance series "
                   "built from another orbit's initial covariance), or one of them impacted (so the other's "
                   "post-impact rows would be overwritten with the impactor's surface state). Give each orbit its "
                   "own id",
                   first, second, text::quoted(orbit)));
}
PE PE::sigma_point(std::string orbit, std::string why) {
  return PE(Case::SigmaPoint, format("Sigma-point construction failed for orbit {}: {}", orbit, why));
}
PE PE::sample_out_of_domain(std::string orbit, std::string why) {
  return PE(Case::SampleOutOfDomain,
            format("orbit {}: a drawn sample left a solved parameter's physical domain ({})", orbit, why));
}
PE PE::spk(const SPKError& e) { return PE(Case::Spk, format("SPK evaluation error: {}", e.to_string())); }
PE PE::system_build(std::string why) {
  // The message is formatted before why is moved into reason_; with the order reversed, the text
  // would be built from a moved-from string. For "no kernel", message() gives "System build error:
  // no kernel" and reason() gives "no kernel". An empty reason makes reason() fall back to the
  // whole message.
  PE e(Case::SystemBuild, format("System build error: {}", why));
  e.reason_ = std::move(why);
  return e;
}
PE PE::thread_pool(std::string why) { return PE(Case::ThreadPool, format("Thread pool error: {}", why)); }
PE PE::diagnostic_unavailable(std::string diagnostic, std::string requirement) {
  return PE(Case::DiagnosticUnavailable,
            format("diagnostic `{}` requires {}; the selected uncertainty method does not produce it", diagnostic,
                   requirement));
}
PE PE::non_grav_indices_and_direction() {
  return PE(Case::NonGravIndicesAndDirection,
            "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an "
            "independent jet parameter and a function of a directional parameter at the same time. Use indices for "
            "a wide STM, direction for a one-parameter directional derivative.");
}
PE PE::frame_mismatch(Frame built, Frame requested) {
  // The numbered placeholders reuse the two arguments crosswise: {1} is the requested frame, in
  // which the state would be seeded, and {0} the built frame, in which the body states are read.
  // The argument order is therefore part of the meaning.
  return PE(Case::FrameMismatch,
            format("Frame mismatch: the DynamicalSystem was built in {} but config.frame is {}; the integrator would "
                   "seed the state in {1} while reading body states in {0}, corrupting the dynamics. Build the "
                   "system with config.frame.",
                   built, requested));
}
PE PE::key_mismatch(const BuiltSystemKeyMismatch& m) {
  PE e(Case::KeyMismatch,
       format("BuiltSystem key mismatch ({}); rebuild the handle for the new force model / frame / divisor.",
              m.to_string()));
  // Kept beside the text so that key_mismatch_setting() can tell callers which setting differed.
  // This is the one factory that sets it, and it stays empty for the other cases.
  e.key_setting_ = m.setting;
  return e;
}
PE PE::stale_ephemeris(std::uint64_t built_generation, std::uint64_t current_generation) {
  return PE(Case::StaleEphemeris,
            format("stale ephemeris data: the BuiltSystem was built at generation {} but its source EphemerisData is "
                   "now at generation {} (a load_* mutated it after the handle was built). Rebuild the handle so it "
                   "sees the current kernels.",
                   built_generation, current_generation));
}
PE PE::unsupported_sample_retention(std::string what) {
  return PE(Case::UnsupportedSampleRetention, format("unsupported sample retention: {}", what));
}

// --- Earth kernel roles -------------------------------------------------------------

std::string_view earth_kernel_role_name(EarthKernelRole r) {
  switch (r) {
    case EarthKernelRole::Historical: return "Historical";
    case EarthKernelRole::HighPrecision: return "HighPrecision";
    case EarthKernelRole::Predict: return "Predict";
  }
  return "?";
}

// The returned views point at string literals, so they stay valid for the whole run. The file
// patterns are display text and are spelled again in the coverage message of
// EngineError::base_message(), so a renamed kernel has to be changed in both places.
std::string_view earth_kernel_role_label(EarthKernelRole r) {
  switch (r) {
    case EarthKernelRole::Historical: return "earth_620120_*.bpc (historical)";
    case EarthKernelRole::HighPrecision: return "earth_latest_high_prec.bpc (high-precision, measured EOP)";
    case EarthKernelRole::Predict: return "earth_*_predict.bpc (long-term predict)";
  }
  return "?";
}

// Returns a phrase that starts with "must", because base_message() places it after "but". The
// numbers here only feed the text; no span is tested in this function.
std::string earth_kernel_requirement(EarthKernelRole r) {
  switch (r) {
    case EarthKernelRole::Historical:
      return format(
          "must cover the deep past down to the mandate floor MJD TDB {:.0} (1962-02-01) and up to MJD TDB {:.0} "
          "(≈2009)",
          37696.0, 55000.0);
    // The band starts at 55000, the same day the historical requirement ends, so the two required
    // ranges meet without a gap. A change to that boundary has to be made in both cases.
    case EarthKernelRole::HighPrecision:
      return format("must span the measured near-present band MJD TDB [{:.0}, {:.0}] (≈2009 to 2024-01-01)", 55000.0,
                    60310.0);
    case EarthKernelRole::Predict: return format("must reach the mandate horizon MJD TDB {:.0} (2125-01-01)", 97200.0);
  }
  return "?";
}

// --- EngineError -------------------------------------------------------------------

EngineError EngineError::io(IoError e) {
  // The IoError itself is stored and detail_ stays empty, so io_error() can give callers the
  // original while base_message() renders it later.
  EngineError x(Kind::Io, {});
  x.io_ = std::move(e);
  return x;
}

EngineError EngineError::missing_data_files(std::vector<std::string> names, std::string directory) {
  // detail_ does double duty: for this kind it holds the directory, and an empty string means that
  // none was given.
  EngineError e(Kind::MissingDataFiles, std::move(directory));
  e.files_ = std::move(names);
  return e;
}

EngineError EngineError::ephemeris_overlap(std::string orbit_id, std::string body, double distance_au,
                                           double speed_au_per_day) {
  // The general-purpose fields are reused here: detail_ is the orbit id, a_ the distance in AU and
  // b_ the speed in AU per day. base_message() depends on exactly this assignment.
  EngineError e(Kind::EphemerisOverlap, std::move(orbit_id));
  e.body_ = std::move(body);
  e.a_ = distance_au;
  e.b_ = speed_au_per_day;
  return e;
}

EngineError EngineError::sigma_point_fallback(double n_sigma, std::size_t samples_per_plane) {
  EngineError e(Kind::SigmaPointFallback, {});
  // For this kind a_ means n_sigma, whereas an overlap error keeps its distance there. Read a_
  // only after checking the kind.
  e.a_ = n_sigma;
  e.count_ = samples_per_plane;
  return e;
}

EngineError EngineError::earth_orientation_coverage(std::optional<MjdSpan> loaded, std::optional<Epoch> serving,
                                                    MjdSpan required) {
  // loaded and serving are independent optionals. An empty loaded means that no segments are
  // loaded, and an empty serving means that no particular epoch was being served; each changes one
  // part of the message.
  EngineError e(Kind::EarthOrientationCoverage, {});
  e.loaded_ = loaded;
  e.serving_ = serving;
  e.required_ = required;
  return e;
}

EngineError EngineError::earth_kernel_insufficient(EarthKernelRole role, std::optional<MjdSpan> loaded) {
  EngineError e(Kind::EarthKernelInsufficient, {});
  e.role_ = role;
  e.loaded_ = loaded;
  return e;
}

// Adds the file suffix in one place for all kinds. file_ is set only by the from_* conversions, so
// errors built directly by the other factories read exactly as base_message() returns them.
std::string EngineError::message() const {
  if (file_) return format("{} (file: {})", base_message(), *file_);
  return base_message();
}

std::string EngineError::base_message() const {
  switch (kind_) {
    case Kind::Transform: return format("Transform error: {}", detail_);
    // An Io error without a stored IoError prints the bare prefix instead of dereferencing an
    // empty optional.
    case Kind::Io: return format("I/O error: {}", io_ ? io_->to_string() : std::string());
    case Kind::Daf: return format("DAF error: {}", detail_);
    case Kind::Tpc: return format("TPC error: {}", detail_);
    case Kind::MalformedData: return format("Malformed data: {}", detail_);
    case Kind::MissingDataFiles: {
      std::string joined;
      for (std::size_t i = 0; i < files_.size(); ++i) {
        // The separator goes before each name except the first. The names a and b with directory d
        // give "Missing data files: a, b (directory: d)"; with no directory the parenthesis is
        // left out.
        if (i) joined += ", ";
        joined += files_[i];
      }
      if (detail_.empty()) return format("Missing data files: {}", joined);
      return format("Missing data files: {} (directory: {})", joined, detail_);
    }
    case Kind::DataDownloadFailed: return format("Data download failed: {}", detail_);
    case Kind::DataUnavailable: return format("Data unavailable: {}", detail_);
    case Kind::EphemerisOverlap:
      return format(
          "Ephemeris overlap: orbit {} starts {:.3} AU / {:.3} AU/day from {}, its own perturber, so the default "
          "SubstituteSpk policy returned SPK samples without integrating — there is no STM and no sensitivity "
          "chain, and this entry point computes only differential quantities. Re-run through propagate() with "
          "ephemeris_overlap_policy: ExcludeAndIntegrate",
          text::quoted(detail_), a_, b_, body_);
    case Kind::InvalidArgument: return format("Invalid argument: {}", detail_);
    case Kind::Propagation: return format("Propagation error: {}", detail_);
    case Kind::SystemBuild: return format("System build error: {}", detail_);
    case Kind::SigmaPointFallback:
      return format(
          "Unrepresentable Auto sigma-point fallback: trelline n_sigma={}, samples_per_plane={} differ from "
          "tarsel-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface",
          a_, count_);
    case Kind::EarthOrientationCoverage: {
      // Stays empty when no epoch is known. When it is filled it begins with its own space, so it
      // can follow "incomplete" directly and leaves no stray gap when absent.
      std::string serving;
      if (serving_) {
        // Formatting never fails: an invalid serving epoch prints its raw date.
        const auto tdb = serving_->to_tdb();
        serving = format(" while serving MJD TDB {:.5}", tdb.ok() ? tdb->mjd : serving_->mjd);
      }
      const std::string loaded = loaded_ ? format("loaded MJD TDB [{:.1}, {:.1}]", loaded_->start, loaded_->end)
                                         : std::string("no Earth-orientation segments are loaded at all");
      return format(
          "Earth-orientation coverage is incomplete{}: {}, required [{:.1}, {:.1}]. All three Earth kernels are "
          "required — historical (earth_620120_*.bpc), high-precision (earth_latest_high_prec.bpc), and long-term "
          "predict (earth_*_predict.bpc)",
          serving, loaded, required_.start, required_.end);
    }
    case Kind::EarthKernelInsufficient:
      // Separates a kernel that covers too little from one with no segments at all. Only the first
      // has a span to print, so loaded_ is dereferenced in this branch alone.
      if (loaded_) {
        return format("Earth kernel {} — {} — covers only MJD TDB [{:.1}, {:.1}] but {}", earth_kernel_role_name(role_),
                      earth_kernel_role_label(role_), loaded_->start, loaded_->end, earth_kernel_requirement(role_));
      }
      return format("Earth kernel {} — {} — carries no Earth-orientation segments but {}", earth_kernel_role_name(role_),
                    earth_kernel_role_label(role_), earth_kernel_requirement(role_));
  }
  return "?";
}

// Converts in two steps: the inner function picks the kind and payload, then the file is attached
// here where it is still lacking. A nested data-loading error already received its file in
// from_ephemeris_error(), so it is left alone.
EngineError EngineError::from_data_error(const DataManagerError& e) {
  EngineError out = from_data_error_inner(e);
  // The other kinds carry the whole DataManagerError text, file included.
  const bool own_text = e.kind() == DataManagerError::Kind::Http || e.kind() == DataManagerError::Kind::Io;
  // An Http error with text "timeout" and file x becomes "Data download failed: timeout (file:
  // x)". Attaching the file to the kinds that use the full text would name it twice.
  if (own_text && e.file()) out.file_ = e.file();
  return out;
}

EngineError EngineError::from_data_error_inner(const DataManagerError& e) {
  switch (e.kind()) {
    case DataManagerError::Kind::MissingDataFiles: return missing_data_files(e.names(), e.directory());
    case DataManagerError::Kind::Http: return data_download_failed(e.text());
    // The cause is unwrapped and classified by its own kind, so a bad kernel found through the
    // data directory gives the same EngineError kind as one loaded directly.
    case DataManagerError::Kind::DataLoad: return from_ephemeris_error(*e.data_load_error());
    // NOTE: an operating-system failure keeps its own I/O error, so the text
    // reads "I/O error: <system text>" once rather than with the prefix of the
    // data-directory message repeated in front of it.
    case DataManagerError::Kind::Io: return io(*e.io_error());
    // Kinds without a case of their own end up as Io errors that carry their full text, so a new
    // DataManagerError kind is reported under the Io status until it gets a case.
    default: return io(IoError::other(e.to_string()));
  }
}

EngineError EngineError::from_ephemeris_error(const DataLoadError& e) {
  EngineError out = from_ephemeris_error_inner(e);
  // Copied even when unset, in which case message() adds no suffix. Doing it here spares the many
  // returns of the inner function from handling the file.
  out.file_ = e.file_;
  return out;
}

EngineError EngineError::from_ephemeris_error_inner(const DataLoadError& e) {
  using K = DataLoadError::Kind;
  switch (e.kind_) {
    case K::Spk:
    case K::Bpc:
      // The operating-system cause is looked for before the format error, so an unreadable kernel
      // is reported as Io and only a failure in its contents as Daf. The GM, observatory and
      // gravity-field cases below keep the same order, which matters because callers map the kind
      // to a status code.
      if (e.daf_->io_error()) return io(*e.daf_->io_error());
      return daf(e.daf_->to_string());
    case K::Gm:
      if (e.tpc_->io_error()) return io(*e.tpc_->io_error());
      return tpc(e.tpc_->to_string());
    case K::ObservatoryCodes:
      if (e.registry_->io_error()) return io(*e.registry_->io_error());
      // Observatory codes and both gravity-field formats share MalformedData, so the source name
      // put into the text is what tells them apart for the reader.
      return malformed_data(format("observatory code registry: {}", e.registry_->to_string()));
    case K::IcgemGravityField:
      if (e.icgem_->io_error()) return io(*e.icgem_->io_error());
      return malformed_data(format("ICGEM gravity field: {}", e.icgem_->to_string()));
    case K::PdsShaGravityField:
      if (e.pds_->io_error()) return io(*e.pds_->io_error());
      return malformed_data(format("PDS SHA gravity field: {}", e.pds_->to_string()));
    case K::EarthOrientationIncomplete:
      // A failure while loading has no epoch being served, so std::nullopt is passed and the
      // message omits its "while serving" part.
      return earth_orientation_coverage(e.coverage_.span, std::nullopt, e.required_);
    case K::EarthOrientationKernel: return earth_kernel_insufficient(e.role_, e.loaded_);
    case K::MissingSpkSegments:
    case K::MissingGms: return data_unavailable(e.base_text());
  }
  // Covers a kind_ value outside the listed cases; the error then surfaces as Io with its full
  // text.
  return io(IoError::other(e.to_string()));
}

}  // namespace trelline
