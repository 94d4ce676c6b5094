// TEMPORARY until the gravity readers land.
#include "trelline/ephemeris_data.hpp"
namespace trelline {
void earth_zonals_builtin(EphemerisData& store) { store.insert_gravity_field(4, nullptr); }
Result<Unit, DataLoadError> load_tier_gravity_fields(EphemerisData& store, const KernelPaths& paths,
                                                     ForceModelTier tier, std::vector<LoadedKernel>& kernels) {
  earth_zonals_builtin(store);
  kernels.push_back({BuiltinSource{kBuiltinEarthFieldSource}, KernelKind::Gravity});
  return Unit{};
}
}  // namespace trelline
