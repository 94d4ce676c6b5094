// IodError: the one failure of initial orbit determination, from the Gauss
// method's geometry tests up to the driver's check of the seed. Each variant
// prints a fixed English text with its data; codes are stable (one byte at
// the interfaces).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvek/iod/outcome.hpp"
#include "trelline/boxed.hpp"
#include "trelline/coordinates/mod.hpp"

namespace morvek {

class IodError {
 public:
  enum class Kind : std::uint8_t {
    DegenerateGeometry = 0,
    NoPositiveRoot = 1,
    NegativeSlantRange = 2,
    RefinementNotConverged = 3,
    UniversalAnomalyFailed = 4,
    TooFewObservations = 5,
    AllMethodsFailed = 6,
    InsufficientCurvature = 7,
    PoorlyConstrained = 8,
    TwoBodyRefinementFailed = 9,
    OriginConfigMismatch = 10,
  };

  static IodError degenerate_geometry();
  static IodError no_positive_root();
  static IodError negative_slant_range();
  static IodError refinement_not_converged(std::uint32_t iterations);
  static IodError universal_anomaly_failed(std::string detail);
  static IodError too_few_observations(std::size_t count);
  static IodError all_methods_failed(std::string detail);
  // snr and threshold of the curvature test, the arc span (days) and the
  // number of observations in it.
  static IodError insufficient_curvature(double snr, double threshold, double arc_days, std::size_t n_obs);
  // sigma_a and |a| in au; the rejected seed travels with the error so a
  // caller can still inspect it.
  static IodError poorly_constrained(double ratio, double sigma_a_au, double abs_a_au, double threshold,
                                     IodOutcome rejected);
  static IodError two_body_refinement_failed(std::string detail);
  static IodError origin_config_mismatch(trelline::Origin required, trelline::Origin gauss, trelline::Origin herget);

  Kind kind() const { return kind_; }
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }

  // RefinementNotConverged's iterations.
  std::uint32_t iterations() const { return static_cast<std::uint32_t>(count_); }
  // TooFewObservations' count, InsufficientCurvature's observation count.
  std::size_t count() const { return count_; }
  // The text of UniversalAnomalyFailed, AllMethodsFailed and
  // TwoBodyRefinementFailed.
  const std::string& detail() const { return detail_; }
  // InsufficientCurvature: snr, threshold, arc_days. PoorlyConstrained:
  // ratio, sigma_a_au, abs_a_au, threshold.
  double snr() const { return a_; }
  double ratio() const { return a_; }
  double sigma_a_au() const { return b_; }
  double abs_a_au() const { return c_; }
  double arc_days() const { return c_; }
  double threshold() const { return threshold_; }
  // PoorlyConstrained's rejected seed; null for every other variant.
  const IodOutcome* rejected_outcome() const { return rejected_ ? rejected_->operator->() : nullptr; }
  // OriginConfigMismatch: the origin the road requires, then the Gauss and
  // Herget settings' origins.
  const trelline::Origin& required_origin() const { return origins_[0]; }
  const trelline::Origin& gauss_origin() const { return origins_[1]; }
  const trelline::Origin& herget_origin() const { return origins_[2]; }

  std::string to_string() const;
  // Variant { field: value, ... }; a variant without data is its bare name.
  std::string debug() const;

  bool operator==(const IodError&) const = default;

 private:
  explicit IodError(Kind k) : kind_(k) {}
  Kind kind_;
  std::size_t count_ = 0;
  double a_ = 0.0, b_ = 0.0, c_ = 0.0, threshold_ = 0.0;
  std::string detail_;
  std::array<trelline::Origin, 3> origins_{};
  std::optional<trelline::Boxed<IodOutcome>> rejected_;
};

inline std::string display(const IodError& e) { return e.to_string(); }

// "DegenerateGeometry", ..., "OriginConfigMismatch".
std::string_view iod_error_kind_name(IodError::Kind k);

}  // namespace morvek
