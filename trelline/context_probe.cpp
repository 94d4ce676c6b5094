// Writes the tests' fixture data directory and answers body-state queries from
// a context loaded from it, so that the Python tests can compare the loaded
// store with an independent reader of the same files. Usage:
//   trelline_context_probe fixture <dir>        writes the directory
//   trelline_context_probe query <dir> <tier>   then reads commands from stdin:
//     state <target> <center> <frame> <mjd_tdb>  x y z vx vy vz (au, au/day)
//     accel <tier> <frame> <origin tag> <relativity 0|1> x y z vx vy vz <mjd_tdb>
//                                                ax ay az (au/day^2) of an object
//                                                relative to the origin
//     flyby <method 0 GR15|1 DOP853> <epsilon> <switching 0|1> <t0> <days> x y z vx vy vz
//                                                the Basic-tier ICRF run from the
//                                                barycentric state at t0, one driver
//                                                call per day over the signed span:
//                                                per call a line "t origin_tag x y z vx vy vz"
//                                                relative to the origin then in force
// Numbers are printed with %.17g; a failure prints "ERR <message>".
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/body_states.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/integrators/run_setup.hpp"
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
    if (cmd == "flyby") {
      int method = 0, switching = 0;
      double epsilon = 0, t0 = 0, days = 0;
      Vec3<double> r{}, v{};
      in >> method >> epsilon >> switching >> t0 >> days >> r[0] >> r[1] >> r[2] >> v[0] >> v[1] >> v[2];
      try {
        auto built = BuiltSystem::from_context(ctx.value(), ForceModelTier::Basic, Frame::ICRF);
        if (!built.ok()) {
          std::printf("ERR %s\n", built.error().message().c_str());
          continue;
        }
        auto pc = PropagationContext::from_system(built.value().system_share());
        IntegratorConfig config;
        config.integrator = static_cast<IntegratorMethod>(method);
        config.epsilon = epsilon;
        IntegrationRun<double> run = config.for_orbit<double>({r[0], r[1], r[2]}, {v[0], v[1], v[2]});
        RunSetupConfig setup;
        setup.origin_switching = switching != 0;
        run.setup(pc, setup);
        auto start = evaluate_force_model<double>(Epoch::from_mjd_tdb(t0), r, v, pc);
        if (!start.ok()) {
          std::printf("ERR %s\n", start.error().c_str());
          continue;
        }
        IntegrationState<double> s = start.value();
        const int n = static_cast<int>(std::fabs(days));
        const double d = days < 0 ? -1.0 : 1.0;
        for (int k = 1; k <= n; ++k) {
          auto out = integrate_adaptive(run, s, pc, DriverOptions{}, t0 + d * k);
          if (!out.ok()) {
            std::printf("ERR %s\n", out.error().to_string().c_str());
            break;
          }
          s = out->state;
          std::printf("%.17g %d %.17g %.17g %.17g %.17g %.17g %.17g\n", s.t, static_cast<int>(pc.origin().tag()),
                      s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]);
        }
      } catch (const std::exception& e) {
        std::printf("ERR %s\n", e.what());
      }
      std::fflush(stdout);
      continue;
    }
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
