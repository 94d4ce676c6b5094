// Writes and reads JSON orbit files for the Python tests, which check them
// with Python's own json module.
//   orbits_json_probe write <path> <seed> <count>
//       writes generated rows, then prints each row as below
//   orbits_json_probe read <path>
//       reads the file's rows and prints each as below, or "error: ..." and
//       exits with 1
// One line per row: hex(orbit_id)|hex(object_id) or -|representation|frame|
// origin, then the bits of epoch_mjd_tdb, the six elements, the 36
// covariance entries row by row (a single - when absent) and a1 ... ng_k, as
// 16 hex digits each, separated by '|'.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "testsupport/probe_text.hpp"
#include "trelline/io/orbits_json.hpp"

using namespace trelline;
using namespace trelline::io;
using tarsel::testing::hex;
using tarsel::testing::put_bits;

namespace {

void print(const std::vector<json::OrbitRow>& rows) {
  for (const json::OrbitRow& r : rows) {
    std::string line = hex(r.orbit_id) + "|" + (r.object_id ? hex(*r.object_id) : "-") + "|" + r.representation +
                       "|" + r.frame + "|" + std::to_string(r.origin);
    put_bits(line, r.epoch_mjd_tdb);
    for (double e : r.elements) put_bits(line, e);
    if (r.covariance) {
      for (const auto& row : *r.covariance) {
        for (double v : row) put_bits(line, v);
      }
    } else {
      line += "|-";
    }
    for (double v : {r.a1, r.a2, r.a3, r.ng_alpha, r.ng_r0, r.ng_m, r.ng_n, r.ng_k}) put_bits(line, v);
    std::puts(line.c_str());
  }
}

// Finite doubles of every kind: random bit patterns, subnormals, signed
// zeros, integers near 2^53.
double awkward(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: {
      const double v = std::bit_cast<double>(rng());
      return std::isfinite(v) ? v : -0.0;
    }
    case 1: return std::bit_cast<double>(rng() >> 12);
    case 2: return static_cast<double>((std::uint64_t{1} << 53) + rng() % 7 - 3);
    case 3: {
      const double edges[] = {0.0, -0.0, 1e-5, 9.999999999999999e-6, 1e16, 1e-4, 5e-324, 1.7976931348623157e308};
      return edges[rng() % 8];
    }
    default: return std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 93);
  }
}

std::string awkward_id(std::mt19937_64& rng) {
  const std::string parts[] = {"a", "\"", "\\", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f", "/",
                               "Ἀ", "é", " ", "\r", "\b", "\f", "😀"};
  std::string s;
  const std::size_t n = rng() % 7;
  for (std::size_t k = 0; k < n; ++k) s += parts[rng() % std::size(parts)];
  return s;
}

int write(const char* path, unsigned long seed, unsigned long count) {
  std::mt19937_64 rng(seed);
  std::vector<json::OrbitRow> rows(count);
  const char* representations[] = {"cartesian", "keplerian", "cometary", "spherical"};
  const std::int32_t origins[] = {0, 10, 301, 2000433, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()};
  for (json::OrbitRow& r : rows) {
    r.orbit_id = awkward_id(rng);
    if (rng() % 2) r.object_id = awkward_id(rng);
    r.epoch_mjd_tdb = awkward(rng);
    for (double& e : r.elements) e = awkward(rng);
    r.representation = representations[rng() % 4];
    r.frame = rng() % 2 ? "icrf" : "ecliptic_j2000";
    r.origin = origins[rng() % std::size(origins)];
    if (rng() % 2) {
      Matrix6 m{};
      for (auto& row : m) {
        for (double& v : row) v = awkward(rng);
      }
      r.covariance = m;
    }
    for (double* v : {&r.a1, &r.a2, &r.a3, &r.ng_alpha, &r.ng_r0, &r.ng_m, &r.ng_n, &r.ng_k}) *v = awkward(rng);
  }
  const auto w = json::write_orbit_rows(path, rows);
  if (!w.ok()) {
    std::printf("error: %s\n", w.error().message().c_str());
    return 1;
  }
  print(rows);
  return 0;
}

int read(const char* path) {
  const auto r = json::read_orbit_rows(path);
  if (!r.ok()) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  print(r.value());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 5) {
    return write(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
  }
  if (mode == "read" && argc == 3) return read(argv[2]);
  std::fputs("usage: orbits_json_probe write <path> <seed> <count> | read <path>\n", stderr);
  return 2;
}
