// The fit problem on a synthetic near-Earth arc of the test ephemeris (DE405
// excerpt, Basic tier): about 200 optical observations from five real
// stations and six delay/Doppler echoes at Goldstone (253).
//   - every whitened row of the exact path against central differences of
//     the staged residuals, for the state and (on an orbit declaring the
//     Marsden block and AMRAT) the parameter slots;
//   - the residuals against a plainly written light-time and RA/Dec
//     computation from the trajectory's states, right-ascension wrap
//     included, and the light-time equations of the solved geometry;
//   - the linear-cache shortcut: served cost within its bound over a table
//     of steps, the radius, the bound check and the multiplier, the policy
//     switches and their validation;
//   - construction, assembly with a prior, and the committed state.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "morvek/od/fit_problem.hpp"
#include "morvek/od/param_layout.hpp"
#include "quennic/number_types.hpp"
#include "testsupport/data_dir_fixture.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/fit_trajectory.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Observer;

constexpr double kC = 173.1446326742403;       // au/day
constexpr double kT0 = 53000.0;                // MJD TDB, the start epoch
constexpr double kArcSeconds = 206264.80624709636;
constexpr double kSigmaOptical = 0.5 / kArcSeconds;  // rad
constexpr double kSigmaDelay = 1e-6;                 // s
constexpr double kSigmaDoppler = 0.1;                // Hz
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A near-Earth object inside the excerpt: about 1.05 au from the Sun, a few
// tenths of an au from the Earth (barycentric ICRF, au and au/day).
constexpr std::array<double, 6> kNea{0.7, 0.75, 0.25, -0.0145, 0.0105, 0.0035};
// A main-belt orbit about 2.5 au from the Earth, where the sky curvature
// bound of the serve radius (0.112 rad per unit squared step, about the
// inverse square of the distance) holds.
constexpr std::array<double, 6> kBelt{2.1, -1.4, 0.3, 0.005, 0.009, 0.001};

const trelline::EphemerisData& data() { return tarsel::testing::fixture_context().ephemeris(); }

Observer station(const std::string& code, double t) {
  trelline::ObserverSite site{trelline::ObserverSite::Code{code}};
  auto o = site.locate(trelline::TimeScale::TDB, data(), t);
  if (!o.ok()) throw std::runtime_error("station " + code + ": " + o.error().to_string());
  return o.value();
}

struct Arc {
  std::vector<Observer> observers;
  RadarInputs radar;
};

// n optical observations over `span` days from five stations, and six
// echoes at Goldstone (delay, Doppler alternating) in the middle of the arc.
Arc make_arc(std::size_t n, double span, bool with_radar) {
  static const char* const codes[] = {"568", "691", "703", "F51", "G96"};
  Arc arc;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = kT0 + 1.0 + span * static_cast<double>(i) / static_cast<double>(n) + 0.013 * (i % 7);
    arc.observers.push_back(station(codes[i % 5], t));
  }
  if (with_radar) {
    for (int j = 0; j < 6; ++j) {
      trelline::RadarRequest r;
      r.transmitter = trelline::ObserverSite{trelline::ObserverSite::Code{"253"}};
      r.receiver = r.transmitter;
      r.epoch = trelline::Epoch::from_mjd_tdb(kT0 + 20.0 + 2.5 * j + 0.1);
      r.frequency = 8560e6;
      arc.radar.requests.push_back(r);
      arc.radar.kinds.push_back(static_cast<std::uint8_t>(j % 2));
      arc.radar.sigmas.push_back(j % 2 ? kSigmaDoppler : kSigmaDelay);
      arc.radar.observed.push_back(0.0);
    }
  }
  return arc;
}

struct Forces {
  std::optional<trelline::NonGravParams> non_grav;
  std::optional<trelline::SRPForceParams> srp;
};

Forces marsden_and_amrat() {
  Forces f;
  trelline::NonGravParams ng;
  ng.a1 = 1e-9;
  ng.a2 = -2e-10;
  ng.a3 = 5e-11;
  trelline::Matrix3 c{};
  for (int i = 0; i < 3; ++i) c[i][i] = 1e-20;
  ng.covariance = c;
  f.non_grav = ng;
  trelline::SRPForceParams srp;
  srp.area_to_mass = 0.05;
  srp.reflectivity = 1.2;
  srp.amrat_variance = 1e-4;
  f.srp = srp;
  return f;
}

FitSettings settings(LinearCachePolicy policy) {
  ODConfig config;
  config.force_model = trelline::ForceModelTier::Basic;
  config.linear_cache = policy;
  return fit_settings(config);
}

LinearCachePolicy policy_off() {
  LinearCachePolicy p;
  p.enabled = false;
  return p;
}

Matrix2 weight(std::size_t i) {
  // Half the observations with a correlated pair.
  const double rho = i % 2 ? 0.3 : 0.0;
  const double s2 = kSigmaOptical * kSigmaOptical;
  const double det = s2 * s2 * (1 - rho * rho);
  return {s2 / det, -rho * s2 / det, -rho * s2 / det, s2 / det};
}

FitProblemInputs inputs(const Arc& arc, const Forces& forces, const ParamLayout& layout,
                        const std::array<double, 6>& state = kNea) {
  FitProblemInputs in;
  in.orbit_id = "NEA";
  in.start.t = trelline::Epoch::from_mjd_tdb(kT0);
  in.start.origin = trelline::Origin::ssb();
  in.start.frame = trelline::Frame::ICRF;
  in.start.x = state[0];
  in.start.y = state[1];
  in.start.z = state[2];
  in.start.vx = state[3];
  in.start.vy = state[4];
  in.start.vz = state[5];
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-10 : 1e-14;
  in.observers = arc.observers;
  in.observed_ra.assign(arc.observers.size(), 0.0);
  in.observed_dec.assign(arc.observers.size(), 0.0);
  for (std::size_t i = 0; i < arc.observers.size(); ++i) in.weights.push_back(weight(i));
  in.data = data();
  in.non_grav = forces.non_grav;
  in.srp = forces.srp;
  in.layout = layout;
  return in;
}

template <int N>
FitProblem<N> problem(FitProblemInputs in, const RadarInputs& radar, LinearCachePolicy policy) {
  auto p = FitProblem<N>::create(std::move(in), settings(policy));
  if (!p.ok()) throw std::runtime_error(p.error().to_string());
  p.value().set_radar(radar.clone());
  return std::move(p).value();
}

// Observations made by the problem's own model at the displaced state
// `truth` (au, au/day), with a deterministic scatter of `scatter` radians
// (optical) and `scatter_radar` sigmas (radar). Every seventh right
// ascension is reported a full turn away, as a catalogue may give it.
template <int N>
void observe(FitProblemInputs& in, RadarInputs& radar, const quennic::Vector<N>& truth, double scatter,
             double scatter_radar) {
  FitProblem<N> probe = problem<N>(in, radar, policy_off());
  auto staged = probe.stage_evaluation(truth, EvaluationMode::Exact);
  if (!staged.ok()) throw std::runtime_error(staged.error().to_string());
  // Observed zero: the residual pairs are minus the computed values.
  const auto& set = probe.staged()->optical;
  for (std::size_t i = 0; i < in.observers.size(); ++i) {
    const double computed_dec = -set.residual_pairs[i][1];
    // x = dalpha cos(0) with dalpha = 0 - alpha' wrapped: alpha' recovered
    // modulo 2 pi.
    double computed_ra = -set.residual_pairs[i][0];
    if (computed_ra < 0) computed_ra += 2 * std::numbers::pi;
    const double wiggle = scatter * std::sin(1.7 * static_cast<double>(i) + 0.4);
    in.observed_ra[i] = computed_ra + wiggle + (i % 7 == 3 ? 2 * std::numbers::pi : 0.0) -
                        (i % 7 == 5 ? 2 * std::numbers::pi : 0.0);
    in.observed_dec[i] = computed_dec - 0.7 * wiggle;
  }
  // The radar residuals are (computed - observed)/sigma with observed 0.
  const std::size_t n_optical_residuals = probe.staged()->residuals.size() - radar.requests.size();
  for (std::size_t j = 0; j < radar.requests.size(); ++j) {
    const double computed = probe.staged()->residuals[n_optical_residuals + j] * radar.sigmas[j];
    radar.observed[j] = computed + scatter_radar * radar.sigmas[j] * std::cos(2.3 * static_cast<double>(j));
  }
}

template <int N>
quennic::Vector<N> zero() {
  return quennic::Vector<N>{};
}

// The staged whitened residuals at x (exact).
template <int N>
std::vector<double> residuals_at(FitProblem<N>& p, const quennic::Vector<N>& x) {
  auto r = p.stage_evaluation(x, EvaluationMode::Exact);
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return p.staged()->residuals;
}

// Central differences of the staged residuals against the staged rows at
// zero, for the listed slots with their steps. Each row is compared with
// 1e-6 of its largest entry over the slots: the steps keep the truncation
// of the differences near 1e-10 (the observables curve on the scale of the
// 0.3 au geocentric distance, and the parameters act linearly to 1e-9),
// while a re-propagation's step noise (1e-13 relative) divided by the step
// stays below 1e-7 of the derivative.
template <int N>
void expect_rows_match_differences(FitProblem<N>& p, const std::vector<std::pair<int, double>>& slots) {
  auto staged = p.stage_evaluation(zero<N>(), EvaluationMode::Exact);
  ASSERT_TRUE(staged.ok()) << staged.error().to_string();
  const std::vector<quennic::Vector<N>> rows = p.staged()->rows;
  ASSERT_EQ(rows.size(), p.staged()->residuals.size());
  std::vector<std::vector<double>> fd(slots.size());
  for (std::size_t q = 0; q < slots.size(); ++q) {
    quennic::Vector<N> plus{}, minus{};
    plus[slots[q].first] = slots[q].second;
    minus[slots[q].first] = -slots[q].second;
    const std::vector<double> rp = residuals_at<N>(p, plus), rm = residuals_at<N>(p, minus);
    ASSERT_EQ(rp.size(), rows.size());
    fd[q].resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) fd[q][i] = (rp[i] - rm[i]) / (2 * slots[q].second);
  }
  std::size_t checked = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double scale = 0;
    for (const auto& s : slots) scale = std::max(scale, std::abs(rows[i][s.first]));
    ASSERT_GT(scale, 0.0) << "row " << i;
    for (std::size_t q = 0; q < slots.size(); ++q) {
      EXPECT_NEAR(rows[i][slots[q].first], fd[q][i], 1e-6 * scale) << "row " << i << " slot " << slots[q].first;
      ++checked;
    }
  }
  EXPECT_EQ(checked, rows.size() * slots.size());
}

std::vector<std::pair<int, double>> state_slots() {
  return {{0, 1e-5}, {1, 1e-5}, {2, 1e-5}, {3, 1e-7}, {4, 1e-7}, {5, 1e-7}};
}

TEST(FitProblemJacobian, StateRowsMatchCentralDifferences) {
  Arc arc = make_arc(200, 60.0, true);
  FitProblemInputs in = inputs(arc, {}, ParamLayout{});
  // Observations 1e-7 rad off the model: the rows use cos(delta') where the
  // residual has cos(delta), a relative difference of tan(delta) |ddelta|.
  observe<6>(in, arc.radar, zero<6>(), 1e-7, 0.5);
  FitProblem<6> p = problem<6>(std::move(in), arc.radar, policy_off());
  expect_rows_match_differences<6>(p, state_slots());
  // 200 optical pairs and 6 radar rows.
  EXPECT_EQ(p.staged()->residuals.size(), 406u);
}

#if QUENNIC_ALL_JET_TYPES
TEST(FitProblemJacobian, MarsdenAndAmratRowsMatchCentralDifferences) {
  const Forces forces = marsden_and_amrat();
  Arc arc = make_arc(200, 60.0, true);
  trelline::Coordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(kT0);
  c.origin = trelline::Origin::ssb();
  for (int k = 0; k < 6; ++k) c.elements[k] = kNea[k];
  auto orbits = trelline::Orbits::from_coordinates({"NEA"}, {c});
  ASSERT_TRUE(orbits.ok());
  orbits.value().set_non_grav_params(0, forces.non_grav);
  orbits.value().set_srp_params(0, forces.srp);
  using D = Disposition;
  auto layout = ParamLayout::for_solve(SolveForParams::explicit_request(D::Solved, D::Fixed, D::Solved,
                                                                        {D::Fixed, D::Fixed, D::Fixed}),
                                       orbits.value());
  ASSERT_TRUE(layout.ok());
  ASSERT_EQ(layout.value().width, 10u);
  FitProblemInputs in = inputs(arc, forces, layout.value());
  observe<10>(in, arc.radar, zero<10>(), 1e-7, 0.5);
  FitProblem<10> p = problem<10>(std::move(in), arc.radar, policy_off());
  // A steps of 5e-8 au/day^2 move the sky position by ~2.5e-5 rad over the
  // arc: the re-propagations' noise over the step is then below 3e-7 of a
  // row (at 1e-8 it reaches 1.5e-6, since it falls as 1/step), and the
  // truncation stays unseen up to 2e-7. AMRAT acts linearly, so its step
  // only needs to beat the noise.
  std::vector<std::pair<int, double>> slots = state_slots();
  slots.insert(slots.end(), {{6, 5e-8}, {7, 5e-8}, {8, 5e-8}, {9, 1e-2}});
  expect_rows_match_differences<10>(p, slots);
  // The materialised parameters follow the slots.
  quennic::Vector<10> x{};
  x[6] = 1e-10;
  x[9] = 0.25;
  const ParameterIncrements inc = p.parameters_at(x);
  EXPECT_EQ(inc.marsden[0], 1e-10);
  EXPECT_EQ(inc.amrat, 0.25);
  auto orbit = p.orbit_at_parameters(x);
  ASSERT_TRUE(orbit.ok());
  EXPECT_DOUBLE_EQ(orbit.value().non_grav_params(0)->a1, 1e-9 + 1e-10);
  EXPECT_DOUBLE_EQ(orbit.value().srp_params(0)->area_to_mass, 0.3);
}
#endif

// The barycentric ICRF state of the object on a trajectory integrated in
// the ecliptic of J2000.
std::array<double, 6> icrf_state(const trelline::DenseTrajectory<double>& t, double epoch) {
  auto s = trelline::barycentric_state_at(t, *data().spk, trelline::Frame::EclipticJ2000, epoch);
  if (!s.ok() || !s.value()) throw std::runtime_error("epoch not covered");
  const auto& e = *s.value();
  const double ce = 0.9174820620691818, se = 0.39777715593191365;
  return {e[0], ce * e[1] - se * e[2], se * e[1] + ce * e[2], e[3], ce * e[4] - se * e[5], se * e[4] + ce * e[5]};
}

double distance(const std::array<double, 6>& a, const std::array<double, 3>& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

TEST(FitProblemResiduals, AgreeWithAPlainLightTimeAndSkyComputation) {
  Arc arc = make_arc(200, 60.0, true);
  FitProblemInputs in = inputs(arc, {}, ParamLayout{});
  observe<6>(in, arc.radar, zero<6>(), 3e-6, 2.0);
  const std::vector<double> ra = in.observed_ra, dec = in.observed_dec;
  FitProblem<6> p = problem<6>(std::move(in), arc.radar, policy_off());
  auto staged = p.stage_evaluation(zero<6>(), EvaluationMode::Trial);
  ASSERT_TRUE(staged.ok()) << staged.error().to_string();
  ASSERT_TRUE(p.window_hint());

  // The same propagation, asked for by the test.
  auto orbit = p.orbit_at_parameters(zero<6>());
  ASSERT_TRUE(orbit.ok());
  auto shared = trelline::propagate_shared_trajectory(orbit.value(), arc.observers, arc.radar.requests,
                                                      std::nullopt, data(), p.propagation_settings());
  ASSERT_TRUE(shared.ok()) << shared.error().to_string();
  const auto& plain = shared.value().trajectory.plain;

  const auto& set = p.staged()->optical;
  ASSERT_EQ(set.entries.size(), arc.observers.size());
  int wrapped = 0;
  for (std::size_t i = 0; i < arc.observers.size(); ++i) {
    const Observer& o = arc.observers[i];
    const std::array<double, 3> r_obs = o.position();
    const double t = o.coordinates.t.mjd_tdb();
    // tau = |r(t - tau) - R| / c by plain substitution (contracts by v/c).
    double tau = 0;
    for (int k = 0; k < 40; ++k) tau = distance(icrf_state(plain, t - tau), r_obs) / kC;
    const std::array<double, 6> s = icrf_state(plain, t - tau);
    const double dx = s[0] - r_obs[0], dy = s[1] - r_obs[1], dz = s[2] - r_obs[2];
    const double alpha = std::atan2(dy, dx);
    const double delta = std::asin(dz / std::sqrt(dx * dx + dy * dy + dz * dz));
    double dra = std::remainder(ra[i] - alpha, 2 * std::numbers::pi);
    if (std::abs(ra[i] - alpha) > std::numbers::pi) ++wrapped;
    // 1e-10 rad: both sides evaluate one trajectory; the light times agree
    // to 1e-13 day, a sky motion of about 1e-14 rad.
    EXPECT_NEAR(set.entries[i].ra_residual, dra * std::cos(dec[i]), 1e-10) << i;
    EXPECT_NEAR(set.entries[i].dec_residual, dec[i] - delta, 1e-10) << i;
  }
  EXPECT_GT(wrapped, 40);

  // The solved geometry: each optical light time satisfies its equation,
  // each echo both legs, with the stations placed again by the test.
  ASSERT_TRUE(p.staged()->observer_states);
  const auto& states = *p.staged()->observer_states;
  ASSERT_EQ(states.size(), arc.observers.size() + 6);
  for (std::size_t i = 0; i < arc.observers.size(); ++i) {
    const auto* opt = states[i].optical();
    ASSERT_TRUE(opt);
    const double t = arc.observers[i].coordinates.t.mjd_tdb();
    // 1e-13 day: the light-time tolerance of the fit's settings.
    EXPECT_NEAR(distance(icrf_state(plain, t - opt->light_time), arc.observers[i].position()) / kC,
                opt->light_time, 1e-13);
  }
  for (std::size_t j = 0; j < 6; ++j) {
    const auto* rad = states[arc.observers.size() + j].radar();
    ASSERT_TRUE(rad);
    const double t_rx = arc.radar.requests[j].epoch.mjd_tdb();
    const double t_b = states[arc.observers.size() + j].epoch;
    const auto bounce = icrf_state(plain, t_b);
    const Observer rx = station("253", t_rx);
    const Observer tx = station("253", rad->transmit_epoch);
    // The legs converge to 1e-13 day, but the epochs are MJD doubles near
    // 53000 whose spacing is 7.3e-12 day: two spacings.
    EXPECT_NEAR(distance(bounce, rx.position()) / kC, t_rx - t_b, 1.5e-11);
    EXPECT_NEAR(distance(bounce, tx.position()) / kC, t_b - rad->transmit_epoch, 1.5e-11);
  }
}

// --- construction ---------------------------------------------------------------------

TEST(FitProblemConstruction, WhiteningFactorsAndRefusedWeights) {
  Arc arc = make_arc(3, 10.0, false);
  FitProblemInputs in = inputs(arc, {}, ParamLayout{});
  in.weights[0] = {4, 2, 2, 5};
  auto ok = FitProblem<6>::create(in, settings({}));
  ASSERT_TRUE(ok.ok());
  const Matrix2 want = {2, 0, 1, 2};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(ok.value().whitening_factors()[0][k], want[k]);

  struct Case {
    Matrix2 w;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{1, 2, 2, 1},
       "observation 1 has non-positive-definite weight matrix: [[1, 2], [2, 1]] — upstream weight computation "
       "produced an invalid result"},
      {{0, 0, 0, 1},
       "observation 1 has non-positive-definite weight matrix: [[0, 0], [0, 1]] — upstream weight computation "
       "produced an invalid result"},
      {{kNaN, 0, 0, 1},
       "observation 1 has non-positive-definite weight matrix: [[NaN, 0, ], [0, 1]] — upstream weight "
       "computation produced an invalid result"},
      {{-4, 0, 0, -1},
       "observation 1 has non-positive-definite weight matrix: [[-4, 0], [0, -1]] — upstream weight computation "
       "produced an invalid result"},
  };
  for (const Case& c : cases) {
    FitProblemInputs bad = in;
    bad.weights[1] = c.w;
    auto refused = FitProblem<6>::create(bad, settings({}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), OdError::Kind::InvalidSolverConfig);
    if (std::string(c.text).find("NaN, 0, ]") == std::string::npos) {
      EXPECT_EQ(refused.error().text(), c.text);
    } else {
      EXPECT_EQ(refused.error().text(),
                "observation 1 has non-positive-definite weight matrix: [[NaN, 0], [0, 1]] — upstream weight "
                "computation produced an invalid result");
    }
  }
}

TEST(FitProblemConstruction, SolvedThrustGroupsMaterialiseInSolvedOrder) {
  // One solved thrust group, the orbit's second declared correction: its
  // slots 6..8 become increments 0..2 and move correction 1 only.
  Arc arc = make_arc(3, 10.0, false);
  ParamLayout layout;
  layout.width = 9;
  layout.thrust_slots[0] = {6, 7, 8};
  layout.thrust_groups = 1;
  layout.thrust_group_index[0] = 1;
  layout.solved_wide_column = {9, 10, 11};
  FitProblemInputs in = inputs(arc, {}, layout);
  trelline::ThrustParams thrust;
  thrust.dv_corrections = {{1e-6, 0, 0}, {0, 2e-6, 0}};
  in.thrust = thrust;
  in.initial_increments.thrust[3] = 5e-7;  // an unsolved slot keeps its increment
  auto p = FitProblem<9>::create(std::move(in), settings({}));
  ASSERT_TRUE(p.ok());
  quennic::Vector<9> x{};
  x[6] = 1e-7;
  x[7] = 2e-7;
  x[8] = 3e-7;
  const auto inc = p.value().thrust_dv_at(x);
  EXPECT_EQ(inc[0], 1e-7);
  EXPECT_EQ(inc[1], 2e-7);
  EXPECT_EQ(inc[2], 3e-7);
  EXPECT_EQ(inc[3], 5e-7);
  auto orbit = p.value().orbit_at_parameters(x);
  ASSERT_TRUE(orbit.ok());
  const auto& dv = orbit.value().thrust_params(0)->dv_corrections;
  EXPECT_EQ(dv[0][0], 1e-6);
  EXPECT_DOUBLE_EQ(dv[1][0], 1e-7);
  EXPECT_DOUBLE_EQ(dv[1][1], 2e-6 + 2e-7);
  EXPECT_DOUBLE_EQ(dv[1][2], 3e-7);
  // The state moves by x[0..5] and keeps the start covariance.
  x[0] = 1e-3;
  auto moved = p.value().orbit_at_parameters(x);
  ASSERT_TRUE(moved.ok());
  EXPECT_DOUBLE_EQ(moved.value().coordinates(0).elements[0], kNea[0] + 1e-3);
  ASSERT_TRUE(moved.value().coordinates(0).covariance);
  EXPECT_EQ((*moved.value().coordinates(0).covariance)[0][0], 1e-10);
}

TEST(FitProblemConstruction, CarriedStateIsKeptOnlyNearTheStart) {
  Arc arc = make_arc(3, 10.0, false);
  struct Case {
    double offset;  // au along x
    double position_variance;
    bool kept;
  };
  // Kept below 0.001 au, or below 1% of the position sigma sqrt(3 v).
  const std::vector<Case> cases = {
      {0.0009, 1e-10, true}, {0.0011, 1e-10, false}, {0.0011, 1.0, true}, {0.02, 1.0, false}};
  for (const Case& c : cases) {
    FitProblemInputs in = inputs(arc, {}, ParamLayout{});
    for (int i = 0; i < 3; ++i) in.start_covariance[i][i] = c.position_variance;
    CarriedState carried;
    carried.state = in.start;
    carried.state.x += c.offset;
    in.carried_state = carried;
    auto p = FitProblem<6>::create(in, settings({}));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value().carried_state().has_value(), c.kept) << c.offset << " " << c.position_variance;
  }
}

TEST(FitProblemConstruction, SharesAMatchingPrebuiltSystemOnly) {
  Arc arc = make_arc(3, 10.0, false);
  FitSettings s = settings({});
  auto built = trelline::BuiltSystem::from_ephemeris(data(), s.propagation.force_model, s.propagation.frame);
  ASSERT_TRUE(built.ok());
  built.value().set_encounter_timescale_divisor(1000.0);
  s.prebuilt = std::make_shared<const trelline::BuiltSystem>(std::move(built).value());
  auto shared = FitProblem<6>::create(inputs(arc, {}, ParamLayout{}), s);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared.value().built_system(), s.prebuilt);
  // Another tier: the problem builds its own.
  s.propagation.force_model = trelline::ForceModelTier::Approximate;
  auto own = FitProblem<6>::create(inputs(arc, {}, ParamLayout{}), s);
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own.value().built_system(), s.prebuilt);
  ASSERT_TRUE(own.value().built_system());
  EXPECT_EQ(own.value().built_system()->tier(), trelline::ForceModelTier::Approximate);
}

// --- the linear-cache shortcut --------------------------------------------------------

// An arc observed from a state 2e-7 au and 2e-9 au/day off the start, so the
// gradient at the start is well away from zero.
struct CacheArc {
  FitProblemInputs in;
  RadarInputs radar;
};

CacheArc cache_arc(bool with_radar) {
  Arc arc = make_arc(60, 30.0, with_radar);
  CacheArc c{inputs(arc, {}, ParamLayout{}), arc.radar};
  const quennic::Vector<6> truth = {2e-7, -1e-7, 1.5e-7, 2e-9, -1e-9, 1e-9};
  observe<6>(c.in, c.radar, truth, 1e-7, 0.3);
  return c;
}

// Accepts the start point: the first exact evaluation, frozen and committed.
void commit_start(FitProblem<6>& p) {
  auto a = p.assemble(std::nullopt, zero<6>());
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  p.on_step_accepted(zero<6>());
}

quennic::Vector<6> direction(int k) {
  // Fixed directions mixing position and velocity slots, unit length.
  quennic::Vector<6> d{};
  double n = 0;
  for (int i = 0; i < 6; ++i) {
    d[i] = std::sin(1.3 * (k + 1) * (i + 1) + 0.2 * k);
    n += d[i] * d[i];
  }
  for (double& v : d) v /= std::sqrt(n);
  return d;
}

quennic::Vector<6> scaled(const quennic::Vector<6>& d, double s) {
  quennic::Vector<6> x = d;
  for (double& v : x) v *= s;
  return x;
}

// The belt orbit's arc, observed from a state about one sigma off the start.
CacheArc belt_arc() {
  Arc arc = make_arc(60, 30.0, false);
  CacheArc c{inputs(arc, {}, ParamLayout{}, kBelt), arc.radar};
  const quennic::Vector<6> truth = {3e-6, -2e-6, 2e-6, 3e-8, -2e-8, 1e-8};
  observe<6>(c.in, c.radar, truth, 1e-7, 0.0);
  return c;
}

quennic::Vector<6> position_direction(int k) {
  quennic::Vector<6> d = direction(k);
  for (int i = 3; i < 6; ++i) d[i] = 0;
  double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (double& v : d) v /= n;
  return d;
}

TEST(LinearCache, ServedCostWithinItsBoundInsideTheRadius) {
  CacheArc c = belt_arc();
  FitProblem<6> p = problem<6>(c.in, c.radar, LinearCachePolicy{});
  commit_start(p);
  ASSERT_TRUE(p.committed_cache());
  EXPECT_LT(p.committed_gate_ratio(), LinearCachePolicy{}.serve_gate_fraction);
  const double radius = p.serve_radius().value();
  ASSERT_GT(radius, 0.0);
  // Position steps: the curvature constant bounds the sky's second
  // derivative by the position at about 3 au. NOTE: the bound shrinks as
  // the square of the step while the exact cost carries the propagation's
  // step noise (about 1e-7 here), so the table starts at a fifth of the
  // radius.
  int served = 0;
  for (const double fraction : {0.2, 0.4, 0.7, 0.99}) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(fraction);
      const quennic::Vector<6> x = scaled(position_direction(k), fraction * radius);
      ASSERT_TRUE(p.stage_evaluation(x, EvaluationMode::Trial).ok());
      ASSERT_TRUE(p.staged()->served);
      ++served;
      // Predicted records keep the frozen rates: the track decomposition
      // stays available.
      EXPECT_EQ(p.staged()->optical.entries[0].track_status, OpticalResidualEntry::TrackStatus::WithCovariance);
      const double predicted = p.staged()->observation_cost, bound = p.staged()->truncation_bound;
      EXPECT_NEAR(p.staged()->step_norm, fraction * radius, 1e-15 * radius);
      EXPECT_FALSE(p.staged()->frozen_cache);
      ASSERT_TRUE(p.stage_evaluation(x, EvaluationMode::Exact).ok());
      ASSERT_FALSE(p.staged()->served);
      EXPECT_LE(std::abs(p.staged()->observation_cost - predicted), bound);
      EXPECT_FALSE(p.force_exact());
      EXPECT_EQ(p.curvature_multiplier(), 1.0);
    }
  }
  EXPECT_EQ(served, 12);

  // A velocity step curves the sky by the arc's length squared, far beyond
  // the constant: the exact re-evaluation misses the bound, forces the next
  // trial exact and raises the multiplier by the formula, after which the
  // same step is served within its bound.
  const quennic::Vector<6> v = scaled(direction(4), 0.9 * radius);
  ASSERT_TRUE(p.stage_evaluation(v, EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  const double xp = p.staged()->observation_cost, b = p.staged()->truncation_bound;
  ASSERT_TRUE(p.stage_evaluation(v, EvaluationMode::Exact).ok());
  const double xe = p.staged()->observation_cost;
  ASSERT_GT(std::abs(xe - xp), b);
  EXPECT_TRUE(p.force_exact());
  const double s = 0.9 * radius;
  const double m = 2 * (std::sqrt(std::abs(xe - xp) + xp) - std::sqrt(xp)) / (s * s * p.curvature_norm());
  EXPECT_NEAR(p.curvature_multiplier(), m, 1e-9 * m);
  p.clear_staged_evaluation();
  ASSERT_TRUE(p.stage_evaluation(v, EvaluationMode::Trial).ok());
  EXPECT_FALSE(p.staged()->served);  // the forced exact trial
  EXPECT_FALSE(p.force_exact());
  p.clear_staged_evaluation();
  ASSERT_TRUE(p.stage_evaluation(v, EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  const double xp2 = p.staged()->observation_cost, b2 = p.staged()->truncation_bound;
  ASSERT_TRUE(p.stage_evaluation(v, EvaluationMode::Exact).ok());
  EXPECT_LE(std::abs(p.staged()->observation_cost - xp2), b2);

  // Beyond the radius the trial is evaluated exactly.
  ASSERT_TRUE(p.stage_evaluation(scaled(direction(0), 1.5 * radius), EvaluationMode::Trial).ok());
  EXPECT_FALSE(p.staged()->served);
  EXPECT_TRUE(p.staged()->frozen_cache);
}

TEST(LinearCache, BoundCheckForcesExactAndRaisesTheMultiplier) {
  CacheArc c = cache_arc(true);
  FitProblem<6> p = problem<6>(c.in, c.radar, LinearCachePolicy{});
  commit_start(p);
  const double r = p.serve_radius().value();
  const double k = p.curvature_norm();
  ASSERT_GT(k, 0.0);
  // Inside its bound: nothing happens.
  p.check_served_bound(4.0, 1.0, r, 4.5);
  EXPECT_FALSE(p.force_exact());
  EXPECT_EQ(p.curvature_multiplier(), 1.0);
  // A step no longer than 0.001 radius: forced exact, m kept.
  p.check_served_bound(4.0, 0.1, 1e-3 * r, 5.0);
  EXPECT_TRUE(p.force_exact());
  EXPECT_EQ(p.curvature_multiplier(), 1.0);
  // A missed bound at the radius: m' = 2 (sqrt(dX + X_p) - sqrt(X_p)) / (s^2 K).
  const double want = 2.0 * (std::sqrt(1.0 + 4.0) - 2.0) / (r * r * k);
  ASSERT_GT(want, 1.0);
  p.check_served_bound(4.0, 0.1, r, 5.0);
  EXPECT_DOUBLE_EQ(p.curvature_multiplier(), want);
  // A smaller m' never lowers it.
  p.check_served_bound(4.0, 0.0, r, 4.0 + 1e-30);
  EXPECT_DOUBLE_EQ(p.curvature_multiplier(), want);
  // The forced trial is exact, and the flag is spent.
  ASSERT_TRUE(p.stage_evaluation(scaled(direction(1), 0.1 * r), EvaluationMode::Trial).ok());
  EXPECT_FALSE(p.staged()->served);
  EXPECT_FALSE(p.force_exact());
  // The bound of the next served trial grows with m: B = 2 sqrt(X) k s^2 + (k s^2)^2, k = K m.
  ASSERT_TRUE(p.stage_evaluation(scaled(direction(2), 0.1 * r), EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  const double q = k * want * (0.1 * r) * (0.1 * r);
  EXPECT_NEAR(p.staged()->truncation_bound, 2 * std::sqrt(p.staged()->observation_cost) * q + q * q,
              1e-12 * p.staged()->truncation_bound);
}

TEST(LinearCache, AMissedServedPredictionIsCaughtOnReassembly) {
  // A served step whose exact cost is far off its bound: make the serving
  // policy believe a much larger radius is safe by a large sigma fraction,
  // then step to the edge, where the linearization misses by far more than
  // its bound.
  CacheArc c = cache_arc(false);
  LinearCachePolicy policy;
  policy.sigma_fraction = 1.0;
  policy.serve_gate_fraction = 1.0;
  policy.serve_assemblies = false;
  FitProblem<6> p = problem<6>(c.in, c.radar, policy);
  commit_start(p);
  const double r = p.serve_radius().value();
  // The case is about a served trial: with the gate closed nothing is served
  // and the check below would hold vacuously, so a closed gate is a failure.
  ASSERT_LT(p.committed_gate_ratio(), 1.0) << "the fixture no longer opens the serving gate";
  const quennic::Vector<6> x = scaled(direction(0), 0.999 * r);
  ASSERT_TRUE(p.stage_evaluation(x, EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  const double predicted = p.staged()->observation_cost, bound = p.staged()->truncation_bound;
  // Without serve_assemblies the assembly re-evaluates exactly and checks.
  auto a = p.assemble(std::nullopt, x);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(p.last_assembly_served());
  EXPECT_FALSE(p.staged()->served);
  const double exact = p.staged()->observation_cost;
  // The step was chosen so the linearization misses: the miss must be real
  // and caught.
  EXPECT_GT(std::abs(exact - predicted), bound);
  EXPECT_TRUE(p.force_exact());
}

TEST(LinearCache, PolicyOffEvaluatesEverythingExactly) {
  CacheArc c = cache_arc(true);
  FitProblem<6> p = problem<6>(c.in, c.radar, policy_off());
  commit_start(p);
  EXPECT_FALSE(p.committed_cache());
  EXPECT_EQ(p.committed_gate_ratio(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(p.stage_evaluation(scaled(direction(0), 1e-9), EvaluationMode::Trial).ok());
  EXPECT_FALSE(p.staged()->served);
  EXPECT_FALSE(p.staged()->frozen_cache);
  EXPECT_EQ(p.staged()->gate_ratio, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(p.staged()->step_norm));
  EXPECT_EQ(p.staged()->truncation_bound, 0.0);
}

TEST(LinearCache, NaNPointIsNeverReused) {
  CacheArc c = cache_arc(true);
  quennic::Vector<6> nan_point{};
  nan_point[2] = kNaN;
  {
    // Policy on: the cache refuses the step, the error is returned and the
    // staged slot keeps its previous content.
    FitProblem<6> p = problem<6>(c.in, c.radar, LinearCachePolicy{});
    commit_start(p);
    ASSERT_TRUE(p.stage_evaluation(zero<6>(), EvaluationMode::Exact).ok());
    const double* before = p.staged()->residuals.data();
    for (int repeat = 0; repeat < 2; ++repeat) {
      auto r = p.stage_evaluation(nan_point, EvaluationMode::Trial);
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().od_error());
      EXPECT_EQ(r.error().od_error()->kind(), OdError::Kind::SolverContractViolation);
      EXPECT_EQ(r.error().od_error()->text().rfind("the linear observable cache refused a trial step: ", 0), 0u)
          << r.error().od_error()->text();
      EXPECT_EQ(p.staged()->residuals.data(), before);
    }
  }
  {
    // Policy off: an exact evaluation at a NaN state fails every time.
    FitProblem<6> p = problem<6>(c.in, c.radar, policy_off());
    for (int repeat = 0; repeat < 2; ++repeat) EXPECT_FALSE(p.stage_evaluation(nan_point, EvaluationMode::Exact).ok());
    EXPECT_FALSE(p.staged());
  }
}

TEST(LinearCache, AssemblyReusesTheStagedEvaluationAsThePolicyAllows) {
  CacheArc c = cache_arc(true);
  for (const bool serve_assemblies : {true, false}) {
    SCOPED_TRACE(serve_assemblies);
    LinearCachePolicy policy;
    policy.serve_assemblies = serve_assemblies;
    FitProblem<6> p = problem<6>(c.in, c.radar, policy);
    commit_start(p);
    const auto observers_at_start = p.committed_observer_states();
    ASSERT_TRUE(observers_at_start);
    const double r = p.serve_radius().value();

    // An exact trial is reused by the assembly at its point.
    const quennic::Vector<6> far = scaled(direction(0), 2 * r);
    ASSERT_TRUE(p.stage_evaluation(far, EvaluationMode::Trial).ok());
    ASSERT_FALSE(p.staged()->served);
    const double* exact_rows = p.staged()->residuals.data();
    ASSERT_TRUE(p.assemble(std::nullopt, far).ok());
    EXPECT_EQ(p.staged()->residuals.data(), exact_rows);
    p.clear_staged_evaluation();

    // A served trial is reused only when assemblies may be served.
    const quennic::Vector<6> near = scaled(direction(1), 0.5 * r);
    ASSERT_TRUE(p.stage_evaluation(near, EvaluationMode::Trial).ok());
    ASSERT_TRUE(p.staged()->served);
    const double* served_rows = p.staged()->residuals.data();
    auto a = p.assemble(std::nullopt, near);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(p.last_assembly_served(), serve_assemblies);
    EXPECT_EQ(p.staged()->served, serve_assemblies);
    EXPECT_EQ(p.staged()->residuals.data() == served_rows, serve_assemblies);
    EXPECT_EQ(p.served_assembly_record().has_value(), serve_assemblies);
    p.on_step_accepted(near);
    EXPECT_EQ(p.reference_point(), near);
    if (serve_assemblies) {
      // A served commit leaves the cache and the observer records of the
      // last exact commit in place.
      EXPECT_EQ(p.committed_point(), zero<6>());
      ASSERT_TRUE(p.committed_observer_states());
      EXPECT_EQ(p.committed_observer_states()->front().epoch, observers_at_start->front().epoch);
    } else {
      EXPECT_EQ(p.committed_point(), near);
    }
  }
}

TEST(LinearCache, AServedCommitNeedsAPolicyThatServesAssemblies) {
  CacheArc c = cache_arc(true);
  LinearCachePolicy policy;
  policy.serve_assemblies = false;
  FitProblem<6> p = problem<6>(c.in, c.radar, policy);
  commit_start(p);
  const quennic::Vector<6> near = scaled(direction(1), 0.5 * p.serve_radius().value());
  ASSERT_TRUE(p.stage_evaluation(near, EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  try {
    p.on_step_accepted(near);
    FAIL() << "no contract failure";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "a linear-cache serve reached the committed evaluation under a policy that does not serve "
                 "assemblies");
  }
}

TEST(LinearCache, RadiusFromTheTightestSigmaOfEachFamily) {
  struct Case {
    double sigma_fraction;
    double gate;
    const char* text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {0.0, 0.001,
       "LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the fraction of the tightest 1σ the "
       "linearization's truncation may reach at the edge of the trust region, got 0"},
      {kNaN, 0.001,
       "LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the fraction of the tightest 1σ the "
       "linearization's truncation may reach at the edge of the trust region, got NaN"},
      {1.5, 0.001,
       "LinearCachePolicy.sigma_fraction must be finite and in (0, 1] — it is the fraction of the tightest 1σ the "
       "linearization's truncation may reach at the edge of the trust region, got 1.5"},
      {1.0, 0.0,
       "LinearCachePolicy.serve_gate_fraction must be finite and in (0, 1] — it is the share of the achievable cost "
       "reduction the linearization's truncation allowance may eat before serving is refused, got 0"},
      {1.0, 0.001, ""},
  };
  Arc arc = make_arc(4, 10.0, true);
  for (const Case& c : cases) {
    LinearCachePolicy policy;
    policy.sigma_fraction = c.sigma_fraction;
    policy.serve_gate_fraction = c.gate;
    FitProblem<6> p = problem<6>(inputs(arc, {}, ParamLayout{}), arc.radar, policy);
    auto r = p.serve_radius();
    if (*c.text == 0) {
      ASSERT_TRUE(r.ok());
      // The delay family is the tightest: sqrt(1 * 1e-6 s / 131).
      EXPECT_DOUBLE_EQ(r.value(), std::sqrt(kSigmaDelay / kRadarDelayCurvature));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), OdError::Kind::InvalidSolverConfig);
      EXPECT_EQ(r.error().text(), c.text);
      // A failed computation is retried at the next request.
      EXPECT_FALSE(p.serve_radius().ok());
    }
  }

  // Optical observations only: the optical family decides, and K sums the
  // whitening factors' curvature terms.
  Arc optical = make_arc(4, 10.0, false);
  FitProblem<6> p = problem<6>(inputs(optical, {}, ParamLayout{}), optical.radar, LinearCachePolicy{});
  double tightest = std::numeric_limits<double>::infinity(), k2 = 0;
  for (const Matrix2& l : p.whitening_factors()) {
    tightest = std::min(tightest, 1 / std::sqrt(l[0] * l[0] + l[2] * l[2] + l[3] * l[3]));
    k2 += std::pow(0.112 * (std::abs(l[0]) + std::abs(l[2])), 2) + std::pow(0.112 * std::abs(l[3]), 2);
  }
  EXPECT_DOUBLE_EQ(p.serve_radius().value(), std::sqrt(1e-6 * tightest / 0.112));
  EXPECT_NEAR(p.curvature_norm(), std::sqrt(k2), 1e-14 * std::sqrt(k2));

  // A radar family whose tightest sigma is not positive cannot size it.
  Arc bad = make_arc(4, 10.0, true);
  bad.radar.sigmas[2] = 0.0;
  FitProblem<6> q = problem<6>(inputs(bad, {}, ParamLayout{}), bad.radar, LinearCachePolicy{});
  auto refused = q.serve_radius();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "the radar delay family's tightest 1σ is 0, which cannot size a validity radius; a non-positive or "
            "non-finite σ is a weighting defect, not a reason to pick a radius anyway");

  // No observations at all: radius 0, and with the policy on the exact path
  // reports that nothing can be evaluated.
  Arc empty = make_arc(0, 10.0, false);
  FitProblem<6> e = problem<6>(inputs(empty, {}, ParamLayout{}), empty.radar, LinearCachePolicy{});
  EXPECT_EQ(e.serve_radius().value(), 0.0);
  auto none = e.stage_evaluation(zero<6>(), EvaluationMode::Trial);
  ASSERT_FALSE(none.ok());
  ASSERT_TRUE(none.error().od_error());
  EXPECT_EQ(none.error().od_error()->kind(), OdError::Kind::NoValidObservations);
}

// --- assembly and the committed state ------------------------------------------------

TEST(FitProblemAssembly, NormalEquationsWithAPriorAndTheirSquareRootForm) {
  CacheArc c = cache_arc(true);
  FitProblem<6> p = problem<6>(c.in, c.radar, policy_off());
  Prior<6> prior;
  for (int i = 0; i < 6; ++i) {
    prior.mean[i] = 1e-8 * (i + 1);
    for (int j = 0; j < 6; ++j) prior.information[i][j] = (i == j ? 4e12 : 1e11) * (i < 3 && j < 3 ? 1.0 : 10.0);
  }
  const quennic::Vector<6> x = {1e-8, 0, 0, 0, 1e-10, 0};
  auto a = p.assemble(prior, x);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  const auto& e = *p.staged();
  EXPECT_EQ(a->residual_count, e.residuals.size());
  EXPECT_EQ(a->row_count, e.rows.size());
  quennic::Vector<6> d{};
  for (int i = 0; i < 6; ++i) d[i] = x[i] - prior.mean[i];
  double prior_term = 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) prior_term += d[i] * prior.information[i][j] * d[j];
  }
  EXPECT_DOUBLE_EQ(a->observation_cost, e.observation_cost);
  EXPECT_NEAR(a->total_cost, e.observation_cost + prior_term, 1e-12 * a->total_cost);
  ASSERT_TRUE(a->square_root);
  const auto& sq = *a->square_root;
  ASSERT_EQ(sq.rows.size(), e.rows.size() + 6);  // P is positive definite: six factor rows
  // The stacked rows give the same normal matrix and right-hand side:
  // A^T A = J^T J + P, A^T y = -J^T r - P d.
  for (int i = 0; i < 6; ++i) {
    double ni = 0, want_b = 0, got_b = 0;
    for (std::size_t k = 0; k < e.rows.size(); ++k) want_b -= e.rows[k][i] * e.residuals[k];
    for (int j = 0; j < 6; ++j) want_b -= prior.information[i][j] * d[j];
    for (std::size_t k = 0; k < sq.rows.size(); ++k) got_b += sq.rows[k][i] * sq.rhs[k];
    ni = std::abs(a->normal[i][i]);
    EXPECT_NEAR(a->b[i], want_b, 1e-9 * std::abs(want_b) + 1e-9);
    EXPECT_NEAR(got_b, a->b[i], 1e-9 * std::abs(a->b[i]) + 1e-9);
    for (int j = 0; j < 6; ++j) {
      double want = prior.information[i][j], stacked = 0;
      for (const auto& row : e.rows) want += row[i] * row[j];
      for (const auto& row : sq.rows) stacked += row[i] * row[j];
      // Sums of a few hundred products: 1e-12 of the diagonal.
      EXPECT_NEAR(a->normal[i][j], want, 1e-12 * ni);
      EXPECT_NEAR(stacked, a->normal[i][j], 1e-10 * ni);
      EXPECT_EQ(a->normal[i][j], a->normal[j][i]);
    }
  }
  // An indefinite prior information matrix has no square-root form; the
  // normal equations still assemble.
  Prior<6> indefinite = prior;
  indefinite.information[0][0] = -4e12;
  auto b = p.assemble(indefinite, x);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->square_root);
  // Without a prior the square-root rows are the staged rows.
  auto plain = p.assemble(std::nullopt, x);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->square_root);
  EXPECT_EQ(plain->square_root->rows.size(), e.rows.size());
  EXPECT_EQ(plain->total_cost, plain->observation_cost);
}

TEST(FitProblemLifecycle, DiscardedExactCountAndCommittedRecords) {
  CacheArc c = cache_arc(true);
  FitProblem<6> p = problem<6>(c.in, c.radar, LinearCachePolicy{});
  EXPECT_EQ(p.discarded_exact_count(), 0u);
  p.clear_staged_evaluation();  // an empty slot counts
  EXPECT_EQ(p.discarded_exact_count(), 1u);
  ASSERT_TRUE(p.stage_evaluation(zero<6>(), EvaluationMode::Trial).ok());
  p.clear_staged_evaluation();  // an exact one counts
  EXPECT_EQ(p.discarded_exact_count(), 2u);
  EXPECT_FALSE(p.committed_observer_states());
  commit_start(p);
  EXPECT_EQ(p.discarded_exact_count(), 0u);
  ASSERT_TRUE(p.committed_observer_states());
  EXPECT_EQ(p.committed_observer_states()->size(), c.in.observers.size() + c.radar.requests.size());
  ASSERT_TRUE(p.committed_evaluation());
  EXPECT_EQ(p.committed_evaluation()->entries.size(), c.in.observers.size());
  const double r = p.serve_radius().value();
  ASSERT_TRUE(p.stage_evaluation(scaled(direction(0), 0.5 * r), EvaluationMode::Trial).ok());
  ASSERT_TRUE(p.staged()->served);
  p.clear_staged_evaluation();  // a served one does not
  EXPECT_EQ(p.discarded_exact_count(), 0u);
  EXPECT_FALSE(p.staged());

  // The protocol's contract failures.
  try {
    p.on_step_accepted(zero<6>());
    FAIL();
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "on_step_accepted without a staged evaluation");
  }
  ASSERT_TRUE(p.stage_evaluation(zero<6>(), EvaluationMode::Exact).ok());
  try {
    p.on_step_accepted(scaled(direction(0), 1e-9));
    FAIL();
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "on_step_accepted at a point that was never staged");
  }
}


}}  // namespace
}  // namespace morvek
