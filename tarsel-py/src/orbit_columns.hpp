// The orbit batch of the propagation and ephemeris functions: the force
// inputs of the parallel columns plus the photometry columns and, for
// propagation, one optional thrust record per orbit. Runs with the
// interpreter lock held; none with the exception set on failure.
#pragma once

#include <optional>
#include <vector>

#include "force_inputs.hpp"
#include "tarsel/orbit.hpp"

namespace tarsel_py {

struct PhotColumns {
  ArrayView<double, 1> h;
  ArrayView<double, 1> slope1;
  ArrayView<std::int32_t, 1> system;
  std::optional<ArrayView<double, 1>> slope2;
  std::optional<ArrayView<bool, 1>> has_cov;
  std::optional<ArrayView<double, 3>> cov;
};

// One record per orbit, in order. Every column a row reads, the photometry
// included, is checked against the batch before the first row; `thrust`, when
// given, has one entry per orbit.
std::optional<std::vector<tarsel::Orbit>> orbits_from_columns(
    const ForceArrays& arrays, const PhotColumns& photometry,
    const std::vector<std::optional<tarsel::ThrustParams>>* thrust);

}  // namespace tarsel_py
