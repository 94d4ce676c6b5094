/*
 * Prepares one orbit for integration, picks a pipeline from its covariance and solved parameters,
 * and gathers what the run leaves behind. The preparation steps depend on each other: the
 * converted state feeds the overlap check, and its outcome decides which configuration and which
 * excluded bodies the later steps see. Most pipelines write into one shared OrbitAccumulators that
 * is finished after the switch, while ephemeris substitution and Monte Carlo return records of
 * their own. Failures of the input or the run come back as PropagationError values; FatalError is
 * thrown where an earlier step broke its promise to a later one.
 */
#include "trelline/propagation/orbit.hpp"

#include "trelline/fatal.hpp"
#include "trelline/propagation/assembly.hpp"
#include "trelline/propagation/dispatch.hpp"
#include "trelline/propagation/first_order.hpp"
#include "trelline/propagation/higher_order.hpp"
#include "trelline/propagation/joint.hpp"
#include "trelline/propagation/monte_carlo.hpp"
#include "trelline/propagation/overlap.hpp"
#include "trelline/propagation/pipeline.hpp"
#include "trelline/propagation/plain.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

// Unwraps the converted state. Another representation here means the conversion broke its
// contract, not that the caller's orbit is bad, so it throws instead of returning an error for the
// orbit.
CartesianCoordinates cartesian_of(const Coordinates& c) {
  if (c.representation != Representation::Cartesian) {
    throw FatalError("transform_coordinates_inner to Cartesian always returns Cartesian");
  }
  return cartesian_state(c);
}

// The pipelines that are not part of this entry yet.
PropagationError route_not_available(PipelineRoute route) {
  return PropagationError::not_implemented(text::format("the {}", pipeline_route_name(route)));
}

// The steps the floor let stand over tolerance during the orbit's runs, as
// the warning that says how many and how far over, when there were any.
void warn_of_floor_steps(const FloorStepTally& tally, const std::string& orbit_id,
                         std::vector<PropagationWarning>& warnings) {
  // A zero tally adds nothing, so callers can call this after any run without checking first.
  if (tally.steps == 0) return;
  warnings.push_back(
      StructuredWarning{StructuredWarning::StepsAcceptedAtFloor{orbit_id, tally.steps, tally.worst_ratio}});
}

}  // namespace

// Rows follow the legs, not the order of the targets, except under ephemeris substitution, which
// keeps the caller's order. The context is changed as well as read: the floor tally is reset, and
// an excluded body stays excluded after the call.
Result<OrbitPropagation, PropagationError> propagate_orbit(const std::string& orbit_id,
                                                           const std::optional<std::string>& object_id,
                                                           const Coordinates& coordinates,
                                                           const std::vector<double>& targets,
                                                           PropagationContext& context, const GmTable& gm,
                                                           const PropagationConfig& given_config) {
  // The tally lives in the context and grows during the runs. Without this reset, a reused context
  // would charge an earlier orbit's steps to this one.
  context.floor_steps = FloorStepTally{};
  // 1. The integration state, with a fresh conversion scratch per orbit.
  TransformCache cache(gm, context.system().spk.get());
  auto converted = to_integration_state(coordinates, given_config.frame, Origin::ssb(), cache);
  if (!converted.ok()) return err(PropagationError::transform(orbit_id, converted.error()));
  // A reference into converted, as solved below is into prepared, so both results must stay alive
  // and unmoved until the record is returned.
  const TransformResult& conversion = converted.value();
  const CartesianCoordinates start = cartesian_of(conversion.coordinates);
  const double t0 = start.t.mjd_tdb();

  // 2-9. The covariance pieces, the layout and the joint.
  auto prepared = prepare_solved_parameters(orbit_id, coordinates, conversion, context.nongrav, context.srp,
                                            context.thrust(), context.wide_cross);
  if (!prepared.ok()) return err(std::move(prepared).error());
  const SolvedParameters& solved = prepared.value();

  // 10. An orbit sitting on a perturber.
  const PropagationConfig* config = &given_config;
  // Declared outside the branch because config may point at it until the end of the function.
  // Below the overlap block, use config: given_config still includes the overlapping body.
  std::optional<PropagationConfig> excluded_config;
  const auto overlap = detect_ephemeris_overlap(context.system(), given_config, orbit_id, object_id, start, t0);
  if (overlap) {
    // Substitution needs no integration, so it returns before the start-inside-body check, the
    // pipelines and finish_orbit_record. Its record therefore carries no resolved kinds.
    if (given_config.ephemeris_overlap_policy == EphemerisOverlapPolicy::SubstituteSpk) {
      return substitute_from_ephemeris(context.system(), *overlap, orbit_id, targets, given_config.frame,
                                       conversion.coordinates.covariance);
    }
    excluded_config = exclude_overlapping_body(overlap->body, context, given_config);
    config = &*excluded_config;
  }
  // Has to follow the exclusion, which updates the context: an orbit sitting on a body that was
  // just excluded must not be refused for starting inside it.
  if (auto inside = start_inside_body(context, orbit_id, start, t0, config->frame)) return err(std::move(*inside));

  // 11-12. The two legs and the flags every pipeline gets.
  PipelineInputs in;
  in.orbit_id = orbit_id;
  in.object_id = object_id;
  in.start = start;
  in.t0 = t0;
  // Targets t0+10, t0-5, t0+20 give forward {t0+10, t0+20} and backward {t0-5}. A target equal to
  // t0 goes forward, duplicates are kept and NaN is dropped, so there can be fewer rows than
  // targets.
  std::tie(in.forward, in.backward) = split_targets(targets, t0);
  in.diagnostic_series =
      config->diagnostics.sensitivity || config->diagnostics.nonlinearity || config->diagnostics.lyapunov;

  // 13. The lists of the record.
  const bool has_cov = conversion.coordinates.covariance.has_value();
  OrbitAccumulators acc;
  acc.record.results.reserve(targets.size());
  acc.record.sensitivity = SensitivityRows::with_capacity(targets.size());
  // The Marsden coefficients are solved as a block, so one flag sets all three. With nothing
  // solved, the shape stays at its default.
  if (solved.n_solved() > 0) {
    SolvedShape shape;
    shape.has_a1 = shape.has_a2 = shape.has_a3 = solved.has_marsden;
    shape.has_dt = solved.has_dt;
    shape.has_amrat = solved.has_amrat;
    shape.n_thrust_corr = static_cast<unsigned>(solved.n_thrust_corr);
    acc.record.sensitivity.shape = shape;
  }
  if (config->stop_condition) acc.stop = StopCondition::for_orbit(*config->stop_condition, t0, has_cov);
  // The substitution policy has already returned, so an overlap here means the body was excluded.
  // Pushing the event now puts it ahead of those the run detects.
  if (overlap) acc.record.events.push_back(overlap->event);

  // 14. The pipeline.
  const bool wide = has_cov && solved.n_solved() > 0;
  // Wide needs both a state covariance and a solved parameter: DT solved without a covariance is
  // not wide. With a covariance, Marsden plus DT under SecondOrder is wide but not marsden_only,
  // and is refused.
  const DispatchDecision decision =
      choose_pipeline(config->uncertainty_method, has_cov, wide, solved.marsden_only(), config->compute_stm);
  const SolvedSet set{solved.has_marsden, solved.has_dt, solved.has_amrat, solved.n_thrust_corr};
  switch (decision.route) {
    case PipelineRoute::RefuseThirdOrderWide:
    case PipelineRoute::RefuseSecondOrderWide:
      return err(solved_set_refusal(decision.route, config->uncertainty_method, orbit_id, set));
    case PipelineRoute::Plain: {
      auto run = run_plain_pipeline(in, context, *config, acc);
      if (!run.ok()) return err(std::move(run).error());
      break;
    }
    case PipelineRoute::FirstOrder:
    case PipelineRoute::FirstOrderStm: {
      // Six partials: the orbit solves for nothing beyond its state here, or
      // has no covariance to carry the solved columns with.
      const Matrix6 p0 = has_cov ? *conversion.coordinates.covariance : Matrix6{};
      // Only the upper left 6x6 block is filled; the empty layout says there are no further
      // columns. Without a covariance the block is zero, and has_cov tells the pipeline not to
      // take that for a real one.
      Matrix17 joint{};
      for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 6; ++k) joint[i][k] = p0[i][k];
      }
      auto run = run_first_order_pipeline_of_width(in, joint, p0, has_cov, WideLayout{}, context, *config, acc);
      if (!run.ok()) return err(std::move(run).error());
      break;
    }
    case PipelineRoute::FirstOrderWide: {
      // The width is known only at run time, so an unsupported one is turned into an error before
      // any integration starts.
      if (!first_order_width_supported(solved.layout.width)) {
        return err(first_order_width_refusal(solved.layout.width));
      }
      if (!solved.joint) throw FatalError("an orbit routed to the wide first-order pipeline has its joint");
      auto run = run_first_order_pipeline_of_width(in, *solved.joint, *conversion.coordinates.covariance, true,
                                                   solved.layout, context, *config, acc);
      if (!run.ok()) return err(std::move(run).error());
      break;
    }
    case PipelineRoute::SecondOrder:
    case PipelineRoute::ThirdOrder:
    case PipelineRoute::SecondOrderMarsden:
    case PipelineRoute::ThirdOrderMarsden: {
      // Six variables carry the state covariance; nine the Marsden block of
      // the joint, which an orbit routed here always has.
      const bool marsden =
          decision.route == PipelineRoute::SecondOrderMarsden || decision.route == PipelineRoute::ThirdOrderMarsden;
      // Dereferenced unchecked: this relies on choose_pipeline sending an orbit without covariance
      // to the plain pipeline, whatever its method.
      const Matrix6& p0 = *conversion.coordinates.covariance;
      Matrix17 joint{};
      WideLayout layout;
      if (marsden) {
        if (!solved.joint) throw FatalError("the wide path implies a covariance and a solved parameter");
        joint = *solved.joint;
        layout = solved.layout;
      } else {
        for (int i = 0; i < 6; ++i) {
          for (int k = 0; k < 6; ++k) joint[i][k] = p0[i][k];
        }
      }
      const bool third = decision.route == PipelineRoute::ThirdOrder || decision.route == PipelineRoute::ThirdOrderMarsden;
      auto run = third ? propagate_third_order(in, p0, joint, layout, context, *config, acc)
                       : propagate_second_order(in, p0, joint, layout, context, *config, acc);
      if (!run.ok()) return err(std::move(run).error());
      break;
    }
    case PipelineRoute::MonteCarlo: {
      // The sampling pipeline fills the whole record itself: the overlap
      // event and the stop condition prepared above do not reach it.
      const auto* mc = config->uncertainty_method.get_if<UncertaintyMethod::MonteCarlo>();
      if (!mc || !has_cov) throw FatalError("an orbit routed to the Monte Carlo pipeline has its method and covariance");
      const Matrix6& p0 = *conversion.coordinates.covariance;
      Matrix17 joint{};
      WideLayout layout;
      // Here the presence of a joint, not the route, decides whether the solved parameters are
      // passed along with the state.
      if (solved.joint) {
        joint = *solved.joint;
        layout = solved.layout;
      } else {
        for (int i = 0; i < 6; ++i) {
          for (int k = 0; k < 6; ++k) joint[i][k] = p0[i][k];
        }
      }
      auto record = monte_carlo_propagate(in, context, *config, p0, joint, layout, mc->n_samples, mc->seed);
      // This branch returns past the common ending, so the floor warning must be added here or it
      // would be lost.
      if (record.ok()) warn_of_floor_steps(context.floor_steps, orbit_id, record.value().warnings);
      return record;
    }
    default:
      // A route with no case above ends as an error naming it, not as an empty record.
      return err(route_not_available(decision.route));
  }
  // The orbit still succeeds; the warning tells the caller that Auto could not use second order
  // for this set of solved parameters.
  if (decision.auto_second_order_unavailable) {
    acc.record.warnings.push_back(StructuredWarning{StructuredWarning::AutoSecondOrderUnavailableForSolvedShape{
        orbit_id, solved.has_amrat, solved.has_dt, solved.n_thrust_corr}});
  }
  warn_of_floor_steps(context.floor_steps, orbit_id, acc.record.warnings);

  // The record: stop warnings first, the cut at a fired stop, the kinds.
  finish_orbit_record(acc.record, acc.stop, config->uncertainty_method, orbit_id, object_id);
  // This is the covariance after conversion to the Cartesian integration state, not the one in the
  // caller's representation; it stays empty when the orbit has none.
  acc.record.initial_covariance = conversion.coordinates.covariance;
  // A member of a local is not moved implicitly on return, so the explicit move avoids copying the
  // whole record.
  return std::move(acc.record);
}

}  // namespace trelline
