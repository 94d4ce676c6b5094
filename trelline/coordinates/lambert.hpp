// Lambert's problem in the universal-variable formulation: the conic arc that
// joins two positions about one centre in a given time of flight, single
// revolution, prograde about the +z axis of the input frame. z (alpha chi^2)
// is found by Newton iteration on the time-of-flight function
//   F(z) = (y/C)^(3/2) S + A sqrt(y) - sqrt(mu) dt,
//   y = R1 + R2 + A (z S - 1)/sqrt(C),  A = sin(dnu) sqrt(R1 R2 / (1 - cos dnu)),
// with C = c2(z), S = c3(z). Reference: Bate, Mueller & White (1971), 5.3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "trelline/result.hpp"

namespace trelline {

using Vec3d = std::array<double, 3>;

struct LambertZSolution {
  double z = 0.0;
  double tof_derivative = 0.0;     // dF/dz at z
  double geometry_constant = 0.0;  // A
  double sin_transfer_angle = 0.0;
  double departure_radius = 0.0;
  double arrival_radius = 0.0;
  std::size_t iterations = 0;
};

struct LambertSolution {
  Vec3d departure_velocity{};
  Vec3d arrival_velocity{};
  std::size_t iterations = 0;
};

struct LambertError {
  enum class Kind : std::uint8_t { DegenerateGeometry = 0, IterationLimitReached = 1, NegativeY = 2 };
  Kind kind = Kind::DegenerateGeometry;
  std::size_t iterations = 0;  // IterationLimitReached: the cap
  double z = 0.0;              // IterationLimitReached: the last iterate
};

Result<LambertZSolution, LambertError> lambert_solve_z(const Vec3d& r1, const Vec3d& r2, std::size_t max_iterations,
                                                       double dt, double mu, double tolerance);

Result<LambertSolution, LambertError> solve_lambert(const Vec3d& r1, const Vec3d& r2, std::size_t max_iterations,
                                                    double dt, double mu, double tolerance);

}  // namespace trelline
