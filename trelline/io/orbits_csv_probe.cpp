// Writes and reads orbit CSV files for the Python tests, which check them
// with Python's own csv module and float().
//   orbits_csv_probe write <path> <seed> <count>
//       writes a generated Cartesian batch, then prints each orbit as below
//   orbits_csv_probe read <path>
//       reads the file and prints each orbit as below, or "error: ..." and
//       exits with 1
// One line per orbit: hex(orbit_id)|hex(object_id) or -|scale|frame|origin|
// then the bits of t, the six elements and the 21 covariance cells (- when
// absent), as 16 hex digits each, separated by '|'.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "testsupport/probe_text.hpp"
#include "trelline/io/orbits_csv.hpp"

using namespace trelline;
using namespace trelline::io;
using tarsel::testing::hex;
using tarsel::testing::put_bits;

namespace {

void print(const Orbits& o) {
  for (std::size_t i = 0; i < o.size(); ++i) {
    const Coordinates& c = o.coordinates(i);
    std::string line = hex(o.orbit_id(i)) + "|" + (o.object_id(i) ? hex(*o.object_id(i)) : "-") + "|" +
                       std::string(time_scale_wire_name(c.t.scale)) + "|" + std::string(frame_wire_name(c.frame)) +
                       "|" + origin_wire_name(c.origin);
    put_bits(line, c.t.mjd);
    for (double e : c.elements) put_bits(line, e);
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        if (c.covariance) {
          put_bits(line, (*c.covariance)[a][b]);
        } else {
          line += "|-";
        }
      }
    }
    std::puts(line.c_str());
  }
}

double any_double(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);  // subnormal or zero
    case 1: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000) + 9007199254740992.0;
    case 2: return (rng() % 2 ? -1.0 : 1.0) * 1e-5 * (1.0 + static_cast<double>(rng() % 1000) / 100.0);
    default: return std::bit_cast<double>(rng());  // NaN and infinities included
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "write") {
    std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
    const std::size_t n = std::strtoull(argv[4], nullptr, 10);
    const Origin origins[] = {Origin::sun(), Origin::asteroid_of_any_number(-1),
                              Origin::asteroid_of_any_number(2147483647), Origin::observatory("sun").value(),
                              Origin::observatory("C51").value(), Origin::moon()};
    const char* id_parts[] = {"a", ",", "\"", "\n", "\r\n", " ", "Ἀ", "x"};
    std::vector<std::string> ids;
    std::vector<Coordinates> coords;
    std::vector<std::optional<std::string>> objects;
    for (std::size_t i = 0; i < n; ++i) {
      std::string id;
      for (std::size_t k = rng() % 6; k > 0; --k) id += id_parts[rng() % 8];
      ids.push_back(id);
      objects.push_back(rng() % 2 ? std::optional<std::string>(id + "obj") : std::nullopt);
      Coordinates c;
      c.t = Epoch{any_double(rng), rng() % 2 ? TimeScale::TDB : TimeScale::UTC};
      c.frame = static_cast<Frame>(rng() % 4);
      c.origin = origins[rng() % 6];
      for (double& e : c.elements) e = any_double(rng);
      if (rng() % 2) {
        Matrix6 m{};
        for (std::size_t a = 0; a < 6; ++a) {
          for (std::size_t b = 0; b <= a; ++b) m[a][b] = m[b][a] = any_double(rng);
        }
        c.covariance = m;
      }
      coords.push_back(c);
    }
    Orbits o = Orbits::from_coordinates(ids, coords).value();
    for (std::size_t i = 0; i < n; ++i) o.set_object_id(i, objects[i]);
    if (auto w = write_orbits_csv(argv[2], o); !w.ok()) {
      std::printf("error: %s\n", w.error().debug_string().c_str());
      return 1;
    }
    print(o);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "read") {
    auto r = read_orbits_csv(argv[2]);
    if (!r.ok()) {
      std::printf("error: %s\n", r.error().debug_string().c_str());
      return 1;
    }
    print(r.value().orbits);
    return 0;
  }
  std::fputs("usage: orbits_csv_probe write <path> <seed> <count> | read <path>\n", stderr);
  return 2;
}
