// The refine fit of width 10.
// Built only with every jet width (see MORVEK_FIT_WIDTHS).
#include "quennic/number_types.hpp"
#if QUENNIC_ALL_JET_TYPES
#include "morvek/od/refine_fit_impl.hpp"

MORVEK_INSTANTIATE_REFINE_FIT(10)
#endif
