// Turning a determination's input records into the fit's own records: the
// check of the reported astrometric uncertainties, the conversion of radar
// records and optical observations into FitObservation values (each with the
// identifier it carries through the fit and into its residual row), the
// routing of radar-mode and occultation records out of the optical list, the
// radar data of the fit, and, once observers are built, the joint ordering of
// observations and observers by epoch and the refusal of repeated
// identifiers.
//
// The per-object determination and the refine and evaluate paths call these
// on one object's or one orbit's records; none of them keeps state between
// calls, and every output owns its texts (nothing is shared with the input).
#pragma once

#include <optional>
#include <string>
#include <span>
#include <vector>

#include "morvek/determine/errors.hpp"
#include "morvek/exclusion_reason.hpp"
#include "morvek/fit_observation.hpp"
#include "morvek/observations/observation.hpp"
#include "morvek/observations/radar_conversion.hpp"
#include "morvek/od/problem_types.hpp"
#include "morvek/od_error.hpp"
#include "morvek/weighting.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/radar_generation.hpp"
#include "trelline/result.hpp"

namespace morvek {

// The fit hands its radar requests to radar generation as they are.
using RadarRequest = trelline::RadarRequest;

// The first refused reported uncertainty of the input records, in input
// order. A record is checked only when it reports both rmsRA and rmsDec;
// rmsRA is checked before rmsDec, and for each a non-finite value before one
// that is zero or negative. The error's row is the record's index and its
// identifier the first present of obsID, obsSubID, permID, provID, trkSub.
std::optional<ReportedSigmaError> validate_reported_sigmas(std::span<const Observation> observations);

// The fit observations of radar records, in input order; the first record
// whose time is refused ends the conversion and nothing is returned.
trelline::Result<std::vector<FitObservation>, TimeConversionError> convert_radar_records(
    std::span<const RadarRecord> records);


// The fit observations of optical records, in input order.
struct PreparedObservations {
  std::vector<FitObservation> fit;          // the observations that enter the fit
  std::vector<FitObservation> radar_mode;   // mode "RAD" in any letter case
  std::vector<FitObservation> occultation;  // mode "OCC" in any letter case
  // Observations before 1960-01-01, where UTC is undefined: they stay out of
  // the fit. Each epoch is the time as written, taken on the TDB scale (within
  // a minute of the true TDB in those years), enough to place its row.
  std::vector<FitObservation> before_utc;
};

// The status of a row left out for its date before 1960.
ExclusionReason before_utc_reason();

// The one warning for the observations left out for their dates before 1960:
// their number and the span of their dates; nothing when there are none.
std::optional<std::string> before_utc_warning(std::span<const FitObservation> before_utc);

// What a failed determination adds when observations were left out for
// their dates before 1960: their number and dates; empty when there are
// none.
std::string before_utc_advice(std::span<const FitObservation> before_utc);

// Builds one fit observation per optical record: the time parsed as UTC,
// angles in radians, the reported sigmas only when both were reported, the
// site only with its system and all three components. The identifier is
// obsID, else obsSubID, else "{stn}_{obsTime}_{h}" with the record's texts as
// they are and h four lowercase hex digits: the low 16 bits of the IEEE-754
// pattern of ra (degrees) exclusive-or bits 32 to 47 of that of dec. A time
// before 1960 sets its record aside in `before_utc`; any other refused time
// ends the call and nothing is returned.
trelline::Result<PreparedObservations, TimeConversionError> build_fit_observations(
    std::span<const Observation> observations);

// A deep copy, same order.
std::vector<FitObservation> clone_fit_observations(std::span<const FitObservation> observations);

// Reorders the observations and their observers together, ascending by TDB
// epoch; equal epochs keep their input order. The two sequences must have the
// same length (one observer per observation); anything else is a violated
// contract (trelline::FatalError).
void order_by_epoch(std::vector<FitObservation>& observations, std::vector<trelline::Observer>& observers);

// DuplicateObsIds with every repeated identifier once, in the order in which
// each was first found repeated; nothing when all are distinct.
std::optional<DetermineError> check_unique_obs_ids(std::span<const FitObservation> observations);

}  // namespace morvek
