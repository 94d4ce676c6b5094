// Star-catalogue debiasing: optical astrometry inherits the systematic
// position errors of the star catalogue it was reduced against. The table
// (the EFCC2020 scheme) gives, per HEALPix tile of the sky and per
// catalogue, the bias of that catalogue there and its drift; subtracting it
// before a fit removes the catalogue's zonal errors from the residuals.
//
// The table file is UTF-8 text, one tile a line in nested-index order:
//   ! NSIDE= 64            the resolution, NSIDE = 2^depth
//   ! a b c d e f ...      the one-byte catalogue codes, one column each
//   ra dec pm_ra pm_dec    four numbers per column on each data line
// Lines beginning "!" otherwise are comments; blank lines and lines starting
// with NUL are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "trelline/io_error.hpp"
#include "trelline/result.hpp"

namespace morvek {

// Which of the two tables: "bias.dat" or the finer "bias_hires.dat".
enum class DebiasResolution : std::uint8_t { STANDARD = 0, HIRES = 1 };

// The file name of a resolution's table in the data directory.
std::string_view debias_file_name(DebiasResolution resolution) noexcept;

// The failure of reading a table, or of finding the data directory it lives
// in. The printed forms are fixed; the file and line are kept beside them for
// a caller that reports where.
class DebiasError {
 public:
  enum class Kind : std::uint8_t { InvalidContent, Io, DataDirectory };
  static DebiasError invalid_content(std::string message, std::filesystem::path file, std::size_t line);
  static DebiasError io(trelline::IoError error, std::filesystem::path file);
  // The data directory cannot be determined at all; `message` is the data
  // directory service's own text.
  static DebiasError data_directory(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The invalid-content message ("bad float: 1.0x"), the I/O error's text or
  // the data directory message.
  const std::string& message() const noexcept { return message_; }
  const std::optional<trelline::IoError>& io_error() const noexcept { return io_; }
  // The table file; empty for a data directory failure.
  const std::filesystem::path& file() const noexcept { return file_; }
  // The line (from 1) of an invalid-content failure found at a line; 0 for
  // one found at the end of the file and for the other kinds.
  std::size_t line() const noexcept { return line_; }
  // "invalid debiasing table: {}", "debiasing I/O error: {}" or the data
  // directory message as it is.
  std::string to_string() const;

  bool operator==(const DebiasError&) const = default;

 private:
  DebiasError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::optional<trelline::IoError> io_;
  std::filesystem::path file_;
  std::size_t line_ = 0;
};

// "invalid NSIDE": the message of a "! NSIDE=" value that is not an NSIDE
// of a HEALPix depth 0 to 29.
std::string invalid_nside_message();

// One catalogue's bias in one tile. The right-ascension bias is a bias in
// RA cos(Dec), an angle on the sky.
struct DebiasEntry {
  float ra_bias = 0.0f;   // arcseconds
  float dec_bias = 0.0f;  // arcseconds
  float pm_ra = 0.0f;     // drift of ra_bias, milliarcseconds per Julian year from J2000
  float pm_dec = 0.0f;    // drift of dec_bias, milliarcseconds per Julian year from J2000
  bool operator==(const DebiasEntry&) const = default;
};

// A debiasing table as read from its file; immutable once read.
class DebiasingTable {
 public:
  // Reads the table file at `file`.
  static trelline::Result<DebiasingTable, DebiasError> load(const std::filesystem::path& file);
  // Reads the resolution's table file (debias_file_name) inside `directory`.
  static trelline::Result<DebiasingTable, DebiasError> load(const std::filesystem::path& directory,
                                                            DebiasResolution resolution);

  // The catalogue codes, one byte each, in column order.
  const std::string& codes() const noexcept { return codes_; }
  // Tile-major: the entry of tile p and column c is at p * codes().size() + c.
  std::span<const DebiasEntry> entries() const noexcept { return entries_; }
  std::uint32_t nside() const noexcept { return nside_; }
  // log2(NSIDE), 0 to 29.
  int depth() const noexcept { return depth_; }
  std::size_t tile_count() const noexcept { return entries_.size() / codes_.size(); }
  // The column of the first code equal to `code`, or -1.
  int column_of(char code) const noexcept { return column_by_code_[static_cast<unsigned char>(code)]; }
  // The entry of a tile and column; nullptr for a tile the file did not
  // supply.
  const DebiasEntry* entry(std::uint64_t tile, int column) const noexcept;

 private:
  DebiasingTable() { column_by_code_.fill(-1); }
  std::string codes_;
  std::vector<DebiasEntry> entries_;
  std::uint32_t nside_ = 0;
  int depth_ = 0;
  std::array<int, 256> column_by_code_{};
};

// The once-only holder of a shared table: the first successful read is kept
// and handed to every later caller; a failure is returned and not kept, so
// the next call tries again (the file may have been provisioned meanwhile).
// Concurrent callers wait for a read in progress.
class DebiasingTableSlot {
 public:
  using Result = trelline::Result<std::shared_ptr<const DebiasingTable>, DebiasError>;
  // The kept table, else the table read from the file `locate` names.
  // `locate` is called only when there is no table yet.
  Result get(const std::function<trelline::Result<std::filesystem::path, DebiasError>()>& locate);

 private:
  std::mutex mutex_;
  std::shared_ptr<const DebiasingTable> table_;
};

// The resolution's table file in the default data directory
// (trelline::default_data_dir), or the data directory failure.
trelline::Result<std::filesystem::path, DebiasError> default_debiasing_table_file(DebiasResolution resolution);

// The process-wide table of a resolution, one slot each, read from the
// default data directory at the first successful call and shared read-only
// by every thread afterwards.
DebiasingTableSlot::Result load_debiasing_table(DebiasResolution resolution = DebiasResolution::STANDARD);

// The table of a resolution read from the resolution's file in `dir`, the
// data directory a context was made from: one slot per directory and
// resolution, kept for the process like the default directory's.
DebiasingTableSlot::Result load_debiasing_table(const std::filesystem::path& dir, DebiasResolution resolution);

// Subtracts the catalogue bias from each optical observation that the table
// covers, in place, and records it in the observation's catalogue_bias. An
// observation is left unchanged when it is radar, names no catalogue or one
// without a code letter, the table has no column for that letter, its
// direction has no tile (declination outside [-pi/2, pi/2] or not finite,
// right ascension not finite) or a tile beyond the table, or the bias at its
// epoch is zero or not finite. Each call subtracts again: run it once per
// prepared list. Allocates nothing.
void apply_star_catalogue_debiasing(const DebiasingTable& table, std::span<FitObservation> observations);

}  // namespace morvek
