/*
 * Turns a failed SPK lookup into text, either one sentence for a user or a struct-like form for
 * diagnostics. Both methods switch on the kind and print just the fields that kind's factory
 * filled in, since the others still hold their defaults. The tests compare many of these strings
 * literally, so rewording one breaks them.
 */
#include "trelline/development_ephemeris/spk_error.hpp"

#include "trelline/text/format.hpp"

namespace trelline {

std::string SPKError::to_string() const {
  switch (kind_) {
    case Kind::EpochOutOfRange:
      return text::format("No SPK segment covers epoch MJD TDB {} for target={}, center={}", mjd_tdb_, target_,
                          center_);
    case Kind::NoPath: return text::format("No SPK segment path found for target={}, center={}", target_, center_);
    case Kind::MissingSegment: {
      // The target alone picks the hint: 399 gets the planetary one, 2000001 the asteroid one, and
      // a negative id such as -82 also falls on the planetary side.
      const char* hint = target_ < 2000000 ? "Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp"
                                           : "the N16 asteroid perturbers require sb441-n16.bsp";
      return text::format(
          "No SPK segment loaded for (target={}, center={}) required by body '{}' — the segment is absent from "
          "every loaded kernel ({})",
          target_, center_, body_, hint);
    }
    case Kind::RecordNormalizationOutOfRange:
      // No pair is named because this kind leaves target and center at 0. For 16-day records, an
      // epoch 16 days past the last one lies 24 days from its midpoint, so the normalized time is
      // 24 / 8 = 3.
      return text::format(
          "SPK Chebyshev record normalization out of range at MJD TDB {}: normalized time {} lies outside [-1, 1] "
          "by more than this crate's boundary-round-off tolerance. Either the segment is malformed or the "
          "tolerance is too tight for this kernel's record layout",
          mjd_tdb_, normalized_);
    case Kind::SegmentFailure:
    // For these two kinds body_ holds the finished message, not a body's name.
    case Kind::KernelFileChanged: return body_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "?";
}

std::string SPKError::debug_string(bool alternate) const {
  switch (kind_) {
    case Kind::EpochOutOfRange:
      return text::DebugStruct("EpochOutOfRange", alternate)
          .field("mjd_tdb", mjd_tdb_)
          .field("target", target_)
          .field("center", center_)
          .finish();
    case Kind::NoPath:
      return text::DebugStruct("NoPath", alternate).field("target", target_).field("center", center_).finish();
    case Kind::MissingSegment:
      return text::DebugStruct("MissingSegment", alternate)
          .field("target", target_)
          .field("center", center_)
          .field("body", std::string_view(body_))
          .finish();
    case Kind::RecordNormalizationOutOfRange:
      return text::DebugStruct("RecordNormalizationOutOfRange", alternate)
          .field("mjd_tdb", mjd_tdb_)
          .field("normalized", normalized_)
          .finish();
    case Kind::SegmentFailure: return text::debug_tuple("SegmentFailure", {text::quote(body_)}, alternate);
    case Kind::KernelFileChanged: return text::debug_tuple("KernelFileChanged", {text::quote(body_)}, alternate);
  }
  return "?";
}

}  // namespace trelline
