#include "testsupport/data_dir_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/development_ephemeris/daf.hpp"

namespace tarsel::testing {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kObliquity = 0.40909280422232897;  // 84381.448 arcseconds in radians

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void copy_kernel(const std::string& name, const std::filesystem::path& to) {
  std::filesystem::copy_file(kernel_path(name), to, std::filesystem::copy_options::overwrite_existing);
}

// Every array of a real kernel, word for word, with its summary's integers
// (addresses dropped: the writer assigns new ones); the array's first and
// last word addresses are the summary's integers `address` and `address` + 1.
template <typename Ints>
void copy_arrays(const std::string& kernel, std::size_t address, DafWriter& into, const char* name, Ints ints,
                 double* end = nullptr) {
  auto daf = trelline::DafFile::open_path(kernel_path(kernel));
  if (!daf.ok()) throw std::runtime_error(daf.error().to_string());
  auto summaries = daf->all_summaries();
  if (!summaries.ok()) throw std::runtime_error(summaries.error().to_string());
  for (const trelline::SegmentSummary& s : *summaries) {
    auto words = daf->read_array(s.ints[address], s.ints[address + 1]);
    if (!words.ok()) throw std::runtime_error(words.error().to_string());
    into.add(DafArray{s.start, s.end, ints(s), std::move(words).value(), name});
    if (end != nullptr) *end = std::max(*end, s.end);
  }
}

// DE405's arrays copied word for word, then the two zero-offset planets
// over all of DE405's span.
void write_planets(const std::filesystem::path& out) {
  DafWriter spk(spk_options());
  copy_arrays("de405_casacore_1959_2060.bsp", 4, spk, "DE405",
              [](const trelline::SegmentSummary& s) { return spk_ints(s.ints[0], s.ints[1], s.ints[3], s.ints[2]); });
  ChebyshevLayout layout;
  layout.init = trelline::seconds_past_j2000(kInnerPlanetsStart);
  layout.intlen = trelline::seconds_past_j2000(kInnerPlanetsEnd) - layout.init;
  layout.ncoef = 1;
  const auto zero = [](double) { return std::array<double, 3>{0.0, 0.0, 0.0}; };
  for (std::int32_t planet : {199, 299})
    spk.add(DafArray{layout.init, layout.init + layout.intlen, spk_ints(planet, planet / 100, 2),
                     chebyshev_type2_array(layout, zero), "planet at its barycentre"});
  write_bytes(out, spk.bytes());
}

// The synthetic orientation over [start, end] (TDB seconds past J2000) as
// one segment of eight records; the angles are linear, so two coefficients
// hold them exactly.
void add_synthetic_earth(DafWriter& pck, double start, double end) {
  ChebyshevLayout layout;
  layout.init = start;
  layout.records = 8;
  layout.intlen = (end - start) / static_cast<double>(layout.records);
  layout.ncoef = 2;
  pck.add(DafArray{start, start + layout.intlen * static_cast<double>(layout.records), pck_ints(3000, 17, 2),
                   chebyshev_type2_array(layout, fixture_earth_angles), "synthetic Earth orientation"});
}

// The real Earth orientation of the source tree's two kernels, word for
// word: the C04 segments (1962 to 2022-11-29), then the continuation with
// the Earth orientation parameters held (to 2060-01-31).
void write_measured_high_prec(const std::filesystem::path& out) {
  DafWriter pck(pck_options());
  const auto ints = [](const trelline::SegmentSummary& s) { return pck_ints(s.ints[0], s.ints[1], s.ints[2]); };
  copy_arrays(kMeasuredEarthKernel, 3, pck, "IERS C04", ints);
  copy_arrays(kHeldEarthKernel, 3, pck, "IERS C04 held", ints);
  write_bytes(out, pck.bytes());
}

// The continuation's segments, then the synthetic orientation from their
// end to the predict slot's required end: no planetary kernel of the tree
// reaches past 2060, so the synthetic tail is never used for a position.
void write_measured_predict(const std::filesystem::path& out) {
  DafWriter pck(pck_options());
  double end = -INFINITY;
  copy_arrays(
      kHeldEarthKernel, 3, pck, "IERS C04 held",
      [](const trelline::SegmentSummary& s) { return pck_ints(s.ints[0], s.ints[1], s.ints[2]); }, &end);
  add_synthetic_earth(pck, end, trelline::seconds_past_j2000(kFixturePredictEnd));
  write_bytes(out, pck.bytes());
}

}  // namespace

std::array<double, 3> fixture_earth_angles(double tdb_seconds) {
  // A rotation about the J2000 pole in the kernel's [W]_3 [DELTA]_1 [PHI]_3
  // convention relative to the ecliptic frame: PHI = pi and DELTA = the
  // obliquity undo the ecliptic's tilt (the pole lands on the equator's
  // pole, the node on the equinox), and W = ERA - pi takes the pi of PHI back
  // so the prime meridian sits at the Earth rotation angle from the equinox.
  // ERA runs at 1.00273781191135448 turns per day from its J2000 value;
  // every angle is linear in time, so a two-coefficient fit is exact.
  const double days = tdb_seconds / 86400.0;
  const double era = kTwoPi * (0.7790572732640 + 1.00273781191135448 * days);
  return {kPi, kObliquity, era - kPi};
}

std::array<double, 3> fixture_asteroid_position(const FixtureAsteroid& a, double tdb_seconds) {
  const double angle = a.phase_rad + kTwoPi * tdb_seconds / (a.period_days * 86400.0);
  return {a.radius_km * std::cos(angle), a.radius_km * std::sin(angle), 0.0};
}

void write_earth_orientation_kernel(const std::filesystem::path& path, double start_mjd, double end_mjd) {
  DafWriter writer(pck_options());
  add_synthetic_earth(writer, trelline::seconds_past_j2000(start_mjd), trelline::seconds_past_j2000(end_mjd));
  write_bytes(path, writer.bytes());
}

void write_fixture_data_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  copy_kernel("de405s_littleendian.bsp", dir / "de440.bsp");
  copy_kernel("gm_de440.tpc", dir / "gm_de440.tpc");
  copy_kernel("moon_pa_de421_1900-2050.bpc", dir / "moon_pa_de440_200625.bpc");
  std::filesystem::copy_file(source_root() + "/tests/data/obscodes/obscodes_extended.json",
                             dir / "obscodes_extended.json", std::filesystem::copy_options::overwrite_existing);

  write_earth_orientation_kernel(dir / "earth_620120_260806.bpc", kFixtureHistoricalStart, kFixtureHistoricalEnd);
  write_earth_orientation_kernel(dir / "earth_latest_high_prec.bpc", kFixtureHighPrecStart, kFixtureHighPrecEnd);
  write_earth_orientation_kernel(dir / "earth_2026_260806_2126_predict.bpc", kFixturePredictStart,
                                 kFixturePredictEnd);

  write_asteroid_perturbers_kernel(dir / "sb441-n16.bsp");

  std::ofstream bias(dir / "bias.dat");
  bias << "synthetic debiasing table for the loader tests\n";
}

void write_real_data_dir(const std::filesystem::path& dir) {
  write_fixture_data_dir(dir);
  copy_kernel(kMeasuredEarthKernel, dir / "earth_620120_260806.bpc");
  write_measured_high_prec(dir / "earth_latest_high_prec.bpc");
  write_measured_predict(dir / "earth_2026_260806_2126_predict.bpc");
  write_planets(dir / "de440.bsp");
}

void write_measured_data_dir(const std::filesystem::path& dir) {
  write_real_data_dir(dir);
  write_bytes(dir / "sb441-n16.bsp", massless_asteroids_spk());
}

Bytes massless_asteroids_spk() {
  constexpr double start = 37000.0, end = 66000.0;  // MJD TDB, 1959-2039
  DafWriter spk(spk_options());
  for (const FixtureAsteroid& a : kFixtureAsteroids) {
    ChebyshevLayout layout;
    layout.init = trelline::seconds_past_j2000(start);
    layout.intlen = 32.0 * 86400.0;
    layout.records = static_cast<std::size_t>(std::ceil((end - start) / 32.0));
    layout.ncoef = 12;
    spk.add(DafArray{layout.init, layout.init + layout.intlen * static_cast<double>(layout.records),
                     spk_ints(a.naif_id, 10, 2),
                     chebyshev_type2_array(layout, [a](double t) { return fixture_asteroid_position(a, t); }),
                     "massless perturber"});
  }
  return spk.bytes();
}

void write_asteroid_perturbers_kernel(const std::filesystem::path& path, std::optional<int> without) {
  DafWriter sb(spk_options());
  for (const FixtureAsteroid& a : kFixtureAsteroids) {
    if (a.naif_id == without) continue;
    ChebyshevLayout layout;
    layout.init = trelline::seconds_past_j2000(kFixtureSbStart);
    layout.intlen = 16.0 * 86400.0;
    layout.records = static_cast<std::size_t>(std::ceil((kFixtureSbEnd - kFixtureSbStart) / 16.0));
    layout.ncoef = 12;
    const FixtureAsteroid copy = a;
    sb.add(DafArray{layout.init, layout.init + layout.intlen * static_cast<double>(layout.records),
                    spk_ints(a.naif_id, 10, 2),
                    chebyshev_type2_array(layout, [copy](double t) { return fixture_asteroid_position(copy, t); }),
                    "synthetic perturber"});
  }
  write_bytes(path, sb.bytes());
}

const trelline::Context& fixture_context() {
  static ScratchDir dir("fixturecontext");
  static const trelline::Context ctx = [] {
    write_fixture_data_dir(dir.path());
    auto c = trelline::Context::from_data_dir(dir.path().string(), false, 2);
    if (!c.ok()) throw std::runtime_error(c.error().message());
    return std::move(c).value();
  }();
  return ctx;
}

void write_full_tier_gravity_files(const std::filesystem::path& dir) {
  std::filesystem::copy_file(source_root() + "/tests/data/gravity/EGM2008_20.gfc", dir / "EGM2008.gfc",
                             std::filesystem::copy_options::overwrite_existing);
  struct Sha {
    const char* name;
    const char* header;  // R km, GM km^3/s^2, sigma, degree, order, normalised, lon, lat
    double c20, c22, s22;
  };
  const Sha tables[] = {
      {"jgmro_120f_sha.tab", "3.3960000000000000E+03, 4.2828372854187757E+04, 0.0, 4, 4, 1, 0.0, 0.0",
       -8.7450547081842009E-04, -8.4589189645422528E-05, 4.8929829358520035E-05},
      {"shgj180u.a01", "6.0510000000000000E+03, 3.2485859200000000E+05, 0.0, 4, 4, 1, 0.0, 0.0", -1.96e-06,
       3.5e-07, -1.4e-07},
      {"jggrx_0900d_sha.tab", "1.7380000000000000E+03, 4.9028001224452998E+03, 0.0, 4, 4, 1, 0.0, 0.0",
       -9.0881e-05, 3.4673e-05, 1.5e-09},
      {"ggmes_100v08_sha.tab", "2.4400000000000000E+03, 2.2031815411154100E+04, 0.0, 4, 4, 1, 0.0, 0.0",
       -2.2e-05, 1.2e-05, 0.0},
  };
  for (const Sha& t : tables) {
    std::ofstream out(dir / t.name, std::ios::trunc);
    out.precision(17);
    out << t.header << "\n";
    out << "2, 0, " << t.c20 << ", 0.0, 0.0, 0.0\n";
    out << "2, 2, " << t.c22 << ", " << t.s22 << ", 0.0, 0.0\n";
    if (!out) throw std::runtime_error(std::string("cannot write ") + t.name);
  }
}

}  // namespace tarsel::testing
