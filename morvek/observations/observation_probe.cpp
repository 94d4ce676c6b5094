// Reads the observation file named by its argument and prints one
// tab-separated line per optical observation, in order, for the Python tests:
//   permID provID trkSub stn obsTime ra dec mag band astCat mode sys ctr pos1 pos2 pos3
// ra and dec are degrees written %.12f, the other numbers %.17g; an absent
// field is empty. A read error prints its message to standard error and
// exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "morvek/observations/reader.hpp"

namespace {

using morvek::Observation;

void put(std::string& out, std::optional<std::string_view> text) {
  out += '\t';
  if (text) out += *text;
}

void put(std::string& out, std::optional<double> x) {
  out += '\t';
  if (!x) return;
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.17g", *x);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvek_observation_probe FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto lists = morvek::read_observations(text);
  if (!lists.ok()) {
    std::fprintf(stderr, "%s\n", lists.error().message().c_str());
    return 1;
  }
  std::string out;
  for (const Observation& o : lists.value().optical) {
    std::string line(o.permID().value_or(""));
    put(line, o.provID());
    put(line, o.trkSub());
    put(line, std::optional<std::string_view>(o.stn()));
    put(line, std::optional<std::string_view>(o.obsTime()));
    char angles[64];
    const int n = std::snprintf(angles, sizeof angles, "\t%.12f\t%.12f", o.ra, o.dec);
    line.append(angles, static_cast<std::size_t>(n));
    put(line, o.mag());
    put(line, o.band());
    put(line, o.astCat());
    put(line, o.mode());
    put(line, o.sys());
    put(line, o.ctr());
    put(line, o.pos1());
    put(line, o.pos2());
    put(line, o.pos3());
    out += line;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
