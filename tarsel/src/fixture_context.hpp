// The engine context of the wrapper's engine-backed tests: the fixture data
// directory at the Standard tier, strictly offline, loaded once per program.
#pragma once

#include "tarsel.h"
#include "testsupport/data_dir_fixture.hpp"
#include "testsupport/kernel_writer.hpp"

namespace tarsel::testing {

inline TarselContext* wrapper_fixture_context() {
  static const ScratchDir dir("tarsel_wrapper_fixture");
  static TarselContext* context = [] {
    write_fixture_data_dir(dir.path());
    const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_STANDARD};
    return tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  }();
  return context;
}

}  // namespace tarsel::testing
