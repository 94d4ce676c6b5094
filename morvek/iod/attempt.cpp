// One attempt at a first orbit: the heliocentric road and the road about a
// configured centre.
//
// The heliocentric road first measures how far the inner lines of sight stand
// off the great circle through the first and the last one, in units of the
// astrometric noise: a track too straight for Gauss goes to systematic ranging
// first. Gauss then runs on triplets, best first; a converged solution gets a
// light-time correction (the object seen at t_i was at its position of
// t_i - rho_i/c), solved by Newton on nine unknowns (r2, v2, rho1, rho2, rho3)
// with the Jacobian from first-order jets through the two-body propagation.
// Herget on the whole arc, seeded by that state, refines it; a result that
// looks like a mis-centred Earth satellite (unbound over a short arc, or badly
// fitting near 1 au) is checked against an Earth-centred Gauss and Herget.
// An unbound Gauss state that Herget could not fit, or an Earth-centred orbit
// that replaced it while fitting far above the noise, does not end the
// search: the next triplets run, and the best such candidate then meets the
// ranging's orbit on the whole arc.
//
// Units: au, au/day, days (MJD TDB), radians, mu in au^3/day^2.
#include "morvek/iod/attempt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "morvek/iod/herget.hpp"
#include "morvek/iod/two_body_jet.hpp"
#include "morvek/systematic_ranging.hpp"
#include "quennic/linalg/generic.hpp"
#include "trelline/coordinates/kepler.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

using trelline::CartesianCoordinates;
using trelline::Origin;
using trelline::text::format;

constexpr double kLightAuPerDay = 173.1446326742403;
constexpr double kArcsecRad = 4.84813681109536e-06;
constexpr double kAuKm = 149597870.7;
constexpr double kSecondsPerDay = 86400.0;
// au: a solution closer to the geocentre than this (15 000 km) is the Earth
// itself, not an orbit about it.
constexpr double kEarthClearanceAu = 1e-4;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

double norm(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
Vec3 position(const CartesianCoordinates& s) { return {s.x, s.y, s.z}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Range from `observer` (au) to `s` moved to `t_mjd_tdb` on its two-body
// orbit; `fallback` when the propagation fails.
double range_at(const CartesianCoordinates& s, double t_mjd_tdb, const Vec3& observer, double mu, double fallback) {
  const auto moved = trelline::propagate_two_body(s, t_mjd_tdb - s.t.mjd_tdb(), mu);
  if (!moved.ok()) return fallback;
  return norm(minus(position(*moved), observer));
}

// The Herget seed of a state: the range from `first_observer` to it, and
// from the last observer to it moved to the last epoch.
std::pair<double, double> seed_ranges(const CartesianCoordinates& s, const Vec3& first_observer,
                                      std::span<const double> t, std::span<const Vec3> observers, double mu) {
  const double first = norm(minus(position(s), first_observer));
  return {first, range_at(s, t.back(), observers.back(), mu, first)};
}

// Range upper bound (au) of the ranging about a centre other than the Sun:
// about the body's sphere of influence, or the Hill sphere for the Moon.
double centred_range_max(const Origin& o) {
  switch (o.tag()) {
    case Origin::Tag::Mercury: return 0.002;
    case Origin::Tag::Venus: return 0.0134;
    case Origin::Tag::Earth: return 0.02;
    case Origin::Tag::Moon: return 0.000778;
    case Origin::Tag::MarsBarycenter: return 0.0088;
    case Origin::Tag::JupiterBarycenter: return 0.69;
    case Origin::Tag::SaturnBarycenter: return 0.868;
    case Origin::Tag::UranusBarycenter: return 0.934;
    case Origin::Tag::NeptuneBarycenter: return 1.556;
    case Origin::Tag::PlutoBarycenter: return 0.06;
    default: return 0.1;
  }
}

void check_columns(const IodColumnsView& c) {
  const std::size_t n = c.ra.size();
  if (c.dec.size() != n || c.t.size() != n || c.observer_positions.size() != n ||
      c.observer_velocities.size() != n || c.covariances.size() != n) {
    throw trelline::FatalError("try_origin: the attempt's columns differ in length");
  }
}

}  // namespace

double curvature_snr(const IodColumnsView& c, double sigma0) {
  check_columns(c);
  const std::size_t n = c.ra.size();
  if (n < 3) return 0.0;
  const Vec3 pole = cross(line_of_sight(c.ra[0], c.dec[0]), line_of_sight(c.ra[n - 1], c.dec[n - 1]));
  const double len = norm(pole);
  if (len < 1e-15) return 0.0;  // outer directions (anti)parallel: no great circle to measure against
  const Vec3 nu = {pole[0] / len, pole[1] / len, pole[2] / len};
  double sum = 0.0;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double ca = std::cos(c.ra[k]), sa = std::sin(c.ra[k]);
    const double cd = std::cos(c.dec[k]), sd = std::sin(c.dec[k]);
    const double d = dot(nu, line_of_sight(c.ra[k], c.dec[k]));
    const double d_ra = -nu[0] * cd * sa + nu[1] * cd * ca;
    const double d_dec = -nu[0] * sd * ca - nu[1] * sd * sa + nu[2] * cd;
    double caa = sigma0 * sigma0, cad = 0.0, cdd = sigma0 * sigma0;
    if (c.covariances[k]) {
      caa = (*c.covariances[k])[0];
      cad = (*c.covariances[k])[1];
      cdd = (*c.covariances[k])[2];
    }
    const double var = d_ra * d_ra * caa + 2.0 * d_ra * d_dec * cad + d_dec * d_dec * cdd;
    if (var > 0.0) sum += d * d / var;  // a NaN variance fails the test and adds nothing
  }
  return std::sqrt(sum / static_cast<double>(n - 2));
}

namespace {

double arc_span(std::span<const double> t) {
  double lo = kInf, hi = -kInf;
  for (double x : t) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  return hi - lo;
}

// Newton on x = (r2, v2, rho1, rho2, rho3): the object seen at t_i sat at its
// two-body position of t_i - rho_i/c, on the line of sight from O_i. Only an
// iteration stopped by the tolerance test gives the corrected state; a
// singular step, a failed propagation or the iteration limit leave the Gauss
// state, since the iterate they leave behind solves nothing.
CartesianCoordinates light_time_correction(const GaussSolution& solution, const Triplet& tr,
                                           const IodColumnsView& c, const GaussConfig& config) {
  const CartesianCoordinates& s = solution.state;
  if (config.max_iterations == 0) return s;
  const double t1 = c.t[tr[0]], t2 = c.t[tr[1]], t3 = c.t[tr[2]];
  const Vec3& o1 = c.observer_positions[tr[0]];
  const Vec3& o2 = c.observer_positions[tr[1]];
  const Vec3& o3 = c.observer_positions[tr[2]];
  const std::array<Vec3, 3> los = {line_of_sight(c.ra[tr[0]], c.dec[tr[0]]), line_of_sight(c.ra[tr[1]], c.dec[tr[1]]),
                                   line_of_sight(c.ra[tr[2]], c.dec[tr[2]])};
  const Vec3 r2 = position(s);
  quennic::Vector<9> x = {s.x, s.y, s.z, s.vx, s.vy, s.vz, range_at(s, t1, o1, kSunMu, norm(minus(r2, o1))),
                          norm(minus(r2, o2)), range_at(s, t3, o3, kSunMu, norm(minus(r2, o3)))};

  constexpr double kInvC = 1.0 / kLightAuPerDay;
  for (std::uint32_t j = 0; j < config.max_iterations; ++j) {
    SeedJet d1((t1 - x[6] * kInvC) - (t2 - x[7] * kInvC));
    SeedJet d3((t3 - x[8] * kInvC) - (t2 - x[7] * kInvC));
    d1.c[1 + 6] = -kInvC;
    d1.c[1 + 7] = kInvC;
    d3.c[1 + 8] = -kInvC;
    d3.c[1 + 7] = kInvC;
    SeedJetState state;
    state.t = trelline::Epoch::from_mjd_tdb(s.t.mjd_tdb());
    state.origin = config.origin;
    state.frame = trelline::Frame::ICRF;
    SeedJet* comps[6] = {&state.x, &state.y, &state.z, &state.vx, &state.vy, &state.vz};
    for (int k = 0; k < 6; ++k) *comps[k] = SeedJet::variable(x[k], k);
    const auto s1 = two_body_jet_propagation(state, d1);
    const auto s3 = two_body_jet_propagation(state, d3);
    // The propagation is a function of x alone: retrying with x unchanged
    // would fail the same way.
    if (!s1.ok() || !s3.ok()) return s;

    const std::array<const SeedJet*, 3> p1 = {&s1->x, &s1->y, &s1->z};
    const std::array<const SeedJet*, 3> p3 = {&s3->x, &s3->y, &s3->z};
    quennic::Vector<9> f{};
    quennic::Matrix<9> jac{};
    for (int i = 0; i < 3; ++i) {
      f[i] = value(*p1[i]) - o1[i] - x[6] * los[0][i];
      f[3 + i] = x[i] - o2[i] - x[7] * los[1][i];
      f[6 + i] = value(*p3[i]) - o3[i] - x[8] * los[2][i];
      for (int k = 0; k < 9; ++k) {
        jac[i][k] = p1[i]->c[1 + k];
        jac[6 + i][k] = p3[i]->c[1 + k];
      }
      jac[i][6] -= los[0][i];
      jac[3 + i][i] = 1.0;
      jac[3 + i][7] = -los[1][i];
      jac[6 + i][8] -= los[2][i];
    }
    double f2 = 0.0;
    for (double v : f) f2 += v * v;
    if (config.tolerance > std::sqrt(f2)) {
      CartesianCoordinates emitted = s;
      emitted.origin = config.origin;
      emitted.frame = trelline::Frame::ICRF;
      emitted.x = x[0], emitted.y = x[1], emitted.z = x[2];
      emitted.vx = x[3], emitted.vy = x[4], emitted.vz = x[5];
      // NOTE: (r2, v2) solve f2 = r2 - O2 - rho2 L2, so they are the object
      // when the light seen at t2 left it, at t2 - rho2/c. Labelled t2 as they
      // stand they would be off by v2 rho2/c (tens of thousands of km for a
      // near-Earth object at 0.3 au): move them on by rho2/c to t2 itself.
      emitted.t = trelline::Epoch::from_mjd_tdb(t2 - x[7] * kInvC);
      const auto at_t2 = trelline::propagate_two_body(emitted, x[7] * kInvC, kSunMu);
      if (!at_t2.ok()) return s;
      CartesianCoordinates out = *at_t2;
      out.t = s.t;
      return out;
    }
    const auto step = quennic::solve_9x9(jac, f);
    if (!step) return s;
    for (int k = 0; k < 9; ++k) x[k] -= (*step)[k];
    for (int k = 6; k < 9; ++k) x[k] = std::max(x[k], 1e-6);
  }
  return s;
}

// The sum over the columns of the squared angular residuals (rad^2) of a
// heliocentric state moved on its two-body orbit to each epoch, without
// light time, as Herget measures its fits; +inf when a propagation fails.
double arc_cost(const IodColumnsView& c, const CartesianCoordinates& s) {
  double sum = 0.0;
  for (std::size_t k = 0; k < c.t.size(); ++k) {
    const auto moved = trelline::propagate_two_body(s, c.t[k] - s.t.mjd_tdb(), kSunMu);
    if (!moved.ok()) return kInf;
    const Vec3 d = minus(position(*moved), c.observer_positions[k]);
    double d_ra = c.ra[k] - std::atan2(d[1], d[0]);
    if (d_ra > kPi) d_ra -= 2.0 * kPi;
    if (d_ra < -kPi) d_ra += 2.0 * kPi;
    const double d_dec = c.dec[k] - std::atan2(d[2], std::hypot(d[0], d[1]));
    const double x = std::cos(c.dec[k]) * d_ra;
    sum += x * x + d_dec * d_dec;
  }
  return std::isnan(sum) ? kInf : sum;
}

// The most observations the ranging behind an unbound Gauss state sees. Each
// of its ~2500 nodes refines against every observation, so a dense window of
// hundreds costs seconds; eight spread over the arc rank the nodes as well, and
// Herget and the cost comparison still use them all.
constexpr std::size_t kCheckRangingMaxObs = 8;

// Indices of at most `max_count` observations spread evenly in time over the
// columns: the first and the last always, and for each interior target time
// the first observation at or after it, each taken once.
std::vector<std::size_t> spread_in_time(std::span<const double> t, std::size_t max_count) {
  const std::size_t n = t.size();
  std::vector<std::size_t> out;
  if (n <= max_count || max_count < 2) {
    out.resize(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = k;
    return out;
  }
  out.push_back(0);
  const double t0 = t.front(), span = t.back() - t.front();
  for (std::size_t j = 1; j + 1 < max_count; ++j) {
    const double target = t0 + span * static_cast<double>(j) / static_cast<double>(max_count - 1);
    std::size_t k = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), target) - t.begin());
    k = std::max(k, out.back() + 1);
    if (k + 1 >= n) break;
    out.push_back(k);
  }
  out.push_back(n - 1);
  return out;
}

template <typename T>
std::vector<T> pick(std::span<const T> column, const std::vector<std::size_t>& indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (const std::size_t k : indices) out.push_back(column[k]);
  return out;
}

}  // namespace

bool heliocentric_candidate_suspicious(const CartesianCoordinates& s, double chi2, std::size_t n, double span,
                                       double max_arc_days) {
  const double dof = n >= 3 ? 2.0 * static_cast<double>(n) - 4.0 : 2.0;
  const double chi2_red = chi2 / dof;
  const Vec3 r = position(s);
  const Vec3 v = {s.vx, s.vy, s.vz};
  const double rn = norm(r);
  const double v2 = dot(v, v);
  const double energy = v2 / 2.0 - kSunMu / rn;
  const double a = std::abs(energy) > 1e-30 ? -kSunMu / (2.0 * energy) : kInf;
  const double rv = dot(r, v);
  const double k1 = v2 / kSunMu - 1.0 / rn;
  const double e = norm({k1 * r[0] - rv / kSunMu * v[0], k1 * r[1] - rv / kSunMu * v[1],
                         k1 * r[2] - rv / kSunMu * v[2]});
  const bool unbound_and_short = (a < 0.0 || e >= 1.0) && span <= max_arc_days;
  if (std::isfinite(chi2_red) && rn < 1.1) return chi2_red > 10.0 || unbound_and_short;
  return unbound_and_short;
}

namespace {

IodCandidate candidate(std::optional<Triplet> triplet, IodMethod method, const CartesianCoordinates& state) {
  return IodCandidate{.triplet = triplet, .method = method, .state = state};
}

// Herget about the origin of a centred Gauss solution, seeded by it.
trelline::Result<std::vector<HergetSolution>, IodError> herget_from_centred_gauss(const OriginGaussSolution& g,
                                                                                 const IodColumnsView& c,
                                                                                 const HergetConfig& base,
                                                                                 const Origin& origin) {
  const auto ranges = seed_ranges(g.state, g.observer_positions[g.triplet[0]], c.t, g.observer_positions, g.mu);
  HergetConfig config = base;
  config.origin = origin;
  return herget_iod(c.ra, c.dec, c.t, g.observer_positions, g.mu, config, ranges);
}

bool away_from_centre(const CartesianCoordinates& s) { return norm(position(s)) > kEarthClearanceAu; }

trelline::Result<IodCandidate, IodError> centred_road(const IodColumnsView& c, const ODConfig& config,
                                                      const trelline::EphemerisData& eph, const Origin& o) {
  const IodSettings& iod = config.iod;
  const std::string name = o.diagnostic_name();
  const std::optional<double> mu = eph.gm ? trelline::gm_for_origin(*eph.gm, o) : std::nullopt;
  if (!mu) return trelline::err(IodError::all_methods_failed(name + " GM not available"));
  if (!eph.spk) throw trelline::FatalError("try_origin: the ephemeris store holds no SPK set");

  const std::size_t n = c.ra.size();
  std::vector<std::array<double, 3>> rel_pos(n), rel_vel(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto centre = trelline::relative_origin_state(*eph.spk, o, Origin::sun(),
                                                        trelline::Epoch::from_mjd_tdb(c.t[k]), trelline::Frame::ICRF);
    if (!centre.ok()) {
      return trelline::err(IodError::all_methods_failed(name + " state lookup: " + centre.error().to_string()));
    }
    const Vec3& p = c.observer_positions[k];
    const Vec3& v = c.observer_velocities[k];
    rel_pos[k] = {p[0] - centre->x, p[1] - centre->y, p[2] - centre->z};
    rel_vel[k] = {v[0] - centre->vx, v[1] - centre->vy, v[2] - centre->vz};
  }

  if (n >= 3) {
    SystematicRangingConfig sr = iod.systematic_ranging_config;
    sr.a_max = kInf;
    sr.rho_min = std::max(sr.rho_min, 1e-5);
    sr.rho_max = centred_range_max(o);
    sr.origin = o;
    sr.max_arc_days = std::max(sr.max_arc_days, 120.0);
    const auto ranged = systematic_ranging(c.ra, c.dec, c.t, *mu, rel_pos, rel_vel, sr);
    if (ranged.ok() && !ranged->candidates.empty()) {
      return candidate(std::nullopt, IodMethod::SystematicRanging, ranged->candidates.front().state);
    }
  }

  const auto g = try_origin_gauss(o, c.ra, c.dec, c.t, c.observer_positions, iod, eph, *eph.gm);
  if (!g.ok()) {
    return trelline::err(IodError::all_methods_failed(name + "-centric IOD failed: SR, Gauss, and Herget all unsuccessful"));
  }
  const auto h = herget_from_centred_gauss(*g, c, iod.herget_config, o);
  if (h.ok() && !h->empty() && h->front().converged) {
    const HergetSolution& best = h->front();
    const double threshold = iod.systematic_ranging_config.max_cost_per_dof;
    if (best.reduced_cost <= threshold) return candidate(g->triplet, IodMethod::OriginCentred, best.state);
    return trelline::err(IodError::all_methods_failed(
        format("{}-centric IOD: SR yielded no acceptable sample, and Gauss + Herget converged to reduced χ² = "
               "{:.3} > acceptability threshold {:.3} (likely Gauss bad-root). Refusing to hand a poisoned seed to DC.",
               name, best.reduced_cost, threshold)));
  }
  return trelline::err(IodError::all_methods_failed(
      name + "-centric IOD: SR yielded no acceptable sample, Gauss converged but Herget refinement failed; no "
             "reduced-χ² gate available."));
}

// A candidate with its cost over the whole arc (rad^2, Herget's measure) and
// whether it stands: a candidate that does not stand is kept while the
// other triplets, and then the ranging, look for a better one.
struct Weighed {
  IodCandidate candidate;
  double cost = kInf;
  bool stands = true;
};

// The heliocentric candidate of a Gauss state S from triplet T, and the
// Earth-centred alternative when it looks suspicious.
//
// NOTE: two outcomes do not stand. A Gauss state that Herget could not fit
// to the arc and that is unbound over a short arc rests on three
// observations alone: on a close approach it can be a spurious root (a
// near-Earth object at 0.1 au has come out 2 au away with e = 40, an object
// at 1.8 au 6 au away). And an Earth-centred orbit that replaced such a
// state only because the failed fit's cost is infinite, while its own
// residuals are many times the noise (39" rms on 0.3" astrometry): any finite
// cost beats an infinite one, so that comparison says nothing. Its reduced
// cost is judged in units of the reference noise sigma0 (the curvature
// gate's) against the acceptability threshold, as the centred road judges
// its Herget solutions; Herget's costs are in rad^2, where the threshold
// alone would pass everything.
Weighed heliocentric_candidate(const CartesianCoordinates& s, const Triplet& tr, const IodColumnsView& c,
                               const ODConfig& config, const trelline::EphemerisData& eph, double sigma0) {
  const IodSettings& iod = config.iod;
  const std::size_t n = c.ra.size();
  const double span = arc_span(c.t);
  const auto ranges = seed_ranges(s, c.observer_positions[0], c.t, c.observer_positions, kSunMu);
  const auto h = herget_iod(c.ra, c.dec, c.t, c.observer_positions, kSunMu, iod.herget_config, ranges);
  Weighed helio{candidate(tr, IodMethod::HeliocentricGauss, s), kInf, true};
  double chi2 = kInf;
  if (h.ok() && !h->empty() && h->front().converged) {
    helio.candidate = candidate(tr, IodMethod::HeliocentricHerget, h->front().state);
    chi2 = helio.cost = h->front().cost;
  }
  if (!heliocentric_candidate_suspicious(helio.candidate.state, chi2, n, span, iod.max_iod_arc_days)) return helio;
  if (helio.candidate.method == IodMethod::HeliocentricGauss &&
      heliocentric_candidate_suspicious(helio.candidate.state, kInf, n, span, iod.max_iod_arc_days)) {
    helio.stands = false;
    helio.cost = arc_cost(c, helio.candidate.state);
  }

  if (!eph.spk || !eph.gm) return helio;  // no store to look the Earth up in
  const auto g = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer_positions, iod, eph, *eph.gm);
  if (!g.ok()) return helio;
  const auto eh = herget_from_centred_gauss(*g, c, iod.herget_config, Origin::earth());
  if (eh.ok() && !eh->empty() && eh->front().converged && chi2 > eh->front().cost &&
      away_from_centre(eh->front().state)) {
    const HergetSolution& best = eh->front();
    const bool acceptable =
        best.reduced_cost / (sigma0 * sigma0) <= iod.systematic_ranging_config.max_cost_per_dof;
    return Weighed{candidate(g->triplet, IodMethod::OriginCentred, best.state), best.cost,
                   std::isfinite(chi2) || acceptable};
  }
  return helio;
}

// Systematic ranging about the Earth: observers moved to the geocentre, range
// grid out to 0.01 au (inside the Earth's Hill sphere).
std::optional<IodCandidate> earth_ranging(const IodColumnsView& c, const trelline::EphemerisData& eph) {
  if (!eph.spk || !eph.gm) return std::nullopt;
  const std::optional<double> mu = trelline::gm_for_origin(*eph.gm, Origin::earth());
  if (!mu) return std::nullopt;
  const std::size_t n = c.ra.size();
  std::vector<std::array<double, 3>> rel_pos(n), rel_vel(n);
  constexpr double kKmPerSecToAuPerDay = kSecondsPerDay / kAuKm;
  for (std::size_t k = 0; k < n; ++k) {
    const auto e = eph.spk->relative_state(399, 10, c.t[k]);
    if (!e.ok()) return std::nullopt;
    const Vec3& p = c.observer_positions[k];
    const Vec3& v = c.observer_velocities[k];
    rel_pos[k] = {p[0] - e->x / kAuKm, p[1] - e->y / kAuKm, p[2] - e->z / kAuKm};
    rel_vel[k] = {v[0] - e->vx * kKmPerSecToAuPerDay, v[1] - e->vy * kKmPerSecToAuPerDay,
                  v[2] - e->vz * kKmPerSecToAuPerDay};
  }
  SystematicRangingConfig sr;
  sr.a_min = std::nullopt;
  sr.a_max = kInf;
  sr.rho_min = 1e-6;
  sr.rho_max = 0.01;
  sr.n_rho = 200;
  sr.log_rho = true;
  sr.origin = Origin::earth();
  sr.n_rho_fine = 50;
  sr.n_rho_dot = 50;
  sr.max_cost_per_dof = 25.0;
  sr.max_arc_days = 30.0;
  sr.log_rho_fine = true;
  const auto ranged = systematic_ranging(c.ra, c.dec, c.t, *mu, rel_pos, rel_vel, sr);
  if (!ranged.ok() || ranged->candidates.empty() || !away_from_centre(ranged->candidates.front().state)) {
    return std::nullopt;
  }
  return candidate(std::nullopt, IodMethod::SystematicRanging, ranged->candidates.front().state);
}

}  // namespace

trelline::Result<RangingSeed, IodError> try_systematic_ranging(const IodColumnsView& c,
                                                               const SystematicRangingConfig& settings) {
  const std::size_t n = c.ra.size();
  if (c.dec.size() != n || c.t.size() != n || c.observer_positions.size() != n ||
      c.observer_velocities.size() != n) {
    throw trelline::FatalError("try_systematic_ranging: the attempt's columns differ in length");
  }
  const auto ranged = systematic_ranging(c.ra, c.dec, c.t, kSunMu, c.observer_positions, c.observer_velocities,
                                         settings);
  if (!ranged.ok()) return trelline::err(IodError::all_methods_failed("systematic ranging: " + ranged.error().to_string()));
  if (ranged->candidates.empty()) return trelline::err(IodError::no_positive_root());
  RangingSeed seed;
  seed.state = ranged->candidates.front().state;
  const auto ranges = seed_ranges(seed.state, c.observer_positions[0], c.t, c.observer_positions, kSunMu);
  seed.rho_first = ranges.first;
  seed.rho_last = ranges.second;
  return seed;
}

trelline::Result<IodCandidate, IodError> try_origin(const IodColumnsView& c, const ODConfig& config,
                                                   const trelline::EphemerisData& eph) {
  check_columns(c);
  const IodSettings& iod = config.iod;
  if (!iod.heliocentric()) return centred_road(c, config, eph, *iod.origin);

  if (iod.gauss_config.origin != Origin::sun() || iod.herget_config.origin != Origin::sun()) {
    return trelline::err(
        IodError::origin_config_mismatch(Origin::sun(), iod.gauss_config.origin, iod.herget_config.origin));
  }
  const std::size_t n = c.ra.size();
  const double sigma0 = kArcsecRad * (config.weighting ? config.weighting->default_sigma_arcsec : 1.0);
  const double snr = curvature_snr(c, sigma0);
  const double span = arc_span(c.t);
  const bool low_curvature = snr < iod.curvature_snr_threshold;  // NaN compares false: counts as sufficient

  // Heliocentric ranging with the configured settings; run at most once, as
  // its inputs never change within the attempt.
  std::optional<trelline::Result<RangingSeed, IodError>> ranging;
  const auto ranged = [&]() -> const trelline::Result<RangingSeed, IodError>& {
    if (!ranging) ranging.emplace(try_systematic_ranging(c, iod.systematic_ranging_config));
    return *ranging;
  };
  if (n >= 3 && low_curvature && ranged().ok()) {
    return candidate(std::nullopt, IodMethod::SystematicRanging, ranged()->state);
  }

  // A candidate that does not stand (see heliocentric_candidate) against the
  // ranging's orbit, refined by Herget when Herget converges on it: the one
  // that fits the whole arc better is kept, so a real hyperbola, which its
  // own Gauss state fits best, and an Earth-centred orbit that no
  // heliocentric one approaches keep their result. The ranging sees a
  // handful of the observations, Herget and the comparison all of them.
  const auto against_ranging = [&](const Weighed& kept) -> IodCandidate {
    if (kept.stands || n < 3) return kept.candidate;
    const std::vector<std::size_t> picked = spread_in_time(c.t, kCheckRangingMaxObs);
    std::optional<trelline::Result<RangingSeed, IodError>> thinned;
    if (picked.size() < n) {
      const std::vector<double> ra = pick<double>(c.ra, picked), dec = pick<double>(c.dec, picked),
                                t = pick<double>(c.t, picked);
      const std::vector<Vec3> p = pick<Vec3>(c.observer_positions, picked),
                              v = pick<Vec3>(c.observer_velocities, picked);
      const std::vector<std::optional<std::array<double, 3>>> cov = pick<std::optional<std::array<double, 3>>>(
          c.covariances, picked);
      thinned.emplace(try_systematic_ranging(IodColumnsView{ra, dec, t, p, v, cov}, iod.systematic_ranging_config));
    }
    const trelline::Result<RangingSeed, IodError>& seed = thinned ? *thinned : ranged();
    if (!seed.ok()) return kept.candidate;
    const auto h = herget_iod(c.ra, c.dec, c.t, c.observer_positions, kSunMu, iod.herget_config,
                              std::pair{seed->rho_first, seed->rho_last});
    IodCandidate fitted = candidate(std::nullopt, IodMethod::SystematicRanging, seed->state);
    if (h.ok() && !h->empty() && h->front().converged) {
      fitted = candidate(std::nullopt, IodMethod::HeliocentricHerget, h->front().state);
    }
    return arc_cost(c, fitted.state) < kept.cost ? fitted : kept.candidate;
  };

  // Gauss on triplets: the first converged solution whose candidate stands
  // wins; a converged one that does not stand is kept (the lowest cost of
  // them) while the next triplets run, since another triplet's root can be
  // the object's; failing all that, the first unconverged one. The last
  // error is kept for the final message.
  std::optional<IodError> gauss_error;
  std::optional<std::pair<GaussSolution, Triplet>> unconverged;
  std::optional<Weighed> kept;
  for (const Triplet& tr : gauss_triplet_setup(c.ra, c.dec, c.t, iod.max_triplet_span_days, iod.max_triplet_attempts)) {
    const std::array<Vec3, 3> los = {line_of_sight(c.ra[tr[0]], c.dec[tr[0]]), line_of_sight(c.ra[tr[1]], c.dec[tr[1]]),
                                     line_of_sight(c.ra[tr[2]], c.dec[tr[2]])};
    if (std::abs(dot(los[0], cross(los[1], los[2]))) < 1e-12) continue;  // coplanar: Gauss has no solution to give
    const auto solved =
        gauss_iod({c.ra[tr[0]], c.ra[tr[1]], c.ra[tr[2]]}, {c.dec[tr[0]], c.dec[tr[1]], c.dec[tr[2]]},
                  {c.t[tr[0]], c.t[tr[1]], c.t[tr[2]]},
                  {c.observer_positions[tr[0]], c.observer_positions[tr[1]], c.observer_positions[tr[2]]},
                  iod.gauss_config, kSunMu);
    if (!solved.ok()) {
      gauss_error = solved.error();
      continue;
    }
    if (solved->converged) {
      Weighed got =
          heliocentric_candidate(light_time_correction(*solved, tr, c, iod.gauss_config), tr, c, config, eph, sigma0);
      if (got.stands) return got.candidate;
      if (!kept || got.cost < kept->cost) kept.emplace(std::move(got));
      continue;
    }
    if (!unconverged) unconverged.emplace(*solved, tr);
  }
  if (kept) return against_ranging(*kept);
  if (unconverged) {
    return against_ranging(
        heliocentric_candidate(unconverged->first.state, unconverged->second, c, config, eph, sigma0));
  }

  // Gauss failed everywhere: Herget (seeded by ranging when it succeeds),
  // ranging itself, then the Earth-centred methods.
  std::optional<std::pair<double, double>> ranges;
  if (n >= 3 && ranged().ok()) ranges.emplace(ranged()->rho_first, ranged()->rho_last);
  const auto h = herget_iod(c.ra, c.dec, c.t, c.observer_positions, kSunMu, iod.herget_config, ranges);
  if (h.ok() && !h->empty()) return candidate(std::nullopt, IodMethod::HeliocentricHerget, h->front().state);
  if (n >= 3 && ranged().ok()) return candidate(std::nullopt, IodMethod::SystematicRanging, ranged()->state);
  if (n >= 3) {
    if (auto e = earth_ranging(c, eph)) return *e;
  }
  if (eph.spk && eph.gm) {
    const auto g = try_origin_gauss(Origin::earth(), c.ra, c.dec, c.t, c.observer_positions, iod, eph, *eph.gm);
    if (g.ok()) {
      const auto eh = herget_from_centred_gauss(*g, c, iod.herget_config, Origin::earth());
      if (eh.ok() && !eh->empty() && away_from_centre(eh->front().state)) {
        return candidate(g->triplet, IodMethod::OriginCentred, eh->front().state);
      }
      if (away_from_centre(g->state)) return candidate(g->triplet, IodMethod::OriginCentred, g->state);
    }
  }

  if (low_curvature) return trelline::err(IodError::insufficient_curvature(snr, iod.curvature_snr_threshold, span, n));
  return trelline::err(IodError::all_methods_failed(gauss_error ? gauss_error->to_string()
                                                                 : IodError::no_positive_root().to_string()));
}

}  // namespace morvek
