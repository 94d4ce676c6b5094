#include "trelline/events/impacts/agm.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "trelline/body_states.hpp"
#include "trelline/events/impacts/second_order.hpp"
#include "trelline/events/surface_entries.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/integrators/system/propagation_context.hpp"
#include "trelline/propagation/config.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/diagnostics.hpp"
#include "trelline/propagation/pipeline.hpp"

namespace trelline {

std::vector<double> split_offsets(std::size_t n) {
  std::vector<double> offsets(n);
  const double centre = (static_cast<double>(n) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) offsets[i] = static_cast<double>(i) - centre;
  return offsets;
}

double eval_quadratic_expansion(const Vector6& x, const Matrix6& m) {
  double sum = 0.0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) sum += x[i] * m[i][j] * x[j];
  }
  return sum;
}

std::optional<std::vector<GaussianComponent>> split_gaussian(const Vector6& mean, const Matrix6& c,
                                                             const Vector6& direction, std::size_t n) {
  if (n == 0) return std::nullopt;
  if (n == 1) return std::vector<GaussianComponent>{GaussianComponent{mean, 1.0, c}};
  const double s2 = eval_quadratic_expansion(direction, c);
  if (s2 < 0.0) return std::nullopt;
  // d = C u / s; with s = 0 (C u = 0 for a semi-definite C) there is nothing
  // to spread and every component is the Gaussian itself.
  Vector6 d{};
  if (s2 > 0.0) {
    const double s = std::sqrt(s2);
    d = mat6_vec(c, direction);
    for (double& e : d) e /= s;
  }
  const std::vector<double> o = split_offsets(n);
  double spread = 0.0;
  for (const double e : o) spread += e * e;
  const double nd = static_cast<double>(n);
  const double scale = std::sqrt((nd - 1.0) / spread);
  const double shrink = (nd - 1.0) / nd;
  Matrix6 narrowed = c;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) narrowed[i][j] -= shrink * d[i] * d[j];
  }
  std::vector<GaussianComponent> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 6; ++k) out[i].mean[k] = mean[k] + o[i] * scale * d[k];
    out[i].weight = 1.0 / nd;
    out[i].covariance = narrowed;
  }
  return out;
}

SplitParameters split_parameters(const PropagationConfig& config) {
  const UncertaintyMethod& method = config.uncertainty_method;
  if (const auto* m = method.get_if<UncertaintyMethod::GaussianMixture>()) {
    return {m->max_depth, m->components_per_split};
  }
  if (const auto* m = method.get_if<UncertaintyMethod::Auto>()) return {m->gmm_max_depth, m->gmm_components_per_split};
  return {};
}

namespace {

using J = quennic::Jet2<6>;

// The answer of one level: an estimate, no split (the caller keeps its
// second-order probability), or a failed integration somewhere below, which
// voids the whole estimate.
struct Level {
  std::optional<AgmEstimate> estimate;
  bool failed = false;
};

// Clears the solved-parameter columns for a run over the six state
// components alone and puts the context's per-orbit settings back after it.
class ComponentScope {
 public:
  explicit ComponentScope(PropagationContext& context) : context_(context), saved_(context) {
    context.marsden_columns = {};
    context.amrat_column.reset();
    context.dt_column.reset();
    context.thrust_columns.clear();
  }
  ComponentScope(const ComponentScope&) = delete;
  ComponentScope& operator=(const ComponentScope&) = delete;
  ~ComponentScope() { context_ = std::move(saved_); }

 private:
  PropagationContext& context_;
  PropagationContext saved_;
};

// The run of one component from `start` to t_end: its detections of every
// body, entered passages marked with their surface crossing, or nothing
// when the integration failed.
std::optional<std::vector<events::DetectedCloseApproach<J>>> propagate_component(const CartesianCoordinates& start,
                                                                         const ImpactProbabilityRecord& record,
                                                                         PropagationContext& context,
                                                                         const PropagationConfig& config,
                                                                         double t_end) {
  const IntegratorConfig integration = config.integration.with_replacements();
  // A jet run holds several hundred jets: on the heap.
  auto run = std::make_unique<IntegrationRun<J>>(
      integration.for_orbit<J>({start.x, start.y, start.z}, {start.vx, start.vy, start.vz}));
  run->set_labels(record.orbit_id, record.object_id);
  RunSetupConfig setup = run_setup_config(config, integration);
  setup.event_detectors = true;  // a component's hits are its close approaches, reported or not
  run->setup(context, setup);
  const Vec3<J> r0{J::variable(start.x, 0), J::variable(start.y, 1), J::variable(start.z, 2)};
  const Vec3<J> v0{J::variable(start.vx, 3), J::variable(start.vy, 4), J::variable(start.vz, 5)};
  auto first = evaluate_force_model<J>(start.t, r0, v0, context);
  if (!first.ok()) return std::nullopt;
  const auto state = std::make_unique<IntegrationState<J>>(std::move(first).value());
  auto step = integrate_adaptive(*run, *state, context, DriverOptions{}, t_end);
  if (!step.ok()) return std::nullopt;
  std::vector<events::DetectedCloseApproach<J>> found;
  for (events::DetectedEvent<J>& e : step.value().close_approaches) {
    if (e.close_approach) found.push_back(std::move(*e.close_approach));
  }
  events::attach_surface_entries(step.value().events, found);
  return found;
}

// The detection of the record's body whose t_ca is nearest to tca, the
// first of equals.
const events::DetectedCloseApproach<J>* nearest_detection(const std::vector<events::DetectedCloseApproach<J>>& found,
                                                          const Origin& body, double tca) {
  const events::DetectedCloseApproach<J>* best = nullptr;
  for (const events::DetectedCloseApproach<J>& ca : found) {
    if (!(ca.body == body)) continue;
    if (!best || std::fabs(ca.t_ca - tca) < std::fabs(best->t_ca - tca)) best = &ca;
  }
  return best;
}

// The component as it reached the encounter: the state at the detection's
// t_ca about x0's origin, and C_i mapped by the partials of the step end
// nearer to it; for an entered passage, the state above the surface and
// its own partials.
MixtureComponent encounter_component(const events::DetectedCloseApproach<J>& ca, const GaussianComponent& g,
                                     const CartesianCoordinates& x0, const PropagationContext& context) {
  const IntegrationState<J>& at = ca.entry ? ca.entry->outside : ca.nearest_state;
  Matrix6 phi{};
  for (int j = 0; j < 6; ++j) {
    for (int k = 0; k < 3; ++k) {
      phi[k][j] = quennic::gradient(at.position[k], j);
      phi[3 + k][j] = quennic::gradient(at.velocity[k], j);
    }
  }
  Matrix6 phi_t{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) phi_t[i][j] = phi[j][i];
  }
  const Matrix6 mapped = mat6_mul(mat6_mul(phi, g.covariance), phi_t);
  std::array<double, 6> relative{};
  for (int k = 0; k < 3; ++k) {
    relative[k] = ca.entry ? quennic::value(at.position[k]) - ca.entry->body[k] : ca.relative_position[k];
    relative[3 + k] = ca.entry ? quennic::value(at.velocity[k]) - ca.entry->body[3 + k] : ca.relative_velocity[k];
  }
  const BodyState body = body_state(*context.system().spk, ca.body.naif_id(), x0.origin.naif_id(),
                                    static_cast<std::uint8_t>(x0.frame), ca.entry ? at.t : ca.t_ca);
  MixtureComponent out;
  out.origin = x0.origin;
  out.weight = g.weight;
  for (int k = 0; k < 6; ++k) out.mean[k] = body[k] + relative[k];
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) out.covariance[6 * i + j] = mapped[i][j];
  }
  out.frame = x0.frame;
  return out;
}

bool finite(const Vector6& v) {
  return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

Level mixture_level(const ImpactProbabilityRecord& record, const CartesianCoordinates& x0, const Matrix6& c,
                    PropagationContext& context, const PropagationConfig& config, double threshold,
                    std::uint32_t depth, std::vector<MixtureComponent>* recorded) {
  const SplitParameters split = split_parameters(config);
  // 1. Entry: a NaN nonlinearity or threshold lets the split go ahead.
  const double nl = record.nonlinearity.value_or(0.0);
  if (nl <= threshold || depth >= split.max_depth || !record.distance_hessian) return {};

  // 2. The direction: the dominant eigenvector of H C.
  Matrix6 h{};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) h[i][j] = (*record.distance_hessian)[6 * i + j];
  }
  const EigenPair pair = power_iteration_6x6(mat6_mul(h, c), 200, 1e-12);
  const Vector6 mean{x0.x, x0.y, x0.z, x0.vx, x0.vy, x0.vz};
  bool inputs_finite = finite(mean) && finite(pair.vector);
  for (const Vector6& row : c) inputs_finite = inputs_finite && finite(row);
  if (!inputs_finite || split.components_per_split == 0) return {};
  double norm2 = 0.0;
  for (const double e : pair.vector) norm2 += e * e;
  const double norm = std::sqrt(norm2);
  if (norm2 == 0.0 || !std::isfinite(norm)) return {};
  Vector6 direction = pair.vector;
  for (double& e : direction) e /= norm;

  // 3. The components.
  const std::optional<std::vector<GaussianComponent>> parts =
      split_gaussian(mean, c, direction, static_cast<std::size_t>(split.components_per_split));
  if (!parts) return {};

  // 4. Each run ends one day past the encounter, on its side of the start.
  const double t0 = x0.t.mjd_tdb();
  const double tca = record.epoch.mjd_tdb();
  const double t_end = tca >= t0 ? tca + 1.0 : tca - 1.0;

  // 5. The components in order.
  double sum = 0.0;
  std::uint32_t count = 0;
  for (const GaussianComponent& g : *parts) {
    const ComponentScope scope(context);
    CartesianCoordinates start = x0;
    start.x = g.mean[0], start.y = g.mean[1], start.z = g.mean[2];
    start.vx = g.mean[3], start.vy = g.mean[4], start.vz = g.mean[5];
    const std::optional<std::vector<events::DetectedCloseApproach<J>>> found =
        propagate_component(start, record, context, config, t_end);
    if (!found) return Level{std::nullopt, true};

    double p = 0.0;
    std::uint32_t leaves = 1;
    if (const events::DetectedCloseApproach<J>* ca = nearest_detection(*found, record.body, tca)) {
      if (recorded) recorded->push_back(encounter_component(*ca, g, x0, context));
      const std::optional<ImpactProbabilityRecord> rec =
          gaussian_impact_probability(*ca, g.covariance, record.orbit_id, record.object_id);
      if (rec) {
        std::optional<AgmEstimate> deeper;
        if (rec->nonlinearity.value_or(0.0) > threshold && depth + 1 < split.max_depth) {
          Level below = mixture_level(*rec, start, g.covariance, context, config, threshold, depth + 1, nullptr);
          if (below.failed) return below;
          deeper = below.estimate;
        }
        if (deeper) {
          p = deeper->probability;
          leaves = deeper->components;
        } else {
          p = rec->ip_second_order.value_or(rec->ip_linear);
        }
      }
    }
    sum += g.weight * p;
    count += leaves;
  }
  return Level{AgmEstimate{std::min(1.0, std::max(0.0, sum)), count}, false};
}

}  // namespace

std::optional<AgmEstimate> agm_impact_probability(const ImpactProbabilityRecord& record,
                                                  const CartesianCoordinates& initial, const Matrix6& p0,
                                                  PropagationContext& context, const PropagationConfig& config,
                                                  double threshold, std::uint32_t depth,
                                                  std::vector<MixtureComponent>& components) {
  // Components are collected at the top only: those of the first split.
  return mixture_level(record, initial, p0, context, config, threshold, depth, depth == 0 ? &components : nullptr)
      .estimate;
}

}  // namespace trelline
