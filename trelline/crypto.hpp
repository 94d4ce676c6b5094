// The OpenSSL functions the engine calls: the digests that check downloads
// and name cache files, and the certificate store that takes the extra CA
// file of HTTPS requests. libcrypto and libssl are opened on first use
// (runtime_library.hpp says why).
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace trelline {

struct CryptoFunctions {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_MD_get_size) md_size = nullptr;
  decltype(&::EVP_md5) md5 = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_sha512) sha512 = nullptr;
  decltype(&::SHA256) sha256_once = nullptr;
  decltype(&::X509_STORE_load_file) store_load_file = nullptr;
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_cert_store = nullptr;
};

// Why OpenSSL cannot be used, or nullptr once it is open. Code that calls
// OpenSSL from inside another library's callback asks first, outside it.
const std::string* crypto_unavailable();

// OpenSSL's functions. Throws FatalError naming the library when it cannot be
// opened: OpenSSL is part of every installation of the engine, and without it
// nothing that needs a digest can go on, whatever the input.
const CryptoFunctions& crypto();

}  // namespace trelline
