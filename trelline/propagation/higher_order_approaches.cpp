/*
 * Turns the close approaches detected during a run into output rows, impact probabilities and, for
 * strongly nonlinear cases, mixture estimates. Every detection that passes the body filter gives a
 * row. One whose body has a radius then takes one of three routes to an impact record: the target
 * plane, the near-zero distance shortcut, or the gradient and Hessian of the distance. The
 * finished record's nonlinearity decides whether the estimator runs on the caller's context, which
 * is saved before that call and restored after it. Output is appended to the caller's vectors in
 * detection order.
 */
#include "trelline/propagation/higher_order_approaches.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "trelline/events/impacts/agm.hpp"
#include "trelline/events/impacts/linear.hpp"
#include "trelline/events/impacts/second_order.hpp"
#include "trelline/events/impacts/target_plane.hpp"
#include "trelline/integrators/system/propagation_context.hpp"

namespace trelline {

namespace {

// "Jet2<6>", the number type the distance check names.
template <class J>
struct InstanceName {
  // The text has room for one digit of n, so a two-digit count would give a wrong character
  // instead of a longer name.
  static_assert(quennic::JetTraits<J>::n < 10);
  static constexpr std::array<char, 7> text = {
      'J', 'e', 't', static_cast<char>('0' + quennic::JetTraits<J>::order), '<',
      static_cast<char>('0' + quennic::JetTraits<J>::n), '>'};
  // The array has no terminating zero, so the length must come from its size. It has static
  // storage, so the view stays valid after the call.
  static constexpr std::string_view view() { return {text.data(), text.size()}; }
};

}  // namespace

std::optional<double> mixture_threshold(const UncertaintyMethod& method) {
  if (const auto* m = method.get_if<UncertaintyMethod::GaussianMixture>()) return m->threshold;
  if (const auto* m = method.get_if<UncertaintyMethod::Auto>()) return m->threshold_mixture;
  return std::nullopt;
}

template <class J>
void record_close_approaches(std::vector<events::DetectedCloseApproach<J>>&& approaches,
                             const HigherOrderImpactInputs<quennic::JetTraits<J>::n>& inputs,
                             PropagationContext& context, const PropagationConfig& config,
                             std::vector<CloseApproachRecord>& close_approaches,
                             std::vector<ImpactProbabilityRecord>& impacts,
                             std::vector<CloseApproachMixture>& mixtures) {
  constexpr int N = quennic::JetTraits<J>::n;
  // Takes ownership for the whole loop, so the references to each detection stay valid while the
  // caller's vector is already empty.
  const std::vector<events::DetectedCloseApproach<J>> consumed = std::move(approaches);
  approaches.clear();
  const std::optional<double> threshold = mixture_threshold(config.uncertainty_method);
  const std::string& orbit_id = inputs.request.orbit_id;
  const std::optional<std::string>& object_id = inputs.request.object_id;

  for (const events::DetectedCloseApproach<J>& ca : consumed) {
    if (!inputs.request.keeps(ca.body)) continue;
    close_approaches.push_back(close_approach_row(inputs.request, ca, InstanceName<J>::view()));
    // The row is already stored here, so a body without a radius is still reported as an approach
    // but gets no impact record.
    if (!ca.body_radius) continue;
    const double d = ca.distance_au;
    const double radius = *ca.body_radius;

    ImpactProbabilityRecord rec;
    // An entry alone does not select the first branch: if target_plane yields nothing for it, the
    // record falls through to the distance branches.
    const auto plane = ca.entry ? target_plane(*ca.entry) : std::nullopt;
    if (plane) {
      // An entered passage: the target plane, over all N columns for the
      // linear part and the six state components for the second order.
      std::array<std::array<double, 17>, 17> p{};
      Matrix6 state_block{};
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) p[i][j] = inputs.joint[i][j];
      }
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) state_block[i][j] = inputs.joint[i][j];
      }
      rec = entered_impact_record(ca, target_plane_map(*plane), p, state_block, orbit_id, object_id);
    } else if (d < 1e-30) {
      rec = detail::impact_record(ca, orbit_id, object_id, radius, 0.0, 1.0, {});
    } else {
      // The same arithmetic, in the same order, as the six-variable record of
      // gaussian_impact_probability, which this reduces to for Jet2<6>.
      const std::array<J, 3>& r = ca.nearest_state.position;
      const std::array<double, 3> rhat = {ca.relative_position[0] / d, ca.relative_position[1] / d,
                                          ca.relative_position[2] / d};
      // Chain rule for the distance: with a relative position of (3, 4, 0) and d = 5, rhat is
      // (0.6, 0.8, 0) and g[j] is 0.6 dx/dp_j + 0.8 dy/dp_j.
      std::array<double, N> g{};
      for (int j = 0; j < N; ++j) {
        for (int k = 0; k < 3; ++k) g[j] += rhat[k] * quennic::gradient(r[k], j);
      }
      double variance = 0.0;
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) variance += g[i] * inputs.joint[i][j] * g[j];
      }
      const double sigma = standard_deviation(variance);
      const double ip = linear_impact_probability(d, radius, sigma);

      // The second-order step takes six components, but the sigma passed with them still carries
      // the spread of all N parameters.
      Vector6 g6{};
      Matrix6 state_block{};
      for (int i = 0; i < 6; ++i) {
        g6[i] = g[i];
        for (int j = 0; j < 6; ++j) state_block[i][j] = inputs.joint[i][j];
      }
      const Matrix6 h = encounter_geometry(r, ca.relative_position, g6, d);
      const SecondOrderStats s = gaussian_component_probability(d, radius, sigma, g6, h, state_block);

      rec = detail::impact_record(ca, orbit_id, object_id, radius, sigma, ip, g6);
      set_second_order_fields(rec, h, s);
    }

    // A record without a nonlinearity can still escalate when the threshold is negative, since 0 >
    // -0.5.
    if (threshold && rec.nonlinearity.value_or(0.0) > *threshold) {
      // The mixture integrates its components with the run's context; the
      // run goes on from the state the context had before.
      PropagationContext saved = context;
      std::vector<MixtureComponent> components;
      const std::optional<AgmEstimate> estimate = inputs.estimator(
          rec, inputs.initial, inputs.state_covariance, context, config, *threshold, 0, components);
      if (estimate) {
        rec.ip_agm = estimate->probability;
        rec.agm_components = estimate->components;
        // An estimate may come without components; it then fills the record's fields but adds no
        // mixture.
        if (!components.empty()) {
          mixtures.push_back(CloseApproachMixture{std::move(components), Epoch::from_mjd_tdb(ca.t_ca)});
        }
      }
      // Restores the context whether or not an estimate came back, so the next detection starts
      // from the same state.
      context = std::move(saved);
    }
    // Stored last because the escalation writes its results into this same record, which is moved
    // away here.
    impacts.push_back(std::move(rec));
  }
}

// The template body lives in this source file and the header declares these instances extern, so
// each jet type in the list must be instantiated here or its callers will not link.
#define TRELLINE_DEFINE_HIGHER_APPROACHES(T)                                                                 \
  template void record_close_approaches<T>(                                                                 \
      std::vector<events::DetectedCloseApproach<T>>&&, const HigherOrderImpactInputs<T::n>&,                 \
      PropagationContext&, const PropagationConfig&, std::vector<CloseApproachRecord>&,                     \
      std::vector<ImpactProbabilityRecord>&, std::vector<CloseApproachMixture>&);
TRELLINE_HIGHER_PIPELINE_JETS(TRELLINE_DEFINE_HIGHER_APPROACHES)
#undef TRELLINE_DEFINE_HIGHER_APPROACHES

}  // namespace trelline
