// The driver and its step polynomials on the one-direction second-order jet,
// in a build with one jet width per order (the full build has them among the
// other higher-order jets); the width-6 fit's geodesic acceleration needs
// them.
#include "quennic/number_types.hpp"

#if !QUENNIC_ALL_JET_TYPES
#include "trelline/integrators/dense_impl.hpp"
#include "trelline/integrators/driver_impl.hpp"

namespace trelline {
template Result<Unit, IntegrationError> switch_origin<quennic::Jet2<1>, PropagationContext>(
    IntegrationState<quennic::Jet2<1>>&, PropagationContext&, Integrator<quennic::Jet2<1>>&, const Origin&);
template Result<IntegrationOutput<quennic::Jet2<1>>, IntegrationError>
integrate_adaptive<quennic::Jet2<1>, PropagationContext>(IntegrationRun<quennic::Jet2<1>>&,
                                                         const IntegrationState<quennic::Jet2<1>>&,
                                                         PropagationContext&, const DriverOptions&, double);
TRELLINE_INSTANTIATE_DENSE(quennic::Jet2<1>)
}  // namespace trelline
#endif
