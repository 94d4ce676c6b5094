// The plain collection of close-approach rows: filter, order, labels, km
// values and the consistency invariant's text.
#include "trelline/events/close_approach.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// The relative position is built as {0, distance, 0}, so its norm equals distance_au and the row
// passes the consistency check. A test that wants a mismatch must change one of the two
// afterwards.
events::DetectedCloseApproach<double> detection(const Origin& body, std::string name, double distance,
                                                std::optional<double> radius) {
  events::DetectedCloseApproach<double> ca;
  ca.body_radius = radius;
  ca.body_name = std::move(name);
  ca.body = body;
  ca.t_ca = 60100.75;
  ca.distance_au = distance;
  ca.relative_speed = 0.003;
  ca.relative_position = {0.0, distance, 0.0};
  ca.relative_velocity = {0.003, 0.0, 0.0};
  return ca;
}

TEST(CollectCloseApproaches, FilterOrderAndFields) {
  // Builds a fresh list on each call, because collecting empties the list it is given.
  const auto records = [] {
    return std::vector<events::DetectedCloseApproach<double>>{
        detection(Origin::earth(), "Earth", 0.01, 4.2e-5), detection(Origin::moon(), "Moon", 0.02, std::nullopt),
        detection(Origin::earth(), "Earth", 0.03, 4.2e-5)};
  };
  struct Case {
    std::optional<std::vector<Origin>> bodies;
    std::vector<double> distances;
  };
  // An absent filter keeps all three rows, an empty filter keeps none, and a Moon filter keeps
  // only the row at 0.02 au. Absent and empty must stay distinct.
  for (const Case& c : {Case{std::nullopt, {0.01, 0.02, 0.03}}, Case{std::vector<Origin>{}, {}},
                        Case{std::vector<Origin>{Origin::moon()}, {0.02}}}) {
    std::vector<events::DetectedCloseApproach<double>> list = records();
    const std::vector<CloseApproachRecord> rows =
        collect_close_approaches(CloseApproachRequest{c.bodies, "2024 XY", std::nullopt}, std::move(list));
    EXPECT_TRUE(list.empty());
    // Stops the test on a size mismatch, since the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(rows.size(), c.distances.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].distance_au, c.distances[i]);
  }

  std::vector<events::DetectedCloseApproach<double>> list = records();
  const std::vector<CloseApproachRecord> rows =
      collect_close_approaches(CloseApproachRequest{std::nullopt, "2024 XY", "obj"}, std::move(list));
  CloseApproachRecord expected;
  // Derived from the au input with the shared constant and not typed as a decimal, which could
  // round differently.
  expected.body_radius_km = 4.2e-5 * kAuKilometres;
  expected.orbit_id = "2024 XY";
  expected.body_name = "Earth";
  expected.object_id = "obj";
  expected.t_ca = Epoch::from_mjd_tdb(60100.75);
  expected.body = Origin::earth();
  expected.distance_au = 0.01;
  expected.distance_km = 0.01 * kAuKilometres;
  expected.relative_velocity_au_day = 0.003;
  expected.relative_position = {0.0, 0.01, 0.0};
  expected.relative_velocity = {0.003, 0.0, 0.0};
  EXPECT_EQ(rows[0], expected);
  // The Moon detection was given no radius, so its row must leave the kilometre radius absent and
  // not report zero.
  EXPECT_FALSE(rows[1].body_radius_km);
}

TEST(CollectCloseApproaches, InconsistentRecordIsAnInternalError) {
  std::vector<events::DetectedCloseApproach<double>> list = {detection(Origin::earth(), "Earth", 1.0, std::nullopt)};
  // One infinite component makes the norm infinite, while distance_au stays 1.0, which is
  // 149597870.7 km. Those are the two disagreeing values in the expected message.
  list[0].relative_position = {0.0, std::numeric_limits<double>::infinity(), 0.0};
  try {
    (void)collect_close_approaches(CloseApproachRequest{}, std::move(list));
    // Reached only if the call returns; without it a missing throw would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()),
              "DetectedCloseApproach<f64> field-consistency invariant violated: ‖relative_position‖ · KM_PER_AU = inf "
              "but distance_km = 149597870.7 (body = Earth, t_ca = 60100.75)");
  }
}

}}  // namespace
}  // namespace trelline
