#include "morvek/stop_reason.hpp"

#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

using trelline::text::DebugStruct;
using trelline::text::format;

StopReason::StopReason(Kind plain) : kind_(plain) {
  if (plain == Kind::DampingExhausted || plain == Kind::InnerTrialsExhausted) {
    throw trelline::FatalError("StopReason(Kind): DampingExhausted and InnerTrialsExhausted need their payload");
  }
}

StopReason StopReason::damping_exhausted(double mu) {
  StopReason s;
  s.kind_ = Kind::DampingExhausted;
  s.mu_ = mu;
  return s;
}

StopReason StopReason::inner_trials_exhausted(std::uint32_t trials) {
  StopReason s;
  s.kind_ = Kind::InnerTrialsExhausted;
  s.trials_ = trials;
  return s;
}

std::string StopReason::to_string() const {
  switch (kind_) {
    case Kind::GradientTolerance: return "gradient tolerance (gtol)";
    case Kind::StepTolerance: return "step tolerance (convergence_tol)";
    case Kind::CostTolerance: return "cost tolerance (ftol)";
    case Kind::MaxIterations: return "iteration budget exhausted";
    case Kind::DampingExhausted: return format("damping exhausted (μ {:.3e})", mu_);
    case Kind::InnerTrialsExhausted: return format("inner trials exhausted ({} trials)", trials_);
    case Kind::StalledDelivered: return "stable stall delivered (no criterion)";
    case Kind::SchurStepTolerance: return "Schur step tolerance (convergence_tol)";
    case Kind::Unrecognized: return "unrecognized solver stop";
  }
  return "unrecognized solver stop";
}

std::string StopReason::debug(bool alternate) const {
  switch (kind_) {
    case Kind::GradientTolerance: return "GradientTolerance";
    case Kind::StepTolerance: return "StepTolerance";
    case Kind::CostTolerance: return "CostTolerance";
    case Kind::MaxIterations: return "MaxIterations";
    case Kind::DampingExhausted: return DebugStruct("DampingExhausted", alternate).field("mu", mu_).finish();
    case Kind::InnerTrialsExhausted:
      return DebugStruct("InnerTrialsExhausted", alternate).field("trials", std::uint64_t{trials_}).finish();
    case Kind::StalledDelivered: return "StalledDelivered";
    case Kind::SchurStepTolerance: return "SchurStepTolerance";
    case Kind::Unrecognized: return "Unrecognized";
  }
  return "Unrecognized";
}

std::string StalledFit::debug(bool alternate) const {
  using trelline::text::general_number;
  std::vector<std::string> rows;
  rows.reserve(6);
  for (std::size_t i = 0; i < 6; ++i) {
    std::vector<std::string> row;
    row.reserve(6);
    for (std::size_t j = 0; j < 6; ++j) row.push_back(general_number(state_cov[i][j]));
    rows.push_back(trelline::text::debug_list(row, alternate));
  }
  return DebugStruct("StalledFit", alternate)
      .raw("state", trelline::debug_string(state, alternate))
      .raw("state_cov", trelline::text::debug_list(rows, alternate))
      .field("reduced_chi2", reduced_chi2)
      .field("optical_reduced_chi2", optical_reduced_chi2)
      .raw("radar_reduced_chi2", radar_reduced_chi2
                                     ? trelline::text::debug_some(general_number(*radar_reduced_chi2), alternate)
                                     : std::string("None"))
      .finish();
}

}  // namespace morvek
