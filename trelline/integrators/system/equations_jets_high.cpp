// Second- and third-order jet instances of the equations of motion.
#include "trelline/integrators/system/equations_impl.hpp"

namespace trelline {
#define TRELLINE_INSTANTIATE_ACCELERATION(T) \
  template Result<Vec3<T>, std::string> PropagationContext::acceleration<T>(const Vec3<T>&, const Vec3<T>&, double);
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet2<1>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet2<6>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet2<9>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet3<6>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet3<9>)
#undef TRELLINE_INSTANTIATE_ACCELERATION
}  // namespace trelline
