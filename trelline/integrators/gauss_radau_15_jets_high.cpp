// Second- and third-order jet instances of the GR15 stepper.
#include "trelline/integrators/gauss_radau_15_impl.hpp"

namespace trelline {

QUENNIC_HIGHER_JET_TYPES(TRELLINE_INSTANTIATE_GR15)

}  // namespace trelline
