// The single error of observer construction and evaluation. Its display
// texts are what a caller of the observer query or the orbit fit reads when
// a station cannot be placed, so each says what to load or build instead.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk_error.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {

// Why a space-based observer's kernel could not serve an epoch.
enum class SpacecraftEphemerisReason : std::uint8_t {
  NoSegment = 0,               // no segment for the body, or no chain to the barycentre
  NotCovering = 1,             // segments exist, none covers the epoch
  NormalizationOutOfRange = 2  // a covering segment could not be evaluated
};

// The reason an SPK lookup failure stands for.
SpacecraftEphemerisReason spacecraft_reason(const SPKError& e);

class ObserverError {
 public:
  enum class Kind : std::uint8_t {
    CodeNotFound,
    RovingObserver,
    BpcNotCovering,
    EarthOrientationCoverage,
    SpkTranslation,
    RegistryNotLoaded,
    NoBPC,
    SpacecraftEphemerisUnavailable,
    HorizonUndecidable,
    FrameMismatch,
    OriginMismatch,
    SpaceTelescopeAcceleration,
    UnsupportedFrameTransition,
    UntranslatableOrigin,
  };

  static ObserverError code_not_found(std::string code);
  static ObserverError roving_observer(std::string_view name, std::array<char, 3> code);
  static ObserverError bpc_not_covering(Epoch epoch);
  // `loaded` is absent when no Earth-orientation segment is loaded.
  static ObserverError earth_orientation_coverage(std::optional<MjdSpan> loaded, Epoch epoch, double required_start,
                                                  double required_end);
  static ObserverError spk_translation(std::string message);
  static ObserverError registry_not_loaded();
  static ObserverError no_bpc();
  static ObserverError spacecraft_ephemeris_unavailable(std::int32_t naif_id, std::array<char, 3> code,
                                                        SpacecraftEphemerisReason reason);
  static ObserverError horizon_undecidable(double inner_km, double outer_km, double distance_km,
                                           std::array<char, 3> code);
  static ObserverError frame_mismatch(Frame required, Frame observer);
  static ObserverError origin_mismatch(Origin required, Origin observer);
  static ObserverError space_telescope_acceleration(std::array<char, 3> code);
  static ObserverError unsupported_frame_transition(Frame from, Frame to);
  static ObserverError untranslatable_origin(Origin origin);

  // The Earth orientation's refusal: an epoch the loaded kernels skip over
  // (BpcNotCovering), or kernels that do not span what observers need.
  // The epoch is reported on the TDB scale the messages name.
  static ObserverError from_earth_orientation(const EarthOrientationUnavailable& u);

  Kind kind() const { return kind_; }
  const std::array<char, 3>& code() const { return code_; }
  std::int32_t naif_id() const { return naif_id_; }
  SpacecraftEphemerisReason reason() const { return reason_; }
  const Epoch& epoch() const { return epoch_; }
  // CodeNotFound's code, SpkTranslation's message.
  const std::string& text() const { return text_; }
  // EarthOrientationCoverage's loaded span (absent when no segment is
  // loaded) and the span observers require, MJD TDB.
  const std::optional<MjdSpan>& loaded_span() const { return loaded_; }
  MjdSpan required_span() const { return MjdSpan{a_, b_}; }

  std::string to_string() const;
  bool operator==(const ObserverError&) const = default;

 private:
  explicit ObserverError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string_view name_;
  std::array<char, 3> code_{};
  Epoch epoch_;
  std::optional<MjdSpan> loaded_;
  double a_ = 0.0, b_ = 0.0, c_ = 0.0;  // spans and distances, by kind
  std::int32_t naif_id_ = 0;
  SpacecraftEphemerisReason reason_ = SpacecraftEphemerisReason::NoSegment;
  Frame frame_a_ = Frame::ICRF, frame_b_ = Frame::ICRF;
  Origin origin_a_, origin_b_;
};

inline std::string display(const ObserverError& e) { return e.to_string(); }

// The three bytes of a code as text, or "???" when they are not UTF-8.
std::string code_display(const std::array<char, 3>& code);

}  // namespace trelline
