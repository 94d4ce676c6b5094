// Dense sampling of encounters and their output blocks.
//
// Window samples step adaptively: dt = (2 pi / 125) |r|^2 / |r x v| is
// 1/125 of the time the relative motion needs to sweep a full turn at the
// current angular rate, so a fast periapsis passage gets dense samples and
// the slow far legs few, clamped to [0.002, 8] days.
//
// Transition data come from the second-order dense trajectory: the value of
// each jet component is the state, its first partials the STM
// (stm[i][a] = d x_i / d x0_a) and its second partials the STT
// ((i, a, b) at 36 i + 6 a + b), both from the start of the integration.
#include "trelline/propagation/encounters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "trelline/body_states.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/higher_order_output.hpp"
#include "trelline/propagation/recentre.hpp"

namespace trelline {
namespace {

// Event epochs and samples closer than this (days) are one instant: the
// event epoch, found by its own root search, replaces the sample.
constexpr double kSameInstant = 1e-9;
// Windows shorter than this (days) hold no encounter worth sampling.
constexpr double kMinWindow = 0.001;
// A window without its end is sampled this long (days) after its start.
constexpr double kOpenWindowLength = 1.0;
// Without a zone boundary, a close approach is sampled this far (days) on
// either side.
constexpr double kApproachHalfSpan = 1.0;
// Adaptive step bounds (days); the smallest also ends the loop past the end.
constexpr double kMinStep = 0.002;
constexpr double kMaxStep = 8.0;
constexpr double kStepFactor = 0.05026548245743669;  // 2 pi / 125

const OrbitTrajectory* trajectory_of(const DenseSamplingInputs& in, std::size_t orbit) {
  if (orbit >= in.trajectories.size()) {
    throw FatalError("internal error: an encounter of input orbit " + std::to_string(orbit) +
                     " beyond the batch's trajectories");
  }
  return in.trajectories[orbit];
}

std::int32_t event_body_id(const EventRecord& e) {
  const std::optional<Origin> body = e.body();
  if (!body) throw FatalError("internal error: a capture or zone event carries no body");
  return body->naif_id();
}

bool is_span_event(EventKind k) {
  switch (k) {
    case EventKind::CloseApproachStart:
    case EventKind::CloseApproachEnd:
    case EventKind::Periapsis:
    case EventKind::AtmosphericEntry:
    case EventKind::AtmosphericExit:
    case EventKind::Impact:
    case EventKind::PossibleImpact:
    case EventKind::ShadowEntry:
    case EventKind::ShadowExit:
      return true;
    default:
      return false;
  }
}

// The TDB epochs of the orbit's own encounter events in [a, b], in list
// order.
std::vector<double> event_epochs_in_span(const std::vector<TaggedEvent>& events, std::size_t orbit, double a,
                                         double b) {
  std::vector<double> out;
  for (const TaggedEvent& e : events) {
    if (e.orbit != orbit || !is_span_event(e.record.kind())) continue;
    const double t = e.record.epoch().mjd_tdb();
    if (a <= t && t <= b) out.push_back(t);
  }
  return out;
}

bool near_any(double t, const std::vector<double>& epochs) {
  return std::any_of(epochs.begin(), epochs.end(), [t](double e) { return std::fabs(t - e) <= kSameInstant; });
}

struct Mark {
  double t = 0.0;
  bool start = false;
};

struct MarkGroup {
  std::size_t orbit = 0;
  std::string orbit_id;
  std::int32_t body_id = 0;
  Origin body;
  std::vector<Mark> marks;
};

// Mark groups of the two given kinds, keyed by orbit index and body, in the
// order of their first mark in the list.
std::vector<MarkGroup> mark_groups(const std::vector<TaggedEvent>& events, EventKind start_kind,
                                   EventKind end_kind) {
  std::vector<MarkGroup> groups;
  for (const TaggedEvent& e : events) {
    const EventKind k = e.record.kind();
    if (k != start_kind && k != end_kind) continue;
    const std::int32_t id = event_body_id(e.record);
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const MarkGroup& m) { return m.orbit == e.orbit && m.body_id == id; });
    if (g == groups.end()) {
      groups.push_back(MarkGroup{e.orbit, e.record.orbit_id, id, *e.record.body(), {}});
      g = groups.end() - 1;
    }
    g->marks.push_back({e.record.epoch().mjd_tdb(), k == start_kind});
  }
  return groups;
}

// The first impact of the orbit on the body, optionally only inside [a, b].
const TaggedEvent* first_impact(const std::vector<TaggedEvent>& events, std::size_t orbit, const Origin& body,
                                double a = -std::numeric_limits<double>::infinity(),
                                double b = std::numeric_limits<double>::infinity()) {
  for (const TaggedEvent& e : events) {
    if (e.orbit != orbit || e.record.kind() != EventKind::Impact || e.record.body() != body) continue;
    const double t = e.record.epoch().mjd_tdb();
    if (a <= t && t <= b) return &e;
  }
  return nullptr;
}

// The windows of one group, paired by nesting depth. An end without a start
// opens at the orbit's first output epoch when that is earlier; a start left
// open ends at the orbit's first impact on the body, else a day later.
void pair_window_marks(MarkGroup& g, const DenseSamplingInputs& in, std::vector<EncounterWindow>& out) {
  for (const Mark& m : g.marks) {
    if (std::isnan(m.t)) throw FatalError("internal error: an encounter window mark epoch is not a number");
  }
  std::stable_sort(g.marks.begin(), g.marks.end(), [](const Mark& a, const Mark& b) {
    return a.t < b.t || (a.t == b.t && a.start && !b.start);
  });
  const double earliest = g.orbit < in.earliest_row.size() ? in.earliest_row[g.orbit]
                                                           : std::numeric_limits<double>::infinity();
  int depth = 0;
  double open = 0.0;
  for (const Mark& m : g.marks) {
    if (m.start) {
      if (depth == 0) open = m.t;
      ++depth;
      continue;
    }
    if (depth >= 2) {
      --depth;
      continue;
    }
    if (depth == 1) {
      out.push_back({g.orbit_id, g.orbit, g.body, open, m.t});
    } else if (std::isfinite(earliest) && earliest < m.t) {
      out.push_back({g.orbit_id, g.orbit, g.body, earliest, m.t});
    }
    depth = 0;
  }
  if (depth > 0) {
    const TaggedEvent* impact = first_impact(in.events, g.orbit, g.body);
    out.push_back({g.orbit_id, g.orbit, g.body, open,
                   impact ? impact->record.epoch().mjd_tdb() : open + kOpenWindowLength});
  }
}

// The state of the object relative to `body` at t, from the orbit's plain
// trajectory: the segment's central body (absent: the barycentre) is added
// and the body subtracted, both barycentric from the ephemeris.
std::optional<std::array<double, 6>> state_relative_to_body(const OrbitTrajectory* trajectory,
                                                            const DenseSamplingInputs& in, double t,
                                                            const Origin& body) {
  if (!trajectory) return std::nullopt;
  const std::optional<DenseSample> s = trajectory->plain.interpolate(t);
  if (!s) return std::nullopt;
  std::array<double, 6> out{s->position[0], s->position[1], s->position[2],
                            s->velocity[0], s->velocity[1], s->velocity[2]};
  const auto frame_code = static_cast<std::uint8_t>(in.frame);
  if (s->central_body) {
    const BodyState c = body_state(*in.system.spk, s->central_body->naif_id(), 0, frame_code, t);
    for (std::size_t k = 0; k < 6; ++k) out[k] += c[k];
  }
  const BodyState b = body_state(*in.system.spk, body.naif_id(), 0, frame_code, t);
  for (std::size_t k = 0; k < 6; ++k) out[k] -= b[k];
  return out;
}

// Evaluates the second-order trajectory at arbitrary epochs. The output
// record (tens of kB) is allocated once per sampling call, never per sample.
class TransitionReader {
 public:
  TransitionReader() : out_(std::make_unique<HigherOrderOutput>()) {}

  std::optional<std::pair<Matrix6, Stt>> at(const OrbitTrajectory* trajectory, double t) {
    if (!trajectory || !trajectory->second_order) return std::nullopt;
    const auto found = trajectory->second_order->locate(t);
    if (!found) return std::nullopt;
    const DenseSegment<quennic::Jet2<6>>& seg = *found->segment;
    const double theta = found->theta;
    const Vec3<quennic::Jet2<6>> r = seg.position_at(theta);
    const Vec3<quennic::Jet2<6>> v = seg.velocity_at(theta);
    CartesianCoordinatesT<quennic::Jet2<6>> state;
    state.t = Epoch::from_mjd_tdb(t);
    state.x = r[0];
    state.y = r[1];
    state.z = r[2];
    state.vx = v[0];
    state.vy = v[1];
    state.vz = v[2];
    second_order_output(*out_, state, Matrix6{});
    return std::pair<Matrix6, Stt>{out_->stm, out_->stt};
  }

 private:
  std::unique_ptr<HigherOrderOutput> out_;
};

CartesianCoordinates row_at(double t, const std::array<double, 6>& s, Frame frame, const Origin& origin) {
  return CartesianCoordinates{Epoch::from_mjd_tdb(t), s[0], s[1], s[2], s[3], s[4], s[5], frame, origin};
}

// Grid times from t_start by h through t_end + h/2, at most the cap.
std::vector<double> grid_times(double t_start, double t_end, double h) {
  std::vector<double> out;
  if (!(t_end + h / 2.0 >= t_start)) return out;
  for (double t = t_start; t <= t_end + h / 2.0 && out.size() < kMaxSamplesPerEncounter; t += h) out.push_back(t);
  return out;
}

void sample_close_approach(const TaggedApproach& a, const DenseSamplingInputs& in,
                           const std::vector<EncounterWindow>& windows, double h, std::uint32_t& counter,
                           TransitionReader& reader, std::vector<EncounterSample>& out) {
  const double t_ca = a.record.t_ca.mjd_tdb();
  const bool covered = std::any_of(windows.begin(), windows.end(), [&](const EncounterWindow& w) {
    return w.orbit == a.orbit && w.start <= t_ca && t_ca <= w.end;
  });
  if (covered) return;

  double t_start = -std::numeric_limits<double>::infinity();
  double t_end = std::numeric_limits<double>::infinity();
  for (const TaggedEvent& e : in.events) {
    if (e.orbit != a.orbit || e.record.body() != a.record.body) continue;
    const double t = e.record.epoch().mjd_tdb();
    if (e.record.kind() == EventKind::CloseApproachStart && t <= t_ca) t_start = std::max(t_start, t);
    if (e.record.kind() == EventKind::CloseApproachEnd && t >= t_ca) t_end = std::min(t_end, t);
  }
  if (std::isinf(t_start)) t_start = t_ca - kApproachHalfSpan;
  if (std::isinf(t_end)) t_end = t_ca + kApproachHalfSpan;

  std::vector<double> times = grid_times(t_start, t_end, h);
  const std::vector<double> epochs = event_epochs_in_span(in.events, a.orbit, t_start, t_end);
  std::erase_if(times, [&](double t) { return near_any(t, epochs); });
  times.insert(times.end(), epochs.begin(), epochs.end());
  std::stable_sort(times.begin(), times.end());

  ++counter;
  const OrbitTrajectory* trajectory = trajectory_of(in, a.orbit);
  if (!trajectory) return;
  for (double t : times) {
    const std::optional<DenseSample> s = trajectory->plain.interpolate(t);
    if (!s) continue;
    const std::array<double, 6> state{s->position[0], s->position[1], s->position[2],
                                      s->velocity[0], s->velocity[1], s->velocity[2]};
    out.push_back(EncounterSample{row_at(t, state, in.frame, s->central_body.value_or(Origin::ssb())),
                                  a.record.orbit_id, counter, reader.at(trajectory, t), a.orbit});
  }
}

void sample_encounter_window(const EncounterWindow& w, const DenseSamplingInputs& in, std::uint32_t& counter,
                             TransitionReader& reader, std::vector<EncounterSample>& out) {
  if (w.end - w.start < kMinWindow) return;
  double end = w.end;
  const TaggedEvent* impact = first_impact(in.events, w.orbit, w.body, w.start, w.end);
  if (impact) end = impact->record.epoch().mjd_tdb();
  const OrbitTrajectory* trajectory = trajectory_of(in, w.orbit);

  struct Timed {
    double t;
    std::array<double, 6> s;
  };
  std::vector<Timed> samples;
  for (double t = w.start; samples.size() < kMaxSamplesPerEncounter;) {
    const auto s = state_relative_to_body(trajectory, in, t, w.body);
    double step = kMaxStep;
    if (s) {
      samples.push_back({t, *s});
      const double rx = (*s)[0], ry = (*s)[1], rz = (*s)[2], vx = (*s)[3], vy = (*s)[4], vz = (*s)[5];
      const double cx = ry * vz - rz * vy, cy = rz * vx - rx * vz, cz = rx * vy - ry * vx;
      const double h = std::sqrt(cx * cx + cy * cy + cz * cz);
      step = std::clamp(kStepFactor * (rx * rx + ry * ry + rz * rz) / std::max(h, 1e-30), kMinStep, kMaxStep);
    }
    t += step;
    if (t > end + kMinStep) break;
  }

  std::vector<double> epochs = event_epochs_in_span(in.events, w.orbit, w.start, end);
  double t_impact = 0.0;
  if (impact) {
    t_impact = end;
    // The impact gets its own sample with the state it was found with.
    std::erase_if(epochs, [&](double t) { return std::fabs(t - t_impact) <= kSameInstant; });
  }
  std::erase_if(samples, [&](const Timed& s) { return near_any(s.t, epochs); });
  for (double t : epochs) {
    if (const auto s = state_relative_to_body(trajectory, in, t, w.body)) samples.push_back({t, *s});
  }
  std::stable_sort(samples.begin(), samples.end(), [](const Timed& a, const Timed& b) { return a.t < b.t; });

  ++counter;
  for (const Timed& s : samples) {
    out.push_back(EncounterSample{row_at(s.t, s.s, in.frame, w.body), w.orbit_id, counter,
                                  reader.at(trajectory, s.t), w.orbit});
  }
  if (impact) {
    const auto* p = impact->record.get_if<EventKind::Impact>();
    const std::array<double, 6> s{p->relative_position[0], p->relative_position[1], p->relative_position[2],
                                  p->relative_velocity[0], p->relative_velocity[1], p->relative_velocity[2]};
    out.push_back(EncounterSample{row_at(t_impact, s, in.frame, w.body), w.orbit_id, counter,
                                  reader.at(trajectory, t_impact), w.orbit});
  }
}

bool is_block_event(EventKind k) { return is_span_event(k); }

}  // namespace

double dense_cadence(double cadence_days) {
  return cadence_days > 0.0 && std::isfinite(cadence_days) ? cadence_days : 1.0 / 288.0;
}

std::vector<EncounterWindow> encounter_windows(const DenseSamplingInputs& in) {
  std::vector<EncounterWindow> captures;
  for (MarkGroup& g : mark_groups(in.events, EventKind::CaptureStart, EventKind::CaptureEnd)) {
    pair_window_marks(g, in, captures);
  }
  std::vector<EncounterWindow> zones;
  for (MarkGroup& g : mark_groups(in.events, EventKind::CloseApproachStart, EventKind::CloseApproachEnd)) {
    pair_window_marks(g, in, zones);
  }
  // A capture that contains a zone passage already samples it.
  std::erase_if(zones, [&](const EncounterWindow& z) {
    const double mid = (z.start + z.end) / 2.0;
    return std::any_of(captures.begin(), captures.end(), [&](const EncounterWindow& c) {
      return c.orbit == z.orbit && c.body == z.body && c.start <= mid && mid <= c.end;
    });
  });
  captures.insert(captures.end(), std::make_move_iterator(zones.begin()), std::make_move_iterator(zones.end()));
  return captures;
}

std::vector<EncounterSample> sample_encounters(const DenseSamplingInputs& in) {
  const std::vector<EncounterWindow> windows = encounter_windows(in);
  const double h = dense_cadence(in.cadence_days);
  TransitionReader reader;
  std::uint32_t counter = 0;
  std::vector<EncounterSample> out;
  for (const TaggedApproach& a : in.approaches) sample_close_approach(a, in, windows, h, counter, reader, out);
  for (const EncounterWindow& w : windows) sample_encounter_window(w, in, counter, reader, out);
  return out;
}

void drop_samples_after_impact(std::vector<EncounterSample>& samples, const std::vector<ImpactEntry>& impacts) {
  if (impacts.empty()) return;
  std::erase_if(samples, [&](const EncounterSample& s) {
    return after_impact(impacts, s.orbit_id, s.coordinates.t.mjd_tdb());
  });
}

namespace {

template <class T>
const T* per_orbit(const std::vector<T>& v, std::size_t orbit) {
  return orbit < v.size() ? &v[orbit] : nullptr;
}

// One block from a run of samples [first, last) of one orbit, origin and
// encounter.
OutputBlock assemble_output_block(std::vector<EncounterSample>& samples, std::size_t first, std::size_t last,
                                  const BlockContext& context) {
  const std::size_t orbit = samples[first].orbit;
  OutputBlock block;
  block.origin = samples[first].coordinates.origin;
  block.orbit_id = samples[first].orbit_id;
  if (const auto* id = per_orbit(context.object_ids, orbit)) block.object_id = *id;
  block.start = samples[first].coordinates.t.mjd_tdb();
  block.end = samples[last - 1].coordinates.t.mjd_tdb();

  std::vector<std::pair<double, const EventRecord*>> inside;
  for (const TaggedEvent& e : context.events) {
    if (e.orbit != orbit || !is_block_event(e.record.kind())) continue;
    const double t = e.record.epoch().mjd_tdb();
    if (block.start <= t && t <= block.end) inside.emplace_back(t, &e.record);
  }
  std::stable_sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [t, e] : inside) block.events.push_back(e->clone());

  const std::optional<Matrix6>* p0 = per_orbit(context.initial_covariances, orbit);
  const bool recentre = context.encounters_barycentric && block.origin != Origin::ssb();

  const std::size_t n = last - first;
  std::vector<std::string> orbit_ids;
  std::vector<CartesianCoordinates> rows;
  std::vector<std::optional<Matrix6>> covariances;
  orbit_ids.reserve(n);
  rows.reserve(n);
  covariances.reserve(n);
  SensitivityRows chain_rows;
  for (std::size_t i = first; i < last; ++i) {
    EncounterSample& s = samples[i];
    std::optional<Matrix6> covariance;
    if (p0 && *p0 && s.transition) {
      covariance = transform_covariance_6x6(s.transition->first, **p0);
      chain_rows.push_second_order(s.coordinates.t.mjd_tdb(), s.transition->first, s.transition->second);
    }
    orbit_ids.push_back(std::move(s.orbit_id));
    rows.push_back(s.coordinates);
    covariances.push_back(covariance);
  }
  if (chain_rows.size() > 0) {
    SensitivityChain chain = SensitivityChain::from_parts(
        std::move(chain_rows.epochs), std::move(chain_rows.stms), std::move(chain_rows.stms_wide),
        std::move(chain_rows.stts), std::move(chain_rows.stts_wide), std::move(chain_rows.stts3),
        std::move(chain_rows.stts3_wide), **p0, context.frame, recentre ? Origin::ssb() : block.origin);
    for (ResolvedKind& k : chain.resolved_kinds) k = ResolvedKind{ResolvedKind::Tag::SecondOrder, 0};
    block.chain = std::move(chain);
  }
  if (recentre) {
    for (CartesianCoordinates& r : rows) r = barycentric_from(r, block.origin, *context.system.spk);
  }
  block.states = StateBatch::make(std::move(orbit_ids), std::move(rows), std::move(covariances));
  return block;
}

}  // namespace

std::vector<OutputBlock> output_blocks(std::vector<EncounterSample>&& samples, const BlockContext& context) {
  std::vector<OutputBlock> out;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= samples.size(); ++i) {
    const bool split = i == samples.size() || samples[i].orbit != samples[first].orbit ||
                       samples[i].orbit_id != samples[first].orbit_id ||
                       samples[i].coordinates.origin != samples[first].coordinates.origin ||
                       samples[i].encounter_index != samples[first].encounter_index;
    if (!split) continue;
    out.push_back(assemble_output_block(samples, first, i, context));
    first = i;
  }
  samples.clear();
  return out;
}

}  // namespace trelline
