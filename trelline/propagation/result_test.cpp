/*
 * Checks how batches of rows and single rows are built, which inputs they refuse, and what a
 * default propagation result holds. Broken preconditions are expected to throw FatalError, and the
 * tests compare its whole text, so a changed wording fails them too. Nothing is integrated: the
 * states are fixed numbers, and batch rows differ only in epoch.
 */
#include "trelline/propagation/result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

CartesianCoordinates state(double t) {
  return CartesianCoordinates{Epoch::from_mjd_tdb(t), 1.0, 0.0, 0.0, 0.0, 0.017, 0.0, Frame::ICRF, Origin::sun()};
}

// Other exception types pass through and fail the test. The fallback text matches none of the
// expected messages, so a missing failure shows up as a plain mismatch.
std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "no failure";
}

// The columns travel together; a caller that breaks that stops with the
// text naming the columns and both lengths, checked in a fixed order.
TEST(StateBatch, ColumnLengthsAreChecked) {
  using Cov = std::optional<Matrix6>;
  using Ext = std::optional<ExtendedCovariance>;
  struct Case {
    std::size_t ids, coords, covs;
    // Chooses the constructor under test: a length calls with_extended, nullopt calls make.
    std::optional<std::size_t> ext;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2, 1, 2, std::nullopt, "assertion failed: orbit_ids and coordinates must have the same length (left: 2, right: 1)"},
      {2, 2, 3, std::nullopt, "assertion failed: orbit_ids and covariances must have the same length (left: 2, right: 3)"},
      // The extended column is checked before the other two.
      {2, 1, 3, 1, "assertion failed: orbit_ids and extended covariances must have the same length (left: 2, right: 1)"},
      {2, 1, 2, 2, "assertion failed: orbit_ids and coordinates must have the same length (left: 2, right: 1)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids(c.ids, "a");
    std::vector<CartesianCoordinates> coords(c.coords, state(60000.0));
    // Empty optionals are enough, since only the column lengths matter here.
    std::vector<Cov> covs(c.covs);
    const std::string got = fatal_text([&] {
      if (c.ext) {
        StateBatch::with_extended(ids, coords, covs, std::vector<Ext>(*c.ext));
      } else {
        StateBatch::make(ids, coords, covs);
      }
    });
    EXPECT_EQ(got, c.text);
  }
}

TEST(StateBatch, OptionalColumnsStartAbsentAndCarriersAreOwned) {
  Matrix6 p{};
  p[0][0] = 1e-12;
  StateBatch b = StateBatch::make({"a", "b"}, {state(60000.0), state(60001.0)}, {p, std::nullopt});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.covariances()[0], p);
  EXPECT_FALSE(b.covariances()[1]);
  EXPECT_FALSE(b.object_ids()[1]);
  EXPECT_FALSE(b.extended_covariances()[0]);
  EXPECT_FALSE(b.wide_cross(0));

  WideCrossCovariance w;
  // The carrier has no terms set, yet the row must count as having one: presence is separate from
  // content.
  b.set_wide_cross_at(1, w);
  EXPECT_TRUE(b.wide_cross(1));
  StateBatch copy = b;  // deep: the copy's carrier is its own
  b.set_wide_cross_at(1, std::nullopt);
  EXPECT_FALSE(b.wide_cross(1));
  EXPECT_TRUE(copy.wide_cross(1));
  // Valid rows are 0 and 1, so 2 is the first index out of range.
  EXPECT_EQ(fatal_text([&] { b.set_wide_cross_at(2, w); }), "set_wide_cross_at: row 2 of a batch of 2 rows");
}

TEST(StateRow, OnlyCartesianCoordinatesBecomeRows) {
  Coordinates c;
  c.t = Epoch::from_mjd_tdb(60000.5);
  // Six distinct values, position before velocity, so a swapped component would show: index 2 is z
  // and index 5 is vz.
  c.elements = {1.0, 2.0, 3.0, 0.1, 0.2, 0.3};
  c.origin = Origin::earth();
  const StateRow row = StateRow::from_coordinates("o", c);
  EXPECT_EQ(row.coordinates.z, 3.0);
  EXPECT_EQ(row.coordinates.vz, 0.3);
  EXPECT_EQ(row.coordinates.origin, Origin::earth());
  EXPECT_EQ(row.mjd_tdb(), 60000.5);
  // Nothing else changes from the accepted call above, so the representation alone causes the
  // refusal.
  c.representation = Representation::Keplerian;
  EXPECT_EQ(fatal_text([&] { StateRow::from_coordinates("o", c); }),
            "internal error: entered unreachable code: propagation always produces Cartesian output");
}

// A default result is the empty batch: no rows, no chains, and no retained
// sample list at all (absent, not empty).
TEST(PropagationResult, EmptyByDefault) {
  const PropagationResult r;
  EXPECT_TRUE(r.states.empty());
  EXPECT_TRUE(r.chains.empty());
  EXPECT_FALSE(r.retained_samples);
  EXPECT_FALSE(r.stop_event);
}

}}  // namespace
}  // namespace trelline
