#include "morvek/iod/herget.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>

#include "morvek/systematic_ranging.hpp"
#include "quennic/linalg/generic.hpp"
#include "quennic/quennic.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/fatal.hpp"

// The width-2 Stumpff functions are instantiated in herget_jets.cpp: the
// engine-wide number-type lists do not carry this width.
namespace trelline {
extern template StumpffValues<quennic::Jet1<2>> stumpff<quennic::Jet1<2>>(const quennic::Jet1<2>&);
}

namespace morvek {

namespace {

using trelline::CartesianCoordinates;
using trelline::err;
using trelline::KeplerError;
using trelline::Result;
using J = quennic::Jet1<2>;
using JVec = std::array<J, 3>;

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// au: about one Earth radius; a shorter range puts the object inside the
// observer's planet, i.e. behind the observer along the line of sight.
constexpr double kMinSlantRange = 4.3e-5;
// au: the floor of a range during the iteration, so a step past zero leaves
// the range positive for the next Lambert solve.
constexpr double kRangeFloor = 1e-6;
// rad^2: a cost below this is roundoff of an exact fit; nothing is left to fit.
constexpr double kExactFitCost = 1e-20;
// Relative tolerance of the Lagrange identity f gdot - fdot g = 1, as the
// engine's two-body propagation checks it.

// The columns of one arc, checked once for equal lengths.
struct Arc {
  std::span<const Vec3> los;
  std::span<const double> ra, dec, times;
  std::span<const Vec3> observers;
  double mu;
  std::size_t n;
};

Arc make_arc(const char* operation, std::span<const Vec3> los, std::span<const double> ra,
             std::span<const double> dec, std::span<const double> times, std::span<const Vec3> observers,
             double mu) {
  const std::size_t n = ra.size();
  if (dec.size() != n || times.size() != n || observers.size() != n || los.size() != n) {
    throw trelline::FatalError(std::string(operation) + ": columns of different lengths (ra " + std::to_string(n) +
                               ", dec " + std::to_string(dec.size()) + ", times " + std::to_string(times.size()) +
                               ", observers " + std::to_string(observers.size()) + ", lines of sight " +
                               std::to_string(los.size()) + ")");
  }
  return Arc{los, ra, dec, times, observers, mu, n};
}

// An RA difference brought into [-pi, pi] by one turn: a pair either side of
// right ascension 0 differs by a small angle, never by nearly 2 pi.
double wrap_ra(double d) {
  if (d > kPi) d -= kTwoPi;
  if (d < -kPi) d += kTwoPi;
  return d;
}

// Residual terms of one observation against a computed topocentric vector.
double residual_cost(const Arc& arc, std::size_t j, const Vec3& d) {
  const double ra_c = std::atan2(d[1], d[0]);
  const double dec_c = std::atan2(d[2], std::sqrt(d[0] * d[0] + d[1] * d[1]));
  const double e_ra = std::cos(arc.dec[j]) * wrap_ra(arc.ra[j] - ra_c);
  const double e_dec = arc.dec[j] - dec_c;
  return e_ra * e_ra + e_dec * e_dec;
}

// The outcome of one cost evaluation without an error text, so that the
// scan's failed points build no message (and allocate nothing).
struct CostOutcome {
  enum class Status : std::uint8_t { Ok, NegativeSlantRange, NoPositiveRoot, KeplerFailed };
  Status status = Status::Ok;
  double cost = 0.0;
  CartesianCoordinates state;
  std::optional<KeplerError> kepler;
};

CostOutcome evaluate_cost(const Arc& arc, double rho1, double rho2, const HergetConfig& config) {
  CostOutcome out;
  // NOTE: written so that a NaN range passes; its Lambert solve fails instead.
  if (rho1 < kMinSlantRange || rho2 < kMinSlantRange) {
    out.status = CostOutcome::Status::NegativeSlantRange;
    return out;
  }
  const std::size_t last = arc.n - 1;
  Vec3 r1, rn;
  for (int k = 0; k < 3; ++k) {
    r1[k] = arc.observers[0][k] + rho1 * arc.los[0][k];
    rn[k] = arc.observers[last][k] + rho2 * arc.los[last][k];
  }
  const auto lambert = trelline::solve_lambert(r1, rn, config.lambert_max_iterations,
                                               arc.times[last] - arc.times[0], arc.mu, config.lambert_tolerance);
  if (!lambert.ok()) {
    out.status = CostOutcome::Status::NoPositiveRoot;
    return out;
  }
  CartesianCoordinates& s = out.state;
  s.t = trelline::Epoch::from_mjd_tdb(arc.times[0]);
  s.origin = config.origin;
  s.frame = trelline::Frame::ICRF;
  s.x = r1[0];
  s.y = r1[1];
  s.z = r1[2];
  s.vx = lambert->departure_velocity[0];
  s.vy = lambert->departure_velocity[1];
  s.vz = lambert->departure_velocity[2];
  double cost = 0.0;
  for (std::size_t j = 1; j < last; ++j) {
    const auto p = trelline::propagate_two_body(s, arc.times[j] - arc.times[0], arc.mu);
    if (!p.ok()) {
      out.status = CostOutcome::Status::KeplerFailed;
      out.kepler = p.error();
      return out;
    }
    const Vec3 d{p->x - arc.observers[j][0], p->y - arc.observers[j][1], p->z - arc.observers[j][2]};
    cost += residual_cost(arc, j, d);
  }
  out.cost = cost;
  return out;
}

IodError to_error(const CostOutcome& c) {
  switch (c.status) {
    case CostOutcome::Status::NegativeSlantRange: return IodError::negative_slant_range();
    case CostOutcome::Status::NoPositiveRoot: return IodError::no_positive_root();
    case CostOutcome::Status::KeplerFailed: return IodError::universal_anomaly_failed(c.kepler->to_string());
    case CostOutcome::Status::Ok: break;
  }
  throw trelline::FatalError("herget: a successful cost evaluation has no error");
}

J dot(const JVec& a, const JVec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
J norm(const JVec& a) { return sqrt(dot(a, a)); }
double partial(const J& x, int i) { return x.c[J::grad_offset + i]; }

Result<HergetSolution, IodError> iterate(const Arc& arc, double rho1, double rho2, const HergetConfig& config) {
  using quennic::value;
  const std::size_t last = arc.n - 1;
  const Vec3& u1 = arc.los[0];
  const Vec3& un = arc.los[last];
  const Vec3& o1 = arc.observers[0];
  const Vec3& on = arc.observers[last];
  const double tof = arc.times[last] - arc.times[0];
  const double mu = arc.mu;
  const double sqrt_mu = std::sqrt(mu);

  std::array<double, 2> rho{rho1, rho2};
  std::uint32_t iterations = 0;
  bool converged = false;
  quennic::Matrix<2> normal{};  // of the last iteration

  while (config.max_iterations > 0) {
    // 1. The end positions as jets over (rho1, rho2).
    JVec r1, r2;
    Vec3 r1v, r2v;
    for (int k = 0; k < 3; ++k) {
      r1v[k] = o1[k] + rho[0] * u1[k];
      r2v[k] = on[k] + rho[1] * un[k];
      r1[k] = J(r1v[k]);
      r1[k].c[J::grad_offset + 0] = u1[k];
      r2[k] = J(r2v[k]);
      r2[k].c[J::grad_offset + 1] = un[k];
    }

    // 2. Lambert's z on doubles.
    const auto zs = trelline::lambert_solve_z(r1v, r2v, config.lambert_max_iterations, tof, mu,
                                              config.lambert_tolerance);
    if (!zs.ok()) return err(IodError::no_positive_root());
    ++iterations;

    // 3. Transfer geometry on jets; the solver's signed sine fixes the
    // direction of the transfer.
    const J r1n = norm(r1);
    const J r2n = norm(r2);
    const J cos_dnu = dot(r1, r2) / (r1n * r2n);
    J sin_dnu = sqrt(1.0 - cos_dnu * cos_dnu);
    if (zs->sin_transfer_angle < 0.0) sin_dnu = -sin_dnu;
    const J a = sin_dnu * sqrt(r1n * r2n / (1.0 - cos_dnu));

    // 4. One Newton step on the time-of-flight function at the root gives z
    // its partials: dz = -dF / F'(z).
    const double z_hat = zs->z;
    const auto st_hat = trelline::stumpff_functions_jet<2>(J(z_hat));
    const J y_hat = r1n + r2n + a * (z_hat * st_hat.c3 - 1.0) / sqrt(st_hat.c2);
    const J x3 = powf(y_hat / st_hat.c2, 1.5);
    const J tof_residual = a * sqrt(y_hat) + st_hat.c3 * x3 - sqrt_mu * tof;
    const J z = z_hat - tof_residual / zs->tof_derivative;

    // 5. The velocity at the first observation.
    const auto st = trelline::stumpff_functions_jet<2>(z);
    const J y = r1n + r2n + a * (z * st.c3 - 1.0) / sqrt(st.c2);
    const J f1 = 1.0 - y / r1n;
    const J g1 = a * sqrt(y / mu);
    JVec v1;
    for (int k = 0; k < 3; ++k) v1[k] = (r2[k] - f1 * r1[k]) / g1;

    // 6. Residuals and normal equations over the intermediate observations.
    const J v1_2 = dot(v1, v1);
    const J sigma = dot(r1, v1);
    const J alpha = 2.0 / r1n - v1_2 / mu;
    const J s = sigma / sqrt_mu;
    const J k_term = 1.0 - alpha * r1n;
    quennic::Matrix<2> nm{};
    quennic::Vector<2> rhs{};
    double total = 0.0;
    for (std::size_t j = 1; j < last; ++j) {
      const double dt = arc.times[j] - arc.times[0];
      const auto ks = trelline::solve_universal_kepler(value(r1n), std::sqrt(value(v1_2)), value(sigma), dt, mu);
      if (!ks.ok()) return err(IodError::universal_anomaly_failed(ks.error().to_string()));
      const double chi_hat = ks->chi;
      // One Newton step at the root: chi's partials are -dF / F'(chi).
      const double chi_hat2 = chi_hat * chi_hat;
      const auto c_hat = trelline::stumpff_functions_jet<2>(alpha * chi_hat2);
      const J kepler_residual = r1n * chi_hat + s * chi_hat2 * c_hat.c2 + k_term * (chi_hat2 * chi_hat) * c_hat.c3 -
                                sqrt_mu * dt;
      const J chi = chi_hat - kepler_residual / ks->r;

      const J chi2 = chi * chi;
      const J zj = alpha * chi2;
      const auto c = trelline::stumpff_functions_jet<2>(zj);
      const J f = 1.0 - chi2 * c.c2 / r1n;
      const J g = dt - chi2 * chi * c.c3 / sqrt_mu;
      JVec p;
      for (int k = 0; k < 3; ++k) p[k] = f * r1[k] + g * v1[k];
      const J pn = norm(p);
      const J f_dot = sqrt_mu * chi * (zj * c.c3 - 1.0) / (pn * r1n);
      const J g_dot = 1.0 - chi2 * c.c2 / pn;

      const auto violation = trelline::lagrange_invariant_violation(value(f), value(g), value(f_dot), value(g_dot));
      if (violation) {
        return err(IodError::universal_anomaly_failed(
            KeplerError::lagrange_invariant_violated(*violation, ks->iterations).to_string()));
      }

      const J dx = p[0] - arc.observers[j][0];
      const J dy = p[1] - arc.observers[j][1];
      const J dz = p[2] - arc.observers[j][2];
      const J ra_c = atan2(dy, dx);
      const J dec_c = atan2(dz, sqrt(dx * dx + dy * dy));
      const double cos_dec = std::cos(arc.dec[j]);
      const double e_ra = cos_dec * wrap_ra(arc.ra[j] - value(ra_c));
      const double e_dec = arc.dec[j] - value(dec_c);
      total += e_ra * e_ra + e_dec * e_dec;
      const double j00 = cos_dec * partial(ra_c, 0);
      const double j01 = cos_dec * partial(ra_c, 1);
      const double j10 = partial(dec_c, 0);
      const double j11 = partial(dec_c, 1);
      nm[0][0] += j00 * j00 + j10 * j10;
      nm[0][1] += j00 * j01 + j10 * j11;
      nm[1][1] += j01 * j01 + j11 * j11;
      rhs[0] += j00 * e_ra + j10 * e_dec;
      rhs[1] += j01 * e_ra + j11 * e_dec;
    }
    nm[1][0] = nm[0][1];
    normal = nm;

    // 7. The Gauss-Newton step.
    const auto delta = quennic::solve_2x2(nm, rhs);
    if (!delta) return err(IodError::degenerate_geometry());

    // 8. Step and stop rule; every exit keeps the stepped ranges.
    const std::array<double, 2> next{std::max(rho[0] + (*delta)[0], kRangeFloor),
                                     std::max(rho[1] + (*delta)[1], kRangeFloor)};
    const double q0 = (*delta)[0] / next[0];
    const double q1 = (*delta)[1] / next[1];
    const double rel = std::sqrt(q0 * q0 + q1 * q1);
    rho = next;
    if (config.step_tolerance > rel || total < kExactFitCost) {
      converged = true;
      break;
    }
    if (iterations == config.max_iterations) break;
  }

  // 9. The final evaluation at the ranges the iteration ended with.
  const CostOutcome final_cost = evaluate_cost(arc, rho[0], rho[1], config);
  if (final_cost.status != CostOutcome::Status::Ok) return err(to_error(final_cost));
  HergetSolution out;
  const double a = normal[0][0];
  const double b = normal[0][1];
  const double c = normal[1][1];
  const double trace = a + c;
  const double disc = std::sqrt(std::max(0.0, trace * trace - 4.0 * (a * c - b * b)));
  out.normal_max = (trace + disc) / 2.0;
  out.normal_min = (trace - disc) / 2.0;
  out.rho1 = rho[0];
  out.rho2 = rho[1];
  out.cost = final_cost.cost;
  out.reduced_cost = arc.n == 3 ? final_cost.cost : final_cost.cost / static_cast<double>(2 * arc.n - 6);
  out.n_obs = arc.n;
  out.iterations = iterations;
  out.state = final_cost.state;
  out.converged = converged;
  return out;
}

// Costs ascending, a NaN cost after every number (so the order stays a
// strict weak order); stable sorts keep the order of equal costs.
bool cost_before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

struct GridCandidate {
  double cost, rho1, rho2;
};

// The grid scan: every pair's cost, the best pairs refined, the distinct
// solutions kept. A failed point or refinement is dropped, whatever failed.
std::vector<HergetSolution> scan(const Arc& arc, const HergetConfig& config) {
  std::vector<double> grid;
  if (config.grid_points >= 2) {
    grid = config.log_grid ? logspace(config.grid_points, config.rho_min_au, config.rho_max_au)
                           : linspace(config.grid_points, config.rho_min_au, config.rho_max_au);
  } else {
    grid.push_back((config.rho_min_au + config.rho_max_au) * 0.5);
  }

  // NOTE: the candidate list is sized once for the whole grid (capped, so a
  // huge grid grows it instead), so the evaluations allocate nothing.
  std::vector<GridCandidate> candidates;
  candidates.reserve(std::min<std::size_t>(grid.size() * grid.size(), std::size_t{1} << 16));
  for (const double rho1 : grid) {
    for (const double rho2 : grid) {
      try {
        const CostOutcome c = evaluate_cost(arc, rho1, rho2, config);
        if (c.status == CostOutcome::Status::Ok && c.cost < config.cost_threshold) {
          candidates.push_back({c.cost, rho1, rho2});
        }
      } catch (const std::exception&) {
        // An internal fault drops this point alone.
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const GridCandidate& x, const GridCandidate& y) { return cost_before(x.cost, y.cost); });

  std::vector<HergetSolution> solutions;
  const std::size_t refined = std::min<std::size_t>(candidates.size(), config.max_refined);
  solutions.reserve(refined);
  for (std::size_t i = 0; i < refined; ++i) {
    try {
      auto s = iterate(arc, candidates[i].rho1, candidates[i].rho2, config);
      if (s.ok()) solutions.push_back(std::move(s).value());
    } catch (const std::exception&) {
      // As above: this refinement alone is dropped.
    }
  }
  select_distinct_solutions(solutions, config);
  return solutions;
}

}  // namespace

std::vector<Vec3> lines_of_sight(std::span<const double> ra, std::span<const double> dec) {
  if (ra.size() != dec.size()) {
    throw trelline::FatalError("lines_of_sight: " + std::to_string(ra.size()) + " right ascensions but " +
                               std::to_string(dec.size()) + " declinations");
  }
  std::vector<Vec3> out(ra.size());
  for (std::size_t i = 0; i < ra.size(); ++i) {
    const double cd = std::cos(dec[i]);
    out[i] = {cd * std::cos(ra[i]), cd * std::sin(ra[i]), std::sin(dec[i])};
  }
  return out;
}

void select_distinct_solutions(std::vector<HergetSolution>& solutions, const HergetConfig& config) {
  std::stable_sort(solutions.begin(), solutions.end(),
                   [](const HergetSolution& x, const HergetSolution& y) { return cost_before(x.cost, y.cost); });
  const std::size_t n = solutions.size();
  std::vector<bool> kept(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept[i]) continue;  // a removed solution removes nothing
    const double l1 = std::log(solutions[i].rho1);
    const double l2 = std::log(solutions[i].rho2);
    for (std::size_t k = i + 1; k < n; ++k) {
      if (kept[k] && std::fabs(l1 - std::log(solutions[k].rho1)) < config.dedup_tolerance &&
          std::fabs(l2 - std::log(solutions[k].rho2)) < config.dedup_tolerance) {
        kept[k] = false;
      }
    }
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < n && w < config.max_solutions; ++i) {
    if (!kept[i]) continue;
    if (w != i) solutions[w] = std::move(solutions[i]);
    ++w;
  }
  solutions.resize(w);
}

Result<HergetCost, IodError> herget_cost(std::span<const Vec3> los, std::span<const double> ra,
                                         std::span<const double> dec, std::span<const double> times,
                                         std::span<const Vec3> observers, double mu, double rho1, double rho2,
                                         const HergetConfig& config) {
  const Arc arc = make_arc("herget_cost", los, ra, dec, times, observers, mu);
  if (arc.n < 3) return err(IodError::too_few_observations(arc.n));
  const CostOutcome c = evaluate_cost(arc, rho1, rho2, config);
  if (c.status != CostOutcome::Status::Ok) return err(to_error(c));
  return HergetCost{c.cost, c.state};
}

Result<HergetSolution, IodError> herget_iterate(std::span<const Vec3> los, std::span<const double> ra,
                                                std::span<const double> dec, std::span<const double> times,
                                                std::span<const Vec3> observers, double mu, double rho1, double rho2,
                                                const HergetConfig& config) {
  const Arc arc = make_arc("herget_iterate", los, ra, dec, times, observers, mu);
  if (arc.n < 3) return err(IodError::too_few_observations(arc.n));
  return iterate(arc, rho1, rho2, config);
}

Result<std::vector<HergetSolution>, IodError> herget_iod(std::span<const double> ra, std::span<const double> dec,
                                                         std::span<const double> times,
                                                         std::span<const Vec3> observers, double mu,
                                                         const HergetConfig& config,
                                                         std::optional<std::pair<double, double>> ranges) {
  if (ra.size() < 3) return err(IodError::too_few_observations(ra.size()));
  const std::vector<Vec3> los = lines_of_sight(ra, dec);
  const Arc arc = make_arc("herget_iod", los, ra, dec, times, observers, mu);
  if (!ranges) return scan(arc, config);
  auto s = iterate(arc, ranges->first, ranges->second, config);
  if (!s.ok()) return err(std::move(s).error());
  return std::vector<HergetSolution>{std::move(s).value()};
}

}  // namespace morvek
