#include "morvek/photometry/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "trelline/text/format.hpp"

namespace morvek {

using trelline::PhaseFunction;
using trelline::text::format;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kPi = 3.141592653589793;
// A point further than this many sigmas from the fit is clipped.
constexpr double kClipSigmas = 3.0;
// H-G1-G2 slopes this close to the triangle's edges are on a bound.
constexpr double kSlopeFloor = 1e-12;
constexpr double kOnEdge = 0.999999999999;

struct BuiltInBand {
  std::string_view text;
  double offset;
  double sigma;
};

// Offsets to V of the photometric systems observers report in, with the
// uncertainty of each conversion; V itself converts exactly.
constexpr BuiltInBand kBands[] = {
    {"V", 0.0, 0.0},    {"Vj", 0.0, 0.0},   {"v", 0.0, 0.05},   {"", 0.0, 0.1},     {"B", -0.8, 0.1},
    {"Bj", -0.8, 0.1},  {"U", -1.3, 0.1},   {"Uj", -1.3, 0.1},  {"R", 0.4, 0.1},    {"Rc", 0.4, 0.1},
    {"C", 0.4, 0.1},    {"W", 0.4, 0.1},    {"I", 0.8, 0.1},    {"Ic", 0.8, 0.1},   {"H", 1.4, 0.1},
    {"J", 1.2, 0.1},    {"K", 1.7, 0.1},    {"L", 0.2, 0.1},    {"Y", 0.7, 0.1},    {"u", 2.5, 0.1},
    {"Lu", 2.5, 0.1},   {"G", 0.28, 0.05},  {"g", -0.35, 0.05}, {"Sg", -0.35, 0.05}, {"Pg", -0.35, 0.05},
    {"Lg", -0.35, 0.05}, {"r", 0.14, 0.05}, {"Sr", 0.14, 0.05}, {"Pr", 0.14, 0.05}, {"Lr", 0.14, 0.05},
    {"i", 0.32, 0.05},  {"y", 0.32, 0.05},  {"Si", 0.32, 0.05}, {"Pi", 0.32, 0.05}, {"Li", 0.32, 0.05},
    {"Py", 0.32, 0.05}, {"Ly", 0.32, 0.05}, {"z", 0.26, 0.05},  {"Sz", 0.26, 0.05}, {"Pz", 0.26, 0.05},
    {"Lz", 0.26, 0.05}, {"w", -0.13, 0.05}, {"Pw", -0.13, 0.05}, {"o", 0.33, 0.05}, {"Ao", 0.33, 0.05},
    {"c", -0.05, 0.05}, {"Ac", -0.05, 0.05},
};

std::string gate_line(std::string check, bool pass) { return check + (pass ? ": pass" : ": FAIL"); }

// Adds `text` to `list` unless it is there already (first appearance order).
void add_distinct(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The error of the first invalid value of a convertible point, if any.
std::optional<PhotometryError> invalid_point(const PhotometricPoint& p) {
  if (!std::isfinite(p.magnitude)) {
    return PhotometryError::non_finite_input(p.obs_id, format("magnitude {} is not finite", p.magnitude));
  }
  if (!std::isfinite(p.r_au) || !(p.r_au > 0.0) || !std::isfinite(p.delta_au) || !(p.delta_au > 0.0)) {
    return PhotometryError::non_finite_input(
        p.obs_id, format("geometry r = {} AU, delta = {} AU must be finite and positive", p.r_au, p.delta_au));
  }
  // Opposition and conjunction are refused: neither is a geometry a
  // reported magnitude comes from, and the H-G slope is singular at 0.
  if (!std::isfinite(p.alpha) || !(p.alpha > 0.0) || !(p.alpha < kPi)) {
    return PhotometryError::non_finite_input(p.obs_id,
                                             format("phase angle {} rad must be finite and in (0, pi)", p.alpha));
  }
  if (p.rms_mag && (!std::isfinite(*p.rms_mag) || *p.rms_mag < 0.0)) {
    return PhotometryError::non_finite_input(p.obs_id,
                                             format("rms_mag {} must be finite and non-negative", *p.rms_mag));
  }
  return std::nullopt;
}

struct Candidate {
  PhotometricModel model;
  PhaseFunction phase_function;
  PhotometricVector start;
};

// Phase function and slopes a model starts from: the current ones when they
// are of the model's system, else the usual values of that system.
Candidate starting_values(PhotometricModel model, const std::optional<trelline::PhotometricParams>& current,
                          std::span<const ConvertedPoint> points) {
  using Model = trelline::PhotometricParams::Model;
  const auto current_slope2 = [&] {
    // An H-G1-G2 record without its G2 has no magnitude; the fit then
    // reports the first point as unusable rather than invent a G2.
    if (current->g2) return *current->g2;
    return current->model == Model::HG1G2 ? kNaN : 0.0;
  };
  Candidate c{model, PhaseFunction::HG, {0.0, 0.15, 0.0}};
  switch (model) {
    case PhotometricModel::HG:
      c.phase_function = PhaseFunction::HG;
      c.start = {0.0, current && current->model == Model::HG ? current->g1 : 0.15, 0.0};
      break;
    case PhotometricModel::HG12:
      c.phase_function = PhaseFunction::HG12;
      c.start = {0.0, current && current->model == Model::HG12 ? current->g1 : 0.5, 0.0};
      break;
    case PhotometricModel::HG1G2:
      c.phase_function = PhaseFunction::HG1G2;
      if (current && current->model == Model::HG1G2) {
        c.start = {0.0, current->g1, current_slope2()};
      } else {
        c.start = {0.0, 0.49807, 0.25095};
      }
      break;
    case PhotometricModel::HOnly:
      if (current) {
        c.phase_function = current->model;
        c.start = {0.0, current->g1, current_slope2()};
      }
      break;
  }
  if (current) {
    c.start[0] = current->h;
  } else {
    // The weighted mean of V - m(H = 0): the least-squares H for fixed slopes.
    double sum = 0.0, weights = 0.0;
    for (const ConvertedPoint& p : points) {
      const double w = 1.0 / (p.sigma * p.sigma);
      const double m = trelline::apparent_magnitude(c.phase_function, 0.0, c.start[1], c.start[2], p.r_au,
                                                    p.delta_au, p.alpha);
      sum += w * (p.v_mag - m);
      weights += w;
    }
    c.start[0] = sum / weights;
  }
  return c;
}

PhotometricModel model_of(PhotometryModelChoice choice) {
  switch (choice) {
    case PhotometryModelChoice::HG: return PhotometricModel::HG;
    case PhotometryModelChoice::HG12: return PhotometricModel::HG12;
    case PhotometryModelChoice::HG1G2: return PhotometricModel::HG1G2;
    default: return PhotometricModel::HOnly;
  }
}

}  // namespace

BandLookup lookup_band(std::string_view band, const PhotometryConfig& config) {
  if (const auto it = config.band_overrides.find(band); it != config.band_overrides.end()) {
    return {BandLookup::Kind::Convertible, it->second};
  }
  for (const BuiltInBand& b : kBands) {
    if (b.text == band) return {BandLookup::Kind::Convertible, {b.offset, b.sigma}};
  }
  if (band == "N" || band == "T") return {BandLookup::Kind::CometFlag, {}};
  return {BandLookup::Kind::Unknown, {}};
}

double band_sigma_floor(std::string_view band) {
  if (band.empty()) return 0.3;
  if (band.size() == 1 && std::string_view("Gcgiorvwyz").find(band[0]) != std::string_view::npos) return 0.1;
  return 0.2;
}

GateReport photometric_data_gate(PhotometricModel model, std::size_t n, const PhaseAngleStats& s) {
  std::vector<std::string> lines;
  bool passed = true;
  const auto check = [&](std::string text, bool pass) {
    lines.push_back(gate_line(std::move(text), pass));
    passed = passed && pass;
  };
  switch (model) {
    case PhotometricModel::HOnly: check(format("n = {} (need >= 1)", n), true); break;
    case PhotometricModel::HG:
      check(format("n = {} (need >= 10)", n), n >= 10);
      check(format("alpha span = {:.2} deg (need >= 10 deg)", s.alpha_span_deg), s.alpha_span_deg >= 10.0);
      check(format("points below 10 deg = {} (need >= 3)", s.n_below_10_deg), s.n_below_10_deg >= 3);
      break;
    case PhotometricModel::HG12:
      check(format("n = {} (need >= 5)", n), n >= 5);
      check(format("alpha span = {:.2} deg (need >= 5 deg)", s.alpha_span_deg), s.alpha_span_deg >= 5.0);
      break;
    case PhotometricModel::HG1G2:
      check(format("n = {} (need >= 30)", n), n >= 30);
      check(format("alpha_min = {:.2} deg (need <= 5 deg)", s.alpha_min_deg), s.alpha_min_deg <= 5.0);
      check(format("points below 7.5 deg = {} (need >= 3)", s.n_below_7_5_deg), s.n_below_7_5_deg >= 3);
      check(format("alpha span = {:.2} deg (need >= 25 deg)", s.alpha_span_deg), s.alpha_span_deg >= 25.0);
      break;
  }
  std::string reasons;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) reasons += "; ";
    reasons += lines[i];
  }
  return {model, passed, std::move(reasons)};
}

trelline::Result<PhotometryFit, PhotometryError> fit_photometric_ladder(
    std::span<const PhotometricPoint> points, std::size_t n_obs_without_mags,
    const std::optional<trelline::PhotometricParams>& current, const PhotometryConfig& config) {
  // 1. Configuration.
  if (!std::isfinite(config.sigma_lightcurve) || config.sigma_lightcurve < 0.0) {
    return trelline::err(PhotometryError::invalid_config(
        format("sigma_lightcurve = {} must be a finite, non-negative magnitude", config.sigma_lightcurve)));
  }
  if (!std::isfinite(config.huber_k) || !(config.huber_k > 0.0)) {
    return trelline::err(
        PhotometryError::invalid_config(format("huber_k = {} must be finite and positive", config.huber_k)));
  }
  if (config.max_irls_iterations == 0) {
    return trelline::err(PhotometryError::invalid_config("max_irls_iterations must be >= 1"));
  }
  if (points.empty()) return trelline::err(PhotometryError::no_photometric_observations(n_obs_without_mags));

  // 2. Conversion to V.
  std::vector<ConvertedPoint> converted;
  converted.reserve(points.size());
  std::vector<std::string> comet_bands, comet_obs, unknown_bands, unknown_obs;
  const double lightcurve2 = config.sigma_lightcurve * config.sigma_lightcurve;
  for (const PhotometricPoint& p : points) {
    const BandLookup band = lookup_band(p.band, config);
    if (band.kind == BandLookup::Kind::CometFlag) {
      add_distinct(comet_bands, p.band);
      comet_obs.push_back(p.obs_id);
      continue;
    }
    if (band.kind == BandLookup::Kind::Unknown) {
      add_distinct(unknown_bands, p.band);
      unknown_obs.push_back(p.obs_id);
      continue;
    }
    if (auto bad = invalid_point(p)) return trelline::err(std::move(*bad));
    const double s = std::max(p.rms_mag.value_or(0.0), band_sigma_floor(p.band));
    const double conv = band.conversion.sigma;
    converted.push_back({p.obs_id, p.band, p.magnitude + band.conversion.offset,
                         std::sqrt(conv * conv + s * s + lightcurve2), band.conversion.offset, p.r_au, p.delta_au,
                         p.alpha, p.astrometric_selected});
  }

  // 3. Nothing convertible.
  if (converted.empty()) {
    if (!comet_obs.empty()) {
      return trelline::err(PhotometryError::comet_magnitude(std::move(comet_bands), std::move(comet_obs)));
    }
    return trelline::err(PhotometryError::unknown_band(std::move(unknown_bands), std::move(unknown_obs)));
  }

  PhotometryFit fit;
  fit.n_obs_without_mags = n_obs_without_mags;
  fit.n_mags_dropped_unconvertible = comet_obs.size() + unknown_obs.size();
  fit.dropped_bands = comet_bands;
  for (const std::string& b : unknown_bands) fit.dropped_bands.push_back(b);
  std::sort(fit.dropped_bands.begin(), fit.dropped_bands.end());

  // 4. Phase-angle coverage.
  PhaseAngleStats stats;
  stats.alpha_min_deg = std::numeric_limits<double>::infinity();
  stats.alpha_max_deg = -std::numeric_limits<double>::infinity();
  for (const ConvertedPoint& p : converted) {
    const double deg = p.alpha * kDegPerRad;
    stats.alpha_min_deg = std::min(stats.alpha_min_deg, deg);
    stats.alpha_max_deg = std::max(stats.alpha_max_deg, deg);
    if (deg < 7.5) ++stats.n_below_7_5_deg;
    if (deg < 10.0) ++stats.n_below_10_deg;
    if (p.astrometric_selected) {
      ++fit.n_mags_from_astrometric_selected;
    } else {
      ++fit.n_mags_from_astrometric_rejected;
    }
  }
  stats.alpha_span_deg = stats.alpha_max_deg - stats.alpha_min_deg;
  fit.alpha_min_deg = stats.alpha_min_deg;
  fit.alpha_max_deg = stats.alpha_max_deg;
  fit.alpha_span_deg = stats.alpha_span_deg;
  fit.n_below_7_5_deg = stats.n_below_7_5_deg;

  // 5, 6. Gates and candidates, tried richest first. H-G is fitted only on
  // request: H-G12 serves the same sparse data with better-behaved slopes.
  std::vector<PhotometricModel> candidates;
  if (config.model == PhotometryModelChoice::Automatic) {
    for (PhotometricModel m : {PhotometricModel::HOnly, PhotometricModel::HG12, PhotometricModel::HG1G2}) {
      fit.gate_reports.push_back(photometric_data_gate(m, converted.size(), stats));
      if (fit.gate_reports.back().gate_passed) candidates.insert(candidates.begin(), m);
    }
  } else {
    const PhotometricModel m = model_of(config.model);
    fit.gate_reports.push_back(photometric_data_gate(m, converted.size(), stats));
    if (!fit.gate_reports.back().gate_passed) {
      return trelline::err(PhotometryError::gate_failed(m, fit.gate_reports.back().gate_reasons));
    }
    candidates.push_back(m);
  }

  // 7, 8. The first candidate whose minimiser succeeds.
  std::vector<std::uint8_t> mask(converted.size(), 1);
  std::optional<Candidate> chosen;
  PhotometricVector params{};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate c = starting_values(candidates[i], current, converted);
    auto r = irls_minimize(c.model, c.phase_function, c.start, c.model != PhotometricModel::HOnly,
                           c.model == PhotometricModel::HG1G2, converted, config.huber_k, mask,
                           config.max_irls_iterations);
    if (r) {
      chosen = c;
      params = *r;
      break;
    }
    if (i + 1 == candidates.size()) return trelline::err(std::move(r).error());
  }
  const PhotometricModel model = chosen->model;
  const PhaseFunction f = chosen->phase_function;
  const auto residual = [&](const ConvertedPoint& p) {
    return p.v_mag - trelline::apparent_magnitude(f, params[0], params[1], params[2], p.r_au, p.delta_au, p.alpha);
  };

  // 9. One sigma clip and a refit without the clipped points.
  std::size_t rejected = 0;
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (std::fabs(residual(converted[i])) / converted[i].sigma > kClipSigmas) {
      mask[i] = 0;
      ++rejected;
    }
  }
  if (rejected > 0) {
    const std::size_t n_left = converted.size() - rejected;
    if (n_left < parameter_count(model)) {
      return trelline::err(PhotometryError::too_few_after_rejection(model, n_left, parameter_count(model)));
    }
    auto r = irls_minimize(model, f, params, model != PhotometricModel::HOnly, model == PhotometricModel::HG1G2,
                           converted, config.huber_k, mask, config.max_irls_iterations);
    if (!r) return trelline::err(std::move(r).error());
    params = *r;
  }
  fit.n_mags_rejected_photometric = rejected;
  fit.n_mags_used = converted.size() - rejected;

  // 10. Covariance from the weighted normal matrix at the solution. An
  // H-G1-G2 slope on its bound is not free, so it carries no variance.
  bool keep1 = model != PhotometricModel::HOnly;
  bool keep2 = model == PhotometricModel::HG1G2;
  if (model == PhotometricModel::HG1G2) {
    const bool on_edge = params[1] + params[2] > kOnEdge;
    if (params[1] < kSlopeFloor || on_edge) keep1 = false;
    if (params[2] < kSlopeFloor || on_edge) keep2 = false;
    fit.constraint_active = !keep1 || !keep2;
  }
  NormalMatrix a{};
  double weight_sum = 0.0;
  PhotometricVector weighted_grad{};
  double chi2 = 0.0;
  std::map<std::string, BandStats, std::less<>> bands;
  for (const ConvertedPoint& p : converted) {
    auto [it, inserted] = bands.try_emplace(p.band);
    if (inserted) it->second = {p.band, 0, p.band_offset, 0.0, 0.0};
  }
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (!mask[i]) continue;
    const ConvertedPoint& p = converted[i];
    const trelline::PhotometricJet m = magnitude_model(f, params, p);
    const double res = p.v_mag - m.c[0];
    const double w = huber_weight(res, p.sigma, config.huber_k);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] += w * m.c[1 + r] * m.c[1 + c];
      weighted_grad[r] += w * m.c[1 + r];
    }
    weight_sum += w;
    chi2 += (res / p.sigma) * (res / p.sigma);
    BandStats& b = bands.find(p.band)->second;
    ++b.band_n;
    b.band_mean_residual += res;  // sums until the end
    b.band_rms += res * res;
  }
  const auto inverse = solve_masked_normal_equations(a, {true, keep1, keep2});
  if (!inverse) return trelline::err(PhotometryError::singular_normal_matrix(model));
  trelline::Matrix3 cov = *inverse;
  cov[0][0] += config.sigma_lightcurve * config.sigma_lightcurve;
  if (model == PhotometricModel::HOnly) {
    // H was fitted with the slopes held: their own uncertainty moves H by
    // the weighted mean slope partial times the slope error.
    const double g1 = weighted_grad[1] / weight_sum, g2 = weighted_grad[2] / weight_sum;
    double c11, c12, c21, c22;
    if (current && current->covariance && ((*current->covariance)[1][1] > 0.0 || (*current->covariance)[2][2] > 0.0)) {
      const trelline::Matrix3& cc = *current->covariance;
      c11 = cc[1][1], c12 = cc[1][2], c21 = cc[2][1], c22 = cc[2][2];
    } else {
      c12 = c21 = 0.0;
      switch (f) {
        case PhaseFunction::HG: c11 = 0.01, c22 = 0.0; break;
        case PhaseFunction::HG1G2: c11 = 0.01, c22 = 0.01; break;
        case PhaseFunction::HG12: c11 = 0.04, c22 = 0.0; break;
        default: c11 = c22 = 0.0; break;
      }
    }
    cov[0][0] += g1 * (c11 * g1 + c12 * g2) + g2 * (c21 * g1 + c22 * g2);
  }

  // 11. Statistics.
  const std::size_t n_params = parameter_count(model);
  fit.reduced_chi2 = fit.n_mags_used > n_params ? chi2 / static_cast<double>(fit.n_mags_used - n_params) : kNaN;
  for (auto& [band, b] : bands) {
    if (b.band_n == 0) {
      b.band_mean_residual = b.band_rms = kNaN;
    } else {
      const double n = static_cast<double>(b.band_n);
      b.band_mean_residual /= n;
      b.band_rms = std::sqrt(b.band_rms / n);
    }
    fit.band_stats.push_back(std::move(b));
  }

  // 12. The parameters. An H-only fit keeps the slopes it was given, G2
  // included; the other models report G2 only where it exists.
  fit.model_used = model;
  trelline::PhotometricParams& out = fit.parameters;
  out.model = f;
  out.h = params[0];
  out.g1 = params[1];
  if (model == PhotometricModel::HOnly) {
    out.g2 = current ? current->g2 : std::nullopt;
  } else if (f == PhaseFunction::HG1G2) {
    out.g2 = params[2];
  }
  out.covariance = cov;
  return fit;
}

}  // namespace morvek
