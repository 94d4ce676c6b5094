#include "trelline/observers/registry.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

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

std::optional<double> first_number(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (auto v = number_of(*it)) return v;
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

bool is_spacecraft(std::string_view code) {
  return std::find(std::begin(kSpacecraftObservers), std::end(kSpacecraftObservers), code) !=
         std::end(kSpacecraftObservers);
}

// Builds the station of `code` from its object; nothing when it cannot be used.
std::optional<ObservatoryEntry> station(const json& obj, std::string_view code) {
  auto lon = first_number(obj, {"Longitude", "longitude", "lon"});
  auto cos = first_number(obj, {"cos", "rhocosphi", "rho_cos_phi", "Cos"});
  auto sin = first_number(obj, {"sin", "rhosinphi", "rho_sin_phi", "Sin"});
  if (!(lon && cos && sin)) {
    if (!is_spacecraft(code)) return std::nullopt;
    lon = cos = sin = 0.0;
  }
  ObservatoryEntry e;
  e.name = first_string(obj, {"Name", "name"}).value_or("");
  e.longitude_deg = *lon;
  e.rho_cos_phi = *cos;
  e.rho_sin_phi = *sin;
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

}  // namespace

Result<ObservatoryRegistry, ObservatoryRegistryError> ObservatoryRegistry::from_json(std::string_view bytes) {
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& e) {
    // The reader's text without its own prefix and position, then ours.
    std::string what = e.what();
    if (const auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    const auto [line, column] = line_column(bytes, e.byte > 0 ? e.byte - 1 : 0);
    return err(ObservatoryRegistryError::json(json_error_text(what, line, column)));
  }
  ObservatoryRegistry reg;
  const auto insert = [&](const json& obj, std::string_view code) {
    if (auto e = station(obj, code)) reg.entries_[std::string(code)] = std::move(*e);
  };
  if (doc.is_array()) {
    for (const json& el : doc) {
      if (!el.is_object()) continue;
      const auto raw = first_string(el, {"obscode", "Code", "code"});
      if (!raw) return err(ObservatoryRegistryError::json("array entry missing code field"));
      const std::string_view code = text::trim_white_space(*raw);
      if (code.size() != 3) continue;
      insert(el, code);
    }
  } else if (doc.is_object()) {
    // Members in ascending byte order of their keys (the map's order).
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_object()) continue;
      const std::string_view code = text::trim_white_space(key);
      if (code.size() != 3) continue;
      insert(value, code);
    }
  } else {
    return err(ObservatoryRegistryError::json("expected JSON object or array"));
  }
  return reg;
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
