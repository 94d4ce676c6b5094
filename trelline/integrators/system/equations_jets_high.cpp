// Second- and third-order jet instances of the equations of motion.
#include "trelline/integrators/system/equations_impl.hpp"

namespace trelline {
#define TRELLINE_INSTANTIATE_ACCELERATION(T) \
  template Result<Vec3<T>, std::string> PropagationContext::acceleration<T>(const Vec3<T>&, const Vec3<T>&, double);
QUENNIC_HIGHER_JET_TYPES(TRELLINE_INSTANTIATE_ACCELERATION)
#undef TRELLINE_INSTANTIATE_ACCELERATION
}  // namespace trelline
