/*
 * Translates frames, origins, time scales and covariance codes between their in-memory types and
 * the exact text or numbers used in files, and checks that orbital elements lie in their domain.
 * Lookups that return an optional leave the meaning of a miss to the caller; the parse_ functions
 * and epoch_from_wire turn it into an OrbitTextError that quotes the input. Frame and body names
 * sit in tables indexed by enumerator value, used for both directions, so a table and its
 * enumeration must change together.
 */
#include "trelline/io/wire_names.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "trelline/text/format.hpp"

namespace trelline::io {

namespace {

// The position of a name is the numeric value of its Frame, because both lookups below cast
// between the two.
constexpr std::array<std::string_view, 4> kFrameNames = {"ICRF", "EclipticJ2000", "ITRF93", "Galactic"};

// In the order of Origin::Tag.
constexpr std::array<std::string_view, 12> kBodyNames = {
    "SolarSystemBarycenter", "Sun", "Mercury", "Venus", "Earth", "Moon", "MarsBarycenter", "JupiterBarycenter",
    "SaturnBarycenter", "UranusBarycenter", "NeptuneBarycenter", "PlutoBarycenter"};

constexpr std::string_view kAsteroidPrefix = "Asteroid(";

// One optional sign, then one or more ASCII digits and nothing else, within
// the signed 32-bit range.
std::optional<std::int32_t> parse_signed32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty text and a lone sign.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Beyond 2^31 no later digit can bring the value back; stop before the
    // accumulator could overflow on a long run of digits.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  // The loop lets 2147483648 through because it is valid with a minus sign. This check then
  // accepts "-2147483648" and refuses "2147483648".
  if (v < -2147483648LL || v > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::string_view frame_wire_name(Frame f) {
  const auto i = static_cast<std::size_t>(f);
  // A value beyond the table is written as "ICRF" instead of reading past the end.
  return i < kFrameNames.size() ? kFrameNames[i] : std::string_view("ICRF");
}

std::optional<Frame> frame_from_wire_name(std::string_view text) {
  for (std::size_t i = 0; i < kFrameNames.size(); ++i) {
    if (text == kFrameNames[i]) return static_cast<Frame>(i);
  }
  return std::nullopt;
}

// Tries body names, then three-character observatory codes, then the asteroid form. Body names
// must come first: "Sun" also has three characters and would otherwise be taken for an observatory
// code. Matching is exact, including case.
std::optional<Origin> origin_from_wire_name(std::string_view text) {
  for (std::size_t i = 0; i < kBodyNames.size(); ++i) {
    if (text == kBodyNames[i]) return Origin(static_cast<Origin::Tag>(i));
  }
  if (text.size() == 3) {
    for (char c : text) {
      // The cast matters where char is signed: a byte above 0x7F would be negative there and slip
      // through the comparison.
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return Origin::observatory(text).value();
  }
  // Requires at least one character between the prefix and the closing bracket, which also keeps
  // the length computed below from wrapping around.
  if (text.size() < kAsteroidPrefix.size() + 2) return std::nullopt;
  if (!text.starts_with(kAsteroidPrefix) || text.back() != ')') return std::nullopt;
  // "Asteroid(433)" has 13 characters and the prefix 9, so the number is the 13 - 9 - 1 = 3
  // characters from position 9. A signed number such as "Asteroid(-5)" is read as well.
  const auto number = parse_signed32(text.substr(kAsteroidPrefix.size(), text.size() - kAsteroidPrefix.size() - 1));
  if (!number) return std::nullopt;
  return Origin::asteroid_of_any_number(*number);
}

// The reverse of origin_from_wire_name. It appends to the caller's string, so text already in
// there is kept.
void append_origin_wire_name(std::string& out, const Origin& o) {
  switch (o.tag()) {
    case Origin::Tag::Asteroid: {
      out += kAsteroidPrefix;
      // A signed 32-bit number takes at most 11 characters, sign included. to_chars writes no
      // terminating zero, so the length comes from r.ptr.
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof buf, o.signed_asteroid_number());
      out.append(buf, r.ptr);
      out += ')';
      return;
    }
    case Origin::Tag::Observatory: {
      const auto& code = o.observatory_code();
      out.append(code.data(), code.size());
      return;
    }
    // The remaining tags index the body table directly, so a new body tag needs its name added at
    // the same position.
    default: out += kBodyNames[static_cast<std::size_t>(o.tag())];
  }
}

std::string origin_wire_name(const Origin& o) {
  std::string s;
  append_origin_wire_name(s, o);
  return s;
}

std::string_view time_scale_wire_name(TimeScale s) { return s == TimeScale::TDB ? "TDB" : "UTC"; }

Result<Epoch, OrbitTextError> epoch_from_wire(double mjd, std::string_view time_scale) {
  if (time_scale == "TDB") return Epoch{mjd, TimeScale::TDB};
  if (time_scale == "UTC") return Epoch{mjd, TimeScale::UTC};
  // The error takes a frame text and an origin text. A bad time scale goes in the first with a
  // "time_scale=" label, which tells it from a bad frame name.
  return err(OrbitTextError::unsupported_observer_frame("time_scale=" + std::string(time_scale), ""));
}

Result<Frame, OrbitTextError> parse_frame_field(std::string_view text) {
  if (auto f = frame_from_wire_name(text)) return *f;
  return err(OrbitTextError::unsupported_observer_frame(std::string(text), ""));
}

Result<Origin, OrbitTextError> parse_origin_field(std::string_view text) {
  if (auto o = origin_from_wire_name(text)) return *o;
  return err(OrbitTextError::unsupported_observer_frame("", std::string(text)));
}

// An absent code is a valid answer, an empty optional, and not an error. Codes 6 and 9 give that
// dimension with the flag off; 16 and 19 are the same dimensions plus ten, with the flag on.
Result<std::optional<CovDim>, OrbitTextError> parse_cov_dim(std::string_view orbit_id,
                                                            std::optional<std::uint8_t> code) {
  if (!code) return std::optional<CovDim>();
  switch (*code) {
    case 6: return std::optional<CovDim>(CovDim{6, false});
    case 9: return std::optional<CovDim>(CovDim{9, false});
    case 16: return std::optional<CovDim>(CovDim{6, true});
    case 19: return std::optional<CovDim>(CovDim{9, true});
    default: return err(OrbitTextError::unknown_cov_dim(std::string(orbit_id), *code));
  }
}

// Returns the first fault found, or nothing when the checked elements are in range. Only the
// elements with a bounded domain are looked at; the remaining angles are accepted at any value.
std::optional<ElementDomainFault> element_domain_fault(Representation r, const std::array<double, 6>& elements,
                                                       AngleUnit unit) {
  // Cartesian elements have no bounded domain, so they leave before any check.
  if (r == Representation::Cartesian) return std::nullopt;
  const auto& names = kElementWireNames[static_cast<std::size_t>(r)];
  const bool radians = unit == AngleUnit::Radians;
  // Limits are expressed through half a turn in the file's unit, so one comparison serves both
  // degrees and radians.
  const double half_turn = radians ? std::numbers::pi : 180.0;
  // "[0, π]" in the file's unit, and the value read in the other unit when
  // it could be a slip of units at all.
  auto angle_fault = [&](std::size_t k, std::string_view range) -> ElementDomainFault {
    const double v = elements[k];
    const std::string value = text::general_number(v);
    std::string out = text::format("{} = {} is outside {}: the file's angles are {}", names[k], value, range,
                                   radians ? "radians" : "degrees");
    // The hint helps when degrees were put in a file of radians: an inclination of 10 is out of
    // range there, and the message adds that 10 rad would be about 573 degrees. Values of a
    // million or more get no hint.
    if (std::fabs(v) < 1e6) {
      out += radians ? text::format(" ({} rad would be {:.1}°)", value, v * 180.0 / std::numbers::pi)
                     : text::format(" ({} deg would be {:.4} rad)", value, v * std::numbers::pi / 180.0);
    }
    return {names[k], std::move(out)};
  };
  if (r == Representation::Spherical) {
    const double lat = elements[2];
    if (lat < -half_turn / 2 || lat > half_turn / 2) {
      return angle_fault(2, radians ? "[-π/2, π/2]" : "[-90, 90]");
    }
    return std::nullopt;
  }
  // Keplerian (a, e, i, ...) and cometary (q, e, i, ...) rows.
  const double size = elements[0], e = elements[1], i = elements[2];
  if (r == Representation::Cometary && size <= 0.0) {
    return ElementDomainFault{names[0], text::format("q = {} au is not above zero", text::general_number(size))};
  }
  if (e < 0.0) return ElementDomainFault{names[1], text::format("e = {} is negative", text::general_number(e))};
  // Applies to closed orbits only: a hyperbolic row with e = 1.2 and a = -3 passes, while e = 0.5
  // with the same a is a fault.
  if (r == Representation::Keplerian && e < 1.0 && size <= 0.0) {
    return ElementDomainFault{names[0], text::format("a = {} au is not above zero, as a closed orbit (e = {} < 1) needs",
                                                    text::general_number(size), text::general_number(e))};
  }
  // Both ends are allowed, so an inclination of exactly 180 degrees is accepted.
  if (i < 0.0 || i > half_turn) return angle_fault(2, radians ? "[0, π]" : "[0, 180]");
  return std::nullopt;
}

}  // namespace trelline::io
