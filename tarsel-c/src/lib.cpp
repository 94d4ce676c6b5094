// Library-level exports: interface version, last error, string release and
// the package versions; contexts and the data directory.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "boundary.hpp"
#include "handles.hpp"
#include "tarsel.h"
#include "revision.hpp"
#include "trelline/data_manager.hpp"
#include "trelline/download.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/provisioning.hpp"
#include "trelline/text/format.hpp"

namespace {

// Implements the C entry points for versions, error text, contexts and data files. Work that can
// fail runs inside a guard or a try block, so callers see a null pointer or a status code, with
// the message kept per thread for tarsel_last_error. Loading a context, adding a kernel and
// downloading files share one data_lock, so they run one at a time. What an export allocates goes
// back through its matching free function: strings use the C allocator, contexts use new and
// delete.
constexpr int32_t kAbiVersion = TARSEL_ABI_VERSION;

// lib_test.cpp compares against these literal texts, so a version bump changes both places. Two of
// the four are reported as written here; trelline and morvek first pass through with_build_suffix.
constexpr const char* kTarselCoreVersion = "0.10.2";
constexpr const char* kTrellineVersion = "1.24.0";
constexpr const char* kMorvekVersion = "1.18.0";
constexpr const char* kUlventVersion = "1.13.0";

// Engine packages built from this tree carry the source revision, marked
// "-dirty" when tracked files differed from it at build time.
std::string with_build_suffix(const char* version) {
  // With "1.24.0" and revision abc1234 this gives "1.24.0-dev+abc1234", and
  // "1.24.0-dev+abc1234-dirty" for a changed tree.
  std::string out = std::string(version) + "-dev+" + tarsel::capi::source_revision();
  if (tarsel::capi::source_tree_changed()) out += "-dirty";
  return out;
}

// The engine tier of a C data-tier code that passed the checks: the C codes
// keep 0 for "the default", which is Standard.
trelline::ForceModelTier engine_tier_of_data_tier(int32_t code) {
  // The default branch takes both 0 and TARSEL_DATA_TIER_STANDARD. It would also take an unknown
  // code without complaint, so the range check in context_from_data_dir must come first.
  switch (code) {
    case TARSEL_DATA_TIER_APPROXIMATE: return trelline::ForceModelTier::Approximate;
    case TARSEL_DATA_TIER_BASIC: return trelline::ForceModelTier::Basic;
    default: return trelline::ForceModelTier::Standard;
  }
}

// Both data-directory constructors; `name` is the export's own name for the
// panic message.
TarselContext* context_from_data_dir(const char* name, const char* data_dir, const TarselDataDirOptions* options) {
  using namespace tarsel::capi;
  using trelline::text::format;
  return guarded<TarselContext*>(name, nullptr, [&]() -> TarselContext* {
    // A null directory is valid and reaches the engine as an empty optional, so null skips the
    // UTF-8 check instead of failing it.
    if (data_dir != nullptr && !check_utf8(data_dir, "data_dir")) return nullptr;
    bool refresh = true;
    trelline::ForceModelTier tier = trelline::ForceModelTier::Standard;
    // Null options mean the same as a record of zeros: refresh on and the Standard tier.
    if (options != nullptr) {
      if (options->refresh > TARSEL_DATA_REFRESH_OFF) {
        set_last_error(format("unknown data-dir refresh mode: {} (expected 0 = DEFAULT, 1 = ON, or 2 = OFF / strict "
                              "offline)",
                              static_cast<unsigned>(options->refresh)));
        return nullptr;
      }
      // Tested before the range check, which would otherwise turn this known code away as an
      // unknown tier.
      if (options->tier == TARSEL_DATA_TIER_FULL) {
        set_last_error(
            "data-dir tier FULL is not exposed at this ABI: the propagation surface has no Full force-model tier in "
            "this release, so its ~290 MB of spherical-harmonics kernels could be acquired but never integrated "
            "under. Pass TARSEL_DATA_TIER_STANDARD (or 0 for the default).");
        return nullptr;
      }
      if (options->tier < TARSEL_DATA_TIER_DEFAULT || options->tier > TARSEL_DATA_TIER_STANDARD) {
        set_last_error(format("unknown data-dir tier: {} (expected 0 = DEFAULT, 1 = APPROXIMATE, 2 = BASIC, or 3 = "
                              "STANDARD)",
                              options->tier));
        return nullptr;
      }
      // DEFAULT and ON both give true; OFF alone gives false. So 0 and 1 refresh, and 2 works
      // strictly offline.
      refresh = options->refresh != TARSEL_DATA_REFRESH_OFF;
      tier = engine_tier_of_data_tier(options->tier);
    }
    std::optional<std::string> dir;
    if (data_dir != nullptr) dir = std::string(data_dir);
    // The lambda limits the lock to the load itself; argument checks come before it, and error
    // handling and context setup run after it is released.
    auto loaded = [&] {
      std::lock_guard<std::mutex> lock(data_lock());
      return trelline::Context::from_data_dir(dir, refresh, static_cast<std::uint8_t>(tier));
    }();
    if (!loaded.ok()) {
      set_last_error_from(loaded.error());
      return nullptr;
    }
    // Held by a unique_ptr because the path handling below can throw; the context would leak if it
    // were a raw pointer until the return.
    auto context = std::make_unique<TarselContext>(std::move(loaded).value());
    if (dir) {
      // Absolute now: a later change of the working directory must not move
      // the files still to be read from it.
      std::error_code ec;
      // The error_code overload reports failure in ec instead of throwing, and the path is then
      // kept as given. With a working directory of /work, "data" becomes /work/data; the directory
      // need not exist for this.
      std::filesystem::path absolute = std::filesystem::absolute(*dir, ec);
      context->given_data_dir = ec ? std::filesystem::path(*dir) : std::move(absolute);
    }
    // The caller owns the context from here and returns it through tarsel_context_free.
    return context.release();
  });
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_abi_version(void) { return kAbiVersion; }

// The message belongs to the calling thread, and a later success does not clear it, so it is
// meaningful only after a call has reported failure. A fresh thread gets null, and so does a
// caller when the lookup itself throws.
TARSEL_API const char* tarsel_last_error(void) {
  try {
    return tarsel::capi::last_error();
  } catch (...) {
    return nullptr;
  }
}

// Takes the strings returned by tarsel_version_string and tarsel_default_data_dir; null is a
// no-op. The strings inside a TarselVersions go through tarsel_versions_free instead.
TARSEL_API void tarsel_string_free(char* s) { std::free(s); }

TARSEL_API char* tarsel_version_string(void) {
  return tarsel::capi::guarded<char*>("tarsel_version_string", nullptr, []() -> char* {
    const std::pair<const char*, std::string> lines[] = {
        {"tarsel-core", kTarselCoreVersion},
        {"trelline", with_build_suffix(kTrellineVersion)},
        {"morvek", with_build_suffix(kMorvekVersion)},
        {"ulvent", kUlventVersion},
    };
    std::string text;
    for (const auto& [name, version] : lines) {
      // Putting the newline before each line but the first leaves none at the end of the text.
      if (!text.empty()) text += '\n';
      std::string padded(name);
      // "trelline" has 8 characters and gets 6 spaces, so versions start in column 15. A name
      // longer than 14 would be cut, since resize also shortens.
      padded.resize(14, ' ');
      text += padded;
      text += version;
    }
    // A C string ends at its first NUL, so an embedded one would silently drop the rest of the
    // text.
    if (text.find('\0') != std::string::npos) {
      tarsel::capi::set_last_error("version string contains an embedded NUL byte");
      return nullptr;
    }
    return tarsel::capi::to_c_string(text);
  });
}

// Whatever out held before is overwritten without being freed, so an earlier result has to be
// released first. On failure out stays untouched.
TARSEL_API int32_t tarsel_versions(TarselVersions* out) {
  using namespace tarsel::capi;
  return guarded<int32_t>("tarsel_versions", kInvalidArgument, [&]() -> int32_t {
    if (out == nullptr) {
      set_last_error("tarsel_versions: `out` is null");
      return kInvalidArgument;
    }
    const std::string trelline = with_build_suffix(kTrellineVersion);
    if (trelline.find('\0') != std::string::npos) {
      set_last_error("tarsel_versions: trelline version contains NUL");
      return kInvalidArgument;
    }
    const std::string morvek = with_build_suffix(kMorvekVersion);
    if (morvek.find('\0') != std::string::npos) {
      set_last_error("tarsel_versions: morvek version contains NUL");
      return kInvalidArgument;
    }
    // The copies are collected in a local record and handed over only once all four exist. If one
    // is null, tarsel_versions_free can still clean up the partial record, as freeing null does
    // nothing.
    TarselVersions v{to_c_string(kTarselCoreVersion), to_c_string(trelline), to_c_string(morvek),
                     to_c_string(kUlventVersion)};
    if (!v.tarsel_core || !v.trelline || !v.morvek || !v.ulvent) {
      tarsel_versions_free(&v);
      throw std::bad_alloc();
    }
    *out = v;
    return kOk;
  });
}

TARSEL_API void tarsel_versions_free(TarselVersions* v) {
  if (v == nullptr) return;
  std::free(v->tarsel_core);
  std::free(v->trelline);
  std::free(v->morvek);
  std::free(v->ulvent);
  // Clearing the pointers is what lets the same record be released twice. The record itself
  // belongs to the caller and is not freed.
  v->tarsel_core = nullptr;
  v->trelline = nullptr;
  v->morvek = nullptr;
  v->ulvent = nullptr;
}

TARSEL_API TarselContext* tarsel_context_new_minimal(const char* de440_path, const char* gm_path) {
  using namespace tarsel::capi;
  return guarded<TarselContext*>("tarsel_context_new_minimal", nullptr, [&]() -> TarselContext* {
    // Both paths are required here, unlike in the data-directory constructors, where null has a
    // meaning.
    if (de440_path == nullptr || gm_path == nullptr) {
      set_last_error("null path argument");
      return nullptr;
    }
    if (!check_utf8(de440_path, "de440_path") || !check_utf8(gm_path, "gm_path")) return nullptr;
    auto loaded = [&] {
      std::lock_guard<std::mutex> lock(data_lock());
      return trelline::Context::minimal(de440_path, gm_path);
    }();
    if (!loaded.ok()) {
      set_last_error(loaded.error().message());
      return nullptr;
    }
    return new TarselContext(std::move(loaded).value());
  });
}

TARSEL_API TarselContext* tarsel_context_from_data_dir(const char* data_dir) {
  // Null options select the defaults, so this equals the _with variant called without options.
  return context_from_data_dir("tarsel_context_from_data_dir", data_dir, nullptr);
}

TARSEL_API TarselContext* tarsel_context_from_data_dir_with(const char* data_dir,
                                                            const TarselDataDirOptions* options) {
  return context_from_data_dir("tarsel_context_from_data_dir_with", data_dir, options);
}

// Changes the given context in place; there is no new handle to free, whatever the status.
TARSEL_API int32_t tarsel_context_with_spk(TarselContext* context, const char* spk_path) {
  using namespace tarsel::capi;
  return guarded_status("tarsel_context_with_spk", [&]() -> int32_t {
    if (context == nullptr || spk_path == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    if (!check_utf8(spk_path, "spk_path")) return kInvalidArgument;
    auto added = [&] {
      // data_lock is taken first and manifest_mutex inside it. Code that needs both must keep this
      // order, or two threads could each wait for the other.
      std::lock_guard<std::mutex> lock(data_lock());
      auto r = context->engine.load_spk(spk_path);
      // A failed load skips this block and leaves the stored manifest as it was.
      if (r.ok()) {
        // The kernel list changed: the next built system hashes it anew.
        std::lock_guard<std::mutex> manifest_lock(context->manifest_mutex);
        context->manifest.reset();
      }
      return r;
    }();
    if (!added.ok()) {
      set_last_error("load_spk failed: " + added.error().message());
      return kEngineFailure;
    }
    return kOk;
  });
}

TARSEL_API void tarsel_context_free(TarselContext* context) {
  // Deleting null is harmless. No lock is taken, so the caller must make sure no other thread is
  // still using the context.
  tarsel::capi::guarded_silent([&] { delete context; });
}

TARSEL_API char* tarsel_default_data_dir(void) {
  using namespace tarsel::capi;
  return guarded<char*>("tarsel_default_data_dir", nullptr, []() -> char* {
    const std::string dir = trelline::default_data_dir().data_dir.string();
    if (!utf8_error(dir).empty()) {
      set_last_error("default data dir contains non-UTF-8 bytes");
      return nullptr;
    }
    if (dir.find('\0') != std::string::npos) {
      set_last_error("default data dir contains an embedded NUL byte");
      return nullptr;
    }
    char* copy = to_c_string(dir);
    // A null copy means the allocation failed; throwing hands that case to the guard, which then
    // deals with it like other exceptions.
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
  });
}

TARSEL_API int32_t tarsel_download_data(const char* data_dir) {
  using namespace tarsel::capi;
  return guarded_status("tarsel_download_data", [&]() -> int32_t {
    if (data_dir != nullptr && !check_utf8(data_dir, "data_dir")) return kInvalidArgument;
    auto provisioned = [&] {
      // Held for the whole download, so on other threads the loading of contexts and kernels waits
      // until it ends.
      std::lock_guard<std::mutex> lock(data_lock());
      trelline::DataManager manager;
      if (data_dir != nullptr) {
        manager.data_dir = data_dir;
      } else {
        manager = trelline::default_data_dir();
      }
      trelline::debias_table_manifest_entry(manager);
      // The tier is fixed at Standard, the one context_from_data_dir uses by default, so a default
      // load afterwards asks for the same tier that was fetched.
      return trelline::ensure_data_files(manager, static_cast<std::uint8_t>(trelline::ForceModelTier::Standard),
                                         trelline::DownloadSettings::public_servers());
    }();
    // The data error is converted to an engine error so that it takes the same reporting route as
    // a failed context load; the status returned comes from set_last_error_from.
    if (!provisioned.ok()) return set_last_error_from(trelline::EngineError::from_data_error(provisioned.error()));
    return kOk;
  });
}

// Stores no message on any path: a stored message would empty the very list
// this reads.
TARSEL_API int32_t tarsel_missing_data_files(TarselStringList* out) {
  using namespace tarsel::capi;
  // A plain try block stands in for the usual guard, which may store a message of its own.
  try {
    if (out == nullptr) return kInvalidArgument;
    const std::vector<char*>* names = missing_data_files();
    // No list and an empty list look the same to the caller: success, null items and a count of 0.
    if (names == nullptr || names->empty()) {
      out->items = nullptr;
      out->count = 0;
      return kOk;
    }
    auto** items = static_cast<char**>(std::calloc(names->size(), sizeof(char*)));
    if (items == nullptr) return kIoFailure;
    for (std::size_t i = 0; i < names->size(); ++i) {
      items[i] = to_c_string((*names)[i]);
      if (items[i] == nullptr) {
        // If copy i fails, the ones before it are freed, then the array: at i = 2, entries 0 and 1
        // go. out has not been written yet, so the caller is left with nothing to release.
        for (std::size_t j = 0; j < i; ++j) std::free(items[j]);
        std::free(items);
        return kIoFailure;
      }
    }
    out->items = items;
    out->count = names->size();
    return kOk;
  } catch (const std::bad_alloc&) {
    // The same code as for the failed allocations above, so running out of memory reads alike
    // wherever it happens.
    return kIoFailure;
  } catch (...) {
    return kPanic;
  }
}

TARSEL_API void tarsel_missing_data_files_free(TarselStringList* list) {
  if (list == nullptr) return;
  tarsel::capi::guarded_silent([&] {
    // Relies on count being as the export set it. Resetting both fields afterwards makes a second
    // call loop zero times and free null.
    for (std::size_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    std::free(list->items);
    list->items = nullptr;
    list->count = 0;
  });
}

}  // extern "C"
