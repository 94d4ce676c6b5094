// The first-order impact pass for every first-order jet width.
#include "trelline/events/impacts/linear_impl.hpp"

namespace trelline {

// Each explicit instantiation supplies the definition behind an extern template declaration in
// linear.hpp. The signatures must match, and both lists expand QUENNIC_JET1_TYPES, so a width
// added there reaches both.
#define TRELLINE_INSTANTIATE_COMPUTE_IP_JET1(T)                                                                \
  template LinearImpactOutput compute_ip_jet1<T::n>(                                                          \
      const LinearImpactPass<T::n>&, const PropagationConfig&, std::vector<events::DetectedCloseApproach<T>>&&, \
      std::vector<KeyholeSample>&);
QUENNIC_JET1_TYPES(TRELLINE_INSTANTIATE_COMPUTE_IP_JET1)
#undef TRELLINE_INSTANTIATE_COMPUTE_IP_JET1

}  // namespace trelline
