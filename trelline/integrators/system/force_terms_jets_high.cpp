// Second- and third-order jet instances of the acceleration terms, the
// slowest to compile, in their own translation unit.
#include "trelline/integrators/system/force_terms_impl.hpp"

namespace trelline {

TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet2<1>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet2<6>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet2<9>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet3<6>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet3<9>)

}  // namespace trelline
