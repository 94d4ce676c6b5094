/*
 * Converts frames, representations and origins to and from their interface codes, NAIF identifiers
 * and names, and rescales covariance axes. Plain origins are answered from one table, read by
 * position with the tag as index or searched by NAIF id. Asteroids and observatories carry a
 * payload, so their factories check it first and return an error text when it does not fit.
 * angular_indices supplies the index list that scale_covariance_axes needs to take a covariance
 * between degrees and radians.
 */
#include "trelline/coordinates/mod.hpp"

#include <stdexcept>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

struct NamedAsteroid {
  std::uint32_t number;
  const char* name;
};
constexpr NamedAsteroid kAsteroidNames[] = {
    {1, "Ceres"},       {2, "Pallas"},  {3, "Juno"},     {4, "Vesta"},    {7, "Iris"},    {10, "Hygiea"},
    {15, "Eunomia"},    {16, "Psyche"}, {31, "Euphrosyne"}, {52, "Europa"}, {65, "Cybele"}, {87, "Sylvia"},
    {88, "Thisbe"},     {107, "Camilla"}, {511, "Davida"}, {704, "Interamnia"},
};

struct PlainOrigin {
  Origin::Tag tag;
  std::int32_t naif;
  const char* display;
  const char* diagnostic;
};
// Rows must stay in Tag order, because the tag's value is the row index: Tag::Moon is 5, so row 5
// must hold 301.
constexpr PlainOrigin kPlain[] = {
    {Origin::Tag::SolarSystemBarycenter, 0, "Solar System Barycenter", "SolarSystemBarycenter"},
    {Origin::Tag::Sun, 10, "Sun", "Sun"},
    {Origin::Tag::Mercury, 199, "Mercury", "Mercury"},
    {Origin::Tag::Venus, 299, "Venus", "Venus"},
    {Origin::Tag::Earth, 399, "Earth", "Earth"},
    {Origin::Tag::Moon, 301, "Moon", "Moon"},
    {Origin::Tag::MarsBarycenter, 4, "Mars Barycenter", "MarsBarycenter"},
    {Origin::Tag::JupiterBarycenter, 5, "Jupiter Barycenter", "JupiterBarycenter"},
    {Origin::Tag::SaturnBarycenter, 6, "Saturn Barycenter", "SaturnBarycenter"},
    {Origin::Tag::UranusBarycenter, 7, "Uranus Barycenter", "UranusBarycenter"},
    {Origin::Tag::NeptuneBarycenter, 8, "Neptune Barycenter", "NeptuneBarycenter"},
    {Origin::Tag::PlutoBarycenter, 9, "Pluto Barycenter", "PlutoBarycenter"},
};

}  // namespace

std::string_view frame_name(Frame f) {
  switch (f) {
    case Frame::ICRF: return "ICRF";
    case Frame::EclipticJ2000: return "EclipticJ2000";
    case Frame::ITRF93: return "ITRF93";
    case Frame::Galactic: return "Galactic";
  }
  return "?";
}

std::string_view representation_name(Representation r) {
  switch (r) {
    case Representation::Cartesian: return "Cartesian";
    case Representation::Keplerian: return "Keplerian";
    case Representation::Cometary: return "Cometary";
    case Representation::Spherical: return "Spherical";
  }
  return "?";
}

std::optional<Frame> frame_from_code(int code) {
  // The range check must precede the cast: the enum is eight bits wide, so 256 would otherwise
  // wrap to 0 and pass for ICRF.
  if (code < 0 || code > 3) return std::nullopt;
  return static_cast<Frame>(code);
}

std::optional<Representation> representation_from_code(int code) {
  if (code < 0 || code > 3) return std::nullopt;
  return static_cast<Representation>(code);
}

Result<Origin, std::string> Origin::asteroid(std::int64_t number) {
  // Compared in 64 bits, before narrowing, so that 4294967297 is refused instead of becoming
  // asteroid 1.
  if (number < 1 || number > static_cast<std::int64_t>(kMaxAsteroidNumber)) {
    return err(text::format(
        "asteroid number {} is out of range 1-{}: its NAIF id 2000000 + number must be a signed 32-bit "
        "integer that names no other body",
        number, kMaxAsteroidNumber));
  }
  Origin o;
  // The tag is set directly because the Origin(Tag) constructor throws for tags that need a
  // payload.
  o.tag_ = Tag::Asteroid;
  o.number_ = static_cast<std::int32_t>(number);
  return o;
}

Result<Origin, std::string> Origin::observatory(std::string_view code) {
  if (code.size() != 3) {
    return err(text::format("observatory code {} must be exactly three bytes", text::quoted(code)));
  }
  Origin o;
  o.tag_ = Tag::Observatory;
  o.code_ = {code[0], code[1], code[2]};
  return o;
}

std::optional<Origin> Origin::from_naif_id(std::int32_t id) {
  for (const auto& p : kPlain) {
    if (p.naif == id) return Origin(p.tag);
  }
  // The comparison is strict because 2000000 itself would mean asteroid 0. The largest id,
  // 2147483647, gives 2145483647, so asteroid() accepts every difference and value() has an
  // origin.
  if (id > 2000000) return Origin::asteroid(id - 2000000).value();
  return std::nullopt;
}

std::string Origin::observatory_code_text() const {
  const std::string_view bytes(code_.data(), code_.size());
  // check_utf8 tests true for bytes that are not UTF-8, hence the placeholder in the first branch.
  return text::check_utf8(bytes) ? std::string("???") : std::string(bytes);
}

std::int32_t Origin::naif_id() const {
  switch (tag_) {
    case Tag::Asteroid:
      // Outside 1..kMaxAsteroidNumber the sum would overflow or name a planet
      // (-1999601 + 2000000 is the Earth).
      if (!has_naif_id()) throw FatalError(text::format("asteroid number {} has no NAIF ID", number_));
      return 2000000 + number_;
    case Tag::Observatory:
      throw FatalError(text::format("Observatory {} does not have a NAIF ID", observatory_code_text()));
    // Asteroid (12) and Observatory (13) lie past the table's last row, 11, so they must be
    // handled before this lookup.
    default: return kPlain[static_cast<int>(tag_)].naif;
  }
}

std::string Origin::display_name() const {
  switch (tag_) {
    case Tag::Asteroid: {
      const char* name = "Unknown";
      for (const auto& a : kAsteroidNames) {
        // Widening both sides keeps a negative number_ from being converted to a large unsigned
        // one.
        if (static_cast<std::int64_t>(a.number) == number_) name = a.name;
      }
      return text::format("Asteroid {} ({})", number_, name);
    }
    case Tag::Observatory: return text::format("Observatory({})", observatory_code_text());
    default: return kPlain[static_cast<int>(tag_)].display;
  }
}

std::string Origin::diagnostic_name(bool alternate) const {
  switch (tag_) {
    case Tag::Asteroid: return text::debug_tuple("Asteroid", {std::to_string(number_)}, alternate);
    case Tag::Observatory: {
      std::vector<std::string> bytes;
      // Through unsigned char a byte 0xFF prints as 255 even where char is signed.
      for (char c : code_) bytes.push_back(std::to_string(static_cast<unsigned char>(c)));
      return text::debug_tuple("Observatory", {text::debug_list(bytes, alternate)}, alternate);
    }
    default: return kPlain[static_cast<int>(tag_)].diagnostic;
  }
}

Matrix6 scale_covariance_axes(const Matrix6& covariance, std::initializer_list<int> indices, double factor) {
  Vector6 s;
  s.fill(1.0);
  for (int k : indices) {
    if (k < 0 || k > 5) {
      throw std::out_of_range(text::format("index out of range: the len is 6 but the index is {}", k));
    }
    // Assigned, not multiplied, so an index listed twice scales its axis once.
    s[static_cast<std::size_t>(k)] = factor;
  }
  Matrix6 out = covariance;
  for (int i = 0; i < 6; ++i) {
    // With factor 2 and index 2 alone, entry (2, 2) grows by 4, (2, 0) by 2, and (0, 0) stays.
    for (int j = 0; j < 6; ++j) out[i][j] *= s[i] * s[j];
  }
  return out;
}

std::initializer_list<int> angular_indices(Representation r) {
  // These lists are static because a returned initializer_list only refers to its array, which
  // would otherwise end with the call.
  static constexpr std::initializer_list<int> kKeplerian = {2, 3, 4, 5};
  static constexpr std::initializer_list<int> kCometary = {2, 3, 4};
  static constexpr std::initializer_list<int> kSpherical = {1, 2, 4, 5};
  switch (r) {
    case Representation::Keplerian: return kKeplerian;
    case Representation::Cometary: return kCometary;
    case Representation::Spherical: return kSpherical;
    case Representation::Cartesian: break;
  }
  return {};
}

}  // namespace trelline
