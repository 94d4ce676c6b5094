// Orbit batches: the order in which construction refuses inconsistent columns,
// per-orbit setters that must not touch the batch when the index is bad, the
// copy of one orbit with all its records, the ordering and names of solved
// parameter columns, the sorted and canonical storage of wide cross
// covariances, the scaling and Jacobian mapping of their state components,
// and the diagnostic forms of states and errors.
#include "trelline/orbits.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the message of an exception of type E or derived from it. An exception of another type
// passes through to the test framework.
template <class E, class F>
std::string thrown_message(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and an empty string goes back to the caller.
  ADD_FAILURE() << "expected an exception";
  return {};
}

// The seed shifts the epoch and the first element, so the records of a batch differ: seed 2 gives
// MJD 60002 and a first element of 3.0. The same numbers serve every representation, since batch
// construction compares only the representation tags.
Coordinates coords(Representation r, double seed) {
  Coordinates c;
  c.representation = r;
  c.t = Epoch::from_mjd_tdb(60000.0 + seed);
  c.origin = Origin::sun();
  c.elements = {1.0 + seed, 0.1, 0.2, 0.3, 0.4, 0.5};
  c.frame = Frame::EclipticJ2000;
  return c;
}

std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("orbit-" + std::to_string(i));
  return out;
}

// Needs n of at least 1, because create refuses an empty batch. Orbit i carries the identifier
// "orbit-i" and the coordinates of seed i, which lets a test rebuild the expected record.
Orbits batch(std::size_t n, Representation r = Representation::Cartesian) {
  std::vector<Coordinates> cs;
  for (std::size_t i = 0; i < n; ++i) cs.push_back(coords(r, static_cast<double>(i)));
  auto made = Orbits::create(ids(n), cs);
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// One value of every record, distinct from the defaults.
NonGravParams sample_non_grav() {
  NonGravParams p;
  p.a1 = 1e-8;
  p.a2 = -2e-9;
  p.a3 = 3e-10;
  p.dt = 12.5;
  p.covariance = Matrix3{{{1e-18, 0, 0}, {0, 2e-18, 0}, {0, 0, 3e-18}}};
  p.dt_variance = 0.25;
  return p;
}
PhotometricParams sample_photometry() {
  PhotometricParams p;
  // This is the model that uses g2, so the optional slope can be filled meaningfully.
  p.model = PhotometricParams::Model::HG1G2;
  p.h = 15.2;
  p.g1 = 0.3;
  p.g2 = 0.4;
  return p;
}
ThrustParams sample_thrust() {
  ThrustParams t;
  ThrustArc a;
  a.start_mjd_tdb = 60010.0;
  a.end_mjd_tdb = 60020.0;
  a.thrust_n = 0.09;
  a.mass_kg = 500.0;
  a.sharpness = 50.0;
  a.isp_s = 3000.0;
  a.steering_law = SteeringLaw::constant_rtn(0.1, -0.2);
  // One arc and one correction make both lists non-empty, so comparing two samples also compares
  // list contents.
  t.arcs.push_back(a);
  t.dv_corrections.push_back(Vector3{1e-7, 0.0, -1e-7});
  return t;
}
SRPForceParams sample_srp() {
  SRPForceParams s;
  s.area_to_mass = 0.01;
  s.reflectivity = 1.3;
  s.amrat_variance = 1e-6;
  return s;
}
WideCrossCovariance sample_wide() {
  WideCrossCovariance w;
  w.set_state_param(ParamColumn::amrat(), Vector6{1, 2, 3, 4, 5, 6});
  // Given in reverse, so the record holds it as (A2, DT). With the AMRAT entry above, both kinds
  // of storage are non-empty.
  w.set_param_pair(ParamColumn::dt(), ParamColumn::marsden(1), 0.5);
  return w;
}

// Orbit declares no equality operator; comparing member by member also makes a failure name the
// record that differs.
void expect_same_orbit(const Orbit& a, const Orbit& b) {
  EXPECT_EQ(a.orbit_id, b.orbit_id);
  EXPECT_EQ(a.object_id, b.object_id);
  EXPECT_EQ(a.coordinates, b.coordinates);
  EXPECT_EQ(a.non_grav, b.non_grav);
  EXPECT_EQ(a.photometry, b.photometry);
  EXPECT_EQ(a.thrust, b.thrust);
  EXPECT_EQ(a.srp, b.srp);
  EXPECT_EQ(a.wide_cross, b.wide_cross);
}

// Ignores the identifier and the coordinates, which every orbit has, and looks only at the
// optional members.
bool has_no_records(const Orbit& o) {
  return !o.object_id && !o.non_grav && !o.photometry && !o.thrust && !o.srp && !o.wide_cross;
}

// Each setter with its sample value, applied to orbit i.
struct Setter {
  const char* name;
  // The setters take different value types; wrapping each with its sample behind one signature
  // lets a single loop run them all.
  std::function<void(Orbits&, std::size_t)> set;
  std::function<void(Orbits&, std::size_t)> clear;
  // Compares the slot with a freshly built sample, so an absent record yields false rather than an
  // error.
  std::function<bool(const Orbits&, std::size_t)> holds_sample;
};
// The setter tests loop over this table, so a new per-orbit column is covered by them only once it
// has an entry here.
std::vector<Setter> setters() {
  return {
      {"object_id", [](Orbits& o, std::size_t i) { o.set_object_id(i, "2024 AB1"); },
       [](Orbits& o, std::size_t i) { o.set_object_id(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.object_id(i) == std::optional<std::string>("2024 AB1"); }},
      {"non_grav", [](Orbits& o, std::size_t i) { o.set_non_grav_params(i, sample_non_grav()); },
       [](Orbits& o, std::size_t i) { o.set_non_grav_params(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.non_grav_params(i) == sample_non_grav(); }},
      {"photometry", [](Orbits& o, std::size_t i) { o.set_photometry(i, sample_photometry()); },
       [](Orbits& o, std::size_t i) { o.set_photometry(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.photometry(i) == sample_photometry(); }},
      {"thrust", [](Orbits& o, std::size_t i) { o.set_thrust_params(i, sample_thrust()); },
       [](Orbits& o, std::size_t i) { o.set_thrust_params(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.thrust_params(i) == sample_thrust(); }},
      {"srp", [](Orbits& o, std::size_t i) { o.set_srp_params(i, sample_srp()); },
       [](Orbits& o, std::size_t i) { o.set_srp_params(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.srp_params(i) == sample_srp(); }},
      {"wide_cross", [](Orbits& o, std::size_t i) { o.set_wide_cross(i, sample_wide()); },
       [](Orbits& o, std::size_t i) { o.set_wide_cross(i, std::nullopt); },
       [](const Orbits& o, std::size_t i) { return o.wide_cross(i) == sample_wide(); }},
  };
}

// --- construction -----------------------------------------------------------------

TEST(OrbitsCreate, RefusalsInOrderLengthThenEmptyThenMixed) {
  using R = Representation;
  // The identifier count is separate from the list of representations so that a case can make the
  // two lengths disagree.
  struct Case {
    std::size_t n_ids;
    std::vector<R> reps;
    OrbitsError want;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      // A length mismatch wins over mixed representations ...
      {3, {R::Cartesian, R::Keplerian}, OrbitsError::length_mismatch(3, 2),
       "length mismatch: 3 orbit IDs but 2 coordinates", "LengthMismatch { ids: 3, coords: 2 }"},
      // ... and over emptiness on either side.
      {0, {R::Cartesian}, OrbitsError::length_mismatch(0, 1), "length mismatch: 0 orbit IDs but 1 coordinates",
       "LengthMismatch { ids: 0, coords: 1 }"},
      {2, {}, OrbitsError::length_mismatch(2, 0), "length mismatch: 2 orbit IDs but 0 coordinates",
       "LengthMismatch { ids: 2, coords: 0 }"},
      {0, {}, OrbitsError::empty(), "empty orbits collection", "Empty"},
      {2, {R::Cartesian, R::Keplerian}, OrbitsError::mixed_representation(R::Cartesian, R::Keplerian),
       "mixed representations: expected Cartesian, got Keplerian",
       "MixedRepresentation { expected: Cartesian, got: Keplerian }"},
      // The first orbit sets the expectation; the first disagreement is named.
      {4, {R::Keplerian, R::Keplerian, R::Cometary, R::Spherical},
       OrbitsError::mixed_representation(R::Keplerian, R::Cometary),
       "mixed representations: expected Keplerian, got Cometary",
       "MixedRepresentation { expected: Keplerian, got: Cometary }"},
      {3, {R::Spherical, R::Cartesian, R::Spherical}, OrbitsError::mixed_representation(R::Spherical, R::Cartesian),
       "mixed representations: expected Spherical, got Cartesian",
       "MixedRepresentation { expected: Spherical, got: Cartesian }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Coordinates> cs;
    // One seed is enough, since construction does not compare elements or epochs between records.
    for (R r : c.reps) cs.push_back(coords(r, 0.0));
    const auto made = Orbits::create(ids(c.n_ids), cs);
    ASSERT_FALSE(made.ok());
    // Equality covers the kind and the whole payload, so an error of the right kind with swapped
    // counts or representations still fails.
    EXPECT_EQ(made.error(), c.want);
    EXPECT_EQ(made.error().kind(), c.want.kind());
    EXPECT_EQ(made.error().to_string(), c.text);
    EXPECT_EQ(made.error().debug_string(), c.debug);
  }
}

TEST(OrbitsCreate, KeepsColumnsAndStartsWithoutRecords) {
  // Cometary differs from the Cartesian default, so the representation check below shows that the
  // value was read from the records.
  std::vector<Coordinates> cs = {coords(Representation::Cometary, 0.0), coords(Representation::Cometary, 1.0),
                                 coords(Representation::Cometary, 2.0)};
  cs[1].covariance = Matrix6{};
  (*cs[1].covariance)[0][0] = 1e-10;
  // One record has a covariance and another a different origin, so exchanged or truncated records
  // would show up in the comparison.
  cs[2].origin = Origin::earth();
  const auto made = Orbits::create({"a", "b", "c"}, cs);
  ASSERT_TRUE(made.ok());
  const Orbits& o = made.value();
  EXPECT_EQ(o.size(), 3u);
  EXPECT_EQ(o.representation(), Representation::Cometary);
  EXPECT_EQ(o.orbit_ids(), (std::vector<std::string>{"a", "b", "c"}));
  // cs was passed by copy, so it still holds the input after create has moved its own argument
  // into the batch.
  EXPECT_EQ(o.coordinates(), cs);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(o.orbit_id(i), o.orbit_ids()[i]);
    EXPECT_EQ(o.coordinates(i), cs[i]);
    EXPECT_TRUE(has_no_records(o.orbit(i))) << i;
  }
}

// --- setters and single-orbit copies ------------------------------------------------

TEST(OrbitsSetters, EachWritesOnlyItsOwnSlotAndClears) {
  for (const auto& s : setters()) {
    SCOPED_TRACE(s.name);
    // Each setter gets a fresh batch, so a record left by an earlier one cannot hide or fake a
    // result.
    Orbits o = batch(3);
    // The middle orbit has a neighbour on both sides, which exposes a write that lands one slot
    // too early or too late.
    s.set(o, 1);
    EXPECT_TRUE(s.holds_sample(o, 1));
    EXPECT_TRUE(has_no_records(o.orbit(0)));
    EXPECT_TRUE(has_no_records(o.orbit(2)));
    // Setting an absent record over a present one leaves none.
    s.clear(o, 1);
    EXPECT_TRUE(has_no_records(o.orbit(1)));
  }
}

TEST(OrbitsSetters, IndexPastTheEndThrowsAndLeavesTheBatchUnchanged) {
  // The first index past the end, one further on, and the largest value, which is what -1 becomes
  // when converted to std::size_t.
  const std::size_t bad[] = {2, 3, std::numeric_limits<std::size_t>::max()};
  for (const auto& s : setters()) {
    SCOPED_TRACE(s.name);
    Orbits o = batch(2);
    // Records on both orbits, so an out-of-range write into any column would
    // show up somewhere.
    for (const auto& other : setters()) {
      other.set(o, 0);
      other.set(o, 1);
    }
    // Makes the two slots of this column differ. A stray set landing in slot 0 would now fill it,
    // and a stray clear landing in slot 1 would empty it; with samples in both slots, the stray
    // set would go unnoticed.
    s.clear(o, 0);
    // Orbit copies own their records, so these snapshots cannot change along with the batch.
    const Orbit before0 = o.orbit(0), before1 = o.orbit(1);
    for (std::size_t i : bad) {
      EXPECT_EQ(thrown_message<std::out_of_range>([&] { s.set(o, i); }),
                "orbit index out of range: the len is 2 but the index is " + std::to_string(i));
      // Clearing goes through the same setter with an absent value and must be refused just the
      // same.
      EXPECT_THROW(s.clear(o, i), std::out_of_range);
    }
    EXPECT_EQ(o.size(), 2u);
    expect_same_orbit(o.orbit(0), before0);
    expect_same_orbit(o.orbit(1), before1);
  }
}

TEST(OrbitsSetters, AbsentWideCarrierReplacesPresentOne) {
  Orbits o = batch(2);
  o.set_wide_cross(0, sample_wide());
  o.set_wide_cross(1, sample_wide());
  // Establishes that a record was there, so that its absence below is the work of the second call.
  ASSERT_TRUE(o.wide_cross(0).has_value());
  o.set_wide_cross(0, std::nullopt);
  EXPECT_FALSE(o.wide_cross(0).has_value());
  EXPECT_FALSE(o.orbit(0).wide_cross.has_value());
  EXPECT_EQ(o.wide_cross(1), sample_wide());
}

TEST(OrbitsCopy, OrbitOwnsCopiesOfAllRecords) {
  // Keplerian instead of the helper's default shows that the copy carries the representation too.
  Orbits o = batch(3, Representation::Keplerian);
  for (const auto& s : setters()) s.set(o, 1);
  // Not const, because the copy is modified further down to test independence in that direction.
  Orbit one = o.orbit(1);
  EXPECT_EQ(one.orbit_id, "orbit-1");
  EXPECT_EQ(one.object_id, std::optional<std::string>("2024 AB1"));
  EXPECT_EQ(one.coordinates, coords(Representation::Keplerian, 1.0));
  EXPECT_EQ(one.non_grav, sample_non_grav());
  EXPECT_EQ(one.photometry, sample_photometry());
  EXPECT_EQ(one.thrust, sample_thrust());
  EXPECT_EQ(one.srp, sample_srp());
  EXPECT_EQ(one.wide_cross, sample_wide());
  // The copy is independent of the batch in both directions.
  for (const auto& s : setters()) s.clear(o, 1);
  // These two records hold vectors, where storage shared with the batch would be most likely to
  // show after the clearing.
  EXPECT_EQ(one.thrust, sample_thrust());
  EXPECT_EQ(one.wide_cross, sample_wide());
  one.non_grav->a1 = 99.0;
  EXPECT_FALSE(o.non_grav_params(1).has_value());
  EXPECT_TRUE(has_no_records(o.orbit(0)));

  // Index 3 is the first one past the end of three orbits. The message comes from check_index,
  // which orbit() calls before copying.
  EXPECT_EQ(thrown_message<std::out_of_range>([&] { (void)o.orbit(3); }),
            "orbit index out of range: the len is 3 but the index is 3");
  // The column accessors rely on vector::at, whose wording belongs to the library, so only the
  // exception type is checked.
  EXPECT_THROW((void)o.coordinates(3), std::out_of_range);
  EXPECT_THROW((void)o.thrust_params(3), std::out_of_range);
}

// --- solved-parameter columns -----------------------------------------------------

TEST(ParamColumns, Names) {
  struct Case {
    ParamColumn column;
    const char* name;
  };
  const Case cases[] = {
      {ParamColumn::marsden(0), "A1"},          {ParamColumn::marsden(1), "A2"},
      {ParamColumn::marsden(2), "A3"},          {ParamColumn::dt(), "DT"},
      {ParamColumn::amrat(), "AMRAT"},          {ParamColumn::thrust(0, 0), "thrust[0].x"},
      {ParamColumn::thrust(4, 1), "thrust[4].y"}, {ParamColumn::thrust(12, 2), "thrust[12].z"},
      {ParamColumn::thrust(4, 3), "thrust[4].?"}, {ParamColumn::thrust(4, 5), "thrust[4].?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.column), c.name);
    // Formatting a column as an argument must give the same name as calling display directly.
    EXPECT_EQ(text::format("[{}]", c.column), std::string("[") + c.name + "]");
  }
}

// Ascending: kind first, then segment/index, then axis.
const std::vector<ParamColumn> kAscending = {
    ParamColumn::marsden(0),   ParamColumn::marsden(1),   ParamColumn::marsden(2),   ParamColumn::dt(),
    ParamColumn::amrat(),      ParamColumn::thrust(0, 0), ParamColumn::thrust(0, 1), ParamColumn::thrust(0, 2),
    ParamColumn::thrust(1, 0), ParamColumn::thrust(4, 1), ParamColumn::thrust(4, 5), ParamColumn::thrust(10, 0),
};

TEST(ParamColumns, OrderedByKindThenPayload) {
  // Compares all 144 ordered pairs of the twelve columns, so both directions and each column
  // against itself are covered. The list has thrust(4, 5) before thrust(10, 0): the segment is
  // compared as a number and decides before the axis.
  for (std::size_t i = 0; i < kAscending.size(); ++i) {
    for (std::size_t j = 0; j < kAscending.size(); ++j) {
      const auto &a = kAscending[i], &b = kAscending[j];
      EXPECT_EQ(a < b, i < j) << display(a) << " vs " << display(b);
      EXPECT_EQ(a == b, i == j) << display(a) << " vs " << display(b);
    }
  }
}

// --- wide cross covariances ------------------------------------------------------

// A scrambled visiting order of kAscending.
const std::size_t kScramble[] = {7, 2, 11, 0, 9, 4, 1, 10, 5, 3, 8, 6};

// Six distinct components per tag, so that both an entry filed under the wrong column and a
// shuffled component are visible. Exact comparison works because the expected value is computed by
// the same expression.
Vector6 tagged(double v) { return {v, v + 0.1, v + 0.2, v + 0.3, v + 0.4, v + 0.5}; }

TEST(WideCross, StateParamEntriesSortedAndReplaced) {
  WideCrossCovariance w;
  EXPECT_TRUE(w.empty());
  // The tag is the position in ascending order, not the order of insertion, so after sorting slot
  // k must hold column k with tag k.
  for (std::size_t k : kScramble) w.set_state_param(kAscending[k], tagged(static_cast<double>(k)));
  EXPECT_FALSE(w.empty());
  ASSERT_EQ(w.state_param_cross().size(), kAscending.size());
  for (std::size_t k = 0; k < kAscending.size(); ++k) {
    EXPECT_EQ(w.state_param_cross()[k].column, kAscending[k]) << k;
    EXPECT_EQ(w.state_param_cross()[k].cov, tagged(static_cast<double>(k))) << k;
  }
  // Re-setting replaces in place.
  w.set_state_param(ParamColumn::thrust(0, 1), tagged(-1.0));
  // An unchanged count shows that the entry was replaced and not inserted a second time.
  ASSERT_EQ(w.state_param_cross().size(), kAscending.size());
  // thrust(0, 1) is at position 6, after three Marsden columns, DT, AMRAT and thrust(0, 0).
  EXPECT_EQ(w.state_param_cross()[6].column, ParamColumn::thrust(0, 1));
  EXPECT_EQ(w.state_param_cross()[6].cov, tagged(-1.0));
  EXPECT_TRUE(w.param_pair_cross().empty());

  // Storage does not depend on insertion order.
  WideCrossCovariance ascending;
  for (std::size_t k = 0; k < kAscending.size(); ++k) {
    ascending.set_state_param(kAscending[k], tagged(static_cast<double>(k)));
  }
  // Equality compares the stored vectors, so this record needs the same replacement that was made
  // in w.
  ascending.set_state_param(ParamColumn::thrust(0, 1), tagged(-1.0));
  EXPECT_EQ(ascending, w);
}

TEST(WideCross, ParamPairsCanonicalSortedAndReplaced) {
  // In ascending order these are a1, dt, amrat, t0y, t1x, which is what decides the stored
  // orientation and position of each pair below.
  const ParamColumn a1 = ParamColumn::marsden(0), dt = ParamColumn::dt(), t0y = ParamColumn::thrust(0, 1),
                    t1x = ParamColumn::thrust(1, 0), amrat = ParamColumn::amrat();
  WideCrossCovariance w;
  // Given in reversed order: stored with the smaller column first.
  w.set_param_pair(t0y, a1, 1.0);
  ASSERT_EQ(w.param_pair_cross().size(), 1u);
  EXPECT_EQ(w.param_pair_cross()[0], (WideCrossCovariance::ParamPair{a1, t0y, 1.0}));
  // Either order addresses the same entry; re-setting replaces.
  w.set_param_pair(a1, t0y, 2.0);
  // Each write to this pair uses a new value, so the covariance read back tells which call was the
  // last to take effect.
  ASSERT_EQ(w.param_pair_cross().size(), 1u);
  EXPECT_EQ(w.param_pair_cross()[0].cov, 2.0);
  w.set_param_pair(t0y, a1, 3.0);
  ASSERT_EQ(w.param_pair_cross().size(), 1u);
  EXPECT_EQ(w.param_pair_cross()[0], (WideCrossCovariance::ParamPair{a1, t0y, 3.0}));

  w.set_param_pair(t1x, dt, 4.0);
  // A column paired with itself is accepted and kept as an ordinary entry.
  w.set_param_pair(amrat, amrat, 5.0);
  w.set_param_pair(t0y, dt, 6.0);
  w.set_param_pair(dt, a1, 7.0);
  w.set_param_pair(t1x, t0y, 8.0);
  // Sorted by first column, then second. Both dt entries were given with dt last and come out
  // turned round, with t0y before t1x because segment 0 precedes segment 1.
  const std::vector<WideCrossCovariance::ParamPair> want = {
      {a1, dt, 7.0}, {a1, t0y, 3.0}, {dt, t0y, 6.0}, {dt, t1x, 4.0}, {amrat, amrat, 5.0}, {t0y, t1x, 8.0},
  };
  EXPECT_EQ(w.param_pair_cross(), want);
  EXPECT_TRUE(w.state_param_cross().empty());

  // The same pairs given in the other orientation and order build the same record.
  WideCrossCovariance other;
  other.set_param_pair(t0y, t1x, 8.0);
  other.set_param_pair(a1, dt, 7.0);
  other.set_param_pair(amrat, amrat, 5.0);
  other.set_param_pair(dt, t1x, 4.0);
  other.set_param_pair(dt, t0y, 6.0);
  other.set_param_pair(a1, t0y, 3.0);
  // Equality holds only if orientation and order are normalised on insertion, since the vectors
  // are compared element by element.
  EXPECT_EQ(other, w);
}

TEST(WideCross, ScaleStateColumnsScalesListedComponentsOfEveryEntryOnly) {
  WideCrossCovariance w;
  w.set_state_param(ParamColumn::dt(), Vector6{1, 2, 3, 4, 5, 6});
  // The opposite signs tell the two entries apart, so scaling only one, or copying one over the
  // other, would be caught.
  w.set_state_param(ParamColumn::thrust(1, 2), Vector6{-1, -2, -3, -4, -5, -6});
  w.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 0.25);
  struct Case {
    // An initializer_list does not own its numbers. Brace-initialising cases directly keeps the
    // arrays behind the lists alive as long as cases itself; a Case copied out of this scope would
    // be left dangling.
    std::initializer_list<int> indices;
    // The expected multiplier of each component: 4 where the list selects it, 1 elsewhere.
    Vector6 scale;
  };
  // Powers of two keep every product exact. A repeated index is scaled once.
  const Case cases[] = {
      {{2, 3, 4, 5}, {1, 1, 4, 4, 4, 4}},
      {{1, 2, 4, 5}, {1, 4, 4, 1, 4, 4}},
      {{2, 2, 3}, {1, 1, 4, 4, 1, 1}},
      {{}, {1, 1, 1, 1, 1, 1}},
      // Only the first four listed components are used.
      {{1, 2, 4, 5, 0}, {1, 4, 4, 1, 4, 4}},
      {{3, 3, 3, 3, 0, 1}, {1, 1, 1, 4, 1, 1}},
  };
  for (const Case& c : cases) {
    const WideCrossCovariance out = w.scale_state_columns(c.indices, 4.0);
    ASSERT_EQ(out.state_param_cross().size(), 2u);
    for (std::size_t e = 0; e < 2; ++e) {
      EXPECT_EQ(out.state_param_cross()[e].column, w.state_param_cross()[e].column);
      for (std::size_t i = 0; i < 6; ++i) {
        // For indices {2, 2, 3}, component 2 of the first entry goes from 3 to 12; scaling it
        // twice would give 48.
        EXPECT_EQ(out.state_param_cross()[e].cov[i], w.state_param_cross()[e].cov[i] * c.scale[i]) << e << " " << i;
      }
    }
    // Pair terms have no state component.
    EXPECT_EQ(out.param_pair_cross(), w.param_pair_cross());
  }
  // The carrier itself is left as it was.
  EXPECT_EQ(w.state_param_cross()[0].cov, (Vector6{1, 2, 3, 4, 5, 6}));
}

TEST(WideCross, ScaleStateColumnsRefusesAComponentPastTheState) {
  const WideCrossCovariance w = sample_wide();
  // The valid 2 in front shows that each listed index is checked, not just the first, and 6 is the
  // smallest index past the state.
  EXPECT_EQ(thrown_message<FatalError>([&] { (void)w.scale_state_columns({2, 6}, 2.0); }),
            "scale_state_columns: state component 6 is outside 0..5");
  // The indices are signed, so -1 arrives as a negative number and is refused before the
  // conversion to std::size_t would turn it into a huge subscript.
  EXPECT_EQ(thrown_message<FatalError>([&] { (void)w.scale_state_columns({-1}, 2.0); }),
            "scale_state_columns: state component -1 is outside 0..5");
  // A fifth index is never read, so it is not checked either.
  EXPECT_EQ(w.scale_state_columns({0, 1, 2, 3, 6}, 2.0), w.scale_state_columns({0, 1, 2, 3}, 2.0));
}

TEST(WideCross, TransformStateRowsMapsEveryStateVectorAndKeepsPairs) {
  WideCrossCovariance w;
  w.set_state_param(ParamColumn::marsden(2), Vector6{1, 2, 3, 4, 5, 6});
  w.set_state_param(ParamColumn::thrust(0, 2), Vector6{-0.5, 0.25, 0, 8, -2, 1});
  w.set_param_pair(ParamColumn::dt(), ParamColumn::dt(), 0.75);

  Matrix6 identity{};
  for (std::size_t i = 0; i < 6; ++i) identity[i][i] = 1.0;
  // Multiplying by ones and zeros is exact here, so the whole record, keys and pair terms
  // included, must come back equal.
  EXPECT_EQ(w.transform_state_rows(identity), w);

  // A row permutation with signs and powers of two plus one mixing row: every
  // product and sum below is exact, so the expected vectors are exact.
  Matrix6 j{};
  // Rows 0 and 1 read each other's component, which exposes an update in place: for the first
  // vector row 0 becomes 4, and row 1 would then give -4 instead of -1.
  j[0][1] = 2.0;
  j[1][0] = -1.0;
  j[2][2] = 0.5;
  j[3] = {1, 1, 1, 1, 1, 1};
  j[4][5] = 4.0;
  j[5][4] = -0.25;
  const WideCrossCovariance out = w.transform_state_rows(j);
  ASSERT_EQ(out.state_param_cross().size(), 2u);
  EXPECT_EQ(out.state_param_cross()[0].column, ParamColumn::marsden(2));
  // From {1, 2, 3, 4, 5, 6}: 2*2, -1*1, 0.5*3, the sum 21, 4*6 and -0.25*5.
  EXPECT_EQ(out.state_param_cross()[0].cov, (Vector6{4, -1, 1.5, 21, 24, -1.25}));
  EXPECT_EQ(out.state_param_cross()[1].column, ParamColumn::thrust(0, 2));
  // From {-0.5, 0.25, 0, 8, -2, 1}: 2*0.25, -1*-0.5, 0.5*0, the sum 6.75, 4*1 and -0.25*-2.
  EXPECT_EQ(out.state_param_cross()[1].cov, (Vector6{0.5, 0.5, 0, 6.75, 4, 0.5}));
  EXPECT_EQ(out.param_pair_cross(), w.param_pair_cross());

  // Nothing to map: a copy, pair terms included.
  WideCrossCovariance pairs_only;
  pairs_only.set_param_pair(ParamColumn::amrat(), ParamColumn::marsden(0), 3.0);
  // With no state entries the Jacobian has nothing to act on, so even this non-identity matrix
  // must leave the record equal.
  EXPECT_EQ(pairs_only.transform_state_rows(j), pairs_only);
}

// --- diagnostic forms --------------------------------------------------------------

TEST(DiagnosticForms, CartesianCoordinates) {
  struct Case {
    CartesianCoordinates c;
    const char* want;
  };
  // The numbers sit on both sides of the change of notation: 0.0001 and 9999999999999998.0 print
  // plainly, while 9.999e-5 and 1e16 take an exponent. Negative zero keeps its sign, whole numbers
  // keep ".0", and the observatory code F51 appears as its character codes 70, 53, 49.
  const Case cases[] = {
      {{Epoch::from_mjd_tdb(60000.0), 1.0, -0.5, 0.0, 1e-5, 2.5e16, 0.0001, Frame::ICRF, Origin::sun()},
       "CartesianCoordinates { t: Epoch { mjd: 60000.0, scale: TDB }, x: 1.0, y: -0.5, z: 0.0, vx: 1e-5, "
       "vy: 2.5e16, vz: 0.0001, frame: ICRF, origin: Sun, _units: trelline::coordinates::units::AU }"},
      {{Epoch{59000.25, TimeScale::UTC}, -0.0, 1e16, 9999999999999998.0, 9.999e-5, -3.25, 0.1, Frame::EclipticJ2000,
        Origin::asteroid(433).value()},
       "CartesianCoordinates { t: Epoch { mjd: 59000.25, scale: UTC }, x: -0.0, y: 1e16, z: 9999999999999998.0, "
       "vx: 9.999e-5, vy: -3.25, vz: 0.1, frame: EclipticJ2000, origin: Asteroid(433), "
       "_units: trelline::coordinates::units::AU }"},
      {{Epoch::from_mjd_tdb(51544.5), kNaN, kInf, -kInf, 2.0, 123456.789, -1e-300, Frame::Galactic,
        Origin::observatory("F51").value()},
       "CartesianCoordinates { t: Epoch { mjd: 51544.5, scale: TDB }, x: NaN, y: inf, z: -inf, vx: 2.0, "
       "vy: 123456.789, vz: -1e-300, frame: Galactic, origin: Observatory([70, 53, 49]), "
       "_units: trelline::coordinates::units::AU }"},
      {{Epoch::from_mjd_tdb(0.0), 0, 0, 0, 0, 0, 0, Frame::ITRF93, Origin(Origin::Tag::MarsBarycenter)},
       "CartesianCoordinates { t: Epoch { mjd: 0.0, scale: TDB }, x: 0.0, y: 0.0, z: 0.0, vx: 0.0, vy: 0.0, "
       "vz: 0.0, frame: ITRF93, origin: MarsBarycenter, _units: trelline::coordinates::units::AU }"},
  };
  // The comparison is between strings, so the NaN case can match although NaN is not equal to
  // itself.
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.c), c.want);
}

// Drives the constructor through each refusal and through success, the empty batch included, which
// create would refuse but this path accepts.
TEST(OrbitsFromCartesianStates, LengthsAreCheckedBeforeRepresentationsAndParameterColumnsStartAbsent) {
  const Coordinates cart = coords(Representation::Cartesian, 0.0);
  const Coordinates kep = coords(Representation::Keplerian, 1.0);
  using Ids = std::vector<std::string>;
  using ObjectIds = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    Ids ids;
    ObjectIds object_ids;
    std::vector<Coordinates> records;
    // Absent means that the batch is expected to be built.
    std::optional<OrbitsError> want;
  };
  // In the second case the lengths reported as (2, 1) are those of the identifiers and the object
  // identifiers, since the records do match the identifiers.
  const Case cases[] = {
      {"two identifiers, one record", {"a", "b"}, {std::nullopt, std::nullopt}, {cart},
       OrbitsError::length_mismatch(2, 1)},
      {"object identifiers short", {"a", "b"}, {std::nullopt}, {cart, cart}, OrbitsError::length_mismatch(2, 1)},
      // Both defects: the identifier/record lengths are reported first.
      {"lengths before representations", {"a"}, {std::nullopt}, {cart, kep}, OrbitsError::length_mismatch(1, 2)},
      {"Cartesian then Keplerian", {"a", "b"}, {std::nullopt, "433"}, {cart, kep},
       OrbitsError::mixed_representation(Representation::Cartesian, Representation::Keplerian)},
      {"Keplerian then Cartesian", {"a", "b"}, {std::nullopt, std::nullopt}, {kep, cart},
       OrbitsError::mixed_representation(Representation::Keplerian, Representation::Cartesian)},
      {"one orbit", {"a"}, {"433"}, {cart}, std::nullopt},
      {"empty", {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Orbits::from_cartesian_states(c.ids, c.object_ids, c.records);
    if (c.want) {
      // A failed ASSERT leaves the whole test, so later cases would not run; the streamed name
      // says which one stopped it.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name << ": " << got.error().to_string();
      // A refused batch has no value to read, so the column checks below are skipped.
      continue;
    }
    // The text after the assertion is evaluated only when it fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    const Orbits& o = got.value();
    // Has to hold before the loop, which uses the batch size to index the vectors of the case.
    ASSERT_EQ(o.size(), c.ids.size()) << c.name;
    for (std::size_t i = 0; i < o.size(); ++i) {
      EXPECT_EQ(o.orbit_id(i), c.ids[i]);
      EXPECT_EQ(o.object_id(i), c.object_ids[i]);
      EXPECT_EQ(o.coordinates(i), c.records[i]);
      // An optional converts to true when it holds a value, so these checks are about presence and
      // not content.
      EXPECT_FALSE(o.non_grav_params(i));
      EXPECT_FALSE(o.photometry(i));
      EXPECT_FALSE(o.thrust_params(i));
      EXPECT_FALSE(o.srp_params(i));
      EXPECT_FALSE(o.wide_cross(i));
    }
  }
  // Checks the rendered text as well, where the first count is the identifiers and the second the
  // records.
  EXPECT_EQ(Orbits::from_cartesian_states({"a", "b"}, {std::nullopt, std::nullopt}, {cart})
                .error()
                .to_string(),
            "length mismatch: 2 orbit IDs but 1 coordinates");
  EXPECT_EQ(Orbits::from_cartesian_states({"a", "b"}, {std::nullopt, std::nullopt}, {cart, kep})
                .error()
                .to_string(),
            "mixed representations: expected Cartesian, got Keplerian");
}

TEST(OrbitsFromCartesianStates, TheUnnamedFormLeavesEveryObjectIdentifierAbsent) {
  auto got = Orbits::from_cartesian_states_unnamed({"a", "b"}, {coords(Representation::Cartesian, 0.0),
                                                               coords(Representation::Cartesian, 1.0)});
  ASSERT_TRUE(got.ok());
  // The optional itself must be absent; an empty string stored as an identifier would fail here.
  EXPECT_FALSE(got.value().object_id(0));
  EXPECT_FALSE(got.value().object_id(1));
  auto bad = Orbits::from_cartesian_states_unnamed({"a", "b"}, {coords(Representation::Cartesian, 0.0)});
  ASSERT_FALSE(bad.ok());
  // The column of absent object identifiers is made as long as the identifiers, so the 1 here
  // counts the records.
  EXPECT_EQ(bad.error(), OrbitsError::length_mismatch(2, 1));
}

TEST(SrpIncrement, OnlyTheAreaToMassRatioMoves) {
  SRPForceParams s;
  s.area_to_mass = 0.25;
  s.reflectivity = 1.3;
  s.amrat_variance = 1e-4;
  // Both terms are sums of powers of two, so 0.25 + 0.125 can be compared exactly.
  const SRPForceParams got = s.with_amrat_increment(0.125);
  EXPECT_EQ(got.area_to_mass, 0.375);  // exact in binary
  EXPECT_EQ(got.reflectivity, 1.3);
  EXPECT_EQ(got.amrat_variance, 1e-4);
  // The increment goes into the returned copy, so the source keeps its ratio.
  EXPECT_EQ(s.area_to_mass, 0.25);
}

}}  // namespace
}  // namespace trelline
