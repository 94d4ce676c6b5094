// The observer handle over Jet1<6>: states with partials and observables.
#include "trelline/propagation/trajectory_impl.hpp"

namespace trelline {

template class FirstOrderTrajectory<6>;

}  // namespace trelline
