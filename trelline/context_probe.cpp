// Writes the tests' fixture data directory and answers body-state queries from
// a context loaded from it, so that the Python tests can compare the loaded
// store with an independent reader of the same files. Usage:
//   trelline_context_probe fixture <dir>        writes the directory
//   trelline_context_probe query <dir> <tier>   then reads commands from stdin:
//     state <target> <center> <frame> <mjd_tdb>  x y z vx vy vz (au, au/day)
// Numbers are printed with %.17g; a failure prints "ERR <message>".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_data.hpp"

int main(int argc, char** argv) {
  using namespace trelline;
  if (argc >= 3 && std::string(argv[1]) == "fixture") {
    tarsel::testing::write_fixture_data_dir(argv[2]);
    return 0;
  }
  if (argc < 4 || std::string(argv[1]) != "query") {
    std::fprintf(stderr, "usage: %s fixture <dir> | query <dir> <tier>\n", argv[0]);
    return 2;
  }
  auto ctx = Context::from_data_dir(std::string(argv[2]), false, static_cast<std::uint8_t>(std::stoi(argv[3])));
  if (!ctx.ok()) {
    std::printf("ERR %s\n", ctx.error().message().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    int target = 0, center = 0, frame = 0;
    double mjd = 0;
    in >> cmd >> target >> center >> frame >> mjd;
    try {
      const BodyState s = body_state(*ctx.value().ephemeris().spk, target, center, static_cast<std::uint8_t>(frame), mjd);
      std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", s[0], s[1], s[2], s[3], s[4], s[5]);
    } catch (const std::exception& e) {
      std::printf("ERR %s\n", e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
