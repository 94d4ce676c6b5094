// The message kit: number forms, quoting, placeholders and the diagnostic
// record form. The broad comparison with Python's float formatting is in
// test_format_forms.py; these cases pin the forms the messages rely on.
#include "trelline/text/format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace trelline::text {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NumberCase {
  double v;
  const char* plain;
  const char* general;
};

TEST(NumberForms, PlainAndGeneral) {
  const NumberCase cases[] = {
      {30000.0, "30000", "30000.0"},
      {36933.5, "36933.5", "36933.5"},
      {1e-7, "0.0000001", "1e-7"},
      {0.00001, "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001"},
      {0.5, "0.5", "0.5"},
      {2.0, "2", "2.0"},
      {2.5e16, "25000000000000000", "2.5e16"},
      {1e21, "1000000000000000000000", "1e21"},  // shortest digits, zero-padded
      {1.7976931348623157e308, nullptr, "1.7976931348623157e308"},
      {1e16, "10000000000000000", "1e16"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
      {-1e-7, "-0.0000001", "-1e-7"},
      {0.1, "0.1", "0.1"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1.5e300, nullptr, "1.5e300"},
      {5e-324, nullptr, "5e-324"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    if (c.plain != nullptr) {
      EXPECT_EQ(number(c.v), c.plain) << c.general;
    }
    EXPECT_EQ(general_number(c.v), c.general);
  }
}

TEST(NumberForms, ExponentForm) {
  EXPECT_EQ(exponent_number(4e9), "4e9");
  EXPECT_EQ(exponent_number(4.000001e9), "4.000001e9");
  EXPECT_EQ(exponent_number(0.0015), "1.5e-3");
  EXPECT_EQ(exponent_number(1.0), "1e0");
  EXPECT_EQ(exponent_number(-kInf), "-inf");
  EXPECT_EQ(format("maximum {}", exponent(4e9)), "maximum 4e9");
}

TEST(NumberForms, FileFormLayout) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},  // where the file form leaves the general form
      {1.234e-5, "0.00001234"},
      {9.999999999999999e-06, "9.999999999999999e-6"},
      {1e-4, "0.0001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.234e-5, "-0.00001234"},
      {-2.5e20, "-2.5e20"},
      {1.5707963267948966, "1.5707963267948966"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_number(c.v), c.text) << general_number(c.v);
}

TEST(NumberForms, FileFormDiffersFromGeneralOnlyBetween1e5And1e4) {
  std::mt19937_64 rng(15101);
  std::uniform_real_distribution<double> exponent(-330.0, 310.0);
  for (int k = 0; k < 200000; ++k) {
    const double v = std::pow(10.0, exponent(rng)) * ((k & 1) != 0 ? -1.0 : 1.0);
    const double a = std::fabs(v);
    if (a >= 1e-5 && a < 1e-4) {
      EXPECT_NE(file_number(v), general_number(v)) << general_number(v);
    } else {
      ASSERT_EQ(file_number(v), general_number(v));
    }
  }
}

// Every double, subnormals, signed zeros and integers around 2^53 included,
// reads back from its file form to the same 64 bits; NaN reads back as a NaN.
TEST(NumberForms, FileFormRoundTripsRandomBitPatterns) {
  std::mt19937_64 rng(20261215);
  std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                                1.7976931348623157e308};
  for (int k = -64; k <= 64; ++k) {
    values.push_back(9007199254740992.0 + k);
    values.push_back(-9007199254740992.0 * 2 + 2 * k);
  }
  for (int k = 0; k < 1000000; ++k) values.push_back(std::bit_cast<double>(rng()));
  // Subnormals are 2^-52 of the bit patterns' space at most; draw them apart.
  for (int k = 0; k < 10000; ++k) values.push_back(std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull));
  std::string s;
  for (double v : values) {
    s.clear();
    append_file_number(s, v);
    double back = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    if (std::isnan(v)) {
      ASSERT_EQ(s, "NaN");
      continue;
    }
    if (std::isinf(v)) {
      ASSERT_EQ(s, v > 0 ? "inf" : "-inf");
      continue;
    }
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << s;
  }
}

TEST(NumberForms, PlainFormOfExtremesRoundTripsWithoutExponent) {
  for (double v : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1.5e300, 6.02214076e23}) {
    const std::string s = number(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

struct FixedCase {
  double v;
  int decimals;
  const char* text;
};

TEST(NumberForms, FixedDecimalsRoundTheExactValue) {
  const FixedCase cases[] = {
      {0.125, 2, "0.12"},  // an exact tie goes to the even digit
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.35, 1, "0.3"},   // 0.35 is stored as 0.34999999999999997779...
      {1.005, 2, "1.00"}, // 1.00499999999999989...
      {64.18390023, 5, "64.18390"},
      {-0.0001, 3, "-0.000"},
      {55000.0, 0, "55000"},
      {60310.0, 1, "60310.0"},
      {kNaN, 3, "NaN"},
      {-kInf, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.decimals), c.text) << c.v;
}

TEST(NumberForms, FixedExponentRoundsTheMantissa) {
  const FixedCase cases[] = {
      {1e-8, 6, "1.000000e-8"},  // a small radius keeps its digits
      {0.0125, 6, "1.250000e-2"},
      {-2500.0, 3, "-2.500e3"},
      {0.0, 6, "0.000000e0"},
      {-0.0, 3, "-0.000e0"},
      {9.9999995, 6, "9.999999e0"},  // stored just below the tie 9.9999995
      {9.99999951, 6, "1.000000e1"},  // rounding carries into the exponent
      {1.25, 1, "1.2e0"},            // an exact tie goes to the even digit
      {1.7976931348623157e308, 6, "1.797693e308"},
      {5e-324, 3, "4.941e-324"},
      {123.0, 0, "1e2"},
      {kNaN, 6, "NaN"},
      {kInf, 6, "inf"},
      {-kInf, 3, "-inf"},
  };
  // The form is a placeholder only: {:.Pe}.
  for (const auto& c : cases) {
    const std::string tmpl = "{:." + std::to_string(c.decimals) + "e}";
    EXPECT_EQ(format(tmpl, c.v), c.text) << c.v;
  }
  EXPECT_EQ(format("norm {:.6e} against {1:.3e} and {1:.3}", 0.0125, 1e-8),
            "norm 1.250000e-2 against 1.000e-8 and 0.000");
  EXPECT_EQ(format("{:.6e} {:.3e}", general(2.0), exponent(4e9)), "2.000000e0 4.000e9");
  EXPECT_EQ(format("{:.3e} and {:.3e}", 7, "text"), "7 and text");  // only doubles have a mantissa
}

TEST(Quoting, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote("2004 MN4"), "\"2004 MN4\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  EXPECT_EQ(quote(std::string_view("z\0", 2)), "\"z\\0\"");
  EXPECT_EQ(quote("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  EXPECT_EQ(quote("Ceres \xc3\xa9"), "\"Ceres \xc3\xa9\"");  // printable UTF-8 stays
  EXPECT_EQ(quote("\xc2\x85"), "\"\\u{85}\"");                // C1 control
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");                      // not UTF-8
  EXPECT_EQ(quote(""), "\"\"");
}

struct Frame {
  const char* name;
};
std::string display(const Frame& f) { return f.name; }

TEST(Templates, PlaceholdersFillInOrderAndByPosition) {
  EXPECT_EQ(format("Newton-Raphson did not converge after {} iterations (residual: {})", 50u,
                   general(0.00001)),
            "Newton-Raphson did not converge after 50 iterations (residual: 1e-5)");
  EXPECT_EQ(format("residual {}", general(2.0)), "residual 2.0");
  EXPECT_EQ(format("orbit {} starts {:.3} AU / {:.3} AU/day from {}", quoted("A\"1"), 0.0123456, 1.0, "Earth"),
            "orbit \"A\\\"1\" starts 0.012 AU / 1.000 AU/day from Earth");
  EXPECT_EQ(format("built in {} but config.frame is {}; seed in {1} while reading in {0}", Frame{"ICRF"},
                   Frame{"EclipticJ2000"}),
            "built in ICRF but config.frame is EclipticJ2000; seed in EclipticJ2000 while reading in ICRF");
  EXPECT_EQ(format("covers [{:.1}, {:.1}] down to {:.0}", 37696.0, 60310.25, 37696.0),
            "covers [37696.0, 60310.2] down to 37696");
  EXPECT_EQ(format("{} {} {} {}", -3, std::size_t{7}, true, std::string("txt")), "-3 7 true txt");
  EXPECT_EQ(format("{{literal}} {}", 1.5), "{literal} 1.5");
  EXPECT_EQ(format("no placeholders"), "no placeholders");
  EXPECT_EQ(format("day {} out of range 1-{} for {}-{:02}", 29, 28, 2023, 2),
            "day 29 out of range 1-28 for 2023-02");
  EXPECT_EQ(format("{:02}|{:02}|{:03}", 12, 123, -7), "12|123|-07");
}

TEST(Templates, AMalformedTemplateNeverFails) {
  // Formatting a message must never fail: a placeholder without an argument,
  // or an unknown form, is left as written.
  EXPECT_EQ(format("{} and {}", 1), "1 and {}");
  EXPECT_EQ(format("{5}", 1), "{5}");
  EXPECT_EQ(format("{:x}", 1), "{:x}");
  EXPECT_EQ(format("{:.e}", 1.0), "{:.e}");
  EXPECT_EQ(format("{:.3ee}", 1.0), "{:.3ee}");
  EXPECT_EQ(format("open {", 1), "open {");
  EXPECT_EQ(format("close } here", 1), "close } here");
}

TEST(DiagnosticForm, FieldsInDeclarationOrder) {
  EXPECT_EQ(DebugStruct("UnsupportedFrameRotation").raw("from", "Ecliptic").raw("to", "ITRF93").finish(),
            "UnsupportedFrameRotation { from: Ecliptic, to: ITRF93 }");
  EXPECT_EQ(DebugStruct("NonConvergence").field("iterations", 50u).field("residual", 2.0).finish(),
            "NonConvergence { iterations: 50, residual: 2.0 }");
  EXPECT_EQ(DebugStruct("Obs").field("code", "F51").field("ok", true).field("n", -2).finish(),
            "Obs { code: \"F51\", ok: true, n: -2 }");
  EXPECT_EQ(DebugStruct("ExtendedCovarianceWithoutState").finish(), "ExtendedCovarianceWithoutState");
  EXPECT_EQ(debug_tuple("Asteroid", {"433"}), "Asteroid(433)");
  EXPECT_EQ(debug_tuple("Sun", {}), "Sun");
}

TEST(DiagnosticForm, AlternateFormOneFieldPerLine) {
  EXPECT_EQ(DebugStruct("NonConvergence", true).field("iterations", 50u).field("residual", 2.0).finish(),
            "NonConvergence {\n    iterations: 50,\n    residual: 2.0,\n}");
  EXPECT_EQ(DebugStruct("ExtendedCovarianceWithoutState", true).finish(), "ExtendedCovarianceWithoutState");
  EXPECT_EQ(debug_tuple("Asteroid", {"433"}, true), "Asteroid(\n    433,\n)");
  EXPECT_EQ(debug_tuple("Sun", {}, true), "Sun");
  // A pair is a tuple without a name.
  EXPECT_EQ(debug_tuple("", {"\"a\"", "1"}), "(\"a\", 1)");
  EXPECT_EQ(debug_tuple("", {"\"a\"", "1"}, true), "(\n    \"a\",\n    1,\n)");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({}, true), "[]");
  EXPECT_EQ(debug_list({"1", "2"}), "[1, 2]");
  EXPECT_EQ(debug_list({"1", "2"}, true), "[\n    1,\n    2,\n]");
  EXPECT_EQ(debug_some("0.5"), "Some(0.5)");
  EXPECT_EQ(debug_some("0.5", true), "Some(\n    0.5,\n)");
  // A quoted line break stays an escape, so it never splits a line.
  EXPECT_EQ(DebugStruct("T", true).field("s", "a\nb").finish(), "T {\n    s: \"a\\nb\",\n}");
}

TEST(DiagnosticForm, AlternateNestingIndentsEveryLineOfTheInnerValue) {
  const std::string inner = DebugStruct("Inner", true).field("x", 1.0).raw("list", debug_list({"1"}, true)).finish();
  EXPECT_EQ(DebugStruct("Outer", true).raw("inner", inner).field("n", 2u).finish(),
            "Outer {\n"
            "    inner: Inner {\n"
            "        x: 1.0,\n"
            "        list: [\n"
            "            1,\n"
            "        ],\n"
            "    },\n"
            "    n: 2,\n"
            "}");
  EXPECT_EQ(debug_some(inner, true), "Some(\n    Inner {\n        x: 1.0,\n        list: [\n            1,\n"
                                     "        ],\n    },\n)");
  // The compact form of the same structure stays on one line.
  const std::string flat = DebugStruct("Inner").field("x", 1.0).raw("list", debug_list({"1"})).finish();
  EXPECT_EQ(DebugStruct("Outer").raw("inner", flat).field("n", 2u).finish(),
            "Outer { inner: Inner { x: 1.0, list: [1] }, n: 2 }");
}

}}  // namespace
}  // namespace trelline::text
