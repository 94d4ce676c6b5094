#include "trelline/propagation/trajectory.hpp"

#include <utility>

#include "trelline/fatal.hpp"

namespace trelline {

ObservableTrajectory::ObservableTrajectory(int width, TrajectoryFrame frame,
                                           std::shared_ptr<const DynamicalSystem> ephemeris, double t_first,
                                           double t_last)
    : width_(width), frame_(std::move(frame)), ephemeris_(std::move(ephemeris)), t_first_(t_first), t_last_(t_last) {
  if (!ephemeris_) throw FatalError("an observable trajectory needs the ephemeris data of its run");
}

template <int N>
FirstOrderTrajectory<N>::FirstOrderTrajectory(DenseTrajectory<Jet> trajectory, TrajectoryFrame frame,
                                              std::shared_ptr<const DynamicalSystem> ephemeris,
                                              const Covariance& covariance)
    : ObservableTrajectory(N, std::move(frame), std::move(ephemeris), trajectory.t_first(), trajectory.t_last()),
      trajectory_(std::move(trajectory)),
      covariance_(covariance) {}

template <int N>
std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(DenseTrajectory<quennic::Jet1<N>> trajectory,
                                                                       const PropagationContext& context,
                                                                       const Matrix17& joint) {
  static_assert(N <= 17, "the joint holds at most 17 variables");
  quennic::Matrix<N> covariance;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) covariance[i][j] = joint[i][j];
  }
  return std::make_shared<FirstOrderTrajectory<N>>(
      std::move(trajectory), TrajectoryFrame{context.system().frame, context.origin()}, context.system_share(),
      covariance);
}

std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(
    DenseTrajectory<quennic::Jet1<6>> trajectory, const PropagationContext& context, const Matrix6& covariance) {
  return std::make_shared<FirstOrderTrajectory<6>>(
      std::move(trajectory), TrajectoryFrame{context.system().frame, context.origin()}, context.system_share(),
      covariance);
}

#define TRELLINE_DEFINE_OBSERVABLE(T)                                                          \
  template class FirstOrderTrajectory<T::n>;                                                   \
  template std::shared_ptr<const ObservableTrajectory> make_observable_trajectory<T::n>(       \
      DenseTrajectory<quennic::Jet1<T::n>>, const PropagationContext&, const Matrix17&);
QUENNIC_JET1_TYPES(TRELLINE_DEFINE_OBSERVABLE)
#undef TRELLINE_DEFINE_OBSERVABLE

}  // namespace trelline
