#include "morvek/determine/arc_windows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace morvek {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kRef = 60000.0;  // the initial orbit's TDB date
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

FitObservation at(trelline::Epoch epoch) {
  OpticalPayload p;
  p.station = "500";
  return FitObservation{std::nullopt, p, "id", std::nullopt, epoch};
}

// Observations at TDB dates kRef + day, in the given index order.
std::vector<FitObservation> arc(const std::vector<double>& days) {
  std::vector<FitObservation> obs;
  for (double d : days) obs.push_back(at(trelline::Epoch::from_mjd_tdb(kRef + d)));
  return obs;
}

using Groups = std::optional<std::vector<IndexList>>;
using Windows = std::optional<ArcWindows>;

struct WindowCase {
  const char* name;
  std::vector<double> days;
  Groups groups;
  std::optional<IndexList> in_family;
  Windows expected;
};

TEST(ArcWindows, EdgeCases) {
  const std::vector<WindowCase> cases = {
      {"two observations give none, whatever the solution", {0, 1}, Groups{{{0, 1}}}, IndexList{0, 1}, std::nullopt},
      {"two within 15 days of the seed give none, however many outside", {-40, -1, 1, 20, 30, 50}, std::nullopt,
       std::nullopt, std::nullopt},
      {"both bounds of the default span are inclusive", {-15, 0, 15, 15.5}, std::nullopt, std::nullopt,
       ArcWindows{{0, 1, 2}, {3}}},
      // in_family of two entries: the core is the span of the first group
      // (days 0 to 2), which also takes in index 3 at day 1.
      {"a short in-family list falls back to the first group", {0, 2, 40, 1, 50}, Groups{{{0, 1}, {2, 4}}},
       IndexList{0, 1}, ArcWindows{{0, 1, 3}, {2, 4}}},
      {"in-family without groups uses the default span", {-20, -3, 0, 3, 20}, std::nullopt, IndexList{0, 1, 4},
       ArcWindows{{1, 2, 3}, {4}, {0}}},
      {"an in-family core keeps its given order", {0, 5, 10, 3, 12},
       Groups{{{0}}}, IndexList{2, 0, 3, 1}, ArcWindows{{2, 0, 3, 1}, {4}}},
      // Core days 0..10 from in_family {0, 1, 2}; index 3 at day 5 is not in
      // it and falls between the later and earlier sides.
      {"an in-family core leaves its inner outsiders out", {0, 10, 4, 5, 11}, Groups{{{0}}}, IndexList{0, 1, 2},
       ArcWindows{{0, 1, 2}, {4}}},
      {"only the first opposition group is read", {0, 1, 2, 100, 101}, Groups{{{0, 2}, {3, 4}}}, std::nullopt,
       ArcWindows{{0, 1, 2}, {3, 4}}},
      // Core ends at day 2: later ones at +1, +31 and +31.5 days.
      {"+1, +31, +31.5: the +31 observation joins the first window", {0, 1, 2, 33.5, 3, 33}, Groups{{{0, 2}}},
       std::nullopt, ArcWindows{{0, 1, 2}, {4, 5}, {3}}},
      {"earlier ones only: windows go back in time", {0, 1, 2, -1, -31, -31.5, -100}, Groups{{{0, 2}}}, std::nullopt,
       ArcWindows{{0, 1, 2}, {3, 4}, {5}, {6}}},
      {"both sides alternate, later first", {0, 1, 2, -1, 50, -60, 100, 150}, Groups{{{0, 2}}}, std::nullopt,
       ArcWindows{{0, 1, 2}, {4}, {3}, {6}, {5}, {7}}},
      {"equal epochs keep index order on both sides", {0, 1, 2, 10, 10, -5, -5}, Groups{{{0, 2}}}, std::nullopt,
       ArcWindows{{0, 1, 2}, {3, 4}, {5, 6}}},
      {"a NaN epoch is in no window and moves no span", {0, kNaN, 1, 2, 40}, Groups{{{0, 1, 3}}}, std::nullopt,
       ArcWindows{{0, 2, 3}, {4}}},
      {"a core of NaN epochs is empty", {kNaN, kNaN, 1, 2}, Groups{{{0, 1}}}, std::nullopt, std::nullopt},
      {"an empty groups list counts as none", {-1, 0, 1, 40}, Groups{std::vector<IndexList>{}}, std::nullopt,
       ArcWindows{{0, 1, 2}, {3}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arc_windows(kRef, c.groups, c.in_family, arc(c.days)), c.expected);
  }
}

TEST(ArcWindows, EpochsAreComparedOnTheTdbScale) {
  // UTC observations: TDB is about 69 s ahead in 2023, so a UTC date 30 s
  // short of the span's end lies beyond it in TDB, and one 100 s short
  // lies inside.
  const double day = 1.0 / 86400.0;
  std::vector<FitObservation> obs;
  for (double d : {-1.0, 0.0, 1.0, 15.0 - 30 * day, 15.0 - 100 * day}) {
    obs.push_back(at(trelline::Epoch::try_from_mjd_utc(kRef + d).value()));
  }
  EXPECT_EQ(arc_windows(kRef, std::nullopt, std::nullopt, obs), (ArcWindows{{0, 1, 2, 4}, {3}}));
}

TEST(ArcWindows, FromAnInitialOrbit) {
  IodOutcome iod;
  iod.state.t = trelline::Epoch::from_mjd_tdb(kRef);
  const auto obs = arc({-20, 0, 1, 2, 100});
  EXPECT_EQ(arc_windows(iod, obs), (ArcWindows{{1, 2, 3}, {4}, {0}}));
  iod.apparitions = std::vector<IndexList>{{3, 4}, {0, 1, 2}};
  iod.window = IndexList{1, 2, 3, 0};
  EXPECT_EQ(arc_windows(iod, obs), (ArcWindows{{1, 2, 3, 0}, {4}}));
  iod.window.reset();
  EXPECT_EQ(arc_windows(iod, obs), std::nullopt);  // the first group, days 2 to 100, holds only two
}

}}  // namespace
}  // namespace morvek
