#include "trelline/crypto.hpp"

#include <string>

#include "trelline/fatal.hpp"
#include "trelline/runtime_library.hpp"

namespace trelline {

namespace {

// The ABI names of OpenSSL 3, which the headers this file is compiled
// against belong to.
static_assert(OPENSSL_VERSION_MAJOR == 3, "OpenSSL ABI name unknown for this version");
constexpr const char* kCryptoLibrary = "libcrypto.so.3";
constexpr const char* kSslLibrary = "libssl.so.3";

struct CryptoLibrary {
  CryptoFunctions f;
  std::string failure;
};

CryptoLibrary open_crypto() {
  CryptoLibrary out;
  void* crypto = open_runtime_library(kCryptoLibrary, out.failure);
  if (crypto == nullptr) return out;
  void* ssl = open_runtime_library(kSslLibrary, out.failure);
  if (ssl == nullptr) return out;
  CryptoFunctions& f = out.f;
  const auto from_crypto = [&](const char* name, auto& slot) {
    return bind_runtime_function(crypto, kCryptoLibrary, name, slot, out.failure);
  };
  (void)(from_crypto("EVP_MD_CTX_new", f.md_ctx_new) && from_crypto("EVP_MD_CTX_free", f.md_ctx_free) &&
         from_crypto("EVP_DigestInit_ex", f.digest_init) && from_crypto("EVP_DigestUpdate", f.digest_update) &&
         from_crypto("EVP_DigestFinal_ex", f.digest_final) && from_crypto("EVP_MD_get_size", f.md_size) &&
         from_crypto("EVP_md5", f.md5) && from_crypto("EVP_sha256", f.sha256) &&
         from_crypto("EVP_sha512", f.sha512) && from_crypto("SHA256", f.sha256_once) &&
         from_crypto("X509_STORE_load_file", f.store_load_file) &&
         bind_runtime_function(ssl, kSslLibrary, "SSL_CTX_get_cert_store", f.ssl_ctx_cert_store, out.failure));
  return out;
}

const CryptoLibrary& crypto_library() {
  static const CryptoLibrary loaded = open_crypto();
  return loaded;
}

}  // namespace

const std::string* crypto_unavailable() {
  const CryptoLibrary& library = crypto_library();
  return library.failure.empty() ? nullptr : &library.failure;
}

const CryptoFunctions& crypto() {
  if (const std::string* why = crypto_unavailable()) throw FatalError(*why);
  return crypto_library().f;
}

}  // namespace trelline
