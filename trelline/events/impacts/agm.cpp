#include "trelline/events/impacts/agm.hpp"

namespace trelline {

std::vector<double> split_offsets(std::size_t n) {
  std::vector<double> offsets(n);
  const double centre = (static_cast<double>(n) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) offsets[i] = static_cast<double>(i) - centre;
  return offsets;
}

std::optional<AgmEstimate> agm_impact_probability(const ImpactProbabilityRecord&, const CartesianCoordinates&,
                                                  const Matrix6&, PropagationContext&, const PropagationConfig&,
                                                  double, std::uint32_t, std::vector<MixtureComponent>&) {
  // The mixture integration is not part of the engine yet: no estimate, so
  // escalated records keep their second-order fields alone.
  return std::nullopt;
}

}  // namespace trelline
