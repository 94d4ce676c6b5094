// The width-generic body of the station-bias fit; included by the one
// translation unit of each solved width.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvek/nuisance/schur_blocks.hpp"
#include "morvek/nuisance/schur_fit.hpp"
#include "morvek/od/observables_impl.hpp"
#include "trelline/ephemeris_cache.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace schur_fit_detail {

// This text is passed to `OdError::from_propagation_message`, which picks the error from the
// message, so rewording it can change the error a caller receives.
inline constexpr const char* kRadarRefused = "radar observations with nuisance-block (Schur) fits are not yet supported";

// What one iteration leaves for the finish: its evaluation record (with the
// reduced consider cross), the reduced normal matrix, the nuisance vector
// of its step and the sky-plane rates each observation's models saw.
template <int N>
struct IterationRecord {
  // Residuals and partials are those of the orbit before this iteration's step, while `b` already
  // includes the effect of that step.
  OpticalEvaluationSet<N> set;
  // Kept without the damping term, because the final covariance is inverted from it.
  quennic::Matrix<N> m{};
  std::vector<double> b;
  // One entry per observation, including those without partials, so index i matches the
  // evaluation's vectors.
  std::vector<std::pair<double, double>> rates;  // cos(dec') dRA'/dt, dDec'/dt (rad/day)
};

// 1 + the largest wide column the solved force parameters read (0 for a
// state-only layout), and the same for the considered parameters.
template <int N>
std::size_t solved_columns_needed(const ParamLayout& layout) {
  std::size_t need = 0;
  // Slot s - 6 holds the wide column of parameter s. With N = 9 and columns 6, 7 and 9, the result
  // is 10: the width that makes column 9 readable, not the number of columns used.
  for (int s = 6; s < N; ++s) need = std::max(need, layout.solved_wide_column[static_cast<std::size_t>(s - 6)] + 1);
  return need;
}

// Only axes marked as considered count. A result of 0 means there are none, and the caller then
// skips all consider work.
inline std::size_t considered_columns_needed(const ParamLayout& layout) {
  std::size_t need = 0;
  for (std::size_t k = 0; k < kConsideredColumns; ++k) {
    if (layout.considered[k]) need = std::max(need, layout.considered_wide_column[k] + 1);
  }
  return need;
}

}  // namespace schur_fit_detail

// Each pass evaluates the orbit at `x`, gathers the normal equations in `blocks` and `set`,
// reduces them, steps `x` and stores the pass in `last`. The finish reads `last` together with
// `blocks`, which still holds the sums of that same pass, so nothing may reset `blocks` in
// between. Per-observation vectors all have length n and share one index.
template <int N>
trelline::Result<LmOutcome<N>, OdError> schur_nuisance_fit(FitProblemInputs inputs, const ODConfig& config,
                                                           std::size_t optical_count,
                                                           const ConsiderPriorTerms<N>* prior,
                                                           std::span<const std::unique_ptr<NuisanceModel>> models,
                                                           const RadarInputs& radar) {
  using namespace schur_fit_detail;
  using observables_detail::decompose_track;
  using observables_detail::wrapped_ra_difference;
  using Vec = quennic::Vector<N>;
  using Mat = quennic::Matrix<N>;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();

  // A count mismatch is a caller's mistake rather than a property of the data, so it throws
  // instead of returning an error.
  if (optical_count != inputs.observers.size()) {
    throw trelline::FatalError("schur_nuisance_fit: the optical count differs from the observers given");
  }
  // The delay and Doppler rows have no nuisance design yet; solving without
  // them would silently drop measurements.
  if (radar.size() != 0) return trelline::err(OdError::from_propagation_message(kRadarRefused));

  // --- start ---
  SchurBlockSystem<N> blocks(models, nuisance_layout(models));
  const std::size_t n = inputs.observers.size();
  // What the iterations read besides the problem.
  const std::vector<trelline::Observer> observers = inputs.observers;
  // These copies must be taken before `inputs` is moved into the problem below; the loop and the
  // finish read them afterwards.
  const std::vector<double> observed_ra = inputs.observed_ra;
  const std::vector<double> observed_dec = inputs.observed_dec;
  const std::vector<Matrix2> weights = inputs.weights;
  const trelline::EphemerisData data = inputs.data;
  const trelline::CartesianCoordinates start = inputs.start;
  const std::string orbit_id = inputs.orbit_id;
  const ParamLayout layout = inputs.layout;
  std::vector<std::string> stations;
  stations.reserve(n);
  for (const trelline::Observer& o : observers) stations.emplace_back(o.code.data(), o.code.size());

  auto created = FitProblem<N>::create(std::move(inputs), config);
  if (!created.ok()) return trelline::err(std::move(created).error());
  const FitProblem<N> problem = std::move(created).value();
  // A reference into `problem`, which therefore has to outlive every generation call in the loop.
  const trelline::EphemerisConfig& settings = problem.propagation_settings();

  // Weights and observed declinations do not change between iterations, so their inverses and
  // cosines are computed once here.
  std::vector<std::optional<Matrix2>> covariances;
  std::vector<double> cos_observed_dec;
  covariances.reserve(n);
  cos_observed_dec.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    covariances.push_back(observables_detail::inverse2(weights[i]));
    cos_observed_dec.push_back(std::cos(observed_dec[i]));
  }
  const std::size_t solved_need = solved_columns_needed<N>(layout);
  const std::size_t considered_need = considered_columns_needed(layout);
  const bool considers = considered_need > 0;

  // Starts from whatever state the problem already carries; each successful generation then
  // replaces both the state and the cache.
  CarriedState carried = problem.carried_state().value_or(CarriedState{});
  Vec x{};
  double lambda = kSchurInitialDamping;
  // Infinity makes any finite first cost compare as a decrease when the damping is updated.
  double previous_cost = kInf;
  std::uint64_t k = 0;
  double q = kInf;
  bool converged = false;
  std::optional<IterationRecord<N>> last;
  ObservableRecord scratch;  // the consider rows read a record's wide rows

  const std::uint64_t max_iterations = config.max_iterations;
  while (k < max_iterations) {
    // Counted at the start of a pass, so the pass that converges is included in the reported
    // iterations.
    ++k;
    // 1. The trial orbit.
    auto orbit = problem.orbit_at_parameters(x);
    if (!orbit.ok()) return trelline::err(std::move(orbit).error());

    // 2. Its ephemeris at every optical observation; the returned cache is
    // what the next solve of this fit is handed.
    auto generated = [&]() -> trelline::Result<trelline::CachedEphemeris, trelline::EphemerisGenerationError> {
      // The system is chosen in order: the configuration's prebuilt one, then the one the problem
      // built, and only then the raw ephemeris data.
      if (config.prebuilt_system) {
        return trelline::generate_optical_with_cache(*config.prebuilt_system, orbit.value(), observers, settings);
      }
      if (const auto& own = problem.built_system()) {
        return trelline::generate_optical_with_cache(orbit.value(), observers, own->system_share(), settings);
      }
      return trelline::generate_optical_from_context(orbit.value(), observers, data, settings);
    }();
    if (!generated.ok()) return trelline::err(OdError::from_propagation_message(generated.error().to_string()));
    trelline::CachedEphemeris ephemeris = std::move(generated).value();
    // Must be set before `x` is stepped below, so that the stored state is the one the cache was
    // generated for.
    carried.state = state_plus_increment<N>(start, x);
    // Only the cache half of the pair is moved out; the rows and sensitivities in
    // `ephemeris.first` stay valid for the rest of the pass.
    carried.generation_cache = std::make_shared<const trelline::EphemerisCache>(std::move(ephemeris.second));
    const trelline::EphemerisResult& result = ephemeris.first;
    // The loop below indexes the rows by observation, so a shorter result would be read past its
    // end.
    if (result.rows.size() != n) {
      throw trelline::FatalError("the ephemeris generation returned another row count than observations");
    }

    // 3. The n-th observation made at a station takes the n-th point of
    // that station's sensitivities.
    std::map<std::string, std::size_t, std::less<>> points_per_station;
    // The keys are views into the sensitivities' own codes, so this map may be used only while
    // `ephemeris` lives.
    std::map<std::string_view, const trelline::ObservableSensitivity*, std::less<>> by_station;
    for (const trelline::ObservableSensitivity& s : result.sensitivities) {
      // Sensitivities of other orbits are skipped. The two maps are filled together, so a station
      // with a point count also has a sensitivity to look up.
      if (s.orbit_id != orbit_id) continue;
      points_per_station[s.obs_code] = s.epochs.size();
      by_station[s.obs_code] = &s;
    }
    const std::vector<std::optional<std::size_t>> points = station_point_indices(stations, points_per_station);

    // 4. Residuals, partials and the block normal equations.
    IterationRecord<N> rec;
    OpticalEvaluationSet<N>& set = rec.set;
    set.entries.reserve(n);
    set.raw_rows.reserve(n);
    set.consider_rows.reserve(n);
    set.residual_pairs.reserve(n);
    set.chi2_values.reserve(n);
    rec.rates.reserve(n);
    // The block sums build up over the observations, so each pass has to start from empty ones.
    blocks.reset();
    std::size_t evaluated = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const trelline::SphericalCoordinates& computed = result.rows.observables[i];
      const double cos_dec_c = std::cos(computed.lat);
      const std::pair<double, double> rates{cos_dec_c * computed.lon_dot, computed.lat_dot};
      rec.rates.push_back(rates);
      const Matrix2& w = weights[i];
      OpticalResidualEntry e;
      e.residual_covariance = covariances[i];
      // Wrapping keeps the difference small across 0/2π: observed 0.001 and computed 2π - 0.001
      // give 0.002, not nearly -2π. The residual is scaled by the observed declination's cosine,
      // the rates and partials by the computed one.
      const double rx = wrapped_ra_difference(observed_ra[i], computed.lon) * cos_observed_dec[i];
      const double ry = observed_dec[i] - computed.lat;
      e.ra_residual = rx;
      e.dec_residual = ry;
      decompose_track(e, rx, ry, rates.first, rates.second);
      const std::array<double, 2> r = {rx, ry};

      const trelline::Matrix6* jac = nullptr;
      const trelline::WideJacobian* wide = nullptr;
      if (points[i]) {
        const trelline::ObservableSensitivity& s = *by_station.find(stations[i])->second;
        const std::size_t p = *points[i];
        // The point index can exceed the stored Jacobians, so both lookups are bounds-checked and
        // leave a null pointer.
        if (p < s.jacobians.size()) jac = s.jacobians.get(p);
        if (p < s.jacobians_wide.size()) wide = s.jacobians_wide.get(p);
      }
      // Without partials the observation still fills its place in every vector, which keeps the
      // indices aligned. Its NaN chi-square stays out of the cost, and its zero rows make the
      // finish leave its residual alone.
      if (jac == nullptr) {
        e.chi2 = kNaN;
        e.dof = 2;
        e.probability = kNaN;
        e.flag = false;
        set.entries.push_back(e);
        set.raw_rows.push_back({});
        set.consider_rows.push_back({});
        set.residual_pairs.push_back(r);
        set.chi2_values.push_back(kNaN);
        continue;
      }
      const std::size_t width = wide != nullptr ? wide->width : 0;
      // A missing wide Jacobian counts as width 0. Since `solved_need` is at least 1 when N > 6,
      // this check also guarantees that `wide` is not null where the solved columns are read.
      if (N > 6 && width < solved_need) {
        return trelline::err(OdError::solver_contract_violation(trelline::text::format(
            "wide Jacobian active_width {} does not cover the solved layout (needs {} columns) — the orbit's "
            "emission-determining fields (ng covariance / amrat_variance) changed after layout construction",
            width, solved_need)));
      }
      // The same guard for the considered columns; it is what makes the reads through `wide` valid
      // when N is 6.
      if (considers && width < considered_need) {
        return trelline::err(OdError::solver_contract_violation(trelline::text::format(
            "wide Jacobian active_width {} does not cover the considered axes (needs {} columns) — a considered "
            "axis read past the emitted width contributes a structural zero, and the consider inflation would "
            "silently vanish",
            width, considered_need)));
      }
      // Rows 1 and 2 of the observable partials are right ascension and
      // declination; the right-ascension row is scaled to the sky plane.
      std::array<Vec, 2> j{};
      for (int c = 0; c < 6; ++c) {
        j[0][c] = cos_dec_c * (*jac)[1][c];
        j[1][c] = (*jac)[2][c];
      }
      for (int s = 6; s < N; ++s) {
        const std::size_t slot = static_cast<std::size_t>(s - 6);
        // The design column stays zero, so the observations add nothing for this parameter and
        // only a prior can constrain it.
        if (layout.unbracketed[slot]) continue;
        const std::size_t c = layout.solved_wide_column[slot];
        j[0][s] = cos_dec_c * wide->matrix[1][c];
        j[1][s] = wide->matrix[2][c];
      }
      std::array<ConsiderRow, 2> jc{};
      if (considers) {
        // Rows 1 and 2 of the wide matrix become rows 0 and 1 of the record.
        for (std::size_t c = 0; c < kWideColumns; ++c) {
          scratch.rows[0][c] = wide->matrix[1][c];
          scratch.rows[1][c] = wide->matrix[2][c];
        }
        jc = consider_partials<N>(scratch, cos_dec_c, layout);
      }
      // The weight is a row-major 2x2 matrix. With w = {4, 0, 0, 1}, rx = 1 and ry = 2 the sum is
      // 1·4 + 2·2 = 8.
      const double chi2 = rx * (w[0] * rx + w[1] * ry) + ry * (w[2] * rx + w[3] * ry);
      // An observation with all-zero partials still counts as evaluated and adds to the cost, but
      // it is flagged false and gives nothing to the bias blocks.
      const bool zero_rows = observables_detail::all_zero<N>(j);
      e.chi2 = chi2;
      e.dof = 2;
      e.probability = two_dof_upper_tail(chi2);
      e.flag = !zero_rows;
      ++evaluated;
      accumulate_weighted_normal<N>(set, j, w, r);
      if (considers) accumulate_consider_cross<N>(set, j, w, jc);
      // 6. The nuisance terms of an observation that informs the orbit.
      if (!zero_rows) blocks.add_observation({stations[i], rates}, j, jc, w, r);
      set.entries.push_back(e);
      set.raw_rows.push_back(j);
      set.consider_rows.push_back(jc);
      set.residual_pairs.push_back(r);
      set.chi2_values.push_back(chi2);
    }
    // 5.
    if (evaluated == 0) return trelline::err(OdError::no_valid_observations());
    // Copies the upper triangle onto the lower one. This has to happen before the prior is added
    // and the system is reduced, as both work on the full matrix.
    for (int a = 0; a < N; ++a) {
      for (int c = 0; c < a; ++c) set.weighted_normal[a][c] = set.weighted_normal[c][a];
    }

    // 7. The cost: finite chi-squares only, no prior term.
    double cost = -0.0;
    for (const double c : set.chi2_values) {
      if (std::isfinite(c)) cost += c;
    }

    // 8. The orbit prior, centred on the start state.
    Mat n_xx = set.weighted_normal;
    Vec g_x = set.weighted_gradient;
    if (prior != nullptr) {
      for (int a = 0; a < N; ++a) {
        // `x` is the offset from the start state, so information times `x` is the pull back
        // towards it. With information 4 and x = 0.5 on one axis, the matrix gains 4 and the
        // gradient loses 2; in the first pass `x` is zero and only the matrix changes.
        double pull = 0.0;
        for (int c = 0; c < N; ++c) {
          n_xx[a][c] += prior->information[a][c];
          pull += prior->information[a][c] * x[c];
        }
        g_x[a] -= pull;
      }
    }

    // 9.-11. The station priors, the block inverses and the reduced system.
    if (!blocks.add_priors()) return trelline::err(OdError::singular_normal_matrix());
    auto reduced = blocks.reduce(n_xx, g_x, set.consider_cross);
    if (!reduced) return trelline::err(OdError::singular_normal_matrix());
    // The finish needs the consider cross with the nuisance part eliminated, to match the reduced
    // matrix it inverts.
    set.consider_cross = reduced->consider_cross;

    // 12.-13. The damped step and the biases it implies.
    const auto dx = damped_schur_step<N>(reduced->m, reduced->g, lambda);
    if (!dx) return trelline::err(OdError::singular_normal_matrix());
    rec.b = blocks.back_substitute(*dx);
    rec.m = reduced->m;
    // Uses the undamped reduced matrix; the damping affects this value only through the size of
    // the step.
    q = step_quadratic_form<N>(reduced->m, *dx);

    // From here on `x` is one step ahead of the residuals, partials and cost gathered in this
    // pass.
    for (int a = 0; a < N; ++a) x[a] += (*dx)[a];
    // `set` refers into `rec`, so neither may be read after this move.
    last = std::move(rec);
    // 14.
    if (schur_step_converged(config.convergence_tol, q)) {
      converged = true;
      break;
    }
    // 15.-17.
    lambda = next_schur_damping(lambda, previous_cost, cost);
    previous_cost = cost;
  }

  // --- finish ---
  LmOutcome<N> out;
  out.stop = StopReason(converged ? StopReason::Kind::SchurStepTolerance : StopReason::Kind::MaxIterations);
  out.iterations = k;
  out.x = x;
  out.fitted_state = state_plus_increment<N>(start, x);
  out.solved_parameters = problem.parameters_at(x);

  // 2. The covariance of the last reduced normal matrix (zero when no
  // iteration ran, which no inverse survives).
  const Mat s = symmetrize_normal_matrix<N>(last ? last->m : Mat{});
  std::optional<Mat> p = quennic::inverse<N>(s);
  // A second inversion routine is tried before the matrix is reported as singular.
  if (!p) p = invert_normal_matrix<N>(s);
  if (!p) return trelline::err(OdError::singular_normal_matrix());
  for (int a = 0; a < N; ++a) {
    // Averages the two triangles to remove rounding differences: 2.0 and 2.2 both become 2.1.
    for (int c = a + 1; c < N; ++c) (*p)[a][c] = (*p)[c][a] = ((*p)[a][c] + (*p)[c][a]) * 0.5;
  }
  // 3. The consider term.
  const std::array<ConsiderRow, N> cross = last ? last->set.consider_cross : std::array<ConsiderRow, N>{};
  out.covariance = consider_covariance<N>(*p, cross, prior);
  // The first six parameters are the orbit state, so its covariance is the leading 6x6 block.
  for (int a = 0; a < 6; ++a) {
    for (int c = 0; c < 6; ++c) out.state_covariance[a][c] = out.covariance.covariance[a][c];
  }
  // 4.
  if (!last) return trelline::err(OdError::no_valid_observations());
  IterationRecord<N>& rec = *last;
  OpticalEvaluationSet<N>& set = rec.set;

  // 5. The reported residuals, corrected by the estimated biases.
  for (std::size_t i = 0; i < n; ++i) {
    // Skips both the observations without partials and those whose partials are all zero, the same
    // ones that were kept out of the bias blocks.
    if (observables_detail::all_zero<N>(set.raw_rows[i])) continue;
    const std::array<double, 2> d = blocks.correction({stations[i], rec.rates[i]}, rec.b);
    const auto corrected = bias_corrected_residual(set.residual_pairs[i], d, weights[i]);
    // If no corrected residual can be formed, the observation keeps its uncorrected values.
    if (!corrected) continue;
    // The residual and chi-square are each stored both in the entry and in a separate vector, so
    // both copies have to be updated together.
    set.residual_pairs[i] = corrected->residual;
    OpticalResidualEntry& e = set.entries[i];
    e.ra_residual = corrected->residual[0];
    e.dec_residual = corrected->residual[1];
    e.chi2 = corrected->chi2;
    e.probability = corrected->probability;
    set.chi2_values[i] = corrected->chi2;
  }

  // 6.-7. The bias covariances include the propagated orbit covariance.
  const std::vector<DenseMatrix> ckk = blocks.block_covariances(out.covariance.covariance);
  std::vector<StationBias> biases = station_bias_estimates(models, blocks.layout(), rec.b, ckk);
  // The field is left untouched when there are no estimates, rather than set to an empty list.
  if (!biases.empty()) out.station_biases = std::move(biases);

  // 8.-9.
  double cost = -0.0;
  for (const double c : set.chi2_values) {
    if (std::isfinite(c)) cost += c;
  }
  out.cost = cost;
  // Copied before `set` is moved out on the next line.
  out.chi2_values = set.chi2_values;
  out.committed_evaluation = std::move(set);
  // This is the quadratic form of the last step, the value tested against the tolerance, not a
  // plain length of the step.
  out.last_update_norm = q;
  out.carried_state = std::move(carried);
  out.converged = converged;
  return out;
}

// Used once per width, each in its own source file, to provide the definition that the header's
// extern declaration refers to.
#define MORVEK_INSTANTIATE_SCHUR_FIT(N)                                                                          \
  template trelline::Result<LmOutcome<N>, OdError> schur_nuisance_fit<N>(                                        \
      FitProblemInputs, const ODConfig&, std::size_t, const ConsiderPriorTerms<N>*,                              \
      std::span<const std::unique_ptr<NuisanceModel>>, const RadarInputs&);

}  // namespace morvek
