#include "tarsel/od.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"

namespace tarsel {
namespace {

constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000u;

using tarsel::testing::at;
using tarsel::testing::bits;

// The 56 bytes of a layer record as the engine reads them.
std::vector<unsigned char> layer_bytes(const TarselWeightingLayer& layer) {
  const auto* p = reinterpret_cast<const unsigned char*>(&layer);
  return {p, p + sizeof layer};
}

template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(WeightingConfig, DefaultLayersAreVfcc2017WithOneNightlyLayer) {
  const WeightingConfig w = WeightingConfig::default_layers();
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.preset, WeightingPreset::Vfcc2017);
  EXPECT_EQ(w.default_sigma_arcsec, 1.0);
  EXPECT_FALSE(w.sigma_policy.has_value());
  ASSERT_EQ(w.additional_layers.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<NightlyDeweighting>(w.additional_layers[0]));
  EXPECT_EQ(std::get<NightlyDeweighting>(w.additional_layers[0]).max_gap_days, 0.5);
}

// The default configuration's record, byte for byte where it carries a
// value and zero everywhere else (padding included), and its one nightly
// layer written out independently of the encoder.
TEST(OdConfigToC, DefaultConfigurationByteForByte) {
  const OdConfig config;
  auto c = config.to_c();
  ASSERT_TRUE(c) << c.error().message;
  std::vector<unsigned char> want(424, 0);
  put<std::int32_t>(want, 0, 2);
  put<double>(want, 8, 1e-9);
  put<std::uint64_t>(want, 16, 3);
  put<std::uint8_t>(want, 40, 1);
  put<std::uint8_t>(want, 41, 1);
  put<double>(want, 48, 1.0);
  put<std::int32_t>(want, 56, -1);
  put<const void*>(want, 64, c->layers.data());
  put<std::uint64_t>(want, 72, 1);
  put<std::uint8_t>(want, 80, 1);
  put<std::uint32_t>(want, 128, 10);
  put<double>(want, 136, 30.0);
  put<double>(want, 144, 90.0);
  put<double>(want, 152, 30.0);
  put<double>(want, 160, 3.0);
  put<double>(want, 168, 1.0);
  put<std::uint32_t>(want, 192, 100);
  put<double>(want, 200, 1e-5);
  put<std::uint8_t>(want, 208, 1);
  put<std::uint8_t>(want, 209, 1);
  put<std::int32_t>(want, 212, 2);  // automatic
  put<double>(want, 216, 10.0);
  put<double>(want, 224, 3.0);
  put<double>(want, 232, 30.0);
  put<std::uint32_t>(want, 240, 50);
  put<double>(want, 248, 3.0);
  put<double>(want, 256, 1.0);
  put<double>(want, 264, 3.0);
  put<double>(want, 272, 7.0);
  put<double>(want, 280, 0.1);
  put<double>(want, 296, 0.3);
  put<std::uint64_t>(want, 304, 5);
  put<std::uint8_t>(want, 320, 1);
  put<double>(want, 328, 9.21);
  put<double>(want, 336, 1.0);
  put<double>(want, 344, 100.0);
  put<double>(want, 352, 8.0);
  put<double>(want, 360, 7.0);
  put<std::uint32_t>(want, 368, 4);
  const auto* got = reinterpret_cast<const unsigned char*>(&c->record);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;

  // The nightly layer: kind 1, code all NUL, sigma 0, open epochs (the
  // quiet NaN), scale 0, half a day.
  ASSERT_EQ(c->layers.size(), 1u);
  std::vector<unsigned char> layer(56, 0);
  put<std::int32_t>(layer, 0, 1);
  put<std::uint64_t>(layer, 24, kQuietNaN);
  put<std::uint64_t>(layer, 32, kQuietNaN);
  put<double>(layer, 48, 0.5);
  EXPECT_EQ(layer_bytes(at<const TarselWeightingLayer*>(&c->record, 64)[0]), layer);
}

TEST(OdConfigToC, EveryFieldAtItsOffset) {
  OdConfig config;
  config.force_model = 1;
  config.epsilon = 1e-12;
  config.max_light_time_iterations = 7;
  config.num_threads = 3;
  config.frame = Frame{Frame::Itrf93};
  config.weighting.enabled = false;
  config.weighting.preset = WeightingPreset::Neodys;
  config.weighting.default_sigma_arcsec = 0.75;
  config.weighting.sigma_policy = SigmaPolicy::Floor;
  config.weighting.additional_layers = {ObservatoryRule{"I41", {0.4, 0.6}, 58000.0, std::nullopt, 2.5},
                                        NightlyDeweighting{0.25},
                                        ObservatoryRule{"Z99X", {1.5, 2.5}, std::nullopt, 59000.5, 1.0}};
  config.excluded_perturbers = {Body(Body::Kind::JupiterBarycenter), Body::asteroid(4), Body(Body::Kind::Moon)};
  config.debiasing = DebiasingConfig{false, 1, std::string("/data/bias_hires.dat")};
  config.origin = Body::asteroid(433);
  config.rejection = RejectionConfig{false, TARSEL_REJECTION_KIND_CMC2003, 9.5, 0.5, 50.0, 6.0, 5.0, 9};
  config.photometry = PhotometryConfig{4, 0.15, true, 12, 2.0};
  config.iod = IodConfig{11, 31.0, -1.0, 32.0, 4.0, 0.5};
  config.output_epoch = ExplicitEpoch{60000.25};
  config.max_iterations = 55;
  config.convergence_tol = 1e-7;
  config.allow_arc_truncation = false;
  config.coorbital_enabled = false;
  config.solve_for = ExplicitSolveFor{Disposition::Solved, Disposition::Considered, Disposition::Fixed,
                                      {Disposition::Considered, Disposition::Solved, Disposition::Fixed}};
  config.allow_unbracketed_maneuvers = true;
  config.auto_escalation = AutoEscalationConfig{11.0, 4.0, 40.0, 60};
  config.acceptability = AcceptabilityConfig{2.5, 0.8, 2.0, 5.0, 0.05};
  config.fit_station_biases = true;
  config.station_radec = StationRadecConfig{0.4, 8};
  config.use_span_grouping = true;
  config.auto_force_model = true;
  config.output_representation = Representation{Representation::Cometary};
  auto c = config.to_c();
  ASSERT_TRUE(c) << c.error().message;
  const TarselOdConfig* r = &c->record;
  EXPECT_EQ(at<std::int32_t>(r, 0), 1);
  EXPECT_EQ(at<double>(r, 8), 1e-12);
  EXPECT_EQ(at<std::uint64_t>(r, 16), 7u);
  EXPECT_EQ(at<std::uint64_t>(r, 24), 3u);
  EXPECT_EQ(at<std::int32_t>(r, 32), 2);
  EXPECT_EQ(at<std::uint8_t>(r, 40), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 41), 2);
  EXPECT_EQ(at<double>(r, 48), 0.75);
  EXPECT_EQ(at<std::int32_t>(r, 56), 1);
  ASSERT_EQ(at<std::uint64_t>(r, 72), 3u);
  const auto* layers = at<const TarselWeightingLayer*>(r, 64);
  // I41 goes as I, 4, 1, NUL; a four-character code fills the field.
  EXPECT_EQ(at<std::int32_t>(&layers[0], 0), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&layers[0]) + 4, "I41\0", 4), 0);
  EXPECT_EQ(at<double>(&layers[0], 8), 0.4);
  EXPECT_EQ(at<double>(&layers[0], 16), 0.6);
  EXPECT_EQ(at<double>(&layers[0], 24), 58000.0);
  EXPECT_EQ(bits(at<double>(&layers[0], 32)), kQuietNaN);
  EXPECT_EQ(at<double>(&layers[0], 40), 2.5);
  EXPECT_EQ(at<double>(&layers[0], 48), 0.0);  // a rule has no gap
  EXPECT_EQ(at<std::int32_t>(&layers[1], 0), 1);
  EXPECT_EQ(at<double>(&layers[1], 48), 0.25);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&layers[2]) + 4, "Z99X", 4), 0);
  EXPECT_EQ(bits(at<double>(&layers[2], 24)), kQuietNaN);
  EXPECT_EQ(at<double>(&layers[2], 32), 59000.5);
  EXPECT_EQ(at<std::uint8_t>(r, 80), 0);
  EXPECT_EQ(at<std::int32_t>(r, 84), 0);  // the one table there is
  EXPECT_EQ(at<std::int32_t>(r, 88), 1);
  EXPECT_STREQ(at<const char*>(r, 96), "/data/bias_hires.dat");
  ASSERT_EQ(at<std::uint64_t>(r, 104), 3u);
  const auto* excluded = at<const std::int32_t*>(r, 112);
  EXPECT_EQ(excluded[0], 5);
  EXPECT_EQ(excluded[1], 2000004);
  EXPECT_EQ(excluded[2], 301);
  EXPECT_EQ(at<std::int32_t>(r, 120), 1);
  EXPECT_EQ(at<std::int32_t>(r, 124), 2000433);
  EXPECT_EQ(at<std::uint32_t>(r, 128), 11u);
  EXPECT_EQ(at<double>(r, 136), 31.0);
  EXPECT_EQ(at<double>(r, 144), -1.0);
  EXPECT_EQ(at<double>(r, 152), 32.0);
  EXPECT_EQ(at<double>(r, 160), 4.0);
  EXPECT_EQ(at<double>(r, 168), 0.5);
  EXPECT_EQ(at<std::int32_t>(r, 176), 2);
  EXPECT_EQ(at<double>(r, 184), 60000.25);
  EXPECT_EQ(at<std::uint32_t>(r, 192), 55u);
  EXPECT_EQ(at<double>(r, 200), 1e-7);
  EXPECT_EQ(at<std::int8_t>(r, 208), 0);
  EXPECT_EQ(at<std::int8_t>(r, 209), 0);
  EXPECT_EQ(at<std::int32_t>(r, 212), 3);
  EXPECT_EQ(at<double>(r, 216), 11.0);
  EXPECT_EQ(at<double>(r, 224), 4.0);
  EXPECT_EQ(at<double>(r, 232), 40.0);
  EXPECT_EQ(at<std::uint32_t>(r, 240), 60u);
  EXPECT_EQ(at<double>(r, 248), 2.5);
  EXPECT_EQ(at<double>(r, 256), 0.8);
  EXPECT_EQ(at<double>(r, 264), 2.0);
  EXPECT_EQ(at<double>(r, 272), 5.0);
  EXPECT_EQ(at<double>(r, 280), 0.05);
  EXPECT_EQ(at<std::uint8_t>(r, 288), 1);
  EXPECT_EQ(at<double>(r, 296), 0.4);
  EXPECT_EQ(at<std::uint64_t>(r, 304), 8u);
  EXPECT_EQ(at<std::uint8_t>(r, 312), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 320), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 321), 1);
  EXPECT_EQ(at<double>(r, 328), 9.5);
  EXPECT_EQ(at<double>(r, 336), 0.5);
  EXPECT_EQ(at<double>(r, 344), 50.0);
  EXPECT_EQ(at<double>(r, 352), 6.0);
  EXPECT_EQ(at<double>(r, 360), 5.0);
  EXPECT_EQ(at<std::uint32_t>(r, 368), 9u);
  EXPECT_EQ(at<std::uint8_t>(r, 376), 1);
  EXPECT_EQ(at<std::int32_t>(r, 380), 2);
  const unsigned char flags[6] = {1, 2, 0, 2, 1, 0};
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(r) + 384, flags, 6), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 390), 1);
  EXPECT_EQ(at<std::uint8_t>(r, 391), 1);
  EXPECT_EQ(at<std::uint32_t>(r, 392), 4u);
  EXPECT_EQ(at<double>(r, 400), 0.15);
  EXPECT_EQ(at<std::uint8_t>(r, 408), 1);
  EXPECT_EQ(at<std::uint32_t>(r, 412), 12u);
  EXPECT_EQ(at<double>(r, 416), 2.0);

  // The record stays valid when the value moves: its pointers go into
  // buffers that move with it.
  ConvertedOdConfig moved = std::move(c.value());
  EXPECT_EQ(moved.record.weighting.additional_layers, moved.layers.data());
  EXPECT_EQ(moved.record.excluded_perturbers, moved.excluded_perturbers.data());
  EXPECT_STREQ(moved.record.debiasing.bias_dat_path, "/data/bias_hires.dat");
  EXPECT_EQ(moved.record.weighting.additional_layers[2].sigma_dec_arcsec, 2.5);
}

TEST(OdConfigToC, EmptyListsAndAbsentBlocksSendNullAndZero) {
  OdConfig config;
  config.weighting.additional_layers.clear();
  config.photometry.reset();
  auto c = config.to_c();
  ASSERT_TRUE(c);
  const TarselOdConfig* r = &c->record;
  EXPECT_EQ(at<const void*>(r, 64), nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 72), 0u);
  EXPECT_EQ(at<const void*>(r, 96), nullptr);
  EXPECT_EQ(at<const void*>(r, 112), nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 104), 0u);
  EXPECT_EQ(at<std::int32_t>(r, 120), 0);  // automatic origin
  EXPECT_EQ(at<std::int32_t>(r, 124), 0);
  // No photometry block: enabled 0 and every photometry byte 0.
  const auto* bytes = reinterpret_cast<const unsigned char*>(r);
  for (std::size_t i = 391; i < 424; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(OdConfigToC, OutputEpochModes) {
  struct Case {
    OutputEpoch epoch;
    std::int32_t mode;
    double mjd;
  };
  const Case cases[] = {
      {MidArc{}, 0, 0.0},
      {LastObservation{}, 1, 0.0},
      {ExplicitEpoch{59123.5}, 2, 59123.5},
      {InitialOrbitEpoch{}, 3, 0.0},
  };
  for (const Case& k : cases) {
    OdConfig config;
    config.output_epoch = k.epoch;
    auto c = config.to_c();
    ASSERT_TRUE(c);
    EXPECT_EQ(at<std::int32_t>(&c->record, 176), k.mode);
    EXPECT_EQ(bits(at<double>(&c->record, 184)), bits(k.mjd)) << k.mode;
  }
}

TEST(OdConfigToC, SolveForModesAndFlags) {
  struct Case {
    SolveFor solve_for;
    std::int32_t mode;
    std::array<unsigned char, 6> flags;  // marsden, dt, amrat, thrust[0..2]
  };
  const Case cases[] = {
      {StateOnly{}, 0, {0, 0, 0, 0, 0, 0}},
      // State and non-gravitational: Marsden solved, the rest fixed.
      {StateAndNonGrav{}, 1, {1, 0, 0, 0, 0, 0}},
      {AutomaticSolveFor{}, 2, {0, 0, 0, 0, 0, 0}},
      {ExplicitSolveFor{Disposition::Considered, Disposition::Solved, Disposition::Considered,
                        {Disposition::Fixed, Disposition::Fixed, Disposition::Solved}},
       3,
       {2, 1, 2, 0, 0, 1}},
  };
  for (const Case& k : cases) {
    OdConfig config;
    config.solve_for = k.solve_for;
    auto c = config.to_c();
    ASSERT_TRUE(c);
    EXPECT_EQ(at<std::int32_t>(&c->record, 212), k.mode);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&c->record) + 384, k.flags.data(), 6), 0) << k.mode;
  }
}

// The observatory code is tested by its length in bytes first, then for
// emptiness, then character by character; the first refused layer names its
// place and the later ones are not looked at.
TEST(OdConfigToC, ObservatoryCodeChecks) {
  const std::string head = "weighting.additional_layers[1]: ";
  const std::string longer =
      " is longer than the 4-byte MPC station field; truncating would match the wrong station";
  const std::string printable =
      " must be printable ASCII with no whitespace — MPC station matching is exact and case-sensitive";
  struct Case {
    std::string code;
    std::string message;  // empty: accepted
    std::array<char, 4> sent;
  };
  const Case cases[] = {
      {"I41", "", {'I', '4', '1', '\0'}},
      {"Z99X", "", {'Z', '9', '9', 'X'}},
      {"!", "", {'!', '\0', '\0', '\0'}},
      {"~~~~", "", {'~', '~', '~', '~'}},
      {"ABCDE", head + "obs_code \"ABCDE\"" + longer, {}},
      // Three letters, but five bytes: the length test comes first.
      {"\xC3\xA9\xC3\xA9x", head + "obs_code \"\xC3\xA9\xC3\xA9x\"" + longer, {}},
      {"", head + "ObservatoryRule has empty obs_code", {}},
      {"I 41", head + "obs_code \"I 41\"" + printable, {}},
      {"\xC3\xA9", head + "obs_code \"\xC3\xA9\"" + printable, {}},
      {"a\tb", head + "obs_code \"a\\tb\"" + printable, {}},
      {"a\"b", "", {'a', '"', 'b', '\0'}},
      {"\\ x", head + "obs_code \"\\\\ x\"" + printable, {}},
      {std::string("I4\0", 3), head + "obs_code \"I4\\0\"" + printable, {}},
      {"\x7F", head + "obs_code \"\\u{7f}\"" + printable, {}},
  };
  for (const Case& k : cases) {
    OdConfig config;
    config.weighting.additional_layers = {NightlyDeweighting{0.5}, ObservatoryRule{k.code, {0.5, 0.5}, {}, {}, 1.0},
                                          ObservatoryRule{"", {0.5, 0.5}, {}, {}, 1.0}};
    if (k.message.empty()) config.weighting.additional_layers.pop_back();
    auto c = config.to_c();
    if (k.message.empty()) {
      ASSERT_TRUE(c) << k.code << ": " << c.error().message;
      EXPECT_EQ(std::memcmp(c->layers[1].obs_code, k.sent.data(), 4), 0) << k.code;
    } else {
      ASSERT_FALSE(c) << k.code;
      EXPECT_EQ(c.error().message, k.message);
      EXPECT_EQ(c.error().code, -1);
      EXPECT_TRUE(c.error().missing_files.empty());
    }
  }
}

TEST(OdConfigToC, DebiasingPath) {
  struct Case {
    std::optional<std::string> path;
    const char* sent;  // null: a null pointer
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, nullptr},
      {std::string("bias.dat"), "bias.dat", nullptr},
      {std::string(""), "", nullptr},
      // Bytes that are not UTF-8 go as U+FFFD.
      {std::string("tab\xFF" "le"), "tab\xEF\xBF\xBD" "le", nullptr},
      // A NUL byte would cut the path short; the setting is refused.
      {std::string("bias\0.dat", 9), nullptr, "debiasing.bias_dat_path contains a NUL byte"},
  };
  for (const Case& k : cases) {
    OdConfig config;
    config.debiasing.bias_dat_path = k.path;
    auto c = config.to_c();
    if (k.message != nullptr) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message, k.message);
      EXPECT_EQ(c.error().code, -1);
      continue;
    }
    ASSERT_TRUE(c);
    if (k.sent == nullptr) {
      EXPECT_EQ(c->record.debiasing.bias_dat_path, nullptr);
    } else {
      EXPECT_STREQ(c->record.debiasing.bias_dat_path, k.sent);
    }
  }
}

TEST(OdConfigToC, OriginsAndPerturbersAsNaifIds) {
  struct Case {
    Body body;
    std::int32_t naif;
  };
  const Case cases[] = {{Body(Body::Kind::Sun), 10},
                        {Body(Body::Kind::Earth), 399},
                        {Body(Body::Kind::SolarSystemBarycenter), 0},
                        {Body::asteroid(1), 2000001}};
  for (const Case& k : cases) {
    OdConfig config;
    config.origin = k.body;
    config.excluded_perturbers = {k.body, k.body};
    auto c = config.to_c();
    ASSERT_TRUE(c);
    EXPECT_EQ(at<std::int32_t>(&c->record, 120), 1);
    EXPECT_EQ(at<std::int32_t>(&c->record, 124), k.naif);
    ASSERT_EQ(c->record.n_excluded_perturbers, 2u);
    EXPECT_EQ(c->record.excluded_perturbers[1], k.naif);
  }
}

}  // namespace
}  // namespace tarsel
