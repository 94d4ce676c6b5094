// Fetching data files over HTTPS: where the download servers are, the
// staleness probe of one file, and the download of one file into the data
// directory.
//
// Every request gets a fresh client: HTTPS only, also on each redirect (at
// most 10 in a row), certificates always verified, a final status of 400 or
// more a failure, and time-outs on every request. A download goes to a
// temporary file of its own (exclusive create, a name ending in ".tmp");
// only a whole body that matches its Content-Length and any digest the
// server sent, decompressed or extracted as the entry says and passing its
// reader's header check, replaces the data file. Its sidecar is written the
// same way and renamed into place, so processes that fill one directory at
// the same time leave only whole files. On any failure the temporary files
// are removed and the old file and sidecar stay.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/data_manager.hpp"
#include "trelline/file_meta.hpp"
#include "trelline/io_error.hpp"
#include "trelline/result.hpp"
#include "trelline/stale_twins.hpp"  // create_unique_file, which the downloads use

namespace trelline {

inline constexpr std::size_t kDataServiceCount = 6;

// The servers and limits of provisioning. The defaults are the public
// servers; tests point every host at a loopback server and trust its
// certificate through `extra_ca_file`.
struct DownloadSettings {
  // "https://host[:port]" of each service, indexed by DataService; a manifest
  // entry's path is appended.
  std::array<std::string, kDataServiceCount> hosts;
  // The ICGEM identifier of the Earth model, appended to its path.
  std::string icgem_model;
  // A PEM file of certificates trusted in addition to the system's roots.
  std::optional<std::filesystem::path> extra_ca_file;
  // Staleness probe (HEAD): connecting, and the whole request.
  std::chrono::milliseconds head_connect{5000};
  std::chrono::milliseconds head_total{10000};
  // Download (GET): connecting; the longest time without a byte of the body;
  // the whole request before the allowance for the body's size is added.
  std::chrono::milliseconds get_connect{15000};
  std::chrono::seconds get_stall{30};
  std::chrono::milliseconds get_total_base{30000};

  // "https://host[:port]" of the web services the queries ask.
  std::string horizons_host;
  std::string sbdb_host;
  std::string sb_radar_host;
  std::string mpc_host;
  // Query requests: connecting, the longest time without a byte, the whole
  // exchange (the state-vector request keeps a shorter limit of its own),
  // and the largest body read into memory.
  std::chrono::milliseconds query_connect{15000};
  std::chrono::seconds query_stall{60};
  std::chrono::milliseconds query_total{120000};
  std::chrono::milliseconds vectors_total{30000};
  std::size_t query_body_limit = std::size_t{64} << 20;

  static DownloadSettings public_servers();

  // The URL a manifest entry is fetched from.
  std::string url_of(const ManifestEntry& entry) const;
};

// The whole-request limit of a download: the base plus six hours when no
// previous size is known, else plus the larger of 120 s and
// 2 * previous size / 8192 s (an allowance of 4096 bytes per second).
std::chrono::milliseconds get_total_timeout(const DownloadSettings& settings,
                                            std::optional<std::uint64_t> previous_content_length);

// Whether the remote file differs from what its sidecar recorded: a
// Content-Length other than the recorded one, or a Last-Modified text other
// than the recorded one. A response or a sidecar without both never counts
// as changed. A failed request is an Http error "HEAD <url>: <reason>".
Result<bool, DataManagerError> head_probe(const std::string& url, const FileMeta& meta,
                                          const DownloadSettings& settings);

// Fetches `url` into `path` and writes its sidecar at `sidecar`: the body as
// sent, gunzipped when `gunzip` is set, or, with a `member`, that regular
// file of the gzip-compressed tar archive. `name` serves only for the size
// line on standard error; `previous_content_length` sizes the time-out.
// Every error names `path`.
Result<Unit, DataManagerError> download_data_file(const std::string& url, const std::string& name, bool gunzip,
                                                  const std::optional<std::string>& member,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& sidecar,
                                                  std::optional<std::uint64_t> previous_content_length,
                                                  const DownloadSettings& settings);

// One web-service request: a GET of `base` + `path` with the query pairs in
// order, and, when `json_body` is set, that text sent as the body with the
// content type "application/json" (some services read a body even on a GET).
struct QueryRequest {
  std::string base;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;
  std::chrono::milliseconds total{120000};
};

// Every byte but ASCII letters, digits and !()*-._~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// key=value pairs, each side percent-encoded, joined by "&".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// Sends the request with the rules of every request here (HTTPS only,
// verified certificates, at most 10 redirects) and the settings' connect and
// stall limits, and returns the whole body. Failures carry the client's text:
// "http status: <code>" for a status of 400 or more, a body past the
// settings' limit or shorter than its Content-Length, a time-out, a refused
// redirect.
Result<std::string, std::string> fetch_query_body(const QueryRequest& request, const DownloadSettings& settings);

// A file written through an 8192-byte buffer. The descriptor is owned and
// closed on destruction.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(int fd) : fd_(fd) {}
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;
  ~BufferedFileWriter();

  Result<Unit, IoError> write(const unsigned char* bytes, std::size_t n);
  // Writes what is buffered, then closes the descriptor.
  Result<Unit, IoError> finish();

 private:
  Result<Unit, IoError> flush();
  int fd_;
  std::array<unsigned char, 8192> buffer_{};
  std::size_t used_ = 0;
};

// A source of bytes: fills up to `n` bytes and returns how many, 0 at the end.
using ByteSource = std::function<Result<std::size_t, IoError>(unsigned char* bytes, std::size_t n)>;

// Copies `read` into `out` through one 1048576-byte buffer until the source
// ends; the first read or write failure ends the copy.
Result<Unit, IoError> copy_stream(const ByteSource& read, BufferedFileWriter& out);

}  // namespace trelline
