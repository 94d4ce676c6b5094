// The score of a candidate orbit on a subset of observations, on the test
// ephemeris (DE405 excerpt, Basic tier): observations made by the batch
// ephemeris generator from a main-belt orbit, five of them moved north by
// 1 to 5 arcsec. Every observation has the same station, catalogue and
// reported sigma, so their weights agree and the chi-squares of the moved
// ones stand as 1 : 4 : 9 : 16 : 25 whatever the weighting makes of them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvek/od/rejection_loop.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/ephemeris_generation.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Observer;

constexpr double kEpoch = 53000.0;  // MJD TDB, inside the excerpt
constexpr double kArcsec = 1.0 / 206264.80624709636;
constexpr double kInf = std::numeric_limits<double>::infinity();

const trelline::Context& context() { return tarsel::testing::fixture_context(); }

trelline::Coordinates belt_state() {
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = trelline::Epoch::from_mjd_tdb(kEpoch);
  c.origin = trelline::Origin::sun();
  c.frame = trelline::Frame::ICRF;
  c.elements = {-2.3867, 1.1469, 0.9693, -0.00515, -0.00862, -0.00198};
  trelline::Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = i < 3 ? 1e-12 : 1e-16;
  c.covariance = p;
  return c;
}

ODConfig basic_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  return c;
}

trelline::Orbits belt_orbit() {
  auto o = trelline::Orbits::from_coordinates({"belt"}, {belt_state()});
  if (!o.ok()) throw std::runtime_error(o.error().to_string());
  return std::move(o).value();
}

struct Arc {
  trelline::Orbits orbits = belt_orbit();
  std::vector<Observer> observers;
  std::vector<FitObservation> observations;
  std::string id = "belt";
  ODConfig config = basic_config();

  Arc() {
    for (std::size_t i = 0; i < 20; ++i) {
      const double t = kEpoch + 5.0 + 30.0 * static_cast<double>(i);
      trelline::ObserverSite site{trelline::ObserverSite::Code{"G96"}};
      auto located = site.locate(trelline::TimeScale::TDB, context().ephemeris(), t);
      if (!located.ok()) throw std::runtime_error(located.error().to_string());
      observers.push_back(located.value());
    }
    trelline::EphemerisConfig settings = config.propagation_config();
    settings.frame = trelline::Frame::ICRF;
    auto built = trelline::BuiltSystem::from_context(context(), config.force_model, trelline::Frame::ICRF);
    if (!built.ok()) throw std::runtime_error(built.error().message());
    built.value().set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
    auto rows = trelline::generate_optical(orbits, observers, built.value().system_share(), settings);
    if (!rows.ok()) throw std::runtime_error(rows.error().to_string());
    for (std::size_t i = 0; i < observers.size(); ++i) {
      OpticalPayload p;
      p.station = "G96";
      p.ast_cat = "V";
      p.reported_sigmas = std::pair{0.5, 0.5};
      p.ra = rows.value().rows.observables[i].lon;
      p.dec = rows.value().rows.observables[i].lat;
      // Observations 2, 5, 8, 11, 14 moved north by 1 to 5 arcsec.
      if (i % 3 == 2 && i < 15) p.dec += static_cast<double>(i / 3 + 1) * kArcsec;
      observations.push_back(FitObservation{std::nullopt, p, "obs" + std::to_string(i), std::nullopt,
                                            observers[i].coordinates.t});
    }
  }

  ResidualScope scope() const {
    return ResidualScope{orbits, id, observations, observers, context(), config, {}};
  }
  trelline::CartesianCoordinates state() const {
    return trelline::cartesian_state(orbits.coordinates(0));
  }
};

const Arc& arc() {
  static const Arc a;
  return a;
}

TEST(ScoreSubset, ChiSquaresComeInSubsetOrder) {
  const Arc& a = arc();
  const std::vector<std::size_t> subset{14, 2, 8, 0};
  auto chi2 = chi2_at(a.scope(), a.state(), *belt_state().covariance, FittedIncrements{}, subset);
  ASSERT_TRUE(chi2.ok()) << chi2.error().to_string();
  ASSERT_EQ(chi2.value().size(), 4u);
  const double unit = chi2.value()[1];
  ASSERT_GT(unit, 0.1);
  // The propagation noise (1e-4 arcsec) against offsets of 1 arcsec and more.
  EXPECT_NEAR(chi2.value()[0] / unit, 25.0, 1e-2);
  EXPECT_NEAR(chi2.value()[2] / unit, 9.0, 1e-2);
  EXPECT_LT(chi2.value()[3] / unit, 1e-6);
}

TEST(ScoreSubset, MedianAndReducedValueOfTheSubset) {
  const Arc& a = arc();
  const auto cov = *belt_state().covariance;
  auto unit_chi2 = chi2_at(a.scope(), a.state(), cov, FittedIncrements{}, std::vector<std::size_t>{2});
  ASSERT_TRUE(unit_chi2.ok());
  const double unit = unit_chi2.value()[0];
  struct Case {
    const char* name;
    std::vector<std::size_t> subset;
    std::size_t width;
    double median;   // in units of the 1-arcsec chi-square
    double reduced;  // the same
  };
  const Case cases[] = {
      // 1, 4, 9, 16, 25: median 9, sum 55 over 2 * 5 - 6 = 4.
      {"the five moved ones", {14, 11, 8, 5, 2}, 6, 9.0, 55.0 / 4.0},
      // Sum 55 over max(10 - 9, 1).
      {"width 9", {2, 5, 8, 11, 14}, 9, 9.0, 55.0},
      // 0, 0, 1, 4: the upper middle of an even count is 1; 5 over 8 - 6.
      {"two clean, two moved", {0, 1, 2, 5}, 6, 1.0, 2.5},
      {"clean only", {0, 1, 3, 4}, 6, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = score_subset(a.state(), cov, FittedIncrements{}, a.scope(), c.subset, c.width);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // As above: offsets of 1 arcsec against 1e-4 arcsec of noise.
    EXPECT_NEAR(s.value().median_chi2 / unit, c.median, 1e-2);
    EXPECT_NEAR(s.value().reduced_chi2 / unit, c.reduced, 1e-2);
    EXPECT_EQ(s.value().non_finite, 0u);
  }
}

TEST(ScoreSubset, EmptySubsetScoresInfinityAndNonFiniteRowsAreCounted) {
  const Arc& a = arc();
  const auto cov = *belt_state().covariance;
  auto empty = score_subset(a.state(), cov, FittedIncrements{}, a.scope(), {}, 6);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), (SubsetScore{kInf, kInf, 0}));

  Arc broken = a;
  std::get<OpticalPayload>(broken.observations[4].kind).dec = std::numeric_limits<double>::quiet_NaN();
  auto s = score_subset(broken.state(), cov, FittedIncrements{}, broken.scope(), std::vector<std::size_t>{0, 4, 2}, 6);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().non_finite, 1u);
}

TEST(ScoreSubset, AStateFarOffScoresWorse) {
  // A position 1e-4 au off moves a belt object by several arcseconds.
  const Arc& a = arc();
  const auto cov = *belt_state().covariance;
  trelline::CartesianCoordinates off = a.state();
  off.x += 1e-4;
  const std::vector<std::size_t> clean{0, 1, 3, 4, 6, 7};
  auto at_truth = score_subset(a.state(), cov, FittedIncrements{}, a.scope(), clean, 6);
  auto moved = score_subset(off, cov, FittedIncrements{}, a.scope(), clean, 6);
  ASSERT_TRUE(at_truth.ok() && moved.ok());
  EXPECT_GT(moved.value().reduced_chi2, 1e3 * std::max(at_truth.value().reduced_chi2, 1e-6));
}

TEST(ScoreSubset, RejectedObservationsAreReevaluatedAtTheSolutionsOrbit) {
  // The solution's state and covariance make the orbit; the chi-squares are
  // those of the same orbit scored directly.
  const Arc& a = arc();
  LmOutcome<7> solution;
  solution.fitted_state = a.state();
  solution.fitted_state.y += 2e-6;
  solution.state_covariance = *belt_state().covariance;
  const std::vector<std::size_t> rejected{5, 0, 11};
  auto direct = chi2_at(a.scope(), solution.fitted_state, solution.state_covariance, FittedIncrements{}, rejected);
  auto via = reevaluate_at_solution(a.scope(), solution, rejected);
  ASSERT_TRUE(direct.ok() && via.ok());
  EXPECT_EQ(via.value(), direct.value());
}

}}  // namespace
}  // namespace morvek
