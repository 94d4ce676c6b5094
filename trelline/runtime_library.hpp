// Libraries opened when they are first needed instead of linked. A linked
// library is mapped, relocated and initialised at start-up in every process
// that loads the engine; the HTTPS client, the archive reader and OpenSSL
// bring a dozen more with them (a second TLS stack, LDAP, Kerberos, SSH, XML,
// ICU), about 7 MB of resident memory in a process that only computes. They
// are opened by their ABI names, from the system's library path as the
// dynamic linker would have searched it, and stay open for the life of the
// process.
#pragma once

#include <string>

namespace trelline {

// The library of ABI name `soname`, or nullptr with `why` saying why not.
void* open_runtime_library(const char* soname, std::string& why);

// The address of the function `name` of `library`, or nullptr with `why`
// saying it is missing.
void* runtime_function(void* library, const char* soname, const char* name, std::string& why);

// Points `slot` at the function `name` of `library`; false, with `why`, when
// the library has no such function.
template <class F>
bool bind_runtime_function(void* library, const char* soname, const char* name, F& slot, std::string& why) {
  void* address = runtime_function(library, soname, name, why);
  if (address == nullptr) return false;
  slot = reinterpret_cast<F>(address);
  return true;
}

}  // namespace trelline
