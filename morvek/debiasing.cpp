#include "morvek/debiasing.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>
#include <variant>

#include "morvek/healpix.hpp"
#include "morvek/observations/observation.hpp"
#include "trelline/data_manager.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/fields.hpp"
#include "trelline/text/lines.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {

namespace {

using trelline::err;

// One arcsecond in radians (pi / 648000).
constexpr double kArcsecond = 4.84813681109536e-6;
// 89.99 degrees: nearer the pole a right-ascension shift is ill defined (the
// 1 / cos(Dec) factor explodes) and is not applied.
constexpr double kPoleDeclination = 1.570621793869697;

// A single-precision number: one optional sign, digits with an optional
// decimal point and exponent, or inf, infinity and nan in any letter case.
// Read straight to float (not through double, which could round twice); a
// value beyond the float range is +-inf and one below it +-0, as the usual
// decimal conversion gives.
std::optional<float> parse_float(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '+' || *first == '-')) return std::nullopt;
  }
  if (first == last) return std::nullopt;
  float v = 0.0f;
  const auto r = std::from_chars(first, last, v);
  if (r.ptr != last) return std::nullopt;
  if (r.ec == std::errc()) return v;
  if (r.ec == std::errc::result_out_of_range) return std::strtof(std::string(text).c_str(), nullptr);
  return std::nullopt;
}

// The NSIDE of a "! NSIDE=" line's value: an unsigned decimal with an
// optional "+", naming a power of two from 1 to 2^29 (depths 0 to 29, where
// the HEALPix index is defined); nothing otherwise.
std::optional<std::uint32_t> parse_nside(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (v == 0 || !std::has_single_bit(v) || v > (std::uint64_t{1} << kHealpixMaxDepth)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string_view debias_file_name(DebiasResolution resolution) noexcept {
  return resolution == DebiasResolution::HIRES ? "bias_hires.dat" : "bias.dat";
}

DebiasError DebiasError::invalid_content(std::string message, std::filesystem::path file, std::size_t line) {
  DebiasError e(Kind::InvalidContent, std::move(message));
  e.file_ = std::move(file);
  e.line_ = line;
  return e;
}

DebiasError DebiasError::io(trelline::IoError error, std::filesystem::path file) {
  DebiasError e(Kind::Io, error.to_string());
  e.io_ = std::move(error);
  e.file_ = std::move(file);
  return e;
}

DebiasError DebiasError::data_directory(std::string message) {
  return DebiasError(Kind::DataDirectory, std::move(message));
}

std::string DebiasError::to_string() const {
  switch (kind_) {
    case Kind::InvalidContent:
      return "invalid debiasing table: " + message_;
    case Kind::Io:
      return "debiasing I/O error: " + message_;
    case Kind::DataDirectory:
      break;
  }
  return message_;
}

std::string invalid_nside_message() { return "invalid NSIDE"; }

const DebiasEntry* DebiasingTable::entry(std::uint64_t tile, int column) const noexcept {
  const std::uint64_t n = codes_.size();
  // The tile is checked against the tile count first, so the product below
  // stays under the entry count.
  if (column < 0 || static_cast<std::uint64_t>(column) >= n || tile >= entries_.size() / n) return nullptr;
  return &entries_[tile * n + static_cast<std::uint64_t>(column)];
}

trelline::Result<DebiasingTable, DebiasError> DebiasingTable::load(const std::filesystem::path& directory,
                                                                   DebiasResolution resolution) {
  return load(directory / debias_file_name(resolution));
}

trelline::Result<DebiasingTable, DebiasError> DebiasingTable::load(const std::filesystem::path& file) {
  auto reader = trelline::text::LineReader::open(file.string());
  if (!reader) return err(DebiasError::io(std::move(reader.error()), file));
  DebiasingTable table;
  bool have_nside = false;
  std::string raw;
  std::vector<float> numbers;
  std::vector<std::string_view> fields;
  const auto invalid = [&](std::string message, std::size_t line) {
    return err(DebiasError::invalid_content(std::move(message), file, line));
  };
  for (;;) {
    auto more = reader->next(raw);
    if (!more) return err(DebiasError::io(std::move(more.error()), file));
    if (!*more) break;
    const std::size_t line_no = reader->line_number();
    const std::string_view line = trelline::text::trim_white_space(raw);
    if (line.empty() || line.front() == '\0') continue;

    if (line.starts_with("! NSIDE=")) {
      // A later resolution line replaces an earlier one.
      const auto nside = parse_nside(trelline::text::trim_white_space(line.substr(8)));
      if (!nside) return invalid(invalid_nside_message(), line_no);
      table.nside_ = *nside;
      table.depth_ = std::countr_zero(*nside);
      have_nside = true;
      continue;
    }
    if (line.front() == '!') {
      // The codes header: the first "! " line after the resolution with at
      // least six one-byte tokens. Any other "!" line is a comment.
      if (!have_nside || !table.codes_.empty() || !line.starts_with("! ")) continue;
      const std::string_view rest = line.substr(2);
      std::string codes;
      bool single_bytes = true;
      trelline::text::split_fields(rest, fields);
      for (const std::string_view f : fields) {
        if (f.size() != 1) {
          single_bytes = false;
          break;
        }
        codes += f.front();
      }
      if (!single_bytes || codes.size() < 6) continue;
      table.codes_ = std::move(codes);
      for (std::size_t c = table.codes_.size(); c-- > 0;) {
        table.column_by_code_[static_cast<unsigned char>(table.codes_[c])] = static_cast<int>(c);
      }
      continue;
    }

    if (table.codes_.empty()) return invalid("data line before catalog codes header", line_no);
    numbers.clear();
    trelline::text::split_fields(line, fields);
    for (const std::string_view f : fields) {
      const auto x = parse_float(f);
      if (!x) return invalid("bad float: " + std::string(f), line_no);
      numbers.push_back(*x);
    }
    // A line of another length ends the table, as the end of the file would;
    // what follows it is not read.
    if (numbers.size() != 4 * table.codes_.size()) break;
    for (std::size_t i = 0; i < numbers.size(); i += 4) {
      table.entries_.push_back(DebiasEntry{numbers[i], numbers[i + 1], numbers[i + 2], numbers[i + 3]});
    }
  }
  if (!have_nside) return invalid("missing NSIDE header", 0);
  // With no codes header no data line can have been read: the file holds no
  // table at all.
  if (table.codes_.empty()) return invalid("missing catalog codes header", 0);
  if (table.entries_.size() < table.codes_.size()) return invalid("no data tiles found", 0);
  table.entries_.shrink_to_fit();
  return table;
}

DebiasingTableSlot::Result DebiasingTableSlot::get(
    const std::function<trelline::Result<std::filesystem::path, DebiasError>()>& locate) {
  const std::lock_guard lock(mutex_);
  if (table_) return table_;
  auto file = locate();
  if (!file) return err(std::move(file.error()));
  auto table = DebiasingTable::load(*file);
  if (!table) return err(std::move(table.error()));
  table_ = std::make_shared<const DebiasingTable>(std::move(*table));
  return table_;
}

trelline::Result<std::filesystem::path, DebiasError> default_debiasing_table_file(DebiasResolution resolution) {
  // NOTE: default_data_dir throws FatalError when no directory can be formed
  // (no TARSEL_DATA_DIR, XDG_DATA_HOME or home directory). Here that is the
  // environment's state, not a caller's fault: it becomes an error value, and
  // the next request looks again.
  try {
    return trelline::default_data_dir().data_dir / debias_file_name(resolution);
  } catch (const trelline::FatalError& e) {
    return err(DebiasError::data_directory(e.what()));
  }
}

DebiasingTableSlot::Result load_debiasing_table(DebiasResolution resolution) {
  static DebiasingTableSlot slots[2];
  const bool hires = resolution == DebiasResolution::HIRES;
  return slots[hires ? 1 : 0].get([resolution] { return default_debiasing_table_file(resolution); });
}

DebiasingTableSlot::Result load_debiasing_table(const std::filesystem::path& dir, DebiasResolution resolution) {
  static std::mutex mutex;
  // Slots are never erased, so a reference stays valid after the lock.
  static std::map<std::pair<std::filesystem::path, bool>, std::unique_ptr<DebiasingTableSlot>> slots;
  DebiasingTableSlot* slot = nullptr;
  {
    const std::lock_guard lock(mutex);
    auto& held = slots[{dir, resolution == DebiasResolution::HIRES}];
    if (!held) held = std::make_unique<DebiasingTableSlot>();
    slot = held.get();
  }
  return slot->get([&]() -> trelline::Result<std::filesystem::path, DebiasError> {
    return dir / debias_file_name(resolution);
  });
}

void apply_star_catalogue_debiasing(const DebiasingTable& table, std::span<FitObservation> observations) {
  constexpr double kHalfPi = std::numbers::pi / 2;
  for (FitObservation& obs : observations) {
    auto* optical = std::get_if<OpticalPayload>(&obs.kind);
    if (optical == nullptr || !optical->ast_cat) continue;
    const std::int32_t code = catalogue_code_from_name(*optical->ast_cat);
    if (code < 0) continue;
    const int column = table.column_of(static_cast<char>(code));
    if (column < 0) continue;
    const double dec = optical->dec;
    if (!(std::abs(dec) <= kHalfPi)) continue;
    const auto tile = ang2pix_nest(table.depth(), optical->ra, dec);
    if (!tile) continue;
    const DebiasEntry* e = table.entry(*tile, column);
    if (e == nullptr) continue;

    // The drift terms are milliarcseconds per Julian year from J2000.
    const double t = (obs.epoch.mjd_tdb() - 51544.5) / 365.25 + 2000.0;
    const double bias_ra = (t - 2000.0) * static_cast<double>(e->pm_ra) / 1000.0 + static_cast<double>(e->ra_bias);
    const double bias_dec =
        (t - 2000.0) * static_cast<double>(e->pm_dec) / 1000.0 + static_cast<double>(e->dec_bias);
    if (bias_ra == 0.0 && bias_dec == 0.0) continue;
    // A table may hold inf or nan, and a TDB epoch may be anything: such a
    // bias would only destroy the position.
    if (!std::isfinite(bias_ra) || !std::isfinite(bias_dec)) continue;

    double recorded_ra = 0.0;
    if (std::abs(dec) < kPoleDeclination) {
      optical->ra -= bias_ra * kArcsecond / std::cos(dec);
      recorded_ra = bias_ra;
    }
    optical->dec = dec - bias_dec * kArcsecond;
    // Catalogue names are at most seven characters: the copy stays inside
    // the string's own buffer.
    if (obs.catalogue_bias) {
      obs.catalogue_bias->catalogue.assign(*optical->ast_cat);
      obs.catalogue_bias->ra_bias = recorded_ra;
      obs.catalogue_bias->dec_bias = bias_dec;
    } else {
      obs.catalogue_bias.emplace(CatalogueBias{*optical->ast_cat, recorded_ra, bias_dec});
    }
  }
}

}  // namespace morvek
