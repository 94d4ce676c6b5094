#include "morvek/observations/reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/observations/observation.hpp"
#include "testsupport/test_data.hpp"

namespace { namespace TARSEL_UNITY_ID {

using morvek::Observation;
using morvek::RadarRecord;
using morvek::read_observations;
using Obs = morvek::Observation;

// The source tree: TARSEL_SOURCE_ROOT from the environment (CTest sets it),
// else the nearest folder above the working directory that holds the test
// data, which finds the tree from a build folder inside it.
std::string astrometry_path(const std::string& name) {
  return tarsel::testing::source_root() + "/tests/data/astrometry/" + name;
}

// The bytes of a file; empty when it cannot be opened (the caller checks).
std::string file_text(const std::string& name) {
  std::ifstream f(astrometry_path(name), std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot open " << astrometry_path(name);
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Lines.

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

const LinesCase kLinesCases[] = {
    {"empty", "", {}},
    {"one_line_no_terminator", "a", {"a"}},
    {"one_line", "a\n", {"a"}},
    {"lone_line_feed", "\n", {""}},
    {"blank_lines_count", "\n\na\n\n", {"", "", "a", ""}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"crlf_last_without_terminator", "a\r\nb", {"a", "b"}},
    {"mixed_terminators", "a\nb\r\nc\n", {"a", "b", "c"}},
    {"lone_carriage_return_kept", "a\rb\nc\r", {"a\rb", "c\r"}},
    {"crlf_blank_line", "\r\n\r\nx", {"", "", "x"}},
    {"carriage_return_before_crlf", "a\r\r\n", {"a\r"}},
};

class LinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LinesTest, SplitAndCount) {
  std::vector<std::string> seen;
  trelline::text::for_each_line(GetParam().text, [&](std::string_view l) {
    seen.emplace_back(l);
    return true;
  });
  EXPECT_EQ(seen, GetParam().lines);
  EXPECT_EQ(trelline::text::count_lines(GetParam().text), GetParam().lines.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Lines, StopEarly) {
  std::vector<std::string> seen;
  trelline::text::for_each_line("a\nb\nc\n", [&](std::string_view l) {
    seen.emplace_back(l);
    return l != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------------------
// Files.

struct FileCase {
  const char* name;
  const char* path;  // under tests/data/astrometry
  std::size_t optical;
  std::size_t radar;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.path; }

const FileCase kFileCases[] = {
    {"mq5_psv", "ades/2023MQ5.psv", 2, 0},
    {"occultation_psv", "ades/319.psv", 4, 0},
    {"g96_psv", "ades/G96_20131004_1A_N20016_01_0001.mpcd.xml.psv", 92, 0},
    {"comets_psv", "ades/goodcomets.xml.psv", 6, 0},
    {"comet_prov_ids_psv", "ades/goodcometprovid.xml.psv", 7, 0},
    {"radar_psv", "ades/a4179_radar.psv", 0, 56},
    {"apophis_80col", "99942.dat", 7819, 0},
    {"tc3_80col", "2008TC3.txt", 883, 0},
    {"eros_80col", "433.txt", 17020, 0},
    {"bennu_80col", "101955_OPTICAL_1999_2006.dat", 293, 0},
    {"qs55_80col", "12893_1998QS55.obs80", 1401, 0},
    {"k20q04a_80col", "ades/K20Q04A_test.obs", 12, 0},
    {"with_header_records_80col", "ades/85_test.obs", 6, 0},
    {"header_mpc_80col", "ades/header.mpc", 9, 0},
    {"new_header_mpc_80col", "ades/newheader.mpc", 5, 0},
};

class FileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileTest, Counts) {
  const std::string text = file_text(GetParam().path);
  ASSERT_FALSE(text.empty());
  const auto r = read_observations(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->optical.size(), GetParam().optical);
  EXPECT_EQ(r->radar.size(), GetParam().radar);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The last record counts although no line feed ends it.
TEST(Files, LastLineWithoutLineFeed) {
  const std::string text = file_text("99942.dat");
  ASSERT_FALSE(text.empty());
  ASSERT_NE(text.back(), '\n');
  const auto whole = read_observations(text);
  const auto cut = read_observations(text.substr(0, text.rfind('\n') + 1));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(whole->optical.size(), cut->optical.size() + 1);
}

struct RefusedCase {
  const char* name;
  const char* path;
  const char* looks_like;  // what the refusal says the text is
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.path; }

// Other forms of astrometry are not observation text: an error, never an
// empty or partial success.
const RefusedCase kRefusedCases[] = {
    {"occultation_xml", "ades/319.xml", "XML (such as ADES XML)"},
    {"occultation_json", "ades/319.json", "JSON (such as a radar astrometry answer of a web service)"},
    {"obs_xml", "ades/obs.xml", "XML (such as ADES XML)"},
    {"schema", "ades/general.xsd", "XML (such as ADES XML)"},
    {"tab_separated_radar", "99942_RADAR_2005_2013.dat", "a tab-separated table (such as a radar astrometry table)"},
    {"radar_api_json", "99942_RADAR_2005_2013.json", "JSON (such as a radar astrometry answer of a web service)"},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, IsAnError) {
  const std::string text = file_text(GetParam().path);
  ASSERT_FALSE(text.empty());
  const auto r = read_observations(text);
  ASSERT_FALSE(r) << GetParam().path << " read as " << r->optical.size() << " optical and " << r->radar.size()
                  << " radar records";
  EXPECT_EQ(r.error().kind(), trelline::EngineError::Kind::InvalidArgument);
  // Not an 80-column complaint about a line that never was one: what the
  // text looks like, and what is read.
  const std::string expected = std::string("Invalid argument: the text looks like ") + GetParam().looks_like +
                               ", which is not read here: observations are read as ADES pipe-separated text (PSV) "
                               "or as MPC 80-column records";
  EXPECT_EQ(r.error().message(), expected);
}

// A text of 80-column records with a bad field keeps its line's error.
TEST(Files, EightyColumnTextKeepsItsOwnError) {
  const auto r = read_observations("00433         A1893 1x 29.4132  06 08 59.32 +53 39 04.2                 HA053802\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument: MPC80 parse error: MPC 80-col line 1: bad month: '1x'");
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Files, Mq5FirstRow) {
  const auto r = read_observations(file_text("ades/2023MQ5.psv"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 2u);
  const Observation& o = r->optical[0];
  EXPECT_FALSE(o.permID());
  EXPECT_EQ(o.provID(), "2023 MQ5");
  EXPECT_FALSE(o.trkSub());
  EXPECT_EQ(o.mode(), "CCD");
  EXPECT_EQ(o.stn(), "J95");
  EXPECT_EQ(o.obsTime(), "2023-07-06T00:17:43.77Z");
  EXPECT_EQ(o.ra, 273.13141);
  EXPECT_EQ(o.dec, 40.61177);
  EXPECT_EQ(o.rmsRA(), 0.11);
  EXPECT_EQ(o.rmsDec(), 0.12);
  EXPECT_EQ(o.astCat(), "Gaia2");
  EXPECT_EQ(o.mag(), 20.2);
  EXPECT_EQ(o.rmsMag(), 0.14);
  EXPECT_EQ(o.band(), "G");
  EXPECT_EQ(o.photCat(), "Gaia2");
  EXPECT_EQ(o.photAp(), 7.5);
  EXPECT_EQ(o.logSNR(), 0.95);
  EXPECT_EQ(o.seeing(), 3.8);
  EXPECT_EQ(o.exp(), 658.0);
  EXPECT_EQ(o.rmsFit(), 0.13);
  EXPECT_EQ(o.nStars(), 183u);
  EXPECT_EQ(o.notes(), "K");
  EXPECT_FALSE(o.remarks());
  // The second row leaves its photometry empty.
  const Observation& p = r->optical[1];
  EXPECT_FALSE(p.mag());
  EXPECT_FALSE(p.band());
  EXPECT_FALSE(p.photAp());
  EXPECT_EQ(p.nStars(), 178u);
  EXPECT_EQ(p.dec, 40.59873);
}

TEST(Files, CometPermIds) {
  const auto r = read_observations(file_text("ades/goodcomets.xml.psv"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& o : r->optical) ids.emplace_back(o.permID().value_or("<absent>"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1P", "2123P", "532D", "1532P", "73P-C", "73P-AC"}));
}

TEST(Files, CometProvIds) {
  const auto r = read_observations(file_text("ades/goodcometprovid.xml.psv"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 7u);
  EXPECT_EQ(r->optical[0].provID(), "C/1999 AA");
  EXPECT_EQ(r->optical[2].provID(), "P/1998 QP54");
  for (const auto& o : r->optical) EXPECT_FALSE(o.permID());
}

TEST(Files, RadarFirstRows) {
  const auto r = read_observations(file_text("ades/a4179_radar.psv"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_GE(r->radar.size(), 2u);
  EXPECT_TRUE(r->optical.empty());
  const RadarRecord& d = r->radar[0];
  EXPECT_EQ(d.kind, RadarRecord::Kind::Doppler);
  EXPECT_EQ(d.value, 613910.60);
  EXPECT_EQ(d.sigma, 1.0);
  EXPECT_EQ(d.frq, 8510.0);
  EXPECT_EQ(d.com, true);
  EXPECT_EQ(d.trx, "253");
  EXPECT_EQ(d.rcv, "253");
  EXPECT_EQ(d.permID, "4179");
  EXPECT_EQ(d.obsTime, "1992-11-27T22:20:00Z");
  const RadarRecord& t = r->radar[1];
  EXPECT_EQ(t.kind, RadarRecord::Kind::Delay);
  EXPECT_EQ(t.value, 71.249152);
  EXPECT_EQ(t.sigma, 10.0);
  EXPECT_EQ(t.obsTime, "1992-11-27T23:40:00Z");
}

// Zero offsets: the object's position is the star's, to the bit.
TEST(Files, OccultationPositionIsTheStars) {
  const auto r = read_observations(file_text("ades/319.psv"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 4u);
  const double stars[4][2] = {{36.443232822, 5.964539565},
                              {35.625268707, 5.332470663},
                              {85.552205093, 14.001140989},
                              {86.432366700, 13.793487153}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->optical[i].ra, stars[i][0]) << i;
    EXPECT_EQ(r->optical[i].dec, stars[i][1]) << i;
    EXPECT_EQ(r->optical[i].permID(), "319") << i;
    EXPECT_EQ(r->optical[i].mode(), "OCC") << i;
    EXPECT_EQ(r->optical[i].sys(), "ICRF_KM") << i;
    EXPECT_EQ(r->optical[i].ctr(), 399.0) << i;
  }
  EXPECT_EQ(r->optical[0].pos2(), -1882.459);
  EXPECT_EQ(r->optical[0].rmsCorr(), -0.874);
  EXPECT_EQ(r->optical[0].astCat(), "Gaia3E");
  EXPECT_EQ(r->optical[0].remarks(), "StarUncert 0.00011, 0.00009; Fit f4;");
}

// ---------------------------------------------------------------------------
// Round trips: records written as pipe-separated text read back equal.

std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string psv_of(const std::vector<Observation>& rows) {
  std::string s = "# version=2017\n";
  s += "stn|obsTime|ra|dec|nStars";
  for (std::size_t i = 0; i < Obs::kTexts; ++i) s += "|" + std::string(Obs::name(static_cast<Obs::Text>(i)));
  for (std::size_t i = 0; i < Obs::kNumbers; ++i) s += "|" + std::string(Obs::name(static_cast<Obs::Number>(i)));
  s += "\n";
  for (const Observation& o : rows) {
    s += std::string(o.stn()) + "|" + std::string(o.obsTime()) + "|" + number_text(o.ra) + "|" + number_text(o.dec) +
         "|" + (o.nStars() ? std::to_string(*o.nStars()) : "");
    for (std::size_t i = 0; i < Obs::kTexts; ++i) s += "|" + std::string(o.get(static_cast<Obs::Text>(i)).value_or(""));
    for (std::size_t i = 0; i < Obs::kNumbers; ++i) {
      const auto v = o.get(static_cast<Obs::Number>(i));
      s += "|" + (v ? number_text(*v) : "");
    }
    s += "\n";
  }
  return s;
}

std::string psv_of(const std::vector<RadarRecord>& rows) {
  std::string s = "# version=2017\npermID|provID|trkSub|trx|rcv|obsTime|delay|rmsDelay|doppler|rmsDoppler|frq|com|"
                  "logSNR|remarks\n";
  for (const RadarRecord& r : rows) {
    const bool delay = r.kind == RadarRecord::Kind::Delay;
    s += r.permID.value_or("") + "|" + r.provID.value_or("") + "|" + r.trkSub.value_or("") + "|" + r.trx + "|" +
         r.rcv + "|" + r.obsTime + "|" + (delay ? number_text(r.value) + "|" + number_text(r.sigma) + "||"
                                                : "||" + number_text(r.value) + "|" + number_text(r.sigma)) +
         "|" + number_text(r.frq) + "|" + (r.com ? (*r.com ? "1" : "0") : "") + "|" +
         (r.logSNR ? number_text(*r.logSNR) : "") + "|" + r.remarks.value_or("") + "\n";
  }
  return s;
}

struct RoundTripCase {
  const char* name;
  const char* path;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.path; }

const RoundTripCase kRoundTripCases[] = {
    {"k20q04a_80col", "ades/K20Q04A_test.obs"},
    {"with_header_records_80col", "ades/85_test.obs"},
    {"mq5_psv", "ades/2023MQ5.psv"},
    {"occultation_psv", "ades/319.psv"},
    {"comets_psv", "ades/goodcomets.xml.psv"},
    {"radar_psv", "ades/a4179_radar.psv"},
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, WrittenAndReadBackEqual) {
  const auto first = read_observations(file_text(GetParam().path));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_FALSE(first->optical.empty() && first->radar.empty());
  const std::string optical = psv_of(first->optical);
  const auto again = read_observations(optical);
  ASSERT_TRUE(again) << again.error().message() << "\n" << optical;
  ASSERT_EQ(again->optical.size(), first->optical.size());
  for (std::size_t i = 0; i < first->optical.size(); ++i) EXPECT_EQ(again->optical[i], first->optical[i]) << i;
  if (!first->radar.empty()) {
    const std::string radar = psv_of(first->radar);
    const auto radar_again = read_observations(radar);
    ASSERT_TRUE(radar_again) << radar_again.error().message() << "\n" << radar;
    EXPECT_EQ(radar_again->radar, first->radar);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The 80-column reader's fields beyond the position travel as columns too.
TEST(RoundTrip, EightyColumnFieldsAreCarried) {
  const auto r = read_observations(file_text("ades/K20Q04A_test.obs"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->optical.size(), 12u);
  const Observation& o = r->optical[0];
  EXPECT_TRUE(o.mode());
  EXPECT_TRUE(o.band());
  EXPECT_TRUE(o.astCat());
  EXPECT_TRUE(o.mag());
  EXPECT_TRUE(o.provID() || o.permID());
  const auto back = read_observations(psv_of(r->optical));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->optical.size(), 12u);
  EXPECT_EQ(back->optical[0].mode(), o.mode());
  EXPECT_EQ(back->optical[0].band(), o.band());
  EXPECT_EQ(back->optical[0].astCat(), o.astCat());
  EXPECT_EQ(back->optical[0].mag(), o.mag());
  EXPECT_EQ(back->optical[0].notes(), o.notes());
}

}}  // namespace
