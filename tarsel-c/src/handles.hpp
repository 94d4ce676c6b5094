// The handles behind the opaque C types: a context (the engine context with
// its kernel-manifest cache) and a built system (a frozen force model with
// the manifest of the kernels it was built from), and the process-wide lock
// that serialises every change to loaded data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarsel.h"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace tarsel::capi {

// One loaded source as a built system reports it. A file source carries the
// SHA-256 of its bytes (64 lowercase hex digits) and its size; built-in
// sources carry neither.
struct KernelManifestEntry {
  trelline::KernelSource source;
  trelline::KernelKind kind = trelline::KernelKind::Spk;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Serialises context construction, SPK additions and downloads across the
// process: loading reads and writes the data directory and the shared
// kernel sets, which concurrent loads must not see half-done.
std::mutex& data_lock();

}  // namespace tarsel::capi

struct TarselContext {
  explicit TarselContext(trelline::Context engine_context) : engine(std::move(engine_context)) {}

  trelline::Context engine;
  // The data directory the caller named, made absolute when the context was
  // loaded; empty for the default directory and the two-file contexts. The
  // files read after loading (the debiasing table) come from it too.
  std::optional<std::filesystem::path> given_data_dir;
  // Filled by the first built system made from this context, emptied by
  // every SPK addition. Guarded by manifest_mutex so concurrent builds hash
  // the kernel files once.
  mutable std::mutex manifest_mutex;
  mutable std::optional<std::vector<tarsel::capi::KernelManifestEntry>> manifest;
};

struct TarselBuiltSystem {
  std::vector<tarsel::capi::KernelManifestEntry> manifest;
  std::shared_ptr<const trelline::BuiltSystem> system;
};
