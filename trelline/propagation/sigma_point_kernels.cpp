// The sigma-point node placement and cloud statistics for every K, in one
// unit: the kernels are small next to the headers they need, so parsing
// those once for all K is far cheaper than once per K. K above 6 is
// compiled only with every jet width, whose nominal runs reach that many
// solved dimensions.
#include "trelline/propagation/sigma_point_kernels_impl.hpp"

TRELLINE_SIGMA_POINT_KERNELS(6)
#if QUENNIC_ALL_JET_TYPES
TRELLINE_SIGMA_POINT_KERNELS(7)
TRELLINE_SIGMA_POINT_KERNELS(8)
TRELLINE_SIGMA_POINT_KERNELS(9)
TRELLINE_SIGMA_POINT_KERNELS(10)
TRELLINE_SIGMA_POINT_KERNELS(11)
TRELLINE_SIGMA_POINT_KERNELS(12)
TRELLINE_SIGMA_POINT_KERNELS(13)
TRELLINE_SIGMA_POINT_KERNELS(14)
TRELLINE_SIGMA_POINT_KERNELS(15)
TRELLINE_SIGMA_POINT_KERNELS(16)
TRELLINE_SIGMA_POINT_KERNELS(17)
#endif
