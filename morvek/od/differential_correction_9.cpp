// The fit of width 9.
#include "morvek/od/differential_correction_impl.hpp"

MORVEK_INSTANTIATE_FIT_LAYOUT(9)
