#include "trelline/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "trelline/text/format.hpp"

namespace trelline {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

// Closes a descriptor on a failure path and returns that failure.
IoError close_with(int fd, IoError e) {
  ::close(fd);
  return e;
}

}  // namespace

Result<RegularFile, IoError> open_regular_file(const std::string& path) {
  // O_NOCTTY: a terminal device is refused below, but must not become the
  // process's controlling terminal on the way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(close_with(fd, IoError::from_errno(errno)));
  // A directory keeps the system's own error, as reading it would give.
  if (S_ISDIR(st.st_mode)) return err(close_with(fd, IoError::from_errno(EISDIR)));
  if (!S_ISREG(st.st_mode)) {
    return err(close_with(fd, IoError::other(text::format("{} is not a regular file (it is {})", path,
                                                          kind_of(st.st_mode)))));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return err(close_with(fd, IoError::from_errno(errno)));
  }
  return RegularFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

IoError file_too_large(const std::string& path, std::uint64_t max_bytes) {
  return IoError::other(
      text::format("{} exceeds the {} MiB size cap for a file of its kind", path, max_bytes >> 20));
}

Result<std::string, IoError> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return err(std::move(opened).error());
  const int fd = opened->fd;
  if (opened->size > max_bytes) return err(close_with(fd, file_too_large(path, max_bytes)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened->size));
  // NOTE: the size fstat() reported is only a hint: a file can grow while it
  // is read, and some file systems report 0. The bytes read are counted
  // against the cap as well.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(close_with(fd, IoError::from_errno(errno)));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return err(close_with(fd, file_too_large(path, max_bytes)));
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace trelline
