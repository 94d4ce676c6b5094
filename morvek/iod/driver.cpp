#include "morvek/iod/driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "morvek/iod/attempt.hpp"
#include "morvek/iod/coorbital.hpp"
#include "morvek/iod/refinement.hpp"
#include "morvek/iod/windows.hpp"
#include "morvek/weighting.hpp"
#include "trelline/coordinates/origin.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

constexpr double kArcsecToRad = 4.84813681109536e-06;

using Covariance = std::optional<std::array<double, 3>>;

// The driver's columns, one entry per input observation.
struct Columns {
  std::vector<double> ra, dec, t;
  std::vector<Covariance> cov;
  std::vector<Vec3> p, v;
  std::vector<WeightMatrix> w;

  IodColumnsView view() const { return IodColumnsView{ra, dec, t, p, v, cov}; }
};

// The columns of one attempt: the whole arc, or gathered at a window.
struct Gathered {
  std::vector<double> ra, dec, t;
  std::vector<Covariance> cov;
  std::vector<Vec3> p, v;
  std::vector<WeightMatrix> w;

  Gathered(const Columns& c, std::span<const std::size_t> idx)
      : ra(gather_by_index<double>(c.ra, idx)),
        dec(gather_by_index<double>(c.dec, idx)),
        t(gather_by_index<double>(c.t, idx)),
        cov(gather_by_index<Covariance>(c.cov, idx)),
        p(gather_by_index<Vec3>(c.p, idx)),
        v(gather_by_index<Vec3>(c.v, idx)),
        w(gather_by_index<WeightMatrix>(c.w, idx)) {}
  IodColumnsView view() const { return IodColumnsView{ra, dec, t, p, v, cov}; }
};

IndexList all_indices(std::size_t n) {
  IndexList all(n);
  for (std::size_t k = 0; k < n; ++k) all[k] = k;
  return all;
}

trelline::Result<Columns, IodError> build_columns(std::span<const FitObservation> obs,
                                                  std::span<const trelline::Observer> observers,
                                                  const trelline::EphemerisData& ephemeris,
                                                  const ODConfig& config) {
  const std::size_t n = obs.size();
  Columns c;
  c.ra.reserve(n);
  c.dec.reserve(n);
  c.t.reserve(n);
  c.cov.reserve(n);
  c.p.reserve(n);
  c.v.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const FitObservation& o = obs[k];
    c.ra.push_back(o.ra());
    c.dec.push_back(o.dec());
    // NOTE: the observer stands at the observation's instant and, as the
    // determination builds it, carries that instant on TDB already, which
    // spares a UTC conversion (microseconds each) per observation; every
    // later step reads the epochs many times.
    c.t.push_back(observers[k].coordinates.t.mjd_tdb());
    if (const auto sigma = o.sigma()) {
      const double sa = sigma->first * kArcsecToRad;
      const double sd = sigma->second * kArcsecToRad;
      const double rho = o.sigma_corr().value_or(0.0);
      c.cov.push_back(std::array<double, 3>{sa * sa, rho * sa * sd, sd * sd});
    } else {
      c.cov.push_back(std::nullopt);
    }

    const trelline::Observer& observer = observers[k];
    const Vec3 pos = observer.position();
    const Vec3 vel = observer.velocity();
    const auto sun = trelline::relative_origin_state(*ephemeris.spk, trelline::Origin::sun(),
                                                     trelline::Origin::ssb(), observer.coordinates.t,
                                                     trelline::Frame::ICRF);
    if (!sun.ok()) {
      return trelline::err(IodError::all_methods_failed(
          trelline::text::format("origin-SSB lookup in IOD: {}", sun.error().to_string())));
    }
    const auto& s = sun.value();
    c.p.push_back({pos[0] - s.x, pos[1] - s.y, pos[2] - s.z});
    c.v.push_back({vel[0] - s.vx, vel[1] - s.vy, vel[2] - s.vz});
  }
  c.w = compute_weights(config.weighting_or_default(), obs).weights;
  return c;
}

}  // namespace

std::optional<std::vector<IndexList>> split_apparitions(std::span<const double> t, std::span<const double> ra,
                                                        std::span<const double> dec,
                                                        std::optional<double> gap_days) {
  if (!gap_days || t.empty()) return std::nullopt;
  std::vector<IndexList> groups;
  groups.emplace_back(IndexList{0});
  for (std::size_t k = 1; k < t.size(); ++k) {
    if (t[k] - t[k - 1] > *gap_days) groups.emplace_back();
    groups.back().push_back(k);
  }
  if (groups.size() < 2) return std::nullopt;

  std::size_t best = 0;
  double best_score = tracklet_motion_metric(t, dec, ra, groups[0]);
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const double score = tracklet_motion_metric(t, dec, ra, groups[g]);
    if (best_score <= score) {
      best = g;
      best_score = score;
    }
  }
  const auto mid = [&](const IndexList& g) { return (t[g.front()] + t[g.back()]) / 2.0; };
  const double mid_best = mid(groups[best]);
  std::vector<std::pair<double, std::size_t>> others;
  others.reserve(groups.size() - 1);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g != best) others.emplace_back(std::abs(mid(groups[g]) - mid_best), g);
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<IndexList> ordered;
  ordered.reserve(groups.size());
  ordered.push_back(std::move(groups[best]));
  for (const auto& [d, g] : others) ordered.push_back(std::move(groups[g]));
  return ordered;
}

std::optional<IndexList> choose_iod_window(std::span<const double> ra, std::span<const double> dec,
                                           std::span<const double> t,
                                           const std::optional<std::vector<IndexList>>& apparitions, double span_days,
                                           const IodSettings& settings) {
  const IndexList all = all_indices(t.size());
  if (!apparitions) return slow_motion_subset(ra, dec, t, all);
  const IndexList& g0 = apparitions->front();
  // Two apparitions or more: g0 is a proper part of the arc.
  if (g0.size() < 3) return slow_motion_subset(ra, dec, t, all);
  if (span_days > settings.max_iod_arc_days) {
    IndexList d0 = densest_window_within_span(g0, t, settings.max_iod_arc_days);
    std::optional<IndexList> w = slow_motion_subset(ra, dec, t, d0);
    if (!w) w = std::move(d0);
    if (w->size() < 3) return std::nullopt;
    return w;
  }
  if (auto slow = slow_motion_subset(ra, dec, t, g0)) return slow;
  return g0;
}

namespace {

// NOTE: the coorbital test reads only where the object stands against the
// opposition point, and a near-Earth object with a semi-major axis well off
// 1 au passes it too when its apparitions come a year or so apart. The
// ranging held to a near 1 au then has no orbit that fits, and its best node
// (a body riding along with the Earth a few hundredths of an au away) leaves
// residuals of minutes of arc after refinement, which no fit recovers from.
// A coorbital seed whose reduced chi-square over its window exceeds this
// (residuals ten times the weights' sigmas) therefore yields to the ordinary
// search; a true coorbital's two-body seed over one window fits far better.
constexpr double kCoorbitalMaxReducedChi2 = 100.0;

// Refines a candidate on the observations it came from, completes the
// outcome and checks the seed. `reduced_chi2`, when given, receives the
// heliocentric reduced chi-square of the refined seed over those observations
// (NaN when it cannot be computed).
trelline::Result<IodOutcome, IodError> finish(IodOutcome outcome, IodCandidate candidate,
                                              std::optional<IndexList> window, const RefinementInputs& inputs,
                                              const IodSettings& settings, const trelline::EphemerisData& ephemeris,
                                              double* reduced_chi2 = nullptr) {
  auto refined = refine_seed(candidate.state, inputs, settings, ephemeris);
  if (!refined.ok()) return trelline::err(std::move(refined).error());
  SeedRefinement& r = refined.value();
  if (reduced_chi2 != nullptr) {
    *reduced_chi2 = heliocentric_reduced_chi2(r.seed, inputs).value_or(std::numeric_limits<double>::quiet_NaN());
  }

  outcome.covariance = r.covariance;
  outcome.triplet = candidate.triplet;
  outcome.window = std::move(window);
  outcome.state = r.seed;
  outcome.candidate = candidate.state;
  outcome.iterations = r.iterations;
  outcome.converged = r.converged;
  outcome.refinement = r.status;
  outcome.method = candidate.method;
  // Without a GM table the Keplerian conversion fails, which skips the check.
  static const trelline::GmTable kNoGms;
  return check_seed(std::move(outcome), settings, ephemeris.gm ? *ephemeris.gm : kNoGms);
}

// The ordinary search: the window choice, the attempts on it and the
// refinement of their candidate.
trelline::Result<IodOutcome, IodError> ordinary_search(IodOutcome outcome, const Columns& c, double span,
                                                       const ODConfig& config,
                                                       const trelline::EphemerisData& ephemeris) {
  const IodSettings& settings = config.iod;
  const auto& apparitions = outcome.apparitions;
  const std::size_t n = c.t.size();
  std::optional<IndexList> window = choose_iod_window(c.ra, c.dec, c.t, apparitions, span, settings);
  // The window's columns, gathered once for its attempt and its refinement.
  std::optional<Gathered> used;
  if (window) used.emplace(c, *window);
  auto first = try_origin(used ? used->view() : c.view(), config, ephemeris);
  if (!first.ok() && !window && apparitions) {
    // NOTE: the whole arc failed; the densest run of the best apparition
    // may still be short enough for the methods to hold. With the window
    // rules above that run has fewer than three observations whenever the
    // window is absent, so this only matters should those rules change.
    IndexList w2 = densest_window_within_span(apparitions->front(), c.t, settings.max_iod_arc_days);
    if (w2.size() >= 3 && w2.size() < n) {
      Gathered g2(c, w2);
      auto second = try_origin(g2.view(), config, ephemeris);
      if (second.ok()) {
        first = std::move(second);
        window = std::move(w2);
        used.emplace(std::move(g2));
      }
    }
  }
  if (!first.ok()) return trelline::err(std::move(first).error());
  IodCandidate candidate = std::move(first).value();
  if (candidate.triplet && window) {
    for (std::size_t& k : *candidate.triplet) k = (*window)[k];
  }
  // Refinement on the observations of the successful attempt.
  const RefinementInputs inputs = used ? RefinementInputs{used->ra, used->dec, used->t, used->p, used->w}
                                       : RefinementInputs{c.ra, c.dec, c.t, c.p, c.w};
  return finish(std::move(outcome), std::move(candidate), std::move(window), inputs, settings, ephemeris);
}

}  // namespace

trelline::Result<IodOutcome, IodError> run_iod(std::span<const FitObservation> observations,
                                               std::span<const trelline::Observer> observers,
                                               const trelline::EphemerisData& ephemeris, const ODConfig& config) {
  if (observations.size() != observers.size()) {
    throw trelline::FatalError(trelline::text::format(
        "run_iod: {} observations but {} observer states", observations.size(), observers.size()));
  }
  const std::size_t n = observations.size();
  if (n < 3) return trelline::err(IodError::too_few_observations(n));
  const IodSettings& settings = config.iod;

  auto built = build_columns(observations, observers, ephemeris, config);
  if (!built.ok()) return trelline::err(std::move(built).error());
  const Columns c = std::move(built).value();
  const auto [t_min, t_max] = std::minmax_element(c.t.begin(), c.t.end());
  const double span = *t_max - *t_min;

  IodOutcome base;
  base.apparitions = split_apparitions(c.t, c.ra, c.dec, settings.opposition_gap_days);
  const auto& apparitions = base.apparitions;

  if (apparitions && settings.coorbital_enabled &&
      apparitions->size() >= settings.effective_coorbital_min_apparitions()) {
    if (auto diagnostics = detect_coorbital(*apparitions, c.view(), settings)) {
      if (auto seed = coorbital_seed(apparitions->front(), c.view(), settings)) {
        IodOutcome outcome = base;
        outcome.coorbital = diagnostics;
        const Gathered used(c, seed->window);
        double reduced_chi2 = 0.0;
        auto coorbital = finish(std::move(outcome),
                                IodCandidate{std::nullopt, IodMethod::CoorbitalRanging, std::move(seed->state)},
                                std::move(seed->window),
                                RefinementInputs{used.ra, used.dec, used.t, used.p, used.w}, settings, ephemeris,
                                &reduced_chi2);
        if (reduced_chi2 <= kCoorbitalMaxReducedChi2) return coorbital;
        // A seed that does not describe its own observations is kept only
        // when the ordinary search has nothing to offer instead.
        auto ordinary = ordinary_search(std::move(base), c, span, config, ephemeris);
        if (ordinary.ok()) return ordinary;
        return coorbital;
      }
    }
  }
  return ordinary_search(std::move(base), c, span, config, ephemeris);
}

}  // namespace morvek
