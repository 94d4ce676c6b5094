// The observer handle over Jet1<13>; compiled only with every jet width.
#include "trelline/propagation/trajectory_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
namespace trelline {

template class FirstOrderTrajectory<13>;

}  // namespace trelline
#endif
