/*
 * Checks the conversions between C++ orbits and states and the engine's C records. The outgoing
 * tests read a converted record at literal byte offsets, and the incoming ones feed back
 * converted, edited or hand-filled records and compare values or whole error messages. The
 * transform and CSV tests go through the engine as well and expect converted rows to give the same
 * results as rows built by hand. Most inputs start from plain_orbit, with no optional part, or
 * full_orbit, and a test then changes the parts it is about.
 */
#include "tarsel/orbit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tarsel.h"
#include "tarsel/src/fixture_context.hpp"

namespace tarsel {
namespace { namespace TARSEL_UNITY_ID {

// NaN is unequal to itself, so the tests compare it through bits() or isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using tarsel::testing::at;
using tarsel::testing::bits;

// The smallest orbit that converts, with each optional part absent. Its epoch is already TDB, so
// it reaches the record unchanged, and its codes are nonzero, so they cannot be mistaken for a
// cleared field.
Orbit plain_orbit() {
  Orbit o;
  o.state.epoch = Epoch{60000.25, TimeScale::Tdb};
  o.state.elements = {1.1, 0.2, 5.0, 80.0, 120.0, 33.0};
  o.state.representation = Representation{Representation::Keplerian};
  o.state.frame = Frame{Frame::EclipticJ2000};
  o.state.origin = Body(Body::Kind::Sun);
  return o;
}

// Every optional part present, with values no field shares.
Orbit full_orbit() {
  Orbit o = plain_orbit();
  o.state.covariance.emplace();
  // Runs from 1e-10 to 36e-10, so a copy that is shifted or cut short shows at the last entry. It
  // is not symmetric, which is fine here: the conversion checks only the photometric covariance.
  for (std::size_t k = 0; k < 36; ++k) (*o.state.covariance)[k] = 1e-10 * static_cast<double>(k + 1);
  o.state.non_grav_cross.emplace();
  // Negative and on another scale than the covariance, so a mix-up of the two arrays would be
  // visible.
  for (std::size_t k = 0; k < 18; ++k) (*o.state.non_grav_cross)[k] = -1e-14 * static_cast<double>(k + 1);
  // The eight force values are followed by the dt, 12.5, and its variance, 0.25; the covariance is
  // set on the next line.
  o.non_grav = NonGravParams{1e-9, 2e-10, 3e-11, 0.1111262, 2.808, 2.15, 5.093, 4.6142, 12.5, 0.25, {}};
  o.non_grav.covariance = std::array<double, 9>{1, 2, 3, 2, 5, 6, 3, 6, 9};
  o.srp = SRPForceParams{0.01, 1.3, 1e-6};
  o.photometry = Photometry{19.7, 0.15, 0.0, PhotometricSystem::HG12};
  // Has to be symmetric and finite, or to_c would refuse the whole orbit.
  o.phot_covariance = std::array<double, 9>{0.04, 0.001, 0.0, 0.001, 0.01, 0.0, 0.0, 0.0, 0.0};
  o.orbit_id = "o-1";
  o.object_id = "99942";
  ThrustParams thrust;
  // One arc for each steering law, with different bodies and sharpness values; the second leaves
  // out its Isp to reach the NaN path.
  thrust.arcs.push_back(ThrustArc{60001.0, 60002.0, 0.5, 500.0, 3000.0, ConstantRTN{0.1, -0.2},
                                  Body(Body::Kind::Earth), 40.0});
  thrust.arcs.push_back(ThrustArc{60003.0, 60004.0, 0.25, 400.0, std::nullopt, InertialFixed{{0.6, 0.0, 0.8}},
                                  Body::asteroid(433), 10.0});
  thrust.arcs.push_back(ThrustArc{60005.0, 60006.0, 0.75, 300.0, 100.0, VelocityTangent{},
                                  Body(Body::Kind::MarsBarycenter), 1.0});
  thrust.dv_corrections = {{1e-7, 2e-7, 3e-7}};
  // Two matrices against one correction, so swapped counts or pointers would be noticed.
  thrust.correction_covariances = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, 0, 0, 0, 2, 0, 0, 0, 2}};
  o.thrust = thrust;
  WideCrossCovariance wide;
  // Thrust is inserted before dt on purpose, to show that rows leave in the map's order and not in
  // insertion order.
  wide.state_param_cross[ParamColumn::thrust(1, 2)] = {1, 2, 3, 4, 5, 6};
  wide.state_param_cross[ParamColumn::dt()] = {7, 8, 9, 10, 11, 12};
  wide.param_pair_cross[{ParamColumn::marsden(0), ParamColumn::amrat()}] = 0.5;
  o.wide_cross = wide;
  return o;
}

// Reads the full orbit through numeric offsets instead of member names, so the test states the
// binary interface on its own and does not follow the header if a field moves.
TEST(OrbitToC, EveryFieldAtItsOffset) {
  const Orbit o = full_orbit();
  const auto c = o.to_c();
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  const TarselOrbit* r = &c->record;
  EXPECT_EQ(at<double>(r, 0), 60000.25);
  // The sixth element: 8 + 5 * 8 = 48, the last double before the covariance.
  EXPECT_EQ(at<double>(r, 8 + 5 * 8), 33.0);
  // The last of 36 entries, at 56 + 280 = 336, shows that the whole matrix was copied.
  EXPECT_EQ(at<double>(r, 56 + 35 * 8), 36e-10);
  EXPECT_EQ(at<std::uint8_t>(r, 344), 1);
  EXPECT_EQ(at<std::int32_t>(r, 348), 1);
  EXPECT_EQ(at<std::int32_t>(r, 352), 1);
  // 10 is the NAIF id of the Sun.
  EXPECT_EQ(at<std::int32_t>(r, 356), 10);
  EXPECT_EQ(at<std::uint8_t>(r, 360), 1);
  // At 368 + 136 = 504, the last eight bytes of the embedded state.
  EXPECT_EQ(at<double>(r, 368 + 17 * 8), -18e-14);
  EXPECT_STREQ(at<const char*>(r, 512), "o-1");
  EXPECT_STREQ(at<const char*>(r, 520), "99942");
  const double ng[8] = {1e-9, 2e-10, 3e-11, 0.1111262, 2.808, 2.15, 5.093, 4.6142};
  // Eight consecutive doubles from 528 to 584, so two swapped parameters would fail at their own
  // index.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(at<double>(r, 528 + 8 * k), ng[k]) << k;
  EXPECT_EQ(at<double>(r, 592), 12.5);
  EXPECT_EQ(at<double>(r, 600), 0.25);
  EXPECT_EQ(at<std::uint8_t>(r, 608), 1);
  // The last of the nine doubles: 616 + 64 = 680, just ahead of the photometric system at 688.
  EXPECT_EQ(at<double>(r, 616 + 8 * 8), 9.0);
  EXPECT_EQ(at<std::int32_t>(r, 688), 2);
  EXPECT_EQ(at<double>(r, 696), 19.7);
  EXPECT_EQ(at<double>(r, 704), 0.15);
  EXPECT_EQ(at<double>(r, 712), 0.0);
  // Taken as a byte pointer, so that adding 104, the size of an arc, steps to the next one.
  const auto* arcs = at<const char*>(r, 720);
  ASSERT_NE(arcs, nullptr);
  EXPECT_EQ(at<std::uint64_t>(r, 728), 3u);
  // First arc: ConstantRTN about the Earth.
  EXPECT_EQ(at<double>(arcs, 24), 500.0);
  EXPECT_EQ(at<double>(arcs, 32), 3000.0);
  // The law code selects which steering fields count; this arc uses the two angles and leaves the
  // direction at zero.
  EXPECT_EQ(at<std::int32_t>(arcs, 40), 0);
  EXPECT_EQ(at<double>(arcs, 48), 0.1);
  EXPECT_EQ(at<double>(arcs, 56), -0.2);
  EXPECT_EQ(at<double>(arcs, 64), 0.0);
  EXPECT_EQ(at<double>(arcs, 88), 40.0);
  // 399 is the NAIF id of the Earth itself.
  EXPECT_EQ(at<std::int32_t>(arcs, 96), 399);
  // Second: InertialFixed about (433) Eros without an Isp.
  EXPECT_EQ(bits(at<double>(arcs + 104, 32)), bits(kNaN));
  // The law codes are the engine's own numbers: this second arc has code 2, the third has code 1.
  EXPECT_EQ(at<std::int32_t>(arcs + 104, 40), 2);
  EXPECT_EQ(at<double>(arcs + 104, 48), 0.0);
  // The direction's outer components sit at 64 and 80, a double apart on either side of the zero
  // at 72.
  EXPECT_EQ(at<double>(arcs + 104, 64), 0.6);
  EXPECT_EQ(at<double>(arcs + 104, 80), 0.8);
  // Numbered asteroids are sent as 2000000 plus their number, here 433.
  EXPECT_EQ(at<std::int32_t>(arcs + 104, 96), 2000433);
  // Third: VelocityTangent, no steering data.
  EXPECT_EQ(at<std::int32_t>(arcs + 208, 40), 1);
  EXPECT_EQ(at<double>(arcs + 208, 56), 0.0);
  EXPECT_EQ(at<double>(arcs + 208, 72), 0.0);
  // 4 is the NAIF id of the Mars barycentre, not of the planet.
  EXPECT_EQ(at<std::int32_t>(arcs + 208, 96), 4);
  // Sixteen bytes into the first row is its third component.
  EXPECT_EQ(at<double>(at<const char*>(r, 736), 16), 3e-7);
  EXPECT_EQ(at<std::uint64_t>(r, 744), 1u);
  // The second matrix starts 72 bytes in, and its centre entry is 4 * 8 = 32 bytes further on.
  EXPECT_EQ(at<double>(at<const char*>(r, 752), 72 + 32), 2.0);
  EXPECT_EQ(at<std::uint64_t>(r, 760), 2u);
  EXPECT_EQ(at<std::uint8_t>(r, 768), 1);
  EXPECT_EQ(at<double>(r, 776), 0.01);
  EXPECT_EQ(at<double>(r, 784), 1.3);
  EXPECT_EQ(at<double>(r, 792), 1e-6);
  // The maps' order: DT sorts before thrust.
  const auto* spc = at<const TarselStateParamCross*>(r, 800);
  // An ASSERT, because the rows indexed below must exist before they are read.
  ASSERT_EQ(at<std::uint64_t>(r, 808), 2u);
  EXPECT_EQ(spc[0].column.kind, static_cast<std::uint32_t>(TARSEL_PARAM_KIND_DT));
  EXPECT_EQ(spc[0].values[0], 7.0);
  EXPECT_EQ(spc[1].column.kind, static_cast<std::uint32_t>(TARSEL_PARAM_KIND_THRUST));
  // The two arguments of ParamColumn::thrust(1, 2) arrive as segment and component, in that order.
  EXPECT_EQ(spc[1].column.segment, 1u);
  EXPECT_EQ(spc[1].column.component, 2u);
  const auto* ppc = at<const TarselParamPairCross*>(r, 816);
  ASSERT_EQ(at<std::uint64_t>(r, 824), 1u);
  // The pair keeps its key's order: first becomes a, second becomes b.
  EXPECT_EQ(ppc[0].a.kind, static_cast<std::uint32_t>(TARSEL_PARAM_KIND_MARSDEN));
  EXPECT_EQ(ppc[0].b.kind, static_cast<std::uint32_t>(TARSEL_PARAM_KIND_AMRAT));
  EXPECT_EQ(ppc[0].value, 0.5);
  EXPECT_EQ(at<std::uint8_t>(r, 832), 1);
  // Entry [0][1], one double past the start of the matrix.
  EXPECT_EQ(at<double>(r, 840 + 8), 0.001);
}

// Absence has three spellings in a record: zero with a cleared flag, a null pointer with a zero
// count, and NaN or -1 where zero would be a real value. This test pins down which one each part
// uses.
TEST(OrbitToC, AbsentPartsAreTheirEmptyValues) {
  const auto c = plain_orbit().to_c();
  ASSERT_TRUE(c.ok());
  const TarselOrbit* r = &c->record;
  // Comparing bits is stricter than comparing with 0.0, which would accept a negative zero.
  for (std::size_t k = 0; k < 36; ++k) EXPECT_EQ(bits(at<double>(r, 56 + 8 * k)), 0u);
  EXPECT_EQ(at<std::uint8_t>(r, 344), 0);
  EXPECT_EQ(at<std::uint8_t>(r, 360), 0);
  EXPECT_EQ(at<const char*>(r, 512), nullptr);
  EXPECT_EQ(at<const char*>(r, 520), nullptr);
  EXPECT_EQ(bits(at<double>(r, 592)), bits(kNaN));
  EXPECT_EQ(bits(at<double>(r, 600)), bits(kNaN));
  EXPECT_EQ(at<std::uint8_t>(r, 608), 0);
  EXPECT_EQ(at<std::int32_t>(r, 688), -1);
  EXPECT_TRUE(std::isnan(at<double>(r, 696)));
  // With no photometry only H is NaN; the slopes keep the zeros of the cleared record.
  EXPECT_EQ(bits(at<double>(r, 704)), 0u);
  EXPECT_EQ(bits(at<double>(r, 712)), 0u);
  // Each of these pointers is followed eight bytes later by its count, so one loop covers the five
  // lists: 720 with 728, 736 with 744 and so on.
  for (std::size_t off : {720u, 736u, 752u, 800u, 816u}) {
    EXPECT_EQ(at<const void*>(r, off), nullptr) << off;
    EXPECT_EQ(at<std::uint64_t>(r, off + 8), 0u) << off;
  }
  EXPECT_EQ(at<std::uint8_t>(r, 768), 0);
  EXPECT_EQ(bits(at<double>(r, 776)), 0u);
  EXPECT_EQ(bits(at<double>(r, 784)), 0u);
  EXPECT_TRUE(std::isnan(at<double>(r, 792)));
  EXPECT_EQ(at<std::uint8_t>(r, 832), 0);
}

// Null, not "", for an absent id or one the engine could not read whole: the
// engine then names the orbit by its index, which the module maps back.
TEST(OrbitToC, IdsAreNullWhenAbsentOrHoldingANul) {
  struct Case {
    std::optional<std::string> id;
    const char* expected;
  };
  // The lengths are passed explicitly because a string built from a bare literal would stop at the
  // first NUL. The empty string belongs with the accepted ids: it is present, so it arrives as a
  // pointer to "".
  const Case cases[] = {
      {std::nullopt, nullptr}, {std::string("a\0b", 3), nullptr}, {std::string("\0", 1), nullptr},
      {std::string(""), ""},   {std::string("2004 MN4"), "2004 MN4"},
  };
  for (const Case& c : cases) {
    Orbit o = plain_orbit();
    o.orbit_id = c.id;
    o.object_id = c.id;
    const auto conv = o.to_c();
    ASSERT_TRUE(conv.ok());
    // The same id went into both fields, so each case checks the orbit id and the object id
    // together.
    for (const char* p : {conv->record.orbit_id, conv->record.object_id}) {
      if (c.expected == nullptr) {
        EXPECT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.expected);
      }
    }
  }
}

// Each thrust list has its own pointer and count, so an empty arc list must not keep back the
// corrections.
TEST(OrbitToC, ThrustWithoutArcsSendsItsCorrections) {
  Orbit o = plain_orbit();
  o.thrust = ThrustParams{{}, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}, {}};
  const auto c = o.to_c();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->record.thrust_arcs, nullptr);
  EXPECT_EQ(c->record.n_thrust_arcs, 0u);
  ASSERT_EQ(c->record.n_dv_corrections, 2u);
  // Row 1, column 2 is the sixth double, which comes out right only if the rows are three doubles
  // apart.
  EXPECT_EQ(c->record.dv_corrections[1][2], 6.0);
  EXPECT_EQ(c->record.correction_covariances, nullptr);
}

// A TDB epoch has to pass bit for bit, and a UTC one has to match what to_mjd_tdb gives for the
// same input, so the conversion adds no rounding of its own.
TEST(OrbitToC, EpochsReachTheEngineInTdb) {
  Orbit o = plain_orbit();
  o.state.epoch = Epoch{60000.123456789, TimeScale::Tdb};
  auto c = o.to_c();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(bits(c->record.state.epoch_mjd_tdb), bits(60000.123456789));
  o.state.epoch = Epoch{60000.123456789, TimeScale::Utc};
  c = o.to_c();
  ASSERT_TRUE(c.ok());
  const auto tdb = to_mjd_tdb(TimeScale::Utc, 60000.123456789);
  ASSERT_TRUE(tdb.ok());
  // The expected offset below is 37 s of leap seconds (TAI-UTC) plus 32.184 s (TT-TAI), which
  // makes 69.184 s.
  EXPECT_EQ(bits(c->record.state.epoch_mjd_tdb), bits(tdb.value()));
  // 69.184 s of TT-UTC in 2023 plus the TDB-TT term, under 2 ms.
  EXPECT_NEAR((tdb.value() - 60000.123456789) * 86400.0, 69.184, 2e-3);
  // The time exports' own error, unchanged.
  o.state.epoch = Epoch{kNaN, TimeScale::Utc};
  c = o.to_c();
  // The expected error comes from calling the conversion directly, so the test does not depend on
  // how that error is worded.
  const auto refused = to_mjd_tdb(TimeScale::Utc, kNaN);
  ASSERT_FALSE(refused.ok());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, refused.error().message);
  EXPECT_EQ(c.error().code, refused.error().code);
}

// Compares whole messages, since the text is what tells a user which entry to repair. The two
// helpers below supply the fixed wording, and each case adds only the indices, names and values.
TEST(OrbitToC, PhotometryChecks) {
  const std::string en = "\xE2\x80\x93";
  // The value arrives as text because the message prints it in plain form, such as NaN or -inf.
  const auto finite = [&](const char* ij, const std::string& names, const char* value) {
    return std::string("photometric covariance entry ") + ij + " (" + names + ") is " + value +
           ", not a finite number. A non-finite entry contracts to a NaN \xCF\x83_V, which reads downstream as "
           "'no photometric uncertainty was supplied' \xE2\x80\x94 supply the real variance, or leave the "
           "covariance absent.";
  };
  const auto asym = [&](const std::string& head) {
    return "photometric covariance is not symmetric: " + head +
           ". It is a covariance over (H, slope1, slope2), and the orbit file formats store only its lower "
           "triangle, so an asymmetric matrix cannot round-trip \xE2\x80\x94 mirror the term you meant onto both "
           "sides.";
  };
  const std::string zero_h =
      "photometry was attached with h_mag = 0.0, which the C ABI reads as 'no absolute magnitude supplied' (it "
      "is the memset(0) value). No solar-system minor body has H = 0 \xE2\x80\x94 supply the real absolute "
      "magnitude, or attach no photometry at all.";
  using M = std::array<double, 9>;
  // The identity matrix passes both covariance checks, so a case that uses it can fail only on H.
  const M ok{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double inf = std::numeric_limits<double>::infinity();
  // An absent h means that no photometry is attached at all, which differs from an H of zero.
  struct Case {
    const char* what;
    std::optional<M> cov;
    std::optional<double> h;
    std::string error;  // empty: accepted
  };
  // The first case breaks both rules, with 1 against 2 at (0,1) and a NaN at [1][2]; only the NaN
  // may be reported. The 1e-300 case shows that the tolerance has no floor, and its printed form
  // has 299 zeros after the point before the 1.
  const Case cases[] = {
      {"finiteness runs before symmetry", M{1, 1, 0, 2, 1, kNaN, 0, 0, 1}, 10.0,
       finite("[1][2]", "slope1" + en + "slope2", "NaN")},
      {"an infinity", M{1, 0, 0, 0, 1, 0, -inf, 0, 1}, 10.0, finite("[2][0]", "slope2" + en + "H", "-inf")},
      {"within 1e-12 relative", M{1, 1.0, 0, 1.0 + 1e-13, 1, 0, 0, 0, 1}, 10.0, ""},
      {"beyond it", M{1, 1.0, 0, 1.0001, 1, 0, 0, 0, 1}, 10.0,
       asym("[0][1] = 1 (H" + en + "slope1) but [1][0] = 1.0001")},
      {"the (1,2) pair", M{1, 0, 0, 0, 1, 0.25, 0, -0.5, 1}, 10.0,
       asym("[1][2] = 0.25 (slope1" + en + "slope2) but [2][1] = -0.5")},
      {"zeros of both signs", M{1, 0.0, 0, -0.0, 1, 0, 0, 0, 1}, 10.0, ""},
      {"covariance without photometry is still tested", M{1, 0, 1e-300, 0, 1, 0, 0, 0, 1}, std::nullopt,
       asym("[0][2] = 0." + std::string(299, '0') + "1 (H" + en + "slope2) but [2][0] = 0")},
      {"H of zero", ok, 0.0, zero_h},
      {"H of minus zero", std::nullopt, -0.0, zero_h},
      {"H of NaN is the engine's business", std::nullopt, kNaN, ""},
  };
  for (const Case& c : cases) {
    Orbit o = plain_orbit();
    o.phot_covariance = c.cov;
    if (c.h) o.photometry = Photometry{*c.h, 0.15, 0.0, PhotometricSystem::HG};
    const auto conv = o.to_c();
    if (c.error.empty()) {
      // Google Test evaluates the streamed text only when the assertion fails, so error() is not
      // called on a good result.
      ASSERT_TRUE(conv.ok()) << c.what << ": " << conv.error().message;
      // The flag follows the covariance alone; it does not need photometry to be attached.
      EXPECT_EQ(conv->record.has_phot_covariance, c.cov ? 1 : 0) << c.what;
    } else {
      ASSERT_FALSE(conv.ok()) << c.what;
      EXPECT_EQ(conv.error().message, c.error) << c.what;
      // Errors raised on this side of the interface carry the code -1.
      EXPECT_EQ(conv.error().code, -1);
    }
  }
}

// Orbits 2 and 3 are both bad, with different errors, so the message shows which one was met
// first.
TEST(OrbitToC, ListStopsAtTheFirstFailure) {
  std::vector<Orbit> orbits(4, plain_orbit());
  orbits[2].photometry = Photometry{0.0, 0.15, 0.0, PhotometricSystem::HG};
  // Only the first entry is NaN; aggregate initialisation fills the other eight with zeros.
  orbits[3].phot_covariance = std::array<double, 9>{kNaN};
  const auto list = Orbit::list_to_c(orbits);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().message.starts_with("photometry was attached")) << list.error().message;

  std::vector<OrbitStorage> storage;
  std::optional<CallError> error;
  // Drives the walk by hand on the same list to see the state that list_to_c hides when it fails.
  OrbitsToC walk(orbits, storage, error);
  int yielded = 0;
  while (walk.next()) ++yielded;
  // Orbits 0 and 1 convert before orbit 2 fails, and each of them left one storage entry behind.
  EXPECT_EQ(yielded, 2);
  EXPECT_EQ(storage.size(), 2u);
  ASSERT_TRUE(error.has_value());
  // Orbit 3 has not been visited yet, but a failed walk stays finished.
  EXPECT_FALSE(walk.next().has_value());

  // Dropping the two bad orbits leaves a list that has to convert completely.
  orbits.resize(2);
  const auto good = Orbit::list_to_c(orbits);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->records.size(), 2u);
}

// A converted orbit's pointers stay valid when the value moves.
TEST(OrbitToC, RecordsSurviveMoves) {
  // Several orbits, so their storage sits in a list that is itself handed over by the move.
  std::vector<Orbit> orbits(9, full_orbit());
  auto list = Orbit::list_to_c(orbits);
  ASSERT_TRUE(list.ok());
  ConvertedOrbits moved = std::move(list.value());
  for (const TarselOrbit& r : moved.records) {
    // Each check follows a pointer into a different storage buffer: the id, the arcs and the cross
    // terms. Row 1 is the thrust column, as dt sorts first, and its sixth value is 6.
    EXPECT_STREQ(r.orbit_id, "o-1");
    EXPECT_EQ(r.thrust_arcs[2].sharpness, 1.0);
    EXPECT_EQ(r.state_param_cross[1].values[5], 6.0);
  }
}

// Compares an orbit that was sent, a, with the one read back, b. The sides are not
// interchangeable: b must be in TDB, so a has to start in TDB for the epochs to match bit for bit.
// Thrust and the non-gravitational covariance are left out, and a1 and ng_k stand for the eight
// force values.
void expect_same_orbit(const Orbit& a, const Orbit& b, const std::string& what) {
  EXPECT_EQ(bits(a.state.epoch.mjd), bits(b.state.epoch.mjd)) << what;
  EXPECT_EQ(b.state.epoch.scale, TimeScale::Tdb) << what;
  EXPECT_EQ(a.state.elements, b.state.elements) << what;
  EXPECT_EQ(a.state.representation.value, b.state.representation.value) << what;
  EXPECT_EQ(a.state.frame.value, b.state.frame.value) << what;
  EXPECT_EQ(a.state.origin, b.state.origin) << what;
  EXPECT_EQ(a.state.covariance, b.state.covariance) << what;
  EXPECT_EQ(a.state.non_grav_cross, b.state.non_grav_cross) << what;
  EXPECT_EQ(a.non_grav.a1, b.non_grav.a1) << what;
  EXPECT_EQ(a.non_grav.ng_k, b.non_grav.ng_k) << what;
  EXPECT_EQ(a.non_grav.non_grav_dt, b.non_grav.non_grav_dt) << what;
  EXPECT_EQ(a.non_grav.non_grav_dt_variance, b.non_grav.non_grav_dt_variance) << what;
  EXPECT_EQ(a.srp.has_value(), b.srp.has_value()) << what;
  // The presence check above has already recorded a mismatch; this guard only keeps an empty
  // optional from being dereferenced.
  if (a.srp && b.srp) {
    EXPECT_EQ(a.srp->srp_amrat, b.srp->srp_amrat) << what;
    EXPECT_EQ(a.srp->srp_cr, b.srp->srp_cr) << what;
    EXPECT_EQ(a.srp->srp_amrat_variance, b.srp->srp_amrat_variance) << what;
  }
  EXPECT_EQ(a.photometry.has_value(), b.photometry.has_value()) << what;
  if (a.photometry && b.photometry) {
    EXPECT_EQ(a.photometry->h, b.photometry->h) << what;
    EXPECT_EQ(a.photometry->slope1, b.photometry->slope1) << what;
    EXPECT_EQ(a.photometry->system, b.photometry->system) << what;
  }
  EXPECT_EQ(a.phot_covariance, b.phot_covariance) << what;
  EXPECT_EQ(a.orbit_id, b.orbit_id) << what;
  EXPECT_EQ(a.object_id, b.object_id) << what;
  // Also covers the orbit without cross terms, which has to come back equal to its empty original.
  EXPECT_EQ(a.wide_cross, b.wide_cross) << what;
}

// Sends three different orbits out and reads them back through a batch assembled by hand. The
// batch's id lists deliberately differ from the ids inside the records, so the test shows that the
// two sets are read independently.
TEST(OrbitsBatch, RoundTripThroughRecords) {
  std::vector<Orbit> orbits = {full_orbit(), plain_orbit(), full_orbit()};
  // The middle orbit brings an asteroid origin and another representation, while the last one
  // loses some optional parts, so absence makes the round trip too.
  orbits[1].state.origin = Body::asteroid(433);
  orbits[1].state.representation = Representation{Representation::Cometary};
  orbits[2].photometry.reset();
  orbits[2].srp->srp_amrat_variance.reset();
  orbits[2].object_id.reset();
  // The reader keeps neither of these parts.
  for (Orbit& o : orbits) {
    o.thrust.reset();
    o.non_grav.covariance.reset();
  }
  auto converted = Orbit::list_to_c(orbits);
  ASSERT_TRUE(converted.ok());
  // The cases are an ordinary id, an empty one and one with a byte that is not valid UTF-8. They
  // are writable buffers because the batch's lists hold char pointers.
  std::vector<char> id0{'x', '\0'}, obj0{'\0'}, id2{'z', '\xff', '\0'};
  std::vector<char*> orbit_ids{id0.data(), nullptr, id2.data()};
  std::vector<char*> object_ids{obj0.data(), nullptr, nullptr};
  // The batch only borrows the records, so converted has to stay alive while it is read.
  TarselOrbitBatch batch{converted->records.data(), orbit_ids.data(), object_ids.data(), 3};
  const auto back = OrbitsBatch::to_orbits(batch);
  ASSERT_TRUE(back.ok()) << back.error().fmt();
  ASSERT_EQ(back->orbits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) expect_same_orbit(orbits[i], back->orbits[i], std::to_string(i));
  // A null entry becomes an empty orbit id, and the stray 0xFF byte becomes U+FFFD, which is EF BF
  // BD in UTF-8.
  EXPECT_EQ(back->orbit_ids, (std::vector<std::string>{"x", "", "z\xEF\xBF\xBD"}));
  // Object ids distinguish the empty string from null, which orbit ids cannot.
  EXPECT_EQ(back->object_ids, (std::vector<std::optional<std::string>>{"", std::nullopt, std::nullopt}));
  // A missing list counts as a null entry for each row and is not an error.
  batch.object_ids = nullptr;
  const auto no_objects = OrbitsBatch::to_orbits(batch);
  ASSERT_TRUE(no_objects.ok());
  EXPECT_EQ(no_objects->object_ids, (std::vector<std::optional<std::string>>(3)));
  // A null array is a valid empty batch when the count is zero, and is refused only when rows were
  // promised, as in the call after it.
  const auto empty = OrbitsBatch::to_orbits(TarselOrbitBatch{nullptr, nullptr, nullptr, 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->orbits.empty());
  const auto lost = OrbitsBatch::to_orbits(TarselOrbitBatch{nullptr, nullptr, nullptr, 2});
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "C ABI returned a null orbits array with count 2");
}

// Edits one field of a good record at a time to produce rows that to_c would not write. Odd values
// in optional parts are dropped and the row is accepted; unknown codes refuse it.
TEST(OrbitsBatch, FabricatedRows) {
  const auto base = plain_orbit().to_c();
  ASSERT_TRUE(base.ok());
  // Works on a copy, so an edit does not carry over into the next case.
  const auto row_with = [&](auto edit) {
    TarselOrbit r = base->record;
    edit(r);
    return r;
  };
  char empty[] = "";
  struct Case {
    const char* what;
    TarselOrbit row;
    std::string error;
  };
  // An empty error means the row is accepted. The two refused asteroid numbers lie on either side
  // of the accepted 2000433, and the last case has two bad codes to show that representation is
  // tested first.
  const Case cases[] = {
      {"photometric system 7", row_with([](TarselOrbit& r) { r.phot_system = 7; }), ""},
      {"zero dt variance", row_with([](TarselOrbit& r) { r.non_grav_dt_variance = 0.0; }), ""},
      {"negative dt variance", row_with([](TarselOrbit& r) { r.non_grav_dt_variance = -1.0; }), ""},
      {"infinite dt", row_with([](TarselOrbit& r) { r.non_grav_dt = std::numeric_limits<double>::infinity(); }),
       ""},
      {"SRP with a NaN variance", row_with([](TarselOrbit& r) { r.has_srp = 1, r.srp_amrat = 0.02; }), ""},
      {"empty ids in the row", row_with([&](TarselOrbit& r) { r.orbit_id = empty, r.object_id = empty; }), ""},
      {"asteroid origin", row_with([](TarselOrbit& r) { r.state.origin = 2000433; }), ""},
      {"origin 3000000", row_with([](TarselOrbit& r) { r.state.origin = 3000000; }),
       "C ABI returned unknown NAIF id for origin: 3000000"},
      {"origin 2000000", row_with([](TarselOrbit& r) { r.state.origin = 2000000; }),
       "C ABI returned unknown NAIF id for origin: 2000000"},
      {"frame 3", row_with([](TarselOrbit& r) { r.state.frame = 3; }), "unknown frame code: 3"},
      {"representation 4", row_with([](TarselOrbit& r) { r.state.representation = 4; }),
       "unknown representation code: 4"},
      {"representation before frame", row_with([](TarselOrbit& r) { r.state.representation = -1, r.state.frame = 9; }),
       "unknown representation code: -1"},
  };
  for (const Case& c : cases) {
    // The id list is present but its only entry is null, which is why each accepted row is
    // expected to have an empty orbit id.
    char* id = nullptr;
    // The const_cast only satisfies the batch's pointer type; to_orbits reads the row through a
    // const reference.
    TarselOrbitBatch batch{const_cast<TarselOrbit*>(&c.row), &id, nullptr, 1};
    const auto out = OrbitsBatch::to_orbits(batch);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().message, c.error) << c.what;
      EXPECT_EQ(out.error().code, -1);
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().message;
    const Orbit& o = out->orbits[0];
    // These checks hold for each accepted row, because the base orbit has none of these parts and
    // the edits add only values that are to be ignored.
    EXPECT_FALSE(o.photometry.has_value()) << c.what;
    EXPECT_FALSE(o.non_grav.non_grav_dt_variance.has_value()) << c.what;
    EXPECT_FALSE(o.orbit_id.has_value()) << c.what;
    EXPECT_FALSE(o.object_id.has_value()) << c.what;
    EXPECT_EQ(out->orbit_ids[0], "") << c.what;
    if (c.row.non_grav_dt == std::numeric_limits<double>::infinity()) {
      EXPECT_FALSE(o.non_grav.non_grav_dt);
    }
    // The NaN variance is the one plain_orbit's record already carries for its missing SRP; the
    // edit switches on only the flag and one value.
    if (c.row.has_srp != 0) {
      ASSERT_TRUE(o.srp.has_value());
      EXPECT_EQ(o.srp->srp_amrat, 0.02);
      EXPECT_FALSE(o.srp->srp_amrat_variance.has_value());
    }
    if (c.row.state.origin == 2000433) {
      EXPECT_EQ(o.state.origin, Body::asteroid(433));
    }
  }
}

// Negative zero counts as an H of zero, so the middle orbit refuses the whole input.
TEST(OrbitsWriterInput, FirstRefusedOrbitIsTheResult) {
  std::vector<Orbit> orbits(3, plain_orbit());
  orbits[1].photometry = Photometry{-0.0, 0.15, 0.0, PhotometricSystem::HG};
  // make() compares only the lengths, so the bad orbit is not noticed until the conversion.
  auto batch = OrbitBatch::make(orbits, {"a", "b", "c"}, {std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(batch.ok());
  const auto input = OrbitsWriterInput::from_orbits(*batch);
  ASSERT_FALSE(input.ok());
  EXPECT_TRUE(input.error().message.starts_with("photometry was attached with h_mag = 0.0")) << input.error().message;
}

// Three orbits and three orbit ids with two object ids: one list that differs is enough for a
// refusal.
TEST(OrbitBatch, ListsMustHaveOneLength) {
  const auto bad = OrbitBatch::make(std::vector<Orbit>(3), {"a", "b", "c"}, {std::nullopt, "y"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "orbits, orbit_ids, and object_ids must have the same length");
  const auto good = OrbitBatch::make(std::vector<Orbit>(2), {"a", "b"}, {std::nullopt, "y"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->object_ids[1], "y");
}

// Five elliptical orbits about the Sun, each with a diagonal covariance. The values change with
// the index, so swapped rows would not compare equal.
std::vector<StateRecord> transform_states() {
  std::vector<StateRecord> states;
  for (int i = 0; i < 5; ++i) {
    StateRecord s;
    // Elements 1 and 3 are in UTC and the others in TDB, so one batch covers both the converted
    // and the unchanged epochs.
    s.epoch = Epoch{52000.0 + 3.5 * i, i % 2 == 0 ? TimeScale::Tdb : TimeScale::Utc};
    s.elements = {1.0 + 0.3 * i, 0.1 + 0.05 * i, 3.0 * i, 40.0 + i, 100.0 - 7.0 * i, 15.0 * i};
    s.representation = Representation{Representation::Keplerian};
    s.frame = Frame{Frame::EclipticJ2000};
    s.origin = Body(Body::Kind::Sun);
    s.covariance.emplace();
    // In a row-major 6 by 6 matrix the diagonal lies at 0, 7, 14 and so on up to 35.
    for (std::size_t k = 0; k < 6; ++k) (*s.covariance)[7 * k] = 1e-8 * static_cast<double>(k + 1 + i);
    states.push_back(s);
  }
  return states;
}

// Compares the wrapped call with the bare one at two points: the input rows byte for byte, and
// then the transformed results. A failure therefore shows whether filling or reading the rows went
// wrong.
TEST(Transform, RowsAreTheExportCalledDirectly) {
  TarselContext* context = testing::wrapper_fixture_context();
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  const std::vector<StateRecord> states = transform_states();
  const auto input = TransformInput::from_batch(states);
  ASSERT_TRUE(input.ok()) << input.error().fmt();
  std::vector<TarselState> via(states.size());
  // The three zeros together select the target, which the checks at the end expect to be
  // Cartesian, ICRF and the solar system barycentre.
  ASSERT_EQ(tarsel_transform_coordinates(context, input->data(), input->size(), 0, 0, 0, via.data()), 0)
      << tarsel_last_error();
  const auto out = TransformOutput::to_states(via);
  ASSERT_TRUE(out.ok()) << out.error().fmt();

  // The same rows built by hand, with the UTC epochs through the two time
  // exports.
  std::vector<TarselState> by_hand(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    TarselState& r = by_hand[i];
    // The rows are compared with memcmp below, so the padding has to be zero here just as it is in
    // the converted rows.
    std::memset(&r, 0, sizeof r);
    double epoch = states[i].epoch.mjd;
    if (states[i].epoch.scale == TimeScale::Utc) {
      // Goes by way of ISO text, so the expected epoch does not come from the function under test.
      char iso[64] = {};
      ASSERT_EQ(tarsel_mjd_to_iso(0, iso, sizeof iso, epoch), 0);
      ASSERT_EQ(tarsel_iso_to_mjd(iso, 1, &epoch), 0);
    }
    r.epoch_mjd_tdb = epoch;
    for (std::size_t k = 0; k < 6; ++k) r.elements[k] = states[i].elements[k];
    for (std::size_t k = 0; k < 36; ++k) r.covariance[k] = (*states[i].covariance)[k];
    r.has_covariance = 1;
    r.representation = 1;
    r.frame = 1;
    r.origin = 10;
    // Covers all 512 bytes, including the cross terms and flags that neither side set.
    EXPECT_EQ(std::memcmp(&r, &(*input)[i], sizeof r), 0) << i;
  }
  std::vector<TarselState> direct(states.size());
  ASSERT_EQ(tarsel_transform_coordinates(context, by_hand.data(), by_hand.size(), 0, 0, 0, direct.data()), 0);
  for (std::size_t i = 0; i < states.size(); ++i) {
    const StateRecord& s = (*out)[i];
    // Exact bits can be expected because both calls were given identical rows.
    EXPECT_EQ(bits(s.epoch.mjd), bits(direct[i].epoch_mjd_tdb));
    EXPECT_EQ(s.epoch.scale, TimeScale::Tdb);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(bits(s.elements[k]), bits(direct[i].elements[k])) << i;
    ASSERT_TRUE(s.covariance.has_value());
    EXPECT_EQ(std::memcmp(s.covariance->data(), direct[i].covariance, sizeof direct[i].covariance), 0) << i;
    EXPECT_EQ(s.representation.value, Representation::Cartesian);
    EXPECT_EQ(s.frame.value, Frame::Icrf);
    EXPECT_EQ(s.origin, Body(Body::Kind::SolarSystemBarycenter));
    // The input had no cross terms, so the flag has to come back cleared.
    EXPECT_FALSE(s.non_grav_cross.has_value());
  }
}

// Rows 1 and 2 are both bad, but only the first is named. The message carries the inner error's
// text with its code.
TEST(Transform, FailuresNameTheBatchElement) {
  std::vector<TarselState> rows(3);
  for (TarselState& r : rows) {
    std::memset(&r, 0, sizeof r);
    // Zero is already an accepted code for representation and frame, so a cleared row with this
    // origin is valid until a test edits it.
    r.origin = 10;
  }
  rows[1].frame = 3;
  rows[2].origin = 12345;
  const auto out = TransformOutput::to_states(rows);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "batch element 1: unknown frame code: 3 (code -1)");
  EXPECT_EQ(out.error().code, -1);

  // An epoch the time exports refuse.
  std::vector<StateRecord> states = transform_states();
  states[3].epoch = Epoch{kNaN, TimeScale::Utc};
  const auto in = TransformInput::from_batch(states);
  ASSERT_FALSE(in.ok());
  // Only the prefix is compared, as the rest of the text belongs to the time conversion.
  EXPECT_TRUE(in.error().message.starts_with("batch element 3: ")) << in.error().message;
  // The wrapping error is a new local one, so it has code -1 and lists no missing files whatever
  // the inner error was.
  EXPECT_EQ(in.error().code, -1);
  EXPECT_TRUE(in.error().missing_files.empty());
}

// The in-place forms write and refuse exactly what the owned-state walks do,
// so a caller filling from columns gets the same rows and messages.
TEST(Transform, InPlaceRowsAreTheWalksRows) {
  std::vector<StateRecord> states = transform_states();
  // fill_row expects an epoch that is already TDB, so the states are relabelled to make the walk
  // leave their numbers alone as well.
  for (StateRecord& s : states) s.epoch.scale = TimeScale::Tdb;
  // One state loses its covariance, one gets an asteroid origin and one another representation, so
  // the comparison covers both covariance branches and more than one code.
  states[1].covariance.reset();
  states[2].origin = Body::asteroid(433);
  states[3].representation = Representation{Representation::Cometary};
  const auto walked = TransformInput::from_batch(states);
  ASSERT_TRUE(walked.ok()) << walked.error().fmt();
  for (std::size_t i = 0; i < states.size(); ++i) {
    const StateRecord& s = states[i];
    TarselState row;
    std::memset(&row, 0xAB, sizeof row);  // every byte must be written, padding included
    TransformInput::fill_row(row, s.epoch.mjd, s.elements, s.covariance ? &*s.covariance : nullptr,
                             s.representation, s.frame, s.origin);
    // A field or padding byte that fill_row left alone would still hold 0xAB and fail here.
    EXPECT_EQ(std::memcmp(&row, &(*walked)[i], sizeof row), 0) << i;
  }

  struct Case {
    std::int32_t representation, frame, origin;
    const char* message;  // empty: accepted
  };
  // The second case uses the highest accepted codes, 3 for representation and 2 for frame; the
  // refused ones lie just outside the range.
  const Case cases[] = {
      {0, 0, 10, ""},
      {3, 2, 2000433, ""},
      {4, 0, 10, "batch element 7: unknown representation code: 4 (code -1)"},
      {-1, 0, 10, "batch element 7: unknown representation code: -1 (code -1)"},
      {0, 3, 10, "batch element 7: unknown frame code: 3 (code -1)"},
      {0, 0, 12345, "batch element 7: C ABI returned unknown NAIF id for origin: 12345 (code -1)"},
  };
  for (const Case& c : cases) {
    // Only the last of eight rows is edited, so the walk has to pass seven good rows and still
    // report index 7, the index given to check_row by hand.
    std::vector<TarselState> rows(8);
    for (TarselState& r : rows) {
      std::memset(&r, 0, sizeof r);
      r.origin = 10;
    }
    rows[7].representation = c.representation;
    rows[7].frame = c.frame;
    rows[7].origin = c.origin;
    const auto walk = TransformOutput::to_states(rows);
    const auto in_place = TransformOutput::check_row(rows[7], 7);
    // An untouched row must pass, so a refusal of row 7 comes from its edited code.
    EXPECT_FALSE(TransformOutput::check_row(rows[0], 0).has_value());
    if (*c.message == '\0') {
      EXPECT_TRUE(walk.ok()) << c.origin;
      EXPECT_FALSE(in_place.has_value()) << in_place->fmt();
    } else {
      ASSERT_FALSE(walk.ok());
      ASSERT_TRUE(in_place.has_value());
      EXPECT_EQ(walk.error().message, c.message);
      EXPECT_EQ(in_place->message, c.message);
      // The codes are compared with each other, so the two paths cannot drift apart unnoticed.
      EXPECT_EQ(in_place->code, walk.error().code);
    }
  }
}

// Binary mode keeps line endings as written. A file that cannot be opened reads as an empty
// string, so callers should check for that before comparing two files.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The writer reads the converted rows and ids exactly as records built by
// hand; what comes back from the engine's reader is the batch written.
TEST(OrbitsWriterInput, CsvOfConvertedRowsIsCsvOfHandBuiltRecords) {
  std::vector<Orbit> orbits = {full_orbit(), plain_orbit()};
  // These two parts are dropped so that the rows copied further down hold no pointers into storage
  // that is about to go.
  orbits[0].thrust.reset();
  orbits[0].wide_cross.reset();
  orbits[0].state.representation = Representation{Representation::Cartesian};
  orbits[0].state.elements = {1.0, 0.5, -0.1, -0.004, 0.015, 0.001};
  // One file holds one representation.
  orbits[1].state.representation = Representation{Representation::Cartesian};
  orbits[1].state.frame = Frame{Frame::EclipticJ2000};
  orbits[1].state.elements = {-2.0, 0.25, 0.125, -0.002, -0.011, 0.0005};
  // The second orbit id has a NUL inside and its object id is absent: the writer input has to turn
  // the first into "" and the second into null.
  auto batch = OrbitBatch::make(orbits, {"first", std::string("nul\0id", 6)}, {"obj", std::nullopt});
  ASSERT_TRUE(batch.ok());
  auto input = OrbitsWriterInput::from_orbits(*batch);
  ASSERT_TRUE(input.ok()) << input.error().fmt();
  // The view points into input, which therefore has to live until the file has been written.
  const TarselOrbitBatch converted = input->batch();
  EXPECT_STREQ(converted.orbit_ids[1], "");
  EXPECT_EQ(converted.object_ids[1], nullptr);

  std::vector<TarselOrbit> rows(2);
  for (std::size_t i = 0; i < 2; ++i) {
    auto c = orbits[i].to_c();
    ASSERT_TRUE(c.ok());
    rows[i] = c->record;
    // Each c is destroyed at the end of its pass, so the copied row must not keep pointers into
    // its storage. The other pointers are already null, since thrust and the cross terms were
    // removed above.
    rows[i].orbit_id = nullptr;
    rows[i].object_id = nullptr;
  }
  char first[] = "first", nothing[] = "", obj[] = "obj";
  char* ids[] = {first, nothing};
  char* objects[] = {obj, nullptr};
  const TarselOrbitBatch by_hand{rows.data(), ids, objects, 2};

  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("tarsel_writer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(tarsel_orbits_write_csv((dir / "a.csv").c_str(), &converted), 0) << tarsel_last_error();
  ASSERT_EQ(tarsel_orbits_write_csv((dir / "b.csv").c_str(), &by_hand), 0) << tarsel_last_error();
  const std::string a = file_bytes(dir / "a.csv");
  // Without this check two files that were both missing would compare equal.
  EXPECT_FALSE(a.empty());
  // The hand-built rows have null ids while the converted ones carry "o-1", so equal files also
  // show that the ids written come from the batch's lists.
  EXPECT_EQ(a, file_bytes(dir / "b.csv"));

  TarselOrbitBatch read{};
  ASSERT_EQ(tarsel_orbits_read_csv((dir / "a.csv").c_str(), &read), 0) << tarsel_last_error();
  const auto back = OrbitsBatch::to_orbits(read);
  // The orbits in back are copies, so the engine's batch can be freed before they are looked at.
  // Doing it ahead of the ASSERT releases it even when the conversion failed.
  tarsel_orbits_batch_free(&read);
  ASSERT_TRUE(back.ok()) << back.error().fmt();
  ASSERT_EQ(back->orbits.size(), 2u);
  EXPECT_EQ(back->orbit_ids[0], "first");
  EXPECT_EQ(back->object_ids[0], "obj");
  // Cartesian elements go through the file's shortest decimals unchanged.
  EXPECT_EQ(back->orbits[0].state.elements, orbits[0].state.elements);
  std::filesystem::remove_all(dir);
}

}}  // namespace
}  // namespace tarsel
