// The driver's second- and third-order jet instances.
#include "trelline/integrators/driver_impl.hpp"

namespace trelline {

// Explicitly instantiates switch_origin and integrate_adaptive for one number type T, with
// PropagationContext as the force model in both, from the templates of driver_impl.hpp.
#define TRELLINE_INSTANTIATE_DRIVER(T)                                                                       \
  template Result<Unit, IntegrationError> switch_origin<T, PropagationContext>(                              \
      IntegrationState<T>&, PropagationContext&, Integrator<T>&, const Origin&);                             \
  template Result<IntegrationOutput<T>, IntegrationError> integrate_adaptive<T, PropagationContext>(         \
      IntegrationRun<T>&, const IntegrationState<T>&, PropagationContext&, const DriverOptions&, double);
// The macro body ends in its own semicolon, so none follows here.
QUENNIC_HIGHER_JET_TYPES(TRELLINE_INSTANTIATE_DRIVER)

}  // namespace trelline
