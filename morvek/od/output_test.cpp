// The end of a fit: a solved covariance written into the orbit record (each
// block read back against the matrix it came from), the dispositions in
// effect, the conversion to elements checked by converting back to
// Cartesian, and the output epoch against a plainly written t - M/n.
#include "morvek/od/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "testsupport/test_data.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Coordinates;
using trelline::Epoch;
using trelline::Frame;
using trelline::Matrix3;
using trelline::Matrix6;
using trelline::NonGravParams;
using trelline::Orbits;
using trelline::Origin;
using trelline::ParamColumn;
using trelline::Representation;
using trelline::SRPForceParams;
using trelline::ThrustParams;
using trelline::Vector6;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Gravitational parameter in au^3/day^2 for the hand-written orbit formulas below.
// resolve_output_epoch is handed no GM table, so the value it works with has to agree with this
// one for the 1e-8 day comparisons to hold.
constexpr double kMu = 0.00029591220828411956;

// A random symmetric positive definite n x n matrix with a spread of scales,
// in the leading block of a 17 x 17 array: L L^T + n I, rows scaled.
Matrix17 random_spd(std::size_t n, unsigned seed) {
  // A fixed seed gives the same matrix on every run with a given standard library. How
  // uniform_real_distribution maps bits to doubles is left to the library, so no expected value
  // may depend on particular entries.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k <= i; ++k) l[i][k] = u(rng);
  }
  std::vector<double> scale(n);
  // Standard deviations differ by block (positions, velocities, parameters), so an entry taken
  // from the wrong block is usually wrong by orders of magnitude as well.
  for (std::size_t i = 0; i < n; ++i) scale[i] = i < 3 ? 1e-6 : i < 6 ? 1e-8 : 1e-9;
  Matrix17 m{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      double s = i == k ? static_cast<double>(n) : 0.0;
      for (std::size_t j = 0; j < n; ++j) s += l[i][j] * l[k][j];
      // Scaling row i and column k by the same vector keeps the matrix positive definite. With n =
      // 9, entry [0][0] is 9 + l00^2 times 1e-12, so between 9e-12 and 1e-11. The product is
      // rounded from left to right, so [i][k] and [k][i] can differ in the last bit where the
      // scales differ; the exact comparisons below therefore depend on which side of the diagonal
      // is read.
      m[i][k] = s * scale[i] * scale[k];
    }
  }
  return m;
}

// Sets no covariance, so any covariance a test later finds on the row was put there by the code
// under test.
Coordinates cartesian(const Vector6& x, Origin origin = Origin::sun()) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(55000.0);
  c.origin = origin;
  c.frame = Frame::ICRF;
  c.elements = x;
  return c;
}

// An inner-belt orbit, heliocentric ICRF (au, au/day).
const Vector6 kBelt{1.9, -1.2, -0.4, 0.0062, 0.0089, 0.0021};

// Which parameter records the orbit carries. The default has two thrust corrections, indices 0 and
// 1, while full_record solves corrections 0 and 2; that leaves one solved group without a place on
// the orbit.
struct Declares {
  bool non_grav = true;
  bool srp = true;
  std::size_t thrust_covs = 2;
};

// The records hold values but no Marsden covariance, DT variance or AMRAT variance, so those
// fields can only be filled by to_output_representation.
Orbits orbit_with(const Declares& d) {
  auto made = Orbits::from_cartesian_states({"fit"}, {"2003 AB"}, {cartesian(kBelt)});
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_TRUE(made.ok());
  Orbits o = std::move(made).value();
  if (d.non_grav) {
    NonGravParams ng;
    ng.a1 = 1e-9;
    ng.dt = 5.0;
    o.set_non_grav_params(0, ng);
  }
  if (d.srp) o.set_srp_params(0, SRPForceParams{.amrat_variance = std::nullopt, .area_to_mass = 0.01});
  if (d.thrust_covs > 0) {
    ThrustParams t;
    for (std::size_t k = 0; k < d.thrust_covs; ++k) {
      Matrix3 m{};
      // The diagonal carries the correction's own index, 100 for the first and 101 for the second,
      // so a test can tell which one was overwritten and which was left.
      for (int i = 0; i < 3; ++i) m[i][i] = 100.0 + static_cast<double>(k);
      t.correction_covariances.push_back(m);
    }
    o.set_thrust_params(0, t);
  }
  trelline::PhotometricParams ph;
  ph.h = 17.5;
  o.set_photometry(0, ph);
  return o;
}

// Width 17: state, A1..A3 at 6, DT 9, AMRAT 10, thrust groups of declared
// corrections 0 and 2 at 11..13 and 14..16.
SolvedCovariance full_record(const Matrix17& c) {
  SolvedCovariance s;
  s.marsden_slot = 6;
  s.dt_slot = 9;
  s.amrat_slot = 10;
  s.thrust_groups = 2;
  // Only the first thrust_groups entries count: solved group 0 is declared correction 0 and solved
  // group 1 is declared correction 2. The third index, like the third slot triple, is padding.
  s.thrust_group_index = {0, 2, 0};
  s.thrust_slots = {{{11, 12, 13}, {14, 15, 16}, {0, 0, 0}}};
  s.dimension = 17;
  s.covariance = c;
  return s;
}

// Returns a pointer into w, valid only as long as w is, or null when the column has no entry. Null
// lets a test tell "not stored" from "stored as zero".
const trelline::WideCrossCovariance::StateParam* state_entry(const trelline::WideCrossCovariance& w, ParamColumn c) {
  for (const auto& e : w.state_param_cross()) {
    if (e.column == c) return &e;
  }
  return nullptr;
}
const trelline::WideCrossCovariance::ParamPair* pair_entry(const trelline::WideCrossCovariance& w, ParamColumn a,
                                                           ParamColumn b) {
  // The record is expected to hold a pair once, lower column first, so the arguments are put in
  // that order and callers may name them either way round.
  if (b < a) std::swap(a, b);
  for (const auto& e : w.param_pair_cross()) {
    if (e.a == a && e.b == b) return &e;
  }
  return nullptr;
}

// Every comparison here is exact, because the blocks are expected to be copied out of the matrix
// and not recomputed. The random entries make a block taken from shifted rows or columns show up
// as a mismatch.
TEST(ToOutputRepresentation, WritesEveryBlockWhereTheRecordKeepsIt) {
  const Matrix17 c = random_spd(17, 1);
  Orbits o = orbit_with({});
  to_output_representation(o, full_record(c));

  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o.orbit_id(0), "fit");
  EXPECT_EQ(o.object_id(0), std::optional<std::string>("2003 AB"));
  EXPECT_EQ(o.coordinates(0).elements, kBelt);
  ASSERT_TRUE(o.coordinates(0).covariance);
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ((*o.coordinates(0).covariance)[i][k], c[i][k]);
  }
  const NonGravParams& ng = *o.non_grav_params(0);
  ASSERT_TRUE(ng.covariance && ng.dt_variance);
  for (int i = 0; i < 3; ++i) {
    // The Marsden block starts at slot 6, so covariance entry [1][2] must be c[7][8].
    for (int k = 0; k < 3; ++k) EXPECT_EQ((*ng.covariance)[i][k], c[6 + i][6 + k]);
  }
  EXPECT_EQ(*ng.dt_variance, c[9][9]);
  EXPECT_EQ(ng.a1, 1e-9);  // the values themselves stay
  EXPECT_EQ(*o.srp_params(0)->amrat_variance, c[10][10]);
  const ThrustParams& t = *o.thrust_params(0);
  ASSERT_EQ(t.correction_covariances.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    // Solved group 0 sits at slots 11..13 and belongs to declared correction 0, whose placeholder
    // diagonal of 100 must be gone.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(t.correction_covariances[0][i][k], c[11 + i][11 + k]);
  }
  // Declared correction 2 does not exist: correction 1 is left alone.
  EXPECT_EQ(t.correction_covariances[1][0][0], 101.0);
  EXPECT_EQ(t.correction_covariances[1][0][1], 0.0);
  EXPECT_EQ(o.photometry(0)->h, 17.5);

  const auto& ext = o.coordinates(0).extended_covariance;
  ASSERT_TRUE(ext);
  for (int r = 0; r < 6; ++r) {
    // The extended block holds the cross terms with the state as rows and A1..A3 as columns, hence
    // the upper-triangle entries c[r][6 + i].
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ext->cross[r][i], c[r][6 + i]);
  }
  // The A1..A3 covariance is held twice, on the non-grav record and in the extended block, and the
  // two copies must agree exactly.
  EXPECT_EQ(ext->params, *ng.covariance);

  ASSERT_TRUE(o.wide_cross(0));
  const auto& w = *o.wide_cross(0);
  // DT, AMRAT and six thrust axes; the A columns live in the extended block.
  EXPECT_EQ(w.state_param_cross().size(), 8u);
  // Null here keeps the state-A cross terms in one place, so a reader that adds up both records
  // does not count them twice.
  EXPECT_EQ(state_entry(w, ParamColumn::marsden(0)), nullptr);
  const auto* dt = state_entry(w, ParamColumn::dt());
  ASSERT_NE(dt, nullptr);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(dt->cov[r], c[r][9]);
  // Axis 2 of declared correction 2 is the last slot of solved group 1, column 16. Its cross terms
  // are reported although the orbit has no correction 2 to hold the group's own block.
  const auto* tz = state_entry(w, ParamColumn::thrust(2, 2));
  ASSERT_NE(tz, nullptr);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(tz->cov[r], c[r][16]);
  // 11 columns: 55 pairs less 3 inside the Marsden group and 2 x 3 inside
  // the thrust groups.
  EXPECT_EQ(w.param_pair_cross().size(), 55u - 3u - 6u);
  // The expected indices are the slots of full_record: DT 9 and AMRAT 10, thrust(0, 1) at 11 + 1 =
  // 12, thrust(2, 0) at 14, marsden(1) at 6 + 1 = 7 and thrust(2, 1) at 14 + 1 = 15.
  EXPECT_EQ(pair_entry(w, ParamColumn::dt(), ParamColumn::amrat())->cov, c[9][10]);
  EXPECT_EQ(pair_entry(w, ParamColumn::thrust(0, 1), ParamColumn::thrust(2, 0))->cov, c[12][14]);
  EXPECT_EQ(pair_entry(w, ParamColumn::marsden(1), ParamColumn::thrust(2, 1))->cov, c[7][15]);
  EXPECT_EQ(pair_entry(w, ParamColumn::marsden(0), ParamColumn::marsden(1)), nullptr);
  EXPECT_EQ(pair_entry(w, ParamColumn::thrust(0, 0), ParamColumn::thrust(0, 1)), nullptr);
}

TEST(ToOutputRepresentation, EdgeCases) {
  // Zero pair entries are left out, NaN ones kept.
  {
    Matrix17 c = random_spd(11, 2);
    SolvedCovariance s;
    s.dt_slot = 9;
    s.amrat_slot = 10;
    s.marsden_slot = 6;
    s.dimension = 11;
    // Both mirror entries are cleared, so the result does not depend on which triangle is read.
    c[9][10] = c[10][9] = 0.0;
    s.covariance = c;
    Orbits o = orbit_with({});
    to_output_representation(o, s);
    EXPECT_EQ(pair_entry(*o.wide_cross(0), ParamColumn::dt(), ParamColumn::amrat()), nullptr);
    // NaN compares unequal to zero, so it must not be dropped along with the zeros: a failed
    // covariance has to stay visible. The write goes onto the same orbit as before, which also
    // shows that a second call brings in the new values.
    s.covariance[9][10] = s.covariance[10][9] = kNaN;
    to_output_representation(o, s);
    const auto* p = pair_entry(*o.wide_cross(0), ParamColumn::dt(), ParamColumn::amrat());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::isnan(p->cov));
  }
  // Marsden solved with all state-A covariances zero: no extended block.
  {
    Matrix17 c = random_spd(9, 3);
    for (int r = 0; r < 6; ++r) {
      // Only the state-A block and its mirror are cleared. The A1..A3 block at 6..8 stays as
      // drawn, which is why the non-grav covariance is still written below.
      for (int i = 6; i < 9; ++i) c[r][i] = c[i][r] = 0.0;
    }
    SolvedCovariance s;
    s.marsden_slot = 6;
    s.dimension = 9;
    s.covariance = c;
    Orbits o = orbit_with({});
    to_output_representation(o, s);
    EXPECT_TRUE(o.non_grav_params(0)->covariance);
    EXPECT_FALSE(o.coordinates(0).extended_covariance);
    // Marsden is the only solved parameter, and its own block is kept on the non-grav record, so
    // nothing remains for the wide record and it is absent rather than empty.
    EXPECT_FALSE(o.wide_cross(0));
  }
  // Without the records the blocks have nowhere to go.
  {
    const Matrix17 c = random_spd(17, 4);
    Orbits o = orbit_with({.non_grav = false, .srp = false, .thrust_covs = 0});
    to_output_representation(o, full_record(c));
    EXPECT_FALSE(o.non_grav_params(0));
    EXPECT_FALSE(o.srp_params(0));
    EXPECT_FALSE(o.thrust_params(0));
    // The extended block goes with the non-grav record, so the A columns get none here even though
    // their cross terms are nonzero.
    EXPECT_FALSE(o.coordinates(0).extended_covariance);
    EXPECT_TRUE(o.coordinates(0).covariance);
    // The cross covariances are still reported.
    EXPECT_NE(state_entry(*o.wide_cross(0), ParamColumn::amrat()), nullptr);
  }
  // No solved covariance: the orbit is untouched.
  {
    Orbits o = orbit_with({});
    // Taken before the call so the comparison is against the orbit as it was built.
    const trelline::Orbit before = o.orbit(0);
    to_output_representation(o, std::nullopt);
    const trelline::Orbit after = o.orbit(0);
    EXPECT_EQ(after.coordinates, before.coordinates);
    EXPECT_EQ(after.non_grav, before.non_grav);
    EXPECT_FALSE(after.wide_cross);
  }
}

// The storage is 17 x 17 whatever the width, so reading slot 12 of a 9-wide record would stay in
// bounds and quietly give zeros. The mismatch has to be caught by comparing the slot with
// dimension, and it is thrown as a FatalError instead of returned as an error value.
TEST(ToOutputRepresentation, ASlotOutsideTheWidthIsAFaultOfTheLayout) {
  SolvedCovariance s;
  s.dimension = 9;
  s.marsden_slot = 6;
  s.dt_slot = 12;
  s.covariance = random_spd(9, 6);
  Orbits o = orbit_with({});
  EXPECT_THROW(to_output_representation(o, s), trelline::FatalError);
}

TEST(ToOutputRepresentation, ConsideredParametersOfTheRefinePath) {
  // Solved: state and AMRAT (slot 6). Considered: A1..A3, DT, thrust[1].x, thrust[1].y.
  Matrix17 c = random_spd(7, 5);
  SolvedCovariance s;
  s.amrat_slot = 6;
  s.dimension = 7;
  s.covariance = c;
  // Rows of cross are the solved columns, 0..5 for the state and 6 for AMRAT; its columns follow
  // the order of the columns array. prior is indexed by that same order on both sides.
  ConsideredParameters cp;
  cp.columns[0] = ParamColumn::marsden(0);
  cp.columns[1] = ParamColumn::marsden(1);
  cp.columns[2] = ParamColumn::marsden(2);
  cp.columns[3] = ParamColumn::dt();
  cp.columns[4] = ParamColumn::thrust(1, 0);
  cp.columns[5] = ParamColumn::thrust(1, 1);
  // The value encodes its own position: 1 + r + 10 j differs for each pair because r stays below
  // 10. Entry cross[6][3], AMRAT with DT, is 37e-12.
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t j = 0; j < 6; ++j) cp.cross[r][j] = 1e-12 * static_cast<double>(1 + r + 10 * j);
  }
  // Symmetric by construction, and far larger than the cross terms, so a value read from the wrong
  // table cannot pass. Entry prior[3][4], DT with thrust[1].x, is 8e-3.
  for (std::size_t j = 0; j < 6; ++j) {
    for (std::size_t k = 0; k < 6; ++k) cp.prior[j][k] = 1e-3 * static_cast<double>(1 + j + k);
  }
  Orbits o = orbit_with({});
  // The record is copied, given a declared covariance and set again. A considered parameter keeps
  // what was declared, since the fit produced no new covariance for it.
  NonGravParams ng = *o.non_grav_params(0);
  Matrix3 declared{};
  declared[0][0] = declared[1][1] = declared[2][2] = 4e-18;
  ng.covariance = declared;
  o.set_non_grav_params(0, ng);

  to_output_representation(o, s, &cp);
  const auto& ext = o.coordinates(0).extended_covariance;
  ASSERT_TRUE(ext);
  for (int r = 0; r < 6; ++r) {
    // A1..A3 are considered columns 0..2, so the extended block takes its cross terms from
    // cp.cross and not from the solved matrix.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ext->cross[r][i], cp.cross[r][i]);
  }
  // The declared 4e-18 diagonal must come through, not the matching corner of cp.prior, which
  // starts at 1e-3.
  EXPECT_EQ(ext->params, declared);
  const auto& w = *o.wide_cross(0);
  // AMRAT, DT, thrust[1].x, thrust[1].y; the considered A columns are in the extended block.
  EXPECT_EQ(w.state_param_cross().size(), 4u);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(state_entry(w, ParamColumn::dt())->cov[r], cp.cross[r][3]);
  // Pairs have two sources. A solved parameter with a considered one reads its row of cross, here
  // row 6 for AMRAT; two considered parameters read prior, as DT with thrust[1].x does below.
  EXPECT_EQ(pair_entry(w, ParamColumn::amrat(), ParamColumn::dt())->cov, cp.cross[6][3]);
  EXPECT_EQ(pair_entry(w, ParamColumn::amrat(), ParamColumn::thrust(1, 1))->cov, cp.cross[6][5]);
  EXPECT_EQ(pair_entry(w, ParamColumn::dt(), ParamColumn::thrust(1, 0))->cov, cp.prior[3][4]);
  // Two axes of one thrust group have their covariance elsewhere.
  EXPECT_EQ(pair_entry(w, ParamColumn::thrust(1, 0), ParamColumn::thrust(1, 1)), nullptr);
  // Three pairs of AMRAT with DT and the two thrust axes, and two of DT with those axes. Pairs
  // that involve a considered A column are not stored here, unlike the solved A columns of the
  // full record.
  EXPECT_EQ(w.param_pair_cross().size(), 3u + 2u);
}

TEST(SolveForUsed, DispositionsInEffect) {
  using D = Disposition;
  // Each case builds its layout by hand, so solve_for_used is tested without for_solve and also on
  // layouts that for_solve does not produce.
  struct Case {
    const char* name;
    ParamLayout layout;
    std::array<D, 6> want;  // Marsden, DT, AMRAT, thrust 0..2
  };
  ParamLayout marsden_considered_rest;
  marsden_considered_rest.width = 9;
  marsden_considered_rest.marsden_slot = 6;
  marsden_considered_rest.considered[0] = ParamColumn::dt();
  marsden_considered_rest.considered[1] = ParamColumn::amrat();

  // One solved group that stands for declared correction 1, so the answer must land in thrust[1]
  // and not in thrust[0], the group's rank. A single considered axis is enough to mark correction
  // 2, and a single A column to mark Marsden.
  ParamLayout thrust;
  thrust.width = 9;
  thrust.thrust_groups = 1;
  thrust.thrust_group_index = {1, 0, 0};
  thrust.thrust_slots[0] = {6, 7, 8};
  thrust.considered[0] = ParamColumn::thrust(2, 0);
  thrust.considered[1] = ParamColumn::marsden(0);

  // Replacing considered[0] also takes away the only mention of correction 2, which therefore goes
  // back to Fixed. considered[1] is kept, so Marsden is still considered.
  ParamLayout overridden = thrust;
  overridden.considered[0] = ParamColumn::thrust(1, 2);

  // The thrust slots are left unset because solve_for_used reads only the group count and the
  // group indices. Correction 1 is in neither list and must come out Fixed.
  ParamLayout everything;
  everything.width = 17;
  everything.marsden_slot = 6;
  everything.dt_slot = 9;
  everything.amrat_slot = 10;
  everything.thrust_groups = 2;
  everything.thrust_group_index = {0, 2, 0};

  const Case cases[] = {
      {"state only", ParamLayout{}, {D::Fixed, D::Fixed, D::Fixed, D::Fixed, D::Fixed, D::Fixed}},
      {"Marsden solved, DT and AMRAT considered", marsden_considered_rest,
       {D::Solved, D::Considered, D::Considered, D::Fixed, D::Fixed, D::Fixed}},
      {"declared correction 1 solved, 2 considered", thrust,
       {D::Considered, D::Fixed, D::Fixed, D::Fixed, D::Solved, D::Considered}},
      {"a considered axis overrides its solved group", overridden,
       {D::Considered, D::Fixed, D::Fixed, D::Fixed, D::Considered, D::Fixed}},
      {"everything solved", everything, {D::Solved, D::Solved, D::Solved, D::Solved, D::Fixed, D::Solved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolveForParams got = c.layout.solve_for_used();
    EXPECT_EQ(got.kind, SolveForParams::Kind::Explicit);
    // Comparing all six as one array shows the whole set of dispositions when a case fails. The
    // outer parentheses are needed because the preprocessor does not treat braces as grouping and
    // would split the macro argument at the commas.
    EXPECT_EQ((std::array<D, 6>{got.marsden, got.dt, got.amrat, got.thrust[0], got.thrust[1], got.thrust[2]}),
              c.want);
  }
}

Orbits one_row(const Coordinates& c) {
  auto made = Orbits::from_cartesian_states({"fit"}, {"2003 AB"}, {c});
  EXPECT_TRUE(made.ok());
  return std::move(made).value();
}

// A Cartesian result of width `width` (6 or 9 with Marsden, or 10 with DT
// as well), as the per-layout fit leaves it.
ODResult cartesian_result(std::size_t width, const Vector6& state = kBelt, bool with_9x9 = true) {
  // The seed depends on the width alone, 19 for width 9, so two calls with the same width give the
  // same covariance.
  const Matrix17 c = random_spd(width, 10 + static_cast<unsigned>(width));
  Coordinates coords = cartesian(state);
  Orbits o = one_row(coords);
  // The A block is only written when the orbit has a non-grav record, so widths above 6 need one
  // before to_output_representation runs.
  if (width > 6) {
    NonGravParams ng;
    ng.a2 = 1e-10;
    o.set_non_grav_params(0, ng);
  }
  trelline::PhotometricParams ph;
  ph.h = 15.0;
  o.set_photometry(0, ph);
  SolvedCovariance s;
  s.dimension = width;
  s.covariance = c;
  // Slots follow the width: 9 has A1..A3 at 6..8, and 10 adds DT at 9.
  if (width > 6) s.marsden_slot = 6;
  if (width > 9) s.dt_slot = 9;
  // Run before the orbit is moved into the result. The orbit row, covariance, covariance_9x9 and
  // solved_covariance then all hold the same numbers, the agreement a conversion has to preserve.
  to_output_representation(o, s);
  ODResult r(std::move(o));
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 6; ++k) r.covariance[i][k] = c[i][k];
  }
  // The 9x9 copy can be left out on purpose, to check that a conversion neither needs it nor makes
  // one up.
  if (width > 6 && with_9x9) {
    quennic::Matrix<9> m{};
    for (int i = 0; i < 9; ++i) {
      for (int k = 0; k < 9; ++k) m[i][k] = c[i][k];
    }
    r.covariance_9x9 = m;
  }
  r.solved_covariance = s;
  // An arbitrary nonzero count, so that a result rebuilt from defaults would be noticed.
  r.rejection_passes = 3;
  return r;
}

TEST(ReconstructInRepresentation, CartesianIsReturnedBitForBit) {
  ODResult in = cartesian_result(9);
  // Copied first, because the call below takes the input by move.
  const ODResult copy = in;
  auto out = reconstruct_in_representation(std::move(in), Representation::Cartesian, tarsel::testing::de440_gm());
  ASSERT_TRUE(out.ok());
  const ODResult& r = out.value();
  // memcmp is stricter than ==: it tells 0.0 from -0.0, so even a conversion by an identity matrix
  // that changed one bit would fail.
  EXPECT_EQ(std::memcmp(&r.covariance, &copy.covariance, sizeof copy.covariance), 0);
  EXPECT_EQ(r.solved_covariance, copy.solved_covariance);
  EXPECT_EQ(r.covariance_9x9, copy.covariance_9x9);
  EXPECT_EQ(r.covariance_representation, Representation::Cartesian);
  const trelline::Orbit a = r.orbit.orbit(0), b = copy.orbit.orbit(0);
  EXPECT_EQ(a.coordinates, b.coordinates);
  EXPECT_EQ(a.non_grav, b.non_grav);
  EXPECT_EQ(a.photometry, b.photometry);
  EXPECT_EQ(a.wide_cross, b.wide_cross);
  EXPECT_EQ(r.rejection_passes, 3u);
}

TEST(ReconstructInRepresentation, Refusals) {
  const auto& gm = tarsel::testing::de440_gm();
  {
    auto r = reconstruct_in_representation(cartesian_result(6), Representation::Spherical, gm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::UnsupportedOutputRepresentation);
    EXPECT_EQ(r.error().representation(), Representation::Spherical);
  }
  {
    // An empty batch is a valid Orbits value, so the refusal must come from the conversion, before
    // row 0 is read.
    auto empty = Orbits::from_cartesian_states_unnamed({}, {});
    ASSERT_TRUE(empty.ok());
    ODResult in(std::move(empty).value());
    auto r = reconstruct_in_representation(std::move(in), Representation::Keplerian, gm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::NotSingleOrbit);
  }
  {
    Coordinates k = cartesian({2.0, 0.1, 0.1, 0.2, 0.3, 0.4});
    // Only the label makes this row Keplerian. The test therefore checks that the input's
    // representation is looked at, not just the requested one.
    k.representation = Representation::Keplerian;
    ODResult in(one_row(k));
    auto r = reconstruct_in_representation(std::move(in), Representation::Cometary, gm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::NotCartesian);
  }
  {
    // A record narrower than the state cannot be a fit's.
    ODResult in = cartesian_result(6);
    // Only the record's width is changed; the matrices stay as they were. The error has to carry
    // the offending width, 5.
    in.solved_covariance->dimension = 5;
    auto r = reconstruct_in_representation(std::move(in), Representation::Keplerian, gm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::UnsupportedSolvedWidth);
    EXPECT_EQ(r.error().count(), 5u);
  }
  {
    // Without the Sun's GM there are no elements; the conversion's error is carried.
    const trelline::GmTable no_gm;
    // The inner coordinate error must remain reachable from the OdError, otherwise the caller
    // could not learn why the conversion failed.
    auto r = reconstruct_in_representation(cartesian_result(9), Representation::Cometary, no_gm);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::DegenerateRepresentation);
    EXPECT_NE(r.error().coordinate_error(), nullptr);
  }
}

// Entry-wise agreement relative to the diagonal: |a - b| <= tol sqrt(b_ii b_kk).
void expect_same_covariance(const Matrix17& got, const Matrix17& want, std::size_t n, double tol) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      // One absolute tolerance would not do, since the diagonal runs from about 1e-11 for
      // positions to about 1e-17 for parameters. With tol = 1e-9, two position entries may differ
      // by about 1e-20 and two parameter entries by about 1e-26.
      EXPECT_NEAR(got[i][k], want[i][k], tol * std::sqrt(want[i][i] * want[k][k])) << i << "," << k;
    }
  }
}

TEST(ReconstructInRepresentation, ElementsConvertBackToTheCartesianCovariance) {
  const auto& gm = tarsel::testing::de440_gm();
  struct Case {
    Representation rep;
    std::size_t width;
    bool with_9x9;
  };
  // Width 9 runs with and without the 9x9 copy, and width 10 adds DT, a column that the 9x9 could
  // not hold.
  const Case cases[] = {
      {Representation::Keplerian, 6, false}, {Representation::Cometary, 6, false},
      {Representation::Keplerian, 9, true},  {Representation::Cometary, 9, true},
      {Representation::Keplerian, 9, false}, {Representation::Cometary, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(trelline::representation_name(c.rep)) + " width " + std::to_string(c.width) +
                 (c.with_9x9 ? " with 9x9" : ""));
    // Kept const and passed by copy below, since the original covariance is what the round trip is
    // compared with.
    const ODResult in = cartesian_result(c.width, kBelt, c.with_9x9);
    auto out = reconstruct_in_representation(in, c.rep, gm);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const ODResult& r = out.value();
    EXPECT_EQ(r.covariance_representation, c.rep);
    ASSERT_EQ(r.orbit.size(), 1u);
    const Coordinates& row = r.orbit.coordinates(0);
    EXPECT_EQ(row.representation, c.rep);
    EXPECT_EQ(r.orbit.object_id(0), std::optional<std::string>("2003 AB"));
    EXPECT_EQ(r.orbit.photometry(0), in.orbit.photometry(0));
    ASSERT_TRUE(row.covariance);
    // Exact equality: the row and the result must hold one and the same converted block, not two
    // conversions that agree only up to rounding.
    EXPECT_EQ(*row.covariance, r.covariance);
    ASSERT_TRUE(r.solved_covariance);
    EXPECT_EQ(r.solved_covariance->dimension, c.width);
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) EXPECT_EQ(r.solved_covariance->covariance[i][k], r.covariance[i][k]);
    }
    EXPECT_EQ(r.covariance_9x9.has_value(), c.with_9x9);
    EXPECT_EQ(row.extended_covariance.has_value(), c.width > 6);

    // Back to Cartesian with the solved record; the round trip of two
    // first-order Jacobians is exact up to the rounding of the element
    // conversion (~1e-13 here), so 1e-9 leaves a wide margin.
    Coordinates elements = row;
    // The wide matrix goes in as its own argument, so the row's extended block is dropped first
    // and the parameter cross terms come from that matrix alone.
    elements.extended_covariance.reset();
    auto back = trelline::transform_orbit_coordinates_with_params(elements, Representation::Cartesian, row.frame,
                                                                  row.origin, gm, r.solved_covariance->covariance);
    ASSERT_TRUE(back.ok());
    for (int i = 0; i < 6; ++i) {
      // The tolerance is 1e-12 au for positions and 1e-14 au/day for velocities, which are roughly
      // a hundred times smaller in these units.
      EXPECT_NEAR(back.value().first.elements[i], kBelt[i], 1e-12 * (i < 3 ? 1.0 : 0.01));
    }
    const std::size_t n = c.with_9x9 ? 9 : c.width;
    expect_same_covariance(back.value().second, in.solved_covariance->covariance, n, 1e-9);
    if (c.with_9x9) {
      Matrix17 back9{};
      Matrix17 orig9{};
      for (int i = 0; i < 9; ++i) {
        for (int k = 0; k < 9; ++k) {
          // The 9x9 is placed in the leading corner of a zeroed 17 x 17 array, the shape the
          // transform takes. It is converted back separately to show that it agrees with the
          // original on its own, not just through the solved record.
          back9[i][k] = (*r.covariance_9x9)[i][k];
          orig9[i][k] = (*in.covariance_9x9)[i][k];
        }
      }
      auto back2 = trelline::transform_orbit_coordinates_with_params(elements, Representation::Cartesian, row.frame,
                                                                     row.origin, gm, back9);
      ASSERT_TRUE(back2.ok());
      expect_same_covariance(back2.value().second, orig9, 9, 1e-9);
    }
    if (c.width > 6) {
      // The A1..A3 block is untouched by a change of state representation.
      for (int i = 6; i < 9; ++i) {
        for (int k = 6; k < 9; ++k) {
          // Exact, because the elements are functions of the state alone: the Jacobian is the
          // identity on the parameter columns, so their own block must not pick up even a rounding
          // error.
          EXPECT_EQ((*r.orbit.non_grav_params(0)->covariance)[i - 6][k - 6], in.solved_covariance->covariance[i][k]);
        }
      }
    }
  }
}

// t - M/n written from the textbook relations, independently of the
// element conversion: vis-viva for a, then the eccentric (or hyperbolic)
// anomaly from r and r.v.
double plain_perihelion_time(const Vector6& s, double t) {
  const double r = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
  const double v2 = s[3] * s[3] + s[4] * s[4] + s[5] * s[5];
  const double rv = s[0] * s[3] + s[1] * s[4] + s[2] * s[5];
  // From v^2 = mu (2/r - 1/a). The result is negative for a hyperbolic state, which selects the
  // branch below. A parabolic state would make a infinite, so the formula needs an energy clearly
  // away from zero.
  const double a = 1.0 / (2.0 / r - v2 / kMu);
  const double n = std::sqrt(kMu / std::pow(std::abs(a), 3));
  if (a > 0) {
    // e cos E and e sin E follow directly from r and r.v, so neither the eccentricity nor the
    // orientation of the orbit has to be worked out first.
    const double ecos = 1.0 - r / a, esin = rv / std::sqrt(kMu * a);
    const double e = std::hypot(ecos, esin);
    // atan2 puts E between -pi and pi, so M = E - e sin E lies in the same range and the time
    // returned is within half a period of t.
    const double big_e = std::atan2(esin, ecos);
    return t - (big_e - e * std::sin(big_e)) / n;
  }
  // With a negative, e cosh F = 1 - r/a is above 1, so the division below cannot be by zero, and
  // -kMu * a is positive under the root.
  const double ecosh = 1.0 - r / a, esinh = rv / std::sqrt(-kMu * a);
  const double f = std::atanh(esinh / ecosh);
  const double e = ecosh / std::cosh(f);
  // The hyperbolic Kepler equation M = e sinh F - F. There is no period here, so the passage is
  // unique.
  return t - (e * std::sinh(f) - f) / n;
}

trelline::CartesianCoordinates state_at(const Vector6& x, double t, Origin origin) {
  trelline::CartesianCoordinates c;
  c.t = Epoch::from_mjd_tdb(t);
  c.x = x[0];
  c.y = x[1];
  c.z = x[2];
  c.vx = x[3];
  c.vy = x[4];
  c.vz = x[5];
  c.origin = origin;
  return c;
}

TEST(ResolveOutputEpoch, Variants) {
  // Out of order and with a NaN in the middle, so neither the position in the list nor a plain sum
  // can give the right answer.
  const std::vector<double> epochs{55010.0, kNaN, 54990.0, 55030.5};
  const auto s = state_at(kBelt, 55000.0, Origin::sun());
  const auto get = [&](OutputEpoch choice, std::span<const double> e) {
    // No ephemeris is passed: none of the choices tested here needs to move the state to another
    // origin.
    auto r = resolve_output_epoch(choice, s, e, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : kNaN;
  };
  // Midpoint of the earliest and latest finite times, (54990 + 55030.5) / 2 = 55010.25. The median
  // would be 55010 and the mean about 55010.17, so the value tells the three apart.
  EXPECT_EQ(get(OutputEpoch{OutputEpoch::Kind::MidArc}, epochs), 55010.25);
  EXPECT_EQ(get(OutputEpoch{OutputEpoch::Kind::CovarianceGated}, epochs), 55010.25);
  // An empty arc gives NaN as a successful value, not an error, so callers have to check for it
  // themselves.
  EXPECT_TRUE(std::isnan(get(OutputEpoch{OutputEpoch::Kind::MidArc}, {})));
  EXPECT_EQ(get(OutputEpoch{OutputEpoch::Kind::IodEpoch}, epochs), 55000.0);
  EXPECT_EQ(get(OutputEpoch{OutputEpoch::Kind::LastObservation}, epochs), 55030.5);
  // Minus infinity is what a running maximum over no times gives; as with the middle of the arc,
  // this is a value and not an error.
  EXPECT_EQ(get(OutputEpoch{OutputEpoch::Kind::LastObservation}, {}), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(get(OutputEpoch::explicit_epoch(51234.5), epochs), 51234.5);
}

TEST(ResolveOutputEpoch, NearestPerihelion) {
  const OutputEpoch choice{OutputEpoch::Kind::NearestPerihelion};
  const double t = 55000.0;
  // Bound: the passage nearest the middle of the arc, a whole number of
  // periods from t - M/n. The tolerances cover the rounding of M/n over
  // about 1e3 days and of one period of about 1e3 days (1e-8 day).
  for (double mid : {55000.0, 56000.0, 52000.0}) {
    // Two times placed evenly about mid, so the middle of the arc is exactly mid.
    const std::vector<double> epochs{mid - 10.0, mid + 10.0};
    auto r = resolve_output_epoch(choice, state_at(kBelt, t, Origin::sun()), epochs, nullptr);
    ASSERT_TRUE(r.ok());
    const double tp = plain_perihelion_time(kBelt, t);
    const double r0 = std::sqrt(kBelt[0] * kBelt[0] + kBelt[1] * kBelt[1] + kBelt[2] * kBelt[2]);
    const double a = 1.0 / (2.0 / r0 -
                            (kBelt[3] * kBelt[3] + kBelt[4] * kBelt[4] + kBelt[5] * kBelt[5]) / kMu);
    const double period = 2.0 * std::numbers::pi * std::sqrt(a * a * a / kMu);
    // Number of periods between the answer and the plain t - M/n. For this orbit a is about 2.16
    // au, the period about 1157 days and t - M/n about 54456, so the three arcs need k near 0, 1
    // and -2. The arcs thus cover no shift, a shift forward and one backward.
    const double k = (r.value() - tp) / period;
    EXPECT_NEAR(k, std::round(k), 1e-9);
    // A whole number of periods alone would accept any passage; being within half a period of mid
    // makes it the nearest one.
    EXPECT_LE(std::abs(r.value() - mid), 0.5 * period + 1e-8);
  }
  // Hyperbolic: t - M/n itself, however far from the arc.
  const Vector6 hyper{1.2, 0.3, -0.1, -0.004, 0.028, 0.003};
  {
    // The arc lies 5000 days after the state epoch, so any folding towards the arc would move the
    // answer visibly.
    const std::vector<double> epochs{60000.0, 60010.0};
    auto r = resolve_output_epoch(choice, state_at(hyper, t, Origin::sun()), epochs, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(r.value(), plain_perihelion_time(hyper, t), 1e-8);
  }
  // Geocentric: refused, naming the origin.
  {
    // The arc is empty too, which for a heliocentric bound orbit gives a different error, so the
    // origin has to be checked before the arc is used.
    auto r = resolve_output_epoch(choice, state_at(kBelt, t, Origin::earth()), {}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::PerihelionEpochRequiresHeliocentric);
    EXPECT_EQ(r.error().origin(), Origin::earth());
  }
  // Barycentric: moved to the Sun first, so the same state given about the
  // barycentre gives the heliocentric answer.
  {
    const double t2 = 53000.0;
    // State of the Sun relative to the barycentre. Adding it to the heliocentric state below gives
    // the same physical state seen from the barycentre.
    auto sun = trelline::relative_origin_state(tarsel::testing::de405(), Origin::sun(), Origin::ssb(),
                                               Epoch::from_mjd_tdb(t2), Frame::ICRF);
    ASSERT_TRUE(sun.ok());
    const auto& sv = sun.value();
    const Vector6 bary{kBelt[0] + sv.x,  kBelt[1] + sv.y,  kBelt[2] + sv.z,
                       kBelt[3] + sv.vx, kBelt[4] + sv.vy, kBelt[5] + sv.vz};
    const std::vector<double> epochs{t2 - 5.0, t2 + 5.0};
    // The reference needs no ephemeris since it is already heliocentric; only the barycentric call
    // is given one.
    auto helio = resolve_output_epoch(choice, state_at(kBelt, t2, Origin::sun()), epochs, nullptr);
    auto r = resolve_output_epoch(choice, state_at(bary, t2, Origin::ssb()), epochs, &tarsel::testing::de405());
    ASSERT_TRUE(r.ok() && helio.ok());
    // Adding and removing the Sun's offset (~1e-2 au) rounds the state at 1e-18 au.
    EXPECT_NEAR(r.value(), helio.value(), 1e-8);
  }
  // A perihelion time that cannot be finite: a bound orbit with no arc to fold towards.
  {
    // The middle of an empty arc is NaN, and folding towards it would carry the NaN into the
    // epoch. Unlike MidArc, this choice reports it as an error.
    auto r = resolve_output_epoch(choice, state_at(kBelt, t, Origin::sun()), {}, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), OdError::Kind::PerihelionEpochNonFinite);
  }
}

}}  // namespace
}  // namespace morvek
