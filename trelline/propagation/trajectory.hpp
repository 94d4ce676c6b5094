// The observer handle of a run's dense output: the first-order dense
// trajectory (jets over the state and the solved parameters), the frame and
// origin it was integrated in, a shared reference to the ephemeris data that
// placed its perturbers, and a copy of the covariance of its jet variables.
// Observers evaluate states with partials and observables with their
// covariances through it; this file holds the data only.
//
// NOTE: the handle keeps the system (SPK, GM, orientation and observatory
// data) alive for as long as any result holds the trajectory, so a caller
// may release the system and still evaluate observers later. Taking and
// dropping that reference is the one change a per-orbit task makes to shared
// data; the count is atomic.
#pragma once

#include <memory>

#include "quennic/jets.hpp"
#include "quennic/linalg/generic.hpp"
#include "quennic/number_types.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {

// The frame and the integration origin of the context that produced a run.
struct TrajectoryFrame {
  Frame frame = Frame::ICRF;
  Origin origin = Origin::ssb();
  bool operator==(const TrajectoryFrame&) const = default;
};

// What every observer handle holds apart from its jets.
class ObservableTrajectory {
 public:
  virtual ~ObservableTrajectory() = default;
  ObservableTrajectory(const ObservableTrajectory&) = delete;
  ObservableTrajectory& operator=(const ObservableTrajectory&) = delete;

  // The number of jet variables: 6 (state), 9 (state and A1 to A3) or the
  // width of the run's solved parameters.
  int width() const { return width_; }
  const TrajectoryFrame& frame() const { return frame_; }
  // Never null.
  const std::shared_ptr<const DynamicalSystem>& ephemeris() const { return ephemeris_; }
  // The first and last epoch the segments reach (MJD TDB; +inf and -inf
  // when there are none).
  double t_first() const { return t_first_; }
  double t_last() const { return t_last_; }

 protected:
  ObservableTrajectory(int width, TrajectoryFrame frame, std::shared_ptr<const DynamicalSystem> ephemeris,
                       double t_first, double t_last);

 private:
  int width_;
  TrajectoryFrame frame_;
  std::shared_ptr<const DynamicalSystem> ephemeris_;
  double t_first_;
  double t_last_;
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
                       std::shared_ptr<const DynamicalSystem> ephemeris, const Covariance& covariance);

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
