// Propagates a particle started on a body's barycentric state (the body
// excluded from the force model, so that the particle follows it) and
// answers optical observables of the observer handle, so that the Python
// tests can compare them with an independent light-time solution on the
// same kernel. Arguments: SPK, GM kernel, NAIF id of the body, start MJD
// TDB, span (days). Each line of standard input is "t_obs tau" (MJD TDB,
// days); the observer is the geocentre at t_obs. Each answer is
// "ra dec" (radians, %.17g), or "ERR <message>".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "trelline/body_states.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/run_context.hpp"
#include "trelline/propagation/trajectory.hpp"

using namespace trelline;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SPK GM BODY T0 SPAN\n", argv[0]);
    return 2;
  }
  auto context = Context::minimal(argv[1], argv[2]);
  if (!context.ok()) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    return 1;
  }
  auto built = BuiltSystem::from_context(context.value(), ForceModelTier::Basic, Frame::ICRF);
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const auto system = built->system_share();
  const std::int32_t body = std::atoi(argv[3]);
  const double t0 = std::strtod(argv[4], nullptr);
  const double span = std::strtod(argv[5], nullptr);

  const BodyState b = body_state(*system->spk, body, 0, 0, t0);
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(t0);
  c.origin = Origin::ssb();
  c.frame = Frame::ICRF;
  for (int k = 0; k < 6; ++k) c.elements[k] = b[k];
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = 1e-12;
  c.covariance = p;
  PropagationConfig config;
  config.integration.dense_output = true;
  config.check_ephemeris_overlap = true;
  config.ephemeris_overlap_policy = EphemerisOverlapPolicy::ExcludeAndIntegrate;
  PropagationContext ctx = context_for_propagation(system, config.excluded_perturbers);
  auto run = propagate_orbit("P", std::nullopt, c, {t0 + span}, ctx, *system->gm, config);
  if (!run.ok() || !run->trajectory || !run->trajectory->observable) {
    std::fprintf(stderr, "propagation failed: %s\n", run.ok() ? "no observer handle" : run.error().message().c_str());
    return 1;
  }
  const ObservableTrajectory& h = *run->trajectory->observable;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    if (line.rfind("state ", 0) == 0) {
      std::string word;
      double t;
      in >> word >> t;
      const auto at = run->trajectory->plain.interpolate(t);
      if (!at) {
        std::printf("ERR not covered\n");
      } else {
        std::printf("%.17g %.17g %.17g %d\n", at->position[0], at->position[1], at->position[2],
                    at->central_body ? at->central_body->naif_id() : 0);
      }
      std::fflush(stdout);
      continue;
    }
    double t_obs, tau;
    in >> t_obs >> tau;
    const BodyState e = body_state(*system->spk, 399, 0, 0, t_obs);
    Observer o;
    o.code = {'5', '0', '0'};
    o.coordinates.t = Epoch::from_mjd_tdb(t_obs);
    o.coordinates.x = e[0], o.coordinates.y = e[1], o.coordinates.z = e[2];
    o.coordinates.vx = e[3], o.coordinates.vy = e[4], o.coordinates.vz = e[5];
    const auto r = h.observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), *system->spk,
                                {ObservationGeometry::Optical{tau, o}});
    if (!r) {
      std::printf("ERR not covered\n");
    } else {
      std::printf("%.17g %.17g\n", r->values[0], r->values[1]);
    }
    std::fflush(stdout);
  }
  return 0;
}
