// The station-bias fit at solved width 15.
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(15)

}  // namespace morvek
