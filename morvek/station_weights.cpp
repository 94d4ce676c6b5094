#include "morvek/station_weights.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "trelline/regular_file.hpp"
#include "trelline/text/fields.hpp"
#include "trelline/text/line_views.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {

namespace {

// A station-weight table lists a few hundred stations in some tens of KB;
// 16 MiB leaves a wide margin and keeps a mistaken path (a catalogue, a
// kernel) from being read whole into memory.
constexpr std::uint64_t kStationWeightMaxBytes = std::uint64_t{16} << 20;

struct VfccRow {
  const char* code;
  double sigma_arcsec;
};

// Per-station astrometric uncertainties (arcseconds, both coordinates) of the
// VFCC2017 weighting scheme, in its published order.
constexpr std::array<VfccRow, 31> kVfcc2017 = {{
    {"F51", 0.2}, {"F52", 0.2}, {"703", 1.0}, {"G96", 0.5}, {"V06", 0.4}, {"I52", 0.3},  {"291", 0.6}, {"691", 0.6},
    {"T05", 0.5}, {"T08", 0.5}, {"W68", 0.5}, {"M22", 0.5}, {"W85", 0.5}, {"W86", 0.5},  {"W87", 0.5}, {"I41", 0.4},
    {"568", 0.3}, {"H01", 0.3}, {"G37", 0.8}, {"Z84", 0.3}, {"J04", 0.3}, {"W84", 0.25}, {"I11", 0.3}, {"704", 0.7},
    {"G45", 0.5}, {"C51", 1.0}, {"W74", 1.0}, {"F65", 1.0}, {"T12", 0.8}, {"Z23", 1.0},  {"095", 1.0},
}};

// The value of an environment variable when it is set and UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (trelline::text::check_utf8(value)) return std::nullopt;
  return value;
}

// Whether the file system reports metadata for `path`, following symbolic
// links: any entry, a directory included, counts.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A number of the table: what parse_decimal reads, except the parenthesised
// payload form "nan(...)" its underlying conversion also takes.
std::optional<double> table_number(std::string_view field) {
  if (field.find('(') != std::string_view::npos) return std::nullopt;
  return trelline::text::parse_decimal(field);
}

bool is_comment(std::string_view trimmed) {
  const char c = trimmed.front();
  return c == '!' || c == '#' || c == '%';
}

}  // namespace

WeightingConfig vfcc2017_station_rules() {
  WeightingConfig config;
  config.layers.reserve(kVfcc2017.size());
  for (const VfccRow& row : kVfcc2017) {
    ObservatoryRule rule;
    rule.obs_code = row.code;
    rule.sigma_ra_arcsec = row.sigma_arcsec;
    rule.sigma_dec_arcsec = row.sigma_arcsec;
    config.layers.emplace_back(std::move(rule));
  }
  config.preset = WeightingPreset::vfcc2017();
  config.default_sigma_arcsec = 1.0;
  config.sigma_policy = SigmaPolicy::Floor;
  return config;
}

// --- StationWeightError -----------------------------------------------------------

StationWeightError StationWeightError::io(std::string path, trelline::IoError error) {
  StationWeightError e(Kind::Io);
  e.path_ = std::move(path);
  e.io_ = std::move(error);
  return e;
}

StationWeightError StationWeightError::parse(std::string line, std::string message, std::uint64_t line_number) {
  StationWeightError e(Kind::Parse);
  e.line_ = std::move(line);
  e.message_ = std::move(message);
  e.line_number_ = line_number;
  return e;
}

StationWeightError StationWeightError::no_rules() { return StationWeightError(Kind::NoRules); }

StationWeightError StationWeightError::not_found(std::vector<std::string> tried) {
  StationWeightError e(Kind::NotFound);
  e.tried_ = std::move(tried);
  return e;
}

std::string StationWeightError::to_string() const {
  namespace text = trelline::text;
  switch (kind_) {
    case Kind::Io: return text::format("I/O error reading {}: {}", path_, io_->to_string());
    case Kind::Parse:
      return text::format("parse error at line {} ({}): {}", line_number_, text::quoted(line_), message_);
    case Kind::NoRules: return "weight file contains no station rules";
    case Kind::NotFound: {
      std::string out = "no NEODyS weight file found; tried: ";
      for (std::size_t i = 0; i < tried_.size(); ++i) {
        if (i) out += ", ";
        out += tried_[i];
      }
      return out;
    }
  }
  return {};
}

std::string StationWeightError::debug_string() const {
  namespace text = trelline::text;
  switch (kind_) {
    case Kind::Io: return text::DebugStruct("Io").field("path", path_).raw("source", io_->debug_string()).finish();
    case Kind::Parse:
      return text::DebugStruct("Parse")
          .field("line", line_)
          .field("message", message_)
          .field("line_number", line_number_)
          .finish();
    case Kind::NoRules: return "NoRules";
    case Kind::NotFound: {
      std::string list = "[";
      for (std::size_t i = 0; i < tried_.size(); ++i) {
        if (i) list += ", ";
        list += text::quote(tried_[i]);
      }
      list += "]";
      return text::DebugStruct("NotFound").raw("tried", list).finish();
    }
  }
  return {};
}

// --- the station-weight file --------------------------------------------------------

trelline::Result<WeightingConfig, StationWeightError> load_neodys_station_weights() {
  using trelline::err;
  namespace text = trelline::text;

  // NOTE: the relative candidates are resolved against the working directory,
  // where the engine's tools are run from their build or source trees.
  std::vector<std::string> candidates;
  for (const char* name : {"MORVEK_NEODYS_WEIGHTS", "NEODYS_WEIGHTS"}) {
    if (auto v = utf8_env(name)) candidates.push_back(std::move(*v));
  }
  for (const char* rel : {"../data/station_weight.tab", "data/station_weight.tab", "../../data/station_weight.tab"}) {
    candidates.emplace_back(rel);
  }
  const std::string* chosen = nullptr;
  for (const std::string& c : candidates) {
    if (entry_exists(c)) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return err(StationWeightError::not_found(std::move(candidates)));
  const std::string path = *chosen;

  auto read = trelline::read_regular_file(path, kStationWeightMaxBytes);
  if (!read.ok()) return err(StationWeightError::io(path, std::move(read.error())));
  const std::string& content = read.value();
  if (text::check_utf8(content)) {
    return err(StationWeightError::io(path, trelline::IoError::other("stream did not contain valid UTF-8")));
  }

  WeightingConfig config;
  std::vector<std::string_view> fields;
  std::uint64_t line_number = 0;
  std::optional<StationWeightError> error;
  text::for_each_line(content, [&](std::string_view line) {
    ++line_number;
    const std::string_view trimmed = text::trim_white_space(line);
    if (trimmed.empty() || is_comment(trimmed)) return true;
    const auto fail = [&](std::string what) {
      error = StationWeightError::parse(std::string(line), path + ": " + what, line_number);
      return false;
    };
    text::split_fields(trimmed, fields);
    if (fields.size() < 3) return fail(text::format("expected ≥3 fields, got {}", fields.size()));

    ObservatoryRule rule;
    rule.obs_code = std::string(fields[0]);
    const auto sigma_ra = table_number(fields[1]);
    if (!sigma_ra) return fail("σ_RA: invalid float literal");
    const auto sigma_dec = table_number(fields[2]);
    if (!sigma_dec) return fail("σ_Dec: invalid float literal");
    rule.sigma_ra_arcsec = *sigma_ra;
    rule.sigma_dec_arcsec = *sigma_dec;
    // A fourth field alone opens no window: both bounds or neither.
    if (fields.size() >= 5) {
      const auto start = table_number(fields[3]);
      if (!start) return fail("start_mjd: invalid float literal");
      const auto end = table_number(fields[4]);
      if (!end) return fail("end_mjd: invalid float literal");
      rule.start_epoch = trelline::Epoch::from_mjd_tdb(*start);
      rule.end_epoch = trelline::Epoch::from_mjd_tdb(*end);
    }
    config.layers.emplace_back(std::move(rule));
    return true;
  });
  if (error) return err(std::move(*error));
  if (config.layers.empty()) return err(StationWeightError::no_rules());

  config.preset = WeightingPreset::neodys(path);
  config.default_sigma_arcsec = 1.0;
  config.sigma_policy = SigmaPolicy::Floor;
  return config;
}

}  // namespace morvek
