// What every fuzz target shares: the input bytes as a file the readers open
// like any other, and a sink that keeps the optimiser from dropping a read
// whose result is otherwise unused.
//
// NOTE: the file is an anonymous in-memory file (memfd). Readers that take a
// descriptor get it directly; readers that take a path open it again through
// /proc/self/fd. Nothing touches the disk, and parallel fuzzing processes
// cannot collide on a name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarsel::fuzz {

class InputFile {
 public:
  InputFile(const std::uint8_t* data, std::size_t size) {
    fd_ = ::memfd_create("tarsel-fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) harness_failure("memfd_create");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        harness_failure("write");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A path that opens the same bytes; valid while the descriptor is held.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  // Hands the descriptor to a reader that takes it over (and closes it).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  // The harness itself cannot go on (no memory file); that is no finding of
  // the reader, but there is nothing to fuzz either.
  [[noreturn]] static void harness_failure(const char* what) {
    std::perror(what);
    std::abort();
  }
  int fd_ = -1;
};

// Folds a value into a volatile sink.
inline void consume(double v) {
  static volatile double sink = 0.0;
  sink = sink + v;
}
inline void consume(std::string_view text) { consume(static_cast<double>(text.size())); }

}  // namespace tarsel::fuzz
