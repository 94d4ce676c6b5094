// The CSV layer: quoting, line ends, byte-order mark, record positions,
// width checks, and round trips through files larger than the buffer.
#include "trelline/io/csv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace trelline::io {
namespace { namespace TARSEL_UNITY_ID {

// A file holding `bytes`, opened for reading; removed at the end.
class TempInput {
 public:
  explicit TempInput(const std::string& bytes) {
    path_ = testing::TempDir() + "csv_input_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    fd_ = ::open(path_.c_str(), O_RDONLY);
  }
  ~TempInput() {
    ::close(fd_);
    std::remove(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  int fd_ = -1;
};

using Records = std::vector<std::vector<std::string>>;

struct ReadAll {
  Records records;
  std::vector<CsvPosition> positions;
  std::optional<CsvError> error;
};

ReadAll read_all(const std::string& bytes, std::size_t buffer_bytes = CsvReader::kDefaultBufferBytes) {
  TempInput in(bytes);
  CsvReader reader(in.fd(), buffer_bytes);
  CsvRecord rec;
  ReadAll out;
  for (;;) {
    auto r = reader.next(rec);
    if (!r.ok()) {
      out.error = r.error();
      return out;
    }
    if (!r.value()) return out;
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < rec.size(); ++i) cells.emplace_back(rec[i]);
    out.records.push_back(cells);
    out.positions.push_back(rec.position());
  }
}

TEST(CsvReading, DialectCases) {
  struct Case {
    const char* name;
    std::string bytes;
    Records expected;
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"CR alone", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"empty lines skipped", "\n\na,b\n\r\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBForbit_id,b\n1,2\n", {{"orbit_id", "b"}, {"1", "2"}}},
      {"mark only at the start", "a,b\n\xEF\xBB\xBF,2\n", {{"a", "b"}, {"\xEF\xBB\xBF", "2"}}},
      {"empty cells", "a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},
      {"quoted comma, quote, line breaks",
       "id,x\n\"a,b\",\"say \"\"hi\"\"\"\n\"l1\nl2\r\nl3\",1\n",
       {{"id", "x"}, {"a,b", "say \"hi\""}, {"l1\nl2\r\nl3", "1"}}},
      {"spaces kept", " a , b \n 1,2 \n", {{" a ", " b "}, {" 1", "2 "}}},
      {"quoted empty cell is a record", "a\n\"\"\n", {{"a"}, {""}}},
      {"non-ASCII text", "id\nἈστήρ\n", {{"id"}, {"Ἀστήρ"}}},
  };
  for (const auto& c : cases) {
    const ReadAll got = read_all(c.bytes);
    ASSERT_FALSE(got.error.has_value()) << c.name << ": " << got.error->debug_string();
    EXPECT_EQ(got.records, c.expected) << c.name;
  }
}

TEST(CsvReading, PositionsCountRecordsLinesAndBytes) {
  // Record 2 spans lines 3-4; record 3 starts on line 6 after an empty line.
  const std::string bytes = "a,b\n\n\"x\ny\",1\n\nz,2\n";
  const ReadAll got = read_all(bytes);
  ASSERT_FALSE(got.error.has_value());
  ASSERT_EQ(got.positions.size(), 3u);
  EXPECT_EQ(got.positions[0], (CsvPosition{0, 1, 1}));
  EXPECT_EQ(got.positions[1], (CsvPosition{5, 3, 2}));
  EXPECT_EQ(got.positions[2], (CsvPosition{14, 6, 3}));
  EXPECT_EQ(bytes.substr(14, 3), "z,2");
}

TEST(CsvReading, FailuresNameTheirRecord) {
  {
    const ReadAll got = read_all("a,b\n1,2\n3\n");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), CsvError::Kind::UnequalLengths);
    EXPECT_EQ(got.error->position(), (CsvPosition{8, 3, 3}));
    EXPECT_EQ(got.error->debug_string(),
              "UnequalLengths { pos: Some(Position { byte: 8, line: 3, record: 3 }), field: None, message: \"found "
              "record with 1 fields, but the previous record has 2 fields\" }");
  }
  {
    const ReadAll got = read_all("a,b\n1,2,3\n");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), CsvError::Kind::UnequalLengths);
  }
  {
    const ReadAll got = read_all("a,b\n1,\xff\n");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), CsvError::Kind::Utf8);
    EXPECT_EQ(got.error->position()->record, 2u);
  }
  EXPECT_TRUE(read_all("").records.empty());
  EXPECT_TRUE(read_all("\n\r\n\r").records.empty());
}

// Writing then reading gives back every cell, across many buffer refills;
// a cell longer than the buffer and quoted cells straddling the buffer's end
// included.
TEST(CsvRoundTrip, RandomCellsThroughAFile) {
  std::mt19937_64 rng(5205);
  const std::string alphabet = "ab,\"\r\n 1.e-_Ἀ";
  Records records;
  records.push_back({"h1", "h2", "h3"});
  for (int r = 0; r < 3000; ++r) {
    std::vector<std::string> rec;
    for (int c = 0; c < 3; ++c) {
      std::string cell;
      const std::size_t n = rng() % 12;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t pick = rng() % (alphabet.size() - 2);
        // The multi-byte letter is taken whole.
        if (alphabet[pick] == '\xE1') {
          cell += "Ἀ";
        } else if ((alphabet[pick] & 0x80) == 0) {
          cell += alphabet[pick];
        }
      }
      rec.push_back(cell);
    }
    records.push_back(rec);
  }
  records.push_back({std::string(20000, 'q'), "\"" + std::string(9000, ',') + "\"", "end"});
  const std::string path = testing::TempDir() + "csv_roundtrip_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  CsvWriter w(fd);
  for (const auto& rec : records) {
    for (const auto& cell : rec) w.text(cell);
    ASSERT_TRUE(w.end_record().ok());
  }
  ASSERT_TRUE(w.flush().ok());
  ::close(fd);
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string bytes;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  std::remove(path.c_str());
  // Rows made only of empty cells would be one empty cell each... they still
  // hold two commas, so no written line is empty.
  const ReadAll got = read_all(bytes);
  ASSERT_FALSE(got.error.has_value()) << got.error->debug_string();
  EXPECT_EQ(got.records, records);
}

// Every cell, position and failure is the same whatever the buffer's size:
// fields, quoted line breaks, CRLF pairs, the byte-order mark and bad bytes
// straddle the buffer's end at every offset.
TEST(CsvReading, BufferSizeChangesNothing) {
  std::mt19937_64 rng(9120);
  const std::string pieces[] = {"a", "12345678", "1.2345678901234567e-10", "", ",", "\n", "\r\n", "\r",
                                "\"q,\"\"\r\nx\"", "\"\"", "Ἀ", " "};
  std::string body = "\xEF\xBB\xBF";
  for (int k = 0; k < 4000; ++k) body += pieces[rng() % std::size(pieces)];
  const std::size_t sizes[] = {1, 4, 5, 7, 8, 9, 13, 64, 1000};
  // The records differ in width, so the text is read as records of one cell
  // by making every comma a plain letter; a second pass keeps the commas and
  // must fail at the same record for every size.
  std::string one_column = body;
  for (char& c : one_column) {
    if (c == ',') c = 'c';
  }
  for (const std::string* bytes : {&one_column, &body}) {
    const ReadAll expected = read_all(*bytes);
    ASSERT_FALSE(expected.records.empty());
    for (std::size_t size : sizes) {
      const ReadAll got = read_all(*bytes, size);
      EXPECT_EQ(got.records, expected.records) << size;
      EXPECT_EQ(got.positions, expected.positions) << size;
      EXPECT_EQ(got.error, expected.error) << size;
    }
  }
  EXPECT_TRUE(read_all(body).error.has_value());
  // A byte that is not UTF-8 at every offset of a long cell, quoted or not.
  for (std::size_t k = 0; k < 20; ++k) {
    for (const char* quote : {"", "\""}) {
      const std::string bytes =
          std::string("h1,h2\n") + quote + std::string(k, 'x') + "\xC3" + quote + ",2\n";
      for (std::size_t size : {std::size_t{5}, CsvReader::kDefaultBufferBytes}) {
        const ReadAll got = read_all(bytes, size);
        ASSERT_TRUE(got.error.has_value()) << k;
        EXPECT_EQ(got.error->kind(), CsvError::Kind::Utf8) << k;
        EXPECT_EQ(got.error->position(), (CsvPosition{6, 2, 2})) << k;
      }
    }
  }
}

// The field scan finds the first separator or line end at every offset of
// a word, and nothing in a cell of other bytes, high bytes included.
TEST(CsvReading, SeparatorsAtEveryOffset) {
  for (std::size_t k = 0; k < 40; ++k) {
    for (const char* end : {",", "\n", "\r", "\r\n"}) {
      const std::string cell = std::string(k, '-') + std::string(k % 3, '.') + (k % 2 ? "Ἀ" : "+");
      const bool comma = std::string(end) == ",";
      const std::string bytes = comma ? "h," + cell + ",z\n" + cell + ",1,\n" : "h," + cell + end + "z,0\n" + cell + ",1\n";
      const ReadAll got = read_all(bytes);
      ASSERT_FALSE(got.error.has_value()) << k << ": " << got.error->debug_string();
      ASSERT_EQ(got.records.size(), comma ? 2u : 3u) << k;
      if (comma) {
        EXPECT_EQ(got.records[0], (std::vector<std::string>{"h", cell, "z"})) << k;
        EXPECT_EQ(got.records[1], (std::vector<std::string>{cell, "1", ""})) << k;
      } else {
        EXPECT_EQ(got.records[0], (std::vector<std::string>{"h", cell})) << k;
        EXPECT_EQ(got.records[1], (std::vector<std::string>{"z", "0"})) << k;
        EXPECT_EQ(got.records[2], (std::vector<std::string>{cell, "1"})) << k;
      }
    }
  }
}

TEST(CsvWriting, QuotesOnlyWhenNeededAndRefusesUnequalRecords) {
  EXPECT_FALSE(csv_needs_quotes("2024 AB"));
  EXPECT_FALSE(csv_needs_quotes(""));
  std::string out;
  append_csv_cell(out, "a\"b,c");
  EXPECT_EQ(out, "\"a\"\"b,c\"");
  const std::string path = testing::TempDir() + "csv_unequal_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CsvWriter w(fd);
  w.text("a");
  w.text("b");
  ASSERT_TRUE(w.end_record().ok());
  w.text("1");
  const auto bad = w.end_record();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), CsvError::Kind::UnequalLengths);
  EXPECT_EQ(bad.error().position(), (CsvPosition{4, 2, 2}));
  ASSERT_TRUE(w.flush().ok());
  ::close(fd);
  const ReadAll got = [&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes(64, '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    EXPECT_EQ(bytes, "a,b\n");  // the refused record left nothing behind
    return read_all(bytes);
  }();
  std::remove(path.c_str());
  EXPECT_EQ(got.records, (Records{{"a", "b"}}));
}

// The writer counts the line breaks inside quoted cells as lines of the file:
// a refused record names the line it would have started on, across flushes.
TEST(CsvWriting, RefusedRecordNamesItsLineAfterQuotedLineBreaks) {
  const std::string path = testing::TempDir() + "csv_lines_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  CsvWriter w(fd);
  w.text("h1");
  w.text("h2");
  ASSERT_TRUE(w.end_record().ok());
  std::uint64_t bytes = 6, lines = 1;
  // Enough records to pass the buffer's size several times.
  for (int k = 0; k < 20000; ++k) {
    const std::string cell = k % 3 == 0 ? "x\ny\r\nz" : k % 3 == 1 ? "plain" : "\n";
    w.text(cell);
    w.text(std::to_string(k));
    ASSERT_TRUE(w.end_record().ok());
    const bool quoted = k % 3 != 1;
    bytes += cell.size() + (quoted ? 2 : 0) + 1 + std::to_string(k).size() + 1;
    lines += 1 + (k % 3 == 0 ? 2 : k % 3 == 2 ? 1 : 0);
  }
  w.text("alone");
  const auto bad = w.end_record();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().position(), (CsvPosition{bytes, lines + 1, 20002}));
  ASSERT_TRUE(w.flush().ok());
  ::close(fd);
  std::remove(path.c_str());
}

}}  // namespace
}  // namespace trelline::io
