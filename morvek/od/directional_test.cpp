// Second derivatives of the whitened residuals along a direction, from one
// directional propagation, against central second differences of exact
// evaluations of the same fit problem: a synthetic near-Earth arc of the test
// ephemeris (DE405 excerpt, Basic tier) with optical observations before,
// after and at the start epoch, correlated weights, and delay and Doppler
// echoes on both sides of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "morvek/od/directional.hpp"
#include "morvek/od/fit_problem.hpp"
#include "morvek/od/geodesic_step.hpp"
#include "morvek/od/lm_solver_impl.hpp"
#include "testsupport/alloc_counter.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/propagation/joint.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT0 = 53000.0;  // MJD TDB, the start epoch
constexpr double kArcsec = 1.0 / 206264.80624709636;
constexpr double kC = 173.1446326742403;  // au/day
// About 1.05 au from the Sun, a few tenths of an au from the Earth
// (barycentric ICRF, au and au/day).
constexpr std::array<double, 6> kNea{0.7, 0.75, 0.25, -0.0145, 0.0105, 0.0035};

const trelline::EphemerisData& data() { return tarsel::testing::fixture_context().ephemeris(); }

trelline::Observer station(const std::string& code, double t) {
  trelline::ObserverSite site{trelline::ObserverSite::Code{code}};
  auto o = site.locate(trelline::TimeScale::TDB, data(), t);
  if (!o.ok()) throw std::runtime_error("station " + code + ": " + o.error().to_string());
  return o.value();
}

ODConfig exact_config() {
  ODConfig c;
  c.force_model = trelline::ForceModelTier::Basic;
  c.linear_cache.enabled = false;
  return c;
}

struct Arc {
  FitProblemInputs in;
  RadarInputs radar;
  std::size_t near_start = 0;  // the optical observation whose light left at the start epoch
};

// Observations 24 days either side of the start epoch, one whose emission
// epoch is the start epoch, and four echoes (delay and Doppler, before and
// after). Observed values are the model's at x = truth, so that near it the
// observed declination's cosine in the residuals is the computed one's.
Arc make_arc(const trelline::EphemerisData& store, const quennic::Vector<6>& truth = {}) {
  static const char* const codes[] = {"568", "691", "703", "F51", "G96"};
  Arc a;
  FitProblemInputs& in = a.in;
  in.orbit_id = "NEA";
  in.start.t = trelline::Epoch::from_mjd_tdb(kT0);
  in.start.origin = trelline::Origin::ssb();
  in.start.frame = trelline::Frame::ICRF;
  in.start.x = kNea[0], in.start.y = kNea[1], in.start.z = kNea[2];
  in.start.vx = kNea[3], in.start.vy = kNea[4], in.start.vz = kNea[5];
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-6 : 1e-10;
  for (int i = 0; i < 13; ++i) {
    in.observers.push_back(station(codes[i % 5], kT0 - 24.0 + 4.0 * i + 0.37));
  }
  // Received at t0 + |r0 - R|/c: the light left the object at t0 to well
  // below a microsecond of day.
  double t = kT0;
  for (int k = 0; k < 4; ++k) {
    const auto r = station("F51", t).position();
    const double d = std::hypot(kNea[0] - r[0], kNea[1] - r[1], kNea[2] - r[2]);
    t = kT0 + d / kC;
  }
  a.near_start = in.observers.size();
  in.observers.push_back(station("F51", t));
  // 0.5" and 0.7", correlation 0.3: the whitening has an off-diagonal term.
  const double sa = 0.5 * kArcsec, sd = 0.7 * kArcsec, rho = 0.3;
  const double det = sa * sa * sd * sd * (1 - rho * rho);
  const Matrix2 w{sd * sd / det, -rho * sa * sd / det, -rho * sa * sd / det, sa * sa / det};
  in.weights.assign(in.observers.size(), w);
  in.observed_ra.assign(in.observers.size(), 0.0);
  in.observed_dec.assign(in.observers.size(), 0.0);
  in.data = store;
  in.layout = ParamLayout{};
  const double echoes[] = {kT0 - 6.3, kT0 - 2.2, kT0 + 3.4, kT0 + 9.1};
  for (int j = 0; j < 4; ++j) {
    trelline::RadarRequest r;
    r.transmitter = trelline::ObserverSite{trelline::ObserverSite::Code{"253"}};
    r.receiver = r.transmitter;
    r.epoch = trelline::Epoch::from_mjd_tdb(echoes[j]);
    r.frequency = 8560e6;
    a.radar.requests.push_back(r);
    a.radar.kinds.push_back(static_cast<std::uint8_t>(j % 2));
    a.radar.sigmas.push_back(j % 2 == 0 ? 1e-6 : 0.1);  // s, Hz
    a.radar.observed.push_back(0.0);
  }
  auto made = FitProblem<6>::create(a.in, exact_config());
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  FitProblem<6> probe = std::move(made).value();
  probe.set_radar(a.radar.clone());
  if (!probe.stage_evaluation(truth, EvaluationMode::Exact).ok()) throw std::runtime_error("exact evaluation");
  const auto& set = probe.staged()->optical;
  for (std::size_t i = 0; i < in.observers.size(); ++i) {
    double ra = -set.residual_pairs[i][0];
    if (ra < 0) ra += 2 * std::numbers::pi;
    in.observed_ra[i] = ra;
    in.observed_dec[i] = -set.residual_pairs[i][1];
  }
  // Observed zero: the whitened radar residuals are the computed values
  // over sigma.
  const std::size_t first_radar = probe.staged()->residuals.size() - a.radar.size();
  for (std::size_t j = 0; j < a.radar.size(); ++j) {
    a.radar.observed[j] = probe.staged()->residuals[first_radar + j] * a.radar.sigmas[j];
  }
  return a;
}

// The same arc with its start state Sun-centred in the ecliptic of J2000.
Arc heliocentric_ecliptic(Arc a) {
  trelline::Coordinates c;
  c.t = a.in.start.t;
  c.origin = a.in.start.origin;
  c.frame = a.in.start.frame;
  c.elements = {kNea[0], kNea[1], kNea[2], kNea[3], kNea[4], kNea[5]};
  trelline::TransformCache cache(*data().gm, data().spk.get());
  auto moved = trelline::to_integration_state(c, trelline::Frame::EclipticJ2000, trelline::Origin::sun(), cache);
  if (!moved.ok()) throw std::runtime_error("to the Sun");
  const auto& e = moved.value().coordinates.elements;
  a.in.start.origin = trelline::Origin::sun();
  a.in.start.frame = trelline::Frame::EclipticJ2000;
  a.in.start.x = e[0], a.in.start.y = e[1], a.in.start.z = e[2];
  a.in.start.vx = e[3], a.in.start.vy = e[4], a.in.start.vz = e[5];
  return a;
}

FitProblem<6> problem_of(const Arc& a) {
  auto made = FitProblem<6>::create(a.in, exact_config());
  if (!made.ok()) throw std::runtime_error(made.error().to_string());
  FitProblem<6> p = std::move(made).value();
  p.set_radar(a.radar.clone());
  return p;
}

std::vector<double> whitened_residuals(FitProblem<6>& p, const quennic::Vector<6>& x) {
  auto staged = p.stage_evaluation(x, EvaluationMode::Exact);
  if (!staged.ok()) throw std::runtime_error(staged.error().to_string());
  std::vector<double> r = p.staged()->residuals;
  p.clear_staged_evaluation();
  return r;
}

quennic::Vector<6> plus(const quennic::Vector<6>& x, double h, const quennic::Vector<6>& v) {
  quennic::Vector<6> y;
  for (int i = 0; i < 6; ++i) y[i] = x[i] + h * v[i];
  return y;
}

// The problem committed at x with two exact trials discarded after it.
void commit_and_discard_two(FitProblem<6>& p, const quennic::Vector<6>& x) {
  ASSERT_TRUE(p.assemble(std::nullopt, x).ok());
  p.on_step_accepted(x);
  for (int k = 0; k < 2; ++k) {
    EXPECT_FALSE(directional_residual_curvature(p, x, x).has_value()) << "after " << k << " discarded";
    ASSERT_TRUE(p.stage_evaluation(plus(x, 1e-3 * (k + 1), x), EvaluationMode::Exact).ok());
    p.clear_staged_evaluation();
  }
}

// The directional propagation's inputs for the arc's seed displaced by x,
// moving along v: both rotated from the seed's barycentric ICRF into the
// integration frame of the settings.
DirectionalPropagationInputs directional_inputs(const Arc& arc, const trelline::BuiltSystem& system,
                                                const trelline::EphemerisConfig& settings,
                                                const trelline::Orbits& orbit, const quennic::Vector<6>& x,
                                                const quennic::Vector<6>& v,
                                                std::span<const trelline::ObserverStateRecord> records) {
  trelline::CartesianCoordinates s = arc.in.start, d = arc.in.start;
  s.x += x[0], s.y += x[1], s.z += x[2], s.vx += x[3], s.vy += x[4], s.vz += x[5];
  d.x = v[0], d.y = v[1], d.z = v[2], d.vx = v[3], d.vy = v[4], d.vz = v[5];
  const auto se = trelline::rotate_cartesian_frame(s, settings.frame);
  const auto de = trelline::rotate_cartesian_frame(d, settings.frame);
  EXPECT_TRUE(se.ok() && de.ok());
  DirectionalPropagationInputs in;
  in.system = &system;
  in.settings = &settings;
  in.orbit = &orbit;
  if (se.ok() && de.ok()) {
    const auto& a = se.value();
    const auto& b = de.value();
    in.state = {a.x, a.y, a.z, a.vx, a.vy, a.vz};
    in.direction = {b.x, b.y, b.z, b.vx, b.vy, b.vz};
  }
  in.t0 = kT0;
  in.records = records;
  return in;
}

TEST(DirectionalCurvature, MatchesSecondDifferencesOfExactResidualsInBothSeedFrames) {
  const Arc icrf = make_arc(data());
  // The displacement and direction are in the seed's own frame; the
  // direction is a far seed's step, a few hundredths of an au and a few
  // hundred metres per second.
  const quennic::Vector<6> x{2e-5, -1e-5, 1.5e-5, 1e-7, -2e-7, 5e-8};
  const quennic::Vector<6> v{3e-2, -2e-2, 1.5e-2, 4e-4, 3e-4, -2e-4};
  for (const bool ecliptic : {false, true}) {
    SCOPED_TRACE(ecliptic ? "Sun-centred EclipticJ2000 seed" : "barycentric ICRF seed");
    const Arc arc = ecliptic ? heliocentric_ecliptic(icrf) : icrf;
    FitProblem<6> p = problem_of(arc);
    commit_and_discard_two(p, x);
    const auto rvv = directional_residual_curvature(p, x, v);
    ASSERT_TRUE(rvv.has_value());
    const std::size_t n_opt = arc.in.observers.size();
    ASSERT_EQ(rvv->size(), 2 * n_opt + arc.radar.size());

    // h = 5e-3 of the step (2e-4 au): the exact residuals carry the noise of
    // their light-time iterations (~1e-13 rad, ~1e-10 s), which the
    // differences divide by h^2, a few 1e-5 of these rows; the fourth-order
    // truncation (h^2 |v|^2 / rho^2, ~1e-7 relative) is far below.
    const double h = 5e-3;
    const std::vector<double> up = whitened_residuals(p, plus(x, h, v));
    const std::vector<double> mid = whitened_residuals(p, x);
    const std::vector<double> down = whitened_residuals(p, plus(x, -h, v));
    ASSERT_EQ(up.size(), rvv->size());
    double scale = 0.0;
    std::vector<double> fd(up.size());
    for (std::size_t k = 0; k < up.size(); ++k) {
      fd[k] = (up[k] - 2.0 * mid[k] + down[k]) / (h * h);
      scale = std::max(scale, std::abs(fd[k]));
    }
    ASSERT_GT(scale, 1.0);  // the curvature is seen at all
    for (std::size_t k = 0; k < fd.size(); ++k) {
      SCOPED_TRACE(k < 2 * n_opt ? "optical row " + std::to_string(k) : "radar row " + std::to_string(k - 2 * n_opt));
      // 1e-4 relative: the light-time noise of the differences above.
      EXPECT_NEAR((*rvv)[k], fd[k], 1e-4 * std::max(std::abs(fd[k]), 1e-2 * scale));
    }
  }
}

TEST(DirectionalCurvature, AnEpochAtTheStartTakesTheStartStateItself) {
  const Arc arc = make_arc(data());
  FitProblem<6> p = problem_of(arc);
  const quennic::Vector<6> x{2e-5, -1e-5, 1.5e-5, 1e-7, -2e-7, 5e-8};
  const quennic::Vector<6> v{3e-3, -2e-3, 1.5e-3, 4e-5, 3e-5, -2e-5};
  commit_and_discard_two(p, x);
  std::vector<trelline::ObserverStateRecord> records = *p.committed_observer_states();
  trelline::ObserverStateRecord& near = records[arc.near_start];
  // The construction's aim, off by the light time of the displacement x.
  ASSERT_LT(std::abs(near.epoch - kT0), 1e-6);
  auto orbit = p.orbit_at_parameters(x);
  ASSERT_TRUE(orbit.ok());
  // The barycentric ICRF seed, rotated into the fit's ecliptic integration
  // frame.
  const auto& settings = p.propagation_settings();
  ASSERT_EQ(settings.frame, trelline::Frame::EclipticJ2000);
  const DirectionalPropagationInputs in =
      directional_inputs(arc, *p.built_system(), settings, orbit.value(), x, v, records);
  const auto integrated = evaluate_observables_from_one_propagation_params(in);
  ASSERT_TRUE(integrated.has_value());
  // The same observation anchored exactly at the start epoch, its light
  // time lengthened so that the reception epoch stays.
  std::get<trelline::ObserverStateRecord::Optical>(near.detail).light_time += near.epoch - kT0;
  near.epoch = kT0;
  const auto at_start = evaluate_observables_from_one_propagation_params(in);
  ASSERT_TRUE(at_start.has_value());
  const auto& a = (*integrated)[arc.near_start];
  const auto& b = (*at_start)[arc.near_start];
  // The anchors differ by < 1e-6 day, which the second-order light-time
  // expansion absorbs to ~1e-14 relative; the integrated path over that
  // sliver adds the integrator's error, far below 1e-8.
  for (const int k : {0, 1, 2, 3, 4, 5}) EXPECT_NEAR(a[k], b[k], 1e-8 * std::abs(a[k]) + 1e-16) << k;
  // Every other observation keeps its values, up to the integrator's
  // tolerance: its list lost one target, which cut one step differently.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == arc.near_start) continue;
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR((*integrated)[i][k], (*at_start)[i][k], 1e-8 * std::abs((*integrated)[i][k]) + 1e-16) << i;
    }
  }
}

// The settings' excluded perturbers leave the force model of the directional
// propagation: excluding Jupiter's barycentre gives the values of the same
// evaluation on a system built from GMs that give Jupiter no mass.
TEST(DirectionalCurvature, ExcludedPerturbersLeaveTheForceModel) {
  const Arc arc = make_arc(data());
  FitProblem<6> p = problem_of(arc);
  const quennic::Vector<6> x{2e-5, -1e-5, 1.5e-5, 1e-7, -2e-7, 5e-8};
  const quennic::Vector<6> v{3e-3, -2e-3, 1.5e-3, 4e-5, 3e-5, -2e-5};
  commit_and_discard_two(p, x);
  const std::vector<trelline::ObserverStateRecord> records = *p.committed_observer_states();
  auto orbit = p.orbit_at_parameters(x);
  ASSERT_TRUE(orbit.ok());
  const trelline::EphemerisConfig& settings = p.propagation_settings();

  trelline::EphemerisData store = data();
  store.gm = std::make_shared<trelline::GmTable>(*data().gm);
  store.gm->values[5] = 0.0;  // Jupiter's barycentre
  auto zeroed = trelline::BuiltSystem::from_ephemeris(store, p.built_system()->tier(), p.built_system()->frame());
  ASSERT_TRUE(zeroed.ok()) << zeroed.error().message();
  zeroed.value().set_encounter_timescale_divisor(p.built_system()->encounter_timescale_divisor());
  trelline::EphemerisConfig without = settings;
  without.excluded_perturbers = {trelline::Origin(trelline::Origin::Tag::JupiterBarycenter)};

  const auto evaluate = [&](const trelline::BuiltSystem& system, const trelline::EphemerisConfig& config) {
    return evaluate_observables_from_one_propagation_params(
        directional_inputs(arc, system, config, orbit.value(), x, v, records));
  };
  const auto whole = evaluate(*p.built_system(), settings);
  const auto excluded = evaluate(*p.built_system(), without);
  const auto reference = evaluate(zeroed.value(), settings);
  ASSERT_TRUE(whole && excluded && reference);
  ASSERT_EQ(excluded->size(), reference->size());
  bool changed = false;
  for (std::size_t i = 0; i < excluded->size(); ++i) {
    for (int k = 0; k < 6; ++k) {
      // The same force model summed the same way: equal to rounding.
      EXPECT_NEAR((*excluded)[i][k], (*reference)[i][k], 1e-14 * std::abs((*reference)[i][k]) + 1e-300) << i;
      changed = changed || (*excluded)[i][k] != (*whole)[i][k];
    }
  }
  // Jupiter's pull over the arc moves the values.
  EXPECT_TRUE(changed);
}

TEST(DirectionalCurvature, ZeroDirectionGatesAndStaleSystem) {
  // A store of its own, so that advancing its generation leaves the shared
  // fixture's systems fresh.
  trelline::EphemerisData store = data();
  store.generation = std::make_shared<std::atomic<std::uint64_t>>(store.generation_value());
  const Arc arc = make_arc(store);
  const quennic::Vector<6> x{};
  FitProblem<6> p = problem_of(arc);
  commit_and_discard_two(p, x);

  // v = 0: every second derivative is zero, one value per optical row and
  // per echo.
  const auto zero = directional_residual_curvature(p, x, quennic::Vector<6>{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->size(), 2 * arc.in.observers.size() + arc.radar.size());
  for (const double r : *zero) EXPECT_EQ(r, 0.0);

  // An accepted step closes the gate again.
  ASSERT_TRUE(p.stage_evaluation(x, EvaluationMode::Exact).ok());
  p.on_step_accepted(x);
  EXPECT_FALSE(directional_residual_curvature(p, x, x).has_value());
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(p.stage_evaluation(plus(x, 1e-6 * (k + 1), quennic::Vector<6>{1, 0, 0, 0, 0, 0}),
                                   EvaluationMode::Exact)
                    .ok());
    p.clear_staged_evaluation();
  }
  EXPECT_TRUE(directional_residual_curvature(p, x, x).has_value());

  // A stale system gives nothing, not an error.
  store.generation->fetch_add(1);
  EXPECT_FALSE(directional_residual_curvature(p, x, x).has_value());
}

// The acceleration's hook with counts of its outcomes.
struct CountedGeodesicStep {
  int* applied;
  int* vetoed;
  trelline::Result<StepHookResult<6>, SolverError> operator()(FitProblem<6>& p, const StepHookInputs<6>& in) const {
    auto r = GeodesicStep{}(p, in);
    if (r.ok() && r.value().outcome == StepHookOutcome::Applied) ++*applied;
    if (r.ok() && r.value().outcome == StepHookOutcome::Vetoed) ++*vetoed;
    return r;
  }
};

TEST(GeodesicFit, AFarSeedReachesTheSameSolutionWithAndWithoutTheAcceleration) {
  // The truth 1e-2 au and ~20 m/s from the seed; noiseless observations of
  // a 48-day arc, so the optimum is the truth.
  const quennic::Vector<6> truth{6e-3, -5e-3, 6e-3, 5e-5, -4e-5, 3e-5};
  const Arc arc = make_arc(data(), truth);
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  // Only the q-norm test, far below the default, so that both solves end
  // at the optimum itself rather than within 3e-3 sigma of it.
  config.gtol = 0.0;
  config.ftol = 0.0;
  config.convergence_tol = 1e-14;
  LmSetup<6> setup;
  setup.start = arc.in.start;
  setup.optical_count = arc.in.observers.size();
  setup.radar_count = arc.radar.size();

  auto made = FitProblem<6>::create(arc.in, config);
  ASSERT_TRUE(made.ok());
  FitProblem<6> plain_problem = std::move(made).value();
  plain_problem.set_radar(arc.radar.clone());
  const auto plain = solve_lm_problem<6>(plain_problem, config, setup, PlainStep{});
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();

  made = FitProblem<6>::create(arc.in, config);
  ASSERT_TRUE(made.ok());
  FitProblem<6> accel_problem = std::move(made).value();
  accel_problem.set_radar(arc.radar.clone());
  int applied = 0, vetoed = 0;
  const auto accel = solve_lm_problem<6>(accel_problem, config, setup, CountedGeodesicStep{&applied, &vetoed});
  ASSERT_TRUE(accel.ok()) << accel.error().to_string();

  std::printf("far seed: plain %llu iterations; accelerated %llu iterations, %d applied, %d vetoed\n",
              static_cast<unsigned long long>(plain.value().iterations),
              static_cast<unsigned long long>(accel.value().iterations), applied, vetoed);
  EXPECT_TRUE(plain.value().converged) << plain.value().stop.debug();
  EXPECT_TRUE(accel.value().converged) << accel.value().stop.debug();
  double num = 0.0, den = 0.0;
  for (int k = 0; k < 6; ++k) {
    num += std::pow(accel.value().x[k] - plain.value().x[k], 2);
    den += std::pow(plain.value().x[k], 2);
  }
  // 1e-9 relative: both solves stop where the remaining step is ~1e-7 sigma.
  EXPECT_LT(std::sqrt(num / den), 1e-9);
}

// The directional propagation's force evaluations make no heap allocation:
// the equations of motion at a hundred epochs over more than a year, after
// the first has filled the context.
TEST(DirectionalHotPath, ForceEvaluationsAllocateNothing) {
  using J = quennic::Jet2<1>;
  auto built = trelline::BuiltSystem::from_ephemeris(data(), trelline::ForceModelTier::Basic,
                                                     trelline::Frame::EclipticJ2000);
  ASSERT_TRUE(built.ok());
  trelline::PropagationContext context = trelline::PropagationContext::from_system(built.value().system_share());
  trelline::Vec3<J> r, v;
  for (int k = 0; k < 3; ++k) {
    r[k] = J(kNea[k]);
    r[k].c[1] = 1e-3 * (k + 1);
    v[k] = J(kNea[3 + k]);
    v[k].c[1] = 1e-5 * (k + 1);
  }
  ASSERT_TRUE(context.acceleration<J>(r, v, kT0).ok());
  {
    tarsel::testing::AllocationCounter counter;
    for (int k = 1; k <= 100; ++k) ASSERT_TRUE(context.acceleration<J>(r, v, kT0 + 4.37 * k).ok());
    EXPECT_EQ(counter.count(), 0u);
  }
}

}}  // namespace
}  // namespace morvek
