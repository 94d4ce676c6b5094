// Second- and third-order jet instances of the DOP853 stepper.
#include "trelline/integrators/dop853_impl.hpp"

namespace trelline {

TRELLINE_DOP853_JET_TYPES(TRELLINE_INSTANTIATE_DOP853)

}  // namespace trelline
