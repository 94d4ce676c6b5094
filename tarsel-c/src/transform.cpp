// Time exports (ISO-8601 UTC text to MJD on either scale, and MJD back to
// text) and coordinate-transform exports (C states into another
// representation, frame and origin at the same epoch, covariances carried by
// the Jacobian of the whole conversion).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "boundary.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "tarsel.h"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/mod.hpp"

namespace {

using namespace tarsel::capi;
using trelline::text::format;

bool valid_scale(int32_t scale) {
  if (scale == 0 || scale == 1) return true;
  set_last_error(format("unknown time scale: {} (expected 0=UTC, 1=TDB)", scale));
  return false;
}

// The ISO text of a UTC MJD in [kFirstUtcMjd, kEndOfIsoYearsMjd] with
// `digits` decimals of the second (0 to 9), rounded half away from zero:
// YYYY-MM-DDThh:mm:ss[.fff]Z, trailing zeros of the fraction removed.
std::string iso_text(double mjd, int digits) {
  constexpr std::int64_t kNsPerDay = 86400000000000;
  constexpr auto kLastIsoDay = static_cast<std::int64_t>(trelline::kEndOfIsoYearsMjd) - 1;
  std::int64_t step = 1;
  for (int k = digits; k < 9; ++k) step *= 10;
  std::int64_t day = static_cast<std::int64_t>(std::floor(mjd));
  const double ns_exact = (mjd - std::floor(mjd)) * 86400000000000.0;
  // std::round rounds halves away from zero.
  std::int64_t ns = static_cast<std::int64_t>(std::round(ns_exact / static_cast<double>(step))) * step;
  if (ns >= kNsPerDay) {
    day += 1;
    ns = 0;
  }
  // NOTE: the instant that ends 9999-12-31 (kEndOfIsoYearsMjd, the date the
  // text "9999-12-31T23:59:59.999999999Z" reads as), and any date rounding up
  // to it, prints as the last text of that day at this precision: a year
  // 10000 has no ISO-8601 text that reads back.
  if (day > kLastIsoDay) {
    day = kLastIsoDay;
    ns = kNsPerDay - step;
  }
  // Fliegel & Van Flandern, Gregorian calendar, from JDN + 32044.
  const std::int64_t a = day + 2432045;
  const std::int64_t b = (4 * a + 3) / 146097;
  const std::int64_t c = a - 146097 * b / 4;
  const std::int64_t d = (4 * c + 3) / 1461;
  const std::int64_t e = c - 1461 * d / 4;
  const std::int64_t m = (5 * e + 2) / 153;
  const std::int64_t dom = e - (153 * m + 2) / 5 + 1;
  const std::int64_t month = m + 3 - 12 * (m / 10);
  const std::int64_t year = 100 * b + d - 4800 + m / 10;

  const std::int64_t hours = ns / 3600000000000;
  const std::int64_t minutes = (ns / 60000000000) % 60;
  const std::int64_t seconds = (ns / 1000000000) % 60;
  const std::int64_t sub = ns % 1000000000;
  std::string text = format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, dom, hours, minutes, seconds);
  if (sub != 0) {
    std::string frac = format("{:09}", sub);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += '.';
    text += frac;
  }
  text += 'Z';
  return text;
}

// The ISO text of a UTC MJD: the shortest fraction of a second (at most
// nanoseconds) whose text reads back to the same double, else to its
// neighbour, else all nine digits.
// NOTE: an MJD near the present resolves about 0.6 us, so printing every
// date to the nanosecond would show that representation error
// ("23:59:58.999999766" for a date parsed from "23:59:59"); the shortest
// text that identifies the double is as exact and round-trips.
std::string iso_from_utc_mjd(double mjd) {
  // A TDB date converted to UTC may sit one unit in the last place from the
  // double the same text parses to; the neighbour pass keeps such dates
  // readable, after the exact pass has had its chance.
  const double spacing = std::nextafter(mjd, INFINITY) - mjd;
  for (const double tolerance : {0.0, spacing}) {
    for (int digits = 0; digits < 9; ++digits) {
      std::string text = iso_text(mjd, digits);
      const auto back = trelline::Epoch::from_iso_utc(text);
      if (back.ok() && std::fabs(back->mjd - mjd) <= tolerance) return text;
    }
  }
  return iso_text(mjd, 9);
}

// --- coordinate transforms ------------------------------------------------------

using trelline::CoordinateError;
using trelline::Coordinates;
using trelline::EngineError;

struct TransformTarget {
  trelline::Representation representation = trelline::Representation::Cartesian;
  trelline::Frame frame = trelline::Frame::ICRF;
  trelline::Origin origin;
};

// The target of a transform, checked in the order representation, frame,
// origin; the message of the first unknown code otherwise.
trelline::Result<TransformTarget, std::string> parse_transform_target(std::int32_t rep, std::int32_t frame,
                                                                      std::int32_t origin) {
  TransformTarget t;
  const auto r = trelline::representation_from_code(rep);
  if (!r) return trelline::err(format("Invalid argument: unknown representation code: {}", rep));
  const auto f = trelline::frame_from_code(frame);
  if (!f) return trelline::err(format("Invalid argument: unknown frame code: {}", frame));
  const auto o = origin_from_naif(origin);
  if (!o) return trelline::err(format("unknown NAIF id: {}", origin));
  t.representation = *r;
  t.frame = *f;
  t.origin = *o;
  return t;
}

// A C state as engine coordinates (angles still in degrees) with its cross
// block to A1..A3, when present, as an extended covariance whose parameter
// block is zero: a transform maps only the state rows of the cross block and
// carries the parameter block through unchanged.
std::optional<EngineError> state_from_c_with_cross(const TarselState& state, Coordinates& c) {
  if (auto e = state_from_c(state, c)) return e;
  if (state.has_non_grav_cross == 1) {
    trelline::ExtendedCovariance& x = c.extended_covariance.emplace();
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 3; ++k) x.cross[i][k] = state.non_grav_cross[3 * i + k];
  }
  return std::nullopt;
}

// One state (angles in degrees) through the engine's radian-based
// transform; the result is in radians, for angles_to_degrees.
// NOTE: a cross block without the state covariance it extends is refused
// here, before any conversion: the engine would pass it through an identity
// transform unchecked, and the covariance mapping has nothing to anchor it
// to otherwise.
trelline::Result<trelline::TransformResult, CoordinateError> transform_one(const Coordinates& state,
                                                                           const TransformTarget& target,
                                                                           trelline::TransformCache& cache) {
  if (state.extended_covariance && !state.covariance) {
    return trelline::err(CoordinateError::extended_covariance_without_state());
  }
  return trelline::transform_coordinates_inner(trelline::angles_to_radians(state), target.representation,
                                               target.frame, target.origin, cache);
}

// Engine coordinates as the C state `row`, the extended covariance's cross
// block included; `row` is written only on success.
std::optional<EngineError> row_to_c(const Coordinates& c, TarselState& row) {
  if (auto e = state_to_c(c, row)) return e;
  if (c.extended_covariance) {
    row.has_non_grav_cross = 1;
    for (int i = 0; i < 6; ++i)
      for (int k = 0; k < 3; ++k) row.non_grav_cross[3 * i + k] = c.extended_covariance->cross[i][k];
  }
  return std::nullopt;
}

// The ephemeris data of a context for a transform that changes origin.
const trelline::SPKSet* spk_of(const TarselContext& context) { return context.engine.ephemeris().spk.get(); }

// Converts, transforms and converts back the n states into `rows`, in one
// pass with one transform cache for the whole call, and returns the message
// of the failure that ends the call, if any. Failures rank as the steps run:
// any state that does not convert is reported before any transform failure,
// and any transform failure before a result that has no C form; within a
// kind the first element is named. So after a failure the remaining states
// are still converted, though no longer transformed.
// NOTE: one pass keeps each state in cache from its C row to its result,
// with no batch of engine values in between. The SPK set joins the cache
// with the first state that changes origin: states that keep theirs never
// read it, so transforms without an origin change work on any context.
std::optional<std::string> transform_state_batch(const TarselContext& context, const TarselState* states,
                                                 std::size_t n, const TransformTarget& target, TarselState* rows) {
  trelline::TransformCache cache(*context.engine.ephemeris().gm);
  std::optional<std::string> transform_failure;
  std::optional<std::string> output_failure;
  Coordinates c;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = state_from_c_with_cross(states[i], c)) {
      return format("batch element {} failed to transform: {}", i, e->message());
    }
    if (transform_failure) continue;
    if (cache.spk == nullptr && !(c.origin == target.origin)) cache.spk = spk_of(context);
    const auto r = transform_one(c, target, cache);
    if (!r.ok()) {
      transform_failure = CoordinateError::element(i, r.error()).to_string();
      continue;
    }
    if (output_failure) continue;
    if (auto e = row_to_c(trelline::angles_to_degrees(r.value().coordinates), rows[i])) {
      output_failure = format("batch element {} failed to transform: {}", i, e->message());
    }
  }
  if (transform_failure) return transform_failure;
  return output_failure;
}

}  // namespace

extern "C" {

TARSEL_API int32_t tarsel_iso_to_mjd(const char* iso, int32_t scale, double* out) {
  return guarded_status("tarsel_iso_to_mjd", [&]() -> int32_t {
    if (iso == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    if (!check_utf8(iso, "iso")) return kInvalidArgument;
    if (!valid_scale(scale)) return kInvalidArgument;
    const auto parsed = trelline::Epoch::from_iso_utc(iso);
    if (!parsed.ok()) {
      set_last_error("ISO parse failed: " + parsed.error().to_string());
      return kEngineFailure;
    }
    const double mjd = parsed->mjd;
    if (scale == 0) {
      *out = mjd;
      return kOk;
    }
    if (!std::isfinite(mjd)) {
      set_last_error(format("UTC→TDB conversion failed: non-finite time value: MJD {} (UTC)", mjd));
      return kConversionFailure;
    }
    const auto delta = trelline::tdb_minus_utc(mjd);
    if (!delta) {
      set_last_error(
          format("UTC→TDB conversion failed: date MJD {} (UTC) is before 1960-01-01, where UTC is undefined", mjd));
      return kConversionFailure;
    }
    *out = mjd + *delta;
    return kOk;
  });
}

TARSEL_API int32_t tarsel_mjd_to_iso(int32_t scale, char* buf, size_t buf_len, double mjd) {
  return guarded_status("tarsel_mjd_to_iso", [&]() -> int32_t {
    if (buf == nullptr || buf_len == 0) {
      set_last_error("null or zero-length output buffer");
      return kInvalidArgument;
    }
    if (!valid_scale(scale)) return kInvalidArgument;
    const auto after_iso_years = [&]() {
      const auto name = trelline::time_scale_name(static_cast<trelline::TimeScale>(scale));
      set_last_error(format("date MJD {} ({}) is after 9999-12-31, the last date ISO-8601 text names",
                            trelline::text::general(mjd), name));
      return kInvalidArgument;
    };
    // NOTE: TDB - UTC is about a minute (69.2 s from 2017 on), so a date more
    // than a day past the end of the ISO years is refused on either scale
    // before any conversion: near the largest doubles the TDB - TT series
    // would overflow.
    if (std::isfinite(mjd) && mjd > trelline::kEndOfIsoYearsMjd + 1.0) return after_iso_years();
    double utc = mjd;
    if (scale == 1) {
      const auto r = trelline::utc_from_tdb(mjd);
      if (!r.ok()) {
        set_last_error(r.error().to_string());
        return kInvalidArgument;
      }
      utc = r.value();
    } else if (!std::isfinite(mjd)) {
      set_last_error(format("non-finite time value: MJD {} (UTC)", mjd));
      return kInvalidArgument;
    } else if (mjd < trelline::kFirstUtcMjd) {
      set_last_error(format("date MJD {} (UTC) is before 1960-01-01, where UTC is undefined", mjd));
      return kInvalidArgument;
    }
    if (utc > trelline::kEndOfIsoYearsMjd) return after_iso_years();
    const std::string text = iso_from_utc_mjd(utc);
    if (buf_len < text.size() + 1) {
      set_last_error(
          format("buffer too small: need {} bytes (incl. NUL), got {}", text.size() + 1, buf_len));
      return kEngineFailure;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return kOk;
  });
}

TARSEL_API int32_t tarsel_transform_coordinates(const TarselContext* context, const TarselState* states, size_t n,
                                                int32_t target_rep, int32_t target_frame, int32_t target_origin,
                                                TarselState* out) {
  return guarded_status("tarsel_transform_coordinates", [&]() -> int32_t {
    if (context == nullptr) {
      set_last_error("null context pointer");
      return kInvalidArgument;
    }
    if (n == 0) return kOk;
    if (states == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const auto target = parse_transform_target(target_rep, target_frame, target_origin);
    if (!target.ok()) {
      set_last_error(target.error());
      return kInvalidArgument;
    }
    // The rows are assembled aside so that `out` is written only when every
    // state has been transformed.
    std::unique_ptr<TarselState, FreeDeleter> rows;
    if (n <= SIZE_MAX / sizeof(TarselState)) {
      rows.reset(static_cast<TarselState*>(std::malloc(n * sizeof(TarselState))));
    }
    if (rows == nullptr) {
      set_last_error("allocation failed for transformed states array");
      return kIoFailure;
    }
    if (auto failure = transform_state_batch(*context, states, n, target.value(), rows.get())) {
      set_last_error(*failure);
      return kEngineFailure;
    }
    std::memcpy(out, rows.get(), n * sizeof(TarselState));
    return kOk;
  });
}

TARSEL_API int32_t tarsel_transform_coordinates_single(const TarselContext* context, const TarselState* state,
                                                       int32_t target_rep, int32_t target_frame,
                                                       int32_t target_origin, TarselState* out) {
  return guarded_status("tarsel_transform_coordinates_single", [&]() -> int32_t {
    if (state == nullptr || context == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const auto target = parse_transform_target(target_rep, target_frame, target_origin);
    if (!target.ok()) {
      set_last_error(target.error());
      return kInvalidArgument;
    }
    Coordinates c;
    if (auto e = state_from_c_with_cross(*state, c)) {
      set_last_error(e->message());
      return kInvalidArgument;
    }
    const bool origin_changes = !(c.origin == target.value().origin);
    trelline::TransformCache cache(*context->engine.ephemeris().gm, origin_changes ? spk_of(*context) : nullptr);
    const auto r = transform_one(c, target.value(), cache);
    if (!r.ok()) {
      set_last_error(EngineError::transform(r.error()).message());
      return kEngineFailure;
    }
    TarselState row;
    if (auto e = row_to_c(trelline::angles_to_degrees(r.value().coordinates), row)) {
      set_last_error(e->message());
      return kEngineFailure;
    }
    *out = row;
    return kOk;
  });
}

}  // extern "C"
