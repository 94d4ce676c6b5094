// Dense samples of encounters and their output blocks. The trajectories are
// straight lines built from segments, in the still-body system where the
// Earth stands at (1 au, 0, 0): every sample has a closed-form state, and the
// second-order segments carry the transition matrix of a straight line,
// [[I, (t - t0) I], [0, I]], with a fixed synthetic second-partial table
// that shows where each tensor entry lands; a real second-order run past
// the still Earth goes through every step of the batch lists. Re-centred
// rows are checked against the DE405 body states.
#include "trelline/propagation/encounters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "quennic/jets.hpp"
#include "trelline/body_states.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/orbit.hpp"
#include "trelline/propagation/entry_fixture_test.hpp"
#include "trelline/propagation/force_free_fixture_test.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using J2 = quennic::Jet2<6>;
using V3 = std::array<double, 3>;

constexpr double kT0 = 60000.0;     // MJD TDB: start of integration, where the STM is the identity
constexpr double kTc = kT0 + 10.0;  // closest approach to the Earth
constexpr double kD = 0.01;         // au, miss distance
constexpr double kW = 0.01;         // au/day, speed
const double kInf = std::numeric_limits<double>::infinity();

// Positions agree to this (au): a line evaluated through segments and two
// ephemeris additions carries a few roundings of numbers near 1 au.
constexpr double kLineTol = 1e-12;

// A straight line p(t) = p0 + (t - kT0) v about a centre (absent: the
// barycentre).
struct Line {
  V3 p0;
  V3 v;
  std::optional<Origin> centre;
  V3 at(double t) const { return {p0[0] + (t - kT0) * v[0], p0[1] + (t - kT0) * v[1], p0[2] + (t - kT0) * v[2]}; }
};

// Passes the Earth at distance kD at kTc, geocentric segments.
const Line kGeocentric{{kD, -10.0 * kW, 0.0}, {0.0, kW, 0.0}, Origin::earth()};

// The synthetic second partial d2 x_i / (d a d b) of the position
// components; the velocity has none.
double hessian_entry(std::size_t i, std::size_t a, std::size_t b) {
  return i < 3 ? 1e-3 * static_cast<double>(100 * (i + 1) + 10 * std::max(a, b) + std::min(a, b)) : 0.0;
}

Matrix6 line_stm(double t) {
  Matrix6 m{};
  for (std::size_t k = 0; k < 6; ++k) m[k][k] = 1.0;
  for (std::size_t k = 0; k < 3; ++k) m[k][k + 3] = t - kT0;
  return m;
}

// Segments of `step` days from `from` to `to` with uniform motion.
OrbitTrajectory line_trajectory(const Line& line, double from, double to, double step = 2.0,
                                bool second_order = true) {
  std::vector<DenseSegment<double>> plain;
  std::vector<DenseSegment<J2>> jets;
  for (double ts = from; ts < to; ts += step) {
    const V3 p = line.at(ts);
    Gr15Segment<double> g;
    g.central_body = line.centre;
    g.t_start = ts;
    g.step = step;
    g.start_position = p;
    g.start_velocity = line.v;
    plain.emplace_back(g);

    Gr15Segment<J2> j;
    j.central_body = line.centre;
    j.t_start = ts;
    j.step = step;
    for (std::size_t k = 0; k < 3; ++k) {
      j.start_position[k] = J2::constant(p[k]);
      j.start_position[k].c[J2::grad_offset + k] = 1.0;
      j.start_position[k].c[J2::grad_offset + k + 3] = ts - kT0;
      for (std::size_t a = 0; a < 6; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
          j.start_position[k].c[J2::hessian_offset + quennic::packed_index(a, b)] = hessian_entry(k, a, b);
        }
      }
      j.start_velocity[k] = J2::constant(line.v[k]);
      j.start_velocity[k].c[J2::grad_offset + k + 3] = 1.0;
    }
    jets.emplace_back(std::move(j));
  }
  OrbitTrajectory out;
  out.plain = DenseTrajectory<double>::from_list(std::move(plain));
  if (second_order) out.second_order = DenseTrajectory<J2>::from_list(std::move(jets));
  return out;
}

template <EventKind K>
TaggedEvent event(const std::string& id, double t, std::optional<Origin> body = Origin::earth(),
                  std::size_t orbit = 0, event_payload::PayloadOf<K> payload = {}) {
  return {EventRecord::make<K>(id, std::nullopt, body ? body->display_name() : "", Epoch::from_mjd_tdb(t), body,
                               std::move(payload)),
          orbit};
}

TaggedApproach approach(const std::string& id, double t, std::size_t orbit = 0, const Origin& body = Origin::earth()) {
  CloseApproachRecord r;
  r.orbit_id = id;
  r.body = body;
  r.t_ca = Epoch::from_mjd_tdb(t);
  r.distance_au = kD;
  r.distance_km = kD * kAuKilometres;
  return {r, orbit};
}

TaggedEvent periapsis_of(const TaggedApproach& a) { return {EventRecord::periapsis(a.record), a.orbit}; }

// Everything a sampling call borrows, held together.
struct Batch {
  std::vector<TaggedEvent> events;
  std::vector<TaggedApproach> approaches;
  std::vector<const OrbitTrajectory*> trajectories;
  std::vector<double> earliest_row;
  double cadence = 0.25;

  DenseSamplingInputs inputs() const {
    return DenseSamplingInputs{events, approaches, trajectories, earliest_row,
                               *testing_fixture::force_free_system(), Frame::ICRF, cadence};
  }
};

std::vector<double> epochs_of(const std::vector<EncounterSample>& samples) {
  std::vector<double> out;
  for (const EncounterSample& s : samples) out.push_back(s.coordinates.t.mjd_tdb());
  return out;
}

// The sample's state relative to the Earth, from the still Earth at
// (1, 0, 0) for a barycentric row.
V3 geocentric_position(const CartesianCoordinates& c) {
  if (c.origin == Origin::earth()) return {c.x, c.y, c.z};
  return {c.x - testing_fixture::kStillEarth[0], c.y - testing_fixture::kStillEarth[1],
          c.z - testing_fixture::kStillEarth[2]};
}

// Every sample on the line, with the line's transition data.
void expect_on_line(const std::vector<EncounterSample>& samples, const Line& line) {
  for (const EncounterSample& s : samples) {
    const double t = s.coordinates.t.mjd_tdb();
    SCOPED_TRACE(t);
    const V3 p = line.at(t);
    const V3 got = geocentric_position(s.coordinates);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], p[k], kLineTol);
    EXPECT_NEAR(s.coordinates.vy, line.v[1], kLineTol);
    EXPECT_EQ(s.coordinates.frame, Frame::ICRF);
    ASSERT_TRUE(s.transition);
    const Matrix6 stm = line_stm(t);
    for (std::size_t i = 0; i < 6; ++i) {
      // (t - t0) of ten days from a segment's start plus h theta: a few
      // roundings of numbers near 10.
      for (std::size_t a = 0; a < 6; ++a) EXPECT_NEAR(s.transition->first[i][a], stm[i][a], 1e-13);
      for (std::size_t a = 0; a < 6; ++a) {
        for (std::size_t b = 0; b < 6; ++b) EXPECT_EQ(s.transition->second[36 * i + 6 * a + b], hessian_entry(i, a, b));
      }
    }
  }
}

TEST(DenseCadence, NonPositiveOrNonFiniteTakesFiveMinutes) {
  const struct {
    double in, out;
  } cases[] = {{0.25, 0.25},  {1e-6, 1e-6}, {0.0, 1.0 / 288.0},  {-1.0, 1.0 / 288.0},
               {kInf, 1.0 / 288.0}, {-kInf, 1.0 / 288.0}, {std::numeric_limits<double>::quiet_NaN(), 1.0 / 288.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dense_cadence(c.in), c.out);
  }
}

// --- close approaches on the grid -----------------------------------------------

struct GridCase {
  const char* name;
  std::vector<TaggedEvent> extra;  // besides the approach's own periapsis
  std::vector<double> epochs;
};

TEST(SampleEncounters, UncoveredApproachOnTheGridWithItsEventEpochs) {
  const OrbitTrajectory trajectory = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  std::vector<double> grid;
  for (int k = 0; k <= 8; ++k) grid.push_back(kTc - 1.0 + 0.25 * k);  // quarter days: exact
  std::vector<double> with_shadow = grid;
  with_shadow.insert(with_shadow.begin() + 5, kTc + 0.1);
  std::vector<double> replaced = grid;
  replaced[2] = kTc - 0.5 + 0.5e-9;
  // Zone marks that pair away from the approach bound its span: a start
  // at -0.3 closes at -0.2, and the end at +0.4 has no start.
  std::vector<double> bounded;
  for (double t = kTc - 0.3; t <= kTc + 0.4 + 0.125; t += 0.25) bounded.push_back(t);
  bounded.insert(bounded.end(), {kTc - 0.2, kTc + 0.4});
  std::sort(bounded.begin(), bounded.end());
  bounded.insert(std::lower_bound(bounded.begin(), bounded.end(), kTc), kTc);

  const std::vector<GridCase> cases{
      {"nine grid times; the periapsis replaces the middle one", {}, grid},
      {"event epochs in the span are added", {event<EventKind::ShadowEntry>("A", kTc + 0.1),
                                              event<EventKind::ShadowExit>("A", kTc + 1.5)}, with_shadow},
      {"a grid time 0.5e-9 day from a periapsis becomes the periapsis",
       {periapsis_of(approach("A", kTc - 0.5 + 0.5e-9, 0, Origin::moon()))}, replaced},
      {"zone marks bound the span",
       {event<EventKind::CloseApproachStart>("A", kTc - 0.3), event<EventKind::CloseApproachEnd>("A", kTc - 0.2),
        event<EventKind::CloseApproachEnd>("A", kTc + 0.4)},
       bounded},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    b.approaches = {approach("A", kTc)};
    b.events = c.extra;
    b.events.push_back(periapsis_of(b.approaches[0]));
    std::stable_sort(b.events.begin(), b.events.end(), [](const TaggedEvent& x, const TaggedEvent& y) {
      return x.record.epoch().mjd_tdb() < y.record.epoch().mjd_tdb();
    });
    b.trajectories = {&trajectory};
    b.earliest_row = {kInf};
    // Marks that pair into a window of their own sample it as encounter 2.
    std::vector<EncounterSample> samples;
    for (EncounterSample& s : sample_encounters(b.inputs())) {
      if (s.encounter_index == 1) samples.push_back(std::move(s));
      else EXPECT_EQ(s.encounter_index, 2u);
    }
    const std::vector<double> got = epochs_of(samples);
    ASSERT_EQ(got.size(), c.epochs.size());
    // Grid times are sums of quarter days; the bounded case's sums start
    // at kTc - 0.3 and drift by a few ulps of 60010.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.epochs[i], 1e-10);
    for (const EncounterSample& s : samples) {
      EXPECT_EQ(s.encounter_index, 1u);
      EXPECT_EQ(s.orbit_id, "A");
      EXPECT_EQ(s.orbit, 0u);
      EXPECT_EQ(s.coordinates.origin, Origin::earth());  // the segments' centre
    }
    expect_on_line(samples, kGeocentric);
  }
}

TEST(SampleEncounters, GridStopsAtTheSampleCap) {
  const OrbitTrajectory trajectory = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  Batch b;
  b.approaches = {approach("A", kTc)};
  b.trajectories = {&trajectory};
  b.earliest_row = {kInf};
  b.cadence = 1e-6;  // two million grid times over two days
  EXPECT_EQ(sample_encounters(b.inputs()).size(), kMaxSamplesPerEncounter);
}

// --- windows --------------------------------------------------------------------

struct WindowCase {
  const char* name;
  std::vector<TaggedEvent> events;
  std::vector<double> earliest_row;
  // (orbit, body, start, end)
  std::vector<std::tuple<std::size_t, Origin, double, double>> windows;
};

TEST(EncounterWindows, PairsMarksPerOrbitAndBody) {
  const Origin earth = Origin::earth(), moon = Origin::moon();
  const std::vector<WindowCase> cases{
      {"a zone inside a capture is dropped, others stay",
       {event<EventKind::CaptureStart>("A", kTc - 1.0), event<EventKind::CloseApproachStart>("A", kTc - 0.9, moon),
        event<EventKind::CloseApproachStart>("A", kTc - 0.3), event<EventKind::CloseApproachEnd>("A", kTc - 0.8, moon),
        event<EventKind::CloseApproachEnd>("A", kTc + 0.3), event<EventKind::CaptureEnd>("A", kTc + 1.0),
        event<EventKind::CloseApproachStart>("A", kTc + 2.0), event<EventKind::CloseApproachEnd>("A", kTc + 3.0)},
       {kInf, kInf},
       // Captures first; the zones in the order of their group's first mark.
       {{0, earth, kTc - 1.0, kTc + 1.0}, {0, moon, kTc - 0.9, kTc - 0.8}, {0, earth, kTc + 2.0, kTc + 3.0}}},
      // Paired, they would make [kTc - 0.5, kTc + 0.2].
      {"two orbits sharing an id never pair",
       {event<EventKind::CaptureStart>("A", kTc - 0.5, earth, 0), event<EventKind::CaptureEnd>("A", kTc + 0.2, earth, 1)},
       {kInf, kInf},
       {{0, earth, kTc - 0.5, kTc + 0.5}}},
      {"an end without a start opens at the orbit's first row",
       {event<EventKind::CaptureEnd>("A", kTc, earth, 1)}, {kTc - 5.0, kTc - 2.0}, {{1, earth, kTc - 2.0, kTc}}},
      {"no window when the first row is not earlier",
       {event<EventKind::CaptureEnd>("A", kTc, earth, 1)}, {kTc - 5.0, kTc}, {}},
      {"no window without rows", {event<EventKind::CaptureEnd>("A", kTc, earth, 0)}, {kInf}, {}},
      {"an open start ends at the orbit's first impact on the body",
       {event<EventKind::CaptureStart>("A", kTc - 0.5), event<EventKind::Impact>("A", kTc + 0.1, moon),
        event<EventKind::Impact>("A", kTc + 0.2, earth, 1), event<EventKind::Impact>("A", kTc + 0.3)},
       {kInf, kInf},
       {{0, earth, kTc - 0.5, kTc + 0.3}}},
      {"nested starts close at the outer end",
       {event<EventKind::CaptureStart>("A", kTc), event<EventKind::CaptureStart>("A", kTc + 1.0),
        event<EventKind::CaptureEnd>("A", kTc + 2.0), event<EventKind::CaptureEnd>("A", kTc + 3.0)},
       {kInf},
       {{0, earth, kTc, kTc + 3.0}}},
  };
  const OrbitTrajectory trajectory = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    b.events = c.events;
    b.earliest_row = c.earliest_row;
    b.trajectories.assign(c.earliest_row.size(), &trajectory);
    const std::vector<EncounterWindow> got = encounter_windows(b.inputs());
    ASSERT_EQ(got.size(), c.windows.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [orbit, body, start, end] = c.windows[i];
      EXPECT_EQ(got[i].orbit, orbit);
      EXPECT_EQ(got[i].orbit_id, "A");
      EXPECT_EQ(got[i].body, body);
      EXPECT_EQ(got[i].start, start);
      EXPECT_EQ(got[i].end, end);
    }
  }
}

// The adaptive times of a window over the closed-form geocentric line.
std::vector<double> adaptive_chain(double start, double end) {
  std::vector<double> out;
  for (double t = start;;) {
    out.push_back(t);
    const V3 r = kGeocentric.at(t), v = kGeocentric.v;
    const V3 c{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const double rr = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const double h = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    t += std::clamp(2.0 * std::numbers::pi / 125.0 * rr / h, 0.002, 8.0);
    if (t > end + 0.002) return out;
  }
}

TEST(SampleEncounters, ZoneCoveredApproachIsSampledAdaptivelyAboutTheBody) {
  // Barycentric segments: the window's samples are made relative to the
  // Earth through the ephemeris.
  const Line barycentric{{1.0 + kD, -10.0 * kW, 0.0}, {0.0, kW, 0.0}, std::nullopt};
  const OrbitTrajectory trajectory = line_trajectory(barycentric, kT0, kT0 + 20.0);
  Batch b;
  b.approaches = {approach("A", kTc)};
  b.events = {event<EventKind::CloseApproachStart>("A", kTc - 0.3), periapsis_of(b.approaches[0]),
              event<EventKind::CloseApproachEnd>("A", kTc + 0.3)};
  b.trajectories = {&trajectory};
  b.earliest_row = {kInf};
  const std::vector<EncounterSample> samples = sample_encounters(b.inputs());

  std::vector<double> expected = adaptive_chain(kTc - 0.3, kTc + 0.3);
  const std::vector<double> events{kTc - 0.3, kTc, kTc + 0.3};
  std::erase_if(expected, [&](double t) {
    return std::any_of(events.begin(), events.end(), [t](double e) { return std::fabs(t - e) <= 1e-9; });
  });
  expected.insert(expected.end(), events.begin(), events.end());
  std::sort(expected.begin(), expected.end());
  const std::vector<double> got = epochs_of(samples);
  ASSERT_EQ(got.size(), expected.size());
  // About 0.05 day per step near this passage (1/125 of the turn time
  // d/w = 1 day), far below the quarter-day grid.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i] - got[i - 1], 0.06);
  // Steps from states that differ from the closed form by roundings.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-11);
  for (const EncounterSample& s : samples) {
    EXPECT_EQ(s.encounter_index, 1u);  // the covered approach took no number
    EXPECT_EQ(s.coordinates.origin, Origin::earth());
  }
  expect_on_line(samples, kGeocentric);
}

TEST(SampleEncounters, ShortWindowIsSkippedWithoutANumber) {
  const Line barycentric{{1.0 + kD, -10.0 * kW, 0.0}, {0.0, kW, 0.0}, std::nullopt};
  const OrbitTrajectory trajectory = line_trajectory(barycentric, kT0, kT0 + 20.0);
  Batch b;
  b.events = {event<EventKind::CloseApproachStart>("A", kTc - 0.3),
              event<EventKind::CloseApproachEnd>("A", kTc - 0.3 + 0.0009),
              event<EventKind::CloseApproachStart>("A", kTc, Origin::moon()),
              event<EventKind::CloseApproachEnd>("A", kTc + 0.2, Origin::moon())};
  b.trajectories = {&trajectory};
  b.earliest_row = {kInf};
  const std::vector<EncounterSample> samples = sample_encounters(b.inputs());
  ASSERT_FALSE(samples.empty());
  for (const EncounterSample& s : samples) {
    EXPECT_EQ(s.encounter_index, 1u);
    EXPECT_EQ(s.coordinates.origin, Origin::moon());
    EXPECT_GE(s.coordinates.t.mjd_tdb(), kTc);
    const V3 p = kGeocentric.at(s.coordinates.t.mjd_tdb());
    // The still Moon stands 384400 km above the Earth along z.
    EXPECT_NEAR(s.coordinates.z, p[2] - 384400.0 / kAuKilometres, kLineTol);
    EXPECT_NEAR(s.coordinates.x, p[0], kLineTol);
  }
}

TEST(SampleEncounters, CaptureEndedByAnImpactEndsOnTheImpactState) {
  const OrbitTrajectory trajectory = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  event_payload::Impact hit;
  hit.relative_position = {1e-5, 2e-5, 3e-5};
  hit.relative_velocity = {4e-3, 5e-3, 6e-3};
  const double t_impact = kTc + 0.2;
  Batch b;
  b.events = {event<EventKind::CaptureStart>("A", kTc - 0.5), event<EventKind::ShadowEntry>("A", kTc - 0.1),
              event<EventKind::Impact>("A", t_impact, Origin::earth(), 0, hit)};
  b.trajectories = {&trajectory};
  b.earliest_row = {kInf};
  const std::vector<EncounterSample> samples = sample_encounters(b.inputs());
  ASSERT_GT(samples.size(), 3u);
  const EncounterSample& last = samples.back();
  EXPECT_EQ(last.coordinates.t.mjd_tdb(), t_impact);
  EXPECT_EQ(last.coordinates.origin, Origin::earth());
  EXPECT_EQ((V3{last.coordinates.x, last.coordinates.y, last.coordinates.z}), hit.relative_position);
  EXPECT_EQ((V3{last.coordinates.vx, last.coordinates.vy, last.coordinates.vz}), hit.relative_velocity);
  ASSERT_TRUE(last.transition);
  EXPECT_NEAR(last.transition->first[0][3], t_impact - kT0, 1e-13);  // roundings of numbers near 10
  const auto at_impact = std::count_if(samples.begin(), samples.end(), [&](const EncounterSample& s) {
    return std::fabs(s.coordinates.t.mjd_tdb() - t_impact) <= 1e-9;
  });
  EXPECT_EQ(at_impact, 1);
  const std::vector<double> epochs = epochs_of(samples);
  EXPECT_EQ(std::count(epochs.begin(), epochs.end(), kTc - 0.1), 1);
  EXPECT_EQ(samples.front().coordinates.t.mjd_tdb(), kTc - 0.5);
  std::vector<EncounterSample> before_last(samples.begin(), samples.end() - 1);
  expect_on_line(before_last, kGeocentric);
}

TEST(SampleEncounters, EachOrbitOnItsOwnTrajectoryAndWindows) {
  // Orbit 1 shares the id and passes 0.02 au away; its zone covers orbit
  // 0's approach epoch but not orbit 0. Orbit 2 kept no trajectory.
  const Line other{{2.0 * kD, -10.0 * kW, 0.0}, {0.0, kW, 0.0}, Origin::earth()};
  const OrbitTrajectory t0 = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  const OrbitTrajectory t1 = line_trajectory(other, kT0, kT0 + 20.0);
  Batch b;
  b.approaches = {approach("A", kTc, 0), approach("A", kTc, 2), approach("A", kTc + 0.01, 1)};
  b.events = {event<EventKind::CloseApproachStart>("A", kTc - 0.3, Origin::earth(), 1), periapsis_of(b.approaches[0]),
              event<EventKind::CloseApproachEnd>("A", kTc + 0.3, Origin::earth(), 1)};
  b.trajectories = {&t0, &t1, nullptr};
  b.earliest_row = {kInf, kInf, kInf};
  const std::vector<EncounterSample> samples = sample_encounters(b.inputs());
  std::vector<EncounterSample> first, second;
  for (const EncounterSample& s : samples) {
    ASSERT_NE(s.orbit, 2u);
    (s.orbit == 0 ? first : second).push_back(s);
  }
  ASSERT_EQ(first.size(), 9u);  // the grid with the periapsis in the middle
  for (const EncounterSample& s : first) EXPECT_EQ(s.encounter_index, 1u);
  expect_on_line(first, kGeocentric);
  // Orbit 2's approach took number 2 without samples; the window is 3.
  ASSERT_FALSE(second.empty());
  for (const EncounterSample& s : second) EXPECT_EQ(s.encounter_index, 3u);
  expect_on_line(second, other);
}

TEST(DropSamplesAfterImpact, RemovesSamplesStrictlyAfterTheirOrbitsImpact) {
  std::vector<EncounterSample> samples;
  for (const auto& [id, t] : std::vector<std::pair<std::string, double>>{
           {"A", kTc - 1.0}, {"A", kTc}, {"A", kTc + 1e-9}, {"B", kTc + 1.0}, {"A", kTc + 2.0}}) {
    EncounterSample s;
    s.orbit_id = id;
    s.coordinates.t = Epoch::from_mjd_tdb(t);
    samples.push_back(s);
  }
  drop_samples_after_impact(samples, {{"A", kTc, 0}});
  EXPECT_EQ(epochs_of(samples), (std::vector<double>{kTc - 1.0, kTc, kTc + 1.0}));
}

// --- output blocks --------------------------------------------------------------

EncounterSample sample(std::size_t orbit, const std::string& id, const Origin& origin, std::uint32_t index, double t,
                       bool transition = true) {
  EncounterSample s;
  s.orbit = orbit;
  s.orbit_id = id;
  s.encounter_index = index;
  const V3 p = kGeocentric.at(t);
  s.coordinates = CartesianCoordinates{Epoch::from_mjd_tdb(t), p[0], p[1], p[2], 0.0, kW, 0.0, Frame::ICRF, origin};
  if (transition) {
    Stt stt{};
    for (std::size_t i = 0; i < 216; ++i) stt[i] = 1e-4 * static_cast<double>(i);
    s.transition = std::pair<Matrix6, Stt>{line_stm(t), stt};
  }
  return s;
}

Matrix6 initial_covariance() {
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) p[i][j] = 1e-12 * (i == j ? 10.0 + i : 1.0 / (1.0 + i + j));
  }
  return p;
}

struct BlockSetup {
  std::vector<std::optional<std::string>> object_ids{std::string("obj-0"), std::nullopt};
  std::vector<std::optional<Matrix6>> covariances{initial_covariance(), initial_covariance()};
  std::vector<TaggedEvent> events;
  std::shared_ptr<const DynamicalSystem> system = testing_fixture::force_free_system();
  bool barycentric = false;

  BlockContext context() const { return BlockContext{object_ids, covariances, events, *system, Frame::ICRF, barycentric}; }
};

TEST(OutputBlocks, OneBlockPerRunOfOrbitOriginAndEncounter) {
  const Origin sun = Origin::sun(), earth = Origin::earth();
  std::vector<EncounterSample> samples{sample(0, "A", sun, 1, kTc - 2.0), sample(0, "A", sun, 1, kTc - 1.0),
                                       sample(0, "A", earth, 1, kTc),     sample(0, "A", earth, 1, kTc + 0.5),
                                       sample(0, "A", earth, 2, kTc + 1.0), sample(1, "A", earth, 2, kTc + 1.5),
                                       sample(0, "A", earth, 2, kTc + 2.0)};
  const BlockSetup setup;
  const std::vector<OutputBlock> blocks = output_blocks(std::move(samples), setup.context());
  const struct {
    Origin origin;
    std::size_t rows;
    double start, end;
    std::optional<std::string> object_id;
  } expected[] = {{sun, 2, kTc - 2.0, kTc - 1.0, "obj-0"},  {earth, 2, kTc, kTc + 0.5, "obj-0"},
                  {earth, 1, kTc + 1.0, kTc + 1.0, "obj-0"}, {earth, 1, kTc + 1.5, kTc + 1.5, std::nullopt},
                  {earth, 1, kTc + 2.0, kTc + 2.0, "obj-0"}};
  ASSERT_EQ(blocks.size(), std::size(expected));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i].origin, expected[i].origin);
    EXPECT_EQ(blocks[i].orbit_id, "A");
    EXPECT_EQ(blocks[i].object_id, expected[i].object_id);
    EXPECT_EQ(blocks[i].states.size(), expected[i].rows);
    EXPECT_EQ(blocks[i].start, expected[i].start);
    EXPECT_EQ(blocks[i].end, expected[i].end);
    for (std::size_t r = 0; r < blocks[i].states.size(); ++r) {
      EXPECT_EQ(blocks[i].states.coordinates()[r].origin, expected[i].origin);  // not re-centred
    }
  }
  EXPECT_TRUE(output_blocks({}, setup.context()).empty());
}

TEST(OutputBlocks, CovariancesAndChainFromTheSampledTransitions) {
  const OrbitTrajectory trajectory = line_trajectory(kGeocentric, kT0, kT0 + 20.0);
  Batch b;
  b.approaches = {approach("A", kTc)};
  b.events = {periapsis_of(b.approaches[0])};
  b.trajectories = {&trajectory};
  b.earliest_row = {kInf};
  std::vector<EncounterSample> samples = sample_encounters(b.inputs());
  ASSERT_EQ(samples.size(), 9u);
  samples[4].transition.reset();  // the periapsis sample without transition data

  BlockSetup setup;
  setup.events = b.events;
  const std::vector<OutputBlock> blocks = output_blocks(std::move(samples), setup.context());
  ASSERT_EQ(blocks.size(), 1u);
  const OutputBlock& block = blocks[0];
  ASSERT_EQ(block.states.size(), 9u);
  ASSERT_TRUE(block.chain);
  const SensitivityChain& chain = *block.chain;
  ASSERT_EQ(chain.size(), 8u);
  EXPECT_EQ(chain.initial_covariance, initial_covariance());
  EXPECT_EQ(chain.origin, Origin::earth());
  EXPECT_EQ(chain.frame, Frame::ICRF);
  const Matrix6 p0 = initial_covariance();
  std::size_t c = 0;
  for (std::size_t r = 0; r < 9; ++r) {
    const double t = block.states.coordinates()[r].t.mjd_tdb();
    SCOPED_TRACE(t);
    const std::optional<Matrix6>& cov = block.states.covariances()[r];
    if (r == 4) {
      EXPECT_FALSE(cov);
      continue;
    }
    ASSERT_TRUE(cov);
    // Phi P0 Phi^T of the line, written out: P_xx + dt (P_xv + P_vx) + dt^2 P_vv.
    const double dt = t - kT0;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) {
        double want = p0[i][j];
        if (i < 3) want += dt * p0[i + 3][j];
        if (j < 3) want += dt * p0[i][j + 3];
        if (i < 3 && j < 3) want += dt * dt * p0[i + 3][j + 3];
        // The entries reach about 1e-9; the sampled STM carries roundings
        // of dt near 10.
        EXPECT_NEAR((*cov)[i][j], want, 1e-22);
      }
    }
    EXPECT_EQ(chain.epochs[c], t);
    EXPECT_EQ(chain.resolved_kinds[c], (ResolvedKind{ResolvedKind::Tag::SecondOrder, 0}));
    ASSERT_NE(chain.stts.get(c), nullptr);
    EXPECT_EQ((*chain.stts.get(c))[36 * 1 + 6 * 4 + 2], hessian_entry(1, 4, 2));
    EXPECT_FALSE(chain.stts3.has(c));
    EXPECT_FALSE(chain.stms_wide.has(c));
    ++c;
  }
}

TEST(OutputBlocks, NoInitialCovarianceGivesNoCovariancesAndNoChain) {
  BlockSetup setup;
  setup.covariances = {std::nullopt};
  std::vector<EncounterSample> samples{sample(0, "A", Origin::earth(), 1, kTc), sample(0, "A", Origin::earth(), 1, kTc + 1)};
  const std::vector<OutputBlock> blocks = output_blocks(std::move(samples), setup.context());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(blocks[0].chain);
  for (const auto& c : blocks[0].states.covariances()) EXPECT_FALSE(c);
}

TEST(OutputBlocks, EventsOfTheOrbitInsideTheSpan) {
  BlockSetup setup;
  setup.events = {event<EventKind::CloseApproachStart>("A", kTc - 1e-6),
                  event<EventKind::ShadowExit>("A", kTc + 1.0),  // at the end
                  event<EventKind::CaptureStart>("A", kTc + 0.5),
                  {EventRecord::make<EventKind::CovarianceRegimeChange>("A", std::nullopt, "", Epoch::from_mjd_tdb(kTc + 0.5),
                                                                        std::nullopt, {}),
                   0},
                  event<EventKind::Impact>("A", kTc + 0.6, Origin::earth(), 1),  // another orbit, same id
                  event<EventKind::AtmosphericEntry>("A", kTc + 0.7),
                  event<EventKind::ShadowEntry>("A", kTc),  // at the start
                  event<EventKind::CloseApproachEnd>("A", kTc + 1.0 + 1e-6)};
  std::vector<EncounterSample> samples{sample(0, "A", Origin::earth(), 1, kTc), sample(0, "A", Origin::earth(), 1, kTc + 1)};
  const std::vector<OutputBlock> blocks = output_blocks(std::move(samples), setup.context());
  ASSERT_EQ(blocks.size(), 1u);
  std::vector<EventKind> kinds;
  for (const EventRecord& e : blocks[0].events) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::ShadowEntry, EventKind::AtmosphericEntry, EventKind::ShadowExit}));
}

TEST(OutputBlocks, RecentredRowsAddTheBodysBarycentricState) {
  const double t = testing_fixture::kT0;  // inside the DE405 excerpt
  BlockSetup setup;
  setup.system = testing_fixture::basic_system();
  const auto run = [&](bool barycentric, const Origin& origin) {
    setup.barycentric = barycentric;
    std::vector<EncounterSample> samples{sample(0, "A", origin, 1, t), sample(0, "A", origin, 1, t + 3.0)};
    std::vector<OutputBlock> blocks = output_blocks(std::move(samples), setup.context());
    EXPECT_EQ(blocks.size(), 1u);
    return std::move(blocks.at(0));
  };
  const OutputBlock plain = run(false, Origin::earth());
  const OutputBlock moved = run(true, Origin::earth());
  EXPECT_EQ(moved.origin, Origin::earth());
  ASSERT_TRUE(moved.chain);
  EXPECT_EQ(moved.chain->origin, Origin::ssb());
  EXPECT_EQ(plain.chain->origin, Origin::earth());
  for (std::size_t r = 0; r < 2; ++r) {
    const CartesianCoordinates& a = plain.states.coordinates()[r];
    const CartesianCoordinates& m = moved.states.coordinates()[r];
    EXPECT_EQ(a.origin, Origin::earth());
    EXPECT_EQ(m.origin, Origin::ssb());
    const BodyState e = body_state(*setup.system->spk, 399, 0, 0, a.t.mjd_tdb());
    EXPECT_EQ(m.x, a.x + e[0]);
    EXPECT_EQ(m.y, a.y + e[1]);
    EXPECT_EQ(m.z, a.z + e[2]);
    EXPECT_EQ(m.vx, a.vx + e[3]);
    EXPECT_EQ(m.vy, a.vy + e[4]);
    EXPECT_EQ(m.vz, a.vz + e[5]);
    EXPECT_EQ(moved.states.covariances()[r], plain.states.covariances()[r]);  // covariances stay
  }
  const OutputBlock already = run(true, Origin::ssb());
  EXPECT_EQ(already.states.coordinates()[0].x, kGeocentric.at(t)[0]);
}

// A real second-order run in the still-body system: the object passes the
// Earth 0.004 au away on a straight line, and every step of the batch lists
// leads to samples on that line whose block covariances are Phi P0 Phi^T
// with the line's Phi = [[I, (t - t0) I], [0, I]]. The GMs are 1e-20 of
// the real ones, so the line holds to the integrator's roundings.
TEST(EncounterPipeline, ForceFreeFlybyOnTheLineWithLineCovariances) {
  const double t0 = 53000.0, tau = 10.0, d = 0.004, w = 0.01;
  const auto sys = testing_fixture::force_free_system();
  const V3 earth = testing_fixture::kStillEarth;
  const V3 r0{earth[0] + d, earth[1] - tau * w, earth[2]}, v{0.0, w, 0.0};
  const auto line_at = [&](double t) { return V3{r0[0], r0[1] + (t - t0) * w, r0[2]}; };
  Coordinates start;
  start.t = Epoch::from_mjd_tdb(t0);
  start.origin = Origin::ssb();
  for (std::size_t k = 0; k < 3; ++k) start.elements[k] = r0[k], start.elements[3 + k] = v[k];
  start.covariance = initial_covariance();
  PropagationConfig config;
  config.integration.dense_output = true;
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
  auto ctx = PropagationContext::from_system(sys);
  // Rows every quarter day end the steps there: with no force the step
  // would otherwise cross the whole zone at once.
  std::vector<double> targets;
  for (int k = 1; k <= 80; ++k) targets.push_back(t0 + 0.25 * k);
  auto run = propagate_orbit("A", std::nullopt, start, targets, ctx, *sys->gm, config);
  ASSERT_TRUE(run.ok()) << run.error().message();
  const OrbitPropagation& p = run.value();
  ASSERT_TRUE(p.trajectory && p.trajectory->second_order);
  ASSERT_TRUE(p.initial_covariance);

  std::vector<TaggedApproach> approaches;
  for (const CloseApproachRecord& r : p.close_approaches) approaches.push_back({r, 0});
  std::vector<TaggedEvent> events;
  for (const EventRecord& e : p.events) events.push_back({e, 0});
  order_close_approaches(approaches);
  append_record_events(events, approaches, {});
  order_events(events);
  before_impact_cut(events, impact_list(events));
  ASSERT_TRUE(std::any_of(approaches.begin(), approaches.end(),
                          [](const TaggedApproach& a) { return a.record.body == Origin::earth(); }));

  const std::vector<const OrbitTrajectory*> trajectories{&*p.trajectory};
  const std::vector<double> earliest{t0 + 0.25};
  const DenseSamplingInputs in{events, approaches, trajectories, earliest, *sys, Frame::ICRF, 0.25};
  std::vector<EncounterSample> samples = sample_encounters(in);
  ASSERT_FALSE(samples.empty());
  for (const EncounterSample& s : samples) {
    const double t = s.coordinates.t.mjd_tdb();
    SCOPED_TRACE(t);
    V3 at = line_at(t);
    if (s.coordinates.origin == Origin::earth()) {
      for (std::size_t k = 0; k < 3; ++k) at[k] -= earth[k];
    } else if (s.coordinates.origin == Origin::moon()) {
      at[0] -= earth[0];
      at[2] -= 384400.0 / kAuKilometres;  // the still Moon above the Earth
    } else {
      ASSERT_EQ(s.coordinates.origin, Origin::ssb());
    }
    EXPECT_NEAR(s.coordinates.x, at[0], kLineTol);
    EXPECT_NEAR(s.coordinates.y, at[1], kLineTol);
    EXPECT_NEAR(s.coordinates.z, at[2], kLineTol);
    EXPECT_NEAR(s.coordinates.vy, w, kLineTol);
    EXPECT_TRUE(s.transition);
  }

  const std::vector<std::optional<std::string>> object_ids{std::nullopt};
  const std::vector<std::optional<Matrix6>> covariances{p.initial_covariance};
  const BlockContext context{object_ids, covariances, events, *sys, Frame::ICRF, false};
  const std::size_t n = samples.size();
  const std::vector<OutputBlock> blocks = output_blocks(std::move(samples), context);
  // One zone passage: one block about the Earth.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].origin, Origin::earth());
  std::size_t rows = 0;
  const Matrix6 p0 = *p.initial_covariance;
  for (const OutputBlock& b : blocks) {
    ASSERT_TRUE(b.chain);
    EXPECT_EQ(b.chain->size(), b.states.size());
    for (std::size_t r = 0; r < b.states.size(); ++r, ++rows) {
      const double dt = b.states.coordinates()[r].t.mjd_tdb() - t0;
      const Matrix6& cov = *b.states.covariances()[r];
      for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) {
          double want = p0[i][j];
          if (i < 3) want += dt * p0[i + 3][j];
          if (j < 3) want += dt * p0[i][j + 3];
          if (i < 3 && j < 3) want += dt * dt * p0[i + 3][j + 3];
          // Entries up to about 1e-9; the integrated STM holds the line's
          // to about 1e-12 relative.
          EXPECT_NEAR(cov[i][j], want, 1e-20);
        }
      }
    }
  }
  EXPECT_EQ(rows, n);
}

}}  // namespace
}  // namespace trelline
