/*
 * Turns one orbit that carries a covariance into a batch of node orbits, and computes the
 * covariance of a cloud of wide vectors over chosen slots. The plan builder gathers the
 * solved-parameter variances, assembles the joint, picks the kept slots, has the nodes placed, and
 * writes each node back into coordinates and force parameters. Node vectors and node orbits share
 * one index order, which later steps rely on. Two dispatchers map the run-time number of kept
 * slots to a fixed-size kernel. Bad input comes back as an error naming the orbit, while a broken
 * internal assumption throws FatalError. Nothing is kept between calls.
 */
#include "trelline/propagation/sigma_point_plan.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using text::format;

// Row-major order: m[1][2] goes to out[5].
std::array<double, 9> flatten3(const Matrix3& m) {
  std::array<double, 9> out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) out[3 * r + c] = m[r][c];
  }
  return out;
}

// Six digits after the point and a plain signed exponent: -2.500000e-1,
// 1.000000e0; NaN, inf and -inf as everywhere in the message texts.
std::string exponent6(double v) {
  // NaN and infinities must leave before the printing below, because their printed text has no
  // exponent to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6e", v);
  std::string s(buf);
  // "-2.500000e-01" splits into "-2.500000" and "-01"; the sign is set aside and the leading zero
  // dropped, giving "-2.500000e-1". One digit is always left, so "+00" becomes "0".
  const std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string_view exp(s.c_str() + e + 1);
  const bool negative = exp.front() == '-';
  if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

// The band every node of a K-dimensional set must stay inside.
std::string k_band_note(std::size_t k) {
  // Each row of the Cholesky factor of a correlation matrix has unit length, so no entry exceeds 1
  // and no slot moves further than sqrt(K) sigma. For K = 9 that is 3 sigma, and a quantity that
  // must stay positive needs sigma below 1/3 of its nominal.
  const double root = std::sqrt(static_cast<double>(k));
  return format(
      "the unscented set spreads along K = {} estimated dimensions, so its extreme nodes sit at ±√K·σ = ±{:.3}σ "
      "and the admissible band is σ < 1/√K = {:.3} of the nominal. K counts every estimated parameter, so "
      "attaching a solved-parameter covariance tightens this bound without σ changing at all. Options: "
      "UncertaintyMethod::MonteCarlo, reduce the solve-for set to lower K, or supply a tighter element covariance "
      "if it overstates the fit",
      k, root, 1.0 / root);
}

// The refusal of node c's elements, or nothing when they are in their
// domain. A NaN fails none of the comparisons.
std::optional<std::string> element_refusal(Representation representation, const WideVector& node, std::size_t c,
                                           std::size_t k) {
  if (representation == Representation::Keplerian) {
    const double a = node[0], e = node[1];
    // The sign of a alone decides nothing, since a hyperbolic orbit has a < 0 and e > 1: a = -2, e
    // = 1.5 gives q = 1 and passes, while a = -2, e = 0.9 gives q = -0.2 and is refused.
    const double q = (1.0 - e) * a;
    if (q <= 0.0) {
      return format(
          "sigma point {} drove keplerian periapsis a(1-e) to {} AU (must be > 0; a = {}, e = {:.6}) — the "
          "Gaussian-in-elements assumption has broken down. {}",
          c, exponent6(q), exponent6(a), e, k_band_note(k));
    }
    // The periapsis test does not cover this case: a = 1, e = -1.5 gives q = 2.5. The squared
    // periapsis speed is proportional to 1 + e, so it would be negative. Values from -1 up to 0
    // are let through.
    if (e < -1.0) {
      return format("sigma point {} drove keplerian eccentricity e to {:.6} (must be >= -1 for a real periapsis "
                    "speed). {}",
                    c, e, k_band_note(k));
    }
  } else if (representation == Representation::Cometary) {
    // Periapsis distance is itself an element here, so it is tested directly, without e.
    const double q = node[0], e = node[1];
    if (q <= 0.0) {
      return format(
          "sigma point {} drove cometary periapsis distance q to {} AU (must be > 0) — the Gaussian-in-elements "
          "assumption has broken down for this poorly-constrained orbit. {}",
          c, exponent6(q), k_band_note(k));
    }
    if (e < -1.0) {
      return format("sigma point {} drove cometary eccentricity e to {:.6} (must be >= -1 for a real periapsis "
                    "speed). {}",
                    c, e, k_band_note(k));
    }
  }
  // Other representations have no domain test here and are accepted as they are.
  return std::nullopt;
}

constexpr const char* kStateNames[6] = {"x", "y", "z", "vx", "vy", "vz"};

}  // namespace

std::string display(UtError e) {
  switch (e) {
    case UtError::NotPositiveDefinite:
      return "covariance is not positive-definite";
    case UtError::NonFinite:
      return "mean or covariance contains NaN/Inf";
    case UtError::NonPositiveScale:
      return "scaled unscented transform has non-positive N + lambda";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default, so
  // compilers can warn when a new one is not handled.
  return "covariance is not positive-definite";
}

// Only builds the text; the kernels, both dispatchers and the plan builder throw it themselves.
std::string sigma_width_unreachable(std::size_t k) {
  return format(
      "internal error: entered unreachable code: sigma-point spread width {} outside 6..=17: the six state "
      "columns are always kept, and both assembly sites refuse layout.width > MAX_WIDE before reaching here — "
      "`wide_layout` itself imposes no such bound",
      k);
}

// The list of cases must match the instantiated kernels: a case without its instance fails to
// link, and an instance without its case cannot be reached from here.
Result<std::vector<WideVector>, UtError> sigma_point_node_vectors(const Matrix17& joint,
                                                                  std::span<const std::size_t> kept,
                                                                  const WideVector& nominal) {
#define TRELLINE_SIGMA_NODES_CASE(K) \
  case K:                            \
    return sigma_point_nodes_k<K>(joint, kept, nominal);
  switch (kept.size()) {
    TRELLINE_SIGMA_NODES_CASE(6)
#if QUENNIC_ALL_JET_TYPES
    TRELLINE_SIGMA_NODES_CASE(7)
    TRELLINE_SIGMA_NODES_CASE(8)
    TRELLINE_SIGMA_NODES_CASE(9)
    TRELLINE_SIGMA_NODES_CASE(10)
    TRELLINE_SIGMA_NODES_CASE(11)
    TRELLINE_SIGMA_NODES_CASE(12)
    TRELLINE_SIGMA_NODES_CASE(13)
    TRELLINE_SIGMA_NODES_CASE(14)
    TRELLINE_SIGMA_NODES_CASE(15)
    TRELLINE_SIGMA_NODES_CASE(16)
    TRELLINE_SIGMA_NODES_CASE(17)
#endif
    default:
      break;
  }
#undef TRELLINE_SIGMA_NODES_CASE
  // Tells a valid width that this build lacks, such as 8 without QUENNIC_ALL_JET_TYPES, from a
  // width that is wrong in every build.
  if (kept.size() >= kMinSigmaWidth && kept.size() <= kMaxSigmaWidth) {
    throw FatalError(format("the sigma-point kernels have no instance of width {} in this build", kept.size()));
  }
  throw FatalError(sigma_width_unreachable(kept.size()));
}

// Covers the same widths as the node dispatcher, so a node set that can be placed can also have
// its covariance taken. Change the two lists together.
Matrix17 sigma_point_covariance(const std::vector<WideVector>& samples, std::span<const std::size_t> kept) {
#define TRELLINE_SIGMA_COVARIANCE_CASE(K) \
  case K:                                 \
    return sigma_point_covariance_k<K>(samples, kept);
  switch (kept.size()) {
    TRELLINE_SIGMA_COVARIANCE_CASE(6)
#if QUENNIC_ALL_JET_TYPES
    TRELLINE_SIGMA_COVARIANCE_CASE(7)
    TRELLINE_SIGMA_COVARIANCE_CASE(8)
    TRELLINE_SIGMA_COVARIANCE_CASE(9)
    TRELLINE_SIGMA_COVARIANCE_CASE(10)
    TRELLINE_SIGMA_COVARIANCE_CASE(11)
    TRELLINE_SIGMA_COVARIANCE_CASE(12)
    TRELLINE_SIGMA_COVARIANCE_CASE(13)
    TRELLINE_SIGMA_COVARIANCE_CASE(14)
    TRELLINE_SIGMA_COVARIANCE_CASE(15)
    TRELLINE_SIGMA_COVARIANCE_CASE(16)
    TRELLINE_SIGMA_COVARIANCE_CASE(17)
#endif
    default:
      break;
  }
#undef TRELLINE_SIGMA_COVARIANCE_CASE
  if (kept.size() >= kMinSigmaWidth && kept.size() <= kMaxSigmaWidth) {
    throw FatalError(format("the sigma-point kernels have no instance of width {} in this build", kept.size()));
  }
  throw FatalError(sigma_width_unreachable(kept.size()));
}

// The steps run from cheap checks to node building, and the first failure ends the build, so a
// partly filled plan is never returned.
Result<std::optional<SigmaPointPlan>, PropagationError> build_sigma_point_plan(const Orbits& orbits,
                                                                               std::size_t index) {
  const Coordinates& coords = orbits.coordinates(index);
  // No covariance is a success holding an empty optional, not an error, so a caller has to test
  // both the result and the optional in it.
  if (!coords.covariance) return std::optional<SigmaPointPlan>{};
  const std::string& orbit_id = orbits.orbit_id(index);
  const std::optional<NonGravParams>& non_grav = orbits.non_grav_params(index);
  const std::optional<SRPForceParams>& srp = orbits.srp_params(index);
  const std::optional<ThrustParams>& thrust = orbits.thrust_params(index);

  // These flags test that a covariance is present, not that it is non-zero. A zero variance still
  // gets its slot in the layout; whether the slot is spread is settled later through `kept`.
  const bool has_marsden = non_grav && non_grav->covariance;
  const bool dt = non_grav && non_grav->dt_variance;
  const bool amrat = srp && srp->amrat_variance;
  const std::size_t n_thrust = thrust ? thrust->correction_covariances.size() : 0;
  WideLayout layout = wide_layout(has_marsden, dt, amrat, n_thrust);
  // Must come before anything is filled: the joint and the wide vectors have a fixed size, and a
  // wider layout would index past them.
  if (layout.width > kMaxWide) {
    return err(PropagationError::not_implemented(
        format("orbit {}: solved-parameter width {} exceeds the maximum supported width {}; reduce the number of "
               "solved thrust-correction covariances",
               orbit_id, layout.width, kMaxWide)));
  }

  // Each block gives its first slot, a flag that is true for a single variance and false for a 3x3
  // block, and the values in row-major order.
  std::vector<ParamBlock> blocks;
  if (has_marsden && layout.marsden_slot) {
    blocks.push_back({(*layout.marsden_slot)[0], false, flatten3(*non_grav->covariance)});
  }
  if (dt && layout.dt_slot) blocks.push_back({*layout.dt_slot, true, {*non_grav->dt_variance}});
  if (amrat && layout.amrat_slot) blocks.push_back({*layout.amrat_slot, true, {*srp->amrat_variance}});
  // Slot s belongs to correction covariance s. `thrust` is dereferenced here, so the layout must
  // hold no thrust slots when n_thrust is 0.
  for (std::size_t s = 0; s < layout.thrust_slots.size(); ++s) {
    blocks.push_back({layout.thrust_slots[s][0], false, flatten3(thrust->correction_covariances[s])});
  }

  // An all-zero cross block says nothing; a NaN entry counts as non-zero.
  std::optional<ExtendedCovariance> extended;
  if (coords.extended_covariance) {
    bool nonzero = false;
    for (const auto& row : coords.extended_covariance->cross) {
      for (double v : row) nonzero = nonzero || !(v == 0.0);
    }
    if (nonzero) extended = coords.extended_covariance;
  }
  const std::optional<WideCrossCovariance>& carrier = orbits.wide_cross(index);
  // An empty carrier is passed as null, just like an absent one.
  const WideCrossCovariance* carrier_ptr = carrier && !carrier->empty() ? &*carrier : nullptr;

  auto assembled =
      assemble_state_param_joint(orbit_id, *coords.covariance, layout, blocks, extended, carrier_ptr, std::nullopt);
  if (!assembled) return err(std::move(assembled).error());
  // A reference into `assembled`, which must stay alive and unmoved until the plan takes its copy
  // at the end.
  const Matrix17& joint = assembled.value();

  std::vector<std::size_t> kept{0, 1, 2, 3, 4, 5};
  // A six-wide joint has no parameter slots to choose from. Otherwise the active slots from 6 up
  // are appended; those below 6 are skipped because they are already listed. Active slots 0..5, 6
  // and 8 give K = 8, and slot 7 keeps its nominal in every node.
  if (layout.width >= 7) {
    auto active = check_joint_finite(joint, layout.width, orbit_id);
    if (!active) return err(std::move(active).error());
    for (std::size_t slot : active.value()) {
      if (slot >= 6) kept.push_back(slot);
    }
  }
  const std::size_t k = kept.size();

  ForceParameters params{non_grav, srp, thrust};
  std::array<double, 6> elements{};
  for (std::size_t i = 0; i < 6; ++i) elements[i] = coords.elements[i];
  const WideVector nominal = gather_wide_nominal(elements, layout, params);
  if (k < kMinSigmaWidth || k > kMaxSigmaWidth) throw FatalError(sigma_width_unreachable(k));

  // Checked before placement, which divides by the square roots of these variances. A zero would
  // otherwise surface there as a bare NonFinite without naming the component. The negated test
  // also catches NaN.
  for (std::size_t s = 0; s < 6; ++s) {
    const double var = joint[s][s];
    if (!(var > 0.0) || !std::isfinite(var)) {
      return err(PropagationError::sigma_point(
          orbit_id, format("state component {} (joint[{}][{}]) has variance {}, which is not a positive real "
                           "number — the sigma-point set spreads along every state element, so none of the six "
                           "may be declared exactly known or carry a negative variance",
                           kStateNames[s], s, s, text::exponent(var))));
    }
  }

  auto placed = sigma_point_node_vectors(joint, kept, nominal);
  if (!placed) {
    return err(PropagationError::sigma_point(
        orbit_id,
        format("{} (correlation matrix over the {} estimated dimensions). Every kept row has positive variance, so "
               "this is a RANK deficiency, not a degenerate row: some combination of the kept directions is exactly "
               "determined by the others (|corr| saturated at 1). Monte Carlo accepts that case — its eigen factor "
               "clamps the null direction to zero spread — but a node construction needs a Cholesky, and a "
               "singular matrix has none",
               display(placed.error()), k)));
  }
  std::vector<WideVector> node_vectors = std::move(placed).value();

  const std::size_t n_nodes = node_vectors.size();
  std::vector<std::string> ids;
  std::vector<Coordinates> node_coords;
  std::vector<ForceParameters> node_params;
  ids.reserve(n_nodes);
  node_coords.reserve(n_nodes);
  node_params.reserve(n_nodes);
  for (std::size_t c = 0; c < n_nodes; ++c) {
    const WideVector& node = node_vectors[c];
    // Node 0 is tested too, so a nominal already outside its domain is refused. One bad node
    // rejects the whole set, since dropping it would break the symmetry that makes the spread
    // match the joint.
    if (auto refusal = element_refusal(coords.representation, node, c, k)) {
      return err(PropagationError::sigma_point(orbit_id, std::move(*refusal)));
    }
    // Each node starts from a fresh copy of the orbit's parameters, so values applied to one node
    // cannot carry over into the next.
    ForceParameters own{non_grav, srp, thrust};
    auto applied =
        apply_wide_sample(own, layout, node, orbit_id, format("sigma point {}", c), DrawKind::SigmaPoint, k);
    if (!applied) return err(std::move(applied).error());

    Coordinates nc = coords;
    for (std::size_t i = 0; i < 6; ++i) nc.elements[i] = node[i];
    // A node is a single point; the uncertainty lies in the spread of the set. Without a
    // covariance, a node passed to this builder again yields no plan instead of being spread a
    // second time.
    nc.covariance.reset();
    nc.extended_covariance.reset();
    // The suffix is the node index: K = 6 gives __sigma_0, the nominal, to __sigma_12.
    ids.push_back(format("{}__sigma_{}", orbit_id, c));
    node_coords.push_back(std::move(nc));
    node_params.push_back(std::move(own));
  }

  auto batch = Orbits::create(std::move(ids), std::move(node_coords));
  if (!batch) return err(PropagationError::not_implemented(batch.error().to_string()));
  Orbits nodes = std::move(batch).value();
  // The batch is created from ids and coordinates alone, so the force parameters are attached
  // afterwards, matched by node index.
  for (std::size_t c = 0; c < n_nodes; ++c) {
    nodes.set_non_grav_params(c, std::move(node_params[c].nongrav));
    nodes.set_srp_params(c, std::move(node_params[c].srp));
    nodes.set_thrust_params(c, std::move(node_params[c].thrust));
  }

  // Without a Marsden covariance the block is zero, and has_marsden tells that apart from a
  // covariance that really is zero. The moves empty the locals, so nothing may read them after
  // this.
  return std::optional<SigmaPointPlan>(SigmaPointPlan{std::move(layout), has_marsden,
                                                      has_marsden ? *non_grav->covariance : Matrix3{},
                                                      std::move(nodes), std::move(kept), std::move(node_vectors),
                                                      joint, index});
}

}  // namespace trelline
