// The fold and cusp classification of a position block on hand-made
// matrices, the diagnostics of hand-built second-order detections (flags,
// filters, labels, and the determinant against central differences of the
// distance of the same polynomial map), and the sample collector.
#include "trelline/propagation/bifurcation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using J2 = quennic::Jet2<6>;
using Block = std::array<std::array<double, 3>, 3>;

// R diag(l) R^T for a fixed rotation R that mixes every axis, so that the
// block is not diagonal.
Block rotated_diagonal(double l0, double l1, double l2) {
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(1.1, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  const Eigen::Matrix3d m = r * Eigen::Vector3d(l0, l1, l2).asDiagonal() * r.transpose();
  Block b{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) b[i][j] = m(i, j);
  }
  return b;
}

TEST(ClassifyPositionBlock, FlagsOnHandMadeBlocks) {
  struct Case {
    const char* name;
    Block m;
    std::array<double, 3> eigenvalues;
    double ratio;
    double determinant;
    bool fold;
    bool cusp;
  };
  const Block zero{};
  const Block identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Block nan_block = {{{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Case cases[] = {
      // det 0 is below the floor 1e-30 x 1e-10 = 1e-40: a fold; no smallest
      // eigenvalue: an infinite ratio, a cusp.
      {"zero", zero, {0, 0, 0}, kInf, 0.0, true, true},
      {"identity", identity, {1, 1, 1}, 1.0, 1.0, false, false},
      // det 1e-7 stays above 1e-10; the ratio 1e7 passes 1e6.
      {"one small eigenvalue", rotated_diagonal(1.0, 1.0, 1e-7), {1.0, 1.0, 1e-7}, 1e7, 1e-7, false, true},
      // det 4e-12 falls below 1e-10; the ratio 5e5 stays under 1e6.
      {"two small eigenvalues", rotated_diagonal(2e-6, 1.0, 2e-6), {1.0, 2e-6, 2e-6}, 5e5, 4e-12, true, false},
      {"negative eigenvalues", rotated_diagonal(-3.0, 0.5, -1.0), {-3.0, -1.0, 0.5}, 6.0, 1.5, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BifurcationRecord r = classify_position_block(c.m);
    for (int i = 0; i < 3; ++i) {
      // The rotation rounds the entries at 1e-16 of the largest eigenvalue;
      // the closed-form eigenvalues carry a few such errors.
      EXPECT_NEAR(r.eigenvalues[i], c.eigenvalues[i], 1e-13) << i;
    }
    if (std::isinf(c.ratio)) {
      EXPECT_EQ(r.eigenvalue_ratio, kInf);
    } else {
      // The smallest eigenvalue, 1e-7 at least, carries an absolute error of
      // about 1e-15: a relative 1e-8 on the ratio at most.
      EXPECT_NEAR(r.eigenvalue_ratio, c.ratio, 1e-7 * c.ratio);
    }
    // The determinant of the rotated block rounds at 1e-16 of the product of
    // the two largest eigenvalues times the third's error.
    EXPECT_NEAR(r.determinant, c.determinant, 1e-14);
    EXPECT_EQ(r.fold, c.fold);
    EXPECT_EQ(r.cusp, c.cusp);
    EXPECT_TRUE(r.orbit_id.empty());
  }

  const BifurcationRecord nan = classify_position_block(nan_block);
  EXPECT_FALSE(nan.fold);
  EXPECT_FALSE(nan.cusp);
  EXPECT_TRUE(std::isnan(nan.determinant));
  EXPECT_TRUE(std::isnan(nan.eigenvalue_ratio));
}

// r_k(p) = r0_k + A_k p + 1/2 p^T B_k p over the six state variables.
struct PolynomialMap {
  std::array<double, 3> r0{};
  Eigen::Matrix<double, 3, 6> a = Eigen::Matrix<double, 3, 6>::Zero();
  std::array<Eigen::Matrix<double, 6, 6>, 3> b{Eigen::Matrix<double, 6, 6>::Zero(),
                                               Eigen::Matrix<double, 6, 6>::Zero(),
                                               Eigen::Matrix<double, 6, 6>::Zero()};

  long double distance(const Eigen::Matrix<long double, 6, 1>& x) const {
    long double s = 0.0L;
    for (int k = 0; k < 3; ++k) {
      long double rk = r0[k];
      for (int j = 0; j < 6; ++j) rk += static_cast<long double>(a(k, j)) * x(j);
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) rk += 0.5L * x(i) * static_cast<long double>(b[k](i, j)) * x(j);
      }
      s += rk * rk;
    }
    return std::sqrt(s);
  }

  std::array<J2, 3> jets() const {
    std::array<J2, 3> r;
    for (int k = 0; k < 3; ++k) {
      r[k] = J2(r0[k]);
      for (int j = 0; j < 6; ++j) r[k].c[J2::grad_offset + j] = a(k, j);
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j <= i; ++j) r[k].c[J2::hessian_offset + quennic::packed_index(i, j)] = b[k](i, j);
      }
    }
    return r;
  }
};

events::DetectedCloseApproach<J2> detection(const PolynomialMap& m, const Origin& body, const std::string& name,
                                            double t_ca) {
  events::DetectedCloseApproach<J2> ca;
  ca.body_radius = 4.26e-5;
  ca.body_name = name;
  ca.body = body;
  ca.t_ca = t_ca;
  ca.distance_au = std::sqrt(m.r0[0] * m.r0[0] + m.r0[1] * m.r0[1] + m.r0[2] * m.r0[2]);
  ca.relative_position = m.r0;
  ca.nearest_state.t = t_ca;
  ca.nearest_state.position = m.jets();
  return ca;
}

// A miss along x at d = 0.1 au with the identity as position partials: the
// position block is diag(b0, 1/d + b1, 1/d + b2) for curvature diag(b0, b1,
// b2) of r_x.
PolynomialMap diagonal_map(double b0, double b1, double b2) {
  PolynomialMap m;
  m.r0 = {0.1, 0.0, 0.0};
  for (int k = 0; k < 3; ++k) m.a(k, k) = 1.0;
  m.b[0](0, 0) = b0;
  m.b[0](1, 1) = b1;
  m.b[0](2, 2) = b2;
  return m;
}

TEST(BifurcationDiagnostics, RecordsEveryExaminedApproachAndLabelsTheFlaggedOnes) {
  struct Case {
    const char* name;
    PolynomialMap map;
    const char* label;  // nullptr: no event
  };
  const Case cases[] = {
      {"regular", diagonal_map(10.0, 0.0, 0.0), nullptr},
      {"cusp", diagonal_map(1e-6, 0.0, 0.0), "cusp"},
      {"fold", diagonal_map(10.0, -10.0 + 2e-5, -10.0 + 2e-5), "fold"},
      {"fold and cusp", diagonal_map(0.0, 0.0, 0.0), "fold+cusp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<events::DetectedCloseApproach<J2>> approaches = {
        detection(c.map, Origin::earth(), "Earth", 61000.5)};
    std::vector<BifurcationRecord> records;
    EventList events;
    bifurcation_diagnostics(approaches, std::nullopt, "orbit-7", std::string("2099 AB"), true, records, events);
    ASSERT_EQ(records.size(), 1u);
    const BifurcationRecord& r = records[0];
    EXPECT_EQ(r.orbit_id, "orbit-7");
    EXPECT_EQ(r.body, Origin::earth());
    EXPECT_EQ(r.epoch, 61000.5);
    EXPECT_EQ(r.fold || r.cusp, c.label != nullptr);
    if (c.label == nullptr) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const EventRecord& e = events[0];
    EXPECT_EQ(e.kind(), events::EventKind::Bifurcation);
    EXPECT_EQ(e.orbit_id, "orbit-7");
    EXPECT_EQ(e.object_id, std::optional<std::string>("2099 AB"));
    EXPECT_EQ(e.body_name, "Earth");
    EXPECT_EQ(e.event_epoch, Epoch::from_mjd_tdb(61000.5));
    EXPECT_EQ(e.event_body, std::optional<Origin>(Origin::earth()));
    const event_payload::Bifurcation* p = e.get_if<events::EventKind::Bifurcation>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->label, c.label);
    EXPECT_EQ(p->determinant, r.determinant);
    EXPECT_EQ(p->eigenvalue_ratio, r.eigenvalue_ratio);
  }
}

TEST(BifurcationDiagnostics, SwitchFilterAndVanishingDistance) {
  const PolynomialMap flagged = diagonal_map(0.0, 0.0, 0.0);
  PolynomialMap touching = flagged;
  touching.r0 = {0.0, 0.0, 0.0};
  const std::vector<events::DetectedCloseApproach<J2>> approaches = {
      detection(flagged, Origin::earth(), "Earth", 61000.0),
      detection(flagged, Origin::moon(), "Moon", 61001.0),
      detection(touching, Origin::earth(), "Earth", 61002.0),
  };
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::vector<Origin>> filter;
    std::vector<double> epochs;  // of the records, in order
  };
  const Case cases[] = {
      {"off", false, std::nullopt, {}},
      {"every body; the touching approach is skipped", true, std::nullopt, {61000.0, 61001.0}},
      {"the Moon only", true, std::vector<Origin>{Origin::moon()}, {61001.0}},
      {"an empty filter keeps none", true, std::vector<Origin>{}, {}},
      {"a body without approaches", true, std::vector<Origin>{Origin::sun()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BifurcationRecord> records;
    EventList events;
    bifurcation_diagnostics(approaches, c.filter, "o", std::nullopt, c.enabled, records, events);
    ASSERT_EQ(records.size(), c.epochs.size());
    ASSERT_EQ(events.size(), c.epochs.size());  // every kept approach here is flagged
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].epoch, c.epochs[i]);
      EXPECT_EQ(events[i].event_epoch, Epoch::from_mjd_tdb(c.epochs[i]));
    }
  }

  // Nothing to examine leaves the outputs as they were.
  std::vector<BifurcationRecord> records(1);
  EventList events;
  bifurcation_diagnostics(std::vector<events::DetectedCloseApproach<J2>>{}, std::nullopt, "o", std::nullopt, true,
                          records, events);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_TRUE(events.empty());
}

TEST(BifurcationDiagnostics, DeterminantMatchesCentralDifferencesOfTheDistance) {
  std::mt19937_64 rng(4242);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE(trial);
    PolynomialMap m;
    m.r0 = {0.02 * normal(rng), 0.02 * normal(rng), 0.02 * normal(rng)};
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 6; ++j) m.a(k, j) = normal(rng);
      Eigen::Matrix<double, 6, 6> s;
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) s(i, j) = normal(rng);
      }
      m.b[k] = 0.5 * (s + s.transpose());
    }
    std::vector<BifurcationRecord> records;
    EventList events;
    bifurcation_diagnostics(std::vector<events::DetectedCloseApproach<J2>>{detection(m, Origin::earth(), "Earth", 0.0)},
                            std::nullopt, "o", std::nullopt, true, records, events);
    ASSERT_EQ(records.size(), 1u);

    const long double step = 1e-5L;
    Eigen::Matrix3d fd;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const auto at = [&](int si, int sj) {
          Eigen::Matrix<long double, 6, 1> x = Eigen::Matrix<long double, 6, 1>::Zero();
          x(i) += si * step;
          x(j) += sj * step;
          return m.distance(x);
        };
        fd(i, j) = static_cast<double>((at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0L * step * step));
      }
    }
    const double scale = fd.cwiseAbs().maxCoeff();
    const double det = fd.determinant();
    // Truncation O(step^2 / d^2) ~ 1e-6 relative on each entry at d ~ 0.03
    // au (long double rounding ~1e-9): the determinant, a sum of products of
    // three entries, to 1e-5 of scale^3.
    EXPECT_NEAR(records[0].determinant, det, 1e-5 * scale * scale * scale);
    const Eigen::Vector3d lambda = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(fd).eigenvalues();
    EXPECT_NEAR(std::fabs(records[0].eigenvalues[0]), lambda.cwiseAbs().maxCoeff(), 1e-5 * scale);
    EXPECT_NEAR(std::fabs(records[0].eigenvalues[2]), lambda.cwiseAbs().minCoeff(), 1e-5 * scale);
  }
}

#if QUENNIC_ALL_JET_TYPES
// The wider and third-order jets are examined over the six state variables:
// their partials in A1..A3 and third derivatives change nothing.
template <class T>
std::vector<events::DetectedCloseApproach<T>> widened(const events::DetectedCloseApproach<J2>& ca) {
  events::DetectedCloseApproach<T> w;
  w.body_radius = ca.body_radius;
  w.body_name = ca.body_name;
  w.body = ca.body;
  w.t_ca = ca.t_ca;
  w.distance_au = ca.distance_au;
  w.relative_position = ca.relative_position;
  for (int k = 0; k < 3; ++k) {
    const J2& r = ca.nearest_state.position[k];
    w.nearest_state.position[k] = T(r.value());
    for (int i = 0; i < 6; ++i) {
      w.nearest_state.position[k].c[T::grad_offset + i] = quennic::gradient(r, i);
      for (int j = 0; j <= i; ++j) {
        w.nearest_state.position[k].c[T::hessian_offset + quennic::packed_index(i, j)] = quennic::hessian(r, i, j);
      }
    }
    for (int i = 6; i < T::n; ++i) w.nearest_state.position[k].c[T::grad_offset + i] = 3.0;
    if constexpr (T::order >= 3) w.nearest_state.position[k].c[T::third_offset + 1] = -2.0;
  }
  return {w};
}

TEST(BifurcationDiagnostics, SameRecordOverEveryPipelineJetType) {
  const events::DetectedCloseApproach<J2> ca = detection(diagonal_map(1e-6, 0.3, 0.0), Origin::earth(), "Earth", 5.0);
  std::vector<BifurcationRecord> expected;
  EventList expected_events;
  bifurcation_diagnostics(std::vector<events::DetectedCloseApproach<J2>>{ca}, std::nullopt, "o", std::nullopt, true,
                          expected, expected_events);
  ASSERT_EQ(expected_events.size(), 1u);
  const auto check = [&](const auto& approaches) {
    std::vector<BifurcationRecord> records;
    EventList events;
    bifurcation_diagnostics(approaches, std::nullopt, "o", std::nullopt, true, records, events);
    EXPECT_EQ(records, expected);
    EXPECT_EQ(events, expected_events);
  };
  check(widened<quennic::Jet2<9>>(ca));
  check(widened<quennic::Jet3<6>>(ca));
  check(widened<quennic::Jet3<9>>(ca));
}
#endif

TEST(TrajectorySamples, AppendMovesEverySampleInOrder) {
  const auto sample = [](double t) {
    TrajectorySample s;
    s.t = t;
    s.position[0] = J2::variable(t, 0);
    return s;
  };
  TrajectorySamples all;
  std::vector<TrajectorySample> span = {sample(1.0), sample(2.0)};
  all.append(span);
  EXPECT_TRUE(span.empty());
  span = {sample(3.0)};
  all.append(span);
  EXPECT_TRUE(span.empty());
  std::vector<TrajectorySample> none;
  all.append(none);
  ASSERT_EQ(all.samples.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all.samples[i].t, 1.0 + static_cast<double>(i));
    EXPECT_EQ(all.samples[i].position[0].value(), 1.0 + static_cast<double>(i));
  }
}

}}  // namespace
}  // namespace trelline
