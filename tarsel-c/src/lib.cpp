// Library-level exports: interface version, last error, string release and
// the package versions.
#include <cstdlib>
#include <string>

#include "boundary.hpp"
#include "handles.hpp"
#include "tarsel.h"
#include "tarsel_revision.h"

namespace {

constexpr int32_t kAbiVersion = TARSEL_ABI_VERSION;

constexpr const char* kTarselCoreVersion = "0.10.2";
constexpr const char* kTrellineVersion = "1.24.0";
constexpr const char* kMorvekVersion = "1.18.0";
constexpr const char* kUlventVersion = "1.13.0";

// Engine packages built from this tree carry the source revision.
std::string with_build_suffix(const char* version) {
  return std::string(version) + "-dev+" + TARSEL_SOURCE_REVISION + "-dirty";
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_abi_version(void) { return kAbiVersion; }

TARSEL_API const char* tarsel_last_error(void) {
  try {
    return tarsel::capi::last_error();
  } catch (...) {
    return nullptr;
  }
}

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
      if (!text.empty()) text += '\n';
      std::string padded(name);
      padded.resize(14, ' ');
      text += padded;
      text += version;
    }
    if (text.find('\0') != std::string::npos) {
      tarsel::capi::set_last_error("version string contains an embedded NUL byte");
      return nullptr;
    }
    return tarsel::capi::to_c_string(text);
  });
}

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
  v->tarsel_core = nullptr;
  v->trelline = nullptr;
  v->morvek = nullptr;
  v->ulvent = nullptr;
}

TARSEL_API TarselContext* tarsel_context_new_minimal(const char* de440_path, const char* gm_path) {
  using namespace tarsel::capi;
  return guarded<TarselContext*>("tarsel_context_new_minimal", nullptr, [&]() -> TarselContext* {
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

TARSEL_API void tarsel_context_free(TarselContext* context) {
  tarsel::capi::guarded_silent([&] { delete context; });
}

}  // extern "C"
