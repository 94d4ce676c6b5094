// The gravity-field step of a data-directory load, beside the field readers:
// the Full tier reads the Earth's ICGEM model and the PDS SHADR models of
// Mars, Venus, the Moon and Mercury; every other tier takes the built-in Earth
// J2-J4 field.
#include "trelline/dynamics/forces/gravity/coefficients.hpp"
#include "trelline/dynamics/forces/gravity/icgem.hpp"
#include "trelline/dynamics/forces/gravity/pds_sha.hpp"
#include "trelline/ephemeris_data.hpp"

namespace trelline {

// The field is keyed by the numeric Earth tag, the same key the Full tier uses, so a lookup by
// origin works the same way whichever source supplied it.
void earth_zonals_builtin(EphemerisData& store) {
  store.insert_gravity_field(static_cast<std::uint8_t>(Origin::Tag::Earth), builtin_earth_zonal_field());
}

// Stops at the first file that fails to read and returns its error with the path attached. Fields
// inserted before that stay in the store, while kernels gains entries only on success: if the Moon
// file fails, Earth, Mars and Venus are already stored but nothing has been recorded.
Result<Unit, DataLoadError> load_tier_gravity_fields(EphemerisData& store, const KernelPaths& paths,
                                                     ForceModelTier tier, std::vector<LoadedKernel>& kernels) {
  if (tier != ForceModelTier::Full) {
    earth_zonals_builtin(store);
    // The provenance constant stands in the record where the Full tier puts a file path.
    kernels.push_back({BuiltinSource{kEarthZonalsProvenance}, KernelKind::Gravity});
    return Unit{};
  }
  auto earth = IcgemFile::read(paths.earth_gravity_field.string());
  if (!earth.ok()) {
    return err(DataLoadError::icgem(std::move(earth).error()).with_file(paths.earth_gravity_field.string()));
  }
  store.insert_gravity_field(static_cast<std::uint8_t>(Origin::Tag::Earth),
                             std::make_shared<const GravityField>(std::move(earth).value()));
  // Pairs each file with the tag its field is stored under; Mars goes under its barycenter tag.
  // The pointers borrow from paths, which outlives this table.
  const std::pair<const std::filesystem::path*, Origin::Tag> sha[] = {
      {&paths.mars_gravity_field, Origin::Tag::MarsBarycenter},
      {&paths.venus_gravity_field, Origin::Tag::Venus},
      {&paths.moon_gravity_field, Origin::Tag::Moon},
      {&paths.mercury_gravity_field, Origin::Tag::Mercury},
  };
  for (const auto& [path, tag] : sha) {
    auto field = PdsShaFile::read(path->string());
    if (!field.ok()) return err(DataLoadError::pds_sha(std::move(field).error()).with_file(path->string()));
    store.insert_gravity_field(static_cast<std::uint8_t>(tag),
                               std::make_shared<const GravityField>(std::move(field).value()));
  }
  // Runs after every read has succeeded, and lists the files in load order.
  for (const std::filesystem::path* p : {&paths.earth_gravity_field, &paths.mars_gravity_field,
                                         &paths.venus_gravity_field, &paths.moon_gravity_field,
                                         &paths.mercury_gravity_field}) {
    kernels.push_back({*p, KernelKind::Gravity});
  }
  return Unit{};
}

}  // namespace trelline
