/*
 * Finds the engine library at run time, opens it and fills a table with the address of each listed
 * entry point. process_inputs gathers the places to look, and load settles on one path, binds the
 * names through resolve and compares the ABI version. Failures leave load as LoadError, after the
 * handle has been closed if one was opened. EngineSlot::init_once runs load under its mutex and
 * publishes the table by marking the slot complete, which is what the lock-free check in
 * ensure_loaded waits for.
 */
#include "tarsel_sys/engine_api.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tarsel_sys/utf8.hpp"

namespace tarsel_sys {

namespace detail {
// Constant initialisation makes the slot usable even by a call from another unit's static
// initialisers.
constinit EngineSlot process_slot;
extern const char* const kDefaultLib;  // default_lib.cpp
}

namespace {

// An address inside this module, for asking the loader which file holds it.
constinit const char module_anchor = 0;

// The library beside the module: only when the module's file name is UTF-8,
// has an absolute parent and a libtarsel.so there answers a status query.
std::optional<std::string> beside_module(const std::optional<std::string>& module_file) {
  if (!module_file || !is_valid_utf8(*module_file)) return std::nullopt;
  const std::string& file = *module_file;
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The parent of "/x.so" is the root itself.
  const std::string parent = slash == 0 ? std::string("/") : file.substr(0, slash);
  if (parent.empty() || parent.front() != '/') return std::nullopt;
  std::string candidate = parent;
  // Only the root already ends in a slash; the test avoids "//libtarsel.so".
  if (candidate.back() != '/') candidate += '/';
  candidate += "libtarsel.so";
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent and load goes on to the
  // default path.
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

}  // namespace

void EngineApi::load_failed(std::string_view path, std::string_view error) {
  throw LoadError("failed to load libtarsel from " + utf8_lossy(path) + ": " + std::string(error));
}

void EngineApi::abi_mismatch(std::string_view path, std::int32_t found) {
  const std::string expected = std::to_string(kExpectedAbiVersion);
  throw LoadError("assertion `left == right` failed: libtarsel ABI mismatch: " + utf8_lossy(path) +
                  " reports ABI version " + std::to_string(found) +
                  ", but this build of tarsel-sys was compiled against version " + expected +
                  ". Symbol names are shared across versions but signatures and struct layouts are "
                  "not, so continuing would read arguments through the wrong shape. Point "
                  "TARSEL_LIB at a matching engine, or rebuild it.\n  left: " +
                  std::to_string(found) + "\n right: " + expected);
}

Result<void*, std::string> EngineApi::resolve(void* handle, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (address != nullptr) return address;
  // The text is copied at once because later loader calls, such as the dlclose in load, may
  // overwrite dlerror's buffer.
  if (const char* error = ::dlerror()) return Err{std::string(error)};
  // An absolute symbol of value 0 resolves without an error; a null entry
  // would crash its first caller, so the load is refused instead.
  return Err{"symbol " + std::string(name) + " resolved to a null address"};
}

EngineApi EngineApi::load(const LoadInputs& inputs) {
  std::string path;
  // The first source present decides alone. A TARSEL_LIB that is empty or names a missing file
  // still wins, and a failed open does not move on to the next source.
  if (inputs.tarsel_lib) {
    path = *inputs.tarsel_lib;
  } else if (auto beside = beside_module(inputs.module_file)) {
    path = std::move(*beside);
  } else {
    path = inputs.default_path;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    load_failed(path, error ? error : "dlopen failed, but system did not report the error");
  }
  EngineApi api;
  api.handle = handle;
// Expands to one block per name in entry_points.def, so the first name in list order that cannot
// be bound is the one reported.
#define TARSEL_ENTRY(name)                                        \
  {                                                               \
    auto address = resolve(handle, #name);                        \
    if (!address) {                                               \
      ::dlclose(handle);                                          \
      load_failed(path, address.error());                         \
    }                                                             \
    api.name = reinterpret_cast<decltype(api.name)>(*address);    \
  }
#include "tarsel_sys/entry_points.def"
#undef TARSEL_ENTRY
  // The version function is itself a bound entry, so the check has to follow the binding. No other
  // entry is called before the versions agree.
  const std::int32_t found = api.tarsel_abi_version();
  if (found != kExpectedAbiVersion) {
    ::dlclose(handle);
    abi_mismatch(path, found);
  }
  return api;
}

LoadInputs EngineApi::process_inputs() {
  LoadInputs inputs;
  if (const char* lib = std::getenv("TARSEL_LIB")) inputs.tarsel_lib = lib;
  Dl_info info{};
  // If the loader cannot name the file, module_file stays unset and beside_module finds nothing.
  if (::dladdr(&module_anchor, &info) != 0 && info.dli_fname != nullptr) {
    inputs.module_file = info.dli_fname;
  }
  inputs.default_path = detail::kDefaultLib;
  return inputs;
}

EngineApi EngineApi::load() { return load(process_inputs()); }

const EngineApi& EngineSlot::init_once(const LoadInputs& inputs) {
  std::lock_guard lock(mutex_);
  // Threads that waited on the mutex while another one loaded return here without a second
  // attempt.
  if (state_.load(std::memory_order_relaxed) == kComplete) return table_;
  // A failed earlier attempt counts as never built.
  state_.store(kBuilding, std::memory_order_relaxed);
  attempts_.fetch_add(1, std::memory_order_relaxed);
  try {
    // The table is assigned only once load has returned, so a throw leaves table_ unchanged.
    table_ = EngineApi::load(inputs);
  } catch (...) {
    state_.store(kFailed, std::memory_order_relaxed);
    throw;
  }
  // The release order makes the filled table visible to a thread that reads kComplete with
  // acquire.
  state_.store(kComplete, std::memory_order_release);
  return table_;
}

}  // namespace tarsel_sys
