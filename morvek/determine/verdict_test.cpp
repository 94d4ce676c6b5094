#include "morvek/determine/verdict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "trelline/body_states.hpp"
#include "trelline/ephemeris_fixture_test.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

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

}}  // namespace
}  // namespace morvek

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kGm = trelline::kSunGmAu3PerDay2;

// A heliocentric ICRF orbit with perihelion `q` (au) at `t0` in the x-y
// plane, moving `speed_factor` times the circular speed there.
trelline::Orbits perihelion_orbit(const std::string& id, double t0, double q, double speed_factor) {
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(t0);
  c.origin = trelline::Origin::sun();
  c.elements = {q, 0.0, 0.0, 0.0, speed_factor * std::sqrt(kGm / q), 0.0};
  trelline::Matrix6 cov{};
  // 150 km and 0.2 mm/s: a well-determined orbit, linear over days.
  for (int i = 0; i < 3; ++i) cov[i][i] = 1e-12, cov[i + 3][i + 3] = 1e-20;
  c.covariance = cov;
  return trelline::Orbits::create({id}, {c}).value();
}

// 0.0005 au from the Earth, 0.006 au/day past it, `lead` days before the pass.
trelline::Orbits earth_flyby(double t0, double lead = 0.5) {
  const auto earth = trelline::body_state(*trelline::ephemeris_fixture::store().spk, 399, 0, 0, t0);
  constexpr double d = 0.0005, w = 0.006;
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(t0);
  c.origin = trelline::Origin::ssb();
  c.elements = {earth[0] + d, earth[1] - lead * w, earth[2], earth[3], earth[4] + w, earth[5]};
  trelline::Matrix6 cov{};
  for (int i = 0; i < 3; ++i) cov[i][i] = 1e-14, cov[i + 3][i + 3] = 1e-20;
  c.covariance = cov;
  return trelline::Orbits::create({"fly"}, {c}).value();
}

std::vector<FitObservation> observed_at(std::initializer_list<double> mjd_tdb) {
  std::vector<FitObservation> out;
  for (double t : mjd_tdb) {
    FitObservation o;
    o.epoch = trelline::Epoch::from_mjd_tdb(t);
    out.push_back(o);
  }
  return out;
}

ODResult fit_of(trelline::Orbits orbit, std::uint64_t width) {
  ODResult r(std::move(orbit));
  if (width != 6) {
    r.solved_covariance = SolvedCovariance{};
    r.solved_covariance->dimension = width;
  }
  return r;
}

ODConfig basic_config() {
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  return config;
}

TEST(FitVerdictAssessment, VerdictOutcomes) {
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  constexpr double t0 = 53100.0;
  // A main-belt orbit at 2.5 au: no body's zone comes near it in ten days.
  const trelline::Orbits belt = perihelion_orbit("belt", t0, 2.5, 1.05);
  struct Case {
    const char* name;
    ODResult result;
    std::vector<FitObservation> observations;
    FitVerdict expected;
  };
  std::vector<Case> cases;
  cases.push_back({"state only, no encounter", fit_of(belt, 6), observed_at({t0 - 5.0, t0 + 1.0, t0 + 5.0}),
                   TrustedVerdict{}});
  cases.push_back({"A1-A3 solved, no encounter", fit_of(belt, 9), observed_at({t0 - 5.0, t0 + 5.0}),
                   WeaklyDeterminedHighN{9}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    assess_fit_verdict(c.result, c.observations, data, basic_config());
    ASSERT_TRUE(c.result.verdict);
    EXPECT_EQ(*c.result.verdict, c.expected);
  }
}

TEST(FitVerdictAssessment, AFlybyInsideTheSpanIntervenes) {
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  constexpr double t0 = 53100.0, d = 0.0005;
  for (std::uint64_t width : {6u, 9u}) {
    SCOPED_TRACE(width);
    ODResult result = fit_of(earth_flyby(t0), width);
    // The output epoch opens the span; the observations close it after the pass.
    assess_fit_verdict(result, observed_at({t0 + 0.2, t0 + 1.0}), data, basic_config());
    ASSERT_TRUE(result.verdict);
    const auto* e = std::get_if<EncounterIntervenes>(&*result.verdict);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->solved_width, width);
    EXPECT_EQ(e->second_order_recoverable, width == 6);
    const auto* ca = std::get_if<CloseApproachEncounter>(&e->event);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->body, "Earth");
    // The Earth bends a 10 km/s pass at 75000 km by well under 5 % and
    // moves its time by far less than an hour.
    EXPECT_NEAR(ca->distance_au, d, 0.05 * d);
    EXPECT_NEAR(ca->epoch_mjd_tdb, t0 + 0.5, 0.04);
  }

  // Six days before the pass (0.036 au out, beyond the Earth's 0.03 au
  // zone) with a span of half a day: neither an event nor a zone inside it,
  // so the width decides.
  ODResult early = fit_of(earth_flyby(t0, 6.0), 6);
  assess_fit_verdict(early, observed_at({t0 + 0.25, t0 + 0.5}), data, basic_config());
  ASSERT_TRUE(early.verdict);
  EXPECT_EQ(*early.verdict, FitVerdict(TrustedVerdict{}));
}

TEST(FitVerdictAssessment, AnEndOfTheSpanInsideTheSunsZone) {
  // Perihelion 0.3 au at t0, inside the Sun's 0.387 au zone, with the
  // distance growing afterwards: the row at t0 is the nearest, at the seed's
  // own distance (frame rotation round-off only).
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  constexpr double t0 = 53100.0, q = 0.3;
  ODResult result = fit_of(perihelion_orbit("hot", t0, q, 1.2), 6);
  assess_fit_verdict(result, observed_at({t0 + 1.0, t0 + 2.0}), data, basic_config());
  ASSERT_TRUE(result.verdict);
  const auto* e = std::get_if<EncounterIntervenes>(&*result.verdict);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->solved_width, 6u);
  EXPECT_TRUE(e->second_order_recoverable);
  const auto* ca = std::get_if<CloseApproachEncounter>(&e->event);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->body, "Sun");
  EXPECT_EQ(ca->epoch_mjd_tdb, t0);
  EXPECT_NEAR(ca->distance_au, q, 1e-12);
}

TEST(FitVerdictAssessment, EveryFailureLeavesTheVerdictAsItWas) {
  constexpr double t0 = 53100.0;
  const FitVerdict earlier = WeaklyDeterminedHighN{11};
  const trelline::Orbits belt = perihelion_orbit("belt", t0, 2.5, 1.05);
  const trelline::EphemerisData& data = trelline::ephemeris_fixture::store();
  // The GM table without any planetary kernel: the force model cannot be built.
  trelline::EphemerisData no_kernels = trelline::EphemerisData::empty();
  *no_kernels.gm = *data.gm;
  // Beyond the end of the loaded planetary kernel (2060).
  const trelline::Orbits late = perihelion_orbit("late", 80000.0, 2.5, 1.05);
  struct Case {
    const char* name;
    trelline::Orbits orbit;
    std::vector<FitObservation> observations;
    const trelline::EphemerisData* data;
  };
  const std::vector<Case> cases = {
      {"no observation", belt, {}, &data},
      {"no force model", belt, observed_at({t0 + 1.0}), &no_kernels},
      {"a failed propagation", late, observed_at({80001.0}), &data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::optional<FitVerdict>& before : {std::optional<FitVerdict>{}, std::optional<FitVerdict>{earlier}}) {
      ODResult result = fit_of(c.orbit, 6);
      result.verdict = before;
      assess_fit_verdict(result, c.observations, *c.data, basic_config());
      EXPECT_EQ(result.verdict, before);
    }
  }
}

}}  // namespace
}  // namespace morvek
