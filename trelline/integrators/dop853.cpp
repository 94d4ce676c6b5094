// The DOP853 step controller, its dense-output table and the plain-double
// stepper.
#include "trelline/integrators/dop853_impl.hpp"

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// Turns a step's error into an accept, retry or fail verdict, and solves once for the polynomial
// weights that let an accepted step be evaluated between its ends. The controller keeps no state:
// the caller passes in the previous error and stores the new one. It works on |h|, so the lengths
// it returns carry no sign.
Dop853Decision dop853_control(const Dop853Config& config, double err, double err_old, double h,
                              double encounter_timescale) {
  const double expo = 0.125 - 0.75 * config.beta;
  const double floor = std::fmax(config.dt_min, std::fabs(encounter_timescale));
  const double length = std::fabs(h);
  Dop853Decision d;
  if (!(err <= 1.0)) {
    // Rejected (a NaN error included: its factor is fac_min).
    d.fac = std::fmax(config.safety * std::pow(err, -expo), config.fac_min);
    const double h_new = d.fac * length;
    // Only a step already at the floor fails; a longer one is first retried at the floor. With
    // floor 0.01 and fac 0.333, length 0.02 gives 0.00666 and is retried at 0.01; if that is
    // rejected too, the result is TooSmall.
    if (length <= floor + 1e-30 && h_new < floor) {
      d.kind = Dop853Decision::Kind::TooSmall;
      return d;
    }
    d.kind = Dop853Decision::Kind::Reject;
    d.dt = std::fmax(h_new, floor);
    return d;
  }
  double fac = config.fac_max;
  if (err != 0.0) {
    fac = config.safety * std::pow(err, -expo);
    // Zero means no accepted step yet; its power would be 0 and force fac_min. With the defaults,
    // err = 1 after err_old = 1e-4 gives 0.9 * 0.69 = 0.62, so an accepted step can still shorten
    // the next.
    if (err_old > 0.0) fac *= std::pow(err_old, config.beta);
    // Comparisons, not fmin/fmax: a factor that is not a number stays one,
    // and the floor below takes over.
    if (fac < config.fac_min) fac = config.fac_min;
    if (fac > config.fac_max) fac = config.fac_max;
  }
  d.kind = Dop853Decision::Kind::Accept;
  d.fac = fac;
  d.dt = std::fmax(length * fac, floor);
  return d;
}

Dop853DenseTable Dop853DenseTable::compute() {
  using dop853::kA;
  using dop853::kC;
  // The stages that carry weight, 0-based: 1, 6..13.
  constexpr std::array<int, 9> S = {0, 5, 6, 7, 8, 9, 10, 11, 12};
  double M[9][9];
  double R[9][6] = {};
  for (int k = 0; k < 9; ++k) {
    const int s = S[k];
    double power = 1.0;
    for (int r = 0; r < 6; ++r) {
      M[r][k] = power;
      power *= kC[s];
    }
    M[6][k] = kA[s][3];
    M[7][k] = kA[s][4];
    M[8][k] = kC[s] * kA[s][3];
  }
  // Column q of R belongs to theta^(q+1), so each quadrature row has one nonzero entry; the three
  // coupling rows stay zero.
  for (int r = 0; r < 6; ++r) R[r][r] = 1.0 / (r + 1);

  for (int i = 0; i < 9; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 9; ++r) {
      if (std::fabs(M[r][i]) > std::fabs(M[pivot][i])) pivot = r;
    }
    if (pivot != i) {
      for (int j = 0; j < 9; ++j) std::swap(M[i][j], M[pivot][j]);
      for (int q = 0; q < 6; ++q) std::swap(R[i][q], R[pivot][q]);
    }
    if (std::fabs(M[i][i]) < 1e-30) {
      throw FatalError(text::format("DOP853 dense-output linear system became singular at row {}", i));
    }
    for (int r = i + 1; r < 9; ++r) {
      const double factor = M[r][i] / M[i][i];
      if (factor == 0.0) continue;
      M[r][i] = 0.0;
      for (int j = i + 1; j < 9; ++j) M[r][j] -= factor * M[i][j];
      for (int q = 0; q < 6; ++q) R[r][q] -= factor * R[i][q];
    }
  }
  double W[9][6];
  // Runs upwards because row i needs the unknowns of the rows below it.
  for (int i = 8; i >= 0; --i) {
    for (int q = 0; q < 6; ++q) {
      double sum = R[i][q];
      for (int j = i + 1; j < 9; ++j) sum -= M[i][j] * W[j][q];
      W[i][q] = sum / M[i][i];
    }
  }
  Dop853DenseTable table;
  for (int k = 0; k < 9; ++k) {
    // The shift to q + 1 leaves the theta^0 column zero, so the extension starts exactly at y(t0).
    // The rows of stages 2 to 5 stay zero as well.
    for (int q = 0; q < 6; ++q) table.rows[S[k]][q + 1] = W[k][q];
  }
  return table;
}

const Dop853DenseTable& Dop853DenseTable::shared() {
  static Dop853DenseTableOnce once;
  return once.get();
}

TRELLINE_INSTANTIATE_DOP853(double)

}  // namespace trelline
