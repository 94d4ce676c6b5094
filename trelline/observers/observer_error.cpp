/*
 * Builds the observer error values and turns them into the long texts a caller reads. Each factory
 * fills the fields its kind needs and leaves the rest at their defaults; to_string later switches
 * on the kind and reads those same fields back, so a factory and its case must change together.
 * The number, frame and origin fields are shared between kinds, and their meaning depends on
 * kind_. Failures of lower layers enter by translation, through spacecraft_reason for SPK lookups
 * and from_earth_orientation for Earth orientation. Codes are stored as raw bytes and checked for
 * UTF-8 when the text is made.
 */
#include "trelline/observers/observer_error.hpp"

#include <string_view>

#include "trelline/data_errors.hpp"
#include "trelline/observers/codes.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

using text::format;

namespace {

// Prints the date on the scale the epoch already has, without converting, and names that scale:
// 60000.5 on TDB gives "60000.500000 TDB". Messages that say "MJD TDB" therefore need an epoch
// built on TDB.
std::string epoch_display(const Epoch& e) {
  return format("{:.6} {}", e.mjd, time_scale_name(e.scale));
}

// An unregistered code gets a generic phrase instead of a failure, so the message can still be
// built: "250" gives "HST", "X05" gives "space-based observatory".
std::string_view spacecraft_name(const std::array<char, 3>& code) {
  const SpacecraftObserver* s = spacecraft_observer(std::string_view(code.data(), code.size()));
  return s != nullptr ? s->name : "space-based observatory";
}

std::string_view reason_text(SpacecraftEphemerisReason r) {
  switch (r) {
    case SpacecraftEphemerisReason::NoSegment:
      return "no loaded SPK has any segment for this NAIF body — either the mission kernel was never loaded, or a "
             "body on the chain to the barycenter is absent";
    case SpacecraftEphemerisReason::NotCovering:
      return "a segment for this NAIF body exists but none covers the observation epoch (check the mission kernel's "
             "span, then the planetary ephemeris legs the barycentric chain walks through)";
    case SpacecraftEphemerisReason::NormalizationOutOfRange:
      return "a segment covering the epoch was found but could not be evaluated: its Chebyshev record normalization "
             "fell outside [-1, 1]. The cause is not diagnosed here — it is either a malformed segment or a trelline "
             "tolerance too tight for this kernel's layout (tarsel-lh22f). Report the kernel and this epoch rather "
             "than assuming either";
  }
  // Reached only if r holds a value outside the three enumerators. The switch has no default, so a
  // compiler that checks enum switches can point out a newly added reason.
  return "";
}

}  // namespace

std::string code_display(const std::array<char, 3>& code) {
  const std::string_view c(code.data(), code.size());
  if (text::check_utf8(c)) return "???";
  return std::string(c);
}

// Condenses the SPK error kinds into the three reasons a user can act on: load a kernel, check its
// span, or report it.
SpacecraftEphemerisReason spacecraft_reason(const SPKError& e) {
  switch (e.kind()) {
    case SPKError::Kind::EpochOutOfRange: return SpacecraftEphemerisReason::NotCovering;
    case SPKError::Kind::NoPath:
    case SPKError::Kind::MissingSegment: return SpacecraftEphemerisReason::NoSegment;
    // A segment that covers the epoch but cannot be evaluated as asked is
    // the same situation as a record that will not normalise.
    case SPKError::Kind::RecordNormalizationOutOfRange:
    case SPKError::Kind::SegmentFailure:
    case SPKError::Kind::KernelFileChanged: return SpacecraftEphemerisReason::NormalizationOutOfRange;
  }
  // Takes a kind outside the enumerators; the switch itself names the kinds it knows, with no
  // default.
  return SpacecraftEphemerisReason::NoSegment;
}

// Keeps the caller's string byte for byte, blanks included, so text() returns exactly what was
// asked for. The UTF-8 check waits until to_string.
ObserverError ObserverError::code_not_found(std::string code) {
  ObserverError e(Kind::CodeNotFound);
  e.text_ = std::move(code);
  return e;
}

// The name is held as a view and not copied, so its characters must outlive this error and the
// copies made of it.
ObserverError ObserverError::roving_observer(std::string_view name, std::array<char, 3> code) {
  ObserverError e(Kind::RovingObserver);
  e.name_ = name;
  e.code_ = code;
  return e;
}

ObserverError ObserverError::bpc_not_covering(Epoch epoch) {
  ObserverError e(Kind::BpcNotCovering);
  e.epoch_ = epoch;
  return e;
}

// The required span goes into a_ and b_, where required_span() finds it again. That accessor has a
// meaning for this kind alone, since other kinds leave the two at zero or store distances there.
ObserverError ObserverError::earth_orientation_coverage(std::optional<MjdSpan> loaded, Epoch epoch,
                                                        double required_start, double required_end) {
  ObserverError e(Kind::EarthOrientationCoverage);
  e.loaded_ = loaded;
  e.epoch_ = epoch;
  e.a_ = required_start;
  e.b_ = required_end;
  return e;
}

ObserverError ObserverError::spk_translation(std::string message) {
  ObserverError e(Kind::SpkTranslation);
  e.text_ = std::move(message);
  return e;
}

ObserverError ObserverError::registry_not_loaded() { return ObserverError(Kind::RegistryNotLoaded); }
ObserverError ObserverError::no_bpc() { return ObserverError(Kind::NoBPC); }

ObserverError ObserverError::spacecraft_ephemeris_unavailable(std::int32_t naif_id, std::array<char, 3> code,
                                                              SpacecraftEphemerisReason reason) {
  ObserverError e(Kind::SpacecraftEphemerisUnavailable);
  e.naif_id_ = naif_id;
  e.code_ = code;
  e.reason_ = reason;
  return e;
}

// Here a_ and b_ are the inner and outer radius of the shell and c_ the distance from Earth's
// center, in km. to_string compares c_ with b_ to choose its wording.
ObserverError ObserverError::horizon_undecidable(double inner_km, double outer_km, double distance_km,
                                                 std::array<char, 3> code) {
  ObserverError e(Kind::HorizonUndecidable);
  e.a_ = inner_km;
  e.b_ = outer_km;
  e.c_ = distance_km;
  e.code_ = code;
  return e;
}

// The required frame goes first and the observer's second. Both have the same type, so swapped
// arguments would compile and reverse the message.
ObserverError ObserverError::frame_mismatch(Frame required, Frame observer) {
  ObserverError e(Kind::FrameMismatch);
  e.frame_a_ = required;
  e.frame_b_ = observer;
  return e;
}

ObserverError ObserverError::origin_mismatch(Origin required, Origin observer) {
  ObserverError e(Kind::OriginMismatch);
  e.origin_a_ = required;
  e.origin_b_ = observer;
  return e;
}

ObserverError ObserverError::space_telescope_acceleration(std::array<char, 3> code) {
  ObserverError e(Kind::SpaceTelescopeAcceleration);
  e.code_ = code;
  return e;
}

ObserverError ObserverError::unsupported_frame_transition(Frame from, Frame to) {
  ObserverError e(Kind::UnsupportedFrameTransition);
  e.frame_a_ = from;
  e.frame_b_ = to;
  return e;
}

ObserverError ObserverError::untranslatable_origin(Origin origin) {
  ObserverError e(Kind::UntranslatableOrigin);
  e.origin_a_ = origin;
  return e;
}

// The epoch is moved to TDB before the kinds part, so both resulting errors print a TDB date. A
// UTC epoch of 60500.0 becomes about 60500.0008, because TDB runs 69.184 s ahead of UTC there.
ObserverError ObserverError::from_earth_orientation(const EarthOrientationUnavailable& u) {
  const Epoch tdb = Epoch::from_mjd_tdb(u.epoch.mjd_tdb());
  if (u.kind == EarthOrientationUnavailable::Kind::EpochNotCovered) return bpc_not_covering(tdb);
  std::optional<MjdSpan> loaded;
  // The pair is ordered start, then end. Without a loaded span the optional stays empty, which the
  // message reports as no segments loaded.
  if (u.loaded_span) loaded = MjdSpan{(*u.loaded_span)[0], (*u.loaded_span)[1]};
  return earth_orientation_coverage(loaded, tdb, u.required_start, u.required_end);
}

std::string ObserverError::to_string() const {
  switch (kind_) {
    case Kind::CodeNotFound: {
      // The caller's text, unless it is not text at all.
      const bool utf8 = !text::check_utf8(text_);
      // Both arms are views, so the conditional has a single type and the stored text is not
      // copied.
      return format("unknown observatory code: {}", utf8 ? std::string_view(text_) : std::string_view("???"));
    }
    case Kind::RovingObserver:
      return format(
          "obs code {} ({}) has no fixed site: MPC publishes no planetodetic constants for it because the observer's "
          "position travels with each observation. Build it with Observer::from_geodetic from the "
          "longitude/latitude/altitude in the observation record (ADES carries them per observation) — there is no "
          "registry entry to look up and no defensible default",
          code_display(code_), name_);
    case Kind::BpcNotCovering: return format("BPC does not cover epoch MJD TDB = {}", epoch_display(epoch_));
    case Kind::EarthOrientationCoverage: {
      // Wrapping the stored span gives access to the routines that word it. They compare it with
      // the required a_ to b_: a span short at one end names the kernel for that end, while a span
      // that reaches past both ends is described as having an interior gap.
      const EarthOrientationCoverage coverage{loaded_};
      return format(
          "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = {}: {}. One of the three required "
          "Earth kernels is missing/truncated ({}); assemble the handle via EphemerisData::load_with_earth_kernels "
          "(or KernelPaths::load_ephemeris_for_tier), not a single-BPC load",
          epoch_display(epoch_), coverage.describe_span(a_, b_), coverage.describe_missing(a_, b_));
    }
    case Kind::SpkTranslation: return format("SPK translation error: {}", text_);
    case Kind::RegistryNotLoaded: return "observatory code registry not loaded in EphemerisData";
    case Kind::NoBPC:
      return "BPC (Earth orientation) data not loaded in EphemerisData — a site with a real geocentric offset cannot "
             "be placed or accelerated without it (the diurnal term is ~85% of a ground station's barycentric "
             "acceleration). Build the handle with `EphemerisData::load`, which loads `earth_latest_high_prec.bpc` "
             "alongside the SPK, rather than `load_minimal`";
    case Kind::SpacecraftEphemerisUnavailable:
      return format(
          "no usable SPK ephemeris for obs code {} ({}, NAIF id {}) at this epoch: {}. trelline resolves a "
          "space-based observer only from a kernel the caller has already loaded and never fetches or substitutes "
          "one — load the mission's SPK (EphemerisData::load_spk, or SPKSet::load_file_filtered for a kernel that "
          "also bundles planetary segments) before constructing observers for this code",
          code_display(code_), spacecraft_name(code_), naif_id_, reason_text(reason_));
    // The distance is passed twice, once with a decimal and once rounded. With b_ at 6478.137 km,
    // 7000 km reads "above the Kármán line" and 100 km "below Earth's surface". A distance inside
    // the shell would also read as below the surface, so the error suits only distances outside
    // it.
    case Kind::HorizonUndecidable:
      return format(
          "cannot decide whether obs code {} has a local horizon: it sits {:.1} km from Earth's center, outside both "
          "the geocenter and the {:.1}–{:.1} km shell a site on Earth occupies, and the code is not a registered "
          "spacecraft. This is what a space-based observer under an unregistered code looks like ({:.0} km ≈ {} ); "
          "register the code in SPACECRAFT_OBSERVERS if it is a spacecraft, rather than having trelline guess between "
          "a satellite and a ground station",
          code_display(code_), c_, a_, b_, c_, c_ > b_ ? "above the Kármán line" : "below Earth's surface");
    case Kind::FrameMismatch:
      return format(
          "observer frame mismatch: this operation requires {} and the observer is in {}; transform it back before "
          "calling",
          frame_a_, frame_b_);
    case Kind::OriginMismatch:
      return format(
          "observer origin mismatch: this operation requires a state relative to {} and the observer is relative to "
          "{}; transform it back before calling",
          origin_a_, origin_b_);
    case Kind::SpaceTelescopeAcceleration:
      return format(
          "obs code {} names a space-based telescope, which has no ground-station acceleration: it is in free fall at "
          "its own position, not carried by Earth's rotation",
          code_display(code_));
    case Kind::UnsupportedFrameTransition:
      return format("unsupported observer frame transition: {} -> {} (only ICRF <-> EclipticJ2000 is implemented)",
                    frame_a_, frame_b_);
    case Kind::UntranslatableOrigin:
      return format(
          "cannot translate an observer state to origin {}: it is not an SPK body, and its SSB chain currently "
          "resolves to Earth's — translating would silently return a geocentric state, wrong by the site offset "
          "(~6378 km) and its diurnal velocity (~0.46 km/s)",
          origin_a_);
  }
  // The cases above cover all the enumerators of Kind, so this is reached only by a value outside
  // them.
  return "?";
}

}  // namespace trelline
