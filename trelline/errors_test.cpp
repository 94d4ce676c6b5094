// The engine error and the component errors it carries: every EngineError
// kind with its tag and exact text, the conversions from the data-directory
// and data-loading errors (one "I/O error: " prefix, never two), nested
// coordinate-error chains, the two-body, ephemeris-lookup, SPK, state-query
// and propagation texts, the propagation error of a failed integration, the
// Earth-kernel wording, and the I/O error forms.
#include "trelline/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/messages.hpp"
#include "trelline/orbits.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using EK = EngineError::Kind;

// Expected rendering of ENOENT, holding both the system wording and the number 2 that ENOENT has
// on Linux. The I/O error test at the end compares against this constant, while the tables in
// between spell the same text out inside longer messages.
constexpr const char* kEnoent = "No such file or directory (os error 2)";

// Unwraps the factory's result with value(), so callers must pass a number that the factory
// accepts. The tests use 4 and 433; 4 is the useful one for telling the two renderings apart,
// since its display name is "Asteroid 4 (Vesta)" and its variant name is "Asteroid(4)".
Origin asteroid(std::int64_t n) { return Origin::asteroid(n).value(); }
// The code must be one the factory accepts, since the result is unwrapped unchecked. "F51" shows
// up in diagnostic forms as the character codes [70, 53, 49], because 'F' is 70, '5' is 53 and '1'
// is 49.
Origin observatory(const char* code) { return Origin::observatory(code).value(); }

// Counts matches by searching again from one character past the previous hit, so overlapping
// matches count too: "aa" occurs twice in "aaa". The needle used here, "I/O error: ", cannot
// overlap itself, so its count is simply the number of prefixes in a message.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The step of one past the last hit is what ends the loop: searching again from the hit itself
  // would find the same match forever. Once no match is left, find returns npos and the loop
  // stops, which also gives 0 for a needle that never occurs.
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The chain from a batch transform down to the SPK reader.
CoordinateError spk_chain() {
  // Three error types are nested here, and each adds its own prefix when rendered: "batch element
  // 3 failed to transform: ", then "Translation error: ", then "SPK evaluation error: ", then the
  // reader's own text. Tests for the engine, coordinate and propagation errors reuse this value,
  // so its numbers (3, 60000.5, 399, 0) are spelled out in their expected strings and have to
  // change together with them.
  return CoordinateError::element(
      3, CoordinateError::translation(EphemerisLookupError::spk(SPKError::epoch_out_of_range(60000.5, 399, 0))));
}

// Closing text of the Earth-orientation coverage messages, starting with ". " because it follows
// the bracket of the required span directly. It is a std::string so that a row can write literal +
// tail; two plain literals cannot be added with +. Adjacent literals are joined before the + is
// applied, so only one addition takes place per row.
const std::string kEarthKernelsTail =
    ". All three Earth kernels are required — historical (earth_620120_*.bpc), high-precision "
    "(earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc)";

// Fixed part of the overlap message after the body name. It opens with a comma since the name runs
// straight into it, as in "from Earth, its own perturber". The orbit id, the two distances and the
// body name come before it and are checked by each row.
const std::string kOverlapTail =
    ", its own perturber, so the default SubstituteSpk policy returned SPK samples without integrating — there is "
    "no STM and no sensitivity chain, and this entry point computes only differential quantities. Re-run through "
    "propagate() with ephemeris_overlap_policy: ExcludeAndIntegrate";

// Requirement text for the Historical role. It is compared both inside the complete engine message
// and against earth_kernel_requirement, so the two must keep the same wording. The floor 37696 is
// also the start of kMandate, and the upper limit 55000 is where the high-precision band begins.
const std::string kHistoricalRequirement =
    "must cover the deep past down to the mandate floor MJD TDB 37696 (1962-02-01) and up to MJD TDB 55000 (≈2009)";
// The band's lower end, 55000, meets the upper limit of the historical requirement, so the two
// texts describe adjoining ranges. Limits are written here without decimals, whereas a loaded span
// in the same message is printed with one, as in [55000.0, 59000.0].
const std::string kHighPrecisionRequirement =
    "must span the measured near-present band MJD TDB [55000, 60310] (≈2009 to 2024-01-01)";
// Names just an end date and no start. The horizon 97200 equals the upper end of kMandate, so both
// have to move together if the mandate changes.
const std::string kPredictRequirement = "must reach the mandate horizon MJD TDB 97200 (2125-01-01)";

// The required span handed to the coverage errors, which print it as [37696.0, 97200.0]. The
// expected strings spell those numbers out rather than deriving them from this constant, so
// changing a limit here means editing the strings and the requirement texts as well.
constexpr MjdSpan kMandate{37696.0, 97200.0};

// --- EngineError: every kind, its tag and its text ------------------------------------

struct EngineCase {
  // Numeric value the error's kind must have. Holding it as a plain number rather than an
  // enumerator pins the numbering itself: reordering the kinds fails the test even when the texts
  // stay the same.
  int tag;
  EngineError error;
  // The complete message, compared whole. It also serves as the trace label, so a failing row can
  // be recognised by its text.
  std::string text;
};

// Rows are grouped by kind in ascending tag order, with several rows where a kind accepts
// different inputs or formats numbers. Each row is checked for its tag and its text, and the tags
// seen are collected so that a kind without a row is noticed. A new kind needs a row here plus an
// update to the count and to the last enumerator checked at the end.
TEST(EngineError, EveryKindHasItsTagAndExactText) {
  // Exercises the scale conversion inside the coverage message. The offset of 69.184 s divided by
  // 86400 s is 0.00080 of a day, so a UTC date of 60000.0 has to appear as 60000.00080; printing
  // the stored number unconverted would give 60000.00000.
  const Epoch utc_serving = Epoch::try_from_mjd_utc(60000.0).value();
  // Several rows exist for their rounding. Span limits get one decimal: 60999.96 becomes 61000.0,
  // and 40000.25, an exact tie in binary, becomes 40000.2. The serving epoch gets five:
  // 60000.123456 becomes 60000.12346. The sigma-point row prints 3.0 as "3" while the default
  // beside it stays "1.0". An empty file list leaves "Missing data files: " with its trailing
  // space, and the directory is appended in parentheses when one is given. Transform and I/O
  // errors accept either a typed error or a text already rendered.
  const EngineCase cases[] = {
      {0, EngineError::transform(CoordinateError::unsupported_frame_rotation(Frame::ICRF, Frame::ITRF93)),
       "Transform error: Unsupported frame rotation: ICRF → ITRF93"},
      {0, EngineError::transform(spk_chain()),
       "Transform error: batch element 3 failed to transform: Translation error: SPK evaluation error: No SPK "
       "segment covers epoch MJD TDB 60000.5 for target=399, center=0"},
      {0, EngineError::transform(std::string("already rendered")), "Transform error: already rendered"},

      {1, EngineError::io(IoError::from_errno(ENOENT)), "I/O error: No such file or directory (os error 2)"},
      {1, EngineError::io(IoError::from_errno(EACCES)), "I/O error: Permission denied (os error 13)"},
      {1, EngineError::io(IoError::other("short read on de440.bsp")), "I/O error: short read on de440.bsp"},
      {1, EngineError::io(std::string("disk full")), "I/O error: disk full"},

      {2, EngineError::daf(DafError::invalid_format("not a DAF file").to_string()),
       "DAF error: Invalid Format: not a DAF file"},
      {3, EngineError::tpc(TpcError::invalid_header("DAF/SPK").to_string()),
       "TPC error: TPC invalid header: expected KPL/PCK, got \"DAF/SPK\""},
      {4, EngineError::malformed_data("observatory code registry: unknown MPC observatory code: \"F51\""),
       "Malformed data: observatory code registry: unknown MPC observatory code: \"F51\""},

      {5, EngineError::missing_data_files({"a", "b"}), "Missing data files: a, b"},
      {5, EngineError::missing_data_files({"de440.bsp"}), "Missing data files: de440.bsp"},
      {5, EngineError::missing_data_files({}), "Missing data files: "},
      {5, EngineError::missing_data_files({"a", "b"}, "/data/tarsel"), "Missing data files: a, b (directory: /data/tarsel)"},

      {6, EngineError::data_download_failed("HTTP 503 from naif.jpl.nasa.gov"),
       "Data download failed: HTTP 503 from naif.jpl.nasa.gov"},
      {7, EngineError::data_unavailable("offline mode and de440.bsp is not cached"),
       "Data unavailable: offline mode and de440.bsp is not cached"},

      {8, EngineError::ephemeris_overlap("A1", "Earth", 0.012, 0.001),
       "Ephemeris overlap: orbit \"A1\" starts 0.012 AU / 0.001 AU/day from Earth" + kOverlapTail},
      // Three decimals, rounded; the orbit id quoted with escapes.
      {8, EngineError::ephemeris_overlap("2024 \"YR4\"", "Moon", 0.01249, 0.0126),
       "Ephemeris overlap: orbit \"2024 \\\"YR4\\\"\" starts 0.012 AU / 0.013 AU/day from Moon" + kOverlapTail},
      {8, EngineError::ephemeris_overlap("A2", "Asteroid 4 (Vesta)", 2.0, 0.0),
       "Ephemeris overlap: orbit \"A2\" starts 2.000 AU / 0.000 AU/day from Asteroid 4 (Vesta)" + kOverlapTail},

      {9, EngineError::invalid_argument("times must be finite"), "Invalid argument: times must be finite"},
      {10, EngineError::propagation(PropagationError::empty_times().message()),
       "Propagation error: Times array is empty"},
      {11, EngineError::system_build("no perturbers selected"), "System build error: no perturbers selected"},

      {12, EngineError::sigma_point_fallback(1.5, 12),
       "Unrepresentable Auto sigma-point fallback: trelline n_sigma=1.5, samples_per_plane=12 differ from "
       "tarsel-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface"},
      {12, EngineError::sigma_point_fallback(3.0, 8),
       "Unrepresentable Auto sigma-point fallback: trelline n_sigma=3, samples_per_plane=8 differ from "
       "tarsel-core defaults (n_sigma=1.0, samples_per_plane=8) and are not exposed at this surface"},

      {13, EngineError::earth_orientation_coverage(MjdSpan{37000.0, 61000.0}, std::nullopt, kMandate),
       "Earth-orientation coverage is incomplete: loaded MJD TDB [37000.0, 61000.0], required [37696.0, 97200.0]" +
           kEarthKernelsTail},
      {13, EngineError::earth_orientation_coverage(std::nullopt, std::nullopt, kMandate),
       "Earth-orientation coverage is incomplete: no Earth-orientation segments are loaded at all, required "
       "[37696.0, 97200.0]" +
           kEarthKernelsTail},
      {13,
       EngineError::earth_orientation_coverage(MjdSpan{40000.25, 60999.96}, Epoch::from_mjd_tdb(60000.123456),
                                               kMandate),
       "Earth-orientation coverage is incomplete while serving MJD TDB 60000.12346: loaded MJD TDB [40000.2, "
       "61000.0], required [37696.0, 97200.0]" +
           kEarthKernelsTail},
      // A UTC serving epoch is printed as its TDB date (TDB - UTC = 69.184 s).
      {13, EngineError::earth_orientation_coverage(std::nullopt, utc_serving, kMandate),
       "Earth-orientation coverage is incomplete while serving MJD TDB 60000.00080: no Earth-orientation segments "
       "are loaded at all, required [37696.0, 97200.0]" +
           kEarthKernelsTail},

      {14, EngineError::earth_kernel_insufficient(EarthKernelRole::Historical, MjdSpan{40000.0, 55000.0}),
       "Earth kernel Historical — earth_620120_*.bpc (historical) — covers only MJD TDB [40000.0, 55000.0] but " +
           kHistoricalRequirement},
      {14, EngineError::earth_kernel_insufficient(EarthKernelRole::HighPrecision, std::nullopt),
       "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — carries no "
       "Earth-orientation segments but " +
           kHighPrecisionRequirement},
      {14, EngineError::earth_kernel_insufficient(EarthKernelRole::HighPrecision, MjdSpan{55000.0, 59000.04}),
       "Earth kernel HighPrecision — earth_latest_high_prec.bpc (high-precision, measured EOP) — covers only MJD "
       "TDB [55000.0, 59000.0] but " +
           kHighPrecisionRequirement},
      {14, EngineError::earth_kernel_insufficient(EarthKernelRole::Predict, MjdSpan{60000.0, 90000.0}),
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — covers only MJD TDB [60000.0, 90000.0] "
       "but " +
           kPredictRequirement},
      {14, EngineError::earth_kernel_insufficient(EarthKernelRole::Predict, std::nullopt),
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — carries no Earth-orientation segments "
       "but " +
           kPredictRequirement},
  };

  // A set, because several rows share a kind: the five rows tagged 14 add a single entry, so the
  // size counts distinct kinds and not rows.
  std::set<int> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The scoped enumerator has no implicit conversion to int, hence the cast before comparing it
    // with the row's number.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    EXPECT_EQ(c.error.message(), c.text);
    tags.insert(c.tag);
  }
  // The table exercises every kind, 0 to 14.
  EXPECT_EQ(tags.size(), 15u);
  // Together with the count this rules out gaps: fifteen different whole numbers whose smallest is
  // 0 and whose largest is 14 must be 0 to 14 exactly.
  EXPECT_EQ(*tags.begin(), 0);
  // Compared with the named enumerator and not with 14, which ties the end of the table to the
  // enum. When a kind is added after this one, the name here and the count above change together.
  EXPECT_EQ(*tags.rbegin(), static_cast<int>(EK::EarthKernelInsufficient));
}

// Builds the epoch directly from its fields instead of through try_from_mjd_utc, which lets a UTC
// date with no TDB counterpart reach the formatter. MJD 1000 falls in 1861, far before the range
// that can be converted. The rule being kept is that building an error message must not itself
// fail.
TEST(EngineError, CoverageWithAnUnconvertibleServingEpochStillFormats) {
  // A UTC date before 1960 has no TDB date; the message prints the raw date
  // rather than failing.
  const EngineError e = EngineError::earth_orientation_coverage(std::nullopt, Epoch{1000.0, TimeScale::UTC}, kMandate);
  // The stored number 1000.0 is printed with the same five decimals as a converted date, giving
  // 1000.00000, and the rest of the message is unaffected by the fallback.
  EXPECT_EQ(e.message(),
            "Earth-orientation coverage is incomplete while serving MJD TDB 1000.00000: no Earth-orientation segments "
            "are loaded at all, required [37696.0, 97200.0]" +
                kEarthKernelsTail);
}

// The payload accessors may be called on an error of any kind tested here. An error that does not
// carry the payload answers with an empty list or an empty optional, so callers can ask without
// checking the kind first.
TEST(EngineError, AccessorsOfTheCarriedPayloads) {
  const EngineError files = EngineError::missing_data_files({"de440.bsp", "sb441-n16.bsp"});
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // comma inside the list would otherwise split it into further macro arguments.
  EXPECT_EQ(files.missing_files(), (std::vector<std::string>{"de440.bsp", "sb441-n16.bsp"}));
  EXPECT_FALSE(files.io_error().has_value());

  const EngineError io = EngineError::io(IoError::from_errno(ENOENT));
  // A fatal assertion, because the next line dereferences the optional and doing so when it is
  // empty is undefined behaviour. ASSERT leaves the test at this point, where EXPECT would carry
  // on into the dereference.
  ASSERT_TRUE(io.io_error().has_value());
  // The errno survives as a number and not merely inside the text, so a caller can branch on it
  // without parsing the message.
  EXPECT_EQ(io.io_error()->os_code(), std::optional<int>(ENOENT));
  EXPECT_TRUE(io.missing_files().empty());

  // Malformed data carries text alone, so both payload accessors come back empty for it.
  EXPECT_TRUE(EngineError::malformed_data("x").missing_files().empty());
  EXPECT_FALSE(EngineError::malformed_data("x").io_error().has_value());
}

// --- conversions ----------------------------------------------------------------------

struct ConversionCase {
  // Trace label of the row. The message cannot serve for this, since several conversions end in
  // the same text, such as the ENOENT one.
  const char* name;
  EngineError error;
  // Given as an enumerator rather than a number: the numbering is already pinned by the table of
  // kinds, and here it matters which kind a source error is mapped to.
  EK kind;
  std::string text;
};

// Shared checker for the conversion tables: the resulting kind, the whole message, and the prefix
// rule. The conversions have already run by the time it is called, as each row stores the finished
// EngineError.
void check_conversions(const std::vector<ConversionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    // At most one rather than exactly one, since the table also holds kinds such as
    // DataUnavailable whose messages carry no I/O prefix. The exact text above would already
    // reveal a doubled prefix; this line states the rule by itself, so it also holds if someone
    // copies a doubled prefix into an expected string.
    EXPECT_LE(occurrences(c.error.message(), "I/O error: "), 1u);
  }
}

// Missing files and HTTP failures have engine kinds of their own. I/O, data-directory,
// observatory, unhosted-kernel and cancellation errors all become Io. A data-load error is not
// wrapped but converted by its cause, so a decode failure ends as Daf while an ENOENT met by a
// kernel reader ends as Io.
TEST(EngineErrorConversion, FromDataManagerError) {
  // The third field of DataDirError is the link target and it changes the sentence: empty gives
  // "data directory /x exists but is not a directory", while "/mnt/gone" gives "is a symbolic link
  // to /mnt/gone and its target does not exist". The directory passed with missing files survives
  // the conversion and appears in parentheses after the names. The data-load rows pass through two
  // or three wrappers and still show just the text of the innermost cause.
  check_conversions({
      {"missing files", EngineError::from_data_error(DataManagerError::missing_data_files({"a", "b"})),
       EK::MissingDataFiles, "Missing data files: a, b"},
      {"no missing files named", EngineError::from_data_error(DataManagerError::missing_data_files({})),
       EK::MissingDataFiles, "Missing data files: "},
      {"the directory searched",
       EngineError::from_data_error(DataManagerError::missing_data_files({"a", "b"}, "/data/tarsel")),
       EK::MissingDataFiles, "Missing data files: a, b (directory: /data/tarsel)"},
      {"http", EngineError::from_data_error(DataManagerError::http("404 Not Found for de440.bsp")),
       EK::DataDownloadFailed, "Data download failed: 404 Not Found for de440.bsp"},
      {"os error", EngineError::from_data_error(DataManagerError::io(IoError::from_errno(ENOENT))), EK::Io,
       "I/O error: No such file or directory (os error 2)"},
      {"other io error", EngineError::from_data_error(DataManagerError::io(IoError::other("lock held"))), EK::Io,
       "I/O error: lock held"},
      {"data directory",
       EngineError::from_data_error(DataManagerError::data_dir(DataDirError{"/x", "exists but is not a directory", {}})),
       EK::Io, "I/O error: data directory /x exists but is not a directory"},
      {"data directory symlink",
       EngineError::from_data_error(
           DataManagerError::data_dir(DataDirError{"/data", "its target does not exist", "/mnt/gone"})),
       EK::Io, "I/O error: data directory /data is a symbolic link to /mnt/gone and its target does not exist"},
      {"unregistered space observatory",
       EngineError::from_data_error(DataManagerError::unregistered_space_observatory("C99")), EK::Io,
       "I/O error: MPC code C99 is not a registered space-based observatory"},
      {"unhosted kernel",
       EngineError::from_data_error(DataManagerError::unhosted_kernel("no server hosts the kernel of C57")), EK::Io,
       "I/O error: no server hosts the kernel of C57"},
      {"cancelled", EngineError::from_data_error(DataManagerError::cancelled()), EK::Io,
       "I/O error: download cancelled"},
      {"data load, DAF decode",
       EngineError::from_data_error(DataManagerError::data_load(DataLoadError::spk(DafError::decode("bad record")))),
       EK::Daf, "DAF error: Decode Error: bad record"},
      {"data load, DAF os error",
       EngineError::from_data_error(
           DataManagerError::data_load(DataLoadError::bpc(DafError::io(IoError::from_errno(ENOENT))))),
       EK::Io, "I/O error: No such file or directory (os error 2)"},
      {"data load, observatory codes missing",
       EngineError::from_data_error(DataManagerError::data_load(
           DataLoadError::observatory_codes(ObservatoryRegistryError::io(IoError::from_errno(ENOENT))))),
       EK::Io, "I/O error: No such file or directory (os error 2)"},
  });
}

// An I/O error has to be carried over as a value and not as rendered text. The source's own text
// already begins with "I/O error: ", so wrapping that text in another I/O error would print the
// prefix twice and lose the errno.
TEST(EngineErrorConversion, OsErrorKeepsItsOwnIoErrorAndOnePrefix) {
  // Kept in a variable so that the payload of the converted error can be compared with the very
  // value that went in.
  const IoError os = IoError::from_errno(ENOENT);
  const DataManagerError source = DataManagerError::io(os);
  // The data-directory message itself carries the prefix ...
  ASSERT_EQ(source.to_string(), "I/O error: No such file or directory (os error 2)");
  // The conversion takes the IoError out of the source, and the engine error then adds the prefix
  // itself when its message is built.
  const EngineError e = EngineError::from_data_error(source);
  // ... and the engine error does not add a second one.
  EXPECT_EQ(occurrences(e.message(), "I/O error: "), 1u);
  // Looks for the doubled prefix as one string. The count above demands exactly one occurrence, so
  // it would fail on a missing prefix too, which the looser check in check_conversions lets pass.
  EXPECT_EQ(e.message().find("I/O error: I/O error:"), std::string::npos);
  // Must be fatal, because the two lines after it dereference the optional.
  ASSERT_TRUE(e.io_error().has_value());
  EXPECT_EQ(*e.io_error(), os);
  // Written as the literal 2 and not as ENOENT, so the number seen in the text and the number
  // returned by the accessor are tied together.
  EXPECT_EQ(e.io_error()->os_code(), std::optional<int>(2));
}

// These failures have no errno and no engine kind of their own, so they travel as an IoError of
// the Other form whose text is the source's full text. "download cancelled" is stored as it
// stands, and the engine message becomes "I/O error: download cancelled".
TEST(EngineErrorConversion, OtherDataManagerFailuresCarryTheirFullMessage) {
  const DataManagerError sources[] = {
      DataManagerError::data_dir(DataDirError{"/x", "exists but is not a directory", {}}),
      DataManagerError::unregistered_space_observatory("C99"),
      DataManagerError::unhosted_kernel("no server hosts the kernel of C57"),
      DataManagerError::cancelled(),
  };
  // One loop body covers the four sources, as the rule is the same for each; the source's own text
  // labels the trace.
  for (const auto& s : sources) {
    SCOPED_TRACE(s.to_string());
    const EngineError e = EngineError::from_data_error(s);
    EXPECT_EQ(e.kind(), EK::Io);
    // Being fatal, a failure here ends the whole test and not just this pass of the loop, so later
    // sources are not checked in that run.
    ASSERT_TRUE(e.io_error().has_value());
    // Without an errno to report, the code must be empty and not 0, as 0 could be read as an
    // operating-system code.
    EXPECT_FALSE(e.io_error()->os_code().has_value());
    // Compares against the source's own rendering instead of a spelled-out string. It holds
    // because these sources add no "I/O error: " prefix of their own, unlike the plain I/O source
    // in the test above.
    EXPECT_EQ(e.io_error()->to_string(), s.to_string());
    EXPECT_EQ(e.io_error()->kind_name(), "Other");
  }
}

// The list is deliberately not in alphabetical order: "earth_latest_high_prec.bpc" comes last but
// would sort first. Both checks below therefore fail if the conversion sorts the names, as well as
// when it drops one.
TEST(EngineErrorConversion, MissingFilesKeepTheirList) {
  const std::vector<std::string> names{"de440.bsp", "sb441-n16.bsp", "earth_latest_high_prec.bpc"};
  const EngineError e = EngineError::from_data_error(DataManagerError::missing_data_files(names));
  // The names stay available as separate strings, so a caller that wants to fetch the files need
  // not split the message at its commas.
  EXPECT_EQ(e.missing_files(), names);
  EXPECT_EQ(e.message(), "Missing data files: de440.bsp, sb441-n16.bsp, earth_latest_high_prec.bpc");
}

// The cause decides the kind, not the loader that met it. An I/O failure in the SPK, BPC, GM or
// observatory-code reader becomes Io; other DAF and TPC failures keep Daf and Tpc. Registry, ICGEM
// and PDS SHA content errors share MalformedData, so their text names the source, as in
// "observatory code registry: ". Missing segments and GMs become DataUnavailable, and the two
// Earth-orientation errors map to the two Earth kinds.
TEST(EngineErrorConversion, FromDataLoadError) {
  const IoError enoent = IoError::from_errno(ENOENT);
  // Argument orders to watch: earth_orientation_incomplete takes the required span before the
  // loaded one, the reverse of EngineError::earth_orientation_coverage, and has no serving epoch,
  // so "while serving" is absent. utf8(5, 1) is the index and then the length. In the missing-item
  // lists the number after the name is the target: 301 yields BODY301_GM, and the SPK row also
  // prints its last number, 10, as the center. Parse errors put the offending line on a second
  // line of the message.
  check_conversions({
      {"SPK os error", EngineError::from_ephemeris_error(DataLoadError::spk(DafError::io(enoent))), EK::Io,
       "I/O error: No such file or directory (os error 2)"},
      {"BPC os error", EngineError::from_ephemeris_error(DataLoadError::bpc(DafError::io(IoError::from_errno(EACCES)))),
       EK::Io, "I/O error: Permission denied (os error 13)"},
      {"SPK other io error", EngineError::from_ephemeris_error(DataLoadError::spk(DafError::io(IoError::other("eof")))),
       EK::Io, "I/O error: eof"},
      {"SPK format", EngineError::from_ephemeris_error(DataLoadError::spk(DafError::invalid_format("NAIF/DAF"))),
       EK::Daf, "DAF error: Invalid Format: NAIF/DAF"},
      {"BPC utf-8", EngineError::from_ephemeris_error(DataLoadError::bpc(DafError::utf8(5, 1))), EK::Daf,
       "DAF error: UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 5"},
      {"GM os error", EngineError::from_ephemeris_error(DataLoadError::gm(TpcError::io(enoent))), EK::Io,
       "I/O error: No such file or directory (os error 2)"},
      {"GM header", EngineError::from_ephemeris_error(DataLoadError::gm(TpcError::invalid_header("DAF/SPK"))), EK::Tpc,
       "TPC error: TPC invalid header: expected KPL/PCK, got \"DAF/SPK\""},
      {"GM parse",
       EngineError::from_ephemeris_error(
           DataLoadError::gm(TpcError::parse(LineError{12, "bad value", "BODY399_GM = ( x )"}))),
       EK::Tpc, "TPC error: TPC parse error at line 12: bad value\n  line: BODY399_GM = ( x )"},
      // A missing registry file is the not-found error itself, not malformed data.
      {"observatory codes os error",
       EngineError::from_ephemeris_error(DataLoadError::observatory_codes(ObservatoryRegistryError::io(enoent))),
       EK::Io, "I/O error: No such file or directory (os error 2)"},
      {"observatory codes unknown",
       EngineError::from_ephemeris_error(
           DataLoadError::observatory_codes(ObservatoryRegistryError::unknown_observatory("F51"))),
       EK::MalformedData, "Malformed data: observatory code registry: unknown MPC observatory code: \"F51\""},
      {"observatory codes missing field",
       EngineError::from_ephemeris_error(
           DataLoadError::observatory_codes(ObservatoryRegistryError::missing_field("F51", "Longitude"))),
       EK::MalformedData, "Malformed data: observatory code registry: MPC entry \"F51\" missing field \"Longitude\""},
      {"observatory codes json",
       EngineError::from_ephemeris_error(DataLoadError::observatory_codes(
           ObservatoryRegistryError::json(json_error_text("expected value", 1, 1)))),
       EK::MalformedData, "Malformed data: observatory code registry: MPC JSON parse error: expected value at line 1 "
                          "column 1"},
      {"ICGEM", EngineError::from_ephemeris_error(DataLoadError::icgem(IcgemError::missing_header_field("radius"))),
       EK::MalformedData, "Malformed data: ICGEM gravity field: Missing required header field: radius"},
      {"ICGEM normalization",
       EngineError::from_ephemeris_error(DataLoadError::icgem(IcgemError::unsupported_normalization("unnormalized"))),
       EK::MalformedData,
       "Malformed data: ICGEM gravity field: Unsupported normalization: \"unnormalized\" (only \"fully_normalized\" "
       "is supported)"},
      {"PDS SHA",
       EngineError::from_ephemeris_error(DataLoadError::pds_sha(PdsShaError::unsupported_normalization_state(0))),
       EK::MalformedData,
       "Malformed data: PDS SHA gravity field: Unsupported normalization state: 0 (only 1 = fully normalized is "
       "supported)"},
      {"PDS SHA parse",
       EngineError::from_ephemeris_error(
           DataLoadError::pds_sha(PdsShaError::parse(LineError{3, "expected a number", "1.0 x"}))),
       EK::MalformedData, "Malformed data: PDS SHA gravity field: Parse error at line 3: expected a number\n  1.0 x"},
      // A kernel without what the tier needs is data the engine lacks, not a
      // malformed file.
      {"missing segments",
       EngineError::from_ephemeris_error(
           DataLoadError::missing_spk_segments(ForceModelTier::Standard, {{"Asteroid 1 (Ceres)", 2000001, 10}})),
       EK::DataUnavailable,
       "Data unavailable: the SPK kernel has no segment for 'Asteroid 1 (Ceres)' (target=2000001, center=10), which "
       "the Standard force-model tier needs"},
      {"missing GMs",
       EngineError::from_ephemeris_error(
           DataLoadError::missing_gms(ForceModelTier::Approximate, {{"Moon", 301, 0}, {"Pluto Barycenter", 9, 0}})),
       EK::DataUnavailable,
       "Data unavailable: the GM kernel has no GM for 'Moon' (BODY301_GM), 'Pluto Barycenter' (BODY9_GM), which the "
       "Approximate force-model tier needs"},
      {"Earth orientation incomplete",
       EngineError::from_ephemeris_error(DataLoadError::earth_orientation_incomplete(
           kMandate, EarthOrientationCoverage{MjdSpan{37000.0, 61000.0}})),
       EK::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete: loaded MJD TDB [37000.0, 61000.0], required [37696.0, 97200.0]" +
           kEarthKernelsTail},
      {"Earth orientation absent",
       EngineError::from_ephemeris_error(
           DataLoadError::earth_orientation_incomplete(kMandate, EarthOrientationCoverage{std::nullopt})),
       EK::EarthOrientationCoverage,
       "Earth-orientation coverage is incomplete: no Earth-orientation segments are loaded at all, required "
       "[37696.0, 97200.0]" +
           kEarthKernelsTail},
      {"Earth kernel with span",
       EngineError::from_ephemeris_error(
           DataLoadError::earth_orientation_kernel(EarthKernelRole::Predict, MjdSpan{60000.0, 90000.0})),
       EK::EarthKernelInsufficient,
       "Earth kernel Predict — earth_*_predict.bpc (long-term predict) — covers only MJD TDB [60000.0, 90000.0] "
       "but " +
           kPredictRequirement},
      {"Earth kernel without span",
       EngineError::from_ephemeris_error(
           DataLoadError::earth_orientation_kernel(EarthKernelRole::Historical, std::nullopt)),
       EK::EarthKernelInsufficient,
       "Earth kernel Historical — earth_620120_*.bpc (historical) — carries no Earth-orientation segments but " +
           kHistoricalRequirement},
  });
}

// Goes further than the text checks of the table: the IoError inside the engine error must equal
// the one the reader reported. A conversion that stored the same words as an Other error would
// print the same message and still fail here.
TEST(EngineErrorConversion, IoFromReadersIsTheReadersOwnError) {
  const IoError enoent = IoError::from_errno(ENOENT);
  // The same ENOENT goes through four readers with three different error types (DafError, TpcError
  // and ObservatoryRegistryError), and each route has to unwrap to it.
  const DataLoadError loads[] = {
      DataLoadError::spk(DafError::io(enoent)),
      DataLoadError::bpc(DafError::io(enoent)),
      DataLoadError::gm(TpcError::io(enoent)),
      DataLoadError::observatory_codes(ObservatoryRegistryError::io(enoent)),
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.to_string());
    const EngineError e = EngineError::from_ephemeris_error(l);
    // Fatal because of the dereference that follows; a reader whose I/O error was turned into
    // another kind would stop here.
    ASSERT_TRUE(e.io_error().has_value());
    // Compares the whole error value, so both its form and its errno must have survived the
    // unwrapping.
    EXPECT_EQ(*e.io_error(), enoent);
  }
}

// --- coordinate errors ----------------------------------------------------------------

struct CoordinateCase {
  // Holds one error with both of its renderings, so a row shows side by side where the message for
  // users and the diagnostic form differ.
  CoordinateError error;
  std::string text;
  // Diagnostic form: the variant name with its fields, nested in the same way as the errors.
  // Numbers follow the general form there, so a whole number keeps its ".0".
  std::string debug;
};

// Each row checks both renderings of one error. The message strings joins the prefixes of the
// nested errors with colons, while the diagnostic form nests their variants in brackets, so the
// chain can be read back from either.
TEST(CoordinateError, TextsAndDiagnosticForms) {
  // The same origin can print in two ways depending on the error. Asteroid 4 is "Asteroid(4)" for
  // a missing gravitational parameter, and F51 is "Observatory([70, 53, 49])" for missing SPK data
  // even in the user text. Residuals use the shorter exponent form: 0.00001 becomes 1e-5. In the
  // last row an element error wraps another one, and the outer index 0 comes before the inner
  // index 7 in both renderings.
  const CoordinateCase cases[] = {
      {CoordinateError::propagation(KeplerError::non_convergence(100, 0.00001)),
       "Propagation error: Newton-Raphson did not converge after 100 iterations (residual: 1e-5)",
       "Propagation(NonConvergence { iterations: 100, residual: 1e-5 })"},
      {CoordinateError::translation(EphemerisLookupError::same_origin(Origin::earth())),
       "Translation error: Origin and target are the same: Earth", "Translation(SameOrigin(Earth))"},
      {CoordinateError::translation(EphemerisLookupError::missing_segment(399, 0)),
       "Translation error: SPK missing segment for target=399, center=0",
       "Translation(MissingSegment { target: 399, center: 0 })"},
      {CoordinateError::unsupported_frame_rotation(Frame::ICRF, Frame::ITRF93),
       "Unsupported frame rotation: ICRF → ITRF93", "UnsupportedFrameRotation { from: ICRF, to: ITRF93 }"},
      {CoordinateError::unsupported_frame_rotation(Frame::Galactic, Frame::EclipticJ2000),
       "Unsupported frame rotation: Galactic → EclipticJ2000",
       "UnsupportedFrameRotation { from: Galactic, to: EclipticJ2000 }"},
      {CoordinateError::missing_gravitational_parameter(asteroid(433)),
       "No gravitational parameter found for origin Asteroid(433)",
       "MissingGravitationalParameter { origin: Asteroid(433) }"},
      // Diagnostic names, not display names.
      {CoordinateError::missing_gravitational_parameter(Origin(Origin::Tag::MarsBarycenter)),
       "No gravitational parameter found for origin MarsBarycenter",
       "MissingGravitationalParameter { origin: MarsBarycenter }"},
      {CoordinateError::missing_gravitational_parameter(asteroid(4)),
       "No gravitational parameter found for origin Asteroid(4)", "MissingGravitationalParameter { origin: Asteroid(4) }"},
      {CoordinateError::missing_spk(Origin::sun(), Origin::earth()),
       "Origin translation Sun → Earth requires SPK data but none was provided", "MissingSPK { from: Sun, to: Earth }"},
      {CoordinateError::missing_spk(Origin::ssb(), observatory("F51")),
       "Origin translation SolarSystemBarycenter → Observatory([70, 53, 49]) requires SPK data but none was provided",
       "MissingSPK { from: SolarSystemBarycenter, to: Observatory([70, 53, 49]) }"},
      {CoordinateError::extended_covariance_without_state(),
       "the coordinate carries an extended covariance (state↔parameter cross terms) but no 6×6 state covariance to "
       "anchor it to",
       "ExtendedCovarianceWithoutState"},
      {spk_chain(),
       "batch element 3 failed to transform: Translation error: SPK evaluation error: No SPK segment covers epoch "
       "MJD TDB 60000.5 for target=399, center=0",
       "Element { index: 3, source: Translation(SPK(EpochOutOfRange { mjd_tdb: 60000.5, target: 399, center: 0 })) "
       "}"},
      {CoordinateError::element(0, CoordinateError::element(7, CoordinateError::extended_covariance_without_state())),
       "batch element 0 failed to transform: batch element 7 failed to transform: the coordinate carries an extended "
       "covariance (state↔parameter cross terms) but no 6×6 state covariance to anchor it to",
       "Element { index: 0, source: Element { index: 7, source: ExtendedCovarianceWithoutState } }"},
  };
  // The text labels the trace here; the loops for the two-body, lookup and SPK errors below use
  // the diagnostic form for that purpose.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Checks the kind by itself, which the table of texts does not read. A constructor could print the
// right words and still report another kind to code that branches on it.
TEST(CoordinateError, KindsOfTheConstructors) {
  using K = CoordinateError::Kind;
  // The arguments are arbitrary, since nothing but the kind is looked at; the same holds for the
  // lines after it.
  EXPECT_EQ(CoordinateError::propagation(KeplerError::non_convergence(1, 1.0)).kind(), K::Propagation);
  EXPECT_EQ(CoordinateError::translation(EphemerisLookupError::missing_segment(1, 2)).kind(), K::Translation);
  EXPECT_EQ(CoordinateError::unsupported_frame_rotation(Frame::ICRF, Frame::ITRF93).kind(),
            K::UnsupportedFrameRotation);
  EXPECT_EQ(CoordinateError::missing_gravitational_parameter(Origin::sun()).kind(), K::MissingGravitationalParameter);
  EXPECT_EQ(CoordinateError::missing_spk(Origin::sun(), Origin::earth()).kind(), K::MissingSPK);
  EXPECT_EQ(CoordinateError::extended_covariance_without_state().kind(), K::ExtendedCovarianceWithoutState);
  // An element error reports Element, the outermost layer, even though its cause is a translation
  // failure. Code that wants the cause has to go through the nested source.
  EXPECT_EQ(spk_chain().kind(), K::Element);
}

// A coordinate error can contain another coordinate error, so copying has to deal with the nested
// source as well. This test reads a copy after the object it was assigned from is gone.
TEST(CoordinateError, CopiesKeepTheNestedSource) {
  // Starts out as a full chain of its own, so the assignment below has to replace an existing
  // nested source and not merely fill an empty one.
  CoordinateError copy = spk_chain();
  {
    // Lives in an inner block so that it is destroyed before the copy is read. A copy that merely
    // pointed into this object would then refer to storage that no longer exists.
    const CoordinateError original = spk_chain();
    // Copy assignment and not construction: the nested source already held by the target is
    // replaced in this step.
    copy = original;
  }
  // Rendering walks the complete chain down to the SPK text, so each nested layer is read after
  // the original has been destroyed.
  EXPECT_EQ(copy.to_string(),
            "batch element 3 failed to transform: Translation error: SPK evaluation error: No SPK segment covers "
            "epoch MJD TDB 60000.5 for target=399, center=0");
}

// --- two-body propagation -------------------------------------------------------------

const std::string kLagrangeTail =
    " (absolute) after 12 iterations — the universal anomaly converged, but the state it was solved for is outside "
    "the two-body domain (a very large |r| or |v| drives the Stumpff functions exponential and the identity dies to "
    "cancellation). From an iterative fit, reject the trial step; from an elements conversion, the orbit cannot be "
    "represented at this precision — re-examine the elements";

// Pairs a two-body error with its message and its diagnostic form; both print the residual in the
// same notation.
struct KeplerCase {
  KeplerError error;
  std::string text;
  std::string debug;
};

// The residual may be tiny, ordinary or huge, and its notation has to stay readable in each case.
// These rows cover the exponent form at both ends and the plain form between them.
TEST(KeplerError, ResidualInGeneralForm) {
  // Notation by example: 0.00001 prints as 1e-5, 3e-9 stays as it is, 0.5 and 0.25 are plain, 2.0
  // keeps its ".0", and 2.5e16 uses an exponent. Both Lagrange rows must pass 12 iterations
  // because kLagrangeTail already contains "after 12 iterations"; another count would need a tail
  // of its own. Zero iterations is accepted and printed as 0.
  const KeplerCase cases[] = {
      {KeplerError::non_convergence(100, 0.00001),
       "Newton-Raphson did not converge after 100 iterations (residual: 1e-5)",
       "NonConvergence { iterations: 100, residual: 1e-5 }"},
      {KeplerError::non_convergence(50, 0.5), "Newton-Raphson did not converge after 50 iterations (residual: 0.5)",
       "NonConvergence { iterations: 50, residual: 0.5 }"},
      {KeplerError::non_convergence(7, 2.0), "Newton-Raphson did not converge after 7 iterations (residual: 2.0)",
       "NonConvergence { iterations: 7, residual: 2.0 }"},
      {KeplerError::non_convergence(0, 2.5e16), "Newton-Raphson did not converge after 0 iterations (residual: 2.5e16)",
       "NonConvergence { iterations: 0, residual: 2.5e16 }"},
      {KeplerError::lagrange_invariant_violated(3e-9, 12), "Lagrange invariant f*g_dot - f_dot*g = 1 violated by 3e-9" +
                                                               kLagrangeTail,
       "LagrangeInvariantViolated { residual: 3e-9, iterations: 12 }"},
      {KeplerError::lagrange_invariant_violated(0.25, 12),
       "Lagrange invariant f*g_dot - f_dot*g = 1 violated by 0.25" + kLagrangeTail,
       "LagrangeInvariantViolated { residual: 0.25, iterations: 12 }"},
  };
  // Traces by the diagnostic form, which is short and contains both numbers, instead of the long
  // Lagrange message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// C++ converts silently between floating-point and integer arguments, so a swapped pair can
// compile. A residual of 0.125 passed as an iteration count would become 0 and a count of 40 would
// become a residual of 40.0; the unequal values chosen here make such a swap visible.
TEST(KeplerError, ArgumentsLandInTheirFields) {
  // The two constructors take residual and iterations in opposite orders.
  const KeplerError a = KeplerError::non_convergence(40, 0.125);
  // Gets the same two numbers as the error above it, in the other order, so the four field checks
  // below expect identical values from both.
  const KeplerError b = KeplerError::lagrange_invariant_violated(0.125, 40);
  EXPECT_EQ(a.iterations(), 40u);
  EXPECT_EQ(b.iterations(), 40u);
  // Exact comparison of doubles is fine here: 0.125 is a power of two and so has no rounding
  // error, and the value is merely stored and read back.
  EXPECT_EQ(a.residual(), 0.125);
  EXPECT_EQ(b.residual(), 0.125);
  EXPECT_EQ(a.kind(), KeplerError::Kind::NonConvergence);
  EXPECT_EQ(b.kind(), KeplerError::Kind::LagrangeInvariantViolated);
  // Both errors hold 40 and 0.125, so they can differ in their kind alone. Equality therefore has
  // to include the kind and not just the numbers.
  EXPECT_NE(a, b);
}

// --- ephemeris lookups ----------------------------------------------------------------

struct LookupCase {
  // An ephemeris lookup error with its two renderings, which use different names for the same
  // origin.
  EphemerisLookupError error;
  std::string text;
  std::string debug;
};

// Covers the three constructors used for lookups: identical origins, a missing segment and a
// wrapped SPK error. The wrapped one adds "SPK evaluation error: " in front of the SPK text, while
// its diagnostic form nests the SPK variant inside SPK(...).
TEST(EphemerisLookupError, TextsAndDiagnosticForms) {
  // Arguments of missing_segment are the target and then the center, which the row with -82 and
  // 399 makes plain; a negative id keeps its sign in both renderings. An observatory shows its
  // code in the message, "Observatory(F51)", and its character codes in the diagnostic form.
  const LookupCase cases[] = {
      {EphemerisLookupError::same_origin(Origin::earth()), "Origin and target are the same: Earth",
       "SameOrigin(Earth)"},
      // The text uses the display name, the diagnostic form the variant name.
      {EphemerisLookupError::same_origin(Origin::ssb()), "Origin and target are the same: Solar System Barycenter",
       "SameOrigin(SolarSystemBarycenter)"},
      {EphemerisLookupError::same_origin(asteroid(4)), "Origin and target are the same: Asteroid 4 (Vesta)",
       "SameOrigin(Asteroid(4))"},
      {EphemerisLookupError::same_origin(observatory("F51")), "Origin and target are the same: Observatory(F51)",
       "SameOrigin(Observatory([70, 53, 49]))"},
      {EphemerisLookupError::missing_segment(399, 0), "SPK missing segment for target=399, center=0",
       "MissingSegment { target: 399, center: 0 }"},
      {EphemerisLookupError::missing_segment(-82, 399), "SPK missing segment for target=-82, center=399",
       "MissingSegment { target: -82, center: 399 }"},
      {EphemerisLookupError::spk(SPKError::no_path(2000433, 10)),
       "SPK evaluation error: No SPK segment path found for target=2000433, center=10",
       "SPK(NoPath { target: 2000433, center: 10 })"},
      {EphemerisLookupError::spk(SPKError::epoch_out_of_range(60000.5, 399, 0)),
       "SPK evaluation error: No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=0",
       "SPK(EpochOutOfRange { mjd_tdb: 60000.5, target: 399, center: 0 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// --- SPK -------------------------------------------------------------------------------

const std::string kRecordNormalizationTail =
    " lies outside [-1, 1] by more than this crate's boundary-round-off tolerance. Either the segment is malformed or "
    "the tolerance is too tight for this kernel's record layout";

// One SPK error with its message and its diagnostic form, which differ in how they write
// whole-numbered epochs and in whether they include the loading hint.
struct SpkCase {
  SPKError error;
  std::string text;
  std::string debug;
};

// Beyond the fixed wording, the rows test the hint in the missing-segment message, which tells the
// user which kernel to load, and a normalized time beyond either end of [-1, 1].
TEST(SPKError, TextsAndDiagnosticForms) {
  // missing_segment takes the body name first, then target and center, though the diagnostic form
  // lists the body last. The target id alone picks the hint: both boundary rows use the name
  // "edge" and center 10, yet 2000000 suggests sb441-n16.bsp and 1999999 suggests de440.bsp. The
  // changed-file error prints the text it was given unaltered, and its diagnostic form puts that
  // text in quotes.
  const SpkCase cases[] = {
      {SPKError::epoch_out_of_range(60000.5, 399, 0),
       "No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=0",
       "EpochOutOfRange { mjd_tdb: 60000.5, target: 399, center: 0 }"},
      // Shortest decimal in the text, general form in the diagnostic form.
      {SPKError::epoch_out_of_range(60000.0, 301, 3), "No SPK segment covers epoch MJD TDB 60000 for target=301, center=3",
       "EpochOutOfRange { mjd_tdb: 60000.0, target: 301, center: 3 }"},
      {SPKError::no_path(399, 0), "No SPK segment path found for target=399, center=0",
       "NoPath { target: 399, center: 0 }"},
      {SPKError::missing_segment("Earth", 399, 3),
       "No SPK segment loaded for (target=399, center=3) required by body 'Earth' — the segment is absent from every "
       "loaded kernel (Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp)",
       "MissingSegment { target: 399, center: 3, body: \"Earth\" }"},
      {SPKError::missing_segment("Ceres", 2000001, 10),
       "No SPK segment loaded for (target=2000001, center=10) required by body 'Ceres' — the segment is absent from "
       "every loaded kernel (the N16 asteroid perturbers require sb441-n16.bsp)",
       "MissingSegment { target: 2000001, center: 10, body: \"Ceres\" }"},
      // The asteroid hint starts at NAIF id 2000000.
      {SPKError::missing_segment("edge", 2000000, 10),
       "No SPK segment loaded for (target=2000000, center=10) required by body 'edge' — the segment is absent from "
       "every loaded kernel (the N16 asteroid perturbers require sb441-n16.bsp)",
       "MissingSegment { target: 2000000, center: 10, body: \"edge\" }"},
      {SPKError::missing_segment("edge", 1999999, 10),
       "No SPK segment loaded for (target=1999999, center=10) required by body 'edge' — the segment is absent from "
       "every loaded kernel (Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp)",
       "MissingSegment { target: 1999999, center: 10, body: \"edge\" }"},
      {SPKError::record_normalization_out_of_range(60000.25, 1.0000001),
       "SPK Chebyshev record normalization out of range at MJD TDB 60000.25: normalized time 1.0000001" +
           kRecordNormalizationTail,
       "RecordNormalizationOutOfRange { mjd_tdb: 60000.25, normalized: 1.0000001 }"},
      {SPKError::record_normalization_out_of_range(51544.0, -1.5),
       "SPK Chebyshev record normalization out of range at MJD TDB 51544: normalized time -1.5" +
           kRecordNormalizationTail,
       "RecordNormalizationOutOfRange { mjd_tdb: 51544.0, normalized: -1.5 }"},
      {SPKError::kernel_file_changed("kernel file /k/de.bsp changed on disk after it was loaded: words 1..8192 no "
                                     "longer hold what was read at load; load it again"),
       "kernel file /k/de.bsp changed on disk after it was loaded: words 1..8192 no longer hold what was read at "
       "load; load it again",
       "KernelFileChanged(\"kernel file /k/de.bsp changed on disk after it was loaded: words 1..8192 no longer hold "
       "what was read at load; load it again\")"},
  };
  // Checks both renderings in one pass, so an epoch written as 60000 in one and 60000.0 in the
  // other is tested on the same error object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// --- body-state queries ---------------------------------------------------------------

TEST(StateQueryError, Texts) {
  // An SPK failure passes through here with its text unchanged, without the "SPK evaluation error:
  // " prefix that a lookup error puts before it. The two observatory errors differ in the word
  // "target" or "center" alone. Their code is printed in quotes with escapes, so F"1 appears as
  // "F\"1" and the end of the code stays recognisable.
  const struct {
    StateQueryError error;
    // The expected kind sits next to the text, so one row proves both what the caller can branch
    // on and what the user reads.
    StateQueryError::Kind kind;
    std::string text;
  } cases[] = {
      {StateQueryError::spk(SPKError::epoch_out_of_range(60000.5, 399, 0)), StateQueryError::Kind::Spk,
       "No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=0"},
      {StateQueryError::spk(SPKError::no_path(5, 0)), StateQueryError::Kind::Spk,
       "No SPK segment path found for target=5, center=0"},
      {StateQueryError::unsupported_rotation(Frame::ICRF, Frame::ITRF93), StateQueryError::Kind::UnsupportedRotation,
       "Unsupported frame rotation: ICRF → ITRF93 — SPK states are ICRF and this path applies no Earth orientation "
       "model; request ICRF and rotate through the body-fixed transform instead"},
      {StateQueryError::target_is_observatory("F51"), StateQueryError::Kind::TargetIsObservatory,
       "target origin is MPC observatory \"F51\", which has no NAIF ID — resolve ground sites through Observer, not "
       "through the SPK chain"},
      {StateQueryError::center_is_observatory("500"), StateQueryError::Kind::CenterIsObservatory,
       "center origin is MPC observatory \"500\", which has no NAIF ID — resolve ground sites through Observer, not "
       "through the SPK chain"},
      {StateQueryError::target_is_observatory("F\"1"), StateQueryError::Kind::TargetIsObservatory,
       "target origin is MPC observatory \"F\\\"1\", which has no NAIF ID — resolve ground sites through Observer, "
       "not through the SPK chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// --- propagation requests -------------------------------------------------------------

struct PropagationCase {
  // Position of the case in PropagationError::Case, held as a number so that reordering the
  // enumerators fails the test.
  int which;
  PropagationError error;
  std::string text;
};

// The rows follow the order of the cases from 0 to 27, with extra rows where one case has several
// wordings. As with the engine kinds, a set of the positions seen shows whether a case was left
// out.
TEST(PropagationError, EveryCaseInOrderWithItsText) {
  using Setting = BuiltSystemKeyMismatch::Setting;
  const PropagationCase cases[] = {
      {0, PropagationError::integration("A1", "step size underflow at MJD TDB 60001.5"),
       "Integration error for 'A1': step size underflow at MJD TDB 60001.5"},
      {1, PropagationError::dt_back_propagation("A1", 12.5, 100, 0.25),
       "orbit A1: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = 12.5 d; 100 "
       "iterations, residual 0.25) — cannot silently fall back to unshifted g(r) mid-fit"},
      {2, PropagationError::transform("A1", CoordinateError::unsupported_frame_rotation(Frame::ICRF, Frame::ITRF93)),
       "Transform error for 'A1': Unsupported frame rotation: ICRF → ITRF93"},
      {2, PropagationError::transform("A1", spk_chain()),
       "Transform error for 'A1': batch element 3 failed to transform: Translation error: SPK evaluation error: No "
       "SPK segment covers epoch MJD TDB 60000.5 for target=399, center=0"},
      {3, PropagationError::no_gm(asteroid(433)), "No GM found for origin Asteroid(433)"},
      {3, PropagationError::no_gm(Origin(Origin::Tag::JupiterBarycenter)), "No GM found for origin JupiterBarycenter"},
      {4, PropagationError::orbits(OrbitsError::empty()), "Orbits error: empty orbits collection"},
      {4, PropagationError::orbits(OrbitsError::length_mismatch(3, 2)),
       "Orbits error: length mismatch: 3 orbit IDs but 2 coordinates"},
      {5, PropagationError::empty_times(), "Times array is empty"},
      {6, PropagationError::not_implemented("Galactic output"), "Not implemented: Galactic output"},
      {7, PropagationError::invalid_non_grav_dt("A1", "DT must be finite"),
       "orbit A1: invalid non-grav DT configuration: DT must be finite"},
      {8, PropagationError::extended_without_state("A1"),
       "orbit A1: extended covariance (state↔parameter cross terms) supplied without a 6×6 state covariance to "
       "anchor it to"},
      {9, PropagationError::non_grav_cross_without_covariance("A1"),
       "orbit A1: the coordinate carries non-zero state↔non-grav cross-covariance but the orbit has no "
       "NonGravParams covariance to attach it to, so those terms would be silently dropped. If this orbit came from "
       "a 9×9 file, read it with read_orbits_with_non_grav(..) so the fitted A1/A2/A3 travel with their "
       "uncertainty; otherwise attach the 3×3 via Orbits::set_non_grav_params, or clear the ExtendedCovariance slot "
       "to propagate without the cross terms"},
      {10, PropagationError::joint_not_covariance("A1", "not symmetric"),
       "orbit A1: the supplied state↔parameter joint covariance is not a covariance (not symmetric)"},
      {11, PropagationError::wide_duplicate("A1", "AMRAT variance"),
       "orbit A1: the wide cross-covariance carrier supplies a term that is already supplied elsewhere (AMRAT "
       "variance)"},
      {12, PropagationError::wide_not_solved("A1", "state↔AMRAT", "AMRAT"),
       "orbit A1: the wide cross-covariance carrier supplies state↔AMRAT, but this orbit does not solve for AMRAT, "
       "so the term has no column to occupy and would be silently dropped. Attach that parameter's own variance "
       "(which is what puts its column in the wide layout), or remove the cross term"},
      {13, PropagationError::wide_inline_conversion("A1", Representation::Keplerian),
       "orbit A1: a wide cross-covariance carrier cannot be carried through the in-line Keplerian to Cartesian "
       "conversion this entry point performs — the carrier's state rows are in the input element space and there is "
       "no Jacobian here to rotate them by, so re-attaching them would place them beside a Cartesian 6x6 in the "
       "wrong basis. Convert the orbit with `Orbits::transform` first, or supply it in Cartesian"},
      {14, PropagationError::extended_params_disagree("A1", "entry (0, 0) differs"),
       "orbit A1: ExtendedCovariance.params disagrees with NonGravParams.covariance (entry (0, 0) differs) — these "
       "are two copies of the same 3×3 and must be identical"},
      {15, PropagationError::output_assembly("", "row count mismatch"),
       "Output assembly failed for the batch: row count mismatch"},
      {15, PropagationError::output_assembly("A1", "row count mismatch"),
       "Output assembly failed for orbit A1: row count mismatch"},
      {16, PropagationError::shared_orbit_id(0, 2, "A1"),
       "input orbits 0 and 2 share orbit_id \"A1\", and per-orbit data for it is keyed by id: at least one of them "
       "produced sensitivity data (so both would be served the same Σ₀, and a covariance series built from another "
       "orbit's initial covariance), or one of them impacted (so the other's post-impact rows would be overwritten "
       "with the impactor's surface state). Give each orbit its own id"},
      {16, PropagationError::shared_orbit_id(4, 9, "a\\b\n"),
       "input orbits 4 and 9 share orbit_id \"a\\\\b\\n\", and per-orbit data for it is keyed by id: at least one of "
       "them produced sensitivity data (so both would be served the same Σ₀, and a covariance series built from "
       "another orbit's initial covariance), or one of them impacted (so the other's post-impact rows would be "
       "overwritten with the impactor's surface state). Give each orbit its own id"},
      {17, PropagationError::sigma_point("A1", "covariance is not positive definite"),
       "Sigma-point construction failed for orbit A1: covariance is not positive definite"},
      {18, PropagationError::sample_out_of_domain("A1", "eccentricity -0.1"),
       "orbit A1: a drawn sample left a solved parameter's physical domain (eccentricity -0.1)"},
      {19, PropagationError::spk(SPKError::epoch_out_of_range(60000.5, 399, 0)),
       "SPK evaluation error: No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=0"},
      {20, PropagationError::system_build("no perturbers selected"), "System build error: no perturbers selected"},
      {21, PropagationError::thread_pool("could not spawn worker"), "Thread pool error: could not spawn worker"},
      {22, PropagationError::diagnostic_unavailable("sigma_points", "the sigma-point method"),
       "diagnostic `sigma_points` requires the sigma-point method; the selected uncertainty method does not "
       "produce it"},
      {23, PropagationError::non_grav_indices_and_direction(),
       "OrbitParams sets both non_grav_param_indices and non_grav_direction; a coefficient cannot be an independent "
       "jet parameter and a function of a directional parameter at the same time. Use indices for a wide STM, "
       "direction for a one-parameter directional derivative."},
      // {1} is the requested frame, {0} the built one.
      {24, PropagationError::frame_mismatch(Frame::EclipticJ2000, Frame::ICRF),
       "Frame mismatch: the DynamicalSystem was built in EclipticJ2000 but config.frame is ICRF; the integrator "
       "would seed the state in ICRF while reading body states in EclipticJ2000, corrupting the dynamics. Build the "
       "system with config.frame."},
      {24, PropagationError::frame_mismatch(Frame::ICRF, Frame::Galactic),
       "Frame mismatch: the DynamicalSystem was built in ICRF but config.frame is Galactic; the integrator would "
       "seed the state in Galactic while reading body states in ICRF, corrupting the dynamics. Build the system "
       "with config.frame."},
      {25, PropagationError::key_mismatch(BuiltSystemKeyMismatch{Setting::Frame, "EclipticJ2000", "ICRF", 0.0, 0.0}),
       "BuiltSystem key mismatch (frame: the BuiltSystem was built in EclipticJ2000 but the call's config.frame is "
       "ICRF); rebuild the handle for the new force model / frame / divisor."},
      {25, PropagationError::key_mismatch(BuiltSystemKeyMismatch{Setting::ForceModel, "Standard", "Full", 0.0, 0.0}),
       "BuiltSystem key mismatch (force model: the BuiltSystem was built at Standard but the call's config requests "
       "Full); rebuild the handle for the new force model / frame / divisor."},
      {25, PropagationError::key_mismatch(BuiltSystemKeyMismatch{Setting::Divisor, "", "", 1000.0, 500.0}),
       "BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 1000 but the call's config "
       "requests 500); rebuild the handle for the new force model / frame / divisor."},
      {25, PropagationError::key_mismatch(BuiltSystemKeyMismatch{Setting::Divisor, "", "", 12.5, 0.001}),
       "BuiltSystem key mismatch (encounter_timescale_divisor: the BuiltSystem froze 12.5 but the call's config "
       "requests 0.001); rebuild the handle for the new force model / frame / divisor."},
      {26, PropagationError::stale_ephemeris(3, 5),
       "stale ephemeris data: the BuiltSystem was built at generation 3 but its source EphemerisData is now at "
       "generation 5 (a load_* mutated it after the handle was built). Rebuild the handle so it sees the current "
       "kernels."},
      {27, PropagationError::unsupported_sample_retention("every node of every plane"),
       "unsupported sample retention: every node of every plane"},
  };
  // Collects distinct positions, so the cases with more than one row count once.
  std::set<int> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.error.which()), c.which);
    EXPECT_EQ(c.error.message(), c.text);
    // message() and to_string() are both checked against the same text, so they cannot drift
    // apart.
    EXPECT_EQ(c.error.to_string(), c.text);
    seen.insert(c.which);
  }
  // 28 distinct positions, for 0 to 27. A new case raises this number and needs its own row in the
  // table.
  EXPECT_EQ(seen.size(), 28u);
  // Ties the highest position to the last named case; a case appended after it has to take its
  // place here.
  EXPECT_EQ(*seen.rbegin(), static_cast<int>(PropagationError::Case::UnsupportedSampleRetention));
}

// A caller may need to know which setting to rebuild for, and this accessor gives it without
// parsing the message. Errors that are not key mismatches answer with an empty optional.
TEST(PropagationError, KeyMismatchKeepsWhichSettingDiffers) {
  using Setting = BuiltSystemKeyMismatch::Setting;
  for (Setting s : {Setting::Frame, Setting::ForceModel, Setting::Divisor}) {
    // Both strings are "ICRF" on purpose, while the divisors differ. The reported setting must
    // come from the field that was stored, not from comparing the values again, or the Frame and
    // ForceModel passes would report something else.
    const auto e = PropagationError::key_mismatch(BuiltSystemKeyMismatch{s, "ICRF", "ICRF", 1.0, 2.0});
    EXPECT_EQ(e.key_mismatch_setting(), s);
  }
  // The frame-mismatch and staleness cases are not key mismatches.
  EXPECT_EQ(PropagationError::frame_mismatch(Frame::ICRF, Frame::Galactic).key_mismatch_setting(), std::nullopt);
  // A stale handle also calls for a rebuild, but because the kernels changed and not because a
  // setting differs, so there is no setting to name.
  EXPECT_EQ(PropagationError::stale_ephemeris(3, 5).key_mismatch_setting(), std::nullopt);
}

// A force-model failure whose text starts with a well-formed kepler-dt-backprop-nonconvergence
// head is turned back into the specific DtBackPropagation case, with its numbers read from the
// head. Other integration failures become the general Integration case, which keeps the full text
// behind the orbit id.
TEST(PropagationError, FromIntegrationFailure) {
  using C = PropagationError::Case;
  // Shared ending of the back-propagation messages. It is a std::string, so the rows below can
  // append it to a literal with +.
  const std::string tail = " — cannot silently fall back to unshifted g(r) mid-fit";
  // Looks almost like a recognised head, but the ";" before the "]" leaves an empty last piece.
  // Such a head is not accepted, and the whole text is kept as an ordinary integration error, so
  // nothing from it is lost.
  const std::string other = "kepler-dt-backprop-nonconvergence[dt_days=1;iterations=2;residual=3;]: a head with a "
                            "trailing empty piece";
  // The head's keys may come in any order, and signs and exponents are accepted: residual=1e-3,
  // dt_days=+2 and iterations=+7 read as 0.001, 2 and 7. Negative zero and NaN survive writing and
  // reading back, and 258 shows that the count is not limited to one byte.
  // format_kepler_dt_warning takes days, residual, iterations, while the message prints the
  // iterations before the residual. In the general texts times have six decimals, and 12.34 s of
  // wall time becomes 12.3s.
  const struct {
    // The failure as the integrator reports it; the orbit it belongs to is supplied separately
    // when it is converted.
    IntegrationError failure;
    C which;
    std::string text;
  } cases[] = {
      {IntegrationError::force_model(format_kepler_dt_warning(0.25, 0.001, 50)), C::DtBackPropagation,
       "orbit A1: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = 0.25 d; 50 "
       "iterations, residual 0.001)" + tail},
      // The numbers come from the head, not from the prose after it.
      {IntegrationError::force_model("kepler-dt-backprop-nonconvergence[residual=1e-3;dt_days=+2;iterations=+7]: "
                                     "(dt = 9 d; 9 iterations, residual 9)"),
       C::DtBackPropagation,
       "orbit A1: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = 2 d; 7 "
       "iterations, residual 0.001)" + tail},
      {IntegrationError::force_model(format_kepler_dt_warning(-0.0, std::numeric_limits<double>::quiet_NaN(), 258)),
       C::DtBackPropagation,
       "orbit A1: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = -0 d; 258 "
       "iterations, residual NaN)" + tail},
      {IntegrationError::force_model("non-finite acceleration at t=60000.5"), C::Integration,
       "Integration error for 'A1': Force model error: non-finite acceleration at t=60000.5"},
      {IntegrationError::force_model(other), C::Integration, "Integration error for 'A1': Force model error: " + other},
      {IntegrationError::step_too_small(-1e-12, 60000.5), C::Integration,
       "Integration error for 'A1': Step size too small: dt=-1e-12 at t=60000.500000"},
      {IntegrationError::max_steps_exceeded(1000, 60010.25, 60100.0), C::Integration,
       "Integration error for 'A1': Max steps exceeded: 1000 steps, reached t=60010.250000, target "
       "t_final=60100.000000"},
      {IntegrationError::wall_time_exceeded(12.34, 10.0, 77, 60001.0, 60002.0), C::Integration,
       "Integration error for 'A1': Wall time exceeded: 12.3s > 10.0s limit after 77 steps, reached "
       "t=60001.000000, target t_final=60002.000000"},
      {IntegrationError::missing_body_state(399, 60000.5), C::Integration,
       "Integration error for 'A1': Missing body state for NAIF id 399 at t=60000.500000 (MJD TDB) during "
       "origin-switch transform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The orbit id is passed in by the caller and appears in both outcomes, as "orbit A1: ..." for
    // the specific case and "for 'A1': ..." for the general one.
    const PropagationError e = PropagationError::from_integration_failure("A1", c.failure);
    // Checked apart from the text because callers can branch on the case; a recognised head must
    // change the case and not just the wording.
    EXPECT_EQ(e.which(), c.which);
    EXPECT_EQ(e.message(), c.text);
  }
}

// Renders the mismatch without the surrounding sentence that PropagationError::key_mismatch adds
// ("BuiltSystem key mismatch (...); rebuild the handle ..."). The setting selects the fields to
// print: the two strings for Frame and ForceModel, the two numbers for Divisor.
TEST(BuiltSystemKeyMismatch, NamesTheFirstDifferingSetting) {
  using Setting = BuiltSystemKeyMismatch::Setting;
  // The outer parentheses keep the commas of the braced initializer from being read as separators
  // between macro arguments.
  EXPECT_EQ((BuiltSystemKeyMismatch{Setting::Frame, "ICRF", "EclipticJ2000", 0.0, 0.0}).to_string(),
            "frame: the BuiltSystem was built in ICRF but the call's config.frame is EclipticJ2000");
  EXPECT_EQ((BuiltSystemKeyMismatch{Setting::ForceModel, "Full", "Standard", 0.0, 0.0}).to_string(),
            "force model: the BuiltSystem was built at Full but the call's config requests Standard");
  // The built value comes first and the requested one second, as with the strings. Both are
  // written in their shortest form, 1000 and 500, without ".0".
  EXPECT_EQ((BuiltSystemKeyMismatch{Setting::Divisor, "", "", 1000.0, 500.0}).to_string(),
            "encounter_timescale_divisor: the BuiltSystem froze 1000 but the call's config requests 500");
}

// --- Earth kernels --------------------------------------------------------------------

TEST(EarthKernelRole, NamesLabelsAndRequirements) {
  // Each role has three texts that are put together in the insufficient-kernel message: "Earth
  // kernel " + name + " — " + label + " — ", then what was found, then "but " + requirement.
  // Testing the parts here shows which one moved when a complete message fails.
  const struct {
    EarthKernelRole role;
    const char* name;
    const char* label;
    // A reference to the constants near the top, so this table and the complete engine messages
    // are compared with the same strings, and a change of wording is made in one place.
    const std::string& requirement;
  } cases[] = {
      {EarthKernelRole::Historical, "Historical", "earth_620120_*.bpc (historical)", kHistoricalRequirement},
      {EarthKernelRole::HighPrecision, "HighPrecision", "earth_latest_high_prec.bpc (high-precision, measured EOP)",
       kHighPrecisionRequirement},
      {EarthKernelRole::Predict, "Predict", "earth_*_predict.bpc (long-term predict)", kPredictRequirement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(earth_kernel_role_name(c.role), c.name);
    EXPECT_EQ(earth_kernel_role_label(c.role), c.label);
    EXPECT_EQ(earth_kernel_requirement(c.role), c.requirement);
  }
}

// --- I/O errors -----------------------------------------------------------------------

TEST(IoError, OsAndOtherForms) {
  // Built from the errno alone; the words, the code and the kind checked below are all derived
  // from that number.
  const IoError enoent = IoError::from_errno(ENOENT);
  EXPECT_EQ(enoent.to_string(), kEnoent);
  // The diagnostic form separates what the message joins: code and text are fields of their own,
  // so the "(os error 2)" suffix is not repeated inside the message field.
  EXPECT_EQ(enoent.debug_string(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(enoent.os_code(), std::optional<int>(2));

  const IoError other = IoError::other("x");
  // A free-text error prints just its text, with no suffix, since there is no system code to show.
  EXPECT_EQ(other.to_string(), "x");
  EXPECT_EQ(other.debug_string(), "Custom { kind: Other, error: \"x\" }");
  EXPECT_FALSE(other.os_code().has_value());
  EXPECT_EQ(other.kind_name(), "Other");

  // Quotes and newlines in the text are escaped in the diagnostic form, which keeps it on one line
  // and makes the end of the text unambiguous.
  EXPECT_EQ(IoError::other("a \"b\"\n").debug_string(), "Custom { kind: Other, error: \"a \\\"b\\\"\\n\" }");
  EXPECT_NE(IoError::from_errno(ENOENT), IoError::from_errno(EACCES));
  // Both errors print exactly the same words, yet they are not equal: comparison looks at the form
  // and the code, not at the rendering. This is what lets the conversion tests detect an errno
  // that was flattened into text.
  EXPECT_NE(IoError::other("No such file or directory (os error 2)"), enoent);
}

// Covers the mapping from errno to system text and to kind name. The numbers in the expected
// strings are the Linux values, written out so that the suffix is checked as a literal.
TEST(IoError, SystemTextsAndKinds) {
  // The mapping is not one to one: EACCES (13) and EPERM (1) both give PermissionDenied, so the
  // kind alone cannot tell them apart and the code is needed. EIO still has its system text, but
  // its kind name is the general Uncategorized.
  const struct {
    int code;
    const char* text;
    const char* kind;
  } cases[] = {
      {ENOENT, "No such file or directory (os error 2)", "NotFound"},
      {EACCES, "Permission denied (os error 13)", "PermissionDenied"},
      {EPERM, "Operation not permitted (os error 1)", "PermissionDenied"},
      {EEXIST, "File exists (os error 17)", "AlreadyExists"},
      {ENOTDIR, "Not a directory (os error 20)", "NotADirectory"},
      {EISDIR, "Is a directory (os error 21)", "IsADirectory"},
      {ENOSPC, "No space left on device (os error 28)", "StorageFull"},
      {EROFS, "Read-only file system (os error 30)", "ReadOnlyFilesystem"},
      {EINTR, "Interrupted system call (os error 4)", "Interrupted"},
      {EINVAL, "Invalid argument (os error 22)", "InvalidInput"},
      {EPIPE, "Broken pipe (os error 32)", "BrokenPipe"},
      {EIO, "Input/output error (os error 5)", "Uncategorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Built from the symbolic constant while the text holds the number, so a row also confirms
    // that the two agree on the platform running the test.
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.kind_name(), c.kind);
  }
  // A second errno in the diagnostic form, showing that code, kind and text all follow the number
  // given and are not fixed to the ENOENT case tested earlier.
  EXPECT_EQ(IoError::from_errno(EACCES).debug_string(),
            "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
}

}}  // namespace
}  // namespace trelline
