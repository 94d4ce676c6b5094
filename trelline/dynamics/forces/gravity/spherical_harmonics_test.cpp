// The harmonic acceleration against independent truths: the closed-form J2
// and C21/S21 accelerations, the on-axis zonal series, and the gradient of a
// separately coded fully normalised potential (long double Legendre
// recursion, differenced numerically) for random and real (EGM2008) fields up
// to degree 12; jet partials against finite differences of the double
// instance; the rotation cache; the point-mass and companion terms; the
// record caps; the contract failures; and the allocation-free stack path.
#include "trelline/dynamics/forces/gravity/spherical_harmonics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quennic/number_types.hpp"
#include "testsupport/alloc_counter.hpp"
#include "testsupport/test_data.hpp"
#include "trelline/dynamics/forces/gravity/harmonic_hessian.hpp"
#include "trelline/dynamics/forces/gravity/icgem.hpp"
#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using quennic::Jet1;
using quennic::Jet2;
using quennic::Jet3;
using Vec3 = std::array<double, 3>;
using LVec3 = std::array<long double, 3>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr long double kAuKm = 149597870.7L;
constexpr double kT = 60000.5;  // MJD TDB

// GM of a field in au^3/day^2 and its radius in au, in long double.
long double mu_au(const GravityField& f) { return f.gm() * 86400.0L * 86400.0L / (kAuKm * kAuKm * kAuKm); }
long double radius_au(const GravityField& f) { return f.reference_radius() / kAuKm; }

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
double dist(const Vec3& a, const Vec3& b) { return norm({a[0] - b[0], a[1] - b[1], a[2] - b[2]}); }

// --- an independent potential ------------------------------------------------------

// U - GM/r for the degrees 2..D and orders 0..min(n, order) of the field's
// fully normalised coefficients, at body-fixed p (au): geodesy-normalised
// Legendre functions without the Condon-Shortley phase, by the standard
// column recursion, all in long double.
long double harmonic_potential(const GravityField& f, std::size_t degree, std::size_t order, const LVec3& p) {
  const long double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  const long double u = p[2] / r;                                  // sin(latitude)
  const long double c = std::sqrt(p[0] * p[0] + p[1] * p[1]) / r;  // cos(latitude)
  const long double lambda = std::atan2(p[1], p[0]);
  std::vector<std::vector<long double>> pb(degree + 1, std::vector<long double>(degree + 1, 0.0L));
  pb[0][0] = 1.0L;
  for (std::size_t m = 0; m <= degree; ++m) {
    const long double lm = m;
    if (m == 1) pb[1][1] = std::sqrt(3.0L) * c;
    if (m >= 2) pb[m][m] = std::sqrt((2 * lm + 1) / (2 * lm)) * c * pb[m - 1][m - 1];
    if (m + 1 <= degree) pb[m + 1][m] = std::sqrt(2 * lm + 3) * u * pb[m][m];
    for (std::size_t n = m + 2; n <= degree; ++n) {
      const long double ln = n;
      const long double a = std::sqrt((2 * ln - 1) * (2 * ln + 1) / ((ln - lm) * (ln + lm)));
      const long double b = std::sqrt((2 * ln + 1) * (ln + lm - 1) * (ln - lm - 1) / ((ln - lm) * (ln + lm) * (2 * ln - 3)));
      pb[n][m] = a * u * pb[n - 1][m] - b * pb[n - 2][m];
    }
  }
  const long double q = radius_au(f) / r;
  long double sum = 0.0L;
  long double qn = q;
  for (std::size_t n = 2; n <= degree; ++n) {
    qn = std::pow(q, static_cast<long double>(n));
    long double inner = 0.0L;
    for (std::size_t m = 0; m <= std::min(n, order); ++m) {
      const std::size_t s = packed_slot(n, m);
      inner += pb[n][m] * (f.cnm()[s] * std::cos(m * lambda) + f.snm()[s] * std::sin(m * lambda));
    }
    sum += qn * inner;
  }
  return mu_au(f) / r * sum;
}

// The gradient of harmonic_potential by the five-point central difference,
// error h^4/30 U^(5).
LVec3 potential_gradient(const GravityField& f, std::size_t degree, std::size_t order, const LVec3& p, long double h) {
  LVec3 g{};
  for (int i = 0; i < 3; ++i) {
    const auto at = [&](long double step) {
      LVec3 q = p;
      q[i] += step;
      return harmonic_potential(f, degree, order, q);
    };
    g[i] = (-at(2 * h) + 8 * at(h) - 8 * at(-h) + at(-2 * h)) / (12 * h);
  }
  return g;
}

TEST(HarmonicPotential, LegendreFunctionsOfDegreeTwo) {
  // The reference potential itself, for a single Cbar_2m against the closed
  // forms Pbar_20 = sqrt(5)(3u^2-1)/2, Pbar_21 = sqrt(15) u c, Pbar_22 = sqrt(15)/2 c^2.
  for (std::size_t m = 0; m <= 2; ++m) {
    std::vector<double> cnm(6, 0.0), snm(6, 0.0);
    cnm[0] = 1.0;
    cnm[packed_slot(2, m)] = 1.0;
    const GravityField f = GravityField::create("one", 2, 2, cnm, snm, kAuKm, 1.0);  // R = 1 au
    const LVec3 p{0.3L, -0.4L, 1.2L};
    const long double r = std::sqrt(0.09L + 0.16L + 1.44L), u = 1.2L / r, c = 0.5L / r;
    const long double lam = std::atan2(-0.4L, 0.3L);
    const long double pb[3] = {std::sqrt(5.0L) * (3 * u * u - 1) / 2, std::sqrt(15.0L) * u * c,
                               std::sqrt(15.0L) / 2 * c * c};
    const long double want = mu_au(f) / r * std::pow(1 / r, 2.0L) * pb[m] * std::cos(m * lam);
    // Long double rounding, then one rounding to double.
    EXPECT_NEAR(static_cast<double>(harmonic_potential(f, 2, 2, p)), static_cast<double>(want),
                2 * kEps * std::fabs(static_cast<double>(want)));
  }
}

GravityField random_field(std::size_t degree, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1e-4, 1e-4);
  std::vector<double> cnm(packed_table_size(degree)), snm(packed_table_size(degree));
  for (std::size_t n = 0; n <= degree; ++n) {
    for (std::size_t m = 0; m <= n; ++m) {
      cnm[packed_slot(n, m)] = dist(rng);
      snm[packed_slot(n, m)] = m == 0 ? 0.0 : dist(rng);
    }
  }
  cnm[0] = 1.0;
  return GravityField::create("random", degree, degree, cnm, snm, 6378.137, 398600.4415);
}

const GravityField& egm2008() {
  static const GravityField f = [] {
    auto r = IcgemFile::read(tarsel::testing::source_root() + "/tests/data/gravity/EGM2008_20.gfc");
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return std::move(r).value();
  }();
  return f;
}

TEST(BodyFixedHarmonics, EqualsTheGradientOfAnIndependentPotential) {
  const GravityField random12 = random_field(12, 7);
  struct Case {
    const char* name;
    const GravityField* field;
    std::size_t degree, order;
  };
  const Case cases[] = {
      {"random, degree 12 (work tables on the heap)", &random12, 12, 12},
      {"random, degree 11", &random12, 11, 11},
      {"random, degree 10 (stack)", &random12, 10, 10},
      {"random, degree 10 order 4", &random12, 10, 4},
      {"random, degree 3 order 0", &random12, 3, 0},
      {"EGM2008, degree 10", &egm2008(), 10, 10},
      {"EGM2008, degree 4 order 2", &egm2008(), 4, 2},
  };
  // Directions of the body-fixed position, at 1.3 and 3 reference radii.
  const Vec3 dirs[] = {{0.48, -0.6, 0.64}, {-0.2, 0.1, -0.97}, {0.999, 0.0, 0.0447}, {0.01, 0.002, 0.99995},
                       {-0.7, -0.7, 0.1428}};
  for (const Case& c : cases) {
    const double rr = c.field->reference_radius() / 149597870.7;
    for (const double scale : {1.3, 3.0}) {
      for (const Vec3& d : dirs) {
        SCOPED_TRACE(testing::Message() << c.name << ", r/R = " << scale << ", dir " << d[0] << " " << d[1]);
        const double dn = norm(d);
        const Vec3 p{scale * rr * d[0] / dn, scale * rr * d[1] / dn, scale * rr * d[2] / dn};
        const LVec3 lp{p[0], p[1], p[2]};
        const LVec3 g = potential_gradient(*c.field, c.degree, c.order, lp, 1e-4L * scale * rr);
        const Vec3 a = body_fixed_harmonic_acceleration<double>(*c.field, c.degree, c.order, p);
        const Vec3 want{static_cast<double>(g[0]), static_cast<double>(g[1]), static_cast<double>(g[2])};
        // Five-point truncation (1e-4 r)^4/30 * (n+1)...(n+5)/r^5 U_n is below
        // 1e-12 |a| up to degree 12 at r = 1.3 R; the double recursion adds
        // ~1e-14 |a|.
        EXPECT_LE(dist(a, want), 1e-11 * norm(want)) << "got " << a[0] << " " << a[1] << " " << a[2];
      }
    }
  }
}

// -J2 acceleration of a body with pole n at rho (au): closed form.
Vec3 j2_closed_form(long double mu, long double j2, long double r_ref, const Vec3& rho, const Vec3& n) {
  const long double x = rho[0], y = rho[1], z = rho[2];
  const long double r2 = x * x + y * y + z * z, r = std::sqrt(r2);
  const long double nz = n[0] * x + n[1] * y + n[2] * z;
  const long double k = -1.5L * j2 * mu * r_ref * r_ref / (r2 * r2 * r);
  const long double f = 1 - 5 * nz * nz / r2;
  return {static_cast<double>(k * (x * f + 2 * nz * n[0])), static_cast<double>(k * (y * f + 2 * nz * n[1])),
          static_cast<double>(k * (z * f + 2 * nz * n[2]))};
}

// Point-mass term, long double.
Vec3 point_mass(long double gm, const Vec3& rho) {
  const long double x = rho[0], y = rho[1], z = rho[2];
  const long double r = std::sqrt(x * x + y * y + z * z);
  const long double k = -gm / (r * r * r);
  return {static_cast<double>(k * x), static_cast<double>(k * y), static_cast<double>(k * z)};
}

constexpr double kJ2 = 0.0010826358;

TEST(HarmonicAcceleration, J2OnlyEqualsTheClosedForm) {
  const auto j2 = std::make_shared<const GravityField>(
      GravityField::from_zonals("J2", {{2, kJ2}}, 6378.137, 398600.4415));
  const long double mu = mu_au(*j2), rr = radius_au(*j2);

  // Body-fixed, the pole on +z.
  for (const Vec3& p : {Vec3{5e-5, 2e-5, 3e-5}, Vec3{-1e-5, 4e-5, -6e-5}, Vec3{0.0, 0.0, 9e-5}, Vec3{7e-5, 0, 0}}) {
    const Vec3 want = j2_closed_form(mu, kJ2, rr, p, {0, 0, 1});
    // About twenty rounded operations in the recursion and the sum.
    EXPECT_LE(dist(body_fixed_harmonic_acceleration<double>(*j2, 2, 0, p), want), 1e-14 * norm(want));
  }

  // The whole term for tilted poles and an Oriented body, point mass included:
  // the closed form is frame-free, so the rotation and its transpose must
  // meet.
  const double body_gm = 8.9e-10;  // au^3/day^2
  BodyPositionTable bodies{};
  bodies[3] = {0.3, -0.9, 0.05};
  const Vec3 origin{0.01, 0.02, -0.03};
  const Vec3 rho{4.1e-5, -2.2e-5, 3.3e-5};
  const Vec3 r{rho[0] + (bodies[3][0] - origin[0]), rho[1] + (bodies[3][1] - origin[1]),
               rho[2] + (bodies[3][2] - origin[2])};
  std::vector<std::pair<std::string, BodyHarmonics>> records;
  for (const Vec3& pole : {Vec3{0, 0, 1}, Vec3{0, 0, -1}, Vec3{1, 0, 0}, Vec3{0.36, -0.48, 0.8}}) {
    records.emplace_back("pole", pole_only_harmonics(j2, 2, 0, PoleOnlyModel{pole}));
  }
  records.emplace_back("oriented Earth (IAU)", oriented_harmonics(j2, 2, 0, OrientedModel{Frame::ICRF, Origin::earth(), nullptr}));
  records.emplace_back("oriented Jupiter, ecliptic",
                       oriented_harmonics(j2, 2, 0, OrientedModel{Frame::EclipticJ2000, Origin(Origin::Tag::JupiterBarycenter), nullptr}));
  for (const auto& [name, h] : records) {
    SCOPED_TRACE(name);
    RotationCache cache;
    const HarmonicBodyView view{3, body_gm, &h, nullptr, 0};
    const Vec3 a = harmonic_acceleration<double>(view, bodies, r, origin, cache, kT);
    // Body pole in the integration frame: the third row of the rotation.
    const OrientationModel model = std::holds_alternative<PoleOnlyHarmonics>(h)
                                       ? OrientationModel{std::get<PoleOnlyHarmonics>(h).orientation}
                                       : OrientationModel{std::get<OrientedHarmonics>(h).orientation};
    const Rotation3 b = body_orientation(model, kT).value();
    // rho as the code forms it, r - (b - o), which differs from `rho` by the
    // rounding of the sums above.
    const Vec3 rho_used{r[0] - (bodies[3][0] - origin[0]), r[1] - (bodies[3][1] - origin[1]),
                        r[2] - (bodies[3][2] - origin[2])};
    const Vec3 pm = point_mass(body_gm, rho_used);
    // The harmonic terms scale with the field's GM, not the record's.
    const Vec3 jj = j2_closed_form(mu, kJ2, rr, rho_used, b[2]);
    const Vec3 want{pm[0] + jj[0], pm[1] + jj[1], pm[2] + jj[2]};
    // A few ulps of the point-mass term, plus 1e-13 of the J2 term (recursion
    // and two rotations by matrices orthonormal to ~1e-16).
    EXPECT_LE(dist(a, want), 8 * kEps * norm(pm) + 1e-13 * norm(jj));
    // The J2 term is really there: 1e-3 of the point mass at ~1 R.
    EXPECT_GT(norm(jj), 1e-4 * norm(pm));
  }
}

TEST(HarmonicAcceleration, ZonalFieldOnThePoleAxis) {
  const GravityFieldPtr earth = builtin_earth_zonal_field();
  const long double mu = mu_au(*earth), rr = radius_au(*earth);
  const double jn[5] = {0, 0, 0.0010826358, -2.532e-06, -1.6199e-06};
  for (const double s : {6e-5, -8e-5}) {
    const Vec3 a = body_fixed_harmonic_acceleration<double>(*earth, 4, 0, Vec3{0.0, 0.0, s});
    EXPECT_EQ(a[0], 0.0);
    EXPECT_EQ(a[1], 0.0);
    // On the axis U = mu/|s| (1 - sum J_n (R/|s|)^n P_n(sign s)), whose
    // harmonic part is -sign(s) mu sum J_n R^n / s^(n+1); its s-derivative
    // is sign(s) mu sum (n+1) J_n R^n / s^(n+2).
    long double want = 0.0L;
    for (int n = 2; n <= 4; ++n) want += (n + 1) * jn[n] * mu * std::pow(rr, n) / std::pow(static_cast<long double>(s), n + 2);
    if (s < 0) want = -want;
    EXPECT_NEAR(a[2], static_cast<double>(want), 1e-14 * std::fabs(static_cast<double>(want)));  // a few roundings
  }

  // Through the whole call with a tilted pole: the harmonic part lies along
  // the pole.
  const Vec3 pole{0.48, -0.6, 0.64};
  const BodyHarmonics h = pole_only_harmonics(earth, 4, 0, PoleOnlyModel{pole});
  BodyPositionTable bodies{};
  bodies[2] = {1.0, 0.5, -0.25};
  const Vec3 origin{0.0, 0.0, 0.0};
  const Vec3 r{bodies[2][0] + 7e-5 * pole[0], bodies[2][1] + 7e-5 * pole[1], bodies[2][2] + 7e-5 * pole[2]};
  RotationCache cache;
  const Vec3 with = harmonic_acceleration<double>(HarmonicBodyView{2, 1e-9, &h, nullptr, 0}, bodies, r, origin, cache, kT);
  const Vec3 without = harmonic_acceleration<double>(HarmonicBodyView{2, 1e-9, nullptr, nullptr, 0}, bodies, r, origin, cache, kT);
  const Vec3 d{with[0] - without[0], with[1] - without[1], with[2] - without[2]};
  const Vec3 cross{d[1] * pole[2] - d[2] * pole[1], d[2] * pole[0] - d[0] * pole[2], d[0] * pole[1] - d[1] * pole[0]};
  // The offset of r from the axis is a rounding of 1e-16 au (|r| ~ 1 au)
  // against 7e-5 au, and the difference of two accelerations loses ~1e-13.
  EXPECT_LE(norm(cross), 1e-9 * norm(d));
}

TEST(HarmonicAcceleration, SingleC21AndS21EqualTheirPotentialGradients) {
  // U = GM/R C21 V21 = 3 GM R^2 C21 x z / r^5 and likewise 3 GM R^2 S21 y z / r^5.
  const double cbar = 3.7e-4;
  for (const bool sine : {false, true}) {
    std::vector<double> cnm(6, 0.0), snm(6, 0.0);
    cnm[0] = 1.0;
    (sine ? snm : cnm)[packed_slot(2, 1)] = cbar;
    const GravityField f = GravityField::create(sine ? "S21" : "C21", 2, 1, cnm, snm, 6378.137, 398600.4415);
    const long double k = 3 * mu_au(f) * radius_au(f) * radius_au(f) * std::sqrt(5.0L / 3.0L) * cbar;  // N21 = sqrt(5/3)
    for (const Vec3& p : {Vec3{5e-5, 2e-5, 3e-5}, Vec3{-1e-5, 4e-5, -6e-5}, Vec3{2e-5, -7e-5, 1e-6}}) {
      const long double x = p[0], y = p[1], z = p[2];
      const long double r2 = x * x + y * y + z * z, r5 = r2 * r2 * std::sqrt(r2), r7 = r5 * r2;
      Vec3 want;
      if (!sine) {
        want = {static_cast<double>(k * (z / r5 - 5 * x * x * z / r7)), static_cast<double>(k * (-5 * x * y * z / r7)),
                static_cast<double>(k * (x / r5 - 5 * x * z * z / r7))};
      } else {
        want = {static_cast<double>(k * (-5 * x * y * z / r7)), static_cast<double>(k * (z / r5 - 5 * y * y * z / r7)),
                static_cast<double>(k * (y / r5 - 5 * y * z * z / r7))};
      }
      const Vec3 a = body_fixed_harmonic_acceleration<double>(f, 2, 1, p);
      // The recursion rounds some twenty times; the order-one factor f = n(n+1)
      // must be exact for this to hold at all.
      EXPECT_LE(dist(a, want), 1e-14 * norm(want)) << (sine ? "S21" : "C21");
    }
  }
}

TEST(HarmonicAcceleration, PointMassOnlyAndCompanions) {
  BodyPositionTable bodies{};
  bodies[5] = {1.0, 2.0, 3.0};
  bodies[7] = {4.0, 6.0, 1.0};
  const Vec3 origin{0.5, 0.5, 0.5};
  const Vec3 r{3.5, 5.5, 2.5};  // rho = (3, 4, 0), |rho| = 5; to companion 7: (0, 0, 2)
  RotationCache cache;
  const BodyHarmonics pm = PointMassOnly{};
  for (const BodyHarmonics* h : {&pm, static_cast<const BodyHarmonics*>(nullptr)}) {
    const Vec3 a = harmonic_acceleration<double>(HarmonicBodyView{5, 125.0, h, nullptr, 0}, bodies, r, origin, cache, kT);
    EXPECT_EQ(a, (Vec3{-3.0, -4.0, 0.0}));  // exact: -125 (3, 4, 0) / 125
  }
  const CompanionView moon{7, 8.0};
  const Vec3 a = harmonic_acceleration<double>(HarmonicBodyView{5, 125.0, &pm, &moon, 1}, bodies, r, origin, cache, kT);
  EXPECT_EQ(a, (Vec3{-3.0, -4.0, -2.0}));  // plus -8 (0, 0, 2) / 8

  // A general case: the point-mass formula to a few ulps.
  bodies[1] = {0.123, -0.456, 0.0789};
  const Vec3 r2{0.3, 0.2, -0.1};
  const Vec3 o2{-0.01, 0.002, 0.03};
  const Vec3 got = harmonic_acceleration<double>(HarmonicBodyView{1, 2.96e-4, &pm, nullptr, 0}, bodies, r2, o2, cache, kT);
  const Vec3 want = point_mass(2.96e-4, {r2[0] - (bodies[1][0] - o2[0]), r2[1] - (bodies[1][1] - o2[1]),
                                         r2[2] - (bodies[1][2] - o2[2])});
  EXPECT_LE(dist(got, want), 4 * kEps * norm(want));
  for (const auto& slot : cache.slots) EXPECT_EQ(slot.body_index, -1);  // nothing to rotate, nothing cached
}

// --- rotation cache ------------------------------------------------------------------

struct CacheFixture {
  GravityFieldPtr field = std::make_shared<const GravityField>(random_field(4, 3));
  BodyPositionTable bodies{};
  Vec3 origin{0.0, 0.0, 0.0};
  Vec3 r{};
  CacheFixture() {
    bodies[3] = {5.2, 0.1, -0.1};
    bodies[5] = {5.2, 0.1, -0.1};
    r = {5.2 + 4e-5, 0.1 - 3e-5, -0.1 + 2e-5};
  }
  Vec3 eval(const BodyHarmonics& h, int index, RotationCache& cache, double t) const {
    return harmonic_acceleration<double>(HarmonicBodyView{index, 1e-9, &h, nullptr, 0}, bodies, r, origin, cache, t);
  }
};

TEST(RotationCache, HitsMissesAndCollisions) {
  const CacheFixture fx;
  const BodyHarmonics jupiter =
      oriented_harmonics(fx.field, 4, 4, OrientedModel{Frame::ICRF, Origin(Origin::Tag::JupiterBarycenter), nullptr});
  const BodyHarmonics saturn =
      oriented_harmonics(fx.field, 4, 4, OrientedModel{Frame::ICRF, Origin(Origin::Tag::SaturnBarycenter), nullptr});
  const BodyHarmonics unrotated = pole_only_harmonics(fx.field, 4, 4, PoleOnlyModel{{0, 0, 1}});
  const std::size_t k = RotationCache::slot_of(kT);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(kT);

  // A miss stores (epoch bits, rotation, body) in the epoch's slot only.
  RotationCache cache;
  const Vec3 first = fx.eval(jupiter, 3, cache, kT);
  const Rotation3 b_jupiter = body_orientation(OrientedModel{Frame::ICRF, Origin(Origin::Tag::JupiterBarycenter), nullptr}, kT).value();
  for (std::size_t i = 0; i < RotationCache::kSlots; ++i) {
    if (i == k) continue;
    EXPECT_EQ(cache.slots[i].body_index, -1);
  }
  EXPECT_EQ(cache.slots[k].body_index, 3);
  EXPECT_EQ(cache.slots[k].epoch_key, bits);
  EXPECT_EQ(cache.slots[k].rotation, b_jupiter);

  // A hit takes the stored rotation: plant the identity and the result is
  // that of an unrotated body.
  cache.slots[k].rotation = Rotation3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  RotationCache scratch;
  EXPECT_EQ(fx.eval(jupiter, 3, cache, kT), fx.eval(unrotated, 3, scratch, kT));
  EXPECT_NE(fx.eval(jupiter, 3, scratch, kT), fx.eval(unrotated, 3, scratch, kT));
  cache.slots[k].rotation = b_jupiter;
  EXPECT_EQ(fx.eval(jupiter, 3, cache, kT), first);

  // The same epoch for another body overwrites the slot, and the first body
  // then misses and takes it back.
  const Vec3 sat = fx.eval(saturn, 5, cache, kT);
  EXPECT_EQ(cache.slots[k].body_index, 5);
  EXPECT_NE(cache.slots[k].rotation, b_jupiter);
  EXPECT_NE(sat, first);
  EXPECT_EQ(fx.eval(jupiter, 3, cache, kT), first);
  EXPECT_EQ(cache.slots[k].body_index, 3);

  // Another epoch whose bits hash to the same slot overwrites it too.
  double t2 = kT;
  do t2 = std::nextafter(t2, 1e9);
  while (RotationCache::slot_of(t2) != k);
  (void)fx.eval(jupiter, 3, cache, t2);
  EXPECT_EQ(cache.slots[k].epoch_key, std::bit_cast<std::uint64_t>(t2));
  EXPECT_EQ(fx.eval(jupiter, 3, cache, kT), first);

  // The same body at a slightly different epoch is a different key.
  cache.slots[k].rotation = Rotation3{};
  EXPECT_NE(fx.eval(jupiter, 3, cache, t2), first);
}

TEST(RotationCache, SlotsSpreadOverConsecutiveEpochs) {
  std::array<int, RotationCache::kSlots> hits{};
  for (int i = 0; i < 1600; ++i) ++hits[RotationCache::slot_of(60000.0 + i * 0.125)];
  // A step-size grid of epochs must not pile onto a few slots.
  for (int h : hits) EXPECT_GT(h, 40);
}

// --- jets against finite differences --------------------------------------------

struct JetFixture {
  GravityFieldPtr field = std::make_shared<const GravityField>(random_field(10, 11));
  BodyHarmonics record = oriented_harmonics(field, 10, 10, OrientedModel{Frame::ICRF, Origin::earth(), nullptr});
  BodyPositionTable bodies{};
  Vec3 origin{0.1, -0.2, 0.05};
  CompanionView moon{4, 1.09e-11};
  Vec3 r0{};
  JetFixture() {
    bodies[3] = {-0.17, 0.97, 0.0001};
    bodies[4] = {-0.1725, 0.9702, 0.0003};
    r0 = {bodies[3][0] - origin[0] + 5e-5, bodies[3][1] - origin[1] - 3e-5, bodies[3][2] - origin[2] + 4e-5};
  }
  HarmonicBodyView view() const { return HarmonicBodyView{3, 8.887692e-10, &record, &moon, 1}; }
  template <class T>
  std::array<T, 3> eval(const std::array<T, 3>& r) const {
    RotationCache cache;
    return harmonic_acceleration<T>(view(), bodies, r, origin, cache, kT);
  }
};

// d a_i / d r_j by the five-point difference of f (Vec3 -> Vec3), all j.
template <class F>
std::array<Vec3, 3> jacobian_fd(F f, const Vec3& r, double h) {
  std::array<Vec3, 3> jac{};  // jac[j][i] = d f_i / d r_j
  for (int j = 0; j < 3; ++j) {
    const auto at = [&](double s) {
      Vec3 q = r;
      q[j] += s;
      return f(q);
    };
    const Vec3 p2 = at(2 * h), p1 = at(h), m1 = at(-h), m2 = at(-2 * h);
    for (int i = 0; i < 3; ++i) jac[j][i] = (-p2[i] + 8 * p1[i] - 8 * m1[i] + m2[i]) / (12 * h);
  }
  return jac;
}

double max_abs(const std::array<Vec3, 3>& m) {
  double v = 0.0;
  for (const auto& row : m) for (double x : row) v = std::max(v, std::fabs(x));
  return v;
}

template <class J>
std::array<J, 3> jet_position(const Vec3& r) {
  std::array<J, 3> out;
  for (int i = 0; i < 3; ++i) out[i] = i < J::n ? J::variable(r[i], i) : J(r[i]);
  return out;
}

template <int N>
void check_first_order(const JetFixture& fx) {
  SCOPED_TRACE(testing::Message() << "Jet1<" << N << ">");
  using J = Jet1<N>;
  const Vec3 plain = fx.eval<double>(fx.r0);
  const auto a = fx.eval<J>(jet_position<J>(fx.r0));
  const double h = 1e-3 * 7e-5;  // 1e-3 of the distance to the body
  const auto fd = jacobian_fd([&](const Vec3& q) { return fx.eval<double>(q); }, fx.r0, h);
  const double scale = max_abs(fd);
  for (int i = 0; i < 3; ++i) {
    // The value follows the same operations as the double instance.
    EXPECT_NEAR(a[i].value(), plain[i], 4 * kEps * norm(plain));
    for (int j = 0; j < 3; ++j) {
      // Five-point truncation ~ (1e-3)^4 of the term, rounding ~ eps |a| / h
      // ~ 1e-12 of the Jacobian.
      EXPECT_NEAR(quennic::gradient(a[i], j), fd[j][i], 1e-9 * scale) << "d a" << i << " / d r" << j;
    }
    for (int j = 3; j < N; ++j) EXPECT_EQ(quennic::gradient(a[i], j), 0.0);
  }
}

TEST(HarmonicAccelerationJets, FirstOrderPartialsMatchFiniteDifferences) {
  const JetFixture fx;
  check_first_order<6>(fx);
#if QUENNIC_ALL_JET_TYPES
  check_first_order<7>(fx);
  check_first_order<9>(fx);
  check_first_order<10>(fx);
  check_first_order<11>(fx);
  check_first_order<12>(fx);
  check_first_order<13>(fx);
  check_first_order<14>(fx);
  check_first_order<15>(fx);
  check_first_order<16>(fx);
  check_first_order<17>(fx);
#endif
}

TEST(HarmonicAccelerationJets, JacobianFormKeepsTheJetValueAndPartials) {
  // The propagation's first-order jets take the body's field as a value and
  // d a / d r: the value must be the jet instance's bit for bit (the
  // propagated states must not move), the Jacobian its partials.
  const JetFixture fx;
  RotationCache cache;
  const HarmonicJacobian hj = harmonic_acceleration_jacobian(fx.view(), fx.bodies, fx.r0, fx.origin, cache, kT);
  const auto a = fx.eval<Jet1<6>>(jet_position<Jet1<6>>(fx.r0));
  const double h = 1e-3 * 7e-5;  // 1e-3 of the distance to the body
  const auto fd = jacobian_fd([&](const Vec3& q) { return fx.eval<double>(q); }, fx.r0, h);
  const double scale = max_abs(fd);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hj.a[i], a[i].value());
    for (int j = 0; j < 3; ++j) {
      // Both are the exact partials up to the rounding of some hundred
      // operations on terms of the Jacobian's size.
      EXPECT_NEAR(hj.jac[i][j], quennic::gradient(a[i], j), 1e-13 * scale) << "d a" << i << " / d r" << j;
      // As in the jet check above: truncation and rounding of the difference.
      EXPECT_NEAR(hj.jac[i][j], fd[j][i], 1e-9 * scale) << "d a" << i << " / d r" << j;
    }
  }
  // A second call at the same epoch reads the cached rotation and gives the
  // same answer.
  const HarmonicJacobian again = harmonic_acceleration_jacobian(fx.view(), fx.bodies, fx.r0, fx.origin, cache, kT);
  EXPECT_EQ(again.a, hj.a);
  EXPECT_EQ(again.jac, hj.jac);
}

TEST(HarmonicAccelerationJets, JacobianFormMatchesTheJetOnTheFieldAlone) {
  // With no point mass and no companion only the field's terms are left, so
  // the Jacobian's differentiated tables are checked at their own scale, not
  // under a thousand times larger point-mass term; rotated records check
  // that the field's Jacobian is carried back into the integration frame.
  const GravityFieldPtr f10 = std::make_shared<const GravityField>(random_field(10, 11));
  const GravityFieldPtr f11 = std::make_shared<const GravityField>(random_field(11, 2));
  const GravityFieldPtr f4 = std::make_shared<const GravityField>(random_field(4, 3));
  struct Case {
    const char* name;
    BodyHarmonics record;
  };
  const Case cases[] = {
      {"degree 10 tesseral, tilted pole", pole_only_harmonics(f10, 10, 10, PoleOnlyModel{{0.6, 0.0, 0.8}})},
      {"degree 10, order 3", pole_only_harmonics(f10, 10, 3, PoleOnlyModel{{0.0, -0.28, 0.96}})},
      {"zonal degree 4", pole_only_harmonics(f4, 4, 0, PoleOnlyModel{{0.0, 0.0, 1.0}})},
      {"zonal degree 4, tilted pole", pole_only_harmonics(f4, 4, 0, PoleOnlyModel{{0.0, -0.6, 0.8}})},
      {"degree 2 only", pole_only_harmonics(f4, 2, 2, PoleOnlyModel{{0.36, 0.48, 0.8}})},
      {"J2 alone", pole_only_harmonics(f4, 2, 0, PoleOnlyModel{{0.36, 0.48, 0.8}})},
      {"degree 4 tesseral, tilted pole", pole_only_harmonics(f4, 4, 4, PoleOnlyModel{{0.0, 0.6, 0.8}})},
      {"Jupiter's rotation", oriented_harmonics(f4, 4, 4, OrientedModel{Frame::ICRF,
                                                                        Origin(Origin::Tag::JupiterBarycenter),
                                                                        nullptr})},
      {"degree 11: heap tables", pole_only_harmonics(f11, 11, 11, PoleOnlyModel{{0.6, 0.0, 0.8}})},
  };
  BodyPositionTable bodies{};
  bodies[3] = {-0.17, 0.97, 0.0001};
  const Vec3 origin{0.1, -0.2, 0.05};
  const Vec3 r0{bodies[3][0] - origin[0] + 5e-5, bodies[3][1] - origin[1] - 3e-5, bodies[3][2] - origin[2] + 4e-5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HarmonicBodyView view{3, 0.0, &c.record, nullptr, 0};
    RotationCache cache;
    const HarmonicJacobian hj = harmonic_acceleration_jacobian(view, bodies, r0, origin, cache, kT);
    const Vec3 plain = harmonic_acceleration<double>(view, bodies, r0, origin, cache, kT);
    const auto jet = harmonic_acceleration<Jet1<6>>(view, bodies, jet_position<Jet1<6>>(r0), origin, cache, kT);
    const auto fd = jacobian_fd(
        [&](const Vec3& q) { return harmonic_acceleration<double>(view, bodies, q, origin, cache, kT); }, r0,
        1e-3 * 7e-5);
    const double scale = max_abs(fd);
    ASSERT_GT(scale, 0.0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(hj.a[i], plain[i]) << i;  // the propagated states must not move
      for (int j = 0; j < 3; ++j) {
        // Two exact forms of the same partials, each rounded over some
        // hundred operations on terms of the Jacobian's size.
        EXPECT_NEAR(hj.jac[i][j], quennic::gradient(jet[i], j), 1e-13 * scale) << "d a" << i << " / d r" << j;
        // Five-point truncation (1e-3)^4 and rounding eps |a| / h.
        EXPECT_NEAR(hj.jac[i][j], fd[j][i], 1e-8 * scale) << "d a" << i << " / d r" << j;
      }
    }
  }
}

TEST(HarmonicAccelerationJets, HessianFormMatchesTheSecondOrderJet) {
  // The second-order jets take the body as value, Jacobian and second
  // derivatives in r; checked against the jet instance, on the field alone
  // (no point mass to hide it) and with the point masses, rotated records
  // included.
  const GravityFieldPtr f10 = std::make_shared<const GravityField>(random_field(10, 11));
  const GravityFieldPtr f4 = std::make_shared<const GravityField>(random_field(4, 3));
  const BodyHarmonics tesseral = pole_only_harmonics(f10, 10, 10, PoleOnlyModel{{0.6, 0.0, 0.8}});
  const BodyHarmonics zonal = pole_only_harmonics(f4, 4, 0, PoleOnlyModel{{0.0, -0.6, 0.8}});
  const BodyHarmonics jupiter =
      oriented_harmonics(f4, 4, 4, OrientedModel{Frame::ICRF, Origin(Origin::Tag::JupiterBarycenter), nullptr});
  // J2 alone takes its closed form for the value and Jacobian and the
  // general tables for the second derivatives: the two must fit together.
  const BodyHarmonics j2 = pole_only_harmonics(f4, 2, 0, PoleOnlyModel{{0.36, 0.48, 0.8}});
  const CompanionView moon{4, 1.09e-11};
  struct Case {
    const char* name;
    HarmonicBodyView view;
  };
  const Case cases[] = {
      {"degree 10 tesseral alone", {3, 0.0, &tesseral, nullptr, 0}},
      {"zonal degree 4 alone", {3, 0.0, &zonal, nullptr, 0}},
      {"Jupiter's rotation alone", {3, 0.0, &jupiter, nullptr, 0}},
      {"J2 alone, tilted pole", {3, 0.0, &j2, nullptr, 0}},
      {"with point mass and companion", {3, 8.887692e-10, &tesseral, &moon, 1}},
      {"J2 with point mass and companion", {3, 8.887692e-10, &j2, &moon, 1}},
  };
  BodyPositionTable bodies{};
  bodies[3] = {-0.17, 0.97, 0.0001};
  bodies[4] = {-0.1725, 0.9702, 0.0003};
  const Vec3 origin{0.1, -0.2, 0.05};
  const Vec3 r0{bodies[3][0] - origin[0] + 5e-5, bodies[3][1] - origin[1] - 3e-5, bodies[3][2] - origin[2] + 4e-5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotationCache cache;
    const HarmonicHessian hh = harmonic_acceleration_hessian(c.view, bodies, r0, origin, cache, kT);
    const HarmonicJacobian hj = harmonic_acceleration_jacobian(c.view, bodies, r0, origin, cache, kT);
    const auto jet = harmonic_acceleration<Jet2<6>>(c.view, bodies, jet_position<Jet2<6>>(r0), origin, cache, kT);
    double jscale = 0.0, hscale = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        jscale = std::max(jscale, std::fabs(quennic::gradient(jet[i], j)));
        for (int k = 0; k < 3; ++k) hscale = std::max(hscale, std::fabs(quennic::hessian(jet[i], j, k)));
      }
    }
    ASSERT_GT(hscale, 0.0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(hh.a[i], jet[i].value()) << i;  // the propagated states must not move
      for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(hh.jac[i][j], hj.jac[i][j]);
        // Two exact forms, each rounded over some hundred operations on
        // terms of the derivatives' size.
        EXPECT_NEAR(hh.jac[i][j], quennic::gradient(jet[i], j), 1e-13 * jscale) << i << j;
        for (int k = 0; k < 3; ++k) {
          EXPECT_NEAR(hh.hess[i][j][k], quennic::hessian(jet[i], j, k), 1e-13 * hscale) << i << j << k;
        }
      }
    }
  }
}

TEST(HarmonicAccelerationJets, DerivativeFormsOfDegreeTenAllocateNothing) {
  const GravityFieldPtr f = std::make_shared<const GravityField>(random_field(10, 11));
  const BodyHarmonics d10 = pole_only_harmonics(f, 10, 10, PoleOnlyModel{{0.6, 0.0, 0.8}});
  BodyPositionTable bodies{};
  bodies[1] = {0.5, 0.5, 0.0};
  RotationCache cache;
  tarsel::testing::AllocationCounter counter;
  const HarmonicJacobian hj =
      harmonic_acceleration_jacobian({1, 1e-9, &d10, nullptr, 0}, bodies, {0.5 + 4e-5, 0.5 + 1e-5, -3e-5}, {0, 0, 0},
                                     cache, kT);
  const HarmonicHessian hh =
      harmonic_acceleration_hessian({1, 1e-9, &d10, nullptr, 0}, bodies, {0.5 + 4e-5, 0.5 + 1e-5, -3e-5}, {0, 0, 0},
                                    cache, kT);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(std::isfinite(hj.jac[2][2]));
  EXPECT_TRUE(std::isfinite(hh.hess[2][2][2]));
}

TEST(HarmonicAccelerationJets, HarmonicPartAloneMatchesFiniteDifferences) {
  // Without the point mass the harmonic partials are not hidden under a
  // thousand times larger term.
  const GravityField f = random_field(11, 5);  // degree 11: the heap path
  const Vec3 p{4.1e-5, -2.7e-5, 3.9e-5};
  const auto a = body_fixed_harmonic_acceleration<Jet1<6>>(f, 11, 11, jet_position<Jet1<6>>(p));
  const auto fd = jacobian_fd([&](const Vec3& q) { return body_fixed_harmonic_acceleration<double>(f, 11, 11, q); }, p,
                              1e-3 * norm(p));
  const double scale = max_abs(fd);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // As above; degree 12 factors raise the truncation to ~1e-10.
      EXPECT_NEAR(quennic::gradient(a[i], j), fd[j][i], 1e-8 * scale) << "d a" << i << " / d r" << j;
    }
  }
}

template <int N>
void check_second_order(const JetFixture& fx) {
  SCOPED_TRACE(testing::Message() << "Jet2<" << N << ">");
  using J = Jet2<N>;
  const int nv = std::min(N, 3);
  const auto a = fx.eval<J>(jet_position<J>(fx.r0));
  const auto first = fx.eval<Jet1<6>>(jet_position<Jet1<6>>(fx.r0));
  // d2 a_i / d r_j d r_k by differencing the first-order jet's gradient.
  const double h = 1e-3 * 7e-5;
  for (int k = 0; k < nv; ++k) {
    std::array<std::array<Jet1<6>, 3>, 4> at;
    const double steps[4] = {2 * h, h, -h, -2 * h};
    for (int s = 0; s < 4; ++s) {
      Vec3 q = fx.r0;
      q[k] += steps[s];
      at[s] = fx.eval<Jet1<6>>(jet_position<Jet1<6>>(q));
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i].value(), first[i].value(), 4 * kEps * std::fabs(first[i].value()) + 1e-300);
      for (int j = 0; j < nv; ++j) {
        const double fd = (-quennic::gradient(at[0][i], j) + 8 * quennic::gradient(at[1][i], j) -
                           8 * quennic::gradient(at[2][i], j) + quennic::gradient(at[3][i], j)) /
                          (12 * h);
        const double scale = std::fabs(quennic::gradient(first[i], 0)) / 7e-5;  // |d2a| ~ |da| / distance
        EXPECT_NEAR(quennic::gradient(a[i], j), quennic::gradient(first[i], j), 1e-14 * scale * 7e-5);
        // Same budget as the first order, one derivative up.
        EXPECT_NEAR(quennic::hessian(a[i], j, k), fd, 1e-8 * scale) << "i=" << i << " j=" << j << " k=" << k;
      }
    }
  }
}

TEST(HarmonicAccelerationJets, SecondOrderPartialsMatchFiniteDifferences) {
  const JetFixture fx;
#if QUENNIC_ALL_JET_TYPES
  check_second_order<1>(fx);
#endif
  check_second_order<6>(fx);
#if QUENNIC_ALL_JET_TYPES
  check_second_order<9>(fx);
#endif
}

template <int N>
void check_third_order(const JetFixture& fx) {
  SCOPED_TRACE(testing::Message() << "Jet3<" << N << ">");
  using J = Jet3<N>;
  const auto a = fx.eval<J>(jet_position<J>(fx.r0));
  const double h = 1e-3 * 7e-5;
  for (int l = 0; l < 3; ++l) {
    std::array<std::array<Jet2<6>, 3>, 4> at;
    const double steps[4] = {2 * h, h, -h, -2 * h};
    for (int s = 0; s < 4; ++s) {
      Vec3 q = fx.r0;
      q[l] += steps[s];
      at[s] = fx.eval<Jet2<6>>(jet_position<Jet2<6>>(q));
    }
    const auto mid = fx.eval<Jet2<6>>(jet_position<Jet2<6>>(fx.r0));
    for (int i = 0; i < 3; ++i) {
      const double scale = std::fabs(quennic::hessian(mid[i], 0, 0)) / 7e-5 + std::fabs(quennic::hessian(mid[i], 2, 2)) / 7e-5;
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k <= j; ++k) {
          EXPECT_NEAR(quennic::hessian(a[i], j, k), quennic::hessian(mid[i], j, k), 1e-12 * scale * 7e-5);
          const double fd = (-quennic::hessian(at[0][i], j, k) + 8 * quennic::hessian(at[1][i], j, k) -
                             8 * quennic::hessian(at[2][i], j, k) + quennic::hessian(at[3][i], j, k)) /
                            (12 * h);
          // Same budget as the first order, two derivatives up.
          EXPECT_NEAR(quennic::third(a[i], j, k, l), fd, 1e-7 * scale) << "i=" << i << " jkl=" << j << k << l;
        }
      }
    }
  }
}

#if QUENNIC_ALL_JET_TYPES
TEST(HarmonicAccelerationJets, ThirdOrderPartialsMatchFiniteDifferences) {
  const JetFixture fx;
  check_third_order<6>(fx);
  check_third_order<9>(fx);
}
#endif

// --- records, caps and contract failures ------------------------------------------

TEST(BodyHarmonicsRecord, DegreeAndOrderAreCappedToTheField) {
  const GravityFieldPtr earth = builtin_earth_zonal_field();  // degree 4, order 0
  const BodyHarmonics full = oriented_harmonics(earth, 10, 10, OrientedModel{Frame::ICRF, Origin::earth(), nullptr});
  ASSERT_EQ(full.index(), 0u);
  EXPECT_EQ(std::get<OrientedHarmonics>(full).degree, 4u);
  EXPECT_EQ(std::get<OrientedHarmonics>(full).order, 0u);
  const GravityFieldPtr random = std::make_shared<const GravityField>(random_field(10, 1));
  const BodyHarmonics pole = pole_only_harmonics(random, 2, 5, PoleOnlyModel{});
  ASSERT_EQ(pole.index(), 1u);
  EXPECT_EQ(std::get<PoleOnlyHarmonics>(pole).degree, 2u);
  EXPECT_EQ(std::get<PoleOnlyHarmonics>(pole).order, 2u);
  EXPECT_EQ(BodyHarmonics{PointMassOnly{}}.index(), 2u);
  EXPECT_THROW((void)pole_only_harmonics(nullptr, 2, 0, PoleOnlyModel{}), FatalError);

  // A capped record evaluates exactly as the field's own degree.
  BodyPositionTable bodies{};
  const Vec3 r{4e-5, 1e-5, -3e-5};
  RotationCache c1, c2;
  const BodyHarmonics own = oriented_harmonics(earth, 4, 0, OrientedModel{Frame::ICRF, Origin::earth(), nullptr});
  EXPECT_EQ(harmonic_acceleration<double>({0, 1e-9, &full, nullptr, 0}, bodies, r, {0, 0, 0}, c1, kT),
            harmonic_acceleration<double>({0, 1e-9, &own, nullptr, 0}, bodies, r, {0, 0, 0}, c2, kT));
}

std::string fatal_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HarmonicAcceleration, ContractFailuresAreFatal) {
  const GravityFieldPtr earth = builtin_earth_zonal_field();
  BodyPositionTable bodies{};
  const Vec3 r{4e-5, 1e-5, -3e-5};
  RotationCache cache;
  // A record made by hand past the field's degree is refused, never read
  // beyond the tables.
  const BodyHarmonics too_deep = PoleOnlyHarmonics{earth, 5, 0, PoleOnlyModel{}};
  EXPECT_EQ(fatal_message([&] { (void)harmonic_acceleration<double>({0, 1e-9, &too_deep, nullptr, 0}, bodies, r, {}, cache, kT); }),
            "harmonics degree 5 exceeds the degree 4 of the gravity field Earth zonals (J2-J4, JGM-3 / built-in)");
  const BodyHarmonics pm = PointMassOnly{};
  EXPECT_EQ(fatal_message([&] { (void)harmonic_acceleration<double>({32, 1e-9, &pm, nullptr, 0}, bodies, r, {}, cache, kT); }),
            "body index 32 is outside the 32-row body table");
  const CompanionView bad{-1, 1e-12};
  EXPECT_EQ(fatal_message([&] { (void)harmonic_acceleration<double>({0, 1e-9, &pm, &bad, 1}, bodies, r, {}, cache, kT); }),
            "companion index -1 is outside the 32-row body table");
  const BodyHarmonics asteroid =
      oriented_harmonics(earth, 4, 0, OrientedModel{Frame::ICRF, Origin::asteroid(433).value(), nullptr});
  EXPECT_EQ(fatal_message([&] { (void)harmonic_acceleration<double>({0, 1e-9, &asteroid, nullptr, 0}, bodies, r, {}, cache, kT); }),
            "Harmonics rotation should never fail: \"no body-orientation model available for Asteroid(433)\"");
  const BodyHarmonics no_field = OrientedHarmonics{nullptr, 2, 0, OrientedModel{Frame::ICRF, Origin::earth(), nullptr}};
  EXPECT_EQ(fatal_message([&] { (void)harmonic_acceleration<double>({0, 1e-9, &no_field, nullptr, 0}, bodies, r, {}, cache, kT); }),
            "harmonics record without a gravity field");
}

// --- allocation --------------------------------------------------------------------

template <class T>
std::size_t allocations(const BodyHarmonics& h, int repeat) {
  BodyPositionTable bodies{};
  bodies[1] = {0.5, 0.5, 0.0};
  const std::array<T, 3> r = jet_position<T>({0.5 + 4e-5, 0.5 + 1e-5, -3e-5});
  RotationCache cache;
  tarsel::testing::AllocationCounter counter;
  for (int i = 0; i < repeat; ++i) {
    const auto a = harmonic_acceleration<T>({1, 1e-9, &h, nullptr, 0}, bodies, r, {0, 0, 0}, cache, kT + i);
    EXPECT_TRUE(std::isfinite(quennic::value(a[0])));
  }
  return counter.count();
}

template <>
std::array<double, 3> jet_position<double>(const Vec3& r) {
  return r;
}

TEST(HarmonicAcceleration, DegreeTenUsesTheStackAndElevenTheHeap) {
  EXPECT_EQ(cunningham_table_size(10), 78u);
  EXPECT_EQ(cunningham_table_size(11), 91u);
  const GravityFieldPtr f = std::make_shared<const GravityField>(random_field(11, 2));
  const BodyHarmonics d10 = oriented_harmonics(f, 10, 10, OrientedModel{Frame::ICRF, Origin::earth(), nullptr});
  const BodyHarmonics d10_pole = pole_only_harmonics(f, 10, 10, PoleOnlyModel{{0.6, 0.0, 0.8}});
  const BodyHarmonics d11 = pole_only_harmonics(f, 11, 11, PoleOnlyModel{});
  // Cache misses and hits alike (epochs repeat modulo nothing: every call
  // is a new epoch, then the same one again below).
  EXPECT_EQ(allocations<double>(d10, 3), 0u);
  EXPECT_EQ(allocations<double>(d10_pole, 3), 0u);
  EXPECT_EQ(allocations<Jet1<6>>(d10, 3), 0u);
#if QUENNIC_ALL_JET_TYPES
  EXPECT_EQ(allocations<Jet3<9>>(d10, 1), 0u);
#endif
  EXPECT_EQ(allocations<double>(d11, 1), 2u);  // V and W, for the call
  EXPECT_EQ(allocations<Jet1<6>>(d11, 1), 2u);
}

}}  // namespace
}  // namespace trelline
