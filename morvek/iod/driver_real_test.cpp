// The initial-orbit driver on real astrometry: observations read, converted
// and located as a determination does, on the test ephemeris.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/iod/attempt.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/iod/gauss.hpp"
#include "morvek/iod/refinement.hpp"
#include "morvek/observations/reader.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/propagate.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::CartesianCoordinates;

// Heliocentric ecliptic J2000 elements of a heliocentric state: a (au), e, i,
// node, argument of perihelion (deg).
std::array<double, 5> ecliptic_elements(const CartesianCoordinates& s, const trelline::GmTable& gm) {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = s.t;
  c.origin = s.origin;
  c.frame = s.frame;
  c.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
  trelline::TransformCache cache(gm);
  const auto k = trelline::transform_coordinates_inner(c, trelline::Representation::Keplerian,
                                                       trelline::Frame::EclipticJ2000, trelline::Origin::sun(), cache);
  if (!k.ok()) throw std::runtime_error(k.error().to_string());
  const auto& e = k.value().coordinates.elements;
  const auto deg = [](double x) {
    const double d = std::fmod(x * trelline::kRadToDeg, 360.0);
    return d < 0 ? d + 360.0 : d;
  };
  return {e[0], e[1], deg(e[2]), deg(e[3]), deg(e[4])};
}


// ---------------------------------------------------------------------------
// Real astrometry on the test ephemeris

std::string astrometry_text(const std::string& name) {
  std::ifstream f(tarsel::testing::source_root() + "/tests/data/astrometry/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

double angle_difference_deg(double a, double b) {
  const double d = std::fmod(std::abs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// A whole real arc, restricted to the years of the Earth-orientation kernel
// (1962-2021), read, converted and located as a determination does, in time
// order.
void load_located_arc(const std::string& file, std::vector<FitObservation>& fit,
                      std::vector<trelline::Observer>& observers) {
  // A day's margin inside the kernel's span.
  const double first_mjd = 37666.0, last_mjd = 59579.0;
  const auto& eph = trelline::ephemeris_fixture::store();
  const std::string text = astrometry_text(file);
  ASSERT_FALSE(text.empty());
  auto lists = read_observations(text);
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  // Earlier times are refused by the UTC conversion; keep the covered years.
  std::vector<Observation> optical;
  for (const Observation& o : lists.value().optical) {
    const std::string year(o.obsTime().substr(0, 4));
    if (year >= "1962" && year <= "2021") optical.push_back(o);
  }
  auto prepared = build_fit_observations(optical);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  std::vector<FitObservation> in_span;
  for (FitObservation& o : prepared.value().fit) {
    const double t = o.epoch.mjd_tdb();
    if (t >= first_mjd && t <= last_mjd) in_span.push_back(std::move(o));
  }
  auto located = construct_observers(in_span, eph);
  ASSERT_TRUE(located.ok()) << located.error().to_string();
  order_by_epoch(located.value().fit, located.value().observers);
  fit = std::move(located.value().fit);
  observers = std::move(located.value().observers);
}

// The seed of a whole real arc against reference heliocentric ecliptic J2000
// elements: a (au), e, i, node, argument of perihelion (deg).
void expect_seed_near(const std::string& file, const std::array<double, 5>& reference) {
  const auto& eph = trelline::ephemeris_fixture::store();
  std::vector<FitObservation> fit;
  std::vector<trelline::Observer> observers;
  ASSERT_NO_FATAL_FAILURE(load_located_arc(file, fit, observers));

  const auto r = run_iod(fit, observers, eph, ODConfig{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r.value().apparitions);
  const auto el = ecliptic_elements(r.value().state, *eph.gm);
  // The seed is an osculating two-body fit to one window, compared with
  // elements of another epoch: these bounds tell the right basin from a
  // wrong root, not a fit from the truth.
  EXPECT_NEAR(el[0], reference[0], 0.01 * reference[0]);
  EXPECT_NEAR(el[1], reference[1], 0.01);
  EXPECT_NEAR(el[2], reference[2], 0.1);
  EXPECT_LT(angle_difference_deg(el[3], reference[3]), 1.0) << el[3];
  EXPECT_LT(angle_difference_deg(el[4], reference[4]), 1.0) << el[4];
}

TEST(RunIodRealArc, Eros) { expect_seed_near("433.txt", {1.458, 0.2229, 10.829, 304.40, 178.66}); }

// A close approach (about 0.1 au from the Earth) seen from many stations:
// the best Gauss triplets of its densest month either drift to negative
// ranges or settle on a spurious hyperbola far behind the object, which the
// seed must not follow.
TEST(RunIodRealArc, Apophis) { expect_seed_near("99942.dat", {0.92244, 0.19120, 3.3314, 204.446, 126.402}); }

// The seed of an impactor's discovery arc, carried forward by the Basic
// force model, must meet the Earth when the object did: the Earth's
// encounter with it (an impact, or the perigee when the surface is missed)
// has to fall in the hour around the observed atmospheric entry of
// 2008-10-07 02:45:40 UTC. That hour and two Earth radii are the tolerance:
// a seed from a wrong root or a wrong origin misses by days or by far more
// than the Earth, while the arc's own uncertainty moves the encounter by
// minutes and kilometres.
TEST(RunIodRealArc, ImpactorOfItsDiscoveryArcMeetsTheEarthAtTheObservedEntry) {
  const auto& eph = trelline::ephemeris_fixture::store();
  std::vector<FitObservation> fit;
  std::vector<trelline::Observer> observers;
  ASSERT_NO_FATAL_FAILURE(load_located_arc("2008TC3.txt", fit, observers));

  const auto r = run_iod(fit, observers, eph, ODConfig{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const CartesianCoordinates& seed = r.value().state;
  ASSERT_EQ(seed.frame, trelline::Frame::ICRF);

  // Whatever centre the attempt chose, the propagation starts from the
  // barycentre.
  const auto centre = trelline::relative_origin_state(*eph.spk, seed.origin, trelline::Origin::ssb(), seed.t,
                                                      trelline::Frame::ICRF);
  ASSERT_TRUE(centre.ok());
  trelline::Coordinates start;
  start.representation = trelline::Representation::Cartesian;
  start.t = seed.t;
  start.origin = trelline::Origin::ssb();
  start.frame = trelline::Frame::ICRF;
  start.elements = {seed.x + centre->x,   seed.y + centre->y,   seed.z + centre->z,
                    seed.vx + centre->vx, seed.vy + centre->vy, seed.vz + centre->vz};
  auto orbits = trelline::Orbits::create({"2008TC3"}, {start});
  ASSERT_TRUE(orbits.ok());

  const auto window_start = trelline::parse_iso_utc("2008-10-07T02:15:00Z");
  const auto window_end = trelline::parse_iso_utc("2008-10-07T03:15:00Z");
  const auto after = trelline::parse_iso_utc("2008-10-07T06:00:00Z");
  ASSERT_TRUE(window_start.ok() && window_end.ok() && after.ok());
  ASSERT_LT(seed.t.mjd_tdb(), window_start->mjd_tdb());

  const trelline::PropagationConfig config;
  const auto run = trelline::propagate(trelline::ephemeris_fixture::system(), orbits.value(), {*after}, config);
  ASSERT_TRUE(run.ok()) << run.error().message();

  const double two_earth_radii_km = 2.0 * trelline::kEarthEquatorialRadiusKm;
  std::optional<double> impact_mjd, perigee_mjd, perigee_km;
  for (const trelline::EventRecord& e : run->events) {
    if (e.body_name != "Earth") continue;
    if (e.get_if<trelline::EventKind::Impact>() != nullptr && !impact_mjd) impact_mjd = e.epoch().mjd_tdb();
    if (const auto* ca = e.get_if<trelline::EventKind::Periapsis>(); ca != nullptr && !perigee_km) {
      perigee_mjd = ca->t_ca.mjd_tdb();
      perigee_km = ca->distance_km;
    }
  }
  const bool impact = impact_mjd.has_value();
  const bool grazing = perigee_km.has_value() && *perigee_km < two_earth_radii_km;
  ASSERT_TRUE(impact || grazing) << iod_method_name(r.value().method) << ", perigee "
                                 << perigee_km.value_or(-1.0) << " km at MJD TDB " << perigee_mjd.value_or(-1.0);
  const double t = impact ? *impact_mjd : *perigee_mjd;
  EXPECT_GE(t, window_start->mjd_tdb());
  EXPECT_LE(t, window_end->mjd_tdb());
}

// Heliocentric a (au) and e of a state about the Sun.
std::pair<double, double> semi_major_axis_and_eccentricity(const CartesianCoordinates& s) {
  const double mu = kSunMuIod;
  const double r = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
  const double v2 = s.vx * s.vx + s.vy * s.vy + s.vz * s.vz;
  const double rv = s.x * s.vx + s.y * s.vy + s.z * s.vz;
  const double k = v2 / mu - 1.0 / r;
  const double ex = k * s.x - rv / mu * s.vx, ey = k * s.y - rv / mu * s.vy, ez = k * s.z - rv / mu * s.vz;
  return {-mu / (2.0 * (v2 / 2.0 - mu / r)), std::sqrt(ex * ex + ey * ey + ez * ez)};
}

TEST(TryOriginRealArc, ApophisSpuriousHyperbolaGivesWayToAFit) {
  // The attempt on the window the driver chooses: the first triplet whose
  // Gauss refinement converges gives an unbound state that Herget cannot fit
  // to the window; the attempt hands on a bound orbit fitted to all of it.
  const auto& eph = trelline::ephemeris_fixture::store();
  std::vector<FitObservation> fit;
  std::vector<trelline::Observer> observers;
  ASSERT_NO_FATAL_FAILURE(load_located_arc("99942.dat", fit, observers));
  const ODConfig config;
  std::vector<double> ra, dec, t;
  std::vector<Vec3> p, v;
  for (std::size_t k = 0; k < fit.size(); ++k) {
    ra.push_back(fit[k].ra());
    dec.push_back(fit[k].dec());
    t.push_back(fit[k].epoch.mjd_tdb());
    const auto sun = trelline::relative_origin_state(*eph.spk, trelline::Origin::sun(), trelline::Origin::ssb(),
                                                     observers[k].coordinates.t, trelline::Frame::ICRF);
    ASSERT_TRUE(sun.ok());
    const Vec3 pos = observers[k].position(), vel = observers[k].velocity();
    p.push_back({pos[0] - sun->x, pos[1] - sun->y, pos[2] - sun->z});
    v.push_back({vel[0] - sun->vx, vel[1] - sun->vy, vel[2] - sun->vz});
  }
  const auto apparitions = split_apparitions(t, ra, dec, config.iod.opposition_gap_days);
  const auto window = choose_iod_window(ra, dec, t, apparitions, t.back() - t.front(), config.iod);
  ASSERT_TRUE(window.has_value());
  const std::vector<double> wra = gather_by_index<double>(ra, *window), wdec = gather_by_index<double>(dec, *window),
                            wt = gather_by_index<double>(t, *window);
  const std::vector<Vec3> wp = gather_by_index<Vec3>(p, *window), wv = gather_by_index<Vec3>(v, *window);
  const std::vector<std::optional<std::array<double, 3>>> wc(wt.size());

  std::optional<GaussSolution> first_converged;
  for (const Triplet& tr :
       gauss_triplet_setup(wra, wdec, wt, config.iod.max_triplet_span_days, config.iod.max_triplet_attempts)) {
    const auto g = gauss_iod({wra[tr[0]], wra[tr[1]], wra[tr[2]]}, {wdec[tr[0]], wdec[tr[1]], wdec[tr[2]]},
                             {wt[tr[0]], wt[tr[1]], wt[tr[2]]}, {wp[tr[0]], wp[tr[1]], wp[tr[2]]},
                             config.iod.gauss_config, kSunMuIod);
    if (g.ok() && g->converged) {
      first_converged = *g;
      break;
    }
  }
  ASSERT_TRUE(first_converged.has_value());
  EXPECT_LT(semi_major_axis_and_eccentricity(first_converged->state).first, 0.0);

  const auto got = try_origin(IodColumnsView{wra, wdec, wt, wp, wv, wc}, config, eph);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_NE(got->method, IodMethod::HeliocentricGauss);
  EXPECT_FALSE(got->triplet.has_value());
  const auto [a, e] = semi_major_axis_and_eccentricity(got->state);
  EXPECT_GT(a, 0.0);
  EXPECT_LT(e, 1.0);
}

}}  // namespace
}  // namespace morvek
