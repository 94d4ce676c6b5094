// The fit problem and its observables at solved width 13.
#include "morvek/od/fit_problem_impl.hpp"

namespace morvek {

template class FitProblem<13>;
MORVEK_INSTANTIATE_OBSERVABLES(13)

}  // namespace morvek
