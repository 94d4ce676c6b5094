// The plain-double instances of the acceleration terms.
#include <string>

#include "trelline/integrators/system/force_terms_impl.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace force_terms_detail {

void throw_seed_column(const char* what, std::size_t column, int width) {
  throw FatalError(text::format("{} seeding column {} is at or above the jet width {}", what, column, width));
}

}  // namespace force_terms_detail

TRELLINE_INSTANTIATE_FORCE_TERMS(double)

}  // namespace trelline
