// Writes a Parquet file from a table described in JSON, for the Python tests
// that read it back with independent readers.
//
// Usage: trelline_parquet_write_probe TABLE.json OUT.parquet
// TABLE: {"rows_per_page": n?, "rows_per_row_group": n?, "columns": [{"name",
// "type": "utf8|float64|uint8|int32|boolean", "nullable", and either
// "values": [...] (null for a null; float64 as 16 hex digits of the bit
// pattern; utf8 as hex of its bytes) or "rows": n for the generated pattern
// of row r: float64 r * 0.25 - 1000, int32 r * 7919 - 2^30 (wrapping),
// uint8 r mod 256, boolean r mod 3 == 0, utf8 decimal r; null where
// r mod 7 == 3 when nullable}]}.
// Prints the error's diagnostic form and exits 1 when the writer refuses.
#include <bit>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "trelline/io/parquet/writer.hpp"

using namespace trelline::io::parquet;

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

WriteType parse_type(const std::string& t) {
  if (t == "utf8") return WriteType::Utf8;
  if (t == "float64") return WriteType::Float64;
  if (t == "uint8") return WriteType::UInt8;
  if (t == "int32") return WriteType::Int32;
  if (t == "boolean") return WriteType::Boolean;
  throw std::runtime_error("unknown type " + t);
}

WriteColumn column(const nlohmann::json& j) {
  WriteColumn c;
  c.name = j.at("name").get<std::string>();
  c.type = parse_type(j.at("type").get<std::string>());
  c.nullable = j.value("nullable", false);
  if (j.contains("rows")) {
    const std::size_t n = j.at("rows").get<std::size_t>();
    if (c.nullable) c.valid.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
      if (c.nullable) c.valid[r] = r % 7 != 3;
      switch (c.type) {
        case WriteType::Float64: c.f64.push_back(static_cast<double>(r) * 0.25 - 1000); break;
        case WriteType::Int32:
          c.i32.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(r) * 7919u - (1u << 30)));
          break;
        case WriteType::UInt8: c.u8.push_back(static_cast<std::uint8_t>(r % 256)); break;
        case WriteType::Boolean: c.u8.push_back(r % 3 == 0); break;
        case WriteType::Utf8: c.text.push_back(std::to_string(r)); break;
      }
    }
    return c;
  }
  const auto& values = j.at("values");
  bool any_null = false;
  for (const auto& v : values) any_null = any_null || v.is_null();
  if (any_null) c.valid.resize(values.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    const auto& v = values[r];
    if (any_null) c.valid[r] = !v.is_null();
    switch (c.type) {
      case WriteType::Float64:
        c.f64.push_back(v.is_null() ? 0.0 : std::bit_cast<double>(std::stoull(v.get<std::string>(), nullptr, 16)));
        break;
      case WriteType::Int32: c.i32.push_back(v.is_null() ? 0 : v.get<std::int32_t>()); break;
      case WriteType::UInt8: c.u8.push_back(v.is_null() ? 0 : v.get<std::uint8_t>()); break;
      case WriteType::Boolean: c.u8.push_back(v.is_null() ? 0 : v.get<bool>()); break;
      case WriteType::Utf8: c.text.push_back(v.is_null() ? std::string() : unhex(v.get<std::string>())); break;
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: trelline_parquet_write_probe TABLE.json OUT.parquet\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto table = nlohmann::json::parse(in);
  std::vector<WriteColumn> columns;
  for (const auto& j : table.at("columns")) columns.push_back(column(j));
  WriteLimits limits;
  if (table.contains("rows_per_page")) limits.rows_per_page = table.at("rows_per_page").get<std::size_t>();
  if (table.contains("rows_per_row_group")) limits.rows_per_row_group = table.at("rows_per_row_group").get<std::size_t>();
  auto r = write_parquet_file(argv[2], columns, limits);
  if (!r) {
    std::cout << r.error().debug_string() << "\n";
    return 1;
  }
  return 0;
}
