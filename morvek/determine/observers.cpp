#include "morvek/determine/observers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "trelline/coordinates/origin.hpp"
#include "trelline/data_errors.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

using trelline::ObserverError;
using trelline::text::format;

// The only centre an ICRF_KM position may be given relative to: the Earth.
constexpr std::int32_t kEarthNaifId = 399;

// The station of a site observation as the three code bytes of its state:
// the first three bytes, blanks for the missing ones.
std::array<char, 3> site_code(std::string_view station) {
  std::array<char, 3> code{' ', ' ', ' '};
  std::copy_n(station.begin(), std::min<std::size_t>(station.size(), 3), code.begin());
  return code;
}

// An observer state, or why there is none: a reason to set the observation
// aside, or an observer error still to be classified.
using Outcome = std::variant<trelline::Observer, ExclusionReason, ObserverError>;

Outcome from_result(trelline::Result<trelline::Observer, ObserverError>&& r) {
  if (r.ok()) return std::move(r).value();
  return std::move(r).error();
}

// A space-based observer reporting its ICRF position (km) relative to the
// Earth's centre. It is taken to move with the Earth's centre: its velocity
// is the Earth's.
Outcome icrf_km_observer(const FitObservation& o, const OpticalPayload& p, const trelline::EphemerisData& data) {
  if (p.ctr && *p.ctr != kEarthNaifId) {
    return ExclusionReason::observer_construction_failed(
        format("ICRF_KM with ctr={} (only ctr=399 supported)", *p.ctr));
  }
  const auto earth = trelline::relative_origin_state(*data.spk, trelline::Origin::earth(), trelline::Origin::ssb(),
                                                     o.epoch, trelline::Frame::ICRF);
  if (!earth.ok()) return ExclusionReason::observer_construction_failed(earth.error().to_string());
  const trelline::CartesianCoordinates& e = earth.value();
  const std::array<double, 3>& km = *p.site;
  trelline::Observer out;
  out.code = site_code(p.station);
  trelline::CartesianCoordinates& c = out.coordinates;
  c.t = o.epoch;
  c.origin = trelline::Origin::ssb();
  c.frame = trelline::Frame::ICRF;
  c.x = e.x + km[0] / trelline::kAuKm;
  c.y = e.y + km[1] / trelline::kAuKm;
  c.z = e.z + km[2] / trelline::kAuKm;
  c.vx = e.vx;
  c.vy = e.vy;
  c.vz = e.vz;
  return out;
}

// The observer of one observation, by its kind and site.
Outcome observer_of(const FitObservation& o, const trelline::EphemerisData& data) {
  const auto* optical = std::get_if<OpticalPayload>(&o.kind);
  // A radar observation is placed at its receiver; the transmitter plays no
  // part in where the echo was observed.
  if (optical == nullptr || !optical->site) {
    return from_result(trelline::ObservatoryRegistry::observer_state(o.station(), o.epoch, data));
  }
  // The coordinate-system names are compared exactly: a name in another
  // letter case is not one of them.
  const std::string_view sys = optical->sys ? std::string_view(*optical->sys) : std::string_view();
  if (sys == "WGS84") {
    const std::array<double, 3>& s = *optical->site;
    return from_result(trelline::Observer::from_geodetic(site_code(optical->station), o.epoch.scale, *data.spk,
                                                         data.bpc.get(), s[0], s[1], s[2], o.epoch.mjd));
  }
  if (sys == "ICRF_KM") return icrf_km_observer(o, *optical, data);
  return ExclusionReason::observer_construction_failed(format("unsupported coordinate system: {}", sys));
}

// "Earth-orientation segments spanning MJD TDB [a, b] (likely missing: ...)",
// or that none are loaded.
std::string loaded_rendering(const std::optional<trelline::MjdSpan>& loaded, const trelline::MjdSpan& required) {
  const trelline::EarthOrientationCoverage coverage{loaded};
  const std::string missing = coverage.describe_missing(required.start, required.end);
  if (!loaded) return format("no Earth-orientation segments ({})", missing);
  return format("Earth-orientation segments spanning MJD TDB [{:.3}, {:.3}] ({})", loaded->start, loaded->end,
                missing);
}

}  // namespace

trelline::Result<ExclusionReason, DetermineError> classify_observer_error(const ObserverError& e) {
  using Kind = ObserverError::Kind;
  switch (e.kind()) {
    case Kind::CodeNotFound: return ExclusionReason(ExclusionReason::Kind::unsupported_observatory);
    case Kind::RovingObserver: return ExclusionReason(ExclusionReason::Kind::per_observation_site_required);
    case Kind::SpacecraftEphemerisUnavailable:
      return ExclusionReason(ExclusionReason::Kind::spacecraft_kernel_missing);
    case Kind::EarthOrientationCoverage: {
      const trelline::MjdSpan required = e.required_span();
      return trelline::err(DetermineError::earth_orientation_coverage(
          loaded_rendering(e.loaded_span(), required),
          format("Earth-orientation segments spanning MJD TDB [{:.3}, {:.3}] (first observer epoch not served: MJD "
                 "TDB {:.6})",
                 required.start, required.end, e.epoch().mjd)));
    }
    case Kind::NoBPC:
      return trelline::err(DetermineError::earth_orientation_coverage(
          "none — trelline ObserverError::NoBPC (no Earth-orientation BPC loaded in EphemerisData)",
          "historical (1962+) + high-precision + long-term-predict Earth-orientation BPC coverage spanning the "
          "observation epochs (three-kernel mandate tarsel-pt4j8)"));
    default: break;
  }
  return ExclusionReason::observer_construction_failed(e.to_string());
}

trelline::Result<ObservationsWithObservers, DetermineError> construct_observers(
    std::span<const FitObservation> observations, const trelline::EphemerisData& data) {
  ObservationsWithObservers out;
  out.fit.reserve(observations.size());
  out.observers.reserve(observations.size());
  for (const FitObservation& o : observations) {
    Outcome outcome = observer_of(o, data);
    if (auto* observer = std::get_if<trelline::Observer>(&outcome)) {
      // The observer keeps its instant on TDB: converting a UTC date runs a
      // 787-term series, and the ordering, the first orbit and every fit
      // pass read each observer's date again.
      observer->coordinates.t = trelline::Epoch::from_mjd_tdb(observer->coordinates.t.mjd_tdb());
      out.fit.push_back(o);
      out.observers.push_back(*observer);
      continue;
    }
    ExclusionReason reason;
    if (auto* r = std::get_if<ExclusionReason>(&outcome)) {
      reason = std::move(*r);
    } else {
      auto classified = classify_observer_error(std::get<ObserverError>(outcome));
      if (!classified.ok()) return trelline::err(std::move(classified).error());
      reason = std::move(classified).value();
    }
    out.set_aside.emplace_back(o, std::move(reason));
    const std::string& station = o.station();
    if (std::find(out.warnings.begin(), out.warnings.end(), station) == out.warnings.end()) {
      out.warnings.push_back(station);
    }
  }
  return out;
}

}  // namespace morvek
