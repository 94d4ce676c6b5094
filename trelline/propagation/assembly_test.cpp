#include "trelline/propagation/assembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

constexpr double kT0 = 60000.0;  // MJD TDB of the orbits' start
// TDB - UTC near MJD 60000 (37 leap seconds + 32.184 s), days; the periodic
// TDB - TT term (under 2 ms) is far below the margins this is used with.
constexpr double kTdbMinusUtc = 69.184 / 86400.0;

using Tag = ResolvedKind::Tag;

std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "no failure";
}

StateRow row(double t, TimeScale scale = TimeScale::TDB) {
  StateRow r;
  r.orbit_id = "o";
  r.coordinates = CartesianCoordinates{Epoch{t, scale}, 1.0, 0.0, 0.0, 0.0, 0.017, 0.0, Frame::ICRF, Origin::ssb()};
  return r;
}

// A wide border that names its row by a tag.
std::optional<Boxed<WideCrossCovariance>> border(double tag) {
  WideCrossCovariance w;
  w.set_param_pair(ParamColumn::dt(), ParamColumn::dt(), tag);
  return Boxed<WideCrossCovariance>(w);
}

double border_tag(const std::optional<Boxed<WideCrossCovariance>>& b) {
  return b ? (*b)->param_pair_cross().at(0).cov : std::nan("");
}

Matrix6 stm_tag(double tag) {
  Matrix6 m{};
  m[0][0] = tag;
  return m;
}

// Rows, borders and sensitivity rows at the same epochs; every border and
// STM carries its row's index.
struct Lists {
  std::vector<StateRow> rows;
  WideBorders borders;
  SensitivityRows sensitivity;
};

Lists lists(const std::vector<double>& epochs, bool with_borders = true) {
  Lists l;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    l.rows.push_back(row(epochs[i]));
    if (with_borders) l.borders.push_back(border(static_cast<double>(i)));
    l.sensitivity.push_linear(epochs[i], stm_tag(static_cast<double>(i)));
  }
  return l;
}

// Which original rows survived, read from each of the three lists.
void expect_kept(const Lists& l, const std::vector<std::size_t>& kept, const std::vector<double>& epochs) {
  ASSERT_EQ(l.rows.size(), kept.size());
  ASSERT_EQ(l.sensitivity.size(), kept.size());
  if (!l.borders.empty()) {
    ASSERT_EQ(l.borders.size(), kept.size());
  }
  for (std::size_t j = 0; j < kept.size(); ++j) {
    EXPECT_EQ(l.rows[j].coordinates.t.mjd, epochs[kept[j]]);
    EXPECT_EQ(l.sensitivity.epochs[j], epochs[kept[j]]);
    EXPECT_EQ(l.sensitivity.stms[j][0][0], static_cast<double>(kept[j]));
    if (!l.borders.empty()) {
      EXPECT_EQ(border_tag(l.borders[j]), static_cast<double>(kept[j]));
    }
  }
}

EventRecord impact_at(double t, TimeScale scale = TimeScale::TDB) {
  return EventRecord::make<EventKind::Impact>("o", std::nullopt, "Earth", Epoch{t, scale}, Origin::earth(), {});
}

EventRecord zone(EventKind kind, double t, Origin body = Origin::earth(), TimeScale scale = TimeScale::TDB) {
  const Epoch e{t, scale};
  if (kind == EventKind::CloseApproachStart) {
    return EventRecord::make<EventKind::CloseApproachStart>("o", std::nullopt, body.display_name(), e, body, {});
  }
  return EventRecord::make<EventKind::CloseApproachEnd>("o", std::nullopt, body.display_name(), e, body, {});
}

EventRecord start(double t, Origin body = Origin::earth()) { return zone(EventKind::CloseApproachStart, t, body); }
EventRecord end(double t, Origin body = Origin::earth()) { return zone(EventKind::CloseApproachEnd, t, body); }

// A shadow entry whose illuminated fraction tags it, to follow records
// through a sort.
EventRecord tagged(double t, double tag) {
  return EventRecord::make<EventKind::ShadowEntry>("o", std::nullopt, "Earth", Epoch::from_mjd_tdb(t),
                                                   Origin::earth(), {0.0, tag, 1});
}
double tag_of(const EventRecord& e) { return e.get_if<EventKind::ShadowEntry>()->illuminated_fraction; }

// The cut keeps rows within 1e-9 day beyond the stop epoch on the side of
// the run that stopped, and everything on the other side; rows, borders
// and sensitivity rows lose the same entries.
TEST(Assembly, TruncationAtTheStopEvent) {
  struct Case {
    const char* name;
    std::vector<double> epochs;
    std::optional<EventRecord> stop;
    std::vector<std::size_t> kept;
  };
  const double ts = kT0 + 10.0;
  const double tb = kT0 - 5.0;
  const std::vector<Case> cases = {
      {"no stop event", {kT0 + 1, kT0 + 30, kT0 - 3}, std::nullopt, {0, 1, 2}},
      {"forward stop: +1e-9 kept, +2e-9 dropped, backward rows kept",
       {kT0 + 1, ts, ts + 1e-9, ts + 2e-9, kT0 + 20, kT0 - 1, kT0 - 50},
       impact_at(ts),
       {0, 1, 2, 5, 6}},
      {"backward stop: -1e-9 kept, -2e-9 dropped, forward rows kept",
       {kT0 + 1, kT0 + 20, kT0 - 1, tb, tb - 1e-9, tb - 2e-9, kT0 - 50},
       impact_at(tb),
       {0, 1, 2, 3, 4}},
      {"stop at the start epoch is forward", {kT0, kT0 + 1e-9, kT0 + 1, kT0 - 1}, impact_at(kT0), {0, 1, 3}},
      // The first row lies past the stop's UTC date numerically but before
      // the stop in TDB; the second lies past it in both.
      {"UTC stop compared in TDB", {ts + 5e-4, ts + 1.2e-3}, impact_at(ts + 2e-4, TimeScale::UTC), {0}},
      {"nothing past the stop", {kT0 + 1, kT0 + 2}, impact_at(ts), {0, 1}},
      {"no rows", {}, impact_at(ts), {}},
  };
  for (bool with_borders : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (with_borders ? " with borders" : " without borders"));
      Lists l = lists(c.epochs, with_borders);
      truncate_at_stop_event(l.rows, l.borders, l.sensitivity, c.stop, kT0);
      expect_kept(l, c.kept, c.epochs);
      EXPECT_EQ(l.borders.empty(), !with_borders || c.kept.empty());
    }
  }
}

TEST(Assembly, KeepMaskAndRetainByMask) {
  const std::vector<double> epochs = {kT0 + 1, kT0 + 2, kT0 + 3, kT0 - 1};
  const Lists l = lists(epochs);
  EXPECT_EQ(stop_keep_mask(l.rows, kT0 + 2, kT0), (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(stop_keep_mask(l.rows, kT0 - 0.5, kT0), (std::vector<std::uint8_t>{1, 1, 1, 0}));

  // Any non-zero byte keeps; a longer mask is fine.
  const std::vector<std::uint8_t> mask = {0, 7, 0, 255, 0};
  std::vector<StateRow> rows = l.rows;
  WideBorders borders = l.borders;
  retain_by_mask(rows, mask);
  retain_by_mask(borders, mask);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], l.rows[1]);
  EXPECT_EQ(rows[1], l.rows[3]);
  ASSERT_EQ(borders.size(), 2u);
  EXPECT_EQ(border_tag(borders[0]), 1.0);
  EXPECT_EQ(border_tag(borders[1]), 3.0);
}

// Lists out of lockstep are a defect of the pipeline: the cut refuses them
// with fixed texts instead of pairing rows with the wrong entries.
TEST(Assembly, TruncationLockstepViolations) {
  const std::vector<double> epochs = {kT0 + 1, kT0 + 2, kT0 + 3};
  {
    Lists l = lists(epochs);
    l.borders.pop_back();
    EXPECT_EQ(fatal_text([&] { truncate_at_stop_event(l.rows, l.borders, l.sensitivity, impact_at(kT0 + 2), kT0); }),
              "assertion failed: stop-condition truncation found results/wide_borders out of lockstep "
              "(left: 2, right: 3)");
  }
  {
    // A sensitivity row missing before the stop.
    Lists l = lists(epochs, false);
    l.sensitivity = SensitivityRows{};
    l.sensitivity.push_linear(kT0 + 1, stm_tag(0));
    l.sensitivity.push_linear(kT0 + 3, stm_tag(2));
    EXPECT_EQ(fatal_text([&] { truncate_at_stop_event(l.rows, l.borders, l.sensitivity, impact_at(kT0 + 2), kT0); }),
              "assertion failed: stop-condition truncation broke results/sensitivity lockstep (left: 2, right: 1)");
  }
  {
    // Without a stop event nothing is cut, so nothing is checked either.
    Lists l = lists(epochs);
    l.borders.pop_back();
    truncate_at_stop_event(l.rows, l.borders, l.sensitivity, std::nullopt, kT0);
    EXPECT_EQ(l.borders.size(), 2u);
  }
}

TEST(Assembly, ResolvedKindsByMethod) {
  using M = UncertaintyMethod;
  struct Case {
    M method;
    Tag tag;
  };
  const std::vector<Case> cases = {
      {M{M::FirstOrder{}}, Tag::Linear},   {M{M::SecondOrder{}}, Tag::SecondOrder},
      {M{M::GaussianMixture{}}, Tag::Mixture}, {M{M::ThirdOrder{}}, Tag::ThirdOrder},
      {M{M::SigmaPoint{}}, Tag::Linear},   {M{M::MonteCarlo{}}, Tag::Linear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.to_string());
    EXPECT_EQ(resolved_kind_of(c.method), (ResolvedKind{c.tag, 0}));
  }
  EXPECT_EQ(fill_resolved_kinds(ResolvedKind{Tag::Mixture, 0}, 3),
            std::vector<ResolvedKind>(3, ResolvedKind{Tag::Mixture, 0}));
  EXPECT_TRUE(fill_resolved_kinds(ResolvedKind::linear(), 0).empty());
  EXPECT_EQ(fatal_text([] { resolved_kind_of(M{M::Auto{}}); }), "resolved_kind_of: the Auto method resolves per row");
}

// Against a reference stable sort, on both sides of the insertion-sort
// limit, with many equal epochs and mixed time scales.
TEST(Assembly, SortEventsByEpochIsStable) {
  std::mt19937_64 rng(12345);
  for (std::size_t n : {0u, 1u, 2u, 5u, 19u, 20u, 21u, 22u, 40u, 41u, 97u, 300u}) {
    SCOPED_TRACE(n);
    EventList events;
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct epochs, so that ties are common.
      const double t = kT0 + static_cast<double>(rng() % 7);
      if (rng() % 3 == 0) {
        // A UTC date close to the same instant (TDB - TT makes it differ by
        // up to 2e-8 day, which only reorders against exact ties).
        EventRecord e = tagged(t, static_cast<double>(i));
        e.event_epoch = Epoch{t - kTdbMinusUtc, TimeScale::UTC};
        events.push_back(e);
      } else {
        events.push_back(tagged(t, static_cast<double>(i)));
      }
    }
    EventList expected = events;
    std::stable_sort(expected.begin(), expected.end(), [](const EventRecord& a, const EventRecord& b) {
      return a.epoch().mjd_tdb() < b.epoch().mjd_tdb();
    });
    sort_events_by_epoch(events);
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tag_of(events[i]), tag_of(expected[i])) << "position " << i;
  }
}

// A NaN epoch orders against nothing; the sort still ends with every event
// present and the others in order.
TEST(Assembly, SortEventsByEpochToleratesNaN) {
  for (std::size_t n : {3u, 20u, 21u, 64u}) {
    SCOPED_TRACE(n);
    EventList events;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = (i == 1) ? std::nan("") : kT0 + static_cast<double>((i * 7) % 5);
      events.push_back(tagged(t, static_cast<double>(i)));
    }
    sort_events_by_epoch(events);
    std::vector<double> tags;
    for (const EventRecord& e : events) tags.push_back(tag_of(e));
    std::sort(tags.begin(), tags.end());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tags[i], static_cast<double>(i));
  }
}

TEST(Assembly, CloseApproachWindows) {
  const Origin earth = Origin::earth();
  const Origin moon = Origin::moon();
  const Origin vesta = *Origin::asteroid(4);
  const Origin pallas = *Origin::asteroid(2);
  struct Case {
    const char* name;
    EventList events;
    std::vector<CloseApproachWindow> windows;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {start(1), impact_at(1.5), end(2)}, {{earth, 1, 2}}},
      {"an end without a start", {end(1), start(2), end(3)}, {{earth, 2, 3}}},
      {"a start without an end", {start(1), start(2, moon), end(3, moon)}, {{moon, 2, 3}}},
      {"the later of two starts opens the window", {start(1), start(2), end(3), end(4)}, {{earth, 2, 3}}},
      {"nested windows in the order of their ends",
       {start(1), start(2, moon), end(3, moon), end(4)},
       {{moon, 2, 3}, {earth, 1, 4}}},
      {"asteroids are told apart by number",
       {start(1, vesta), start(2, pallas), end(3, vesta), end(4, pallas)},
       {{vesta, 1, 3}, {pallas, 2, 4}}},
      {"a body's second encounter", {start(1), end(2), start(5), end(6)}, {{earth, 1, 2}, {earth, 5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(close_approach_windows(c.events), c.windows);
  }
}

ImpactProbabilityRecord possible_impact(double t, std::optional<double> nonlinearity, double ip_linear,
                                        std::optional<double> ip_second_order = std::nullopt,
                                        std::optional<double> ip_agm = std::nullopt,
                                        Origin body = Origin::earth()) {
  ImpactProbabilityRecord r;
  r.orbit_id = "o";
  r.body = body;
  r.body_name = body.display_name();
  r.epoch = Epoch::from_mjd_tdb(t);
  r.ip_linear = ip_linear;
  r.ip_second_order = ip_second_order;
  r.nonlinearity = nonlinearity;
  r.ip_agm = ip_agm;
  return r;
}

struct RegimeChange {
  double epoch;
  Tag previous;
  Tag resolved;
  double kappa;
  double below;
  double above;
};

std::vector<RegimeChange> regime_changes(const EventList& events) {
  std::vector<RegimeChange> out;
  for (const EventRecord& e : events) {
    const auto* p = e.get_if<EventKind::CovarianceRegimeChange>();
    if (!p) continue;
    out.push_back({e.epoch().mjd_tdb(), p->previous_kind.tag, p->resolved_kind.tag, p->kappa, p->threshold_below,
                   p->threshold_above});
  }
  return out;
}

// The Auto escalation over one Earth window [10, 14]: the window estimate
// against the two thresholds (first 1, mixture 4 unless a case says
// otherwise), rows inside it raised, a regime-change pair for an escalated
// window.
TEST(Assembly, AutoEscalationOfOneWindow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<ImpactProbabilityRecord> impacts;
    double threshold_first;
    std::optional<double> kappa;  // of the regime changes, when there are any
    Tag inside;
  };
  using R = std::vector<ImpactProbabilityRecord>;
  const std::vector<Case> cases = {
      {"no possible impact", {}, 1.0, std::nullopt, Tag::Linear},
      {"below threshold_first", R{possible_impact(12, 0.999, 1e-3)}, 1.0, std::nullopt, Tag::Linear},
      {"exactly threshold_first", R{possible_impact(12, 1.0, 1e-3)}, 1.0, 1.0, Tag::SecondOrder},
      {"exactly threshold_mixture", R{possible_impact(12, 4.0, 1e-3)}, 1.0, 4.0, Tag::Mixture},
      {"absent nonlinearity counts 0", R{possible_impact(12, std::nullopt, 1e-3)}, 1.0, std::nullopt, Tag::Linear},
      {"window ends included", R{possible_impact(10, 2.0, 1e-3), possible_impact(14, 2.0, 1e-3)}, 1.0, 2.0,
       Tag::SecondOrder},
      {"outside the window or of another body not counted",
       R{possible_impact(9.9, 9.0, 1e-3), possible_impact(12, 9.0, 1e-3, {}, {}, Origin::moon()),
         possible_impact(12, 2.0, 1e-3)},
       1.0, 2.0, Tag::SecondOrder},
      // (2 * 0.25 + 4 * 0.75) / (0.25 + 0.75); the second order probability
      // replaces the linear one.
      {"probability-weighted mean", R{possible_impact(11, 2.0, 0.25), possible_impact(13, 4.0, 0.9, 0.75)}, 1.0, 3.5,
       Tag::SecondOrder},
      // Zero probabilities weigh 1e-30 each: a plain mean.
      {"all probabilities zero", R{possible_impact(11, 2.0, 0.0), possible_impact(13, 6.0, 0.0, 0.0)}, 1.0, 4.0,
       Tag::Mixture},
      {"the mixture evaluation's record decides",
       R{possible_impact(11, 9.0, 0.5), possible_impact(12, 2.0, 1e-3, {}, 1e-3),
         possible_impact(13, 9.0, 1e-3, {}, 1e-3)},
       1.0, 2.0, Tag::SecondOrder},
      {"a mixture record without nonlinearity gives 0",
       R{possible_impact(11, 9.0, 0.5), possible_impact(12, std::nullopt, 1e-3, {}, 1e-3)}, 1.0, std::nullopt,
       Tag::Linear},
      {"negative threshold_first escalates an empty window", {}, -0.5, 0.0, Tag::SecondOrder},
      {"NaN nonlinearity reaches no threshold", R{possible_impact(12, std::nan(""), 1e-3)}, -0.5, std::nullopt,
       Tag::Linear},
  };
  const std::vector<double> epochs = {1.0, 9.0, 10.0, 12.0, 14.0, 14.5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StateRow> rows;
    for (double t : epochs) rows.push_back(row(t));
    // Deliberately out of order: the escalation sorts first.
    EventList events = {end(14), tagged(5, 0), start(10)};
    UncertaintyMethod::Auto thresholds;
    thresholds.threshold_first = c.threshold_first;
    thresholds.threshold_mixture = 4.0;
    const std::vector<ResolvedKind> kinds =
        escalate_auto_kinds(rows, events, c.impacts, thresholds, "orbit-7", std::string("2024 AB"));
    const std::vector<Tag> expected = {Tag::Linear, Tag::Linear, c.inside, c.inside, c.inside, Tag::Linear};
    ASSERT_EQ(kinds.size(), expected.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], (ResolvedKind{expected[i], 0})) << "row " << i;

    const std::vector<RegimeChange> changes = regime_changes(events);
    if (!c.kappa) {
      EXPECT_TRUE(changes.empty());
      EXPECT_EQ(events.size(), 3u);
      continue;
    }
    ASSERT_EQ(changes.size(), 2u);
    const bool mixture = c.inside == Tag::Mixture;
    const double below = mixture ? 4.0 : c.threshold_first;
    const double above = mixture ? inf : 4.0;
    EXPECT_EQ(changes[0].epoch, 10.0);
    EXPECT_EQ(changes[0].previous, Tag::Linear);
    EXPECT_EQ(changes[0].resolved, c.inside);
    EXPECT_EQ(changes[1].epoch, 14.0);
    EXPECT_EQ(changes[1].previous, c.inside);
    EXPECT_EQ(changes[1].resolved, Tag::Linear);
    for (const RegimeChange& r : changes) {
      EXPECT_EQ(r.kappa, *c.kappa);
      EXPECT_EQ(r.below, below);
      EXPECT_EQ(r.above, above);
    }
    // Sorted again after the regime changes were appended; each stays after
    // the close-approach event of its epoch (stable).
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind(), EventKind::ShadowEntry);
    EXPECT_EQ(events[1].kind(), EventKind::CloseApproachStart);
    EXPECT_EQ(events[2].kind(), EventKind::CovarianceRegimeChange);
    EXPECT_EQ(events[3].kind(), EventKind::CloseApproachEnd);
    EXPECT_EQ(events[4].kind(), EventKind::CovarianceRegimeChange);
    const EventRecord& e = events[2];
    EXPECT_EQ(e.orbit_id, "orbit-7");
    EXPECT_EQ(e.object_id, std::optional<std::string>("2024 AB"));
    EXPECT_EQ(e.epoch().scale, TimeScale::TDB);
    EXPECT_FALSE(e.body());
  }
}

// Overlapping windows: a row takes the highest kind any of its windows asks
// for, whatever the order of the windows, and each escalated window has its
// own pair of regime changes.
TEST(Assembly, AutoEscalationOfOverlappingWindows) {
  const Origin moon = Origin::moon();
  // Earth [10, 14] asks for Mixture, Moon [12, 16] for SecondOrder, Moon
  // [20, 22] for nothing; the Earth window ends first, so the Moon's lower
  // candidate comes later and must not lower a row.
  EventList events = {start(10), start(12, moon), end(14), end(16, moon), start(20, moon), end(22, moon)};
  const std::vector<ImpactProbabilityRecord> impacts = {
      possible_impact(13, 5.0, 1e-3), possible_impact(13, 2.0, 1e-3, {}, {}, moon),
      possible_impact(21, 0.5, 1e-3, {}, {}, moon)};
  const std::vector<double> epochs = {11, 12, 13, 14, 15, 16, 17, 21};
  std::vector<StateRow> rows;
  for (double t : epochs) rows.push_back(row(t));
  UncertaintyMethod::Auto thresholds;
  thresholds.threshold_first = 1.0;
  thresholds.threshold_mixture = 4.0;
  const std::vector<ResolvedKind> kinds = escalate_auto_kinds(rows, events, impacts, thresholds, "o", std::nullopt);
  const std::vector<Tag> expected = {Tag::Mixture,     Tag::Mixture,     Tag::Mixture, Tag::Mixture,
                                     Tag::SecondOrder, Tag::SecondOrder, Tag::Linear,  Tag::Linear};
  ASSERT_EQ(kinds.size(), expected.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i].tag, expected[i]) << "row at " << epochs[i];

  const std::vector<RegimeChange> changes = regime_changes(events);
  ASSERT_EQ(changes.size(), 4u);
  const std::vector<std::pair<double, Tag>> at = {
      {10, Tag::Mixture}, {12, Tag::SecondOrder}, {14, Tag::Mixture}, {16, Tag::SecondOrder}};
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(changes[i].epoch, at[i].first);
    EXPECT_EQ(changes[i].previous == Tag::Linear ? changes[i].resolved : changes[i].previous, at[i].second);
  }
  for (const EventRecord& e : events) {
    if (e.kind() == EventKind::CovarianceRegimeChange) {
      EXPECT_FALSE(e.object_id);
    }
  }
}

// A row in UTC is placed in a window by its TDB epoch.
TEST(Assembly, AutoEscalationComparesRowsInTdb) {
  EventList events = {start(kT0 + 1.0), end(kT0 + 2.0)};
  const std::vector<ImpactProbabilityRecord> impacts = {possible_impact(kT0 + 1.5, 2.0, 1e-3)};
  // Numerically inside the window, but past its end in TDB; and the reverse.
  const std::vector<StateRow> rows = {row(kT0 + 2.0 - 0.5 * kTdbMinusUtc, TimeScale::UTC),
                                      row(kT0 + 1.0 - 0.5 * kTdbMinusUtc, TimeScale::UTC)};
  UncertaintyMethod::Auto thresholds;
  thresholds.threshold_first = 1.0;
  thresholds.threshold_mixture = 4.0;
  const std::vector<ResolvedKind> kinds = escalate_auto_kinds(rows, events, impacts, thresholds, "o", std::nullopt);
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].tag, Tag::Linear);
  EXPECT_EQ(kinds[1].tag, Tag::SecondOrder);
}

StructuredWarning pending_warning() {
  return StructuredWarning{StructuredWarning::AutoSecondOrderUnavailableForSolvedShape{"orbit-7", true, false, 0}};
}

// The whole finishing step on a record as a pipeline leaves it: a forward
// trigger cuts the forward rows after it but keeps the backward run's rows;
// the backward events that would have matched come first among the
// warnings; every remaining row gets its kind.
TEST(Assembly, FinishOrbitRecordWithAForwardStop) {
  const std::vector<double> epochs = {kT0 + 10, kT0 + 20, kT0 - 5, kT0 - 8};
  Lists l = lists(epochs);
  OrbitPropagation record;
  record.results = l.rows;
  record.wide_borders = l.borders;
  record.sensitivity = l.sensitivity;
  // Backward events in forward-time form: an impact at t0 - 6.
  record.events = {impact_at(kT0 - 6), impact_at(kT0 + 12)};
  record.warnings = {pending_warning()};

  StopCondition stop = StopCondition::for_orbit(StopCondition{}, kT0, false);
  const std::vector<EventRecord> forward = {record.events[1]};
  stop.observe_events(forward);
  ASSERT_TRUE(stop.fires_on_leg(false));
  ASSERT_FALSE(stop.fires_backward());

  finish_orbit_record(record, stop, UncertaintyMethod{UncertaintyMethod::SecondOrder{}}, "orbit-7", std::nullopt);
  Lists after{record.results, std::move(record.wide_borders), record.sensitivity};
  expect_kept(after, {0, 2, 3}, epochs);
  ASSERT_TRUE(record.stop_event);
  EXPECT_EQ(*record.stop_event, impact_at(kT0 + 12));
  EXPECT_EQ(record.resolved_kinds, std::vector<ResolvedKind>(3, ResolvedKind{Tag::SecondOrder, 0}));
  EXPECT_EQ(record.events.size(), 2u);  // events are not cut

  ASSERT_EQ(record.warnings.size(), 2u);
  const auto* w = std::get_if<StructuredWarning::BackwardTriggerNotApplied>(&record.warnings[0].value);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->orbit_id, "orbit-7");
  EXPECT_EQ(w->epoch_mjd_tdb, kT0 - 6);
  EXPECT_EQ(w->applied_trigger_epoch_mjd_tdb, kT0 + 12);
  EXPECT_TRUE(std::holds_alternative<StructuredWarning::AutoSecondOrderUnavailableForSolvedShape>(
      record.warnings[1].value));
}

// Without a condition, or with one that never fired (an orbit with a
// covariance armed at an encounter that did not end), nothing is cut and
// no stop event is recorded; the Auto method escalates the remaining rows.
TEST(Assembly, FinishOrbitRecordWithoutAFiredStop) {
  const std::vector<double> epochs = {kT0 + 1, kT0 + 2, kT0 + 3};
  StopCondition armed = StopCondition::for_orbit(StopCondition{}, kT0, true);
  const std::vector<EventRecord> hit = {impact_at(kT0 + 1.5)};
  armed.observe_events(hit);
  ASSERT_TRUE(armed.armed);
  ASSERT_FALSE(armed.satisfied);

  for (const std::optional<StopCondition>& stop : {std::optional<StopCondition>(), std::optional(armed)}) {
    SCOPED_TRACE(stop ? "armed" : "no condition");
    Lists l = lists(epochs);
    OrbitPropagation record;
    record.results = l.rows;
    record.wide_borders = l.borders;
    record.sensitivity = l.sensitivity;
    record.events = {end(kT0 + 2.5), impact_at(kT0 + 1.5), start(kT0 + 1.5)};
    record.possible_impacts = {possible_impact(kT0 + 2, 20.0, 1e-3)};
    record.warnings = {pending_warning()};
    finish_orbit_record(record, stop, UncertaintyMethod{UncertaintyMethod::Auto{}}, "orbit-7", std::nullopt);
    Lists after{record.results, std::move(record.wide_borders), record.sensitivity};
    expect_kept(after, {0, 1, 2}, epochs);
    EXPECT_FALSE(record.stop_event);
    EXPECT_EQ(record.warnings.size(), 1u);
    // Default thresholds 0.1 and 10: the window [t0 + 1.5, t0 + 2.5] is a
    // Mixture window.
    const std::vector<Tag> expected = {Tag::Linear, Tag::Mixture, Tag::Linear};
    ASSERT_EQ(record.resolved_kinds.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(record.resolved_kinds[i].tag, expected[i]);
    EXPECT_EQ(regime_changes(record.events).size(), 2u);
  }
}

}}  // namespace
}  // namespace trelline
