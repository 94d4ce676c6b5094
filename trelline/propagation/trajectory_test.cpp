// The observer handle as a holder, over the fixture system: what it takes
// from the context (frame, current origin, a reference to the system), the
// covariance block it copies, the trajectory it keeps intact, and the
// reference it gives back when the result releases it.
#include "trelline/propagation/trajectory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testsupport/data_dir_fixture.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/result.hpp"

namespace trelline {
namespace {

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

}  // namespace
}  // namespace trelline
