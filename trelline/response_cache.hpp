// A directory of web-service responses, so that a repeated query can be
// answered without the network.
//
// Each service keeps its entries in a folder of its own, one JSON file per
// request key:
//
//   <dir>/<service name>/<key name>.json
//
// A name is the text itself when it is made only of ASCII letters, digits,
// '-', '.' and '_', is at most 100 bytes long and is none of "", "." and
// "..". Any other text is named by its first 64 sanitised bytes (every other
// character, a multi-byte one included, becomes one '_'), a '-' and 16 hex
// digits of the SHA-256 of the whole text. A plain text that happens to end
// in '-' and 16 lower-case hex digits is hashed as well, so that it cannot
// take the name of another text's file. Names thus never leave the cache
// directory, and two texts share a file only through a 64-bit hash
// collision; a hit also needs the stored key to equal the requested one.
//
// An entry file is a JSON object, two-space indented, without a trailing
// newline:
//
//   {
//     "key": "<the request key>",
//     "response": <the response; object members in ascending byte order>
//   }
//
// Reading also accepts the members in the other order, other members beside
// them, or a two-element array [key, response]. A file that does not read as
// an entry is a miss and is left as it is. Entries are written to a
// temporary twin in the same folder ("<entry>.tarsel-twin<slot>.tmp",
// stale_twins.hpp) and renamed into place, so a reader in another process
// sees either the old whole entry or the new one. Nothing
// expires; every failure to write is ignored, since the query's result does
// not depend on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelline {

class ResponseCache {
 public:
  // Creates `dir` and its missing parents (0777 before the umask) and
  // ignores any failure to do so: a cache that cannot be created only
  // misses. Reads nothing else of the directory, which may be shared with
  // other programs. Never fails.
  static ResponseCache open(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // <dir>/<service name>/<key name>.json
  std::filesystem::path entry_path(std::string_view service, std::string_view key) const;

  // The response stored for exactly this service and key, or nothing.
  std::optional<nlohmann::json> load(std::string_view service, std::string_view key) const;

  // Writes the entry, replacing any previous one, and removes the twins of
  // that entry that killed writers left (create_unique_file); failures are
  // ignored.
  void store(std::string_view service, std::string_view key, const nlohmann::json& response) const;

 private:
  explicit ResponseCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// The file-system name of a service or a key (see above).
std::string cache_name(std::string_view text);

}  // namespace trelline
