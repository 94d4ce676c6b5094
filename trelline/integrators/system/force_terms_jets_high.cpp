// Second- and third-order jet instances of the acceleration terms, the
// slowest to compile, in their own translation unit.
#include "trelline/integrators/system/force_terms_impl.hpp"

namespace trelline {

QUENNIC_HIGHER_JET_TYPES(TRELLINE_INSTANTIATE_FORCE_TERMS)

}  // namespace trelline
