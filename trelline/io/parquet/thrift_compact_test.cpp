/*
 * Exercises the compact protocol's writer and reader together and apart. Fixed byte strings pin
 * down the encoding, and a round trip shows that the reader returns what the writer was given. The
 * skip tests check that a value is passed over to its exact end. Truncated, lying and random bytes
 * then check that `skip` reports errors and stays within the data; most of these cases run through
 * `skip`, as it reaches the header, varint and length checks by itself.
 */
#include "trelline/io/parquet/thrift_compact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace trelline::io::parquet::thrift {
namespace { namespace TARSEL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// Hand-encoded bytes of the compact protocol: the writer must produce them
// and the reader must read them back.
TEST(ThriftCompact, WriterProducesTheProtocolsBytes) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    Bytes bytes;
  };
  // The bytes leave out the outer struct's stop. In the first case 0x15 is delta 1 with type 5,
  // and 0x02 is 1 in zigzag form. For 300 the zigzag value is 600, split into 0xd8 and 0x04. Going
  // from id 5 back to 2 makes the delta negative, so the type byte 0x05 is followed by the id as
  // 0x04 and the value 0.
  const Case cases[] = {
      {"i32 field 1 = 1", [](Writer& w) { w.field_i32(1, 1); }, {0x15, 0x02}},
      {"i32 field 1 = -1", [](Writer& w) { w.field_i32(1, -1); }, {0x15, 0x01}},
      {"i64 field 3 = 300", [](Writer& w) { w.field_i64(3, 300); }, {0x36, 0xd8, 0x04}},
      {"bool true, false", [](Writer& w) { w.field_bool(1, true); w.field_bool(2, false); }, {0x11, 0x12}},
      {"long-form id 20", [](Writer& w) { w.field_i32(20, 0); }, {0x05, 0x28, 0x00}},
      {"id going back", [](Writer& w) { w.field_i32(5, 0); w.field_i32(2, 0); }, {0x55, 0x00, 0x05, 0x04, 0x00}},
      {"string", [](Writer& w) { w.field_string(4, "ab"); }, {0x48, 0x02, 'a', 'b'}},
      {"short list", [](Writer& w) { w.field_list(2, Type::I32, 2); w.i32(0); w.i32(3); }, {0x29, 0x25, 0x00, 0x06}},
      {"long list header", [](Writer& w) { w.field_list(1, Type::I32, 15); for (int i = 0; i < 15; ++i) w.i32(0); },
       [] { Bytes b{0x19, 0xf5, 0x0f}; b.insert(b.end(), 15, 0x00); return b; }()},
      {"nested struct", [](Writer& w) { w.field_struct(1); w.field_i32(1, 2); w.end_struct(); w.field_i32(2, 1); },
       {0x1c, 0x15, 0x04, 0x00, 0x15, 0x02}},
  };
  for (const auto& c : cases) {
    Bytes out;
    Writer w(out);
    w.begin_struct();
    c.write(w);
    w.end_struct();
    Bytes expected = c.bytes;
    expected.push_back(0x00);
    EXPECT_EQ(out, expected) << c.name;
  }
}

// Every type round trips through the writer and reader, including the
// extremes of each integer width and doubles by bit pattern.
TEST(ThriftCompact, ValuesRoundTrip) {
  // 63 and -64 are the last values whose zigzag forms, 126 and 127, fit in one byte; 64 becomes
  // 128 and needs two.
  const std::int64_t i64s[] = {0, 1, -1, 63, -64, 64, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min()};
  const std::int32_t i32s[] = {0, 1, -1, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()};
  const double doubles[] = {0.0, -0.0, 1.5, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(), 5e-324};
  Bytes out;
  Writer w(out);
  w.begin_struct();
  std::int16_t id = 0;
  for (auto v : i64s) w.field_i64(++id, v);
  for (auto v : i32s) w.field_i32(++id, v);
  for (auto v : doubles) w.field_double(++id, v);
  w.field_i16(++id, -32768);
  w.field_i8(++id, -128);
  w.field_string(++id, std::string("x\0y", 3));
  w.end_struct();

  Reader r(out);
  ASSERT_TRUE(r.begin_struct());
  for (auto v : i64s) {
    auto h = r.field_header();
    ASSERT_TRUE(h && h->type == Type::I64);
    EXPECT_EQ(*r.read_i64(), v);
  }
  for (auto v : i32s) {
    auto h = r.field_header();
    ASSERT_TRUE(h && h->type == Type::I32);
    EXPECT_EQ(*r.read_i32(), v);
  }
  for (auto v : doubles) {
    auto h = r.field_header();
    ASSERT_TRUE(h && h->type == Type::Double);
    auto d = r.read_double();
    ASSERT_TRUE(d);
    // Bits are compared because NaN is unequal to itself and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(v));
  }
  ASSERT_TRUE(r.field_header());
  EXPECT_EQ(*r.read_i16(), -32768);
  ASSERT_TRUE(r.field_header());
  EXPECT_EQ(*r.read_i8(), -128);
  ASSERT_TRUE(r.field_header());
  EXPECT_EQ(*r.read_string(), std::string("x\0y", 3));
  auto stop = r.field_header();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->type, Type::Stop);
  EXPECT_EQ(r.position(), out.size());
}

// A struct with every kind of value, skipped whole: the reader lands exactly
// after its stop byte.
TEST(ThriftCompact, SkipsEveryType) {
  Bytes out;
  Writer w(out);
  w.begin_struct();
  w.field_bool(1, true);
  w.field_i8(2, 7);
  w.field_i16(3, 300);
  w.field_double(4, 2.5);
  w.field_string(5, "hello");
  w.field_list(6, Type::Struct, 2);
  for (int i = 0; i < 2; ++i) {
    // List elements have no field header, so each struct is opened with `begin_struct` rather than
    // `field_struct`.
    w.begin_struct();
    w.field_list(1, Type::BoolTrue, 3);
    w.list_bool(true);
    w.list_bool(false);
    w.list_bool(true);
    w.end_struct();
  }
  // Id 40 is 34 past the previous id 6, so this header takes the long form.
  w.field_struct(40);
  w.field_i64(1, -5);
  w.end_struct();
  w.end_struct();
  // A map<binary, i32> of two entries by hand: size 2, key/value types, entries.
  Bytes with_map = {0x02, 0x85, 0x01, 'k', 0x02, 0x01, 'l', 0x04};
  // In the map, 0x85 is key type 8 and value type 5, and the entries are k = 1 and l = 2.
  Bytes whole = out;
  whole.insert(whole.end(), with_map.begin(), with_map.end());
  // These two bytes stay unread, which shows that the skip stops after the map's last entry
  // instead of running to the end.
  whole.push_back(0x15);  // i32 field 1 = 1 after the skipped ones
  whole.push_back(0x02);

  Reader r(whole);
  ASSERT_TRUE(r.skip(Type::Struct));
  EXPECT_EQ(r.position(), out.size());
  ASSERT_TRUE(r.skip(Type::Map));
  EXPECT_EQ(r.position(), out.size() + with_map.size());
}

// Bytes that lie: truncation anywhere, lengths past the end, nesting past the
// bound, lists longer than their bytes, varints of more than 64 bits.
TEST(ThriftCompact, HostileBytesAreErrors) {
  Bytes out;
  Writer w(out);
  w.begin_struct();
  w.field_string(1, "abcdef");
  w.field_list(2, Type::I64, 3);
  w.i64(1);
  w.i64(-1000000);
  w.i64(5);
  w.field_struct(3);
  w.field_double(1, 1.0);
  w.end_struct();
  w.end_struct();
  // The full length is left out because it parses; each shorter cut loses at least the outer stop
  // byte.
  for (std::size_t n = 0; n < out.size(); ++n) {
    Reader r(std::span<const std::uint8_t>(out.data(), n));
    EXPECT_FALSE(r.skip(Type::Struct)) << "cut at " << n;
  }

  struct Case {
    const char* name;
    Bytes bytes;
    Type type;
    const char* message;
  };
  // The list case claims 65535 elements with one byte left. The overflow case has 0x02 in its
  // tenth byte, which would be bit 64. Deep nesting repeats 0x1c, a field of type struct with
  // delta 1, so each byte opens one more level until the bound is hit.
  const Case cases[] = {
      {"binary past the end", {0x05, 'a'}, Type::Binary, "thrift: binary of 5 bytes overruns the data"},
      {"list longer than its bytes", {0xf5, 0xff, 0xff, 0x03, 0x00}, Type::List,
       "thrift: list of 65535 elements overruns the data"},
      {"eleven-byte varint", Bytes(11, 0x80), Type::I64, "thrift: varint longer than 10 bytes"},
      {"truncated varint", Bytes(3, 0x80), Type::I64, "thrift: truncated varint"},
      {"varint past 64 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, Type::I64,
       "thrift: varint overflows 64 bits"},
      {"unknown field type", {0x1d}, Type::Struct, "thrift: unknown field type 13"},
      {"bad list boolean", {0x11, 0x07}, Type::List, "thrift: invalid boolean byte 7"},
      {"deep nesting", Bytes(200, 0x1c), Type::Struct, "thrift: nesting deeper than 64"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes, 100);
    auto s = r.skip(c.type);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind(), ParquetError::Kind::Format) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    ASSERT_TRUE(s.error().offset()) << c.name;
    EXPECT_GE(*s.error().offset(), 100u) << c.name;  // offsets are the file's
  }

  const Bytes past_i32 = {0x80, 0x80, 0x80, 0x80, 0x10};  // zigzag 2^32: 2^31, past i32
  Reader r32(past_i32);
  // Read with `read_i32`, because `skip` checks the varint but not the range of the integer type.
  auto v = r32.read_i32();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "thrift: i32 out of range");
}

// Random bytes never crash the skipper and never move it past the end.
TEST(ThriftCompact, RandomBytesNeverOverrun) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(45);
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    Reader r(b);
    auto s = r.skip(Type::Struct);
    // Success and failure are both acceptable here. The position must stay within the data,
    // because the reader finds the bytes left by unsigned subtraction.
    EXPECT_LE(r.position(), b.size());
    (void)s;
  }
}

}}  // namespace
}  // namespace trelline::io::parquet::thrift
