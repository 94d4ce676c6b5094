// The 4x4 instance of the generic solve (quennic/linalg/generic.hpp), used by
// the four-parameter fits of short arcs (the attributable corrections of
// systematic ranging).
//
// NOTE: it is declared here rather than in generic.hpp's closed size lists
// because generic.hpp reaches almost every translation unit of the engine
// through the coordinate header; the instance itself is compiled with the
// others in generic.cpp.
#pragma once

#include "quennic/linalg/generic.hpp"

namespace quennic {

extern template std::optional<Vector<4>> solve<4>(const Matrix<4>&, const Vector<4>&);
inline std::optional<Vector<4>> solve_4x4(const Matrix<4>& a, const Vector<4>& b) { return solve<4>(a, b); }

}  // namespace quennic
