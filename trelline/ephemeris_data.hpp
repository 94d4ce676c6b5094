// The ephemeris store of a context and the loader that fills it from a data
// directory: planetary and small-body SPK segments, Earth and Moon orientation
// segments, GMs, observatory codes and gravity fields.
//
// A store is assembled once and extended only while the loader holds its only
// references. Afterwards its parts are shared (read-only) with every force
// model built from it; a later SPK load into a shared set is a programming
// error, and the generation counter lets a built model notice that a gravity
// field or SPK file was added after it was built.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "trelline/data_errors.hpp"
#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/data_manager.hpp"
#include "trelline/download.hpp"
#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/dynamics/forces/gravity/coefficients.hpp"
#include "trelline/errors.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/result.hpp"

namespace trelline {

class BuiltSystem;

enum class KernelKind : std::uint8_t { Spk = 0, Bpc = 1, Tpc = 2, Gravity = 3, ObservatoryCodes = 4 };

// Where a loaded model came from: a file, or the name of a built-in model.
struct BuiltinSource {
  const char* name;
  bool operator==(const BuiltinSource& o) const { return std::string_view(name) == o.name; }
};
using KernelSource = std::variant<std::filesystem::path, BuiltinSource>;

struct LoadedKernel {
  KernelSource source;
  KernelKind kind = KernelKind::Spk;
};

// Gravity fields by the body's Origin tag (2 Mercury, 3 Venus, 4 Earth,
// 5 Moon, 6 Mars).
using GravityFieldMap = std::unordered_map<std::uint8_t, std::shared_ptr<const GravityField>>;

struct EphemerisData {
  std::shared_ptr<SPKSet> spk;
  std::shared_ptr<BPCSet> bpc;  // Earth and Moon orientation; null before any orientation kernel
  std::shared_ptr<GmTable> gm;
  std::shared_ptr<const ObservatoryRegistry> observatories;  // null unless loaded from a directory
  GravityFieldMap gravity_fields;
  // Moved by every SPK load and gravity-field insertion after assembly; a
  // built system compares it with the value it saw.
  std::shared_ptr<std::atomic<std::uint64_t>> generation;

  // An empty store: no segments, no GMs, generation 0.
  static EphemerisData empty();

  std::uint64_t generation_value() const { return generation ? generation->load() : 0; }

  // Reads an SPK and merges its pairs into the set (a later file's pair
  // replaces an earlier one), then moves the generation. Throws FatalError
  // when the set is shared with a built system or another store.
  Result<Unit, DataLoadError> load_spk(const std::filesystem::path& path);
  // Reads a binary PCK into the orientation set (segments of later files
  // win); the generation stays. Throws FatalError when the set is shared.
  Result<Unit, DataLoadError> load_bpc(const std::filesystem::path& path);
  // Stores a field under a body, releasing the one it replaces, and moves
  // the generation.
  void insert_gravity_field(std::uint8_t origin_tag, std::shared_ptr<const GravityField> field);
};

// Inserts the built-in Earth J2-J4 field under the Earth.
void earth_zonals_builtin(EphemerisData& store);

// Whether one Earth-orientation kernel covers the window of its role:
// historical [<= 37696, >= 55000], high precision [<= 55000, >= 60310],
// predict [.., >= 97200].
Result<Unit, DataLoadError> check_earth_kernel_coverage(const std::filesystem::path& path, EarthKernelRole role);

// Whether the loaded Earth-orientation segments together span [37696, 97200].
Result<Unit, DataLoadError> check_earth_orientation_coverage(const std::shared_ptr<BPCSet>& bpc);

struct LoadedEphemeris {
  EphemerisData store;
  std::vector<LoadedKernel> kernels;  // provenance, in load order
};

// Reads every file the tier needs, in the documented order; the first failure
// ends the load and releases everything built so far. A planetary or asteroid
// kernel without a segment, or a GM table without a GM, of a body the tier's
// force model reads (tier_bodies) fails the load, naming what is missing.
Result<LoadedEphemeris, DataLoadError> load_ephemeris_for_tier(const KernelPaths& paths, ForceModelTier tier);

// The engine-side value behind a context handle.
class Context {
 public:
  // Locates (or takes) the data directory and loads it for the tier. With
  // refresh on the directory is provisioned first from the public servers
  // (missing files downloaded, changed ones refreshed). Strict offline
  // (refresh off) touches no network: it validates the directory and reports
  // every missing file at once before reading any.
  static Result<Context, EngineError> from_data_dir(const std::optional<std::string>& data_dir, bool refresh,
                                                    std::uint8_t tier);
  // The same with the download servers and limits of `settings`.
  static Result<Context, EngineError> from_data_dir(const std::optional<std::string>& data_dir, bool refresh,
                                                    std::uint8_t tier, const DownloadSettings& settings);

  // A context of exactly one SPK file and one text PCK of GMs: no data
  // directory, no download, no Earth orientation, no observatory codes.
  static Result<Context, EngineError> minimal(const std::filesystem::path& spk_path,
                                              const std::filesystem::path& gm_path);

  // Adds one more SPK file: its pairs replace loaded ones, the generation
  // moves and the file joins the kernel list. Refused (InvalidArgument)
  // while anything else shares the SPK set, since a built model reading it
  // would see the set change under it. Empties the fit-system cache first:
  // the cached system is itself a share.
  Result<Unit, EngineError> load_spk(const std::filesystem::path& spk_path);

  const std::vector<LoadedKernel>& kernels() const { return kernels_; }
  const EphemerisData& ephemeris() const { return ephemeris_; }
  EphemerisData& ephemeris() { return ephemeris_; }

  // The force model a fit reuses between calls; empty after loading. Only
  // one system is kept: a request for another key replaces it.
  struct FitSystemCache {
    std::mutex mutex;
    std::shared_ptr<const BuiltSystem> entry;
    // The store's generation when the entry was stored.
    std::uint64_t generation = 0;
  };
  FitSystemCache& fit_system_cache() const { return *fit_cache_; }

  // The fit system of this context for a tier, frame and encounter timescale
  // divisor: the cached one when it was stored at the current generation,
  // was built from this very store's shares (by identity) and has the same
  // tier, frame and divisor (a NaN divisor never matches); otherwise a new
  // one built from the store with the divisor set, which replaces the cached
  // one. A build failure leaves the cache as it was and gives null. The
  // cache mutex is held across the build, so concurrent requests share one
  // build.
  std::shared_ptr<const BuiltSystem> cached_fit_system(ForceModelTier tier, Frame frame, double divisor) const;

 private:
  Context(std::vector<LoadedKernel> kernels, EphemerisData store)
      : kernels_(std::move(kernels)), ephemeris_(std::move(store)), fit_cache_(std::make_unique<FitSystemCache>()) {}
  std::vector<LoadedKernel> kernels_;
  EphemerisData ephemeris_;
  std::unique_ptr<FitSystemCache> fit_cache_;
};

}  // namespace trelline
