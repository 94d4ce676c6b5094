// The fit problem and its observables at solved width 6.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<6>;
MORVEK_INSTANTIATE_OBSERVABLES(6)

}  // namespace morvek
