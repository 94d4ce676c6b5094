// The continuous extension of a DOP853 step without further force
// evaluations: y(t0 + theta h) = y(t0) + h sum_i w_i(theta) k_i over the
// step's 13 stage derivatives, w_i(theta) = sum_q T[i][q] theta^q, q = 0..6.
//
// The weights of the nine stages that carry weight (1, 6..13) solve, for
// every theta, the quadrature conditions
//   sum_k w_k(theta) c_k^r = theta^(r+1)/(r+1),  r = 0..5,
// and the three conditions that cancel the stage-4 and stage-5 couplings,
//   sum_k w_k a_k4 = sum_k w_k a_k5 = sum_k w_k c_k a_k4 = 0,
// a 9x9 linear system with one right-hand side per power of theta, solved
// once by Gaussian elimination with partial pivoting. At theta = 1 the
// weights are the 8th-order weights, so the extension meets the step's end.
//
// The table is computed once per process, on first use, and read without
// locking afterwards.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

namespace trelline {

struct Dop853DenseTable {
  static constexpr int kStages = 13;
  static constexpr int kPowers = 7;

  // rows[i][q]: stage i + 1, power theta^q.
  std::array<std::array<double, kPowers>, kStages> rows{};

  // Solves the system above. A pivot below 1e-30 is a violated contract (the
  // coefficients are fixed): FatalError "DOP853 dense-output linear system
  // became singular at row {}".
  static Dop853DenseTable compute();

  // The process-wide table, computed by the first caller while concurrent
  // first callers wait.
  static const Dop853DenseTable& shared();
};

// A table computed on first use, exactly once, however many threads ask at
// once. shared() is one of these; tests make their own to watch a first use.
class Dop853DenseTableOnce {
 public:
  const Dop853DenseTable& get() {
    std::call_once(flag_, [this] {
      table_ = Dop853DenseTable::compute();
      computations_.fetch_add(1, std::memory_order_relaxed);
    });
    return table_;
  }
  int computations() const { return computations_.load(std::memory_order_relaxed); }

 private:
  std::once_flag flag_;
  Dop853DenseTable table_;
  std::atomic<int> computations_{0};
};

}  // namespace trelline
