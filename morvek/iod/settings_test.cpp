#include "morvek/iod/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "trelline/text/format.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using trelline::Origin;

// The configuration a determination runs with when the caller sets nothing.
TEST(IodSettings, Defaults) {
  const IodSettings s;
  EXPECT_EQ(s.max_triplet_attempts, 10u);
  EXPECT_EQ(s.max_triplet_span_days, 30.0);
  ASSERT_TRUE(s.opposition_gap_days.has_value());
  EXPECT_EQ(*s.opposition_gap_days, 90.0);
  EXPECT_EQ(s.max_iod_arc_days, 30.0);
  EXPECT_EQ(s.curvature_snr_threshold, 3.0);
  EXPECT_EQ(s.max_iod_fractional_sigma_a, 1.0);
  EXPECT_TRUE(s.coorbital_enabled);
  EXPECT_EQ(s.coorbital_min_apparitions, 2u);
  EXPECT_EQ(s.coorbital_min_longitude_coverage_deg, 60.0);
  EXPECT_EQ(s.coorbital_max_offset_spread_deg, 30.0);
  EXPECT_EQ(s.coorbital_min_median_rate_deg_per_day, 0.25);
  EXPECT_EQ(s.coorbital_a_min_au, 0.97);
  EXPECT_EQ(s.coorbital_a_max_au, 1.03);
  EXPECT_EQ(s.refinement_max_iterations, 100u);
  EXPECT_EQ(s.refinement_tolerance, 1e-9);
  EXPECT_FALSE(s.origin.has_value());
  EXPECT_EQ(s.gauss_config, GaussConfig{});
  EXPECT_EQ(s.herget_config, HergetConfig{});
  EXPECT_EQ(s.systematic_ranging_config, SystematicRangingConfig{});
}

TEST(GaussConfig, Defaults) {
  const GaussConfig g;
  EXPECT_EQ(g.origin, Origin::sun());
  EXPECT_EQ(g.max_iterations, 50u);
  EXPECT_EQ(g.tolerance, 1e-12);
}

TEST(HergetConfig, Defaults) {
  const HergetConfig h;
  EXPECT_EQ(h.origin, Origin::sun());
  EXPECT_EQ(h.rho_min_au, 0.0003);
  EXPECT_EQ(h.rho_max_au, 100.0);
  EXPECT_EQ(h.grid_points, 50u);
  EXPECT_EQ(h.max_iterations, 20u);
  EXPECT_EQ(h.step_tolerance, 1e-10);
  EXPECT_EQ(h.cost_threshold, 1000.0);
  EXPECT_EQ(h.max_refined, 10u);
  EXPECT_EQ(h.max_solutions, 5u);
  EXPECT_EQ(h.dedup_tolerance, 0.1);
  EXPECT_EQ(h.lambert_max_iterations, 100u);
  EXPECT_EQ(h.lambert_tolerance, 1e-12);
  EXPECT_TRUE(h.log_grid);
}

TEST(SystematicRangingConfig, Defaults) {
  const SystematicRangingConfig r;
  EXPECT_FALSE(r.a_min.has_value());
  EXPECT_EQ(r.a_max, 100.0);
  EXPECT_EQ(r.rho_min, 0.001);
  EXPECT_EQ(r.rho_max, 200.0);
  EXPECT_EQ(r.n_rho, 200u);
  EXPECT_TRUE(r.log_rho);
  EXPECT_EQ(r.origin, Origin::sun());
  EXPECT_EQ(r.n_rho_fine, 50u);
  EXPECT_EQ(r.n_rho_dot, 50u);
  EXPECT_EQ(r.max_cost_per_dof, 25.0);
  EXPECT_EQ(r.max_arc_days, 30.0);
  EXPECT_TRUE(r.log_rho_fine);
}

// Records compare field by field, so a changed nested setting is seen.
TEST(IodSettings, ComparesNestedRecords) {
  IodSettings a, b;
  EXPECT_EQ(a, b);
  b.herget_config.log_grid = false;
  EXPECT_NE(a, b);
  b = a;
  b.systematic_ranging_config.a_min = 0.97;
  EXPECT_NE(a, b);
  b = a;
  b.opposition_gap_days.reset();
  EXPECT_NE(a, b);
}

TEST(IodSettings, CoorbitalMinimumBelowTwoActsAsTwo) {
  struct Row {
    std::uint32_t configured, effective;
  };
  for (const Row& row : {Row{0, 2}, Row{1, 2}, Row{2, 2}, Row{3, 3}, Row{7, 7}}) {
    IodSettings s;
    s.coorbital_min_apparitions = row.configured;
    EXPECT_EQ(s.effective_coorbital_min_apparitions(), row.effective) << row.configured;
  }
}

TEST(IodSettings, HeliocentricRoadForAbsentOrSunOnly) {
  struct Row {
    const char* label;
    std::optional<Origin> origin;
    bool heliocentric;
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, true},
      {"Sun", Origin::sun(), true},
      {"barycentre", Origin::ssb(), false},
      {"Earth", Origin::earth(), false},
      {"Jupiter barycentre", Origin(Origin::Tag::JupiterBarycenter), false},
      {"asteroid", Origin::asteroid(1).value(), false},
  };
  for (const Row& row : rows) {
    IodSettings s;
    s.origin = row.origin;
    EXPECT_EQ(s.heliocentric(), row.heliocentric) << row.label;
  }
}

TEST(IodMethod, NamesAndCodes) {
  struct Row {
    IodMethod method;
    int code;
    const char* name;
  };
  const std::vector<Row> rows = {
      {IodMethod::HeliocentricGauss, 0, "HeliocentricGauss"},
      {IodMethod::OriginCentred, 1, "OriginCentred"},
      {IodMethod::HeliocentricHerget, 2, "HeliocentricHerget"},
      {IodMethod::SystematicRanging, 3, "SystematicRanging"},
      {IodMethod::CoorbitalRanging, 4, "CoorbitalRanging"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.method), row.code) << row.name;
    EXPECT_EQ(iod_method_name(row.method), row.name);
    EXPECT_EQ(trelline::text::format("{}", row.method), row.name);
    EXPECT_EQ(iod_method_from_code(row.code), row.method) << row.name;
  }
  for (int code : {-1, 5, 255, 256}) EXPECT_FALSE(iod_method_from_code(code).has_value()) << code;
}

TEST(RefinementStatus, NamesAndCodes) {
  struct Row {
    RefinementStatus status;
    int code;
    const char* name;
  };
  const std::vector<Row> rows = {
      {RefinementStatus::Refined, 0, "Refined"},
      {RefinementStatus::Reverted, 1, "Reverted"},
      {RefinementStatus::Failed, 2, "Failed"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(static_cast<int>(row.status), row.code) << row.name;
    EXPECT_EQ(refinement_status_name(row.status), row.name);
    EXPECT_EQ(trelline::text::format("{}", row.status), row.name);
    EXPECT_EQ(refinement_status_from_code(row.code), row.status) << row.name;
  }
  for (int code : {-1, 3, 255}) EXPECT_FALSE(refinement_status_from_code(code).has_value()) << code;
}

}}  // namespace
}  // namespace morvek
