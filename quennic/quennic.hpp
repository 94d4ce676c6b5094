// The jet package in one include: the types, their operators, elementary
// functions and accessors.
#pragma once

#include "quennic/impls/jet_math.hpp"
#include "quennic/impls/jet_ops.hpp"
#include "quennic/impls/jet_traits.hpp"
#include "quennic/jets.hpp"
#include "quennic/number_types.hpp"
