#include "morvek/observations/observation.hpp"

#include <array>

#include "trelline/fatal.hpp"

namespace morvek {

void Observation::store(std::size_t i, std::string_view s) {
  // Texts only grow the buffer: a replaced text leaves its old bytes behind,
  // which only a reader that sees one column twice in a row ever does.
  if (texts_.size() + s.size() > UINT32_MAX) throw trelline::FatalError("observation text too long");
  spans_[i] = {static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(s.size())};
  texts_.append(s);
}

bool Observation::operator==(const Observation& o) const noexcept {
  if (ra != o.ra || dec != o.dec || stn() != o.stn() || obsTime() != o.obsTime()) return false;
  if (text_present_ != o.text_present_ || number_present_ != o.number_present_) return false;
  if (nStars() != o.nStars()) return false;
  for (std::size_t i = 0; i < kTexts; ++i)
    if (get(static_cast<Text>(i)) != o.get(static_cast<Text>(i))) return false;
  for (std::size_t i = 0; i < kNumbers; ++i)
    if (get(static_cast<Number>(i)) != o.get(static_cast<Number>(i))) return false;
  return true;
}

std::string_view Observation::name(Text t) noexcept {
  static constexpr std::array<std::string_view, kTexts> names{
      "permID", "provID", "trkSub", "obsID", "obsSubID", "trkID", "astCat",
      "band",   "photCat", "mode",  "prog",  "sys",      "notes", "remarks"};
  return names[static_cast<std::size_t>(t)];
}

std::string_view Observation::name(Number n) noexcept {
  static constexpr std::array<std::string_view, kNumbers> names{
      "rmsRA",  "rmsDec", "rmsCorr", "mag", "rmsMag", "photAp", "logSNR",
      "seeing", "exp",    "rmsFit",  "ctr", "pos1",   "pos2",   "pos3"};
  return names[static_cast<std::size_t>(n)];
}

namespace {

// Indexed by code - 'A'; the six characters between 'Z' and 'a' are gaps.
constexpr std::array<std::string_view, 58> kCatalogues{
    "AC",     "SAO1984", "SAO",    "AGK3",   "FK4",    "ACRS",   "LickGas", "Ida93",  "Perth70", "COSMOS",
    "Yale",   "2MASS",   "GSC2.3", "SDSS7",  "SSTRC1", "MPOSC3", "CMC15",   "SSTRC4", "URAT1",   "URAT2",
    "Gaia1",  "Gaia2",   "Gaia3",  "Gaia3E", "UCAC5",  "ATLAS2", "",        "",       "",        "",
    "",       "",        "USNOA1", "USNOSA1", "USNOA2", "USNOSA2", "UCAC1", "Tyc1",   "Tyc2",    "GSC1.0",
    "GSC1.1", "GSC1.2",  "GSC2.2", "ACT",    "GSCACT", "SDSS8",  "USNOB1", "PPM",    "UCAC4",   "UCAC2",
    "USNOB2", "PPMXL",   "UCAC3",  "NOMAD",  "CMC14",  "Hip2",   "Hip1",    "GSC"};

}  // namespace

std::optional<std::string_view> catalogue_name_from_code(char code) noexcept {
  if (code < 'A' || code > 'z') return std::nullopt;
  const std::string_view name = kCatalogues[static_cast<std::size_t>(code - 'A')];
  if (name.empty()) return std::nullopt;
  return name;
}

std::int32_t catalogue_code_from_name(std::string_view name) noexcept {
  if (name.size() < 2 || name.size() > 7) return -1;
  for (std::size_t i = 0; i < kCatalogues.size(); ++i)
    if (kCatalogues[i] == name) return static_cast<std::int32_t>('A' + i);
  return -1;
}

}  // namespace morvek
