// SPK kernels written by the test kernel writer from closed-form motions:
// type 2 Chebyshev fits and type 13 Hermite states are read back against
// the motion they were made from, with every tolerance derived from the
// interpolation error of the chosen degree plus rounding; then the store:
// pair lookup, reversal, barycentric chains, merging, coverage edges, the
// skip of other segment types and the refusal of malformed segments.
#include "trelline/development_ephemeris/spk.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/alloc_counter.hpp"
#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/development_ephemeris/chebyshev_kernels.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ByteOrder;
using tarsel::testing::ChebyshevLayout;
using tarsel::testing::DafArray;
using tarsel::testing::DafWriter;
using tarsel::testing::ScratchDir;
using tarsel::testing::spk_ints;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDay = 86400.0;
constexpr double kMjd0 = 60000.0;                 // the synthetic kernels start here
constexpr double kT0 = (kMjd0 - 51544.5) * kDay;  // 730555200 s, exact
constexpr double kIntlen = 16.0 * kDay;

// The time argument of a segment for an epoch: TDB seconds past J2000.
double t_of(double mjd) { return (mjd - 51544.5) * kDay; }

using Vec3 = std::array<double, 3>;

// A motion in closed form: position (km), velocity (km/s), and the bounds the
// tolerances need: the largest |component| and the n-th derivative bound
// (a component's n-th derivative never exceeds deriv_bound(n)).
struct Motion {
  std::function<Vec3(double)> pos;
  std::function<Vec3(double)> vel;
  double scale = 0.0;
  std::function<double(int)> deriv_bound;
};

// Uniform circular motion of radius r (km) and period p (s) in a plane
// inclined by `incl` to the x-y plane. The angle is counted from kT0 so that
// the closed form itself keeps full precision (w * t at t ~ 7e8 s would not).
Motion circular(double r, double period, double phase, double incl) {
  const double w = 2.0 * std::numbers::pi / period;
  Motion m;
  m.pos = [=](double t) {
    const double a = w * (t - kT0) + phase;
    return Vec3{r * std::cos(a), r * std::sin(a) * std::cos(incl), r * std::sin(a) * std::sin(incl)};
  };
  m.vel = [=](double t) {
    const double a = w * (t - kT0) + phase;
    return Vec3{-r * w * std::sin(a), r * w * std::cos(a) * std::cos(incl), r * w * std::cos(a) * std::sin(incl)};
  };
  m.scale = r;
  m.deriv_bound = [=](int n) { return r * std::pow(w, n); };
  return m;
}

// Each component a polynomial in s = (t - tc) / span; coefficients lowest
// degree first.
Motion polynomial(std::array<std::vector<double>, 3> c, double tc, double span, double scale) {
  Motion m;
  m.pos = [=](double t) {
    const double s = (t - tc) / span;
    Vec3 out{};
    for (int k = 0; k < 3; ++k) {
      double v = 0.0;
      for (std::size_t i = c[k].size(); i-- > 0;) v = v * s + c[k][i];
      out[k] = v;
    }
    return out;
  };
  m.vel = [=](double t) {
    const double s = (t - tc) / span;
    Vec3 out{};
    for (int k = 0; k < 3; ++k) {
      double v = 0.0;
      for (std::size_t i = c[k].size(); i-- > 1;) v = v * s + static_cast<double>(i) * c[k][i];
      out[k] = v / span;
    }
    return out;
  };
  m.scale = scale;
  return m;
}

double factorial(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

// --- kernels ----------------------------------------------------------------------------

DafArray type2_segment(std::int32_t target, std::int32_t center, const ChebyshevLayout& layout, const Motion& m) {
  return DafArray{layout.init, layout.init + static_cast<double>(layout.records) * layout.intlen,
                  spk_ints(target, center, 2), tarsel::testing::chebyshev_type2_array(layout, m.pos),
                  "TYPE 2 " + std::to_string(target)};
}

std::vector<std::array<double, 6>> states_of(const Motion& m, const std::vector<double>& epochs) {
  std::vector<std::array<double, 6>> out;
  for (double t : epochs) {
    const Vec3 p = m.pos(t), v = m.vel(t);
    out.push_back({p[0], p[1], p[2], v[0], v[1], v[2]});
  }
  return out;
}

DafArray type13_segment(std::int32_t target, std::int32_t center, const std::vector<double>& epochs, const Motion& m,
                        double degree) {
  return DafArray{epochs.front(), epochs.back(), spk_ints(target, center, 13),
                  tarsel::testing::hermite_type13_array(epochs, states_of(m, epochs), degree),
                  "TYPE 13 " + std::to_string(target)};
}

// Unequally spaced epochs from kT0: step h with a jitter of a quarter step.
std::vector<double> jittered_epochs(std::size_t n, double h) {
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) {
    e[i] = kT0 + h * static_cast<double>(i) + 0.25 * h * std::sin(1.7 * static_cast<double>(i));
  }
  return e;
}

std::string write_kernel(const ScratchDir& dir, const std::string& name, const std::vector<DafArray>& arrays,
                         ByteOrder order = ByteOrder::Little) {
  DafWriter w(tarsel::testing::spk_options(order));
  for (const auto& a : arrays) w.add(a);
  return dir.write(name, w.bytes());
}

// Loads a kernel file, its type 2 records kept in memory or (read_on_use)
// read on first use whatever its size.
Result<SpkFile, DafError> load_kernel(const std::string& path, bool read_on_use) {
  auto daf = DafFile::open_path(path);
  if (!daf.ok()) return err(std::move(daf).error());
  return SPKSet::load_file(std::move(daf).value(),
                           read_on_use ? 0 : std::numeric_limits<std::uint64_t>::max());
}

Result<SpkFile, DafError> load(const ScratchDir& dir, const std::vector<DafArray>& arrays,
                               ByteOrder order = ByteOrder::Little, const std::string& name = "k.bsp") {
  return SPKSet::load_path(write_kernel(dir, name, arrays, order));
}

// The refusal of a kernel made of `arrays`, the same whether its records
// are kept or read on first use (or both texts, when they differ).
std::string load_error(const ScratchDir& dir, const std::vector<DafArray>& arrays) {
  const std::string path = write_kernel(dir, "k.bsp", arrays);
  std::string texts[2];
  for (const bool read_on_use : {false, true}) {
    auto f = load_kernel(path, read_on_use);
    texts[read_on_use] = f.ok() ? "<loaded>" : f.error().to_string();
  }
  return texts[0] == texts[1] ? texts[0] : texts[0] + " | read on use: " + texts[1];
}

// Epochs spread over [a, b] (MJD), both ends included.
std::vector<double> sample_mjds(double a, double b, int n) {
  std::vector<double> out;
  for (int i = 0; i <= n; ++i) out.push_back(a + (b - a) * i / n);
  return out;
}

void expect_state_near(const SpkState& s, const Vec3& p, const Vec3& v, double pos_tol, double vel_tol) {
  EXPECT_NEAR(s.x, p[0], pos_tol);
  EXPECT_NEAR(s.y, p[1], pos_tol);
  EXPECT_NEAR(s.z, p[2], pos_tol);
  EXPECT_NEAR(s.vx, v[0], vel_tol);
  EXPECT_NEAR(s.vy, v[1], vel_tol);
  EXPECT_NEAR(s.vz, v[2], vel_tol);
}

bool same_bits(const SpkState& a, const SpkState& b) {
  const double x[6] = {a.x, a.y, a.z, a.vx, a.vy, a.vz};
  const double y[6] = {b.x, b.y, b.z, b.vx, b.vy, b.vz};
  for (int i = 0; i < 6; ++i) {
    if (std::bit_cast<std::uint64_t>(x[i]) != std::bit_cast<std::uint64_t>(y[i])) return false;
  }
  return true;
}

// --- Chebyshev evaluation ----------------------------------------------------------------

// Every coefficient count (the unrolled ones and the general loop) against
// the trigonometric forms T_k(cos a) = cos(k a), T_k'(cos a) = k sin(k a) / sin a.
TEST(ChebyshevState, MatchesTrigonometricFormsForEveryCoefficientCount) {
  const double mid = 5.0, radius = 2.0;
  for (std::size_t n = 1; n <= 25; ++n) {
    std::vector<double> cx(n), cy(n), cz(n, 0.0);
    double sum_x = 0, sum_y = 0, dsum_x = 0, dsum_y = 0;
    for (std::size_t k = 0; k < n; ++k) {
      cx[k] = (k % 2 == 0 ? 1.0 : -1.0) / static_cast<double>(k + 1);
      cy[k] = 1.0 / static_cast<double>((k + 1) * (k + 1));
      sum_x += std::fabs(cx[k]);
      sum_y += std::fabs(cy[k]);
      dsum_x += static_cast<double>(k * k) * std::fabs(cx[k]);
      dsum_y += static_cast<double>(k * k) * std::fabs(cy[k]);
    }
    cz[n - 1] = 3.0;  // a single top-degree term
    const RecordView r{cx.data(), cy.data(), cz.data(), n, mid, radius};
    for (double tau : {-1.0, -0.73, -0.2, 0.0, 0.41, 0.9, 1.0}) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " tau=" << tau);
      const long double a = std::acos(static_cast<long double>(tau));
      const auto t_k = [&](std::size_t k) { return std::cos(static_cast<long double>(k) * a); };
      const auto dt_k = [&](std::size_t k) -> long double {
        const long double kk = static_cast<long double>(k);
        if (tau == 1.0) return kk * kk;
        if (tau == -1.0) return (k % 2 == 0 ? -1.0L : 1.0L) * kk * kk;
        return kk * std::sin(kk * a) / std::sin(a);
      };
      long double x = 0, y = 0, vx = 0, vy = 0;
      for (std::size_t k = 0; k < n; ++k) {
        x += cx[k] * t_k(k);
        y += cy[k] * t_k(k);
        vx += cx[k] * dt_k(k);
        vy += cy[k] * dt_k(k);
      }
      const SpkState s = chebyshev_state(r, mid + radius * tau);
      // Clenshaw sums: a few roundings of the coefficient sizes per term;
      // derivatives weigh term k by up to k^2.
      const double tol_x = 8.0 * static_cast<double>(n) * kEps * sum_x;
      const double tol_y = 8.0 * static_cast<double>(n) * kEps * sum_y;
      EXPECT_NEAR(s.x, static_cast<double>(x), tol_x);
      EXPECT_NEAR(s.y, static_cast<double>(y), tol_y);
      EXPECT_NEAR(s.z, static_cast<double>(3.0L * t_k(n - 1)), 8.0 * static_cast<double>(n) * kEps * 3.0);
      EXPECT_NEAR(s.vx, static_cast<double>(vx / radius),
                  8.0 * static_cast<double>(n) * kEps * (dsum_x + sum_x) / radius);
      EXPECT_NEAR(s.vy, static_cast<double>(vy / radius),
                  8.0 * static_cast<double>(n) * kEps * (dsum_y + sum_y) / radius);
      EXPECT_NEAR(s.vz, static_cast<double>(3.0L * dt_k(n - 1) / radius),
                  8.0 * static_cast<double>(n * n * n) * kEps * 3.0 / radius);
    }
  }
}

// The AVX build carries more sums per register; it must round every one of
// them as the baseline build does: the same state, bit for bit, for every
// coefficient count (the straight-line forms and the general loop), at the
// record's ends and inside it.
TEST(ChebyshevState, WideAndBaselineBuildsAgreeBitForBit) {
  if (!chebyshev_kernels::avx()) GTEST_SKIP() << "this processor runs no AVX";
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double mid = 2.1e8, radius = 691200.0;  // TDB seconds: a 16-day record
  for (std::size_t n = 1; n <= 25; ++n) {
    // A planetary record's shape: terms of 1e8 km falling off tenfold.
    std::vector<double> c(3 * n);
    for (std::size_t i = 0; i < 3 * n; ++i) c[i] = unit(rng) * 1e8 * std::pow(0.1, static_cast<double>(i % n));
    const RecordView r{c.data(), c.data() + n, c.data() + 2 * n, n, mid, radius};
    std::vector<double> epochs{mid - radius, mid, mid + radius};
    for (int i = 0; i < 40; ++i) epochs.push_back(mid + radius * unit(rng));
    for (double t : epochs) {
      const SpkState base = chebyshev_kernels::state_baseline(r, t);
      const SpkState wide = chebyshev_kernels::state_avx(r, t);
      EXPECT_TRUE(same_bits(base, wide)) << "n=" << n << " t=" << t;
      EXPECT_TRUE(same_bits(chebyshev_state(r, t), wide)) << "n=" << n << " t=" << t;
    }
  }
}

// --- type 2 -------------------------------------------------------------------------------

// Interpolation at N Chebyshev nodes of a radius-r interval: |f - p| <=
// max|f^(N)| r^N / (2^(N-1) N!), and for the derivative (differentiating the
// divided-difference form of the remainder)
// |f' - p'| <= max|f^(N+1)| r^N / (2^(N-1) (N+1)!) + max|f^(N)| N^2 r^(N-1) / (2^(N-1) N!).
struct FitBounds {
  double pos, vel;
};
FitBounds chebyshev_fit_bounds(const Motion& m, double r, int n) {
  const double p2 = std::pow(2.0, n - 1);
  return {m.deriv_bound(n) * std::pow(r, n) / (p2 * factorial(n)),
          m.deriv_bound(n + 1) * std::pow(r, n) / (p2 * factorial(n + 1)) +
              m.deriv_bound(n) * n * n * std::pow(r, n - 1) / (p2 * factorial(n))};
}

void check_type2_recovery(const Motion& m, std::size_t ncoef, double extra_pos_tol, double extra_vel_tol) {
  ScratchDir dir;
  const ChebyshevLayout layout{kT0, kIntlen, 8, ncoef};
  auto file = load(dir, {type2_segment(399, 3, layout, m)});
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  const double r = kIntlen / 2.0;
  const double n = static_cast<double>(ncoef);
  // Rounding: the fit's cosine sums and the Clenshaw sums of N coefficients
  // no larger than the motion's scale; the derivative of a degree N-1
  // rounding error is at most (N-1)^2 / r times it (Markov's inequality).
  const double round_pos = 32.0 * n * kEps * m.scale;
  const double round_vel = (n - 1) * (n - 1) / r * round_pos;
  for (double mjd : sample_mjds(kMjd0, kMjd0 + 128.0, 517)) {
    SCOPED_TRACE(mjd);
    const auto s = set.relative_state(399, 3, mjd);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    const double t = t_of(mjd);
    expect_state_near(s.value(), m.pos(t), m.vel(t), round_pos + extra_pos_tol, round_vel + extra_vel_tol);
  }
}

TEST(SpkType2, CircularMotionRecoveredToRounding) {
  // An Earth-like orbit over 16-day records with 13 coefficients: the
  // interpolation bound is below 1e-20 km, so rounding alone remains.
  const Motion m = circular(1.495978707e8, 365.25 * kDay, 0.3, 0.409);
  const FitBounds b = chebyshev_fit_bounds(m, kIntlen / 2.0, 13);
  ASSERT_LT(b.pos, 1e-15);
  check_type2_recovery(m, 13, b.pos, b.vel);
}

TEST(SpkType2, LowDegreeFitStaysWithinTheInterpolationBound) {
  // Six coefficients leave a fit error of centimetres to decimetres; the
  // reader must stay within the interpolation bound.
  const Motion m = circular(1.495978707e8, 365.25 * kDay, 1.1, 0.409);
  const FitBounds b = chebyshev_fit_bounds(m, kIntlen / 2.0, 6);
  ASSERT_GT(b.pos, 1e-2);
  ASSERT_LT(b.pos, 1.0);
  check_type2_recovery(m, 6, b.pos, b.vel);
}

TEST(SpkType2, PolynomialMotionOfLowerDegreeIsExact) {
  // Degree 5 in time, eight coefficients: the fit interpolates it exactly.
  const Motion m = polynomial({{{1.2e8, -3.4e7, 5.6e6, -7.8e5, 9.1e4, -1.1e4},
                                {-4.0e7, 2.2e7, 1.5e6, 3.3e5, -2.0e4, 7.0e3},
                                {3.0e6, -1.0e6, 4.0e5, 2.0e4, -9.0e3, 5.0e3}}},
                              kT0 + 64.0 * kDay, 1.0e7, 1.5e8);
  check_type2_recovery(m, 8, 0.0, 0.0);
}

TEST(SpkType2, TheLargestCoefficientCountLoadsAndIsRecoveredToRounding) {
  // 32 coefficients, the most a segment may hold: the interpolation bound of
  // an Earth-like orbit is far below rounding, which alone remains.
  const Motion m = circular(1.495978707e8, 365.25 * kDay, 0.3, 0.409);
  const FitBounds b = chebyshev_fit_bounds(m, kIntlen / 2.0, 32);
  ASSERT_LT(b.pos, 1e-15);
  check_type2_recovery(m, 32, b.pos, b.vel);
}

TEST(SpkType2, BothByteOrdersAgreeBitForBit) {
  ScratchDir dir;
  const Motion m = circular(2.2e8, 687.0 * kDay, 0.7, 0.03);
  const Motion fast = circular(4.0e5, 27.3 * kDay, 0.1, 0.09);
  const std::vector<DafArray> arrays = {
      type2_segment(4, 0, ChebyshevLayout{kT0, kIntlen, 8, 11}, m),
      type13_segment(301, 399, jittered_epochs(300, 3600.0), fast, 9.0),
  };
  auto le = load(dir, arrays, ByteOrder::Little, "le.bsp");
  auto be = load(dir, arrays, ByteOrder::Big, "be.bsp");
  ASSERT_TRUE(le.ok()) << le.error().to_string();
  ASSERT_TRUE(be.ok()) << be.error().to_string();
  const SPKSet a = SPKSet::from_file(std::move(le).value());
  const SPKSet b = SPKSet::from_file(std::move(be).value());
  for (double mjd : sample_mjds(kMjd0, kMjd0 + 12.0, 97)) {
    for (const auto& [target, center] : {std::pair{4, 0}, std::pair{301, 399}}) {
      SCOPED_TRACE(testing::Message() << target << " " << mjd);
      const auto sa = a.relative_state(target, center, mjd);
      const auto sb = b.relative_state(target, center, mjd);
      ASSERT_TRUE(sa.ok() && sb.ok());
      EXPECT_TRUE(same_bits(sa.value(), sb.value()));
    }
  }
}

TEST(SpkType2, SegmentFieldsAndResolvedRecord) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 200.0 * kDay, 0.0, 0.2);
  const ChebyshevLayout layout{kT0, kIntlen, 8, 7};
  const std::vector<double> array = tarsel::testing::chebyshev_type2_array(layout, m.pos);
  auto file = load(dir, {type2_segment(399, 3, layout, m)});
  ASSERT_TRUE(file.ok());
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  const SpkPairEntry* e = set.entry(399, 3);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->segments.size(), 1u);
  const ChebyshevSegment* c = e->segments[0].chebyshev();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->init(), kT0);
  EXPECT_EQ(c->intlen(), 1382400.0);
  EXPECT_EQ(c->rsize(), 23);
  EXPECT_EQ(c->n(), 8);
  EXPECT_EQ(c->ncoef(), 7u);
  // Record 5 covers days 80..96; its first word is at 5 * 23.
  const auto rec = e->segments[0].resolve_record(kMjd0 + 85.0);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->n, 7u);
  EXPECT_EQ(rec->mid, array[5 * 23]);
  EXPECT_EQ(rec->radius, array[5 * 23 + 1]);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(rec->x[k], array[5 * 23 + 2 + k]);
    EXPECT_EQ(rec->y[k], array[5 * 23 + 9 + k]);
    EXPECT_EQ(rec->z[k], array[5 * 23 + 16 + k]);
  }
  // A record boundary belongs to the later record, except at the end.
  EXPECT_EQ(e->segments[0].resolve_record(kMjd0 + 96.0)->mid, array[6 * 23]);
  EXPECT_EQ(e->segments[0].resolve_record(kMjd0 + 128.0)->mid, array[7 * 23]);
  EXPECT_EQ(e->segments[0].resolve_record(kMjd0)->mid, array[0]);
}

// INTLEN is a double: records of a fractional length are found by the
// exact length, also next to record boundaries.
TEST(SpkType2, FractionalRecordLength) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  const double intlen = 86400.0 * 3.0 + 0.75;
  const ChebyshevLayout layout{kT0, intlen, 40, 12};
  auto file = load(dir, {type2_segment(399, 3, layout, m)});
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  // Twelve coefficients on 1.5-day half-lengths: an interpolation bound far
  // below the rounding allowance of 1e8 km values.
  const FitBounds b = chebyshev_fit_bounds(m, intlen / 2.0, 12);
  ASSERT_LT(b.pos, 1e-12);
  for (int i = 1; i < 40; ++i) {
    // A second either side of each boundary: the records' ends drift from
    // whole-second multiples by up to 30 s.
    for (double dt : {-1.0, 1.0}) {
      const double mjd = kMjd0 + (i * intlen + dt) / kDay;
      SCOPED_TRACE(testing::Message() << "boundary " << i << " " << dt);
      const auto s = set.relative_state(399, 3, mjd);
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      expect_state_near(s.value(), m.pos(t_of(mjd)), m.vel(t_of(mjd)), 32.0 * 12 * kEps * 1e8,
                        121.0 / (intlen / 2.0) * 32.0 * 12 * kEps * 1e8);
    }
  }
}

TEST(SpkType2, SegmentEndsAreCoveredAndNothingBeyond) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  auto file = load(dir, {type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 8, 9}, m)});
  ASSERT_TRUE(file.ok());
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  for (double mjd : {kMjd0, kMjd0 + 128.0}) {
    const auto s = set.relative_state(399, 3, mjd);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // The interpolation bound at 9 coefficients is under a millimetre.
    expect_state_near(s.value(), m.pos(t_of(mjd)), m.vel(t_of(mjd)), 1e-4, 1e-9);
  }
  const struct {
    double mjd;
    std::string text;
  } outside[] = {
      {std::nextafter(kMjd0, 0.0), "No SPK segment covers epoch MJD TDB 59999.99999999999 for target=399, center=3"},
      {kMjd0 + 128.25, "No SPK segment covers epoch MJD TDB 60128.25 for target=399, center=3"},
      {kNaN, "No SPK segment covers epoch MJD TDB NaN for target=399, center=3"},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.text);
    const auto s = set.relative_state(399, 3, c.mjd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), SPKError::Kind::EpochOutOfRange);
    EXPECT_EQ(s.error().to_string(), c.text);
    // The reversed pair names the pair as loaded.
    const auto r = set.relative_state(3, 399, c.mjd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// The summary may reach past the records by the rounding of an epoch; an
// epoch a few rounding units past the last record is evaluated at the
// record's end.
TEST(SpkType2, RoundingPastTheLastRecordIsEvaluatedAtItsEnd) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  const ChebyshevLayout layout{kT0, kIntlen, 8, 9};
  DafArray seg = type2_segment(399, 3, layout, m);
  const double records_end = seg.end;  // exact: kT0 + 128 days
  const double end_mjd = kMjd0 + 128.0;
  ASSERT_EQ(t_of(end_mjd), records_end);
  // Three ulps of the MJD either side (1.9e-6 s each way).
  const auto ulps_from = [](double mjd, int n, double toward) {
    for (int i = 0; i < n; ++i) mjd = std::nextafter(mjd, toward);
    return mjd;
  };
  seg.end = t_of(ulps_from(end_mjd, 3, 1e9));
  seg.start = t_of(ulps_from(kMjd0, 3, 0.0));
  auto file = load(dir, {seg});
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  const SpkState at_end = set.relative_state(399, 3, end_mjd).value();
  const SpkState at_start = set.relative_state(399, 3, kMjd0).value();
  double after = end_mjd, before = kMjd0;
  for (int ulps = 1; ulps <= 3; ++ulps) {
    after = std::nextafter(after, 1e9);
    before = std::nextafter(before, 0.0);
    SCOPED_TRACE(ulps);
    ASSERT_GT(t_of(after), records_end);
    const auto s = set.relative_state(399, 3, after);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE(same_bits(s.value(), at_end));
    const auto b = set.relative_state(399, 3, before);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    EXPECT_TRUE(same_bits(b.value(), at_start));
  }
}

// A summary wider than its records is refused at load (see the malformed
// segments below); a segment asked directly for an epoch past its records
// refuses it too.
TEST(SpkType2, EpochsFarOutsideTheRecordsAreRefused) {
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  auto built =
      ChebyshevSegment::build(tarsel::testing::chebyshev_type2_array(ChebyshevLayout{kT0, kIntlen, 8, 9}, m.pos));
  ASSERT_TRUE(built.ok()) << built.error();
  const ChebyshevSegment segment = std::move(built).value();
  const struct {
    double mjd;
    double normalized;  // relative to the nearest (first or last) record
  } cases[] = {
      {kMjd0 + 128.0 + 16.0, 3.0},
      {kMjd0 + 128.0 + 0.01, 1.00125},
      // 0.1 ms: a hundred times the rounding of the epoch, well past the
      // allowance of a few rounding units.
      {kMjd0 + 128.0 + 1e-4 / kDay, 1.0 + 1e-4 / (kIntlen / 2.0)},
      {kMjd0 - 8.0, -2.0},
      {kMjd0 - 32.0, -5.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mjd);
    const auto s = segment.state_at(c.mjd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), SPKError::Kind::RecordNormalizationOutOfRange);
    EXPECT_EQ(s.error().mjd_tdb(), c.mjd);
    const std::string prefix = "SPK Chebyshev record normalization out of range at MJD TDB ";
    EXPECT_EQ(s.error().to_string().rfind(prefix, 0), 0u) << s.error().to_string();
    const std::string dbg = s.error().debug_string();
    EXPECT_EQ(dbg.rfind("RecordNormalizationOutOfRange", 0), 0u) << dbg;
    // The normalized time is reported (to the rounding of t - mid).
    const std::size_t at = dbg.find("normalized: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::stod(dbg.substr(at + 12)), c.normalized, 1e-12);
  }
}

// --- type 13 --------------------------------------------------------------------------------

// A polynomial of degree d in s = (t - tc) / span with coefficients of one
// size at every degree: values of about `size` for |s| <= 1.
Motion polynomial_of_degree(int d, double size, double tc, double span) {
  std::array<std::vector<double>, 3> c;
  for (int k = 0; k <= d; ++k) {
    c[0].push_back(size * (1.0 + 0.1 * k) * (k % 2 ? -1 : 1));
    c[1].push_back(size * 0.5 / (1.0 + k));
    c[2].push_back(size * 0.25 * std::cos(k));
  }
  return polynomial(c, tc, span, 3.0 * size * (d + 1));
}

// Largest error of a type 13 segment of `degree` over states of `m` at the
// given epochs, sampled between and at the epochs.
struct MaxError {
  double pos = 0.0, vel = 0.0;
};
MaxError type13_error(const ScratchDir& dir, const Motion& m, const std::vector<double>& epochs, double degree) {
  auto file = load(dir, {type13_segment(2000001, 10, epochs, m, degree)});
  EXPECT_TRUE(file.ok()) << file.error().to_string();
  if (!file.ok()) return {1e300, 1e300};
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  MaxError e;
  const double mjd_a = 51544.5 + epochs.front() / kDay;
  const double mjd_b = 51544.5 + epochs.back() / kDay;
  for (double mjd : sample_mjds(mjd_a, mjd_b, 701)) {
    mjd = std::clamp(mjd, mjd_a, mjd_b);
    const double t = t_of(mjd);
    if (t < epochs.front() || t > epochs.back()) continue;
    const auto s = set.relative_state(2000001, 10, mjd);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    if (!s.ok()) return {1e300, 1e300};
    const Vec3 p = m.pos(t), v = m.vel(t);
    e.pos = std::max({e.pos, std::fabs(s->x - p[0]), std::fabs(s->y - p[1]), std::fabs(s->z - p[2])});
    e.vel = std::max({e.vel, std::fabs(s->vx - v[0]), std::fabs(s->vy - v[1]), std::fabs(s->vz - v[2])});
  }
  return e;
}

// Hermite interpolation on w nodes with values and derivatives reproduces
// any polynomial of degree 2w - 1, and no longer one of degree 2w.
TEST(SpkType13, PolynomialMotionOfDegreeTwoWMinusOneIsExact) {
  ScratchDir dir;
  // Sixteen states over the polynomial's unit span, a step of about 0.15 in
  // s: wide enough that a term of degree 2w leaves a visible error.
  const std::vector<double> epochs = jittered_epochs(16, 0.15 * kDay);
  const double tc = kT0 + 7.5 * 0.15 * kDay, span = 7.5 * 0.15 * kDay;
  for (int degree : {1, 3, 5, 7, 9, 11, 15}) {
    SCOPED_TRACE(degree);
    const Motion exact_motion = polynomial_of_degree(degree, 1.0e6, tc, span);
    // Rounding: a few ulps of the motion's scale for each of the 2w terms of
    // the Newton form.
    const double pos_tol = 8.0 * (degree + 1) * kEps * exact_motion.scale;
    const double vel_tol = pos_tol / (0.15 * kDay) * (degree + 1);
    const MaxError exact = type13_error(dir, exact_motion, epochs, degree);
    EXPECT_LT(exact.pos, pos_tol);
    EXPECT_LT(exact.vel, vel_tol);
    // One degree more is beyond the window: the error is far above rounding.
    const MaxError beyond = type13_error(dir, polynomial_of_degree(degree + 1, 1.0e6, tc, span), epochs, degree);
    EXPECT_GT(beyond.pos, 1e3 * pos_tol);
  }
}

// Many states (an epoch directory of two entries, ignored by the reader).
TEST(SpkType13, LongSegmentWithEpochDirectory) {
  ScratchDir dir;
  const std::vector<double> epochs = jittered_epochs(250, 600.0);
  const double tc = kT0 + 125 * 600.0, span = 125 * 600.0;
  const Motion m = polynomial_of_degree(7, 1.0e6, tc, span);
  const std::vector<double> array =
      tarsel::testing::hermite_type13_array(epochs, states_of(m, epochs), 7.0);
  ASSERT_EQ(array.size(), 7u * 250u + 2u + 2u);
  EXPECT_EQ(array[7 * 250], epochs[99]);
  EXPECT_EQ(array[7 * 250 + 1], epochs[199]);
  const MaxError e = type13_error(dir, m, epochs, 7);
  // As above: a few ulps of the motion's scale for each of the eight terms.
  EXPECT_LT(e.pos, 8.0 * 8 * kEps * m.scale);
  EXPECT_LT(e.vel, 8.0 * 8 * kEps * m.scale * 8 / 600.0);
}

// For smooth motion the error stays within the Hermite remainder bound:
// |f - H| <= max|f^(2w)| / (2w)! * Psi(t), Psi = prod (t - z_j)^2 over the
// window, and |f' - H'| <= max|f^(2w+1)| / (2w+1)! Psi + max|f^(2w)| / (2w)! |Psi'|,
// each taken at its largest over every window of w nodes containing t.
TEST(SpkType13, SmoothMotionWithinTheHermiteRemainder) {
  ScratchDir dir;
  const double h = 600.0;
  const std::vector<double> epochs = jittered_epochs(60, h);
  for (int degree : {3, 5, 7}) {
    SCOPED_TRACE(degree);
    const int w = (degree + 1) / 2;
    // A low orbit: about a sixth of a revolution between states.
    const Motion m = circular(7000.0, 5400.0, 0.2, 0.9);
    auto file = load(dir, {type13_segment(2000001, 10, epochs, m, degree)});
    ASSERT_TRUE(file.ok());
    const SPKSet set = SPKSet::from_file(std::move(file).value());
    double worst_ratio = 0.0;
    for (double mjd : sample_mjds(51544.5 + epochs.front() / kDay, 51544.5 + epochs.back() / kDay, 613)) {
      const double t = t_of(mjd);
      if (t < epochs.front() || t > epochs.back()) continue;
      double psi_max = 0.0, dpsi_max = 0.0;
      for (std::size_t s = 0; s + static_cast<std::size_t>(w) <= epochs.size(); ++s) {
        if (!(epochs[s] <= t && t <= epochs[s + w - 1])) continue;
        double psi = 1.0, dpsi = 0.0;
        for (int j = 0; j < w; ++j) {
          double term = 2.0 * (t - epochs[s + j]);
          for (int k = 0; k < w; ++k) {
            if (k != j) term *= (t - epochs[s + k]) * (t - epochs[s + k]);
          }
          dpsi += term;
          psi *= (t - epochs[s + j]) * (t - epochs[s + j]);
        }
        psi_max = std::max(psi_max, std::fabs(psi));
        dpsi_max = std::max(dpsi_max, std::fabs(dpsi));
      }
      // Rounding of positions of 7000 km through the divided differences.
      const double pos_tol = m.deriv_bound(2 * w) / factorial(2 * w) * psi_max + 1e-9;
      const double vel_tol = m.deriv_bound(2 * w + 1) / factorial(2 * w + 1) * psi_max +
                             m.deriv_bound(2 * w) / factorial(2 * w) * dpsi_max + 1e-11;
      const auto s = set.relative_state(2000001, 10, mjd);
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      const Vec3 p = m.pos(t), v = m.vel(t);
      for (int k = 0; k < 3; ++k) {
        const double got[2] = {k == 0 ? s->x : k == 1 ? s->y : s->z, k == 0 ? s->vx : k == 1 ? s->vy : s->vz};
        EXPECT_LE(std::fabs(got[0] - p[k]), pos_tol) << "t=" << t;
        EXPECT_LE(std::fabs(got[1] - v[k]), vel_tol) << "t=" << t;
        worst_ratio = std::max(worst_ratio, std::fabs(got[0] - p[k]) / pos_tol);
      }
    }
    // The bound is not vacuous: the error reaches a sizeable part of it.
    EXPECT_GT(worst_ratio, 1e-3);
  }
}

TEST(SpkType13, SlowMotionRecoveredToRounding) {
  ScratchDir dir;
  // A planet-like orbit sampled daily: the Hermite remainder at degree 7 is
  // below 1e-6 km; rounding of 1.5e8 km positions remains.
  const Motion m = circular(1.495978707e8, 365.25 * kDay, 2.0, 0.409);
  const MaxError e = type13_error(dir, m, jittered_epochs(40, kDay), 7);
  EXPECT_LT(e.pos, 1e-5);
  EXPECT_LT(e.vel, 1e-10);
}

TEST(SpkType13, SingleStateOfDegreeOneIsLinear) {
  ScratchDir dir;
  const Motion m = polynomial({{{1.0e6, 3.0e5}, {-2.0e6, 1.0e4}, {5.0e5, -7.0e4}}}, kT0, kDay, 2.0e6);
  // Degree 1 interpolates on a single state, the first at or after the
  // epoch: a day from one state to the next. (A summary wider than its
  // states is refused; see MalformedSegmentsFailTheWholeLoad.)
  DafArray seg = type13_segment(2000001, 10, {kT0 - kDay, kT0 + kDay}, m, 1.0);
  auto file = load(dir, {seg});
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  for (double mjd : {kMjd0 - 1.0, kMjd0 - 0.75, kMjd0, kMjd0 + 0.5, kMjd0 + 1.0}) {
    const auto s = set.relative_state(2000001, 10, mjd);
    ASSERT_TRUE(s.ok());
    // Linear motion: the first-order Taylor form is exact up to rounding.
    expect_state_near(s.value(), m.pos(t_of(mjd)), m.vel(t_of(mjd)), 1e-8, 1e-15);
  }
}

TEST(SpkType13, DegreeAndStateCountRefusals) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 100.0 * kDay, 0.0, 0.1);
  const auto seg = [&](std::size_t n, double degree) {
    return type13_segment(2000001, 10, jittered_epochs(n, 3600.0), m, degree);
  };
  const struct {
    DafArray array;
    std::string expected;
  } cases[] = {
      {seg(20, 8.0), "Invalid Format: Type 13 degree must be odd, got 8"},
      {seg(20, 0.0), "Invalid Format: Type 13 degree must be odd, got 0"},
      {seg(20, -3.0), "Invalid Format: Type 13 degree must be odd, got 0"},
      {seg(20, kNaN), "Invalid Format: Type 13 degree must be odd, got 0"},
      {seg(20, 64.0), "Invalid Format: Type 13 degree must be odd, got 64"},
      {seg(3, 7.0), "Invalid Format: Not enough states for degree 7"},
      {seg(4, 7.0), "<loaded>"},
      {seg(1, 1.0), "<loaded>"},
      {seg(1, 3.0), "Invalid Format: Not enough states for degree 3"},
      {seg(32, 65.0), "Invalid Format: Not enough states for degree 65"},
      {seg(33, 65.0), "<loaded>"},
      {seg(20, 7.9), "<loaded>"},  // read as 7
      {seg(20, 1e300), "Invalid Format: Not enough states for degree 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(load_error(dir, {c.array}), c.expected);
  }
}

TEST(SpkType13, WindowOverSixtyFourNodesCannotBeEvaluated) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 100.0 * kDay, 0.0, 0.1);
  const std::vector<double> epochs = jittered_epochs(60, 3600.0);
  for (double degree : {63.0, 65.0, 99.0}) {
    SCOPED_TRACE(degree);
    auto file = load(dir, {type13_segment(2000001, 10, epochs, m, degree)});
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    const SPKSet set = SPKSet::from_file(std::move(file).value());
    const auto s = set.relative_state(2000001, 10, 51544.5 + epochs[20] / kDay);
    if (degree == 63.0) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), SPKError::Kind::SegmentFailure);
    EXPECT_EQ(s.error().to_string(),
              "Hermite window too large: " + std::to_string(2 * ((static_cast<int>(degree) + 1) / 2)));
  }
}

TEST(SpkType13, ResolveRecordIsRefused) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 100.0 * kDay, 0.0, 0.1);
  const std::vector<double> epochs = jittered_epochs(20, 3600.0);
  auto file = load(dir, {type13_segment(2000001, 10, epochs, m, 7)});
  ASSERT_TRUE(file.ok());
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  const SpkPairEntry* e = set.entry(2000001, 10);
  ASSERT_NE(e, nullptr);
  const SpkSegment* seg = e->covering(epochs[5]);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->chebyshev(), nullptr);
  const auto r = seg->resolve_record(51544.5 + epochs[5] / kDay);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SPKError::Kind::SegmentFailure);
  EXPECT_EQ(r.error().to_string(),
            "resolve_record not supported for Type 13 (Hermite) segments. The Chebyshev coefficient cache is only "
            "valid for Type 2 segments.");
}

TEST(SpkType13, SegmentEndsAreCovered) {
  ScratchDir dir;
  // Epochs on multiples of 1/128 day, so that their MJDs convert back exactly.
  std::vector<double> epochs;
  for (int i = 0; i < 30; ++i) epochs.push_back(kT0 + 5400.0 * i + (i % 3) * 675.0);
  const Motion m = polynomial_of_degree(5, 1.0e6, kT0 + 15 * 5400.0, 15 * 5400.0);
  auto file = load(dir, {type13_segment(2000001, 10, epochs, m, 5)});
  ASSERT_TRUE(file.ok());
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  for (double t : {epochs.front(), epochs.back()}) {
    const double mjd = 51544.5 + t / kDay;
    ASSERT_EQ(t_of(mjd), t);
    const auto s = set.relative_state(2000001, 10, mjd);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // At a node Hermite interpolation returns the stored state.
    expect_state_near(s.value(), m.pos(t), m.vel(t), 1e-12 * m.scale, 1e-12 * m.scale / 5400.0);
  }
  const double beyond = std::nextafter(51544.5 + epochs.back() / kDay, 1e9);
  const auto s = set.relative_state(2000001, 10, beyond);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), SPKError::Kind::EpochOutOfRange);
}

// --- the store ----------------------------------------------------------------------------

TEST(SpkSet, OtherSegmentTypesAreSkippedWithANote) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  const ChebyshevLayout layout{kT0, kIntlen, 4, 8};
  const std::vector<DafArray> arrays = {
      type2_segment(399, 3, layout, m),
      DafArray{kT0, kT0 + 64 * kDay, spk_ints(499, 4, 3), std::vector<double>(50, 1.0), "TYPE 3"},
      DafArray{kT0, kT0 + 64 * kDay, spk_ints(-82, 399, 21), std::vector<double>(9, 2.0), "TYPE 21"},
      type2_segment(3, 0, layout, m),
  };
  testing::internal::CaptureStderr();
  auto file = load(dir, arrays);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(err,
            "Skipping unsupported SPK segment type 3 (target=499, center=4)\n"
            "Skipping unsupported SPK segment type 21 (target=-82, center=399)\n");
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  EXPECT_NE(set.entry(399, 3), nullptr);
  EXPECT_NE(set.entry(3, 0), nullptr);
  EXPECT_EQ(set.entry(499, 4), nullptr);
  EXPECT_EQ(set.entry(-82, 399), nullptr);
  EXPECT_EQ(set.pairs().size(), 2u);
  EXPECT_TRUE(set.relative_state(3, 0, kMjd0 + 10.0).ok());
}

TEST(SpkSet, FirstCoveringSegmentInTheFileAnswers) {
  ScratchDir dir;
  const Motion first = polynomial({{{1.0e6, 1.0e3}, {2.0e6, 0.0}, {3.0e6, 0.0}}}, kT0, kDay, 4e6);
  const Motion second = polynomial({{{-1.0e6, 5.0e2}, {-2.0e6, 0.0}, {-3.0e6, 0.0}}}, kT0, kDay, 4e6);
  // The second segment reaches eight days further.
  const std::vector<DafArray> arrays = {
      type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 2, 3}, first),
      type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 3, 3}, second),
  };
  auto file = load(dir, arrays);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_EQ(file->entries[0].segments.size(), 2u);
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  // Linear motion in three-coefficient records: rounding of 3e6 km values.
  for (double d : {0.0, 5.0, 31.0, 32.0}) {
    const double t = t_of(kMjd0 + d);
    expect_state_near(set.relative_state(399, 3, kMjd0 + d).value(), first.pos(t), first.vel(t), 1e-7, 1e-13);
  }
  for (double d : {32.5, 40.0, 48.0}) {
    const double t = t_of(kMjd0 + d);
    expect_state_near(set.relative_state(399, 3, kMjd0 + d).value(), second.pos(t), second.vel(t), 1e-7, 1e-13);
  }
}

TEST(SpkSet, SameBodyIsZeroEvenWithoutKernels) {
  const SPKSet empty;
  EXPECT_TRUE(empty.empty());
  for (std::int32_t id : {0, 10, 399, 2000001, -82}) {
    const auto s = empty.relative_state(id, id, kMjd0);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(same_bits(s.value(), SpkState{}));
  }
  EXPECT_TRUE(same_bits(empty.ssb_state(0, kMjd0).value(), SpkState{}));
  const auto s = empty.relative_state(399, 10, kMjd0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), SPKError::Kind::NoPath);
  EXPECT_EQ(s.error().to_string(), "No SPK segment path found for target=399, center=0");
}

// Earth relative to the Earth-Moon barycentre, that to the solar-system
// barycentre, the Sun to it: four distinct polynomial motions.
struct SmallSystem {
  Motion earth_emb, emb_ssb, sun_ssb, moon_emb, ast_ssb_reversed;
  std::vector<DafArray> arrays() const {
    const ChebyshevLayout l{kT0, kIntlen, 4, 5};
    return {type2_segment(399, 3, l, earth_emb), type2_segment(3, 0, l, emb_ssb), type2_segment(10, 0, l, sun_ssb),
            type2_segment(301, 3, l, moon_emb), type2_segment(0, 2000001, l, ast_ssb_reversed)};
  }
};
SmallSystem small_system() {
  SmallSystem s;
  s.earth_emb = polynomial({{{4.0e3, 2.0e2, -3.0e1}, {-1.0e3, 5.0e2, 7.0}, {3.0e2, -1.0e1, 2.0}}}, kT0, 1e6, 5e3);
  s.emb_ssb = polynomial({{{1.4e8, -3.0e7, 1.0e6}, {2.0e7, 1.0e8, -4.0e5}, {1.0e3, 4.0e7, 2.0e4}}}, kT0, 1e6, 2e8);
  s.sun_ssb = polynomial({{{-5.0e5, 1.0e4, 3.0e2}, {7.0e5, -2.0e3, 1.0e2}, {1.0e4, 3.0e2, -9.0}}}, kT0, 1e6, 1e6);
  s.moon_emb = polynomial({{{-3.0e5, 1.0e5, 9.0e3}, {2.0e5, -8.0e4, 4.0e3}, {1.0e4, 2.0e3, 1.0e2}}}, kT0, 1e6, 5e5);
  s.ast_ssb_reversed =
      polynomial({{{-2.0e8, 3.0e7, -1.0e6}, {1.0e8, 2.0e7, 5.0e5}, {-4.0e7, 1.0e6, 3.0e5}}}, kT0, 1e6, 3e8);
  return s;
}

SpkState truth(const Motion& m, double mjd, double sign = 1.0) {
  const Vec3 p = m.pos(t_of(mjd)), v = m.vel(t_of(mjd));
  return {sign * p[0], sign * p[1], sign * p[2], sign * v[0], sign * v[1], sign * v[2]};
}

void expect_state_eq(const SpkState& s, const SpkState& t, double pos_tol, double vel_tol) {
  expect_state_near(s, {t.x, t.y, t.z}, {t.vx, t.vy, t.vz}, pos_tol, vel_tol);
}

TEST(SpkSet, DirectReversedAndBarycentricPaths) {
  ScratchDir dir;
  const SmallSystem sys = small_system();
  auto file = load(dir, sys.arrays());
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  // Quadratic motion in five-coefficient records is exact: what remains is
  // the rounding of values up to 3e8 km, summed over at most four segments.
  const double pos_tol = 1e-5, vel_tol = 1e-11;
  for (double mjd : {kMjd0, kMjd0 + 3.3, kMjd0 + 17.0, kMjd0 + 64.0}) {
    SCOPED_TRACE(mjd);
    const SpkState direct = set.relative_state(399, 3, mjd).value();
    expect_state_eq(direct, truth(sys.earth_emb, mjd), pos_tol, vel_tol);
    // Only (399, 3) is loaded: (3, 399) is its exact negation.
    const auto reversed = set.relative_state(3, 399, mjd);
    ASSERT_TRUE(reversed.ok());
    EXPECT_TRUE(same_bits(reversed.value(), -direct));
    // Earth to the Sun through the barycentre: ssb(399) - ssb(10).
    SpkState earth_sun = truth(sys.earth_emb, mjd);
    earth_sun += truth(sys.emb_ssb, mjd);
    earth_sun -= truth(sys.sun_ssb, mjd);
    expect_state_eq(set.relative_state(399, 10, mjd).value(), earth_sun, pos_tol, vel_tol);
    const SpkState ssb_earth = set.ssb_state(399, mjd).value();
    const SpkState ssb_sun = set.ssb_state(10, mjd).value();
    EXPECT_TRUE(same_bits(set.relative_state(399, 10, mjd).value(), ssb_earth - ssb_sun));
    // The Moon relative to the Earth: both chains pass through 3.
    SpkState moon_earth = truth(sys.moon_emb, mjd);
    moon_earth -= truth(sys.earth_emb, mjd);
    expect_state_eq(set.relative_state(301, 399, mjd).value(), moon_earth, pos_tol, vel_tol);
    // A body held only as the centre of a pair with the barycentre.
    expect_state_eq(set.ssb_state(2000001, mjd).value(), truth(sys.ast_ssb_reversed, mjd, -1.0), pos_tol, vel_tol);
    SpkState ast_sun = truth(sys.ast_ssb_reversed, mjd, -1.0);
    ast_sun -= truth(sys.sun_ssb, mjd);
    expect_state_eq(set.relative_state(2000001, 10, mjd).value(), ast_sun, pos_tol, vel_tol);
  }
}

TEST(SpkSet, UnknownBodiesHaveNoPath) {
  ScratchDir dir;
  auto file = load(dir, small_system().arrays());
  ASSERT_TRUE(file.ok());
  const SPKSet set = SPKSet::from_file(std::move(file).value());
  for (std::int32_t id : {5, 99, 499, 2000002, -82}) {
    SCOPED_TRACE(id);
    const auto s = set.ssb_state(id, kMjd0 + 1.0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), SPKError::Kind::NoPath);
    EXPECT_EQ(s.error().target(), id);
    EXPECT_EQ(s.error().center(), 0);
    EXPECT_EQ(s.error().to_string(), "No SPK segment path found for target=" + std::to_string(id) + ", center=0");
    EXPECT_EQ(s.error().debug_string(), "NoPath { target: " + std::to_string(id) + ", center: 0 }");
    // Either side unknown: the unknown side's path is the one reported.
    EXPECT_EQ(set.relative_state(id, 399, kMjd0 + 1.0).error(), SPKError::no_path(id, 0));
    EXPECT_EQ(set.relative_state(399, id, kMjd0 + 1.0).error(), SPKError::no_path(id, 0));
  }
  // A pair with no kernel at all, the text of the brief's example.
  SPKSet empty;
  EXPECT_EQ(empty.ssb_state(2000001, kMjd0).error().to_string(),
            "No SPK segment path found for target=2000001, center=0");
}

TEST(SpkSet, LaterKernelReplacesAPairWholly) {
  ScratchDir dir;
  const Motion long_span = polynomial({{{1.0e6, 1.0e3}, {2.0e6, 0.0}, {3.0e6, 0.0}}}, kT0, kDay, 4e6);
  const Motion short_span = polynomial({{{-1.0e6, 5.0e2}, {-2.0e6, 0.0}, {-3.0e6, 0.0}}}, kT0, kDay, 4e6);
  const Motion emb = polynomial({{{1.4e8, 1.0e5}, {2.0e7, 0.0}, {1.0e3, 0.0}}}, kT0, kDay, 2e8);
  auto a = load(dir,
                {type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 8, 3}, long_span),
                 type2_segment(3, 0, ChebyshevLayout{kT0, kIntlen, 8, 3}, emb)},
                ByteOrder::Little, "a.bsp");
  auto b = load(dir, {type2_segment(399, 3, ChebyshevLayout{kT0 + 2 * kIntlen, kIntlen, 2, 3}, short_span)},
                ByteOrder::Big, "b.bsp");
  ASSERT_TRUE(a.ok() && b.ok());
  SPKSet set = SPKSet::from_file(std::move(a).value());
  expect_state_eq(set.relative_state(399, 3, kMjd0 + 10.0).value(), truth(long_span, kMjd0 + 10.0), 1e-6, 1e-12);
  set.merge_file(std::move(b).value());
  // Inside the later kernel's span it answers; outside nothing does.
  for (double d : {32.0, 40.0, 63.5, 64.0}) {
    expect_state_eq(set.relative_state(399, 3, kMjd0 + d).value(), truth(short_span, kMjd0 + d), 1e-6, 1e-12);
  }
  for (double d : {10.0, 31.5, 64.25, 100.0}) {
    const auto s = set.relative_state(399, 3, kMjd0 + d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), SPKError::epoch_out_of_range(kMjd0 + d, 399, 3));
  }
  EXPECT_EQ(set.relative_state(399, 3, kMjd0 + 10.0).error().to_string(),
            "No SPK segment covers epoch MJD TDB 60010 for target=399, center=3");
  EXPECT_EQ(set.relative_state(399, 3, kMjd0 + 31.5).error().to_string(),
            "No SPK segment covers epoch MJD TDB 60031.5 for target=399, center=3");
  // The pair the later kernel does not hold is untouched.
  expect_state_eq(set.relative_state(3, 0, kMjd0 + 10.0).value(), truth(emb, kMjd0 + 10.0), 1e-5, 1e-11);
  EXPECT_EQ(set.pairs().size(), 2u);
}

TEST(SpkSet, WarmLookupsDoNotAllocate) {
  ScratchDir dir;
  const SmallSystem sys = small_system();
  std::vector<DafArray> arrays = sys.arrays();
  arrays.push_back(type13_segment(2000002, 10, jittered_epochs(80, 3600.0), circular(3e8, 4e8, 0.1, 0.2), 15));
  const std::string path = write_kernel(dir, "k.bsp", arrays);
  // Records kept in memory and read on first use: once read, a record's
  // block answers without the lock and without allocating.
  for (const bool read_on_use : {false, true}) {
    SCOPED_TRACE(read_on_use ? "read on use" : "kept");
    auto file = load_kernel(path, read_on_use);
    ASSERT_TRUE(file.ok());
    const SPKSet set = SPKSet::from_file(std::move(file).value());
    const double mjd = kMjd0 + 1.3;
    const std::pair<std::int32_t, std::int32_t> queries[] = {
        {399, 3}, {3, 399}, {399, 10}, {301, 399}, {2000001, 10}, {2000002, 10}, {2000002, 399}, {10, 10}};
    double sink = 0.0;
    for (const auto& [t, c] : queries) sink += set.relative_state(t, c, mjd).value().x;  // warm
    tarsel::testing::AllocationCounter counter;
    for (int rep = 0; rep < 3; ++rep) {
      for (const auto& [t, c] : queries) {
        const auto s = set.relative_state(t, c, mjd + 0.01 * rep);
        sink += s.ok() ? s.value().x : 0.0;
      }
      sink += set.ssb_state(399, mjd).value().vx;
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
  }
}

// --- malformed segments --------------------------------------------------------------------

TEST(SpkSet, MalformedSegmentsFailTheWholeLoad) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  const ChebyshevLayout layout{kT0, kIntlen, 8, 13};  // records of 41 words: 332 words with the trailer
  const DafArray good = type2_segment(399, 3, layout, m);
  // A type 2 segment whose array words are edited.
  const auto type2_with = [&](std::function<void(std::vector<double>&)> edit) {
    DafArray a = type2_segment(301, 3, layout, m);
    edit(a.data);
    return a;
  };
  // The summary of a type 2 segment moved by ds and de seconds.
  const auto type2_claiming = [&](double ds, double de) {
    DafArray a = type2_segment(301, 3, layout, m);
    a.start += ds;
    a.end += de;
    return a;
  };
  const std::vector<double> epochs = jittered_epochs(20, 3600.0);
  const auto type13_with = [&](std::function<void(std::vector<double>&)> edit) {
    DafArray a = type13_segment(2000001, 10, epochs, m, 7);
    edit(a.data);
    return a;
  };
  const auto type13_claiming = [&](double ds, double de) {
    DafArray a = type13_segment(2000001, 10, epochs, m, 7);
    a.start += ds;
    a.end += de;
    return a;
  };
  const auto states_cover = [&](double ds, double de) {
    return text::format(
        "Invalid Format: segment 1 (target=2000001, center=10, type 13): the summary claims TDB seconds {} to {} "
        "past J2000 but the states cover only {} to {}",
        epochs.front() + ds, epochs.back() + de, epochs.front(), epochs.back());
  };
  const std::string ctx = "Invalid Format: segment 1 (target=301, center=3, type 2): ";
  const std::string ctx13 = "Invalid Format: segment 1 (target=2000001, center=10, type 13): ";
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A millisecond past the records: hundreds of times the rounding of an
  // epoch (2e-6 s here), far below any real kernel's record length.
  constexpr double kMs = 1e-3;
  const struct {
    DafArray bad;
    std::string expected;
  } cases[] = {
      {type2_with([](auto& a) { a.resize(3); }), ctx + "type 2 array of 3 words is shorter than its 4-word trailer"},
      {type2_with([](auto& a) { a.clear(); }), ctx + "type 2 array of 0 words is shorter than its 4-word trailer"},
      {type2_with([](auto& a) { a.back() = 0; }), ctx + "type 2 segment has 0 records"},
      {type2_with([](auto& a) { a.back() = -2; }), ctx + "type 2 segment has -2 records"},
      {type2_with([](auto& a) { a.back() = kNaN; }), ctx + "type 2 segment has 0 records"},
      {type2_with([](auto& a) { a[a.size() - 2] = 4; }), ctx + "type 2 record size 4 leaves no coefficients"},
      {type2_with([](auto& a) { a[a.size() - 2] = kNaN; }), ctx + "type 2 record size 0 leaves no coefficients"},
      {type2_with([](auto& a) { a[a.size() - 2] = -41; }), ctx + "type 2 record size -41 leaves no coefficients"},
      // A degree past any real kernel's (the record size of 33 coefficients,
      // and that of the 4000-summary kernel): refused before the records are
      // looked at.
      {type2_with([](auto& a) { a[a.size() - 2] = 3 * 33 + 2; }),
       ctx + "type 2 record size 101 gives 33 coefficients per coordinate (degree 32), more than the 32 (degree 31) "
             "a position series may have"},
      {type2_with([](auto& a) { a[a.size() - 2] = 65531; }),
       ctx + "type 2 record size 65531 gives 21843 coefficients per coordinate (degree 21842), more than the 32 "
             "(degree 31) a position series may have"},
      {type2_with([](auto& a) { a.back() = 9; }),
       ctx + "type 2 segment claims 9 records of 41 words but its array holds 332 words"},
      {type2_with([](auto& a) { a[a.size() - 2] = 42; }),
       ctx + "type 2 segment claims 8 records of 42 words but its array holds 332 words"},
      {type2_with([](auto& a) { a.back() = 1e300; }),
       ctx + "type 2 segment claims 9223372036854775807 records of 41 words but its array holds 332 words"},
      {type2_with([](auto& a) { a.erase(a.begin(), a.begin() + 41); }),
       ctx + "type 2 segment claims 8 records of 41 words but its array holds 291 words"},
      // Records that cannot be evaluated: every evaluation on them would be
      // NaN or infinite.
      {type2_with([](auto& a) { a[0] = kNaN; }), ctx + "type 2 record 0 has MID NaN, which is not finite"},
      {type2_with([](auto& a) { a[3 * 41] = -kInf; }), ctx + "type 2 record 3 has MID -inf, which is not finite"},
      {type2_with([](auto& a) { a[2 * 41 + 1] = kNaN; }),
       ctx + "type 2 record 2 has RADIUS NaN, which is not a positive number"},
      {type2_with([](auto& a) { a[7 * 41 + 1] = 0.0; }),
       ctx + "type 2 record 7 has RADIUS 0, which is not a positive number"},
      {type2_with([](auto& a) { a[1] = -691200.0; }),
       ctx + "type 2 record 0 has RADIUS -691200, which is not a positive number"},
      {type2_with([](auto& a) { a[5 * 41 + 2 + 13 + 4] = kNaN; }),
       ctx + "type 2 record 5 has coefficient NaN (word 19 of the record), which is not finite"},
      {type2_with([](auto& a) { a[2] = kInf; }),
       ctx + "type 2 record 0 has coefficient inf (word 2 of the record), which is not finite"},
      {type2_with([](auto& a) { a[7 * 41 + 40] = -kInf; }),
       ctx + "type 2 record 7 has coefficient -inf (word 40 of the record), which is not finite"},
      // Records that do not cover the summary's interval.
      {type2_claiming(-kMs, 0.0),
       ctx + "the summary claims TDB seconds 730555199.999 to 741614400 past J2000 but the records cover only "
             "730555200 to 741614400"},
      {type2_claiming(0.0, kMs),
       ctx + "the summary claims TDB seconds 730555200 to 741614400.001 past J2000 but the records cover only "
             "730555200 to 741614400"},
      // Records off the slots INIT and INTLEN give them: a trailer that
      // disagrees with its records, a tiny RADIUS (which would turn every
      // answer into Inf), a MID moved by a second.
      {type2_with([](auto& a) { a[a.size() - 3] /= 2; }),
       ctx + "type 2 record 0 has MID 731246400 and RADIUS 691200, off its slot of 730900800 +- 345600 seconds"},
      {type2_with([](auto& a) { a[a.size() - 4] = kNaN; }),
       ctx + "type 2 segment has INIT NaN and INTLEN 1382400; records need a finite start and a positive length"},
      {type2_with([](auto& a) { a[a.size() - 3] = kInf; }),
       ctx + "type 2 segment has INIT 730555200 and INTLEN inf; records need a finite start and a positive length"},
      {type2_with([](auto& a) { a[a.size() - 3] = 0.0; }),
       ctx + "type 2 segment has INIT 730555200 and INTLEN 0; records need a finite start and a positive length"},
      {type2_with([](auto& a) { a[4 * 41 + 1] = 1e-3; }),
       ctx + "type 2 record 4 has MID 736776000 and RADIUS 0.001, off its slot of 736776000 +- 691200 seconds"},
      {type2_with([](auto& a) { a[2 * 41] += 10.0; }),
       ctx + "type 2 record 2 has MID 734011210 and RADIUS 691200, off its slot of 734011200 +- 691200 seconds"},
      {type2_claiming(0.0, kInf),
       ctx + "the summary claims TDB seconds 730555200 to inf past J2000 but the records cover only 730555200 to "
             "741614400"},
      {type2_claiming(kNaN, 0.0),
       ctx + "the summary claims TDB seconds NaN to 741614400 past J2000 but the records cover only 730555200 to "
             "741614400"},
      {type13_with([&](auto& a) { a[6 * 20 + 2] = kNaN; }), "Invalid Format: type 13 epoch 2 is not finite"},
      {type13_with([&](auto& a) { a[6 * 20 + 7] = -std::numeric_limits<double>::infinity(); }),
       "Invalid Format: type 13 epoch 7 is not finite"},
      {type13_with([&](auto& a) { a[6 * 20 + 3] = a[6 * 20 + 1]; }),
       "Invalid Format: type 13 epochs are not increasing at state 3"},
      {type13_with([&](auto& a) { a[6 * 20 + 4] = a[6 * 20 + 3]; }),
       "Invalid Format: type 13 epochs are not increasing at state 4"},
      {type13_with([](auto& a) { a.back() = 30; }),
       "Invalid Format: type 13 segment claims 30 states but its array holds 142 words"},
      {type13_with([](auto& a) { a.erase(a.begin(), a.end() - 1); }),
       "Invalid Format: type 13 array of 1 words is shorter than its trailer"},
      {type13_with([](auto& a) { a.clear(); }), "Invalid Format: type 13 array of 0 words is shorter than its trailer"},
      {type13_with([](auto& a) { a.back() = 0; }), "Invalid Format: Not enough states for degree 7"},
      {type13_with([](auto& a) { a.back() = -5; }), "Invalid Format: Not enough states for degree 7"},
      {type13_with([](auto& a) { a[6 * 4] = kNaN; }),
       ctx13 + "type 13 state 4 has component 0 = NaN, which is not finite"},
      {type13_with([](auto& a) { a[6 * 19 + 5] = kInf; }),
       ctx13 + "type 13 state 19 has component 5 = inf, which is not finite"},
      {type13_claiming(-kMs, 0.0), states_cover(-kMs, 0.0)},
      {type13_claiming(0.0, kMs), states_cover(0.0, kMs)},
      {type13_claiming(-kDay, kDay), states_cover(-kDay, kDay)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(load_error(dir, {good, c.bad}), c.expected);
  }
  // The segment index counts skipped segments too.
  DafArray skipped{kT0, kT0 + kDay, spk_ints(499, 4, 3), std::vector<double>(10, 0.0), ""};
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_error(dir, {good, skipped, type2_with([](auto& a) { a.back() = 0; })}),
            "Invalid Format: segment 2 (target=301, center=3, type 2): type 2 segment has 0 records");
  testing::internal::GetCapturedStderr();
}

// The file record's counts fix the layout of every summary: an SPK summary
// holds two epochs and six integers.
TEST(SpkSet, FileRecordCountsMustBeThoseOfAnSpk) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  const struct {
    std::int32_t nd, ni;
    std::string expected;
  } cases[] = {
      {2, 6, "<loaded>"},
      {2, 5, "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=2 and NI=5"},
      {3, 6, "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=3 and NI=6"},
      {1, 6, "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=1 and NI=6"},
      {0, 0, "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=0 and NI=0"},
      {2, -6, "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=2 and NI=-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    tarsel::testing::DafOptions o = tarsel::testing::spk_options();
    o.nd = c.nd;
    o.ni = c.ni;
    DafWriter w(o);
    w.add(type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 2, 5}, m));
    const auto f = SPKSet::load_path(dir.write("k.bsp", w.bytes()));
    EXPECT_EQ(f.ok() ? "<loaded>" : f.error().to_string(), c.expected);
  }
}

// Hand-made kernels of tests/data/malformed, one fault each.
TEST(SpkSet, MalformedKernelsOfTheTestDataAreRefused) {
  const struct {
    std::string file;
    std::string expected;
  } cases[] = {
      {"spk_nd7_ni1.bsp", "Invalid Format: Expected ND=2 and NI=6 in the file record of an SPK, got ND=7 and NI=1"},
      {"spk_nancoef.bsp",
       "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record 0 has coefficient NaN (word 3 of the "
       "record), which is not finite"},
      {"spk_infcoef.bsp",
       "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record 0 has coefficient inf (word 2 of the "
       "record), which is not finite"},
      {"spk_midnan.bsp",
       "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record 0 has MID NaN, which is not finite"},
      {"spk_radiusnan.bsp",
       "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 record 0 has RADIUS NaN, which is not a "
       "positive number"},
      {"spk13_nanstate.bsp",
       "Invalid Format: segment 0 (target=2000001, center=10, type 13): type 13 state 4 has component 0 = NaN, which "
       "is not finite"},
      // Nine hours of states claiming a century.
      {"spk13_extrapolate.bsp",
       "Invalid Format: segment 0 (target=2000001, center=10, type 13): the summary claims TDB seconds -847324800 to "
       "2308467600 past J2000 but the states cover only 730555200 to 730587600"},
  };
  for (const auto& c : cases) {
    for (const bool read_on_use : {false, true}) {
      SCOPED_TRACE(c.file + (read_on_use ? " read on use" : ""));
      const auto f = load_kernel(tarsel::testing::source_root() + "/tests/data/malformed/" + c.file, read_on_use);
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().to_string(), c.expected);
    }
  }
}

TEST(SpkSet, SummaryAddressesOutsideTheFileFailTheLoad) {
  ScratchDir dir;
  const Motion m = circular(1.0e8, 300.0 * kDay, 0.4, 0.2);
  DafWriter w(tarsel::testing::spk_options());
  w.add(type2_segment(399, 3, ChebyshevLayout{kT0, kIntlen, 2, 5}, m));
  tarsel::testing::DafLayout layout;
  tarsel::testing::Bytes b = w.bytes(&layout);
  ASSERT_EQ(layout.array_start[0], 385);
  ASSERT_EQ(layout.array_end[0], 385 + 2 * 17 + 4 - 1);
  ASSERT_EQ(b.size(), 4096u);
  const struct {
    std::int32_t start, end;
    std::string expected;
  } cases[] = {
      {385, 600, "Invalid Format: Array range 385..600 (bytes 3072..4800) exceeds file size 4096"},
      {385, 384, "Invalid Format: segment 0 (target=399, center=3, type 2): type 2 array of 0 words is shorter than "
                 "its 4-word trailer"},
      {385, 380, "Invalid Format: Array range 385..380 is reversed or starts before the first word"},
      {0, 400, "Invalid Format: Array range 0..400 is reversed or starts before the first word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    tarsel::testing::Bytes d = b;
    tarsel::testing::put_i32(d, layout.summary_offsets[0] + 16 + 16, c.start, ByteOrder::Little);
    tarsel::testing::put_i32(d, layout.summary_offsets[0] + 16 + 20, c.end, ByteOrder::Little);
    const std::string path = dir.write("k.bsp", d);
    for (const bool read_on_use : {false, true}) {
      const auto f = load_kernel(path, read_on_use);
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().to_string(), c.expected);
    }
  }
}

// --- records read on first use ------------------------------------------------

// A kernel whose type 2 records span four blocks of the store (records of 41
// words straddle every block boundary) and a reference loaded into memory.
struct ReadOnUseKernel {
  static constexpr std::size_t kRecords = 600;
  static constexpr std::size_t kRsize = 41;
  ScratchDir dir;
  std::string path;
  std::size_t first_word = 0;  // 0-based word of record 0
  SPKSet eager;

  explicit ReadOnUseKernel(ByteOrder order = ByteOrder::Little) {
    const Motion m = circular(1.5e8, 365.25 * kDay, 0.3, 0.4);
    DafWriter w(tarsel::testing::spk_options(order));
    w.add(type2_segment(3, 0, ChebyshevLayout{kT0, kDay, kRecords, 13}, m));
    tarsel::testing::DafLayout layout;
    path = dir.write("k.bsp", w.bytes(&layout));
    first_word = static_cast<std::size_t>(layout.array_start[0] - 1);
    auto f = load_kernel(path, false);
    if (f.ok()) eager = SPKSet::from_file(std::move(f).value());
  }
  // The epoch in the middle of record i, and the store block its words start in.
  static double mjd_of(std::size_t i) { return kMjd0 + static_cast<double>(i) + 0.5; }
  std::size_t block_of(std::size_t i) const { return (first_word + i * kRsize) / KernelWords::kBlockWords; }
  // The first record whose words start in block b.
  std::size_t first_record_in(std::size_t b) const {
    std::size_t i = 0;
    while (block_of(i) < b) ++i;
    return i;
  }
  SPKSet read_on_use() const {
    auto f = load_kernel(path, true);
    EXPECT_TRUE(f.ok()) << f.error().to_string();
    return SPKSet::from_file(std::move(f).value());
  }
  // "words a..b" of block b, 1-based, as the errors name them.
  std::string block_words(std::size_t b) const {
    const std::size_t file_words = std::filesystem::file_size(path) / 8;
    return text::format("words {}..{}", b * KernelWords::kBlockWords + 1,
                        std::min(file_words, (b + 1) * KernelWords::kBlockWords));
  }
  std::string changed(const std::string& why) const {
    return text::format("kernel file {} changed on disk after it was loaded: {}; load it again", path, why);
  }
};

// Every record's start and middle, both ends of the segment and the
// rounding just inside them.
std::vector<double> read_on_use_epochs() {
  std::vector<double> out;
  for (std::size_t i = 0; i < ReadOnUseKernel::kRecords; ++i) {
    out.push_back(kMjd0 + static_cast<double>(i));
    out.push_back(ReadOnUseKernel::mjd_of(i));
  }
  const double end = kMjd0 + static_cast<double>(ReadOnUseKernel::kRecords);
  out.insert(out.end(), {end, std::nextafter(end, 0.0), std::nextafter(kMjd0, 1e9)});
  return out;
}

TEST(SpkReadOnUse, StatesAreBitIdenticalToRecordsKeptInMemory) {
  for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    ReadOnUseKernel k(order);
    ASSERT_GE(k.block_of(ReadOnUseKernel::kRecords - 1), 3u);
    const SPKSet lazy = k.read_on_use();
    for (const double mjd : read_on_use_epochs()) {
      SCOPED_TRACE(testing::Message() << (order == ByteOrder::Big ? "big-endian " : "") << "MJD " << mjd);
      const auto a = k.eager.relative_state(3, 0, mjd);
      const auto b = lazy.relative_state(3, 0, mjd);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(same_bits(a.value(), b.value()));
    }
  }
}

// DE405 of the test data: every pair at both ends of each segment, at record
// boundaries (the first, the middle and the last) and at epochs spread over
// the whole span, read on first use and kept in memory.
TEST(SpkReadOnUse, De405StatesAreBitIdenticalToRecordsKeptInMemory) {
  const std::string path = tarsel::testing::kernel_path("de405_casacore_1959_2060.bsp");
  auto kept = load_kernel(path, false);
  auto read = SPKSet::load_path(path);  // large enough to be read on first use
  ASSERT_TRUE(kept.ok() && read.ok());
  const SPKSet eager = SPKSet::from_file(std::move(kept).value());
  const SPKSet lazy = SPKSet::from_file(std::move(read).value());
  std::size_t compared = 0;
  for (const SpkPair& p : eager.pairs()) {
    const SpkPairEntry* e = eager.entry(p.target, p.center);
    ASSERT_NE(e, nullptr);
    std::vector<double> mjds;
    for (std::size_t s = 0; s < e->segments.size(); ++s) {
      mjds.push_back(mjd_tdb_from_seconds(e->starts[s]));
      mjds.push_back(mjd_tdb_from_seconds(e->ends[s]));
      const ChebyshevSegment* c = e->segments[s].chebyshev();
      ASSERT_NE(c, nullptr);
      for (const std::int64_t r : {std::int64_t{1}, c->n() / 2, c->n() - 1}) {
        const double t = c->init() + static_cast<double>(r) * c->intlen();
        mjds.insert(mjds.end(), {mjd_tdb_from_seconds(t), mjd_tdb_from_seconds(t + 0.5 * c->intlen())});
      }
      for (const double mjd : sample_mjds(mjd_tdb_from_seconds(e->starts[s]), mjd_tdb_from_seconds(e->ends[s]), 40)) {
        mjds.push_back(mjd);
      }
    }
    for (const double mjd : mjds) {
      SCOPED_TRACE(testing::Message() << p.target << " " << p.center << " MJD " << mjd);
      const auto a = eager.relative_state(p.target, p.center, mjd);
      const auto b = lazy.relative_state(p.target, p.center, mjd);
      ASSERT_EQ(a.ok(), b.ok());
      if (a.ok()) {
        EXPECT_TRUE(same_bits(a.value(), b.value()));
        ++compared;
      } else {
        EXPECT_EQ(a.error(), b.error());
      }
    }
  }
  EXPECT_GT(compared, 500u);
  // In a fresh load, the records of a far epoch have not been read: their
  // pages hold no memory. Moon records are 4 days long; 1000 records on is
  // 11 years later.
  auto again = SPKSet::load_path(path);
  ASSERT_TRUE(again.ok());
  const SPKSet fresh = SPKSet::from_file(std::move(again).value());
  const SpkSegment& moon = fresh.entry(301, 3)->segments[0];
  const auto near = moon.resolve_record(51544.5);
  ASSERT_TRUE(near.ok());
  const double* far = near->x - 2 + 1000 * moon.chebyshev()->rsize();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto page_of = [&](const double* p) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) / page * page);
  };
  unsigned char resident = 0;
  ASSERT_EQ(::mincore(page_of(near->x), 1, &resident), 0);
  EXPECT_EQ(resident & 1u, 1u);
  ASSERT_EQ(::mincore(page_of(far), 1, &resident), 0);
  EXPECT_EQ(resident & 1u, 0u);
}

TEST(SpkReadOnUse, AKernelCutShortAfterItsLoadFailsAtTheFirstBlockNotYetRead) {
  ReadOnUseKernel k;
  const SPKSet lazy = k.read_on_use();
  const std::size_t in_block0 = 3, in_block1 = k.first_record_in(1) + 1, in_block2 = k.first_record_in(2) + 1;
  const auto before = lazy.relative_state(3, 0, k.mjd_of(in_block0));
  ASSERT_TRUE(before.ok());
  // Cut in the middle of block 1, as a copy over the file does first.
  const std::uint64_t cut = 8 * KernelWords::kBlockWords + 1000;
  std::filesystem::resize_file(k.path, cut);
  const struct {
    std::size_t record;
    std::string expected;  // empty: answers as before
  } cases[] = {
      {in_block0, ""},
      {in_block1, k.changed(text::format("it now ends at byte {}, short of words {}..{}", cut,
                                         KernelWords::kBlockWords + 1, 2 * KernelWords::kBlockWords))},
      {in_block2, k.changed(text::format("it now ends at byte {}, short of words {}..{}", cut,
                                         2 * KernelWords::kBlockWords + 1, 3 * KernelWords::kBlockWords))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto s = lazy.relative_state(3, 0, k.mjd_of(c.record));
    if (c.expected.empty()) {
      ASSERT_TRUE(s.ok());
      EXPECT_TRUE(same_bits(s.value(), k.eager.relative_state(3, 0, k.mjd_of(c.record)).value()));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), SPKError::Kind::KernelFileChanged);
      EXPECT_EQ(s.error().to_string(), c.expected);
      // Asked again, the block is read again and found as short.
      EXPECT_EQ(lazy.relative_state(3, 0, k.mjd_of(c.record)).error().to_string(), c.expected);
    }
  }
  EXPECT_TRUE(same_bits(lazy.relative_state(3, 0, k.mjd_of(in_block0)).value(), before.value()));
}

TEST(SpkReadOnUse, ACoefficientRewrittenInPlaceFailsAtItsBlockOnly) {
  ReadOnUseKernel k;
  const SPKSet lazy = k.read_on_use();
  const std::size_t in_block0 = 2, in_block2 = k.first_record_in(2) + 3, in_block3 = k.first_record_in(3) + 1;
  ASSERT_TRUE(lazy.relative_state(3, 0, k.mjd_of(in_block0)).ok());
  // One coefficient of a record in block 2, replaced by a plausible value of
  // the same size: nothing but the checksum tells the difference.
  {
    std::fstream f(k.path, std::ios::in | std::ios::out | std::ios::binary);
    const std::size_t word = k.first_word + in_block2 * ReadOnUseKernel::kRsize + 5;
    double v = 0;
    f.seekg(static_cast<std::streamoff>(8 * word));
    f.read(reinterpret_cast<char*>(&v), 8);
    v = std::nextafter(v, 0.0);
    f.seekp(static_cast<std::streamoff>(8 * word));
    f.write(reinterpret_cast<const char*>(&v), 8);
  }
  for (const std::size_t i : {in_block0, in_block3}) {
    SCOPED_TRACE(i);
    const auto s = lazy.relative_state(3, 0, k.mjd_of(i));
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(same_bits(s.value(), k.eager.relative_state(3, 0, k.mjd_of(i)).value()));
  }
  const auto s = lazy.relative_state(3, 0, k.mjd_of(in_block2));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), k.changed(k.block_words(2) + " no longer hold what was read at load"));
  // Through the record lookup that the propagation's caches use, the same.
  const auto r = lazy.entry(3, 0)->segments[0].resolve_record(k.mjd_of(in_block2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), s.error());
}

TEST(SpkReadOnUse, AKernelReplacedByRenameKeepsAnsweringFromTheLoadedFile) {
  ReadOnUseKernel k;
  const SPKSet lazy = k.read_on_use();
  // Another motion in a kernel of the same layout, moved over the loaded one.
  DafWriter w(tarsel::testing::spk_options());
  w.add(type2_segment(3, 0, ChebyshevLayout{kT0, kDay, ReadOnUseKernel::kRecords, 13},
                      circular(1.6e8, 300.0 * kDay, 0.1, 0.2)));
  std::filesystem::rename(k.dir.write("new.bsp", w.bytes()), k.path);
  auto fresh = load_kernel(k.path, true);
  ASSERT_TRUE(fresh.ok());
  const SPKSet replaced = SPKSet::from_file(std::move(fresh).value());
  for (const double mjd : read_on_use_epochs()) {
    SCOPED_TRACE(mjd);
    const auto s = lazy.relative_state(3, 0, mjd);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_TRUE(same_bits(s.value(), k.eager.relative_state(3, 0, mjd).value()));
    EXPECT_FALSE(same_bits(s.value(), replaced.relative_state(3, 0, mjd).value()));
  }
}

// Threads that ask for the same blocks first all get the words the load
// checked: each block is read once and seen whole.
TEST(SpkReadOnUse, ThreadsTouchingFreshBlocksTogetherGetIdenticalStates) {
  ReadOnUseKernel k;
  const std::vector<double> mjds = read_on_use_epochs();
  std::vector<SpkState> expected;
  for (const double mjd : mjds) expected.push_back(k.eager.relative_state(3, 0, mjd).value());
  for (int round = 0; round < 3; ++round) {
    const SPKSet lazy = k.read_on_use();
    constexpr int kThreads = 4;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks the epochs from its own starting point, so that
        // first touches of one block meet.
        for (std::size_t j = 0; j < mjds.size(); ++j) {
          const std::size_t i = (j + static_cast<std::size_t>(t) * 7) % mjds.size();
          const auto s = lazy.relative_state(3, 0, mjds[i]);
          if (!s.ok() || !same_bits(s.value(), expected[i])) ++mismatches[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t << " round " << round;
  }
}

}}  // namespace
}  // namespace trelline
