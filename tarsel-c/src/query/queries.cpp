/*
 * Runs the remote queries behind the C interface: Horizons ephemerides and state vectors, SBDB
 * orbits, MPC optical observations and JPL radar records. A query checks its pointers and counts,
 * passes names, texts and the cache directory through check_query_arguments, calls the engine and
 * then converts the answer into C records. Optical JSON is converted leniently, with absent values
 * marked in the row, while radar JSON is parsed strictly and one unusable record fails the whole
 * query. Row arrays come from calloc and their texts are separate allocations, so a conversion
 * that fails midway frees the finished rows before the array. Results reach the caller's output
 * only once the conversion has succeeded.
 */
#include "query/queries.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "boundary.hpp"
#include "od/observations.hpp"
#include "orbit_records.hpp"
#include "trelline/io/jpl/horizons.hpp"
#include "trelline/io/jpl/sbdb.hpp"
#include "trelline/io/mpc_observations.hpp"
#include "trelline/io/sb_radar.hpp"
#include "trelline/text/utf8.hpp"

namespace tarsel::capi {

namespace {

using nlohmann::json;
using trelline::DownloadSettings;

// Marks a number that the source did not give, since zero would read as a real measurement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Multiplies the engine's angles and angular rates, which are in radians, to give the degrees the
// C rows carry.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Text rule of optical records: non-empty text, else null.
char* record_text(const json& record, const char* member, bool& out_of_memory) noexcept {
  // A missing member and one of another JSON type are treated alike: both give null without
  // touching out_of_memory, so null alone does not signal a failed allocation.
  const auto it = record.find(member);
  if (it == record.end() || !it->is_string()) return nullptr;
  return optional_text_to_c(it->get_ref<const std::string&>(), out_of_memory);
}

// Number rule of optical records: a JSON number, else NaN (digits in text
// included).
double record_number(const json& record, const char* member) noexcept {
  const auto it = record.find(member);
  if (it == record.end() || !it->is_number()) return kNaN;
  return it->get<double>();
}

// A count the row can hold: a JSON integer from 0 to the largest int32;
// anything else is absent.
std::int32_t record_count(const json& record, const char* member) noexcept {
  // -1 stands for absent because 0 is a valid count.
  const auto it = record.find(member);
  if (it == record.end()) return -1;
  // The unsigned case has to come first: the JSON library's is_number_integer is also true for
  // unsigned values, and one above the int64 range would wrap when read as signed. 3000000000 fits
  // in uint64 but exceeds INT32_MAX, so it gives -1.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT32_MAX) ? static_cast<std::int32_t>(v) : -1;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= INT32_MAX ? static_cast<std::int32_t>(v) : -1;
  }
  return -1;
}

// Trimmed text without one leading '+', which from_chars does not take.
std::string_view without_plus(const std::string& text) {
  // The result is a view into `text`, so the string must outlive it. Only one sign is dropped:
  // "++5" becomes "+5", which from_chars then refuses.
  std::string_view s = trelline::text::trim_white_space(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

// Number rule of radar records: a JSON number, or text that parses whole
// as a floating-point number after trimming.
std::optional<double> radar_number(const json& record, const char* member) {
  const auto it = record.find(member);
  if (it == record.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string_view s = without_plus(it->get_ref<const std::string&>());
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking `end` rejects text that merely starts with a number: "12.5km" parses as 12.5 but
  // stops at 'k', so the member counts as unusable. A value out of double's range, such as
  // "1e999", is refused through `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Integer rule of radar records: a JSON integer within int64, or text of
// decimal digits with an optional sign within int64. Floating-point fails.
std::optional<std::int64_t> radar_integer(const json& record, const char* member) {
  const auto it = record.find(member);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // A larger value would turn negative in the cast below, so it is refused instead.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const std::string_view s = without_plus(text);
  // A shorter view means that a '+' was removed. The '-' is then not accepted as a sign, so "+-5",
  // which without_plus reduces to "-5", fails the digit check below instead of being read as minus
  // five.
  const bool plus = s.size() != trelline::text::trim_white_space(text).size();
  const std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // Parses `s` with its minus sign rather than `digits`, so the lowest int64 is still accepted
  // although its magnitude alone would overflow. Values beyond the range fail through `ec`.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The service writes "YYYY-MM-DD hh:mm:ss"; the engine reads ISO-8601 UTC
// with its designator, which is added unless the text already ends in one.
std::string radar_epoch_to_iso(std::string_view epoch) {
  // Trimming comes before the replacement, otherwise outer spaces would turn into 'T' as well.
  // "2021-03-04 05:06:07" becomes "2021-03-04T05:06:07Z".
  std::string s(trelline::text::trim_white_space(epoch));
  for (char& c : s)
    if (c == ' ') c = 'T';
  if (s.empty() || s.back() != 'Z') s += 'Z';
  return s;
}

// Fills one C row from one Horizons row. The row takes over `orbit_id`, which must be a heap copy
// because the cleanup in query_horizons releases it with free. Angles and angular rates are
// converted to degrees; distances, the range rate and the light time are copied unscaled.
void fill_entry(const trelline::HorizonsEphemerisRow& row, TarselEphemerisRow& e, char* orbit_id) noexcept {
  std::memset(&e, 0, sizeof e);
  e.orbit_id = orbit_id;
  station_to_c(row.observer_code, e.obs_code);
  e.epoch_mjd_tdb = row.epoch.mjd_tdb();
  e.ra = row.ra * kDegreesPerRadian;
  e.dec = row.dec * kDegreesPerRadian;
  e.rho = row.delta;
  e.vrho = row.delta_rate;
  e.vra = row.ra_rate * kDegreesPerRadian;
  e.vdec = row.dec_rate * kDegreesPerRadian;
  // Optional quantities are tested before any scaling, and a missing one becomes NaN.
  e.light_time = row.light_time.value_or(kNaN);
  e.phase_angle = row.phase_angle ? *row.phase_angle * kDegreesPerRadian : kNaN;
  e.elongation = row.elongation ? *row.elongation * kDegreesPerRadian : kNaN;
  e.heliocentric_distance = row.heliocentric_distance.value_or(kNaN);
  e.mag = row.magnitude.value_or(kNaN);
  // This conversion has no source for these fields, so they are set to NaN over the zeros from
  // memset, which would look like measured values. The two has_ flags say the same for the
  // covariances.
  e.mag_sigma = e.zenith_angle = e.azimuth = e.hour_angle = kNaN;
  e.lunar_elongation = e.position_angle = e.sky_rate = kNaN;
  for (double& v : e.covariance) v = kNaN;
  for (double& v : e.aberrated_state) v = kNaN;
  for (double& v : e.aberrated_covariance) v = kNaN;
  e.has_covariance = 0;
  e.has_aberrated_covariance = 0;
}

// Shared by the two queries that return a bare array with a count. On true the message is already
// stored, so the caller only returns its status.
bool any_null(const void* a, const void* b, const void* c) {
  if (a == nullptr || b == nullptr || c == nullptr) {
    set_last_error("null pointer argument");
    return true;
  }
  return false;
}

}  // namespace

// Copies the names into owned strings and validates them with the extra texts; the callers return
// kInvalidArgument on nullopt without adding a message of their own. `names` is not read when `n`
// is 0, so it may then be null. Messages give the zero-based index of the offending name.
std::optional<QueryArguments> check_query_arguments(const char* const* names, std::size_t n, NameKind kind,
                                                    std::initializer_list<TextArgument> texts,
                                                    const char* cache_dir) {
  const char* what = kind == NameKind::ObjectId ? "object_id" : "designation";
  QueryArguments args;
  args.names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Must precede the std::string construction, which is undefined for a null pointer.
    if (names[i] == nullptr) {
      set_last_error("null " + std::string(what) + " at index " + std::to_string(i));
      return std::nullopt;
    }
    std::string name(names[i]);
    if (const std::string why = utf8_error(name); !why.empty()) {
      set_last_error("invalid UTF-8 in " + std::string(what) + "[" + std::to_string(i) + "]: " + why);
      return std::nullopt;
    }
    args.names.push_back(std::move(name));
  }
  for (const TextArgument& t : texts) {
    if (!check_utf8(t.text, t.name)) return std::nullopt;
  }
  // The cache is opened last, so a rejected name or text never gets as far as opening it. With a
  // null `cache_dir`, `args.cache` keeps its default value.
  if (cache_dir != nullptr) {
    if (!check_utf8(cache_dir, "cache_dir")) return std::nullopt;
    args.cache = trelline::ResponseCache::open(cache_dir);
  }
  return args;
}

// Returns kInvalidArgument for bad arguments, kEngineFailure when the engine query fails and
// kIoFailure when memory runs out. `out` is written only on success, where the caller takes over
// the entries array and the orbit_id text in each row.
int32_t query_horizons(const DownloadSettings& settings, const char* const* object_ids, size_t n,
                       const char* obs_code, const double* times_mjd, size_t n_times, const char* cache_dir,
                       TarselEphemerisResult* out) {
  if (object_ids == nullptr || obs_code == nullptr || times_mjd == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  if (n == 0) {
    set_last_error("at least one object_id is required");
    return kInvalidArgument;
  }
  auto args = check_query_arguments(object_ids, n, NameKind::ObjectId, {{obs_code, "obs_code"}}, cache_dir);
  if (!args) return kInvalidArgument;
  // Reads exactly `n_times` doubles from the caller's array into a vector of its own.
  const std::vector<double> epochs(times_mjd, times_mjd + n_times);
  auto rows = trelline::query_horizons_observer(args->names, obs_code, epochs, args->cache, settings);
  if (!rows.ok()) {
    set_last_error("Horizons query failed: " + rows.error().to_string());
    return kEngineFailure;
  }
  TarselEphemerisResult result{};
  const std::size_t m = rows->size();
  // An empty answer is a success with a null array and a count of 0. Skipping calloc matters
  // because a request for zero elements may return null, which would be taken for exhausted
  // memory.
  if (m > 0) {
    auto* entries = static_cast<TarselEphemerisRow*>(std::calloc(m, sizeof(TarselEphemerisRow)));
    bool failed = entries == nullptr;
    for (std::size_t i = 0; !failed && i < m; ++i) {
      char* id = copy_text((*rows)[i].object_name);
      if (id == nullptr) {
        // Rows before `i` own an id; row `i` has not been filled yet, so nothing in it needs
        // freeing.
        for (std::size_t j = 0; j < i; ++j) std::free(entries[j].orbit_id);
        failed = true;
        break;
      }
      fill_entry((*rows)[i], entries[i], id);
    }
    if (failed) {
      std::free(entries);
      set_last_error("allocation failed for ephemeris array");
      return kIoFailure;
    }
    result.entries = entries;
    result.n_entries = m;
  }
  // The whole record is written: a free of it must not meet the caller's
  // leftovers.
  *out = result;
  return kOk;
}

// Fetches one state for one epoch. The three position and three velocity components are copied as
// the engine gives them, without conversion, and both arrays stay untouched on failure.
int32_t query_horizons_vectors(const DownloadSettings& settings, const char* command, const char* cache_dir,
                               double* position, double* velocity, double epoch_mjd_tdb) {
  if (command == nullptr || position == nullptr || velocity == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  // There is no name list here, so a null array with a count of 0 is passed and only the command
  // text and the cache directory are checked.
  auto args = check_query_arguments(nullptr, 0, NameKind::ObjectId, {{command, "command"}}, cache_dir);
  if (!args) return kInvalidArgument;
  auto state = trelline::query_horizons_vectors(command, epoch_mjd_tdb, args->cache, settings);
  if (!state.ok()) {
    set_last_error("Horizons vectors query failed: " + state.error().to_string());
    return kEngineFailure;
  }
  for (int k = 0; k < 3; ++k) {
    position[k] = state->position[k];
    velocity[k] = state->velocity[k];
  }
  return kOk;
}

// Looks up orbits by object id and converts them as one batch. A failed lookup gives
// kEngineFailure and a failed conversion kConversionFailure; in both cases `out` is left as it
// was.
int32_t query_sbdb(const DownloadSettings& settings, const char* const* object_ids, size_t n, const char* cache_dir,
                   TarselOrbitBatch* out) {
  if (object_ids == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  if (n == 0) {
    set_last_error("at least one object_id is required");
    return kInvalidArgument;
  }
  auto args = check_query_arguments(object_ids, n, NameKind::ObjectId, {}, cache_dir);
  if (!args) return kInvalidArgument;
  auto orbits = trelline::query_sbdb(args->names, args->cache, settings);
  if (!orbits.ok()) {
    set_last_error("SBDB query failed: " + orbits.error().to_string());
    return kEngineFailure;
  }
  auto batch = orbit_batch_to_c(*orbits);
  if (!batch.ok()) {
    set_last_error(batch.error());
    return kConversionFailure;
  }
  *out = *batch;
  return kOk;
}

// Converts one optical record and returns false only when memory runs out; odd or missing members
// never fail it. Angles are copied as the record gives them, with no scaling. On false the row's
// texts have already been released, so the caller must clean up only the rows before it.
bool observation_record_to_c(const json& record, TarselObservation& row) noexcept {
  // Zeroing first leaves every text pointer null, so release_texts can run on a row that was only
  // partly filled.
  std::memset(&row, 0, sizeof row);
  if (!record.is_object()) {
    // A record that is not a JSON object still yields a row, which keeps row indices in step with
    // the records. Its obs_time is an empty text rather than null, its numbers are NaN and its
    // star count is -1.
    row.obs_time = copy_text({});
    if (row.obs_time == nullptr) return false;
    for (double* v : {&row.ctr, &row.pos1, &row.pos2, &row.pos3, &row.ra, &row.dec, &row.rms_ra, &row.rms_dec,
                      &row.rms_corr, &row.mag, &row.rms_mag, &row.phot_ap, &row.log_snr, &row.seeing, &row.exp,
                      &row.rms_fit})
      *v = kNaN;
    row.n_stars = -1;
    return true;
  }
  // Collects allocation failures over the whole row and is tested once at the end, so the fields
  // in between need no cleanup of their own.
  bool oom = false;
  row.perm_id = record_text(record, "permid", oom);
  row.prov_id = record_text(record, "provid", oom);
  row.trk_sub = record_text(record, "trksub", oom);
  row.obs_id = record_text(record, "obsid", oom);
  row.obs_sub_id = record_text(record, "obssubid", oom);
  row.trk_id = record_text(record, "trkid", oom);
  // The station code is written into the row itself rather than allocated; without a text member
  // it keeps the zeros from memset.
  if (const auto it = record.find("stn"); it != record.end() && it->is_string()) {
    station_to_c(it->get_ref<const std::string&>(), row.stn);
  }
  row.mode = record_text(record, "mode", oom);
  row.prog = record_text(record, "prog", oom);
  row.sys = record_text(record, "sys", oom);
  row.ctr = record_number(record, "ctr");
  row.pos1 = record_number(record, "pos1");
  row.pos2 = record_number(record, "pos2");
  row.pos3 = record_number(record, "pos3");
  // Unlike the other texts, a missing time becomes an empty string, so obs_time is non-null in any
  // row that converts. A null here can therefore only mean a failed allocation.
  const auto time = record.find("obstime");
  row.obs_time = copy_text(time != record.end() && time->is_string() ? time->get_ref<const std::string&>()
                                                                           : std::string_view());
  if (row.obs_time == nullptr) oom = true;
  row.ra = record_number(record, "ra");
  row.dec = record_number(record, "dec");
  row.rms_ra = record_number(record, "rmsra");
  row.rms_dec = record_number(record, "rmsdec");
  row.rms_corr = record_number(record, "rmscorr");
  row.ast_cat = record_text(record, "astcat", oom);
  row.mag = record_number(record, "mag");
  row.rms_mag = record_number(record, "rmsmag");
  row.band = record_text(record, "band", oom);
  row.phot_cat = record_text(record, "photcat", oom);
  row.phot_ap = record_number(record, "photap");
  row.log_snr = record_number(record, "logsnr");
  row.seeing = record_number(record, "seeing");
  row.exp = record_number(record, "exp");
  row.rms_fit = record_number(record, "rmsfit");
  row.n_stars = record_count(record, "nstars");
  row.notes = record_text(record, "notes", oom);
  row.remarks = record_text(record, "remarks", oom);
  if (oom) {
    release_texts(row);
    return false;
  }
  return true;
}

// Maps the radar service's negative station numbers to three-character station codes, for example
// -14 to "253". A number outside the table gives nullopt, which makes radar_record_from_json
// refuse the record.
std::optional<std::string> radar_station_code(std::int64_t station) {
  switch (station) {
    case -1: return "251";
    case -2: return "254";
    case -9: return "256";
    case -13: return "252";
    case -14: return "253";
    case -25: return "257";
    case -38: return "255";
    default: return std::nullopt;
  }
}

// Parses one radar record strictly: units, value, sigma, xmit, rcvr, epoch and freq must be
// present and readable, and both stations must be in the table, else the result is nullopt. Only
// des and bp may be missing.
std::optional<morvek::RadarRecord> radar_record_from_json(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto units = record.find("units");
  if (units == record.end() || !units->is_string()) return std::nullopt;
  const std::string& u = units->get_ref<const std::string&>();
  morvek::RadarRecord r;
  const auto value = radar_number(record, "value");
  const auto sigma = radar_number(record, "sigma");
  if (!value || !sigma) return std::nullopt;
  if (u == "us") {
    r.kind = morvek::RadarRecord::Kind::Delay;
    // Delays arrive in microseconds and are stored in seconds: 250 becomes 0.00025. Doppler values
    // in Hz are stored unchanged.
    r.value = *value * 1e-6;
  } else if (u == "Hz") {
    r.kind = morvek::RadarRecord::Kind::Doppler;
    r.value = *value;
  } else {
    return std::nullopt;
  }
  r.sigma = *sigma;
  if (const auto des = record.find("des"); des != record.end() && des->is_string()) {
    r.permID = des->get<std::string>();
  }
  const auto xmit = radar_integer(record, "xmit");
  if (!xmit) return std::nullopt;
  auto trx = radar_station_code(*xmit);
  if (!trx) return std::nullopt;
  const auto rcvr = radar_integer(record, "rcvr");
  if (!rcvr) return std::nullopt;
  auto rcv = radar_station_code(*rcvr);
  if (!rcv) return std::nullopt;
  r.trx = std::move(*trx);
  r.rcv = std::move(*rcv);
  const auto epoch = record.find("epoch");
  if (epoch == record.end() || !epoch->is_string()) return std::nullopt;
  r.obsTime = radar_epoch_to_iso(epoch->get_ref<const std::string&>());
  const auto freq = radar_number(record, "freq");
  if (!freq) return std::nullopt;
  r.frq = *freq;
  // Any text other than "C" or "P", like a missing member, leaves `com` at its default and does
  // not reject the record.
  if (const auto bp = record.find("bp"); bp != record.end() && bp->is_string()) {
    const std::string& b = bp->get_ref<const std::string&>();
    if (b == "C") r.com = true;
    else if (b == "P") r.com = false;
  }
  return r;
}

// Once the pointer and count checks pass, the outputs are reset to null and 0, so a later failure
// leaves the caller with nothing to free. On success the caller owns the array and the texts in
// its rows.
int32_t query_observations(const DownloadSettings& settings, const char* const* designations, size_t n,
                           const char* cache_dir, TarselObservation** out, size_t* out_count) {
  if (any_null(designations, out, out_count)) return kInvalidArgument;
  if (n == 0) {
    set_last_error("at least one designation is required");
    return kInvalidArgument;
  }
  *out = nullptr;
  *out_count = 0;
  auto args = check_query_arguments(designations, n, NameKind::Designation, {}, cache_dir);
  if (!args) return kInvalidArgument;
  auto records = trelline::query_mpc_observations(args->names, args->cache, settings);
  if (!records.ok()) {
    set_last_error("MPC query failed: " + records.error().to_string());
    return kEngineFailure;
  }
  const std::size_t m = records->size();
  // No records is a success with the null array and zero count set above, and it avoids a calloc
  // of zero elements, whose null result would look like a failure.
  if (m == 0) return kOk;
  auto* rows = static_cast<TarselObservation*>(std::calloc(m, sizeof(TarselObservation)));
  bool failed = rows == nullptr;
  for (std::size_t i = 0; !failed && i < m; ++i) {
    if (!observation_record_to_c((*records)[i], rows[i])) {
      // The row that failed has released its own texts, so only the finished rows before it are
      // freed here.
      for (std::size_t j = 0; j < i; ++j) release_texts(rows[j]);
      failed = true;
    }
  }
  if (failed) {
    std::free(rows);
    set_last_error("allocation failed for observations array");
    return kIoFailure;
  }
  *out = rows;
  *out_count = m;
  return kOk;
}

// Works in two passes: the JSON records are first all parsed into a vector, and only then is the C
// array allocated. A parse failure in the first pass therefore has no C memory to undo. The
// outputs are reset and handed over as in query_observations.
int32_t query_radar(const DownloadSettings& settings, const char* const* designations, size_t n,
                    const char* cache_dir, TarselRadarObservation** out, size_t* out_count) {
  if (any_null(designations, out, out_count)) return kInvalidArgument;
  if (n == 0) {
    set_last_error("at least one designation is required");
    return kInvalidArgument;
  }
  *out = nullptr;
  *out_count = 0;
  auto args = check_query_arguments(designations, n, NameKind::Designation, {}, cache_dir);
  if (!args) return kInvalidArgument;
  auto records = trelline::query_sb_radar(args->names, args->cache, settings);
  if (!records.ok()) {
    set_last_error("JPL sb_radar query failed: " + records.error().to_string());
    return kEngineFailure;
  }
  std::vector<morvek::RadarRecord> radar;
  radar.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto r = radar_record_from_json((*records)[i]);
    // One unusable record ends the query instead of being skipped, so a success means that each
    // record received has its row. The index in the message counts from 0.
    if (!r) {
      set_last_error("failed to parse JPL sb_radar record " + std::to_string(i) +
                     " (missing required field or unrecognised station code)");
      return kEngineFailure;
    }
    radar.push_back(std::move(*r));
  }
  const std::size_t m = radar.size();
  if (m == 0) return kOk;
  auto* rows = static_cast<TarselRadarObservation*>(std::calloc(m, sizeof(TarselRadarObservation)));
  bool failed = rows == nullptr;
  for (std::size_t i = 0; !failed && i < m; ++i) {
    if (!radar_observations_to_c(radar[i], rows[i])) {
      // Frees only the rows before `i`, which relies on radar_observations_to_c leaving nothing
      // allocated in the row it fails on.
      for (std::size_t j = 0; j < i; ++j) release_texts(rows[j]);
      failed = true;
    }
  }
  if (failed) {
    std::free(rows);
    set_last_error("allocation failed for radar observations array");
    return kIoFailure;
  }
  *out = rows;
  *out_count = m;
  return kOk;
}

}  // namespace tarsel::capi
