/*
 * Pins the exact wording that OdError shows to users and in diagnostics, and the rule that sorts
 * propagation messages into error kinds. Table rows pair a factory-built error with its full
 * expected texts, and a shared helper compares to_string(), debug() and debug(true) against them,
 * so a changed space or digit fails a row. A sweep then walks the variants in tag order, a copy
 * test checks ownership of nested errors, and a last table feeds raw messages to
 * from_propagation_message(). The tests share only constants, so they can run in any order.
 */
#include "morvek/od_error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::CoordinateError;
using trelline::Frame;
using trelline::Origin;
using trelline::Representation;
using Kind = OdError::Kind;

// NaN compares unequal even to itself, so the tests here check it by its rendered text and never
// by value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One error with its three renderings.
struct Case {
  // Label for the failure trace. It is a bare pointer, so it must point at storage that outlives
  // the case; the rows use string literals.
  const char* name;
  // OdError has no public default constructor, so a Case has to be brace-initialised with an error
  // made by one of the factories.
  OdError error;
  // Expected to_string(): text payloads appear raw and doubles are rounded as the particular
  // message demands.
  std::string message;
  // Expected debug(): one line, with text payloads quoted and escaped and doubles kept at full
  // precision.
  std::string compact;
  // Expected debug(true): four spaces per level and a comma after each field or element, the last
  // one included. A variant without payload has nothing to open, so here it equals the compact
  // form.
  std::string alternate;
};

// Checks the three renderings of each case with non-fatal expectations, so one wrong text hides
// neither the other two nor the later rows.
void expect_renderings(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The rows of a table share the same three expectations below, so the source position of a
    // failure doesn't identify the row. The trace adds its name and ends with the iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(c.error.debug(), c.compact);
    EXPECT_EQ(c.error.debug(true), c.alternate);
  }
}

// Shared by the plain row for this error and by the arc truncation row that nests it, which ties
// the nested text to the very wording the error has on its own.
const std::string kOrbitIdMessage =
    "no observations matched orbit id '2024 AB' — the orbit map key must equal the observations' object_id (ADES "
    "permID / provID / trkSub)";

TEST(OdErrorRendering, PlainAndSingleFieldVariants) {
  expect_renderings({
      {"unit", OdError::not_cartesian(), "initial orbit must be Cartesian", "NotCartesian", "NotCartesian"},
      {"orbit id", OdError::no_observations_for_orbit("2024 AB"), kOrbitIdMessage,
       "NoObservationsForOrbit { orbit_id: \"2024 AB\" }", "NoObservationsForOrbit {\n    orbit_id: \"2024 AB\",\n}"},
      {"text with quotes and a line break", OdError::ephemeris_generation("body \"399\"\\x\nnext"),
       "ephemeris generation failed: body \"399\"\\x\nnext", "EphemerisGeneration(\"body \\\"399\\\"\\\\x\\nnext\")",
       "EphemerisGeneration(\n    \"body \\\"399\\\"\\\\x\\nnext\",\n)"},
      {"spherical output", OdError::unsupported_output_representation(Representation::Spherical),
       "output representation Spherical is not supported for OD — use Cartesian, Keplerian, or Cometary",
       "UnsupportedOutputRepresentation(Spherical)", "UnsupportedOutputRepresentation(\n    Spherical,\n)"},
      {"width", OdError::unsupported_solved_width(18),
       "no representation transform exists for a solved covariance of width 18", "UnsupportedSolvedWidth { width: 18 }",
       "UnsupportedSolvedWidth {\n    width: 18,\n}"},
      {"retired knob", OdError::retired_solver_knob("use_span_grouping", "spans are always grouped"),
       "ODConfig::use_span_grouping is retired: spans are always grouped",
       "RetiredSolverKnob { knob: \"use_span_grouping\", detail: \"spans are always grouped\" }",
       "RetiredSolverKnob {\n    knob: \"use_span_grouping\",\n    detail: \"spans are always grouped\",\n}"},
      {"trials", OdError::non_finite_trial_costs(5),
       "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)",
       "NonFiniteTrialCosts { consecutive: 5 }", "NonFiniteTrialCosts {\n    consecutive: 5,\n}"},
      {"thrust prior", OdError::thrust_prior_mismatch(3, 2),
       "thrust Δv request dispositions 3 segment(s) but the orbit declares only 2 correction covariance(s) — a "
       "segment past the declared blocks has no prior and no emitted Jacobian column",
       "ThrustPriorMismatch { requested: 3, declared: 2 }",
       "ThrustPriorMismatch {\n    requested: 3,\n    declared: 2,\n}"},
      {"earth orientation", OdError::earth_orientation_coverage_incomplete("none", "MJD 60000 to 60010"),
       "Earth-orientation (BPC) coverage incomplete: loaded none; requires MJD 60000 to 60010",
       "EarthOrientationCoverageIncomplete { loaded: \"none\", required: \"MJD 60000 to 60010\" }",
       "EarthOrientationCoverageIncomplete {\n    loaded: \"none\",\n    required: \"MJD 60000 to 60010\",\n}"},
  });
}

// Messages round, diagnostics do not. For example, 1234.5678 reads 1.235e3 in the seed message
// (three decimals), 60123.456 reads 60123.46 (two fixed decimals) and -0.0123 reads -1.2300e-2
// (four decimals), while debug() prints each of them in full.
TEST(OdErrorRendering, NumbersInMessagesAndDiagnostics) {
  // A whole-valued double keeps its fraction in the diagnostic (150.0, -2500.0), which tells it
  // apart from an integer field such as segment: 1. The burn window is neither rounded nor padded
  // in its message: 60000.25 and 60002.5 appear with just the digits they need.
  expect_renderings({
      {"pathological seed", OdError::pathological_iod(1234.5678, 150.0, OdError::kEccentricityReason),
       "IOD produced a pathological orbit (a = 1.235e3 AU, e = 1.500e2): eccentricity > 100 — IOD converged to an "
       "unphysical orbit",
       "PathologicalIOD { a: 1234.5678, e: 150.0, reason: \"eccentricity > 100 — IOD converged to an unphysical "
       "orbit\" }",
       "PathologicalIOD {\n    a: 1234.5678,\n    e: 150.0,\n    reason: \"eccentricity > 100 — IOD converged to an "
       "unphysical orbit\",\n}"},
      {"pathological hyperbola", OdError::pathological_iod(-2500.0, 0.0015, OdError::kSemiMajorAxisReason),
       "IOD produced a pathological orbit (a = -2.500e3 AU, e = 1.500e-3): |a| > 1000 AU — IOD converged to an "
       "unphysical orbit",
       "PathologicalIOD { a: -2500.0, e: 0.0015, reason: \"|a| > 1000 AU — IOD converged to an unphysical orbit\" }",
       "PathologicalIOD {\n    a: -2500.0,\n    e: 0.0015,\n    reason: \"|a| > 1000 AU — IOD converged to an "
       "unphysical orbit\",\n}"},
      {"out of coverage", OdError::propagation_out_of_coverage(60123.456, "segment gap"),
       "propagation requested ephemeris at epoch MJD TDB 60123.46 outside loaded SPK coverage — IOD orbit likely "
       "pathological (original error: segment gap)",
       "PropagationOutOfCoverage { epoch_mjd_tdb: 60123.456, detail: \"segment gap\" }",
       "PropagationOutOfCoverage {\n    epoch_mjd_tdb: 60123.456,\n    detail: \"segment gap\",\n}"},
      // Five lines in the alternate form; the window in shortest positional form.
      {"manoeuvre", OdError::maneuver_not_bracketed(1, 60000.25, 60002.5),
       "thrust segment 1 (burn window [60000.25, 60002.5] MJD TDB) lies off the propagation path — no leg from the "
       "solved epoch to any observation crosses it, so no residual depends on that Δv and the posterior would echo "
       "the prior. Set allow_unbracketed_maneuvers to override for prior-constrained smoothing",
       "ManeuverNotBracketed { segment: 1, arc_start_mjd_tdb: 60000.25, arc_end_mjd_tdb: 60002.5 }",
       "ManeuverNotBracketed {\n    segment: 1,\n    arc_start_mjd_tdb: 60000.25,\n    arc_end_mjd_tdb: 60002.5,\n}"},
      {"amrat", OdError::amrat_not_physical(-0.0123),
       "AMRAT solve converged to a non-physical area-to-mass ratio (-1.2300e-2 m²/kg): area-to-mass must be finite "
       "and > 0. The fit folded its delta onto the base AMRAT unconstrained and crossed zero — refusing rather than "
       "clamping (a clamp would silently change the solve). Widen the arc, tighten the AMRAT prior, or drop AMRAT "
       "from the solve set",
       "AMRATNotPhysical { amrat: -0.0123 }", "AMRATNotPhysical {\n    amrat: -0.0123,\n}"},
  });
}

// The eccentricity shows both double forms: shortest positional in the
// message, always with a fraction and in exponent form outside [1e-4, 1e16)
// in the diagnostic.
TEST(OdErrorRendering, EccentricityForms) {
  // These three builders hold the fixed text around the number, so each row of the table below
  // only has to state how the number itself is written.
  const auto message = [](const std::string& e) {
    return "OutputEpoch::NearestPerihelion could not resolve a finite perihelion time (osculating e = " + e +
           "); the orbit is too close to parabolic for t_p = t - M/n";
  };
  const auto compact = [](const std::string& e) { return "PerihelionEpochNonFinite { eccentricity: " + e + " }"; };
  const auto alternate = [](const std::string& e) {
    return "PerihelionEpochNonFinite {\n    eccentricity: " + e + ",\n}";
  };
  // One eccentricity with the two spellings expected for it: positional for the message,
  // diagnostic for both debug layouts.
  struct Form {
    double e;
    const char* positional;
    const char* diagnostic;
  };
  // The values sit on both sides of the switch to exponent form. 1.0 is inside the range, so only
  // the fraction differs (1 against 1.0). 1e20 is above 1e16 and 5e-5 below 1e-4, so the
  // diagnostic turns to exponents while the message spells out every zero. NaN and infinity read
  // the same in both forms, with the sign kept on -inf.
  const Form forms[] = {
      {1.0, "1", "1.0"},
      {1e20, "100000000000000000000", "1e20"},
      {5e-5, "0.00005", "5e-5"},
      {kNaN, "NaN", "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {1e-7, "0.0000001", "1e-7"},
  };
  std::vector<Case> cases;
  for (const Form& f : forms) {
    // The positional spelling doubles as the trace name. It points at a literal, so the pointer
    // stays valid when the vector grows and moves its cases.
    cases.push_back({f.positional, OdError::perihelion_epoch_non_finite(f.e), message(f.positional),
                     compact(f.diagnostic), alternate(f.diagnostic)});
  }
  expect_renderings(cases);
}

// Checks how the optional Gauss-Newton norm and the stop reason show up. An absent norm reads n/a
// in the message and None in the diagnostic; a present 0.00123 reads 1.23e-3 and Some(0.00123).
TEST(OdErrorRendering, NotConverged) {
  // The two tails surround the damped step in both messages. The wording matters to a reader: the
  // undamped norm is the one to hold against convergence_tol, the damped step is not.
  const std::string tail_qnorm = " (the quantity convergence_tol bounds), damped accepted step ";
  const std::string tail = " (NOT comparable to the tolerance)";
  // A stop reason without payload is a bare name, while damping exhaustion carries its μ: 1.600e32
  // in the message, 1.6e32 in the diagnostic. In the alternate layout that payload opens a level
  // of its own, so mu sits at eight spaces. The second row also pins zero in exponent form,
  // 0.00e0.
  expect_renderings({
      {"without a Gauss-Newton norm",
       OdError::not_converged(12, 0.5, StopReason(StopReason::Kind::MaxIterations), std::nullopt, std::nullopt),
       "did not converge after 12 iterations: iteration budget exhausted; undamped GN step qnorm n/a" + tail_qnorm +
           "5.00e-1" + tail,
       "NotConverged { iterations: 12, last_update_norm: 0.5, stop: MaxIterations, gn_step_qnorm: None, stalled: "
       "None }",
       "NotConverged {\n    iterations: 12,\n    last_update_norm: 0.5,\n    stop: MaxIterations,\n"
       "    gn_step_qnorm: None,\n    stalled: None,\n}"},
      {"with a Gauss-Newton norm and a payload stop",
       OdError::not_converged(3, 0.0, StopReason::damping_exhausted(1.6e32), 0.00123, std::nullopt),
       "did not converge after 3 iterations: damping exhausted (μ 1.600e32); undamped GN step qnorm 1.23e-3" +
           tail_qnorm + "0.00e0" + tail,
       "NotConverged { iterations: 3, last_update_norm: 0.0, stop: DampingExhausted { mu: 1.6e32 }, gn_step_qnorm: "
       "Some(0.00123), stalled: None }",
       "NotConverged {\n    iterations: 3,\n    last_update_norm: 0.0,\n    stop: DampingExhausted {\n"
       "        mu: 1.6e32,\n    },\n    gn_step_qnorm: Some(\n        0.00123,\n    ),\n    stalled: None,\n}"},
  });
}

// The message must read the same as for an error without a stalled fit; the record is reachable
// only through the diagnostic.
TEST(OdErrorRendering, NotConvergedCarriesItsStalledFitOnlyInTheDiagnostic) {
  // The expected diagnostics are assembled from this record's own debug() output, so the test pins
  // where the record is embedded and not how StalledFit lays itself out.
  StalledFit s;
  s.state = {trelline::Epoch::from_mjd_tdb(60000.0), 1.0, 0.0, 0.0, 0.0, 0.01, 0.0, Frame::ICRF, Origin::sun()};
  s.reduced_chi2 = 1.5;
  s.optical_reduced_chi2 = 1.25;
  // std::optional(s) copies the record, so s stays intact and can still supply the expected text
  // below.
  const OdError e =
      OdError::not_converged(7, 1e-3, StopReason::inner_trials_exhausted(30), std::nullopt, std::optional(s));
  // The last update of 1e-3 is written 1.00e-3 here but 0.001 in the diagnostic, since it lies
  // inside the range that is printed positionally.
  EXPECT_EQ(e.to_string(),
            "did not converge after 7 iterations: inner trials exhausted (30 trials); undamped GN step qnorm n/a (the "
            "quantity convergence_tol bounds), damped accepted step 1.00e-3 (NOT comparable to the tolerance)");
  EXPECT_EQ(e.debug(), "NotConverged { iterations: 7, last_update_norm: 0.001, stop: InnerTrialsExhausted { trials: 30 "
                       "}, gn_step_qnorm: None, stalled: Some(" + s.debug() + ") }");
  // The nested record keeps its own alternate layout, shifted by one level.
  std::string nested;
  // On its own the record starts at column zero. Inside NotConverged it sits two levels deep, in
  // the stalled field and then in Some(, so each line after a break moves right by 2 × 4 = 8
  // spaces. The first line has no break before it; its eight spaces are part of the expected
  // literal below.
  for (char c : s.debug(true)) {
    nested += c;
    if (c == '\n') nested += "        ";
  }
  // The comma after the nested record belongs to Some( and is not part of the record's own text,
  // which is why it is added here, outside the shifted string.
  EXPECT_EQ(e.debug(true), "NotConverged {\n    iterations: 7,\n    last_update_norm: 0.001,\n    stop: "
                           "InnerTrialsExhausted {\n        trials: 30,\n    },\n    gn_step_qnorm: None,\n"
                           "    stalled: Some(\n        " + nested + ",\n    ),\n}");
}

// Errors that hold other OdErrors: ladders through their rungs, arc truncation through its
// optional source. The nested message is inserted inline, and the nested diagnostic is indented to
// the depth at which it stands.
TEST(OdErrorRendering, NestedErrors) {
  // A ladder that serves as a rung of another ladder, so that rendering has to recurse through
  // to_string() and debug() more than once.
  const OdError inner = OdError::retry_ladder_exhausted("inner", {{"only", OdError::not_cartesian()}});
  const OdError outer =
      OdError::retry_ladder_exhausted("outer", {{"first", OdError::singular_normal_matrix()}, {"second", inner}});
  // Each ladder counts only its own rungs: the outer one says 2 tried although the inner one adds
  // a third failure. With no rungs the message ends after the count, and the list stays [] on one
  // line even in the alternate layout. For arc truncation, a missing source drops the whole
  // "(underlying failure: ...)" clause and leaves source: None in the diagnostic.
  expect_renderings({
      {"empty ladder", OdError::retry_ladder_exhausted("seed ladder", {}),
       "seed ladder: every retry rung failed (0 tried)", "RetryLadderExhausted { ladder: \"seed ladder\", rungs: [] }",
       "RetryLadderExhausted {\n    ladder: \"seed ladder\",\n    rungs: [],\n}"},
      {"ladder in a ladder", outer,
       "outer: every retry rung failed (2 tried); [first] normal matrix is singular; [second] inner: every retry "
       "rung failed (1 tried); [only] initial orbit must be Cartesian",
       "RetryLadderExhausted { ladder: \"outer\", rungs: [(\"first\", SingularNormalMatrix), (\"second\", "
       "RetryLadderExhausted { ladder: \"inner\", rungs: [(\"only\", NotCartesian)] })] }",
       "RetryLadderExhausted {\n"
       "    ladder: \"outer\",\n"
       "    rungs: [\n"
       "        (\n"
       "            \"first\",\n"
       "            SingularNormalMatrix,\n"
       "        ),\n"
       "        (\n"
       "            \"second\",\n"
       "            RetryLadderExhausted {\n"
       "                ladder: \"inner\",\n"
       "                rungs: [\n"
       "                    (\n"
       "                        \"only\",\n"
       "                        NotCartesian,\n"
       "                    ),\n"
       "                ],\n"
       "            },\n"
       "        ),\n"
       "    ],\n"
       "}"},
      {"arc truncation without source", OdError::arc_truncation_disabled(2, std::nullopt),
       "opposition group 2 could not be reconciled with the in-family fit and allow_arc_truncation is false — "
       "refusing to drop the sub-arc as OutsideArc",
       "ArcTruncationDisabled { group_index: 2, source: None }",
       "ArcTruncationDisabled {\n    group_index: 2,\n    source: None,\n}"},
      {"arc truncation with source",
       OdError::arc_truncation_disabled(4, OdError::no_observations_for_orbit("2024 AB")),
       "opposition group 4 could not be reconciled with the in-family fit and allow_arc_truncation is false — "
       "refusing to drop the sub-arc as OutsideArc (underlying failure: " + kOrbitIdMessage + ")",
       "ArcTruncationDisabled { group_index: 4, source: Some(NoObservationsForOrbit { orbit_id: \"2024 AB\" }) }",
       "ArcTruncationDisabled {\n    group_index: 4,\n    source: Some(\n        NoObservationsForOrbit {\n"
       "            orbit_id: \"2024 AB\",\n        },\n    ),\n}"},
  });
}

// Payload types from other components bring their own renderings, which must fit into the OdError
// layout. The rows also cover values that the message words differently from the diagnostic.
TEST(OdErrorRendering, ErrorsOfOtherComponents) {
  // Kept in a variable because the expected message appends rotation.to_string(): the wording
  // stays with CoordinateError, while its diagnostic form is spelled out in the row.
  const CoordinateError rotation = CoordinateError::unsupported_frame_rotation(Frame::ICRF, Frame::ITRF93);
  const PhotometryError photometry = PhotometryError::invalid_config("k must be > 0");
  // The reported-uncertainty rows show the component index turning into a column name: 0 becomes
  // rmsRA and 1 becomes rmsDec in the message, while the diagnostic keeps the index. A value of
  // -1.0 reads -1 in the message and -1.0 in the diagnostic. Without an observation identifier the
  // message leaves out the parentheses after the row number, and the diagnostic says None.
  expect_renderings({
      {"heliocentric required", OdError::perihelion_epoch_requires_heliocentric(Origin::asteroid(4).value()),
       "OutputEpoch::NearestPerihelion requires a heliocentric initial orbit; got origin Asteroid(4) — periapsis "
       "about the Sun is meaningless for this state",
       "PerihelionEpochRequiresHeliocentric { origin: Asteroid(4) }",
       "PerihelionEpochRequiresHeliocentric {\n    origin: Asteroid(\n        4,\n    ),\n}"},
      {"degenerate", OdError::degenerate_representation(Representation::Keplerian, rotation),
       "fitted orbit cannot be transformed to Keplerian (degenerate for this representation): " + rotation.to_string(),
       "DegenerateRepresentation { target: Keplerian, source: UnsupportedFrameRotation { from: ICRF, to: ITRF93 } }",
       "DegenerateRepresentation {\n    target: Keplerian,\n    source: UnsupportedFrameRotation {\n"
       "        from: ICRF,\n        to: ITRF93,\n    },\n}"},
      {"photometry", OdError::photometric_fit(photometry),
       "photometric fit failed: invalid photometry configuration: k must be > 0",
       "PhotometricFit(InvalidConfig { detail: \"k must be > 0\" })",
       "PhotometricFit(\n    InvalidConfig {\n        detail: \"k must be > 0\",\n    },\n)"},
      {"reported uncertainty",
       OdError::invalid_observation_uncertainty(ReportedSigmaError::non_positive(3, "obs7", 0, -1.0)),
       "invalid reported observation uncertainty: observation row 3 (obs7): reported rmsRA must be > 0, got -1 (a "
       "negative sigma would silently weight as |sigma| because sigma enters the weights squared; a zero sigma is an "
       "infinite weight)",
       "InvalidObservationUncertainty(NonPositiveReportedSigma { row: 3, obs_id: Some(\"obs7\"), component: 0, value: "
       "-1.0 })",
       "InvalidObservationUncertainty(\n    NonPositiveReportedSigma {\n        row: 3,\n        obs_id: Some(\n"
       "            \"obs7\",\n        ),\n        component: 0,\n        value: -1.0,\n    },\n)"},
      {"reported uncertainty without identifier",
       OdError::invalid_observation_uncertainty(
           ReportedSigmaError::non_finite(4, std::nullopt, 1, std::numeric_limits<double>::quiet_NaN())),
       "invalid reported observation uncertainty: observation row 4: reported rmsDec is non-finite (NaN)",
       "InvalidObservationUncertainty(NonFiniteReportedSigma { row: 4, obs_id: None, component: 1, value: NaN })",
       "InvalidObservationUncertainty(\n    NonFiniteReportedSigma {\n        row: 4,\n        obs_id: None,\n"
       "        component: 1,\n        value: NaN,\n    },\n)"},
  });
}

// Errors of other components nest at any depth and follow the form of the
// enclosing rendering all the way down.
TEST(OdErrorRendering, DeeplyNestedErrorsOfOtherComponents) {
  // Three payloads deep: a batch element wraps a missing-SPK error, which in turn holds an origin
  // with a payload. Asteroid(433) therefore has to open at the fourth level of the alternate
  // layout, with its number at sixteen spaces.
  const CoordinateError element =
      CoordinateError::element(2, CoordinateError::missing_spk(Origin::sun(), Origin::asteroid(433).value()));
  // One list with a single entry and one with two, so both the separator of the compact form and
  // the line per entry of the alternate form are exercised.
  const PhotometryError bands = PhotometryError::unknown_band({"Q"}, {"o1", "o2"});
  // The observatory code is rendered as its character codes, F = 70, 5 = 53 and 1 = 49, in the
  // user message as well as in the diagnostic. The alternate form gives each number a line of its
  // own inside the brackets.
  expect_renderings({
      {"observatory origin", OdError::perihelion_epoch_requires_heliocentric(Origin::observatory("F51").value()),
       "OutputEpoch::NearestPerihelion requires a heliocentric initial orbit; got origin Observatory([70, 53, 49]) — "
       "periapsis about the Sun is meaningless for this state",
       "PerihelionEpochRequiresHeliocentric { origin: Observatory([70, 53, 49]) }",
       "PerihelionEpochRequiresHeliocentric {\n    origin: Observatory(\n        [\n            70,\n"
       "            53,\n            49,\n        ],\n    ),\n}"},
      {"batch element", OdError::degenerate_representation(Representation::Cometary, element),
       "fitted orbit cannot be transformed to Cometary (degenerate for this representation): " + element.to_string(),
       "DegenerateRepresentation { target: Cometary, source: Element { index: 2, source: MissingSPK { from: Sun, to: "
       "Asteroid(433) } } }",
       "DegenerateRepresentation {\n"
       "    target: Cometary,\n"
       "    source: Element {\n"
       "        index: 2,\n"
       "        source: MissingSPK {\n"
       "            from: Sun,\n"
       "            to: Asteroid(\n"
       "                433,\n"
       "            ),\n"
       "        },\n"
       "    },\n"
       "}"},
      {"photometry lists", OdError::photometric_fit(bands), "photometric fit failed: " + bands.to_string(),
       "PhotometricFit(UnknownBand { bands: [\"Q\"], obs_ids: [\"o1\", \"o2\"] })",
       "PhotometricFit(\n"
       "    UnknownBand {\n"
       "        bands: [\n"
       "            \"Q\",\n"
       "        ],\n"
       "        obs_ids: [\n"
       "            \"o1\",\n"
       "            \"o2\",\n"
       "        ],\n"
       "    },\n"
       ")"},
  });
}

// One of each variant, in declared order: the tags run 0 to 36, every message
// is one non-empty line that never shows a raw placeholder, and both
// diagnostic forms start with the variant's name.
TEST(OdErrorRendering, EveryVariantInDeclaredOrder) {
  // Pairs an error with the variant name that both of its diagnostic forms must begin with.
  struct Named {
    const char* name;
    OdError error;
  };
  // The position of a row is the tag it is checked against, so the order must follow Kind exactly.
  // A new variant needs its row at the matching place, or the rows after it fail.
  const std::vector<Named> all = {
      {"NotCartesian", OdError::not_cartesian()},
      {"NoCovarianceOnOrbit", OdError::no_covariance_on_orbit()},
      {"NotSingleOrbit", OdError::not_single_orbit()},
      {"EphemerisGeneration", OdError::ephemeris_generation("x")},
      {"SingularNormalMatrix", OdError::singular_normal_matrix()},
      {"NoValidObservations", OdError::no_valid_observations()},
      {"NoObservationsForOrbit", OdError::no_observations_for_orbit("x")},
      {"NotConverged", OdError::not_converged(1, 1.0, StopReason(), std::nullopt, std::nullopt)},
      {"RetryLadderExhausted", OdError::retry_ladder_exhausted("x", {})},
      {"NonFiniteTrialCosts", OdError::non_finite_trial_costs(1)},
      {"NonFiniteEvaluation", OdError::non_finite_evaluation("iteration 0: Cost")},
      {"PerihelionEpochRequiresHeliocentric", OdError::perihelion_epoch_requires_heliocentric(Origin::earth())},
      {"PerihelionEpochNonFinite", OdError::perihelion_epoch_non_finite(1.0)},
      {"SolverContractViolation", OdError::solver_contract_violation("x")},
      {"InvalidSolverConfig", OdError::invalid_solver_config("MaxIterationsZero")},
      {"RetiredSolverKnob", OdError::retired_solver_knob("use_span_grouping", "x")},
      {"PriorConstruction", OdError::prior_construction("x")},
      {"ThrustParamsMissing", OdError::thrust_params_missing()},
      {"ThrustPriorMismatch", OdError::thrust_prior_mismatch(1, 0)},
      {"ConsiderPriorUnavailable", OdError::consider_prior_unavailable("A1")},
      {"ManeuverNotBracketed", OdError::maneuver_not_bracketed(0, 1.0, 2.0)},
      {"NonGravDTMissing", OdError::non_grav_dt_missing()},
      {"DTPriorMissing", OdError::dt_prior_missing()},
      {"UnsupportedSolvedWidth", OdError::unsupported_solved_width(18)},
      {"SRPParamsMissing", OdError::srp_params_missing()},
      {"AMRATPriorMissing", OdError::amrat_prior_missing()},
      {"AMRATNotPhysical", OdError::amrat_not_physical(0.0)},
      {"ArcTruncationDisabled", OdError::arc_truncation_disabled(0, std::nullopt)},
      {"InvalidObservationUncertainty", OdError::invalid_observation_uncertainty(ReportedSigmaError::non_positive(0, std::nullopt, 0, 0.0))},
      {"ObservationConversion", OdError::observation_conversion("x")},
      {"ObserverConstruction", OdError::observer_construction("x")},
      {"EarthOrientationCoverageIncomplete", OdError::earth_orientation_coverage_incomplete("x", "y")},
      {"PathologicalIOD", OdError::pathological_iod(1.0, 101.0, OdError::kEccentricityReason)},
      {"PropagationOutOfCoverage", OdError::propagation_out_of_coverage(1.0, "x")},
      {"UnsupportedOutputRepresentation", OdError::unsupported_output_representation(Representation::Cartesian)},
      {"DegenerateRepresentation",
       OdError::degenerate_representation(Representation::Cometary,
                                          CoordinateError::extended_covariance_without_state())},
      {"PhotometricFit", OdError::photometric_fit(PhotometryError::no_photometric_observations(0))},
  };
  // PhotometricFit has the value 36, so 37 rows are required. A fatal assertion suits this,
  // because with a row missing each later index would be off by one and the loop would report a
  // string of misleading mismatches. The check relies on PhotometricFit being the last Kind; a
  // variant declared after it has to be named here instead.
  ASSERT_EQ(static_cast<int>(Kind::PhotometricFit) + 1, static_cast<int>(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const OdError& e = all[i].error;
    SCOPED_TRACE(all[i].name);
    // The numeric tag is part of the interface, so it is compared as a number; renumbering Kind
    // fails here even if all the texts stay the same.
    EXPECT_EQ(static_cast<std::size_t>(e.kind()), i);
    const std::string m = e.to_string();
    EXPECT_FALSE(m.empty());
    // Holds because the payloads in this table contain no line break. Messages pass text through
    // unescaped, so an error built from a multi-line string does give a multi-line message.
    EXPECT_EQ(m.find('\n'), std::string::npos);
    // A literal {} in the output would mean that a format placeholder was left unfilled.
    EXPECT_EQ(m.find("{}"), std::string::npos);
    EXPECT_EQ(e.debug().find('\n'), std::string::npos);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // text starts with the name and anything else gives npos. What follows the name is left to the
    // tables above.
    EXPECT_EQ(e.debug().rfind(all[i].name, 0), 0u);
    EXPECT_EQ(e.debug(true).rfind(all[i].name, 0), 0u);
  }
}

// The nested source lives in a separate allocation, so this checks that copying an error copies
// that allocation too and does not share it.
TEST(OdErrorRendering, CopiesAreDeepAndIndependent) {
  OdError original = OdError::arc_truncation_disabled(1, OdError::ephemeris_generation("kept"));
  const OdError copy = original;
  // Replacing the original drops its source. If the copy still depended on it, the checks below
  // would no longer find the text "kept".
  original = OdError::not_cartesian();
  // Fatal, because the next line dereferences the pointer.
  ASSERT_NE(copy.source(), nullptr);
  EXPECT_EQ(copy.source()->text(), "kept");
  EXPECT_EQ(copy.debug(), "ArcTruncationDisabled { group_index: 1, source: Some(EphemerisGeneration(\"kept\")) }");
}

// --- classification of propagation failures ------------------------------------------

TEST(FromPropagationMessage, Classification) {
  // One message with its expected class. The epoch is read only when out_of_coverage is true; in
  // the other rows it is ignored.
  struct Row {
    const char* name;
    std::string message;
    bool out_of_coverage;
    double epoch;
  };
  // Both coverage wording and a parsable epoch are needed; missing either gives
  // EphemerisGeneration. With two markers the later one wins, so 60123.25 is passed over for
  // 60100.0. The number runs up to the next white space, Unicode spaces included, and the whole
  // token must be a decimal number: "60001.0;" keeps its semicolon and is rejected, while "-5.5e1"
  // parses to -55. "inf" is refused even though the standard conversion functions would accept it.
  const Row rows[] = {
      {"coverage wording without a marker", "No SPK segment covers epoch 60000.5 for body 399", false, 0.0},
      {"the last marker counts", "out of coverage at MJD TDB 60123.25; retried at MJD TDB 60100.0", true, 60100.0},
      {"letters after the marker", "out of coverage at MJD TDB soon", false, 0.0},
      {"message ends at the marker", "No SPK segment covers epoch MJD TDB ", false, 0.0},
      {"token ends at a tab", "out of coverage MJD TDB 60001.0\tfor target 3", true, 60001.0},
      {"token ends at a no-break space", "out of coverage MJD TDB 60001.5\u00a0(Earth)", true, 60001.5},
      {"token ends at an em space", "out of coverage MJD TDB 60002.5\u2003(Earth)", true, 60002.5},
      {"token ends at a line break", "out of coverage MJD TDB 60003.0\ncaused by", true, 60003.0},
      {"wording is case-sensitive", "Out Of Coverage at MJD TDB 60001.0", false, 0.0},
      {"marker without coverage wording", "integration failed at MJD TDB 60001.0", false, 0.0},
      {"signed exponent", "out of coverage at MJD TDB -5.5e1", true, -55.0},
      {"trailing punctuation spoils the number", "out of coverage at MJD TDB 60001.0;", false, 0.0},
      {"words for non-finite values are no epoch", "out of coverage at MJD TDB inf", false, 0.0},
      {"prefixed output-epoch failure",
       "output epoch propagation: No SPK segment covers epoch MJD TDB 60200.5 (target 3, center 0)", true, 60200.5},
      {"empty message", "", false, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The factory takes its string by value, so r.message is copied and remains available for the
    // comparison at the end of the loop.
    const OdError e = OdError::from_propagation_message(r.message);
    if (r.out_of_coverage) {
      // Fatal, since value() means an epoch only for this kind. A failure here ends the whole
      // test, so later rows go unchecked until it is resolved.
      ASSERT_EQ(e.kind(), Kind::PropagationOutOfCoverage);
      // Exact comparison is fine: each expected epoch is a whole number or ends in .5, which a
      // double holds without rounding.
      EXPECT_EQ(e.value(), r.epoch);
    } else {
      ASSERT_EQ(e.kind(), Kind::EphemerisGeneration);
    }
    // Either way the whole message travels on unchanged.
    EXPECT_EQ(e.text(), r.message);
  }
}

}}  // namespace
}  // namespace morvek
