/*
 * Propagates a batch of orbits once to first order, then replaces the covariances of those orbits
 * that have a sigma-point plan with the spread of a small cloud of node orbits.
 * propagate_sigma_points owns the run: nominal propagation, all plans, then one cloud per plan,
 * each handed to apply_sigma_point_cloud, which edits the nominal result in place. The nominal and
 * cloud results are flat row lists cut up by rows_per_orbit, so offsets are summed from those
 * counts before a row is read. Nominal and cloud rows are paired by exact epoch. Helpers split
 * each row's joint covariance into a state block, Marsden terms and a wide carrier.
 */
#include "trelline/propagation/sigma_points.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "trelline/fatal.hpp"
#include "trelline/messages.hpp"
#include "trelline/propagation/batch.hpp"
#include "trelline/states/event_geometry.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

using text::format;

// The IEEE 754 total order of doubles as a signed integer order.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping the 63 low bits of a negative value reverses its order, so larger magnitudes sort
  // lower. For example -0.0 becomes -1, just below +0.0 at 0. NaNs get a definite place too, which
  // keeps the bisection well defined.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// The last row of [begin, end) whose epoch is not after t, searched by
// bisection (the rows of one node rise in epoch); nothing when every row is
// after t or the range is empty.
std::optional<std::size_t> last_row_not_after(const StateBatch& states, std::size_t begin, std::size_t end,
                                              double t) {
  const std::int64_t key = total_order_key(t);
  std::size_t lo = begin, hi = end;  // first row after t lies in [lo, hi]
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // Equal epochs move lo up, so among duplicates the last one is found. With epochs 1, 2, 4 and
    // t = 3: mid 1 gives lo = 2, mid 2 gives hi = 2, and the result is row 1.
    if (total_order_key(states.coordinates()[mid].t.mjd_tdb()) <= key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == begin) return std::nullopt;
  return lo - 1;
}

// Turns a wide slot number into its index in the compacted covariance, which has a row and column
// per kept slot. Nothing means the slot is not estimated and has no cloud statistics.
std::optional<std::size_t> position_of(const std::vector<std::size_t>& kept, std::size_t slot) {
  for (std::size_t p = 0; p < kept.size(); ++p) {
    if (kept[p] == slot) return p;
  }
  return std::nullopt;
}

// The carrier of one complete row: state cross terms of every estimated
// non-Marsden column from the cloud, pair terms from the input joint. The
// Marsden state terms live in the extended covariance, and the pairs inside
// the Marsden block or inside one thrust segment in their own blocks.
std::optional<WideCrossCovariance> row_carrier(const SigmaPointPlan& plan, const Matrix17& c) {
  const WideLayout& layout = plan.layout;
  // With no dt, AMRAT or thrust column the parameters are Marsden at most, and those terms travel
  // in the extended covariance.
  if (!layout.dt_slot && !layout.amrat_slot && layout.thrust_slots.empty()) return std::nullopt;
  const std::vector<ParamColumn> columns = layout.param_columns();
  std::vector<std::size_t> slots;
  std::vector<std::optional<std::size_t>> positions;
  for (const ParamColumn& column : columns) {
    const std::optional<std::size_t> slot = layout.slot_of(column);
    if (!slot) throw FatalError("enumerated from this layout");
    // The slot indexes the fixed-size joint matrix below, so it must be checked before that use.
    if (*slot >= kMaxWide) throw FatalError(format("wide slot {} is outside the 17 columns", *slot));
    slots.push_back(*slot);
    positions.push_back(position_of(plan.kept_slots, *slot));
  }
  WideCrossCovariance carrier;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind == ParamColumn::Kind::Marsden || !positions[i]) continue;
    Vector6 v{};
    // c is indexed by position among the kept slots, the joint by slot. With kept slots 0 to 7 and
    // then AMRAT, the AMRAT column of c is 8, whatever its slot number.
    for (std::size_t s = 0; s < 6; ++s) v[s] = c[s][*positions[i]];
    carrier.set_state_param(columns[i], v);
  }
  // Each unordered pair is visited once. Two fully estimated thrust segments give 15 pairs, less 3
  // inside each segment, so 9 are stored; a pair with zero covariance is stored too.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!positions[i]) continue;
    for (std::size_t j = i + 1; j < columns.size(); ++j) {
      if (!positions[j]) continue;
      const ParamColumn& a = columns[i];
      const ParamColumn& b = columns[j];
      if (a.kind == ParamColumn::Kind::Marsden && b.kind == ParamColumn::Kind::Marsden) continue;
      if (a.kind == ParamColumn::Kind::Thrust && b.kind == ParamColumn::Kind::Thrust && a.index == b.index) continue;
      carrier.set_param_pair(a, b, plan.joint[slots[i]][slots[j]]);
    }
  }
  if (carrier.empty()) return std::nullopt;
  return carrier;
}

// Only the state cross terms come from the cloud; the 3x3 parameter block is copied from the plan,
// since parameters do not change along the run. An axis that is not estimated gets a zero cross
// column.
std::optional<ExtendedCovariance> row_extended(const SigmaPointPlan& plan, const Matrix17& c) {
  if (!plan.layout.marsden_slot || !plan.has_marsden) return std::nullopt;
  ExtendedCovariance e;
  for (std::size_t a = 0; a < 3; ++a) {
    const std::optional<std::size_t> p = position_of(plan.kept_slots, (*plan.layout.marsden_slot)[a]);
    for (std::size_t i = 0; i < 6; ++i) e.cross[i][a] = p ? c[i][*p] : 0.0;
  }
  e.params = plan.marsden_block;
  return e;
}

}  // namespace

void apply_sigma_point_cloud(const SigmaPointPlan& plan, const std::string& id, const PropagationResult& cloud,
                             const PropagationConfig& config, bool cloud_stops, PropagationResult& nominal,
                             std::vector<RetainedSamples>& retained) {
  const std::size_t n_nodes = plan.node_vectors.size();
  const std::size_t k = plan.kept_slots.size();
  if (k < kMinSigmaWidth || k > kMaxSigmaWidth) throw FatalError(sigma_width_unreachable(k));
  if (n_nodes != 2 * k + 1) throw FatalError("a sigma-point plan holds 2K+1 nodes");
  if (cloud.rows_per_orbit.size() < n_nodes) throw FatalError("the cloud run propagated every sigma point");
  if (nominal.rows_per_orbit.size() <= plan.orbit_index) {
    throw FatalError("the nominal run propagated every input orbit");
  }
  // Prefix sums: node c owns cloud rows start[c] up to but not including start[c + 1]. Counts 2,
  // 2, 1 give 0, 2, 4, 5.
  std::vector<std::size_t> start(n_nodes + 1, 0);
  for (std::size_t c = 0; c < n_nodes; ++c) start[c + 1] = start[c] + cloud.rows_per_orbit[c];
  // Bounds every later read of the cloud rows, both for the statistics and for the retained
  // trajectories.
  if (start[n_nodes] > cloud.states.size()) throw FatalError("the cloud run propagated every sigma point");

  // Each node's earliest impact; a NaN epoch never wins.
  std::vector<std::optional<double>> impact(n_nodes);
  // A run without the stop condition may leave rows after an impact, so those have to be excluded
  // by epoch here.
  if (!cloud_stops) {
    for (const EventRecord& e : cloud.events) {
      if (e.kind() != events::EventKind::Impact) continue;
      const double t = e.epoch().mjd_tdb();
      for (std::size_t c = 0; c < n_nodes; ++c) {
        if (e.orbit_id != plan.nodes.orbit_id(c)) continue;
        // A NaN is stored only while no number is known, and the next numeric epoch replaces it.
        if (!impact[c] || t < *impact[c] || std::isnan(*impact[c])) impact[c] = t;
      }
    }
  }

  // With counts 2, 2, 2 and orbit index 1 the orbit's rows are 2 and 3.
  std::size_t row_start = 0;
  for (std::size_t i = 0; i < plan.orbit_index; ++i) row_start += nominal.rows_per_orbit[i];
  const std::size_t row_end = row_start + nominal.rows_per_orbit[plan.orbit_index];
  if (row_end > nominal.states.size()) throw FatalError("the nominal run propagated every input orbit");

  std::vector<WideVector> samples;
  samples.reserve(n_nodes);
  for (std::size_t r = row_start; r < row_end; ++r) {
    const double t = nominal.states.coordinates()[r].t.mjd_tdb();
    samples.clear();
    for (std::size_t c = 0; c < n_nodes; ++c) {
      // A row exactly at the impact epoch still counts. The negated comparison also drops a node
      // whose only impact epochs are NaN, from every row.
      if (!cloud_stops && impact[c] && !(*impact[c] >= t)) continue;
      const std::optional<std::size_t> row = last_row_not_after(cloud.states, start[c], start[c + 1], t);
      // The search returns the nearest earlier row, which may belong to another epoch; a row even
      // one ulp early is refused, so states of different times never mix.
      if (!row || !(cloud.states.coordinates()[*row].t.mjd_tdb() == t)) continue;
      const CartesianCoordinates& s = cloud.states.coordinates()[*row];
      // Starts from the node's initial vector so that the parameter slots keep their values; only
      // the six state slots are overwritten.
      WideVector x = plan.node_vectors[c];
      x[0] = s.x, x[1] = s.y, x[2] = s.z, x[3] = s.vx, x[4] = s.vy, x[5] = s.vz;
      samples.push_back(x);
    }
    // The statistics need the full node set. All three covariances are cleared, otherwise the
    // nominal run's first-order values would remain and pass for cloud results.
    if (samples.size() != n_nodes) {
      nominal.states.set_covariance_at(r, std::nullopt);
      nominal.states.set_extended_covariance_at(r, std::nullopt);
      nominal.states.set_wide_cross_at(r, std::nullopt);
      nominal.diagnostics.warnings.push_back(PropagationWarning{
          StructuredWarning::SigmaPointCloudIncomplete{id, t, samples.size(), n_nodes}});
      continue;
    }
    const Matrix17 c = sigma_point_covariance(samples, plan.kept_slots);
    // The leading 6x6 is the state block because the kept slots begin with the six state elements,
    // all of which must be estimated.
    Matrix6 state{};
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) state[a][b] = c[a][b];
    }
    nominal.states.set_covariance_at(r, state);
    nominal.states.set_extended_covariance_at(r, row_extended(plan, c));
    nominal.states.set_wide_cross_at(r, row_carrier(plan, c));
  }

  if (plan.orbit_index < nominal.chains.size()) {
    SensitivityChain& chain = nominal.chains[plan.orbit_index];
    // Keeps the chain's length and gives each of its links the same tag.
    chain.resolved_kinds.assign(chain.size(), ResolvedKind{ResolvedKind::Tag::SigmaPoint, 0});
  }

  if (config.sample_retention) {
    const std::uint64_t stride = config.sample_retention->epoch_stride;
    // A zero stride would keep the loop below on the same row forever.
    if (stride == 0) throw FatalError("sample_retention.epoch_stride must be at least 1");
    RetainedSamples set;
    set.orbit_id = id;
    set.drawn = n_nodes;
    for (std::size_t c = 0; c < n_nodes; ++c) {
      RetainedSample sample;
      sample.name = format("{}__sigma_{}", id, c);
      // Counting starts at the node's first row, so that one is kept whenever it exists: five rows
      // at stride 2 keep rows 0, 2 and 4, and a stride beyond the row count keeps the first alone.
      for (std::size_t row = start[c]; row < start[c + 1]; row += stride) {
        const CartesianCoordinates& s = cloud.states.coordinates()[row];
        sample.epochs.push_back(s.t.mjd_tdb());
        sample.positions.push_back({s.x, s.y, s.z});
      }
      set.samples.push_back(std::move(sample));
    }
    retained.push_back(std::move(set));
  }
}

Result<PropagationResult, PropagationError> propagate_sigma_points(const Orbits& orbits,
                                                                   const std::vector<Epoch>& epochs,
                                                                   const BuiltSystem& system,
                                                                   const PropagationConfig& config, double n_sigma,
                                                                   std::uint64_t samples_per_plane) {
  // NaN compares unequal to 1.0 and is refused as well. The orbit id is left empty because the
  // refusal concerns the call, not one orbit.
  if (!(n_sigma == 1.0) || samples_per_plane != 8) {
    return err(PropagationError::sigma_point(
        "", format("legacy shell parameters (n_sigma = {}, samples_per_plane = {}) are not supported by the "
                   "canonical 2N+1 sigma-point construction; use the defaults (1.0, 8)",
                   n_sigma, samples_per_plane)));
  }

  // The nominal run carries the covariances to first order and nothing
  // else; the nodes carry none, so they take the plain path.
  PropagationConfig nominal_config = config.clone();
  nominal_config.uncertainty_method.value = UncertaintyMethod::FirstOrder{};
  nominal_config.diagnostics = DiagnosticsConfig{};
  nominal_config.diagnostics.sample_stride = 1;
  nominal_config.sample_retention.reset();
  nominal_config.compute_stm = false;
  nominal_config.integration.cache_integrator_steps = false;
  PropagationConfig cloud_config = nominal_config.clone();
  // The clones keep the caller's stop condition, so this flag describes the nominal run too. It
  // decides the cloud's epochs and whether impacts are consulted.
  const bool cloud_stops = cloud_config.stop_condition.has_value();

  const BPCSet* orientation = system.system().bpc.get();
  auto run = propagate_batch(orbits, epochs, system.system_share(), nominal_config);
  if (!run) return run;
  PropagationResult nominal = std::move(run).value();
  if (orientation != nullptr) enrich_event_geometry(nominal, *orientation, nominal_config, epochs);

  std::vector<SigmaPointPlan> plans;
  // All plans are built before the first cloud runs, so one orbit that cannot be planned fails the
  // whole batch early. An orbit without a covariance yields no plan; plans can therefore be fewer
  // than orbits, and each carries its own orbit_index.
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    auto plan = build_sigma_point_plan(orbits, i);
    if (!plan) return err(std::move(plan).error());
    if (plan.value()) plans.push_back(std::move(*plan.value()));
  }
  if (plans.empty()) return nominal;

  // Every node is kept under retention, whatever max_samples says: a set
  // has at most 35 nodes, and the statistics need all of them anyway.
  std::vector<RetainedSamples> retained;
  for (const SigmaPointPlan& plan : plans) {
    if (nominal.rows_per_orbit.size() <= plan.orbit_index) {
      throw FatalError("the nominal run propagated every input orbit");
    }
    std::size_t first = 0;
    for (std::size_t i = 0; i < plan.orbit_index; ++i) first += nominal.rows_per_orbit[i];
    const std::size_t count = nominal.rows_per_orbit[plan.orbit_index];
    std::vector<Epoch> cloud_epochs;
    if (cloud_stops) {
      cloud_epochs = epochs;
    } else {
      cloud_epochs.reserve(count);
      // Copies the nominal rows' own epochs, since the later pairing demands exact equality.
      for (std::size_t r = first; r < first + count; ++r) cloud_epochs.push_back(nominal.states.coordinates()[r].t);
    }
    // An orbit without nominal rows has nothing to receive statistics, and a propagation to no
    // epochs would be refused.
    if (cloud_epochs.empty()) continue;
    auto cloud = propagate_batch(plan.nodes, cloud_epochs, system.system_share(), cloud_config);
    if (!cloud) return cloud;
    if (orientation != nullptr) enrich_event_geometry(cloud.value(), *orientation, cloud_config, cloud_epochs);
    // Takes the caller's config, not cloud_config, because sample retention was cleared in the
    // derived ones.
    apply_sigma_point_cloud(plan, orbits.orbit_id(plan.orbit_index), cloud.value(), config, cloud_stops, nominal, retained);
  }
  // Left unset when nothing was retained, so the result holds no empty list.
  if (!retained.empty()) nominal.retained_samples = std::move(retained);
  return nominal;
}

}  // namespace trelline
