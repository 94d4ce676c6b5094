// The fit problem and its observables at solved width 12.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<12>;
MORVEK_INSTANTIATE_OBSERVABLES(12)

}  // namespace morvek
