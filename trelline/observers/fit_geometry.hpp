// The geometry of one observation as the orbit fit records it, one record
// per observation. Only the fields that fix the epoch at which the fit
// evaluates the observation are defined here; the fit adds the rest of its
// geometry (observer states, light-time legs) to the same record.
//
// The evaluation epoch is the instant the light left the object:
//   optical  t_eval = mjd_tdb(observation epoch) - light time
//   radar    t_eval = stored TDB epoch - stored offset
// both MJD TDB, the offsets in days.
#pragma once

#include <cstdint>

#include "trelline/time/mod.hpp"

namespace trelline {

enum class FitGeometryKind : std::uint8_t { Optical = 0, Radar = 1 };

struct FitGeometryRecord {
  FitGeometryKind kind = FitGeometryKind::Optical;

  // Optical: the observation epoch in its own scale and the light time
  // from the object to the observer (days).
  Epoch observation_epoch;
  double light_time_days = 0.0;

  // Radar: the TDB epoch of the record (MJD) and the offset subtracted from
  // it to reach the bounce (days).
  double radar_epoch_mjd_tdb = 0.0;
  double radar_offset_days = 0.0;

  static FitGeometryRecord optical(Epoch observed, double light_time_days) {
    FitGeometryRecord g;
    g.kind = FitGeometryKind::Optical;
    g.observation_epoch = observed;
    g.light_time_days = light_time_days;
    return g;
  }
  static FitGeometryRecord radar(double epoch_mjd_tdb, double offset_days) {
    FitGeometryRecord g;
    g.kind = FitGeometryKind::Radar;
    g.radar_epoch_mjd_tdb = epoch_mjd_tdb;
    g.radar_offset_days = offset_days;
    return g;
  }

  // The evaluation epoch (MJD TDB). An optical record with an invalid UTC
  // epoch is a violated contract and throws FatalError (Epoch::mjd_tdb).
  double evaluation_epoch_mjd_tdb() const {
    if (kind == FitGeometryKind::Radar) return radar_epoch_mjd_tdb - radar_offset_days;
    return observation_epoch.mjd_tdb() - light_time_days;
  }
};

}  // namespace trelline
