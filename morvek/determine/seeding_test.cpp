// The seeding of the nine-parameter fit and the final escalation step with a
// stand-in fit: which fits run in which order from which start orbit with
// which configuration, what each failure becomes, and when the escalation
// fires and which fit it keeps, thresholds at and just across their edges.
#include "morvek/determine/seeding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

// Stands for a threshold that cannot be compared: a comparison such as fraction >= NaN is false,
// and NaN is not even equal to itself, so the case that uses it needs its own check further down.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using trelline::ForceModelTier;

// A one-orbit Cartesian batch with `x` as its first element and a covariance.
trelline::Orbits orbit(const std::string& id, double x) {
  // The epoch, origin and five of the six elements are the same in each batch built here, so two
  // batches differ in their id and in `x` alone. That makes `x` a marker by which a test can tell
  // which orbit a fit was started from.
  trelline::Coordinates c;
  c.t = trelline::Epoch{60000.0, trelline::TimeScale::TDB};
  c.origin = trelline::Origin::sun();
  c.elements = {x, 0.1, 0.0, 0.0, 0.017, 0.001};
  trelline::Matrix6 p{};
  // Gives a diagonal covariance with six different variances, 1e-8 up to 6e-8, so that a swap of
  // two elements on the way into a seed would show when the coordinates are compared.
  for (int i = 0; i < 6; ++i) p[i][i] = 1e-8 * (i + 1);
  c.covariance = p;
  return trelline::Orbits::create({id}, {c}).value();
}

// `n` rows of which the first `structural` are outside the arc (unselected
// with a rejection decision) and the rest selected and accepted.
std::vector<ObservationResidual> rows(std::uint64_t structural, std::uint64_t n) {
  // For example, rows(20, 400) makes rows 0 to 19 structural and rows 20 to 399 accepted, a
  // fraction of 0.05. The count holds only while `structural` is at most `n`; a larger value just
  // makes all `n` rows structural.
  std::vector<ObservationResidual> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    RejectionDecision d;
    d.reason = i < structural ? ExclusionReason(ExclusionReason::Kind::outside_arc)
                              : ExclusionReason(ExclusionReason::Kind::accepted);
    // `accepted` and `selected` have to change together with the reason: a row marked outside the
    // arc but still selected does not count as structural, so leaving `selected` at one value
    // would spoil the counts the escalation tests rely on.
    d.accepted = i >= structural;
    out[i].rejection = d;
    out[i].selected = i >= structural;
  }
  return out;
}

// The residuals default to an empty list, whose structural fraction is 0. Tests that look only at
// the order of the fits can leave them out; the escalation tests pass rows() to set the fraction
// of the incoming fit.
ODResult result(const std::string& id, double x, std::vector<ObservationResidual> r = {}) {
  ODResult o(orbit(id, x));
  o.residuals = std::move(r);
  return o;
}

// What one fit of the seeding saw.
struct Call {
  // Id and first element are both kept because a seed built from a fit keeps that fit's id: the
  // pair shows that the coordinates came along with the name.
  std::string seed_id;
  double seed_x;
  std::optional<trelline::NonGravParams> seed_non_grav;
  ODConfig config;
  std::optional<ArcWindows> windows;
};

// A stand-in fit that records its inputs and answers from a script: call k
// fails with "fit k failed" when script[k] is false; otherwise it returns
// the orbit "fit k" at x = 10 + k with `after` structural rows out of
// `total` (or its seed's x plus 1 when `after` is negative).
struct FakeFit {
  // One entry per expected call, in call order. Calls beyond the end fail as well, so an unplanned
  // extra fit shows up as a failure and as a surplus entry in `calls`.
  std::vector<bool> script;
  std::vector<Call> calls;
  // A negative value means that successful fits return no residuals at all. The orbit is at x = 10
  // + k either way. The same count applies to each successful call, six-parameter or
  // nine-parameter.
  std::int64_t after = -1;
  std::uint64_t total = 0;

  // The returned function holds a pointer to this object and writes to `calls` through it. The
  // FakeFit must therefore outlive the function and stay where it is, which is why the tests keep
  // it in a local variable and pass fn() on from there.
  SeedingFit fn() {
    return [this](const trelline::Orbits& seed, const ODConfig& config,
                  const std::optional<ArcWindows>& windows) -> trelline::Result<ODResult, OdError> {
      // The index is taken before the call is recorded, so the first fit is number 0 and its name
      // matches its place in both `script` and `calls`.
      const std::size_t k = calls.size();
      // Recording comes before the scripted answer, so failed fits are counted too and their seeds
      // and configurations can be checked like those of successful ones.
      calls.push_back(
          Call{seed.orbit_id(0), seed.coordinates(0).elements[0], seed.non_grav_params(0), config, windows});
      if (k >= script.size() || !script[k]) {
        // The error carries the call number, so that a ladder error built from several failures
        // shows which rung produced which part. Rendered, it reads "invalid solver configuration:
        // fit 0 failed".
        return trelline::err(OdError::invalid_solver_config("fit " + std::to_string(k) + " failed"));
      }
      return result("fit " + std::to_string(k), 10.0 + static_cast<double>(k),
                    after < 0 ? std::vector<ObservationResidual>{} : rows(static_cast<std::uint64_t>(after), total));
    };
  }
};

// The rejection, the solve-for set and the tier are chosen to differ from what the seeding's
// configurations must contain, so a setting that was not overridden is noticed. The
// representation, the truncation flag and the 17 iterations are there to be found again unchanged.
ODConfig caller_config() {
  ODConfig c;
  c.rejection = RejectionConfig{.kind = RejectionConfig::Kind::Cmc2003};
  c.solve_for = SolveForParams::automatic();
  c.force_model = ForceModelTier::Full;
  c.output_representation = trelline::Representation::Cartesian;
  c.allow_arc_truncation = false;
  c.max_iterations = 17;
  return c;
}

// Observations at TDB dates 60000 + day.
std::vector<FitObservation> observations(const std::vector<double>& days) {
  std::vector<FitObservation> obs;
  for (double d : days) {
    OpticalPayload p;
    p.station = "500";
    obs.push_back(FitObservation{std::nullopt, p, "id", std::nullopt, trelline::Epoch::from_mjd_tdb(60000.0 + d)});
  }
  return obs;
}

// An initial orbit at 60000 TDB; with the default 15-day span around it,
// the arc of observations() below has a core of 4 and two outer windows.
IodOutcome iod() {
  // Only the epoch of the state is filled in: it is the centre around which the windows are laid,
  // and the tests take nothing else from this orbit.
  IodOutcome o;
  o.state.t = trelline::Epoch::from_mjd_tdb(60000.0);
  return o;
}
const std::vector<FitObservation>& arc() {
  // Days -5, 0, 5 and 10 lie within 15 days of the initial orbit and form the core; days -40 and
  // 60 lie outside it, one on each side. The list is static because the ladder cases store its
  // address.
  static const std::vector<FitObservation> a = observations({-40, -5, 0, 5, 10, 60});
  return a;
}
// Two observations inside the span: no windows.
const std::vector<FitObservation>& thin_arc() {
  // Only days 0 and 5 fall within the 15-day span here, against four in arc(). With so small a
  // core no windows are formed, and the ladder has to behave as if there were no initial orbit.
  static const std::vector<FitObservation> a = observations({-40, 0, 5, 60});
  return a;
}

TEST(Seeding, ConstantsAndConfigurations) {
  // The prior variance is exactly the double nearest (1e-7)^2 as computed.
  EXPECT_EQ(kMarsdenPriorVariance, 1e-7 * 1e-7);
  const trelline::NonGravParams p = default_marsden_prior();
  EXPECT_EQ(p.a1, 0.0);
  EXPECT_EQ(p.a2, 0.0);
  EXPECT_EQ(p.a3, 0.0);
  ASSERT_TRUE(p.covariance.has_value());
  for (int i = 0; i < 3; ++i) {
    // The value is written out as the product 1e-7 * 1e-7 gives it in double arithmetic. The
    // literal 1e-14 is a neighbouring but different double and would fail this exact comparison.
    for (int k = 0; k < 3; ++k) EXPECT_EQ((*p.covariance)[i][k], i == k ? 9.999999999999998e-15 : 0.0);
  }
  // With these values the Marsden law alpha (r/r0)^-m (1 + (r/r0)^n)^-k becomes 1/r^2: k = 0 turns
  // the bracket into 1, and m = 2 with r0 = 1 au leaves the inverse square.
  EXPECT_EQ(p.alpha, 1.0);
  EXPECT_EQ(p.r0, 1.0);
  EXPECT_EQ(p.m, 2.0);
  EXPECT_EQ(p.n, 0.0);
  EXPECT_EQ(p.k, 0.0);
  EXPECT_FALSE(p.dt.has_value());
  EXPECT_FALSE(p.dt_variance.has_value());

  const RejectionConfig r = seed_fit_rejection();
  EXPECT_EQ(r, RejectionConfig::adaptive(50.0, 1.0, 100.0));

  const ODConfig caller = caller_config();
  // The two configurations get different tiers, and neither is the caller's Full, so the checks
  // below show that the tier comes from the argument and not from the caller's record.
  const ODConfig six = seed_fit_config(caller, ForceModelTier::Basic);
  const ODConfig nine = non_grav_fit_config(caller, ForceModelTier::Approximate);
  EXPECT_EQ(six.rejection, r);
  EXPECT_EQ(nine.rejection, r);
  EXPECT_EQ(six.solve_for, SolveForParams::state_only());
  EXPECT_EQ(six.solve_for.to_string(), "state_only");
  EXPECT_EQ(nine.solve_for.to_string(), "state_and_non_grav");
  // The text form alone would not prove the contents, so each disposition is checked: the Marsden
  // parameters are the only ones solved among those listed, while the delay, the area-to-mass
  // ratio and the thrust stay out of the solution.
  EXPECT_EQ(nine.solve_for.kind, SolveForParams::Kind::Explicit);
  EXPECT_EQ(nine.solve_for.marsden, Disposition::Solved);
  EXPECT_EQ(nine.solve_for.dt, Disposition::Fixed);
  EXPECT_EQ(nine.solve_for.amrat, Disposition::Fixed);
  EXPECT_FALSE(nine.solve_for.any_thrust(Disposition::Solved) || nine.solve_for.any_thrust(Disposition::Considered));
  EXPECT_EQ(six.force_model, ForceModelTier::Basic);
  EXPECT_EQ(nine.force_model, ForceModelTier::Approximate);
  // Everything else is the caller's.
  for (const ODConfig* c : {&six, &nine}) {
    EXPECT_EQ(c->max_iterations, 17u);
    EXPECT_FALSE(c->allow_arc_truncation);
    EXPECT_EQ(c->output_representation, trelline::Representation::Cartesian);
  }
  // The caller's record is not touched.
  EXPECT_EQ(caller.rejection.kind, RejectionConfig::Kind::Cmc2003);
  EXPECT_TRUE(caller.solve_for.is_auto());
  EXPECT_EQ(caller.force_model, ForceModelTier::Full);

  // The settings in force.
  const ODConfig s;
  // These are the defaults of a configuration nobody has changed. EscalationCase repeats the 0.05
  // and the 20 as its own defaults, and caller_config() leaves them alone, so a change here also
  // moves the edges tested below.
  EXPECT_TRUE(s.structural_escalation);
  EXPECT_EQ(s.structural_fraction_threshold, 0.05);
  EXPECT_EQ(s.structural_min_count, 20u);
  EXPECT_FALSE(s.auto_force_model);
}

TEST(Seeding, TheSeedBatchCarriesTheOrbitAndItsParameters) {
  trelline::Orbits plain = orbit("fit", 1.5);
  plain.set_object_id(0, "2024 AB");

  // Starts as a copy of `plain`, object id included, and then gets one of each kind of parameter.
  // Each value is non-zero, so a parameter lost or reset on the way to the seed cannot pass for
  // one carried over.
  trelline::Orbits rich = plain;
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -3e-12;
  ng.a3 = 2e-13;
  ng.dt = 12.0;
  ng.dt_variance = 4.0;
  rich.set_non_grav_params(0, ng);
  trelline::SRPForceParams srp;
  srp.area_to_mass = 0.01;
  srp.reflectivity = 1.3;
  rich.set_srp_params(0, srp);
  trelline::ThrustParams thrust;
  thrust.arcs.resize(1);
  thrust.arcs[0].start_mjd_tdb = 60010.0;
  thrust.arcs[0].end_mjd_tdb = 60011.0;
  thrust.dv_corrections.push_back({1e-7, 0.0, 0.0});
  rich.set_thrust_params(0, thrust);
  trelline::PhotometricParams phot;
  phot.h = 17.5;
  phot.g1 = 0.15;
  rich.set_photometry(0, phot);

  struct Case {
    const char* name;
    // A reference, so `plain` and `rich` must outlive the table, and the checks that the source is
    // unchanged look at the real batches and not at copies of them.
    const trelline::Orbits& source;
    trelline::NonGravParams non_grav;
  };
  const std::vector<Case> cases = {
      {"no parameters: the default prior, nothing else", plain, default_marsden_prior()},
      {"every parameter passed on as it is", rich, ng},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy taken before the call, since `c.source` refers to the very batch that is handed to
    // the build.
    const trelline::Orbits before = c.source;
    const auto seed = build_non_grav_seed(c.source);
    ASSERT_TRUE(seed.ok()) << seed.error().to_string();
    const trelline::Orbits& s = seed.value();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s.orbit_id(0), "fit");
    // The object id is the one thing set on the source that the seed does not take over; both
    // sources have "2024 AB", so its absence here is a real drop and not an empty input.
    EXPECT_FALSE(s.object_id(0).has_value());
    EXPECT_EQ(s.coordinates(0), c.source.coordinates(0));
    // A source without Marsden parameters gets the default prior; one that has them keeps its own,
    // and the prior is not mixed in. In the second case that means the delay and its variance
    // survive along with A1 to A3.
    EXPECT_EQ(s.non_grav_params(0), c.non_grav);
    EXPECT_EQ(s.srp_params(0), c.source.srp_params(0));
    EXPECT_EQ(s.thrust_params(0), c.source.thrust_params(0));
    EXPECT_EQ(s.photometry(0), c.source.photometry(0));
    EXPECT_FALSE(s.wide_cross(0).has_value());
    // The source is left as it was.
    EXPECT_EQ(c.source.object_id(0), before.object_id(0));
    EXPECT_EQ(c.source.non_grav_params(0), before.non_grav_params(0));
  }

  // A copy, not a share: changing the seed's thrust leaves the source's.
  auto seed = build_non_grav_seed(rich);
  ASSERT_TRUE(seed.ok());
  trelline::ThrustParams changed = *seed.value().thrust_params(0);
  changed.dv_corrections[0][0] = 5.0;
  seed.value().set_thrust_params(0, changed);
  EXPECT_EQ(rich.thrust_params(0)->dv_corrections[0][0], 1e-7);

  // An empty batch has no orbit to carry parameters to.
  const trelline::Orbits empty = trelline::Orbits::from_coordinates({}, {}).value();
  // The empty batch gives success with zero orbits, not an error, so a caller cannot take success
  // to mean that there is an orbit at index 0.
  const auto none = build_non_grav_seed(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().size(), 0u);
}

// What the ladders should do for one script.
struct LadderCase {
  const char* name;
  std::vector<bool> script;
  const std::vector<FitObservation>* obs;
  // False passes a null initial orbit, which removes the outward-expansion rung from the seed
  // ladder.
  bool with_iod;
  bool auto_force_model;
  // Per expected call: the seed's id, whether it is a nine-parameter fit,
  // whether it has windows and its tier.
  struct Expect {
    std::string seed_id;
    bool nine;
    bool windows;
    ForceModelTier tier;
  };
  std::vector<Expect> calls;
  // The fit returned ("" on failure) or the failure's stage and message.
  std::string returned;
  std::string stage;
  std::string message;
};

TEST(Seeding, LaddersRunTheirRungsInOrder) {
  // Basic is handed over as the tier argument while the caller's configuration says Full, so
  // seeing Basic in a recorded call shows that the argument wins.
  const ForceModelTier B = ForceModelTier::Basic;
  const ForceModelTier S = ForceModelTier::Standard;
  // A ladder with a single rung passes its error on as it is. The summary with "every retry rung
  // failed" and the rung labels appears only when two rungs were tried, as in the next message.
  const std::string e1 = "invalid solver configuration: fit 0 failed";
  const std::string seed_ladder_error = "unbiased 6-parameter seed fit: every retry rung failed (2 tried); "
                                        "[all-at-once] invalid solver configuration: fit 0 failed; "
                                        "[outward-expansion] invalid solver configuration: fit 1 failed";
  const std::string seed_stage = "unbiased 6-parameter seed fit (all-at-once and outward-expansion retry both failed)";
  const std::string ng_stage = "N=9 non-gravitational refine";
  const std::vector<LadderCase> cases = {
      {"the whole-arc seed fit succeeds: no windows, no outward expansion",
       {true, true}, &arc(), true, true,
       {{"f6", false, false, B}, {"fit 0", true, false, B}},
       "fit 1", "", ""},
      {"without an initial orbit a failed whole-arc fit is E1 itself",
       {false}, &arc(), false, true,
       {{"f6", false, false, B}},
       "", seed_stage, e1},
      {"an initial orbit without windows is the same as none",
       {false}, &thin_arc(), true, true,
       {{"f6", false, false, B}},
       "", seed_stage, e1},
      {"outward expansion from the incoming fit with the Standard tier; the nine-parameter fit on the caller's",
       {false, true, true}, &arc(), true, true,
       {{"f6", false, false, B}, {"f6", false, true, S}, {"fit 1", true, false, B}},
       "fit 2", "", ""},
      {"outward expansion keeps the caller's tier without the automatic force model",
       {false, true, true}, &arc(), true, false,
       {{"f6", false, false, B}, {"f6", false, true, B}, {"fit 1", true, false, B}},
       "fit 2", "", ""},
      {"both rungs of the seed fit fail: the ladder error",
       {false, false}, &arc(), true, true,
       {{"f6", false, false, B}, {"f6", false, true, S}},
       "", seed_stage, seed_ladder_error},
      {"the unbiased seed fails: the incoming fit's own seed is tried",
       {true, false, true}, &arc(), true, true,
       {{"f6", false, false, B}, {"fit 0", true, false, B}, {"f6", true, false, B}},
       "fit 2", "", ""},
      {"both nine-parameter rungs fail: the ladder error",
       {true, false, false}, &arc(), false, false,
       {{"f6", false, false, B}, {"fit 0", true, false, B}, {"f6", true, false, B}},
       "", ng_stage,
       "N=9 non-gravitational refine: every retry rung failed (2 tried); "
       "[unbiased-seed] invalid solver configuration: fit 1 failed; "
       "[od_6x6-alternative-seed] invalid solver configuration: fit 2 failed"},
      {"every fit but the last: four fits at most",
       {false, true, false, false}, &arc(), true, true,
       {{"f6", false, false, B}, {"f6", false, true, S}, {"fit 1", true, false, B}, {"f6", true, false, B}},
       "", ng_stage,
       "N=9 non-gravitational refine: every retry rung failed (2 tried); "
       "[unbiased-seed] invalid solver configuration: fit 2 failed; "
       "[od_6x6-alternative-seed] invalid solver configuration: fit 3 failed"},
  };
  const IodOutcome initial = iod();
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFit fake{c.script, {}, -1, 0};
    const ODResult f6 = result("f6", 1.0);
    ODConfig caller = caller_config();
    // With this flag on, outward expansion runs at the Standard tier; with it off, it stays at the
    // tier passed in. The other rungs use the passed tier in both cases.
    caller.auto_force_model = c.auto_force_model;
    const auto out = seed_non_grav_fit_with(fake.fn(), f6, *c.obs, c.with_iod ? &initial : nullptr, caller, B);

    // Must stop the test on a mismatch: the loop below indexes the recorded calls by the expected
    // count and would read past the end if fewer fits had run.
    ASSERT_EQ(fake.calls.size(), c.calls.size());
    for (std::size_t k = 0; k < c.calls.size(); ++k) {
      SCOPED_TRACE(k);
      const Call& got = fake.calls[k];
      const LadderCase::Expect& want = c.calls[k];
      EXPECT_EQ(got.seed_id, want.seed_id);
      EXPECT_EQ(got.config.solve_for, want.nine ? non_grav_fit_config(caller, B).solve_for
                                                : SolveForParams::state_only());
      EXPECT_EQ(got.config.rejection, seed_fit_rejection());
      EXPECT_EQ(got.config.force_model, want.tier);
      EXPECT_EQ(got.windows.has_value(), want.windows);
      if (want.windows) {
        // The expected windows are recomputed from the same initial orbit and observations, so
        // this checks that the seeding passes them on unaltered, not how they are laid out.
        EXPECT_EQ(*got.windows, *arc_windows(initial, *c.obs));
      }
      // Six-parameter fits start from a fitted orbit as it is; nine-parameter
      // fits from its seed, which has the default prior here.
      EXPECT_EQ(got.seed_non_grav.has_value(), want.nine);
      if (want.nine) {
        EXPECT_EQ(*got.seed_non_grav, default_marsden_prior());
      }
      // The incoming fit is at x = 1, "fit 0" at 10 and "fit 1" at 11, the only seeds that occur
      // in the table. A case that starts from a later fit would need this formula extended.
      EXPECT_EQ(got.seed_x, want.seed_id == "f6" ? 1.0 : 10.0 + (want.seed_id == "fit 1" ? 1.0 : 0.0));
    }
    if (!c.returned.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().stage();
      EXPECT_EQ(out.value().orbit.orbit_id(0), c.returned);
    } else {
      ASSERT_FALSE(out.ok());
      ASSERT_EQ(out.error().kind(), SeedingFailure::Kind::StageFailed);
      EXPECT_EQ(out.error().stage(), c.stage);
      ASSERT_NE(out.error().source(), nullptr);
      EXPECT_EQ(out.error().source()->to_string(), c.message);
      // A failed stage carries the fit's error as its source and no seed error; the two are
      // alternatives, and the message builder tested at the end relies on that.
      EXPECT_EQ(out.error().seed_error(), nullptr);
    }
  }
}

TEST(Seeding, ParametersOfTheIncomingFitReachBothNineParameterSeeds) {
  // The incoming fit carries Marsden parameters of its own; the unbiased
  // re-fit (a fitted orbit without any) gets the default prior.
  ODResult f6 = result("f6", 1.0);
  // An A2 other than zero makes these parameters distinguishable from the default prior, whose A1
  // to A3 are all zero.
  trelline::NonGravParams ng;
  ng.a2 = 4e-12;
  f6.orbit.set_non_grav_params(0, ng);
  // The first fit succeeds and both nine-parameter fits fail, which is the one script that makes
  // the seeding use both of its nine-parameter seeds in a single run.
  FakeFit fake{{true, false, false}, {}, -1, 0};
  const auto out = seed_non_grav_fit_with(fake.fn(), f6, arc(), nullptr, caller_config(), ForceModelTier::Basic);
  ASSERT_FALSE(out.ok());
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].seed_non_grav, ng);  // the six-parameter fit starts from the fitted batch itself
  EXPECT_EQ(fake.calls[1].seed_non_grav, default_marsden_prior());
  EXPECT_EQ(fake.calls[2].seed_non_grav, ng);
}

TEST(StructuralEscalation, StructuralRowsAreUnselectedAndSetAsideOutsideTheArc) {
  using K = ExclusionReason::Kind;
  struct Case {
    const char* name;
    bool has_decision;
    K reason;
    bool selected;
    bool structural;
  };
  const std::vector<Case> cases = {
      {"outside the arc", true, K::outside_arc, false, true},
      {"never absorbed", true, K::never_absorbed, false, true},
      {"selected although marked outside the arc", true, K::outside_arc, true, false},
      {"selected although never absorbed", true, K::never_absorbed, true, false},
      {"no decision", false, K::outside_arc, false, false},
      {"rejected as an outlier", true, K::adaptive, false, false},
      {"rejected by cmc2003", true, K::cmc2003, false, false},
      {"set aside before the fit", true, K::unsupported_observatory, false, false},
      {"not evaluated", true, K::not_evaluated, false, false},
  };
  std::vector<ObservationResidual> all;
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationResidual r;
    // Without a decision the row's `rejection` stays empty and the reason in the table goes
    // unused; that case shows that being unselected is not enough to make a row structural.
    if (c.has_decision) {
      RejectionDecision d;
      d.reason = c.reason;
      // False for each decision here, also for the structural ones, so it is the reason and
      // `selected` that tell the cases apart.
      d.accepted = false;
      r.rejection = d;
    }
    r.selected = c.selected;
    EXPECT_EQ(is_structural_row(r), c.structural);
    expected += c.structural ? 1 : 0;
    all.push_back(r);
  }
  const StructuralCount n = count_structural_rows(all);
  // The totals are checked on the same rows as the single verdicts: two of the nine are
  // structural, and the total includes rows without a decision.
  EXPECT_EQ(n.structural, expected);
  EXPECT_EQ(n.total, cases.size());
  EXPECT_EQ(structural_fraction(n), 2.0 / 9.0);
  // An empty list gives a fraction of 0 and not the NaN that 0/0 would produce, which would make
  // the later comparisons meaningless.
  EXPECT_EQ(structural_fraction(count_structural_rows({})), 0.0);
}

struct EscalationCase {
  const char* name;
  // The defaults describe a run that is allowed and switched on, so that each case names only what
  // it changes. Designated initialisers must follow the order of declaration, so moving a field
  // means reordering the cases that use it.
  bool allowed = true;
  bool enabled = true;
  std::uint64_t g = 0, h = 0;  // structural rows and rows of the incoming fit
  std::uint64_t min_count = 20;
  double threshold = 0.05;
  std::vector<bool> script;   // the seeding's fits
  // Signed because it goes straight into FakeFit::after, where a negative number would mean no
  // residuals. The defaults of 0 and 0 give a fraction of 0.
  std::int64_t after_g = 0;   // the nine-parameter fit's structural rows
  std::uint64_t after_h = 0;  // and its rows
  // Expected: no report, or the outcome's index in the variant with the
  // fit kept ("in" for the incoming one) and the number of fits run.
  bool report = true;
  std::size_t outcome = 0;
  std::string kept = "in";
  std::size_t fits = 0;
};

TEST(StructuralEscalation, FiresAtItsThresholdsAndKeepsTheBetterFit) {
  // Positions of the alternatives in the outcome variant, compared with index() below. Reordering
  // the variant's alternatives would require the same change here.
  constexpr std::size_t kBelow = 0, kEscalated = 1, kDeclined = 2, kFailed = 3;
  // One success for the six-parameter seed fit and one for the nine-parameter fit, hence two fits
  // and the kept id "fit 1". Cases that must not fire get it too, so that a fit run by mistake
  // would succeed and be noticed.
  const std::vector<bool> ok2 = {true, true};
  // Both limits are inclusive: 20/400 equals 0.05 and fires, 20/401 is about 0.0499 and does not.
  // Keeping the new fit needs a strictly smaller fraction: 40/800 against 20/400 is a tie and
  // declines, while 29/400 against 30/400 (0.0725 against 0.075) escalates.
  const std::vector<EscalationCase> cases = {
      {.name = "not allowed for this run", .allowed = false, .g = 400, .h = 400, .script = ok2, .report = false},
      {.name = "switched off", .enabled = false, .g = 400, .h = 400, .script = ok2, .report = false},
      {.name = "19 structural rows never trigger, whatever the fraction", .g = 19, .h = 19, .script = ok2,
       .outcome = kBelow},
      {.name = "20 of 400 is exactly the threshold: triggered", .g = 20, .h = 400, .script = ok2, .after_g = 0,
       .after_h = 400, .outcome = kEscalated, .kept = "fit 1", .fits = 2},
      {.name = "20 of 401 is just below it", .g = 20, .h = 401, .script = ok2, .outcome = kBelow},
      {.name = "a NaN threshold never triggers", .g = 400, .h = 400, .threshold = kNaN, .script = ok2,
       .outcome = kBelow},
      {.name = "an empty list with both limits 0 triggers; 0 after is not below 0", .g = 0, .h = 0, .min_count = 0,
       .threshold = 0.0, .script = ok2, .after_g = 0, .after_h = 0, .outcome = kDeclined, .fits = 2},
      {.name = "an equal fraction after declines", .g = 20, .h = 400, .script = ok2, .after_g = 40, .after_h = 800,
       .outcome = kDeclined, .fits = 2},
      {.name = "a larger fraction after declines", .g = 30, .h = 400, .script = ok2, .after_g = 31, .after_h = 400,
       .outcome = kDeclined, .fits = 2},
      {.name = "one row fewer after escalates", .g = 30, .h = 400, .script = ok2, .after_g = 29, .after_h = 400,
       .outcome = kEscalated, .kept = "fit 1", .fits = 2},
      {.name = "a failed seed fit keeps the incoming fit", .g = 30, .h = 400, .script = {false}, .outcome = kFailed,
       .fits = 1},
      {.name = "failed nine-parameter fits keep the incoming fit", .g = 30, .h = 400, .script = {true, false, false},
       .outcome = kFailed, .fits = 3},
  };
  for (const EscalationCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFit fake{c.script, {}, c.after_g, c.after_h};
    ODConfig config = caller_config();
    config.structural_escalation = c.enabled;
    config.structural_min_count = c.min_count;
    config.structural_fraction_threshold = c.threshold;
    // No initial orbit is passed, so the seed fit has a single rung and the script {false} ends
    // the seeding after one call.
    const StructuralEscalationStep step = escalate_structural_with(
        fake.fn(), result("in", 1.0, rows(c.g, c.h)), c.allowed, arc(), nullptr, config, ForceModelTier::Basic);
    // Zero for the cases that do not fire: the thresholds are tested before any fitting, so a run
    // below them costs no fit.
    EXPECT_EQ(fake.calls.size(), c.fits);
    EXPECT_EQ(step.fit.orbit.orbit_id(0), c.kept);
    if (c.kept == "in") {
      EXPECT_EQ(step.fit.residuals.size(), c.h);  // returned unchanged
    }
    ASSERT_EQ(step.report.has_value(), c.report);
    // A run that is not allowed or is switched off leaves no report at all, unlike one below the
    // thresholds, which reports its counts with `triggered` false.
    if (!c.report) continue;
    const StructuralEscalation& r = *step.report;
    ASSERT_EQ(r.outcome.index(), c.outcome);
    EXPECT_EQ(r.structural_rows, c.g);
    EXPECT_EQ(r.total_rows, c.h);
    EXPECT_EQ(r.fraction, c.h == 0 ? 0.0 : static_cast<double>(c.g) / static_cast<double>(c.h));
    EXPECT_EQ(r.min_count, c.min_count);
    // NaN differs from itself, so an equality check would fail even when the threshold was
    // reported correctly.
    if (std::isnan(c.threshold)) {
      EXPECT_TRUE(std::isnan(r.threshold));
    } else {
      EXPECT_EQ(r.threshold, c.threshold);
    }
    // `triggered` records that the thresholds were met, not that the result was adopted: declined
    // and failed outcomes have it true as well.
    EXPECT_EQ(r.triggered, c.outcome != kBelow);
    const double after = c.after_h == 0 ? 0.0 : static_cast<double>(c.after_g) / static_cast<double>(c.after_h);
    if (c.outcome == kEscalated) {
      EXPECT_EQ(std::get<StructuralEscalation::Escalated>(r.outcome).fraction_after, after);
    }
    if (c.outcome == kDeclined) {
      const auto& d = std::get<StructuralEscalation::Declined>(r.outcome);
      // The declined outcome also reports the fraction reached, so a reader can see how the
      // rejected fit compared: 31/400 after 30/400, for example.
      EXPECT_EQ(d.fraction_after, after);
      EXPECT_EQ(d.reason, "the N=9 fit did not reduce the structural fraction");
    }
  }
}

TEST(StructuralEscalation, AFailedSeedingIsReportedWithItsStageAndError) {
  struct Case {
    std::vector<bool> script;
    std::string message;
  };
  // The message is the stage, a colon and the source error. In the second case the stage name
  // stands twice because the ladder's error begins with the same label.
  const std::vector<Case> cases = {
      {{false},
       "unbiased 6-parameter seed fit (all-at-once and outward-expansion retry both failed): invalid solver "
       "configuration: fit 0 failed"},
      {{true, false, false},
       "N=9 non-gravitational refine: N=9 non-gravitational refine: every retry rung failed (2 tried); "
       "[unbiased-seed] invalid solver configuration: fit 1 failed; [od_6x6-alternative-seed] invalid solver "
       "configuration: fit 2 failed"},
  };
  for (const Case& c : cases) {
    FakeFit fake{c.script, {}, -1, 0};
    // 25 of 100 rows give a fraction of 0.25, above both default limits (0.05 and 20 rows), so the
    // step fires and the outcome depends on the script alone.
    const StructuralEscalationStep step = escalate_structural_with(
        fake.fn(), result("in", 1.0, rows(25, 100)), true, arc(), nullptr, caller_config(), ForceModelTier::Basic);
    ASSERT_TRUE(step.report.has_value());
    const auto* failed = std::get_if<StructuralEscalation::Failed>(&step.report->outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, c.message);
    EXPECT_TRUE(step.report->triggered);
    EXPECT_EQ(step.fit.orbit.orbit_id(0), "in");
  }
}

TEST(StructuralEscalation, TheMessageOfAFailedSeedBuild) {
  // A one-orbit batch always assembles, so no fit can reach this failure;
  // its message is checked on the failure value itself.
  const SeedingFailure f = SeedingFailure::seed_build(DetermineError::differential_correction(
      OdError::ephemeris_generation("length mismatch: 1 orbit IDs but 2 coordinates")));
  // This kind is the mirror image of a failed stage: the seed error is set, while the source is
  // null and the stage is empty. Code that prints a failure has to look at the kind before it
  // dereferences the source.
  EXPECT_EQ(f.kind(), SeedingFailure::Kind::SeedBuild);
  EXPECT_EQ(f.source(), nullptr);
  EXPECT_TRUE(f.stage().empty());
  // Each layer the error passes through puts its own prefix in front, which is why "ephemeris
  // generation failed" appears twice, with the differential correction's prefix between them.
  EXPECT_EQ(escalation_failure_message(f),
            "N=9 escalation seed construction: ephemeris generation failed: differential correction failed: ephemeris "
            "generation failed: length mismatch: 1 orbit IDs but 2 coordinates");
  const SeedingFailure g =
      SeedingFailure::stage_failed("N=9 non-gravitational refine", OdError::singular_normal_matrix());
  EXPECT_EQ(g.seed_error(), nullptr);
  // A failed stage is rendered without the seed-construction prefix: the stage name and the source
  // error are the whole message.
  EXPECT_EQ(escalation_failure_message(g), "N=9 non-gravitational refine: normal matrix is singular");
}

}}  // namespace
}  // namespace morvek
