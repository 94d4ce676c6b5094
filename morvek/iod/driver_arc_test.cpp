// The initial-orbit driver on the near-Earth arc the whole-fit tests share:
// three 30-day windows 400 days apart of an object with a = 0.92 au.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvek/iod/driver.hpp"
#include "morvek/iod/refinement.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/propagation/propagate.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// The truth's heliocentric ICRF state at `t`, propagated with the force model
// that made the observations.
std::array<double, 6> heliocentric_truth(const trelline::Epoch& t) {
  trelline::PropagationConfig p;
  p.force_model = trelline::ForceModelTier::Basic;
  auto built = trelline::BuiltSystem::from_context(test_arc::context(), p.force_model, trelline::Frame::ICRF);
  if (!built.ok()) throw std::runtime_error(built.error().message());
  auto run = trelline::propagate(built.value(), test_arc::orbit_at(test_arc::truth(), false), {t}, p);
  if (!run.ok()) throw std::runtime_error(run.error().message());
  const auto& c = run.value().states.coordinates()[0];
  auto sun = trelline::relative_origin_state(*test_arc::context().ephemeris().spk, trelline::Origin::sun(),
                                             trelline::Origin::ssb(), t, trelline::Frame::ICRF);
  if (!sun.ok()) throw std::runtime_error(sun.error().to_string());
  const auto& s = sun.value();
  return {c.x - s.x, c.y - s.y, c.z - s.z, c.vx - s.vx, c.vy - s.vy, c.vz - s.vz};
}

TEST(RunIodNearEarthArc, ANonCoorbitalObjectPassingTheCoorbitalTestIsSeededNearTheTruth) {
  // Its apparitions keep their offset from the opposition point (the test
  // fires), but no orbit with a near 1 au fits it: the seed must come from
  // the ordinary search on the best apparition, not from the held ranging.
  const std::vector<FitObservation> obs = test_arc::observe(12);
  ODConfig config = test_arc::basic_config();
  config.iod.origin = trelline::Origin::sun();
  const auto r = run_iod(obs, test_arc::arc().observers, test_arc::context().ephemeris(), config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const IodOutcome& o = r.value();
  EXPECT_NE(o.method, IodMethod::CoorbitalRanging);
  EXPECT_FALSE(o.coorbital);
  ASSERT_TRUE(o.apparitions);
  EXPECT_EQ(o.apparitions->size(), 3u);
  EXPECT_EQ(o.state.origin, trelline::Origin::sun());

  const std::array<double, 6> truth = heliocentric_truth(o.state.t);
  // A two-body seed from 15 observations of 0.3 arcsec over 30 days at
  // 1.8 au: a few 1e-4 au and 1e-5 au/day off; the held ranging's seed was
  // 1.8 au away, riding with the Earth.
  EXPECT_LT(std::hypot(o.state.x - truth[0], o.state.y - truth[1], o.state.z - truth[2]), 1e-2);
  EXPECT_LT(std::hypot(o.state.vx - truth[3], o.state.vy - truth[4], o.state.vz - truth[5]), 1e-4);

  // The whole-arc fit started from the seed and its covariance finds the
  // truth; one draw of a chi-square with 6 dof stays below 30 but for a 4e-5
  // tail.
  ASSERT_TRUE(o.covariance);
  trelline::Coordinates start;
  start.representation = trelline::Representation::Cartesian;
  start.t = o.state.t;
  start.origin = o.state.origin;
  start.frame = o.state.frame;
  start.elements = {o.state.x, o.state.y, o.state.z, o.state.vx, o.state.vy, o.state.vz};
  start.covariance = *o.covariance;
  auto orbits = trelline::Orbits::from_coordinates({"NEA"}, {start});
  ASSERT_TRUE(orbits.ok()) << orbits.error().to_string();
  const auto fit = differential_correction(orbits.value(), obs, test_arc::arc().observers, test_arc::context(),
                                           test_arc::basic_config(), std::nullopt, RadarInputs{});
  ASSERT_TRUE(fit.ok()) << fit.error().to_string();
  EXPECT_LT(test_arc::mahalanobis2(fit.value(), test_arc::truth()), 30.0);
}

TEST(RunIodNearEarthArc, ABadlyFittingCoorbitalSeedIsKeptWhenTheOrdinarySearchFails) {
  // A Gauss origin other than the Sun fails every heliocentric attempt at
  // once; the held ranging does not read it, so its seed is all there is.
  const std::vector<FitObservation> obs = test_arc::observe(12);
  ODConfig config = test_arc::basic_config();
  config.iod.origin = trelline::Origin::sun();
  config.iod.gauss_config.origin = trelline::Origin::earth();
  const auto r = run_iod(obs, test_arc::arc().observers, test_arc::context().ephemeris(), config);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().method, IodMethod::CoorbitalRanging);
  ASSERT_TRUE(r.value().coorbital);
  EXPECT_EQ(r.value().coorbital->apparition_count, 3u);
  ASSERT_TRUE(r.value().apparitions && r.value().window);
  EXPECT_EQ(*r.value().window, r.value().apparitions->front());
}

}}  // namespace
}  // namespace morvek
