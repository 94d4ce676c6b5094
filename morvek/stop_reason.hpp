// How a least-squares solve ended, and the state of a fit that ended without
// meeting a convergence criterion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trelline/orbits.hpp"

namespace morvek {

class StopReason {
 public:
  // In declared order; the values are part of the interface.
  enum class Kind : std::uint8_t {
    GradientTolerance = 0,
    StepTolerance = 1,
    CostTolerance = 2,
    MaxIterations = 3,
    DampingExhausted = 4,
    InnerTrialsExhausted = 5,
    StalledDelivered = 6,
    SchurStepTolerance = 7,
    Unrecognized = 8,
  };

  // A stop reason without payload; DampingExhausted and InnerTrialsExhausted
  // need theirs and come from damping_exhausted() and inner_trials_exhausted().
  constexpr StopReason() = default;
  explicit StopReason(Kind plain);
  // `mu`: the damping that went past the solver's ceiling.
  static StopReason damping_exhausted(double mu);
  // `trials`: the inner-trial budget that ran out.
  static StopReason inner_trials_exhausted(std::uint32_t trials);

  Kind kind() const { return kind_; }
  double mu() const { return mu_; }
  std::uint32_t trials() const { return trials_; }

  // The words of a message: "damping exhausted (μ 1.600e32)".
  std::string to_string() const;
  // Name { field: value }; alternate: one field per line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const StopReason&, const StopReason&) = default;

 private:
  Kind kind_ = Kind::Unrecognized;
  double mu_ = 0.0;
  std::uint32_t trials_ = 0;
};

inline std::string display(const StopReason& s) { return s.to_string(); }

// A fit delivered without a convergence criterion, kept so that a caller may
// still use it. The reduced chi-squares divide by degrees of freedom floored
// at 1 (2 per optical observation and 1 per radar measurement, less the solved
// width).
struct StalledFit {
  trelline::CartesianCoordinates state;  // at the fit epoch
  trelline::Matrix6 state_cov{};         // of the state, au and au/day
  double reduced_chi2 = 0.0;             // all observations, plus the prior term
  double optical_reduced_chi2 = 0.0;
  std::optional<double> radar_reduced_chi2;  // absent without radar observations

  // StalledFit { state: ..., state_cov: [[...], ...], ... }.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const StalledFit&, const StalledFit&) = default;
};

}  // namespace morvek
