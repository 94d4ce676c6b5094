#include "morvek/determine/observers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "morvek/observations/radar_conversion.hpp"
#include "morvek/observations/reader.hpp"
#include "testsupport/alloc_counter.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/observers/codes.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Epoch;
using trelline::ObserverError;
using Kind = ExclusionReason::Kind;

const trelline::EphemerisData& fixture() { return trelline::ephemeris_fixture::store(); }

// The fixture's SPK, GMs and observatory registry without any Earth
// orientation.
const trelline::EphemerisData& without_orientation() {
  static const trelline::EphemerisData d = [] {
    trelline::EphemerisData s = trelline::EphemerisData::empty();
    s.spk = fixture().spk;
    s.gm = fixture().gm;
    s.observatories = fixture().observatories;
    return s;
  }();
  return d;
}

// The fixture's SPK and registry with the C04 kernel and the 2003-2023
// predict kernel, C04 winning where both cover: Earth orientation from 1962
// to the end of 2023, so the 2023 roving observations are served too.
const trelline::EphemerisData& with_predict() {
  static const trelline::EphemerisData d = [] {
    trelline::EphemerisData s = trelline::EphemerisData::empty();
    s.spk = fixture().spk;
    s.gm = fixture().gm;
    s.observatories = fixture().observatories;
    if (!s.load_bpc(tarsel::testing::kernel_path("earth_031228_231229_predict.bpc")).ok()) std::abort();
    if (!s.load_bpc(tarsel::testing::kernel_path("earth_itrf93_c04_1962_2022.bpc")).ok()) std::abort();
    return s;
  }();
  return d;
}

Epoch utc(const char* iso) {
  const auto e = trelline::parse_iso_utc(iso);
  if (!e.ok()) throw std::runtime_error(iso);
  return e.value();
}

FitObservation optical(std::string station, Epoch epoch, std::optional<std::array<double, 3>> site = std::nullopt,
                       std::optional<std::string> sys = std::nullopt, std::optional<std::int32_t> ctr = std::nullopt) {
  OpticalPayload p;
  p.station = std::move(station);
  p.site = site;
  p.sys = std::move(sys);
  p.ctr = ctr;
  FitObservation f;
  f.kind = std::move(p);
  f.epoch = epoch;
  f.obs_id = "obs";
  return f;
}

FitObservation radar(std::string transmitter, std::string receiver, Epoch epoch) {
  RadarDelayPayload p;
  p.transmitter = std::move(transmitter);
  p.receiver = std::move(receiver);
  p.value = 10.0;
  p.sigma = 1e-6;
  p.frequency_hz = 8560e6;
  FitObservation f;
  f.kind = std::move(p);
  f.epoch = epoch;
  f.obs_id = "radar";
  return f;
}

// The Earth's barycentric state (au, au/day) through the observer module's
// own two-leg sum, a path apart from the origin query the ICRF_KM observer
// uses.
std::array<double, 6> earth_au(const Epoch& epoch) {
  const auto s = trelline::earth_barycentric_state(*fixture().spk, epoch.mjd_tdb());
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
  std::array<double, 6> out;
  for (int i = 0; i < 3; ++i) out[i] = s.value()[i] / trelline::kAuKm;
  for (int i = 3; i < 6; ++i) out[i] = s.value()[i] / trelline::kAuKm * 86400.0;
  return out;
}

std::string astrometry_text(const std::string& name) {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/astrometry/" + name, std::ios::binary);
  if (!f) return {};
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The fit observation of an optical record, as the fit-observation builder
// makes it: the site (with its system and centre) only when the system and
// all three coordinates are present; nothing for a time the parser refuses.
// The centres met here are all 399, so a plain conversion suffices.
std::optional<FitObservation> fit_of(const Observation& o) {
  const auto epoch = trelline::parse_iso_utc(o.obsTime());
  if (!epoch.ok()) return std::nullopt;
  OpticalPayload p;
  p.station = std::string(o.stn());
  p.ra = o.ra * 0.017453292519943295;
  p.dec = o.dec * 0.017453292519943295;
  if (o.sys() && o.pos1() && o.pos2() && o.pos3()) {
    p.site = std::array<double, 3>{*o.pos1(), *o.pos2(), *o.pos3()};
    p.sys = std::string(*o.sys());
    if (o.ctr()) p.ctr = static_cast<std::int32_t>(*o.ctr());
  }
  FitObservation f;
  f.kind = std::move(p);
  f.epoch = epoch.value();
  f.obs_id = std::string(o.obsTime());
  return f;
}

const char* sys_of(const FitObservation& f) {
  const OpticalPayload& p = f.optical();
  return p.sys ? p.sys->c_str() : "";
}

// Both Earth states sum the same DE405 legs in km; 1e-14 au (1.5 m) leaves
// rounding of the two summation orders and nothing else.
constexpr double kSameKernelTolAu = 1e-14;
// Velocities compared the same way, au/day.
constexpr double kSameKernelTolAuPerDay = 1e-16;

void expect_earth_plus(const trelline::Observer& o, const Epoch& epoch, const std::array<double, 3>& km) {
  const std::array<double, 6> e = earth_au(epoch);
  const auto p = o.position();
  const auto v = o.velocity();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(p[i], e[i] + km[i] / 149597870.7, kSameKernelTolAu) << "axis " << i;
    EXPECT_NEAR(v[i], e[3 + i], kSameKernelTolAuPerDay) << "axis " << i;
  }
  EXPECT_FALSE(o.night.has_value());
  EXPECT_EQ(o.coordinates.t, epoch);
}

TEST(ConstructObservers, IcrfKmIsTheEarthPlusTheOffsetMovingWithTheEarth) {
  const Epoch epoch = utc("2015-06-01T03:00:00Z");
  const std::array<double, 3> km{6378.137, 0.0, 0.0};
  const FitObservation o = optical("C51", epoch, km, "ICRF_KM");
  const auto r = construct_observers(std::span(&o, 1), fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->observers.size(), 1u);
  ASSERT_TRUE(r->set_aside.empty());
  EXPECT_EQ(r->fit[0], o);
  const trelline::Observer& obs = r->observers[0];
  expect_earth_plus(obs, epoch, km);
  // Exactly one Earth radius along x from the Earth: the offset is not
  // rotated or scaled on the way.
  const std::array<double, 6> e = earth_au(epoch);
  EXPECT_NEAR(obs.position()[0] - e[0], 6378.137 / 149597870.7, kSameKernelTolAu);
  EXPECT_EQ(obs.code, (std::array<char, 3>{'C', '5', '1'}));
  // C51 is a registered spacecraft; the reported position wins over the
  // registry, which could not place it without the mission kernel.
  EXPECT_EQ(obs.coordinates.frame, trelline::Frame::ICRF);
  EXPECT_EQ(obs.coordinates.origin, trelline::Origin::ssb());
}

// One observation with a site, alone in the call: where it ends up.
struct SiteCase {
  const char* name;
  FitObservation observation;
  std::optional<ExclusionReason> reason;  // absent: an observer is built
  std::array<char, 3> code;               // the built observer's code
};

TEST(ConstructObservers, SitesByCoordinateSystemAndCentre) {
  const Epoch epoch = utc("2010-03-04T05:06:07Z");
  const std::array<double, 3> km{7000.0, -2000.0, 500.0};
  const std::array<double, 3> geo{-110.0, 32.0, 2500.0};
  const SiteCase cases[] = {
      {"centre other than the Earth", optical("C57", epoch, km, "ICRF_KM", 10),
       ExclusionReason::observer_construction_failed("ICRF_KM with ctr=10 (only ctr=399 supported)"), {}},
      {"negative centre", optical("C57", epoch, km, "ICRF_KM", -3),
       ExclusionReason::observer_construction_failed("ICRF_KM with ctr=-3 (only ctr=399 supported)"), {}},
      {"system name in lower case", optical("C57", epoch, km, "icrf_km"),
       ExclusionReason::observer_construction_failed("unsupported coordinate system: icrf_km"), {}},
      {"WGS84 in lower case", optical("247", epoch, geo, "wgs84"),
       ExclusionReason::observer_construction_failed("unsupported coordinate system: wgs84"), {}},
      {"centre 399 given", optical("C57", epoch, km, "ICRF_KM", 399), std::nullopt, {'C', '5', '7'}},
      {"two-byte station", optical("C5", epoch, km, "ICRF_KM"), std::nullopt, {'C', '5', ' '}},
      {"empty station", optical("", epoch, km, "ICRF_KM"), std::nullopt, {' ', ' ', ' '}},
      {"long station", optical("C57XY", epoch, km, "ICRF_KM"), std::nullopt, {'C', '5', '7'}},
      {"roving WGS84 site", optical("247", epoch, geo, "WGS84", 399), std::nullopt, {'2', '4', '7'}},
      {"unknown code with a WGS84 site", optical("Q9", epoch, geo, "WGS84"), std::nullopt, {'Q', '9', ' '}},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = construct_observers(std::span(&c.observation, 1), fixture());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (c.reason) {
      ASSERT_EQ(r->set_aside.size(), 1u);
      EXPECT_TRUE(r->fit.empty());
      EXPECT_EQ(r->set_aside[0].first, c.observation);
      EXPECT_EQ(r->set_aside[0].second, *c.reason);
      EXPECT_EQ(r->warnings, std::vector<std::string>{c.observation.station()});
    } else {
      ASSERT_EQ(r->observers.size(), 1u);
      EXPECT_TRUE(r->warnings.empty());
      EXPECT_EQ(r->observers[0].code, c.code);
    }
  }
}

// The WGS84 site is placed by the geodetic path of the observer module,
// with the code bytes and the observing night it gives.
TEST(ConstructObservers, Wgs84SiteIsTheGeodeticObserver) {
  const Epoch epoch = utc("2019-09-10T06:30:00Z");
  const FitObservation o = optical("247", epoch, std::array<double, 3>{-110.7, 32.4, 2510.0}, "WGS84", 399);
  const auto r = construct_observers(std::span(&o, 1), fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->observers.size(), 1u);
  const auto direct = trelline::Observer::from_geodetic({'2', '4', '7'}, trelline::TimeScale::UTC, *fixture().spk,
                                                        fixture().bpc.get(), -110.7, 32.4, 2510.0, epoch.mjd);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(r->observers[0].coordinates, direct->coordinates);
  EXPECT_EQ(r->observers[0].night, direct->night);
  // Local night in Arizona: the evening of the 9th.
  EXPECT_EQ(r->observers[0].night, std::optional<std::uint32_t>(20190909));
  // The site is an Earth radius or so from the geocentre, not on it.
  const std::array<double, 6> e = earth_au(epoch);
  const double d_km = std::hypot(r->observers[0].position()[0] - e[0], r->observers[0].position()[1] - e[1],
                                 r->observers[0].position()[2] - e[2]) *
                      trelline::kAuKm;
  EXPECT_NEAR(d_km, 6373.0, 10.0);  // WGS84 radius at 32 deg latitude plus 2.5 km, within 10 km
}

// A site lacking one coordinate is no site: the station code alone decides,
// through the registry, whatever the system says.
TEST(ConstructObservers, IncompleteSiteGoesThroughTheRegistry) {
  const Epoch epoch = utc("2012-01-02T03:04:05Z");
  Observation record;
  record.set_stn("G96");
  record.set_obsTime("2012-01-02T03:04:05Z");
  record.set(Observation::Text::sys, "WGS84");
  record.set(Observation::Number::ctr, 399.0);
  record.set(Observation::Number::pos1, -110.7);
  record.set(Observation::Number::pos2, 32.4);
  const auto fit = fit_of(record);
  ASSERT_TRUE(fit.has_value());
  const FitObservation& o = *fit;
  ASSERT_FALSE(o.optical().site.has_value());
  const auto r = construct_observers(std::span(&o, 1), fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->observers.size(), 1u);
  const auto direct = trelline::ObservatoryRegistry::observer_state("G96", epoch, fixture());
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(r->observers[0].coordinates, direct->coordinates);
  EXPECT_EQ(r->observers[0].code, (std::array<char, 3>{'G', '9', '6'}));
  EXPECT_TRUE(r->observers[0].night.has_value());
}

TEST(ConstructObservers, UnplaceableObservationsAreSetAsideWithOneWarningPerStation) {
  const Epoch e1 = utc("2005-01-01T00:00:00Z"), e2 = utc("2005-01-02T00:00:00Z");
  const std::vector<FitObservation> in = {
      optical("ZZ9", e1), optical("500", e1), optical("Q0Q", e2),  //
      optical("ZZ9", e2), optical("691", e2), optical("ZZ9", e1),
  };
  const auto r = construct_observers(in, fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->fit.size(), 2u);
  EXPECT_EQ(r->fit[0], in[1]);
  EXPECT_EQ(r->fit[1], in[4]);
  ASSERT_EQ(r->set_aside.size(), 4u);
  const std::size_t aside[] = {0, 2, 3, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->set_aside[i].first, in[aside[i]]);
    EXPECT_EQ(r->set_aside[i].second, ExclusionReason(Kind::unsupported_observatory));
  }
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"ZZ9", "Q0Q"}));
  // Each observer is at its own epoch.
  EXPECT_EQ(r->observers[0].coordinates.t, e1);
  EXPECT_EQ(r->observers[1].coordinates.t, e2);
}

TEST(ConstructObservers, RadarIsPlacedAtItsReceiverOnly) {
  const Epoch epoch = utc("2013-01-09T12:00:00Z");
  const std::vector<FitObservation> in = {
      // An unknown receiver, with a transmitter that would have failed for
      // another reason had it been looked up.
      radar("247", "QQQ", epoch),
      // An unknown transmitter does not matter when the receiver is known.
      radar("XYZ", "253", epoch),
  };
  const auto r = construct_observers(in, fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->set_aside.size(), 1u);
  EXPECT_EQ(r->set_aside[0].first, in[0]);
  EXPECT_EQ(r->set_aside[0].second, ExclusionReason(Kind::unsupported_observatory));
  EXPECT_EQ(r->warnings, std::vector<std::string>{"QQQ"});
  ASSERT_EQ(r->observers.size(), 1u);
  EXPECT_EQ(r->observers[0].code, (std::array<char, 3>{'2', '5', '3'}));
  const auto direct = trelline::ObservatoryRegistry::observer_state("253", epoch, fixture());
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(r->observers[0].coordinates, direct->coordinates);
}

TEST(ConstructObservers, RegistryCodesWithoutAFixedSiteNeedTheObservationsOwnSite) {
  const Epoch epoch = utc("2020-02-02T02:02:02Z");
  std::vector<FitObservation> in;
  for (const auto& code : trelline::ROVING_OBSERVER_CODES) in.push_back(optical(std::string(code.code), epoch));
  const auto r = construct_observers(in, fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->set_aside.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(r->set_aside[i].second, ExclusionReason(Kind::per_observation_site_required)) << in[i].station();
    EXPECT_EQ(r->warnings[i], in[i].station());
  }
}

TEST(ConstructObservers, SpaceTelescopeWithoutItsKernelIsSetAside) {
  const FitObservation o = optical("250", utc("2016-05-05T05:05:05Z"));
  const auto r = construct_observers(std::span(&o, 1), fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->set_aside.size(), 1u);
  EXPECT_EQ(r->set_aside[0].second, ExclusionReason(Kind::spacecraft_kernel_missing));
}

// The Earth leg failing (an epoch beyond the SPK) sets an ICRF_KM
// observation aside with the query's own message.
TEST(ConstructObservers, IcrfKmOutsideTheEphemerisIsSetAsideWithTheQueryMessage) {
  const Epoch epoch = Epoch::from_mjd_tdb(80000.0);  // 2077, after the DE405 excerpt ends
  const FitObservation o = optical("C57", epoch, std::array<double, 3>{7000.0, 0.0, 0.0}, "ICRF_KM");
  const auto r = construct_observers(std::span(&o, 1), fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->set_aside.size(), 1u);
  const auto q = trelline::relative_origin_state(*fixture().spk, trelline::Origin::earth(), trelline::Origin::ssb(),
                                                 epoch, trelline::Frame::ICRF);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(r->set_aside[0].second, ExclusionReason::observer_construction_failed(q.error().to_string()));
}

// A call allocates its output vectors once, whatever the number of
// observations: placing one allocates nothing (the texts here are short
// enough to live inside their strings).
TEST(ConstructObservers, PlacingAnObservationAllocatesNothing) {
  const Epoch epoch = utc("2014-07-07T07:07:07Z");
  const std::vector<FitObservation> kinds = {
      optical("G96", epoch),
      optical("247", epoch, std::array<double, 3>{-110.7, 32.4, 2510.0}, "WGS84"),
      optical("C57", epoch, std::array<double, 3>{7000.0, 0.0, 0.0}, "ICRF_KM"),
      radar("253", "253", epoch),
  };
  std::vector<FitObservation> many;
  for (int i = 0; i < 25; ++i) many.insert(many.end(), kinds.begin(), kinds.end());
  ASSERT_TRUE(construct_observers(many, fixture()).ok());  // any one-time set-up happens here
  const auto allocations = [](std::span<const FitObservation> in) {
    const tarsel::testing::AllocationCounter counter;
    const auto r = construct_observers(in, fixture());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->observers.size(), in.size());
    return counter.count();
  };
  EXPECT_EQ(allocations(std::span(many).first(1)), allocations(many));
}

const char kNoOrientationLoaded[] =
    "Earth-orientation (BPC) coverage is incomplete for this determination — loaded: none — trelline "
    "ObserverError::NoBPC (no Earth-orientation BPC loaded in EphemerisData); required: historical (1962+) + "
    "high-precision + long-term-predict Earth-orientation BPC coverage spanning the observation epochs (three-kernel "
    "mandate tarsel-pt4j8). This is an engine-configuration failure: the engine must not run without the historical "
    "+ high-precision + long-term-predict Earth-orientation kernels present. Refusing to silently deselect the "
    "affected observations.";

TEST(ConstructObservers, NoEarthOrientationLoadedFailsTheWholeCall) {
  const Epoch epoch = utc("2011-11-11T11:11:11Z");
  const FitObservation satellite = optical("C57", epoch, std::array<double, 3>{7000.0, 0.0, 0.0}, "ICRF_KM");
  const FitObservation geocentre = optical("500", epoch);
  const FitObservation unknown = optical("ZZ9", epoch);
  struct Case {
    const char* name;
    FitObservation needs_orientation;
  };
  const Case cases[] = {
      {"WGS84 site", optical("247", epoch, std::array<double, 3>{10.0, 50.0, 300.0}, "WGS84")},
      {"WGS84 site at the geocentre", optical("247", epoch, std::array<double, 3>{0.0, 0.0, -6378137.0}, "WGS84")},
      {"ground station", optical("G96", epoch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Observations before it were placed or set aside; the failure still
    // ends the call.
    const std::vector<FitObservation> in = {satellite, geocentre, unknown, c.needs_orientation, satellite};
    const auto r = construct_observers(in, without_orientation());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), DetermineError::Kind::EarthOrientationCoverage);
    EXPECT_EQ(r.error().to_string(), kNoOrientationLoaded);
  }
  // Without any observation that needs it, the missing orientation does not
  // matter.
  const std::vector<FitObservation> fine = {satellite, geocentre, unknown};
  const auto r = construct_observers(fine, without_orientation());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->observers.size(), 2u);
  EXPECT_EQ(r->set_aside.size(), 1u);
}

// The fixture's C04 kernel alone ends in 2022, short of the long-term
// horizon: an epoch after it is the loaded set lacking a kernel, not a
// merely uncovered epoch, and the renderings name both spans.
TEST(ConstructObservers, IncompleteEarthOrientationSetFailsTheWholeCall) {
  const Epoch epoch = utc("2024-06-01T00:00:00Z");
  const std::vector<FitObservation> in = {
      optical("G96", utc("2012-01-02T03:04:05Z")),
      optical("247", epoch, std::array<double, 3>{-110.7, 32.4, 2510.0}, "WGS84"),
  };
  const auto r = construct_observers(in, fixture());
  ASSERT_FALSE(r.ok());
  const DetermineError& e = r.error();
  ASSERT_EQ(e.kind(), DetermineError::Kind::EarthOrientationCoverage);
  const auto span = trelline::earth_orientation_span(*fixture().bpc);
  ASSERT_TRUE(span.has_value());
  EXPECT_LT(span->end, epoch.mjd_tdb());
  EXPECT_EQ(e.text(), trelline::text::format("Earth-orientation segments spanning MJD TDB [{:.3}, {:.3}] (likely "
                                             "missing: long-term predict (earth_*_predict.bpc))",
                                             span->start, span->end));
  EXPECT_EQ(e.second_text(), trelline::text::format("Earth-orientation segments spanning MJD TDB [37696.000, "
                                                    "97200.000] (first observer epoch not served: MJD TDB {:.6})",
                                                    epoch.mjd_tdb()));
}

TEST(ClassifyObserverError, EachKindToItsReasonOrTheFatalError) {
  const std::array<char, 3> code{'X', '0', '1'};
  const Epoch epoch = Epoch::from_mjd_tdb(60000.0);
  struct Case {
    ObserverError error;
    std::optional<ExclusionReason> reason;  // absent: fatal
  };
  const auto failed = [](const ObserverError& e) {
    return ExclusionReason::observer_construction_failed(e.to_string());
  };
  const ObserverError others[] = {
      ObserverError::bpc_not_covering(epoch),
      ObserverError::spk_translation("no segment"),
      ObserverError::registry_not_loaded(),
      ObserverError::horizon_undecidable(6350.0, 6400.0, 42164.0, code),
      ObserverError::frame_mismatch(trelline::Frame::ICRF, trelline::Frame::EclipticJ2000),
      ObserverError::origin_mismatch(trelline::Origin::ssb(), trelline::Origin::sun()),
      ObserverError::space_telescope_acceleration(code),
      ObserverError::unsupported_frame_transition(trelline::Frame::ICRF, trelline::Frame::Galactic),
      ObserverError::untranslatable_origin(trelline::Origin::earth()),
  };
  std::vector<Case> cases = {
      {ObserverError::code_not_found("X01"), ExclusionReason(Kind::unsupported_observatory)},
      {ObserverError::roving_observer("Roving Observer", code), ExclusionReason(Kind::per_observation_site_required)},
      {ObserverError::spacecraft_ephemeris_unavailable(-48, code, trelline::SpacecraftEphemerisReason::NotCovering),
       ExclusionReason(Kind::spacecraft_kernel_missing)},
      {ObserverError::no_bpc(), std::nullopt},
      {ObserverError::earth_orientation_coverage(std::nullopt, epoch, 37696.0, 97200.0), std::nullopt},
  };
  for (const ObserverError& e : others) cases.push_back({e, failed(e)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    const auto r = classify_observer_error(c.error);
    if (c.reason) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), *c.reason);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), DetermineError::Kind::EarthOrientationCoverage);
    }
  }
}

TEST(ClassifyObserverError, CoverageRenderingsOfTheLoadedAndRequiredSpans) {
  const Epoch epoch = Epoch::from_mjd_tdb(61000.25);
  struct Case {
    const char* name;
    std::optional<trelline::MjdSpan> loaded;
    const char* loaded_text;
  };
  const Case cases[] = {
      {"no segments", std::nullopt, "no Earth-orientation segments (none are loaded)"},
      {"no predict", trelline::MjdSpan{37665.0, 59945.5},
       "Earth-orientation segments spanning MJD TDB [37665.000, 59945.500] (likely missing: long-term predict "
       "(earth_*_predict.bpc))"},
      {"no historical", trelline::MjdSpan{52000.0, 97300.0},
       "Earth-orientation segments spanning MJD TDB [52000.000, 97300.000] (likely missing: historical "
       "(earth_620120_*.bpc))"},
      {"neither", trelline::MjdSpan{52000.0, 60000.0},
       "Earth-orientation segments spanning MJD TDB [52000.000, 60000.000] (likely missing: historical "
       "(earth_620120_*.bpc) and long-term predict (earth_*_predict.bpc))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        classify_observer_error(ObserverError::earth_orientation_coverage(c.loaded, epoch, 37696.0, 97200.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.loaded_text);
    EXPECT_EQ(r.error().second_text(),
              "Earth-orientation segments spanning MJD TDB [37696.000, 97200.000] (first observer epoch not served: "
              "MJD TDB 61000.250000)");
  }
}

TEST(ConstructObservers, ErosSatelliteAndRovingObservations) {
  const auto read = read_observations(astrometry_text("433.txt"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto span = trelline::earth_orientation_span(*with_predict().bpc);
  ASSERT_TRUE(span.has_value());
  const double from_1962 = 37665.0;  // 1962-01-01, MJD UTC
  std::vector<FitObservation> in_span, from_1962_on;
  for (const Observation& o : read->optical) {
    const auto f = fit_of(o);
    if (!f || f->epoch.mjd < from_1962) continue;
    from_1962_on.push_back(*f);
    if (f->epoch.mjd_tdb() <= span->end) in_span.push_back(*f);
  }
  std::size_t satellites = 0, roving = 0;
  for (const FitObservation& f : in_span) {
    const std::string_view sys = sys_of(f);
    satellites += sys == "ICRF_KM";
    roving += sys == "WGS84";
  }
  // Every two-line satellite record of the file (2011-2023) and its roving
  // records of 2023; those of 2025 lie beyond the Earth orientation.
  EXPECT_EQ(satellites, 1790u);
  EXPECT_EQ(roving, 32u);

  const auto r = construct_observers(in_span, with_predict());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->fit.size() + r->set_aside.size(), in_span.size());
  ASSERT_EQ(r->fit.size(), r->observers.size());
  std::size_t placed_satellites = 0, placed_roving = 0;
  const FitObservation* spot = nullptr;
  const trelline::Observer* spot_observer = nullptr;
  for (std::size_t i = 0; i < r->fit.size(); ++i) {
    const std::string_view sys = sys_of(r->fit[i]);
    if (sys == "ICRF_KM") {
      ++placed_satellites;
      if (spot == nullptr) spot = &r->fit[i], spot_observer = &r->observers[i];
      EXPECT_FALSE(r->observers[i].night.has_value());
    }
    if (sys == "WGS84") {
      ++placed_roving;
      EXPECT_TRUE(r->observers[i].night.has_value());
    }
    EXPECT_EQ(r->observers[i].coordinates.t, r->fit[i].epoch);
  }
  EXPECT_EQ(placed_satellites, satellites);
  EXPECT_EQ(placed_roving, roving);
  // Every fixed station of the records from 1962 on is in the registry;
  // were one set aside, it would be for a reason the registry gives.
  for (const auto& [f, reason] : r->set_aside) {
    EXPECT_FALSE(f.optical().site.has_value()) << f.station();
    EXPECT_TRUE(reason.kind == Kind::unsupported_observatory || reason.kind == Kind::spacecraft_kernel_missing ||
                reason.kind == Kind::per_observation_site_required)
        << f.station() << " " << exclusion_reason_name(reason.kind);
  }
  EXPECT_EQ(r->set_aside.size(), 0u);

  ASSERT_NE(spot, nullptr);
  expect_earth_plus(*spot_observer, spot->epoch, *spot->optical().site);

  // The same records from 1962 on reach 2025: the first ground observation
  // beyond the kernels stops everything with the spans they cover.
  const auto all = construct_observers(from_1962_on, with_predict());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), DetermineError::Kind::EarthOrientationCoverage);
  EXPECT_EQ(all.error().text(),
            trelline::text::format("Earth-orientation segments spanning MJD TDB [{:.3}, {:.3}] (likely missing: "
                                   "long-term predict (earth_*_predict.bpc))",
                                   span->start, span->end));
}

// The radar records of one file, converted as the pipeline converts them,
// all placed at their receivers.
TEST(ConstructObservers, RadarRecordsOfAFile) {
  const auto read = read_observations(astrometry_text("ades/a4179_radar.psv"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  std::vector<FitObservation> in;
  for (const RadarRecord& rec : read->radar) {
    auto f = radar_record_to_observation(rec);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    in.push_back(std::move(f).value());
  }
  ASSERT_FALSE(in.empty());
  const auto r = construct_observers(in, fixture());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->observers.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto direct = trelline::ObservatoryRegistry::observer_state(in[i].station(), in[i].epoch, fixture());
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(r->observers[i].coordinates, direct->coordinates);
  }
}

}}  // namespace
}  // namespace morvek
