/*
 * Supplies a fitting session with its force-model system, the orbit its next fit starts from, and
 * the C record of its result. Systems are shared through a cache on the context, which keeps the
 * latest one alive, while a session holds only a weak reference to the one it last used. The other
 * two functions work on one stored fit entry, whose GM table is needed for the C record and for
 * converting an orbit that is not Cartesian.
 */
#include "od/session.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "od/od_result.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::text::format;

#ifdef TARSEL_OD_FAULT_INJECTION
// Atomic because session_system_builds reads it without taking the cache mutex.
std::atomic<std::uint64_t> g_system_builds{0};
#endif

// Whether `held`, stored at `generation`, can serve a fit of this tier, frame
// and divisor on `store` now. Identity, not content: a store rebuilt with
// equal kernels is another store.
bool serves(const std::shared_ptr<const trelline::BuiltSystem>& held, std::uint64_t generation,
            const trelline::EphemerisData& store, const trelline::EphemerisConfig& settings) {
  return held && generation == store.generation_value() && held->built_from(store) &&
         held->tier() == settings.force_model && held->frame() == settings.frame &&
         held->encounter_timescale_divisor() == settings.encounter_timescale_divisor();
}

}  // namespace

#ifdef TARSEL_OD_FAULT_INJECTION
std::uint64_t session_system_builds() noexcept { return g_system_builds.load(); }
#endif

std::shared_ptr<const trelline::BuiltSystem> session_fit_system(TarselSession& session,
                                                                const trelline::Context& context) {
  const trelline::EphemerisConfig settings = session.config.propagation_config();
  const trelline::EphemerisData& store = context.ephemeris();
  trelline::Context::FitSystemCache& cache = context.fit_system_cache();
  // Held through the build as well, so two sessions that want the same system at once build it
  // only once.
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The session's own system is tried first: it may still be alive after another session's
  // settings have replaced the cache entry.
  if (auto held = session.system.lock(); serves(held, session.system_generation, store, settings)) return held;
  if (serves(cache.entry, cache.generation, store, settings)) {
    session.system = cache.entry;
    session.system_generation = cache.generation;
    return cache.entry;
  }
#ifdef TARSEL_OD_FAULT_INJECTION
  g_system_builds.fetch_add(1);
#endif
  auto built = trelline::BuiltSystem::from_ephemeris(store, settings.force_model, settings.frame);
  if (!built.ok()) {
    // A failed build drops the session's reference but leaves the cache entry for other sessions.
    // Callers must expect null.
    session.system.reset();
    return nullptr;
  }
  trelline::BuiltSystem system = std::move(built).value();
  // Has to precede the move into the shared const object, which cannot be changed afterwards;
  // serves() compares this divisor on later calls.
  system.set_encounter_timescale_divisor(settings.encounter_timescale_divisor());
  auto shared = std::make_shared<const trelline::BuiltSystem>(std::move(system));
  cache.entry = shared;
  cache.generation = store.generation_value();
  session.system = shared;
  session.system_generation = cache.generation;
  return shared;
}

trelline::Result<trelline::Orbits, std::string> session_warm_start(const TarselSession::Entry& newest) {
  const trelline::Orbits& fitted = newest.fit.orbit;
  if (fitted.size() == 0) return trelline::err(std::string("session OD result orbit is empty"));
  if (fitted.representation() == trelline::Representation::Cartesian) return fitted;
  if (!newest.gm) return trelline::err(std::string("session OD result has no GM table"));
  const trelline::Coordinates& c = fitted.coordinates(0);
  auto cartesian =
      trelline::transform_orbit_coordinates(c, trelline::Representation::Cartesian, c.frame, c.origin, *newest.gm);
  if (!cartesian.ok()) return trelline::err(format("warm start: {}", cartesian.error().to_string()));
  trelline::Coordinates seed = std::move(cartesian).value();
  auto seeded = trelline::Orbits::create({fitted.orbit_id(0)}, {seed});
  if (!seeded.ok()) return trelline::err(format("warm start: {}", seeded.error().to_string()));
  trelline::Orbits out = std::move(seeded).value();
  // create() received only the identifier and coordinates, so the remaining properties are carried
  // over one by one. A property left out here would be lost for non-Cartesian fits only.
  out.set_object_id(0, fitted.object_id(0));
  out.set_non_grav_params(0, fitted.non_grav_params(0));
  out.set_photometry(0, fitted.photometry(0));
  out.set_thrust_params(0, fitted.thrust_params(0));
  out.set_srp_params(0, fitted.srp_params(0));
  return out;
}

std::optional<std::string> session_orbit_to_c(const TarselSession::Entry& entry, TarselOdResult& out) {
  if (entry.fit.orbit.size() == 0) return std::string("session OD result orbit is empty");
  if (!entry.gm) return std::string("session OD result has no GM table");
  // Filled locally and copied out at the end, so `out` stays untouched on failure.
  TarselOdResult filled;
  std::memset(&filled, 0, sizeof filled);
  if (auto e = od_orbit_to_c(entry.fit.orbit, entry.fit.covariance, *entry.gm, filled)) return e;
  if (auto e = od_result_to_c(filled, entry.fit, "")) {
    od_result_free_inner(filled);
    return e;
  }
  std::memcpy(&out, &filled, sizeof filled);
  return std::nullopt;
}

}  // namespace tarsel::capi
