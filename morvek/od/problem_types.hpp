// The vocabulary of the fit problem: the linear-cache policy, the modes and
// errors of a staged evaluation, the radar inputs of a fit and the
// force-model increments a parameter vector stands for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/od_config.hpp"
#include "morvek/od/solver_error.hpp"
#include "morvek/od_error.hpp"
#include "trelline/radar_generation.hpp"
#include "trelline/result.hpp"

namespace morvek {

// How stage_evaluation may answer.
enum class EvaluationMode : std::uint8_t {
  Trial = 0,       // may be served from the linear cache
  KeepServed = 1,  // a staged evaluation at the point is reused, served or not
  Exact = 2,       // only an exact staged evaluation at the point is reused
};

// The error of a fit-problem operation: an OdError, or one of the kinds the
// solver maps onto its own errors (an evaluation defect is the solver's own
// EvaluationDefect).
class ProblemError {
 public:
  enum class Kind : std::uint8_t { Od = 0, InvalidEvaluation = 1, EmptyResiduals = 2, DimensionMismatch = 3,
                                   InvalidSystem = 4 };

  ProblemError(OdError e) : kind_(Kind::Od), od_(std::move(e)) {}  // NOLINT: implicit by design
  static ProblemError invalid_evaluation(EvaluationDefect d);
  static ProblemError empty_residuals();
  static ProblemError dimension_mismatch(std::size_t residuals, std::size_t jacobian);

  Kind kind() const { return kind_; }
  // Null unless the kind is Od.
  const OdError* od_error() const { return od_ ? &*od_ : nullptr; }
  const EvaluationDefect& defect() const { return defect_; }
  std::size_t residuals() const { return residuals_; }
  std::size_t jacobian() const { return jacobian_; }
  std::string to_string() const;

 private:
  explicit ProblemError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<OdError> od_;
  EvaluationDefect defect_ = EvaluationDefect::cost();  // InvalidEvaluation only
  std::size_t residuals_ = 0, jacobian_ = 0;
};

struct FitObservation;

// The radar measurements of a fit, one entry per measurement in each list.
struct RadarInputs {
  std::vector<trelline::RadarRequest> requests;  // stations by code, receive epoch, frequency (Hz)
  std::vector<double> observed;      // seconds of delay or hertz of Doppler shift
  std::vector<std::uint8_t> kinds;   // 0 delay, 1 Doppler
  std::vector<double> sigmas;        // 1-sigma in the observable's unit

  std::size_t size() const { return requests.size(); }
  RadarInputs clone() const { return *this; }

  // The radar data of radar fit observations, in their order. An optical
  // observation among them is refused as an ephemeris-generation error:
  // "ephemeris generation failed: RadarInputs::from_radar_observations
  // received an optical observation".
  static trelline::Result<RadarInputs, OdError> from_radar_observations(
      std::span<const FitObservation> observations);
};

// The force-model increments over the orbit's own values that a parameter
// vector stands for: A1..A3 (au/day^2), DT (days), AMRAT (m^2/kg) and the
// velocity corrections of the three declared thrust groups (au/day,
// group-major x, y, z).
struct ParameterIncrements {
  std::array<double, 3> marsden{};
  double dt = 0.0;
  double amrat = 0.0;
  std::array<double, 9> thrust{};
  bool operator==(const ParameterIncrements&) const = default;
};

// The observable families that size the serve radius: display name and the
// bound on the observable's second derivative per unit squared step.
inline constexpr double kOpticalCurvature = 0.112;        // radians
inline constexpr double kRadarDelayCurvature = 131.0;     // seconds
inline constexpr double kRadarDopplerCurvature = 239000.0;  // hertz

}  // namespace morvek
