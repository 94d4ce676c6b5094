// Fitted orbits: the state, epoch and covariance given, the starting orbit's
// frame and origin, and its force-model records carried with the fitted
// increments added (and only those records), on hand-made starting orbits
// whose sums are exact in binary.
#include "morvek/od/fitted_orbit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
using trelline::Representation;
using trelline::SRPForceParams;
using trelline::ThrustParams;
using trelline::Vector3;
using trelline::Vector6;

// Selects the records that the starting orbit carries. The defaults switch everything on, so a
// case names only what it leaves out; `dt` matters only while `non_grav` is true.
struct Records {
  bool non_grav = true;
  bool dt = true;
  bool srp = true;
  bool thrust = true;
};

// A heliocentric ecliptic starting orbit with every record the fit can
// carry, photometry and a wide cross covariance included.
Orbits starting_orbit(const Records& r) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(60000.0);
  c.origin = Origin::sun();
  c.frame = Frame::EclipticJ2000;
  c.elements = {1.0, 0.5, 0.25, 0.0, 0.015625, 0.0};
  auto made = Orbits::from_cartesian_states({"start"}, {"433"}, {c});
  // A gtest ASSERT returns void and cannot be used in a function that returns a value, hence
  // EXPECT here.
  EXPECT_TRUE(made.ok());
  Orbits o = std::move(made).value();
  if (r.non_grav) {
    NonGravParams ng;
    ng.a1 = 1.0 / 1024;
    ng.a2 = -1.0 / 2048;
    ng.a3 = 0.0;
    if (r.dt) ng.dt = 8.0;
    // The covariances and the DT variance are set to nonzero values so that the carry-over checks
    // would notice a record rebuilt from defaults.
    ng.covariance = Matrix3{{{1.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 3.0}}};
    ng.dt_variance = 0.5;
    o.set_non_grav_params(0, ng);
  }
  if (r.srp) {
    SRPForceParams s;
    s.area_to_mass = 0.5;
    s.reflectivity = 1.25;
    s.amrat_variance = 0.0625;
    o.set_srp_params(0, s);
  }
  if (r.thrust) {
    ThrustParams t;
    for (int k = 0; k < 3; ++k) {
      trelline::ThrustArc a;
      // Three one-day arcs start at 60010, 60020 and 60030, one for each of the three velocity
      // corrections below.
      a.start_mjd_tdb = 60010.0 + 10.0 * k;
      a.end_mjd_tdb = a.start_mjd_tdb + 1.0;
      a.sharpness = 100.0;
      t.arcs.push_back(a);
    }
    // All nine components differ, so an increment added to the wrong group or axis changes the
    // expected result.
    t.dv_corrections = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}};
    t.correction_covariances = {Matrix3{}, Matrix3{}, Matrix3{}};
    o.set_thrust_params(0, t);
  }
  // Photometry and the wide cross covariance are attached whatever the flags say. Without them,
  // the check that the fitted orbit lacks both would prove nothing.
  o.set_photometry(0, trelline::PhotometricParams{});
  trelline::WideCrossCovariance w;
  w.set_state_param(trelline::ParamColumn::amrat(), Vector6{1e-9, 0, 0, 0, 0, 0});
  o.set_wide_cross(0, w);
  return o;
}

// Every increment is nonzero, including those for records that a case leaves out, so a case also
// shows that an unused increment is ignored. The values are sums of few binary digits, which lets
// the tests compare with exact equality: 8.0 + 0.5 gives 8.5 and 0.5 + 0.25 gives 0.75.
FittedIncrements increments() {
  FittedIncrements inc;
  inc.marsden = {1.0 / 1024, 1.0 / 4096, -1.0 / 8};
  inc.dt = 0.5;
  inc.amrat = 0.25;
  inc.thrust = {0.5, 0.25, 0.125, 16.0, 32.0, 64.0, 1024.0, 2048.0, 4096.0};
  return inc;
}

// Despite the diagonal in its name, one symmetric pair is set off the diagonal, so a copy that
// kept only the variances would fail. The pair is small against its variances (4e-22 squared
// against a product of 2e-20), which keeps the matrix positive definite.
Matrix6 diagonal_covariance() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1e-10 * (i + 1);
  m[0][1] = m[1][0] = 2e-11;
  return m;
}

// The epoch and state passed in differ from those of the starting orbit, while frame and origin
// must match it. This tells apart what is taken from the arguments and what is inherited.
TEST(FittedOrbit, TheStateIsTheFittedOneInTheStartingFrameAndOrigin) {
  const Orbits start = starting_orbit({});
  const Epoch epoch = Epoch::from_mjd_tdb(60123.5);
  const Vector6 state = {1.5, -0.25, 0.125, 0.001, 0.0175, -0.0005};
  const Matrix6 cov = diagonal_covariance();
  const std::vector<std::size_t> groups = {0, 1};
  const Orbits got = fitted_orbit(start, "fitted", epoch, state, cov, increments(), groups);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.orbit_id(0), "fitted");
  // The starting orbit does have an object identifier, so its absence here shows that it is
  // dropped on purpose.
  EXPECT_FALSE(got.object_id(0));
  const Coordinates& c = got.coordinates(0);
  EXPECT_EQ(c.representation, Representation::Cartesian);
  EXPECT_EQ(c.t, epoch);
  EXPECT_EQ(c.elements, state);
  // The test must stop here if the covariance is absent, because the next line dereferences it.
  ASSERT_TRUE(c.covariance);
  EXPECT_EQ(*c.covariance, cov);
  EXPECT_FALSE(c.extended_covariance);
  EXPECT_EQ(c.frame, Frame::EclipticJ2000);
  EXPECT_EQ(c.origin, Origin::sun());
  // Only the three force-model records are carried.
  EXPECT_FALSE(got.photometry(0));
  EXPECT_FALSE(got.wide_cross(0));
}

// Runs one table of record and group combinations through the same state and increments. An empty
// `want_` field means the record must be absent from the result, and the presence checks come
// before each dereference.
TEST(FittedOrbit, ForceModelRecordsCarryTheIncrementsWhereTheStartingOrbitHasThem) {
  struct Case {
    const char* name;
    Records records;
    std::vector<std::size_t> groups;
    std::optional<std::array<double, 3>> want_a;
    // An absent value here means that the record exists but declares no DT.
    std::optional<double> want_dt;  // only looked at with want_a
    std::optional<double> want_amrat;
    std::optional<std::vector<Vector3>> want_dv;
  };
  // The sums are written out per component: 1/1024 + 1/1024, then -1/2048 + 1/4096 = -1/4096, then
  // 0 - 1/8.
  const std::array<double, 3> raised_a = {2.0 / 1024, -1.0 / 2048 + 1.0 / 4096, -1.0 / 8};
  const Case cases[] = {
      {"every record, leading groups 0 and 1",
       {},
       {0, 1},
       raised_a,
       8.5,
       0.75,
       std::vector<Vector3>{{1.5, 2.25, 3.125}, {20.0, 37.0, 70.0}, {7.0, 8.0, 9.0}}},
      {"group 1 alone takes the first triple",
       {},
       {1},
       raised_a,
       8.5,
       0.75,
       std::vector<Vector3>{{1.0, 2.0, 3.0}, {4.5, 5.25, 6.125}, {7.0, 8.0, 9.0}}},
      {"no solved thrust group", {}, {}, raised_a, 8.5, 0.75,
       std::vector<Vector3>{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}}},
      {"no DT declared: none appears", {.dt = false}, {}, raised_a, std::nullopt, 0.75,
       std::vector<Vector3>{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}}},
      {"no radiation pressure: the AMRAT increment is ignored", {.srp = false}, {0}, raised_a, 8.5, std::nullopt,
       std::vector<Vector3>{{1.5, 2.25, 3.125}, {4.0, 5.0, 6.0}, {7.0, 8.0, 9.0}}},
      {"no records at all", {.non_grav = false, .srp = false, .thrust = false}, {0, 1, 2}, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Orbits start = starting_orbit(c.records);
    // The starting state and epoch are reused because this test looks only at the records.
    const Orbits got = fitted_orbit(start, "f", Epoch::from_mjd_tdb(60000.0), start.coordinates(0).elements,
                                    diagonal_covariance(), increments(), c.groups);
    const auto& ng = got.non_grav_params(0);
    ASSERT_EQ(ng.has_value(), c.want_a.has_value()) << c.name;
    if (ng) {
      // The dereference holds because the fitted orbit gets this record only from a starting orbit
      // that has it.
      const NonGravParams& was = *start.non_grav_params(0);
      EXPECT_EQ((std::array<double, 3>{ng->a1, ng->a2, ng->a3}), *c.want_a) << c.name;
      EXPECT_EQ(ng->dt, c.want_dt) << c.name;
      // The g(r) constants and the covariances are the starting orbit's.
      EXPECT_EQ(ng->alpha, was.alpha);
      EXPECT_EQ(ng->r0, was.r0);
      EXPECT_EQ(ng->m, was.m);
      EXPECT_EQ(ng->n, was.n);
      EXPECT_EQ(ng->k, was.k);
      EXPECT_EQ(ng->covariance, was.covariance);
      EXPECT_EQ(ng->dt_variance, was.dt_variance);
    }
    const auto& srp = got.srp_params(0);
    ASSERT_EQ(srp.has_value(), c.want_amrat.has_value()) << c.name;
    if (srp) {
      EXPECT_EQ(srp->area_to_mass, *c.want_amrat) << c.name;
      EXPECT_EQ(srp->reflectivity, 1.25);
      EXPECT_EQ(srp->amrat_variance, 0.0625);
    }
    const auto& thrust = got.thrust_params(0);
    ASSERT_EQ(thrust.has_value(), c.want_dv.has_value()) << c.name;
    if (thrust) {
      // Triples go by position in the group list and not by group number. With groups {1}, group 1
      // takes the first triple, so 4.0 + 0.5 = 4.5; with {0, 1} it takes the second, so 4.0 + 16.0
      // = 20.0. Unlisted groups keep their starting values.
      EXPECT_EQ(thrust->dv_corrections, *c.want_dv) << c.name;
      EXPECT_EQ(thrust->arcs, start.thrust_params(0)->arcs);
      EXPECT_EQ(thrust->correction_covariances, start.thrust_params(0)->correction_covariances);
    }
  }
}

// Covers the two contract violations: a starting batch with no orbit, whose message is compared
// word for word, and a list of four solved thrust groups, where only the exception type is
// checked.
TEST(FittedOrbit, ContractViolationsStopWithTheirTexts) {
  auto empty = Orbits::from_cartesian_states({}, {}, {});
  ASSERT_TRUE(empty.ok());
  const std::vector<std::size_t> none;
  try {
    (void)fitted_orbit(empty.value(), "f", Epoch::from_mjd_tdb(60000.0), Vector6{}, Matrix6{}, increments(), none);
    // Reached only when the call returns normally, which must count as a failure.
    ADD_FAILURE() << "an empty starting collection must stop";
  } catch (const trelline::FatalError& e) {
    EXPECT_STREQ(e.what(), "fitted_orbit needs the starting orbit");
  }
  const std::vector<std::size_t> four = {0, 1, 2, 3};
  // The full set of records is needed here, since the group list is looked at only for an orbit
  // with thrust.
  const Orbits start = starting_orbit({});
  EXPECT_THROW((void)fitted_orbit(start, "f", Epoch::from_mjd_tdb(60000.0), Vector6{}, Matrix6{}, increments(), four),
               trelline::FatalError);
}

}}  // namespace
}  // namespace morvek
