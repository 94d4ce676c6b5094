// The file readers' errors, the Earth-orientation coverage wording, the
// errors of loading a file into the ephemeris store and of the data-directory
// services: every case with its exact text.
#include "trelline/data_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// The tables below share this one I/O cause. ENOENT is 2 on Linux, which gives the "(os error 2)"
// in the expected texts. It is built from the constant and not from the live errno, so no earlier
// system call can change it. Test bodies run after namespace-scope objects are initialised, so the
// tables can copy it.
const IoError kEnoent = IoError::from_errno(ENOENT);

// --- DAF kernels ----------------------------------------------------------------------

TEST(DafError, Texts) {
  // Two Io rows differ in their cause: the one built from an errno value ends in "(os error 2)",
  // the one built by IoError::other prints its message alone. The second argument of utf8 is the
  // length of the bad sequence. With std::nullopt the wording turns to an incomplete sequence, so
  // (7, nullopt) prints "from index 7" and no byte count. The word "bytes" stays plural even for a
  // length of 1.
  const struct {
    DafError error;
    DafError::Kind kind;
    std::string text;
  } cases[] = {
      {DafError::decode("record 7 has 3 doubles"), DafError::Kind::Decode, "Decode Error: record 7 has 3 doubles"},
      {DafError::invalid_format("file starts with NAIF/XYZ"), DafError::Kind::InvalidFormat,
       "Invalid Format: file starts with NAIF/XYZ"},
      {DafError::io(kEnoent), DafError::Kind::Io, "IO Error: No such file or directory (os error 2)"},
      {DafError::io(IoError::other("failed to fill whole buffer")), DafError::Kind::Io,
       "IO Error: failed to fill whole buffer"},
      {DafError::utf8(5, 1), DafError::Kind::Utf8, "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 5"},
      {DafError::utf8(0, 3), DafError::Kind::Utf8, "UTF-8 Error: invalid utf-8 sequence of 3 bytes from index 0"},
      {DafError::utf8(7, std::nullopt), DafError::Kind::Utf8, "UTF-8 Error: incomplete utf-8 byte sequence from index 7"},
  };
  for (const auto& c : cases) {
    // The expectations are the same lines for every row, so the trace adds the row's text to a
    // failure to show which row it came from.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // Comparing with the kind test checks both directions: the Io rows must yield an io_error, and
    // the Decode, InvalidFormat and Utf8 rows must not.
    EXPECT_EQ(c.error.io_error().has_value(), c.kind == DafError::Kind::Io);
  }
  // The cause comes back equal to the IoError that went in, so a caller can examine it without
  // picking the message apart.
  EXPECT_EQ(*DafError::io(kEnoent).io_error(), kEnoent);
}

// --- text PCK --------------------------------------------------------------------------

TEST(TpcError, Texts) {
  // The rows carry no kind, so the lines after the loop check it for Io and Parse. The escaped
  // header holds six characters: a, a quote, b, a backslash, c and a newline. The quote, the
  // backslash and the newline each print as two, which makes nine between the outer quotes and
  // keeps the message on one line. An empty header still prints its pair of quotes.
  const struct {
    TpcError error;
    std::string text;
  } cases[] = {
      {TpcError::io(kEnoent), "TPC I/O error: No such file or directory (os error 2)"},
      {TpcError::invalid_header("DAF/SPK"), "TPC invalid header: expected KPL/PCK, got \"DAF/SPK\""},
      // The found header is quoted with backslash escapes.
      {TpcError::invalid_header("a\"b\\c\n"), "TPC invalid header: expected KPL/PCK, got \"a\\\"b\\\\c\\n\""},
      {TpcError::invalid_header(""), "TPC invalid header: expected KPL/PCK, got \"\""},
      {TpcError::parse(LineError{12, "bad value", "BODY399_GM = ( x )"}),
       "TPC parse error at line 12: bad value\n  line: BODY399_GM = ( x )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_EQ(TpcError::io(kEnoent).kind(), TpcError::Kind::Io);
  EXPECT_EQ(*TpcError::io(kEnoent).io_error(), kEnoent);
  // An error without an I/O cause returns an empty optional, so callers must test it before they
  // dereference it.
  EXPECT_FALSE(TpcError::invalid_header("x").io_error().has_value());
  // A default LineError is enough because only the kind is read here.
  EXPECT_EQ(TpcError::parse(LineError{}).kind(), TpcError::Kind::Parse);
}

// --- gravity fields --------------------------------------------------------------------

TEST(IcgemError, Texts) {
  // Unlike the TPC text, the parse text puts the source line after two spaces without a "line:"
  // label. The rejected normalization is quoted and escaped, so the tab in the last row prints as
  // a backslash and a t instead of as white space.
  const struct {
    IcgemError error;
    IcgemError::Kind kind;
    std::string text;
  } cases[] = {
      {IcgemError::io(kEnoent), IcgemError::Kind::Io, "I/O error: No such file or directory (os error 2)"},
      {IcgemError::invalid_header("no end_of_head line"), IcgemError::Kind::InvalidHeader,
       "Invalid header: no end_of_head line"},
      {IcgemError::parse(LineError{40, "expected 7 columns, found 5", "gfc 2 0 -0.48 0.0"}), IcgemError::Kind::Parse,
       "Parse error at line 40: expected 7 columns, found 5\n  gfc 2 0 -0.48 0.0"},
      {IcgemError::missing_header_field("earth_gravity_constant"), IcgemError::Kind::MissingHeaderField,
       "Missing required header field: earth_gravity_constant"},
      {IcgemError::unsupported_normalization("unnormalized"), IcgemError::Kind::UnsupportedNormalization,
       "Unsupported normalization: \"unnormalized\" (only \"fully_normalized\" is supported)"},
      {IcgemError::unsupported_normalization("semi\tnormalized"), IcgemError::Kind::UnsupportedNormalization,
       "Unsupported normalization: \"semi\\tnormalized\" (only \"fully_normalized\" is supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // Of the five kinds in the table only Io may hand back an I/O cause.
    EXPECT_EQ(c.error.io_error().has_value(), c.kind == IcgemError::Kind::Io);
  }
}

// The I/O, header and parse texts have the same shape as those of IcgemError, so the message alone
// does not tell which gravity reader failed; DataLoadError adds that in its prefix. The
// normalization state is a number here and prints without quotes, and the row with -1 shows that
// it keeps its sign.
TEST(PdsShaError, Texts) {
  const struct {
    PdsShaError error;
    PdsShaError::Kind kind;
    std::string text;
  } cases[] = {
      {PdsShaError::io(kEnoent), PdsShaError::Kind::Io, "I/O error: No such file or directory (os error 2)"},
      {PdsShaError::io(IoError::other("truncated")), PdsShaError::Kind::Io, "I/O error: truncated"},
      {PdsShaError::invalid_header("expected 8 header fields"), PdsShaError::Kind::InvalidHeader,
       "Invalid header: expected 8 header fields"},
      {PdsShaError::parse(LineError{3, "expected a number", "1.0 x"}), PdsShaError::Kind::Parse,
       "Parse error at line 3: expected a number\n  1.0 x"},
      {PdsShaError::unsupported_normalization_state(0), PdsShaError::Kind::UnsupportedNormalizationState,
       "Unsupported normalization state: 0 (only 1 = fully normalized is supported)"},
      {PdsShaError::unsupported_normalization_state(-1), PdsShaError::Kind::UnsupportedNormalizationState,
       "Unsupported normalization state: -1 (only 1 = fully normalized is supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.io_error().has_value(), c.kind == PdsShaError::Kind::Io);
  }
}

// --- Earth-orientation coverage --------------------------------------------------------

constexpr double kFloor = 37696.0;
// Both bounds are MJD TDB; the kernel texts further down date 37696 as 1962-02-01 and 97200 as
// 2125-01-01. The describe functions receive them as arguments, but earth_orientation_kernel takes
// no bounds, so the numbers in its texts do not follow these constants. The expected strings spell
// the values out and must change along with them.
constexpr double kHorizon = 97200.0;

TEST(EarthOrientationCoverage, DescribeSpan) {
  // Without a span only the loaded half of the sentence is replaced by words; the required range
  // is still printed.
  EXPECT_EQ(EarthOrientationCoverage{std::nullopt}.describe_span(kFloor, kHorizon),
            "no Earth-orientation segments loaded, required MJD TDB [37696.000, 97200.000]");
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces, and MjdSpan{37000.5, 61000.25} holds one.
  EXPECT_EQ((EarthOrientationCoverage{MjdSpan{37000.5, 61000.25}}).describe_span(kFloor, kHorizon),
            "loaded MJD TDB [37000.500, 61000.250], required MJD TDB [37696.000, 97200.000]");
  // Values are rounded to three decimals, not cut off: 40000.0004 becomes 40000.000, and
  // 60999.9996 carries into 61000.000. Both printed ranges then look equal, although the loaded
  // one starts 0.0004 day late and ends 0.0004 day early.
  EXPECT_EQ((EarthOrientationCoverage{MjdSpan{40000.0004, 60999.9996}}).describe_span(40000.0, 61000.0),
            "loaded MJD TDB [40000.000, 61000.000], required MJD TDB [40000.000, 61000.000]");
}

// The wording follows from the two ends. A start after the floor points to the historical kernel,
// an end before the horizon to the predict kernel, and both are joined with "and". For [40000,
// 61000], 40000 is above 37696 and 61000 is below 97200, so both are named. When neither end falls
// short, the cause must lie inside the span, which gives the interior-gap wording; no row names
// the high-precision kernel.
TEST(EarthOrientationCoverage, DescribeMissing) {
  const struct {
    std::optional<MjdSpan> span;
    const char* text;
  } cases[] = {
      {std::nullopt, "none are loaded"},
      {MjdSpan{37000.0, 61000.0}, "likely missing: long-term predict (earth_*_predict.bpc)"},
      {MjdSpan{40000.0, 98000.0}, "likely missing: historical (earth_620120_*.bpc)"},
      {MjdSpan{40000.0, 61000.0},
       "likely missing: historical (earth_620120_*.bpc) and long-term predict (earth_*_predict.bpc)"},
      {MjdSpan{37000.0, 98000.0}, "the loaded span has an interior gap"},
      // Starting exactly at the required start, or ending exactly at the
      // required end, misses nothing at that edge.
      {MjdSpan{kFloor, kHorizon}, "the loaded span has an interior gap"},
      {MjdSpan{kFloor, 61000.0}, "likely missing: long-term predict (earth_*_predict.bpc)"},
      {MjdSpan{40000.0, kHorizon}, "likely missing: historical (earth_620120_*.bpc)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A row's span may be std::nullopt, which is passed on as it is and must give "none are
    // loaded" before either end is compared.
    EXPECT_EQ(EarthOrientationCoverage{c.span}.describe_missing(kFloor, kHorizon), c.text);
  }
}

// --- loading into the store ------------------------------------------------------------

const std::string kIncompletePrefix = "Earth-orientation (BPC) coverage is incomplete: ";
// An incomplete-coverage message is the prefix, the output of describe_span, this middle part and
// the output of describe_missing, in that order. The rows below therefore spell out only the two
// parts that vary. The dashes are non-ASCII characters and the comparison is by bytes, so this
// source and the code under test must encode them alike.
const std::string kIncompleteMiddle =
    ". The engine requires all three Earth kernels — historical (earth_620120_*.bpc), high-precision "
    "(earth_latest_high_prec.bpc), and long-term predict (earth_*_predict.bpc); ";
// This tail follows the sentence on what the role's kernel must span. The function names in it are
// part of the tested text, so renaming either function means changing the message and this string
// together.
const std::string kKernelTail =
    ". The engine requires all three Earth kernels — assemble the handle via EphemerisData::load_with_earth_kernels "
    "(or KernelPaths::load_ephemeris_for_tier)";

// An error of a file reader keeps its own text after a prefix that names the kind of file, so one
// message can pass through three layers: the IoError, the TpcError around it and the DataLoadError
// around that. Observatory errors are the exception: their I/O cause prints as Os { code: 2, ... }
// and not with "(os error 2)". The coverage and missing-body errors have no reader error beneath
// them and build whole sentences.
TEST(DataLoadError, Texts) {
  using K = DataLoadError::Kind;
  // Passed to the incomplete-coverage rows only, where it prints as the required range with three
  // decimals. The rows for a single kernel show the same bounds as whole numbers.
  const MjdSpan mandate{kFloor, kHorizon};
  // The role rows state neighbouring duties: Historical must reach from 37696 up to 55000,
  // HighPrecision must span 55000 to 60310, and Predict must reach 97200. A single file without
  // segments says "in that file", whereas the coverage rows say "loaded" about the whole set.
  const struct {
    DataLoadError error;
    K kind;
    // In the last two rows each body is given as name, target and center. The SPK text prints all
    // three, while the GM text uses the target to form the constant's name, so 10 becomes
    // BODY10_GM, and leaves the center out. The file suffix appears only after with_file, which is
    // why the GM row ends without one.
    std::string text;
  } cases[] = {
      {DataLoadError::spk(DafError::decode("bad record")), K::Spk, "failed to load SPK: Decode Error: bad record"},
      {DataLoadError::spk(DafError::io(kEnoent)), K::Spk,
       "failed to load SPK: IO Error: No such file or directory (os error 2)"},
      {DataLoadError::bpc(DafError::io(kEnoent)), K::Bpc,
       "failed to load BPC: IO Error: No such file or directory (os error 2)"},
      {DataLoadError::bpc(DafError::utf8(7, std::nullopt)), K::Bpc,
       "failed to load BPC: UTF-8 Error: incomplete utf-8 byte sequence from index 7"},
      {DataLoadError::gm(TpcError::parse(LineError{12, "bad value", "BODY399_GM = ( x )"})), K::Gm,
       "failed to load GM: TPC parse error at line 12: bad value\n  line: BODY399_GM = ( x )"},
      {DataLoadError::gm(TpcError::io(kEnoent)), K::Gm,
       "failed to load GM: TPC I/O error: No such file or directory (os error 2)"},
      // The registry error in its diagnostic form.
      {DataLoadError::observatory_codes(ObservatoryRegistryError::unknown_observatory("F51")), K::ObservatoryCodes,
       "failed to load observatory codes: UnknownObservatory(\"F51\")"},
      {DataLoadError::observatory_codes(ObservatoryRegistryError::missing_field("F51", "Longitude")),
       K::ObservatoryCodes, "failed to load observatory codes: MissingField { code: \"F51\", field: \"Longitude\" }"},
      {DataLoadError::observatory_codes(ObservatoryRegistryError::io(kEnoent)), K::ObservatoryCodes,
       "failed to load observatory codes: Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" "
       "})"},
      {DataLoadError::observatory_codes(ObservatoryRegistryError::json("EOF while parsing a value")),
       K::ObservatoryCodes, "failed to load observatory codes: Json(\"EOF while parsing a value\")"},
      {DataLoadError::observatory_codes(ObservatoryRegistryError::invalid_code("F5")), K::ObservatoryCodes,
       "failed to load observatory codes: InvalidCode(\"F5\")"},
      {DataLoadError::icgem(IcgemError::missing_header_field("radius")), K::IcgemGravityField,
       "failed to load ICGEM gravity field: Missing required header field: radius"},
      {DataLoadError::icgem(IcgemError::io(kEnoent)), K::IcgemGravityField,
       "failed to load ICGEM gravity field: I/O error: No such file or directory (os error 2)"},
      {DataLoadError::pds_sha(PdsShaError::unsupported_normalization_state(0)), K::PdsShaGravityField,
       "failed to load PDS SHA gravity field: Unsupported normalization state: 0 (only 1 = fully normalized is "
       "supported)"},
      {DataLoadError::earth_orientation_incomplete(mandate, EarthOrientationCoverage{MjdSpan{37000.0, 61000.0}}),
       K::EarthOrientationIncomplete,
       kIncompletePrefix + "loaded MJD TDB [37000.000, 61000.000], required MJD TDB [37696.000, 97200.000]" +
           kIncompleteMiddle + "likely missing: long-term predict (earth_*_predict.bpc)"},
      {DataLoadError::earth_orientation_incomplete(mandate, EarthOrientationCoverage{MjdSpan{40000.0, 61000.0}}),
       K::EarthOrientationIncomplete,
       kIncompletePrefix + "loaded MJD TDB [40000.000, 61000.000], required MJD TDB [37696.000, 97200.000]" +
           kIncompleteMiddle +
           "likely missing: historical (earth_620120_*.bpc) and long-term predict (earth_*_predict.bpc)"},
      {DataLoadError::earth_orientation_incomplete(mandate, EarthOrientationCoverage{MjdSpan{37000.0, 98000.0}}),
       K::EarthOrientationIncomplete,
       kIncompletePrefix + "loaded MJD TDB [37000.000, 98000.000], required MJD TDB [37696.000, 97200.000]" +
           kIncompleteMiddle + "the loaded span has an interior gap"},
      {DataLoadError::earth_orientation_incomplete(mandate, EarthOrientationCoverage{std::nullopt}),
       K::EarthOrientationIncomplete,
       kIncompletePrefix + "no Earth-orientation segments loaded, required MJD TDB [37696.000, 97200.000]" +
           kIncompleteMiddle + "none are loaded"},
      {DataLoadError::earth_orientation_kernel(EarthKernelRole::HighPrecision, MjdSpan{55000.0, 59000.0}),
       K::EarthOrientationKernel,
       "Earth-orientation kernel for the HighPrecision role [earth_latest_high_prec.bpc (high-precision, measured "
       "EOP)] is insufficient: loaded MJD TDB [55000.000, 59000.000]; it must span the measured near-present band "
       "MJD TDB [55000, 60310] (≈2009 to 2024-01-01)" +
           kKernelTail},
      {DataLoadError::earth_orientation_kernel(EarthKernelRole::Historical, std::nullopt), K::EarthOrientationKernel,
       "Earth-orientation kernel for the Historical role [earth_620120_*.bpc (historical)] is insufficient: no "
       "Earth-orientation segments in that file; it must cover the deep past down to the mandate floor MJD TDB 37696 "
       "(1962-02-01) and up to MJD TDB 55000 (≈2009)" +
           kKernelTail},
      {DataLoadError::earth_orientation_kernel(EarthKernelRole::Predict, MjdSpan{60000.0, 90000.5}),
       K::EarthOrientationKernel,
       "Earth-orientation kernel for the Predict role [earth_*_predict.bpc (long-term predict)] is insufficient: "
       "loaded MJD TDB [60000.000, 90000.500]; it must reach the mandate horizon MJD TDB 97200 (2125-01-01)" +
           kKernelTail},
      // Every missing body is named, with what the kernel lacks for it.
      {DataLoadError::missing_spk_segments(ForceModelTier::Basic,
                                           {{"Moon", 301, 3}, {"Asteroid 4 (Vesta)", 2000004, 10}})
           .with_file("/d/de440.bsp"),
       K::MissingSpkSegments,
       "the SPK kernel has no segment for 'Moon' (target=301, center=3), 'Asteroid 4 (Vesta)' (target=2000004, "
       "center=10), which the Basic force-model tier needs (file: /d/de440.bsp)"},
      {DataLoadError::missing_gms(ForceModelTier::Full, {{"Sun", 10, 0}}), K::MissingGms,
       "the GM kernel has no GM for 'Sun' (BODY10_GM), which the Full force-model tier needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Spk and Bpc both wrap a DafError, and the same ENOENT cause appears under each, so the kind
    // is what lets code tell the two failures apart.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// --- data-directory services -----------------------------------------------------------

TEST(DataDirError, Texts) {
  // The reason follows the path directly and so must read as a verb phrase. This one is the phrase
  // validate_data_dir uses for a plain file.
  EXPECT_EQ((DataDirError{"/x", "exists but is not a directory", std::nullopt}).to_string(),
            "data directory /x exists but is not a directory");
  EXPECT_EQ((DataDirError{"/home/u/.cache/tarsel", "is not writable", std::nullopt}).to_string(),
            "data directory /home/u/.cache/tarsel is not writable");
  // A link target puts "is a symbolic link to ... and" between path and reason, so the reason then
  // reads as a second clause.
  EXPECT_EQ((DataDirError{"/data", "its target does not exist", std::string("/mnt/gone")}).to_string(),
            "data directory /data is a symbolic link to /mnt/gone and its target does not exist");
}

TEST(DataManagerError, Texts) {
  using K = DataManagerError::Kind;
  // The wrappers differ in what they add: http, io and data_load put a prefix before the inner
  // text, while data_dir and unhosted_kernel pass theirs through unchanged. Missing names are
  // joined with a comma and a space. An empty list leaves the bare prefix with its trailing space,
  // and the directory is appended only when one is given.
  const struct {
    DataManagerError error;
    K kind;
    std::string text;
  } cases[] = {
      {DataManagerError::missing_data_files({"a", "b"}), K::MissingDataFiles, "missing data files: a, b"},
      {DataManagerError::missing_data_files({"de440.bsp"}), K::MissingDataFiles, "missing data files: de440.bsp"},
      {DataManagerError::missing_data_files({}), K::MissingDataFiles, "missing data files: "},
      {DataManagerError::missing_data_files({"a", "b"}, "/data/tarsel"), K::MissingDataFiles,
       "missing data files: a, b (directory: /data/tarsel)"},
      {DataManagerError::http("404 Not Found"), K::Http, "HTTP error: 404 Not Found"},
      {DataManagerError::io(kEnoent), K::Io, "I/O error: No such file or directory (os error 2)"},
      {DataManagerError::io(IoError::other("lock held by pid 12")), K::Io, "I/O error: lock held by pid 12"},
      {DataManagerError::data_dir(DataDirError{"/x", "exists but is not a directory", std::nullopt}), K::DataDir,
       "data directory /x exists but is not a directory"},
      {DataManagerError::data_load(DataLoadError::spk(DafError::decode("bad record"))), K::DataLoad,
       "failed to load ephemeris data: failed to load SPK: Decode Error: bad record"},
      {DataManagerError::unregistered_space_observatory("C99"), K::UnregisteredSpaceObservatory,
       "MPC code C99 is not a registered space-based observatory"},
      {DataManagerError::unhosted_kernel("no server hosts the kernel of C57"), K::UnhostedKernel,
       "no server hosts the kernel of C57"},
      {DataManagerError::cancelled(), K::Cancelled, "download cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(DataManagerError, Accessors) {
  const DataManagerError files = DataManagerError::missing_data_files({"a", "b"});
  // The names come back as a list in the order given, so callers need not split the joined
  // message.
  EXPECT_EQ(files.names(), (std::vector<std::string>{"a", "b"}));
  // For a kind that wraps no load error the accessor returns a null pointer, which callers must
  // check.
  EXPECT_EQ(files.data_load_error(), nullptr);

  // The accessor returns the bare text; the "HTTP error: " prefix belongs to to_string.
  EXPECT_EQ(DataManagerError::http("503").text(), "503");
  EXPECT_EQ(*DataManagerError::io(kEnoent).io_error(), kEnoent);
  EXPECT_FALSE(DataManagerError::cancelled().io_error().has_value());

  const DataManagerError load = DataManagerError::data_load(DataLoadError::gm(TpcError::invalid_header("DAF/PCK")));
  // ASSERT and not EXPECT, because the next line dereferences the pointer and a null one must end
  // the test first.
  ASSERT_NE(load.data_load_error(), nullptr);
  EXPECT_EQ(load.data_load_error()->kind(), DataLoadError::Kind::Gm);
  // Copies share the loaded error and keep it alive.
  const DataManagerError copy = load;
  // The text passes through every layer, from the quoted header in the TpcError out to the prefix
  // of the DataManagerError.
  EXPECT_EQ(copy.to_string(),
            "failed to load ephemeris data: failed to load GM: TPC invalid header: expected KPL/PCK, got \"DAF/PCK\"");
}

}}  // namespace
}  // namespace trelline
