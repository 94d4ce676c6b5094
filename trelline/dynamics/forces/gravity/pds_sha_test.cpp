// PDS SHADR tables: small files written per case for the header search, the
// degree and order caps, the Fortran exponents and every refusal with its
// exact text.
#include "trelline/dynamics/forces/gravity/pds_sha.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "trelline/dynamics/forces/gravity/field_file_test_cases.hpp"

namespace trelline {
namespace {

using tarsel::testing::ScratchDir;

using PdsCase = testing_gravity::FieldFileCase<std::pair<double, double>>;

// A Mars-like header: R km, GM km^3/s^2, sigma, degree, order, state 1, lon, lat.
const std::string kHeader =
    "   3.3960000000000000E+03,   4.2828372854187757E+04,   7.4153719999999998E-04,   4,   4,   1,   0.0,   0.0\n";

void run(const std::vector<PdsCase>& cases) {
  testing_gravity::run_field_file_cases(cases, "jgmro_120d_sha.tab", PdsShaFile::read);
}

TEST(PdsShaFile, ReadsHeaderAndRows) {
  ScratchDir dir("gravity");
  const auto r = PdsShaFile::read(dir.write_text(
      "jgmro_120d_sha.tab", kHeader + "    2,    0, -8.7450547081842009E-04,  0.0000000000000000E+00,  1.0E-11, 0.0\n"
                                      "    2,    2, -8.4589189645422528E-05,  4.8929829358520035E-05,  1.0E-11, 1.0E-11\n"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const GravityField& f = r.value();
  EXPECT_EQ(f.name(), "jgmro_120d_sha");
  EXPECT_EQ(f.degree(), 4u);
  EXPECT_EQ(f.order(), 2u);
  EXPECT_EQ(f.reference_radius(), 3396.0);  // km, no conversion
  EXPECT_EQ(f.gm(), 4.2828372854187757E+04);
  EXPECT_EQ(f.cnm()[packed_slot(2, 0)], -8.7450547081842009E-04);
  EXPECT_EQ(f.snm()[packed_slot(2, 2)], 4.8929829358520035E-05);
}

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
      {"Fortran exponents in the header", "3.396D+03, 4.28D+04, 0, 2, 2, 1, 0, 0\n", "", 2, 0, {}},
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
  });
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

TEST(PdsShaFile, MissingFileAndLoaderWrapping) {
  const auto r = PdsShaFile::read("/nonexistent/dir/x_sha.tab");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(DataLoadError::pds_sha(r.error()).to_string(),
            "failed to load PDS SHA gravity field: I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace trelline
