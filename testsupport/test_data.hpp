// The real kernels the tests share, loaded once per test process from
// tests/data/kernels in the source tree.
#pragma once

#include <string>

#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/tpc.hpp"

namespace tarsel::testing {

// The source tree: TARSEL_SOURCE_ROOT from the environment (CTest sets it),
// else the source tree the build was configured from.
std::string source_root();
// tests/data/kernels/<name> in the source tree.
std::string kernel_path(const std::string& name);

// The DE405 excerpt (1997-2010, little-endian) and the DE440 GM table.
const trelline::SPKSet& de405();
const trelline::GmTable& de440_gm();

}  // namespace tarsel::testing
