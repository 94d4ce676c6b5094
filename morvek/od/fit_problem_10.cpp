// The fit problem and its observables at solved width 10.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<10>;
MORVEK_INSTANTIATE_OBSERVABLES(10)

}  // namespace morvek
