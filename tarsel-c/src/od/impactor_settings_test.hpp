// The engine's 2008 TC3 determination settings written into the C record, for
// the tests and benchmarks that run the impactor through the exports: the
// nightly weighting layer ahead of the preset, the sixteen asteroid
// perturbers left out (the fixture's asteroid kernel is not a real one),
// output at MJD 54746.0 TDB and adaptive rejection. The record points into
// this object, so it is neither copied nor moved.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tarsel.h"
#include "trelline/integrators/system/dynamical_system.hpp"

namespace tarsel::testing {

struct ImpactorSettings {
  TarselWeightingLayer nightly{};
  std::vector<int32_t> excluded;
  TarselOdConfig config{};

  ImpactorSettings() {
    std::memset(&nightly, 0, sizeof nightly);
    nightly.kind = 1;
    nightly.start_epoch_mjd_tdb = nightly.end_epoch_mjd_tdb = std::numeric_limits<double>::quiet_NaN();
    nightly.max_gap_days = 0.5;
    for (const std::uint32_t a : trelline::kAsteroidPerturbers) excluded.push_back(2000000 + static_cast<int32_t>(a));
    std::memset(&config, 0, sizeof config);
    config.force_model = 2;
    config.weighting.enabled = 1;
    config.weighting.preset = 1;
    config.weighting.sigma_policy = -1;
    config.weighting.additional_layers = &nightly;
    config.weighting.n_additional_layers = 1;
    config.excluded_perturbers = excluded.data();
    config.n_excluded_perturbers = excluded.size();
    config.output_epoch.mode = 2;
    config.output_epoch.mjd_tdb = 54746.0;
    config.allow_arc_truncation = -1;
    config.coorbital_enabled = -1;
    config.solve_for = 2;
    config.rejection.enabled = 1;
    config.rejection.kind = TARSEL_REJECTION_KIND_ADAPTIVE;
    config.rejection.lambda = 1.0;  // a zero lambda is kept as zero
  }
  ImpactorSettings(const ImpactorSettings&) = delete;
  ImpactorSettings& operator=(const ImpactorSettings&) = delete;
};

}  // namespace tarsel::testing
