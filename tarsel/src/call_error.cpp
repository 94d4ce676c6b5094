/*
 * Turns the engine's last-error text into CallError values and adds to load failures what the file
 * system shows about the data directory. Engine text is copied into owned strings before it is
 * returned, except by last_error_pointer, whose raw pointer serves as a marker for
 * warnings_left_since. annotate_data_dir_error inspects the directory it is given, or the one from
 * default_data_dir, and builds one message that names a problem with the directory, a required
 * kernel that is absent, or just the path.
 */
#include "tarsel/call_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {
namespace {

constexpr std::string_view kDownloadPrefix = "Data download failed: ";
constexpr std::string_view kIoPrefix = "I/O error: ";

// The kernels a data directory must hold, in the order they are checked.
constexpr std::array<std::string_view, 6> kRequiredKernels = {
    "de440.bsp", "gm_de440.tpc", "sb441-n16.bsp", "obscodes_extended.json", "earth_latest_high_prec.bpc",
    "bias.dat"};

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// An empty dir yields the bare name, which is then relative to the working directory; "/a" and
// "/a/" both give "/a/name".
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

CallError CallError::from_last_error(std::int32_t code) {
  const char* text = tarsel_sys::EngineApi::ensure_loaded().tarsel_last_error();
  return CallError{text ? tarsel_sys::utf8_lossy(text) : std::string(), {}, code};
}

const char* last_error_pointer() { return tarsel_sys::EngineApi::ensure_loaded().tarsel_last_error(); }

// The pointer taken before an engine call is compared with the present one and not read through.
// An unchanged or null pointer gives an empty list; otherwise the text is split at newlines and
// the lines that start with the warning prefix are kept, prefix included.
std::vector<std::string> warnings_left_since(const char* before) {
  constexpr std::string_view kWarningPrefix = "propagation warning: ";
  std::vector<std::string> out;
  const char* now = last_error_pointer();
  if (now == nullptr || now == before) return out;
  const std::string text = tarsel_sys::utf8_lossy(now);
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(kWarningPrefix)) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string CallError::fmt() const {
  const std::string suffix = " (code " + std::to_string(code) + ")";
  return message.empty() ? "tarsel error" + suffix : message + suffix;
}

// Peels known prefixes off the front and writes one out when it differs from the one just before
// it. Two download prefixes followed by two I/O prefixes become one of each, while download, I/O,
// download stays as it is.
std::string collapse_error_prefixes(std::string_view message) {
  std::string out;
  std::string_view last;
  for (;;) {
    std::string_view prefix;
    if (message.starts_with(kDownloadPrefix)) {
      prefix = kDownloadPrefix;
    } else if (message.starts_with(kIoPrefix)) {
      prefix = kIoPrefix;
    } else {
      break;
    }
    message.remove_prefix(prefix.size());
    if (last != prefix) out.append(prefix);
    last = prefix;
  }
  out.append(message);
  return out;
}

std::vector<std::string> missing_data_files() {
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  TarselStringList list{};
  if (api.tarsel_missing_data_files(&list) != 0 || list.items == nullptr || list.count == 0) return {};
  std::vector<std::string> files;
  files.reserve(list.count);
  for (std::size_t i = 0; i < list.count; ++i) {
    files.push_back(list.items[i] ? tarsel_sys::utf8_lossy(list.items[i]) : std::string());
  }
  api.tarsel_missing_data_files_free(&list);
  return files;
}

CallResult<std::string> default_data_dir() {
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  char* dir = api.tarsel_default_data_dir();
  if (dir == nullptr) return Err{CallError::from_last_error(-1)};
  std::string text(dir);
  api.tarsel_string_free(dir);
  // A repaired path would name a different directory, so bad bytes are an error here and are not
  // replaced.
  if (!tarsel_sys::is_valid_utf8(text)) return Err{CallError::local("default data dir is not valid UTF-8")};
  return text;
}

// The code becomes -2 for a download failure or an absent kernel and otherwise stays as passed in;
// missing_files is left alone.
CallError annotate_data_dir_error(CallError error, const std::optional<std::string>& data_dir) {
  const std::string message = error.message;
  const bool download_failed = message.starts_with(kDownloadPrefix);
  if (download_failed) error.code = -2;
  std::string dir;
  if (data_dir) {
    dir = *data_dir;
  } else {
    auto fallback = default_data_dir();
    if (!fallback) return error;
    dir = std::move(fallback.value());
  }
  // The repaired text is for messages; the system calls below use the raw bytes of dir.
  const std::string shown = tarsel_sys::utf8_lossy(dir);

  // What is wrong with the directory itself, if anything, and where a link
  // in its place points.
  std::optional<std::string> problem;
  std::optional<std::string> link_target;
  struct stat st;
  // c_str() would end at the NUL, and the calls below would inspect a shorter, different path.
  if (dir.find('\0') != std::string::npos) {
    problem = "could not be inspected: file name contained an unexpected NUL byte";
  } else if (::lstat(dir.c_str(), &st) != 0) {
    // A directory that does not exist is no problem in this sense: it falls through to the kernel
    // check, which reports the first kernel as absent.
    if (errno != ENOENT) problem = "could not be inspected: " + os_error(errno);
  } else {
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      // readlink writes no terminating NUL, so its return value is the length. If it fails, the
      // message leaves out the link.
      const ssize_t n = ::readlink(dir.c_str(), target.data(), target.size());
      if (n >= 0) link_target = tarsel_sys::utf8_lossy(std::string_view(target.data(), static_cast<std::size_t>(n)));
    }
    // Unlike lstat, stat follows the link, so a dangling link fails here with ENOENT.
    if (::stat(dir.c_str(), &st) != 0) {
      problem = "does not resolve to a directory: " + os_error(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      problem = "exists but is not a directory";
    }
  }

  if (problem) {
    const std::string description =
        link_target ? "the tarsel data directory '" + shown + "' is a symbolic link to '" + *link_target +
                          "' that " + *problem
                    : "the tarsel data directory '" + shown + "' " + *problem;
    error.message = message + " \xE2\x80\x94 " + description +
                    ". Repoint or remove that path, or set TARSEL_DATA_DIR to a directory that already "
                    "contains the kernels.";
    return error;
  }

  std::optional<std::string_view> absent;
  for (std::string_view kernel : kRequiredKernels) {
    if (::stat(join(dir, kernel).c_str(), &st) != 0) {
      absent = kernel;
      error.code = -2;
      break;
    }
  }
  // After a failed download the advice to run the download again is left out, even if a kernel is
  // absent.
  if (download_failed || !absent) {
    error.message = message + " (data directory: '" + shown + "')";
  } else {
    error.message = message + " \xE2\x80\x94 tarsel data directory '" + shown +
                    "' may be incompletely provisioned (required kernel '" + std::string(*absent) +
                    "' is absent). Run `tarsel::download_data(None)` to provision it, or set "
                    "TARSEL_DATA_DIR to a directory that already contains the kernels.";
  }
  return error;
}

}  // namespace tarsel
