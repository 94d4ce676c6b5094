// The Arrow IPC schema message that Arrow-based readers take from the footer
// under "ARROW:schema", written as a FlatBuffer by hand.
//
// The FlatBuffer is laid out front to back: the root offset, then each table
// as its vtable followed by the table, with every object a table refers to
// (strings, vectors, sub-tables) placed after it, so that all unsigned
// offsets point forward as the format requires. A table starts with the
// signed distance back to its vtable; a vtable lists its own size, the
// table's size and each field's position in the table (0 for absent).
// Everything is aligned from the start of the buffer, which the message
// places at an 8-byte boundary.
//
// Tables written (field slots in brackets):
//   Message   [0 version: short = 4 (V5), 1 header_type: ubyte = 1 (Schema),
//              2 header: Schema, 3 bodyLength: long = 0]
//   Schema    [0 endianness: short = 0 (little), 1 fields: [Field]]
//   Field     [0 name, 1 nullable: bool, 2 type_type: ubyte, 3 type,
//              5 children: [Field] (empty)]
//   Int       [0 bitWidth: int, 1 is_signed: bool]   (type 2)
//   FloatingPoint [0 precision: short = 2 (DOUBLE)]  (type 3)
//   Utf8, Bool: empty tables                         (types 5, 6)
#include <algorithm>
#include <cstring>

#include "trelline/io/parquet/writer.hpp"

namespace trelline::io::parquet {

namespace {

class FlatBuilder {
 public:
  struct Field {
    int slot;
    int size;                 // 1, 2, 4 or 8; 4 for an offset
    std::uint64_t value = 0;  // ignored for offsets
    bool is_offset = false;
  };
  struct Table {
    std::size_t start = 0;             // where the table (its vtable distance) lies
    std::vector<std::size_t> offsets;  // positions of the offset fields, in the order given
  };

  std::vector<std::uint8_t>& bytes() { return buf_; }

  // Writes a vtable and then its table.
  Table table(const std::vector<Field>& fields) {
    int slots = 0;
    for (const auto& f : fields) slots = std::max(slots, f.slot + 1);
    // Field positions inside the table, each aligned to its size (the table
    // itself starts 8-aligned, with its 4-byte vtable distance first).
    std::vector<int> where(fields.size());
    int size = 4;
    for (int want : {8, 4, 2, 1}) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].size != want) continue;
        size = (size + want - 1) / want * want;
        where[i] = size;
        size += want;
      }
    }
    align(2);
    const std::size_t vtable = buf_.size();
    put(static_cast<std::uint64_t>(2 * (2 + slots)), 2);
    put(static_cast<std::uint64_t>(size), 2);
    for (int s = 0; s < slots; ++s) {
      int pos = 0;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].slot == s) pos = where[i];
      }
      put(static_cast<std::uint64_t>(pos), 2);
    }
    align(8);
    Table t;
    t.start = buf_.size();
    buf_.resize(t.start + static_cast<std::size_t>(size), 0);
    // The table's first word is the signed distance from the vtable to it.
    write_at(t.start, static_cast<std::uint64_t>(t.start - vtable), 4);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::size_t at = t.start + static_cast<std::size_t>(where[i]);
      if (fields[i].is_offset) {
        t.offsets.push_back(at);
      } else {
        write_at(at, fields[i].value, fields[i].size);
      }
    }
    return t;
  }

  // Writes a string (length, bytes, terminating zero); returns its position.
  std::size_t string(std::string_view s) {
    align(4);
    const std::size_t at = buf_.size();
    put(s.size(), 4);
    buf_.insert(buf_.end(), s.begin(), s.end());
    buf_.push_back(0);
    return at;
  }

  // Writes a vector of n offsets; returns its position and each slot's.
  std::pair<std::size_t, std::vector<std::size_t>> offset_vector(std::size_t n) {
    align(4);
    const std::size_t at = buf_.size();
    put(n, 4);
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      slots.push_back(buf_.size());
      put(0, 4);
    }
    return {at, slots};
  }

  // Points the offset at `at` to the object at `target`, which lies after it.
  void patch(std::size_t at, std::size_t target) { write_at(at, target - at, 4); }

  void put(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void align(std::size_t n) {
    while (buf_.size() % n) buf_.push_back(0);
  }

 private:
  void write_at(std::size_t at, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) buf_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::vector<std::uint8_t> buf_;
};

template <class Column>
std::vector<std::uint8_t> schema_flatbuffer(std::span<const Column> columns) {
  using F = FlatBuilder::Field;
  FlatBuilder b;
  b.put(0, 4);  // the root offset
  const auto message = b.table({F{0, 2, 4}, F{1, 1, 1}, F{2, 4, 0, true}, F{3, 8, 0}});
  b.patch(0, message.start);
  const auto schema = b.table({F{0, 2, 0}, F{1, 4, 0, true}});
  b.patch(message.offsets[0], schema.start);
  const auto [fields, field_slots] = b.offset_vector(columns.size());
  b.patch(schema.offsets[0], fields);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    std::uint64_t type_type = 0;
    switch (c.type) {
      case WriteType::Int32:
      case WriteType::UInt8:
        type_type = 2;  // Int
        break;
      case WriteType::Float64:
        type_type = 3;  // FloatingPoint
        break;
      case WriteType::Utf8:
        type_type = 5;
        break;
      case WriteType::Boolean:
        type_type = 6;
        break;
    }
    const auto field = b.table({F{0, 4, 0, true}, F{1, 1, c.nullable ? 1u : 0u}, F{2, 1, type_type},
                                F{3, 4, 0, true}, F{5, 4, 0, true}});
    b.patch(field_slots[i], field.start);
    b.patch(field.offsets[0], b.string(c.name));
    FlatBuilder::Table type;
    switch (c.type) {
      case WriteType::Int32:
        type = b.table({F{0, 4, 32}, F{1, 1, 1}});
        break;
      case WriteType::UInt8:
        type = b.table({F{0, 4, 8}, F{1, 1, 0}});
        break;
      case WriteType::Float64:
        type = b.table({F{0, 2, 2}});
        break;
      case WriteType::Utf8:
      case WriteType::Boolean:
        type = b.table({});
        break;
    }
    b.patch(field.offsets[1], type.start);
    const auto [children, none] = b.offset_vector(0);
    b.patch(field.offsets[2], children);
  }
  b.align(8);
  return std::move(b.bytes());
}

}  // namespace

namespace {

template <class Column>
std::vector<std::uint8_t> schema_message(std::span<const Column> columns) {
  const auto fb = schema_flatbuffer(columns);  // a multiple of 8 bytes
  std::vector<std::uint8_t> out = {0xff, 0xff, 0xff, 0xff};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(fb.size() >> (8 * i)));
  out.insert(out.end(), fb.begin(), fb.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> arrow_schema_message(std::span<const WriteColumn> columns) {
  return schema_message(columns);
}

std::vector<std::uint8_t> arrow_schema_message(std::span<const ColumnView> columns) {
  return schema_message(columns);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out += digits[(v >> (6 * k)) & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += left == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace trelline::io::parquet
