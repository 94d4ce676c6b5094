// Writes the data directory the Python examples open with refresh off: the
// real kernels the source tree carries wherever it has one, a small
// synthetic stand-in wherever it has none, and a README.txt that says which
// file is which. The examples run on it offline; `_download_data` fetches the
// real directory.
//
// Usage: tarsel_write_example_data_dir DIR
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testsupport/data_dir_fixture.hpp"

namespace {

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
                    added at zero offset from their barycentres, which is what
                    DE405 itself holds for them. A real directory: JPL DE440.
  gm_de440.tpc      NAIF's gm_de440.tpc, as in a real directory.
  earth_620120_260806.bpc
                    The measured Earth orientation 1962-01-01 to 2022-11-29,
                    computed from IERS EOP 14 C04 (python3-astropy's copy)
                    with Debian's python3-erfa. A real directory: NAIF's
                    historical Earth kernel.
  earth_latest_high_prec.bpc
                    The same C04 segments, then a synthetic uniform Earth
                    rotation (pole at the J2000 obliquity) to 2024-02. A real
                    directory: NAIF's high-precision Earth kernel, measured to
                    within weeks of today.
  moon_pa_de440_200625.bpc
                    NAIF's Moon orientation kernel of DE421 (1900-2050). A
                    real directory: its DE440 successor.
  obscodes_extended.json
                    The Minor Planet Center's extended observatory codes.

Stand-ins (no real file in the source tree):
  earth_2026_260806_2126_predict.bpc
                    The synthetic uniform Earth rotation, 2023-2125. A real
                    directory: NAIF's long-term predicted Earth orientation.
                    Observer positions after 2022-11 are therefore
                    approximate (tens of metres to kilometres).
  sb441-n16.bsp     The sixteen asteroid perturbers on circular orbits in the
                    ecliptic, 1959-2039. The examples leave them out of the
                    force model; where a call takes no such setting (the
                    B-plane), they pull with their real masses from the wrong
                    places. A real directory: JPL's SB441-N16.
  bias.dat          A placeholder; the examples run with debiasing off. A real
                    directory: the star-catalogue debiasing table.
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    tarsel::testing::write_measured_data_dir(dir);
    std::ofstream bias(dir / "bias.dat", std::ios::trunc);
    bias << "placeholder debiasing table: the examples run with debiasing off\n";
    std::ofstream about(dir / "README.txt", std::ios::trunc);
    about << kAbout;
    bias.close();
    about.close();
    if (!bias || !about) throw std::runtime_error("cannot write into " + dir.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot write the example data directory: %s\n", e.what());
    return 1;
  }
  return 0;
}
