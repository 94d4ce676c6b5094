// Run preparation of the ephemeris products: the one-orbit batch, the
// Cartesian orbit, the propagation settings, the error texts, the window and
// its light-time lead, and states read back from a propagated trajectory.
#include "trelline/ephemeris.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/elements.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/propagation/pipeline_fixture_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Non-finite inputs for the edge cases: infinity appears as a last light-time step and as an
// epoch, NaN as an epoch, a position and a query time.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a state from position in au and velocity in au/day at a TDB epoch. It sets no covariance,
// so tests that need one add it afterwards. Tests that need Keplerian input overwrite the
// representation tag and leave the six numbers as they are.
Coordinates cartesian(double mjd, std::array<double, 6> s, Frame frame = Frame::ICRF,
                      Origin origin = Origin::ssb()) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(mjd);
  c.origin = origin;
  c.frame = frame;
  c.elements = s;
  return c;
}

// --- the one-orbit batch ----------------------------------------------------

TEST(OneOrbitBatch, ChecksLengthThenRepresentationAndAcceptsNone) {
  // Only the tag differs from the Cartesian record below, so a rejection can come from the
  // representation alone and not from the epoch, the frame or the values.
  Coordinates kep = cartesian(60000.0, {1, 0, 0, 0, 0.017, 0});
  kep.representation = Representation::Keplerian;
  const Coordinates cart = cartesian(60000.0, {1, 0, 0, 0, 0.017, 0});
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<Coordinates> coords;
    const char* error;  // null: accepted
  };
  // Each failing row breaks a single rule. The first has three records of one representation for
  // two ids; the second has matching lengths and puts the odd record last, so comparing just the
  // first two would miss it.
  const Case cases[] = {
      {"two ids, three records", {"a", "b"}, {cart, cart, cart}, "length mismatch: 2 orbit IDs but 3 coordinates"},
      {"Keplerian after two Cartesian",
       {"a", "b", "c"},
       {cart, cart, kep},
       "mixed representations: expected Cartesian, got Keplerian"},
      {"no orbits", {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Orbits::from_coordinates(c.ids, c.coords);
    // A null text marks an accepted batch. Failures are compared as whole strings, so the counts
    // and both representation names are part of what is checked.
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value().size(), 0u);
      // With no record to take a representation from, an empty batch reports Cartesian instead of
      // failing.
      EXPECT_EQ(r.value().representation(), Representation::Cartesian);
    }
  }
}

// --- the Cartesian orbit ----------------------------------------------------

TEST(OrbitToCartesian, CartesianPassesThroughWithoutKernels) {
  // Heliocentric ecliptic with a covariance and an extended covariance: any
  // conversion would need the Sun's GM and an SPK offset, neither present.
  Coordinates c = cartesian(60000.125, {0.1 + 0.2, 1.0 / 3.0, -1e-300, 0.0171, -std::nextafter(0.0, 1.0), 5e-3},
                            Frame::EclipticJ2000, Origin::sun());
  Matrix6 p{};
  // The diagonal runs from 1e-12 to 6e-12. The symmetric pair added next, 1e-15, is far below
  // sqrt(1e-12 * 4e-12) = 2e-12, so the matrix stays positive definite.
  for (int k = 0; k < 6; ++k) p[k][k] = 1e-12 * (k + 1);
  p[0][3] = p[3][0] = 1e-15;
  c.covariance = p;
  ExtendedCovariance x{};
  // One entry in each block is enough to make a dropped or cleared extended covariance show up in
  // the whole-record comparison.
  x.cross[2][1] = 3e-20;
  x.params[1][1] = 1e-28;
  c.extended_covariance = x;
  const SPKSet no_spk;
  const GmTable no_gm;
  const auto r = orbit_to_cartesian(c, "pass", no_spk, no_gm);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), c);
  // Equality alone would accept 0.0 for -0.0, so the bits are compared as well. The inputs include
  // 0.1 + 0.2, 1/3 and the negative smallest subnormal, which an extra rounding or a flush to zero
  // would alter.
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.value().elements[k]), std::bit_cast<std::uint64_t>(c.elements[k]));
  }
}

TEST(OrbitToCartesian, CometaryConvertsInItsOwnFrameAndOrigin) {
  const testing_fixture::Apophis a = testing_fixture::apophis_199();
  const EphemerisData& data = ephemeris_fixture::store();
  // Unlike the pass-through case, this conversion needs the real GM table. The result must keep
  // the frame, origin and epoch of the input and still carry both covariances.
  const auto r = orbit_to_cartesian(a.orbit, "99942", *data.spk, *data.gm);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Coordinates& c = r.value();
  EXPECT_EQ(c.representation, Representation::Cartesian);
  EXPECT_EQ(c.frame, Frame::EclipticJ2000);
  EXPECT_EQ(c.origin, Origin::sun());
  EXPECT_EQ(c.t, a.orbit.t);
  EXPECT_TRUE(c.covariance.has_value());
  EXPECT_TRUE(c.extended_covariance.has_value());
  // The heliocentric two-body invariants give back q and e: the semi-latus
  // rectum h^2/mu = q (1 + e) and e from the energy. A barycentric state
  // would miss them by the Sun's offset (1e-3 au).
  const Vector6& s = c.elements;
  // Body 10 is the Sun, read from the same table the conversion was given. A slightly different GM
  // here would shift q and e by more than the 1e-12 allowed.
  const double mu = data.gm->gm_au3_day2(10).value();
  const double r_au = std::hypot(s[0], s[1], s[2]);
  // Specific orbital energy, v^2/2 - mu/r. It is negative for a bound orbit, which makes the
  // eccentricity below come out under 1.
  const double energy = 0.5 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]) - mu / r_au;
  // The components of r x v. All three are needed for h^2, and hz alone gives the tilt from the
  // ecliptic pole.
  const double hx = s[1] * s[5] - s[2] * s[4], hy = s[2] * s[3] - s[0] * s[5], hz = s[0] * s[4] - s[1] * s[3];
  const double h2 = hx * hx + hy * hy + hz * hz;
  // From e^2 = 1 + 2 E h^2 / mu^2. On a circular orbit E = -mu/(2r) and h^2 = mu r, so the second
  // term is -1 and e is 0.
  const double e = std::sqrt(1.0 + 2.0 * energy * h2 / (mu * mu));
  // The fixture's cometary elements start with perihelion distance, eccentricity and inclination,
  // the last in radians since it is compared with an arc cosine.
  const double q = a.orbit.elements[0], e_want = a.orbit.elements[1];
  // 1e-12: a handful of roundings in the conversion and in the invariants.
  EXPECT_NEAR(h2 / mu / (q * (1.0 + e_want)), 1.0, 1e-12);
  EXPECT_NEAR(e, e_want, 1e-12);
  // The inclination: the angular momentum about the ecliptic pole.
  EXPECT_NEAR(std::acos(hz / std::sqrt(h2)), a.orbit.elements[2], 1e-12);
}

TEST(OrbitToCartesian, AConversionFailureNamesTheOrbit) {
  Coordinates kep = cartesian(60000.0, {1.5, 0.2, 0.1, 0.3, 0.4, 0.5}, Frame::ICRF, Origin::sun());
  kep.representation = Representation::Keplerian;
  // Keplerian elements cannot become a velocity without the central body's GM, so the empty table
  // forces the failure. The id passed by the caller is what the message puts in quotes.
  const SPKSet no_spk;
  const GmTable no_gm;
  const auto r = orbit_to_cartesian(kep, "lonely", no_spk, no_gm);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().which(), PropagationError::Case::Transform);
  EXPECT_EQ(r.error().message(), "Transform error for 'lonely': No gravitational parameter found for origin Sun");
}

// --- the propagation settings -----------------------------------------------

TEST(EphemerisConfig, PropagationSettingsCopyTheRunAndFixTheRest) {
  // The force model, frame, uncertainty method, STM flag and encounter divisor are all set away
  // from the defaults checked at the end of the test, so a field that is not copied shows up as
  // its default.
  EphemerisConfig config;
  config.force_model = ForceModelTier::Full;
  config.frame = Frame::EclipticJ2000;
  config.excluded_perturbers = {Origin::moon(), Origin::earth()};
  config.ephemeris_overlap_policy = EphemerisOverlapPolicy::ExcludeAndIntegrate;
  config.uncertainty_method = {UncertaintyMethod::SecondOrder{}};
  config.compute_stm = true;
  config.num_threads = 3;
  config.integration.epsilon = 1e-11;
  config.integration.max_steps = 12345;
  config.integration.dt_min = 1e-6;
  config.integration.origin_switching_enabled = false;
  config.integration.encounter_timescale_divisor = 250.0;
  // The iteration limit is used by the light-time step, which reads it from the ephemeris settings
  // directly, so no propagation field is compared with it.
  config.max_light_time_iterations = 7;
  config.compute_diagnostics = false;

  // The propagation settings are derived in one call after all assignments. Later changes to the
  // ephemeris settings would not reach this result.
  const PropagationConfig p = config.propagation_config();
  EXPECT_EQ(p.force_model, ForceModelTier::Full);
  EXPECT_EQ(p.frame, Frame::EclipticJ2000);
  EXPECT_EQ(p.excluded_perturbers, config.excluded_perturbers);
  EXPECT_EQ(p.ephemeris_overlap_policy, EphemerisOverlapPolicy::ExcludeAndIntegrate);
  EXPECT_EQ(p.uncertainty_method, config.uncertainty_method);
  EXPECT_TRUE(p.compute_stm);
  EXPECT_EQ(p.num_threads, 3u);
  EXPECT_EQ(p.integration.epsilon, 1e-11);
  EXPECT_EQ(p.integration.max_steps, 12345u);
  EXPECT_EQ(p.integration.dt_min, std::optional<double>(1e-6));
  EXPECT_FALSE(p.integration.origin_switching_enabled);
  // The divisor is set inside the integration settings but read through an accessor of the
  // propagation settings, so this also checks that the accessor finds the copied value.
  EXPECT_EQ(p.encounter_timescale_divisor(), 250.0);

  // From here on the values are fixed for the ephemeris products and not taken from a setting of
  // the same name: no diagnostics, no retained samples, no stop condition and no extra bodies.
  EXPECT_EQ(p.diagnostics, DiagnosticsConfig{});
  EXPECT_FALSE(p.diagnostics.any());
  EXPECT_FALSE(p.sample_retention);
  EXPECT_FALSE(p.stop_condition);
  // Starting from default event settings and changing one flag makes the comparison cover the
  // whole structure: anything else that differs from the defaults fails too.
  EventSettings events;
  events.dense_output = false;
  EXPECT_EQ(p.events, events);
  // The products look states up between epochs, so the run has to keep its dense trajectory.
  // Without it they end in the missing-trajectory error tested further down.
  EXPECT_TRUE(p.internal_trajectory);
  EXPECT_TRUE(p.check_ephemeris_overlap);
  EXPECT_TRUE(p.bodies.empty());

  // The defaults copy as defaults.
  const PropagationConfig d = EphemerisConfig{}.propagation_config();
  EXPECT_EQ(d.force_model, ForceModelTier::Basic);
  EXPECT_EQ(d.frame, Frame::ICRF);
  EXPECT_TRUE(d.uncertainty_method.is<UncertaintyMethod::FirstOrder>());
  EXPECT_EQ(d.encounter_timescale_divisor(), 1000.0);
  EXPECT_FALSE(d.compute_stm);
}

// --- error texts ------------------------------------------------------------

TEST(EphemerisErrors, Texts) {
  // Built once and used on both sides of its row, so that row checks the prefix added around an
  // SPK error and does not pin the SPK text itself.
  const auto no_path = SPKError::no_path(10, 0);
  struct Case {
    std::string got;
    std::string want;
  };
  // The rows fix the number formats as well as the wording. Steps and ratios have three decimals
  // and an unpadded exponent, so 2.5e-9 gives 2.500e-9 and 12.5 gives 1.250e1, while infinity
  // prints as inf. Observation epochs have nine decimals, so 60000.25 gives 60000.250000000.
  // Wrapped errors add their prefixes from the outside in, and the flag of an observation error
  // selects radar or optical.
  const Case cases[] = {
      {LightTimeError::not_converged(3, 2.5e-9).to_string(),
       "light-time did not converge in 3 iterations (last |dtau| = 2.500e-9 days)"},
      {LightTimeError::not_converged(0, kInf).to_string(),
       "light-time did not converge in 0 iterations (last |dtau| = inf days)"},
      {LightTimeError::diverged(5, 12.5).to_string(),
       "light-time diverged after 5 iterations (propagated distance 1.250e1x the geometric one, guard trips above "
       "10x)"},
      {LightTimeError::propagation("no dense trajectory").to_string(),
       "propagation failed during light-time correction: no dense trajectory"},
      {EphemerisGenerationError::propagation(PropagationError::orbits(OrbitsError::empty())).message(),
       "propagation error: Orbits error: empty orbits collection"},
      {EphemerisGenerationError::aberration(LightTimeError::not_converged(2, 1e-3)).message(),
       "aberration error: light-time did not converge in 2 iterations (last |dtau| = 1.000e-3 days)"},
      {EphemerisGenerationError::light_time_text("radar trajectory out of coverage at MJD TDB 60000.5").message(),
       "aberration error: propagation failed during light-time correction: radar trajectory out of coverage at MJD "
       "TDB 60000.5"},
      {EphemerisGenerationError::spk(no_path).message(), "SPK evaluation error: " + no_path.to_string()},
      {EphemerisGenerationError::thread_pool("no workers").message(), "thread pool error: no workers"},
      {EphemerisGenerationError::observation(true, 3, "253", 56290.123456789, LightTimeError::not_converged(3, 2.5e-9))
           .message(),
       "radar observation 3 (station 253) at MJD TDB 56290.123456789: light-time did not converge in 3 iterations "
       "(last |dtau| = 2.500e-9 days)"},
      {EphemerisGenerationError::observation(false, 0, "I41", 60000.25, LightTimeError::diverged(1, 11.0)).message(),
       "optical observation 0 (station I41) at MJD TDB 60000.250000000: light-time diverged after 1 iterations "
       "(propagated distance 1.100e1x the geometric one, guard trips above 10x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EphemerisErrors, KindsAndPayloads) {
  // The payload accessors return pointers that are null when the error holds no payload of that
  // type, so callers can test the pointer instead of switching on the kind.
  const auto p = EphemerisGenerationError::propagation(PropagationError::empty_times());
  EXPECT_EQ(p.kind(), EphemerisGenerationError::Kind::Propagation);
  ASSERT_NE(p.propagation_error(), nullptr);
  EXPECT_EQ(p.propagation_error()->which(), PropagationError::Case::EmptyTimes);
  EXPECT_EQ(p.light_time_error(), nullptr);
  EXPECT_EQ(p.to_string(), p.message());

  // The inner error keeps its kind, iteration count and last step as values, so a caller does not
  // have to parse them out of the text.
  const auto a = EphemerisGenerationError::aberration(LightTimeError::not_converged(4, 0.5));
  EXPECT_EQ(a.kind(), EphemerisGenerationError::Kind::Aberration);
  EXPECT_EQ(a.propagation_error(), nullptr);
  ASSERT_NE(a.light_time_error(), nullptr);
  EXPECT_EQ(a.light_time_error()->kind(), LightTimeError::Kind::NotConverged);
  EXPECT_EQ(a.light_time_error()->iterations(), 4u);
  EXPECT_EQ(a.light_time_error()->value(), 0.5);

  // Plain text is wrapped in a light-time error of kind Propagation, which is why its full message
  // carries both the aberration and the light-time prefix.
  const auto t = EphemerisGenerationError::light_time_text("why");
  ASSERT_NE(t.light_time_error(), nullptr);
  EXPECT_EQ(t.light_time_error()->kind(), LightTimeError::Kind::Propagation);
  EXPECT_EQ(t.light_time_error()->text(), "why");

  // An observation error exposes its light-time cause through the same accessor as an aberration
  // error, so a non-null pointer does not by itself prove the kind is Aberration.
  const auto o = EphemerisGenerationError::observation(true, 1, "253", 1.0, LightTimeError::diverged(2, 20.0));
  EXPECT_EQ(o.kind(), EphemerisGenerationError::Kind::Observation);
  ASSERT_NE(o.light_time_error(), nullptr);
  EXPECT_EQ(o.light_time_error()->kind(), LightTimeError::Kind::Diverged);

  EXPECT_EQ(EphemerisGenerationError::spk(SPKError::no_path(10, 0)).kind(), EphemerisGenerationError::Kind::Spk);
  EXPECT_EQ(EphemerisGenerationError::thread_pool("x").kind(), EphemerisGenerationError::Kind::ThreadPool);
}

// --- the missing trajectory -------------------------------------------------

EventRecord overlap_event(std::string name, Origin body, double mjd, double distance_au, double speed_au_day) {
  // Distance and speed stay in au and au/day in the event; the error text converts them to km and
  // m/s.
  return EventRecord::make<EventKind::EphemerisOverlap>("o", std::nullopt, std::move(name),
                                                        Epoch::from_mjd_tdb(mjd), body,
                                                        event_payload::EphemerisOverlap{distance_au, speed_au_day});
}

TEST(DenseTrajectoryError, ShortTextWithoutAnOverlap) {
  EXPECT_EQ(dense_trajectory_error("shared radar propagation", {}).to_string(),
            "propagation failed during light-time correction: shared radar propagation produced no dense "
            "trajectory cache");
  // A list that is not empty but has no overlap. The short text must depend on the kind of event,
  // not on the list being empty.
  const EventList other{EventRecord::make<EventKind::LagrangeZoneEntry>("o", std::nullopt, "Earth",
                                                                    Epoch::from_mjd_tdb(60000.0), Origin::earth(),
                                                                    event_payload::LagrangeZone{1})};
  const LightTimeError e = dense_trajectory_error("ephemeris propagation", other);
  EXPECT_EQ(e.kind(), LightTimeError::Kind::Propagation);
  EXPECT_EQ(e.text(), "ephemeris propagation produced no dense trajectory cache");
}

TEST(DenseTrajectoryError, AnOverlapNamesTheBodyAndWhatToSet) {
  // Catalogue number 433 corresponds to NAIF id 2000433, the form in which the message reports it.
  const Origin eros = Origin::asteroid(433).value();
  // The first overlap wins, after an event of another kind.
  const EventList events{
      EventRecord::make<EventKind::LagrangeZoneEntry>("o", std::nullopt, "Earth", Epoch::from_mjd_tdb(59999.0),
                                                  Origin::earth(), event_payload::LagrangeZone{1}),
      overlap_event("Moon", Origin::moon(), 60000.1234567, 1e-6, 1e-5),
      overlap_event("Eros", eros, 60000.0, 0.0, 0.0),
  };
  // List order decides, not time: the Moon event comes first although the Eros one has the earlier
  // epoch. The numbers are 1e-6 au = 149.598 km and 1e-5 au/day = 1495.98 km per 86400 s =
  // 17.314568 m/s, with the epoch rounded to six decimals.
  EXPECT_EQ(dense_trajectory_error("shared radar propagation", events).text(),
            "shared radar propagation produced no dense trajectory: the initial state overlaps perturber Moon (NAIF "
            "301) at MJD TDB 60000.123457 — 149.598 km, 17.314568 m/s — so propagation short-circuited to that "
            "body's SPK ephemeris instead of integrating, and this product requires an integrated trajectory. Set "
            "`ephemeris_overlap_policy: EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied state "
            "with Moon removed from the force model, or name it in `excluded_perturbers`");
  // A very close overlap at zero relative speed. 2e-9 au is 0.299 km, and the zero speed is still
  // printed with its six decimals.
  const EventList asteroid{overlap_event("Eros", eros, 60000.0, 2e-9, 0.0)};
  EXPECT_EQ(dense_trajectory_error("ephemeris propagation", asteroid).text(),
            "ephemeris propagation produced no dense trajectory: the initial state overlaps perturber Eros (NAIF "
            "2000433) at MJD TDB 60000.000000 — 0.299 km, 0.000000 m/s — so propagation short-circuited to that "
            "body's SPK ephemeris instead of integrating, and this product requires an integrated trajectory. Set "
            "`ephemeris_overlap_policy: EphemerisOverlapPolicy::ExcludeAndIntegrate` to integrate the supplied state "
            "with Eros removed from the force model, or name it in `excluded_perturbers`");
}

// --- the window -------------------------------------------------------------

TEST(EphemerisWindow, LeadIsThreeLightCrossingsOfTheOuterDistance) {
  // The expected lead is 3 * (outer + 1.5) / c, where outer is the farthest distance allowed for
  // and 1.5 au is a margin. With outer = 3 and c about 173.14 au/day that is 13.5 / 173.14, or
  // 0.078 day.
  const double mu = kSunGmAu3PerDay2, c = kSpeedOfLightAuPerDay;
  Coordinates kep = cartesian(60000.0, {1, 0, 0, 0, 0.02, 0});
  kep.representation = Representation::Keplerian;
  struct Case {
    const char* name;
    Coordinates orbit;
    double outer;  // au, before the cap
  };
  // Speeds follow v^2 = mu (2/r - 1/a): at r = 1 with a = 2 that gives 1.5 mu. For the record that
  // is not Cartesian no distance is derived from the elements, and a fixed 50 au is used.
  const Case cases[] = {
      // a = 2, e = 0.5 at perihelion (r = 1): aphelion 3.
      {"bound", cartesian(60000.0, {0, 1, 0, -std::sqrt(1.5 * mu), 0, 0}), 3.0},
      // Tilted out of every plane, the same orbit rotated: the aphelion does
      // not depend on the orientation.
      {"bound, tilted",
       cartesian(60000.0, {0, std::sqrt(0.5), std::sqrt(0.5), -std::sqrt(1.5 * mu), 0, 0}), 3.0},
      // Twice the escape speed at 2 au: unbound, 2 + 10.
      {"hyperbolic", cartesian(60000.0, {2, 0, 0, 0, 2 * std::sqrt(mu), 0}), 12.0},
      {"not Cartesian", kep, 50.0},
      // a = 5000, e = 0.9 at perihelion 500: aphelion 9500, capped at 1000.
      {"capped", cartesian(60000.0, {500, 0, 0, 0, std::sqrt(mu * (2.0 / 500.0 - 1.0 / 5000.0)), 0}), 1000.0},
  };
  // Dividing by the expected lead makes the tolerance relative, so one bound serves leads from
  // 0.078 day up to the capped 17.35 days.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // 1e-13 relative: the aphelion comes through the energy and a square
    // root of the eccentricity.
    EXPECT_NEAR(ephemeris_lead_days(k.orbit) / (3.0 * (k.outer + 1.5) / c), 1.0, 1e-13);
  }
  // A circular orbit at 0.1 au would lead by 0.0277 day: the floor holds.
  EXPECT_EQ(ephemeris_lead_days(cartesian(60000.0, {0.1, 0, 0, 0, std::sqrt(mu / 0.1), 0})), 0.05);
  // The cap is 1000 au plus the 1.5 au margin.
  EXPECT_EQ(ephemeris_lead_days(cartesian(60000.0, {5000, 0, 0, 0, 1, 0})), 3.0 * 1001.5 / c);
  // A state that is not a number has no outer distance: it gets the cap,
  // never a NaN lead that would start the window at NaN.
  EXPECT_EQ(ephemeris_lead_days(cartesian(60000.0, {kNaN, 0, 0, 0, 1, 0})), 3.0 * 1001.5 / c);
}

TEST(EphemerisWindow, SpansTheEpochsWithTheLeadBeforeThem) {
  Coordinates kep = cartesian(60000.0, {1, 0, 0, 0, 0.02, 0});
  kep.representation = Representation::Keplerian;
  // The orbit is not Cartesian, so its outer distance is the fixed 50 au and the margin makes it
  // 51.5. The lead is then 154.5 / 173.14, about 0.89 day, whatever the epochs are.
  const double lead = 3.0 * 51.5 / kSpeedOfLightAuPerDay;
  // Deliberately unsorted with a NaN in the middle: the window must come from the smallest and
  // largest finite epochs, not from the first and last entries.
  const std::vector<double> epochs{60010.0, kNaN, 60000.0, 60020.5};
  const auto w = ephemeris_propagation_window(epochs, kep);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start, 60000.0 - lead);
  EXPECT_EQ(w->end, 60020.5);

  // One usable epoch still gives a window of nonzero length, because the lead is taken off the
  // start while the end stays on the epoch.
  const auto one = ephemeris_propagation_window(std::vector<double>{kNaN, 61000.0}, kep);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->start, 61000.0 - lead);
  EXPECT_EQ(one->end, 61000.0);

  struct Case {
    const char* name;
    std::vector<double> epochs;
  };
  // NaN entries are skipped, but a single infinity of either sign rejects the whole list even when
  // another epoch is finite, since the window would have no finite bound on that side.
  const Case none[] = {
      {"no epochs", {}},
      {"all NaN", {kNaN, kNaN}},
      {"an infinite epoch", {60000.0, kInf}},
      {"a negative infinite epoch", {-kInf, 60000.0}},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ephemeris_propagation_window(c.epochs, kep));
  }
}

// --- frames -----------------------------------------------------------------

TEST(EphemerisFrames, OnlyIcrfAndEclipticRotateToTheSky) {
  // An empty result means the frame can be used, so the value reads as an optional error and not
  // as a success flag.
  EXPECT_FALSE(unrotatable_frame(Frame::ICRF, "ephemeris generation"));
  EXPECT_FALSE(unrotatable_frame(Frame::EclipticJ2000, "radar generation"));
  struct Case {
    Frame frame;
    const char* product;
    const char* want;
  };
  // The product name is inserted into the message unchanged, which lets the ephemeris and radar
  // paths share one check and still say which of them refused.
  const Case cases[] = {
      {Frame::Galactic, "ephemeris generation",
       "Not implemented: ephemeris generation in the Galactic frame: only ICRF and EclipticJ2000 integrations can be "
       "rotated to the sky"},
      {Frame::ITRF93, "radar generation",
       "Not implemented: radar generation in the ITRF93 frame: only ICRF and EclipticJ2000 integrations can be "
       "rotated to the sky"},
  };
  for (const Case& c : cases) {
    const auto e = unrotatable_frame(c.frame, c.product);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->which(), PropagationError::Case::NotImplemented);
    EXPECT_EQ(e->message(), c.want);
  }
  // The wrapped form keeps the inner text whole behind the propagation prefix. Dereferencing
  // directly relies on the loop above having shown that Galactic yields an error.
  EXPECT_EQ(EphemerisGenerationError::propagation(*unrotatable_frame(Frame::Galactic, "radar generation")).message(),
            "propagation error: Not implemented: radar generation in the Galactic frame: only ICRF and EclipticJ2000 "
            "integrations can be rotated to the sky");
}

TEST(EphemerisFrames, EclipticToIcrfTurnsAboutTheEquinox) {
  // The ecliptic pole lies at declination 90 - obliquity on the ICRF
  // colure of RA 270 deg.
  const auto pole = ecliptic_state_to_icrf({0, 0, 1, 0, 0, 2});
  // Position and velocity turn by the same rotation about x, so x stays zero and the velocity,
  // given as twice the position, must come out as exactly twice the rotated position. A rotation
  // in the wrong direction would flip the sign of the sine terms.
  EXPECT_EQ(pole[0], 0.0);
  EXPECT_EQ(pole[1], -kSinObliquity);
  EXPECT_EQ(pole[2], kCosObliquity);
  EXPECT_EQ(pole[3], 0.0);
  EXPECT_EQ(pole[4], -2.0 * kSinObliquity);
  EXPECT_EQ(pole[5], 2.0 * kCosObliquity);
  // The inverse of the engine's own ICRF-to-ecliptic rotation.
  State6 s{0.3, -1.2, 0.7, 0.01, 0.02, -0.015};
  // The engine's rotation works in place, so the ICRF values have to be copied before it
  // overwrites them.
  const State6 icrf = s;
  rotate_icrf_to_ecliptic(s);
  const auto back = ecliptic_state_to_icrf(s);
  // 1e-15 au: a few roundings in two rotations of unit-sized numbers.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back[k], icrf[k], 1e-15) << k;
}

// --- states on a propagated trajectory --------------------------------------

// A near-Earth orbit given in ICRF about the barycentre, propagated in
// `frame` with a covariance over ten days, as a product would run it.
PropagationResult propagate_for(Frame frame, const std::vector<Epoch>& targets) {
  State6 s{0.9, 0.45, 0.1, -0.008, 0.015, 0.002};
  // The start state is turned into the integration frame first, so both runs describe the same
  // physical orbit and their results can be compared after rotating back.
  if (frame == Frame::EclipticJ2000) rotate_icrf_to_ecliptic(s);
  Coordinates orbit = cartesian(56279.5, s, frame);
  Matrix6 p{};
  // Standard deviations of 1e-7 au and 1e-9 au/day. Each block is a multiple of the identity,
  // which a rotation leaves unchanged, so the same matrix is right in either frame.
  for (int k = 0; k < 6; ++k) p[k][k] = k < 3 ? 1e-14 : 1e-18;
  orbit.covariance = p;
  auto one = Orbits::from_coordinates({"near"}, {orbit});
  // Thrown rather than asserted because fatal gtest assertions need a function returning void, and
  // this one returns the propagation result.
  if (!one.ok()) throw std::runtime_error(one.error().to_string());
  EphemerisConfig config;
  // The orbit, the settings and the fixture's force system must all use the same frame, so all
  // three are taken from the one argument.
  config.frame = frame;
  auto r = propagate_batch(one.value(), targets, ephemeris_fixture::system(frame).system_share(),
                           config.propagation_config());
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

TEST(BarycentricStateAt, ReadsThePropagatedStatesBack) {
  const std::vector<Epoch> targets{Epoch::from_mjd_tdb(56280.0), Epoch::from_mjd_tdb(56283.7),
                                   Epoch::from_mjd_tdb(56290.0)};
  const EphemerisData& data = ephemeris_fixture::store();
  // Filled by the ICRF pass and read by the ecliptic pass, so it has to live outside the frame
  // loop.
  std::array<std::array<double, 6>, 3> icrf_states{};
  // ICRF must come first: in the other order the ecliptic states would be compared with the zeros
  // the array starts with.
  for (Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    SCOPED_TRACE(display(frame));
    const PropagationResult r = propagate_for(frame, targets);
    ASSERT_TRUE(r.trajectory);
    ASSERT_TRUE(r.trajectory->observable);
    // A reference into the result's trajectory, valid only while that result is alive, which here
    // is the rest of this pass.
    const DenseTrajectory<double>& plain = r.trajectory->plain;
    ASSERT_EQ(r.states.size(), targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const double t = targets[k].mjd_tdb();
      // The return value has two layers: an error when a needed body position cannot be found, and
      // an empty optional when the time is not covered. Both are checked before the state is read.
      const auto s = barycentric_state_at(plain, *data.spk, frame, t);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s.value());
      const CartesianCoordinates& row = r.states.coordinates()[k];
      const std::array<double, 6> want{row.x, row.y, row.z, row.vx, row.vy, row.vz};
      // 1e-12 au and au/day: the rows come from the same segments.
      for (int i = 0; i < 6; ++i) EXPECT_NEAR((*s.value())[i], want[i], 1e-12) << k << ' ' << i;
      // The ecliptic pass assigns the stored value to itself, which keeps the ICRF reference
      // intact for the comparison that follows.
      icrf_states[k] = frame == Frame::ICRF ? *s.value() : icrf_states[k];
      if (frame == Frame::EclipticJ2000) {
        const auto in_icrf = ecliptic_state_to_icrf(*s.value());
        // 1e-9 au: two integrations in different frames, each to its own
        // tolerance over ten days.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(in_icrf[i], icrf_states[k][i], 1e-9) << k << ' ' << i;
      }
    }
    // Outside the span and for NaN: nothing, and no error.
    for (double t : {plain.t_first() - 1.0, plain.t_last() + 1.0, kNaN}) {
      // Callers must test the optional as well as the result, because a time without coverage is
      // not reported as a failure.
      const auto s = barycentric_state_at(plain, *data.spk, frame, t);
      ASSERT_TRUE(s.ok());
      EXPECT_FALSE(s.value());
    }

    // The same segments about the Earth: the Earth's barycentric state in the
    // integration frame is added.
    std::vector<DenseSegment<double>> about_earth = plain.segments();
    // Only the central body changes and the segments' contents stay as they were, so the same
    // numbers are now read as offsets from the Earth.
    for (DenseSegment<double>& seg : about_earth) seg.set_central_body(Origin::earth());
    const DenseTrajectory<double> shifted = DenseTrajectory<double>::from_list(std::move(about_earth));
    // The middle target lies well inside the span, so neither lookup below can come back empty for
    // lack of coverage.
    const double t = targets[1].mjd_tdb();
    const auto base = barycentric_state_at(plain, *data.spk, frame, t);
    const auto moved = barycentric_state_at(shifted, *data.spk, frame, t);
    ASSERT_TRUE(moved.ok());
    ASSERT_TRUE(moved.value());
    // Body 399 is the Earth and 0 the solar system barycentre. The state is requested in the
    // integration frame because the offset is added before any rotation to ICRF.
    const BodyState earth = body_state(*data.spk, 399, 0, static_cast<std::uint8_t>(frame), t);
    // 1e-15 au: one addition of numbers below 2 au.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR((*moved.value())[i], (*base.value())[i] + earth[i], 1e-15) << i;

    // A central body the kernels cannot place is the SPK error.
    const SPKSet empty;
    // The Earth-centred copy is needed here, since its states require an Earth position to reach
    // the barycentre. The time is covered, so the failure comes from the empty kernel set.
    const auto failed = barycentric_state_at(shifted, empty, frame, t);
    EXPECT_FALSE(failed.ok());
  }
}

}}  // namespace
}  // namespace trelline
