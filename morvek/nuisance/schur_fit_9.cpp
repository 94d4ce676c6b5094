// The station-bias fit at solved width 9.
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(9)

}  // namespace morvek
