// The damped least-squares solve of the width-10 fit.
// Built only with every jet width (see MORVEK_FIT_WIDTHS).
#include "quennic/number_types.hpp"
#if QUENNIC_ALL_JET_TYPES
#include "morvek/od/lm_solver_impl.hpp"

MORVEK_INSTANTIATE_SOLVE_LM(10)
#endif
