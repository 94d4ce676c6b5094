#include "trelline/coordinates/earth_orientation.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "trelline/coordinates/elements.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kArcsecToRad = 4.84813681109536e-6;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kOneSecondDays = 1.1574074074074073e-05;

std::array<double, 3> mat_vec(const Rotation3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::int64_t year_bucket(double y) {
  const double f = std::floor(y);
  if (std::isnan(f)) return 0;
  if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// The year buckets already announced, process-wide.
std::mutex g_warned_mutex;
std::set<std::int64_t>& warned_buckets() {
  static std::set<std::int64_t> s;
  return s;
}

void warn_fallback_once(double t) {
  const double year = (t - 51544.5) / 365.25 + 2000.0;
  const std::int64_t key = year_bucket(year);
  {
    std::lock_guard<std::mutex> lock(g_warned_mutex);
    if (!warned_buckets().insert(key).second) return;
    const double accuracy_km = std::fabs(delta_t_estimate(year)) * 15.041 * 30.92 / 1000.0;
    const std::string line = text::format(
        "[trelline] WARNING BPCFallbackToIAU: observer epoch MJD TDB = {:.3} is below the Earth-orientation "
        "historical floor ({}); using the analytic IAU 2006 model (tarsel-pt4j8). Accuracy here is ΔT-limited, NOT "
        "the post-1962 ~0.3 km figure: ≈{:.1} km of equatorial position at this epoch, growing with unmodeled ΔT "
        "(UT1−TT) toward ~15 km by 1960 (and worse before ~1700), with a ~15 km discontinuity at the 1960-01-01 UTC "
        "boundary (see earth_rotation_iau accuracy budget, tarsel-xcvq.3)",
        t, kEarthOrientationFloor, accuracy_km);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

Rotation3 rot_x(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Rotation3 rot_y(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, 0, -s}, {0, 1, 0}, {s, 0, c}}};
}
Rotation3 rot_z(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}
Rotation3 mat_mul(const Rotation3& a, const Rotation3& b) {
  Rotation3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  }
  return r;
}
Rotation3 transpose(const Rotation3& a) {
  Rotation3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  }
  return r;
}

double delta_t_estimate(double y) {
  if (y <= 1600.0) {
    const double u = (y - 1820.0) / 100.0;
    return 32.0 * u * u - 20.0;
  }
  if (y >= 1960.0) return 33.2;
  static constexpr double kTable[][2] = {{1600, 120.0}, {1700, 9.0},  {1800, 13.7}, {1850, 6.8},
                                         {1900, -2.8},  {1920, 21.2}, {1940, 24.3}, {1960, 33.2}};
  for (std::size_t i = 0; i + 1 < std::size(kTable); ++i) {
    const double y0 = kTable[i][0], y1 = kTable[i + 1][0];
    if (y0 <= y && y <= y1) {
      const double u = (y - y0) / (y1 - y0);
      return kTable[i][1] + u * (kTable[i + 1][1] - kTable[i][1]);
    }
  }
  return 33.2;  // NaN years
}

Result<EarthRotation, BpcError> earth_orientation_from_bpc(const BPCSet& set, double mjd_tdb) {
  const BpcPairEntry* e = set.entry(3000, 17);
  if (e == nullptr) return err(BpcError{BpcError::Kind::MissingPair, BpcPair{3000, 17}, mjd_tdb, {}});
  const auto ea = BPCSet::euler_angles_at(*e, mjd_tdb);
  if (!ea.ok()) return err(ea.error());
  const double a1 = ea->angles[0], a2 = ea->angles[1], a3 = ea->angles[2];
  const double d1 = ea->rates[0], d2 = ea->rates[1], d3 = ea->rates[2];
  const Rotation3 m = mat_mul(rot_z(a3), mat_mul(rot_x(a2), rot_z(a1)));  // ecliptic -> fixed
  const Rotation3 ecl_to_icrf = {{{1, 0, 0}, {0, kCosObliquity, -kSinObliquity}, {0, kSinObliquity, kCosObliquity}}};
  EarthRotation out;
  out.rotation = mat_mul(ecl_to_icrf, transpose(m));
  const std::array<double, 3> w_fixed = {d1 * std::sin(a2) * std::sin(a3) + d2 * std::cos(a3),
                                         d1 * std::sin(a2) * std::cos(a3) - d2 * std::sin(a3),
                                         d1 * std::cos(a2) + d3};
  out.angular_velocity = mat_vec(out.rotation, w_fixed);
  return out;
}

EarthRotation iau_earth_rotation(double t) {
  double u;
  if (const auto r = utc_from_tdb(t); r.ok()) {
    u = r.value();
  } else if (r.error().kind() == TimeError::Kind::LeapSecond) {
    const auto later = utc_from_tdb(t + kOneSecondDays);
    u = later.ok() ? later.value() - kOneSecondDays : t;
  } else {
    u = t;
  }
  const double T = (t - 51544.5) / 36525.0;
  const double T2 = T * T, T3 = T2 * T, T4 = T3 * T, T5 = T4 * T;
  const double zeta = 2.650545 + 2306.083227 * T + 0.2988499 * T2 + 0.01801828 * T3 - 5.971e-6 * T4;
  const double z = -2.650545 + 2306.077181 * T + 1.0927348 * T2 + 0.01826837 * T3 - 2.8596e-5 * T4;
  const double theta = 2004.191903 * T - 0.4294934 * T2 - 0.04182264 * T3 - 7.089e-6 * T4;
  double f = std::fmod((u - 51544.5) * 1.0027378119113546 + 0.779057273264, 1.0);
  if (f < 0.0) f += 1.0;
  double g = std::fmod((0.014506 + 4612.156534 * T + 1.3915817 * T2 - 4.4e-7 * T3 - 2.9956e-5 * T4 - 3.68e-8 * T5) *
                               kArcsecToRad +
                           f * kTwoPi,
                       kTwoPi);
  if (g < 0.0) g += kTwoPi;
  const Rotation3 p =
      mat_mul(rot_z(-z * kArcsecToRad), mat_mul(rot_y(theta * kArcsecToRad), rot_z(-zeta * kArcsecToRad)));
  EarthRotation out;
  out.rotation = transpose(mat_mul(rot_z(g), p));
  out.angular_velocity = {0.0, 0.0, 7.292115e-5};
  return out;
}

Result<EarthOrientation, EarthOrientationUnavailable> earth_orientation_for_observer(const BPCSet* set,
                                                                                     const Epoch& epoch) {
  const double t = epoch.mjd_tdb();
  if (set != nullptr) {
    if (const auto r = earth_orientation_from_bpc(*set, t); r.ok()) return EarthOrientation{r.value(), epoch, 0};
  }
  if (t < kEarthOrientationFloor) {
    warn_fallback_once(t);
    return EarthOrientation{iau_earth_rotation(t), epoch, 1};
  }
  EarthOrientationUnavailable u;
  u.epoch = epoch;
  const BpcPairEntry* e = set ? set->entry(kEarthOrientationFrame, kEclipticJ2000Frame) : nullptr;
  const std::optional<MjdSpan> span = earth_orientation_span(e);
  if (!span) {
    u.kind = EarthOrientationUnavailable::Kind::CoverageIncomplete;
    return err(u);
  }
  u.segments_found = true;
  if (span->start <= kEarthOrientationFloor && span->end >= kEarthOrientationHorizon) {
    u.kind = EarthOrientationUnavailable::Kind::EpochNotCovered;
  } else {
    u.kind = EarthOrientationUnavailable::Kind::CoverageIncomplete;
    u.loaded_span = std::array<double, 2>{span->start, span->end};
  }
  return err(u);
}

Result<std::array<double, 6>, BpcError> earth_fixed_to_icrf(const BPCSet& set, const std::array<double, 3>& p,
                                                            double mjd_tdb) {
  const auto r = earth_orientation_from_bpc(set, mjd_tdb);
  if (!r.ok()) return err(r.error());
  const auto pos = mat_vec(r->rotation, p);
  const auto vel = cross(r->angular_velocity, pos);
  return std::array<double, 6>{pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]};
}

Result<std::array<double, 6>, BpcError> icrf_to_earth_fixed(const BPCSet& set, const std::array<double, 3>& rv,
                                                            double mjd_tdb) {
  const auto r = earth_orientation_from_bpc(set, mjd_tdb);
  if (!r.ok()) return err(r.error());
  const Rotation3 st = transpose(r->rotation);
  const auto pos = mat_vec(st, rv);
  const auto vel = mat_vec(st, cross(rv, r->angular_velocity));
  return std::array<double, 6>{pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]};
}

std::optional<MjdSpan> earth_orientation_span(const BpcPairEntry* entry) {
  if (entry == nullptr || entry->segments.empty()) return std::nullopt;
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  for (double v : entry->starts) start = std::fmin(start, mjd_tdb_from_seconds(v));
  for (double v : entry->ends) end = std::fmax(end, mjd_tdb_from_seconds(v));
  return MjdSpan{start, end};
}

std::optional<MjdSpan> earth_orientation_span(const BPCSet& set) {
  return earth_orientation_span(set.entry(kEarthOrientationFrame, kEclipticJ2000Frame));
}

}  // namespace trelline
