// The per-propagation face of a built force model: the force parameters of
// the one orbit being propagated, its current integration origin, and the
// segment cache that makes repeated perturber positions at nearby epochs
// cheap.
//
// The segment cache keeps, for every distinct SPK pair the system's bodies
// use (at most 48), the Chebyshev record covering the current epoch, and the
// intersection of their intervals: while an integration stays inside it no
// SPK segment is consulted. Sixteen body tables hold the barycentric states
// (au, au/day, integration frame) of every body at the sixteen most recent
// epochs, overwritten in rotation. Massless top-level bodies (GM exactly
// zero, no companions, no field) exert no force, so a table gets their rows
// only when something asks for them (a body query, an origin or a thrust
// reference on one): the force evaluations at an integrator's substages never
// evaluate their records.
//
// Integrators see the force model through the operations of this class
// (`ForceModel` below names them): the acceleration is a template over the
// number type, so a step makes no virtual call.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quennic/quennic.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/spk_error.hpp"
#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "trelline/integrators/system/dynamical_system.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/force_terms.hpp"
#include "trelline/orbits.hpp"
#include "trelline/result.hpp"

namespace trelline {

inline constexpr std::size_t kMaxUniqueSegments = 48;
inline constexpr std::size_t kMaxChebyshevCoefficients = 32;
inline constexpr std::size_t kBodyTableSlots = 16;

// km to au and km/s to au/day, as stored products.
inline constexpr double kKmToAu = 6.6845871222684464e-9;
inline constexpr double kKmPerSToAuPerDay = 0.0005775483273639938;

// Earth's equatorial radius plus 100 km, au: the top of the atmosphere.
inline constexpr double kEarthAtmosphereTopAu = 4.330367116649075e-05;

// What event detectors read of one body.
struct BodyDescriptor {
  bool has_radius = false;
  double radius = 0.0;  // mean radius, au
  bool is_earth = false;
  double atmosphere_top = kEarthAtmosphereTopAu;  // au, stored for every body
  bool has_hill_radius = false;
  double hill_radius = 0.0;  // au
  std::optional<double> equatorial_radius;  // au
  std::optional<double> polar_radius;       // au
  std::string name;
  Origin origin;
  double gm = 0.0;           // au^3/day^2
  double zone_radius = 0.0;  // au
};

// The body that dominates the object's motion near it.
struct DominantBody {
  std::string name;
  Origin origin;
  double gm = 0.0;
  std::array<double, 3> position{};  // barycentric, au
  std::array<double, 3> velocity{};  // au/day
  double hill_radius = 0.0;
};

// The most excluded bodies for which the relativistic term's epoch-only part
// is still cached and the excluded perturbers are kept as a mask; more fall
// back to evaluating the term every time and walking the list.
inline constexpr std::size_t kMaxCachedExclusions = 32;

struct SegmentCache {
  struct BodyTable {
    BodyPositionTable positions{};  // barycentric, au, integration frame
    BodyPositionTable velocities{};
    double epoch = 0.0;  // MJD TDB
    // The relativistic term's epoch-only part, filled by the first force
    // evaluation at this epoch: the rows, the Sun's field from the other
    // bodies and the origin's own correction (for relativity_origin; zero at
    // the barycentre). The stamp of the excluded bodies it was filled for is
    // kept with it, because a context's exclusions can change between
    // evaluations.
    bool relativity_ready = false;
    const void* relativity_origin = nullptr;
    std::uint64_t relativity_exclusions = 0;
    std::size_t relativity_count = 0;
    std::array<RelativityRow, kMaxBodies> relativity_rows{};
    RelativitySunField sun_field{};
    Vector3 origin_relativity{};
    // Whether the massless bodies' rows hold this epoch's states.
    bool massless_ready = false;
    // The rotations of the kernel-oriented harmonic bodies at this epoch, by
    // body row, for the rows whose bit is set: the integrator's substages
    // revisit an epoch after the rotation cache's slot may have been taken
    // by another epoch of the same step.
    std::uint32_t rotations_ready = 0;
    std::array<Rotation3, kBodyTableRows> rotations{};
    // The indirect terms GM (r_B - r_O)/|r_B - r_O|^3 of the origin's own
    // acceleration, by body row, for the rows whose bit is set: they depend
    // on the epoch and the origin only, and the integrator's corrector
    // revisits every epoch of a step. Kept for `indirect_origin`.
    const void* indirect_origin = nullptr;
    std::uint32_t indirect_ready = 0;
    std::array<std::array<double, 3>, kBodyTableRows> indirect{};
  };
  struct Chain {
    std::array<std::size_t, 2> records{};
    std::size_t count = 0;
  };

  RotationCache rotations;
  std::array<BodyTable, kBodyTableSlots> tables{};
  std::array<double, kBodyTableSlots> keys{};
  std::size_t next_slot = 0;
  std::size_t filled = 0;
  // Records borrowed from the system's SPK set, which the context keeps alive.
  std::array<RecordView, kMaxUniqueSegments> records{};
  std::array<SpkPair, kMaxUniqueSegments> pair_keys{};
  // The SPK set's entry of each pair, found once when the records are
  // built: a record runs out every few steps of a long-stepping orbit, and
  // its successor is then looked up from here rather than by pair.
  std::array<const SpkPairEntry*, kMaxUniqueSegments> pair_entries{};
  std::size_t record_count = 0;
  std::array<Chain, kMaxBodies> chains{};
  // The records the bodies with mass use, and those only massless bodies
  // use, by record index.
  std::uint64_t massive_records = 0;
  std::uint64_t massless_records = 0;
  double lower = -std::numeric_limits<double>::infinity();  // TDB seconds past J2000
  double upper = -std::numeric_limits<double>::infinity();
  bool built = false;
  std::uint64_t last_epoch_bits = 0;
  std::size_t last_slot = 0;
  bool has_last = false;
  // How many epochs were evaluated from the records (tests read it).
  std::uint64_t evaluations = 0;
};

class PropagationContext {
 public:
  // A fresh context of one propagation: empty caches, no force parameters,
  // the barycentre as origin.
  static PropagationContext from_system(std::shared_ptr<const DynamicalSystem> system);

  const DynamicalSystem& system() const { return *system_; }
  // A new reference to the system, for results that outlive the context.
  std::shared_ptr<const DynamicalSystem> system_share() const { return system_; }

  // --- the orbit's force parameters -----------------------------------------------
  std::optional<NonGravParams> nongrav;
  std::optional<SRPForceParams> srp;
  std::vector<Origin> excluded_bodies;
  // Solved-for parameter columns of the jet instances.
  std::array<std::optional<std::size_t>, 3> marsden_columns{};
  std::optional<Vector3> marsden_direction;
  std::optional<std::size_t> amrat_column;
  std::optional<std::size_t> dt_column;
  std::vector<DvColumns> thrust_columns;
  // Cross covariances of the state with solved parameters beyond A1..A3
  // and between parameter pairs; only the per-orbit entry reads them.
  std::optional<WideCrossCovariance> wide_cross;

  // The thrust arcs; sets up the per-arc reference bodies once.
  void set_thrust(std::optional<ThrustParams> thrust);
  const std::optional<ThrustParams>& thrust() const { return thrust_; }

  // The steps of this context's runs that the floor let stand over
  // tolerance; the per-orbit entry reads it into a warning.
  FloorStepTally floor_steps;

  // --- the force-model operations -----------------------------------------------------

  // Slot 0: the acceleration (au/day^2, integration frame) of the object at
  // position r (au) and velocity v (au/day) relative to the current origin at
  // t (MJD TDB), or the error text of a failed body lookup or of a failed
  // back-propagation of a solved-for DT.
  template <class T>
  Result<Vec3<T>, std::string> acceleration(const Vec3<T>& r, const Vec3<T>& v, double t);

  static constexpr const char* name() { return "PropagationContext"; }
  std::vector<BodyDescriptor> body_descriptors() const;
  std::optional<BodyDescriptor> central_body_descriptor() const;
  // The body's position and velocity (au, au/day, integration frame)
  // relative to the current origin at t (MJD TDB). Bodies of the system
  // come from the per-epoch body table, which the force evaluation at t has
  // usually filled already (a step end's); others straight from the SPK set.
  std::optional<std::array<double, 6>> body_state_relative_to_origin(const Origin& body, double t);
  std::optional<double> body_gm(const Origin& body) const;
  // body_gm answers from the system, fixed at construction: a body it has
  // no GM for never gets one (event detectors rely on it).
  static constexpr bool kFixedBodyGm = true;
  const Origin& origin() const { return origin_; }
  void set_origin(const Origin& origin) { origin_ = origin; }
  // The shortest period 2 pi sqrt(d^3/GM) (days) about a body at the
  // object's distance d from it, over the system's divisor, among the
  // bodies that are not excluded and their satellites; nothing when no body
  // qualifies, the divisor is infinite or the body states are unavailable.
  // The steppers take it as their step floor.
  std::optional<double> encounter_timescale(const std::array<double, 3>& r, double t);
  // How far (days, > 0) the next step may reach in the direction of
  // integration before it would jump a thrust arc's switching: the distance
  // to the window where the arc's switching is felt, at least the in-window
  // limit min(window/32, 2/k), and that limit inside it; the smallest over
  // the arcs with thrust or a correction. Nothing without such an arc ahead.
  std::optional<double> next_switching_boundary(double t, int direction) const;
  std::optional<DominantBody> dominant_body(const std::array<double, 3>& r, double t);

  // --- what the equations of motion use ---------------------------------------------

  // The slot holding every body's state at t, filling it when t is new;
  // massless bodies' rows wait for fill_massless_rows.
  Result<std::size_t, SPKError> perturber_states(double t);
  // Fills the slot's massless bodies' rows unless they are filled already.
  Result<Unit, SPKError> fill_massless_rows(std::size_t slot);
  // Whether the body (by table row) is one whose rows are filled on demand.
  bool massless_row(std::size_t body_index) const {
    return body_index < kMaxBodies && ((massless_bodies_ >> body_index) & 1u) != 0;
  }
  // Rows (GM total, position, velocity) for the relativistic term: the Sun
  // first, then every other top-level body with mass (a massless row adds an
  // exact zero to every sum of the term), without the excluded bodies: an
  // excluded companion's GM leaves its primary's row, and the companions of
  // an excluded primary get rows of their own. Returns the row count.
  std::size_t fill_body_table(std::size_t slot, RelativityRow* rows) const;
  const SegmentCache& cache() const { return cache_; }

 private:
  explicit PropagationContext(std::shared_ptr<const DynamicalSystem> s);
  Result<Unit, SPKError> resolve_records(double t, double tau, bool rebuild);
  // The record of the entry's first segment covering tau (seconds past
  // J2000; t is the same epoch in MJD TDB, for the messages).
  Result<RecordView, SPKError> covering_record(const SpkPairEntry& entry, double tau, double t) const;
  // The error for a pair the SPK set does not hold.
  SPKError missing_pair(const SpkPair& pair) const;
  bool is_excluded(const Origin& o) const;
  // Brings the mask of excluded bodies up to date with
  // `excluded_bodies` (a comparison of two short lists when nothing
  // changed); false when the list is too long to keep, and the mask unused.
  bool refresh_exclusions();
  // Whether the mask describes `excluded_bodies` as they are now.
  bool exclusions_current() const;
  // Whether the body (top level or companion) is excluded: by its bit when `current`
  // says the mask matches the list, else by the list.
  bool excluded_perturber(const PerturberNode& p, bool current) const {
    if (current && p.body_index < kMaxBodies) return ((excluded_rows_ >> p.body_index) & 1u) != 0;
    return is_excluded(p.origin);
  }
  // A position relative to the current origin made barycentric.
  std::array<double, 3> barycentric(const std::array<double, 3>& r, const SegmentCache::BodyTable& table) const;
  const PerturberNode* origin_node() const;
  // Makes sure the slot holds the current origin's row; false when a
  // massless origin's row cannot be filled.
  bool origin_rows(std::size_t slot);
  // The system's node of an origin, top level or companion, or nullptr: by
  // tag for the planets, the Sun and the Moon, by number for asteroids.
  const PerturberNode* node_of(const Origin& o) const;

  std::shared_ptr<const DynamicalSystem> system_;
  std::optional<ThrustParams> thrust_;
  // Per arc: the body index of its reference body, or -1 for the current
  // origin; and the references filled at each evaluation.
  std::vector<int> thrust_reference_rows_;
  std::vector<ThrustReference> thrust_references_;
  Origin origin_ = Origin::ssb();
  SegmentCache cache_;
  // The node of each plain origin tag (Sun to Pluto), nullptr when the
  // system does not carry it, and the asteroid nodes by number; nodes live
  // in the shared system. Detectors ask for body states by origin at every
  // step end, so the lookup must not compare whole origins node by node.
  std::array<const PerturberNode*, 12> plain_nodes_{};
  std::array<std::uint32_t, kMaxBodies> asteroid_numbers_{};
  std::array<const PerturberNode*, kMaxBodies> asteroid_nodes_{};
  std::size_t asteroid_count_ = 0;
  // The massless top-level bodies by table row, and whether a thrust arc's
  // reference body is one of them.
  std::uint32_t massless_bodies_ = 0;
  bool massless_thrust_reference_ = false;
  // The excluded bodies by table row, for the list as it was last
  // seen, and a stamp that changes with the list: every force evaluation
  // asks about every perturber, and a walk of the list for each cost more
  // than the point-mass term.
  std::array<Origin, kMaxCachedExclusions> exclusions_seen_{};
  std::size_t exclusions_seen_count_ = 0;
  std::uint32_t excluded_rows_ = 0;
  std::uint64_t exclusions_stamp_ = 1;
};

// The operations an integrator needs of a force model over number type T.
template <class F, class T>
concept ForceModel = requires(F& f, const Vec3<T>& r, const Vec3<T>& v, double t, const Origin& o,
                              const std::array<double, 3>& p) {
  { f.template acceleration<T>(r, v, t) } -> std::same_as<Result<Vec3<T>, std::string>>;
  { F::name() };
  { f.body_descriptors() } -> std::same_as<std::vector<BodyDescriptor>>;
  { f.central_body_descriptor() } -> std::same_as<std::optional<BodyDescriptor>>;
  { f.body_state_relative_to_origin(o, t) } -> std::same_as<std::optional<std::array<double, 6>>>;
  { f.body_gm(o) } -> std::same_as<std::optional<double>>;
  { f.origin() };
  { f.set_origin(o) };
  { f.encounter_timescale(p, t) } -> std::same_as<std::optional<double>>;
  { f.next_switching_boundary(t, 1) } -> std::same_as<std::optional<double>>;
  { f.dominant_body(p, t) } -> std::same_as<std::optional<DominantBody>>;
};

// The barycentric state (au, au/day, the system's integration frame) of a
// body straight from the system's SPK set, or nothing when a pair is missing,
// uncovered or fails. The barycentre gives nothing.
std::optional<std::array<double, 6>> body_state_in_integration_frame(const DynamicalSystem& system,
                                                                     const Origin& body, double t);

// The first body of the tree, depth first with each body before its
// satellites, whose barycentric state (integration frame) lies within
// 6.685e-6 au and 5.775e-5 au/day of the given one, with the distance and
// speed differences.
struct CoincidentBody {
  const PerturberNode* body = nullptr;
  double distance = 0.0;        // au
  double speed_difference = 0.0;  // au/day
};
std::optional<CoincidentBody> find_coincident_body(const DynamicalSystem& system, const std::array<double, 3>& r,
                                                   const std::array<double, 3>& v, double t);

#define TRELLINE_DECLARE_ACCELERATION(T)                                                                 \
  extern template Result<Vec3<T>, std::string> PropagationContext::acceleration<T>(const Vec3<T>&, \
                                                                                    const Vec3<T>&, double);
TRELLINE_DECLARE_ACCELERATION(double)
QUENNIC_JET_TYPES(TRELLINE_DECLARE_ACCELERATION)
#undef TRELLINE_DECLARE_ACCELERATION

}  // namespace trelline
