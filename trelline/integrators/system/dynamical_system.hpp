// The force model frozen for one tier and one integration frame: the bodies
// that attract a propagated object (Sun, planets with the Moon under the
// Earth, optionally sixteen large asteroids), their GMs, Hill and
// sphere-of-influence radii, gravity-field records, and the shares of the
// ephemeris data that place them.
//
// Body table indices: Sun 0, Mercury 1, Venus 2, Earth 3, Moon 4, Mars 5,
// Jupiter 6, Saturn 7, Uranus 8, Neptune 9, Pluto 10 (the last six by their
// system barycentres), asteroids 11 to 26.
//
// Hill radius of a body of GM m at distance a from a primary of GM M:
//   a (m / (3 M))^(1/3); sphere of influence a (m / M)^(2/5).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/development_ephemeris/bpc.hpp"
#include "trelline/development_ephemeris/spk.hpp"
#include "trelline/development_ephemeris/tpc.hpp"
#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "trelline/ephemeris_data.hpp"
#include "trelline/errors.hpp"
#include "trelline/integrators/system/tier.hpp"
#include "trelline/observers/registry.hpp"
#include "trelline/result.hpp"

namespace trelline {

// The body tables of a propagation hold at most this many bodies.
inline constexpr std::size_t kMaxBodies = 32;

// The sixteen asteroid perturbers, in list order.
inline constexpr std::uint32_t kAsteroidPerturbers[16] = {1,  2,  3,  4,  7,   10,  15,  16,
                                                          31, 52, 65, 87, 88, 107, 511, 704};

struct PerturberNode {
  std::string name;
  std::vector<PerturberNode> children;  // the Moon under the Earth; no other node has any
  BodyHarmonics harmonics = PointMassOnly{};
  Origin origin;
  double gm = 0.0;               // au^3/day^2
  double semi_major_axis = 0.0;  // au; heliocentric, the Moon's geocentric
  double hill_radius = 0.0;      // au
  double soi_radius = 0.0;       // au
  std::size_t body_index = 0;    // row in the per-epoch body tables
  // The children's rows and GMs as the harmonic acceleration reads them; kept
  // beside the children so that an evaluation builds nothing.
  std::vector<CompanionView> companion_views;

  // GM of the body and, recursively, of its companions, au^3/day^2.
  double total_gm() const;
  // Takes `counter` as the body index, then numbers the children in order.
  // Throws FatalError when a 33rd body would be numbered.
  void assign_indices(std::size_t& counter);
  // Hill and sphere-of-influence radii of the children about this body.
  void set_child_radii();
};

// One body record from the GM table: name, origin, GM (au^3/day^2) and the
// nominal semi-major axis. A GM missing from the table is fatal ("No GM for
// <naif id>").
PerturberNode build_perturbers(const Origin& origin, const GmTable& gm);

// Whether every SPK pair of the node's chain (and of its children's) is
// loaded; the message of the first missing one otherwise.
std::optional<std::string> check_perturber_chain(const SPKSet& spk, const PerturberNode& node);

struct DynamicalSystem {
  PerturberNode root;                      // "Solar System Barycenter"; never a perturber
  std::vector<PerturberNode> perturbers;   // top-level bodies in list order
  std::shared_ptr<const SPKSet> spk;
  std::shared_ptr<const GmTable> gm;
  std::shared_ptr<const BPCSet> bpc;       // may be null
  std::shared_ptr<const ObservatoryRegistry> observatories;  // absent in systems built here
  double encounter_timescale_divisor = 1000.0;
  double sun_gm = 0.0;  // au^3/day^2
  std::size_t body_count = 0;
  // (body index, total GM au^3/day^2): the Sun first, then the other
  // top-level bodies.
  std::array<std::pair<std::size_t, double>, kMaxBodies> barycentre_masses{};
  std::size_t barycentre_mass_count = 0;
  bool relativistic = true;
  Frame frame = Frame::ICRF;

  // The top-level node with this origin, or nullptr.
  const PerturberNode* find_top_level(const Origin& origin) const;
  // The node, top level or companion, with this origin, or nullptr.
  const PerturberNode* find_node(const Origin& origin) const;

  // Builds the system of a tier. Returns the build error text (missing
  // gravity field, unsupported harmonic body, missing SPK pair); a missing
  // GM or a harmonic record in an ITRF93 or Galactic frame is fatal.
  static Result<DynamicalSystem, std::string> build(std::shared_ptr<const SPKSet> spk,
                                                    std::shared_ptr<const GmTable> gm, ForceModelTier tier,
                                                    Frame frame, const GravityFieldMap& fields,
                                                    std::shared_ptr<const BPCSet> bpc);
  // Appends a top-level node: its radii about the Sun, its children's about
  // it, then its body indices.
  void with_perturber(PerturberNode node);
};

// The harmonic bodies of a tier, (origin tag, degree) in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> tier_harmonics(ForceModelTier tier);
// Whether a tier includes the sixteen asteroid perturbers.
bool tier_has_asteroids(ForceModelTier tier);
// Every body whose GM and SPK chain a system of the tier reads, in body-table
// order: the Sun, Mercury, Venus, the Earth, the Moon, the Mars to Pluto
// barycentres, then the asteroids on the tiers that have them. A data
// directory loads for a tier only when its kernels hold all of them.
std::vector<Origin> tier_bodies(ForceModelTier tier);

// A system frozen with the identity of the store it was built from.
class BuiltSystem {
 public:
  // Builds from a store. A frame that has no constant rotation from ICRF
  // (ITRF93, Galactic) is refused with a system-build error on the tiers
  // without harmonic bodies, whose every evaluation would otherwise fail.
  static Result<BuiltSystem, PropagationError> from_ephemeris(const EphemerisData& store, ForceModelTier tier,
                                                              Frame frame);
  static Result<BuiltSystem, EngineError> from_context(const Context& context, ForceModelTier tier, Frame frame);

  const DynamicalSystem& system() const { return *system_; }
  std::shared_ptr<const DynamicalSystem> system_share() const { return system_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& source() const { return source_; }
  double encounter_timescale_divisor() const { return divisor_; }
  std::uint64_t built_generation() const { return built_generation_; }
  ForceModelTier tier() const { return tier_; }
  Frame frame() const { return frame_; }

  // A caller's positive divisor replaces both copies; zero, negative or NaN
  // keeps the current one.
  void set_encounter_timescale_divisor(double divisor);

  // Stale when the store gained an SPK file or gravity field after the build;
  // then whether the request matches the frame, the tier and the divisor
  // (exact; NaN never matches).
  Result<Unit, PropagationError> check_request(Frame frame, ForceModelTier tier, double divisor) const;
  // Whether the system was built from exactly this store's shares.
  bool built_from(const EphemerisData& store) const;

 private:
  std::shared_ptr<const DynamicalSystem> system_;
  std::shared_ptr<std::atomic<std::uint64_t>> source_;
  double divisor_ = 1000.0;
  std::uint64_t built_generation_ = 0;
  ForceModelTier tier_ = ForceModelTier::Basic;
  Frame frame_ = Frame::ICRF;
};

}  // namespace trelline
