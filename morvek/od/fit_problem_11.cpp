// The fit problem and its observables at solved width 11.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<11>;
MORVEK_INSTANTIATE_OBSERVABLES(11)

}  // namespace morvek
