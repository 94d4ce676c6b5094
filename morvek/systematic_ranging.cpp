#include "morvek/systematic_ranging.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "quennic/grids.hpp"
#include "quennic/linalg/solve_4x4.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/fatal.hpp"

// The Stumpff functions over four variables are compiled once, in
// systematic_ranging_jets.cpp.
namespace trelline {
extern template StumpffValues<quennic::Jet1<4>> stumpff<quennic::Jet1<4>>(const quennic::Jet1<4>&);
}  // namespace trelline

namespace morvek {

namespace {

using J = RangingJet;
using Vec3 = std::array<double, 3>;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMaxIterations = 5;
// Refinement stops when the correction's norm (rad, rad/day) or the relative
// change of cost falls below these.
constexpr double kStepTolerance = 1e-8;
constexpr double kCostTolerance = 1e-8;
// Relative bound on |f g' - f' g - 1|: beyond it the two-body step is not
// trustworthy at double precision.

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The observations of the arc, with what every node reuses.
struct Arc {
  std::span<const double> ra, dec;
  std::span<const std::array<double, 3>> observer_positions;
  std::vector<double> dt;       // days from the reference epoch
  std::vector<double> cos_dec;  // scales RA residuals into tangent-plane units
};

struct RefinedNode {
  Vec3 r0, v0;  // au, au/day
  double cost;  // rad^2
};

// Corrects (RA, Dec, RA', Dec') at fixed (rho, rho_dot) by Gauss-Newton
// steps. Everything lives on the stack: the scan calls this thousands of
// times per arc.
std::optional<RefinedNode> refine_ranging_node(const Attributable& att, const Arc& arc, double rho, double rho_dot,
                                               double mu) {
  const std::array<double, 4> start{att.ra, att.dec, att.ra_rate, att.dec_rate};
  std::array<double, 4> correction{};
  double previous_cost = std::numeric_limits<double>::infinity();
  double cost = 0.0;
  const std::size_t n = arc.ra.size();
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    std::array<double, 4> angles;
    for (int k = 0; k < 4; ++k) angles[k] = start[k] + correction[k];
    const RangingNodeState node =
        ranging_node_state(att.observer_position, att.observer_velocity, angles, rho, rho_dot, mu);
    quennic::Matrix<4> normal{};
    quennic::Vector<4> rhs{};
    cost = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto predicted = predict_ranging_angles(node, arc.dt[i], arc.observer_positions[i], mu);
      if (!predicted) return std::nullopt;
      const double e_ra = arc.cos_dec[i] * wrap_angle(arc.ra[i] - predicted->ra.value());
      const double e_dec = arc.dec[i] - predicted->dec.value();
      std::array<double, 4> j_ra, j_dec;
      for (int k = 0; k < 4; ++k) {
        j_ra[k] = arc.cos_dec[i] * predicted->ra.c[J::grad_offset + k];
        j_dec[k] = predicted->dec.c[J::grad_offset + k];
      }
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) normal[a][b] += j_ra[a] * j_ra[b] + j_dec[a] * j_dec[b];
        rhs[a] += j_ra[a] * e_ra + j_dec[a] * e_dec;
      }
      cost += e_ra * e_ra + e_dec * e_dec;
    }
    const auto step = quennic::solve_4x4(normal, rhs);
    if (!step) return std::nullopt;
    double step_norm2 = 0.0;
    for (int k = 0; k < 4; ++k) {
      correction[k] += (*step)[k];
      step_norm2 += (*step)[k] * (*step)[k];
    }
    if (std::sqrt(step_norm2) < kStepTolerance) break;
    if (std::fabs(previous_cost - cost) < kCostTolerance * std::max(cost, 1.0)) break;
    previous_cost = cost;
  }
  // The state follows the last correction; the cost is that of the last
  // evaluation, before it.
  std::array<double, 4> angles;
  for (int k = 0; k < 4; ++k) angles[k] = start[k] + correction[k];
  const RangingNodeState node =
      ranging_node_state(att.observer_position, att.observer_velocity, angles, rho, rho_dot, mu);
  RefinedNode out;
  for (int k = 0; k < 3; ++k) {
    out.r0[k] = node.r0[k].value();
    out.v0[k] = node.v0[k].value();
  }
  out.cost = cost;
  return out;
}

}  // namespace

std::vector<double> linspace(std::uint64_t n, double a, double b) {
  if (n < 2) return n == 0 ? std::vector<double>{} : std::vector<double>{0.5 * (a + b)};
  std::vector<double> out(n);
  out[0] = a;
  const double last = static_cast<double>(n - 1);
  for (std::uint64_t i = 1; i + 1 < n; ++i) out[i] = a + (static_cast<double>(i) / last) * (b - a);
  out[n - 1] = b;
  return out;
}

std::vector<double> logspace(std::uint64_t n, double a, double b) {
  if (n < 2) return n == 0 ? std::vector<double>{} : std::vector<double>{0.5 * (a + b)};
  std::vector<double> out(n);
  out[0] = a;
  const double ln_a = std::log(a);
  const double span = std::log(b) - ln_a;
  const double last = static_cast<double>(n - 1);
  for (std::uint64_t i = 1; i + 1 < n; ++i) out[i] = std::exp((static_cast<double>(i) / last) * span + ln_a);
  out[n - 1] = b;
  return out;
}

double RangeRateBand::at(std::uint64_t j) const {
  if (count == 1) return lo + 0.5 * (hi - lo);
  return lo + (static_cast<double>(j) / static_cast<double>(count - 1)) * (hi - lo);
}

std::uint64_t RangeRateSamples::size() const {
  std::uint64_t total = 0;
  for (int b = 0; b < n_bands; ++b) total += bands[b].count;
  return total;
}

RangeRateSamples sample_rho_dot(double lo, double hi, double in_lo, double in_hi, std::uint64_t n) {
  RangeRateSamples s;
  if (std::isnan(in_lo) || std::isnan(in_hi)) {
    // One band; nothing to sample when no samples are asked for.
    if (n == 0) return s;
    s.bands[0] = {lo, hi, n};
    s.n_bands = 1;
    return s;
  }
  // NOTE: with an exclusion both bands are always sampled, at least at their
  // midpoints, so a small count still tries orbits on either side of it.
  const std::uint64_t half = n / 2;
  const std::uint64_t upper = n - half;
  s.bands[0] = {lo, in_lo, n < 4 ? std::uint64_t{1} : half};
  s.bands[1] = {in_hi, hi, upper < 2 ? std::uint64_t{1} : upper};
  s.n_bands = 2;
  return s;
}

double wrap_angle(double x) {
  double d = std::fmod(x, kTwoPi);
  if (d > std::numbers::pi) {
    d -= kTwoPi;
  } else if (d <= -std::numbers::pi) {
    d += kTwoPi;
  }
  return d;
}

RangingNodeState ranging_node_state(const std::array<double, 3>& q, const std::array<double, 3>& q_dot,
                                    const std::array<double, 4>& angles, double rho, double rho_dot, double mu) {
  const J a = J::variable(angles[0], 0);
  const J d = J::variable(angles[1], 1);
  const J a_dot = J::variable(angles[2], 2);
  const J d_dot = J::variable(angles[3], 3);
  const J ca = cos(a), sa = sin(a), cd = cos(d), sd = sin(d);
  const std::array<J, 3> u{cd * ca, cd * sa, sd};
  const std::array<J, 3> u_a{-(cd * sa), cd * ca, J(0.0)};
  const std::array<J, 3> u_d{-(sd * ca), -(sd * sa), cd};
  RangingNodeState s;
  for (int k = 0; k < 3; ++k) {
    s.r0[k] = q[k] + rho * u[k];
    s.v0[k] = q_dot[k] + rho_dot * u[k] + rho * (a_dot * u_a[k] + d_dot * u_d[k]);
  }
  const J r2 = s.r0[0] * s.r0[0] + s.r0[1] * s.r0[1] + s.r0[2] * s.r0[2];
  s.r0_norm = sqrt(r2);
  s.v2 = s.v0[0] * s.v0[0] + s.v0[1] * s.v0[1] + s.v0[2] * s.v0[2];
  s.sigma = s.r0[0] * s.v0[0] + s.r0[1] * s.v0[1] + s.r0[2] * s.v0[2];
  s.alpha = 2.0 / s.r0_norm - s.v2 / mu;
  return s;
}

std::optional<PredictedAngles> predict_ranging_angles(const RangingNodeState& node, double dt,
                                                      const std::array<double, 3>& observer, double mu) {
  const double sqrt_mu = std::sqrt(mu);
  const double r0 = node.r0_norm.value();
  const auto solved = trelline::solve_universal_kepler(r0, std::sqrt(node.v2.value()), node.sigma.value(), dt, mu);
  if (!solved.ok()) return std::nullopt;

  // Partials of the anomaly: one Newton step of the universal Kepler
  // equation F(chi) = sigma/sqrt(mu) chi^2 c2(z) + (1 - alpha r0) chi^3 c3(z)
  // + r0 chi - sqrt(mu) dt evaluated on jets at the converged chi; F' is the
  // radius there, so d chi = -dF / r.
  const double chi_v = solved->chi;
  const double chi_v2 = chi_v * chi_v;
  const auto c_root = trelline::stumpff_functions_jet<4>(node.alpha * chi_v2);
  const J kepler = node.sigma / sqrt_mu * chi_v2 * c_root.c2 +
                   (1.0 - node.alpha * node.r0_norm) * (chi_v2 * chi_v) * c_root.c3 + node.r0_norm * chi_v -
                   sqrt_mu * dt;
  const J chi = chi_v - kepler / solved->r;

  // Lagrange coefficients on jets for the position; f' and g' enter only the
  // invariant check, so plain values suffice for them.
  const J chi2 = chi * chi;
  const J z = node.alpha * chi2;
  const auto c = trelline::stumpff_functions_jet<4>(z);
  const J f = 1.0 - chi2 / node.r0_norm * c.c2;
  const J g = dt - chi2 * chi / sqrt_mu * c.c3;
  std::array<J, 3> r;
  for (int k = 0; k < 3; ++k) r[k] = f * node.r0[k] + g * node.v0[k];
  const double r_norm =
      std::sqrt(r[0].value() * r[0].value() + r[1].value() * r[1].value() + r[2].value() * r[2].value());
  const double g_dot = 1.0 - chi2.value() / r_norm * c.c2.value();
  const double f_dot = sqrt_mu / (r_norm * r0) * chi.value() * (z.value() * c.c3.value() - 1.0);
  // A NaN anywhere fails the test and rejects the node.
  if (trelline::lagrange_invariant_violation(f.value(), g.value(), f_dot, g_dot)) return std::nullopt;

  // Geometric line of sight at the observation epoch itself.
  const J lx = r[0] - observer[0];
  const J ly = r[1] - observer[1];
  const J lz = r[2] - observer[2];
  return PredictedAngles{atan2(ly, lx), atan2(lz, sqrt(lx * lx + ly * ly))};
}

void sort_candidates(std::vector<RangingCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RangingCandidate& a, const RangingCandidate& b) { return a.cost < b.cost; });
}

trelline::Result<SystematicRangingResult, IodError> systematic_ranging(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs, double mu,
    std::span<const std::array<double, 3>> observer_positions,
    std::span<const std::array<double, 3>> observer_velocities, const SystematicRangingConfig& config) {
  const std::size_t n = ra.size();
  if (dec.size() != n || epochs.size() != n || observer_positions.size() != n || observer_velocities.size() != n) {
    throw trelline::FatalError("systematic_ranging: sequences of unequal length");
  }
  // The message is the one its variant shares with the other methods, though
  // ranging itself needs only two observations.
  if (n < 2) return trelline::err(IodError::too_few_observations(n));
  const double arc_days = epochs[n - 1] - epochs[0];
  if (arc_days > config.max_arc_days) return trelline::err(IodError::no_positive_root());
  const auto fitted = Attributable::fit(ra, dec, epochs, observer_positions, observer_velocities);
  if (!fitted) return trelline::err(IodError::no_positive_root());

  SystematicRangingResult result;
  result.attributable = *fitted;
  const Attributable& att = result.attributable;
  const double t_ref = att.epoch.mjd;
  AdmissibleRegion& region = result.region;
  region.epoch = att.epoch;

  // Energy bounds. A present lower bound that cannot bound anything (not
  // finite, not positive or not below a_max) leaves no admissible node.
  const double e_max = std::isfinite(config.a_max) ? -mu / (2.0 * config.a_max) : 0.0;
  bool exclusion = false;
  bool all_inadmissible = false;
  double e_min = 0.0;
  if (config.a_min) {
    const double v = *config.a_min;
    if (std::isfinite(v) && v > 0.0 && config.a_max > v) {
      exclusion = true;
      e_min = -mu / (2.0 * v);
    } else {
      all_inadmissible = true;
    }
  }

  // The coarse range grid and its range-rate bands.
  if (config.n_rho < 2) {
    region.rho = {0.5 * (config.rho_min + config.rho_max)};
  } else {
    region.rho = config.log_rho ? logspace(config.n_rho, config.rho_min, config.rho_max)
                                : linspace(config.n_rho, config.rho_min, config.rho_max);
  }
  const std::size_t m = region.rho.size();
  region.rho_dot_min.assign(m, kNaN);
  region.rho_dot_max.assign(m, kNaN);
  region.rho_dot_inner_min.assign(m, kNaN);
  region.rho_dot_inner_max.assign(m, kNaN);
  const double ca = std::cos(att.ra), sa = std::sin(att.ra), cd = std::cos(att.dec), sd = std::sin(att.dec);
  const Vec3 u{cd * ca, cd * sa, sd};
  const Vec3 u_a{-cd * sa, cd * ca, 0.0};
  const Vec3 u_d{-sd * ca, -sd * sa, cd};
  Vec3 du;
  for (int k = 0; k < 3; ++k) du[k] = att.ra_rate * u_a[k] + att.dec_rate * u_d[k];
  if (!all_inadmissible) {
    for (std::size_t j = 0; j < m; ++j) {
      const double rho = region.rho[j];
      Vec3 r, w;
      for (int k = 0; k < 3; ++k) {
        r[k] = att.observer_position[k] + rho * u[k];
        w[k] = att.observer_velocity[k] + rho * du[k];
      }
      const double b = dot(u, w);
      const double base = b * b - dot(w, w);
      const double potential = mu / std::sqrt(dot(r, r));
      const double disc = base + 2.0 * (e_max + potential);
      // NOTE: a NaN discriminant is counted as admissible with NaN bounds,
      // which the fine grid then never uses.
      if (disc < 0.0) continue;
      const double s = std::sqrt(disc);
      region.rho_dot_min[j] = -b - s;
      region.rho_dot_max[j] = s - b;
      ++region.n_admissible;
      if (exclusion) {
        const double disc_in = base + 2.0 * (e_min + potential);
        if (disc_in > 0.0) {
          const double s_in = std::sqrt(disc_in);
          region.rho_dot_inner_min[j] = -b - s_in;
          region.rho_dot_inner_max[j] = s_in - b;
        }
      }
    }
  }
  if (region.n_admissible == 0) return trelline::err(IodError::no_positive_root());

  // The admissible extent of the coarse grid.
  double rho_lo = std::numeric_limits<double>::infinity();
  double rho_hi = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < m; ++j) {
    if (std::isnan(region.rho_dot_min[j])) continue;
    rho_lo = std::min(rho_lo, region.rho[j]);
    rho_hi = std::max(rho_hi, region.rho[j]);
  }
  if (rho_lo > rho_hi || config.n_rho_fine == 0) return result;

  Arc arc{ra, dec, observer_positions, std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    arc.dt[i] = epochs[i] - t_ref;
    arc.cos_dec[i] = std::cos(dec[i]);
  }
  const double cost_scale = n == 2 ? 1.0 : static_cast<double>(2 * n - 4);
  const bool log_fine = rho_lo > 0.0 && config.log_rho_fine;
  const double ln_lo = log_fine ? std::log(rho_lo) : 0.0;
  const double ln_span = log_fine ? std::log(rho_hi) - ln_lo : 0.0;
  const std::uint64_t n_fine = config.n_rho_fine;
  for (std::uint64_t i = 0; i < n_fine; ++i) {
    // The end nodes come from the formula as well, so the fine grid of a
    // logarithmic extent is uniform in log rho throughout.
    const double t = n_fine == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(n_fine - 1);
    const double rho = log_fine ? std::exp(t * ln_span + ln_lo) : rho_lo + t * (rho_hi - rho_lo);
    // A NaN neighbour inside the interpolation interval gives NaN even at
    // zero weight: such a range touches an inadmissible node and is skipped.
    const double lo = quennic::grid_interpolate(region.rho, region.rho_dot_min, rho);
    if (std::isnan(lo)) continue;
    const double hi = quennic::grid_interpolate(region.rho, region.rho_dot_max, rho);
    const double in_lo = quennic::grid_interpolate(region.rho, region.rho_dot_inner_min, rho);
    const double in_hi = quennic::grid_interpolate(region.rho, region.rho_dot_inner_max, rho);
    const RangeRateSamples samples = sample_rho_dot(lo, hi, in_lo, in_hi, config.n_rho_dot);
    for (int band = 0; band < samples.n_bands; ++band) {
      const RangeRateBand& b = samples.bands[band];
      for (std::uint64_t j = 0; j < b.count; ++j) {
        const double rho_dot = b.at(j);
        ++result.n_nodes;
        const auto refined = refine_ranging_node(att, arc, rho, rho_dot, mu);
        if (!refined) continue;
        const double cost_per_dof = refined->cost / cost_scale;
        // NaN is never below the limit.
        if (!(config.max_cost_per_dof > cost_per_dof)) continue;
        RangingCandidate candidate;
        candidate.state.t = att.epoch;
        candidate.state.x = refined->r0[0];
        candidate.state.y = refined->r0[1];
        candidate.state.z = refined->r0[2];
        candidate.state.vx = refined->v0[0];
        candidate.state.vy = refined->v0[1];
        candidate.state.vz = refined->v0[2];
        candidate.state.frame = trelline::Frame::ICRF;
        candidate.state.origin = config.origin;
        candidate.rho = rho;
        candidate.rho_dot = rho_dot;
        candidate.cost = refined->cost;
        candidate.cost_per_dof = cost_per_dof;
        result.candidates.push_back(candidate);
      }
    }
  }
  sort_candidates(result.candidates);
  return result;
}

}  // namespace morvek
