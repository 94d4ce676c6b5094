// Writes the tests' fixture data directory and answers body-state queries from
// a context loaded from it, so that the Python tests can compare the loaded
// store with an independent reader of the same files. Usage:
//   trelline_context_probe fixture <dir>        writes the directory
//   trelline_context_probe query <dir> <tier>   then reads commands from stdin:
//     state <target> <center> <frame> <mjd_tdb>  x y z vx vy vz (au, au/day)
//     accel <tier> <frame> <origin tag> <relativity 0|1> x y z vx vy vz <mjd_tdb>
//                                                ax ay az (au/day^2) of an object
//                                                relative to the origin
// Numbers are printed with %.17g; a failure prints "ERR <message>".
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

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
    in >> cmd;
    if (cmd == "accel") {
      int tier = 0, frame = 0, origin = 0, relativity = 1;
      std::array<double, 3> r{}, v{};
      double mjd = 0;
      in >> tier >> frame >> origin >> relativity >> r[0] >> r[1] >> r[2] >> v[0] >> v[1] >> v[2] >> mjd;
      try {
        auto built = BuiltSystem::from_context(ctx.value(), static_cast<ForceModelTier>(tier), static_cast<Frame>(frame));
        if (!built.ok()) {
          std::printf("ERR %s\n", built.error().message().c_str());
          continue;
        }
        auto system = std::make_shared<DynamicalSystem>(built.value().system());
        system->relativistic = relativity != 0;
        auto pc = PropagationContext::from_system(system);
        pc.set_origin(Origin(static_cast<Origin::Tag>(origin)));
        auto a = pc.acceleration<double>(r, v, mjd);
        if (!a.ok()) {
          std::printf("ERR %s\n", a.error().c_str());
        } else {
          std::printf("%.17g %.17g %.17g\n", a.value()[0], a.value()[1], a.value()[2]);
        }
      } catch (const std::exception& e) {
        std::printf("ERR %s\n", e.what());
      }
      std::fflush(stdout);
      continue;
    }
    int target = 0, center = 0, frame = 0;
    double mjd = 0;
    in >> target >> center >> frame >> mjd;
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
