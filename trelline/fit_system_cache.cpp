// The one-entry cache of the force model that a context hands to its fits.
#include <memory>
#include <mutex>
#include <utility>

#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace trelline {

std::shared_ptr<const BuiltSystem> Context::cached_fit_system(ForceModelTier tier, Frame frame,
                                                              double divisor) const {
  FitSystemCache& cache = *fit_cache_;
  std::lock_guard<std::mutex> lock(cache.mutex);
  const std::uint64_t now = ephemeris_.generation_value();
  const std::shared_ptr<const BuiltSystem>& held = cache.entry;
  // Identity, not content: a store rebuilt with equal kernels is another
  // store, and the generation cell is what tells a built system it is stale.
  if (held && cache.generation == now && held->built_from(ephemeris_) && held->tier() == tier &&
      held->frame() == frame && held->encounter_timescale_divisor() == divisor) {
    return held;
  }
  auto built = BuiltSystem::from_context(*this, tier, frame);
  if (!built.ok()) return nullptr;
  BuiltSystem system = std::move(built).value();
  system.set_encounter_timescale_divisor(divisor);
  // Replacing the entry drops only the cache's share; fits still holding
  // the old system keep it alive until they finish.
  cache.entry = std::make_shared<const BuiltSystem>(std::move(system));
  cache.generation = now;
  return cache.entry;
}

}  // namespace trelline
