// The width-generic body of FitProblem; included by the one translation
// unit of each solved width.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "morvek/od/fit_problem.hpp"
#include "morvek/od/covariance.hpp"
#include "morvek/od/observables_impl.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace fit_problem_detail {

// Serves both as the start of a minimum search, meaning nothing found yet, and as the gate ratio
// that keeps a cache from being served.
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Every entry equal; a NaN never equals anything.
template <int N>
bool same_point(const quennic::Vector<N>& a, const quennic::Vector<N>& b) {
  // There is no tolerance: a point that differs in the last bit counts as a new one, gets its own
  // evaluation, and makes on_step_accepted throw if it is not the staged one.
  for (int k = 0; k < N; ++k) {
    if (!(a[k] == b[k])) return false;
  }
  return true;
}

// The weight-matrix text of a refused observation.
std::string weight_matrix_text(std::size_t index, const Matrix2& w);

}  // namespace fit_problem_detail

// Mismatched widths or list lengths are programming errors and throw, while a bad weight matrix is
// returned as an error value. The inputs are read in place throughout and moved into the problem
// last, so a new step that needs them must come before that move.
template <int N>
trelline::Result<FitProblem<N>, OdError> FitProblem<N>::create(FitProblemInputs inputs, const FitSettings& settings) {
  using namespace fit_problem_detail;
  if (inputs.layout.width != static_cast<unsigned>(N)) {
    throw trelline::FatalError("the layout's width does not match the fit problem's");
  }
  const std::size_t n = inputs.observers.size();
  if (inputs.observed_ra.size() != n || inputs.observed_dec.size() != n || inputs.weights.size() != n) {
    throw trelline::FatalError("the fit problem needs one observed pair and weight matrix per optical observation");
  }
  FitProblem p;
  p.settings_ = settings.propagation;
  p.policy_ = settings.policy;
  // The whitening factors; a weight matrix that is not positive definite
  // comes from the caller's uncertainties and is refused as a value.
  p.factors_.reserve(n);
  // The three lists grow together, so index i names the same observation in each of them and in
  // the inputs. They are computed once here because the weights and declinations stay fixed while
  // the trial vector changes.
  for (std::size_t i = 0; i < n; ++i) {
    const auto l = whitening_factor(inputs.weights[i]);
    if (!l) return trelline::err(OdError::invalid_solver_config(weight_matrix_text(i, inputs.weights[i])));
    p.factors_.push_back(*l);
    p.covariances_.push_back(observables_detail::inverse2(inputs.weights[i]));
    p.cos_dec_.push_back(std::cos(inputs.observed_dec[i]));
  }
  // A carried state from another trial state is no help: keep it only when
  // its position is within 0.001 au, or 1% of the start's position sigma.
  if (inputs.carried_state) {
    const trelline::CartesianCoordinates& c = inputs.carried_state->state;
    const trelline::CartesianCoordinates& s = inputs.start;
    const double dx = c.x - s.x, dy = c.y - s.y, dz = c.z - s.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const trelline::Matrix6& cov = inputs.start_covariance;
    const double sigma = std::sqrt(cov[0][0] + cov[1][1] + cov[2][2]);
    // With a position sigma of 0.5 au the second limit is 0.005 au, so a state 0.003 au away is
    // kept; with 0.05 au it is 0.0005 au and the same state is dropped. Written as a negation so
    // that a NaN distance drops the state too.
    if (!(d < 1e-3 || d < 0.01 * sigma)) inputs.carried_state.reset();
  }
  // The force model: the configuration's shared system when it was built
  // from this data with these settings, else a new one (absent when that
  // fails; the exact path then reports the failure).
  const trelline::EphemerisConfig& ps = p.settings_;
  const auto& pre = settings.prebuilt;
  if (pre && pre->built_from(inputs.data) && pre->frame() == ps.frame && pre->tier() == ps.force_model &&
      pre->encounter_timescale_divisor() == ps.encounter_timescale_divisor()) {
    p.system_ = pre;
  } else {
    auto built = trelline::BuiltSystem::from_ephemeris(inputs.data, ps.force_model, ps.frame);
    if (built.ok()) {
      // The divisor has to be set before the system is moved into the shared pointer, which gives
      // only const access from then on.
      built.value().set_encounter_timescale_divisor(ps.encounter_timescale_divisor());
      p.system_ = std::make_shared<const trelline::BuiltSystem>(std::move(built).value());
    }
  }
  p.committed_increments_ = inputs.initial_increments;
  p.inputs_ = std::move(inputs);
  return p;
}

// --- materialisation -----------------------------------------------------------------

template <int N>
std::array<double, 3> FitProblem<N>::marsden_at(const Vec& x) const {
  // The increment is the committed one plus the movement since the reference point. With 2.0
  // committed, a reference entry of 1.0 and a trial entry of 1.5, the result is 2.5. Without a
  // slot in the layout the committed values are returned unchanged.
  std::array<double, 3> out = committed_increments_.marsden;
  if (const auto slot = inputs_.layout.marsden_slot) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t s = static_cast<std::size_t>(*slot) + k;
      out[k] += x[s] - x_ref_[s];
    }
  }
  return out;
}

// The same rule as marsden_at, for at most three groups of three components. Group i, component a
// is stored at 3 * i + a, whatever slot of the solved vector it comes from, so group 1, component
// 2 lands at index 5.
template <int N>
std::array<double, 9> FitProblem<N>::thrust_dv_at(const Vec& x) const {
  std::array<double, 9> out = committed_increments_.thrust;
  const ParamLayout& l = inputs_.layout;
  for (std::size_t i = 0; i < l.thrust_groups && i < 3; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      const std::size_t s = static_cast<std::size_t>(l.thrust_slots[i][a]);
      out[3 * i + a] += x[s] - x_ref_[s];
    }
  }
  return out;
}

// Relies on x_ref_ and committed_increments_ describing the same point. on_step_accepted moves
// both together; moving only one would count a step twice or lose it.
template <int N>
ParameterIncrements FitProblem<N>::parameters_at(const Vec& x) const {
  ParameterIncrements p = committed_increments_;
  p.marsden = marsden_at(x);
  if (const auto s = inputs_.layout.dt_slot) p.dt += x[*s] - x_ref_[*s];
  if (const auto s = inputs_.layout.amrat_slot) p.amrat += x[*s] - x_ref_[*s];
  p.thrust = thrust_dv_at(x);
  return p;
}

// The state part adds x[0..5] straight to the start state, whereas the force parameters go through
// parameters_at and its reference point. The start covariance is attached unchanged at every x.
// Parameter blocks absent from the inputs stay absent from the orbit.
template <int N>
trelline::Result<trelline::Orbits, OdError> FitProblem<N>::orbit_at_parameters(const Vec& x) const {
  const trelline::CartesianCoordinates& s = inputs_.start;
  trelline::Coordinates c;
  c.representation = trelline::Representation::Cartesian;
  c.t = s.t;
  c.origin = s.origin;
  c.frame = s.frame;
  c.elements = {s.x + x[0], s.y + x[1], s.z + x[2], s.vx + x[3], s.vy + x[4], s.vz + x[5]};
  c.covariance = inputs_.start_covariance;
  auto batch = trelline::Orbits::from_cartesian_states({inputs_.orbit_id}, {std::nullopt}, {c});
  if (!batch.ok()) return trelline::err(OdError::from_propagation_message(batch.error().to_string()));
  trelline::Orbits orbit = std::move(batch).value();
  const ParameterIncrements inc = parameters_at(x);
  if (inputs_.non_grav) {
    trelline::NonGravParams ng = *inputs_.non_grav;
    ng.a1 += inc.marsden[0];
    ng.a2 += inc.marsden[1];
    ng.a3 += inc.marsden[2];
    // A model without its own dt stays without one; the increment is then ignored instead of
    // creating the value.
    if (ng.dt) *ng.dt += inc.dt;
    orbit.set_non_grav_params(0, ng);
  }
  if (inputs_.srp) {
    orbit.set_srp_params(0, inputs_.srp->with_amrat_increment(inc.amrat));
  }
  if (inputs_.thrust) {
    const ParamLayout& l = inputs_.layout;
    // The limit of three matches thrust_dv_at, so no group is named here whose increments that
    // method did not fill.
    const std::span<const std::size_t> groups(l.thrust_group_index.data(), std::min<std::size_t>(l.thrust_groups, 3));
    orbit.set_thrust_params(0, inputs_.thrust->with_dv_increments(inc.thrust, groups));
  }
  return orbit;
}

template <int N>
WhitenedSystem<N> FitProblem<N>::whiten_optical(const OpticalEvaluationSet<N>& set) const {
  return morvek::whiten_optical<N>(factors_, set);
}

// --- radius and bound ----------------------------------------------------------------

template <int N>
trelline::Result<double, OdError> FitProblem<N>::serve_radius() {
  // The radius and curvature_norm_ are stored together at the very end, so an error leaves nothing
  // cached and the next call starts over. Both depend on the radar inputs, which therefore have to
  // be set before the first successful call.
  if (serve_radius_) return *serve_radius_;
  using fit_problem_detail::kInfinity;
  double optical = kInfinity;
  for (const Matrix2& l : factors_) {
    // Uses the Frobenius norm of the factor as one inverse sigma for the pair. With factor entries
    // 3, 0 and 4 the norm is 5 and the sigma is 0.2, below the 0.25 of the tighter axis, so the
    // radius errs on the small side.
    const double s = 1.0 / std::sqrt(l[0] * l[0] + l[2] * l[2] + l[3] * l[3]);
    if (s < optical) optical = s;
  }
  double delay = kInfinity, doppler = kInfinity;
  for (std::size_t i = 0; i < radar_.sigmas.size() && i < radar_.kinds.size(); ++i) {
    double& tightest = radar_.kinds[i] == 0 ? delay : doppler;
    if (radar_.sigmas[i] < tightest) tightest = radar_.sigmas[i];
  }
  auto valid = policy_.validate();
  if (!valid.ok()) return trelline::err(std::move(valid).error());
  struct Family {
    const char* name;
    double sigma;
    double kappa;
  };
  const Family families[] = {{"optical", optical, kOpticalCurvature},
                             {"radar delay", delay, kRadarDelayCurvature},
                             {"radar Doppler", doppler, kRadarDopplerCurvature}};
  double radius = kInfinity;
  bool any = false;
  for (const Family& f : families) {
    // A family without observations still has its starting infinity and puts no limit on the
    // radius.
    if (!std::isfinite(f.sigma)) continue;
    if (!(f.sigma > 0.0)) {
      return trelline::err(OdError::invalid_solver_config(trelline::text::format(
          "the {} family's tightest 1σ is {}, which cannot size a validity radius; a non-positive or non-finite σ "
          "is a weighting defect, not a reason to pick a radius anyway",
          f.name, f.sigma)));
    }
    // With a fraction of 0.01, a sigma of 4e-6 and a curvature of 1, the product is 4e-8 and the
    // radius 2e-4. The smallest family radius wins, because one step moves every observable at
    // once.
    radius = std::min(radius, std::sqrt(policy_.sigma_fraction * f.sigma / f.kappa));
    any = true;
  }
  // Without a usable family the infinite start value must not survive, since it would put no limit
  // on a step; zero also keeps the gate ratio infinite in evaluate_exact.
  if (!any) radius = 0.0;
  // Sums the squares of a curvature bound for each whitened residual. The first residual of an
  // optical pair mixes both raw components, hence two absolute factor entries added before
  // squaring; the second uses only l[3]. A radar residual is scaled by its own sigma.
  double k2 = 0.0;
  for (const Matrix2& l : factors_) {
    const double a = kOpticalCurvature * (std::abs(l[0]) + std::abs(l[2]));
    const double b = kOpticalCurvature * std::abs(l[3]);
    k2 += a * a + b * b;
  }
  for (std::size_t i = 0; i < radar_.sigmas.size() && i < radar_.kinds.size(); ++i) {
    const double kappa = radar_.kinds[i] == 0 ? kRadarDelayCurvature : kRadarDopplerCurvature;
    const double t = kappa / radar_.sigmas[i];
    k2 += t * t;
  }
  curvature_norm_ = std::sqrt(k2);
  serve_radius_ = radius;
  return radius;
}

// If the residual vector has norm sqrt(X) and the prediction misses it by at most q, the squared
// norm moves by at most 2 sqrt(X) q + q^2. For a cost of 100 and q = 0.1 that is 2 + 0.01 = 2.01.
// A negative cost is taken as zero to keep the root real.
template <int N>
double FitProblem<N>::truncation_bound(double cost, double step) const {
  const double k = curvature_norm_ * curvature_multiplier_;
  const double q = k * step * step;
  return 2.0 * std::sqrt(std::max(cost, 0.0)) * q + q * q;
}

template <int N>
void FitProblem<N>::check_served_bound(double predicted_cost, double bound, double step_norm, double exact_cost) {
  const double delta = std::abs(exact_cost - predicted_cost);
  if (bound >= delta) return;
  // Set even when the multiplier is left alone below; try_serve consumes it, so one miss costs one
  // exact trial.
  force_exact_ = true;
  const double radius = serve_radius_ ? *serve_radius_ : 0.0;
  // For very short steps the division by the squared step would turn a tiny cost difference into a
  // huge multiplier, so only the exact trial is forced.
  if (step_norm <= 1e-3 * radius) return;
  if (curvature_norm_ <= 0.0) return;
  const double xp = std::max(predicted_cost, 0.0);
  // Solves 2 sqrt(X) q + q^2 = delta for q and doubles the answer as margin. A predicted cost of 9
  // that is off by 7 needs q = sqrt(16) - 3 = 1, so the multiplier is set for q = 2. The current
  // multiplier does not enter, so checking the same miss twice does not compound it.
  const double m = 2.0 * (std::sqrt(delta + xp) - std::sqrt(xp)) / (step_norm * step_norm * curvature_norm_);
  if (std::isfinite(m) && m > curvature_multiplier_) curvature_multiplier_ = m;
}

// --- evaluations ---------------------------------------------------------------------

template <int N>
trelline::Result<WhitenedSystem<N>, OdError> FitProblem<N>::whitened(std::vector<ObservableRecord>& records,
                                                                    OpticalEvaluationSet<N>& optical) const {
  // Takes the radar records off the list first, so that what remains matches the observed optical
  // pairs one to one. The radar rows are then appended to the optical system, which keeps the
  // order that residuals and rows share.
  std::vector<ObservableRecord> radar_records = split_records(records, inputs_.observers.size());
  auto set = evaluate_optical<N>(records, inputs_.observed_ra, inputs_.observed_dec, inputs_.weights,
                                 inputs_.layout, covariances_, cos_dec_);
  if (!set.ok()) return trelline::err(std::move(set).error());
  optical = std::move(set).value();
  WhitenedSystem<N> system = whiten_optical(optical);
  system.residuals.reserve(system.residuals.size() + radar_records.size());
  system.rows.reserve(system.rows.size() + radar_records.size());
  auto radar_cost = radar_rows<N>(radar_, inputs_.layout, radar_records, system, optical.consider_cross);
  if (!radar_cost.ok()) return trelline::err(std::move(radar_cost).error());
  return system;
}

// Reads the records through spans instead of splitting them, so served_records_ keeps its storage
// for the next served trial.
template <int N>
trelline::Result<WhitenedSystem<N>, OdError> FitProblem<N>::whitened_served(OpticalEvaluationSet<N>& optical) const {
  const std::size_t n_optical = inputs_.observers.size();
  // The span calls below do not check their bounds themselves, so a short record list has to be
  // stopped here.
  if (n_optical > served_records_.size()) throw trelline::FatalError("optical count beyond the observable records");
  const std::span<const ObservableRecord> all(served_records_);
  auto set = evaluate_optical<N>(all.first(n_optical), inputs_.observed_ra, inputs_.observed_dec, inputs_.weights,
                                 inputs_.layout, covariances_, cos_dec_);
  if (!set.ok()) return trelline::err(std::move(set).error());
  optical = std::move(set).value();
  WhitenedSystem<N> system = whiten_optical(optical);
  const std::span<const ObservableRecord> radar_records = all.subspan(n_optical);
  system.residuals.reserve(system.residuals.size() + radar_records.size());
  system.rows.reserve(system.rows.size() + radar_records.size());
  auto radar_cost = radar_rows<N>(radar_, inputs_.layout, radar_records, system, optical.consider_cross);
  if (!radar_cost.ok()) return trelline::err(std::move(radar_cost).error());
  return system;
}

// Success with served left false means that no prediction is available and the caller should
// evaluate exactly; only real failures come back as errors. The staged slot is written at the end,
// after every step that can fail.
template <int N>
trelline::Result<trelline::Unit, ProblemError> FitProblem<N>::try_serve(const Vec& x, bool& served) {
  served = false;
  // 3. A served prediction that missed its bound makes the next trial exact.
  if (std::exchange(force_exact_, false)) return trelline::Unit{};
  // The radius value is not used here, because the cache was frozen with it. The call makes sure
  // that the policy has been validated and curvature_norm_ is set before truncation_bound needs
  // it.
  auto radius = serve_radius();
  if (!radius.ok()) return trelline::err(std::move(radius).error());
  if (!committed_cache_ || !std::isfinite(committed_gate_ratio_) ||
      !(committed_gate_ratio_ < policy_.serve_gate_fraction)) {
    return trelline::Unit{};
  }
  const trelline::LinearObservableCache& cache = *committed_cache_;
  const std::size_t l = cache.width();
  // The cache works in the orbit's wide columns, which can outnumber the solved ones. If solved
  // slot 6 maps to column 9, step[9] receives its movement and columns 6 to 8 stay zero. Movement
  // is measured from the point where the cache was frozen, which can lie behind x_ref_ after a
  // served step was accepted.
  std::array<double, kWideColumns> step{};
  for (std::size_t k = 0; k < 6; ++k) step[k] = x[k] - committed_point_[k];
  for (std::size_t j = 6; j < static_cast<std::size_t>(N); ++j) {
    const std::size_t c = static_cast<std::size_t>(inputs_.layout.solved_wide_column[j - 6]);
    if (c >= l) {
      return trelline::err(OdError::solver_contract_violation(trelline::text::format(
          "solved slot {} maps to emitted column {}, outside the linear cache's {}-column basis — the orbit does "
          "not declare the axis this fit solves",
          j, c, l)));
    }
    step[c] = x[j] - committed_point_[j];
  }
  auto predicted = cache.predict(std::span<const double>(step.data(), l));
  if (!predicted.ok()) {
    // Stepping beyond the radius is an ordinary outcome and falls back to the exact path; any
    // other refusal means that the step and the cache disagree about the basis.
    if (predicted.error().kind() == trelline::LinearObservableCacheError::Kind::OutsideRadius) return trelline::Unit{};
    return trelline::err(OdError::solver_contract_violation(
        trelline::text::format("the linear observable cache refused a trial step: {}", predicted.error().to_string())));
  }
  fill_prediction_records(cache, predicted.value(), served_records_);
  StagedEvaluation<N> e;
  auto system = whitened_served(e.optical);
  if (!system.ok()) return trelline::err(std::move(system).error());
  double sigma2 = 0.0;
  for (std::size_t k = 0; k < l; ++k) sigma2 += step[k] * step[k];
  const double sigma = std::sqrt(sigma2);
  e.point = x;
  e.residuals = std::move(system.value().residuals);
  e.rows = std::move(system.value().rows);
  e.observation_cost = system.value().observation_cost;
  e.truncation_bound = truncation_bound(e.observation_cost, sigma);
  e.step_norm = sigma;
  e.served = true;
  e.gate_ratio = fit_problem_detail::kInfinity;
  e.parameters = parameters_at(x);
  staged_ = std::move(e);
  served = true;
  return trelline::Unit{};
}

// Needs at least one record, since the width is read from the first; evaluate_exact checks this
// before calling. The columns implied by the orbit's declared covariances must match the width of
// the records, or a column would be paired with the wrong parameter.
template <int N>
trelline::Result<trelline::LinearObservableCache, OdError> FitProblem<N>::freeze(const trelline::Orbits& orbit,
                                                                                const ExactRecords& exact,
                                                                                double radius) const {
  const auto& ng = orbit.non_grav_params(0);
  const auto& srp = orbit.srp_params(0);
  const auto& thrust = orbit.thrust_params(0);
  const bool marsden = ng && ng->covariance;
  const bool dt = marsden && ng->dt_variance;
  const bool amrat = srp && srp->amrat_variance;
  const std::size_t n_thrust = thrust ? thrust->correction_covariances.size() : 0;
  const trelline::WideLayout wide = trelline::wide_layout(marsden, dt, amrat, n_thrust);
  const std::size_t record_width = exact.records.front().active_width;
  if (wide.width != record_width) {
    return trelline::err(OdError::solver_contract_violation(trelline::text::format(
        "trelline emitted {} Jacobian columns for this orbit but its declared axes lay out {} — the row basis and "
        "the parameter basis disagree, so the frozen reference point cannot be named",
        record_width, wide.width)));
  }
  // Holds the force parameters at the frozen point, indexed by wide column less the six state
  // columns, so column 6 goes to index 0. A width of 9 therefore passes three entries to the
  // cache.
  std::array<double, kWideColumns> reference{};
  const std::size_t n_ref = wide.width > 6 ? wide.width - 6 : 0;
  if (wide.marsden_slot && ng) {
    const auto& s = *wide.marsden_slot;
    reference[s[0] - 6] = ng->a1;
    reference[s[1] - 6] = ng->a2;
    reference[s[2] - 6] = ng->a3;
  }
  if (wide.dt_slot && ng && ng->dt) reference[*wide.dt_slot - 6] = *ng->dt;
  if (wide.amrat_slot && srp) reference[*wide.amrat_slot - 6] = srp->area_to_mass;
  if (thrust) {
    const std::size_t segments = std::min(wide.thrust_slots.size(), thrust->dv_corrections.size());
    for (std::size_t g = 0; g < segments; ++g) {
      for (std::size_t a = 0; a < 3; ++a) reference[wide.thrust_slots[g][a] - 6] = thrust->dv_corrections[g][a];
    }
  }
  // Rows and geometries are filled in one pass, so equal indices describe the same record, in the
  // order later predictions are split by: optical first, then radar.
  std::vector<trelline::LinearCacheInputRow> rows;
  std::vector<trelline::FitGeometryRecord> geometries;
  rows.reserve(exact.records.size());
  geometries.reserve(exact.records.size());
  for (const ObservableRecord& r : exact.records) {
    rows.push_back(cache_input_row(r));
    geometries.push_back(r.geometry);
  }
  const trelline::Coordinates& c = orbit.coordinates(0);
  const trelline::CartesianCoordinates state = trelline::cartesian_state(c);
  auto cache = trelline::LinearObservableCache::build(rows, geometries, state, radius,
                                                      std::span<const double>(reference.data(), n_ref));
  if (!cache.ok()) {
    return trelline::err(OdError::solver_contract_violation(trelline::text::format(
        "the exact evaluation could not be frozen for reuse: {}", cache.error().to_string())));
  }
  return std::move(cache).value();
}

template <int N>
trelline::Result<trelline::Unit, ProblemError> FitProblem<N>::evaluate_exact(const Vec& x) {
  using fit_problem_detail::kInfinity;
  // 10. A served evaluation at this very point is verified below.
  std::optional<ServedAssemblyRecord<N>> remembered;
  // The prediction is copied out now because staged_ is overwritten at the end. An error before
  // that point leaves the earlier staged evaluation in its slot.
  if (staged_ && fit_problem_detail::same_point<N>(staged_->point, x) && staged_->served &&
      std::isfinite(staged_->step_norm)) {
    remembered = ServedAssemblyRecord<N>{x, staged_->observation_cost, staged_->truncation_bound, staged_->step_norm};
  }
  // Nothing to observe: no propagation window exists, and with the policy
  // on nothing could be frozen either.
  if (policy_.enabled && inputs_.observers.empty() && radar_.requests.empty()) {
    // Asked first so that an invalid policy or sigma is reported ahead of the missing
    // observations.
    auto r = serve_radius();
    if (!r.ok()) return trelline::err(std::move(r).error());
    return trelline::err(OdError::no_valid_observations());
  }
  auto orbit = orbit_at_parameters(x);
  if (!orbit.ok()) return trelline::err(std::move(orbit).error());
  ExactRecordInputs in;
  in.optical = inputs_.observers;
  in.radar = radar_.requests;
  in.window = window_;
  in.data = &inputs_.data;
  in.settings = &settings_;
  in.system = system_.get();
  in.parameter_frame = inputs_.start.frame;
  auto exact = exact_records(orbit.value(), in);
  if (!exact.ok()) return trelline::err(std::move(exact).error());
  // The first successful evaluation fixes the window, and later ones receive it as input.
  if (!window_) window_ = exact.value().window;

  // 11. Freeze the evaluation for serving later trials.
  StagedEvaluation<N> e;
  double radius = 0.0;
  if (policy_.enabled) {
    auto r = serve_radius();
    if (!r.ok()) return trelline::err(std::move(r).error());
    radius = r.value();
    if (exact.value().records.empty()) return trelline::err(OdError::no_valid_observations());
    // Freezing has to come before whitened, which takes the radar records off this same list; the
    // cache needs all of them.
    auto cache = freeze(orbit.value(), exact.value(), radius);
    if (!cache.ok()) return trelline::err(std::move(cache).error());
    e.frozen_cache = std::move(cache).value();
  }

  // 12. Residuals and rows.
  auto system = whitened(exact.value().records, e.optical);
  if (!system.ok()) return trelline::err(std::move(system).error());
  const double cost = system.value().observation_cost;

  // 13. How much of the achievable reduction the truncation would eat at
  // the edge of the radius.
  e.gate_ratio = kInfinity;
  if (e.frozen_cache) {
    Vec g{};
    const auto& res = system.value().residuals;
    const auto& rows = system.value().rows;
    for (std::size_t i = 0; i < res.size(); ++i) {
      // The gradient of the cost, 2 J^T r, is accumulated row by row.
      for (int k = 0; k < N; ++k) g[k] += 2.0 * res[i] * rows[i][k];
    }
    double g2 = 0.0;
    for (int k = 0; k < N; ++k) g2 += g[k] * g[k];
    const double denominator = radius * std::sqrt(g2);
    // Compares the bound at the radius with the first-order change in cost over that distance. A
    // bound of 0.2 with a radius of 0.01 and a gradient norm of 200 gives 0.2 / 2 = 0.1, and
    // try_serve needs this below the policy's fraction. A zero gradient or an unusable radius
    // leaves infinity, so this cache will not be served.
    if (std::isfinite(radius) && radius > 0.0 && denominator != 0.0 && std::isfinite(denominator)) {
      e.gate_ratio = truncation_bound(cost, radius) / denominator;
    }
  }

  // 14. The served prediction this evaluation replaces, checked.
  if (remembered) check_served_bound(remembered->observation_cost, remembered->truncation_bound,
                                     remembered->step_norm, cost);

  e.point = x;
  e.residuals = std::move(system.value().residuals);
  e.rows = std::move(system.value().rows);
  e.observation_cost = cost;
  e.truncation_bound = 0.0;
  e.step_norm = std::numeric_limits<double>::quiet_NaN();
  e.served = false;
  e.parameters = parameters_at(x);
  e.observer_states = std::move(exact.value().observer_states);
  staged_ = std::move(e);
  return trelline::Unit{};
}

// Trial may be answered from the cache; KeepServed accepts a served evaluation already staged at x
// but never makes a new one; Exact replaces a served one. A new point overwrites the single slot,
// so references into the old evaluation do not survive this call.
template <int N>
trelline::Result<trelline::Unit, ProblemError> FitProblem<N>::stage_evaluation(const Vec& x, EvaluationMode mode) {
  // 1. Staging is idempotent per point.
  if (staged_ && fit_problem_detail::same_point<N>(staged_->point, x) &&
      !(mode == EvaluationMode::Exact && staged_->served)) {
    return trelline::Unit{};
  }
  if (mode == EvaluationMode::Trial && policy_.enabled) {
    bool served = false;
    auto r = try_serve(x, served);
    if (!r.ok()) return r;
    if (served) return trelline::Unit{};
  }
  return evaluate_exact(x);
}

// Forms the normal equations for a step from x. With one row j = 2 and residual 3, the matrix is 4
// and b is -6; a prior of information 1 at distance 0.5 from its mean makes them 5 and -6.5 and
// adds 0.25 to the cost.
template <int N>
trelline::Result<Assembly<N>, ProblemError> FitProblem<N>::assemble(const std::optional<Prior<N>>& prior,
                                                                    const Vec& x) {
  const bool keep_served = policy_.enabled && policy_.serve_assemblies;
  auto staged = stage_evaluation(x, keep_served ? EvaluationMode::KeepServed : EvaluationMode::Exact);
  if (!staged.ok()) return trelline::err(std::move(staged).error());
  if (!staged_) throw trelline::FatalError("stage_evaluation succeeded");
  const StagedEvaluation<N>& e = *staged_;
  if (e.served) {
    // Remembered beyond the staged slot, so that a later exact assembly at the same point can
    // still test the prediction. The first exact assembly takes the record away even when its
    // point differs.
    served_record_ = ServedAssemblyRecord<N>{e.point, e.observation_cost, e.truncation_bound, e.step_norm};
  } else if (auto record = std::exchange(served_record_, std::nullopt)) {
    if (fit_problem_detail::same_point<N>(record->point, x) && std::isfinite(record->step_norm)) {
      check_served_bound(record->observation_cost, record->truncation_bound, record->step_norm,
                         e.observation_cost);
    }
  }
  last_assembly_served_ = e.served;

  // Everything is checked before the sums are formed, because one NaN would spread through the
  // whole matrix and hide which residual or row it came from.
  if (e.residuals.empty()) return trelline::err(ProblemError::empty_residuals());
  if (e.residuals.size() != e.rows.size()) {
    return trelline::err(ProblemError::dimension_mismatch(e.residuals.size(), e.rows.size()));
  }
  const auto defect = [](EvaluationDefect d) { return trelline::err(ProblemError::invalid_evaluation(d)); };
  if (!std::isfinite(e.observation_cost)) return defect(EvaluationDefect::cost());
  if (e.observation_cost < 0.0) {
    return defect(EvaluationDefect::negative_cost(e.observation_cost));
  }
  for (std::size_t i = 0; i < e.residuals.size(); ++i) {
    if (!std::isfinite(e.residuals[i])) return defect(EvaluationDefect::residual(i));
  }
  for (std::size_t i = 0; i < e.rows.size(); ++i) {
    for (int k = 0; k < N; ++k) {
      if (!std::isfinite(e.rows[i][k])) {
        return defect(EvaluationDefect::jacobian_entry(i, static_cast<std::size_t>(k)));
      }
    }
  }

  Assembly<N> a;
  a.residual_count = e.residuals.size();
  a.row_count = e.rows.size();
  for (std::size_t i = 0; i < e.rows.size(); ++i) {
    const Vec& j = e.rows[i];
    const double r = e.residuals[i];
    for (int p = 0; p < N; ++p) {
      a.b[p] -= j[p] * r;
      for (int q = 0; q < N; ++q) a.normal[p][q] += j[p] * j[q];
    }
  }
  a.normal = symmetrize_normal_matrix<N>(a.normal);
  double prior_term = 0.0;
  Vec d{};
  if (prior) {
    // The offset from the prior mean is kept outside the branch because the stacked form below
    // uses it again; without a prior it stays zero.
    for (int k = 0; k < N; ++k) d[k] = x[k] - prior->mean[k];
    for (int p = 0; p < N; ++p) {
      double pd = 0.0;
      for (int q = 0; q < N; ++q) {
        a.normal[p][q] += prior->information[p][q];
        pd += prior->information[p][q] * d[q];
      }
      a.b[p] -= pd;
      prior_term += d[p] * pd;
    }
  }
  a.observation_cost = e.observation_cost;
  a.total_cost = e.observation_cost + prior_term;
  if (!std::isfinite(a.total_cost)) return defect(EvaluationDefect::cost());
  // Prior information that is not positive semidefinite can pull the total below zero even though
  // the observation cost has already passed its check.
  if (a.total_cost < 0.0) return defect(EvaluationDefect::negative_cost(a.total_cost));

  // The same least-squares problem as stacked rows, for solvers that avoid
  // forming the normal matrix.
  std::optional<std::vector<Vec>> factor;
  if (prior) {
    factor = quennic::psd_factor<N>(prior->information);
  }
  // Stacking J on F and -r on -F d gives the same normal equations when F^T F equals the prior
  // information. If the prior cannot be factored, square_root stays empty and the caller has only
  // the normal matrix.
  if (!prior || factor) {
    SquareRootSystem<N> s;
    const std::size_t extra = factor ? factor->size() : 0;
    s.rows.reserve(e.rows.size() + extra);
    s.rhs.reserve(e.rows.size() + extra);
    s.rows.assign(e.rows.begin(), e.rows.end());
    for (const double r : e.residuals) s.rhs.push_back(-r);
    if (factor) {
      for (const Vec& f : *factor) {
        double fd = 0.0;
        for (int k = 0; k < N; ++k) fd += f[k] * d[k];
        s.rows.push_back(f);
        s.rhs.push_back(-fd);
      }
    }
    a.square_root = std::move(s);
  }
  return a;
}

// Commits the staged evaluation, which must have been made at exactly x. The slot is emptied, so
// staging x again afterwards evaluates it anew.
template <int N>
void FitProblem<N>::on_step_accepted(const Vec& x) {
  if (!staged_) throw trelline::FatalError("on_step_accepted without a staged evaluation");
  if (!fit_problem_detail::same_point<N>(staged_->point, x)) {
    throw trelline::FatalError("on_step_accepted at a point that was never staged");
  }
  if (staged_->served && !(policy_.enabled && policy_.serve_assemblies)) {
    throw trelline::FatalError(
        "a linear-cache serve reached the committed evaluation under a policy that does not serve assemblies");
  }
  StagedEvaluation<N> e = std::move(*staged_);
  staged_.reset();
  // A served evaluation carries no frozen cache, so the cache, its point and its gate ratio all
  // stay at the last exact commit. Moving committed_point_ alone would make later steps look
  // shorter than they are from the point of expansion.
  if (e.frozen_cache) {
    committed_cache_ = std::move(e.frozen_cache);
    committed_point_ = x;
    committed_gate_ratio_ = e.gate_ratio;
  }
  // These two move for served steps as well, and parameters_at returns the same values at x before
  // and after the change.
  x_ref_ = x;
  committed_increments_ = e.parameters;
  committed_evaluation_ = std::move(e.optical);
  discarded_exact_ = 0;
  // After a served step the observer states of the last exact commit remain in place.
  if (!e.served && e.observer_states) committed_observer_states_ = std::move(e.observer_states);
}

template <int N>
void FitProblem<N>::clear_staged_evaluation() {
  // Read before the slot is emptied. The count rises unless the dropped evaluation was served, so
  // a call on an empty slot counts as well; it stops at the largest value instead of wrapping to
  // zero, and an accepted step resets it.
  const bool served = staged_ && staged_->served;
  staged_.reset();
  if (!served && discarded_exact_ != std::numeric_limits<std::uint64_t>::max()) ++discarded_exact_;
}

}  // namespace morvek
