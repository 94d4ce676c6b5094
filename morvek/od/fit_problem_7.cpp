// The fit problem and its observables at solved width 7.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<7>;
MORVEK_INSTANTIATE_OBSERVABLES(7)

}  // namespace morvek
