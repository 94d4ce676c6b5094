// Event detection over accepted steps: the detector interface, the registry
// of one run's detectors with their states, what a detector is shown of one
// step and what it returns, the event record, and the two root searches that
// place an event inside a step on its dense-output segment.
//
// Detection works on plain doubles: a jet run's detectors read the value
// parts of its states and segments. Only the states a record carries keep
// the run's number type.
//
// Root searches, over the step's normalised time theta in [0, theta_end]:
//   find_crossing: the zero of g(theta) = |relative position| - R(theta) by
//     the secant method, each secant point kept at least 1 % of the bracket
//     width inside the bracket (bisection when the bracket's values agree
//     within 1e-30), until |g| < 1e-14 R or the bracket is narrower than
//     1e-14, at most 50 trial points;
//   bisect_periapsis: the same search on the radial rate g = r . v, stopping
//     at |g| < 1e-14 |r| |v|.
// Both return their last trial point, not the better bracket end.
//
// Units: epochs MJD TDB, distances au, velocities au/day, GM au^3/day^2.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quennic/quennic.hpp"
#include "trelline/coordinates/mod.hpp"
#include "trelline/fatal.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline::events {

// --- what a detector watches ----------------------------------------------------

struct EventTarget {
  enum class Kind : std::uint8_t { Body, ShadowBody, CentralBody };
  Kind kind = Kind::CentralBody;
  Origin body;  // Body and ShadowBody

  static EventTarget central_body() { return {Kind::CentralBody, Origin::ssb()}; }
  static EventTarget of_body(const Origin& o) { return {Kind::Body, o}; }
  static EventTarget shadow_body(const Origin& o) { return {Kind::ShadowBody, o}; }
  bool operator==(const EventTarget&) const = default;
};

// --- event records ------------------------------------------------------------------

// Every kind of event a propagation records, in the order of the result's
// event records (the numbering is that order). Kinds 7 to 11 are internal
// diagnostics that no exporter writes.
enum class EventKind : std::uint8_t {
  CloseApproachStart = 0,
  CloseApproachEnd = 1,
  Periapsis = 2,
  AtmosphericEntry = 3,
  AtmosphericExit = 4,
  Impact = 5,
  PossibleImpact = 6,
  SensitivityExceeded = 7,
  LyapunovExceeded = 8,
  NonlinearityExceeded = 9,
  Keyhole = 10,
  Bifurcation = 11,
  CovarianceRegimeChange = 12,
  CaptureStart = 13,
  CaptureEnd = 14,
  ShadowEntry = 15,
  ShadowExit = 16,
  LagrangeZoneEntry = 17,
  LagrangeZoneExit = 18,
  EphemerisOverlap = 19,
  CentralPeriapse = 20,
};
inline constexpr std::size_t kEventKindCount = 21;

// "close_approach_start", ..., "central_periapse". The Lagrange-point kinds
// name their point only in the record's own text, so here they read
// "lagrange_point_entry" and "lagrange_point_exit"; the internal kinds have
// names for messages and tests only.
std::string_view event_kind_name(EventKind k);

// Where a run crossed a body's surface, in the run's number type: the state
// at the start of the crossing step, still above the surface, and the
// body's state (about the same origin) at that epoch, with the body's GM and
// radius. Inside the body a point mass can pass arbitrarily close to the
// centre, where neither its closest approach nor its partials mean anything
// for the real body; the encounter geometry of an entered passage is taken
// from this state instead.
template <class T>
struct SurfaceEntry {
  IntegrationState<T> outside;
  std::array<double, 6> body{};  // au, au/day
  double body_gm = 0.0;          // au^3/day^2
  std::optional<double> body_radius;  // au
};

// One closest approach inside a close-approach zone: the body, the epoch and
// geometry of the minimum distance, and the object's states at the two ends
// of the step that holds it, in the run's number type. A distance in km is
// always distance_au * 149597870.7.
template <class T>
struct DetectedCloseApproach {
  std::optional<double> body_radius;  // au
  // Two values detection leaves absent; they travel with the record.
  std::optional<double> reserved_1;
  std::optional<double> reserved_2;
  std::string orbit_id;  // stamped by the driver
  std::optional<std::string> object_id;
  std::string body_name;
  Origin body;
  double body_gm = 0.0;  // au^3/day^2
  double t_ca = 0.0;     // MJD TDB
  double distance_au = 0.0;
  double relative_speed = 0.0;                // au/day
  std::array<double, 3> relative_position{};  // object - body, au
  std::array<double, 3> relative_velocity{};  // object - body, au/day
  IntegrationState<T> nearest_state;  // the step end nearer in time to t_ca
  IntegrationState<T> other_state;
  // Set when the passage crossed the body's surface before this minimum
  // (attach_surface_entries): the minimum lies inside the body.
  std::optional<SurfaceEntry<T>> entry;
};

// One event. The kind decides which payload fields are meaningful; the rest
// keep their defaults. Detectors leave the labels empty; the driver stamps
// them with the run's.
template <class T>
struct DetectedEvent {
  EventKind kind = EventKind::CentralPeriapse;
  std::string orbit_id;
  std::optional<std::string> object_id;
  double t = 0.0;  // MJD TDB
  std::string body_name;
  Origin body;  // the body; for "central_periapse" the integration origin
  double distance_au = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
  std::optional<double> flight_path_angle;  // radians, atmospheric crossings
  // Capture.
  double two_body_energy = 0.0;  // au^2/day^2
  double relative_speed = 0.0;   // au/day
  std::optional<IntegrationState<T>> object_state;
  std::optional<std::array<double, 3>> jacobi;  // C, C(L1), C(L2)
  std::uint32_t n_periapses = 0;
  // Shadow.
  double shadow_fraction = 0.0;
  std::uint8_t illumination = 0;
  // "periapsis".
  std::optional<DetectedCloseApproach<T>> close_approach;
  // "impact": the state before the crossing.
  std::optional<SurfaceEntry<T>> entry;
};

// --- what a detector is shown ---------------------------------------------------------

// A one-word key of an origin: its tag and its number, and the code bytes
// of an observatory, so two keys are equal exactly when the origins are.
inline std::uint64_t origin_key(const Origin& o) {
  std::uint64_t key = static_cast<std::uint64_t>(o.tag()) |
                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(o.signed_asteroid_number())) << 32;
  if (o.is_observatory()) {
    const std::array<char, 3>& c = o.observatory_code();
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(c[0])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(c[1])) << 16 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(c[2])) << 24;
  }
  return key;
}

// The answers of the body queries at one step end. A body's zone,
// atmosphere, surface and shadow detectors each ask for its state at the
// step end, and the pull comparisons ask for the Sun's over and over: the
// driver opens one memo per step end, and the first answer per body serves
// the rest. An answer is served only while the memo is open for the same
// model, the same integration origin and the same epoch (its exact bits);
// anything else, a root search's trial epoch among them, goes to the model.
// It holds kCapacity bodies; more are asked every time.
//
// NOTE: the answers sit in an open-addressed table of twice the capacity,
// each entry stamped with the opening it belongs to, so opening forgets
// everything without touching the table. The body asked last is tried
// first: one body's detectors run one after another.
class BodyStateMemo {
 public:
  static constexpr std::size_t kCapacity = 48;

  struct Entry {
    std::uint64_t key = 0;
    std::uint64_t stamp = 0;
    bool has_state = false;
    bool has_gm = false;
    std::optional<std::array<double, 6>> state;
    std::optional<double> gm;
  };

  // Starts answering for the model, whose origin is read through `origin`
  // at every query, at epoch t (MJD TDB); forgets every earlier answer. A
  // model without an origin to watch (nullptr) is never answered.
  void open(const void* model, const Origin* origin, double t) {
    model_ = model;
    origin_ = origin;
    open_ = origin != nullptr;
    if (open_) origin_key_ = origin_key(*origin);
    epoch_bits_ = std::bit_cast<std::uint64_t>(t);
    ++stamp_;
    count_ = 0;
    last_ = nullptr;
  }
  void close() {
    open_ = false;
    last_ = nullptr;
  }

  // Whether the memo answers for this model as it is now: open for it,
  // and its origin the one the memo was opened with.
  bool serves(const void* model) const { return open_ && model == model_ && origin_key(*origin_) == origin_key_; }
  // The same, at epoch t.
  bool serves(const void* model, double t) const {
    return std::bit_cast<std::uint64_t>(t) == epoch_bits_ && serves(model);
  }

  // The entry of the body asked last, when it is this body's.
  Entry* last(const Origin& body) const {
    return last_ != nullptr && last_->key == origin_key(body) ? last_ : nullptr;
  }

  // The body's entry, made when missing; nullptr when the memo is full.
  Entry* entry(const Origin& body) {
    const std::uint64_t key = origin_key(body);
    if (last_ != nullptr && last_->key == key) return last_;
    // Fibonacci hashing onto the table, then the next free or matching slot.
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
      Entry& e = slots_[i];
      if (e.stamp == stamp_) {
        if (e.key != key) continue;
        last_ = &e;
        return last_;
      }
      if (count_ == kCapacity) return nullptr;
      ++count_;
      e.key = key;
      e.stamp = stamp_;
      e.has_state = false;
      e.has_gm = false;
      last_ = &e;
      return last_;
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kSlotBits = 7;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kSlots >= 2 * kCapacity);

  const void* model_ = nullptr;
  const Origin* origin_ = nullptr;
  std::uint64_t origin_key_ = 0;
  std::uint64_t epoch_bits_ = 0;
  std::uint64_t stamp_ = 0;
  bool open_ = false;
  std::size_t count_ = 0;
  Entry* last_ = nullptr;
  std::array<Entry, kSlots> slots_{};
};

// The body queries of the force model as a pair of plain functions over a
// pointer to it: a detector can ask without a virtual call or knowing the
// model's type. With a memo open for the model, repeated questions of one
// step end are answered from it.
struct BodyQueries {
  void* model = nullptr;
  // Whether the model's GM answers stay what they are for its lifetime (it
  // declares kFixedBodyGm): a GM it cannot give now it never gives.
  bool fixed_gm = false;
  std::optional<std::array<double, 6>> (*state_fn)(void*, const Origin&, double) = nullptr;
  std::optional<double> (*gm_fn)(void*, const Origin&) = nullptr;
  // The model's current origin, for the memo's check; nullptr when the
  // model does not keep one to point at.
  const Origin* origin = nullptr;
  BodyStateMemo* memo = nullptr;

  // The body's position and velocity (au, au/day) relative to the current
  // integration origin at t (MJD TDB).
  std::optional<std::array<double, 6>> state(const Origin& body, double t) const {
    if (memo != nullptr && memo->serves(model, t)) {
      if (const BodyStateMemo::Entry* e = memo->last(body); e != nullptr && e->has_state) return e->state;
      return remembered_state(body, t);
    }
    return state_fn(model, body, t);
  }
  std::optional<double> gm(const Origin& body) const {
    if (memo != nullptr && memo->serves(model)) {
      if (const BodyStateMemo::Entry* e = memo->last(body); e != nullptr && e->has_gm) return e->gm;
      return remembered_gm(body);
    }
    return gm_fn(model, body);
  }

  // Opens the memo, when there is one, for the model as it is now at t.
  void open_memo(double t) const {
    if (memo != nullptr) memo->open(model, origin, t);
  }
  void close_memo() const {
    if (memo != nullptr) memo->close();
  }

  template <class F>
  static BodyQueries of(F& f) {
    BodyQueries q;
    q.model = &f;
    q.state_fn = [](void* m, const Origin& o, double t) { return static_cast<F*>(m)->body_state_relative_to_origin(o, t); };
    q.gm_fn = [](void* m, const Origin& o) { return static_cast<const F*>(m)->body_gm(o); };
    if constexpr (requires { { f.origin() } -> std::same_as<const Origin&>; }) q.origin = &f.origin();
    if constexpr (requires { requires F::kFixedBodyGm; }) q.fixed_gm = true;
    return q;
  }

 private:
  // The first question of a body at the memo's step end, or one that found
  // it full (kept out of line: the repeated questions are the common case).
  [[gnu::noinline]] std::optional<std::array<double, 6>> remembered_state(const Origin& body, double t) const {
    BodyStateMemo::Entry* e = memo->entry(body);
    if (e == nullptr) return state_fn(model, body, t);
    if (!e->has_state) {
      e->state = state_fn(model, body, t);
      e->has_state = true;
    }
    return e->state;
  }
  [[gnu::noinline]] std::optional<double> remembered_gm(const Origin& body) const {
    BodyStateMemo::Entry* e = memo->entry(body);
    if (e == nullptr) return gm_fn(model, body);
    if (!e->has_gm) {
      e->gm = gm_fn(model, body);
      e->has_gm = true;
    }
    return e->gm;
  }
};

template <class T>
struct DetectorOutcome {
  enum class Kind : std::uint8_t { Nothing, Event, Events, SwitchOrigin };
  Kind kind = Kind::Nothing;
  std::vector<DetectedEvent<T>> events;  // one for Event, two or more for Events
  Origin new_origin;                     // SwitchOrigin

  static DetectorOutcome nothing() { return {}; }
  static DetectorOutcome event(DetectedEvent<T> e) {
    DetectorOutcome o;
    o.kind = Kind::Event;
    o.events.push_back(std::move(e));
    return o;
  }
  static DetectorOutcome switch_origin(const Origin& to) {
    DetectorOutcome o;
    o.request_switch(to);
    return o;
  }

  // Adds an event: the first makes the outcome Event, more make it Events.
  void add_event(DetectedEvent<T> e) {
    events.push_back(std::move(e));
    kind = events.size() == 1 ? Kind::Event : Kind::Events;
  }
  void request_switch(const Origin& to) {
    kind = Kind::SwitchOrigin;
    new_origin = to;
  }
  // Back to nothing, keeping the events' storage for the next step.
  void reset() {
    kind = Kind::Nothing;
    events.clear();
  }
};

template <class T>
struct EventContext {
  Origin origin;  // the current integration origin; ssb() stands for none
  const IntegrationState<T>* previous_state = nullptr;
  const IntegrationState<T>* current_state = nullptr;
  const DenseSegment<T>* segment = nullptr;
  BodyQueries bodies;
  // The step's outcomes so far, one per detector in registry order; the
  // detectors not evaluated yet hold nothing.
  const std::vector<DetectorOutcome<T>>* step_outcomes = nullptr;
  double t_previous = 0.0;  // MJD TDB
  double t = 0.0;
  double direction = 1.0;  // +1 forward, -1 backward
  double encounter_timescale = 0.0;  // days; no detector reads it
};

// --- detectors and their states -----------------------------------------------------------

// The identity of a state type: the address of a per-type tag.
using StateTypeId = const void*;

// The window's limits (see FarWindow). kFarWindowDays keeps the speed
// bounds to spans a run's ephemeris could not change; kFarMargin covers the
// roundings of the two comparisons.
inline constexpr double kFarWindowDays = 400.0;
inline constexpr double kFarMargin = 1.001;

// Where an evaluation about the barycentre left the object and two bodies,
// S and P, for a detector that can act only once d_S < k d_P (d the
// object's distances from them): with the object moved by m since the look
// and the bodies' barycentric speeds bounded by V, after a time dt
//   d_S >= d_S0 - m - V_S dt  and  d_P <= d_P0 + m + V_P dt,
// so while the first stays above kFarMargin k times the second the
// detector cannot act. An epoch-free shell bound may hold as well: the
// object's squared distance from the barycentre above shell_beyond2 or
// below shell_within2 keeps the edge out of reach at any epoch.
struct FarWindow {
  double t = 0.0;                    // MJD TDB
  std::array<double, 3> position{};  // the object, barycentric, au
  double body_distance = 0.0;        // d_S0, au
  double centre_distance = 0.0;      // d_P0, au
  double body_speed = 0.0;           // V_S, au/day
  double centre_speed = 0.0;         // V_P, au/day
  double edge_ratio = 0.0;           // k
  // +inf and 0 when no shell bound holds.
  double shell_beyond2 = HUGE_VAL;   // au^2
  double shell_within2 = 0.0;        // au^2

  // The object's squared distance from the barycentre (au^2), as the shell
  // tests compare it.
  static double squared_norm(const std::array<double, 3>& r) { return r[0] * r[0] + r[1] * r[1] + r[2] * r[2]; }
  bool shell_holds(double rho2) const { return rho2 > shell_beyond2 || rho2 < shell_within2; }

  // Whether the edge stays out of reach at epoch t with the object at r
  // (barycentric).
  bool holds(double t_now, const std::array<double, 3>& r) const {
    if (shell_holds(squared_norm(r))) return true;
    const double dt = std::fabs(t_now - t);
    if (!(dt <= kFarWindowDays)) return false;
    const double dx = r[0] - position[0], dy = r[1] - position[1], dz = r[2] - position[2];
    const double moved = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double body_low = body_distance - moved - body_speed * dt;
    const double centre_high = centre_distance + moved + centre_speed * dt;
    return body_low > kFarMargin * edge_ratio * centre_high;
  }
};

// A detector's own state, owned beside it in the registry. The type
// identifier lets a detector check it was handed its own kind of state.
class DetectorState {
 public:
  virtual ~DetectorState() = default;
  StateTypeId type_id() const { return type_id_; }

  // Set by a detector with a quiet zone (EventDetector::quiet_zone) while an
  // evaluation with the object beyond that zone would change nothing here
  // and report nothing; the registry then leaves the evaluation out.
  bool quiet = false;
  // Set by a detector that keeps windows (EventDetector::keeps_window)
  // while an evaluation about the barycentre at a step end where the window
  // holds for the object's barycentric position would report nothing and
  // change nothing but this window; the registry then leaves the
  // evaluation out. A detector keeps no window while any other evaluation
  // could act.
  std::optional<FarWindow> far;
  // Set by such a detector when no evaluation of it can ever report or
  // change anything again in this run (its body has no GM in a model whose
  // GMs are fixed); the registry then never evaluates it.
  bool idle = false;

 protected:
  explicit DetectorState(StateTypeId id) : type_id_(id) {}

 private:
  StateTypeId type_id_;
};

// The state type S of a detector, after the check of its identifier; a
// mismatch is a programming error.
template <class S>
S& state_as(DetectorState& state) {
  if (state.type_id() != S::type_id_of()) throw FatalError("state type matches event type by registry construction");
  return static_cast<S&>(state);
}

// Where a detector has nothing to do: at or beyond `beyond` (au) from the
// body, or whenever the body's state is unavailable.
struct QuietZone {
  Origin body;
  double beyond = 0.0;
};

template <class T>
class EventDetector {
 public:
  virtual ~EventDetector() = default;
  virtual std::string_view type_name() const = 0;
  virtual EventTarget target() const = 0;
  // The zone outside which an evaluation leaves a quiet state as it is and
  // reports nothing; none for a detector that must see every step end.
  virtual std::optional<QuietZone> quiet_zone() const { return std::nullopt; }
  // Whether the detector may keep a window or fall idle (DetectorState::far
  // and idle); the registry asks once and looks at no other's.
  virtual bool keeps_window() const { return false; }
  // Evaluates the detector at a step end into `out`, which arrives holding
  // nothing: the driver keeps one outcome per detector across its steps, so
  // a step that reports nothing builds and frees nothing.
  virtual void evaluate_into(const EventContext<T>& context, DetectorState& state, DetectorOutcome<T>& out) = 0;
  // The same into a fresh outcome.
  DetectorOutcome<T> evaluate(const EventContext<T>& context, DetectorState& state) {
    DetectorOutcome<T> out;
    evaluate_into(context, state, out);
    return out;
  }
  virtual std::unique_ptr<DetectorState> new_state() const = 0;
  virtual StateTypeId state_type_id() const = 0;
};

// The detectors of one run in evaluation order, each with its state.
template <class T>
class EventRegistry {
 public:
  struct Entry {
    std::unique_ptr<EventDetector<T>> detector;
    std::unique_ptr<DetectorState> state;
    std::optional<QuietZone> quiet_zone;  // the detector's, asked once
    // Equal for consecutive quiet zones of one body (from 1): their
    // distance is found once per step end.
    std::size_t quiet_group = 0;
    bool windowed = false;  // the detector's keeps_window, asked once
  };

  // Appends a detector with a fresh state of its own.
  void add(std::unique_ptr<EventDetector<T>> detector) {
    auto state = detector->new_state();
    auto zone = detector->quiet_zone();
    const bool windowed = detector->keeps_window();
    std::size_t group = 0;
    if (zone) {
      // The group of the last entry with a zone, or the next one.
      group = 1;
      for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
        if (!e->quiet_zone) continue;
        group = e->quiet_zone->body == zone->body ? e->quiet_group : e->quiet_group + 1;
        break;
      }
    }
    entries_.push_back(Entry{std::move(detector), std::move(state), std::move(zone), group, windowed});
    forget_band();
  }

  // Appends the detectors that watch one body, each with its own copy of
  // the descriptor, in this order: Capture (not for the Sun),
  // CloseApproachZone, Atmosphere, SurfaceImpact, Shadow. Capture runs
  // before the zone detector, which reads its "capture_start" reports of
  // the same step. The frame is the one the ellipsoid radius needs.
  void build(BodyDescriptor descriptor, std::uint8_t capture_radius_mode, Frame frame);

  // CentralPeriapse, then the body detectors of every body of the force
  // model, each body followed by its satellites; then, when the current
  // origin is a top-level body that is not watched yet, its detectors.
  template <class F>
  void attach_central_periapse(F& model, std::uint8_t capture_radius_mode, Frame frame);

  // Every detector at one step end, as the driver runs them: each of the
  // outcomes (one per detector) reset, keeping its storage, and refilled,
  // with the step end's memo of body states open meanwhile. A quiet detector
  // whose body is beyond its quiet zone is not called, nor an idle one, nor
  // one whose window holds: the call would leave everything as it is (most
  // step ends of most runs are far from every body but the Sun).
  //
  // NOTE: a run with no event asked holds only origin-switch zones, each
  // idle or, far from its body, keeping a window (DetectorState::far). At
  // every step end about the barycentre that the band below does not
  // answer, after the detectors, the registry takes the band of the
  // object's squared barycentric distance, about the current one, inside
  // which every window's shell bound holds (none when a detector is neither
  // idle nor keeping such a window). While the object stays inside the
  // band, no window is looked at and no detector is called: one comparison
  // for them all. The band is the intersection of the windows' own shell
  // tests on the same squared distance, and no window changes while it is
  // used (only an evaluation changes one), so each window would have
  // answered that it holds and its detector would have been left out one
  // by one: the step ends are the same to the bit. The band is forgotten
  // whenever a state could change outside this loop (an added detector, the
  // entries handed out mutable).
  void evaluate_step_end(const EventContext<T>& ctx, std::vector<DetectorOutcome<T>>& outcomes);

  // Handing the entries out mutable forgets the band: a state changed
  // through them may have dropped its window.
  std::vector<Entry>& entries() {
    forget_band();
    return entries_;
  }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  void forget_band() {
    band_low2_ = HUGE_VAL;
    band_high2_ = 0.0;
  }
  // The band of the object's squared barycentric distance rho2 (au^2) after
  // a step end about the barycentre: every detector idle or keeping a window
  // whose shell bound holds throughout; empty otherwise.
  void take_band(bool barycentric, double rho2);

  std::vector<Entry> entries_;
  // Empty while forgotten: no rho2 lies above the first and below the second.
  double band_low2_ = HUGE_VAL;
  double band_high2_ = 0.0;
};

// --- root searches --------------------------------------------------------------------------

// The last trial point of a root search: epoch, distance |relative
// position| and the relative state (object minus body).
struct TrialPoint {
  double t = 0.0;  // MJD TDB
  double distance = 0.0;
  std::array<double, 3> relative_position{};
  std::array<double, 3> relative_velocity{};
};

inline constexpr int kRootSearchIterations = 50;
inline constexpr double kRootSearchTolerance = 1e-14;

namespace detail {
// The object's state on the segment at theta, value parts.
template <class T>
void segment_state(const DenseSegment<T>& segment, double theta, std::array<double, 3>& r, std::array<double, 3>& v) {
  const Vec3<T> p = segment.position_at(theta);
  const Vec3<T> w = segment.velocity_at(theta);
  for (int k = 0; k < 3; ++k) {
    r[k] = quennic::value(p[k]);
    v[k] = quennic::value(w[k]);
  }
}

inline double norm3(const std::array<double, 3>& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The trial point at theta: the object relative to the body, or to the
// integration origin when no body is given; nothing when the body's state
// is unavailable.
template <class T>
std::optional<TrialPoint> trial(const DenseSegment<T>& segment, const BodyQueries* bodies, const Origin* body,
                                double theta) {
  TrialPoint p;
  p.t = segment.t_start() + segment.step() * theta;
  segment_state(segment, theta, p.relative_position, p.relative_velocity);
  if (body != nullptr) {
    auto b = bodies->state(*body, p.t);
    if (!b) return std::nullopt;
    for (int k = 0; k < 3; ++k) {
      p.relative_position[k] -= (*b)[k];
      p.relative_velocity[k] -= (*b)[k + 3];
    }
  }
  p.distance = norm3(p.relative_position);
  return p;
}

// The next secant point of the bracket [lo, hi], kept 1 % of its width
// inside; the midpoint when the end values agree within 1e-30.
inline double secant_point(double lo, double hi, double g_lo, double g_hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(g_lo) || !std::isfinite(g_hi)) {
    throw FatalError("root search: the bracket holds a value that is not finite");
  }
  const double w = hi - lo;
  if (!(std::fabs(g_lo - g_hi) > 1e-30)) return 0.5 * (lo + hi);
  const double theta = lo - g_lo * w / (g_hi - g_lo);
  return std::clamp(theta, lo + 0.01 * w, hi - 0.01 * w);
}

// Regula falsi on [0, theta_end] of a segment, from the residual's values at
// the ends: `residual` gives (g, threshold) at a trial point, and the search
// stops when |g| < threshold or the bracket is narrower than the tolerance.
// Nothing when the body's state is unavailable at a trial point.
template <class T, class Residual>
std::optional<TrialPoint> bracketed_search(const DenseSegment<T>& segment, const BodyQueries* bodies,
                                           const Origin* body, double theta_end, double g_start, double g_end,
                                           Residual&& residual) {
  double lo = 0.0, hi = theta_end, g_lo = g_start, g_hi = g_end;
  TrialPoint last;
  for (int i = 0; i < kRootSearchIterations; ++i) {
    const double w = hi - lo;
    const double theta = secant_point(lo, hi, g_lo, g_hi);
    auto p = trial(segment, bodies, body, theta);
    if (!p) return std::nullopt;
    last = *p;
    const auto [g, threshold] = residual(last);
    if (std::fabs(g) < threshold || w < kRootSearchTolerance) break;
    if ((g > 0.0) == (g_lo > 0.0)) {
      lo = theta;
      g_lo = g;
    } else {
      hi = theta;
      g_hi = g;
    }
  }
  return last;
}

// The object's state at a step end relative to a body's state (object
// minus body, value parts): position (au), velocity (au/day), distance and
// radial rate d . w (au^2/day).
struct RelativeState {
  std::array<double, 3> position{};
  std::array<double, 3> velocity{};
  double distance = 0.0;
  double rate = 0.0;
};
template <class T>
RelativeState relative_to(const IntegrationState<T>& object, const std::array<double, 6>& body) {
  RelativeState s;
  for (int k = 0; k < 3; ++k) {
    s.position[k] = quennic::value(object.position[k]) - body[k];
    s.velocity[k] = quennic::value(object.velocity[k]) - body[k + 3];
  }
  s.distance = norm3(s.position);
  s.rate = s.position[0] * s.velocity[0] + s.position[1] * s.velocity[1] + s.position[2] * s.velocity[2];
  return s;
}

// The forward periapsis gate on a radial rate (negative, then non-negative)
// and its mirror for a backward run.
inline bool passes_minimum(double direction, double previous_rate, double rate) {
  return direction >= 0.0 ? (previous_rate < 0.0 && rate >= 0.0) : (previous_rate >= 0.0 && rate < 0.0);
}
}  // namespace detail

template <class T>
void EventRegistry<T>::take_band(bool barycentric, double rho2) {
  forget_band();
  if (!barycentric) return;
  double low = 0.0, high = HUGE_VAL;
  for (const Entry& e : entries_) {
    if (!e.windowed) return;
    const DetectorState& s = *e.state;
    if (s.idle) continue;
    if (!s.far) return;
    if (rho2 > s.far->shell_beyond2) {
      low = std::max(low, s.far->shell_beyond2);
    } else if (rho2 < s.far->shell_within2) {
      high = std::min(high, s.far->shell_within2);
    } else {
      return;
    }
  }
  band_low2_ = low;
  band_high2_ = high;
}

template <class T>
void EventRegistry<T>::evaluate_step_end(const EventContext<T>& ctx, std::vector<DetectorOutcome<T>>& outcomes) {
  for (DetectorOutcome<T>& o : outcomes) o.reset();
  // By tag: the barycentre carries nothing else.
  const bool barycentric = ctx.origin.tag() == Origin::Tag::SolarSystemBarycenter;
  const IntegrationState<T>& now = *ctx.current_state;
  const std::array<double, 3> r{quennic::value(now.position[0]), quennic::value(now.position[1]),
                                quennic::value(now.position[2])};
  const double rho2 = FarWindow::squared_norm(r);
  if (barycentric && rho2 > band_low2_ && rho2 < band_high2_) return;
  ctx.bodies.open_memo(ctx.t);
  // The distance to the body last asked about: a body's detectors stand
  // together in the registry. It is the detectors' own: the same memo entry
  // and the same arithmetic.
  std::size_t asked = 0;
  bool known = false;
  double distance = 0.0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    DetectorState& s = *e.state;
    if (e.windowed && (s.idle || (s.far && barycentric && s.far->holds(ctx.t, r)))) continue;
    if (e.quiet_group != 0 && s.quiet) {
      if (e.quiet_group != asked) {
        asked = e.quiet_group;
        const auto body = ctx.bodies.state(e.quiet_zone->body, ctx.t);
        known = body.has_value();
        if (known) distance = detail::relative_to(now, *body).distance;
      }
      if (!known || distance >= e.quiet_zone->beyond) continue;
    }
    e.detector->evaluate_into(ctx, s, outcomes[i]);
  }
  ctx.bodies.close_memo();
  take_band(barycentric, rho2);
}

// The zero of residual(relative position) = |relative position| - R inside
// [0, theta_end] of the segment, given its values at the ends. `residual`
// returns the pair (g, R) at a relative position (au). `body` null measures
// from the integration origin. Nothing when the end values have the same
// sign, or when the body's state is unavailable at a trial point: a search
// measured from the wrong centre would place the event at a wrong epoch.
template <class T, class Residual>
std::optional<TrialPoint> find_crossing(const DenseSegment<T>& segment, const BodyQueries* bodies, const Origin* body,
                                        double g_start, double g_end, Residual&& residual, double theta_end = 1.0) {
  if ((g_start > 0.0) == (g_end > 0.0)) return std::nullopt;
  return detail::bracketed_search(segment, bodies, body, theta_end, g_start, g_end, [&](const TrialPoint& p) {
    const auto [g, radius] = residual(p.relative_position);
    return std::pair<double, double>{g, kRootSearchTolerance * radius};
  });
}

// The closest approach inside a step whose radial rate changed sign between
// rate_start and rate_end (the caller's gate has seen the change, an end
// rate of exactly 0 included). Nothing only when the body's state is
// unavailable at a trial point; `body` null measures from the origin and
// always gives a point.
template <class T>
std::optional<TrialPoint> bisect_periapsis(const DenseSegment<T>& segment, const BodyQueries* bodies,
                                           const Origin* body, double rate_start, double rate_end) {
  return detail::bracketed_search(segment, bodies, body, 1.0, rate_start, rate_end, [](const TrialPoint& p) {
    const auto& r = p.relative_position;
    const auto& v = p.relative_velocity;
    return std::pair<double, double>{r[0] * v[0] + r[1] * v[1] + r[2] * v[2],
                                     kRootSearchTolerance * p.distance * detail::norm3(v)};
  });
}

// The radius (au) of the body's ellipsoid of revolution in the direction of
// a relative position, from its equatorial radius a and polar radius c:
//   1 / sqrt(((x^2 + y^2)/a^2 + z^2/c^2) / rho^2)
// in body-equatorial axes. Those are the integration axes of an ICRF run;
// in an EclipticJ2000 run the position is first turned to the equator by
// the J2000 obliquity. A direction shorter than 1e-30 au gives a; a body
// without both radii gives its mean radius.
double effective_radius(const BodyDescriptor& body, const std::array<double, 3>& relative_position, Frame frame);

// --- registry construction ------------------------------------------------------------------

template <class T>
std::unique_ptr<EventDetector<T>> make_central_periapse();

template <class T>
template <class F>
void EventRegistry<T>::attach_central_periapse(F& model, std::uint8_t capture_radius_mode, Frame frame) {
  add(make_central_periapse<T>());
  const std::vector<BodyDescriptor> bodies = model.body_descriptors();
  for (const BodyDescriptor& d : bodies) build(d, capture_radius_mode, frame);
  // The central body is among the bodies above whenever the model knows it
  // as a top-level body; watching it twice would record its events twice.
  if (auto central = model.central_body_descriptor()) {
    bool watched = false;
    for (const BodyDescriptor& d : bodies) watched = watched || d.origin == central->origin;
    if (!watched) build(std::move(*central), capture_radius_mode, frame);
  }
}

template <class T>
std::unique_ptr<EventDetector<T>> make_capture(BodyDescriptor body, std::uint8_t capture_radius_mode);
template <class T>
std::unique_ptr<EventDetector<T>> make_close_approach_zone(BodyDescriptor body);
template <class T>
std::unique_ptr<EventDetector<T>> make_atmosphere(BodyDescriptor body, Frame frame);
template <class T>
std::unique_ptr<EventDetector<T>> make_surface_impact(BodyDescriptor body, Frame frame);
template <class T>
std::unique_ptr<EventDetector<T>> make_shadow(BodyDescriptor body);

template <class T>
void EventRegistry<T>::build(BodyDescriptor descriptor, std::uint8_t capture_radius_mode, Frame frame) {
  if (descriptor.origin != Origin::sun()) add(make_capture<T>(descriptor, capture_radius_mode));
  add(make_close_approach_zone<T>(descriptor));
  add(make_atmosphere<T>(descriptor, frame));
  add(make_surface_impact<T>(descriptor, frame));
  add(make_shadow<T>(std::move(descriptor)));
}

// The integration frame of a force model: the system's, or ICRF for a model
// without one.
template <class F>
Frame integration_frame(const F& model) {
  if constexpr (requires { model.system().frame; }) {
    return model.system().frame;
  } else {
    return Frame::ICRF;
  }
}

}  // namespace trelline::events
