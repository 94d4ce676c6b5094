// Temporary twins of files being written. Every writer here writes a twin
// beside its target and renames it over the target, so that a reader sees
// the old whole file or the new one; a process killed mid-write leaves the
// target whole but its twin behind for good. The next writer of the same
// target removes such leftovers, and only those:
//
// - A twin is named after the whole name of its target, a mark no other
//   program writes, a slot number and the writer's suffix:
//
//     <target name>.tarsel-twin<slot><suffix>   (orbits.csv.tarsel-twin0.tmp)
//
//   so the twins of orbits.csv and orbits.parquet, or of de440.bsp and
//   de440.tmp, never share a name, and a user's orbits.202612180830.tmp is
//   nobody's twin.
// - The writer holds an advisory lock (flock) on its twin from the moment it
//   creates it until the twin is renamed or removed, so a twin whose writer
//   is alive, however long it pauses, is never taken for a leftover. The
//   kernel drops the lock when the writer dies.
// - Slots are taken from 0 upwards, so the twins of a target are found by
//   trying a few names, never by listing a folder that may hold a hundred
//   thousand files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "trelline/io_error.hpp"
#include "trelline/result.hpp"

namespace trelline {

// How long a twin stays untouched before it may count as abandoned, on top
// of its lock being free. The lock is what tells a live writer's twin; the
// age only covers the instant between a twin's creation and its locking.
inline constexpr std::chrono::seconds kStaleTwinAge{60};

// The mark between a target's name and the slot of its twin.
inline constexpr std::string_view kTwinMark = ".tarsel-twin";

// The name of slot `slot` of the twins of `target` with `suffix`.
std::filesystem::path twin_path(const std::filesystem::path& target, unsigned slot, std::string_view suffix);

// Keeps a twin marked as alive while it exists: owns a second descriptor of
// the twin's open file, whose lock outlives the writer's own descriptor, so
// that the writer may close that one (and see its errors) before renaming.
class TwinLock {
 public:
  TwinLock() = default;
  explicit TwinLock(int fd) : fd_(fd) {}
  TwinLock(TwinLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TwinLock& operator=(TwinLock&& o) noexcept;
  TwinLock(const TwinLock&) = delete;
  TwinLock& operator=(const TwinLock&) = delete;
  ~TwinLock() { release(); }
  // Drops the lock; call it once the twin has been renamed or removed.
  void release();

 private:
  int fd_ = -1;
};

// A twin just created: its path, the writer's write-only descriptor (the
// writer closes it) and the lock to hold until the twin is renamed or
// removed.
struct TwinFile {
  std::filesystem::path path;
  int fd = -1;
  TwinLock lock;
};

// Creates a new twin of `near` with `suffix` (de440.bsp and ".tmp" give
// de440.bsp.tarsel-twin0.tmp, or the first free slot), exclusively,
// write-only, with permissions 0666 before the umask, and locks it. On the
// way removes the leftovers of earlier writers of the same target: regular
// files of its twin names whose lock is free and which have not changed for
// kStaleTwinAge. Links, folders and every other name are left alone.
Result<TwinFile, IoError> create_unique_file(const std::filesystem::path& near, std::string_view suffix);

// Removes the twin at `path` when it is a leftover (as above); whether it did.
bool remove_stale_twin(const std::filesystem::path& path);

}  // namespace trelline
