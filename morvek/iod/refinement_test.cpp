#include "morvek/iod/refinement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "testsupport/test_data.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/ephemeris_fixture_test.hpp"
#include "trelline/fatal.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::CartesianCoordinates;
using Vec3 = std::array<double, 3>;

// A circular orbit of radius a about a centre of parameter mu, tilted by
// `incl` about the x axis: a closed form, independent of any propagator.
struct Circle {
  double a, incl, phase, mu;
  double rate() const { return std::sqrt(mu / (a * a * a)); }
  Vec3 position(double dt) const {
    const double th = phase + rate() * dt;
    return {a * std::cos(th), a * std::cos(incl) * std::sin(th), a * std::sin(incl) * std::sin(th)};
  }
  Vec3 velocity(double dt) const {
    const double th = phase + rate() * dt, v = a * rate();
    return {-v * std::sin(th), v * std::cos(incl) * std::cos(th), v * std::sin(incl) * std::cos(th)};
  }
  CartesianCoordinates state(double t0, trelline::Origin origin) const {
    const Vec3 p = position(0.0), v = velocity(0.0);
    return CartesianCoordinates{trelline::Epoch::from_mjd_tdb(t0), p[0], p[1], p[2], v[0], v[1], v[2],
                                trelline::Frame::ICRF, origin};
  }
};

// Geometric directions of `body` (position at each epoch) from `observers`.
struct Arc {
  std::vector<double> ra, dec, t;
  std::vector<Vec3> observers;
  std::vector<WeightMatrix> weights;
  RefinementInputs inputs() const { return {ra, dec, t, observers, weights}; }
  void add(double epoch, const Vec3& body, const Vec3& observer) {
    const double x = body[0] - observer[0], y = body[1] - observer[1], z = body[2] - observer[2];
    double alpha = std::atan2(y, x);
    if (alpha < 0.0) alpha += 2.0 * std::numbers::pi;
    ra.push_back(alpha);
    dec.push_back(std::atan2(z, std::hypot(x, y)));
    t.push_back(epoch);
    observers.push_back(observer);
    // One arcsecond in both coordinates.
    const double w = 1.0 / (kArcsecToRad * kArcsecToRad);
    weights.push_back({w, 0.0, 0.0, w});
  }
};

constexpr double kT0 = 58000.0;
const Circle kEarthLike{1.0, 0.40909280422232897, std::numbers::pi, kSunMuIod};

// A main-belt-like circle seen from an Earth-like circle, 13 nights over 36
// days; the object sits at opposition at kT0, right ascension 0, so the arc
// crosses right ascension 0 and the refinement must wrap its residuals.
Arc opposition_arc(const Circle& body) {
  Arc arc;
  for (int k = -6; k <= 6; ++k) {
    const double dt = 3.0 * k;
    arc.add(kT0 + dt, body.position(dt), kEarthLike.position(dt));
  }
  return arc;
}

double distance(const CartesianCoordinates& a, const CartesianCoordinates& b) {
  return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
}

TEST(RefineSeed, ExactCandidateConvergesAtOnce) {
  const Circle body{1.5, 0.1, 0.0, kSunMuIod};
  const Arc arc = opposition_arc(body);
  ASSERT_GT(*std::max_element(arc.ra.begin(), arc.ra.end()), 6.0);  // the arc does cross 0
  ASSERT_LT(*std::min_element(arc.ra.begin(), arc.ra.end()), 0.3);
  const CartesianCoordinates truth = body.state(kT0, trelline::Origin::sun());
  const auto r = refine_seed(truth, arc.inputs(), IodSettings{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, RefinementStatus::Refined);
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().iterations, 1u);
  // Residuals of a closed-form orbit are rounding noise (~1e-16 rad), which
  // moves the state by far less than this.
  EXPECT_LT(distance(r.value().seed, truth), 1e-12);
  EXPECT_EQ(r.value().seed.t, truth.t);
  EXPECT_EQ(r.value().seed.origin, trelline::Origin::sun());
  ASSERT_TRUE(r.value().covariance.has_value());
  EXPECT_GT((*r.value().covariance)[0][0], 0.0);
}

TEST(RefineSeed, PerturbedCandidateReturnsToTheTruth) {
  const Circle body{2.7, 0.2, 0.0, kSunMuIod};
  const Arc arc = opposition_arc(body);
  const CartesianCoordinates truth = body.state(kT0, trelline::Origin::sun());
  CartesianCoordinates candidate = truth;
  candidate.x += 2e-3;
  candidate.z -= 1e-3;
  candidate.vy += 2e-5;
  const auto r = refine_seed(candidate, arc.inputs(), IodSettings{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, RefinementStatus::Refined);
  EXPECT_TRUE(r.value().converged);
  EXPECT_GT(r.value().iterations, 1u);
  // Noiseless data: what is left is rounding amplified by the arc's weak
  // range determination (a 36-day arc), far below a seed's needs.
  EXPECT_LT(distance(r.value().seed, truth), 1e-8);
  EXPECT_NEAR(r.value().seed.vy, truth.vy, 1e-10);
}

TEST(RefineSeed, NoIterationsKeepTheCandidateWithoutCovariance) {
  const Circle body{1.5, 0.1, 0.0, kSunMuIod};
  const Arc arc = opposition_arc(body);
  CartesianCoordinates candidate = body.state(kT0, trelline::Origin::sun());
  candidate.x += 1e-3;
  IodSettings settings;
  settings.refinement_max_iterations = 0;
  const auto r = refine_seed(candidate, arc.inputs(), settings, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, RefinementStatus::Refined);
  EXPECT_EQ(r.value().seed, candidate);
  EXPECT_FALSE(r.value().covariance.has_value());
  EXPECT_EQ(r.value().iterations, 0u);
  EXPECT_FALSE(r.value().converged);
}

// A hyperbolic body seen over two months: from a bound start the fit
// follows the data onto the hyperbola, which the revert rule undoes; from a
// hyperbolic start it stays hyperbolic and is kept.
TEST(RefineSeed, BoundCandidateDrivenUnboundIsReverted) {
  const double r0 = 1.3;
  const double v_escape = std::sqrt(2.0 * kSunMuIod / r0);
  const CartesianCoordinates truth{trelline::Epoch::from_mjd_tdb(kT0), r0, 0.0, 0.0, 0.0, 1.15 * v_escape,
                                   0.1 * v_escape, trelline::Frame::ICRF, trelline::Origin::sun()};
  Arc arc;
  for (int k = -10; k <= 10; ++k) {
    const double dt = 3.0 * k;
    const auto p = trelline::propagate_two_body(truth, dt, kSunMuIod);
    ASSERT_TRUE(p.ok());
    arc.add(kT0 + dt, {p.value().x, p.value().y, p.value().z}, kEarthLike.position(dt));
  }
  CartesianCoordinates bound = truth;
  bound.vy = 0.97 * v_escape;
  bound.vz = 0.0;
  const auto reverted = refine_seed(bound, arc.inputs(), IodSettings{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(reverted.ok());
  EXPECT_EQ(reverted.value().status, RefinementStatus::Reverted);
  EXPECT_EQ(reverted.value().seed, bound);
  EXPECT_EQ(reverted.value().iterations, 0u);
  EXPECT_FALSE(reverted.value().converged);
  EXPECT_TRUE(reverted.value().covariance.has_value());  // of one pass at the candidate

  CartesianCoordinates hyperbolic = truth;
  hyperbolic.vy *= 1.001;
  const auto kept = refine_seed(hyperbolic, arc.inputs(), IodSettings{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().status, RefinementStatus::Refined);
  // Noiseless data, as above.
  EXPECT_LT(distance(kept.value().seed, truth), 1e-8);
}

TEST(RefineSeed, SingularGeometryFailsWithoutCovariance) {
  // Three observations at one instant from one place fix one direction only.
  const Circle body{1.5, 0.1, 0.0, kSunMuIod};
  Arc arc;
  for (int k = 0; k < 3; ++k) arc.add(kT0, body.position(0.0), kEarthLike.position(0.0));
  CartesianCoordinates candidate = body.state(kT0, trelline::Origin::sun());
  candidate.x += 1e-3;
  const auto r = refine_seed(candidate, arc.inputs(), IodSettings{}, trelline::ephemeris_fixture::store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, RefinementStatus::Failed);
  EXPECT_EQ(r.value().seed, candidate);
  EXPECT_FALSE(r.value().covariance.has_value());
  EXPECT_EQ(r.value().iterations, 0u);
}

// A geocentric body: the refinement moves the heliocentric observers to the
// Earth with the ephemeris and fits about the Earth's GM.
TEST(RefineSeed, EarthCentredCandidateUsesTheEarthsFrameAndMass) {
  const trelline::EphemerisData& eph = trelline::ephemeris_fixture::store();
  const double mu_earth = *trelline::gm_for_origin(*eph.gm, trelline::Origin::earth());
  const Circle body{2.0e-3, 0.5, 0.3, mu_earth};      // about 300,000 km
  const Circle station{4.26e-5, 0.41, 1.0, 1e-9};   // slowly turning geocentric offset
  Arc arc;
  for (int k = 0; k < 8; ++k) {
    const double dt = 0.25 * k;
    const auto earth = trelline::relative_origin_state(*eph.spk, trelline::Origin::earth(), trelline::Origin::sun(),
                                                       trelline::Epoch::from_mjd_tdb(kT0 + dt), trelline::Frame::ICRF);
    ASSERT_TRUE(earth.ok());
    const Vec3 e{earth.value().x, earth.value().y, earth.value().z};
    const Vec3 b = body.position(dt), s = station.position(dt);
    arc.add(kT0 + dt, {e[0] + b[0], e[1] + b[1], e[2] + b[2]}, {e[0] + s[0], e[1] + s[1], e[2] + s[2]});
  }
  const CartesianCoordinates truth = body.state(kT0, trelline::Origin::earth());
  CartesianCoordinates candidate = truth;
  candidate.x += 2e-5;
  candidate.vz += 1e-6;
  const auto r = refine_seed(candidate, arc.inputs(), IodSettings{}, eph);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, RefinementStatus::Refined);
  EXPECT_TRUE(r.value().converged);
  EXPECT_EQ(r.value().seed.origin, trelline::Origin::earth());
  // The ephemeris lookups of the test and of the refinement are the same
  // numbers; what is left is rounding over a 2e-3 au orbit.
  EXPECT_LT(distance(r.value().seed, truth), 1e-11);
}

TEST(RefineSeed, OriginSetUpFailures) {
  const Circle body{1.5, 0.1, 0.0, kSunMuIod};
  const Arc arc = opposition_arc(body);
  const CartesianCoordinates geocentric = body.state(kT0, trelline::Origin::earth());

  trelline::EphemerisData no_gm = trelline::EphemerisData::empty();
  const auto missing = refine_seed(geocentric, arc.inputs(), IodSettings{}, no_gm);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IodError::Kind::TwoBodyRefinementFailed);
  EXPECT_EQ(missing.error().to_string(), "two-body refinement failed: GM for origin Earth not available");

  trelline::EphemerisData no_spk = trelline::EphemerisData::empty();
  *no_spk.gm = tarsel::testing::de440_gm();
  const auto lookup = refine_seed(geocentric, arc.inputs(), IodSettings{}, no_spk);
  ASSERT_FALSE(lookup.ok());
  const std::string prefix = "two-body refinement failed: origin Earth state lookup failed during observer rebuild: ";
  EXPECT_EQ(lookup.error().to_string().substr(0, prefix.size()), prefix);
  EXPECT_GT(lookup.error().to_string().size(), prefix.size());
}

// sigma_a / |a| against the threshold: a circular orbit of radius a has
// da/dx = 2 a^2 / r^2 = 2 at the pericentre along x, so a unit variance in x
// alone gives sigma_a = 2 exactly.
TEST(HeliocentricReducedChi2, MeasuresTheResidualsInUnitsOfTheWeights) {
  // 13 observations at 1 arcsec weights: 26 residuals, 20 degrees of freedom.
  const Circle body{1.5, 0.1, 0.0, kSunMuIod};
  const CartesianCoordinates truth = body.state(kT0, trelline::Origin::sun());
  const Arc exact = opposition_arc(body);
  struct Case {
    const char* name;
    double dra_arcsec, ddec_arcsec;  // added to every observation (RA along the sky)
    double want;                     // 13 (dra^2 + ddec^2) / 20
  };
  const Case cases[] = {
      {"exact", 0.0, 0.0, 0.0},
      {"2 arcsec in declination", 0.0, 2.0, 13.0 * 4.0 / 20.0},
      {"3 arcsec along RA and 4 in declination", 3.0, 4.0, 13.0 * 25.0 / 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arc arc = exact;
    for (std::size_t i = 0; i < arc.ra.size(); ++i) {
      // The arc crosses RA 0: the residual must be wrapped, not 2 pi off.
      arc.ra[i] = std::fmod(arc.ra[i] + c.dra_arcsec * kArcsecToRad / std::cos(arc.dec[i]), 2.0 * std::numbers::pi);
      arc.dec[i] += c.ddec_arcsec * kArcsecToRad;
    }
    const auto chi2 = heliocentric_reduced_chi2(truth, arc.inputs());
    ASSERT_TRUE(chi2.has_value());
    // Closed-form directions leave rounding residuals (~1e-16 rad, 1e-11 in
    // units of the weights); the RA offset is scaled by the cosine of the
    // declination before its 4 arcsec shift (a relative 1e-5 at most).
    EXPECT_NEAR(*chi2, c.want, 1e-6 + 1e-4 * c.want);
  }

  // The 1.5 au circle moved 1e-3 au along its path: about 100 arcsec off at
  // opposition, far beyond any honest fit.
  CartesianCoordinates off = truth;
  off.y += 1e-3;
  EXPECT_GT(heliocentric_reduced_chi2(off, exact.inputs()).value(), 1e3);

  // Three observations leave no degree of freedom: the sum itself.
  Arc three = exact;
  three.ra.resize(3);
  three.dec.resize(3);
  three.t.resize(3);
  three.observers.resize(3);
  three.weights.resize(3);
  for (double& d : three.dec) d += kArcsecToRad;
  EXPECT_NEAR(heliocentric_reduced_chi2(truth, three.inputs()).value(), 3.0, 1e-6);

  CartesianCoordinates earth_centred = truth;
  earth_centred.origin = trelline::Origin::earth();
  EXPECT_THROW(heliocentric_reduced_chi2(earth_centred, exact.inputs()), trelline::FatalError);
  Arc short_weights = exact;
  short_weights.weights.pop_back();
  EXPECT_THROW(heliocentric_reduced_chi2(truth, short_weights.inputs()), trelline::FatalError);
}

TEST(CheckSeed, FractionalSigmaOfTheSemiMajorAxis) {
  const trelline::GmTable& gm = tarsel::testing::de440_gm();
  const double mu = *trelline::gm_for_origin(gm, trelline::Origin::sun());
  IodOutcome outcome;
  outcome.state = CartesianCoordinates{trelline::Epoch::from_mjd_tdb(kT0), 1.5, 0.0, 0.0, 0.0, std::sqrt(mu / 1.5),
                                       0.0, trelline::Frame::ICRF, trelline::Origin::sun()};
  outcome.candidate = outcome.state;
  trelline::Matrix6 cov{};
  cov[0][0] = 1.0;
  outcome.covariance = cov;

  const auto poor = check_seed(outcome, IodSettings{}, gm);
  ASSERT_FALSE(poor.ok());
  EXPECT_EQ(poor.error().to_string(),
            "poorly constrained orbit: σ_a/|a| = 1.33 (σ_a = 2.00 AU, |a| = 1.50 AU) exceeds threshold 1.0");
  ASSERT_NE(poor.error().rejected_outcome(), nullptr);
  EXPECT_EQ(*poor.error().rejected_outcome(), outcome);

  IodSettings lenient;
  lenient.max_iod_fractional_sigma_a = 1.34;
  EXPECT_TRUE(check_seed(outcome, lenient, gm).ok());

  IodOutcome without = outcome;
  without.covariance.reset();
  const auto skipped = check_seed(without, IodSettings{}, gm);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value(), without);
}

}}  // namespace
}  // namespace morvek
