// The successful result of initial orbit determination: the seed state with
// the unrefined candidate behind it, its covariance, the observations it came
// from and how it was found.
//
// Observation indices always refer to the driver's input list, whatever
// window an attempt worked on. States are in ICRF with position in au and
// velocity in au/day.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvek/iod/settings.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// The numbers behind a positive coorbital test.
struct CoorbitalDiagnostics {
  std::size_t apparition_count = 0;
  double offset_spread_deg = 0.0;        // circular spread of the opposition offsets
  double mean_offset_deg = 0.0;          // circular mean of the opposition offsets, in (-180, 180]
  double longitude_coverage_deg = 0.0;   // heliocentric longitude arc the observer covers
  double median_rate_deg_per_day = 0.0;  // median over apparitions of each one's median sky rate
  bool operator==(const CoorbitalDiagnostics&) const = default;
};

using IndexList = std::vector<std::size_t>;

struct IodOutcome {
  // Of `state`: position (au) and velocity (au/day) in the state's origin and
  // frame, from the seed refinement; absent when the refinement failed.
  std::optional<trelline::Matrix6> covariance;
  // The Gauss triplet (first, middle, last) behind the candidate.
  std::optional<std::array<std::size_t, 3>> triplet;
  // Present only when the seed came from the coorbital path.
  std::optional<CoorbitalDiagnostics> coorbital;
  // Present only when the arc splits into two apparitions or more; each list
  // ascending, the best apparition first.
  std::optional<std::vector<IndexList>> apparitions;
  // The observations the successful attempt used; absent when it used all.
  std::optional<IndexList> window;
  trelline::CartesianCoordinates state;      // the seed
  trelline::CartesianCoordinates candidate;  // the unrefined candidate
  std::uint32_t iterations = 0;              // refinement iterations behind `state`
  bool converged = false;                    // the refinement met its tolerance
  RefinementStatus refinement = RefinementStatus::Refined;
  IodMethod method = IodMethod::HeliocentricGauss;

  bool operator==(const IodOutcome&) const = default;
};

// Diagnostic forms, fields in declaration order: CoorbitalDiagnostics { ... }
// and IodOutcome { covariance: Some([[..], ..]) or None, ..., method: ... }.
std::string debug_string(const CoorbitalDiagnostics& d);
std::string debug_string(const IodOutcome& o);

}  // namespace morvek
