#include "morvek/iod/two_body_jet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/time/mod.hpp"

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

using quennic::gradient;
using quennic::value;
using trelline::CartesianCoordinates;
using J6 = quennic::Jet1<6>;

struct PlainState {
  std::array<double, 3> r;  // au
  std::array<double, 3> v;  // au/day
};

// Heliocentric states of both conic families: the Stumpff functions take
// their trigonometric branch for the ellipses and their hyperbolic branch for
// the hyperbola, and the near-parabolic state stays on the series.
struct Case {
  const char* name;
  PlainState s;
  double span;       // days
  bool bound;        // alpha > 0
};

const Case kCases[] = {
    {"near-Earth ellipse forward", {{0.95, -0.42, 0.11}, {0.0081, 0.0142, -0.0021}}, 23.5, true},
    {"near-Earth ellipse backward", {{0.95, -0.42, 0.11}, {0.0081, 0.0142, -0.0021}}, -41.0, true},
    {"main-belt ellipse, most of an orbit", {{-2.1, 1.3, 0.35}, {-0.0052, -0.0085, 0.0011}}, 1200.0, true},
    {"hyperbola forward", {{1.05, 0.3, -0.2}, {-0.006, 0.024, 0.009}}, 60.0, false},
    {"hyperbola backward", {{1.05, 0.3, -0.2}, {-0.006, 0.024, 0.009}}, -35.0, false},
    {"near-parabolic ellipse", {{1.3, 0.0, 0.0}, {0.0, 0.0213, 0.0}}, 12.0, true},
};

double alpha_of(const PlainState& s) {
  const double r = std::sqrt(s.r[0] * s.r[0] + s.r[1] * s.r[1] + s.r[2] * s.r[2]);
  const double v2 = s.v[0] * s.v[0] + s.v[1] * s.v[1] + s.v[2] * s.v[2];
  return 2.0 / r - v2 / kSunMu;
}

// The nine parameters p enter as: component k (< 6) = s_k + p_k + kCoupling_k p8,
// span = dt + 1.5 p6 - 0.5 p7 + 2 p8. p8 reaches the result through both the
// state and the span, so the chain rule is exercised on a shared parameter.
constexpr std::array<double, 6> kCoupling{0.3, -0.1, 0.05, 0.002, -0.001, 0.0005};
constexpr std::array<double, 3> kSpanPartials{1.5, -0.5, 2.0};

SeedJetState seeded(const PlainState& s, trelline::Epoch t, trelline::Origin origin = trelline::Origin::sun(),
                    trelline::Frame frame = trelline::Frame::ICRF, bool coupled = true) {
  SeedJetState j;
  j.t = t;
  j.origin = origin;
  j.frame = frame;
  SeedJet* comps[6] = {&j.x, &j.y, &j.z, &j.vx, &j.vy, &j.vz};
  const double vals[6] = {s.r[0], s.r[1], s.r[2], s.v[0], s.v[1], s.v[2]};
  for (int k = 0; k < 6; ++k) {
    *comps[k] = SeedJet::variable(vals[k], k);
    if (coupled) comps[k]->c[1 + 8] = kCoupling[k];
  }
  return j;
}

SeedJet span_jet(double dt) {
  SeedJet s(dt);
  for (int i = 0; i < 3; ++i) s.c[1 + 6 + i] = kSpanPartials[i];
  return s;
}

std::array<double, 6> values_of(const SeedJetState& j) {
  return {value(j.x), value(j.y), value(j.z), value(j.vx), value(j.vy), value(j.vz)};
}

std::array<const SeedJet*, 6> components(const SeedJetState& j) { return {&j.x, &j.y, &j.z, &j.vx, &j.vy, &j.vz}; }

// The same state and span at the parameter point p, propagated on doubles by
// the engine's plain two-body routine.
std::array<double, 6> plain_at(const PlainState& s, double dt, const std::array<double, 9>& p) {
  CartesianCoordinates c;
  c.t = trelline::Epoch::from_mjd_tdb(60000.0);
  const double base[6] = {s.r[0], s.r[1], s.r[2], s.v[0], s.v[1], s.v[2]};
  double comp[6];
  for (int k = 0; k < 6; ++k) comp[k] = base[k] + p[k] + kCoupling[k] * p[8];
  c.x = comp[0];
  c.y = comp[1];
  c.z = comp[2];
  c.vx = comp[3];
  c.vy = comp[4];
  c.vz = comp[5];
  const double span = dt + kSpanPartials[0] * p[6] + kSpanPartials[1] * p[7] + kSpanPartials[2] * p[8];
  const auto out = trelline::propagate_two_body(c, span, kSunMu);
  if (!out.ok()) throw std::runtime_error("plain propagation failed: " + out.error().to_string());
  return {out->x, out->y, out->z, out->vx, out->vy, out->vz};
}

double row_scale(const SeedJet& j) {
  double m = 0.0;
  for (int i = 0; i < 9; ++i) m = std::max(m, std::fabs(gradient(j, i)));
  return m;
}

TEST(TwoBodyJetPropagation, ValuesMatchThePlainPropagation) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(alpha_of(c.s) > 0.0, c.bound);
    const auto out = two_body_jet_propagation(seeded(c.s, trelline::Epoch::from_mjd_tdb(60000.0)), span_jet(c.span));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const auto plain = plain_at(c.s, c.span, {});
    const auto got = values_of(*out);
    for (int k = 0; k < 6; ++k) {
      // The two differ in rounding (reciprocal constants, one extra Newton
      // step on the anomaly), amplified by at most the orbit's sensitivity.
      EXPECT_NEAR(got[k], plain[k], 1e-12 * std::max(1.0, std::fabs(plain[k]) * 100.0)) << k;
    }
    EXPECT_EQ(out->t.scale, trelline::TimeScale::TDB);
    EXPECT_EQ(out->t.mjd, 60000.0 + c.span);
  }
}

TEST(TwoBodyJetPropagation, PartialsMatchCentralDifferences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto out = two_body_jet_propagation(seeded(c.s, trelline::Epoch::from_mjd_tdb(60000.0)), span_jet(c.span));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const auto comps = components(*out);
    for (int i = 0; i < 9; ++i) {
      // Steps of 1e-6 in au, au/day (scaled to the speed) and days: the
      // truncation error of a central difference is ~h^2 times the third
      // derivative and the rounding error ~1e-16/h, both near 1e-10 of the
      // partials, so 1e-8 relative to the row separates a wrong partial
      // from numerical noise.
      const double h = (i >= 3 && i < 6) ? 1e-8 : 1e-6;
      std::array<double, 9> plus{}, minus{};
      plus[i] = h;
      minus[i] = -h;
      const auto up = plain_at(c.s, c.span, plus);
      const auto down = plain_at(c.s, c.span, minus);
      for (int k = 0; k < 6; ++k) {
        const double fd = (up[k] - down[k]) / (2.0 * h);
        EXPECT_NEAR(gradient(*comps[k], i), fd, 1e-8 * row_scale(*comps[k])) << "component " << k << " parameter " << i;
      }
    }
  }
}

TEST(TwoBodyJetPropagation, StatePartialsAreTheEnginesTransitionMatrix) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The state seeded with the identity and a span without partials.
    const SeedJetState j = seeded(c.s, trelline::Epoch::from_mjd_tdb(60000.0), trelline::Origin::sun(),
                                  trelline::Frame::ICRF, false);
    const auto out = two_body_jet_propagation(j, SeedJet(c.span));
    ASSERT_TRUE(out.ok()) << out.error().to_string();

    trelline::CartesianCoordinatesT<J6> j6;
    j6.t = trelline::Epoch::from_mjd_tdb(60000.0);
    j6.x = J6::variable(c.s.r[0], 0);
    j6.y = J6::variable(c.s.r[1], 1);
    j6.z = J6::variable(c.s.r[2], 2);
    j6.vx = J6::variable(c.s.v[0], 3);
    j6.vy = J6::variable(c.s.v[1], 4);
    j6.vz = J6::variable(c.s.v[2], 5);
    const auto stm = trelline::propagate_two_body_jet(j6, J6(c.span), kSunMu);
    ASSERT_TRUE(stm.ok());
    const J6* ref[6] = {&stm->x, &stm->y, &stm->z, &stm->vx, &stm->vy, &stm->vz};
    const auto comps = components(*out);
    for (int k = 0; k < 6; ++k) {
      for (int i = 0; i < 6; ++i) {
        // Both are exact derivatives of the same closed form; they differ in
        // rounding only (reciprocal constants against quotients: a few 1e-15
        // of the row at most), so 1e-12 still catches a wrong term.
        EXPECT_NEAR(gradient(*comps[k], i), gradient(*ref[k], i), 1e-12 * row_scale(*comps[k]))
            << "component " << k << " parameter " << i;
      }
      for (int i = 6; i < 9; ++i) EXPECT_EQ(gradient(*comps[k], i), 0.0);
    }
  }
}

TEST(TwoBodyJetPropagation, ZeroSpanReturnsTheInputWithTheSpanPartials) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SeedJetState in = seeded(c.s, trelline::Epoch::from_mjd_tdb(60000.0));
    const auto out = two_body_jet_propagation(in, span_jet(0.0));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(values_of(*out), values_of(in));
    EXPECT_EQ(out->t.mjd, 60000.0);

    const double r0 = std::sqrt(c.s.r[0] * c.s.r[0] + c.s.r[1] * c.s.r[1] + c.s.r[2] * c.s.r[2]);
    const auto in_comps = components(in);
    const auto out_comps = components(*out);
    for (int k = 0; k < 6; ++k) {
      // d/d(span) of the position is the velocity, of the velocity the
      // two-body acceleration -mu r / r^3.
      const double rate = k < 3 ? c.s.v[k] : -kSunMu * c.s.r[k - 3] / (r0 * r0 * r0);
      for (int i = 0; i < 9; ++i) {
        const double span_partial = i < 6 ? 0.0 : kSpanPartials[i - 6];
        const double expected = gradient(*in_comps[k], i) + rate * span_partial;
        // Exact up to the rounding of a few products.
        EXPECT_NEAR(gradient(*out_comps[k], i), expected, 1e-15 * std::max(1.0, std::fabs(expected)))
            << "component " << k << " parameter " << i;
      }
    }
  }
}

TEST(TwoBodyJetPropagation, ForwardThenBackwardIsTheIdentity) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SeedJetState in = seeded(c.s, trelline::Epoch::from_mjd_tdb(60000.0));
    const auto there = two_body_jet_propagation(in, SeedJet(c.span));
    ASSERT_TRUE(there.ok());
    const auto back = two_body_jet_propagation(*there, SeedJet(-c.span));
    ASSERT_TRUE(back.ok());
    if (c.span > 0.0) {
      EXPECT_GT(there->t.mjd, 60000.0);
    } else {
      EXPECT_LT(there->t.mjd, 60000.0);
    }
    EXPECT_EQ(back->t.mjd, 60000.0 + c.span - c.span);
    const auto in_comps = components(in);
    const auto out_comps = components(*back);
    for (int k = 0; k < 6; ++k) {
      // A round trip over up to most of an orbit loses a few hundred ulps of
      // the values and of the transition matrix's product with its inverse.
      EXPECT_NEAR(value(*out_comps[k]), value(*in_comps[k]), 1e-11 * std::max(1.0, std::fabs(value(*in_comps[k]))));
      for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(gradient(*out_comps[k], i), gradient(*in_comps[k], i), 1e-8) << k << " " << i;
      }
    }
  }
}

TEST(TwoBodyJetPropagation, NegativeSpanEndsEarlier) {
  const PlainState s = kCases[0].s;
  const auto out = two_body_jet_propagation(seeded(s, trelline::Epoch::from_mjd_tdb(60000.25)), span_jet(-12.5));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->t.mjd, 59987.75);
  EXPECT_EQ(out->t.scale, trelline::TimeScale::TDB);
}

TEST(TwoBodyJetPropagation, UtcInputEpochGivesTdbOutput) {
  const auto utc = trelline::Epoch::try_from_mjd_utc(60000.5);
  ASSERT_TRUE(utc.ok());
  const auto out = two_body_jet_propagation(seeded(kCases[0].s, *utc), span_jet(3.25));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->t.scale, trelline::TimeScale::TDB);
  const double tdb = utc->mjd_tdb();
  EXPECT_NE(tdb, 60000.5);  // TDB - UTC is about a minute, so the conversion shows
  EXPECT_EQ(out->t.mjd, tdb + 3.25);
}

TEST(TwoBodyJetPropagation, CarriesOriginAndFrame) {
  const auto observatory = trelline::Origin::observatory("F51");
  ASSERT_TRUE(observatory.ok());
  for (const auto& [origin, frame] :
       {std::pair{trelline::Origin::earth(), trelline::Frame::EclipticJ2000},
        std::pair{observatory.value(), trelline::Frame::ICRF}, std::pair{trelline::Origin::ssb(), trelline::Frame::Galactic}}) {
    const auto out = two_body_jet_propagation(seeded(kCases[3].s, trelline::Epoch::from_mjd_tdb(60000.0), origin, frame),
                                              span_jet(10.0));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->origin, origin);
    EXPECT_EQ(out->frame, frame);
  }
}

TEST(TwoBodyJetPropagation, NonFiniteStatesFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {nan, inf}) {
    for (int k = 0; k < 6; ++k) {
      PlainState s = kCases[0].s;
      (k < 3 ? s.r[k] : s.v[k - 3]) = bad;
      const auto out = two_body_jet_propagation(seeded(s, trelline::Epoch::from_mjd_tdb(60000.0)), span_jet(5.0));
      EXPECT_FALSE(out.ok()) << bad << " in component " << k;
    }
  }
  const auto out = two_body_jet_propagation(seeded(kCases[0].s, trelline::Epoch::from_mjd_tdb(60000.0)), span_jet(nan));
  EXPECT_FALSE(out.ok());
}

}}  // namespace
}  // namespace morvek
