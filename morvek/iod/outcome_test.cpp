#include "morvek/iod/outcome.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Origin;

trelline::CartesianCoordinates state_at(double mjd_tdb, double x, Origin origin) {
  trelline::CartesianCoordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(mjd_tdb);
  c.x = x;
  c.y = -0.5;
  c.z = 0.125;
  c.vx = 0.001;
  c.vy = 0.0172;
  c.vz = -0.0003;
  c.origin = origin;
  return c;
}

TEST(CoorbitalDiagnostics, DiagnosticForm) {
  const CoorbitalDiagnostics d{3, 12.5, -179.75, 95.0, 0.4};
  EXPECT_EQ(debug_string(d),
            "CoorbitalDiagnostics { apparition_count: 3, offset_spread_deg: 12.5, mean_offset_deg: -179.75, "
            "longitude_coverage_deg: 95.0, median_rate_deg_per_day: 0.4 }");
}

// Every optional member absent: the form of a seed found on the whole arc
// whose refinement failed.
TEST(IodOutcome, DiagnosticFormWithNothingOptional) {
  IodOutcome o;
  o.state = state_at(60100.25, 1.1, Origin::sun());
  o.candidate = o.state;
  o.refinement = RefinementStatus::Failed;
  o.method = IodMethod::SystematicRanging;
  EXPECT_EQ(debug_string(o), "IodOutcome { covariance: None, triplet: None, coorbital: None, apparitions: None, "
                             "window: None, state: " + trelline::debug_string(o.state) +
                                 ", candidate: " + trelline::debug_string(o.candidate) +
                                 ", iterations: 0, converged: false, refinement: Failed, method: SystematicRanging }");
}

TEST(IodOutcome, DiagnosticFormWithEveryOptionalPresent) {
  IodOutcome o;
  trelline::Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = i < 3 ? 1e-8 : 2.5e-12;
  cov[0][1] = cov[1][0] = -3e-9;
  o.covariance = cov;
  o.triplet = std::array<std::size_t, 3>{2, 5, 11};
  o.coorbital = CoorbitalDiagnostics{2, 4.0, 45.5, 70.25, 0.5};
  o.apparitions = std::vector<IndexList>{{6, 7, 8}, {0, 1, 2, 3}, {9}};
  o.window = IndexList{6, 7};
  o.state = state_at(60000.0, 0.98, Origin::sun());
  o.candidate = state_at(60000.0, 0.97, Origin::sun());
  o.iterations = 12;
  o.converged = true;
  o.refinement = RefinementStatus::Reverted;
  o.method = IodMethod::CoorbitalRanging;
  EXPECT_EQ(debug_string(o),
            "IodOutcome { covariance: Some(["
            "[1e-8, -3e-9, 0.0, 0.0, 0.0, 0.0], "
            "[-3e-9, 1e-8, 0.0, 0.0, 0.0, 0.0], "
            "[0.0, 0.0, 1e-8, 0.0, 0.0, 0.0], "
            "[0.0, 0.0, 0.0, 2.5e-12, 0.0, 0.0], "
            "[0.0, 0.0, 0.0, 0.0, 2.5e-12, 0.0], "
            "[0.0, 0.0, 0.0, 0.0, 0.0, 2.5e-12]]), "
            "triplet: Some([2, 5, 11]), "
            "coorbital: Some(CoorbitalDiagnostics { apparition_count: 2, offset_spread_deg: 4.0, "
            "mean_offset_deg: 45.5, longitude_coverage_deg: 70.25, median_rate_deg_per_day: 0.5 }), "
            "apparitions: Some([[6, 7, 8], [0, 1, 2, 3], [9]]), "
            "window: Some([6, 7]), "
            "state: " + trelline::debug_string(o.state) + ", candidate: " + trelline::debug_string(o.candidate) +
                ", iterations: 12, converged: true, refinement: Reverted, method: CoorbitalRanging }");
}

// The states' own form, written out once, so a change in it shows here too.
TEST(IodOutcome, NestedStateForm) {
  IodOutcome o;
  o.state = state_at(60000.5, 1.25, Origin::earth());
  const std::string form = debug_string(o);
  EXPECT_NE(form.find("state: CartesianCoordinates { t: Epoch { mjd: 60000.5, scale: TDB }, x: 1.25, y: -0.5, "
                      "z: 0.125, vx: 0.001, vy: 0.0172, vz: -0.0003, frame: ICRF, origin: Earth, "
                      "_units: trelline::coordinates::units::AU }, candidate: "),
            std::string::npos)
      << form;
}

TEST(IodOutcome, DefaultsAndEquality) {
  const IodOutcome o;
  EXPECT_FALSE(o.covariance || o.triplet || o.coorbital || o.apparitions || o.window);
  EXPECT_EQ(o.iterations, 0u);
  EXPECT_FALSE(o.converged);
  IodOutcome p = o;
  EXPECT_EQ(p, o);
  p.apparitions = std::vector<IndexList>{{0, 1}, {2, 3}};
  EXPECT_NE(p, o);
}

}}  // namespace
}  // namespace morvek
