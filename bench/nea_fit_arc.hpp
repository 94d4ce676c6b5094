// The fit benchmarks' arc: optical observations of the benchmark near-Earth
// asteroid, evenly spread over a span from a list of stations taken in turn,
// each located at its epoch on the fixture ephemeris. The observed angles are
// left at zero for the caller to fill.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "bench/nea_start.hpp"
#include "morvek/od/fit_problem.hpp"
#include "testsupport/data_dir_fixture.hpp"

namespace tarsel::bench {

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// n observations from t0 + 1 over span days (MJD TDB), weighted for an
// isotropic sigma (rad), starting from the benchmark orbit's barycentric
// ICRF state at t0 with a diagonal start covariance.
inline morvek::FitProblemInputs nea_fit_arc(std::span<const char* const> stations, std::size_t n, double t0,
                                            double span, double sigma) {
  const trelline::EphemerisData& data = tarsel::testing::fixture_context().ephemeris();
  morvek::FitProblemInputs in;
  in.orbit_id = "NEA";
  const auto s = nea_barycentric_state(t0);
  in.start.t = trelline::Epoch::from_mjd_tdb(t0);
  in.start.origin = trelline::Origin::ssb();
  in.start.frame = trelline::Frame::ICRF;
  in.start.x = s[0];
  in.start.y = s[1];
  in.start.z = s[2];
  in.start.vx = s[3];
  in.start.vy = s[4];
  in.start.vz = s[5];
  for (int i = 0; i < 6; ++i) in.start_covariance[i][i] = i < 3 ? 1e-10 : 1e-14;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = t0 + 1.0 + span * static_cast<double>(i) / static_cast<double>(n);
    trelline::ObserverSite site{trelline::ObserverSite::Code{stations[i % stations.size()]}};
    auto o = site.locate(trelline::TimeScale::TDB, data, t);
    if (!o.ok()) fail(o.error().to_string());
    in.observers.push_back(o.value());
  }
  in.observed_ra.assign(n, 0.0);
  in.observed_dec.assign(n, 0.0);
  const double w = 1.0 / (sigma * sigma);
  in.weights.assign(n, morvek::Matrix2{w, 0, 0, w});
  in.data = data;
  return in;
}

}  // namespace tarsel::bench
