// The propagation exports and their result queries: refusals with their
// texts and statuses, the prebuilt-system road and its guard, the result
// conversion on hand-made engine results (row blocks of uneven length, event
// rows, mixtures) and the queries over the retained result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "handles.hpp"
#include "minimal_context_test.hpp"
#include "propagation_result.hpp"
#include "tarsel.h"
#include "testsupport/alloc_counter.hpp"
#include "testsupport/kernel_writer.hpp"

namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::test_kernel;

std::string last() {
  const char* m = tarsel_last_error();
  return m == nullptr ? std::string() : std::string(m);
}

constexpr double kT0 = 54000.0;  // MJD TDB (2006), inside the DE405 subset

// A main-belt orbit on a near-circular path at 2.5 au, heliocentric ICRF,
// with a small diagonal covariance.
TarselOrbit main_belt(const char* orbit_id, const char* object_id, bool with_covariance) {
  TarselOrbit o;
  std::memset(&o, 0, sizeof o);
  o.state.epoch_mjd_tdb = kT0;
  const double v = 0.01720209895 / std::sqrt(2.5);
  const double elements[6] = {2.5, 0.1, 0.05, -0.001, v * 0.917, v * 0.397};
  std::memcpy(o.state.elements, elements, sizeof elements);
  o.state.representation = 0;
  o.state.frame = 0;
  o.state.origin = 10;
  if (with_covariance) {
    for (int i = 0; i < 6; ++i) o.state.covariance[i * 7] = i < 3 ? 1e-12 : 1e-16;
    o.state.has_covariance = 1;
  }
  o.orbit_id = orbit_id;
  o.object_id = object_id;
  o.phot_system = -1;
  return o;
}

TarselPropagationConfig basic_config() {
  TarselPropagationConfig c;
  std::memset(&c, 0, sizeof c);
  c.force_model = 1;
  c.compute_stm = 1;
  return c;
}

// A result that frees itself.
struct Owned {
  TarselPropagationResult r{};
  ~Owned() { tarsel_propagation_result_free(&r); }
};

// A context of the DE405 subset (1997-2010, every chain the Basic tier reads)
// and the DE440 GMs.
TarselContext* de405s_context() {
  return tarsel_context_new_minimal(test_kernel("de405s_littleendian.bsp").c_str(),
                                    test_kernel("gm_de440.tpc").c_str());
}

class Propagate : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = de405s_context();
    ASSERT_NE(context_, nullptr) << tarsel_last_error();
  }
  void TearDown() override { tarsel_context_free(context_); }
  TarselContext* context_ = nullptr;
};

TEST_F(Propagate, RefusesNullPointersBadInputsAndLeavesOutUntouched) {
  const TarselOrbit orbit = main_belt("a", "A", false);
  const double epochs[] = {kT0, kT0 + 1.0};
  const TarselPropagationConfig config = basic_config();
  TarselPropagationConfig bad_frame = config;
  bad_frame.frame = -1;
  TarselOrbit bad_origin = orbit;
  bad_origin.state.origin = 12345;
  // With dt_min above the largest step every step passes the floor and the
  // error control is off: the run would succeed with wrong states.
  TarselPropagationConfig floor_above_ceiling = config;
  floor_above_ceiling.dt_min = 200.0;
  const double nan_epoch[] = {kT0 + 1.0, std::nan(""), kT0 + 2.0};
  TarselPropagationResult out{};
  out.n_rows = 77;  // a sentinel: no failure may write the record

  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
    std::string message;  // a prefix
  };
  TarselContext* ctx = context_;
  const Case cases[] = {
      {"null context", [&] { return tarsel_propagate(nullptr, &orbit, 1, epochs, 2, &config, &out); }, -1,
       "null pointer argument"},
      {"null orbits with a count of 0",
       [&] { return tarsel_propagate(ctx, nullptr, 0, epochs, 2, &config, &out); }, -1, "null pointer argument"},
      {"null epochs with a count of 0",
       [&] { return tarsel_propagate(ctx, &orbit, 1, nullptr, 0, &config, &out); }, -1, "null pointer argument"},
      {"null config", [&] { return tarsel_propagate(ctx, &orbit, 1, epochs, 2, nullptr, &out); }, -1,
       "null pointer argument"},
      {"null out", [&] { return tarsel_propagate(ctx, &orbit, 1, epochs, 2, &config, nullptr); }, -1,
       "null pointer argument"},
      {"unknown frame code", [&] { return tarsel_propagate(ctx, &orbit, 1, epochs, 2, &bad_frame, &out); }, -1,
       "Invalid argument: unknown frame code: -1"},
      {"unknown origin", [&] { return tarsel_propagate(ctx, &bad_origin, 1, epochs, 2, &config, &out); }, -1,
       "orbit 0: "},
      {"no epochs", [&] { return tarsel_propagate(ctx, &orbit, 1, epochs, 0, &config, &out); }, -2,
       "Propagation error: Times array is empty"},
      {"dt_min above dt_max",
       [&] { return tarsel_propagate(ctx, &orbit, 1, epochs, 2, &floor_above_ceiling, &out); }, -1,
       "Invalid argument: dt_min = 200 days exceeds dt_max = 100 days"},
      {"a NaN target epoch", [&] { return tarsel_propagate(ctx, &orbit, 1, nan_epoch, 3, &config, &out); }, -1,
       "Invalid argument: target epoch at index 1 (of 3) is NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(last().rfind(c.message, 0), 0u) << last();
    EXPECT_EQ(out.n_rows, 77u);
    EXPECT_EQ(out.rows, nullptr);
  }
}

TEST_F(Propagate, RowsCarryStatesMatricesAndIdentifiers) {
  const TarselOrbit orbits[] = {main_belt("first", "Alpha", true), main_belt("second", "Beta", false)};
  const double epochs[] = {kT0, kT0 + 1.0, kT0 + 2.0};
  const TarselPropagationConfig config = basic_config();
  Owned o;
  ASSERT_EQ(tarsel_propagate(context_, orbits, 2, epochs, 3, &config, &o.r), 0) << last();
  ASSERT_EQ(o.r.n_rows, 6u);
  ASSERT_NE(o.r.handle, nullptr);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const TarselPropagationRow& row = o.r.rows[i];
    EXPECT_STREQ(o.r.object_ids[i], i < 3 ? "first" : "second");
    EXPECT_EQ(row.epoch_mjd_tdb, epochs[i % 3]);
    EXPECT_EQ(row.frame, 0);
    EXPECT_EQ(row.origin_naif_id, 0);  // rows are barycentric
    EXPECT_EQ(row.has_covariance, i < 3 ? 1 : 0);
    EXPECT_EQ(row.has_stm, 1);
    EXPECT_EQ(row.resolved_kind, TARSEL_COVARIANCE_KIND_LINEAR);
    EXPECT_EQ(row.joint.state_param_cross, nullptr);
  }
  // A zero-length propagation: the heliocentric state moved to the
  // barycentre and the identity map come back (1e-14 au, au/day: rounding
  // of the shift by the Sun's state).
  TarselStateResult sun{};
  ASSERT_EQ(tarsel_get_states(context_, 10, 0, &kT0, 1, 0, &sun), 0) << last();
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(o.r.rows[0].state[k], orbits[0].state.elements[k] + sun.rows[0].state[k], 1e-14);
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(o.r.rows[0].stm[k * 6 + j], k == j ? 1.0 : 0.0, 1e-12);
  }
  tarsel_state_result_free(&sun);
  // The orbit moves about 0.011 au a day along its path.
  const double dy = o.r.rows[1].state[1] - o.r.rows[0].state[1];
  EXPECT_GT(dy, 0.009);
  EXPECT_LT(dy, 0.012);
  // Both orbits start from the same state: their rows agree bit for bit.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(o.r.rows[2].state[k], o.r.rows[5].state[k]);
}

// A body named in excluded_perturbers leaves the force model: a year of the
// main-belt orbit matches the same context whose GM file gives Jupiter's
// barycentre no mass, and differs from the full model by Jupiter's pull.
TEST_F(Propagate, ExcludedPerturbersLeaveTheForceModel) {
  std::ifstream in(test_kernel("gm_de440.tpc"));
  std::string gm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string jupiter = "BODY5_GM       = ( 1.2671276409999998E+08 )";
  const std::size_t at = gm.find(jupiter);
  ASSERT_NE(at, std::string::npos);
  gm.replace(at, jupiter.size(), "BODY5_GM       = ( 0.0 )");
  const tarsel::testing::ScratchDir dir("capi_excluded_jupiter");
  const std::string massless = dir.write_text("gm_no_jupiter.tpc", gm);
  TarselContext* weightless =
      tarsel_context_new_minimal(test_kernel("de405s_littleendian.bsp").c_str(), massless.c_str());
  ASSERT_NE(weightless, nullptr) << last();

  const TarselOrbit orbit = main_belt("a", "A", false);
  const double epochs[] = {kT0 + 365.25};
  const int32_t excluded[] = {5};
  TarselPropagationConfig config = basic_config();
  Owned whole, reference;
  ASSERT_EQ(tarsel_propagate(context_, &orbit, 1, epochs, 1, &config, &whole.r), 0) << last();
  ASSERT_EQ(tarsel_propagate(weightless, &orbit, 1, epochs, 1, &config, &reference.r), 0) << last();
  config.excluded_perturbers = excluded;
  config.n_excluded_perturbers = 1;
  Owned without;
  ASSERT_EQ(tarsel_propagate(context_, &orbit, 1, epochs, 1, &config, &without.r), 0) << last();
  tarsel_context_free(weightless);
  ASSERT_EQ(without.r.n_rows, 1u);
  ASSERT_EQ(reference.r.n_rows, 1u);
  const double* got = without.r.rows[0].state;
  const double* want = reference.r.rows[0].state;
  const double* all = whole.r.rows[0].state;
  // The same force model summed the same way: equal to rounding.
  EXPECT_LT(std::hypot(got[0] - want[0], got[1] - want[1], got[2] - want[2]), 1e-14);
  // Jupiter at about 3 au pulls the orbit differently from the Sun by some
  // 1e-8 au/day^2: a tenth of a milli-au or more over a year.
  EXPECT_GT(std::hypot(got[0] - all[0], got[1] - all[1], got[2] - all[2]), 1e-4);
}

TEST_F(Propagate, FreeZeroesTheRecordAndIsHarmlessTwiceAndOnNull) {
  const TarselOrbit orbit = main_belt("a", "A", true);
  const double epochs[] = {kT0 + 1.0};
  const TarselPropagationConfig config = basic_config();
  TarselPropagationResult r{};
  ASSERT_EQ(tarsel_propagate(context_, &orbit, 1, epochs, 1, &config, &r), 0) << last();
  tarsel_propagation_result_free(&r);
  const TarselPropagationResult zero{};
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
  tarsel_propagation_result_free(&r);
  tarsel_propagation_result_free(nullptr);
  tarsel_orbit_covariance_free(nullptr);
  // A freed record has no handle left to query.
  TarselTaggedCovariance tc;
  EXPECT_EQ(tarsel_propagation_covariance_at_cartesian(&r, 0, 0, &tc), -1);
  EXPECT_EQ(last(), "propagation result carries no retained handle");
  TarselTaggedCovarianceSeries* series = reinterpret_cast<TarselTaggedCovarianceSeries*>(&tc);
  EXPECT_EQ(tarsel_propagation_covariance_series_cartesian(&r, 0, &series), -1);
  EXPECT_EQ(series, nullptr);
  TarselOrbitCovariance joint;
  EXPECT_EQ(tarsel_propagation_joint_at(&r, 0, 0, &joint), -1);
  EXPECT_EQ(last(), "propagation result carries no retained handle");
}

// A success leaves the last-error slot as it was, unless its result is
// weaker than it looks: then the slot holds the result's warnings, stored at
// a new address. Two such results: steps that a 100-day floor kept under a
// 1e-12 tolerance (the orbit's own steps are a few tens of days), and Monte
// Carlo samples whose one run to the end needs more steps than the limit
// that the nominal legs, one driver call per 100-day target, stay inside.
TEST_F(Propagate, ASuccessWeakerThanItLooksLeavesItsWarningsInTheLastErrorSlot) {
  const TarselOrbit plain_orbit = main_belt("a", "A", false);
  const TarselOrbit sampled_orbit = main_belt("s", "S", true);
  double epochs[10];
  for (int k = 0; k < 10; ++k) epochs[k] = kT0 + 100.0 * (k + 1);
  TarselPropagationConfig plain = basic_config();
  plain.compute_stm = 0;
  TarselPropagationConfig floored = plain;
  floored.dt_min = 100.0;
  floored.epsilon = 1e-12;
  TarselPropagationConfig sampled = plain;
  sampled.uncertainty_method.tag = TARSEL_UNCERTAINTY_MONTE_CARLO;
  sampled.uncertainty_method.mc_n_samples = 4;
  sampled.uncertainty_method.has_mc_seed = 1;
  sampled.uncertainty_method.mc_seed = 3;
  sampled.max_steps = 12;
  const struct {
    const char* what;
    const TarselOrbit* orbit;
    const TarselPropagationConfig* config;
    const char* warning;  // the slot's prefix after the call; null: the slot is untouched
  } cases[] = {
      {"steps within tolerance", &plain_orbit, &plain, nullptr},
      {"steps kept at the floor", &plain_orbit, &floored,
       "propagation warning: StepsAcceptedAtFloor { orbit_id: \"a\", n_steps: "},
      {"Monte Carlo samples that failed", &sampled_orbit, &sampled,
       "propagation warning: MonteCarloSampleRunsFailed { orbit_id: \"s\", n_failed: 4, n_samples: 4, first_error: "
       "\"Monte Carlo sample 0: Max steps exceeded: 12 steps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarselPropagationResult untouched{};
    ASSERT_EQ(tarsel_propagate(nullptr, c.orbit, 1, epochs, 10, c.config, &untouched), -1);
    const char* before = tarsel_last_error();
    Owned o;
    ASSERT_EQ(tarsel_propagate(context_, c.orbit, 1, epochs, 10, c.config, &o.r), 0) << last();
    EXPECT_EQ(o.r.n_rows, 10u);
    if (c.warning == nullptr) {
      EXPECT_EQ(tarsel_last_error(), before);
      EXPECT_EQ(last(), "null pointer argument");
    } else {
      EXPECT_NE(tarsel_last_error(), before);
      EXPECT_EQ(last().rfind(c.warning, 0), 0u) << last();
      EXPECT_EQ(last().find('\n'), std::string::npos) << last();  // one warning, one line
    }
  }
}

// A large kernel is read as the propagation needs it: one cut short after
// the context was made fails the propagation with an error that names it,
// and the process goes on.
TEST(PropagateKernelCut, APlanetaryKernelCutAfterTheContextWasMadeFailsThePropagationNamingIt) {
  const tarsel::testing::ScratchDir dir("capi_kernel_cut");
  const std::string kernel = (dir.path() / "de405.bsp").string();
  std::filesystem::copy_file(test_kernel("de405_casacore_1959_2060.bsp"), kernel);
  TarselContext* context = tarsel_context_new_minimal(kernel.c_str(), test_kernel("gm_de440.tpc").c_str());
  ASSERT_NE(context, nullptr) << last();
  // This DE405 holds no planet centres; they are put at their barycentres.
  const std::string planets = dir.write("planets.bsp", tarsel::testing::inner_planets_at_barycentres_spk());
  ASSERT_EQ(tarsel_context_with_spk(context, planets.c_str()), 0) << last();
  const TarselOrbit orbit = main_belt("a", "A", false);
  const TarselPropagationConfig config = basic_config();
  const double near[] = {kT0 + 10.0};
  const auto rows = [&](const double* epochs) {
    Owned o;
    EXPECT_EQ(tarsel_propagate(context, &orbit, 1, epochs, 1, &config, &o.r), 0) << last();
    return o.r.n_rows == 1 ? std::vector<double>(o.r.rows[0].state, o.r.rows[0].state + 6)
                           : std::vector<double>();
  };
  const std::vector<double> before = rows(near);
  ASSERT_EQ(before.size(), 6u);
  // What a copy over the kernel leaves while it runs: the first records only.
  std::filesystem::resize_file(kernel, 4 << 20);
  // The records read for the first run still answer, bit for bit.
  EXPECT_EQ(rows(near), before);
  // Eight years on, the integration needs records that are gone.
  const double far[] = {kT0 + 3000.0};
  TarselPropagationResult out{};
  EXPECT_EQ(tarsel_propagate(context, &orbit, 1, far, 1, &config, &out), -2);
  EXPECT_EQ(out.rows, nullptr);
  const std::string message = last();
  EXPECT_NE(message.find("kernel file " + kernel + " changed on disk after it was loaded: it now ends at byte "
                         "4194304, short of words "),
            std::string::npos)
      << message;
  EXPECT_EQ(message.substr(message.size() - std::min<std::size_t>(message.size(), 15)), "; load it again") << message;
  tarsel_context_free(context);
}

TEST_F(Propagate, PrebuiltSystemGivesTheSameRowsAndGuardsItsKey) {
  const TarselOrbit orbit = main_belt("a", "A", true);
  const double epochs[] = {kT0 + 0.5, kT0 + 1.5};
  const TarselPropagationConfig config = basic_config();
  TarselBuiltSystem* system = nullptr;
  ASSERT_EQ(tarsel_builtsystem_new(context_, 1, 0, &system, 0.0), 0) << last();

  Owned plain, built;
  ASSERT_EQ(tarsel_propagate(context_, &orbit, 1, epochs, 2, &config, &plain.r), 0) << last();
  ASSERT_EQ(tarsel_builtsystem_propagate(system, context_, &orbit, 1, epochs, 2, &config, &built.r), 0) << last();
  ASSERT_EQ(built.r.n_rows, plain.r.n_rows);
  for (std::size_t i = 0; i < plain.r.n_rows; ++i) {
    // Everything but the joint's array pointers, which are null in both.
    EXPECT_EQ(std::memcmp(&plain.r.rows[i], &built.r.rows[i], sizeof(TarselPropagationRow)), 0) << i;
  }

  TarselContext* other = de405s_context();
  ASSERT_NE(other, nullptr) << last();
  TarselPropagationConfig ecliptic = config, approximate = config, quarter = config, bad_frame = config;
  ecliptic.frame = 1;
  approximate.force_model = 0;
  quarter.encounter_timescale_divisor = 250.0;
  bad_frame.frame = 9;
  TarselPropagationResult out{};
  struct Case {
    const char* what;
    TarselContext* context;
    const TarselPropagationConfig* config;
    int32_t status;
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"another context's data", other, &config, -20, "BuiltSystem was not built from this context's ephemeris data"},
      {"frame", context_, &ecliptic, -21, "BuiltSystem key mismatch: "},
      {"tier", context_, &approximate, -22, "BuiltSystem key mismatch: "},
      {"divisor", context_, &quarter, -23, "BuiltSystem key mismatch: "},
      {"a refused configuration", context_, &bad_frame, -2, "Invalid argument: unknown frame code: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tarsel_builtsystem_propagate(system, c.context, &orbit, 1, epochs, 2, c.config, &out), c.status);
    EXPECT_EQ(last().rfind(c.message, 0), 0u) << last();
    EXPECT_EQ(out.rows, nullptr);
  }
  EXPECT_EQ(tarsel_builtsystem_propagate(nullptr, context_, &orbit, 1, epochs, 2, &config, &out), -1);
  EXPECT_EQ(last(), "null pointer argument");
  EXPECT_EQ(tarsel_builtsystem_propagate(system, context_, &orbit, 1, epochs, 0, &config, &out), -3);
  EXPECT_EQ(last(), "BuiltSystem propagation failed: Times array is empty");

  // Adding a gravity field moves the data on: the handle is stale.
  trelline::earth_zonals_builtin(context_->engine.ephemeris());
  EXPECT_EQ(tarsel_builtsystem_propagate(system, context_, &orbit, 1, epochs, 2, &config, &out), -24);
  EXPECT_EQ(last().rfind("BuiltSystem is stale: ", 0), 0u) << last();
  tarsel_builtsystem_free(system);
  tarsel_context_free(other);
}

TEST_F(Propagate, QueriesReadTheRetainedResult) {
  const TarselOrbit orbits[] = {main_belt("with", "W", true), main_belt("without", "", false)};
  const double epochs[] = {kT0 + 1.0, kT0 + 2.0};
  const TarselPropagationConfig config = basic_config();
  Owned o;
  ASSERT_EQ(tarsel_propagate(context_, orbits, 2, epochs, 2, &config, &o.r), 0) << last();

  for (std::size_t e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    TarselTaggedCovariance tc;
    ASSERT_EQ(tarsel_propagation_covariance_at_cartesian(&o.r, 0, e, &tc), 0) << last();
    const TarselPropagationRow& row = o.r.rows[e];
    EXPECT_EQ(tc.epoch_mjd_tdb, row.epoch_mjd_tdb);
    EXPECT_EQ(tc.kind, TARSEL_COVARIANCE_KIND_LINEAR);
    EXPECT_EQ(tc.has_mc_seed, 0);
    EXPECT_EQ(tc.frame, 0u);
    EXPECT_EQ(tc.origin_naif_id, 0);
    EXPECT_EQ(tc.solved_width, 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(tc.state[k], row.state[k]);
    double scale = 0.0;
    for (double v : row.covariance) scale = std::max(scale, std::fabs(v));
    // The same linear map of the same covariance; only the order of the
    // sums may differ (1e-12 of the largest entry).
    for (int k = 0; k < 36; ++k) EXPECT_NEAR(tc.covariance[k], row.covariance[k], 1e-12 * scale) << k;
  }

  TarselTaggedCovarianceSeries* series = nullptr;
  ASSERT_EQ(tarsel_propagation_covariance_series_cartesian(&o.r, 0, &series), 0) << last();
  ASSERT_EQ(series->n_rows, 2u);
  TarselTaggedCovariance single;
  ASSERT_EQ(tarsel_propagation_covariance_at_cartesian(&o.r, 0, 1, &single), 0);
  EXPECT_EQ(std::memcmp(&series->rows[1], &single, sizeof single), 0);
  tarsel_tagged_covariance_series_free(series);
  tarsel_tagged_covariance_series_free(nullptr);

  // Memory that runs out at any allocation of the series is -99 with the
  // out-of-memory text and no series; -5 would say that an epoch does not
  // align with the result's rows.
  for (std::size_t skip = 0;; ++skip) {
    SCOPED_TRACE(skip);
    series = nullptr;
    std::int32_t status = 0;
    bool fired = false;
    {
      tarsel::testing::AllocationFailure failure(skip);
      status = tarsel_propagation_covariance_series_cartesian(&o.r, 0, &series);
      fired = failure.fired();
    }
    if (!fired) {
      ASSERT_GT(skip, 0u) << "the series allocates";
      ASSERT_EQ(status, 0) << last();
      tarsel_tagged_covariance_series_free(series);
      break;
    }
    EXPECT_EQ(status, -99);
    EXPECT_EQ(last(), "out of memory in tarsel_propagation_covariance_series_cartesian");
    EXPECT_EQ(series, nullptr);
  }
  series = nullptr;

  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t status;
    const char* message;
  };
  TarselTaggedCovariance tc;
  TarselOrbitCovariance joint;
  const Case cases[] = {
      {"epoch index = epoch count", [&] { return tarsel_propagation_covariance_at_cartesian(&o.r, 0, 2, &tc); }, -8,
       "orbit or epoch index out of range"},
      {"orbit index = orbit count", [&] { return tarsel_propagation_covariance_at_cartesian(&o.r, 2, 0, &tc); }, -8,
       "orbit or epoch index out of range"},
      {"no covariance for the series",
       [&] { return tarsel_propagation_covariance_series_cartesian(&o.r, 1, &series); }, -3,
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
       "covariance)"},
      {"series orbit out of range",
       [&] { return tarsel_propagation_covariance_series_cartesian(&o.r, 2, &series); }, -2,
       "orbit_index 2 out of range (have 2 sensitivity chains)"},
      {"joint epoch out of range", [&] { return tarsel_propagation_joint_at(&o.r, 1, 2, &joint); }, -8,
       "orbit or epoch index out of range"},
      {"null result", [&] { return tarsel_propagation_covariance_at_cartesian(nullptr, 0, 0, &tc); }, -1,
       "null pointer argument"},
      {"null out", [&] { return tarsel_propagation_covariance_at_cartesian(&o.r, 0, 0, nullptr); }, -1,
       "null pointer argument"},
      {"null series out", [&] { return tarsel_propagation_covariance_series_cartesian(&o.r, 0, nullptr); }, -1,
       "null pointer argument"},
      {"null joint out", [&] { return tarsel_propagation_joint_at(&o.r, 0, 0, nullptr); }, -1,
       "null pointer argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(last(), c.message);
  }
  EXPECT_EQ(series, nullptr);

  ASSERT_EQ(tarsel_propagation_joint_at(&o.r, 1, 1, &joint), 0) << last();
  EXPECT_EQ(joint.has_non_grav_cross, 0);
  EXPECT_EQ(joint.state_param_cross, nullptr);
  tarsel_orbit_covariance_free(&joint);
}

// --- conversion of hand-made engine results -----------------------------------

trelline::CartesianCoordinates at(double t, double x) {
  trelline::CartesianCoordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(t);
  c.x = x;
  c.frame = trelline::Frame::ICRF;
  c.origin = trelline::Origin::sun();
  return c;
}

trelline::Matrix6 filled(double v) {
  trelline::Matrix6 m{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) m[i][j] = v + i * 6 + j;
  }
  return m;
}

// Two orbits asked for three epochs: the first stopped after two, the second
// produced all three. Each chain entry is told apart by its STM and kind.
trelline::PropagationResult uneven_result() {
  trelline::PropagationResult r;
  r.states = trelline::StateBatch::make(
      {"p", "p", "q", "q", "q"}, {at(10, 1), at(11, 2), at(10, 3), at(11, 4), at(12, 5)},
      {std::nullopt, std::nullopt, filled(0.5), std::nullopt, std::nullopt});
  trelline::ExtendedCovariance ext{};
  ext.cross[2][1] = 7.0;
  r.states.set_extended_covariance_at(3, ext);
  trelline::WideCrossCovariance wide;
  wide.set_state_param(trelline::ParamColumn::dt(), trelline::Vector6{1, 2, 3, 4, 5, 6});
  wide.set_param_pair(trelline::ParamColumn::amrat(), trelline::ParamColumn::dt(), 0.125);
  r.states.set_wide_cross_at(4, wide);
  r.rows_per_orbit = {2, 3};
  for (int t = 0; t < 2; ++t) {
    trelline::SensitivityChain chain = trelline::SensitivityChain::empty(trelline::Frame::ICRF);
    const int n = t == 0 ? 2 : 3;
    for (int m = 0; m < n; ++m) {
      chain.epochs.push_back(10.0 + m);
      chain.stms.push_back(filled(100.0 * t + 10.0 * m));
      chain.resolved_kinds.push_back(
          m == 2 ? trelline::ResolvedKind::monte_carlo(9) : trelline::ResolvedKind::linear());
    }
    r.chains.push_back(std::move(chain));
  }
  return r;
}

TEST(PropagationResultToC, RowsTakeTheirOrbitFromTheRowBlocks) {
  TarselPropagationResult c{};
  ASSERT_EQ(tarsel::capi::propagation_result_to_c(uneven_result(), 3, {"p", "q"}, {"P", "Q"}, c), 0) << last();
  ASSERT_EQ(c.n_rows, 5u);
  struct Expect {
    std::size_t row;
    double stm00;  // 100 t + 10 m
    uint8_t kind;
  };
  // Row 2 is orbit 1's first row, not orbit 0's third.
  const Expect expected[] = {{0, 0.0, 0}, {1, 10.0, 0}, {2, 100.0, 0}, {3, 110.0, 0}, {4, 120.0, 4}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.row);
    EXPECT_EQ(c.rows[e.row].has_stm, 1);
    EXPECT_EQ(c.rows[e.row].stm[0], e.stm00);
    EXPECT_EQ(c.rows[e.row].stm[35], e.stm00 + 35.0);
    EXPECT_EQ(c.rows[e.row].resolved_kind, e.kind);
    EXPECT_EQ(c.rows[e.row].has_stt, 0);
  }
  EXPECT_STREQ(c.object_ids[1], "p");
  EXPECT_STREQ(c.object_ids[2], "q");
  EXPECT_EQ(c.rows[2].has_covariance, 1);
  EXPECT_EQ(c.rows[2].covariance[7], 7.5);
  EXPECT_EQ(c.rows[3].joint.has_non_grav_cross, 1);
  EXPECT_EQ(c.rows[3].joint.non_grav_cross[2 * 3 + 1], 7.0);
  EXPECT_EQ(c.rows[4].joint.has_non_grav_cross, 0);
  ASSERT_EQ(c.rows[4].joint.n_state_param_cross, 1u);
  EXPECT_EQ(c.rows[4].joint.state_param_cross[0].column.kind, TARSEL_PARAM_KIND_DT);
  EXPECT_EQ(c.rows[4].joint.state_param_cross[0].values[5], 6.0);
  ASSERT_EQ(c.rows[4].joint.n_param_pair_cross, 1u);
  EXPECT_EQ(c.rows[4].joint.param_pair_cross[0].value, 0.125);

  // The queries address rows the same way.
  TarselOrbitCovariance joint;
  ASSERT_EQ(tarsel_propagation_joint_at(&c, 1, 1, &joint), 0) << last();
  EXPECT_EQ(joint.non_grav_cross[7], 7.0);
  EXPECT_EQ(joint.state_param_cross, nullptr);
  ASSERT_EQ(tarsel_propagation_joint_at(&c, 1, 2, &joint), 0) << last();
  // The wide arrays come back as the row's own, in their own allocation.
  ASSERT_EQ(joint.n_state_param_cross, 1u);
  EXPECT_NE(joint.state_param_cross, c.rows[4].joint.state_param_cross);
  EXPECT_EQ(std::memcmp(joint.state_param_cross, c.rows[4].joint.state_param_cross, sizeof(TarselStateParamCross)),
            0);
  EXPECT_EQ(joint.param_pair_cross[0].value, 0.125);
  // The free releases the arrays only: the flag and the cross block stay.
  joint.has_non_grav_cross = 1;
  joint.non_grav_cross[0] = 3.0;
  tarsel_orbit_covariance_free(&joint);
  EXPECT_EQ(joint.state_param_cross, nullptr);
  EXPECT_EQ(joint.n_state_param_cross, 0u);
  EXPECT_EQ(joint.param_pair_cross, nullptr);
  EXPECT_EQ(joint.n_param_pair_cross, 0u);
  EXPECT_EQ(joint.has_non_grav_cross, 1);
  EXPECT_EQ(joint.non_grav_cross[0], 3.0);
  tarsel_orbit_covariance_free(&joint);
  EXPECT_EQ(tarsel_propagation_joint_at(&c, 0, 2, &joint), -8);  // orbit 0 stopped after two epochs
  EXPECT_EQ(tarsel_propagation_joint_at(&c, 1, 3, &joint), -8);
  TarselTaggedCovariance tc;
  // A Monte Carlo epoch cannot be served at a single point.
  EXPECT_EQ(tarsel_propagation_covariance_at_cartesian(&c, 1, 2, &tc), -7);
  tarsel::capi::release_propagation_result(c);
}

TEST(PropagationResultToC, EventRowsFollowTheirKind) {
  namespace ep = trelline::event_payload;
  using trelline::EventKind;
  using trelline::EventRecord;
  const trelline::Epoch t = trelline::Epoch::from_mjd_tdb(20.0);
  ep::CovarianceRegimeChange regime;
  regime.previous_kind = trelline::ResolvedKind::linear();
  regime.resolved_kind = trelline::ResolvedKind{trelline::ResolvedKind::Tag::SecondOrder, 0};
  regime.kappa = 0.3;
  regime.threshold_below = 0.1;
  regime.threshold_above = 0.5;
  ep::CentralPeriapse central{trelline::Origin::sun(), 0.25, 0.25 * 149597870.7};
  ep::Impact impact;
  impact.relative_position = {3e-5, 4e-5, 0.0};
  impact.relative_velocity = {0.0, 0.0, 0.01};
  trelline::ImpactProbabilityRecord possible;
  possible.orbit_id = "q";
  possible.body_name = "Earth";
  possible.body = trelline::Origin::earth();
  possible.epoch = t;
  possible.miss_distance_au = 0.001;
  possible.ip_linear = 1e-6;
  possible.ip_mc = 2e-6;
  ep::Keyhole keyhole;

  trelline::PropagationResult r = uneven_result();
  r.events.push_back(EventRecord::make<EventKind::CovarianceRegimeChange>("p", std::nullopt, "x", t, std::nullopt,
                                                                          regime));
  r.events.push_back(EventRecord::make<EventKind::Keyhole>("p", std::nullopt, "Earth", t,
                                                           trelline::Origin::earth(), keyhole));
  r.events.push_back(EventRecord::make<EventKind::CentralPeriapse>(std::string("nul\0id", 6), std::nullopt, "Sun",
                                                                   t, std::nullopt, central));
  r.events.push_back(EventRecord::make<EventKind::Impact>("unknown", std::nullopt, "Earth", t,
                                                          trelline::Origin::earth(), impact));
  r.events.push_back(EventRecord::possible_impact(possible));

  TarselPropagationResult c{};
  // "q" is named twice: the later object id wins.
  ASSERT_EQ(tarsel::capi::propagation_result_to_c(std::move(r), 3, {"p", "q", "q"}, {"P", "Q1", "Q2"}, c), 0);
  ASSERT_EQ(c.n_events, 4u);  // the keyhole is internal and gives no row

  const TarselEventRow& rc = c.events[0];
  EXPECT_STREQ(rc.event_type, "covariance_regime_change");
  EXPECT_STREQ(rc.object_id, "P");
  EXPECT_STREQ(rc.body, "");
  EXPECT_EQ(rc.body_naif_id, 0);
  EXPECT_EQ(rc.distance_au, 0.0);
  EXPECT_EQ(rc.distance_km, 0.0);
  EXPECT_EQ(rc.relative_velocity_au_day, 0.0);
  EXPECT_EQ(rc.previous_kind, 0);
  EXPECT_EQ(rc.resolved_kind, 1);
  EXPECT_EQ(rc.kappa, 0.3);
  EXPECT_EQ(rc.threshold_above, 0.5);
  EXPECT_TRUE(std::isnan(rc.ip_linear));
  EXPECT_EQ(rc.n_periapses, -1);
  EXPECT_EQ(rc.epoch_mjd_tdb, 20.0);

  const TarselEventRow& cp = c.events[1];
  EXPECT_STREQ(cp.event_type, "central_periapse");
  EXPECT_STREQ(cp.orbit_id, "?");
  EXPECT_STREQ(cp.object_id, "");
  EXPECT_EQ(cp.body, nullptr);
  EXPECT_EQ(cp.body_naif_id, -1);
  EXPECT_EQ(cp.distance_au, 0.25);
  EXPECT_EQ(cp.previous_kind, 255);
  EXPECT_TRUE(std::isnan(cp.relative_velocity_au_day));

  const TarselEventRow& im = c.events[2];
  EXPECT_STREQ(im.event_type, "impact");
  EXPECT_STREQ(im.object_id, "");
  EXPECT_STREQ(im.body, "Earth");
  EXPECT_EQ(im.body_naif_id, 399);
  // |(3, 4, 0)| e-5 au, to rounding of the square root.
  EXPECT_NEAR(im.distance_au, 5e-5, 1e-20);
  EXPECT_NEAR(im.distance_km, 5e-5 * 149597870.7, 1e-9);
  EXPECT_EQ(im.relative_velocity_au_day, 0.01);
  EXPECT_TRUE(std::isnan(im.impact_latitude_deg));

  const TarselEventRow& pi = c.events[3];
  EXPECT_STREQ(pi.event_type, "possible_impact");
  EXPECT_STREQ(pi.object_id, "Q2");
  EXPECT_EQ(pi.distance_au, 0.001);
  EXPECT_EQ(pi.ip_linear, 1e-6);
  EXPECT_EQ(pi.ip_mc, 2e-6);
  EXPECT_TRUE(std::isnan(pi.ip_agm));
  EXPECT_TRUE(std::isnan(pi.relative_x));
  tarsel::capi::release_propagation_result(c);
}

TEST(PropagationResultToC, MixtureChainsFlattenTheirComponents) {
  trelline::PropagationResult r = uneven_result();
  trelline::MixtureChain chain;
  chain.epochs = {10.5, 11.5};
  trelline::MixtureComponent a;
  a.origin = trelline::Origin::sun();
  a.weight = 0.25;
  a.mean[4] = 2.0;
  a.covariance[35] = 3.0;
  trelline::MixtureComponent b = a;
  b.weight = 0.75;
  b.origin = trelline::Origin::earth();
  chain.components = {{a}, {a, b}};
  r.mixtures = {std::nullopt, chain};

  TarselPropagationResult c{};
  // Only one orbit id: the second chain's orbit id is "".
  ASSERT_EQ(tarsel::capi::propagation_result_to_c(std::move(r), 3, {"p"}, {"P"}, c), 0);
  ASSERT_EQ(c.n_mixtures, 2u);
  EXPECT_STREQ(c.mixtures[0].orbit_id, "p");
  EXPECT_EQ(c.mixtures[0].n_close_approaches, 0u);
  EXPECT_EQ(c.mixtures[0].components, nullptr);
  const TarselMixtureChain& m = c.mixtures[1];
  EXPECT_STREQ(m.orbit_id, "");
  ASSERT_EQ(m.n_close_approaches, 2u);
  ASSERT_EQ(m.n_components, 3u);
  EXPECT_EQ(m.ca_epochs_mjd_tdb[1], 11.5);
  EXPECT_EQ(m.component_counts[0], 1u);
  EXPECT_EQ(m.component_counts[1], 2u);
  EXPECT_EQ(m.component_offsets[1], 1u);
  EXPECT_EQ(m.components[2].weight, 0.75);
  EXPECT_EQ(m.components[2].origin_naif_id, 399);
  EXPECT_EQ(m.components[0].origin_naif_id, 10);
  EXPECT_EQ(m.components[1].mean[4], 2.0);
  EXPECT_EQ(m.components[1].covariance[35], 3.0);
  tarsel::capi::release_propagation_result(c);
}

}}  // namespace
