// Answers observer queries read from standard input, one command per line
// and one output line per command, so that the Python tests can place the
// same sites with independent code. Arguments: an SPK, an Earth-orientation
// binary PCK and an observatory-codes file. Commands:
//   code <code> <UTC|TDB> <mjd>                  x y z vx vy vz (au, au/day) night
//   geodetic <code> <lon> <lat> <alt_m> <UTC|TDB> <mjd>
//                                                the same
//   site <UTC|TDB> <mjd> <px> <py> <pz>          P (km) and V (km/s) in the ICRF
//   night <UTC|TDB> <mjd> <lon>                  YYYYMMDD, or -1 when there is none
// Numbers are printed with %.17g; a missing night prints -1. A failure
// prints "ERR <message>".
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "trelline/ephemeris_data.hpp"
#include "trelline/observers/observer.hpp"

namespace {

using namespace trelline;

TimeScale scale_of(const std::string& s) { return s == "UTC" ? TimeScale::UTC : TimeScale::TDB; }

void print_observer(const Result<Observer, ObserverError>& r) {
  if (!r.ok()) {
    std::printf("ERR %s\n", r.error().to_string().c_str());
    return;
  }
  const CartesianCoordinates& c = r->coordinates;
  std::printf("%.17g %.17g %.17g %.17g %.17g %.17g %lld\n", c.x, c.y, c.z, c.vx, c.vy, c.vz,
              r->night ? static_cast<long long>(*r->night) : -1LL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SPK BPC OBSCODES\n", argv[0]);
    return 2;
  }
  EphemerisData data = EphemerisData::empty();
  if (auto r = data.load_spk(argv[1]); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  if (auto r = data.load_bpc(argv[2]); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  auto codes = ObservatoryRegistry::load(argv[3]);
  if (!codes.ok()) {
    std::fprintf(stderr, "%s\n", codes.error().to_string().c_str());
    return 1;
  }
  data.observatories = std::make_shared<const ObservatoryRegistry>(std::move(codes).value());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "code") {
      std::string code, scale;
      double mjd;
      in >> code >> scale >> mjd;
      print_observer(ObservatoryRegistry::observer_state(code, Epoch{mjd, scale_of(scale)}, data));
    } else if (cmd == "geodetic") {
      std::string code, scale;
      double lon, lat, alt, mjd;
      in >> code >> lon >> lat >> alt >> scale >> mjd;
      const std::array<char, 3> c = {code[0], code[1], code[2]};
      print_observer(
          Observer::from_geodetic(c, scale_of(scale), *data.spk, data.bpc.get(), lon, lat, alt, mjd));
    } else if (cmd == "site") {
      std::string scale;
      double mjd;
      std::array<double, 3> p;
      in >> scale >> mjd >> p[0] >> p[1] >> p[2];
      const auto r = site_state_icrf(data.bpc.get(), scale_of(scale), p, {0.0, 0.0, 0.0}, mjd);
      if (!r.ok()) {
        std::printf("ERR %s\n", r.error().to_string().c_str());
      } else {
        const auto& s = r.value();
        std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", s[0], s[1], s[2], s[3], s[4], s[5]);
      }
    } else if (cmd == "night") {
      std::string scale;
      double mjd, lon;
      in >> scale >> mjd >> lon;
      const auto n = observing_night(scale_of(scale), mjd, lon);
      std::printf("%lld\n", n ? static_cast<long long>(*n) : -1LL);
    } else {
      std::printf("ERR unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
