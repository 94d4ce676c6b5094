// Observation rows at the C boundary: reading real files through the library
// against the engine reader, the row conversions' rules, deep copies and the
// refusals of the reading and copying exports.
#include "od/observations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "morvek/observations/reader.hpp"
#include "tarsel.h"
#include "testsupport/test_data.hpp"
#include "trelline/text/line_views.hpp"

namespace { namespace TARSEL_UNITY_ID {

using morvek::Observation;
using morvek::RadarRecord;
using tarsel::capi::observations_from_c;
using tarsel::capi::radar_observations_from_c;
using Text = Observation::Text;
using Number = Observation::Number;

const double kNaN = std::nan("");

// A file that cannot be opened records a failure but does not stop the caller, which receives an
// empty string. The tests therefore assert that the text is not empty before using it. Binary mode
// keeps the bytes exactly as stored, line ends included.
std::string file_text(const std::string& name) {
  const std::string path = tarsel::testing::source_root() + "/tests/data/astrometry/" + name;
  std::ifstream f(path, std::ios::binary);
  if (!f) ADD_FAILURE() << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// An engine text as a returned row carries it: absent and empty are null.
void expect_text(const char* row, std::optional<std::string_view> engine, const char* field, std::size_t i) {
  if (!engine || engine->empty()) {
    EXPECT_EQ(row, nullptr) << field << " row " << i;
  } else {
    // The fatal check keeps a null pointer from reaching string_view. It leaves only this helper,
    // so the caller goes on to its next field.
    ASSERT_NE(row, nullptr) << field << " row " << i;
    EXPECT_EQ(std::string_view(row), *engine) << field << " row " << i;
  }
}

// Equality is exact because the conversions hand doubles over without arithmetic. NaN needs isnan,
// as it never compares equal, not even to itself.
void expect_number(double row, std::optional<double> engine, const char* field, std::size_t i) {
  if (engine) {
    EXPECT_EQ(row, *engine) << field << " row " << i;
  } else {
    EXPECT_TRUE(std::isnan(row)) << field << " row " << i;
  }
}

// The expected bytes are built here and not with station_to_c, so a fault in that function cannot
// hide itself. All four bytes are compared, which covers the padding and the terminator.
void expect_station(const char (&row)[4], std::string_view engine, const char* field, std::size_t i) {
  char want[4] = {};
  std::memcpy(want, engine.data(), engine.size() < 3 ? engine.size() : 3);
  EXPECT_EQ(std::memcmp(row, want, 4), 0) << field << " row " << i;
}

// Each field is written out with the engine's own accessor instead of looping over the conversion
// tables. An entry there that paired the wrong member with a field would then show as a mismatch
// under that field's name.
void expect_row(const TarselObservation& r, const Observation& o, std::size_t i) {
  expect_text(r.perm_id, o.permID(), "perm_id", i);
  expect_text(r.prov_id, o.provID(), "prov_id", i);
  expect_text(r.trk_sub, o.trkSub(), "trk_sub", i);
  expect_text(r.obs_id, o.obsID(), "obs_id", i);
  expect_text(r.obs_sub_id, o.obsSubID(), "obs_sub_id", i);
  expect_text(r.trk_id, o.trkID(), "trk_id", i);
  expect_station(r.stn, o.stn(), "stn", i);
  expect_text(r.mode, o.mode(), "mode", i);
  expect_text(r.prog, o.prog(), "prog", i);
  expect_text(r.sys, o.sys(), "sys", i);
  expect_number(r.ctr, o.ctr(), "ctr", i);
  expect_number(r.pos1, o.pos1(), "pos1", i);
  expect_number(r.pos2, o.pos2(), "pos2", i);
  expect_number(r.pos3, o.pos3(), "pos3", i);
  ASSERT_NE(r.obs_time, nullptr) << i;
  EXPECT_EQ(std::string_view(r.obs_time), o.obsTime()) << i;
  EXPECT_EQ(r.ra, o.ra) << i;
  EXPECT_EQ(r.dec, o.dec) << i;
  expect_number(r.rms_ra, o.rmsRA(), "rms_ra", i);
  expect_number(r.rms_dec, o.rmsDec(), "rms_dec", i);
  expect_number(r.rms_corr, o.rmsCorr(), "rms_corr", i);
  expect_text(r.ast_cat, o.astCat(), "ast_cat", i);
  expect_number(r.mag, o.mag(), "mag", i);
  expect_number(r.rms_mag, o.rmsMag(), "rms_mag", i);
  expect_text(r.band, o.band(), "band", i);
  expect_text(r.phot_cat, o.photCat(), "phot_cat", i);
  expect_number(r.phot_ap, o.photAp(), "phot_ap", i);
  expect_number(r.log_snr, o.logSNR(), "log_snr", i);
  expect_number(r.seeing, o.seeing(), "seeing", i);
  expect_number(r.exp, o.exp(), "exp", i);
  expect_number(r.rms_fit, o.rmsFit(), "rms_fit", i);
  // The plain cast holds only for counts within the signed range. A larger one is saturated by the
  // conversion, so this helper would not suit it.
  EXPECT_EQ(r.n_stars, o.nStars() ? static_cast<int32_t>(*o.nStars()) : -1) << i;
  expect_text(r.notes, o.notes(), "notes", i);
  expect_text(r.remarks, o.remarks(), "remarks", i);
}

void expect_radar_row(const TarselRadarObservation& r, const RadarRecord& o, std::size_t i) {
  expect_text(r.perm_id, o.permID, "perm_id", i);
  expect_text(r.prov_id, o.provID, "prov_id", i);
  expect_text(r.trk_sub, o.trkSub, "trk_sub", i);
  expect_text(r.remarks, o.remarks, "remarks", i);
  expect_station(r.trx, o.trx, "trx", i);
  expect_station(r.rcv, o.rcv, "rcv", i);
  ASSERT_NE(r.obs_time, nullptr);
  EXPECT_EQ(std::string_view(r.obs_time), o.obsTime) << i;
  const bool delay = o.kind == RadarRecord::Kind::Delay;
  EXPECT_EQ(r.kind, delay ? TARSEL_RADAR_KIND_DELAY : TARSEL_RADAR_KIND_DOPPLER) << i;
  // The pair the kind does not use is passed as nullopt, which makes expect_number demand NaN. A
  // Delay record must thus have NaN in both doppler members, and the reverse for Doppler.
  expect_number(r.delay, delay ? std::optional(o.value) : std::nullopt, "delay", i);
  expect_number(r.rms_delay, delay ? std::optional(o.sigma) : std::nullopt, "rms_delay", i);
  expect_number(r.doppler, delay ? std::nullopt : std::optional(o.value), "doppler", i);
  expect_number(r.rms_doppler, delay ? std::nullopt : std::optional(o.sigma), "rms_doppler", i);
  EXPECT_EQ(r.frq, o.frq) << i;
  EXPECT_EQ(r.com, o.com ? (*o.com ? 1 : 0) : -1) << i;
  expect_number(r.log_snr, o.logSNR, "log_snr", i);
}

// ---------------------------------------------------------------------------
// Reading real files.

struct FileCase {
  const char* path;  // under tests/data/astrometry
  // The expected row counts are fixed numbers, so a reader that dropped rows would be caught even
  // though the export and the engine agreed with each other.
  std::size_t optical;
  std::size_t radar;
};
// GoogleTest finds this overload by its name and prints the path when a case fails, instead of the
// raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.path; }

const FileCase kFiles[] = {
    {"99942.dat", 7819, 0},
    {"2008TC3.txt", 883, 0},
    {"433.txt", 17020, 0},
    {"ades/a4179_radar.psv", 0, 56},
    {"ades/2023MQ5.psv", 2, 0},
    {"ades/G96_20131004_1A_N20016_01_0001.mpcd.xml.psv", 92, 0},
};

class ReadAdes : public ::testing::TestWithParam<FileCase> {};

// The same text goes through the engine reader and through the C export, and the two results are
// compared row by row. The engine result is the reference, and only the counts come from the
// table.
TEST_P(ReadAdes, EveryRowIsTheEngineReadersFieldForField) {
  const std::string text = file_text(GetParam().path);
  ASSERT_FALSE(text.empty());
  auto engine = morvek::read_observations(text);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // The starting pointers are neither null nor usable. A file with only optical rows can then show
  // that the export itself wrote null for the radar array, and the reverse for a radar file.
  TarselObservation* rows = reinterpret_cast<TarselObservation*>(0x1);
  TarselRadarObservation* radar = reinterpret_cast<TarselRadarObservation*>(0x1);
  size_t n = 99, n_radar = 99;
  ASSERT_EQ(tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar), 0) << tarsel_last_error();
  EXPECT_EQ(n, GetParam().optical);
  EXPECT_EQ(n_radar, GetParam().radar);
  // These counts are asserted, not merely expected, because the loops below index the engine
  // vectors with the export's counts.
  ASSERT_EQ(n, engine->optical.size());
  ASSERT_EQ(n_radar, engine->radar.size());
  // An empty list comes back as a null array.
  EXPECT_EQ(rows == nullptr, n == 0);
  EXPECT_EQ(radar == nullptr, n_radar == 0);
  for (std::size_t i = 0; i < n; ++i) expect_row(rows[i], engine->optical[i], i);
  for (std::size_t i = 0; i < n_radar; ++i) expect_radar_row(radar[i], engine->radar[i], i);
  // The count goes back with the array because each row owns separately allocated texts, which the
  // free call can reach only by visiting the rows.
  tarsel_observations_free(rows, n);
  tarsel_radar_observations_free(radar, n_radar);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadAdes, ::testing::ValuesIn(kFiles));

// Argument faults, including text that is not UTF-8, return -1, and a text that cannot be parsed
// returns -2. Each block checks the status together with the message it leaves.
TEST(ReadAdesRefusals, StatusAndMessage) {
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar = nullptr;
  size_t n = 0, n_radar = 0;
  // The line is valid, so in the calls below the null argument is the only thing that can be
  // refused.
  const char* good = "00433         A1893 10 29.4132  06 08 59.32 +53 39 04.2                 HA053802\n";
  EXPECT_EQ(tarsel_read_ades(nullptr, &rows, &n, &radar, &n_radar), -1);
  EXPECT_STREQ(tarsel_last_error(), "null pointer argument");
  EXPECT_EQ(tarsel_read_ades(good, nullptr, &n, &radar, &n_radar), -1);
  EXPECT_EQ(tarsel_read_ades(good, &rows, nullptr, &radar, &n_radar), -1);
  EXPECT_EQ(tarsel_read_ades(good, &rows, &n, nullptr, &n_radar), -1);
  EXPECT_EQ(tarsel_read_ades(good, &rows, &n, &radar, nullptr), -1);
  EXPECT_STREQ(tarsel_last_error(), "null pointer argument");

  // A failed read leaves the out-parameters as they were.
  TarselObservation sentinel{};
  // Pointing at a local row gives a value that can be recognised later: if the failed calls below
  // changed the pointer or the count, the comparisons would show it.
  rows = &sentinel;
  n = 7;
  // Two good bytes come before the bad one, so the message must name index 2. The status is -1
  // because the encoding is refused as an argument, before any parse error.
  EXPECT_EQ(tarsel_read_ades("ab\xff", &rows, &n, &radar, &n_radar), -1);
  EXPECT_STREQ(tarsel_last_error(), "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(rows, &sentinel);
  EXPECT_EQ(n, 7u);
  const std::string bad_psv = "# version=2017\npermID|stn|obsTime|ra|dec\nno table here\n";
  EXPECT_EQ(tarsel_read_ades(bad_psv.c_str(), &rows, &n, &radar, &n_radar), -2);
  const auto engine = morvek::read_observations(bad_psv);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(std::string(tarsel_last_error()), "ADES parse error: " + engine.error().message());
  // rfind with start position 0 can match only at the beginning, so this tests a prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("ADES parse error: Invalid argument: PSV parse error: line 3", 0),
            0u);
  EXPECT_EQ(rows, &sentinel);

  // Optical rows only: a null radar array and count 0.
  radar = reinterpret_cast<TarselRadarObservation*>(0x1);
  n_radar = 3;
  ASSERT_EQ(tarsel_read_ades(good, &rows, &n, &radar, &n_radar), 0) << tarsel_last_error();
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(radar, nullptr);
  EXPECT_EQ(n_radar, 0u);
  // The station is the last three characters of the 80-column line.
  EXPECT_STREQ(rows[0].stn, "802");
  EXPECT_EQ(rows[0].n_stars, -1);  // an engine observation without nStars
  tarsel_observations_free(rows, n);
}

// A defect after rows were already converted fails the whole read with the
// engine reader's message and hands nothing out; the rows made before it are
// released (the sanitised run reports any that leak).
struct DefectCase {
  const char* what;
  std::string text;
};
void PrintTo(const DefectCase& c, std::ostream* os) { *os << c.what; }

// Each text converts some rows before it fails. The engine reader supplies the expected message,
// so the test fixes that the export adds its prefix and changes nothing else, without repeating
// the wording here.
TEST(ReadAdesRefusals, ADefectAfterGoodRowsGivesTheEngineMessageAndNoRows) {
  const std::string eros = file_text("433.txt");
  ASSERT_FALSE(eros.empty());
  // Finds the first line of the real file with S at index 14. That is the first half of a two-line
  // satellite record, so appended on its own at the end it has no partner.
  const std::string first_satellite_line = [&] {
    std::size_t at = 0;
    while (at < eros.size()) {
      const std::size_t end = eros.find('\n', at);
      const std::string line = eros.substr(at, end - at);
      // The length test comes first so that short lines are skipped without reading past their
      // end.
      if (line.size() > 14 && line[14] == 'S') return line + "\n";
      at = end + 1;
    }
    return std::string();
  }();
  ASSERT_FALSE(first_satellite_line.empty());
  const std::string psv_head = "# version=2017\npermID|stn|obsTime|ra|dec|nStars\n";
  std::string psv_rows;
  // Fifty sound rows ensure that there are converted texts to release when the row after them
  // fails.
  for (int i = 0; i < 50; ++i) psv_rows += "433|F51|2023-06-17T09:30:00.000Z|250.5|-12.25|7\n";
  const DefectCase cases[] = {
      {"80-column text ending in an unpaired satellite line", eros + first_satellite_line},
      {"80-column text, then a radar record",
       eros + "00007         r1980 10 01.119444S       140000                      251 JPLRS251\n"},
      {"pipe-separated rows, then a bad number", psv_head + psv_rows + "433|F51|2023-06-17T09:30:00.000Z|x|1|1\n"},
      {"pipe-separated rows, then a bad count", psv_head + psv_rows + "433|F51|2023-06-17T09:30:00.000Z|1|1|-x\n"},
      {"pipe-separated rows, then a row without a station", psv_head + psv_rows + "433||2023-06-17T09:30:00Z|1|1|\n"},
  };
  for (const DefectCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto engine = morvek::read_observations(c.text);
    // If the engine accepted the text there would be no error to compare with, so this must hold
    // before the message is read.
    ASSERT_FALSE(engine.ok());
    TarselObservation sentinel{};
    TarselObservation* rows = &sentinel;
    TarselRadarObservation* radar = nullptr;
    size_t n = 7, n_radar = 3;
    EXPECT_EQ(tarsel_read_ades(c.text.c_str(), &rows, &n, &radar, &n_radar), -2);
    EXPECT_EQ(std::string(tarsel_last_error()), "ADES parse error: " + engine.error().message());
    EXPECT_EQ(rows, &sentinel);
    // The odd starting counts 7 and 3 must survive, which shows that the export writes its outputs
    // only once the whole read has succeeded.
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(n_radar, 3u);
  }
}

// Pipe-separated text with header and comment lines between the tables, an
// optical and a radar table: fewer rows than lines, both lists in order.
TEST(ReadAdesTables, BetweenHeaderLinesGiveTheEngineRows) {
  // Two optical rows come from the first table and one from the last, with a single radar row
  // between them. That gives three optical rows and one radar row, although the text has many more
  // lines.
  const std::string text =
      "# version=2017\n# observatory\n! mpcCode F51\n# comment\n! line first block\n"
      "permID|provID|stn|obsTime|ra|dec|mag|band|remarks\n"
      "433||F51|2023-06-17T09:30:00.000Z|250.5|-12.25|20.5|G|\n"
      "|2023 MQ5|F51|2023-06-17T09:31:00.000Z|250.6|-12.26|||a remark\n"
      "\n# observatory\n! mpcCode 251\n"
      "permID|trx|rcv|obsTime|delay|rmsDelay|frq|com\n"
      "99942|251|251|2005-01-27T23:31:00Z|192.0247|0.25|2380|1\n"
      "# observatory\n! mpcCode G96\n"
      "permID|stn|obsTime|ra|dec|nStars\n"
      "433|G96|2023-06-18T09:30:00.000Z|251.5|-13.25|12\n";
  const auto engine = morvek::read_observations(text);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  ASSERT_EQ(engine->optical.size(), 3u);
  ASSERT_EQ(engine->radar.size(), 1u);
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar = nullptr;
  size_t n = 0, n_radar = 0;
  ASSERT_EQ(tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar), 0) << tarsel_last_error();
  ASSERT_EQ(n, 3u);
  ASSERT_EQ(n_radar, 1u);
  for (std::size_t i = 0; i < n; ++i) expect_row(rows[i], engine->optical[i], i);
  expect_radar_row(radar[0], engine->radar[0], 0);
  // One record serves every row while reading: no text of one row may show
  // in the next.
  EXPECT_EQ(rows[0].remarks, nullptr);
  EXPECT_STREQ(rows[1].remarks, "a remark");
  // The first row has permID 433 and the second leaves that column empty, so a value carried over
  // from row to row would appear here.
  EXPECT_EQ(rows[1].perm_id, nullptr);
  // The last table has no band or mag column at all. The first table set both, so they must be
  // cleared between tables as well as between rows.
  EXPECT_EQ(rows[2].band, nullptr);
  EXPECT_TRUE(std::isnan(rows[2].mag));
  EXPECT_EQ(rows[1].n_stars, -1);
  EXPECT_EQ(rows[2].n_stars, 12);
  tarsel_observations_free(rows, n);
  tarsel_radar_observations_free(radar, n_radar);
}

// ---------------------------------------------------------------------------
// Rows to engine observations.

// A row with every field set, texts pointing at literals.
TarselObservation full_row() {
  // The row is zeroed before it is filled. Its texts are string literals behind a const_cast, so
  // it must never be passed to release_texts or a free export, which would call free on them.
  TarselObservation r{};
  r.perm_id = const_cast<char*>("433");
  r.prov_id = const_cast<char*>("A898 PA");
  r.trk_sub = const_cast<char*>("t1");
  r.obs_id = const_cast<char*>("o1");
  r.obs_sub_id = const_cast<char*>("s1");
  r.trk_id = const_cast<char*>("k1");
  // Four bytes are copied so that the literal's terminator fills the last byte of the station.
  std::memcpy(r.stn, "F51", 4);
  r.mode = const_cast<char*>("CCD");
  r.prog = const_cast<char*>("01");
  r.sys = const_cast<char*>("ICRF_KM");
  r.ctr = 399;
  r.pos1 = 1, r.pos2 = 2, r.pos3 = 3;
  r.obs_time = const_cast<char*>("2023-06-17T09:30:00.000Z");
  r.ra = 250.5, r.dec = -12.25;
  r.rms_ra = 0.1, r.rms_dec = 0.2, r.rms_corr = -0.3;
  r.ast_cat = const_cast<char*>("Gaia2");
  r.mag = 20.5, r.rms_mag = 0.15;
  r.band = const_cast<char*>("G");
  r.phot_cat = const_cast<char*>("Gaia3");
  r.phot_ap = 3.5, r.log_snr = 1.2, r.seeing = 1.1, r.exp = 30, r.rms_fit = 0.05;
  r.n_stars = 42;
  r.notes = const_cast<char*>("K");
  r.remarks = const_cast<char*>("a remark");
  return r;
}

// Sends a row to the engine and back. Comparing the result with the engine value alone would miss
// a field lost on the way in, since it would be absent on both sides; the literal checks further
// down close that gap for a sample of fields.
TEST(ObservationsFromC, EveryFieldArrives) {
  TarselObservation r = full_row();
  r.rms_fit = INFINITY;  // infinities are present values
  // Replacing a real value with NaN shows that the field is left unset, both in the engine value
  // and in the row built from it.
  r.seeing = kNaN;
  auto out = observations_from_c(&r, 1);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 1u);
  const Observation& o = (*out)[0];
  // Back through the row builder, every field must read as the source row.
  TarselObservation back{};
  ASSERT_TRUE(tarsel::capi::observation_to_c(o, back));
  expect_row(back, o, 0);
  EXPECT_STREQ(back.perm_id, "433");
  EXPECT_STREQ(back.sys, "ICRF_KM");
  EXPECT_STREQ(back.remarks, "a remark");
  EXPECT_EQ(back.pos3, 3.0);
  EXPECT_EQ(back.rms_fit, INFINITY);
  EXPECT_TRUE(std::isnan(back.seeing));
  EXPECT_FALSE(o.seeing());
  EXPECT_EQ(back.n_stars, 42);
  EXPECT_EQ(back.ra, 250.5);
  // Only this row owns its texts. The source row points at literals and needs no release.
  tarsel::capi::release_texts(back);
}

// Goes through observations_from_c instead of calling station_from_c, so the wiring of the field
// is covered together with the trimming rules.
TEST(ObservationsFromC, StationBytes) {
  struct Case {
    // The bytes are listed one by one because some cases need a NUL inside or no terminator at
    // all.
    const char bytes[4];
    const char* code;
  };
  const Case cases[] = {
      {{'F', '5', '1', '\0'}, "F51"},
      {{'1', '2', ' ', '\0'}, "12"},
      {{'\0', '\0', '\0', '\0'}, ""},
      {{'\xff', '\xfe', '\xfd', '\0'}, ""},  // not UTF-8: three blanks, trimmed away
      {{' ', 'A', '\0', '\0'}, " A"},        // leading white space stays
      {{'G', '9', '6', 'X'}, "G96"},         // the fourth byte is never read
      {{'\xc2', '\xa0', '\0', '\0'}, ""},    // U+00A0 is white space
  };
  for (const Case& c : cases) {
    TarselObservation r = full_row();
    std::memcpy(r.stn, c.bytes, 4);
    auto out = observations_from_c(&r, 1);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ((*out)[0].stn(), c.code) << c.code;
  }
}

// Several cases plant two faults in one row, and the expected message shows which check comes
// first: obs_time, then the texts in table order.
TEST(ObservationsFromC, RuleCases) {
  struct Case {
    const char* name;
    void (*edit)(TarselObservation&);
    std::string error;  // empty: converts
  };
  const Case cases[] = {
      {"obs_time null wins over later faults",
       [](TarselObservation& r) {
         r.obs_time = nullptr;
         // This fault must stay unreported, because the null time ends the conversion before any
         // optional text is looked at.
         r.perm_id = const_cast<char*>("\xff");
       },
       "null obs_time pointer in observation"},
      {"obs_time not UTF-8", [](TarselObservation& r) { r.obs_time = const_cast<char*>("2023\xc3"); },
       "invalid UTF-8 in obs_time: incomplete utf-8 byte sequence from index 4"},
      {"prog not UTF-8 after perm_id .. mode passed",
       [](TarselObservation& r) {
         // The byte 0x80 cannot begin a sequence, and the valid 0 before it puts the fault at
         // index 1. The bad notes text set next comes later in the table and is never reached.
         r.prog = const_cast<char*>("0\x80");
         r.notes = const_cast<char*>("\xff");
       },
       "invalid UTF-8 in prog: invalid utf-8 sequence of 1 bytes from index 1"},
      {"perm_id before prog",
       [](TarselObservation& r) {
         // The edits are made in the opposite order to the checks, so the result depends on the
         // table and not on which member was written first.
         r.prog = const_cast<char*>("0\x80");
         r.perm_id = const_cast<char*>("\xff");
       },
       "invalid UTF-8 in perm_id: invalid utf-8 sequence of 1 bytes from index 0"},
      {"remarks last", [](TarselObservation& r) { r.remarks = const_cast<char*>("\xe2\x82"); },
       "invalid UTF-8 in remarks: incomplete utf-8 byte sequence from index 0"},
      {"obs_time is not parsed here", [](TarselObservation& r) { r.obs_time = const_cast<char*>("not a time"); },
       ""},
  };
  for (const Case& c : cases) {
    TarselObservation rows[2] = {full_row(), full_row()};
    // Only the second row is spoiled. The first converts, yet the result must be an error and not
    // a list of one.
    c.edit(rows[1]);
    auto out = observations_from_c(rows, 2);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
  }
}

// Covers the ways a row can say that a value is missing, and the one place where the two
// directions differ: an empty text is present on the way in and null on the way out.
TEST(ObservationsFromC, AbsentValues) {
  TarselObservation r = full_row();
  // Any negative count is read as absent. It comes back as -1, so the original -7 is not kept.
  r.n_stars = -7;
  r.remarks = const_cast<char*>("");
  r.band = nullptr;
  r.mag = kNaN;
  auto out = observations_from_c(&r, 1);
  ASSERT_TRUE(out.ok()) << out.error();
  const Observation& o = (*out)[0];
  EXPECT_FALSE(o.nStars());
  // An empty remark is a present, empty value on the way in ...
  ASSERT_TRUE(o.remarks());
  EXPECT_EQ(*o.remarks(), "");
  EXPECT_FALSE(o.band());
  EXPECT_FALSE(o.mag());
  // ... and a null pointer on the way out.
  TarselObservation back{};
  ASSERT_TRUE(tarsel::capi::observation_to_c(o, back));
  EXPECT_EQ(back.remarks, nullptr);
  EXPECT_EQ(back.n_stars, -1);
  tarsel::capi::release_texts(back);

  r.n_stars = 0;
  auto zero = observations_from_c(&r, 1);
  ASSERT_TRUE(zero.ok());
  // Comparing the optional with 0u fails if it is empty, so this separates a count of zero from no
  // count.
  EXPECT_EQ((*zero)[0].nStars(), 0u);
}

TEST(ObservationToC, TextRules) {
  Observation o;
  o.set_stn("ABCDE");
  // The explicit length of 6 keeps the NUL and the x in the view; built from the pointer alone it
  // would end after 2020.
  o.set_obsTime(std::string_view("2020\0x", 6));
  o.set(Text::notes, std::string_view("a\0b", 3));
  // The empty text must become null, while the notes text holding a NUL becomes an allocated "".
  // The pair shows that the two cases are kept apart.
  o.set(Text::prog, "");
  TarselObservation r{};
  ASSERT_TRUE(tarsel::capi::observation_to_c(o, r));
  EXPECT_EQ(std::memcmp(r.stn, "ABC\0", 4), 0);  // cut to three bytes
  ASSERT_NE(r.obs_time, nullptr);
  EXPECT_STREQ(r.obs_time, "");  // a NUL inside: the empty string, never null
  ASSERT_NE(r.notes, nullptr);
  EXPECT_STREQ(r.notes, "");
  EXPECT_EQ(r.prog, nullptr);
  EXPECT_TRUE(std::isnan(r.mag));
  // The same row is filled again below. The conversion ignores earlier contents and does not free
  // them, so without this release the texts would leak.
  tarsel::capi::release_texts(r);

  // A value with nothing set still gives a complete row: a zeroed station and an allocated, empty
  // obs_time.
  Observation empty;
  ASSERT_TRUE(tarsel::capi::observation_to_c(empty, r));
  EXPECT_EQ(std::memcmp(r.stn, "\0\0\0\0", 4), 0);
  ASSERT_NE(r.obs_time, nullptr);
  EXPECT_STREQ(r.obs_time, "");
  tarsel::capi::release_texts(r);
}

// ---------------------------------------------------------------------------
// Radar rows.

TarselRadarObservation radar_row() {
  TarselRadarObservation r{};
  r.perm_id = const_cast<char*>("99942");
  std::memcpy(r.trx, "251", 4);
  // The four bytes are 2, 5, 3 and a blank, with no terminator. The engine must still read 253, as
  // only three bytes are taken.
  std::memcpy(r.rcv, "253 ", 4);
  r.obs_time = const_cast<char*>("2005-01-27T23:31:00Z");
  r.kind = TARSEL_RADAR_KIND_DELAY;
  r.delay = 192.02850;
  r.rms_delay = 4.0;
  // Both pairs are filled with different numbers, so picking the wrong pair for a kind would
  // change the value that arrives.
  r.doppler = 123.0;  // ignored for a delay
  r.rms_doppler = 9.0;
  r.frq = 2380.0;
  r.com = 1;
  r.log_snr = kNaN;
  return r;
}

// The three rows differ in kind and in com, covering both measurement kinds and the three outcomes
// of the flag: true, false and unset.
TEST(RadarFromC, Measurements) {
  TarselRadarObservation rows[3] = {radar_row(), radar_row(), radar_row()};
  rows[1].kind = TARSEL_RADAR_KIND_DOPPLER;
  rows[1].com = 0;
  rows[1].log_snr = 1.5;
  // 7 is neither 0 nor 1. The row is accepted and the flag stays empty, which is checked at the
  // end.
  rows[2].com = 7;
  rows[2].remarks = const_cast<char*>("");
  auto out = radar_observations_from_c(rows, 3);
  ASSERT_TRUE(out.ok()) << out.error();
  const RadarRecord& a = (*out)[0];
  EXPECT_EQ(a.kind, RadarRecord::Kind::Delay);
  EXPECT_EQ(a.value, 192.02850);
  EXPECT_EQ(a.sigma, 4.0);
  EXPECT_EQ(a.trx, "251");
  EXPECT_EQ(a.rcv, "253");
  EXPECT_EQ(a.com, std::optional<bool>(true));
  EXPECT_FALSE(a.logSNR);
  EXPECT_EQ(a.permID, std::optional<std::string>("99942"));
  EXPECT_FALSE(a.remarks);
  const RadarRecord& b = (*out)[1];
  EXPECT_EQ(b.kind, RadarRecord::Kind::Doppler);
  EXPECT_EQ(b.value, 123.0);
  EXPECT_EQ(b.sigma, 9.0);
  EXPECT_EQ(b.com, std::optional<bool>(false));
  EXPECT_EQ(b.logSNR, std::optional<double>(1.5));
  EXPECT_FALSE((*out)[2].com);
  EXPECT_EQ((*out)[2].remarks, std::optional<std::string>(""));
}

// The order of the checks for a radar row is obs_time, then kind, then the texts. Cases with two
// faults in one row fix that order, and the others check the name each message gives.
TEST(RadarFromC, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(TarselRadarObservation&);
    const char* error;
  };
  const Case cases[] = {
      {"null obs_time",
       [](TarselRadarObservation& r) {
         r.obs_time = nullptr;
         // The kind is wrong too, but the null time is tested first and decides the message.
         r.kind = 9;
       },
       "null obs_time pointer in radar observation"},
      {"obs_time not UTF-8", [](TarselRadarObservation& r) { r.obs_time = const_cast<char*>("\xff"); },
       "invalid UTF-8 in radar obs_time: invalid utf-8 sequence of 1 bytes from index 0"},
      {"kind 2 before the texts",
       [](TarselRadarObservation& r) {
         r.kind = 2;
         r.perm_id = const_cast<char*>("\xff");
       },
       "unsupported radar kind = 2 (expected TARSEL_RADAR_KIND_DELAY = 0 or TARSEL_RADAR_KIND_DOPPLER = 1)"},
      {"kind 255", [](TarselRadarObservation& r) { r.kind = 255; },
       "unsupported radar kind = 255 (expected TARSEL_RADAR_KIND_DELAY = 0 or TARSEL_RADAR_KIND_DOPPLER = 1)"},
      {"prov_id", [](TarselRadarObservation& r) { r.prov_id = const_cast<char*>("\xc3("); },
       "invalid UTF-8 in radar prov_id: invalid utf-8 sequence of 1 bytes from index 0"},
      {"trk_sub", [](TarselRadarObservation& r) { r.trk_sub = const_cast<char*>("\xff"); },
       "invalid UTF-8 in radar trk_sub: invalid utf-8 sequence of 1 bytes from index 0"},
      {"remarks", [](TarselRadarObservation& r) { r.remarks = const_cast<char*>("\xff"); },
       "invalid UTF-8 in radar remarks: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    TarselRadarObservation rows[2] = {radar_row(), radar_row()};
    c.edit(rows[1]);
    auto out = radar_observations_from_c(rows, 2);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

TEST(RadarToC, OtherPairIsNaNAndAbsentFlagsAreMarked) {
  RadarRecord delay;
  delay.kind = RadarRecord::Kind::Delay;
  delay.value = 12.5;
  delay.sigma = 0.25;
  delay.trx = "-14";
  // Four characters are given so that the cut to three bytes can be checked: 2530 must arrive as
  // 253 and a NUL.
  delay.rcv = "2530";
  delay.obsTime = "2012-12-21T00:00:00";
  delay.frq = 8560;
  // Set but empty, which must come out as null just like a text that was never set.
  delay.remarks = "";
  TarselRadarObservation r{};
  ASSERT_TRUE(tarsel::capi::radar_observations_to_c(delay, r));
  expect_radar_row(r, delay, 0);
  EXPECT_TRUE(std::isnan(r.doppler));
  EXPECT_TRUE(std::isnan(r.rms_doppler));
  EXPECT_EQ(r.com, -1);
  EXPECT_EQ(r.remarks, nullptr);
  EXPECT_EQ(std::memcmp(r.rcv, "253\0", 4), 0);
  tarsel::capi::release_texts(r);

  // Copying the record leaves the value 12.5 in place, so that the same number must now appear
  // under doppler, with NaN under delay.
  RadarRecord doppler = delay;
  doppler.kind = RadarRecord::Kind::Doppler;
  // A flag that is present and false must give 0, which is distinct from the -1 expected for the
  // unset flag above.
  doppler.com = false;
  doppler.logSNR = 2.0;
  ASSERT_TRUE(tarsel::capi::radar_observations_to_c(doppler, r));
  expect_radar_row(r, doppler, 0);
  EXPECT_TRUE(std::isnan(r.delay));
  EXPECT_EQ(r.doppler, 12.5);
  EXPECT_EQ(r.com, 0);
  tarsel::capi::release_texts(r);
}

// The reading export fills an array it did not clear, so a conversion must
// write every byte of its row: into a row full of junk it gives the bytes it
// gives into a cleared one (texts compared as texts, being new allocations).
template <class Row, class Value, class Convert, std::size_t N>
void expect_every_byte_written(const Value& value, Convert convert, char* Row::* const (&texts)[N]) {
  // Two rows with different starting bytes receive the same value. Any byte the conversion skipped
  // would stay 0x00 in one and 0xab in the other, and the comparison at the end would find it.
  Row clean, dirty;
  std::memset(&clean, 0, sizeof clean);
  std::memset(&dirty, 0xab, sizeof dirty);
  ASSERT_TRUE(convert(value, clean));
  ASSERT_TRUE(convert(value, dirty));
  for (char* Row::* t : texts) {
    ASSERT_EQ(clean.*t == nullptr, dirty.*t == nullptr);
    if (clean.*t != nullptr) EXPECT_STREQ(clean.*t, dirty.*t);
  }
  Row a = clean, b = dirty;
  // The allocations have different addresses, so the pointers are nulled before the bytes are
  // compared. This is done on shallow copies because the originals still need their pointers for
  // the release.
  for (char* Row::* t : texts) a.*t = b.*t = nullptr;
  // Comparing bytes also works for absent numbers: two NaN values with the same bits match here,
  // though == would call them different.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  tarsel::capi::release_texts(clean);
  tarsel::capi::release_texts(dirty);
}

TEST(ObservationToC, WritesEveryByteOfTheRow) {
  // The list must name every allocated text, including obs_time, which the conversion handles
  // outside its table. A text left out would be compared by address and fail.
  static char* TarselObservation::* const kTexts[] = {
      &TarselObservation::perm_id, &TarselObservation::prov_id, &TarselObservation::trk_sub,
      &TarselObservation::obs_id,  &TarselObservation::obs_sub_id, &TarselObservation::trk_id,
      &TarselObservation::mode,    &TarselObservation::prog,    &TarselObservation::sys,
      &TarselObservation::obs_time, &TarselObservation::ast_cat, &TarselObservation::band,
      &TarselObservation::phot_cat, &TarselObservation::notes,  &TarselObservation::remarks};
  const TarselObservation model = full_row();
  auto full = observations_from_c(&model, 1);
  ASSERT_TRUE(full.ok()) << full.error();
  // A sparse value with a two-character station, so that the unused station byte and many absent
  // fields have to be written as well.
  Observation few;
  few.set_stn("I4");
  few.set_obsTime("2021-01-01T00:00:00Z");
  few.set(Text::band, "G");
  // The full, sparse and default values together take both the present and the absent branch of
  // the conversion.
  for (const Observation& o : {(*full)[0], few, Observation{}})
    expect_every_byte_written<TarselObservation>(o, tarsel::capi::observation_to_c, kTexts);

  static char* TarselRadarObservation::* const kRadarTexts[] = {
      &TarselRadarObservation::perm_id, &TarselRadarObservation::prov_id, &TarselRadarObservation::trk_sub,
      &TarselRadarObservation::obs_time, &TarselRadarObservation::remarks};
  TarselRadarObservation rows[2] = {radar_row(), radar_row()};
  // With one row of each kind, each pair of measurement members is once filled from the value and
  // once set to NaN.
  rows[1].kind = TARSEL_RADAR_KIND_DOPPLER;
  rows[1].remarks = const_cast<char*>("r");
  auto radar = radar_observations_from_c(rows, 2);
  ASSERT_TRUE(radar.ok()) << radar.error();
  for (const RadarRecord& r : {(*radar)[0], (*radar)[1], RadarRecord{}})
    expect_every_byte_written<TarselRadarObservation>(r, tarsel::capi::radar_observations_to_c, kRadarTexts);
}

// The word-wide scan against a byte-by-byte count: newlines at every offset
// within and across the eight-byte words, runs long enough to fill the
// per-lane counters (255 words of newlines), tails of every length, and a
// high byte in the words and in the tail.
TEST(ScanText, AgreesWithAByteByByteCount) {
  // The short texts have lengths around the eight-byte word. The longest, 8 * 255 * 3 + 5 = 6125
  // newlines, fills three whole blocks of 255 words and leaves a tail of five. The one ending in x
  // has 2040 newlines and therefore 2041 lines.
  std::vector<std::string> texts = {"", "\n", "a", "a\n", "\n\n", "1234567", "12345678", "123456789",
                                    "1234567\n", "12345678\n", "\n1234567", std::string(8 * 255 * 3 + 5, '\n'),
                                    std::string(8 * 255, '\n') + "x", std::string(4096, 'x')};
  // Three words of plain letters with a single newline, placed at each of the 24 positions in
  // turn, so every byte lane is tried.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string t(24, 'a');
    t[at] = '\n';
    texts.push_back(t);
  }
  std::string mixed;
  // Newlines at multiples of 7 and 13 drift against the eight-byte grid, which gives the words
  // many different patterns.
  for (int i = 0; i < 5000; ++i) mixed += (i % 7 == 0 || i % 13 == 0) ? '\n' : static_cast<char>('A' + i % 26);
  texts.push_back(mixed);
  // Bytes one off a newline (0x0b, 0x09, 0x8a) must not count.
  texts.push_back(std::string(40, '\x0b') + std::string(40, '\t'));
  // The size is taken before the loop because the loop appends to the same vector; testing against
  // the growing size would never end.
  const std::size_t plain = texts.size();
  for (std::size_t k = 0; k < plain; ++k) {
    // The byte is inserted at the front, in the middle and at the end, so that it falls in whole
    // words as well as in the tail. It also shifts the newlines after it by one position.
    for (std::size_t at : {std::size_t{0}, texts[k].size() / 2, texts[k].size()}) {
      // A copy is needed, since push_back may move the vector's storage and a reference into it
      // would no longer be valid.
      std::string t = texts[k];
      t.insert(at, 1, '\x8a');
      texts.push_back(t);
    }
  }
  for (const std::string& t : texts) {
    bool ascii = true;
    for (char c : t) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    const tarsel::capi::TextScan scan = tarsel::capi::scan_text(t);
    EXPECT_EQ(scan.ascii, ascii) << t.size();
    // The library's own line count is the reference, including for a last line without a newline
    // and for the empty text.
    EXPECT_EQ(scan.lines, trelline::text::count_lines(t)) << t.size();
  }
}

// ---------------------------------------------------------------------------
// Copies and frees.

char* heap(const char* s) { return s == nullptr ? nullptr : strdup(s); }

// Copies two rows, destroys the source, and only then reads the copies. A text shared with the
// source would by then point at freed memory.
TEST(ObservationCopies, AreDeepAndOutliveTheirSource) {
  const TarselObservation model = full_row();
  TarselObservation* source = static_cast<TarselObservation*>(std::calloc(2, sizeof(TarselObservation)));
  for (int i = 0; i < 2; ++i) {
    // The assignment copies the model's pointers to literals. The loop then replaces each with its
    // own heap copy, because the source is released below and literals cannot be freed.
    source[i] = model;
    for (char* TarselObservation::* t :
         {&TarselObservation::perm_id, &TarselObservation::prov_id, &TarselObservation::trk_sub,
          &TarselObservation::obs_id, &TarselObservation::obs_sub_id, &TarselObservation::trk_id,
          &TarselObservation::mode, &TarselObservation::prog, &TarselObservation::sys,
          &TarselObservation::obs_time, &TarselObservation::ast_cat, &TarselObservation::band,
          &TarselObservation::phot_cat, &TarselObservation::notes, &TarselObservation::remarks}) {
      source[i].*t = heap(model.*t);
    }
  }
  // The heap copy must be freed before the pointer is cleared, or it would leak. The second row
  // then shows that a null text stays null in the copy.
  std::free(source[1].prov_id);
  source[1].prov_id = nullptr;
  source[1].n_stars = -7;  // copied unchanged: no validation
  TarselObservation* copy = nullptr;
  size_t n = 0;
  ASSERT_EQ(tarsel_observations_from_array(source, 2, &copy, &n), 0);
  ASSERT_EQ(n, 2u);
  // Equal contents alone would not prove a deep copy; different addresses do.
  EXPECT_NE(copy[0].perm_id, source[0].perm_id);
  EXPECT_EQ(copy[1].prov_id, nullptr);
  EXPECT_EQ(copy[1].n_stars, -7);
  // Free and scribble over the source first.
  for (int i = 0; i < 2; ++i) tarsel::capi::release_texts(source[i]);
  // The release has already set the text pointers to null. Overwriting the whole array also spoils
  // the numbers and station bytes, so a copy that still relied on the source would not match the
  // model.
  std::memset(source, 0xab, 2 * sizeof(TarselObservation));
  std::free(source);
  for (int i = 0; i < 2; ++i) {
    EXPECT_STREQ(copy[i].perm_id, model.perm_id);
    EXPECT_STREQ(copy[i].obs_time, model.obs_time);
    EXPECT_STREQ(copy[i].remarks, model.remarks);
    EXPECT_STREQ(copy[i].ast_cat, model.ast_cat);
    EXPECT_EQ(std::memcmp(copy[i].stn, "F51", 4), 0);
    EXPECT_EQ(copy[i].rms_corr, model.rms_corr);
    EXPECT_EQ(copy[i].ra, model.ra);
  }
  EXPECT_STREQ(copy[0].prov_id, model.prov_id);
  tarsel_observations_free(copy, n);
}

TEST(ObservationCopies, RadarAreDeep) {
  TarselRadarObservation model = radar_row();
  model.remarks = const_cast<char*>("r");
  TarselRadarObservation source = model;
  // Only the texts that are set get a heap copy. The other members are null in the model and stay
  // so, which makes the later release valid for the whole row.
  source.perm_id = heap(model.perm_id);
  source.obs_time = heap(model.obs_time);
  source.remarks = heap(model.remarks);
  TarselRadarObservation* copy = nullptr;
  size_t n = 0;
  ASSERT_EQ(tarsel_radar_observations_from_array(&source, 1, &copy, &n), 0);
  // The source texts are gone before the copy is examined, and the model's literals serve as the
  // expected values.
  tarsel::capi::release_texts(source);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(copy[0].perm_id, "99942");
  EXPECT_STREQ(copy[0].obs_time, model.obs_time);
  EXPECT_STREQ(copy[0].remarks, "r");
  EXPECT_EQ(copy[0].prov_id, nullptr);
  // The fourth station byte is still the blank from the source. The array copy keeps it, whereas a
  // trip through the engine would have replaced it with NUL.
  EXPECT_EQ(std::memcmp(copy[0].rcv, "253 ", 4), 0);
  EXPECT_EQ(copy[0].doppler, 123.0);  // the unused pair is copied as given
  EXPECT_EQ(copy[0].com, 1);
  EXPECT_TRUE(std::isnan(copy[0].log_snr));
  tarsel_radar_observations_free(copy, n);
}

TEST(ObservationCopies, Refusals) {
  TarselObservation row = full_row();
  // A non-null start value and a count of 9 make it visible when the export resets its outputs.
  TarselObservation* out = reinterpret_cast<TarselObservation*>(0x1);
  size_t n = 9;
  EXPECT_EQ(tarsel_observations_from_array(&row, 1, nullptr, &n), -1);
  EXPECT_STREQ(tarsel_last_error(), "null output pointer");
  EXPECT_EQ(tarsel_observations_from_array(&row, 1, &out, nullptr), -1);
  EXPECT_STREQ(tarsel_last_error(), "null output pointer");
  EXPECT_EQ(tarsel_observations_from_array(nullptr, 3, &out, &n), -1);
  EXPECT_STREQ(tarsel_last_error(), "null input pointer with num > 0");
  // A refused input still sets the outputs to null and 0. This differs from tarsel_read_ades,
  // which leaves them alone when it fails.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);
  // The outputs are spoiled again, so that the next call has to clear them itself and cannot pass
  // on what the refused one left.
  out = reinterpret_cast<TarselObservation*>(0x1);
  n = 9;
  // A null array is accepted when the count is 0 and gives an empty result, while the same pointer
  // with a count of 3 was refused.
  EXPECT_EQ(tarsel_observations_from_array(nullptr, 0, &out, &n), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0u);

  TarselRadarObservation radar = radar_row();
  TarselRadarObservation* rout = nullptr;
  EXPECT_EQ(tarsel_radar_observations_from_array(&radar, 1, nullptr, &n), -1);
  EXPECT_STREQ(tarsel_last_error(), "null output pointer");
  EXPECT_EQ(tarsel_radar_observations_from_array(nullptr, 2, &rout, &n), -1);
  EXPECT_STREQ(tarsel_last_error(), "null input pointer with num > 0");
  EXPECT_EQ(tarsel_radar_observations_from_array(nullptr, 0, &rout, &n), 0);
  EXPECT_EQ(rout, nullptr);
}

TEST(ObservationCopies, FreesOfNothingAreHarmless) {
  // The count of 5 must not lead to any row being read when the array is null.
  tarsel_observations_free(nullptr, 5);
  tarsel_radar_observations_free(nullptr, 5);
  // Count 0 with an array: nothing is touched (the row is on the stack).
  TarselObservation row{};
  TarselRadarObservation radar{};
  tarsel_observations_free(&row, 0);
  tarsel_radar_observations_free(&radar, 0);
}

}}  // namespace
