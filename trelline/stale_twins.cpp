#include "trelline/stale_twins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <system_error>

namespace trelline {

namespace {

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_hex_twin_name(std::string_view name, std::string_view prefix, std::size_t hex_digits,
                      std::string_view suffix) {
  if (name.size() != prefix.size() + hex_digits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + hex_digits; ++i) {
    if (!lower_hex_digit(name[i])) return false;
  }
  return true;
}

void sweep_stale_twins(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& is_twin) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    if (!is_twin(name)) continue;
    // lstat: a link named like a twin is not one, and its target is not ours.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleTwinAge.count()) continue;
    ::unlink(p.c_str());
  }
}

}  // namespace trelline
