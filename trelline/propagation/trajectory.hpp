// The observer handle of a run's dense output: the first-order dense
// trajectory (jets over the state and the solved parameters), the frame and
// origin it was integrated in, a shared reference to the ephemeris data that
// placed its perturbers, and a copy of the covariance of its jet variables.
// Observers evaluate states with partials and observables with their
// derivatives through it, at any epoch the run covered, without propagating
// again. Every result is padded to the widest layout (17 columns) and
// carries the width, so that callers need one code path for all widths.
//
// NOTE: the handle keeps the system (SPK, GM, orientation and observatory
// data) alive for as long as any result holds the trajectory, so a caller
// may release the system and still evaluate observers later. Taking and
// dropping that reference is the one change a per-orbit task makes to shared
// data; the count is atomic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "quennic/jets.hpp"
#include "quennic/linalg/generic.hpp"
#include "quennic/number_types.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/observers/observable.hpp"
#include "trelline/propagation/sensitivity.hpp"

namespace trelline {

// The frame and the integration origin of the context that produced a run.
struct TrajectoryFrame {
  Frame frame = Frame::ICRF;
  Origin origin = Origin::ssb();
  bool operator==(const TrajectoryFrame&) const = default;
};

// The settings of the run that produced a trajectory, so that a caller can
// tell whether a handle belongs to the system it is about to use: the
// encounter timescale divisor, then the frame, the relativistic flag, the
// integration origin's tag and whether non-gravitational and radiation
// pressure forces were on. The handle stores it and hands it back.
struct SystemKey {
  double encounter_timescale_divisor = 0.0;
  std::array<std::uint8_t, 5> settings{};
  bool operator==(const SystemKey&) const = default;
};
static_assert(sizeof(SystemKey) == 16);

SystemKey system_key_of(const PropagationContext& context);

// The state covariance mapped to an epoch (J P J^T) and the transition
// matrix from the initial state.
struct CovarianceAndStm {
  Matrix6 covariance{};
  Matrix6 stm{};
};

// The N x N joint covariance of the jet variables in the upper-left corner
// of a zero 17 x 17 matrix.
struct PaddedCovariance {
  Matrix17 matrix{};
  unsigned width = 0;
};

// What every observer handle holds apart from its jets, and the operations
// each width provides.
class ObservableTrajectory {
 public:
  virtual ~ObservableTrajectory() = default;
  ObservableTrajectory(const ObservableTrajectory&) = delete;
  ObservableTrajectory& operator=(const ObservableTrajectory&) = delete;

  // The mapped covariance and transition matrix at an epoch (MJD TDB), or
  // nothing outside the covered span (1e-10 day of slack) or in a gap.
  // Frame and origin only label the intermediate state.
  virtual std::optional<CovarianceAndStm> covariance_and_stm_at(double epoch, Frame frame,
                                                                const Origin& origin) const = 0;
  // The 6 x N Jacobian of the state by the jet variables, padded to 17.
  virtual std::optional<WideJacobian> wide_jacobian_at(double epoch, Frame frame, const Origin& origin) const = 0;
  // The two observables of one observation with their gradients over the
  // jet variables, light time included, or nothing when the emission epoch
  // is not covered. `integration` is the frame the run was integrated in,
  // `parameter` the frame the gradients' state columns are wanted in.
  // Violated contracts (an observer not barycentric ICRF, a central body
  // whose acceleration cannot be had) throw FatalError.
  virtual std::optional<DifferentiableObservable> observable(Frame integration, Frame parameter,
                                                             const Origin& origin, const SPKSet& spk,
                                                             const ObservationGeometry& geometry) const = 0;

  const SystemKey& system_key() const { return system_key_; }
  const PaddedCovariance& initial_covariance() const { return initial_covariance_; }

  // The number of jet variables: 6 (state), 9 (state and A1 to A3) or the
  // width of the run's solved parameters.
  int width() const { return width_; }
  const TrajectoryFrame& frame() const { return frame_; }
  // Never null; its GM table places the segments' central bodies.
  const std::shared_ptr<const DynamicalSystem>& ephemeris() const { return ephemeris_; }
  // The first and last epoch the segments reach (MJD TDB; +inf and -inf
  // when there are none).
  double t_first() const { return t_first_; }
  double t_last() const { return t_last_; }

 protected:
  ObservableTrajectory(int width, TrajectoryFrame frame, std::shared_ptr<const DynamicalSystem> ephemeris,
                       double t_first, double t_last, const SystemKey& key, const PaddedCovariance& covariance);

 private:
  int width_;
  TrajectoryFrame frame_;
  std::shared_ptr<const DynamicalSystem> ephemeris_;
  double t_first_;
  double t_last_;
  SystemKey system_key_;
  PaddedCovariance initial_covariance_;
};

// The handle of a run over Jet1<N>: its dense trajectory and the N x N
// covariance of the jet variables (row-major).
template <int N>
class FirstOrderTrajectory final : public ObservableTrajectory {
 public:
  using Jet = quennic::Jet1<N>;
  using Covariance = quennic::Matrix<N>;

  // Takes the trajectory; `ephemeris` must not be null (FatalError).
  FirstOrderTrajectory(DenseTrajectory<Jet> trajectory, TrajectoryFrame frame,
                       std::shared_ptr<const DynamicalSystem> ephemeris, const Covariance& covariance,
                       const SystemKey& key = {});

  std::optional<CovarianceAndStm> covariance_and_stm_at(double epoch, Frame frame,
                                                        const Origin& origin) const override;
  std::optional<WideJacobian> wide_jacobian_at(double epoch, Frame frame, const Origin& origin) const override;
  std::optional<DifferentiableObservable> observable(Frame integration, Frame parameter, const Origin& origin,
                                                     const SPKSet& spk,
                                                     const ObservationGeometry& geometry) const override;

  const DenseTrajectory<Jet>& trajectory() const { return trajectory_; }
  const Covariance& covariance() const { return covariance_; }

 private:
  DenseTrajectory<Jet> trajectory_;
  Covariance covariance_;
};

// The handle of a run in `context`: its frame (the system's), its current
// origin and a new reference to its system; the covariance is the leading
// N x N block of `joint`.
template <int N>
std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(DenseTrajectory<quennic::Jet1<N>> trajectory,
                                                                       const PropagationContext& context,
                                                                       const Matrix17& joint);

// The same with a 6x6 state covariance (N = 6 only).
std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(
    DenseTrajectory<quennic::Jet1<6>> trajectory, const PropagationContext& context, const Matrix6& covariance);

#define TRELLINE_DECLARE_OBSERVABLE(T)                                                                    \
  extern template class FirstOrderTrajectory<T::n>;                                                       \
  extern template std::shared_ptr<const ObservableTrajectory> make_observable_trajectory<T::n>(           \
      DenseTrajectory<quennic::Jet1<T::n>>, const PropagationContext&, const Matrix17&);
QUENNIC_JET1_TYPES(TRELLINE_DECLARE_OBSERVABLE)
#undef TRELLINE_DECLARE_OBSERVABLE

}  // namespace trelline
