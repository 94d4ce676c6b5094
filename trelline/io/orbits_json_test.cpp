// Orbit JSON files: bit-identical round trips of rows, the exact layout, the
// faults of a bad file with their places, the batch reader and writer with
// their unit conversion, and writes that are refused or fail without leaving
// half a file.
#include "trelline/io/orbits_json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testsupport/scratch_files.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/io/element_domain_fixture_test.hpp"

namespace trelline::io {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;
using json::OrbitRow;

// Both constants stand for values the JSON format refuses. kInf also gives std::nextafter its
// direction when the edge cases are drawn.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using tarsel::testing::scratch_root;
using tarsel::testing::slurp;
using tarsel::testing::spit;
using tarsel::testing::temp_path;

// Counts the direct entries of one directory without descending into it. The failure tests expect
// 1 after a refused or failed write: the target file itself, and no temporary beside it.
std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Compares the 64-bit patterns, because == would take -0.0 for 0.0 and would call a NaN unequal to
// itself.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Rows compared with their numbers bit for bit (so -0.0 differs from 0.0).
::testing::AssertionResult same_row(const OrbitRow& a, const OrbitRow& b) {
  // Flattens a row into one list so that a single loop can compare it. Index 0 is the epoch, 1 to
  // 3 are a1 to a3, 4 to 8 the ng_ values, 9 to 14 the elements, and covariance[i][j] sits at 15 +
  // 6i + j. A failure at "number 22" is therefore covariance[1][1].
  auto numbers = [](const OrbitRow& r) {
    std::vector<double> v{r.epoch_mjd_tdb, r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k};
    v.insert(v.end(), r.elements.begin(), r.elements.end());
    if (r.covariance) {
      for (const auto& row : *r.covariance) v.insert(v.end(), row.begin(), row.end());
    }
    return v;
  };
  if (a.orbit_id != b.orbit_id) return ::testing::AssertionFailure() << "orbit_id";
  if (a.object_id != b.object_id) return ::testing::AssertionFailure() << "object_id of " << a.orbit_id;
  if (a.representation != b.representation || a.frame != b.frame || a.origin != b.origin) {
    return ::testing::AssertionFailure() << "names or origin of " << a.orbit_id;
  }
  // Must come before the loop below, which takes its length from x alone. With a covariance on one
  // side only, the lists hold 51 and 15 numbers, and the loop would read past the end of y.
  if (a.covariance.has_value() != b.covariance.has_value()) return ::testing::AssertionFailure() << "covariance";
  const auto x = numbers(a), y = numbers(b);
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!same_bits(x[k], y[k])) {
      return ::testing::AssertionFailure() << "number " << k << ": " << x[k] << " vs " << y[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// Finite doubles of every kind: random bit patterns, subnormals, signed
// zeros, integers near 2^53, the neighbours of the 1e-5 and 1e16 switches.
double awkward(std::mt19937_64& rng) {
  // The order of draws is part of the data: adding or removing one rng() call changes all later
  // values of a seeded test.
  switch (rng() % 6) {
    case 0: {
      // About one pattern in 2048 has all exponent bits set and is an infinity or a NaN. The
      // writer refuses those, so a finite number takes their place.
      double v = std::bit_cast<double>(rng());
      return std::isfinite(v) ? v : 1.5;
    }
    // The shift clears the sign bit and the 11 exponent bits and leaves a 52-bit fraction, so the
    // value is a multiple of 2^-1074 that is positive, or zero if the fraction is zero.
    case 1: return std::bit_cast<double>(rng() >> 12);  // subnormal
    // Gives 2^53 - 4 to 2^53 with either sign. Up to 2^53 a double holds each integer exactly, so
    // the cast does not round.
    case 2: return (rng() % 2 ? -1.0 : 1.0) * static_cast<double>((std::uint64_t{1} << 53) - rng() % 5);
    case 3: {
      const double edges[] = {0.0, -0.0, 1e-5, 1e16, 1e-4, 5e-324, 1.7976931348623157e308, 60000.5};
      const double e = edges[rng() % 8];
      // The neighbour is computed whether or not it is used. Above 1.7976931348623157e308 it is
      // infinite, and then the edge itself is returned.
      const double next = std::nextafter(e, rng() % 2 ? kInf : -kInf);
      return rng() % 2 && std::isfinite(next) ? next : e;
    }
    // Shifting by 11 leaves a 53-bit integer, which fits a double exactly. Scaling by 2^-53 puts
    // it in [0, 1), and up to 39 further halvings spread the results over small magnitudes.
    case 4: return std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 40));
    // Scales a 53-bit integer by 2^-30 to 2^29, so values reach just under 2^82 and fall on both
    // sides of the 1e16 switch.
    default: return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 60) - 30);
  }
}

// Identifiers holding what JSON must escape and what it must not.
std::string awkward_id(std::mt19937_64& rng) {
  // The NUL is built with a count because the literal "\0" would convert to an empty string. The
  // multi-byte letters and \x7f stand among the control characters to show where escaping must
  // stop.
  const std::string parts[] = {"a", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "/",
                               "Ἀ", "é", " ", "2024 AB", "\b", "\f", "\r"};
  std::string s;
  // Zero to six parts, so an empty identifier is among the cases.
  const std::size_t n = rng() % 7;
  for (std::size_t k = 0; k < n; ++k) s += parts[rng() % std::size(parts)];
  return s;
}

// Fills each field of a row with values the row writer accepts, though not always ones that make
// sense as an orbit: elements may lie outside their domain. Only the row tests can use such rows,
// since the batch reader checks origins and elements as well.
OrbitRow random_row(std::mt19937_64& rng) {
  OrbitRow r;
  r.orbit_id = awkward_id(rng);
  if (rng() % 2) r.object_id = awkward_id(rng);
  r.epoch_mjd_tdb = awkward(rng);
  for (double& e : r.elements) e = awkward(rng);
  // The cast takes 0 to 3 as the four representations, so each of these enumerator values must
  // have a JSON name.
  r.representation = std::string(json::json_representation_name(static_cast<Representation>(rng() % 4)));
  r.frame = rng() % 2 ? "icrf" : "ecliptic_j2000";
  // At row level the origin is just a 32-bit integer. 12345 passes here, while the batch reader
  // refuses it as an unknown NAIF ID.
  const std::int32_t origins[] = {0, 10, 301, 399, 2000433, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(), -1, 12345};
  r.origin = origins[rng() % std::size(origins)];
  // Two rows in three get a covariance. Its 36 entries are drawn separately, so the matrix is not
  // symmetric and swapped rows and columns would show up in the comparison.
  if (rng() % 3) {
    Matrix6 m{};
    for (auto& row : m) {
      for (double& v : row) v = awkward(rng);
    }
    r.covariance = m;
  }
  for (double* v : {&r.a1, &r.a2, &r.a3, &r.ng_alpha, &r.ng_r0, &r.ng_m, &r.ng_n, &r.ng_k}) *v = awkward(rng);
  return r;
}

// A valid row object with one key's text replaced (or a key added at the
// end when `key` is new): {"orbit_id": "o", ...}.
std::string row_text(const std::string& key = "", const std::string& value = "") {
  // A vector of pairs keeps the keys in this order, so the text and the columns the tests expect
  // are fixed. Values go in verbatim: a string needs its own quotes, and text that is not JSON,
  // such as NaN, can be planted on purpose.
  std::vector<std::pair<std::string, std::string>> kv = {
      {"orbit_id", "\"o\""},         {"epoch_mjd_tdb", "60000.5"}, {"elements", "[1,2,3,4,5,6]"},
      {"representation", "\"cartesian\""}, {"frame", "\"icrf\""}, {"origin", "10"}};
  bool replaced = false;
  for (auto& [k, v] : kv) {
    if (k == key) {
      v = value;
      replaced = true;
    }
  }
  // With no key given, the row stays as it is. row_text("a1", "null") matches no listed key, so
  // the object ends in "origin":10,"a1":null}.
  if (!key.empty() && !replaced) kv.emplace_back(key, value);
  std::string s = "{";
  for (std::size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) s += ",";
    s += "\"" + kv[i].first + "\":" + kv[i].second;
  }
  return s + "}";
}

// --- rows ----------------------------------------------------------------------

TEST(OrbitJsonRows, WrittenThenReadAreBitIdentical) {
  // A fixed seed gives the same 3000 rows on each run, so a failing row number can be looked up
  // again.
  std::mt19937_64 rng(4403);
  std::vector<OrbitRow> rows;
  for (int k = 0; k < 3000; ++k) rows.push_back(random_row(rng));
  const std::string path = temp_path("rows.json");
  ASSERT_TRUE(json::write_orbit_rows(path, rows).ok());
  const auto back = json::read_orbit_rows(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The loop below indexes both lists by the rows written, so a differing count has to stop the
  // test here.
  ASSERT_EQ(back.value().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(same_row(back.value()[i], rows[i])) << "row " << i;
  // The text in memory is the file's text.
  std::string text;
  json::append_orbit_rows(text, rows);
  EXPECT_EQ(slurp(path), text);
}

// Compares the whole text of two rows with a literal built by hand, so a change in key order,
// indentation, number form or escaping fails here even if the reader would still accept the
// result.
TEST(OrbitJsonRows, LayoutIsTwoBlanksPerLevelWithoutFinalLineFeed) {
  OrbitRow a;
  a.orbit_id = "a\"\\\n\x01Ἀ";
  a.epoch_mjd_tdb = 60000.0;
  // Picks numbers around the changes of notation: 1e-5 is still written as 0.00001, while 1e-6 and
  // 1e16 take an exponent. -0.0 must keep its sign and 5e-324 its shortest digits.
  a.elements = {1.0, 1e-5, 1e-6, 1e16, -0.0, 5e-324};
  a.representation = "CARTESIAN";  // written in the writer's spelling
  // A second accepted name for the same frame. The expected text below has "ecliptic_j2000".
  a.frame = "ecliptic";
  // The smallest int32, formed by subtraction because the literal 2147483648 does not fit in an
  // int.
  a.origin = -2147483647 - 1;
  a.a1 = 1e-8;
  a.ng_alpha = 1.0;
  OrbitRow b = a;
  b.orbit_id = "b";
  b.object_id = "2024 AB";
  b.frame = "icrf";
  b.origin = 10;
  Matrix6 m{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Each entry spells its own place: m[2][3] is 23.5. A transposed or shifted matrix would not
    // match the expected text.
    for (std::size_t j = 0; j < 6; ++j) m[i][j] = static_cast<double>(10 * i + j) + 0.5;
  }
  b.covariance = m;
  const std::vector<OrbitRow> rows{a, b};
  std::string text;
  json::append_orbit_rows(text, rows);
  // Builds the same 36 numbers as text, with a comma after each entry and each row but the last.
  std::string cov;
  for (std::size_t i = 0; i < 6; ++i) {
    cov += "      [\n";
    for (std::size_t j = 0; j < 6; ++j) {
      cov += "        " + std::to_string(10 * i + j) + ".5" + (j < 5 ? ",\n" : "\n");
    }
    cov += i < 5 ? "      ],\n" : "      ]\n";
  }
  const std::string elements =
      "    \"elements\": [\n      1.0,\n      0.00001,\n      1e-6,\n      1e16,\n      -0.0,\n      5e-324\n    ],\n";
  // Shared by both rows, since b is a copy of a. Zero coefficients are written out as 0.0 and not
  // left out.
  const std::string tail =
      "    \"a1\": 1e-8,\n    \"a2\": 0.0,\n    \"a3\": 0.0,\n    \"ng_alpha\": 1.0,\n    \"ng_r0\": 0.0,\n"
      "    \"ng_m\": 0.0,\n    \"ng_n\": 0.0,\n    \"ng_k\": 0.0\n";
  // The first row has "object_id": null but no covariance key at all: a missing object_id is
  // written as null, a missing covariance is omitted.
  const std::string expected =
      "[\n  {\n    \"orbit_id\": \"a\\\"\\\\\\n\\u0001Ἀ\",\n    \"object_id\": null,\n    \"epoch_mjd_tdb\": 60000.0,\n" +
      elements +
      "    \"representation\": \"cartesian\",\n    \"frame\": \"ecliptic_j2000\",\n    \"origin\": -2147483648,\n" +
      tail + "  },\n  {\n    \"orbit_id\": \"b\",\n    \"object_id\": \"2024 AB\",\n    \"epoch_mjd_tdb\": 60000.0,\n" +
      elements + "    \"representation\": \"cartesian\",\n    \"frame\": \"icrf\",\n    \"origin\": 10,\n" +
      "    \"covariance\": [\n" + cov + "    ],\n" + tail + "  }\n]";
  EXPECT_EQ(text, expected);

  // No rows give a bare "[]", without the line break that follows the bracket in a filled array.
  std::string empty;
  json::append_orbit_rows(empty, {});
  EXPECT_EQ(empty, "[]");
  const std::string path = temp_path("empty.json");
  // The old content is longer than the two bytes that replace it, so a remainder would show if the
  // file were overwritten in place without being cut.
  spit(path, "old content");
  ASSERT_TRUE(json::write_orbit_rows(path, {}).ok());
  EXPECT_EQ(slurp(path), "[]");
  const auto back = json::read_orbit_rows(path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value().empty());
}

// What a reader accepts besides the writer's own form.
TEST(OrbitJsonRows, AcceptedForms) {
  const std::string base = row_text();
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const OrbitRow&)> check;
  };
  // Each text is one row, as an object or as an array of values in field order. The checks run on
  // the row from from_json, and the loop below then demands the same row from the array reader.
  const std::vector<Case> cases = {
      {"defaults", base,
       [](const OrbitRow& r) {
         EXPECT_FALSE(r.object_id);
         EXPECT_FALSE(r.covariance);
         for (double v : {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k}) {
           EXPECT_TRUE(same_bits(v, 0.0));
         }
         EXPECT_EQ(r.origin, 10);
         EXPECT_TRUE(same_bits(r.elements[5], 6.0));
       }},
      {"null object_id and covariance", row_text("object_id", "null").insert(1, "\"covariance\":null,"),
       [](const OrbitRow& r) {
         // Both keys are present with null here and absent in the case above. The result has to be
         // the same.
         EXPECT_FALSE(r.object_id);
         EXPECT_FALSE(r.covariance);
       }},
      {"names in any letter case",
       row_text("representation", "\"KepLerian\"").replace(row_text().find("\"icrf\""), 6, "\"ECLIPTIC_J2000\""),
       [](const OrbitRow& r) {
         // The row keeps the file's spelling, and only the two lookup functions ignore letter
         // case. In the text above, the position of "icrf" is taken from the unchanged row, which
         // works because "KepLerian" has as many letters as "cartesian".
         EXPECT_EQ(r.representation, "KepLerian");
         EXPECT_EQ(r.frame, "ECLIPTIC_J2000");
         EXPECT_EQ(json::representation_from_json_name(r.representation), Representation::Keplerian);
         EXPECT_EQ(json::frame_from_json_name(r.frame), Frame::EclipticJ2000);
       }},
      {"unknown keys skipped with nested values", row_text("time_scale", "{\"a\":[1,{\"b\":[null,true]}],\"c\":\"d\"}"),
       [](const OrbitRow& r) { EXPECT_EQ(r.orbit_id, "o"); }},
      {"integers for numbers", row_text("epoch_mjd_tdb", "9007199254740993"),
       // Rounded to nearest even, as the decimal text would be.
       [](const OrbitRow& r) { EXPECT_TRUE(same_bits(r.epoch_mjd_tdb, 9007199254740992.0)); }},
      {"negative zero as an integer", row_text("epoch_mjd_tdb", "-0"),
       [](const OrbitRow& r) { EXPECT_TRUE(same_bits(r.epoch_mjd_tdb, -0.0)); }},
      {"exponents and tiny values", row_text("elements", "[1E2,-2.5e-3,4.9e-324,1e-400,0.1,17976931348623157e292]"),
       [](const OrbitRow& r) {
         // 4.9e-324 rounds to the smallest subnormal and 1e-400 underflows quietly to 0.0, whereas
         // a number too large for a double is a fault. The last element writes the largest double
         // as an integer with an exponent: 17976931348623157e292.
         EXPECT_TRUE(same_bits(r.elements[0], 100.0));
         EXPECT_TRUE(same_bits(r.elements[1], -0.0025));
         EXPECT_TRUE(same_bits(r.elements[2], 5e-324));
         EXPECT_TRUE(same_bits(r.elements[3], 0.0));
         EXPECT_TRUE(same_bits(r.elements[4], 0.1));
         EXPECT_TRUE(same_bits(r.elements[5], 1.7976931348623157e308));
       }},
      {"origin at the int32 limits", row_text("origin", "-2147483648"),
       [](const OrbitRow& r) { EXPECT_EQ(r.origin, std::numeric_limits<std::int32_t>::min()); }},
      {"all five ng_ keys", row_text("ng_alpha", "1").insert(1, "\"ng_r0\":2,\"ng_m\":3,\"ng_n\":4,\"ng_k\":5,"),
       [](const OrbitRow& r) {
         // The five ng_ keys may come in any order and be split around other keys, as long as none
         // is missing.
         EXPECT_EQ(r.ng_alpha, 1.0);
         EXPECT_EQ(r.ng_k, 5.0);
       }},
      {"a row as an array of seven values", R"(["o",null,1,[1,2,3,4,5,6],"cometary","icrf",0])",
       [](const OrbitRow& r) {
         // Seven is the shortest array accepted: orbit_id, object_id, epoch, elements,
         // representation, frame, origin. The covariance and the coefficients after it take their
         // defaults.
         EXPECT_EQ(r.representation, "cometary");
         EXPECT_EQ(r.origin, 0);
         EXPECT_FALSE(r.covariance);
         EXPECT_EQ(r.a1, 0.0);
       }},
      {"a row as an array of sixteen values",
       R"(["o","p",1,[1,2,3,4,5,6],"spherical","ecliptic",301,null,1,2,3,4,5,6,7,8])",
       [](const OrbitRow& r) {
         // After the origin come the covariance, here null, then a1 to a3 and the five ng_ values.
         // The last number, 8, must therefore land in ng_k.
         EXPECT_EQ(r.object_id, "p");
         EXPECT_EQ(r.frame, "ecliptic");
         EXPECT_EQ(r.a1, 1.0);
         EXPECT_EQ(r.ng_k, 8.0);
       }},
      {"unicode escapes", row_text("orbit_id", R"("\u00e9\ud83d\ude00\u0000x")"),
       [](const OrbitRow& r) { EXPECT_EQ(r.orbit_id, std::string("é😀\0x", 8)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = OrbitRow::from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    c.check(r.value());
    // The same row inside a file, surrounded by white space.
    const auto rows = json::parse_orbit_rows(" \t\r\n[" + c.text + "]\n ");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows.value().size(), 1u);
    // Equality of whole rows, so both entry points must agree on fields that the case's own check
    // does not look at.
    EXPECT_EQ(rows.value()[0], r.value());
  }
}

// " at line L column C" for the last character of the first occurrence of
// `anchor` in `text`, counted independently of the reader.
std::string place(const std::string& text, const std::string& anchor) {
  // The first occurrence counts, so an anchor must be long enough to miss earlier matches. Many
  // faults are told apart only by such context.
  const std::size_t at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  const std::size_t last = at + anchor.size() - 1;
  const std::size_t newline = text.rfind('\n', last);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + last, '\n'));
  const std::size_t column = newline == std::string::npos ? last + 1 : last - newline;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Every fault ends the read with its description and the line and column of
// the character at fault (the last character of the offending value, the
// closing brace of a row that lacks a key).
TEST(OrbitJsonRows, FaultsNameTheirPlace) {
  const std::string good = row_text();
  struct Case {
    std::string text;
    std::string description;
    std::string anchor;  // ends at the character at fault
  };
  const std::string ng = "[" + row_text("ng_r0", "2").insert(1, "\"ng_m\":1,\n") + "]";
  // Seventeen values: seven required, a null covariance, eight numbers, and an extra [9]. The
  // reader gets past the extra array before it reports the length, so the place is the row's
  // closing bracket.
  const std::string too_long = R"([["o",null,1,[1,2,3,4,5,6],"cartesian","icrf",0,null,1,2,3,4,5,6,7,8,[9]]])";
  // Twelve values: after the null covariance, 1, 2 and 3 fill a1 to a3 and 4 fills ng_alpha. The
  // array stops there, so four of the five g(r) constants are missing.
  const std::string partial = R"([["o",null,1,[1,2,3,4,5,6],"cartesian","icrf",0,null,1,2,3,4]])";
  // Each text holds the fault at a known character. The full message is compared, so the wording,
  // the quoted value and the place are all fixed by this table.
  const std::vector<Case> cases = {
      // JSON lines: objects without the enclosing array.
      {good + "\n" + good + "\n", "invalid type: object, expected an array of orbit rows", "{"},
      {"[" + row_text("a1", "null") + "]", "invalid type: null, expected a number", "\"a1\":null"},
      {"[" + row_text("origin", "10.0") + "]", "invalid type: floating point `10.0`, expected a signed 32-bit integer",
       "10.0"},
      {"[" + row_text("origin", "2147483648") + "]",
       "invalid value: integer `2147483648`, expected a signed 32-bit integer", "2147483648"},
      {"[" + row_text("origin", "\"Sun\"") + "]", "invalid type: string \"Sun\", expected a signed 32-bit integer",
       "\"Sun\""},
      {"[" + row_text("elements", "[1,2,3,4,5]") + "]", "invalid length 5, expected an array of 6 numbers",
       "[1,2,3,4,5]"},
      {"[" + row_text("elements", "[1,2,3,4,5,6,7]") + "]", "invalid length 7, expected an array of 6 numbers",
       "[1,2,3,4,5,6,7]"},
      {"[" + row_text("elements", "[1,2,3,4,5,true]") + "]", "invalid type: boolean `true`, expected a number",
       "true"},
      {"[\n" + good + ",\n{\"frame\": \"icrf\",\n \"frame\": \"icrf\"}]", "duplicate field `frame`",
       "\n \"frame\""},
      // Python's json.dumps writes NaN and Infinity, which JSON does not know.
      {"[" + row_text("epoch_mjd_tdb", "NaN") + "]", "syntax error while parsing value - invalid literal", "N"},
      {"[" + row_text("epoch_mjd_tdb", "Infinity") + "]", "syntax error while parsing value - invalid literal",
       ":I"},
      {"[" + row_text("epoch_mjd_tdb", "1e400") + "]", "number overflow parsing '1e400'", "1e400"},
      {ng, "partial g(r) constants: ng_r0, ng_m given but ng_alpha, ng_n, ng_k missing; give all five or none",
       "\"ng_r0\":2}"},
      {"[{\"elements\":[1,2,3,4,5,6],\"frame\":\"icrf\"}]", "missing field `orbit_id`", "}"},
      {"[" + row_text("orbit_id", "7") + "]", "invalid type: integer `7`, expected a string", "7"},
      {"[" + row_text("object_id", "[]") + "]", "invalid type: array, expected a string or null", "\"object_id\":["},
      {"[" + row_text("covariance", "[[1,2,3,4,5,6]]") + "]",
       "invalid length 1, expected an array of 6 arrays of 6 numbers", "6]]"},
      {"[" + row_text("covariance", "[[1,2,3,4,5]]") + "]", "invalid length 5, expected an array of 6 numbers",
       "[[1,2,3,4,5]"},
      {"[" + row_text("covariance", "[1]") + "]", "invalid type: integer `1`, expected an array of 6 numbers",
       "\"covariance\":[1"},
      {"[" + row_text("covariance", "{}") + "]",
       "invalid type: object, expected an array of 6 arrays of 6 numbers, or null", "\"covariance\":{"},
      {R"([["o",null,1,[1,2,3,4,5,6],"cartesian","icrf"]])",
       "invalid length 6, expected struct OrbitRow with 16 elements", "\"icrf\"]"},
      {too_long, "invalid length 17, expected struct OrbitRow with 16 elements", "[9]]"},
      {partial, "partial g(r) constants: ng_alpha given but ng_r0, ng_m, ng_n, ng_k missing; give all five or none",
       "4]"},
      {"[7]", "invalid type: integer `7`, expected an orbit row (an object or an array)", "7"},
      {"[\"x\"]", "invalid type: string \"x\", expected an orbit row (an object or an array)", "\"x\""},
      {"[" + good + "] []", "syntax error while parsing value - unexpected '['; expected end of input", "] ["},
      {"[\"\xff\"]", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte", "\xff"},
      {"[{\"a\" 1}]", "syntax error while parsing object separator - unexpected number literal; expected ':'", "1"},
  };
  for (const Case& c : cases) {
    const auto r = json::parse_orbit_rows(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), OrbitJsonError::Kind::Parse) << c.text;
    // The description comes from the table and the place is recounted from the text, so an error
    // in the reader's own line counting cannot hide.
    EXPECT_EQ(r.error().message(), "json parse: " + c.description + place(c.text, c.anchor)) << c.text;
  }
  // Empty input: the place is just past the end.
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"", "line 1 column 1"},
      {"  \n", "line 2 column 1"},
      {"[", "line 1 column 2"},
      {"[" + good + "\n", "line 2 column 1"}};
  // Two endings are allowed because the expected token depends on how far the text got: the start
  // of a value in an empty text, or the closing bracket after a complete row.
  for (const auto& [text, at] : ends) {
    const auto r = json::parse_orbit_rows(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().ends_with("unexpected end of input; expected '[', '{', or a literal at " + at) ||
                r.error().message().ends_with("unexpected end of input; expected ']' at " + at))
        << r.error().message();
  }
}

TEST(OrbitJsonRows, FromJsonTakesExactlyOneRow) {
  // White space may surround the row, but anything else after it is a fault, as the comma below
  // shows.
  EXPECT_TRUE(OrbitRow::from_json(" " + row_text() + " ").ok());
  const auto trailing = OrbitRow::from_json(row_text() + ",");
  ASSERT_FALSE(trailing.ok());
  // The error of from_json is the bare description and place, without the "json parse: " prefix
  // that parse_orbit_rows puts in front.
  EXPECT_EQ(trailing.error(), "syntax error while parsing value - unexpected ','; expected end of input" +
                                  place(row_text() + ",", "}," ));
  // An empty array is read as a row without values, not as an empty list of rows. The fault is at
  // its closing bracket, column 2.
  const auto array = OrbitRow::from_json("[]");
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error(), "invalid length 0, expected struct OrbitRow with 16 elements at line 1 column 2");
  const auto scalar = OrbitRow::from_json("null");
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error(), "invalid type: null, expected an orbit row (an object or an array) at line 1 column 4");
}

// Names are judged after the whole array has been decoded, in file order,
// the representation before the frame.
TEST(OrbitJsonRows, UnknownNamesAfterDecoding) {
  // The extra key goes in right after the opening brace, so the row's own "representation" becomes
  // the second one. The text also holds an unknown name for both fields, yet the duplicate is
  // reported, because it is found while decoding.
  const std::string twice = "[" + row_text("frame", "\"J2000\"").replace(1, 0, "\"representation\":\"Polar\",") + "]";
  // The messages show the name with its ASCII letters lowered and the rest kept: "ITRF93" becomes
  // itrf93, while a trailing blank and a Greek letter stay. In the third case the bad frame of the
  // first row wins over the bad representation of the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + row_text("frame", "\"ITRF93\"") + "]", "unknown frame: itrf93"},
      {twice, "duplicate field `representation`" + place(twice, ",\"representation\"")},
      {"[" + row_text("frame", "\"J2000\"") + "," + row_text("representation", "\"Polar\"") + "]",
       "unknown frame: j2000"},
      {"[" + row_text("representation", "\"KEPLERIAN \"") + "," + row_text("frame", "\"x\"") + "]",
       "unknown representation: keplerian "},
      {"[" + row_text("representation", "\"Ἀ\"") + "]", "unknown representation: Ἀ"},
  };
  for (const auto& [text, expected] : cases) {
    const auto r = json::parse_orbit_rows(text);
    ASSERT_FALSE(r.ok()) << text;
    // An unknown name is reported without prefix or place, since the position in the text no
    // longer counts once decoding is done. Only the duplicate key is a parse fault.
    EXPECT_EQ(r.error().message(), expected.starts_with("duplicate") ? "json parse: " + expected : expected);
  }
  // The last fault is a parse fault in the second row: decoding runs first.
  const auto late = json::parse_orbit_rows("[" + row_text("frame", "\"J2000\"") + "," + row_text("a1", "null") + "]");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), OrbitJsonError::Kind::Parse);
}

TEST(OrbitJsonRows, WriterRefusesWhatNoReaderTakesBack) {
  // A row the writer accepts. Each case spoils one field of a copy, so the message can only come
  // from that field.
  OrbitRow good;
  good.orbit_id = "ok";
  good.representation = "cartesian";
  good.frame = "icrf";
  struct Case {
    std::function<void(OrbitRow&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](OrbitRow& r) { r.orbit_id = "a\xc3"; },
       "invalid UTF-8 in orbit_id[1]: incomplete utf-8 byte sequence from index 1"},
      {[](OrbitRow& r) { r.object_id = "\xff"; },
       "invalid UTF-8 in object_id[1]: invalid utf-8 sequence of 1 bytes from index 0"},
      {[](OrbitRow& r) { r.representation = "polar"; },
       "orbit 1: the JSON orbit format has no representation \"polar\""},
      {[](OrbitRow& r) { r.frame = "ITRF93"; },
       "orbit 1: the JSON orbit format has no frame \"ITRF93\"; it names only \"icrf\" and \"ecliptic_j2000\" (write "
       "CSV, which names every frame)"},
      {[](OrbitRow& r) { r.elements[3] = kNaN; },
       "orbit 1: elements[3] is NaN; the JSON orbit format holds finite numbers only"},
      {[](OrbitRow& r) { r.epoch_mjd_tdb = -kInf; },
       "orbit 1: epoch_mjd_tdb is -inf; the JSON orbit format holds finite numbers only"},
      {[](OrbitRow& r) {
         r.covariance = Matrix6{};
         (*r.covariance)[4][1] = kInf;
       },
       "orbit 1: covariance[4][1] is inf; the JSON orbit format holds finite numbers only"},
      {[](OrbitRow& r) { r.ng_n = kNaN; }, "orbit 1: ng_n is NaN; the JSON orbit format holds finite numbers only"},
  };
  const std::string path = temp_path("refused_rows.json");
  for (const Case& c : cases) {
    OrbitRow bad = good;
    c.spoil(bad);
    // Rows 1 and 2 have the same fault and the message must name 1, so the search has to stop at
    // the first bad row. The good row 0 shows that the index is counted and not fixed.
    const std::vector<OrbitRow> rows{good, bad, bad};
    // The check for a single row must give the same words as the file writer, given the same
    // index.
    EXPECT_EQ(json::row_refusal(bad, 1), c.message);
    // The file is written anew for each case, so that a write in one case cannot pass unnoticed in
    // the next.
    spit(path, "keep me");
    const auto r = json::write_orbit_rows(path, rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OrbitJsonError::Kind::NotWritable);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(slurp(path), "keep me");
  }
}

// Damaged files: bytes flipped, cut, doubled and moved in valid text. The
// reader never faults; a parse fault names a place inside the text (or just
// past its end), and what it accepts writes and reads back unchanged.
TEST(OrbitJsonRows, DamagedFilesFailCleanly) {
  std::mt19937_64 rng(4407);
  std::vector<OrbitRow> rows;
  for (int k = 0; k < 3; ++k) rows.push_back(random_row(rng));
  std::string valid;
  json::append_orbit_rows(valid, rows);
  // A positional row of nine values: the seven required ones, a covariance and a1. It gives the
  // damage an array form and mixed-case names to hit, which the writer does not produce.
  const std::string positional =
      R"(["o",null,1,[1,2,3,4,5,6],"Cometary","ECLIPTIC",7,[[1,2,3,4,5,6],[1,2,3,4,5,6],)"
      R"([1,2,3,4,5,6],[1,2,3,4,5,6],[1,2,3,4,5,6],[1,2,3,4,5,6]],1])";
  // Inserts before the final bracket, so the text stays one array. The added object has an unknown
  // key with nested values, which exercises the skipping code.
  valid.insert(valid.size() - 1, ",\n" + row_text("note", "[{\"a\":[1,2]},null]") + ",\n" + positional);
  // The undamaged text must parse. Otherwise the trials below could be rejected for a reason that
  // has nothing to do with the damage.
  ASSERT_TRUE(json::parse_orbit_rows(valid).ok());
  // Mostly characters with a meaning in JSON, so that a replacement often changes the structure.
  // The byte \xff can occur in no valid UTF-8 text.
  const std::string alphabet = "[]{},:\"\\0123456789.eE+-nulltruefalse \n\xff";
  // Tied to the end of the message, because a quoted value earlier in it may hold any text. The
  // name hides the place function for the rest of this test.
  const std::regex place(" at line ([0-9]+) column ([0-9]+)$");
  std::size_t accepted = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An edit may leave the text empty. The loop then stops, since the offset is drawn modulo the
    // text's size.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        // Copies up to 12 bytes from one place to another, which yields doubled keys, stray
        // brackets and repeated values. substr cuts the length at the end of the text.
        case 2: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
        default: text.resize(at); break;
      }
    }
    const auto r = json::parse_orbit_rows(text);
    if (r.ok()) {
      ++accepted;
      std::vector<OrbitRow> writable;
      for (const OrbitRow& row : r.value()) {
        // Rows that the writer would refuse are left out before the second round. The index 0 only
        // goes into a message that is thrown away here.
        if (!json::row_refusal(row, 0)) writable.push_back(row);
      }
      std::string again;
      json::append_orbit_rows(again, writable);
      const auto back = json::parse_orbit_rows(again);
      ASSERT_TRUE(back.ok()) << back.error().message();
      ASSERT_EQ(back.value().size(), writable.size());
      for (std::size_t i = 0; i < writable.size(); ++i) {
        // Names come back in the writer's spelling.
        OrbitRow expected = writable[i];
        // The lookups can be dereferenced without a test: the parse above succeeded, and it
        // refuses names that these functions do not know.
        const auto representation = json::representation_from_json_name(expected.representation);
        expected.representation = json::json_representation_name(*representation);
        expected.frame = json::json_frame_name(*json::frame_from_json_name(expected.frame));
        EXPECT_TRUE(same_row(back.value()[i], expected));
      }
      continue;
    }
    // What remains are faults of names, which carry no place to check.
    if (r.error().kind() != OrbitJsonError::Kind::Parse) continue;
    std::smatch m;
    const std::string& message = r.error().message();
    ASSERT_TRUE(std::regex_search(message, m, place)) << message;
    const std::size_t line = std::stoul(m[1]), column = std::stoul(m[2]);
    // The line's length, line breaks counted from the start of the text.
    std::size_t start = 0;
    // Moves start to the first character of the named line by stepping over line - 1 breaks.
    // Finding too few means the reader named a line that the text does not have.
    for (std::size_t l = 1; l < line; ++l) {
      start = text.find('\n', start);
      ASSERT_NE(start, std::string::npos) << message;
      ++start;
    }
    // On the last line find gives npos, and the minimum turns that into the end of the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    EXPECT_GE(column, 1u) << message;
    EXPECT_LE(column, end - start + 1) << message;
  }
  // Some damage leaves valid rows (a changed digit): both paths ran.
  EXPECT_GT(accepted, 0u);
}

// --- batches --------------------------------------------------------------------

using testing_fixture::fold_into_domain;

// A batch of one representation over frames, origins, scales, covariance
// kinds, Marsden laws and the groups the format drops.
Orbits generated_batch(Representation r, std::mt19937_64& rng) {
  // Two frames, six origins and six variants give 72 orbits per representation.
  const Frame frames[] = {Frame::ICRF, Frame::EclipticJ2000};
  const Origin origins[] = {Origin::sun(), Origin::ssb(), Origin::moon(), Origin::asteroid(1).value(),
                            Origin::asteroid(kMaxAsteroidNumber).value(), Origin(Origin::Tag::PlutoBarycenter)};
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  int k = 0;
  for (const Frame f : frames) {
    for (const Origin& o : origins) {
      for (int variant = 0; variant < 6; ++variant) {
        ++k;
        Coordinates c;
        c.representation = r;
        // The epochs are on TDB already, so writing needs no change of scale and the round trip
        // can demand equal bits. Each orbit has its own epoch, so swapped orbits are noticed.
        c.t = Epoch{60000.0 + k * 0.37, TimeScale::TDB};
        c.frame = f;
        c.origin = o;
        for (std::size_t e = 0; e < 6; ++e) {
          // Normal magnitudes from 1e-12 to 1e3: angles stay far from overflow
          // and from the subnormal range when scaled.
          c.elements[e] = (rng() % 2 ? -1.0 : 1.0) * std::ldexp(static_cast<double>(rng() >> 11),
                                                                 -53 - 40 + static_cast<int>(rng() % 50));
        }
        // The batch reader refuses elements outside their domain, such as an inclination above 180
        // degrees or q below zero, so the random values have to be folded into it first.
        fold_into_domain(c);
        // Odd variants carry a covariance, even ones do not.
        if (variant % 2 == 1) {
          Matrix6 m{};
          for (std::size_t a = 0; a < 6; ++a) {
            // Draws the lower triangle and mirrors it, so the matrix is exactly symmetric, unlike
            // those of random_row.
            for (std::size_t b = 0; b <= a; ++b) {
              m[a][b] = m[b][a] = std::ldexp(static_cast<double>(rng() >> 11), -53 - static_cast<int>(rng() % 60));
            }
          }
          c.covariance = m;
        }
        ids.push_back("o" + std::to_string(k));
        coords.push_back(c);
      }
    }
  }
  Orbits orbits = Orbits::from_coordinates(ids, coords).value();
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    if (i % 3 == 0) orbits.set_object_id(i, "obj \"" + std::to_string(i) + "\"");
    // Three orbits in four get Marsden parameters. Their a1 is never zero, which matters because
    // the reader drops parameters whose coefficients are all zero.
    if (i % 4 != 3) {
      NonGravParams ng;
      ng.a1 = 1e-8 * static_cast<double>(i + 1);
      ng.a2 = i % 2 ? -2.5e-9 : 0.0;
      ng.a3 = 0.0;
      // One orbit in four gets the inverse-square constants. The others with parameters keep the
      // constants of a default record, so two different laws pass through the file.
      if (i % 4 == 1) ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
      orbits.set_non_grav_params(i, ng);
    }
  }
  return orbits;
}

// Whether the angular element k of a representation.
bool angular(Representation r, int k) {
  // Decides how strictly a number is compared after a round trip: bit for bit when it is not an
  // angle, within a rounding bound when it was scaled to degrees and back.
  for (int a : angular_indices(r)) {
    if (a == k) return true;
  }
  return false;
}

TEST(OrbitsJson, BatchRoundTrip) {
  // One generator runs through all four representations, so each batch depends on those before it.
  std::mt19937_64 rng(4404);
  for (const Representation r :
       {Representation::Cartesian, Representation::Keplerian, Representation::Cometary, Representation::Spherical}) {
    SCOPED_TRACE(static_cast<int>(r));
    const Orbits orbits = generated_batch(r, rng);
    const std::string path = temp_path("batch.json");
    const auto w = write_orbits_json(path, orbits);
    ASSERT_TRUE(w.ok()) << w.error().message();
    const auto read = read_orbits_json(path);
    ASSERT_TRUE(read.ok()) << read.error().message();
    const Orbits& back = read.value();
    ASSERT_EQ(back.size(), orbits.size());
    for (std::size_t i = 0; i < orbits.size(); ++i) {
      SCOPED_TRACE(orbits.orbit_id(i));
      const Coordinates& a = orbits.coordinates(i);
      const Coordinates& b = back.coordinates(i);
      EXPECT_EQ(back.orbit_id(i), orbits.orbit_id(i));
      EXPECT_EQ(back.object_id(i), orbits.object_id(i));
      EXPECT_EQ(b.representation, a.representation);
      EXPECT_EQ(b.frame, a.frame);
      EXPECT_EQ(b.origin, a.origin);
      EXPECT_EQ(b.t.scale, TimeScale::TDB);
      // Equal bits and not just a close value: the epoch goes through the file without any
      // arithmetic.
      EXPECT_TRUE(same_bits(b.t.mjd, a.t.mjd));
      for (int k = 0; k < 6; ++k) {
        if (!angular(r, k)) {
          EXPECT_TRUE(same_bits(b.elements[k], a.elements[k])) << k;
        } else {
          // Radians to degrees and back: two rounded products and the
          // rounding of both constants, a few parts in 2^53.
          EXPECT_LE(std::fabs(b.elements[k] - a.elements[k]), 6 * 0x1p-53 * std::fabs(a.elements[k])) << k;
        }
      }
      // Presence has to agree before either matrix is dereferenced, and a covariance that appears
      // from nowhere is as wrong as a lost one.
      ASSERT_EQ(b.covariance.has_value(), a.covariance.has_value());
      if (a.covariance) {
        for (int p = 0; p < 6; ++p) {
          for (int q = 0; q < 6; ++q) {
            const double x = (*a.covariance)[p][q], y = (*b.covariance)[p][q];
            // An entry stays unscaled only if both its row and its column are free of angles. One
            // angular index scales it once, two scale it twice.
            if (!angular(r, p) && !angular(r, q)) {
              EXPECT_TRUE(same_bits(x, y)) << p << "," << q;
            } else {
              // Up to two scalings each way, each with its rounded square of
              // the constant: about twice the element's bound.
              EXPECT_LE(std::fabs(y - x), 12 * 0x1p-53 * std::fabs(x)) << p << "," << q;
            }
          }
        }
      }
      const auto& ng = orbits.non_grav_params(i);
      const auto& ng_back = back.non_grav_params(i);
      ASSERT_EQ(ng_back.has_value(), ng.has_value());
      if (ng) {
        // Only the first pair is spelled out. It fixes the type of the list, so the braces after
        // it can be turned into pairs.
        for (auto [x, y] : {std::pair{ng->a1, ng_back->a1}, {ng->a2, ng_back->a2}, {ng->a3, ng_back->a3},
                            {ng->alpha, ng_back->alpha}, {ng->r0, ng_back->r0}, {ng->m, ng_back->m},
                            {ng->n, ng_back->n}, {ng->k, ng_back->k}}) {
          EXPECT_TRUE(same_bits(x, y));
        }
      }
    }
    // Written again, a batch without angles gives the same file byte for byte.
    if (r == Representation::Cartesian) {
      const std::string again = temp_path("again.json");
      ASSERT_TRUE(write_orbits_json(again, back).ok());
      EXPECT_EQ(slurp(again), slurp(path));
    }
  }
}

// The file holds degrees where the batch holds radians, and the numbers are
// those the C records' conversion gives.
TEST(OrbitsJson, AnglesAreWrittenInDegrees) {
  Coordinates c;
  c.representation = Representation::Keplerian;
  c.t = Epoch::from_mjd_tdb(60000.0);
  c.origin = Origin::sun();
  // Pi/2 and pi become exactly 90.0 and 180.0 after rounding, so their text in the file can be
  // searched for literally.
  c.elements = {2.5, 0.1, std::numbers::pi / 2, std::numbers::pi, 1.0, 0.25};
  Matrix6 m{};
  for (std::size_t a = 0; a < 6; ++a) m[a][a] = 1e-6 * static_cast<double>(a + 1);
  c.covariance = m;
  Orbits orbits = Orbits::from_coordinates({"k"}, {c}).value();
  OrbitRow row;
  // The call returns a refusal if there is one, so an empty result means the row was filled.
  ASSERT_FALSE(json::orbit_json_row(orbits, 0, row));
  EXPECT_EQ(row.elements[2], 90.0);
  EXPECT_EQ(row.elements[3], 180.0);
  // The row must match the shared conversion to the last bit, for the elements as well as for the
  // covariance, so a second formula with another rounding would fail.
  const Coordinates degrees = angles_to_degrees(c);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(same_bits(row.elements[k], degrees.elements[k]));
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) EXPECT_TRUE(same_bits((*row.covariance)[a][b], (*degrees.covariance)[a][b]));
  }
  EXPECT_EQ(row.representation, "keplerian");
  EXPECT_EQ(row.origin, 10);
  const std::string path = temp_path("degrees.json");
  ASSERT_TRUE(write_orbits_json(path, orbits).ok());
  const std::string text = slurp(path);
  // The two angles stand on neighbouring lines at the indentation of the elements, so the match
  // cannot come from another field.
  EXPECT_NE(text.find("\n      90.0,\n      180.0,\n"), std::string::npos) << text;
  // The orbit has no Marsden parameters, but the coefficient keys are written with zeros all the
  // same.
  EXPECT_NE(text.find("\"a1\": 0.0,"), std::string::npos);
  EXPECT_NE(text.find("\"object_id\": null,"), std::string::npos);
}

// DT, its variance, the Marsden covariance, radiation pressure, photometry,
// thrust and an empty carrier are dropped; a UTC epoch is written on TDB;
// Marsden parameters return only with a coefficient that is not zero.
TEST(OrbitsJson, WhatTheFormatDrops) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::try_from_mjd_utc(60000.25).value();
  c.origin = Origin::earth();
  c.elements = {1, 2, 3, 4, 5, 6};
  // Orbit 0 carries everything the format leaves out, orbit 1 has parameters whose coefficients
  // are all zero, and orbit 2 has none.
  Orbits orbits = Orbits::from_coordinates({"a", "b", "c"}, {c, c, c}).value();
  NonGravParams ng;
  // One coefficient other than zero is enough for the record to come back, zeros included.
  ng.a1 = 0.0, ng.a2 = 3e-9, ng.a3 = 0.0;
  ng.dt = 10.0;
  ng.dt_variance = 0.5;
  ng.covariance = Matrix3{};
  orbits.set_non_grav_params(0, ng);
  orbits.set_srp_params(0, SRPForceParams{1e-6, 0.01, 1.2});
  PhotometricParams p;
  p.h = 15.0;
  orbits.set_photometry(0, p);
  orbits.set_thrust_params(0, ThrustParams{});
  orbits.set_wide_cross(0, WideCrossCovariance{});
  NonGravParams zero;
  // In the file these zeros look the same as an orbit without parameters, so orbit 1 comes back
  // with none, just like orbit 2.
  zero.a1 = zero.a2 = zero.a3 = 0.0;
  orbits.set_non_grav_params(1, zero);
  const std::string path = temp_path("drops.json");
  ASSERT_TRUE(write_orbits_json(path, orbits).ok());
  const auto back = read_orbits_json(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  const Orbits& o = back.value();
  EXPECT_EQ(o.coordinates(0).t, c.t);  // the same instant
  EXPECT_EQ(o.coordinates(0).t.scale, TimeScale::TDB);
  // The number read back must be the one from the epoch's own conversion to TDB, bit for bit, not
  // merely a nearby instant.
  EXPECT_TRUE(same_bits(o.coordinates(0).t.mjd, c.t.mjd_tdb()));
  ASSERT_TRUE(o.non_grav_params(0));
  const NonGravParams& got = *o.non_grav_params(0);
  EXPECT_EQ(got.a2, 3e-9);
  EXPECT_FALSE(got.dt);
  EXPECT_FALSE(got.dt_variance);
  EXPECT_FALSE(got.covariance);
  // The default record's comet law went out whole and comes back whole.
  EXPECT_EQ(got.alpha, NonGravParams{}.alpha);
  EXPECT_EQ(got.k, NonGravParams{}.k);
  EXPECT_FALSE(o.srp_params(0));
  EXPECT_FALSE(o.photometry(0));
  EXPECT_FALSE(o.thrust_params(0));
  EXPECT_FALSE(o.wide_cross(0));
  EXPECT_FALSE(o.non_grav_params(1));
  EXPECT_FALSE(o.non_grav_params(2));
}

// Rows without g(r) constants mean the inverse-square law, never the comet
// constants of a default record; a row without coefficients has no Marsden
// parameters at all.
TEST(OrbitsJson, ReadingMarsdenParameters) {
  const std::string path = temp_path("marsden.json");
  // Three rows: a coefficient without g(r) constants, an integer zero as the only coefficient, and
  // a coefficient with all five constants given.
  spit(path, "[" + row_text("a3", "1e-9") + "," + row_text("a1", "0") + "," +
                 row_text("a1", "2e-8").insert(1, "\"ng_alpha\":0.5,\"ng_r0\":2,\"ng_m\":2.5,\"ng_n\":3,\"ng_k\":4,") +
                 "]");
  const auto r = read_orbits_json(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Orbits& o = r.value();
  ASSERT_TRUE(o.non_grav_params(0));
  const NonGravParams& a = *o.non_grav_params(0);
  EXPECT_EQ(a.a3, 1e-9);
  EXPECT_EQ(a.a1, 0.0);
  // In the order alpha, r0, m, n, k. With n and k zero and m at 2, the law reduces to (r/r0)^-2,
  // and r0 of 1 makes it 1/r^2.
  EXPECT_EQ(std::vector<double>({a.alpha, a.r0, a.m, a.n, a.k}), std::vector<double>({1.0, 1.0, 2.0, 0.0, 0.0}));
  EXPECT_FALSE(a.dt);
  // A key that is present with the value 0 counts the same as a missing one.
  EXPECT_FALSE(o.non_grav_params(1));
  ASSERT_TRUE(o.non_grav_params(2));
  const NonGravParams& c = *o.non_grav_params(2);
  EXPECT_EQ(std::vector<double>({c.alpha, c.r0, c.m, c.n, c.k}), std::vector<double>({0.5, 2.0, 2.5, 3.0, 4.0}));
}

TEST(OrbitsJson, ReaderFaultsOfTheBatch) {
  // These rows all decode without fault; it is building the batch that fails. The replacements
  // look up "[1,2" in the default row, which works for a representation of any length because the
  // elements come before it. The 13 is the length of "[1,2,3,4,5,6]".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[" + row_text() + "," + row_text("representation", "\"Keplerian\"") + "]",
       "orbit 1: mixed representations: expected Cartesian, got Keplerian"},
      {"[" + row_text("origin", "12345") + "]", "orbit 0: unknown NAIF ID: 12345"},
      {"[" + row_text("origin", "2000000") + "]", "orbit 0: unknown NAIF ID: 2000000"},
      // The file's angles are degrees: elements outside their domain name
      // the orbit and the element.
      {"[" + row_text("representation", "\"keplerian\"").replace(row_text().find("[1,2"), 13, "[2.5,0.2,190,0,0,0]") +
           "]",
       "orbit 0 (\"o\"): i = 190.0 is outside [0, 180]: the file's angles are degrees (190.0 deg would be 3.3161 "
       "rad)"},
      {"[" + row_text("representation", "\"cometary\"").replace(row_text().find("[1,2"), 13, "[-1,0.5,10,0,0,6e4]") +
           "]",
       "orbit 0 (\"o\"): q = -1.0 au is not above zero"},
  };
  const std::string path = temp_path("batch_faults.json");
  for (const auto& [text, message] : cases) {
    spit(path, text);
    const auto r = read_orbits_json(path);
    ASSERT_FALSE(r.ok()) << text;
    // The kind separates a batch that cannot be built from text that cannot be parsed.
    EXPECT_EQ(r.error().kind(), OrbitJsonError::Kind::Batch);
    EXPECT_EQ(r.error().message(), message);
  }
  spit(path, "[" + row_text("frame", "\"ITRF93\"") + "]");
  EXPECT_EQ(read_orbits_json(path).error().message(), "unknown frame: itrf93");
  // An empty array is a valid file and gives an empty batch, even though there is no row to take a
  // representation from.
  spit(path, "[]");
  const auto empty = read_orbits_json(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().size(), 0u);
}

// A batch that the writer accepts, with cometary elements so that elements[2] is an angle. The
// overflow case below depends on its scaling to degrees.
Orbits two_clean_orbits() {
  Coordinates c;
  c.representation = Representation::Cometary;
  c.t = Epoch::from_mjd_tdb(60000.0);
  c.origin = Origin::sun();
  c.elements = {1, 0.5, 0.1, 0.2, 0.3, 60100};
  return Orbits::from_coordinates({"first", "second"}, {c, c}).value();
}

// Refusals name the orbit's index and come before the file is touched; the
// first orbit at fault wins, whatever its fault.
TEST(OrbitsJson, WriterRefusals) {
  struct Case {
    std::function<void(Orbits&)> spoil;
    std::string message;
  };
  // Two state columns and one parameter pair, the counts that the refusal below repeats. The terms
  // are there even though the columns hold zeros, so presence is judged by the entries and not by
  // their values.
  WideCrossCovariance terms;
  terms.set_state_param(ParamColumn::dt(), Vector6{});
  terms.set_state_param(ParamColumn::amrat(), Vector6{});
  terms.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 1e-9);
  const std::vector<Case> cases = {
      {[](Orbits& o) {
         // The cases that alter coordinates change a copy and build the batch again. Orbit 0 stays
         // good, so the index in each message has to be 1.
         Coordinates c = o.coordinates(1);
         c.covariance = Matrix6{};
         c.extended_covariance = ExtendedCovariance{};
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: the JSON orbit format cannot represent a state↔Marsden cross-covariance "
       "(`state.has_non_grav_cross = 1`). Write parquet, which carries the full joint; this format holds the 6×6 "
       "only."},
      {[&](Orbits& o) { o.set_wide_cross(1, terms); },
       "orbit 1: the JSON orbit format cannot represent a wide cross-covariance carrier (2 state column(s), 1 "
       "parameter pair(s)). Write parquet, which carries the full joint; this format holds the 6×6 only."},
      {[](Orbits& o) { o = Orbits::from_coordinates({"first", "\xc0"}, o.coordinates()).value(); },
       "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 0"},
      {[](Orbits& o) { o.set_object_id(1, "ok\xed\xa0\x80"); },
       "invalid UTF-8 in object_id[1]: invalid utf-8 sequence of 1 bytes from index 2"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.frame = Frame::ITRF93;
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: the JSON orbit format has no frame \"ITRF93\"; it names only \"icrf\" and \"ecliptic_j2000\" (write "
       "CSV, which names every frame)"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.frame = Frame::Galactic;
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: the JSON orbit format has no frame \"Galactic\"; it names only \"icrf\" and \"ecliptic_j2000\" "
       "(write CSV, which names every frame)"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.origin = Origin::asteroid_of_any_number(-1);
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: asteroid number -1 has no NAIF ID"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.origin = Origin::observatory("F51").value();
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: observatory F51 has no NAIF ID; the JSON orbit format names an origin by its NAIF ID"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         // A UTC epoch must be converted to TDB before it is written, so the NaN fails in that
         // conversion and not in the test for finite numbers.
         c.t = Epoch{kNaN, TimeScale::UTC};
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: epoch: "},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.elements[5] = kNaN;
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: elements[5] is NaN; the JSON orbit format holds finite numbers only"},
      {[](Orbits& o) {
         // Finite in radians, past the largest double in degrees.
         Coordinates c = o.coordinates(1);
         // One radian is about 57.3 degrees, so 1e307 becomes about 5.7e308, above the limit of
         // about 1.8e308. The test for finite numbers must therefore look at the converted values.
         c.elements[2] = 1e307;
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: elements[2] is inf; the JSON orbit format holds finite numbers only"},
      {[](Orbits& o) {
         Coordinates c = o.coordinates(1);
         c.covariance = Matrix6{};
         (*c.covariance)[0][5] = -kInf;
         o = Orbits::from_coordinates({"first", "second"}, {o.coordinates(0), c}).value();
       },
       "orbit 1: covariance[0][5] is -inf; the JSON orbit format holds finite numbers only"},
      {[](Orbits& o) {
         NonGravParams ng;
         // A valid coefficient beside the bad constant, so that only ng_r0 can be the cause of the
         // refusal.
         ng.a1 = 1e-8;
         ng.r0 = kNaN;
         o.set_non_grav_params(1, ng);
       },
       "orbit 1: ng_r0 is NaN; the JSON orbit format holds finite numbers only"},
  };
  // A directory of its own, so that counting its entries shows a temporary file left behind.
  const std::string dir = temp_path("refusals");
  fs::create_directories(dir);
  const std::string path = dir + "/out.json";
  for (const Case& c : cases) {
    Orbits orbits = two_clean_orbits();
    c.spoil(orbits);
    spit(path, "keep me");
    const auto r = write_orbits_json(path, orbits);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), OrbitJsonError::Kind::NotWritable);
    // A message ending in ": " is only a prefix, because the rest comes from the epoch conversion
    // and is not fixed here.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(slurp(path), "keep me");
    EXPECT_EQ(files_in(dir), 1u);
    // The second round starts without a file: a refusal must not create one either.
    fs::remove(path);
    EXPECT_FALSE(write_orbits_json(path, orbits).ok());
    EXPECT_FALSE(fs::exists(path));
  }
  // The first orbit at fault is named, though a later one fails an earlier test.
  Orbits orbits = two_clean_orbits();
  // Orbit 0 gets a NaN and orbit 1 a carrier that is refused. A writer that ran one test over the
  // whole batch before the next could name orbit 1 first.
  Coordinates c = orbits.coordinates(0);
  c.elements[0] = kNaN;
  orbits = Orbits::from_coordinates({"first", "second"}, {c, orbits.coordinates(1)}).value();
  orbits.set_wide_cross(1, terms);
  EXPECT_EQ(write_orbits_json(path, orbits).error().message(),
            "orbit 0: elements[0] is NaN; the JSON orbit format holds finite numbers only");
  // An empty carrier holds nothing to lose.
  orbits = two_clean_orbits();
  orbits.set_wide_cross(1, WideCrossCovariance{});
  EXPECT_TRUE(write_orbits_json(path, orbits).ok());
}

TEST(OrbitsJson, OpenCreateAndWriteFailures) {
  const auto missing = read_orbits_json(temp_path("no_such.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OrbitJsonError::Kind::Open);
  EXPECT_EQ(missing.error().message(), "open: " + temp_path("no_such.json") + ": No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and only the read fails, with error 21. The
  // message still has to begin with "open:".
  const auto directory = read_orbits_json(scratch_root().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "open: " + scratch_root().string() + ": Is a directory (os error 21)");
  // The parent directory is missing, so the failure comes when the output is created and has a
  // kind of its own.
  const auto nowhere = write_orbits_json(temp_path("no/such/dir/out.json"), two_clean_orbits());
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().kind(), OrbitJsonError::Kind::Create);
  EXPECT_EQ(nowhere.error().message(),
            "create: " + temp_path("no/such/dir/out.json") + ": No such file or directory (os error 2)");
}

// A write that fails after its first rows leaves the old file byte for byte
// and no temporary file beside it. The size limit applies in a child only.
TEST(OrbitsJson, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string dir = temp_path("limited");
  // Clears what an earlier run may have left, since the test ends by counting the files here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/orbits.json";
  const std::string old(100, 'o');
  spit(path, old);
  std::mt19937_64 rng(2);
  std::vector<OrbitRow> rows;
  // Each row takes several hundred bytes, so 4000 rows exceed the limit of 20000 bytes many times
  // over and the write has to fail partway.
  for (int k = 0; k < 4000; ++k) {
    OrbitRow r = random_row(rng);
    r.orbit_id = "row";
    rows.push_back(r);
  }
  // The limit applies to a whole process, and a lowered hard limit cannot in general be raised
  // again. Set in the test process, it would hinder the tests that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Past this size the kernel sends SIGXFSZ, which ends the process by default. Because the
    // signal is ignored above, the write returns error 27 instead, and the writer has to handle
    // it.
    const rlimit limit{20000, 20000};  // bytes: a few rows, well below one buffer
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = json::write_orbit_rows(path, rows);
    // The child reports through its exit status alone, since a failed expectation there would not
    // reach the parent's test record. _exit then leaves without running the exit handlers
    // inherited from the parent.
    const bool as_expected = !r.ok() && r.error().message() == "json write: File too large (os error 27)";
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status has a meaning only after a normal exit. A child ended by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent looks at the disk after the child is gone, so it sees what a failed writer really
  // leaves behind.
  EXPECT_EQ(slurp(path), old);
  EXPECT_EQ(files_in(dir), 1u);
}

}}  // namespace
}  // namespace trelline::io
