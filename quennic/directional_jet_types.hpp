// The one-direction second-order jet Jet2<1> (value, first and second
// derivative along one direction), which the state-only fit's geodesic
// acceleration propagates. The full type list carries it among the
// higher-order jets; a build with one jet width per order does not, yet
// still builds the width-6 fit. The code the directional propagation reaches
// adds QUENNIC_DIRECTIONAL_JET_EXTRA(X) after its list, which then supplies
// the missing instance (and nothing in the full build).
#pragma once

#include "quennic/number_types.hpp"

#if QUENNIC_ALL_JET_TYPES
#define QUENNIC_DIRECTIONAL_JET_EXTRA(X)
#else
#define QUENNIC_DIRECTIONAL_JET_EXTRA(X) X(quennic::Jet2<1>)
#endif
