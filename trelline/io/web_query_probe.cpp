// Runs the web-service queries for the Python tests against a loopback HTTPS
// server, and prints the outcome as one JSON document on standard output:
// {"ok": <result>} or {"error": "<message>", "kind": <error kind>}.
// Usage:
//   trelline_web_query_probe settings <base|public>
//       prints the query hosts and limits of the settings
//   trelline_web_query_probe <query> <base> <ca file> <cache dir|-> <total ms|-> <body limit|-> args...
//     sbdb names...
//     radar names...
//     mpc names...
//     observer <code> <comma-separated TDB MJDs or -> names...
//     vectors <command> <TDB MJD>
// Every host of the settings is <base>; the CA file is trusted in addition
// to the system's roots.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trelline/download.hpp"
#include "trelline/io/jpl/horizons.hpp"
#include "trelline/io/jpl/sbdb.hpp"
#include "trelline/io/mpc_observations.hpp"
#include "trelline/io/sb_radar.hpp"
#include "trelline/response_cache.hpp"

namespace {

using namespace trelline;
using nlohmann::json;

// Starts from the public settings, so everything other than the hosts keeps its normal value. The
// word "public" returns them untouched, which lets a test inspect the real defaults.
DownloadSettings loopback(const std::string& base) {
  DownloadSettings s = DownloadSettings::public_servers();
  if (base == "public") return s;
  for (std::string& h : s.hosts) h = base;
  s.horizons_host = s.sbdb_host = s.sb_radar_host = s.mpc_host = base;
  return s;
}

// Takes anything that iterates as rows of doubles, so one function serves covariance and cross
// blocks of different shapes.
json matrix(const auto& m) {
  json out = json::array();
  for (const auto& row : m) {
    json r = json::array();
    for (double v : row) r.push_back(v);
    out.push_back(r);
  }
  return out;
}

// Writes one object per orbit. Absent optional values come out in two ways: inside an object they
// are null, while the blocks for cross terms, non-gravitational parameters, radiation pressure and
// photometry are left out with their keys. A test has to look for the key in the second case.
json orbits_json(const Orbits& o) {
  json out = json::array();
  for (std::size_t i = 0; i < o.size(); ++i) {
    const Coordinates& c = o.coordinates(i);
    json j;
    j["orbit_id"] = o.orbit_id(i);
    j["object_id"] = o.object_id(i) ? json(*o.object_id(i)) : json();
    // Enumerations are written as their integer values, here and below, so reordering the
    // enumerators changes the output that the tests read.
    j["representation"] = static_cast<int>(c.representation);
    j["frame"] = static_cast<int>(c.frame);
    // Only whether the origin is the Sun is kept; any other origin gives false.
    j["origin_sun"] = c.origin == Origin::sun();
    j["epoch_mjd"] = c.t.mjd;
    j["epoch_scale"] = static_cast<int>(c.t.scale);
    j["elements"] = json(std::vector<double>(c.elements.begin(), c.elements.end()));
    j["covariance"] = c.covariance ? matrix(*c.covariance) : json();
    if (c.extended_covariance) {
      j["cross"] = matrix(c.extended_covariance->cross);
      j["cross_params"] = matrix(c.extended_covariance->params);
    }
    if (const auto& ng = o.non_grav_params(i)) {
      json n;
      n["a"] = {ng->a1, ng->a2, ng->a3};
      n["g"] = {ng->alpha, ng->r0, ng->m, ng->n, ng->k};
      n["dt"] = ng->dt ? json(*ng->dt) : json();
      n["dt_variance"] = ng->dt_variance ? json(*ng->dt_variance) : json();
      n["covariance"] = ng->covariance ? matrix(*ng->covariance) : json();
      j["non_grav"] = n;
    }
    if (const auto& s = o.srp_params(i)) {
      j["srp"] = {{"amrat", s->area_to_mass}, {"cr", s->reflectivity},
                  {"variance", s->amrat_variance ? json(*s->amrat_variance) : json()}};
    }
    if (const auto& p = o.photometry(i)) {
      j["phot"] = {{"model", static_cast<int>(p->model)}, {"h", p->h}, {"g1", p->g1},
                   {"g2", p->g2 ? json(*p->g2) : json()},
                   {"covariance", p->covariance ? matrix(*p->covariance) : json()}};
    }
    out.push_back(j);
  }
  return out;
}

// Writes the document on one line and returns 0, so main can end with the result of this call.
int print(const json& j) {
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

// Works for any error type with to_string() and kind(). A failed query still exits with 0, as it
// goes through print: the caller tells it from a success by the "error" key, not by the exit
// status.
template <class E>
int fail(const E& e) {
  return print(json{{"error", e.to_string()}, {"kind", static_cast<int>(e.kind())}});
}

}  // namespace

// Handles "settings" first because it needs only two arguments, then reads the six fixed arguments
// shared by the queries and passes the rest to the one that was named. Exit status 2 means the
// command line was not understood.
int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 2 && a[0] == "settings") {
    const DownloadSettings s = loopback(a[1]);
    return print(json{{"hosts", {s.horizons_host, s.sbdb_host, s.sb_radar_host, s.mpc_host}},
                      {"connect_ms", s.query_connect.count()},
                      {"stall_s", s.query_stall.count()},
                      {"total_ms", s.query_total.count()},
                      {"vectors_total_ms", s.vectors_total.count()},
                      {"body_limit", s.query_body_limit}});
  }
  if (a.size() < 6) {
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
  }
  DownloadSettings s = loopback(a[1]);
  s.extra_ca_file = a[2];
  std::optional<ResponseCache> cache;
  // With "-" the optional stays empty, and query_sb_radar then fetches each name and stores
  // nothing.
  if (a[3] != "-") cache = ResponseCache::open(a[3]);
  // Sets both totals, since the settings hold a separate one for the vectors query and the
  // argument is meant to bound whichever query runs.
  if (a[4] != "-") s.query_total = s.vectors_total = std::chrono::milliseconds(std::stoll(a[4]));
  if (a[5] != "-") s.query_body_limit = std::stoull(a[5]);
  // The size check above guarantees six arguments, so this is at worst an empty list.
  const std::vector<std::string> rest(a.begin() + 6, a.end());
  if (a[0] == "sbdb") {
    auto r = query_sbdb(rest, cache, s);
    if (!r.ok()) return fail(r.error());
    return print(json{{"ok", orbits_json(r.value())}});
  }
  // The first two arguments are the observatory code and the epochs; the names start at the third.
  if (a[0] == "observer" && rest.size() >= 2) {
    std::vector<double> epochs;
    // A "-" leaves the list of epochs empty.
    if (rest[1] != "-") {
      std::size_t start = 0;
      while (start <= rest[1].size()) {
        const std::size_t comma = rest[1].find(',', start);
        // At the last number comma is npos, and the huge count that results is cut by substr to
        // the end of the text. For "60000,60001" the first pass takes 5 characters from 0, the
        // second takes the rest from 6.
        epochs.push_back(std::stod(rest[1].substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    auto r = query_horizons_observer({rest.begin() + 2, rest.end()}, rest[0], epochs, cache, s);
    if (!r.ok()) return fail(r.error());
    json rows = json::array();
    // Maps an absent value to null, so each row has the same keys whatever the service supplied.
    const auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
    for (const auto& row : r.value()) {
      rows.push_back({{"object_name", row.object_name},
                      {"target_name", row.target_name ? json(*row.target_name) : json()},
                      {"observer_code", row.observer_code},
                      {"epoch_mjd", row.epoch.mjd},
                      {"ra", row.ra}, {"dec", row.dec}, {"ra_rate", row.ra_rate}, {"dec_rate", row.dec_rate},
                      {"delta", row.delta}, {"delta_rate", row.delta_rate},
                      {"light_time", opt(row.light_time)}, {"phase_angle", opt(row.phase_angle)},
                      {"elongation", opt(row.elongation)}, {"r", opt(row.heliocentric_distance)},
                      {"mag", opt(row.magnitude)}});
    }
    return print(json{{"ok", rows}});
  }
  if (a[0] == "vectors" && rest.size() == 2) {
    auto r = query_horizons_vectors(rest[0], std::stod(rest[1]), cache, s);
    if (!r.ok()) return fail(r.error());
    // The result is an array of two, the position first and the velocity second.
    return print(json{{"ok", {r.value().position, r.value().velocity}}});
  }
  if (a[0] == "radar") {
    auto r = query_sb_radar(rest, cache, s);
    if (!r.ok()) return fail(r.error());
    return print(json{{"ok", r.value()}});
  }
  if (a[0] == "mpc") {
    auto r = query_mpc_observations(rest, cache, s);
    if (!r.ok()) return fail(r.error());
    return print(json{{"ok", r.value()}});
  }
  // Also reached by a known query with the wrong number of arguments, such as "vectors" with
  // anything but two.
  std::fprintf(stderr, "unknown query %s\n", a[0].c_str());
  return 2;
}
