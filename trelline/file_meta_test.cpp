// Metadata sidecars and the MD5 digest: the sidecar path, the exact written
// text, every accepted and refused form of a sidecar read back, the header
// values kept, and the digest against the RFC 1321 test suite and OpenSSL's
// MD5 over every padding boundary and any chunking.
#include "testsupport/kernel_writer.hpp"
#include "trelline/file_meta.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

namespace fs = std::filesystem;

// A scratch folder of its own, removed with its content.
struct TempDir : tarsel::testing::ScratchDir {
  TempDir() : ScratchDir("sidecar") {}
};

std::string md5_of(const std::string& bytes) {
  Md5Context ctx;
  md5_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return md5_hex(md5_finish(ctx));
}

// OpenSSL's MD5, the independent reference.
std::string openssl_md5(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr) != 1 || n != 16) return "openssl failed";
  std::array<unsigned char, 16> d{};
  std::copy(out, out + 16, d.begin());
  return md5_hex(d);
}

// Bytes that look like no text: a 64-bit linear congruential sequence.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(seed >> 56);
  }
  return s;
}

TEST(SidecarPath, AppendsToTheLastName) {
  EXPECT_EQ(sidecar_path("/data/de440.bsp"), fs::path("/data/de440.bsp.meta.json"));
  EXPECT_EQ(sidecar_path("obscodes_extended.json"), fs::path("obscodes_extended.json.meta.json"));
  EXPECT_EQ(sidecar_path("/data/earth_latest_high_prec.bpc"), fs::path("/data/earth_latest_high_prec.bpc.meta.json"));
  // Without a name at the end, the sidecar is a new component.
  EXPECT_EQ(sidecar_path("/"), fs::path("/.meta.json"));
  EXPECT_EQ(sidecar_path("data/.."), fs::path("data/../.meta.json"));
  EXPECT_EQ(sidecar_path("data/."), fs::path("data/./.meta.json"));
}

TEST(FileMetaWrite, ExactText) {
  const FileMeta full{"https://example.org/kernels/de440.bsp", 1718000000, 114262016,
                      "Tue, 11 Jun 2024 10:00:00 GMT", "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(full.write(),
            "{\n"
            "  \"url\": \"https://example.org/kernels/de440.bsp\",\n"
            "  \"downloaded_at\": 1718000000,\n"
            "  \"content_length\": 114262016,\n"
            "  \"last_modified\": \"Tue, 11 Jun 2024 10:00:00 GMT\",\n"
            "  \"md5\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");

  FileMeta bare;
  bare.url = "u";
  bare.md5 = "m";
  bare.downloaded_at = UINT64_MAX;
  EXPECT_EQ(bare.write(),
            "{\n"
            "  \"url\": \"u\",\n"
            "  \"downloaded_at\": 18446744073709551615,\n"
            "  \"content_length\": null,\n"
            "  \"last_modified\": null,\n"
            "  \"md5\": \"m\"\n"
            "}");

  // Quotation mark, backslash and control characters are escaped; '/', DEL
  // and UTF-8 are not.
  FileMeta odd = bare;
  odd.url = std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 17);
  EXPECT_NE(odd.write().find(R"("url": "a\"b\\c/d\b\f\n\r\t\u0001\u001f)"
                             "\x7f\xc3\xa9\",\n"),
            std::string::npos)
      << odd.write();
}

TEST(FileMetaRead, WrittenRecordsReadBack) {
  TempDir dir;
  const std::vector<FileMeta> records = {
      {"https://example.org/a.bsp", 1718000000, 7, "Tue, 11 Jun 2024 10:00:00 GMT", "d41d8cd98f00b204e9800998ecf8427e"},
      {"https://example.org/b.bpc", 0, std::nullopt, std::nullopt, "x"},
      {std::string("q\"\\\n\t\x01\xc3\xa9/", 9), UINT64_MAX, UINT64_MAX, "\t", ""},
  };
  for (const FileMeta& m : records) {
    const auto read = FileMeta::read(dir.write("f.meta.json", m.write()));
    ASSERT_TRUE(read.ok()) << m.write() << "\n" << read.error().to_string();
    EXPECT_EQ(*read, m) << m.write();
  }
}

TEST(FileMetaRead, AcceptedForms) {
  const FileMeta full{"U", 5, 6, "L", "M"};
  const FileMeta bare{"U", 5, std::nullopt, std::nullopt, "M"};
  struct Case {
    const char* what;
    std::string text;
    FileMeta expected;
  };
  const Case cases[] = {
      {"keys reordered", R"({"md5":"M","last_modified":"L","content_length":6,"downloaded_at":5,"url":"U"})", full},
      {"an extra key, its value skipped whatever it holds",
       R"({"url":"U","extra":{"url":"V","md5":[1,{"a":null}]},"downloaded_at":5,"more":[[],"x"],)"
       R"("content_length":6,"last_modified":"L","md5":"M"})",
       full},
      {"an extra key twice", R"({"x":1,"url":"U","x":2,"downloaded_at":5,"md5":"M"})", bare},
      {"optional members left out", R"({"url":"U","downloaded_at":5,"md5":"M"})", bare},
      {"optional members null", R"({"url":"U","downloaded_at":5,"content_length":null,"last_modified":null,"md5":"M"})",
       bare},
      {"the five-element array", R"(["U",5,null,null,"M"])", bare},
      {"the five-element array, all given", R"(["U",5,6,"L","M"])", full},
      {"white space around and inside", " \t\r\n{ \"url\" : \"U\" ,\n\"downloaded_at\":5,\"md5\":\"M\"}\n\r\t ", bare},
      {"escapes in strings", R"({"url":"\u0055","downloaded_at":5,"md5":"\u004d"})", bare},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto read = FileMeta::read(dir.write("s.meta.json", c.text));
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.what;
  }
}

TEST(FileMetaRead, RefusalsNameTheFileAndTheDefect) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string u = R"("url":"U",)";
  const std::string d = R"("downloaded_at":5,)";
  const std::string m = R"("md5":"M")";
  const Case cases[] = {
      {"{" + u + d.substr(0, d.size() - 1) + "}", R"("md5" is missing)"},
      {"{" + d + m + "}", R"("url" is missing)"},
      {"{" + u + m + "}", R"("downloaded_at" is missing)"},
      {"{" + u + u + d + m + "}", R"("url" occurs twice)"},
      {"{" + u + d + m + R"(,"downloaded_at":6})", R"("downloaded_at" occurs twice)"},
      {"{" + u + R"("downloaded_at":-1,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not -1)"},
      {"{" + u + R"("downloaded_at":1.5,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not 1.5)"},
      {"{" + u + R"("downloaded_at":-0,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not 0)"},
      {"{" + u + R"("downloaded_at":1e3,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not 1e3)"},
      {"{" + u + R"("downloaded_at":18446744073709551616,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not 18446744073709551616)"},
      {"{" + u + R"("downloaded_at":"5",)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not a string)"},
      {"{" + u + R"("downloaded_at":null,)" + m + "}",
       R"("downloaded_at" must be an integer from 0 to 18446744073709551615, not null)"},
      {"{" + u + d + R"("content_length":"6",)" + m + "}",
       R"("content_length" must be null or an integer from 0 to 18446744073709551615, not a string)"},
      {"{" + u + d + R"("content_length":{},)" + m + "}",
       R"("content_length" must be null or an integer from 0 to 18446744073709551615, not an object)"},
      {"{" + u + d + R"("last_modified":5,)" + m + "}", R"("last_modified" must be null or a string, not 5)"},
      {"{" + u + d + R"("last_modified":true,)" + m + "}", R"("last_modified" must be null or a string, not true)"},
      {R"({"url":["U"],)" + d + m + "}", R"("url" must be a string, not an array)"},
      {"{" + u + d + R"("md5":null})", R"("md5" must be a string, not null)"},
      {"{" + u + d + m + "}x", "text follows the document from byte 39"},
      {"{" + u + d + m + "}{}", "text follows the document from byte 39"},
      {"\xef\xbb\xbf{" + u + d + m + "}", "it begins with a byte-order mark"},
      {"", "it is empty"},
      {" \n\t", "it is empty"},
      {R"(["U",5,null,"M"])", "the array holds 4 values, not 5"},
      {"[]", "the array holds 0 values, not 5"},
      {R"(["U",5,null,null,"M",1])", "the array holds more than 5 values"},
      {R"([5,5,null,null,"M"])", R"("url" must be a string, not 5)"},
      {R"(["U",5,null,null,null])", R"("md5" must be a string, not null)"},
      {R"("U")", "the document is a string, not an object or an array"},
      {"null", "the document is null, not an object or an array"},
      {"{" + u + d + "\"md5\":\"M\xff\"}", "it is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 37)"},
      {"{" + u + d + m,
       "it is not JSON (syntax error while parsing object - unexpected end of input; expected '}')"},
      {"{" + u + R"("downloaded_at":1e999,)" + m + "}", "it is not JSON (number overflow parsing '1e999')"},
      {"{" + u + d + m + ",}",
       "it is not JSON (syntax error while parsing object key - unexpected '}'; expected string literal)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path p = dir.write("bad.meta.json", c.text);
    const auto read = FileMeta::read(p);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().kind(), DataManagerError::Kind::Io) << c.text;
    EXPECT_EQ(read.error().to_string(), "I/O error: " + p.string() + " is not a usable metadata sidecar: " + c.reason)
        << c.text;
  }
}

TEST(FileMetaRead, FilesThatCannotBeRead) {
  TempDir dir;
  const fs::path missing = dir.path() / "absent.meta.json";
  auto read = FileMeta::read(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(),
            "I/O error: " + missing.string() + ": No such file or directory (os error 2)");

  read = FileMeta::read(dir.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "I/O error: " + dir.path().string() + ": Is a directory (os error 21)");

  const fs::path fifo = dir.path() / "fifo.meta.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  read = FileMeta::read(fifo);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "I/O error: " + fifo.string() + " is not a regular file (it is a FIFO)");

  // A sidecar is small; a large file is refused before it is parsed.
  const fs::path big = dir.write("big.meta.json", std::string((1u << 20) + 1, ' '));
  read = FileMeta::read(big);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(),
            "I/O error: " + big.string() + " exceeds the 1 MiB size cap for a file of its kind");
}

TEST(HeaderValues, VisibleAsciiOrTabOnly) {
  EXPECT_EQ(valid_header_text("Tue, 11 Jun 2024 10:00:00 GMT"), "Tue, 11 Jun 2024 10:00:00 GMT");
  EXPECT_EQ(valid_header_text(" \t~!"), " \t~!");
  EXPECT_EQ(valid_header_text(""), "");
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("\x7f"), std::string("\x1f"),
                                std::string("\xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_EQ(valid_header_text(bad), std::nullopt) << bad;
  }
}

TEST(HeaderValues, ContentLength) {
  struct Case {
    std::string raw;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"114262016", 114262016},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 2^64 - 1
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_length(c.raw), c.expected) << c.raw;
}

TEST(Md5, Rfc1321TestSuite) {
  // The test suite of RFC 1321, appendix A.5 (checked with Python's hashlib).
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : cases) EXPECT_EQ(md5_of(message), digest) << message;
}

TEST(Md5, EveryPaddingBoundaryAgainstOpenSsl) {
  // Lengths 0 to 300 put the end of the message at every offset of a block,
  // including 55, 56, 63 and 64 where the padding spills into a second block.
  const std::string bytes = noise(300, 1);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string m = bytes.substr(0, n);
    EXPECT_EQ(md5_of(m), openssl_md5(m)) << n;
  }
}

TEST(Md5, ChunkingDoesNotMatter) {
  // Three pieces of 65536 bytes and a tail that ends inside a block.
  const std::string bytes = noise(3 * 65536 + 1001, 2);
  const std::string expected = openssl_md5(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto split = [&](const std::vector<std::size_t>& pieces) {
    Md5Context ctx;
    std::size_t at = 0, i = 0;
    while (at < bytes.size()) {
      const std::size_t n = std::min(pieces[i++ % pieces.size()], bytes.size() - at);
      md5_update(ctx, p + at, n);
      at += n;
    }
    return md5_hex(md5_finish(ctx));
  };
  EXPECT_EQ(md5_of(bytes), expected);
  EXPECT_EQ(split({1}), expected);
  EXPECT_EQ(split({65536}), expected);
  EXPECT_EQ(split({0, 63, 1, 64, 65, 127, 129, 4096, 7}), expected);
}

TEST(Md5, WholeFiles) {
  TempDir dir;
  for (const std::size_t n : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200000}}) {
    const std::string bytes = noise(n, n + 3);
    const auto hex = md5_file_hex(dir.write("f", bytes));
    ASSERT_TRUE(hex.ok()) << hex.error().to_string();
    EXPECT_EQ(*hex, openssl_md5(bytes)) << n;
  }
  EXPECT_EQ(*md5_file_hex(dir.write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");

  const fs::path missing = dir.path() / "absent.bsp";
  auto hex = md5_file_hex(missing);
  ASSERT_FALSE(hex.ok());
  EXPECT_EQ(hex.error().kind(), DataManagerError::Kind::Io);
  EXPECT_EQ(hex.error().to_string(), "I/O error: " + missing.string() + ": No such file or directory (os error 2)");
  hex = md5_file_hex(dir.path());
  ASSERT_FALSE(hex.ok());
  EXPECT_EQ(hex.error().to_string(), "I/O error: " + dir.path().string() + ": Is a directory (os error 21)");
}

}}  // namespace
}  // namespace trelline
