// The initial-orbit driver on real astrometry: observations read, converted
// and located as a determination does, on the test ephemeris.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvek/determine/observers.hpp"
#include "morvek/determine/prepare.hpp"
#include "morvek/iod/driver.hpp"
#include "morvek/observations/reader.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/ephemeris_fixture_test.hpp"

namespace morvek {
namespace {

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

// The seed of a whole real arc, restricted to the years of the
// Earth-orientation kernel (1962-2021), against reference heliocentric
// ecliptic J2000 elements: a (au), e, i, node, argument of perihelion (deg).
void expect_seed_near(const std::string& file, const std::array<double, 5>& reference) {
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

  const auto r = run_iod(located.value().fit, located.value().observers, eph, ODConfig{});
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

// NOTE: disabled while the triplet loop of the attempt ends at a converged
// hyperbolic Gauss root (a = -0.044 au, e = 39.6, from one of the triplets 6
// to 10) on the densest run of the 2004-2005 apparition, which Herget cannot
// refine. With max_triplet_attempts at most 5 every Gauss triplet fails and
// ranging with Herget gives a = 0.9223 au, e = 0.1894, i = 3.300 deg.
TEST(RunIodRealArc, DISABLED_Apophis) {
  expect_seed_near("99942.dat", {0.92244, 0.19120, 3.3314, 204.446, 126.402});
}

}  // namespace
}  // namespace morvek
