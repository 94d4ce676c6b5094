#include "morvek/determine/prepare.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "trelline/coordinates/mod.hpp"
#include "trelline/fatal.hpp"
#include "trelline/time/mod.hpp"
#include "trelline/time/parse.hpp"

namespace morvek {
namespace {

std::optional<std::string> copy(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The identifier a sigma refusal names: the record's own identifiers only,
// most specific first.
std::optional<std::string> reported_identifier(const Observation& o) {
  for (const auto t : {Observation::Text::obsID, Observation::Text::obsSubID, Observation::Text::permID,
                       Observation::Text::provID, Observation::Text::trkSub})
    if (const auto s = o.get(t)) return std::string(*s);
  return std::nullopt;
}

// Truncation toward zero, saturating at the int32 range; NaN is 0. A centre
// body code outside the range is not one a later stage could resolve anyway,
// and the conversion must not be undefined behaviour.
std::int32_t saturating_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// "{stn}_{obsTime}_{h:04x}". Station and time alone collide for two objects
// (or two measurements) in one exposure; a few bits of each position tell
// them apart. The low 16 bits of ra's pattern follow its last decimal
// digits; bits 32-47 of dec's are mantissa bits that change with a relative
// difference of about 1e-6 or more. Positions agreeing in both still collide,
// and the identifier check refuses them.
std::string composite_identifier(const Observation& o) {
  const auto ra_bits = std::bit_cast<std::uint64_t>(o.ra);
  const auto dec_bits = std::bit_cast<std::uint64_t>(o.dec);
  const auto h = static_cast<unsigned>((ra_bits ^ (dec_bits >> 32)) & 0xffffu);
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view stn = o.stn(), time = o.obsTime();
  std::string id;
  id.reserve(stn.size() + time.size() + 6);
  id.append(stn).append(1, '_').append(time).append(1, '_');
  for (int shift = 12; shift >= 0; shift -= 4) id.push_back(kHex[(h >> shift) & 0xfu]);
  return id;
}

// Whether `mode` upper-cased in ASCII is exactly `upper`.
bool mode_is(std::string_view mode, std::string_view upper) {
  if (mode.size() != upper.size()) return false;
  for (std::size_t i = 0; i < mode.size(); ++i) {
    const char c = mode[i];
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upper[i]) return false;
  }
  return true;
}

FitObservation to_fit_observation(const Observation& o, trelline::Epoch epoch) {
  FitObservation f;
  if (const auto mag = o.mag()) {
    FitPhotometry p;
    p.rms_mag = o.rmsMag();
    if (const auto band = o.band()) p.band = *band;
    p.phot_cat = copy(o.photCat());
    p.mag = *mag;
    f.photometry = std::move(p);
  }

  OpticalPayload p;
  const auto rms_ra = o.rmsRA(), rms_dec = o.rmsDec();
  if (rms_ra && rms_dec) p.reported_sigmas = std::pair{*rms_ra, *rms_dec};
  p.rms_corr = o.rmsCorr();
  const auto sys = o.sys();
  const auto pos1 = o.pos1(), pos2 = o.pos2(), pos3 = o.pos3();
  // A partial site cannot place an observer; without all four the record is
  // treated as a fixed station.
  if (sys && pos1 && pos2 && pos3) {
    p.site = std::array{*pos1, *pos2, *pos3};
    p.sys = std::string(*sys);
    if (const auto ctr = o.ctr()) p.ctr = saturating_int32(*ctr);
  }
  p.station = o.stn();
  p.ast_cat = copy(o.astCat());
  p.ra = o.ra * trelline::kDegToRad;
  p.dec = o.dec * trelline::kDegToRad;
  f.kind = std::move(p);

  if (const auto id = o.obsID()) f.obs_id = *id;
  else if (const auto sub = o.obsSubID()) f.obs_id = *sub;
  else f.obs_id = composite_identifier(o);
  f.epoch = epoch;
  return f;
}

}  // namespace

std::optional<ReportedSigmaError> validate_reported_sigmas(std::span<const Observation> observations) {
  for (std::size_t row = 0; row < observations.size(); ++row) {
    const Observation& o = observations[row];
    const auto ra = o.rmsRA(), dec = o.rmsDec();
    if (!ra || !dec) continue;
    const double values[2] = {*ra, *dec};
    for (unsigned component = 0; component < 2; ++component) {
      const double v = values[component];
      if (!std::isfinite(v)) return ReportedSigmaError::non_finite(row, reported_identifier(o), component, v);
      if (v <= 0.0) return ReportedSigmaError::non_positive(row, reported_identifier(o), component, v);
    }
  }
  return std::nullopt;
}

trelline::Result<std::vector<FitObservation>, TimeConversionError> convert_radar_records(
    std::span<const RadarRecord> records) {
  std::vector<FitObservation> out;
  out.reserve(records.size());
  for (const RadarRecord& r : records) {
    auto o = radar_record_to_observation(r);
    if (!o) return trelline::err(std::move(o).error());
    out.push_back(std::move(o).value());
  }
  return out;
}

trelline::Result<RadarInputs, OdError> RadarInputs::from_radar_observations(
    std::span<const FitObservation> observations) {
  RadarInputs in;
  in.requests.reserve(observations.size());
  in.observed.reserve(observations.size());
  in.kinds.reserve(observations.size());
  in.sigmas.reserve(observations.size());
  for (const FitObservation& o : observations) {
    const RadarPayload* radar = nullptr;
    if (const auto* d = std::get_if<RadarDelayPayload>(&o.kind)) radar = d;
    else if (const auto* d = std::get_if<RadarDopplerPayload>(&o.kind)) radar = d;
    if (radar == nullptr)
      return trelline::err(
          OdError::from_propagation_message("RadarInputs::from_radar_observations received an optical observation"));
    in.requests.push_back(RadarRequest{trelline::ObserverSite{trelline::ObserverSite::Code{radar->transmitter}},
                                       trelline::ObserverSite{trelline::ObserverSite::Code{radar->receiver}}, o.epoch,
                                       radar->frequency_hz});
    in.observed.push_back(radar->value);
    in.kinds.push_back(o.observation_kind() == ObservationKind::RadarDoppler ? 1 : 0);
    in.sigmas.push_back(radar->sigma);
  }
  return in;
}

trelline::Result<PreparedObservations, TimeConversionError> build_fit_observations(
    std::span<const Observation> observations) {
  PreparedObservations out;
  out.fit.reserve(observations.size());
  for (const Observation& o : observations) {
    const auto epoch = trelline::parse_iso_utc(o.obsTime());
    if (!epoch) {
      // Old plates are common in long arcs: they cannot be fitted, for the
      // observer's place needs UTC, but they must not fail the other rows.
      if (epoch.error().kind() == trelline::TimeError::Kind::BeforeUtc) {
        if (const auto written = trelline::parse_iso_calendar_mjd(o.obsTime())) {
          out.before_utc.push_back(to_fit_observation(o, trelline::Epoch::from_mjd_tdb(written.value())));
          continue;
        }
      }
      return trelline::err(TimeConversionError{std::string(o.obsTime()), epoch.error().to_string()});
    }
    FitObservation f = to_fit_observation(o, epoch.value());
    const auto mode = o.mode();
    if (mode && mode_is(*mode, "RAD")) out.radar_mode.push_back(std::move(f));
    else if (mode && mode_is(*mode, "OCC")) out.occultation.push_back(std::move(f));
    else out.fit.push_back(std::move(f));
  }
  return out;
}

namespace {

// "YYYY-MM-DD" of the day holding an MJD (proleptic Gregorian calendar).
std::string calendar_date(double mjd) {
  // Days from 0000-03-01 (the civil-from-days construction).
  const std::int64_t z = static_cast<std::int64_t>(std::floor(mjd)) + 678881;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Room for three 64-bit numbers printed in full: the compiler sees no
  // bound on the year, nor that month and day take two digits each.
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return text;
}

}  // namespace

ExclusionReason before_utc_reason() {
  return ExclusionReason::observer_construction_failed(
      "observation time before 1960-01-01, where UTC is undefined: the observer's place cannot be computed");
}

namespace {

// "{n} observation(s) ({first date} to {last date})" of the rows dated
// before 1960; one date when there is one row.
std::string counted_dates(std::span<const FitObservation> before_utc) {
  double first = before_utc.front().epoch.mjd, last = first;
  for (const FitObservation& o : before_utc) {
    first = std::min(first, o.epoch.mjd);
    last = std::max(last, o.epoch.mjd);
  }
  const std::size_t n = before_utc.size();
  const std::string span = n == 1 ? calendar_date(first) : calendar_date(first) + " to " + calendar_date(last);
  return std::to_string(n) + (n == 1 ? " observation" : " observations") + " (" + span + ")";
}

}  // namespace

std::optional<std::string> before_utc_warning(std::span<const FitObservation> before_utc) {
  if (before_utc.empty()) return std::nullopt;
  const std::size_t n = before_utc.size();
  return counted_dates(before_utc) + " before 1960-01-01, where UTC is undefined, left out of the fit; " +
         (n == 1 ? "its row carries" : "their rows carry") + " the status observer_construction_failed";
}

std::string before_utc_advice(std::span<const FitObservation> before_utc) {
  if (before_utc.empty()) return {};
  return counted_dates(before_utc) + (before_utc.size() == 1 ? " was" : " were") +
         " set aside as dated before 1960-01-01, where UTC is undefined: the fit cannot use them";
}

std::vector<FitObservation> clone_fit_observations(std::span<const FitObservation> observations) {
  return std::vector<FitObservation>(observations.begin(), observations.end());
}

namespace {

// TT - TAI (s).
constexpr double kTtMinusTai = 32.184;
// Two epochs whose TT estimates differ by this much (about 8.6 ms) have TDB
// dates in the same order: |TDB - TT| stays under 2 ms, and the rounding of
// either date is some 1e-11 days.
constexpr double kSeparatedDays = 1e-7;

// The epoch's TT date for UTC epochs (TDB for the others), within 2 ms of
// its TDB date. An epoch that has no TDB date goes through mjd_tdb(), whose
// violated-contract error is the caller's to see.
double tdb_estimate(const trelline::Epoch& e) {
  if (e.scale != trelline::TimeScale::UTC) return e.mjd_tdb();
  const auto tai_utc = trelline::tai_minus_utc(e.mjd);
  if (!tai_utc) return e.mjd_tdb();
  return e.mjd + (*tai_utc + kTtMinusTai) / 86400.0;
}

}  // namespace

void order_by_epoch(std::vector<FitObservation>& observations, std::vector<trelline::Observer>& observers) {
  if (observations.size() != observers.size())
    throw trelline::FatalError("order_by_epoch: " + std::to_string(observations.size()) +
                               " fit observations but " + std::to_string(observers.size()) + " observers");
  const std::size_t n = observations.size();
  // NOTE: the order is that of a stable sort by Epoch::mjd_tdb, but a UTC
  // epoch's TDB date costs the TDB - TT series (about 9 us a date, and the
  // per-thread memo holds only 4096 dates). The sort therefore runs on the
  // TT estimate, a table look-up, and only epochs whose estimates lie within
  // kSeparatedDays of a neighbour's are placed by their TDB dates.
  std::vector<double> estimate(n);
  for (std::size_t i = 0; i < n; ++i) estimate[i] = tdb_estimate(observations[i].epoch);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&estimate](std::size_t a, std::size_t b) { return estimate[a] < estimate[b]; });

  // Runs of neighbours closer than kSeparatedDays: sorted again by their TDB
  // dates, equal dates in input order, so that the result is the stable order
  // by TDB date whatever the estimates did inside the run.
  std::vector<double> tdb;
  for (std::size_t begin = 0; begin < n;) {
    std::size_t end = begin + 1;
    while (end < n && estimate[order[end]] - estimate[order[end - 1]] < kSeparatedDays) ++end;
    if (end - begin > 1) {
      if (tdb.empty()) tdb.resize(n);
      for (std::size_t k = begin; k < end; ++k) tdb[order[k]] = observations[order[k]].epoch.mjd_tdb();
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end),
                [&tdb](std::size_t a, std::size_t b) { return tdb[a] < tdb[b] || (tdb[a] == tdb[b] && a < b); });
    }
    begin = end;
  }

  bool identity = true;
  for (std::size_t i = 0; i < n && identity; ++i) identity = order[i] == i;
  if (identity) return;

  std::vector<FitObservation> sorted_observations;
  std::vector<trelline::Observer> sorted_observers;
  sorted_observations.reserve(n);
  sorted_observers.reserve(n);
  for (const std::size_t i : order) {
    sorted_observations.push_back(std::move(observations[i]));
    sorted_observers.push_back(std::move(observers[i]));
  }
  observations = std::move(sorted_observations);
  observers = std::move(sorted_observers);
}

std::optional<DetermineError> check_unique_obs_ids(std::span<const FitObservation> observations) {
  // Views into the observations, which outlive the call.
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> repeated;
  std::vector<std::string> duplicates;
  seen.reserve(observations.size());
  for (const FitObservation& o : observations) {
    if (seen.insert(o.obs_id).second) continue;
    if (repeated.insert(o.obs_id).second) duplicates.push_back(o.obs_id);
  }
  if (duplicates.empty()) return std::nullopt;
  return DetermineError::duplicate_obs_ids(std::move(duplicates));
}

}  // namespace morvek
