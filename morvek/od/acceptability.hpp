// The verdict on a finished fit: whether its orbit can be trusted, and
// whether it can be extrapolated, with every tested value reported.
#pragma once

#include <span>

#include "morvek/od/od_result.hpp"
#include "morvek/od/residuals.hpp"
#include "morvek/od_config.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/orbits.hpp"

namespace morvek {

// `covariance` is the fitted state's (au, au/day); the spans are in days:
// the whole arc, the selected observations' (NaN when none is selected) and
// the last observation less the last selected one. `gm` serves the Keplerian
// conversion that gives sigma(a). Never fails: a value that cannot be
// formed is NaN and fails its test, except the along/cross-track ratio,
// which then passes.
FitAcceptability assess_fit_acceptability(bool converged, const FitStatistics& statistics,
                                          const trelline::Matrix6& covariance,
                                          const trelline::CartesianCoordinates& state, const ODConfig& config,
                                          double arc_days, double selected_arc_days, double trailing_gap_days,
                                          const trelline::GmTable& gm);

// The spans of a fit's rows, in days, as the verdict takes them: the whole
// arc of the rows' epochs (one per row, TDB; NaN epochs skipped), the arc of
// the selected rows, and the last epoch less the last selected one (both NaN
// when no row is selected).
struct ArcSpans {
  double arc_days;
  double selected_arc_days;
  double trailing_gap_days;
};
ArcSpans arc_spans(std::span<const double> epochs, std::span<const ObservationResidual> rows);

}  // namespace morvek
