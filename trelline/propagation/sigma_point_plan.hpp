// The node set of the sigma-point method for one orbit: the orbit's
// estimated dimensions (the six state elements and every solved parameter
// with a positive variance, K of them), the Cholesky factor L of their
// correlation matrix R, and 2K+1 node orbits placed symmetrically about the
// nominal in the orbit's own element space:
//   z_0 = 0,  z_{2j+1} = +sqrt(K) L[:, j],  z_{2j+2} = -sqrt(K) L[:, j],
//   node slot k_j = nominal[k_j] + z[j] sigma_j.
// With every node weighing the same and the divisor 2K, the spread of the
// nodes reproduces the joint over the estimated slots exactly, and so does
// the spread of any affine image of them.
//
// A node whose elements leave their domain (a periapsis at or below zero,
// an eccentricity below -1) is refused, never bent: the set then no longer
// describes the Gaussian it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/sampling.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The fewest and most estimated dimensions of a node set.
inline constexpr std::size_t kMinSigmaWidth = 6;
inline constexpr std::size_t kMaxSigmaWidth = kMaxWide;

// Why a node set could not be built from a correlation matrix.
enum class UtError : std::uint8_t {
  NotPositiveDefinite,
  NonFinite,
  // Kept with the other unscented-transform failures; never produced here,
  // because the spread sqrt(K) is always positive.
  NonPositiveScale,
};
std::string display(UtError e);

// The node set of one orbit and what the cloud statistics need of it.
struct SigmaPointPlan {
  WideLayout layout;
  bool has_marsden = false;  // the NonGravParams carry a covariance of A1..A3
  Matrix3 marsden_block{};   // that covariance (meaningful with has_marsden)
  Orbits nodes;              // the 2K+1 node orbits, node 0 the nominal
  std::vector<std::size_t> kept_slots;  // the K estimated slots, ascending; 0..5 first
  std::vector<WideVector> node_vectors;  // per node: elements in 0..5, parameters at their slots
  Matrix17 joint{};                      // the orbit's joint in its own element space
  std::size_t orbit_index = 0;           // position of the orbit in the input batch
};

// The node wide vectors of a joint over `kept` (K = kept.size() slots, 6 to
// 17, the first six the state), or why the correlation matrix of the kept
// slots has no Cholesky factor. Every kept slot has a positive variance.
Result<std::vector<WideVector>, UtError> sigma_point_node_vectors(const Matrix17& joint,
                                                                  std::span<const std::size_t> kept,
                                                                  const WideVector& nominal);

// The node set of orbit `index` of `orbits`: nothing when its coordinates
// carry no 6x6 covariance, else the plan or the refusal.
Result<std::optional<SigmaPointPlan>, PropagationError> build_sigma_point_plan(const Orbits& orbits,
                                                                               std::size_t index);

// --- the fixed-size kernels, one instance per K -----------------------------

template <std::size_t K>
Result<std::vector<WideVector>, UtError> sigma_point_nodes_k(const Matrix17& joint,
                                                             std::span<const std::size_t> kept,
                                                             const WideVector& nominal);

// The K x K sample covariance (leading block of the result) of the kept
// slots of `samples`, every sample weighing the same: the mean m, then
// sum (x - m)(x - m)^T / d with d = n - 1 (1 when n = 1).
template <std::size_t K>
Matrix17 sigma_point_covariance_k(const std::vector<WideVector>& samples, std::span<const std::size_t> kept);

// The same over the run-time K = kept.size().
Matrix17 sigma_point_covariance(const std::vector<WideVector>& samples, std::span<const std::size_t> kept);

// The text of a K outside 6..17, which no plan can reach.
std::string sigma_width_unreachable(std::size_t k);

}  // namespace trelline
