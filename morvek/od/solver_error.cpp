/*
 * Builds, prints and translates the failures of the least-squares solver. Each SolverError factory
 * sets a kind and fills just the payload that kind uses, and debug() switches on the kind to
 * render that payload, nesting the text of the smaller defect types. OdError::from_solver_error
 * finally maps the internal error onto the public one, sometimes handing back a stored OdError
 * unchanged. Kind and payload must stay in step, because the readers dereference the optional
 * payloads by kind, mostly without checking them.
 */
#include "morvek/od/solver_error.hpp"

#include <utility>

#include "trelline/text/format.hpp"

namespace morvek {

using trelline::text::DebugStruct;
using trelline::text::format;

std::string LmConfigError::debug(bool alternate) const {
  // Shared form for the kinds that report the offending number. The kinds named for a zero count
  // print their name alone, as the name already tells the value.
  const auto valued = [&](std::string_view name) { return DebugStruct(name, alternate).field("value", value_).finish(); };
  switch (kind_) {
    case Kind::MaxIterationsZero: return "MaxIterationsZero";
    case Kind::MaxInnerTrialsZero: return "MaxInnerTrialsZero";
    case Kind::TauNotPositive: return valued("TauNotPositive");
    case Kind::MuMaxNotPositive: return valued("MuMaxNotPositive");
    case Kind::TauExceedsMuMax:
      // The one kind with two numbers: value_ holds tau here, and the limit it exceeds sits in
      // mu_max_.
      return DebugStruct("TauExceedsMuMax", alternate).field("tau", value_).field("mu_max", mu_max_).finish();
    case Kind::MinRelativeDecreaseNegative: return valued("MinRelativeDecreaseNegative");
    case Kind::GtolNegative: return valued("GtolNegative");
    case Kind::QtolNegative: return valued("QtolNegative");
    case Kind::XtolNegative: return valued("XtolNegative");
    case Kind::FtolNegative: return valued("FtolNegative");
    case Kind::MaxConsecutiveInvalidZero: return "MaxConsecutiveInvalidZero";
    case Kind::AvmaxNotPositive: return valued("AvmaxNotPositive");
  }
  // Reached only if kind_ matches no case above. Without a return here, control would run off the
  // end of a non-void function, which is undefined behaviour; the other debug() functions end the
  // same way.
  return "MaxIterationsZero";
}

std::string PriorDefect::debug(bool alternate) const {
  switch (kind_) {
    case Kind::NonFiniteMean: return DebugStruct("NonFiniteMean", alternate).field("index", index_).finish();
    case Kind::NonFiniteCovarianceInv:
      // index_ serves as the row for matrix entries and as the plain position for vector entries,
      // so a single field covers both shapes.
      return DebugStruct("NonFiniteCovarianceInv", alternate).field("row", index_).field("col", col_).finish();
    case Kind::NegativeDiagonal:
      return DebugStruct("NegativeDiagonal", alternate).field("index", index_).field("value", value_).finish();
  }
  return "NonFiniteMean";
}

std::string NormalEquationError::debug(bool alternate) const {
  switch (kind_) {
    // A non-finite cost is printed without its value, while a negative one below carries the
    // number.
    case Kind::NonFiniteCost: return "NonFiniteCost";
    case Kind::NonFiniteNormal:
      return DebugStruct("NonFiniteNormal", alternate).field("row", index_).field("col", col_).finish();
    case Kind::NonFiniteRhs: return DebugStruct("NonFiniteRhs", alternate).field("index", index_).finish();
    case Kind::NegativeCost: return DebugStruct("NegativeCost", alternate).field("value", value_).finish();
    case Kind::NegativeDiagonal:
      return DebugStruct("NegativeDiagonal", alternate).field("index", index_).field("value", value_).finish();
  }
  return "NonFiniteCost";
}

std::string EvaluationDefect::debug(bool alternate) const {
  switch (kind_) {
    case Kind::Cost: return "Cost";
    case Kind::NegativeCost: return DebugStruct("NegativeCost", alternate).field("value", value_).finish();
    case Kind::Residual: return DebugStruct("Residual", alternate).field("index", index_).finish();
    case Kind::JacobianEntry:
      return DebugStruct("JacobianEntry", alternate).field("row", index_).field("col", col_).finish();
  }
  return "Cost";
}

// --- SolverError ----------------------------------------------------------------------

SolverError SolverError::invalid_config(LmConfigError defect) {
  SolverError e(Kind::InvalidConfig);
  e.config_ = defect;
  return e;
}

SolverError SolverError::invalid_prior(PriorDefect defect) {
  SolverError e(Kind::InvalidPrior);
  e.prior_ = defect;
  return e;
}

SolverError SolverError::invalid_system(std::uint64_t iteration, NormalEquationError defect) {
  // The iteration is stored beside the defect because NormalEquationError itself does not say when
  // it arose.
  SolverError e(Kind::InvalidSystem);
  e.iteration_ = iteration;
  e.system_ = defect;
  return e;
}

SolverError SolverError::empty_residuals(std::uint64_t iteration) {
  SolverError e(Kind::EmptyResiduals);
  e.iteration_ = iteration;
  return e;
}

SolverError SolverError::dimension_mismatch(std::uint64_t iteration, std::uint64_t residuals, std::uint64_t jacobian) {
  SolverError e(Kind::DimensionMismatch);
  e.iteration_ = iteration;
  e.residuals_ = residuals;
  e.jacobian_ = jacobian;
  return e;
}

SolverError SolverError::zero_damping_diagonal(std::uint64_t iteration) {
  SolverError e(Kind::ZeroDampingDiagonal);
  e.iteration_ = iteration;
  return e;
}

SolverError SolverError::initial_evaluation_failed(OdError error) {
  // No iteration is recorded, as this failure belongs to the starting point; debug() accordingly
  // prints the wrapped error alone, without an iteration field.
  SolverError e(Kind::InitialEvaluationFailed);
  e.od_error_.emplace(std::move(error));
  return e;
}

SolverError SolverError::model_refresh_failed(std::uint64_t iteration, OdError source) {
  SolverError e(Kind::ModelRefreshFailed);
  e.iteration_ = iteration;
  // The source is kept whole rather than as text, since from_solver_error later inspects its kind
  // and may return it as it is.
  e.od_error_.emplace(std::move(source));
  return e;
}

SolverError SolverError::inexact_assembly_persisted(std::uint64_t iteration) {
  SolverError e(Kind::InexactAssemblyPersisted);
  e.iteration_ = iteration;
  return e;
}

SolverError SolverError::invalid_evaluation(std::uint64_t iteration, EvaluationDefect defect) {
  SolverError e(Kind::InvalidEvaluation);
  e.iteration_ = iteration;
  e.evaluation_ = defect;
  return e;
}

SolverError SolverError::square_root_system_unavailable(std::uint64_t iteration) {
  SolverError e(Kind::SquareRootSystemUnavailable);
  e.iteration_ = iteration;
  return e;
}

SolverError SolverError::persistent_invalid_trials(std::uint64_t iteration, std::uint64_t consecutive,
                                                   std::optional<OdError> last_source, std::vector<double> best_x,
                                                   double best_cost) {
  SolverError e(Kind::PersistentInvalidTrials);
  e.iteration_ = iteration;
  e.consecutive_ = consecutive;
  // Without a last source od_error_ stays empty. That emptiness carries meaning: debug() prints
  // None for it, and from_solver_error reports non-finite trial costs instead.
  if (last_source) e.od_error_.emplace(std::move(*last_source));
  e.best_x_ = std::move(best_x);
  e.best_cost_ = best_cost;
  return e;
}

std::string SolverError::debug(bool alternate) const {
  using trelline::text::debug_list;
  using trelline::text::debug_some;
  using trelline::text::debug_tuple;
  using trelline::text::general_number;
  // Starts the output with the iteration, so it comes first for each kind that has one; the caller
  // appends further fields and must call finish().
  const auto at = [&](std::string_view name) { return DebugStruct(name, alternate).field("iteration", iteration_); };
  switch (kind_) {
    case Kind::InvalidConfig:
      // raw() receives text that is already rendered, here the nested defect's own debug form.
      // Passing alternate down keeps the inner and outer layout the same.
      return DebugStruct("InvalidConfig", alternate).raw("defect", config_->debug(alternate)).finish();
    case Kind::InvalidPrior:
      return DebugStruct("InvalidPrior", alternate).raw("defect", prior_->debug(alternate)).finish();
    case Kind::InvalidSystem: return at("InvalidSystem").raw("defect", system_->debug(alternate)).finish();
    case Kind::EmptyResiduals: return at("EmptyResiduals").finish();
    case Kind::DimensionMismatch:
      return at("DimensionMismatch").field("residuals", residuals_).field("jacobian", jacobian_).finish();
    case Kind::ZeroDampingDiagonal: return at("ZeroDampingDiagonal").finish();
    case Kind::InitialEvaluationFailed:
      return debug_tuple("InitialEvaluationFailed", {od_error_->debug(alternate)}, alternate);
    case Kind::ModelRefreshFailed: return at("ModelRefreshFailed").raw("source", od_error_->debug(alternate)).finish();
    case Kind::InexactAssemblyPersisted: return at("InexactAssemblyPersisted").finish();
    case Kind::InvalidEvaluation: return at("InvalidEvaluation").raw("defect", evaluation_->debug(alternate)).finish();
    case Kind::SquareRootSystemUnavailable: return at("SquareRootSystemUnavailable").finish();
    case Kind::PersistentInvalidTrials: {
      // Each coordinate is turned into text first, because debug_list joins ready-made strings.
      std::vector<std::string> xs;
      xs.reserve(best_x_.size());
      for (double v : best_x_) xs.push_back(general_number(v));
      return at("PersistentInvalidTrials")
          .field("consecutive", consecutive_)
          .raw("last_source", od_error_ ? debug_some(od_error_->debug(alternate), alternate) : std::string("None"))
          .raw("best_x", debug_list(xs, alternate))
          .field("best_cost", best_cost_)
          .finish();
    }
  }
  return "InvalidConfig";
}

// --- the public form ----------------------------------------------------------------

OdError OdError::from_solver_error(SolverError error) {
  using K = SolverError::Kind;
  // The error was taken by value, so the branches below may move the stored OdError out of it.
  // Each such branch returns at once, and nothing reads the emptied error afterwards.
  switch (error.kind_) {
    case K::InvalidConfig: return invalid_solver_config(error.config_->debug());
    case K::InvalidPrior: return prior_construction(error.prior_->debug());
    case K::EmptyResiduals:
    // Both kinds become the same public error, and the iteration is dropped; an empty residual
    // list and a zero damping diagonal are alike to the caller.
    case K::ZeroDampingDiagonal: return no_valid_observations();
    case K::InitialEvaluationFailed: return std::move(*error.od_error_);
    case K::ModelRefreshFailed:
      // A coverage failure keeps its own classification: the caller's
      // recovery (a shorter arc, another origin) depends on it.
      if (error.od_error_->kind() == Kind::PropagationOutOfCoverage) return std::move(*error.od_error_);
      // Any other refresh failure is reported as a broken solver contract, with the iteration and
      // the source preserved in the text.
      return solver_contract_violation(error.debug());
    case K::InvalidEvaluation:
      // A Cost defect at iteration 3, for example, reads "iteration 3: Cost".
      return non_finite_evaluation(format("iteration {}: {}", error.iteration_, error.evaluation_->debug()));
    case K::PersistentInvalidTrials:
      // When the last trial left an error, that concrete cause wins over the general statement.
      // Otherwise only the count of consecutive failures is passed on; the best point and its cost
      // appear in debug() but not in the public error.
      if (error.od_error_) return std::move(*error.od_error_);
      return non_finite_trial_costs(error.consecutive_);
    case K::InvalidSystem:
    case K::DimensionMismatch:
    case K::InexactAssemblyPersisted:
    // These four kinds concern the solver's own equations rather than the caller's input, so they
    // share one public error that carries the full debug text.
    case K::SquareRootSystemUnavailable: return solver_contract_violation(error.debug());
  }
  return solver_contract_violation(error.debug());
}

}  // namespace morvek
