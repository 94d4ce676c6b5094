// Page value decoding: the RLE/bit-packed hybrid against an encoder written
// here from the layout's definition, PLAIN and BYTE_STREAM_SPLIT against
// hand-laid bytes, the codecs against their own libraries' compressors, and
// every truncation or out-of-range value reported as a fault.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trelline/io/parquet/codecs.hpp"
#include "trelline/io/parquet/rle_hybrid.hpp"
#include "trelline/io/parquet/values.hpp"

namespace trelline::io::parquet {
namespace { namespace TARSEL_UNITY_ID {

using Bytes = std::vector<std::uint8_t>;

// Writes seven bits at a time, lowest first, with the high bit set while more follow. 600 is 4 *
// 128 + 88, so it becomes 0xD8 (88 with the high bit) and then 0x04. Zero still writes one byte.
void put_varint(Bytes& b, std::uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(v));
}

// A reference encoder: alternate RLE runs (of repeated stretches) and
// bit-packed groups, packing bit by bit.
Bytes encode_hybrid(const std::vector<std::uint32_t>& v, int width, bool use_rle) {
  Bytes out;
  std::size_t i = 0;
  while (i < v.size()) {
    // Measures the stretch of equal values that starts at i. Repeats that begin later, inside a
    // packed run, are not looked for, so they are packed along with their neighbours.
    std::size_t j = i;
    while (j < v.size() && v[j] == v[i]) ++j;
    if (use_rle && j - i >= 8) {
      // A low bit of 0 marks a repeated run and the bits above it hold the length.
      put_varint(out, (j - i) << 1);
      // The value takes as many whole bytes as the width needs, lowest first: two at width 13,
      // none at width 0.
      for (int k = 0; k < (width + 7) / 8; ++k) out.push_back(static_cast<std::uint8_t>(v[i] >> (8 * k)));
      i = j;
      continue;
    }
    // Packed runs are made of groups of eight, here at most four, or 32 values. Rounding up lets a
    // short tail fill its last group: nine values left make two groups.
    const std::size_t groups = std::min<std::size_t>((v.size() - i + 7) / 8, 4);
    // A low bit of 1 marks a packed run, and the bits above it count groups rather than values.
    put_varint(out, (groups << 1) | 1);
    const std::size_t start = out.size();
    // Eight values of `width` bits fill exactly `width` bytes, so a group's size is whole for any
    // width. The bytes must start as zero because the loop below only sets bits.
    out.resize(start + groups * width, 0);
    for (std::size_t k = 0; k < groups * 8; ++k) {
      // Positions past the end are padded with zeros. The reader has to know the real count, since
      // the run itself does not tell padding from values.
      const std::uint32_t x = i + k < v.size() ? v[i + k] : 0;
      for (int b = 0; b < width; ++b) {
        if ((x >> b) & 1) {
          // Value k starts at bit k * width, counted from the low end of the first byte. At width
          // 3, value 3 starts at bit 9, which is bit 1 of the second byte.
          const std::size_t bit = k * width + b;
          out[start + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
      }
    }
    // The last group may reach past the input, so the position is capped at its end.
    i = std::min(v.size(), i + groups * 8);
  }
  return out;
}

// Decodes n values in one call and returns the buffer even when there was a fault. The width must
// be one that make accepts, as its result is used unchecked. `*fault` is overwritten each time, so
// callers can reuse one variable.
std::vector<std::uint32_t> decode(const Bytes& b, int width, std::size_t n, std::optional<DecodeFault>* fault) {
  std::vector<std::uint32_t> out(n);
  auto dec = RleHybridDecoder::make(b, width);
  *fault = dec->next(out);
  return out;
}

// Fixed bytes tie the decoder to the layout itself, where a round trip would miss a mistake shared
// with the encoder above.
TEST(RleHybrid, KnownBitPackedLayout) {
  // Values 0..7 at width 3 pack to 10001000 11000110 11111010.
  const Bytes b = {0x03, 0x88, 0xC6, 0xFA};
  // The header 0x03 is one packed group: 3 >> 1 = 1, with the low bit set.
  std::optional<DecodeFault> f;
  EXPECT_EQ(decode(b, 3, 8, &f), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(f);
  // An RLE run of 300 copies of 0x1234 at width 13: header 600 as LEB128.
  const Bytes r = {0xD8, 0x04, 0x34, 0x12};
  // The run value takes two bytes at width 13 and is stored low byte first, so 0x34, 0x12 reads as
  // 0x1234.
  EXPECT_EQ(decode(r, 13, 300, &f), std::vector<std::uint32_t>(300, 0x1234));
  EXPECT_FALSE(f);
}

TEST(RleHybrid, RoundTripsEveryWidth) {
  // The fixed seed gives the same sequence on each run with the same library, so a failure can be
  // repeated.
  std::mt19937_64 rng(45);
  for (int width = 0; width <= 32; ++width) {
    // With false the encoder writes packed runs alone, so the same values test both layouts.
    for (bool rle : {false, true}) {
      std::vector<std::uint32_t> v(1000);
      // The shift is done in 64 bits because width 32 would be undefined on a 32-bit operand.
      // Width 0 gives a mask of 0 and so nothing but zeros.
      const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Stretches of repeats so that both kinds of run occur.
        v[i] = (i % 100 < 30 && i > 0) ? v[i - 1] : static_cast<std::uint32_t>(rng() & mask);
      }
      const Bytes b = encode_hybrid(v, width, rle);
      std::optional<DecodeFault> f;
      EXPECT_EQ(decode(b, width, v.size(), &f), v) << "width " << width;
      EXPECT_FALSE(f) << "width " << width;
      // Reading in small pieces gives the same values.
      auto dec = RleHybridDecoder::make(b, width);
      // Pieces of seven drift against the groups of eight, so calls start at each position within
      // a group and often end inside a run. The last piece has six values, as 1000 = 142 * 7 + 6.
      std::vector<std::uint32_t> pieces(v.size());
      for (std::size_t at = 0; at < v.size(); at += 7) {
        ASSERT_FALSE(dec->next(std::span(pieces).subspan(at, std::min<std::size_t>(7, v.size() - at))));
      }
      EXPECT_EQ(pieces, v);
    }
  }
}

// Each case breaks the input at a different point, and the exact message shows which check caught
// it.
TEST(RleHybrid, FaultsInsteadOfReadingPastTheEnd) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width;
    std::size_t count;
    const char* message;
  };
  // Header 0x10 is a repeated run of eight. At width 13 its value needs two bytes but one is
  // there, and at width 3 the value 9 is above 7. Header 0x03 promises three packed bytes at width
  // 3 and finds one. Header 0x04 repeats its value twice, so a third value asks for another
  // header.
  const Case cases[] = {
      {"empty", {}, 3, 1, "RLE/bit-packed run header runs past the end of its data"},
      {"header cut", {0x80}, 3, 1, "RLE/bit-packed run header runs past the end of its data"},
      {"header too long", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 3, 1, "RLE/bit-packed run header longer than five bytes"},
      {"run value cut", {0x10, 0x34}, 13, 1, "RLE run value runs past the end of its data"},
      {"run value too wide", {0x10, 0x09}, 3, 1, "RLE run value 9 is wider than 3 bits"},
      {"packed cut", {0x03, 0x88}, 3, 8, "bit-packed run runs past the end of its data"},
      {"too few values", {0x04, 0x01}, 1, 3, "RLE/bit-packed run header runs past the end of its data"},
  };
  for (const Case& c : cases) {
    std::optional<DecodeFault> f;
    decode(c.bytes, c.width, c.count, &f);
    // The test has to stop here when there is no fault, since the next line reads through it.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->message, c.message) << c.name;
  }
  // The values of a cut final group that do lie inside the input still read.
  std::optional<DecodeFault> f;
  // Two 3-bit values take six bits, which the single byte 0x88 covers: its low three bits are 0
  // and the next three are 1.
  EXPECT_EQ(decode({0x03, 0x88}, 3, 2, &f), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(f);
  // Widths run from 0 to 32; the values just outside on both sides are refused.
  EXPECT_FALSE(RleHybridDecoder::make({}, 33));
  EXPECT_FALSE(RleHybridDecoder::make({}, -1));
  // Width zero needs no bytes at all.
  EXPECT_EQ(decode({}, 0, 5, &f), std::vector<std::uint32_t>(5, 0));
  EXPECT_FALSE(f);
}

// Levels straight to validity agree with the levels themselves compared to
// the maximum, over runs of every kind: bit-packed stretches whose groups
// start at any offset, repeated runs of present and absent values, and the
// widths of one, two and three levels of optional groups.
TEST(Levels, ValidityMatchesTheLevels) {
  std::mt19937 rng(7);
  // A maximum of 1 takes the one-bit path, which copies bits without comparing. Maxima of 2 and 5
  // leave some codes of their width unused, while 3 uses all four codes of two bits.
  for (std::uint32_t max_level : {1u, 2u, 3u, 5u}) {
    const int width = bit_width_for(max_level);
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<std::uint32_t> levels;
      const std::size_t n = 1 + rng() % 300;
      while (levels.size() < n) {
        // Long runs of one level (RLE) between noisy stretches (bit-packed).
        const std::uint32_t v = rng() % (max_level + 1);
        // About one stretch in three has 8 to 47 levels and is long enough for a repeated run; the
        // others have 1 to 5.
        const std::size_t len = rng() % 3 == 0 ? 8 + rng() % 40 : 1 + rng() % 5;
        for (std::size_t k = 0; k < len && levels.size() < n; ++k) {
          // The length tells the two kinds apart: a long stretch repeats v, a short one draws each
          // level anew.
          levels.push_back(len >= 8 ? v : static_cast<std::uint32_t>(rng() % (max_level + 1)));
        }
      }
      for (bool use_rle : {false, true}) {
        const Bytes runs = encode_hybrid(levels, width, use_rle);
        // Fewer values than were encoded are asked for too: a page ends
        // inside a run.
        for (std::size_t take : {n, n - n / 3}) {
          // The filler 7 is neither valid result, so a row the decoder skipped would show up.
          std::vector<std::uint8_t> got(take, 7);
          auto present = decode_validity_v2(runs, max_level, got);
          ASSERT_TRUE(present) << present.error().message;
          std::size_t want_present = 0;
          for (std::size_t i = 0; i < take; ++i) {
            ASSERT_EQ(got[i], levels[i] == max_level ? 1 : 0) << "max " << max_level << " row " << i;
            // The comparison counts as 0 or 1, giving an expected total that does not depend on
            // the decoder's own counting.
            want_present += levels[i] == max_level;
          }
          EXPECT_EQ(*present, want_present);
          // Two bytes are enough for the length: at most 300 levels of up to three bits come
          // nowhere near 65536 bytes. The upper two bytes of the prefix stay zero.
          Bytes v1 = {static_cast<std::uint8_t>(runs.size()), static_cast<std::uint8_t>(runs.size() >> 8), 0, 0};
          v1.insert(v1.end(), runs.begin(), runs.end());
          v1.push_back(0xEE);  // the value section that follows
          std::size_t used = 0;
          std::vector<std::uint8_t> got1(take, 7);
          auto present1 = decode_validity_v1(v1, max_level, got1, used);
          ASSERT_TRUE(present1);
          EXPECT_EQ(got1, got);
          // The extra byte after the runs must not be counted, or a caller would start reading the
          // values one byte late.
          EXPECT_EQ(used, runs.size() + 4);
        }
      }
    }
  }
  // The faults of the level decoders: a level above the maximum, in a
  // bit-packed or a repeated run, and a section shorter than its prefix.
  std::vector<std::uint8_t> out(16);
  // Without repeated runs the level 3 sits in a packed group, and two bits are wide enough to hold
  // it.
  auto high = decode_validity_v2(encode_hybrid({2, 0, 3, 1}, 2, false), 2, std::span(out).first(4));
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().message, "level 3 exceeds the column's maximum 2");
  // Sixteen equal levels become one repeated run, so this fault comes from the other callback.
  // Three bits hold a 5 although the maximum is 4.
  high = decode_validity_v2(encode_hybrid(std::vector<std::uint32_t>(16, 5), 3, true), 4, out);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().message, "level 5 exceeds the column's maximum 4");
  auto past = decode_validity_v2(Bytes{0x03, 0xff}, 1, out);  // one group of eight, sixteen asked for
  ASSERT_FALSE(past);
  std::size_t used = 0;
  // The prefix claims 200 bytes and two follow it. The message adds the prefix to both sides: 204
  // needed, 6 there.
  auto lying = decode_validity_v1(Bytes{200, 0, 0, 0, 0x02, 0x00}, 1, std::span(out).first(1), used);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().message, "level section needs 204 bytes but 6 remain");
}

TEST(Levels, LengthPrefixAndMaximumChecked) {
  // No stretch reaches eight, so even with repeated runs allowed the nine levels become one packed
  // run of two groups. That is a header and four bytes, so the call below must report 5 + 4 = 9
  // bytes consumed.
  Bytes runs = encode_hybrid({0, 1, 2, 2, 1, 0, 2, 2, 2}, 2, true);
  Bytes v1 = {static_cast<std::uint8_t>(runs.size()), 0, 0, 0};
  v1.insert(v1.end(), runs.begin(), runs.end());
  v1.push_back(0xEE);  // the value section that follows
  std::vector<std::uint32_t> out(9);
  auto n = decode_levels_v1(v1, 2, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, runs.size() + 4);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0, 2, 2, 2}));
  // A maximum of 2 takes two bits, which can hold a level of 3: refused.
  Bytes high = encode_hybrid({3, 3}, 2, false);
  auto f = decode_levels_v2(high, 2, std::span(out).first(2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "level 3 exceeds the column's maximum 2");
  // A level below the maximum is fine: 3 passes where the maximum is 4. The 5 in the next call
  // fits the same three bits and is refused.
  Bytes high3 = encode_hybrid({3, 3}, 3, false);
  f = decode_levels_v2(high3, 4, std::span(out).first(2));
  EXPECT_FALSE(f);
  f = decode_levels_v2(encode_hybrid({5, 0}, 3, false), 4, std::span(out).first(2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "level 5 exceeds the column's maximum 4");
  Bytes lying = {200, 0, 0, 0, 0x02, 0x00};
  auto bad = decode_levels_v1(lying, 1, std::span(out).first(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "level section needs 204 bytes but 6 remain");
}

TEST(Dictionary, IndicesCheckedAgainstTheDictionary) {
  // The section opens with the bit width, and the runs follow directly without a length prefix.
  Bytes b = {4};
  Bytes runs = encode_hybrid({0, 9, 3, 15}, 4, false);
  b.insert(b.end(), runs.begin(), runs.end());
  std::vector<std::uint32_t> idx(4);
  EXPECT_FALSE(decode_dictionary_indices(b, 16, idx));
  EXPECT_EQ(idx, (std::vector<std::uint32_t>{0, 9, 3, 15}));
  // Index 15 is the last one valid for 16 values and the first one invalid for 15, so the same
  // bytes test both sides of the limit.
  auto f = decode_dictionary_indices(b, 15, idx);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "dictionary index 15 is out of range for a dictionary of 15 values");
  // The width byte alone is enough to refuse this section, before any run is read.
  f = decode_dictionary_indices(Bytes{33, 0x02, 0}, 2, std::span(idx).first(1));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "dictionary index bit width 33 exceeds 32");
  // A one-entry dictionary: width 0.
  f = decode_dictionary_indices(Bytes{0, 0x08}, 1, std::span(idx).first(4));
  EXPECT_FALSE(f);
  EXPECT_EQ(idx, (std::vector<std::uint32_t>{0, 0, 0, 0}));

  ByteArrays dict;
  // Three values of 1, 0 and 3 bytes, each after its 4-byte length, make 12 + 4 = 16 bytes. The
  // empty one checks that two equal offsets in a row work.
  const Bytes plain = {1, 0, 0, 0, 'a', 0, 0, 0, 0, 3, 0, 0, 0, 0xC3, 0xA9, 'z'};
  auto used = decode_plain_byte_arrays(plain, 3, dict);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, plain.size());
  ByteArrays out;
  // The picks are out of order and repeat an entry, as dictionary indices may. The same picks
  // serve both gather functions.
  const std::uint32_t pick[] = {2, 0, 1, 2};
  gather_byte_arrays(dict, pick, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::string(out[0].begin(), out[0].end()), "\xC3\xA9z");
  EXPECT_EQ(std::string(out[1].begin(), out[1].end()), "a");
  EXPECT_TRUE(out[2].empty());
  const double values[] = {1.5, -0.0, 7.25};
  double got[4];
  gather_fixed({reinterpret_cast<const std::uint8_t*>(values), sizeof values}, 8, pick,
               reinterpret_cast<std::uint8_t*>(got));
  EXPECT_EQ(got[0], 7.25);
  EXPECT_EQ(got[1], 1.5);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the eight bytes were copied
  // unchanged.
  EXPECT_TRUE(std::signbit(got[2]));
}

TEST(Plain, EachLayout) {
  // The ninth byte belongs to no whole value. Two values consume 8 bytes and leave it alone, and
  // it does not make room for a third.
  const Bytes ints = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA};
  std::int32_t i32[2];
  auto used = decode_plain_fixed(ints, 2, 4, reinterpret_cast<std::uint8_t*>(i32));
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 8u);
  EXPECT_EQ(i32[0], 1);
  EXPECT_EQ(i32[1], -1);
  auto short_fixed = decode_plain_fixed(ints, 3, 4, reinterpret_cast<std::uint8_t*>(i32));
  ASSERT_FALSE(short_fixed);
  EXPECT_EQ(short_fixed.error().message, "PLAIN section holds fewer than 3 values of 4 bytes (9 bytes)");
  // A count whose byte size wraps around is refused, not copied.
  EXPECT_FALSE(decode_plain_fixed(ints, SIZE_MAX / 2, 4, nullptr));

  std::uint8_t bools[10];
  // Ten bits need two bytes. Bits are read from the low end, so the second byte, 0b10, gives 0 and
  // then 1.
  used = decode_plain_booleans(Bytes{0b10100101, 0b10}, 10, bools);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 2u);
  EXPECT_EQ(Bytes(bools, bools + 10), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
  EXPECT_FALSE(decode_plain_booleans(Bytes{0xFF}, 9, bools));

  ByteArrays arr;
  // The length field is complete and announces five bytes, but two follow, so the value check
  // reports the fault and not the length check.
  auto bad = decode_plain_byte_arrays(Bytes{5, 0, 0, 0, 'a', 'b'}, 1, arr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "BYTE_ARRAY value needs 5 bytes but 2 remain");
  // So many values would need 4 GiB for their lengths alone. The count is refused first, so no
  // memory is reserved for it.
  bad = decode_plain_byte_arrays(Bytes{0, 0, 0, 0}, 1u << 30, arr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "PLAIN BYTE_ARRAY section of 4 bytes cannot hold 1073741824 values");
  // Both failed calls left the array as it was, with just its leading offset of 0.
  EXPECT_EQ(arr.size(), 0u);

  std::uint8_t rle_bools[20];
  // The ten ones at the start become a repeated run and the other ten values two packed groups, so
  // a single section holds both kinds.
  Bytes runs = encode_hybrid({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1}, 1, true);
  Bytes rb = {static_cast<std::uint8_t>(runs.size()), 0, 0, 0};
  rb.insert(rb.end(), runs.begin(), runs.end());
  EXPECT_FALSE(decode_rle_booleans(rb, 20, rle_bools));
  EXPECT_EQ(Bytes(rle_bools, rle_bools + 20), (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1}));
  // The prefix now claims one byte more than the section has, and that must be caught before any
  // run is decoded.
  rb[0] += 1;
  EXPECT_TRUE(decode_rle_booleans(rb, 20, rle_bools));
}

TEST(ByteStreamSplit, TransposesAndChecksTheSize) {
  std::mt19937_64 rng(7);
  // Width 5 shows that the transposition works for any width, not just for those of the numeric
  // types.
  for (std::size_t width : {2u, 4u, 8u, 5u}) {
    const std::size_t n = 37;
    Bytes values(n * width);
    for (auto& b : values) b = static_cast<std::uint8_t>(rng());
    // Built as the reverse of the decoder's loop: byte k of value i goes to place i of stream k.
    Bytes split(n * width);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < width; ++k) split[k * n + i] = values[i * width + k];
    Bytes out(n * width);
    EXPECT_FALSE(decode_byte_stream_split(split, n, width, out.data()));
    EXPECT_EQ(out, values) << width;
    // One value fewer would fit, but the section would then have `width` bytes left over. The
    // layout has to match the size exactly, because the stream length is taken from the count.
    auto f = decode_byte_stream_split(split, n - 1, width, out.data());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "BYTE_STREAM_SPLIT section of " + std::to_string(n * width) + " bytes does not hold " +
                              std::to_string(n - 1) + " values of " + std::to_string(width) + " bytes");
  }
}

// Text from a small set of characters, so that it compresses. The literal has 22 characters, so
// the index never reaches its terminating zero. The generator starts afresh in each call, which
// makes a shorter sample a prefix of a longer one.
Bytes sample_text(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("orbit epoch 0123456789"[rng() % 22]);
  return b;
}

Bytes gzip_member(const Bytes& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // One call is enough to finish the stream, as the buffer was sized from deflateBound with room
  // to spare.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes compress_with(std::int32_t codec, const Bytes& in) {
  Bytes out;
  switch (codec) {
    case codec_id::kUncompressed:
      return in;
    case codec_id::kSnappy: {
      // `len` goes in as the room available and comes back as the size written, so the buffer is
      // cut to it afterwards. The Brotli case works the same way.
      std::size_t len = snappy_max_compressed_length(in.size());
      out.resize(len);
      snappy_compress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()), &len);
      out.resize(len);
      return out;
    }
    case codec_id::kGzip:
      return gzip_member(in);
    case codec_id::kBrotli: {
      std::size_t len = BrotliEncoderMaxCompressedSize(in.size());
      out.resize(len);
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &len, out.data());
      out.resize(len);
      return out;
    }
    case codec_id::kZstd: {
      out.resize(ZSTD_compressBound(in.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
      return out;
    }
    // Both LZ4 ids get a bare block here. Hadoop's framing for kLz4 is built by hand in a later
    // test.
    case codec_id::kLz4Raw:
    case codec_id::kLz4: {
      out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
      const int len = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                           static_cast<int>(in.size()), static_cast<int>(out.size()));
      out.resize(static_cast<std::size_t>(len));
      return out;
    }
  }
  // Reached for an id that the switch does not list, and returns an empty buffer.
  return out;
}

TEST(Codecs, RoundTripAndExactSize) {
  const Bytes text = sample_text(50000);
  const std::int32_t codecs[] = {codec_id::kUncompressed, codec_id::kSnappy, codec_id::kGzip, codec_id::kBrotli,
                                 codec_id::kZstd,         codec_id::kLz4Raw, codec_id::kLz4};
  for (std::int32_t c : codecs) {
    const Bytes packed = compress_with(c, text);
    // The limit lies far above the text's size, so in these calls the result depends on the
    // declared size and the stream.
    auto got = decompress(c, packed, text.size(), 1u << 30);
    ASSERT_TRUE(got) << c << ": " << got.error().message;
    EXPECT_EQ(*got, text) << c;
    // A declared size one byte short or long is a fault, whatever the codec.
    EXPECT_FALSE(decompress(c, packed, text.size() - 1, 1u << 30)) << c;
    // Too large a declared size must fail as well, or the caller would take a page with an
    // unfilled tail for a full one.
    EXPECT_FALSE(decompress(c, packed, text.size() + 1, 1u << 30)) << c;
    // A cut stream is a fault.
    EXPECT_FALSE(decompress(c, std::span(packed).first(packed.size() / 2), text.size(), 1u << 30)) << c;
    // The limit is checked before anything is allocated.
    auto big = decompress(c, packed, text.size(), text.size() - 1);
    // The message names both sizes, which shows that the limit refused the page and not the codec.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "declared decompressed size 50000 exceeds the limit of 49999 bytes");
  }
}

TEST(Codecs, FramingsAndRefusals) {
  const Bytes a = sample_text(3000), b = sample_text(1234);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // GZIP: members one after another.
  Bytes members = gzip_member(a);
  const Bytes second = gzip_member(b);
  members.insert(members.end(), second.begin(), second.end());
  // The declared size covers both members together, 3000 + 1234 = 4234 bytes, so stopping after
  // the first member would fall short.
  auto got = decompress(codec_id::kGzip, members, both.size(), 1u << 20);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, both);
  // LZ4 with Hadoop's framing: two frames of big-endian sizes and a block.
  Bytes hadoop;
  for (const Bytes* part : {&a, &b}) {
    const Bytes block = compress_with(codec_id::kLz4Raw, *part);
    // Each frame starts with the decompressed size and then the block's size, highest byte first:
    // 3000 is written as 0x00, 0x00, 0x0B, 0xB8.
    for (std::uint32_t v : {static_cast<std::uint32_t>(part->size()), static_cast<std::uint32_t>(block.size())}) {
      for (int s = 24; s >= 0; s -= 8) hadoop.push_back(static_cast<std::uint8_t>(v >> s));
    }
    hadoop.insert(hadoop.end(), block.begin(), block.end());
  }
  // The same id took a bare block in the round trip above, so decompress has to accept both forms
  // under kLz4.
  got = decompress(codec_id::kLz4, hadoop, both.size(), 1u << 20);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, both);
  // Hadoop framing is not a bare block.
  EXPECT_FALSE(decompress(codec_id::kLz4Raw, hadoop, both.size(), 1u << 20));

  // LZO is a known id without a decoder and gets its own message, separate from the one for an
  // unknown id below.
  auto lzo = decompress(codec_id::kLzo, a, 10, 1u << 20);
  ASSERT_FALSE(lzo);
  EXPECT_EQ(lzo.error().message, "compression codec LZO is unsupported");
  auto unknown = decompress(9, a, 10, 1u << 20);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "compression codec 9 is unknown");
  // A tiny page cannot claim a huge size for the bounded codecs.
  auto bomb = decompress(codec_id::kLz4Raw, std::span(a).first(100), 1ull << 31, 1ull << 32);
  // The declared 2 GiB is below the 4 GiB limit passed in, so the limit does not refuse it; the
  // small compressed size does.
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "page of 100 compressed bytes cannot hold the declared 2147483648 bytes");
  // The Snappy stream itself is intact here; the declared size is what makes the call fail.
  EXPECT_FALSE(decompress(codec_id::kSnappy, compress_with(codec_id::kSnappy, a), 1ull << 31, 1ull << 32));
  // An empty page with an empty declared size is fine for the raw codecs.
  EXPECT_TRUE(decompress(codec_id::kUncompressed, {}, 0, 10));
}

TEST(Codecs, PageCrcIsTheStandardCrc32) {
  const std::string check = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, so a different
  // polynomial, bit order or final inversion would show.
  EXPECT_EQ(page_crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  // With no input the starting value and the final inversion cancel out, leaving 0.
  EXPECT_EQ(page_crc32({}), 0u);
}

}}  // namespace
}  // namespace trelline::io::parquet
