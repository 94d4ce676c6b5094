// The inputs of the benchmarks that run 2008 TC3 through the determination
// exports: the real-data context, the impactor's 883 observations read by the
// library's ADES reader, and its determination settings in the C record.
// The record points into this object, so it is neither copied nor moved.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>

#include "handles.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "od/impactor_settings_test.hpp"
#include "tarsel.h"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel::testing {

struct ImpactorInputs {
  ScratchDir dir;
  TarselContext* context = nullptr;
  TarselObservation* rows = nullptr;
  std::size_t n = 0;
  ImpactorSettings settings;
  TarselOdConfig& config = settings.config;

  explicit ImpactorInputs(const char* scratch_name) : dir(scratch_name) {
    context = new TarselContext(morvek::real_data::build_real_context(dir));
    std::ifstream file(source_root() + "/tests/data/astrometry/2008TC3.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TarselRadarObservation* radar = nullptr;
    std::size_t n_radar = 0;
    tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar);
  }
  ImpactorInputs(const ImpactorInputs&) = delete;
  ImpactorInputs& operator=(const ImpactorInputs&) = delete;
};

}  // namespace tarsel::testing
