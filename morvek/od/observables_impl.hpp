// The width-generic observable routines; included by the one translation
// unit of each solved width.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "morvek/od/observables.hpp"
#include "morvek/rejection.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace observables_detail {

// Turns computed observables and their partials into the weighted sums and whitened rows of a
// least-squares fit with N solved slots. The optical path has two passes: evaluate_optical reduces
// each record to a residual pair and two solved rows while summing the normal equations, and
// whiten_optical later reads those stored pairs and rows. Radar takes one pass and appends to an
// existing system and consider cross; since whiten_optical returns a fresh system, radar_rows
// comes after it when both kinds are present. Wide columns are looked up through the layout, once
// the record's active width is known to reach required_width.
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kPi = 3.141592653589793;
// Below this apparent rate (rad/day) the direction of motion is undefined.
inline constexpr double kMotionThreshold = 1e-20;

// alpha - alpha' reduced into (-pi, pi].
inline double wrapped_ra_difference(double observed, double computed) {
  // fmod keeps the sign of its first argument and gives a value strictly inside (-2 pi, 2 pi), so
  // one correction by a full turn is enough. Observed 0.001 against computed 2 pi - 0.001 gives
  // about -6.2812, which the second branch turns into 0.002.
  double d = std::fmod(observed - computed, kTwoPi);
  if (d > kPi) {
    d -= kTwoPi;
  } else if (d <= -kPi) {
    // The test includes equality, so a difference of exactly -kPi becomes +kPi and the interval
    // stays open at its lower end.
    d += kTwoPi;
  }
  return d;
}

// Gives the residual covariance W^-1 in the flat row-major form of Matrix2. An empty result is not
// an error here: decompose_track reports such an observation as NoCovariance, and its chi-square
// is still formed from W itself.
inline std::optional<Matrix2> inverse2(const Matrix2& w) {
  const quennic::Matrix<2> m = {{{w[0], w[1]}, {w[2], w[3]}}};
  const auto inv = quennic::inverse_2x2(m);
  if (!inv) return std::nullopt;
  return Matrix2{(*inv)[0][0], (*inv)[0][1], (*inv)[1][0], (*inv)[1][1]};
}

// The row over the solved slots of one wide row scaled by `scale`: the state
// columns as they are, each solved parameter from its declared column, zero
// for an unbracketed slot.
template <int N>
inline quennic::Vector<N> solved_row(const WideRow& wide, double scale, const ParamLayout& layout) {
  // Starts at zero, so a slot skipped below contributes nothing to the normal matrix or the
  // gradient.
  quennic::Vector<N> out{};
  for (int k = 0; k < 6; ++k) out[k] = scale * wide[k];
  for (int s = 6; s < N; ++s) {
    // Layout arrays count solved parameters from zero while row slots count from the state, so
    // slot 7 reads layout entry 1.
    const std::size_t j = static_cast<std::size_t>(s - 6);
    if (layout.unbracketed[j]) continue;
    const std::size_t c = static_cast<std::size_t>(layout.solved_wide_column[j]);
    // Stops an index past the 17 columns before it reads outside the wide row.
    if (c >= kWideColumns) throw trelline::FatalError("solved layout slot maps beyond the wide columns");
    out[s] = scale * wide[c];
  }
  return out;
}

// Tells an observation that carries no derivative information from one that does. The comparison
// is exact: a tiny partial counts as information, and so does a NaN, because NaN != 0.0 is true.
template <int N>
inline bool all_zero(const std::array<quennic::Vector<N>, 2>& j) {
  for (const auto& row : j) {
    for (const double v : row) {
      if (v != 0.0) return false;
    }
  }
  return true;
}

// The residual (x, y) (rad, RA already scaled by cos dec) split along and
// across the predicted motion (east, north) (rad/day), with the position
// angle of the motion from north through east and, when the entry holds a
// residual covariance, the along/cross covariance. Below the motion floor,
// or with a NaN rate, the entry keeps NaN fields and NoMotion.
inline void decompose_track(OpticalResidualEntry& e, double x, double y, double east, double north) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The NaN fields and NoMotion are set first so that the early return below leaves a complete
  // entry.
  e.along_track = e.cross_track = e.position_angle = kNaN;
  e.along_sigma = e.cross_sigma = kNaN;
  e.track_status = OpticalResidualEntry::TrackStatus::NoMotion;
  const double r = std::sqrt(east * east + north * north);
  // Written as a negated >= so that a NaN rate takes this exit too; r < kMotionThreshold would let
  // it through.
  if (!(r >= kMotionThreshold)) return;
  // u is the unit vector along the motion and p is u turned by a quarter circle towards north from
  // east. With motion (3, 4) and residual (1, 2), u = (0.6, 0.8) and p = (-0.8, 0.6), giving along
  // 2.2 and cross 0.4; their squares sum to 5, as 1 + 4 does.
  const double u0 = east / r, u1 = north / r;
  const double p0 = -north / r, p1 = east / r;
  e.along_track = x * u0 + y * u1;
  e.cross_track = y * u0 - x * u1;
  // East comes first because the angle is counted from north: pure north gives 0 and pure east
  // gives pi/2.
  e.position_angle = std::atan2(east, north);
  if (e.residual_covariance) {
    const Matrix2& c = *e.residual_covariance;
    // These are the quadratic forms u^T C u and p^T C p and the mixed term u^T C p, which together
    // are the covariance rotated into the along/cross frame.
    const double var_along = u0 * (c[0] * u0 + c[1] * u1) + u1 * (c[2] * u0 + c[3] * u1);
    const double var_cross = p0 * (c[0] * p0 + c[1] * p1) + p1 * (c[2] * p0 + c[3] * p1);
    const double cov = u0 * (c[0] * p0 + c[1] * p1) + u1 * (c[2] * p0 + c[3] * p1);
    e.track_status = OpticalResidualEntry::TrackStatus::WithCovariance;
    e.along_cross_covariance = {var_along, cov, cov, var_cross};
    // Rounding can push a variance that is nearly zero slightly below it, and the square root
    // would then be NaN. The stored covariance keeps the unclamped value.
    e.along_sigma = std::sqrt(std::max(var_along, 0.0));
    e.cross_sigma = std::sqrt(std::max(var_cross, 0.0));
  } else {
    e.track_status = OpticalResidualEntry::TrackStatus::NoCovariance;
  }
}

}  // namespace observables_detail

// Picks the wide columns of the considered parameters for one observation. Entries of parameters
// that are not considered stay zero, so the fixed 11-column rows can be multiplied without
// consulting the layout again.
template <int N>
std::array<ConsiderRow, 2> consider_partials(const ObservableRecord& record, double cos_dec,
                                             const ParamLayout& layout) {
  std::array<ConsiderRow, 2> jc{};
  for (std::size_t k = 0; k < kConsideredColumns; ++k) {
    if (!layout.considered[k]) continue;
    const std::size_t c = static_cast<std::size_t>(layout.considered_wide_column[k]);
    if (c >= kWideColumns) throw trelline::FatalError("considered parameter maps beyond the wide columns");
    // The right-ascension partial takes the same cos(delta') factor as the solved rows, otherwise
    // the two sides of J^T W J_c would be in different units; declination needs no factor.
    jc[0][k] = cos_dec * record.rows[0][c];
    jc[1][k] = record.rows[1][c];
  }
  return jc;
}

// Adds one observation to the running sums. Filling the lower half by mirroring relies on W being
// symmetric, since only then is J^T W J symmetric. For N = 9 the inner loop touches 45 of the 81
// entries.
template <int N>
void accumulate_weighted_normal(OpticalEvaluationSet<N>& set, const std::array<quennic::Vector<N>, 2>& j,
                                const Matrix2& w, const std::array<double, 2>& r) {
  // W J column by column: (W J)[p][b] = sum_q W[p][q] J[q][b].
  // NOTE: only the upper triangle is summed here; evaluate_optical mirrors
  // it once all observations are in, so each entry is the same sum.
  for (int a = 0; a < N; ++a) {
    const double wj0 = w[0] * j[0][a] + w[2] * j[1][a];  // (J^T W)[a][0]
    const double wj1 = w[1] * j[0][a] + w[3] * j[1][a];  // (J^T W)[a][1]
    for (int b = a; b < N; ++b) set.weighted_normal[a][b] += wj0 * j[0][b] + wj1 * j[1][b];
    set.weighted_gradient[a] += wj0 * r[0] + wj1 * r[1];
  }
}

// Adds one observation's J^T W J_c. This product is N by 11 with no symmetry to use, so the full
// rectangle is summed.
template <int N>
void accumulate_consider_cross(OpticalEvaluationSet<N>& set, const std::array<quennic::Vector<N>, 2>& j,
                               const Matrix2& w, const std::array<ConsiderRow, 2>& jc) {
  for (int a = 0; a < N; ++a) {
    const double wj0 = w[0] * j[0][a] + w[2] * j[1][a];
    const double wj1 = w[1] * j[0][a] + w[3] * j[1][a];
    for (std::size_t k = 0; k < kConsideredColumns; ++k) set.consider_cross[a][k] += wj0 * jc[0][k] + wj1 * jc[1][k];
  }
}

// Processes the records in order and keeps the per-observation vectors index-aligned with them. An
// empty list, or one in which no record has a nonzero solved partial, is reported as no valid
// observations; input lists that are too short throw instead. The two optional spans are consulted
// by index, and an observation past their end has its value computed here.
template <int N>
trelline::Result<OpticalEvaluationSet<N>, OdError> evaluate_optical(std::span<const ObservableRecord> records,
                                                                     std::span<const double> observed_ra,
                                                                     std::span<const double> observed_dec,
                                                                     std::span<const Matrix2> weights,
                                                                     const ParamLayout& layout,
                                                                     std::span<const std::optional<Matrix2>>
                                                                         covariances,
                                                                     std::span<const double> cos_observed_dec) {
  using namespace observables_detail;
  // Covers considered columns as well as solved ones, so the one width check in the loop serves
  // both lookups.
  const std::size_t m = required_width(layout);
  if (records.empty()) return trelline::err(OdError::no_valid_observations());
  if (observed_ra.size() < records.size() || observed_dec.size() < records.size() ||
      weights.size() < records.size()) {
    throw trelline::FatalError("optical records outnumber the observed values or weight matrices");
  }
  const std::size_t n = records.size();
  OpticalEvaluationSet<N> set;
  set.entries.reserve(n);
  set.raw_rows.reserve(n);
  set.consider_rows.reserve(n);
  set.residual_pairs.reserve(n);
  set.chi2_values.reserve(n);
  bool any_jacobian = false;
  bool considers = false;
  // Decided once for the whole set; without considered parameters the cross sums are skipped and
  // stay zero.
  for (const auto& c : layout.considered) considers = considers || c.has_value();
  for (std::size_t i = 0; i < n; ++i) {
    const ObservableRecord& rec = records[i];
    const double ra = observed_ra[i], dec = observed_dec[i];
    const Matrix2& w = weights[i];
    const double dalpha = wrapped_ra_difference(ra, rec.values[0]);
    if (rec.active_width < m) {
      return trelline::err(OdError::solver_contract_violation(trelline::text::format(
          "observable Jacobian active_width {} does not cover the solved layout (needs {} columns) — the "
          "propagation solved for fewer parameters than the fit is estimating",
          rec.active_width, m)));
    }
    // Two declinations are in play: partials and motion are scaled by the cosine of the computed
    // one, the residual below by that of the observed one. Exchanging them would change the
    // results slightly.
    const double cos_dec_c = std::cos(rec.values[1]);
    const std::array<quennic::Vector<N>, 2> j = {solved_row<N>(rec.rows[0], cos_dec_c, layout),
                                                 solved_row<N>(rec.rows[1], 1.0, layout)};
    OpticalResidualEntry e;
    // An empty optional in the given list is taken as it is, meaning a singular W, and is not
    // computed again.
    e.residual_covariance = i < covariances.size() ? covariances[i] : inverse2(w);
    const double x = dalpha * (i < cos_observed_dec.size() ? cos_observed_dec[i] : std::cos(dec));
    const double y = dec - rec.values[1];
    e.ra_residual = x;
    e.dec_residual = y;
    if (rec.rates) {
      decompose_track(e, x, y, cos_dec_c * (*rec.rates)[0], (*rec.rates)[1]);
    } else {
      // A zero motion lies below the threshold, so an observation without rates ends as NoMotion.
      decompose_track(e, x, y, 0.0, 0.0);
    }
    const std::array<double, 2> r = {x, y};
    // An observation without partials still gets one element in each vector, which keeps index i
    // valid across them. Its residual pair is the real one, because whiten_optical counts it in
    // the cost.
    if (all_zero<N>(j)) {
      e.chi2 = std::numeric_limits<double>::quiet_NaN();
      e.dof = 2;
      e.probability = std::numeric_limits<double>::quiet_NaN();
      e.flag = false;
      set.entries.push_back(e);
      set.raw_rows.push_back({});
      set.consider_rows.push_back({});
      set.residual_pairs.push_back(r);
      set.chi2_values.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    any_jacobian = true;
    accumulate_weighted_normal<N>(set, j, w, r);
    std::array<ConsiderRow, 2> jc{};
    if (considers) {
      jc = consider_partials<N>(rec, cos_dec_c, layout);
      accumulate_consider_cross<N>(set, j, w, jc);
    }
    // The full form r^T W r. With W = diag(4e12, 4e12) and both residuals 1e-6 it is 4 + 4 = 8,
    // whose tail probability is exp(-4), about 0.018.
    const double chi2 = x * (w[0] * x + w[1] * y) + y * (w[2] * x + w[3] * y);
    e.chi2 = chi2;
    e.dof = 2;
    e.probability = two_dof_upper_tail(chi2);
    e.flag = true;
    set.entries.push_back(e);
    set.raw_rows.push_back(j);
    set.consider_rows.push_back(jc);
    set.residual_pairs.push_back(r);
    set.chi2_values.push_back(chi2);
  }
  if (!any_jacobian) return trelline::err(OdError::no_valid_observations());
  for (int a = 0; a < N; ++a) {
    // Must run after the loop, since the lower half is never summed.
    for (int b = 0; b < a; ++b) set.weighted_normal[a][b] = set.weighted_normal[b][a];
  }
  return set;
}

// Applies L^T to the residuals and rows of a finished set, where factors[i] belongs to observation
// i. Observations without partials add to the cost but emit nothing, so output rows 2i and 2i + 1
// need not belong to observation i.
template <int N>
WhitenedSystem<N> whiten_optical(std::span<const Matrix2> factors, const OpticalEvaluationSet<N>& set) {
  using namespace observables_detail;
  const std::size_t n = set.residual_pairs.size();
  if (factors.size() < n) throw trelline::FatalError("optical residuals outnumber the whitening factors");
  WhitenedSystem<N> out;
  out.residuals.reserve(2 * n);
  out.rows.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Matrix2& l = factors[i];
    const double x = set.residual_pairs[i][0], y = set.residual_pairs[i][1];
    // For L = (2, 0, 1, 2) and r = (1, 1) this gives (3, 2) with squared length 13, equal to r^T W
    // r for W = (4, 2, 2, 5).
    const double w0 = l[0] * x + l[2] * y;
    const double w1 = l[3] * y;
    out.observation_cost += w0 * w0 + w1 * w1;
    const auto& j = set.raw_rows[i];
    if (all_zero<N>(j)) continue;
    // The set stores observed minus computed; the sign flips here so that the rows are the
    // derivatives of these residuals.
    out.residuals.push_back(-w0);
    out.residuals.push_back(-w1);
    quennic::Vector<N> r0{}, r1{};
    for (int k = 0; k < N; ++k) {
      r0[k] = l[0] * j[0][k] + l[2] * j[1][k];
      r1[k] = l[3] * j[1][k];
    }
    out.rows.push_back(r0);
    out.rows.push_back(r1);
  }
  return out;
}

// Treats each record as a scalar measurement with weight 1 / sigma^2. A disagreement between
// records and requests, or a narrow record, is returned as an error, while short input vectors
// throw. Records ahead of a narrow one have already been added to the system when the error
// returns.
template <int N>
trelline::Result<double, OdError> radar_rows(const RadarInputs& radar, const ParamLayout& layout,
                                             std::span<const ObservableRecord> records, WhitenedSystem<N>& system,
                                             std::array<ConsiderRow, N>& consider_cross) {
  using namespace observables_detail;
  if (records.size() != radar.requests.size()) {
    return trelline::err(OdError::solver_contract_violation(trelline::text::format(
        "unified radar rows ({}) do not match radar requests ({})", records.size(), radar.requests.size())));
  }
  if (radar.observed.size() < records.size() || radar.kinds.size() < records.size() ||
      radar.sigmas.size() < records.size()) {
    throw trelline::FatalError("radar records outnumber the radar inputs");
  }
  const std::size_t m = required_width(layout);
  double cost = 0.0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ObservableRecord& rec = records[i];
    if (rec.active_width < m) {
      return trelline::err(OdError::solver_contract_violation(trelline::text::format(
          "radar observable Jacobian active_width {} does not cover the solved layout (needs {} columns)",
          rec.active_width, m)));
    }
    // Kind 0 selects the delay in values[0]; any other kind selects the Doppler in values[1].
    const std::size_t k = radar.kinds[i] == 0 ? 0 : 1;
    const double sigma = radar.sigmas[i];
    const WideRow& wide = rec.rows[k];
    const quennic::Vector<N> row = solved_row<N>(wide, 1.0 / sigma, layout);
    // Already computed minus observed, so it needs no sign change to match the optical residuals.
    const double residual = (rec.values[k] - radar.observed[i]) / sigma;
    for (std::size_t jcol = 0; jcol < kConsideredColumns; ++jcol) {
      if (!layout.considered[jcol]) continue;
      const std::size_t c = static_cast<std::size_t>(layout.considered_wide_column[jcol]);
      // One factor 1 / sigma sits here and the other in row, so the product carries the full
      // weight 1 / sigma^2.
      const double hc = wide[c] / sigma;
      for (int s = 0; s < N; ++s) consider_cross[s][jcol] += hc * row[s];
    }
    system.residuals.push_back(residual);
    system.rows.push_back(row);
    system.observation_cost += residual * residual;
    // Kept apart from observation_cost, which may already hold the optical share.
    cost += residual * residual;
  }
  return cost;
}

// Emits the public templates for one width. The signatures have to follow the definitions above
// exactly, so a changed parameter list must be changed here as well.
#define MORVEK_INSTANTIATE_OBSERVABLES(N)                                                                        \
  template std::array<ConsiderRow, 2> consider_partials<N>(const ObservableRecord&, double, const ParamLayout&); \
  template void accumulate_weighted_normal<N>(OpticalEvaluationSet<N>&, const std::array<quennic::Vector<N>, 2>&, \
                                              const Matrix2&, const std::array<double, 2>&);                    \
  template void accumulate_consider_cross<N>(OpticalEvaluationSet<N>&, const std::array<quennic::Vector<N>, 2>&,  \
                                             const Matrix2&, const std::array<ConsiderRow, 2>&);                 \
  template trelline::Result<OpticalEvaluationSet<N>, OdError> evaluate_optical<N>(                              \
      std::span<const ObservableRecord>, std::span<const double>, std::span<const double>,                      \
      std::span<const Matrix2>, const ParamLayout&, std::span<const std::optional<Matrix2>>,                     \
      std::span<const double>);                                                                                   \
  template WhitenedSystem<N> whiten_optical<N>(std::span<const Matrix2>, const OpticalEvaluationSet<N>&);        \
  template trelline::Result<double, OdError> radar_rows<N>(const RadarInputs&, const ParamLayout&,               \
                                                           std::span<const ObservableRecord>, WhitenedSystem<N>&, \
                                                           std::array<ConsiderRow, N>&);

}  // namespace morvek
