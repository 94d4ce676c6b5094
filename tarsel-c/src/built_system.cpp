// Built-system handles: a context's force model built once, frozen with the
// manifest of the kernels it came from, described to the caller and released.
//
// The manifest names every loaded source; a file source carries the SHA-256
// of its bytes (FIPS 180-4, through OpenSSL) and its size, so that a result
// can be traced to the exact kernel files behind it. The first handle of a
// context fills the context's cache under its manifest mutex, later handles
// copy it; a file the process has hashed before and that is still the same
// file is not read again (kernel_digest.hpp).
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "boundary.hpp"
#include "built_system.hpp"
#include "handles.hpp"
#include "kernel_digest.hpp"
#include "tarsel.h"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace tarsel::capi {

namespace {

using trelline::EngineError;

// The manifest of a context's loaded kernels, in load order: computed once,
// then copied from the context's cache. The mutex is held throughout, so
// concurrent first builds hash the files once.
trelline::Result<std::vector<KernelManifestEntry>, EngineError> kernel_manifest(const TarselContext& context) {
  std::lock_guard<std::mutex> lock(context.manifest_mutex);
  if (context.manifest) return *context.manifest;
  std::vector<KernelManifestEntry> entries;
  entries.reserve(context.engine.kernels().size());
  for (const trelline::LoadedKernel& kernel : context.engine.kernels()) {
    KernelManifestEntry entry;
    if (const auto* path = std::get_if<std::filesystem::path>(&kernel.source)) {
      auto hashed = kernel_file_digest(*path);
      if (!hashed.ok()) return trelline::err(std::move(hashed).error());
      FileDigest digest = std::move(hashed).value();
      entry.sha256 = std::move(digest.sha256);
      entry.bytes = digest.bytes;
    }
    entry.source = kernel.source;
    entry.kind = kernel.kind;
    entries.push_back(std::move(entry));
  }
  context.manifest = entries;
  return entries;
}

// Text as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text) { return trelline::text::decode_utf8_lossy(text); }

// Releases the strings of the first n records and the array.
void free_kernel_records(TarselKernelRecord* records, std::size_t n) noexcept {
  if (records == nullptr) return;
  for (std::size_t i = 0; i < n; ++i) {
    std::free(records[i].path);
    std::free(records[i].sha256);
    std::free(records[i].name);
  }
  std::free(records);
}

// One C record per manifest entry; nullptr when an allocation fails (what was
// made is released). An empty manifest gives nullptr as well, which the
// caller tells apart by the count.
TarselKernelRecord* kernel_records(const std::vector<KernelManifestEntry>& manifest) {
  if (manifest.empty()) return nullptr;
  auto* records = static_cast<TarselKernelRecord*>(std::calloc(manifest.size(), sizeof(TarselKernelRecord)));
  if (records == nullptr) return nullptr;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const KernelManifestEntry& e = manifest[i];
    TarselKernelRecord& r = records[i];
    r.kind = static_cast<std::int32_t>(e.kind);
    if (const auto* path = std::get_if<std::filesystem::path>(&e.source)) {
      r.provenance = TARSEL_KERNEL_PROVENANCE_FILE;
      r.path = to_c_string(utf8_lossy(path->string()));
      r.sha256 = to_c_string(e.sha256);
      r.bytes = e.bytes;
      if (r.path == nullptr || r.sha256 == nullptr) {
        free_kernel_records(records, i + 1);
        return nullptr;
      }
    } else {
      r.provenance = TARSEL_KERNEL_PROVENANCE_BUILT_IN;
      r.name = to_c_string(std::get<trelline::BuiltinSource>(e.source).name);
      if (r.name == nullptr) {
        free_kernel_records(records, i + 1);
        return nullptr;
      }
    }
  }
  return records;
}

// NAIF ids of the bodies that attract a propagated object, in the order of
// the system's body table: each top-level body followed by its companions
// (the Moon after the Earth). The barycentre the system is rooted at attracts
// nothing and is not listed.
void append_naif_ids(const trelline::PerturberNode& node, std::vector<std::int32_t>& out) {
  out.push_back(node.origin.naif_id());
  for (const trelline::PerturberNode& child : node.children) append_naif_ids(child, out);
}

}  // namespace

}  // namespace tarsel::capi

extern "C" {

TARSEL_API int32_t tarsel_builtsystem_new(const TarselContext* context, uint32_t tier, uint32_t frame,
                                          TarselBuiltSystem** out, double encounter_timescale_divisor) {
  using namespace tarsel::capi;
  return guarded_status("tarsel_builtsystem_new", [&]() -> int32_t {
    if (context == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    if (tier == 3) {
      set_last_error(
          "ForceModelTier::Full is reserved for a future release pending its catalog-scale validation campaign — "
          "pass 2 for Standard tier");
      return kEngineFailure;
    }
    if (tier > 3) {
      set_last_error(trelline::text::format("unknown force model tier: {}", tier));
      return kEngineFailure;
    }
    const std::optional<trelline::Frame> engine_frame =
        frame <= 3 ? trelline::frame_from_code(static_cast<int>(frame)) : std::nullopt;
    if (!engine_frame) {
      set_last_error(trelline::text::format("Invalid argument: unknown frame code: {}", frame));
      return kEngineFailure;
    }
    auto manifest = kernel_manifest(*context);
    if (!manifest.ok()) {
      set_last_error("kernel manifest: " + manifest.error().message());
      return kEngineFailure;
    }
    auto built = trelline::BuiltSystem::from_context(context->engine, static_cast<trelline::ForceModelTier>(tier),
                                                     *engine_frame);
    if (!built.ok()) {
      set_last_error(built.error().message());
      return kEngineFailure;
    }
    // Zero, negative and NaN keep the system's default.
    built.value().set_encounter_timescale_divisor(encounter_timescale_divisor);
    *out = new TarselBuiltSystem{std::move(manifest).value(),
                                 std::make_shared<const trelline::BuiltSystem>(std::move(built).value())};
    return kOk;
  });
}

TARSEL_API int32_t tarsel_builtsystem_new_for_od(const TarselContext* context, uint32_t tier,
                                                 TarselBuiltSystem** out) {
  // The orbit-determination routes integrate in EclipticJ2000 with the
  // default divisor; a handle made otherwise would fail their key check.
  return tarsel_builtsystem_new(context, tier, static_cast<uint32_t>(trelline::Frame::EclipticJ2000), out, 1000.0);
}

TARSEL_API int32_t tarsel_builtsystem_describe(const TarselBuiltSystem* system, TarselBuiltSystemDescription* out) {
  using namespace tarsel::capi;
  return guarded_status("tarsel_builtsystem_describe", [&]() -> int32_t {
    if (system == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const trelline::BuiltSystem& built = *system->system;
    const trelline::ForceModelTier tier = built.tier();
    if (tier == trelline::ForceModelTier::Full) {
      set_last_error("Invalid argument: Full force-model tier is not available in this release");
      return kEngineFailure;
    }
    std::vector<std::int32_t> ids;
    for (const trelline::PerturberNode& node : built.system().perturbers) append_naif_ids(node, ids);

    int32_t* origins = nullptr;
    if (!ids.empty()) {
      origins = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
      if (origins == nullptr) {
        set_last_error("allocation failed for perturber origins");
        return kIoFailure;
      }
      std::memcpy(origins, ids.data(), ids.size() * sizeof(int32_t));
    }
    TarselKernelRecord* kernels = kernel_records(system->manifest);
    if (kernels == nullptr && !system->manifest.empty()) {
      std::free(origins);
      set_last_error("allocation failed for kernel manifest");
      return kIoFailure;
    }

    out->force_model = static_cast<int32_t>(tier);
    out->frame = static_cast<int32_t>(built.frame());
    out->encounter_timescale_divisor = built.encounter_timescale_divisor();
    out->relativistic = tier == trelline::ForceModelTier::Basic || tier == trelline::ForceModelTier::Standard;
    out->asteroids = tier == trelline::ForceModelTier::Standard;
    out->has_bpc = built.system().bpc != nullptr;
    out->perturber_origins = origins;
    out->n_perturber_origins = ids.size();
    out->kernels = kernels;
    out->n_kernels = system->manifest.size();
    return kOk;
  });
}

TARSEL_API void tarsel_builtsystem_description_free(TarselBuiltSystemDescription* description) {
  if (description == nullptr) return;
  tarsel::capi::guarded_silent([&] {
    std::free(description->perturber_origins);
    tarsel::capi::free_kernel_records(description->kernels, description->n_kernels);
    description->perturber_origins = nullptr;
    description->n_perturber_origins = 0;
    description->kernels = nullptr;
    description->n_kernels = 0;
  });
}

TARSEL_API void tarsel_builtsystem_free(TarselBuiltSystem* system) {
  tarsel::capi::guarded_silent([&] { delete system; });
}

}  // extern "C"
