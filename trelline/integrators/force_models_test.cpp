// The steppers over the test force models, compiled once for every test
// file and the probe.
#include "trelline/integrators/force_models_test.hpp"

// Emits the stepper code that the extern template declarations in force_models_test.hpp keep other
// test files from instantiating implicitly. The names are fully qualified because the macros
// expand at global scope.
#define TRELLINE_TEST_GR15_INSTANCE(T, F)                                                                      \
  template trelline::Result<trelline::StepOutcome<T>, trelline::IntegrationError>                              \
  trelline::gr15_step_adaptive<T, F>(trelline::Gr15Integrator<T>&, const trelline::IntegrationState<T>&, F&,  \
                                     double, double);                                                          \
  template trelline::Result<trelline::IntegrationState<T>, trelline::IntegrationError>                         \
  trelline::gr15_step<T, F>(trelline::Gr15Integrator<T>&, const trelline::IntegrationState<T>&, F&, double);
// Takes the same (T, F) pair as the GR15 macro but emits a single function.
#define TRELLINE_TEST_DOP853_INSTANCE(T, F)                                                                    \
  template trelline::Result<trelline::StepOutcome<T>, trelline::IntegrationError>                              \
  trelline::dop853_step<T, F>(trelline::Dop853Integrator<T>&, const trelline::IntegrationState<T>&, F&, double, \
                              double);
// The header's extern declarations expand these same two lists, so a pair added there gets its
// declaration and its definition together.
TRELLINE_TEST_STEPPERS(TRELLINE_TEST_GR15_INSTANCE)
TRELLINE_TEST_DOP853(TRELLINE_TEST_DOP853_INSTANCE)
