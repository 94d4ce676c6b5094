// The sigma-point node placement and cloud statistics over K = 11; compiled
// only with every jet width, whose nominal runs reach this many solved
// dimensions.
#include "trelline/propagation/sigma_point_kernels_impl.hpp"

#if QUENNIC_ALL_JET_TYPES
TRELLINE_SIGMA_POINT_KERNELS(11)
#endif
