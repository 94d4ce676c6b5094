// Body states in au and au/day from the DE405 excerpt: units, the ecliptic
// rotation, equal bodies and the fatal refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "testsupport/test_data.hpp"
#include "trelline/body_states.hpp"
#include "trelline/fatal.hpp"

namespace { namespace TARSEL_UNITY_ID {

using namespace trelline;

constexpr double kMjd = 53000.25;  // inside the excerpt (1997-2010)

TEST(BodyState, ConvertsKilometresAndSecondsToAuAndDays) {
  const SPKSet& spk = tarsel::testing::de405();
  const auto km = spk.relative_state(399, 10, kMjd);
  ASSERT_TRUE(km.ok());
  const BodyState s = body_state(spk, 399, 10, 0, kMjd);
  const double want[6] = {km->x / 149597870.7, km->y / 149597870.7, km->z / 149597870.7,
                          km->vx / 149597870.7 * 86400.0, km->vy / 149597870.7 * 86400.0,
                          km->vz / 149597870.7 * 86400.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s[i], want[i]) << i;
  // The Earth is about 1 au from the Sun and moves about 0.017 au/day.
  EXPECT_NEAR(std::hypot(s[0], s[1], s[2]), 1.0, 0.02);
  EXPECT_NEAR(std::hypot(s[3], s[4], s[5]), 0.0172, 0.0005);
}

TEST(BodyState, EqualBodiesGiveTheZeroState) {
  const BodyState s = body_state(tarsel::testing::de405(), 399, 399, 0, kMjd);
  for (double c : s) EXPECT_EQ(c, 0.0);
}

TEST(BodyState, TheEclipticFrameRotatesPositionAndVelocityAboutX) {
  const SPKSet& spk = tarsel::testing::de405();
  const BodyState q = body_state(spk, 499, 0, 0, kMjd);
  const BodyState e = body_state(spk, 499, 0, 1, kMjd);
  const double c = 0.9174820620691818, s = 0.39777715593191365;
  for (int k = 0; k < 6; k += 3) {
    EXPECT_EQ(e[k], q[k]);
    EXPECT_EQ(e[k + 1], c * q[k + 1] + s * q[k + 2]);
    EXPECT_EQ(e[k + 2], c * q[k + 2] - s * q[k + 1]);
  }
  // Rotations keep lengths; a few ulps of rounding.
  EXPECT_NEAR(std::hypot(e[0], e[1], e[2]), std::hypot(q[0], q[1], q[2]), 1e-15);
}

TEST(BodyState, FailuresAreFatalAndNameBodiesEpochAndCause) {
  const SPKSet& spk = tarsel::testing::de405();
  struct Case {
    std::int32_t target, center;
    std::uint8_t frame;
    double mjd;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {399, 10, 2, kMjd,
       "body_state: could not place body 399 relative to 10 at MJD TDB 53000.25: frame ITRF93 is not supported for "
       "body re-centering — only ICRF and EclipticJ2000 have an implemented rotation; ITRF93/Galactic would need a "
       "non-constant transform"},
      {399, 10, 3, kMjd, "body_state: could not place body 399 relative to 10 at MJD TDB 53000.25: frame Galactic"},
      // The lookup fails first, so the frame is never examined.
      {399, 10, 2, 40000.5, "body_state: could not place body 399 relative to 10 at MJD TDB 40000.5: "},
      {2000001, 10, 0, kMjd, "body_state: could not place body 2000001 relative to 10 at MJD TDB 53000.25: "},
  };
  for (const Case& c : cases) {
    try {
      (void)body_state(spk, c.target, c.center, c.frame, c.mjd);
      ADD_FAILURE() << c.message_start;
    } catch (const FatalError& f) {
      const std::string m = f.what();
      EXPECT_EQ(m.rfind(c.message_start, 0), 0u) << m;
      if (c.mjd == 40000.5) {
        EXPECT_EQ(m.find("frame"), std::string::npos) << m;
      }
    }
  }
}

}}  // namespace
