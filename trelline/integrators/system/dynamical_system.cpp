/*
 * Builds the tree of gravitating bodies that a propagation reads, and wraps it with the settings
 * it was built for so that later requests can be checked against them. DynamicalSystem::build
 * makes one node per body from the GM table, hangs the Moon under the Earth, and passes each
 * top-level node through with_perturber, which sets radii, indices and companion views.
 * Gravity-field records, the check of the ephemeris segments and the barycentre mass table follow,
 * in that order. BuiltSystem holds the finished system as shared const data, together with its
 * tier, frame, divisor and the ephemeris generation, and check_request compares a request with
 * these.
 */
#include "trelline/integrators/system/dynamical_system.hpp"

#include <cmath>
#include <limits>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using text::format;

// Orbit sizes in au that enter only the Hill and sphere-of-influence radii, so rounded values are
// enough. An asteroid not listed gets 2.7 au, a middle value of the main belt. The Sun falls to
// the default 0.0, which does no harm because with_perturber gives it infinite radii without
// reading this value.
double nominal_semi_major_axis(const Origin& o) {
  using T = Origin::Tag;
  switch (o.tag()) {
    case T::Mercury: return 0.3871;
    case T::Venus: return 0.7233;
    case T::Earth: return 1.0;
    case T::Moon: return 1.0;
    case T::MarsBarycenter: return 1.5237;
    case T::JupiterBarycenter: return 5.2034;
    case T::SaturnBarycenter: return 9.5371;
    case T::UranusBarycenter: return 19.1913;
    case T::NeptuneBarycenter: return 30.069;
    case T::PlutoBarycenter: return 39.482;
    case T::Asteroid:
      switch (o.asteroid_number()) {
        case 1: return 2.769;
        case 2: return 2.773;
        case 3: return 2.669;
        case 4: return 2.362;
        case 7: return 2.386;
        case 10: return 2.4;
        case 15: return 2.644;
        case 16: return 2.921;
        case 31: return 2.568;
        case 52: return 3.151;
        case 65: return 3.141;
        case 87: return 2.767;
        case 88: return 2.588;
        case 107: return 3.015;
        case 511: return 2.638;
        case 704: return 3.064;
        default: return 2.7;
      }
    default: return 0.0;
  }
}

// Pole directions (unit, ICRF) of the bodies reduced to their pole; the
// ecliptic forms are the same vectors rotated about x by the J2000 obliquity.
struct Pole {
  std::array<double, 3> icrf;
  // There is no ecliptic x: a rotation about the x axis leaves that component as it is, so pole_in
  // takes it from icrf.
  double ecl_y, ecl_z;
};
constexpr Pole kSunPole{{0.12235349347232782, -0.42307208364764326, 0.8977971010607901},
                        -0.031037870245067156, 0.9920011457885356};
constexpr Pole kMarsPole{{0.36943044260524005, -0.3564915313602837, 0.8581578736717949}, 0.014281013027111489,
                         0.9291486429756091};
constexpr Pole kJupiterPole{{-0.014601350703092304, -0.4303368795059548, 0.9025502593732511},
                            -0.03581249233443762, 0.9992518531133385};
constexpr Pole kSaturnPole{{0.08550620925799779, 0.07327441118504893, 0.9936395467390636}, 0.46247507079430433,
                           0.8824995734118689};
constexpr Pole kUranusPole{{0.21202015989228315, 0.9415664271715352, 0.2617252663054924}, 0.9679786392429737,
                           -0.13440537849569764};
constexpr Pole kNeptunePole{{0.35710429603592175, -0.6334241142024355, 0.6864768119168693}, -0.308090468605296,
                            0.8817918036063035};
// The pole (0, 0, 1) rotated by the obliquity becomes (0, sin, cos), hence 0.3978 and 0.9175; this
// makes a quick check of the sign convention that the other ecliptic pairs follow.
constexpr Pole kEarthAxisPole{{0.0, 0.0, 1.0}, 0.39777715593191365, 0.9174820620691818};

// Every frame but EclipticJ2000 yields the ICRF vector, so a frame with no constant rotation must
// be refused beforehand; harmonic_record does that through require_rotating_frame before it picks
// a body.
PoleOnlyModel pole_in(const Pole& p, Frame frame) {
  if (frame == Frame::EclipticJ2000) return PoleOnlyModel{{p.icrf[0], p.ecl_y, p.ecl_z}};
  return PoleOnlyModel{p.icrf};
}

// A harmonic record needs a constant rotation into the body's frame.
void require_rotating_frame(Frame frame) {
  if (frame == Frame::ITRF93) throw FatalError("ITRF93 is not a valid integration frame");
  if (frame == Frame::Galactic) throw FatalError("Galactic frame not supported for body-fixed rotations");
}

// Returns the table's value unconverted. The zonal records pair it with a radius in km, while node
// GMs are scaled by the table's unit factor, so the two must not be mixed. A missing entry throws
// the caller's text as a FatalError and does not come back as an error result.
double gm_km3_s2(const GmTable& gm, std::int32_t id, const char* fatal_text) {
  const auto it = gm.values.find(id);
  if (it == gm.values.end()) throw FatalError(fatal_text);
  return it->second;
}

// J_n for n = 2, then 4, 6, 8 while the degree is above 3, 5, 7.
std::vector<std::pair<std::size_t, double>> zonal_list(std::size_t degree, std::initializer_list<double> j) {
  std::vector<std::pair<std::size_t, double>> out;
  std::size_t n = 2;
  for (double jn : j) {
    // J2 goes in whatever the degree. For degree 4 and four coefficients, n = 4 passes since 4 >
    // 3, and n = 6 stops since 4 <= 5, leaving J2 and J4; degree 5 gives the same list. A degree
    // above the last coefficient, such as 10 with J2 to J8, takes the whole list.
    if (n > 2 && degree <= n - 1) break;
    out.emplace_back(n, jn);
    n += 2;
  }
  return out;
}

// The order passed on is 0 because zonal terms are symmetric about the pole, so the pole direction
// alone orients them and no rotation angle is needed. The degree is handed on as requested, even
// where the coefficient list is shorter.
BodyHarmonics builtin_zonal_record(const char* name, double radius_km, double gm, std::size_t degree,
                                   std::initializer_list<double> j, const Pole& pole, Frame frame) {
  const auto zonals = zonal_list(degree, j);
  auto field = std::make_shared<const GravityField>(GravityField::from_zonals(name, zonals, radius_km, gm));
  return pole_only_harmonics(std::move(field), degree, 0, pole_in(pole, frame));
}

// Two kinds of failure leave here by different ways. A body without support, or one whose gravity
// field is not loaded, comes back as an error text that build returns to its caller. An unsuitable
// frame or a missing GM throws FatalError instead.
Result<BodyHarmonics, std::string> harmonic_record(const Origin& body, std::size_t degree, Frame frame,
                                                   const GravityFieldMap& fields, const GmTable& gm,
                                                   const std::shared_ptr<const BPCSet>& bpc) {
  // Checked ahead of the switch, so a bad frame is fatal for every body, even one that would have
  // been turned down as unsupported.
  require_rotating_frame(frame);
  using T = Origin::Tag;
  // The map is keyed by the body's tag narrowed to eight bits, so whoever fills it must use the
  // same key. A body with no entry gives a null pointer, which each case below has to test before
  // it uses the field.
  const auto field_of = [&](T tag) -> GravityFieldPtr {
    const auto it = fields.find(static_cast<std::uint8_t>(tag));
    return it == fields.end() ? nullptr : it->second;
  };
  switch (body.tag()) {
    case T::Sun:
      return builtin_zonal_record("Sun", 695700.0, gm_km3_s2(gm, 10, "Sun GM not found in TPC"), degree,
                                  {2.246e-07, 4e-09}, kSunPole, frame);
    case T::Mercury:
    case T::Venus:
    case T::Moon: {
      GravityFieldPtr f = field_of(body.tag());
      if (!f) {
        return err(format(
            "{} spherical harmonics requested but no gravity field provided. Load via "
            "EphemerisData::load_gravity_field_sha().",
            body.diagnostic_name()));
      }
      // Only the Moon is handed the orientation kernels here; Mercury and Venus get a null pointer
      // even when kernels are loaded.
      return oriented_harmonics(std::move(f), degree, degree,
                                OrientedModel{frame, body, body.tag() == T::Moon ? bpc : nullptr});
    }
    case T::Earth: {
      GravityFieldPtr f = field_of(T::Earth);
      if (!f) {
        return err(std::string(
            "Earth spherical harmonics requested but no gravity field provided. Load EGM2008 via EphemerisData or "
            "DataManager."));
      }
      // NOTE: without orientation kernels the Earth keeps only its pole, and
      // with it only the zonal terms make sense: the record's order is 0.
      if (bpc) return oriented_harmonics(std::move(f), degree, degree, OrientedModel{frame, body, bpc});
      return pole_only_harmonics(std::move(f), degree, 0, pole_in(kEarthAxisPole, frame));
    }
    case T::MarsBarycenter: {
      if (GravityFieldPtr f = field_of(T::MarsBarycenter)) {
        return pole_only_harmonics(std::move(f), degree, degree, pole_in(kMarsPole, frame));
      }
      // With no Mars field loaded the built-in J2 to J8 stand in, so unlike the Earth or Venus,
      // Mars does not fail the build for want of a field.
      return builtin_zonal_record("Mars", 3396.0, gm_km3_s2(gm, 4, "Mars GM not found in TPC"), degree,
                                  {0.0019566, -1.54e-05, -4.9e-06, -6e-07}, kMarsPole, frame);
    }
    case T::JupiterBarycenter:
      return builtin_zonal_record("Jupiter", 71492.0, gm_km3_s2(gm, 5, "Jupiter GM not found in TPC"), degree,
                                  {0.0146965, -0.0005866, 3.42e-05, -2.4e-06}, kJupiterPole, frame);
    case T::SaturnBarycenter:
      return builtin_zonal_record("Saturn", 60330.0, gm_km3_s2(gm, 6, "Saturn GM not found in TPC"), degree,
                                  {0.0162906, -0.0009351, 8.68e-05, -1.39e-05}, kSaturnPole, frame);
    case T::UranusBarycenter:
      return builtin_zonal_record("Uranus", 25559.0, gm_km3_s2(gm, 7, "Uranus GM not found in TPC"), degree,
                                  {0.0035107, -3.42e-05}, kUranusPole, frame);
    case T::NeptuneBarycenter:
      return builtin_zonal_record("Neptune", 24764.0, gm_km3_s2(gm, 8, "Neptune GM not found in TPC"), degree,
                                  {0.0035363, -3.6e-05, 5e-07}, kNeptunePole, frame);
    default:
      return err(format(
          "Spherical harmonics not supported for {}. Supported: Sun, Mercury, Venus, Earth, Moon, Mars, Jupiter, "
          "Saturn, Uranus, Neptune.",
          body.diagnostic_name()));
  }
}

// Copies each child's index and GM into a flat list on its parent, then does the same further
// down. These are copies: after a change to a child's index or GM the views are stale until this
// runs again. Clearing first lets it run repeatedly without duplicate entries.
void refresh_companion_views(PerturberNode& node) {
  node.companion_views.clear();
  for (PerturberNode& c : node.children) {
    node.companion_views.push_back(CompanionView{static_cast<int>(c.body_index), c.gm});
    refresh_companion_views(c);
  }
}

Origin tag_origin(std::uint64_t tag) { return Origin(static_cast<Origin::Tag>(tag)); }

}  // namespace

// --- nodes ------------------------------------------------------------------------

double PerturberNode::total_gm() const {
  double sum = gm;
  // Negative zero is the exact neutral element of floating-point addition, so a node without
  // children returns its own GM bit for bit, whatever its sign.
  double children_sum = -0.0;
  for (const PerturberNode& c : children) children_sum += c.total_gm();
  return sum + children_sum;
}

// Numbers the tree depth first, a parent before its children, through one counter shared by the
// whole system. If the Earth takes index 3, the Moon takes 4 and the next top-level body 5. The
// limit is tested before the index is handed out, so no node ever holds an index of kMaxBodies or
// more.
void PerturberNode::assign_indices(std::size_t& counter) {
  if (counter >= kMaxBodies) {
    throw FatalError(format("Too many bodies for cache (max {}), body '{}' at index {}", kMaxBodies, name, counter));
  }
  body_index = counter++;
  for (PerturberNode& c : children) c.assign_indices(counter);
  // Has to follow the loop, since the views copy the children's indices, which are assigned only
  // there.
  refresh_companion_views(*this);
}

// A child's radii are measured against its parent's GM and not the Sun's, so its semi-major axis
// must be that of its orbit about the parent. For the Moon, with a mass of about 1/81 of the
// Earth's, the Hill radius is 0.00257 * cbrt(1/244), about 0.0004 au.
void PerturberNode::set_child_radii() {
  for (PerturberNode& c : children) {
    c.hill_radius = c.semi_major_axis * std::cbrt(c.gm / (3.0 * gm));
    c.soi_radius = c.semi_major_axis * std::pow(c.gm / gm, 0.4);
    c.set_child_radii();
  }
}

// Makes a single bare node: no children, no index, and radii not yet worked out. Satellites are
// added by the caller, and with_perturber fills in the rest.
PerturberNode build_perturbers(const Origin& origin, const GmTable& gm) {
  PerturberNode node;
  node.name = origin.display_name();
  node.origin = origin;
  const std::int32_t id = origin.naif_id();
  const std::optional<double> g = gm.gm_au3_day2(id);
  if (!g) throw FatalError(format("No GM for {}", id));
  node.gm = *g;
  node.semi_major_axis = nominal_semi_major_axis(origin);
  return node;
}

// Walks the links that lead from the body to the root of its chain and reports the first one with
// no segment loaded, then descends into the satellites. An empty result means that every link was
// found. Checking at build time turns a gap in the kernels into one clear message ahead of any
// evaluation.
std::optional<std::string> check_perturber_chain(const SPKSet& spk, const PerturberNode& node) {
  const BodyChain chain = body_chain(node.origin);
  for (std::size_t i = 0; i < chain.count; ++i) {
    const SpkPair p = chain.pairs[i];
    if (spk.entry(p.target, p.center) != nullptr) continue;
    const bool asteroid = node.origin.is_asteroid();
    return format(
        "No SPK segment (target={}, center={}) is loaded for configured perturber '{}'. Load an SPK kernel that "
        "provides it ({}){}.",
        p.target, p.center, node.name,
        asteroid ? "the N16 asteroid perturbers require sb441-n16.bsp"
                 : "Sun/planet/Moon chains require a planetary ephemeris such as de440.bsp",
        asteroid ? ", or build the system without asteroid perturbers (a ForceModelTier that excludes asteroids, or "
                   "a builder without .asteroids())"
                 : "");
  }
  for (const PerturberNode& c : node.children) {
    if (auto m = check_perturber_chain(spk, c)) return m;
  }
  return std::nullopt;
}

// --- the system ---------------------------------------------------------------------

std::vector<std::pair<std::uint64_t, std::uint64_t>> tier_harmonics(ForceModelTier tier) {
  using T = Origin::Tag;
  // The pairs are a body's tag and the highest degree asked for it. Standard and Full include the
  // Earth, so they need its gravity field loaded, while Basic asks only for the Sun's built-in
  // record and builds without any field.
  const auto t = [](T tag) { return static_cast<std::uint64_t>(tag); };
  switch (tier) {
    case ForceModelTier::Approximate: return {};
    case ForceModelTier::Basic: return {{t(T::Sun), 2}};
    case ForceModelTier::Standard: return {{t(T::Sun), 2}, {t(T::Earth), 4}, {t(T::JupiterBarycenter), 2}};
    case ForceModelTier::Full:
      return {{t(T::Sun), 4},
              {t(T::Mercury), 10},
              {t(T::Venus), 10},
              {t(T::Earth), 10},
              {t(T::Moon), 10},
              {t(T::MarsBarycenter), 10},
              {t(T::JupiterBarycenter), 8},
              {t(T::SaturnBarycenter), 8},
              {t(T::UranusBarycenter), 4},
              {t(T::NeptuneBarycenter), 6}};
  }
  // Reached only by a value outside the enumerators, which then counts as a tier without
  // harmonics.
  return {};
}

bool tier_has_asteroids(ForceModelTier tier) {
  return tier == ForceModelTier::Standard || tier == ForceModelTier::Full;
}

std::vector<Origin> tier_bodies(ForceModelTier tier) {
  using T = Origin::Tag;
  // The order matches the one in which build numbers the bodies, with the Moon directly after the
  // Earth although it is a child node there. A change to either order should be made in both.
  std::vector<Origin> out = {Origin::sun(),
                             Origin(T::Mercury),
                             Origin(T::Venus),
                             Origin::earth(),
                             Origin::moon(),
                             Origin(T::MarsBarycenter),
                             Origin(T::JupiterBarycenter),
                             Origin(T::SaturnBarycenter),
                             Origin(T::UranusBarycenter),
                             Origin(T::NeptuneBarycenter),
                             Origin(T::PlutoBarycenter)};
  if (tier_has_asteroids(tier)) {
    for (std::uint32_t n : kAsteroidPerturbers) out.push_back(Origin::asteroid(n).value());
  }
  return out;
}

// Looks at the top level only, so the Moon, held as the Earth's child, gives null here; find_node
// finds it. The pointer refers into the perturber list and should not be kept across a change to
// that list.
const PerturberNode* DynamicalSystem::find_top_level(const Origin& origin) const {
  for (const PerturberNode& p : perturbers) {
    if (p.origin == origin) return &p;
  }
  return nullptr;
}

// Searches the top level and one level of satellites; a satellite of a satellite would not be
// found.
const PerturberNode* DynamicalSystem::find_node(const Origin& origin) const {
  for (const PerturberNode& p : perturbers) {
    if (p.origin == origin) return &p;
    for (const PerturberNode& c : p.children) {
      if (c.origin == origin) return &c;
    }
  }
  return nullptr;
}

void DynamicalSystem::with_perturber(PerturberNode node) {
  // A zero Sun GM would make the mass ratios below divide by zero, so it is treated like the Sun
  // itself, with no outer limit to the body's influence. Otherwise the Earth, at a mass ratio near
  // 3e-6, gets a Hill radius of about 0.01 au and a sphere of influence of about 0.0062 au.
  if (node.origin.tag() == Origin::Tag::Sun || sun_gm == 0.0) {
    node.hill_radius = node.soi_radius = std::numeric_limits<double>::infinity();
  } else {
    node.hill_radius = node.semi_major_axis * std::cbrt(node.gm / (3.0 * sun_gm));
    node.soi_radius = node.semi_major_axis * std::pow(node.gm / sun_gm, 0.4);
  }
  // The satellites must already be attached when a node arrives here: radii, indices and companion
  // views are worked out once, just before the node is moved into the list. The index counter is
  // the system's body_count, which thereby grows by the node and all its satellites.
  node.set_child_radii();
  node.assign_indices(body_count);
  perturbers.push_back(std::move(node));
}

Result<DynamicalSystem, std::string> DynamicalSystem::build(std::shared_ptr<const SPKSet> spk,
                                                            std::shared_ptr<const GmTable> gm, ForceModelTier tier,
                                                            Frame frame, const GravityFieldMap& fields,
                                                            std::shared_ptr<const BPCSet> bpc) {
  using T = Origin::Tag;
  DynamicalSystem sys;
  sys.frame = frame;
  // Set before any node is added, because with_perturber reads sun_gm for the radii and takes zero
  // to mean that there is no Sun to measure against.
  sys.sun_gm = gm_km3_s2(*gm, 10, "Sun GM not found in TPC") * gm->unit_factor;

  PerturberNode sun = build_perturbers(Origin::sun(), *gm);
  PerturberNode earth = build_perturbers(Origin::earth(), *gm);
  // Made by hand because the nominal table lists the Moon at 1.0 au, its distance from the Sun,
  // whereas a child node needs its distance from the Earth, 0.00257 au.
  PerturberNode moon;
  moon.name = "Moon";
  moon.origin = Origin::moon();
  moon.gm = gm_km3_s2(*gm, 301, "Moon GM not found in TPC") * gm->unit_factor;
  moon.semi_major_axis = 0.00257;
  earth.children.push_back(std::move(moon));

  sys.root.name = "Solar System Barycenter";
  sys.root.origin = Origin::ssb();

  sys.with_perturber(std::move(sun));
  sys.with_perturber(build_perturbers(Origin(T::Mercury), *gm));
  sys.with_perturber(build_perturbers(Origin(T::Venus), *gm));
  sys.with_perturber(std::move(earth));
  for (T tag : {T::MarsBarycenter, T::JupiterBarycenter, T::SaturnBarycenter, T::UranusBarycenter,
                T::NeptuneBarycenter, T::PlutoBarycenter}) {
    sys.with_perturber(build_perturbers(Origin(tag), *gm));
  }
  if (tier_has_asteroids(tier)) {
    for (std::uint32_t n : kAsteroidPerturbers) {
      sys.with_perturber(build_perturbers(Origin::asteroid(n).value(), *gm));
    }
  }

  for (const auto& [tag, degree] : tier_harmonics(tier)) {
    const Origin body = tag_origin(tag);
    auto record = harmonic_record(body, static_cast<std::size_t>(degree), frame, fields, *gm, bpc);
    // The first record that cannot be made ends the build, so a system is never returned with a
    // requested record silently left out for lack of its field.
    if (!record.ok()) return err(std::move(record).error());
    for (PerturberNode& p : sys.perturbers) {
      if (p.origin == body) p.harmonics = std::move(record).value();
    }
  }
  // Switched on for every tier, Approximate included.
  sys.relativistic = true;

  for (const PerturberNode& p : sys.perturbers) {
    if (auto m = check_perturber_chain(*spk, p)) return err(std::move(*m));
  }
  // The tables are moved in only now because the steps above still read them through the
  // parameters, which are empty afterwards.
  sys.spk = std::move(spk);
  sys.gm = std::move(gm);
  sys.bpc = std::move(bpc);

  for (const PerturberNode& p : sys.perturbers) {
    if (sys.barycentre_mass_count >= kMaxBodies) throw FatalError("barycentre mass table holds at most 32 bodies");
    // One entry per top-level body, with its satellites' GM added in: the Moon counts within the
    // Earth's entry and has none of its own, so its mass is not counted twice.
    sys.barycentre_masses[sys.barycentre_mass_count++] = {p.body_index, p.total_gm()};
  }
  return sys;
}

// --- built systems ------------------------------------------------------------------

Result<BuiltSystem, PropagationError> BuiltSystem::from_ephemeris(const EphemerisData& store, ForceModelTier tier,
                                                                  Frame frame) {
  // NOTE: the body states of the force model rotate only by the constant
  // ICRF/ecliptic rotation. Tiers with harmonic bodies refuse other frames
  // when they make their records; the others would build and then fail at
  // every evaluation, so they are refused here instead.
  if (tier_harmonics(tier).empty() && (frame == Frame::ITRF93 || frame == Frame::Galactic)) {
    // This refusal is an ordinary error result. A tier with harmonic bodies asked for the same
    // frame ends in a FatalError thrown from require_rotating_frame, so a caller that wants to
    // survive both has to handle both.
    return err(PropagationError::system_build(
        format("{} is not a valid integration frame for DynamicalSystem: only ICRF and EclipticJ2000 have a constant "
               "rotation for the body states",
               frame_name(frame))));
  }
  auto sys = DynamicalSystem::build(store.spk, store.gm, tier, frame, store.gravity_fields, store.bpc);
  if (!sys.ok()) return err(PropagationError::system_build(std::move(sys).error()));
  BuiltSystem b;
  b.system_ = std::make_shared<const DynamicalSystem>(std::move(sys).value());
  // The counter itself is shared and its present value is stored beside it, which lets
  // check_request notice later that the ephemeris store has moved on since the build.
  b.source_ = store.generation;
  b.built_generation_ = store.generation_value();
  b.tier_ = tier;
  b.frame_ = frame;
  return b;
}

Result<BuiltSystem, EngineError> BuiltSystem::from_context(const Context& context, ForceModelTier tier, Frame frame) {
  auto b = from_ephemeris(context.ephemeris(), tier, frame);
  if (!b.ok()) {
    const PropagationError& e = b.error();
    // A build failure keeps its kind and bare reason; any other propagation error is passed on as
    // its message text.
    if (e.which() == PropagationError::Case::SystemBuild) return err(EngineError::system_build(e.reason()));
    return err(EngineError::propagation(e.message()));
  }
  return std::move(b).value();
}

void BuiltSystem::set_encounter_timescale_divisor(double divisor) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values. The call then returns without a word and the earlier divisor stays in force.
  if (!(divisor > 0.0)) return;
  divisor_ = divisor;
  // The system is not yet shared with any propagation when a caller sets its
  // divisor; the copy keeps earlier holders unaffected all the same.
  auto copy = std::make_shared<DynamicalSystem>(*system_);
  // The divisor is kept twice, in the system for the propagation and in divisor_ for
  // check_request, and the two must change together.
  copy->encounter_timescale_divisor = divisor;
  system_ = std::move(copy);
}

// The checks run from the generation through frame and tier to the divisor, and only the first
// difference is reported. Staleness comes first because a system built from outdated data is of no
// use even when all settings agree.
Result<Unit, PropagationError> BuiltSystem::check_request(Frame frame, ForceModelTier tier, double divisor) const {
  const std::uint64_t now = source_->load();
  if (now != built_generation_) return err(PropagationError::stale_ephemeris(built_generation_, now));
  if (frame != frame_) {
    return err(PropagationError::key_mismatch(BuiltSystemKeyMismatch{BuiltSystemKeyMismatch::Setting::Frame,
                                                                      std::string(frame_name(frame_)),
                                                                      std::string(frame_name(frame))}));
  }
  if (tier != tier_) {
    return err(PropagationError::key_mismatch(BuiltSystemKeyMismatch{
        BuiltSystemKeyMismatch::Setting::ForceModel, std::string(force_model_tier_name(tier_)),
        std::string(force_model_tier_name(tier))}));
  }
  // The match is exact, with no tolerance, and a NaN request counts as a mismatch because NaN
  // equals nothing.
  if (!(divisor == divisor_)) {
    BuiltSystemKeyMismatch m;
    m.setting = BuiltSystemKeyMismatch::Setting::Divisor;
    m.built_divisor = divisor_;
    m.requested_divisor = divisor;
    return err(PropagationError::key_mismatch(m));
  }
  return Unit{};
}

// Compares the identity of the shared objects, not their contents: a second store loaded from the
// same kernels does not match. Whether the shared generation has advanced since the build is not
// looked at here but in check_request.
bool BuiltSystem::built_from(const EphemerisData& store) const {
  return system_->spk.get() == store.spk.get() && system_->gm.get() == store.gm.get() &&
         system_->bpc.get() == store.bpc.get() && source_.get() == store.generation.get();
}

}  // namespace trelline
