// GM lookups, the per-call transform cache, origin offsets and barycentric
// chains, relative body states and the barycentric acceleration of bodies,
// on the DE405 excerpt and the DE440 GM kernel in tests/data/kernels.
#include "trelline/coordinates/origin.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "testsupport/test_data.hpp"
#include "trelline/coordinates/elements.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::de405;
using tarsel::testing::de440_gm;

Origin observatory_f51() { return Origin::observatory("F51").value(); }
Origin asteroid(std::int64_t n) { return Origin::asteroid(n).value(); }

// An epoch inside the excerpt's 1997-2010 span (2006-09-22 06:00 TDB).
constexpr double kMjd = 54000.25;

// State of `t` relative to `c` in km, km/s, straight from the store.
SpkState rs(std::int32_t t, std::int32_t c, double mjd = kMjd) { return de405().relative_state(t, c, mjd).value(); }

void expect_bitwise(const SpkState& a, const SpkState& b) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.x), std::bit_cast<std::uint64_t>(b.x));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.y), std::bit_cast<std::uint64_t>(b.y));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.z), std::bit_cast<std::uint64_t>(b.z));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.vx), std::bit_cast<std::uint64_t>(b.vx));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.vy), std::bit_cast<std::uint64_t>(b.vy));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.vz), std::bit_cast<std::uint64_t>(b.vz));
}

// --- GM lookups ----------------------------------------------------------------------

TEST(GmLookup, PlainOriginsReadTheirNaifIdScaledToAuPerDay) {
  const GmTable& gm = de440_gm();
  const struct {
    Origin origin;
    double km3_s2;  // as written in gm_de440.tpc
  } rows[] = {
      {Origin::sun(), 1.3271244004127942e+11},
      {Origin::earth(), 3.9860043550702266e+05},
      {Origin::moon(), 4.9028001184575496e+03},
      {Origin(Origin::Tag::Mercury), 2.2031868551400003e+04},
      {Origin(Origin::Tag::JupiterBarycenter), 1.2671276409999998e+08},
      {Origin(Origin::Tag::PlutoBarycenter), 9.7550000000000000e+02},
  };
  for (const auto& row : rows) {
    const auto got = gm_for_origin(gm, row.origin);
    ASSERT_TRUE(got.has_value()) << row.origin.display_name();
    EXPECT_EQ(*got, row.km3_s2 * kGmUnitFactor) << row.origin.display_name();
  }
  EXPECT_FALSE(gm_for_origin(gm, observatory_f51()).has_value());
  EXPECT_EQ(gm_for_origin(gm, asteroid(1)), 6.2628888644409933e+01 * kGmUnitFactor);  // BODY2000001_GM
  EXPECT_FALSE(gm_for_origin(gm, asteroid(5)).has_value());  // not among the kernel's asteroids
  EXPECT_FALSE(gm_for_origin(GmTable{}, Origin::sun()).has_value());
}

TEST(GmLookup, BarycentreSumsTheMajorBodies) {
  const GmTable& gm = de440_gm();
  TransformCache cache(gm);
  // The GM kernel values (km^3/s^2) of Sun, Mercury, Venus, Earth, Moon and
  // the Mars to Pluto barycentres; ids 1, 2 and 3 must not be counted.
  const double km3_s2[] = {1.3271244004127942e+11, 2.2031868551400003e+04, 3.2485859200000000e+05,
                           3.9860043550702266e+05, 4.9028001184575496e+03, 4.2828375815756102e+04,
                           1.2671276409999998e+08, 3.7940584841799997e+07, 5.7945563999999985e+06,
                           6.8365271005803989e+06, 9.7550000000000000e+02};
  double expected = 0.0;
  for (double v : km3_s2) expected += v * kGmUnitFactor;
  const auto got = central_gm(cache, Origin::ssb());
  ASSERT_TRUE(got.ok());
  // Summation in another order: a few ulps.
  EXPECT_NEAR(got.value(), expected, 4 * std::ldexp(expected, -52));
  // The planets add about 0.13 % to the Sun: far outside the rounding above.
  EXPECT_GT(got.value() - 1.3271244004127942e+11 * kGmUnitFactor, 1e-3 * expected);
}

TEST(GmLookup, BarycentreWithOnlyTheSunIsTheSun) {
  GmTable only_sun;
  only_sun.values = {{10, 1.3271244004127942e+11}};
  TransformCache cache(only_sun);
  const auto got = central_gm(cache, Origin::ssb());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 1.3271244004127942e+11 * kGmUnitFactor);
}

TEST(GmLookup, MissingParametersNameTheOrigin) {
  GmTable empty;
  TransformCache cache(empty);
  const auto bary = central_gm(cache, Origin::ssb());
  ASSERT_FALSE(bary.ok());
  EXPECT_EQ(bary.error().kind(), CoordinateError::Kind::MissingGravitationalParameter);
  EXPECT_EQ(bary.error().to_string(), "No gravitational parameter found for origin Sun");

  TransformCache full(de440_gm());
  const auto obs = central_gm(full, observatory_f51());
  ASSERT_FALSE(obs.ok());
  EXPECT_EQ(obs.error().kind(), CoordinateError::Kind::MissingGravitationalParameter);
  EXPECT_EQ(obs.error().to_string(), "No gravitational parameter found for origin Observatory([70, 53, 49])");

  const auto ast = central_gm(full, asteroid(5));
  ASSERT_FALSE(ast.ok());
  EXPECT_EQ(ast.error().to_string(), "No gravitational parameter found for origin Asteroid(5)");
  // Failures are not remembered.
  for (const auto& slot : full.gm_slots) EXPECT_FALSE(slot.origin.has_value());
}

TEST(GmCache, FourSlotsOverwrittenInRotation) {
  GmTable table = de440_gm();
  TransformCache cache(table);
  const Origin first[] = {Origin::sun(), Origin::earth(), Origin::moon(), Origin(Origin::Tag::Venus)};
  for (const auto& o : first) ASSERT_TRUE(central_gm(cache, o).ok());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(cache.gm_slots[k].origin, first[k]);
  EXPECT_EQ(cache.gm_next, 0u);

  // A hit answers from the slot, not from the table.
  table.values[399] = 1.0;
  EXPECT_EQ(central_gm(cache, Origin::earth()).value(), 3.9860043550702266e+05 * kGmUnitFactor);
  EXPECT_EQ(cache.gm_next, 0u);

  // A fifth origin overwrites slot 0 (the Sun).
  ASSERT_TRUE(central_gm(cache, Origin(Origin::Tag::MarsBarycenter)).ok());
  EXPECT_EQ(cache.gm_slots[0].origin, Origin(Origin::Tag::MarsBarycenter));
  EXPECT_EQ(cache.gm_next, 1u);

  // The Sun is recomputed from the (changed) table and lands in slot 1,
  // evicting Earth; Earth then reads the changed table too.
  table.values[10] = 2.0;
  EXPECT_EQ(central_gm(cache, Origin::sun()).value(), 2.0 * kGmUnitFactor);
  EXPECT_EQ(cache.gm_slots[1].origin, Origin::sun());
  EXPECT_EQ(cache.gm_next, 2u);
  EXPECT_EQ(central_gm(cache, Origin::earth()).value(), 1.0 * kGmUnitFactor);
  EXPECT_EQ(cache.gm_slots[2].origin, Origin::earth());
}

// --- origin offsets -------------------------------------------------------------------

TEST(OriginOffset, EqualOriginsAreZero) {
  // The two chains give the same state, so the offset is exactly zero; there
  // is no shortcut, so without a store even an origin against itself is
  // refused like any other miss.
  TransformCache with_store(de440_gm(), &de405());
  const auto a = origin_offset_cached(with_store, Origin::earth(), Origin::earth(), kMjd);
  ASSERT_TRUE(a.ok());
  for (double v : a.value()) EXPECT_EQ(v, 0.0);
  TransformCache without_store(de440_gm());
  const auto b = origin_offset_cached(without_store, Origin::moon(), Origin::moon(), kMjd);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(), "Origin translation Moon → Moon requires SPK data but none was provided");
}

TEST(OriginOffset, EarthFromSunMatchesJplephem) {
  TransformCache cache(de440_gm(), &de405());
  const auto got = origin_offset_cached(cache, Origin::earth(), Origin::sun(), kMjd);
  ASSERT_TRUE(got.ok());
  // python3-jplephem on de405s_littleendian.bsp at tdb = 2451545.0,
  // tdb2 = 54000.25 - 51544.5: [0,3] + [3,399] - [0,10], velocities / 86400.
  const double km[6] = {150144596.33742544,   -2377482.8141900594, -1030914.2055812025,
                        0.029574547453180347, 27.23443809958396,   11.808262271971607};
  // Both readers sum the same Chebyshev records: 1e-5 km and 1e-9 km/s
  // cover a few ulps of 1.5e8 km per term and the differing summation order.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.value()[k] * kAuKm, km[k], 1e-5) << k;
  for (int k = 3; k < 6; ++k) EXPECT_NEAR(got.value()[k] * kAuKm / kSecondsPerDay, km[k], 1e-9) << k;
}

TEST(OriginOffset, EpochsDifferingInTheLastBitAreTwoKeys) {
  TransformCache cache(de440_gm(), &de405());
  const double t0 = kMjd, t1 = std::nextafter(kMjd, 1e9);
  ASSERT_TRUE(origin_offset_cached(cache, Origin::sun(), Origin::earth(), t0).ok());
  ASSERT_TRUE(origin_offset_cached(cache, Origin::sun(), Origin::earth(), t1).ok());
  EXPECT_EQ(cache.offset_next, 2u);
  EXPECT_EQ(cache.offset_slots[1].mjd_tdb, t1);

  // Hits need no store; a miss without one names the translation.
  const State6 remembered = cache.offset_slots[0].state;
  cache.spk = nullptr;
  const auto hit = origin_offset_cached(cache, Origin::sun(), Origin::earth(), t0);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit.value(), remembered);
  const auto miss = origin_offset_cached(cache, Origin::sun(), Origin::earth(), kMjd + 1.0);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().kind(), CoordinateError::Kind::MissingSPK);
  EXPECT_EQ(miss.error().to_string(), "Origin translation Sun → Earth requires SPK data but none was provided");
  // The direction is part of the key.
  const auto reversed = origin_offset_cached(cache, Origin::earth(), Origin::sun(), t0);
  ASSERT_FALSE(reversed.ok());
  EXPECT_EQ(reversed.error().to_string(), "Origin translation Earth → Sun requires SPK data but none was provided");
}

TEST(OriginOffset, FifthKeyOverwritesSlotZero) {
  TransformCache cache(de440_gm(), &de405());
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(origin_offset_cached(cache, Origin::moon(), Origin::sun(), kMjd + k).ok());
  EXPECT_EQ(cache.offset_slots[0].mjd_tdb, kMjd + 4);
  EXPECT_EQ(cache.offset_slots[1].mjd_tdb, kMjd + 1);
  EXPECT_EQ(cache.offset_next, 1u);
}

TEST(OriginOffset, LookupFailuresAreTranslationErrors) {
  TransformCache cache(de440_gm(), &de405());
  const auto a = origin_offset_cached(cache, asteroid(1), Origin::sun(), kMjd);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), CoordinateError::Kind::Translation);
  EXPECT_EQ(a.error().to_string(), "Translation error: SPK missing segment for target=2000001, center=10");
  const auto b = origin_offset_cached(cache, Origin::sun(), asteroid(7), kMjd);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(), "Translation error: SPK missing segment for target=2000007, center=10");
}

// --- barycentric chains --------------------------------------------------------------

SpkState chain(std::initializer_list<std::pair<std::int32_t, std::int32_t>> pairs) {
  SpkState s;
  for (const auto& [t, c] : pairs) s += rs(t, c);
  return s;
}

TEST(OriginChain, EachOriginSumsItsFixedPairs) {
  const struct {
    Origin origin;
    SpkState expected;
  } rows[] = {
      {Origin::sun(), chain({{10, 0}})},
      {Origin::earth(), chain({{399, 3}, {3, 0}})},
      {Origin::moon(), chain({{301, 3}, {3, 0}})},
      {Origin(Origin::Tag::Mercury), chain({{199, 1}, {1, 0}})},
      {Origin(Origin::Tag::Venus), chain({{299, 2}, {2, 0}})},
      {Origin(Origin::Tag::MarsBarycenter), chain({{4, 0}})},
      {Origin(Origin::Tag::SaturnBarycenter), chain({{6, 0}})},
      {Origin(Origin::Tag::PlutoBarycenter), chain({{9, 0}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin.display_name());
    const auto got = ssb_state_of_origin(row.origin, de405(), kMjd);
    ASSERT_TRUE(got.ok());
    expect_bitwise(got.value(), row.expected);
  }
}

TEST(OriginChain, ObservatoryIsTheGeocentreAndBarycentreNeedsNoStore) {
  const auto obs = ssb_state_of_origin(observatory_f51(), de405(), kMjd);
  const auto geo = ssb_state_of_origin(Origin::earth(), de405(), kMjd);
  ASSERT_TRUE(obs.ok() && geo.ok());
  expect_bitwise(obs.value(), geo.value());

  const SPKSet empty;
  const auto ssb = ssb_state_of_origin(Origin::ssb(), empty, kMjd);
  ASSERT_TRUE(ssb.ok());
  expect_bitwise(ssb.value(), SpkState{});
}

TEST(OriginChain, BarycentricStatesMatchJplephem) {
  // python3-jplephem on de405s_littleendian.bsp at MJD TDB 54000.25:
  // Moon = [0,3] + [3,301]; Mercury = [0,1] + [1,199]; km and km/s.
  const struct {
    Origin origin;
    double km[6];
  } rows[] = {
      {Origin::moon(),
       {150167716.6764009, -1842790.9780692095, -817927.1335923811, -0.038866928654373675, 26.39169914284972,
        11.345332349605647}},
      {Origin(Origin::Tag::Mercury),
       {-40462541.850230515, -49347771.39924215, -22189388.482433215, 29.135615800475083, -22.734470875013287,
        -15.166840056875156}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.origin.display_name());
    const auto got = ssb_state_of_origin(row.origin, de405(), kMjd);
    ASSERT_TRUE(got.ok());
    const SpkState& s = got.value();
    // Same data, independent readers: a few ulps of 1.5e8 km (3e-8 km) and
    // of 30 km/s; the bounds sit well above that and far below any wrong
    // record or wrong pair.
    EXPECT_NEAR(s.x, row.km[0], 1e-5);
    EXPECT_NEAR(s.y, row.km[1], 1e-5);
    EXPECT_NEAR(s.z, row.km[2], 1e-5);
    EXPECT_NEAR(s.vx, row.km[3], 1e-9);
    EXPECT_NEAR(s.vy, row.km[4], 1e-9);
    EXPECT_NEAR(s.vz, row.km[5], 1e-9);
  }
}

TEST(OriginChain, MissingPairAndUncoveredEpoch) {
  const auto ast = ssb_state_of_origin(asteroid(433), de405(), kMjd);
  ASSERT_FALSE(ast.ok());
  EXPECT_EQ(ast.error().kind(), EphemerisLookupError::Kind::MissingSegment);
  EXPECT_EQ(ast.error().to_string(), "SPK missing segment for target=2000433, center=10");

  const SPKSet empty;
  const auto sun = ssb_state_of_origin(Origin::sun(), empty, kMjd);
  ASSERT_FALSE(sun.ok());
  EXPECT_EQ(sun.error().to_string(), "SPK missing segment for target=10, center=0");

  // 1990 lies before the excerpt.
  const auto early = ssb_state_of_origin(Origin::earth(), de405(), 48000.0);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), EphemerisLookupError::Kind::SPK);
}

// --- relative states ---------------------------------------------------------------------

TEST(OriginRelativeState, UtcEpochIsKeptButQueriedAtTdb) {
  const Epoch utc = Epoch::try_from_mjd_utc(kMjd).value();
  const auto got = relative_origin_state(de405(), Origin::earth(), Origin::sun(), utc, Frame::ICRF);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().t.scale, TimeScale::UTC);
  EXPECT_EQ(got.value().t.mjd, kMjd);
  EXPECT_EQ(got.value().origin, Origin::sun());
  EXPECT_EQ(got.value().frame, Frame::ICRF);
  const SpkState at_tdb = rs(399, 10, utc.mjd_tdb());
  EXPECT_EQ(got.value().x, at_tdb.x / kAuKm);
  EXPECT_EQ(got.value().vz, at_tdb.vz * (kSecondsPerDay / kAuKm));
  // Querying at the UTC number instead is ~65 s off: ~1900 km along track.
  EXPECT_GT(std::abs(got.value().y - rs(399, 10, kMjd).y / kAuKm), 1e3 / kAuKm);
}

TEST(OriginRelativeState, EclipticAndGalacticRotations) {
  const Epoch t = Epoch::from_mjd_tdb(kMjd);
  const auto icrf = relative_origin_state(de405(), Origin::moon(), Origin::earth(), t, Frame::ICRF).value();
  const auto ecl = relative_origin_state(de405(), Origin::moon(), Origin::earth(), t, Frame::EclipticJ2000).value();
  const auto gal = relative_origin_state(de405(), Origin::moon(), Origin::earth(), t, Frame::Galactic).value();
  EXPECT_EQ(ecl.frame, Frame::EclipticJ2000);
  EXPECT_EQ(gal.frame, Frame::Galactic);
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  const double p[6] = {icrf.x, icrf.y, icrf.z, icrf.vx, icrf.vy, icrf.vz};
  const double e[6] = {ecl.x, ecl.y, ecl.z, ecl.vx, ecl.vy, ecl.vz};
  const double g[6] = {gal.x, gal.y, gal.z, gal.vx, gal.vy, gal.vz};
  for (int k : {0, 3}) {
    const double scale = std::hypot(p[k], p[k + 1], p[k + 2]);
    // One rotation of a vector: a few ulps of its length.
    const double tol = 8 * std::ldexp(scale, -52);
    EXPECT_EQ(e[k], p[k]);
    EXPECT_NEAR(e[k + 1], c * p[k + 1] + s * p[k + 2], tol);
    EXPECT_NEAR(e[k + 2], -s * p[k + 1] + c * p[k + 2], tol);
    for (int r = 0; r < 3; ++r) {
      const double want = kIcrfToGalactic[r][0] * p[k] + kIcrfToGalactic[r][1] * p[k + 1] +
                          kIcrfToGalactic[r][2] * p[k + 2];
      EXPECT_NEAR(g[k + r], want, tol);
    }
  }
}

TEST(OriginRelativeState, ObservatoriesAndItrfAreRefused) {
  const Epoch t = Epoch::from_mjd_tdb(kMjd);
  const auto target = relative_origin_state(de405(), observatory_f51(), Origin::sun(), t, Frame::ITRF93);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().kind(), StateQueryError::Kind::TargetIsObservatory);
  EXPECT_EQ(target.error().to_string(),
            "target origin is MPC observatory \"F51\", which has no NAIF ID — resolve ground sites through "
            "Observer, not through the SPK chain");
  const auto center = relative_origin_state(de405(), Origin::sun(), observatory_f51(), t, Frame::ICRF);
  ASSERT_FALSE(center.ok());
  EXPECT_EQ(center.error().to_string(),
            "center origin is MPC observatory \"F51\", which has no NAIF ID — resolve ground sites through "
            "Observer, not through the SPK chain");
  const auto itrf = relative_origin_state(de405(), Origin::earth(), Origin::sun(), t, Frame::ITRF93);
  ASSERT_FALSE(itrf.ok());
  EXPECT_EQ(itrf.error().kind(), StateQueryError::Kind::UnsupportedRotation);
  EXPECT_EQ(itrf.error().to_string(),
            "Unsupported frame rotation: ICRF → ITRF93 — SPK states are ICRF and this path applies no Earth "
            "orientation model; request ICRF and rotate through the body-fixed transform instead");
  const auto ast = relative_origin_state(de405(), asteroid(1), Origin::sun(), t, Frame::ICRF);
  ASSERT_FALSE(ast.ok());
  EXPECT_EQ(ast.error().kind(), StateQueryError::Kind::Spk);
}

// --- barycentric acceleration ------------------------------------------------------------

void expect_vec_near(const std::array<double, 3>& got, const double* want, double tol) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << k;
}

TEST(OriginBodyAcceleration, EarthAndMercuryMatchAnIndependentSum) {
  // numpy over python3-jplephem positions of de405s_littleendian.bsp at MJD
  // TDB 54000.25: sum of GM_p (r_p - r_b) / |r_p - r_b|^3 over 10, 1, 2, 399,
  // 301, 4..9 without the body itself, GMs from gm_de440.tpc (au, day).
  const double earth[3] = {-0.00029511379780679654, 4.730908503282241e-06, 2.0486076362150345e-06};
  const double mercury[3] = {0.0008514120817610884, 0.0010381282550418218, 0.00046625161612819246};
  const auto e = body_barycentric_acceleration(de405(), de440_gm(), 399, Frame::ICRF, kMjd);
  const auto m = body_barycentric_acceleration(de405(), de440_gm(), 199, Frame::ICRF, kMjd);
  ASSERT_TRUE(e.ok() && m.ok());
  // Relative 1e-12: the two sums see the same positions to ~1e-6 km, which is
  // 3e-12 of the 384400 km Moon distance on a term 0.6 % of the total, and
  // differ otherwise only by summation order (~1e-15).
  expect_vec_near(e.value().acceleration, earth, 1e-12 * 2.96e-4);
  expect_vec_near(m.value().acceleration, mercury, 1e-12 * 1.42e-3);
}

TEST(OriginBodyAcceleration, SelfExclusionAndPerturberSet) {
  GmTable gm = de440_gm();
  const auto base = body_barycentric_acceleration(de405(), gm, 399, Frame::ICRF, kMjd).value();
  // The Earth-Moon barycentre is no perturber: dropping its GM changes nothing.
  gm.values.erase(3);
  const auto no3 = body_barycentric_acceleration(de405(), gm, 399, Frame::ICRF, kMjd);
  ASSERT_TRUE(no3.ok());
  EXPECT_EQ(no3.value().acceleration, base.acceleration);
  // The Moon is one.
  GmTable no_moon = de440_gm();
  no_moon.values.erase(301);
  const auto moon = body_barycentric_acceleration(de405(), no_moon, 399, Frame::ICRF, kMjd);
  ASSERT_FALSE(moon.ok());
  EXPECT_EQ(moon.error().kind(), BodyAccelerationError::Kind::MissingPerturberGm);
  EXPECT_EQ(moon.error().to_string(),
            "no GM for perturber 301 while computing the barycentric acceleration of body 399 — the loaded "
            "gravitational-parameter set does not cover the DE major bodies (expected a gm_de440.tpc-equivalent "
            "carrying BODY301_GM)");
  // Mercury (199) is perturber 1 itself; Earth needs it.
  GmTable no_mercury = de440_gm();
  no_mercury.values.erase(1);
  EXPECT_TRUE(body_barycentric_acceleration(de405(), no_mercury, 199, Frame::ICRF, kMjd).ok());
  const auto earth = body_barycentric_acceleration(de405(), no_mercury, 399, Frame::ICRF, kMjd);
  ASSERT_FALSE(earth.ok());
  EXPECT_EQ(earth.error().to_string(),
            "no GM for perturber 1 while computing the barycentric acceleration of body 399 — the loaded "
            "gravitational-parameter set does not cover the DE major bodies (expected a gm_de440.tpc-equivalent "
            "carrying BODY1_GM)");
  // An empty table names the Sun, or Mercury when the body is the Sun.
  const auto empty_sun = body_barycentric_acceleration(de405(), GmTable{}, 10, Frame::ICRF, kMjd);
  ASSERT_FALSE(empty_sun.ok());
  EXPECT_EQ(empty_sun.error().to_string(),
            "no GM for perturber 1 while computing the barycentric acceleration of body 10 — the loaded "
            "gravitational-parameter set does not cover the DE major bodies (expected a gm_de440.tpc-equivalent "
            "carrying BODY1_GM)");
}

TEST(OriginBodyAcceleration, FramesAndRefusals) {
  const auto icrf = body_barycentric_acceleration(de405(), de440_gm(), 299, Frame::ICRF, kMjd).value();
  const auto ecl = body_barycentric_acceleration(de405(), de440_gm(), 299, Frame::EclipticJ2000, kMjd).value();
  using Member = std::array<double, 3> BodyAcceleration::*;
  for (Member v : {&BodyAcceleration::acceleration, &BodyAcceleration::jerk}) {
    const auto& p = icrf.*v;
    const auto& e = ecl.*v;
    const double tol = 16 * std::ldexp(std::hypot(p[0], p[1], p[2]), -52);  // rotation commutes with the sum
    EXPECT_NEAR(e[0], p[0], tol);
    EXPECT_NEAR(e[1], 0.9174820620691818 * p[1] + 0.39777715593191365 * p[2], tol);
    EXPECT_NEAR(e[2], -0.39777715593191365 * p[1] + 0.9174820620691818 * p[2], tol);
  }
  for (Frame f : {Frame::Galactic, Frame::ITRF93}) {
    const auto r = body_barycentric_acceleration(de405(), de440_gm(), 399, f, kMjd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), BodyAccelerationError::Kind::Recenter);
    EXPECT_EQ(r.error().to_string(),
              std::string("frame ") + std::string(frame_name(f)) +
                  " is not supported for body re-centering — only ICRF and EclipticJ2000 have an implemented "
                  "rotation; ITRF93/Galactic would need a non-constant transform");
  }
  const auto missing = body_barycentric_acceleration(de405(), de440_gm(), 2000001, Frame::ICRF, kMjd);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), BodyAccelerationError::Kind::Recenter);
}

TEST(OriginBodyAcceleration, CoincidentPerturberIsRefused) {
  // The Earth-Moon barycentre lies ~4700 km (3.1e-5 au) from the geocentre.
  const auto r = body_barycentric_acceleration(de405(), de440_gm(), 3, Frame::ICRF, kMjd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BodyAccelerationError::Kind::PerturberTooClose);
  const std::string msg = r.error().to_string();
  EXPECT_EQ(msg.rfind("perturber 399 sits 3.", 0), 0u) << msg;
  EXPECT_NE(msg.find("e-5 AU from body 3, below the 1e-4 AU floor — the two ids name the same point"),
            std::string::npos)
      << msg;
}

TEST(OriginBodyAcceleration, JerkIsTheTimeDerivativeOfAcceleration) {
  // h = 2^-7 day keeps t +- h exact in MJD. Truncation of the central
  // difference is h^2/6 |a'''|: the Moon term on Earth (1.7e-6 au/d^2 turning
  // at 0.23 rad/d) gives ~2e-13 au/d^3, Mercury's eccentric solar term
  // (1.4e-3 au/d^2, ~0.07 rad/d with harmonics) ~1e-10; rounding is
  // eps |a| / h ~ 1e-16. Bounds: 1e-12 and 5e-10 au/d^3 (jerks are ~5e-6
  // and ~1e-4, so a wrong term is far outside).
  const double h = 0.0078125;
  const struct {
    std::int32_t body;
    double tol;
  } rows[] = {{399, 1e-12}, {301, 1e-11}, {199, 5e-10}, {10, 1e-12}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto c = body_barycentric_acceleration(de405(), de440_gm(), row.body, Frame::ICRF, kMjd).value();
    const auto p = body_barycentric_acceleration(de405(), de440_gm(), row.body, Frame::ICRF, kMjd + h).value();
    const auto m = body_barycentric_acceleration(de405(), de440_gm(), row.body, Frame::ICRF, kMjd - h).value();
    for (int k = 0; k < 3; ++k) {
      const double fd = (p.acceleration[k] - m.acceleration[k]) / (2 * h);
      EXPECT_NEAR(c.jerk[k], fd, row.tol) << k << " jerk " << c.jerk[k];
    }
  }
}

}}  // namespace
}  // namespace trelline
