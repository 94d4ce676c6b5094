#include "morvek/observations/mpc80/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "morvek/observations/reader.hpp"
#include "testsupport/test_data.hpp"

namespace morvek::mpc80 {
namespace { namespace TARSEL_UNITY_ID {

// An 80-column line with each text placed at its starting column (from 1).
std::string line(std::initializer_list<std::pair<std::size_t, std::string_view>> fields, std::size_t width = 80) {
  std::string s(width, ' ');
  for (const auto& [col, text] : fields) s.replace(col - 1, text.size(), text);
  return s;
}

// A full-precision record of 99942 with the given time and designation fields.
std::string record(std::string_view date = "2004 03 15.10789", std::string_view designation = "99942K04M04N",
                   char mode = 'C') {
  return line({{1, designation}, {15, std::string(1, mode)}, {16, date}, {33, "04 06 08.08 +16 55 04.6"},
               {66, "18.5"}, {71, "V"}, {72, "o"}, {78, "691"}});
}

Observation read_one(const std::string& text) {
  auto r = read_mpc80(text);
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return {};
  }
  EXPECT_EQ(r->size(), 1u);
  return r->empty() ? Observation{} : r->front();
}

std::string error_of(const std::string& text) {
  const auto r = read_mpc80(text);
  if (r) return "read " + std::to_string(r->size()) + " observations";
  return r.error().to_string();
}

TEST(Mpc80Reader, FullRecord) {
  const Observation o = read_one(record());
  EXPECT_EQ(o.permID(), "99942");
  EXPECT_EQ(o.provID(), "2004 MN4");
  EXPECT_FALSE(o.trkSub());
  EXPECT_EQ(o.mode(), "CCD");
  EXPECT_EQ(o.obsTime(), "2004-03-15T02:35:21.696Z");
  // 15 (4 + 6/60 + 8.08/3600) and 16 + 55/60 + 4.6/3600, to rounding.
  EXPECT_NEAR(o.ra, 61.53366666666667, 1e-12);
  EXPECT_NEAR(o.dec, 16.917944444444444, 1e-12);
  EXPECT_EQ(o.mag(), 18.5);
  EXPECT_EQ(o.band(), "V");
  EXPECT_EQ(o.astCat(), "USNOB1");
  EXPECT_EQ(o.stn(), "691");
  EXPECT_FALSE(o.rmsRA());
  EXPECT_FALSE(o.sys());
}

TEST(Mpc80Reader, TimeOfDay) {
  struct Case {
    const char* date;  // columns 16-32
    const char* time;
  };
  const Case cases[] = {
      {"2004 03 05.5     ", "2004-03-05T12:00:00.000Z"},
      {"2004 03 05       ", "2004-03-05T00:00:00.000Z"},
      // 0.0875 d is 7560 s exactly, but its double is a hair below and a
      // field-by-field split writes 02:05:60.000, which no time parser takes.
      {"2011 10 29.08750 ", "2011-10-29T02:06:00.000Z"},
      {"2011 10 31.999999", "2011-10-31T23:59:59.914Z"},
      {"2011 10 23.341240", "2011-10-23T08:11:23.136Z"},
      {"2011 10 9.9999999", "2011-10-09T23:59:59.991Z"},
      // Impossible dates are written as read; the time parser refuses them.
      {"2021 04 31.5     ", "2021-04-31T12:00:00.000Z"},
  };
  for (const Case& c : cases) {
    const std::string l = line({{1, "00433"}, {15, "C"}, {16, c.date}, {33, "06 34 13.425+46 18 59.66"}, {78, "689"}});
    EXPECT_EQ(read_one(l).obsTime(), c.time) << c.date;
  }
}

TEST(Mpc80Reader, TimeWriterCarriesRoundedMillisecondsIntoTheCalendar) {
  // Nine day columns never hold enough decimals to round up to 24:00, but
  // the writer carries correctly when it does.
  struct Case {
    std::int64_t year;
    std::uint64_t month;
    double day;
    const char* time;
  };
  const Case cases[] = {
      {2011, 10, 29.9999999999, "2011-10-30T00:00:00.000Z"}, {2021, 1, 31.9999999999, "2021-02-01T00:00:00.000Z"},
      {2020, 12, 31.9999999999, "2021-01-01T00:00:00.000Z"}, {2020, 2, 28.9999999999, "2020-02-29T00:00:00.000Z"},
      {2021, 2, 28.9999999999, "2021-03-01T00:00:00.000Z"},  {2000, 2, 29.9999999999, "2000-03-01T00:00:00.000Z"},
      {1900, 2, 28.9999999999, "1900-03-01T00:00:00.000Z"},  {2011, 10, 29.0875, "2011-10-29T02:06:00.000Z"},
      {2011, 10, 29.99999942, "2011-10-29T23:59:59.950Z"},
      // An impossible date carries only its day; the time parser refuses it.
      {2021, 13, 40.9999999999, "2021-13-41T00:00:00.000Z"}, {2021, 4, 31.9999999999, "2021-04-32T00:00:00.000Z"},
      {-5, 1, 1.5, "-005-01-01T12:00:00.000Z"}, {12345, 1, 1.5, "12345-01-01T12:00:00.000Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    format_obs_time(out, c.year, c.month, c.day);
    EXPECT_EQ(out, c.time) << c.day;
  }
}

TEST(Mpc80Reader, SexagesimalPrecisions) {
  struct Case {
    const char* ra;   // columns 33-44
    char sign;        // column 45
    const char* dec;  // columns 46-56
    double ra_deg, dec_deg;
  };
  const Case cases[] = {
      {"06 34 13.425", '+', "46 18 59.66", 15 * (6 + 34 / 60.0 + 13.425 / 3600), 46 + 18 / 60.0 + 59.66 / 3600},
      {"04 06 08.08 ", ' ', "16 55 04.6 ", 15 * (4 + 6 / 60.0 + 8.08 / 3600), 16 + 55 / 60.0 + 4.6 / 3600},
      // Historical low precision: minutes with a fraction and no seconds.
      {"21 33.8     ", '-', "05 58      ", 15 * (21 + 33.8 / 60), -(5 + 58 / 60.0)},
      {"01 15.0     ", '-', "00 00      ", 15 * (1 + 15.0 / 60), 0.0},
      {"03 37.9     ", '+', "18 49      ", 15 * (3 + 37.9 / 60), 18 + 49 / 60.0},
      {"03 38 23.07 ", '+', "16 17 25.5 ", 15 * (3 + 38 / 60.0 + 23.07 / 3600), 16 + 17 / 60.0 + 25.5 / 3600},
      {"12          ", '-', "00 12 00.0 ", 180.0, -0.2},
      {"12.5        ", '+', "7.25       ", 187.5, 7.25},
  };
  for (const Case& c : cases) {
    const std::string l = line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, c.ra}, {45, std::string(1, c.sign)},
                                {46, c.dec}, {78, "689"}});
    const Observation o = read_one(l);
    // The reader adds the same three terms in the same order; the closed form
    // here may round differently in the last bit.
    EXPECT_NEAR(o.ra, c.ra_deg, 1e-12) << c.ra;
    EXPECT_NEAR(o.dec, c.dec_deg, 1e-12) << c.dec;
  }
}

TEST(Mpc80Reader, DesignationsAndModes) {
  struct Case {
    const char* columns_1_12;
    char mode;
    const char* perm;
    const char* prov;
    const char* trk;
    const char* mode_text;
  };
  const Case cases[] = {
      {"00433       ", 'C', "433", nullptr, nullptr, "CCD"},
      {"     K04M04N", 'A', nullptr, "2004 MN4", nullptr, "PHO"},
      {"     P10kefK", 'M', nullptr, nullptr, "P10kefK", "MIC"},
      {"A5896K00SI7G", 'T', "105896", "2000 SG187", nullptr, "MER"},
      {"~0000       ", 'n', "620000", nullptr, nullptr, "VID"},
      {"0009P       ", 'c', "9P", nullptr, nullptr, "CCD"},
      {"0020DJ13S010", 'E', "20D", "D/1913 S1", nullptr, "CCD"},
      {"    CJ96X040", 'H', nullptr, "C/1996 X4", nullptr, "CCD"},
      {"    DJ93F02w", 'O', nullptr, "D/1993 F2-W", nullptr, "CCD"},
      // Fragments of a numbered comet stay apart.
      {"0141P      h", 'N', "141P-H", nullptr, nullptr, "VID"},
      {"0073P     bc", 'C', "73P-BC", nullptr, nullptr, "CCD"},
      // A permanent number wins over a temporary designation beside it.
      {"00433  AB123", 'C', "433", nullptr, nullptr, "CCD"},
      // A comet-style designation where an asteroid's belongs is not read as one.
      {"07968J96N020", 'X', "7968", nullptr, nullptr, nullptr},
      {"     AB1023 ", ' ', nullptr, nullptr, "AB1023", nullptr},
      {"00001       ", 'e', "1", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const Observation o = read_one(record("2004 03 15.10789", c.columns_1_12, c.mode));
    auto same = [](std::optional<std::string_view> got, const char* want) {
      return want ? got == std::string_view(want) : !got.has_value();
    };
    EXPECT_TRUE(same(o.permID(), c.perm)) << c.columns_1_12 << " permID " << o.permID().value_or("-");
    EXPECT_TRUE(same(o.provID(), c.prov)) << c.columns_1_12 << " provID " << o.provID().value_or("-");
    EXPECT_TRUE(same(o.trkSub(), c.trk)) << c.columns_1_12 << " trkSub " << o.trkSub().value_or("-");
    EXPECT_TRUE(same(o.mode(), c.mode_text)) << c.columns_1_12 << " mode " << o.mode().value_or("-");
  }
}

TEST(Mpc80Reader, SatelliteAndRovingObserverRecordsAreOneObservation) {
  // From 433 Eros: a satellite-borne observation and its position in km.
  const std::string eros =
      "00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
      "00433         s2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n";
  const Observation s = read_one(eros);
  EXPECT_EQ(s.stn(), "275");
  EXPECT_EQ(s.obsTime(), "2011-10-23T08:11:23.136Z");
  EXPECT_FALSE(s.mode());
  EXPECT_EQ(s.sys(), "ICRF_KM");
  EXPECT_EQ(s.ctr(), 399.0);
  EXPECT_EQ(s.pos1(), 4353.0030);
  EXPECT_EQ(s.pos2(), -481.6100);
  EXPECT_EQ(s.pos3(), 1382.3400);

  // A position in au (column 33 = 2) is converted to km.
  const std::string comet =
      "    CJ96X040 3S1996 12 06.38895 16 45 09.4  -21 37 15                   55913249\n"
      "    CJ96X040 3s1996 12 06.38895 2 -0.00266005 -0.00945127 -0.00507492   55913249\n";
  const Observation a = read_one(comet);
  EXPECT_EQ(a.provID(), "C/1996 X4");
  EXPECT_EQ(a.stn(), "249");
  // 1 au = 149597870.7 km exactly; the product is rounded once.
  EXPECT_EQ(a.pos1(), -0.00266005 * 149597870.7);
  EXPECT_EQ(a.pos3(), -0.00507492 * 149597870.7);

  // The discovery asterisk (column 13) on one line of the pair only, as the
  // Minor Planet Center distributes such pairs: either line may carry it.
  for (const auto& [first13, second13] : {std::pair{'*', ' '}, std::pair{' ', '*'}, std::pair{'*', '*'}}) {
    std::string pair =
        "     K11U01A  S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
        "     K11U01A  s2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n";
    pair[12] = first13;
    pair[81 + 12] = second13;
    const Observation d = read_one(pair);
    EXPECT_EQ(d.provID(), "2011 UA1") << pair;
    EXPECT_EQ(d.pos2(), -481.6100) << pair;
  }

  const std::string roving =
      "00009         V2000 08 01.00791 21 06 23.89 -25 09 14.4          10.0 R b8524247\n"
      "00009         v2000 08 01.00791 1 008.4545   +47.0285     617           b8524247\n";
  const Observation v = read_one(roving);
  EXPECT_EQ(v.sys(), "WGS84");
  EXPECT_EQ(v.ctr(), 399.0);
  EXPECT_EQ(v.pos1(), 8.4545);
  EXPECT_EQ(v.pos2(), 47.0285);
  EXPECT_EQ(v.pos3(), 617.0);
  EXPECT_EQ(v.mag(), 10.0);
  EXPECT_EQ(v.stn(), "247");
}

TEST(Mpc80Reader, SkippedLines) {
  const std::string text = "\n   \n! a comment\n# another\nCOD 291\nCON R S. McMillan\nOBS T.H. Bressi\n"
                           "MEA x\nTEL 1.8-m\nNET USNO-B1.0\nBND R\nCOM CCD\nNUM 3\nACK SW\nAC2 a@b.c\n" +
                           record() + "\r\n" + record("2004 03 15.11039") + "\n";
  const auto r = read_mpc80(text);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].obsTime(), "2004-03-15T02:38:57.696Z");
  EXPECT_TRUE(read_mpc80("")->empty());
  EXPECT_TRUE(read_mpc80("\n\n# only comments\n")->empty());
}

TEST(Mpc80Reader, LongLinesAreUsedUnchangedAndShortOnesPadded) {
  // Columns beyond 80 are ignored; a record without its last blanks still reads.
  const Observation a = read_one(record() + "   trailing text");
  EXPECT_EQ(a.stn(), "691");
  std::string short_line = line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13.425+46 18 59.66"},
                                 {66, "11.8"}, {71, "V"}}, 71);
  EXPECT_EQ(error_of(short_line), "MPC 80-col line 1: missing observatory code in columns 78-80");
}

TEST(Mpc80Reader, Errors) {
  const std::string good = record() + "\n";
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string ra_bad = line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "0x 34 13.425+46 18 59.66"},
                                   {78, "689"}});
  const Case cases[] = {
      {good + good + line({{1, "00433"}, {15, "C"}, {16, "2011 10 1x.5"}, {78, "689"}}),
       "MPC 80-col line 3: bad day: '1x.5     '"},
      {line({{1, "     "}, {15, "C"}, {16, "2011 10 18.5"}, {78, "689"}}), "MPC 80-col line 1: no designation in columns 1-12"},
      {line({{1, "00433"}, {15, "C"}, {16, "20x1 10 18.5"}, {78, "689"}}), "MPC 80-col line 1: bad year: '20x1'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 1x 18.5"}, {78, "689"}}), "MPC 80-col line 1: bad month: '1x'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 -18.5"}, {78, "689"}}), "MPC 80-col line 1: bad day: '-18.5    '"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {78, "689"}}), "MPC 80-col line 1: bad RA hours: '  '"},
      {ra_bad, "MPC 80-col line 1: bad RA hours: '0x'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06.5 34 13.4+46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA hours: '06.5'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 3a 13.425+46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA minutes: '3a'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13 425+46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA seconds: '13 425'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 nan   +46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA seconds: 'nan'"},
      // The sign has its own column; an exponent is no sexagesimal number.
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 -3.425+46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA seconds: '-3.425'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 -3.4     +46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA minutes: '-3.4'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 1e1   +46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA seconds: '1e1'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13.425--12.5"}, {78, "689"}}),
       "MPC 80-col line 1: bad Dec degrees: '-12.5'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 1.2.3 +46 18 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad RA seconds: '1.2.3'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13.425+"}, {78, "689"}}),
       "MPC 80-col line 1: bad Dec degrees: '  '"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13.425+46 1. 59.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad Dec minutes: '1.'"},
      {line({{1, "00433"}, {15, "C"}, {16, "2011 10 18.5"}, {33, "06 34 13.425+46 18 5x.66"}, {78, "689"}}),
       "MPC 80-col line 1: bad Dec seconds: '5x.66'"},
      // A 60-character line reads its date and angles, then has no station.
      {record().substr(0, 60), "MPC 80-col line 1: missing observatory code in columns 78-80"},
      // Radar astrometry has its own exchange form.
      {"00007         R1980 10 01.119444  94121382600                  2380 251 JPLRS251\n"
       "00007         r1980 10 01.119444S       140000                      251 JPLRS251\n",
       "MPC 80-col line 1: radar observation ('R' in column 15): the 80-column radar form is not read; give radar "
       "astrometry in ADES"},
      {good + "00007         r1980 10 01.119444S       140000                      251 JPLRS251\n",
       "MPC 80-col line 2: radar observation ('r' in column 15): the 80-column radar form is not read; give radar "
       "astrometry in ADES"},
      // Two-line records must come in pairs.
      {"00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n" + good,
       "MPC 80-col line 1: first line of a satellite observation ('S' in column 15) is not followed by its second "
       "line ('s' in column 15)"},
      {good + "00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275",
       "MPC 80-col line 2: first line of a satellite observation ('S' in column 15) is not followed by its second "
       "line ('s' in column 15)"},
      {"00009         V2000 08 01.00791 21 06 23.89 -25 09 14.4          10.0 R b8524247\n"
       "00433         s2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 1: first line of a roving-observer observation ('V' in column 15) is not followed by its "
       "second line ('v' in column 15)"},
      {good + "00433         s2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: second line of a satellite observation ('s' in column 15) without its first line"},
      {"00009         v2000 08 01.00791 1 008.4545   +47.0285     617           b8524247\n",
       "MPC 80-col line 1: second line of a roving-observer observation ('v' in column 15) without its first line"},
      {"00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
       "00433         s2011 10 23.3412411 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: second line ('s' in column 15) differs from its first line 1 in columns 1-14, 16-32 or "
       "78-80"},
      // Column 13 may differ only by the discovery asterisk on one line.
      {"00433        *S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
       "00433        xs2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: second line ('s' in column 15) differs from its first line 1 in columns 1-14, 16-32 or "
       "78-80"},
      {"00433        *S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
       "00434         s2011 10 23.3412401 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: second line ('s' in column 15) differs from its first line 1 in columns 1-14, 16-32 or "
       "78-80"},
      {"00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
       "00433         s2011 10 23.3412403 + 4353.0030 -  481.6100 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: bad unit of the satellite position in column 33: '3'"},
      {"00433         S2011 10 23.34124006 53 03.495+46 43 06.69               X~7lwF275\n"
       "00433         s2011 10 23.3412401 + 4353.0030 -  481.6x00 + 1382.3400   ~7lwF275\n",
       "MPC 80-col line 2: bad satellite Y: '-  481.6x00'"},
      {"00009         V2000 08 01.00791 21 06 23.89 -25 09 14.4          10.0 R b8524247\n"
       "00009         v2000 08 01.00791 1 008.4545   +47.0285                   b8524247\n",
       "MPC 80-col line 2: bad roving observer altitude: '     '"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(Mpc80Reader, BytesThatCannotBeCutIntoColumns) {
  // "é" is two bytes; in the remarks-free gap of columns 73-77 it harms no field.
  std::string inside = record();
  inside.replace(72, 2, "\xC3\xA9");
  EXPECT_EQ(read_one(inside).stn(), "691");
  // Across the boundary between the designation (6-12) and columns 13-14.
  std::string across = record();
  across.replace(11, 2, "\xC3\xA9");
  EXPECT_EQ(error_of(across),
            "MPC 80-col line 1: a multi-byte character spans columns 12 and 13, which belong to different fields");
  // Inside one field the character is that field's problem.
  std::string month = record();
  month.replace(20, 2, "\xC3\xA9");
  EXPECT_EQ(error_of(month), "MPC 80-col line 1: bad month: '\xC3\xA9'");
  std::string broken = record();
  broken[40] = '\xFF';
  EXPECT_EQ(error_of(broken).rfind("MPC 80-col line 1: line is not UTF-8: ", 0), 0u) << error_of(broken);
}

// The 80-column edge cases of the ADES reference tests, each record read on
// its own (two-line records as their pair).
TEST(Mpc80Reader, ReferenceEdgeCasesLineByLine) {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/astrometry/ades/test.mpc");
  ASSERT_TRUE(f);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 55u);
  struct Case {
    int line;  // from 1; a second line of a pair is read with the line before it
    const char* perm;
    const char* prov;
    const char* trk;
    const char* stn;
  };
  const Case read[] = {
      {1, "1", nullptr, nullptr, "535"},         {2, "5", nullptr, nullptr, "094"},
      {3, "105896", "2000 SG187", nullptr, "608"}, {7, "483390", nullptr, nullptr, "F51"},
      {9, nullptr, "D/1993 F2-W", nullptr, "950"}, {10, nullptr, "P/2009 Y2", nullptr, "587"},
      {11, nullptr, "X/1979 O2", nullptr, "675"},  {12, "9P", nullptr, nullptr, "A32"},
      {13, "18D", nullptr, nullptr, "370"},        {14, "20D", "D/1913 S1", nullptr, "007"},
      {15, "217P", "P/2001 MD7", nullptr, "939"},  {16, "84P", "P/1985 M1", nullptr, "707"},
      {17, "141P", "P/1994 P1-B", nullptr, "691"}, {18, "141P-H", nullptr, nullptr, "G40"},
      {19, "73P-BC", nullptr, nullptr, "246"},     {24, "7968", nullptr, nullptr, "695"},
      {25, nullptr, nullptr, "AB1023", "246"},     {26, nullptr, nullptr, "AB10234", "246"},
      {28, nullptr, "C/1996 X4", nullptr, "249"},  {30, "3", nullptr, nullptr, "C51"},
      {32, "3", nullptr, nullptr, "C51"},          {40, "9", nullptr, nullptr, "247"},
      {42, "9", nullptr, nullptr, "247"},          {43, "19", "1902 UG", nullptr, "024"},
      {44, "620000", nullptr, nullptr, "535"},     {45, "620061", nullptr, nullptr, "535"},
      {46, "3140113", nullptr, nullptr, "535"},    {47, "15396335", nullptr, nullptr, "535"},
      {51, nullptr, "D/1993 F2-A", nullptr, "568"}, {54, nullptr, "2001 QW322", nullptr, "568"},
  };
  auto text_of = [&](int n) {
    const std::string& l = lines[static_cast<std::size_t>(n - 1)];
    const char kind = l.size() > 14 ? l[14] : ' ';
    return kind == 's' || kind == 'v' ? lines[static_cast<std::size_t>(n - 2)] + "\n" + l : l;
  };
  auto same = [](std::optional<std::string_view> got, const char* want) {
    return want ? got == std::string_view(want) : !got.has_value();
  };
  for (const Case& c : read) {
    const auto r = read_mpc80(text_of(c.line));
    ASSERT_TRUE(r) << "line " << c.line << ": " << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const Observation& o = r->front();
    EXPECT_TRUE(same(o.permID(), c.perm)) << c.line << " " << o.permID().value_or("-");
    EXPECT_TRUE(same(o.provID(), c.prov)) << c.line << " " << o.provID().value_or("-");
    EXPECT_TRUE(same(o.trkSub(), c.trk)) << c.line << " " << o.trkSub().value_or("-");
    EXPECT_EQ(o.stn(), c.stn) << c.line;
  }
  // Natural satellites without a designation, and radar records.
  for (const int n : {20, 21})
    EXPECT_EQ(error_of(text_of(n)), "MPC 80-col line 1: no designation in columns 1-12") << n;
  for (const int n : {33, 35, 37})
    EXPECT_NE(error_of(text_of(n)).find("the 80-column radar form is not read"), std::string::npos) << n;
  for (const int n : {34, 36, 38})
    EXPECT_NE(error_of(lines[static_cast<std::size_t>(n - 1)]).find("the 80-column radar form is not read"),
              std::string::npos) << n;
}

TEST(Mpc80Reader, WrappedInTheReadersError) {
  const auto r = read_observations(record() + "\n" + record() + "\n" +
                                   line({{1, "00433"}, {15, "C"}, {16, "2011 10 1x.5"}, {78, "689"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), trelline::EngineError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "Invalid argument: MPC80 parse error: MPC 80-col line 3: bad day: '1x.5     '");
}

}}  // namespace
}  // namespace morvek::mpc80
