/*
 * Turns the stored bytes of a page into exactly as many bytes as its header declares, or says why
 * it cannot. decompress is the allocating entry: it refuses a size over the limit, then a codec it
 * cannot decode, then a size the input could not expand to, and only then allocates and calls
 * decompress_into. That function hands the caller's buffer to one helper per codec, where an empty
 * optional means success. After a fault the buffer may hold part of the output, so its contents
 * count only on success. page_crc32 stands apart and shares no state with the rest.
 */
#include "trelline/io/parquet/codecs.hpp"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <string>

namespace trelline::io::parquet {
namespace {

DecodeFault size_mismatch(const char* codec, std::size_t declared) {
  return DecodeFault{std::string(codec) + " data does not decompress to the declared " + std::to_string(declared) +
                     " bytes"};
}

// The block states its decompressed length up front, so a wrong size is told apart from corrupt
// data before anything is written to out.
std::optional<DecodeFault> snappy_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const char* src = reinterpret_cast<const char*>(in.data());
  std::size_t len = 0;
  if (snappy_uncompressed_length(src, in.size(), &len) != SNAPPY_OK) return DecodeFault{"SNAPPY data is corrupt"};
  if (len != out.size()) return size_mismatch("SNAPPY", out.size());
  // In and out parameter: the room in out going in, the bytes written coming back.
  std::size_t got = out.size();
  if (snappy_uncompress(src, in.size(), reinterpret_cast<char*>(out.data()), &got) != SNAPPY_OK || got != out.size()) {
    return DecodeFault{"SNAPPY data is corrupt"};
  }
  return std::nullopt;
}

// GZIP pages may hold several members in a row; each is inflated in turn
// into the remaining output.
std::optional<DecodeFault> gzip_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // The braces zero zalloc, zfree and opaque, which inflateInit2 reads; null there selects zlib's
  // own allocator.
  z_stream zs{};
  // 15 + 32: a gzip or zlib header, detected per member.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return DecodeFault{"GZIP decoder could not start"};
  std::size_t in_pos = 0, out_pos = 0;
  std::optional<DecodeFault> fault;
  while (in_pos < in.size()) {
    zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
    // zlib counts in 32-bit uInt, so longer input or output is passed in pieces while in_pos and
    // out_pos keep the full positions.
    const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, UINT_MAX);
    zs.avail_in = static_cast<uInt>(in_chunk);
    // An output buffer one byte larger than what remains shows an overrun.
    std::uint8_t spill = 0;
    // A full output does not end the loop, because the member's trailer may still be unread.
    // inflate then gets the one spill byte: if 100 bytes are declared and a 101st appears, it
    // lands there and becomes a size mismatch.
    const bool full = out_pos == out.size();
    zs.next_out = full ? &spill : out.data() + out_pos;
    const std::size_t out_chunk = full ? 1 : std::min<std::size_t>(out.size() - out_pos, UINT_MAX);
    zs.avail_out = static_cast<uInt>(out_chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t used_in = in_chunk - zs.avail_in;
    const std::size_t made = out_chunk - zs.avail_out;
    in_pos += used_in;
    if (full && made > 0) {
      fault = size_mismatch("GZIP", out.size());
      break;
    }
    if (!full) out_pos += made;
    if (rc == Z_STREAM_END) {
      // Trailing zero padding after the last member is tolerated.
      bool rest_zero = true;
      // With no input left this loop does not run and rest_zero stays true, so the normal end of
      // the data also leaves through the break below.
      for (std::size_t i = in_pos; i < in.size(); ++i) rest_zero = rest_zero && in[i] == 0;
      if (rest_zero) break;
      // Readies the same stream for the next member's header. out_pos is kept, so that member's
      // bytes follow the previous ones.
      if (inflateReset(&zs) != Z_OK) {
        fault = DecodeFault{"GZIP data is corrupt"};
        break;
      }
      continue;
    }
    if (rc != Z_OK) {
      fault = DecodeFault{rc == Z_BUF_ERROR ? "GZIP data ends early" : "GZIP data is corrupt"};
      break;
    }
    // Without progress on either side the next round would be the same again, and the loop would
    // not end.
    if (used_in == 0 && made == 0) {
      fault = DecodeFault{"GZIP data ends early"};
      break;
    }
  }
  // Catches output that stops short, such as 60 bytes made of 100 declared, and empty input for a
  // page that declares bytes.
  if (!fault && out_pos != out.size()) fault = size_mismatch("GZIP", out.size());
  // Faults after inflateInit2 break out of the loop instead of returning, so that inflate's state
  // is freed here.
  inflateEnd(&zs);
  return fault;
}

std::optional<DecodeFault> zstd_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  // The result is either a byte count or an error code in the same size_t, so it must be tested
  // before it is compared as a size.
  if (ZSTD_isError(got)) {
    if (ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall) return size_mismatch("ZSTD", out.size());
    return DecodeFault{std::string("ZSTD data is corrupt: ") + ZSTD_getErrorName(got)};
  }
  if (got != out.size()) return size_mismatch("ZSTD", out.size());
  return std::nullopt;
}

std::optional<DecodeFault> brotli_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return DecodeFault{"BROTLI decoder could not start"};
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  // One call is enough, since all input and all output room are given at once; a request for more
  // of either is therefore final.
  BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  std::optional<DecodeFault> fault;
  if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    fault = size_mismatch("BROTLI", out.size());
  } else if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    fault = DecodeFault{"BROTLI data ends early"};
  } else if (rc != BROTLI_DECODER_RESULT_SUCCESS) {
    // The error code is read from the decoder state, so the message has to be built before the
    // state is destroyed.
    fault = DecodeFault{std::string("BROTLI data is corrupt: ") +
                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))};
  } else if (avail_out != 0) {
    fault = size_mismatch("BROTLI", out.size());
  }
  BrotliDecoderDestroyInstance(st);
  return fault;
}

std::optional<DecodeFault> lz4_block_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                          const char* name) {
  // The LZ4 call takes int sizes; without this check a larger size would be narrowed to a wrong or
  // negative one.
  if (in.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || out.size() > static_cast<std::size_t>(INT_MAX)) {
    return DecodeFault{std::string(name) + " block exceeds the codec's size limit"};
  }
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(in.size()), static_cast<int>(out.size()));
  // A negative result covers both malformed data and output that would not fit, so the message
  // names both.
  if (got < 0) return DecodeFault{std::string(name) + " data is corrupt or does not fit the declared size"};
  if (static_cast<std::size_t>(got) != out.size()) return size_mismatch(name, out.size());
  return std::nullopt;
}

std::uint32_t load_u32be(const std::uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
  // reach the sign bit. Bytes 00 00 01 02 give 258.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Hadoop's framing: blocks of [decompressed size, compressed size] (4-byte
// big-endian each) followed by the compressed LZ4 block, until the input ends.
bool hadoop_lz4_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t ip = 0, op = 0;
  if (in.empty()) return out.empty();
  while (ip < in.size()) {
    if (in.size() - ip < 8) return false;
    const std::uint32_t dsize = load_u32be(in.data() + ip);
    const std::uint32_t csize = load_u32be(in.data() + ip + 4);
    ip += 8;
    // Both sizes are compared with what remains, not added to a position, so a huge value cannot
    // wrap round. Past this line the two subspans lie within their buffers.
    if (csize > in.size() - ip || dsize > out.size() - op) return false;
    if (lz4_block_into(in.subspan(ip, csize), out.subspan(op, dsize), "LZ4")) return false;
    ip += csize;
    op += dsize;
  }
  return op == out.size();
}

}  // namespace

std::optional<DecodeFault> decompress_into(std::int32_t codec, std::span<const std::uint8_t> in,
                                           std::span<std::uint8_t> out) {
  switch (codec) {
    case codec_id::kUncompressed:
      if (in.size() != out.size()) {
        return DecodeFault{"uncompressed page of " + std::to_string(in.size()) + " bytes declares " +
                           std::to_string(out.size())};
      }
      if (!in.empty()) std::copy(in.begin(), in.end(), out.begin());
      return std::nullopt;
    case codec_id::kSnappy:
      return snappy_into(in, out);
    case codec_id::kGzip:
      return gzip_into(in, out);
    case codec_id::kBrotli:
      return brotli_into(in, out);
    case codec_id::kZstd:
      return zstd_into(in, out);
    case codec_id::kLz4Raw:
      return lz4_block_into(in, out, "LZ4_RAW");
    // A failed framing attempt may have written to out already; the bare-block attempt starts
    // again at its beginning, and its fault is the one reported.
    case codec_id::kLz4:
      // The framing is not marked in the file: try Hadoop's, else a bare block.
      if (hadoop_lz4_into(in, out)) return std::nullopt;
      return lz4_block_into(in, out, "LZ4");
    case codec_id::kLzo:
      return DecodeFault{"compression codec LZO is unsupported"};
    default:
      return DecodeFault{"compression codec " + std::to_string(codec) + " is unknown"};
  }
}

Result<std::vector<std::uint8_t>, DecodeFault> decompress(std::int32_t codec, std::span<const std::uint8_t> in,
                                                          std::uint64_t declared_size, std::uint64_t size_limit) {
  if (declared_size > size_limit) {
    return err(DecodeFault{"declared decompressed size " + std::to_string(declared_size) + " exceeds the limit of " +
                           std::to_string(size_limit) + " bytes"});
  }
  // A codec is checked before the output is allocated, so an unknown codec
  // with a large declared size costs nothing.
  if (codec == codec_id::kLzo || codec < 0 || codec > codec_id::kLz4Raw) {
    // The optional holds a fault here: the codec is LZO or outside 0 to 7, and decompress_into
    // refuses both without touching the empty output.
    return err(*decompress_into(codec, in, {}));
  }
  // Codecs whose expansion is bounded show a false size before the output
  // is allocated: snappy states its length up front, deflate expands at most
  // 1032-fold and an LZ4 block at most 255-fold (plus a little slack).
  const std::uint64_t n = in.size();
  // Stays true for Brotli and Zstandard, where only size_limit bounds the allocation.
  bool plausible = true;
  if (codec == codec_id::kUncompressed) {
    plausible = n == declared_size;
  } else if (codec == codec_id::kSnappy) {
    std::size_t len = 0;
    plausible = snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &len) == SNAPPY_OK &&
                len == declared_size;
  } else if (codec == codec_id::kGzip) {
    // For 100 compressed bytes this allows up to 104224 declared bytes; the LZ4 bound below allows
    // 26524.
    plausible = declared_size <= 1032 * n + 1024;
  } else if (codec == codec_id::kLz4 || codec == codec_id::kLz4Raw) {
    plausible = declared_size <= 255 * n + 1024;
  }
  if (!plausible) {
    return err(DecodeFault{"page of " + std::to_string(n) + " compressed bytes cannot hold the declared " +
                           std::to_string(declared_size) + " bytes"});
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(declared_size));
  if (auto f = decompress_into(codec, in, out)) return err(std::move(*f));
  return out;
}

std::uint32_t page_crc32(std::span<const std::uint8_t> page) {
  // The starting value of a CRC, which is also the result for an empty page.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t pos = 0;
  // Each call continues from the CRC so far, so the result does not depend on how the page is cut
  // into chunks.
  while (pos < page.size()) {
    const std::size_t chunk = std::min<std::size_t>(page.size() - pos, UINT_MAX);
    crc = crc32(crc, page.data() + pos, static_cast<uInt>(chunk));
    pos += chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace trelline::io::parquet
