// The covariance routines of the fit at every solved width, in one unit:
// they are small next to the headers they need, so parsing those once for
// all widths is far cheaper than once per width.
#include "morvek/od/covariance_impl.hpp"

MORVEK_INSTANTIATE_COVARIANCE(6)
MORVEK_INSTANTIATE_COVARIANCE(7)
MORVEK_INSTANTIATE_COVARIANCE(9)
MORVEK_INSTANTIATE_COVARIANCE(10)
MORVEK_INSTANTIATE_COVARIANCE(11)
MORVEK_INSTANTIATE_COVARIANCE(12)
MORVEK_INSTANTIATE_COVARIANCE(13)
MORVEK_INSTANTIATE_COVARIANCE(14)
MORVEK_INSTANTIATE_COVARIANCE(15)
MORVEK_INSTANTIATE_COVARIANCE(16)
MORVEK_INSTANTIATE_COVARIANCE(17)

namespace morvek {

quennic::Matrix<6> symmetrize_6x6(const quennic::Matrix<6>& a) { return symmetrize_normal_matrix<6>(a); }

}  // namespace morvek
