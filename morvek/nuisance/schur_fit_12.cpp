// The station-bias fit at solved width 12.
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(12)

}  // namespace morvek
