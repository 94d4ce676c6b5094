// The problem side of one least-squares solve. The damped Gauss-Newton loop
// owns one FitProblem for the duration of a solve and talks to it through
// four operations: stage_evaluation (residuals and Jacobian rows at a trial
// vector, parked in a single staged slot), assemble (normal equations from
// the staged evaluation), on_step_accepted (commit) and
// clear_staged_evaluation (a rejected trial).
//
// An evaluation is exact (the trial orbit is propagated once with partials
// and every observable recomputed) or served: predicted to first order from
// the linear observable cache frozen at the last accepted exact evaluation.
// Serving is limited by a validity radius sized from the tightest 1-sigma,
//   r_f = sqrt(sigma_fraction * sigma_f / kappa_f),   r = min_f r_f,
// where kappa_f bounds the observable's second derivative per unit squared
// step, and a served cost X carries the truncation bound
//   B = 2 sqrt(X) k s^2 + (k s^2)^2,   k = K m,   s = |step|,
// with K the curvature norm of the whitened residuals and m a multiplier
// that grows whenever an exact re-evaluation shows the bound was too small.
//
// A parameter vector holds displacements: entries 0..5 of the Cartesian
// start state (au, au/day), entries 6..N-1 of the solved force-model
// parameters over the orbit's own values. One instance per solved width
// N in {6, 7, 9..17}; every vector and matrix has the fixed width N.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvek/od/exact_records.hpp"
#include "morvek/od/observables.hpp"
#include "morvek/od/param_layout.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_config.hpp"
#include "morvek/od_error.hpp"
#include "quennic/linalg/generic.hpp"
#include "quennic/number_types.hpp"
#include "trelline/ephemeris.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/linear_observable_cache.hpp"
#include "trelline/result.hpp"

namespace morvek {

// What an earlier solve of the same fit hands to the next one: the cache
// of its optical ephemeris generation (opaque here) and the trial state it
// was made for.
struct CarriedState {
  trelline::CartesianCoordinates state;
  std::shared_ptr<const void> generation_cache;
};

// The propagation settings and linear-cache policy a problem runs with.
struct FitSettings {
  trelline::EphemerisConfig propagation;
  std::shared_ptr<const trelline::BuiltSystem> prebuilt;  // null: build one
  LinearCachePolicy policy;
};

// The fit inputs of a problem. The observation lists have one entry per
// optical observation, in the same order.
struct FitProblemInputs {
  std::string orbit_id;
  trelline::CartesianCoordinates start;  // epoch, position, velocity, frame, origin
  trelline::Matrix6 start_covariance{};
  std::vector<trelline::Observer> observers;  // barycentric ICRF at the observation epochs
  std::vector<double> observed_ra;            // radians
  std::vector<double> observed_dec;
  std::vector<Matrix2> weights;  // inverse covariance of (dalpha cos(delta), ddelta), rad^-2
  trelline::EphemerisData data;  // shares of the context's data
  std::optional<CarriedState> carried_state;
  std::optional<trelline::NonGravParams> non_grav;
  std::optional<trelline::SRPForceParams> srp;
  std::optional<trelline::ThrustParams> thrust;
  ParameterIncrements initial_increments;
  ParamLayout layout;
};

template <int N>
struct StagedEvaluation {
  quennic::Vector<N> point{};
  std::vector<double> residuals;             // whitened, optical pairs then radar
  std::vector<quennic::Vector<N>> rows;      // one per residual
  double observation_cost = 0.0;             // predicted when served
  double truncation_bound = 0.0;             // 0 when exact
  double step_norm = std::numeric_limits<double>::quiet_NaN();  // NaN when exact
  bool served = false;
  OpticalEvaluationSet<N> optical;
  std::optional<trelline::LinearObservableCache> frozen_cache;  // exact with the policy on
  double gate_ratio = std::numeric_limits<double>::infinity();
  ParameterIncrements parameters;
  std::optional<std::vector<ObserverStateRecord>> observer_states;  // exact only
};

template <int N>
struct SquareRootSystem {
  std::vector<quennic::Vector<N>> rows;
  std::vector<double> rhs;
};

template <int N>
struct Assembly {
  std::size_t residual_count = 0;
  std::size_t row_count = 0;
  quennic::Matrix<N> normal{};
  quennic::Vector<N> b{};  // -J^T r - P (x - mu)
  std::optional<SquareRootSystem<N>> square_root;
  double total_cost = 0.0;
  double observation_cost = 0.0;
};

template <int N>
struct Prior {
  quennic::Vector<N> mean{};
  quennic::Matrix<N> information{};
};

template <int N>
struct ServedAssemblyRecord {
  quennic::Vector<N> point{};
  double observation_cost = 0.0;
  double truncation_bound = 0.0;
  double step_norm = 0.0;
};

// The settings a configuration gives a problem.
FitSettings fit_settings(const ODConfig& config);

template <int N>
class FitProblem {
 public:
  using Vec = quennic::Vector<N>;
  using Mat = quennic::Matrix<N>;

  // A weight matrix that is not positive definite is refused with
  // InvalidSolverConfig naming the observation.
  static trelline::Result<FitProblem, OdError> create(FitProblemInputs inputs, const FitSettings& settings);
  static trelline::Result<FitProblem, OdError> create(FitProblemInputs inputs, const ODConfig& config) {
    return create(std::move(inputs), fit_settings(config));
  }
  void set_radar(RadarInputs radar) { radar_ = std::move(radar); }

  trelline::Result<trelline::Unit, ProblemError> stage_evaluation(const Vec& x, EvaluationMode mode);
  trelline::Result<Assembly<N>, ProblemError> assemble(const std::optional<Prior<N>>& prior, const Vec& x);
  void on_step_accepted(const Vec& x);
  void clear_staged_evaluation();

  // The radius (computed once; a failure is retried at the next request).
  trelline::Result<double, OdError> serve_radius();
  // After an exact evaluation at a point that had been served: a predicted
  // cost X_p off the exact X_e by more than its bound B forces the next
  // trial exact and may raise the curvature multiplier.
  void check_served_bound(double predicted_cost, double bound, double step_norm, double exact_cost);

  // The materialised trial orbit and parameters at x.
  trelline::Result<trelline::Orbits, OdError> orbit_at_parameters(const Vec& x) const;
  std::array<double, 3> marsden_at(const Vec& x) const;
  std::array<double, 9> thrust_dv_at(const Vec& x) const;
  ParameterIncrements parameters_at(const Vec& x) const;
  WhitenedSystem<N> whiten_optical(const OpticalEvaluationSet<N>& set) const;

  const std::optional<StagedEvaluation<N>>& staged() const { return staged_; }
  std::span<const Matrix2> whitening_factors() const { return factors_; }
  const ParamLayout& layout() const { return inputs_.layout; }
  const LinearCachePolicy& policy() const { return policy_; }
  const trelline::EphemerisConfig& propagation_settings() const { return settings_; }
  const std::shared_ptr<const trelline::BuiltSystem>& built_system() const { return system_; }
  const std::optional<CarriedState>& carried_state() const { return inputs_.carried_state; }
  const RadarInputs& radar() const { return radar_; }
  std::size_t optical_count() const { return inputs_.observers.size(); }

  double curvature_norm() const { return curvature_norm_; }
  double curvature_multiplier() const { return curvature_multiplier_; }
  bool force_exact() const { return force_exact_; }
  bool last_assembly_served() const { return last_assembly_served_; }
  const std::optional<trelline::LinearObservableCache>& committed_cache() const { return committed_cache_; }
  const Vec& committed_point() const { return committed_point_; }
  double committed_gate_ratio() const { return committed_gate_ratio_; }
  const std::optional<ServedAssemblyRecord<N>>& served_assembly_record() const { return served_record_; }
  const Vec& reference_point() const { return x_ref_; }
  const ParameterIncrements& committed_increments() const { return committed_increments_; }
  const std::optional<trelline::PropagationWindow>& window_hint() const { return window_; }
  std::uint64_t discarded_exact_count() const { return discarded_exact_; }
  const std::optional<std::vector<ObserverStateRecord>>& committed_observer_states() const {
    return committed_observer_states_;
  }
  const std::optional<OpticalEvaluationSet<N>>& committed_evaluation() const { return committed_evaluation_; }
  std::optional<OpticalEvaluationSet<N>> take_committed_evaluation() { return std::move(committed_evaluation_); }

 private:
  FitProblem() = default;

  trelline::Result<trelline::Unit, ProblemError> try_serve(const Vec& x, bool& served);
  trelline::Result<trelline::Unit, ProblemError> evaluate_exact(const Vec& x);
  // The whitened system and optical set of a full record list (optical
  // first, then radar).
  trelline::Result<WhitenedSystem<N>, OdError> whitened(std::vector<ObservableRecord>& records,
                                                       OpticalEvaluationSet<N>& optical) const;
  // The same on the served records, which stay in place.
  trelline::Result<WhitenedSystem<N>, OdError> whitened_served(OpticalEvaluationSet<N>& optical) const;
  trelline::Result<trelline::LinearObservableCache, OdError> freeze(const trelline::Orbits& orbit,
                                                                   const ExactRecords& exact, double radius) const;
  double truncation_bound(double cost, double step) const;

  FitProblemInputs inputs_;
  std::vector<Matrix2> factors_;
  std::vector<std::optional<Matrix2>> covariances_;  // W^-1 per optical observation
  std::vector<double> cos_dec_;                      // cos of each observed declination
  std::vector<ObservableRecord> served_records_;      // reused by every served trial
  RadarInputs radar_;
  trelline::EphemerisConfig settings_;
  std::shared_ptr<const trelline::BuiltSystem> system_;
  LinearCachePolicy policy_;

  std::optional<trelline::LinearObservableCache> committed_cache_;
  Vec committed_point_{};
  double committed_gate_ratio_ = std::numeric_limits<double>::infinity();
  std::optional<double> serve_radius_;
  double curvature_norm_ = 0.0;
  double curvature_multiplier_ = 1.0;
  bool force_exact_ = false;
  bool last_assembly_served_ = false;
  std::optional<ServedAssemblyRecord<N>> served_record_;

  Vec x_ref_{};
  ParameterIncrements committed_increments_;
  std::optional<trelline::PropagationWindow> window_;
  std::optional<OpticalEvaluationSet<N>> committed_evaluation_;
  std::optional<StagedEvaluation<N>> staged_;
  std::uint64_t discarded_exact_ = 0;
  std::optional<std::vector<ObserverStateRecord>> committed_observer_states_;
};

// The solved widths the fit is instantiated for. A build with one jet width
// per order (QUENNIC_ALL_JET_TYPES 0, the sanitised build) keeps the
// state-only width and the Marsden width: the fit's code is the same at every
// width, and its jet instantiations dominate that build's compile time.
#if QUENNIC_ALL_JET_TYPES
#define MORVEK_FIT_WIDTHS(X) X(6) X(7) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17)
#else
#define MORVEK_FIT_WIDTHS(X) X(6) X(9)
#endif
#define MORVEK_DECLARE_FIT_PROBLEM(N) extern template class FitProblem<N>;
MORVEK_FIT_WIDTHS(MORVEK_DECLARE_FIT_PROBLEM)
#undef MORVEK_DECLARE_FIT_PROBLEM

}  // namespace morvek
