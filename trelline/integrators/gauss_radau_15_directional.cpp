// The GR15 stepper on the one-direction second-order jet, in a build with
// one jet width per order (the full build has it among the other
// higher-order jets); the width-6 fit's geodesic acceleration needs it.
#include "quennic/number_types.hpp"

#if !QUENNIC_ALL_JET_TYPES
#include "trelline/integrators/gauss_radau_15_impl.hpp"

namespace trelline {
TRELLINE_INSTANTIATE_GR15(quennic::Jet2<1>)
}  // namespace trelline
#endif
