/*
 * Builds the failure value for one object and renders it as text. Each factory starts from the
 * private constructor, which sets the kind and leaves the other fields empty or zero, and then
 * fills the slots that kind uses. The slots are shared, so text_ or count_ means something
 * different from kind to kind. message_text() switches on the kind and reads the same slots back,
 * so a factory and its case must change together.
 */
#include "morvek/determine/errors.hpp"

#include "trelline/text/format.hpp"

namespace morvek {

using trelline::text::format;

DetermineError DetermineError::observation_conversion(std::string input, std::string message) {
  DetermineError e(Kind::ObservationConversion);
  e.text_ = std::move(input);
  e.second_ = std::move(message);
  return e;
}

DetermineError DetermineError::observer_construction(std::uint64_t obs, std::string code,
                                                     trelline::ObserverError source) {
  DetermineError e(Kind::ObserverConstruction);
  e.count_ = obs;
  e.text_ = std::move(code);
  // message_text() dereferences this optional without a check, so it must be filled whenever the
  // kind is ObserverConstruction.
  e.observer_error_.emplace(std::move(source));
  return e;
}

DetermineError DetermineError::unsupported_coordinate_system(std::string system, std::uint64_t obs) {
  DetermineError e(Kind::UnsupportedCoordinateSystem);
  e.text_ = std::move(system);
  e.count_ = obs;
  return e;
}

DetermineError DetermineError::earth_orientation_coverage(std::string loaded, std::string required) {
  DetermineError e(Kind::EarthOrientationCoverage);
  // Both arguments are strings, so swapping them would still compile and would exchange "loaded"
  // and "required" in the message.
  e.text_ = std::move(loaded);
  e.second_ = std::move(required);
  return e;
}

DetermineError DetermineError::iod(IodError error) {
  DetermineError e(Kind::Iod);
  // The error sits in a box inside an optional, which is why readers dereference twice.
  e.iod_.emplace(std::move(error));
  return e;
}

DetermineError DetermineError::differential_correction(OdError error) {
  DetermineError e(Kind::DifferentialCorrection);
  e.od_error_.emplace(std::move(error));
  return e;
}

DetermineError DetermineError::duplicate_obs_ids(std::vector<std::string> ids) {
  DetermineError e(Kind::DuplicateObsIds);
  e.ids_ = std::move(ids);
  return e;
}

DetermineError DetermineError::radar_only(std::uint64_t n_radar) {
  DetermineError e(Kind::RadarOnly);
  e.count_ = n_radar;
  return e;
}

DetermineError DetermineError::non_grav_not_recovered(std::string_view stage, OdError source) {
  DetermineError e(Kind::NonGravNotRecovered);
  // Copied into an owned string, so the error does not depend on the lifetime of the caller's
  // view.
  e.text_ = std::string(stage);
  e.od_error_.emplace(std::move(source));
  return e;
}

std::string DetermineError::to_string() const {
  std::string message = message_text();
  // Advice is joined here, outside the switch, so it works for every kind; empty advice leaves no
  // trailing "; ".
  if (!advice_.empty()) message += "; " + advice_;
  return message;
}

std::string DetermineError::message_text() const {
  switch (kind_) {
    case Kind::ObservationConversion:
      return format("observation conversion failed: time conversion failed for '{}': {}", text_, second_);
    case Kind::ObserverConstruction:
      return format("observer construction failed for obs {} (code {}): {}", count_, text_,
                    observer_error_->to_string());
    case Kind::UnsupportedCoordinateSystem:
      return format("unsupported coordinate system '{}' for roving observer at obs {}", text_, count_);
    case Kind::EarthOrientationCoverage:
      return format(
          "Earth-orientation (BPC) coverage is incomplete for this determination — loaded: {}; required: {}. This "
          "is an engine-configuration failure: the engine must not run without the historical + high-precision + "
          "long-term-predict Earth-orientation kernels present. Refusing to silently deselect the affected "
          "observations.",
          text_, second_);
    case Kind::Iod: return format("IOD failed: {}", (*iod_)->to_string());
    case Kind::DifferentialCorrection: return format("differential correction failed: {}", od_error_->to_string());
    case Kind::DuplicateObsIds: {
      std::string out = "duplicate obs_ids: ";
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        // The separator goes before each id but the first: z9, a1 gives "z9, a1". An empty list
        // leaves the bare prefix.
        if (i) out += ", ";
        out += ids_[i];
      }
      return out;
    }
    case Kind::RadarOnly:
      return format(
          "radar-only orbit determination is under-determined: {} radar observation(s) but no optical astrometry. "
          "Radar constrains range and range-rate, not the plane-of-sky angles; provide optical observations "
          "(radar-only IOD is not yet supported).",
          count_);
    case Kind::NonGravNotRecovered:
      return format(
          "explicit state_and_non_grav fit could not recover non-gravitational parameters: {} failed ({}). Refusing "
          "to silently return a gravity-only state-only fit. Use SolveForParams::Auto to allow declining "
          "escalation, or supply a longer/denser arc.",
          text_, od_error_->to_string());
  }
  // Every declared kind returns inside the switch, so this is reached only if kind_ holds a value
  // outside the enumeration.
  return "unrecognized determination error";
}

}  // namespace morvek
