// The SHA-256 digest of a kernel file, taken once per process for as long as
// the file stays the same file.
//
// A built system names every kernel file it came from by the SHA-256 of its
// bytes (FIPS 180-4, through Nettle). A planetary kernel is ten megabytes
// and more, and hashing it costs more than opening it; a process that makes
// many contexts on the same files would pay that on each. The digest is
// therefore kept for the process, keyed by the file's identity: its device
// and inode, its size, and its modification and status-change times to the
// nanosecond. Any write to the file, a replacement by rename or a change of
// its times gives another identity, and the next digest reads the file
// again.
//
// NOTE: Nettle, not OpenSSL, computes it. Opening OpenSSL's libcrypto and
// initialising it cost 4-5 ms, a fifth of a fresh process's first context
// and built system, where Nettle is a small library linked at start-up
// (its SHA-256 uses the processor's SHA instructions as OpenSSL's does;
// 1.45 against 1.67 GB/s measured, 1 ms more for DE405's 10.9 MB).
//
// NOTE: file times come from a clock that advances in steps (a few
// milliseconds on most file systems, seconds on some), so a file rewritten in
// place within one step of being hashed, at the same size, would keep all
// its times. A digest is therefore kept only for a file whose times are at
// least kSettledSeconds older than the start of the read that took it; a
// file changed more recently is read again on every request until it has
// settled.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "trelline/errors.hpp"
#include "trelline/result.hpp"

namespace tarsel::capi {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // bytes
  std::int64_t mtime_s = 0, mtime_ns = 0;
  std::int64_t ctime_s = 0, ctime_ns = 0;

  static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Seconds a file's times must lie before the read of its digest for the
// digest to be kept.
inline constexpr std::int64_t kSettledSeconds = 2;

// Whether a file with this identity, hashed from `read_start` (CLOCK_REALTIME)
// on, can no longer have changed unseen within the step of its times.
bool settled(const FileIdentity& id, const timespec& read_start);

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
};

// The digest and size of the whole file at `path`: the kept digest when the
// file's identity is the one it was taken for, else read in 8192-byte chunks
// (an interrupted open or read is retried). Errors are Io errors with
// "cannot open kernel file for hashing <path>: <error>" or "failed while
// hashing kernel file <path>: <error>".
trelline::Result<FileDigest, trelline::EngineError> kernel_file_digest(const std::filesystem::path& path);

namespace detail {
// The same with the clock the settled rule reads given (tests).
trelline::Result<FileDigest, trelline::EngineError> kernel_file_digest(const std::filesystem::path& path,
                                                                       const timespec& now);
// How many times a file has been read for its digest in this process.
std::uint64_t kernel_files_read();
}  // namespace detail

}  // namespace tarsel::capi
