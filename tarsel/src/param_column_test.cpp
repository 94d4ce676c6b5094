/*
 * Checks label parsing, column ordering and the conversion of engine rows, using the public
 * ParamColumn functions and hand-built C structs. The parsing and refusal tests run tables of
 * cases and compare whole error messages, so a change of wording in the implementation must be
 * matched here. The row tests build small arrays, pass them to list_from_c and compare the maps or
 * the error that comes back.
 */
#include "tarsel/param_column.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// Tail shared by each refused label's message; it must match the implementation's text character
// for character.
const std::string kExpected = "; expected A1/A2/A3, DT, AMRAT, or thrust[<segment>].<x|y|z>";

// Besides the plain tags, the table covers an optional plus, leading zeros (0012 is segment 12)
// and 4294967295, the largest segment that fits in 32 bits.
TEST(ParamColumn, ParsesLabelsExactly) {
  const std::vector<std::pair<std::string, ParamColumn>> cases = {
      {"A1", ParamColumn::marsden(0)},
      {"A2", ParamColumn::marsden(1)},
      {"A3", ParamColumn::marsden(2)},
      {"DT", ParamColumn::dt()},
      {"AMRAT", ParamColumn::amrat()},
      {"thrust[0].x", ParamColumn::thrust(0, 0)},
      {"thrust[+3].y", ParamColumn::thrust(3, 1)},
      {"thrust[0012].z", ParamColumn::thrust(12, 2)},
      {"thrust[4294967295].z", ParamColumn::thrust(4294967295u, 2)},
  };
  for (const auto& [label, expected] : cases) {
    const auto c = ParamColumn::parse(label);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(c.ok()) << label << ": " << c.error().fmt();
    EXPECT_EQ(c.value(), expected) << label;
  }
}

TEST(ParamColumn, RefusesOtherLabelsQuotingThem) {
  // Each label is paired with its quoted form as the message must show it. The nul is added
  // through std::string(1, '\0') because building a string from a plain literal would stop at it.
  // The last case holds two UTF-8 characters: the control character U+0085 is escaped, while the
  // printable one after it stays as is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"thrust[3].Y", "\"thrust[3].Y\""},
      {"thrust[-3].y", "\"thrust[-3].y\""},
      {"thrust[3]y", "\"thrust[3]y\""},
      {"thrust[].x", "\"thrust[].x\""},
      {"thrust[+].x", "\"thrust[+].x\""},
      {"thrust[3].xy", "\"thrust[3].xy\""},
      {"thrust[ 3].x", "\"thrust[ 3].x\""},
      {"a1", "\"a1\""},
      {"A4", "\"A4\""},
      {"", "\"\""},
      // A segment must fit the engine's 32-bit column.
      {"thrust[4294967296].x", "\"thrust[4294967296].x\""},
      {"thrust[18446744073709551616].x", "\"thrust[18446744073709551616].x\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\nnul" + std::string(1, '\0') + "\x1F\x7F", "\"tab\\there\\nnul\\0\\u{1f}\\u{7f}\""},
      {"\xC2\x85" "\xC3\xA9", "\"\\u{85}\xC3\xA9\""},
  };
  for (const auto& [label, shown] : cases) {
    const auto c = ParamColumn::parse(label);
    ASSERT_FALSE(c.ok()) << label;
    EXPECT_EQ(c.error().message, "unknown parameter-column tag " + shown + kExpected);
    EXPECT_EQ(c.error().code, -1);
  }
}

// The list is written in the expected order. A1 before A3 tests the index, and thrust(0, 2) before
// thrust(1, 0) shows that the segment outranks the axis.
TEST(ParamColumn, OrdersByKindThenPayload) {
  const std::vector<ParamColumn> sorted = {ParamColumn::marsden(0), ParamColumn::marsden(2), ParamColumn::dt(),
                                           ParamColumn::amrat(),     ParamColumn::thrust(0, 2),
                                           ParamColumn::thrust(1, 0)};
  // Comparing neighbours with a strict less-than also proves that no two of them are equivalent.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_LT(sorted[i], sorted[i + 1]) << i;
}

// Kinds are passed as plain numbers: 0 is Marsden, 1 is DT, 2 is AMRAT and 3 is thrust. Taking any
// number lets a test build kinds that the engine does not define.
TarselParamColumn c_column(std::uint32_t kind, std::uint32_t index, std::uint32_t segment, std::uint32_t axis) {
  return TarselParamColumn{kind, index, segment, axis};
}

TEST(ParamColumn, ListFromCKeepsTheLaterDuplicate) {
  const std::vector<TarselStateParamCross> state = {
      {c_column(0, 1, 0, 0), {1, 2, 3, 4, 5, 6}},
      {c_column(3, 0, 2, 1), {7, 7, 7, 7, 7, 7}},
      // The fields a kind does not read are ignored.
      {c_column(0, 1, 9, 9), {6, 5, 4, 3, 2, 1}},
      {c_column(1, 5, 5, 5), {0.5, 0, 0, 0, 0, 0}},
  };
  const std::vector<TarselParamPairCross> pairs = {
      {c_column(1, 0, 0, 0), c_column(0, 2, 0, 0), 1.5},
      {c_column(2, 0, 0, 0), c_column(3, 0, 1, 2), 2.5},
      // The same pair swapped replaces the first one.
      {c_column(0, 2, 0, 0), c_column(1, 0, 0, 0), -3.0},
  };
  const auto wide = ParamColumn::list_from_c(state.data(), state.size(), pairs.data(), pairs.size());
  ASSERT_TRUE(wide.ok()) << wide.error().fmt();
  ASSERT_TRUE(wide.value().has_value());
  // Four state rows shrink to three entries and three pairs to two. The pair of A3 and DT is keyed
  // with A3 first, the smaller column, and holds -3.0 from the swapped row.
  WideCrossCovariance expected;
  expected.state_param_cross[ParamColumn::marsden(1)] = {6, 5, 4, 3, 2, 1};
  expected.state_param_cross[ParamColumn::thrust(2, 1)] = {7, 7, 7, 7, 7, 7};
  expected.state_param_cross[ParamColumn::dt()] = {0.5, 0, 0, 0, 0, 0};
  expected.param_pair_cross[{ParamColumn::marsden(2), ParamColumn::dt()}] = -3.0;
  expected.param_pair_cross[{ParamColumn::amrat(), ParamColumn::thrust(1, 2)}] = 2.5;
  EXPECT_EQ(*wide.value(), expected);
}

TEST(ParamColumn, ListFromCWithoutRowsIsNone) {
  const TarselStateParamCross row{c_column(1, 0, 0, 0), {1, 1, 1, 1, 1, 1}};
  struct Case {
    const TarselStateParamCross* state;
    std::uint64_t state_count;
    const TarselParamPairCross* pairs;
    std::uint64_t pair_count;
  };
  // The second case has a valid pointer with a zero count; the third has null pointers with
  // nonzero counts, which must be treated as empty and not read.
  for (const Case& c : {Case{nullptr, 0, nullptr, 0}, Case{&row, 0, nullptr, 0}, Case{nullptr, 3, nullptr, 2}}) {
    const auto wide = ParamColumn::list_from_c(c.state, c.state_count, c.pairs, c.pair_count);
    ASSERT_TRUE(wide.ok());
    EXPECT_FALSE(wide.value().has_value());
  }
  // Pairs alone give a covariance with an empty state part.
  const TarselParamPairCross pair{c_column(1, 0, 0, 0), c_column(2, 0, 0, 0), 4.0};
  const auto only_pairs = ParamColumn::list_from_c(nullptr, 0, &pair, 1);
  ASSERT_TRUE(only_pairs.ok());
  ASSERT_TRUE(only_pairs.value().has_value());
  EXPECT_TRUE(only_pairs.value()->state_param_cross.empty());
  EXPECT_EQ(only_pairs.value()->param_pair_cross.size(), 1u);
}

TEST(ParamColumn, ListFromCRefusesCodesItDoesNotKnow) {
  // Index 3 and axis 3 are the first values past the allowed 0 to 2. Kind 0xFFFFFFFF is reported
  // as -1 because the message prints it as a signed 32-bit number.
  const std::vector<std::pair<TarselParamColumn, std::string>> cases = {
      {c_column(4, 0, 0, 0), "the engine returned an unknown parameter-column kind 4"},
      {c_column(0xFFFFFFFFu, 0, 0, 0), "the engine returned an unknown parameter-column kind -1"},
      {c_column(0, 3, 0, 0), "the engine returned parameter-column index 3 for kind 0"},
      {c_column(3, 0, 1, 3), "the engine returned parameter-column axis 3 for kind 3"},
  };
  for (const auto& [column, message] : cases) {
    const TarselStateParamCross good{c_column(1, 0, 0, 0), {1, 1, 1, 1, 1, 1}};
    // The good row comes first, so the refusal happens after one entry has been stored, and the
    // call must still return an error and not a partial result.
    const std::vector<TarselStateParamCross> state = {good, {column, {0, 0, 0, 0, 0, 0}}};
    const auto from_state = ParamColumn::list_from_c(state.data(), state.size(), nullptr, 0);
    ASSERT_FALSE(from_state.ok());
    EXPECT_EQ(from_state.error().fmt(), message + " (code -1)");
    // The bad column sits second in the pair, so the first one converts and the check on b has to
    // catch it.
    const TarselParamPairCross pair{c_column(1, 0, 0, 0), column, 1.0};
    const auto from_pair = ParamColumn::list_from_c(&good, 1, &pair, 1);
    ASSERT_FALSE(from_pair.ok());
    EXPECT_EQ(from_pair.error().message, message);
  }
}

}}  // namespace
}  // namespace tarsel
