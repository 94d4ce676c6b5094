// The fit problem and its observables at solved width 17.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<17>;
MORVEK_INSTANTIATE_OBSERVABLES(17)

}  // namespace morvek
