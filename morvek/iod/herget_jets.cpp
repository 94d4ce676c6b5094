// The width-2 jet instance of the Stumpff functions for the Herget method,
// kept out of the engine-wide number-type lists: only the two-range
// derivatives use this width.
#include "trelline/coordinates/kepler_impl.hpp"

namespace trelline {

template StumpffValues<quennic::Jet1<2>> stumpff<quennic::Jet1<2>>(const quennic::Jet1<2>&);

}  // namespace trelline
