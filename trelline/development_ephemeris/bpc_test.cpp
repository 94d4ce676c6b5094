// Binary PCK kernels written by the test kernel writer: three Euler angles
// fitted per record from closed forms and read back with their rates, the
// identification word, the skip of other segment types, which segment
// answers when several cover an epoch, coverage edges, evaluation outside a
// record, the coefficient-count limit and malformed segments.
#include "trelline/development_ephemeris/bpc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using tarsel::testing::ByteOrder;
using tarsel::testing::ChebyshevLayout;
using tarsel::testing::DafArray;
using tarsel::testing::DafWriter;
using tarsel::testing::pck_ints;
using tarsel::testing::ScratchDir;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDay = 86400.0;
constexpr double kMjd0 = 58000.0;
constexpr double kT0 = (kMjd0 - 51544.5) * kDay;  // 557755200 s, exact
constexpr double kIntlen = 8.0 * kDay;
constexpr std::int32_t kBody = 3000;
constexpr std::int32_t kRef = 17;

double t_of(double mjd) { return (mjd - 51544.5) * kDay; }

using Vec3 = std::array<double, 3>;

// Orientation angles in closed form with their rates.
struct Angles {
  std::function<Vec3(double)> angle;
  std::function<Vec3(double)> rate;
};

// Quadratic angles in s = (t - kT0) / 1e6 s; the third one a steady
// rotation. Every series of degree <= 2 is fitted exactly.
Angles quadratic_angles(double k) {
  Angles a;
  a.angle = [=](double t) {
    const double s = (t - kT0) / 1e6;
    return Vec3{0.1 * k + 2e-3 * s - 3e-5 * s * s, 1.1 - 4e-4 * k * s + 1e-6 * s * s, 4.0 + 7.292115e-5 * 1e6 * s};
  };
  a.rate = [=](double t) {
    const double s = (t - kT0) / 1e6;
    return Vec3{(2e-3 - 6e-5 * s) / 1e6, (-4e-4 * k + 2e-6 * s) / 1e6, 7.292115e-5};
  };
  return a;
}

// A nutation-like wobble: amplitude 1e-4 rad, period 18.6 days, and a
// second of 13.7 days on the other angle.
constexpr double kW1 = 2.0 * std::numbers::pi / (18.6 * kDay);
constexpr double kW2 = 2.0 * std::numbers::pi / (13.7 * kDay);
Angles wobbling_angles() {
  Angles a;
  a.angle = [](double t) {
    const double u = t - kT0;
    return Vec3{1e-4 * std::sin(kW1 * u), 0.4 + 1e-4 * std::cos(kW2 * u), 2.0 + 7.292115e-5 * u};
  };
  a.rate = [](double t) {
    const double u = t - kT0;
    return Vec3{1e-4 * kW1 * std::cos(kW1 * u), -1e-4 * kW2 * std::sin(kW2 * u), 7.292115e-5};
  };
  return a;
}

DafArray pck_segment(const ChebyshevLayout& layout, const Angles& a, std::int32_t type = 2,
                     std::int32_t body = kBody) {
  return DafArray{layout.init, layout.init + static_cast<double>(layout.records) * layout.intlen,
                  pck_ints(body, kRef, type), tarsel::testing::chebyshev_type2_array(layout, a.angle), "PCK"};
}

Result<BpcFile, DafError> load(const ScratchDir& dir, const std::vector<DafArray>& arrays,
                               ByteOrder order = ByteOrder::Little, const std::string& name = "k.bpc") {
  DafWriter w(tarsel::testing::pck_options(order));
  for (const auto& a : arrays) w.add(a);
  return BPCSet::load_path(dir.write(name, w.bytes()));
}

std::vector<double> sample_mjds(double a, double b, int n) {
  std::vector<double> out;
  for (int i = 0; i <= n; ++i) out.push_back(a + (b - a) * i / n);
  return out;
}

void expect_angles_near(const EulerAngles& e, const Angles& a, double t, double angle_tol, double rate_tol) {
  const Vec3 ang = a.angle(t), rate = a.rate(t);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(e.angles[k], ang[k], angle_tol) << "angle " << k;
    EXPECT_NEAR(e.rates[k], rate[k], rate_tol) << "rate " << k;
  }
}

// Rounding of a fitted series of n coefficients for angles up to `size`
// rad: the fit's cosine sums and the Chebyshev sums each lose a few ulps of
// the size per term; rates carry it divided by the 4-day record radius,
// times up to (n-1)^2 (Markov's inequality).
double angle_tol(std::size_t n, double size) { return 64.0 * static_cast<double>(n) * kEps * size; }
double rate_tol(std::size_t n, double size) {
  return static_cast<double>((n - 1) * (n - 1)) * angle_tol(n, size) / (kIntlen / 2.0);
}

// --- identification ------------------------------------------------------------------

TEST(BpcSet, OnlyPckKernelsAreRead) {
  ScratchDir dir;
  const DafArray seg = pck_segment(ChebyshevLayout{kT0, kIntlen, 2, 5}, quadratic_angles(1));
  const struct {
    std::string locidw;
    std::string expected;
  } cases[] = {
      {"DAF/PCK ", "<loaded>"},
      {std::string("DAF/PCK\0", 8), "<loaded>"},
      {"DAF/SPK ", R"(Invalid Format: Expected DAF/PCK, got "DAF/SPK ")"},
      {"DAF/PC  ", R"(Invalid Format: Expected DAF/PCK, got "DAF/PC  ")"},
      {"DAF/CK  ", R"(Invalid Format: Expected DAF/PCK, got "DAF/CK  ")"},
      {"NAIF/DAF", R"(Invalid Format: Expected DAF/PCK, got "NAIF/DAF")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locidw);
    tarsel::testing::DafOptions o = tarsel::testing::pck_options();
    o.locidw = c.locidw;
    DafWriter w(o);
    w.add(seg);
    const auto f = BPCSet::load_path(dir.write("k.bpc", w.bytes()));
    EXPECT_EQ(f.ok() ? "<loaded>" : f.error().to_string(), c.expected);
  }
}

// --- evaluation ----------------------------------------------------------------------

TEST(BpcSet, QuadraticAnglesAreExactAndRatesAreTheirDerivatives) {
  ScratchDir dir;
  const Angles a = quadratic_angles(2);
  auto file = load(dir, {pck_segment(ChebyshevLayout{kT0, kIntlen, 10, 6}, a)});
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  const BPCSet set = BPCSet::from_file(std::move(file).value());
  const BpcPairEntry* e = set.entry(kBody, kRef);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(set.entry(kRef, kBody), nullptr);  // no reversal
  EXPECT_EQ(e->pair, (BpcPair{kBody, kRef}));
  // Angles up to 510 rad (the rotation over 80 days), exact up to rounding.
  for (double mjd : sample_mjds(kMjd0, kMjd0 + 80.0, 331)) {
    SCOPED_TRACE(mjd);
    const auto r = BPCSet::euler_angles_at(*e, mjd);
    ASSERT_TRUE(r.ok());
    expect_angles_near(r.value(), a, t_of(mjd), angle_tol(6, 510.0), rate_tol(6, 510.0));
  }
}

TEST(BpcSet, WobbleWithinTheInterpolationBound) {
  ScratchDir dir;
  const Angles a = wobbling_angles();
  const int n = 9;
  auto file = load(dir, {pck_segment(ChebyshevLayout{kT0, kIntlen, 10, static_cast<std::size_t>(n)}, a)});
  ASSERT_TRUE(file.ok());
  const BPCSet set = BPCSet::from_file(std::move(file).value());
  // Chebyshev interpolation on a radius-r record: |f - p| <= A w^n r^n /
  // (2^(n-1) n!) for a sinusoid of amplitude A and rate w; its derivative
  // error <= A w^(n+1) r^n / (2^(n-1) (n+1)!) + A w^n n^2 r^(n-1) / (2^(n-1) n!).
  const double r = kIntlen / 2.0, w = std::max(kW1, kW2), amp = 1e-4;
  double fact = 1.0;
  for (int i = 2; i <= n; ++i) fact *= i;
  const double p2 = std::pow(2.0, n - 1);
  const double fit = amp * std::pow(w * r, n) / (p2 * fact);
  const double fit_rate = amp * std::pow(w, n + 1) * std::pow(r, n) / (p2 * fact * (n + 1)) +
                          amp * std::pow(w, n) * n * n * std::pow(r, n - 1) / (p2 * fact);
  // Plus rounding of angles up to 510 rad (the steady rotation).
  for (double mjd : sample_mjds(kMjd0, kMjd0 + 80.0, 419)) {
    SCOPED_TRACE(mjd);
    expect_angles_near(BPCSet::euler_angles_at(*set.entry(kBody, kRef), mjd).value(), a, t_of(mjd),
                       fit + angle_tol(n, 510.0), fit_rate + rate_tol(n, 510.0));
  }
}

TEST(BpcSet, BothByteOrdersAgreeBitForBit) {
  ScratchDir dir;
  const DafArray seg = pck_segment(ChebyshevLayout{kT0, kIntlen, 10, 11}, wobbling_angles());
  auto le = load(dir, {seg}, ByteOrder::Little, "le.bpc");
  auto be = load(dir, {seg}, ByteOrder::Big, "be.bpc");
  ASSERT_TRUE(le.ok() && be.ok());
  const BPCSet a = BPCSet::from_file(std::move(le).value());
  const BPCSet b = BPCSet::from_file(std::move(be).value());
  for (double mjd : sample_mjds(kMjd0, kMjd0 + 80.0, 97)) {
    const auto x = BPCSet::euler_angles_at(*a.entry(kBody, kRef), mjd).value();
    const auto y = BPCSet::euler_angles_at(*b.entry(kBody, kRef), mjd).value();
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.angles[k]), std::bit_cast<std::uint64_t>(y.angles[k]));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(x.rates[k]), std::bit_cast<std::uint64_t>(y.rates[k]));
    }
  }
}

TEST(BpcSet, OtherSegmentTypesAreSkippedSilently) {
  ScratchDir dir;
  const Angles a = quadratic_angles(1);
  const ChebyshevLayout layout{kT0, kIntlen, 4, 5};
  testing::internal::CaptureStderr();
  auto file = load(dir, {DafArray{kT0, kT0 + 32 * kDay, pck_ints(kBody, kRef, 3), std::vector<double>(40, 7.0), ""},
                         pck_segment(layout, a),
                         DafArray{kT0, kT0 + 32 * kDay, pck_ints(31006, 1, 20), std::vector<double>(12, 1.0), ""}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_EQ(file->entries[0].segments.size(), 1u);
  const BPCSet set = BPCSet::from_file(std::move(file).value());
  EXPECT_EQ(set.entry(31006, 1), nullptr);
  expect_angles_near(BPCSet::euler_angles_at(*set.entry(kBody, kRef), kMjd0 + 3.0).value(), a, t_of(kMjd0 + 3.0),
                     angle_tol(5, 30.0), rate_tol(5, 30.0));
}

// Which of several covering segments answers: the last in a file, and the
// kernel merged last.
TEST(BpcSet, MostRecentlyLoadedCoveringSegmentAnswers) {
  ScratchDir dir;
  const Angles early = quadratic_angles(1), late = quadratic_angles(5), other = quadratic_angles(9);
  const ChebyshevLayout wide{kT0, kIntlen, 8, 4};              // days 0..64
  const ChebyshevLayout narrow{kT0 + 2 * kIntlen, kIntlen, 2, 4};  // days 16..32
  // Quadratic series in four coefficients: exact up to rounding of angles
  // up to 410 rad.
  const double tol = angle_tol(4, 410.0), rtol = rate_tol(4, 410.0);

  // One file, both segments: the later one answers where both cover.
  {
    auto file = load(dir, {pck_segment(wide, early), pck_segment(narrow, late)});
    ASSERT_TRUE(file.ok());
    const BPCSet set = BPCSet::from_file(std::move(file).value());
    const BpcPairEntry& e = *set.entry(kBody, kRef);
    for (double d : {16.0, 20.0, 32.0}) expect_angles_near(BPCSet::euler_angles_at(e, kMjd0 + d).value(), late, t_of(kMjd0 + d), tol, rtol);
    for (double d : {0.0, 15.5, 32.5, 64.0}) expect_angles_near(BPCSet::euler_angles_at(e, kMjd0 + d).value(), early, t_of(kMjd0 + d), tol, rtol);
  }
  // Two files: the one merged last answers in its span; the earlier one
  // still answers elsewhere.
  {
    auto a = load(dir, {pck_segment(wide, early), pck_segment(wide, other, 2, 3001)}, ByteOrder::Little, "a.bpc");
    auto b = load(dir, {pck_segment(narrow, late)}, ByteOrder::Big, "b.bpc");
    ASSERT_TRUE(a.ok() && b.ok());
    BPCSet set = BPCSet::from_file(std::move(a).value());
    set.merge_file(std::move(b).value());
    const BpcPairEntry& e = *set.entry(kBody, kRef);
    EXPECT_EQ(e.segments.size(), 2u);
    for (double d : {16.0, 24.0, 32.0}) expect_angles_near(BPCSet::euler_angles_at(e, kMjd0 + d).value(), late, t_of(kMjd0 + d), tol, rtol);
    for (double d : {1.0, 40.0}) expect_angles_near(BPCSet::euler_angles_at(e, kMjd0 + d).value(), early, t_of(kMjd0 + d), tol, rtol);
    expect_angles_near(BPCSet::euler_angles_at(*set.entry(3001, kRef), kMjd0 + 20.0).value(), other,
                       t_of(kMjd0 + 20.0), tol, rtol);
  }
  // The other way round: the wide kernel merged last answers everywhere.
  {
    auto a = load(dir, {pck_segment(narrow, late)}, ByteOrder::Little, "a.bpc");
    auto b = load(dir, {pck_segment(wide, early)}, ByteOrder::Little, "b.bpc");
    ASSERT_TRUE(a.ok() && b.ok());
    BPCSet set = BPCSet::from_file(std::move(a).value());
    set.merge_file(std::move(b).value());
    for (double d : {1.0, 20.0, 40.0}) {
      expect_angles_near(BPCSet::euler_angles_at(*set.entry(kBody, kRef), kMjd0 + d).value(), early,
                         t_of(kMjd0 + d), tol, rtol);
    }
  }
}

TEST(BpcSet, SegmentEndsAreCoveredAndNothingBeyond) {
  ScratchDir dir;
  const Angles a = quadratic_angles(3);
  auto file = load(dir, {pck_segment(ChebyshevLayout{kT0, kIntlen, 4, 5}, a)});
  ASSERT_TRUE(file.ok());
  const BPCSet set = BPCSet::from_file(std::move(file).value());
  const BpcPairEntry& e = *set.entry(kBody, kRef);
  for (double mjd : {kMjd0, kMjd0 + 32.0}) {
    const auto r = BPCSet::euler_angles_at(e, mjd);
    ASSERT_TRUE(r.ok());
    // Quadratic angles up to 210 rad: exact up to rounding.
    expect_angles_near(r.value(), a, t_of(mjd), angle_tol(5, 210.0), rate_tol(5, 210.0));
  }
  for (double mjd : {std::nextafter(kMjd0, 0.0), std::nextafter(kMjd0 + 32.0, 1e9), kMjd0 + 100.0, kNaN}) {
    SCOPED_TRACE(mjd);
    const auto r = BPCSet::euler_angles_at(e, mjd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BpcError::Kind::NotCovered);
    EXPECT_EQ(r.error().pair, (BpcPair{kBody, kRef}));
    EXPECT_TRUE(std::bit_cast<std::uint64_t>(r.error().mjd_tdb) == std::bit_cast<std::uint64_t>(mjd));
    EXPECT_EQ(r.error().message, "");
  }
}

// A summary wider than its records is refused at load (see the malformed
// segments below). A segment asked directly for an epoch outside its
// records answers only within the rounding of the epoch: a series of
// degree 4 at tau = 5 would be off by T_4(5) = 4801 times its last
// coefficient.
TEST(BpcSegment, EpochsOutsideTheRecordsAreRefused) {
  const Angles a = quadratic_angles(4);
  const ChebyshevLayout layout{kT0, kIntlen, 4, 5};
  auto built = BpcSegment::build(tarsel::testing::chebyshev_type2_array(layout, a.angle));
  ASSERT_TRUE(built.ok()) << built.error();
  const BpcSegment segment = std::move(built).value();
  const BpcPair pair{kBody, kRef};
  const auto at = [&](double mjd) { return segment.evaluate(t_of(mjd), pair, mjd); };
  // Three ulps of the MJD past either end (1.6e-6 s at MJD 58000): the
  // series evaluated there, quadratic angles up to 210 rad exact to rounding.
  double before = kMjd0, after = kMjd0 + 32.0;
  for (int i = 0; i < 3; ++i) {
    before = std::nextafter(before, 0.0);
    after = std::nextafter(after, 1e9);
  }
  for (double mjd : {before, after}) {
    SCOPED_TRACE(mjd);
    const auto r = at(mjd);
    ASSERT_TRUE(r.ok()) << r.error().message;
    expect_angles_near(r.value(), a, t_of(mjd), angle_tol(5, 210.0), rate_tol(5, 210.0));
  }
  const struct {
    double mjd;
    double tau;  // of the nearest (first or last) record
  } outside[] = {
      {kMjd0 - 16.0, -5.0},
      {kMjd0 - 0.5, -1.125},
      {kMjd0 + 32.0 + 1e-3 / kDay, 1.0 + 1e-3 / (kIntlen / 2)},  // a millisecond, far past the rounding
      {kMjd0 + 48.0, 5.0},
  };
  for (const auto& c : outside) {
    SCOPED_TRACE(c.mjd);
    const auto r = at(c.mjd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BpcError::Kind::Malformed);
    EXPECT_EQ(r.error().pair, pair);
    EXPECT_EQ(r.error().mjd_tdb, c.mjd);
    const std::string prefix = "BPC Chebyshev record normalization out of range at MJD TDB ";
    ASSERT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    const std::string rest = r.error().message.substr(prefix.size());
    const std::string middle = ": normalized time ";
    const std::size_t k = rest.find(middle);
    ASSERT_NE(k, std::string::npos);
    EXPECT_EQ(std::stod(rest.substr(0, k)), c.mjd);
    // The time argument is reported (to the rounding of t - mid).
    EXPECT_NEAR(std::stod(rest.substr(k + middle.size())), c.tau, 1e-12);
    EXPECT_TRUE(rest.ends_with(" lies outside [-1, 1] by more than the rounding of the epoch")) << rest;
  }
}

TEST(BpcSet, CoefficientCountLimitIsThirtyTwo) {
  ScratchDir dir;
  const Angles a = quadratic_angles(1);
  for (std::size_t n : {31u, 32u, 33u, 40u}) {
    SCOPED_TRACE(n);
    auto file = load(dir, {pck_segment(ChebyshevLayout{kT0, kIntlen, 3, n}, a)});
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    const BPCSet set = BPCSet::from_file(std::move(file).value());
    const auto r = BPCSet::euler_angles_at(*set.entry(kBody, kRef), kMjd0 + 5.0);
    if (n <= kMaxChebyshevCoeffs) {
      ASSERT_TRUE(r.ok());
      // Rounding of n-term sums of angles up to 40 rad.
      expect_angles_near(r.value(), a, t_of(kMjd0 + 5.0), angle_tol(n, 40.0), rate_tol(n, 40.0));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BpcError::Kind::Malformed);
    EXPECT_EQ(r.error().pair, (BpcPair{kBody, kRef}));
    EXPECT_EQ(r.error().mjd_tdb, kMjd0 + 5.0);
    EXPECT_EQ(r.error().message,
              "BPC Chebyshev coefficient count " + std::to_string(n) + " exceeds MAX_CHEBYSHEV_COEFFS");
  }
}

TEST(BpcSet, MalformedSegmentsFailTheWholeLoad) {
  ScratchDir dir;
  const Angles a = quadratic_angles(1);
  const ChebyshevLayout layout{kT0, kIntlen, 4, 5};  // records of 17 words: 72 words with the trailer
  const DafArray good = pck_segment(layout, a, 2, 3001);
  const auto with = [&](std::function<void(std::vector<double>&)> edit) {
    DafArray s = pck_segment(layout, a);
    edit(s.data);
    return s;
  };
  // The summary moved by ds and de seconds.
  const auto claiming = [&](double ds, double de) {
    DafArray s = pck_segment(layout, a);
    s.start += ds;
    s.end += de;
    return s;
  };
  const std::string ctx = "Invalid Format: segment 1 (frame=3000, reference=17, type 2): ";
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A millisecond past the records: hundreds of times the rounding of an
  // epoch (2e-6 s here).
  constexpr double kMs = 1e-3;
  const struct {
    DafArray bad;
    std::string expected;
  } cases[] = {
      {with([](auto& v) { v.resize(3); }), ctx + "type 2 array of 3 words is shorter than its 4-word trailer"},
      {with([](auto& v) { v.back() = 0; }), ctx + "type 2 segment has no records"},
      {with([](auto& v) { v.back() = -4; }), ctx + "type 2 segment has no records"},
      {with([](auto& v) { v.back() = kNaN; }), ctx + "type 2 segment has no records"},
      {with([](auto& v) { v[v.size() - 2] = 1; }), ctx + "type 2 record size 1 is too small"},
      {with([](auto& v) { v[v.size() - 2] = kNaN; }), ctx + "type 2 record size 0 is too small"},
      {with([](auto& v) { v.back() = 5; }),
       ctx + "type 2 segment claims 5 records of 17 words but its array holds 72 words"},
      {with([](auto& v) { v[v.size() - 2] = 18; }),
       ctx + "type 2 segment claims 4 records of 18 words but its array holds 72 words"},
      {with([](auto& v) { v.back() = 1e300; }),
       ctx + "type 2 segment claims 18446744073709551615 records of 17 words but its array holds 72 words"},
      // MID and RADIUS with no room for a coefficient of the three angles.
      {with([](auto& v) { v[v.size() - 2] = 2; }), ctx + "type 2 record size 2 leaves no coefficients"},
      {with([](auto& v) { v[v.size() - 2] = 3; }), ctx + "type 2 record size 3 leaves no coefficients"},
      {with([](auto& v) { v[v.size() - 2] = 4; }), ctx + "type 2 record size 4 leaves no coefficients"},
      // Records that cannot be evaluated.
      {with([](auto& v) { v[2 * 17 + 1] = 0.0; }), ctx + "type 2 record 2 has RADIUS 0, which is not a positive number"},
      {with([](auto& v) { v[1] = -345600.0; }),
       ctx + "type 2 record 0 has RADIUS -345600, which is not a positive number"},
      {with([](auto& v) { v[3 * 17 + 1] = kNaN; }),
       ctx + "type 2 record 3 has RADIUS NaN, which is not a positive number"},
      {with([](auto& v) { v[17] = kInf; }), ctx + "type 2 record 1 has MID inf, which is not finite"},
      {with([](auto& v) { v[17 + 2] = kNaN; }),
       ctx + "type 2 record 1 has coefficient NaN (word 2 of the record), which is not finite"},
      {with([](auto& v) { v[3 * 17 + 16] = -kInf; }),
       ctx + "type 2 record 3 has coefficient -inf (word 16 of the record), which is not finite"},
      // Records that do not cover the summary's interval.
      {claiming(-kMs, 0.0),
       ctx + "the summary claims TDB seconds 557755199.999 to 560520000 past J2000 but the records cover only "
             "557755200 to 560520000"},
      {claiming(0.0, kMs),
       ctx + "the summary claims TDB seconds 557755200 to 560520000.001 past J2000 but the records cover only "
             "557755200 to 560520000"},
      // Records off the slots INIT and INTLEN give them: a trailer that
      // disagrees with its records, a tiny RADIUS (which would turn every
      // angle into Inf).
      {with([](auto& v) { v[v.size() - 4] += kDay; }),
       ctx + "type 2 record 0 has MID 558100800 and RADIUS 345600, off its slot of 558187200 +- 345600 seconds"},
      {with([](auto& v) { v[17 + 1] = 1e-3; }),
       ctx + "type 2 record 1 has MID 558792000 and RADIUS 0.001, off its slot of 558792000 +- 345600 seconds"},
      {claiming(kNaN, 0.0),
       ctx + "the summary claims TDB seconds NaN to 560520000 past J2000 but the records cover only 557755200 to "
             "560520000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto f = load(dir, {good, c.bad});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), c.expected);
  }
}

// The file record's counts fix the layout of every summary: a binary PCK
// summary holds two epochs and five integers.
TEST(BpcSet, FileRecordCountsMustBeThoseOfABinaryPck) {
  ScratchDir dir;
  const DafArray seg = pck_segment(ChebyshevLayout{kT0, kIntlen, 2, 5}, quadratic_angles(1));
  const struct {
    std::int32_t nd, ni;
    std::string expected;
  } cases[] = {
      {2, 5, "<loaded>"},
      {2, 6, "Invalid Format: Expected ND=2 and NI=5 in the file record of a binary PCK, got ND=2 and NI=6"},
      {3, 5, "Invalid Format: Expected ND=2 and NI=5 in the file record of a binary PCK, got ND=3 and NI=5"},
      {2, 4, "Invalid Format: Expected ND=2 and NI=5 in the file record of a binary PCK, got ND=2 and NI=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    tarsel::testing::DafOptions o = tarsel::testing::pck_options();
    o.nd = c.nd;
    o.ni = c.ni;
    DafWriter w(o);
    w.add(seg);
    const auto f = BPCSet::load_path(dir.write("k.bpc", w.bytes()));
    EXPECT_EQ(f.ok() ? "<loaded>" : f.error().to_string(), c.expected);
  }
}

// Hand-made kernels of tests/data/malformed, one fault each, in both byte
// orders where there are two.
TEST(BpcSet, MalformedKernelsOfTheTestDataAreRefused) {
  const std::string ctx = "Invalid Format: segment 0 (frame=3000, reference=17, type 2): ";
  const struct {
    std::string file;
    std::string expected;
  } cases[] = {
      {"pck_rsize2.bpc", ctx + "type 2 record size 2 leaves no coefficients"},
      {"pck_rsize2_be.bpc", ctx + "type 2 record size 2 leaves no coefficients"},
      {"pck_rsize4.bpc", ctx + "type 2 record size 4 leaves no coefficients"},
      {"pck_radius0.bpc", ctx + "type 2 record 0 has RADIUS 0, which is not a positive number"},
      {"pck_nancoef.bpc", ctx + "type 2 record 0 has coefficient NaN (word 2 of the record), which is not finite"},
      // Sixteen days of records claiming a century either side.
      {"pck_summary_wider.bpc",
       ctx + "the summary claims TDB seconds -2598004800 to 3713515200 past J2000 but the records cover only "
             "557755200 to 559137600"},
      // The same shaped as an Earth predict kernel (ITRF93 to ECLIPJ2000):
      // without the check it would answer angles a century away.
      {"earth_predict_16days_claims_100y.bpc",
       ctx + "the summary claims TDB seconds 756475200 to 3953275200 past J2000 but the records cover only "
             "756475200 to 757857600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto f = BPCSet::load_path(tarsel::testing::source_root() + "/tests/data/malformed/" + c.file);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().to_string(), c.expected);
  }
}

}}  // namespace
}  // namespace trelline
