// The fit problem and its observables at solved width 17.
// Built only with every jet width (see MORVEK_FIT_WIDTHS).
#include "quennic/number_types.hpp"
#if QUENNIC_ALL_JET_TYPES
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<17>;
MORVEK_INSTANTIATE_OBSERVABLES(17)

}  // namespace morvek
#endif
