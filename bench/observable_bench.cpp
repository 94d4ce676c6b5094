// One observation through the observer handle: the fit's cost per optical
// or radar observation and trial orbit (targets: optical 1 us at N = 6 and
// 3 us at N = 17, radar 2 us at N = 6). The handle holds synthetic
// barycentric step polynomials with full partials: the cost is the segment
// evaluation and the jet arithmetic, whatever the physics.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/propagation/trajectory.hpp"

namespace {

using namespace trelline;

constexpr double kT0 = 53000.0;

template <int N>
std::shared_ptr<const ObservableTrajectory> synthetic_handle() {
  using J = quennic::Jet1<N>;
  auto built = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  if (!built.ok()) std::abort();
  const PropagationContext context = PropagationContext::from_system(built->system_share());
  std::vector<DenseSegment<J>> segments;
  for (int s = 0; s < 10; ++s) {
    Gr15Segment<J> g;
    g.t_start = kT0 + s;
    g.step = 1.0;
    const auto jet = [](double v, int salt) {
      J j(v);
      for (int i = 0; i < N; ++i) j.c[1 + i] = 1e-3 * ((i * 7 + salt) % 11 - 5);
      return j;
    };
    for (int k = 0; k < 3; ++k) {
      g.start_position[k] = jet(k == 0 ? 1.1 : 0.3 * k, k);
      g.start_velocity[k] = jet(k == 1 ? 0.015 : 0.002 * k, 3 + k);
      g.start_acceleration[k] = jet(-1e-4 * (k + 1), 6 + k);
      for (int m = 0; m < 7; ++m) g.b[m][k] = jet(1e-7 * (m + 1), m + k);
    }
    segments.push_back(DenseSegment<J>(std::move(g)));
  }
  Matrix17 joint{};
  for (int i = 0; i < N; ++i) joint[i][i] = 1e-10;
  return make_observable_trajectory<N>(DenseTrajectory<J>::from_list(std::move(segments)), context, joint);
}

Observer geocentre(double t) {
  Observer o;
  o.code = {'5', '0', '0'};
  o.coordinates.t = Epoch::from_mjd_tdb(t);
  o.coordinates.x = -0.2, o.coordinates.y = 0.9, o.coordinates.z = 0.4;
  o.coordinates.vx = -0.016, o.coordinates.vy = -0.003, o.coordinates.vz = -0.001;
  return o;
}

template <int N>
void optical(benchmark::State& state) {
  const auto h = synthetic_handle<N>();
  const SPKSet& spk = *h->ephemeris()->spk;
  const ObservationGeometry g{ObservationGeometry::Optical{0.005, geocentre(kT0 + 4.3)}};
  for (auto _ : state) {
    auto r = h->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), spk, g);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_TEMPLATE(optical, 6);
#if QUENNIC_ALL_JET_TYPES
BENCHMARK_TEMPLATE(optical, 17);
#endif

void radar(benchmark::State& state) {
  const auto h = synthetic_handle<6>();
  const SPKSet& spk = *h->ephemeris()->spk;
  ObservationGeometry::Radar r;
  r.frequency = 8560e6;
  r.receive_epoch = kT0 + 4.3;
  r.down_light_time = 0.005;
  r.up_light_time = 0.005;
  r.transmit_epoch = kT0 + 4.29;
  r.transmitter_position = r.receiver_position = {-0.2, 0.9, 0.4};
  r.transmitter_velocity = r.receiver_velocity = {-0.016, -0.003, -0.001};
  r.transmitter_acceleration = {1e-4, -2e-4, 0};
  r.transmitter_jerk = {1e-6, 0, 0};
  r.sun_position = {0.005, -0.002, 0.0};
  const ObservationGeometry g{r};
  for (auto _ : state) {
    auto out = h->observable(Frame::ICRF, Frame::ICRF, Origin::ssb(), spk, g);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(radar);

}  // namespace
