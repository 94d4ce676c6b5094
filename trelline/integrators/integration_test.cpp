// The integration settings (stand-ins and the refused dt_min), the derived
// step sizes, the records a run starts with, the texts of every integration
// failure, run labels, and the start-state evaluation on the fixture force
// model, inside and outside its kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/integrators/integrator.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Both serve only as inputs. A NaN compares unequal even to itself, so the cases check the
// replacement value or an empty optional, not the NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using V3 = std::array<double, 3>;

// --- settings ------------------------------------------------------------------------

TEST(IntegratorSettings, StandInsAreReplacedByWhatTheyStandFor) {
  // Each case changes one setting of a default config and checks that setting alone. The members
  // are plain function pointers, so the lambdas may not capture; they can still use kNaN and kInf
  // because those are constants at namespace scope.
  struct Case {
    const char* name;
    void (*set)(IntegratorConfig&);
    void (*check)(const IntegratorConfig&);
  };
  const Case cases[] = {
      {"epsilon 0", [](IntegratorConfig& c) { c.epsilon = 0.0; }, [](const IntegratorConfig& c) { EXPECT_EQ(c.epsilon, 1e-9); }},
      {"epsilon negative", [](IntegratorConfig& c) { c.epsilon = -1e-12; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.epsilon, 1e-9); }},
      {"epsilon NaN", [](IntegratorConfig& c) { c.epsilon = kNaN; }, [](const IntegratorConfig& c) { EXPECT_EQ(c.epsilon, 1e-9); }},
      {"epsilon kept", [](IntegratorConfig& c) { c.epsilon = 1e-12; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.epsilon, 1e-12); }},
      {"max_steps 0", [](IntegratorConfig& c) { c.max_steps = 0; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.max_steps, 10'000'000u); }},
      {"max_dense_steps 0", [](IntegratorConfig& c) { c.max_dense_steps = 0; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.max_dense_steps, 100'000u); }},
      {"dt_initial NaN", [](IntegratorConfig& c) { c.dt_initial = kNaN; },
       [](const IntegratorConfig& c) { EXPECT_FALSE(c.dt_initial); }},
      {"dt_initial inf", [](IntegratorConfig& c) { c.dt_initial = kInf; },
       [](const IntegratorConfig& c) { EXPECT_FALSE(c.dt_initial); }},
      {"dt_min -inf", [](IntegratorConfig& c) { c.dt_min = -kInf; }, [](const IntegratorConfig& c) { EXPECT_FALSE(c.dt_min); }},
      {"dt_min kept", [](IntegratorConfig& c) { c.dt_min = 1e-3; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.dt_min, std::optional<double>(1e-3)); }},
      {"divisor 0", [](IntegratorConfig& c) { c.encounter_timescale_divisor = 0.0; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.encounter_timescale_divisor, 1000.0); }},
      {"hysteresis NaN", [](IntegratorConfig& c) { c.origin_switching_hysteresis = kNaN; },
       [](const IntegratorConfig& c) { EXPECT_EQ(c.origin_switching_hysteresis, 0.2); }},
  };
  for (const Case& k : cases) {
    // The expectations sit inside the lambdas, so a failure points at the table line. The trace
    // adds the name of the case, which matters when several cases share one check.
    SCOPED_TRACE(k.name);
    IntegratorConfig c;
    k.set(c);
    k.check(c.with_replacements());
    auto checked = IntegratorConfig::checked(c);
    // A failed ASSERT leaves the whole test, so value() is not reached on an error and the
    // remaining cases do not run.
    ASSERT_TRUE(checked.ok());
    k.check(checked.value());
  }
}

TEST(IntegratorSettings, DtMinAboveDtMaxIsRefusedNamingBoth) {
  IntegratorConfig c;
  // Only dt_min is set; the limit of 100 days it collides with is the default dt_max.
  c.dt_min = 200.0;
  auto r = IntegratorConfig::checked(c);
  ASSERT_FALSE(r.ok());
  // The whole text is compared, including how numbers print: 200.0 appears as "200". Rewording the
  // message or changing its number format breaks this test.
  EXPECT_EQ(r.error(),
            "dt_min = 200 days exceeds dt_max = 100 days — the step controller keeps every step within [dt_min, "
            "dt_max], which would hold no step");
  c.dt_min = 100.0;  // the largest admissible
  EXPECT_TRUE(IntegratorConfig::checked(c).ok());
}

// --- derived step sizes --------------------------------------------------------------

TEST(DerivedSteps, FollowTheTimeScaleWithinTheirClamps) {
  const double k2 = kDerivationGm;
  struct Case {
    const char* name;
    V3 r, v;
    double dt_initial, dt_min;  // 0: checked separately
  };
  // r/v time scales: (1, 0.1) 10 days; (0.01, 1) 0.01 day; (1e-3, 100) 1e-5 day.
  const Case cases[] = {
      {"hyperbolic, T = r/v = 10 days", {1.0, 0.0, 0.0}, {0.0, 0.1, 0.0}, 0.5, 1e-7},
      {"T = 0.01 day", {0.01, 0.0, 0.0}, {0.0, 0.0, 1.0}, 0.001, 1e-10},
      {"T = 1e-5 day", {0.0, 1e-3, 0.0}, {100.0, 0.0, 0.0}, 0.001, 1e-12},
  };
  // All three states are unbound, so there is no period and the time scale is r/v. With T = 10,
  // T/20 = 0.5 and T/1e8 = 1e-7 pass unclamped. With T = 0.01, T/20 = 0.0005 is raised to 0.001
  // while 1e-10 stays. With T = 1e-5, both 5e-7 and 1e-13 are raised, to 0.001 and 1e-12.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const DerivedSteps d = derive_step_sizes(k.r, k.v);
    // T/20 and T/1e8 are single roundings of r/v: a few ulps.
    EXPECT_NEAR(d.dt_initial, k.dt_initial, 4 * std::numeric_limits<double>::epsilon() * k.dt_initial);
    EXPECT_NEAR(d.dt_min, k.dt_min, 4 * std::numeric_limits<double>::epsilon() * k.dt_min);
  }
  // A circular orbit of radius 2.5 au: period 1443.8 days.
  const DerivedSteps d = derive_step_sizes({0.0, 2.5, 0.0}, {-std::sqrt(k2 / 2.5), 0.0, 0.0});
  // Kepler's third law with the semi-major axis equal to the radius, worked out here independently
  // of the energy route in the derivation.
  const double period = 2.0 * std::numbers::pi * std::sqrt(2.5 * 2.5 * 2.5 / k2);
  EXPECT_NEAR(d.time_scale, period, 1e-9);  // a = -k2/(2E) from the energy: relative rounding ~1e-15
  // Exact comparison is right here: a clamped result is the bound itself and carries no rounding.
  EXPECT_EQ(d.dt_initial, 20.0);  // T/20 = 72.2 days held to the longest first step
  EXPECT_EQ(d.dt_min, 1e-6);  // 1.444e-5 clamped
  // A circular orbit of radius 1 au (period 365.26 days) keeps T/20 = 18.26 days.
  const DerivedSteps one = derive_step_sizes({1.0, 0.0, 0.0}, {0.0, std::sqrt(k2), 0.0});
  EXPECT_NEAR(one.time_scale, 2.0 * std::numbers::pi / std::sqrt(k2), 1e-9);  // relative rounding ~1e-15
  // The same division on the same stored time scale, so it must match to the last bit. The literal
  // on the next line guards against a time scale that is wrong but consistent.
  EXPECT_EQ(one.dt_initial, one.time_scale / 20.0);
  EXPECT_NEAR(one.dt_initial, 18.263, 0.001);
  // Degenerate states still give steps inside the clamps.
  for (const auto& [r, v] : {std::pair<V3, V3>{{0, 0, 0}, {0, 0, 0}}, {{kNaN, 0, 0}, {0, 0, 0}},
                             std::pair<V3, V3>{{1e12, 0, 0}, {0, 1e-12, 0}}}) {
    const DerivedSteps e = derive_step_sizes(r, v);
    // Written as a range test on purpose: a NaN step fails both comparisons, so this also shows
    // that the 0/0 and NaN states do not leak a NaN through the clamps.
    EXPECT_TRUE(e.dt_initial >= 0.001 && e.dt_initial <= 20.0) << e.dt_initial;
    EXPECT_TRUE(e.dt_min >= 1e-12 && e.dt_min <= 1e-6) << e.dt_min;
  }
}

// --- records of a fresh run ------------------------------------------------------------

TEST(ForOrbit, Gr15RecordStartsFromItsTable) {
  // The method is left at its default, which must give GR15. epsilon and max_steps get values that
  // differ from the defaults, so the checks below show that they reach the record.
  IntegratorConfig c;
  c.epsilon = 1e-11;
  c.max_steps = 77;
  const V3 r{0.0, 2.5, 0.0}, v{-std::sqrt(kDerivationGm / 2.5), 0.0, 0.0};
  const DerivedSteps d = derive_step_sizes(r, v);
  IntegrationRun<double> run = c.for_orbit<double>(r, v);
  // Must stay an ASSERT: gr15() returns null for a run that holds the other method, and the next
  // line dereferences it.
  ASSERT_EQ(run.integrator.method(), IntegratorMethod::GR15);
  const Gr15Integrator<double>& g = *run.integrator.gr15();
  EXPECT_EQ(g.dt_initial, d.dt_initial);
  EXPECT_EQ(g.dt_min, d.dt_min);
  EXPECT_EQ(g.dt_max, 100.0);
  EXPECT_EQ(g.epsilon, 1e-11);
  EXPECT_EQ(g.corrector_max_iterations, 12u);
  EXPECT_EQ(g.corrector_tolerance, 1e-12);
  EXPECT_EQ(g.max_steps, 77u);
  // The literal is one representable value below 0.1. EXPECT_EQ compares exactly, so tidying it to
  // 0.1 would fail.
  EXPECT_EQ(g.pi_alpha, 0.09999999999999999);
  EXPECT_EQ(g.pi_beta, 0.05714285714285715);
  // From here to error_ratio_prev, the values are the ones Integrator::clear_history() restores
  // after an origin switch. If a fresh record starts differently, clear_history() has to change
  // with it.
  EXPECT_FALSE(g.state.history);
  EXPECT_EQ(g.state.dt_prev, 0.0);
  EXPECT_EQ(g.state.b[6][2], 0.0);
  EXPECT_EQ(g.dt_next, d.dt_initial);
  EXPECT_EQ(g.error_ratio_prev, 1.0);
  // Building a run calls no force model; the derived steps come from position and velocity alone.
  EXPECT_EQ(g.evaluations, 0u);
  EXPECT_EQ(g.corrector_cap_hits, 0u);
  EXPECT_EQ(run.integrator.max_steps(), 77u);
  EXPECT_TRUE(run.orbit_id.empty());
  EXPECT_FALSE(run.object_id);
  // setup() and integrate_to() both read this flag to decide whether to attach the CentralPeriapse
  // set, so a fresh run has to start with it false.
  EXPECT_FALSE(run.central_periapse_attached);
}

TEST(ForOrbit, ConfiguredStepsBypassTheClamps) {
  const V3 r{0.0, 2.5, 0.0}, v{-std::sqrt(kDerivationGm / 2.5), 0.0, 0.0};
  IntegratorConfig c;
  // Far above the 20 days that cap a derived first step, and above dt_max too. for_orbit() takes a
  // configured value as it is, without comparing it with either.
  c.dt_initial = 500.0;
  c.dt_min = 80.0;  // above the derived dt_initial (20 days), below dt_max
  auto run = c.for_orbit<double>(r, v);
  EXPECT_EQ(run.integrator.gr15()->dt_initial, 500.0);
  EXPECT_EQ(run.integrator.gr15()->dt_min, 80.0);
  EXPECT_EQ(run.integrator.first_step(), 500.0);
}

TEST(ForOrbit, Dop853RecordAndTheTypesWithoutIt) {
  // Unbound, with r/v = 10 days, so the derived first step is 10/20 = 0.5 day. dt_initial is left
  // unset to let that value through, while dt_min is configured.
  const V3 r{1.0, 0.0, 0.0}, v{0.0, 0.1, 0.0};
  IntegratorConfig c;
  c.integrator = IntegratorMethod::DOP853;
  c.epsilon = -1.0;  // stands for 1e-9
  c.dt_min = 1e-4;
  auto run = c.for_orbit<double>(r, v);
  ASSERT_EQ(run.integrator.method(), IntegratorMethod::DOP853);
  const Dop853Integrator<double>& d = *run.integrator.dop853();
  EXPECT_EQ(d.initial_step, 0.5);
  EXPECT_EQ(d.dt_min, 1e-4);
  // The caller passes the raw -1.0; for_orbit() makes the replacement itself before handing
  // epsilon over as rtol.
  EXPECT_EQ(d.rtol, 1e-9);
  // for_orbit() sets only the first step, dt_min, max_steps and rtol for DOP853. This value and
  // the four after it are therefore fixed, and no setting of the run reaches them.
  EXPECT_EQ(d.atol, 1e-14);
  EXPECT_EQ(d.beta, 0.04);
  EXPECT_EQ(d.safety, 0.9);
  EXPECT_EQ(d.fac_min, 0.333);
  EXPECT_EQ(d.fac_max, 6.0);
  EXPECT_EQ(d.evaluations, 0u);
  EXPECT_EQ(d.err_old, 0.0);
  EXPECT_FALSE(d.last_dense);
  EXPECT_EQ(run.integrator.first_step(), 0.5);

  // First-order jets (and Jet2<1>) integrate with GR15 whatever is asked.
  EXPECT_EQ(c.for_orbit<quennic::Jet1<6>>(r, v).integrator.method(), IntegratorMethod::GR15);
  // The choice is made per number type at compile time through kHasDop853, so the same config c
  // yields different methods for different jets.
  EXPECT_EQ(c.for_orbit<quennic::Jet2<6>>(r, v).integrator.method(), IntegratorMethod::DOP853);
#if QUENNIC_ALL_JET_TYPES
  EXPECT_EQ(c.for_orbit<quennic::Jet2<1>>(r, v).integrator.method(), IntegratorMethod::GR15);
  EXPECT_EQ(c.for_orbit<quennic::Jet3<9>>(r, v).integrator.method(), IntegratorMethod::DOP853);
#endif
}

TEST(IntegrationRunLabels, ReplaceThePreviousOnes) {
  auto run = IntegratorConfig{}.for_orbit<double>({1, 0, 0}, {0, 0.017, 0});
  // The explicit length matters: seven characters, the NUL and the x make 9 bytes. Built from the
  // bare literal, the string would stop at the NUL after 7.
  run.set_labels(std::string("2024 AB\0x", 9), std::string("obj"));
  EXPECT_EQ(run.orbit_id, std::string("2024 AB\0x", 9));  // bytes, a NUL included
  EXPECT_EQ(run.object_id, std::optional<std::string>("obj"));
  // Passing no object id clears the earlier "obj"; it does not mean "keep what was there".
  run.set_labels("second", std::nullopt);
  EXPECT_EQ(run.orbit_id, "second");
  EXPECT_FALSE(run.object_id);
}

// --- failure texts ------------------------------------------------------------------------

TEST(IntegrationErrorTexts, RenderEveryVariant) {
  // The two texts format numbers differently. display fixes times to six decimals, so
  // 51544.123456789 becomes 51544.123457, and wall times to one, so 12.34 becomes 12.3. debug
  // keeps all the digits and writes whole values with ".0".
  struct Case {
    IntegrationError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {IntegrationError::step_too_small(1e-13, 60000.5), "Step size too small: dt=1e-13 at t=60000.500000",
       "StepTooSmall { dt: 1e-13, t: 60000.5 }"},
      {IntegrationError::step_too_small(-2.5e-9, 51544.123456789),
       "Step size too small: dt=-2.5e-9 at t=51544.123457", "StepTooSmall { dt: -2.5e-9, t: 51544.123456789 }"},
      {IntegrationError::max_steps_exceeded(3, 60001.25, 60010.0),
       "Max steps exceeded: 3 steps, reached t=60001.250000, target t_final=60010.000000",
       "MaxStepsExceeded { steps: 3, t: 60001.25, t_final: 60010.0 }"},
      {IntegrationError::force_model("No SPK segment covers epoch MJD TDB 40000"),
       "Force model error: No SPK segment covers epoch MJD TDB 40000",
       "ForceModel { message: \"No SPK segment covers epoch MJD TDB 40000\" }"},
      {IntegrationError::wall_time_exceeded(12.34, 10.0, 4512, 60123.5, 61000.0),
       "Wall time exceeded: 12.3s > 10.0s limit after 4512 steps, reached t=60123.500000, target "
       "t_final=61000.000000",
       "WallTimeExceeded { elapsed_s: 12.34, limit_s: 10.0, steps: 4512, t: 60123.5, t_final: 61000.0 }"},
      {IntegrationError::missing_body_state(399, 60000.0),
       "Missing body state for NAIF id 399 at t=60000.000000 (MJD TDB) during origin-switch transform",
       "MissingBodyState { naif_id: 399, t: 60000.0 }"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.e.to_string(), k.display);
    EXPECT_EQ(k.e.debug_string(), k.debug);
  }
}

// --- the start state ------------------------------------------------------------------------

std::shared_ptr<const DynamicalSystem> basic_system() {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  // Throws because ASSERT macros work only in functions returning void. GoogleTest reports the
  // exception as a failure of the calling test.
  if (!b.ok()) throw std::runtime_error(b.error().message());
  return b->system_share();
}

TEST(EvaluateForceModel, CompletesTheStartStateOrNamesTheEpoch) {
  auto ctx = PropagationContext::from_system(basic_system());
  const Vec3<double> r{2.1, -1.4, 0.3}, v{0.005, 0.009, 0.001};

  const double t = 53000.25;
  auto s = evaluate_force_model<double>(Epoch::from_mjd_tdb(t), r, v, ctx);
  // The streamed part runs only when the assertion fails, so error() is not asked of a successful
  // result.
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->t, t);
  EXPECT_EQ(s->position, r);
  EXPECT_EQ(s->velocity, v);
  // Exact equality holds because both calls give the same model the same position, velocity and
  // time; any shift of the epoch on the way would show up here.
  EXPECT_EQ(s->acceleration, ctx.acceleration<double>(r, v, t).value());

  // A UTC epoch is moved to TDB first.
  auto utc = Epoch::try_from_mjd_utc(53000.25);
  ASSERT_TRUE(utc.ok());
  auto su = evaluate_force_model<double>(utc.value(), r, v, ctx);
  ASSERT_TRUE(su.ok());
  EXPECT_EQ(su->t, utc->mjd_tdb());
  // TDB runs ahead of UTC by about 64 s at this date, roughly 0.00074 day, which a double near
  // 53000 resolves easily. An epoch passed on without conversion would give equality and fail.
  EXPECT_GT(su->t, 53000.25);

  // Outside the kernels: the caller's input, an error value with the epoch.
  const double outside = 40000.5;
  // The direct call supplies the force model's own message, so the comparison below fixes only the
  // prefix, the epoch and the joining, not the wording of the model.
  auto direct = ctx.acceleration<double>(r, v, outside);
  ASSERT_FALSE(direct.ok());
  auto bad = evaluate_force_model<double>(Epoch::from_mjd_tdb(outside), r, v, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "could not evaluate the force model at MJD TDB 40000.5: " + direct.error());

  // Jets take the same path, partials seeded by the caller.
  using J = quennic::Jet1<6>;
  Vec3<J> rj, vj;
  for (int k = 0; k < 3; ++k) {
    // Seeds 0 to 2 are the position components and 3 to 5 the velocity components, filling the six
    // partials of Jet1<6> without overlap.
    rj[k] = J::variable(r[k], k);
    vj[k] = J::variable(v[k], 3 + k);
  }
  auto sj = evaluate_force_model<J>(Epoch::from_mjd_tdb(t), rj, vj, ctx);
  ASSERT_TRUE(sj.ok());
  // Only the value parts are compared, and exactly, so the jet evaluation must round just like the
  // plain double one. The partials are not checked here.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(sj->acceleration[k].value(), s->acceleration[k]);
}

}}  // namespace
}  // namespace trelline
