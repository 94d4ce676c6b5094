#include "morvek/observations/psv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numbers>

#include "morvek/observations/reader.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace morvek {

std::string PsvError::to_string() const {
  const std::string l = "line " + std::to_string(line_) + ": ";
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::MissingField: return l + "missing required field '" + text_ + "'";
    case Kind::FloatParse: return l + "cannot parse '" + cell_ + "' as float for '" + text_ + "'";
    case Kind::IntParse: return l + "cannot parse '" + cell_ + "' as integer for '" + text_ + "'";
    case Kind::BothDelayAndDoppler:
      return l + "radar record has both a delay and a Doppler value (only one is allowed)";
    case Kind::NeitherDelayNorDoppler: return l + "radar record has neither a delay nor a Doppler value";
    case Kind::RowWithoutHeader:
      return l + "data row without a table header line before it (after the file's start or an "
                 "'# observatory' line, a header line must name the columns)";
    case Kind::RowUnderUnreadHeader:
      return l + "data row under a header line with neither 'ra' and 'dec', 'raStar' and 'decStar', nor "
                 "'delay' or 'doppler' columns";
    case Kind::UnreadLine:
      return l + "line is neither a table line (no '|') nor a header or comment line (starting with '#' or '!'); "
                 "an ADES file cannot hold records of another format";
    case Kind::UnknownColumn:
      return l + "header line names an unknown column '" + text_ +
             "' (a header line names only ADES fields, spelled as the ADES schema spells them)";
  }
  return l;
}

namespace {

// The data-element names of the ADES schema, sorted; "rmsdist" as well, the
// spelling some writers use for "rmsDist".
constexpr std::string_view kColumnNames[] = {
    "artSat", "astCat", "band", "biasDec", "biasMag", "biasRA", "biasTime", "com", "ctr", "dec", "decStar",
    "delay", "deltaDec", "deltaRA", "deprecated", "disc", "dist", "doppler", "exp", "fltr", "frq", "localUse",
    "logSNR", "mag", "mode", "nStars", "notes", "nucMag", "obsCenter", "obsID", "obsSubID", "obsTime", "orbID",
    "orbProd", "pa", "permID", "photAp", "photCat", "photMod", "photProd", "pos1", "pos2", "pos3", "posCov11",
    "posCov12", "posCov13", "posCov22", "posCov23", "posCov33", "precDec", "precRA", "precTime", "prog",
    "provID", "ra", "raStar", "rcv", "ref", "remarks", "resDec", "resDelay", "resDoppler", "resMag", "resRA",
    "rmsCorr", "rmsDec", "rmsDelay", "rmsDist", "rmsDoppler", "rmsFit", "rmsMag", "rmsPA", "rmsRA", "rmsTime",
    "rmsdist", "seeing", "selAst", "selDelay", "selDoppler", "selPhot", "shapeOcc", "sigCorr", "sigDec",
    "sigDelay", "sigDoppler", "sigMag", "sigRA", "sigTime", "stn", "subFmt", "subFrm", "sys", "trkID",
    "trkMPC", "trkSub", "trx", "uncTime", "vel1", "vel2", "vel3",
};

}  // namespace

bool is_ades_column_name(std::string_view name) noexcept {
  return std::binary_search(std::begin(kColumnNames), std::end(kColumnNames), name);
}

namespace {

// Trims ASCII blanks first and leaves the rare non-ASCII edge to the
// Unicode rules.
std::string_view trim_white_space(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80))
    return trelline::text::trim_white_space(s);
  return s;
}
using Obs = Observation;

}  // namespace

// The line reader's state, a class with linkage, holds these; in the
// anonymous namespace they would give it a member of internal type.
namespace psv_detail {

// What a column feeds, decided once per header line.
enum class Field : std::uint8_t {
  Ignored,
  Text,      // an optional text of Observation (with `text`)
  Number,    // an optional number of Observation (with `number`)
  Stn,
  ObsTime,
  Ra,
  Dec,
  RaStar,
  DecStar,
  DeltaRa,
  DeltaDec,
  NStars,
  // radar
  Trx,
  Rcv,
  PermId,
  ProvId,
  TrkSub,
  Remarks,
  Delay,
  RmsDelay,
  Doppler,
  RmsDoppler,
  Frq,
  LogSnr,
  Com,
};

struct Column {
  std::size_t cell = 0;
  Field field = Field::Ignored;
  std::uint8_t slot = 0;  // the Observation::Text or ::Number
  std::string_view name;  // points into the header's own storage
};

}  // namespace psv_detail

namespace {

using psv_detail::Column;
using psv_detail::Field;

Column optical_column(std::size_t cell, std::string_view n) {
  Column c{cell, Field::Ignored, 0, n};
  static constexpr Obs::Text kTexts[] = {Obs::Text::permID, Obs::Text::provID, Obs::Text::trkSub,
                                         Obs::Text::obsID,  Obs::Text::obsSubID, Obs::Text::trkID,
                                         Obs::Text::mode,   Obs::Text::prog,   Obs::Text::sys,
                                         Obs::Text::astCat, Obs::Text::band,   Obs::Text::photCat,
                                         Obs::Text::notes,  Obs::Text::remarks};
  for (const auto t : kTexts)
    if (n == Obs::name(t)) return {cell, Field::Text, static_cast<std::uint8_t>(t), n};
  static constexpr Obs::Number kNumbers[] = {
      Obs::Number::ctr,    Obs::Number::pos1,   Obs::Number::pos2,   Obs::Number::pos3,    Obs::Number::rmsRA,
      Obs::Number::rmsDec, Obs::Number::rmsCorr, Obs::Number::mag,   Obs::Number::rmsMag,  Obs::Number::photAp,
      Obs::Number::logSNR, Obs::Number::seeing, Obs::Number::exp,    Obs::Number::rmsFit};
  for (const auto k : kNumbers)
    if (n == Obs::name(k)) return {cell, Field::Number, static_cast<std::uint8_t>(k), n};
  if (n == "stn") c.field = Field::Stn;
  else if (n == "obsTime") c.field = Field::ObsTime;
  else if (n == "ra") c.field = Field::Ra;
  else if (n == "dec") c.field = Field::Dec;
  else if (n == "raStar") c.field = Field::RaStar;
  else if (n == "decStar") c.field = Field::DecStar;
  else if (n == "deltaRA") c.field = Field::DeltaRa;
  else if (n == "deltaDec") c.field = Field::DeltaDec;
  else if (n == "nStars") c.field = Field::NStars;
  return c;
}

Column radar_column(std::size_t cell, std::string_view n) {
  Column c{cell, Field::Ignored, 0, n};
  if (n == "trx") c.field = Field::Trx;
  else if (n == "rcv") c.field = Field::Rcv;
  else if (n == "obsTime") c.field = Field::ObsTime;
  else if (n == "permID") c.field = Field::PermId;
  else if (n == "provID") c.field = Field::ProvId;
  else if (n == "trkSub") c.field = Field::TrkSub;
  else if (n == "remarks") c.field = Field::Remarks;
  else if (n == "delay") c.field = Field::Delay;
  else if (n == "rmsDelay") c.field = Field::RmsDelay;
  else if (n == "doppler") c.field = Field::Doppler;
  else if (n == "rmsDoppler") c.field = Field::RmsDoppler;
  else if (n == "frq") c.field = Field::Frq;
  else if (n == "logSNR") c.field = Field::LogSnr;
  else if (n == "com") c.field = Field::Com;
  return c;
}

bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

// The first white-space-delimited word of `s` and the rest after it.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < s.size()) {
    const std::size_t n = trelline::text::decode_utf8_at(s, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (trelline::text::is_unicode_white_space(cp)) return {s.substr(0, i), s.substr(i)};
    i += n;
  }
  return {s, std::string_view()};
}

std::optional<double> header_number(std::string_view v) { return trelline::text::parse_decimal(v); }

// nStars: an unsigned 32-bit count, or a number truncated toward zero and
// clamped to the count's range (NaN gives 0).
std::optional<std::uint32_t> count(std::string_view cell) {
  std::string_view s = cell;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint32_t n = 0;
  if (!s.empty()) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
  }
  const auto v = trelline::text::parse_decimal(cell);
  if (!v) return std::nullopt;
  if (std::isnan(*v) || *v <= 0.0) return 0u;
  if (*v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

namespace psv_detail {

using Step = LineReader::Step;

class LineReader::State {
 public:
  Step next(std::string_view raw) {
    ++line_;
    step_ = Step::Skip;
    if (auto e = line(raw)) {
      error_ = std::move(*e);
      return Step::Failed;
    }
    return step_;
  }

  // The optical row of the line `next` found, into `o` (a new record).
  bool fill(Observation& o) {
    if (auto e = fill_optical(o)) {
      error_ = std::move(*e);
      return false;
    }
    return true;
  }

  void finish() { finish_block(); }

  RadarRecord radar_;
  std::optional<PsvError> error_;
  std::vector<AdesBlock> blocks_;

 private:
  std::optional<PsvError> line(std::string_view raw) {
    bool ascii = true;
    for (const char ch : raw)
      if (static_cast<unsigned char>(ch) >= 0x80) {
        ascii = false;
        break;
      }
    if (!ascii)
      if (const auto e = trelline::text::check_utf8(raw))
        return PsvError::io("line " + std::to_string(line_) + " is not UTF-8: " + e->to_string());
    const std::string_view t = trim_white_space(raw);
    if (t.empty()) return std::nullopt;
    if (starts_with(t, "# version=")) {
      version_ = std::string(t.substr(10));
      return std::nullopt;
    }
    if (starts_with(t, "# ")) {
      keyword_line(t);
      return std::nullopt;
    }
    if (starts_with(t, "! ")) {
      key_value_line(t);
      return std::nullopt;
    }
    if (t.find('|') != std::string_view::npos) return table_line(t);
    if (t.front() == '#' || t.front() == '!') return std::nullopt;
    return PsvError::unread_line(line_);
  }

  void keyword_line(std::string_view t) {
    const std::string_view keyword = first_word(trim_white_space(t.substr(2))).first;
    if (keyword == "observatory" && block_has_rows()) {
      finish_block();
      block_ = AdesBlock{};
      block_.optical_begin = block_.optical_end = n_optical_;
      block_.radar_begin = block_.radar_end = n_radar_;
      header_.reset();
      columns_.clear();
    }
    if (keyword == "fundingSource" && starts_with(t, "# fundingSource")) {
      const std::string_view rest = trim_white_space(t.substr(15));
      if (!rest.empty()) block_.header.fundingSource = std::string(rest);
    }
    section_ = std::string(keyword);
  }

  void key_value_line(std::string_view t) {
    const std::string_view rest = trim_white_space(t.substr(2));
    auto [key_raw, value_raw] = first_word(rest);
    if (value_raw.empty()) return;
    const std::string_view key = trim_white_space(key_raw);
    const std::string value(trim_white_space(value_raw));
    AdesHeader& h = block_.header;
    if (section_ == "comment") {
      if (key == "line") h.comments.push_back(value);
    } else if (section_ == "software") {
      auto& s = h.software ? *h.software : h.software.emplace();
      if (key == "astrometry") s.astrometry = value;
      else if (key == "photometry") s.photometry = value;
      else if (key == "fitOrder") s.fitOrder = value;
      else if (key == "objectDetection") s.objectDetection = value;
    } else if (section_ == "submitter") {
      auto& s = h.submitter ? *h.submitter : h.submitter.emplace();
      if (key == "name") s.name = value;
      else if (key == "institution") s.institution = value;
    } else if (section_ == "observers") {
      if (key == "name") h.observers.push_back(value);
    } else if (section_ == "measurers") {
      if (key == "name") h.measurers.push_back(value);
    } else if (section_ == "telescope") {
      auto& s = h.telescope ? *h.telescope : h.telescope.emplace();
      if (key == "design") s.design = value;
      else if (key == "detector") s.detector = value;
      else if (key == "filter") s.filter = value;
      else if (key == "arraySize") s.arraySize = value;
      else if (key == "aperture") s.aperture = header_number(value);
      else if (key == "fRatio") s.fRatio = header_number(value);
      else if (key == "pixelScale") s.pixelScale = header_number(value);
    } else if (section_ == "observatory") {
      auto& s = h.observatory ? *h.observatory : h.observatory.emplace();
      if (key == "mpcCode") s.mpcCode = value;
      else if (key == "name") s.name = value;
    }
  }

  std::optional<PsvError> table_line(std::string_view t) {
    cells_.clear();
    std::size_t pos = 0;
    while (true) {
      const std::size_t bar = t.find('|', pos);
      cells_.push_back(trim_white_space(t.substr(pos, bar == std::string_view::npos ? t.npos : bar - pos)));
      if (bar == std::string_view::npos) break;
      pos = bar + 1;
    }
    std::size_t names = 0, others = 0;
    std::string_view first_other;
    for (const auto c : cells_) {
      if (c.empty()) continue;
      if (is_ades_column_name(c)) {
        ++names;
      } else if (others++ == 0) {
        first_other = c;
      }
    }
    if (names > 0 && others == 0) {
      new_header();
      return std::nullopt;
    }
    // NOTE: data cells are values (times, angles, codes), which are almost
    // never column names; a line mostly of names is a header with a
    // misspelled or foreign column, and reading it as a row would blame the
    // wrong thing.
    if (names >= 2 && names >= others) return PsvError::unknown_column(line_, std::string(first_other));
    if (!header_) return PsvError::row_without_header(line_);
    switch (header_->kind) {
      case TableKind::Optical: step_ = Step::Optical; return std::nullopt;
      case TableKind::Radar: return radar_row();
      case TableKind::Other: return PsvError::row_under_unread_header(line_);
    }
    return std::nullopt;
  }

  void new_header() {
    TableHeader h;
    bool ra = false, dec = false, ra_star = false, dec_star = false, radar = false;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const auto c = cells_[i];
      if (c.empty()) continue;
      h.columns.emplace_back(i, std::string(c));
      ra |= c == "ra";
      dec |= c == "dec";
      ra_star |= c == "raStar";
      dec_star |= c == "decStar";
      radar |= c == "delay" || c == "doppler";
    }
    // A stellar occultation gives the star's position and the object's
    // offset from it instead of the object's own position.
    h.kind = (ra && dec) || (ra_star && dec_star) ? TableKind::Optical
             : radar                              ? TableKind::Radar
                                                  : TableKind::Other;
    header_ = std::move(h);
    columns_.clear();
    for (const auto& [cell, name] : header_->columns)
      columns_.push_back(header_->kind == TableKind::Radar ? radar_column(cell, name) : optical_column(cell, name));
  }

  std::optional<PsvError> float_cell(const Column& c, std::string_view cell, double& out) const {
    const auto v = trelline::text::parse_decimal(cell);
    if (!v) return PsvError::float_parse(line_, std::string(c.name), std::string(cell));
    out = *v;
    return std::nullopt;
  }

  std::optional<PsvError> fill_optical(Observation& o) {
    std::size_t text_bytes = 0;
    for (const Column& c : columns_)
      if (c.cell < cells_.size() && (c.field == Field::Text || c.field == Field::Stn || c.field == Field::ObsTime))
        text_bytes += cells_[c.cell].size();
    o.reserve_texts(text_bytes);
    std::optional<double> ra, dec, ra_star, dec_star, delta_ra, delta_dec;
    for (const Column& c : columns_) {
      if (c.cell >= cells_.size() || c.field == Field::Ignored) continue;
      const std::string_view cell = cells_[c.cell];
      if (cell.empty()) continue;
      double v = 0.0;
      switch (c.field) {
        case Field::Text: o.set(static_cast<Obs::Text>(c.slot), cell); break;
        case Field::Stn: o.set_stn(cell); break;
        case Field::ObsTime: o.set_obsTime(cell); break;
        case Field::NStars: {
          const auto n = count(cell);
          if (!n) return PsvError::int_parse(line_, "nStars", std::string(cell));
          o.set_nStars(*n);
          break;
        }
        default: {
          if (auto e = float_cell(c, cell, v)) return e;
          switch (c.field) {
            case Field::Number: o.set(static_cast<Obs::Number>(c.slot), v); break;
            case Field::Ra: ra = v; break;
            case Field::Dec: dec = v; break;
            case Field::RaStar: ra_star = v; break;
            case Field::DecStar: dec_star = v; break;
            case Field::DeltaRa: delta_ra = v; break;
            case Field::DeltaDec: delta_dec = v; break;
            default: break;
          }
        }
      }
    }
    if (o.stn().empty()) return PsvError::missing_field(line_, "stn");
    if (o.obsTime().empty()) return PsvError::missing_field(line_, "obsTime");
    if (ra) o.ra = *ra;
    if (dec) o.dec = *dec;
    if (!ra && !dec && ra_star && dec_star) {
      // The offsets are arcseconds on the sky: deltaRA carries the cos(dec)
      // factor.
      o.dec = *dec_star + delta_dec.value_or(0.0) / 3600.0;
      const double cos_dec = std::cos(o.dec * (std::numbers::pi / 180.0));
      o.ra = *ra_star + delta_ra.value_or(0.0) / (3600.0 * cos_dec);
      o.ra = std::fmod(o.ra, 360.0);
      if (o.ra < 0.0) o.ra += 360.0;
    }
    block_.optical_end = ++n_optical_;
    return std::nullopt;
  }

  std::optional<PsvError> radar_row() {
    radar_ = RadarRecord{};
    RadarRecord& r = radar_;
    std::optional<double> delay, rms_delay, doppler, rms_doppler, frq;
    bool have_trx = false, have_rcv = false;
    for (const Column& c : columns_) {
      if (c.cell >= cells_.size() || c.field == Field::Ignored) continue;
      const std::string_view cell = cells_[c.cell];
      if (cell.empty()) continue;
      double v = 0.0;
      switch (c.field) {
        case Field::Trx: r.trx = std::string(cell); have_trx = true; break;
        case Field::Rcv: r.rcv = std::string(cell); have_rcv = true; break;
        case Field::ObsTime: r.obsTime = std::string(cell); break;
        case Field::PermId: r.permID = std::string(cell); break;
        case Field::ProvId: r.provID = std::string(cell); break;
        case Field::TrkSub: r.trkSub = std::string(cell); break;
        case Field::Remarks: r.remarks = std::string(cell); break;
        case Field::Com:
          if (cell == "0") r.com = false;
          else if (cell == "1") r.com = true;
          else return PsvError::int_parse(line_, "com", std::string(cell));
          break;
        default: {
          if (auto e = float_cell(c, cell, v)) return e;
          switch (c.field) {
            case Field::Delay: delay = v; break;
            case Field::RmsDelay: rms_delay = v; break;
            case Field::Doppler: doppler = v; break;
            case Field::RmsDoppler: rms_doppler = v; break;
            case Field::Frq: frq = v; break;
            case Field::LogSnr: r.logSNR = v; break;
            default: break;
          }
        }
      }
    }
    if (!have_trx) return PsvError::missing_field(line_, "trx");
    if (!have_rcv) return PsvError::missing_field(line_, "rcv");
    if (r.obsTime.empty()) return PsvError::missing_field(line_, "obsTime");
    if (!frq) return PsvError::missing_field(line_, "frq");
    r.frq = *frq;
    if (delay) {
      if (doppler) return PsvError::both_delay_and_doppler(line_);
      if (!rms_delay) return PsvError::missing_field(line_, "rmsDelay");
      r.kind = RadarRecord::Kind::Delay;
      r.value = *delay;
      r.sigma = *rms_delay;
    } else {
      if (!doppler) return PsvError::neither_delay_nor_doppler(line_);
      if (!rms_doppler) return PsvError::missing_field(line_, "rmsDoppler");
      r.kind = RadarRecord::Kind::Doppler;
      r.value = *doppler;
      r.sigma = *rms_doppler;
    }
    step_ = Step::Radar;
    block_.radar_end = ++n_radar_;
    return std::nullopt;
  }

  bool block_has_rows() const noexcept {
    return block_.optical_end > block_.optical_begin || block_.radar_end > block_.radar_begin;
  }

  void finish_block() {
    if (!block_has_rows()) return;
    block_.header.version = version_;
    blocks_.push_back(std::move(block_));
  }

  std::size_t line_ = 0;
  std::string version_;
  std::string section_;
  AdesBlock block_;
  std::size_t n_optical_ = 0, n_radar_ = 0;
  Step step_ = Step::Skip;
  std::optional<TableHeader> header_;
  std::vector<Column> columns_;
  std::vector<std::string_view> cells_;
};

LineReader::LineReader() : state_(std::make_unique<State>()) {}
LineReader::~LineReader() = default;
Step LineReader::next(std::string_view raw) { return state_->next(raw); }
bool LineReader::fill_optical(Observation& o) { return state_->fill(o); }
RadarRecord& LineReader::radar() noexcept { return state_->radar_; }
void LineReader::finish() { state_->finish(); }
PsvError& LineReader::error() noexcept { return *state_->error_; }
std::vector<AdesBlock>& LineReader::blocks() noexcept { return state_->blocks_; }

}  // namespace psv_detail

trelline::Result<PsvContents, PsvError> read_psv(std::string_view text) {
  PsvContents out;
  // Every line could be an optical row; pages of the unused part are never
  // touched.
  out.optical.reserve(trelline::text::count_lines(text));
  ObservationListSink sink{out.optical, out.radar};
  psv_detail::LineReader reader;
  if (auto e = read_psv_rows(text, reader, sink)) return trelline::err(std::move(*e));
  out.blocks = std::move(reader.blocks());
  return out;
}

}  // namespace morvek
