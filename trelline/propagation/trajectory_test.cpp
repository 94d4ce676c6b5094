// The observer handle as a holder, over the fixture system: what it takes
// from the context (frame, current origin, a reference to the system), the
// covariance block it copies, the trajectory it keeps intact, and the
// reference it gives back when the result releases it; the trajectory of a
// higher-order run built from its first-order segments.
#include "trelline/propagation/trajectory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// A system of its own per test, so that its reference count tells what the
// handles hold.
std::shared_ptr<const DynamicalSystem> fresh_system() {
  auto b = BuiltSystem::from_context(tarsel::testing::fixture_context(), ForceModelTier::Basic, Frame::ICRF);
  if (!b.ok()) throw std::runtime_error("the fixture system does not build");
  return b->system_share();
}

// A segment over [t, t + step] whose every coefficient is tagged with its
// start epoch, so a moved or reordered segment shows.
template <int N>
DenseSegment<quennic::Jet1<N>> tagged_segment(double t, double step) {
  Gr15Segment<quennic::Jet1<N>> s;
  s.t_start = t;
  s.step = step;
  for (int k = 0; k < 3; ++k) {
    s.start_position[k] = quennic::Jet1<N>::variable(t + k, N - 1);
    s.start_velocity[k] = quennic::Jet1<N>(0.01 * k);
  }
  return DenseSegment<quennic::Jet1<N>>(std::move(s));
}

Matrix17 numbered_joint() {
  Matrix17 joint;
  for (int i = 0; i < 17; ++i) {
    for (int j = 0; j < 17; ++j) joint[i][j] = 100.0 * i + j;
  }
  return joint;
}

template <class W>
class ObserverHandle : public ::testing::Test {};

template <int N>
struct Width {
  static constexpr int n = N;
};

// The smallest and largest widths, and the one the higher-order runs use
// besides 6.
#if QUENNIC_ALL_JET_TYPES
using Widths = ::testing::Types<Width<6>, Width<9>, Width<17>>;
#else
using Widths = ::testing::Types<Width<6>>;  // the one first-order width this build has
#endif
TYPED_TEST_SUITE(ObserverHandle, Widths);

TYPED_TEST(ObserverHandle, HoldsTheRunAndGivesItsReferenceBack) {
  constexpr int N = TypeParam::n;
  const std::shared_ptr<const DynamicalSystem> system = fresh_system();
  std::optional<OrbitPropagation> record(std::in_place);
  const long before = system.use_count();
  {
    PropagationContext context = PropagationContext::from_system(system);
    context.set_origin(Origin::earth());
    const long with_context = system.use_count();
    // A forward segment and a backward one, out of order.
    std::vector<DenseSegment<quennic::Jet1<N>>> segments;
    segments.push_back(tagged_segment<N>(60010.0, 2.0));
    segments.push_back(tagged_segment<N>(60000.0, -3.0));
    OrbitTrajectory trajectory;
    trajectory.observable = make_observable_trajectory<N>(
        DenseTrajectory<quennic::Jet1<N>>::from_list(std::move(segments)), context, numbered_joint());
    EXPECT_EQ(system.use_count(), with_context + 1);
    record->trajectory = std::move(trajectory);
  }
  // The context is gone; the handle still holds the system.
  EXPECT_EQ(system.use_count(), before + 1);

  const ObservableTrajectory& handle = *record->trajectory->observable;
  EXPECT_EQ(handle.width(), N);
  EXPECT_EQ(handle.frame(), (TrajectoryFrame{Frame::ICRF, Origin::earth()}));
  EXPECT_EQ(handle.ephemeris().get(), system.get());
  EXPECT_EQ(handle.t_first(), 59997.0);
  EXPECT_EQ(handle.t_last(), 60012.0);

  const auto* first_order = dynamic_cast<const FirstOrderTrajectory<N>*>(&handle);
  ASSERT_NE(first_order, nullptr);
  const auto& kept = first_order->trajectory().segments();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].t_start(), 60000.0);  // sorted by start
  EXPECT_EQ(kept[1].t_start(), 60010.0);
  EXPECT_EQ(kept[1].gr15()->start_position[2].value(), 60012.0);
  EXPECT_EQ(kept[1].gr15()->start_position[2].c[N], 1.0);  // the last variable's partial
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) EXPECT_EQ(first_order->covariance()[i][j], 100.0 * i + j) << i << ", " << j;
  }

  record.reset();
  EXPECT_EQ(system.use_count(), before);
}

TEST(ObserverHandle, TakesAStateCovarianceForSixVariables) {
  const std::shared_ptr<const DynamicalSystem> system = fresh_system();
  const PropagationContext context = PropagationContext::from_system(system);
  Matrix6 covariance{};
  for (int i = 0; i < 6; ++i) covariance[i][i] = 1e-12 * (i + 1);
  covariance[0][3] = covariance[3][0] = -2e-13;
  std::vector<DenseSegment<quennic::Jet1<6>>> segments;
  segments.push_back(tagged_segment<6>(60000.0, 1.0));
  const auto handle = make_observable_trajectory(
      DenseTrajectory<quennic::Jet1<6>>::from_list(std::move(segments)), context, covariance);
  const auto& six = dynamic_cast<const FirstOrderTrajectory<6>&>(*handle);
  EXPECT_EQ(six.covariance(), covariance);
  EXPECT_EQ(six.frame(), (TrajectoryFrame{Frame::ICRF, Origin::ssb()}));
  EXPECT_EQ(six.trajectory().segments().size(), 1u);
}

TEST(ObserverHandle, EmptyTrajectoryKeepsOpenEnds) {
  // A handle is built only over retained segments; an empty one still holds
  // consistent bounds rather than stale numbers.
  const PropagationContext context = PropagationContext::from_system(fresh_system());
  const auto handle = make_observable_trajectory<6>(DenseTrajectory<quennic::Jet1<6>>{}, context, numbered_joint());
  EXPECT_EQ(handle->t_first(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(handle->t_last(), -std::numeric_limits<double>::infinity());
}

TEST(ObserverHandle, RefusesToHoldNoEphemeris) {
  try {
    FirstOrderTrajectory<6> handle(DenseTrajectory<quennic::Jet1<6>>{}, TrajectoryFrame{}, nullptr, Matrix6{});
    FAIL() << "built a handle without ephemeris data";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "an observable trajectory needs the ephemeris data of its run");
  }
}

// The trajectory of a higher-order run from retained first-order segments:
// the plain trajectory of their values, the handle over N variables with its
// covariance, and the second-order trajectory passed through untouched.
template <int N>
void check_from_first_order_segments(bool with_second_order) {
  const std::shared_ptr<const DynamicalSystem> system = fresh_system();
  PropagationContext context = PropagationContext::from_system(system);
  context.set_origin(Origin::earth());
  DenseSegmentStore<quennic::Jet1<N>> store(10);
  store.segments.push_back(tagged_segment<N>(60010.0, 2.0));
  store.segments.push_back(tagged_segment<N>(60000.0, -3.0));
  const std::vector<DenseSegment<quennic::Jet1<N>>> given = store.segments;
  quennic::Matrix<N> covariance;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) covariance[i][j] = 1e-12 * (i + 1) * (j + 1) + (i == j ? 1e-10 : 0.0);
  }
  std::optional<DenseTrajectory<quennic::Jet2<6>>> second_order;
  if (with_second_order) {
    Gr15Segment<quennic::Jet2<6>> g;
    g.t_start = 59990.0;
    g.step = 4.0;
    g.start_position[0] = quennic::Jet2<6>::variable(7.0, 2);
    std::vector<DenseSegment<quennic::Jet2<6>>> list;
    list.emplace_back(std::move(g));
    second_order = DenseTrajectory<quennic::Jet2<6>>::from_list(std::move(list));
  }

  const OrbitTrajectory out =
      OrbitTrajectory::from_first_order_segments<N>(std::move(store), covariance, std::move(second_order), context);

  ASSERT_EQ(out.plain.segments().size(), 2u);
  EXPECT_EQ(out.plain.segments()[0].t_start(), 60000.0);  // sorted by start
  for (const DenseSegment<quennic::Jet1<N>>& seg : given) {
    for (double theta : {0.0, 0.4, 1.0}) {
      const double t = seg.t_start() + theta * seg.step();
      SCOPED_TRACE(t);
      const auto p = out.plain.interpolate(t);
      ASSERT_TRUE(p);
      const Vec3<quennic::Jet1<N>> x = seg.position_at(theta), v = seg.velocity_at(theta);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(p->position[k], x[k].value());
        EXPECT_EQ(p->velocity[k], v[k].value());
      }
    }
  }

  ASSERT_TRUE(out.observable);
  EXPECT_EQ(out.observable->width(), N);
  EXPECT_EQ(out.observable->frame(), (TrajectoryFrame{Frame::ICRF, Origin::earth()}));
  EXPECT_EQ(out.observable->ephemeris().get(), system.get());
  EXPECT_EQ(out.observable->t_first(), 59997.0);
  EXPECT_EQ(out.observable->t_last(), 60012.0);
  const auto* handle = dynamic_cast<const FirstOrderTrajectory<N>*>(out.observable.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->covariance(), covariance);
  ASSERT_EQ(handle->trajectory().segments().size(), 2u);
  EXPECT_EQ(handle->trajectory().segments()[1].gr15()->start_position[2].c[N], 1.0);  // partials kept

  ASSERT_EQ(out.second_order.has_value(), with_second_order);
  if (with_second_order) {
    ASSERT_EQ(out.second_order->segments().size(), 1u);
    const Gr15Segment<quennic::Jet2<6>>& g = *out.second_order->segments()[0].gr15();
    EXPECT_EQ(g.t_start, 59990.0);
    EXPECT_EQ(g.start_position[0].c, quennic::Jet2<6>::variable(7.0, 2).c);
  }
}

TEST(OrbitTrajectoryFromFirstOrderSegments, PlainValuesHandleAndSecondOrder) {
  struct Case {
    const char* name;
    void (*check)(bool);
    bool with_second_order;
  };
  const Case cases[] = {
      {"six variables with the second-order trajectory", &check_from_first_order_segments<6>, true},
      {"six variables alone", &check_from_first_order_segments<6>, false},
#if QUENNIC_ALL_JET_TYPES
      {"nine variables", &check_from_first_order_segments<9>, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(c.with_second_order);
  }
}

}}  // namespace
}  // namespace trelline
