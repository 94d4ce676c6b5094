#include "morvek/iod/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "trelline/text/format.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Origin;

// A small rejected seed: its own diagnostic form is checked in the outcome
// test; here it only has to travel inside the error intact.
IodOutcome rejected_seed() {
  IodOutcome o;
  o.triplet = std::array<std::size_t, 3>{0, 4, 9};
  o.window = IndexList{0, 2, 4, 9};
  o.state.t = trelline::Epoch::from_mjd_tdb(60000.5);
  o.state.origin = Origin::sun();
  o.state.x = 1.25;
  o.state.vy = 0.015;
  o.candidate = o.state;
  o.candidate.x = 1.5;
  o.iterations = 7;
  o.converged = true;
  o.method = IodMethod::HeliocentricHerget;
  return o;
}

Origin observatory(std::string_view code) { return Origin::observatory(code).value(); }

struct Case {
  const char* label;
  IodError error;
  IodError::Kind kind;
  int code;
  std::string message;
  std::string debug;
};

std::vector<Case> cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string seed_debug = debug_string(rejected_seed());
  return {
      {"degenerate geometry", IodError::degenerate_geometry(), IodError::Kind::DegenerateGeometry, 0,
       "degenerate geometry: line-of-sight vectors are nearly coplanar", "DegenerateGeometry"},
      {"no positive root", IodError::no_positive_root(), IodError::Kind::NoPositiveRoot, 1,
       "no positive real root for r₂", "NoPositiveRoot"},
      {"negative slant range", IodError::negative_slant_range(), IodError::Kind::NegativeSlantRange, 2,
       "negative slant range: object behind observer", "NegativeSlantRange"},
      {"refinement not converged", IodError::refinement_not_converged(50), IodError::Kind::RefinementNotConverged, 3,
       "f,g refinement did not converge after 50 iterations", "RefinementNotConverged { iterations: 50 }"},
      {"universal anomaly, inner message quoted in debug",
       IodError::universal_anomaly_failed("Newton-Raphson did not converge after 50 iterations (residual: 0.001)"),
       IodError::Kind::UniversalAnomalyFailed, 4,
       "universal anomaly solve failed: Newton-Raphson did not converge after 50 iterations (residual: 0.001)",
       "UniversalAnomalyFailed { detail: \"Newton-Raphson did not converge after 50 iterations (residual: 0.001)\" }"},
      {"too few observations: two", IodError::too_few_observations(2), IodError::Kind::TooFewObservations, 5,
       "need at least 3 observations, got 2", "TooFewObservations { count: 2 }"},
      {"too few observations: none", IodError::too_few_observations(0), IodError::Kind::TooFewObservations, 5,
       "need at least 3 observations, got 0", "TooFewObservations { count: 0 }"},
      {"all methods failed, quotes and newline escaped in debug",
       IodError::all_methods_failed("Gauss: \"no triplet\"\nHerget: empty scan"), IodError::Kind::AllMethodsFailed, 6,
       "all IOD methods failed: Gauss: \"no triplet\"\nHerget: empty scan",
       "AllMethodsFailed { detail: \"Gauss: \\\"no triplet\\\"\\nHerget: empty scan\" }"},
      {"insufficient curvature: placeholders reordered and rounded",
       IodError::insufficient_curvature(1.5, 3.0, 12.5, 7), IodError::Kind::InsufficientCurvature, 7,
       "insufficient curvature: S/N 1.5 < 3.0 (7 obs over 12.50 days) — track too linear for Gauss/Herget, ranging "
       "also failed",
       "InsufficientCurvature { snr: 1.5, threshold: 3.0, arc_days: 12.5, n_obs: 7 }"},
      {"insufficient curvature: rounding carries into the next digit",
       IodError::insufficient_curvature(2.96, 3.0, 29.996, 12), IodError::Kind::InsufficientCurvature, 7,
       "insufficient curvature: S/N 3.0 < 3.0 (12 obs over 30.00 days) — track too linear for Gauss/Herget, "
       "ranging also failed",
       "InsufficientCurvature { snr: 2.96, threshold: 3.0, arc_days: 29.996, n_obs: 12 }"},
      {"insufficient curvature: a non-finite S/N prints as NaN",
       IodError::insufficient_curvature(nan, 3.0, 0.25, 3), IodError::Kind::InsufficientCurvature, 7,
       "insufficient curvature: S/N NaN < 3.0 (3 obs over 0.25 days) — track too linear for Gauss/Herget, ranging "
       "also failed",
       "InsufficientCurvature { snr: NaN, threshold: 3.0, arc_days: 0.25, n_obs: 3 }"},
      {"poorly constrained", IodError::poorly_constrained(4.0 / 3.0, 2.0, 1.5, 1.0, rejected_seed()),
       IodError::Kind::PoorlyConstrained, 8,
       "poorly constrained orbit: σ_a/|a| = 1.33 (σ_a = 2.00 AU, |a| = 1.50 AU) exceeds threshold 1.0",
       "PoorlyConstrained { ratio: 1.3333333333333333, sigma_a_au: 2.0, abs_a_au: 1.5, threshold: 1.0, rejected: " +
           seed_debug + " }"},
      {"poorly constrained: large ratio; 0.35 is just below its tie and rounds down",
       IodError::poorly_constrained(1234.5678, 6172.839, 5.0, 0.35, rejected_seed()),
       IodError::Kind::PoorlyConstrained, 8,
       "poorly constrained orbit: σ_a/|a| = 1234.57 (σ_a = 6172.84 AU, |a| = 5.00 AU) exceeds threshold 0.3",
       "PoorlyConstrained { ratio: 1234.5678, sigma_a_au: 6172.839, abs_a_au: 5.0, threshold: 0.35, rejected: " +
           seed_debug + " }"},
      {"two-body refinement failed",
       IodError::two_body_refinement_failed("no gravitational parameter for JupiterBarycenter"),
       IodError::Kind::TwoBodyRefinementFailed, 9,
       "two-body refinement failed: no gravitational parameter for JupiterBarycenter",
       "TwoBodyRefinementFailed { detail: \"no gravitational parameter for JupiterBarycenter\" }"},
      {"origin mismatch: Gauss origin Earth",
       IodError::origin_config_mismatch(Origin::sun(), Origin::earth(), Origin::sun()),
       IodError::Kind::OriginConfigMismatch, 10,
       "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=Earth, HergetConfig.origin=Sun — "
       "would emit a mistagged state",
       "OriginConfigMismatch { required: Sun, gauss: Earth, herget: Sun }"},
      {"origin mismatch: payload origins by their variant forms",
       IodError::origin_config_mismatch(Origin::sun(), observatory("F51"), Origin::asteroid(4).value()),
       IodError::Kind::OriginConfigMismatch, 10,
       "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=Observatory([70, 53, 49]), "
       "HergetConfig.origin=Asteroid(4) — would emit a mistagged state",
       "OriginConfigMismatch { required: Sun, gauss: Observatory([70, 53, 49]), herget: Asteroid(4) }"},
      {"origin mismatch: barycentres",
       IodError::origin_config_mismatch(Origin::sun(), Origin::ssb(), Origin(Origin::Tag::PlutoBarycenter)),
       IodError::Kind::OriginConfigMismatch, 10,
       "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=SolarSystemBarycenter, "
       "HergetConfig.origin=PlutoBarycenter — would emit a mistagged state",
       "OriginConfigMismatch { required: Sun, gauss: SolarSystemBarycenter, herget: PlutoBarycenter }"},
  };
}

TEST(IodError, MessagesCodesAndDiagnosticForms) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(trelline::text::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The messages' non-ASCII characters, by their UTF-8 bytes, so a look-alike
// (a Latin 2, a hyphen, an en dash) typed into both the code and the table
// above cannot pass.
TEST(IodError, NonAsciiCharactersAreTheIntendedOnes) {
  const std::string subscript_two = "\xE2\x82\x82";  // U+2082
  const std::string sigma = "\xCF\x83";              // U+03C3
  const std::string em_dash = "\xE2\x80\x94";        // U+2014
  EXPECT_EQ(IodError::no_positive_root().to_string(), "no positive real root for r" + subscript_two);
  const std::string poorly = IodError::poorly_constrained(2, 2, 1, 1, IodOutcome{}).to_string();
  EXPECT_EQ(poorly.find(sigma + "_a/|a| = "), std::string("poorly constrained orbit: ").size());
  EXPECT_NE(poorly.find("(" + sigma + "_a = 2.00 AU"), std::string::npos);
  const std::string curvature = IodError::insufficient_curvature(1, 3, 1, 3).to_string();
  EXPECT_NE(curvature.find("days) " + em_dash + " track"), std::string::npos);
  const std::string mismatch =
      IodError::origin_config_mismatch(Origin::sun(), Origin::sun(), Origin::moon()).to_string();
  EXPECT_NE(mismatch.find("Moon " + em_dash + " would"), std::string::npos);
}

TEST(IodError, EveryKindHasItsVariantName) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    const std::string name(iod_error_kind_name(c.kind));
    EXPECT_EQ(c.debug.substr(0, name.size()), name);
    EXPECT_TRUE(c.debug.size() == name.size() || c.debug.substr(name.size(), 3) == " { ");
  }
}

TEST(IodError, AccessorsGiveTheData) {
  const IodError curvature = IodError::insufficient_curvature(1.5, 3.0, 12.5, 7);
  EXPECT_EQ(curvature.snr(), 1.5);
  EXPECT_EQ(curvature.threshold(), 3.0);
  EXPECT_EQ(curvature.arc_days(), 12.5);
  EXPECT_EQ(curvature.count(), 7u);
  EXPECT_EQ(IodError::refinement_not_converged(50).iterations(), 50u);
  EXPECT_EQ(IodError::too_few_observations(2).count(), 2u);
  EXPECT_EQ(IodError::all_methods_failed("x").detail(), "x");
  const IodError mismatch = IodError::origin_config_mismatch(Origin::sun(), Origin::earth(), Origin::moon());
  EXPECT_EQ(mismatch.required_origin(), Origin::sun());
  EXPECT_EQ(mismatch.gauss_origin(), Origin::earth());
  EXPECT_EQ(mismatch.herget_origin(), Origin::moon());
}

// The rejected seed is owned: it survives the end of its source, copies of
// the error are independent, and only PoorlyConstrained carries one.
TEST(IodError, PoorlyConstrainedOwnsTheRejectedSeed) {
  std::optional<IodError> error;
  {
    IodOutcome seed = rejected_seed();
    error = IodError::poorly_constrained(4.0 / 3.0, 2.0, 1.5, 1.0, seed);
    seed.window->clear();
  }
  ASSERT_NE(error->rejected_outcome(), nullptr);
  EXPECT_EQ(*error->rejected_outcome(), rejected_seed());
  EXPECT_EQ(error->ratio(), 4.0 / 3.0);
  EXPECT_EQ(error->sigma_a_au(), 2.0);
  EXPECT_EQ(error->abs_a_au(), 1.5);
  EXPECT_EQ(error->threshold(), 1.0);

  const IodError copy = *error;
  EXPECT_EQ(copy, *error);
  EXPECT_NE(copy.rejected_outcome(), error->rejected_outcome());
  error.reset();
  ASSERT_NE(copy.rejected_outcome(), nullptr);
  EXPECT_EQ(copy.rejected_outcome()->candidate.x, 1.5);

  // Errors that differ only in their rejected seed are different errors.
  IodOutcome other = rejected_seed();
  other.iterations = 8;
  EXPECT_NE(IodError::poorly_constrained(2, 2, 1, 1, rejected_seed()),
            IodError::poorly_constrained(2, 2, 1, 1, other));

  for (const Case& c : cases()) {
    if (c.kind != IodError::Kind::PoorlyConstrained) {
      EXPECT_EQ(c.error.rejected_outcome(), nullptr) << c.label;
    }
  }
}

}}  // namespace
}  // namespace morvek
