#include "morvek/determine/verdict.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace {

using trelline::EventKind;
using trelline::EventRecord;
namespace ep = trelline::event_payload;

EventRecord approach(EventKind kind, double t, double d, std::string body = "Earth", std::string orbit = "o") {
  if (kind == EventKind::Periapsis) {
    trelline::CloseApproachRecord r;
    r.orbit_id = std::move(orbit);
    r.body_name = std::move(body);
    r.t_ca = trelline::Epoch::from_mjd_tdb(t);
    r.distance_au = d;
    return EventRecord::periapsis(std::move(r));
  }
  const auto epoch = trelline::Epoch::from_mjd_tdb(t);
  if (kind == EventKind::CloseApproachStart) {
    return EventRecord::make<EventKind::CloseApproachStart>(orbit, std::nullopt, body, epoch, std::nullopt,
                                                            ep::ZoneCrossing{d, d * 149597870.7});
  }
  return EventRecord::make<EventKind::CloseApproachEnd>(orbit, std::nullopt, body, epoch, std::nullopt,
                                                        ep::ZoneCrossing{d, d * 149597870.7});
}

EventRecord nonlinear(double t, double value, double threshold, std::string orbit = "o") {
  return EventRecord::make<EventKind::NonlinearityExceeded>(orbit, std::nullopt, "", trelline::Epoch::from_mjd_tdb(t),
                                                            std::nullopt, ep::ThresholdExceeded{value, threshold});
}

EventRecord impact(double t) {
  return EventRecord::make<EventKind::Impact>("o", std::nullopt, "Earth", trelline::Epoch::from_mjd_tdb(t),
                                              std::nullopt, ep::Impact{});
}

CloseApproachEncounter ca(std::string body, double t, double d) { return {std::move(body), t, d}; }

TEST(FitVerdict, EncounterFromEvents) {
  constexpr double lo = 100.0, hi = 200.0;
  const double just_below = std::nextafter(lo, 0.0);
  const double just_above = std::nextafter(hi, 1e9);
  struct Case {
    const char* name;
    std::vector<EventRecord> events;
    std::uint64_t width;
    std::optional<EncounterIntervenes> expected;
  };
  const std::vector<Case> cases = {
      {"no events", {}, 6, std::nullopt},
      {"a close approach beats a nonlinearity crossing", {nonlinear(120, 5, 1), approach(EventKind::Periapsis, 150, 0.01)},
       6, EncounterIntervenes{ca("Earth", 150, 0.01), 6, true}},
      {"the nearest of start, end and minimum",
       {approach(EventKind::CloseApproachStart, 140, 0.05), approach(EventKind::Periapsis, 150, 0.01, "Moon"),
        approach(EventKind::CloseApproachEnd, 160, 0.05)},
       6, EncounterIntervenes{ca("Moon", 150, 0.01), 6, true}},
      {"equal distances: the first in event order",
       {approach(EventKind::Periapsis, 170, 0.02, "Mars"), approach(EventKind::Periapsis, 130, 0.02, "Venus")}, 9,
       EncounterIntervenes{ca("Mars", 170, 0.02), 9, false}},
      {"one instant outside the span is ignored",
       {approach(EventKind::Periapsis, just_below, 0.01), approach(EventKind::Periapsis, just_above, 0.01)}, 6,
       std::nullopt},
      {"an event exactly at t_min counts", {approach(EventKind::Periapsis, lo, 0.01)}, 6,
       EncounterIntervenes{ca("Earth", lo, 0.01), 6, true}},
      {"an event exactly at t_max counts", {approach(EventKind::Periapsis, hi, 0.01)}, 6,
       EncounterIntervenes{ca("Earth", hi, 0.01), 6, true}},
      {"the earliest nonlinearity crossing", {nonlinear(180, 9, 2), nonlinear(110, 3, 2), nonlinear(110, 4, 2)}, 9,
       EncounterIntervenes{HighNonlinearityEncounter{110, 3, 2}, 9, false}},
      {"another orbit's events are ignored", {approach(EventKind::Periapsis, 150, 0.01, "Earth", "other")}, 6,
       std::nullopt},
      {"other kinds are ignored", {impact(150)}, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encounter_from_events(c.events, "o", lo, hi, c.width), c.expected);
  }
}

TEST(FitVerdict, WithoutEncounter) {
  EXPECT_EQ(verdict_without_encounter(6), FitVerdict(TrustedVerdict{}));
  EXPECT_EQ(verdict_without_encounter(9), FitVerdict(WeaklyDeterminedHighN{9}));
  EXPECT_EQ(verdict_without_encounter(7), FitVerdict(WeaklyDeterminedHighN{7}));
}

trelline::Orbits cartesian_orbit() {
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(60000.0);
  c.origin = trelline::Origin::sun();
  c.elements = {1.0, 0.1, 0.0, 0.0, 0.017, 0.001};
  trelline::Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i][i] = 1e-12;
  c.covariance = cov;
  return trelline::Orbits::create({"o"}, {c}).value();
}

TEST(FitVerdict, SolvedWidth) {
  ODResult r(cartesian_orbit());
  EXPECT_EQ(solved_width(r), 6u);
  r.solved_covariance = SolvedCovariance{};
  r.solved_covariance->dimension = 9;
  EXPECT_EQ(solved_width(r), 9u);
}

TEST(FitVerdict, ExtendedCovarianceTransfer) {
  ODResult r(cartesian_orbit());
  quennic::Matrix<9> c9{};
  // A symmetric matrix with distinct entries in every block.
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) c9[i][j] = (i == j ? 1.0 : 0.01) * 1e-10 * (1 + i + j);
  }
  r.covariance_9x9 = c9;

  // Without non-gravitational parameters the orbit is left as it was.
  trelline::Orbits plain = cartesian_orbit();
  apply_extended_covariance(plain, r);
  EXPECT_EQ(plain.coordinates(), cartesian_orbit().coordinates());
  EXPECT_FALSE(plain.non_grav_params(0));

  trelline::Orbits ng = cartesian_orbit();
  trelline::NonGravParams p;
  p.a1 = 1e-10;
  ng.set_non_grav_params(0, p);
  const trelline::Orbits before = ng;
  apply_extended_covariance(ng, ODResult(cartesian_orbit()));  // no 9 x 9: unchanged
  EXPECT_EQ(ng.coordinates(), before.coordinates());
  EXPECT_EQ(ng.non_grav_params(0), before.non_grav_params(0));

  apply_extended_covariance(ng, r);
  const auto& coords = ng.coordinates()[0];
  ASSERT_TRUE(coords.covariance);
  ASSERT_TRUE(coords.extended_covariance);
  ASSERT_TRUE(ng.non_grav_params(0)->covariance);
  // A Cartesian orbit takes the blocks as they are.
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ((*coords.covariance)[i][j], c9[i][j]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(coords.extended_covariance->cross[i][k], c9[i][6 + k]);
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      EXPECT_EQ((*ng.non_grav_params(0)->covariance)[a][b], c9[6 + a][6 + b]);
      EXPECT_EQ(coords.extended_covariance->params[a][b], c9[6 + a][6 + b]);
    }
  }
}

}  // namespace
}  // namespace morvek
