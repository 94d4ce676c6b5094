#include "trelline/provisioning.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "trelline/fatal.hpp"
#include "trelline/file_meta.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

namespace fs = std::filesystem;
using text::format;

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The default data directory, or nothing when none can be derived.
std::optional<fs::path> default_dir() {
  try {
    return default_data_dir().data_dir;
  } catch (const FatalError&) {
    return std::nullopt;
  }
}

// Keeps the legacy location pointing at `dir`. Nothing here fails the call
// or prints anything.
void keep_legacy_link(const fs::path& given) {
  const std::optional<fs::path> link = legacy_data_link();
  if (!link) return;
  std::error_code ec;
  // A link stores its target as text: a relative data directory would make
  // the link point at itself.
  const fs::path dir = fs::absolute(given, ec);
  if (ec) return;
  fs::create_directories(link->parent_path(), ec);
  if (ec) return;
  if (*link == dir) return;
  struct stat st {};
  if (::lstat(link->c_str(), &st) != 0) {
    fs::create_directory_symlink(dir, *link, ec);
    return;
  }
  if (!S_ISLNK(st.st_mode)) return;  // a real directory or file is left alone
  const fs::path target = fs::read_symlink(*link, ec);
  if (!ec && target == dir) return;
  const fs::path a = fs::canonical(*link, ec);
  std::error_code ec2;
  const fs::path b = fs::canonical(dir, ec2);
  if (!ec && !ec2 && a == b) return;
  if (!fs::is_directory(dir, ec2)) return;
  fs::remove(*link, ec);
  fs::create_directory_symlink(dir, *link, ec);
}

}  // namespace

std::optional<fs::path> legacy_data_link() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const auto home = home_directory()) {
    base = fs::path(*home) / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "tarsel" / "data";
}

Result<KernelPaths, DataManagerError> ensure_data_files(const DataManager& manager, std::uint8_t tier,
                                                        const DownloadSettings& settings) {
  const fs::path& dir = manager.data_dir;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return err(DataManagerError::data_dir(
          DataDirError{dir.string(), "could not be created: " + IoError::from_errno(ec.value()).to_string(), {}}));
    }
  } else if (auto bad = validate_data_dir(dir)) {
    return err(DataManagerError::data_dir(std::move(*bad)));
  }

  // NOTE: the legacy location is a link to the default directory only; a
  // directory named by the caller (a test's scratch folder among them) must
  // not take it over.
  if (const auto def = default_dir(); def && *def == dir) keep_legacy_link(dir);

  const auto provision = [&](const ManifestEntry& e, bool use_glob) -> Result<Unit, DataManagerError> {
    if (!e.needed_at(tier)) return Unit{};
    const std::optional<fs::path> found = find_data_file(dir, e.name, use_glob ? e.glob : std::nullopt);
    const fs::path path = found ? *found : dir / e.name;
    const fs::path sidecar = sidecar_path(path);
    const std::string url = settings.url_of(e);
    if (!found) {
      say(format("Downloading {}...\n", e.name));
      return download_data_file(url, e.name, e.gunzip != 0, e.member, path, sidecar, std::nullopt, settings);
    }
    if (e.immutable != 0) return Unit{};
    struct stat present {};
    if (::stat(path.c_str(), &present) != 0) return Unit{};
    auto meta = FileMeta::read(sidecar);
    if (!meta.ok()) return Unit{};  // never probed: placed by hand, or its sidecar was lost
    auto changed = head_probe(url, meta.value(), settings);
    if (!changed.ok()) {
      say(format("Warning: staleness check failed for {}: {}\n", e.name, changed.error().to_string()));
      return Unit{};
    }
    if (!changed.value()) return Unit{};
    say(format("Updating {} (remote changed)...\n", e.name));
    return download_data_file(url, e.name, e.gunzip != 0, e.member, path, sidecar, meta.value().content_length,
                              settings);
  };
  for (const ManifestEntry& e : kernel_manifest()) {
    if (auto r = provision(e, true); !r.ok()) return err(std::move(r).error());
  }
  for (const ManifestEntry& e : manager.extra_entries) {
    if (auto r = provision(e, false); !r.ok()) return err(std::move(r).error());
  }
  return KernelPaths::resolve(dir);
}

}  // namespace trelline
