// The fit problem and its observables at solved width 16.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<16>;
MORVEK_INSTANTIATE_OBSERVABLES(16)

}  // namespace morvek
