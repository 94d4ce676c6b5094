// A context over the fixture data directory, made once per test program:
// DE405 1997-2010, the DE440 GMs, synthetic Earth orientation and asteroid
// perturbers, and the real observatory codes (Basic tier).
#pragma once

#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"

namespace tarsel::testing {

inline TarselContext* data_dir_context() {
  static const ScratchDir dir("capi_fixture");
  static TarselContext* context = [] {
    write_fixture_data_dir(dir.path());
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_BASIC};
    return tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  }();
  return context;
}

}  // namespace tarsel::testing
