#include "trelline/time/mod.hpp"

#include <erfa.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/parse.hpp"

namespace trelline {

namespace {

// --- TAI - UTC -----------------------------------------------------------------

// 1960-1971: UTC drifted against TAI at a fixed rate with occasional steps.
// TAI - UTC = offset + (MJD - reference) * rate, seconds.
struct DriftRecord {
  double start;
  double offset;
  double reference;
  double rate;
};
constexpr DriftRecord kDrift[] = {
    {36934, 1.417818, 37300, 0.001296},  {37300, 1.422818, 37300, 0.001296},
    {37512, 1.372818, 37300, 0.001296},  {37665, 1.845858, 37665, 0.0011232},
    {38334, 1.945858, 37665, 0.0011232}, {38395, 3.24013, 38761, 0.001296},
    {38486, 3.34013, 38761, 0.001296},   {38639, 3.44013, 38761, 0.001296},
    {38761, 3.54013, 38761, 0.001296},   {38820, 3.64013, 38761, 0.001296},
    {38942, 3.74013, 38761, 0.001296},   {39004, 3.84013, 38761, 0.001296},
    {39126, 4.31317, 39126, 0.002592},   {39887, 4.21317, 39126, 0.002592},
};

// From 1972 on: whole seconds. Every step after the first is a leap second
// inserted at the end of the previous day.
struct StepRecord {
  double start;
  double seconds;
};
constexpr StepRecord kSteps[] = {
    {41317, 10}, {41499, 11}, {41683, 12}, {42048, 13}, {42413, 14}, {42778, 15}, {43144, 16},
    {43509, 17}, {43874, 18}, {44239, 19}, {44786, 20}, {45151, 21}, {45516, 22}, {46247, 23},
    {47161, 24}, {47892, 25}, {48257, 26}, {48804, 27}, {49169, 28}, {49534, 29}, {50083, 30},
    {50630, 31}, {51179, 32}, {53736, 33}, {54832, 34}, {56109, 35}, {57204, 36}, {57754, 37},
};

// TAI - UTC for a finite date on or after 1960-01-01.
double tai_utc_seconds(double x) {
  if (x >= kSteps[0].start) {
    double s = kSteps[0].seconds;
    for (const auto& r : kSteps) {
      if (r.start > x) break;
      s = r.seconds;
    }
    return s;
  }
  const DriftRecord* rec = &kDrift[0];
  for (const auto& r : kDrift) {
    if (r.start > x) break;
    rec = &r;
  }
  return rec->offset + (x - rec->reference) * rec->rate;
}

// --- TDB - UTC, uncached ---------------------------------------------------------

constexpr double kTtMinusTai = 32.184;  // seconds
constexpr double kJ2000Mjd = 51544.5;
constexpr double kJ2000Jd = 2451545.0;

double compute_tdb_minus_utc(double x) {
  const double d = tai_utc_seconds(x) + kTtMinusTai;  // TT - UTC, seconds
  // Julian millennia of TT since J2000 enter the series as date2 / 365250 with
  // date1 = J2000, so the series sees exactly (d/86400 + x - 51544.5)/365250.
  // Zero longitude and distances from the spin axis and the equator drop the
  // topocentric terms: the result is geocentric TDB - TT, planetary-mass
  // adjustment included.
  const double date2 = d / 86400.0 + x - kJ2000Mjd;
  const double tdb_tt = eraDtdb(kJ2000Jd, date2, 0.0, 0.0, 0.0, 0.0);
  return (d + tdb_tt) / 86400.0;
}

// --- the per-thread memo ---------------------------------------------------------

// NOTE: a fit converts the dates of every observation of its arc on each
// residual pass, in order; a direct-mapped memo much smaller than the arc
// keeps few of them from one pass to the next (with 4096 slots, 15 % of a
// 7800-observation arc), and each miss sums the whole TDB - TT series. 65536
// slots (1 MiB per converting thread) keep about 90 % of such an arc.
constexpr int kMemoBits = 16;
constexpr std::size_t kMemoSlots = std::size_t{1} << kMemoBits;
constexpr std::uint64_t kEmptyKey = ~std::uint64_t{0};  // a NaN pattern: no date has it
constexpr std::uint64_t kFibonacci = 0x9e3779b97f4a7c15ull;

struct MemoSlot {
  std::uint64_t key;
  double value;
};

// Trivially destructible thread-locals, so that a conversion during thread
// teardown sees "no memo" rather than a destroyed object.
thread_local MemoSlot* t_memo = nullptr;
thread_local bool t_memo_destroyed = false;

struct MemoReaper {
  ~MemoReaper() {
    std::free(t_memo);
    t_memo = nullptr;
    t_memo_destroyed = true;
  }
};
thread_local MemoReaper t_memo_reaper;

// Creates the calling thread's memo; nullptr when the thread is being torn
// down or memory is exhausted (conversions then go uncached).
MemoSlot* tdb_cache_init() {
  if (t_memo_destroyed) return nullptr;
  auto* slots = static_cast<MemoSlot*>(std::malloc(kMemoSlots * sizeof(MemoSlot)));
  if (slots == nullptr) return nullptr;
  for (std::size_t i = 0; i < kMemoSlots; ++i) slots[i] = MemoSlot{kEmptyKey, 0.0};
  (void)&t_memo_reaper;  // registers the thread-exit release
  t_memo = slots;
  return slots;
}

std::string mjd_message(double mjd, TimeScale scale) {
  return text::format("MJD {} ({})", mjd, time_scale_name(scale));
}

}  // namespace

std::string_view time_scale_name(TimeScale scale) { return scale == TimeScale::UTC ? "UTC" : "TDB"; }

std::string TimeError::to_string() const {
  switch (kind_) {
    case Kind::Parse: return text::format("cannot parse time: {}", message_);
    case Kind::BeforeUtc: return text::format("date {} is before 1960-01-01, where UTC is undefined", message_);
    case Kind::InvalidField: return text::format("invalid calendar field: {}", message_);
    case Kind::LeapSecond: return text::format("leap second not representable: {}", message_);
    case Kind::NonFinite: return text::format("non-finite time value: {}", message_);
  }
  return message_;
}

std::optional<double> tai_minus_utc(double mjd_utc) {
  if (!std::isfinite(mjd_utc) || mjd_utc < kFirstUtcMjd) return std::nullopt;
  return tai_utc_seconds(mjd_utc);
}

namespace {

// The memoised conversion of a valid UTC date (finite, not before 1960).
// Returns a plain double so that the hit path of Epoch::mjd_tdb stays a probe
// and a load.
double memo_tdb_minus_utc(double x) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  MemoSlot* memo = t_memo;
  if (memo == nullptr) [[unlikely]] memo = tdb_cache_init();
  if (memo == nullptr) [[unlikely]] return compute_tdb_minus_utc(x);
  MemoSlot* slot = &memo[(bits * kFibonacci) >> (64 - kMemoBits)];
  if (slot->key == bits) [[likely]] return slot->value;
  const double value = compute_tdb_minus_utc(x);
  *slot = MemoSlot{bits, value};
  return value;
}

bool valid_utc(double x) noexcept { return std::isfinite(x) && x >= kFirstUtcMjd; }

}  // namespace

std::optional<double> tdb_minus_utc(double x) {
  // Refused before the probe: an empty slot's key is a NaN pattern, which a
  // caller can pass.
  if (!valid_utc(x)) return std::nullopt;
  return memo_tdb_minus_utc(x);
}

Result<Epoch, TimeError> Epoch::try_from_mjd_utc(double mjd) {
  if (!std::isfinite(mjd)) return err(TimeError(TimeError::Kind::NonFinite, mjd_message(mjd, TimeScale::UTC)));
  if (mjd < kFirstUtcMjd) return err(TimeError(TimeError::Kind::BeforeUtc, mjd_message(mjd, TimeScale::UTC)));
  return Epoch{mjd, TimeScale::UTC};
}

Result<Epoch, TimeError> Epoch::from_iso_utc(std::string_view text) { return parse_iso_utc(text); }

Result<Epoch, TimeError> Epoch::to_tdb() const {
  if (scale == TimeScale::TDB) return *this;
  if (!std::isfinite(mjd)) return err(TimeError(TimeError::Kind::NonFinite, mjd_message(mjd, TimeScale::UTC)));
  const auto delta = tdb_minus_utc(mjd);
  if (!delta) return err(TimeError(TimeError::Kind::BeforeUtc, mjd_message(mjd, TimeScale::UTC)));
  return Epoch{mjd + *delta, TimeScale::TDB};
}

double Epoch::utc_to_tdb_or_fatal(double mjd_utc) {
  if (valid_utc(mjd_utc)) [[likely]] return mjd_utc + memo_tdb_minus_utc(mjd_utc);
  const auto why = Epoch{mjd_utc, TimeScale::UTC}.to_tdb();
  throw FatalError(text::format(
      "mjd_tdb() on an invalid UTC epoch ({}); construct UTC epochs with try_from_mjd_utc()/from_iso_utc(), "
      "or use to_tdb()",
      why.ok() ? std::string("?") : why.error().to_string()));
}

std::weak_ordering operator<=>(const Epoch& a, const Epoch& b) {
  const double x = a.mjd_tdb();
  const double y = b.mjd_tdb();
  if (x < y) return std::weak_ordering::less;
  if (x > y) return std::weak_ordering::greater;
  if (x == y) return std::weak_ordering::equivalent;
  throw FatalError(text::format("epochs are unordered: MJD {} ({}) and MJD {} ({})", a.mjd,
                                time_scale_name(a.scale), b.mjd, time_scale_name(b.scale)));
}

bool operator==(const Epoch& a, const Epoch& b) { return a.mjd_tdb() == b.mjd_tdb(); }

Result<double, TimeError> utc_from_tdb(double t) {
  if (!std::isfinite(t)) return err(TimeError(TimeError::Kind::NonFinite, mjd_message(t, TimeScale::TDB)));
  double u = t;
  for (int k = 0; k < 4; ++k) {
    const auto delta = tdb_minus_utc(u);
    if (!delta) return err(TimeError(TimeError::Kind::BeforeUtc, mjd_message(u, TimeScale::UTC)));
    const double next = t - *delta;
    if (next == u) break;
    u = next;
  }
  const auto delta = tdb_minus_utc(u);
  if (!delta) return err(TimeError(TimeError::Kind::BeforeUtc, mjd_message(u, TimeScale::UTC)));
  if (std::fabs((*delta + u) - t) > std::fabs(t) * 2.220446049250313e-16) {
    return err(TimeError(
        TimeError::Kind::LeapSecond,
        text::format("MJD {} (TDB) falls within a positive leap second; no f64 MJD (UTC) representation exists",
                     t)));
  }
  return u;
}

bool day_ends_with_leap_second(std::int64_t day) {
  if (day < 41498) return false;
  const double y = static_cast<double>(day);
  return tai_utc_seconds(y + 1.0) > tai_utc_seconds(y + 0.5);
}

}  // namespace trelline
