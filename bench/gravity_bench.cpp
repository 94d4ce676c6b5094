// Costs of one harmonic_acceleration call for an Earth-like body: the
// built-in J2-J4 zonal field (degree 4, pole-only rotation) and the EGM2008
// excerpt to degree 10 (Oriented, IAU Earth rotation served from the
// rotation cache after the first call), each for double and Jet1<6>
// positions. Point mass and one companion (the Moon) included, as the
// equations of motion call it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "trelline/dynamics/forces/gravity/icgem.hpp"
#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "testsupport/source_root.hpp"

namespace {

using namespace trelline;

GravityFieldPtr egm2008() {
  static const GravityFieldPtr f = [] {
    const std::string path = std::string(tarsel::testing::configured_source_root()) + "/tests/data/gravity/EGM2008_20.gfc";
    auto r = IcgemFile::read(path);
    if (!r.ok()) {
      std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), r.error().to_string().c_str());
      std::exit(1);
    }
    return std::make_shared<const GravityField>(std::move(r).value());
  }();
  return f;
}

struct Setup {
  BodyPositionTable bodies{};
  std::array<double, 3> origin{0.0, 0.0, 0.0};
  std::array<double, 3> r{};
  CompanionView moon{4, 1.0931894624024351e-11};
  Setup() {
    bodies[3] = {-0.17, 0.97, 0.0001};
    bodies[4] = {-0.1725, 0.9702, 0.0003};
    r = {-0.17 + 4.1e-5, 0.97 - 2.2e-5, 0.0001 + 3.3e-5};  // ~1.3 Earth radii
  }
};

template <class T>
std::array<T, 3> position(const std::array<double, 3>& r) {
  if constexpr (std::is_same_v<T, double>) {
    return r;
  } else {
    return {T::variable(r[0], 0), T::variable(r[1], 1), T::variable(r[2], 2)};
  }
}

template <class T>
void run(benchmark::State& state, const BodyHarmonics& h) {
  const Setup s;
  const HarmonicBodyView view{3, 8.887692445125634e-10, &h, &s.moon, 1};
  const std::array<T, 3> r = position<T>(s.r);
  RotationCache cache;
  double t = 60000.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    auto a = harmonic_acceleration<T>(view, s.bodies, r, s.origin, cache, t);
    benchmark::DoNotOptimize(a);
  }
}

void BM_Degree4_Double(benchmark::State& state) {
  run<double>(state, pole_only_harmonics(builtin_earth_zonal_field(), 4, 0, PoleOnlyModel{{0.0, 0.3978, 0.9175}}));
}
BENCHMARK(BM_Degree4_Double);

void BM_Degree4_Jet1_6(benchmark::State& state) {
  run<quennic::Jet1<6>>(state,
                        pole_only_harmonics(builtin_earth_zonal_field(), 4, 0, PoleOnlyModel{{0.0, 0.3978, 0.9175}}));
}
BENCHMARK(BM_Degree4_Jet1_6);

void BM_Degree10_Double(benchmark::State& state) {
  run<double>(state, oriented_harmonics(egm2008(), 10, 10, OrientedModel{Frame::ICRF, Origin::earth(), nullptr}));
}
BENCHMARK(BM_Degree10_Double);

void BM_Degree10_Jet1_6(benchmark::State& state) {
  run<quennic::Jet1<6>>(state,
                        oriented_harmonics(egm2008(), 10, 10, OrientedModel{Frame::ICRF, Origin::earth(), nullptr}));
}
BENCHMARK(BM_Degree10_Jet1_6);

}  // namespace
