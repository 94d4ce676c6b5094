// The fit problem and its observables at solved width 9.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<9>;
MORVEK_INSTANTIATE_OBSERVABLES(9)

}  // namespace morvek
