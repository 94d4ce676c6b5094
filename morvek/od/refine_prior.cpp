/*
 * Builds the prior information matrix for refining one orbit from the covariances that orbit
 * declares. The main routine first checks and inverts the separate blocks the solve needs. If no
 * parameter is considered and the orbit declares no cross terms, it places those inverses on the
 * diagonal. Otherwise the engine assembles a joint covariance, whose columns are mapped from
 * declared to solved order before the solved part is inverted. Bad input comes back as an OdError,
 * while a block placed outside the 17 columns throws FatalError.
 */
#include "morvek/od/refine_prior.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "quennic/linalg/generic.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/refine_joint.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

OdError OdError::joint_covariance_refused(const trelline::PropagationError& error) {
  return prior_construction(
      trelline::text::format("the declared joint covariance was refused by the engine: {}", error.to_string()));
}

// Used when the solved part of the joint fails to invert. The wording relies on the block checks
// having run first, which leaves the cross terms as the cause.
OdError singular_joint_covariance_message() {
  return OdError::prior_construction(
      "every parameter block inverts individually; the assembled joint is singular — the supplied cross terms are "
      "inconsistent with the block variances");
}

namespace {

using trelline::Matrix3;
using trelline::ParamColumn;
using Kind = ParamColumn::Kind;

// A cross term counts when it is non-zero or NaN.
bool counts(double v) { return !(v == 0.0); }

// NaN fails the first comparison, so NaN, zero, negatives and infinity are all refused.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

// Writes rows and columns at to at + 2 and leaves the rest of the matrix alone. The last start
// that fits is 14, which fills columns 14, 15 and 16.
void put_block(Matrix17& m, std::size_t at, const Matrix3& b) {
  if (at + 3 > 17) throw trelline::FatalError("refine prior: a 3x3 block does not fit below column 17");
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) m[at + i][at + j] = b[i][j];
  }
}

void put_scalar(Matrix17& m, std::size_t at, double v) {
  if (at >= 17) throw trelline::FatalError("refine prior: a variance column lies beyond column 16");
  m[at][at] = v;
}

// Whether the layout solves or considers a parameter of this kind.
bool needed(const ParamLayout& layout, Kind kind) {
  // A parameter can be considered without having a solved slot, so this list is searched before
  // the slots. The first considered_count() entries must hold a value, since they are dereferenced
  // unchecked.
  for (std::size_t k = 0; k < layout.considered_count(); ++k) {
    if (layout.considered[k]->kind == kind) return true;
  }
  switch (kind) {
    case Kind::Marsden: return layout.marsden_slot.has_value();
    case Kind::DT: return layout.dt_slot.has_value();
    case Kind::AMRAT: return layout.amrat_slot.has_value();
    case Kind::Thrust: return layout.thrust_groups > 0;
  }
  return false;
}

// The inverse of the leading width x width block, the rest zero.
template <int N>
std::optional<Matrix17> invert_leading(const Matrix17& p) {
  // The matrix size is a template argument, so the block is copied into an N x N matrix, inverted
  // there and copied back into the 17 x 17 form.
  SolvedMatrix<N> a{};
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) a[i][j] = p[i][j];
  }
  const std::optional<SolvedMatrix<N>> inv = invert_normal_matrix<N>(a);
  if (!inv) return std::nullopt;
  Matrix17 out{};
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) out[i][j] = (*inv)[i][j];
  }
  return out;
}

// Turns the run-time width into the compile-time size that invert_leading needs, with one case per
// width in MORVEK_SOLVED_WIDTHS. An empty result means either a failed inversion or a width
// outside that list.
std::optional<Matrix17> invert_solved(const Matrix17& p, std::size_t width) {
  switch (width) {
#define MORVEK_INVERT_CASE(N) \
  case N: return invert_leading<N>(p);
    MORVEK_SOLVED_WIDTHS(MORVEK_INVERT_CASE)
#undef MORVEK_INVERT_CASE
    default: return std::nullopt;
  }
}

OdError missing_inverse(std::string_view what) {
  return OdError::solver_contract_violation(trelline::text::format(
      "the layout solves {} but no prior block was prepared for it — the layout and the orbit disagree", what));
}

}  // namespace

// Gathers what the orbit at index 0 declares. The state, extended and wide cross covariances are
// kept as pointers, not copies, so whatever they point to must outlive the result. Absent items
// leave their flag or pointer at its default.
DeclaredPriorBlocks refine_orbit_force_params(const trelline::Orbits& orbits,
                                              const trelline::Matrix6& state_covariance) {
  DeclaredPriorBlocks b;
  const auto& ng = orbits.non_grav_params(0);
  const auto& srp = orbits.srp_params(0);
  const auto& thrust = orbits.thrust_params(0);
  if (ng && ng->covariance) {
    b.marsden_covariance_present = true;
    b.marsden_covariance = *ng->covariance;
  }
  if (ng && ng->dt_variance) {
    b.dt_variance_present = true;
    b.dt_variance = *ng->dt_variance;
  }
  if (srp && srp->amrat_variance) {
    b.amrat_variance_present = true;
    b.amrat_variance = *srp->amrat_variance;
  }
  b.state_covariance = &state_covariance;
  if (thrust) b.correction_covariances = thrust->correction_covariances;
  const auto& extended = orbits.coordinates(0).extended_covariance;
  if (extended) b.extended_covariance = &*extended;
  const auto& wide = orbits.wide_cross(0);
  if (wide) b.wide_cross_covariance = &*wide;
  return b;
}

// Decides whether cross terms force the joint path. An extended covariance whose cross entries are
// all zero does not count, but a single NaN does, so it is not silently skipped. The wide carrier
// counts as soon as it is non-empty, and its values are not looked at.
bool orbit_declares_parameter_covariance(const trelline::Orbits& orbits) {
  const auto& extended = orbits.coordinates(0).extended_covariance;
  if (extended) {
    for (const auto& row : extended->cross) {
      for (double v : row) {
        if (counts(v)) return true;
      }
    }
  }
  const auto& wide = orbits.wide_cross(0);
  return wide && !wide->empty();
}

// Places the declared blocks on the diagonal in declared column order. Cross terms are not
// written, even when the blocks carry pointers to them, and a null state covariance leaves the
// leading 6 x 6 part zero.
Matrix17 refine_prior_layout(const DeclaredPriorBlocks& blocks) {
  const trelline::WideLayout layout =
      trelline::wide_layout(blocks.marsden_covariance_present, blocks.dt_variance_present,
                            blocks.amrat_variance_present, blocks.correction_covariances.size());
  Matrix17 d{};
  if (blocks.state_covariance) {
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) d[i][j] = (*blocks.state_covariance)[i][j];
    }
  }
  if (blocks.marsden_covariance_present && layout.marsden_slot) {
    // Only the first column of the slot is passed on, so this relies on the three columns being
    // consecutive.
    put_block(d, (*layout.marsden_slot)[0], blocks.marsden_covariance);
  }
  if (blocks.dt_variance_present && layout.dt_slot) put_scalar(d, *layout.dt_slot, blocks.dt_variance);
  if (blocks.amrat_variance_present && layout.amrat_slot) put_scalar(d, *layout.amrat_slot, blocks.amrat_variance);
  for (std::size_t i = 0; i < blocks.correction_covariances.size() && i < layout.thrust_slots.size(); ++i) {
    put_block(d, layout.thrust_slots[i][0], blocks.correction_covariances[i]);
  }
  return d;
}

// Finds a parameter by identity rather than by position, because solved and declared orders can
// differ. A slot without an identity and an identity without a column get separate messages.
trelline::Result<std::size_t, OdError> declared_column_for(const trelline::WideLayout& declared,
                                                           const std::optional<ParamColumn>& parameter) {
  if (!parameter) {
    return trelline::err(OdError::solver_contract_violation(
        "a solved or considered slot carries no parameter identity — the layout and the solved width disagree"));
  }
  if (const std::optional<std::size_t> slot = declared.slot_of(*parameter)) return *slot;
  return trelline::err(OdError::solver_contract_violation(
      trelline::text::format("parameter {} occupies no column in the orbit's declared layout — the orbit's "
                             "emission-determining fields changed after layout construction",
                             trelline::display(*parameter))));
}

trelline::Result<RefinePrior, OdError> assemble_refine_prior(const trelline::Orbits& orbits,
                                                             const std::string& orbit_id,
                                                             const ParamLayout& layout) {
  const auto& state_cov = orbits.coordinates(0).covariance;
  if (!state_cov) return trelline::err(OdError::no_covariance_on_orbit());
  const auto& ng = orbits.non_grav_params(0);
  const auto& srp = orbits.srp_params(0);
  const auto& thrust = orbits.thrust_params(0);
  const std::size_t width = layout.width;
  // The bounds protect the code below: a width under 6 would have no room for the state, and one
  // over 17 would overrun the fixed arrays.
  if (width < 6 || width == 8 || width > 17) return trelline::err(OdError::unsupported_solved_width(width));
  const std::size_t n_considered = layout.considered_count();

  // The blocks are inverted one by one first, so that a singular joint can
  // only be blamed on its cross terms.
  const std::optional<trelline::Matrix6> state_inverse = quennic::inverse<6>(*state_cov);
  if (!state_inverse) {
    return trelline::err(
        OdError::prior_construction("orbit state covariance is singular — cannot form the prior precision matrix"));
  }

  std::optional<Matrix3> marsden_inverse;
  // A missing covariance is not an error at this point, unlike for DT and AMRAT. If the parameters
  // are solved, the block-diagonal branch reports the missing inverse.
  if (needed(layout, Kind::Marsden) && ng && ng->covariance) {
    marsden_inverse = quennic::inverse<3>(*ng->covariance);
    if (!marsden_inverse) {
      return trelline::err(
          OdError::prior_construction("non-grav covariance is singular — cannot form the prior precision matrix"));
    }
  }

  std::optional<double> dt_variance;
  if (needed(layout, Kind::DT)) {
    if (!ng || !ng->dt_variance) return trelline::err(OdError::dt_prior_missing());
    // The block-diagonal branch divides by this variance, so it must be checked before use.
    if (!positive_finite(*ng->dt_variance)) {
      return trelline::err(OdError::prior_construction(trelline::text::format(
          "NonGravParams.dt_variance = {} is not a positive finite variance — cannot form the DT prior precision",
          *ng->dt_variance)));
    }
    dt_variance = *ng->dt_variance;
  }

  const auto singular_thrust = [](std::size_t segment) {
    return OdError::prior_construction(trelline::text::format(
        "thrust segment {} correction covariance is singular — cannot form the Δv prior precision", segment));
  };
  // Indexed by solved group, not by thrust segment. If thrust_group_index[0] is 2, entry 0 holds
  // the inverse for segment 2.
  std::array<std::optional<Matrix3>, 3> thrust_inverse{};
  if (layout.thrust_groups > 0) {
    if (!thrust || thrust->correction_covariances.empty()) return trelline::err(OdError::thrust_params_missing());
    for (std::size_t g = 0; g < layout.thrust_groups && g < 3; ++g) {
      const std::size_t segment = layout.thrust_group_index[g];
      if (segment >= thrust->correction_covariances.size()) {
        return trelline::err(OdError::thrust_prior_mismatch(layout.thrust_groups,
                                                            thrust->correction_covariances.size()));
      }
      thrust_inverse[g] = quennic::inverse<3>(thrust->correction_covariances[segment]);
      if (!thrust_inverse[g]) return trelline::err(singular_thrust(segment));
    }
  }
  for (std::size_t k = 0; k < n_considered; ++k) {
    const ParamColumn& c = *layout.considered[k];
    if (c.kind != Kind::Thrust) continue;
    if (!thrust) return trelline::err(OdError::thrust_params_missing());
    // A segment the orbit does not declare has no column either; the
    // declared-column lookup below names it.
    if (c.index >= thrust->correction_covariances.size()) continue;
    // The inverse itself is discarded; the call only tests for singularity, so that a bad
    // considered block is reported by its segment number.
    if (!quennic::inverse<3>(thrust->correction_covariances[c.index])) return trelline::err(singular_thrust(c.index));
  }

  std::optional<double> amrat_variance;
  if (needed(layout, Kind::AMRAT)) {
    if (!srp || !srp->amrat_variance) return trelline::err(OdError::amrat_prior_missing());
    if (!positive_finite(*srp->amrat_variance)) {
      return trelline::err(OdError::prior_construction(trelline::text::format(
          "SRP amrat_variance = {} is not a positive finite variance — cannot form the AMRAT prior precision",
          *srp->amrat_variance)));
    }
    amrat_variance = *srp->amrat_variance;
  }

  const DeclaredPriorBlocks blocks = refine_orbit_force_params(orbits, *state_cov);
  // Considered parameters always need the joint, because their covariance and their cross terms
  // with the solved columns are read from it.
  const bool joint = n_considered > 0 || orbit_declares_parameter_covariance(orbits);

  RefinePrior prior;
  prior.width = width;
  prior.considered_count = n_considered;

  if (!joint) {
    // Block-diagonal: the blocks inverted above are the inverse.
    Matrix17& info = prior.information;
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t j = 0; j < 6; ++j) info[i][j] = (*state_inverse)[i][j];
    }
    if (layout.marsden_slot) {
      if (!marsden_inverse) return trelline::err(missing_inverse("A1..A3"));
      put_block(info, *layout.marsden_slot, *marsden_inverse);
    }
    if (layout.dt_slot) {
      if (!dt_variance) return trelline::err(missing_inverse("DT"));
      // For a lone variance the information is its reciprocal: a variance of 4.0 gives 0.25.
      put_scalar(info, *layout.dt_slot, 1.0 / *dt_variance);
    }
    for (std::size_t g = 0; g < layout.thrust_groups && g < 3; ++g) {
      // Each entry read here holds a value, because the earlier loop had the same bounds and
      // returned at the first block that failed to invert.
      put_block(info, layout.thrust_slots[g][0], *thrust_inverse[g]);
    }
    if (layout.amrat_slot) {
      if (!amrat_variance) return trelline::err(missing_inverse("AMRAT"));
      put_scalar(info, *layout.amrat_slot, 1.0 / *amrat_variance);
    }
    return prior;
  }

  trelline::RefineJointInputs inputs;
  if (blocks.marsden_covariance_present) inputs.marsden_covariance = blocks.marsden_covariance;
  if (blocks.dt_variance_present) inputs.dt_variance = blocks.dt_variance;
  if (blocks.amrat_variance_present) inputs.amrat_variance = blocks.amrat_variance;
  inputs.state_covariance = *blocks.state_covariance;
  inputs.thrust_correction_covariances.assign(blocks.correction_covariances.begin(),
                                              blocks.correction_covariances.end());
  if (blocks.extended_covariance) inputs.extended = *blocks.extended_covariance;
  inputs.carrier = blocks.wide_cross_covariance;
  auto assembled = trelline::assemble_joint_for_refine(orbit_id, inputs);
  if (!assembled) return trelline::err(OdError::joint_covariance_refused(assembled.error()));
  // This matrix is in declared column order, so it must be read through the index maps built
  // below, not with solved indices.
  const Matrix17& d = assembled.value().joint;
  const trelline::WideLayout& declared = assembled.value().layout;

  // m(u): the declared column of solved column u.
  std::array<std::size_t, 17> m{};
  for (std::size_t u = 0; u < width; ++u) {
    if (u < 6) {
      // The six state columns sit first in both orders and map to themselves.
      m[u] = u;
      continue;
    }
    auto c = declared_column_for(declared, layout.parameter_at(u));
    if (!c) return trelline::err(std::move(c).error());
    m[u] = c.value();
  }
  std::array<std::size_t, kMaxParamColumns> ck{};
  for (std::size_t k = 0; k < n_considered; ++k) {
    auto c = declared_column_for(declared, layout.considered[k]);
    if (!c) return trelline::err(std::move(c).error());
    ck[k] = c.value();
  }
  for (std::size_t k = 0; k < n_considered; ++k) {
    for (std::size_t j = 0; j < n_considered; ++j) prior.considered_covariance[k][j] = d[ck[k]][ck[j]];
    // Rows are solved columns and columns are considered parameters. The values are copied
    // straight from the joint, so the clearing of cross terms in p further down does not affect
    // them.
    for (std::size_t u = 0; u < width; ++u) prior.considered_cross[u][k] = d[m[u]][ck[k]];
  }

  Matrix17 p{};
  for (std::size_t u = 0; u < width; ++u) {
    // The solved part is picked out before inverting, which leaves unsolved parameters out without
    // fixing their values. For a joint of [[2, 1], [1, 2]] with only the first column solved, this
    // gives 1/2, whereas inverting first and then picking would give 2/3.
    for (std::size_t v = 0; v < width; ++v) p[u][v] = d[m[u]][m[v]];
  }
  for (std::size_t j = 6; j < width; ++j) {
    // The flags start at the first parameter column, so solved column 6 reads entry 0. A flagged
    // column keeps its own variance but loses its cross terms with every other solved column.
    if (!layout.unbracketed[j - 6]) continue;
    std::size_t count = 0;
    for (std::size_t v = 0; v < width; ++v) {
      if (v == j) continue;
      // A pair counts once even if both halves are set. Between two flagged columns, it is counted
      // for the lower one only: if 6 and 7 are both flagged, their shared term is already zero
      // when 7 is reached.
      if (counts(p[j][v]) || counts(p[v][j])) ++count;
      p[j][v] = 0.0;
      p[v][j] = 0.0;
    }
    // The column recorded is the solved one, not the declared one, and a flagged column that had
    // nothing to drop leaves no record.
    if (count > 0) prior.dropped_cross_terms.push_back({orbit_id, j, count});
  }
  const std::optional<Matrix17> info = invert_solved(p, width);
  if (!info) return trelline::err(singular_joint_covariance_message());
  prior.information = *info;
  return prior;
}

}  // namespace morvek
