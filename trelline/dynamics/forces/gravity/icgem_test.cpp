// ICGEM .gfc files: the real EGM2008 excerpt read row by row against the
// file's own text, then small files written per case for the header rules,
// the skipped rows and every refusal with its exact text.
#include "trelline/dynamics/forces/gravity/icgem.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/dynamics/forces/gravity/field_file_test_cases.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ScratchDir;

std::string egm2008_path() { return tarsel::testing::source_root() + "/tests/data/gravity/EGM2008_20.gfc"; }

TEST(IcgemFile, ReadsTheEgm2008Excerpt) {
  const auto r = IcgemFile::read(egm2008_path());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const GravityField& f = r.value();
  EXPECT_EQ(f.name(), "EGM2008");
  // The header says max_degree 90 though the file stops at 20: degrees above
  // 10 are skipped either way.
  EXPECT_EQ(f.degree(), 10u);
  EXPECT_EQ(f.order(), 10u);
  ASSERT_EQ(f.cnm().size(), 66u);
  EXPECT_EQ(f.reference_radius(), 0.63781363E+07 / 1000.0);
  EXPECT_EQ(f.gm(), 0.3986004415E+15 / 1e9);
  EXPECT_DOUBLE_EQ(f.reference_radius(), 6378.1363);
  EXPECT_DOUBLE_EQ(f.gm(), 398600.4415);

  // The rows quoted from the file.
  EXPECT_EQ(f.cnm()[packed_slot(2, 0)], -0.484165143790815e-03);
  EXPECT_EQ(f.snm()[packed_slot(2, 0)], 0.0);
  EXPECT_EQ(f.cnm()[packed_slot(2, 2)], 0.243938357328313e-05);
  EXPECT_EQ(f.snm()[packed_slot(2, 2)], -0.140027370385934e-05);

  // Every stored coefficient equals its row, parsed here by strtod.
  std::ifstream in(egm2008_path());
  ASSERT_TRUE(in);
  std::string line;
  std::map<std::pair<std::size_t, std::size_t>, std::pair<double, double>> rows;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, c, s;
    std::size_t n = 0, m = 0;
    if (!(ls >> key >> n >> m >> c >> s) || key != "gfc") continue;
    rows[{n, m}] = {std::strtod(c.c_str(), nullptr), std::strtod(s.c_str(), nullptr)};
  }
  ASSERT_EQ(rows.size(), 229u);  // degrees 0 and 2..20, every order; no degree-1 rows
  for (std::size_t n = 0; n <= 10; ++n) {
    for (std::size_t m = 0; m <= n; ++m) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " m=" << m);
      const auto row = rows.find({n, m});
      const std::pair<double, double> want = row == rows.end() ? std::pair{0.0, 0.0} : row->second;
      EXPECT_EQ(f.cnm()[packed_slot(n, m)], want.first);
      EXPECT_EQ(f.snm()[packed_slot(n, m)], want.second);
    }
  }
}

using IcgemCase = testing_gravity::FieldFileCase<double>;

const std::string kHead =
    "modelname test\nradius 6378136.3\nearth_gravity_constant 3.986004415E+14\nmax_degree 3\nend_of_head\n";

void run(const std::vector<IcgemCase>& cases) {
  testing_gravity::run_field_file_cases(cases, "field.gfc", IcgemFile::read);
}

TEST(IcgemFile, HeaderRules) {
  run({
      {"units", kHead + "gfc 2 0 -1e-3 0\n", "", 3, 0, {{{2, 0}, -1e-3}}},
      {"no norm key", kHead + "gfc 2 2 1e-6 2e-6\n", "", 3, 2, {{{2, 2}, 1e-6}}},
      {"norm fully_normalized",
       "norm fully_normalized\nradius 1\ngravity_constant 1\nmax_degree 2\nend_of_head\ngfc 2 0 -1e-3 0\n", "", 2, 0,
       {{{2, 0}, -1e-3}}},
      {"other norm",
       "norm unnormalized\nradius 1\ngravity_constant 1\nmax_degree 2\nend_of_head\n",
       R"(Unsupported normalization: "unnormalized" (only "fully_normalized" is supported))"},
      {"norm with a quote", "radius 1\ngravity_constant 1\nmax_degree 2\nnorm a\"b\nend_of_head\n",
       R"(Unsupported normalization: "a\"b" (only "fully_normalized" is supported))"},
      {"begin_of_head, blank and key-only lines", "begin_of_head\n\n   \nproduct_type\n" + kHead + "gfc 0 0 1 0\n", "",
       3, 0, {}},
      {"repeated key overrides", "max_degree 7\n" + kHead + "gfc 0 0 1 0\n", "", 3, 0, {}},
      {"end_of_head with trailing text",
       "radius 1\ngravity_constant 1\nmax_degree 2\n  end_of_head =====\ngfc 2 2 1e-6 0\n", "", 2, 2, {{{2, 2}, 1e-6}}},
      {"CRLF lines", "radius 1\r\ngravity_constant 1\r\nmax_degree 2\r\nend_of_head\r\ngfc 2 1 5e-7 0\r\n", "", 2,
       1, {{{2, 1}, 5e-7}}},
      {"no end_of_head", "radius 1\ngravity_constant 1\nmax_degree 2\n", "Invalid header: end_of_head marker not found"},
      {"empty file", "", "Invalid header: end_of_head marker not found"},
      {"no radius", "gravity_constant 1\nmax_degree 2\nend_of_head\n", "Missing required header field: radius"},
      {"no gravity constant", "radius 1\nmax_degree 2\nend_of_head\n",
       "Missing required header field: gravity_constant"},
      {"no max_degree", "radius 1\ngravity_constant 1\nend_of_head\n", "Missing required header field: max_degree"},
      {"radius before a missing gm", "end_of_head\n", "Missing required header field: radius"},
      {"Fortran exponent in radius", "radius 6378136.3D0\ngravity_constant 1\nmax_degree 2\nend_of_head\n",
       "Parse error at line 1: cannot parse radius\n  radius 6378136.3D0"},
      {"bad gravity constant", "radius 1\n  gravity_constant  x1 \nend_of_head\n",
       "Parse error at line 2: cannot parse gravity constant\n    gravity_constant  x1 "},
      {"signed max_degree", "max_degree -3\nend_of_head\n", "Parse error at line 1: cannot parse max_degree\n  max_degree -3"},
      {"max_degree beyond 64 bits", "max_degree 99999999999999999999999\nend_of_head\n",
       "Parse error at line 1: cannot parse max_degree\n  max_degree 99999999999999999999999"},
      {"zero radius", "radius 0\nend_of_head\n", "Parse error at line 1: radius must be positive and finite\n  radius 0"},
      {"NaN gravity constant", "gravity_constant nan\nend_of_head\n",
       "Parse error at line 1: gravity constant must be positive and finite\n  gravity_constant nan"},
      {"negative gravity constant", "gravity_constant -4e14\nend_of_head\n",
       "Parse error at line 1: gravity constant must be positive and finite\n  gravity_constant -4e14"},
      {"no modelname", "radius 1\ngravity_constant 1\nmax_degree 0\nend_of_head\n", "", 0, 0, {}},
      // A header of degree 1 or more promises rows; degree 0 is the point mass alone.
      {"no gfc rows", kHead, "Invalid header: max_degree 3 promises coefficients but no gfc row follows end_of_head"},
      {"only other rows", kHead + "\ngfct 2 0 1e-3 0 20000101\ntrnd 2 0 1e-11 0\n",
       "Invalid header: max_degree 3 promises coefficients but no gfc row follows end_of_head"},
      {"max_degree above 10 and no rows", "radius 1\ngravity_constant 1\nmax_degree 2190\nend_of_head\n",
       "Invalid header: max_degree 2190 promises coefficients but no gfc row follows end_of_head"},
      {"only rows above degree 10", "radius 1\ngravity_constant 1\nmax_degree 90\nend_of_head\ngfc 11 0 1e-9 0\n", "",
       10, 0, {}},
  });
  ScratchDir dir("gravity");
  const auto r = IcgemFile::read(dir.write_text("f.gfc", "radius 1\ngravity_constant 1\nmax_degree 0\nend_of_head\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().name(), "unknown");
  EXPECT_EQ(r.value().cnm().size(), 1u);
  const auto units = IcgemFile::read(dir.write_text("u.gfc", kHead + "gfc 2 0 -1e-3 0\n"));
  ASSERT_TRUE(units.ok());
  EXPECT_EQ(units.value().name(), "test");
  EXPECT_DOUBLE_EQ(units.value().reference_radius(), 6378.1363);
  EXPECT_DOUBLE_EQ(units.value().gm(), 398600.4415);
}

TEST(IcgemFile, DataRows) {
  const std::string head200 = "radius 1\ngravity_constant 1\nmax_degree 200\nend_of_head\n";
  run({
      {"Fortran exponent in a row", kHead + "gfc 2 0 0.4841651437908D-03 0.0d0\n", "", 3, 0,
       {{{2, 0}, 4.841651437908e-4}}},
      {"max_degree 200 keeps 0..10; malformed C above 10 is skipped",
       head200 + "gfc 10 10 1e-9 0\ngfc 11 0 garbage 0\ngfc 200 3 x y\n", "", 10, 10, {{{10, 10}, 1e-9}}},
      {"degree token above 10 must still parse", head200 + "gfc 1x 0 1 0\n",
       "Parse error at line 5: cannot parse degree\n  gfc 1x 0 1 0"},
      {"order token must parse", head200 + "gfc 12 -1 1 0\n",
       "Parse error at line 5: cannot parse order\n  gfc 12 -1 1 0"},
      {"row above max_degree skipped", kHead + "gfc 4 0 9 9\ngfc 3 3 7e-7 0\n", "", 3, 3, {{{3, 3}, 7e-7}}},
      {"header promises more than the file holds", head200 + "gfc 2 0 -1e-3 0\n", "", 10, 0,
       {{{2, 0}, -1e-3}, {{10, 0}, 0.0}, {{3, 0}, 0.0}}},
      {"order above degree is refused", kHead + "gfc 2 0 -1e-3 0\ngfc 2 3 5 5\n",
       "Parse error at line 7: order 3 exceeds degree 2\n  gfc 2 3 5 5"},
      {"order above degree of a row above D is only skipped", kHead + "gfc 4 9 5 5\n", "", 3, 0, {}},
      {"too few tokens", kHead + "gfc 2 0 1.0\n",
       "Parse error at line 6: gfc line requires at least 5 fields\n  gfc 2 0 1.0"},
      {"non-numeric C", kHead + "gfc\t2  0  abc 0\n", "Parse error at line 6: cannot parse C coefficient: abc\n  gfc\t2  0  abc 0"},
      {"non-numeric S keeps its D", kHead + "gfc 2 0 0 1.0D-3x\n",
       "Parse error at line 6: cannot parse S coefficient: 1.0D-3x\n  gfc 2 0 0 1.0D-3x"},
      {"other keys, blank lines and extra tokens", kHead + "\n  \ngfct 2 0 1 1\nkey L M\ngfc 2 1 3e-9 0 1e-12 2e-12 x\n",
       "", 3, 1, {{{2, 1}, 3e-9}}},
      {"last line without a line feed", kHead + "gfc 3 1 2e-6 1e-6", "", 3, 1, {{{3, 1}, 2e-6}}},
      {"invalid UTF-8", kHead + "gfc 2 0 1 0 \xff\n", "I/O error: stream did not contain valid UTF-8"},
      {"invalid UTF-8 in the header", "radius \xc3\x28\nend_of_head\n", "I/O error: stream did not contain valid UTF-8"},
  });
}

// One NaN or infinite coefficient would make every acceleration of the field
// NaN or infinite.
TEST(IcgemFile, NonFiniteCoefficientsAreRefused) {
  std::vector<IcgemCase> cases;
  for (const std::string value : {"nan", "NaN", "-nan", "inf", "-Infinity", "1e999", "-1D400"}) {
    cases.push_back({"C " + value, kHead + "gfc 2 0 -1e-3 0\ngfc 2 1 " + value + " 0\n",
                     "Parse error at line 7: C coefficient must be finite: " + value + "\n  gfc 2 1 " + value + " 0"});
    cases.push_back({"S " + value, kHead + "gfc 2 1 1e-9 " + value + "\n",
                     "Parse error at line 6: S coefficient must be finite: " + value + "\n  gfc 2 1 1e-9 " + value});
  }
  // Rows above the degree read are skipped unread, as for any other text.
  cases.push_back({"above the degree read", kHead + "gfc 2 0 -1e-3 0\ngfc 4 0 nan inf\n", "", 3, 0, {{{2, 0}, -1e-3}}});
  run(cases);
}

TEST(IcgemFile, MalformedReproducers) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"icgem_nan.gfc", "Parse error at line 9: C coefficient must be finite: nan\n  gfc 2 1 nan 0"},
      {"icgem_no_rows.gfc", "Invalid header: max_degree 4 promises coefficients but no gfc row follows end_of_head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = IcgemFile::read(tarsel::testing::source_root() + "/tests/data/malformed/" + c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(IcgemFile, MissingFileIsAnIoError) {
  const auto r = IcgemFile::read("/nonexistent/dir/field.gfc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IcgemError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
  // The loader's wrapping of a reader error.
  EXPECT_EQ(DataLoadError::icgem(r.error()).to_string(),
            "failed to load ICGEM gravity field: I/O error: No such file or directory (os error 2)");
}

}}  // namespace
}  // namespace trelline
