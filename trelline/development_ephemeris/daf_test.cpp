// The DAF container on files written by the test kernel writer: the file
// record checks (size, LOCFMT, LOCIDW, the NUL areas), both byte orders and
// the old identification word, the summary-record chain, summary decoding
// and array reads, each refusal with its exact text. Last, a table of
// damaged kernels that every reader must refuse or read without crashing
// or hanging.
#include "trelline/development_ephemeris/daf.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ByteOrder;
using tarsel::testing::Bytes;
using tarsel::testing::DafArray;
using tarsel::testing::DafLayout;
using tarsel::testing::DafOptions;
using tarsel::testing::DafWriter;
using tarsel::testing::ScratchDir;
namespace fr = tarsel::testing::file_record;

// An ordered comparison with NaN is false, so a range test written as "refuse if below" lets NaN
// pass. The tables below patch it into NEXT, NSUM, epochs and array words to find such tests.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default name makes a second call on the same directory overwrite the first file. A test that
// keeps two kernels open at once must name them apart, as the twin test does with le.bsp and
// be.bsp.
Result<DafFile, DafError> open_bytes(const ScratchDir& dir, const Bytes& bytes, const std::string& name = "k.bsp") {
  return DafFile::open_path(dir.write(name, bytes));
}

// Success becomes the text "<opened>", so a table needs one expected string per row for both
// outcomes. Opening alone is exercised: a bad FWARD or NEXT passes here and fails later, in
// summary_records().
std::string open_error(const ScratchDir& dir, const Bytes& bytes) {
  auto f = open_bytes(dir, bytes);
  if (f.ok()) return "<opened>";
  return f.error().to_string();
}

// Array k holds the words 1000k + 1, 1000k + 2, ...: a misplaced read shows.
std::vector<double> marked_words(int k, std::size_t n) {
  // Array 2 starts 2001, 2002. The marks of two arrays stay distinct while an array has at most
  // 1000 words; the longest one built here, k = 29 of 30, has 7 + 13 * 29 = 384.
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 1000.0 * k + static_cast<double>(i + 1);
  return w;
}

// A kernel of `n` arrays of assorted lengths, `per` summaries per record.
Bytes marked_kernel(const DafOptions& options, int n, std::size_t per = 25, DafLayout* layout = nullptr) {
  // The copy's summaries_per_record is replaced by `per`, so a value set in `options` has no
  // effect here. The other fields pass through, which is how the tests plant a wrong LOCFMT or
  // LOCIDW in an otherwise good kernel.
  DafOptions o = options;
  o.summaries_per_record = per;
  DafWriter w(o);
  for (int k = 0; k < n; ++k) {
    // Epochs and identifiers change with k as well, so a summary decoded at the wrong place shows
    // before its array is read. The lengths run 7, 20, 33 and so on, which shifts each start
    // address by a different amount. The tests take the array addresses from the layout or from
    // the decoded summary.
    w.add(DafArray{-1.0e8 + k, 2.5e8 + 0.5 * k, {10 + k, -20 - k, 1, 2},
                   marked_words(k, static_cast<std::size_t>(7 + 13 * k)), "ARRAY " + std::to_string(k)});
  }
  return w.bytes(layout);
}

// --- file size and file record ---------------------------------------------------------

TEST(DafFile, FilesShorterThanOneRecordAreRefused) {
  ScratchDir dir;
  const Bytes whole = marked_kernel(tarsel::testing::spk_options(), 1);
  // Each length is a prefix of a kernel that is good as a whole, so size is the one thing wrong
  // with it. 1023 is the largest size still refused; the next test opens a file of exactly 1024
  // bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{96}, std::size_t{1023}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(open_error(dir, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n))),
              "Invalid Format: File is smaller than one DAF record (1024 bytes).");
  }
}

TEST(DafFile, OneRecordWithoutChainOpensEmpty) {
  ScratchDir dir;
  // With FWARD 0 there is no summary record to visit. The file opens and its chain is an empty
  // list, which callers must tell apart from an error.
  const Bytes b = tarsel::testing::file_record_only(tarsel::testing::spk_options(), 0, 0, 0);
  ASSERT_EQ(b.size(), 1024u);
  auto f = open_bytes(dir, b);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->size(), 1024u);
  EXPECT_TRUE(f->little_endian());
  EXPECT_EQ(f->file_record().locidw, "DAF/SPK ");
  EXPECT_EQ(f->file_record().locfmt, "LTL-IEEE");
  EXPECT_EQ(f->file_record().nd, 2);
  EXPECT_EQ(f->file_record().ni, 6);
  EXPECT_EQ(f->file_record().fward, 0);
  // Two epochs and six integers packed two to a double.
  EXPECT_EQ(f->summary_doubles(), 5u);
  const auto records = f->summary_records();
  ASSERT_TRUE(records.ok()) << records.error().to_string();
  EXPECT_TRUE(records->empty());
}

TEST(DafFile, FileRecordFieldsRoundTrip) {
  ScratchDir dir;
  // Big-endian PCK options make this test cover the other byte order and the odd NI of 5, where
  // the last double of a summary holds a single integer.
  DafOptions o = tarsel::testing::pck_options(ByteOrder::Big);
  o.locifn = "EARTH ORIENTATION TEST";
  DafLayout layout;
  const Bytes b = marked_kernel(o, 3, 25, &layout);
  auto f = open_bytes(dir, b);
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  const DafFileRecord& r = f->file_record();
  EXPECT_FALSE(f->little_endian());
  EXPECT_EQ(r.locidw, "DAF/PCK ");
  EXPECT_EQ(r.nd, 2);
  EXPECT_EQ(r.ni, 5);
  // The text has 22 characters and the field 60. The reader keeps the 38 blanks of padding, so
  // code that compares LOCIFN must allow for them.
  EXPECT_EQ(r.locifn, "EARTH ORIENTATION TEST" + std::string(60 - 22, ' '));
  // Three summaries fit in one record at 25 per record, so the first and the last record of the
  // chain are the same one, right after the file record.
  EXPECT_EQ(r.fward, 2);
  EXPECT_EQ(r.bward, 2);
  EXPECT_EQ(r.free, layout.free);
  EXPECT_EQ(r.locfmt, "BIG-IEEE");
  EXPECT_EQ(f->summary_doubles(), 5u);  // 2 + ceil(5 / 2)
  EXPECT_EQ(f->size(), b.size());
}

TEST(DafFile, LocfmtMustNameAByteOrder) {
  ScratchDir dir;
  // Indexes in the UTF-8 messages count from the start of the word, not of the file: the stray
  // lead byte that ends "LTL-IEE" is at index 7. Both UTF-8 rows would also fail the name test, so
  // they fix the order too: encoding first, then the name.
  const struct {
    std::string locfmt;
    std::string expected;
  } cases[] = {
      {"LTL-IEEE", "<opened>"},
      {"BIG-IEEE", "<opened>"},
      {"ltl-ieee", "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"VAX-GFLT", "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"LTL-IEE", "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"BIG-IEEX", "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      // An empty word is taken only with the old identification word.
      {"", "Invalid Format: LOCFMT is not one of 'LTL-IEEE' or 'BIG-IEEE'."},
      {"\xff" "TL-IEEE", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"LTL-IEE\xc3", "UTF-8 Error: incomplete utf-8 byte sequence from index 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locfmt);
    // The format word is changed after the options are made, so the numbers keep the order
    // spk_options() chose. The BIG-IEEE row therefore opens with counts that read wrongly, which
    // shows that opening takes a filled LOCFMT at its word.
    DafOptions o = tarsel::testing::spk_options();
    o.locfmt = c.locfmt;
    EXPECT_EQ(open_error(dir, marked_kernel(o, 1)), c.expected);
  }
}

TEST(DafFile, LocidwMustStartWithDaf) {
  ScratchDir dir;
  // The prefix test respects case and needs the slash. What follows the slash is free, as DAF/CK
  // shows, but must still be UTF-8: the bad byte at index 4 lies behind a good prefix and is
  // refused. NAIF/DAF is accepted here together with a filled LOCFMT.
  const struct {
    std::string locidw;
    std::string expected;
  } cases[] = {
      {"DAF/SPK ", "<opened>"},
      {"DAF/PCK ", "<opened>"},
      {"DAF/CK  ", "<opened>"},
      {"NAIF/DAF", "<opened>"},
      {"NAIX/SPK", "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"daf/spk ", "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"DAF-SPK ", "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"", "Invalid Format: LOCIDW does not start with 'DAF/'."},
      {"DAF/\xffPK ", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locidw);
    DafOptions o = tarsel::testing::spk_options();
    o.locidw = c.locidw;
    EXPECT_EQ(open_error(dir, marked_kernel(o, 1)), c.expected);
  }
}

// The same kernel in both byte orders: every field, summary and word alike.
TEST(DafFile, BigEndianTwinReadsTheSameNumbers) {
  ScratchDir dir;
  // Thirty summaries at 12 per record make records of 12, 12 and 6, so the comparison crosses two
  // NEXT links and ends on a record that is partly filled.
  const Bytes le = marked_kernel(tarsel::testing::spk_options(ByteOrder::Little), 30, 12);
  const Bytes be = marked_kernel(tarsel::testing::spk_options(ByteOrder::Big), 30, 12);
  ASSERT_EQ(le.size(), be.size());
  // If the writer ignored the byte order, both files would be equal and the rest of the test would
  // prove nothing.
  ASSERT_NE(le, be);
  auto a = open_bytes(dir, le, "le.bsp");
  auto b = open_bytes(dir, be, "be.bsp");
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_TRUE(a->little_endian());
  EXPECT_FALSE(b->little_endian());
  EXPECT_EQ(a->file_record().nd, b->file_record().nd);
  EXPECT_EQ(a->file_record().ni, b->file_record().ni);
  EXPECT_EQ(a->file_record().fward, b->file_record().fward);
  EXPECT_EQ(a->file_record().bward, b->file_record().bward);
  EXPECT_EQ(a->file_record().free, b->file_record().free);

  const auto ra = a->summary_records();
  const auto rb = b->summary_records();
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_EQ(ra->size(), 3u);  // 30 summaries at 12 per record
  ASSERT_EQ(rb->size(), 3u);
  // k counts arrays over the whole file and is not reset at a new record, because the expected
  // epochs, identifiers and words all derive from the array's index in the file. The check after
  // the loops proves that none was skipped.
  int k = 0;
  for (std::size_t r = 0; r < ra->size(); ++r) {
    EXPECT_EQ((*ra)[r].next, (*rb)[r].next);
    EXPECT_EQ((*ra)[r].prev, (*rb)[r].prev);
    EXPECT_EQ((*ra)[r].nsum, (*rb)[r].nsum);
    // NEXT, PREV and NSUM are already numbers in the record, but the summaries are still raw
    // bytes. The caller must pass the byte order of the file the record came from, hence true for
    // one and false for the other.
    const auto sa = decode_summaries((*ra)[r], true);
    const auto sb = decode_summaries((*rb)[r], false);
    ASSERT_TRUE(sa.ok() && sb.ok());
    ASSERT_EQ(sa->size(), sb->size());
    for (std::size_t i = 0; i < sa->size(); ++i, ++k) {
      SCOPED_TRACE(k);
      // Exact comparison is right here: -1.0e8 + k is a whole number that a double holds without
      // rounding, so a difference means misread bytes.
      EXPECT_EQ((*sa)[i].start, -1.0e8 + k);
      EXPECT_EQ((*sb)[i].start, -1.0e8 + k);
      EXPECT_EQ((*sa)[i].end, (*sb)[i].end);
      EXPECT_EQ((*sa)[i].ints, (*sb)[i].ints);
      EXPECT_EQ((*sb)[i].ints[0], 10 + k);
      EXPECT_EQ((*sb)[i].ints[1], -20 - k);
      // For a kernel with ND 2 and NI 6 the last two integers are the first and last word of the
      // array. Both are inclusive and count from 1 at the start of the file.
      const auto wa = a->read_array((*sa)[i].ints[4], (*sa)[i].ints[5]);
      const auto wb = b->read_array((*sb)[i].ints[4], (*sb)[i].ints[5]);
      ASSERT_TRUE(wa.ok() && wb.ok());
      EXPECT_EQ(wa.value(), marked_words(k, static_cast<std::size_t>(7 + 13 * k)));
      EXPECT_EQ(wb.value(), wa.value());
    }
  }
  EXPECT_EQ(k, 30);
}

// Kernels from before the format word: "NAIF/DAF" with LOCFMT left empty,
// the byte order found from ND and NI.
TEST(DafFile, OldIdentificationWordWithEmptyLocfmt) {
  ScratchDir dir;
  // The reference is little-endian with its format word in place. Both old-style kernels are
  // compared with it, so the big-endian one is checked against numbers read by the ordinary path.
  const Bytes reference = marked_kernel(tarsel::testing::spk_options(ByteOrder::Little), 4);
  auto ref = open_bytes(dir, reference, "ref.bsp");
  ASSERT_TRUE(ref.ok());
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    SCOPED_TRACE(order == ByteOrder::Little ? "little" : "big");
    DafOptions o = tarsel::testing::spk_options(order);
    o.locidw = "NAIF/DAF";
    o.locfmt = "";
    const Bytes b = marked_kernel(o, 4);
    // This confirms the premise: an empty option has to reach the file as eight NUL bytes, or the
    // search for the byte order would not be entered.
    for (std::size_t i = fr::kLocfmt; i < fr::kLocfmt + 8; ++i) ASSERT_EQ(b[i], 0);
    auto f = open_bytes(dir, b);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->little_endian(), order == ByteOrder::Little);
    EXPECT_EQ(f->file_record().locidw, "NAIF/DAF");
    EXPECT_EQ(f->file_record().nd, 2);
    EXPECT_EQ(f->file_record().ni, 6);
    const auto records = f->summary_records();
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    // The order passed on is the one the file worked out for itself, so a wrong guess would also
    // show as wrong epochs and integers in the comparison below.
    const auto s = decode_summaries(records->front(), f->little_endian());
    const auto s_ref = decode_summaries(ref->summary_records()->front(), true);
    ASSERT_TRUE(s.ok() && s_ref.ok());
    ASSERT_EQ(s->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*s)[i].start, (*s_ref)[i].start);
      EXPECT_EQ((*s)[i].ints, (*s_ref)[i].ints);
      EXPECT_EQ(f->read_array((*s)[i].ints[4], (*s)[i].ints[5]).value(),
                ref->read_array((*s_ref)[i].ints[4], (*s_ref)[i].ints[5]).value());
    }
  }
}

TEST(DafFile, OldIdentificationWordNeedsPlausibleCounts) {
  ScratchDir dir;
  // The rows fix the limits at 1 to 124 for ND and 2 to 250 for NI, each tested by itself: 124
  // with 250 opens although such a summary of 124 + 125 = 249 doubles could not fit in a record. A
  // count that fails in its own order fails swapped as well, for example 125 becomes over two
  // thousand million.
  const struct {
    std::int32_t nd, ni;
    std::string expected;
  } cases[] = {
      {2, 6, "<opened>"},
      {1, 2, "<opened>"},
      {124, 250, "<opened>"},
      {0, 6, "Invalid Format: LOCFMT is empty and neither byte order gives plausible ND and NI counts."},
      {2, 1, "Invalid Format: LOCFMT is empty and neither byte order gives plausible ND and NI counts."},
      {125, 6, "Invalid Format: LOCFMT is empty and neither byte order gives plausible ND and NI counts."},
      {2, 251, "Invalid Format: LOCFMT is empty and neither byte order gives plausible ND and NI counts."},
      {-2, 6, "Invalid Format: LOCFMT is empty and neither byte order gives plausible ND and NI counts."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nd << " " << c.ni);
    DafOptions o = tarsel::testing::spk_options();
    o.locidw = "NAIF/DAF";
    o.locfmt = "";
    o.nd = c.nd;
    o.ni = c.ni;
    // A bare file record is enough, because the counts are judged on opening. A full kernel could
    // not be laid out with counts such as ND 0 or NI 251.
    EXPECT_EQ(open_error(dir, tarsel::testing::file_record_only(o, 0, 0, 0)), c.expected);
  }
}

// --- the NUL areas around the FTP string --------------------------------------------------

struct BytePatch {
  std::size_t offset;
  // Held as a string with its own length so that NUL bytes can be patched in. A plain literal
  // stops at its first NUL, which is why the row of zeros builds its string from a count.
  std::string bytes;
  std::string expected;
};

TEST(DafFile, PrenulFtpstrAndPstnul) {
  ScratchDir dir;
  const std::string prenul = "Invalid Format: PRENUL is not all zeros.";
  const std::string pstnul = "Invalid Format: PSTNUL is not all zeros.";
  // Each area is decoded by itself, and messages count from its own start: byte 350 is index 350 -
  // 96 = 254, and byte 1023 is index 1023 - 727 = 296. A two-byte lead at 698 is therefore
  // incomplete, even though the file goes on. The accented letter at 500 passes the UTF-8 test and
  // then fails as not NUL, so encoding is judged first.
  const BytePatch cases[] = {
      // PRENUL, bytes 96..698.
      {96, "A", prenul},
      {97, " ", prenul},
      {400, "\x01", prenul},
      {698, "z", prenul},
      {500, "\xc3\xa9", prenul},  // UTF-8, but not NUL
      {96, "\xff", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 0"},
      {350, "\x80", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 254"},
      {698, "\xfe", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 602"},
      // A sequence cut off by the end of the area.
      {698, "\xc3", "UTF-8 Error: incomplete utf-8 byte sequence from index 602"},
      // The FTP string's 28 bytes are not checked.
      {699, "x", "<opened>"},
      {699, std::string(28, '\xff'), "<opened>"},
      {712, std::string(3, '\0'), "<opened>"},
      {726, "\x7f", "<opened>"},
      // PSTNUL, bytes 727..1023.
      {727, "x", pstnul},
      {900, "\x02", pstnul},
      {1023, "Z", pstnul},
      {727, "\xff", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 0"},
      {1023, "\x81", "UTF-8 Error: invalid utf-8 sequence of 1 bytes from index 296"},
  };
  const Bytes base = marked_kernel(tarsel::testing::spk_options(), 2);
  // The unpatched kernel has to open, or a refusal below could come from something other than the
  // patch.
  ASSERT_TRUE(open_bytes(dir, base).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " " << testing::PrintToString(c.bytes));
    Bytes b = base;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) b[c.offset + i] = static_cast<unsigned char>(c.bytes[i]);
    EXPECT_EQ(open_error(dir, b), c.expected);
  }
}

TEST(DafFile, WriterPutsTheFtpStringWhereTheReaderIgnoresIt) {
  ScratchDir dir;
  const Bytes b = marked_kernel(tarsel::testing::spk_options(), 1);
  // The preceding test shows that any damage to these 28 bytes goes unnoticed by the reader, so a
  // writer that misplaced the string would be caught here and nowhere in the opening tests.
  EXPECT_EQ(std::string(b.begin() + fr::kFtpstr, b.begin() + fr::kFtpstr + 28),
            tarsel::testing::ftp_validation_string());
  EXPECT_TRUE(open_bytes(dir, b).ok());
}

// --- opening ----------------------------------------------------------------------------

TEST(DafFile, OpenPathErrors) {
  ScratchDir dir;
  auto missing = DafFile::open_path((dir.path() / "absent.bsp").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DafError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "IO Error: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and fails when it is read, so a successful open
  // call does not yet prove that there is a file. The caller must still get an I/O error with the
  // system's text.
  auto directory = DafFile::open_path(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().to_string(), "IO Error: Is a directory (os error 21)");
}

TEST(DafFile, ReleaseEmptiesTheFile) {
  ScratchDir dir;
  auto f = open_bytes(dir, marked_kernel(tarsel::testing::spk_options(), 2));
  ASSERT_TRUE(f.ok());
  // The file is moved out of the result first, so this also shows that a moved DafFile still reads
  // its chain.
  DafFile moved = std::move(f).value();
  // There must be a record to lose, or the empty list after release() would say nothing.
  ASSERT_EQ(moved.summary_records()->size(), 1u);
  moved.release();
  // After release() the chain is empty rather than an error, so a caller that needs summaries has
  // to test for an empty list too.
  const auto records = moved.summary_records();
  ASSERT_TRUE(records.ok());
  EXPECT_TRUE(records->empty());
}

// A kernel cut short by another process while it is being read: the reads
// past the new end are an error naming both sizes (a mapping would have
// raised a bus error instead; the loaders' own case runs in a child
// process below).
TEST(DafFile, AFileCutAfterOpeningIsAnError) {
  ScratchDir dir;
  DafLayout layout;
  const Bytes b = marked_kernel(tarsel::testing::spk_options(), 2, 25, &layout);
  ASSERT_EQ(b.size(), 4096u);
  const std::string path = dir.write("k.bsp", b);
  auto f = DafFile::open_path(path);
  ASSERT_TRUE(f.ok());
  // The cut leaves 3088 - 3072 = 16 bytes of the array, exactly two words. The file is cut through
  // its path while `f` stays open on it.
  ASSERT_EQ(::truncate(path.c_str(), 3088), 0);
  const std::int32_t a0 = layout.array_start[0];  // 385: byte 3072
  EXPECT_EQ(f->read_array(a0, a0 + 1).value(), marked_words(0, 2));  // still in the file
  // Seven words span bytes 3072 to 3128, which is within the 4096 bytes noted on opening. The
  // range check passes and the loss is found by the read itself, as an I/O error and not as a bad
  // format.
  const auto cut = f->read_array(a0, a0 + 6);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), DafError::Kind::Io);
  EXPECT_EQ(cut.error().to_string(),
            "IO Error: File shrank after it was opened (4096 bytes): reading bytes 3072..3128 stopped at byte 3088");
  // The second cut falls inside the summary record at bytes 1024 to 2048, so walking the chain
  // meets the same error. The chain is read from the file on this call and not remembered from the
  // opening.
  ASSERT_EQ(::truncate(path.c_str(), 1500), 0);
  const auto records = f->summary_records();
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().to_string(),
            "IO Error: File shrank after it was opened (4096 bytes): reading bytes 1024..2048 stopped at byte 1500");
}

// --- the summary-record chain ------------------------------------------------------------

TEST(DafFile, ChainFollowsNextInOrder) {
  ScratchDir dir;
  DafLayout layout;
  // Seven summaries at three per record give records of 3, 3 and 1. They are records 2, 4 and 6
  // because each is followed by the record with its array names.
  const Bytes b = marked_kernel(tarsel::testing::spk_options(), 7, 3, &layout);
  ASSERT_EQ(layout.summary_records, (std::vector<std::size_t>{2, 4, 6}));
  auto f = open_bytes(dir, b);
  ASSERT_TRUE(f.ok());
  const auto records = f->summary_records();
  ASSERT_TRUE(records.ok()) << records.error().to_string();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].next, 4.0);
  EXPECT_EQ((*records)[1].next, 6.0);
  EXPECT_EQ((*records)[2].next, 0.0);
  EXPECT_EQ((*records)[0].prev, 0.0);
  EXPECT_EQ((*records)[2].prev, 4.0);
  EXPECT_EQ((*records)[0].nsum, 3.0);
  EXPECT_EQ((*records)[2].nsum, 1.0);
  // The identifiers were written as 10 + k, so a run from 10 to 16 without a gap proves both the
  // order of the records and the order within each.
  std::vector<std::int32_t> targets;
  for (const auto& r : records.value()) {
    const auto summaries = decode_summaries(r, true);
    ASSERT_TRUE(summaries.ok());
    for (const auto& s : summaries.value()) targets.push_back(s.ints[0]);
  }
  EXPECT_EQ(targets, (std::vector<std::int32_t>{10, 11, 12, 13, 14, 15, 16}));
}

TEST(DafFile, FwardPastTheEndIsRefused) {
  ScratchDir dir;
  const Bytes base = marked_kernel(tarsel::testing::spk_options(), 1);
  ASSERT_EQ(base.size(), 4096u);
  // Record n covers bytes 1024(n - 1) to 1024n, so a file of 4096 bytes ends with record 4, and
  // record 5 would start at 4096. The larger rows give offsets beyond 32 bits, so the product has
  // to be formed in 64.
  const struct {
    std::int32_t fward;
    std::string expected;
  } cases[] = {
      {5, "Invalid Format: Record 5 at offset 4096..5120 exceeds file size 4096"},
      {9, "Invalid Format: Record 9 at offset 8192..9216 exceeds file size 4096"},
      {2147483647, "Invalid Format: Record 2147483647 at offset 2199023253504..2199023254528 exceeds file size 4096"},
      // A negative pointer read as unsigned.
      {-1, "Invalid Format: Record 4294967295 at offset 4398046509056..4398046510080 exceeds file size 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fward);
    Bytes b = base;
    tarsel::testing::put_i32(b, fr::kFward, c.fward, ByteOrder::Little);
    auto f = open_bytes(dir, b);
    // Opening does not follow FWARD. The bad pointer appears when the chain is walked, so an open
    // file is no promise that its summaries can be read.
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    const auto records = f->summary_records();
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().kind(), DafError::Kind::InvalidFormat);
    EXPECT_EQ(records.error().to_string(), c.expected);
  }
}

TEST(DafFile, NextOfZeroNegativeOrNaNEndsTheChain) {
  ScratchDir dir;
  DafLayout layout;
  const Bytes base = marked_kernel(tarsel::testing::spk_options(), 4, 2, &layout);
  ASSERT_EQ(layout.summary_records.size(), 2u);
  // NEXT is the first double of a summary record, so the offset of the record is also the offset
  // of the pointer to patch.
  const std::size_t first = tarsel::testing::record_offset(layout.summary_records[0]);
  // The pointer is a double in the file and is cut to a whole number, so 0.5 becomes 0 and ends
  // the chain just as zero does. One record instead of two shows that the walk stopped at the
  // patched record and still kept it.
  for (double next : {0.0, -0.0, -4.0, -kInf, kNaN, 0.5}) {
    SCOPED_TRACE(next);
    Bytes b = base;
    tarsel::testing::put_f64(b, first, next, ByteOrder::Little);
    auto f = open_bytes(dir, b);
    ASSERT_TRUE(f.ok());
    const auto records = f->summary_records();
    ASSERT_TRUE(records.ok()) << records.error().to_string();
    EXPECT_EQ(records->size(), 1u);
  }
  // A fractional pointer is truncated: 4.9 is record 4.
  Bytes b = base;
  tarsel::testing::put_f64(b, first, 4.9, ByteOrder::Little);
  auto f = open_bytes(dir, b);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->summary_records()->size(), 2u);
}

TEST(DafFile, ChainReturningToAVisitedRecordIsRefused) {
  ScratchDir dir;
  DafLayout layout;
  const Bytes base = marked_kernel(tarsel::testing::spk_options(), 3, 1, &layout);
  ASSERT_EQ(layout.summary_records, (std::vector<std::size_t>{2, 4, 6}));
  // The chain is 2, 4, 6. The row 6 to 4 closes a loop that leaves out the first record, so
  // comparing with the start alone would not end it; the walk has to know all the records it has
  // visited. The row 4 to 4.5 is cut to 4 and points at itself.
  const struct {
    std::size_t patched_record;
    double next;
    std::string expected;
  } cases[] = {
      {6, 2.0, "Invalid Format: Summary record chain returns to record 2; the chain would never end"},
      {6, 4.0, "Invalid Format: Summary record chain returns to record 4; the chain would never end"},
      {2, 2.0, "Invalid Format: Summary record chain returns to record 2; the chain would never end"},
      {4, 4.5, "Invalid Format: Summary record chain returns to record 4; the chain would never end"},
      // Off the end of the file.
      {6, kInf, "Invalid Format: Record 4294967295 at offset 4398046509056..4398046510080 exceeds file size 8192"},
      {4, 1.0e300,
       "Invalid Format: Record 4294967295 at offset 4398046509056..4398046510080 exceeds file size 8192"},
  };
  ASSERT_EQ(base.size(), 8192u);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.patched_record << " -> " << c.next);
    Bytes b = base;
    // Infinity and 1e300 are beyond 32 bits, where a plain C++ cast is undefined. The expected
    // texts show them held at 4294967295, the largest unsigned value, which then fails the size
    // check like other records past the end.
    tarsel::testing::put_f64(b, tarsel::testing::record_offset(c.patched_record), c.next, ByteOrder::Little);
    auto f = open_bytes(dir, b);
    ASSERT_TRUE(f.ok());
    const auto records = f->summary_records();
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().kind(), DafError::Kind::InvalidFormat);
    EXPECT_EQ(records.error().to_string(), c.expected);
  }
}

// --- summaries -----------------------------------------------------------------------

TEST(DafFile, NsumDecodesUpToTwentyFive) {
  ScratchDir dir;
  DafLayout layout;
  // Twenty-five summaries of 40 bytes and the 24 bytes of NEXT, PREV and NSUM fill the 1024 bytes
  // exactly, so a 26th has no bytes at all.
  const Bytes base = marked_kernel(tarsel::testing::spk_options(ByteOrder::Big), 25, 25, &layout);
  ASSERT_EQ(layout.summary_records.size(), 1u);
  // NSUM is the third double of the record, at byte 1024 + 16 = 1040 of the file.
  const std::size_t nsum_at = tarsel::testing::record_offset(2) + 16;
  const std::string too_many =
      "Decode Error: unexpected end of the summary record: 8 more bytes needed for the first double of summary 26";
  // NSUM is cut like NEXT, so 25.9 means 25, and NaN or a negative count means no summaries. From
  // 26 up the text is the same whatever the claim, because decoding stops at the first summary
  // that does not fit.
  const struct {
    double nsum;
    std::size_t count;  // decoded summaries, or
    std::string error;  // the refusal
  } cases[] = {
      {25.0, 25, ""}, {24.0, 24, ""},     {1.0, 1, ""},          {0.0, 0, ""},          {-3.0, 0, ""},
      {kNaN, 0, ""},  {25.9, 25, ""},     {26.0, 0, too_many},   {1.0e9, 0, too_many},  {kInf, 0, too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nsum);
    Bytes b = base;
    tarsel::testing::put_f64(b, nsum_at, c.nsum, ByteOrder::Big);
    auto f = open_bytes(dir, b);
    ASSERT_TRUE(f.ok());
    const auto records = f->summary_records();
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    // The record itself loads whatever NSUM says. A count that is too large is found on decoding,
    // as a Decode error and not as a bad format.
    const auto s = decode_summaries(records->front(), false);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), DafError::Kind::Decode);
      EXPECT_EQ(s.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_EQ(s->size(), c.count);
    for (std::size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ((*s)[k].start, -1.0e8 + static_cast<double>(k));
      EXPECT_EQ((*s)[k].end, 2.5e8 + 0.5 * static_cast<double>(k));
      EXPECT_EQ((*s)[k].ints[0], 10 + static_cast<int>(k));
      // The addresses come from the writer's layout and not from a formula, since they depend on
      // how the writer placed the arrays.
      EXPECT_EQ((*s)[k].ints[4], layout.array_start[k]);
      EXPECT_EQ((*s)[k].ints[5], layout.array_end[k]);
    }
  }
}

// --- arrays ---------------------------------------------------------------------------

TEST(DafFile, ReadArrayRanges) {
  ScratchDir dir;
  DafLayout layout;
  const Bytes b = marked_kernel(tarsel::testing::spk_options(), 2, 25, &layout);
  ASSERT_EQ(b.size(), 4096u);  // three records and one of data
  auto f = open_bytes(dir, b);
  ASSERT_TRUE(f.ok());
  const std::int32_t a0 = layout.array_start[0];  // 385: the first word of record 4
  ASSERT_EQ(a0, 385);
  // Word w covers bytes 8(w - 1) to 8w, so 385 starts at 3072 and 513 would end at 4104, one word
  // past the file. An end just before the start is an empty array and is accepted; one word less,
  // as in 387..385, is reversed. With the smallest 32-bit start, start - 1 would overflow in 32
  // bits.
  const struct {
    std::int32_t start, end;
    std::size_t words;  // read, or
    std::string error;  // the refusal
  } cases[] = {
      {a0, a0 - 1, 0, ""},
      {1, 0, 0, ""},
      {512, 511, 0, ""},
      {a0, a0, 1, ""},
      {a0, a0 + 6, 7, ""},
      {1, 512, 512, ""},  // the whole file, last word included
      {512, 512, 1, ""},
      {a0, 513, 0, "Invalid Format: Array range 385..513 (bytes 3072..4104) exceeds file size 4096"},
      {600, 700, 0, "Invalid Format: Array range 600..700 (bytes 4792..5600) exceeds file size 4096"},
      {1, 2147483647, 0,
       "Invalid Format: Array range 1..2147483647 (bytes 0..17179869176) exceeds file size 4096"},
      {a0 + 2, a0, 0, "Invalid Format: Array range 387..385 is reversed or starts before the first word"},
      {0, 4, 0, "Invalid Format: Array range 0..4 is reversed or starts before the first word"},
      {-3, 2, 0, "Invalid Format: Array range -3..2 is reversed or starts before the first word"},
      {-2147483647 - 1, 8, 0,
       "Invalid Format: Array range -2147483648..8 is reversed or starts before the first word"},
      {10, -10, 0, "Invalid Format: Array range 10..-10 is reversed or starts before the first word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    const auto w = f->read_array(c.start, c.end);
    // The words a segment keeps pass the same checks and hold the same bytes.
    const auto kept = f->read_words(c.start, c.end);
    ASSERT_EQ(kept.ok(), w.ok());
    if (w.ok()) {
      ASSERT_EQ(kept->size, w->size());
      // An empty result may have no storage, and memcmp must not be given a null pointer even for
      // zero bytes.
      if (!w->empty()) {
        EXPECT_EQ(std::memcmp(kept->data(), w->data(), 8 * w->size()), 0);
      }
    } else {
      EXPECT_EQ(kept.error().to_string(), w.error().to_string());
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().kind(), DafError::Kind::InvalidFormat);
      EXPECT_EQ(w.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_EQ(w->size(), c.words);
    for (std::size_t i = 0; i < w->size(); ++i) {
      // Bits are compared because the range 1..512 takes in text and packed integers, which read
      // as arbitrary doubles and possibly as NaN. Comparing with the raw file bytes holds for this
      // little-endian kernel on a little-endian machine.
      EXPECT_EQ(std::memcmp(&(*w)[i], b.data() + 8 * (static_cast<std::size_t>(c.start) - 1 + i), 8), 0);
    }
  }
  // The lengths follow from 7 + 13k: 7 words for the first array and 20 for the second, each with
  // its own thousand as a mark.
  EXPECT_EQ(f->read_array(a0, a0 + 6).value(), marked_words(0, 7));
  EXPECT_EQ(f->read_array(layout.array_start[1], layout.array_end[1]).value(), marked_words(1, 20));
}

// --- one block for a large kernel's arrays ---------------------------------------------

// Records handed to the check in runs of any length give the fault of the
// whole array: the first of its kind in the order the whole check reports
// them (a word not finite, a RADIUS not positive, a record off its slot),
// with the record's index in the whole array.
TEST(ChebyshevRecordCheck, RunsFindTheFaultOfTheWholeArray) {
  // A record is MID, RADIUS and three times two coefficients, eight words in all. The ninth is the
  // spare one.
  constexpr std::size_t kRecords = 12, kRsize = 9, kNcoef = 2;  // one spare word a record
  constexpr double kInit = 1000.0, kLen = 64.0;
  std::vector<double> good(kRecords * kRsize, 1.0);
  for (std::size_t i = 0; i < kRecords; ++i) {
    // Record i has its middle at 1000 + (i + 0.5) * 64 and a radius of 32: record 9 belongs at
    // 1608 and record 8 at 1544. These values are exact in binary, so the undamaged records fit
    // their slots without a tolerance.
    good[i * kRsize] = kInit + (static_cast<double>(i) + 0.5) * kLen;
    good[i * kRsize + 1] = 0.5 * kLen;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The kind of fault ranks before its position. In the third row the negative RADIUS of record 10
  // is reported although record 2 is off its slot, and in the fourth the NaN of record 11 outranks
  // both earlier faults. Among faults of one kind the first record wins, as in the last row.
  const struct {
    std::vector<std::pair<std::size_t, double>> edits;  // word, value
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{9 * kRsize, 5.0}}, "type 2 record 9 has MID 5 and RADIUS 32, off its slot of 1608 +- 32 seconds"},
      {{{2 * kRsize, 5.0}, {10 * kRsize + 1, -1.0}}, "type 2 record 10 has RADIUS -1, which is not a positive number"},
      {{{1 * kRsize, 5.0}, {3 * kRsize + 1, 0.0}, {11 * kRsize + 4, nan}},
       "type 2 record 11 has coefficient NaN (word 4 of the record), which is not finite"},
      // A NaN among the spare words is never read and not a fault.
      {{{7 * kRsize + 8, nan}, {8 * kRsize, 5.0}},
       "type 2 record 8 has MID 5 and RADIUS 32, off its slot of 1544 +- 32 seconds"},
      {{{5 * kRsize, nan}, {6 * kRsize + 2, nan}}, "type 2 record 5 has MID NaN, which is not finite"},
  };
  for (const auto& c : cases) {
    std::vector<double> records = good;
    for (const auto& [word, value] : c.edits) records[word] = value;
    // The check over the whole array is itself held to the expected text before the runs are
    // compared with the same text.
    const auto whole = chebyshev_record_fault(records.data(), kRecords, kRsize, kNcoef, kInit, kLen);
    EXPECT_EQ(whole.value_or(""), c.expected);
    for (std::size_t run = 1; run <= kRecords; ++run) {
      SCOPED_TRACE(testing::Message() << c.expected << " in runs of " << run);
      ChebyshevRecordCheck check(kRsize, kNcoef, kInit, kLen);
      // The loop stops once the check is settled, so settled() may turn true only when no later
      // record can change the answer. Were it to do so at a MID off its slot, the rows with a
      // worse fault further on would fail.
      for (std::size_t i = 0; i < kRecords && !check.settled(); i += run) {
        // The second argument is the index of the run's first record in the whole array; without
        // it a fault would be numbered from the start of its run. The last run is shortened, for
        // example to 2 records when runs of 5 cover 12.
        check.add(records.data() + i * kRsize, i, std::min(run, kRecords - i));
      }
      EXPECT_EQ(check.fault().value_or(""), c.expected);
    }
  }
  // INIT and INTLEN are judged before any record.
  ChebyshevRecordCheck bad_len(kRsize, kNcoef, kInit, 0.0);
  // No record has been added yet. A length of zero leaves no slots to compare with, so the check
  // is finished from the start and a loader need not read the records.
  EXPECT_TRUE(bad_len.settled());
  EXPECT_EQ(bad_len.fault().value_or(""),
            "type 2 segment has INIT 1000 and INTLEN 0; records need a finite start and a positive length");
}

TEST(WordArena, HandsOutDisjointLineAlignedRunsUntilFull) {
  // Below one huge page a block gains nothing: every array takes its own.
  WordArena small((std::size_t{2} << 20) - 8);
  // The block is one word short of two megabytes. A null result is the normal answer for "no room
  // here", and callers must then allocate the array themselves.
  EXPECT_EQ(small.take(100), nullptr);

  const std::size_t file_words = (std::size_t{4} << 20) / 8;
  // Declared outside the inner scope so that it is still there after the arena and the other runs
  // have been destroyed.
  std::shared_ptr<double[]> kept;
  {
    WordArena arena(8 * file_words);
    EXPECT_EQ(arena.take(0), nullptr);
    // The sizes lie around the eight words of a cache line: 7 and 8 words use one line and 9 use
    // two. The long run shows that spacing also holds for arrays of many lines.
    const std::size_t sizes[] = {1, 7, 8, 9, 1000, 123457};
    std::vector<std::shared_ptr<double[]>> runs;
    const double* next = nullptr;
    for (std::size_t n : sizes) {
      SCOPED_TRACE(n);
      auto w = arena.take(n);
      ASSERT_NE(w, nullptr);
      // Each run starts on its own cache line, right after the previous one.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.get()) % 64, 0u);
      if (next) {
        EXPECT_EQ(w.get(), next);
      }
      // The length is rounded up to whole lines: 9 words advance the next run by (9 + 7) / 8 * 8 =
      // 16 words.
      next = w.get() + (n + 7) / 8 * 8;
      // Each run is filled from n to 2n - 1. The ends are checked after all the runs are written,
      // so that a later run overlapping an earlier one would be seen to have overwritten it.
      for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>(n) + static_cast<double>(i);
      runs.push_back(std::move(w));
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k][0], static_cast<double>(sizes[k]));
      EXPECT_EQ(runs[k][sizes[k] - 1], static_cast<double>(2 * sizes[k] - 1));
    }
    // Overlapping arrays can ask for more than the file holds: the rest
    // comes from elsewhere.
    EXPECT_EQ(arena.take(file_words), nullptr);
    // A request that did not fit takes nothing and does not close the arena: a smaller one after
    // it still succeeds.
    EXPECT_NE(arena.take(1000), nullptr);
    kept = runs.back();
  }
  // An array outlives the arena and its siblings: the block stays mapped.
  EXPECT_EQ(kept[0], 123457.0);
  EXPECT_EQ(kept[123456], 2.0 * 123457 - 1);
}

TEST(WordArena, ArraysOfALargeKernelReadTheSameThroughABlock) {
  // DE405 1959-2060: eleven megabytes, arrays of 0.2 to 2.9 MB.
  auto f = DafFile::open_path(tarsel::testing::kernel_path("de405_casacore_1959_2060.bsp"));
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  const auto summaries = f->all_summaries();
  ASSERT_TRUE(summaries.ok());
  ASSERT_GE(summaries->size(), 12u);
  // The arena gets the size of the file, which is what a loader knows before it has read the
  // arrays.
  WordArena arena(f->size());
  std::uintptr_t previous_end = 0;
  for (const SegmentSummary& s : summaries.value()) {
    SCOPED_TRACE(s.ints[0]);
    // The plain read is the reference. Without the arena the words go into their own vector, so
    // equal bits show that the block changes where the words live and not what they are.
    const auto plain = f->read_array(s.ints[4], s.ints[5]);
    const auto kept = f->read_words(s.ints[4], s.ints[5], &arena);
    ASSERT_TRUE(plain.ok() && kept.ok());
    ASSERT_EQ(kept->size, plain->size());
    EXPECT_EQ(std::memcmp(kept->data(), plain->data(), 8 * plain->size()), 0);
    // From the block, one array after the other.
    const auto at = reinterpret_cast<std::uintptr_t>(kept->data());
    if (previous_end != 0) {
      // The expected address is the previous end rounded up to 64 bytes. It would fail if an array
      // had fallen back to storage of its own.
      EXPECT_EQ(at, (previous_end + 63) / 64 * 64);
    }
    // The end is kept in bytes and unrounded. Zero stands for "no previous array", so the first
    // one is not compared.
    previous_end = at + 8 * kept->size;
  }
}

// --- summaries sharing an array ---------------------------------------------------------

// A gzip-compressed file of the test data, decompressed.
Bytes gunzip(const std::string& path) {
  // A file that cannot be opened gives an empty image, and a read error ends the loop with what
  // was read so far. The caller has to check the size, as the shared-array test does before it
  // writes the kernel.
  Bytes out;
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return out;
  unsigned char buf[1 << 16];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  gzclose(in);
  return out;
}

std::string malformed_path(const std::string& name) {
  return tarsel::testing::source_root() + "/tests/data/malformed/" + name;
}

// Two records of 17 words (MID, RADIUS, five coefficients of each of three
// components) from 2015, 16 days each.
constexpr double kShareT0 = (57000.0 - 51544.5) * 86400.0;
constexpr double kShareLen = 16.0 * 86400.0;
// Two records of 17 words and a trailer of four make 38 words. The motion is at most quadratic in
// time, so five coefficients represent it up to rounding. k is the offset of the first two
// components and tells which array an answer came from.
std::vector<double> small_type2(double k) {
  return tarsel::testing::chebyshev_type2_array({kShareT0, kShareLen, 2, 5}, [k](double t) {
    const double s = (t - kShareT0) / 1e6;
    return std::array<double, 3>{k + s, k - 2 * s, s * s};
  });
}

// 4000 summaries at one 65535-word array (833 KB): decoded once and shared,
// the load allocates a few times the file where a copy per summary would
// allocate over two gigabytes.
TEST(SharedArrays, FourThousandSummariesOfOneArrayDecodeItOnce) {
  ScratchDir dir;
  const struct {
    std::string file;
    bool pck;
  } cases[] = {
      {"spk_summaries_share_one_array_4000x512k.bsp.gz", false},
      {"pck_summaries_share_one_array_4000x512k.bpc.gz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = gunzip(malformed_path(c.file));
    // The one record has 2 + 3 * 21843 = 65531 words, and the four trailer words make 65535. A
    // copy of its 524280 bytes for each of 4000 summaries would come to about 2.1 GB.
    ASSERT_EQ(bytes.size(), 852992u);
    const std::string path = dir.write(c.pck ? "k.bpc" : "k.bsp", bytes);
    const double mjd = 60000.5;  // inside the one record, MJD 60000 to 60001
    std::size_t allocated = 0;
    if (c.pck) {
      tarsel::testing::AllocationCounter counter;
      auto f = BPCSet::load_path(path);
      // The count is taken directly after the load, before the assertions and queries below make
      // allocations of their own.
      allocated = counter.bytes();
      ASSERT_TRUE(f.ok()) << f.error().to_string();
      // All the summaries name one pair, so there is one entry holding 4000 segments. A load that
      // dropped repeated summaries would pass the memory limit and fail on the segment count.
      ASSERT_EQ(f->entries.size(), 1u);
      const BPCSet set = BPCSet::from_file(std::move(f).value());
      const BpcPairEntry* e = set.entry(3000, 17);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->segments.size(), 4000u);
      // Its records hold more coefficients than an orientation is evaluated
      // with; only the memory is in question here.
      const auto r = BPCSet::euler_angles_at(*e, mjd);
      // The BPC loader accepts the high degree and the query refuses it, whereas the SPK loader
      // refuses it on loading. The two branches therefore expect their errors at different steps.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "BPC Chebyshev coefficient count 21843 exceeds MAX_CHEBYSHEV_COEFFS");
    } else {
      // Its records are of degree 21842: refused at the first segment, the
      // array read once.
      tarsel::testing::AllocationCounter counter;
      auto f = SPKSet::load_path(path);
      allocated = counter.bytes();
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().to_string(),
                "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record size 65531 gives 21843 "
                "coefficients per coordinate (degree 21842), more than the 32 (degree 31) a position series may have");
    }
    // The summaries, 4000 segment handles and one decoded copy of the array
    // come to a few times the file; a copy per summary would be 2.4e3 times.
    EXPECT_LT(allocated, 8 * bytes.size());
    std::printf("[          ] %s: %zu bytes allocated by the load\n", c.file.c_str(), allocated);
  }
}

// Summaries of different pairs at one array share its decoding; each still
// answers its own pair.
TEST(SharedArrays, PairsNamingOneArrayShareItsRecords) {
  ScratchDir dir;
  for (bool pck : {false, true}) {
    SCOPED_TRACE(pck ? "pck" : "spk");
    DafWriter w(pck ? tarsel::testing::pck_options() : tarsel::testing::spk_options());
    const auto ints = [pck](std::int32_t a, std::int32_t b) {
      // The two kinds differ in their integers: an SPK summary has four before the addresses and a
      // PCK summary three. This is why the address offset below depends on `pck`.
      return pck ? tarsel::testing::pck_ints(a, b, 2) : tarsel::testing::spk_ints(a, b, 2);
    };
    w.add({kShareT0, kShareT0 + 2 * kShareLen, ints(301, 3), small_type2(1e5), "A"});
    // This array stays in the file, but no summary will name it. Its values lie near 2e5, so an
    // answer near 1e5 proves that the changed address was followed.
    w.add({kShareT0, kShareT0 + 2 * kShareLen, ints(399, 3), small_type2(2e5), "B"});
    DafLayout layout;
    Bytes b = w.bytes(&layout);
    // The second summary names the first array.
    const std::size_t addresses = layout.summary_offsets[1] + 16 + (pck ? 12 : 16);
    tarsel::testing::put_i32(b, addresses, layout.array_start[0], ByteOrder::Little);
    tarsel::testing::put_i32(b, addresses + 4, layout.array_end[0], ByteOrder::Little);
    const std::string path = dir.write("k.bin", b);
    const double mjd = 57010.0;
    if (pck) {
      auto f = BPCSet::load_path(path);
      ASSERT_TRUE(f.ok()) << f.error().to_string();
      const BPCSet set = BPCSet::from_file(std::move(f).value());
      const auto x = BPCSet::euler_angles_at(*set.entry(301, 3), mjd);
      const auto y = BPCSet::euler_angles_at(*set.entry(399, 3), mjd);
      ASSERT_TRUE(x.ok() && y.ok());
      // Sharing is judged by the answers here and by the address of the record in the SPK branch.
      // Ten days are 864000 seconds, so the first angle is 100000 + 0.864.
      EXPECT_EQ(x->angles, y->angles);
      // The first array's angles (k = 1e5) at 57010, 10 days into record 0;
      // rounding of 1e5 rad values.
      EXPECT_NEAR(y->angles[0], 1e5 + (mjd - 57000.0) * 86400.0 / 1e6, 1e-9);
    } else {
      auto f = SPKSet::load_path(path);
      ASSERT_TRUE(f.ok()) << f.error().to_string();
      const SPKSet set = SPKSet::from_file(std::move(f).value());
      // The record is taken from the segment itself, since only there can the address of its words
      // be seen. A state would be equal for two separate copies as well.
      const auto x = set.entry(301, 3)->segments[0].resolve_record(mjd);
      const auto y = set.entry(399, 3)->segments[0].resolve_record(mjd);
      ASSERT_TRUE(x.ok() && y.ok());
      EXPECT_EQ(x->x, y->x);  // the same memory
      // The first array's motion (k = 1e5) at 57010, 10 days into record 0.
      const auto s = set.relative_state(399, 3, mjd);
      // The query by pair shows that sharing the words did not mix up the entries: 399 relative to
      // 3 still answers, with the motion of the first array.
      ASSERT_TRUE(s.ok());
      EXPECT_NEAR(s->x, 1e5 + (mjd - 57000.0) * 86400.0 / 1e6, 1e-9);  // rounding of 1e5 km values
    }
  }
}

// Summaries at distinct but overlapping arrays are decoded each; a kernel
// whose summaries read more than twice its words is refused at the summary
// that passes that.
TEST(SharedArrays, OverlappingArraysReadingTwiceTheFileAreRefused) {
  ScratchDir dir;
  constexpr int kCopies = 12;
  for (bool pck : {false, true}) {
    SCOPED_TRACE(pck ? "pck" : "spk");
    // One array: the two records kCopies times over, then the trailer. The
    // summary of copy k names the words from that copy to the trailer: a
    // valid segment of two records followed by unused words.
    const std::vector<double> one = small_type2(1e5);
    // The last four words are the trailer, so 34 of the 38 are records. This is also the step
    // between the starts of two copies.
    const std::size_t record_words = one.size() - 4;
    std::vector<double> data;
    // The records go in without their trailer, and one trailer follows them all: 12 * 34 + 4 = 412
    // words. Copy k then reads 412 - 34k words, that is 412, 378, 344 and so on, and its trailer
    // still describes two records.
    for (int k = 0; k < kCopies; ++k) data.insert(data.end(), one.begin(), one.end() - 4);
    data.insert(data.end(), one.end() - 4, one.end());
    DafWriter w(pck ? tarsel::testing::pck_options() : tarsel::testing::spk_options());
    const auto ints = [pck](std::int32_t k) {
      return pck ? tarsel::testing::pck_ints(3000 + k, 17, 2) : tarsel::testing::spk_ints(2000001 + k, 10, 2);
    };
    w.add({kShareT0, kShareT0 + 2 * kShareLen, ints(0), data, "ALL"});
    // Each further summary first gets a small valid array, so that the writer produces a normal
    // kernel. The addresses are then overwritten below, and the small arrays remain as unused
    // words that count towards the size of the file.
    for (int k = 1; k < kCopies; ++k) w.add({kShareT0, kShareT0 + 2 * kShareLen, ints(k), one, "COPY"});
    DafLayout layout;
    Bytes b = w.bytes(&layout);
    // All the summaries end at the same trailer. The starts differ, so the arrays are distinct and
    // cannot be shared the way identical ranges are.
    const std::int32_t end = layout.array_end[0];
    for (int k = 1; k < kCopies; ++k) {
      const std::size_t addresses = layout.summary_offsets[k] + 16 + (pck ? 12 : 16);
      tarsel::testing::put_i32(b, addresses, layout.array_start[0] + k * static_cast<std::int32_t>(record_words),
                               ByteOrder::Little);
      tarsel::testing::put_i32(b, addresses + 4, end, ByteOrder::Little);
    }
    // Where the words read pass twice the file's.
    const std::uint64_t file_words = b.size() / 8;
    std::uint64_t read = 0;
    int refused_at = -1;
    for (int k = 0; k < kCopies && refused_at < 0; ++k) {
      // Both addresses are inclusive, hence the added one. The sum includes the summary under
      // test, because the loader refuses at the summary that passes the limit and quotes the total
      // with it.
      read += static_cast<std::uint64_t>(end - (layout.array_start[0] + k * static_cast<std::int32_t>(record_words)) + 1);
      // Exactly twice the file's words is still allowed; the refusal starts above that.
      if (read > 2 * file_words) refused_at = k;
    }
    ASSERT_GT(refused_at, 0);  // the table reaches the limit
    // The text is built from the layout because the addresses, the word totals and the refused
    // segment all depend on how the writer packs the file.
    const std::string text = text::format(
        "Invalid Format: segment {} ({}={}, {}, type 2): its array {}..{} brings the words read to {}, more than "
        "twice the file's {} words; the summaries point into overlapping arrays",
        refused_at, pck ? "frame" : "target", pck ? 3000 + refused_at : 2000001 + refused_at,
        pck ? "reference=17" : "center=10",
        layout.array_start[0] + refused_at * static_cast<std::int32_t>(record_words), end, read, file_words);
    const std::string path = dir.write("k.bin", b);
    // Generic because the two loaders return different result types. A load that succeeds gives a
    // text too, so the comparison below can report it.
    const auto outcome = [](const auto& f) { return f.ok() ? std::string("<loaded>") : f.error().to_string(); };
    EXPECT_EQ(pck ? outcome(BPCSet::load_path(path)) : outcome(SPKSet::load_path(path)), text);
  }
}

// --- a refusal names the file -----------------------------------------------------------

// The readers name the segment and record; the store that loads a kernel
// adds the file.
TEST(MalformedKernels, RefusalsThroughTheStoreNameTheFile) {
  EphemerisData store = EphemerisData::empty();
  const std::string spk = malformed_path("spk_midnan.bsp");
  const auto s = store.load_spk(spk);
  // The readers' text is kept whole; the store puts what it was doing in front and the path
  // behind. Code that looks for a reader's message in a store error must search within the text.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(),
            "failed to load SPK: Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record 0 has MID "
            "NaN, which is not finite (file: " + spk + ")");
  // The records cover 1382400 seconds, which is 16 days, while the summary claims 3196800000,
  // which is 37000 days. The load is refused and the claim is not shortened to what the records
  // cover.
  const std::string bpc = malformed_path("earth_predict_16days_claims_100y.bpc");
  const auto b = store.load_bpc(bpc);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(),
            "failed to load BPC: Invalid Format: segment 0 (frame=3000, reference=17, type 2): the summary claims "
            "TDB seconds 756475200 to 3953275200 past J2000 but the records cover only 756475200 to 757857600 "
            "(file: " + bpc + ")");
}

// --- damaged kernels ---------------------------------------------------------------------

// Everything a caller might do with a kernel: open it and walk its arrays,
// load it as an SPK and as a binary PCK, and query every pair at the ends,
// middle and just outside of each segment. The exit code tells what loaded.
int exercise_kernel(const std::string& path) {
  // The result is a set of bits: 1 opened as a DAF, 2 loaded as an SPK, 4 as a binary PCK, 8 the
  // sum of the PCK answers was NaN, 16 the two SPK ways of reading disagreed. The largest value is
  // 31, so 100 plus it still fits in an exit code.
  int loaded = 0;
  if (auto f = DafFile::open_path(path); f.ok()) {
    loaded |= 1;
    if (const auto records = f->summary_records(); records.ok()) {
      for (const auto& r : records.value()) {
        const auto summaries = decode_summaries(r, f->little_endian());
        // One record that does not decode does not end the walk; the records after it are still
        // tried.
        if (!summaries.ok()) continue;
        // The addresses are integers 4 and 5 in an SPK summary and 3 and 4 in a PCK one. Both
        // pairs are read for either kind, so one of them is an unrelated range that read_array()
        // has to cope with.
        for (const auto& s : summaries.value()) {
          (void)f->read_array(s.ints[4], s.ints[5]);
          (void)f->read_array(s.ints[3], s.ints[4]);
        }
      }
    }
  }
  const auto mjds_of = [](double start, double end) {
    // Epochs are seconds past MJD 51544.5. A damaged epoch may be NaN or infinite, and the query
    // times made from it are then passed on as they are.
    const double a = 51544.5 + start / 86400.0, b = 51544.5 + end / 86400.0;
    return std::vector<double>{a, b, 0.5 * (a + b), a - 1.0, b + 1.0, std::nextafter(b, 1e9), 57084.0, 60001.0};
  };
  // Every answer of the SPK queries (bits of the states, error texts), so
  // that a load reading its records on first use can be held to the same.
  const auto spk_answers = [&](const Result<SpkFile, DafError>& file_or_error) {
    // A refusal is an answer as well. The prefix keeps it apart from the errors of single queries,
    // so a kernel refused by one way of loading and accepted by the other compares as different.
    if (!file_or_error.ok()) return "refused: " + file_or_error.error().to_string();
    const SPKSet set = SPKSet::from_file(file_or_error.value());
    std::string out;
    const auto answer = [&](const auto& q) {
      if (!q.ok()) {
        out += q.error().to_string() + "\n";
        return;
      }
      for (const double v : {q.value().x, q.value().y, q.value().z, q.value().vx, q.value().vy, q.value().vz}) {
        // The bits are written out because comparing numbers would treat NaN as unequal to itself
        // and -0.0 as equal to 0.0.
        out += std::to_string(std::bit_cast<std::uint64_t>(v)) + " ";
      }
      out += "\n";
    };
    for (const SpkPair& p : set.pairs()) {
      const SpkPairEntry* e = set.entry(p.target, p.center);
      for (std::size_t i = 0; e != nullptr && i < e->segments.size(); ++i) {
        for (double mjd : mjds_of(e->starts[i], e->ends[i])) {
          // A pair is asked in both directions, against the barycentre, and against 399 and 301,
          // so that queries which have to combine several segments run on the damaged data too.
          for (const auto& q : {set.relative_state(p.target, p.center, mjd),
                                set.relative_state(p.center, p.target, mjd), set.ssb_state(p.target, mjd),
                                set.relative_state(p.target, 399, mjd), set.relative_state(301, p.center, mjd)}) {
            answer(q);
          }
          // The record is also taken from the segment directly. A query by pair settles on an
          // answer for the pair, so some segments would otherwise not be reached.
          const auto r = e->segments[i].resolve_record(mjd);
          if (r.ok() && r->n > 0) {
            answer(Result<SpkState, SPKError>(chebyshev_state(r.value(), 0.5 * (r->mid + r->mid))));
          } else if (!r.ok()) {
            out += r.error().to_string() + "\n";
          }
        }
      }
    }
    return out;
  };
  const auto spk = SPKSet::load_path(path);
  const std::string kept = spk_answers(spk);
  if (spk.ok()) loaded |= 2;
  // The same kernel with its records read on first use: the same refusal or
  // the same answers, bit for bit.
  if (auto daf = DafFile::open_path(path); daf.ok()) {
    // A limit of 0 bytes makes a kernel of any size read its records on first use. The file is
    // opened again because the first load was given the path and this one consumes a DafFile.
    if (spk_answers(SPKSet::load_file(std::move(daf).value(), 0)) != kept) loaded |= 16;
  }
  if (auto bpc = BPCSet::load_path(path); bpc.ok()) {
    loaded |= 4;
    std::vector<BpcPair> pairs;
    // The pairs are copied before the file is moved into the set, which leaves `bpc` without
    // usable contents.
    for (const auto& e : bpc->entries) pairs.push_back(e.pair);
    const BPCSet set = BPCSet::from_file(std::move(bpc).value());
    double sink = 0.0;
    for (const BpcPair& p : pairs) {
      const BpcPairEntry* e = set.entry(p.body_frame, p.reference_frame);
      for (std::size_t i = 0; e != nullptr && i < e->segments.size(); ++i) {
        for (double mjd : mjds_of(e->starts[i], e->ends[i])) {
          const auto r = BPCSet::euler_angles_at(*e, mjd);
          // The answers are added up so that the evaluation cannot be dropped as unused. A NaN sum
          // sets bit 8, which is recorded but does not fail the run.
          if (r.ok()) sink += r->angles[0] + r->rates[2];
          else sink += static_cast<double>(r.error().message.size());
          // This evaluates each segment by itself, including those that a query by pair would pass
          // over for another segment covering the same time.
          const auto direct = e->segments[i].evaluate(e->starts[i], p, mjd);
          if (direct.ok()) sink += direct->angles[1];
        }
      }
    }
    // One NaN is enough to make the whole sum NaN, so a single test after the loops covers the
    // answers that were added.
    if (std::isnan(sink)) loaded |= 8;
  }
  return loaded;
}

// A damage: a name and an edit of the whole image.
struct Damage {
  std::string name;
  std::function<void(Bytes&)> apply;
};

// Where the parts of a kernel are, read from its bytes independently of
// the reader under test (a chain walk that stops at the first repeat).
struct KernelMap {
  ByteOrder order = ByteOrder::Little;
  bool pck = false;
  std::vector<std::size_t> summary_records;  // byte offsets
  struct Summary {
    std::size_t offset;  // of the summary
    // Word addresses as in the file, both inclusive and counted from 1, not byte offsets.
    std::int32_t begin, end;
  };
  std::vector<Summary> summaries;
};

KernelMap map_kernel(const Bytes& b) {
  KernelMap m;
  // A format word other than BIG-IEEE counts as little-endian. That is enough for the kernels
  // mapped here, and it is no check of the word.
  m.order = std::string(b.begin() + fr::kLocfmt, b.begin() + fr::kLocfmt + 8) == "BIG-IEEE" ? ByteOrder::Big
                                                                                             : ByteOrder::Little;
  m.pck = std::string(b.begin(), b.begin() + 7) == "DAF/PCK";
  std::set<std::int32_t> seen;
  std::int32_t rec = tarsel::testing::get_i32(b, fr::kFward, m.order);
  // The walk ends at a pointer that is not positive, at a record seen before, or at one that does
  // not lie whole within the file, so it stops for any chain.
  while (rec > 0 && seen.insert(rec).second && static_cast<std::size_t>(rec) * 1024 <= b.size()) {
    const std::size_t off = tarsel::testing::record_offset(static_cast<std::size_t>(rec));
    m.summary_records.push_back(off);
    const auto nsum = static_cast<int>(tarsel::testing::get_f64(b, off + 16, m.order));
    for (int k = 0; k < nsum && k < 25; ++k) {
      // The 24 bytes skip NEXT, PREV and NSUM. A summary has 40 bytes in both kinds, since six
      // integers and five integers both fill three doubles. Summary 1 of record 2 is at 1024 + 24
      // + 40 = 1088.
      const std::size_t s = off + 24 + 40 * static_cast<std::size_t>(k);
      const std::size_t ints = s + 16 + (m.pck ? 12 : 16);
      m.summaries.push_back({s, tarsel::testing::get_i32(b, ints, m.order),
                             tarsel::testing::get_i32(b, ints + 4, m.order)});
    }
    rec = static_cast<std::int32_t>(tarsel::testing::get_f64(b, off, m.order));
  }
  return m;
}

std::vector<Damage> damages_of(const Bytes& base) {
  const KernelMap m = map_kernel(base);
  const ByteOrder o = m.order;
  const std::size_t size = base.size();
  std::vector<Damage> out;
  const auto f64_at = [&](std::string name, std::size_t off, double v) {
    // A patch that would run past the image is left out of the table, so no edit writes outside
    // the buffer. The position, value and byte order are captured by copy.
    if (off + 8 <= size) out.push_back({std::move(name), [=](Bytes& b) { tarsel::testing::put_f64(b, off, v, o); }});
  };
  const auto i32_at = [&](std::string name, std::size_t off, std::int32_t v) {
    if (off + 4 <= size) out.push_back({std::move(name), [=](Bytes& b) { tarsel::testing::put_i32(b, off, v, o); }});
  };
  const double nan = kNaN, inf = kInf;
  // The list mixes values that break comparisons, values a cast cannot hold and values that are
  // merely wrong. 2147483648 is one more than a signed 32-bit integer holds, and the last literal
  // is one past 2 to the 53rd, which a double rounds back to that power.
  const double odd_doubles[] = {nan, inf, -inf, 0.0, -1.0, 0.5, 1e300, -1e300, 1e-300, 2147483648.0, 9007199254740993.0};

  // Truncation.
  for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                        std::size_t{2047}, std::size_t{2048}, std::size_t{3072}, size / 2, size - 1024, size - 8,
                        size - 1}) {
    // Lengths not below the size are dropped, since they would cut nothing. The list subtracts
    // 1024 from the size, so the kernel has to be at least one record long.
    if (n < size) out.push_back({"truncated to " + std::to_string(n), [n](Bytes& b) { b.resize(n); }});
  }
  // The file record.
  for (std::int32_t v : {0, 1, 3, -1, 2147483647, static_cast<std::int32_t>(size / 1024)}) {
    // Record 1 is the file record itself and the last value is the final record of the file, so
    // the chain is sent through bytes that were never summaries.
    i32_at("FWARD " + std::to_string(v), fr::kFward, v);
  }
  i32_at("BWARD garbage", fr::kBward, -77);
  i32_at("FREE garbage", fr::kFree, -77);
  // ND and NI set the length of a summary and where its integers lie, so a wrong count makes the
  // reader look for the addresses in other bytes.
  for (std::int32_t v : {0, -1, 1, 1000}) i32_at("ND " + std::to_string(v), fr::kNd, v);
  for (std::int32_t v : {0, 1, 5, 7, -5, 1000}) i32_at("NI " + std::to_string(v), fr::kNi, v);
  // The third letter of either format word turns to lower case, which is one bit of damage in a
  // word that must match exactly.
  out.push_back({"LOCFMT flipped", [](Bytes& b) { b[fr::kLocfmt + 2] ^= 0x20; }});
  // The word names the other byte order while the numbers stay as they are, so all counts,
  // pointers and addresses read swapped.
  out.push_back({"LOCFMT swapped", [o](Bytes& b) {
                   const char* w = o == ByteOrder::Little ? "BIG-IEEE" : "LTL-IEEE";
                   std::memcpy(b.data() + fr::kLocfmt, w, 8);
                 }});
  out.push_back({"old word, empty LOCFMT", [](Bytes& b) {
                   std::memcpy(b.data(), "NAIF/DAF", 8);
                   std::memset(b.data() + fr::kLocfmt, 0, 8);
                 }});
  out.push_back({"LOCIDW DAF/PCK", [](Bytes& b) { std::memcpy(b.data(), "DAF/PCK ", 8); }});
  out.push_back({"LOCIDW DAF/SPK", [](Bytes& b) { std::memcpy(b.data(), "DAF/SPK ", 8); }});
  // The two areas get different faults: 0xC0 cannot occur in UTF-8, while 'x' is good text that is
  // not NUL. Both refusals described by the reader are reached.
  out.push_back({"PRENUL byte", [](Bytes& b) { b[600] = 0xC0; }});
  out.push_back({"PSTNUL byte", [](Bytes& b) { b[1000] = 'x'; }});
  // Summary records: NEXT, PREV, NSUM.
  for (std::size_t r = 0; r < m.summary_records.size(); ++r) {
    const std::size_t off = m.summary_records[r];
    const std::string at = "summary record " + std::to_string(r) + " ";
    // Besides the odd values, off / 1024 + 1 is the record's own number, a chain of one that
    // points to itself, and the last value is the first record past the end.
    for (double v : {nan, inf, -1.0, 0.0, 1.0, 3.0, static_cast<double>(off / 1024 + 1), 1e300,
                     static_cast<double>(size / 1024 + 1)}) {
      f64_at(at + "NEXT " + std::to_string(v), off, v);
    }
    f64_at(at + "PREV NaN", off + 8, nan);
    const double nsum = tarsel::testing::get_f64(base, off + 16, o);
    // One more than the true count makes the reader decode bytes that no summary was written to,
    // 25 makes it use the whole record, and from 26 up the record is too short.
    for (double v : {nan, -1.0, 0.0, nsum + 1.0, 25.0, 26.0, 1e9, inf}) {
      f64_at(at + "NSUM " + std::to_string(v), off + 16, v);
    }
  }
  // Each summary: epochs, identifiers, type, addresses.
  for (std::size_t k = 0; k < m.summaries.size(); ++k) {
    const auto& s = m.summaries[k];
    const std::string at = "summary " + std::to_string(k) + " ";
    for (double v : {nan, inf, -inf, 1e300}) {
      f64_at(at + "start " + std::to_string(v), s.offset, v);
      f64_at(at + "end " + std::to_string(v), s.offset + 8, v);
    }
    // The offset is copied into the edit because `s` refers into the map, which is gone when the
    // edit runs.
    out.push_back({at + "epochs swapped", [off = s.offset, o](Bytes& b) {
                     const double a = tarsel::testing::get_f64(b, off, o), e = tarsel::testing::get_f64(b, off + 8, o);
                     tarsel::testing::put_f64(b, off, e, o);
                     tarsel::testing::put_f64(b, off + 8, a, o);
                   }});
    const std::size_t ints = s.offset + 16;
    // The type is the fourth integer of an SPK summary and the third of a PCK one, with the two
    // addresses right after it.
    const std::size_t type_at = ints + (m.pck ? 8 : 12);
    const std::size_t begin_at = ints + (m.pck ? 12 : 16);
    // The values include types that the synthetic kernels do use, so a segment may be read as
    // another supported type whose trailer and records mean something else.
    for (std::int32_t v : {2, 13, 3, 0, -1}) i32_at(at + "type " + std::to_string(v), type_at, v);
    i32_at(at + "target 0", ints, 0);
    i32_at(at + "center = target", ints + 4, tarsel::testing::get_i32(base, ints, o));
    const std::int32_t words = static_cast<std::int32_t>(size / 8);
    // The begin values leave the array empty (end + 1), reduce it to its last four words (end -
    // 3), shift it by one word either way, or stretch it back to the start of the file.
    for (std::int32_t v : {0, -1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                           s.end + 1, s.end - 3, s.begin + 1, s.begin - 1, 1}) {
      i32_at(at + "begin " + std::to_string(v), begin_at, v);
    }
    // The end values do the same from the other side. `words` is the last whole word of the file
    // and `words + 1` the first outside it, so both sides of the size limit are tried.
    for (std::int32_t v : {s.begin - 1, s.begin, s.begin + 2, s.end - 1, s.end + 7, words, words + 1,
                           std::numeric_limits<std::int32_t>::max(), -1}) {
      i32_at(at + "end " + std::to_string(v), begin_at + 4, v);
    }
    // The array's words: the trailer, the first record's head, the middle.
    if (s.begin >= 1 && s.end >= s.begin && static_cast<std::size_t>(s.end) * 8 <= size) {
      const std::size_t first = tarsel::testing::word_offset(static_cast<std::size_t>(s.begin));
      const std::size_t last = tarsel::testing::word_offset(static_cast<std::size_t>(s.end));
      // The loop counts back from the last word. The condition ends it at the first word of the
      // array, so an array of fewer than four words gets no patch in front of itself.
      for (std::size_t w = 0; w < 4 && last >= first + 8 * w; ++w) {
        for (double v : odd_doubles) {
          f64_at(at + "trailer word -" + std::to_string(w) + " = " + std::to_string(v), last - 8 * w, v);
        }
      }
      // In a type 2 array the first two words are MID and RADIUS of record 0; in other types they
      // are simply the first data.
      for (std::size_t w = 0; w < 2 && first + 8 * w <= last; ++w) {
        for (double v : {nan, 0.0, -1.0, 1e300, -1e300}) {
          f64_at(at + "head word " + std::to_string(w) + " = " + std::to_string(v), first + 8 * w, v);
        }
      }
      // Dividing by 16 halves the distance in words, and multiplying by 8 returns to a word
      // boundary. For 100 words the distance is 792 bytes, 792 / 16 = 49, so word 49 counted from
      // zero is patched whole.
      const std::size_t mid = first + 8 * ((last - first) / 16);
      for (double v : {nan, inf, 1e300}) f64_at(at + "middle word = " + std::to_string(v), mid, v);
    }
  }
  // Bytes flipped across the whole file, and whole records zeroed.
  std::mt19937 rng(20240611u);
  for (int i = 0; i < 120; ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
    const auto mask = static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(rng));
    out.push_back({"byte " + std::to_string(at) + " ^= " + std::to_string(mask), [at, mask](Bytes& b) { b[at] ^= mask; }});
  }
  // The loop starts at 1 and so leaves the file record alone; the names count records from 1, as
  // the reader's messages do. The last record may be short, hence the smaller of the two ends.
  for (std::size_t r = 1; r * 1024 < size; ++r) {
    out.push_back({"record " + std::to_string(r + 1) + " zeroed", [r](Bytes& b) {
                     std::fill(b.begin() + static_cast<std::ptrdiff_t>(r * 1024),
                               b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), (r + 1) * 1024)), 0);
                   }});
  }
  return out;
}

// Runs `body` in a child process so that a crash or a hang is reported
// against its damage rather than ending the test program; the child's alarm
// ends a hang. The child exits with 100 plus what the body returns.
struct ChildOutcome {
  // The raw status from waitpid(), to be read with its macros, or -1 when the child could not be
  // started or waited for. The text is filled only when the child did not end in the normal way.
  int status = 0;
  std::string stderr_text;
};

ChildOutcome run_in_child(const std::function<int()>& body, const std::string& log, unsigned limit_seconds) {
  // fork() copies text that is still buffered, and the child's exit would print it a second time,
  // so both streams are emptied first.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(limit_seconds);
    // The child's error output goes to the log, which is where a failing run leaves its
    // explanation. If the log cannot be opened the child still runs, with its errors on the
    // terminal.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
    // Codes below 100 stay free for programs and tools that end the child themselves, so they
    // cannot be taken for a result. std::exit does not destroy local objects, so the child does
    // not run the destructors of the parent's locals, such as its scratch directory.
    std::exit(100 + body());
  }
  ChildOutcome out;
  if (pid < 0 || ::waitpid(pid, &out.status, 0) != pid) {
    out.status = -1;
    return out;
  }
  // The log is read only when something went wrong, and at most 4000 characters are kept for the
  // failure message.
  if (!WIFEXITED(out.status) || WEXITSTATUS(out.status) < 100) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    out.stderr_text = text.str().substr(0, 4000);
  }
  return out;
}

std::string describe(const ChildOutcome& r) {
  // This has to come first, because the wait macros would read a meaning into -1 that it does not
  // have.
  if (r.status == -1) return "could not run the child";
  if (WIFSIGNALED(r.status)) {
    // The alarm is not handled in the child, so a child that runs too long dies of SIGALRM, and
    // that signal stands for a hang.
    return WTERMSIG(r.status) == SIGALRM ? "hung\n" + r.stderr_text
                                         : "killed by signal " + std::to_string(WTERMSIG(r.status)) + "\n" +
                                               r.stderr_text;
  }
  return "exit code " + std::to_string(WEXITSTATUS(r.status)) + "\n" + r.stderr_text;
}

// The default of 115 admits bits 1, 2, 4 and 8 of exercise_kernel(). Bit 16, the disagreement
// between the two ways of reading, lifts the code to at least 116 and counts as a failure. Callers
// whose body returns 0 on success pass 100.
bool normal_exit(const ChildOutcome& r, int max_code = 115) {
  return r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) >= 100 && WEXITSTATUS(r.status) <= max_code;
}

void run_damage_table(const Bytes& base, const std::string& label) {
  ScratchDir dir("damaged");
  const std::string path = (dir.path() / "damaged.bin").string();
  const std::string log = (dir.path() / "child.log").string();
  const std::string results = (dir.path() / "results.bin").string();
  // Generous: a load and its queries take milliseconds, more under sanitizers.
  constexpr unsigned kLimitSeconds = 120;
  // Each damage starts again from the undamaged image, so damages do not add up, and the same file
  // is overwritten each time.
  const auto exercise_damage = [&](const Damage& d) {
    Bytes b = base;
    d.apply(b);
    dir.write("damaged.bin", b);
    return exercise_kernel(path);
  };
  // The undamaged kernel loads.
  {
    // Without this run a kernel that fails as it stands would make all the damages count as
    // refused and hide that they tested nothing.
    dir.write("damaged.bin", base);
    const ChildOutcome ok = run_in_child([&] { return exercise_kernel(path); }, log, kLimitSeconds);
    ASSERT_TRUE(normal_exit(ok)) << describe(ok);
    const int code = WEXITSTATUS(ok.status) - 100;
    ASSERT_TRUE(code & 1) << label;
    ASSERT_FALSE(code & 16) << label << ": records read on first use answer otherwise than records kept in memory";
    // It must load as its own kind: bit 4 for a PCK and bit 2 for an SPK.
    ASSERT_TRUE(code & (map_kernel(base).pck ? 4 : 2)) << label;
  }
  // Damages run in batches, one child each; a batch that fails is run again
  // one damage to a child to name the damage.
  const std::vector<Damage> damages = damages_of(base);
  // The time limit applies to a child and so to a whole batch. A larger batch means fewer forks
  // but less time for each damage.
  constexpr std::size_t kBatch = 64;
  int loaded = 0, refused = 0;
  for (std::size_t first = 0; first < damages.size(); first += kBatch) {
    const std::size_t last = std::min(damages.size(), first + kBatch);
    const ChildOutcome batch = run_in_child(
        [&] {
          std::string codes;
          // An exit code can carry one result and the batch has up to 64, so the child writes one
          // byte per damage to a file.
          for (std::size_t i = first; i < last; ++i) codes.push_back(static_cast<char>(exercise_damage(damages[i])));
          // The stream is a temporary and is closed at the end of the statement, so the bytes are
          // in the file before the child exits.
          std::ofstream(results, std::ios::binary | std::ios::trunc) << codes;
          return 0;
        },
        log, kLimitSeconds);
    // The results file is read only after a normal exit. After a crash it would still hold the
    // codes of an earlier batch, or none.
    if (normal_exit(batch, 100)) {
      std::ifstream in(results, std::ios::binary);
      const std::string codes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(codes.size(), last - first);
      for (std::size_t i = first; i < last; ++i) {
        // Bits 2 and 4 mean that one of the loaders took the kernel. One that merely opens as a
        // DAF file counts as refused.
        const char c = codes[i - first];
        (c & 6 ? loaded : refused) += 1;
        EXPECT_FALSE(c & 16) << label << ": " << damages[i].name
                             << ": records read on first use answer otherwise than records kept in memory";
      }
      continue;
    }
    for (std::size_t i = first; i < last; ++i) {
      SCOPED_TRACE(label + ": " + damages[i].name);
      const ChildOutcome r = run_in_child([&] { return exercise_damage(damages[i]); }, log, kLimitSeconds);
      EXPECT_TRUE(normal_exit(r)) << describe(r);
    }
    // The batch failure is reported even when each damage passes by itself, since the fault may
    // then depend on several damages in one process.
    ADD_FAILURE() << label << ": damages " << first << ".." << last - 1 << " failed as a batch: " << describe(batch);
  }
  // The table reaches both outcomes.
  EXPECT_GT(loaded, 0) << label;
  // If nothing were refused, the damages would not be reaching the checks; if nothing loaded, the
  // queries on damaged data would not have run.
  EXPECT_GT(refused, 0) << label;
  std::printf("[          ] %s: %zu damages, %d loaded, %d refused\n", label.c_str(), damages.size(), loaded,
              refused);
}

// A synthetic SPK: type 2 and type 13 segments, one of an unsupported type,
// two summaries to a record so that the chain has several records.
Bytes synthetic_spk(ByteOrder order) {
  DafOptions o = tarsel::testing::spk_options(order);
  // Five segments at two per record give a chain of three records, so the NEXT damages have a
  // first, a middle and a last link to break.
  o.summaries_per_record = 2;
  DafWriter w(o);
  const double t0 = (60000.0 - 51544.5) * 86400.0, len = 8.0 * 86400.0;
  const auto line = [t0](double a, double b) {
    // The inner function is returned and used later by the array builder, so it holds a and b by
    // copy.
    return [=](double t) {
      const double s = (t - t0) / 1e6;
      return std::array<double, 3>{a + b * s, b - a * s, 0.5 * a + s * s};
    };
  };
  // Six records of 8 days and three of 16 both cover the 48 days of their summaries. The lengths
  // and degrees differ, so that one record size cannot fit all the type 2 segments by luck.
  w.add({t0, t0 + 6 * len, tarsel::testing::spk_ints(399, 3, 2),
         tarsel::testing::chebyshev_type2_array({t0, len, 6, 9}, line(4e3, 1e2)), "EARTH"});
  w.add({t0, t0 + 6 * len, tarsel::testing::spk_ints(3, 0, 2),
         tarsel::testing::chebyshev_type2_array({t0, 2 * len, 3, 13}, line(1.4e8, 3e7)), "EMB"});
  std::vector<double> epochs;
  std::vector<std::array<double, 6>> states;
  for (int i = 0; i < 130; ++i) {
    // The epochs are uneven but still ascend: the sine term changes a step of 3600 s by less than
    // 500 s, which leaves over 3100 s between neighbours.
    const double t = t0 + 3600.0 * i + 500.0 * std::sin(i);
    epochs.push_back(t);
    // The x coordinate grows by one unit per second and its velocity is 1.0, so the states agree
    // with their rates as a Hermite series needs.
    states.push_back({1e8 + t - t0, 2e7, -3e6, 1.0, 0.0, 0.0});
  }
  w.add({epochs.front(), epochs.back(), tarsel::testing::spk_ints(2000001, 10, 13),
         tarsel::testing::hermite_type13_array(epochs, states, 7), "CERES"});
  // The thirty equal words are no meaningful array. The type number is what matters: the undamaged
  // kernel has to load although this segment cannot be used.
  w.add({t0, t0 + len, tarsel::testing::spk_ints(499, 4, 3), std::vector<double>(30, 1.0), "MARS TYPE 3"});
  w.add({t0, t0 + 6 * len, tarsel::testing::spk_ints(10, 0, 2),
         tarsel::testing::chebyshev_type2_array({t0, 2 * len, 3, 6}, line(-5e5, 1e3)), "SUN"});
  return w.bytes();
}

Bytes synthetic_pck(ByteOrder order) {
  DafOptions o = tarsel::testing::pck_options(order);
  o.summaries_per_record = 2;
  DafWriter w(o);
  const double t0 = (58000.0 - 51544.5) * 86400.0, len = 8.0 * 86400.0;
  const auto angles = [t0](double t) {
    const double u = t - t0;
    // The third angle grows by about 50 rad in a record of 8 days while the second is constant, so
    // the coefficients differ widely in size.
    return std::array<double, 3>{1e-4 * std::sin(u / 2e5), 0.4, 2.0 + 7.292115e-5 * u};
  };
  w.add({t0, t0 + 4 * len, tarsel::testing::pck_ints(3000, 17, 2),
         tarsel::testing::chebyshev_type2_array({t0, len, 4, 10}, angles), "EARTH"});
  w.add({t0, t0 + 4 * len, tarsel::testing::pck_ints(31006, 1, 3), std::vector<double>(20, 1.0), "TYPE 3"});
  // This segment has the same pair as the first and lies inside its time span, from day 8 to day
  // 24 of 32. A query in that span finds two segments to choose from, and the two summary records
  // both hold part of one entry.
  w.add({t0 + len, t0 + 3 * len, tarsel::testing::pck_ints(3000, 17, 2),
         tarsel::testing::chebyshev_type2_array({t0 + len, len, 2, 33}, angles), "EARTH 33"});
  return w.bytes();
}

TEST(DamagedKernels, SyntheticSpkLittleEndian) { run_damage_table(synthetic_spk(ByteOrder::Little), "spk LE"); }
TEST(DamagedKernels, SyntheticSpkBigEndian) { run_damage_table(synthetic_spk(ByteOrder::Big), "spk BE"); }
TEST(DamagedKernels, SyntheticPck) { run_damage_table(synthetic_pck(ByteOrder::Little), "pck"); }

// Both loaders on a kernel cut after it was opened, at every record boundary
// past the file record and 100 bytes into each record: an I/O error, never a
// signal. Run in a child process, so that a bus error would be reported as
// one.
TEST(DamagedKernels, KernelsCutDuringTheLoadAreRefused) {
  ScratchDir dir("cut");
  const std::string log = (dir.path() / "child.log").string();
  const std::string text_file = (dir.path() / "error.txt").string();
  // The SPK loader both keeping its records and checking them for reading
  // on first use (read_on_use 0: every kernel).
  for (const auto& [pck, read_on_use] : {std::pair{false, SPKSet::kReadOnUseBytes}, std::pair{false, std::uint64_t{0}},
                                        std::pair{true, SPKSet::kReadOnUseBytes}}) {
    const Bytes whole = pck ? synthetic_pck(ByteOrder::Little) : synthetic_spk(ByteOrder::Big);
    // The last cut is one record before the end, and 100 bytes more is still short of the full
    // size, so each round does shorten the file.
    for (std::size_t cut = 1024; cut < whole.size(); cut += 1024) {
      for (std::size_t extra : {std::size_t{0}, std::size_t{100}}) {
        SCOPED_TRACE(testing::Message() << (pck ? "pck" : "spk") << (read_on_use == 0 ? " read on use" : "")
                                        << " cut at " << cut + extra);
        // The child of the round before has cut the file on disk, so it is written whole again
        // each time.
        const std::string path = dir.write(pck ? "k.bpc" : "k.bsp", whole);
        const ChildOutcome r = run_in_child(
            [&] {
              auto f = DafFile::open_path(path);
              // The order matters: the file is opened at full size and then cut, so the loader
              // works with a size that is no longer true. The code 9 becomes exit code 109, which
              // the check for exactly 100 reports as a failure of the setup.
              if (!f.ok() || ::truncate(path.c_str(), static_cast<off_t>(cut + extra)) != 0) return 9;
              const auto outcome = [](const auto& loaded) {
                return loaded.ok() ? std::string("<loaded>") : loaded.error().to_string();
              };
              const std::string text = pck ? outcome(BPCSet::load_file(std::move(f).value()))
                                           : outcome(SPKSet::load_file(std::move(f).value(), read_on_use));
              // The message is longer than an exit code can carry, so it goes back to the parent
              // through a file.
              std::ofstream(text_file, std::ios::trunc) << text;
              return 0;
            },
            log, 60);
        ASSERT_TRUE(normal_exit(r, 100)) << describe(r);
        std::ifstream in(text_file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string prefix =
            "IO Error: File shrank after it was opened (" + std::to_string(whole.size()) + " bytes): reading bytes ";
        // Only the start of the text is compared, which rfind() with position 0 does. The byte
        // range that follows depends on the cut and on the order in which the loader reads.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      }
    }
  }
}

// A real planetary kernel, when the source tree holds one.
TEST(DamagedKernels, RealKernelCopy) {
  const std::string root = tarsel::testing::source_root();
  const std::filesystem::path kernel = std::filesystem::path(root) / "tests/data/kernels/de430-2015-03-02.bsp";
  // A source tree without the kernel is no failure: the test is skipped and the synthetic tables
  // stand alone.
  if (root.empty() || !std::filesystem::exists(kernel)) GTEST_SKIP() << "no " << kernel << "; synthetic tables only";
  std::ifstream in(kernel, std::ios::binary);
  const Bytes base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The damage table computes lengths such as the size less 1024, which would wrap around for a
  // smaller file, and an unreadable file would give an empty image.
  ASSERT_GT(base.size(), 1024u);
  run_damage_table(base, "de430");
}

}}  // namespace
}  // namespace trelline
