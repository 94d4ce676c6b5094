// The per-epoch output of the second- and third-order runs: a jet state
// turned into the plain Cartesian state, its first-order covariance and the
// derivative arrays the sensitivity chain keeps.
//
// Jets hold derivatives, not Taylor coefficients: stt(i, a, b) is the second
// partial of component i by initial variables a and b, stt3(i, a, b, c) the
// third. Packed storage follows quennic (packed_index, packed_index3); the
// tensors here are unpacked and symmetric in their variable indices.
//
// Covariance. Over the six state variables: STM P STM^T. Over nine (state,
// then A1, A2, A3): J C J^T in the correlation form of first_order_rows,
// so a variable whose variance is zero or negative contributes nothing.
//
// The builders write into the caller's record and allocate nothing: a wide
// third-order record is about 60 kB, so callers keep one per run on the
// heap.
#pragma once

#include <array>
#include <cstddef>

#include "quennic/jets.hpp"
#include "quennic/linalg/generic.hpp"
#include "quennic/number_types.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/sensitivity.hpp"

namespace trelline {

using WideJacobianMatrix = std::array<std::array<double, 17>, 6>;
using Matrix9 = quennic::Matrix<9>;

struct HigherOrderOutput {
  CartesianCoordinates state;  // jet values; t, origin and frame of the jet state
  Matrix6 covariance{};        // first-order covariance at the epoch
  Matrix6 stm{};               // stm[i][a]
  Stt stt{};                   // (i, a, b) at index 36 i + 6 a + b
  Stt3 stt3{};                 // (i, a, b, c) at 216 i + 36 a + 6 b + c
  WideJacobianMatrix wide_jacobian{};  // columns 0..8 the nine variables, 9..16 zero
  SttWide wide_stt{};                  // (i, a, b) at 81 i + 9 a + b
  Stt3Wide wide_stt3{};                // (i, a, b, c) at 729 i + 81 a + 9 b + c
};

// Fields filled: state, covariance, stm, stt.
void second_order_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet2<6>>& state,
                         const Matrix6& p);

#if QUENNIC_ALL_JET_TYPES
// Fields filled: state, covariance, stm, stt, stt3.
void third_order_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet3<6>>& state,
                        const Matrix6& p);
// Every field; stm, stt and stt3 are the blocks of the wide fields with all
// variable indices below 6.
void third_order_output_wide(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet3<9>>& state,
                             const Matrix9& joint);
// Every field but stt3 and wide_stt3 (the second-order run over nine
// variables).
void second_order_step_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet2<9>>& state,
                              const Matrix9& joint);

// The cross covariance of the state with A1..A3 at the epoch, J C[:, 6..8]
// (18 values, row by row), then the 3x3 block C[6..8, 6..8] (9 values), J the
// first nine columns of `wide`.
std::array<double, 27> state_param_cross_covariance(const WideJacobianMatrix& wide, const Matrix9& joint);
#endif

// The top-left K x K block of the 17 x 17 joint, wide-layout order; K from
// 1 to 17 (checked at compile time).
template <int K>
quennic::Matrix<K> joint_block_copy(const Matrix17& joint) {
  static_assert(K >= 1 && K <= 17, "the joint holds 1 to 17 variables");
  quennic::Matrix<K> out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(K); ++i) {
    for (std::size_t j = 0; j < static_cast<std::size_t>(K); ++j) out[i][j] = joint[i][j];
  }
  return out;
}

}  // namespace trelline
