// The Stumpff functions over the four attributable components, compiled
// apart from the engine-wide jet widths so that only ranging pays for them.
#include "quennic/quennic.hpp"
#include "trelline/coordinates/kepler_impl.hpp"

namespace trelline {

template StumpffValues<quennic::Jet1<4>> stumpff<quennic::Jet1<4>>(const quennic::Jet1<4>&);

}  // namespace trelline
