/*
 * Converts a solar-system body between its in-memory value, its NAIF integer id and its text
 * forms. One table, indexed by kind, supplies the id, display name and debug name; a second maps
 * lowered spellings to kinds. Asteroids are in neither table: their id and text are computed from
 * their number. Parsing trims white space, lowers ASCII letters, tries the asteroid prefix and
 * then the spellings, and a refusal quotes the caller's text as it was given.
 */
#include "tarsel/body.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tarsel {
namespace {

struct Entry {
  Body::Kind kind;
  std::int32_t naif;
  std::string_view name;
  std::string_view debug;
};

// An entry's position must equal the numeric value of its Body::Kind, because naif_id, name and
// fmt_debug index this array by the kind. Asteroid has no entry, so those methods must handle it
// before indexing.
constexpr std::array<Entry, 12> kBodies = {{
    {Body::Kind::SolarSystemBarycenter, 0, "SSB", "SolarSystemBarycenter"},
    {Body::Kind::Sun, 10, "Sun", "Sun"},
    {Body::Kind::Mercury, 199, "Mercury", "Mercury"},
    {Body::Kind::Venus, 299, "Venus", "Venus"},
    {Body::Kind::Earth, 399, "Earth", "Earth"},
    {Body::Kind::Moon, 301, "Moon", "Moon"},
    {Body::Kind::MarsBarycenter, 4, "Mars Barycenter", "MarsBarycenter"},
    {Body::Kind::JupiterBarycenter, 5, "Jupiter Barycenter", "JupiterBarycenter"},
    {Body::Kind::SaturnBarycenter, 6, "Saturn Barycenter", "SaturnBarycenter"},
    {Body::Kind::UranusBarycenter, 7, "Uranus Barycenter", "UranusBarycenter"},
    {Body::Kind::NeptuneBarycenter, 8, "Neptune Barycenter", "NeptuneBarycenter"},
    {Body::Kind::PlutoBarycenter, 9, "Pluto Barycenter", "PlutoBarycenter"},
}};

// Asteroid n has the id 2000000 + n, so 433 becomes 2000433.
constexpr std::int32_t kAsteroidBase = 2000000;

// Lowered names and the bodies they name.
constexpr std::array<std::pair<std::string_view, Body::Kind>, 26> kNames = {{
    {"ssb", Body::Kind::SolarSystemBarycenter},
    {"solar system barycenter", Body::Kind::SolarSystemBarycenter},
    {"solar_system_barycenter", Body::Kind::SolarSystemBarycenter},
    {"sun", Body::Kind::Sun},
    {"mercury", Body::Kind::Mercury},
    {"venus", Body::Kind::Venus},
    {"earth", Body::Kind::Earth},
    {"moon", Body::Kind::Moon},
    {"mars", Body::Kind::MarsBarycenter},
    {"mars barycenter", Body::Kind::MarsBarycenter},
    {"mars_barycenter", Body::Kind::MarsBarycenter},
    {"jupiter", Body::Kind::JupiterBarycenter},
    {"jupiter barycenter", Body::Kind::JupiterBarycenter},
    {"jupiter_barycenter", Body::Kind::JupiterBarycenter},
    {"saturn", Body::Kind::SaturnBarycenter},
    {"saturn barycenter", Body::Kind::SaturnBarycenter},
    {"saturn_barycenter", Body::Kind::SaturnBarycenter},
    {"uranus", Body::Kind::UranusBarycenter},
    {"uranus barycenter", Body::Kind::UranusBarycenter},
    {"uranus_barycenter", Body::Kind::UranusBarycenter},
    {"neptune", Body::Kind::NeptuneBarycenter},
    {"neptune barycenter", Body::Kind::NeptuneBarycenter},
    {"neptune_barycenter", Body::Kind::NeptuneBarycenter},
    {"pluto", Body::Kind::PlutoBarycenter},
    {"pluto barycenter", Body::Kind::PlutoBarycenter},
    {"pluto_barycenter", Body::Kind::PlutoBarycenter},
}};

// Compared with text that is already lowered, so it must itself stay lower case.
constexpr std::string_view kAsteroidPrefix = "asteroid_";

// Takes a code point, not a byte: 0x85 and 0xA0 stand for U+0085 and U+00A0, which UTF-8 writes as
// two bytes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at s; the
// caller has already checked the lead byte's length fits.
char32_t decode(std::string_view s, std::size_t len) {
  // Going through unsigned char matters where char is signed: bytes above 0x7F would otherwise
  // sign-extend and spoil the shifts and ors.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // For example E3 80 80 gives 3 << 12, which is U+3000.
    default: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
}

std::size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  return 0;  // four-byte or stray bytes: never white space
}

// Every white-space character of the list is at most three bytes long.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = lead_length(static_cast<unsigned char>(s.front()));
    // The test order matters: the length is compared with what is left before decode reads the
    // bytes, so a sequence cut short at the end stops the trim instead of being read past.
    if (n == 0 || n > s.size() || !is_white_space(decode(s, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the last character's lead byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = lead_length(static_cast<unsigned char>(s[start]));
    // The sequence must end exactly at the end of the text. For "earth" followed by C2 85, start
    // moves from 6 to 5, n is 2 and 5 + 2 equals the size 7, so U+0085 is removed.
    if (n == 0 || start + n != s.size() || !is_white_space(decode(s.substr(start), n))) break;
    s.remove_suffix(n);
  }
  return s;
}

CallError parse_error(const char* what, std::string_view text) {
  return CallError::local(std::string(what) + std::string(text));
}

}  // namespace

std::int64_t Body::naif_id() const {
  // Widened before the addition, since number 2147483647 plus the base does not fit in 32 bits.
  if (kind_ == Kind::Asteroid) return std::int64_t{kAsteroidBase} + number_;
  return kBodies[static_cast<std::size_t>(kind_)].naif;
}

std::optional<Body> Body::from_naif_id(std::int32_t id) {
  for (const Entry& e : kBodies) {
    if (e.naif == id) return Body(e.kind);
  }
  // Both bounds are exclusive, giving asteroids 1 to 999999; 2000000 would be asteroid 0. Parsing
  // accepts larger numbers, so their ids do not map back here.
  if (id > kAsteroidBase && id < 3000000) return Body::asteroid(id - kAsteroidBase);
  return std::nullopt;
}

std::string Body::name() const {
  // Must keep the spelling of kAsteroidPrefix so that parse can read the name back.
  if (kind_ == Kind::Asteroid) return "asteroid_" + std::to_string(number_);
  return std::string(kBodies[static_cast<std::size_t>(kind_)].name);
}

std::string Body::fmt_debug() const {
  if (kind_ == Kind::Asteroid) return "Asteroid(" + std::to_string(number_) + ")";
  return std::string(kBodies[static_cast<std::size_t>(kind_)].debug);
}

CallResult<Body> Body::parse(std::string_view text) {
  const std::string_view trimmed = trim(text);
  // Lower-casing the ASCII letters answers as the full mapping does here:
  // the only other characters that lower to ASCII letters (the Kelvin sign
  // and the dotted capital I) complete no name.
  std::array<char, 32> small{};
  std::string large;
  char* lowered = small.data();
  // Text of up to 32 bytes, which covers every known name, is lowered on the stack. The view
  // called name points into whichever buffer was used, so both must outlive it.
  if (trimmed.size() > small.size()) {
    large.resize(trimmed.size());
    lowered = large.data();
  }
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view name(lowered, trimmed.size());

  // Once the prefix matches, the name table is never consulted, so a bad number is reported as
  // such and not as an unknown origin.
  if (name.starts_with(kAsteroidPrefix)) {
    std::string_view digits = name.substr(kAsteroidPrefix.size());
    bool negative = false;
    // Only one sign is taken; a second one fails the digit check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return Err{parse_error("asteroid number must be a positive integer: ", text)};
    // Magnitudes up to 2^31, so that -2147483648 parses.
    std::int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return Err{parse_error("asteroid number must be a positive integer: ", text)};
      value = value * 10 + (c - '0');
      // Checking after each digit keeps value at or below 2^31 before the next multiplication, so
      // no length of input can overflow 64 bits. Leading zeros are harmless.
      if (value > (std::int64_t{1} << 31)) {
        return Err{parse_error("asteroid number must be a positive integer: ", text)};
      }
    }
    if (negative) value = -value;
    // The loop lets 2147483648 through for the sake of its negative. Without a minus it is refused
    // here; with one it becomes -2147483648 and gets the "must be positive" message below, as 0
    // does.
    if (value > INT32_MAX) return Err{parse_error("asteroid number must be a positive integer: ", text)};
    if (value <= 0) return Err{parse_error("asteroid number must be positive: ", text)};
    return Body::asteroid(static_cast<std::int32_t>(value));
  }
  // The whole text must match, so two blanks inside "mars barycenter" make it unknown.
  for (const auto& [known, kind] : kNames) {
    if (name == known) return Body(kind);
  }
  return Err{parse_error("unknown origin: ", text)};
}

// For names that came from the engine and not from a user; the message names the interface and
// leaves out parse's own wording.
CallError unrecognized_body_name(std::string_view name, const CallError& /*parse_error*/) {
  return CallError::local("C ABI returned unrecognized body name: " + std::string(name));
}

}  // namespace tarsel
