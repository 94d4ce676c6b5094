// The closed set of number types the engine's generic numerical code is
// instantiated for, as X-macro lists: each list calls X(T) once per type, so
// a header declares `extern template`s and one source file instantiates them
// from the same list.
//   first-order jets: 6, 7 and 9 to 17 partials (never 8);
//   higher orders: second-order jets of 1, 6 and 9 variables, third-order
//   jets of 6 and 9.
#pragma once

#include "quennic/jets.hpp"

// QUENNIC_ALL_JET_TYPES (CMake option TARSEL_ALL_JET_WIDTHS) set to 0 keeps
// one representative width per order, first and second: the sanitised build
// instantiates only those, because the generic code is the same for every
// width and its instantiation dominates compile time. Tests of the other
// widths are compiled only when this is 1.
#ifndef QUENNIC_ALL_JET_TYPES
#define QUENNIC_ALL_JET_TYPES 1
#endif

#if QUENNIC_ALL_JET_TYPES
#define QUENNIC_JET1_TYPES(X)                                                                              \
  X(quennic::Jet1<6>) X(quennic::Jet1<7>) X(quennic::Jet1<9>) X(quennic::Jet1<10>) X(quennic::Jet1<11>)    \
  X(quennic::Jet1<12>) X(quennic::Jet1<13>) X(quennic::Jet1<14>) X(quennic::Jet1<15>) X(quennic::Jet1<16>) \
  X(quennic::Jet1<17>)

#define QUENNIC_HIGHER_JET_TYPES(X) \
  X(quennic::Jet2<1>) X(quennic::Jet2<6>) X(quennic::Jet2<9>) X(quennic::Jet3<6>) X(quennic::Jet3<9>)

#else
#define QUENNIC_JET1_TYPES(X) X(quennic::Jet1<6>)
#define QUENNIC_HIGHER_JET_TYPES(X) X(quennic::Jet2<6>)
#endif

#define QUENNIC_JET_TYPES(X) QUENNIC_JET1_TYPES(X) QUENNIC_HIGHER_JET_TYPES(X)

#define QUENNIC_NUMBER_TYPES(X) X(double) QUENNIC_JET_TYPES(X)
