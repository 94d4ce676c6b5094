/*
 * Packages a finished run for later use: dense first-order jet segments, the propagation context
 * and a covariance become an OrbitTrajectory. The segments are joined into one trajectory, from
 * which a plain version is taken before the jets move into a FirstOrderTrajectory<N>. That object
 * is handed out as a shared pointer to const ObservableTrajectory, so N does not appear in the
 * caller's type. It also carries the frame, origin, ephemeris share and system key taken from the
 * context.
 */
#include "trelline/propagation/trajectory.hpp"

#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {

ObservableTrajectory::ObservableTrajectory(int width, TrajectoryFrame frame,
                                           std::shared_ptr<const DynamicalSystem> ephemeris, double t_first,
                                           double t_last, const SystemKey& key, const PaddedCovariance& covariance)
    : width_(width),
      frame_(std::move(frame)),
      ephemeris_(std::move(ephemeris)),
      t_first_(t_first),
      t_last_(t_last),
      system_key_(key),
      initial_covariance_(covariance) {
  // Tests the member, not the parameter, which is null once moved from. The pointer is checked
  // before gm is read through it.
  if (!ephemeris_ || !ephemeris_->gm) throw FatalError("an observable trajectory needs the ephemeris data of its run");
}

SystemKey system_key_of(const PropagationContext& context) {
  const DynamicalSystem& system = context.system();
  SystemKey key;
  key.encounter_timescale_divisor = system.encounter_timescale_divisor;
  // Position gives each byte its meaning, so the order must stay fixed. For nongrav and srp only
  // presence counts, not their values: a relativistic run with nongrav but no srp gives {frame, 1,
  // origin tag, 1, 0}.
  key.settings = {static_cast<std::uint8_t>(system.frame), static_cast<std::uint8_t>(system.relativistic ? 1 : 0),
                  static_cast<std::uint8_t>(context.origin().tag()),
                  static_cast<std::uint8_t>(context.nongrav.has_value() ? 1 : 0),
                  static_cast<std::uint8_t>(context.srp.has_value() ? 1 : 0)};
  return key;
}

template <int N>
std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(DenseTrajectory<quennic::Jet1<N>> trajectory,
                                                                       const PropagationContext& context,
                                                                       const Matrix17& joint) {
  // Keeps the copy below inside the joint. Only its leading N by N block is used: for N = 9,
  // indices 0 to 8.
  static_assert(N <= 17, "the joint holds at most 17 variables");
  quennic::Matrix<N> covariance;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) covariance[i][j] = joint[i][j];
  }
  return std::make_shared<FirstOrderTrajectory<N>>(std::move(trajectory),
                                                   TrajectoryFrame{context.system().frame, context.origin()},
                                                   context.system_share(), covariance, system_key_of(context));
}

std::shared_ptr<const ObservableTrajectory> make_observable_trajectory(
    DenseTrajectory<quennic::Jet1<6>> trajectory, const PropagationContext& context, const Matrix6& covariance) {
  return std::make_shared<FirstOrderTrajectory<6>>(std::move(trajectory),
                                                   TrajectoryFrame{context.system().frame, context.origin()},
                                                   context.system_share(), covariance, system_key_of(context));
}

template <int N>
OrbitTrajectory OrbitTrajectory::from_first_order_segments(
    DenseSegmentStore<quennic::Jet1<N>>&& segments, const quennic::Matrix<N>& covariance,
    std::optional<DenseTrajectory<quennic::Jet2<6>>> second_order, const PropagationContext& context) {
  DenseTrajectory<quennic::Jet1<N>> first = DenseTrajectory<quennic::Jet1<N>>::from_segments(std::move(segments));
  OrbitTrajectory out;
  // Must come before either branch below, since both move `first` away.
  out.plain = first.to_plain();
  out.second_order = std::move(second_order);
  if constexpr (N == 6) {
    out.observable = make_observable_trajectory(std::move(first), context, covariance);
  } else {
    // Zero padding up to 17 only fits the shared signature; the callee reads back just the N by N
    // block filled here.
    Matrix17 joint{};
    for (std::size_t i = 0; i < static_cast<std::size_t>(N); ++i) {
      for (std::size_t j = 0; j < static_cast<std::size_t>(N); ++j) joint[i][j] = covariance[i][j];
    }
    out.observable = make_observable_trajectory<N>(std::move(first), context, joint);
  }
  return out;
}

// The template body lives in this source file, so other translation units can link only to the
// sizes instantiated here.
template OrbitTrajectory OrbitTrajectory::from_first_order_segments<6>(
    DenseSegmentStore<quennic::Jet1<6>>&&, const quennic::Matrix<6>&,
    std::optional<DenseTrajectory<quennic::Jet2<6>>>, const PropagationContext&);
#if QUENNIC_ALL_JET_TYPES
template OrbitTrajectory OrbitTrajectory::from_first_order_segments<9>(
    DenseSegmentStore<quennic::Jet1<9>>&&, const quennic::Matrix<9>&,
    std::optional<DenseTrajectory<quennic::Jet2<6>>>, const PropagationContext&);
#endif

#define TRELLINE_DEFINE_OBSERVABLE(T)                                                          \
  template std::shared_ptr<const ObservableTrajectory> make_observable_trajectory<T::n>(       \
      DenseTrajectory<quennic::Jet1<T::n>>, const PropagationContext&, const Matrix17&);
QUENNIC_JET1_TYPES(TRELLINE_DEFINE_OBSERVABLE)
#undef TRELLINE_DEFINE_OBSERVABLE

}  // namespace trelline
