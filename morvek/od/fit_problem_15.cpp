// The fit problem and its observables at solved width 15.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<15>;
MORVEK_INSTANTIATE_OBSERVABLES(15)

}  // namespace morvek
