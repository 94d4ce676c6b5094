#include "morvek/iod/refinement.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "quennic/impls/jet_math.hpp"
#include "quennic/jets.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {
namespace {

using J6 = quennic::Jet1<6>;
using Vec6 = quennic::Vector<6>;
using trelline::Matrix6;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
constexpr double kEnergyFloor = 1e-30;

struct Normal {
  Matrix6 n{};
  Vec6 b{};
};

// The normal equations of one pass at state x; false when a propagation
// fails.
bool accumulate(const Vec6& x, const trelline::CartesianCoordinates& frame_of, double t0, double mu,
                const RefinementInputs& in, std::span<const std::array<double, 3>> observers, Normal& out) {
  out = Normal{};
  trelline::CartesianCoordinatesT<J6> s;
  s.t = frame_of.t;
  s.frame = frame_of.frame;
  s.origin = frame_of.origin;
  s.x = J6::variable(x[0], 0);
  s.y = J6::variable(x[1], 1);
  s.z = J6::variable(x[2], 2);
  s.vx = J6::variable(x[3], 3);
  s.vy = J6::variable(x[4], 4);
  s.vz = J6::variable(x[5], 5);
  for (std::size_t i = 0; i < in.ra.size(); ++i) {
    const auto moved = trelline::propagate_two_body_jet(s, J6(in.t[i] - t0), mu);
    if (!moved.ok()) return false;
    const auto& p = moved.value();
    const J6 rx = p.x - observers[i][0];
    const J6 ry = p.y - observers[i][1];
    const J6 rz = p.z - observers[i][2];
    const J6 ra = quennic::atan2(ry, rx);
    const J6 dec = quennic::atan2(rz, quennic::sqrt(rx * rx + ry * ry));
    double d_ra = std::fmod(in.ra[i] - ra.value(), kTwoPi);
    if (d_ra > kPi) {
      d_ra -= kTwoPi;
    } else if (d_ra <= -kPi) {
      d_ra += kTwoPi;
    }
    const double c = std::cos(in.dec[i]);
    const double e[2] = {c * d_ra, in.dec[i] - dec.value()};
    double a[2][6];
    for (int j = 0; j < 6; ++j) {
      a[0][j] = c * ra.c[J6::grad_offset + j];
      a[1][j] = dec.c[J6::grad_offset + j];
    }
    const WeightMatrix& w = in.weights[i];
    // W A and W e, then A^T (W A) and A^T (W e).
    double wa[2][6];
    for (int j = 0; j < 6; ++j) {
      wa[0][j] = w[0] * a[0][j] + w[1] * a[1][j];
      wa[1][j] = w[2] * a[0][j] + w[3] * a[1][j];
    }
    const double we[2] = {w[0] * e[0] + w[1] * e[1], w[2] * e[0] + w[3] * e[1]};
    for (int r = 0; r < 6; ++r) {
      for (int col = 0; col < 6; ++col) out.n[r][col] += a[0][r] * wa[0][col] + a[1][r] * wa[1][col];
      out.b[r] += a[0][r] * we[0] + a[1][r] * we[1];
    }
  }
  return true;
}

// Energy, semi-major axis and eccentricity of a two-body state.
struct Shape {
  double energy, a, e;
};
Shape shape(const Vec6& x, double mu) {
  const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  const double v2 = x[3] * x[3] + x[4] * x[4] + x[5] * x[5];
  const double rv = x[0] * x[3] + x[1] * x[4] + x[2] * x[5];
  const double energy = v2 / 2.0 - mu / r;
  const double k = v2 / mu - 1.0 / r;
  double ev[3];
  for (int i = 0; i < 3; ++i) ev[i] = k * x[i] - (rv / mu) * x[3 + i];
  return {energy, -mu / (2.0 * energy), std::sqrt(ev[0] * ev[0] + ev[1] * ev[1] + ev[2] * ev[2])};
}

Vec6 to_vec(const trelline::CartesianCoordinates& c) { return {c.x, c.y, c.z, c.vx, c.vy, c.vz}; }

SeedRefinement failed(const trelline::CartesianCoordinates& candidate) {
  return SeedRefinement{candidate, std::nullopt, 0, false, RefinementStatus::Failed};
}

}  // namespace

trelline::Result<SeedRefinement, IodError> refine_seed(const trelline::CartesianCoordinates& candidate,
                                                       const RefinementInputs& in, const IodSettings& settings,
                                                       const trelline::EphemerisData& ephemeris) {
  const std::size_t m = in.ra.size();
  if (in.dec.size() != m || in.t.size() != m || in.observer_positions.size() != m || in.weights.size() != m) {
    throw trelline::FatalError("refine_seed: the observation columns differ in length");
  }
  namespace text = trelline::text;

  // Observers relative to the candidate's centre.
  const trelline::Origin& origin = candidate.origin;
  double mu = kSunMuIod;
  std::vector<std::array<double, 3>> rebuilt;
  std::span<const std::array<double, 3>> observers = in.observer_positions;
  if (!(origin == trelline::Origin::sun())) {
    const std::optional<double> gm = ephemeris.gm ? trelline::gm_for_origin(*ephemeris.gm, origin) : std::nullopt;
    if (!gm) {
      return trelline::err(IodError::two_body_refinement_failed(
          text::format("GM for origin {} not available", origin.diagnostic_name())));
    }
    mu = *gm;
    rebuilt.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
      const auto state = trelline::relative_origin_state(*ephemeris.spk, origin, trelline::Origin::sun(),
                                                         trelline::Epoch::from_mjd_tdb(in.t[i]),
                                                         trelline::Frame::ICRF);
      if (!state.ok()) {
        return trelline::err(IodError::two_body_refinement_failed(
            text::format("origin {} state lookup failed during observer rebuild: {}", origin.diagnostic_name(),
                         state.error().to_string())));
      }
      const auto& o = state.value();
      rebuilt.push_back({in.observer_positions[i][0] - o.x, in.observer_positions[i][1] - o.y,
                         in.observer_positions[i][2] - o.z});
    }
    observers = rebuilt;
  }

  const double t0 = candidate.t.mjd_tdb();
  const Vec6 start = to_vec(candidate);
  Vec6 x = start;
  Normal normal;
  std::uint32_t iterations = 0;
  bool converged = false;
  while (iterations < settings.refinement_max_iterations) {
    if (!accumulate(x, candidate, t0, mu, in, observers, normal)) return failed(candidate);
    const Vec6 scales = quennic::row_scales_6x6(normal.n);
    bool any = false;
    for (double s : scales) any = any || s >= quennic::kNegligibleRowScale;
    if (!any) return failed(candidate);
    ++iterations;
    const std::optional<Vec6> step = quennic::solve_6x6(normal.n, normal.b);
    if (!step) return failed(candidate);
    double norm2 = 0.0;
    for (int j = 0; j < 6; ++j) {
      x[j] += (*step)[j];
      norm2 += (*step)[j] * (*step)[j];
    }
    if (std::sqrt(norm2) < settings.refinement_tolerance) {
      converged = true;
      break;
    }
  }

  std::optional<Matrix6> covariance;
  if (iterations > 0) covariance = quennic::inverse_6x6(normal.n);

  // NOTE: a bound candidate that the fit drives unbound has almost always
  // been pulled by a few bad observations over a short arc; the bound
  // candidate is the better seed for the full fit.
  const Shape before = shape(start, mu);
  const Shape after = shape(x, mu);
  const bool bound = before.e < 1.0 && (std::abs(before.energy) <= kEnergyFloor || before.a > 0.0);
  const bool unbound = after.e >= 1.0 || (after.a < 0.0 && std::abs(after.energy) > kEnergyFloor);
  if (bound && unbound) {
    SeedRefinement r{candidate, std::nullopt, 0, false, RefinementStatus::Reverted};
    if (accumulate(start, candidate, t0, mu, in, observers, normal)) r.covariance = quennic::inverse_6x6(normal.n);
    return r;
  }

  trelline::CartesianCoordinates seed = candidate;
  seed.x = x[0];
  seed.y = x[1];
  seed.z = x[2];
  seed.vx = x[3];
  seed.vy = x[4];
  seed.vz = x[5];
  return SeedRefinement{seed, covariance, iterations, converged, RefinementStatus::Refined};
}

std::optional<double> heliocentric_reduced_chi2(const trelline::CartesianCoordinates& seed,
                                                const RefinementInputs& in) {
  const std::size_t m = in.ra.size();
  if (in.dec.size() != m || in.t.size() != m || in.observer_positions.size() != m || in.weights.size() != m) {
    throw trelline::FatalError("heliocentric_reduced_chi2: the observation columns differ in length");
  }
  if (!(seed.origin == trelline::Origin::sun())) {
    throw trelline::FatalError(trelline::text::format("heliocentric_reduced_chi2: the seed is about {}, not the Sun",
                                                      seed.origin.diagnostic_name()));
  }
  const double t0 = seed.t.mjd_tdb();
  double chi2 = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const auto moved = trelline::propagate_two_body(seed, in.t[i] - t0, kSunMuIod);
    if (!moved.ok()) return std::nullopt;
    const auto& p = moved.value();
    const double rx = p.x - in.observer_positions[i][0];
    const double ry = p.y - in.observer_positions[i][1];
    const double rz = p.z - in.observer_positions[i][2];
    double d_ra = std::fmod(in.ra[i] - std::atan2(ry, rx), kTwoPi);
    if (d_ra > kPi) {
      d_ra -= kTwoPi;
    } else if (d_ra <= -kPi) {
      d_ra += kTwoPi;
    }
    const double e0 = std::cos(in.dec[i]) * d_ra;
    const double e1 = in.dec[i] - std::atan2(rz, std::sqrt(rx * rx + ry * ry));
    const WeightMatrix& w = in.weights[i];
    chi2 += e0 * (w[0] * e0 + w[1] * e1) + e1 * (w[2] * e0 + w[3] * e1);
  }
  const double dof = m > 3 ? static_cast<double>(2 * m - 6) : 1.0;
  return chi2 / dof;
}

trelline::Result<IodOutcome, IodError> check_seed(IodOutcome outcome, const IodSettings& settings,
                                                  const trelline::GmTable& gm) {
  if (!outcome.covariance) return outcome;
  const trelline::CartesianCoordinates& s = outcome.state;
  trelline::Coordinates coords;
  coords.representation = trelline::Representation::Cartesian;
  coords.t = s.t;
  coords.origin = s.origin;
  coords.frame = s.frame;
  coords.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
  coords.covariance = outcome.covariance;
  trelline::TransformCache cache(gm);
  const auto kep =
      trelline::transform_coordinates_inner(coords, trelline::Representation::Keplerian, s.frame, s.origin, cache);
  if (!kep.ok() || !kep.value().coordinates.covariance) return outcome;
  const double a = kep.value().coordinates.elements[0];
  const double sigma_a = std::sqrt((*kep.value().coordinates.covariance)[0][0]);
  const double ratio = sigma_a / std::abs(a);
  if (ratio > settings.max_iod_fractional_sigma_a) {
    return trelline::err(IodError::poorly_constrained(ratio, sigma_a, std::abs(a),
                                                      settings.max_iod_fractional_sigma_a, std::move(outcome)));
  }
  return outcome;
}

}  // namespace morvek
