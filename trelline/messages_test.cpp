// Texts of the neighbouring components' types: the observatory registry's
// error in both forms, the web-service query errors, the linear observable
// cache's refusals, the label of an observation, the diagnostic forms of
// the structured propagation warnings, and the Kepler-DT report written and
// read back.
#include "trelline/messages.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "trelline/orbits.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// The factory hands back a wrapped result and value() takes the Origin out of it, so a caller must
// pass a number the factory accepts; the warning table below passes 4 and expects the diagnostic
// form Asteroid(4).
Origin asteroid(std::int64_t n) { return Origin::asteroid(n).value(); }
// Takes the code as text, while the diagnostic form shows its bytes: "F51" is expected as
// Observatory([70, 53, 49]), the character codes of F, 5 and 1.
Origin observatory(const char* code) { return Origin::observatory(code).value(); }

// --- observatory registry --------------------------------------------------------------

TEST(ObservatoryRegistryError, TextsAndDiagnosticForms) {
  using K = ObservatoryRegistryError::Kind;
  // Each row pins one error in both forms, since the two differ in more than their prefix. A code
  // is quoted and escaped in both, so a tab comes out as a backslash and a t, and an inner quote
  // gains a backslash. The reason of InvalidField stands bare at the end of the message but is
  // quoted in the diagnostic form. Io has two rows because an error with a system code and one
  // made from a text print differently.
  const struct {
    ObservatoryRegistryError error;
    K kind;
    std::string text;
    std::string debug;
  } cases[] = {
      {ObservatoryRegistryError::io(IoError::from_errno(ENOENT)), K::Io,
       "MPC I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {ObservatoryRegistryError::io(IoError::other("truncated")), K::Io, "MPC I/O error: truncated",
       "Io(Custom { kind: Other, error: \"truncated\" })"},
      {ObservatoryRegistryError::json("expected value at line 1 column 1"), K::Json,
       "MPC JSON parse error: expected value at line 1 column 1", "Json(\"expected value at line 1 column 1\")"},
      {ObservatoryRegistryError::invalid_code("F5"), K::InvalidCode, "invalid MPC observatory code: \"F5\"",
       "InvalidCode(\"F5\")"},
      {ObservatoryRegistryError::invalid_code("F\t51"), K::InvalidCode, "invalid MPC observatory code: \"F\\t51\"",
       "InvalidCode(\"F\\t51\")"},
      {ObservatoryRegistryError::missing_field("F51", "Longitude"), K::MissingField,
       "MPC entry \"F51\" missing field \"Longitude\"", "MissingField { code: \"F51\", field: \"Longitude\" }"},
      {ObservatoryRegistryError::unknown_observatory("F51"), K::UnknownObservatory,
       "unknown MPC observatory code: \"F51\"", "UnknownObservatory(\"F51\")"},
      {ObservatoryRegistryError::unknown_observatory("a\"b"), K::UnknownObservatory,
       "unknown MPC observatory code: \"a\\\"b\"", "UnknownObservatory(\"a\\\"b\")"},
      {ObservatoryRegistryError::invalid_field("500", "cos", "is beyond 2 Earth radii in magnitude: -5.0"),
       K::InvalidField, "MPC entry \"500\" field \"cos\" is beyond 2 Earth radii in magnitude: -5.0",
       "InvalidField { code: \"500\", field: \"cos\", reason: \"is beyond 2 Earth radii in magnitude: -5.0\" }"},
  };
  for (const auto& c : cases) {
    // The diagnostic text differs from row to row, so a failure message that carries it identifies
    // the case.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // The wrapped I/O error must be present for Io and absent for the other kinds, so a caller may
    // use its presence as a test for that kind.
    EXPECT_EQ(c.error.io_error().has_value(), c.kind == K::Io);
  }
}

// --- web-service queries ---------------------------------------------------------------

TEST(JsonErrorText, PositionOnlyWhenKnown) {
  EXPECT_EQ(json_error_text("expected value", 0, 0), "expected value");
  EXPECT_EQ(json_error_text("expected value", 0, 17), "expected value");
  EXPECT_EQ(json_error_text("EOF while parsing a value", 3, 14), "EOF while parsing a value at line 3 column 14");
  EXPECT_EQ(json_error_text("trailing characters", 1, 0), "trailing characters at line 1 column 0");
}

// Checks text and numeric value together, so that neither reordering the enumerators nor rewording
// a message goes unnoticed. The Json rows pass through json_error_text first, as the factory
// expects the finished reader text and only puts its prefix in front.
TEST(QueryError, EveryKindWithItsText) {
  using K = QueryError::Kind;
  // The tag is written as a plain number rather than as an enumerator; comparing with the
  // enumerator would still pass after a renumbering.
  const struct {
    QueryError error;
    int tag;
    std::string text;
  } cases[] = {
      {QueryError::http("404 Not Found"), 0, "HTTP error: 404 Not Found"},
      {QueryError::json(json_error_text("EOF while parsing a value", 1, 5)), 1,
       "JSON error: EOF while parsing a value at line 1 column 5"},
      {QueryError::json(json_error_text("invalid type: null", 0, 0)), 1, "JSON error: invalid type: null"},
      {QueryError::missing_field("orbit", "elements"), 2, "orbit: missing field 'elements'"},
      {QueryError::api("object not found"), 3, "API error: object not found"},
      {QueryError::orbits(OrbitsError::mixed_representation(Representation::Cartesian, Representation::Keplerian)), 4,
       "Orbits error: mixed representations: expected Cartesian, got Keplerian"},
      {QueryError::orbits(OrbitsError::empty()), 4, "Orbits error: empty orbits collection"},
  };
  // Collects the distinct tags of the rows, so two rows for one kind, as Json and Orbits have,
  // count once.
  std::set<int> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    EXPECT_EQ(c.error.to_string(), c.text);
    tags.insert(c.tag);
  }
  EXPECT_EQ(tags.size(), 5u);
  // Five distinct tags, none below 0 because the enum is unsigned, with 4 as the largest, can only
  // be 0 to 4. Together the two checks prove that no value in that range lacks a row. A row for a
  // further kind has to change both expectations.
  EXPECT_EQ(*tags.rbegin(), static_cast<int>(K::Orbits));
}

TEST(MpcQueryError, EveryKindWithItsText) {
  using K = MpcQueryError::Kind;
  // The RateLimited rows separate a missing delay from a delay of zero: nullopt leaves the retry
  // clause out, while 0 still prints "retry after 0 s". The formatter therefore has to test
  // whether the optional holds a value, not whether that value is nonzero.
  const struct {
    MpcQueryError error;
    int tag;
    std::string text;
  } cases[] = {
      {MpcQueryError::http("connection reset"), 0, "HTTP error: connection reset"},
      {MpcQueryError::json(json_error_text("expected `,` or `}`", 2, 9)), 1,
       "JSON error: expected `,` or `}` at line 2 column 9"},
      {MpcQueryError::xml("unexpected end of document"), 2, "XML error: unexpected end of document"},
      {MpcQueryError::unexpected_response("empty body"), 3, "unexpected response: empty body"},
      {MpcQueryError::api("designation not recognised"), 4, "API error: designation not recognised"},
      {MpcQueryError::not_on_neocp("K24A00A"), 5, "K24A00A: not currently on the NEOCP"},
      {MpcQueryError::rate_limited(std::nullopt), 6, "HTTP 429: rate limited by MPC"},
      {MpcQueryError::rate_limited(30), 6, "HTTP 429: rate limited by MPC; retry after 30 s"},
      {MpcQueryError::rate_limited(0), 6, "HTTP 429: rate limited by MPC; retry after 0 s"},
  };
  std::set<int> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    EXPECT_EQ(c.error.to_string(), c.text);
    tags.insert(c.tag);
  }
  EXPECT_EQ(tags.size(), 7u);
  // Seven distinct unsigned tags with 6 as the largest leave no gap between 0 and 6, so each
  // declared kind has been printed at least once.
  EXPECT_EQ(*tags.rbegin(), static_cast<int>(K::RateLimited));
}

// --- linear observable cache -----------------------------------------------------------

TEST(LinearObservableCacheError, EveryKindWithItsText) {
  using LOC = LinearObservableCacheError;
  // The rows fix the number format of each message as well as its words. A bad radius prints in
  // short form, with NaN and inf spelled out; the two epochs carry twelve decimals; norm and
  // radius use six decimals and an exponent without padding, as in 1.250000e-2. Widths 5 and 18
  // lie just outside the accepted 6 to 17. Column 0 is a real column, so non_finite(0, 0, 0) must
  // name the Jacobian entry, whereas nullopt names the value.
  const struct {
    LOC error;
    int tag;
    std::string text;
  } cases[] = {
      {LOC::unusable_width(5, 17), 0,
       "emitted basis width 5 is unusable: it must be at least 6 (the state columns) and at most 17 (the engine "
       "column budget)"},
      {LOC::unusable_width(18, 17), 0,
       "emitted basis width 18 is unusable: it must be at least 6 (the state columns) and at most 17 (the engine "
       "column budget)"},
      {LOC::bad_radius(-1.5), 1,
       "validity radius -1.5 is not a trust-region size: it must be finite and non-negative"},
      {LOC::bad_radius(std::numeric_limits<double>::quiet_NaN()), 1,
       "validity radius NaN is not a trust-region size: it must be finite and non-negative"},
      {LOC::bad_radius(std::numeric_limits<double>::infinity()), 1,
       "validity radius inf is not a trust-region size: it must be finite and non-negative"},
      {LOC::row_geometry_mismatch(4, 3), 2,
       "4 rows against 3 geometries: the pairing is positional, so a row would be filed under another observation's "
       "epoch and station"},
      {LOC::active_columns(2, 9, 7), 3,
       "observation 2: row publishes 9 active columns but the reference state declares an emitted basis of width 7"},
      {LOC::jet_width(9, 7), 4,
       "the pairs were differentiated with Jet1<9> but the reference state declares an emitted basis of width 7"},
      {LOC::epoch_mismatch(1, 60000.25, 60000.75), 5,
       "observation 1: row evaluated at MJD TDB 60000.250000000000 but its geometry derives 60000.750000000000 — the "
       "row and the geometry come from different solves"},
      {LOC::non_finite(3, 0, std::nullopt), 6, "observation 3: component a has a non-finite value"},
      {LOC::non_finite(3, 1, std::nullopt), 6, "observation 3: component b has a non-finite value"},
      {LOC::non_finite(3, 1, 4), 6, "observation 3: component b has a non-finite Jacobian entry in emitted column 4"},
      {LOC::non_finite(0, 0, 0), 6, "observation 0: component a has a non-finite Jacobian entry in emitted column 0"},
      {LOC::step_length(6, 7), 7, "step has 6 components but the emitted basis has 7"},
      {LOC::non_finite_step(2), 8,
       "step component 2 is not finite; a radius check alone would admit it and serve non-finite observables"},
      {LOC::outside_radius(0, 0.0125, 0.01), 9,
       "observation 0: step of norm 1.250000e-2 is outside the validity radius 1.000000e-2; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      // A radius far below 1e-6 keeps its digits.
      {LOC::outside_radius(4, 1.0000000000000002e-8, 1e-8), 9,
       "observation 4: step of norm 1.000000e-8 is outside the validity radius 1.000000e-8; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      {LOC::index_past_end(5, 5), 10, "observation index 5 is past the end of a cache holding 5 observations"},
  };
  std::set<int> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.tag);
    EXPECT_EQ(c.error.to_string(), c.text);
    tags.insert(c.tag);
  }
  // Several kinds have more than one row, so the set is compared with the number of kinds and not
  // with the number of rows. Eleven distinct tags ending at 10 cover 0 to 10 without a gap.
  EXPECT_EQ(tags.size(), 11u);
  EXPECT_EQ(*tags.rbegin(), static_cast<int>(LOC::Kind::IndexPastEnd));
}

// --- observation label -----------------------------------------------------------------

TEST(ObservationLocator, OpticalAndRadar) {
  // The extra parentheses keep the commas of the braced initialiser from being read by the
  // preprocessor as separate macro arguments.
  EXPECT_EQ((ObservationLocator{false, 3, "F51", 60000.123456789}).to_string(),
            "optical observation 3 (station F51) at MJD TDB 60000.123456789");
  // The epoch has nine decimals whatever its value, so 60000.5 is padded with zeros.
  EXPECT_EQ((ObservationLocator{true, 0, "253", 60000.5}).to_string(),
            "radar observation 0 (station 253) at MJD TDB 60000.500000000");
  // The epoch is rounded, not cut off: 59999.9999999996 is 4e-10 below 60000, less than half a
  // unit of the ninth decimal, so the carry runs through every digit up to the whole days.
  EXPECT_EQ((ObservationLocator{false, 12, "500", 59999.9999999996}).to_string(),
            "optical observation 12 (station 500) at MJD TDB 60000.000000000");
}

// --- structured warnings ---------------------------------------------------------------

TEST(StructuredWarning, DiagnosticForms) {
  using W = StructuredWarning;
  // The initialisers are positional, so reordering the members of a warning struct silently
  // changes what a row means when neighbouring types agree. The expected texts also fix the form
  // of doubles: a whole number keeps ".0", 2.5e6 is written out as 2500000.0, while 2.5e16 and
  // 0.00001 switch to an exponent, the latter as 1e-5. Strings are quoted and their inner quotes
  // escaped, and an empty orbit_id prints as a pair of quotes.
  const struct {
    W warning;
    std::string debug;
  } cases[] = {
      {W{W::BPCFallbackToIAU{399, 3000, 60000.0, 60010.5, 12}},
       "BPCFallbackToIAU { body: 399, frame: 3000, first_epoch_mjd_tdb: 60000.0, last_epoch_mjd_tdb: 60010.5, "
       "sample_count: 12 }"},
      {W{W::EnrichmentBPCOutOfRange{"A1", Origin::earth(), 60000.5}},
       "EnrichmentBPCOutOfRange { orbit_id: \"A1\", body: Earth, event_epoch_mjd_tdb: 60000.5 }"},
      {W{W::EnrichmentBPCOutOfRange{"say \"hi\"", Origin::moon(), 1e-5}},
       "EnrichmentBPCOutOfRange { orbit_id: \"say \\\"hi\\\"\", body: Moon, event_epoch_mjd_tdb: 1e-5 }"},
      {W{W::EnrichmentBodyNotInCatalog{Origin(Origin::Tag::MarsBarycenter), 3}},
       "EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 3 }"},
      {W{W::EnrichmentBodyNotInCatalog{observatory("F51"), 1}},
       "EnrichmentBodyNotInCatalog { body: Observatory([70, 53, 49]), n_events: 1 }"},
      {W{W::EnrichmentDistanceThresholdSkip{Origin::moon(), 2, 10.0}},
       "EnrichmentDistanceThresholdSkip { body: Moon, n_events: 2, threshold_radii: 10.0 }"},
      {W{W::EnrichmentPossibleImpactUnmatched{"A1", asteroid(4), 61234.0}},
       "EnrichmentPossibleImpactUnmatched { orbit_id: \"A1\", body: Asteroid(4), epoch_mjd_tdb: 61234.0 }"},
      {W{W::ResolvedKindLengthMismatch{"A1", 4, 3}},
       "ResolvedKindLengthMismatch { orbit_id: \"A1\", expected_chain_len: 4, got_kinds_len: 3 }"},
      {W{W::BackwardTriggerNotApplied{"A1", StopEventKind::CloseApproachStart, 60000.5, 60001.0}},
       "BackwardTriggerNotApplied { orbit_id: \"A1\", event: CloseApproachStart, epoch_mjd_tdb: 60000.5, "
       "applied_trigger_epoch_mjd_tdb: 60001.0 }"},
      {W{W::BackwardTriggerNotApplied{"A1", StopEventKind::Impact, 2.5e16, 0.00001}},
       "BackwardTriggerNotApplied { orbit_id: \"A1\", event: Impact, epoch_mjd_tdb: 2.5e16, "
       "applied_trigger_epoch_mjd_tdb: 1e-5 }"},
      {W{W::SigmaPointCloudIncomplete{"A1", 60000.0, 12, 13}},
       "SigmaPointCloudIncomplete { orbit_id: \"A1\", epoch_mjd_tdb: 60000.0, nodes_delivered: 12, nodes_expected: "
       "13 }"},
      {W{W::AutoSecondOrderUnavailableForSolvedShape{"A1", true, false, 2}},
       "AutoSecondOrderUnavailableForSolvedShape { orbit_id: \"A1\", has_amrat: true, has_dt: false, "
       "n_thrust_corr: 2 }"},
      {W{W::AutoSecondOrderUnavailableForSolvedShape{"", false, true, 0}},
       "AutoSecondOrderUnavailableForSolvedShape { orbit_id: \"\", has_amrat: false, has_dt: true, n_thrust_corr: 0 "
       "}"},
      {W{W::MonteCarloSampleRunsFailed{"A1", 10, 1000, "step \"too\" small"}},
       "MonteCarloSampleRunsFailed { orbit_id: \"A1\", n_failed: 10, n_samples: 1000, first_error: \"step "
       "\\\"too\\\" small\" }"},
      {W{W::StepsAcceptedAtFloor{"A1", 12, 2.5e6}},
       "StepsAcceptedAtFloor { orbit_id: \"A1\", n_steps: 12, worst_error_ratio: 2500000.0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.warning.debug_string(), c.debug);
  }
}

// These names also appear unquoted in the event field of BackwardTriggerNotApplied, so changing
// one alters that warning's text too.
TEST(StopEventKind, Names) {
  const struct {
    StopEventKind kind;
    const char* name;
  } cases[] = {
      {StopEventKind::Impact, "Impact"},
      {StopEventKind::AtmosphericEntry, "AtmosphericEntry"},
      {StopEventKind::Periapsis, "Periapsis"},
      {StopEventKind::CloseApproachStart, "CloseApproachStart"},
      {StopEventKind::CloseApproachEnd, "CloseApproachEnd"},
  };
  // The left side is a string_view, so the comparison is by characters and not by pointer.
  for (const auto& c : cases) EXPECT_EQ(stop_event_kind_name(c.kind), c.name);
}

// --- Kepler-DT report ----------------------------------------------------------------

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so a plain EXPECT_EQ on a parsed number could not confirm it; reports
// are compared through same_double instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the expected text from numbers already written as strings, so the caller states the exact
// form and nothing here formats a double. The arguments follow the order of the head, dt then
// iterations then residual, while format_kepler_dt_warning takes the residual before the
// iterations.
std::string dt_report_text(const std::string& dt, const std::string& iterations, const std::string& residual) {
  // Each string goes in twice, which requires head and prose to show a number in the same form.
  // The prose has "=" and ";" of its own, so a reader has to stop at the first "]".
  return "kepler-dt-backprop-nonconvergence[dt_days=" + dt + ";iterations=" + iterations + ";residual=" + residual +
         "]: Kepler back-propagation to t-DT failed while DT is a solved-for parameter (dt = " + dt + " d; " +
         iterations + " iterations, residual " + residual + ") — cannot silently fall back to unshifted g(r) mid-fit";
}

// The same double, bit for bit; any NaN matches any NaN, since the text of a
// NaN keeps neither its sign nor its payload.
bool same_double(double a, double b) {
  // NaN is settled first because its bits may differ between two values that count as equal here;
  // one NaN against a number is a mismatch.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bits tells 0.0 from -0.0, which == would treat as equal, so a lost minus sign is
  // noticed.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_report(const std::optional<KeplerDtReport>& got, const std::optional<KeplerDtReport>& want) {
  // The assertion has to come before the reads through got below: when only one side holds a
  // report, it leaves this function, though not the calling test, which goes on with its next
  // case.
  ASSERT_EQ(got.has_value(), want.has_value());
  // Both sides are known to agree on presence by now, so an absent expectation means both are
  // empty and there is nothing further to compare.
  if (!want) return;
  // The streamed numbers have the default six significant digits, so a failure in the last bits
  // may show two values that look alike.
  EXPECT_TRUE(same_double(got->dt_days, want->dt_days)) << got->dt_days << " vs " << want->dt_days;
  EXPECT_TRUE(same_double(got->residual, want->residual)) << got->residual << " vs " << want->residual;
  EXPECT_EQ(got->iterations, want->iterations);
}

TEST(KeplerDtReport, NumberFormsInHeadAndProse) {
  // Doubles are written here without an exponent and without a trailing ".0", unlike in the
  // structured warnings: -1e-7 gives -0.0000001, 1e22 gives a one and 22 zeros, and negative zero
  // keeps its sign as -0. The count 4294967295 is the largest a 32-bit field can hold.
  const struct {
    double dt_days;
    double residual;
    std::uint32_t iterations;
    std::string text;
  } cases[] = {
      {0.25, 0.001, 50, dt_report_text("0.25", "50", "0.001")},
      {-0.0, -kInf, 0, dt_report_text("-0", "0", "-inf")},
      {kNaN, kInf, 4294967295u, dt_report_text("NaN", "4294967295", "inf")},
      {-1e-7, 1e22, 7, dt_report_text("-0.0000001", "7", "10000000000000000000000")},
  };
  for (const auto& c : cases) EXPECT_EQ(format_kepler_dt_warning(c.dt_days, c.residual, c.iterations), c.text);
}

TEST(KeplerDtReport, EveryWrittenReportReadsBackBitForBit) {
  // For a floating-point type min() is the smallest positive normal number, not the most negative
  // one, which is -kMax. Hence kMin - kDenorm is the largest subnormal, right below the boundary.
  constexpr double kMin = std::numeric_limits<double>::min();
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kDenorm = std::numeric_limits<double>::denorm_min();
  // Signed zeros, the subnormal and normal extremes, the non-finite values and
  // a few ordinary ones, then random draws.
  std::vector<double> values = {
      0.0,  -0.0,  kDenorm, -kDenorm, 3 * kDenorm, kMin - kDenorm, -(kMin - kDenorm), kMin, -kMin, kMax, -kMax,
      kInf, -kInf, kNaN,    -kNaN,    1.0,         std::nextafter(1.0, 2.0), 0.1, 0.25, 1e-7, 1e300};
  // A fixed seed repeats the same draws on each run with the same standard library, so a failing
  // value can be reproduced.
  std::mt19937_64 rng(20261214);
  // The range starts at 1 because a zero mantissa would turn the subnormal draw into a zero and
  // the NaN draw into an infinity; it ends at the largest value that fits the 52 mantissa bits.
  std::uniform_int_distribution<std::uint64_t> mantissa(1, (std::uint64_t{1} << 52) - 1);
  for (int i = 0; i < 2000; ++i) {
    // Every bit pattern is some double; random patterns rarely land on the
    // subnormals, the infinities or the NaNs, so those get their own draws.
    values.push_back(std::bit_cast<double>(rng()));
    // One random bit is moved to bit 63, the sign, and is shared by the two values built below.
    const std::uint64_t sign = (rng() & 1) << 63;
    // The exponent bits stay zero, which together with a nonzero mantissa makes a subnormal.
    values.push_back(std::bit_cast<double>(sign | mantissa(rng)));
    // An exponent of all ones marks the non-finite values. A second random bit then picks a
    // nonzero mantissa, giving a NaN, or zero, giving an infinity.
    values.push_back(std::bit_cast<double>(sign | (std::uint64_t{0x7ff} << 52) | (rng() & 1 ? mantissa(rng) : 0)));
  }
  std::uniform_int_distribution<std::uint32_t> count;
  std::vector<std::uint32_t> counts = {0, 1, 4294967295u};
  // Filling up to values.size() keeps counts[k] in range for each k of the loop below; the three
  // fixed counts go with the first three values.
  for (std::size_t k = counts.size(); k < values.size(); ++k) counts.push_back(count(rng));

  for (std::size_t k = 0; k < values.size(); ++k) {
    // Each value is paired with another as residual, so that every form is
    // read in both places and next to other forms.
    const double dt_days = values[k];
    // Stepping by 7 reaches each value exactly once as a residual, provided the list length is not
    // a multiple of 7. The 21 fixed values and 3 times 2000 draws make 6021, which leaves a
    // remainder of 1; six more fixed values would make 6027, a multiple of 7, and most values
    // would never be a residual.
    const double residual = values[(k * 7 + 3) % values.size()];
    const std::string text = format_kepler_dt_warning(dt_days, residual, counts[k]);
    SCOPED_TRACE(text);
    // The expected report is built from the inputs and not from the text, so a digit lost by
    // either the formatter or the parser shows up.
    expect_report(parse_kepler_dt_warning(text), KeplerDtReport{dt_days, residual, counts[k]});
  }
}

TEST(KeplerDtReport, ReadsOnlyWellFormedHeads) {
  const std::string tag = "kepler-dt-backprop-nonconvergence";
  const std::optional<KeplerDtReport> none;
  // Expected reports list dt_days, residual, iterations, while most heads put iterations second,
  // so a head with 1, 2, 3 reads as {1.0, 3.0, 2}. A number too large for a double is not refused:
  // 1e400 becomes infinity, whereas a count one above the 32-bit maximum loses its key and with it
  // the whole report. A bad value followed by a good one for the same key is accepted, the reverse
  // is not.
  const struct {
    std::string text;
    std::optional<KeplerDtReport> report;
  } cases[] = {
      {format_kepler_dt_warning(0.25, 0.001, 50), KeplerDtReport{0.25, 0.001, 50}},
      {tag + "[dt_days=1;iterations=2;residual=3]", KeplerDtReport{1.0, 3.0, 2}},
      // Nothing after the first "]" is read.
      {tag + "[dt_days=1;iterations=2;residual=3]x;y=z]", KeplerDtReport{1.0, 3.0, 2}},
      {tag + "[dt_days=1;iterations=2];residual=3]", none},
      // Any order, signs and exponents.
      {tag + "[residual=1e-3;dt_days=+2;iterations=+7]", KeplerDtReport{2.0, 0.001, 7}},
      {tag + "[dt_days=-2.5E+3;iterations=007;residual=.5]", KeplerDtReport{-2500.0, 0.5, 7}},
      {tag + "[dt_days=1e400;iterations=0;residual=-1e-310]", KeplerDtReport{kInf, -1e-310, 0}},
      // The words of the non-finite values, in any letter case.
      {tag + "[dt_days=NaN;iterations=1;residual=inf]", KeplerDtReport{kNaN, kInf, 1}},
      {tag + "[dt_days=-nAn;iterations=1;residual=-INFINITY]", KeplerDtReport{kNaN, -kInf, 1}},
      {tag + "[dt_days=+Infinity;iterations=1;residual=+nan]", KeplerDtReport{kInf, kNaN, 1}},
      {tag + "[dt_days=nan(1);iterations=1;residual=1]", none},
      {tag + "[dt_days=infinit;iterations=1;residual=1]", none},
      // The tag and its bracket.
      {tag, none},
      {tag + "[", none},
      {tag + " [dt_days=1;iterations=2;residual=3]", none},
      {tag + "[dt_days=1;iterations=2;residual=3", none},
      {"Kepler-dt-backprop-nonconvergence[dt_days=1;iterations=2;residual=3]", none},
      {"Force model error: " + tag + "[dt_days=1;iterations=2;residual=3]", none},
      {"", none},
      // Pieces.
      {tag + "[]", none},
      {tag + "[dt_days=1;iterations=2]", none},
      {tag + "[dt_days=1;iterations=2;residual=3;]", none},
      {tag + "[dt_days=1;;iterations=2;residual=3]", none},
      {tag + "[dt_days=1;iterations=2;residual]", none},
      {tag + "[dt_days=1;iterations=2;residual=3;note=x]", none},
      {tag + "[ dt_days=1;iterations=2;residual=3]", none},
      {tag + "[dt_days =1;iterations=2;residual=3]", none},
      {tag + "[DT_DAYS=1;iterations=2;residual=3]", none},
      // Values: the rest of the piece after its first "=", without spaces.
      {tag + "[dt_days==1;iterations=2;residual=3]", none},
      {tag + "[dt_days=1=2;iterations=2;residual=3]", none},
      {tag + "[dt_days= 1;iterations=2;residual=3]", none},
      {tag + "[dt_days=;iterations=2;residual=3]", none},
      {tag + "[dt_days=0x10;iterations=2;residual=3]", none},
      // Iterations: an unsigned 32-bit count.
      {tag + "[dt_days=1;iterations=4294967295;residual=3]", KeplerDtReport{1.0, 3.0, 4294967295u}},
      {tag + "[dt_days=1;iterations=4294967296;residual=3]", none},
      {tag + "[dt_days=1;iterations=-2;residual=3]", none},
      {tag + "[dt_days=1;iterations=-0;residual=3]", none},
      {tag + "[dt_days=1;iterations=+;residual=3]", none},
      {tag + "[dt_days=1;iterations=++2;residual=3]", none},
      {tag + "[dt_days=1;iterations=;residual=3]", none},
      {tag + "[dt_days=1;iterations=2.0;residual=3]", none},
      {tag + "[dt_days=1;iterations=1e3;residual=3]", none},
      // The last occurrence of a key decides.
      {tag + "[dt_days=x;iterations=2;residual=3;dt_days=1]", KeplerDtReport{1.0, 3.0, 2}},
      {tag + "[dt_days=1;iterations=2;residual=3;dt_days=x]", none},
      {tag + "[iterations=4294967296;dt_days=1;iterations=5;residual=3]", KeplerDtReport{1.0, 3.0, 5}},
      {tag + "[residual=1;dt_days=1;iterations=2;residual=8]", KeplerDtReport{1.0, 8.0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Refusals and accepted heads take the same path: an empty expectation passes only if the
    // parser returned nothing.
    expect_report(parse_kepler_dt_warning(c.text), c.report);
  }
}

}}  // namespace
}  // namespace trelline
