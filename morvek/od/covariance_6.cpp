// The covariance routines of the width-6 fit.
#include "morvek/od/covariance_impl.hpp"

MORVEK_INSTANTIATE_COVARIANCE(6)

namespace morvek {

quennic::Matrix<6> symmetrize_6x6(const quennic::Matrix<6>& a) { return symmetrize_normal_matrix<6>(a); }

}  // namespace morvek
