/*
 * Checks the path between C++ orbit-determination settings and results and the C records that the
 * engine exchanges. The first half needs no engine call: it converts an OdConfig with to_c, reads
 * the record at fixed byte offsets, and feeds hand-built C results to from_c. The second half runs
 * real observations through Context, BuiltSystem and Session. There the wrapper and the C export
 * get the same observations and the same settings, and their answers are compared field by field.
 * Records hold raw pointers into buffers owned by the converted value, so that value has to
 * outlive each use of its record.
 */
#include "tarsel/od.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/observations.hpp"
#include "tarsel/src/fixture_context.hpp"
#include "tarsel/src/od_result_checks.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// Open epochs are compared by this bit pattern, through bits() or as an integer, because a NaN is
// unequal even to itself and a plain floating-point comparison would fail.
constexpr std::uint64_t kQuietNaN = 0x7FF8000000000000u;

using tarsel::testing::at;
using tarsel::testing::bits;

// The 56 bytes of a layer record as the engine reads them.
std::vector<unsigned char> layer_bytes(const TarselWeightingLayer& layer) {
  // Viewing the struct as unsigned char is allowed for an object of any type and takes in the
  // padding, so comparing two of these vectors also finds stray bytes between fields.
  const auto* p = reinterpret_cast<const unsigned char*>(&layer);
  // Two pointers cannot convert to unsigned char elements, so the braces pick the iterator-range
  // constructor and copy the bytes in between.
  return {p, p + sizeof layer};
}

// Overlays one value on an expected byte image. Callers spell out T because it sets the width
// written: put<std::uint8_t> touches one byte, while a bare literal 1 would be deduced as int and
// write the size of an int. Nothing checks the bounds, so offset plus sizeof(T) has to stay within
// the vector.
template <class T>
void put(std::vector<unsigned char>& bytes, std::size_t offset, T value) {
  // Copying bytes avoids any alignment demand on the destination and stores the value in the
  // machine's own byte order, the same order the record has in memory.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Pins the defaults that the byte image in the next test depends on. The absent sigma policy, for
// instance, is what appears there as -1 at offset 56.
TEST(WeightingConfig, DefaultLayersAreVfcc2017WithOneNightlyLayer) {
  const WeightingConfig w = WeightingConfig::default_layers();
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.preset, WeightingPreset::Vfcc2017);
  EXPECT_EQ(w.default_sigma_arcsec, 1.0);
  EXPECT_FALSE(w.sigma_policy.has_value());
  // The size is asserted, not just expected, because the lines below index element 0.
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
  // Starts from all zeros, so an offset not overwritten below is itself a claim: the byte there
  // must be zero. A new field with a non-zero default needs its own put here, and a change of
  // record size needs a new length.
  std::vector<unsigned char> want(424, 0);
  put<std::int32_t>(want, 0, 2);
  put<double>(want, 8, 1e-9);
  put<std::uint64_t>(want, 16, 3);
  put<std::uint8_t>(want, 40, 1);
  put<std::uint8_t>(want, 41, 1);
  put<double>(want, 48, 1.0);
  // No sigma policy is sent as -1, since 0 and up are left for real policies; Floor goes as 1 in
  // the next test.
  put<std::int32_t>(want, 56, -1);
  // The address differs from run to run, so it is taken from the converted value's own layer
  // buffer. The image then also proves that the record points into that buffer, with the count
  // following at offset 72.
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
  // Offsets 208 and 209 are allow_arc_truncation and coorbital_enabled, both on by default. The
  // next test switches both off and expects 0 in the same places.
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
  // EXPECT rather than ASSERT lets the loop run on, so one failing run lists the offset of each
  // wrong byte instead of stopping at the first.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "byte " << i;

  // The nightly layer: kind 1, code all NUL, sigma 0, open epochs (the
  // quiet NaN), scale 0, half a day.
  ASSERT_EQ(c->layers.size(), 1u);
  std::vector<unsigned char> layer(56, 0);
  put<std::int32_t>(layer, 0, 1);
  // Written as an integer so that the exact NaN bits land in the image without passing through
  // floating-point handling.
  put<std::uint64_t>(layer, 24, kQuietNaN);
  put<std::uint64_t>(layer, 32, kQuietNaN);
  put<double>(layer, 48, 0.5);
  // Reaches the layer through the pointer stored at offset 64, as a reader of the record would,
  // instead of through c->layers.
  EXPECT_EQ(layer_bytes(at<const TarselWeightingLayer*>(&c->record, 64)[0]), layer);
}

// Gives the settings values that differ from the defaults in the test above and, for the most
// part, from their neighbours. A field that is skipped, left at its default or written to a
// neighbour's place then shows up as a mismatch at a known offset.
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
  // The nightly layer sits between two rules so that a change of order would be seen. The first
  // rule has just a start epoch and the last just an end epoch, which catches the two epochs being
  // swapped.
  config.weighting.additional_layers = {ObservatoryRule{"I41", {0.4, 0.6}, 58000.0, std::nullopt, 2.5},
                                        NightlyDeweighting{0.25},
                                        ObservatoryRule{"Z99X", {1.5, 2.5}, std::nullopt, 59000.5, 1.0}};
  // Covers three kinds of NAIF id in one list: a barycentre (5), a numbered asteroid (2000000 plus
  // its number, so 4 becomes 2000004) and a moon (301). They are expected in the order given.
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
  // Fixed, Solved and Considered go as 0, 1 and 2. With the three thrust entries last, this value
  // is expected as the bytes 1, 2, 0, 2, 1, 0 from offset 384.
  config.solve_for = SolveForFlags{Disposition::Solved, Disposition::Considered, Disposition::Fixed,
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
  // Compared as four raw bytes rather than as a C string, because a code that fills the field,
  // such as Z99X below, leaves no room for a terminator.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&layers[0]) + 4, "I41\0", 4), 0);
  EXPECT_EQ(at<double>(&layers[0], 8), 0.4);
  EXPECT_EQ(at<double>(&layers[0], 16), 0.6);
  EXPECT_EQ(at<double>(&layers[0], 24), 58000.0);
  // An absent end epoch is sent as the quiet NaN, not as 0, which would be a valid MJD.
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
  // Text is compared instead of addresses, since the record carries its own pointer and not the
  // one inside config.
  EXPECT_STREQ(at<const char*>(r, 96), "/data/bias_hires.dat");
  ASSERT_EQ(at<std::uint64_t>(r, 104), 3u);
  const auto* excluded = at<const std::int32_t*>(r, 112);
  EXPECT_EQ(excluded[0], 5);
  EXPECT_EQ(excluded[1], 2000004);
  EXPECT_EQ(excluded[2], 301);
  // Offset 120 says that an origin was chosen and 124 holds its id. Both are needed because 0 is
  // itself a valid id, that of the solar system barycentre.
  EXPECT_EQ(at<std::int32_t>(r, 120), 1);
  EXPECT_EQ(at<std::int32_t>(r, 124), 2000433);
  EXPECT_EQ(at<std::uint32_t>(r, 128), 11u);
  EXPECT_EQ(at<double>(r, 136), 31.0);
  // The negative number goes through unchanged: the conversion does not clamp it or refuse it.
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
  // Mode 3 means explicit flags. The six bytes at offset 384 carry the dispositions and are
  // checked further down.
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
  // Limited to six bytes because offset 390, right behind them, already belongs to another
  // setting.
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
  // Moving a std::vector hands over its heap buffer, so the elements keep their address and the
  // pointers in the record need no repair. Characters of a short std::string can live inside the
  // string object and change address on a move, so any new buffer that the record points into has
  // to be stable in this respect. From here on, r and layers refer to a moved-from value and must
  // not be read.
  EXPECT_EQ(moved.record.weighting.additional_layers, moved.layers.data());
  EXPECT_EQ(moved.record.excluded_perturbers, moved.excluded_perturbers.data());
  EXPECT_STREQ(moved.record.debiasing.bias_dat_path, "/data/bias_hires.dat");
  EXPECT_EQ(moved.record.weighting.additional_layers[2].sigma_dec_arcsec, 2.5);
}

TEST(OdConfigToC, EmptyListsAndAbsentBlocksSendNullAndZero) {
  OdConfig config;
  // The default configuration has one nightly layer, so the list has to be cleared to reach the
  // empty case.
  config.weighting.additional_layers.clear();
  config.photometry.reset();
  auto c = config.to_c();
  ASSERT_TRUE(c);
  const TarselOdConfig* r = &c->record;
  // An empty list has to arrive as a null pointer with count 0, not as a pointer to an empty
  // buffer.
  EXPECT_EQ(at<const void*>(r, 64), nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 72), 0u);
  EXPECT_EQ(at<const void*>(r, 96), nullptr);
  EXPECT_EQ(at<const void*>(r, 112), nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 104), 0u);
  // The chosen flag at 120 is what marks the origin as automatic. The id of 0 beside it would
  // otherwise read as the solar system barycentre.
  EXPECT_EQ(at<std::int32_t>(r, 120), 0);  // automatic origin
  EXPECT_EQ(at<std::int32_t>(r, 124), 0);
  // No photometry block: enabled 0 and every photometry byte 0.
  const auto* bytes = reinterpret_cast<const unsigned char*>(r);
  // Runs from the enabled byte at 391 to the end of the record at 423, so the padding between the
  // photometry fields is covered too, such as bytes 409 to 411 before the integer at 412.
  for (std::size_t i = 391; i < 424; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
}

// The mode goes to offset 176 and the date to 184. Just the explicit epoch carries a date; the
// other three modes must leave it at zero so that no stale number travels with them.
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
    // Comparing bits is stricter than ==, which would accept a negative zero where plain zero is
    // expected.
    EXPECT_EQ(bits(at<double>(&c->record, 184)), bits(k.mjd)) << k.mode;
  }
}

// Checks the mode at offset 212 together with the six disposition bytes at 384. State-only and
// automatic leave the six bytes zero; the other two fill them, and the mode tells a reader how
// they came about.
TEST(OdConfigToC, SolveForModesAndFlags) {
  struct Case {
    SolveFor solve_for;
    std::int32_t mode;
    std::array<unsigned char, 6> flags;  // marsden, dt, amrat, thrust[0..2]
  };
  // In the last case the thrust entries are Fixed, Fixed, Solved, giving 0, 0, 1 at the end. The
  // one solved axis sits in the last place, so a reversed thrust order would fail.
  const Case cases[] = {
      {SolveForStateOnly{}, 0, {0, 0, 0, 0, 0, 0}},
      // State and non-gravitational: Marsden solved, the rest fixed.
      {SolveForStateAndNonGrav{}, 1, {1, 0, 0, 0, 0, 0}},
      {SolveForAuto{}, 2, {0, 0, 0, 0, 0, 0}},
      {SolveForFlags{Disposition::Considered, Disposition::Solved, Disposition::Considered,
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
  // The place is counted from zero over the whole layer list, not over the rules alone. The rule
  // under test follows a nightly layer and is therefore number 1.
  const std::string head = "weighting.additional_layers[1]: ";
  const std::string longer =
      " is longer than the 4-byte MPC station field; truncating would match the wrong station";
  const std::string printable =
      " must be printable ASCII with no whitespace — MPC station matching is exact and case-sensitive";
  // An empty message doubles as the switch between the accepted and refused branches, and sent is
  // compared just for accepted codes.
  struct Case {
    std::string code;
    std::string message;  // empty: accepted
    std::array<char, 4> sent;
  };
  // Accepted characters run from '!' (0x21) to '~' (0x7E): both ends are tried, and space and 0x7F
  // just outside are refused. In messages a tab, a NUL, a backslash and 0x7F appear escaped, while
  // an accented letter is shown as it is. The two-byte letter alone passes the length test and
  // fails as non-ASCII. The code with a NUL is built with an explicit length of 3, since a plain
  // literal would end at the NUL and become the acceptable "I4".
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
    // The third layer has an empty code and would be refused as well. Getting the message for
    // place 1 shows that checking stops at the first refused layer.
    config.weighting.additional_layers = {NightlyDeweighting{0.5}, ObservatoryRule{k.code, {0.5, 0.5}, {}, {}, 1.0},
                                          ObservatoryRule{"", {0.5, 0.5}, {}, {}, 1.0}};
    // Accepted codes are tried without that extra layer, which would otherwise make the whole
    // conversion fail.
    if (k.message.empty()) config.weighting.additional_layers.pop_back();
    auto c = config.to_c();
    if (k.message.empty()) {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(c) << k.code << ": " << c.error().message;
      EXPECT_EQ(std::memcmp(c->layers[1].obs_code, k.sent.data(), 4), 0) << k.code;
    } else {
      ASSERT_FALSE(c) << k.code;
      EXPECT_EQ(c.error().message, k.message);
      // Refusals by the wrapper itself carry code -1, and no list of missing files goes with them.
      EXPECT_EQ(c.error().code, -1);
      EXPECT_TRUE(c.error().missing_files.empty());
    }
  }
}

// Separates no path from an empty one: std::nullopt goes as a null pointer, while an empty string
// goes as a pointer to an empty text.
TEST(OdConfigToC, DebiasingPath) {
  struct Case {
    std::optional<std::string> path;
    const char* sent;  // null: a null pointer
    const char* message;
  };
  // The explicit length of 9 keeps the characters after the NUL in the last path. Without it the
  // string would be just "bias", which is acceptable, and the refusal would not be exercised.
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

// Runs each body through both places that take one, the origin and the perturber list, since both
// must send the same NAIF id.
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
    // The same body is listed twice on purpose: duplicates are passed on as given, so the count
    // stays 2 and the second entry is filled.
    config.excluded_perturbers = {k.body, k.body};
    auto c = config.to_c();
    ASSERT_TRUE(c);
    // For the barycentre the id is 0, so this flag alone tells the chosen origin from an automatic
    // one.
    EXPECT_EQ(at<std::int32_t>(&c->record, 120), 1);
    EXPECT_EQ(at<std::int32_t>(&c->record, 124), k.naif);
    ASSERT_EQ(c->record.n_excluded_perturbers, 2u);
    EXPECT_EQ(c->record.excluded_perturbers[1], k.naif);
  }
}

// Hand-built determination records: each failure code's kind, a code
// outside 1 to 9 as kind 9 with the code kept, texts copied (null as empty,
// bytes that are not UTF-8 as U+FFFD), delivered fits converted, and the
// unmatched identifiers in order.
TEST(DetermineResultsFromC, FabricatedOutcomes) {
  // Pairs a raw engine status with the kind it must become. Valid statuses count from 1 and kinds
  // from 0, so status 5 is kind 4. Zero, a negative number, the smallest integer and numbers above
  // 9 must all fall to Unknown instead of being cast to a kind that does not exist.
  struct Case {
    std::int32_t status;
    DetermineFailure::Kind kind;
  };
  const Case cases[] = {
      {1, DetermineFailure::Kind::ObservationConversion},
      {2, DetermineFailure::Kind::ObserverConstruction},
      {3, DetermineFailure::Kind::UnsupportedCoordinateSystem},
      {4, DetermineFailure::Kind::EarthOrientationCoverage},
      {5, DetermineFailure::Kind::Iod},
      {6, DetermineFailure::Kind::Od},
      {7, DetermineFailure::Kind::DuplicateObsIds},
      {8, DetermineFailure::Kind::RadarOnly},
      {9, DetermineFailure::Kind::NonGravNotRecovered},
      {0, DetermineFailure::Kind::Unknown},
      {10, DetermineFailure::Kind::Unknown},
      {12, DetermineFailure::Kind::Unknown},
      {-1, DetermineFailure::Kind::Unknown},
      {std::numeric_limits<std::int32_t>::min(), DetermineFailure::Kind::Unknown},
  };
  // Ties the last known kind to status 9 minus 1. Inserting a kind before it would shift the
  // numbering and stops the build here.
  static_assert(static_cast<int>(DetermineFailure::Kind::NonGravNotRecovered) == 8);
  // One slot more than there are cases; the last one holds the delivered fit.
  std::vector<TarselDetermineOutcome> outcomes(std::size(cases) + 1);
  std::vector<std::string> ids, errors;
  // The outcomes keep raw pointers to the characters of these strings. Growing a vector would move
  // the strings and leave those pointers dangling, so the capacity is fixed before the first
  // push_back.
  ids.reserve(outcomes.size());
  errors.reserve(outcomes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // All-zero bytes also mean delivered = 0, which marks the outcome as a failure.
    std::memset(&outcomes[i], 0, sizeof outcomes[i]);
    ids.push_back("obj" + std::to_string(i));
    errors.push_back("failed with " + std::to_string(cases[i].status));
    outcomes[i].object_id = ids.back().data();
    outcomes[i].error = errors.back().data();
    outcomes[i].status = cases[i].status;
  }
  // A delivered fit (a zeroed result: the barycentre, ICRF) with no id.
  TarselDetermineOutcome& delivered = outcomes.back();
  std::memset(&delivered, 0, sizeof delivered);
  delivered.delivered = 1;
  delivered.result.orbit.epoch_mjd_tdb = 54746.0;
  delivered.result.iterations = 7;
  delivered.error = errors.front().data();  // not read for a delivered fit
  // Null texts and bytes that are not UTF-8 in a failure.
  std::string bad = "bad\xFF";
  // These overwrite the texts set in the loop for outcomes 1 and 2, which is why the checks below
  // leave them out and look at them separately.
  outcomes[1].object_id = nullptr;
  outcomes[1].error = nullptr;
  outcomes[2].object_id = bad.data();
  // Writable arrays, because the record's list is made of non-const char pointers. The second text
  // ends in a lone lead byte, an incomplete UTF-8 sequence, which must come back as U+FFFD.
  char unmatched_a[] = "seed-a", unmatched_c[] = "seed\xC3";
  char* unmatched[] = {unmatched_a, nullptr, unmatched_c};
  const TarselDetermineResults record{outcomes.data(), outcomes.size(), unmatched, 3};

  auto r = DetermineResults::from_c(record);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->outcomes.size(), outcomes.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto* failure = std::get_if<DetermineFailure>(&r->outcomes[i].outcome);
    ASSERT_NE(failure, nullptr) << i;
    EXPECT_EQ(failure->error_kind, cases[i].kind) << cases[i].status;
    // The raw status is kept beside the kind, so the numbers 0, 10, 12 and -1 remain
    // distinguishable although they share the kind Unknown.
    EXPECT_EQ(failure->code, cases[i].status);
    if (i != 1) {
      EXPECT_EQ(failure->error, errors[i]);
    }
    if (i > 2) {
      EXPECT_EQ(r->outcomes[i].object_id, ids[i]);
    }
  }
  EXPECT_EQ(r->outcomes[1].object_id, "");
  EXPECT_EQ(std::get<DetermineFailure>(r->outcomes[1].outcome).error, "");
  EXPECT_EQ(r->outcomes[2].object_id, "bad\xEF\xBF\xBD");
  EXPECT_EQ(r->outcomes.back().object_id, "");
  // get_if returns null for the wrong alternative, which lets the test report a missing fit where
  // std::get would throw.
  const auto* fit = std::get_if<OdResult>(&r->outcomes.back().outcome);
  ASSERT_NE(fit, nullptr);
  EXPECT_EQ(fit->orbit.state.epoch.mjd, 54746.0);
  EXPECT_EQ(fit->iterations, 7);
  EXPECT_EQ(r->unmatched_orbit_ids, (std::vector<std::string>{"seed-a", "", "seed\xEF\xBF\xBD"}));

  // A delivered fit that cannot be converted fails the whole conversion
  // with the fit's own error.
  delivered.result.orbit.frame = 3;
  // The expected message is produced by converting the fit on its own, so the test does not repeat
  // the wording.
  const auto fit_error = OdResult::from_c(delivered.result);
  ASSERT_FALSE(fit_error);
  auto refused = DetermineResults::from_c(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, fit_error.error().message);
  EXPECT_EQ(refused.error().code, -1);

  // Null arrays are empty lists whatever their counts say.
  const TarselDetermineResults empty{nullptr, 5, nullptr, 2};
  auto none = DetermineResults::from_c(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->outcomes.empty());
  EXPECT_TRUE(none->unmatched_orbit_ids.empty());
}

}}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::expect_same;
using tarsel::testing::expect_same_row;
using tarsel::testing::expect_same_summary;
using tarsel::testing::measured_context;

// The engine's real-data settings for 2008 TC3 as the module writes them:
// the defaults (Standard tier, VFCC2017 with nightly de-weighting, automatic
// solve-for, adaptive rejection) without debiasing (the fixture's table is a
// placeholder) and without the sixteen asteroid perturbers (the fixture's
// asteroid kernel is synthetic), output at MJD 54746.0 TDB.
OdConfig impactor_config() {
  OdConfig config;
  config.debiasing.enabled = false;
  for (const auto& a : tarsel::testing::kFixtureAsteroids) {
    // Body::asteroid takes the asteroid's number, not its NAIF id, so the offset is removed here
    // and to_c puts it back: 2000004 becomes 4 and is sent as 2000004.
    config.excluded_perturbers.push_back(Body::asteroid(a.naif_id - 2000000));
  }
  config.output_epoch = ExplicitEpoch{54746.0};
  return config;
}

// Serves both as the number of lines read and as the number of observations expected, because the
// leading lines of the data file each yield one optical row.
constexpr std::size_t kImpactorRows = 200;

// Returns the first lines of the data file, each closed with a newline again since getline strips
// it. A missing or shorter file gives less text, or none, without an error, so a test that depends
// on the number of rows has to assert it. Binary mode keeps the line endings as they are stored.
std::string impactor_text(std::size_t lines) {
  std::ifstream file(tarsel::testing::source_root() + "/tests/data/astrometry/2008TC3.txt", std::ios::binary);
  std::string text, line;
  for (std::size_t i = 0; i < lines && std::getline(file, line); ++i) text += line + "\n";
  return text;
}

// Compares wrapper results with the engine's record outcome by outcome. An ASSERT in here leaves
// just this helper and the calling test goes on, so callers assert separately what they need
// before indexing.
void expect_same_determination(const DetermineResults& o, const TarselDetermineResults& c) {
  ASSERT_EQ(o.outcomes.size(), c.n_outcomes);
  for (std::size_t i = 0; i < c.n_outcomes; ++i) {
    const TarselDetermineOutcome& e = c.outcomes[i];
    // The wrapper turns a null text into an empty one, so the raw side gets the same treatment
    // before comparing.
    EXPECT_EQ(o.outcomes[i].object_id, e.object_id == nullptr ? "" : e.object_id);
    // Has to hold before the std::get calls below, which throw if the outcome holds the other
    // alternative.
    ASSERT_EQ(std::holds_alternative<OdResult>(o.outcomes[i].outcome), e.delivered != 0) << i;
    if (e.delivered != 0) {
      expect_same(std::get<OdResult>(o.outcomes[i].outcome), e.result);
    } else {
      const auto& f = std::get<DetermineFailure>(o.outcomes[i].outcome);
      EXPECT_EQ(f.error, e.error == nullptr ? "" : e.error);
      EXPECT_EQ(f.code, e.status);
    }
  }
  ASSERT_EQ(o.unmatched_orbit_ids.size(), c.n_unmatched_orbit_ids);
  for (std::size_t i = 0; i < c.n_unmatched_orbit_ids; ++i) {
    EXPECT_EQ(o.unmatched_orbit_ids[i], c.unmatched_orbit_ids[i]);
  }
}

// Rows are matched by position, so the order of the residuals is part of the check; the summary is
// compared once after them.
void expect_same_evaluation(const EvaluateResult& o, const TarselEvaluateResult& c) {
  ASSERT_EQ(o.residuals.size(), c.n_residuals);
  for (std::size_t i = 0; i < c.n_residuals; ++i) expect_same_row(o.residuals[i], c.residuals[i], i);
  expect_same_summary(o.summary, c);
}

// 2008 TC3's observations of the day before it struck, determined, refined
// from the determined orbit and evaluated, through the wrapper and through
// the exports called directly with the wrapper's own settings record: the
// wrapper adds no arithmetic, so everything agrees bit for bit.
TEST(OdCalls, ImpactorOnAContextEqualsTheExports) {
  TarselContext* context = measured_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  auto set = read_ades(impactor_text(kImpactorRows));
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->optical_count(), kImpactorRows);
  const OdConfig config = impactor_config();
  // Kept in a named variable for the whole test, since the layer and perturber pointers in its
  // record lead into this value.
  auto settings = config.to_c();
  ASSERT_TRUE(settings);

  // std::nullopt means that no initial orbits are given. It corresponds to the null pointer and
  // count of 0 in the direct call below.
  auto wrapped = Context::determine(context, *set, std::nullopt, config);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  // Each engine result has its own free function, and the holder is given the matching one for its
  // type. Pairing a record with another type's function would release the wrong fields.
  EngineRecord<TarselDetermineResults> direct(tarsel_determine_results_free);
  ASSERT_EQ(tarsel_determine(context, set->optical(), set->optical_count(), set->radar(), set->radar_count(), nullptr,
                             0, &settings->record, direct.get()),
            0)
      << tarsel_last_error();
  {
    // Names the operation in failures reported from inside the shared helper. The braces end the
    // trace, so it does not label later checks.
    SCOPED_TRACE("determine");
    expect_same_determination(*wrapped, *direct.get());
  }
  ASSERT_EQ(wrapped->outcomes.size(), 1u);
  EXPECT_EQ(wrapped->outcomes[0].object_id, "2008 TC3");
  // A reference into wrapped, so wrapped has to live until the last use of the orbit. std::get
  // throws if the one outcome is a failure.
  const Orbit& fitted = std::get<OdResult>(wrapped->outcomes[0].outcome).orbit;

  auto refined = Context::refine(context, fitted, set->optical(), set->optical_count(), config);
  ASSERT_TRUE(refined) << refined.error().message;
  // The direct calls start from a conversion of the very same orbit. A bit-for-bit comparison
  // would mean little if the two sides began from different numbers.
  auto start = fitted.to_c();
  ASSERT_TRUE(start);
  EngineRecord<TarselOdResult> direct_refine(tarsel_od_result_free);
  ASSERT_EQ(tarsel_refine(context, &start->record, set->optical(), set->optical_count(), &settings->record,
                          direct_refine.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("refine");
    expect_same(*refined, *direct_refine.get());
  }

  auto evaluated = Context::evaluate(context, fitted, set->optical(), set->optical_count(), config);
  ASSERT_TRUE(evaluated) << evaluated.error().message;
  EngineRecord<TarselEvaluateResult> direct_evaluate(tarsel_evaluate_result_free);
  ASSERT_EQ(tarsel_evaluate(context, &start->record, set->optical(), set->optical_count(), &settings->record,
                            direct_evaluate.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("evaluate");
    expect_same_evaluation(*evaluated, *direct_evaluate.get());
  }
  // Evaluation returns a residual for each observation given.
  EXPECT_EQ(evaluated->residuals.size(), kImpactorRows);

  // Seeded with two orbits for the one object: the first seeds it, the
  // second's key comes back unmatched; the orbits go as one array.
  const std::vector<Orbit> seeds{fitted, fitted};
  auto seeded = Context::determine(context, *set, seeds, config);
  ASSERT_TRUE(seeded) << seeded.error().message;
  // list_to_c lays the orbits out side by side, as the export expects one array and a count. Like
  // the settings, the converted list is kept until the call is done.
  auto seeds_c = Orbit::list_to_c(seeds);
  ASSERT_TRUE(seeds_c);
  EngineRecord<TarselDetermineResults> direct_seeded(tarsel_determine_results_free);
  ASSERT_EQ(tarsel_determine(context, set->optical(), set->optical_count(), nullptr, 0, seeds_c->records.data(), 2,
                             &settings->record, direct_seeded.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("seeded determine");
    expect_same_determination(*seeded, *direct_seeded.get());
  }
  // Seeds are numbered from zero, so the second one is orbit_1.
  EXPECT_EQ(seeded->unmatched_orbit_ids, std::vector<std::string>{"orbit_1"});
}

// The same through a built system for the determinations (Standard tier):
// its fits equal the built-system exports bit for bit, and the engine's
// guard statuses come back unchanged with the engine's text.
TEST(OdCalls, ImpactorThroughABuiltSystemEqualsTheExports) {
  TarselContext* context = measured_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  TarselBuiltSystem* system = nullptr;
  // The 2 is the same number that the default settings send as their force model at offset 0.
  // System and settings have to agree on it, as the refusals further down show.
  ASSERT_EQ(tarsel_builtsystem_new_for_od(context, 2, &system), 0) << tarsel_last_error();
  auto set = read_ades(impactor_text(kImpactorRows));
  ASSERT_TRUE(set) << set.error().message;
  const OdConfig config = impactor_config();
  auto settings = config.to_c();
  ASSERT_TRUE(settings);

  auto wrapped = BuiltSystem::determine(system, context, *set, std::nullopt, config);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  EngineRecord<TarselDetermineResults> direct(tarsel_determine_results_free);
  ASSERT_EQ(tarsel_builtsystem_determine(system, context, set->optical(), set->optical_count(), set->radar(),
                                         set->radar_count(), nullptr, 0, &settings->record, direct.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("determine");
    expect_same_determination(*wrapped, *direct.get());
  }
  ASSERT_EQ(wrapped->outcomes.size(), 1u);
  const Orbit& fitted = std::get<OdResult>(wrapped->outcomes[0].outcome).orbit;
  // Converted once and shared by the direct refine and evaluate calls.
  auto start = fitted.to_c();
  ASSERT_TRUE(start);

  auto refined = BuiltSystem::refine(system, context, fitted, set->optical(), set->optical_count(), config);
  ASSERT_TRUE(refined) << refined.error().message;
  EngineRecord<TarselOdResult> direct_refine(tarsel_od_result_free);
  ASSERT_EQ(tarsel_builtsystem_refine(system, context, &start->record, set->optical(), set->optical_count(),
                                      &settings->record, direct_refine.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("refine");
    expect_same(*refined, *direct_refine.get());
  }

  auto evaluated = BuiltSystem::evaluate(system, context, fitted, set->optical(), set->optical_count(), config);
  ASSERT_TRUE(evaluated) << evaluated.error().message;
  EngineRecord<TarselEvaluateResult> direct_evaluate(tarsel_evaluate_result_free);
  ASSERT_EQ(tarsel_builtsystem_evaluate(system, context, &start->record, set->optical(), set->optical_count(),
                                        &settings->record, direct_evaluate.get()),
            0)
      << tarsel_last_error();
  {
    SCOPED_TRACE("evaluate");
    expect_same_evaluation(*evaluated, *direct_evaluate.get());
  }

  // Settings that choose the force model themselves, and a system of
  // another tier: refused by the engine's guard before any fit.
  TarselBuiltSystem* basic = nullptr;
  // Tier 1, while the settings still ask for 2, sets up the mismatch case.
  ASSERT_EQ(tarsel_builtsystem_new_for_od(context, 1, &basic), 0) << tarsel_last_error();
  OdConfig automatic = config;
  automatic.auto_force_model = true;
  // Stays in scope through the loop because the case table points at its record.
  auto automatic_c = automatic.to_c();
  ASSERT_TRUE(automatic_c);
  // Carries the same settings twice, as the C++ value for the wrapper and as the record for the
  // export, so both sides are refused for the same reason.
  struct Case {
    const char* name;
    const TarselBuiltSystem* system;
    const OdConfig* config;
    const TarselOdConfig* record;
  };
  const Case cases[] = {{"automatic force model", system, &automatic, &automatic_c->record},
                        {"tier mismatch", basic, &config, &settings->record}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TarselDetermineResults untouched{};
    const std::int32_t status =
        tarsel_builtsystem_determine(k.system, context, set->optical(), set->optical_count(), nullptr, 0, nullptr, 0,
                                     k.record, &untouched);
    // Copied into a string right away, before the wrapper's own engine calls below can replace the
    // last error.
    const std::string text = tarsel_last_error();
    // The guard's statuses are accepted anywhere from -25 to -20. The exact number comes from the
    // direct call and is then required of the wrapper.
    EXPECT_LE(status, -20);
    EXPECT_GE(status, -25);
    auto d = BuiltSystem::determine(k.system, context, *set, std::nullopt, *k.config);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, status);
    EXPECT_EQ(d.error().message, text);
    // Refine and evaluate must meet the same guard, so they are held to the status obtained from
    // determine.
    auto r = BuiltSystem::refine(k.system, context, fitted, set->optical(), set->optical_count(), *k.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, status);
    auto e = BuiltSystem::evaluate(k.system, context, fitted, set->optical(), set->optical_count(), *k.config);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, status);
  }
  // These handles are raw pointers, released by hand once no call uses them any more.
  tarsel_builtsystem_free(basic);
  tarsel_builtsystem_free(system);
}

// When no object delivers, the engine says -4 and still fills the results:
// the wrapper hands them back as outcomes, every one a failure. Two
// observations are too few for an initial orbit.
TEST(OdCalls, DetermineWithNoDeliveryReturnsTheFailures) {
  TarselContext* context = measured_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  auto set = read_ades(impactor_text(2));
  ASSERT_TRUE(set) << set.error().message;
  ASSERT_EQ(set->optical_count(), 2u);
  const OdConfig config = impactor_config();
  auto settings = config.to_c();
  ASSERT_TRUE(settings);
  EngineRecord<TarselDetermineResults> direct(tarsel_determine_results_free);
  // The status is negative, yet the record is filled and is used below as the reference. Of the
  // failing statuses, -4 is the one the wrapper has to turn into a successful result.
  ASSERT_EQ(tarsel_determine(context, set->optical(), 2, nullptr, 0, nullptr, 0, &settings->record, direct.get()), -4);
  auto wrapped = Context::determine(context, *set, std::nullopt, config);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  expect_same_determination(*wrapped, *direct.get());
  ASSERT_EQ(wrapped->outcomes.size(), 1u);
  const auto& failure = std::get<DetermineFailure>(wrapped->outcomes[0].outcome);
  // Codes count from 1 and kinds from 0, so code 5 goes with kind 4. The check needs no knowledge
  // of which failure the engine picks.
  EXPECT_EQ(static_cast<std::int32_t>(failure.error_kind), failure.code - 1);
  EXPECT_FALSE(failure.error.empty());

  // A present but empty list of initial orbits is no seed at all.
  auto unseeded = Context::determine(context, *set, std::vector<Orbit>{}, config);
  ASSERT_TRUE(unseeded) << unseeded.error().message;
  expect_same_determination(*unseeded, *direct.get());
}

// Failed engine calls come back as the engine's status with its text; the
// wrapper's own refusals come first, the orbit's before the settings'.
TEST(OdCalls, FailuresInTheirOrder) {
  TarselContext* context = measured_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  auto set = read_ades(impactor_text(20));
  ASSERT_TRUE(set) << set.error().message;
  const OdConfig config = impactor_config();
  auto settings = config.to_c();
  ASSERT_TRUE(settings);

  // This orbit converts without trouble and is refused by the engine afterwards, which separates
  // an engine failure (-3) from the wrapper's own refusals (-1) below.
  Orbit keplerian;
  keplerian.state.epoch = Epoch{54746.0, TimeScale::Tdb};
  keplerian.state.elements = {1.3, 0.3, 2.5, 194.0, 234.0, 330.0};
  keplerian.state.representation = Representation{Representation::Keplerian};
  keplerian.state.frame = Frame{Frame::EclipticJ2000};
  auto keplerian_c = keplerian.to_c();
  ASSERT_TRUE(keplerian_c);
  TarselOdResult untouched{};
  const std::int32_t status =
      tarsel_refine(context, &keplerian_c->record, set->optical(), set->optical_count(), &settings->record, &untouched);
  // Saved at once, because the wrapper call that follows goes to the engine again.
  const std::string text = tarsel_last_error();
  EXPECT_EQ(status, -3);
  auto refused = Context::refine(context, keplerian, set->optical(), set->optical_count(), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -3);
  EXPECT_EQ(refused.error().message, text);

  // An orbit the wrapper cannot convert (H of zero) and settings it
  // refuses: the orbit's error, for each operation.
  Orbit bad_orbit = keplerian;
  bad_orbit.photometry = Photometry{};
  // The expected messages for the table below come from the converters themselves, so the table
  // checks which error wins and not how it is worded.
  const auto orbit_error = bad_orbit.to_c();
  ASSERT_FALSE(orbit_error);
  OdConfig bad_config = config;
  // Seven bytes do not fit the four-byte station field, so to_c refuses these settings.
  bad_config.weighting.additional_layers.push_back(ObservatoryRule{"TOOLONG", {1.0, 1.0}, {}, {}, 1.0});
  const auto config_error = bad_config.to_c();
  ASSERT_FALSE(config_error);
  // The valid orbit comes first, so the conversion of the list has to go past it to find the bad
  // one. The message expected is the same as for that orbit alone.
  const std::vector<Orbit> bad_orbits{keplerian, bad_orbit};
  struct Case {
    const char* name;
    CallResult<Unit> result;
    std::string message;
  };
  // The calls return results of different types. This reduces each to a result without a value but
  // with its error, so that they fit in one table.
  const auto drop = [](auto r) { return r ? CallResult<Unit>(Unit{}) : CallResult<Unit>(Err{std::move(r).error()}); };
  const TarselObservation* rows = set->optical();
  const std::size_t n = set->optical_count();
  // The calls run while the table is being built and the loop afterwards just inspects them. The
  // built-system cases pass a null system: they must be refused during conversion, before the
  // system is needed.
  const Case cases[] = {
      {"refine, both bad", drop(Context::refine(context, bad_orbit, rows, n, bad_config)), orbit_error.error().message},
      {"evaluate, both bad", drop(Context::evaluate(context, bad_orbit, rows, n, bad_config)),
       orbit_error.error().message},
      {"determine, both bad", drop(Context::determine(context, *set, bad_orbits, bad_config)),
       orbit_error.error().message},
      {"refine, settings bad", drop(Context::refine(context, keplerian, rows, n, bad_config)),
       config_error.error().message},
      {"evaluate, settings bad", drop(Context::evaluate(context, keplerian, rows, n, bad_config)),
       config_error.error().message},
      {"determine, settings bad", drop(Context::determine(context, *set, std::vector<Orbit>{}, bad_config)),
       config_error.error().message},
      {"built system, both bad", drop(BuiltSystem::refine(nullptr, context, bad_orbit, rows, n, bad_config)),
       orbit_error.error().message},
      {"built system, settings bad", drop(BuiltSystem::determine(nullptr, context, *set, std::nullopt, bad_config)),
       config_error.error().message},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.result) << k.name;
    EXPECT_EQ(k.result.error().message, k.message) << k.name;
    EXPECT_EQ(k.result.error().code, -1) << k.name;
  }

  // A set with no optical rows goes as an array of none, which the engine
  // takes (a null array it refuses): an empty set holds no object.
  const ObservationSet empty;
  TarselDetermineResults none{};
  // The engine also uses -1 here, the same code as the wrapper's refusals, so the text has to be
  // compared to tell them apart.
  ASSERT_EQ(tarsel_determine(context, nullptr, 0, nullptr, 0, nullptr, 0, &settings->record, &none), -1);
  EXPECT_STREQ(tarsel_last_error(), "null pointer argument");
  auto no_rows = Context::determine(context, empty, std::nullopt, config);
  ASSERT_TRUE(no_rows) << no_rows.error().message;
  EXPECT_TRUE(no_rows->outcomes.empty());
}

// A session takes the set's optical rows and the settings; radar rows never
// reach it, and the set is released whether or not a session was made (the
// sanitised build's leak check sees a set that is not).
TEST(SessionMake, TakesTheOpticalRowsAndReleasesTheSet) {
  auto optical = read_ades(impactor_text(30));
  ASSERT_TRUE(optical) << optical.error().message;
  // The optical rows are turned back into row values because the mixed set is built from rows,
  // while this set came from one text without the radar data.
  std::vector<ObservationRow> rows;
  for (std::size_t i = 0; i < optical->optical_count(); ++i) {
    rows.push_back(ObservationSet::to_rows(optical->optical()[i]));
  }
  std::ifstream file(tarsel::testing::source_root() + "/tests/data/astrometry/433_radar.psv", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string psv((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto radar_set = read_ades(psv);
  ASSERT_TRUE(radar_set) << radar_set.error().message;
  // Without any radar rows the test would pass even if a session counted them.
  ASSERT_GT(radar_set->radar_count(), 0u);
  const auto radar = RadarObservation::from_c(radar_set->radar(), radar_set->radar_count());
  const OdConfig config = impactor_config();

  auto both = ObservationSet::from_rows(rows, radar);
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->radar_count(), radar.size());
  // The set is given away here, so both is not read again and the expected counts come from rows.
  auto session = Session::make(std::move(both.value()), config);
  ASSERT_TRUE(session) << session.error().message;
  // Counting radar as well would give rows.size() plus radar.size(). All optical rows start out
  // active.
  EXPECT_EQ(tarsel_session_n_observations(*session), rows.size());
  EXPECT_EQ(tarsel_session_n_active(*session), rows.size());
  // The session is a raw handle that the caller has to free.
  tarsel_session_free(*session);

  // Refused settings: no session, the set still released.
  OdConfig bad = config;
  // The default nightly layer is still in place 0, so the refused rule is reported as place 1.
  bad.weighting.additional_layers.push_back(ObservatoryRule{"", {1.0, 1.0}, {}, {}, 1.0});
  auto again = ObservationSet::from_rows(rows, radar);
  ASSERT_TRUE(again);
  auto refused = Session::make(std::move(again.value()), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "weighting.additional_layers[1]: ObservatoryRule has empty obs_code");

  // Radar alone, or nothing: no session, and a refusal that says why
  // (not the engine's refusal of a null array).
  auto radar_only = ObservationSet::from_rows({}, radar);
  ASSERT_TRUE(radar_only);
  // Confirms the starting point: the optical array is null, which the engine would answer with its
  // own null-pointer text if the wrapper passed it on.
  ASSERT_EQ(radar_only->optical(), nullptr);
  auto none = Session::make(std::move(radar_only.value()), config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, -1);
  // The refusal states how many radar rows were left aside. For a set with no rows at all, checked
  // next, the part in parentheses is dropped.
  EXPECT_EQ(none.error().message, "no optical observations to make a session of (the " +
                                      std::to_string(radar.size()) +
                                      " radar observations of the set take no part in a session)");
  auto nothing = Session::make(ObservationSet{}, config);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "no optical observations to make a session of");
}

}}  // namespace
}  // namespace tarsel
