// The determine, refine and evaluate exports through the library, on the
// fixture's near-Earth arc (Basic tier, real stations, 0.3 arcsec noise)
// and its start orbit. The engine's own batch determination on the same
// inputs is the oracle of the determine export.
#include "tarsel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data_dir_context_test.hpp"
#include "morvek/determine/batch.hpp"
#include "morvek/determine/determine_real_fixture_test.hpp"
#include "morvek/od/fit_arc_test_fixture.hpp"
#include "od/impactor_settings_test.hpp"
#include "od/od_config.hpp"
#include "od/observations.hpp"
#include "od/od_result.hpp"
#include "od/session.hpp"
#include "handles.hpp"
#include "orbit_records.hpp"
#include "testsupport/test_data.hpp"

namespace tarsel::capi {
namespace { namespace TARSEL_UNITY_ID {

namespace arc = morvek::test_arc;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;

// Caller rows with the texts they point into.
struct Rows {
  std::vector<std::string> texts;  // reserved up front: pointers stay valid
  std::vector<TarselObservation> rows;
  Rows() { texts.reserve(4096); }
  const char* keep(std::string s) {
    texts.push_back(std::move(s));
    return texts.back().c_str();
  }
  void add(const morvek::FitObservation& f, const std::string& object, const std::string& obs_id,
           const char* station = nullptr) {
    TarselObservation o;
    std::memset(&o, 0, sizeof o);
    for (double* d : {&o.ctr, &o.pos1, &o.pos2, &o.pos3, &o.rms_corr, &o.mag, &o.rms_mag, &o.phot_ap, &o.log_snr,
                      &o.seeing, &o.exp, &o.rms_fit})
      *d = kNaN;
    o.n_stars = -1;
    o.prov_id = const_cast<char*>(keep(object));
    o.obs_id = const_cast<char*>(keep(obs_id));
    const std::string stn = station != nullptr ? station : f.station();
    std::memcpy(o.stn, stn.data(), std::min<std::size_t>(3, stn.size()));
    char iso[64];
    EXPECT_EQ(tarsel_mjd_to_iso(1, iso, sizeof iso, f.epoch.mjd_tdb()), 0);
    o.obs_time = const_cast<char*>(keep(iso));
    o.ra = f.ra() * kDegPerRad;
    o.dec = f.dec() * kDegPerRad;
    o.rms_ra = arc::kSigma;
    o.rms_dec = arc::kSigma;
    o.ast_cat = const_cast<char*>(keep("Gaia2"));
    rows.push_back(o);
  }
  void add_object(std::uint64_t seed, const std::string& object, std::size_t count = 0) {
    const auto obs = arc::observe(seed);
    const std::size_t n = count == 0 ? obs.size() : count;
    for (std::size_t i = 0; i < n; ++i) add(obs[i], object, object + "-" + std::to_string(i));
  }
};

TarselOdConfig basic_config() {
  TarselOdConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 1;
  c.output_epoch.mode = 2;
  c.output_epoch.mjd_tdb = arc::kT0;
  c.origin.policy = 1;
  c.origin.explicit_naif = 10;
  c.allow_arc_truncation = -1;
  c.coorbital_enabled = -1;
  c.solve_for = 0;
  return c;
}

// The arc's start orbit as a caller's row (the batch owns its arrays).
struct StartOrbit {
  TarselOrbitBatch batch{};
  StartOrbit() {
    auto b = orbit_batch_to_c(arc::start_orbit());
    EXPECT_TRUE(b.ok());
    batch = std::move(b).value();
  }
  ~StartOrbit() { release_orbit_batch(batch); }
  const TarselOrbit& row() const { return batch.orbits[0]; }
};

TarselDetermineResults empty_results() { return TarselDetermineResults{nullptr, 0, nullptr, 0}; }

TEST(DetermineExport, KeysOrderUnmatchedAndThreadCountsAgainstTheEngine) {
  Rows rows;
  rows.add_object(21, "B");
  rows.add_object(22, "A");
  StartOrbit start;
  const TarselOrbit seeds[3] = {start.row(), start.row(), start.row()};
  TarselOdConfig config = basic_config();
  TarselContext* context = tarsel::testing::data_dir_context();
  ASSERT_NE(context, nullptr);

  std::vector<TarselDetermineResults> runs;
  for (uint64_t threads : {1u, 4u}) {
    config.num_threads = threads;
    TarselDetermineResults out = empty_results();
    ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, seeds, 3, &config, &out), 0)
        << tarsel_last_error();
    runs.push_back(out);
  }
  const TarselDetermineResults& r = runs[0];
  ASSERT_EQ(r.n_outcomes, 2u);
  EXPECT_STREQ(r.outcomes[0].object_id, "A");
  EXPECT_STREQ(r.outcomes[1].object_id, "B");
  // Orbits 0 and 1 are keyed B and A (first appearance); orbit 2 matches no one.
  ASSERT_EQ(r.n_unmatched_orbit_ids, 1u);
  EXPECT_STREQ(r.unmatched_orbit_ids[0], "orbit_2");

  // The engine on the same inputs: every state bit for bit.
  auto optical = observations_from_c(rows.rows.data(), rows.rows.size());
  ASSERT_TRUE(optical.ok());
  auto od = od_config_from_c(config);
  ASSERT_TRUE(od.ok());
  morvek::InitialOrbits map;
  map.insert_or_assign("B", arc::start_orbit());
  map.insert_or_assign("A", arc::start_orbit());
  map.insert_or_assign("orbit_2", arc::start_orbit());
  const auto engine = morvek::determine_batch(context->engine, *optical, {}, &map, *od);
  ASSERT_EQ(engine.object_ids, (std::vector<std::string>{"A", "B"}));
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(engine.outcomes[k].ok()) << engine.outcomes[k].error().to_string();
    const morvek::ODResult& fit = engine.outcomes[k].value().fit;
    for (const TarselDetermineResults& run : runs) {
      const TarselDetermineOutcome& o = run.outcomes[k];
      ASSERT_EQ(o.delivered, 1);
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.error, nullptr);
      for (int i = 0; i < 6; ++i) EXPECT_EQ(o.result.orbit.state[i], fit.orbit.coordinates(0).elements[i]) << i;
      EXPECT_EQ(o.result.chi2, fit.statistics.chi2);
      ASSERT_EQ(o.result.n_residuals, fit.residuals.size());
      EXPECT_STREQ(o.result.residuals[0].object_id, k == 0 ? "A" : "B");
      EXPECT_EQ(o.result.residuals[3].ra_residual_arcsec, fit.residuals[3].ra_residual_arcsec);
    }
  }
  for (TarselDetermineResults& run : runs) {
    tarsel_determine_results_free(&run);
    EXPECT_EQ(run.outcomes, nullptr);
    tarsel_determine_results_free(&run);  // harmless
  }
}

TEST(DetermineExport, FailedObjectsKeepTheirStatusAndByteOrder) {
  // One observation each: too few for an initial orbit, so every object fails.
  Rows rows;
  for (const char* id : {"b", "a", "ab"}) rows.add_object(5, id, 1);
  TarselOdConfig config = basic_config();
  TarselDetermineResults out = empty_results();
  TarselContext* context = tarsel::testing::data_dir_context();
  EXPECT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0, &config, &out), -4);
  const std::string message = tarsel_last_error();
  EXPECT_EQ(message.rfind("orbit determination delivered no orbits (3 object(s) attempted): a: IOD failed: ", 0), 0u)
      << message;
  ASSERT_EQ(out.n_outcomes, 3u);
  EXPECT_STREQ(out.outcomes[0].object_id, "a");
  EXPECT_STREQ(out.outcomes[1].object_id, "ab");
  EXPECT_STREQ(out.outcomes[2].object_id, "b");
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(out.outcomes[k].delivered, 0);
    EXPECT_EQ(out.outcomes[k].status, TARSEL_DETERMINE_STATUS_IOD_FAILED);
    ASSERT_NE(out.outcomes[k].error, nullptr);
    EXPECT_EQ(std::string(out.outcomes[k].error).rfind("IOD failed: ", 0), 0u);
    EXPECT_EQ(out.outcomes[k].result.residuals, nullptr);
  }
  tarsel_determine_results_free(&out);

  // One delivered beside one failed: the call succeeds.
  Rows mixed;
  mixed.add_object(23, "A");
  mixed.add_object(5, "z", 1);
  StartOrbit start;
  out = empty_results();
  ASSERT_EQ(tarsel_determine(context, mixed.rows.data(), mixed.rows.size(), nullptr, 0, &start.row(), 1, &config,
                             &out),
            0)
      << tarsel_last_error();
  ASSERT_EQ(out.n_outcomes, 2u);
  EXPECT_EQ(out.outcomes[0].delivered, 1);
  EXPECT_EQ(out.outcomes[1].delivered, 0);
  EXPECT_EQ(out.outcomes[1].status, TARSEL_DETERMINE_STATUS_IOD_FAILED);
  tarsel_determine_results_free(&out);

  // No observations at all.
  out = empty_results();
  EXPECT_EQ(tarsel_determine(context, rows.rows.data(), 0, nullptr, 0, nullptr, 0, &config, &out), -4);
  EXPECT_STREQ(tarsel_last_error(),
               "orbit determination delivered no orbits (0 object(s) attempted): no observations to group");
  EXPECT_EQ(out.outcomes, nullptr);
  EXPECT_EQ(out.n_outcomes, 0u);
  tarsel_determine_results_free(&out);
}

TEST(DetermineExport, BuiltSystemRunsBitIdenticalAndItsGuardRefuses) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(24, "A");
  StartOrbit start;
  TarselOdConfig config = basic_config();
  TarselBuiltSystem* system = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new_for_od(context, 1, &system), 0) << tarsel_last_error();

  TarselDetermineResults plain = empty_results(), built = empty_results();
  ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, &start.row(), 1, &config,
                             &plain),
            0);
  ASSERT_EQ(tarsel_builtsystem_determine(system, context, rows.rows.data(), rows.rows.size(), nullptr, 0,
                                         &start.row(), 1, &config, &built),
            0)
      << tarsel_last_error();
  ASSERT_EQ(built.n_outcomes, 1u);
  EXPECT_EQ(std::memcmp(built.outcomes[0].result.orbit.state, plain.outcomes[0].result.orbit.state,
                        sizeof plain.outcomes[0].result.orbit.state),
            0);
  EXPECT_EQ(std::memcmp(built.outcomes[0].result.covariance, plain.outcomes[0].result.covariance,
                        sizeof plain.outcomes[0].result.covariance),
            0);
  tarsel_determine_results_free(&plain);
  tarsel_determine_results_free(&built);

  // The guard, before any fit: each refusal leaves `out` untouched.
  TarselDetermineResults out = empty_results();
  TarselOdConfig automatic = config;
  automatic.auto_force_model = 1;
  EXPECT_EQ(tarsel_builtsystem_determine(system, context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0,
                                         &automatic, &out),
            -25);
  TarselOdConfig standard = config;
  standard.force_model = 2;
  EXPECT_EQ(tarsel_builtsystem_determine(system, context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0,
                                         &standard, &out),
            -22);
  TarselBuiltSystem* icrf = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new(context, 1, 0, &icrf, 0.0), 0);
  EXPECT_EQ(tarsel_builtsystem_determine(icrf, context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0,
                                         &config, &out),
            -21);
  tarsel_builtsystem_free(icrf);
  // A handle of another context over the same files is foreign.
  const tarsel::testing::ScratchDir dir("od_foreign");
  tarsel::testing::write_fixture_data_dir(dir.path());
  const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_BASIC};
  TarselContext* other = tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  ASSERT_NE(other, nullptr) << tarsel_last_error();
  TarselBuiltSystem* foreign = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new_for_od(other, 1, &foreign), 0);
  EXPECT_EQ(tarsel_builtsystem_determine(foreign, context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0,
                                         &config, &out),
            -20);
  tarsel_builtsystem_free(foreign);
  tarsel_context_free(other);
  EXPECT_EQ(out.outcomes, nullptr);
  tarsel_builtsystem_free(system);
}

struct Refusal {
  const char* name;
  std::function<int32_t()> call;
  int32_t status;
  std::string message;  // a prefix when it ends in "..."
};

TEST(OdExports, RefusalTable) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(25, "A", 5);
  StartOrbit start;
  TarselOrbit keplerian = start.row();
  keplerian.state.representation = 1;
  keplerian.state.elements[0] = 1.5;  // a (au), with e and angles a valid ellipse
  keplerian.state.elements[1] = 0.2;
  for (int i = 2; i < 6; ++i) keplerian.state.elements[i] = 10.0 * i;
  TarselOrbit no_covariance = start.row();
  no_covariance.state.has_covariance = 0;
  const TarselOdConfig config = basic_config();
  TarselOdConfig bad_config = config;
  bad_config.solve_for = 9;
  // An output epoch the fixture's kernels (MJD TDB 50449.0 to 55198.0) do not
  // cover: the arc's epoch written as a Julian date, and one far before.
  TarselOdConfig jd_config = config;
  jd_config.output_epoch.mjd_tdb = arc::kT0 + 2400000.5;
  TarselOdConfig early_config = config;
  early_config.output_epoch.mjd_tdb = 10000.0;
  TarselRadarObservation radar_row;
  std::memset(&radar_row, 0, sizeof radar_row);
  radar_row.perm_id = const_cast<char*>("99942");
  radar_row.obs_time = const_cast<char*>("2005-01-27T23:31:00Z");
  radar_row.kind = 2;
  TarselDetermineResults results = empty_results();
  TarselOdResult od;
  std::memset(&od, 0, sizeof od);
  TarselEvaluateResult ev;
  std::memset(&ev, 0, sizeof ev);
  const TarselObservation* obs = rows.rows.data();
  const std::size_t n = rows.rows.size();
  const std::vector<Refusal> table = {
      {"determine null context", [&] { return tarsel_determine(nullptr, obs, n, nullptr, 0, nullptr, 0, &config, &results); },
       -1, "null pointer argument"},
      {"determine null observations",
       [&] { return tarsel_determine(context, nullptr, 0, nullptr, 0, nullptr, 0, &config, &results); }, -1,
       "null pointer argument"},
      {"determine null out", [&] { return tarsel_determine(context, obs, n, nullptr, 0, nullptr, 0, &config, nullptr); },
       -1, "null pointer argument"},
      {"radar null with a count",
       [&] { return tarsel_determine(context, obs, n, nullptr, 2, nullptr, 0, &config, &results); }, -1,
       "radar pointer is null but num_radar > 0"},
      {"radar kind 2", [&] { return tarsel_determine(context, obs, n, &radar_row, 1, nullptr, 0, &config, &results); },
       -1, "unsupported radar kind = 2 (expected TARSEL_RADAR_KIND_DELAY = 0 or TARSEL_RADAR_KIND_DOPPLER = 1)"},
      {"determine settings", [&] { return tarsel_determine(context, obs, n, nullptr, 0, nullptr, 0, &bad_config, &results); },
       -1, "unknown solve_for code: 9"},
      {"determine output epoch given as a JD",
       [&] { return tarsel_determine(context, obs, n, nullptr, 0, nullptr, 0, &jd_config, &results); }, -1,
       "output_epoch.mjd_tdb = 2453000.5 lies outside the loaded ephemeris coverage, MJD TDB 50449.0 to 55198.0: "
       "the fitted orbit could not be propagated there; is this a JD? MJD = JD − 2400000.5"},
      {"determine output epoch outside the kernels",
       [&] { return tarsel_determine(context, obs, n, nullptr, 0, nullptr, 0, &early_config, &results); }, -1,
       "output_epoch.mjd_tdb = 10000 lies outside the loaded ephemeris coverage, MJD TDB 50449.0 to 55198.0: "
       "the fitted orbit could not be propagated there"},
      {"initial orbits null with a count",
       [&] { return tarsel_determine(context, obs, n, nullptr, 0, nullptr, 2, &config, &results); }, -1,
       "initial_orbits pointer is null but num_initial_orbits > 0"},
      {"built-system settings before the guard",
       [&] {
         return tarsel_builtsystem_determine(nullptr, context, obs, n, nullptr, 0, nullptr, 0, &bad_config, &results);
       },
       -1, "unknown solve_for code: 9"},
      {"built-system null handle",
       [&] { return tarsel_builtsystem_determine(nullptr, context, obs, n, nullptr, 0, nullptr, 0, &config, &results); },
       -1, "null pointer argument"},
      {"refine null observations with count 0",
       [&] { return tarsel_refine(context, &start.row(), nullptr, 0, &config, &od); }, -1, "null pointer argument"},
      {"refine null orbit", [&] { return tarsel_refine(context, nullptr, obs, n, &config, &od); }, -1,
       "null pointer argument"},
      {"refine settings", [&] { return tarsel_refine(context, &start.row(), obs, n, &bad_config, &od); }, -1,
       "unknown solve_for code: 9"},
      {"refine built-system settings",
       [&] { return tarsel_builtsystem_refine(nullptr, context, &start.row(), obs, n, &bad_config, &od); }, -1,
       "unknown solve_for code: 9"},
      {"refine Keplerian", [&] { return tarsel_refine(context, &keplerian, obs, n, &config, &od); }, -3,
       "refine failed: initial orbit must be Cartesian"},
      {"refine without covariance", [&] { return tarsel_refine(context, &no_covariance, obs, n, &config, &od); }, -3,
       "refine failed: initial orbit must carry a covariance matrix"},
      {"evaluate null out", [&] { return tarsel_evaluate(context, &start.row(), obs, n, &config, nullptr); }, -1,
       "null pointer argument"},
      {"evaluate settings", [&] { return tarsel_evaluate(context, &start.row(), obs, n, &bad_config, &ev); }, -1,
       "unknown solve_for code: 9"},
      {"evaluate built-system settings",
       [&] { return tarsel_builtsystem_evaluate(nullptr, context, &start.row(), obs, n, &bad_config, &ev); }, -1,
       "unknown solve_for code: 9"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.status);
    if (r.message != "...") {
      EXPECT_STREQ(tarsel_last_error(), r.message.c_str());
    }
  }
  EXPECT_EQ(results.outcomes, nullptr);
  EXPECT_EQ(od.residuals, nullptr);
  EXPECT_EQ(ev.residuals, nullptr);
}

TEST(RefineAndEvaluateExports, RefineSharpensTheStartOrbitAndEvaluateSetsUnknownStationsAside) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(26, "A");
  StartOrbit start;
  const TarselOdConfig config = basic_config();
  TarselOdResult refined;
  std::memset(&refined, 0, sizeof refined);
  ASSERT_EQ(tarsel_refine(context, &start.row(), rows.rows.data(), rows.rows.size(), &config, &refined), 0)
      << tarsel_last_error();
  // The refine stays at the orbit's epoch and comes near the truth: within
  // its covariance (chi-square with 6 dof; 30 is far in its tail).
  EXPECT_EQ(refined.orbit.epoch_mjd_tdb, arc::kT0);
  const auto truth = arc::truth();
  EXPECT_NEAR(refined.orbit.state[0], truth[0], 1e-4);  // the start is 1e-3 au off
  EXPECT_EQ(refined.n_residuals, rows.rows.size());
  tarsel_od_result_free(&refined);

  // Evaluate: one row from an unknown station among the arc's.
  Rows with_unknown;
  with_unknown.add_object(26, "A");
  const auto obs = arc::observe(26);
  with_unknown.add(obs[7], "A", "unknown-station", "zz9");
  TarselEvaluateResult ev;
  std::memset(&ev, 0, sizeof ev);
  ASSERT_EQ(tarsel_evaluate(context, &start.row(), with_unknown.rows.data(), with_unknown.rows.size(), &config, &ev),
            0)
      << tarsel_last_error();
  ASSERT_EQ(ev.n_residuals, with_unknown.rows.size());
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < ev.n_residuals; ++i) {
    EXPECT_EQ(ev.residuals[i].object_id, nullptr);
    if (i > 0) {
      EXPECT_LE(ev.residuals[i - 1].epoch_mjd_tdb, ev.residuals[i].epoch_mjd_tdb) << i;
    }
    if (ev.residuals[i].obs_id != nullptr && std::string(ev.residuals[i].obs_id) == "unknown-station") {
      unknown = i;
      EXPECT_EQ(ev.residuals[i].rejection_reason, 5);  // unsupported_observatory
      EXPECT_EQ(ev.residuals[i].selected, 0);
    }
  }
  EXPECT_GT(unknown, 0u);
  EXPECT_EQ(ev.num_obs, with_unknown.rows.size());
  // Recomputed for six solved parameters over the selected rows only.
  EXPECT_EQ(ev.dof, 2u * (with_unknown.rows.size() - 1) - 6u);
  const double chi2 = ev.chi2;
  tarsel_evaluate_result_free(&ev);
  EXPECT_EQ(ev.residuals, nullptr);
  EXPECT_EQ(ev.chi2, chi2);  // the statistics survive
  tarsel_evaluate_result_free(&ev);
  tarsel_evaluate_result_free(nullptr);
}

// A Keplerian determination keeps the Cartesian run's state and reports the
// Cartesian covariance carried through the element Jacobian, J P J^T, which
// the library's own state transform computes independently here.
TEST(DetermineExport, KeplerianOutputKeepsTheStateAndMapsTheCovariance) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(27, "A");
  StartOrbit start;
  TarselOdConfig config = basic_config();
  TarselDetermineResults cart = empty_results(), kep = empty_results();
  ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, &start.row(), 1, &config,
                             &cart),
            0)
      << tarsel_last_error();
  config.output_representation = 1;
  ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, &start.row(), 1, &config, &kep),
            0)
      << tarsel_last_error();
  const TarselOdResult& c = cart.outcomes[0].result;
  const TarselOdResult& k = kep.outcomes[0].result;
  EXPECT_EQ(c.covariance_representation, 0);
  EXPECT_EQ(k.covariance_representation, 1);
  // The state went to elements and back: 1e-12 relative.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(k.orbit.state[i], c.orbit.state[i], 1e-12 * std::abs(c.orbit.state[i])) << i;

  TarselState s;
  std::memset(&s, 0, sizeof s);
  s.epoch_mjd_tdb = c.orbit.epoch_mjd_tdb;
  for (int i = 0; i < 6; ++i) s.elements[i] = c.orbit.state[i];
  std::memcpy(s.covariance, c.covariance, sizeof s.covariance);
  s.has_covariance = 1;
  s.representation = 0;
  s.frame = c.orbit.frame;
  s.origin = c.orbit.origin_naif_id;
  TarselState t;
  ASSERT_EQ(tarsel_transform_coordinates_single(context, &s, 1, s.frame, s.origin, &t), 0) << tarsel_last_error();
  // The transform reports angles in degrees; the result keeps radians.
  const double to_rad[6] = {1.0, 1.0, M_PI / 180, M_PI / 180, M_PI / 180, M_PI / 180};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) {
      const double want = t.covariance[6 * i + j] * to_rad[i] * to_rad[j];
      // One Jacobian evaluated twice at states 1e-12 apart: 1e-9 relative to
      // the diagonal scale of the entry.
      const double scale = std::sqrt(std::abs(k.covariance[6 * i + i] * k.covariance[6 * j + j]));
      EXPECT_NEAR(k.covariance[6 * i + j], want, 1e-9 * scale) << i << "," << j;
    }
  }
  tarsel_determine_results_free(&cart);
  tarsel_determine_results_free(&kep);
}

// Evaluate's residuals are the observed minus the library's own ephemeris at
// the same observers and epochs: RA along the sky (times cos Dec) and Dec.
TEST(RefineAndEvaluateExports, EvaluateResidualsMatchTheEphemerisExport) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(28, "A");
  StartOrbit start;
  const TarselOdConfig config = basic_config();
  TarselEvaluateResult ev;
  std::memset(&ev, 0, sizeof ev);
  ASSERT_EQ(tarsel_evaluate(context, &start.row(), rows.rows.data(), rows.rows.size(), &config, &ev), 0)
      << tarsel_last_error();
  ASSERT_EQ(ev.n_residuals, rows.rows.size());
  std::vector<TarselObserverState> observers;
  for (std::size_t i = 0; i < ev.n_residuals; ++i) {
    const std::string code(ev.residuals[i].obs_code, strnlen(ev.residuals[i].obs_code, 4));
    const char* codes[] = {code.c_str()};
    const double epoch = ev.residuals[i].epoch_mjd_tdb;
    TarselObserverResult r{};
    ASSERT_EQ(tarsel_get_observers(context, codes, 1, &epoch, 1, 0, 0, &r), 0) << tarsel_last_error();
    observers.push_back(r.rows[0]);
    tarsel_observer_result_free(&r);
  }
  TarselEphemerisConfig eph;
  std::memset(&eph, 0, sizeof eph);
  eph.propagation.force_model = 1;
  eph.propagation.frame = 1;
  eph.max_light_time_iterations = 8;
  TarselEphemerisResult pred{};
  ASSERT_EQ(tarsel_generate_ephemeris(context, &start.row(), 1, observers.data(), observers.size(), &eph, &pred), 0)
      << tarsel_last_error();
  ASSERT_EQ(pred.n_entries, ev.n_residuals);
  // Find each residual's observation by id: rows come back in epoch order.
  for (std::size_t i = 0; i < ev.n_residuals; ++i) {
    const TarselObservation* o = nullptr;
    for (const TarselObservation& row : rows.rows)
      if (std::strcmp(row.obs_id, ev.residuals[i].obs_id) == 0) o = &row;
    ASSERT_NE(o, nullptr);
    double dra = o->ra - pred.entries[i].ra;
    dra = std::remainder(dra, 360.0);
    const double ra_res = dra * std::cos(o->dec * M_PI / 180) * 3600.0;
    const double dec_res = (o->dec - pred.entries[i].dec) * 3600.0;
    // Two independent predictions of one state through the same force model:
    // 1e-4 arcsec.
    EXPECT_NEAR(ev.residuals[i].ra_residual_arcsec, ra_res, 1e-4) << i;
    EXPECT_NEAR(ev.residuals[i].dec_residual_arcsec, dec_res, 1e-4) << i;
  }
  tarsel_ephemeris_result_free(&pred);
  tarsel_evaluate_result_free(&ev);
}

// Refines on one context from two threads give the sequential results.
TEST(RefineAndEvaluateExports, TwoThreadsRefiningOnOneContextMatchTheSequentialRun) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows a, b;
  a.add_object(29, "A");
  b.add_object(30, "B");
  StartOrbit start;
  const TarselOdConfig config = basic_config();
  TarselOdResult seq[2], par[2];
  std::memset(seq, 0, sizeof seq);
  std::memset(par, 0, sizeof par);
  ASSERT_EQ(tarsel_refine(context, &start.row(), a.rows.data(), a.rows.size(), &config, &seq[0]), 0);
  ASSERT_EQ(tarsel_refine(context, &start.row(), b.rows.data(), b.rows.size(), &config, &seq[1]), 0);
  int32_t status[2] = {-100, -100};
  std::thread t0([&] { status[0] = tarsel_refine(context, &start.row(), a.rows.data(), a.rows.size(), &config, &par[0]); });
  std::thread t1([&] { status[1] = tarsel_refine(context, &start.row(), b.rows.data(), b.rows.size(), &config, &par[1]); });
  t0.join();
  t1.join();
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(status[k], 0);
    EXPECT_EQ(std::memcmp(par[k].orbit.state, seq[k].orbit.state, sizeof seq[k].orbit.state), 0) << k;
    EXPECT_EQ(std::memcmp(par[k].covariance, seq[k].covariance, sizeof seq[k].covariance), 0) << k;
    EXPECT_EQ(par[k].chi2, seq[k].chi2) << k;
    tarsel_od_result_free(&par[k]);
    tarsel_od_result_free(&seq[k]);
  }
}

// Refining a determination against its own observations, with its own
// covariance as prior, leaves it where it is: the fit already sits at the
// minimum of the same cost.
TEST(RefineAndEvaluateExports, RefiningADeterminationBarelyMovesIt) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(31, "A");
  StartOrbit start;
  const TarselOdConfig config = basic_config();
  TarselDetermineResults det = empty_results();
  ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, &start.row(), 1, &config, &det),
            0)
      << tarsel_last_error();
  const TarselOdResult& fit = det.outcomes[0].result;
  TarselOrbit orbit = start.row();
  orbit.state.epoch_mjd_tdb = fit.orbit.epoch_mjd_tdb;
  for (int i = 0; i < 6; ++i) orbit.state.elements[i] = fit.orbit.state[i];
  std::memcpy(orbit.state.covariance, fit.covariance, sizeof orbit.state.covariance);
  orbit.state.has_covariance = 1;
  orbit.state.representation = 0;
  orbit.state.frame = fit.orbit.frame;
  orbit.state.origin = fit.orbit.origin_naif_id;
  TarselOdResult refined;
  std::memset(&refined, 0, sizeof refined);
  ASSERT_EQ(tarsel_refine(context, &orbit, rows.rows.data(), rows.rows.size(), &config, &refined), 0)
      << tarsel_last_error();
  for (int i = 0; i < 6; ++i) {
    const double sigma = std::sqrt(fit.covariance[6 * i + i]);
    EXPECT_LT(std::abs(refined.orbit.state[i] - fit.orbit.state[i]), 1e-3 * sigma) << i;
  }
  tarsel_od_result_free(&refined);
  tarsel_determine_results_free(&det);
}

// 2008 TC3 from its 883 observations of the day before it struck, read by
// the library's own reader and determined through the export on the
// real-data context of the engine's own real-data tests (DE405, the measured
// Earth orientation, the Standard tier without asteroid perturbers): the
// outcome equals the engine's batch bit for bit and its elements meet JPL's
// published ones. About a second: one real determination.
TEST(DetermineExport, ImpactorFromItsRealObservations) {
  static tarsel::testing::ScratchDir dir("od_real");
  static TarselContext* context = new TarselContext(morvek::real_data::build_real_context(dir));
  std::ifstream file(tarsel::testing::source_root() + "/tests/data/astrometry/2008TC3.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TarselObservation* rows = nullptr;
  TarselRadarObservation* radar = nullptr;
  size_t n = 0, n_radar = 0;
  ASSERT_EQ(tarsel_read_ades(text.c_str(), &rows, &n, &radar, &n_radar), 0) << tarsel_last_error();
  ASSERT_EQ(n, 883u);
  // The engine test's settings, written into the record.
  tarsel::testing::ImpactorSettings settings;
  TarselOdConfig& config = settings.config;
  auto od = od_config_from_c(config);
  ASSERT_TRUE(od.ok()) << od.error();
  const morvek::ODConfig engine_config = morvek::real_data::real_config(54746.0);
  EXPECT_EQ(od->excluded_perturbers, engine_config.excluded_perturbers);
  EXPECT_EQ(od->rejection, engine_config.rejection);
  EXPECT_EQ(od->output_epoch, engine_config.output_epoch);
  EXPECT_EQ(od->weighting->layers.size(), engine_config.weighting->layers.size());

  TarselDetermineResults out = empty_results();
  ASSERT_EQ(tarsel_determine(context, rows, n, nullptr, 0, nullptr, 0, &config, &out), 0) << tarsel_last_error();
  ASSERT_EQ(out.n_outcomes, 1u);
  EXPECT_STREQ(out.outcomes[0].object_id, "2008 TC3");
  const TarselOdResult& r = out.outcomes[0].result;

  auto optical = observations_from_c(rows, n);
  ASSERT_TRUE(optical.ok());
  const auto engine = morvek::determine_batch(context->engine, *optical, {}, nullptr, *od);
  ASSERT_EQ(engine.outcomes.size(), 1u);
  ASSERT_TRUE(engine.outcomes[0].ok()) << engine.outcomes[0].error().to_string();
  const morvek::ODResult& fit = engine.outcomes[0].value().fit;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.orbit.state[i], fit.orbit.coordinates(0).elements[i]) << i;
  for (int i = 0; i < 36; ++i) EXPECT_EQ(r.covariance[i], fit.covariance[i / 6][i % 6]) << i;
  EXPECT_EQ(r.chi2, fit.statistics.chi2);
  EXPECT_EQ(r.num_selected, fit.statistics.num_selected);
  EXPECT_EQ(r.dof, fit.statistics.dof);
  ASSERT_EQ(r.n_residuals, fit.residuals.size());
  for (std::size_t i = 0; i < r.n_residuals; ++i) {
    EXPECT_EQ(r.residuals[i].ra_residual_arcsec, fit.residuals[i].ra_residual_arcsec) << i;
    EXPECT_EQ(r.residuals[i].dec_residual_arcsec, fit.residuals[i].dec_residual_arcsec) << i;
    EXPECT_EQ(r.residuals[i].chi2, fit.residuals[i].chi2) << i;
  }

  // Heliocentric ecliptic elements at MJD 54746.0 TDB against JPL's: 2e-4
  // in a and e and 0.01 degree in the angles, the engine test's gate.
  TarselState s;
  std::memset(&s, 0, sizeof s);
  s.epoch_mjd_tdb = r.orbit.epoch_mjd_tdb;
  for (int i = 0; i < 6; ++i) s.elements[i] = r.orbit.state[i];
  s.frame = r.orbit.frame;
  s.origin = r.orbit.origin_naif_id;
  TarselState k;
  ASSERT_EQ(tarsel_transform_coordinates_single(context, &s, 1, 1, 10, &k), 0) << tarsel_last_error();
  EXPECT_NEAR(k.epoch_mjd_tdb, 54746.0, 1e-9);
  const double published[6] = {1.308201, 0.312065, 2.54220, 194.101138, 234.44897, 330.7541};
  const double tolerance[6] = {2e-4, 2e-4, 0.01, 0.01, 0.01, 0.01};
  for (int j = 0; j < 6; ++j) {
    const double d = j < 2 ? k.elements[j] - published[j] : std::remainder(k.elements[j] - published[j], 360.0);
    EXPECT_LT(std::abs(d), tolerance[j]) << j;
  }
  tarsel_determine_results_free(&out);
  tarsel_observations_free(rows, n);
}

// Sessions: the counters and mask on a fixed set of rows, then refits of
// the arc against the one-shot determination.
TEST(SessionExports, CountersMaskAndRefusals) {
  Rows rows;
  rows.add_object(27, "S", 6);
  const TarselOdConfig config = basic_config();
  EXPECT_EQ(tarsel_session_new(nullptr, 0, &config), nullptr);
  EXPECT_STREQ(tarsel_last_error(), "null pointer argument");
  TarselOdConfig bad = config;
  bad.solve_for = 9;
  EXPECT_EQ(tarsel_session_new(rows.rows.data(), rows.rows.size(), &bad), nullptr);
  EXPECT_STREQ(tarsel_last_error(), "unknown solve_for code: 9");
  for (auto f : {tarsel_session_n_observations, tarsel_session_n_masked, tarsel_session_n_active,
                 tarsel_session_history_len})
    EXPECT_EQ(f(nullptr), 0u);
  tarsel_session_free(nullptr);
  EXPECT_EQ(tarsel_session_is_masked(nullptr, 0), -1);
  EXPECT_EQ(tarsel_session_mask(nullptr, 0), -1);
  EXPECT_STREQ(tarsel_last_error(), "null session");
  EXPECT_EQ(tarsel_session_unmask_all(nullptr), -1);

  TarselSession* s = tarsel_session_new(rows.rows.data(), rows.rows.size(), &config);
  ASSERT_NE(s, nullptr) << tarsel_last_error();
  EXPECT_EQ(tarsel_session_n_observations(s), 6u);
  EXPECT_EQ(tarsel_session_n_active(s), 6u);
  EXPECT_EQ(tarsel_session_history_len(s), 0u);
  TarselSessionDiff diff;
  EXPECT_EQ(tarsel_session_diff(s, 0, &diff), -1);
  EXPECT_STREQ(tarsel_last_error(), "prior_idx 0 out of bounds (history has 0)");
  EXPECT_EQ(tarsel_session_mask(s, 2), 0);
  EXPECT_EQ(tarsel_session_mask(s, 2), 0);
  EXPECT_EQ(tarsel_session_n_masked(s), 1u);
  EXPECT_EQ(tarsel_session_n_active(s), 5u);
  EXPECT_EQ(tarsel_session_is_masked(s, 2), 1);
  EXPECT_EQ(tarsel_session_is_masked(s, 1), 0);
  EXPECT_EQ(tarsel_session_is_masked(s, 6), -1);
  EXPECT_EQ(tarsel_session_mask(s, 6), -1);
  EXPECT_STREQ(tarsel_last_error(), "mask index 6 out of bounds (session has 6 observations)");
  EXPECT_EQ(tarsel_session_unmask(s, 7), -1);
  EXPECT_STREQ(tarsel_last_error(), "unmask index 7 out of bounds (session has 6 observations)");
  EXPECT_EQ(tarsel_session_unmask(s, 2), 0);
  EXPECT_EQ(tarsel_session_n_masked(s), 0u);
  TarselOdResult out;
  std::memset(&out, 0xAB, sizeof out);
  const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(&out),
                                          reinterpret_cast<unsigned char*>(&out) + sizeof out);
  EXPECT_EQ(tarsel_session_get_history(s, 0, &out), -1);
  EXPECT_STREQ(tarsel_last_error(), "history index 0 out of bounds (history has 0)");
  EXPECT_EQ(tarsel_session_refine(s, nullptr, &out), -1);
  EXPECT_STREQ(tarsel_last_error(), "null pointer argument");
  // Every observation masked: the determination fails, nothing changes.
  for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(tarsel_session_mask(s, i), 0);
  EXPECT_EQ(tarsel_session_refine(s, tarsel::testing::data_dir_context(), &out), -2);
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("session.refine failed: ", 0), 0u) << tarsel_last_error();
  EXPECT_EQ(tarsel_session_history_len(s), 0u);
  EXPECT_EQ(tarsel_session_n_masked(s), 6u);
  EXPECT_EQ(std::memcmp(&out, before.data(), sizeof out), 0);
  EXPECT_EQ(tarsel_session_unmask_all(s), 0);
  EXPECT_EQ(tarsel_session_n_masked(s), 0u);
  tarsel_session_free(s);

  // An output epoch outside the kernels is refused before the refit, which
  // would fail only at its last step.
  TarselOdConfig jd = config;
  jd.output_epoch.mjd_tdb = arc::kT0 + 2400000.5;
  TarselSession* late = tarsel_session_new(rows.rows.data(), rows.rows.size(), &jd);
  ASSERT_NE(late, nullptr) << tarsel_last_error();
  EXPECT_EQ(tarsel_session_refine(late, tarsel::testing::data_dir_context(), &out), -1);
  EXPECT_STREQ(tarsel_last_error(),
               "output_epoch.mjd_tdb = 2453000.5 lies outside the loaded ephemeris coverage, MJD TDB 50449.0 to "
               "55198.0: the fitted orbit could not be propagated there; is this a JD? MJD = JD − 2400000.5");
  EXPECT_EQ(tarsel_session_history_len(late), 0u);
  tarsel_session_free(late);
}

TEST(SessionExports, RefitsMatchTheDeterminationAndStartWarm) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(28, "S");
  const TarselOdConfig config = basic_config();
  TarselDetermineResults once = empty_results();
  ASSERT_EQ(tarsel_determine(context, rows.rows.data(), rows.rows.size(), nullptr, 0, nullptr, 0, &config, &once), 0)
      << tarsel_last_error();
  ASSERT_EQ(once.n_outcomes, 1u);
  const TarselOdResult& reference = once.outcomes[0].result;

  TarselSession* s = tarsel_session_new(rows.rows.data(), rows.rows.size(), &config);
  ASSERT_NE(s, nullptr) << tarsel_last_error();
  TarselOdResult first, warm, masked, copy;
  std::memset(&first, 0, sizeof first);
  ASSERT_EQ(tarsel_session_refine(s, context, &first), 0) << tarsel_last_error();
  // The same pipeline on the same rows: equal to rounding.
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(first.orbit.state[k], reference.orbit.state[k], 1e-12 * std::abs(reference.orbit.state[k])) << k;
  }
  EXPECT_EQ(first.n_residuals, reference.n_residuals);

  std::memset(&warm, 0, sizeof warm);
  ASSERT_EQ(tarsel_session_refine(s, context, &warm), 0) << tarsel_last_error();
  EXPECT_LE(warm.iterations, first.iterations);
  // The warm start reaches the same minimum: within 1e-3 of each sigma.
  for (int k = 0; k < 6; ++k) {
    const double sigma = std::sqrt(first.orbit.covariance[7 * k]);
    EXPECT_NEAR(warm.orbit.state[k], first.orbit.state[k], 1e-3 * sigma) << k;
  }
  TarselSessionDiff diff;
  ASSERT_EQ(tarsel_session_diff(s, 1, &diff), 0);
  EXPECT_EQ(diff.iterations_delta, 0);
  EXPECT_EQ(diff.n_observations_delta, 0);
  EXPECT_EQ(diff.reduced_chi2_delta, 0.0);
  EXPECT_EQ(diff.update_norm_current, diff.update_norm_prior);

  // Three observations masked: three fewer residual rows, none of them.
  const std::size_t n = rows.rows.size();
  const std::size_t gone[] = {1, n / 2, n - 2};
  for (std::size_t i : gone) ASSERT_EQ(tarsel_session_mask(s, i), 0);
  EXPECT_EQ(tarsel_session_n_masked(s), 3u);
  std::memset(&masked, 0, sizeof masked);
  ASSERT_EQ(tarsel_session_refine(s, context, &masked), 0) << tarsel_last_error();
  EXPECT_EQ(masked.n_residuals, n - 3);
  for (std::size_t r = 0; r < masked.n_residuals; ++r) {
    for (std::size_t i : gone) EXPECT_STRNE(masked.residuals[r].obs_id, rows.rows[i].obs_id);
  }
  ASSERT_EQ(tarsel_session_diff(s, 0, &diff), 0);
  EXPECT_EQ(diff.n_observations_delta, -3);

  // The oldest entry again, as an independent copy that outlives the session.
  std::memset(&copy, 0, sizeof copy);
  ASSERT_EQ(tarsel_session_get_history(s, 0, &copy), 0) << tarsel_last_error();
  EXPECT_EQ(tarsel_session_history_len(s), 3u);
  tarsel_session_free(s);
  EXPECT_EQ(std::memcmp(copy.orbit.state, first.orbit.state, sizeof first.orbit.state), 0);
  EXPECT_EQ(std::memcmp(copy.covariance, first.covariance, sizeof first.covariance), 0);
  EXPECT_EQ(copy.iterations, first.iterations);
  EXPECT_EQ(copy.reduced_chi2, first.reduced_chi2);
  ASSERT_EQ(copy.n_residuals, first.n_residuals);
  for (std::size_t r = 0; r < copy.n_residuals; ++r) EXPECT_STREQ(copy.residuals[r].obs_id, first.residuals[r].obs_id);
  for (TarselOdResult* r : {&first, &warm, &masked, &copy}) tarsel_od_result_free(r);
  tarsel_determine_results_free(&once);
}

TEST(SessionExports, KeplerianOutputRefitsFromTheCartesianSeed) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(28, "S");
  const TarselOdConfig cartesian = basic_config();
  TarselOdConfig keplerian = cartesian;
  keplerian.output_representation = 1;
  TarselSession* a = tarsel_session_new(rows.rows.data(), rows.rows.size(), &cartesian);
  TarselSession* b = tarsel_session_new(rows.rows.data(), rows.rows.size(), &keplerian);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TarselOdResult ra, rb;
    std::memset(&ra, 0, sizeof ra);
    std::memset(&rb, 0, sizeof rb);
    ASSERT_EQ(tarsel_session_refine(a, context, &ra), 0) << tarsel_last_error();
    ASSERT_EQ(tarsel_session_refine(b, context, &rb), 0) << tarsel_last_error();
    EXPECT_EQ(rb.covariance_representation, 1);
    // The Keplerian round trip of the seed costs a few ulps per refit; the
    // fits agree far inside their sigmas.
    for (int k = 0; k < 6; ++k) {
      const double sigma = std::sqrt(ra.orbit.covariance[7 * k]);
      EXPECT_NEAR(rb.orbit.state[k], ra.orbit.state[k], 1e-3 * sigma) << k;
    }
    tarsel_od_result_free(&ra);
    tarsel_od_result_free(&rb);
  }
  tarsel_session_free(a);
  tarsel_session_free(b);
}

// The force model a session reuses: built once for the first refit, served
// again while the data are the same, rebuilt after an SPK addition and on
// another context, forgotten when a build fails. The counter is the test
// build's own count of builds of the session's internals, so the requests
// are made through them directly; the refits go through the library.
TEST(SessionExports, CachedSystemFollowsTheData) {
  const tarsel::testing::ScratchDir dir("session_cache");
  tarsel::testing::write_fixture_data_dir(dir.path());
  const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_BASIC};
  TarselContext* context = tarsel_context_from_data_dir_with(dir.path().c_str(), &options);
  ASSERT_NE(context, nullptr) << tarsel_last_error();
  Rows rows;
  rows.add_object(28, "S");
  const TarselOdConfig config = basic_config();
  TarselSession* s = tarsel_session_new(rows.rows.data(), rows.rows.size(), &config);
  ASSERT_NE(s, nullptr) << tarsel_last_error();

  // Through the library: the refit leaves its force model with the session
  // and in the context's cache, and the second refit takes that same one.
  TarselOdResult out;
  std::memset(&out, 0, sizeof out);
  ASSERT_EQ(tarsel_session_refine(s, context, &out), 0) << tarsel_last_error();
  tarsel_od_result_free(&out);
  const trelline::BuiltSystem* first = s->system.lock().get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, context->engine.fit_system_cache().entry.get());
  EXPECT_TRUE(first->built_from(context->engine.ephemeris()));
  EXPECT_EQ(first->encounter_timescale_divisor(), s->config.propagation_config().encounter_timescale_divisor());
  ASSERT_EQ(tarsel_session_refine(s, context, &out), 0) << tarsel_last_error();
  tarsel_od_result_free(&out);
  EXPECT_EQ(s->system.lock().get(), first);

  // Through the internals, counting builds.
  const std::uint64_t builds = session_system_builds();
  EXPECT_EQ(session_fit_system(*s, context->engine).get(), first);
  EXPECT_EQ(session_system_builds(), builds);

  // The session holds no share of the kernels, so an SPK can still be added;
  // the generation moves and the next request builds anew.
  const std::uint64_t generation = s->system_generation;
  ASSERT_EQ(tarsel_context_with_spk(context, tarsel::testing::kernel_path("de405s_littleendian.bsp").c_str()), 0)
      << tarsel_last_error();
  EXPECT_TRUE(s->system.expired());
  auto rebuilt = session_fit_system(*s, context->engine);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(session_system_builds(), builds + 1);
  EXPECT_EQ(s->system_generation, generation + 1);
  EXPECT_EQ(session_fit_system(*s, context->engine), rebuilt);
  EXPECT_EQ(session_system_builds(), builds + 1);

  // Another context: a system of its own data, not this one's.
  TarselContext* other = tarsel::testing::data_dir_context();
  other->engine.fit_system_cache().entry.reset();
  auto foreign = session_fit_system(*s, other->engine);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(session_system_builds(), builds + 2);
  EXPECT_TRUE(foreign->built_from(other->engine.ephemeris()));
  EXPECT_FALSE(foreign->built_from(context->engine.ephemeris()));
  // Back on the first context its cached system serves again, unbuilt.
  EXPECT_EQ(session_fit_system(*s, context->engine), rebuilt);
  EXPECT_EQ(session_system_builds(), builds + 2);
  tarsel_session_free(s);
  foreign.reset();

  // A build that fails (the Standard tier on planets alone) forgets the
  // session's system, though that system is still alive elsewhere; the
  // refit then runs without one and fails on its own.
  TarselContext* planets = tarsel_context_new_minimal(tarsel::testing::kernel_path("de405s_littleendian.bsp").c_str(),
                                                      tarsel::testing::kernel_path("gm_de440.tpc").c_str());
  ASSERT_NE(planets, nullptr) << tarsel_last_error();
  TarselOdConfig standard = config;
  standard.force_model = 2;
  TarselSession* t = tarsel_session_new(rows.rows.data(), rows.rows.size(), &standard);
  ASSERT_NE(t, nullptr) << tarsel_last_error();
  t->system = rebuilt;  // as if an earlier refit had left it
  const std::uint64_t before = session_system_builds();
  EXPECT_FALSE(session_fit_system(*t, planets->engine));
  EXPECT_EQ(session_system_builds(), before + 1);
  EXPECT_TRUE(t->system.expired());
  EXPECT_EQ(tarsel_session_refine(t, planets, &out), -2);
  EXPECT_EQ(std::string(tarsel_last_error()).rfind("session.refine failed: ", 0), 0u) << tarsel_last_error();
  EXPECT_EQ(tarsel_session_history_len(t), 0u);
  tarsel_session_free(t);
  tarsel_context_free(planets);
  rebuilt.reset();
  tarsel_context_free(context);
}

// A valid debiasing table of six catalogue columns (none of them the arc's
// Gaia2, so it corrects nothing); its NSIDE tells the files apart.
void write_debiasing_table(const std::filesystem::path& path, int nside) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "! NSIDE=" << nside << "\n! a b c d e f\n";
  for (int column = 0; column < 6; ++column) out << "0.1 0.2 0 0 ";
  out << "\n";
}

// A session is made without a context, so the unnamed debiasing table is
// read at each refit from the data directory of that refit's context, never
// from the default directory (here one with a valid table): a context whose
// bias.dat is a placeholder fails the refit naming that file and the way
// out, and changes nothing; a context with a real table refits.
TEST(SessionExports, EachRefitReadsTheDebiasingTableOfItsContextsDirectory) {
  const tarsel::testing::ScratchDir dir("session_debias");
  std::filesystem::create_directories(dir.path() / "default");
  write_debiasing_table(dir.path() / "default" / "bias.dat", 2);
  tarsel::testing::write_fixture_data_dir(dir.path() / "placeholder");
  tarsel::testing::write_fixture_data_dir(dir.path() / "real");
  write_debiasing_table(dir.path() / "real" / "bias.dat", 4);
  const char* old = std::getenv("TARSEL_DATA_DIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TARSEL_DATA_DIR", (dir.path() / "default").c_str(), 1);
  const TarselDataDirOptions options{TARSEL_DATA_REFRESH_OFF, TARSEL_DATA_TIER_BASIC};
  TarselContext* placeholder = tarsel_context_from_data_dir_with((dir.path() / "placeholder").c_str(), &options);
  TarselContext* real = tarsel_context_from_data_dir_with((dir.path() / "real").c_str(), &options);
  Rows rows;
  rows.add_object(28, "S");
  TarselOdConfig config = basic_config();
  config.debiasing.enabled = 1;
  TarselSession* s = tarsel_session_new(rows.rows.data(), rows.rows.size(), &config);
  TarselOdResult out;
  std::memset(&out, 0, sizeof out);
  const std::int32_t refused = s != nullptr && placeholder != nullptr ? tarsel_session_refine(s, placeholder, &out) : 0;
  const std::string refusal = tarsel_last_error();
  const std::size_t history_after_refusal = tarsel_session_history_len(s);
  const std::int32_t refit = s != nullptr && real != nullptr ? tarsel_session_refine(s, real, &out) : -9;
  const std::string refit_error = tarsel_last_error();
  if (old != nullptr) {
    ::setenv("TARSEL_DATA_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TARSEL_DATA_DIR");
  }
  ASSERT_NE(placeholder, nullptr);
  ASSERT_NE(real, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(refusal, "failed to load debiasing table from " + (dir.path() / "placeholder" / "bias.dat").string() +
                         ": invalid debiasing table: data line before catalog codes header; provide a debiasing "
                         "table there, name one in debiasing.bias_dat_path, or turn debiasing off "
                         "(debiasing.enabled = false) to determine without it");
  EXPECT_EQ(history_after_refusal, 0u);
  EXPECT_EQ(refit, 0) << refit_error;
  EXPECT_EQ(tarsel_session_history_len(s), 1u);
  if (refit == 0) tarsel_od_result_free(&out);
  tarsel_session_free(s);
  tarsel_context_free(real);
  tarsel_context_free(placeholder);
}

// A conversion that fails part way (an injected allocation failure of the
// residual rows) leaves a garbage-filled record exactly as it was; the next
// conversion of the same entry succeeds.
TEST(SessionExports, FailedConversionLeavesTheRecordUntouched) {
  TarselContext* context = tarsel::testing::data_dir_context();
  Rows rows;
  rows.add_object(28, "S");
  const TarselOdConfig config = basic_config();
  TarselSession* s = tarsel_session_new(rows.rows.data(), rows.rows.size(), &config);
  ASSERT_NE(s, nullptr) << tarsel_last_error();
  TarselOdResult first;
  std::memset(&first, 0, sizeof first);
  ASSERT_EQ(tarsel_session_refine(s, context, &first), 0) << tarsel_last_error();
  // The residual rows are the first array filled, the warnings the last (the
  // rows then released again); a fit without warnings allocates none.
  std::vector<const char*> arrays = {"residuals"};
  if (first.n_warnings > 0) arrays.push_back("warnings");
  for (const char* array : arrays) {
    SCOPED_TRACE(array);
    TarselOdResult out;
    std::memset(&out, 0xAB, sizeof out);
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(&out),
                                            reinterpret_cast<unsigned char*>(&out) + sizeof out);
    fail_next_od_allocation(array);
    const auto failed = session_orbit_to_c(s->history[0], out);
    fail_next_od_allocation("");
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, std::string("allocation failed for the OD ") + array + " array");
    EXPECT_EQ(std::memcmp(&out, before.data(), sizeof out), 0);
  }
  TarselOdResult again;
  std::memset(&again, 0, sizeof again);
  ASSERT_FALSE(session_orbit_to_c(s->history[0], again));
  EXPECT_EQ(std::memcmp(again.orbit.state, first.orbit.state, sizeof first.orbit.state), 0);
  EXPECT_EQ(again.n_residuals, first.n_residuals);
  tarsel_od_result_free(&again);
  tarsel_od_result_free(&first);
  tarsel_session_free(s);
}

}}  // namespace
}  // namespace tarsel::capi
