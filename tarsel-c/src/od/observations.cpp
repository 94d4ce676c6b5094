/*
 * Converts observation and radar rows between caller-side C structs and engine values, and
 * measures a text before it is read. The field tables near the top pair each optional member with
 * its engine counterpart, and the loops in both directions and in the release functions run over
 * them, so checking order, copying and freeing stay in step. Inward, a row is checked and copied
 * into an engine value, and the first fault ends the call with a message. Outward, a row is built
 * locally from malloc'ed texts, and a failed allocation releases what was already made. Absence is
 * a null text, a NaN number or a negative count.
 */
#include "od/observations.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "boundary.hpp"
#include "trelline/text/utf8.hpp"

namespace tarsel::capi {

namespace {

using morvek::Observation;
using morvek::RadarRecord;
using Text = Observation::Text;
using Number = Observation::Number;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The optional texts in the order they are checked, with the names the
// messages give them.
struct TextField {
  char* TarselObservation::* member;
  Text text;
  const char* name;
};
// The array size is tied to the engine's text count, but a missing entry would still compile and
// leave a null member pointer that the loops then use. A new text field therefore needs its entry
// here, at the place where its error should rank.
constexpr std::array<TextField, Observation::kTexts> kTextFields{{
    {&TarselObservation::perm_id, Text::permID, "perm_id"},
    {&TarselObservation::prov_id, Text::provID, "prov_id"},
    {&TarselObservation::trk_sub, Text::trkSub, "trk_sub"},
    {&TarselObservation::obs_id, Text::obsID, "obs_id"},
    {&TarselObservation::obs_sub_id, Text::obsSubID, "obs_sub_id"},
    {&TarselObservation::trk_id, Text::trkID, "trk_id"},
    {&TarselObservation::mode, Text::mode, "mode"},
    {&TarselObservation::prog, Text::prog, "prog"},
    {&TarselObservation::sys, Text::sys, "sys"},
    {&TarselObservation::ast_cat, Text::astCat, "ast_cat"},
    {&TarselObservation::band, Text::band, "band"},
    {&TarselObservation::phot_cat, Text::photCat, "phot_cat"},
    {&TarselObservation::notes, Text::notes, "notes"},
    {&TarselObservation::remarks, Text::remarks, "remarks"},
}};

struct NumberField {
  double TarselObservation::* member;
  Number number;
};
// Numbers need no message name because no number is refused: NaN means absent and any other value
// passes. obs_time, ra, dec and n_stars are handled outside the tables.
constexpr std::array<NumberField, Observation::kNumbers> kNumberFields{{
    {&TarselObservation::ctr, Number::ctr},
    {&TarselObservation::pos1, Number::pos1},
    {&TarselObservation::pos2, Number::pos2},
    {&TarselObservation::pos3, Number::pos3},
    {&TarselObservation::rms_ra, Number::rmsRA},
    {&TarselObservation::rms_dec, Number::rmsDec},
    {&TarselObservation::rms_corr, Number::rmsCorr},
    {&TarselObservation::mag, Number::mag},
    {&TarselObservation::rms_mag, Number::rmsMag},
    {&TarselObservation::phot_ap, Number::photAp},
    {&TarselObservation::log_snr, Number::logSNR},
    {&TarselObservation::seeing, Number::seeing},
    {&TarselObservation::exp, Number::exp},
    {&TarselObservation::rms_fit, Number::rmsFit},
}};

// The radar record exposes its texts as plain optional members, so the table holds a member
// pointer where TextField holds an enum value.
struct RadarTextField {
  char* TarselRadarObservation::* member;
  std::optional<std::string> RadarRecord::* field;
  const char* name;
};
constexpr std::array<RadarTextField, 4> kRadarTextFields{{
    {&TarselRadarObservation::perm_id, &RadarRecord::permID, "radar perm_id"},
    {&TarselRadarObservation::prov_id, &RadarRecord::provID, "radar prov_id"},
    {&TarselRadarObservation::trk_sub, &RadarRecord::trkSub, "radar trk_sub"},
    {&TarselRadarObservation::remarks, &RadarRecord::remarks, "radar remarks"},
}};

// The description of the first bad sequence, or nothing when `text` is UTF-8.
std::optional<std::string> utf8_problem(std::string_view text) {
  if (auto bad = trelline::text::check_utf8(text)) return bad->to_string();
  return std::nullopt;
}

}  // namespace

// A malloc'ed copy of `text`; one holding a NUL byte becomes the empty string.
char* copy_text(std::string_view text) noexcept {
  // A C reader would stop at the inner NUL and take a cut text for the whole, so "a\0b" is
  // returned as "" and not as "a".
  if (text.find('\0') != std::string_view::npos) text = {};
  // The extra byte holds the terminator. It also makes an empty text ask for one byte, so a null
  // result can only mean that memory ran out.
  char* s = static_cast<char*>(std::malloc(text.size() + 1));
  if (s == nullptr) return nullptr;
  // An emptied view has a null data pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  return s;
}

void station_to_c(std::string_view code, char (&out)[4]) noexcept {
  // Clearing all four bytes first gives both the padding and the terminator: "I4" becomes I, 4,
  // NUL, NUL, and "ABCDE" becomes A, B, C, NUL.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, code.data(), code.size() < 3 ? code.size() : 3);
}

TextScan scan_text(std::string_view text) noexcept {
  // Eight bytes at a time, the plain-ASCII check and the newline count
  // sharing each load: a separate pass for each took longer than a tenth
  // of the conversion of an 80-column file. A newline is a zero byte of
  // the word XORed with newlines; each word adds one to the byte lanes
  // holding one, and the lanes are summed before any can pass 255.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7full;
  constexpr std::uint64_t kNewlines = kOnes * static_cast<unsigned char>('\n');
  constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffull;
  std::uint64_t any = 0;
  std::size_t newlines = 0, i = 0;
  const char* const p = text.data();
  const std::size_t words = text.size() / 8;
  for (std::size_t w = 0; w < words;) {
    // A block has at most 255 words because each word adds at most one to a byte lane; a 256th
    // could carry into the neighbouring lane.
    const std::size_t end = words - w < 255 ? words : w + 255;
    std::uint64_t lanes = 0;
    for (; w < end; ++w) {
      std::uint64_t word;
      // memcpy lets the word be loaded from any address, since the text need not be aligned.
      std::memcpy(&word, p + 8 * w, 8);
      any |= word;
      const std::uint64_t x = word ^ kNewlines;
      // The high bit of each byte that is not zero.
      const std::uint64_t nonzero = (((x & kLow) + kLow) | x) & kHigh;
      // Traced for one byte: 0x0a gives x = 0, the sum 0x7f has no high bit, and the lane gains 1.
      // 0x0b gives x = 1 and the sum 0x80, so nothing is added. 0x8a gives x = 0x80, which only
      // the OR with x keeps from passing for zero.
      lanes += (~nonzero & kHigh) >> 7;
    }
    // Pairs of byte lanes into four 16-bit lanes, which then cannot carry
    // into one another while they are summed.
    const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    // The multiplication gathers the sum of the four lanes in the top 16 bits. Each lane holds at
    // most 2 * 255 = 510, so the sum is at most 2040 and fits.
    newlines += static_cast<std::size_t>((pairs * 0x0001000100010001ull) >> 48);
  }
  // The tail has at most seven bytes. They are ORed into the lowest byte of the mask, which the
  // test against kHigh covers as well.
  for (i = 8 * words; i < text.size(); ++i) {
    any |= static_cast<unsigned char>(p[i]);
    newlines += p[i] == '\n' ? 1 : 0;
  }
  TextScan scan;
  scan.ascii = (any & kHigh) == 0;
  // A last line without a newline still counts: "a\nb" has one newline and two lines, "a\n" has
  // one of each, and an empty text has none.
  scan.lines = text.empty() ? 0 : (text.back() == '\n' ? newlines : newlines + 1);
  return scan;
}

std::string station_from_c(const char* code) {
  // Three bytes are read whatever they hold, so the code needs no terminator, but the caller must
  // provide all three.
  std::string_view bytes(code, 3);
  // One bad sequence discards the whole code, not just the bad byte; the blanks are then trimmed
  // to an empty string.
  if (trelline::text::check_utf8(bytes)) bytes = "   ";
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  // Trailing white space: the end of the last code point that is not white.
  std::size_t end = 0;
  // The walk goes forward by code points, since white space may take several bytes. For "1 2" the
  // end moves to 1, stays there over the blank, then moves to 3, so inner blanks survive.
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = trelline::text::decode_utf8_at(bytes, i, cp);
    if (n == 0) break;  // cannot happen: the bytes were checked above
    i += n;
    if (!trelline::text::is_unicode_white_space(cp)) end = i;
  }
  return std::string(bytes.substr(0, end));
}

trelline::Result<std::vector<Observation>, std::string> observations_from_c(const TarselObservation* rows,
                                                                            std::size_t count) {
  std::vector<Observation> out;
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    const TarselObservation& row = rows[r];
    // This test must come before the view is made, because building a view from a null pointer is
    // undefined.
    if (row.obs_time == nullptr) return trelline::err(std::string("null obs_time pointer in observation"));
    const std::string_view time(row.obs_time);
    if (auto bad = utf8_problem(time)) return trelline::err("invalid UTF-8 in obs_time: " + *bad);
    Observation o;
    o.set_stn(station_from_c(row.stn));
    o.set_obsTime(time);
    for (const TextField& f : kTextFields) {
      const char* text = row.*f.member;
      // A null pointer leaves the field unset, while an empty string goes on and is set as a
      // present, empty value.
      if (text == nullptr) continue;
      const std::string_view value(text);
      if (auto bad = utf8_problem(value)) {
        return trelline::err(std::string("invalid UTF-8 in ") + f.name + ": " + *bad);
      }
      o.set(f.text, value);
    }
    for (const NumberField& f : kNumberFields) {
      const double v = row.*f.member;
      // Only NaN counts as absent; an infinity is stored like any other number.
      if (!std::isnan(v)) o.set(f.number, v);
    }
    o.ra = row.ra;
    o.dec = row.dec;
    // Any negative count means absent, and zero is a real count. The test also keeps the cast from
    // turning -1 into a huge unsigned value.
    if (row.n_stars >= 0) o.set_nStars(static_cast<std::uint32_t>(row.n_stars));
    out.push_back(std::move(o));
  }
  return out;
}

trelline::Result<std::vector<RadarRecord>, std::string> radar_observations_from_c(const TarselRadarObservation* rows,
                                                                                  std::size_t count) {
  std::vector<RadarRecord> out;
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    const TarselRadarObservation& row = rows[r];
    if (row.obs_time == nullptr) return trelline::err(std::string("null obs_time pointer in radar observation"));
    RadarRecord rec;
    rec.obsTime = row.obs_time;
    if (auto bad = utf8_problem(rec.obsTime)) return trelline::err("invalid UTF-8 in radar obs_time: " + *bad);
    rec.trx = station_from_c(row.trx);
    rec.rcv = station_from_c(row.rcv);
    // The kind picks which pair is read. The other pair is ignored, so a caller may leave anything
    // in it.
    if (row.kind == TARSEL_RADAR_KIND_DELAY) {
      rec.kind = RadarRecord::Kind::Delay;
      rec.value = row.delay;
      rec.sigma = row.rms_delay;
    } else if (row.kind == TARSEL_RADAR_KIND_DOPPLER) {
      rec.kind = RadarRecord::Kind::Doppler;
      rec.value = row.doppler;
      rec.sigma = row.rms_doppler;
    } else {
      return trelline::err("unsupported radar kind = " + std::to_string(row.kind) +
                           " (expected TARSEL_RADAR_KIND_DELAY = " + std::to_string(TARSEL_RADAR_KIND_DELAY) +
                           " or TARSEL_RADAR_KIND_DOPPLER = " + std::to_string(TARSEL_RADAR_KIND_DOPPLER) + ")");
    }
    for (const RadarTextField& f : kRadarTextFields) {
      const char* text = row.*f.member;
      if (text == nullptr) continue;
      std::string value(text);
      if (auto bad = utf8_problem(value)) {
        return trelline::err(std::string("invalid UTF-8 in ") + f.name + ": " + *bad);
      }
      rec.*f.field = std::move(value);
    }
    rec.frq = row.frq;
    if (!std::isnan(row.log_snr)) rec.logSNR = row.log_snr;
    // Values other than 0 and 1 are not refused; they leave the flag unset.
    if (row.com == 1) rec.com = true;
    else if (row.com == 0) rec.com = false;
    out.push_back(std::move(rec));
  }
  return out;
}

char* optional_text_to_c(std::string_view text, bool& out_of_memory) noexcept {
  if (text.empty()) return nullptr;
  char* s = copy_text(text);
  // The flag is raised but never lowered here, so a caller can pass one flag through many calls
  // and test it once at the end.
  if (s == nullptr) out_of_memory = true;
  return s;
}

void release_texts(TarselObservation& row) noexcept {
  for (const TextField& f : kTextFields) {
    // free accepts null, so this also works on a row whose texts were only partly filled. Setting
    // null afterwards makes a second release harmless.
    std::free(row.*f.member);
    row.*f.member = nullptr;
  }
  std::free(row.obs_time);
  row.obs_time = nullptr;
}

void release_texts(TarselRadarObservation& row) noexcept {
  for (const RadarTextField& f : kRadarTextFields) {
    std::free(row.*f.member);
    row.*f.member = nullptr;
  }
  std::free(row.obs_time);
  row.obs_time = nullptr;
}

bool observation_to_c(const Observation& o, TarselObservation& out) noexcept {
  // Built in a local row and stored once: the caller's rows are usually a
  // fresh array, and a clearing pass before the fields would touch every
  // byte of it twice. Cleared whole so that padding reads as zero too.
  TarselObservation row;
  std::memset(&row, 0, sizeof row);
  bool out_of_memory = false;
  for (const TextField& f : kTextFields) {
    if (auto text = o.get(f.text)) row.*f.member = optional_text_to_c(*text, out_of_memory);
  }
  // obs_time is required when a row is read back, so an empty time becomes an allocated "" and not
  // null, unlike the optional texts.
  row.obs_time = copy_text(o.obsTime());
  if (row.obs_time == nullptr) out_of_memory = true;
  if (out_of_memory) {
    release_texts(row);
    // The released row is still stored, so the caller sees null texts and not whatever its memory
    // held before.
    std::memcpy(&out, &row, sizeof row);
    return false;
  }
  station_to_c(o.stn(), row.stn);
  for (const NumberField& f : kNumberFields) row.*f.member = o.get(f.number).value_or(kNaN);
  row.ra = o.ra;
  row.dec = o.dec;
  // A count beyond the signed range cannot be told apart from "absent" on
  // the way back, so it saturates.
  if (auto n = o.nStars()) {
    // A count of 3000000000 is stored as 2147483647; a plain cast would make it negative and so
    // absent.
    row.n_stars = *n > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(*n);
  } else {
    row.n_stars = -1;
  }
  // A byte copy carries the cleared padding along, which a struct assignment need not do.
  std::memcpy(&out, &row, sizeof row);
  return true;
}

bool radar_observations_to_c(const RadarRecord& r, TarselRadarObservation& out) noexcept {
  TarselRadarObservation row;
  std::memset(&row, 0, sizeof row);
  bool out_of_memory = false;
  for (const RadarTextField& f : kRadarTextFields) {
    if (const auto& text = r.*f.field) row.*f.member = optional_text_to_c(*text, out_of_memory);
  }
  row.obs_time = copy_text(r.obsTime);
  if (row.obs_time == nullptr) out_of_memory = true;
  if (out_of_memory) {
    release_texts(row);
    std::memcpy(&out, &row, sizeof row);
    return false;
  }
  station_to_c(r.trx, row.trx);
  station_to_c(r.rcv, row.rcv);
  const bool delay = r.kind == RadarRecord::Kind::Delay;
  row.kind = delay ? TARSEL_RADAR_KIND_DELAY : TARSEL_RADAR_KIND_DOPPLER;
  // The pair that does not belong to the kind is set to NaN, so that a zero left from clearing
  // cannot be taken for a measurement.
  row.delay = delay ? r.value : kNaN;
  row.rms_delay = delay ? r.sigma : kNaN;
  row.doppler = delay ? kNaN : r.value;
  row.rms_doppler = delay ? kNaN : r.sigma;
  row.frq = r.frq;
  row.com = r.com ? (*r.com ? 1 : 0) : -1;
  row.log_snr = r.logSNR.value_or(kNaN);
  std::memcpy(&out, &row, sizeof row);
  return true;
}

}  // namespace tarsel::capi
