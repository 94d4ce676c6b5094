// C orbit rows into engine batches and back: the degree/radian rescaling of
// elements, covariances and cross terms; the one-representation rule; the
// Marsden, photometric, thrust and radiation-pressure slots; the wide
// cross-covariance and thrust arrays with every refusal; the identifiers of
// each entry form; and the library-allocated batch with its release.
#include "orbit_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "trelline/coordinates/transforms.hpp"
#include "wide_records.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Matrix6;
using trelline::Orbits;
using trelline::ParamColumn;
using trelline::Representation;

// NaN is how a C row marks an unset delay or variance, and infinity feeds the cases that check how
// other non-finite input is read. The epsilon is the gap between 1.0 and the next double, about
// 2.2e-16, and near_ulps scales it by the values it compares.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Equal within `ulps` units of the larger magnitude; two NaNs are equal.
::testing::AssertionResult near_ulps(double a, double b, double ulps) {
  // This has to come first: a comparison with NaN is false, so the tolerance test below would
  // reject two NaNs. When just one side is NaN the comparison fails, as it should.
  if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
  // The bound is relative. Around 10.0 with 2 ulps it is 2 * 2.2e-16 * 10, about 4.4e-15. With 0
  // ulps it asks for equal values, and 0 against 0 still passes because 0 <= 0. A zero against a
  // tiny non-zero value fails for the small ulps counts used here, and two equal infinities fail
  // too, since their difference is NaN.
  if (std::fabs(a - b) <= ulps * kEps * std::max(std::fabs(a), std::fabs(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b << " differ by more than " << ulps << " ulps";
}

// A row that converts to a bare orbit: Sun-centred, ecliptic, no covariance,
// no Marsden block (DT NaN), no photometry, no SRP, no solved parameters.
TarselOrbit bare_row(int32_t representation) {
  // Value-initialisation makes every pointer null and every count and flag 0, so the lines below
  // set just the fields for which zero is the wrong default. It also leaves phot_h at 0, which the
  // conversion reads as no photometry.
  TarselOrbit r{};
  r.state.epoch_mjd_tdb = 60000.5;
  r.state.representation = representation;
  r.state.frame = 1;
  r.state.origin = 10;
  // One plausible element set per representation, with angles in degrees. Element 2 is 10.0 in the
  // three angular sets, which gives the angle tests a shared value to check. The last cometary
  // element, 60123.25, is a time and must not be rescaled. A code other than 1, 2 or 3 selects the
  // Cartesian set.
  const double kep[6] = {2.5, 0.1, 10.0, 80.0, 73.0, 12.5};
  const double com[6] = {1.2, 0.9, 10.0, 250.0, 120.0, 60123.25};
  const double sph[6] = {2.1, 130.0, 10.0, 0.01, 0.2, -0.05};
  const double car[6] = {1.0, 0.5, 0.1, -0.002, 0.015, 0.0003};
  const double* e = representation == 1 ? kep : representation == 2 ? com : representation == 3 ? sph : car;
  for (int k = 0; k < 6; ++k) r.state.elements[k] = e[k];
  // Zero would not do here: a delay of 0 days is a real delay and would give the row a Marsden
  // block. NaN keeps the block absent until a test sets something.
  r.non_grav_dt = kNaN;
  // A variance of 0 also reads as absent, but an exported row holds NaN in an absent variance.
  // Starting from NaN lets expect_same_row compare input and output directly.
  r.non_grav_dt_variance = kNaN;
  r.srp_amrat_variance = kNaN;
  return r;
}

// A symmetric positive-definite 6x6 with entries of mixed sizes, so that a
// wrong row or column scaling shows.
void fill_covariance(TarselState& s) {
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      // The diagonal runs from 1e-6 to 6e-6, and the off-diagonal terms alternate in sign: [1][2]
      // is 1e-9 * 2 * 3 * -1 = -6e-9, the same as [2][1] up to rounding. Each diagonal entry far
      // exceeds the sum of its row's other magnitudes (6e-6 against 9e-8 in the last row), which
      // makes the matrix positive definite.
      s.covariance[6 * i + j] = i == j ? 1e-6 * (i + 1) : 1e-9 * (i + 1) * (j + 1) * ((i + j) % 2 ? -1.0 : 1.0);
    }
  }
  s.has_covariance = 1;
}

// --- the form entries, as one signature for tables ----------------------------

using Converter = std::function<std::string(std::vector<TarselOrbit>&)>;

// The message of a failing conversion, or "" on success.
template <class R>
std::string message_of(const R& r) {
  // The empty string stands for success, so tables can hold expected messages and passing rows in
  // one column. This works as long as no failure carries an empty message.
  return r.ok() ? std::string() : r.error();
}

// Pairs a form with a name for the failure output, so that one loop can run the same rows through
// several forms and still show which one broke.
struct FormCase {
  const char* name;
  Converter convert;
};

// The writer form, with identifiers "w<i>".
std::string via_writer(std::vector<TarselOrbit>& rows) {
  std::vector<std::string> names;
  std::vector<char*> ids;
  // All names are built before any pointer is taken. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so pointers collected in this same loop
  // could dangle.
  for (std::size_t i = 0; i < rows.size(); ++i) names.push_back("w" + std::to_string(i));
  for (auto& n : names) ids.push_back(n.data());
  // The fields are rows, orbit identifiers, object identifiers and count. The null third field
  // means that no row has an object identifier.
  TarselOrbitBatch batch{rows.data(), ids.data(), nullptr, rows.size()};
  return message_of(orbits_from_c_writer(batch));
}
std::string via_impact(std::vector<TarselOrbit>& rows) {
  return message_of(orbits_from_c_impact(rows.data(), rows.size()));
}
std::string via_ephemeris(std::vector<TarselOrbit>& rows) {
  return message_of(orbits_from_c_ephemeris(rows.data(), rows.size()));
}
std::string via_propagation(std::vector<TarselOrbit>& rows) {
  return message_of(orbits_from_c_propagation(rows.data(), rows.size()));
}
// This form takes a single row, so the others in the vector are ignored, and at(0) throws on an
// empty vector instead of reading past its end. The identifier is the caller's, as the form
// requires.
std::string via_determination(std::vector<TarselOrbit>& rows) {
  return message_of(orbit_from_c_determination(rows.at(0), "K24A00B"));
}

// The determination form is left out: it takes one row and prefixes its messages differently,
// whereas tests looping over this table expect "orbit <i>: " from each entry.
const FormCase kBatchForms[] = {
    {"writer", via_writer},
    {"impact", via_impact},
    {"ephemeris", via_ephemeris},
    {"propagation", via_propagation},
};

// One converted orbit through the ephemeris form (which reads every slot).
Orbits one_orbit(const TarselOrbit& row) {
  // The ephemeris form takes a bare pointer and a count, so the address of a single row is a batch
  // of one.
  auto r = orbits_from_c_ephemeris(&row, 1);
  // The ASSERT macros cannot be used in a function that returns a value. Throwing ends the calling
  // test with the conversion's message and keeps the dereference below from touching a failed
  // result.
  if (!r.ok()) throw std::runtime_error(r.error());
  // The first dereference opens the result and the second the optional batch, which is filled
  // because the count is 1. The batch is moved out of the local result.
  return std::move(**r);
}

// --- angles ---------------------------------------------------------------------

TEST(OrbitRowsIn, AngularElementsCrossInRadiansAndComeBackInDegrees) {
  struct Case {
    int32_t representation;
    std::vector<int> angular;
  };
  // The angular positions are written out by hand so that the test does not depend on the engine's
  // own list. The gaps matter as much as the entries: cometary 5 is a time, and spherical 0 and 3
  // are a distance and its rate. Cartesian, with no angles, is the control.
  const Case cases[] = {{1, {2, 3, 4, 5}}, {2, {2, 3, 4}}, {3, {1, 2, 4, 5}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.representation);
    TarselOrbit row = bare_row(c.representation);
    // Element 2 is the inclination (Keplerian, cometary) or latitude (spherical).
    if (c.representation != 0) row.state.elements[2] = 10.0;
    const Orbits o = one_orbit(row);
    const auto& el = o.coordinates(0).elements;
    for (int k = 0; k < 6; ++k) {
      const bool angular = std::find(c.angular.begin(), c.angular.end(), k) != c.angular.end();
      // Exact equality is right here because the conversion makes one product by kDegToRad and the
      // expected value is that same product, rounded the same way.
      EXPECT_EQ(el[k], angular ? row.state.elements[k] * trelline::kDegToRad : row.state.elements[k]) << k;
    }
    if (c.representation != 0) {
      // A literal anchor: 10 * pi / 180 = 0.17453292519943295. The loop above uses kDegToRad on
      // the expected side, so a wrong constant would pass there and fail here.
      EXPECT_EQ(el[2], 0.17453292519943295);
    }

    // The way back goes through the exporter, whose batch is malloc'ed and must be released by the
    // test. Returning early from the ASSERT below leaks nothing, because a failed export leaves
    // nothing allocated.
    auto out = orbit_batch_to_c(o);
    ASSERT_TRUE(out.ok()) << out.error();
    for (int k = 0; k < 6; ++k) {
      // One product by pi/180 and one by 180/pi: two roundings.
      EXPECT_TRUE(near_ulps(out->orbits[0].state.elements[k], row.state.elements[k], 2)) << k;
    }
    if (c.representation != 0) {
      EXPECT_TRUE(near_ulps(out->orbits[0].state.elements[2], 10.0, 2));
    }
    release_orbit_batch(*out);
  }
}

// The covariance, the A1..A3 cross rows and the wide carrier's state
// components of angular elements are rescaled with them: P' = J P J^T with J
// the diagonal of the per-element factors.
TEST(OrbitRowsIn, CovarianceAndCrossTermsRescaleWithTheirElements) {
  for (int32_t rep : {0, 1, 2, 3}) {
    SCOPED_TRACE(rep);
    TarselOrbit row = bare_row(rep);
    fill_covariance(row.state);
    row.state.has_non_grav_cross = 1;
    // The block has 6 rows of 3, with element a against parameter q at 3 * a + q. All 18 values
    // differ, so a transposed or shifted copy shows up. For instance, element 2 against A2 is
    // index 7 and holds 8e-10.
    for (int k = 0; k < 18; ++k) row.state.non_grav_cross[k] = 1e-10 * (k + 1);
    // A non-zero A1 makes the Marsden block present, so the row carries the parameters its cross
    // terms refer to.
    row.a1 = 1e-9;
    // One wide entry: the DT column against the six state elements. The row stores just a pointer
    // to it, so this local must outlive the conversion below.
    TarselStateParamCross spc{{TARSEL_PARAM_KIND_DT, 0, 0, 0}, {1e-4, 2e-4, 3e-4, 4e-4, 5e-4, 6e-4}};
    row.state_param_cross = &spc;
    row.n_state_param_cross = 1;

    const Orbits o = one_orbit(row);
    const auto& c = o.coordinates(0);
    Matrix6 p{}, j{};
    double s[6];
    // The expected factor of each element is 1, or pi/180 where the engine's own index list calls
    // the element angular. The previous test pins those positions by hand, so together they tie
    // the list to the conversion.
    for (int k = 0; k < 6; ++k) s[k] = 1.0;
    for (int k : trelline::angular_indices(c.representation)) s[k] = trelline::kDegToRad;
    for (int a = 0; a < 6; ++a) {
      j[a][a] = s[a];
      for (int b = 0; b < 6; ++b) p[a][b] = row.state.covariance[6 * a + b];
    }
    // With a diagonal J each entry becomes s[a] * P[a][b] * s[b]. For Keplerian rows, [2][2] =
    // 3e-6 takes the factor twice and becomes about 9.14e-10, while [1][2] = -6e-9 takes it once
    // and becomes about -1.05e-10. Scaling rows but not columns would miss the first and break the
    // symmetry of the second.
    const Matrix6 want = trelline::transform_covariance_6x6(j, p);
    // These three checks must stop the test, since the loops below dereference the covariance, the
    // extended covariance and the wide carrier without looking again.
    ASSERT_TRUE(c.covariance.has_value());
    ASSERT_TRUE(c.extended_covariance.has_value());
    ASSERT_TRUE(o.wide_cross(0).has_value());
    const auto& wide = o.wide_cross(0)->state_param_cross();
    ASSERT_EQ(wide.size(), 1u);
    for (int a = 0; a < 6; ++a) {
      // At most two products per entry on either side, grouped differently: a
      // few ulps.
      for (int b = 0; b < 6; ++b) EXPECT_TRUE(near_ulps((*c.covariance)[a][b], want[a][b], 4)) << a << "," << b;
      // One product, the same on both sides: exact.
      for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(c.extended_covariance->cross[a][q], s[a] * row.state.non_grav_cross[3 * a + q]) << a << "," << q;
      }
      EXPECT_EQ(wide[0].cov[a], s[a] * spc.values[a]) << a;
    }

    auto out = orbit_batch_to_c(o);
    ASSERT_TRUE(out.ok()) << out.error();
    const TarselOrbit& back = out->orbits[0];
    // The flags and the count are confirmed before the arrays are compared. The count guards the
    // read of state_param_cross[0], which would be a null pointer had no entry been exported.
    ASSERT_EQ(back.state.has_covariance, 1);
    ASSERT_EQ(back.state.has_non_grav_cross, 1);
    ASSERT_EQ(back.n_state_param_cross, 1u);
    // Two scalings by each factor there and back: a few ulps.
    for (int k = 0; k < 36; ++k) EXPECT_TRUE(near_ulps(back.state.covariance[k], row.state.covariance[k], 4)) << k;
    for (int k = 0; k < 18; ++k) EXPECT_TRUE(near_ulps(back.state.non_grav_cross[k], row.state.non_grav_cross[k], 2));
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(near_ulps(back.state_param_cross[0].values[k], spc.values[k], 2)) << k;
    release_orbit_batch(*out);
  }
}

// --- representations and origins ----------------------------------------------

TEST(OrbitRowsIn, MixedRepresentationsFailOnTheFirstRowThatDiffers) {
  for (const FormCase& f : kBatchForms) {
    // Row 0 fixes the batch as Keplerian, row 1 is Cartesian and fails, and row 2 would fit again.
    // The error must therefore name row 1 and both representations.
    std::vector<TarselOrbit> rows = {bare_row(1), bare_row(0), bare_row(1)};
    EXPECT_EQ(f.convert(rows), "orbit 1: mixed representations: expected Keplerian, got Cartesian") << f.name;
    // The control: two rows that share a representation convert, so the refusal above comes from
    // the mixture and not from having several rows.
    std::vector<TarselOrbit> same = {bare_row(2), bare_row(2)};
    EXPECT_EQ(f.convert(same), "") << f.name;
  }
}

// The bad value sits in the second of two rows, so the index in the message must be 1. With a
// single bad row, a prefix stuck at 0 would go unnoticed.
TEST(OrbitRowsIn, StateRefusalsCarryEachFormsPrefix) {
  struct Case {
    Converter convert;
    int32_t origin;
    int32_t frame;
    const char* message;
  };
  // The asteroid identifiers probe both ends of the accepted range 2000001..2999999: 2000000 is
  // one below it and 3000000 one above. The frame case keeps the valid origin 10, so the frame
  // code alone is at fault.
  const Case cases[] = {
      {via_impact, 499, 1, "orbit 1: Invalid argument: unknown NAIF ID: 499"},
      {via_writer, 2999999 + 1, 1, "orbit 1: Invalid argument: unknown NAIF ID: 3000000"},
      {via_propagation, 10, 4, "orbit 1: Invalid argument: unknown frame code: 4"},
      {via_ephemeris, 2000000, 1, "orbit 1: Invalid argument: unknown NAIF ID: 2000000"},
  };
  for (const Case& c : cases) {
    std::vector<TarselOrbit> rows = {bare_row(1), bare_row(1)};
    rows[1].state.origin = c.origin;
    rows[1].state.frame = c.frame;
    EXPECT_EQ(c.convert(rows), c.message);
  }
  std::vector<TarselOrbit> one = {bare_row(1)};
  one[0].state.origin = 499;
  // The determination form handles one object, so its prefix names the failing step and no row
  // index.
  EXPECT_EQ(via_determination(one), "orbit conversion: Invalid argument: unknown NAIF ID: 499");
}

TEST(OrbitRowsIn, AsteroidOriginsAreNaifIdsFromTwoMillion) {
  TarselOrbit row = bare_row(0);
  row.state.origin = 2000433;
  const Orbits o = one_orbit(row);
  EXPECT_TRUE(o.coordinates(0).origin.is_asteroid());
  // The number is the NAIF id less 2000000, here 2000433 - 2000000 = 433, and the export below has
  // to add the offset back.
  EXPECT_EQ(o.coordinates(0).origin.asteroid_number(), 433u);
  auto out = orbit_batch_to_c(o);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->orbits[0].state.origin, 2000433);
  release_orbit_batch(*out);
}

// --- Marsden block ----------------------------------------------------------------

TEST(OrbitRowsIn, MarsdenBlockIsPresentOnlyWhenSomethingIsSet) {
  // Each case edits a bare row. The check runs on the resulting parameters and is null where the
  // block must be absent.
  struct Case {
    const char* name;
    std::function<void(TarselOrbit&)> set;
    bool present;
    std::function<void(const trelline::NonGravParams&)> check;
  };
  const auto inverse_square = [](const trelline::NonGravParams& p) {
    EXPECT_EQ(p.alpha, 1.0);
    EXPECT_EQ(p.r0, 1.0);
    EXPECT_EQ(p.m, 2.0);
    EXPECT_EQ(p.n, 0.0);
    EXPECT_EQ(p.k, 0.0);
  };
  const Case cases[] = {
      {"nothing set", [](TarselOrbit&) {}, false, nullptr},
      {"infinite DT, zero and negative variance",
       [](TarselOrbit& r) {
         // An infinite delay and a variance that is not positive both count as unset, so together
         // they still leave the row without a block. Neither is refused.
         r.non_grav_dt = kInf;
         r.non_grav_dt_variance = -1.0;
       },
       false, nullptr},
      {"zero variance", [](TarselOrbit& r) { r.non_grav_dt_variance = 0.0; }, false, nullptr},
      {"a2 = 1e-14", [](TarselOrbit& r) { r.a2 = 1e-14; }, true,
       [&](const trelline::NonGravParams& p) {
         // A value as small as 1e-14 makes the block present, so presence must not be decided with
         // a tolerance. The other two accelerations stay 0, the zero constants become the
         // inverse-square law, and the NaN delay and variance come back as empty optionals.
         EXPECT_EQ(p.a1, 0.0);
         EXPECT_EQ(p.a2, 1e-14);
         EXPECT_EQ(p.a3, 0.0);
         inverse_square(p);
         EXPECT_FALSE(p.dt.has_value());
         EXPECT_FALSE(p.dt_variance.has_value());
         EXPECT_FALSE(p.covariance.has_value());
       }},
      {"DT alone (0 days is a delay)", [](TarselOrbit& r) { r.non_grav_dt = 0.0; }, true,
       [](const trelline::NonGravParams& p) { EXPECT_EQ(p.dt, 0.0); }},
      {"DT variance alone", [](TarselOrbit& r) { r.non_grav_dt_variance = 4.0; }, true,
       [](const trelline::NonGravParams& p) {
         // A variance without a delay is kept as it stands. The delay remains empty and is not
         // filled in with 0.
         EXPECT_FALSE(p.dt.has_value());
         EXPECT_EQ(p.dt_variance, 4.0);
       }},
      {"covariance alone",
       [](TarselOrbit& r) {
         // The flag alone brings the block into being, though A1..A3 are all 0. Index 4 is 3 * 1 +
         // 1, so the value must land at [1][1] of the engine's matrix, and the untouched [0][0]
         // stays 0.
         r.has_non_grav_cov = 1;
         r.non_grav_cov[4] = 1e-18;
       },
       true,
       [](const trelline::NonGravParams& p) {
         ASSERT_TRUE(p.covariance.has_value());
         EXPECT_EQ((*p.covariance)[1][1], 1e-18);
         EXPECT_EQ((*p.covariance)[0][0], 0.0);
       }},
      {"constants kept when any is non-zero",
       [](TarselOrbit& r) {
         // The inverse-square constants replace the row's five as a group, when all are zero. Here
         // four are set, so the fifth, ng_k = 0, is kept as a real zero.
         r.a1 = 1e-8;
         r.ng_alpha = 0.1112620426;
         r.ng_r0 = 2.808;
         r.ng_m = 2.15;
         r.ng_n = 5.093;
         r.ng_k = 0.0;
       },
       true,
       [](const trelline::NonGravParams& p) {
         EXPECT_EQ(p.alpha, 0.1112620426);
         EXPECT_EQ(p.r0, 2.808);
         EXPECT_EQ(p.m, 2.15);
         EXPECT_EQ(p.n, 5.093);
         EXPECT_EQ(p.k, 0.0);
       }},
      {"a zero alpha alone is kept",
       [](TarselOrbit& r) {
         // The same rule seen from alpha: it is left at 0 while the other four are set, and it
         // must come through as 0. Filling in 1 for the missing constant would give the row an
         // acceleration law it did not ask for.
         r.a1 = 1e-8;
         r.ng_r0 = 2.808;
         r.ng_m = 2.15;
         r.ng_n = 5.093;
         r.ng_k = 4.6142;
       },
       true,
       [](const trelline::NonGravParams& p) {
         EXPECT_EQ(p.alpha, 0.0);
         EXPECT_EQ(p.r0, 2.808);
         EXPECT_EQ(p.k, 4.6142);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarselOrbit row = bare_row(1);
    c.set(row);
    const Orbits o = one_orbit(row);
    // This stops the test on a mismatch, which also protects the dereference on the next line. An
    // empty std::function converts to false, so the absent cases skip their check.
    ASSERT_EQ(o.non_grav_params(0).has_value(), c.present);
    if (c.check) c.check(*o.non_grav_params(0));
  }
}

// --- photometry -------------------------------------------------------------------

TEST(OrbitRowsIn, PhotometryModelsAndTheRowsWithout) {
  struct Case {
    const char* name;
    int32_t system;
    double h;
    bool present;
    trelline::PhotometricParams::Model model;
    std::optional<double> g2;
  };
  using M = trelline::PhotometricParams::Model;
  // The row always carries a second slope of 0.4, but just HG1G2 passes it on; HG and HG12 leave
  // g2 empty. An H of 0 or a non-finite H means no photometry, and so does an unknown model code,
  // which is not an error. A consequence is that an object with H exactly 0 cannot be expressed in
  // a row.
  const Case cases[] = {
      {"HG", TARSEL_PHOT_HG, 15.2, true, M::HG, std::nullopt},
      {"HG1G2 keeps G2", TARSEL_PHOT_HG1G2, 15.2, true, M::HG1G2, 0.4},
      {"HG12", TARSEL_PHOT_HG12, 15.2, true, M::HG12, std::nullopt},
      {"H = 0", TARSEL_PHOT_HG, 0.0, false, M::HG, std::nullopt},
      {"H NaN", TARSEL_PHOT_HG1G2, kNaN, false, M::HG, std::nullopt},
      {"H infinite", TARSEL_PHOT_HG, -kInf, false, M::HG, std::nullopt},
      {"unknown model", 3, 15.2, false, M::HG, std::nullopt},
      {"the absent code the library writes", -1, 15.2, false, M::HG, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarselOrbit row = bare_row(1);
    row.phot_system = c.system;
    row.phot_h = c.h;
    row.phot_slope1 = 0.15;
    row.phot_slope2 = 0.4;
    // Ignored, not refused, when the row has no photometry.
    row.has_phot_covariance = 1;
    // NaN entries would be refused if they were looked at, as the next test shows. The rows
    // without photometry therefore prove that the covariance is skipped entirely, even with its
    // flag set.
    for (double& v : row.phot_covariance) v = c.present ? 0.0 : kNaN;
    const Orbits o = one_orbit(row);
    ASSERT_EQ(o.photometry(0).has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(o.photometry(0)->model, c.model);
    EXPECT_EQ(o.photometry(0)->h, 15.2);
    EXPECT_EQ(o.photometry(0)->g1, 0.15);
    EXPECT_EQ(o.photometry(0)->g2, c.g2);
    EXPECT_TRUE(o.photometry(0)->covariance.has_value());
  }
}

TEST(OrbitRowsIn, PhotometricCovarianceMustBeFiniteAndSymmetric) {
  struct Case {
    const char* name;
    std::function<void(double*)> set;
    const char* message;
  };
  const Case cases[] = {
      {"NaN", [](double* c) { c[5] = kNaN; },
       "orbit 0: photometric covariance entry [1][2] (slope1-slope2) is NaN, not a finite number. A non-finite "
       "entry contracts to a NaN sigma_V, which reads downstream as 'no photometric uncertainty was supplied' — "
       "supply the real variance, or set has_phot_covariance = 0."},
      {"first non-finite in row-major order",
       [](double* c) {
         // Index 7 is [2][1] and index 3 is [1][0]. The one set first here lies later in the
         // matrix, so the message shows that the scan runs in row-major order and stops at its
         // first bad entry.
         c[7] = kNaN;
         c[3] = -kInf;
       },
       "orbit 0: photometric covariance entry [1][0] (slope1-H) is -inf, not a finite number. A non-finite "
       "entry contracts to a NaN sigma_V, which reads downstream as 'no photometric uncertainty was supplied' — "
       "supply the real variance, or set has_phot_covariance = 0."},
      {"asymmetric", [](double* c) { c[6] = 0.02; },
       "orbit 0: photometric covariance is not symmetric: [0][2] = 0.01 (H-slope2) but [2][0] = 0.02. It is a "
       "covariance over (H, slope1, slope2), and the orbit file formats store only its lower triangle, so an "
       "asymmetric matrix cannot round-trip — mirror the term you meant onto both sides."},
      {"within 1e-12 relative", [](double* c) { c[6] = 0.01 * (1 + 5e-13); }, ""},
      {"symmetric", [](double*) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarselOrbit> rows = {bare_row(1)};
    TarselOrbit& row = rows[0];
    row.phot_system = TARSEL_PHOT_HG1G2;
    row.phot_h = 17.0;
    row.has_phot_covariance = 1;
    // The base matrix is symmetric and finite, and each case then spoils at most one or two
    // entries. Index 6 mirrors index 2: changing it from 0.01 to 0.02 is refused, while a relative
    // change of 5e-13 stays under the 1e-12 tolerance.
    const double sym[9] = {0.09, 0.001, 0.01, 0.001, 0.04, 0.002, 0.01, 0.002, 0.04};
    std::memcpy(row.phot_covariance, sym, sizeof sym);
    c.set(row.phot_covariance);
    // Both forms that read photometry must give the same text, including the row prefix.
    EXPECT_EQ(via_ephemeris(rows), c.message);
    EXPECT_EQ(via_writer(rows), c.message);
    // Forms that do not read photometry ignore even a broken block.
    EXPECT_EQ(via_impact(rows), "");
    EXPECT_EQ(via_propagation(rows), "");
    EXPECT_EQ(via_determination(rows), "");
  }
}

// --- radiation pressure ----------------------------------------------------------

TEST(OrbitRowsIn, RadiationPressureSlot) {
  struct Case {
    uint8_t has_srp;
    double amrat, cr, variance;
    const char* message;  // "" when the row converts
    bool present;
    std::optional<double> prior;
  };
  const char* kUnset =
      "has_srp = 0 but SRP fields (srp_amrat / srp_cr / srp_amrat_variance) are set — set has_srp = 1 to apply "
      "the SRP slot, or clear the fields";
  // With has_srp = 0, a variance of 0, NaN or infinity counts as untouched, but a NaN area-to-mass
  // ratio counts as set because it is not 0. With has_srp = 1 those same variances mean no prior,
  // and a finite negative one is refused. In the last case all three fields are bad and the
  // message names the ratio, so that field is checked first.
  const Case cases[] = {
      {0, 0.0, 0.0, kNaN, "", false, std::nullopt},
      {0, 0.0, 0.0, 0.0, "", false, std::nullopt},
      {0, 0.0, 0.0, -kInf, "", false, std::nullopt},
      {0, kNaN, 0.0, kNaN, kUnset, false, std::nullopt},
      {0, 0.0, 1.3, kNaN, kUnset, false, std::nullopt},
      {0, 0.0, 0.0, 1e-6, kUnset, false, std::nullopt},
      {1, 0.01, 1.3, 1e-6, "", true, 1e-6},
      {1, 0.01, 1.3, 0.0, "", true, std::nullopt},
      {1, 0.01, 1.3, kNaN, "", true, std::nullopt},
      {1, 0.01, 1.3, kInf, "", true, std::nullopt},
      {1, 0.01, 1.3, -1.0,
       "srp_amrat_variance must be > 0 when set (AMRAT prior variance, (m^2/kg)^2); got -1 — use NaN or 0.0 (the "
       "zero-init default) for no prior",
       false, std::nullopt},
      {1, 0.0, 1.3, kNaN, "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got 0", false, std::nullopt},
      {1, kInf, 1.3, kNaN, "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got inf", false,
       std::nullopt},
      {1, 0.01, -1.5, kNaN, "srp_cr must be finite and > 0 (radiation-pressure coefficient); got -1.5", false,
       std::nullopt},
      {1, kNaN, kNaN, -1.0, "srp_amrat must be finite and > 0 (area-to-mass ratio, m^2/kg); got NaN", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The flag is widened to int because a uint8_t streams as a character, and 0 or 1 would be
    // unreadable in the trace.
    SCOPED_TRACE(::testing::Message() << int{c.has_srp} << " " << c.amrat << " " << c.cr << " " << c.variance);
    std::vector<TarselOrbit> rows = {bare_row(0)};
    rows[0].has_srp = c.has_srp;
    rows[0].srp_amrat = c.amrat;
    rows[0].srp_cr = c.cr;
    rows[0].srp_amrat_variance = c.variance;
    // The determination form shows the message as it is, the others behind
    // the row's index.
    EXPECT_EQ(via_determination(rows), c.message);
    // An empty expected message has the terminator as its first character, so the prefix is added
    // for failing cases alone.
    EXPECT_EQ(via_impact(rows), *c.message ? std::string("orbit 0: ") + c.message : "");
    if (*c.message) continue;
    // The row is converted a second time because the via_ helpers keep just the message, and the
    // values are needed here.
    auto o = orbits_from_c_impact(rows.data(), 1);
    ASSERT_TRUE(o.ok());
    const auto& srp = (*o)->srp_params(0);
    ASSERT_EQ(srp.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(srp->area_to_mass, c.amrat);
    EXPECT_EQ(srp->reflectivity, c.cr);
    EXPECT_EQ(srp->amrat_variance, c.prior);
  }
}

// --- wide cross covariances and thrust arrays -----------------------------------

TEST(WideRecords, ColumnRefusalsNameTheEntryFieldAndKind) {
  struct Case {
    TarselParamColumn column;
    std::size_t n_correction_covariances;
    const char* message;
  };
  const char* kTail =
      " (it must be 0). A column that names one parameter and carries another's index is refused rather than "
      "silently resolved.";
  const auto unread = [&](const char* head) { return std::string(head) + kTail; };
  // The table holds plain char pointers, so these assembled strings are named locals that live as
  // long as it does. Calling c_str() on temporaries inside the table would leave dangling
  // pointers.
  const std::string u1 = unread("ctx: segment = 1 is set on a DT column, which does not read it");
  const std::string u2 = unread("ctx: index = 2 is set on a AMRAT column, which does not read it");
  const std::string u3 = unread("ctx: component = 1 is set on a Marsden column, which does not read it");
  const std::string u4 = unread("ctx: index = 1 is set on a thrust column, which does not read it");
  const std::string u5 = unread("ctx: component = 7 is set on a DT column, which does not read it");
  // A column lists kind, index, segment and component. Each kind reads its own fields: Marsden the
  // index, thrust the segment and component, DT and AMRAT none. A non-zero value in an unread
  // field is refused. Segments count from 0, so with 2 correction covariances segment 2 is already
  // one too far.
  const Case cases[] = {
      {{0, 3, 0, 0}, 0, "ctx: Marsden index = 3 is out of range; it selects A1/A2/A3 and must be 0, 1 or 2"},
      {{1, 0, 1, 0}, 0, u1.c_str()},
      {{2, 2, 5, 0}, 0, u2.c_str()},
      {{0, 2, 0, 1}, 0, u3.c_str()},
      {{3, 1, 0, 0}, 4, u4.c_str()},
      {{1, 0, 0, 7}, 0, u5.c_str()},
      {{3, 0, 0, 3}, 4, "ctx: thrust component = 3 is out of range; it selects x/y/z and must be 0, 1 or 2"},
      {{3, 0, 0, 0}, 0,
       "ctx: thrust segment = 0 but the orbit declares 0 correction covariance(s); the segment index is an index "
       "into correction_covariances"},
      {{3, 0, 2, 1}, 2,
       "ctx: thrust segment = 2 but the orbit declares 2 correction covariance(s); the segment index is an index "
       "into correction_covariances"},
      {{4, 0, 0, 0}, 0,
       "ctx: unknown parameter-column kind 4; the legal tags are 0 (Marsden), 1 (DT), 2 (AMRAT) and 3 (thrust)"},
  };
  for (const Case& c : cases) {
    const auto r = param_column_from_c(c.column, c.n_correction_covariances, "ctx");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  struct Accepted {
    TarselParamColumn column;
    ParamColumn engine;
  };
  const Accepted accepted[] = {
      {{0, 2, 0, 0}, ParamColumn::marsden(2)},
      {{1, 0, 0, 0}, ParamColumn::dt()},
      {{2, 0, 0, 0}, ParamColumn::amrat()},
      {{3, 0, 1, 2}, ParamColumn::thrust(1, 2)},
  };
  for (const Accepted& a : accepted) {
    // Two covariances are declared, which makes segment 1 of the last case the highest one
    // allowed.
    const auto r = param_column_from_c(a.column, 2, "ctx");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, a.engine);
    // And back: the C column is rebuilt field for field.
    const TarselParamColumn back = param_column_to_c(*r);
    // Comparing the whole column byte for byte also requires the fields that its kind does not use
    // to come back as 0.
    EXPECT_EQ(std::memcmp(&back, &a.column, sizeof back), 0) << display(a.engine);
  }
}

TEST(WideRecords, ThrustColumnOfSegmentOneAxisZExportsAsKindThree) {
  trelline::WideCrossCovariance w;
  w.set_state_param(ParamColumn::thrust(1, 2), {1, 2, 3, 4, 5, 6});
  // The pair is given with the thrust column first on purpose. The checks below expect the two
  // columns swapped, with the value unchanged.
  w.set_param_pair(ParamColumn::thrust(1, 2), ParamColumn::marsden(1), 0.5);
  auto arrays = wide_cross_to_c(w);
  ASSERT_TRUE(arrays.has_value());
  ASSERT_EQ(arrays->n_state_param_cross, 1u);
  const TarselParamColumn& c = arrays->state_param_cross[0].column;
  EXPECT_EQ(c.kind, 3u);
  EXPECT_EQ(c.index, 0u);
  EXPECT_EQ(c.segment, 1u);
  EXPECT_EQ(c.component, 2u);
  EXPECT_EQ(arrays->state_param_cross[0].values[5], 6.0);
  // The pair comes out in canonical order: A2 before the thrust column.
  ASSERT_EQ(arrays->n_param_pair_cross, 1u);
  EXPECT_EQ(arrays->param_pair_cross[0].a.kind, 0u);
  EXPECT_EQ(arrays->param_pair_cross[0].a.index, 1u);
  EXPECT_EQ(arrays->param_pair_cross[0].b.kind, 3u);
  EXPECT_EQ(arrays->param_pair_cross[0].value, 0.5);
  // These arrays come straight from wide_cross_to_c and belong to no batch, so release_orbit_batch
  // does not apply and each one is freed by hand.
  std::free(arrays->state_param_cross);
  std::free(arrays->param_pair_cross);

  // An empty map gives a null pointer and a zero count.
  trelline::WideCrossCovariance pairs_only;
  // A carrier with a pair but no state entry. The empty half must not be exported as an allocated
  // array of length 0, since a reader may test the pointer.
  pairs_only.set_param_pair(ParamColumn::dt(), ParamColumn::amrat(), 1.0);
  auto only = wide_cross_to_c(pairs_only);
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->state_param_cross, nullptr);
  EXPECT_EQ(only->n_state_param_cross, 0u);
  EXPECT_EQ(only->n_param_pair_cross, 1u);
  std::free(only->param_pair_cross);
}

// A row's solved-parameter arrays, kept alive beside it.
struct ParamArrays {
  // The row gets pointers into these vectors and no copies. The struct must therefore outlive
  // every use of the row, and attach must be called again after a vector has been filled or has
  // grown.
  std::vector<TarselStateParamCross> states;
  std::vector<TarselParamPairCross> pairs;
  std::vector<TarselThrustArc> arcs;
  std::vector<std::array<double, 3>> dv;
  std::vector<std::array<double, 9>> covariances;

  // An empty vector becomes a null pointer with a count of 0, the same shape as a row that has no
  // such array. Counts come from the vectors, so this function cannot produce a null pointer with
  // a non-zero count; tests for that change the row afterwards.
  void attach(TarselOrbit& r) {
    r.state_param_cross = states.empty() ? nullptr : states.data();
    r.n_state_param_cross = states.size();
    r.param_pair_cross = pairs.empty() ? nullptr : pairs.data();
    r.n_param_pair_cross = pairs.size();
    r.thrust_arcs = arcs.empty() ? nullptr : arcs.data();
    r.n_thrust_arcs = arcs.size();
    // The C field points to rows of three doubles. A std::array<double, 3> holds just its elements
    // in order, so the vector's storage has the layout the C side expects. The covariances below
    // rely on the same with nine doubles.
    r.dv_corrections = dv.empty() ? nullptr : reinterpret_cast<const double(*)[3]>(dv.data());
    r.n_dv_corrections = dv.size();
    r.correction_covariances = covariances.empty() ? nullptr : reinterpret_cast<const double(*)[9]>(covariances.data());
    r.n_correction_covariances = covariances.size();
  }
};

// A complete arc whose law and body codes are stored unchecked, so refusal cases can pass bad
// ones. Law 0 uses the two angles and law 2 the direction, all left at zero here, and law 1 needs
// neither. The NaN specific impulse means none was given.
TarselThrustArc arc(int32_t law, int32_t body) {
  TarselThrustArc a{};
  a.start_mjd_tdb = 60010.0;
  a.end_mjd_tdb = 60020.0;
  a.thrust_n = 0.09;
  a.mass_kg = 1200.0;
  a.isp_s = kNaN;
  a.steering_law = law;
  a.sharpness = 50.0;
  a.central_body = body;
  return a;
}

// The first field is the kind and the second the index, so the first two are Marsden columns 0 and
// 1, shown as A1 and A2 in messages. DT has no index of its own.
constexpr TarselParamColumn kA1{0, 0, 0, 0}, kA2{0, 1, 0, 0}, kDt{1, 0, 0, 0};

TEST(WideRecords, CarrierAndThrustRefusals) {
  const char* kDupTail = ". Entries are identified by their column tag, so a repeat is two values for one term rather "
                         "than an ordering — supply it once.";
  struct Case {
    const char* name;
    std::function<void(ParamArrays&)> fill;
    std::string message;
    std::function<void(TarselOrbit&)> tweak = nullptr;  // after the arrays are attached
  };
  // Each case has one fault, in the carrier or in the thrust arrays. The tweak is for faults that
  // attach cannot make, chiefly a count without a pointer.
  const Case cases[] = {
      {"Marsden index 3",
       [](ParamArrays& p) { p.states.push_back({{0, 3, 0, 0}, {}}); },
       "state_param_cross[0]: Marsden index = 3 is out of range; it selects A1/A2/A3 and must be 0, 1 or 2"},
      {"DT with segment 1",
       [](ParamArrays& p) { p.states.push_back({{1, 0, 1, 0}, {}}); },
       "state_param_cross[0]: segment = 1 is set on a DT column, which does not read it (it must be 0). A column "
       "that names one parameter and carries another's index is refused rather than silently resolved."},
      {"thrust segment against no covariances",
       [](ParamArrays& p) { p.states.push_back({{3, 0, 0, 0}, {}}); },
       "state_param_cross[0]: thrust segment = 0 but the orbit declares 0 correction covariance(s); the segment "
       "index is an index into correction_covariances"},
      {"unknown kind in a pair's b",
       [](ParamArrays& p) { p.pairs.push_back({kA1, {9, 0, 0, 0}, 1.0}); },
       "param_pair_cross[0].b: unknown parameter-column kind 9; the legal tags are 0 (Marsden), 1 (DT), 2 (AMRAT) "
       "and 3 (thrust)"},
      {"state column repeated",
       [](ParamArrays& p) {
         // Another column stands between the two DT entries, so the message must find the first
         // occurrence, entry 0, and not merely the neighbour of entry 2.
         p.states.push_back({kDt, {}});
         p.states.push_back({kA1, {}});
         p.states.push_back({kDt, {}});
       },
       std::string("state_param_cross[2]: parameter DT is already supplied at entry 0") + kDupTail},
      {"pair repeated in the other order",
       [](ParamArrays& p) {
         // A covariance term has no direction, so (A1, A2) and (A2, A1) are the same entry. The
         // message names the pair in the order of the repeat, not of the first entry.
         p.pairs.push_back({kA1, kA2, 1.0});
         p.pairs.push_back({kA2, kA1, 1.0});
       },
       "param_pair_cross[1]: the pair (A2, A1) is already supplied at entry 0 (in either order — the term is "
       "symmetric). Supply it once."},
      {"pair repeated in the same order",
       [](ParamArrays& p) {
         // The repeat carries a different value, 2.0 against 1.0, and is refused all the same: the
         // columns identify an entry. The pair (A1, A1) between them passes, so a column may be
         // paired with itself.
         p.pairs.push_back({kDt, kA2, 1.0});
         p.pairs.push_back({kA1, kA1, 1.0});
         p.pairs.push_back({kDt, kA2, 2.0});
       },
       "param_pair_cross[2]: the pair (DT, A2) is already supplied at entry 0 (in either order — the term is "
       "symmetric). Supply it once."},
      {"null state array", [](ParamArrays&) {}, "state_param_cross: non-zero length (2) with a null pointer",
       [](TarselOrbit& r) { r.n_state_param_cross = 2; }},
      {"null pair array", [](ParamArrays&) {}, "param_pair_cross: non-zero length (1) with a null pointer",
       [](TarselOrbit& r) { r.n_param_pair_cross = 1; }},
      {"null arcs", [](ParamArrays&) {}, "thrust_arcs: non-zero length (3) with a null pointer",
       [](TarselOrbit& r) { r.n_thrust_arcs = 3; }},
      {"null corrections", [](ParamArrays& p) { p.arcs.push_back(arc(1, 10)); },
       "dv_corrections: non-zero length (1) with a null pointer", [](TarselOrbit& r) { r.n_dv_corrections = 1; }},
      {"null correction covariances", [](ParamArrays& p) { p.arcs.push_back(arc(1, 10)); },
       "correction_covariances: non-zero length (1) with a null pointer",
       [](TarselOrbit& r) { r.n_correction_covariances = 1; }},
      {"corrections without arcs",
       [](ParamArrays& p) { p.dv.push_back({1e-7, 0, 0}); },
       "dv_corrections / correction_covariances supplied without any thrust_arcs"},
      {"covariances without arcs",
       [](ParamArrays& p) { p.covariances.push_back({}); },
       "dv_corrections / correction_covariances supplied without any thrust_arcs"},
      {"covariance count mismatch",
       [](ParamArrays& p) {
         // Two corrections with one covariance. Covariances may be left out altogether, but once
         // given there must be one for each correction.
         p.arcs = {arc(1, 10), arc(1, 10)};
         p.dv = {{1e-7, 0, 0}, {0, 1e-7, 0}};
         p.covariances = {{}};
       },
       "correction_covariances length (1) must match dv_corrections length (2)"},
      {"unknown steering law",
       [](ParamArrays& p) { p.arcs = {arc(0, 10), arc(3, 10)}; },
       "thrust arc 1: unknown steering_law tag 3"},
      {"unknown central body",
       [](ParamArrays& p) { p.arcs = {arc(2, 499)}; },
       "thrust arc 0: unknown central_body NAIF id 499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamArrays p;
    TarselOrbit row = bare_row(0);
    c.fill(p);
    p.attach(row);
    if (c.tweak) c.tweak(row);
    // Both converters are called directly on the row, and the carrier's message wins if there is
    // one. That matches the row conversion, where the carrier is part of the assembly step and the
    // thrust arcs come later.
    const std::string wide = message_of(wide_cross_from_c(row));
    const std::string thrust = message_of(thrust_from_c(row));
    EXPECT_EQ(wide.empty() ? thrust : wide, c.message);
    // Through the rows the message stands behind the row index.
    std::vector<TarselOrbit> rows = {bare_row(0), row};
    EXPECT_EQ(via_impact(rows), "orbit 1: " + c.message);
  }
}

TEST(WideRecords, DeterminationNamesACarrierFailureAsAssemblyAndThrustUnprefixed) {
  // The same kind of column fault as in the table above, now seen through the form that prefixes
  // an assembly failure with a fixed phrase instead of an index.
  TarselStateParamCross bad{{0, 3, 0, 0}, {}};
  std::vector<TarselOrbit> rows = {bare_row(1)};
  rows[0].state_param_cross = &bad;
  rows[0].n_state_param_cross = 1;
  EXPECT_EQ(via_determination(rows),
            "orbit push: state_param_cross[0]: Marsden index = 3 is out of range; it selects A1/A2/A3 and must be "
            "0, 1 or 2");
  std::vector<TarselOrbit> thrust_rows = {bare_row(1)};
  thrust_rows[0].n_thrust_arcs = 1;
  EXPECT_EQ(via_determination(thrust_rows), "thrust_arcs: non-zero length (1) with a null pointer");
}

TEST(WideRecords, ThrustArcsAreCopiedWithTheirLawAndBody) {
  ParamArrays p;
  // The three arcs cover each steering law once, and three kinds of origin: a planet, the Sun and
  // an asteroid. Id 2000004 must become asteroid number 4.
  p.arcs = {arc(0, 399), arc(2, 10), arc(1, 2000004)};
  p.arcs[0].alpha_rad = 0.3;
  p.arcs[0].beta_rad = -0.1;
  p.arcs[0].isp_s = 3100.0;
  p.arcs[1].direction[0] = 0.6;
  p.arcs[1].direction[2] = 0.8;
  // An infinite specific impulse is treated like the NaN that the third arc keeps: both come back
  // as an empty optional, while 3100.0 on the first arc is stored.
  p.arcs[1].isp_s = kInf;
  p.dv = {{1e-7, 0, 0}, {0, 1e-7, 0}, {0, 0, 1e-7}};
  TarselOrbit row = bare_row(0);
  p.attach(row);
  // Corrections without covariances are accepted.
  auto r = thrust_from_c(row);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const trelline::ThrustParams& t = **r;
  ASSERT_EQ(t.arcs.size(), 3u);
  EXPECT_EQ(t.arcs[0].steering_law, trelline::SteeringLaw::constant_rtn(0.3, -0.1));
  EXPECT_EQ(t.arcs[0].reference_body, trelline::Origin::earth());
  EXPECT_EQ(t.arcs[0].isp_s, 3100.0);
  EXPECT_EQ(t.arcs[1].steering_law, trelline::SteeringLaw::inertial_fixed({0.6, 0.0, 0.8}));
  EXPECT_EQ(t.arcs[1].reference_body, trelline::Origin::sun());
  EXPECT_FALSE(t.arcs[1].isp_s.has_value());
  EXPECT_EQ(t.arcs[2].steering_law, trelline::SteeringLaw::velocity_tangent());
  EXPECT_EQ(t.arcs[2].reference_body, trelline::Origin::asteroid(4).value());
  EXPECT_FALSE(t.arcs[2].isp_s.has_value());
  EXPECT_EQ(t.arcs[1].start_mjd_tdb, 60010.0);
  EXPECT_EQ(t.arcs[1].end_mjd_tdb, 60020.0);
  EXPECT_EQ(t.arcs[1].thrust_n, 0.09);
  EXPECT_EQ(t.arcs[1].mass_kg, 1200.0);
  EXPECT_EQ(t.arcs[1].sharpness, 50.0);
  ASSERT_EQ(t.dv_corrections.size(), 3u);
  EXPECT_EQ(t.dv_corrections[2], (trelline::Vector3{0, 0, 1e-7}));
  EXPECT_TRUE(t.correction_covariances.empty());

  // With covariances, a thrust column may name any of their segments, and the
  // covariances are copied row-major.
  p.covariances = {{}, {}, {}};
  p.covariances[2] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Segment 2 is legal because three covariances are now declared. Against the row as first
  // attached, which had none, this column would be refused.
  p.states.push_back({{3, 0, 2, 1}, {1, 1, 1, 1, 1, 1}});
  // The covariances and the state entries were empty at the first attach, so the row still holds
  // null pointers and zero counts for them. Without this second call the new data would be
  // invisible to the conversion.
  p.attach(row);
  const Orbits o = one_orbit(row);
  ASSERT_TRUE(o.thrust_params(0).has_value());
  // In row-major order [1][0] is index 3 * 1 + 0 = 3, which holds 4. A transposed copy would give
  // 2.
  EXPECT_EQ(o.thrust_params(0)->correction_covariances[2][1][0], 4.0);
  ASSERT_TRUE(o.wide_cross(0).has_value());
  EXPECT_EQ(o.wide_cross(0)->state_param_cross()[0].column, ParamColumn::thrust(2, 1));

  // No arcs and nothing else: no thrust model.
  TarselOrbit plain = bare_row(0);
  auto none = thrust_from_c(plain);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// --- identifiers ------------------------------------------------------------------

TEST(OrbitRowsIn, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  };
  // One replacement stands for a sequence that starts well and breaks off: e2 82 gives one, and f0
  // 90 before an A gives one and keeps the A. A lone ff, or each byte of the surrogate ed a0 80,
  // gets its own. The split literals matter too, because "\xffc" would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"2024 AA", "2024 AA"},
      {"ab\xff" "c", "ab\xEF\xBF\xBD" "c"},
      {"\xe2\x82", "\xEF\xBF\xBD"},
      {"x\xf0\x90\x41y", "x\xEF\xBF\xBD" "Ay"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xc3\xa9\xff\xff", "\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(OrbitRowsIn, PropagationIdentifiersComeFromTheRows) {
  // The third row is left without identifiers and so takes the defaults: "orbit_2", built from its
  // index, and an empty object identifier.
  std::vector<TarselOrbit> rows = {bare_row(0), bare_row(0), bare_row(0)};
  rows[0].orbit_id = "ab\xff" "c";
  rows[0].object_id = "(433) Eros";
  rows[1].orbit_id = "second";
  rows[1].object_id = "\xe2\x82";
  auto r = orbits_from_c_propagation(rows.data(), rows.size());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->orbit_ids, (std::vector<std::string>{"ab\xEF\xBF\xBD" "c", "second", "orbit_2"}));
  EXPECT_EQ(r->object_ids, (std::vector<std::string>{"(433) Eros", "\xEF\xBF\xBD", ""}));
  ASSERT_TRUE(r->orbits.has_value());
  EXPECT_EQ(r->orbits->orbit_ids(), r->orbit_ids);
  // The object identifiers travel beside the batch, not in it.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(r->orbits->object_id(i).has_value()) << i;

  // Other forms ignore the rows' own identifier fields.
  auto impact = orbits_from_c_impact(rows.data(), rows.size());
  // These two forms get the same rows, with their identifiers still set. The impact form must
  // number them and the determination form must use the caller's string, so the invalid byte in
  // row 0 does no harm.
  ASSERT_TRUE(impact.ok());
  EXPECT_EQ((*impact)->orbit_ids(), (std::vector<std::string>{"orbit_0", "orbit_1", "orbit_2"}));
  auto det = orbit_from_c_determination(rows[0], "K24A00B");
  ASSERT_TRUE(det.ok());
  EXPECT_EQ(det->orbit_ids(), std::vector<std::string>{"K24A00B"});
  EXPECT_FALSE(det->object_id(0).has_value());
}

TEST(OrbitRowsIn, WriterIdentifiersAreCheckedBeforeTheRow) {
  std::vector<TarselOrbit> rows = {bare_row(1), bare_row(1)};
  rows[1].state.origin = 499;  // never reached by the identifier failures
  struct Case {
    const char* name;
    std::vector<const char*> orbit_ids;
    std::vector<const char*> object_ids;  // empty: a null array
    const char* message;
  };
  // Row 1 has a bad origin throughout. In the first three cases its identifiers fail first and
  // hide that, and in the last one good identifiers let the state error through. The null entry
  // for object 0 is accepted, while a null orbit identifier is refused.
  const Case cases[] = {
      {"null orbit_id", {"a", nullptr}, {}, "orbit 1: null orbit_id; every orbit of a batch needs one"},
      {"bad orbit_id", {"a", "b\xff"}, {},
       "invalid UTF-8 in orbit_id[1]: invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad object_id", {"a", "b"}, {nullptr, "\xe2\x82"},
       "invalid UTF-8 in object_id[1]: incomplete utf-8 byte sequence from index 0"},
      {"row after good identifiers", {"a", "b"}, {"x", nullptr}, "orbit 1: Invalid argument: unknown NAIF ID: 499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The casts drop const to fit the record's field types. An empty object list becomes a null
    // array, which is the way to say that no row has an object identifier.
    TarselOrbitBatch batch{rows.data(), const_cast<char**>(c.orbit_ids.data()),
                           c.object_ids.empty() ? nullptr : const_cast<char**>(c.object_ids.data()), 2};
    EXPECT_EQ(message_of(orbits_from_c_writer(batch)), c.message);
  }

  // Both arrays are missing here and the message names the rows, so that pointer is checked before
  // the identifier array.
  TarselOrbitBatch no_rows{nullptr, nullptr, nullptr, 2};
  EXPECT_EQ(message_of(orbits_from_c_writer(no_rows)), "orbits: non-zero length (2) with a null pointer");
  TarselOrbitBatch no_ids{rows.data(), nullptr, nullptr, 2};
  EXPECT_EQ(message_of(orbits_from_c_writer(no_ids)), "orbit_ids: non-zero length (2) with a null pointer");
  // A count of 0 reads nothing and yields no batch.
  auto empty = orbits_from_c_writer(TarselOrbitBatch{nullptr, nullptr, nullptr, 0});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());

  // Object identifiers are stored when present.
  rows[1].state.origin = 10;
  // Row 1 has a valid origin again, so this batch passes every step and the stored identifiers can
  // be read back. Object 0 is null and must stay empty instead of becoming "".
  const char* ids[] = {"a", "b"};
  const char* objects[] = {nullptr, "(1) Ceres"};
  TarselOrbitBatch good{rows.data(), const_cast<char**>(ids), const_cast<char**>(objects), 2};
  auto o = orbits_from_c_writer(good);
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ((*o)->orbit_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE((*o)->object_id(0).has_value());
  EXPECT_EQ((*o)->object_id(1), "(1) Ceres");
}

TEST(OrbitRowsIn, EmptyArraysGiveNoBatch) {
  // With a count of 0 the null pointer must not be read. The result is a success that holds no
  // batch, so callers have to check for the batch separately from the error.
  auto impact = orbits_from_c_impact(nullptr, 0);
  ASSERT_TRUE(impact.ok());
  EXPECT_FALSE(impact->has_value());
  auto prop = orbits_from_c_propagation(nullptr, 0);
  ASSERT_TRUE(prop.ok());
  EXPECT_FALSE(prop->orbits.has_value());
  EXPECT_TRUE(prop->orbit_ids.empty());
}

// --- batch out ------------------------------------------------------------------------

TEST(OrbitBatchOut, ObservatoryOriginIsRefusedBehindTheOrbitIndex) {
  // The batch is built on the engine side because no NAIF id yields an observatory origin, so a C
  // row cannot produce this state.
  trelline::Coordinates sun;
  sun.t = trelline::Epoch::from_mjd_tdb(60000.0);
  sun.origin = trelline::Origin::sun();
  trelline::Coordinates site = sun;
  site.origin = trelline::Origin::observatory("F51").value();
  auto batch = Orbits::create({"a", "b"}, {sun, site});
  ASSERT_TRUE(batch.ok());
  // The first orbit converts, with strings and wide arrays, before the
  // second fails: they must all be released (the sanitiser run checks).
  trelline::WideCrossCovariance w;
  w.set_state_param(ParamColumn::dt(), {1, 2, 3, 4, 5, 6});
  batch->set_wide_cross(0, w);
  batch->set_object_id(0, "obj");
  auto out = orbit_batch_to_c(*batch);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(),
            "orbit 1: Invalid argument: origin MPC observatory F51 has no NAIF ID and cannot be marshaled into a "
            "CoordinateState; MPC site codes are resolved through Observer, not through the SPK chain");
}

TEST(OrbitBatchOut, NoBatchIsTheEmptyRecord) {
  auto out = orbit_batch_to_c(std::optional<Orbits>());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->orbits, nullptr);
  EXPECT_EQ(out->orbit_ids, nullptr);
  EXPECT_EQ(out->object_ids, nullptr);
  EXPECT_EQ(out->count, 0u);
  // Releasing the empty record is allowed, so a caller can release each successful result without
  // checking whether it holds a batch.
  release_orbit_batch(*out);
}

TEST(OrbitBatchOut, AbsentSlotsAndTheFieldsThatAreNotExported) {
  ParamArrays p;
  p.arcs = {arc(1, 10)};
  TarselOrbit row = bare_row(0);
  p.attach(row);
  row.orbit_id = "ignored";
  const Orbits o = one_orbit(row);
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "id". Such an identifier cannot arrive through a C string, so the batch is made directly
  // from the converted coordinates.
  auto batch = Orbits::create({std::string("id\0x", 4)}, {o.coordinates(0)});
  ASSERT_TRUE(batch.ok());
  // The thrust model is really present in the engine batch. That makes the null thrust arrays
  // below a sign that it is left out of the export, and not merely that there was none.
  batch->set_thrust_params(0, o.thrust_params(0));
  batch->set_object_id(0, std::string("a\0b", 3));
  auto out = orbit_batch_to_c(*batch);
  ASSERT_TRUE(out.ok()) << out.error();
  const TarselOrbit& r = out->orbits[0];
  // Thrust and the rows' own identifier fields are not exported.
  EXPECT_EQ(r.thrust_arcs, nullptr);
  EXPECT_EQ(r.n_thrust_arcs, 0u);
  EXPECT_EQ(r.dv_corrections, nullptr);
  EXPECT_EQ(r.correction_covariances, nullptr);
  EXPECT_EQ(r.orbit_id, nullptr);
  EXPECT_EQ(r.object_id, nullptr);
  // Identifiers a C string cannot hold are written empty.
  EXPECT_STREQ(out->orbit_ids[0], "");
  EXPECT_STREQ(out->object_ids[0], "");
  // Absent Marsden, photometry, SRP and carrier.
  EXPECT_EQ(r.a1, 0.0);
  // An absent block is written with zero constants, not with the inverse-square values that a
  // present block gets when its constants are all zero.
  EXPECT_EQ(r.ng_alpha, 0.0);
  // NaN, because 0 would be read as a real delay: importing this row again would then give it a
  // Marsden block it did not have.
  EXPECT_TRUE(std::isnan(r.non_grav_dt));
  EXPECT_TRUE(std::isnan(r.non_grav_dt_variance));
  EXPECT_EQ(r.has_non_grav_cov, 0);
  EXPECT_EQ(r.state.has_non_grav_cross, 0);
  EXPECT_EQ(r.phot_system, -1);
  EXPECT_TRUE(std::isnan(r.phot_h));
  EXPECT_EQ(r.phot_slope1, 0.0);
  EXPECT_EQ(r.phot_slope2, 0.0);
  EXPECT_EQ(r.has_phot_covariance, 0);
  EXPECT_EQ(r.has_srp, 0);
  EXPECT_EQ(r.srp_amrat, 0.0);
  EXPECT_EQ(r.srp_cr, 0.0);
  EXPECT_TRUE(std::isnan(r.srp_amrat_variance));
  EXPECT_EQ(r.state_param_cross, nullptr);
  EXPECT_EQ(r.n_state_param_cross, 0u);
  EXPECT_EQ(r.param_pair_cross, nullptr);
  EXPECT_EQ(r.n_param_pair_cross, 0u);
  EXPECT_EQ(r.state.has_covariance, 0);
  // This frees the row array that r refers to, so the checks after it look at the batch record and
  // no longer at r.
  release_orbit_batch(*out);
  EXPECT_EQ(out->orbits, nullptr);
  EXPECT_EQ(out->count, 0u);
  release_orbit_batch(*out);  // a second release does nothing
}

TEST(OrbitBatchOut, MarsdenCovarianceFallsBackToTheExtendedBlock) {
  TarselOrbit row = bare_row(1);
  fill_covariance(row.state);
  row.state.has_non_grav_cross = 1;
  row.a1 = 1e-9;
  row.has_non_grav_cov = 1;
  row.non_grav_cov[0] = 4e-20;
  Orbits o = one_orbit(row);
  // Without the parameters' own covariance the extended block answers.
  auto ng = o.non_grav_params(0);
  // The local is a copy, so clearing its covariance does not change the batch until it is stored
  // again on the next line. After that the 4e-20 variance survives in the state's extended
  // covariance alone, and the export has to fetch it from there.
  ng->covariance.reset();
  o.set_non_grav_params(0, ng);
  auto out = orbit_batch_to_c(o);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->orbits[0].has_non_grav_cov, 1);
  EXPECT_EQ(out->orbits[0].non_grav_cov[0], 4e-20);
  release_orbit_batch(*out);
}

// --- round trip -------------------------------------------------------------------------

// Every field of a row that survives C -> engine -> C. Angular quantities pass
// one product by pi/180 and one by 180/pi; 4 ulps covers both roundings on
// entries scaled twice (covariance rows and columns).
void expect_same_row(const TarselOrbit& a, const TarselOrbit& b) {
  // Both rows must use the same conventions for absent slots, since fields are compared one by one
  // and a zero does not match a NaN.
  const auto same = [](double x, double y) { return near_ulps(x, y, 4); };
  EXPECT_EQ(a.state.epoch_mjd_tdb, b.state.epoch_mjd_tdb);
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(a.state.elements[k], b.state.elements[k])) << "element " << k;
  EXPECT_EQ(a.state.has_covariance, b.state.has_covariance);
  for (int k = 0; k < 36; ++k) EXPECT_TRUE(same(a.state.covariance[k], b.state.covariance[k])) << "cov " << k;
  EXPECT_EQ(a.state.representation, b.state.representation);
  EXPECT_EQ(a.state.frame, b.state.frame);
  EXPECT_EQ(a.state.origin, b.state.origin);
  EXPECT_EQ(a.state.has_non_grav_cross, b.state.has_non_grav_cross);
  for (int k = 0; k < 18; ++k) EXPECT_TRUE(same(a.state.non_grav_cross[k], b.state.non_grav_cross[k])) << k;
  // Scalars cross unchanged.
  const std::pair<double, double> scalars[] = {
      {a.a1, b.a1},         {a.a2, b.a2},
      {a.a3, b.a3},         {a.ng_alpha, b.ng_alpha},
      {a.ng_r0, b.ng_r0},   {a.ng_m, b.ng_m},
      {a.ng_n, b.ng_n},     {a.ng_k, b.ng_k},
      {a.non_grav_dt, b.non_grav_dt}, {a.non_grav_dt_variance, b.non_grav_dt_variance},
      {a.phot_h, b.phot_h}, {a.phot_slope1, b.phot_slope1},
      {a.phot_slope2, b.phot_slope2}, {a.srp_amrat, b.srp_amrat},
      {a.srp_cr, b.srp_cr}, {a.srp_amrat_variance, b.srp_amrat_variance},
  };
  for (std::size_t k = 0; k < std::size(scalars); ++k) {
    // A tolerance of 0 ulps means equality, but unlike EXPECT_EQ it accepts NaN against NaN, which
    // is how absent delays, variances and magnitudes appear.
    EXPECT_TRUE(near_ulps(scalars[k].first, scalars[k].second, 0)) << "scalar " << k;
  }
  EXPECT_EQ(a.has_non_grav_cov, b.has_non_grav_cov);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.non_grav_cov[k], b.non_grav_cov[k]) << k;
  EXPECT_EQ(a.phot_system, b.phot_system);
  EXPECT_EQ(a.has_phot_covariance, b.has_phot_covariance);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.phot_covariance[k], b.phot_covariance[k]) << k;
  EXPECT_EQ(a.has_srp, b.has_srp);
  // The counts are settled before any entry is read, because an absent array is a null pointer. A
  // failed ASSERT leaves this helper alone; the calling test goes on with its next row.
  ASSERT_EQ(a.n_state_param_cross, b.n_state_param_cross);
  for (std::size_t i = 0; i < a.n_state_param_cross; ++i) {
    EXPECT_EQ(std::memcmp(&a.state_param_cross[i].column, &b.state_param_cross[i].column, sizeof(TarselParamColumn)),
              0);
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(same(a.state_param_cross[i].values[k], b.state_param_cross[i].values[k]));
  }
  ASSERT_EQ(a.n_param_pair_cross, b.n_param_pair_cross);
  for (std::size_t i = 0; i < a.n_param_pair_cross; ++i) {
    // Each side of a pair is compared with the same side, so an input pair must already be in the
    // engine's canonical order. One written the other way round would come back swapped and fail.
    EXPECT_EQ(std::memcmp(&a.param_pair_cross[i].a, &b.param_pair_cross[i].a, sizeof(TarselParamColumn)), 0);
    EXPECT_EQ(std::memcmp(&a.param_pair_cross[i].b, &b.param_pair_cross[i].b, sizeof(TarselParamColumn)), 0);
    EXPECT_EQ(a.param_pair_cross[i].value, b.param_pair_cross[i].value);
  }
}

TEST(OrbitRoundTrip, RowsSurviveTheEngineFieldForField) {
  // Wide entries in the carrier's order, so that the rows compare directly.
  std::vector<TarselStateParamCross> states = {{kA2, {1e-8, 2e-8, 3e-8, 4e-8, 5e-8, 6e-8}},
                                               {kDt, {0.1, -0.2, 0.3, -0.4, 0.5, -0.6}},
                                               {{2, 0, 0, 0}, {1e-5, 0, 0, 0, 0, 7e-5}}};
  // The first pair links A1 with DT and the second DT with AMRAT. The spherical row below uses
  // just the first by giving a count of 1.
  std::vector<TarselParamPairCross> pairs = {{kA1, kDt, 1e-12}, {kDt, {2, 0, 0, 0}, -3e-9}};

  TarselOrbit plain = bare_row(0);

  // The row that fills every slot the exporter writes. Its thrust arrays stay empty because thrust
  // is not exported and would be lost on the way.
  TarselOrbit full = bare_row(1);
  full.state.epoch_mjd_tdb = 60123.4375;
  full.state.frame = 0;
  full.state.origin = 2000433;
  fill_covariance(full.state);
  full.state.has_non_grav_cross = 1;
  // The values run from -7e-11 through 0 at k = 7 to 1e-10, so a lost sign would show, and a zero
  // entry passes through the scaling as well.
  for (int k = 0; k < 18; ++k) full.state.non_grav_cross[k] = 1e-11 * (k - 7);
  full.a1 = 1e-9;
  full.a2 = -2e-10;
  full.a3 = 3e-11;
  full.ng_alpha = 0.1112620426;
  full.ng_r0 = 2.808;
  full.ng_m = 2.15;
  full.ng_n = 5.093;
  full.ng_k = 4.6142;
  full.non_grav_dt = 12.5;
  full.non_grav_dt_variance = 0.25;
  full.has_non_grav_cov = 1;
  const double ng_cov[9] = {1e-20, 1e-22, 0, 1e-22, 4e-20, 0, 0, 0, 9e-22};
  std::memcpy(full.non_grav_cov, ng_cov, sizeof ng_cov);
  full.phot_system = TARSEL_PHOT_HG1G2;
  full.phot_h = 14.75;
  full.phot_slope1 = 0.62;
  full.phot_slope2 = 0.21;
  full.has_phot_covariance = 1;
  const double ph_cov[9] = {0.01, 0.001, -0.002, 0.001, 0.02, 0.0005, -0.002, 0.0005, 0.03};
  std::memcpy(full.phot_covariance, ph_cov, sizeof ph_cov);
  full.has_srp = 1;
  full.srp_amrat = 0.0125;
  full.srp_cr = 1.25;
  full.srp_amrat_variance = 1e-6;
  full.state_param_cross = states.data();
  full.n_state_param_cross = states.size();
  full.param_pair_cross = pairs.data();
  full.n_param_pair_cross = pairs.size();

  TarselOrbit cometary = bare_row(2);
  cometary.state.frame = 3;
  cometary.state.origin = 0;
  fill_covariance(cometary.state);
  cometary.a2 = 1e-14;
  // The constants are spelled out because the engine would replace five zeros by these same
  // values, and the exported row would then differ from its input.
  cometary.ng_alpha = 1.0;
  cometary.ng_r0 = 1.0;
  cometary.ng_m = 2.0;
  cometary.phot_system = TARSEL_PHOT_HG;
  cometary.phot_h = 9.5;
  cometary.phot_slope1 = 0.15;

  TarselOrbit spherical = bare_row(3);
  spherical.state.origin = 399;
  spherical.param_pair_cross = pairs.data();
  spherical.n_param_pair_cross = 1;
  spherical.phot_system = TARSEL_PHOT_HG12;
  spherical.phot_h = 21.0;
  spherical.phot_slope1 = 0.5;

  struct Case {
    const char* name;
    std::vector<TarselOrbit> rows;
  };
  // The C rows as the library writes absent slots, so that they compare.
  for (TarselOrbit* r : {&plain, &spherical, &cometary}) {
    // This picks out the plain row, since the other two have a magnitude. Its zeroed fields read
    // as no photometry on the way in, but an absent slot is written as code -1 with a NaN
    // magnitude, so the row is put in that form to compare equal.
    if (r->phot_h == 0.0) {
      r->phot_system = -1;
      r->phot_h = kNaN;
    }
  }
  const Case cases[] = {
      {"plain Cartesian", {plain, plain}},
      {"Keplerian with every slot", {full}},
      {"cometary with an inverse-square law", {cometary, cometary}},
      {"spherical with pairs only", {spherical}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    std::vector<char*> ids, objects;
    for (std::size_t i = 0; i < c.rows.size(); ++i) names.push_back(std::string(c.name) + " " + std::to_string(i));
    for (auto& n : names) ids.push_back(n.data());
    // The first row gets an object identifier, equal to its orbit identifier, and later rows get
    // none, so the two-row cases cover both a string and a null entry.
    for (std::size_t i = 0; i < c.rows.size(); ++i) objects.push_back(i == 0 ? ids[0] : nullptr);
    TarselOrbitBatch in{const_cast<TarselOrbit*>(c.rows.data()), ids.data(), objects.data(), c.rows.size()};
    auto engine = orbits_from_c_writer(in);
    ASSERT_TRUE(engine.ok()) << engine.error();
    auto out = orbit_batch_to_c(*engine);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->count, c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      // The exported row comes first and the original second. It is a void helper, so its failures
      // are reported under the case name and row index traced above.
      expect_same_row(out->orbits[i], c.rows[i]);
      EXPECT_STREQ(out->orbit_ids[i], ids[i]);
      if (objects[i] == nullptr) {
        EXPECT_EQ(out->object_ids[i], nullptr);
      } else {
        EXPECT_STREQ(out->object_ids[i], objects[i]);
      }
    }
    // Converting the exported batch again gives the same engine batch.
    auto again = orbits_from_c_writer(*out);
    ASSERT_TRUE(again.ok()) << again.error();
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // These parameters contain no angles, so a second trip has to reproduce them exactly. The
      // coordinates are not compared here, as their angles pick up rounding on each trip.
      EXPECT_EQ((*again)->non_grav_params(i), (*engine)->non_grav_params(i));
      EXPECT_EQ((*again)->photometry(i), (*engine)->photometry(i));
      EXPECT_EQ((*again)->srp_params(i), (*engine)->srp_params(i));
      EXPECT_EQ((*again)->object_id(i), (*engine)->object_id(i));
    }
    // The release comes last because the second conversion above reads the exported batch.
    release_orbit_batch(*out);
  }
}

}}  // namespace
}  // namespace tarsel::capi
