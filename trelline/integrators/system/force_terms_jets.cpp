// First-order jet instances of the acceleration terms, apart from the double
// ones so that each translation unit stays small.
#include "trelline/integrators/system/force_terms_impl.hpp"

namespace trelline {

QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_FORCE_TERMS)
QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_NONGRAV_JACOBIAN)

}  // namespace trelline
