// The Thrift compact protocol, as Parquet stores its footer and page headers.
//
// A struct is a run of fields ended by a zero byte. A field header is one byte
// (delta of the field id from the previous one << 4 | type), or, with a zero
// delta, a type byte followed by the id as a zigzag varint. Integers are
// zigzag LEB128 varints, doubles 8 little-endian bytes, binaries a varint
// length and the bytes, booleans live in the field header (1 true, 2 false)
// or, inside a list, one byte each. A list header is (size << 4 | element
// type), with size 15 meaning the size follows as a varint.
//
// The reader trusts nothing: every length is checked against the bytes left,
// nesting is bounded, a list cannot claim more elements than it has bytes
// for, and unknown fields are skipped by their type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trelline/io/parquet/parquet_error.hpp"
#include "trelline/result.hpp"

namespace trelline::io::parquet::thrift {

enum class Type : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

// Structs and containers nest at most this deep; Parquet's own structures
// need fewer than ten levels.
inline constexpr int kMaxNesting = 64;
// A list holds at most this many elements, whatever the bytes allow.
inline constexpr std::uint64_t kMaxListSize = std::uint64_t{1} << 24;

struct FieldHeader {
  Type type = Type::Stop;  // Stop ends the struct
  std::int16_t id = 0;
};

struct ListHeader {
  Type element = Type::Stop;
  std::uint32_t size = 0;
};

template <class T>
using R = Result<T, ParquetError>;

class Reader {
 public:
  // `base` is the file offset of data[0], so that errors name file offsets.
  explicit Reader(std::span<const std::uint8_t> data, std::uint64_t base = 0) : data_(data), base_(base) {}

  std::size_t position() const { return pos_; }
  std::uint64_t file_offset() const { return base_ + pos_; }

  // Struct framing: begin/end keep the previous field id and the depth.
  R<Unit> begin_struct();
  void end_struct();
  R<FieldHeader> field_header();

  R<bool> read_bool(const FieldHeader& h);  // a field's boolean (in its header)
  R<bool> read_list_bool();                 // a list element's boolean
  R<std::int8_t> read_i8();
  R<std::int16_t> read_i16();
  R<std::int32_t> read_i32();
  R<std::int64_t> read_i64();
  R<double> read_double();
  R<std::span<const std::uint8_t>> read_binary();
  R<std::string> read_string();
  R<ListHeader> read_list_header();

  // Skips a value of the given type (any nesting within the bound).
  R<Unit> skip(Type type);

  // An error at the current position.
  ParquetError error(std::string message) const;

 private:
  R<std::uint64_t> varint();
  R<Unit> skip_depth(Type type, int depth);

  std::span<const std::uint8_t> data_;
  std::uint64_t base_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::int16_t> last_ids_;
  std::int16_t last_id_ = 0;
};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void begin_struct();
  void end_struct();  // writes the stop byte

  void field_bool(std::int16_t id, bool v);
  void field_i8(std::int16_t id, std::int8_t v);
  void field_i16(std::int16_t id, std::int16_t v);
  void field_i32(std::int16_t id, std::int32_t v);
  void field_i64(std::int16_t id, std::int64_t v);
  void field_double(std::int16_t id, double v);
  void field_binary(std::int16_t id, std::span<const std::uint8_t> v);
  void field_string(std::int16_t id, const std::string& v);
  void field_list(std::int16_t id, Type element, std::uint32_t size);
  void field_struct(std::int16_t id);  // follow with the members and end_struct()

  void list_header(Type element, std::uint32_t size);
  void list_bool(bool v);
  void i32(std::int32_t v);
  void i64(std::int64_t v);
  void string(const std::string& v);

 private:
  void field_header(std::int16_t id, Type type);
  void varint(std::uint64_t v);

  std::vector<std::uint8_t>& out_;
  std::vector<std::int16_t> last_ids_;
  std::int16_t last_id_ = 0;
};

}  // namespace trelline::io::parquet::thrift
