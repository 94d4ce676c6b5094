// Which pipeline carries one orbit: a pure function of the uncertainty
// method, whether the orbit has a state covariance, whether it solves for
// parameters beyond the state, whether those are exactly the Marsden A1-A3,
// and whether a transition matrix was asked for without a covariance.
//
// The rules are tried in a fixed order; the first that applies decides:
//   1. MonteCarlo with a covariance: the Monte Carlo pipeline.
//   2. SecondOrder, GaussianMixture, Auto, wide and Marsden-only: second
//      order over nine partials (state and A1-A3).
//   3. ThirdOrder, wide and Marsden-only: third order over nine partials.
//   4. ThirdOrder, wide otherwise: refused.
//   5. ThirdOrder, not wide, with a covariance: third order over six.
//   6. SecondOrder, GaussianMixture, Auto, not wide, with a covariance:
//      second order over six.
//   7. SecondOrder, GaussianMixture, wide otherwise: refused.
//   8. Auto, wide otherwise: first order over the whole width, with a
//      notice that second order could not carry the solved set.
//   9. FirstOrder, SigmaPoint, wide: first order over the whole width.
//  10. Any method without a covariance: first order over six partials with
//      a zero covariance when a transition matrix is wanted, else the plain
//      pipeline without partials.
//  11. FirstOrder, SigmaPoint with a covariance: first order over six.
#pragma once

#include <cstdint>
#include <string>

#include "trelline/errors.hpp"
#include "trelline/propagation/config.hpp"

namespace trelline {

enum class PipelineRoute : std::uint8_t {
  Plain = 0,              // plain doubles, no partials
  FirstOrderStm,          // Jet1<6> with a zero covariance, no impact evaluation
  FirstOrder,             // Jet1<6> with the 6x6 covariance
  FirstOrderWide,         // Jet1<N> with the top-left NxN block of the joint
  SecondOrder,            // Jet2<6> with the 6x6 covariance
  SecondOrderMarsden,     // Jet2<9> with the 9x9 block of the joint
  ThirdOrder,             // Jet3<6> with the 6x6 covariance
  ThirdOrderMarsden,      // Jet3<9> with the 9x9 block of the joint
  MonteCarlo,             // the sampling pipeline; writes the whole record
  RefuseThirdOrderWide,   // third order cannot carry the solved set
  RefuseSecondOrderWide,  // second order cannot carry the solved set
};

struct DispatchDecision {
  PipelineRoute route = PipelineRoute::Plain;
  // Auto fell back to first order: the record gets the notice saying why.
  bool auto_second_order_unavailable = false;
  bool operator==(const DispatchDecision&) const = default;
};

// See the file comment. `wide` implies `has_cov` for every orbit the entry
// builds; the rules are applied as written whatever the inputs.
DispatchDecision choose_pipeline(const UncertaintyMethod& method, bool has_cov, bool wide, bool marsden_only,
                                 bool compute_stm);

// A short name of a route for messages: "Jet1<6> first-order", ...
std::string pipeline_route_name(PipelineRoute route);

// The solved set of one orbit, as the refusals print it.
struct SolvedSet {
  bool has_marsden = false;
  bool has_dt = false;
  bool has_amrat = false;
  std::size_t n_thrust_corr = 0;
};

// The refusal of a method that cannot carry the solved set
// (RefuseThirdOrderWide, RefuseSecondOrderWide); the "Not implemented"
// error naming the method, the orbit and the solved set.
PropagationError solved_set_refusal(PipelineRoute route, const UncertaintyMethod& method, const std::string& orbit_id,
                                    const SolvedSet& solved);

// Whether a first-order instance exists for the width: 7 and 9 to 17.
bool first_order_width_supported(std::size_t width);
// "Not implemented: Jet1<{}> not supported (...)".
PropagationError first_order_width_refusal(std::size_t width);

}  // namespace trelline
