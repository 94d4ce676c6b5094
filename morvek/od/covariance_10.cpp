// The covariance routines of the width-10 fit.
#include "morvek/od/covariance_impl.hpp"

MORVEK_INSTANTIATE_COVARIANCE(10)
