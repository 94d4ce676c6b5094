/*
 * Decodes and encodes the Thrift compact protocol. The reader moves `pos_` through a span, checks
 * the bytes left before each advance and returns errors that carry a file offset; the writer
 * appends to a vector the caller owns. Both keep the previous field id and a stack of outer ones,
 * because a short field header stores just the difference between ids, so `begin_struct` and
 * `end_struct` must pair up. A caller reads a field header, then calls the read method for its
 * type, or `skip` for a field it doesn't want. The writer doesn't check that element counts or
 * nesting match what follows.
 */
#include "trelline/io/parquet/thrift_compact.hpp"

#include <bit>
#include <cstring>

namespace trelline::io::parquet::thrift {

namespace {

// Zigzag puts the sign in the lowest bit so that small negatives stay short: 0, -1, 1, -2 become
// 0, 1, 2, 3. Here an odd `v` turns the mask into all ones, so 1 gives 0 ^ ~0 = -1.
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Accepts 0 as well, so callers test for a zero type themselves.
bool is_known_type(std::uint8_t t) { return t <= static_cast<std::uint8_t>(Type::Struct); }

}  // namespace

ParquetError Reader::error(std::string message) const {
  // The offset is where reading has got to, so bytes already consumed lie before it.
  return ParquetError(ParquetError::Kind::Format, std::move(message)).at_offset(base_ + pos_);
}

R<std::uint64_t> Reader::varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos_ >= data_.size()) return err(error("thrift: truncated varint"));
    const std::uint8_t b = data_[pos_++];
    // The tenth byte lands at shift 63, where just its lowest bit fits; its other value bits would
    // be lost.
    if (shift == 63 && (b & 0x7e) != 0) return err(error("thrift: varint overflows 64 bits"));
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return err(error("thrift: varint longer than 10 bytes"));
}

R<Unit> Reader::begin_struct() {
  if (depth_ >= kMaxNesting) return err(error("thrift: nesting deeper than 64"));
  ++depth_;
  // The enclosing struct's last id is parked while ids in this one count from 0. `end_struct`
  // brings it back, so the next sibling's delta is added to the right field.
  last_ids_.push_back(last_id_);
  last_id_ = 0;
  return Unit{};
}

void Reader::end_struct() {
  if (depth_ > 0) --depth_;
  if (!last_ids_.empty()) {
    last_id_ = last_ids_.back();
    last_ids_.pop_back();
  }
}

R<FieldHeader> Reader::field_header() {
  if (pos_ >= data_.size()) return err(error("thrift: truncated struct"));
  const std::uint8_t b = data_[pos_++];
  if (b == 0) return FieldHeader{};
  const std::uint8_t t = b & 0x0f;
  // A nonzero byte such as 0x10 can still carry type 0, which isn't a stop byte.
  if (t == 0 || !is_known_type(t)) return err(error("thrift: unknown field type " + std::to_string(t)));
  FieldHeader h;
  h.type = static_cast<Type>(t);
  const int delta = b >> 4;
  if (delta != 0) {
    // Added as an int, so that 32767 plus a delta is seen as too large instead of being narrowed
    // first.
    const int id = last_id_ + delta;
    if (id > INT16_MAX) return err(error("thrift: field id overflows"));
    h.id = static_cast<std::int16_t>(id);
  } else {
    auto v = varint();
    if (!v) return err(std::move(v.error()));
    const std::int64_t id = unzigzag(*v);
    if (id < INT16_MIN || id > INT16_MAX) return err(error("thrift: field id out of range"));
    h.id = static_cast<std::int16_t>(id);
  }
  last_id_ = h.id;
  return h;
}

R<bool> Reader::read_bool(const FieldHeader& h) {
  if (h.type == Type::BoolTrue) return true;
  if (h.type == Type::BoolFalse) return false;
  return err(error("thrift: expected a boolean field"));
}

R<bool> Reader::read_list_bool() {
  if (pos_ >= data_.size()) return err(error("thrift: truncated boolean"));
  const std::uint8_t b = data_[pos_++];
  // Writers differ on false inside containers: 2 by the protocol, 0 by some.
  if (b == 1) return true;
  if (b == 2 || b == 0) return false;
  return err(error("thrift: invalid boolean byte " + std::to_string(b)));
}

R<std::int8_t> Reader::read_i8() {
  if (pos_ >= data_.size()) return err(error("thrift: truncated byte"));
  return static_cast<std::int8_t>(data_[pos_++]);
}

R<std::int16_t> Reader::read_i16() {
  auto v = varint();
  if (!v) return err(std::move(v.error()));
  const std::int64_t x = unzigzag(*v);
  if (x < INT16_MIN || x > INT16_MAX) return err(error("thrift: i16 out of range"));
  return static_cast<std::int16_t>(x);
}

R<std::int32_t> Reader::read_i32() {
  auto v = varint();
  if (!v) return err(std::move(v.error()));
  const std::int64_t x = unzigzag(*v);
  if (x < INT32_MIN || x > INT32_MAX) return err(error("thrift: i32 out of range"));
  return static_cast<std::int32_t>(x);
}

R<std::int64_t> Reader::read_i64() {
  auto v = varint();
  if (!v) return err(std::move(v.error()));
  return unzigzag(*v);
}

R<double> Reader::read_double() {
  // `pos_` advances after a bounds check and so can't pass the end, which keeps this unsigned
  // subtraction from wrapping.
  if (data_.size() - pos_ < 8) return err(error("thrift: truncated double"));
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

R<std::span<const std::uint8_t>> Reader::read_binary() {
  auto n = varint();
  if (!n) return err(std::move(n.error()));
  // Comparing with the bytes left, rather than adding the length to `pos_`, keeps a huge length
  // from wrapping round. The result is a view into the reader's data, not a copy.
  if (*n > data_.size() - pos_) return err(error("thrift: binary of " + std::to_string(*n) + " bytes overruns the data"));
  auto s = data_.subspan(pos_, static_cast<std::size_t>(*n));
  pos_ += static_cast<std::size_t>(*n);
  return s;
}

R<std::string> Reader::read_string() {
  auto b = read_binary();
  if (!b) return err(std::move(b.error()));
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

R<ListHeader> Reader::read_list_header() {
  if (pos_ >= data_.size()) return err(error("thrift: truncated list header"));
  const std::uint8_t b = data_[pos_++];
  const std::uint8_t t = b & 0x0f;
  if (!is_known_type(t) || t == 0) return err(error("thrift: unknown list element type " + std::to_string(t)));
  std::uint64_t size = b >> 4;
  if (size == 15) {
    auto v = varint();
    if (!v) return err(std::move(v.error()));
    size = *v;
  }
  // Every element takes at least one byte, so a list cannot hold more
  // elements than bytes remain.
  if (size > data_.size() - pos_ || size > kMaxListSize) {
    return err(error("thrift: list of " + std::to_string(size) + " elements overruns the data"));
  }
  ListHeader h;
  // A boolean element type is written as 1 (true) by the protocol's writers
  // and 2 by some; both mean one byte per element.
  h.element = static_cast<Type>(t == 2 ? 1 : t);
  // The limit of 2^24 above means this narrowing loses nothing.
  h.size = static_cast<std::uint32_t>(size);
  return h;
}

// Counting starts from the structs already opened with `begin_struct`, so the bound covers those
// and the skipped value's own nesting together.
R<Unit> Reader::skip(Type type) { return skip_depth(type, depth_); }

R<Unit> Reader::skip_depth(Type type, int depth) {
  if (depth >= kMaxNesting) return err(error("thrift: nesting deeper than 64"));
  switch (type) {
    case Type::Stop:
      return err(error("thrift: cannot skip a stop"));
    case Type::BoolTrue:
    case Type::BoolFalse:
      return Unit{};  // field booleans live in the header
    case Type::Byte:
      if (pos_ >= data_.size()) return err(error("thrift: truncated byte"));
      ++pos_;
      return Unit{};
    case Type::I16:
    case Type::I32:
    case Type::I64: {
      auto v = varint();
      if (!v) return err(std::move(v.error()));
      return Unit{};
    }
    case Type::Double:
      if (data_.size() - pos_ < 8) return err(error("thrift: truncated double"));
      pos_ += 8;
      return Unit{};
    case Type::Binary: {
      auto b = read_binary();
      if (!b) return err(std::move(b.error()));
      return Unit{};
    }
    case Type::List:
    case Type::Set: {
      auto h = read_list_header();
      if (!h) return err(std::move(h.error()));
      for (std::uint32_t i = 0; i < h->size; ++i) {
        // Inside a container a boolean takes a byte of its own, while `skip_depth` would consume
        // nothing for it. The list header has already folded type 2 into 1, so one comparison is
        // enough.
        if (h->element == Type::BoolTrue) {
          auto b = read_list_bool();
          if (!b) return err(std::move(b.error()));
        } else {
          auto s = skip_depth(h->element, depth + 1);
          if (!s) return s;
        }
      }
      return Unit{};
    }
    case Type::Map: {
      auto n = varint();
      if (!n) return err(std::move(n.error()));
      // An empty map is its size alone, with no byte for the key and value types.
      if (*n == 0) return Unit{};
      if (*n > data_.size() - pos_) return err(error("thrift: map overruns the data"));
      if (pos_ >= data_.size()) return err(error("thrift: truncated map header"));
      const std::uint8_t kv = data_[pos_++];
      const std::uint8_t kt = kv >> 4, vt = kv & 0x0f;
      if (kt == 0 || vt == 0 || !is_known_type(kt) || !is_known_type(vt)) {
        return err(error("thrift: unknown map element type"));
      }
      for (std::uint64_t i = 0; i < *n; ++i) {
        for (std::uint8_t t : {kt, vt}) {
          // These types come straight from the map's type byte, so both boolean codes are tested.
          if (t == 1 || t == 2) {
            auto b = read_list_bool();
            if (!b) return err(std::move(b.error()));
          } else {
            auto s = skip_depth(static_cast<Type>(t), depth + 1);
            if (!s) return s;
          }
        }
      }
      return Unit{};
    }
    case Type::Struct: {
      // A nested struct keeps its own field-id chain.
      const std::int16_t saved = last_id_;
      last_id_ = 0;
      for (;;) {
        auto h = field_header();
        if (!h) return err(std::move(h.error()));
        if (h->type == Type::Stop) break;
        auto s = skip_depth(h->type, depth + 1);
        if (!s) return s;
      }
      last_id_ = saved;
      return Unit{};
    }
  }
  return err(error("thrift: unknown type"));
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit: 600, the zigzag form of 300, is
    // written as 0xd8, 0x04.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::begin_struct() {
  last_ids_.push_back(last_id_);
  last_id_ = 0;
}

void Writer::end_struct() {
  out_.push_back(0);
  if (!last_ids_.empty()) {
    last_id_ = last_ids_.back();
    last_ids_.pop_back();
  }
}

void Writer::field_header(std::int16_t id, Type type) {
  const int delta = id - last_id_;
  // The short form has four bits for the delta, and 0 there marks the long form. A repeated, lower
  // or distant id is therefore written in full: id 20 after 0, as an I32, becomes 0x05, 0x28.
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<std::uint8_t>((delta << 4) | static_cast<int>(type)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(type));
    varint(zigzag(id));
  }
  last_id_ = id;
}

void Writer::field_bool(std::int16_t id, bool v) { field_header(id, v ? Type::BoolTrue : Type::BoolFalse); }
void Writer::field_i8(std::int16_t id, std::int8_t v) {
  field_header(id, Type::Byte);
  out_.push_back(static_cast<std::uint8_t>(v));
}
void Writer::field_i16(std::int16_t id, std::int16_t v) {
  field_header(id, Type::I16);
  varint(zigzag(v));
}
void Writer::field_i32(std::int16_t id, std::int32_t v) {
  field_header(id, Type::I32);
  varint(zigzag(v));
}
void Writer::field_i64(std::int16_t id, std::int64_t v) {
  field_header(id, Type::I64);
  varint(zigzag(v));
}
void Writer::field_double(std::int16_t id, double v) {
  field_header(id, Type::Double);
  const auto bits = std::bit_cast<std::uint64_t>(v);
  // Low byte first, as `read_double` expects; working on the bit pattern preserves -0.0 and NaN
  // payloads.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
void Writer::field_binary(std::int16_t id, std::span<const std::uint8_t> v) {
  field_header(id, Type::Binary);
  varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}
void Writer::field_string(std::int16_t id, const std::string& v) {
  field_binary(id, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}
// Writes the headers alone. The caller must follow with exactly `size` elements, using the methods
// that take no id.
void Writer::field_list(std::int16_t id, Type element, std::uint32_t size) {
  field_header(id, Type::List);
  list_header(element, size);
}
void Writer::field_struct(std::int16_t id) {
  // The header has to come before `begin_struct`: its delta counts from the outer struct's
  // previous field, and it sets the id that `begin_struct` saves for the next sibling.
  field_header(id, Type::Struct);
  begin_struct();
}
void Writer::list_header(Type element, std::uint32_t size) {
  // A size of 15 itself takes the long form, since that nibble announces a varint: 15 elements of
  // I32 give 0xf5, 0x0f.
  if (size < 15) {
    out_.push_back(static_cast<std::uint8_t>((size << 4) | static_cast<unsigned>(element)));
  } else {
    out_.push_back(static_cast<std::uint8_t>(0xf0 | static_cast<unsigned>(element)));
    varint(size);
  }
}
void Writer::list_bool(bool v) { out_.push_back(v ? 1 : 2); }
void Writer::i32(std::int32_t v) { varint(zigzag(v)); }
void Writer::i64(std::int64_t v) { varint(zigzag(v)); }
void Writer::string(const std::string& v) {
  varint(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

}  // namespace trelline::io::parquet::thrift
