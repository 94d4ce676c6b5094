// The station-bias fit at solved width 13.
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(13)

}  // namespace morvek
