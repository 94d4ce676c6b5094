// The trajectory diagnostics on synthetic second-order samples: each sample
// is a quadratic map x_q(d) = x_q0 + A[q] . d + d^T B_q d / 2 of the six
// initial deviations d, built with jet arithmetic, so its transition matrix
// is A and its Hessians are B_q whatever the packing. The values are checked
// against closed forms and, for the nonlinearity index, against Eigen on A
// and B_q; the sample stride, the strict thresholds and the event order and
// identity against hand-written expectations.
#include "trelline/propagation/diagnostics_scan.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "quennic/quennic.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using J2 = quennic::Jet2<6>;
using Matrix66 = Eigen::Matrix<double, 6, 6>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix6 identity6() {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

Matrix6 diagonal(const std::array<double, 6>& d) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = d[i];
  return m;
}

// The sample at t (MJD TDB) of the map with transition matrix phi and
// Hessians hessians[q] (zero when absent); values 1 + q.
TrajectorySample quadratic_sample(double t, const Matrix6& phi, const std::array<Matrix6, 6>& hessians = {}) {
  std::array<J2, 6> d;
  for (int j = 0; j < 6; ++j) d[j] = J2::variable(0.0, j);
  std::array<J2, 6> x;
  for (int q = 0; q < 6; ++q) {
    J2 xq(1.0 + q);
    for (int j = 0; j < 6; ++j) xq += phi[q][j] * d[j];
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 6; ++k) xq += (0.5 * hessians[q][i][k]) * (d[i] * d[k]);
    }
    x[q] = xq;
  }
  TrajectorySample s;
  s.t = t;
  for (int q = 0; q < 3; ++q) {
    s.position[q] = x[q];
    s.velocity[q] = x[q + 3];
    s.acceleration[q] = J2(1e-4);  // read by nobody here
  }
  return s;
}

// The payload of a threshold event, or null for any other kind.
const event_payload::ThresholdExceeded* threshold_payload(const EventRecord& e) {
  switch (e.kind()) {
    case EventKind::SensitivityExceeded:
      return e.get_if<EventKind::SensitivityExceeded>();
    case EventKind::LyapunovExceeded:
      return e.get_if<EventKind::LyapunovExceeded>();
    case EventKind::NonlinearityExceeded:
      return e.get_if<EventKind::NonlinearityExceeded>();
    default:
      return nullptr;
  }
}

DiagnosticsConfig all_series() {
  DiagnosticsConfig config;
  config.sensitivity = config.nonlinearity = config.lyapunov = true;
  return config;
}

constexpr double kStart = 60000.0;  // MJD TDB

TEST(TrajectoryDiagnostics, EmptyTrajectoryGivesEmptySeriesAndNoEvents) {
  DiagnosticsConfig config = all_series();
  config.sensitivity_threshold = config.lyapunov_threshold = config.nonlinearity_threshold = -1.0;
  const DiagnosticsScan scan = scan_trajectory_diagnostics({}, identity6(), "A", kStart, "obj", config);
  EXPECT_TRUE(scan.series.empty());
  EXPECT_TRUE(scan.events.empty());
}

// Which samples a stride keeps: their epochs, and one event per kept sample.
struct StrideCase {
  std::string name;
  std::uint64_t stride;
  int count;
  std::vector<int> used;
};

void PrintTo(const StrideCase& c, std::ostream* os) { *os << c.name; }

class TrajectoryDiagnosticsStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(TrajectoryDiagnosticsStride, UsesEveryStrideThSampleFromTheFirst) {
  const StrideCase& c = GetParam();
  std::vector<TrajectorySample> samples;
  for (int i = 0; i < c.count; ++i) samples.push_back(quadratic_sample(kStart + i, identity6()));
  DiagnosticsConfig config;
  config.sensitivity = true;
  config.sensitivity_threshold = 0.0;  // every sample's sensitivity is sqrt(3)
  config.sample_stride = c.stride;
  const DiagnosticsScan scan = scan_trajectory_diagnostics(samples, identity6(), "A", kStart, std::nullopt, config);
  ASSERT_EQ(scan.series.size(), c.used.size());
  ASSERT_EQ(scan.events.size(), c.used.size());
  for (std::size_t k = 0; k < c.used.size(); ++k) {
    EXPECT_EQ(scan.series[k].epoch, Epoch::from_mjd_tdb(kStart + c.used[k])) << k;
    EXPECT_EQ(scan.events[k].epoch(), Epoch::from_mjd_tdb(kStart + c.used[k])) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strides, TrajectoryDiagnosticsStride,
    ::testing::Values(StrideCase{"zero_counts_as_one", 0, 7, {0, 1, 2, 3, 4, 5, 6}},
                      StrideCase{"one", 1, 3, {0, 1, 2}},
                      StrideCase{"three_of_seven", 3, 7, {0, 3, 6}},
                      StrideCase{"three_of_six", 3, 6, {0, 3}},
                      StrideCase{"longer_than_the_trajectory", 10, 4, {0}},
                      StrideCase{"largest_stride", std::numeric_limits<std::uint64_t>::max(), 3, {0}}),
    [](const auto& info) { return info.param.name; });

// One sample's three values against closed forms.
struct ValueCase {
  std::string name;
  TrajectorySample sample;
  Matrix6 p0;
  std::optional<double> sensitivity;
  std::optional<double> lyapunov;
  std::optional<double> nonlinearity;
  double start = kStart;  // MJD TDB
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

std::vector<ValueCase> value_cases() {
  std::vector<ValueCase> cases;
  const double e3 = std::exp(3.0);

  // Position rows (1 2 2 0 0 0), 0, (0 0 4 0 0 0): Frobenius 5; the large
  // velocity rows must not count. sigma = 100 (the velocity block; the
  // position block's is below its Frobenius norm 5) over 2 days.
  Matrix6 rows{};
  rows[0] = {1.0, 2.0, 2.0, 0.0, 0.0, 0.0};
  rows[2] = {0.0, 0.0, 4.0, 0.0, 0.0, 0.0};
  rows[3][3] = rows[4][4] = rows[5][5] = 100.0;
  cases.push_back({"position_rows_only", quadratic_sample(kStart + 2.0, rows), identity6(), 5.0,
                   std::log(100.0) / 2.0, 0.0});

  Matrix6 velocity_only{};
  velocity_only[3] = {3.0, 0.0, 0.0, 4.0, 0.0, 0.0};
  cases.push_back({"zero_position_rows", quadratic_sample(kStart + 1.0, velocity_only), identity6(), 0.0,
                   std::log(5.0), 0.0});

  // sigma = e^3 over |dt| = 6 days, forward and backward.
  const Matrix6 stretch = diagonal({e3, 1.0 / e3, 1.0, 1.0, 1.0, 1.0});
  const double stretch_sensitivity = std::sqrt(e3 * e3 + 1.0 / (e3 * e3) + 1.0);
  cases.push_back({"lyapunov_forward", quadratic_sample(kStart + 6.0, stretch), identity6(), stretch_sensitivity,
                   0.5, 0.0});
  cases.push_back({"lyapunov_backward", quadratic_sample(kStart - 6.0, stretch), identity6(),
                   stretch_sensitivity, 0.5, 0.0});
  // A contracting map has a negative exponent.
  cases.push_back({"lyapunov_contracting", quadratic_sample(kStart + 4.0, diagonal({0.5, 0.5, 0.5, 0.5, 0.5, 0.5})),
                   identity6(), std::sqrt(0.75), std::log(0.5) / 4.0, 0.0});

  // At the start epoch, and within 1e-15 day of it, there is no exponent;
  // 2e-15 day away there is (start 0 so that such offsets are representable).
  cases.push_back({"at_start", quadratic_sample(kStart, stretch), identity6(), stretch_sensitivity, std::nullopt,
                   0.0});
  cases.push_back({"one_femtoday_from_start", quadratic_sample(1e-15, stretch), identity6(), stretch_sensitivity,
                   std::nullopt, 0.0, 0.0});

  // A collapsed map: every value 0, none NaN.
  std::array<Matrix6, 6> bent{};
  bent[0][0][0] = 2.0;
  cases.push_back({"zero_transition_matrix", quadratic_sample(kStart + 1.0, Matrix6{}, bent), identity6(), 0.0, 0.0,
                   0.0});

  // x = 1 + d0 + d0^2: H_0 = 2 e0 e0^T, so H_0 P0 has the one row 2 P0[0][*].
  // With P0 = diag(s^2) the tensor norm is 2 s^2 and |Phi|_F = sqrt6.
  const double s2 = 1e-12;  // (1e-6 au)^2
  cases.push_back({"one_square_term", quadratic_sample(kStart + 1.0, identity6(), bent),
                   diagonal({s2, s2, s2, s2, s2, s2}), std::sqrt(3.0), 0.0, 2.0 * s2 / std::sqrt(6.0)});
  // x = 1 + d0 + d0 d1 with a correlated P0: H_0 P0 holds the rows P0[1][*]
  // and P0[0][*].
  std::array<Matrix6, 6> cross{};
  cross[0][0][1] = cross[0][1][0] = 1.0;
  Matrix6 p0 = diagonal({4.0, 9.0, 1.0, 1.0, 1.0, 1.0});
  p0[0][1] = p0[1][0] = 3.0;
  cases.push_back({"one_cross_term", quadratic_sample(kStart + 1.0, identity6(), cross), p0, std::sqrt(3.0), 0.0,
                   std::sqrt(9.0 + 81.0 + 16.0 + 9.0) / std::sqrt(6.0)});
  return cases;
}

class TrajectoryDiagnosticsValues : public ::testing::TestWithParam<ValueCase> {};

void expect_value(const char* what, const std::optional<double>& got, const std::optional<double>& want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) return;
  // A few roundings of sums over 36 entries, a log and a root; 1e-13
  // relative, or absolute for values near 0.
  EXPECT_NEAR(*got, *want, 1e-13 * std::fmax(std::fabs(*want), 1.0)) << what;
}

TEST_P(TrajectoryDiagnosticsValues, MatchClosedForms) {
  const ValueCase& c = GetParam();
  const DiagnosticsScan scan =
      scan_trajectory_diagnostics({c.sample}, c.p0, "A", c.start, std::nullopt, all_series());
  ASSERT_EQ(scan.series.size(), 1u);
  expect_value("sensitivity", scan.series[0].sensitivity, c.sensitivity);
  expect_value("lyapunov", scan.series[0].lyapunov, c.lyapunov);
  expect_value("nonlinearity", scan.series[0].nonlinearity, c.nonlinearity);
  EXPECT_TRUE(scan.events.empty());  // no thresholds set
}

INSTANTIATE_TEST_SUITE_P(ClosedForms, TrajectoryDiagnosticsValues, ::testing::ValuesIn(value_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(TrajectoryDiagnostics, TwoFemtodaysFromStartHaveAnExponent) {
  const Matrix6 stretch = diagonal({8.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  const DiagnosticsScan scan =
      scan_trajectory_diagnostics({quadratic_sample(2e-15, stretch)}, identity6(), "A", 0.0, std::nullopt,
                                  all_series());
  ASSERT_TRUE(scan.series[0].lyapunov.has_value());
  EXPECT_NEAR(*scan.series[0].lyapunov, std::log(8.0) / 2e-15, 1e-13 * std::log(8.0) / 2e-15);  // as above
}

TEST(TrajectoryDiagnostics, NonlinearityMatchesEigenOnRandomMaps) {
  std::mt19937_64 rng(2029);
  std::normal_distribution<double> normal;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Matrix6 phi;
    Matrix66 a;
    for (int q = 0; q < 6; ++q) {
      for (int j = 0; j < 6; ++j) a(q, j) = phi[q][j] = 100.0 * normal(rng);
    }
    std::array<Matrix6, 6> hessians;
    std::array<Matrix66, 6> b;
    for (int q = 0; q < 6; ++q) {
      for (int i = 0; i < 6; ++i) {
        for (int k = 0; k <= i; ++k) b[q](i, k) = b[q](k, i) = hessians[q][i][k] = hessians[q][k][i] = normal(rng);
      }
    }
    Matrix66 l;
    for (int i = 0; i < 36; ++i) l(i) = 1e-6 * normal(rng);
    const Matrix66 p0_eigen = l * l.transpose();
    Matrix6 p0;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) p0[i][j] = p0_eigen(i, j);
    }
    double tensor = 0.0;
    for (int q = 0; q < 6; ++q) tensor += (b[q] * p0_eigen).squaredNorm();
    const double want = std::sqrt(tensor) / a.norm();

    const DiagnosticsScan scan = scan_trajectory_diagnostics({quadratic_sample(kStart + 30.0, phi, hessians)}, p0, "A",
                                                             kStart, std::nullopt, all_series());
    // Sums of 216 products in another order: rounding near 1e-15 relative.
    EXPECT_NEAR(*scan.series[0].nonlinearity, want, 1e-13 * want);
    EXPECT_NEAR(*scan.series[0].sensitivity, a.topRows(3).norm(), 1e-13 * a.topRows(3).norm());
    const double sigma = Eigen::JacobiSVD<Matrix66>(a).singularValues()(0);
    // sigma within the kernel's 1e-9 relative: 1e-9 in its log, over 30 days.
    EXPECT_NEAR(*scan.series[0].lyapunov, std::log(sigma) / 30.0, 1e-9 / 30.0);
  }
}

TEST(TrajectoryDiagnostics, UnsetFlagsLeaveValuesAbsentButKeepTheSamples) {
  DiagnosticsConfig config;  // nothing asked
  config.sensitivity_threshold = config.lyapunov_threshold = config.nonlinearity_threshold = -1.0;
  const std::vector<TrajectorySample> samples{quadratic_sample(kStart, identity6()),
                                              quadratic_sample(kStart + 1.0, identity6())};
  const DiagnosticsScan scan = scan_trajectory_diagnostics(samples, identity6(), "A", kStart, std::nullopt, config);
  ASSERT_EQ(scan.series.size(), 2u);
  for (const DiagnosticSample& s : scan.series) {
    EXPECT_FALSE(s.sensitivity || s.lyapunov || s.nonlinearity);
  }
  EXPECT_TRUE(scan.events.empty());
}

// The one-sample scan with the given thresholds.
DiagnosticsScan scan_one(const TrajectorySample& sample, std::optional<double> sensitivity,
                         std::optional<double> lyapunov, std::optional<double> nonlinearity) {
  DiagnosticsConfig config = all_series();
  config.sensitivity_threshold = sensitivity;
  config.lyapunov_threshold = lyapunov;
  config.nonlinearity_threshold = nonlinearity;
  return scan_trajectory_diagnostics({sample}, identity6(), "A", kStart, std::nullopt, config);
}

TEST(TrajectoryDiagnostics, ThresholdsAreStrict) {
  std::array<Matrix6, 6> bent{};
  bent[4][1][2] = bent[4][2][1] = 0.25;
  const TrajectorySample sample = quadratic_sample(kStart + 3.0, diagonal({7.0, 2.0, 1.0, 3.0, 1.0, 1.0}), bent);
  const DiagnosticSample values = scan_one(sample, std::nullopt, std::nullopt, std::nullopt).series.at(0);
  const double s = *values.sensitivity;
  const double l = *values.lyapunov;
  const double n = *values.nonlinearity;
  ASSERT_GT(n, 0.0);

  // Equal to each value: nothing.
  EXPECT_TRUE(scan_one(sample, s, l, n).events.empty());
  // Thresholds absent: values but nothing.
  EXPECT_TRUE(scan_one(sample, std::nullopt, std::nullopt, std::nullopt).events.empty());
  // One ulp below each value: exactly that kind.
  const double down = -std::numeric_limits<double>::infinity();
  const auto only = [&](std::optional<double> ts, std::optional<double> tl, std::optional<double> tn, EventKind kind,
                        double value, double threshold) {
    const DiagnosticsScan scan = scan_one(sample, ts, tl, tn);
    ASSERT_EQ(scan.events.size(), 1u);
    EXPECT_EQ(scan.events[0].kind(), kind);
    const auto* payload = threshold_payload(scan.events[0]);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->value, value);
    EXPECT_EQ(payload->threshold, threshold);
  };
  only(std::nextafter(s, down), l, n, EventKind::SensitivityExceeded, s, std::nextafter(s, down));
  only(s, std::nextafter(l, down), n, EventKind::LyapunovExceeded, l, std::nextafter(l, down));
  only(s, l, std::nextafter(n, down), EventKind::NonlinearityExceeded, n, std::nextafter(n, down));
}

TEST(TrajectoryDiagnostics, EventsComeInKindOrderPerSampleWithTheCallersIds) {
  DiagnosticsConfig config = all_series();
  config.sensitivity_threshold = 1.0;
  config.lyapunov_threshold = 0.01;
  config.nonlinearity_threshold = 0.0;
  std::array<Matrix6, 6> bent{};
  bent[2][0][0] = 1.0;
  const Matrix6 stretch = diagonal({10.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  // The middle sample crosses nothing (contracting, flat); stride 1.
  const std::vector<TrajectorySample> samples{quadratic_sample(kStart + 2.0, stretch, bent),
                                              quadratic_sample(kStart + 3.0, diagonal({0.1, 0.1, 0.1, 1, 1, 1})),
                                              quadratic_sample(kStart + 5.0, stretch, bent)};
  const std::string orbit_id = "2004 MN4";
  const DiagnosticsScan scan = scan_trajectory_diagnostics(samples, identity6(), orbit_id, kStart,
                                                           std::optional<std::string>("99942"), config);
  ASSERT_EQ(scan.events.size(), 6u);
  const EventKind order[3] = {EventKind::SensitivityExceeded, EventKind::LyapunovExceeded,
                              EventKind::NonlinearityExceeded};
  const double thresholds[3] = {1.0, 0.01, 0.0};
  for (std::size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const EventRecord& e = scan.events[k];
    const DiagnosticSample& sample = scan.series[k < 3 ? 0 : 2];
    const std::optional<double> values[3] = {sample.sensitivity, sample.lyapunov, sample.nonlinearity};
    EXPECT_EQ(e.kind(), order[k % 3]);
    EXPECT_EQ(e.orbit_id, orbit_id);
    EXPECT_EQ(e.object_id, std::optional<std::string>("99942"));
    EXPECT_EQ(e.body_name, "");
    EXPECT_FALSE(e.event_body.has_value());
    EXPECT_EQ(e.event_epoch, Epoch::from_mjd_tdb(k < 3 ? kStart + 2.0 : kStart + 5.0));
    EXPECT_EQ(e.event_epoch.scale, TimeScale::TDB);
    const auto* payload = threshold_payload(e);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->value, *values[k % 3]);
    EXPECT_EQ(payload->threshold, thresholds[k % 3]);
    EXPECT_FALSE(e.exported());  // internal diagnostics
  }

  // Without an object id the events carry none.
  const DiagnosticsScan anonymous = scan_trajectory_diagnostics(samples, identity6(), orbit_id, kStart,
                                                                std::nullopt, config);
  ASSERT_EQ(anonymous.events.size(), 6u);
  for (const EventRecord& e : anonymous.events) EXPECT_FALSE(e.object_id.has_value());
}

TEST(TrajectoryDiagnostics, NonFiniteJetsRaiseOnlyTheZeroExponent) {
  TrajectorySample sample = quadratic_sample(kStart + 1.0, identity6());
  sample.position[1].c[J2::grad_offset + 4] = kNaN;
  // -1: a NaN sensitivity or index never exceeds it; the exponent of a NaN
  // spectral norm is 0, which does.
  const DiagnosticsScan scan = scan_one(sample, -1.0, -1.0, -1.0);
  ASSERT_EQ(scan.series.size(), 1u);
  EXPECT_TRUE(std::isnan(*scan.series[0].sensitivity));
  EXPECT_EQ(*scan.series[0].lyapunov, 0.0);
  EXPECT_TRUE(std::isnan(*scan.series[0].nonlinearity));
  ASSERT_EQ(scan.events.size(), 1u);
  EXPECT_EQ(scan.events[0].kind(), EventKind::LyapunovExceeded);
}

// The first-order pieces: the transition matrix of a wider jet state takes
// the first six partials only, and its sample has no nonlinearity.
TEST(FirstOrderDiagnostics, UseTheStateColumnsAndNoNonlinearity) {
  using J9 = quennic::Jet1<9>;
  const Matrix6 stretch = diagonal({4.0, 1.0, 1.0, 1.0, 1.0, 1.0});
  IntegrationState<J9> state;
  state.t = kStart + 2.0;
  for (int q = 0; q < 6; ++q) {
    J9 x(1.0);
    for (int j = 0; j < 6; ++j) x.c[J9::grad_offset + j] = stretch[q][j];
    for (int j = 6; j < 9; ++j) x.c[J9::grad_offset + j] = 1e6;  // parameter columns, not state
    (q < 3 ? state.position[q] : state.velocity[q - 3]) = x;
  }
  const Matrix6 phi = state_transition_matrix(state);
  EXPECT_EQ(phi, stretch);

  const DiagnosticsConfig config = all_series();
  const DiagnosticSample sample = first_order_diagnostic_sample(phi, state.t, kStart, config);
  EXPECT_EQ(sample.epoch, Epoch::from_mjd_tdb(kStart + 2.0));
  EXPECT_NEAR(*sample.sensitivity, std::sqrt(18.0), 1e-15);           // one root of an exact sum
  EXPECT_NEAR(*sample.lyapunov, std::log(4.0) / 2.0, 1e-13);          // as the scan's closed forms
  EXPECT_FALSE(sample.nonlinearity.has_value());

  // Recording appends after what the lists already hold.
  std::vector<DiagnosticSample> series{DiagnosticSample{Epoch::from_mjd_tdb(kStart), 1.0, std::nullopt, std::nullopt}};
  EventList events(1, EventRecord::make<EventKind::SensitivityExceeded>("A", std::nullopt, "",
                                                                         Epoch::from_mjd_tdb(kStart), std::nullopt,
                                                                         event_payload::ThresholdExceeded{1.0, 0.5}));
  DiagnosticsConfig thresholds = config;
  thresholds.sensitivity_threshold = 4.0;
  record_diagnostic_sample(sample, thresholds, "A", std::nullopt, series, events);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1], sample);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind(), EventKind::SensitivityExceeded);
  EXPECT_EQ(events[1].epoch(), sample.epoch);
}

}}  // namespace
}  // namespace trelline
