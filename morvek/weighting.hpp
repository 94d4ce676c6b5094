// Observation weights: the inverse of each optical observation's
// right-ascension/declination covariance, 1/rad^2, which the fit whitens its
// residuals with, and a record of how each came about.
//
// Three stages per observation:
//   1. uncertainties in arcseconds: reported ones, the first matching station
//      rule's, or the configuration's default, as the sigma policy decides;
//   2. W = C^-1 with C = [[a^2, rho a d], [rho a d, d^2]] (a, d in radians):
//      W = [[d^2, -rho a d], [-rho a d, a^2]] / D with D = (1 - rho^2) a^2 d^2,
//      or diag(1/a^2, 1/d^2) when |D| < 1e-14 a^2 d^2 (rho so close to +-1
//      that C is numerically singular: the correlation is dropped);
//   3. the layers in order: each matching rule with scale != 1 multiplies W
//      by its scale; each nightly layer multiplies the W of every member of a
//      night of N >= 5 observations of one station by 4/N, so the night
//      weighs as four observations do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/station_weights.hpp"

namespace morvek {

// One arcsecond in radians.
inline constexpr double kArcsecToRad = 4.84813681109536e-06;

enum class SigmaSource : std::uint8_t {
  FloorByStationRule = 0,  // reported value raised to the matching rule's (Floor)
  FloorByDefault = 1,      // reported value raised to the default (Floor, no rule)
  StationRule = 2,         // nothing reported; the matching rule's values
  DefaultSigma = 3,        // nothing reported, no rule; the default for both
};

// Stage 1 assigned or raised an uncertainty.
struct SigmaAssignment {
  SigmaSource source = SigmaSource::DefaultSigma;
  std::string obs_code;  // the rule's station; empty unless from a rule
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  bool raised_ra = false;
  bool raised_dec = false;
  bool operator==(const SigmaAssignment&) const = default;
};

// At least one rule with a scale other than 1 applied.
struct RuleScaling {
  std::vector<std::string> obs_codes;  // one entry per application, in layer order
  double weight_scale = 1.0;           // product of the scales applied
  double sigma_factor = 1.0;           // 1 / sqrt(weight_scale)
  bool operator==(const RuleScaling&) const = default;
};

// The observation was in a night of two or more in some nightly pass.
struct NightlyFactor {
  std::uint64_t night_size = 0;  // members of its night in the last such pass
  double sigma_factor = 1.0;     // product over passes of sqrt(N / 4) (1 for N <= 4)
  double weight_factor = 1.0;    // product over passes of 4 / N (1 for N <= 4)
  double max_gap_days = 0.0;     // of the last such pass
  std::uint64_t passes = 0;      // passes that put it in a night of two or more
  bool operator==(const NightlyFactor&) const = default;
};

struct WeightProvenance {
  std::optional<SigmaAssignment> sigma_assignment;
  std::optional<RuleScaling> rule_scaling;
  std::optional<NightlyFactor> nightly_factor;
  bool operator==(const WeightProvenance&) const = default;
};

// Row-major 2x2 weight matrix (ra-ra, ra-dec, dec-ra, dec-dec), 1/rad^2.
using WeightMatrix = std::array<double, 4>;

struct ObservationWeights {
  std::vector<WeightMatrix> weights;         // one per observation, input order
  std::vector<WeightProvenance> provenance;  // one per observation, input order
};

// The weights of an object's optical observations under `config`. Nothing is
// validated: a zero, infinite or NaN uncertainty gives the entries it gives
// (the fit refuses a matrix that is not positive definite). Every observation
// must be optical (a radar record throws trelline::FatalError from
// FitObservation::sigma()) and every epoch and rule bound one that
// Epoch::mjd_tdb accepts. Allocates only the result (and a few scratch lists
// per call, none per observation).
ObservationWeights compute_weights(const WeightingConfig& config, std::span<const FitObservation> observations);

// A reported uncertainty the determination refuses before weighting.
class ReportedSigmaError {
 public:
  enum class Kind : std::uint8_t { NonPositiveReportedSigma, NonFiniteReportedSigma };

  // `component`: 0 right ascension, 1 declination.
  static ReportedSigmaError non_positive(std::uint64_t row, std::optional<std::string> obs_id, unsigned component,
                                         double value);
  static ReportedSigmaError non_finite(std::uint64_t row, std::optional<std::string> obs_id, unsigned component,
                                       double value);

  Kind kind() const noexcept { return kind_; }
  std::uint64_t row() const noexcept { return row_; }
  const std::optional<std::string>& obs_id() const noexcept { return obs_id_; }
  unsigned component() const noexcept { return component_; }
  double value() const noexcept { return value_; }

  // "observation row 4 (id): reported rmsDec must be > 0, got -0.5 (...)" or
  // "observation row 4: reported rmsDec is non-finite (NaN)".
  std::string to_string() const;
  // NonPositiveReportedSigma { row: 4, obs_id: Some("id"), component: 1, value: -0.5 };
  // alternate: one field per line.
  std::string debug_string(bool alternate = false) const;

 private:
  ReportedSigmaError(Kind k, std::uint64_t row, std::optional<std::string> obs_id, unsigned component, double value)
      : kind_(k), row_(row), obs_id_(std::move(obs_id)), component_(component), value_(value) {}
  Kind kind_;
  std::uint64_t row_;
  std::optional<std::string> obs_id_;
  unsigned component_;
  double value_;
};

// The first refused reported uncertainty: observations in input order, those
// reporting both uncertainties only, right ascension before declination, and
// for each a non-finite value before one that is zero or negative. The
// identifier is the observation's obs_id when it is not empty. Radar records
// are passed over.
std::optional<ReportedSigmaError> check_reported_sigmas(std::span<const FitObservation> observations);

}  // namespace morvek
