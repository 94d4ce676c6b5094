// The data directory: where every kernel, gravity field, observatory list
// and debiasing table the engine reads lives, how the default one is chosen,
// and the check that a directory is usable before anything is read from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "trelline/data_errors.hpp"

namespace trelline {

// Where a data file is fetched from; each service's host is configuration.
enum class DataService : std::uint8_t {
  NaifGenericKernels,
  IcgemGravityModels,
  JplSsdFiles,
  MpcFiles,
  PdsGeosciences,
  PlanetaryGeodesy,
};

// One downloadable data file.
struct ManifestEntry {
  std::optional<std::string> member;  // file to extract from a .tgz download
  std::optional<std::string> glob;    // any match satisfies the entry ('*' = any run)
  std::string name;                   // the file name in the data directory
  DataService service = DataService::NaifGenericKernels;
  std::string path;  // on the service; the ICGEM path ends in the model identifier (configuration)
  std::uint8_t tier = 255;  // lowest force-model tier that needs it; 255 = every tier
  std::uint8_t gunzip = 0;
  std::uint8_t immutable = 1;

  bool needed_at(std::uint8_t requested_tier) const { return tier == 255 || tier <= requested_tier; }
};

// The thirteen files the engine knows at build time, in provisioning order.
const std::vector<ManifestEntry>& kernel_manifest();

// The astrometric debiasing table, appended to a manager's extra entries.
ManifestEntry debias_table_manifest_entry_value();

// The record every data-directory operation takes: the directory and the
// entries looked for after the built-in manifest.
struct DataManager {
  std::filesystem::path data_dir;
  std::vector<ManifestEntry> extra_entries;
};

// HOME when set and not empty, else the password database's entry of the
// current user.
std::optional<std::string> home_directory();

// TARSEL_DATA_DIR verbatim when it is UTF-8; else $XDG_DATA_HOME/tarsel/data
// when that is an absolute path; else <home>/.local/share/tarsel/data, home
// being HOME or the password database's entry. Touches no file. With no home
// at all it throws FatalError "platform data directory unavailable; set
// TARSEL_DATA_DIR".
DataManager default_data_dir();

// Nothing when the path is usable as a data directory: it does not exist
// (it can still be created), or it is a directory or a symbolic link to one.
// Inspects only; creates, removes and changes nothing.
std::optional<DataDirError> validate_data_dir(const std::filesystem::path& path);

// Appends the debiasing-table entry to the manager's extra entries.
void debias_table_manifest_entry(DataManager& manager);

// The newest file in `dir` whose name matches `pattern` (modification time
// of the entry itself; the first listed wins a tie), never a ".meta.json"
// sidecar or a ".tmp" partial download.
std::optional<std::filesystem::path> newest_glob_match(const std::filesystem::path& dir, const std::string& pattern);

// The newest match of `glob` when there is one, else dir/name when anything
// exists there.
std::optional<std::filesystem::path> find_data_file(const std::filesystem::path& dir, const std::string& name,
                                                    const std::optional<std::string>& glob);

// Whether a file name matches a pattern in which '*' stands for any run of
// characters.
bool glob_matches(std::string_view name, std::string_view pattern);

// The required files the directory lacks at a tier: the built-in entries in
// table order, then the manager's extra entries.
std::vector<std::string> missing_data_files(const DataManager& manager, std::uint8_t tier);

// The sixteen paths the ephemeris store loads from; never fails (absent
// files keep their default names).
struct KernelPaths {
  std::filesystem::path planetary_spk, gm_pck, earth_high_prec_bpc, earth_historical_bpc, earth_predict_bpc,
      moon_orientation_bpc, earth_gravity_field, asteroid_perturbers_spk, jwst_spk, gaia_spk, hst_spk,
      observatory_codes, mars_gravity_field, venus_gravity_field, moon_gravity_field, mercury_gravity_field;

  static KernelPaths resolve(const std::filesystem::path& dir);
};

}  // namespace trelline
