// Writes the data directory the Python examples open with refresh off: the
// real kernels the source tree carries wherever it has one, a small
// synthetic stand-in wherever it has none, and a README.txt that says which
// file is which. The examples run on it offline; `_download_data` fetches the
// real directory.
//
// Usage: tarsel_write_example_data_dir DIR
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"
#include "trelline/development_ephemeris/daf.hpp"

namespace {

namespace ts = tarsel::testing;

// The sixteen asteroid perturbers held still 1e5 au from the Sun over the
// planetary kernel's years: a Standard-tier system can be built, and they
// pull on nothing measurable (Ceres' acceleration there is 3e-27 km/s^2), so
// every call runs in effect without them, whether or not it can be told to
// leave them out.
ts::Bytes parked_asteroids_spk() {
  constexpr double start = 36900.0, end = 73000.0;  // MJD TDB, 1959-11-28 to 2058-09-29
  constexpr double distance_km = 1e5 * 149597870.7;
  ts::DafWriter spk(ts::spk_options());
  for (const ts::FixtureAsteroid& a : ts::kFixtureAsteroids) {
    ts::ChebyshevLayout layout;
    layout.init = trelline::seconds_past_j2000(start);
    layout.intlen = trelline::seconds_past_j2000(end) - layout.init;
    layout.records = 1;
    layout.ncoef = 1;
    const double phase = a.phase_rad;
    const auto parked = [phase](double) {
      return std::array<double, 3>{distance_km * std::cos(phase), distance_km * std::sin(phase), 0.0};
    };
    spk.add(ts::DafArray{layout.init, layout.init + layout.intlen, ts::spk_ints(a.naif_id, 10, 2),
                         ts::chebyshev_type2_array(layout, parked), "parked perturber"});
  }
  return spk.bytes();
}

// What each file is and where it comes from (tests/data/README.md gives the
// repositories, commits and licences of the real ones).
constexpr const char kAbout[] = R"(Example data directory, written by the build for the Python examples
(examples/python/). They open it with refresh=False: nothing is fetched.
`_download_data` fetches a real data directory; the stand-ins below are
what that one holds instead.

Real files (from tests/data of the source tree; provenance in
tests/data/README.md):
  de440.bsp         JPL DE405, 1959-12-10 to 2060-01-30 (converted from
                    Debian's casacore-data-jpl-de405), with Mercury and Venus
                    added at zero offset from their barycentres over the same
                    span, which is what DE405 itself holds for them. Nothing
                    can be computed outside these dates. A real directory:
                    JPL DE440.
  gm_de440.tpc      NAIF's gm_de440.tpc, as in a real directory.
  earth_620120_260806.bpc
                    The measured Earth orientation 1962-01-01 to 2022-11-29,
                    computed from IERS EOP 14 C04 (python3-astropy's copy)
                    with Debian's python3-erfa (IAU 2006/2000A): within
                    centimetres of the C04 Earth, whose own errors are a few
                    millimetres since 1990 and up to about a metre in the
                    1960s; its axes are ITRF2014's, within 0.2 m of ITRF93.
                    A real directory: NAIF's historical Earth kernel.
  earth_latest_high_prec.bpc
                    The same C04 segments, then the same model continued to
                    2060-01-31 with the Earth orientation parameters held at
                    their C04 values of 2022-11-29 (precession, nutation and
                    the Earth's rotation computed in full). After 2022-11-29
                    an observatory is within about 50 m of its true place
                    through 2026 (UT1 held drifts by about 0.1 s); later the
                    drift grows by a few tenths of a second a year, about
                    100 m a year at the equator. A real directory: NAIF's
                    high-precision Earth kernel, measured to within weeks of
                    today.
  moon_pa_de440_200625.bpc
                    NAIF's Moon orientation kernel of DE421 (1900-2050). A
                    real directory: its DE440 successor.
  obscodes_extended.json
                    The Minor Planet Center's extended observatory codes.

Stand-ins (no real file in the source tree):
  earth_2026_260806_2126_predict.bpc
                    The held continuation above (2022-11-29 to 2060-01-31),
                    then a synthetic Earth (the J2000 pole and a uniform
                    rotation) to 2125 that only fills the slot: the planetary
                    kernel ends before it, so no position is ever computed
                    on it. A real directory: NAIF's long-term predicted Earth
                    orientation.
  sb441-n16.bsp     The sixteen asteroid perturbers held still 1e5 au from
                    the Sun, 1959-11-28 to 2058-09-29, where they pull on
                    nothing measurable: the Standard force model runs, in
                    effect, without asteroid perturbers. A real directory:
                    JPL's SB441-N16, their real orbits.
  bias.dat          A placeholder, not a debiasing table. Debiasing is on by
                    default and reads bias.dat from this directory, so a
                    determination (a session's refit too) with the default
                    settings fails with
                    "failed to load debiasing table from .../bias.dat";
                    turn debiasing off (Python: {"debiasing": {"enabled":
                    False}}, C: debiasing.enabled = 0) as the examples do. A
                    real directory: the star-catalogue debiasing table.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    ts::write_measured_data_dir(dir);
    const ts::Bytes asteroids = parked_asteroids_spk();
    std::ofstream sb(dir / "sb441-n16.bsp", std::ios::binary | std::ios::trunc);
    sb.write(reinterpret_cast<const char*>(asteroids.data()), static_cast<std::streamsize>(asteroids.size()));
    sb.close();
    std::ofstream bias(dir / "bias.dat", std::ios::trunc);
    bias << "placeholder debiasing table: the examples run with debiasing off\n";
    std::ofstream about(dir / "README.txt", std::ios::trunc);
    about << kAbout;
    bias.close();
    about.close();
    if (!sb || !bias || !about) throw std::runtime_error("cannot write into " + dir.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot write the example data directory: %s\n", e.what());
    return 1;
  }
  return 0;
}
