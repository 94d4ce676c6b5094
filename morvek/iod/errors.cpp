#include "morvek/iod/errors.hpp"

#include <utility>

#include "trelline/text/format.hpp"

namespace morvek {

using trelline::text::DebugStruct;
using trelline::text::format;

std::string_view iod_error_kind_name(IodError::Kind k) {
  switch (k) {
    case IodError::Kind::DegenerateGeometry: return "DegenerateGeometry";
    case IodError::Kind::NoPositiveRoot: return "NoPositiveRoot";
    case IodError::Kind::NegativeSlantRange: return "NegativeSlantRange";
    case IodError::Kind::RefinementNotConverged: return "RefinementNotConverged";
    case IodError::Kind::UniversalAnomalyFailed: return "UniversalAnomalyFailed";
    case IodError::Kind::TooFewObservations: return "TooFewObservations";
    case IodError::Kind::AllMethodsFailed: return "AllMethodsFailed";
    case IodError::Kind::InsufficientCurvature: return "InsufficientCurvature";
    case IodError::Kind::PoorlyConstrained: return "PoorlyConstrained";
    case IodError::Kind::TwoBodyRefinementFailed: return "TwoBodyRefinementFailed";
    case IodError::Kind::OriginConfigMismatch: return "OriginConfigMismatch";
  }
  return "?";
}

IodError IodError::degenerate_geometry() { return IodError(Kind::DegenerateGeometry); }
IodError IodError::no_positive_root() { return IodError(Kind::NoPositiveRoot); }
IodError IodError::negative_slant_range() { return IodError(Kind::NegativeSlantRange); }

IodError IodError::refinement_not_converged(std::uint32_t iterations) {
  IodError e(Kind::RefinementNotConverged);
  e.count_ = iterations;
  return e;
}

IodError IodError::universal_anomaly_failed(std::string detail) {
  IodError e(Kind::UniversalAnomalyFailed);
  e.detail_ = std::move(detail);
  return e;
}

IodError IodError::too_few_observations(std::size_t count) {
  IodError e(Kind::TooFewObservations);
  e.count_ = count;
  return e;
}

IodError IodError::all_methods_failed(std::string detail) {
  IodError e(Kind::AllMethodsFailed);
  e.detail_ = std::move(detail);
  return e;
}

IodError IodError::insufficient_curvature(double snr, double threshold, double arc_days, std::size_t n_obs) {
  IodError e(Kind::InsufficientCurvature);
  e.a_ = snr;
  e.threshold_ = threshold;
  e.c_ = arc_days;
  e.count_ = n_obs;
  return e;
}

IodError IodError::poorly_constrained(double ratio, double sigma_a_au, double abs_a_au, double threshold,
                                      IodOutcome rejected) {
  IodError e(Kind::PoorlyConstrained);
  e.a_ = ratio;
  e.b_ = sigma_a_au;
  e.c_ = abs_a_au;
  e.threshold_ = threshold;
  e.rejected_.emplace(std::move(rejected));
  return e;
}

IodError IodError::two_body_refinement_failed(std::string detail) {
  IodError e(Kind::TwoBodyRefinementFailed);
  e.detail_ = std::move(detail);
  return e;
}

IodError IodError::origin_config_mismatch(trelline::Origin required, trelline::Origin gauss,
                                          trelline::Origin herget) {
  IodError e(Kind::OriginConfigMismatch);
  e.origins_ = {required, gauss, herget};
  return e;
}

std::string IodError::to_string() const {
  switch (kind_) {
    case Kind::DegenerateGeometry: return "degenerate geometry: line-of-sight vectors are nearly coplanar";
    case Kind::NoPositiveRoot: return "no positive real root for r₂";
    case Kind::NegativeSlantRange: return "negative slant range: object behind observer";
    case Kind::RefinementNotConverged: return format("f,g refinement did not converge after {} iterations", count_);
    case Kind::UniversalAnomalyFailed: return format("universal anomaly solve failed: {}", detail_);
    case Kind::TooFewObservations: return format("need at least 3 observations, got {}", count_);
    case Kind::AllMethodsFailed: return format("all IOD methods failed: {}", detail_);
    case Kind::InsufficientCurvature:
      return format(
          "insufficient curvature: S/N {:.1} < {:.1} ({} obs over {:.2} days) — track too linear for Gauss/Herget, "
          "ranging also failed",
          a_, threshold_, count_, c_);
    case Kind::PoorlyConstrained:
      return format(
          "poorly constrained orbit: σ_a/|a| = {:.2} (σ_a = {:.2} AU, |a| = {:.2} AU) exceeds threshold {:.1}", a_, b_,
          c_, threshold_);
    case Kind::TwoBodyRefinementFailed: return format("two-body refinement failed: {}", detail_);
    case Kind::OriginConfigMismatch:
      return format(
          "origin config mismatch: heliocentric IOD requires {} but GaussConfig.origin={}, HergetConfig.origin={} — "
          "would emit a mistagged state",
          origins_[0].diagnostic_name(), origins_[1].diagnostic_name(), origins_[2].diagnostic_name());
  }
  return "?";
}

std::string IodError::debug() const {
  const std::string_view name = iod_error_kind_name(kind_);
  switch (kind_) {
    case Kind::DegenerateGeometry:
    case Kind::NoPositiveRoot:
    case Kind::NegativeSlantRange: return std::string(name);
    case Kind::RefinementNotConverged:
      return DebugStruct(name).field("iterations", static_cast<std::uint64_t>(count_)).finish();
    case Kind::TooFewObservations:
      return DebugStruct(name).field("count", static_cast<std::uint64_t>(count_)).finish();
    case Kind::UniversalAnomalyFailed:
    case Kind::AllMethodsFailed:
    case Kind::TwoBodyRefinementFailed: return DebugStruct(name).field("detail", std::string_view(detail_)).finish();
    case Kind::InsufficientCurvature:
      return DebugStruct(name)
          .field("snr", a_)
          .field("threshold", threshold_)
          .field("arc_days", c_)
          .field("n_obs", static_cast<std::uint64_t>(count_))
          .finish();
    case Kind::PoorlyConstrained: {
      const IodOutcome* rejected = rejected_outcome();
      return DebugStruct(name)
          .field("ratio", a_)
          .field("sigma_a_au", b_)
          .field("abs_a_au", c_)
          .field("threshold", threshold_)
          .raw("rejected", rejected ? debug_string(*rejected) : std::string("None"))
          .finish();
    }
    case Kind::OriginConfigMismatch:
      return DebugStruct(name)
          .raw("required", origins_[0].diagnostic_name())
          .raw("gauss", origins_[1].diagnostic_name())
          .raw("herget", origins_[2].diagnostic_name())
          .finish();
  }
  return "?";
}

}  // namespace morvek
