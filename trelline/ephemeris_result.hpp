// The product of optical ephemeris generation: one row per (orbit, observer
// entry) with the topocentric observables, their uncertainty, the
// light-time corrected state and the observing geometry; per (orbit,
// observatory) sensitivity records; and warnings. The generators fill a
// column store row by row; assembly turns it into the result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/observers/observer.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/result.hpp"
#include "trelline/propagation/sensitivity.hpp"

namespace trelline {

// The row columns. Angles are in radians as generated, in degrees after
// EphemerisResult::to_degrees.
struct EphemerisRows {
  std::vector<std::string> orbit_id;
  std::vector<std::optional<std::string>> object_id;
  // t = the observer's epoch, origin = the observatory, rho (au), lon = right
  // ascension in [0, 2pi), lat = declination, rho_dot (au/day), lon_dot =
  // dRA/dt (not times cos dec), lat_dot; frame ICRF.
  std::vector<SphericalCoordinates> observables;
  // Over (rho, ra, dec, vrho, vra, vdec).
  std::vector<std::optional<Matrix6>> covariance;
  std::vector<std::optional<Observer>> observer;
  std::vector<std::optional<double>> light_time;  // days
  std::vector<std::optional<double>> phase_angle;
  std::vector<std::optional<double>> elongation;
  std::vector<std::optional<double>> heliocentric_distance;  // au
  std::vector<std::optional<double>> observer_distance;      // au
  std::vector<std::optional<double>> mag;
  std::vector<std::optional<double>> mag_sigma;
  // About the geocentric vertical, without refraction.
  std::vector<std::optional<double>> zenith_angle;
  // From north through WEST (due east is 3pi/2), in [0, 2pi).
  std::vector<std::optional<double>> azimuth;
  std::vector<std::optional<double>> hour_angle;  // (-pi, pi]
  std::vector<std::optional<double>> lunar_elongation;
  std::vector<std::optional<double>> position_angle;  // of the motion, [0, 2pi)
  std::vector<std::optional<double>> sky_rate;        // per day
  // Barycentric ICRF state at the retarded epoch, and its covariance.
  std::vector<std::optional<CartesianCoordinates>> aberrated_state;
  std::vector<std::optional<Matrix6>> aberrated_covariance;

  std::size_t size() const { return orbit_id.size(); }
};

// Per-row partials of the six observables: by the initial Cartesian state in
// the orbit's input frame (6x6), by the solved columns (6x17 with a width),
// and second order by the topocentric state (6 slices of 6x6, or of 9x9).
struct SensitivityColumns {
  SlotArray<Matrix6> jacobians;
  SlotArray<WideJacobian> jacobians_wide;
  SlotArray<Stt> hessians;          // [(observable * 6 + i) * 6 + j]
  SlotArray<SttWide> hessians_wide;  // [(observable * 9 + i) * 9 + j]

  std::size_t size() const { return jacobians.size(); }
};

struct RowSensitivity {
  std::optional<Matrix6> jacobian;
  std::optional<WideJacobian> jacobian_wide;
  std::optional<Stt> hessian;
  std::optional<SttWide> hessian_wide;
};

struct EphemerisWarning {
  struct Propagation {
    PropagationWarning warning;
  };
  struct SensitivityRowSkipped {
    std::string orbit_id;
    std::optional<std::string> obs_code;
    std::string reason;
  };
  struct CachePlaceholder {
    std::string obs_code;
    std::string reason;
  };
  struct CacheMarginal {
    std::size_t joint_width = 0;
  };
  struct ObserverOffSurface {
    std::string obs_code;
    double distance_km = 0.0;
    double shell_min_km = 0.0;
    double shell_max_km = 0.0;
  };
  std::variant<Propagation, SensitivityRowSkipped, CachePlaceholder, CacheMarginal, ObserverOffSurface> value;

  std::string to_string() const;
};

inline constexpr const char* kRowHasNoObserver = "row has no observer";
inline constexpr const char* kOrbitIdNotInInput = "orbit_id not present in input Orbits (no basis lookup)";

// The column store: the row columns, the per-row sensitivities and the
// warnings (not per row).
struct EphemerisColumns {
  EphemerisRows rows;
  SensitivityColumns sensitivity;
  std::vector<EphemerisWarning> warnings;

  std::size_t size() const { return rows.size(); }
  // Appends a row; every other optional column starts absent. The
  // generator then fills the row's further values in place (on .back()).
  void push_row(std::string orbit_id, const SphericalCoordinates& observables, std::optional<Matrix6> covariance,
                const Observer& observer, double light_time, RowSensitivity sensitivity = {});
  // Room for n rows in every column, so that a generator appends without
  // moving what it has written.
  void reserve(std::size_t n);
  // Moves every column of `other` to the end, by whole blocks.
  void append(EphemerisColumns&& other);
};

// The sensitivities of one (orbit, observatory) pair, one entry per row.
struct ObservableSensitivity {
  std::string orbit_id;
  std::string obs_code;
  std::optional<std::string> object_id;
  Frame basis = Frame::ICRF;  // the frame of the orbit's input coordinates
  std::vector<double> epochs;  // MJD TDB
  SlotArray<Matrix6> jacobians;
  SlotArray<WideJacobian> jacobians_wide;
  SlotArray<Stt> hessians;
  SlotArray<SttWide> hessians_wide;
};

struct EphemerisResult {
  EphemerisRows rows;
  std::vector<ObservableSensitivity> sensitivities;  // by (orbit_id, obs_code), bytewise
  std::vector<EphemerisWarning> warnings;

  // Gathers the rows' sensitivities per (orbit, code); rows without an
  // observer or with an orbit id not in `orbits` become warnings. Never fails.
  static EphemerisResult assemble(EphemerisColumns columns, const Orbits& orbits);
  // Every angular quantity, and the angular rows of every derivative, from
  // radians to degrees, in place. Never fails.
  static EphemerisResult to_degrees(EphemerisResult r);
};

// The shell a site on the Earth occupies (km from the geocentre).
inline constexpr double kEarthShellMinKm = 6331.752314245179;
inline constexpr double kEarthShellMaxKm = 6478.137;

// Adds the off-surface warning for `code` unless the list already has one
// for it.
void warn_observer_off_surface(std::vector<EphemerisWarning>& warnings, std::string_view code, double distance_km);
void append_propagation_warnings(std::vector<EphemerisWarning>& warnings, const std::vector<PropagationWarning>& from);

}  // namespace trelline
