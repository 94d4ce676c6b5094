// The jet types of the second- and third-order pipelines, as an X-macro
// list: second order over the state (6) and over the state with A1..A3 (9),
// third order likewise. The build that keeps one jet width per order has
// the six-variable second-order instance only.
#pragma once

#include "quennic/number_types.hpp"

#if QUENNIC_ALL_JET_TYPES
#define TRELLINE_HIGHER_PIPELINE_JETS(X) \
  X(quennic::Jet2<6>) X(quennic::Jet2<9>) X(quennic::Jet3<6>) X(quennic::Jet3<9>)
#else
#define TRELLINE_HIGHER_PIPELINE_JETS(X) X(quennic::Jet2<6>)
#endif
