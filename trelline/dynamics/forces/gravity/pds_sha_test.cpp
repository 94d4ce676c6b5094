// PDS SHADR tables: small files written per case for the header search, the
// degree and order caps, the Fortran exponents and every refusal with its
// exact text; long pathological lines for the cost of the header search; the
// malformed reproducers of tests/data/malformed.
#include "trelline/dynamics/forces/gravity/pds_sha.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/dynamics/forces/gravity/field_file_test_cases.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ScratchDir;

using PdsCase = testing_gravity::FieldFileCase<std::pair<double, double>>;

// A Mars-like header: R km, GM km^3/s^2, sigma, degree, order, state 1, lon, lat.
const std::string kHeader =
    "   3.3960000000000000E+03,   4.2828372854187757E+04,   7.4153719999999998E-04,   4,   4,   1,   0.0,   0.0\n";

// Each case gives a name, the file text and the expected error text, and for a table that reads,
// the degree, the order and the coefficients as {{n, m}, {C, S}}. The fixed file name matters
// because the field is named after the file's stem.
void run(const std::vector<PdsCase>& cases) {
  testing_gravity::run_field_file_cases(cases, "jgmro_120d_sha.tab", PdsShaFile::read);
}

// The header promises degree and order 4 while the rows stop at (2, 2). The degree is taken from
// the header, but the order is the highest one stored, so the field comes out as degree 4 and
// order 2.
TEST(PdsShaFile, ReadsHeaderAndRows) {
  ScratchDir dir("gravity");
  const auto r = PdsShaFile::read(dir.write_text(
      "jgmro_120d_sha.tab", kHeader + "    2,    0, -8.7450547081842009E-04,  0.0000000000000000E+00,  1.0E-11, 0.0\n"
                                      "    2,    2, -8.4589189645422528E-05,  4.8929829358520035E-05,  1.0E-11, 1.0E-11\n"));
  // The assertion has to stop the test here, because r.value() below needs a successful result.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const GravityField& f = r.value();
  EXPECT_EQ(f.name(), "jgmro_120d_sha");
  EXPECT_EQ(f.degree(), 4u);
  // min(order cap 4, highest order stored 2) = 2.
  EXPECT_EQ(f.order(), 2u);
  EXPECT_EQ(f.reference_radius(), 3396.0);  // km, no conversion
  EXPECT_EQ(f.gm(), 4.2828372854187757E+04);
  // Slots are n(n+1)/2 + m, so (2, 0) is slot 3 and (2, 2) is slot 5. Exact comparison is right
  // because the reader stores the parsed doubles without any arithmetic.
  EXPECT_EQ(f.cnm()[packed_slot(2, 0)], -8.7450547081842009E-04);
  EXPECT_EQ(f.snm()[packed_slot(2, 2)], 4.8929829358520035E-05);
}

// A line becomes the header once it has eight fields and its first one parses. A bad GM, degree,
// order or normalization after that ends the read with an error instead of moving the search to
// the next line. The positivity checks on radius and GM come last, so "-.5E+01" is first accepted
// as a header start and then refused as the radius -5.
TEST(PdsShaFile, HeaderSearch) {
  run({
      {"label before the values", "PDS_VERSION_ID = PDS3\nOBJECT = TABLE: " + std::string(kHeader.substr(3)) +
                                      "2, 1, 1.0e-9, 2.0e-9\n",
       "", 4, 1, {{{2, 1}, {1e-9, 2e-9}}}},
      {"leading point and sign", "-.5E+01, 1.0, 0, 2, 2, 1, 0, 0\n2, 0, 1D-3, 0\n",
       "Invalid header: reference radius must be positive and finite: -.5E+01"},
      {"seven numeric fields are skipped", "1.0, 2.0, 3.0, 4, 4, 1, 0.0\n" + kHeader + "3, 3, 1e-7, 0\n", "", 4, 3,
       {{{3, 3}, {1e-7, 0.0}}}},
      {"no header", "1.0, 2.0\nabc, def, g, h, i, j, k, l\n", "Invalid header: SHADR header not found"},
      {"empty file", "", "Invalid header: SHADR header not found"},
      {"Fortran exponents in the header", "3.396D+03, 4.28D+04, 0, 2, 2, 1, 0, 0\n2, 0, 1e-3, 0\n", "", 2, 0,
       {{{2, 0}, {1e-3, 0.0}}}},
      {"normalization state 0", "3396.0, 42828.3, 0, 4, 4, 0, 0, 0\n",
       "Unsupported normalization state: 0 (only 1 = fully normalized is supported)"},
      {"normalization state -7", "3396.0, 42828.3, 0, 4, 4, -7, 0, 0\n",
       "Unsupported normalization state: -7 (only 1 = fully normalized is supported)"},
      {"bad GM", "3396.0, 4x, 0, 4, 4, 1, 0, 0\n", "Invalid header: cannot parse GM: 4x"},
      {"bad degree", "3396.0, 42828.3, 0, 4.0, 4, 1, 0, 0\n", "Invalid header: cannot parse degree: 4.0"},
      {"bad order", "3396.0, 42828.3, 0, 4, , 1, 0, 0\n", "Invalid header: cannot parse order: "},
      {"bad normalization", "3396.0, 42828.3, 0, 4, 4, one, 0, 0\n", "Invalid header: cannot parse normalization: one"},
      {"zero GM", "3396.0, 0.0, 0, 4, 4, 1, 0, 0\n", "Invalid header: GM must be positive and finite: 0.0"},
      {"infinite radius", "1.0e999, 1.0, 0, 4, 4, 1, 0, 0\n",
       "Invalid header: reference radius must be positive and finite: 1.0e999"},
      // "inf" holds no digit, so the search starts at "1.0" and finds 7 fields.
      {"a radius word is not found", "inf, 1.0, 0, 4, 4, 1, 0, 0\n", "Invalid header: SHADR header not found"},
      // "12x 3.396E+03" is no number, so the search goes on to the next run of
      // digits, "3.396E+03", whose field is one.
      {"digits in the label", "R12x 3.396E+03, 4.28E+04, 0, 2, 2, 1, 0, 0\n2, 2, 1e-6, 2e-6\n", "", 2, 2,
       {{{2, 2}, {1e-6, 2e-6}}}},
      {"a point after a long run of digits",
       "ID 000001." + std::string(20, '0') + "5, 4.28E+04, 0, 2, 2, 1, 0, 0\n2, 0, 1e-3, 0\n", "", 2, 0,
       {{{2, 0}, {1e-3, 0.0}}}},
      {"a number without a point is passed over", "N 7, 3.396E+03, 4.28E+04, 0, 2, 2, 1, 0, 0\n2, 1, 1e-9, 0\n", "", 2,
       1, {{{2, 1}, {1e-9, 0.0}}}},
      {"no coefficient rows", kHeader, "Invalid header: promises degree 4 but no coefficient row follows"},
      {"no coefficient rows, blank lines only", kHeader + "\n  \n",
       "Invalid header: promises degree 4 but no coefficient row follows"},
      {"degree 0 needs no rows", "3396.0, 42828.3, 0, 0, 0, 1, 0, 0\n", "", 0, 0, {}},
  });
}

// The header search reads each candidate line once: lines of a million
// characters that would make a search trying every digit against the rest of
// its field run for hours. The time bound only guards against a hang; a
// linear search takes milliseconds.
TEST(PdsShaFile, HeaderSearchIsLinear) {
  const std::size_t n = 1'000'000;
  // 500 000 runs of one digit each. Every run is tried once, and the parse stops at the "a" after
  // it.
  std::string runs;
  for (std::size_t i = 0; i < n / 2; ++i) runs += "1a";
  std::string exponents;
  for (std::size_t i = 0; i < n / 4; ++i) exponents += "1.1e";
  // None of these lines can be a header. The first five split into two fields at most, short of
  // the eight needed; the last has far more than eight, but its first field is empty and so is no
  // number.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"one run of digits", std::string(n, '1') + ","},
      {"one run of digits and no comma", std::string(n, '1')},
      {"many short runs", runs + ","},
      {"many runs cut by exponents", exponents + ","},
      {"one number with a point", std::string(n, '1') + ".5,"},
      {"many commas", std::string(n, ',') + "1"},
  };
  ScratchDir dir("gravity");
  for (const auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    // The measured time covers writing the file as well as reading it.
    const auto start = std::chrono::steady_clock::now();
    const auto r = PdsShaFile::read(dir.write_text("long_sha.tab", line + "\n"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Reaching the end of the file without a header is what ends each read, so the whole line has
    // been searched and split by then.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid header: SHADR header not found");
    EXPECT_LT(seconds, 2.0);
  }
}

TEST(PdsShaFile, DataRows) {
  run({
      {"degree 120 and order 120 give 10 and 10",
       "3396.0, 42828.3, 0, 120, 120, 1, 0, 0\n10, 10, 1e-9, -1e-9\n11, 0, 9, 9\n120, 120, x, y\n", "", 10, 10,
       {{{10, 10}, {1e-9, -1e-9}}}},
      {"header order 5 stores orders 0..5",
       "3396.0, 42828.3, 0, 10, 5, 1, 0, 0\n6, 5, 1e-8, 2e-8\n6, 6, 3e-8, 4e-8\n10, 10, 5, 5\n", "", 10, 5,
       {{{6, 5}, {1e-8, 2e-8}}, {{6, 6}, {0.0, 0.0}}, {{10, 10}, {0.0, 0.0}}}},
      {"three fields", kHeader + "2, 0, 1.0\n",
       "Parse error at line 2: coefficient line requires at least 4 comma-separated fields, got 3\n  2, 0, 1.0"},
      {"Fortran exponents in rows", kHeader + "  2, 1, 1.5D-09, -2.5d-09\n", "", 4, 1, {{{2, 1}, {1.5e-9, -2.5e-9}}}},
      {"bad C shows the rewritten text", kHeader + "2, 1, 1.0d-3x, 0\n",
       "Parse error at line 2: cannot parse C coefficient: 1.0e-3x\n  2, 1, 1.0d-3x, 0"},
      {"bad S", kHeader + "\n2, 1, 0, \n",
       "Parse error at line 3: cannot parse S coefficient: \n  2, 1, 0, "},
      {"bad degree", kHeader + "two, 1, 0, 0\n", "Parse error at line 2: cannot parse degree\n  two, 1, 0, 0"},
      {"bad order", kHeader + "2, -1, 0, 0\n", "Parse error at line 2: cannot parse order\n  2, -1, 0, 0"},
      {"order above degree is refused", kHeader + "2, 3, 1.0, 1.0\n",
       "Parse error at line 2: order 3 exceeds degree 2\n  2, 3, 1.0, 1.0"},
      {"rows above the degree are skipped before the order is read", kHeader + "5, x, y, z\n", "", 4, 0, {}},
      {"CRLF", "3396.0, 42828.3, 0, 2, 2, 1, 0, 0\r\n2, 2, 1e-6, 2e-6\r\n", "", 2, 2, {{{2, 2}, {1e-6, 2e-6}}}},
      {"invalid UTF-8", kHeader + "2, 0, 1e-3, 0 \xfe\n", "I/O error: stream did not contain valid UTF-8"},
  });
}

// One NaN or infinite coefficient would make every acceleration of the field
// NaN or infinite.
TEST(PdsShaFile, NonFiniteCoefficientsAreRefused) {
  // The words parse as numbers, and 1e999 and -1D400 lie beyond the double range and read as
  // infinities, so the refusal comes from the finiteness check and not from the parser.
  std::vector<PdsCase> cases;
  for (const std::string value : {"nan", "NaN", "-nan", "inf", "-Infinity", "1e999", "-1D400"}) {
    std::string shown = value;  // the message shows the text with a D exponent made E
    for (char& ch : shown) ch = ch == 'D' ? 'E' : ch;
    cases.push_back({"C " + value, kHeader + "2, 0, -1e-3, 0\n2, 1, " + value + ", 0\n",
                     "Parse error at line 3: C coefficient must be finite: " + shown + "\n  2, 1, " + value + ", 0"});
    // C is checked before S, so it must be finite here for the S check to be reached.
    cases.push_back({"S " + value, kHeader + "2, 1, 1e-9, " + value + "\n",
                     "Parse error at line 2: S coefficient must be finite: " + shown + "\n  2, 1, 1e-9, " + value});
  }
  // Degree 5 is above the header's 4, so the row is skipped before its nan and inf are looked at.
  // Only (2, 0) is stored, which leaves order 0.
  cases.push_back({"above the degree read", kHeader + "2, 0, -1e-3, 0\n5, 0, nan, inf\n", "", 4, 0,
                   {{{2, 0}, {-1e-3, 0.0}}}});
  run(cases);
}

// These inputs are read from the source tree instead of being written to a scratch directory, so
// the test depends on source_root() and on the file names staying as they are.
TEST(PdsShaFile, MalformedReproducers) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"pds_nan.tab", "Parse error at line 2: C coefficient must be finite: nan\n  2, 0, nan, 0"},
      // One line of 100 000 digits and a comma: no header, found quickly.
      {"pds_header_search_quadratic_100k.tab", "Invalid header: SHADR header not found"},
  };
  // The trace names the input in a failure message, since all cases share the same assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = PdsShaFile::read(tarsel::testing::source_root() + "/tests/data/malformed/" + c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(PdsShaFile, MissingFileAndLoaderWrapping) {
  // Opening fails before any line is read, and the reader passes the cause on as an I/O error.
  const auto r = PdsShaFile::read("/nonexistent/dir/x_sha.tab");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // The loader's error puts its own prefix in front of the reader's text and leaves that text
  // unchanged.
  EXPECT_EQ(DataLoadError::pds_sha(r.error()).to_string(),
            "failed to load PDS SHA gravity field: I/O error: No such file or directory (os error 2)");
}

}}  // namespace
}  // namespace trelline
