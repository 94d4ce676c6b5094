// The settings and errors shared by every ephemeris product (optical rows,
// radar predictions), and the preparation they share: one orbit becomes a
// Cartesian one-orbit batch, is propagated once over a window that covers
// every requested epoch with room for the light time, and a run that left
// no dense trajectory is explained.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/spk_error.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/errors.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/orbits.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/result.hpp"

namespace trelline {

inline constexpr double kSpeedOfLightAuPerDay = 173.1446326742403;
inline constexpr double kSunGmAu3PerDay2 = 0.00029591220828411956;

// One generation request's settings, optical and radar alike. Event and
// diagnostics settings are not carried: an ephemeris product delivers no
// event table.
struct EphemerisConfig {
  ForceModelTier force_model = ForceModelTier::Basic;
  Frame frame = Frame::ICRF;
  std::vector<Origin> excluded_perturbers;
  EphemerisOverlapPolicy ephemeris_overlap_policy = EphemerisOverlapPolicy::SubstituteSpk;
  UncertaintyMethod uncertainty_method;  // first order
  bool compute_stm = false;
  // Integrator, tolerances, step limits, origin switching and the encounter
  // timescale divisor (1000 by default).
  IntegratorConfig integration;
  std::size_t num_threads = 0;  // 0: the process-wide pool
  // Newton iterations of the light time; 0 selects the one-step linear
  // solution.
  std::uint64_t max_light_time_iterations = 3;
  double light_time_tolerance_days = 1e-10;
  // Phase angle, elongation, distances, magnitude, horizon angles, lunar
  // elongation, sky rate and position angle.
  bool compute_diagnostics = true;

  double encounter_timescale_divisor() const { return integration.encounter_timescale_divisor; }
  // The settings of the one propagation a product runs: the propagation
  // settings copied, no diagnostics, no events delivered, the observable
  // trajectory kept, and an initial state inside a perturber detected.
  PropagationConfig propagation_config() const;
};

// Why a light time could not be had.
class LightTimeError {
 public:
  enum class Kind : std::uint8_t { NotConverged = 0, Diverged = 1, Propagation = 2 };

  static LightTimeError not_converged(std::uint64_t iterations, double last_change_days);
  static LightTimeError diverged(std::uint64_t iterations, double ratio);
  static LightTimeError propagation(std::string text);

  Kind kind() const { return kind_; }
  std::uint64_t iterations() const { return iterations_; }
  double value() const { return value_; }  // last |dtau| (days) or the distance ratio
  const std::string& text() const { return text_; }
  std::string to_string() const;

 private:
  LightTimeError(Kind k, std::uint64_t n, double v, std::string t)
      : kind_(k), iterations_(n), value_(v), text_(std::move(t)) {}
  Kind kind_;
  std::uint64_t iterations_;
  double value_;
  std::string text_;
};

// The error of a generation request; its text is its message.
class EphemerisGenerationError {
 public:
  enum class Kind : std::uint8_t { Propagation = 0, Aberration = 1, Spk = 2, ThreadPool = 3, Observation = 4 };

  static EphemerisGenerationError propagation(PropagationError e);
  static EphemerisGenerationError aberration(LightTimeError e);
  // aberration(LightTimeError::propagation(text)).
  static EphemerisGenerationError light_time_text(std::string text);
  static EphemerisGenerationError spk(const SPKError& e);
  static EphemerisGenerationError thread_pool(std::string why);
  // `radar` picks the context word "radar" or "optical".
  static EphemerisGenerationError observation(bool radar, std::size_t index, std::string station, double mjd_tdb,
                                              LightTimeError e);

  Kind kind() const { return kind_; }
  // The wrapped propagation error, for callers that report key mismatches
  // and stale data under their own codes; null for the other kinds.
  const PropagationError* propagation_error() const { return propagation_ ? &*propagation_ : nullptr; }
  const LightTimeError* light_time_error() const { return light_time_ ? &*light_time_ : nullptr; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }

 private:
  EphemerisGenerationError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::optional<PropagationError> propagation_;
  std::optional<LightTimeError> light_time_;
};

// Coordinates of any representation as Cartesian ones in `frame` about
// `origin`, covariance included. The callers pass the record's own frame and
// origin, so only the representation changes.
Result<Coordinates, CoordinateError> to_cartesian_coordinates(const Coordinates& c, Frame frame,
                                                              const Origin& origin, const SPKSet& spk,
                                                              const GmTable& gm);
// A Cartesian record unchanged, bit for bit and without touching the
// kernels; anything else converted in its own frame and origin. A failure
// names the orbit ("Transform error for '{}': {}").
Result<Coordinates, PropagationError> orbit_to_cartesian(const Coordinates& c, const std::string& orbit_id,
                                                         const SPKSet& spk, const GmTable& gm);

// The explanation of a run that left no dense trajectory, from its events:
// a perturber overlap names the body and what to set; otherwise a short text
// with the label in front.
LightTimeError dense_trajectory_error(std::string_view label, const EventList& events);

// The light-time lead (days) a window needs before its first epoch: three
// light crossings of the orbit's outer distance (aphelion when bound, distance
// plus 10 au when not, 50 au when the record is not Cartesian), at most
// 1001.5 au (also when the state is not a number) and at least 0.05 day.
double ephemeris_lead_days(const Coordinates& orbit);

struct PropagationWindow {
  double start = 0.0;  // MJD TDB
  double end = 0.0;
};
// [min epoch - lead, max epoch], NaN epochs ignored; nothing when the
// smallest or largest is not finite (no epoch, or an infinite one).
std::optional<PropagationWindow> ephemeris_propagation_window(std::span<const double> epochs_tdb,
                                                              const Coordinates& orbit);

// The barycentric position and velocity (au, au/day) of a dense trajectory
// at t (MJD TDB) in the integration frame `frame`: the segment's state plus
// its central body's, nothing outside the coverage or in a gap. A central
// body the kernels cannot place is an SPK error.
Result<std::optional<std::array<double, 6>>, SPKError> barycentric_state_at(const DenseTrajectory<double>& t,
                                                                            const SPKSet& spk, Frame frame,
                                                                            double mjd_tdb);

// An ecliptic J2000 state (position and velocity) in ICRF.
std::array<double, 6> ecliptic_state_to_icrf(const std::array<double, 6>& s);

// A system frame that cannot be rotated to the sky (anything but ICRF and
// EclipticJ2000) refused as not implemented, naming the product and the frame.
std::optional<PropagationError> unrotatable_frame(Frame system_frame, std::string_view product);

}  // namespace trelline
