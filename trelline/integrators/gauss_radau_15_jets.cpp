// First-order jet instances of the GR15 stepper, apart from the double one so
// that each translation unit stays small.
#include "trelline/integrators/gauss_radau_15_impl.hpp"

namespace trelline {

QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_GR15)

}  // namespace trelline
