// Earth and body orientation: the Earth-orientation kernel against Euler
// angles read independently from the same kernel, its angular velocity
// against finite differences, the analytic IAU 2006 Earth model against
// ERFA, the observer-side choice between them (with its once-per-year
// warning), the Earth-fixed <-> ICRF state transforms, pole-only rotations,
// the IAU body tables and the body-orientation error messages.
#include <erfa.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/kernel_writer.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/coordinates/body_orientation.hpp"
#include "trelline/coordinates/earth_orientation.hpp"
#include "trelline/time/mod.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kCosEps = 0.9174820620691818;
constexpr double kSinEps = 0.39777715593191365;

// --- independent matrix code (passive rotations, row-major) ----------------------

Mat3 r1(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{1, 0, 0}, {0, c, s}, {0, -s, c}}};
}
Mat3 r2(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, 0, -s}, {0, 1, 0}, {s, 0, c}}};
}
Mat3 r3(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {{{c, s, 0}, {-s, c, 0}, {0, 0, 1}}};
}
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
Mat3 tr(const Mat3& a) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  return r;
}
Vec3 mv(const Mat3& m, const Vec3& v) {
  Vec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double det(const Mat3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}
Mat3 from_erfa(double m[3][3]) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = m[i][j];
  return r;
}
// Ecliptic J2000 -> ICRF (the obliquity the engine uses).
Mat3 ecl_to_icrf() { return {{{1, 0, 0}, {0, kCosEps, -kSinEps}, {0, kSinEps, kCosEps}}}; }
// The angle of R3(g) from a matrix that is one.
double r3_angle(const Mat3& m) { return std::atan2(m[0][1], m[0][0]); }
// Difference of two angles folded into (-pi, pi].
double angle_diff(double a, double b) { return std::remainder(a - b, 2.0 * std::numbers::pi); }

void expect_mat_near(const Mat3& a, const Mat3& b, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << what << " [" << i << "][" << j << "]";
}
void expect_vec_near(const Vec3& a, const Vec3& b, double tol, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " [" << i << "]";
}
void expect_orthonormal(const Mat3& m, double tol, const std::string& what) {
  const Mat3 p = mul(m, tr(m));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(p[i][j], i == j ? 1.0 : 0.0, tol) << what << " [" << i << "][" << j << "]";
  EXPECT_NEAR(det(m), 1.0, tol) << what;
}

// --- kernels -----------------------------------------------------------------------

std::shared_ptr<const BPCSet> load_set(const std::string& name) {
  auto f = BPCSet::load_path(tarsel::testing::kernel_path(name));
  if (!f.ok()) throw std::runtime_error("cannot load " + name);
  return std::make_shared<const BPCSet>(BPCSet::from_file(std::move(f).value()));
}
const std::shared_ptr<const BPCSet>& earth_set() {
  static const auto s = load_set("earth_031228_231229_predict.bpc");
  return s;
}
const std::shared_ptr<const BPCSet>& moon_set() {
  static const auto s = load_set("moon_pa_de421_1900-2050.bpc");
  return s;
}

// The predict kernel's span (its first segment start and last segment end),
// read once with python3-jplephem from the segment descriptors.
constexpr double kPredictStart = 52636.0007428681;
constexpr double kPredictEnd = 60307.00074286821;

// Euler angles (rad) and rates (rad/s) evaluated once with /usr/bin/python3:
// python3-jplephem's PCK reader located the segment and read its record
// (daf.read_array) and the Chebyshev sums and their derivatives were done in
// exact rational arithmetic (fractions.Fraction) at t = (mjd - 51544.5) * 86400
// rounded to a double, as the engine rounds it. (jplephem's own compute()
// agrees to 2e-12 rad: it splits the seconds differently and rounds them.)
struct KernelAngles {
  double mjd;
  Vec3 angles;
  Vec3 rates;
};
constexpr KernelAngles kEarthAngles[] = {
    {53500.25,
     {3.140319860268928, 0.4091337836191303, 2.4062672473185667},
     {1.0119770128364902e-10, 2.920708180853545e-11, 7.292105863526455e-05}},
    {57000.0,
     {3.1379249911375107, 0.40904679822810913, 4.4923285226172815},
     {7.493612368979041e-13, -5.4834089085887134e-11, 7.292115075783737e-05}},
    {59876.123456,
     {3.1360866844197957, 0.40912685789159736, -1.8033634705845132},
     {1.4107605269837223e-11, -5.69534191389462e-11, 7.292113852010565e-05}},
};
// Moon principal axes (frame 31006 relative to J2000, 1).
constexpr KernelAngles kMoonAngles = {55000.5,
                                      {0.05776218928342238, 0.39539000731550367, 3358.9349951736144},
                                      {1.190179134337136e-10, 1.6298703433204611e-09, 2.66143049763579e-06}};

// Ecliptic (or reference) -> body-fixed: R3(a3) R1(a2) R3(a1).
Mat3 euler_matrix(const Vec3& a) { return mul(r3(a[2]), mul(r1(a[1]), r3(a[0]))); }

// --- the Earth-orientation kernel -------------------------------------------------

// Against exact sums the engine's Clenshaw recurrence loses a few ulps of the
// largest coefficients (~3 rad), ~1e-15; 1e-12 rad is the agreement the
// engine promises for the Earth kernel.
constexpr double kKernelTol = 1e-12;

TEST(EarthOrientationKernel, RotationMatchesIndependentlyEvaluatedAngles) {
  for (const auto& k : kEarthAngles) {
    const auto r = earth_orientation_from_bpc(*earth_set(), k.mjd);
    ASSERT_TRUE(r.ok()) << k.mjd;
    const Mat3 expected = mul(ecl_to_icrf(), tr(euler_matrix(k.angles)));
    expect_mat_near(r->rotation, expected, kKernelTol, "S at " + std::to_string(k.mjd));
    expect_orthonormal(r->rotation, 8 * kEps, "S");
  }
}

TEST(EarthOrientationKernel, AngularVelocityFromIndependentRates) {
  for (const auto& k : kEarthAngles) {
    const auto r = earth_orientation_from_bpc(*earth_set(), k.mjd);
    ASSERT_TRUE(r.ok());
    const double s2 = std::sin(k.angles[1]), c2 = std::cos(k.angles[1]);
    const double s3 = std::sin(k.angles[2]), c3 = std::cos(k.angles[2]);
    const Vec3 w_fixed = {k.rates[0] * s2 * s3 + k.rates[1] * c3, k.rates[0] * s2 * c3 - k.rates[1] * s3,
                          k.rates[0] * c2 + k.rates[2]};
    const Vec3 w = mv(mul(ecl_to_icrf(), tr(euler_matrix(k.angles))), w_fixed);
    // Rates agree to ~1e-12 of the spin rate between the two readers'
    // derivative sums: 1e-16 rad/s is ~1e-12 relative.
    expect_vec_near(r->angular_velocity, w, 1e-16, "omega at " + std::to_string(k.mjd));
  }
}

// Physical sanity that does not depend on the Euler convention: the
// ITRF93 z axis is the IAU 2006/2000A celestial pole moved by polar motion.
TEST(EarthOrientationKernel, PoleMatchesErfaCelestialPoleWithinPolarMotion) {
  for (double mjd : {53000.0, 55555.5, 58000.25, 60300.0}) {
    const auto r = earth_orientation_from_bpc(*earth_set(), mjd);
    ASSERT_TRUE(r.ok());
    double npb[3][3];
    eraPnm06a(2400000.5, mjd, npb);  // TDB taken as TT: 1.7 ms moves the pole by < 1e-15 rad
    const Vec3 pole_erfa = {npb[2][0], npb[2][1], npb[2][2]};
    const Vec3 pole = {r->rotation[0][2], r->rotation[1][2], r->rotation[2][2]};
    // Polar motion stays under ~0.6 arcsec (2.9e-6 rad); predicted values
    // drift a little more, so 4e-6 rad.
    expect_vec_near(pole, pole_erfa, 4e-6, "ITRF93 pole at " + std::to_string(mjd));
    // The transposed matrix would put the pole ~a precession angle away.
    EXPECT_GT(std::fabs(r->rotation[2][0] - r->rotation[0][2]), 1e-5) << "rotation is not symmetric in x/z";
  }
}

TEST(EarthOrientationKernel, AngularVelocityMagnitudeAndDirection) {
  for (double mjd : {53000.0, 56789.125, 60300.0}) {
    const auto r = earth_orientation_from_bpc(*earth_set(), mjd);
    ASSERT_TRUE(r.ok());
    const Vec3 w = r->angular_velocity;
    // Length-of-day changes are ~ms per day (1e-8 relative, 1e-12 rad/s);
    // 1e-9 rad/s bounds any real variation and catches unit slips.
    EXPECT_NEAR(norm(w), 7.2921e-5, 1e-9);
    // The spin axis is the Earth's z axis up to the precession-nutation rate
    // (~1e-11 rad/s, so ~1.5e-7 of the spin): 1e-6.
    const Vec3 z = {r->rotation[0][2], r->rotation[1][2], r->rotation[2][2]};
    expect_vec_near({w[0] / norm(w), w[1] / norm(w), w[2] / norm(w)}, z, 1e-6, "spin axis");
  }
}

// dS/dt = [w]x S for S fixed -> ICRF with w in the ICRF.
TEST(EarthOrientationKernel, AngularVelocityMatchesFiniteDifference) {
  for (double mjd : {53500.25, 57000.0, 59876.123456}) {
    const double h = 10.0 / 86400.0;
    const double tp = mjd + h, tm = mjd - h;
    const double dt = (tp - tm) * 86400.0;  // the step actually taken, s
    const auto rp = earth_orientation_from_bpc(*earth_set(), tp);
    const auto rm = earth_orientation_from_bpc(*earth_set(), tm);
    const auto r0 = earth_orientation_from_bpc(*earth_set(), mjd);
    ASSERT_TRUE(rp.ok() && rm.ok() && r0.ok());
    const Vec3 w = r0->angular_velocity;
    const Mat3 wx = {{{0, -w[2], w[1]}, {w[2], 0, -w[0]}, {-w[1], w[0], 0}}};
    const Mat3 expected = mul(wx, r0->rotation);
    Mat3 fd{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) fd[i][j] = (rp->rotation[i][j] - rm->rotation[i][j]) / dt;
    // Central-difference truncation h^2 w^3 / 6 ~ 6.5e-12 per element at
    // h = 10 s; the epoch's own rounding (~1e-7 s at these MJDs) adds
    // ~4e-12 rad / 20 s; 2e-11 is 3e-7 of the spin rate. Using the fixed-frame
    // vector in place of the ICRF one would miss by ~1e-7.
    expect_mat_near(fd, expected, 2e-11, "dS/dt at " + std::to_string(mjd));
  }
}

TEST(EarthOrientationKernel, MissingPairAndUncoveredEpoch) {
  const BPCSet empty;
  const auto a = earth_orientation_from_bpc(empty, 57000.0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, BpcError::Kind::MissingPair);
  EXPECT_EQ(a.error().pair, (BpcPair{3000, 17}));
  EXPECT_EQ(a.error().mjd_tdb, 57000.0);

  // The Moon kernel has pairs, just not the Earth's.
  const auto b = earth_orientation_from_bpc(*moon_set(), 57000.0);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, BpcError::Kind::MissingPair);
  EXPECT_EQ(b.error().pair, (BpcPair{3000, 17}));

  for (double mjd : {40000.0, 60400.0}) {
    const auto c = earth_orientation_from_bpc(*earth_set(), mjd);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, BpcError::Kind::NotCovered);
    EXPECT_EQ(c.error().pair, (BpcPair{3000, 17}));
    EXPECT_EQ(c.error().mjd_tdb, mjd);
  }
}

// --- the analytic IAU 2006 Earth model ---------------------------------------------

// P from ERFA's IAU 2006 angles (which add T^5 terms of < 1e-6 arcsec per
// century^5, < 1e-12 rad here) built with the test's own rotations.
Mat3 precession_from_erfa(double mjd_tt) {
  double eps0, psia, oma, bpa, bqa, pia, bpia, epsa, chia, za, zetaa, thetaa, pa, gam, phi, psi;
  eraP06e(2400000.5, mjd_tt, &eps0, &psia, &oma, &bpa, &bqa, &pia, &bpia, &epsa, &chia, &za, &zetaa, &thetaa, &pa,
          &gam, &phi, &psi);
  return mul(r3(-za), mul(r2(thetaa), r3(-zetaa)));
}

// UT1 as the engine approximates it: UTC, or TDB itself before 1960.
double ut1_approx(double t) {
  const auto u = utc_from_tdb(t);
  return u.ok() ? u.value() : t;
}

// The error of the engine's ERA: (u - 51544.5) * rate rounds to half an ulp
// of a number of ~|u - 51544.5| turns, adding the fraction another half.
double ulp_of(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()) - x; }
double era_tol(double u) { return 2.0 * std::numbers::pi * 2.0 * ulp_of(std::fabs(u - 51544.5) * 1.0028 + 1.0); }

constexpr double kIauEpochs[] = {30000.0, 36000.5, 41317.0, 51544.5, 55000.123, 60000.75, 69000.25};

TEST(IauEarthRotation, SiderealAngleMatchesErfaGmst06AndEra00) {
  for (double t : kIauEpochs) {
    const double u = ut1_approx(t);
    const EarthRotation er = iau_earth_rotation(t);
    const Mat3 st = tr(er.rotation);  // R3(g) P
    const Mat3 rg = mul(st, tr(precession_from_erfa(t)));
    // rg must be a pure z rotation.
    EXPECT_NEAR(rg[2][2], 1.0, 4 * kEps) << t;
    EXPECT_NEAR(rg[0][2], 0.0, 1e-12) << t;
    EXPECT_NEAR(rg[1][2], 0.0, 1e-12) << t;
    const double g = r3_angle(rg);
    // Same polynomial in T and the same ERA line; T from TDB passed as TT so
    // nothing but the ERA rounding (era_tol) and the matrix products
    // (~1e-15) separate them.
    const double gmst = eraGmst06(2400000.5, u, 2400000.5, t);
    EXPECT_NEAR(angle_diff(g, gmst), 0.0, era_tol(u) + 1e-14) << "GMST at " << t;
    // The ERA alone: remove ERFA's precession-in-RA polynomial.
    const double era = eraEra00(2400000.5, u);
    const double g_minus_poly = g - (gmst - era);
    EXPECT_NEAR(angle_diff(g_minus_poly, era), 0.0, era_tol(u) + 1e-14) << "ERA at " << t;
  }
}

TEST(IauEarthRotation, PrecessionMatchesErfaPmat06UpToFrameBias) {
  for (double t : kIauEpochs) {
    const double u = ut1_approx(t);
    const EarthRotation er = iau_earth_rotation(t);
    double rbp[3][3];
    eraPmat06(2400000.5, t, rbp);
    const double gmst = eraGmst06(2400000.5, u, 2400000.5, t);
    const Mat3 expected = tr(mul(r3(gmst), from_erfa(rbp)));
    // eraPmat06 includes the frame bias (< 0.1 arcsec, 5e-7 rad) the engine
    // leaves out: 1e-6 rad.
    expect_mat_near(er.rotation, expected, 1e-6, "S vs Pmat06 at " + std::to_string(t));
    // Without the bias, only rounding and ERFA's T^5 terms remain.
    const Mat3 exact = tr(mul(r3(gmst), precession_from_erfa(t)));
    expect_mat_near(er.rotation, exact, era_tol(u) + 1e-13, "S vs P06e at " + std::to_string(t));
    expect_orthonormal(er.rotation, 8 * kEps, "S");
    EXPECT_EQ(er.angular_velocity, (std::array<double, 3>{0.0, 0.0, 7.292115e-5}));
  }
}

// UT1 comes from UTC: using TDB would turn the Earth by ~69 s of rotation
// (5e-3 rad) at 2020.
TEST(IauEarthRotation, UsesUtcNotTdbForTheRotationAngle) {
  const double t = 58849.5;  // 2020-01-01 TDB
  const double u = utc_from_tdb(t).value();
  ASSERT_GT((t - u) * 86400.0, 69.0);
  const Mat3 rg = mul(tr(iau_earth_rotation(t).rotation), tr(precession_from_erfa(t)));
  EXPECT_NEAR(angle_diff(r3_angle(rg), eraGmst06(2400000.5, u, 2400000.5, t)), 0.0, 1e-10);
  EXPECT_GT(std::fabs(angle_diff(r3_angle(rg), eraGmst06(2400000.5, t, 2400000.5, t))), 4e-3);
}

// Before 1960 UTC does not exist and UT1 is taken as TDB; the model still
// evaluates.
TEST(IauEarthRotation, BeforeUtcTakesTdbAsUt1) {
  const double t = 30000.0;
  ASSERT_FALSE(utc_from_tdb(t).ok());
  const EarthRotation er = iau_earth_rotation(t);
  const Mat3 rg = mul(tr(er.rotation), tr(precession_from_erfa(t)));
  EXPECT_NEAR(angle_diff(r3_angle(rg), eraGmst06(2400000.5, t, 2400000.5, t)), 0.0, era_tol(t) + 1e-14);
}

// Inside a positive leap second the instant has no UTC MJD; the model uses
// the UTC of one second later minus a second, so the angle keeps turning
// smoothly at the sidereal rate.
TEST(IauEarthRotation, InsideALeapSecondTurnsContinuously) {
  const auto start_of_2017 = Epoch::try_from_mjd_utc(57754.0);
  ASSERT_TRUE(start_of_2017.ok());
  const double t = start_of_2017->mjd_tdb() - 0.5 / 86400.0;  // 23:59:60.5 UTC
  ASSERT_FALSE(utc_from_tdb(t).ok());
  const double second = 1.0 / 86400.0;
  const Mat3 a = mul(tr(iau_earth_rotation(t).rotation), tr(precession_from_erfa(t)));
  const Mat3 b = mul(tr(iau_earth_rotation(t + second).rotation), tr(precession_from_erfa(t + second)));
  // One second of sidereal rotation; the day count rounds to ~7e-12 d
  // (6e-7 s, 5e-11 rad) at each end: 2e-10 rad.
  EXPECT_NEAR(angle_diff(r3_angle(b), r3_angle(a)), 2.0 * std::numbers::pi * 1.0027378119113546 / 86400.0, 2e-10);
}

// --- the ΔT estimate -----------------------------------------------------------------

TEST(DeltaTEstimate, ParabolaUpTo1600ThenTable) {
  // Hand values: the parabola 32 u^2 - 20, u = (y - 1820) / 100, through
  // 1600 inclusive; the table linearly after. Exactness to 1e-12 s.
  EXPECT_NEAR(delta_t_estimate(1600.0), 134.88, 1e-12);
  EXPECT_NEAR(delta_t_estimate(1000.0), 2131.68, 1e-10);
  EXPECT_NEAR(delta_t_estimate(1600.5), 119.445, 1e-12);
  EXPECT_NEAR(delta_t_estimate(1941.014), 24.75123, 1e-12);
  EXPECT_NEAR(delta_t_estimate(1910.0), 9.2, 1e-12);
  EXPECT_NEAR(delta_t_estimate(1960.0), 33.2, 1e-12);
  EXPECT_NEAR(delta_t_estimate(2100.0), 33.2, 1e-12);
}

// --- the observer's choice ---------------------------------------------------------

TEST(EarthOrientationForObserver, CoveredEpochUsesTheKernel) {
  const Epoch e = Epoch::from_mjd_tdb(57000.0);
  testing::internal::CaptureStderr();
  const auto r = earth_orientation_for_observer(earth_set().get(), e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source, 0);
  EXPECT_EQ(r->epoch, e);
  const auto k = earth_orientation_from_bpc(*earth_set(), 57000.0);
  EXPECT_EQ(r->rotation.rotation, k->rotation);
  EXPECT_EQ(r->rotation.angular_velocity, k->angular_velocity);
}

// Each test below warns in its own calendar year (the announced years are
// process-wide), so test order does not matter.
TEST(EarthOrientationForObserver, BeforeTheFloorWarnsOncePerYearWithoutKernels) {
  // MJD 30000 is 1941.01: ΔT ≈ 24.75 s, ≈11.5 km.
  testing::internal::CaptureStderr();
  const auto r = earth_orientation_for_observer(nullptr, Epoch::from_mjd_tdb(30000.0));
  const std::string first = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source, 1);
  const EarthRotation iau = iau_earth_rotation(30000.0);
  EXPECT_EQ(r->rotation.rotation, iau.rotation);
  EXPECT_EQ(r->rotation.angular_velocity, iau.angular_velocity);

  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(first.find('\n'), first.size() - 1) << "one line: " << first;
  EXPECT_NE(first.find("observer epoch MJD TDB = 30000.000 is below the Earth-orientation historical floor (37696)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("≈11.5 km"), std::string::npos) << first;
  EXPECT_EQ(first.rfind("[trelline] WARNING BPCFallbackToIAU: ", 0), 0u) << first;

  // Later in the same year: silent.
  testing::internal::CaptureStderr();
  const auto again = earth_orientation_for_observer(nullptr, Epoch::from_mjd_tdb(30100.25));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->source, 1);
}

TEST(EarthOrientationForObserver, BeforeTheFloorWithAKernelThatDoesNotReachBack) {
  // MJD 20000 is 1913.64: ΔT = -2.8 + 24 * 13.64 / 20 ≈ 13.56 s, ≈6.3 km.
  testing::internal::CaptureStderr();
  const auto r = earth_orientation_for_observer(earth_set().get(), Epoch::from_mjd_tdb(20000.0));
  const std::string first = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->source, 1);
  EXPECT_EQ(r->rotation.rotation, iau_earth_rotation(20000.0).rotation);
  EXPECT_EQ(first.find('\n'), first.size() - 1) << first;
  EXPECT_NE(first.find("observer epoch MJD TDB = 20000.000 is below the Earth-orientation historical floor (37696)"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("≈6.3 km"), std::string::npos) << first;

  testing::internal::CaptureStderr();
  (void)earth_orientation_for_observer(nullptr, Epoch::from_mjd_tdb(20001.0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EarthOrientationForObserver, NoKernelAfterTheFloor) {
  const Epoch e = Epoch::from_mjd_tdb(60000.0);
  testing::internal::CaptureStderr();
  const auto r = earth_orientation_for_observer(nullptr, e);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, EarthOrientationUnavailable::Kind::CoverageIncomplete);
  EXPECT_FALSE(r.error().segments_found);
  EXPECT_FALSE(r.error().loaded_span.has_value());
  EXPECT_EQ(r.error().epoch, e);
  EXPECT_EQ(r.error().required_start, 37696.0);
  EXPECT_EQ(r.error().required_end, 97200.0);

  // A set without the Earth pair is the same as none.
  const auto m = earth_orientation_for_observer(moon_set().get(), e);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, EarthOrientationUnavailable::Kind::CoverageIncomplete);
  EXPECT_FALSE(m.error().segments_found);
  EXPECT_FALSE(m.error().loaded_span.has_value());
}

TEST(EarthOrientationForObserver, PredictKernelAloneIsIncompleteOutsideItsSpan) {
  for (double mjd : {60400.0, 40000.0}) {
    const auto r = earth_orientation_for_observer(earth_set().get(), Epoch::from_mjd_tdb(mjd));
    ASSERT_FALSE(r.ok()) << mjd;
    EXPECT_EQ(r.error().kind, EarthOrientationUnavailable::Kind::CoverageIncomplete);
    EXPECT_TRUE(r.error().segments_found);
    ASSERT_TRUE(r.error().loaded_span.has_value());
    // Segment bounds are seconds past J2000 divided back into days: 1e-9 d.
    EXPECT_NEAR((*r.error().loaded_span)[0], kPredictStart, 1e-9);
    EXPECT_NEAR((*r.error().loaded_span)[1], kPredictEnd, 1e-9);
  }
}

// A synthetic Earth kernel of constant angles spanning the floor and the
// horizon with a gap in the middle.
constexpr double kDay = 86400.0;
double tau_of(double mjd) { return (mjd - 51544.5) * kDay; }

tarsel::testing::DafArray constant_earth_segment(double mjd0, double days, const Vec3& angles) {
  const tarsel::testing::ChebyshevLayout layout{tau_of(mjd0), days * kDay, 1, 3};
  return tarsel::testing::DafArray{layout.init, layout.init + layout.intlen,
                                   tarsel::testing::pck_ints(3000, 17, 2),
                                   tarsel::testing::chebyshev_type2_array(layout, [=](double) { return angles; }),
                                   "EARTH"};
}

BPCSet load_synthetic(const tarsel::testing::ScratchDir& dir, const std::vector<tarsel::testing::DafArray>& arrays) {
  tarsel::testing::DafWriter w(tarsel::testing::pck_options());
  for (const auto& a : arrays) w.add(a);
  auto f = BPCSet::load_path(dir.write("earth.bpc", w.bytes()));
  if (!f.ok()) throw std::runtime_error("synthetic kernel did not load");
  return BPCSet::from_file(std::move(f).value());
}

TEST(EarthOrientationForObserver, FullSpanWithAGapIsEpochNotCovered) {
  const tarsel::testing::ScratchDir dir("orient");
  const BPCSet set = load_synthetic(
      dir, {constant_earth_segment(37000.0, 13000.0, {0.1, 0.4, 1.0}),
            constant_earth_segment(60000.0, 38000.0, {0.2, 0.4, 2.0})});  // 37000..50000, 60000..98000
  const auto gap = earth_orientation_for_observer(&set, Epoch::from_mjd_tdb(55000.0));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().kind, EarthOrientationUnavailable::Kind::EpochNotCovered);
  EXPECT_TRUE(gap.error().segments_found);
  EXPECT_FALSE(gap.error().loaded_span.has_value());

  // Covered, even below the floor: the kernel answers and nothing is printed.
  testing::internal::CaptureStderr();
  const auto early = earth_orientation_for_observer(&set, Epoch::from_mjd_tdb(37100.0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->source, 0);
  const Mat3 expected = mul(ecl_to_icrf(), tr(euler_matrix({0.1, 0.4, 1.0})));
  expect_mat_near(early->rotation.rotation, expected, 1e-14, "constant kernel");  // a constant fit: rounding only
}

// --- Earth-fixed <-> ICRF states ----------------------------------------------------

TEST(EarthFixedToIcrf, OriginMapsToZeros) {
  const auto r = earth_fixed_to_icrf(*earth_set(), {0.0, 0.0, 0.0}, 57000.0);
  ASSERT_TRUE(r.ok());
  for (double v : r.value()) EXPECT_EQ(v, 0.0);
}

TEST(EarthFixedToIcrf, PositionRotatesAndVelocityIsTheSpin) {
  const double mjd = 57000.0;
  const auto s = earth_orientation_from_bpc(*earth_set(), mjd);
  ASSERT_TRUE(s.ok());
  const Vec3 w = s->angular_velocity;
  for (const Vec3& p : {Vec3{6378.137, 0.0, 0.0}, Vec3{1200.0, -4500.5, 4300.25}, Vec3{0.0, 0.0, 6356.75}}) {
    const auto r = earth_fixed_to_icrf(*earth_set(), p, mjd);
    ASSERT_TRUE(r.ok());
    const Vec3 pos = {r.value()[0], r.value()[1], r.value()[2]};
    const Vec3 vel = {r.value()[3], r.value()[4], r.value()[5]};
    const double scale = norm(p);
    expect_vec_near(pos, mv(s->rotation, p), 4 * kEps * scale, "position");  // the same product, rounding only
    // Perpendicular to the spin: the dot product is rounding of terms of
    // size |w| |v| (< 1e-5 * 0.5 km/s).
    EXPECT_NEAR(dot(vel, w), 0.0, 16 * kEps * norm(w) * (norm(vel) + norm(w) * scale)) << p[0];
    // And the rate of the rotated position: central difference over 10 s
    // (truncation w^2 |v| h^2 / 6 ~ 4e-9 km/s at the equator; the epoch's
    // rounding, ~6e-7 s, shifts the position by ~3e-7 km over 20 s:
    // 2e-8 km/s).
    const double h = 10.0 / kDay;
    const auto rp = earth_fixed_to_icrf(*earth_set(), p, mjd + h);
    const auto rm = earth_fixed_to_icrf(*earth_set(), p, mjd - h);
    const double dt = ((mjd + h) - (mjd - h)) * kDay;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((rp.value()[i] - rm.value()[i]) / dt, vel[i], 5e-8) << i;
  }
  // An equatorial point moves at ~0.465 km/s.
  const auto eq = earth_fixed_to_icrf(*earth_set(), {6378.137, 0.0, 0.0}, mjd);
  EXPECT_NEAR(norm({eq.value()[3], eq.value()[4], eq.value()[5]}), 0.4651, 1e-3);  // z tilt of the pole only
}

TEST(EarthFixedToIcrf, RoundTripsThroughTheFixedFrame) {
  const double mjd = 58500.375;
  for (const Vec3& r : {Vec3{7000.0, -1200.0, 300.0}, Vec3{-4.2e5, 1.5e5, 2.0e4}, Vec3{1.0, 2.0, -3.0}}) {
    const auto fixed = icrf_to_earth_fixed(*earth_set(), r, mjd);
    ASSERT_TRUE(fixed.ok());
    const Vec3 p = {fixed.value()[0], fixed.value()[1], fixed.value()[2]};
    const auto back = earth_fixed_to_icrf(*earth_set(), p, mjd);
    ASSERT_TRUE(back.ok());
    // Two 3x3 products of an orthonormal matrix: a few ulps of |r| each.
    expect_vec_near({back.value()[0], back.value()[1], back.value()[2]}, r, 8 * kEps * norm(r), "round trip");
    EXPECT_NEAR(norm(p), norm(r), 8 * kEps * norm(r));

    // An inertial point seen from the turning Earth: its fixed-frame
    // velocity is the rate of S^T r (central difference over 10 s, as above;
    // scaled by |r| in units of the Earth radius).
    const double h = 10.0 / kDay;
    const auto fp = icrf_to_earth_fixed(*earth_set(), r, mjd + h);
    const auto fm = icrf_to_earth_fixed(*earth_set(), r, mjd - h);
    const double dt = ((mjd + h) - (mjd - h)) * kDay;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR((fp.value()[i] - fm.value()[i]) / dt, fixed.value()[3 + i], 5e-8 * (norm(r) / 6378.0 + 1.0)) << i;
    }
  }
}

TEST(EarthFixedToIcrf, ErrorsAreTheKernelErrors) {
  const BPCSet empty;
  const auto a = earth_fixed_to_icrf(empty, {1.0, 0.0, 0.0}, 57000.0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, BpcError::Kind::MissingPair);
  const auto b = icrf_to_earth_fixed(*earth_set(), {1.0, 0.0, 0.0}, 60400.0);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, BpcError::Kind::NotCovered);
  EXPECT_EQ(b.error().mjd_tdb, 60400.0);
}

// --- pole-only rotations -------------------------------------------------------------

Mat3 pole_rotation(const Vec3& n) {
  const auto r = body_orientation(PoleOnlyModel{n}, 51544.5);
  if (!r.ok()) throw std::runtime_error(r.error());
  return r.value();
}

TEST(PoleOnlyOrientation, SpecialPoles) {
  EXPECT_EQ(pole_rotation({0, 0, 1}), (Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
  EXPECT_EQ(pole_rotation({0, 0, -1}), (Mat3{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}));
  EXPECT_EQ(pole_rotation({1, 0, 0}), (Mat3{{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}}));
}

TEST(PoleOnlyOrientation, GeneralPolesMapToZByTheShortestTurn) {
  const Vec3 raw[] = {{0.3, -0.4, 0.866}, {-0.7, 0.1, -0.2}, {0.0, 1.0, 0.0}, {1e-6, 0.0, 1.0}, {-2e-6, 1e-6, -1.0},
                      {0.5, 0.5, -0.70710678}};
  for (const Vec3& v : raw) {
    const double len = norm(v);
    const Vec3 n = {v[0] / len, v[1] / len, v[2] / len};
    const Mat3 m = pole_rotation(n);
    // Products of unit quantities: a few ulps.
    expect_orthonormal(m, 16 * kEps, "pole rotation");
    expect_vec_near(mv(m, n), {0.0, 0.0, 1.0}, 16 * kEps, "n -> z");
    // The turn is about z x n, which it leaves in place.
    const Vec3 axis = cross3({0.0, 0.0, 1.0}, n);
    const double al = norm(axis);
    const Vec3 k = {axis[0] / al, axis[1] / al, 0.0};
    expect_vec_near(mv(m, k), k, 16 * kEps, "axis fixed");
  }
}

TEST(PoleOnlyOrientation, PolesWithinRoundingOfTheAxisSnapToIt) {
  // A pole whose z component is within 1e-14 of +-1 (about 1.4e-7 rad off
  // the axis) is taken as the axis itself.
  const Vec3 near_plus = {1e-7, 0.0, std::sqrt(1.0 - 1e-14)};
  const Vec3 near_minus = {-1e-7, 0.0, -std::sqrt(1.0 - 1e-14)};
  const Mat3 id = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Mat3 flip = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  expect_mat_near(pole_rotation(near_plus), id, 0.0, "near +z");
  expect_mat_near(pole_rotation(near_minus), flip, 0.0, "near -z");
}

// --- kernel body rotations and coverage ----------------------------------------------

TEST(BpcBodyRotation, EarthAgainstEclipticIsTheTransposedEulerMatrix) {
  for (const auto& k : kEarthAngles) {
    const auto r = bpc_body_rotation(*earth_set(), 3000, 17, k.mjd);
    ASSERT_TRUE(r.ok());
    expect_mat_near(r.value(), tr(euler_matrix(k.angles)), kKernelTol, "fixed -> ecliptic");
  }
}

TEST(BpcBodyRotation, MoonAgainstJ2000GoesThroughTheIcrf) {
  const auto r = bpc_body_rotation(*moon_set(), 31006, 1, kMoonAngles.mjd);
  ASSERT_TRUE(r.ok());
  const Mat3 icrf_to_ecl = tr(ecl_to_icrf());
  // The third angle is ~3359 rad: a few of its ulps (4.5e-13) in the
  // engine's sum: 4e-12 rad.
  expect_mat_near(r.value(), mul(icrf_to_ecl, tr(euler_matrix(kMoonAngles.angles))), 4e-12, "Moon PA -> ecliptic");
  expect_orthonormal(r.value(), 8 * kEps, "Moon");
}

TEST(BpcBodyRotation, MissingPairAndNotCovered) {
  const auto a = bpc_body_rotation(*moon_set(), 31008, 1, 55000.0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, BpcError::Kind::MissingPair);
  EXPECT_EQ(a.error().pair, (BpcPair{31008, 1}));
  EXPECT_EQ(a.error().mjd_tdb, 55000.0);
  const auto b = bpc_body_rotation(*moon_set(), 31006, 1, 80000.0);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, BpcError::Kind::NotCovered);
  EXPECT_EQ(b.error().pair, (BpcPair{31006, 1}));
}

TEST(BpcCovers, InclusiveAtSegmentEnds) {
  const tarsel::testing::ScratchDir dir("covers");
  // 58000 and 58008 are exact in seconds past J2000.
  const BPCSet set = load_synthetic(dir, {constant_earth_segment(58000.0, 8.0, {0.0, 0.4, 0.0})});
  EXPECT_TRUE(bpc_covers(set, 3000, 17, 58000.0));
  EXPECT_TRUE(bpc_covers(set, 3000, 17, 58008.0));
  EXPECT_TRUE(bpc_covers(set, 3000, 17, 58004.0));
  EXPECT_FALSE(bpc_covers(set, 3000, 17, std::nextafter(58000.0, 0.0)));
  EXPECT_FALSE(bpc_covers(set, 3000, 17, std::nextafter(58008.0, 1e9)));
  EXPECT_FALSE(bpc_covers(set, 3000, 1, 58004.0));
  EXPECT_FALSE(bpc_covers(set, 31006, 17, 58004.0));

  EXPECT_TRUE(bpc_covers(*earth_set(), 3000, 17, 57000.0));
  EXPECT_FALSE(bpc_covers(*earth_set(), 3000, 17, 60400.0));
  EXPECT_TRUE(bpc_covers(*moon_set(), 31006, 1, 15020.0));  // the first segment's start, exact in seconds
  // The next double down rounds back to the same second count; 0.0864 s
  // earlier does not.
  EXPECT_FALSE(bpc_covers(*moon_set(), 31006, 1, 15020.0 - 1e-6));
}

// --- oriented bodies -------------------------------------------------------------------

Result<Rotation3, std::string> oriented(Frame f, const Origin& body, std::shared_ptr<const BPCSet> bpc, double t) {
  return body_orientation(OrientedModel{f, body, std::move(bpc)}, t);
}

void expect_error(const Result<Rotation3, std::string>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << message;
  EXPECT_EQ(r.error(), message);
}

TEST(BodyOrientation, ErrorMessages) {
  const Origin eros = Origin::asteroid(433).value();
  expect_error(oriented(Frame::ITRF93, eros, nullptr, 51544.5), "no body-orientation model available for Asteroid(433)");
  expect_error(oriented(Frame::ICRF, eros, earth_set(), 57000.0),
               "no body-orientation model available for Asteroid(433)");
  expect_error(oriented(Frame::ICRF, Origin::ssb(), nullptr, 51544.5),
               "no body-orientation model available for SolarSystemBarycenter");
  expect_error(oriented(Frame::ICRF, Origin::observatory("F51").value(), nullptr, 51544.5),
               "Observatory([70, 53, 49]) is not a celestial body");
  expect_error(oriented(Frame::ITRF93, Origin::sun(), nullptr, 51544.5), "ITRF93 is not a valid integration frame");
  expect_error(oriented(Frame::ITRF93, Origin::earth(), earth_set(), 57000.0),
               "ITRF93 is not a valid integration frame");
  expect_error(oriented(Frame::Galactic, Origin::sun(), nullptr, 51544.5),
               "Galactic frame not supported for body-fixed rotations");
  expect_error(oriented(Frame::Galactic, Origin::moon(), moon_set(), 51544.5),
               "Galactic frame not supported for body-fixed rotations");
}

TEST(BodyOrientation, EarthWithoutCoverageUsesTheIauModelSilently) {
  for (const auto& [bpc, t] : {std::pair{std::shared_ptr<const BPCSet>{}, 57000.0}, std::pair{earth_set(), 60400.0},
                               std::pair{earth_set(), 30000.0}}) {
    testing::internal::CaptureStderr();
    const auto icrf = oriented(Frame::ICRF, Origin::earth(), bpc, t);
    const auto ecl = oriented(Frame::EclipticJ2000, Origin::earth(), bpc, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << t;
    ASSERT_TRUE(icrf.ok() && ecl.ok()) << t;
    const Mat3 s = iau_earth_rotation(t).rotation;
    // ICRF -> fixed is S^T; the detour through the ecliptic costs an ulp or two.
    expect_mat_near(icrf.value(), tr(s), 8 * kEps, "ICRF -> fixed");
    expect_mat_near(ecl.value(), mul(tr(s), ecl_to_icrf()), 8 * kEps, "ecliptic -> fixed");
  }
}

TEST(BodyOrientation, EarthInsideTheKernelUsesTheKernel) {
  for (const auto& k : kEarthAngles) {
    const auto icrf = oriented(Frame::ICRF, Origin::earth(), earth_set(), k.mjd);
    const auto ecl = oriented(Frame::EclipticJ2000, Origin::earth(), earth_set(), k.mjd);
    ASSERT_TRUE(icrf.ok() && ecl.ok());
    const auto s = earth_orientation_from_bpc(*earth_set(), k.mjd);
    expect_mat_near(icrf.value(), tr(s->rotation), 8 * kEps, "ICRF -> fixed = S^T");
    expect_mat_near(ecl.value(), euler_matrix(k.angles), kKernelTol, "ecliptic -> fixed = M");
    // Far from the analytic model (no nutation, polar motion or UT1 - UTC):
    // the two differ by more than rounding, so the kernel was used.
    const Mat3 iau = tr(iau_earth_rotation(k.mjd).rotation);
    double worst = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(iau[i][j] - icrf.value()[i][j]));
    EXPECT_GT(worst, 1e-6);
  }
  // The last instant of the kernel still uses it.
  const auto s_end = earth_orientation_from_bpc(*earth_set(), 60307.0);
  ASSERT_TRUE(s_end.ok());
  expect_mat_near(oriented(Frame::ICRF, Origin::earth(), earth_set(), 60307.0).value(), tr(s_end->rotation), 8 * kEps,
                  "near the end");
}

// The IAU pole and prime meridian in the ICRF: rows of ICRF -> body.
struct IauExpect {
  double alpha, delta, w;  // degrees
};
void expect_iau_rotation(const Mat3& m, const IauExpect& e, double tol, const std::string& what) {
  const double a = e.alpha * kDeg, d = e.delta * kDeg, w = e.w * kDeg;
  const Vec3 pole = {std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
  const Vec3 node = {-std::sin(a), std::cos(a), 0.0};  // ascending node of the body equator on the ICRF equator
  const Vec3 q = cross3(pole, node);
  const Vec3 x = {std::cos(w) * node[0] + std::sin(w) * q[0], std::cos(w) * node[1] + std::sin(w) * q[1],
                  std::cos(w) * node[2] + std::sin(w) * q[2]};
  expect_vec_near({m[2][0], m[2][1], m[2][2]}, pole, tol, what + " pole");
  expect_vec_near({m[0][0], m[0][1], m[0][2]}, x, tol, what + " prime meridian");
  expect_orthonormal(m, 16 * kEps, what);
}

TEST(BodyOrientation, JupiterPoleAndPrimeMeridian) {
  const Origin jupiter(Origin::Tag::JupiterBarycenter);
  const auto icrf = oriented(Frame::ICRF, jupiter, nullptr, 51544.5);
  const auto ecl = oriented(Frame::EclipticJ2000, jupiter, nullptr, 51544.5);
  ASSERT_TRUE(icrf.ok() && ecl.ok());
  const IauExpect j2000{268.056595, 64.495303, 284.95};
  // Angles of a few hundred degrees converted and rotated: a few ulps.
  expect_iau_rotation(icrf.value(), j2000, 1e-14, "Jupiter J2000");
  // The ecliptic frame is the ICRF one after ecliptic -> ICRF.
  expect_mat_near(ecl.value(), mul(icrf.value(), ecl_to_icrf()), 8 * kEps, "Jupiter ecliptic");
  // The ICRF result is the IAU rotation itself.
  const auto table = iau_body_rotation(jupiter, 51544.5);
  ASSERT_TRUE(table.ok());
  expect_mat_near(icrf.value(), mul(tr(table.value()), tr(ecl_to_icrf())), 8 * kEps, "R = (A R^T)^T A");

  // Ten Julian years on: T = 0.1 for the pole, d = 3652.5 days for W
  // (W grows to ~3.2e6 degrees, whose ulp is ~8e-12 rad).
  const double t = 51544.5 + 3652.5;
  const double w = std::fmod(284.95 + 870.536 * 3652.5, 360.0);
  const auto later = oriented(Frame::ICRF, jupiter, nullptr, t);
  ASSERT_TRUE(later.ok());
  expect_iau_rotation(later.value(), {268.056595 - 0.006499 * 0.1, 64.495303 + 0.002413 * 0.1, w}, 1e-10,
                      "Jupiter 2010");
}

TEST(BodyOrientation, MoonFallsBackToTheIauTableWithoutItsKernelFrame) {
  // The DE421 kernel holds frame 31006; the Moon's body-fixed path asks for
  // 31008, so the IAU table answers.
  const double t = 55000.5;
  const double d = t - 51544.5, T = d / 36525.0;
  const auto with_kernel = oriented(Frame::ICRF, Origin::moon(), moon_set(), t);
  const auto without = oriented(Frame::ICRF, Origin::moon(), nullptr, t);
  ASSERT_TRUE(with_kernel.ok() && without.ok());
  EXPECT_EQ(with_kernel.value(), without.value());
  const double w = std::fmod(38.3213 + 13.17635815 * d - 1.4e-12 * d * d, 360.0);
  // W ~ 4.6e4 degrees: its ulp is ~1e-13 rad.
  expect_iau_rotation(without.value(), {269.9949 + 0.0031 * T, 66.5392 + 0.013 * T, w}, 1e-12, "Moon");
}

TEST(BodyOrientation, SunAndUranusFromTheTable) {
  const double t = 60000.0, d = t - 51544.5;
  const auto sun = oriented(Frame::ICRF, Origin::sun(), nullptr, t);
  ASSERT_TRUE(sun.ok());
  expect_iau_rotation(sun.value(), {286.13, 63.87, std::fmod(84.176 + 14.1844 * d, 360.0)}, 1e-12, "Sun");
  // A retrograde rotator with a southern pole.
  const auto uranus = oriented(Frame::ICRF, Origin(Origin::Tag::UranusBarycenter), nullptr, t);
  ASSERT_TRUE(uranus.ok());
  expect_iau_rotation(uranus.value(), {257.311, -15.175, std::fmod(203.81 - 501.1600928 * d, 360.0)}, 1e-11,
                      "Uranus");
}

TEST(IauBodyRotation, BodiesWithoutATable) {
  const auto a = iau_body_rotation(Origin::asteroid(4).value(), 51544.5);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "no body-orientation model available for Asteroid(4)");
  const auto b = iau_body_rotation(Origin::ssb(), 51544.5);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "no body-orientation model available for SolarSystemBarycenter");
}

}}  // namespace
}  // namespace trelline
