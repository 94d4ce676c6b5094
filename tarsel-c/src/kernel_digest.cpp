#include "kernel_digest.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {
namespace TARSEL_UNITY_ID {

using trelline::EngineError;
using trelline::IoError;
using trelline::text::format;

// NOTE: 64 KiB reads are the fastest measured for a kernel already in the
// page cache (8 KiB: a quarter more system time; 1 MiB: the chunk no longer
// stays in the core's cache between the read and the digest).
constexpr std::size_t kHashChunkBytes = std::size_t{64} << 10;

// A file descriptor closed on every path out.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

EngineError hashing_failed(const std::string& shown, const std::string& why) {
  return EngineError::io(IoError::other(format("failed while hashing kernel file {}: {}", shown, why)));
}

struct KeptDigest {
  FileIdentity identity;
  FileDigest digest;
};

// The digests of the process, by device and inode: one entry per file, the
// latest version's.
struct DigestStore {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, KeptDigest> kept;
};

DigestStore& store() {
  // Never destroyed: a context may be freed from a static destructor.
  static DigestStore* s = new DigestStore;
  return *s;
}

std::atomic<std::uint64_t> g_files_read{0};

bool before(std::int64_t s, std::int64_t ns, const timespec& limit) {
  return s < limit.tv_sec || (s == limit.tv_sec && ns < limit.tv_nsec);
}

// SHA-256 and size of the whole file behind `fd`, read from its start.
trelline::Result<FileDigest, EngineError> read_digest(int fd, const std::string& shown) {
  g_files_read.fetch_add(1, std::memory_order_relaxed);
  // Read ahead generously: the whole file is wanted, in order.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<unsigned char[]> chunk(new unsigned char[kHashChunkBytes]);
  sha256_ctx digest;
  ::sha256_init(&digest);
  std::uint64_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.get(), kHashChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return trelline::err(hashing_failed(shown, IoError::from_errno(errno).to_string()));
    }
    if (n == 0) break;
    ::sha256_update(&digest, static_cast<std::size_t>(n), chunk.get());
    bytes += static_cast<std::uint64_t>(n);
  }
  unsigned char md[SHA256_DIGEST_SIZE];
  ::sha256_digest(&digest, sizeof md, md);
  static constexpr char kHex[] = "0123456789abcdef";
  FileDigest out;
  out.sha256.reserve(2 * sizeof md);
  for (const unsigned char byte : md) {
    out.sha256 += kHex[byte >> 4];
    out.sha256 += kHex[byte & 0x0F];
  }
  out.bytes = bytes;
  return out;
}

}  // namespace TARSEL_UNITY_ID
}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_s = st.st_mtim.tv_sec;
  id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec;
  id.ctime_ns = st.st_ctim.tv_nsec;
  return id;
}

bool settled(const FileIdentity& id, const timespec& read_start) {
  const timespec limit{read_start.tv_sec - kSettledSeconds, read_start.tv_nsec};
  return TARSEL_UNITY_ID::before(id.mtime_s, id.mtime_ns, limit) &&
         TARSEL_UNITY_ID::before(id.ctime_s, id.ctime_ns, limit);
}

namespace detail {

trelline::Result<FileDigest, trelline::EngineError> kernel_file_digest(const std::filesystem::path& path,
                                                                       const timespec& now) {
  using namespace TARSEL_UNITY_ID;
  const std::string shown = path.string();
  FileDescriptor file;
  do {
    file.fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) {
    return trelline::err(EngineError::io(IoError::other(
        format("cannot open kernel file for hashing {}: {}", shown, IoError::from_errno(errno).to_string()))));
  }
  // The identity of what was opened, not of what the path names by now.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return trelline::err(hashing_failed(shown, IoError::from_errno(errno).to_string()));
  const FileIdentity identity = FileIdentity::of(st);
  const auto key = std::make_pair(identity.device, identity.inode);
  DigestStore& s = store();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.kept.find(key);
    if (it != s.kept.end() && it->second.identity == identity) return it->second.digest;
  }
  auto digest = read_digest(file.fd, shown);
  if (!digest.ok()) return digest;
  // Kept only when the file did not change while it was read and has
  // settled; otherwise the next request reads it again.
  struct stat after {};
  if (::fstat(file.fd, &after) == 0 && FileIdentity::of(after) == identity &&
      digest.value().bytes == identity.size && settled(identity, now)) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.kept.insert_or_assign(key, KeptDigest{identity, digest.value()});
  }
  return digest;
}

std::uint64_t kernel_files_read() { return TARSEL_UNITY_ID::g_files_read.load(std::memory_order_relaxed); }

}  // namespace detail

trelline::Result<FileDigest, trelline::EngineError> kernel_file_digest(const std::filesystem::path& path) {
  // The clock is read before the file: a change made during the read is
  // younger than it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return detail::kernel_file_digest(path, now);
}

}  // namespace tarsel::capi
