// Runs the query exports' bodies for the Python tests against a loopback
// HTTPS server and prints the status, the last error and the C records as
// one JSON document (NaN as null).
// Usage:
//   tarsel_query_probe <query> <base> <ca file> <cache dir|-> args...
//     horizons <code> <comma-separated TDB MJDs> names...
//     vectors <command> <TDB MJD>
//     sbdb names...
//     observations names...
//     radar names...
// "<query>x<k>" runs the same call on k threads at once and prints one
// document per thread in a JSON array.
// Every host of the settings is <base>; the CA file is trusted in addition
// to the system's roots.
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "boundary.hpp"
#include "query/queries.hpp"
#include "tarsel.h"

namespace {

using nlohmann::json;
using namespace tarsel::capi;

// Turns the results of one query into JSON that a test can read. The small helpers convert single
// values, the record functions build one object per C row from them, and run picks the query,
// calls its body through guarded_status as the exports do, copies the rows into JSON and frees
// them. main points the settings at the given server and calls run either once or on several
// threads, each of which fills a result of its own.
json num(double v) { return std::isnan(v) ? json() : json(v); }
// The null check has to come first, since a std::string cannot be built from a null pointer. It
// also keeps null and "" apart in the output.
json text(const char* s) { return s == nullptr ? json() : json(std::string(s)); }
// Takes all four bytes by length and does not stop at a NUL, so the output shows the padding too:
// "500" prints with a NUL as its fourth character.
json code(const char (&c)[4]) { return json(std::string(c, 4)); }
template <std::size_t N>
json nums(const double (&v)[N]) {
  json out = json::array();
  for (double x : v) out.push_back(num(x));
  return out;
}

json entry(const TarselEphemerisRow& e) {
  return {{"orbit_id", text(e.orbit_id)}, {"epoch_mjd_tdb", num(e.epoch_mjd_tdb)}, {"ra", num(e.ra)},
          {"dec", num(e.dec)}, {"rho", num(e.rho)}, {"vrho", num(e.vrho)}, {"vra", num(e.vra)},
          {"vdec", num(e.vdec)}, {"light_time", num(e.light_time)}, {"phase_angle", num(e.phase_angle)},
          {"elongation", num(e.elongation)}, {"heliocentric_distance", num(e.heliocentric_distance)},
          {"mag", num(e.mag)}, {"mag_sigma", num(e.mag_sigma)}, {"zenith_angle", num(e.zenith_angle)},
          {"azimuth", num(e.azimuth)}, {"hour_angle", num(e.hour_angle)},
          {"lunar_elongation", num(e.lunar_elongation)}, {"position_angle", num(e.position_angle)},
          {"sky_rate", num(e.sky_rate)}, {"obs_code", code(e.obs_code)}, {"has_covariance", e.has_covariance},
          {"covariance", nums(e.covariance)}, {"aberrated_state", nums(e.aberrated_state)},
          {"has_aberrated_covariance", e.has_aberrated_covariance},
          {"aberrated_covariance", nums(e.aberrated_covariance)}};
}

json orbit(const TarselOrbit& o) {
  const TarselState& s = o.state;
  // The json library makes an object of a braced list only when each element is a pair that starts
  // with a string. The outer list is one, while the number lists under "a" and "g" become arrays.
  return {{"epoch_mjd_tdb", num(s.epoch_mjd_tdb)}, {"elements", nums(s.elements)},
          {"has_covariance", s.has_covariance}, {"covariance", nums(s.covariance)},
          {"representation", s.representation}, {"frame", s.frame}, {"origin", s.origin},
          {"a", {num(o.a1), num(o.a2), num(o.a3)}},
          {"g", {num(o.ng_alpha), num(o.ng_r0), num(o.ng_m), num(o.ng_n), num(o.ng_k)}},
          {"dt", num(o.non_grav_dt)}, {"dt_variance", num(o.non_grav_dt_variance)},
          {"has_non_grav_cov", o.has_non_grav_cov}, {"non_grav_cov", nums(o.non_grav_cov)},
          {"phot_system", o.phot_system}, {"phot_h", num(o.phot_h)}, {"phot_slope1", num(o.phot_slope1)},
          {"phot_slope2", num(o.phot_slope2)}, {"has_phot_covariance", o.has_phot_covariance},
          {"phot_covariance", nums(o.phot_covariance)}, {"has_srp", o.has_srp}, {"srp_amrat", num(o.srp_amrat)},
          {"srp_cr", num(o.srp_cr)}, {"srp_amrat_variance", num(o.srp_amrat_variance)}};
}

// Missing numbers show as null because they are NaN, but n_stars is an integer and prints as it
// is, so a missing count appears as -1.
json observation(const TarselObservation& r) {
  return {{"perm_id", text(r.perm_id)}, {"prov_id", text(r.prov_id)}, {"trk_sub", text(r.trk_sub)},
          {"obs_id", text(r.obs_id)}, {"obs_sub_id", text(r.obs_sub_id)}, {"trk_id", text(r.trk_id)},
          {"stn", code(r.stn)}, {"mode", text(r.mode)}, {"prog", text(r.prog)}, {"sys", text(r.sys)},
          {"ctr", num(r.ctr)}, {"pos1", num(r.pos1)}, {"pos2", num(r.pos2)}, {"pos3", num(r.pos3)},
          {"obs_time", text(r.obs_time)}, {"ra", num(r.ra)}, {"dec", num(r.dec)}, {"rms_ra", num(r.rms_ra)},
          {"rms_dec", num(r.rms_dec)}, {"rms_corr", num(r.rms_corr)}, {"ast_cat", text(r.ast_cat)},
          {"mag", num(r.mag)}, {"rms_mag", num(r.rms_mag)}, {"band", text(r.band)},
          {"phot_cat", text(r.phot_cat)}, {"phot_ap", num(r.phot_ap)}, {"log_snr", num(r.log_snr)},
          {"seeing", num(r.seeing)}, {"exp", num(r.exp)}, {"rms_fit", num(r.rms_fit)}, {"n_stars", r.n_stars},
          {"notes", text(r.notes)}, {"remarks", text(r.remarks)}};
}

json radar(const TarselRadarObservation& r) {
  return {{"perm_id", text(r.perm_id)}, {"prov_id", text(r.prov_id)}, {"trk_sub", text(r.trk_sub)},
          {"trx", code(r.trx)}, {"rcv", code(r.rcv)}, {"obs_time", text(r.obs_time)}, {"kind", r.kind},
          {"delay", num(r.delay)}, {"rms_delay", num(r.rms_delay)}, {"doppler", num(r.doppler)},
          {"rms_doppler", num(r.rms_doppler)}, {"frq", num(r.frq)}, {"com", r.com}, {"log_snr", num(r.log_snr)},
          {"remarks", text(r.remarks)}};
}

// Runs one query with `a` as the arguments after the cache directory. The name pointers refer into
// the strings of `a`, which must stay unchanged until the call returns. The status starts at -100,
// and each branch that does not exit replaces it.
json run(const std::string& query, const trelline::DownloadSettings& s, const char* cache,
         const std::vector<std::string>& a) {
  std::vector<const char*> names;
  json out;
  int32_t status = -100;
  const auto from = [&](std::size_t i) {
    names.clear();
    for (; i < a.size(); ++i) names.push_back(a[i].c_str());
  };
  // Only the code and the times are required. With no names after them the body is called with n =
  // 0, so that refusal can be tested as well.
  if (query == "horizons" && a.size() >= 2) {
    std::vector<double> times;
    // Splits the list at its commas. For "60000,60001.5" the comma is at 5, so the first piece is
    // "60000" and the next starts at 6; no further comma is found, substr stops at the end of the
    // text, and the loop breaks. An empty list gives no times.
    for (std::size_t start = 0; start < a[1].size();) {
      const std::size_t comma = a[1].find(',', start);
      times.push_back(std::stod(a[1].substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    from(2);
    // The caller's record holds leftovers that a free must never see.
    TarselEphemerisResult r{reinterpret_cast<TarselEphemerisRow*>(0x10), 3,
                            reinterpret_cast<TarselEphemerisSensitivity*>(0x20), 4,
                            reinterpret_cast<char**>(0x30), 5};
    status = guarded_status("tarsel_query_horizons", [&] {
      return query_horizons(s, names.data(), names.size(), a[0].c_str(), times.data(), times.size(), cache, &r);
    });
    // The record is read and freed only on success. After a failure it may still hold the made-up
    // pointers and counts from above.
    if (status == 0) {
      json rows = json::array();
      for (std::size_t i = 0; i < r.n_entries; ++i) rows.push_back(entry(r.entries[i]));
      out["rows"] = rows;
      out["entries_null"] = r.entries == nullptr;
      out["sensitivities_null"] = r.sensitivities == nullptr;
      out["warnings_null"] = r.warnings == nullptr;
      out["n_sensitivities"] = r.n_sensitivities;
      out["n_warnings"] = r.n_warnings;
      tarsel_ephemeris_result_free(&r);
    }
  } else if (query == "vectors" && a.size() == 2) {
    // The rows are printed whatever the status, so the -1 values show a test whether a failed call
    // wrote to the outputs.
    double p[3] = {-1, -1, -1}, v[3] = {-1, -1, -1};
    // The epoch is parsed inside the guarded body, so a text that std::stod refuses throws there
    // and not in run itself.
    status = guarded_status("tarsel_query_horizons_vectors",
                            [&] { return query_horizons_vectors(s, a[0].c_str(), cache, p, v, std::stod(a[1])); });
    out["rows"] = {nums(p), nums(v)};
  } else if (query == "sbdb") {
    from(0);
    TarselOrbitBatch b{};
    status = guarded_status("tarsel_query_sbdb", [&] { return query_sbdb(s, names.data(), names.size(), cache, &b); });
    if (status == 0) {
      json rows = json::array();
      for (std::size_t i = 0; i < b.count; ++i) {
        json o = orbit(b.orbits[i]);
        o["orbit_id"] = text(b.orbit_ids[i]);
        // The whole object_ids array may be null, as may a single entry, and both print as null.
        o["object_id"] = b.object_ids ? text(b.object_ids[i]) : json();
        rows.push_back(o);
      }
      out["rows"] = rows;
      tarsel_orbits_batch_free(&b);
    }
  } else if (query == "observations") {
    from(0);
    // Starting from null and 0 lets the code below run after a refused call too: the list stays
    // empty and the free function gets a null pointer with count 0.
    TarselObservation* rows = nullptr;
    size_t n = 0;
    status = guarded_status("tarsel_query_observations",
                            [&] { return query_observations(s, names.data(), names.size(), cache, &rows, &n); });
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(observation(rows[i]));
    out["rows"] = list;
    // Tells an empty result with a null pointer from one with an allocated array, which the empty
    // list alone would not show.
    out["null"] = rows == nullptr;
    tarsel_observations_free(rows, n);
  } else if (query == "radar") {
    from(0);
    // Same pattern as for the observations: the outputs start empty and are listed and freed
    // whatever the status.
    TarselRadarObservation* rows = nullptr;
    size_t n = 0;
    status = guarded_status("tarsel_query_radar",
                            [&] { return query_radar(s, names.data(), names.size(), cache, &rows, &n); });
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(radar(rows[i]));
    out["rows"] = list;
    out["null"] = rows == nullptr;
    tarsel_radar_observations_free(rows, n);
  } else {
    std::fprintf(stderr, "unknown query %s\n", query.c_str());
    std::exit(2);
  }
  out["status"] = status;
  // The message is read on the thread that made the call, and only after a failure, so an older
  // message is not printed beside a success.
  out["error"] = status == 0 ? json() : text(last_error());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 4) {
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
  }
  trelline::DownloadSettings s = trelline::DownloadSettings::public_servers();
  // The list of hosts and the single hosts below are separate settings, so both have to be
  // replaced to keep requests away from the public services.
  for (std::string& h : s.hosts) h = a[1];
  s.horizons_host = s.sbdb_host = s.sb_radar_host = s.mpc_host = a[1];
  s.extra_ca_file = a[2];
  // The pointer refers into `a`, which lives until main returns and so outlasts the threads.
  const char* cache = a[3] == "-" ? nullptr : a[3].c_str();
  const std::vector<std::string> rest(a.begin() + 4, a.end());
  // None of the query names contains an "x", so the first one marks the thread count: "sbdbx4"
  // gives the query "sbdb" and 4 threads.
  const std::size_t x = a[0].find('x');
  if (x == std::string::npos) {
    std::printf("%s\n", run(a[0], s, cache, rest).dump().c_str());
    return 0;
  }
  const std::string query = a[0].substr(0, x);
  // The vector gets its full size before any thread starts and does not grow afterwards, so the
  // references held by the threads stay valid.
  std::vector<json> results(std::stoul(a[0].substr(x + 1)));
  std::vector<std::thread> threads;
  // Each thread writes only its own element and reads the shared settings and arguments, so no
  // lock is needed. The captured `r` refers to the element itself and stays valid after the loop
  // step ends.
  for (json& r : results) threads.emplace_back([&] { r = run(query, s, cache, rest); });
  // The results are complete only once all threads have been joined, so printing has to wait for
  // that.
  for (std::thread& t : threads) t.join();
  std::printf("%s\n", json(results).dump().c_str());
  return 0;
}
