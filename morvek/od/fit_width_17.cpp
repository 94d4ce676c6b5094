// The fit at solved width 17: its problem and observables, the damped
// least-squares solve, the per-layout fit, the refine fit and the
// station-bias fit. One unit per width, so the fit's headers are parsed
// once per width rather than once per part.
// Built only with every jet width (see MORVEK_FIT_WIDTHS).
#include "quennic/number_types.hpp"
#if QUENNIC_ALL_JET_TYPES
#include "morvek/nuisance/schur_fit_impl.hpp"
#include "morvek/od/differential_correction_impl.hpp"
#include "morvek/od/fit_problem_impl.hpp"
#include "morvek/od/lm_solver_impl.hpp"
#include "morvek/od/refine_fit_impl.hpp"

namespace morvek {

template class FitProblem<17>;
MORVEK_INSTANTIATE_OBSERVABLES(17)
MORVEK_INSTANTIATE_SCHUR_FIT(17)

}  // namespace morvek

MORVEK_INSTANTIATE_SOLVE_LM(17)
MORVEK_INSTANTIATE_FIT_LAYOUT(17)
MORVEK_INSTANTIATE_REFINE_FIT(17)
#endif
