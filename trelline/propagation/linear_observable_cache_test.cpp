// The linear observable cache: predictions against a linear model that the
// cache must reproduce exactly, the validity radius at its boundary, the
// checks of build and predict in their order with their exact texts, the
// evaluation epochs of optical and radar geometries, and the single
// allocation of a prediction.
#include "trelline/propagation/linear_observable_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "trelline/text/format.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Kind = LinearObservableCacheError::Kind;

// A radar geometry whose evaluation epoch is exactly `epoch` (MJD TDB): the
// offset is a power of two, so epoch + offset - offset returns epoch.
FitGeometryRecord radar_at(double epoch) { return FitGeometryRecord::radar(epoch + 0.25, 0.25); }

// Row i of a linear model over `width` columns: small integers and halves,
// so every product with a dyadic step and every partial sum is exact.
LinearCacheInputRow model_row(std::size_t i, std::size_t width) {
  LinearCacheInputRow r;
  r.descriptor = {i, 100 + i, 0xFFFFFFFFFFFFFFFFull, 3, 4, 5, 6, 7 + i};
  r.values = {1000.0 + static_cast<double>(i), -20.5 * static_cast<double>(i + 1)};
  for (std::size_t j = 0; j < width; ++j) {
    r.jacobian[0][j] = static_cast<double>((static_cast<int>(i + 3 * j) % 7) - 3);
    r.jacobian[1][j] = 0.5 * static_cast<double>((static_cast<int>(2 * i + j) % 5) - 2);
  }
  r.epoch_mjd_tdb = 60000.0 + 0.5 * static_cast<double>(i);
  r.active_columns = width;
  return r;
}

struct Inputs {
  std::vector<LinearCacheInputRow> rows;
  std::vector<FitGeometryRecord> geometries;
  std::vector<double> parameters;
  CartesianCoordinates state;
};

Inputs model(std::size_t n_rows, std::size_t n_parameters) {
  Inputs in;
  const std::size_t width = 6 + n_parameters;
  for (std::size_t i = 0; i < n_rows; ++i) {
    in.rows.push_back(model_row(i, width));
    in.geometries.push_back(radar_at(in.rows.back().epoch_mjd_tdb));
  }
  for (std::size_t k = 0; k < n_parameters; ++k) in.parameters.push_back(1e-9 * static_cast<double>(k + 1));
  in.state.t = Epoch::from_mjd_tdb(59990.0);
  in.state.x = 1.25;
  in.state.vy = 0.015;
  in.state.frame = Frame::EclipticJ2000;
  in.state.origin = Origin::sun();
  return in;
}

Result<LinearObservableCache, LinearObservableCacheError> build(const Inputs& in, double radius) {
  return LinearObservableCache::build(in.rows, in.geometries, in.state, radius, in.parameters);
}

LinearObservableCache built(const Inputs& in, double radius) {
  auto r = build(in, radius);
  if (!r) throw std::runtime_error("the test cache did not build: " + r.error().to_string());
  return std::move(r).value();
}

// --- prediction ----------------------------------------------------------------------

TEST(LinearObservableCache, PredictsALinearModelExactly) {
  // Every width the budget allows; the steps are dyadic and small, so the
  // model's value + J.s is exact in doubles and the prediction must equal it.
  for (std::size_t n_parameters = 0; n_parameters <= 11; ++n_parameters) {
    SCOPED_TRACE(n_parameters);
    Inputs in = model(5, n_parameters);
    const std::size_t width = 6 + n_parameters;
    // The slots past the width are never read: garbage there changes nothing.
    for (auto& r : in.rows) {
      for (std::size_t j = width; j < kLinearCacheMaxWidth; ++j) r.jacobian[0][j] = r.jacobian[1][j] = kNaN;
    }
    const LinearObservableCache cache = built(in, 10.0);
    std::vector<double> step(width);
    for (std::size_t j = 0; j < width; ++j) step[j] = 0.125 * static_cast<double>(static_cast<int>(j % 5) - 2);
    const auto p = cache.predict(step);
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_EQ(p->size(), in.rows.size());
    for (std::size_t i = 0; i < in.rows.size(); ++i) {
      // The model written out independently: Σ over the used columns.
      double a = in.rows[i].values[0];
      double b = in.rows[i].values[1];
      for (std::size_t j = 0; j < width; ++j) {
        a += in.rows[i].jacobian[0][j] * step[j];
        b += in.rows[i].jacobian[1][j] * step[j];
      }
      EXPECT_EQ((*p)[i].a, a) << i;
      EXPECT_EQ((*p)[i].b, b) << i;
    }
  }
}

TEST(LinearObservableCache, SumsTheColumnsBeforeAddingTheValue) {
  // 1 + (2^-53 + 2^-53) is 1 + 2^-52; adding each term to the value in turn
  // would round back to 1 twice.
  Inputs in = model(1, 0);
  in.rows[0].values = {1.0, 1.0};
  in.rows[0].jacobian = {};
  in.rows[0].jacobian[0][0] = in.rows[0].jacobian[0][1] = 1.0;
  in.rows[0].jacobian[1][4] = in.rows[0].jacobian[1][5] = -1.0;
  const auto p = built(in, 1.0).predict(std::vector<double>{0x1p-53, 0x1p-53, 0, 0, 0x1p-54, 0x1p-54});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].a, 1.0 + 0x1p-52);
  EXPECT_EQ((*p)[0].b, 1.0 - 0x1p-53);
}

TEST(LinearObservableCache, ZeroStepReturnsTheStoredValues) {
  Inputs in = model(3, 0);
  in.rows[1].values = {0.1, 1.0 / 3.0};
  in.rows[2].values = {-7.123456789e-5, 2.0e10 / 7.0};
  in.rows[2].jacobian[0][3] = 1e30;
  const LinearObservableCache cache = built(in, 0.0);
  const auto p = cache.predict(std::vector<double>(6, 0.0));
  ASSERT_TRUE(p);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*p)[i].a, in.rows[i].values[0]);
    EXPECT_EQ((*p)[i].b, in.rows[i].values[1]);
  }
}

TEST(LinearObservableCache, HoldsWhatItWasBuiltFrom) {
  const Inputs in = model(4, 3);
  const LinearObservableCache cache = built(in, 0.5);
  EXPECT_EQ(cache.width(), 9u);
  EXPECT_EQ(cache.radius(), 0.5);
  EXPECT_EQ(cache.reference_parameters(), in.parameters);
  EXPECT_EQ(cache.reference_state(), in.state);
  ASSERT_EQ(cache.rows().size(), 4u);
  ASSERT_EQ(cache.geometries().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const LinearCacheRow& r = cache.rows()[i];
    EXPECT_EQ(r.descriptor, in.rows[i].descriptor);
    EXPECT_EQ(r.values, in.rows[i].values);
    EXPECT_EQ(r.jacobian, in.rows[i].jacobian);
    EXPECT_EQ(r.epoch_mjd_tdb, in.rows[i].epoch_mjd_tdb);
    EXPECT_EQ(r.observation, i);
    EXPECT_EQ(cache.geometries()[i].radar_epoch_mjd_tdb, in.geometries[i].radar_epoch_mjd_tdb);
    EXPECT_EQ(cache.geometries()[i].radar_offset_days, in.geometries[i].radar_offset_days);
  }
}

TEST(LinearObservableCache, PredictionAllocatesOnlyItsResult) {
  const Inputs in = model(50, 11);
  const LinearObservableCache cache = built(in, 1.0);
  const std::vector<double> step(17, 0.01);
  tarsel::testing::AllocationCounter counter;
  const auto p = cache.predict(step);
  EXPECT_EQ(counter.count(), 1u);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 50u);
}

// --- the validity radius ---------------------------------------------------------------

TEST(LinearObservableCache, ZeroRadiusServesOnlyTheZeroStep) {
  for (const double radius : {0.0, -0.0}) {
    SCOPED_TRACE(radius);
    const LinearObservableCache cache = built(model(2, 1), radius);
    EXPECT_TRUE(cache.predict(std::vector<double>(7, 0.0)));
    std::vector<double> smallest(7, 0.0);
    smallest[6] = std::numeric_limits<double>::denorm_min();
    const auto p = cache.predict(smallest);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), Kind::OutsideRadius);
  }
}

TEST(LinearObservableCache, RefusesARadiusThatIsNotATrustRegion) {
  const struct {
    double radius;
    const char* text;
  } cases[] = {
      {-1.0, "validity radius -1 is not a trust-region size: it must be finite and non-negative"},
      {-0.5, "validity radius -0.5 is not a trust-region size: it must be finite and non-negative"},
      {kInf, "validity radius inf is not a trust-region size: it must be finite and non-negative"},
      {-kInf, "validity radius -inf is not a trust-region size: it must be finite and non-negative"},
      {kNaN, "validity radius NaN is not a trust-region size: it must be finite and non-negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    for (const std::size_t n_rows : {0u, 3u}) {
      const auto r = build(model(n_rows, 2), c.radius);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::BadRadius);
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST(LinearObservableCache, ANormEqualToTheRadiusIsServedAndOneUlpMoreIsNot) {
  // sqrt(x*x) is |x| exactly and (3, 4) has norm 5 exactly, so each step's
  // norm is the radius to the last bit.
  const struct {
    std::vector<double> step;
    double norm;
    const char* refusal;
  } cases[] = {
      {{3, 4, 0, 0, 0, 0, 0}, 5.0,
       "observation 0: step of norm 5.000000e0 is outside the validity radius 5.000000e0; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      {{0, 0, 0, 0, 0, 0, -1e-8}, 1e-8,
       "observation 0: step of norm 1.000000e-8 is outside the validity radius 1.000000e-8; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      {{0, 0, 0.1, 0, 0, 0, 0}, 0.1,
       "observation 0: step of norm 1.000000e-1 is outside the validity radius 1.000000e-1; refresh the cache at the "
       "new state rather than trusting the linearization there"},
      {{0, 0, 0, 0, 0, 3e4, 4e4}, 5e4,
       "observation 0: step of norm 5.000000e4 is outside the validity radius 5.000000e4; refresh the cache at the "
       "new state rather than trusting the linearization there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.norm);
    const Inputs in = model(3, 1);
    EXPECT_TRUE(built(in, c.norm).predict(c.step));
    const auto p = built(in, std::nextafter(c.norm, 0.0)).predict(c.step);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), Kind::OutsideRadius);
    EXPECT_EQ(p.error().to_string(), c.refusal);
  }
}

TEST(LinearObservableCache, TinyAndHugeStepsKeepTheirNorm) {
  // Squares below the smallest normal double, or above the largest, would
  // make the plain sum 0 or inf; the norm must still compare right.
  const struct {
    double radius;
    std::vector<double> step;
    bool served;
  } cases[] = {
      {0.0, {0, 0, 0, 0, 0, 0, 5e-324}, false},
      {0.0, {0, 1e-200, 0, 0, 0, 0, 0}, false},
      {1e-200, {0, 0, 0, 0, 3e-201, 4e-201, 0}, true},
      {1e-200, {0, 0, 0, 0, 3e-201, 4e-201, 1e-300}, true},
      {1e-200, {0, 0, 0, 0, 6e-201, 8.1e-201, 0}, false},
      {1e300, {1e200, -1e200, 0, 0, 0, 0, 0}, true},
      {1e300, {0, 0, 0, 1e300, 0, 0, 1e-300}, true},
      {1e300, {0, 0, 0, 1e300, 0, 0, 2e299}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    const auto p = built(model(2, 1), c.radius).predict(c.step);
    EXPECT_EQ(static_cast<bool>(p), c.served);
    if (!c.served) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), Kind::OutsideRadius);
    }
  }
}

TEST(LinearObservableCache, TheNormIsThePlainEuclideanNorm) {
  // Unscaled: a unit step in a parameter column counts like one in x.
  const LinearObservableCache cache = built(model(1, 2), 1.0);
  EXPECT_TRUE(cache.predict(std::vector<double>{0, 0, 0, 0, 0, 0, 0.6, 0.8}));
  EXPECT_FALSE(cache.predict(std::vector<double>{0.6, 0, 0, 0, 0, 0, 0.6, 0.6}));
}

// --- the steps predict refuses ---------------------------------------------------------

TEST(LinearObservableCache, RefusesStepsOfTheWrongLengthOrNotFinite) {
  const struct {
    std::size_t n_rows;
    std::vector<double> step;
    Kind kind;
    const char* text;
  } cases[] = {
      {3, std::vector<double>(6, 0.0), Kind::StepLength, "step has 6 components but the emitted basis has 7"},
      {3, std::vector<double>(8, 0.0), Kind::StepLength, "step has 8 components but the emitted basis has 7"},
      {3, {}, Kind::StepLength, "step has 0 components but the emitted basis has 7"},
      // The length is checked before the components.
      {3, {kNaN, 0, 0}, Kind::StepLength, "step has 3 components but the emitted basis has 7"},
      // 1e300 squared overflows: a norm formed first would refuse the step
      // as outside the radius instead of naming the NaN.
      {3, {1e300, kNaN, 0, 0, 0, 0, 0}, Kind::NonFiniteStep,
       "step component 1 is not finite; a radius check alone would admit it and serve non-finite observables"},
      {3, {0, 0, 0, 0, -kInf, kNaN, 0}, Kind::NonFiniteStep,
       "step component 4 is not finite; a radius check alone would admit it and serve non-finite observables"},
      {3, {0, 0, 0, 0, 0, 0, kInf}, Kind::NonFiniteStep,
       "step component 6 is not finite; a radius check alone would admit it and serve non-finite observables"},
      // An empty cache checks the step as well, but has no radius to check.
      {0, std::vector<double>(6, 0.0), Kind::StepLength, "step has 6 components but the emitted basis has 7"},
      {0, {0, kNaN, 0, 0, 0, 0, 0}, Kind::NonFiniteStep,
       "step component 1 is not finite; a radius check alone would admit it and serve non-finite observables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const LinearObservableCache cache = built(model(c.n_rows, 1), 0.25);
    const auto p = cache.predict(c.step);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), c.kind);
    EXPECT_EQ(p.error().to_string(), c.text);
  }
}

TEST(LinearObservableCache, AnEmptyCacheServesAnyFiniteStepWithoutARadiusCheck) {
  const LinearObservableCache cache = built(model(0, 4), 0.0);
  EXPECT_EQ(cache.width(), 10u);
  const auto p = cache.predict(std::vector<double>(10, 1e300));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->empty());
}

// --- build's refusals ------------------------------------------------------------------

TEST(LinearObservableCache, RefusesAWidthBeyondTheColumnBudget) {
  EXPECT_TRUE(build(model(2, 11), 1.0));  // 17 columns are the budget itself
  for (const std::size_t n_parameters : {12u, 20u}) {
    Inputs in = model(2, 11);
    in.parameters.resize(n_parameters, 0.0);
    const auto over = build(in, 1.0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), Kind::UnusableWidth);
    EXPECT_EQ(over.error().to_string(),
              "emitted basis width " + std::to_string(6 + n_parameters) +
                  " is unusable: it must be at least 6 (the state columns) and at most 17 (the engine column budget)");
  }
}

TEST(LinearObservableCache, RefusesRowsThatDoNotPairWithTheirGeometries) {
  Inputs extra_geometry = model(2, 1);
  extra_geometry.geometries.push_back(radar_at(1.0));
  Inputs no_geometry = model(1, 1);
  no_geometry.geometries.clear();
  Inputs narrow_row = model(3, 1);
  narrow_row.rows[1].active_columns = 6;
  Inputs wide_row = model(3, 1);
  wide_row.rows[0].active_columns = 17;
  Inputs late_row = model(3, 1);
  late_row.rows[2].epoch_mjd_tdb = std::nextafter(late_row.rows[2].epoch_mjd_tdb, kInf);
  Inputs early_row = model(3, 1);
  early_row.rows[0].epoch_mjd_tdb = std::nextafter(early_row.rows[0].epoch_mjd_tdb, 0.0);
  Inputs nan_row = model(2, 1);
  nan_row.rows[1].epoch_mjd_tdb = kNaN;
  Inputs nan_geometry = model(2, 1);
  nan_geometry.rows[1].epoch_mjd_tdb = kNaN;
  nan_geometry.geometries[1] = FitGeometryRecord::radar(kNaN, 0.25);
  const struct {
    const Inputs* in;
    Kind kind;
    const char* text;
  } cases[] = {
      {&extra_geometry, Kind::RowGeometryMismatch,
       "2 rows against 3 geometries: the pairing is positional, so a row would be filed under another observation's "
       "epoch and station"},
      {&no_geometry, Kind::RowGeometryMismatch,
       "1 rows against 0 geometries: the pairing is positional, so a row would be filed under another observation's "
       "epoch and station"},
      {&narrow_row, Kind::ActiveColumns,
       "observation 1: row publishes 6 active columns but the reference state declares an emitted basis of width 7"},
      {&wide_row, Kind::ActiveColumns,
       "observation 0: row publishes 17 active columns but the reference state declares an emitted basis of width 7"},
      // One ulp at MJD 60001 is 2^-37 days, visible at 12 decimals.
      {&late_row, Kind::EpochMismatch,
       "observation 2: row evaluated at MJD TDB 60001.000000000007 but its geometry derives 60001.000000000000 — the "
       "row and the geometry come from different solves"},
      {&early_row, Kind::EpochMismatch,
       "observation 0: row evaluated at MJD TDB 59999.999999999993 but its geometry derives 60000.000000000000 — the "
       "row and the geometry come from different solves"},
      {&nan_row, Kind::EpochMismatch,
       "observation 1: row evaluated at MJD TDB NaN but its geometry derives 60000.500000000000 — the row and the "
       "geometry come from different solves"},
      // NaN never matches, not even NaN.
      {&nan_geometry, Kind::EpochMismatch,
       "observation 1: row evaluated at MJD TDB NaN but its geometry derives NaN — the row and the geometry come "
       "from different solves"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = build(*c.in, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(LinearObservableCache, RefusesTheFirstNonFiniteEntryInValueThenJacobianOrder) {
  struct Poison {
    std::size_t row;
    int component;  // 0 a, 1 b
    int column;     // -1 the value
    double value;
  };
  const struct {
    std::vector<Poison> poisons;
    const char* text;
  } cases[] = {
      {{{1, 0, -1, kNaN}}, "observation 1: component a has a non-finite value"},
      {{{1, 1, -1, kInf}}, "observation 1: component b has a non-finite value"},
      {{{0, 0, 8, kNaN}}, "observation 0: component a has a non-finite Jacobian entry in emitted column 8"},
      {{{2, 1, 0, -kInf}}, "observation 2: component b has a non-finite Jacobian entry in emitted column 0"},
      // a's Jacobian comes before b's value, and b's value before its Jacobian.
      {{{1, 1, -1, kNaN}, {1, 0, 5, kNaN}},
       "observation 1: component a has a non-finite Jacobian entry in emitted column 5"},
      {{{1, 1, 2, kNaN}, {1, 1, -1, kNaN}}, "observation 1: component b has a non-finite value"},
      {{{1, 0, 7, kNaN}, {1, 0, 3, kInf}},
       "observation 1: component a has a non-finite Jacobian entry in emitted column 3"},
      // Rows in order: row 0's b Jacobian before row 1's a value.
      {{{1, 0, -1, kNaN}, {0, 1, 8, kNaN}},
       "observation 0: component b has a non-finite Jacobian entry in emitted column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Inputs in = model(3, 3);
    for (const Poison& p : c.poisons) {
      auto& row = in.rows[p.row];
      if (p.column < 0) {
        row.values[static_cast<std::size_t>(p.component)] = p.value;
      } else {
        row.jacobian[static_cast<std::size_t>(p.component)][static_cast<std::size_t>(p.column)] = p.value;
      }
    }
    const auto r = build(in, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NonFinite);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(LinearObservableCache, BuildReportsTheEarliestCheckThatFails) {
  // Each case breaks the check it names and every later one.
  const auto with = [](std::size_t n_parameters, auto change) {
    Inputs in = model(3, n_parameters);
    change(in);
    return in;
  };
  const auto nan_value = [](Inputs& in) { in.rows[0].values[0] = kNaN; };
  const auto bad_epoch = [&](Inputs& in) {
    nan_value(in);
    in.rows[2].epoch_mjd_tdb += 1.0;
  };
  const auto bad_count = [&](Inputs& in) {
    bad_epoch(in);
    in.rows[1].active_columns = 5;
  };
  const auto mismatch = [&](Inputs& in) {
    bad_count(in);
    in.geometries.pop_back();
  };
  const struct {
    Inputs in;
    double radius;
    Kind kind;
  } cases[] = {
      {with(12, mismatch), kNaN, Kind::UnusableWidth},
      {with(1, mismatch), kNaN, Kind::RowGeometryMismatch},
      {with(1, bad_count), kNaN, Kind::ActiveColumns},
      {with(1, bad_epoch), kNaN, Kind::EpochMismatch},
      {with(1, nan_value), -1.0, Kind::BadRadius},
      {with(1, nan_value), 1.0, Kind::NonFinite},
  };
  for (const auto& c : cases) {
    const auto r = build(c.in, c.radius);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
  }
}

// --- evaluation epochs of the geometries -----------------------------------------------

TEST(FitGeometryRecord, EvaluationEpochOfEachKind) {
  const Epoch utc = Epoch::try_from_mjd_utc(60000.5).value();
  const struct {
    FitGeometryRecord geometry;
    double expected;
  } cases[] = {
      {FitGeometryRecord::radar(60000.75, 0.25), 60000.5},
      {FitGeometryRecord::radar(60000.75, -0.125), 60000.875},
      {FitGeometryRecord::optical(Epoch::from_mjd_tdb(60000.75), 0.25), 60000.5},
      {FitGeometryRecord::optical(utc, 0.01), utc.mjd_tdb() - 0.01},
  };
  for (const auto& c : cases) EXPECT_EQ(c.geometry.evaluation_epoch_mjd_tdb(), c.expected);
  // TDB - UTC on 2023-02-25 is 37 s + 32.184 s plus the periodic TDB - TT,
  // which stays within 1.7 ms: the optical epoch went through mjd_tdb.
  EXPECT_NEAR((utc.mjd_tdb() - 60000.5) * 86400.0, 69.184, 0.002);
}

TEST(LinearObservableCache, AnOpticalGeometryWithAUtcEpochDerivesThroughTdb) {
  const Epoch utc = Epoch::try_from_mjd_utc(60000.5).value();
  const double light_time = 0.0123;
  Inputs in = model(2, 0);
  in.geometries[1] = FitGeometryRecord::optical(utc, light_time);
  in.rows[1].epoch_mjd_tdb = utc.mjd_tdb() - light_time;
  EXPECT_TRUE(build(in, 1.0));
  // The UTC number itself, less the light time, is some 69 s early.
  in.rows[1].epoch_mjd_tdb = 60000.5 - light_time;
  const auto r = build(in, 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::EpochMismatch);
  EXPECT_EQ(r.error().to_string(),
            "observation 1: row evaluated at MJD TDB " + text::fixed(60000.5 - light_time, 12) +
                " but its geometry derives " + text::fixed(utc.mjd_tdb() - light_time, 12) +
                " — the row and the geometry come from different solves");
}

}}  // namespace
}  // namespace trelline
