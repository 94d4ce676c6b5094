/*
 * Finds the data directory, checks whether its path is usable, and works out which data files it
 * holds or lacks. default_data_dir gives a DataManager, whose directory and extra entries
 * missing_data_files compares with the fixed table from kernel_manifest. That check and
 * KernelPaths::resolve both look dated files up through find_data_file, so they agree on which
 * file counts. Nothing here downloads or creates anything. validate_data_dir is not called by the
 * other functions, so a caller who wants its diagnosis must ask for it.
 */
#include "trelline/data_manager.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/io_error.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

// An unset or empty HOME falls back to the password database entry of the real user id.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so a fixed size stands in for it.
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves found null, so both must
  // be tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    // pw_dir points into buf, so the text must be copied before buf is destroyed on return.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// The first usable source wins: TARSEL_DATA_DIR as it stands, then XDG_DATA_HOME, then the home
// directory, the last two with "tarsel/data" below them. A value that check_utf8 objects to is
// passed over without an error.
DataManager default_data_dir() {
  if (const char* dir = std::getenv("TARSEL_DATA_DIR"); dir != nullptr && !text::check_utf8(dir)) {
    return DataManager{std::filesystem::path(dir), {}};
  }
  // A relative or empty value is ignored, because it would make the location depend on the working
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return DataManager{std::filesystem::path(xdg) / "tarsel" / "data", {}};
  }
  if (const auto home = home_directory()) {
    return DataManager{std::filesystem::path(*home) / ".local/share" / "tarsel" / "data", {}};
  }
  throw FatalError("platform data directory unavailable; set TARSEL_DATA_DIR");
}

// Returns nothing when there is no objection, which includes a path that does not exist yet. lstat
// has to come first: it succeeds on a dangling link, so such a link goes on to the failing stat
// and is reported instead of passing as absent.
std::optional<DataDirError> validate_data_dir(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st {};
  if (::lstat(shown.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return DataDirError{shown, "could not be inspected: " + IoError::from_errno(errno).to_string(), std::nullopt};
  }
  std::optional<std::string> target;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(shown.c_str(), buf.data(), buf.size());
    // readlink writes no terminating zero, so the string is built from the returned length.
    if (n >= 0) target = std::string(buf.data(), static_cast<std::size_t>(n));
  }
  // This overwrites st with what the link leads to, so the directory test below judges the target
  // and not the link.
  if (::stat(shown.c_str(), &st) != 0) {
    return DataDirError{shown, "does not resolve to a usable directory: " + IoError::from_errno(errno).to_string(),
                        target};
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return DataDirError{shown, target ? "points at something that is not a directory" : "exists but is not a directory",
                      target};
}

namespace {

ManifestEntry entry(const char* name, const char* glob, DataService service, const char* path, std::uint8_t tier,
                    std::uint8_t gunzip, std::uint8_t immutable) {
  ManifestEntry e;
  if (glob != nullptr) e.glob = glob;
  e.name = name;
  e.service = service;
  e.path = path;
  e.tier = tier;
  e.gunzip = gunzip;
  e.immutable = immutable;
  return e;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap round for a suffix
  // longer than s.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const std::vector<ManifestEntry>& kernel_manifest() {
  using S = DataService;
  // Built once, on the first call, so the returned reference stays valid. A glob lets another
  // dated release stand in for the listed name. KernelPaths::resolve repeats these names and
  // globs, so both places must change together.
  static const std::vector<ManifestEntry> table = {
      entry("de440.bsp", nullptr, S::NaifGenericKernels, "/pub/naif/generic_kernels/spk/planets/de440.bsp", 255, 0, 1),
      entry("gm_de440.tpc", nullptr, S::NaifGenericKernels, "/pub/naif/generic_kernels/pck/gm_de440.tpc", 255, 0, 1),
      entry("earth_latest_high_prec.bpc", nullptr, S::NaifGenericKernels,
            "/pub/naif/generic_kernels/pck/earth_latest_high_prec.bpc", 255, 0, 0),
      entry("earth_620120_260806.bpc", "earth_620120_*.bpc", S::NaifGenericKernels,
            "/pub/naif/generic_kernels/pck/earth_620120_260806.bpc", 255, 0, 1),
      entry("earth_2026_260806_2126_predict.bpc", "earth_*_*_*_predict.bpc", S::NaifGenericKernels,
            "/pub/naif/generic_kernels/pck/earth_2026_260806_2126_predict.bpc", 255, 0, 1),
      entry("moon_pa_de440_200625.bpc", "moon_pa_de440_*.bpc", S::NaifGenericKernels,
            "/pub/naif/generic_kernels/pck/moon_pa_de440_200625.bpc", 255, 0, 1),
      entry("EGM2008.gfc", nullptr, S::IcgemGravityModels, "/getmodel/gfc/", 3, 0, 1),
      entry("sb441-n16.bsp", nullptr, S::JplSsdFiles, "/ftp/eph/small_bodies/asteroids_de441/sb441-n16.bsp", 255, 0,
            1),
      entry("obscodes_extended.json", nullptr, S::MpcFiles, "/Extended_Files/obscodes_extended.json.gz", 255, 1, 0),
      entry("jgmro_120f_sha.tab", nullptr, S::PdsGeosciences,
            "/mro/mro-m-rss-5-sdp-v1/mrors_1xxx/data/shadr/jgmro_120f_sha.tab", 3, 0, 1),
      entry("shgj180u.a01", nullptr, S::PdsGeosciences, "/mgn/mgn-v-rss-5-gravity-l2-v1/mg_5201/gravity/shgj180u.a01",
            3, 0, 1),
      entry("jggrx_0900d_sha.tab", nullptr, S::PdsGeosciences,
            "/grail/grail-l-lgrs-5-rdr-v1/grail_1001/shadr/jggrx_0900d_sha.tab", 3, 0, 1),
      entry("ggmes_100v08_sha.tab", nullptr, S::PlanetaryGeodesy, "/data/PGDA_HgM008/ggmes_100v08_sha.tab", 3, 0, 1),
  };
  return table;
}

ManifestEntry debias_table_manifest_entry_value() {
  ManifestEntry e = entry("bias.dat", nullptr, DataService::JplSsdFiles, "/ftp/ssd/debias/debias_2018.tgz", 255, 0, 1);
  e.member = "bias.dat";
  return e;
}

// Each call appends an entry without looking for an earlier one, so a second call would make a
// missing bias.dat be listed twice.
void debias_table_manifest_entry(DataManager& manager) {
  manager.extra_entries.push_back(debias_table_manifest_entry_value());
}

// Only '*' is special. The first and last pieces are tied to the ends of the name, and the middle
// ones are taken at their leftmost place, which leaves the most room for the rest. With
// "earth_*_*_*_predict.bpc" and "earth_2026_260806_2126_predict.bpc", the two middle underscores
// are found at 10 and 17, before the limit of 22.
bool glob_matches(std::string_view name, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return name == pattern;
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view first = pattern.substr(0, star);
  const std::string_view last = pattern.substr(last_star + 1);
  // Keeps the two ends from sharing characters: "aba" must not match "ab*ba", since 2 + 2 is more
  // than 3.
  if (first.size() + last.size() > name.size()) return false;
  if (name.compare(0, first.size(), first) != 0 || !ends_with(name, last)) return false;
  // Middle pieces in order, between the first and last pieces.
  std::size_t pos = first.size();
  const std::size_t limit = name.size() - last.size();
  std::size_t p = star + 1;
  while (p <= last_star) {
    const std::size_t next = pattern.find('*', p);
    // The search finds a star each time, because p is not beyond last_star here.
    const std::string_view piece = pattern.substr(p, next - p);
    if (!piece.empty()) {
      // Cutting the name at limit keeps a middle piece from using up characters of the last one.
      const std::size_t at = name.substr(0, limit).find(piece, pos);
      if (at == std::string_view::npos) return false;
      pos = at + piece.size();
    }
    p = next + 1;
  }
  return true;
}

// An unreadable directory gives the same empty result as one without a match.
std::optional<std::filesystem::path> newest_glob_match(const std::filesystem::path& dir, const std::string& pattern) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  struct timespec best_time {};
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (text::check_utf8(name)) continue;
    if (!glob_matches(name, pattern)) continue;
    if (ends_with(name, ".meta.json") || ends_with(name, ".tmp")) continue;
    struct stat st {};
    struct timespec t {};
    // If lstat fails, t stays zero, so the name can still win when nothing newer matches.
    if (::lstat((dir / std::string(name)).c_str(), &st) == 0) t = st.st_mtim;
    // The comparison is strict down to the nanosecond, so on a tie the name that readdir returned
    // first stays.
    if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec > best_time.tv_nsec)) {
      best = std::string(name);
      best_time = t;
    }
  }
  ::closedir(d);
  if (!best) return std::nullopt;
  return dir / *best;
}

std::optional<std::filesystem::path> find_data_file(const std::filesystem::path& dir, const std::string& name,
                                                    const std::optional<std::string>& glob) {
  // A glob match goes before the listed name, so a newer dated file wins even when the listed one
  // is present.
  if (glob) {
    if (auto m = newest_glob_match(dir, *glob)) return m;
  }
  const std::filesystem::path p = dir / name;
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  if (::stat(p.c_str(), &st) == 0) return p;
  return std::nullopt;
}

std::vector<std::string> missing_data_files(const DataManager& manager, std::uint8_t tier) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : kernel_manifest()) {
    if (!e.needed_at(tier)) continue;
    if (!find_data_file(manager.data_dir, e.name, e.glob)) out.push_back(e.name);
  }
  for (const ManifestEntry& e : manager.extra_entries) {
    if (!e.needed_at(tier)) continue;
    // Extra entries are looked up by their exact name; a glob set on one has no effect here.
    if (!find_data_file(manager.data_dir, e.name, std::nullopt)) out.push_back(e.name);
  }
  return out;
}

// Fills every path whether or not the file exists. A dated file that is not found gets its listed
// name, so absence shows up only when the path is used.
KernelPaths KernelPaths::resolve(const std::filesystem::path& dir) {
  const auto found = [&](const char* name, const char* glob) {
    const auto p = find_data_file(dir, name, std::string(glob));
    return p ? *p : dir / name;
  };
  KernelPaths k;
  k.planetary_spk = dir / "de440.bsp";
  k.gm_pck = dir / "gm_de440.tpc";
  k.earth_high_prec_bpc = dir / "earth_latest_high_prec.bpc";
  k.earth_historical_bpc = found("earth_620120_260806.bpc", "earth_620120_*.bpc");
  k.earth_predict_bpc = found("earth_2026_260806_2126_predict.bpc", "earth_*_*_*_predict.bpc");
  k.moon_orientation_bpc = found("moon_pa_de440_200625.bpc", "moon_pa_de440_*.bpc");
  k.earth_gravity_field = dir / "EGM2008.gfc";
  k.asteroid_perturbers_spk = dir / "sb441-n16.bsp";
  k.jwst_spk = dir / "jwst_rec.bsp";
  // kernel_manifest has no row for the jwst, gaia and hst files, so missing_data_files reports
  // them only if they are among the extra entries.
  const auto gaia = newest_glob_match(dir, "gaia_flp_*.bsp");
  k.gaia_spk = gaia ? *gaia : dir / "gaia_flp_20131219_21250328_v01.bsp";
  k.hst_spk = dir / "hst_edited.bsp";
  k.observatory_codes = dir / "obscodes_extended.json";
  k.mars_gravity_field = dir / "jgmro_120f_sha.tab";
  k.venus_gravity_field = dir / "shgj180u.a01";
  k.moon_gravity_field = dir / "jggrx_0900d_sha.tab";
  k.mercury_gravity_field = dir / "ggmes_100v08_sha.tab";
  return k;
}

}  // namespace trelline
