#include "morvek/od_config.hpp"

namespace morvek {

const WeightingConfig& ODConfig::weighting_or_default() const {
  static const WeightingConfig kDefault{};
  return weighting ? *weighting : kDefault;
}

}  // namespace morvek
