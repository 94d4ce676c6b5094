// Reads a Parquet file column by column and prints what it holds as JSON,
// for the Python tests that compare it with independent readers:
// {"rows": N, "columns": [{"path": [...], "type": "Float64", "physical": 5,
//   "values": [...]} or {"path": [...], "error": {...}}]}, or {"error": {...}}
// when the file does not open. Values: "f:" + the float64 bit pattern in hex
// (Float32 widened), "i:" + decimal, "b:0"/"b:1", "x:" + hex for bytes and
// text, null for nulls. An optional second argument is the decoded-size limit.
//
// `--each LIMIT FILE...` reads every FILE in one process and prints one such
// line per file, in order: the fuzzing tests read thousands of damaged files,
// and a sanitised process per file cost most of their time. Each file's name
// goes to stderr before it is read, so a crash names the file that caused it.
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "trelline/io/parquet/reader.hpp"

using namespace trelline::io::parquet;
using nlohmann::json;

namespace {

json error_json(const ParquetError& e) {
  json j{{"kind", kind_name(e.kind())}, {"message", e.message()}, {"debug", e.debug_string()}};
  if (e.column()) j["column"] = *e.column();
  if (e.page()) j["page"] = *e.page();
  if (e.row_group()) j["row_group"] = *e.row_group();
  return j;
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s = "x:";
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string float_bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  char buf[24];
  std::snprintf(buf, sizeof buf, "f:%016llx", static_cast<unsigned long long>(u));
  return buf;
}

void append(const Column& c, json& values) {
  for (std::size_t r = 0; r < c.size(); ++r) {
    if (!c.is_valid(r)) {
      values.push_back(nullptr);
      continue;
    }
    switch (c.type) {
      case ColumnType::Boolean: values.push_back(c.as<std::uint8_t>()[r] ? "b:1" : "b:0"); break;
      case ColumnType::Int8: values.push_back("i:" + std::to_string(c.as<std::int8_t>()[r])); break;
      case ColumnType::Int16: values.push_back("i:" + std::to_string(c.as<std::int16_t>()[r])); break;
      case ColumnType::Int32: values.push_back("i:" + std::to_string(c.as<std::int32_t>()[r])); break;
      case ColumnType::Int64: values.push_back("i:" + std::to_string(c.as<std::int64_t>()[r])); break;
      case ColumnType::UInt8: values.push_back("i:" + std::to_string(c.as<std::uint8_t>()[r])); break;
      case ColumnType::UInt16: values.push_back("i:" + std::to_string(c.as<std::uint16_t>()[r])); break;
      case ColumnType::UInt32: values.push_back("i:" + std::to_string(c.as<std::uint32_t>()[r])); break;
      case ColumnType::UInt64: values.push_back("i:" + std::to_string(c.as<std::uint64_t>()[r])); break;
      case ColumnType::Float32: values.push_back(float_bits(c.as<float>()[r])); break;
      case ColumnType::Float64: values.push_back(float_bits(c.as<double>()[r])); break;
      case ColumnType::Utf8:
      case ColumnType::Binary: values.push_back(hex(c.bytes()[r])); break;
    }
  }
}

// Names and messages quote the file's bytes, which need not be UTF-8.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json read_one(const char* path, const ReaderOptions& options) {
  auto reader = ParquetReader::open_file(path, options);
  json out;
  if (!reader) {
    out["error"] = error_json(reader.error());
    return out;
  }
  out["rows"] = reader->metadata().num_rows;
  out["columns"] = json::array();
  for (std::size_t c = 0; c < reader->columns().size(); ++c) {
    const ColumnDescriptor& d = reader->columns()[c];
    json col{{"path", d.path},
             {"type", column_type_name(column_type_of(d))},
             {"physical", static_cast<int>(d.physical)}};
    const SchemaElement& e = *d.element;
    if (e.logical_type) col["logical"] = static_cast<int>(e.logical_type->kind);
    if (e.converted_type) col["converted"] = static_cast<int>(*e.converted_type);
    if (e.scale) col["scale"] = *e.scale;
    if (e.logical_type && e.logical_type->kind == LogicalType::Kind::Decimal) {
      col["scale"] = e.logical_type->decimal_scale;
    }
    json values = json::array();
    bool failed = false;
    for (std::size_t g = 0; g < reader->num_row_groups() && !failed; ++g) {
      const std::size_t which[] = {c};
      auto batch = reader->read_row_group(g, which);
      if (!batch) {
        col["error"] = error_json(batch.error());
        failed = true;
        break;
      }
      append(batch->columns[0], values);
    }
    if (!failed) col["values"] = std::move(values);
    out["columns"].push_back(std::move(col));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--each") == 0) {
    ReaderOptions options;
    options.max_decoded_size = std::stoull(argv[2]);
    for (int i = 3; i < argc; ++i) {
      std::fprintf(stderr, "%s\n", argv[i]);
      std::fflush(stderr);
      std::printf("%s\n", dump(read_one(argv[i], options)).c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [LIMIT] | --each LIMIT FILE...\n", argv[0]);
    return 2;
  }
  ReaderOptions options;
  if (argc > 2) options.max_decoded_size = std::stoull(argv[2]);
  std::printf("%s\n", dump(read_one(argv[1], options)).c_str());
  return 0;
}
