// The plain-double equations of motion.
#include "trelline/integrators/system/equations_impl.hpp"

namespace trelline {
template Result<Vec3<double>, std::string> PropagationContext::acceleration<double>(const Vec3<double>&,
                                                                                    const Vec3<double>&, double);
}  // namespace trelline
