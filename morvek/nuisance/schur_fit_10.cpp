// The station-bias fit at solved width 10.
// Built only with every jet width (see MORVEK_FIT_WIDTHS).
#include "quennic/number_types.hpp"
#if QUENNIC_ALL_JET_TYPES
#include "morvek/nuisance/schur_fit_impl.hpp"

namespace morvek {

MORVEK_INSTANTIATE_SCHUR_FIT(10)

}  // namespace morvek
#endif
