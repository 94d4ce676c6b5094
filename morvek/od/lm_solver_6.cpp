// The damped least-squares solve of the width-6 fit.
#include "morvek/od/lm_solver_impl.hpp"

MORVEK_INSTANTIATE_SOLVE_LM(6)
