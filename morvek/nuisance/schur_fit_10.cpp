// The station-bias fit at solved width 10.
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(10)

}  // namespace morvek
