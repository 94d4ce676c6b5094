// The light-time kernels: radar echoes against closed forms (static and
// receding geometries, a line of sight grazing the Sun), their first-order
// partials against central differences of the plain-double kernels, and the
// wide-row matrix kernels against products written out here.
#include "trelline/observers/light_time_geometry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using J = quennic::Jet1<6>;
using State = std::array<double, 6>;
using Position = std::array<double, 3>;

// Constants written independently of the kernels.
constexpr double kGm = 0.00029591220828411956;  // au³/day², the Sun
constexpr double kC = 173.1446326742403;        // au/day
constexpr double kDay = 86400.0;                // s
constexpr double kFrequency = 8.56e9;           // Hz, an X-band transmitter

double norm3(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// The Shapiro delay of one leg (days), from its definition.
double shapiro_reference(const Position& a, const Position& b, const Position& sun) {
  const double r1 = norm3(a[0] - sun[0], a[1] - sun[1], a[2] - sun[2]);
  const double r2 = norm3(b[0] - sun[0], b[1] - sun[1], b[2] - sun[2]);
  const double r12 = norm3(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  return (2.0 * kGm / (kC * kC * kC)) * std::log((r1 + r2 + r12) / (r1 + r2 - r12));
}

JetState<J> seeded(const State& s) {
  JetState<J> out;
  for (int i = 0; i < 6; ++i) out[i] = J::variable(s[i], i);
  return out;
}

JetState<J> constant_state(const State& s) {
  JetState<J> out;
  for (int i = 0; i < 6; ++i) out[i] = J(s[i]);
  return out;
}

JetPosition<J> constant_position(const Position& p) { return {J(p[0]), J(p[1]), J(p[2])}; }

Position position_of(const State& s) { return {s[0], s[1], s[2]}; }

struct EchoCase {
  std::string name;
  State bounce;
  State transmitter;
  State receiver;
  Position sun;
  double range_up;    // au
  double range_down;  // au
  double doppler;     // Hz
};

// Echoes whose delay and Doppler shift follow from their ranges and speeds:
// an object at rest seen from one station, and an object receding at 1 au/day
// from two stations on the same line (each leg's rate exactly 1 au/day).
TEST(LightTimeGeometry, EchoesOfSimpleGeometries) {
  const EchoCase cases[] = {
      {"static, transmitter is receiver", {1.3, -0.4, 0.2, 0, 0, 0}, {-0.2, 0.9, 0.4, 0, 0, 0},
       {-0.2, 0.9, 0.4, 0, 0, 0}, {0.003, -0.002, 0.001}, norm3(1.5, -1.3, -0.2), norm3(1.5, -1.3, -0.2), 0.0},
      {"receding at 1 au/day from both stations", {1.0, 0, 0, 1.0, 0, 0}, {-0.1, 0, 0, 0, 0, 0},
       {-0.2, 0, 0, 0, 0, 0}, {0.0, 0.5, 0.0}, 1.1, 1.2, -kFrequency * (2.0 / kC) / (1.0 + 1.0 / kC)},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double shapiro = shapiro_reference(position_of(c.transmitter), position_of(c.bounce), c.sun) +
                           shapiro_reference(position_of(c.bounce), position_of(c.receiver), c.sun);
    const double delay = kDay * ((c.range_up + c.range_down) / kC + shapiro);
    const RadarObservables<J> jet = light_time_geometry(kFrequency, seeded(c.bounce), constant_state(c.transmitter),
                                                        constant_state(c.receiver), constant_position(c.sun));
    const RadarObservables<double> plain =
        light_time_geometry(kFrequency, c.bounce, c.transmitter, c.receiver, c.sun);
    // The kernels and the closed form differ only in rounding: 1/c as a
    // stored constant against a division, and a handful of operations.
    EXPECT_NEAR(jet.delay.value(), delay, 1e-14 * delay);
    EXPECT_NEAR(plain.delay, delay, 1e-14 * delay);
    if (c.doppler == 0.0) {
      EXPECT_EQ(jet.doppler.value(), 0.0);
      EXPECT_EQ(plain.doppler, 0.0);
    } else {
      // The same rounding argument as the delay's.
      EXPECT_NEAR(jet.doppler.value(), c.doppler, 1e-14 * std::fabs(c.doppler));
      EXPECT_NEAR(plain.doppler, c.doppler, 1e-14 * std::fabs(c.doppler));
    }
  }
}

// A general echo: the bounce in motion, transmitter and receiver apart and
// moving, the Sun off the origin.
const State kBounce = {1.21, -0.43, 0.32, 0.0043, 0.0112, -0.0061};
const State kTransmitter = {-0.31, 0.88, 0.41, -0.0158, -0.0049, -0.0021};
const State kReceiver = {-0.30997, 0.88002, 0.40999, -0.0157, -0.0050, -0.0022};
const Position kSun = {0.0021, -0.0034, 0.0011};

struct GradientCase {
  std::string name;
  std::function<double(const State&)> plain;
  std::function<J(const JetState<J>&)> jet;
};

// The first-order partials of every kernel against central differences of
// its plain-double evaluation, over the six components of the bounce.
TEST(LightTimeGeometry, PartialsMatchCentralDifferences) {
  const auto pos = [](const JetState<J>& s) { return JetPosition<J>{s[0], s[1], s[2]}; };
  const GradientCase cases[] = {
      {"up-leg range", [](const State& b) { return leg_range_and_rate(b, kTransmitter).range; },
       [](const JetState<J>& b) { return leg_range_and_rate(b, constant_state(kTransmitter)).range; }},
      {"up-leg rate", [](const State& b) { return leg_range_and_rate(b, kTransmitter).rate; },
       [](const JetState<J>& b) { return leg_range_and_rate(b, constant_state(kTransmitter)).rate; }},
      {"down-leg Shapiro delay",
       [](const State& b) { return shapiro_delay_leg(position_of(b), position_of(kReceiver), kSun); },
       [pos](const JetState<J>& b) {
         return shapiro_delay_leg(pos(b), constant_position(position_of(kReceiver)), constant_position(kSun));
       }},
      {"echo delay",
       [](const State& b) { return light_time_geometry(kFrequency, b, kTransmitter, kReceiver, kSun).delay; },
       [](const JetState<J>& b) {
         return light_time_geometry(kFrequency, b, constant_state(kTransmitter), constant_state(kReceiver),
                                    constant_position(kSun))
             .delay;
       }},
      {"echo Doppler",
       [](const State& b) { return light_time_geometry(kFrequency, b, kTransmitter, kReceiver, kSun).doppler; },
       [](const JetState<J>& b) {
         return light_time_geometry(kFrequency, b, constant_state(kTransmitter), constant_state(kReceiver),
                                    constant_position(kSun))
             .doppler;
       }},
  };
  const double h = 1e-6;  // au and au/day
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.name);
    const J jet = c.jet(seeded(kBounce));
    // The jet's value is the plain kernel's up to the order of summation.
    EXPECT_NEAR(jet.value(), c.plain(kBounce), 1e-14 * std::fabs(c.plain(kBounce)));
    for (int i = 0; i < 6; ++i) {
      State plus = kBounce;
      State minus = kBounce;
      plus[i] += h;
      minus[i] -= h;
      const double difference = (c.plain(plus) - c.plain(minus)) / (2.0 * h);
      const double partial = quennic::gradient(jet, i);
      // Truncation (h/1 au)² and rounding eps·|f|/h both stay below 1e-9
      // of these partials; the partials that vanish (position-only kernels
      // against velocity) vanish exactly both ways.
      EXPECT_NEAR(difference, partial, 1e-7 * std::fabs(partial)) << "variable " << i;
    }
  }
}

// A line of sight grazing the Sun at 0.005 au (just above its surface):
// H - r12 is about 2.5e-5 au and the delay grows to about 1.2e-4 s per leg,
// large but finite, with finite partials.
TEST(LightTimeGeometry, ShapiroDelayGrazingTheSun) {
  const double b = 0.005;  // au, the miss distance of the line of sight
  const State transmitter = {-1.0, b, 0.0, 0, 0, 0};
  const State bounce = {1.0, b, 0.0, 0, 0, 0};
  const Position sun = {0.0, 0.0, 0.0};
  // H = 2 sqrt(1 + b²), r12 = 2, with H - r12 formed without cancellation.
  const double root = std::sqrt(1.0 + b * b);
  const double expected =
      (2.0 * kGm / (kC * kC * kC)) * std::log((2.0 * root + 2.0) / (2.0 * b * b / (root + 1.0)));
  const J jet = shapiro_delay_leg(constant_position(position_of(transmitter)), JetPosition<J>{
                                      J::variable(bounce[0], 0), J::variable(bounce[1], 1), J::variable(bounce[2], 2)},
                                  constant_position(sun));
  const double plain = shapiro_delay_leg(position_of(transmitter), position_of(bounce), sun);
  // The kernel forms H - r12 by subtraction and so loses about
  // log10(H/(H - r12)) ≈ 5 of its 16 digits.
  EXPECT_NEAR(jet.value(), expected, 1e-10 * expected);
  EXPECT_NEAR(plain, expected, 1e-10 * expected);
  // About seven times the delay of a leg of the same length 1 au from the Sun.
  const double far = shapiro_reference({-1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}, sun);
  EXPECT_GT(jet.value(), 5.0 * far);
  const double h = 1e-6;  // au, well below the miss distance
  for (int i = 0; i < 3; ++i) {
    const double partial = quennic::gradient(jet, i);
    ASSERT_TRUE(std::isfinite(partial)) << "variable " << i;
    Position plus = position_of(bounce);
    Position minus = position_of(bounce);
    plus[i] += h;
    minus[i] -= h;
    const double difference =
        (shapiro_delay_leg(position_of(transmitter), plus, sun) - shapiro_delay_leg(position_of(transmitter), minus, sun)) /
        (2.0 * h);
    // The cancellation in H - r12 leaves the difference quotient about
    // eight digits (2e-8 measured); truncation is (h/b)² ≈ 4e-8.
    EXPECT_NEAR(difference, partial, 1e-6 * std::fabs(partial)) << "variable " << i;
  }
}

// Coincident ends are not guarded: the range is zero, and its partials and
// the rate are non-finite, as is the Shapiro delay's gradient (its value is
// zero since L = 1).
TEST(LightTimeGeometry, CoincidentEndsGiveNonFinitePartials) {
  const State s = {0.7, -0.2, 0.1, 0.01, 0.002, -0.003};
  const RangeAndRate<J> leg = leg_range_and_rate(seeded(s), seeded(s));
  EXPECT_EQ(leg.range.value(), 0.0);
  EXPECT_FALSE(std::isfinite(leg.rate.value()));
  const J shapiro = shapiro_delay_leg(JetPosition<J>{J::variable(s[0], 0), J::variable(s[1], 1), J::variable(s[2], 2)},
                                      JetPosition<J>{J::variable(s[0], 0), J::variable(s[1], 1), J::variable(s[2], 2)},
                                      constant_position(kSun));
  EXPECT_EQ(shapiro.value(), 0.0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(std::isfinite(quennic::gradient(leg.range, i))) << "variable " << i;
    EXPECT_FALSE(std::isfinite(quennic::gradient(leg.rate, i))) << "variable " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::isfinite(quennic::gradient(shapiro, i))) << "variable " << i;
}

WideRows random_rows(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  WideRows r;
  for (auto& row : r) {
    for (double& x : row) x = u(rng);
  }
  return r;
}

using Mat6 = std::array<std::array<double, 6>, 6>;

Mat6 identity6() {
  Mat6 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = 1.0;
  return m;
}

// The ecliptic-to-equatorial rotation in both 3x3 blocks, from the IAU 1980
// obliquity 84381.448".
Mat6 ecliptic_to_icrf() {
  const double eps = 84381.448 / 3600.0 * std::acos(-1.0) / 180.0;
  Mat6 m = identity6();
  for (int b = 0; b < 6; b += 3) {
    m[b + 1][b + 1] = std::cos(eps);
    m[b + 1][b + 2] = -std::sin(eps);
    m[b + 2][b + 1] = std::sin(eps);
    m[b + 2][b + 2] = std::cos(eps);
  }
  return m;
}

Mat6 transpose(const Mat6& m) {
  Mat6 t;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) t[i][j] = m[j][i];
  }
  return t;
}

// rows_rotation · X · diag(column_rotation, identity) over the first n slots.
WideRows rotate_reference(const Mat6& rows_rotation, const WideRows& x, const Mat6& column_rotation, int n) {
  WideRows right{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < n; ++j) {
      if (j < 6) {
        for (int k = 0; k < 6; ++k) right[i][j] += x[i][k] * column_rotation[k][j];
      } else {
        right[i][j] = x[i][j];
      }
    }
  }
  WideRows out{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < 6; ++k) out[i][j] += rows_rotation[i][k] * right[k][j];
    }
  }
  return out;
}

struct RotationCase {
  Frame input;
  Frame propagation;
  Mat6 rows_rotation;    // takes the rows to ICRF
  Mat6 column_rotation;  // takes initial-state partials to the input frame
};

// Every frame pair at the widths 6, 9 and 17: the block comes out as
// M X C with the rotations built here, and slots at and beyond the width
// are zero even when the input holds values there.
TEST(LightTimeGeometry, EclipticRotationBlocksMatchTheRotationProduct) {
  const Mat6 e = ecliptic_to_icrf();
  const Mat6 i6 = identity6();
  const RotationCase cases[] = {
      {Frame::ICRF, Frame::ICRF, i6, i6},
      {Frame::EclipticJ2000, Frame::EclipticJ2000, e, i6},
      {Frame::EclipticJ2000, Frame::ICRF, i6, e},
      {Frame::ICRF, Frame::EclipticJ2000, e, transpose(e)},
      {Frame::Galactic, Frame::ICRF, i6, i6},
      {Frame::ITRF93, Frame::EclipticJ2000, e, i6},
  };
  std::mt19937_64 rng(20261215);
  for (const RotationCase& c : cases) {
    for (const int n : {6, 9, 17}) {
      SCOPED_TRACE(std::string(frame_name(c.input)) + " from " + std::string(frame_name(c.propagation)) +
                   ", width " + std::to_string(n));
      const WideRows x = random_rows(rng);
      const WideRows got = ecliptic_rotation_blocks(c.input, c.propagation, x, n);
      const WideRows want = rotate_reference(c.rows_rotation, x, c.column_rotation, n);
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 17; ++j) {
          if (j >= n) {
            EXPECT_EQ(got[i][j], 0.0) << "row " << i << " slot " << j;
          } else {
            // Entries of order 1 through two rotations; the obliquity's sine
            // and cosine agree with the kernel's to an ulp.
            EXPECT_NEAR(got[i][j], want[i][j], 1e-15) << "row " << i << " slot " << j;
          }
        }
      }
      if (c.input == Frame::ICRF && c.propagation == Frame::ICRF) {
        for (int i = 0; i < 6; ++i) {
          for (int j = 0; j < n; ++j) EXPECT_EQ(got[i][j], x[i][j]) << "row " << i << " slot " << j;
        }
      }
    }
  }
}

// A linear map written in the ecliptic and handed over with an ICRF input
// comes back as the same map in ICRF.
TEST(LightTimeGeometry, EclipticRotationRecoversTheIcrfMap) {
  std::mt19937_64 rng(7);
  const WideRows icrf = random_rows(rng);
  const Mat6 e = ecliptic_to_icrf();
  // X_ecl = Eᵀ X E over the state columns, parameters rotated on rows only.
  const WideRows ecliptic = rotate_reference(transpose(e), icrf, e, 17);
  const WideRows back = ecliptic_rotation_blocks(Frame::ICRF, Frame::EclipticJ2000, ecliptic, 17);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 17; ++j) {
      // Order-1 entries through four rotations.
      EXPECT_NEAR(back[i][j], icrf[i][j], 1e-15) << "row " << i << " slot " << j;
    }
  }
}

TEST(LightTimeGeometry, Mat6TimesWide) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat6 m;
  for (auto& row : m) {
    for (double& x : row) x = u(rng);
  }
  const WideRows x = random_rows(rng);
  const WideRows zero = mat6_times_wide(m, x, 0);
  for (const auto& row : zero) {
    for (const double v : row) EXPECT_EQ(v, 0.0);
  }
  for (const int n : {6, 13, 17}) {
    SCOPED_TRACE("width " + std::to_string(n));
    const WideRows got = mat6_times_wide(m, x, n);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 17; ++j) {
        double want = 0.0;
        if (j < n) {
          for (int k = 0; k < 6; ++k) want += m[i][k] * x[k][j];
        }
        // Six order-1 products summed in the same order; contraction into
        // fused multiply-adds may differ by a few ulps.
        EXPECT_NEAR(got[i][j], want, 1e-15) << "row " << i << " slot " << j;
      }
    }
  }
}

TEST(LightTimeGeometry, RadarWideJacobianRowsProjectTheBlock) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::array<double, 6> g_delay;
  std::array<double, 6> g_doppler;
  for (int k = 0; k < 6; ++k) {
    g_delay[k] = 1000.0 * u(rng);
    g_doppler[k] = 1e7 * u(rng);
  }
  const WideRows blocks = random_rows(rng);
  const auto rows = radar_wide_jacobian_rows(g_delay, g_doppler, blocks);
  for (int j = 0; j < 17; ++j) {
    double delay = 0.0;
    double doppler = 0.0;
    for (int k = 0; k < 6; ++k) {
      delay += g_delay[k] * blocks[k][j];
      doppler += g_doppler[k] * blocks[k][j];
    }
    // Six products summed in the same order; a few ulps of the largest term
    // allow for fused multiply-adds.
    EXPECT_NEAR(rows[0][j], delay, 1e-15 * 6000.0) << "slot " << j;
    EXPECT_NEAR(rows[1][j], doppler, 1e-15 * 6e7) << "slot " << j;
  }
}

}}  // namespace
}  // namespace trelline
