/*
 * Holds the trace line for origin switches and compiles the driver templates for double with
 * PropagationContext, which driver.hpp declares extern so that its other users link to these
 * instances.
 */
#include <cstdio>
#include <cstdlib>

#include "trelline/integrators/driver_impl.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// The driver calls this before switch_origin, so the line appears even when the switch then fails.
void trace_origin_switch(const Origin& old_origin, const Origin& new_origin, double t) {
  const char* flag = std::getenv("SWITCH_TRACE");
  if (flag == nullptr || *flag == '\0') return;
  const std::string old_name = old_origin == Origin::ssb() ? std::string("SSB") : old_origin.diagnostic_name();
  const std::string line =
      text::format("[switch_origin] t = {:.6} MJD: {} -> {}\n", t, old_name, new_origin.diagnostic_name());
  std::fputs(line.c_str(), stderr);
}

// These signatures must match the extern declarations in driver.hpp.
#define TRELLINE_INSTANTIATE_DRIVER(T)                                                                       \
  template Result<Unit, IntegrationError> switch_origin<T, PropagationContext>(                              \
      IntegrationState<T>&, PropagationContext&, Integrator<T>&, const Origin&);                             \
  template Result<IntegrationOutput<T>, IntegrationError> integrate_adaptive<T, PropagationContext>(         \
      IntegrationRun<T>&, const IntegrationState<T>&, PropagationContext&, const DriverOptions&, double);
TRELLINE_INSTANTIATE_DRIVER(double)

}  // namespace trelline
