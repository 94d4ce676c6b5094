// Observer placement: the lookup order and its refusals, geodetic sites
// against ERFA, observing nights, station accelerations against finite
// differences of the site velocity, the error texts, and the spherical
// observables with their partials against ERFA and central differences.
#include "trelline/observers/observer.hpp"

#include <gtest/gtest.h>

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/observers/sky_partials.hpp"
#include "trelline/observers/spherical.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace ts = tarsel::testing;

// Kilometres per au. Observer states are in au and au/day, so a position times kAu is in km, and a
// velocity times kAu / kDay is in km/s.
constexpr double kAu = 149597870.7;
constexpr double kDay = 86400.0;
constexpr double kT = 57000.25;  // 2014-12-09, inside every kernel below

// Failures are thrown because gtest's ASSERT macros need a function that returns void. An
// exception that leaves a test body is reported as that test's failure.
std::shared_ptr<const ObservatoryRegistry> real_registry() {
  auto r = ObservatoryRegistry::load(ts::source_root() + "/tests/data/obscodes/obscodes_extended.json");
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::make_shared<const ObservatoryRegistry>(std::move(r).value());
}

// DE405 1959-2060, the C04 Earth-orientation kernel 1962-2022, the DE440
// GMs and the real code list; each part can be left out.
struct StoreParts {
  // Without the kernel, sites that turn with the Earth are refused with NoBPC, while the geocentre
  // can still be placed.
  bool bpc = true;
  bool registry = true;
  // Path of a further SPK, loaded after DE405; an empty path loads none.
  std::string extra_spk = {};
};

EphemerisData make_store(const StoreParts& parts = {}) {
  EphemerisData s = EphemerisData::empty();
  if (!s.load_spk(ts::kernel_path("de405_casacore_1959_2060.bsp")).ok()) throw std::runtime_error("DE405");
  if (!parts.extra_spk.empty() && !s.load_spk(parts.extra_spk).ok()) throw std::runtime_error("extra SPK");
  if (parts.bpc && !s.load_bpc(ts::kernel_path("earth_itrf93_c04_1962_2022.bpc")).ok()) {
    throw std::runtime_error("C04 kernel");
  }
  *s.gm = ts::de440_gm();
  // When this is skipped, the lookup of a ground code ends in RegistryNotLoaded. Tests that want
  // small_registry() overwrite the pointer afterwards.
  if (parts.registry) s.observatories = real_registry();
  return s;
}

// Built on first use and then shared by the tests, since loading the kernels and the code list
// again for each would be wasteful. It is const, so a test that needs other parts calls
// make_store() for a store of its own. If the build throws, the static stays uninitialised and the
// next call tries again.
const EphemerisData& store() {
  static const EphemerisData s = make_store();
  return s;
}

// Earth's state relative to the barycentre at an MJD on the TDB scale: three positions in km, then
// three velocities in km/s.
std::array<double, 6> earth_km(double t) {
  const auto e = earth_barycentric_state(*store().spk, t);
  if (!e.ok()) throw std::runtime_error(e.error().to_string());
  return e.value();
}

// Reads exactly three characters, so the literal must have at least two before its terminator; the
// codes passed here have three.
std::array<char, 3> code3(const char* c) { return {c[0], c[1], c[2]}; }

// --- lookup order ----------------------------------------------------------

// A hostile little registry: roving codes with constants, a spacecraft with
// constants of its own.
std::shared_ptr<const ObservatoryRegistry> small_registry() {
  // Constants are in Earth radii. 247, 270 and 275 carry usable ones, so their refusal must come
  // from the code itself and not from missing data. F51 lies at about 1.00006 radii, as a real
  // site does, while the 0.1 of 258 is about 638 km from the centre, where no ground station
  // stands. 250 has a name and no constants, so it can be placed only from a kernel.
  auto r = ObservatoryRegistry::from_json(R"({
    "247": {"Longitude": 10, "cos": 0.8, "sin": 0.6, "Name": "Roving Observer"},
    "270": {"Longitude": 10, "cos": 0.8, "sin": 0.6},
    "275": {"Longitude": 10, "cos": 0.8, "sin": 0.6},
    "500": {"Longitude": 0, "cos": 0, "sin": 0, "Name": "Geocentric"},
    "F51": {"Longitude": 203.74409, "cos": 0.936241, "sin": 0.351543},
    "250": {"Name": "Hubble Space Telescope"},
    "258": {"Longitude": 0, "cos": 0.1, "sin": 0.0}
  })");
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::make_shared<const ObservatoryRegistry>(std::move(r).value());
}

// HST as a straight line through the barycentric frame over ten days of
// 2014-12: a Chebyshev fit of a line is the line, so the located observer
// must be exactly what the function gives.
constexpr double kHstStart = 56995.0, kHstEnd = 57005.0;
// Takes TDB seconds past J2000; d counts seconds from MJD 57000. The factors of d are therefore
// the velocity in km/s, (30, -12, 5), which the test expects back. At MJD 57000.3, d is 25920 and
// x is 1.2e8 + 777600 km.
std::array<double, 3> hst_km(double s) {
  const double d = s - seconds_past_j2000(57000.0);
  return {1.2e8 + 30.0 * d, -4.0e7 - 12.0 * d, 2.0e7 + 5.0 * d};
}

// Writes one segment for body -48 relative to body 0, the solar system barycentre, so the chain to
// the barycentre is a single step and the planetary kernel adds no rounding. One record covers the
// ten days. A line needs two Chebyshev coefficients, so the third should come out as zero apart
// from rounding. The returned path lies inside dir.
std::string hst_kernel(const ts::ScratchDir& dir) {
  ts::DafWriter w(ts::spk_options());
  ts::ChebyshevLayout layout;
  layout.init = seconds_past_j2000(kHstStart);
  layout.intlen = seconds_past_j2000(kHstEnd) - layout.init;
  layout.ncoef = 3;
  w.add(ts::DafArray{layout.init, layout.init + layout.intlen, ts::spk_ints(-48, 0, 2),
                     ts::chebyshev_type2_array(layout, hst_km), "HST"});
  return dir.write("hst.bsp", w.bytes());
}

// Runs one table of codes against four stores that differ in what is loaded, so each row pins the
// step at which the lookup stops. It then checks the details behind some rows: the reasons for a
// missing spacecraft, the exact placed states, and the two other ways to ask for a site.
TEST(ObserverState, FollowsTheLookupOrder) {
  // bare has neither orientation nor registry, no_bpc has a registry alone, and with_bpc has both.
  // The table below holds pointers to these stores, so they must outlive it.
  EphemerisData bare = make_store({.bpc = false, .registry = false});
  EphemerisData no_bpc = make_store({.bpc = false});
  no_bpc.observatories = small_registry();
  EphemerisData with_bpc = make_store();
  with_bpc.observatories = small_registry();
  // Declared before the store that reads from it, so it is destroyed after that store.
  const ts::ScratchDir dir("observers");
  EphemerisData hst = make_store({.extra_spk = hst_kernel(dir)});
  hst.observatories = small_registry();

  using K = ObserverError::Kind;
  const Epoch at = Epoch::from_mjd_tdb(kT);
  // An empty error means the lookup must succeed. The code is a string and not three bytes,
  // because wrong lengths such as "F51 " and "F51X" are among the inputs.
  const struct Case {
    const char* what;
    const EphemerisData* data;
    std::string code;
    Epoch epoch;
    std::optional<K> error;
  } cases[] = {
      {"the geocentre needs no Earth orientation", &no_bpc, "500", at, std::nullopt},
      {"roving 247 even with constants", &with_bpc, "247", at, K::RovingObserver},
      {"roving 270", &with_bpc, "270", at, K::RovingObserver},
      {"roving 275", &with_bpc, "275", at, K::RovingObserver},
      {"unknown code", &with_bpc, "ABC", at, K::CodeNotFound},
      {"trailing blank", &with_bpc, "F51 ", at, K::CodeNotFound},
      {"four characters", &with_bpc, "F51X", at, K::CodeNotFound},
      {"no registry", &bare, "F51", at, K::RegistryNotLoaded},
      {"ground code without Earth orientation", &no_bpc, "F51", at, K::NoBPC},
      {"spacecraft constants need Earth orientation too", &no_bpc, "258", at, K::NoBPC},
      {"HST without its kernel", &with_bpc, "250", at, K::SpacecraftEphemerisUnavailable},
      {"HST inside its kernel", &hst, "250", Epoch::from_mjd_tdb(57000.3), std::nullopt},
      {"HST after its kernel", &hst, "250", Epoch::from_mjd_tdb(57010.0), K::SpacecraftEphemerisUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ObservatoryRegistry::observer_state(c.code, c.epoch, *c.data);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().to_string();
      // The refused text must come back unaltered: "F51 " keeps its blank, which shows that the
      // lookup neither trims nor shortens a code to make it match.
      if (*c.error == K::CodeNotFound) {
        EXPECT_EQ(r.error().text(), c.code);
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // The rows that succeed are the geocentre and a spacecraft. Neither has a local noon, so
      // neither has an observing night.
      EXPECT_FALSE(r->night.has_value());
      EXPECT_EQ(std::string(r->code.data(), 3), c.code);
    }
  }

  // The HST reasons and the located state: the kernel's line exactly.
  const auto missing = ObservatoryRegistry::observer_state("250", at, with_bpc);
  // -48 is the id hst_kernel() writes as well, so the one thing missing in with_bpc is the
  // segment.
  EXPECT_EQ(missing.error().naif_id(), -48);
  EXPECT_EQ(missing.error().reason(), SpacecraftEphemerisReason::NoSegment);
  const auto late = ObservatoryRegistry::observer_state("250", Epoch::from_mjd_tdb(57010.0), hst);
  // MJD 57010 is five days past the end of the kernel. The segment exists, so the reason must
  // change from NoSegment to NotCovering.
  EXPECT_EQ(late.error().reason(), SpacecraftEphemerisReason::NotCovering);
  const auto in = ObservatoryRegistry::observer_state("250", Epoch::from_mjd_tdb(57000.3), hst);
  const auto p = hst_km(seconds_past_j2000(57000.3));
  // A few ulps of 1.2e8 km through the Chebyshev sum and the unit change.
  EXPECT_NEAR(in->coordinates.x * kAu, p[0], 1e-7);
  EXPECT_NEAR(in->coordinates.y * kAu, p[1], 1e-7);
  EXPECT_NEAR(in->coordinates.z * kAu, p[2], 1e-7);
  // Rates: the fitted coefficients carry ulps of the 1.2e8 km offset, which
  // the derivative divides by the 5-day half interval (~1e-12 km/s).
  EXPECT_NEAR(in->coordinates.vx / kDay * kAu, 30.0, 1e-11);
  EXPECT_NEAR(in->coordinates.vy / kDay * kAu, -12.0, 1e-11);
  EXPECT_NEAR(in->coordinates.vz / kDay * kAu, 5.0, 1e-11);

  // The geocentre is the Earth, converted once.
  const auto geo = ObservatoryRegistry::observer_state("500", at, no_bpc);
  // Compared bit for bit, so the expected values must use the library's order of operations:
  // divide by kAu, then multiply by kDay. The other order could differ in the last digit.
  const auto e = earth_km(kT);
  EXPECT_EQ(geo->coordinates.x, e[0] / kAu);
  EXPECT_EQ(geo->coordinates.vz, e[5] / kAu * kDay);
  EXPECT_EQ(geo->coordinates.origin, Origin::ssb());
  EXPECT_EQ(geo->coordinates.frame, Frame::ICRF);

  // Roving sites are placed from their coordinates instead.
  const auto roving = Observer::from_geodetic(code3("247"), TimeScale::TDB, *with_bpc.spk, with_bpc.bpc.get(), 10.0,
                                              45.0, 100.0, kT);
  // The code 247 that the lookup refused is accepted here, because the coordinates come with the
  // call. Having a longitude, the site also gets a night.
  ASSERT_TRUE(roving.ok()) << roving.error().to_string();
  EXPECT_TRUE(roving->night.has_value());
  // Geodetic sites never consult the registry, but always need orientation.
  const auto no_registry = Observer::from_geodetic(code3("XYZ"), TimeScale::TDB, *bare.spk, nullptr, 0, 0, 0, kT);
  // bare has no registry, yet the error is NoBPC and not RegistryNotLoaded, which shows that only
  // the orientation was missed.
  EXPECT_EQ(no_registry.error().kind(), K::NoBPC);
  // The same longitude, latitude, altitude and time as roving above, so the x coordinate must be
  // identical and not merely close.
  ObserverSite site{ObserverSite::Geodetic{code3("XYZ"), 10.0, 45.0, 100.0}};
  const auto located = site.locate(TimeScale::TDB, with_bpc, kT);
  ASSERT_TRUE(located.ok());
  EXPECT_EQ(located->coordinates.x, roving->coordinates.x);
  // A site given by code passes its text on untrimmed, so the error quotes the blank too.
  ObserverSite by_code{ObserverSite::Code{"F51 "}};
  EXPECT_EQ(by_code.locate(TimeScale::TDB, with_bpc, kT).error().text(), "F51 ");
}

// Places the same sites at one instant, written once in UTC and once in TDB. At this date TDB is
// 67.184 s ahead, or about 0.00078 day; ignoring the scale would shift the Earth by some 2000 km
// along its orbit.
TEST(ObserverState, UtcAndTdbGiveTheSameSite) {
  const double utc = 57000.3;
  const double tdb = Epoch::try_from_mjd_utc(utc).value().mjd_tdb();
  for (const char* code : {"568", "F51", "703"}) {
    SCOPED_TRACE(code);
    const auto a = ObservatoryRegistry::observer_state(code, Epoch{utc, TimeScale::UTC}, store());
    const auto b = ObservatoryRegistry::observer_state(code, Epoch{tdb, TimeScale::TDB}, store());
    ASSERT_TRUE(a.ok() && b.ok());
    // Each result keeps the scale it was asked in; the conversion is internal.
    EXPECT_EQ(a->coordinates.t.scale, TimeScale::UTC);
    EXPECT_EQ(b->coordinates.t.scale, TimeScale::TDB);
    EXPECT_EQ(a->night, b->night);
    // 1e-9 km: the two routes differ only in the rounding of the date.
    const auto pa = a->position(), pb = b->position();
    const auto va = a->velocity(), vb = b->velocity();
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(pa[i] * kAu, pb[i] * kAu, 1e-9);
      EXPECT_NEAR(va[i] * kAu / kDay, vb[i] * kAu / kDay, 1e-12);
    }
  }
}

// Spoils one property at a time on a valid observer. The accessors throw FatalError instead of
// returning an error, and the message has to name both the wrong value and the call that repairs
// it.
TEST(Observer, AccessorsRefuseStatesTheyCannotServe) {
  Observer o = ObservatoryRegistry::observer_state("568", Epoch::from_mjd_tdb(kT), store()).value();
  o.coordinates.frame = Frame::EclipticJ2000;
  try {
    (void)o.position();
    // Ends the test if position() returned, since the catch block holds the actual check.
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Observer::position requires ICRF state (got EclipticJ2000); call .transform(Frame::ICRF, "
              "Origin::SolarSystemBarycenter, &spk) first");
  }
  // The frame is put right again so that the origin is the single fault left, and the second
  // message must be about it.
  o.coordinates.frame = Frame::ICRF;
  o.coordinates.origin = Origin::earth();
  try {
    (void)o.velocity();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Observer::velocity requires SSB-relative state (got Earth); call .transform(Frame::ICRF, "
              "Origin::SolarSystemBarycenter, &spk) first");
  }
}

// A site given by code returns its text untouched, blanks included. A geodetic one stores three
// bytes, which are trimmed and made printable: 0xFF cannot occur in UTF-8 and turns into U+FFFD,
// whose encoding is EF BF BD, and the blank after it is dropped.
TEST(ObserverSite, CodeStrings) {
  EXPECT_EQ((ObserverSite{ObserverSite::Code{" F51 "}}).code_string(), " F51 ");
  EXPECT_EQ((ObserverSite{ObserverSite::Geodetic{code3(" X ")}}).code_string(), "X");
  const std::array<char, 3> bad = {'A', static_cast<char>(0xFF), ' '};
  EXPECT_EQ((ObserverSite{ObserverSite::Geodetic{bad}}).code_string(), "A\xEF\xBF\xBD");
}

// --- geodetic sites ----------------------------------------------------------

TEST(GeodeticSite, MatchesErfaOnTheEllipsoidAndAboveIt) {
  // Arguments are longitude and latitude in degrees and altitude in metres; the result is in km.
  // At zero latitude and longitude the sines are 0 and the cosines 1, so the WGS84 equatorial
  // radius must come out exactly.
  const auto eq = geodetic_to_itrf(0, 0, 0);
  EXPECT_EQ(eq[0], 6378.137);
  EXPECT_EQ(eq[1], 0.0);
  EXPECT_EQ(eq[2], 0.0);
  const auto pole = geodetic_to_itrf(0, 90, 0);
  // cos(pi/2) is 6e-17, so the pole's x is 4e-13 km, not zero.
  EXPECT_NEAR(pole[0], 0.0, 1e-12);
  // The polar radius, which is the equatorial radius times one minus the WGS84 flattening.
  EXPECT_NEAR(pole[2], 6356.752314245179, 1e-9);
  std::mt19937_64 rng(7);
  // The longitudes cover both conventions, -180 to 180 and 0 to 360. The altitudes run from below
  // sea level to above the highest observatories.
  std::uniform_real_distribution<double> lon(-180, 360), lat(-90, 90), alt(-400, 5000);
  for (int i = 0; i < 500; ++i) {
    const double l = lon(rng), p = lat(rng), h = alt(rng);
    double xyz[3];
    // ERFA takes radians and metres and returns metres, hence the division by 1000 below. A status
    // of 0 means it accepted the input.
    ASSERT_EQ(eraGd2gc(ERFA_WGS84, l * ERFA_DD2R, p * ERFA_DD2R, h, xyz), 0);
    const auto ours = geodetic_to_itrf(l, p, h);
    // 1e-9 km: a few ulps of 6378 km through different but exact algebra.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ours[k], xyz[k] / 1000.0, 1e-9) << l << " " << p << " " << h;
  }
}

// --- nights --------------------------------------------------------------------

TEST(ObservingNight, PublishedExamplesAndEdges) {
  // A night carries the date of the local noon that begins it: the whole part of mjd + lon/360 -
  // 0.5, with lon taken between -180 and 180. For 60000.2 at 204.5 degrees, lon is -155.5 and the
  // sum 59999.27, so the night is day 59999, 2023-02-24. For 60000.7 at 289.3 the sum is
  // 60000.004, which gives 2023-02-25.
  const struct {
    TimeScale scale;
    double mjd, lon;
    std::optional<std::uint32_t> night;
  } cases[] = {
      {TimeScale::UTC, 60000.2, 204.5, 20230224u},
      {TimeScale::UTC, 60000.7, 289.3, 20230225u},
      {TimeScale::UTC, 51544.9, 0.0, 20000101u},
      {TimeScale::UTC, 51544.4, 0.0, 19991231u},
      // MJD 0 is 1858-11-17; its noon begins that night at Greenwich.
      {TimeScale::UTC, 0.5, 0.0, 18581117u},
      // Year 0 (1 BC) begins at MJD -678941; before its first noon there is
      // no night.
      {TimeScale::UTC, -678940.0, 0.0, 101u},
      {TimeScale::UTC, -678941.0, 0.0, std::nullopt},
      // A NaN date reads as day 0; infinite dates do not fit.
      {TimeScale::UTC, std::numeric_limits<double>::quiet_NaN(), 0.0, 18581117u},
      {TimeScale::UTC, std::numeric_limits<double>::infinity(), 0.0, std::nullopt},
      {TimeScale::UTC, -std::numeric_limits<double>::infinity(), 0.0, std::nullopt},
      // Year 429496 still fits in 32 bits, 429497 does not.
      {TimeScale::UTC, 156191618.75, 0.0, std::nullopt},
      // A TDB date with no UTC (before 1960) has no night.
      {TimeScale::TDB, 30000.0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is the number YYYYMMDD, so the first day of year 0 reads 101. Year 429497 would
    // need 4294970101, more than the 4294967295 that 32 bits hold.
    EXPECT_EQ(observing_night(c.scale, c.mjd, c.lon), c.night) << c.mjd << " " << c.lon;
  }
  // The last day that fits: 429496-12-31 is MJD 156191617 (by an
  // independent day count of the proleptic calendar).
  EXPECT_EQ(observing_night(TimeScale::UTC, 156191617.75, 0.0), 4294961231u);
  // TDB and UTC of the same instant agree.
  const double utc = 60000.7;
  // The instant of the second row above, now written in TDB, so that both scales go through the
  // same longitude arithmetic.
  const double tdb = Epoch::try_from_mjd_utc(utc).value().mjd_tdb();
  EXPECT_EQ(observing_night(TimeScale::TDB, tdb, 289.3), observing_night(TimeScale::UTC, utc, 289.3));
}

TEST(ObservingNight, TdbDatesGetTheNightOfTheirExactUtcDate) {
  // The night of a TDB date is the one of its UTC date, converted exactly.
  // Dates a few milliseconds either side of a longitude's local noon (where
  // the night turns), around the first whole-second steps of 1972 and the
  // leap seconds that ended 1998 and 2016, in
  // the drifting UTC of the 1960s, and inside a leap second (no UTC date).
  const auto exact = [](double tdb, double lon) -> std::optional<std::uint32_t> {
    // The reference path: a full conversion to UTC, then the UTC branch of the function under
    // test. Where no UTC date exists it gives no night, and the TDB branch must do likewise.
    const auto u = utc_from_tdb(tdb);
    if (!u.ok()) return std::nullopt;
    return observing_night(TimeScale::UTC, u.value(), lon);
  };
  // One millisecond in days. Near MJD 60000 a double resolves about 0.6 microseconds, so offsets
  // of half a millisecond are still distinct dates.
  const double ms = 1e-3 / 86400.0;
  for (const double lon : {0.0, 204.5, 289.3, 359.99}) {
    // Wrapped to the range -180 to 180, since local noon is counted from the nearer side of
    // Greenwich: 204.5 becomes -155.5 and 359.99 becomes -0.01. Without this the noon would fall a
    // day early.
    const double lam = lon > 180.0 ? lon - 360.0 : lon;
    for (const double day : {37000.0, 41317.0, 41318.0, 51178.0, 51179.0, 57753.0, 57754.0, 60000.0}) {
      // The UTC date of local noon, as TDB, and dates around it.
      const double noon_utc = day + 0.5 - lam / 360.0;
      // The turning point expressed in TDB. For day 60000 at 289.3 degrees, noon is at UTC
      // 60000.69639, and the TDB date is 69.184 s later.
      const double noon_tdb = Epoch::try_from_mjd_utc(noon_utc).value().mjd_tdb();
      // Offsets in milliseconds. The small ones sit close to the turn, where an approximate
      // conversion would choose the wrong day; 3.6e6 is an hour, well clear of it on either side.
      for (const double off : {-100.0, -5.0, -2.0, -0.5, 0.0, 0.5, 2.0, 5.0, 100.0, 3.6e6, -3.6e6}) {
        const double t = noon_tdb + off * ms;
        EXPECT_EQ(observing_night(TimeScale::TDB, t, lon), exact(t, lon)) << t << " " << lon;
      }
    }
    // Either side of, and within, the leap seconds ending 1998 and 2016
    // (TDB runs about a minute ahead of UTC there).
    for (const double step : {51179.0, 57754.0}) {
      // Seconds of TDB counted from the midnight after the leap second. The inserted second falls
      // at about 63.2 to 64.2 for the end of 1998 and 68.2 to 69.2 for 2016, so steps of a quarter
      // second land inside it as well as around it.
      for (double s = -20.0; s <= 140.0; s += 0.25) {
        const double t = step + s / 86400.0;
        EXPECT_EQ(observing_night(TimeScale::TDB, t, lon), exact(t, lon)) << t << " " << lon;
      }
    }
  }
}

// --- accelerations -------------------------------------------------------------

TEST(GroundStationAcceleration, GeocentreIsTheEarth) {
  // The geocentre has no offset from the Earth's centre, so no site term may be added. The
  // comparison is exact for that reason, with body 399 (the Earth) evaluated directly at the same
  // time.
  const Observer geo = ObservatoryRegistry::observer_state("500", Epoch::from_mjd_tdb(kT), store()).value();
  const auto a = ground_station_acceleration(geo, store());
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  const auto earth = body_barycentric_acceleration(*store().spk, *store().gm, 399, Frame::ICRF, kT).value();
  EXPECT_EQ(a->acceleration, earth.acceleration);
  EXPECT_EQ(a->jerk, earth.jerk);
}

TEST(GroundStationAcceleration, Refusals) {
  const EphemerisData hst_less = make_store();
  Observer o = ObservatoryRegistry::observer_state("568", Epoch::from_mjd_tdb(kT), store()).value();
  // A copy of a valid ground observer in which the code alone is changed. The refusal must
  // therefore come from the code, since the position still looks like a ground station's.
  Observer wise = o;
  wise.code = code3("C51");
  const auto w = ground_station_acceleration(wise, store());
  EXPECT_EQ(w.error().kind(), ObserverError::Kind::SpaceTelescopeAcceleration);
  // The text has to print the frame and the origin together. The origin is still right here, so a
  // reader can see which of the two is at fault.
  o.coordinates.frame = Frame::EclipticJ2000;
  const auto e = ground_station_acceleration(o, store());
  EXPECT_EQ(e.error().to_string(),
            "SPK translation error: ground_station_acceleration requires an ICRF/SSB observer, got "
            "EclipticJ2000/Solar System Barycenter");
  // With the frame restored, the missing orientation is the one obstacle left. Station 568 is away
  // from the geocentre, so its rotation term cannot be computed without it.
  o.coordinates.frame = Frame::ICRF;
  EphemerisData no_bpc = make_store({.bpc = false});
  EXPECT_EQ(ground_station_acceleration(o, no_bpc).error().kind(), ObserverError::Kind::NoBPC);
}

// The site terms against differences of the rotated site velocity: the
// acceleration by a central first difference, the jerk by a second one.
TEST(GroundStationAcceleration, SiteTermsMatchFiniteDifferences) {
  // A compromise: the truncation error grows with the square of h, while rounding in the second
  // difference grows as h shrinks, with 1 / h^2.
  const double h = 10.0;  // seconds
  for (const char* code : {"568", "703", "F51"}) {
    SCOPED_TRACE(code);
    const ObservatoryEntry* entry = store().observatories->get(code);
    const double lam = entry->longitude_deg * kDegToRad;
    // The site in Earth-fixed axes, in km. The entry holds its distances from the axis and from
    // the equator in units of the equatorial radius, so both are scaled by 6378.137.
    const std::array<double, 3> p = {6378.137 * entry->rho_cos_phi * std::cos(lam),
                                     6378.137 * entry->rho_cos_phi * std::sin(lam), 6378.137 * entry->rho_sin_phi};
    // The site is at rest in the rotating frame, so its own velocity is passed as zero. Elements 3
    // to 5 of the result are the velocity in km/s that rotation gives it; dt is in seconds.
    const auto v = [&](double dt) {
      return site_state_icrf(store().bpc.get(), TimeScale::TDB, p, {0, 0, 0}, kT + dt / kDay).value();
    };
    const auto m = v(-h), z = v(0.0), pl = v(h);
    const Observer o = ObservatoryRegistry::observer_state(code, Epoch::from_mjd_tdb(kT), store()).value();
    const auto total = ground_station_acceleration(o, store()).value();
    const auto earth = body_barycentric_acceleration(*store().spk, *store().gm, 399, Frame::ICRF, kT).value();
    // Turns km/s^2 into au/day^2: two factors of seconds per day, divided by the km in an au. The
    // jerk has one more time unit and so takes a third factor.
    const double to_au_day2 = kDay * kDay / kAu, to_au_day3 = to_au_day2 * kDay;
    double a_norm = 0, j_norm = 0;
    std::array<double, 3> a_fd, j_fd, a_site, j_site;
    for (int k = 0; k < 3; ++k) {
      a_fd[k] = (pl[3 + k] - m[3 + k]) / (2 * h) * to_au_day2;
      j_fd[k] = (pl[3 + k] - 2 * z[3 + k] + m[3 + k]) / (h * h) * to_au_day3;
      // The function returns the Earth's motion plus the site's, so the Earth's part is taken off
      // to leave what the differences of the rotated velocity measure.
      a_site[k] = total.acceleration[k] - earth.acceleration[k];
      j_site[k] = total.jerk[k] - earth.jerk[k];
      // Builds the vector norm one component at a time. The tolerances are relative to it because
      // a single component can be close to zero, where an error relative to itself would mean
      // little.
      a_norm = std::hypot(a_norm, a_fd[k]);
      j_norm = std::hypot(j_norm, j_fd[k]);
    }
    for (int k = 0; k < 3; ++k) {
      // Truncation (h w)^2 / 6 ~ 1e-7 and the Earth's own wobble in w.
      EXPECT_NEAR(a_site[k], a_fd[k], 1e-6 * a_norm);
      // The second difference loses eps |V| / h^2 ~ 5e-19 km/s^3 of 2.5e-9.
      EXPECT_NEAR(j_site[k], j_fd[k], 1e-5 * j_norm);
    }
  }
}

// --- texts ---------------------------------------------------------------------

TEST(ObserverError, Texts) {
  // The long tails are shared by several rows or kept out of the table for length. They repeat the
  // library's wording in full, so changing a message means changing it here as well.
  const std::string roving_tail =
      "has no fixed site: MPC publishes no planetodetic constants for it because the observer's position travels "
      "with each observation. Build it with Observer::from_geodetic from the longitude/latitude/altitude in the "
      "observation record (ADES carries them per observation) — there is no registry entry to look up and no "
      "defensible default";
  const std::string sc_tail =
      "trelline resolves a space-based observer only from a kernel the caller has already loaded and never fetches "
      "or substitutes one — load the mission's SPK (EphemerisData::load_spk, or SPKSet::load_file_filtered for a "
      "kernel that also bundles planetary segments) before constructing observers for this code";
  const std::string reason1 =
      "a segment for this NAIF body exists but none covers the observation epoch (check the mission kernel's span, "
      "then the planetary ephemeris legs the barycentric chain walks through)";
  const std::string eo_tail =
      "; assemble the handle via EphemerisData::load_with_earth_kernels (or KernelPaths::load_ephemeris_for_tier), "
      "not a single-BPC load";
  // Joined with the distance and the verdict in the rows. 7000 km lies beyond the outer 6478.137
  // and reads as above the Kármán line; 100 km lies inside the inner radius and reads as below the
  // surface.
  const std::string horizon_mid =
      " km shell a site on Earth occupies, and the code is not a registered spacecraft. This is what a space-based "
      "observer under an unregistered code looks like (";
  const std::string horizon_tail =
      "register the code in SPACECRAFT_OBSERVERS if it is a spacecraft, rather than having trelline guess between a "
      "satellite and a ground station";
  const std::array<char, 3> bad = {'\xC3', '(', 'x'};
  const Epoch e = Epoch::from_mjd_tdb(60000.5);
  // The coverage rows vary the loaded span against a required 37696 to 97200. A span of 40000 to
  // 90000 is short at both ends, so two kernels are named. One of 37000 to 98000 reaches past
  // both, so the text blames an interior gap. No span at all reports that none are loaded.
  const struct {
    ObserverError error;
    std::string text;
  } cases[] = {
      {ObserverError::code_not_found("ABC"), "unknown observatory code: ABC"},
      {ObserverError::roving_observer("Roving Observer", code3("247")), "obs code 247 (Roving Observer) " + roving_tail},
      {ObserverError::spacecraft_ephemeris_unavailable(-48, code3("250"), SpacecraftEphemerisReason::NotCovering),
       "no usable SPK ephemeris for obs code 250 (HST, NAIF id -48) at this epoch: " + reason1 + ". " + sc_tail},
      {ObserverError::spacecraft_ephemeris_unavailable(-48, code3("X05"), SpacecraftEphemerisReason::NotCovering),
       "no usable SPK ephemeris for obs code X05 (space-based observatory, NAIF id -48) at this epoch: " + reason1 +
           ". " + sc_tail},
      {ObserverError::space_telescope_acceleration(bad),
       "obs code ??? names a space-based telescope, which has no ground-station acceleration: it is in free fall at "
       "its own position, not carried by Earth's rotation"},
      {ObserverError::bpc_not_covering(e), "BPC does not cover epoch MJD TDB = 60000.500000 TDB"},
      {ObserverError::earth_orientation_coverage(MjdSpan{40000, 90000}, e, 37696, 97200),
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60000.500000 TDB: loaded MJD TDB "
       "[40000.000, 90000.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (likely missing: historical (earth_620120_*.bpc) and long-term predict "
       "(earth_*_predict.bpc))" +
           eo_tail},
      {ObserverError::earth_orientation_coverage(MjdSpan{37000, 98000}, e, 37696, 97200),
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60000.500000 TDB: loaded MJD TDB "
       "[37000.000, 98000.000], required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (the loaded span has an interior gap)" +
           eo_tail},
      {ObserverError::earth_orientation_coverage(std::nullopt, e, 37696, 97200),
       "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60000.500000 TDB: no Earth-orientation "
       "segments loaded, required MJD TDB [37696.000, 97200.000]. One of the three required Earth kernels is "
       "missing/truncated (none are loaded)" +
           eo_tail},
      {ObserverError::horizon_undecidable(6331.752314245179, 6478.137, 7000.0, code3("X99")),
       "cannot decide whether obs code X99 has a local horizon: it sits 7000.0 km from Earth's center, outside both "
       "the geocenter and the 6331.8–6478.1" +
           horizon_mid + "7000 km ≈ above the Kármán line ); " + horizon_tail},
      {ObserverError::horizon_undecidable(6331.752314245179, 6478.137, 100.0, code3("X99")),
       "cannot decide whether obs code X99 has a local horizon: it sits 100.0 km from Earth's center, outside both "
       "the geocenter and the 6331.8–6478.1" +
           horizon_mid + "100 km ≈ below Earth's surface ); " + horizon_tail},
      {ObserverError::registry_not_loaded(), "observatory code registry not loaded in EphemerisData"},
      {ObserverError::frame_mismatch(Frame::ICRF, Frame::Galactic),
       "observer frame mismatch: this operation requires ICRF and the observer is in Galactic; transform it back "
       "before calling"},
      {ObserverError::unsupported_frame_transition(Frame::ICRF, Frame::ITRF93),
       "unsupported observer frame transition: ICRF -> ITRF93 (only ICRF <-> EclipticJ2000 is implemented)"},
  };
  // Whole strings are compared, which also pins number formats such as six decimals for an epoch,
  // three for a span and one for a distance.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The orientation's refusals arrive as observer errors: an epoch the kernel
// does not reach, with nothing else loaded to fill the gap.
TEST(ObserverError, EarthOrientationRefusalsPassThrough) {
  // The C04 kernel ends in 2022 and this epoch is in 2024. The refusal is about coverage and not
  // BpcNotCovering, because the loaded span itself falls short of what observers require.
  const auto late = ObservatoryRegistry::observer_state("568", Epoch::from_mjd_tdb(60500.0), store());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), ObserverError::Kind::EarthOrientationCoverage);
  // rfind with position 0 yields 0 exactly when the text starts with the given string. The prefix
  // stops after the start of the loaded span, so the kernel's exact end is not fixed here.
  EXPECT_EQ(late.error().to_string().rfind(
                "Earth-orientation (BPC) coverage cannot serve observer epoch MJD TDB = 60500.000000 TDB: loaded MJD "
                "TDB [37665.",
                0),
            0u)
      << late.error().to_string();
  // A UTC epoch is reported on the TDB scale the message names.
  const auto utc = ObservatoryRegistry::observer_state("568", Epoch{60500.0, TimeScale::UTC}, store());
  // TDB is 69.184 s ahead of UTC at this date, which is 0.0008007 day.
  EXPECT_NE(utc.error().to_string().find("MJD TDB = 60500.0008"), std::string::npos) << utc.error().to_string();
  // The loaded span starts at 37665, early enough for observers, so the historical kernel must not
  // be listed and the long-term one is named alone.
  EXPECT_NE(late.error().to_string().find("likely missing: long-term predict (earth_*_predict.bpc)"),
            std::string::npos);
}

// --- topocentric states ----------------------------------------------------------

TEST(TopocentricFromAberrated, SubtractsTheObserverAndRefusesWhatItCannotServe) {
  Observer o = ObservatoryRegistry::observer_state("F51", Epoch{57000.3, TimeScale::UTC}, store()).value();
  CartesianCoordinates s;
  // Deliberately not the observer's time: an aberrated state belongs to the moment the light left.
  // The result must carry the observer's epoch, which differs in both date and scale.
  s.t = Epoch::from_mjd_tdb(57000.29);
  s.x = 1.5, s.y = -0.5, s.z = 0.25, s.vx = 0.01, s.vy = 0.02, s.vz = -0.003;
  const CartesianCoordinates t = topocentric_from_aberrated(s, o);
  // A single subtraction in the same units, so the result must match to the last bit.
  EXPECT_EQ(t.x, 1.5 - o.coordinates.x);
  EXPECT_EQ(t.vz, -0.003 - o.coordinates.vz);
  EXPECT_EQ(t.t.scale, TimeScale::UTC);  // the observer's epoch
  EXPECT_EQ(t.origin, Origin::observatory("F51").value());
  EXPECT_EQ(t.frame, Frame::ICRF);

  struct Case {
    // spoil gets a fresh copy of a valid state and observer and breaks one thing, so the message
    // can be traced to that change.
    const char* what;
    std::function<void(CartesianCoordinates&, Observer&)> spoil;
    std::string text;
  };
  // The last two rows separate bytes from characters. FF cannot occur in UTF-8 at all. C3 A9 is
  // one valid character, so with the '1' the three bytes hold two characters, and the length
  // check, which counts characters, must refuse them.
  const std::vector<Case> cases = {
      {"ecliptic state", [](CartesianCoordinates& c, Observer&) { c.frame = Frame::EclipticJ2000; },
       "topocentric_from_aberrated requires an ICRF aberrated state (got EclipticJ2000)"},
      {"heliocentric state", [](CartesianCoordinates& c, Observer&) { c.origin = Origin::sun(); },
       "topocentric_from_aberrated requires an SSB-relative aberrated state (got Sun)"},
      {"geocentric observer", [](CartesianCoordinates&, Observer& w) { w.coordinates.origin = Origin::earth(); },
       "Observer::position requires SSB-relative state (got Earth); call .transform(Frame::ICRF, "
       "Origin::SolarSystemBarycenter, &spk) first"},
      {"code not UTF-8", [](CartesianCoordinates&, Observer& w) { w.code = {'A', static_cast<char>(0xFF), 'B'}; },
       "observatory code is valid UTF-8"},
      {"two characters in three bytes",
       [](CartesianCoordinates&, Observer& w) { w.code = {static_cast<char>(0xC3), static_cast<char>(0xA9), '1'}; },
       "MPC observatory code must be exactly 3 characters, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CartesianCoordinates bad = s;
    Observer w = o;
    c.spoil(bad, w);
    try {
      (void)topocentric_from_aberrated(bad, w);
      // Records the failure without leaving the function, so the remaining cases still run; FAIL
      // would end the test here.
      ADD_FAILURE() << "accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// --- spherical observables -----------------------------------------------------

using J = ObservableJet;

// Makes each of the six inputs an independent variable, so that every output carries its partials.
// In a jet, c[0] is the value and c[1 + i] the derivative by input i, in the order x, y, z, vx,
// vy, vz.
CartesianCoordinatesT<J> seeded(const std::array<double, 6>& s) {
  CartesianCoordinatesT<J> c;
  J* f[6] = {&c.x, &c.y, &c.z, &c.vx, &c.vy, &c.vz};
  for (int i = 0; i < 6; ++i) *f[i] = J::variable(s[i], i);
  return c;
}

// Fixes the row order the tests index by: distance, longitude, latitude, then their three rates.
std::array<J, 6> out(const SphericalCoordinatesT<J>& s) { return {s.rho, s.lon, s.lat, s.rho_dot, s.lon_dot, s.lat_dot}; }

TEST(CartesianToSphericalJet, IdentityExampleExactly) {
  // On the x axis at unit distance with unit speed along y the formulas reduce to whole numbers,
  // so values and partials can be compared exactly. For example the longitude rate is vy / x along
  // this axis; its derivative by x is -vy / x^2 = -1, and by vy it is 1.
  const auto s = out(cartesian_to_spherical_jet(seeded({1, 0, 0, 0, 1, 0})));
  const double values[6] = {1, 0, 0, 0, 1, 0};
  // Rows of the Jacobian: rho e1, ra e2, dec e3, rho' e2+e4, ra' e5-e1, dec' e6.
  const double jac[6][6] = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0},  {0, 0, 1, 0, 0, 0},
                            {0, 1, 0, 1, 0, 0}, {-1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(s[r].value(), values[r]) << r;
    for (int c = 0; c < 6; ++c) EXPECT_EQ(s[r].c[1 + c], jac[r][c]) << r << "," << c;
  }
}

// Checks random states in two independent ways: values against ERFA, and partials against
// differences of the plain double version of the same conversion, which carries no derivatives.
TEST(CartesianToSphericalJet, ValuesMatchErfaAndPartialsMatchDifferences) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> pos(-3, 3), vel(-0.02, 0.02);
  for (int n = 0; n < 300; ++n) {
    std::array<double, 6> s = {pos(rng), pos(rng), pos(rng), vel(rng), vel(rng), vel(rng)};
    const double rxy = std::hypot(s[0], s[1]);
    // Drops directions whose cosine of latitude is below 0.05, that is, within about 3 degrees of
    // a pole. The angles there are ill-conditioned and the tolerances below would not hold.
    if (rxy < 0.05 * std::hypot(rxy, s[2])) continue;  // asin loses digits near the poles
    const auto jet = out(cartesian_to_spherical_jet(seeded(s)));
    double pv[2][3] = {{s[0], s[1], s[2]}, {s[3], s[4], s[5]}};
    double theta, phi, r, td, pd, rd;
    eraPv2s(pv, &theta, &phi, &r, &td, &pd, &rd);
    // ERFA's longitude comes from an arctangent and may be negative; eraAnp brings it into 0 to 2
    // pi, the range the conversion uses. The list is reordered to match out().
    const double erfa[6] = {r, eraAnp(theta), phi, rd, td, pd};
    for (int k = 0; k < 6; ++k) {
      // 1e-13 relative: two different but well-conditioned formulas.
      EXPECT_NEAR(jet[k].value(), erfa[k], 1e-13 * std::max(std::abs(erfa[k]), k < 3 ? 1.0 : 1e-3)) << k;
    }
    // Central differences with a step of 1e-6 of each coordinate's scale:
    // truncation ~1e-12, rounding ~1e-10, against a 1e-8 tolerance.
    for (int c = 0; c < 6; ++c) {
      // Positions are of order 1 and velocities of order 0.01, so the steps are 1e-6 and 1e-8.
      const double h = (c < 3 ? 1.0 : 0.01) * 1e-6;
      auto plus = s, minus = s;
      plus[c] += h;
      minus[c] -= h;
      CartesianCoordinates cp, cm;
      cp.x = plus[0], cp.y = plus[1], cp.z = plus[2], cp.vx = plus[3], cp.vy = plus[4], cp.vz = plus[5];
      cm.x = minus[0], cm.y = minus[1], cm.z = minus[2], cm.vx = minus[3], cm.vy = minus[4], cm.vz = minus[5];
      const auto sp = cartesian_to_spherical(cp), sm = cartesian_to_spherical(cm);
      const double fp[6] = {sp.rho, sp.lon, sp.lat, sp.rho_dot, sp.lon_dot, sp.lat_dot};
      const double fm[6] = {sm.rho, sm.lon, sm.lat, sm.rho_dot, sm.lon_dot, sm.lat_dot};
      for (int k = 0; k < 6; ++k) {
        double scale = 0;
        // The row's largest partial, with velocity columns weighted by their typical size of 0.01.
        // A partial that is nearly zero is thus judged against its row and not against itself.
        for (int q = 0; q < 6; ++q) scale = std::max(scale, std::abs(jet[k].c[1 + q]) * (q < 3 ? 1.0 : 0.01));
        const double fd = (fp[k] - fm[k]) / (2 * h);
        EXPECT_NEAR(jet[k].c[1 + c] * (c < 3 ? 1.0 : 0.01), fd * (c < 3 ? 1.0 : 0.01), 1e-8 * scale)
            << "row " << k << " col " << c;
      }
    }
  }
}

TEST(CartesianToSphericalJet, AxesAndOrigin) {
  const double pi = 3.141592653589793;
  // On the negative x axis the longitude is exactly pi. On the negative y axis the arctangent
  // gives -pi/2, which must be wrapped to 1.5 pi.
  EXPECT_EQ(cartesian_to_spherical_jet(seeded({-2, 0, 0, 0, 0, 0})).lon.value(), pi);
  EXPECT_EQ(cartesian_to_spherical_jet(seeded({0, -2, 0, 0, 0, 0})).lon.value(), 1.5 * pi);

  // On the polar axis x and y are zero and longitude has no meaning, so it is reported as 0. The
  // two angular rates and their partials are set to zero as well, although the state is moving
  // sideways.
  const auto pole = out(cartesian_to_spherical_jet(seeded({0, 0, 2, 0.1, 0.2, 0.3})));
  EXPECT_EQ(pole[2].value(), pi / 2);
  EXPECT_EQ(pole[1].value(), 0.0);
  for (int k : {4, 5}) {
    EXPECT_EQ(pole[k].value(), 0.0);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(pole[k].c[1 + c], 0.0);
  }
  // The longitude's own partials divide by x^2 + y^2, which is zero here, so at least one must be
  // non-finite. A caller can detect the pole from them and must not use them unchecked.
  bool ra_partials_finite = true;
  for (int c = 0; c < 6; ++c) ra_partials_finite = ra_partials_finite && std::isfinite(pole[1].c[1 + c]);
  EXPECT_FALSE(ra_partials_finite);

  // With no distance, no direction exists either. The values are zero in spite of the velocity,
  // and from latitude onwards the partials are zero too.
  const auto origin = out(cartesian_to_spherical_jet(seeded({0, 0, 0, 0.1, 0.2, 0.3})));
  EXPECT_EQ(origin[0].value(), 0.0);
  EXPECT_EQ(origin[1].value(), 0.0);
  for (int k : {2, 3, 4, 5}) {
    EXPECT_EQ(origin[k].value(), 0.0);
    for (int c = 0; c < 6; ++c) EXPECT_EQ(origin[k].c[1 + c], 0.0);
  }
  // Distance and longitude are the two rows that still signal the singular point, each through at
  // least one non-finite partial.
  for (int k : {0, 1}) {
    bool finite = true;
    for (int c = 0; c < 6; ++c) finite = finite && std::isfinite(origin[k].c[1 + c]);
    EXPECT_FALSE(finite) << k;
  }
}

}}  // namespace
}  // namespace trelline
