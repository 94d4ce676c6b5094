#include "morvek/rejection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "trelline/fatal.hpp"

namespace morvek {

namespace {

// ln Gamma(s), Lanczos with g = 7 and nine coefficients.
double log_gamma(double s) noexcept {
  const double z = s - 1.0;
  const double a = 0.9999999999998099 + 676.5203681218851 / (z + 1.0) - 1259.1392167224028 / (z + 2.0) +
                   771.3234287776531 / (z + 3.0) - 176.6150291621406 / (z + 4.0) +
                   12.507343278686905 / (z + 5.0) - 0.13857109526572012 / (z + 6.0) +
                   9.984369578019572e-6 / (z + 7.0) + 1.5056327351493116e-7 / (z + 8.0);
  const double t = z + 7.5;
  return (z + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(a);
}

}  // namespace

double chi_square_sf(std::int64_t k, double x) noexcept {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(x) || k == 0) return kNaN;
  if (x <= 0.0) return 1.0;
  const double s = static_cast<double>(k) * 0.5;
  if (s <= 0.0) return kNaN;
  if (std::isinf(x)) return 0.0;  // the whole distribution lies below
  const double y = x * 0.5;
  if (y == 0.0) return 1.0;
  const double ln_gamma = log_gamma(s);
  // Both expansions need of the order of sqrt(s) terms near the mode, so a
  // fixed cap would stop them short for large k; each still ends at its own
  // convergence test.
  // Bounded so that an absurd k cannot overflow the count.
  const int cap = 200 + static_cast<int>(std::min(10.0 * std::sqrt(s), 1e8));
  // y^s e^-y / Gamma(s). Its logarithm is a difference of terms of size
  // s ln s; beyond s = 5e4 their rounding would cost more than 1e-10, so
  // the difference is taken analytically (Stirling's series), leaving
  // s (ln(1 + t) - t) with t = (y - s)/s.
  double log_prefactor;
  if (s < 5e4) {
    log_prefactor = s * std::log(y) - y - ln_gamma;
  } else {
    const double t = (y - s) / s;
    double log1p_minus_t;
    if (std::fabs(t) < 0.1) {
      // -t^2/2 + t^3/3 - ...: 18 terms reach 1e-19 relative at |t| = 0.1.
      double term = -t * t / 2.0, sum = 0.0;
      for (int n = 2; n < 20; ++n) {
        sum += term;
        term *= -t * n / (n + 1.0);
      }
      log1p_minus_t = sum;
    } else {
      log1p_minus_t = std::log1p(t) - t;
    }
    log_prefactor = s * log1p_minus_t + 0.5 * std::log(s / (2.0 * std::numbers::pi)) - 1.0 / (12.0 * s) +
                    1.0 / (360.0 * s * s * s);
  }
  const double prefactor = std::exp(log_prefactor);

  if (y < s + 1.0) {
    double term = 1.0 / s;
    double sum = term;
    for (int n = 1; n <= cap; ++n) {
      term = term * (y / (n + s));
      sum += term;
      if (std::fabs(sum) * 1e-15 > std::fabs(term)) break;
    }
    return 1.0 - prefactor * sum;
  }

  // Modified Lentz; R is 1/1e-30 as rounded in double precision.
  constexpr double kTiny = 1e-30;
  const double r = 1.0 / kTiny;
  const double b = y - s + 1.0;
  double c = b + r;
  if (std::fabs(c) < kTiny) c = kTiny;
  double d = std::fabs(b) < kTiny ? r : 1.0 / b;
  double h = kTiny * c * d;
  for (int n = 1; n <= cap && std::fabs(c * d - 1.0) >= 1e-15; ++n) {
    const double an = -static_cast<double>(n) * (n - s);
    const double bn = b + 2.0 * n;
    d = bn + an * d;
    d = std::fabs(d) < kTiny ? r : 1.0 / d;
    c = bn + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    h = h * c * d;
  }
  return prefactor * h;
}

std::vector<RejectionDecision> adaptive_rejection(std::span<const double> chi2,
                                                  std::span<const ObservationInfluence> influence,
                                                  double chi2_base, double lambda, double max_threshold) {
  if (chi2.size() != influence.size())
    throw trelline::FatalError("adaptive_rejection: chi2 values and influence records must have the same length");
  std::vector<RejectionDecision> out;
  out.reserve(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    const double q = influence[i].information_loss;
    RejectionDecision& d = out.emplace_back();
    d.criterion = chi2[i];
    d.threshold = chi2_base;
    if (!std::isfinite(q)) {
      // No finite measure of what the observation carries: never reject it.
      d.information_loss = std::numeric_limits<double>::infinity();
      d.effective_threshold = max_threshold;
      d.reason = ExclusionReason::Kind::accepted;
      d.accepted = true;
      continue;
    }
    const double t = std::fmin(chi2_base * (1.0 + lambda * std::max(q, 0.0)), max_threshold);
    d.information_loss = q;
    d.effective_threshold = t;
    d.accepted = std::isnan(chi2[i]) || chi2[i] <= t;
    d.reason = d.accepted ? ExclusionReason::Kind::accepted : ExclusionReason::Kind::adaptive;
  }
  return out;
}

std::vector<RejectionDecision> cmc2003_rejection(std::span<const double> chi2, const std::vector<bool>& prev_rejected,
                                                 double chi2_rej, double chi2_rec) {
  if (chi2.size() != prev_rejected.size())
    throw trelline::FatalError("chi2_values and prev_rejected must have the same length");
  std::vector<RejectionDecision> out;
  out.reserve(chi2.size());
  for (std::size_t i = 0; i < chi2.size(); ++i) {
    const double v = chi2[i];
    RejectionDecision& d = out.emplace_back();
    d.criterion = v;
    d.threshold = chi2_rej;
    if (prev_rejected[i]) {
      d.effective_threshold = chi2_rec;
      d.accepted = !std::isnan(v) && v < chi2_rec;
    } else {
      d.effective_threshold = chi2_rej;
      d.accepted = std::isnan(v) || v <= chi2_rej;
    }
    d.reason = d.accepted ? ExclusionReason::Kind::accepted : ExclusionReason::Kind::cmc2003;
  }
  return out;
}

}  // namespace morvek
