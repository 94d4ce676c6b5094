// Frames, origins and element representations: the codes, payloads and names
// by which every state says how it is expressed.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quennic/linalg/generic.hpp"
#include "trelline/result.hpp"

namespace trelline {

using Matrix6 = quennic::Matrix<6>;
using Matrix3 = quennic::Matrix<3>;
using Vector3 = quennic::Vector<3>;
using Vector6 = quennic::Vector<6>;

enum class Frame : std::uint8_t { ICRF = 0, EclipticJ2000 = 1, ITRF93 = 2, Galactic = 3 };

enum class Representation : std::uint8_t { Cartesian = 0, Keplerian = 1, Cometary = 2, Spherical = 3 };

// Names used in messages and diagnostic forms alike.
std::string_view frame_name(Frame f);
std::string_view representation_name(Representation r);
inline std::string display(Frame f) { return std::string(frame_name(f)); }
inline std::string display(Representation r) { return std::string(representation_name(r)); }

// A frame or representation from its interface code; empty for other codes.
std::optional<Frame> frame_from_code(int code);
std::optional<Representation> representation_from_code(int code);

// The largest asteroid number whose NAIF identifier 2000000 + number fits a
// signed 32-bit integer.
inline constexpr std::uint32_t kMaxAsteroidNumber = 2147483647u - 2000000u;

// The centre of a state. Compared by tag and payload.
class Origin {
 public:
  enum class Tag : std::uint8_t {
    SolarSystemBarycenter = 0,
    Sun = 1,
    Mercury = 2,
    Venus = 3,
    Earth = 4,
    Moon = 5,
    MarsBarycenter = 6,
    JupiterBarycenter = 7,
    SaturnBarycenter = 8,
    UranusBarycenter = 9,
    NeptuneBarycenter = 10,
    PlutoBarycenter = 11,
    Asteroid = 12,
    Observatory = 13,
  };

  constexpr Origin() = default;
  // One of the twelve plain origins; Asteroid and Observatory need their
  // payload and are made by asteroid() and observatory().
  constexpr explicit Origin(Tag plain) : tag_(plain) {
    if (plain == Tag::Asteroid || plain == Tag::Observatory) {
      throw std::invalid_argument("Origin(Tag): asteroids and observatories need a number or a code");
    }
  }

  static constexpr Origin ssb() { return Origin(Tag::SolarSystemBarycenter); }
  static constexpr Origin sun() { return Origin(Tag::Sun); }
  static constexpr Origin earth() { return Origin(Tag::Earth); }
  static constexpr Origin moon() { return Origin(Tag::Moon); }

  // Asteroid by number, 1 to kMaxAsteroidNumber; any other number is refused
  // because its NAIF identifier would overflow or alias another body.
  static Result<Origin, std::string> asteroid(std::int64_t number);
  // Asteroid of any signed 32-bit number, as an orbit file may name one: the
  // file keeps what it was given. Only numbers 1 to kMaxAsteroidNumber have a
  // NAIF identifier (has_naif_id()); a consumer that needs one checks first.
  static constexpr Origin asteroid_of_any_number(std::int32_t number) {
    Origin o;
    o.tag_ = Tag::Asteroid;
    o.number_ = number;
    return o;
  }
  // Observatory by its three-character code (three bytes).
  static Result<Origin, std::string> observatory(std::string_view code);
  // The origin of a NAIF identifier: 0, 10, 199, 299, 399, 301, 4 to 9, or an
  // asteroid 2000000 + n with n >= 1. Empty for any other identifier.
  static std::optional<Origin> from_naif_id(std::int32_t id);

  constexpr Tag tag() const { return tag_; }
  constexpr bool is_observatory() const { return tag_ == Tag::Observatory; }
  constexpr bool is_asteroid() const { return tag_ == Tag::Asteroid; }
  // The asteroid number (0 for other origins).
  constexpr std::uint32_t asteroid_number() const { return static_cast<std::uint32_t>(number_); }
  // The same number with its sign, as origins from files may carry any.
  constexpr std::int32_t signed_asteroid_number() const { return number_; }
  // The observatory code bytes (zeros for other origins).
  constexpr const std::array<char, 3>& observatory_code() const { return code_; }
  // The code as text: the three bytes when they are UTF-8, else "???".
  std::string observatory_code_text() const;

  // Whether naif_id() has an answer: not for observatories, nor for asteroids
  // numbered outside 1 to kMaxAsteroidNumber.
  bool has_naif_id() const {
    return tag_ != Tag::Observatory &&
           (tag_ != Tag::Asteroid || (number_ >= 1 && static_cast<std::uint32_t>(number_) <= kMaxAsteroidNumber));
  }
  // NAIF identifier. An observatory has none, nor has an asteroid numbered
  // outside 1 to kMaxAsteroidNumber: asking for one is a violated contract
  // (FatalError "Observatory {} does not have a NAIF ID", "asteroid number {}
  // has no NAIF ID").
  std::int32_t naif_id() const;

  // "Sun", "Asteroid 4 (Vesta)", "Observatory(F51)".
  std::string display_name() const;
  // "Sun", "Asteroid(4)", "Observatory([70, 53, 49])"; alternate: the
  // multi-line diagnostic form (text::DebugStruct).
  std::string diagnostic_name(bool alternate = false) const;

  friend constexpr bool operator==(const Origin&, const Origin&) = default;

 private:
  Tag tag_ = Tag::SolarSystemBarycenter;
  std::int32_t number_ = 0;
  std::array<char, 3> code_{};
};

inline std::string display(const Origin& o) { return o.display_name(); }

// Every entry (i, j) multiplied by s_i s_j, s_k = factor for the listed
// element indices and 1 for the others: the degree/radian conversion of a
// covariance. An index above 5 throws std::out_of_range.
Matrix6 scale_covariance_axes(const Matrix6& covariance, std::initializer_list<int> indices, double factor);

// The angular element indices of a representation (none for Cartesian).
std::initializer_list<int> angular_indices(Representation r);

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

}  // namespace trelline
