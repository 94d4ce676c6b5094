// The observatory registry: both shapes of the codes file, the key aliases,
// the refusals, and the real code list.
#include "trelline/observers/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>

#include "testsupport/test_data.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

ObservatoryRegistry parse(const std::string& json) {
  auto r = ObservatoryRegistry::from_json(json);
  if (!r.ok()) ADD_FAILURE() << r.error().to_string();
  return r.ok() ? std::move(r.value()) : ObservatoryRegistry::from_json("{}").value();
}

TEST(ObservatoryRegistry, ReadsTheRealCodeList) {
  const auto r = ObservatoryRegistry::load(tarsel::testing::source_root() + "/tests/data/obscodes/obscodes_extended.json");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Every code has a usable station except spacecraft and roving codes
  // without parallax constants; the four registered spacecraft are kept.
  // 2701 codes, of which 22 roving or spacecraft codes carry no parallax
  // constants (counted independently with Python's json module).
  EXPECT_EQ(r->size(), 2679u);
  const struct {
    const char* code;
    double lon, cos, sin;
    const char* name;
  } stations[] = {
      {"568", 204.5278, 0.94171, 0.33725, "Maunakea"},
      {"F51", 203.74409, 0.936241, 0.351543, "Pan-STARRS 1, Haleakala"},
      {"703", 249.26736, 0.845311, 0.533211, "Catalina Sky Survey"},
      {"G96", 249.21128, 0.845107, 0.533611, "Mt. Lemmon Survey"},
      {"500", 0.0, 0.0, 0.0, "Geocentric"},
      {"250", 0.0, 0.0, 0.0, "Hubble Space Telescope"},
  };
  for (const auto& s : stations) {
    const ObservatoryEntry* e = r->get(s.code);
    ASSERT_NE(e, nullptr) << s.code;
    // The file's decimal strings, read exactly as written.
    EXPECT_EQ(e->longitude_deg, s.lon) << s.code;
    EXPECT_EQ(e->rho_cos_phi, s.cos) << s.code;
    EXPECT_EQ(e->rho_sin_phi, s.sin) << s.code;
    EXPECT_EQ(e->name, s.name) << s.code;
  }
}

TEST(ObservatoryRegistry, RefusesMalformedDocuments) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {"42", "MPC JSON parse error: expected JSON object or array"},
      {"\"F51\"", "MPC JSON parse error: expected JSON object or array"},
      {"null", "MPC JSON parse error: expected JSON object or array"},
      {"[{\"code\": 500, \"Longitude\": 0, \"cos\": 0, \"sin\": 0}]",
       "MPC JSON parse error: array entry missing code field"},
  };
  for (const auto& c : cases) {
    const auto r = ObservatoryRegistry::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  const auto syntax = ObservatoryRegistry::from_json("{\n  \"568\": {\"Longitude\": 1,,}\n}");
  ASSERT_FALSE(syntax.ok());
  const std::string text = syntax.error().to_string();
  EXPECT_EQ(text.rfind("MPC JSON parse error: ", 0), 0u) << text;
  EXPECT_NE(text.find(" at line 2 column "), std::string::npos) << text;
  const auto trailing = ObservatoryRegistry::from_json("{} x");
  EXPECT_FALSE(trailing.ok());
  EXPECT_TRUE(ObservatoryRegistry::from_json("{} \n\t\r").ok());

  // A file of brackets stops at the depth limit instead of building a
  // document many times its size; sixteen levels still read.
  const auto deep = ObservatoryRegistry::from_json(std::string(1 << 20, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().to_string(), "MPC JSON parse error: nesting deeper than 16 levels");
  EXPECT_TRUE(ObservatoryRegistry::from_json(std::string(15, '[') + "{}" + std::string(15, ']')).ok());
}

TEST(ObservatoryRegistry, ArrayShapeAliasesAndSkips) {
  const auto r = parse(R"([
    "not an object", 7,
    {"obscode": " F51 ", "Longitude": "x", "longitude": 203.5, "cos": 0.9, "sin": 0.3, "Name": 1, "name": "PS1"},
    {"Code": "ABCD", "Longitude": 1, "cos": 1, "sin": 1},
    {"code": "   ", "Longitude": 1, "cos": 1, "sin": 1},
    {"code": "G96", "Longitude": " 249", "lon": 249.2, "rhocosphi": "0.8451", "rho_sin_phi": 0.5336},
    {"code": "703", "Longitude": 249.26, "lon": 1.0, "Cos": 0.84, "Sin": 0.53},
    {"code": "X05", "Longitude": 1, "cos": 1},
    {"code": "250", "Name": "Hubble"},
    {"code": "703", "Longitude": 100.0, "cos": 0.1, "sin": 0.2, "name": "second"}
  ])");
  ASSERT_NE(r.get("F51"), nullptr);
  EXPECT_EQ(r.get("F51")->longitude_deg, 203.5);  // "Longitude" is not a number, "longitude" is
  EXPECT_EQ(r.get("F51")->name, "PS1");           // "Name" is not text
  EXPECT_EQ(r.get("ABCD"), nullptr);
  EXPECT_EQ(r.get("G96")->longitude_deg, 249.2);  // a leading blank is not a number
  EXPECT_EQ(r.get("G96")->rho_cos_phi, 0.8451);
  EXPECT_EQ(r.get("G96")->name, "");
  EXPECT_EQ(r.get("X05"), nullptr);  // no rho sin phi: skipped
  ASSERT_NE(r.get("250"), nullptr);  // spacecraft: kept with zeros
  EXPECT_EQ(r.get("250")->rho_cos_phi, 0.0);
  EXPECT_EQ(r.get("250")->name, "Hubble");
  EXPECT_EQ(r.get("703")->name, "second");  // the later element wins
  EXPECT_EQ(r.get("703")->longitude_deg, 100.0);
  EXPECT_EQ(r.get("F51 "), nullptr);  // lookups are not trimmed
  EXPECT_EQ(r.get("F5"), nullptr);
}

TEST(ObservatoryRegistry, ObjectShapeVisitsKeysInByteOrder) {
  const auto r = parse(R"({
    "568": {"Longitude": 2.0, "cos": 0.2, "sin": 0.3, "Name": "bare"},
    " 568": {"Longitude": 1.0, "cos": 0.1, "sin": 0.3, "Name": "padded"},
    "500": 5,
    "": {"Longitude": 1, "cos": 1, "sin": 1},
    "F51": {"Longitude": "360", "cos": "-0.5e-1", "sin": "+2E0", "obscode": "XXX"}
  })");
  // " 568" sorts before "568", so the bare key's station is the one kept.
  ASSERT_NE(r.get("568"), nullptr);
  EXPECT_EQ(r.get("568")->name, "bare");
  EXPECT_EQ(r.get("500"), nullptr);
  EXPECT_EQ(r.get("F51")->rho_cos_phi, -0.05);
  EXPECT_EQ(r.get("F51")->longitude_deg, 360.0);  // the bounds are allowed
  EXPECT_EQ(r.get("F51")->rho_sin_phi, 2.0);
  EXPECT_EQ(r.get("XXX"), nullptr);  // code keys inside a member are not consulted
  EXPECT_EQ(parse("[]").size(), 0u);
  EXPECT_EQ(parse("{}").size(), 0u);
}

// A constant the file gives but no station can have refuses the file, naming
// the code and the key; so does a number the JSON reader cannot hold.
TEST(ObservatoryRegistry, RefusesConstantsNoStationCanHave) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"500": {"Longitude": "nan", "cos": 0.6, "sin": 0.7}})",
       R"(MPC entry "500" field "Longitude" is not finite: NaN)"},
      {R"({"500": {"Longitude": 10, "rhocosphi": "-Infinity", "sin": 0.7}})",
       R"(MPC entry "500" field "rhocosphi" is not finite: -inf)"},
      {R"({"500": {"Longitude": 10, "cos": 0.6, "Sin": "1e999"}})",
       R"(MPC entry "500" field "Sin" is not finite: inf)"},
      {R"({"500": {"Longitude": -5, "cos": 0.6, "sin": 0.7}})",
       R"(MPC entry "500" field "Longitude" is outside [0, 360] degrees: -5.0)"},
      {R"({"500": {"lon": "360.0001", "cos": 0.6, "sin": 0.7}})",
       R"(MPC entry "500" field "lon" is outside [0, 360] degrees: 360.0001)"},
      {R"({"500": {"Longitude": 10, "cos": 6378.1, "sin": 0.7}})",
       R"(MPC entry "500" field "cos" is beyond 2 Earth radii in magnitude: 6378.1)"},
      {R"([{"code": "F51", "Longitude": 10, "cos": 0.6, "rho_sin_phi": -2.0000001}])",
       R"(MPC entry "F51" field "rho_sin_phi" is beyond 2 Earth radii in magnitude: -2.0000001)"},
      // Refused even when the station would be skipped for a missing constant.
      {R"({"X05": {"Longitude": "inf", "cos": 0.6}})", R"(MPC entry "X05" field "Longitude" is not finite: inf)"},
      // A bad alias is refused, not passed over for the next one.
      {R"({"F51": {"Longitude": 400, "longitude": 203.7, "cos": 0.9, "sin": 0.3}})",
       R"(MPC entry "F51" field "Longitude" is outside [0, 360] degrees: 400.0)"},
      {R"({"500": {"Longitude": 1e400, "cos": 0.6, "sin": 0.7}})",
       "MPC JSON parse error: number overflow parsing '1e400' at line 1 column 23"},
      {"[\n  {\"code\": \"500\", \"sin\": -1E+309}\n]",
       "MPC JSON parse error: number overflow parsing '-1E+309' at line 2 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = ObservatoryRegistry::from_json(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The reproducers, as the data directory reads them.
  const struct {
    const char* name;
    const char* debug;
  } files[] = {
      {"obscodes_number_overflow_abort.json", R"(Json("number overflow parsing '1e400' at line 1 column 21"))"},
      {"obs_nan_strings.json", R"(InvalidField { code: "500", field: "Longitude", reason: "is not finite: NaN" })"},
      {"obs_out_of_range.json",
       R"(InvalidField { code: "500", field: "Longitude", reason: "is outside [0, 360] degrees: 1e308" })"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto r = ObservatoryRegistry::load(tarsel::testing::source_root() + "/tests/data/malformed/" + f.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug_string(), f.debug);
  }
  // With the longitude fixed, the next constant of the same station is named.
  const auto cos = ObservatoryRegistry::from_json(R"({"500":{"Longitude":0,"cos":-5,"sin":1e300}})");
  ASSERT_FALSE(cos.ok());
  EXPECT_EQ(cos.error().to_string(), R"(MPC entry "500" field "cos" is beyond 2 Earth radii in magnitude: -5.0)");
}

// Stations are read as the text goes by, but the answer is the one of
// reading the whole document first: a member given twice is the later one
// (whatever it holds), an object's first refusal is the first in key order,
// an array's the first in element order, and any text that is not JSON wins
// over every refusal.
TEST(ObservatoryRegistry, TheAnswerIsTheWholeDocuments) {
  const struct {
    const char* json;
    const char* outcome;  // the refusal, or "name of 568" when it reads
  } cases[] = {
      {R"({"568": {"Longitude": 1, "cos": 0.5, "sin": 0.5, "Name": "a"}, "568": 3})", "no 568"},
      {R"({"568": 3, "568": {"Longitude": 1, "cos": 0.5, "sin": 0.5, "Name": "b"}})", "b"},
      {R"({"568": {"Longitude": 400, "cos": 0.5, "sin": 0.5}, "568": {"Longitude": 1, "cos": 0.5, "sin": 0.5, "Name": "c"}})",
       "c"},
      {R"({"568": {"Longitude": 1, "cos": 0.5, "sin": 0.5, "Name": "d", "x": {"y": [1, {"z": {}}]}}})", "d"},
      {R"({"Z99": {"Longitude": 400, "cos": 0.5, "sin": 0.5}, "A00": {"Longitude": 1, "cos": 5, "sin": 0.5}})",
       R"(MPC entry "A00" field "cos" is beyond 2 Earth radii in magnitude: 5.0)"},
      {R"([{"code": "568", "Longitude": 999, "cos": 0.5, "sin": 0.5}, {"Longitude": 1}])",
       R"(MPC entry "568" field "Longitude" is outside [0, 360] degrees: 999.0)"},
      {R"([{"Longitude": 1}, {"code": "568", "Longitude": 999, "cos": 0.5, "sin": 0.5}])",
       "MPC JSON parse error: array entry missing code field"},
      {R"([{"code": "568", "Longitude": 1, "cos": 0.5, "sin": 0.5, "Name": "e"}, [{"code": "568"}]])", "e"},
      {R"([{"code": "568", "Longitude": 999, "cos": 0.5, "sin": 0.5}, ])",
       "MPC JSON parse error: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at "
       "line 1 column 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto r = ObservatoryRegistry::from_json(c.json);
    const std::string outcome = !r.ok()                         ? r.error().to_string()
                                : r.value().get("568") == nullptr ? std::string("no 568")
                                                                  : r.value().get("568")->name;
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(ObservatoryRegistry, AMissingFileIsAnIoError) {
  const auto r = ObservatoryRegistry::load("/nonexistent/obscodes_extended.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ObservatoryRegistryError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "MPC I/O error: No such file or directory (os error 2)");
}

}}  // namespace
}  // namespace trelline
