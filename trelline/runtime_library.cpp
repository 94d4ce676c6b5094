#include "trelline/runtime_library.hpp"

#include <dlfcn.h>

#include "trelline/text/format.hpp"

namespace trelline {

void* open_runtime_library(const char* soname, std::string& why) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    why = text::format("{} could not be loaded: {}", soname, reason != nullptr ? reason : "no reason given");
  }
  return library;
}

void* runtime_function(void* library, const char* soname, const char* name, std::string& why) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) why = text::format("{} has no function {}", soname, name);
  return address;
}

}  // namespace trelline
