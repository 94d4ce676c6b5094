// Gravitational parameters of origins and states of origins relative to each
// other: the two physical quantities coordinate conversions need from the
// ephemeris data. Positions in au, velocities in au/day, GM in au^3/day^2;
// the SPK store itself speaks km and km/s.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "trelline/coordinates/elements.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/errors.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

inline constexpr double kAuKm = 149597870.7;
inline constexpr double kSecondsPerDay = 86400.0;

// Position (au) and velocity (au/day).
using State6 = std::array<double, 6>;

// The per-call scratch of coordinate conversions: four remembered GMs and
// four remembered origin offsets, each overwritten in rotation, the GM table
// and, when some conversion of the call changes origin, the SPK store.
struct TransformCache {
  struct GmSlot {
    std::optional<Origin> origin;  // empty slot when absent
    double gm = 0.0;
  };
  struct OffsetSlot {
    std::optional<Origin> from;  // empty slot when absent
    Origin to;
    double mjd_tdb = 0.0;
    State6 state{};
  };

  explicit TransformCache(const GmTable& table, const SPKSet* spk_store = nullptr)
      : gm_table(&table), spk(spk_store) {}

  std::array<GmSlot, 4> gm_slots{};
  std::array<OffsetSlot, 4> offset_slots{};
  const GmTable* gm_table;
  const SPKSet* spk;
  std::size_t gm_next = 0;
  std::size_t offset_next = 0;
};

// GM of the body at an origin (au^3/day^2); absent for observatories and for
// ids the table does not hold.
std::optional<double> gm_for_origin(const GmTable& table, const Origin& origin);

// GM for element conversions about an origin. The barycentre without its own
// entry takes the sum of the Sun, planets, Moon and system barycentres.
Result<double, CoordinateError> central_gm(TransformCache& cache, const Origin& origin);

// The state of `from` relative to `to` (au, au/day, ICRF) at mjd_tdb.
Result<State6, CoordinateError> origin_offset_cached(TransformCache& cache, const Origin& from, const Origin& to,
                                                     double mjd_tdb);

// The state of an origin relative to the solar-system barycentre, km and
// km/s, through its fixed chain of SPK pairs (an observatory gives the
// geocentre).
// The (target, center) SPK pairs summed for an origin's barycentric state:
// none for the barycentre, the Earth's for an observatory.
struct BodyChain {
  std::array<SpkPair, 2> pairs{};
  std::size_t count = 0;
};
BodyChain body_chain(const Origin& origin);

// The EclipticJ2000 y and z of an ICRF vector with components y and z (x is
// common to both frames). Inline, so that code that holds a state in
// registers rotates it there instead of storing it for a call.
inline void ecliptic_yz(double y, double z, double& ecliptic_y, double& ecliptic_z) noexcept {
  ecliptic_y = y * kCosObliquity + z * kSinObliquity;
  ecliptic_z = z * kCosObliquity - y * kSinObliquity;
}

// Rotates an ICRF state (position and velocity) into EclipticJ2000 in place.
void rotate_icrf_to_ecliptic(State6& s);

Result<SpkState, EphemerisLookupError> ssb_state_of_origin(const Origin& origin, const SPKSet& spk, double mjd_tdb);

// Observatories have no NAIF id, and ITRF93 states need an Earth orientation
// model this path does not apply.
std::optional<StateQueryError> check_state_query_origins(const Origin& target, const Origin& center, Frame frame);

// The state of target relative to center at an epoch, in ICRF,
// EclipticJ2000 or Galactic. The result keeps the input epoch (and scale).
Result<CartesianCoordinates, StateQueryError> relative_origin_state(const SPKSet& spk, const Origin& target,
                                                                    const Origin& center, const Epoch& epoch,
                                                                    Frame frame);

class RecenterError {
 public:
  static RecenterError spk(SPKError e);
  static RecenterError unsupported_frame(Frame f);
  std::string to_string() const;

 private:
  std::optional<SPKError> spk_;
  Frame frame_ = Frame::ICRF;
};

class BodyAccelerationError {
 public:
  enum class Kind : std::uint8_t { Recenter, MissingPerturberGm, PerturberTooClose };
  static BodyAccelerationError recenter(RecenterError e);
  static BodyAccelerationError missing_perturber_gm(std::int32_t body, std::int32_t perturber);
  static BodyAccelerationError perturber_too_close(double distance_au, std::int32_t body, std::int32_t perturber);
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  explicit BodyAccelerationError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<RecenterError> recenter_;
  std::int32_t body_ = 0, perturber_ = 0;
  double distance_ = 0.0;
};

struct BodyAcceleration {
  std::array<double, 3> acceleration{};  // au/day^2
  std::array<double, 3> jerk{};          // au/day^3
};

// Point-mass acceleration and jerk of a solar-system body (NAIF id) from the
// Sun, planets, Moon and outer system barycentres, excluding itself.
Result<BodyAcceleration, BodyAccelerationError> body_barycentric_acceleration(const SPKSet& spk, const GmTable& gm,
                                                                              std::int32_t body, Frame frame,
                                                                              double mjd_tdb);

// The equatorial (ICRF) to galactic rotation, row-major.
inline constexpr double kIcrfToGalactic[3][3] = {
    {-0.0548755604, -0.8734370902, -0.4838350155},
    {0.4941094279, -0.44482963, 0.7469822445},
    {-0.867666149, -0.1980763734, 0.4559837762},
};

}  // namespace trelline
