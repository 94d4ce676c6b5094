/*
 * Pins the exact message of each error kind and checks that wrapped errors can still be reached
 * through the accessors. The first test runs a table of built errors against literal texts,
 * through both to_string() and display(). The second follows nested sources by kind and text. Any
 * change of wording in the message code, even punctuation, has to be matched in the table.
 */
#include "morvek/determine/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

TEST(DetermineErrorMessage, EveryVariant) {
  // The observer row builds its expected text from this object's own to_string(), so it checks the
  // wrapping words and not the wording of the inner error.
  const trelline::ObserverError no_bpc = trelline::ObserverError::no_bpc();
  // Shared by the plain row and the advice row. 1234.5678 is expected as 1.235e3, rounded up at
  // the third decimal, and 150.0 as 1.500e2, with no plus sign or zero padding in the exponent.
  const OdError seed = OdError::pathological_iod(1234.5678, 150.0, OdError::kEccentricityReason);
  struct Case {
    const char* name;
    DetermineError error;
    std::string message;
  };
  // Rows may chain with_advice() because the factory result is a temporary: the call returns an
  // rvalue reference to it, and the row's error is move-constructed from that before the temporary
  // ends. In the poorly constrained row the numbers agree with each other: 3.25 / 1.3 = 2.50.
  const Case cases[] = {
      {"time conversion", DetermineError::observation_conversion("2024-13-01", "month out of range"),
       "observation conversion failed: time conversion failed for '2024-13-01': month out of range"},
      {"observer", DetermineError::observer_construction(7, "F51", no_bpc),
       "observer construction failed for obs 7 (code F51): " + no_bpc.to_string()},
      {"coordinate system", DetermineError::unsupported_coordinate_system("WGS84", 3),
       "unsupported coordinate system 'WGS84' for roving observer at obs 3"},
      {"earth orientation", DetermineError::earth_orientation_coverage("earth_latest_high_prec.bpc", "MJD 40000"),
       "Earth-orientation (BPC) coverage is incomplete for this determination — loaded: earth_latest_high_prec.bpc; "
       "required: MJD 40000. This is an engine-configuration failure: the engine must not run without the "
       "historical + high-precision + long-term-predict Earth-orientation kernels present. Refusing to silently "
       "deselect the affected observations."},
      {"initial orbit", DetermineError::iod(IodError::no_positive_root()), "IOD failed: no positive real root for r₂"},
      {"poorly constrained seed", DetermineError::iod(IodError::poorly_constrained(2.5, 3.25, 1.3, 1.0, IodOutcome{})),
       "IOD failed: poorly constrained orbit: σ_a/|a| = 2.50 (σ_a = 3.25 AU, |a| = 1.30 AU) exceeds threshold 1.0"},
      // The pathological seed shows a and e with three exponent decimals and
      // ends with the reason.
      {"differential correction", DetermineError::differential_correction(seed),
       "differential correction failed: IOD produced a pathological orbit (a = 1.235e3 AU, e = 1.500e2): "
       "eccentricity > 100 — IOD converged to an unphysical orbit"},
      // Advice follows the error's own text.
      {"with advice", DetermineError::differential_correction(seed).with_advice("set x to 3"),
       "differential correction failed: IOD produced a pathological orbit (a = 1.235e3 AU, e = 1.500e2): "
       "eccentricity > 100 — IOD converged to an unphysical orbit; set x to 3"},
      {"empty advice adds nothing", DetermineError::duplicate_obs_ids({"obs1"}).with_advice(""),
       "duplicate obs_ids: obs1"},
      {"one duplicate", DetermineError::duplicate_obs_ids({"obs1"}), "duplicate obs_ids: obs1"},
      {"several duplicates in stored order", DetermineError::duplicate_obs_ids({"z9", "a1", "m5"}),
       "duplicate obs_ids: z9, a1, m5"},
      {"one radar record keeps the plural form", DetermineError::radar_only(1),
       "radar-only orbit determination is under-determined: 1 radar observation(s) but no optical astrometry. Radar "
       "constrains range and range-rate, not the plane-of-sky angles; provide optical observations (radar-only IOD "
       "is not yet supported)."},
      {"non-gravitational recovery",
       DetermineError::non_grav_not_recovered("N=9 seed", OdError::singular_normal_matrix()),
       "explicit state_and_non_grav fit could not recover non-gravitational parameters: N=9 seed failed (normal "
       "matrix is singular). Refusing to silently return a gravity-only state-only fit. Use SolveForParams::Auto to "
       "allow declining escalation, or supply a longer/denser arc."},
  };
  for (const Case& c : cases) {
    // Names the row in a failure report; the EXPECT checks below let the remaining rows run after
    // a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(display(c.error), c.message);
  }
}

// Checks the stored objects and not just their text: two levels of wrapping, outer error to
// truncation error to "gap", must survive the moves into the factory.
TEST(DetermineErrorMessage, KeepsWhatItWraps) {
  const DetermineError e = DetermineError::non_grav_not_recovered(
      "seed", OdError::arc_truncation_disabled(1, OdError::ephemeris_generation("gap")));
  EXPECT_EQ(e.kind(), DetermineError::Kind::NonGravNotRecovered);
  // The ASSERT forms stop the test here, since the lines after them dereference the optional and
  // then the source pointer.
  ASSERT_TRUE(e.od_error().has_value());
  ASSERT_NE(e.od_error()->source(), nullptr);
  EXPECT_EQ(e.od_error()->source()->text(), "gap");
  const DetermineError iod = DetermineError::iod(IodError::too_few_observations(2));
  // Guards the dereference on the next line, as the accessor gives null when no initial-orbit
  // error is stored.
  ASSERT_NE(iod.iod_error(), nullptr);
  EXPECT_EQ(iod.iod_error()->kind(), IodError::Kind::TooFewObservations);
  EXPECT_EQ(iod.to_string(), "IOD failed: need at least 3 observations, got 2");
  // A kind that never fills the boxed slot must yield null, not a dereference of an empty
  // optional.
  EXPECT_EQ(DetermineError::radar_only(1).iod_error(), nullptr);
}

}}  // namespace
}  // namespace morvek
