// The equations of motion on the one-direction second-order jet of the
// state-only fit's geodesic acceleration. The full build instantiates this
// jet with the other higher-order jets; a build with one jet width per order
// still needs it, since the width-6 fit is always built.
#include "quennic/number_types.hpp"

#if !QUENNIC_ALL_JET_TYPES
#include "trelline/integrators/system/equations_impl.hpp"

namespace trelline {
template Result<Vec3<quennic::Jet2<1>>, std::string> PropagationContext::acceleration<quennic::Jet2<1>>(
    const Vec3<quennic::Jet2<1>>&, const Vec3<quennic::Jet2<1>>&, double);
}  // namespace trelline
#endif
