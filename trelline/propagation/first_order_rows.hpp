// Output quantities of a first-order run: the row of one jet state, the
// Jacobi-constant uncertainty of capture events, and the failure text of the
// barycentric state-and-rate query of an encounter-centred step.
//
// Row covariance. With J the 6xN matrix of jet partials and P the N x N joint
// covariance of the initial wide columns, the row covariance is written in
// correlation form,
//   sigma_k = sqrt(max(P[k][k], 0))     (0 for a NaN variance)
//   C[i][j] = P[i][j] / (sigma_i sigma_j), or 0 when sigma_i sigma_j = 0
//   S = J diag(sigma),   covariance = S C S^T,
// which equals J P J^T when every variance is positive, and drops a column
// whose variance is zero, negative or NaN together with all its covariances.
//
// Jacobi constant of a capture. For the capturing body (secondary) and its
// primary (the Earth for the Moon, else the Sun), with mu = mu_p + mu_s, the
// pair's barycentre R, V, relative orbit d = r_s - r_p, u = v_s - v_p, plane
// normal zhat = d x u / |d x u|, vis-viva a = 1/(2/|d| - |u|^2/mu) and mean
// motion n = sqrt(mu/|a|^3), and the object's rho = r - R, rho' = v - V:
//   C_J = 2 (mu_p/r1 + mu_s/r2) + 2 n (rho x rho') . zhat - rho' . rho'
// (au^2/day^2), r1, r2 the object's distances from the two bodies. Its
// gradient g over the six initial state components (the bodies held fixed)
// maps the initial state covariance P0: sigma = sqrt(|g^T P0 g|).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quennic/jets.hpp"
#include "quennic/number_types.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/events/system.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/wide_columns.hpp"

namespace trelline {

class PropagationContext;

// One output row of a first-order jet state.
template <int N>
struct FirstOrderRow {
  CartesianCoordinates state;  // the jet values; t, frame and origin of the input
  Matrix6 covariance{};        // au^2, au^2/day, au^2/day^2
  Matrix6 stm{};               // stm[i][j] = partial of component i by initial state j
  RowJacobian<N> jacobian{};   // jacobian[i][k] = partial of component i by wide column k
};

// The row of `state` under the joint covariance `joint` (wide-layout order),
// in the correlation form above. Reports nothing: NaN partials give NaN
// entries. Works on fixed arrays only (called for every output epoch and
// observer query).
template <int N>
FirstOrderRow<N> first_order_rows(const CartesianCoordinatesT<quennic::Jet1<N>>& state,
                                  const quennic::Matrix<N>& joint) noexcept;

// Writes the Jacobi-constant sigma of each capture detection into the first
// event of `events` that is a capture start or end of the same body within
// 1e-10 day (TDB) of the detection; other detections and events are left
// alone, and a detection whose body states, gravitational parameters or
// object state are unavailable is skipped. Does nothing without a
// covariance. `p0` is the initial 6x6 Cartesian state covariance in the
// integration frame; body states are relative to the current integration
// origin, as the detections' object states are.
template <int N>
void fill_capture_jacobi_sigma(bool has_covariance, const Matrix6& p0,
                               std::span<const events::DetectedEvent<quennic::Jet1<N>>> detected, EventList& events,
                               const events::BodyQueries& bodies);
// The same with the run's force-model context answering the body queries.
template <int N>
void fill_capture_jacobi_sigma(bool has_covariance, const Matrix6& p0,
                               std::span<const events::DetectedEvent<quennic::Jet1<N>>> detected, EventList& events,
                               PropagationContext& context);

// The message that ends the barycentric state-and-rate query of a step
// centred on encounter body `body_naif_id` at `mjd_tdb` when that body's
// acceleration could not be obtained (`error`).
std::string jet_state_and_rate_at_ssb_error(std::int32_t body_naif_id, double mjd_tdb, std::string_view error);

#define TRELLINE_DECLARE_FIRST_ORDER_ROWS(T)                                                                    \
  extern template FirstOrderRow<T::n> first_order_rows<T::n>(const CartesianCoordinatesT<T>&,                  \
                                                             const quennic::Matrix<T::n>&) noexcept;           \
  extern template void fill_capture_jacobi_sigma<T::n>(bool, const Matrix6&,                                   \
                                                       std::span<const events::DetectedEvent<T>>, EventList&, \
                                                       const events::BodyQueries&);                             \
  extern template void fill_capture_jacobi_sigma<T::n>(bool, const Matrix6&,                                   \
                                                       std::span<const events::DetectedEvent<T>>, EventList&, \
                                                       PropagationContext&);
QUENNIC_JET1_TYPES(TRELLINE_DECLARE_FIRST_ORDER_ROWS)
#undef TRELLINE_DECLARE_FIRST_ORDER_ROWS

}  // namespace trelline
