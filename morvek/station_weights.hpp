// The weighting configuration of a determination and the two preset station
// tables that fill it: the built-in VFCC2017 table of per-station astrometric
// uncertainties, and the NEODyS station-weight file found on disk.
//
// A configuration is an ordered list of layers. An ObservatoryRule gives the
// uncertainty of one station's observations (optionally only inside an epoch
// window) and scales their weight; a NightlyDeweighting layer lowers the
// weight of crowded nights. compute_weights (morvek/weighting.hpp) applies
// them in list order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trelline/io_error.hpp"
#include "trelline/result.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {

// One station's astrometric uncertainties, arcseconds, valid between two
// inclusive epochs (an absent bound is open), and the factor by which the
// weight matrix of each of its observations is multiplied (1.0: unchanged).
struct ObservatoryRule {
  std::string obs_code;  // compared byte for byte with the observation's station
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  std::optional<trelline::Epoch> start_epoch;
  std::optional<trelline::Epoch> end_epoch;
  double scale = 1.0;
};

// Observations of one station less than `max_gap_days` apart (days) form a
// night; a night of more than four shares the weight of four.
struct NightlyDeweighting {
  double max_gap_days = 0.0;
};

using WeightingLayer = std::variant<ObservatoryRule, NightlyDeweighting>;

// How reported uncertainties meet the rule and default ones: taken as
// reported, or raised to them where they are smaller.
enum class SigmaPolicy : std::uint8_t { DefaultOnly = 0, Floor = 1 };

// Where the station rules of a configuration came from.
struct WeightingPreset {
  enum class Kind : std::uint8_t { None = 0, Vfcc2017 = 1, Neodys = 2 };
  Kind kind = Kind::None;
  std::string neodys_path;  // the station-weight file read; empty unless Neodys

  static WeightingPreset none() { return {}; }
  static WeightingPreset vfcc2017() { return {Kind::Vfcc2017, {}}; }
  static WeightingPreset neodys(std::string path) { return {Kind::Neodys, std::move(path)}; }
  bool operator==(const WeightingPreset&) const = default;
};

// The default record is the one used when a determination names no weighting:
// no layers, no preset, 1 arcsecond for every observation without reported
// uncertainties, and reported uncertainties taken as they are.
struct WeightingConfig {
  std::vector<WeightingLayer> layers;
  WeightingPreset preset;
  double default_sigma_arcsec = 1.0;  // both coordinates, when no rule matches
  SigmaPolicy sigma_policy = SigmaPolicy::DefaultOnly;
};

// The VFCC2017 station table: 31 rules, each with one uncertainty for both
// coordinates, no epoch window and scale 1, in the table's order; default
// 1 arcsecond, Floor policy.
WeightingConfig vfcc2017_station_rules();

// The failure to read a station-weight file.
class StationWeightError {
 public:
  enum class Kind : std::uint8_t { Io, Parse, NoRules, NotFound };

  static StationWeightError io(std::string path, trelline::IoError error);
  // `line`: the offending line without its line end, untrimmed; `message`
  // begins with the file's path.
  static StationWeightError parse(std::string line, std::string message, std::uint64_t line_number);
  static StationWeightError no_rules();
  static StationWeightError not_found(std::vector<std::string> tried);

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  const std::optional<trelline::IoError>& io_error() const noexcept { return io_; }
  const std::string& line() const noexcept { return line_; }
  const std::string& message() const noexcept { return message_; }
  std::uint64_t line_number() const noexcept { return line_number_; }
  const std::vector<std::string>& tried() const noexcept { return tried_; }

  // "I/O error reading {path}: {error}", "parse error at line {n} ("line"):
  // {message}", "weight file contains no station rules" or "no NEODyS weight
  // file found; tried: a, b, c".
  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit StationWeightError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string path_;
  std::optional<trelline::IoError> io_;
  std::string line_;
  std::string message_;
  std::uint64_t line_number_ = 0;
  std::vector<std::string> tried_;
};

// The NEODyS station weights. The file is the first existing entry of:
// $MORVEK_NEODYS_WEIGHTS, $NEODYS_WEIGHTS (each when set and UTF-8),
// "../data/station_weight.tab", "data/station_weight.tab" and
// "../../data/station_weight.tab" (relative to the working directory). Each
// rule line holds a station code, the RA and Dec uncertainties in arcseconds
// and, from five fields on, the first and last MJD (TDB) of validity; lines
// that are blank or start with '!', '#' or '%' are skipped. Values are taken
// as written. The configuration holds the rules in file order, the NEODYS
// preset with the path read, default 1 arcsecond and the Floor policy.
trelline::Result<WeightingConfig, StationWeightError> load_neodys_station_weights();

}  // namespace morvek
