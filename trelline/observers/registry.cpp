#include "trelline/observers/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>
#include <vector>

#include "trelline/observers/codes.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/number.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

using nlohmann::json;

// A number from a JSON number or from a string that is wholly a decimal.
std::optional<double> number_of(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return text::parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

// A station constant and the key it was read from.
struct Constant {
  double value = 0.0;
  const char* key = "";
};

std::optional<Constant> first_number(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (auto v = number_of(*it)) return Constant{*v, k};
  }
  return std::nullopt;
}

// NOTE: rho cos phi' and rho sin phi' are the components of a station's
// geocentric distance in Earth equatorial radii, so a station on the ground
// has both within about 1.001 in magnitude. Two radii leave room for any
// ground or airborne site and still catch a distance written in km or m, or a
// misplaced exponent.
constexpr double kMaxParallaxConstant = 2.0;

// Why a station constant cannot be a station's, or nothing.
std::optional<std::string> constant_fault(const Constant& c, bool longitude) {
  if (!std::isfinite(c.value)) return text::format("is not finite: {}", text::general(c.value));
  if (longitude && !(c.value >= 0.0 && c.value <= 360.0)) {
    return text::format("is outside [0, 360] degrees: {}", text::general(c.value));
  }
  if (!longitude && !(std::fabs(c.value) <= kMaxParallaxConstant)) {
    return text::format("is beyond {} Earth radii in magnitude: {}", kMaxParallaxConstant, text::general(c.value));
  }
  return std::nullopt;
}

std::optional<std::string> first_string(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The space-based observatories need no parallax constants.
bool is_spacecraft(std::string_view code) { return spacecraft_observer(code) != nullptr; }

// Builds the station of `code` from its object: the station, nothing when
// the object lacks a constant (spacecraft and roving codes), or the refusal of
// a constant that the object gives but no station can have.
std::variant<std::monostate, ObservatoryEntry, ObservatoryRegistryError> station(const json& obj,
                                                                                std::string_view code) {
  auto lon = first_number(obj, {"Longitude", "longitude", "lon"});
  auto cos = first_number(obj, {"cos", "rhocosphi", "rho_cos_phi", "Cos"});
  auto sin = first_number(obj, {"sin", "rhosinphi", "rho_sin_phi", "Sin"});
  for (const auto& [c, longitude] : {std::pair{&lon, true}, std::pair{&cos, false}, std::pair{&sin, false}}) {
    if (!*c) continue;
    if (auto fault = constant_fault(**c, longitude)) {
      return ObservatoryRegistryError::invalid_field(std::string(code), (*c)->key, std::move(*fault));
    }
  }
  if (!(lon && cos && sin)) {
    if (!is_spacecraft(code)) return std::monostate{};
    lon = cos = sin = Constant{};
  }
  ObservatoryEntry e;
  e.name = first_string(obj, {"Name", "name"}).value_or("");
  e.longitude_deg = lon->value;
  e.rho_cos_phi = cos->value;
  e.rho_sin_phi = sin->value;
  std::copy(code.begin(), code.end(), e.code.begin());
  return e;
}

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Builds the document from the JSON reader's events, keeping where and why
// the text stops being JSON, so that every failure of the reader (a syntax
// error, a number beyond the double range) becomes our error with its
// position rather than an exception.
//
// A finished member of a top-level object, or element of a top-level array,
// goes to `finished` (with its key, or nullptr in an array) and leaves the
// document: the list of thousands of stations is never held whole as a
// document, only each station while it is read.
class DocumentBuilder {
 public:
  json document;
  std::function<void(const std::string* key, json& value)> finished;
  std::optional<std::string> failure;  // the reader's text without its tag
  std::size_t failure_byte = 0;
  // Real lists nest three deep; a file of nothing but brackets would
  // otherwise build a document tens of times its size before it fails.
  static constexpr std::size_t kMaxDepth = 16;
  bool too_deep = false;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    member_ = &(*open_.back())[k];
    if (open_.size() == 1) top_key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string& token, const json::exception& e) {
    // The reader's text without its "[json.exception...] " tag and, for a
    // syntax error, without its own position: ours follows. A syntax error
    // is placed where the text went wrong, a number out of range at its
    // first character (`byte` counts the whole token).
    std::string what = e.what();
    const bool syntax = dynamic_cast<const json::parse_error*>(&e) != nullptr;
    if (const auto cut = what.find(syntax ? ": " : "] "); cut != std::string::npos) what = what.substr(cut + 2);
    failure = std::move(what);
    failure_byte = syntax || token.empty() || token.size() > byte ? byte : byte - token.size() + 1;
    return false;
  }

 private:
  // The slot of the next value: the document, the next element of the open
  // array or the member named by the last key.
  json* slot() {
    if (open_.empty()) return &document;
    json& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back();
      return &container.back();
    }
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    *slot() = json(std::forward<V>(v));
    if (open_.size() == 1) hand_over();
    return true;
  }
  bool open(json empty) {
    if (open_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    json* s = slot();
    *s = std::move(empty);
    open_.push_back(s);
    return true;
  }
  bool close() {
    open_.pop_back();
    if (open_.size() == 1) hand_over();
    return true;
  }
  // Hands the top-level member or element just finished to `finished` and
  // drops it from the document.
  void hand_over() {
    json& top = *open_.front();
    if (top.is_array()) {
      finished(nullptr, top.back());
      top.erase(top.size() - 1);
    } else {
      // Not member_: a member that is itself an object has moved member_ to
      // its own members.
      finished(&top_key_, top[top_key_]);
      top.erase(top_key_);
      member_ = nullptr;
    }
  }
  // Containers being filled, outermost first. An array grows only while it is
  // the innermost, so pointers to its elements held here stay valid.
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::string top_key_;  // of the top-level member being read
};

}  // namespace

Result<ObservatoryRegistry, ObservatoryRegistryError> ObservatoryRegistry::from_json(std::string_view bytes) {
  // NOTE: no exception of the JSON library may leave the reader; a file that
  // makes it throw is refused like any other malformed file.
  try {
    // What each top-level member or element comes to, decided as it is read.
    // The members of an object are applied afterwards in ascending byte order
    // of their keys, a later member of the same key replacing an earlier
    // one; the elements of an array in their order. The first refusal in
    // that order is the answer, once the whole text has read as JSON.
    using Station = std::variant<std::monostate, ObservatoryEntry, ObservatoryRegistryError>;
    std::map<std::string, Station> members;
    std::vector<Station> elements;
    bool refused_element = false;
    DocumentBuilder builder;
    builder.finished = [&](const std::string* key, json& value) {
      if (key != nullptr) {
        Station& slot = members[*key];
        slot = std::monostate{};
        if (!value.is_object()) return;
        const std::string_view code = text::trim_white_space(*key);
        if (code.size() == 3) slot = station(value, code);
        return;
      }
      if (refused_element || !value.is_object()) return;
      const auto raw = first_string(value, {"obscode", "Code", "code"});
      if (!raw) {
        elements.emplace_back(ObservatoryRegistryError::json("array entry missing code field"));
      } else if (const std::string_view code = text::trim_white_space(*raw); code.size() == 3) {
        elements.push_back(station(value, code));
      }
      refused_element = !elements.empty() && std::holds_alternative<ObservatoryRegistryError>(elements.back());
    };
    if (!json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
      if (builder.too_deep) {
        return err(ObservatoryRegistryError::json(
            text::format("nesting deeper than {} levels", DocumentBuilder::kMaxDepth)));
      }
      const auto [line, column] = line_column(bytes, builder.failure_byte > 0 ? builder.failure_byte - 1 : 0);
      return err(ObservatoryRegistryError::json(
          json_error_text(builder.failure.value_or("not a JSON document"), line, column)));
    }
    if (!builder.document.is_array() && !builder.document.is_object()) {
      return err(ObservatoryRegistryError::json("expected JSON object or array"));
    }
    ObservatoryRegistry reg;
    const auto apply = [&](Station& s) {
      if (auto* e = std::get_if<ObservatoryEntry>(&s)) {
        const std::string code(e->code.begin(), e->code.end());
        reg.entries_[code] = std::move(*e);
      }
      return std::get_if<ObservatoryRegistryError>(&s);
    };
    for (auto& [key, s] : members) {
      if (auto* refusal = apply(s)) return err(std::move(*refusal));
    }
    for (Station& s : elements) {
      if (auto* refusal = apply(s)) return err(std::move(*refusal));
    }
    return reg;
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (const auto cut = what.find("] "); cut != std::string::npos) what = what.substr(cut + 2);
    return err(ObservatoryRegistryError::json(what));
  }
}

Result<ObservatoryRegistry, ObservatoryRegistryError> ObservatoryRegistry::load(const std::string& path) {
  auto read = read_regular_file(path, kObservatoryCodesMaxBytes);
  if (!read.ok()) return err(ObservatoryRegistryError::io(std::move(read).error()));
  const std::string bytes = std::move(read).value();
  return from_json(bytes);
}

const ObservatoryEntry* ObservatoryRegistry::get(std::string_view code) const {
  if (code.size() != 3) return nullptr;
  const auto it = entries_.find(std::string(code));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace trelline
