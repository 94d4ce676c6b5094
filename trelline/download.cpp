#include "trelline/download.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "trelline/crypto.hpp"
#include "trelline/runtime_library.hpp"
#include "trelline/stale_twins.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using text::format;

// ---- settings ---------------------------------------------------------------

std::size_t service_index(DataService s) { return static_cast<std::size_t>(s); }

// ---- small helpers ----------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Standard base64 (RFC 4648 section 4) with padding; nothing for any other
// text.
std::optional<std::string> base64_decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t w = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xff));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void remove_quietly(const std::filesystem::path& p) {
  if (!p.empty()) ::unlink(p.c_str());
}

// A temporary file that is removed unless it was kept.
// A twin that is removed unless kept, and marked alive until this goes (the
// lock is a member, so it is dropped after the removal).
struct TempFile {
  TwinLock lock;
  std::filesystem::path path;
  TempFile() = default;
  TempFile(std::filesystem::path p, TwinLock l) : lock(std::move(l)), path(std::move(p)) {}
  TempFile(TempFile&& o) noexcept : lock(std::move(o.lock)), path(std::exchange(o.path, {})) {}
  TempFile& operator=(TempFile&& o) noexcept {
    remove_quietly(path);
    lock = std::move(o.lock);
    path = std::exchange(o.path, {});
    return *this;
  }
  ~TempFile() { remove_quietly(path); }
  void keep() { path.clear(); }
};

DataManagerError io_error(IoError e, const std::filesystem::path& file) {
  return DataManagerError::io(std::move(e)).with_file(file.string());
}

DataManagerError http_error(std::string text, const std::filesystem::path& file) {
  return DataManagerError::http(std::move(text)).with_file(file.string());
}

// ---- the client libraries, opened on first use ------------------------------

// libcurl and libarchive are opened when the first transfer or extraction
// needs them (runtime_library.hpp says why).

// The ABI names of the libraries the headers of this file belong to: libcurl
// 7 and 8 are both ABI 4, libarchive 3 is ABI 13. Other headers need other
// names, and the build stops here rather than open a library that does not
// match them.
static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "libcurl ABI name unknown for this version");
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000,
              "libarchive ABI name unknown for this version");
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The names differ from libcurl's own: with GCC its header makes
// curl_easy_setopt and curl_easy_getinfo macros that check argument types,
// and a member of that name would be taken for them.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct CurlLibrary {
  CurlFunctions f;
  std::string failure;  // empty once every function is bound and set up
};

// NOTE: libcurl's global set-up is not thread-safe in every build; the
// function-local static opens the library and runs it once, before the
// first handle.
const CurlLibrary& curl_library() {
  static const CurlLibrary loaded = [] {
    CurlLibrary out;
    void* library = open_runtime_library(kCurlLibrary, out.failure);
    if (library == nullptr) return out;
    CurlFunctions& f = out.f;
    const auto bind = [&](const char* name, auto& slot) {
      return bind_runtime_function(library, kCurlLibrary, name, slot, out.failure);
    };
    if (!(bind("curl_global_init", f.global_init) && bind("curl_easy_init", f.easy_init) &&
          bind("curl_easy_cleanup", f.easy_cleanup) && bind("curl_easy_setopt", f.easy_setopt) &&
          bind("curl_easy_getinfo", f.easy_getinfo) && bind("curl_easy_perform", f.easy_perform) &&
          bind("curl_easy_strerror", f.easy_strerror) && bind("curl_slist_append", f.slist_append) &&
          bind("curl_slist_free_all", f.slist_free_all))) {
      return out;
    }
    if (const CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      out.failure = format("{} could not be set up: {}", kCurlLibrary, f.easy_strerror(rc));
    }
    return out;
  }();
  return loaded;
}

// Why no request can be made, or nullptr once libcurl and OpenSSL are ready.
// OpenSSL is opened here, before the transfer: its digests and certificate
// store are called from inside libcurl's callbacks, where a failure could not
// be thrown.
const std::string* curl_unavailable() {
  if (const std::string* why = crypto_unavailable()) return why;
  const CurlLibrary& library = curl_library();
  return library.failure.empty() ? nullptr : &library.failure;
}

// libcurl's functions; only after curl_unavailable() said it is ready.
const CurlFunctions& curl() { return curl_library().f; }

struct ArchiveFunctions {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_open_filename) open_filename = nullptr;
  decltype(&::archive_read_next_header) next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
};

struct ArchiveLibrary {
  ArchiveFunctions f;
  std::string failure;
};

const ArchiveLibrary& archive_library() {
  static const ArchiveLibrary loaded = [] {
    ArchiveLibrary out;
    void* library = open_runtime_library(kArchiveLibrary, out.failure);
    if (library == nullptr) return out;
    ArchiveFunctions& f = out.f;
    const auto bind = [&](const char* name, auto& slot) {
      return bind_runtime_function(library, kArchiveLibrary, name, slot, out.failure);
    };
    (void)(bind("archive_read_new", f.read_new) && bind("archive_read_free", f.read_free) &&
           bind("archive_read_support_filter_gzip", f.support_filter_gzip) &&
           bind("archive_read_support_format_tar", f.support_format_tar) &&
           bind("archive_read_open_filename", f.open_filename) &&
           bind("archive_read_next_header", f.next_header) && bind("archive_read_data", f.read_data) &&
           bind("archive_error_string", f.error_string) && bind("archive_entry_pathname", f.entry_pathname) &&
           bind("archive_entry_filetype", f.entry_filetype) && bind("archive_entry_hardlink", f.entry_hardlink) &&
           bind("archive_entry_symlink", f.entry_symlink));
    return out;
  }();
  return loaded;
}

// libarchive's functions; only after archive_library() loaded without failure.
const ArchiveFunctions& libarchive() { return archive_library().f; }

// ---- libcurl ----------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The headers of the last response of a request (a redirect's headers are
// dropped when the next response begins).
struct ResponseHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* h = static_cast<ResponseHeaders*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    h->fields.clear();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  h->fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

struct CaFile {
  const std::filesystem::path* path = nullptr;
  bool failed = false;
};

// Adds the settings' extra certificates to the trusted store libcurl built
// from the system's roots.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  auto* ca = static_cast<CaFile*>(user);
  X509_STORE* store = crypto().ssl_ctx_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || crypto().store_load_file(store, ca->path->c_str()) != 1) {
    ca->failed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// The longest address libcurl takes (its CURL_MAX_INPUT_LENGTH): a longer
// one is refused when it is set, before anything is sent.
constexpr std::size_t kMaxUrlBytes = 8000000;

// The options every request shares. Fails when the address is too long to
// send, and when this libcurl lacks one of the options, which would leave a
// request less safe than intended.
std::optional<std::string> common_options(CURL* c, const std::string& url, const DownloadSettings& settings,
                                          ResponseHeaders& headers, CaFile& ca, char* error_buffer) {
  if (url.size() > kMaxUrlBytes) {
    return format("the request is too long: its address has {} bytes, more than the {} the client can send",
                  url.size(), kMaxUrlBytes);
  }
  if (const CURLcode rc = curl().easy_setopt(c, CURLOPT_URL, url.c_str()); rc != CURLE_OK) {
    return format("the client refused the address: {}", curl().easy_strerror(rc));
  }
  bool ok = true;
  const auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl().easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  set(curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl().easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl().easy_setopt(c, CURLOPT_HEADERDATA, &headers));
  if (settings.extra_ca_file) {
    ca.path = &*settings.extra_ca_file;
    set(curl().easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca));
    set(curl().easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca));
  }
  if (!ok) return std::string("this libcurl cannot restrict requests to verified HTTPS");
  return std::nullopt;
}

// The client's reason for a failed request.
std::string curl_reason(CURL* c, CURLcode rc, const char* error_buffer, const CaFile& ca) {
  if (ca.failed) return format("extra CA file {} could not be read", ca.path->string());
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // After a redirect the effective URL is the refused target.
    long redirects = 0;
    char* target = nullptr;
    if (curl().easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK && redirects > 0 &&
        curl().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target != nullptr) {
      return format("redirected to {}, which is not HTTPS", target);
    }
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) return "more than 10 redirects";
  if (error_buffer[0] != '\0') return error_buffer;
  return curl().easy_strerror(rc);
}

long response_status(CURL* c) {
  long status = 0;
  curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long to_curl_ms(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 1, std::numeric_limits<long>::max()));
}

// ---- digests a server may announce ------------------------------------------

// One digest of the raw body: the header that announced it, the algorithm
// and the expected bytes.
struct ExpectedDigest {
  std::string header;
  std::string algorithm;  // "md5", "sha-256" or "sha-512"
  std::string bytes;
  EVP_MD_CTX* ctx = nullptr;
};

struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { crypto().md_ctx_free(c); }
};

const EVP_MD* evp_of(std::string_view algorithm) {
  if (algorithm == "md5") return crypto().md5();
  if (algorithm == "sha-256") return crypto().sha256();
  if (algorithm == "sha-512") return crypto().sha512();
  return nullptr;
}

// The digests of Content-MD5 and of the sha-256, sha-512 and md5 members of
// Content-Digest and Repr-Digest (RFC 9530: "alg=:base64:" members separated
// by commas). Other algorithms are ignored; a member of a known algorithm
// that cannot be read is an error. The content coding belongs to the
// representation, and the client decodes none (no Accept-Encoding is sent),
// so both digests cover exactly the bytes received for a whole 200 response.
Result<std::vector<ExpectedDigest>, std::string> announced_digests(const ResponseHeaders& h) {
  std::vector<ExpectedDigest> out;
  if (auto md5 = h.get("Content-MD5")) {
    auto bytes = base64_decode(trim(*md5));
    if (!bytes || bytes->size() != 16) return err(format("unreadable Content-MD5 header {}", text::quoted(*md5)));
    out.push_back({"Content-MD5", "md5", std::move(*bytes)});
  }
  for (const char* name : {"Content-Digest", "Repr-Digest"}) {
    const auto value = h.get(name);
    if (!value) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view member = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const std::size_t eq = member.find('=');
      if (eq == std::string_view::npos) continue;
      std::string algorithm(trim(member.substr(0, eq)));
      std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                     [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
      if (evp_of(algorithm) == nullptr) continue;
      std::string_view v = trim(member.substr(eq + 1));
      if (const std::size_t semi = v.find(';'); semi != std::string_view::npos) v = trim(v.substr(0, semi));
      std::optional<std::string> bytes;
      if (v.size() >= 2 && v.front() == ':' && v.back() == ':') bytes = base64_decode(v.substr(1, v.size() - 2));
      const auto want = static_cast<std::size_t>(crypto().md_size(evp_of(algorithm)));
      if (!bytes || bytes->size() != want) {
        return err(format("unreadable {} header {}", name, text::quoted(*value)));
      }
      out.push_back({name, algorithm, std::move(*bytes)});
    }
  }
  return out;
}

// ---- the download body ------------------------------------------------------

// Where the bytes of a GET go: counted and digested as received, then
// written to the temporary file, through gzip when asked.
struct BodySink {
  CURL* curl = nullptr;
  const ResponseHeaders* headers = nullptr;
  BufferedFileWriter* out = nullptr;
  bool gunzip = false;
  const std::string* name = nullptr;  // for the size line

  bool started = false;
  std::uint64_t received = 0;
  std::vector<ExpectedDigest> digests;
  std::vector<std::unique_ptr<EVP_MD_CTX, EvpDeleter>> contexts;
  z_stream zs{};
  bool z_open = false;
  bool z_done = false;
  std::vector<unsigned char> inflated;

  // Why the body was refused; the transfer was stopped.
  std::optional<std::string> http_failure;
  std::optional<IoError> io_failure;

  ~BodySink() {
    if (z_open) inflateEnd(&zs);
  }

  bool start() {
    started = true;
    // Only a whole 200 response is the file: a 3xx left unfollowed, a 204 or
    // a 206 part would otherwise be stored as the data file.
    if (const long status = response_status(curl); status != 200) {
      http_failure = format("http status: {}", status);
      return false;
    }
    auto announced = announced_digests(*headers);
    if (!announced.ok()) {
      http_failure = std::move(announced).error();
      return false;
    }
    digests = std::move(announced).value();
    if (auto v = headers->get("Content-Length")) {
      if (auto length = parse_content_length(*v)) {
        std::fputs(format("  {} ({:.1} MB)\n", *name, static_cast<double>(*length) / 1048576.0).c_str(), stderr);
      }
    }
    for (const ExpectedDigest& d : digests) {
      contexts.emplace_back(crypto().md_ctx_new());
      if (!contexts.back() || crypto().digest_init(contexts.back().get(), evp_of(d.algorithm), nullptr) != 1) {
        io_failure = IoError::other("digest set-up failed");
        return false;
      }
    }
    if (gunzip) {
      // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
      if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        io_failure = IoError::other("gzip set-up failed");
        return false;
      }
      z_open = true;
      inflated.resize(32768);
    }
    return true;
  }

  bool take(const unsigned char* bytes, std::size_t n) {
    if (!started && !start()) return false;
    received += n;
    for (auto& c : contexts) crypto().digest_update(c.get(), bytes, n);
    if (!gunzip) {
      auto w = out->write(bytes, n);
      if (!w.ok()) io_failure = std::move(w).error();
      return w.ok();
    }
    // One gzip stream. Bytes after its end (a second member, or garbage) are
    // refused: read as the end of the file they would cut it short unseen.
    if (z_done && n > 0) {
      io_failure = IoError::other("gzip: bytes follow the end of the compressed stream");
      return false;
    }
    zs.next_in = const_cast<unsigned char*>(bytes);
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && !z_done) {
      zs.next_out = inflated.data();
      zs.avail_out = static_cast<uInt>(inflated.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        io_failure = IoError::other(format("gzip: {}", zs.msg != nullptr ? zs.msg : "corrupt data"));
        return false;
      }
      auto w = out->write(inflated.data(), inflated.size() - zs.avail_out);
      if (!w.ok()) {
        io_failure = std::move(w).error();
        return false;
      }
      if (rc == Z_STREAM_END) z_done = true;
    }
    if (zs.avail_in > 0) {
      io_failure = IoError::other("gzip: bytes follow the end of the compressed stream");
      return false;
    }
    return true;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Returning a short count makes libcurl stop with a write error.
  return sink->take(reinterpret_cast<const unsigned char*>(data), n) ? n : 0;
}

// ---- header checks of the files the readers open -----------------------------

bool has_extension(const std::filesystem::path& p, std::string_view ext) { return p.extension() == ext; }

// The check a reader makes before anything else, applied to a new file
// before it may replace an old one: the identification word of a DAF kernel,
// the first line of a text kernel, a whole JSON document. Other kinds of
// file are not checked here.
std::optional<std::string> header_problem(const std::filesystem::path& file, const std::filesystem::path& name) {
  const bool spk = has_extension(name, ".bsp");
  const bool pck = has_extension(name, ".bpc");
  if (spk || pck || has_extension(name, ".tpc")) {
    std::ifstream in(file, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (spk && head.rfind("DAF/SPK", 0) != 0 && head != "NAIF/DAF") {
      return format("not a DAF/SPK kernel: its identification word is {}", text::quoted(head));
    }
    if (pck && head.rfind("DAF/PCK", 0) != 0) {
      return format("not a DAF/PCK kernel: its identification word is {}", text::quoted(head));
    }
    if (!spk && !pck && head.rfind("KPL/PCK", 0) != 0) {
      return format("not a text kernel: it begins {}, not \"KPL/PCK\"", text::quoted(head));
    }
    return std::nullopt;
  }
  if (has_extension(name, ".json")) {
    std::ifstream in(file, std::ios::binary);
    if (!nlohmann::json::accept(in)) return std::string("not a JSON document");
  }
  return std::nullopt;
}

// ---- archive members -----------------------------------------------------------

struct ArchiveDeleter {
  void operator()(archive* a) const { libarchive().read_free(a); }
};

// Whether an archive path stays inside the directory it is unpacked in: not
// absolute and without a ".." component.
bool stays_inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Copies the first entry of the gzip-compressed tar archive `archive_path`
// whose last path component is `member` into a new file beside `path`. The
// entry must be a regular file whose path stays inside the directory.
Result<TempFile, DataManagerError> extract_member(const std::filesystem::path& archive_path,
                                                               const std::string& url, const std::string& member,
                                                               const std::filesystem::path& path) {
  if (const std::string& why = archive_library().failure; !why.empty()) {
    return err(io_error(IoError::other(format("tarball at {}: {}", url, why)), path));
  }
  std::unique_ptr<archive, ArchiveDeleter> a(libarchive().read_new());
  if (!a) return err(io_error(IoError::other("archive reader set-up failed"), path));
  libarchive().support_filter_gzip(a.get());
  libarchive().support_format_tar(a.get());
  const auto archive_failure = [&](archive* ar) {
    const char* why = libarchive().error_string(ar);
    return io_error(IoError::other(format("tarball at {}: {}", url, why != nullptr ? why : "unreadable")), path);
  };
  if (libarchive().open_filename(a.get(), archive_path.c_str(), 32768) != ARCHIVE_OK) {
    return err(archive_failure(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = libarchive().next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      return err(http_error(format("tarball at {} did not contain member '{}'", url, member), path));
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return err(archive_failure(a.get()));
    const char* entry_path = libarchive().entry_pathname(entry);
    if (entry_path == nullptr || last_component(entry_path) != member) continue;
    if (!stays_inside(entry_path)) {
      return err(http_error(
          format("tarball at {} holds '{}' at {}, a path that leaves the directory", url, member,
                 text::quoted(entry_path)),
          path));
    }
    if (libarchive().entry_filetype(entry) != AE_IFREG || libarchive().entry_hardlink(entry) != nullptr ||
        libarchive().entry_symlink(entry) != nullptr) {
      return err(http_error(format("tarball at {} holds '{}' as a link or special entry, not a regular file", url,
                                   member),
                            path));
    }
    break;
  }
  auto created = create_unique_file(path, ".extract.tmp");
  if (!created.ok()) return err(io_error(std::move(created).error(), path));
  TempFile x{created.value().path, std::move(created.value().lock)};
  BufferedFileWriter out(created.value().fd);
  archive* ar = a.get();
  const ByteSource read = [ar](unsigned char* bytes, std::size_t n) -> Result<std::size_t, IoError> {
    const la_ssize_t got = libarchive().read_data(ar, bytes, n);
    if (got < 0) {
      const char* why = libarchive().error_string(ar);
      return err(IoError::other(why != nullptr ? why : "archive read failed"));
    }
    return static_cast<std::size_t>(got);
  };
  if (auto copied = copy_stream(read, out); !copied.ok()) {
    return err(io_error(IoError::other(format("tarball at {}: {}", url, copied.error().to_string())), path));
  }
  if (auto done = out.finish(); !done.ok()) return err(io_error(std::move(done).error(), path));
  return x;
}

Result<Unit, IoError> write_all(int fd, const unsigned char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno));
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return Unit{};
}

// Writes the sidecar to a file of its own and renames it into place, so a
// reader never sees half a sidecar.
// Writes the sidecar text to a temporary file beside the sidecar (the
// caller renames it into place, or drops it) and returns that file's path.
Result<TempFile, IoError> prepare_sidecar(const FileMeta& meta, const std::filesystem::path& sidecar) {
  auto created = create_unique_file(sidecar, ".tmp");
  if (!created.ok()) return err(std::move(created).error());
  TempFile t{created.value().path, std::move(created.value().lock)};
  BufferedFileWriter out(created.value().fd);
  const std::string text = meta.write();
  if (auto w = out.write(reinterpret_cast<const unsigned char*>(text.data()), text.size()); !w.ok()) {
    return err(std::move(w).error());
  }
  if (auto done = out.finish(); !done.ok()) return err(std::move(done).error());
  return t;
}

}  // namespace

// ---- public ---------------------------------------------------------------------

DownloadSettings DownloadSettings::public_servers() {
  DownloadSettings s;
  s.hosts[service_index(DataService::NaifGenericKernels)] = "https://naif.jpl.nasa.gov";
  s.hosts[service_index(DataService::IcgemGravityModels)] = "https://icgem.gfz-potsdam.de";
  s.hosts[service_index(DataService::JplSsdFiles)] = "https://ssd.jpl.nasa.gov";
  s.hosts[service_index(DataService::MpcFiles)] = "https://minorplanetcenter.net";
  s.hosts[service_index(DataService::PdsGeosciences)] = "https://pds-geosciences.wustl.edu";
  s.hosts[service_index(DataService::PlanetaryGeodesy)] = "https://pgda.gsfc.nasa.gov";
  s.icgem_model = "c50128797a9cb62e936337c890e4425f03f0461d7329b09a8cc8561504465340/EGM2008.gfc";
  s.horizons_host = "https://ssd.jpl.nasa.gov";
  s.sbdb_host = "https://ssd-api.jpl.nasa.gov";
  s.sb_radar_host = "https://ssd-api.jpl.nasa.gov";
  s.mpc_host = "https://data.minorplanetcenter.net";
  return s;
}

std::string DownloadSettings::url_of(const ManifestEntry& entry) const {
  std::string url = hosts[service_index(entry.service)] + entry.path;
  if (entry.service == DataService::IcgemGravityModels) url += icgem_model;
  return url;
}

std::chrono::milliseconds get_total_timeout(const DownloadSettings& settings,
                                            std::optional<std::uint64_t> previous_content_length) {
  std::uint64_t allowance_s = 21600;
  if (previous_content_length) {
    const std::uint64_t twice = *previous_content_length > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : 2 * *previous_content_length;
    allowance_s = std::max<std::uint64_t>(120, twice / 8192);
  }
  // Saturate rather than wrap: a limit of thousands of years is no limit.
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  const std::uint64_t base = static_cast<std::uint64_t>(std::max<std::int64_t>(0, settings.get_total_base.count()));
  const std::uint64_t allowance_ms = allowance_s > max_ms / 1000 ? max_ms : allowance_s * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(max_ms, base + allowance_ms)));
}

Result<bool, DataManagerError> head_probe(const std::string& url, const FileMeta& meta,
                                          const DownloadSettings& settings) {
  if (const std::string* why = curl_unavailable()) return err(DataManagerError::http(format("HEAD {}: {}", url, *why)));
  CurlHandle c(curl().easy_init());
  if (!c) return err(DataManagerError::http(format("HEAD {}: client set-up failed", url)));
  ResponseHeaders headers;
  CaFile ca;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto bad = common_options(c.get(), url, settings, headers, ca, error_buffer)) {
    return err(DataManagerError::http(format("HEAD {}: {}", url, *bad)));
  }
  curl().easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  curl().easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(settings.head_connect));
  curl().easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, to_curl_ms(settings.head_total));
  const CURLcode rc = curl().easy_perform(c.get());
  if (rc != CURLE_OK) {
    return err(DataManagerError::http(format("HEAD {}: {}", url, curl_reason(c.get(), rc, error_buffer, ca))));
  }
  if (const long status = response_status(c.get()); status >= 400) {
    return err(DataManagerError::http(format("HEAD {}: http status: {}", url, status)));
  }
  std::optional<std::uint64_t> remote_size;
  if (auto v = headers.get("Content-Length")) remote_size = parse_content_length(*v);
  std::optional<std::string> remote_stamp;
  if (auto v = headers.get("Last-Modified")) remote_stamp = valid_header_text(*v);
  const bool size_changed = remote_size && meta.content_length && *remote_size != *meta.content_length;
  const bool stamp_changed = meta.last_modified && remote_stamp && *remote_stamp != *meta.last_modified;
  return size_changed || stamp_changed;
}

Result<Unit, DataManagerError> download_data_file(const std::string& url, const std::string& name, bool gunzip,
                                                  const std::optional<std::string>& member,
                                                  const std::filesystem::path& path,
                                                  const std::filesystem::path& sidecar,
                                                  std::optional<std::uint64_t> previous_content_length,
                                                  const DownloadSettings& settings) {
  if (const std::string* why = curl_unavailable()) return err(http_error(format("GET {}: {}", url, *why), path));
  auto created = create_unique_file(path, ".tmp");
  if (!created.ok()) return err(io_error(std::move(created).error(), path));
  TempFile t{created.value().path, std::move(created.value().lock)};
  BufferedFileWriter out(created.value().fd);

  CurlHandle c(curl().easy_init());
  if (!c) return err(http_error(format("GET {}: client set-up failed", url), path));
  ResponseHeaders headers;
  CaFile ca;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto bad = common_options(c.get(), url, settings, headers, ca, error_buffer)) {
    return err(http_error(format("GET {}: {}", url, *bad), path));
  }
  BodySink sink;
  sink.curl = c.get();
  sink.headers = &headers;
  sink.out = &out;
  sink.gunzip = gunzip && !member;
  sink.name = &name;
  curl().easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  curl().easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl().easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(settings.get_connect));
  // A body that delivers less than one byte a second for the stall time has
  // stopped.
  curl().easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, settings.get_stall.count())));
  curl().easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, to_curl_ms(get_total_timeout(settings, previous_content_length)));

  const CURLcode rc = curl().easy_perform(c.get());
  if (sink.http_failure) return err(http_error(format("GET {}: {}", url, *sink.http_failure), path));
  if (sink.io_failure) return err(io_error(*sink.io_failure, path));
  if (rc != CURLE_OK) {
    return err(http_error(format("GET {}: {}", url, curl_reason(c.get(), rc, error_buffer, ca)), path));
  }
  // An empty body never reaches the sink: its checks run now.
  if (!sink.started && !sink.start()) {
    if (sink.http_failure) return err(http_error(format("GET {}: {}", url, *sink.http_failure), path));
    return err(io_error(*sink.io_failure, path));
  }

  std::optional<std::uint64_t> content_length;
  if (auto v = headers.get("Content-Length")) content_length = parse_content_length(*v);
  std::optional<std::string> last_modified;
  if (auto v = headers.get("Last-Modified")) last_modified = valid_header_text(*v);
  // libcurl stops a body that ends early on its own; a transfer that reports
  // success with fewer bytes is refused all the same.
  if (content_length && sink.received != *content_length) {
    return err(http_error(
        format("GET {}: the body has {} bytes, the Content-Length says {}", url, sink.received, *content_length),
        path));
  }
  for (std::size_t i = 0; i < sink.digests.size(); ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    crypto().digest_final(sink.contexts[i].get(), md, &len);
    const std::string got(reinterpret_cast<const char*>(md), len);
    const ExpectedDigest& d = sink.digests[i];
    if (got != d.bytes) {
      return err(http_error(format("GET {}: the body does not match the {} {} digest (expected {}, received {})",
                                   url, d.header, d.algorithm, hex(d.bytes), hex(got)),
                            path));
    }
  }
  if (sink.gunzip && !sink.z_done) {
    return err(io_error(IoError::other("gzip: the compressed stream ends early"), path));
  }
  if (auto done = out.finish(); !done.ok()) return err(io_error(std::move(done).error(), path));

  // The candidate that replaces the data file: the body itself, or the
  // archive's member.
  TempFile extracted;
  std::filesystem::path candidate = t.path;
  if (member) {
    auto x = extract_member(t.path, url, *member, path);
    if (!x.ok()) return err(std::move(x).error());
    extracted = std::move(x).value();
    candidate = extracted.path;
  }
  if (auto problem = header_problem(candidate, path)) {
    return err(http_error(format("GET {}: {}", url, *problem), path));
  }
  auto digest = md5_file_hex(candidate);
  if (!digest.ok()) return err(std::move(digest).error().with_file(path.string()));

  // NOTE: the new sidecar is written whole before the data file moves, so
  // that a failure (a full disk, say) leaves the old file with its own
  // sidecar; only the second of the two renames can then fail between them.
  FileMeta meta;
  meta.url = url;
  const std::time_t now = std::time(nullptr);
  meta.downloaded_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  meta.content_length = content_length;
  meta.last_modified = std::move(last_modified);
  meta.md5 = std::move(digest).value();
  auto prepared = prepare_sidecar(meta, sidecar);
  if (!prepared.ok()) return err(io_error(std::move(prepared).error(), path));
  TempFile sidecar_tmp = std::move(prepared).value();

  if (::rename(candidate.c_str(), path.c_str()) != 0) return err(io_error(IoError::from_errno(errno), path));
  if (member) {
    extracted.keep();
  } else {
    t.keep();
  }
  if (::rename(sidecar_tmp.path.c_str(), sidecar.c_str()) != 0) {
    return err(io_error(IoError::from_errno(errno), sidecar));
  }
  sidecar_tmp.keep();
  return Unit{};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    out += percent_encode(pairs[i].first);
    out.push_back('=');
    out += percent_encode(pairs[i].second);
  }
  return out;
}

namespace {

struct MemorySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_memory_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<MemorySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

}  // namespace

Result<std::string, std::string> fetch_query_body(const QueryRequest& request, const DownloadSettings& settings) {
  if (const std::string* why = curl_unavailable()) return err(*why);
  std::string url = request.base + request.path;
  if (!request.query.empty()) url += "?" + encode_query(request.query);
  CurlHandle c(curl().easy_init());
  if (!c) return err(std::string("client set-up failed"));
  ResponseHeaders headers;
  CaFile ca;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto bad = common_options(c.get(), url, settings, headers, ca, error_buffer)) return err(*bad);
  MemorySink sink;
  sink.limit = settings.query_body_limit;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  curl().easy_setopt(c.get(), CURLOPT_HTTPGET, 1L);
  if (request.json_body) {
    header_list.reset(curl().slist_append(nullptr, "content-type: application/json"));
    if (!header_list) return err(std::string("client set-up failed"));
    // The body goes out with the method kept as GET.
    curl().easy_setopt(c.get(), CURLOPT_POSTFIELDS, request.json_body->data());
    curl().easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    curl().easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, "GET");
    // A body set this way makes the transfer a POST inside the client, which
    // a 301, 302 or 303 would turn into a bare GET without the body.
    curl().easy_setopt(c.get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl().easy_setopt(c.get(), CURLOPT_HTTPHEADER, header_list.get());
  }
  curl().easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_memory_body);
  curl().easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl().easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(settings.query_connect));
  curl().easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl().easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, settings.query_stall.count())));
  curl().easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, to_curl_ms(request.total));
  const CURLcode rc = curl().easy_perform(c.get());
  if (sink.too_large) return err(format("the body is larger than {} bytes", settings.query_body_limit));
  if (rc == CURLE_OPERATION_TIMEDOUT) return err(format("no answer in time ({})", curl_reason(c.get(), rc, error_buffer, ca)));
  if (rc != CURLE_OK) return err(curl_reason(c.get(), rc, error_buffer, ca));
  // Only a 200 is the answer asked for: a 204, or a 3xx left unfollowed,
  // would otherwise be parsed and cached as if it were.
  if (const long status = response_status(c.get()); status != 200) return err(format("http status: {}", status));
  if (auto v = headers.get("Content-Length")) {
    if (auto expected = parse_content_length(*v); expected && *expected != sink.body.size()) {
      return err(format("the body has {} bytes, the Content-Length says {}", sink.body.size(), *expected));
    }
  }
  return std::move(sink.body);
}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Unit, IoError> BufferedFileWriter::flush() {
  auto w = write_all(fd_, buffer_.data(), used_);
  used_ = 0;
  return w;
}

Result<Unit, IoError> BufferedFileWriter::write(const unsigned char* bytes, std::size_t n) {
  if (used_ + n > buffer_.size()) {
    if (auto f = flush(); !f.ok()) return f;
    if (n >= buffer_.size()) return write_all(fd_, bytes, n);
  }
  std::memcpy(buffer_.data() + used_, bytes, n);
  used_ += n;
  return Unit{};
}

Result<Unit, IoError> BufferedFileWriter::finish() {
  auto f = flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && f.ok()) return err(IoError::from_errno(errno));
  return f;
}

Result<Unit, IoError> copy_stream(const ByteSource& read, BufferedFileWriter& out) {
  std::vector<unsigned char> buffer(1048576);
  for (;;) {
    auto got = read(buffer.data(), buffer.size());
    if (!got.ok()) return err(std::move(got).error());
    if (got.value() == 0) return Unit{};
    if (auto w = out.write(buffer.data(), got.value()); !w.ok()) return w;
  }
}

}  // namespace trelline
