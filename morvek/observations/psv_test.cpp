/*
 * Checks the pipe-separated reader from text in to records or an exact error message out. Most
 * tests build a short text, pass it through a small helper and compare fields; the helpers either
 * call read_psv and recut its shared row lists into per-block copies, or call read_observations,
 * which first decides between ADES and 80-column text and puts its own prefix on errors. Tables of
 * named cases drive the parameterized suites, so a new rule usually needs one more table entry.
 * Messages are mostly compared whole, line number included, so rewording an error in the reader
 * means editing the strings here.
 */
#include "morvek/observations/psv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/reader.hpp"

namespace { namespace TARSEL_UNITY_ID {

using morvek::Observation;
using morvek::RadarRecord;
using morvek::read_observations;
using Obs = morvek::Observation;

// A block with its own rows, cut from the reader's shared lists by the
// block's ranges: the ranges must tile the lists in order.
struct AdesBlock {
  morvek::AdesHeader header;
  // These rows are copies, because the lists they are cut from are local to read_psv_blocks and
  // are gone once it returns.
  std::vector<Observation> optical;
  std::vector<RadarRecord> radar;
};

// Reads with read_psv and turns the index ranges of each block into vectors of its own. The range
// checks run on each successful read, so every test that goes through here also checks the tiling.
// They are EXPECT and not ASSERT because a fatal gtest assertion needs a function returning void.
trelline::Result<std::vector<AdesBlock>, morvek::PsvError> read_psv_blocks(std::string_view text) {
  auto r = morvek::read_psv(text);
  if (!r) return trelline::err(r.error());
  std::vector<AdesBlock> out;
  // Where the next block has to begin. With two blocks of two and one optical rows the ranges must
  // be [0, 2) and [2, 3): next_optical goes 0, 2, 3, and the last value must equal the list's
  // size.
  std::size_t next_optical = 0, next_radar = 0;
  for (const auto& b : r->blocks) {
    EXPECT_EQ(b.optical_begin, next_optical);
    EXPECT_EQ(b.radar_begin, next_radar);
    // One non-empty range is enough: a block with only radar rows has optical_begin equal to
    // optical_end, and the other way round.
    EXPECT_TRUE(b.optical_end > b.optical_begin || b.radar_end > b.radar_begin) << "a block without rows";
    next_optical = b.optical_end;
    next_radar = b.radar_end;
    // The inner braces select the iterator-pair constructor of vector, which copies the half-open
    // range. The indices are unsigned while iterator offsets are signed, hence the casts.
    out.push_back({b.header,
                   {r->optical.begin() + static_cast<std::ptrdiff_t>(b.optical_begin),
                    r->optical.begin() + static_cast<std::ptrdiff_t>(b.optical_end)},
                   {r->radar.begin() + static_cast<std::ptrdiff_t>(b.radar_begin),
                    r->radar.begin() + static_cast<std::ptrdiff_t>(b.radar_end)}});
  }
  // Catches rows after the last block's end, which the loop cannot see: such rows would be in the
  // lists but belong to no header.
  EXPECT_EQ(next_optical, r->optical.size());
  EXPECT_EQ(next_radar, r->radar.size());
  return out;
}

// The error text of reading `text`, or "<ok>" when it reads.
std::string psv_error(std::string_view text) {
  // Goes through read_psv_blocks so that a text expected to read also has its block ranges
  // checked. No format detection happens on this path, so the text needs no ADES mark and the
  // message has no "Invalid argument" prefix.
  const auto r = read_psv_blocks(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// The message users read when `text` is read as observations, or "<ok>".
std::string reader_message(std::string_view text) {
  // Unlike psv_error, this path first has to recognize the text as ADES; without a mark the
  // 80-column reader takes it and the message is that reader's.
  const auto r = read_observations(text);
  return r ? std::string("<ok>") : r.error().message();
}

// The single optical row of `header` + `row`.
std::optional<Observation> one_row(const std::string& header, const std::string& row) {
  auto r = read_psv_blocks(header + "\n" + row + "\n");
  // ADD_FAILURE records the error and lets the function return a value, which a fatal assertion
  // could not do here. Callers must test the optional before using it, since the test goes on
  // after the failure.
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return std::nullopt;
  }
  // The block count is tested first, so that an empty result is reported and not indexed.
  if (r->size() != 1 || (*r)[0].optical.size() != 1) {
    ADD_FAILURE() << "expected one block with one optical row";
    return std::nullopt;
  }
  return (*r)[0].optical[0];
}

// The radar twin of one_row: the row must end up in the radar list of the only block. It too
// returns nothing after recording a failure, so the caller has to check before dereferencing.
std::optional<RadarRecord> one_radar_row(const std::string& header, const std::string& row) {
  auto r = read_psv_blocks(header + "\n" + row + "\n");
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return std::nullopt;
  }
  if (r->size() != 1 || (*r)[0].radar.size() != 1) {
    ADD_FAILURE() << "expected one block with one radar row";
    return std::nullopt;
  }
  return (*r)[0].radar[0];
}

// ---------------------------------------------------------------------------
// Telling ADES text from 80-column records.

struct DetectCase {
  // Becomes the last part of the gtest test name, so it has to be unique within the table and made
  // of letters, digits and underscores.
  const char* name;
  std::string text;
  bool ades;
};
// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// case type. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

// A mark counts on any line, after optional white space that may be Unicode, but must match
// exactly from there: "# version=" with one space, "# observatory", or a first column permID,
// provID or trkSub directly followed by a bar. So "provID |stn" and "#  version=2017" are not
// marks, and provID as a third column is not one either.
const DetectCase kDetectCases[] = {
    {"version_line", "# version=2017\n", true},
    {"observatory_line", "# observatory\n! mpcCode J95\n", true},
    {"perm_id_header", "permID|stn|obsTime|ra|dec\n", true},
    {"prov_id_header", "provID|stn|obsTime|ra|dec\n", true},
    {"trk_sub_header", "trkSub|stn|obsTime|ra|dec\n", true},
    {"leading_spaces", "    provID|stn\n", true},
    {"leading_tab", "\tpermID|stn\n", true},
    {"leading_no_break_space", "\u00a0trkSub|stn\n", true},
    {"leading_ideographic_space", "\u3000# version=2022\n", true},
    {"leading_em_space", "\u2003# observatory\n", true},
    {"mark_on_a_later_line", "\n\nsome words\n# version=2017\n", true},
    {"mark_after_crlf_lines", "a\r\nb\r\nprovID|stn\r\n", true},
    {"last_line_without_terminator", "x\n# version=2017", true},
    {"empty_text", "", false},
    {"only_blank_lines", "\n\n  \n", false},
    {"version_without_space", "#version=2017\n", false},
    {"version_without_equals", "# version 2017\n", false},
    {"observatory_without_space", "#observatory\n", false},
    {"space_before_bar", "provID |stn|obsTime\n", false},
    {"lower_case_name", "provid|stn|obsTime\n", false},
    {"other_first_column", "stn|obsTime|provID|ra|dec\n", false},
    {"mark_not_at_line_start", "x provID|stn\n", false},
    {"mark_after_other_text", "#  version=2017\n", false},
    {"eighty_column_record",
     "     K20Q04A  C2020 08 18.34598621 33 57.382+12 13 14.45         22.24wU~44BVF51\n", false},
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

// Only the detection runs here, so a text need not be a readable table: "provID|stn" is enough to
// be taken as ADES.
TEST_P(DetectTest, LooksLikeAdes) { EXPECT_EQ(morvek::looks_like_ades_psv(GetParam().text), GetParam().ades); }

// The lambda names each instance after its case instead of its index, as in
// Cases/DetectTest.LooksLikeAdes/version_line, so one case can be picked with a filter and keeps
// its name when the table is reordered.
INSTANTIATE_TEST_SUITE_P(Cases, DetectTest, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 80-column records followed by a pipe-separated table: the whole text is
// ADES, and the 80-column lines (no '|') are not rows.
TEST(Detect, TenthLineHeaderMakesTheWholeTextAdes) {
  std::string text;
  // Each record is 80 characters and a line feed, 81 bytes. The cuts below depend on that:
  // substr(0, 81) is the first record, and substr(9 * 81) starts at byte 729, on the table header
  // line after the nine records.
  for (int i = 0; i < 9; ++i)
    text += "     K20Q04A  C2020 08 18.34598621 33 57.382+12 13 14.45         22.24wU~44BVF51\n";
  // The tenth line is the only mark in the text, and its indent must not hide it.
  text += "  provID|stn|obsTime|ra|dec\n";
  text += "2020 QD4|F51|2020-08-18T08:18:13Z|123.5|-4.25\n";
  ASSERT_TRUE(morvek::looks_like_ades_psv(text));
  // The 80-column records cannot be read as ADES, and must not vanish.
  EXPECT_EQ(reader_message(text),
            "Invalid argument: PSV parse error: line 1: line is neither a table line (no '|') nor a header or "
            "comment line (starting with '#' or '!'); an ADES file cannot hold records of another format");
  // An 80-column file whose comment happens to look like an ADES keyword.
  EXPECT_EQ(reader_message("# observatory notes: run 3\n" + text.substr(0, 81)).rfind(
                "Invalid argument: PSV parse error: line 2: line is neither a table line", 0),
            0u);
  // Comment-like lines in an ADES file are still skipped.
  const auto r = read_observations("#comment\n!note\n" + text.substr(9 * 81));
  // "#comment" and "!note" lack the space that makes a keyword or key-value line, so they are
  // passed over as comments. The text still counts as ADES through the provID header line that
  // follows them.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 1u);
  EXPECT_EQ(r->optical[0].provID(), "2020 QD4");
  // The angles in these rows are mostly short binary fractions or correctly rounded decimals, so
  // exact comparison with the literal is meant; a tolerance would hide a parsing error.
  EXPECT_EQ(r->optical[0].ra, 123.5);
  EXPECT_EQ(r->optical[0].dec, -4.25);
}

// Without a mark the text goes to the 80-column reader, whatever its bars.
TEST(Detect, TableWithoutAMarkIsNotReadAsAdes) {
  // The first column is stn, which is no mark, so read_observations does not choose ADES. The same
  // kind of header reads well through read_psv, which is why many tests below that start with stn
  // use read_psv_blocks.
  const auto r = read_observations("stn|obsTime|ra|dec\nJ95|2023-01-01T00:00:00Z|1|2\n");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is the 80-column reader's and is left open.
  EXPECT_EQ(r.error().message().rfind("Invalid argument: MPC80 parse error: ", 0), 0u) << r.error().message();
}

// ---------------------------------------------------------------------------
// Lines: terminators and numbering.

TEST(PsvLines, CrLfAndALastLineWithoutTerminator) {
  // The remarks cell touches the line end: its value must come out without the carriage return in
  // the first row, and complete in the second, where the text stops with no terminator.
  const std::string text =
      "# version=2017\r\n"
      "provID|stn|obsTime|ra|dec|remarks\r\n"
      "2020 AB|J95|2020-01-01T00:00:00Z|10.5|20.25|first\r\n"
      "2020 AB|J95|2020-01-02T00:00:00Z|11.5|21.25|last";
  const auto r = read_observations(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 2u);
  EXPECT_EQ(r->optical[0].remarks(), "first");
  EXPECT_EQ(r->optical[1].remarks(), "last");
  EXPECT_EQ(r->optical[1].obsTime(), "2020-01-02T00:00:00Z");
  EXPECT_EQ(r->optical[1].dec, 21.25);
}

struct LineNumberCase {
  const char* name;
  std::string text;
  // The full text from PsvError::to_string, without the prefixes that read_observations adds.
  std::string message;
};
void PrintTo(const LineNumberCase& c, std::ostream* os) { *os << c.name; }

// Blank, keyword, key-value and header lines all count; so does a last line
// without terminator.
const LineNumberCase kLineNumberCases[] = {
    {"blank_lines_count", "# version=2017\n\n\nstn|obsTime|ra|dec\n\nJ95||1|2\n",
     "line 6: missing required field 'obsTime'"},
    {"crlf_lines_count", "# version=2017\r\n\r\nstn|obsTime|ra|dec\r\nJ95||1|2\r\n",
     "line 4: missing required field 'obsTime'"},
    {"last_line_without_terminator", "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\nJ95|T|x|2",
     "line 4: cannot parse 'x' as float for 'ra'"},
    {"header_and_comment_lines_count",
     "# version=2017\n# observatory\n! mpcCode J95\n# comment\n! line a\nstn|obsTime|ra|dec\n|T|1|2\n",
     "line 7: missing required field 'stn'"},
    {"comment_lines_count", "# version=2017\n#not a keyword line\nstn|obsTime|ra|dec\nJ95|T|1|2\nJ95||1|2\n",
     "line 5: missing required field 'obsTime'"},
    {"a_line_of_another_format_is_named",
     "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\nnot a table line\n",
     "line 4: line is neither a table line (no '|') nor a header or comment line (starting with '#' or '!'); an "
     "ADES file cannot hold records of another format"},
    {"lone_carriage_return_is_not_a_terminator", "# version=2017\rx\nstn|obsTime|ra|dec\nJ95||1|2\n",
     "line 3: missing required field 'obsTime'"},
};

class LineNumberTest : public ::testing::TestWithParam<LineNumberCase> {};

TEST_P(LineNumberTest, ErrorNamesTheLine) { EXPECT_EQ(psv_error(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Cases, LineNumberTest, ::testing::ValuesIn(kLineNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The header block.

TEST(PsvHeader, SectionsAndKeyValues) {
  // One header with each section filled. The values carry the awkward parts on purpose: double
  // inner spaces, trailing spaces, a leading plus, a non-ASCII letter and a focal ratio written as
  // "f/6.3".
  const std::string text =
      "# version=2022\n"
      "# observatory\n"
      "! mpcCode J95\n"
      "! name Great Shefford\n"
      "# submitter\n"
      "! name A. B. Person\n"
      "! institution Some  Institute\n"
      "# observers\n"
      "! name O. One\n"
      "! name J\u00fcrgen Two\n"
      "# measurers\n"
      "! name M. One\n"
      "! name M. Two\n"
      "! name M. Three\n"
      "# telescope\n"
      "! design Schmidt-Cassegrain\n"
      "! aperture 0.41\n"
      "! fRatio f/6.3\n"
      "! pixelScale +1.25\n"
      "! detector CCD\n"
      "! filter clear\n"
      "! arraySize 4096 x 4096\n"
      "# software\n"
      "! astrometry Tool 4.12.0\n"
      "! photometry Tool 4.12.1\n"
      "! fitOrder 3\n"
      "! objectDetection Finder 7\n"
      "# comment\n"
      "! line first comment\n"
      "! line second  comment  \n"
      "stn|obsTime|ra|dec\n"
      "J95|2023-07-06T00:17:43.77Z|273.13141|40.61177\n";
  const auto r = read_psv_blocks(text);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const morvek::AdesHeader& h = (*r)[0].header;
  EXPECT_EQ(h.version, "2022");

  ASSERT_TRUE(h.observatory);
  EXPECT_EQ(h.observatory->mpcCode, "J95");
  // An optional compared with a plain value is unequal when empty, so a missing name fails this
  // check without being dereferenced.
  EXPECT_EQ(h.observatory->name, "Great Shefford");

  ASSERT_TRUE(h.submitter);
  EXPECT_EQ(h.submitter->name, "A. B. Person");
  // Inner runs of spaces belong to the value; only the ends are trimmed. The second comment line
  // below shows both, keeping its double space and losing the two at its end.
  EXPECT_EQ(h.submitter->institution, "Some  Institute");

  // Repeated name keys append in line order, one entry per line, while in single-valued sections
  // such as the submitter a key fills one field.
  EXPECT_EQ(h.observers, (std::vector<std::string>{"O. One", "J\u00fcrgen Two"}));
  EXPECT_EQ(h.measurers, (std::vector<std::string>{"M. One", "M. Two", "M. Three"}));

  ASSERT_TRUE(h.telescope);
  EXPECT_EQ(h.telescope->design, "Schmidt-Cassegrain");
  EXPECT_EQ(h.telescope->detector, "CCD");
  EXPECT_EQ(h.telescope->filter, "clear");
  EXPECT_EQ(h.telescope->arraySize, "4096 x 4096");
  EXPECT_EQ(h.telescope->aperture, 0.41);
  // "f/6.3" is not a number: absent, and no error.
  EXPECT_FALSE(h.telescope->fRatio);
  EXPECT_EQ(h.telescope->pixelScale, 1.25);

  ASSERT_TRUE(h.software);
  EXPECT_EQ(h.software->astrometry, "Tool 4.12.0");
  EXPECT_EQ(h.software->photometry, "Tool 4.12.1");
  // The order of the fit is kept as text although it looks like a number; of the telescope and
  // software keys, only aperture, fRatio and pixelScale are parsed.
  EXPECT_EQ(h.software->fitOrder, "3");
  EXPECT_EQ(h.software->objectDetection, "Finder 7");

  EXPECT_EQ(h.comments, (std::vector<std::string>{"first comment", "second  comment"}));
  EXPECT_FALSE(h.fundingSource);
}

// An optional section exists only if a keyword line opened it, so callers can tell "not given"
// from "given but empty". The row uses the bare time T: the reader keeps obsTime as text and does
// not parse it, which lets the short rows in these tests use a placeholder.
TEST(PsvHeader, AbsentSectionsStayAbsent) {
  const auto r = read_psv_blocks("# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const morvek::AdesHeader& h = (*r)[0].header;
  EXPECT_EQ(h.version, "2017");
  EXPECT_FALSE(h.observatory);
  EXPECT_FALSE(h.submitter);
  EXPECT_FALSE(h.telescope);
  EXPECT_FALSE(h.software);
  EXPECT_TRUE(h.observers.empty());
  EXPECT_TRUE(h.measurers.empty());
  EXPECT_TRUE(h.comments.empty());
}

struct TelescopeNumberCase {
  const char* name;
  const char* value;
  // Empty means that the value is given but is not a number, which for a header key is not an
  // error.
  std::optional<double> expected;
};
void PrintTo(const TelescopeNumberCase& c, std::ostream* os) { *os << c.name; }

// The number must take up the whole value: "0.41m" is absent and does not become 0.41. Data rows
// are stricter about the same mistake, where a cell such as "3.8s" ends the read with an error.
const TelescopeNumberCase kTelescopeNumberCases[] = {
    {"plain", "0.41", 0.41},     {"plus_sign", "+2.5", 2.5},         {"exponent", "1e1", 10.0},
    {"unit_suffix", "0.41m", std::nullopt}, {"letters", "abc", std::nullopt}, {"comma", "0,41", std::nullopt},
    {"two_numbers", "0.4 0.5", std::nullopt},
};

class TelescopeNumberTest : public ::testing::TestWithParam<TelescopeNumberCase> {};

// aperture, fRatio and pixelScale read alike: a number or absent.
TEST_P(TelescopeNumberTest, NumberOrAbsent) {
  // The one value goes under all three keys, so a key parsed by a different rule would show up at
  // once.
  const std::string v = GetParam().value;
  const auto r = read_psv_blocks("# telescope\n! aperture " + v + "\n! fRatio " + v + "\n! pixelScale " + v +
                                 "\nstn|obsTime|ra|dec\nJ95|T|1|2\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const auto& t = (*r)[0].header.telescope;
  // The section must be there even in the cases where none of its three numbers could be read; the
  // keyword line alone does not prove this, but the reader has to satisfy it for each case.
  ASSERT_TRUE(t);
  // Both sides are optionals: two empty ones are equal, so the same line serves the readable and
  // the unreadable values.
  EXPECT_EQ(t->aperture, GetParam().expected);
  EXPECT_EQ(t->fRatio, GetParam().expected);
  EXPECT_EQ(t->pixelScale, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TelescopeNumberTest, ::testing::ValuesIn(kTelescopeNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A key belongs to the section that the last keyword line opened.
TEST(PsvHeader, KeysGoToTheOpenSection) {
  // The key "name" occurs under four sections and must land in a different place each time. The
  // observatory section comes last here but before any row, so it does not split the text and one
  // block is expected.
  const auto r = read_psv_blocks(
      "# observers\n! name Obs\n# measurers\n! name Mea\n# submitter\n! name Sub\n# observatory\n"
      "! name Site\n! mpcCode 568\nstn|obsTime|ra|dec\n568|T|1|2\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const auto& h = (*r)[0].header;
  EXPECT_EQ(h.observers, std::vector<std::string>{"Obs"});
  EXPECT_EQ(h.measurers, std::vector<std::string>{"Mea"});
  ASSERT_TRUE(h.submitter);
  EXPECT_EQ(h.submitter->name, "Sub");
  ASSERT_TRUE(h.observatory);
  EXPECT_EQ(h.observatory->name, "Site");
  EXPECT_EQ(h.observatory->mpcCode, "568");
}

TEST(PsvHeader, KeyWithoutValueAndUnknownKeysAreSkipped) {
  const auto r = read_psv_blocks(
      "# observers\n! name\n! name   \n! name Only One\n! initials O.O.\n# telescope\n! colour blue\n"
      "# fundingSource Grant 12  \nstn|obsTime|ra|dec\nJ95|T|1|2\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const auto& h = (*r)[0].header;
  EXPECT_EQ(h.observers, std::vector<std::string>{"Only One"});
  // A telescope section holding only an unknown key may be present or absent; the test accepts
  // both and asks only that nothing was stored in it.
  if (h.telescope) {
    EXPECT_FALSE(h.telescope->design);
    EXPECT_FALSE(h.telescope->aperture);
  }
  // This keyword carries its value on its own line instead of opening a section for key-value
  // lines, and the trailing spaces are trimmed.
  EXPECT_EQ(h.fundingSource, "Grant 12");
}

// Keyword, key-value and table lines may be indented, with any white space.
TEST(PsvHeader, IndentedLines) {
  // The indents are plain spaces, a no-break space, a tab and an ideographic space. Trimming that
  // knew only ASCII white space would miss the observatory line and the column header.
  const auto r = read_psv_blocks(
      "  # version=2021\n\u00a0# observatory\n\t! mpcCode  J95 \n \u3000stn|obsTime|ra|dec\n   J95|T|1|2\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].header.version, "2021");
  ASSERT_TRUE((*r)[0].header.observatory);
  EXPECT_EQ((*r)[0].header.observatory->mpcCode, "J95");
  ASSERT_EQ((*r)[0].optical.size(), 1u);
  EXPECT_EQ((*r)[0].optical[0].stn(), "J95");
}

// ---------------------------------------------------------------------------
// Blocks.

TEST(PsvBlocks, ObservatoryLineAfterRowsStartsANewBlock) {
  // The first observatory line has no rows before it and so only fills the current header; the
  // second follows two rows and closes the block. The new block needs a column header line of its
  // own, because the boundary also drops the table columns.
  const std::string text =
      "# version=2017\n"
      "# observatory\n"
      "! mpcCode J95\n"
      "# submitter\n"
      "! name First Submitter\n"
      "stn|obsTime|ra|dec\n"
      "J95|2023-01-01T00:00:00Z|1|2\n"
      "J95|2023-01-01T00:10:00Z|3|4\n"
      "# observatory\n"
      "! mpcCode G96\n"
      "! name Catalina Sky Survey\n"
      "provID|stn|obsTime|ra|dec\n"
      "2020 AB|G96|2023-02-01T00:00:00Z|5|6\n";
  const auto r = read_psv_blocks(text);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const AdesBlock& a = (*r)[0];
  const AdesBlock& b = (*r)[1];
  ASSERT_TRUE(a.header.observatory);
  EXPECT_EQ(a.header.observatory->mpcCode, "J95");
  EXPECT_FALSE(a.header.observatory->name);
  ASSERT_TRUE(a.header.submitter);
  ASSERT_EQ(a.optical.size(), 2u);
  // The value comes from the second row of the block, which shows that the cut took both rows in
  // order.
  EXPECT_EQ(a.optical[1].ra, 3.0);

  ASSERT_TRUE(b.header.observatory);
  EXPECT_EQ(b.header.observatory->mpcCode, "G96");
  EXPECT_EQ(b.header.observatory->name, "Catalina Sky Survey");
  // A new block starts with a header of its own.
  EXPECT_FALSE(b.header.submitter);
  // The version line holds for every block.
  EXPECT_EQ(a.header.version, "2017");
  // The version is carried over the boundary although the second block has no version line; it is
  // the one header field shown to survive, as the submitter does not.
  EXPECT_EQ(b.header.version, "2017");
  ASSERT_EQ(b.optical.size(), 1u);
  EXPECT_EQ(b.optical[0].provID(), "2020 AB");
  EXPECT_EQ(b.optical[0].stn(), "G96");

  // The lists of all blocks, in line order.
  const auto all = read_observations(text);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->optical.size(), 3u);
  // Whole records are compared, so the flat lists and the per-block copies must agree in each
  // field that equality covers.
  EXPECT_EQ(all->optical[0], a.optical[0]);
  EXPECT_EQ(all->optical[1], a.optical[1]);
  EXPECT_EQ(all->optical[2], b.optical[0]);
}

// A header line is enough to switch between optical and radar columns, and back again. The version
// line is needed here because neither a stn nor a trx header line marks a text as ADES.
TEST(PsvBlocks, OpticalAndRadarTablesInOneText) {
  const std::string text =
      "# version=2017\n"
      "stn|obsTime|ra|dec\n"
      "J95|2023-01-01T00:00:00Z|1|2\n"
      "trx|rcv|obsTime|delay|rmsDelay|frq\n"
      "253|253|2023-01-02T00:00:00Z|71.25|10|8560\n"
      "stn|obsTime|ra|dec\n"
      "G96|2023-01-03T00:00:00Z|3|4\n";
  const auto r = read_observations(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 2u);
  ASSERT_EQ(r->radar.size(), 1u);
  EXPECT_EQ(r->optical[0].stn(), "J95");
  EXPECT_EQ(r->optical[1].stn(), "G96");
  EXPECT_EQ(r->radar[0].value, 71.25);
}

// The header section and the column names are read without error, but with no row there is no
// block to carry them, so the observatory code is not returned.
TEST(PsvBlocks, OnlyBlocksWithRowsAreKept) {
  const auto r = read_psv_blocks("# version=2017\n# observatory\n! mpcCode J95\npermID|stn|obsTime\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->empty());
}

// ---------------------------------------------------------------------------
// Column names and header lines.

// Every data-element name a header line may hold.
const char* const kAdesNames[] = {
    // identification
    "permID", "provID", "trkSub", "obsID", "obsSubID", "trkID", "trkMPC", "artSat", "orbID",
    // circumstances
    "mode", "stn", "sys", "ctr", "pos1", "pos2", "pos3", "vel1", "vel2", "vel3", "posCov11", "posCov12",
    "posCov13", "posCov22", "posCov23", "posCov33", "prog", "obsTime", "rmsTime", "uncTime", "obsCenter",
    // position and its uncertainty
    "ra", "dec", "raStar", "decStar", "deltaRA", "deltaDec", "dist", "pa", "rmsRA", "rmsDec", "rmsDist",
    "rmsdist", "rmsPA", "rmsCorr", "astCat", "precTime", "precRA", "precDec",
    // radar
    "delay", "rmsDelay", "doppler", "rmsDoppler", "frq", "trx", "rcv", "com",
    // photometry
    "mag", "rmsMag", "band", "fltr", "photCat", "photAp", "nucMag", "logSNR", "seeing", "exp", "rmsFit",
    "nStars",
    // occultation, reference and flags
    "shapeOcc", "ref", "disc", "subFmt", "subFrm", "notes", "remarks", "deprecated", "localUse",
    // residuals and selection
    "resRA", "resDec", "selAst", "sigRA", "sigDec", "sigCorr", "sigTime", "biasRA", "biasDec", "biasTime",
    "photProd", "resMag", "selPhot", "sigMag", "biasMag", "photMod", "orbProd", "resDelay", "selDelay",
    "sigDelay", "resDoppler", "selDoppler", "sigDoppler",
};

// Checks that no known name is refused; the next test checks the other direction. A name missing
// from the reader would turn valid header lines into unknown-column errors. Both rmsDist and
// rmsdist are in the list as separate names.
TEST(AdesColumnName, EveryDataElementName) {
  for (const char* n : kAdesNames) EXPECT_TRUE(morvek::is_ades_column_name(n)) << n;
}

// Names are matched exactly: wrong case, blanks at either end, a shortened name and a name with a
// suffix are all refused. The blanks matter only to this function, since the reader trims header
// cells before it looks them up, as the spaces_around_names case shows.
TEST(AdesColumnName, NearMissesAreNotNames) {
  for (const char* n : {"", "RA", "Ra", "DEC", "rmsDIST", "rmsDISt", "PermID", "permid", "obstime", " ra", "ra ",
                        "stn2", "nstars", "raStar ", "delta", "rms", "trk", "zzz", "aaa", "ra|dec"})
    EXPECT_FALSE(morvek::is_ades_column_name(n)) << '"' << n << '"';
}

// Every name in one header line: a header, and rows under it read.
TEST(AdesColumnName, HeaderOfEveryNameIsAHeaderLine) {
  // Each name is followed by a bar, so the line ends with one empty cell, which a header line may
  // have.
  std::string header;
  for (const char* n : kAdesNames) header += std::string(n) + "|";
  // The table has ra and dec: optical. A row with only stn and obsTime set.
  std::string row;
  // Walks the same list in the same order, so that the cells line up with the names; every cell
  // but two is empty and must count as absent.
  for (const char* n : kAdesNames) {
    const std::string_view s = n;
    row += s == "stn" ? "J95|" : s == "obsTime" ? "2023-01-01T00:00:00Z|" : "|";
  }
  const auto o = one_row(header, row);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stn(), "J95");
  // The ra column exists but its cell is empty, and an empty angle reads as 0, not as an error.
  EXPECT_EQ(o->ra, 0.0);
}

struct HeaderKindCase {
  const char* name;
  std::string header;
  std::string row;
  // "optical", "radar" or the error text of the row (on line 2).
  std::string outcome;
};
void PrintTo(const HeaderKindCase& c, std::ostream* os) { *os << c.name; }

// Carries its line number, because the row of a case is always the second line; kUnreadHeaderAt
// further down has the same wording for use with other line numbers.
const char kUnreadHeader[] =
    "line 2: data row under a header line with neither 'ra' and 'dec', 'raStar' and 'decStar', nor 'delay' or "
    "'doppler' columns";
const char kNoHeaderLine1[] =
    "line 1: data row without a table header line before it (after the file's start or an '# observatory' "
    "line, a header line must name the columns)";

// Only the first unknown column is named: "stn|obsTime|RA|Dec" holds two, and the message speaks
// of RA.
const char kUnknownRaLine1[] =
    "line 1: header line names an unknown column 'RA' (a header line names only ADES fields, spelled as the ADES "
    "schema spells them)";
const char kUnknownColourLine1[] =
    "line 1: header line names an unknown column 'colour' (a header line names only ADES fields, spelled as the "
    "ADES schema spells them)";

// A complete pair decides first: ra with dec, or raStar with decStar, makes the table optical even
// beside delay or doppler. Failing that, delay or doppler makes it radar, and anything else cannot
// be read. Whether a line is a header at all depends on how many cells are names: two of four in
// "stn|obsTime|RA|Dec" are enough, one of three in "provID|2023 AB|J95" is not.
const HeaderKindCase kHeaderKindCases[] = {
    {"ra_and_dec", "stn|obsTime|ra|dec", "J95|T|1|2", "optical"},
    {"star_position", "stn|obsTime|raStar|decStar", "J95|T|1|2", "optical"},
    {"ra_dec_and_star", "stn|obsTime|ra|dec|raStar|decStar", "J95|T|1|2|3|4", "optical"},
    {"delay", "trx|rcv|obsTime|delay|rmsDelay|frq", "253|253|T|1|2|8560", "radar"},
    {"doppler", "trx|rcv|obsTime|doppler|rmsDoppler|frq", "253|253|T|1|2|8560", "radar"},
    {"ra_dec_and_delay_is_optical", "stn|obsTime|ra|dec|delay|rmsDelay", "J95|T|1|2|3|4", "optical"},
    {"star_and_doppler_is_optical", "stn|obsTime|raStar|decStar|doppler", "J95|T|1|2|3", "optical"},
    {"ra_without_dec", "stn|obsTime|ra", "J95|T|1", kUnreadHeader},
    {"dec_without_ra", "stn|obsTime|dec", "J95|T|1", kUnreadHeader},
    {"ra_with_dec_star", "stn|obsTime|ra|decStar", "J95|T|1|2", kUnreadHeader},
    {"ra_star_with_dec", "stn|obsTime|raStar|dec", "J95|T|1|2", kUnreadHeader},
    // Names are compared exactly: a line mostly of names with one in another
    // case is a header naming an unknown column.
    {"ra_dec_named_in_other_case", "stn|obsTime|RA|Dec", "J95|T|1|2", kUnknownRaLine1},
    {"identifiers_only", "permID|provID|stn|obsTime", "1|2|J95|T", kUnreadHeader},
    {"schema_names", "stn|obsTime|rmsDist|sigRA|fltr|disc|selAst|rmsdist", "J95|T|1|2|x|*|A|3", kUnreadHeader},
    {"spaces_around_names", "  stn | obsTime |  ra |dec  ", "J95|T|1|2", "optical"},
    {"empty_cells_in_header", "|stn||obsTime|ra|dec|", "|J95||T|1|2|", "optical"},
    {"one_unknown_name", "stn|obsTime|ra|dec|colour", "J95|T|1|2|red", kUnknownColourLine1},
    // One name among values is a data row (here the first, so without header).
    {"one_name_among_values", "provID|2023 AB|J95", "J95|T|1|2", kNoHeaderLine1},
};

class HeaderKindTest : public ::testing::TestWithParam<HeaderKindCase> {};

TEST_P(HeaderKindTest, RowIsReadAsTheHeaderSays) {
  const auto& c = GetParam();
  const auto r = read_psv_blocks(c.header + "\n" + c.row + "\n");
  if (c.outcome == "optical" || c.outcome == "radar") {
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    // Both lists are counted, so a row that reached the wrong list, or both, fails.
    EXPECT_EQ((*r)[0].optical.size(), c.outcome == "optical" ? 1u : 0u);
    EXPECT_EQ((*r)[0].radar.size(), c.outcome == "radar" ? 1u : 0u);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderKindTest, ::testing::ValuesIn(kHeaderKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A column the table's kind does not read is not parsed: a radar column in
// an optical table and an optical one in a radar table may hold anything.
TEST(PsvHeaderLine, ColumnsOfTheOtherKindAreNotParsed) {
  // Cells such as "soon" and "X-band" would be float errors if they were parsed, so a successful
  // read shows that they were passed over. The price is that bad cells in columns of the other
  // kind go unreported.
  const auto o = one_row("stn|obsTime|ra|dec|delay|rmsDelay|frq|com|trx", "J95|T|1|2|soon|x|X-band|true|dish");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ra, 1.0);
  // ra without dec: still a radar table.
  const auto r = one_radar_row("trx|rcv|obsTime|delay|rmsDelay|frq|ra|decStar|nStars|mag|stn",
                               "253|253|T|1.5|2|8560|east|north|many|bright|J95");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 1.5);
}

// The cells sit under the names by position, empty header cells included.
TEST(PsvHeaderLine, CellsAlignWithEmptyHeaderCells) {
  // Header cells 0 and 2 are empty, so stn is cell 1 and obsTime cell 3. In the row, "x" and "y"
  // stand in cells 0 and 2 and are dropped. Numbering only the non-empty names would put "x" under
  // stn.
  const auto o = one_row("|stn||obsTime|ra|dec|mag", "x|J95|y|2023-01-01T00:00:00Z|10|20|18.5");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stn(), "J95");
  EXPECT_EQ(o->obsTime(), "2023-01-01T00:00:00Z");
  EXPECT_EQ(o->ra, 10.0);
  EXPECT_EQ(o->dec, 20.0);
  EXPECT_EQ(o->mag(), 18.5);
}

// A header line alone, of any kind, reads as nothing.
TEST(PsvHeaderLine, HeaderWithoutRowsIsFine) {
  // The version line makes read_observations treat each text as ADES; the stn and trx header lines
  // carry no mark. The first and third header differ in kind, and a header that could not serve
  // any row is still no error until a row follows.
  for (const char* text : {"# version=2017\npermID|stn|obsTime\n", "# version=2017\nstn|obsTime|ra|dec\n",
                           "# version=2017\ntrx|rcv|delay\n"}) {
    const auto r = read_observations(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_TRUE(r->optical.empty()) << text;
    EXPECT_TRUE(r->radar.empty()) << text;
  }
}

// A later header line replaces the columns of the earlier one.
TEST(PsvHeaderLine, NewHeaderReplacesColumns) {
  // The second header line reorders stn and obsTime, and ra and dec, so reading its row by the old
  // positions would swap them. One block is expected: a new header line changes the columns but
  // does not start a block.
  const auto r = read_psv_blocks(
      "stn|obsTime|ra|dec\nJ95|T1|1|2\nobsTime|stn|dec|ra|mag\nT2|G96|3|4|19\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  const auto& rows = (*r)[0].optical;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stn(), "J95");
  // The mag column came only with the second header line, and must not reach back to the row
  // before it.
  EXPECT_FALSE(rows[0].mag());
  EXPECT_EQ(rows[1].stn(), "G96");
  EXPECT_EQ(rows[1].obsTime(), "T2");
  EXPECT_EQ(rows[1].ra, 4.0);
  EXPECT_EQ(rows[1].dec, 3.0);
  EXPECT_EQ(rows[1].mag(), 19.0);
}

// ---------------------------------------------------------------------------
// Optical rows.

TEST(PsvOptical, EveryColumnReachesItsField) {
  const std::string header =
      "permID|provID|trkSub|obsID|obsSubID|trkID|mode|stn|prog|sys|ctr|pos1|pos2|pos3|obsTime|ra|dec|"
      "rmsRA|rmsDec|rmsCorr|astCat|mag|rmsMag|band|photCat|photAp|logSNR|seeing|exp|rmsFit|nStars|notes|"
      "remarks";
  // The numbers and texts differ from each other, so two fields stored the wrong way round would
  // fail. The program code "07" also shows that text columns keep a leading zero.
  const std::string row =
      "433|1898 DQ|tk1|obs1|sub1|trk1|CCD|J95|07|ICRF_KM|399|1.5|-2.5|3.25|2023-07-06T00:17:43.77Z|273.13141|"
      "+40.61177|0.11|0.12|-0.5|Gaia2|20.2|0.14|G|Gaia3|7.5|0.95|3.8|658|0.13|183|K|a remark";
  const auto o = one_row(header, row);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->permID(), "433");
  EXPECT_EQ(o->provID(), "1898 DQ");
  EXPECT_EQ(o->trkSub(), "tk1");
  EXPECT_EQ(o->obsID(), "obs1");
  EXPECT_EQ(o->obsSubID(), "sub1");
  EXPECT_EQ(o->trkID(), "trk1");
  EXPECT_EQ(o->mode(), "CCD");
  EXPECT_EQ(o->stn(), "J95");
  EXPECT_EQ(o->prog(), "07");
  EXPECT_EQ(o->sys(), "ICRF_KM");
  EXPECT_EQ(o->ctr(), 399.0);
  EXPECT_EQ(o->pos1(), 1.5);
  EXPECT_EQ(o->pos2(), -2.5);
  EXPECT_EQ(o->pos3(), 3.25);
  EXPECT_EQ(o->obsTime(), "2023-07-06T00:17:43.77Z");
  EXPECT_EQ(o->ra, 273.13141);
  EXPECT_EQ(o->dec, 40.61177);
  EXPECT_EQ(o->rmsRA(), 0.11);
  EXPECT_EQ(o->rmsDec(), 0.12);
  EXPECT_EQ(o->rmsCorr(), -0.5);
  EXPECT_EQ(o->astCat(), "Gaia2");
  EXPECT_EQ(o->mag(), 20.2);
  EXPECT_EQ(o->rmsMag(), 0.14);
  EXPECT_EQ(o->band(), "G");
  EXPECT_EQ(o->photCat(), "Gaia3");
  EXPECT_EQ(o->photAp(), 7.5);
  EXPECT_EQ(o->logSNR(), 0.95);
  EXPECT_EQ(o->seeing(), 3.8);
  EXPECT_EQ(o->exp(), 658.0);
  EXPECT_EQ(o->rmsFit(), 0.13);
  EXPECT_EQ(o->nStars(), 183u);
  EXPECT_EQ(o->notes(), "K");
  EXPECT_EQ(o->remarks(), "a remark");
}

// Only stn and obsTime: every optional field absent, the angles 0.
TEST(PsvOptical, AbsentFieldsStayAbsent) {
  // The row stops after two of eight cells. Cells missing at the end count as empty, so the row is
  // accepted.
  const auto o = one_row("stn|obsTime|ra|dec|permID|mag|nStars|notes", "J95|T");
  ASSERT_TRUE(o);
  Observation expected;
  expected.set_stn("J95");
  expected.set_obsTime("T");
  // Compares with a record in which nothing but the two texts was set, which also covers fields
  // that the checks below do not list.
  EXPECT_EQ(*o, expected);
  // The enumerators are used as indices from 0 up to the count, so a field added to either
  // enumeration is checked here without a change to the test.
  for (std::size_t i = 0; i < Obs::kTexts; ++i) EXPECT_FALSE(o->get(static_cast<Obs::Text>(i))) << i;
  for (std::size_t i = 0; i < Obs::kNumbers; ++i) EXPECT_FALSE(o->get(static_cast<Obs::Number>(i))) << i;
  EXPECT_FALSE(o->nStars());
  EXPECT_EQ(o->ra, 0.0);
  EXPECT_EQ(o->dec, 0.0);
}

struct RowShapeCase {
  const char* name;
  std::string header;
  std::string row;
  // Empty stands for a field that must stay absent, as opposed to one that holds zero.
  std::optional<double> mag;
  std::optional<std::string> notes;
};
void PrintTo(const RowShapeCase& c, std::ostream* os) { *os << c.name; }

// Columns are applied from left to right, and an empty cell changes nothing. With mag and notes
// named twice, "20.5|K|21.5|Z" ends as 21.5 and Z, while "20.5|K||" keeps 20.5 and K. Cells beyond
// the last header name are dropped without an error.
const RowShapeCase kRowShapeCases[] = {
    {"full_row", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2|20.5|K", 20.5, "K"},
    {"short_row_drops_trailing", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2|20.5", 20.5, std::nullopt},
    {"shorter_row", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2", std::nullopt, std::nullopt},
    {"empty_cell_skipped", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2||K", std::nullopt, "K"},
    {"blank_cell_skipped", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2|   |  ", std::nullopt, std::nullopt},
    {"cells_trimmed", "stn|obsTime|ra|dec|mag|notes", " J95 | T |1|2|  20.5\t|  K  ", 20.5, "K"},
    {"unicode_space_trimmed", "stn|obsTime|ra|dec|mag|notes", "J95|T|1|2|\u00a020.5\u00a0|\u3000K", 20.5, "K"},
    {"later_column_overwrites", "stn|obsTime|ra|dec|mag|notes|mag|notes", "J95|T|1|2|20.5|K|21.5|Z", 21.5, "Z"},
    {"empty_later_column_keeps_earlier", "stn|obsTime|ra|dec|mag|notes|mag|notes", "J95|T|1|2|20.5|K||", 20.5,
     "K"},
    {"row_longer_than_header", "stn|obsTime|ra|dec|mag", "J95|T|1|2|20.5|extra|cells", 20.5, std::nullopt},
    {"ignored_columns", "stn|obsTime|ra|dec|selAst|fltr|mag|disc|notes", "J95|T|1|2|A|Vj|20.5|*|K", 20.5, "K"},
};

class RowShapeTest : public ::testing::TestWithParam<RowShapeCase> {};

TEST_P(RowShapeTest, Fields) {
  const auto o = one_row(GetParam().header, GetParam().row);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stn(), "J95");
  EXPECT_EQ(o->obsTime(), "T");
  EXPECT_EQ(o->ra, 1.0);
  EXPECT_EQ(o->dec, 2.0);
  EXPECT_EQ(o->mag(), GetParam().mag);
  const auto notes = o->notes();
  // Brings the accessor's result to the type of the expected value, keeping an absent note
  // distinct from an empty one.
  EXPECT_EQ(notes ? std::optional<std::string>(std::string(*notes)) : std::nullopt, GetParam().notes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowShapeTest, ::testing::ValuesIn(kRowShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FloatCellCase {
  const char* name;
  const char* cell;
  double expected;
};
// Prints the cell as well as the name, since the exact characters are what matters when a number
// fails to parse.
void PrintTo(const FloatCellCase& c, std::ostream* os) { *os << c.name << " '" << c.cell << "'"; }

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One leading plus is allowed, but "+-1" and "++1" are errors, as the optical error cases show.
// Infinity and NaN are accepted in any case of letters, and a value too large for a double becomes
// infinity. Code that uses the angles can therefore not count on finite numbers.
const FloatCellCase kFloatCellCases[] = {
    {"plain", "40.61177", 40.61177},
    {"leading_plus", "+40.61177", 40.61177},
    {"negative", "-40.61177", -40.61177},
    {"integer", "7", 7.0},
    {"trailing_point", "8510.", 8510.0},
    {"exponent", "1.5e-3", 1.5e-3},
    {"plus_exponent", "+2E+2", 200.0},
    {"inf", "inf", kInf},
    {"plus_inf", "+inf", kInf},
    {"minus_inf", "-inf", -kInf},
    {"infinity_upper", "INFINITY", kInf},
    {"nan", "nan", kNaN},
    {"nan_mixed_case", "NaN", kNaN},
    {"overflow_is_inf", "1e999", kInf},
};

class FloatCellTest : public ::testing::TestWithParam<FloatCellCase> {};

// The same cell as ra, dec and an optional number.
TEST_P(FloatCellTest, Parses) {
  // For "7" the row is "J95|T|7|7|7", so the two plain angle fields and the optional field must
  // agree on the same characters.
  const std::string cell = GetParam().cell;
  const auto o = one_row("stn|obsTime|ra|dec|mag", "J95|T|" + cell + "|" + cell + "|" + cell);
  ASSERT_TRUE(o);
  const double e = GetParam().expected;
  ASSERT_TRUE(o->mag());
  // NaN is unequal to itself, so an equality check would fail even for a correct result.
  if (std::isnan(e)) {
    EXPECT_TRUE(std::isnan(o->ra));
    EXPECT_TRUE(std::isnan(o->dec));
    EXPECT_TRUE(std::isnan(*o->mag()));
  } else {
    EXPECT_EQ(o->ra, e);
    EXPECT_EQ(o->dec, e);
    EXPECT_EQ(*o->mag(), e);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatCellTest, ::testing::ValuesIn(kFloatCellCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NStarsCase {
  const char* name;
  const char* cell;
  std::uint32_t expected;
};
void PrintTo(const NStarsCase& c, std::ostream* os) { *os << c.name << " '" << c.cell << "'"; }

// A count; a number that is not one is truncated toward zero and held to
// the count's range.
const NStarsCase kNStarsCases[] = {
    {"plain", "7", 7u},
    {"plus", "+7", 7u},
    {"fraction_truncated", "7.9", 7u},
    {"huge_clamped", "1e20", 4294967295u},
    {"negative_is_zero", "-3", 0u},
    {"nan_is_zero", "nan", 0u},
    {"largest_count", "4294967295", 4294967295u},
    {"one_past_largest", "4294967296", 4294967295u},
    {"zero", "0", 0u},
    {"negative_fraction", "-0.5", 0u},
    {"inf_clamped", "inf", 4294967295u},
    {"minus_inf_is_zero", "-inf", 0u},
    {"exponent", "1.83e2", 183u},
};

class NStarsTest : public ::testing::TestWithParam<NStarsCase> {};

TEST_P(NStarsTest, Count) {
  // The count goes into the last column of an otherwise valid row; text that is no number at all
  // is an integer error instead, tested with the optical error cases.
  const auto o = one_row("stn|obsTime|ra|dec|nStars", std::string("J95|T|1|2|") + GetParam().cell);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->nStars(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NStarsTest, ::testing::ValuesIn(kNStarsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shared by three suites that use it differently. The optical and unknown-column cases hold a
// whole text, the radar cases only the data row, to which the test adds the header. The
// unknown-column messages carry the reader's prefix, the other two do not.
struct RowErrorCase {
  const char* name;
  std::string text;
  std::string message;
};
void PrintTo(const RowErrorCase& c, std::ostream* os) { *os << c.name; }

// A missing column and an empty cell give the same error, reported on the row. When both stn and
// obsTime are missing, stn is named. Bad cells are quoted after trimming, so "  1x  " appears as
// '1x'.
const RowErrorCase kOpticalErrorCases[] = {
    {"bad_ra", "stn|obsTime|ra|dec\nJ95|T|abc|2\n", "line 2: cannot parse 'abc' as float for 'ra'"},
    {"bad_dec", "stn|obsTime|ra|dec\nJ95|T|1|12,5\n", "line 2: cannot parse '12,5' as float for 'dec'"},
    {"two_points", "stn|obsTime|ra|dec|mag\nJ95|T|1|2|1.2.3\n", "line 2: cannot parse '1.2.3' as float for 'mag'"},
    {"two_signs", "stn|obsTime|ra|dec|rmsRA\nJ95|T|1|2|+-1\n", "line 2: cannot parse '+-1' as float for 'rmsRA'"},
    {"double_plus", "stn|obsTime|ra|dec|rmsDec\nJ95|T|1|2|++1\n", "line 2: cannot parse '++1' as float for 'rmsDec'"},
    {"inner_space", "stn|obsTime|ra|dec|exp\nJ95|T|1|2|6 58\n", "line 2: cannot parse '6 58' as float for 'exp'"},
    {"unit_suffix", "stn|obsTime|ra|dec|seeing\nJ95|T|1|2|3.8s\n", "line 2: cannot parse '3.8s' as float for 'seeing'"},
    {"lone_plus", "stn|obsTime|ra|dec|pos1\nJ95|T|1|2|+\n", "line 2: cannot parse '+' as float for 'pos1'"},
    {"bad_star_offset", "stn|obsTime|raStar|decStar|deltaRA\nJ95|T|1|2|x\n",
     "line 2: cannot parse 'x' as float for 'deltaRA'"},
    {"bad_star_position", "stn|obsTime|raStar|decStar\nJ95|T|1|two\n",
     "line 2: cannot parse 'two' as float for 'decStar'"},
    {"cell_quoted_trimmed", "stn|obsTime|ra|dec\nJ95|T|  1x  |2\n", "line 2: cannot parse '1x' as float for 'ra'"},
    {"n_stars_letters", "stn|obsTime|ra|dec|nStars\nJ95|T|1|2|abc\n",
     "line 2: cannot parse 'abc' as integer for 'nStars'"},
    {"n_stars_suffix", "stn|obsTime|ra|dec|nStars\nJ95|T|1|2|7x\n",
     "line 2: cannot parse '7x' as integer for 'nStars'"},
    {"missing_stn", "stn|obsTime|ra|dec\n|T|1|2\n", "line 2: missing required field 'stn'"},
    {"missing_stn_and_time", "stn|obsTime|ra|dec\n||1|2\n", "line 2: missing required field 'stn'"},
    {"missing_obs_time", "stn|obsTime|ra|dec\nJ95||1|2\n", "line 2: missing required field 'obsTime'"},
    {"no_stn_column", "obsTime|ra|dec\nT|1|2\n", "line 2: missing required field 'stn'"},
    {"no_obs_time_column", "stn|ra|dec\nJ95|1|2\n", "line 2: missing required field 'obsTime'"},
    {"row_cut_before_time", "stn|obsTime|ra|dec\nJ95|\n", "line 2: missing required field 'obsTime'"},
};

class OpticalErrorTest : public ::testing::TestWithParam<RowErrorCase> {};

TEST_P(OpticalErrorTest, Message) { EXPECT_EQ(psv_error(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Cases, OpticalErrorTest, ::testing::ValuesIn(kOpticalErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The message users read, in full.
TEST(PsvOptical, FullMessageThroughTheReader) {
  const std::string text =
      "# version=2017\n"
      "# observatory\n"
      "! mpcCode J95\n"
      "\n"
      "provID|stn|obsTime|ra|dec\n"
      "2023 MQ5|J95|2023-07-06T00:17:43.77Z|273.13141|40.61177\n"
      "2023 MQ5|J95||273.15447|40.59873\n";
  const auto r = read_observations(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), trelline::EngineError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Invalid argument: PSV parse error: line 7: missing required field 'obsTime'");
}

// An empty angle cell is absent: that angle stays 0.
TEST(PsvOptical, EmptyAngleCellIsZero) {
  // This differs from stn and obsTime, where an empty cell is an error. An angle of 0 in a record
  // may therefore mean that the cell was blank.
  const auto o = one_row("stn|obsTime|ra|dec", "J95|T||-2.5");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ra, 0.0);
  EXPECT_EQ(o->dec, -2.5);
}

// A later column of the same name wins for the required and angle fields too.
TEST(PsvOptical, RepeatedRequiredColumns) {
  // Both columns are read and the later one overwrites: stn goes from J95 to G96 and ra from 1 to
  // 3, while dec, named once, keeps 2.
  const auto o = one_row("stn|obsTime|ra|dec|stn|obsTime|ra|nStars|nStars", "J95|T1|1|2|G96|T2|3|5|6");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stn(), "G96");
  EXPECT_EQ(o->obsTime(), "T2");
  EXPECT_EQ(o->ra, 3.0);
  EXPECT_EQ(o->dec, 2.0);
  EXPECT_EQ(o->nStars(), 6u);
}

// ---------------------------------------------------------------------------
// Occultation tables: the star's position and the object's offset from it.

TEST(PsvOccultation, OffsetsFromTheStar) {
  const double ra_star = 36.443232822, dec_star = 5.964539565;
  const double delta_ra = 12.5, delta_dec = -7.25;  // arcseconds on the sky
  const auto o = one_row("stn|obsTime|raStar|decStar|deltaRA|deltaDec",
                         "275|2010-10-22T12:22:12.59Z|36.443232822|5.964539565|12.5|-7.25");
  ASSERT_TRUE(o);
  // The declination has to be worked out first, because the ra offset is divided by the cosine of
  // the object's declination. Here dec is 5.964539565 - 7.25 / 3600, about 5.962526 degrees.
  const double dec = dec_star + delta_dec / 3600.0;
  const double ra = ra_star + delta_ra / 3600.0 / std::cos(dec * std::numbers::pi / 180.0);
  // The same expressions in another order of operations: a few ulps of a
  // value near 36 degrees.
  EXPECT_NEAR(o->dec, dec, 1e-13);
  EXPECT_NEAR(o->ra, ra, 1e-13);
  // The offsets matter: far beyond that tolerance.
  EXPECT_GT(std::abs(o->ra - ra_star), 3e-3);
  // The offset is 7.25 / 3600, about 0.002014 degrees, just above this bound; a smaller offset in
  // the row would need a smaller bound.
  EXPECT_GT(std::abs(o->dec - dec_star), 2e-3);
}

TEST(PsvOccultation, OffsetAtHighDeclinationUsesTheObjectsDeclination) {
  // At dec 80 deg the cos factor is about 0.17: using the star's instead of
  // the object's declination would move ra by far more than the tolerance.
  const auto o = one_row("stn|obsTime|raStar|decStar|deltaRA|deltaDec", "275|T|200|80|100|-3600");
  // The ra offset is 100 / 3600 / cos(79 deg), about 0.1456 degrees. With the star's 80 degrees it
  // would be about 0.1600, so the two differ by over 0.01 degrees against a tolerance of 1e-12.
  ASSERT_TRUE(o);
  // An offset of -3600 arcseconds is exactly one degree, so this result has no rounding and can be
  // compared exactly.
  EXPECT_EQ(o->dec, 79.0);
  // cos(79 deg) in the test's own terms; a few ulps of 200.
  EXPECT_NEAR(o->ra, 200.0 + 100.0 / (3600.0 * std::cos(79.0 / 180.0 * std::numbers::pi)), 1e-12);
}

struct AbsentOffsetCase {
  const char* name;
  std::string header;
  std::string row;
};
void PrintTo(const AbsentOffsetCase& c, std::ostream* os) { *os << c.name; }

// No offset column, an empty cell, an explicit zero and a row cut short must all mean no offset.
const AbsentOffsetCase kAbsentOffsetCases[] = {
    {"no_offset_columns", "stn|obsTime|raStar|decStar", "275|T|85.552205093|14.001140989"},
    {"empty_offset_cells", "stn|obsTime|raStar|decStar|deltaRA|deltaDec", "275|T|85.552205093|14.001140989||"},
    {"zero_offsets", "stn|obsTime|raStar|decStar|deltaRA|deltaDec",
     "275|T|85.552205093|14.001140989|0.0000|0.0000"},
    {"row_short_of_offsets", "stn|obsTime|raStar|decStar|deltaRA|deltaDec", "275|T|85.552205093|14.001140989"},
};

class AbsentOffsetTest : public ::testing::TestWithParam<AbsentOffsetCase> {};

TEST_P(AbsentOffsetTest, PositionIsTheStars) {
  const auto o = one_row(GetParam().header, GetParam().row);
  ASSERT_TRUE(o);
  // Exact on purpose: a zero offset must leave the star's position unchanged to the last bit.
  EXPECT_EQ(o->ra, 85.552205093);
  EXPECT_EQ(o->dec, 14.001140989);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbsentOffsetTest, ::testing::ValuesIn(kAbsentOffsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PsvOccultation, OneOffsetOnly) {
  // Each offset counts without the other. With only deltaDec, 36 arcseconds add 0.01 degrees to
  // dec and ra must stay exactly at the star's value.
  const auto only_dec = one_row("stn|obsTime|raStar|decStar|deltaDec", "275|T|10|20|36");
  ASSERT_TRUE(only_dec);
  EXPECT_EQ(only_dec->ra, 10.0);
  EXPECT_EQ(only_dec->dec, 20.0 + 36.0 / 3600.0);
  const auto only_ra = one_row("stn|obsTime|raStar|decStar|deltaRA", "275|T|10|0|36");
  ASSERT_TRUE(only_ra);
  EXPECT_EQ(only_ra->dec, 0.0);
  // cos 0 = 1: 36 arcseconds are exactly 0.01 deg in ra.
  EXPECT_EQ(only_ra->ra, 10.0 + 36.0 / 3600.0);
}

// A row that gives ra and dec itself keeps them.
TEST(PsvOccultation, OwnPositionWins) {
  // The offsets of 36 arcseconds must not be added to the row's own position either: a result of
  // 1.51 or 2.51 would mean they were applied to ra and dec.
  const auto o = one_row("stn|obsTime|ra|dec|raStar|decStar|deltaRA|deltaDec", "275|T|1.5|2.5|10|20|36|36");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ra, 1.5);
  EXPECT_EQ(o->dec, 2.5);
}

// ---------------------------------------------------------------------------
// Radar rows.

const char kRadarHeader[] = "permID|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com";

struct RadarCase {
  const char* name;
  std::string row;
  RadarRecord::Kind kind;
  // The delay or the Doppler value, as the kind says; a record holds just one of them.
  double value;
  // Taken from rmsDelay or rmsDoppler to match the kind, never from the column of the other.
  double sigma;
  // Three states: true for "1", false for "0", and empty when the cell is blank or cut off. An
  // absent flag must not be read as false.
  std::optional<bool> com;
};
void PrintTo(const RadarCase& c, std::ostream* os) { *os << c.name; }

// In "4179|253|253|T||7|3|4|8510|1" the delay is empty and doppler is 3, so the kind is Doppler,
// the value 3 and the sigma 4; the 7 under rmsDelay has no value to belong to and is ignored.
const RadarCase kRadarCases[] = {
    {"delay", "4179|253|253|T|1.5|2|||8510|1", RadarRecord::Kind::Delay, 1.5, 2.0, true},
    {"doppler", "4179|253|253|T|||+613910.60|1.000|8510|1", RadarRecord::Kind::Doppler, 613910.60, 1.0, true},
    {"negative_doppler", "4179|253|252|T||| -58768.69 |0.08|8510.|0", RadarRecord::Kind::Doppler, -58768.69, 0.08,
     false},
    {"com_absent", "4179|253|253|T|71.249152|10|||8510|", RadarRecord::Kind::Delay, 71.249152, 10.0, std::nullopt},
    {"com_column_cut", "4179|253|253|T|71.249152|10|||8510", RadarRecord::Kind::Delay, 71.249152, 10.0,
     std::nullopt},
    {"rms_doppler_ignored_with_delay", "4179|253|253|T|1.5|2||9|8510|0", RadarRecord::Kind::Delay, 1.5, 2.0, false},
    {"rms_delay_ignored_with_doppler", "4179|253|253|T||7|3|4|8510|1", RadarRecord::Kind::Doppler, 3.0, 4.0, true},
};

class RadarTest : public ::testing::TestWithParam<RadarCase> {};

TEST_P(RadarTest, Record) {
  const auto& c = GetParam();
  const auto r = one_radar_row(kRadarHeader, c.row);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, c.kind);
  EXPECT_EQ(r->value, c.value);
  EXPECT_EQ(r->sigma, c.sigma);
  EXPECT_EQ(r->com, c.com);
  // These three are the same in each row of the table. The receiver is left out because one case
  // uses 252 instead of 253.
  EXPECT_EQ(r->permID, "4179");
  EXPECT_EQ(r->trx, "253");
  EXPECT_EQ(r->obsTime, "T");
}

INSTANTIATE_TEST_SUITE_P(Cases, RadarTest, ::testing::ValuesIn(kRadarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PsvRadar, OptionalFields) {
  // The columns stand in another order than in kRadarHeader, and a lone ra column is passed over.
  // The transmitter "-14" is text and keeps its sign.
  const auto r = one_radar_row("trx|rcv|obsTime|doppler|rmsDoppler|frq|provID|trkSub|remarks|logSNR|permID|ra",
                               "-14|253|2013-01-03T09:20:00Z|36629.285|0.1|8560|2004 MN4|tk|a note|1.25|99942|12");
  ASSERT_TRUE(r);
  // Starts from a default record and is compared whole, so com, which the row does not name, must
  // have been left at its default.
  RadarRecord e;
  e.kind = RadarRecord::Kind::Doppler;
  e.value = 36629.285;
  e.sigma = 0.1;
  e.logSNR = 1.25;
  e.trx = "-14";
  e.rcv = "253";
  e.obsTime = "2013-01-03T09:20:00Z";
  e.permID = "99942";
  e.provID = "2004 MN4";
  e.trkSub = "tk";
  e.remarks = "a note";
  e.frq = 8560.0;
  EXPECT_EQ(*r, e);

  // The shortest delay table that reads: the six columns here are the ones whose absence is an
  // error, and everything else stays empty.
  const auto bare = one_radar_row("trx|rcv|obsTime|delay|rmsDelay|frq", "1|2|T|3|4|5");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->permID);
  EXPECT_FALSE(bare->provID);
  EXPECT_FALSE(bare->trkSub);
  EXPECT_FALSE(bare->remarks);
  EXPECT_FALSE(bare->logSNR);
  EXPECT_FALSE(bare->com);
  EXPECT_EQ(bare->frq, 5.0);
}

// The required fields are checked in the order trx, rcv, obsTime, frq, and only then the
// measurement: both values, neither value, or the missing rms of the one given. So a row with both
// values and no frq reports frq. The com flag accepts exactly "0" or "1"; "01", "+1" and "true"
// are refused.
const RowErrorCase kRadarErrorCases[] = {
    {"missing_trx", "4179||253|T|1.5|2|||8510|1", "line 2: missing required field 'trx'"},
    {"missing_everything", "4179|||||||||", "line 2: missing required field 'trx'"},
    {"missing_rcv", "4179|253||T|1.5|2|||8510|1", "line 2: missing required field 'rcv'"},
    {"missing_rcv_and_time", "4179|253|||1.5|2|||8510|1", "line 2: missing required field 'rcv'"},
    {"missing_obs_time", "4179|253|253||1.5|2|||8510|1", "line 2: missing required field 'obsTime'"},
    {"missing_time_and_frq", "4179|253|253||1.5|2||||1", "line 2: missing required field 'obsTime'"},
    {"missing_frq", "4179|253|253|T|1.5|2||||1", "line 2: missing required field 'frq'"},
    {"missing_frq_before_value_checks", "4179|253|253|T|1.5||3|||1", "line 2: missing required field 'frq'"},
    {"both_values", "4179|253|253|T|1.5|2|3|4|8510|1",
     "line 2: radar record has both a delay and a Doppler value (only one is allowed)"},
    {"both_values_without_sigmas", "4179|253|253|T|1.5||3||8510|1",
     "line 2: radar record has both a delay and a Doppler value (only one is allowed)"},
    {"delay_without_rms", "4179|253|253|T|1.5||||8510|1", "line 2: missing required field 'rmsDelay'"},
    {"delay_with_only_rms_doppler", "4179|253|253|T|1.5|||2|8510|1", "line 2: missing required field 'rmsDelay'"},
    {"neither_value", "4179|253|253|T||2||2|8510|1", "line 2: radar record has neither a delay nor a Doppler value"},
    {"doppler_without_rms", "4179|253|253|T|||3||8510|1", "line 2: missing required field 'rmsDoppler'"},
    {"doppler_with_only_rms_delay", "4179|253|253|T||2|3||8510|1", "line 2: missing required field 'rmsDoppler'"},
    {"com_true", "4179|253|253|T|1.5|2|||8510|true", "line 2: cannot parse 'true' as integer for 'com'"},
    {"com_leading_zero", "4179|253|253|T|1.5|2|||8510|01", "line 2: cannot parse '01' as integer for 'com'"},
    {"com_two", "4179|253|253|T|1.5|2|||8510|2", "line 2: cannot parse '2' as integer for 'com'"},
    {"com_plus_one", "4179|253|253|T|1.5|2|||8510|+1", "line 2: cannot parse '+1' as integer for 'com'"},
    {"bad_delay", "4179|253|253|T|1.5s|2|||8510|1", "line 2: cannot parse '1.5s' as float for 'delay'"},
    {"bad_rms_doppler", "4179|253|253|T|||3|x|8510|1", "line 2: cannot parse 'x' as float for 'rmsDoppler'"},
    {"bad_frq", "4179|253|253|T|1.5|2|||X-band|1", "line 2: cannot parse 'X-band' as float for 'frq'"},
};

class RadarErrorTest : public ::testing::TestWithParam<RowErrorCase> {};

TEST_P(RadarErrorTest, Message) {
  EXPECT_EQ(psv_error(std::string(kRadarHeader) + "\n" + GetParam().text + "\n"), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, RadarErrorTest, ::testing::ValuesIn(kRadarErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A later column of the same name wins in radar tables as well.
TEST(PsvRadar, RepeatedColumns) {
  // Applied from left to right, the delay goes from 3 to 6, trx from 1 to 7 and com from 1 to 0,
  // while rmsDelay, named once, keeps 4.
  const auto r = one_radar_row("trx|rcv|obsTime|delay|rmsDelay|frq|delay|trx|com|com", "1|2|T|3|4|5|6|7|1|0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 6.0);
  EXPECT_EQ(r->sigma, 4.0);
  EXPECT_EQ(r->trx, "7");
  EXPECT_EQ(r->com, false);
}

// A table without one of the required columns fails on its first row.
TEST(PsvRadar, MissingColumns) {
  EXPECT_EQ(psv_error("rcv|obsTime|delay|rmsDelay|frq\n253|T|1|2|3\n"), "line 2: missing required field 'trx'");
  EXPECT_EQ(psv_error("trx|rcv|obsTime|delay|rmsDelay\n253|253|T|1|2\n"), "line 2: missing required field 'frq'");
  EXPECT_EQ(psv_error("trx|rcv|obsTime|doppler|frq\n253|253|T|1|2\n"), "line 2: missing required field 'rmsDoppler'");
}

// ---------------------------------------------------------------------------
// Rows whose columns are unknown.

const char kNoHeaderAt[] =
    ": data row without a table header line before it (after the file's start or an '# observatory' line, a "
    "header line must name the columns)";
// Begins with the colon after the line number, so that each case can put its own "line N" in
// front.
const char kUnreadHeaderAt[] =
    ": data row under a header line with neither 'ra' and 'dec', 'raStar' and 'decStar', nor 'delay' or "
    "'doppler' columns";

const RowErrorCase kUnknownColumnsCases[] = {
    {"row_before_any_header", "# version=2017\nJ95|T|1|2\nstn|obsTime|ra|dec\n",
     std::string("Invalid argument: PSV parse error: line 2") + kNoHeaderAt},
    {"row_on_first_line", "provID|2023 AB|J95\n",
     std::string("Invalid argument: PSV parse error: line 1") + kNoHeaderAt},
    {"row_under_other_header", "# version=2017\npermID|provID|stn|obsTime\n433||J95|T\n",
     std::string("Invalid argument: PSV parse error: line 3") + kUnreadHeaderAt},
    {"row_after_second_observatory",
     "# version=2017\n# observatory\n! mpcCode J95\nstn|obsTime|ra|dec\nJ95|T|1|2\n# observatory\n! mpcCode G96\n"
     "G96|T|3|4\n",
     std::string("Invalid argument: PSV parse error: line 8") + kNoHeaderAt},
    {"other_header_after_optical_header",
     "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\npermID|stn|obsTime\n433|J95|T\n",
     std::string("Invalid argument: PSV parse error: line 5") + kUnreadHeaderAt},
    // A header with a misspelled column is called a header, and the column
    // named, whether or not a header came before it.
    {"misspelled_first_header", "# version=2017\npermID|stn|obsTime|ra|dec|magnitude\n433|J95|T|1|2|18\n",
     "Invalid argument: PSV parse error: line 2: header line names an unknown column 'magnitude' (a header line "
     "names only ADES fields, spelled as the ADES schema spells them)"},
    {"misspelled_second_header",
     "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\nstn|obsTime|RA|dec|rmsRa|rmsDec\nJ95|T|1|2|3|4\n",
     "Invalid argument: PSV parse error: line 4: header line names an unknown column 'RA' (a header line names "
     "only ADES fields, spelled as the ADES schema spells them)"},
};

class UnknownColumnsTest : public ::testing::TestWithParam<RowErrorCase> {};

// Uses the full reader, not psv_error, so the prefixes are part of what is compared.
TEST_P(UnknownColumnsTest, Message) { EXPECT_EQ(reader_message(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Cases, UnknownColumnsTest, ::testing::ValuesIn(kUnknownColumnsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Text that is not UTF-8.

struct Utf8Case {
  const char* name;
  std::string text;
  // The line that holds the bad bytes, counted from 1 like the other errors.
  std::size_t line;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// The check covers comments and lines that are of no use otherwise: the stray line would be an
// unread-line error, but its encoding is reported first. When adding cases, mind that a \x escape
// takes in all hex digits that follow; "\xfcrgen" works only because r is not one.
const Utf8Case kUtf8Cases[] = {
    {"in_a_data_row", "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\xff\n", 3},
    {"in_a_key_value_line", "# version=2017\n# observers\n! name J\xfcrgen\nstn|obsTime|ra|dec\nJ95|T|1|2\n", 3},
    {"in_a_comment_line", "# version=2017\n# comment\n! line caf\xe9 au lait\n", 3},
    {"in_a_line_of_no_use", "# version=2017\n\n\nstray \xc0\xaf text\n", 4},
    {"surrogate", "# version=2017\nstn|obsTime|ra|dec\nJ95|\xed\xa0\x80|1|2\n", 3},
    {"cut_short_at_the_end", "# version=2017\nstn|obsTime|ra|dec\nJ95|T|1|2\xe2\x82", 3},
    {"in_the_header_line", "# version=2017\n\nstn|obsTime|ra|dec|\x80\n", 3},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ErrorNamesTheLine) {
  const auto r = read_observations(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), trelline::EngineError::Kind::InvalidArgument);
  const std::string prefix =
      "Invalid argument: PSV parse error: I/O error: line " + std::to_string(GetParam().line) + " is not UTF-8: ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  // Some detail must follow the prefix, but its wording is left free.
  EXPECT_GT(r.error().message().size(), prefix.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Well-formed text beyond ASCII reads, cells and names kept as written.
TEST(PsvUtf8, NonAsciiTextReads) {
  const auto r = read_psv_blocks(
      "# observatory\n! mpcCode 950\n! name Observat\u00f3rio do \u00c9vora\n"
      "stn|obsTime|ra|dec|remarks\n950|T|1|2|\u03b1 Cen \u2013 near\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].header.observatory->name, "Observat\u00f3rio do \u00c9vora");
  ASSERT_EQ((*r)[0].optical.size(), 1u);
  EXPECT_EQ((*r)[0].optical[0].remarks(), "\u03b1 Cen \u2013 near");
}

}}  // namespace
