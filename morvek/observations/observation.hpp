// The input records of astrometry: one optical measurement (Observation) and
// one radar delay or Doppler measurement (RadarRecord), as a reader or a web
// query produced them, and the one-letter star-catalogue codes of 80-column
// records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvek {

// One optical measurement. Its time stays ISO-8601 UTC text until fit
// observations are built; numbers are kept as the source wrote them (the
// 80-column reader converts its sexagesimal angles to degrees).
//
// Readers fill millions of these, so the optional fields do not each carry an
// optional<std::string>: the texts share one buffer and presence is a bit.
// A record is about 300 bytes instead of nearly 900.
class Observation {
 public:
  // The optional texts, by their ADES names.
  enum class Text : std::uint8_t {
    permID, provID, trkSub, obsID, obsSubID, trkID, astCat, band, photCat, mode, prog, sys, notes, remarks,
  };
  // The optional numbers, by their ADES names.
  enum class Number : std::uint8_t {
    rmsRA, rmsDec, rmsCorr, mag, rmsMag, photAp, logSNR, seeing, exp, rmsFit, ctr, pos1, pos2, pos3,
  };
  static constexpr std::size_t kTexts = 14;
  static constexpr std::size_t kNumbers = 14;

  // Right ascension and declination in degrees; 0 when the source gave none.
  double ra = 0.0;
  double dec = 0.0;

  std::string_view stn() const noexcept { return slot(kStn); }
  std::string_view obsTime() const noexcept { return slot(kObsTime); }
  void set_stn(std::string_view s) { store(kStn, s); }
  void set_obsTime(std::string_view s) { store(kObsTime, s); }

  std::optional<std::string_view> get(Text t) const noexcept {
    const auto i = static_cast<std::size_t>(t);
    if (!(text_present_ & (1u << i))) return std::nullopt;
    return slot(kFirstText + i);
  }
  // A later set replaces the earlier text.
  void set(Text t, std::string_view s) {
    const auto i = static_cast<std::size_t>(t);
    store(kFirstText + i, s);
    text_present_ |= static_cast<std::uint16_t>(1u << i);
  }
  // Room for `bytes` of text, so that filling a record allocates once.
  void reserve_texts(std::size_t bytes) { texts_.reserve(bytes); }
  // Back to the state of a new record, keeping the text buffer's room: a
  // reader that hands its rows on one at a time refills one record.
  void reset() noexcept {
    ra = 0.0;
    dec = 0.0;
    texts_.clear();
    spans_ = {};
    numbers_ = {};
    n_stars_ = 0;
    text_present_ = 0;
    number_present_ = 0;
    has_n_stars_ = false;
  }
  void clear(Text t) noexcept { text_present_ &= static_cast<std::uint16_t>(~(1u << static_cast<unsigned>(t))); }

  std::optional<double> get(Number n) const noexcept {
    const auto i = static_cast<std::size_t>(n);
    if (!(number_present_ & (1u << i))) return std::nullopt;
    return numbers_[i];
  }
  void set(Number n, double v) noexcept {
    const auto i = static_cast<std::size_t>(n);
    numbers_[i] = v;
    number_present_ |= static_cast<std::uint16_t>(1u << i);
  }
  void clear(Number n) noexcept { number_present_ &= static_cast<std::uint16_t>(~(1u << static_cast<unsigned>(n))); }

  std::optional<std::uint32_t> nStars() const noexcept {
    if (!has_n_stars_) return std::nullopt;
    return n_stars_;
  }
  void set_nStars(std::uint32_t n) noexcept {
    n_stars_ = n;
    has_n_stars_ = true;
  }

  std::optional<std::string_view> permID() const noexcept { return get(Text::permID); }
  std::optional<std::string_view> provID() const noexcept { return get(Text::provID); }
  std::optional<std::string_view> trkSub() const noexcept { return get(Text::trkSub); }
  std::optional<std::string_view> obsID() const noexcept { return get(Text::obsID); }
  std::optional<std::string_view> obsSubID() const noexcept { return get(Text::obsSubID); }
  std::optional<std::string_view> trkID() const noexcept { return get(Text::trkID); }
  std::optional<std::string_view> astCat() const noexcept { return get(Text::astCat); }
  std::optional<std::string_view> band() const noexcept { return get(Text::band); }
  std::optional<std::string_view> photCat() const noexcept { return get(Text::photCat); }
  std::optional<std::string_view> mode() const noexcept { return get(Text::mode); }
  std::optional<std::string_view> prog() const noexcept { return get(Text::prog); }
  std::optional<std::string_view> sys() const noexcept { return get(Text::sys); }
  std::optional<std::string_view> notes() const noexcept { return get(Text::notes); }
  std::optional<std::string_view> remarks() const noexcept { return get(Text::remarks); }
  std::optional<double> rmsRA() const noexcept { return get(Number::rmsRA); }
  std::optional<double> rmsDec() const noexcept { return get(Number::rmsDec); }
  std::optional<double> rmsCorr() const noexcept { return get(Number::rmsCorr); }
  std::optional<double> mag() const noexcept { return get(Number::mag); }
  std::optional<double> rmsMag() const noexcept { return get(Number::rmsMag); }
  std::optional<double> photAp() const noexcept { return get(Number::photAp); }
  std::optional<double> logSNR() const noexcept { return get(Number::logSNR); }
  std::optional<double> seeing() const noexcept { return get(Number::seeing); }
  std::optional<double> exp() const noexcept { return get(Number::exp); }
  std::optional<double> rmsFit() const noexcept { return get(Number::rmsFit); }
  std::optional<double> ctr() const noexcept { return get(Number::ctr); }
  std::optional<double> pos1() const noexcept { return get(Number::pos1); }
  std::optional<double> pos2() const noexcept { return get(Number::pos2); }
  std::optional<double> pos3() const noexcept { return get(Number::pos3); }

  // Field by field: two records are equal when every field reads the same,
  // however their texts were laid out. NaN numbers compare unequal.
  bool operator==(const Observation& o) const noexcept;

  // The ADES names, for messages and tables.
  static std::string_view name(Text t) noexcept;
  static std::string_view name(Number n) noexcept;

 private:
  static constexpr std::size_t kStn = 0, kObsTime = 1, kFirstText = 2, kSlots = kFirstText + kTexts;
  struct Span {
    std::uint32_t begin = 0, size = 0;
  };
  std::string_view slot(std::size_t i) const noexcept {
    return std::string_view(texts_.data() + spans_[i].begin, spans_[i].size);
  }
  void store(std::size_t i, std::string_view s);

  std::string texts_;
  std::array<Span, kSlots> spans_{};
  std::array<double, kNumbers> numbers_{};
  std::uint32_t n_stars_ = 0;
  std::uint16_t text_present_ = 0;
  std::uint16_t number_present_ = 0;
  bool has_n_stars_ = false;
};

// One radar round-trip delay or Doppler measurement. `value` and `sigma` are
// as written: a delay in seconds with its sigma in microseconds, or a Doppler
// shift and its sigma in hertz; `frq` in megahertz.
struct RadarRecord {
  enum class Kind : std::uint8_t { Delay = 0, Doppler = 1 };
  Kind kind = Kind::Delay;
  double value = 0.0;
  double sigma = 0.0;
  std::optional<double> logSNR;
  std::string trx;
  std::string rcv;
  std::string obsTime;
  std::optional<std::string> permID;
  std::optional<std::string> provID;
  std::optional<std::string> trkSub;
  std::optional<std::string> remarks;
  double frq = 0.0;
  std::optional<bool> com;

  bool operator==(const RadarRecord&) const = default;
};

// The ADES name of the star catalogue that an 80-column record names by one
// letter; nothing for the six characters between 'Z' and 'a' and for every
// byte outside 'A'..'z'.
std::optional<std::string_view> catalogue_name_from_code(char code) noexcept;

// The code letter's character value of the catalogue named exactly (letter
// case included) `name`; -1 when no catalogue has that name.
std::int32_t catalogue_code_from_name(std::string_view name) noexcept;

}  // namespace morvek
