#include "morvek/photometry/solver.hpp"

#include <cmath>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

using trelline::PhaseFunction;
using trelline::PhotometricJet;
using trelline::text::format;

namespace {

// The smallest normal double: a one-slot diagonal at or below it (a
// subnormal) has no reciprocal worth trusting.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
// A step below this (magnitudes, or slope units) ends the iteration.
constexpr double kStepTolerance = 1e-7;
// Trials of the step halving: lambda = 1, 1/2, ..., 2^-12.
constexpr int kHalvings = 13;
// A slope sum this close to 1 counts as on the triangle's long edge.
constexpr double kOnEdge = 0.999999999999;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += trelline::text::quote(items[i]);
  }
  out += ']';
  return out;
}

std::string quoted_debug_list(const std::vector<std::string>& items, bool alternate) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& item : items) quoted.push_back(trelline::text::quote(item));
  return trelline::text::debug_list(quoted, alternate);
}

std::string number_list(const std::array<double, 3>& v) {
  return format("[{}, {}, {}]", v[0], v[1], v[2]);
}

bool used(std::span<const std::uint8_t> mask, std::size_t i) { return i < mask.size() && mask[i] != 0; }

double point_magnitude(PhaseFunction f, const PhotometricVector& p, const ConvertedPoint& pt) {
  return trelline::apparent_magnitude(f, p[0], p[1], p[2], pt.r_au, pt.delta_au, pt.alpha);
}

double cost_of(PhaseFunction f, const PhotometricVector& p, std::span<const ConvertedPoint> points,
               std::span<const std::uint8_t> mask, double k) {
  double cost = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!used(mask, i)) continue;
    const ConvertedPoint& pt = points[i];
    cost += huber_loss(pt.v_mag - point_magnitude(f, p, pt), pt.sigma, k);
  }
  return cost;
}

}  // namespace

std::string_view model_name(PhotometricModel m) {
  switch (m) {
    case PhotometricModel::HOnly: return "h_only";
    case PhotometricModel::HG: return "hg";
    case PhotometricModel::HG12: return "hg12";
    case PhotometricModel::HG1G2: return "hg1g2";
  }
  return "?";
}

std::string_view model_debug_name(PhotometricModel m) {
  switch (m) {
    case PhotometricModel::HOnly: return "HOnly";
    case PhotometricModel::HG: return "HG";
    case PhotometricModel::HG12: return "HG12";
    case PhotometricModel::HG1G2: return "HG1G2";
  }
  return "?";
}

std::size_t parameter_count(PhotometricModel m) {
  switch (m) {
    case PhotometricModel::HOnly: return 1;
    case PhotometricModel::HG:
    case PhotometricModel::HG12: return 2;
    case PhotometricModel::HG1G2: return 3;
  }
  return 1;
}

// --- PhotometryError ----------------------------------------------------------

PhotometryError PhotometryError::unknown_band(std::vector<std::string> bands, std::vector<std::string> obs_ids) {
  PhotometryError e(Kind::UnknownBand);
  e.bands_ = std::move(bands);
  e.obs_ids_ = std::move(obs_ids);
  return e;
}
PhotometryError PhotometryError::comet_magnitude(std::vector<std::string> bands, std::vector<std::string> obs_ids) {
  PhotometryError e(Kind::CometMagnitude);
  e.bands_ = std::move(bands);
  e.obs_ids_ = std::move(obs_ids);
  return e;
}
PhotometryError PhotometryError::no_photometric_observations(std::size_t n_obs_considered) {
  PhotometryError e(Kind::NoPhotometricObservations);
  e.count_a_ = n_obs_considered;
  return e;
}
PhotometryError PhotometryError::gate_failed(PhotometricModel model, std::string gate) {
  PhotometryError e(Kind::GateFailed);
  e.model_ = model;
  e.text_ = std::move(gate);
  return e;
}
PhotometryError PhotometryError::non_finite_input(std::string obs_id, std::string detail) {
  PhotometryError e(Kind::NonFiniteInput);
  e.obs_id_ = std::move(obs_id);
  e.text_ = std::move(detail);
  return e;
}
PhotometryError PhotometryError::singular_normal_matrix(PhotometricModel model) {
  PhotometryError e(Kind::SingularNormalMatrix);
  e.model_ = model;
  return e;
}
PhotometryError PhotometryError::not_converged(PhotometricModel model, std::uint32_t iterations, double last_step) {
  PhotometryError e(Kind::NotConverged);
  e.model_ = model;
  e.count_a_ = iterations;
  e.last_step_ = last_step;
  return e;
}
PhotometryError PhotometryError::too_few_after_rejection(PhotometricModel model, std::size_t n_left,
                                                         std::size_t n_needed) {
  PhotometryError e(Kind::TooFewAfterRejection);
  e.model_ = model;
  e.count_a_ = n_left;
  e.count_b_ = n_needed;
  return e;
}
PhotometryError PhotometryError::invalid_config(std::string detail) {
  PhotometryError e(Kind::InvalidConfig);
  e.text_ = std::move(detail);
  return e;
}

std::string PhotometryError::to_string() const {
  switch (kind_) {
    case Kind::UnknownBand:
      return format(
          "photometric fit: unknown band(s) {} on {} observation(s) {} — no V conversion in the shared band table; "
          "refusing to silently assume V",
          quoted_list(bands_), obs_ids_.size(), quoted_list(obs_ids_));
    case Kind::CometMagnitude:
      return format(
          "photometric fit: MPC comet magnitude flag(s) {} on {} observation(s) {} — comet photometry follows the "
          "comet law, not the asteroid HG system (not yet supported)",
          quoted_list(bands_), obs_ids_.size(), quoted_list(obs_ids_));
    case Kind::NoPhotometricObservations:
      return format("photometric fit requested but none of the {} considered observation(s) carries a magnitude",
                    count_a_);
    case Kind::GateFailed:
      return format("photometric model {} was explicitly requested but failed its data-richness gate: {}",
                    model_name(model_), text_);
    case Kind::NonFiniteInput: return format("photometric fit: observation {} has an invalid input: {}", obs_id_, text_);
    case Kind::SingularNormalMatrix:
      return format(
          "photometric fit ({}): normal matrix is singular — the data cannot constrain the requested parameters",
          model_name(model_));
    case Kind::NotConverged:
      return format("photometric fit ({}) did not converge in {} IRLS iterations (last step {:.3e})",
                    model_name(model_), count_a_, last_step_);
    case Kind::TooFewAfterRejection:
      return format("photometric fit ({}): sigma-clip left {} point(s) for {} parameter(s) — refit under-determined",
                    model_name(model_), count_a_, count_b_);
    case Kind::InvalidConfig: return format("invalid photometry configuration: {}", text_);
  }
  return "?";
}

std::string PhotometryError::debug_string(bool alternate) const {
  using trelline::text::DebugStruct;
  const std::string_view model = model_debug_name(model_);
  switch (kind_) {
    case Kind::UnknownBand:
    case Kind::CometMagnitude:
      return DebugStruct(kind_ == Kind::UnknownBand ? "UnknownBand" : "CometMagnitude", alternate)
          .raw("bands", quoted_debug_list(bands_, alternate))
          .raw("obs_ids", quoted_debug_list(obs_ids_, alternate))
          .finish();
    case Kind::NoPhotometricObservations:
      return DebugStruct("NoPhotometricObservations", alternate)
          .field("n_obs_considered", std::uint64_t{count_a_})
          .finish();
    case Kind::GateFailed:
      return DebugStruct("GateFailed", alternate).raw("model", model).field("gate", std::string_view(text_)).finish();
    case Kind::NonFiniteInput:
      return DebugStruct("NonFiniteInput", alternate)
          .field("obs_id", std::string_view(obs_id_))
          .field("detail", std::string_view(text_))
          .finish();
    case Kind::SingularNormalMatrix:
      return DebugStruct("SingularNormalMatrix", alternate).raw("model", model).finish();
    case Kind::NotConverged:
      return DebugStruct("NotConverged", alternate)
          .raw("model", model)
          .field("iterations", std::uint64_t{count_a_})
          .field("last_step", last_step_)
          .finish();
    case Kind::TooFewAfterRejection:
      return DebugStruct("TooFewAfterRejection", alternate)
          .raw("model", model)
          .field("n_left", std::uint64_t{count_a_})
          .field("n_needed", std::uint64_t{count_b_})
          .finish();
    case Kind::InvalidConfig:
      return DebugStruct("InvalidConfig", alternate).field("detail", std::string_view(text_)).finish();
  }
  return "?";
}

// --- numerics -------------------------------------------------------------------

double huber_loss(double residual, double sigma, double k) {
  const double u = std::fabs(residual / sigma);
  return u <= k ? 0.5 * u * u : k * u - 0.5 * k * k;
}

double huber_weight(double residual, double sigma, double k) {
  const double u = std::fabs(residual / sigma);
  const double full = 1.0 / (sigma * sigma);
  return u <= k ? full : (k / u) * full;
}

PhotometricJet magnitude_model(PhaseFunction f, const PhotometricVector& p, const ConvertedPoint& point) {
  PhotometricJet h(p[0]), s1(p[1]), s2(p[2]);
  h.c[1] = 1.0;
  s1.c[2] = 1.0;
  s2.c[3] = 1.0;
  return trelline::apparent_magnitude_jet(f, h, s1, s2, PhotometricJet(point.r_au), PhotometricJet(point.delta_au),
                                          PhotometricJet(point.alpha));
}

std::optional<NormalMatrix> solve_masked_normal_equations(const NormalMatrix& a, const std::array<bool, 3>& active) {
  int slots[3];
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    if (active[i]) slots[n++] = i;
  }
  NormalMatrix out{};
  switch (n) {
    case 0: return out;
    case 1: {
      const int d = slots[0];
      const double diag = a[d][d];
      if (!std::isfinite(diag) || !(std::fabs(diag) > kSmallestNormal)) return std::nullopt;
      out[d][d] = 1.0 / diag;
      return out;
    }
    case 2: {
      const int d = slots[0], e = slots[1];
      const quennic::Matrix<2> block = {{{a[d][d], a[d][e]}, {a[e][d], a[e][e]}}};
      const auto inv = quennic::inverse_2x2(block);
      if (!inv) return std::nullopt;
      out[d][d] = (*inv)[0][0];
      out[d][e] = (*inv)[0][1];
      out[e][d] = (*inv)[1][0];
      out[e][e] = (*inv)[1][1];
      return out;
    }
    default: return quennic::inverse_3x3(a);
  }
}

SlopeProjection project_hg1g2_slopes(double g1, double g2) {
  SlopeProjection p{g1, g2, false};
  if (!(p.g1 >= 0.0)) p.g1 = 0.0;
  if (!(p.g2 >= 0.0)) p.g2 = 0.0;
  const double sum = p.g1 + p.g2;
  if (sum > 1.0) {
    const double half = 0.5 * (sum - 1.0);
    p.g1 -= half;
    p.g2 -= half;
  }
  if (p.g1 < 0.0) p = {0.0, 1.0, false};
  if (p.g2 < 0.0) p = {1.0, 0.0, false};
  // A NaN input compares unequal, so replacing it counts as a change.
  p.changed = !(p.g1 == g1) || !(p.g2 == g2);
  return p;
}

trelline::Result<PhotometricVector, PhotometryError> irls_minimize(
    PhotometricModel model, PhaseFunction f, const PhotometricVector& initial, bool slope1_active,
    bool slope2_active, std::span<const ConvertedPoint> points, double huber_k, std::span<const std::uint8_t> mask,
    std::uint32_t max_iterations) {
  if (max_iterations == 0) throw trelline::FatalError("irls_minimize: max_iterations must be at least 1");
  PhotometricVector p = initial;
  double cost = cost_of(f, p, points, mask, huber_k);
  bool clamped1 = false, clamped2 = false;
  double last_step = 0.0;
  for (std::uint32_t iteration = 0; iteration < max_iterations; ++iteration) {
    const std::array<bool, 3> active = {true, slope1_active && !clamped1, slope2_active && !clamped2};
    NormalMatrix a{};
    PhotometricVector b{};
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!used(mask, i)) continue;
      const ConvertedPoint& pt = points[i];
      const PhotometricJet m = magnitude_model(f, p, pt);
      const double res = pt.v_mag - m.c[0];
      const PhotometricVector grad = {m.c[1], m.c[2], m.c[3]};
      if (!std::isfinite(res) || !std::isfinite(grad[0]) || !std::isfinite(grad[1]) || !std::isfinite(grad[2])) {
        return trelline::err(PhotometryError::non_finite_input(
            pt.obs_id, format("non-finite residual/gradient at p = {} (residual {}, gradient {})", number_list(p),
                              res, number_list(grad))));
      }
      const double w = huber_weight(res, pt.sigma, huber_k);
      for (int r = 0; r < 3; ++r) {
        if (!active[r]) continue;
        b[r] += w * res * grad[r];
        for (int c = 0; c < 3; ++c) {
          if (active[c]) a[r][c] += w * grad[r] * grad[c];
        }
      }
    }
    const auto inv = solve_masked_normal_equations(a, active);
    if (!inv) return trelline::err(PhotometryError::singular_normal_matrix(model));
    PhotometricVector step{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) step[r] += (*inv)[r][c] * b[c];
    }

    // Halve the step until the cost falls; a step that never lowers it means
    // the current parameters are as good as this model gets.
    bool accepted = false;
    bool projected = false;
    PhotometricVector trial{};
    double trial_cost = cost;
    double lambda = 1.0;
    for (int h = 0; h < kHalvings; ++h, lambda *= 0.5) {
      for (int r = 0; r < 3; ++r) trial[r] = p[r] + lambda * step[r];
      projected = false;
      if (model == PhotometricModel::HG1G2) {
        const SlopeProjection s = project_hg1g2_slopes(trial[1], trial[2]);
        trial[1] = s.g1;
        trial[2] = s.g2;
        projected = s.changed;
      }
      trial_cost = cost_of(f, trial, points, mask, huber_k);
      if (trial_cost < cost) {
        accepted = true;
        break;
      }
    }
    if (!accepted) return p;
    if (model == PhotometricModel::HG1G2 && projected) {
      // A slope pushed onto the triangle's boundary stays there: the cost
      // keeps pulling it outward, and the solve would only fight the
      // projection again.
      if (trial[1] + trial[2] >= kOnEdge) {
        clamped1 = clamped2 = true;
      } else {
        if (trial[1] == 0.0) clamped1 = true;
        if (trial[2] == 0.0) clamped2 = true;
      }
    }
    last_step = 0.0;
    for (int r = 0; r < 3; ++r) {
      const double d = std::fabs(trial[r] - p[r]);
      if (d > last_step) last_step = d;  // a NaN difference does not count
    }
    p = trial;
    cost = trial_cost;
    if (last_step < kStepTolerance) return p;
  }
  return trelline::err(PhotometryError::not_converged(model, max_iterations, last_step));
}

}  // namespace morvek
