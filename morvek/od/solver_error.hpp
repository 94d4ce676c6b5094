// The words in which the least-squares solver reports a failure: defects of
// its settings, of a prior, of an assembled normal system and of an
// evaluation, and the solver's own error carrying them. OdError's
// from_solver_error turns every SolverError into the fit's public error.
//
// Debug forms follow one rule: a variant without payload prints its name;
// one with named fields "Name { field: value, ... }"; doubles in the shortest
// form with a fractional part ("-1.0", "1e33", "NaN", "inf").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvek/od_error.hpp"

namespace morvek {

// A defect of the solver settings.
class LmConfigError {
 public:
  // In declared order; the values are part of the interface.
  enum class Kind : std::uint8_t {
    MaxIterationsZero = 0,
    MaxInnerTrialsZero = 1,
    TauNotPositive = 2,
    MuMaxNotPositive = 3,
    TauExceedsMuMax = 4,
    MinRelativeDecreaseNegative = 5,
    GtolNegative = 6,
    QtolNegative = 7,
    XtolNegative = 8,
    FtolNegative = 9,
    MaxConsecutiveInvalidZero = 10,
    AvmaxNotPositive = 11,
  };

  static LmConfigError max_iterations_zero() { return LmConfigError(Kind::MaxIterationsZero); }
  static LmConfigError max_inner_trials_zero() { return LmConfigError(Kind::MaxInnerTrialsZero); }
  static LmConfigError tau_not_positive(double value) { return LmConfigError(Kind::TauNotPositive, value); }
  static LmConfigError mu_max_not_positive(double value) { return LmConfigError(Kind::MuMaxNotPositive, value); }
  static LmConfigError tau_exceeds_mu_max(double tau, double mu_max) {
    return LmConfigError(Kind::TauExceedsMuMax, tau, mu_max);
  }
  static LmConfigError min_relative_decrease_negative(double value) {
    return LmConfigError(Kind::MinRelativeDecreaseNegative, value);
  }
  static LmConfigError gtol_negative(double value) { return LmConfigError(Kind::GtolNegative, value); }
  static LmConfigError qtol_negative(double value) { return LmConfigError(Kind::QtolNegative, value); }
  static LmConfigError xtol_negative(double value) { return LmConfigError(Kind::XtolNegative, value); }
  static LmConfigError ftol_negative(double value) { return LmConfigError(Kind::FtolNegative, value); }
  static LmConfigError max_consecutive_invalid_zero() { return LmConfigError(Kind::MaxConsecutiveInvalidZero); }
  static LmConfigError avmax_not_positive(double value) { return LmConfigError(Kind::AvmaxNotPositive, value); }

  Kind kind() const { return kind_; }
  // The offending value; `tau` of TauExceedsMuMax.
  double value() const { return value_; }
  // `mu_max` of TauExceedsMuMax.
  double mu_max() const { return mu_max_; }

  std::string debug(bool alternate = false) const;
  friend bool operator==(const LmConfigError&, const LmConfigError&) = default;

 private:
  explicit LmConfigError(Kind k, double v = 0.0, double m = 0.0) : kind_(k), value_(v), mu_max_(m) {}
  Kind kind_;
  double value_;
  double mu_max_;
};

// A defect of the prior information matrix handed to the solver.
class PriorDefect {
 public:
  enum class Kind : std::uint8_t { NonFiniteMean = 0, NonFiniteCovarianceInv = 1, NegativeDiagonal = 2 };

  static PriorDefect non_finite_mean(std::uint64_t index) { return PriorDefect(Kind::NonFiniteMean, index, 0, 0.0); }
  static PriorDefect non_finite_covariance_inv(std::uint64_t row, std::uint64_t col) {
    return PriorDefect(Kind::NonFiniteCovarianceInv, row, col, 0.0);
  }
  static PriorDefect negative_diagonal(std::uint64_t index, double value) {
    return PriorDefect(Kind::NegativeDiagonal, index, 0, value);
  }

  Kind kind() const { return kind_; }
  // `index`, or `row` of NonFiniteCovarianceInv.
  std::uint64_t index() const { return index_; }
  std::uint64_t col() const { return col_; }
  double value() const { return value_; }

  std::string debug(bool alternate = false) const;
  friend bool operator==(const PriorDefect&, const PriorDefect&) = default;

 private:
  PriorDefect(Kind k, std::uint64_t i, std::uint64_t c, double v) : kind_(k), index_(i), col_(c), value_(v) {}
  Kind kind_;
  std::uint64_t index_, col_;
  double value_;
};

// A defect of an assembled normal system.
class NormalEquationError {
 public:
  enum class Kind : std::uint8_t {
    NonFiniteCost = 0,
    NonFiniteNormal = 1,
    NonFiniteRhs = 2,
    NegativeCost = 3,
    NegativeDiagonal = 4,
  };

  static NormalEquationError non_finite_cost() { return NormalEquationError(Kind::NonFiniteCost, 0, 0, 0.0); }
  static NormalEquationError non_finite_normal(std::uint64_t row, std::uint64_t col) {
    return NormalEquationError(Kind::NonFiniteNormal, row, col, 0.0);
  }
  static NormalEquationError non_finite_rhs(std::uint64_t index) {
    return NormalEquationError(Kind::NonFiniteRhs, index, 0, 0.0);
  }
  static NormalEquationError negative_cost(double value) { return NormalEquationError(Kind::NegativeCost, 0, 0, value); }
  static NormalEquationError negative_diagonal(std::uint64_t index, double value) {
    return NormalEquationError(Kind::NegativeDiagonal, index, 0, value);
  }

  Kind kind() const { return kind_; }
  // `index`, or `row` of NonFiniteNormal.
  std::uint64_t index() const { return index_; }
  std::uint64_t col() const { return col_; }
  double value() const { return value_; }

  std::string debug(bool alternate = false) const;
  friend bool operator==(const NormalEquationError&, const NormalEquationError&) = default;

 private:
  NormalEquationError(Kind k, std::uint64_t i, std::uint64_t c, double v) : kind_(k), index_(i), col_(c), value_(v) {}
  Kind kind_;
  std::uint64_t index_, col_;
  double value_;
};

// A non-finite or negative cost, or a non-finite residual or Jacobian entry,
// of an evaluation.
class EvaluationDefect {
 public:
  enum class Kind : std::uint8_t { Cost = 0, NegativeCost = 1, Residual = 2, JacobianEntry = 3 };

  static EvaluationDefect cost() { return EvaluationDefect(Kind::Cost, 0, 0, 0.0); }
  static EvaluationDefect negative_cost(double value) { return EvaluationDefect(Kind::NegativeCost, 0, 0, value); }
  static EvaluationDefect residual(std::uint64_t index) { return EvaluationDefect(Kind::Residual, index, 0, 0.0); }
  static EvaluationDefect jacobian_entry(std::uint64_t row, std::uint64_t col) {
    return EvaluationDefect(Kind::JacobianEntry, row, col, 0.0);
  }

  Kind kind() const { return kind_; }
  // `index`, or `row` of JacobianEntry.
  std::uint64_t index() const { return index_; }
  std::uint64_t col() const { return col_; }
  double value() const { return value_; }

  std::string debug(bool alternate = false) const;
  friend bool operator==(const EvaluationDefect&, const EvaluationDefect&) = default;

 private:
  EvaluationDefect(Kind k, std::uint64_t i, std::uint64_t c, double v) : kind_(k), index_(i), col_(c), value_(v) {}
  Kind kind_;
  std::uint64_t index_, col_;
  double value_;
};

// Why a solve failed. `iteration` is the 1-based iteration of the failure,
// 0 for the starting point. The error owns the OdError values and the
// parameter vector it carries.
class SolverError {
 public:
  // In declared order; the values are part of the interface.
  enum class Kind : std::uint8_t {
    InvalidConfig = 0,
    InvalidPrior = 1,
    InvalidSystem = 2,
    EmptyResiduals = 3,
    DimensionMismatch = 4,
    ZeroDampingDiagonal = 5,
    InitialEvaluationFailed = 6,
    ModelRefreshFailed = 7,
    InexactAssemblyPersisted = 8,
    InvalidEvaluation = 9,
    SquareRootSystemUnavailable = 10,
    PersistentInvalidTrials = 11,
  };

  static SolverError invalid_config(LmConfigError defect);
  static SolverError invalid_prior(PriorDefect defect);
  static SolverError invalid_system(std::uint64_t iteration, NormalEquationError defect);
  static SolverError empty_residuals(std::uint64_t iteration);
  static SolverError dimension_mismatch(std::uint64_t iteration, std::uint64_t residuals, std::uint64_t jacobian);
  static SolverError zero_damping_diagonal(std::uint64_t iteration);
  static SolverError initial_evaluation_failed(OdError error);
  static SolverError model_refresh_failed(std::uint64_t iteration, OdError source);
  static SolverError inexact_assembly_persisted(std::uint64_t iteration);
  static SolverError invalid_evaluation(std::uint64_t iteration, EvaluationDefect defect);
  static SolverError square_root_system_unavailable(std::uint64_t iteration);
  // `best_x`: the current parameter vector.
  static SolverError persistent_invalid_trials(std::uint64_t iteration, std::uint64_t consecutive,
                                               std::optional<OdError> last_source, std::vector<double> best_x,
                                               double best_cost);

  Kind kind() const { return kind_; }
  std::uint64_t iteration() const { return iteration_; }
  // DimensionMismatch's counts.
  std::uint64_t residuals() const { return residuals_; }
  std::uint64_t jacobian() const { return jacobian_; }
  std::uint64_t consecutive() const { return consecutive_; }
  // The defect of InvalidConfig, InvalidPrior, InvalidSystem and
  // InvalidEvaluation; null for other variants.
  const LmConfigError* config_defect() const { return config_ ? &*config_ : nullptr; }
  const PriorDefect* prior_defect() const { return prior_ ? &*prior_ : nullptr; }
  const NormalEquationError* system_defect() const { return system_ ? &*system_ : nullptr; }
  const EvaluationDefect* evaluation_defect() const { return evaluation_ ? &*evaluation_ : nullptr; }
  // The error of InitialEvaluationFailed, the source of ModelRefreshFailed,
  // the last source of PersistentInvalidTrials; null when absent.
  const OdError* od_error() const { return od_error_ ? &*od_error_ : nullptr; }
  const std::vector<double>& best_x() const { return best_x_; }
  double best_cost() const { return best_cost_; }

  // Name { field: value, ... }; alternate: one field per line.
  std::string debug(bool alternate = false) const;

 private:
  explicit SolverError(Kind k) : kind_(k) {}
  friend class OdError;

  Kind kind_;
  std::uint64_t iteration_ = 0;
  std::uint64_t residuals_ = 0, jacobian_ = 0, consecutive_ = 0;
  std::optional<LmConfigError> config_;
  std::optional<PriorDefect> prior_;
  std::optional<NormalEquationError> system_;
  std::optional<EvaluationDefect> evaluation_;
  std::optional<OdError> od_error_;
  std::vector<double> best_x_;
  double best_cost_ = 0.0;
};

}  // namespace morvek
