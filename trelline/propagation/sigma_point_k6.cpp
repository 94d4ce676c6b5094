// The sigma-point node placement and cloud statistics over K = 6.
#include "trelline/propagation/sigma_point_kernels_impl.hpp"

TRELLINE_SIGMA_POINT_KERNELS(6)
