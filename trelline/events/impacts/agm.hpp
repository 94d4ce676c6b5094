// Pieces of the adaptive Gaussian mixture: a Gaussian is replaced by n equally
// weighted components spread along one direction u, at means
// m + o_i c s u with the offsets o_i below, c = sqrt((n - 1) / sum o_i^2) and
// s^2 the variance along u, each with covariance C - ((n - 1)/n) s^2 u u^T.
// Because the offsets sum to zero and their spread restores the variance
// removed from each component, the mixture keeps the mean and covariance of
// the Gaussian it replaces.
#pragma once

#include <cstddef>
#include <vector>

namespace trelline {

// The n offsets o_i = i - (n - 1)/2, i = 0 .. n - 1, symmetric about zero
// (n = 3: -1, 0, 1; n = 2: -0.5, 0.5); empty for n = 0.
std::vector<double> split_offsets(std::size_t n);

}  // namespace trelline
