// The first-order row operations for every first-order jet width.
#include "trelline/propagation/first_order_rows_impl.hpp"

namespace trelline {

// T is a jet type and T::n its width. The three signatures have to agree with the extern template
// declarations in first_order_rows.hpp, so a change to one of them must be made in both places.
#define TRELLINE_INSTANTIATE_FIRST_ORDER_ROWS(T)                                                                  \
  template FirstOrderRow<T::n> first_order_rows<T::n>(const CartesianCoordinatesT<T>&,                           \
                                                      const quennic::Matrix<T::n>&) noexcept;                    \
  template void fill_capture_jacobi_sigma<T::n>(bool, const Matrix6&, std::span<const events::DetectedEvent<T>>, \
                                                EventList&, const events::BodyQueries&);                          \
  template void fill_capture_jacobi_sigma<T::n>(bool, const Matrix6&, std::span<const events::DetectedEvent<T>>, \
                                                EventList&, PropagationContext&);
// Expands the macro for each type in the list that the header's declarations also use, which keeps
// declared and defined widths the same.
QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_FIRST_ORDER_ROWS)
#undef TRELLINE_INSTANTIATE_FIRST_ORDER_ROWS

}  // namespace trelline
