/*
 * Runs the C ephemeris exports on one orbit, Ceres, seen from the geocentre, using the shared
 * fixture context. The helpers build a valid orbit, observer and config, and the tests alter
 * copies of them. Checked are the sky position against a JPL table, bitwise agreement of the two
 * export routes, the row covariance against the exported Jacobian, and the status and message of
 * refused calls. The orbit is read from a data file under the configured source root.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "data_dir_context_test.hpp"
#include "minimal_context_test.hpp"
#include "tarsel.h"
#include "testsupport/source_root.hpp"
#include "trelline/time/mod.hpp"

namespace { namespace TARSEL_UNITY_ID {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

TarselContext* context() { return tarsel::testing::data_dir_context(); }

// The JPL state of Ceres at 2000-01-01 TDB, heliocentric ecliptic J2000, as
// a C orbit.
TarselOrbit ceres() {
  std::ifstream f(std::string(tarsel::testing::configured_source_root()) + "/tests/data/orbits/ceres_vectors_2000.txt");
  std::stringstream s;
  s << f.rdbuf();
  const std::string text = s.str();
  // The marker and its newline are 6 characters, so `start` is the first character of the first
  // data line. If the file cannot be read, npos + 6 wraps to 5 and substr throws on the empty
  // text, so the test fails instead of running on zeros.
  const std::size_t start = text.find("$$SOE\n") + 6;
  std::stringstream line(text.substr(start, text.find('\n', start) - start));
  std::vector<std::string> fields;
  std::string field;
  while (std::getline(line, field, ',')) fields.push_back(field);
  TarselOrbit o;
  // Fields not set below, among them the covariance flag, must read as zero.
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = 51544.0;
  // The state begins at the third comma-separated field. A line that is too short makes at()
  // throw.
  for (int i = 0; i < 6; ++i) o.state.elements[i] = std::stod(fields.at(2 + i));
  o.state.representation = 0;
  // Frame 1 is the ecliptic and origin 10 the Sun, the basis in which the table gives its vectors.
  o.state.frame = 1;
  o.state.origin = 10;
  // Leaves the orbit without photometry, which is why the first test expects a NaN magnitude.
  o.phot_system = -1;
  return o;
}

// The geocentre at 2000-01-01 00:00 UTC from the observer export.
TarselObserverState geocentre() {
  // The rows take TDB, which was about 64 s ahead of UTC at this date. The observation therefore
  // falls about a minute after the orbit's epoch of 51544.0 TDB.
  const double t = trelline::Epoch::try_from_mjd_utc(51544.0).value().mjd_tdb();
  const char* codes[] = {"500"};
  TarselObserverResult r{};
  // The two zeros ask for frame 0 and origin 0, the only basis the ephemeris exports accept. A
  // failure throws because the ASSERT macros cannot be used in a function that returns a value.
  if (tarsel_get_observers(context(), codes, 1, &t, 1, 0, 0, &r) != 0) throw std::runtime_error(tarsel_last_error());
  // The row is copied out before the result that owns it is freed.
  const TarselObserverState o = r.rows[0];
  tarsel_observer_result_free(&r);
  return o;
}

// Zeroing also leaves the events block off, which generation insists on. The frame has to match
// that of a prebuilt handle used with this config.
TarselEphemerisConfig basic(int32_t frame) {
  TarselEphemerisConfig c;
  std::memset(&c, 0, sizeof c);
  c.propagation.force_model = 1;
  c.propagation.frame = frame;
  c.compute_diagnostics = 1;
  return c;
}

// Frees the result even when a failed ASSERT leaves the test early. Starting from zero makes that
// harmless if the export never ran.
struct Result {
  TarselEphemerisResult r{};
  ~Result() { tarsel_ephemeris_result_free(&r); }
};

TEST(GenerateEphemeris, CeresFromTheGeocentreMatchesTheJplTable) {
  ASSERT_NE(context(), nullptr) << tarsel_last_error();
  const TarselOrbit orbit = ceres();
  const TarselObserverState observer = geocentre();
  const TarselEphemerisConfig config = basic(1);
  Result a;
  ASSERT_EQ(tarsel_generate_ephemeris(context(), &orbit, 1, &observer, 1, &config, &a.r), 0) << tarsel_last_error();
  ASSERT_EQ(a.r.n_entries, 1u);
  const TarselEphemerisRow& e = a.r.entries[0];
  EXPECT_STREQ(e.orbit_id, "orbit_0");
  EXPECT_STREQ(e.obs_code, "500");
  // The table prints 1e-5 degree (0.018"); the engine run agrees to 0.01".
  EXPECT_NEAR((e.ra - 188.70280) * std::cos(e.dec * kDeg) * 3600.0, 0.0, 0.03);
  // Half a table step (0.018") and the engine's 0.01" add up to 0.028", just inside the limit of
  // 0.03". The right ascension difference above is scaled by cos(dec) to be the same kind of angle
  // on the sky.
  EXPECT_NEAR((e.dec - 9.09829) * 3600.0, 0.0, 0.03);
  EXPECT_EQ(e.has_covariance, 0);
  // The first and last of the 36 elements stand for the whole matrix.
  EXPECT_TRUE(std::isnan(e.covariance[0]) && std::isnan(e.covariance[35]));
  EXPECT_TRUE(std::isnan(e.mag));  // no photometry
  EXPECT_FALSE(std::isnan(e.light_time));
  EXPECT_FALSE(std::isnan(e.phase_angle));
  EXPECT_TRUE(std::isnan(e.zenith_angle));  // the geocentre has no horizon

  // The same through a prebuilt system: the same numbers, bit for bit.
  TarselBuiltSystem* handle = nullptr;
  // The third argument is the handle's frame and must equal the config's, here 1.
  ASSERT_EQ(tarsel_builtsystem_new(context(), 1, 1, &handle, 1000.0), 0) << tarsel_last_error();
  Result b;
  ASSERT_EQ(tarsel_builtsystem_generate_ephemeris(handle, context(), &orbit, 1, &observer, 1, &config, &b.r), 0)
      << tarsel_last_error();
  ASSERT_EQ(b.r.n_entries, 1u);
  // The comparison starts at the epoch to leave out the orbit_id pointer, which differs between
  // two allocations. Comparing bytes also lets NaN fields match, which == would not.
  const std::size_t numbers = sizeof(TarselEphemerisRow) - offsetof(TarselEphemerisRow, epoch_mjd_tdb);
  EXPECT_EQ(std::memcmp(&a.r.entries[0].epoch_mjd_tdb, &b.r.entries[0].epoch_mjd_tdb, numbers), 0);
  tarsel_builtsystem_free(handle);
}

TEST(GenerateEphemeris, SensitivitiesOfAnOrbitWithCovariance) {
  TarselOrbit orbit = ceres();
  orbit.state.has_covariance = 1;
  // Index i * 7 walks the diagonal of the row-major 6 x 6 matrix: 0, 7, 14 and so on to 35.
  // Positions get a variance of 1e-14, velocities 1e-18, and the rest stays zero.
  for (int i = 0; i < 6; ++i) orbit.state.covariance[i * 7] = i < 3 ? 1e-14 : 1e-18;
  const TarselObserverState observer = geocentre();
  const TarselEphemerisConfig config = basic(1);
  Result r;
  ASSERT_EQ(tarsel_generate_ephemeris(context(), &orbit, 1, &observer, 1, &config, &r.r), 0) << tarsel_last_error();
  ASSERT_EQ(r.r.entries[0].has_covariance, 1);
  ASSERT_EQ(r.r.n_sensitivities, 1u);
  const TarselEphemerisSensitivity& s = r.r.sensitivities[0];
  EXPECT_STREQ(s.orbit_id, "orbit_0");
  EXPECT_STREQ(s.obs_code, "500");
  EXPECT_EQ(s.frame, 1);
  // The sensitivity row repeats the orbit's own basis and centre, not the observer's.
  EXPECT_EQ(s.origin, 10);
  ASSERT_EQ(s.n_params, 6);
  ASSERT_EQ(s.n_jacobian, 36u);
  EXPECT_EQ(s.hessian, nullptr);
  // The row covariance is J P J^T with the exported Jacobian (degrees).
  double expected = 0.0;
  // P is diagonal, so element (1, 1) of J P J^T reduces to the sum of J[1][k]^2 * P[k][k]. Row 1
  // of the Jacobian begins at index 6, and element (1, 1) of the covariance is index 7.
  for (int k = 0; k < 6; ++k) expected += s.jacobian[6 + k] * s.jacobian[6 + k] * orbit.state.covariance[k * 7];
  EXPECT_NEAR(r.r.entries[0].covariance[7], expected, 1e-9 * expected);
}

// Each table case spoils one input of an otherwise valid call and goes through both exports. The
// message must be the same on both; only the status differs, -1 with a context alone and -2 with a
// handle.
TEST(GenerateEphemeris, Refusals) {
  const TarselOrbit orbit = ceres();
  const TarselObserverState good = geocentre();
  const TarselEphemerisConfig config = basic(1);
  TarselBuiltSystem* handle = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new(context(), 1, 0, &handle, 1000.0), 0) << tarsel_last_error();
  // Works on a copy, so `good` stays valid for the later calls.
  auto with = [&](std::function<void(TarselObserverState&)> f) {
    TarselObserverState o = good;
    f(o);
    return o;
  };
  struct Case {
    const char* name;
    TarselObserverState observer;
    TarselEphemerisConfig config;
    int32_t context_status, built_status;
    std::string message;
  };
  TarselEphemerisConfig events = config;
  events.propagation.events.close_approaches = 1;
  const std::string basis =
      "observer 0: ephemeris generation requires observers in the construction basis (frame = 0 / ICRF, origin = 0 / "
      "solar-system barycenter); got frame = {f}, origin = {o}. Re-request the observers from tarsel_get_observers "
      "with that basis — reading a rotated or translated station state as if it were ICRF/SSB would produce wrong "
      "astrometry with no diagnostic.";
  auto basis_text = [&](int f, int o) {
    std::string s = basis;
    s.replace(s.find("{f}"), 3, std::to_string(f));
    s.replace(s.find("{o}"), 3, std::to_string(o));
    return s;
  };
  const std::vector<Case> cases{
      {"frame 1", with([](auto& o) { o.frame = 1; }), config, -1, -2, basis_text(1, 0)},
      {"origin 399", with([](auto& o) { o.origin_naif_id = 399; }), config, -1, -2, basis_text(0, 399)},
      {"frame 7", with([](auto& o) { o.frame = 7; }), config, -1, -2,
       "observer 0: Invalid argument: unknown frame code: 7"},
      {"four bytes", with([](auto& o) { std::memcpy(o.obs_code, "F51X", 4); }), config, -1, -2,
       "observer 0: observatory code F51X uses all 4 bytes; 4-character MPC codes are not yet supported by the "
       "engine's observatory registry"},
      {"not UTF-8", with([](auto& o) { o.obs_code[1] = '\xff'; }), config, -1, -2,
       "observer 0: invalid UTF-8 in observatory code: invalid utf-8 sequence of 1 bytes from index 1"},
      {"events", good, events, -1, -2,
       "ephemeris config sets propagation field(s) ephemeris generation cannot honour: events.close_approaches. "
       "Ephemeris generation runs with event detection and timeseries diagnostics off and returns no channel for "
       "either, so these would be accepted and discarded. Leave the `events` and `diagnostics` blocks zeroed on an "
       "ephemeris config; call tarsel_propagate when you need them."},
  };
  // Shared by the failing calls below, so that one check after the loops shows that none of them
  // wrote to it.
  TarselEphemerisResult out{};
  for (const Case& c : cases) {
    EXPECT_EQ(tarsel_generate_ephemeris(context(), &orbit, 1, &c.observer, 1, &c.config, &out), c.context_status)
        << c.name;
    EXPECT_EQ(std::string(tarsel_last_error()), c.message) << c.name;
  }
  // The prebuilt route converts its inputs after the identity check; with a
  // matching handle the conversions answer -2.
  TarselBuiltSystem* ecliptic = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new(context(), 1, 1, &ecliptic, 1000.0), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(tarsel_builtsystem_generate_ephemeris(ecliptic, context(), &orbit, 1, &c.observer, 1, &c.config, &out),
              c.built_status)
        << c.name;
    EXPECT_EQ(std::string(tarsel_last_error()), c.message) << c.name;
  }
  EXPECT_EQ(out.entries, nullptr);  // untouched by every failure

  // A handle in ICRF asked for an ecliptic run.
  EXPECT_EQ(tarsel_builtsystem_generate_ephemeris(handle, context(), &orbit, 1, &good, 1, &config, &out), -21);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("BuiltSystem key mismatch: ", 0), 0u) << tarsel_last_error();
  // A handle of another context's data.
  TarselContext* other = tarsel_context_new_minimal(tarsel::testing::test_kernel("de405_casacore_1959_2060.bsp").c_str(),
                                                    tarsel::testing::test_kernel("gm_de440.tpc").c_str());
  ASSERT_NE(other, nullptr);
  // The frame matches this time, so the refusal comes from the context alone and has a status
  // different from the key mismatch.
  EXPECT_EQ(tarsel_builtsystem_generate_ephemeris(ecliptic, other, &orbit, 1, &good, 1, &config, &out), -20);

  // Null pointers, even with nothing to compute.
  EXPECT_EQ(tarsel_generate_ephemeris(context(), nullptr, 0, &good, 0, &config, &out), -1);
  EXPECT_EQ(std::string(tarsel_last_error()), "null pointer argument");
  EXPECT_EQ(tarsel_generate_ephemeris(context(), &orbit, 1, &good, 1, &config, nullptr), -1);
  EXPECT_EQ(tarsel_builtsystem_generate_ephemeris(nullptr, context(), &orbit, 1, &good, 1, &config, &out), -1);
  EXPECT_EQ(std::string(tarsel_last_error()), "null pointer argument");

  // Nothing requested: status 0 and an empty result.
  Result empty;
  // Valid pointers with both counts 0 succeed, in contrast to the null array refused above.
  ASSERT_EQ(tarsel_generate_ephemeris(context(), &orbit, 0, &good, 0, &config, &empty.r), 0) << tarsel_last_error();
  EXPECT_EQ(empty.r.entries, nullptr);
  EXPECT_EQ(empty.r.n_entries, 0u);
  // The destructor of `empty` releases the same record once more when the test ends.
  tarsel_ephemeris_result_free(&empty.r);  // twice: harmless
  tarsel_ephemeris_result_free(nullptr);

  tarsel_context_free(other);
  tarsel_builtsystem_free(handle);
  tarsel_builtsystem_free(ecliptic);
}

}}  // namespace
