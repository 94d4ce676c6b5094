/*
 * Builds the errors of a least-squares evaluation and renders them as text. Each factory shown
 * fixes the kind and stores only the details that kind needs, and `to_string` reads back just
 * those, so kind and details have to be set together.
 */
#include "morvek/od/problem_types.hpp"

#include <cmath>

#include "trelline/text/format.hpp"

namespace morvek {

ProblemError ProblemError::invalid_evaluation(EvaluationDefect d) {
  ProblemError e(Kind::InvalidEvaluation);
  e.defect_ = d;
  return e;
}

ProblemError ProblemError::empty_residuals() { return ProblemError(Kind::EmptyResiduals); }

ProblemError ProblemError::dimension_mismatch(std::size_t residuals, std::size_t jacobian) {
  ProblemError e(Kind::DimensionMismatch);
  e.residuals_ = residuals;
  e.jacobian_ = jacobian;
  return e;
}

// `od_` is dereferenced only under `Kind::Od`, so an error of that kind must carry one. Indices
// are printed as stored, without an offset.
std::string ProblemError::to_string() const {
  switch (kind_) {
    case Kind::Od:
      return od_->to_string();
    case Kind::InvalidEvaluation:
      switch (defect_.kind()) {
        case EvaluationDefect::Kind::Cost:
          return "invalid evaluation: the cost is not finite";
        case EvaluationDefect::Kind::NegativeCost:
          return trelline::text::format("invalid evaluation: negative cost {}", defect_.value());
        case EvaluationDefect::Kind::Residual:
          return trelline::text::format("invalid evaluation: residual {} is not finite", defect_.index());
        case EvaluationDefect::Kind::JacobianEntry:
          return trelline::text::format("invalid evaluation: Jacobian entry ({}, {}) is not finite", defect_.index(),
                                        defect_.col());
      }
      // Reached only if the defect's kind matches none of the cases; the general text at the end
      // is then returned.
      break;
    case Kind::EmptyResiduals:
      return "no residuals";
    case Kind::DimensionMismatch:
      return trelline::text::format("{} residuals but {} Jacobian rows", residuals_, jacobian_);
    case Kind::InvalidSystem:
      return "invalid system";
  }
  return "invalid evaluation";
}

}  // namespace morvek
