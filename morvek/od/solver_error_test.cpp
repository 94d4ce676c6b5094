/*
 * Checks the solver's failure records from two sides: the exact text debug() gives for each kind
 * of defect and error, and the public OdError that from_solver_error makes of each SolverError.
 * The rendering tests feed tables of actual and wanted strings to one shared loop, and the
 * conversion test runs a table of errors with their expected kind and message. The remaining tests
 * follow errors that pass through the conversion whole, and read payloads back through the
 * accessors. Several public messages embed debug text, so a change to the rendering shows up in
 * both groups.
 */
#include "morvek/od/solver_error.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// NaN is unequal even to itself, so a record holding it would not equal its own copy; it is
// checked through its rendered text instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both strings are built while the table is initialised, so every debug() call of a table has run
// before its first comparison.
struct Rendered {
  std::string got;
  std::string want;
};

// EXPECT_EQ does not leave the loop, so one wrong rendering does not hide the cases after it.
void expect_all(const std::vector<Rendered>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The trace lives for one pass of the loop, so a failure carries the wanted text of its own
    // case only.
    SCOPED_TRACE(cases[i].want);
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Every settings defect, with the number forms of the debug rule: integral
// values keep ".0", large and tiny magnitudes switch to exponent form, and
// non-finite values print as words.
TEST(SolverErrorDebug, SettingsDefects) {
  // The small-number switch lies between two of these cases: 0.0001 stays plain while -1.5e-5
  // takes an exponent. An exponent form needs no fractional part and no plus sign, so 1e33 is
  // complete as it stands.
  expect_all({
      {LmConfigError::max_iterations_zero().debug(), "MaxIterationsZero"},
      {LmConfigError::max_inner_trials_zero().debug(), "MaxInnerTrialsZero"},
      {LmConfigError::tau_not_positive(0.0).debug(), "TauNotPositive { value: 0.0 }"},
      {LmConfigError::tau_not_positive(kNaN).debug(), "TauNotPositive { value: NaN }"},
      {LmConfigError::mu_max_not_positive(-kInf).debug(), "MuMaxNotPositive { value: -inf }"},
      {LmConfigError::tau_exceeds_mu_max(1e33, 1e32).debug(), "TauExceedsMuMax { tau: 1e33, mu_max: 1e32 }"},
      {LmConfigError::min_relative_decrease_negative(-1.5e-5).debug(),
       "MinRelativeDecreaseNegative { value: -1.5e-5 }"},
      {LmConfigError::gtol_negative(-1.0).debug(), "GtolNegative { value: -1.0 }"},
      {LmConfigError::qtol_negative(kInf).debug(), "QtolNegative { value: inf }"},
      {LmConfigError::xtol_negative(-0.25).debug(), "XtolNegative { value: -0.25 }"},
      {LmConfigError::ftol_negative(-2e16).debug(), "FtolNegative { value: -2e16 }"},
      {LmConfigError::max_consecutive_invalid_zero().debug(), "MaxConsecutiveInvalidZero"},
      {LmConfigError::avmax_not_positive(0.0001).debug(), "AvmaxNotPositive { value: 0.0001 }"},
  });
  // The tags are part of the interface.
  EXPECT_EQ(static_cast<int>(LmConfigError::avmax_not_positive(1).kind()), 11);
  // The factories store the tag and the numbers without testing them, which is why
  // avmax_not_positive(1) is accepted above although 1 is positive. Only the tag matters in these
  // two checks.
  EXPECT_EQ(static_cast<int>(LmConfigError::tau_exceeds_mu_max(1, 0).kind()), 4);
}

// These three records keep a row in the same field as an index, and the kind decides which name is
// printed: residual(11) gives "index: 11", jacobian_entry(3, 7) gives "row: 3, col: 7".
TEST(SolverErrorDebug, PriorSystemAndEvaluationDefects) {
  // PriorDefect and NormalEquationError both print NegativeDiagonal with the same fields, so that
  // text alone does not tell which type it came from; the surrounding InvalidPrior or
  // InvalidSystem does.
  expect_all({
      {PriorDefect::non_finite_mean(4).debug(), "NonFiniteMean { index: 4 }"},
      {PriorDefect::non_finite_covariance_inv(2, 16).debug(), "NonFiniteCovarianceInv { row: 2, col: 16 }"},
      {PriorDefect::negative_diagonal(3, -0.5).debug(), "NegativeDiagonal { index: 3, value: -0.5 }"},
      {NormalEquationError::non_finite_cost().debug(), "NonFiniteCost"},
      {NormalEquationError::non_finite_normal(1, 0).debug(), "NonFiniteNormal { row: 1, col: 0 }"},
      {NormalEquationError::non_finite_rhs(9).debug(), "NonFiniteRhs { index: 9 }"},
      {NormalEquationError::negative_cost(-3.0).debug(), "NegativeCost { value: -3.0 }"},
      {NormalEquationError::negative_diagonal(5, -1e-20).debug(), "NegativeDiagonal { index: 5, value: -1e-20 }"},
      {EvaluationDefect::cost().debug(), "Cost"},
      {EvaluationDefect::negative_cost(-7.25).debug(), "NegativeCost { value: -7.25 }"},
      {EvaluationDefect::residual(11).debug(), "Residual { index: 11 }"},
      {EvaluationDefect::jacobian_entry(3, 7).debug(), "JacobianEntry { row: 3, col: 7 }"},
  });
}

// Payloads are printed in their own debug form inside the outer record. InitialEvaluationFailed
// has an unnamed payload and so uses parentheses, an optional source prints as Some(...) or None,
// and vector elements follow the rule for doubles, so 1e-7 keeps its exponent inside best_x.
TEST(SolverErrorDebug, EveryVariant) {
  // InvalidConfig, InvalidPrior and InitialEvaluationFailed take no iteration and must print none,
  // whereas an iteration of 0 is a real value for the others and is printed.
  expect_all({
      {SolverError::invalid_config(LmConfigError::max_iterations_zero()).debug(),
       "InvalidConfig { defect: MaxIterationsZero }"},
      {SolverError::invalid_prior(PriorDefect::non_finite_mean(0)).debug(),
       "InvalidPrior { defect: NonFiniteMean { index: 0 } }"},
      {SolverError::invalid_system(2, NormalEquationError::non_finite_rhs(1)).debug(),
       "InvalidSystem { iteration: 2, defect: NonFiniteRhs { index: 1 } }"},
      {SolverError::empty_residuals(0).debug(), "EmptyResiduals { iteration: 0 }"},
      {SolverError::dimension_mismatch(0, 10, 12).debug(),
       "DimensionMismatch { iteration: 0, residuals: 10, jacobian: 12 }"},
      {SolverError::zero_damping_diagonal(0).debug(), "ZeroDampingDiagonal { iteration: 0 }"},
      {SolverError::initial_evaluation_failed(OdError::singular_normal_matrix()).debug(),
       "InitialEvaluationFailed(SingularNormalMatrix)"},
      {SolverError::model_refresh_failed(3, OdError::no_valid_observations()).debug(),
       "ModelRefreshFailed { iteration: 3, source: NoValidObservations }"},
      {SolverError::inexact_assembly_persisted(4).debug(), "InexactAssemblyPersisted { iteration: 4 }"},
      {SolverError::invalid_evaluation(1, EvaluationDefect::jacobian_entry(3, 7)).debug(),
       "InvalidEvaluation { iteration: 1, defect: JacobianEntry { row: 3, col: 7 } }"},
      {SolverError::square_root_system_unavailable(6).debug(), "SquareRootSystemUnavailable { iteration: 6 }"},
      {SolverError::persistent_invalid_trials(2, 5, OdError::non_finite_trial_costs(1), {0.0, -1.5, 1e-7}, 12.5)
           .debug(),
       "PersistentInvalidTrials { iteration: 2, consecutive: 5, last_source: Some(NonFiniteTrialCosts { "
       "consecutive: 1 }), best_x: [0.0, -1.5, 1e-7], best_cost: 12.5 }"},
      {SolverError::persistent_invalid_trials(7, 5, std::nullopt, {}, kInf).debug(),
       "PersistentInvalidTrials { iteration: 7, consecutive: 5, last_source: None, best_x: [], best_cost: inf }"},
  });
}

// The multi-line form indents nested records by their depth.
TEST(SolverErrorDebug, AlternateForm) {
  // Each level adds four spaces, every field ends in a comma, the last included, and a closing
  // brace returns to its parent's indent: `defect` stands at four spaces and `tau` at eight. Names
  // without payload, such as MaxIterationsZero and None, look the same in both forms.
  expect_all({
      {SolverError::invalid_config(LmConfigError::tau_exceeds_mu_max(1e33, 1e32)).debug(true),
       "InvalidConfig {\n    defect: TauExceedsMuMax {\n        tau: 1e33,\n        mu_max: 1e32,\n    },\n}"},
      {SolverError::dimension_mismatch(0, 10, 12).debug(true),
       "DimensionMismatch {\n    iteration: 0,\n    residuals: 10,\n    jacobian: 12,\n}"},
      {SolverError::initial_evaluation_failed(OdError::no_valid_observations()).debug(true),
       "InitialEvaluationFailed(\n    NoValidObservations,\n)"},
      {SolverError::persistent_invalid_trials(1, 5, std::nullopt, {1.0, 2.0}, 3.0).debug(true),
       "PersistentInvalidTrials {\n    iteration: 1,\n    consecutive: 5,\n    last_source: None,\n    best_x: [\n"
       "        1.0,\n        2.0,\n    ],\n    best_cost: 3.0,\n}"},
      {LmConfigError::max_iterations_zero().debug(true), "MaxIterationsZero"},
      {PriorDefect::negative_diagonal(3, -0.5).debug(true), "NegativeDiagonal {\n    index: 3,\n    value: -0.5,\n}"},
  });
}

// --- the public form ----------------------------------------------------------------

using OK = OdError::Kind;

// `error` is left non-const so that the loop can move it into the conversion; `name` points to a
// string literal and owns nothing.
struct Mapping {
  const char* name;
  SolverError error;
  OK kind;
  std::string message;
};

TEST(FromSolverError, EveryVariant) {
  const OdError coverage = OdError::from_propagation_message(
      "No SPK segment covers epoch MJD TDB 60100.5 for body 399");
  // An assertion, because the refresh case below depends on this kind: a source of another kind
  // would turn into a contract violation there.
  ASSERT_EQ(coverage.kind(), OK::PropagationOutOfCoverage);
  // The expected text is the source's own message, so the refresh must add nothing to it, not even
  // its iteration.
  const std::string coverage_message = coverage.to_string();

  std::vector<Mapping> cases;
  cases.push_back({"settings", SolverError::invalid_config(LmConfigError::tau_exceeds_mu_max(1e33, 1e32)),
                   OK::InvalidSolverConfig,
                   "invalid solver configuration: TauExceedsMuMax { tau: 1e33, mu_max: 1e32 }"});
  cases.push_back({"settings without payload", SolverError::invalid_config(LmConfigError::max_iterations_zero()),
                   OK::InvalidSolverConfig, "invalid solver configuration: MaxIterationsZero"});
  cases.push_back({"prior", SolverError::invalid_prior(PriorDefect::negative_diagonal(3, -0.5)),
                   OK::PriorConstruction, "prior construction failed: NegativeDiagonal { index: 3, value: -0.5 }"});
  cases.push_back({"empty residuals", SolverError::empty_residuals(0), OK::NoValidObservations,
                   "no observations with valid Jacobians and STMs"});
  // Same kind and message as empty residuals: the public error no longer tells the two apart.
  cases.push_back({"zero damping", SolverError::zero_damping_diagonal(0), OK::NoValidObservations,
                   "no observations with valid Jacobians and STMs"});
  cases.push_back({"initial evaluation", SolverError::initial_evaluation_failed(OdError::ephemeris_generation("x")),
                   OK::EphemerisGeneration, "ephemeris generation failed: x"});
  cases.push_back({"refresh out of coverage", SolverError::model_refresh_failed(4, coverage),
                   OK::PropagationOutOfCoverage, coverage_message});
  // The kind that passed through from the initial evaluation is wrapped here. After a refresh, the
  // out-of-coverage source above is handed on, while this one becomes a contract violation that
  // quotes the whole solver error.
  cases.push_back({"refresh, other source", SolverError::model_refresh_failed(4, OdError::ephemeris_generation("y")),
                   OK::SolverContractViolation,
                   "solver contract violation (internal bug): ModelRefreshFailed { iteration: 4, source: "
                   "EphemerisGeneration(\"y\") }"});
  cases.push_back({"evaluation at the start", SolverError::invalid_evaluation(0, EvaluationDefect::cost()),
                   OK::NonFiniteEvaluation, "non-finite initial evaluation: iteration 0: Cost"});
  // The message wording is the same as at the start; only the iteration, 3 instead of 0, shows
  // where the evaluation failed.
  cases.push_back({"evaluation at a refresh", SolverError::invalid_evaluation(3, EvaluationDefect::residual(8)),
                   OK::NonFiniteEvaluation, "non-finite initial evaluation: iteration 3: Residual { index: 8 }"});
  // With no source to hand on, the count of 5 forms the message; the iteration, best_x and
  // best_cost do not appear in it.
  cases.push_back({"trials without source", SolverError::persistent_invalid_trials(2, 5, std::nullopt, {0.0}, 1.0),
                   OK::NonFiniteTrialCosts,
                   "5 consecutive invalid trial evaluations (non-finite or inconsistent costs)"});
  // A source takes precedence: it becomes the public error and the count of 5 is dropped.
  cases.push_back({"trials with source",
                   SolverError::persistent_invalid_trials(2, 5, OdError::no_valid_observations(), {0.0}, 1.0),
                   OK::NoValidObservations, "no observations with valid Jacobians and STMs"});
  cases.push_back({"invalid system", SolverError::invalid_system(2, NormalEquationError::negative_cost(-1.0)),
                   OK::SolverContractViolation,
                   "solver contract violation (internal bug): InvalidSystem { iteration: 2, defect: NegativeCost { "
                   "value: -1.0 } }"});
  cases.push_back({"dimension mismatch", SolverError::dimension_mismatch(0, 10, 12), OK::SolverContractViolation,
                   "solver contract violation (internal bug): DimensionMismatch { iteration: 0, residuals: 10, "
                   "jacobian: 12 }"});
  cases.push_back({"inexact assembly", SolverError::inexact_assembly_persisted(9), OK::SolverContractViolation,
                   "solver contract violation (internal bug): InexactAssemblyPersisted { iteration: 9 }"});
  cases.push_back({"no square-root system", SolverError::square_root_system_unavailable(1),
                   OK::SolverContractViolation,
                   "solver contract violation (internal bug): SquareRootSystemUnavailable { iteration: 1 }"});

  for (Mapping& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is given up here, so c.error must not be read afterwards; the checks use only the
    // expected kind and message.
    const OdError e = OdError::from_solver_error(std::move(c.error));
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.message);
  }
}

// Errors that pass through come back whole, nested payloads included.
TEST(FromSolverError, PassedThroughErrorsKeepEveryField) {
  // An error inside an error: comparing debug text also covers the inner epoch and detail, which
  // comparing kinds would miss.
  const OdError nested = OdError::arc_truncation_disabled(2, OdError::propagation_out_of_coverage(60001.0, "d"));
  EXPECT_EQ(OdError::from_solver_error(SolverError::initial_evaluation_failed(nested)).debug(), nested.debug());

  const OdError coverage = OdError::propagation_out_of_coverage(60123.25, "out of coverage at MJD TDB 60123.25");
  const OdError refreshed = OdError::from_solver_error(SolverError::model_refresh_failed(7, coverage));
  EXPECT_EQ(refreshed.debug(), coverage.debug());
  // 60123.25 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(refreshed.value(), 60123.25);

  const OdError last = OdError::from_solver_error(
      SolverError::persistent_invalid_trials(3, 5, nested, {1.0, 2.0, 3.0}, 4.0));
  EXPECT_EQ(last.debug(), nested.debug());
  // Stops the test before the next line would dereference a null source.
  ASSERT_NE(last.source(), nullptr);
  EXPECT_EQ(last.source()->kind(), OK::PropagationOutOfCoverage);

  // A coverage failure whose epoch could not be read stays an ephemeris
  // failure and is not passed through a refresh.
  const OdError unclassified = OdError::from_propagation_message("No SPK segment covers epoch (no marker)");
  ASSERT_EQ(unclassified.kind(), OK::EphemerisGeneration);
  const OdError violation = OdError::from_solver_error(SolverError::model_refresh_failed(1, unclassified));
  EXPECT_EQ(violation.kind(), OK::SolverContractViolation);
  // rfind from position 0 can match only at the start, so a result of 0 means the text has this
  // prefix. text() begins directly with the debug form, without the "solver contract violation"
  // words of to_string().
  EXPECT_EQ(violation.text().rfind("ModelRefreshFailed { iteration: ", 0), 0u);
}

// Every accessor can be called on any variant, so callers need kind() or a null check to know
// which payload is present.
TEST(SolverErrorAccessors, CarryTheirPayloads) {
  const SolverError e = SolverError::persistent_invalid_trials(3, 5, OdError::no_valid_observations(), {1.0, 2.0}, 4.5);
  EXPECT_EQ(e.kind(), SolverError::Kind::PersistentInvalidTrials);
  EXPECT_EQ(static_cast<int>(e.kind()), 11);
  EXPECT_EQ(e.iteration(), 3u);
  EXPECT_EQ(e.consecutive(), 5u);
  ASSERT_NE(e.od_error(), nullptr);
  EXPECT_EQ(e.od_error()->kind(), OK::NoValidObservations);
  // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(e.best_x(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(e.best_cost(), 4.5);
  EXPECT_EQ(e.config_defect(), nullptr);

  const SolverError d = SolverError::dimension_mismatch(2, 10, 12);
  EXPECT_EQ(d.residuals(), 10u);
  EXPECT_EQ(d.jacobian(), 12u);
  EXPECT_EQ(d.od_error(), nullptr);
  const SolverError v = SolverError::invalid_evaluation(1, EvaluationDefect::negative_cost(-2.0));
  ASSERT_NE(v.evaluation_defect(), nullptr);
  // The defaulted comparison covers kind, index, column and value, so the unused index and column
  // must match too.
  EXPECT_EQ(*v.evaluation_defect(), EvaluationDefect::negative_cost(-2.0));
}

}}  // namespace
}  // namespace morvek
