// What can go wrong between a data directory and a loaded ephemeris store:
// the errors of the file readers (DAF kernels, text PCK, gravity fields),
// of loading a file into the store, and of the data-directory services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelline/errors.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/io_error.hpp"
#include "trelline/messages.hpp"

namespace trelline {

// A text file reader's failure: I/O, a bad header, an unparsable line, or a
// reader-specific refusal. One shape serves the text PCK and both gravity
// formats; each prints with its own texts.
struct LineError {
  std::size_t line = 0;
  std::string message;
  std::string text;  // the offending line
};

class DafError {
 public:
  enum class Kind : std::uint8_t { Decode, InvalidFormat, Io, Utf8 };
  static DafError decode(std::string description) { return DafError(Kind::Decode, std::move(description)); }
  static DafError invalid_format(std::string text) { return DafError(Kind::InvalidFormat, std::move(text)); }
  static DafError io(IoError e);
  // valid_up_to bytes were valid; error_len is the length of the invalid
  // sequence, absent when the input ends inside one.
  static DafError utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len);
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string to_string() const;

 private:
  DafError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

class TpcError {
 public:
  enum class Kind : std::uint8_t { Io, InvalidHeader, Parse };
  static TpcError io(IoError e);
  static TpcError invalid_header(std::string found);
  static TpcError parse(LineError e);
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string to_string() const;

 private:
  explicit TpcError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<IoError> io_;
  std::string header_;
  LineError line_;
};

class IcgemError {
 public:
  enum class Kind : std::uint8_t { Io, InvalidHeader, Parse, MissingHeaderField, UnsupportedNormalization };
  static IcgemError io(IoError e);
  static IcgemError invalid_header(std::string text) { return IcgemError(Kind::InvalidHeader, std::move(text)); }
  static IcgemError parse(LineError e);
  static IcgemError missing_header_field(std::string f) { return IcgemError(Kind::MissingHeaderField, std::move(f)); }
  static IcgemError unsupported_normalization(std::string n) {
    return IcgemError(Kind::UnsupportedNormalization, std::move(n));
  }
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string to_string() const;

 private:
  IcgemError(Kind k, std::string t = {}) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
  LineError line_;
};

class PdsShaError {
 public:
  enum class Kind : std::uint8_t { Io, InvalidHeader, Parse, UnsupportedNormalizationState };
  static PdsShaError io(IoError e);
  static PdsShaError invalid_header(std::string text) { return PdsShaError(Kind::InvalidHeader, std::move(text)); }
  static PdsShaError parse(LineError e);
  static PdsShaError unsupported_normalization_state(std::int64_t state);
  Kind kind() const { return kind_; }
  const std::optional<IoError>& io_error() const { return io_; }
  std::string to_string() const;

 private:
  PdsShaError(Kind k, std::string t = {}) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
  LineError line_;
  std::int64_t state_ = 0;
};

// The loaded span of the three Earth-orientation kernels together; absent
// when no Earth-orientation segment is loaded.
struct EarthOrientationCoverage {
  std::optional<MjdSpan> span;

  // "loaded MJD TDB [a, b], required MJD TDB [c, d]" (three decimals).
  std::string describe_span(double required_start, double required_end) const;
  // Which kernel probably is missing: "none are loaded", "likely missing: ...",
  // or "the loaded span has an interior gap".
  std::string describe_missing(double required_start, double required_end) const;
};

// A body the force model of a tier reads that a kernel does not provide: its
// name and the SPK pair it lacks (target, centre) or the NAIF id of its GM.
struct MissingBody {
  std::string name;
  std::int32_t id = 0;      // the segment's target, or the GM's NAIF id
  std::int32_t center = 0;  // the segment's centre; unused for a GM
  bool operator==(const MissingBody&) const = default;
};

class DataLoadError {
 public:
  enum class Kind : std::uint8_t {
    Spk,
    Bpc,
    Gm,
    ObservatoryCodes,
    IcgemGravityField,
    PdsShaGravityField,
    EarthOrientationIncomplete,
    EarthOrientationKernel,
    MissingSpkSegments,
    MissingGms,
  };
  static DataLoadError spk(DafError e);
  static DataLoadError bpc(DafError e);
  static DataLoadError gm(TpcError e);
  static DataLoadError observatory_codes(ObservatoryRegistryError e);
  static DataLoadError icgem(IcgemError e);
  static DataLoadError pds_sha(PdsShaError e);
  static DataLoadError earth_orientation_incomplete(MjdSpan required, EarthOrientationCoverage loaded);
  static DataLoadError earth_orientation_kernel(EarthKernelRole role, std::optional<MjdSpan> loaded);
  // An SPK kernel without a segment, or a GM table without a GM, that the
  // tier's force model reads; `missing` lists every one, in body order.
  static DataLoadError missing_spk_segments(ForceModelTier tier, std::vector<MissingBody> missing);
  static DataLoadError missing_gms(ForceModelTier tier, std::vector<MissingBody> missing);

  // The file the failing step read; the messages name it after the reader's
  // own text so that a user knows which file of the directory to replace.
  DataLoadError&& with_file(std::string path) && {
    file_ = std::move(path);
    return std::move(*this);
  }
  const std::optional<std::string>& file() const { return file_; }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  friend class EngineError;
  explicit DataLoadError(Kind k) : kind_(k) {}
  std::string base_text() const;
  Kind kind_;
  std::optional<std::string> file_;
  std::optional<DafError> daf_;
  std::optional<TpcError> tpc_;
  std::shared_ptr<const ObservatoryRegistryError> registry_;
  std::optional<IcgemError> icgem_;
  std::optional<PdsShaError> pds_;
  MjdSpan required_;
  EarthOrientationCoverage coverage_;
  EarthKernelRole role_ = EarthKernelRole::Historical;
  std::optional<MjdSpan> loaded_;
  ForceModelTier tier_ = ForceModelTier::Basic;
  std::vector<MissingBody> missing_;
};

// A data-directory check that failed: "data directory <path> <reason>".
struct DataDirError {
  std::string path;
  std::string reason;
  std::optional<std::string> symlink_target;
  std::string to_string() const;
};

class DataManagerError {
 public:
  enum class Kind : std::uint8_t {
    MissingDataFiles,
    Http,
    Io,
    DataDir,
    DataLoad,
    UnregisteredSpaceObservatory,
    UnhostedKernel,
    Cancelled,
  };
  // `directory`, when given, is the data directory the names were looked
  // for in; the message names it.
  static DataManagerError missing_data_files(std::vector<std::string> names, std::string directory = {});
  static DataManagerError http(std::string text);
  static DataManagerError io(IoError e);
  static DataManagerError data_dir(DataDirError e);
  static DataManagerError data_load(DataLoadError e);
  static DataManagerError unregistered_space_observatory(std::string code);
  // A registered space observatory whose kernel no server hosts; the text is
  // the whole message.
  static DataManagerError unhosted_kernel(std::string message);
  static DataManagerError cancelled();

  // The data file a download or refresh failed for; the message names it
  // after its own text.
  DataManagerError&& with_file(std::string path) && {
    file_ = std::move(path);
    return std::move(*this);
  }
  const std::optional<std::string>& file() const { return file_; }

  Kind kind() const { return kind_; }
  const std::vector<std::string>& names() const { return names_; }
  // The directory of a MissingDataFiles error, or empty.
  const std::string& directory() const { return directory_; }
  const std::string& text() const { return text_; }
  const std::optional<IoError>& io_error() const { return io_; }
  const DataLoadError* data_load_error() const { return load_.get(); }
  std::string to_string() const;

 private:
  explicit DataManagerError(Kind k) : kind_(k) {}
  Kind kind_;
  std::vector<std::string> names_;
  std::string directory_;
  std::string text_;
  std::optional<IoError> io_;
  std::optional<DataDirError> dir_;
  std::shared_ptr<const DataLoadError> load_;
  std::optional<std::string> file_;
  std::string base_text() const;
};

}  // namespace trelline
