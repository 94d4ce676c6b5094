// Wire names of frames, origins and time scales, cov_dim codes, and the
// diagnostic form of the orbit text-format error.
#include "trelline/io/wire_names.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "trelline/io/orbit_text_error.hpp"

namespace trelline::io {
namespace { namespace TARSEL_UNITY_ID {

using namespace std::string_literals;

TEST(FrameWireNames, ExactNamesOnlyAndTheyRoundTrip) {
  for (Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    EXPECT_EQ(frame_from_wire_name(frame_wire_name(f)), f);
  }
  EXPECT_EQ(frame_wire_name(Frame::EclipticJ2000), "EclipticJ2000");
  for (const char* bad : {"icrf", "ICRF ", " ICRF", "J2000", "eclipticj2000", "ecliptic_j2000", ""}) {
    EXPECT_FALSE(frame_from_wire_name(bad).has_value()) << bad;
  }
}

TEST(OriginWireNames, BodiesObservatoriesAndAsteroids) {
  struct Case {
    const char* text;
    std::optional<Origin> origin;
    const char* written;  // nullptr: written as read
  };
  const Case cases[] = {
      {"Sun", Origin::sun(), nullptr},
      {"Moon", Origin::moon(), nullptr},
      {"SolarSystemBarycenter", Origin::ssb(), nullptr},
      {"PlutoBarycenter", Origin(Origin::Tag::PlutoBarycenter), nullptr},
      {"sun", Origin::observatory("sun").value(), nullptr},
      {"SUN", Origin::observatory("SUN").value(), nullptr},
      {"C51", Origin::observatory("C51").value(), nullptr},
      {"500", Origin::observatory("500").value(), nullptr},
      {"   ", Origin::observatory("   ").value(), nullptr},
      {"Asteroid(433)", Origin::asteroid(433).value(), nullptr},
      {"Asteroid(+433)", Origin::asteroid(433).value(), "Asteroid(433)"},
      {"Asteroid(000433)", Origin::asteroid(433).value(), "Asteroid(433)"},
      {"Asteroid(-1)", Origin::asteroid_of_any_number(-1), nullptr},
      {"Asteroid(0)", Origin::asteroid_of_any_number(0), nullptr},
      {"Asteroid(2147483647)", Origin::asteroid_of_any_number(2147483647), nullptr},
      {"Asteroid(-2147483648)", Origin::asteroid_of_any_number(std::numeric_limits<std::int32_t>::min()), nullptr},
      {"Moon ", std::nullopt, nullptr},
      {"moon", std::nullopt, nullptr},
      {"Earth ", std::nullopt, nullptr},
      {"Asteroid(2147483648)", std::nullopt, nullptr},
      {"Asteroid(-2147483649)", std::nullopt, nullptr},
      {"Asteroid(99999999999999999999999)", std::nullopt, nullptr},
      {"Asteroid()", std::nullopt, nullptr},
      {"Asteroid(+)", std::nullopt, nullptr},
      {"Asteroid(-)", std::nullopt, nullptr},
      {"Asteroid(+-1)", std::nullopt, nullptr},
      {"Asteroid( 1)", std::nullopt, nullptr},
      {"Asteroid(1", std::nullopt, nullptr},
      {"asteroid(1)", std::nullopt, nullptr},
      {"Asteroid(1.0)", std::nullopt, nullptr},
      {"\xc3\xa9x", std::nullopt, nullptr},  // three bytes, not all ASCII
      {"", std::nullopt, nullptr},
      {"Su", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = origin_from_wire_name(c.text);
    ASSERT_EQ(got.has_value(), c.origin.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(*got, *c.origin) << c.text;
    EXPECT_EQ(origin_wire_name(*got), c.written ? c.written : c.text);
    EXPECT_EQ(origin_from_wire_name(origin_wire_name(*got)), got) << c.text;
  }
}

// Asteroid numbers without a NAIF identifier are carried, but asking for one
// is refused instead of overflowing or landing on a planet.
TEST(OriginWireNames, AsteroidsOutsideTheNaifRangeHaveNoIdentifier) {
  EXPECT_TRUE(Origin::asteroid(433).value().has_naif_id());
  EXPECT_EQ(Origin::asteroid(433).value().naif_id(), 2000433);
  for (std::int32_t n : {-1999601, -1, 0, 2147483647}) {
    const Origin o = Origin::asteroid_of_any_number(n);
    EXPECT_FALSE(o.has_naif_id()) << n;
    EXPECT_EQ(o.signed_asteroid_number(), n);
  }
  EXPECT_FALSE(Origin::observatory("500").value().has_naif_id());
  EXPECT_TRUE(Origin::earth().has_naif_id());
}

TEST(RowFields, EpochFrameAndOriginFailuresRender) {
  const auto utc = epoch_from_wire(60000.5, "UTC");
  ASSERT_TRUE(utc.ok());
  EXPECT_EQ(utc.value().scale, TimeScale::UTC);
  EXPECT_EQ(utc.value().mjd, 60000.5);
  // The MJD passes unchecked, whatever it is.
  EXPECT_TRUE(std::isnan(epoch_from_wire(std::nan(""), "TDB").value().mjd));
  struct Case {
    OrbitTextError error;
    const char* rendered;
  };
  const Case cases[] = {
      {epoch_from_wire(1.0, "tdb").error(), R"#(UnsupportedObserverFrame { frame: "time_scale=tdb", origin: "" })#"},
      {epoch_from_wire(1.0, "").error(), R"#(UnsupportedObserverFrame { frame: "time_scale=", origin: "" })#"},
      {parse_frame_field("icrf").error(), R"#(UnsupportedObserverFrame { frame: "icrf", origin: "" })#"},
      {parse_origin_field("Moon ").error(), R"#(UnsupportedObserverFrame { frame: "", origin: "Moon " })#"},
      {parse_origin_field("Asteroid(2147483648)").error(),
       R"#(UnsupportedObserverFrame { frame: "", origin: "Asteroid(2147483648)" })#"},
      {parse_origin_field("Asteroid(+)").error(), R"#(UnsupportedObserverFrame { frame: "", origin: "Asteroid(+)" })#"},
      {parse_origin_field("Asteroid(1.0)").error(),
       R"#(UnsupportedObserverFrame { frame: "", origin: "Asteroid(1.0)" })#"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.rendered);
  EXPECT_EQ(parse_origin_field("Asteroid(-1)").value(), Origin::asteroid_of_any_number(-1));
}

TEST(CovDim, CodesAndRefusals) {
  EXPECT_EQ(parse_cov_dim("o", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(parse_cov_dim("o", 6).value(), (CovDim{6, false}));
  EXPECT_EQ(parse_cov_dim("o", 9).value(), (CovDim{9, false}));
  EXPECT_EQ(parse_cov_dim("o", 16).value(), (CovDim{6, true}));
  EXPECT_EQ(parse_cov_dim("o", 19).value(), (CovDim{9, true}));
  for (int code = 0; code < 256; ++code) {
    if (code == 6 || code == 9 || code == 16 || code == 19) continue;
    const auto r = parse_cov_dim("2024 AB", static_cast<std::uint8_t>(code));
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error().debug_string(),
              "UnknownCovDim { orbit_id: \"2024 AB\", value: " + std::to_string(code) + " }");
  }
}

TEST(OrbitTextErrorForm, EveryKindRenders) {
  struct Case {
    OrbitTextError error;
    const char* rendered;
  };
  const Case cases[] = {
      {OrbitTextError::partial_g_function("c/1", {"ng_alpha"}, {"ng_r0", "ng_m", "ng_n", "ng_k"}),
       R"#(PartialGFunction { orbit_id: "c/1", present: ["ng_alpha"], absent: ["ng_r0", "ng_m", "ng_n", "ng_k"] })#"},
      {OrbitTextError::g_function_without_marsden_coefficients("x"),
       R"#(GFunctionWithoutMarsdenCoefficients { orbit_id: "x" })#"},
      {OrbitTextError::dt_variance_without_dt("x"), R"#(DTVarianceWithoutDT { orbit_id: "x" })#"},
      {OrbitTextError::partial_srp("x", {"srp_cr", "srp_amrat_variance"}, {"srp_amrat"}),
       R"#(PartialSRP { orbit_id: "x", present: ["srp_cr", "srp_amrat_variance"], absent: ["srp_amrat"] })#"},
      // Non-ASCII reasons and identifiers appear unescaped.
      {OrbitTextError::invalid_photometric_row("Ἀστήρ", "hg12",
                                               "slope2 must be absent for the HG12 model (uses only G₁₂)"),
       R"#(InvalidPhotometricRow { orbit_id: "Ἀστήρ", phot_system: "hg12", reason: "slope2 must be absent for the HG12 model (uses only G₁₂)" })#"},
      {OrbitTextError::unknown_phase_function("x", "HG"), R"#(UnknownPhaseFunction { orbit_id: "x", phot_system: "HG" })#"},
      {OrbitTextError::wide_cross_not_writable("x"), R"#(WideCrossNotWritable { orbit_id: "x" })#"},
      {OrbitTextError::thrust_params_not_writable("x", "CSV"),
       R"#(ThrustParamsNotWritable { orbit_id: "x", format: "CSV" })#"},
      {OrbitTextError::wide_cross_not_readable("x", "CSV"), R"#(WideCrossNotReadable { orbit_id: "x", format: "CSV" })#"},
      // Quotes, backslashes and line breaks in an identifier are escaped.
      {OrbitTextError::wide_cross_not_writable("a\"b\\c\nd\r\t\0e"s),
       R"#(WideCrossNotWritable { orbit_id: "a\"b\\c\nd\r\t\0e" })#"},
      {OrbitTextError::unknown_cov_dim("x", 255), R"#(UnknownCovDim { orbit_id: "x", value: 255 })#"},
      {OrbitTextError::io(IoError::from_errno(2)),
       R"#(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))#"},
      {OrbitTextError::csv(CsvError(CsvError::Kind::Deserialize, CsvPosition{120, 3, 3}, 4, "field 4: invalid float")),
       R"#(Csv(Deserialize { pos: Some(Position { byte: 120, line: 3, record: 3 }), field: Some(4), message: "field 4: invalid float" }))#"},
      {OrbitTextError::csv(CsvError(CsvError::Kind::Deserialize, std::nullopt, std::nullopt, "missing field `frame`")),
       R"#(Csv(Deserialize { pos: None, field: None, message: "missing field `frame`" }))#"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.rendered);
}

}}  // namespace
}  // namespace trelline::io
