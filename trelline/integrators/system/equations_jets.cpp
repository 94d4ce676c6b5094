// First-order jet instances of the equations of motion, kept apart so that
// the double instance compiles quickly.
#include "trelline/integrators/system/equations_impl.hpp"

namespace trelline {
#define TRELLINE_INSTANTIATE_ACCELERATION(T) \
  template Result<Vec3<T>, std::string> PropagationContext::acceleration<T>(const Vec3<T>&, const Vec3<T>&, double);
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<6>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<7>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<9>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<10>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<11>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<12>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<13>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<14>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<15>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<16>)
TRELLINE_INSTANTIATE_ACCELERATION(quennic::Jet1<17>)
#undef TRELLINE_INSTANTIATE_ACCELERATION
}  // namespace trelline
