// Opening the files the engine reads: regular files only, read-only, and the
// size caps of the text files read whole or line by line.
//
// NOTE: a FIFO named like a kernel would block open() until some writer
// appeared, and a link to a device such as /dev/zero would feed a text reader
// without end. A file is therefore opened non-blocking (a FIFO then opens at
// once), examined with fstat() and refused unless it is a regular file; only
// then are its reads made blocking again. Symbolic links are followed, so a
// link to a regular file (a kernel kept elsewhere) reads as that file.
#pragma once

#include <cstdint>
#include <string>

#include "trelline/io_error.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Size caps, bytes. Each leaves a wide margin above the largest real file of
// its kind; past it a file is not one of that kind, and reading on would only
// cost time and memory.
//
// Text PCK (GM table): gm_de440.tpc is 12 KB and the complete generic
// orientation kernel pck00011.tpc 131 KB.
inline constexpr std::uint64_t kTextPckMaxBytes = std::uint64_t{16} << 20;
// Observatory codes (JSON, read whole and parsed into a document up to
// about forty times its size for a file of empty objects): the extended
// list of 2701 codes is 1.6 MB.
inline constexpr std::uint64_t kObservatoryCodesMaxBytes = std::uint64_t{8} << 20;
// ICGEM gravity models: EGM2008 complete to degree 2190 has 2.4 million
// coefficient rows of about 104 bytes, some 250 MB. The engine keeps degrees
// up to 10 but reads every row, so the cap admits complete models of that
// size with room to spare.
inline constexpr std::uint64_t kIcgemMaxBytes = std::uint64_t{1} << 30;
// PDS SHADR gravity models: the GRAIL lunar field to degree 900 has 406,000
// rows of about 100 bytes (tens of MB); the Mars, Venus and Mercury fields are
// smaller. 512 MiB also admits a lunar field of degree 1800 (1.6 million rows).
inline constexpr std::uint64_t kShadrMaxBytes = std::uint64_t{512} << 20;
// Any other text file read line by line: the largest cap above.
inline constexpr std::uint64_t kTextFileMaxBytes = kIcgemMaxBytes;

// A descriptor of a regular file, which the caller owns and closes, and the
// file's size when it was opened.
struct RegularFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `path` read-only (close-on-exec, blocking reads). Fails with the
// system's error of open() or fstat(), EISDIR for a directory, or, for any
// other file that is not a regular one, with "<path> is not a regular file
// (it is a FIFO)" (a character device, a block device, a socket).
Result<RegularFile, IoError> open_regular_file(const std::string& path);

// "<path> exceeds the <n> MiB size cap of its kind of file".
IoError file_too_large(const std::string& path, std::uint64_t max_bytes);

// The whole content of the regular file at `path`; refused with
// file_too_large when it holds more than `max_bytes`.
Result<std::string, IoError> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace trelline
