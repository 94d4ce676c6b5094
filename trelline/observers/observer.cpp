/*
 * Turns a site, given as an observatory code or as geodetic coordinates, into a barycentric state
 * with its observing night, and gives the acceleration and jerk of a ground station.
 * ObserverSite::locate picks the registry or the geodetic path. Ground sites from both meet in
 * place_ground_site, which adds the Earth's state to the rotated site, while spacecraft and the
 * geocentre go straight to located. Kernel arithmetic stays in km and km/s until located converts
 * it, and ground_station_acceleration later recovers the geocentric vector from that result.
 * Failed lookups come back as ObserverError, but a missing night is only an empty optional on a
 * valid observer.
 */
#include "trelline/observers/observer.hpp"

#include <cmath>
#include <limits>

#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline {

namespace {

constexpr double kDaySeconds = 86400.0;
// WGS84 first eccentricity squared and its complement.
constexpr double kWgs84E2 = 0.0066943799901413165;
// Must stay equal to 1 - kWgs84E2; geodetic_to_itrf uses the two together.
constexpr double kWgs84OneMinusE2 = 0.9933056200098587;

using Vec3 = std::array<double, 3>;

Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 rotate(const Rotation3& r, const Vec3& v) {
  return {r[0][0] * v[0] + r[0][1] * v[1] + r[0][2] * v[2], r[1][0] * v[0] + r[1][1] * v[1] + r[1][2] * v[2],
          r[2][0] * v[0] + r[2][1] * v[1] + r[2][2] * v[2]};
}

// The array has no terminating NUL, so the length is passed explicitly. The view points into the
// array and must not outlive it.
std::string_view code_view(const std::array<char, 3>& c) { return std::string_view(c.data(), c.size()); }

// Reads three bytes unconditionally, so the argument must hold at least three; observer_state
// checks the length before calling.
std::array<char, 3> to_code(std::string_view s) { return {s[0], s[1], s[2]}; }

// km and km/s to the observer's au and au/day.
Observer located(const std::array<double, 6>& s, const Epoch& epoch, const std::array<char, 3>& code,
                 std::optional<std::uint32_t> night) {
  Observer o;
  o.night = night;
  o.code = code;
  CartesianCoordinates& c = o.coordinates;
  c.t = epoch;
  c.origin = Origin::ssb();
  c.frame = Frame::ICRF;
  c.x = s[0] / kAuKm;
  c.y = s[1] / kAuKm;
  c.z = s[2] / kAuKm;
  // Dividing by km per au and multiplying by seconds per day takes 30 km/s to about 0.0173 au/day.
  c.vx = s[3] / kAuKm * kDaySeconds;
  c.vy = s[4] / kAuKm * kDaySeconds;
  c.vz = s[5] / kAuKm * kDaySeconds;
  return o;
}

// The ground site p (km, ITRF93, at rest) added to the Earth at the epoch.
Result<Observer, ObserverError> place_ground_site(const SPKSet& spk, const BPCSet* bpc, const Vec3& p,
                                                  const Epoch& epoch, const std::array<char, 3>& code,
                                                  double longitude_deg) {
  const auto earth = earth_barycentric_state(spk, epoch.mjd_tdb());
  if (!earth.ok()) return err(earth.error());
  // The caller's scale and date: a UTC epoch is looked up as such.
  const auto site = site_state_icrf(bpc, epoch.scale, p, Vec3{0.0, 0.0, 0.0}, epoch.mjd);
  if (!site.ok()) return err(site.error());
  // Both states are still in km and km/s with ICRF axes, so they add component by component;
  // located converts the sum once.
  std::array<double, 6> s;
  for (int i = 0; i < 6; ++i) s[i] = earth.value()[i] + site.value()[i];
  return located(s, epoch, code, observing_night(epoch.scale, epoch.mjd, longitude_deg));
}


// Days since MJD 0 to the proleptic Gregorian date, in integers wide
// enough that no intermediate can overflow for any 64-bit day number.
std::optional<std::uint32_t> packed_date(std::int64_t day) {
  using I = __int128;
  const I n = day;
  // Splits the day count into 400-year cycles (a), then years that begin in March (b), then months
  // from March (m = 0), which puts the leap day at the end of a year. Day 0 gives a = 66, d1 =
  // 21445, b = 58, d2 = 261, m = 8, hence 17 November 1858, packed as 18581117.
  const I a = (4 * n + 9728183) / 146097;
  const I d1 = n + 2432045 - (146097 * a) / 4;
  const I b = (4 * d1 + 3) / 1461;
  const I d2 = d1 - (1461 * b) / 4;
  const I m = (5 * d2 + 2) / 153;
  const I D = d2 - (153 * m + 2) / 5 + 1;
  // q is 1 for January and February (m of 10 or 11) and 0 otherwise; it wraps the month number
  // back and moves the year on by one.
  const I q = (5 * d2 + 2) / 1530;
  const I M = m + 3 - 12 * q;
  const I Y = 100 * a + b + q - 4800;
  if (Y < 0) return std::nullopt;
  const I packed = Y * 10000 + M * 100 + D;
  // The last year that fits in 32 bits is 429496; 1 January 429497 would pack to 4294970101, above
  // the limit of 4294967295.
  if (packed > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(packed);
}


}  // namespace

void require_barycentric_icrf(std::string_view accessor, const CartesianCoordinates& c) {
  if (c.frame != Frame::ICRF) {
    throw FatalError(text::format(
        "{} requires ICRF state (got {}); call .transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) first",
        accessor, c.frame));
  }
  if (!(c.origin == Origin::ssb())) {
    throw FatalError(text::format(
        "{} requires SSB-relative state (got {}); call .transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) "
        "first",
        accessor, c.origin));
  }
}

// The coordinates are a public field that a caller may have transformed, so position and velocity
// check frame and origin on each call.
std::array<double, 3> Observer::position() const {
  require_barycentric_icrf("Observer::position", coordinates);
  return {coordinates.x, coordinates.y, coordinates.z};
}

std::array<double, 3> Observer::velocity() const {
  require_barycentric_icrf("Observer::velocity", coordinates);
  return {coordinates.vx, coordinates.vy, coordinates.vz};
}

std::array<double, 3> geodetic_to_itrf(double longitude_deg, double latitude_deg, double altitude_m) {
  const double phi = latitude_deg * kDegToRad;
  const double lam = longitude_deg * kDegToRad;
  const double h = altitude_m / 1000.0;
  const double sphi = std::sin(phi), cphi = std::cos(phi);
  // n is the ellipsoid's radius of curvature in the prime vertical: 6378.137 km at the equator and
  // about 6399.594 km at the poles. The z component scales it by 1 - e^2, which brings the pole at
  // zero altitude to about 6356.752 km.
  const double n = kEarthEquatorialRadiusKm / std::sqrt(1.0 - kWgs84E2 * sphi * sphi);
  return {(n + h) * cphi * std::cos(lam), (n + h) * cphi * std::sin(lam), (n * kWgs84OneMinusE2 + h) * sphi};
}

Result<Observer, ObserverError> Observer::from_geodetic(std::array<char, 3> code, TimeScale scale, const SPKSet& spk,
                                                        const BPCSet* bpc, double longitude_deg, double latitude_deg,
                                                        double altitude_m, double mjd) {
  if (bpc == nullptr) return err(ObserverError::no_bpc());
  const Vec3 p = geodetic_to_itrf(longitude_deg, latitude_deg, altitude_m);
  return place_ground_site(spk, bpc, p, Epoch{mjd, scale}, code, longitude_deg);
}

Result<Observer, ObserverError> ObserverSite::locate(TimeScale scale, const EphemerisData& data, double mjd) const {
  if (const auto* c = std::get_if<Code>(&site)) {
    return ObservatoryRegistry::observer_state(c->code, Epoch{mjd, scale}, data);
  }
  const auto& g = std::get<Geodetic>(site);
  // An empty data.bpc arrives as a null pointer, which from_geodetic reports as no_bpc. The spk
  // pointer is dereferenced here, so the kernels must be loaded before the call.
  return Observer::from_geodetic(g.code, scale, *data.spk, data.bpc.get(), g.longitude, g.latitude, g.altitude, mjd);
}

std::string ObserverSite::code_string() const {
  if (const auto* c = std::get_if<Code>(&site)) return c->code;
  const auto& g = std::get<Geodetic>(site);
  const std::string decoded = text::decode_utf8_lossy(code_view(g.code));
  return std::string(text::trim_white_space(decoded));
}

Result<std::array<double, 6>, ObserverError> earth_barycentric_state(const SPKSet& spk, double mjd_tdb) {
  // Chains two segments: the Earth (399) relative to the Earth-Moon barycentre (3), then that
  // barycentre relative to the solar-system barycentre (0).
  const auto geo = spk.relative_state(399, 3, mjd_tdb);
  if (!geo.ok()) return err(ObserverError::spk_translation(geo.error().to_string()));
  const auto emb = spk.relative_state(3, 0, mjd_tdb);
  if (!emb.ok()) return err(ObserverError::spk_translation(emb.error().to_string()));
  const SpkState& a = geo.value();
  const SpkState& b = emb.value();
  return std::array<double, 6>{a.x + b.x, a.y + b.y, a.z + b.z, a.vx + b.vx, a.vy + b.vy, a.vz + b.vz};
}

Result<std::array<double, 6>, ObserverError> site_state_icrf(const BPCSet* bpc, TimeScale scale,
                                                            const std::array<double, 3>& p,
                                                            const std::array<double, 3>& v, double mjd) {
  const auto eo = earth_orientation_for_observer(bpc, Epoch{mjd, scale});
  if (!eo.ok()) return err(ObserverError::from_earth_orientation(eo.error()));
  const Rotation3& r = eo->rotation.rotation;
  const Vec3& w = eo->rotation.angular_velocity;
  const Vec3 rp = rotate(r, p);
  const Vec3 rv = rotate(r, v);
  // The angular velocity is crossed with the already rotated position, as both must be in ICRF
  // axes. It is in rad/s, so the product is in km/s: about 0.465 km/s for a site on the equator.
  // For a site at rest this is its whole velocity relative to the geocentre.
  const Vec3 wrp = cross3(w, rp);
  return std::array<double, 6>{rp[0], rp[1], rp[2], rv[0] + wrp[0], rv[1] + wrp[1], rv[2] + wrp[2]};
}

namespace {

// The night's day number of a TDB date without the exact UTC date, when the
// exact one cannot change it: from 1972 on, away from a leap second, UTC is
// TDB less TAI - UTC, 32.184 s and TDB - TT, which stays within 2 ms; a day
// boundary farther than 10 ms from that estimate is on the same side of the
// exact date. A radar station is placed at a new date on every light-time
// iteration, and the exact conversion sums the whole TDB - TT series at
// several trial dates.
std::optional<double> night_floor_from_tdb(double mjd_tdb, double lam) {
  constexpr double kFirstWholeSecondDay = 41318.0;  // a day after UTC's steps began
  constexpr double kLookBack = 120.0 / 86400.0;     // past TAI - UTC plus 32.184 s
  constexpr double kMargin = 10e-3 / 86400.0;
  // The negated comparison also turns away NaN, and isfinite turns away infinity.
  if (!(mjd_tdb >= kFirstWholeSecondDay) || !std::isfinite(mjd_tdb)) return std::nullopt;
  // The true UTC date lies between these two dates, because it trails TDB by less than the
  // look-back. Equal offsets at both ends mean that no leap second falls between them, so the one
  // offset applies.
  const auto now = tai_minus_utc(mjd_tdb);
  const auto before = tai_minus_utc(mjd_tdb - kLookBack);
  if (!now || !before || *now != *before) return std::nullopt;
  // Keeps the same form as the floor in observing_night, so that both routes number nights alike.
  // With TAI - UTC at 37 s the amount subtracted is 69.184 s.
  const double g = (lam / 360.0 + (mjd_tdb - (*now + 32.184) / 86400.0)) - 0.5;
  const double lo = std::floor(g - kMargin), hi = std::floor(g + kMargin);
  // Within 10 ms of local noon the two floors differ; the empty result sends the caller to the
  // exact conversion.
  if (lo != hi) return std::nullopt;
  return lo;
}

}  // namespace

std::optional<std::uint32_t> observing_night(TimeScale scale, double mjd, double longitude_deg) {
  // East longitudes from 180 to 360 must become negative, or the night comes out a day late. At
  // 289 degrees and UTC 60000.1, lam is -71 and the floor of 59999.403 gives day 59999 (20230224);
  // unwrapped, it would give day 60000.
  const double lam = longitude_deg > 180.0 ? longitude_deg - 360.0 : longitude_deg;
  double mjd_utc = mjd;
  std::optional<double> settled;
  // Only TDB dates are converted; a date in another scale goes into the formula as it stands.
  if (scale == TimeScale::TDB) {
    settled = night_floor_from_tdb(mjd, lam);
    if (!settled) {
      const auto u = utc_from_tdb(mjd);
      if (!u.ok()) return std::nullopt;
      mjd_utc = u.value();
    }
  }
  // Subtracting half a day moves the change of day from local midnight to local noon, so the hours
  // after midnight belong to the previous date.
  const double f = settled ? *settled : std::floor((lam / 360.0 + mjd_utc) - 0.5);
  std::int64_t n;
  // Casting NaN or an out-of-range double to an integer is undefined, so these cases are settled
  // first. NaN becomes day 0; the two extremes are clamped, and packed_date then returns no date
  // for them. The upper test is >= because 2^63 itself does not fit, while -2^63 does.
  if (std::isnan(f)) {
    n = 0;
  } else if (f >= 9223372036854775808.0) {
    n = std::numeric_limits<std::int64_t>::max();
  } else if (f < -9223372036854775808.0) {
    n = std::numeric_limits<std::int64_t>::min();
  } else {
    n = static_cast<std::int64_t>(f);
  }
  return packed_date(n);
}

Result<Observer, ObserverError> ObservatoryRegistry::observer_state(std::string_view code, const Epoch& epoch,
                                                                   const EphemerisData& data) {
  if (!data.observatories) return err(ObserverError::registry_not_loaded());
  if (code.size() == 3) {
    // Roving codes are refused before the registry lookup, so they give their own error even if
    // the registry has an entry for them.
    for (const auto& r : ROVING_OBSERVER_CODES) {
      if (r.code == code) return err(ObserverError::roving_observer(r.name, to_code(code)));
    }
  }
  const ObservatoryEntry* entry = data.observatories->get(code);
  if (entry == nullptr) return err(ObserverError::code_not_found(std::string(code)));
  const double lon = entry->longitude_deg;
  const double rc = entry->rho_cos_phi;
  const double rs = entry->rho_sin_phi;
  // Two zero parallax constants mean no offset from the Earth's centre, hence no rotation to apply
  // and no need for the orientation kernels.
  const bool geocentre = rc == 0.0 && rs == 0.0;
  if (!geocentre && !data.bpc) return err(ObserverError::no_bpc());
  const double t = epoch.mjd_tdb();
  // Tested before the geocentre branch: a spacecraft entry with zero parallax constants would
  // otherwise be placed at the Earth's centre.
  if (const SpacecraftObserver* sc = spacecraft_observer(code_view(entry->code))) {
    const auto s = data.spk->relative_state(sc->naif_id, 0, t);
    if (!s.ok()) {
      return err(ObserverError::spacecraft_ephemeris_unavailable(sc->naif_id, entry->code,
                                                                 spacecraft_reason(s.error())));
    }
    const SpkState& v = s.value();
    return located({v.x, v.y, v.z, v.vx, v.vy, v.vz}, epoch, entry->code, std::nullopt);
  }
  if (geocentre) {
    const auto earth = earth_barycentric_state(*data.spk, t);
    if (!earth.ok()) return err(earth.error());
    return located(earth.value(), epoch, entry->code, std::nullopt);
  }
  // The parallax constants are in units of the equatorial radius and already geocentric, so no
  // ellipsoid formula is needed. With rho_cos_phi = 0.8 at longitude 90, y is about 5102.5 km and
  // x is zero to rounding.
  const double lam = lon * kDegToRad;
  const Vec3 p = {kEarthEquatorialRadiusKm * rc * std::cos(lam), kEarthEquatorialRadiusKm * rc * std::sin(lam),
                  kEarthEquatorialRadiusKm * rs};
  return place_ground_site(*data.spk, data.bpc.get(), p, epoch, entry->code, lon);
}

Result<StationAcceleration, ObserverError> ground_station_acceleration(const Observer& observer,
                                                                       const EphemerisData& data) {
  if (spacecraft_observer(code_view(observer.code)) != nullptr) {
    return err(ObserverError::space_telescope_acceleration(observer.code));
  }
  const CartesianCoordinates& c = observer.coordinates;
  // A wrong frame or origin is returned as an error here, unlike in position() and velocity(),
  // which throw.
  if (c.frame != Frame::ICRF || !(c.origin == Origin::ssb())) {
    return err(ObserverError::spk_translation(
        text::format("ground_station_acceleration requires an ICRF/SSB observer, got {}/{}", c.frame, c.origin)));
  }
  const double t = c.t.mjd_tdb();
  const auto earth = earth_barycentric_state(*data.spk, t);
  if (!earth.ok()) return err(earth.error());
  static const GmTable kNoGms{};
  const auto body = body_barycentric_acceleration(*data.spk, data.gm ? *data.gm : kNoGms, 399, Frame::ICRF, t);
  if (!body.ok()) return err(ObserverError::spk_translation(body.error().to_string()));
  StationAcceleration out{body->acceleration, body->jerk};
  // Earth's state is recomputed at the observer's own epoch and divided by kAuKm just as located
  // does, so an observer placed at the geocentre from the same kernels gives exactly zero below
  // and needs no orientation data.
  const Vec3 r = {c.x - earth.value()[0] / kAuKm, c.y - earth.value()[1] / kAuKm, c.z - earth.value()[2] / kAuKm};
  if (r[0] == 0.0 && r[1] == 0.0 && r[2] == 0.0) return out;
  if (!data.bpc) return err(ObserverError::no_bpc());
  const auto eo = earth_orientation_for_observer(data.bpc.get(), c.t);
  if (!eo.ok()) return err(ObserverError::from_earth_orientation(eo.error()));
  Vec3 w = eo->rotation.angular_velocity;
  // From rad/s to rad/day, to match r in au; the Earth's rate becomes about 6.3 rad/day.
  for (double& x : w) x *= kDaySeconds;
  const Vec3 wr = cross3(w, r);
  const Vec3 wwr = cross3(w, wr);
  const Vec3 wwwr = cross3(w, wwr);
  // The rotation is taken as constant over time, so each further derivative of r is one more cross
  // product with w. On the equator the acceleration term is about 0.0017 au/day^2.
  for (int i = 0; i < 3; ++i) {
    out.acceleration[i] += wwr[i];
    out.jerk[i] += wwwr[i];
  }
  return out;
}

}  // namespace trelline
