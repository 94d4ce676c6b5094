/*
 * Converts values between the wrapper's types and the forms the engine's C interface takes:
 * epochs, codes, paths, identifiers and version texts. UTC epochs reach TDB by way of the engine's
 * ISO text, written by one export and read back by another. Input is checked before it reaches the
 * engine, and a refusal comes back as a CallError in the result. The list converters step through
 * their input with next(), and their collect() functions stop at the first error and return it in
 * place of the list.
 */
#include "tarsel/conversions.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tarsel_sys/utf8.hpp"

namespace tarsel {
namespace {

// Room for the engine's longest ISO text and its NUL.
constexpr std::size_t kIsoBuffer = 64;

// Values gathered before an error are dropped. The count serves to reserve space; the end comes
// when next() returns nullopt.
template <class Iter>
CallResult<std::vector<std::string>> collect_all(Iter iter, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  while (auto item = iter.next()) {
    if (!*item) return Err{std::move(*item).error()};
    out.push_back(std::move(item->value()));
  }
  return out;
}

// An empty optional means the end of the list, while a result holding an error means a bad item.
// The position moves on before the check, so a further call after an error goes to the next item.
// The message carries the whole item, NUL byte included.
std::optional<CallResult<std::string>> nul_checked(std::span<const std::string> items, std::size_t& at,
                                                   const char* what) {
  if (at == items.size()) return std::nullopt;
  const std::string& item = items[at++];
  if (item.find('\0') != std::string::npos) {
    return CallResult<std::string>(Err{CallError::local(std::string(what) + " contains a NUL byte: " + item)});
  }
  return CallResult<std::string>(item);
}

}  // namespace

CallResult<std::string> mjd_to_iso(std::int32_t scale, double mjd) {
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  std::array<char, kIsoBuffer> buffer{};
  const std::int32_t status = api.tarsel_mjd_to_iso(scale, buffer.data(), buffer.size(), mjd);
  if (status != 0) return Err{CallError::from_last_error(status)};
  // strnlen keeps the read inside the buffer even if it holds no NUL.
  return tarsel_sys::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

CallResult<double> iso_to_mjd(std::string_view iso, std::int32_t scale) {
  // The engine reads a C string, so it would stop at the NUL and parse just the text before it.
  if (iso.find('\0') != std::string_view::npos) {
    return Err{CallError::local("ISO string contains an interior NUL byte")};
  }
  // A string_view need not end in a NUL, so the text is copied to get one.
  const std::string text(iso);
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  double out = 0.0;
  const std::int32_t status = api.tarsel_iso_to_mjd(text.c_str(), scale, &out);
  if (status != 0) return Err{CallError::from_last_error(status)};
  return out;
}

// A TDB epoch returns as it is, NaN included, with no engine call. A UTC epoch is written as UTC
// text and read back on the TDB scale: 51544.5 is noon on 2000-01-01 and comes out about 64.184 s
// later, near 51544.500743.
CallResult<double> to_mjd_tdb(TimeScale scale, double mjd) {
  if (scale == TimeScale::Tdb) return mjd;
  // The text stays in a stack buffer between the two calls: a bulk
  // conversion makes no allocation per epoch.
  const auto& api = tarsel_sys::EngineApi::ensure_loaded();
  std::array<char, kIsoBuffer> buffer{};
  std::int32_t status =
      api.tarsel_mjd_to_iso(static_cast<std::int32_t>(TimeScale::Utc), buffer.data(), buffer.size(), mjd);
  if (status != 0) return Err{CallError::from_last_error(status)};
  const std::string_view iso(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
  // A length equal to the buffer's means no NUL was found, so the buffer cannot be passed on as a
  // C string.
  if (iso.size() == buffer.size() || !tarsel_sys::is_valid_utf8(iso)) {
    // Not what the engine writes; take the general road with its repairs.
    auto text = mjd_to_iso(static_cast<std::int32_t>(TimeScale::Utc), mjd);
    if (!text) return Err{std::move(text).error()};
    return iso_to_mjd(text.value(), static_cast<std::int32_t>(TimeScale::Tdb));
  }
  double out = 0.0;
  status = api.tarsel_iso_to_mjd(buffer.data(), static_cast<std::int32_t>(TimeScale::Tdb), &out);
  if (status != 0) return Err{CallError::from_last_error(status)};
  return out;
}

// The position moves on before the conversion, so a failed epoch is not tried again by the next
// call.
std::optional<CallResult<double>> EpochsToTdb::next() {
  if (at_ == epochs_.size()) return std::nullopt;
  const Epoch& epoch = epochs_[at_++];
  return to_mjd_tdb(epoch.scale, epoch.mjd);
}

CallResult<std::vector<double>> EpochsToTdb::collect(std::span<const Epoch> epochs) {
  std::vector<double> out;
  out.reserve(epochs.size());
  EpochsToTdb iter(epochs);
  while (auto item = iter.next()) {
    if (!*item) return Err{std::move(*item).error()};
    out.push_back(item->value());
  }
  return out;
}

CallResult<Representation> Representation::from_code(std::int32_t code) {
  // The range check has to come before the cast, which would accept other numbers without
  // complaint.
  if (code < 0 || code > 3) return Err{CallError::local("unknown representation code: " + std::to_string(code))};
  return Representation{static_cast<Value>(code)};
}

CallResult<Frame> Frame::from_code(std::int32_t code) {
  if (code < 0 || code > 2) return Err{CallError::local("unknown frame code: " + std::to_string(code))};
  return Frame{static_cast<Value>(code)};
}

// The UTF-8 check comes first and decides the message when a path fails both. An empty path is
// accepted.
CallResult<std::string> path_to_c_string(std::string_view path) {
  if (!tarsel_sys::is_valid_utf8(path)) return Err{CallError::local("path is not valid UTF-8")};
  if (path.find('\0') != std::string_view::npos) return Err{CallError::local("path contains a NUL byte")};
  return std::string(path);
}

CallResult<std::optional<std::string>> cache_dir_to_c_string(const std::optional<std::string>& path) {
  // No directory is a success without a value, which callers can tell from an empty path.
  if (!path) return std::optional<std::string>();
  if (!tarsel_sys::is_valid_utf8(*path)) return Err{CallError::local("cache_dir is not valid UTF-8")};
  if (path->find('\0') != std::string::npos) return Err{CallError::local("cache_dir contains a NUL byte")};
  return std::optional<std::string>(*path);
}

std::optional<CallResult<std::string>> ObjectIdCStrings::next() { return nul_checked(ids_, at_, "object_id"); }

CallResult<std::vector<std::string>> ObjectIdCStrings::collect(std::span<const std::string> ids) {
  return collect_all(ObjectIdCStrings(ids), ids.size());
}

std::optional<CallResult<std::string>> DesignationCStrings::next() {
  return nul_checked(designations_, at_, "designation");
}

CallResult<std::vector<std::string>> DesignationCStrings::collect(std::span<const std::string> designations) {
  return collect_all(DesignationCStrings(designations), designations.size());
}

// Gives the fewest digits that read back as the same double, without an exponent: 1e-7 becomes
// 0.0000001 and 1.0 becomes 1. NaN loses its sign.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Room for the longest shortest fixed form: 309 integer digits, or the
  // smallest subnormal's "0." and 324 fractional digits.
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  // to_chars writes no NUL, so the end pointer sets the length.
  return std::string(buffer, r.ptr);
}

std::string quoted_text(std::string_view label) {
  std::string out = "\"";
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for values
    // below 0x20.
    const auto c = static_cast<unsigned char>(label[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: {
        char32_t code = 0;
        std::size_t len = 0;
        if (c < 0x20 || c == 0x7F) {
          code = c;
          len = 1;
        } else if (c == 0xC2 && i + 1 < label.size() && static_cast<unsigned char>(label[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(label[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the second block of control characters.
          code = static_cast<unsigned char>(label[i + 1]);
          len = 2;
        }
        // A len of zero marks a byte that needs no escape.
        if (len == 0) {
          out += static_cast<char>(c);
        } else {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code));
          out += buffer;
          // Skips the second byte of a two-byte control character; the loop's own step covers the
          // first.
          i += len - 1;
        }
      }
    }
  }
  return out + "\"";
}

CallResult<std::string> version_field_to_string(const char* field) {
  // Tested first because building a string_view from a null pointer is undefined.
  if (field == nullptr) return Err{CallError::local("version field is null")};
  const std::string_view text(field);
  if (!tarsel_sys::is_valid_utf8(text)) return Err{CallError::local("version field is not valid UTF-8")};
  return std::string(text);
}

}  // namespace tarsel
