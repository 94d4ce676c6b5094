// The query exports' record rules and argument refusals, without a network:
// every refusal here comes before a request is made.
#include "query/queries.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include "od/observations.hpp"
#include "tarsel.h"

namespace { namespace TARSEL_UNITY_ID {

using nlohmann::json;
using tarsel::capi::observation_record_to_c;
using tarsel::capi::radar_record_from_json;

// Pins down how JSON records from the web services become C rows or engine radar records, and how
// the exported C functions refuse bad arguments. The record tests feed hand-built JSON straight to
// the converters: an optical record with odd members is still accepted and each such member gets a
// fallback, while a radar record is accepted or refused as a whole. The refusal test calls the
// exports themselves and compares the status and the stored message, then looks at the outputs for
// stray writes. The optical tests reuse one row, so its texts are released before each refill.
TEST(ObservationRecord, Rules) {
  const json record = {{"permid", "433"},
                       {"provid", ""},
                       {"trksub", 7},
                       {"stn", "F51XY"},
                       {"obstime", "2023-06-17T09:30:00Z"},
                       {"ra", "123.5"},
                       {"dec", -4},
                       {"rmsra", 18446744073709551615u},
                       {"nstars", 3.0},
                       {"remarks", std::string("a\0b", 3)},
                       {"notes", nullptr}};
  TarselObservation r{};
  ASSERT_TRUE(observation_record_to_c(record, r));
  EXPECT_STREQ(r.perm_id, "433");
  EXPECT_EQ(r.prov_id, nullptr);  // empty text
  EXPECT_EQ(r.trk_sub, nullptr);  // not text
  // The station field is four bytes wide and keeps three characters, so "F51XY" is cut to "F51"
  // and the last byte is a NUL. memcmp is used here because it also checks that fourth byte.
  EXPECT_EQ(std::memcmp(r.stn, "F51\0", 4), 0);
  EXPECT_STREQ(r.obs_time, "2023-06-17T09:30:00Z");
  EXPECT_TRUE(std::isnan(r.ra));  // digits in text are not a number
  EXPECT_EQ(r.dec, -4.0);
  // The largest unsigned 64-bit integer, 2^64 - 1, has no exact double. The literal on the right
  // rounds to 2^64 as well, so the comparison holds after the conversion and shows that the value
  // was not read as a signed number, which would give -1.
  EXPECT_EQ(r.rms_ra, 18446744073709551615.0);
  // The count must be an integer in the JSON: 3.0 is stored as a floating value there and gives
  // -1, even though it is a whole number.
  EXPECT_EQ(r.n_stars, -1);
  // A text with a NUL inside differs from an empty one: "remarks" gives a pointer to an empty
  // string, while the empty "provid" above gives a null pointer.
  ASSERT_NE(r.remarks, nullptr);
  EXPECT_STREQ(r.remarks, "");  // a NUL inside: the empty string
  EXPECT_EQ(r.notes, nullptr);
  // The record has no "mag" member, and a missing number reads as NaN, not as zero.
  EXPECT_TRUE(std::isnan(r.mag));
  // The same row is filled again in the loop below, so the texts it holds now have to be released
  // first.
  tarsel::capi::release_texts(r);

  struct Count {
    json value;
    int32_t n_stars;
  };
  // Only integers from 0 up to the int32 range survive. 2^63 is too large even for int64, 2^40
  // fits int64 but not the int32 field, and digits in text do not count; these give -1, as does
  // the negative -3. Zero is a real count and stays 0.
  const Count counts[] = {{json(17), 17},          {json(0), 0},
                          {json(-3), -1},          {json(std::uint64_t{1} << 63), -1},
                          {json(int64_t{1} << 40), -1}, {json("12"), -1}};
  for (const Count& c : counts) {
    // The record holds nothing but "nstars", so the conversion has to succeed with every other
    // member missing.
    ASSERT_TRUE(observation_record_to_c(json{{"nstars", c.value}}, r));
    EXPECT_EQ(r.n_stars, c.n_stars) << c.value.dump();
    // Without "obstime" and "stn": an empty time and four NUL bytes.
    EXPECT_STREQ(r.obs_time, "");
    EXPECT_EQ(std::memcmp(r.stn, "\0\0\0\0", 4), 0);
    tarsel::capi::release_texts(r);
  }
}

// The radar record that the cases start from. It is complete and accepted as it stands, with its
// numbers given as text, so a case that changes one member tests the rule for that member alone.
// The stations are both -14, which is in the station table, and the units are "Hz"; the tests that
// need a delay record change the units to "us".
json good_radar() {
  return {{"des", "433"},  {"epoch", "2012-12-21 06:00:00"}, {"value", "-5.5"}, {"sigma", "0.5"},
          {"units", "Hz"}, {"freq", "8560"},                 {"rcvr", "-14"},   {"xmit", "-14"}};
}

TEST(RadarRecord, Rules) {
  struct Case {
    const char* name;
    const char* member;
    json value;  // null: the member is removed
    bool accepted;
  };
  // Each row changes one member of the good record. Station -3 is refused because the table has no
  // such number, -14.0 because it is not an integer, and 2^63 because it lies one above the
  // largest int64. Blanks around a number and a single plus sign are accepted, but two signs or
  // trailing units such as "12 us" are not. The first row writes "433" over the same value, so it
  // tests the unchanged record.
  const Case cases[] = {
      {"good", "des", "433", true},
      {"units km", "units", "km", false},
      {"units missing", "units", nullptr, false},
      {"units not text", "units", 1, false},
      {"xmit -3", "xmit", "-3", false},
      {"xmit floating", "xmit", -14.0, false},
      {"xmit beyond int64", "xmit", std::uint64_t{1} << 63, false},
      {"rcvr digits with blanks", "rcvr", "  -13 ", true},
      {"rcvr two signs", "rcvr", "+-13", false},
      {"value with units", "value", "12 us", false},
      {"value number", "value", 12.5, true},
      {"value with plus", "value", " +12.5", true},
      {"sigma missing", "sigma", nullptr, false},
      {"freq missing", "freq", nullptr, false},
      {"epoch not text", "epoch", 2012, false},
      {"des not text", "des", 433, true},
  };
  for (const Case& c : cases) {
    json r = good_radar();
    // A null in the table stands for removal, so these cases test an absent member and not a
    // member whose value is JSON null.
    if (c.value.is_null()) {
      r.erase(c.member);
    } else {
      r[c.member] = c.value;
    }
    EXPECT_EQ(radar_record_from_json(r).has_value(), c.accepted) << c.name;
  }
  // JSON that is not an object gives no record, where a member lookup by name would otherwise have
  // nothing to work on.
  EXPECT_FALSE(radar_record_from_json(json::array({1, 2})));

  // A delay record: the service value is in microseconds and the engine value in seconds, so
  // 1000000 becomes 1.0. The sigma is not scaled with it: 2 stays 2.0. The numbers here are JSON
  // numbers, while the good record has them as text.
  json delay = good_radar();
  delay["units"] = "us";
  delay["value"] = 1000000;
  delay["sigma"] = 2;
  delay["bp"] = "C";
  delay["epoch"] = " 2012-12-21T06:00:00Z ";
  const auto d = radar_record_from_json(delay);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, morvek::RadarRecord::Kind::Delay);
  EXPECT_EQ(d->value, 1.0);
  EXPECT_EQ(d->sigma, 2.0);
  // A "bp" of "C" sets the centre-of-mass flag.
  EXPECT_EQ(d->com, std::optional<bool>(true));
  EXPECT_EQ(d->obsTime, "2012-12-21T06:00:00Z");  // no second designator
  // Station -14 from "xmit" has been translated to its observatory code.
  EXPECT_EQ(d->trx, "253");
  EXPECT_EQ(d->permID, std::optional<std::string>("433"));
  // The designation "433" went to permID alone, and the optional members without a source in the
  // record stay empty.
  EXPECT_FALSE(d->provID || d->trkSub || d->remarks || d->logSNR);

  // The units are still "Hz" here. The epoch "2012-12-21 06:00:00" has its blank replaced by "T"
  // and a "Z" added, whereas the delay record above already had both and only lost its outer
  // blanks. The padded frequency text is read as 2380.5.
  json doppler = good_radar();
  doppler["bp"] = "X";
  doppler["freq"] = " 2380.5 ";
  const auto p = radar_record_from_json(doppler);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->obsTime, "2012-12-21T06:00:00Z");
  EXPECT_EQ(p->frq, 2380.5);
  EXPECT_FALSE(p->com);
}

// Checks the station table in both directions: each listed number gives its code, and numbers
// outside the table give nothing. The sign is part of the number, since -14 is a station and 14 is
// not.
TEST(RadarRecord, StationTable) {
  const std::pair<int64_t, const char*> table[] = {{-1, "251"},  {-2, "254"},  {-9, "256"}, {-13, "252"},
                                                   {-14, "253"}, {-25, "257"}, {-38, "255"}};
  for (const auto& [n, code] : table) EXPECT_EQ(tarsel::capi::radar_station_code(n), code) << n;
  for (int64_t n : {0, -3, 1, 14, -100}) EXPECT_FALSE(tarsel::capi::radar_station_code(n)) << n;
}

// The refusals of the ten exports, through the library.
TEST(QueryRefusals, StatusAndMessage) {
  // Three names that pass the checks, and below two lists that go wrong only in the last place.
  // The index 2 in the expected messages therefore shows that the entries are checked in order and
  // that the failing one is named.
  const char* good[] = {"433", "99942", "1"};
  const char* null2[] = {"433", "99942", nullptr};
  const char* bad2[] = {"433", "99942", "A\xff"};
  // Each bad text that is expected to be reported has one valid character before the byte 0xFF, so
  // this one ending, with byte index 1, fits all of those messages.
  const std::string utf = "invalid utf-8 sequence of 1 bytes from index 1";
  double times[] = {51544.5};
  // The outputs start zeroed, or at -9 for the vectors, so that a write by a refused call would
  // show in the checks at the end.
  TarselEphemerisResult eph{};
  TarselOrbitBatch batch{};
  double p[3] = {-9, -9, -9}, v[3] = {-9, -9, -9};
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar = nullptr;
  size_t count = 0;
  struct Case {
    const char* name;
    // The calls are stored and run later, and they capture the locals above by reference, so those
    // have to outlive the table.
    std::function<int32_t()> call;
    std::string message;
  };
  // Where a case has two faults, the message shows which check comes first. In "horizons bad
  // entry" the code "\xff" is bad too, with its error at index 0, yet the name is reported;
  // "horizons bad code" likewise carries a bad cache directory. Changing the order of the checks
  // changes these messages.
  const std::vector<Case> cases = {
      {"horizons null ids", [&] { return tarsel_query_horizons(nullptr, 1, "500", times, 1, nullptr, &eph); },
       "null pointer argument"},
      {"horizons null code", [&] { return tarsel_query_horizons(good, 1, nullptr, times, 1, nullptr, &eph); },
       "null pointer argument"},
      {"horizons null times", [&] { return tarsel_query_horizons(good, 1, "500", nullptr, 1, nullptr, &eph); },
       "null pointer argument"},
      {"horizons null out", [&] { return tarsel_query_horizons(good, 1, "500", times, 1, nullptr, nullptr); },
       "null pointer argument"},
      {"horizons n 0", [&] { return tarsel_query_horizons(good, 0, "500", times, 1, nullptr, &eph); },
       "at least one object_id is required"},
      {"horizons null entry", [&] { return tarsel_query_horizons(null2, 3, "500", times, 1, nullptr, &eph); },
       "null object_id at index 2"},
      {"horizons bad entry", [&] { return tarsel_query_horizons(bad2, 3, "\xff", times, 1, nullptr, &eph); },
       "invalid UTF-8 in object_id[2]: " + utf},
      {"horizons bad code", [&] { return tarsel_query_horizons(good, 3, "5\xff", times, 1, "/\xff", &eph); },
       "invalid UTF-8 in obs_code: " + utf},
      {"horizons bad cache", [&] { return tarsel_query_horizons(good, 3, "500", times, 1, "/\xff", &eph); },
       "invalid UTF-8 in cache_dir: " + utf},
      {"vectors null command", [&] { return tarsel_query_horizons_vectors(nullptr, nullptr, p, v, 60000.5); },
       "null pointer argument"},
      {"vectors null position", [&] { return tarsel_query_horizons_vectors("433", nullptr, nullptr, v, 60000.5); },
       "null pointer argument"},
      {"vectors null velocity", [&] { return tarsel_query_horizons_vectors("433", nullptr, p, nullptr, 60000.5); },
       "null pointer argument"},
      {"vectors bad command", [&] { return tarsel_query_horizons_vectors("4\xff", "/\xff", p, v, 60000.5); },
       "invalid UTF-8 in command: " + utf},
      {"vectors bad cache", [&] { return tarsel_query_horizons_vectors("433", "/\xff", p, v, 60000.5); },
       "invalid UTF-8 in cache_dir: " + utf},
      {"sbdb null ids", [&] { return tarsel_query_sbdb(nullptr, 1, nullptr, &batch); }, "null pointer argument"},
      {"sbdb null out", [&] { return tarsel_query_sbdb(good, 1, nullptr, nullptr); }, "null pointer argument"},
      {"sbdb n 0", [&] { return tarsel_query_sbdb(good, 0, nullptr, &batch); },
       "at least one object_id is required"},
      {"sbdb null entry", [&] { return tarsel_query_sbdb(null2, 3, nullptr, &batch); },
       "null object_id at index 2"},
      {"sbdb bad entry", [&] { return tarsel_query_sbdb(bad2, 3, "/\xff", &batch); },
       "invalid UTF-8 in object_id[2]: " + utf},
      {"sbdb bad cache", [&] { return tarsel_query_sbdb(good, 3, "/\xff", &batch); },
       "invalid UTF-8 in cache_dir: " + utf},
      {"observations null ids", [&] { return tarsel_query_observations(nullptr, 1, nullptr, &rows, &count); },
       "null pointer argument"},
      {"observations null out", [&] { return tarsel_query_observations(good, 1, nullptr, nullptr, &count); },
       "null pointer argument"},
      {"observations null count", [&] { return tarsel_query_observations(good, 1, nullptr, &rows, nullptr); },
       "null pointer argument"},
      {"observations n 0", [&] { return tarsel_query_observations(good, 0, nullptr, &rows, &count); },
       "at least one designation is required"},
      {"observations null entry", [&] { return tarsel_query_observations(null2, 3, nullptr, &rows, &count); },
       "null designation at index 2"},
      {"observations bad entry", [&] { return tarsel_query_observations(bad2, 3, "/\xff", &rows, &count); },
       "invalid UTF-8 in designation[2]: " + utf},
      {"observations bad cache", [&] { return tarsel_query_observations(good, 3, "/\xff", &rows, &count); },
       "invalid UTF-8 in cache_dir: " + utf},
      {"radar null ids", [&] { return tarsel_query_radar(nullptr, 1, nullptr, &radar, &count); },
       "null pointer argument"},
      {"radar null out", [&] { return tarsel_query_radar(good, 1, nullptr, nullptr, &count); },
       "null pointer argument"},
      {"radar null count", [&] { return tarsel_query_radar(good, 1, nullptr, &radar, nullptr); },
       "null pointer argument"},
      {"radar n 0", [&] { return tarsel_query_radar(good, 0, nullptr, &radar, &count); },
       "at least one designation is required"},
      {"radar null entry", [&] { return tarsel_query_radar(null2, 3, nullptr, &radar, &count); },
       "null designation at index 2"},
      {"radar bad entry", [&] { return tarsel_query_radar(bad2, 3, "/\xff", &radar, &count); },
       "invalid UTF-8 in designation[2]: " + utf},
      {"radar bad cache", [&] { return tarsel_query_radar(good, 3, "/\xff", &radar, &count); },
       "invalid UTF-8 in cache_dir: " + utf},
      {"read_ades null text", [&] { return tarsel_read_ades(nullptr, &rows, &count, &radar, &count); },
       "null pointer argument"},
      {"read_ades bad text", [&] { return tarsel_read_ades("0\xff", &rows, &count, &radar, &count); },
       "invalid UTF-8: " + utf},
      {"observations_from_array null out",
       [&] { return tarsel_observations_from_array(nullptr, 1, nullptr, &count); }, "null output pointer"},
      {"observations_from_array null rows",
       [&] { return tarsel_observations_from_array(nullptr, 1, &rows, &count); },
       "null input pointer with num > 0"},
      {"radar_observations_from_array null out",
       [&] { return tarsel_radar_observations_from_array(nullptr, 1, &radar, nullptr); }, "null output pointer"},
      {"radar_observations_from_array null rows",
       [&] { return tarsel_radar_observations_from_array(nullptr, 1, &radar, &count); },
       "null input pointer with num > 0"},
  };
  // The message is read right after its call, before the next refusal replaces it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(std::string(tarsel_last_error()), c.message) << c.name;
  }
  // Nothing was written to the outputs a refused call received.
  EXPECT_EQ(eph.entries, nullptr);
  EXPECT_EQ(batch.orbits, nullptr);
  // One element of each vector is sampled; -9 means that the refused calls left it alone.
  EXPECT_EQ(p[0], -9.0);
  EXPECT_EQ(v[2], -9.0);
}

}}  // namespace
