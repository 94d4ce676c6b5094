#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/integrators/system/body_geometry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>

#include "trelline/coordinates/elements.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The states (km, km/s) of one epoch's records, by record index. Left
// uninitialised: every fill writes the entries it reads, and zeroing all
// forty-eight cost as much as evaluating two records.
union RecordStates {
  RecordStates() {}
  SpkState at[kMaxUniqueSegments];
};

// Rotates a barycentric ICRF state into the integration frame in place.
void rotate_into(Frame frame, State6& s) {
  switch (frame) {
    case Frame::ICRF: return;
    case Frame::EclipticJ2000: rotate_icrf_to_ecliptic(s); return;
    case Frame::ITRF93: throw FatalError("ITRF93 is not a valid integration frame for DynamicalSystem");
    case Frame::Galactic:
      // Built systems never carry this frame; see BuiltSystem::from_ephemeris.
      throw FatalError("Galactic is not a valid integration frame for DynamicalSystem");
  }
}

// Writes one body's barycentric state, summed over its chain's records and
// converted to au and au/day, into its table row. The sum stays in registers
// and goes straight to the row: built in a local array and handed to the
// frame rotation, its halves were stored and read back in different widths,
// a stall at every row of every epoch. ICRF needs no rotation at all, and
// the ecliptic one runs on the registers, without a call per row.
namespace TARSEL_UNITY_ID {
inline void store_row(Frame frame, const SegmentCache::Chain& chain, const SpkState* states,
                      std::array<double, 3>& position, std::array<double, 3>& velocity) {
  double x0 = 0.0, x1 = 0.0, x2 = 0.0, x3 = 0.0, x4 = 0.0, x5 = 0.0;
  for (std::size_t i = 0; i < chain.count; ++i) {
    const SpkState& st = states[chain.records[i]];
    x0 += st.x * kKmToAu;
    x1 += st.y * kKmToAu;
    x2 += st.z * kKmToAu;
    x3 += st.vx * kKmPerSToAuPerDay;
    x4 += st.vy * kKmPerSToAuPerDay;
    x5 += st.vz * kKmPerSToAuPerDay;
  }
  if (frame == Frame::ICRF) {
    position[0] = x0;
    position[1] = x1;
    position[2] = x2;
    velocity[0] = x3;
    velocity[1] = x4;
    velocity[2] = x5;
    return;
  }
  if (frame == Frame::EclipticJ2000) {
    position[0] = x0;
    ecliptic_yz(x1, x2, position[1], position[2]);
    velocity[0] = x3;
    ecliptic_yz(x4, x5, velocity[1], velocity[2]);
    return;
  }
  State6 x{x0, x1, x2, x3, x4, x5};
  rotate_into(frame, x);
  position = {x[0], x[1], x[2]};
  velocity = {x[3], x[4], x[5]};
}
}  // namespace TARSEL_UNITY_ID

// Mean radii (km) by origin tag 1 to 11.
constexpr double kMeanRadiusKm[12] = {0,      695700, 2439.4, 6051.8, 6378.137, 1737.4,
                                      3389.5, 71492,  60330,  25559,  24764,    1188.3};

BodyDescriptor describe(const PerturberNode& node, bool flattened) {
  BodyDescriptor d;
  const auto tag = static_cast<std::size_t>(node.origin.tag());
  if (tag >= 1 && tag <= 11) {
    d.has_radius = true;
    d.radius = kMeanRadiusKm[tag] / kAuKm;
  }
  d.is_earth = node.origin.tag() == Origin::Tag::Earth;
  d.has_hill_radius = std::isfinite(node.hill_radius) && node.hill_radius > 0.0;
  d.hill_radius = node.hill_radius;
  if (d.is_earth) {
    d.equatorial_radius = 4.26352124542639e-05;
    d.polar_radius = 4.249226465925347e-05;
  } else if (node.origin.tag() == Origin::Tag::MarsBarycenter) {
    d.equatorial_radius = 2.2702127938776873e-05;
    d.polar_radius = 2.2568503042202726e-05;
  }
  d.name = node.name;
  d.origin = node.origin;
  d.gm = node.gm;
  // An infinite Hill radius is the Sun's; a NaN one says nothing about the
  // body and takes the small default zone, like zero.
  if (std::isinf(node.hill_radius)) {
    d.zone_radius = 0.387;
  } else if (node.hill_radius > 0.0 || (!flattened && !std::isnan(node.hill_radius))) {
    d.zone_radius = std::min(3.0 * node.hill_radius, 0.5);
  } else {
    d.zone_radius = 0.01;
  }
  return d;
}

}  // namespace

void flatten_body_event_geometry(const PerturberNode& node, std::vector<BodyDescriptor>& out) {
  out.push_back(describe(node, true));
  for (const PerturberNode& c : node.children) flatten_body_event_geometry(c, out);
}

PropagationContext::PropagationContext(std::shared_ptr<const DynamicalSystem> s) : system_(std::move(s)) {
  const auto index = [&](const PerturberNode& n) {
    const auto tag = static_cast<std::size_t>(n.origin.tag());
    if (tag < plain_nodes_.size()) {
      if (plain_nodes_[tag] == nullptr) plain_nodes_[tag] = &n;
    } else if (n.origin.is_asteroid() && asteroid_count_ < kMaxBodies) {
      asteroid_numbers_[asteroid_count_] = n.origin.asteroid_number();
      asteroid_nodes_[asteroid_count_++] = &n;
    }
  };
  for (const PerturberNode& p : system_->perturbers) {
    index(p);
    for (const PerturberNode& c : p.children) index(c);
    // The Sun keeps its row: the relativistic term reads it whatever its GM.
    if (p.gm == 0.0 && p.children.empty() && std::holds_alternative<PointMassOnly>(p.harmonics) &&
        p.origin.tag() != Origin::Tag::Sun && p.body_index < kMaxBodies) {
      massless_bodies_ |= std::uint32_t{1} << p.body_index;
    }
  }
}

const PerturberNode* PropagationContext::node_of(const Origin& o) const {
  const auto tag = static_cast<std::size_t>(o.tag());
  if (tag < plain_nodes_.size()) return plain_nodes_[tag];
  if (!o.is_asteroid()) return nullptr;
  const std::uint32_t number = o.asteroid_number();
  for (std::size_t i = 0; i < asteroid_count_; ++i) {
    if (asteroid_numbers_[i] == number) return asteroid_nodes_[i];
  }
  return nullptr;
}

PropagationContext PropagationContext::from_system(std::shared_ptr<const DynamicalSystem> system) {
  return PropagationContext(std::move(system));
}

void PropagationContext::set_thrust(std::optional<ThrustParams> thrust) {
  thrust_ = std::move(thrust);
  massless_thrust_reference_ = false;
  thrust_reference_rows_.clear();
  thrust_references_.clear();
  if (!thrust_) return;
  for (const ThrustArc& arc : thrust_->arcs) {
    const PerturberNode* b = arc.reference_body.tag() == Origin::Tag::SolarSystemBarycenter
                                 ? nullptr
                                 : system_->find_node(arc.reference_body);
    thrust_reference_rows_.push_back(b ? static_cast<int>(b->body_index) : -1);
    if (b != nullptr && massless_row(b->body_index)) massless_thrust_reference_ = true;
  }
  thrust_references_.resize(thrust_->arcs.size());
}

std::array<double, 3> PropagationContext::barycentric(const std::array<double, 3>& r,
                                                      const SegmentCache::BodyTable& table) const {
  std::array<double, 3> rb = r;
  if (const PerturberNode* o = origin_node()) {
    for (int k = 0; k < 3; ++k) rb[k] += table.positions[o->body_index][k];
  }
  return rb;
}

bool PropagationContext::is_excluded(const Origin& o) const {
  for (const Origin& e : excluded_bodies) {
    if (e == o) return true;
  }
  return false;
}

bool PropagationContext::exclusions_current() const {
  // This runs at every force evaluation, so the list is compared as memory
  // with the byte-for-byte copy taken when the mask was built. Equal bytes
  // are equal origins. The reverse need not hold (an origin has padding), but
  // an edit that rewrites an entry with its own value costs no more than one
  // needless refresh, which rebuilds the same mask.
  static_assert(std::is_trivially_copyable_v<Origin>);
  const std::size_t n = excluded_bodies.size();
  if (n != exclusions_seen_count_) return false;
  return n == 0 || std::memcmp(excluded_bodies.data(), exclusions_seen_.data(), n * sizeof(Origin)) == 0;
}

bool PropagationContext::refresh_exclusions() {
  if (exclusions_current()) return true;
  ++exclusions_stamp_;
  excluded_rows_ = 0;
  if (excluded_bodies.size() > kMaxCachedExclusions) {
    // Never matched: every evaluation asks the list.
    exclusions_seen_count_ = std::numeric_limits<std::size_t>::max();
    return false;
  }
  // Bytes, padding included, so that the list compares equal until it is
  // written to.
  if (!excluded_bodies.empty()) {
    std::memcpy(exclusions_seen_.data(), excluded_bodies.data(), excluded_bodies.size() * sizeof(Origin));
  }
  exclusions_seen_count_ = excluded_bodies.size();
  // Every body of the tree has its row: a companion is excluded on its own.
  const auto mark = [&](const PerturberNode& n) {
    if (n.body_index < kMaxBodies && is_excluded(n.origin)) excluded_rows_ |= std::uint32_t{1} << n.body_index;
  };
  for (const PerturberNode& p : system_->perturbers) {
    mark(p);
    for (const PerturberNode& c : p.children) mark(c);
  }
  return true;
}

bool PropagationContext::origin_rows(std::size_t slot) {
  const PerturberNode* o = origin_node();
  return o == nullptr || !massless_row(o->body_index) || fill_massless_rows(slot).ok();
}

const PerturberNode* PropagationContext::origin_node() const {
  if (origin_.tag() == Origin::Tag::SolarSystemBarycenter) return nullptr;
  return node_of(origin_);
}

// --- the segment cache ----------------------------------------------------------------

SPKError PropagationContext::missing_pair(const SpkPair& pair) const {
  // Name the first body, in tree order, whose chain uses the pair.
  std::string body = text::format("<no configured body uses ({}, {})>", pair.target, pair.center);
  bool found = false;
  const auto visit = [&](const PerturberNode& n) {
    const BodyChain c = body_chain(n.origin);
    for (std::size_t i = 0; i < c.count && !found; ++i) {
      if (c.pairs[i] == pair) {
        body = n.name;
        found = true;
      }
    }
  };
  for (const PerturberNode& p : system_->perturbers) {
    visit(p);
    for (const PerturberNode& c : p.children) visit(c);
  }
  return SPKError::missing_segment(body, pair.target, pair.center);
}

Result<RecordView, SPKError> PropagationContext::covering_record(const SpkPairEntry& entry, double tau,
                                                                double t) const {
  const SpkSegment* seg = entry.covering(tau);
  if (seg == nullptr) return err(SPKError::epoch_out_of_range(t, entry.pair.target, entry.pair.center));
  auto rec = seg->resolve_record(t);
  if (!rec.ok()) return err(std::move(rec).error());
  if (rec->n > kMaxChebyshevCoefficients) {
    throw FatalError(text::format("Chebyshev coefficient count {} exceeds MAX_CHEBYSHEV_COEFFS {}", rec->n,
                                  kMaxChebyshevCoefficients));
  }
  return rec.value();
}

Result<Unit, SPKError> PropagationContext::resolve_records(double t, double tau, bool rebuild) {
  SegmentCache& c = cache_;
  if (rebuild) {
    std::array<RecordView, kMaxUniqueSegments> records{};
    std::array<SpkPair, kMaxUniqueSegments> keys{};
    std::array<const SpkPairEntry*, kMaxUniqueSegments> entries{};
    std::array<SegmentCache::Chain, kMaxBodies> chains{};
    std::size_t count = 0;
    std::uint64_t massive = 0, massless = 0;
    double lower = -kInf, upper = kInf;
    const auto add_body = [&](const PerturberNode& n) -> Result<Unit, SPKError> {
      const BodyChain chain = body_chain(n.origin);
      SegmentCache::Chain entry;
      for (std::size_t i = 0; i < chain.count; ++i) {
        std::size_t k = 0;
        while (k < count && !(keys[k] == chain.pairs[i])) ++k;
        if (k == count) {
          if (count == kMaxUniqueSegments) {
            throw FatalError(
                text::format("Unique segment count exceeds MAX_UNIQUE_SEGMENTS ({})", kMaxUniqueSegments));
          }
          const SpkPair& pair = chain.pairs[i];
          const SpkPairEntry* found = system_->spk->entry(pair.target, pair.center);
          if (found == nullptr) return err(missing_pair(pair));
          auto rec = covering_record(*found, tau, t);
          if (!rec.ok()) return err(std::move(rec).error());
          records[count] = rec.value();
          keys[count] = pair;
          entries[count] = found;
          lower = std::max(lower, rec->mid - rec->radius);
          upper = std::min(upper, rec->mid + rec->radius);
          ++count;
        }
        entry.records[entry.count++] = k;
        (massless_row(n.body_index) ? massless : massive) |= std::uint64_t{1} << k;
      }
      if (n.body_index >= kMaxBodies) throw FatalError("body table index above 31");
      chains[n.body_index] = entry;
      return Unit{};
    };
    for (const PerturberNode& p : system_->perturbers) {
      if (auto r = add_body(p); !r.ok()) return r;
      for (const PerturberNode& ch : p.children) {
        if (auto r = add_body(ch); !r.ok()) return r;
      }
    }
    c.records = records;
    c.pair_keys = keys;
    c.pair_entries = entries;
    c.record_count = count;
    c.chains = chains;
    c.massive_records = massive;
    c.massless_records = massless;
    c.lower = lower;
    c.upper = upper;
    c.built = true;
    return Unit{};
  }
  // NOTE: records are replaced in place; until every one covers tau the
  // window is empty, so a failure part-way leaves no record trusted outside
  // its own interval.
  c.lower = kInf;
  c.upper = -kInf;
  double lower = -kInf, upper = kInf;
  for (std::size_t k = 0; k < c.record_count; ++k) {
    RecordView& rec = c.records[k];
    if (rec.n == 0) {
      return err(SPKError::missing_segment(text::format("<no configured body uses ({}, {})>", c.pair_keys[k].target,
                                                        c.pair_keys[k].center),
                                           c.pair_keys[k].target, c.pair_keys[k].center));
    }
    if (!(rec.mid - rec.radius <= tau && tau <= rec.mid + rec.radius)) {
      auto fresh = covering_record(*c.pair_entries[k], tau, t);
      if (!fresh.ok()) return err(std::move(fresh).error());
      rec = fresh.value();
    }
    lower = std::max(lower, rec.mid - rec.radius);
    upper = std::min(upper, rec.mid + rec.radius);
  }
  c.lower = lower;
  c.upper = upper;
  return Unit{};
}

Result<std::size_t, SPKError> PropagationContext::perturber_states(double t) {
  SegmentCache& c = cache_;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(t);
  if (c.has_last && bits == c.last_epoch_bits) return c.last_slot;
  // The filled slots hold distinct epochs, so the order of the search does
  // not change its answer. An integrator's stages come back in the order
  // they were first evaluated: the slot after the last one answered is
  // tried first.
  if (c.has_last) {
    const std::size_t s = (c.last_slot + 1) % kBodyTableSlots;
    if (s < c.filled && c.keys[s] == t) {
      c.last_epoch_bits = bits;
      c.last_slot = s;
      return s;
    }
  }
  for (std::size_t i = 0; i < c.filled; ++i) {
    const std::size_t s = (c.next_slot + kBodyTableSlots - 1 - i) % kBodyTableSlots;
    if (c.keys[s] == t) {
      c.last_epoch_bits = bits;
      c.last_slot = s;
      c.has_last = true;
      return s;
    }
  }
  const double tau = seconds_past_j2000(t);
  if (!c.built) {
    if (auto r = resolve_records(t, tau, true); !r.ok()) return err(std::move(r).error());
  } else if (!(c.lower <= tau && tau <= c.upper)) {
    if (auto r = resolve_records(t, tau, false); !r.ok()) return err(std::move(r).error());
  }

  const std::size_t s = c.next_slot;
  c.next_slot = (s + 1) % kBodyTableSlots;
  c.filled = std::min(c.filled + 1, kBodyTableSlots);
  c.keys[s] = t;
  SegmentCache::BodyTable& table = c.tables[s];
  table.epoch = t;
  table.relativity_ready = false;
  table.massless_ready = massless_bodies_ == 0;
  table.rotations_ready = 0;
  table.indirect_ready = 0;

  // Only the records of bodies with mass, each built in its place.
  RecordStates states;
  for (std::uint64_t m = c.massive_records; m != 0; m &= m - 1) {
    const auto k = static_cast<std::size_t>(std::countr_zero(m));
    ::new (&states.at[k]) SpkState(chebyshev_state(c.records[k], tau));
  }
  ++c.evaluations;

  const Frame frame = system_->frame;
  const auto fill = [&](const PerturberNode& n) {
    if (massless_row(n.body_index)) return;
    TARSEL_UNITY_ID::store_row(frame, c.chains[n.body_index], states.at, table.positions[n.body_index],
              table.velocities[n.body_index]);
  };
  for (const PerturberNode& p : system_->perturbers) {
    fill(p);
    for (const PerturberNode& ch : p.children) fill(ch);
  }
  c.last_epoch_bits = bits;
  c.last_slot = s;
  c.has_last = true;
  return s;
}

Result<Unit, SPKError> PropagationContext::fill_massless_rows(std::size_t slot) {
  SegmentCache& c = cache_;
  SegmentCache::BodyTable& table = c.tables[slot];
  if (table.massless_ready) return Unit{};
  const double t = table.epoch;
  const double tau = seconds_past_j2000(t);
  // The records still cover the epoch unless the integration has moved on
  // since the table was filled; then the pairs are looked up afresh.
  const bool covered = c.lower <= tau && tau <= c.upper;
  RecordStates states;
  for (std::uint64_t m = c.massless_records; m != 0; m &= m - 1) {
    const auto k = static_cast<std::size_t>(std::countr_zero(m));
    if (covered) {
      ::new (&states.at[k]) SpkState(chebyshev_state(c.records[k], tau));
    } else {
      auto rec = covering_record(*c.pair_entries[k], tau, t);
      if (!rec.ok()) return err(std::move(rec).error());
      ::new (&states.at[k]) SpkState(chebyshev_state(rec.value(), tau));
    }
  }
  for (const PerturberNode& n : system_->perturbers) {
    if (!massless_row(n.body_index)) continue;
    TARSEL_UNITY_ID::store_row(system_->frame, c.chains[n.body_index], states.at, table.positions[n.body_index],
              table.velocities[n.body_index]);
  }
  table.massless_ready = true;
  return Unit{};
}

std::size_t PropagationContext::fill_body_table(std::size_t slot, RelativityRow* rows) const {
  const DynamicalSystem& sys = *system_;
  const SegmentCache::BodyTable& table = cache_.tables[slot];
  std::size_t n = 0;
  const bool current = exclusions_current();
  for (std::size_t i = 0; i < sys.barycentre_mass_count && n < kMaxBodies; ++i) {
    const auto [index, gm] = sys.barycentre_masses[i];
    if (massless_row(index)) continue;
    if (excluded_bodies.empty()) {
      rows[n++] = RelativityRow{gm, table.positions[index], table.velocities[index]};
      continue;
    }
    // An excluded body exerts no force, so its potential must not enter the
    // relativistic term either: for an object on top of it (the overlap
    // policy that excludes the body it starts on) that potential diverges.
    // Without the Sun, the term's only source, there is no term at all. The
    // body's companions stay, each at its own place when the body is out,
    // and a companion that is out leaves the body's row.
    const PerturberNode& p = sys.perturbers[i];
    const bool body_out = excluded_perturber(p, current);
    if (body_out && i == 0) return 0;
    double row_gm = body_out ? 0.0 : p.gm;
    bool companion_out = false;
    for (const PerturberNode& c : p.children) {
      if (excluded_perturber(c, current)) {
        companion_out = true;
      } else if (body_out) {
        if (n < kMaxBodies && c.gm != 0.0) {
          rows[n++] = RelativityRow{c.total_gm(), table.positions[c.body_index], table.velocities[c.body_index]};
        }
      } else {
        row_gm += c.total_gm();
      }
    }
    if (body_out || n >= kMaxBodies) continue;
    rows[n++] = RelativityRow{companion_out ? row_gm : gm, table.positions[index], table.velocities[index]};
  }
  return n;
}

// --- body queries -----------------------------------------------------------------------

std::vector<BodyDescriptor> PropagationContext::body_descriptors() const {
  std::vector<BodyDescriptor> out;
  for (const PerturberNode& p : system_->perturbers) flatten_body_event_geometry(p, out);
  return out;
}

std::optional<BodyDescriptor> PropagationContext::central_body_descriptor() const {
  if (origin_.tag() == Origin::Tag::SolarSystemBarycenter) return std::nullopt;
  const PerturberNode* n = system_->find_top_level(origin_);
  if (n == nullptr) return std::nullopt;
  return describe(*n, false);
}

std::optional<double> PropagationContext::body_gm(const Origin& body) const {
  // Detectors ask for bodies' GMs at every step end: the indexed node
  // answers when it is a top-level one (the first in the tree with that
  // origin, hence the one the walk of the top level would find); a
  // satellite or a body the index does not hold takes the walk.
  const PerturberNode* n = node_of(body);
  const std::vector<PerturberNode>& top = system_->perturbers;
  const std::less<const PerturberNode*> before;
  if (n == nullptr || before(n, top.data()) || !before(n, top.data() + top.size())) {
    n = system_->find_top_level(body);
  }
  if (n == nullptr) return std::nullopt;
  return n->gm;
}

std::optional<std::array<double, 6>> PropagationContext::body_state_relative_to_origin(const Origin& body, double t) {
  const bool body_is_ssb = body.tag() == Origin::Tag::SolarSystemBarycenter;
  const bool origin_is_ssb = origin_.tag() == Origin::Tag::SolarSystemBarycenter;
  const PerturberNode* body_node = body_is_ssb ? nullptr : node_of(body);
  const PerturberNode* centre_node = origin_node();
  // Both ends in the body table (the barycentre at zero): event detectors
  // ask at every step end, where the force evaluation has filled the table,
  // so this costs a table lookup, not an SPK evaluation per body.
  if ((body_is_ssb || body_node != nullptr) && (origin_is_ssb || centre_node != nullptr)) {
    std::optional<std::size_t> slot;
    if (cache_.has_last && std::bit_cast<std::uint64_t>(t) == cache_.last_epoch_bits) {
      slot = cache_.last_slot;
    } else if (auto filled = perturber_states(t); filled.ok()) {
      slot = filled.value();
    }
    if (slot && ((body_node != nullptr && massless_row(body_node->body_index)) ||
                 (centre_node != nullptr && massless_row(centre_node->body_index)))) {
      // Detectors ask at every step end, and the rows are filled once per
      // table: the filled case is settled here.
      if (!cache_.tables[*slot].massless_ready && !fill_massless_rows(*slot).ok()) slot.reset();
    }
    if (slot) {
      const auto& table = cache_.tables[*slot];
      constexpr std::array<double, 3> zero{};
      const auto& rb = body_node != nullptr ? table.positions[body_node->body_index] : zero;
      const auto& vb = body_node != nullptr ? table.velocities[body_node->body_index] : zero;
      const auto& ro = centre_node != nullptr ? table.positions[centre_node->body_index] : zero;
      const auto& vo = centre_node != nullptr ? table.velocities[centre_node->body_index] : zero;
      // NOTE: built in the caller's storage, element by element; a local
      // array copied out costs more than the table lookup itself (its halves
      // are written and read back in different widths).
      return std::optional<std::array<double, 6>>(
          std::in_place, std::array<double, 6>{rb[0] - ro[0], rb[1] - ro[1], rb[2] - ro[2], vb[0] - vo[0],
                                               vb[1] - vo[1], vb[2] - vo[2]});
    }
  }
  // NOTE: every other path fills and returns this one object, built in the
  // caller's storage.
  std::optional<std::array<double, 6>> x;
  auto& s = x.emplace();
  if (origin_is_ssb) {
    if (body_is_ssb) return x;
    if (auto b = body_state_in_integration_frame(*system_, body, t)) {
      s = *b;
    } else {
      x.reset();
    }
    return x;
  }
  if (!body_is_ssb) {
    auto b = body_state_in_integration_frame(*system_, body, t);
    if (!b) {
      x.reset();
      return x;
    }
    s = *b;
  }
  if (const PerturberNode* n = centre_node) {
    auto slot = perturber_states(t);
    if (!slot.ok() || (massless_row(n->body_index) && !fill_massless_rows(slot.value()).ok())) {
      x.reset();
      return x;
    }
    const auto& table = cache_.tables[slot.value()];
    for (int k = 0; k < 3; ++k) {
      s[k] -= table.positions[n->body_index][k];
      s[k + 3] -= table.velocities[n->body_index][k];
    }
  } else {
    // An origin outside the system (origin switching never sets one) is
    // placed from the SPK set directly.
    auto o = body_state_in_integration_frame(*system_, origin_, t);
    if (!o) {
      x.reset();
      return x;
    }
    for (int k = 0; k < 6; ++k) s[k] -= (*o)[k];
  }
  return x;
}

std::optional<double> PropagationContext::encounter_timescale(const std::array<double, 3>& r, double t) {
  const double divisor = system_->encounter_timescale_divisor;
  if (std::isinf(divisor)) return std::nullopt;
  auto slot = perturber_states(t);
  if (!slot.ok() || !origin_rows(slot.value())) return std::nullopt;
  const auto& table = cache_.tables[slot.value()];
  const std::array<double, 3> rb = barycentric(r, table);
  const bool current = refresh_exclusions();
  double best = std::numeric_limits<double>::max();
  // The orbital period about a body at the object's distance from it.
  const auto period = [&](const PerturberNode& n) {
    // A massless body has no period (and maybe no row yet).
    if (!(n.gm > 0.0)) return false;
    const auto& p = table.positions[n.body_index];
    const double d2 = (rb[0] - p[0]) * (rb[0] - p[0]) + (rb[1] - p[1]) * (rb[1] - p[1]) + (rb[2] - p[2]) * (rb[2] - p[2]);
    if (!(d2 > 0.0)) return false;
    const double d = std::sqrt(d2);
    best = std::fmin(best, 2.0 * M_PI * std::sqrt(d * d * d / n.gm));
    return true;
  };
  // Only the bodies that pull count: an excluded body does not, and its
  // satellites count on their own (without the Earth the Moon still pulls).
  for (const PerturberNode& p : system_->perturbers) {
    // A massless primary counts for nothing (nor do its satellites); asking
    // it first spares the walk of the excluded list.
    if (!(p.gm > 0.0)) continue;
    const bool body_out = excluded_perturber(p, current);
    if (!body_out && !period(p)) continue;
    for (const PerturberNode& c : p.children) {
      if (!excluded_perturber(c, current)) period(c);
    }
  }
  if (!(best < std::numeric_limits<double>::max())) return std::nullopt;
  return best / divisor;
}

std::optional<double> PropagationContext::next_switching_boundary(double t, int direction) const {
  if (!thrust_) return std::nullopt;
  std::optional<double> best;
  const ThrustParams& p = *thrust_;
  for (std::size_t i = 0; i < p.arcs.size(); ++i) {
    const ThrustArc& arc = p.arcs[i];
    if (arc.thrust_n == 0.0 && i >= p.dv_corrections.size()) continue;
    const double k = arc.sharpness;
    if (!(k > 0.0)) continue;
    // At a distance w from an edge tanh(k w) differs from 1 by about
    // 2e-15: the window where the switching is felt. Inside it no step may
    // exceed c, which resolves the transition; outside, a step may reach
    // the window but not jump it.
    const double w = 34.53877639491069 / (2.0 * k);
    const double lo = arc.start_mjd_tdb - w;
    const double hi = arc.end_mjd_tdb + w;
    const double span = hi - lo;
    if (!(span > 0.0)) continue;
    const double c = std::fmin(span / 32.0, 2.0 / k);
    double value = 0.0;
    if (direction >= 0) {
      if (t >= hi) continue;
      value = lo > t ? std::fmax(lo - t, c) : c;
    } else {
      if (lo >= t) continue;
      value = t > hi ? std::fmax(t - hi, c) : c;
    }
    value = std::fmax(value, 1e-9);
    if (!best || value < *best) best = value;
  }
  return best;
}

std::optional<DominantBody> PropagationContext::dominant_body(const std::array<double, 3>& r, double t) {
  auto slot = perturber_states(t);
  if (!slot.ok() || !origin_rows(slot.value())) return std::nullopt;
  const auto& table = cache_.tables[slot.value()];
  const std::array<double, 3> rb = barycentric(r, table);
  const PerturberNode* winner = nullptr;
  double best = kInf;
  for (const PerturberNode& n : system_->perturbers) {
    if (!(n.gm > 0.0) || !std::isfinite(n.hill_radius)) continue;
    const auto& p = table.positions[n.body_index];
    const double d = std::hypot(rb[0] - p[0], rb[1] - p[1], rb[2] - p[2]);
    if (d < n.hill_radius / 2.0 && d < best) {
      best = d;
      winner = &n;
    }
  }
  if (winner == nullptr) return std::nullopt;
  return DominantBody{winner->name, winner->origin, winner->gm, table.positions[winner->body_index],
                      table.velocities[winner->body_index], winner->hill_radius};
}

// --- states straight from the SPK set ------------------------------------------------------

std::optional<std::array<double, 6>> body_state_in_integration_frame(const DynamicalSystem& system,
                                                                     const Origin& body, double t) {
  const BodyChain chain = body_chain(body);
  if (chain.count == 0) return std::nullopt;
  const double tau = seconds_past_j2000(t);
  // Each pair's state is converted to au and au/day before it is added.
  State6 x{};
  for (std::size_t i = 0; i < chain.count; ++i) {
    const SpkPairEntry* entry = system.spk->entry(chain.pairs[i].target, chain.pairs[i].center);
    if (entry == nullptr) return std::nullopt;
    const SpkSegment* seg = entry->covering(tau);
    if (seg == nullptr) return std::nullopt;
    const auto s = seg->state_at(t);
    if (!s.ok()) return std::nullopt;
    x[0] += s->x / kAuKm;
    x[1] += s->y / kAuKm;
    x[2] += s->z / kAuKm;
    x[3] += s->vx / kAuKm * 86400.0;
    x[4] += s->vy / kAuKm * 86400.0;
    x[5] += s->vz / kAuKm * 86400.0;
  }
  rotate_into(system.frame, x);
  return x;
}

namespace {

// The first of `nodes` or their satellites, depth first (a body before its
// satellites), that coincides with the state: a satellite is as much an
// ephemeris body as the body it circles.
std::optional<CoincidentBody> coincident_in(const DynamicalSystem& system, const std::vector<PerturberNode>& nodes,
                                            const std::array<double, 3>& r, const std::array<double, 3>& v,
                                            double t) {
  for (const PerturberNode& n : nodes) {
    if (const auto s = body_state_in_integration_frame(system, n.origin, t)) {
      const double dr = std::hypot(r[0] - (*s)[0], r[1] - (*s)[1], r[2] - (*s)[2]);
      const double dv = std::hypot(v[0] - (*s)[3], v[1] - (*s)[4], v[2] - (*s)[5]);
      if (dr < 6.685e-6 && dv < 5.775e-5) return CoincidentBody{&n, dr, dv};
    }
    if (auto found = coincident_in(system, n.children, r, v, t)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CoincidentBody> find_coincident_body(const DynamicalSystem& system, const std::array<double, 3>& r,
                                                   const std::array<double, 3>& v, double t) {
  return coincident_in(system, system.perturbers, r, v, t);
}

}  // namespace trelline
