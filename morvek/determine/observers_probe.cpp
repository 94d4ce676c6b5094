// Prints the ICRF_KM observer at each TDB epoch given, for the Python tests:
//   morvek_observers_probe KERNEL.bsp X_KM Y_KM Z_KM MJD_TDB...
// one line per epoch: "mjd x y z vx vy vz" (au, au/day), or "mjd error TEXT".
// The epochs are TDB so that the reference needs no time-scale conversion.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morvek/determine/observers.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s KERNEL.bsp X_KM Y_KM Z_KM MJD_TDB...\n", argv[0]);
    return 2;
  }
  trelline::EphemerisData data = trelline::EphemerisData::empty();
  if (const auto loaded = data.load_spk(argv[1]); !loaded.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], loaded.error().to_string().c_str());
    return 1;
  }
  const std::array<double, 3> km{std::strtod(argv[2], nullptr), std::strtod(argv[3], nullptr),
                                 std::strtod(argv[4], nullptr)};
  for (int i = 5; i < argc; ++i) {
    const double mjd = std::strtod(argv[i], nullptr);
    morvek::OpticalPayload p;
    p.station = "C57";
    p.site = km;
    p.sys = "ICRF_KM";
    morvek::FitObservation o;
    o.kind = p;
    o.epoch = trelline::Epoch::from_mjd_tdb(mjd);
    const auto r = morvek::construct_observers(std::span(&o, 1), data);
    if (!r.ok()) {
      std::printf("%.17g error %s\n", mjd, r.error().to_string().c_str());
    } else if (r->observers.empty()) {
      std::printf("%.17g error %s\n", mjd, r->set_aside[0].second.message.c_str());
    } else {
      const auto pos = r->observers[0].position();
      const auto vel = r->observers[0].velocity();
      std::printf("%.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", mjd, pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]);
    }
  }
  return 0;
}
