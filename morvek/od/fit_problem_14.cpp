// The fit problem and its observables at solved width 14.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<14>;
MORVEK_INSTANTIATE_OBSERVABLES(14)

}  // namespace morvek
