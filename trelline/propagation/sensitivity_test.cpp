// Sensitivity tables and chains: what each push stores, the bulk operations
// (append, permute, copy_entry, range_has_stm, truncate_at, slice) and their
// invariant texts, from_parts, and the chain covariance query: its errors in
// check order, their texts, and the maps it answers with.
#include "trelline/propagation/sensitivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/covariance_map.hpp"

namespace trelline {
namespace { namespace TARSEL_UNITY_ID {

// Builds small sensitivity tables whose values encode the epoch of their row, runs the bulk
// operations on them and checks what the arrays hold afterwards. Rows go in through one
// dispatcher, push, and expect_row is its counterpart: from the same kind and epoch it rebuilds
// the expected entries, so a test only tracks which pair should end up in which row. Refusals are
// compared by the exact text of the FatalError. The chain tests cut a chain from such a table with
// slice and compare its answers with direct calls to the covariance maps.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs f and returns the text of the FatalError it throws. Another exception type passes through
// to the test framework. A call that returns normally is recorded with ADD_FAILURE, which does not
// leave the function; the fatal gtest macros could not be used here because they need a void
// function.
template <class F>
std::string fatal_message(F f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a FatalError";
  return {};
}

using Jacobian17 = std::array<std::array<double, 17>, 6>;

// Entries tagged by the row's epoch, so that a moved or copied row is
// recognisable in every array.
Matrix6 stm_of(double tag) {
  Matrix6 m{};
  for (int i = 0; i < 6; ++i) {
    // The offsets run from 0 to 0.35, so matrices with different whole-number tags share no entry:
    // tag 2 puts 2.22 at [3][4]. Tag 0 still gives a nonzero matrix, which keeps a linear row at
    // epoch 0 distinct from a placeholder.
    for (int j = 0; j < 6; ++j) m[i][j] = tag + 0.01 * (6 * i + j);
  }
  return m;
}
// Tags the diagonal and the last corner. Column 16 lies beyond both widths used here (12 and 9),
// so comparing the whole matrix also requires a push to store the columns past the width
// unchanged. With tag 0 the result equals an all-zero matrix.
Jacobian17 jac_of(double tag) {
  Jacobian17 m{};
  for (int i = 0; i < 6; ++i) m[i][i] = tag;
  m[5][16] = -tag;
  return m;
}
// Gives each element its own value, so a shifted or shortened copy shows. The largest array has
// 4374 elements and a top offset of 0.4373, which stays below 1 and keeps whole-number tags apart.
template <class A>
A tensor_of(double tag) {
  A t{};
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = tag + 1e-4 * static_cast<double>(k);
  return t;
}
Stt stt_of(double tag) { return tensor_of<Stt>(tag); }
SttWide stt_wide_of(double tag) { return tensor_of<SttWide>(tag); }
Stt3 stt3_of(double tag) { return tensor_of<Stt3>(tag); }
Stt3Wide stt3_wide_of(double tag) { return tensor_of<Stt3Wide>(tag); }

// has_dt is set so that even n = 0 differs from a default SolvedShape; some tests use the row
// number as n and start at 0.
SolvedShape shape_with_thrust(unsigned n) {
  SolvedShape s;
  s.n_thrust_corr = n;
  s.has_dt = true;
  return s;
}

// One enumerator per push method. expect_row derives the expected entries from it and prints its
// number in the failure trace, where 5 stands for ThirdOrder.
enum class Push { Placeholder, Linear, FirstOrderWide, SecondOrder, SecondOrderWide, ThirdOrder, ThirdOrderWide };

// Pushes one row with the epoch serving as the tag of its STM, Jacobian and tensors. The arguments
// here and the expectations in expect_row mirror each other, so a change to one needs the same
// change in the other.
void push(SensitivityRows& r, Push kind, double epoch) {
  switch (kind) {
    case Push::Placeholder: r.push_placeholder(epoch); break;
    case Push::Linear: r.push_linear(epoch, stm_of(epoch)); break;
    // Width 12 differs from the 9 that the higher-order wide pushes are expected to store, so a
    // push that ignored its width argument would be noticed.
    case Push::FirstOrderWide: r.push_first_order_wide(epoch, stm_of(epoch), jac_of(epoch), 12); break;
    case Push::SecondOrder: r.push_second_order(epoch, stm_of(epoch), stt_of(epoch)); break;
    case Push::SecondOrderWide:
      r.push_second_order_wide(epoch, stm_of(epoch), jac_of(epoch), stt_of(epoch), stt_wide_of(epoch));
      break;
    case Push::ThirdOrder: r.push_third_order(epoch, stm_of(epoch), stt_of(epoch), stt3_of(epoch)); break;
    case Push::ThirdOrderWide:
      r.push_third_order_wide(epoch, stm_of(epoch), jac_of(epoch), stt_of(epoch), stt_wide_of(epoch),
                              stt3_of(epoch), stt3_wide_of(epoch));
      break;
  }
}

// Every array holds exactly one entry per row.
void expect_lockstep(const SensitivityRows& r) {
  // The epochs set the reference length. Call this before expect_row, whose lookups through has
  // and get do no bounds check of their own.
  const std::size_t n = r.epochs.size();
  EXPECT_EQ(r.stms.size(), n);
  EXPECT_EQ(r.stms_wide.size(), n);
  EXPECT_EQ(r.stts.size(), n);
  EXPECT_EQ(r.stts_wide.size(), n);
  EXPECT_EQ(r.stts3.size(), n);
  EXPECT_EQ(r.stts3_wide.size(), n);
  EXPECT_EQ(r.shapes.size(), n);
}

// Row i of `r` holds what `kind` pushed at `epoch`: present entries carry the
// epoch's tag, absent ones are absent.
void expect_row(const SensitivityRows& r, std::size_t i, Push kind, double epoch) {
  SCOPED_TRACE(testing::Message() << "row " << i << " kind " << static_cast<int>(kind));
  // The comparison is exact, since no operation recomputes an epoch. NaN never equals itself, so a
  // row pushed at a NaN epoch cannot be checked here; the truncation case that has one expects it
  // to be dropped.
  EXPECT_EQ(r.epochs[i], epoch);
  EXPECT_EQ(r.stms[i], kind == Push::Placeholder ? Matrix6{} : stm_of(epoch));
  // These three flags decide which arrays must hold a value. A third-order push stores the
  // second-order tensor too, so second includes the third-order kinds. For ThirdOrder, wide is
  // false and the other two are true: stts and stts3 are present while the three wide arrays are
  // absent.
  const bool wide = kind == Push::FirstOrderWide || kind == Push::SecondOrderWide || kind == Push::ThirdOrderWide;
  const bool second = kind != Push::Placeholder && kind != Push::Linear && kind != Push::FirstOrderWide;
  const bool third = kind == Push::ThirdOrder || kind == Push::ThirdOrderWide;
  // ASSERT rather than EXPECT, because the block below dereferences get(i), which is null for an
  // absent entry. A failed ASSERT leaves expect_row but not the calling test.
  ASSERT_EQ(r.stms_wide.has(i), wide);
  if (wide) {
    EXPECT_EQ(r.stms_wide.get(i)->matrix, jac_of(epoch));
    EXPECT_EQ(r.stms_wide.get(i)->width, kind == Push::FirstOrderWide ? 12u : 9u);
  }
  ASSERT_EQ(r.stts.has(i), second);
  if (second) {
    EXPECT_EQ(*r.stts.get(i), stt_of(epoch));
  }
  ASSERT_EQ(r.stts_wide.has(i), second && wide);
  if (second && wide) {
    EXPECT_EQ(*r.stts_wide.get(i), stt_wide_of(epoch));
  }
  ASSERT_EQ(r.stts3.has(i), third);
  if (third) {
    EXPECT_EQ(*r.stts3.get(i), stt3_of(epoch));
  }
  ASSERT_EQ(r.stts3_wide.has(i), third && wide);
  if (third && wide) {
    EXPECT_EQ(*r.stts3_wide.get(i), stt3_wide_of(epoch));
  }
  // The dereferences above run for present entries alone; this line also covers the null pointer
  // that get must return for an absent one.
  EXPECT_EQ(r.stms_wide.get(i) != nullptr, wide);
}

// The order matters: the first two kinds store no optional entry, so the slot arrays start with
// absent rows and gain their first value later. From there wide and narrow kinds alternate, which
// makes stms_wide switch between present and absent. The truncation test also picks its rows by
// position in this list.
const Push kAllPushes[] = {Push::Placeholder,    Push::Linear,     Push::FirstOrderWide, Push::SecondOrder,
                           Push::SecondOrderWide, Push::ThirdOrder, Push::ThirdOrderWide};

// --- construction and pushes -------------------------------------------------------

TEST(SensitivityRows, WithCapacityHasNoRowsNoShapeAndRoom) {
  const SensitivityRows r = SensitivityRows::with_capacity(40);
  EXPECT_EQ(r.size(), 0u);
  expect_lockstep(r);
  EXPECT_FALSE(r.shape.has_value());
  // Capacity is checked on the plain vectors, as SlotArray has no capacity accessor.
  EXPECT_GE(r.epochs.capacity(), 40u);
  EXPECT_GE(r.stms.capacity(), 40u);
  EXPECT_GE(r.shapes.capacity(), 40u);
}

TEST(SensitivityRows, EachPushStoresItsEntriesAndTheCurrentShape) {
  // All seven pushes in one table, interleaved so that an array that is
  // present for some rows holds absent entries for others.
  SensitivityRows r = SensitivityRows::with_capacity(2);
  // Fourteen rows go into a table reserved for two, so the arrays also have to grow past their
  // reservation.
  double epoch = 100.0;
  for (const Push k : kAllPushes) push(r, k, epoch++);
  // The shape is set between the two loops because each push copies the current one. Rows 0 to 6
  // must keep no shape, and a later change to the table's shape must not reach back to them.
  r.shape = shape_with_thrust(2);
  for (const Push k : kAllPushes) push(r, k, epoch++);
  expect_lockstep(r);
  // ASSERT, since the loop below indexes rows up to 13.
  ASSERT_EQ(r.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) {
    // The epochs ran on across both loops, so row 9 has epoch 109 and kind 9 % 7 = 2,
    // FirstOrderWide.
    expect_row(r, i, kAllPushes[i % 7], 100.0 + static_cast<double>(i));
    EXPECT_EQ(r.shapes[i], i < 7 ? std::nullopt : std::optional<SolvedShape>(shape_with_thrust(2)));
  }
}

// --- append ------------------------------------------------------------------------

TEST(SensitivityRows, AppendMovesEveryRowInOrderAndKeepsTheShape) {
  struct Case {
    const char* name;
    std::vector<Push> mine, theirs;
  };
  // A slot array holds values for every row or for none, so appending has to join the two states.
  // In the first case the appended absent rows need value slots behind existing ones. In the
  // second the target has no values yet and needs one slot for its single row before the incoming
  // values, or those would sit one row too early.
  const Case cases[] = {
      {"first order onto third order", {Push::ThirdOrderWide, Push::Linear}, {Push::Linear, Push::Placeholder}},
      {"third order onto first order", {Push::Linear}, {Push::Placeholder, Push::ThirdOrderWide, Push::SecondOrder}},
      {"onto an empty table", {}, {Push::FirstOrderWide, Push::ThirdOrder}},
      {"an empty table", {Push::SecondOrderWide, Push::Placeholder}, {}},
      {"both empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensitivityRows mine, theirs;
    // The two tables carry different shapes, which shows that appended rows keep the shape of
    // their source while the target's current shape stays its own.
    mine.shape = shape_with_thrust(1);
    theirs.shape = shape_with_thrust(3);
    double epoch = 1.0;
    for (const Push k : c.mine) push(mine, k, epoch++);
    // The epoch counter continues from the first table, so row i of the joined table has epoch 1 +
    // i whichever side it came from.
    for (const Push k : c.theirs) push(theirs, k, epoch++);
    mine.append(std::move(theirs));
    expect_lockstep(mine);
    // Reading the source after the move is part of the contract under test: append must leave it
    // with zero rows in each array, not in some unspecified state.
    EXPECT_EQ(theirs.size(), 0u);
    expect_lockstep(theirs);
    EXPECT_EQ(mine.shape, shape_with_thrust(1));
    ASSERT_EQ(mine.size(), c.mine.size() + c.theirs.size());
    // The index runs on through both loops: the target's own rows come first, then the appended
    // ones in their former order.
    std::size_t i = 0;
    for (const Push k : c.mine) {
      expect_row(mine, i, k, 1.0 + static_cast<double>(i));
      EXPECT_EQ(mine.shapes[i], shape_with_thrust(1));
      ++i;
    }
    for (const Push k : c.theirs) {
      expect_row(mine, i, k, 1.0 + static_cast<double>(i));
      EXPECT_EQ(mine.shapes[i], shape_with_thrust(3));
      ++i;
    }
  }
}

// --- permute -----------------------------------------------------------------------

TEST(SensitivityRows, PermuteMovesWholeRows) {
  const std::vector<Push> kinds = {Push::Linear, Push::ThirdOrderWide, Push::Placeholder, Push::SecondOrder};
  struct Case {
    const char* name;
    std::vector<std::size_t> perm;
  };
  // The rotation is the case that fixes the direction. With {1, 2, 3, 0} row 0 must become the
  // former row 1; a permutation applied the other way round would put the former row 3 there.
  // Identity and reversal are their own inverses and cannot tell the two apart.
  const Case cases[] = {
      {"identity", {0, 1, 2, 3}},
      {"reversal", {3, 2, 1, 0}},
      {"rotation", {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensitivityRows r;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // Each row's shape carries its row number, except row 2, which has none, so absent shapes
      // have to move with their rows as well.
      r.shape = i == 2 ? std::nullopt : std::optional<SolvedShape>(shape_with_thrust(static_cast<unsigned>(i)));
      push(r, kinds[i], 10.0 + static_cast<double>(i));
    }
    // No row carries the value 9, so the check after permute shows that the table's current shape
    // is left alone rather than taken from a row.
    r.shape = shape_with_thrust(9);
    r.permute(c.perm);
    expect_lockstep(r);
    EXPECT_EQ(r.shape, shape_with_thrust(9));
    for (std::size_t j = 0; j < c.perm.size(); ++j) {
      const std::size_t from = c.perm[j];
      expect_row(r, j, kinds[from], 10.0 + static_cast<double>(from));
      EXPECT_EQ(r.shapes[j], from == 2 ? std::nullopt
                                       : std::optional<SolvedShape>(shape_with_thrust(static_cast<unsigned>(from))));
    }
  }
}

TEST(SensitivityRows, PermuteOfAFirstOrderTableLeavesItsAbsentArraysAbsent) {
  SensitivityRows r;
  for (int i = 0; i < 5; ++i) push(r, Push::FirstOrderWide, i);
  // This permutation is a single cycle through all five rows (0 from 4, 4 from 2, 2 from 3, 3 from
  // 1, 1 from 0), so no row stays in place. The epochs equal the old row numbers, which is why the
  // wanted epochs repeat the permutation.
  r.permute({4, 0, 3, 1, 2});
  expect_lockstep(r);
  EXPECT_FALSE(r.stts.any_present());
  EXPECT_FALSE(r.stts_wide.any_present());
  EXPECT_FALSE(r.stts3.any_present());
  EXPECT_FALSE(r.stts3_wide.any_present());
  const double want[] = {4, 0, 3, 1, 2};
  for (std::size_t j = 0; j < 5; ++j) expect_row(r, j, Push::FirstOrderWide, want[j]);
}

TEST(SensitivityRows, PermuteRefusesABadPermutationBeforeMovingAnything) {
  struct Case {
    std::vector<std::size_t> perm;
    const char* message;
  };
  // The cases also fix the order of the checks. {0, 1, 2, 0} repeats an index but is reported for
  // its length, which is tested first. The entries are then tested from left to right: {1, 1, 3}
  // fails on the repeated 1 before the 3 is reached.
  const Case cases[] = {
      {{0, 1}, "permutation length must match rows (left: 2, right: 3)"},
      {{0, 1, 2, 0}, "permutation length must match rows (left: 4, right: 3)"},
      {{2, 0, 2}, "index used twice in permutation"},
      {{1, 1, 3}, "index used twice in permutation"},
      {{0, 3, 1}, "permutation index 3 is out of bounds for 3 rows"},
  };
  for (const Case& c : cases) {
    SensitivityRows r;
    push(r, Push::SecondOrder, 0.0);
    push(r, Push::Linear, 1.0);
    push(r, Push::SecondOrder, 2.0);
    EXPECT_EQ(fatal_message([&] { r.permute(c.perm); }), c.message);
    // The table must be intact after the throw, so the whole permutation has to be validated
    // before the first array is reordered.
    expect_row(r, 0, Push::SecondOrder, 0.0);
    expect_row(r, 1, Push::Linear, 1.0);
    expect_row(r, 2, Push::SecondOrder, 2.0);
  }
}

// --- copy_entry --------------------------------------------------------------------

TEST(SensitivityRows, CopyEntryCopiesDerivativesButNotEpochOrShape) {
  SensitivityRows r;
  for (int i = 0; i < 6; ++i) {
    r.shape = shape_with_thrust(static_cast<unsigned>(i));
    push(r, i == 2 ? Push::ThirdOrderWide : Push::Linear, i);
  }
  // Present entries over absent ones.
  r.copy_entry(2, 5);
  expect_lockstep(r);
  // expect_row cannot check this row, because it takes epoch and tag to be the same: row 5 keeps
  // epoch 5 but now holds derivatives tagged 2.
  EXPECT_EQ(r.epochs[5], 5.0);
  EXPECT_EQ(r.shapes[5], shape_with_thrust(5));
  EXPECT_EQ(r.stms[5], stm_of(2.0));
  ASSERT_TRUE(r.stts3_wide.has(5));
  EXPECT_EQ(*r.stts3_wide.get(5), stt3_wide_of(2.0));
  EXPECT_EQ(*r.stms_wide.get(5), (WideJacobian{jac_of(2.0), 9}));
  // Absent entries over present ones.
  r.copy_entry(0, 2);
  // Row 0 has no optional entries, so the copy must clear the five that row 2 had. If they stayed,
  // row 0's STM would be paired with tensors that belong to another state.
  EXPECT_EQ(r.epochs[2], 2.0);
  EXPECT_EQ(r.shapes[2], shape_with_thrust(2));
  EXPECT_EQ(r.stms[2], stm_of(0.0));
  EXPECT_FALSE(r.stms_wide.has(2) || r.stts.has(2) || r.stts_wide.has(2) || r.stts3.has(2) || r.stts3_wide.has(2));
  expect_row(r, 0, Push::Linear, 0.0);
}

TEST(SensitivityRows, CopyEntryRefusesARowPastTheEnd) {
  SensitivityRows r;
  push(r, Push::Linear, 0.0);
  push(r, Push::Linear, 1.0);
  // Row 2 is the first invalid index of a two-row table. Source and destination are both tested,
  // and the message names stms because that array is handled first.
  EXPECT_EQ(fatal_message([&] { r.copy_entry(2, 0); }), "copy_entry: row 2 is out of bounds for 2 entries of stms");
  EXPECT_EQ(fatal_message([&] { r.copy_entry(0, 7); }), "copy_entry: row 7 is out of bounds for 2 entries of stms");
  // An array behind the STMs is tested before it is copied: the STMs already are.
  r.stts3.push_absent();
  // Together with the line above, these pushes give a third entry to each derivative array except
  // stts3_wide. Copying row 2 therefore gets through the first five arrays and stops at the last.
  r.stms.push_back(stm_of(9.0));
  r.stms_wide.push_absent();
  r.stts.push_absent();
  r.stts_wide.push_absent();
  EXPECT_EQ(fatal_message([&] { r.copy_entry(2, 0); }),
            "copy_entry: row 2 is out of bounds for 2 entries of stts3_wide");
  // The copy does not roll back: after the error row 0 already holds the new STM, so a caller that
  // catches it must not go on using the table.
  EXPECT_EQ(r.stms[0], stm_of(9.0));
}

// --- range_has_stm -----------------------------------------------------------------

TEST(SensitivityRows, RangeHasStm) {
  struct Case {
    const char* name;
    double entry;  // written at (3, 4) of row 1's STM
    std::size_t first, last;
    bool want;
  };
  // The test for zero is exact, without a tolerance: 5e-324, the smallest positive double, counts
  // as an entry, and -0.0 does not because it compares equal to 0.0. NaN counts because it is
  // unequal to zero. A last row equal to the row count gives false even though row 1 lies in the
  // range; the range is not clamped.
  const Case cases[] = {
      {"placeholders only", 0.0, 0, 2, false},
      {"negative zero is zero", -0.0, 0, 2, false},
      {"NaN is not zero", kNaN, 0, 2, true},
      {"one tiny entry", 5e-324, 0, 2, true},
      {"the entry's row alone", 1.0, 1, 1, true},
      {"a range beside the entry", 1.0, 2, 2, false},
      {"last equal to the row count", 1.0, 0, 3, false},
      {"an empty range", 1.0, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensitivityRows r;
    for (int i = 0; i < 3; ++i) r.push_placeholder(i);
    r.stms[1][3][4] = c.entry;
    EXPECT_EQ(r.range_has_stm(c.first, c.last), c.want);
  }
}

// --- truncate_at -------------------------------------------------------------------

TEST(SensitivityRows, TruncateAtKeepsRowsWithinTheStopTolerance) {
  // Doubles near 60000 are about 7.3e-12 day apart, so the offsets of 0.5e-9 and 2e-9 below remain
  // distinct and fall on either side of the 1e-9 day tolerance.
  constexpr double kCut = 60000.0;
  struct Case {
    const char* name;
    double cut, start;
    std::vector<double> epochs;
    std::vector<bool> kept;
  };
  // The NaN cases follow from comparisons with NaN being false. With a NaN cut, cut >= start fails
  // and selects the backward test, where epoch >= cut - 1e-9 fails for each row, so nothing is
  // kept. With a NaN start the backward test runs against a valid cut: 59999 is dropped, 60000 and
  // 60001 stay.
  const Case cases[] = {
      {"forward", kCut, kCut - 10, {kCut - 1, kCut, kCut + 0.5e-9, kCut + 2e-9, kCut + 1}, {1, 1, 1, 0, 0}},
      {"backward", kCut, kCut + 10, {kCut + 1, kCut, kCut - 0.5e-9, kCut - 2e-9, kCut - 1}, {1, 1, 1, 0, 0}},
      {"cut equal to start runs forward", kCut, kCut, {kCut - 1, kCut + 0.5e-9, kCut + 2e-9}, {1, 1, 0}},
      {"a NaN epoch is dropped", kCut, kCut - 10, {kCut - 1, kNaN, kCut}, {1, 0, 1}},
      {"a NaN cut selects the backward test", kNaN, kCut, {kCut - 1, kCut}, {0, 0}},
      {"a NaN start selects the backward test", kCut, kNaN, {kCut - 1, kCut, kCut + 1}, {0, 1, 1}},
      {"nothing to cut", kCut, kCut - 10, {kCut - 2, kCut - 1}, {1, 1}},
      {"no rows", kCut, kCut - 10, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensitivityRows r;
    r.shape = shape_with_thrust(4);
    std::vector<Push> kinds;
    for (std::size_t i = 0; i < c.epochs.size(); ++i) {
      // Starting at the third kind gives the five-row cases FirstOrderWide to ThirdOrderWide, so
      // each slot array has values to filter and present entries lie on both sides of the cut.
      kinds.push_back(kAllPushes[(i + 2) % 7]);
      push(r, kinds.back(), c.epochs[i]);
    }
    r.truncate_at(c.cut, c.start);
    expect_lockstep(r);
    EXPECT_EQ(r.shape, shape_with_thrust(4));
    std::size_t j = 0;
    for (std::size_t i = 0; i < c.epochs.size(); ++i) {
      // j counts the rows that should remain, so kept rows must close up in their former order.
      // The comparison after the loop catches surplus rows at the end.
      if (!c.kept[i]) continue;
      ASSERT_LT(j, r.size());
      expect_row(r, j++, kinds[i], c.epochs[i]);
    }
    EXPECT_EQ(j, r.size());
  }
}

TEST(SensitivityRows, TruncateAtRefusesAnArrayLongerThanTheEpochs) {
  SensitivityRows r;
  push(r, Push::SecondOrder, 1.0);
  push(r, Push::SecondOrder, 2.0);
  // The stop epoch 5 would keep both rows, so the error comes from the length alone: three tensor
  // entries against a mask with one flag per epoch. The second table repeats this with shapes, a
  // plain vector, and expects the same text.
  r.stts.push(stt_of(3.0));
  EXPECT_EQ(fatal_message([&] { r.truncate_at(5.0, 0.0); }), "mask length matches vector length");
  SensitivityRows s;
  push(s, Push::Linear, 1.0);
  s.shapes.push_back(std::nullopt);
  EXPECT_EQ(fatal_message([&] { s.truncate_at(5.0, 0.0); }), "mask length matches vector length");
}

// --- slice and from_parts ----------------------------------------------------------

TEST(SensitivityRows, SliceCopiesTheRangeWithItsFirstShape) {
  SensitivityRows r;
  const Push kinds[] = {Push::Linear, Push::SecondOrderWide, Push::ThirdOrder, Push::Placeholder, Push::Linear};
  for (int i = 0; i < 5; ++i) {
    // Row 3 alone has a shape, so the expected result depends on whether the range reaches it:
    // rows 1 to 4 find it after two rows without one, rows 0 to 2 do not.
    r.shape = i == 3 ? std::optional<SolvedShape>(shape_with_thrust(7)) : std::nullopt;
    push(r, kinds[i], 50.0 + i);
  }
  Matrix6 p0{};
  p0[0][0] = 2.0;
  struct Case {
    const char* name;
    std::size_t first, last;
    std::optional<SolvedShape> shape;
  };
  const Case cases[] = {
      {"no shape in the range", 0, 2, std::nullopt},
      {"only the third row carries one", 1, 4, shape_with_thrust(7)},
      {"one row", 3, 3, shape_with_thrust(7)},
      {"empty", 3, 2, std::nullopt},
      {"empty past the end", 5, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SensitivityChain chain = r.slice(c.first, c.last, p0, Frame::EclipticJ2000);
    EXPECT_EQ(chain.solved_shape, c.shape);
    EXPECT_EQ(chain.initial_covariance, p0);
    EXPECT_EQ(chain.frame, Frame::EclipticJ2000);
    EXPECT_EQ(chain.origin, Origin::ssb());
    // Adding one before subtracting keeps the unsigned arithmetic from wrapping for the empty
    // ranges: 2 + 1 - 3 = 0.
    const std::size_t n = c.last + 1 - c.first;
    ASSERT_EQ(chain.size(), n);
    EXPECT_EQ(chain.resolved_kinds, std::vector<ResolvedKind>(n, ResolvedKind::linear()));
    // The chain's rows are those of the table, which keeps them.
    SensitivityRows back;
    // The chain's arrays go into a table so that expect_row can check them. Its shapes stay empty,
    // which is fine for expect_row but would fail expect_lockstep.
    back.epochs = chain.epochs;
    back.stms = chain.stms;
    back.stms_wide = chain.stms_wide;
    back.stts = chain.stts;
    back.stts_wide = chain.stts_wide;
    back.stts3 = chain.stts3;
    back.stts3_wide = chain.stts3_wide;
    for (std::size_t i = 0; i < n; ++i) expect_row(back, i, kinds[c.first + i], 50.0 + c.first + i);
  }
  ASSERT_EQ(r.size(), 5u);
  expect_row(r, 2, Push::ThirdOrder, 52.0);
}

TEST(SensitivityRows, SliceRefusesARangeOutOfBounds) {
  SensitivityRows r;
  for (int i = 0; i < 3; ++i) r.push_placeholder(i);
  // The last row is inclusive, so 3 is already out of bounds for three rows. The next call fails
  // because first may exceed last by one at most, and on an empty table 0 to 0 still asks for one
  // row.
  EXPECT_EQ(fatal_message([&] { (void)r.slice(0, 3, std::nullopt, Frame::ICRF); }),
            "slice: rows 0 to 3 are out of bounds for 3 rows");
  EXPECT_EQ(fatal_message([&] { (void)r.slice(3, 1, std::nullopt, Frame::ICRF); }),
            "slice: rows 3 to 1 are out of bounds for 3 rows");
  const SensitivityRows none;
  EXPECT_EQ(fatal_message([&] { (void)none.slice(0, 0, std::nullopt, Frame::ICRF); }),
            "slice: rows 0 to 0 are out of bounds for 0 rows");
}

TEST(SensitivityChain, FromPartsNamesTheFirstArrayOfAnotherLength) {
  // Each case gives array k one entry too many (and, from k on, every later
  // array one too few or too many): the first is named.
  const char* const names[] = {"stms", "stms_wide", "stts", "stts_wide", "stts3", "stts3_wide"};
  for (int bad = 0; bad < 6; ++bad) {
    SCOPED_TRACE(names[bad]);
    // With bad = 2 the lengths are 2, 2, 3, 1, 1, 1. The expected text has 3 on the left, so a
    // check that reported a later array would show 1 and fail.
    auto length = [&](int k) -> std::size_t { return k == bad ? 3 : k > bad ? 1 : 2; };
    std::vector<Matrix6> stms(length(0));
    SlotArray<WideJacobian> stms_wide;
    SlotArray<Stt> stts;
    SlotArray<SttWide> stts_wide;
    SlotArray<Stt3> stts3;
    SlotArray<Stt3Wide> stts3_wide;
    for (std::size_t i = 0; i < length(1); ++i) stms_wide.push_absent();
    for (std::size_t i = 0; i < length(2); ++i) stts.push(stt_of(1.0));
    for (std::size_t i = 0; i < length(3); ++i) stts_wide.push_absent();
    for (std::size_t i = 0; i < length(4); ++i) stts3.push_absent();
    for (std::size_t i = 0; i < length(5); ++i) stts3_wide.push_absent();
    EXPECT_EQ(fatal_message([&] {
                (void)SensitivityChain::from_parts({1.0, 2.0}, stms, stms_wide, stts, stts_wide, stts3, stts3_wide,
                                                   std::nullopt, Frame::ICRF, Origin::ssb());
              }),
              std::string(names[bad]) + " length must match epochs (left: 3, right: 2)");
  }
}

TEST(SensitivityChain, FromPartsHasLinearKindsAndNoShape) {
  SensitivityRows r;
  push(r, Push::ThirdOrder, 1.0);
  push(r, Push::Placeholder, 2.0);
  push(r, Push::FirstOrderWide, 3.0);
  // The arrays are passed as copies, so r can still be compared afterwards. Galactic and the Sun
  // differ from the defaults of a chain, so an ignored argument would show.
  const SensitivityChain c =
      SensitivityChain::from_parts(r.epochs, r.stms, r.stms_wide, r.stts, r.stts_wide, r.stts3, r.stts3_wide,
                                   std::nullopt, Frame::Galactic, Origin::sun());
  EXPECT_EQ(c.resolved_kinds, std::vector<ResolvedKind>(3, ResolvedKind::linear()));
  EXPECT_FALSE(c.solved_shape.has_value());
  EXPECT_FALSE(c.initial_covariance.has_value());
  EXPECT_EQ(c.frame, Frame::Galactic);
  EXPECT_EQ(c.origin, Origin::sun());
  EXPECT_EQ(c.stts, r.stts);
  EXPECT_EQ(c.stts3, r.stts3);
  EXPECT_EQ(c.stms_wide, r.stms_wide);
}

TEST(SensitivityChain, EmptyChain) {
  const SensitivityChain c = SensitivityChain::empty(Frame::EclipticJ2000);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.resolved_kinds.empty());
  EXPECT_TRUE(c.stms.empty() && c.stts.empty() && c.stts3_wide.empty());
  EXPECT_FALSE(c.initial_covariance.has_value());
  EXPECT_FALSE(c.solved_shape.has_value());
  EXPECT_EQ(c.origin, Origin::ssb());
  EXPECT_EQ(c.frame, Frame::EclipticJ2000);
}

// --- query errors ------------------------------------------------------------------

TEST(ChainQueryError, Texts) {
  // The message prints the observatory code as its character bytes: F, 5 and 1 are 70, 53 and 49.
  const Origin observatory = Origin::observatory("F51").value();
  struct Case {
    ChainQueryError error;
    const char* text;
  };
  const Case cases[] = {
      {ChainQueryError::no_initial_covariance(),
       "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
       "covariance)"},
      {ChainQueryError::no_stm(), "no STM stored at this epoch"},
      {ChainQueryError::order_unavailable(CovarianceOrder::SecondOrder, ChainQueryError::kNoStt),
       "covariance order SecondOrder unavailable: no STT — propagation was not SecondOrder/ThirdOrder"},
      {ChainQueryError::order_unavailable(CovarianceOrder::ThirdOrder, ChainQueryError::kNoStt3),
       "covariance order ThirdOrder unavailable: no STT3 — propagation was not ThirdOrder"},
      {ChainQueryError::width_unavailable(12, 9, ChainQueryError::kNoStt),
       "covariance at solved-for width 12 unavailable (max 9 at this order): no STT — propagation was not "
       "SecondOrder/ThirdOrder"},
      {ChainQueryError::mixture_without_components(),
       "epoch resolved to Mixture but no mixture components were retained"},
      {ChainQueryError::monte_carlo_epoch(),
       "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
       "chain-based Uncertainty handle"},
      {ChainQueryError::sigma_point_epoch(),
       "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it via "
       "covariance_series_cartesian or the per-state covariance"},
      {ChainQueryError::basis_mismatch(Frame::ICRF, Origin::sun(), Frame::ICRF, Origin::ssb()),
       "mixture component basis (ICRF/Sun) does not match the chain basis (ICRF/SolarSystemBarycenter)"},
      {ChainQueryError::basis_mismatch(Frame::EclipticJ2000, Origin::asteroid(433).value(), Frame::ITRF93,
                                       observatory),
       "mixture component basis (EclipticJ2000/Asteroid(433)) does not match the chain basis "
       "(ITRF93/Observatory([70, 53, 49]))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(display(c.error), c.text);
  }
  EXPECT_EQ(display(CovarianceOrder::Linear), "Linear");
}

// A chain of four epochs: a first-order row, a second-order row, a
// third-order row and a placeholder.
SensitivityChain query_chain(std::optional<Matrix6> p) {
  SensitivityRows r;
  push(r, Push::Linear, 0.0);
  push(r, Push::SecondOrder, 1.0);
  push(r, Push::ThirdOrder, 2.0);
  push(r, Push::Placeholder, 3.0);
  // Small tensors keep the mapped covariances of ordinary size.
  for (std::size_t i = 1; i < 3; ++i) r.stms[i] = stm_of(0.1 * static_cast<double>(i));
  // The range is inclusive, so the chain has four rows and a query index equals the epoch of its
  // row. Rows 1 and 2 now have STMs tagged 0.1 and 0.2, while their tensors keep the tags 1 and 2
  // from the pushes.
  return r.slice(0, 3, p, Frame::ICRF);
}

TEST(SensitivityChain, CovarianceAtReportsTheFirstFailingCheck) {
  Matrix6 p{};
  for (int i = 0; i < 6; ++i) p[i][i] = 1e-8 * (i + 1);
  const SensitivityChain with = query_chain(p);
  const SensitivityChain without = query_chain(std::nullopt);
  using O = CovarianceOrder;
  const ChainQueryError no_stt_2 = ChainQueryError::order_unavailable(O::SecondOrder, ChainQueryError::kNoStt);
  // A third-order query needs both tensors and tests the second-order one first. A first-order row
  // therefore reports the missing STT, though with the order that was requested; the missing STT3
  // is reported only for a row that has an STT.
  const ChainQueryError no_stt_3 = ChainQueryError::order_unavailable(O::ThirdOrder, ChainQueryError::kNoStt);
  const ChainQueryError no_stt3 = ChainQueryError::order_unavailable(O::ThirdOrder, ChainQueryError::kNoStt3);
  struct Case {
    const char* name;
    const SensitivityChain* chain;
    std::size_t index;
    O order;
    // No value means that the query must be answered.
    std::optional<ChainQueryError> error;
  };
  // Index 4 lies just past the four rows and gives the missing-STM error. The placeholder at index
  // 3 does have an STM entry, all zeros, so a linear query is answered there and a second-order
  // one fails on the tensor instead.
  const Case cases[] = {
      // No covariance comes first, whatever the order and index.
      {"no covariance, linear", &without, 0, O::Linear, ChainQueryError::no_initial_covariance()},
      {"no covariance, third order", &without, 2, O::ThirdOrder, ChainQueryError::no_initial_covariance()},
      {"no covariance, past the end", &without, 9, O::SecondOrder, ChainQueryError::no_initial_covariance()},
      // Then the STM.
      {"one past the end, linear", &with, 4, O::Linear, ChainQueryError::no_stm()},
      {"one past the end, third order", &with, 4, O::ThirdOrder, ChainQueryError::no_stm()},
      // Then the tensors.
      {"first order at second order", &with, 0, O::SecondOrder, no_stt_2},
      {"first order at third order", &with, 0, O::ThirdOrder, no_stt_3},
      {"second order at third order", &with, 1, O::ThirdOrder, no_stt3},
      {"placeholder at second order", &with, 3, O::SecondOrder, no_stt_2},
      // Answers.
      {"first order", &with, 0, O::Linear, std::nullopt},
      {"second order row at linear", &with, 1, O::Linear, std::nullopt},
      {"second order", &with, 1, O::SecondOrder, std::nullopt},
      {"third order row at second order", &with, 2, O::SecondOrder, std::nullopt},
      {"third order", &with, 2, O::ThirdOrder, std::nullopt},
      {"placeholder at linear", &with, 3, O::Linear, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.chain->covariance_at(c.index, c.order);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.error);
      // The text is compared as well as the error object, so a difference that only one of the two
      // comparisons sees still fails.
      EXPECT_EQ(got.error().to_string(), c.error->to_string());
      continue;
    }
    // The streamed error is evaluated only when the assertion fails, which is when the result
    // holds one. Stopping here also protects the dereferences of got below.
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->order, c.order);
    const Matrix6& stm = c.chain->stms[c.index];
    // The answers are the maps themselves, bit for bit.
    switch (c.order) {
      case O::Linear:
        EXPECT_EQ(got->covariance, transform_covariance_6x6(stm, p));
        EXPECT_EQ(got->mean_shift, Vector6{});
        break;
      case O::SecondOrder: {
        const MappedCovariance m = map_covariance_second_order(stm, *c.chain->stts.get(c.index), p);
        EXPECT_EQ(got->covariance, m.covariance);
        EXPECT_EQ(got->mean_shift, m.mean_shift);
        // A nonzero shift proves that the tensor contributed. Without this the case could pass
        // with data for which the second-order terms vanish.
        EXPECT_NE(got->mean_shift, Vector6{});
        break;
      }
      case O::ThirdOrder: {
        const MappedCovariance m =
            map_covariance_third_order(stm, *c.chain->stts.get(c.index), *c.chain->stts3.get(c.index), p);
        EXPECT_EQ(got->covariance, m.covariance);
        EXPECT_EQ(got->mean_shift, m.mean_shift);
        // The third-order result must differ from the second-order one for the same row; otherwise
        // an answer that left out the STT3 could go unnoticed.
        EXPECT_NE(got->covariance, map_covariance_second_order(stm, *c.chain->stts.get(c.index), p).covariance);
        break;
      }
    }
  }
}

TEST(SensitivityChain, CovarianceAtTreatsAShortTensorArrayAsMissing) {
  Matrix6 p{};
  p[0][0] = 1.0;
  SensitivityChain c = query_chain(p);
  c.stts = SlotArray<Stt>();  // shorter than the epochs
  // Row 2 still has its STM and STT3, so the emptied array is the sole reason to refuse.
  // SlotArray::get does not check its index, so the query has to compare it with the array's size
  // before looking up the entry.
  const auto got = c.covariance_at(2, CovarianceOrder::ThirdOrder);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ChainQueryError::order_unavailable(CovarianceOrder::ThirdOrder, ChainQueryError::kNoStt));
}

}}  // namespace
}  // namespace trelline
