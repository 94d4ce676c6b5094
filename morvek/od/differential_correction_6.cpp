// The fit of width 6.
#include "morvek/od/differential_correction_impl.hpp"

MORVEK_INSTANTIATE_FIT_LAYOUT(6)
