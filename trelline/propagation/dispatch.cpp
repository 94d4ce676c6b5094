/*
 * Picks the propagation pipeline for one orbit and words the errors for combinations no pipeline
 * carries. The choice depends only on the arguments, and a refusal comes back as an ordinary route
 * value, so nothing fails at that point. The caller passes a refusal route on to
 * solved_set_refusal to get the error to report. First-order widths are checked separately, by a
 * predicate and its matching error.
 */
#include "trelline/propagation/dispatch.hpp"

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

// The rules overlap, so their order is part of the result: moving one can reroute orbits. For
// example, SecondOrder with has_cov, wide and marsden_only gives SecondOrderMarsden, while the
// same call without marsden_only falls through to RefuseSecondOrderWide.
DispatchDecision choose_pipeline(const UncertaintyMethod& method, bool has_cov, bool wide, bool marsden_only,
                                 bool compute_stm) {
  using M = UncertaintyMethod;
  const bool second = method.is<M::SecondOrder>() || method.is<M::GaussianMixture>() || method.is<M::Auto>();
  const bool third = method.is<M::ThirdOrder>();
  const bool first = method.is<M::FirstOrder>() || method.is<M::SigmaPoint>();
  using R = PipelineRoute;
  // Without a covariance, MonteCarlo matches none of the three order flags and drops to the
  // has_cov test near the end.
  if (method.is<M::MonteCarlo>() && has_cov) return {R::MonteCarlo};
  if (second && wide && marsden_only) return {R::SecondOrderMarsden};
  if (third && wide) return {marsden_only ? R::ThirdOrderMarsden : R::RefuseThirdOrderWide};
  if (third && has_cov) return {R::ThirdOrder};
  if (second && !wide && has_cov) return {R::SecondOrder};
  if (second && wide && !method.is<M::Auto>()) return {R::RefuseSecondOrderWide};
  // Auto with marsden_only has already left as SecondOrderMarsden, so the notice flag is set only
  // when second order was really given up.
  if (method.is<M::Auto>() && wide) return {R::FirstOrderWide, true};
  if (first && wide) return {R::FirstOrderWide};
  // compute_stm matters only here; with a covariance it has no effect on the route.
  if (!has_cov) return {compute_stm ? R::FirstOrderStm : R::Plain};
  // FirstOrder or SigmaPoint with a covariance; every other method with a
  // covariance has been decided above.
  return {R::FirstOrder};
}

std::string pipeline_route_name(PipelineRoute route) {
  switch (route) {
    case PipelineRoute::Plain:
      return "plain pipeline";
    case PipelineRoute::FirstOrderStm:
      return "Jet1<6> first-order pipeline with a zero covariance (compute_stm)";
    case PipelineRoute::FirstOrder:
      return "Jet1<6> first-order pipeline";
    case PipelineRoute::FirstOrderWide:
      return "first-order wide pipeline";
    case PipelineRoute::SecondOrder:
      return "Jet2<6> second-order pipeline";
    case PipelineRoute::SecondOrderMarsden:
      return "Jet2<9> second-order pipeline";
    case PipelineRoute::ThirdOrder:
      return "Jet3<6> third-order pipeline";
    case PipelineRoute::ThirdOrderMarsden:
      return "Jet3<9> third-order pipeline";
    case PipelineRoute::MonteCarlo:
      return "Monte Carlo pipeline";
    case PipelineRoute::RefuseThirdOrderWide:
      return "third-order refusal";
    case PipelineRoute::RefuseSecondOrderWide:
      return "second-order refusal";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new route lacks a name.
  return "unknown pipeline";
}

PropagationError solved_set_refusal(PipelineRoute route, const UncertaintyMethod& method, const std::string& orbit_id,
                                    const SolvedSet& s) {
  if (route == PipelineRoute::RefuseThirdOrderWide) {
    return PropagationError::not_implemented(text::format(
        "UncertaintyMethod::ThirdOrder with thrust-correction, SRP-AMRAT, or non-grav-DT covariance is not "
        "implemented (orbit_id = {}, ng_cov = {}, srp_amrat_var = {}, n_thrust_corr = {}). Use FirstOrder or Auto "
        "(both deliver the complete first-order wide covariance) or drop the extra covariance.",
        orbit_id, s.has_marsden, s.has_amrat, s.n_thrust_corr));
  }
  // A wrong route is a caller's error, so it throws instead of returning a PropagationError.
  if (route != PipelineRoute::RefuseSecondOrderWide) {
    throw FatalError("solved_set_refusal is only for the two refusal routes");
  }
  // Auto never gets this route from choose_pipeline, so two names are enough.
  const char* name = method.is<UncertaintyMethod::GaussianMixture>() ? "GaussianMixtureSecondOrder" : "SecondOrder";
  return PropagationError::not_implemented(text::format(
      "UncertaintyMethod::{} with SRP-AMRAT, non-grav-DT, or thrust-correction covariance is not implemented "
      "(orbit_id = {}, ng_cov = {}, srp_amrat_var = {}, dt_var = {}, n_thrust_corr = {}). Use FirstOrder or Auto "
      "(both deliver the complete first-order wide covariance) or drop the extra covariance.",
      name, orbit_id, s.has_marsden, s.has_amrat, s.has_dt, s.n_thrust_corr));
}

// Width 8 is a gap: 7 and 9 pass, 8 and 18 do not.
bool first_order_width_supported(std::size_t width) { return width == 7 || (width >= 9 && width <= 17); }

// Does not test the width itself. The list in the text is written by hand and must change together
// with first_order_width_supported.
PropagationError first_order_width_refusal(std::size_t width) {
  return PropagationError::not_implemented(text::format(
      "Jet1<{}> not supported (expected one of the wide_layout widths 7, 9, 10, 11, 12, 13, 14, 15, 16, 17)", width));
}

}  // namespace trelline
