// The parameter columns of every layout shape, and the extended and wide
// cross covariances of a row against J P evaluated by Eigen and against the
// entries of P, with the entry sets the layouts call for.
#include "trelline/propagation/wide_columns.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "trelline/fatal.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

using PC = ParamColumn;

TEST(ParamColumns, ListEachLayoutsColumnsInSlotOrder) {
  struct Case {
    const char* name;
    WideLayout layout;
    std::vector<ParamColumn> columns;
  };
  const Case cases[] = {
      {"state only", wide_layout(false, false, false, 0), {}},
      {"AMRAT", wide_layout(false, false, true, 0), {PC::amrat()}},
      {"A1..A3", wide_layout(true, false, false, 0), {PC::marsden(0), PC::marsden(1), PC::marsden(2)}},
      {"A1..A3 and DT", wide_layout(true, true, false, 0),
       {PC::marsden(0), PC::marsden(1), PC::marsden(2), PC::dt()}},
      {"AMRAT and two thrust segments", wide_layout(false, false, true, 2),
       {PC::amrat(), PC::thrust(0, 0), PC::thrust(0, 1), PC::thrust(0, 2), PC::thrust(1, 0), PC::thrust(1, 1),
        PC::thrust(1, 2)}},
      {"everything", wide_layout(true, true, true, 2),
       {PC::marsden(0), PC::marsden(1), PC::marsden(2), PC::dt(), PC::amrat(), PC::thrust(0, 0), PC::thrust(0, 1),
        PC::thrust(0, 2), PC::thrust(1, 0), PC::thrust(1, 1), PC::thrust(1, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ParamColumn> got = c.layout.param_columns();
    EXPECT_EQ(got, c.columns);
    EXPECT_EQ(got.size() + 6, c.layout.width);
    // The list order is the slot order: column m sits at slot 6 + m.
    for (std::size_t m = 0; m < got.size(); ++m) {
      EXPECT_EQ(c.layout.slot_of(got[m]), std::optional<std::size_t>(6 + m)) << display(got[m]);
    }
  }
}

// A random 6xN Jacobian and a random symmetric joint (the builders need no
// definiteness), with Eigen copies.
template <int N>
struct Inputs {
  RowJacobian<N> jacobian{};
  quennic::Matrix<N> joint{};
  Eigen::MatrixXd j{6, N};
  Eigen::MatrixXd p{N, N};

  explicit Inputs(unsigned seed, bool start_epoch = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < N; ++i) {
      for (int k = 0; k <= i; ++k) joint[i][k] = joint[k][i] = 1e-6 * u(rng);
    }
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < N; ++k) jacobian[i][k] = start_epoch ? (i == k ? 1.0 : 0.0) : 5.0 * u(rng);
    }
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < N; ++k) j(i, k) = jacobian[i][k];
    }
    for (int i = 0; i < N; ++i) {
      for (int k = 0; k < N; ++k) p(i, k) = joint[i][k];
    }
  }
  // Column `slot` of J P by Eigen, and the same product over absolute
  // values for the tolerance.
  Eigen::VectorXd jp(std::size_t slot) const { return (j * p).col(static_cast<Eigen::Index>(slot)); }
  Eigen::VectorXd jp_abs(std::size_t slot) const {
    return (j.cwiseAbs() * p.cwiseAbs()).col(static_cast<Eigen::Index>(slot));
  }
};

// Sums of N products in a different order than Eigen's: a few roundings each.
constexpr double kSumTolerance = 1e-14;

template <int N>
void check_extended(unsigned seed) {
  SCOPED_TRACE("N = " + std::to_string(N));
  const Inputs<N> in(seed);
  const ExtendedCovariance ext = propagated_extended_covariance<N>(in.jacobian, in.joint, {6, 7, 8});
  for (std::size_t m = 0; m < 3; ++m) {
    const Eigen::VectorXd truth = in.jp(6 + m), bound = in.jp_abs(6 + m);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(ext.cross[i][m], truth(i), kSumTolerance * bound(i)) << i << ", " << m;
    for (std::size_t l = 0; l < 3; ++l) EXPECT_EQ(ext.params[m][l], in.joint[6 + m][6 + l]);
  }
}

#if QUENNIC_ALL_JET_TYPES
TEST(ExtendedCovariance, IsTheMarsdenColumnsOfJPAndTheirBlockOfP) {
  check_extended<9>(1u);
  check_extended<17>(2u);
}

TEST(ExtendedCovariance, AtTheStartEpochIsTheStateMarsdenBlockOfP) {
  const Inputs<10> in(3u, true);
  const ExtendedCovariance ext = propagated_extended_covariance<10>(in.jacobian, in.joint, {6, 7, 8});
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t m = 0; m < 3; ++m) EXPECT_EQ(ext.cross[i][m], in.joint[i][6 + m]);
  }
}

// Every entry a layout calls for, and no other: one state vector per
// non-Marsden column, equal to its column of J P, and one pair term per two
// columns outside a common 3x3 block, equal to P at their slots.
template <int N>
void check_wide_cross(const WideLayout& layout, bool start_epoch, std::size_t n_state,
                      const std::vector<std::pair<ParamColumn, ParamColumn>>& pairs) {
  ASSERT_EQ(layout.width, static_cast<std::size_t>(N));
  const Inputs<N> in(5u + N, start_epoch);
  const std::optional<WideCrossCovariance> w = propagated_wide_cross_covariance<N>(in.jacobian, in.joint, layout);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->state_param_cross().size(), n_state);
  for (const auto& e : w->state_param_cross()) {
    SCOPED_TRACE(display(e.column));
    EXPECT_NE(e.column.kind, ParamColumn::Kind::Marsden);
    const std::size_t slot = *layout.slot_of(e.column);
    const Eigen::VectorXd truth = in.jp(slot), bound = in.jp_abs(slot);
    for (int i = 0; i < 6; ++i) {
      if (start_epoch) {
        EXPECT_EQ(e.cov[i], in.joint[i][slot]);
      } else {
        EXPECT_NEAR(e.cov[i], truth(i), kSumTolerance * bound(i)) << i;
      }
    }
  }
  ASSERT_EQ(w->param_pair_cross().size(), pairs.size());
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(display(a) + "↔" + display(b));
    const auto it = std::find_if(w->param_pair_cross().begin(), w->param_pair_cross().end(),
                                 [&](const auto& e) { return e.a == a && e.b == b; });
    ASSERT_NE(it, w->param_pair_cross().end());
    EXPECT_EQ(it->cov, in.joint[*layout.slot_of(a)][*layout.slot_of(b)]);
  }
}

TEST(WideCrossCovariance, HoldsTheEntriesOfTheLayout) {
  {
    SCOPED_TRACE("A1..A3 and DT");
    check_wide_cross<10>(wide_layout(true, true, false, 0), false, 1,
                         {{PC::marsden(0), PC::dt()}, {PC::marsden(1), PC::dt()}, {PC::marsden(2), PC::dt()}});
  }
  // Six AMRAT-thrust pairs and nine between the two segments.
  std::vector<std::pair<ParamColumn, ParamColumn>> pairs13;
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::uint8_t axis = 0; axis < 3; ++axis) pairs13.push_back({PC::amrat(), PC::thrust(s, axis)});
  }
  for (std::uint8_t a = 0; a < 3; ++a) {
    for (std::uint8_t b = 0; b < 3; ++b) pairs13.push_back({PC::thrust(0, a), PC::thrust(1, b)});
  }
  {
    SCOPED_TRACE("AMRAT and two thrust segments");
    check_wide_cross<13>(wide_layout(false, false, true, 2), false, 7, pairs13);
  }
  {
    SCOPED_TRACE("AMRAT and two thrust segments at the start epoch");
    check_wide_cross<13>(wide_layout(false, false, true, 2), true, 7, pairs13);
  }
  // Everything: A1..A3 with DT, AMRAT and the six thrust columns (8 pairs
  // each), DT with AMRAT and thrust (7), AMRAT with thrust (6), and the nine
  // between segments.
  std::vector<std::pair<ParamColumn, ParamColumn>> pairs17;
  const std::vector<ParamColumn> rest{PC::dt(),          PC::amrat(),       PC::thrust(0, 0), PC::thrust(0, 1),
                                      PC::thrust(0, 2), PC::thrust(1, 0), PC::thrust(1, 1), PC::thrust(1, 2)};
  for (std::size_t m = 0; m < 3; ++m) {
    for (const ParamColumn& c : rest) pairs17.push_back({PC::marsden(m), c});
  }
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 2; k < rest.size(); ++k) pairs17.push_back({rest[i], rest[k]});
  }
  pairs17.push_back({PC::dt(), PC::amrat()});
  for (std::uint8_t a = 0; a < 3; ++a) {
    for (std::uint8_t b = 0; b < 3; ++b) pairs17.push_back({PC::thrust(0, a), PC::thrust(1, b)});
  }
  {
    SCOPED_TRACE("everything");
    check_wide_cross<17>(wide_layout(true, true, true, 2), false, 8, pairs17);
  }
}

TEST(WideCrossCovariance, IsAbsentWithoutColumnsBeyondTheMarsdenBlock) {
  const Inputs<9> in9(8u);
  EXPECT_FALSE(propagated_wide_cross_covariance<9>(in9.jacobian, in9.joint, wide_layout(true, false, false, 0)));
}

TEST(WideColumns, ASlotBeyondTheJointIsAViolatedContract) {
  const Inputs<9> in(10u);
  try {
    (void)propagated_extended_covariance<9>(in.jacobian, in.joint, {6, 7, 9});
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "wide column slot 9 lies outside the 9x9 joint covariance");
  }
  try {
    (void)propagated_wide_cross_covariance<9>(in.jacobian, in.joint, wide_layout(true, true, false, 0));
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "wide column slot 9 lies outside the 9x9 joint covariance");
  }
}
#endif

TEST(WideCrossCovariance, IsAbsentForTheStateOnlyLayout) {
  const Inputs<6> in(9u);
  EXPECT_FALSE(propagated_wide_cross_covariance<6>(in.jacobian, in.joint, wide_layout(false, false, false, 0)));
}

}}  // namespace
}  // namespace trelline
