// Text PCK kernels read for their BODY<id>_GM assignments: small files
// written per case, the values read, the lines ignored, and each refusal
// with its exact text; then the real GM and orientation kernels and the
// malformed reproducers of tests/data/malformed.
#include "trelline/development_ephemeris/tpc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ScratchDir;

using GmMap = std::map<std::int32_t, double>;

// One row of a test table, filled by position as name, text, values, error. An empty error means
// the load must succeed and give exactly these values. A non-empty error means it must be refused
// with that text, and values is then not looked at, which is why the refusal rows leave it as {}.
struct TpcCase {
  std::string name;
  std::string text;
  GmMap values;       // expected when error is empty
  std::string error;  // expected refusal
};

// Writes each text to a file, loads it and compares the outcome. The function must return void
// because a failed ASSERT_ returns from it at once; the remaining rows of that table are then not
// run, while a failed EXPECT_ lets the loop go on.
void run(const std::vector<TpcCase>& cases) {
  ScratchDir dir;
  for (const auto& c : cases) {
    // Every row fails at the same few source lines, so the row's name has to be attached to the
    // failure to tell which one it was.
    SCOPED_TRACE(c.name);
    const auto r = TextPck::load(dir.write_text("gm.tpc", c.text));
    if (!c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, that is when the load
      // succeeded, so value() is called here only on a result that holds one.
      ASSERT_FALSE(r.ok()) << "read " << r.value().size() << " values";
      // The whole text is compared, so the line number, the quoted value and the echoed source
      // line are all pinned. Rewording a message in the loader means changing the rows here.
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The loader returns an unordered_map. Copying it into an ordered map gives it the type of the
    // expected values and makes a failure print the ids in ascending order.
    const GmMap got(r.value().begin(), r.value().end());
    // Doubles are compared with ==, without a tolerance, so the loader must round a decimal to the
    // same double as the compiler does. An extra or absent id fails too. Since -0.0 == 0.0, a row
    // cannot tell the sign of a zero.
    EXPECT_EQ(got, c.values);
  }
}

const std::string kHead = "KPL/PCK\n\\begindata\n";

// The first line that is not blank decides: trimmed, it must be KPL/PCK in capitals. A file
// without such a line is not refused but gives no GMs, as does a header with nothing after it.
TEST(TextPck, Header) {
  // In the raw string of the refusal for data before a header both backslashes are literal: the
  // file holds one backslash, and the message shows it escaped inside the quotes.
  run({
      {"header first", kHead + "BODY399_GM = ( 3.986004354360959E+05 )\n", {{399, 398600.4354360959}}, ""},
      {"blank lines before the header", "\n   \n\t\nKPL/PCK\n\\begindata\nBODY10_GM = ( 2.0 )\n", {{10, 2.0}}, ""},
      {"header with spaces around", "   KPL/PCK  \n\\begindata\nBODY10_GM = ( 2.0 )\n", {{10, 2.0}}, ""},
      {"data before a header", "\\begindata\nBODY399_GM = ( 1.0 )\n", {},
       R"(TPC invalid header: expected KPL/PCK, got "\\begindata")"},
      {"frame kernel", "KPL/FK\n", {}, R"(TPC invalid header: expected KPL/PCK, got "KPL/FK")"},
      {"lower case", "kpl/pck\n", {}, R"(TPC invalid header: expected KPL/PCK, got "kpl/pck")"},
      {"header trimmed in the message", "  \n  KPL/SPK \t\n", {}, R"(TPC invalid header: expected KPL/PCK, got "KPL/SPK")"},
      {"empty file", "", {}, ""},
      {"blank lines only", "\n\n   \n\t\t\n \r\n", {}, ""},
      {"header only", "KPL/PCK\n", {}, ""},
      {"header and data marker only", "KPL/PCK\n\\begindata\n", {}, ""},
  });
}

TEST(TextPck, Assignments) {
  // The id is read as a number, not as text, so BODY0399_GM sets 399, and 2147483647 is the
  // largest an int32 key can hold. A D or d exponent means the same as E: 3.986004354360959D+05 is
  // 398600.4354360959.
  run({
      {"one GM", kHead + "BODY399_GM = ( 3.986004354360959E+05 )\n", {{399, 398600.4354360959}}, ""},
      {"no final newline", kHead + "BODY399_GM = ( 3.986004354360959E+05 )", {{399, 398600.4354360959}}, ""},
      {"several bodies",
       kHead + "BODY10_GM = ( 1.3271244004127942E+11 )\nBODY301_GM = ( 4.902800118457551E+03 )\n"
               "  BODY2000001_GM   =   (   6.2628888644409933E+01   )  \n",
       {{10, 1.3271244004127942E+11}, {301, 4.902800118457551E+03}, {2000001, 6.2628888644409933E+01}},
       ""},
      {"no spaces", kHead + "BODY5_GM=(1.2671276409999998E+08)\n", {{5, 1.2671276409999998E+08}}, ""},
      {"D exponent", kHead + "BODY399_GM = ( 3.986004354360959D+05 )\n", {{399, 398600.4354360959}}, ""},
      {"d exponent", kHead + "BODY399_GM = ( 3.986004354360959d+05 )\n", {{399, 398600.4354360959}}, ""},
      {"plain decimal", kHead + "BODY399_GM = ( 398600.4354360959 )\n", {{399, 398600.4354360959}}, ""},
      {"signs", kHead + "BODY1_GM = ( +2.5 )\nBODY2_GM = ( -0.0 )\n", {{1, 2.5}, {2, 0.0}}, ""},
      {"zero", kHead + "BODY2_GM = ( 0.0 )\n", {{2, 0.0}}, ""},
      {"tabs inside the parentheses", kHead + "BODY3_GM = (\t9.0\t)\n", {{3, 9.0}}, ""},
      {"second assignment wins", kHead + "BODY399_GM = ( 1.0 )\nBODY10_GM = ( 5.0 )\nBODY399_GM = ( 2.0 )\n",
       {{399, 2.0}, {10, 5.0}}, ""},
      {"largest id", kHead + "BODY2147483647_GM = ( 1.0 )\n", {{2147483647, 1.0}}, ""},
      {"leading zeros", kHead + "BODY0399_GM = ( 1.0 )\n", {{399, 1.0}}, ""},
      {"CRLF line ends", "KPL/PCK\r\n\\begindata\r\nBODY399_GM = ( 3.986004354360959E+05 )\r\n\\begintext\r\n",
       {{399, 398600.4354360959}}, ""},
  });
}

TEST(TextPck, IgnoredLines) {
  // A name counts only if the whole of it is BODY, digits and _GM, so a prefix, a suffix or absent
  // digits make it another variable. The row after a text marker holds an eleven-digit id with the
  // value x, which would be refused in a data section; its empty error shows that text sections
  // are not parsed at all.
  run({
      {"before the data marker",
       "KPL/PCK\nBODY399_GM = ( 1.0 )\n\\begindata\nBODY10_GM = ( 5.0 )\n", {{10, 5.0}}, ""},
      {"after a text marker",
       kHead + "BODY10_GM = ( 5.0 )\n\\begintext\nBODY399_GM = ( 1.0 )\nBODY12345678901_GM = ( x )\n",
       {{10, 5.0}}, ""},
      {"data again after text",
       kHead + "\\begintext\nBODY1_GM = ( 1.0 )\n\\begindata\nBODY2_GM = ( 2.0 )\n", {{2, 2.0}}, ""},
      {"radii", kHead + "BODY399_RADII = ( 6378.1366 6378.1366 6356.7519 )\n", {}, ""},
      {"pole", kHead + "BODY399_POLE_RA = ( 0. -0.641 0. )\n", {}, ""},
      {"no id", kHead + "BODY_GM = ( 1.0 )\n", {}, ""},
      {"other names", kHead + "NAIF_BODY_NAME += ( 'EARTH' )\nFRAME_ITRF93 = ( 13000 )\n", {}, ""},
      {"GM with a suffix", kHead + "BODY399_GM_SIGMA = ( 1.0 )\nBODY399_GML = ( 2.0 )\n", {}, ""},
      {"names that contain a GM name",
       kHead + "BODY399_GMX = ( 1.0 )\nNOTBODY10_GM = ( 2.0 )\nXBODY3_GM=(3)\nBODY3_GM2 = ( 4 )\n"
               "BODYA_GM = ( 5 )\n",
       {}, ""},
      {"continuation lines of another variable",
       kHead + "BODY000_GMLIST = ( 1 2\n  399 BODY5_GM\n  10 )\n"
               "BODY4_NUT_PREC_ANGLES = (\n  190.7 15917.1\n  21.4 31834.2 )\n",
       {}, ""},
  });
}

// The kernel language lets a value stand bare or in parentheses, on the line
// of the "=" or on later lines; all give the one value.
TEST(TextPck, ValueForms) {
  // Several rows put BODY10_GM after a value that ends on a later line, to show that reading
  // resumes right behind that value and loses no assignment. In the shortest form 1.5D2 is 1.5
  // times 10^2, hence 150.
  run({
      {"without parentheses", kHead + "BODY399_GM = 3.986004354360959E+05\n", {{399, 398600.4354360959}}, ""},
      {"without parentheses or spaces", kHead + "BODY399_GM=1.5D2\n", {{399, 150.0}}, ""},
      {"value on the next line", kHead + "BODY399_GM =\n  398600.435436\n", {{399, 398600.435436}}, ""},
      {"parenthesis on the next line", kHead + "BODY399_GM =\n\n  ( 398600.435436 )\n", {{399, 398600.435436}}, ""},
      {"value on the line after the parenthesis", kHead + "BODY399_GM = (\n   398600.435436 )\n",
       {{399, 398600.435436}}, ""},
      {"closing parenthesis on a line of its own", kHead + "BODY399_GM = ( 398600.435436\n\n )\nBODY10_GM = ( 2 )\n",
       {{399, 398600.435436}, {10, 2.0}}, ""},
      {"spread over four lines", kHead + "BODY399_GM\t=\n(\n398600.435436\n)\n", {{399, 398600.435436}}, ""},
      {"CR line ends", "KPL/PCK\r\\begindata\rBODY399_GM = (\r 398600.435436 )\rBODY10_GM = 2\r",
       {{399, 398600.435436}, {10, 2.0}}, ""},
  });
}

TEST(TextPck, ParseErrors) {
  run({
      {"eleven-digit id", kHead + "BODY12345678901_GM = ( 1.0 )\n", {},
       "TPC parse error at line 3: cannot parse NAIF ID: \"12345678901\"\n  line: BODY12345678901_GM = ( 1.0 )"},
      {"id past int32", kHead + "\nBODY2147483648_GM = ( 1.0 )\n", {},
       "TPC parse error at line 4: cannot parse NAIF ID: \"2147483648\"\n  line: BODY2147483648_GM = ( 1.0 )"},
      {"two numbers", kHead + "BODY399_GM = ( 1.0 2.0 )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"1.0 2.0\"\n  line: BODY399_GM = ( 1.0 2.0 )"},
      {"empty parentheses", kHead + "BODY399_GM = ( )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"\"\n  line: BODY399_GM = ( )"},
      {"not a number", kHead + "BODY399_GM = ( 'EARTH' )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"'EARTH'\"\n  line: BODY399_GM = ( 'EARTH' )"},
      {"comma separated", kHead + "BODY399_GM = ( 1.0, )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"1.0,\"\n  line: BODY399_GM = ( 1.0, )"},
      {"line number counts blank lines and CRLF", "KPL/PCK\r\n\r\n\\begindata\r\n\r\nBODY1_GM = ( a )\r\n", {},
       "TPC parse error at line 5: cannot parse GM value: \"a\"\n  line: BODY1_GM = ( a )"},
      {"line trimmed in the message", kHead + "   BODY399_GM = ( 1 1 )   \n", {},
       "TPC parse error at line 3: cannot parse GM value: \"1 1\"\n  line: BODY399_GM = ( 1 1 )"},
      {"not UTF-8", kHead + "BODY399_GM = ( 1.0 ) \xff\n", {}, "TPC I/O error: stream did not contain valid UTF-8"},
      {"closing parenthesis only", kHead + "BODY399_GM = 3.98E+05 )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"3.98E+05 )\"\n  line: BODY399_GM = 3.98E+05 )"},
      {"parentheses reversed", kHead + "BODY399_GM = ) 3.98E+05 (\n", {},
       "TPC parse error at line 3: cannot parse GM value: \") 3.98E+05 (\"\n  line: BODY399_GM = ) 3.98E+05 ("},
      {"two signs", kHead + "BODY5_GM = ( +-7 )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"+-7\"\n  line: BODY5_GM = ( +-7 )"},
      {"two values over two lines", kHead + "BODY399_GM = ( 1.0\n  2.0 )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"1.0 2.0\"\n  line: BODY399_GM = ( 1.0"},
      {"the next assignment read as the value", kHead + "BODY399_GM =\nBODY10_GM = ( 1.0 )\n", {},
       "TPC parse error at line 3: cannot parse GM value: \"BODY10_GM = ( 1.0 )\"\n  line: BODY399_GM ="},
      {"no equals sign", kHead + "BODY399_GM ( 1.0 )\n", {},
       "TPC parse error at line 3: expected \"=\" after BODY399_GM\n  line: BODY399_GM ( 1.0 )"},
      {"name alone", kHead + "BODY399_GM\n", {},
       "TPC parse error at line 3: expected \"=\" after BODY399_GM\n  line: BODY399_GM"},
      {"no value at the end of the file", kHead + "BODY399_GM =\n\n", {},
       "TPC parse error at line 3: no value follows \"=\" for BODY399_GM\n  line: BODY399_GM ="},
      {"no value before a text marker", kHead + "BODY399_GM =\n\\begintext\n398600.4\n", {},
       "TPC parse error at line 3: no value follows \"=\" for BODY399_GM\n  line: BODY399_GM ="},
      {"no closing parenthesis at the end of the file", kHead + "BODY399_GM = ( 398600.4\n", {},
       "TPC parse error at line 3: GM value of BODY399_GM has no closing parenthesis\n  line: BODY399_GM = ( 398600.4"},
      {"no closing parenthesis before a text marker", kHead + "BODY399_GM = ( 398600.4\n\\begintext\n)\n", {},
       "TPC parse error at line 3: GM value of BODY399_GM has no closing parenthesis\n  line: BODY399_GM = ( 398600.4"},
      {"no closing parenthesis before a data marker", kHead + "BODY399_GM = (\n\\begindata\n1 )\n", {},
       "TPC parse error at line 3: GM value of BODY399_GM has no closing parenthesis\n  line: BODY399_GM = ("},
  });
}

// NOTE: "+=" appends to a variable; a GM is one value, so the form is refused
// whether or not the GM was assigned before, never read as either value.
TEST(TextPck, AppendIsRefused) {
  // The second row has no spaces around the operator and still must be seen as an append. The last
  // row shows that the refusal is limited to GM names: appending to another variable is passed
  // over and the GM after it is read.
  run({
      {"append to a new GM", kHead + "BODY301_GM += ( 3.0 )\n", {},
       "TPC parse error at line 3: cannot append to BODY301_GM with \"+=\": a GM is one value, assigned with \"=\"\n"
       "  line: BODY301_GM += ( 3.0 )"},
      {"append to an assigned GM", kHead + "BODY301_GM = ( 4902.8 )\nBODY301_GM+=(3.0)\n", {},
       "TPC parse error at line 4: cannot append to BODY301_GM with \"+=\": a GM is one value, assigned with \"=\"\n"
       "  line: BODY301_GM+=(3.0)"},
      {"append to another variable", kHead + "NAIF_BODY_CODE += ( 399 )\nBODY3_GM = ( 1 )\n", {{3, 1.0}}, ""},
  });
}

// A GM is a mass times G: NaN, inf or a negative value would turn every
// force that uses it into nonsense.
TEST(TextPck, NonFiniteOrNegativeGmsAreRefused) {
  const auto refusal = [](const std::string& value) {
    return "TPC parse error at line 4: GM value of BODY399_GM must be finite and not negative: \"" + value +
           "\"\n  line: BODY399_GM = ( " + value + " )";
  };
  std::vector<TpcCase> cases;
  // 1e999 and 1D999 are well-formed numbers beyond the largest double, about 1.8e308, so they must
  // be refused as not finite rather than as unparsable. -1e-300 is tiny but still representable
  // and negative, so it must not pass as zero.
  for (const std::string value : {"NaN", "nan", "inf", "-inf", "INFINITY", "1e999", "1D999", "-1e-300", "-4902.8"}) {
    cases.push_back({value, kHead + "BODY10_GM = ( 1.0 )\nBODY399_GM = ( " + value + " )\n", {}, refusal(value)});
  }
  cases.push_back({"over two lines", kHead + "BODY10_GM = ( 1.0 )\nBODY399_GM = (\n  nan )\n", {},
                   "TPC parse error at line 4: GM value of BODY399_GM must be finite and not negative: \"nan\"\n"
                   "  line: BODY399_GM = ("});
  cases.push_back({"bare", kHead + "BODY10_GM = ( 1.0 )\nBODY399_GM = -1\n", {},
                   "TPC parse error at line 4: GM value of BODY399_GM must be finite and not negative: \"-1\"\n"
                   "  line: BODY399_GM = -1"});
  run(cases);
}

TEST(TextPck, IoErrors) {
  ScratchDir dir;
  // Nothing was written to the new scratch directory, so this path names no file and the load
  // meets ENOENT, which is 2 on Linux.
  const auto missing = TextPck::load((dir.path() / "absent.tpc").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), TpcError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(), "TPC I/O error: No such file or directory (os error 2)");
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(missing.error().io_error().has_value());
  EXPECT_EQ(missing.error().io_error()->os_code(), 2);
  // On Linux a directory can be opened for reading and it is read() that fails, with EISDIR, 21.
  // The error of the read has to be reported like that of the open, or a directory would pass for
  // an empty kernel.
  const auto directory = TextPck::load(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().to_string(), "TPC I/O error: Is a directory (os error 21)");
}

// The kind is what a caller can branch on without comparing message texts, so it is checked apart
// from them: a wrong first line is InvalidHeader, a bad assignment below a good header is Parse.
TEST(TextPck, ErrorKinds) {
  ScratchDir dir;
  const auto header = TextPck::load(dir.write_text("a.tpc", "\\begindata\n"));
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error().kind(), TpcError::Kind::InvalidHeader);
  const auto parse = TextPck::load(dir.write_text("b.tpc", kHead + "BODY1_GM = ( x )\n"));
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().kind(), TpcError::Kind::Parse);
}

// Takes a path below tests/data without a leading slash.
std::string data_file(const std::string& relative) {
  return tarsel::testing::source_root() + "/tests/data/" + relative;
}

TEST(TextPck, RealKernels) {
  const auto gm = TextPck::load(data_file("kernels/gm_de440.tpc"));
  ASSERT_TRUE(gm.ok()) << gm.error().to_string();
  // 114 BODY<id>_GM assignments, counted independently with a regular
  // expression over the file.
  EXPECT_EQ(gm.value().size(), 114u);
  // The kernel's Earth value differs from the 398600.4354360959 of the small cases from the fourth
  // decimal on, so the two are not interchangeable. at() throws for an absent id, which the test
  // framework reports as a failure.
  EXPECT_EQ(gm.value().at(399), 3.9860043550702266E+05);
  EXPECT_EQ(gm.value().at(10), 1.3271244004127942E+11);
  // The same kernel with CR-only line ends reads alike.
  const auto cr = TextPck::load(data_file("malformed/gm_de440_cr_only.tpc"));
  ASSERT_TRUE(cr.ok()) << cr.error().to_string();
  // Ids and values must be equal to the last bit, since both files hold the same digits and differ
  // only in their line ends.
  EXPECT_EQ(GmMap(cr.value().begin(), cr.value().end()), GmMap(gm.value().begin(), gm.value().end()));
  // An orientation kernel full of vectors over many lines and no GM.
  const auto pck = TextPck::load(data_file("kernels/pck00011.tpc"));
  ASSERT_TRUE(pck.ok()) << pck.error().to_string();
  // A kernel without GMs is a success with an empty map, so ok() alone does not tell a caller that
  // it has any GM.
  EXPECT_TRUE(pck.value().empty());
}

TEST(TextPck, MalformedReproducers) {
  // An empty kernel reads as no GMs; a data directory that needs GMs refuses
  // it there.
  const auto empty = TextPck::load(data_file("malformed/gm_empty.tpc"));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_TRUE(empty.value().empty());
  // Both files hold the same two GMs in different layouts, so one expected map serves for both.
  for (const char* name : {"malformed/gm_no_parens.tpc", "malformed/gm_multiline.tpc"}) {
    SCOPED_TRACE(name);
    const auto r = TextPck::load(data_file(name));
    // This runs in the test body itself, so a failure here ends the whole test and the refusals
    // below are not checked.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The extra parentheses around the expected map are needed: the preprocessor does not group by
    // braces and would split the initializer at its commas into further macro arguments.
    EXPECT_EQ(GmMap(r.value().begin(), r.value().end()),
              (GmMap{{399, 398600.435436}, {10, 1.32712440041279419E+11}}));
  }
  const struct {
    const char* name;
    const char* error;
  } refused[] = {
      {"malformed/gm_nan_inf.tpc",
       "TPC parse error at line 3: GM value of BODY399_GM must be finite and not negative: \"NaN\"\n"
       "  line: BODY399_GM = ( NaN )"},
      // BODY399_GMX and NOTBODY10_GM are passed over; the "+=" is the first refusal.
      {"malformed/gm_lenient_names.tpc",
       "TPC parse error at line 5: cannot append to BODY301_GM with \"+=\": a GM is one value, assigned with \"=\"\n"
       "  line: BODY301_GM += ( 3.0 )"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = TextPck::load(data_file(c.name));
    ASSERT_FALSE(r.ok());
    // to_string() is compared as a std::string with the C string, so the texts are compared and
    // not the pointers.
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(GmTable, ConvertsToAstronomicalUnitsAndDays) {
  // 86400^2 / au^3 with the au of 149597870.7 km, to within one ulp.
  const long double au = 149597870.7L;
  // The factor lies between 2^-49 and 2^-48, where neighbouring doubles are 2^-101, about
  // 3.94e-31, apart; the tolerance is just above that. The reference is computed in long double
  // and narrowed once at the end, to keep its own rounding out of the comparison.
  EXPECT_NEAR(kGmUnitFactor, static_cast<double>(86400.0L * 86400.0L / (au * au * au)), 4e-31);
  GmTable table;
  // The map holds the kernel's km^3/s^2 figures unchanged, and the factor is applied at lookup.
  // For id 10 that gives 1.3271e11 times 2.2297e-15, about 2.959e-4 au^3/day^2.
  table.values = {{399, 398600.4354360959}, {10, 1.3271244004127942E+11}};
  // Exact equality holds because the lookup does the same single multiplication, with unit_factor
  // left at its default. Multiplying in another order or in several steps could change the last
  // bit.
  EXPECT_EQ(table.gm_au3_day2(399), 398600.4354360959 * kGmUnitFactor);
  // The Sun's GM is the Gaussian constant squared, k = 0.01720209895.
  EXPECT_NEAR(*table.gm_au3_day2(10), 0.01720209895 * 0.01720209895, 1e-12);
  // An absent id gives no value rather than 0.0, which is a legitimate GM in a kernel and must
  // stay distinguishable from it.
  EXPECT_EQ(table.gm_au3_day2(2000001), std::nullopt);
}

}}  // namespace
}  // namespace trelline
