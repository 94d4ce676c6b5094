#include "morvek/iod/coorbital.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kDeg = 0.017453292519943295;
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;

// An ecliptic direction (longitude, latitude in degrees) rotated into the ICRF.
Vec3 ecliptic_unit(double lon_deg, double lat_deg) {
  const double l = lon_deg * kDeg, b = lat_deg * kDeg;
  const double x = std::cos(b) * std::cos(l), y = std::cos(b) * std::sin(l), z = std::sin(b);
  return {x, kCosEps * y - kSinEps * z, kSinEps * y + kCosEps * z};
}

// One apparition: the observer fixed at heliocentric ecliptic longitude
// `observer_lon_deg` (1 au), the object on the equatorial meridian through
// ecliptic longitude `object_lon_deg`, stepping along it (declination only)
// by `rate` degrees per day, one observation a day.
struct ApparitionShape {
  double observer_lon_deg;
  double object_lon_deg;
  double rate_deg_per_day;
  int count;
};

struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> p, v;
  std::vector<std::optional<std::array<double, 3>>> cov;
  std::vector<IndexList> apparitions;
  IodColumnsView view() const { return IodColumnsView{ra, dec, t, p, v, cov}; }
};

Arc make_arc(const std::vector<ApparitionShape>& shapes) {
  Arc arc;
  double t0 = 60000.0;
  for (const ApparitionShape& s : shapes) {
    const Vec3 u = ecliptic_unit(s.object_lon_deg, 0.0);
    const double ra0 = std::atan2(u[1], u[0]);
    const double dec0 = std::asin(u[2]);
    IndexList group;
    for (int j = 0; j < s.count; ++j) {
      group.push_back(arc.t.size());
      arc.t.push_back(t0 + j);
      arc.ra.push_back(ra0);
      arc.dec.push_back(dec0 + (j - 0.5 * (s.count - 1)) * s.rate_deg_per_day * kDeg);
      arc.p.push_back(ecliptic_unit(s.observer_lon_deg, 0.0));
      arc.v.push_back({0.0, 0.0, 0.0});
      arc.cov.push_back(std::nullopt);
    }
    arc.apparitions.push_back(group);
    t0 += 365.0;
  }
  return arc;
}

std::optional<CoorbitalDiagnostics> detect(const Arc& arc, const IodSettings& s = {}) {
  return detect_coorbital(arc.apparitions, arc.view(), s);
}

TEST(DetectCoorbital, LongitudeCoverageIsTheCircleLessItsLargestGap) {
  // Equal offsets of 100 deg: only the coverage gate decides.
  struct Case {
    double second_lon, coverage;
    bool detected;
  };
  for (const Case c : {Case{80.0, 70.0, true}, Case{60.0, 50.0, false}, Case{350.0, 20.0, false},
                       Case{200.0, 170.0, true}}) {
    SCOPED_TRACE(c.second_lon);
    const Arc arc = make_arc({{10.0, 110.0, 0.5, 3}, {c.second_lon, c.second_lon + 100.0, 0.5, 3}});
    const auto d = detect(arc);
    ASSERT_EQ(d.has_value(), c.detected);
    if (d) {
      // Longitudes are set through cos/sin and recovered by atan2: rounding only.
      EXPECT_NEAR(d->longitude_coverage_deg, c.coverage, 1e-9);
      EXPECT_EQ(d->apparition_count, 2u);
    }
  }
}

TEST(DetectCoorbital, CoverageEqualToTheLimitPasses) {
  const Arc arc = make_arc({{10.0, 110.0, 0.5, 3}, {80.0, 180.0, 0.5, 3}});
  const auto d = detect(arc);
  ASSERT_TRUE(d);
  IodSettings s;
  s.coorbital_min_longitude_coverage_deg = d->longitude_coverage_deg;
  EXPECT_TRUE(detect(arc, s));
  s.coorbital_min_longitude_coverage_deg = std::nextafter(d->longitude_coverage_deg, 1e300);
  EXPECT_FALSE(detect(arc, s));
}

TEST(DetectCoorbital, OffsetsEitherSideOfOppositionAverageAcrossTheWrap) {
  // The objects sit on the solstitial colure (ecliptic longitude 90 or 270
  // whatever their declination), so the offsets are +170 and -170 exactly.
  const Arc arc = make_arc({{-80.0, 90.0, 0.5, 3}, {80.0, 270.0, 0.5, 3}});
  const auto d = detect(arc);
  ASSERT_TRUE(d);
  // Mean resultant length cos(10 deg): the closed form of the spread.
  const double expected_spread = std::sqrt(-2.0 * std::log(std::cos(10.0 * kDeg))) / kDeg;
  // Rounding of the colure longitudes and of the circular means only.
  EXPECT_NEAR(d->offset_spread_deg, expected_spread, 1e-9);
  EXPECT_NEAR(d->offset_spread_deg, 10.03, 0.01);  // about 10 deg, not 340
  EXPECT_NEAR(std::abs(d->mean_offset_deg), 180.0, 1e-9);
  EXPECT_NEAR(d->longitude_coverage_deg, 160.0, 1e-9);
}

TEST(DetectCoorbital, OffsetSpreadGate) {
  // Offsets 90 and 180 deg: mean resultant length cos(45 deg), spread 47.6 deg.
  const Arc arc = make_arc({{0.0, 90.0, 0.5, 3}, {90.0, 270.0, 0.5, 3}});
  EXPECT_FALSE(detect(arc));
  IodSettings loose;
  loose.coorbital_max_offset_spread_deg = 50.0;
  const auto d = detect(arc, loose);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->offset_spread_deg, std::sqrt(-2.0 * std::log(std::cos(45.0 * kDeg))) / kDeg, 1e-9);
}

TEST(DetectCoorbital, MedianRateOverApparitions) {
  // Apparitions at 0, 120, 240 deg of observer longitude, equal offsets.
  struct Case {
    std::vector<double> rates;
    double median;
    bool detected;
  };
  for (const Case& c : {Case{{0.1, 0.3, 0.5}, 0.3, true}, Case{{0.5, 0.1, 0.3}, 0.3, true},
                        Case{{0.1, 0.3}, 0.3, true}, Case{{0.1, 0.2, 0.5}, 0.2, false},
                        Case{{0.1, 0.2}, 0.2, false}}) {
    std::vector<ApparitionShape> shapes;
    for (std::size_t a = 0; a < c.rates.size(); ++a) {
      const double lon = 120.0 * static_cast<double>(a);
      shapes.push_back({lon, lon + 90.0, c.rates[a], 4});
    }
    const Arc arc = make_arc(shapes);
    const auto d = detect(arc);
    ASSERT_EQ(d.has_value(), c.detected) << c.median;
    if (d) {
      // Declination steps of one day: the rate is the step up to rounding.
      EXPECT_NEAR(d->median_rate_deg_per_day, c.median, 1e-9);
    }
  }
}

TEST(DetectCoorbital, MedianRateEqualToTheLimitPasses) {
  const Arc arc = make_arc({{0.0, 90.0, 0.3, 3}, {120.0, 210.0, 0.3, 3}});
  const auto d = detect(arc);
  ASSERT_TRUE(d);
  IodSettings s;
  s.coorbital_min_median_rate_deg_per_day = d->median_rate_deg_per_day;
  EXPECT_TRUE(detect(arc, s));
  s.coorbital_min_median_rate_deg_per_day = std::nextafter(d->median_rate_deg_per_day, 1e300);
  EXPECT_FALSE(detect(arc, s));
}

TEST(DetectCoorbital, ApparitionRateIsTheUpperMedianOfItsSteps) {
  // One apparition with steps of 0.1, 0.2, 0.6 and 0.9 deg (one day apart):
  // its median is 0.6, the upper middle, which passes 0.25 where the lower
  // (0.2) would not.
  Arc arc = make_arc({{0.0, 90.0, 0.0, 5}, {120.0, 210.0, 0.0, 1}});
  const double steps[] = {0.1, 0.2, 0.6, 0.9};
  for (int j = 1; j < 5; ++j) arc.dec[j] = arc.dec[j - 1] + steps[j - 1] * kDeg;
  const auto d = detect(arc);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->median_rate_deg_per_day, 0.6, 1e-9);  // rounding of the declination steps
}

TEST(DetectCoorbital, SingleObservationApparitionCountsForLongitudeAndOffsetOnly) {
  // The second apparition has no rate but widens the coverage to 120 deg.
  const Arc arc = make_arc({{0.0, 90.0, 0.5, 3}, {120.0, 210.0, 0.0, 1}});
  const auto d = detect(arc);
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->longitude_coverage_deg, 120.0, 1e-9);
  EXPECT_NEAR(d->median_rate_deg_per_day, 0.5, 1e-9);
  // Its offset counts: moved by 90 deg, it breaks the spread gate.
  EXPECT_FALSE(detect(make_arc({{0.0, 90.0, 0.5, 3}, {120.0, 300.0, 0.0, 1}})));
  // With no apparition giving a rate the test fails.
  EXPECT_FALSE(detect(make_arc({{0.0, 90.0, 0.5, 1}, {120.0, 210.0, 0.0, 1}})));
}

TEST(DetectCoorbital, SimultaneousObservationsGiveNoRate) {
  Arc arc = make_arc({{0.0, 90.0, 0.5, 2}, {120.0, 210.0, 0.5, 2}});
  for (std::size_t k = 1; k < arc.t.size(); k += 2) arc.t[k] = arc.t[k - 1] + 1e-11;
  EXPECT_FALSE(detect(arc));
}

TEST(DetectCoorbital, NeedsTwoApparitions) {
  const Arc arc = make_arc({{0.0, 90.0, 0.5, 3}});
  EXPECT_THROW((void)detect(arc), trelline::FatalError);
}

TEST(CoorbitalSeed, NoSeedWithoutThreeObservationsInTheDensestWindow) {
  // Two observations in the best apparition; then five whose densest 30-day
  // run holds two: no seed, without any ranging run.
  const Arc two = make_arc({{0.0, 90.0, 0.5, 2}, {120.0, 210.0, 0.5, 3}});
  EXPECT_FALSE(coorbital_seed(two.apparitions.front(), two.view(), IodSettings{}));
  Arc sparse = make_arc({{0.0, 90.0, 0.5, 5}, {120.0, 210.0, 0.5, 3}});
  for (int j = 0; j < 5; ++j) sparse.t[j] = 60000.0 + 40.0 * j + (j % 2 == 1 ? -20.0 : 0.0);
  EXPECT_FALSE(coorbital_seed(sparse.apparitions.front(), sparse.view(), IodSettings{}));
}

}}  // namespace
}  // namespace morvek
