// First-order jet instances of the acceleration terms, apart from the double
// ones so that each translation unit stays small.
#include "trelline/integrators/system/force_terms_impl.hpp"

namespace trelline {

TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<6>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<7>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<9>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<10>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<11>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<12>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<13>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<14>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<15>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<16>)
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet1<17>)

}  // namespace trelline
