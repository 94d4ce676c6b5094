// The line reader: the three line-end conventions alike, a "\r\n" split by
// the read buffer, line numbers.
#include "trelline/text/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"

namespace trelline::text {
namespace { namespace TARSEL_UNITY_ID {

std::vector<std::string> read_all(const std::string& path) {
  auto opened = LineReader::open(path);
  EXPECT_TRUE(opened.ok());
  if (!opened.ok()) return {};
  LineReader& reader = opened.value();
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    const auto more = reader.next(line);
    EXPECT_TRUE(more.ok()) << more.error().to_string();
    if (!more.ok() || !more.value()) break;
    lines.push_back(line);
    EXPECT_EQ(reader.line_number(), lines.size());
  }
  return lines;
}

TEST(LineReader, LineEnds) {
  using Lines = std::vector<std::string>;
  // The reader's buffer is 8 KiB: these put a line end at its last byte.
  const std::string edge(8191, 'a');
  const std::string longer(20000, 'b');
  const struct {
    const char* name;
    std::string text;
    Lines lines;
  } cases[] = {
      {"LF", "a\nb\n", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"CR", "a\rb\r", {"a", "b"}},
      {"no end on the last line", "a\rb", {"a", "b"}},
      {"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"empty lines LF", "a\n\nb", {"a", "", "b"}},
      {"empty lines CR", "a\r\rb", {"a", "", "b"}},
      {"empty lines CRLF", "a\r\n\r\nb", {"a", "", "b"}},
      {"LF then CR is two ends", "a\n\rb", {"a", "", "b"}},
      {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
      {"empty file", "", {}},
      {"one CR", "\r", {""}},
      {"one CRLF", "\r\n", {""}},
      {"CRLF split by the buffer", edge + "\r\nb\r\n", {edge, "b"}},
      {"CR at the end of the buffer", edge + "\rb", {edge, "b"}},
      {"CR at the end of the buffer, LF after", edge + "\r\n\nb", {edge, "", "b"}},
      {"a line longer than the buffer", longer + "\r" + longer + "\r\n", {longer, longer}},
  };
  tarsel::testing::ScratchDir dir("lines");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(dir.write_text("t.txt", c.text)), c.lines);
  }
}

TEST(LineReader, NotUtf8NamesTheLineItStopsAt) {
  tarsel::testing::ScratchDir dir("lines");
  auto opened = LineReader::open(dir.write_text("t.txt", "a\rb\xff\rc"));
  ASSERT_TRUE(opened.ok());
  std::string line;
  ASSERT_TRUE(opened.value().next(line).value());
  const auto bad = opened.value().next(line);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(opened.value().line_number(), 2u);
}

}}  // namespace
}  // namespace trelline::text
