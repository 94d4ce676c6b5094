// The result's column store and its assembly: rows appended and moved in
// blocks, sensitivity records gathered per (orbit, observatory) in bytewise
// order, unattributable rows turned into warnings, the degree conversion of
// every angular value and derivative, and the exact warning texts.
#include "trelline/ephemeris_result.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// The same literal as the conversion factor in the implementation, which lets the tests compare
// products exactly instead of within a tolerance.
constexpr double k = 57.29577951308232;

// The parameter type accepts only literals of three characters plus the terminator, so a code of
// another length does not compile. The terminator is not copied into the observer's code.
Observer observer(const char (&code)[4]) {
  Observer o;
  o.coordinates.t = Epoch::from_mjd_tdb(60000.0);
  o.coordinates.x = 1.0;
  o.coordinates.frame = Frame::ICRF;
  o.coordinates.origin = Origin::ssb();
  o.code = {code[0], code[1], code[2]};
  return o;
}

// A position whose angles and rates are all non-zero by default, so scaling a value, or failing
// to, changes what the tests see. Only the epoch and the right ascension vary between calls.
SphericalCoordinates sky(Epoch t, double ra = 1.0) {
  SphericalCoordinates s;
  s.t = t;
  s.rho = 2.5;
  s.lon = ra;
  s.lat = -0.3;
  s.rho_dot = 0.01;
  s.lon_dot = 0.002;
  s.lat_dot = -0.001;
  s.frame = Frame::ICRF;
  return s;
}

// A matrix with the same value everywhere, which makes it easy to tell which row an entry came
// from or which factor it was multiplied by.
Matrix6 filled(double v) {
  Matrix6 m{};
  for (auto& row : m) row.fill(v);
  return m;
}

// The elements are the same for every orbit; the frame is the part that matters, because assembly
// copies it into the record's basis.
Coordinates cartesian(Frame f) {
  Coordinates c;
  c.representation = Representation::Cartesian;
  c.t = Epoch::from_mjd_tdb(60000.0);
  c.origin = Origin::sun();
  c.elements = {1.0, 0.2, 0.1, 0.0, 0.017, 0.001};
  c.frame = f;
  return c;
}

// The two lists run in parallel: ids[i] gets an orbit in frames[i]. Repeated identifiers are
// passed on as they are, which the assembly test relies on.
Orbits batch(std::vector<std::string> ids, std::vector<Frame> frames) {
  std::vector<Coordinates> coords;
  for (Frame f : frames) coords.push_back(cartesian(f));
  return Orbits::from_coordinates(std::move(ids), std::move(coords)).value();
}

// Turns a list of warnings into their texts, so that kind, content and order can be checked in one
// comparison.
std::vector<std::string> texts(const std::vector<EphemerisWarning>& w) {
  std::vector<std::string> out;
  for (const auto& x : w) out.push_back(x.to_string());
  return out;
}

// Goes through every alternative of the warning, with SensitivityRowSkipped appearing three times
// for its optional code: present, absent and in need of escaping.
TEST(EphemerisWarnings, ExactTexts) {
  StructuredWarning propagation;
  propagation.value = StructuredWarning::EnrichmentBodyNotInCatalog{Origin(Origin::Tag::MarsBarycenter), 1};
  struct Case {
    EphemerisWarning warning;
    std::string text;
  };
  // The off-surface case also pins the rounding to one decimal: 10000.04 is printed as 10000.0,
  // the lower limit 6331.752... as 6331.8 and the upper limit 6478.137 as 6478.1.
  const std::vector<Case> cases = {
      {{EphemerisWarning::Propagation{propagation}},
       "propagation warning: EnrichmentBodyNotInCatalog { body: MarsBarycenter, n_events: 1 }"},
      {{EphemerisWarning::SensitivityRowSkipped{"2024 AB", "F51", kOrbitIdNotInInput}},
       "sensitivity-chain row skipped (orbit_id = 2024 AB, obs_code = Some(\"F51\")): orbit_id not present in input "
       "Orbits (no basis lookup)"},
      {{EphemerisWarning::SensitivityRowSkipped{"2024 AB", std::nullopt, kRowHasNoObserver}},
       "sensitivity-chain row skipped (orbit_id = 2024 AB, obs_code = None): row has no observer"},
      // The code is quoted with escapes, as any identifier in a message.
      {{EphemerisWarning::SensitivityRowSkipped{"x", "a\"b", kRowHasNoObserver}},
       "sensitivity-chain row skipped (orbit_id = x, obs_code = Some(\"a\\\"b\")): row has no observer"},
      {{EphemerisWarning::CachePlaceholder{"G96", "no finite position"}},
       "cache update: placeholder row (unusable astrometry) pushed for obs_code = G96: no finite position"},
      {{EphemerisWarning::CacheMarginal{9}},
       "cache update: the sky covariances are marginal over the cache's own 9-wide state-parameter joint; the "
       "`input_cov` argument did not enter them (a 6x6 cannot express the state-parameter cross block or the "
       "parameter block)"},
      {{EphemerisWarning::ObserverOffSurface{"F51", 10000.04, kEarthShellMinKm, kEarthShellMaxKm}},
       "obs code F51 sits 10000.0 km from Earth's center — neither the geocenter nor the 6331.8–6478.1 km shell a "
       "site on Earth occupies — and is not a registered spacecraft, so zenith angle, azimuth and hour angle were "
       "left unset for its rows (RA/Dec and the rest are unaffected). If this is a space-based observatory, "
       "register its code in SPACECRAFT_OBSERVERS; if it should be a ground site, check the observer state — a "
       "position supplied in metres rather than kilometres lands about here"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.warning.to_string(), c.text);

  // The same warning given twice must arrive twice, as wrapping does not remove repeats, and its
  // text must match that of the directly built one.
  std::vector<EphemerisWarning> list;
  append_propagation_warnings(list, {propagation, propagation});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].to_string(), cases[0].text);
}

// The check for repeats works within one list and one kind of warning; the three parts below cover
// repeats in a list, another kind with the same code, and two lists joined afterwards.
TEST(EphemerisWarnings, OffSurfaceOncePerCodePerList) {
  std::vector<EphemerisWarning> first;
  warn_observer_off_surface(first, "F51", 10000.0);
  warn_observer_off_surface(first, "F51", 12000.0);
  warn_observer_off_surface(first, "G96", 1.5e5);
  // Comes after G96, so the search has to look past the most recent entry to find F51 again.
  warn_observer_off_surface(first, "F51", 9000.0);
  ASSERT_EQ(first.size(), 2u);
  const auto& f51 = std::get<EphemerisWarning::ObserverOffSurface>(first[0].value);
  EXPECT_EQ(f51.obs_code, "F51");
  EXPECT_EQ(f51.distance_km, 10000.0);  // the first distance is kept
  EXPECT_EQ(f51.shell_min_km, kEarthShellMinKm);
  EXPECT_EQ(f51.shell_max_km, kEarthShellMaxKm);
  EXPECT_EQ(std::get<EphemerisWarning::ObserverOffSurface>(first[1].value).obs_code, "G96");
  // Another kind of warning naming the code does not count.
  std::vector<EphemerisWarning> other = {{EphemerisWarning::CachePlaceholder{"F51", "r"}}};
  warn_observer_off_surface(other, "F51", 10000.0);
  EXPECT_EQ(other.size(), 2u);

  // Two orbits' lists, each with its own warning, keep both when joined.
  EphemerisColumns a, b;
  warn_observer_off_surface(a.warnings, "F51", 10000.0);
  warn_observer_off_surface(b.warnings, "F51", 10000.0);
  // Joining does not go through warn_observer_off_surface, so nothing compares the two lists.
  a.append(std::move(b));
  EXPECT_EQ(a.warnings.size(), 2u);
}

// First checks a single pushed row column by column, then appends a store of two rows and checks
// that values and gaps from both sides land at the right row indices.
TEST(EphemerisColumns, PushRowLeavesTheRestAbsentAndAppendMovesEveryColumn) {
  EphemerisColumns a;
  // Gives a covariance and the plain Jacobian but none of the other three derivatives, so one row
  // shows both present and absent slots.
  a.push_row("a", sky(Epoch::from_mjd_tdb(60000.0)), filled(2.0), observer("F51"), 0.01,
             RowSensitivity{filled(3.0), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_EQ(a.size(), 1u);
  const EphemerisRows& r = a.rows;
  EXPECT_EQ(r.orbit_id[0], "a");
  EXPECT_FALSE(r.object_id[0].has_value());
  EXPECT_EQ(r.observables[0], sky(Epoch::from_mjd_tdb(60000.0)));
  EXPECT_EQ(r.covariance[0], filled(2.0));
  ASSERT_TRUE(r.observer[0].has_value());
  EXPECT_EQ(r.observer[0]->code, (std::array<char, 3>{'F', '5', '1'}));
  EXPECT_EQ(r.light_time[0], 0.01);
  // The length is asserted before the element is read: a column that push_row forgot would be
  // empty, and reading its first element would be undefined.
  for (const auto* column : {&r.phase_angle, &r.elongation, &r.heliocentric_distance, &r.observer_distance, &r.mag,
                             &r.mag_sigma, &r.zenith_angle, &r.azimuth, &r.hour_angle, &r.lunar_elongation,
                             &r.position_angle, &r.sky_rate}) {
    ASSERT_EQ(column->size(), 1u);
    EXPECT_FALSE((*column)[0].has_value());
  }
  EXPECT_FALSE(r.aberrated_state[0].has_value());
  EXPECT_FALSE(r.aberrated_covariance[0].has_value());
  EXPECT_TRUE(a.sensitivity.jacobians.has(0));
  EXPECT_FALSE(a.sensitivity.jacobians_wide.has(0));
  EXPECT_FALSE(a.sensitivity.hessians.has(0));
  EXPECT_FALSE(a.sensitivity.hessians_wide.has(0));
  // Fills a value in place after the push, the way a generator does with the columns that start
  // out absent.
  a.rows.mag.back() = 17.5;

  EphemerisColumns b;
  Stt h{};
  // In the layout (observable * 6 + i) * 6 + j, index 7 is observable 0 with i = 1 and j = 1.
  h[7] = 4.0;
  b.push_row("b", sky(Epoch::from_mjd_tdb(60001.0)), std::nullopt, observer("500"), 0.02,
             RowSensitivity{std::nullopt, std::nullopt, h, std::nullopt});
  // Leaves out the sensitivity argument, whose default is a set of four empty optionals. The row
  // must still add an absent entry to each slot array.
  b.push_row("b", sky(Epoch::from_mjd_tdb(60002.0)), std::nullopt, observer("500"), 0.03);
  // Row 1 of `b` becomes row 2 after the append, because `a` already holds one row.
  b.rows.phase_angle[1] = 0.4;
  b.warnings.push_back({EphemerisWarning::CacheMarginal{8}});
  a.append(std::move(b));

  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.rows.orbit_id, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(a.rows.light_time, (std::vector<std::optional<double>>{0.01, 0.02, 0.03}));
  EXPECT_EQ(a.rows.mag, (std::vector<std::optional<double>>{17.5, std::nullopt, std::nullopt}));
  // Both sides contribute gaps here: one from the row of `a` and one from the first row of `b`.
  EXPECT_EQ(a.rows.phase_angle, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 0.4}));
  EXPECT_EQ(a.rows.covariance[0], filled(2.0));
  EXPECT_FALSE(a.rows.covariance[2].has_value());
  EXPECT_EQ(a.rows.aberrated_covariance.size(), 3u);
  // A slot array that had no entries takes the appended ones in their rows.
  ASSERT_EQ(a.sensitivity.size(), 3u);
  ASSERT_EQ(a.sensitivity.hessians.size(), 3u);
  EXPECT_FALSE(a.sensitivity.hessians.has(0));
  // The Hessian sat in slot 0 of `b`. The absent entry that `a` recorded for its own row is what
  // shifts it to slot 1; without that entry it would be attributed to the wrong row.
  ASSERT_TRUE(a.sensitivity.hessians.has(1));
  EXPECT_EQ(a.sensitivity.hessians.get(1)->at(7), 4.0);
  EXPECT_FALSE(a.sensitivity.hessians.has(2));
  // The mirror case: present in `a`, absent in the rows that came from `b`.
  EXPECT_TRUE(a.sensitivity.jacobians.has(0));
  EXPECT_FALSE(a.sensitivity.jacobians.has(1));
  EXPECT_EQ(a.sensitivity.hessians_wide.size(), 3u);
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EphemerisWarning::CacheMarginal>(a.warnings[0].value));
}

// Seven rows over two identifiers and four codes are spread so that the order of the rows, of the
// orbits in the batch and of the records all differ. Each record must come out sorted by its key
// while its own entries stay in row order.
TEST(EphemerisResultAssemble, RecordsInBytewiseOrderWithRowsGathered) {
  // Orbit "b" first in the batch; "a" twice, the later entry winning. A
  // code with a byte above 0x7F sorts after every ASCII code.
  Orbits orbits = batch({"b", "a", "a"}, {Frame::EclipticJ2000, Frame::ICRF, Frame::EclipticJ2000});
  // Each of the three orbits gets its own object identifier, so the record shows which of the two
  // entries named "a" was used.
  orbits.set_object_id(0, "2000 BB");
  orbits.set_object_id(1, "first a");
  orbits.set_object_id(2, "second a");
  const std::string accented = "X\xc3\xa9";  // "Xé": three bytes
  struct Row {
    const char* id;
    std::array<char, 3> code;
    bool jacobian;
  };
  // Rows 0, 3 and 6 share one record although other rows lie between them, and row 3 has no
  // Jacobian, which puts a gap in the middle of that record.
  const std::vector<Row> plan = {
      {"b", {'F', '5', '1'}, true},  {"b", {'5', '0', '0'}, false}, {"a", {'F', '5', '1'}, true},
      {"b", {'F', '5', '1'}, false}, {"a", {'X', '\xc3', '\xa9'}, true}, {"a", {'X', 'Z', 'Z'}, true},
      {"b", {'F', '5', '1'}, true},
  };
  EphemerisColumns columns;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The code is overwritten because the helper takes a literal, while the plan holds plain
    // arrays of three bytes.
    Observer o = observer("F51");
    o.code = plan[i].code;
    RowSensitivity rs;
    // The matrix is filled with the row's own index, so a copied entry names the row it came from.
    if (plan[i].jacobian) rs.jacobian = filled(static_cast<double>(i));
    columns.push_row(plan[i].id, sky(Epoch::from_mjd_tdb(60000.0 + static_cast<double>(i))), std::nullopt, o, 0.01,
                     rs);
  }
  // One epoch in UTC: the record holds its TDB date.
  columns.rows.observables[3].t = Epoch::try_from_mjd_utc(60003.0).value();

  const EphemerisResult r = EphemerisResult::assemble(std::move(columns), orbits);
  EXPECT_EQ(r.rows.size(), plan.size());
  EXPECT_TRUE(r.warnings.empty());
  struct Want {
    std::string id, code;
    std::optional<std::string> object_id;
    Frame basis;
    std::vector<double> epochs;
    std::vector<int> jacobian_rows;  // -1 for an absent entry
  };
  // Computed by the same conversion that assembly uses, so the epochs can be compared for exact
  // equality.
  const double utc3 = Epoch::try_from_mjd_utc(60003.0).value().mjd_tdb();
  // In bytes, '5' (0x35) sorts before 'F' (0x46), so 500 precedes F51, and 'Z' (0x5A) before 0xC3,
  // so XZZ precedes the accented code. With signed characters 0xC3 would be negative and the last
  // two would swap. Every record of "a" carries the identifier and the frame of the later entry.
  const std::vector<Want> want = {
      {"a", "F51", "second a", Frame::EclipticJ2000, {60002.0}, {2}},
      {"a", "XZZ", "second a", Frame::EclipticJ2000, {60005.0}, {5}},
      {"a", accented, "second a", Frame::EclipticJ2000, {60004.0}, {4}},
      {"b", "500", "2000 BB", Frame::EclipticJ2000, {60001.0}, {-1}},
      {"b", "F51", "2000 BB", Frame::EclipticJ2000, {60000.0, utc3, 60006.0}, {0, -1, 6}},
  };
  // The UTC date moved by the TDB-UTC offset (69.184 s in 2023).
  EXPECT_NEAR((utc3 - 60003.0) * 86400.0, 69.184, 2e-3);  // the periodic TDB-TT terms stay below 1.7 ms
  // Asserted rather than expected, since the loop below indexes both lists by the same i.
  ASSERT_EQ(r.sensitivities.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const ObservableSensitivity& s = r.sensitivities[i];
    const Want& w = want[i];
    EXPECT_EQ(s.orbit_id, w.id) << i;
    EXPECT_EQ(s.obs_code, w.code) << i;
    EXPECT_EQ(s.object_id, w.object_id) << i;
    EXPECT_EQ(s.basis, w.basis) << i;
    EXPECT_EQ(s.epochs, w.epochs) << i;
    // All four arrays must be as long as the epochs, even those for which no row supplied a value.
    ASSERT_EQ(s.jacobians.size(), w.epochs.size()) << i;
    EXPECT_EQ(s.jacobians_wide.size(), w.epochs.size()) << i;
    EXPECT_EQ(s.hessians.size(), w.epochs.size()) << i;
    EXPECT_EQ(s.hessians_wide.size(), w.epochs.size()) << i;
    for (std::size_t e = 0; e < w.epochs.size(); ++e) {
      if (w.jacobian_rows[e] < 0) {
        EXPECT_FALSE(s.jacobians.has(e)) << i << " " << e;
      } else {
        ASSERT_TRUE(s.jacobians.has(e)) << i << " " << e;
        // For record "b", "F51" this finds 0 at entry 0 and 6 at entry 2, with the absent entry of
        // row 3 between them.
        EXPECT_EQ(*s.jacobians.get(e), filled(w.jacobian_rows[e])) << i << " " << e;
      }
      EXPECT_FALSE(s.hessians.has(e));
    }
  }
}

// Of four rows, row 1 has an unknown orbit and row 2 no observer, so only rows 0 and 3 reach a
// record. That record's count of 2 differs from the 4 rows, which sends assembly through the
// entry-by-entry path rather than the move of whole arrays.
TEST(EphemerisResultAssemble, UnattributableRowsBecomeWarningsAfterTheStoresOwn) {
  const Orbits orbits = batch({"a"}, {Frame::ICRF});
  EphemerisColumns columns;
  columns.warnings.push_back({EphemerisWarning::CacheMarginal{7}});
  columns.push_row("a", sky(Epoch::from_mjd_tdb(60000.0)), std::nullopt, observer("F51"), 0.01);
  columns.push_row("zz", sky(Epoch::from_mjd_tdb(60001.0)), std::nullopt, observer("G96"), 0.01);
  columns.push_row("a", sky(Epoch::from_mjd_tdb(60002.0)), std::nullopt, observer("F51"), 0.01);
  // push_row stores an observer for every row, so a row without one has to be made by clearing it
  // afterwards.
  columns.rows.observer[2].reset();
  columns.push_row("a", sky(Epoch::from_mjd_tdb(60003.0)), std::nullopt, observer("F51"), 0.01);

  const EphemerisResult r = EphemerisResult::assemble(std::move(columns), orbits);
  EXPECT_EQ(r.rows.size(), 4u);  // every row keeps its place
  EXPECT_EQ(r.rows.orbit_id[1], "zz");
  ASSERT_EQ(r.sensitivities.size(), 1u);
  // The epochs of the skipped rows, 60001 and 60002, must not appear here.
  EXPECT_EQ(r.sensitivities[0].epochs, (std::vector<double>{60000.0, 60003.0}));
  // A record of absent entries only still exists and keeps its length.
  EXPECT_FALSE(r.sensitivities[0].jacobians.any_present());
  EXPECT_EQ(r.sensitivities[0].jacobians.size(), 2u);
  // The warning that was already in the store keeps the first place; the two skipped rows follow
  // in row order, each with its own reason and its code if it had one.
  EXPECT_EQ(texts(r.warnings),
            (std::vector<std::string>{
                "cache update: the sky covariances are marginal over the cache's own 7-wide state-parameter joint; the "
                "`input_cov` argument did not enter them (a 6x6 cannot express the state-parameter cross block or the "
                "parameter block)",
                "sensitivity-chain row skipped (orbit_id = zz, obs_code = Some(\"G96\")): orbit_id not present in "
                "input Orbits (no basis lookup)",
                "sensitivity-chain row skipped (orbit_id = a, obs_code = None): row has no observer",
            }));
}

// With no rows every column has length zero, so the length check passes, and with no record
// neither the whole-array move nor the gathering loop has anything to do.
TEST(EphemerisResultAssemble, EmptyStoreGivesEmptyResult) {
  const Orbits none = Orbits::from_coordinates({}, {}).value();
  const EphemerisResult r = EphemerisResult::assemble(EphemerisColumns{}, none);
  EXPECT_EQ(r.rows.size(), 0u);
  EXPECT_TRUE(r.rows.observables.empty());
  EXPECT_TRUE(r.sensitivities.empty());
  EXPECT_TRUE(r.warnings.empty());
}

// Every input derivative is 1, so each result is the factor that was applied: k or k * k where an
// angle is involved and 1 elsewhere. A value scaled twice or missed shows at once. Both rows
// belong to one orbit and one site, so the records come from the move of whole arrays.
TEST(EphemerisResultDegrees, EveryAngleAndAngularDerivativeOnce) {
  const Orbits orbits = batch({"a"}, {Frame::ICRF});
  EphemerisColumns columns;
  WideJacobian wide;
  for (auto& row : wide.matrix) row.fill(1.0);
  // The width is 9, but all 17 columns were filled, so the checks below can also look at the
  // columns past it.
  wide.width = 9;
  Stt h;
  h.fill(1.0);
  SttWide hw;
  hw.fill(1.0);
  columns.push_row("a", sky(Epoch::from_mjd_tdb(60000.0), std::numbers::pi / 2), filled(1.0), observer("F51"), 0.01,
                   RowSensitivity{filled(1.0), wide, h, hw});
  EphemerisRows& r = columns.rows;
  // A present zero must stay a present zero and not be confused with an absent value.
  r.phase_angle[0] = 0.0;
  r.elongation[0] = 1.0;
  r.zenith_angle[0] = 0.5;
  r.azimuth[0] = 3.0 * std::numbers::pi / 2;
  r.hour_angle[0] = std::numbers::pi;
  r.lunar_elongation[0] = 2.0;
  r.position_angle[0] = 0.25;
  r.sky_rate[0] = 0.003;
  // From here on come the quantities that are not angles and must pass through unchanged.
  r.heliocentric_distance[0] = 2.7;
  r.observer_distance[0] = 1.9;
  r.mag[0] = 17.0;
  r.mag_sigma[0] = 0.2;
  r.aberrated_covariance[0] = filled(0.5);
  CartesianCoordinates ab;
  ab.x = 0.3;
  ab.vz = 0.01;
  r.aberrated_state[0] = ab;
  // A second row with nothing optional but its covariance absent.
  columns.push_row("a", sky(Epoch::from_mjd_tdb(60001.0), 0.0), std::nullopt, observer("F51"), 0.02);

  // The conversion takes its argument by value and returns it, so it can be applied directly to
  // the result of the assembly.
  const EphemerisResult d = EphemerisResult::to_degrees(EphemerisResult::assemble(std::move(columns), orbits));
  const SphericalCoordinates& s = d.rows.observables[0];
  // Exact, because both sides multiply the same two doubles. The comparison with 90 on the next
  // line needs the tolerance, as neither pi / 2 nor the factor is exact in binary.
  EXPECT_EQ(s.lon, std::numbers::pi / 2 * k);
  EXPECT_DOUBLE_EQ(s.lon, 90.0);
  EXPECT_EQ(s.lat, -0.3 * k);
  EXPECT_EQ(s.lon_dot, 0.002 * k);
  EXPECT_EQ(s.lat_dot, -0.001 * k);
  EXPECT_EQ(s.rho, 2.5);
  EXPECT_EQ(s.rho_dot, 0.01);
  EXPECT_EQ(d.rows.observables[1].lon, 0.0);

  // One element for each combination of units: length with length, length with angle in either
  // order, and angle with angle, for the positions and for the rates.
  const Matrix6& c = *d.rows.covariance[0];
  EXPECT_EQ(c[0][0], 1.0);
  EXPECT_EQ(c[0][1], k);
  EXPECT_EQ(c[1][2], k * k);
  EXPECT_EQ(c[3][3], 1.0);
  EXPECT_EQ(c[4][5], k * k);
  EXPECT_EQ(c[3][4], k);
  EXPECT_EQ(c[2][0], k);
  EXPECT_FALSE(d.rows.covariance[1].has_value());

  EXPECT_EQ(d.rows.phase_angle[0], 0.0);
  EXPECT_FALSE(d.rows.phase_angle[1].has_value());
  EXPECT_EQ(d.rows.elongation[0], k);
  EXPECT_EQ(d.rows.zenith_angle[0], 0.5 * k);
  EXPECT_DOUBLE_EQ(*d.rows.azimuth[0], 270.0);
  EXPECT_DOUBLE_EQ(*d.rows.hour_angle[0], 180.0);
  EXPECT_EQ(d.rows.lunar_elongation[0], 2.0 * k);
  EXPECT_EQ(d.rows.position_angle[0], 0.25 * k);
  EXPECT_EQ(d.rows.sky_rate[0], 0.003 * k);
  // Scaling must skip the absent values of the second row and leave them absent.
  for (const auto* column : {&d.rows.elongation, &d.rows.zenith_angle, &d.rows.azimuth, &d.rows.hour_angle,
                             &d.rows.lunar_elongation, &d.rows.position_angle, &d.rows.sky_rate, &d.rows.mag}) {
    EXPECT_FALSE((*column)[1].has_value());
  }
  EXPECT_EQ(d.rows.light_time[0], 0.01);
  EXPECT_EQ(d.rows.heliocentric_distance[0], 2.7);
  EXPECT_EQ(d.rows.observer_distance[0], 1.9);
  EXPECT_EQ(d.rows.mag[0], 17.0);
  EXPECT_EQ(d.rows.mag_sigma[0], 0.2);
  EXPECT_EQ(d.rows.aberrated_covariance[0], filled(0.5));
  EXPECT_EQ(d.rows.aberrated_state[0], ab);

  ASSERT_EQ(d.sensitivities.size(), 1u);
  // Entry 0 belongs to the row with all four derivatives, entry 1 to the row with none.
  const ObservableSensitivity& rec = d.sensitivities[0];
  EXPECT_EQ(rec.epochs, (std::vector<double>{60000.0, 60001.0}));
  // Written out separately from the implementation's list of angular observables, so that an error
  // in that list would be noticed here.
  const bool angular[6] = {false, true, true, false, true, true};
  const Matrix6& j = *rec.jacobians.get(0);
  const WideJacobian& jw = *rec.jacobians_wide.get(0);
  EXPECT_EQ(jw.width, 9u);
  const Stt& hs = *rec.hessians.get(0);
  const SttWide& hws = *rec.hessians_wide.get(0);
  // Walks every element of every derivative. The flat arrays are addressed as o * 36 + e and o *
  // 81 + e, so a block scaled at the wrong offset fails for the observable it hit: o = 3 (vrho),
  // for example, must still hold 1 from 108 to 143 in the narrow Hessian.
  for (int o = 0; o < 6; ++o) {
    const double f = angular[o] ? k : 1.0;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(j[o][i], f) << o << " " << i;
    for (int i = 0; i < 17; ++i) EXPECT_EQ(jw.matrix[o][i], f) << o << " " << i;  // past the width too
    for (int e = 0; e < 36; ++e) EXPECT_EQ(hs[o * 36 + e], f) << o << " " << e;
    for (int e = 0; e < 81; ++e) EXPECT_EQ(hws[o * 81 + e], f) << o << " " << e;
  }
  EXPECT_FALSE(rec.jacobians.has(1));
  EXPECT_FALSE(rec.hessians.has(1));

  // A default result has no rows, records or warnings, so each loop of the conversion runs zero
  // times.
  const EphemerisResult empty = EphemerisResult::to_degrees(EphemerisResult{});
  EXPECT_EQ(empty.rows.size(), 0u);
  EXPECT_TRUE(empty.sensitivities.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

}}  // namespace
}  // namespace trelline
