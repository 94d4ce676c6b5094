// The refine fit of width 6.
#include "morvek/od/refine_fit_impl.hpp"

MORVEK_INSTANTIATE_REFINE_FIT(6)
