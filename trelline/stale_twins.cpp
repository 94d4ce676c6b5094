#include "trelline/stale_twins.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace trelline {

namespace {

// Slots tried for a new twin: as many writers of one target may run at once.
constexpr unsigned kMaxSlots = 64;

// Slots always looked at for leftovers, even past a free one: a writer that
// died in slot 2 while slot 1 was being renamed leaves a gap below it.
constexpr unsigned kProbedSlots = 8;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::filesystem::path twin_path(const std::filesystem::path& target, unsigned slot, std::string_view suffix) {
  std::filesystem::path p = target;
  p += std::string(kTwinMark) + std::to_string(slot) + std::string(suffix);
  return p;
}

TwinLock& TwinLock::operator=(TwinLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void TwinLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool remove_stale_twin(const std::filesystem::path& path) {
  struct stat named {};
  // lstat: a link named like a twin is not one, and its target is not ours.
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  if (std::time(nullptr) - named.st_mtime < kStaleTwinAge.count()) return false;
  // Read-only and non-blocking: opening changes nothing, and a FIFO put
  // there in between cannot hold the sweep.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && same_file(opened, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds the twin. Another sweep may have removed it and a new
    // writer put its own twin under the name since: the name must still
    // lead to the file that is locked here.
    struct stat again {};
    if (::lstat(path.c_str(), &again) == 0 && same_file(again, opened)) removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

Result<TwinFile, IoError> create_unique_file(const std::filesystem::path& near, std::string_view suffix) {
  for (unsigned slot = 0; slot < kMaxSlots; ++slot) {
    const std::filesystem::path p = twin_path(near, slot, suffix);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    if (error == EEXIST && remove_stale_twin(p)) {
      fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      error = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
      if (error == EEXIST) continue;  // a live writer's, or not a file of ours
      return err(IoError::from_errno(error));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      // A sweep holds it this instant, so it cannot stay ours: dropped.
      ::unlink(p.c_str());
      ::close(fd);
      continue;
    }
    // On a file system without locks the twin stays unlocked and its age
    // alone guards it. The lock sits on the open file, which the duplicate
    // keeps open after the writer closes its own descriptor.
    const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd < 0) {
      const int saved = errno;
      ::unlink(p.c_str());
      ::close(fd);
      return err(IoError::from_errno(saved));
    }
    // The leftovers above this slot, up to the first free name past the
    // few always looked at.
    for (unsigned above = slot + 1; above < kMaxSlots; ++above) {
      const std::filesystem::path q = twin_path(near, above, suffix);
      struct stat st {};
      if (::lstat(q.c_str(), &st) != 0) {
        if (above >= kProbedSlots) break;
        continue;
      }
      remove_stale_twin(q);
    }
    return TwinFile{p, fd, TwinLock(lock_fd)};
  }
  return err(IoError::from_errno(EEXIST));
}

}  // namespace trelline
