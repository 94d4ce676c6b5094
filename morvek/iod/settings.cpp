#include "morvek/iod/settings.hpp"

namespace morvek {

std::string_view iod_method_name(IodMethod m) {
  switch (m) {
    case IodMethod::HeliocentricGauss: return "HeliocentricGauss";
    case IodMethod::OriginCentred: return "OriginCentred";
    case IodMethod::HeliocentricHerget: return "HeliocentricHerget";
    case IodMethod::SystematicRanging: return "SystematicRanging";
    case IodMethod::CoorbitalRanging: return "CoorbitalRanging";
  }
  return "?";
}

std::string_view refinement_status_name(RefinementStatus s) {
  switch (s) {
    case RefinementStatus::Refined: return "Refined";
    case RefinementStatus::Reverted: return "Reverted";
    case RefinementStatus::Failed: return "Failed";
  }
  return "?";
}

std::optional<IodMethod> iod_method_from_code(int code) {
  if (code < 0 || code > static_cast<int>(IodMethod::CoorbitalRanging)) return std::nullopt;
  return static_cast<IodMethod>(code);
}

std::optional<RefinementStatus> refinement_status_from_code(int code) {
  if (code < 0 || code > static_cast<int>(RefinementStatus::Failed)) return std::nullopt;
  return static_cast<RefinementStatus>(code);
}

}  // namespace morvek
