// The acceleration terms on the one-direction second-order jet, in a build
// with one jet width per order (the full build has it among the other
// higher-order jets); see equations_directional.cpp.
#include "quennic/number_types.hpp"

#if !QUENNIC_ALL_JET_TYPES
#include "trelline/integrators/system/force_terms_impl.hpp"

namespace trelline {
TRELLINE_INSTANTIATE_FORCE_TERMS(quennic::Jet2<1>)
}  // namespace trelline
#endif
