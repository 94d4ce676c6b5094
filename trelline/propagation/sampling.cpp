// The factors of the sampling methods and the writing of a draw. The Jacobi
// sweep is the classical cyclic one (Golub and Van Loan, Matrix
// Computations, section 8.5) with a fixed pair order and fixed thresholds,
// so the factor of a joint, and with it every drawn ensemble, depends only
// on the joint and the seed.
#include "trelline/propagation/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "trelline/events/impacts/linear.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using text::format;

// As a floor in the rotation threshold it keeps that threshold nonzero when both diagonal entries
// are zero: 1e-14 times it is about 2.2e-322, still a subnormal, so an off-diagonal 0 is skipped
// instead of becoming a divisor.
constexpr double kTiny = 2.2250738585072014e-308;  // the smallest normal double
// The correlation eigenvalue below which a joint is refused: well above the
// roundoff of a 17x17 sweep, well below any real (negative) correlation.
constexpr double kNegativeEigenvalueBound = 1e-9;
// Ends the sweeps when the convergence test cannot succeed, as when an overflow has filled the
// matrix with NaN and every comparison with them is false.
constexpr int kMaxSweeps = 64;

// printf's %.{digits}e, with the non-finite forms of the message texts.
std::string exp_text(double v, int digits) {
  // Handled before printf because the C library's spelling of a NaN or an infinity varies by
  // platform, and the message texts must not.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // With the 6 or 2 digits used here the longest text is 14 characters, such as -1.000000e-308.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits, v);
  return buf;
}

PropagationError invalid_joint(const std::string& orbit_id, std::string detail) {
  return PropagationError::joint_not_covariance(orbit_id, std::move(detail));
}

}  // namespace

// Builds L row by row: row i needs the finished rows above it and its own earlier entries, so no
// entry is read before it is set.
std::optional<Matrix6> cholesky_6x6(const Matrix6& a) {
  Matrix6 l{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double s = a[i][j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
      // The divisor comes from an earlier row whose pivot passed the test below, so it is positive
      // and finite.
      l[i][j] = s / l[j][j];
    }
    double d = a[i][i];
    for (std::size_t k = 0; k < i; ++k) d -= l[i][k] * l[i][k];
    // Written as a negated comparison so that a NaN pivot fails as well. For the leading block
    // [[1, 1], [1, 1]], l[1][0] is 1 and the second pivot is 1 - 1 = 0, so the matrix is refused.
    if (!(d > 0.0) || !std::isfinite(d)) return std::nullopt;
    l[i][i] = std::sqrt(d);
  }
  return l;
}

// Each row is checked completely before the next, so a fault in row 2 is reported ahead of a NaN
// that first appears in row 5. Both triangles are read, but their agreement is not tested. `width`
// must not exceed the 17 slots of the matrix.
Result<std::vector<std::size_t>, PropagationError> check_joint_finite(const Matrix17& joint, std::size_t width,
                                                                     const std::string& orbit_id) {
  std::vector<std::size_t> active;
  for (std::size_t i = 0; i < width; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      if (!std::isfinite(joint[i][j])) {
        return err(invalid_joint(
            orbit_id, format("joint[{}][{}] = {} is not finite — every entry of the state↔parameter joint the "
                             "sampler draws from must be a real number",
                             i, j, exp_text(joint[i][j], 6))));
      }
    }
    const double var = joint[i][i];
    if (var < 0.0) {
      return err(invalid_joint(orbit_id, format("joint[{}][{}] = {} is negative — a variance cannot be", i, i,
                                                exp_text(var, 6))));
    }
    if (var > 0.0) {
      active.push_back(i);
      continue;
    }
    // An inactive slot is left out of the correlation matrix, so a covariance stored in its row
    // would be dropped silently if it were not refused here.
    for (std::size_t j = 0; j < width; ++j) {
      if (joint[i][j] != 0.0) {
        return err(invalid_joint(
            orbit_id, format("joint[{}][{}] has zero variance but joint[{}][{}] = {} is non-zero — an unestimated "
                             "parameter cannot correlate with anything",
                             i, i, i, j, exp_text(joint[i][j], 6))));
      }
    }
  }
  return active;
}

// Reads through the same slot map that apply_wide_sample writes through, so the two must change
// together. A slot whose record or layout entry is absent stays at the 0 set on creation.
WideVector gather_wide_nominal(const std::array<double, 6>& state, const WideLayout& layout,
                               const ForceParameters& params) {
  WideVector x{};
  for (std::size_t i = 0; i < 6; ++i) x[i] = state[i];
  if (params.nongrav) {
    if (layout.marsden_slot) {
      const auto& s = *layout.marsden_slot;
      x[s[0]] = params.nongrav->a1;
      x[s[1]] = params.nongrav->a2;
      x[s[2]] = params.nongrav->a3;
    }
    if (layout.dt_slot) x[*layout.dt_slot] = params.nongrav->dt.value_or(0.0);
  }
  if (params.srp && layout.amrat_slot) x[*layout.amrat_slot] = params.srp->area_to_mass;
  if (params.thrust) {
    // The shorter of the two lists ends the loop, so neither surplus slots nor surplus corrections
    // are indexed.
    for (std::size_t s = 0; s < layout.thrust_slots.size() && s < params.thrust->dv_corrections.size(); ++s) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        x[layout.thrust_slots[s][axis]] = params.thrust->dv_corrections[s][axis];
      }
    }
  }
  return x;
}

// Only parameters are written; the state in slots 0..5 is left to the caller. When AMRAT is
// refused, the nongravitational values have already been replaced and the thrust corrections have
// not, so `params` is then a mixture of nominal and drawn values.
Result<Unit, PropagationError> apply_wide_sample(ForceParameters& params, const WideLayout& layout,
                                                 const WideVector& sample, const std::string& orbit_id,
                                                 const std::string& label, DrawKind kind, std::size_t k) {
  if (params.nongrav) {
    if (layout.marsden_slot) {
      const auto& s = *layout.marsden_slot;
      params.nongrav->a1 = sample[s[0]];
      params.nongrav->a2 = sample[s[1]];
      params.nongrav->a3 = sample[s[2]];
    }
    // This engages DT even when it was absent before, in which case the nominal vector held 0 for
    // it.
    if (layout.dt_slot) params.nongrav->dt = sample[*layout.dt_slot];
  }
  if (params.srp && layout.amrat_slot) {
    const double d = sample[*layout.amrat_slot];
    const double a = params.srp->area_to_mass;
    // A NaN draw fails this comparison too and takes the refusal branch.
    if (d > 0.0) {
      params.srp->area_to_mass = d;
    } else {
      // NOTE: a non-positive area-to-mass ratio is refused, never clamped:
      // clamping would pile the draws onto an arbitrary small value and
      // report a spread the joint does not imply.
      const double sigma = params.srp->amrat_variance ? std::sqrt(*params.srp->amrat_variance) : 0.0;
      // The explicit infinity also covers a zero sigma over a zero nominal, where the division
      // would give NaN.
      const double ratio = a != 0.0 ? sigma / std::fabs(a) : std::numeric_limits<double>::infinity();
      std::string explanation;
      if (kind == DrawKind::SigmaPoint) {
        // The outermost node lies √K sigmas from the nominal. With a = 0.01, sigma = 0.005 and K =
        // 9 it sits at 0.01 - 3 * 0.005 = -0.005; the ratio 0.5 exceeds the bound 1/3.
        const double bound = 1.0 / std::sqrt(static_cast<double>(k));
        explanation = format(
            "σ_AMRAT/AMRAT = {:.3} and the unscented set spreads along K = {} estimated dimensions, so its extreme "
            "node sits at AMRAT − √K·σ_AMRAT and goes non-positive for every seed once the ratio reaches 1/√K = "
            "{:.3}. K counts ALL estimated parameters, not just AMRAT, so declaring an unrelated covariance tightens "
            "this bound. Options: use UncertaintyMethod::MonteCarlo (where this is a rare draw rather than a "
            "certainty), reduce the solve-for set to lower K, or tighten σ_AMRAT if it overstates the fit",
            ratio, k, bound);
      } else {
        // The chance that one Gaussian draw of AMRAT is non-positive.
        double p = 0.0;
        if (sigma > 0.0) {
          // The nominal keeps its sign here, unlike in the ratio: a = 0.01 with sigma 0.005 gives
          // Phi(-2), about 0.023, while a negative nominal gives more than one half.
          p = normal_cdf(-a / sigma);
        } else {
          // Without spread each draw equals the nominal, so its sign alone decides, and a division
          // by zero is avoided.
          p = a <= 0.0 ? 1.0 : 0.0;
        }
        explanation = format(
            "σ_AMRAT/AMRAT = {:.3}, so a Gaussian draw lands at or below zero with per-sample probability ≈ {}. "
            "Either the declared σ_AMRAT overstates what the fit constrains, or this object's A/m genuinely is not "
            "resolved away from zero — in which case the ensemble cannot be built without a positivity-preserving "
            "parameterization",
            ratio, exp_text(p, 2));
      }
      return err(PropagationError::sample_out_of_domain(
          orbit_id, format("{} drove the SRP area-to-mass ratio to {} m²/kg (must be > 0) from a nominal {}. A "
                           "non-positive AMRAT reverses the radiation force rather than weakening it and has no "
                           "physical continuation, so it is refused rather than clamped. {}",
                           label, exp_text(d, 6), exp_text(a, 6), explanation)));
    }
  }
  if (params.thrust) {
    for (std::size_t s = 0; s < layout.thrust_slots.size() && s < params.thrust->dv_corrections.size(); ++s) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        params.thrust->dv_corrections[s][axis] = sample[layout.thrust_slots[s][axis]];
      }
    }
  }
  return Unit{};
}

void append_sample_close_approaches(std::vector<events::DetectedCloseApproach<double>>&& detections,
                                    const std::optional<std::vector<Origin>>& bodies, const std::string& orbit_id,
                                    const std::optional<std::string>& object_id,
                                    std::vector<CloseApproachRecord>& rows) {
  // The argument is emptied whatever the filter keeps, so the caller sees an empty vector even
  // when no row is added.
  const std::vector<events::DetectedCloseApproach<double>> consumed = std::move(detections);
  detections.clear();
  const CloseApproachRequest request{bodies, orbit_id, object_id};
  for (const events::DetectedCloseApproach<double>& ca : consumed) {
    if (!request.keeps(ca.body)) continue;
    // The row of close_approach_row without its check that the distance
    // agrees with the relative position: a perturbed sample's row is
    // reported as detected, and the nominal run has already been checked.
    CloseApproachRecord row;
    row.distance_km = ca.distance_au * kAuKilometres;
    // Without a radius in the detection the row's field keeps its default.
    if (ca.body_radius) row.body_radius_km = *ca.body_radius * kAuKilometres;
    row.orbit_id = orbit_id;
    row.body_name = ca.body_name;
    row.object_id = object_id;
    row.t_ca = Epoch::from_mjd_tdb(ca.t_ca);
    row.body = ca.body;
    row.distance_au = ca.distance_au;
    row.relative_velocity_au_day = ca.relative_speed;
    row.relative_position = ca.relative_position;
    row.relative_velocity = ca.relative_velocity;
    rows.push_back(std::move(row));
  }
}

// Works on correlations so that slots of very different units and sizes meet the same thresholds.
// The joint is checked, scaled, diagonalised and sorted; only then are the eigenvalues judged and
// multiplied into the factor.
Result<WideFactor, PropagationError> wide_sampling_factor(const Matrix17& joint, std::size_t width,
                                                          const std::string& orbit_id) {
  constexpr std::size_t n = kMaxWide;
  // Must come first: it guarantees that the variances of the active slots are positive, and the
  // scaling below divides by their square roots.
  auto checked = check_joint_finite(joint, width, orbit_id);
  if (!checked) return err(std::move(checked).error());
  const std::vector<std::size_t>& act = checked.value();
  const std::size_t k_active = act.size();

  // The correlation matrix of the active slots, padded with the identity.
  Matrix17 r{};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i < k_active && j < k_active) {
        // The roots are taken separately because a product of two variances can underflow: 1e-300
        // * 1e-300 is 0, while the product of their roots is 1e-300.
        r[i][j] = joint[act[i]][act[j]] / (std::sqrt(joint[act[i]][act[i]]) * std::sqrt(joint[act[j]][act[j]]));
      } else {
        // The padding has no coupling to the active block, so its rotations are skipped and its
        // eigenvectors are zero on the active rows.
        r[i][j] = i == j ? 1.0 : 0.0;
      }
    }
  }

  Matrix17 a{};
  Matrix17 v{};
  double frob = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // The rotations read one triangle and mirror their results, so the start must be exactly
      // symmetric; averaging removes any rounding difference between the two halves.
      a[i][j] = (r[i][j] + r[j][i]) / 2.0;
      frob += a[i][j] * a[i][j];
    }
    v[i][i] = 1.0;
  }
  // Compares sums of squares, so 1e-28 means 1e-14 in relative size. Rotations preserve the
  // Frobenius norm, which is why it is computed once; for the 17x17 identity the limit is 1.7e-27.
  const double tol = std::max(frob, kTiny) * 1e-28;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
    }
    if (tol > off) break;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double threshold = 1e-14 * std::fmax(std::fmax(std::fabs(a[p][p]), std::fabs(a[q][q])), kTiny);
        const double apq = a[p][q];
        if (threshold > std::fabs(apq)) continue;
        // The tangent t solves t^2 + 2 theta t - 1 = 0, the condition that the rotation cancels
        // apq. The smaller root is taken, keeping the angle within 45 degrees, as the convergence
        // of the method wants.
        const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
        double t = 0.0;
        if (std::fabs(theta) > 1e150) {
          t = 1.0 / (2.0 * theta);  // theta^2 would overflow
        } else {
          // Zero counts as positive. Equal diagonals give theta = 0 and t = 1, so a unit pair with
          // correlation rho becomes 1 - rho and 1 + rho; a sign of 0 would leave it unrotated.
          const double sign = theta < 0.0 ? -1.0 : 1.0;
          t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        }
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // Both updates use the saved apq, since the entry itself is cleared next. They leave the
        // trace unchanged.
        a[p][p] -= t * apq;
        a[q][q] += t * apq;
        a[p][q] = 0.0;
        a[q][p] = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          if (k == p || k == q) continue;
          const double akp = a[k][p];
          const double akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
          a[p][k] = a[k][p];
          a[q][k] = a[k][q];
        }
        // The same rotation applied to the columns of v keeps column e the eigenvector of a[e][e].
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k][p];
          const double vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }

  // Eigenvalues largest first (a stable insertion sort), eigenvectors along.
  std::array<double, n> lambda{};
  // Records which column of v belongs to each sorted eigenvalue; v itself is not permuted, so
  // later reads go through order[e].
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) {
    lambda[i] = a[i][i];
    order[i] = i;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // The strict comparison leaves equal eigenvalues in their original order, so the columns of
    // the factor are reproducible.
    for (std::size_t j = i; j > 0 && lambda[j - 1] < lambda[j]; --j) {
      std::swap(lambda[j - 1], lambda[j]);
      std::swap(order[j - 1], order[j]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Finite covariances can still overflow as correlations, and the rotations then spread NaN
    // onto the diagonal.
    if (!std::isfinite(lambda[i])) {
      return err(invalid_joint(orbit_id,
                               "the state↔parameter joint's correlation matrix could not be diagonalized (the "
                               "Jacobi sweep did not converge)"));
    }
  }
  for (std::size_t e = 0; e < n; ++e) {
    // Values from -1e-9 up to 0 count as roundoff and pass; they become 0 in the factor. Because
    // of the descending order, the first one refused is the largest below the bound, not the most
    // negative.
    if (!(lambda[e] < -kNegativeEigenvalueBound)) continue;
    std::vector<std::pair<std::size_t, double>> weights;
    // Magnitudes are used because an eigenvector's sign is arbitrary, and act[i] turns the compact
    // row back into the layout slot that the message names.
    for (std::size_t i = 0; i < k_active; ++i) weights.emplace_back(act[i], std::fabs(v[i][order[e]]));
    std::stable_sort(weights.begin(), weights.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    std::string list;
    std::size_t shown = 0;
    for (const auto& [slot, w] : weights) {
      if (shown == 3 || !(w > 1e-6)) break;
      if (shown > 0) list += ", ";
      list += format("joint[{}] ({:.2})", slot, w);
      ++shown;
    }
    return err(invalid_joint(
        orbit_id,
        format("the state↔parameter joint has correlation eigenvalue {}, below the -{} roundoff bound — some "
               "combination of the supplied blocks implies a negative variance, and sampling it would invent spread "
               "along a direction the fit excludes. Weighted most heavily on: {}. Note this check runs on the joint "
               "AFTER rotation into the integration basis, while the input gate factorizes it in the coordinate's "
               "element space; the minimum eigenvalue of a CORRELATION matrix is not preserved by that rotation, so "
               "a joint the gate admitted can still be refused here.",
               lambda[e], kNegativeEigenvalueBound, list)));
  }

  WideFactor factor;
  for (std::size_t i = 0; i < k_active; ++i) {
    const std::size_t c = act[i];
    factor.sigma[c] = std::sqrt(joint[c][c]);
    // Without the clamp a roundoff eigenvalue such as -1e-12 would put NaN into the factor.
    for (std::size_t e = 0; e < n; ++e) factor.f[c][e] = v[i][order[e]] * std::sqrt(std::max(lambda[e], 0.0));
  }
  return factor;
}

// Deviates are consumed in draw order and n only decides where the loop ends, so a larger n with
// an equally seeded generator extends the list without changing its beginning. Zero draws give an
// empty list.
std::vector<WideVector> draw_samples(const SamplingFactor& factor, const WideVector& nominal, std::uint64_t n,
                                     SampleGenerator& generator) {
  std::vector<WideVector> samples;
  samples.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t draw = 0; draw < n; ++draw) {
    WideVector x{};
    if (const auto* chol = std::get_if<CholeskyFactor>(&factor)) {
      std::array<double, 6> z{};
      for (double& zi : z) zi = normal_deviate(generator);
      for (std::size_t k = 0; k < 6; ++k) {
        double s = 0.0;
        for (std::size_t j = 0; j <= k; ++j) s += chol->l[k][j] * z[j];
        x[k] = nominal[k] + s;
      }
    } else {
      const auto& wide = std::get<WideFactor>(factor);
      WideVector z{};
      // All 17 deviates are taken whatever slots are active, so each draw uses the same number of
      // them.
      for (double& zi : z) zi = normal_deviate(generator);
      for (std::size_t c = 0; c < kMaxWide; ++c) {
        // An exact test is enough, because the factor sets sigma only for active slots, whose
        // variance is positive.
        if (wide.sigma[c] == 0.0) {
          x[c] = nominal[c];
          continue;
        }
        double s = 0.0;
        for (std::size_t k = 0; k < kMaxWide; ++k) s += wide.f[c][k] * z[k];
        x[c] = nominal[c] + wide.sigma[c] * s;
      }
    }
    samples.push_back(x);
  }
  return samples;
}

}  // namespace trelline
