#include "trelline/ephemeris_data.hpp"

#include <algorithm>
#include <limits>

#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/provisioning.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// The gravity-field step of a load (in ephemeris_gravity.cpp, beside the
// field readers): the Full tier reads the five field files, every other tier
// takes the built-in Earth field.
Result<Unit, DataLoadError> load_tier_gravity_fields(EphemerisData& store, const KernelPaths& paths,
                                                     ForceModelTier tier, std::vector<LoadedKernel>& kernels);

namespace {

// A kernel at an SPK name must be an SPK: the set reader would otherwise read
// an orientation file's summaries as ephemeris segments. "NAIF/DAF" is the
// word of the oldest ephemeris files, which carry no kind.
Result<DafFile, DafError> open_spk(const std::filesystem::path& path) {
  auto daf = DafFile::open_path(path.string());
  if (!daf.ok()) return daf;
  const std::string& word = daf.value().file_record().locidw;
  if (word.compare(0, 7, "DAF/SPK") != 0 && word.compare(0, 8, "NAIF/DAF") != 0) {
    return err(DafError::invalid_format(text::format("Expected DAF/SPK, got {}", text::quoted(word))));
  }
  return daf;
}

Result<SpkFile, DataLoadError> read_spk(const std::filesystem::path& path) {
  auto daf = open_spk(path);
  if (!daf.ok()) return err(DataLoadError::spk(std::move(daf).error()).with_file(path.string()));
  auto file = SPKSet::load_file(std::move(daf).value());
  if (!file.ok()) return err(DataLoadError::spk(std::move(file).error()).with_file(path.string()));
  return std::move(file).value();
}

Result<BpcFile, DataLoadError> read_bpc(const std::filesystem::path& path) {
  auto file = BPCSet::load_path(path.string());
  if (!file.ok()) return err(DataLoadError::bpc(std::move(file).error()).with_file(path.string()));
  return std::move(file).value();
}

// The SPK pairs that the chains of the tier's bodies need and `spk` lacks,
// each once, in body order: those of the planets, the Sun and the Moon from
// the planetary kernel, or those of the asteroids from the asteroid kernel
// (their link from the Sun to the barycentre is the planetary kernel's).
std::vector<MissingBody> missing_segments(const SPKSet& spk, ForceModelTier tier, bool asteroids) {
  std::vector<MissingBody> out;
  for (const Origin& body : tier_bodies(tier)) {
    if (body.is_asteroid() != asteroids) continue;
    const BodyChain chain = body_chain(body);
    for (std::size_t i = 0; i < chain.count; ++i) {
      const SpkPair p = chain.pairs[i];
      if (asteroids && p.target != body.naif_id()) continue;
      if (spk.entry(p.target, p.center) != nullptr) continue;
      const auto listed = [&](const MissingBody& m) { return m.id == p.target && m.center == p.center; };
      if (std::any_of(out.begin(), out.end(), listed)) continue;
      out.push_back(MissingBody{body.display_name(), p.target, p.center});
    }
  }
  return out;
}

// The GMs of the tier's bodies that the table lacks, in body order.
std::vector<MissingBody> missing_gms(const GmTable& gm, ForceModelTier tier) {
  std::vector<MissingBody> out;
  for (const Origin& body : tier_bodies(tier)) {
    // A zero GM is as good as none for a body the force model attracts with
    // (and the Hill radii divide by it); the table keeps zeros for small moons.
    const auto value = gm.gm_au3_day2(body.naif_id());
    if (!value || !(*value > 0.0)) out.push_back(MissingBody{body.display_name(), body.naif_id(), 0});
  }
  return out;
}

// NOTE: the store hands out no weak references, so a use count of one is
// exclusive ownership; the loader runs under the context's data lock.
template <class T>
bool exclusively_held(const std::shared_ptr<T>& p) {
  return p.use_count() == 1;
}

}  // namespace

EphemerisData EphemerisData::empty() {
  EphemerisData d;
  d.spk = std::make_shared<SPKSet>();
  d.gm = std::make_shared<GmTable>();
  d.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  return d;
}

Result<Unit, DataLoadError> EphemerisData::load_spk(const std::filesystem::path& path) {
  if (!spk || !exclusively_held(spk)) {
    throw FatalError("Cannot load SPK after the kernels have been shared (into a system or any clone)");
  }
  auto file = read_spk(path);
  if (!file.ok()) return err(std::move(file).error());
  spk->merge_file(std::move(file).value());
  generation->fetch_add(1);
  return Unit{};
}

Result<Unit, DataLoadError> EphemerisData::load_bpc(const std::filesystem::path& path) {
  if (bpc && !exclusively_held(bpc)) throw FatalError("Cannot load BPC after Arc has been shared");
  auto file = read_bpc(path);
  if (!file.ok()) return err(std::move(file).error());
  if (bpc) {
    bpc->merge_file(std::move(file).value());
  } else {
    bpc = std::make_shared<BPCSet>(BPCSet::from_file(std::move(file).value()));
  }
  return Unit{};
}

void EphemerisData::insert_gravity_field(std::uint8_t origin_tag, std::shared_ptr<const GravityField> field) {
  gravity_fields[origin_tag] = std::move(field);
  generation->fetch_add(1);
}


Result<Unit, DataLoadError> check_earth_kernel_coverage(const std::filesystem::path& path, EarthKernelRole role) {
  auto file = read_bpc(path);
  if (!file.ok()) return err(std::move(file).error());
  const BpcPairEntry* earth = nullptr;
  for (const BpcPairEntry& e : file.value().entries) {
    if (e.pair == BpcPair{kEarthOrientationFrame, kEclipticJ2000Frame}) earth = &e;
  }
  const std::optional<MjdSpan> span = earth_orientation_span(earth);
  bool ok = false;
  if (span) {
    switch (role) {
      case EarthKernelRole::Historical: ok = span->start <= 37696.0 && span->end >= 55000.0; break;
      case EarthKernelRole::HighPrecision: ok = span->start <= 55000.0 && span->end >= 60310.0; break;
      case EarthKernelRole::Predict: ok = span->end >= 97200.0; break;
    }
  }
  if (!ok) return err(DataLoadError::earth_orientation_kernel(role, span).with_file(path.string()));
  return Unit{};
}

Result<Unit, DataLoadError> check_earth_orientation_coverage(const std::shared_ptr<BPCSet>& bpc) {
  const MjdSpan required{kEarthOrientationFloor, kEarthOrientationHorizon};
  const std::optional<MjdSpan> span = bpc ? earth_orientation_span(*bpc) : std::nullopt;
  if (!span || span->start > required.start || span->end < required.end) {
    return err(DataLoadError::earth_orientation_incomplete(required, EarthOrientationCoverage{span}));
  }
  return Unit{};
}

Result<LoadedEphemeris, DataLoadError> load_ephemeris_for_tier(const KernelPaths& paths, ForceModelTier tier) {
  // 1. Each Earth-orientation kernel must cover its role's window before
  //    anything else is read.
  const std::pair<const std::filesystem::path*, EarthKernelRole> roles[] = {
      {&paths.earth_historical_bpc, EarthKernelRole::Historical},
      {&paths.earth_high_prec_bpc, EarthKernelRole::HighPrecision},
      {&paths.earth_predict_bpc, EarthKernelRole::Predict},
  };
  for (const auto& [path, role] : roles) {
    auto ok = check_earth_kernel_coverage(*path, role);
    if (!ok.ok()) return err(std::move(ok).error());
  }

  // 2-5. The planetary ephemeris, the predict orientation kernel, the GMs and
  //      the observatory codes.
  auto planets = read_spk(paths.planetary_spk);
  if (!planets.ok()) return err(std::move(planets).error());
  auto predict = read_bpc(paths.earth_predict_bpc);
  if (!predict.ok()) return err(std::move(predict).error());
  auto gms = TextPck::load(paths.gm_pck.string());
  if (!gms.ok()) return err(DataLoadError::gm(std::move(gms).error()).with_file(paths.gm_pck.string()));
  auto codes = ObservatoryRegistry::load(paths.observatory_codes.string());
  if (!codes.ok()) {
    return err(DataLoadError::observatory_codes(std::move(codes).error()).with_file(paths.observatory_codes.string()));
  }

  // 6. Assemble the store.
  LoadedEphemeris out;
  EphemerisData& store = out.store;
  store.spk = std::make_shared<SPKSet>(SPKSet::from_file(std::move(planets).value()));
  store.bpc = std::make_shared<BPCSet>(BPCSet::from_file(std::move(predict).value()));
  store.gm = std::make_shared<GmTable>(GmTable{std::move(gms).value(), kGmUnitFactor});
  store.observatories = std::make_shared<const ObservatoryRegistry>(std::move(codes).value());
  store.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The force model of the tier reads a segment and a GM of each of its
  // bodies; without them the store would load, and every system build of the
  // tier would then fail (fatally, for a missing GM).
  if (auto missing = missing_segments(*store.spk, tier, false); !missing.empty()) {
    return err(DataLoadError::missing_spk_segments(tier, std::move(missing)).with_file(paths.planetary_spk.string()));
  }
  if (auto missing = missing_gms(*store.gm, tier); !missing.empty()) {
    return err(DataLoadError::missing_gms(tier, std::move(missing)).with_file(paths.gm_pck.string()));
  }

  // 7-9. Historical, then high precision over it, so the later kernels win;
  //      then the Moon.
  for (const std::filesystem::path* p : {&paths.earth_historical_bpc, &paths.earth_high_prec_bpc}) {
    auto ok = store.load_bpc(*p);
    if (!ok.ok()) return err(std::move(ok).error());
  }
  if (auto ok = check_earth_orientation_coverage(store.bpc); !ok.ok()) return err(std::move(ok).error());
  if (auto ok = store.load_bpc(paths.moon_orientation_bpc); !ok.ok()) return err(std::move(ok).error());

  // 10. The asteroid perturbers, which must include every asteroid of the
  //     tier's force model.
  if (auto ok = store.load_spk(paths.asteroid_perturbers_spk); !ok.ok()) return err(std::move(ok).error());
  if (auto missing = missing_segments(*store.spk, tier, true); !missing.empty()) {
    return err(DataLoadError::missing_spk_segments(tier, std::move(missing))
                   .with_file(paths.asteroid_perturbers_spk.string()));
  }

  out.kernels = {
      {paths.planetary_spk, KernelKind::Spk},
      {paths.earth_predict_bpc, KernelKind::Bpc},
      {paths.gm_pck, KernelKind::Tpc},
      {paths.observatory_codes, KernelKind::ObservatoryCodes},
      {paths.earth_historical_bpc, KernelKind::Bpc},
      {paths.earth_high_prec_bpc, KernelKind::Bpc},
      {paths.moon_orientation_bpc, KernelKind::Bpc},
      {paths.asteroid_perturbers_spk, KernelKind::Spk},
  };

  // 11-12. Gravity fields and their provenance.
  if (auto ok = load_tier_gravity_fields(store, paths, tier, out.kernels); !ok.ok()) return err(std::move(ok).error());
  return out;
}

Result<Context, EngineError> Context::from_data_dir(const std::optional<std::string>& data_dir, bool refresh,
                                                    std::uint8_t tier_code) {
  return from_data_dir(data_dir, refresh, tier_code, DownloadSettings::public_servers());
}

Result<Context, EngineError> Context::from_data_dir(const std::optional<std::string>& data_dir, bool refresh,
                                                    std::uint8_t tier_code, const DownloadSettings& settings) {
  const std::optional<ForceModelTier> tier = force_model_tier_from_code(tier_code);
  if (!tier) {
    return err(EngineError::invalid_argument(
        text::format("unknown force-model tier {}: expected 0 (Approximate), 1 (Basic), 2 (Standard) or 3 (Full)",
                     static_cast<unsigned>(tier_code))));
  }
  DataManager manager;
  if (data_dir) {
    manager.data_dir = *data_dir;
  } else {
    manager = default_data_dir();
  }
  debias_table_manifest_entry(manager);

  KernelPaths paths;
  if (refresh) {
    auto provisioned = ensure_data_files(manager, tier_code, settings);
    if (!provisioned.ok()) return err(EngineError::from_data_error(provisioned.error()));
    paths = std::move(provisioned).value();
  } else {
    // Strict offline: nothing touches the network, and every absent file is
    // named at once before any is read.
    if (auto bad = validate_data_dir(manager.data_dir)) {
      return err(EngineError::from_data_error(DataManagerError::data_dir(std::move(*bad))));
    }
    std::vector<std::string> missing = missing_data_files(manager, tier_code);
    if (!missing.empty()) {
      // The directory as searched, made absolute: a relative one says
      // nothing once the working directory is forgotten.
      std::error_code ec;
      std::filesystem::path searched = std::filesystem::absolute(manager.data_dir, ec);
      if (ec) searched = manager.data_dir;
      return err(EngineError::from_data_error(
          DataManagerError::missing_data_files(std::move(missing), searched.string())));
    }
    paths = KernelPaths::resolve(manager.data_dir);
  }

  auto loaded = load_ephemeris_for_tier(paths, *tier);
  if (!loaded.ok()) return err(EngineError::from_ephemeris_error(loaded.error()));
  return Context(std::move(loaded.value().kernels), std::move(loaded.value().store));
}

Result<Context, EngineError> Context::minimal(const std::filesystem::path& spk_path,
                                             const std::filesystem::path& gm_path) {
  EphemerisData store = EphemerisData::empty();
  if (auto ok = store.load_spk(spk_path); !ok.ok()) return err(EngineError::from_ephemeris_error(ok.error()));
  auto gms = TextPck::load(gm_path.string());
  if (!gms.ok()) {
    return err(EngineError::from_ephemeris_error(DataLoadError::gm(std::move(gms).error()).with_file(gm_path.string())));
  }
  store.gm->values = std::move(gms).value();
  return Context({{spk_path, KernelKind::Spk}, {gm_path, KernelKind::Tpc}}, std::move(store));
}

Result<Unit, EngineError> Context::load_spk(const std::filesystem::path& spk_path) {
  {
    std::lock_guard<std::mutex> lock(fit_cache_->mutex);
    fit_cache_->entry.reset();
  }
  if (!ephemeris_.spk || !exclusively_held(ephemeris_.spk)) {
    return err(EngineError::invalid_argument(
        "cannot load an SPK after the context's kernels have been shared; load all SPKs before using the context"));
  }
  if (auto ok = ephemeris_.load_spk(spk_path); !ok.ok()) return err(EngineError::from_ephemeris_error(ok.error()));
  kernels_.push_back({spk_path, KernelKind::Spk});
  return Unit{};
}

}  // namespace trelline
