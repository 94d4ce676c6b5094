// Definitions of the dense-output templates; included by the files that
// instantiate them for the engine's number types.
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "trelline/fatal.hpp"
#include "trelline/integrators/dense.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace dense_detail {

// Evaluates one integration step's stored polynomial at a fraction s of the step and joins such
// segments into a trajectory that answers for an epoch. A segment holds either a Gr15 record or an
// Rk13 record; each evaluation branches on that and hands raw double arrays to the dense_kernels
// functions. During a run retain_dense_segment() decides what a store keeps, and from_segments()
// then sorts the kept segments and records their span. A query goes from epoch to segment index,
// to clamped theta, to the segment's polynomials. Jet segments can also be reduced to first order
// or to plain doubles.
template <class T>
Vec3<double> values_of(const Vec3<T>& v) {
  return {quennic::value(v[0]), quennic::value(v[1]), quennic::value(v[2])};
}

// The value and first partials of each coordinate, in the jet's order: the
// leading coefficients of every jet layout.
template <int O, int N>
Vec3<quennic::Jet1<N>> first_order_of(const Vec3<quennic::Jet<O, N>>& v) {
  Vec3<quennic::Jet1<N>> out;
  for (int k = 0; k < 3; ++k) {
    // Jet1's coefficients are a prefix of the higher jet's, so copying index for index is enough.
    // For N = 6 that is the value and six partials; higher partials are dropped.
    for (int j = 0; j < quennic::Jet1<N>::size; ++j) out[k].c[j] = v[k].c[j];
  }
  return out;
}

// Every evaluation is linear in the segment's coefficients with plain
// weights, so a jet evaluates coefficient by coefficient exactly as jet
// arithmetic would: the kernels of dense.cpp run over the doubles of one
// number (one for a double, all of a jet's), compiled once for every type.
template <class T>
struct Width {
  static constexpr int value = 1;
};
template <int O, int N>
struct Width<quennic::Jet<O, N>> {
  static constexpr int value = quennic::Jet<O, N>::size;
};
// Count of doubles a kernel handles behind each pointer from coefficients(). The two must agree,
// or a kernel would run past the number or leave partials unset.
template <class T>
constexpr int kWidth = Width<T>::value;
// Views a number as kWidth<T> consecutive doubles without copying. The pointer refers into x, so x
// has to outlive its use.
template <class T>
const double* coefficients(const T& x) {
  if constexpr (quennic::JetTraits<T>::is_jet) {
    return x.c.data();
  } else {
    return &x;
  }
}
template <class T>
double* coefficients(T& x) {
  if constexpr (quennic::JetTraits<T>::is_jet) {
    return x.c.data();
  } else {
    return &x;
  }
}

// Collects pointers to the seven b coefficients of axis k, because storage runs by coefficient
// first and the kernels work on one axis at a time.
template <class T>
void gr15_axis(const Gr15Segment<T>& g, int k, const double* (&b)[7]) {
  for (int m = 0; m < 7; ++m) b[m] = coefficients(g.b[m][k]);
}


// The continuous extension of one quantity at s, axis by axis:
// start + step * sum_i w_i stage_i, or for the derivative of the weights
// (`derivative`, no start and a unit step) sum_i w_i' stage_i.
template <class T, class Stages>
Vec3<T> rk_extension(const RkContinuousExtension<T>& e, double s, bool derivative,
                     std::type_identity_t<const Vec3<T>*> start, double step, const Stages& stage_values) {
  Vec3<T> out{};
  double w[Dop853DenseTable::kStages];
  // The weights depend on s and the table, not on the axis or the stage values, so one set serves
  // all three axes.
  dense_kernels::rk_weights(*e.table, s, derivative, w);
  for (int k = 0; k < 3; ++k) {
    const double* stages[Dop853DenseTable::kStages];
    for (int i = 0; i < Dop853DenseTable::kStages; ++i) stages[i] = coefficients(stage_values[i][k]);
    dense_kernels::rk_sum(start ? coefficients((*start)[k]) : nullptr, stages, w, step, coefficients(out[k]),
                          kWidth<T>);
  }
  return out;
}
}  // namespace dense_detail

// --- DenseSegment --------------------------------------------------------------------

template <class T>
DenseSegment<T>::DenseSegment(const DenseSegment& o)
    : v_(o.is_gr15() ? decltype(v_)(*o.gr15())
                     : decltype(v_)(std::make_unique<RkContinuousExtension<T>>(*o.rk13()))) {}

// The copy is built in full before *this changes, so a failed allocation leaves the old segment
// intact. The temporary is an rvalue and therefore selects move assignment; without one this line
// would call itself.
template <class T>
DenseSegment<T>& DenseSegment<T>::operator=(const DenseSegment& o) {
  if (this != &o) *this = DenseSegment(o);
  return *this;
}

template <class T>
double DenseSegment<T>::t_start() const {
  return is_gr15() ? gr15()->t_start : rk13()->t_start;
}

template <class T>
double DenseSegment<T>::step() const {
  return is_gr15() ? gr15()->step : rk13()->step;
}

// Returns a reference into the segment's own record, so it must not be kept past the segment's
// destruction or reassignment.
template <class T>
const std::optional<Origin>& DenseSegment<T>::central_body() const {
  return is_gr15() ? gr15()->central_body : rk13()->central_body;
}

// Replaces the label only; the stored coefficients are not shifted to the new origin.
template <class T>
void DenseSegment<T>::set_central_body(const std::optional<Origin>& origin) {
  if (auto* g = std::get_if<0>(&v_)) {
    g->central_body = origin;
  } else {
    rk13()->central_body = origin;
  }
}

// s = 0 is t_start and s = 1 is t_start + step, for negative steps too. Nothing is clamped here: s
// outside 0 to 1 extrapolates, and theta_in() does the clamping for trajectory queries.
template <class T>
Vec3<T> DenseSegment<T>::position_at(double s) const {
  using namespace dense_detail;
  Vec3<T> out{};
  if (const Gr15Segment<T>* g = gr15()) {
    for (int k = 0; k < 3; ++k) {
      const double* b[7];
      gr15_axis(*g, k, b);
      dense_kernels::gr15_position(s, g->step, b, coefficients(g->start_acceleration[k]),
                                   coefficients(g->start_velocity[k]), coefficients(g->start_position[k]),
                                   coefficients(g->comp_x[k]), coefficients(out[k]), kWidth<T>);
    }
    return out;
  }
  const RkContinuousExtension<T>& e = *rk13();
  // Positions sum the stage velocities and velocities sum the stage accelerations, each scaled by
  // the step and added to its own start value.
  return rk_extension(e, s, false, &e.start_position, e.step, e.stage_velocity);
}

template <class T>
Vec3<T> DenseSegment<T>::velocity_at(double s) const {
  using namespace dense_detail;
  Vec3<T> out{};
  if (const Gr15Segment<T>* g = gr15()) {
    for (int k = 0; k < 3; ++k) {
      const double* b[7];
      gr15_axis(*g, k, b);
      dense_kernels::gr15_velocity(s, g->step, b, coefficients(g->start_acceleration[k]),
                                   coefficients(g->start_velocity[k]), coefficients(g->comp_v[k]),
                                   coefficients(out[k]), kWidth<T>);
    }
    return out;
  }
  const RkContinuousExtension<T>& e = *rk13();
  return rk_extension(e, s, false, &e.start_velocity, e.step, e.stage_acceleration);
}

template <class T>
Vec3<T> DenseSegment<T>::acceleration_at(double s) const {
  using namespace dense_detail;
  Vec3<T> out{};
  if (const Gr15Segment<T>* g = gr15()) {
    for (int k = 0; k < 3; ++k) {
      const double* b[7];
      gr15_axis(*g, k, b);
      dense_kernels::gr15_acceleration(s, b, coefficients(g->start_acceleration[k]), coefficients(out[k]),
                                       kWidth<T>);
    }
    return out;
  }
  const RkContinuousExtension<T>& e = *rk13();
  // The derivative of the weights is taken in s, which cancels the step factor of the velocity,
  // hence a step of 1 and no start. A bare nullptr compiles because type_identity_t keeps that
  // parameter out of template deduction.
  return rk_extension(e, s, true, nullptr, 1.0, e.stage_acceleration);
}

template <class T>
DenseSegment<typename FirstOrderOf<T>::type> DenseSegment<T>::to_first_order() const
  requires(quennic::JetTraits<T>::order >= 2)
{
  // NOTE: clang 14 instantiates a constrained member with its class even
  // for the types its constraint excludes; the branch leaves the body out
  // of those instantiations, which are never called.
  if constexpr (!(quennic::JetTraits<T>::order >= 2)) {
    __builtin_unreachable();
  } else {
    using dense_detail::first_order_of;
    using J1 = typename FirstOrderOf<T>::type;
    if (const Gr15Segment<T>* g = gr15()) {
      // Constructs the Gr15 alternative in place so its fields can be filled through p without a
      // later copy.
      DenseSegment<J1> out(std::in_place_index<0>);
      Gr15Segment<J1>& p = *out.gr15();
      p.central_body = g->central_body;
      p.t_start = g->t_start;
      p.step = g->step;
      p.start_position = first_order_of(g->start_position);
      p.start_velocity = first_order_of(g->start_velocity);
      p.start_acceleration = first_order_of(g->start_acceleration);
      for (int m = 0; m < 7; ++m) p.b[m] = first_order_of(g->b[m]);
      p.comp_x = first_order_of(g->comp_x);
      p.comp_v = first_order_of(g->comp_v);
      return out;
    }
    const RkContinuousExtension<T>& e = *rk13();
    auto p = std::make_unique<RkContinuousExtension<J1>>();
    p->central_body = e.central_body;
    // Only the pointer is copied: the table is shared between segments, not owned by them, and has
    // to outlive them all.
    p->table = e.table;
    p->t_start = e.t_start;
    p->step = e.step;
    p->start_position = first_order_of(e.start_position);
    p->start_velocity = first_order_of(e.start_velocity);
    p->start_acceleration = first_order_of(e.start_acceleration);
    for (int i = 0; i < RkContinuousExtension<T>::kStages; ++i) {
      p->stage_velocity[i] = first_order_of(e.stage_velocity[i]);
      p->stage_acceleration[i] = first_order_of(e.stage_acceleration[i]);
    }
    return DenseSegment<J1>(std::move(p));
  }
}

// An empty result means that no central body is set. A body without a NAIF identifier is a
// different case and is left to naif_id() to report.
template <class T>
std::optional<std::int32_t> DenseSegment<T>::central_body_naif_id() const {
  const std::optional<Origin>& o = central_body();
  if (!o) return std::nullopt;
  return o->naif_id();
}

// --- retention -------------------------------------------------------------------------

template <class T>
void retain_dense_segment(DenseSegmentStore<T>& store, DenseSegment<T>&& segment, double t_start, double step) {
  const std::uint64_t held = store.segments.size();
  const std::uint64_t budget = store.max_dense_steps;
  // The budget is checked before any keep rule, so a budget of 50 stops at 50 although the first
  // 100 would otherwise be kept.
  if (held >= budget) return;
  bool keep = held < 100;
  if (!keep) {
    const double r = static_cast<double>(held) / static_cast<double>(budget);
    if (r < 0.5) {
      keep = true;
    } else {
      // The longest step kept shrinks linearly from 1 day at half the budget to 0.001 day at 90 %
      // of it. With 700 of 1000 held, r = 0.7, u = 0.5 and the limit is 0.0005 + 0.5 = 0.5005 day.
      const double u = std::clamp((r - 0.5) / 0.4, 0.0, 1.0);
      const double limit = std::fmax(0.001, 0.001 * u + (1.0 - u));  // days
      keep = std::fabs(step) <= limit;
    }
    // A longer step still gets in when the last kept start lies more than two of its lengths away,
    // which leaves sparse samples instead of a long hole. A NaN step fails both comparisons and is
    // dropped.
    if (!keep) keep = std::fabs(t_start - store.last_kept_start) > 2.0 * std::fabs(step);
  }
  if (!keep) return;
  store.segments.push_back(std::move(segment));
  // Moves only when a segment is kept, so the gap keeps growing over rejected steps until one
  // passes the test above.
  store.last_kept_start = t_start;
}

// --- DenseTrajectory ---------------------------------------------------------------------

template <class T>
DenseTrajectory<T> DenseTrajectory<T>::from_segments(DenseSegmentStore<T>&& store) {
  return from_list(std::move(store.segments));
}

template <class T>
DenseTrajectory<T> DenseTrajectory<T>::from_list(std::vector<DenseSegment<T>> segments) {
  DenseTrajectory out;
  std::vector<SegmentSpan> spans;
  spans.reserve(segments.size());
  // Starts and steps are read before the segments are moved below, since a moved-from Rk13 segment
  // no longer has a record to read.
  for (const DenseSegment<T>& s : segments) spans.push_back({s.t_start(), s.step()});
  const std::vector<std::size_t> order = stable_start_order(spans);
  out.segments_.reserve(segments.size());
  out.spans_.reserve(segments.size());
  for (std::size_t i : order) {
    // segments_ and spans_ are filled in the same order and must stay index for index alike:
    // theta_in() takes the span at the index that lookup() found.
    out.segments_.push_back(std::move(segments[i]));
    out.spans_.push_back(spans[i]);
  }
  double reach = 0.0;
  for (const SegmentSpan& s : out.spans_) {
    const double a = s.t_start, b = s.t_start + s.step;
    // A backward step ends below its start, so both ends are compared: start 13 with step -1 spans
    // 12 to 13. fmin and fmax ignore NaN, so a NaN start leaves the bounds as they were.
    out.t_first_ = std::fmin(out.t_first_, std::fmin(a, b));
    out.t_last_ = std::fmax(out.t_last_, std::fmax(a, b));
    if (std::isfinite(a) && std::isfinite(s.step)) {
      reach = std::max(reach, std::fabs(s.step));
    } else {
      // Once infinite, reach stays so, because the max with any later finite step returns infinity
      // again.
      reach = std::numeric_limits<double>::infinity();
    }
  }
  out.reach_ = reach;
  return out;
}

template <class T>
std::optional<std::size_t> DenseTrajectory<T>::lookup(double t) const {
  if (segments_.empty()) return std::nullopt;
  // A NaN epoch passes both comparisons, so it is find_segment() that has to turn it away.
  if (t < t_first_ - kDenseLookupTolerance || t > t_last_ + kDenseLookupTolerance) return std::nullopt;
  return find_segment(t);
}

template <class T>
double DenseTrajectory<T>::theta_in(std::size_t i, double t) const {
  const SegmentSpan& s = spans_[i];
  // Dividing by the signed step makes theta grow from start to end in both directions: start 12,
  // step -1 and t = 11.75 give 0.25. A step near zero yields 0 instead of a division, and the
  // clamp absorbs the lookup tolerance.
  const double theta = std::fabs(s.step) < 1e-30 ? 0.0 : (t - s.t_start) / s.step;
  return std::fmin(1.0, std::fmax(0.0, theta));
}

template <class T>
std::optional<typename DenseTrajectory<T>::Located> DenseTrajectory<T>::locate(double t) const {
  const auto i = lookup(t);
  if (!i) return std::nullopt;
  // The pointer refers into segments_, so it is good only while this trajectory keeps its
  // segments.
  return Located{&segments_[*i], theta_in(*i, t)};
}

template <class T>
std::optional<DenseSample> DenseTrajectory<T>::interpolate(double t) const
  requires std::same_as<T, double>
{
  if constexpr (!(std::same_as<T, double>)) {
    __builtin_unreachable();
  } else {
    const auto i = lookup(t);
    if (!i) return std::nullopt;
    const double theta = theta_in(*i, t);
    const DenseSegment<T>& s = segments_[*i];
    return DenseSample{s.position_at(theta), s.velocity_at(theta), s.central_body()};
  }
}

template <class T>
std::optional<CartesianCoordinatesT<T>> DenseTrajectory<T>::state_at(double t, Frame frame, const Origin& origin) const
  requires(quennic::JetTraits<T>::is_jet && quennic::JetTraits<T>::order == 1)
{
  if constexpr (!(quennic::JetTraits<T>::is_jet && quennic::JetTraits<T>::order == 1)) {
    __builtin_unreachable();
  } else {
    const auto i = lookup(t);
    if (!i) return std::nullopt;
    const double theta = theta_in(*i, t);
    const Vec3<T> r = segments_[*i].position_at(theta);
    const Vec3<T> v = segments_[*i].velocity_at(theta);
    CartesianCoordinatesT<T> c;
    c.t = Epoch::from_mjd_tdb(t);
    c.x = r[0];
    c.y = r[1];
    c.z = r[2];
    c.vx = v[0];
    c.vy = v[1];
    c.vz = v[2];
    // Frame and origin are stamped on the result as given; r and v are not rotated or shifted, so
    // the caller has to name those the trajectory was integrated in.
    c.frame = frame;
    c.origin = origin;
    return c;
  }
}

template <class T>
DenseTrajectory<double> DenseTrajectory<T>::to_plain() const
  requires(quennic::JetTraits<T>::is_jet)
{
  using dense_detail::values_of;
  std::vector<DenseSegment<double>> plain;
  plain.reserve(segments_.size());
  for (const DenseSegment<T>& s : segments_) {
    if (const Gr15Segment<T>* g = s.gr15()) {
      Gr15Segment<double> p;
      p.central_body = g->central_body;
      p.t_start = g->t_start;
      p.step = g->step;
      p.start_position = values_of(g->start_position);
      p.start_velocity = values_of(g->start_velocity);
      p.start_acceleration = values_of(g->start_acceleration);
      for (int m = 0; m < 7; ++m) p.b[m] = values_of(g->b[m]);
      p.comp_x = values_of(g->comp_x);
      p.comp_v = values_of(g->comp_v);
      plain.emplace_back(std::move(p));
    } else {
      const RkContinuousExtension<T>& e = *s.rk13();
      auto p = std::make_unique<RkContinuousExtension<double>>();
      p->central_body = e.central_body;
      p->table = e.table;
      p->t_start = e.t_start;
      p->step = e.step;
      p->start_position = values_of(e.start_position);
      p->start_velocity = values_of(e.start_velocity);
      p->start_acceleration = values_of(e.start_acceleration);
      for (int i = 0; i < RkContinuousExtension<T>::kStages; ++i) {
        p->stage_velocity[i] = values_of(e.stage_velocity[i]);
        p->stage_acceleration[i] = values_of(e.stage_acceleration[i]);
      }
      plain.emplace_back(std::move(p));
    }
  }
  // Going through from_list() rebuilds spans and bounds. The segments are already sorted and the
  // ordering is stable, so indices match those of the jet trajectory.
  return DenseTrajectory<double>::from_list(std::move(plain));
}

// Use inside namespace trelline, as the template names are unqualified. A type spelled with a
// comma would split into two macro arguments, so pass an alias such as Jet2<6>.
#define TRELLINE_INSTANTIATE_DENSE(T) \
  template class DenseSegment<T>;     \
  template class DenseTrajectory<T>;  \
  template void retain_dense_segment<T>(DenseSegmentStore<T>&, DenseSegment<T>&&, double, double);

}  // namespace trelline
