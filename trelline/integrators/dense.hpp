// Dense output: the motion over one accepted step as a polynomial in the
// step's normalised time theta = (t - t_start)/h (h signed, so theta = 0 is
// the step's start and theta = 1 its end in either direction), and the
// trajectory of a whole propagation as a sorted list of such segments.
//
// Gr15: the Gauss-Radau step polynomial. With s = theta,
//   x(s) = x0 - comp_x + h s v0 + h^2 (s^2/2 a0 + s^3/6 b0 + s^4/12 b1 + ... + s^9/72 b6)
//   v(s) = v0 - comp_v + h s (a0 + s/2 b0 + s^2/3 b1 + ... + s^7/8 b6)
//   a(s) = a0 + b0 s + b1 s^2 + ... + b6 s^7
// where comp_x, comp_v are the compensated-summation residuals of the step's
// start state (the start state's true value is x0 - comp_x).
//
// Rk13: the continuous extension of a DOP853 step (dop853_dense_table.hpp),
//   x(s) = x0 + sum_i h w_i(s) kv_i,  v(s) = v0 + sum_i h w_i(s) ka_i,
//   a(s) = sum_i w_i'(s) ka_i
// with kv_i, ka_i the position and velocity parts of stage derivative k_i.
// Position and velocity are separate extensions of the two halves of the
// first-order system, so v is not exactly the derivative of x.
//
// The segments are generic over the number type: in a jet instance every
// vector coefficient is a jet, while t_start, the step and theta stay plain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quennic/quennic.hpp"
#include "trelline/integrators/dop853_dense_table.hpp"
#include "trelline/integrators/integration.hpp"
#include "trelline/orbits.hpp"

namespace trelline {

// Lookups match an epoch to a segment within this many days.
inline constexpr double kDenseLookupTolerance = 1e-10;

template <class T>
struct Gr15Segment {
  std::optional<Origin> central_body;  // absent: the solar-system barycentre
  double t_start = 0.0;                // MJD TDB
  double step = 0.0;                   // signed, days
  Vec3<T> start_position{};            // au
  Vec3<T> start_velocity{};            // au/day
  Vec3<T> start_acceleration{};        // au/day^2
  std::array<Vec3<T>, 7> b{};          // a(s) = a0 + b0 s + ... + b6 s^7, au/day^2
  Vec3<T> comp_x{};                    // residuals of the start state's sums
  Vec3<T> comp_v{};
};

template <class T>
struct RkContinuousExtension {
  static constexpr int kStages = Dop853DenseTable::kStages;
  std::optional<Origin> central_body;
  const Dop853DenseTable* table = nullptr;  // shared, never owned
  double t_start = 0.0;
  double step = 0.0;
  Vec3<T> start_position{};
  Vec3<T> start_velocity{};
  Vec3<T> start_acceleration{};  // kept; no evaluation uses it
  std::array<Vec3<T>, kStages> stage_velocity{};
  std::array<Vec3<T>, kStages> stage_acceleration{};
};

// The evaluations of dense.cpp over the n doubles of one number (a double,
// or every coefficient of a jet); each pointer addresses n doubles.
namespace dense_kernels {
// x0 - comp_x + h s v0 + h^2 (s^2/2 a0 + s^3/6 b0 + ... + s^9/72 b6), in the
// nested order of the file comment.
void gr15_position(double s, double h, const double* const* b, const double* a0, const double* v0,
                   const double* x0, const double* comp_x, double* out, int n);
void gr15_velocity(double s, double h, const double* const* b, const double* a0, const double* v0,
                   const double* comp_v, double* out, int n);
void gr15_acceleration(double s, const double* const* b, const double* a0, double* out, int n);
// w_i(s), or w_i'(s) when `derivative`, for the 13 stages.
void rk_weights(const Dop853DenseTable& table, double s, bool derivative, double* w);
// out = base + sum_i (factor w_i) stage_i in stage order; a null base is 0.
void rk_sum(const double* base, const double* const* stages, const double* w, double factor, double* out, int n);
}  // namespace dense_kernels

// The first-order jet over the same variables as T; a first-order jet and a
// double map to themselves.
template <class T>
struct FirstOrderOf {
  using type = T;
};
template <int Order, int N>
struct FirstOrderOf<quennic::Jet<Order, N>> {
  using type = quennic::Jet1<N>;
};

// One accepted step. A Gr15 segment holds its data inline; an Rk13 segment
// owns one separately allocated extension record, which a copy duplicates.
template <class T>
class DenseSegment {
 public:
  explicit DenseSegment(Gr15Segment<T> s) : v_(std::move(s)) {}
  // A zero Gr15 segment built in place, for the stepper to fill: a jet
  // segment is large enough that a temporary would cost a deep stack.
  explicit DenseSegment(std::in_place_index_t<0>) : v_(std::in_place_index<0>) {}
  // `e` must not be null.
  explicit DenseSegment(std::unique_ptr<RkContinuousExtension<T>> e) : v_(std::move(e)) {}
  DenseSegment(const DenseSegment& o);
  DenseSegment& operator=(const DenseSegment& o);
  DenseSegment(DenseSegment&&) noexcept = default;
  DenseSegment& operator=(DenseSegment&&) noexcept = default;
  ~DenseSegment() = default;

  bool is_gr15() const { return v_.index() == 0; }
  const Gr15Segment<T>* gr15() const { return std::get_if<0>(&v_); }
  Gr15Segment<T>* gr15() { return std::get_if<0>(&v_); }
  const RkContinuousExtension<T>* rk13() const {
    const auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
  }
  RkContinuousExtension<T>* rk13() {
    auto* p = std::get_if<1>(&v_);
    return p ? p->get() : nullptr;
  }
  // The owner of an Rk13 segment's record, so that a stepper can exchange
  // records instead of copying stages; null for a Gr15 segment.
  std::unique_ptr<RkContinuousExtension<T>>* rk13_owner() { return std::get_if<1>(&v_); }

  double t_start() const;
  double step() const;
  const std::optional<Origin>& central_body() const;
  void set_central_body(const std::optional<Origin>& origin);

  // The variant's polynomial at theta, without clamping.
  Vec3<T> position_at(double theta) const;
  Vec3<T> velocity_at(double theta) const;
  Vec3<T> acceleration_at(double theta) const;

  // The same step over first-order jets: every coefficient reduced to its
  // value and first partials in the same order, the plain fields (start,
  // step, central body) unchanged; an Rk13 segment gets a record of its own.
  // Evaluating the result gives bit for bit the values and first partials
  // of evaluating this segment.
  DenseSegment<typename FirstOrderOf<T>::type> to_first_order() const
    requires(quennic::JetTraits<T>::order >= 2);

  // Nothing for the barycentre (absent); an observatory has no identifier
  // and asking is a violated contract (FatalError).
  std::optional<std::int32_t> central_body_naif_id() const;

 private:
  std::variant<Gr15Segment<T>, std::unique_ptr<RkContinuousExtension<T>>> v_;
};

// --- retention and the trajectory ---------------------------------------------------

// The segments a propagation keeps for its dense trajectory, under a budget.
template <class T>
struct DenseSegmentStore {
  std::vector<DenseSegment<T>> segments;
  std::uint64_t max_dense_steps = 0;
  double last_kept_start = -std::numeric_limits<double>::infinity();

  explicit DenseSegmentStore(std::uint64_t budget) : max_dense_steps(budget) {}
};

// Keeps or drops one segment (t_start and step are its own). With c held
// and budget M: nothing beyond M; everything up to 100 and below half the
// budget; past half only steps of at most L days, L falling linearly from 1
// day at half the budget to 0.001 day at 90 % of it, plus any step that
// starts more than two of its lengths from the last one kept. Memory stays
// bounded however long the propagation; the gaps this leaves are not
// covered by the trajectory.
template <class T>
void retain_dense_segment(DenseSegmentStore<T>& store, DenseSegment<T>&& segment, double t_start, double step);

// What a plain trajectory gives at an epoch: position (au) and velocity
// (au/day) relative to the segment's central body, and that body.
struct DenseSample {
  Vec3<double> position{};
  Vec3<double> velocity{};
  std::optional<Origin> central_body;
};

// Start epoch and signed step of one segment: all a lookup needs to know.
struct SegmentSpan {
  double t_start = 0.0;
  double step = 0.0;
};

// The order that sorts spans stably by start epoch; a start that is not a
// number among two or more spans cannot be ordered: FatalError.
std::vector<std::size_t> stable_start_order(const std::vector<SegmentSpan>& spans);

// The segment serving t among spans sorted by start (see find_segment).
// `reach`, when finite, is at least the largest |step| of the spans, whose
// starts are then all finite; it narrows the scan of all to the starts near t.
std::optional<std::size_t> find_covering_span(const std::vector<SegmentSpan>& spans, double t,
                                              double reach = std::numeric_limits<double>::infinity());

template <class T>
class DenseTrajectory {
 public:
  DenseTrajectory() = default;

  // Takes the store's segments, sorted stably by start epoch; a start that
  // is not a number among two or more segments cannot be ordered: FatalError.
  static DenseTrajectory from_segments(DenseSegmentStore<T>&& store);
  static DenseTrajectory from_list(std::vector<DenseSegment<T>> segments);

  const std::vector<DenseSegment<T>>& segments() const { return segments_; }
  // The smallest and largest end epoch over all segments (+inf and -inf for
  // none); both ends of each count, so backward runs span correctly.
  double t_first() const { return t_first_; }
  double t_last() const { return t_last_; }

  // The index of the segment serving t: the covering segment (within 1e-10
  // day) nearest by its closer end, among the at most three around the
  // bisection point, else among all; ties go to the lower index.
  std::optional<std::size_t> find_segment(double t) const { return find_covering_span(spans_, t, reach_); }

  // The segment serving t (nothing outside the span, in a gap, or for NaN)
  // and t's normalised time in it, clamped to [0, 1] (0 for a segment of
  // zero length).
  struct Located {
    const DenseSegment<T>* segment = nullptr;
    double theta = 0.0;
  };
  std::optional<Located> locate(double t) const;

  // Nothing outside the span, in a gap, or for NaN.
  std::optional<DenseSample> interpolate(double t) const
    requires std::same_as<T, double>;

  // The segment's position and velocity with their partials, labelled with
  // t (TDB), frame and origin; nothing is transformed.
  std::optional<CartesianCoordinatesT<T>> state_at(double t, Frame frame, const Origin& origin) const
    requires(quennic::JetTraits<T>::is_jet && quennic::JetTraits<T>::order == 1);

  // The same trajectory with the value part of every coefficient.
  DenseTrajectory<double> to_plain() const
    requires(quennic::JetTraits<T>::is_jet);

 private:
  // The clamped theta of t in segment i.
  double theta_in(std::size_t i, double t) const;
  // The segment serving t, after the span test.
  std::optional<std::size_t> lookup(double t) const;

  std::vector<DenseSegment<T>> segments_;
  std::vector<SegmentSpan> spans_;  // of segments_, in the same order
  // The largest |step| when every start and step is finite, else +inf.
  double reach_ = std::numeric_limits<double>::infinity();
  double t_first_ = std::numeric_limits<double>::infinity();
  double t_last_ = -std::numeric_limits<double>::infinity();
};

#define TRELLINE_DECLARE_DENSE(T)                                                                             \
  extern template class DenseSegment<T>;                                                                      \
  extern template class DenseTrajectory<T>;                                                                   \
  extern template void retain_dense_segment<T>(DenseSegmentStore<T>&, DenseSegment<T>&&, double, double);
QUENNIC_NUMBER_TYPES(TRELLINE_DECLARE_DENSE)
#undef TRELLINE_DECLARE_DENSE

}  // namespace trelline
