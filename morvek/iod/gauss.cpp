/*
 * Computes a two-body state at the middle of three epochs from three sky directions and the
 * observers' positions. A triplet's cross and dot products are formed once and feed both the first
 * range estimate and each refinement pass, which differ only in the coefficients c1 and c3 they
 * put in. Refinement alternates between positions and coefficients, and a three-position velocity
 * formula steps in when it has left no velocity. For a centre other than the Sun, the observers
 * are first moved to that centre, then candidate triplets are ranked and solved in turn until one
 * succeeds. Unusable data comes back as an error value, while columns of unequal length throw.
 */
#include "morvek/iod/gauss.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "trelline/coordinates/kepler.hpp"
#include "trelline/fatal.hpp"

namespace morvek {

using trelline::Result;

namespace {

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

Vec3 along(const Vec3& base, double rho, const Vec3& dir) {
  return {base[0] + rho * dir[0], base[1] + rho * dir[1], base[2] + rho * dir[2]};
}

double distance(const Vec3& a, const Vec3& b) {
  const Vec3 d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return norm(d);
}

// NOTE: the range tests are written "not > 0" so that a range that is not a
// number (from non-finite data) fails them instead of slipping through.
bool ranges_positive(const std::array<double, 3>& rho) { return rho[0] > 0.0 && rho[1] > 0.0 && rho[2] > 0.0; }

// The origin is only a label here: r and v must already be relative to it, since nothing is
// shifted or rotated.
trelline::CartesianCoordinates make_state(double mjd_tdb, const Vec3& r, const Vec3& v,
                                          const trelline::Origin& origin) {
  trelline::CartesianCoordinates s;
  s.t = trelline::Epoch::from_mjd_tdb(mjd_tdb);
  s.x = r[0];
  s.y = r[1];
  s.z = r[2];
  s.vx = v[0];
  s.vy = v[1];
  s.vz = v[2];
  s.frame = trelline::Frame::ICRF;
  s.origin = origin;
  return s;
}

Vec3 position_of(const trelline::CartesianCoordinates& s) { return {s.x, s.y, s.z}; }
Vec3 velocity_of(const trelline::CartesianCoordinates& s) { return {s.vx, s.vy, s.vz}; }

// The dot products of the cross products of the lines of sight with the
// observer positions, shared by the first estimate and every refinement pass.
struct TripletGeometry {
  // The middle product is L1 x L3, so its dot product with L2 is -d0, while p1 . L1 and p3 . L3
  // are +d0. The range formulas rely on these signs, so the order of the factors must not change.
  std::array<Vec3, 3> p;       // L2 x L3, L1 x L3, L1 x L2
  double d0 = 0.0;             // L1 . (L2 x L3)
  std::array<double, 3> d1{};  // p1 . R1, p1 . R2, p1 . R3
  std::array<double, 3> d2{};  // p2 . R1, p2 . R2, p2 . R3
  std::array<double, 3> d3{};  // p3 . R1, p3 . R2, p3 . R3
};

TripletGeometry triplet_geometry(const std::array<Vec3, 3>& los, const std::array<Vec3, 3>& observer) {
  TripletGeometry g;
  g.p = {cross(los[1], los[2]), cross(los[0], los[2]), cross(los[0], los[1])};
  g.d0 = dot(los[0], g.p[0]);
  for (int i = 0; i < 3; ++i) {
    g.d1[i] = dot(g.p[0], observer[i]);
    g.d2[i] = dot(g.p[1], observer[i]);
    g.d3[i] = dot(g.p[2], observer[i]);
  }
  return g;
}

// The three slant ranges from r2 = c1 r1 + c3 r3.
std::array<double, 3> slant_ranges(const TripletGeometry& g, double c1, double c3) {
  // Dotting r2 = c1 r1 + c3 r3 with p1 removes L2 and L3 and leaves c1 rho1 d0, hence the division
  // by c1; p3 does the same for rho3 and c3. With p2 only rho2 remains, and the minus sign of L2 .
  // p2 is absorbed by the order of the terms. The caller must supply nonzero c1, c3 and d0.
  return {(g.d1[1] - c1 * g.d1[0] - c3 * g.d1[2]) / (c1 * g.d0), (g.d2[1] - c1 * g.d2[0] - c3 * g.d2[2]) / g.d0,
          (g.d3[1] - c1 * g.d3[0] - c3 * g.d3[2]) / (c3 * g.d0)};
}

// rho2 = A + B/r^3, except that a correction larger than a positive A is
// dropped: it would more than double the range, which a short arc cannot do.
double corrected_range(double a, double b, double r) {
  // With a = 0.8268, b = -0.8196 and r = 1.5625, u is about -0.2149 and the range becomes 0.6120.
  const double u = b / (r * r * r);
  // For a zero or negative a the correction is kept whatever its size, since a large positive u
  // may still bring the range above zero. A NaN u fails this comparison and is passed on to the
  // range test.
  if (a > 0.0 && std::fabs(u) > a) return a;
  return a + u;
}

Result<GaussFirstEstimate, IodError> first_estimate(const TripletGeometry& g, const std::array<double, 3>& t,
                                                    const std::array<Vec3, 3>& los,
                                                    const std::array<Vec3, 3>& observer, double mu) {
  // A NaN d0 is not caught by this comparison; it spreads into the ranges and is rejected by
  // ranges_positive in gauss_iod.
  if (std::fabs(g.d0) < 1e-15) return trelline::err(IodError::degenerate_geometry());
  // Two equal epochs make c1 or c3 zero or infinite and every range
  // meaningless: no two-body arc passes through three directions at two
  // instants.
  if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return trelline::err(IodError::degenerate_geometry());

  // For epochs in time order tau1 is negative and tau3 positive. Epochs 0, 10 and 30 give tau1 =
  // -10, tau3 = 20, tau = 30, so c1 = 2/3 and c3 = 1/3; these zeroth-order coefficients sum to 1.
  const double tau1 = t[0] - t[1];
  const double tau3 = t[2] - t[1];
  const double tau = tau3 - tau1;
  const double c1 = tau3 / tau;
  const double c3 = -tau1 / tau;

  GaussFirstEstimate e;
  e.a = (g.d2[1] - c1 * g.d2[0] - c3 * g.d2[2]) / g.d0;
  // This is the mu/(6 r^3) part of c1 and c3 carried through the rho2 formula: c1 gains the factor
  // tau^2 - tau3^2 and c3 the factor tau^2 - tau1^2. The division by r^3 is left to
  // corrected_range, because r is still unknown.
  e.b = mu * (tau1 * (tau * tau - tau1 * tau1) * g.d2[2] - tau3 * (tau * tau - tau3 * tau3) * g.d2[0]) /
        (6.0 * tau * g.d0);

  // The eighth-degree equation in r as a fixed point from max(|R2|, 1 au);
  // the root reached from there is the one used.
  const Vec3& r2_obs = observer[1];
  const double l2_dot_r2 = dot(los[1], r2_obs);
  const double r2_obs_sq = dot(r2_obs, r2_obs);
  // The floor of 1 matters for an observer close to the centre, such as a ground station about the
  // Earth: starting from its tiny distance would make b/r^3 enormous, and a zero distance would
  // divide by zero.
  double r = std::max(std::sqrt(r2_obs_sq), 1.0);
  for (int it = 0; it < 100; ++it) {
    const double rho = corrected_range(e.a, e.b, r);
    // This is |R2 + rho L2|^2 expanded, which holds because L2 has unit length. If rounding makes
    // it zero or negative, the loop stops and keeps the last usable r.
    const double s = rho * rho + 2.0 * rho * l2_dot_r2 + r2_obs_sq;
    if (s <= 0.0) break;
    const double r_new = std::sqrt(s);
    if (std::fabs(r_new - r) < 1e-14) break;
    r = r_new;
  }
  // Running out of iterations is not an error; the latest r is used as it stands.
  e.r = r;

  // Only the middle range receives the mu correction. The outer two keep the zeroth-order
  // coefficients, and the middle entry of this array, which equals e.a, is replaced.
  const std::array<double, 3> zeroth = slant_ranges(g, c1, c3);
  e.rho = {zeroth[0], corrected_range(e.a, e.b, r), zeroth[2]};
  return e;
}

}  // namespace

Vec3 line_of_sight(double ra, double dec) {
  const double cd = std::cos(dec);
  return {cd * std::cos(ra), cd * std::sin(ra), std::sin(dec)};
}

std::vector<Triplet> gauss_triplet_setup(std::span<const double> ra, std::span<const double> dec,
                                         std::span<const double> t_mjd_tdb, double span_limit_days,
                                         std::uint32_t max_triplets) {
  const std::size_t n = ra.size();
  if (dec.size() != n || t_mjd_tdb.size() != n) {
    throw trelline::FatalError("gauss_triplet_setup: the right-ascension, declination and epoch columns differ in length");
  }
  std::vector<Triplet> triplets;
  if (n <= 2) return triplets;

  std::vector<Vec3> los(n);
  for (std::size_t k = 0; k < n; ++k) los[k] = line_of_sight(ra[k], dec[k]);

  triplets.reserve(4 * n);
  for (std::size_t j = 0; j + 2 < n; ++j) {
    // The scan begins at j + 2 because a triplet needs two later observations. It stops at the
    // first epoch beyond the limit, so it depends on the columns being in time order. If j + 2 is
    // already too far, h is j + 1 and the start is skipped.
    std::size_t g = j + 2;
    while (g < n && std::fabs(t_mjd_tdb[g] - t_mjd_tdb[j]) <= span_limit_days) ++g;
    const std::size_t h = g - 1;
    if (h < j + 2) continue;
    const std::size_t w = h - j + 1;
    triplets.push_back({j, j + w / 2, h});
    // Five is the smallest window whose quarter points are distinct and lie inside it. For j = 0
    // and w = 7 the triplets are (0,3,6), (0,1,6), (0,5,6) and (1,3,5); with w = 4 the
    // three-quarter point would coincide with h.
    if (w >= 5) {
      triplets.push_back({j, j + w / 4, h});
      triplets.push_back({j, j + 3 * w / 4, h});
      triplets.push_back({j + w / 4, j + w / 2, j + 3 * w / 4});
    }
  }
  // Different starts can give the same inner triplet: windows of 8 from index 0 and of 7 from
  // index 1 both give (2,4,6). Sorting brings such copies together for unique, and also fixes the
  // order that the stable sort below preserves between equal volumes.
  std::sort(triplets.begin(), triplets.end());
  triplets.erase(std::unique(triplets.begin(), triplets.end()), triplets.end());

  std::vector<std::pair<double, Triplet>> scored;
  scored.reserve(triplets.size());
  for (const Triplet& tr : triplets) {
    // A larger volume means directions farther from a common plane, hence a larger |d0| to divide
    // by in the range formulas.
    scored.emplace_back(std::fabs(dot(los[tr[0]], cross(los[tr[1]], los[tr[2]]))), tr);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });

  const std::size_t keep = std::min<std::size_t>(max_triplets, scored.size());
  triplets.clear();
  for (std::size_t i = 0; i < keep; ++i) triplets.push_back(scored[i].second);
  return triplets;
}

Result<GaussFirstEstimate, IodError> gauss_first_estimate(const std::array<Vec3, 3>& los,
                                                          const std::array<double, 3>& t_mjd_tdb,
                                                          const std::array<Vec3, 3>& observer, double mu) {
  return first_estimate(triplet_geometry(los, observer), t_mjd_tdb, los, observer, mu);
}

std::pair<double, double> gauss_pick_pivot(const Vec3& a, const Vec3& b, const Vec3& c) {
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(a[k]) || !std::isfinite(b[k]) || !std::isfinite(c[k])) {
      // NaN coefficients make the determinant, c1, c3 and the ranges in gauss_iod NaN, so the
      // triplet ends there with an error.
      return {std::nan(""), std::nan("")};
    }
  }
  const double aa = dot(a, a);
  const double bb = dot(b, b);
  const double h = aa * bb;
  const double p = dot(a, b);
  const double m = h - p * p;  // Gram determinant of a and b
  // The test is relative to |a|^2 |b|^2, so the very different sizes of a position and a velocity
  // do not matter. For a = (1,0,0), b = (0,0.5,0), c = (2,-1.5,0), m is 0.25 and the result is
  // (2,-3).
  if (std::fabs(h) * 1e-14 <= std::fabs(m)) {
    const double ac = dot(a, c);
    const double bc = dot(b, c);
    return {(bb * ac - p * bc) / m, (aa * bc - p * ac) / m};
  }
  // Nearly parallel: the two components where a and b are largest, earlier
  // components first on ties.
  std::array<double, 3> s{};
  for (int k = 0; k < 3; ++k) s[k] = std::fabs(a[k]) + std::fabs(b[k]);
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return s[x] > s[y]; });
  const int i = order[0];
  const int j = order[1];
  // With a = (1,0,0), b = (1,1e-8,1e-8) and c = (3,2e-8,5e-8), components x and y are chosen, det
  // is 1e-8 and the result is (1,2).
  const double det = a[i] * b[j] - a[j] * b[i];
  if (std::max(std::fabs(a[i] * b[j]), std::fabs(a[j] * b[i])) * 1e-14 > std::fabs(det)) return {1.0, 0.0};
  return {(c[i] * b[j] - b[i] * c[j]) / det, (a[i] * c[j] - a[j] * c[i]) / det};
}

Result<GaussSolution, IodError> gauss_iod(const std::array<double, 3>& ra, const std::array<double, 3>& dec,
                                          const std::array<double, 3>& t, const std::array<Vec3, 3>& observer,
                                          const GaussConfig& config, double mu) {
  const std::array<Vec3, 3> los{line_of_sight(ra[0], dec[0]), line_of_sight(ra[1], dec[1]),
                                line_of_sight(ra[2], dec[2])};
  const TripletGeometry geo = triplet_geometry(los, observer);
  const auto first = first_estimate(geo, t, los, observer, mu);
  if (!first.ok()) return trelline::err(first.error());
  // The first estimate leaves its ranges unchecked, so they are tested here before any position is
  // built from them.
  if (!ranges_positive(first->rho)) return trelline::err(IodError::negative_slant_range());

  std::array<Vec3, 3> r{along(observer[0], first->rho[0], los[0]), along(observer[1], first->rho[1], los[1]),
                        along(observer[2], first->rho[2], los[2])};
  const double tau1 = t[0] - t[1];
  const double tau3 = t[2] - t[1];

  // Refinement: exact two-body coefficients c1, c3 from the current
  // positions, then new ranges from them.
  Vec3 v2{0.0, 0.0, 0.0};
  // Counts passes started, so it is raised before anything in the pass can fail.
  std::uint32_t passes = 0;
  bool converged = false;
  for (std::uint32_t k = 0; k < config.max_iterations; ++k) {
    passes = k + 1;
    bool arc_ok = false;
    // The arc joins the two outer positions over the full time span. Only the velocity it has at
    // the middle epoch is taken; the middle position stays the one on the line of sight.
    const auto lambert = trelline::solve_lambert(r[0], r[2], 100, t[2] - t[0], mu, 1e-12);
    if (lambert.ok()) {
      const auto mid = trelline::propagate_two_body(
          make_state(t[0], r[0], lambert->departure_velocity, config.origin), t[1] - t[0], mu);
      if (mid.ok()) {
        v2 = velocity_of(*mid);
        arc_ok = true;
      }
    }
    // NOTE: a failed pass leaves everything as it was, so a retry meets the
    // same positions; the limits (passes 0-2 here, 0-4 below) only decide
    // how many passes a failure costs before the refinement ends, and those
    // passes are counted.
    if (!arc_ok) {
      if (k < 3) continue;
      break;
    }

    // The propagation starts from the line-of-sight position with the Lambert velocity, and
    // reaches the outer epochs through the signed intervals: backwards for tau1, forwards for
    // tau3.
    const trelline::CartesianCoordinates middle = make_state(t[1], r[1], v2, config.origin);
    const auto back = trelline::propagate_two_body(middle, tau1, mu);
    const auto ahead = trelline::propagate_two_body(middle, tau3, mu);
    if (!back.ok() || !ahead.ok()) {
      if (k < 5) continue;
      break;
    }

    const auto [f1, g1] = gauss_pick_pivot(r[1], v2, position_of(*back));
    const auto [f3, g3] = gauss_pick_pivot(r[1], v2, position_of(*ahead));
    // Writing r1 = f1 r2 + g1 v2 and r3 = f3 r2 + g3 v2 and eliminating v2 gives c1 and c3. For
    // unaccelerated motion with f = 1, g1 = -10 and g3 = 20, det is 30 and the coefficients are
    // 2/3 and 1/3, the same as the zeroth-order ones.
    const double det = f1 * g3 - f3 * g1;
    if (std::fabs(det) < 1e-30) return trelline::err(IodError::degenerate_geometry());
    const double c1 = g3 / det;
    const double c3 = -g1 / det;
    const std::array<double, 3> rho = slant_ranges(geo, c1, c3);
    // Unlike a failed arc or propagation, which keeps the earlier positions, a range that is not
    // positive rejects the whole triplet.
    if (!ranges_positive(rho)) return trelline::err(IodError::negative_slant_range());

    const Vec3 r2_old = r[1];
    // All three positions move together, while v2 still belongs to the arc through the previous
    // ones.
    for (int i = 0; i < 3; ++i) r[i] = along(observer[i], rho[i], los[i]);
    // The comparison is strict, so a tolerance of zero can never be met and the loop then runs to
    // another exit.
    if (distance(r[1], r2_old) < config.tolerance) {
      converged = true;
      break;
    }
  }

  // A zero v2 marks that no pass produced a velocity, as when max_iterations is 0 or every Lambert
  // arc failed. A velocity from an earlier pass is kept even if later passes fail.
  if (v2[0] == 0.0 && v2[1] == 0.0 && v2[2] == 0.0) {
    // Herrick-Gibbs from the three latest positions.
    const double n1 = norm(r[0]), n2 = norm(r[1]), n3 = norm(r[2]);
    if (n1 < 1e-30 || n2 < 1e-30 || n3 < 1e-30) return trelline::err(IodError::refinement_not_converged(passes));
    const double d21 = t[1] - t[0];
    const double d32 = t[2] - t[1];
    const double d31 = t[2] - t[0];
    // Without the mu terms and with equal spacing d, the weights are -1/(2d), 0 and 1/(2d), a
    // plain central difference. The mu terms allow for the central acceleration at each position.
    const double w1 = -d32 * (1.0 / (d21 * d31) + mu / (12.0 * n1 * n1 * n1));
    const double w2 = (d32 - d21) * (1.0 / (d21 * d32) + mu / (12.0 * n2 * n2 * n2));
    const double w3 = d21 * (1.0 / (d32 * d31) + mu / (12.0 * n3 * n3 * n3));
    for (int i = 0; i < 3; ++i) v2[i] = w1 * r[0][i] + w2 * r[1][i] + w3 * r[2][i];
  }

  GaussSolution out;
  out.state = make_state(t[1], r[1], v2, config.origin);
  out.iterations = passes;
  out.converged = converged;
  return out;
}

Result<OriginGaussSolution, IodError> try_origin_gauss(const trelline::Origin& origin, std::span<const double> ra,
                                                       std::span<const double> dec,
                                                       std::span<const double> t_mjd_tdb,
                                                       std::span<const Vec3> observer_heliocentric,
                                                       const IodSettings& settings,
                                                       const trelline::EphemerisData& store,
                                                       const trelline::GmTable& gm) {
  if (origin == trelline::Origin::sun()) {
    return trelline::err(IodError::all_methods_failed(
        "try_origin_gauss called with Origin::Sun \xE2\x80\x94 use the heliocentric path instead"));
  }
  const std::size_t n = ra.size();
  if (dec.size() != n || t_mjd_tdb.size() != n || observer_heliocentric.size() != n) {
    throw trelline::FatalError("try_origin_gauss: the arc's columns differ in length");
  }
  const std::string name = origin.diagnostic_name();
  const auto mu = trelline::gm_for_origin(gm, origin);
  if (!mu) return trelline::err(IodError::all_methods_failed(name + " GM not available"));
  if (!store.spk) throw trelline::FatalError("try_origin_gauss: the ephemeris store holds no SPK set");

  OriginGaussSolution out;
  out.observer_positions.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto centre = trelline::relative_origin_state(*store.spk, origin, trelline::Origin::sun(),
                                                        trelline::Epoch::from_mjd_tdb(t_mjd_tdb[k]),
                                                        trelline::Frame::ICRF);
    // One failed lookup ends the whole attempt, even if no candidate triplet would have used that
    // observation.
    if (!centre.ok()) {
      return trelline::err(IodError::all_methods_failed(name + " state lookup: " + centre.error().to_string()));
    }
    const Vec3& o = observer_heliocentric[k];
    out.observer_positions.push_back({o[0] - centre->x, o[1] - centre->y, o[2] - centre->z});
  }

  // The ranking depends on directions and epochs alone, not on the centre. An empty list passes
  // straight to the final error.
  const std::vector<Triplet> triplets =
      gauss_triplet_setup(ra, dec, t_mjd_tdb, settings.max_triplet_span_days, settings.max_triplet_attempts);
  GaussConfig config;
  // The origin comes from the argument, so the returned state is labelled with the same centre the
  // observers were moved to.
  config.origin = origin;
  config.max_iterations = settings.gauss_config.max_iterations;
  config.tolerance = settings.gauss_config.tolerance;

  for (const Triplet& tr : triplets) {
    const auto solved = gauss_iod({ra[tr[0]], ra[tr[1]], ra[tr[2]]}, {dec[tr[0]], dec[tr[1]], dec[tr[2]]},
                                  {t_mjd_tdb[tr[0]], t_mjd_tdb[tr[1]], t_mjd_tdb[tr[2]]},
                                  {out.observer_positions[tr[0]], out.observer_positions[tr[1]],
                                   out.observer_positions[tr[2]]},
                                  config, *mu);
    if (!solved.ok()) continue;  // a failed triplet is discarded; the next may fit
    // An unconverged solution also counts as success and ends the search; the result does not
    // carry the convergence flag or the pass count.
    out.state = solved->state;
    out.triplet = tr;
    out.mu = *mu;
    return out;
  }
  return trelline::err(IodError::all_methods_failed(name + "-centric Gauss failed on all triplets"));
}

}  // namespace morvek
