#include "trelline/data_errors.hpp"

#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

using text::format;

namespace {
std::string utf8_description(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  return text::Utf8Error{valid_up_to, error_len}.to_string();
}
}  // namespace

// --- reader errors ---------------------------------------------------------------

DafError DafError::io(IoError e) {
  DafError d(Kind::Io, {});
  d.io_ = std::move(e);
  return d;
}

DafError DafError::utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  return DafError(Kind::Utf8, utf8_description(valid_up_to, error_len));
}

std::string DafError::to_string() const {
  switch (kind_) {
    case Kind::Decode: return format("Decode Error: {}", text_);
    case Kind::InvalidFormat: return format("Invalid Format: {}", text_);
    case Kind::Io: return format("IO Error: {}", io_->to_string());
    case Kind::Utf8: return format("UTF-8 Error: {}", text_);
  }
  return "?";
}

TpcError TpcError::io(IoError e) {
  TpcError t(Kind::Io);
  t.io_ = std::move(e);
  return t;
}
TpcError TpcError::invalid_header(std::string found) {
  TpcError t(Kind::InvalidHeader);
  t.header_ = std::move(found);
  return t;
}
TpcError TpcError::parse(LineError e) {
  TpcError t(Kind::Parse);
  t.line_ = std::move(e);
  return t;
}

std::string TpcError::to_string() const {
  switch (kind_) {
    case Kind::Io: return format("TPC I/O error: {}", io_->to_string());
    case Kind::InvalidHeader: return format("TPC invalid header: expected KPL/PCK, got {}", text::quoted(header_));
    case Kind::Parse: return format("TPC parse error at line {}: {}\n  line: {}", line_.line, line_.message, line_.text);
  }
  return "?";
}

IcgemError IcgemError::io(IoError e) {
  IcgemError g(Kind::Io);
  g.io_ = std::move(e);
  return g;
}
IcgemError IcgemError::parse(LineError e) {
  IcgemError g(Kind::Parse);
  g.line_ = std::move(e);
  return g;
}

std::string IcgemError::to_string() const {
  switch (kind_) {
    case Kind::Io: return format("I/O error: {}", io_->to_string());
    case Kind::InvalidHeader: return format("Invalid header: {}", text_);
    case Kind::Parse: return format("Parse error at line {}: {}\n  {}", line_.line, line_.message, line_.text);
    case Kind::MissingHeaderField: return format("Missing required header field: {}", text_);
    case Kind::UnsupportedNormalization:
      return format("Unsupported normalization: {} (only \"fully_normalized\" is supported)", text::quoted(text_));
  }
  return "?";
}

PdsShaError PdsShaError::io(IoError e) {
  PdsShaError p(Kind::Io);
  p.io_ = std::move(e);
  return p;
}
PdsShaError PdsShaError::parse(LineError e) {
  PdsShaError p(Kind::Parse);
  p.line_ = std::move(e);
  return p;
}
PdsShaError PdsShaError::unsupported_normalization_state(std::int64_t state) {
  PdsShaError p(Kind::UnsupportedNormalizationState);
  p.state_ = state;
  return p;
}

std::string PdsShaError::to_string() const {
  switch (kind_) {
    case Kind::Io: return format("I/O error: {}", io_->to_string());
    case Kind::InvalidHeader: return format("Invalid header: {}", text_);
    case Kind::Parse: return format("Parse error at line {}: {}\n  {}", line_.line, line_.message, line_.text);
    case Kind::UnsupportedNormalizationState:
      return format("Unsupported normalization state: {} (only 1 = fully normalized is supported)", state_);
  }
  return "?";
}

// --- Earth-orientation coverage ------------------------------------------------------

std::string EarthOrientationCoverage::describe_span(double required_start, double required_end) const {
  const std::string loaded = span ? format("loaded MJD TDB [{:.3}, {:.3}]", span->start, span->end)
                                  : std::string("no Earth-orientation segments loaded");
  return format("{}, required MJD TDB [{:.3}, {:.3}]", loaded, required_start, required_end);
}

std::string EarthOrientationCoverage::describe_missing(double required_start, double required_end) const {
  if (!span) return "none are loaded";
  std::string list;
  if (span->start > required_start) list = "historical (earth_620120_*.bpc)";
  if (required_end > span->end) {
    if (!list.empty()) list += " and ";
    list += "long-term predict (earth_*_predict.bpc)";
  }
  if (list.empty()) return "the loaded span has an interior gap";
  return format("likely missing: {}", list);
}

// --- DataLoadError -------------------------------------------------------------------

DataLoadError DataLoadError::spk(DafError e) {
  DataLoadError d(Kind::Spk);
  d.daf_ = std::move(e);
  return d;
}
DataLoadError DataLoadError::bpc(DafError e) {
  DataLoadError d(Kind::Bpc);
  d.daf_ = std::move(e);
  return d;
}
DataLoadError DataLoadError::gm(TpcError e) {
  DataLoadError d(Kind::Gm);
  d.tpc_ = std::move(e);
  return d;
}
DataLoadError DataLoadError::observatory_codes(ObservatoryRegistryError e) {
  DataLoadError d(Kind::ObservatoryCodes);
  d.registry_ = std::make_shared<const ObservatoryRegistryError>(std::move(e));
  return d;
}
DataLoadError DataLoadError::icgem(IcgemError e) {
  DataLoadError d(Kind::IcgemGravityField);
  d.icgem_ = std::move(e);
  return d;
}
DataLoadError DataLoadError::pds_sha(PdsShaError e) {
  DataLoadError d(Kind::PdsShaGravityField);
  d.pds_ = std::move(e);
  return d;
}
DataLoadError DataLoadError::earth_orientation_incomplete(MjdSpan required, EarthOrientationCoverage loaded) {
  DataLoadError d(Kind::EarthOrientationIncomplete);
  d.required_ = required;
  d.coverage_ = loaded;
  return d;
}
DataLoadError DataLoadError::earth_orientation_kernel(EarthKernelRole role, std::optional<MjdSpan> loaded) {
  DataLoadError d(Kind::EarthOrientationKernel);
  d.role_ = role;
  d.loaded_ = loaded;
  return d;
}

DataLoadError DataLoadError::missing_spk_segments(ForceModelTier tier, std::vector<MissingBody> missing) {
  DataLoadError d(Kind::MissingSpkSegments);
  d.tier_ = tier;
  d.missing_ = std::move(missing);
  return d;
}
DataLoadError DataLoadError::missing_gms(ForceModelTier tier, std::vector<MissingBody> missing) {
  DataLoadError d(Kind::MissingGms);
  d.tier_ = tier;
  d.missing_ = std::move(missing);
  return d;
}

std::string DataLoadError::to_string() const {
  if (file_) return format("{} (file: {})", base_text(), *file_);
  return base_text();
}

std::string DataLoadError::base_text() const {
  switch (kind_) {
    case Kind::Spk: return format("failed to load SPK: {}", daf_->to_string());
    case Kind::Bpc: return format("failed to load BPC: {}", daf_->to_string());
    case Kind::Gm: return format("failed to load GM: {}", tpc_->to_string());
    case Kind::ObservatoryCodes: return format("failed to load observatory codes: {}", registry_->debug_string());
    case Kind::IcgemGravityField: return format("failed to load ICGEM gravity field: {}", icgem_->to_string());
    case Kind::PdsShaGravityField: return format("failed to load PDS SHA gravity field: {}", pds_->to_string());
    case Kind::EarthOrientationIncomplete:
      return format(
          "Earth-orientation (BPC) coverage is incomplete: {}. The engine requires all three Earth kernels — "
          "historical (earth_620120_*.bpc), high-precision (earth_latest_high_prec.bpc), and long-term predict "
          "(earth_*_predict.bpc); {}",
          coverage_.describe_span(required_.start, required_.end),
          coverage_.describe_missing(required_.start, required_.end));
    case Kind::EarthOrientationKernel: {
      const std::string loaded = loaded_ ? format("loaded MJD TDB [{:.3}, {:.3}]", loaded_->start, loaded_->end)
                                         : std::string("no Earth-orientation segments in that file");
      return format(
          "Earth-orientation kernel for the {} role [{}] is insufficient: {}; it {}. The engine requires all three "
          "Earth kernels — assemble the handle via EphemerisData::load_with_earth_kernels (or "
          "KernelPaths::load_ephemeris_for_tier)",
          earth_kernel_role_name(role_), earth_kernel_role_label(role_), loaded, earth_kernel_requirement(role_));
    }
    case Kind::MissingSpkSegments:
    case Kind::MissingGms: {
      const bool spk = kind_ == Kind::MissingSpkSegments;
      std::string list;
      for (const MissingBody& b : missing_) {
        if (!list.empty()) list += ", ";
        list += spk ? format("'{}' (target={}, center={})", b.name, b.id, b.center)
                    : format("'{}' (BODY{}_GM)", b.name, b.id);
      }
      return format("the {} kernel has no {} {}, which the {} force-model tier needs", spk ? "SPK" : "GM",
                    spk ? "segment for" : "GM for", list, force_model_tier_name(tier_));
    }
  }
  return "?";
}

// --- data-directory services ------------------------------------------------------------

std::string DataDirError::to_string() const {
  if (symlink_target) return format("data directory {} is a symbolic link to {} and {}", path, *symlink_target, reason);
  return format("data directory {} {}", path, reason);
}

DataManagerError DataManagerError::missing_data_files(std::vector<std::string> names, std::string directory) {
  DataManagerError e(Kind::MissingDataFiles);
  e.names_ = std::move(names);
  e.directory_ = std::move(directory);
  return e;
}
DataManagerError DataManagerError::http(std::string text) {
  DataManagerError e(Kind::Http);
  e.text_ = std::move(text);
  return e;
}
DataManagerError DataManagerError::io(IoError err) {
  DataManagerError e(Kind::Io);
  e.io_ = std::move(err);
  return e;
}
DataManagerError DataManagerError::data_dir(DataDirError d) {
  DataManagerError e(Kind::DataDir);
  e.dir_ = std::move(d);
  return e;
}
DataManagerError DataManagerError::data_load(DataLoadError d) {
  DataManagerError e(Kind::DataLoad);
  e.load_ = std::make_shared<const DataLoadError>(std::move(d));
  return e;
}
DataManagerError DataManagerError::unregistered_space_observatory(std::string code) {
  DataManagerError e(Kind::UnregisteredSpaceObservatory);
  e.text_ = std::move(code);
  return e;
}
DataManagerError DataManagerError::unhosted_kernel(std::string message) {
  DataManagerError e(Kind::UnhostedKernel);
  e.text_ = std::move(message);
  return e;
}
DataManagerError DataManagerError::cancelled() { return DataManagerError(Kind::Cancelled); }

std::string DataManagerError::to_string() const {
  if (file_) return format("{} (file: {})", base_text(), *file_);
  return base_text();
}

std::string DataManagerError::base_text() const {
  switch (kind_) {
    case Kind::MissingDataFiles: {
      std::string joined;
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i) joined += ", ";
        joined += names_[i];
      }
      if (directory_.empty()) return format("missing data files: {}", joined);
      return format("missing data files: {} (directory: {})", joined, directory_);
    }
    case Kind::Http: return format("HTTP error: {}", text_);
    case Kind::Io: return format("I/O error: {}", io_->to_string());
    case Kind::DataDir: return dir_->to_string();
    case Kind::DataLoad: return format("failed to load ephemeris data: {}", load_->to_string());
    case Kind::UnregisteredSpaceObservatory:
      return format("MPC code {} is not a registered space-based observatory", text_);
    case Kind::UnhostedKernel: return text_;
    case Kind::Cancelled: return "download cancelled";
  }
  return "?";
}

}  // namespace trelline
