/*
 * Copies the value and packed partials of each jet component into the caller's record, overwriting
 * the fields a builder fills and leaving the others as they were. The six-variable builders form
 * the covariance from the STM they have just unpacked, while the nine-variable ones pass the
 * first-order part through first_order_rows. The wide Jacobian left in the record is what
 * state_param_cross_covariance takes afterwards.
 */
#include "trelline/propagation/higher_order_output.hpp"

#include "trelline/coordinates/transforms.hpp"
#include "trelline/propagation/first_order_rows.hpp"
#include "trelline/propagation/wide_columns.hpp"

namespace trelline {
namespace {

// The order here fixes component index i in every tensor. The pointers refer into `s`, so they are
// valid only while it lives.
template <class J>
std::array<const J*, 6> components_of(const CartesianCoordinatesT<J>& s) {
  return {&s.x, &s.y, &s.z, &s.vx, &s.vy, &s.vz};
}

template <class J>
CartesianCoordinates values_of(const CartesianCoordinatesT<J>& s) {
  return CartesianCoordinates{s.t,           s.x.value(),  s.y.value(), s.z.value(), s.vx.value(),
                              s.vy.value(), s.vz.value(), s.frame,     s.origin};
}

// stm[i][a] for the first six variables.
template <class J>
void unpack_first(const std::array<const J*, 6>& c, Matrix6& stm) {
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t a = 0; a < 6; ++a) stm[i][a] = c[i]->c[J::grad_offset + a];
  }
}

// The second partials over the first W variables, both triangles, at
// W^2 i + W a + b.
template <std::size_t W, class J, std::size_t S>
void unpack_second(const std::array<const J*, 6>& c, std::array<double, S>& out) {
  // W may be narrower than the jet: packed_index takes no width, so the six-variable block of a
  // nine-variable jet is found at the same indices.
  static_assert(S == 6 * W * W && W <= static_cast<std::size_t>(J::n));
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t a = 0; a < W; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        const double v = c[i]->c[J::hessian_offset + quennic::packed_index(a, b)];
        // With W = 6, i = 1, a = 2, b = 1 the value goes to 49 and 44; when a equals b both writes
        // hit one entry.
        out[W * W * i + W * a + b] = v;
        out[W * W * i + W * b + a] = v;
      }
    }
  }
}

// The third partials over the first W variables, every permutation of each
// packed triple, at W^3 i + W^2 a + W b + c.
template <std::size_t W, class J, std::size_t S>
void unpack_third(const std::array<const J*, 6>& c, std::array<double, S>& out) {
  static_assert(S == 6 * W * W * W && W <= static_cast<std::size_t>(J::n));
  for (std::size_t i = 0; i < 6; ++i) {
    double* o = out.data() + W * W * W * i;
    for (std::size_t a = 0; a < W; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        for (std::size_t d = 0; d <= b; ++d) {
          const double v = c[i]->c[J::third_offset + quennic::packed_index3(a, b, d)];
          // With W = 6 and (a, b, d) = (2, 1, 0) the six writes go to 78, 73, 48, 38, 13 and 8.
          // Equal indices make some of them coincide, with the same value.
          o[W * W * a + W * b + d] = v;
          o[W * W * a + W * d + b] = v;
          o[W * W * b + W * a + d] = v;
          o[W * W * b + W * d + a] = v;
          o[W * W * d + W * a + b] = v;
          o[W * W * d + W * b + a] = v;
        }
      }
    }
  }
}

#if QUENNIC_ALL_JET_TYPES
// The state, covariance, STM and wide Jacobian of a nine-variable jet state:
// its first-order part is exactly a first-order row's.
template <class J>
void wide_first_order(HigherOrderOutput& out, const CartesianCoordinatesT<J>& state, const Matrix9& joint) {
  static_assert(J::n == 9);
  using J1 = quennic::Jet1<9>;
  CartesianCoordinatesT<J1> first;
  first.t = state.t;
  first.frame = state.frame;
  first.origin = state.origin;
  const std::array<const J*, 6> from = components_of(state);
  const std::array<J1*, 6> to{&first.x, &first.y, &first.z, &first.vx, &first.vy, &first.vz};
  for (std::size_t i = 0; i < 6; ++i) {
    // Copying by position relies on the higher-order jet storing its value and gradient first, in
    // the layout of Jet1<9>.
    for (std::size_t j = 0; j < static_cast<std::size_t>(J1::size); ++j) to[i]->c[j] = from[i]->c[j];
  }
  // The joint covers all nine variables, so uncertainty in A1..A3 reaches the state covariance
  // too.
  const FirstOrderRow<9> row = first_order_rows<9>(first, joint);
  out.state = row.state;
  out.covariance = row.covariance;
  out.stm = row.stm;
  for (std::size_t i = 0; i < 6; ++i) {
    // The row's Jacobian has nine columns, so the test on k keeps the read in range while the
    // remaining eight are set to zero.
    for (std::size_t k = 0; k < 17; ++k) out.wide_jacobian[i][k] = k < 9 ? row.jacobian[i][k] : 0.0;
  }
}
#endif

}  // namespace

void second_order_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet2<6>>& state,
                         const Matrix6& p) {
  const auto c = components_of(state);
  out.state = values_of(state);
  unpack_first(c, out.stm);
  unpack_second<6>(c, out.stt);
  // Must follow unpack_first, since it reads the STM from the record.
  out.covariance = transform_covariance_6x6(out.stm, p);
}

#if QUENNIC_ALL_JET_TYPES
void third_order_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet3<6>>& state,
                        const Matrix6& p) {
  const auto c = components_of(state);
  out.state = values_of(state);
  unpack_first(c, out.stm);
  unpack_second<6>(c, out.stt);
  unpack_third<6>(c, out.stt3);
  out.covariance = transform_covariance_6x6(out.stm, p);
}

void third_order_output_wide(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet3<9>>& state,
                             const Matrix9& joint) {
  const auto c = components_of(state);
  wide_first_order(out, state, joint);
  unpack_second<9>(c, out.wide_stt);
  unpack_third<9>(c, out.wide_stt3);
  // The narrow tensors are read from the jet again with W = 6, as their strides differ from those
  // of the wide ones.
  unpack_second<6>(c, out.stt);
  unpack_third<6>(c, out.stt3);
}

void second_order_step_output(HigherOrderOutput& out, const CartesianCoordinatesT<quennic::Jet2<9>>& state,
                              const Matrix9& joint) {
  const auto c = components_of(state);
  wide_first_order(out, state, joint);
  unpack_second<9>(c, out.wide_stt);
  unpack_second<6>(c, out.stt);
}

std::array<double, 27> state_param_cross_covariance(const WideJacobianMatrix& wide, const Matrix9& joint) {
  RowJacobian<9> jacobian;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < 9; ++k) jacobian[i][k] = wide[i][k];
  }
  // The list picks variables 6, 7 and 8 as the parameters whose cross terms and block are
  // returned.
  const ExtendedCovariance e = propagated_extended_covariance<9>(jacobian, joint, {6, 7, 8});
  std::array<double, 27> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t m = 0; m < 3; ++m) out[3 * i + m] = e.cross[i][m];
  }
  for (std::size_t a = 0; a < 3; ++a) {
    // The cross terms fill 0..17, so the block starts at 18: a = 1, b = 2 lands at 23.
    // record_epoch unpacks with the same indices, so both must change together.
    for (std::size_t b = 0; b < 3; ++b) out[18 + 3 * a + b] = e.params[a][b];
  }
  return out;
}
#endif

}  // namespace trelline
