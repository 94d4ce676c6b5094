#include "trelline/propagation/monte_carlo.hpp"

#include "trelline/propagation/pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "trelline/coordinates/origin.hpp"
#include "trelline/events/collection.hpp"
#include "trelline/events/surface_entries.hpp"
#include "trelline/integrators/integrator.hpp"
#include "trelline/integrators/run_setup.hpp"
#include "trelline/propagation/sample_generator.hpp"
#include "trelline/propagation/sampling.hpp"
#include "trelline/text/format.hpp"

namespace trelline {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per body, the close approach with the smallest distance (the earlier one
// on equal distances), in order of the body's first appearance; it is
// marked entered when any encounter of the body entered it.
std::vector<SampleCloseApproach> closest_per_body(const std::vector<SampleCloseApproach>& approaches) {
  std::vector<SampleCloseApproach> kept;
  for (const SampleCloseApproach& a : approaches) {
    auto same = std::find_if(kept.begin(), kept.end(), [&](const SampleCloseApproach& k) { return k.body == a.body; });
    if (same == kept.end()) {
      kept.push_back(a);
    } else {
      const bool entered = same->entered || a.entered;
      if (a.distance_au < same->distance_au) *same = a;
      if (!same->radius_au) same->radius_au = a.radius_au;
      same->entered = entered;
    }
  }
  return kept;
}

bool is_hit(const SampleCloseApproach& a) { return a.entered || (a.radius_au && *a.radius_au > a.distance_au); }

// The run settings every leg and sample shares.
struct RunSettings {
  const PipelineInputs& in;
  PropagationContext& context;
  const PropagationConfig& config;
  IntegratorConfig integration;
  DriverOptions options;
  RunSetupConfig setup;
};

RunSettings run_settings(const PipelineInputs& in, PropagationContext& context, const PropagationConfig& config) {
  RunSettings s{in, context, config, config.integration.with_replacements(), {}, {}};
  s.options = run_limits(s.integration);
  s.setup = run_setup_config(config, s.integration);
  s.setup.event_detectors = true;  // a sample's hit is one of its close approaches, reported or not
  return s;
}

// A fresh run labelled with the orbit, its settings from the NOMINAL state
// whatever state it starts from, so every sample steps alike.
IntegrationRun<double> fresh_run(RunSettings& s) {
  const CartesianCoordinates& n = s.in.start;
  IntegrationRun<double> run = s.integration.for_orbit<double>({n.x, n.y, n.z}, {n.vx, n.vy, n.vz});
  run.set_labels(s.in.orbit_id, s.in.object_id);
  run.setup(s.context, s.setup);
  return run;
}

// The run's closest approaches, each entered passage marked with its
// surface crossing (a crossing whose minimum was lost stands for it).
std::vector<events::DetectedCloseApproach<double>> detections_of(IntegrationOutput<double>& o) {
  std::vector<events::DetectedCloseApproach<double>> approaches;
  approaches.reserve(o.close_approaches.size());
  for (events::DetectedEvent<double>& e : o.close_approaches) {
    if (e.close_approach) approaches.push_back(std::move(*e.close_approach));
  }
  events::attach_surface_entries(o.events, approaches);
  return approaches;
}

// The state at the barycentre in the configured frame.
CartesianCoordinates output_state(const IntegrationState<double>& state, const RunSettings& s) {
  return recenter_output_state(labelled_state(state, s.config.frame, s.context), s.context);
}

// One nominal leg: rows, placeholder sensitivity rows, events and the close
// approaches of the filtered bodies.
Result<Unit, PropagationError> nominal_leg(RunSettings& s, const std::vector<double>& targets,
                                           OrbitPropagation& record) {
  const PipelineInputs& in = s.in;
  IntegrationRun<double> run = fresh_run(s);
  auto first = evaluate_force_model<double>(in.start.t, {in.start.x, in.start.y, in.start.z},
                                            {in.start.vx, in.start.vy, in.start.vz}, s.context);
  if (!first.ok()) return err(PropagationError::integration(in.orbit_id, first.error()));
  IntegrationState<double> state = first.value();
  for (double t : targets) {
    if (!(std::fabs(t - state.t) < kTargetCoincidence)) {
      auto step = integrate_adaptive(run, state, s.context, s.options, t);
      if (!step.ok()) return err(PropagationError::from_integration_failure(in.orbit_id, std::move(step).error()));
      IntegrationOutput<double>& o = step.value();
      step_records_to_output(o.events, record.events);
      append_sample_close_approaches(detections_of(o), s.config.events.body_filter_naif, in.orbit_id, in.object_id,
                                     record.close_approaches);
      state = o.state;
    }
    StateRow row;
    row.orbit_id = in.orbit_id;
    row.coordinates = output_state(state, s);
    record.results.push_back(std::move(row));
  }
  return Unit{};
}

ForceParameters force_parameters_of(const PropagationContext& context) {
  return ForceParameters{context.nongrav, context.srp, context.thrust()};
}

// Writes a draw's parameters into the context for one run and puts the
// entry values back when it goes out of scope, on every way out.
class SampleParametersScope {
 public:
  SampleParametersScope(PropagationContext& context, const WideLayout& layout)
      : context_(context), saved_(force_parameters_of(context)), thrust_(!layout.thrust_slots.empty()) {}
  SampleParametersScope(const SampleParametersScope&) = delete;
  SampleParametersScope& operator=(const SampleParametersScope&) = delete;
  ~SampleParametersScope() {
    if (!applied_) return;
    context_.nongrav = saved_.nongrav;
    context_.srp = saved_.srp;
    if (thrust_) context_.set_thrust(saved_.thrust);
  }

  Result<Unit, PropagationError> apply(const WideLayout& layout, const WideVector& sample,
                                       const std::string& orbit_id, const std::string& label) {
    ForceParameters params = saved_;
    auto applied = apply_wide_sample(params, layout, sample, orbit_id, label, DrawKind::MonteCarlo, layout.width);
    if (!applied.ok()) return applied;
    applied_ = true;
    context_.nongrav = std::move(params.nongrav);
    context_.srp = std::move(params.srp);
    if (thrust_) context_.set_thrust(std::move(params.thrust));
    return Unit{};
  }

 private:
  PropagationContext& context_;
  ForceParameters saved_;
  bool thrust_;
  bool applied_ = false;
};

// The sample's own start state at t0.
Result<IntegrationState<double>, std::string> sample_start(const WideVector& sample, const RunSettings& s) {
  return evaluate_force_model<double>(s.in.start.t, {sample[0], sample[1], sample[2]},
                                      {sample[3], sample[4], sample[5]}, s.context);
}

// The far end of every encounter run: one day beyond the requested epoch
// farthest from t0 (the later one in the list on a tie).
double encounter_stop(const PipelineInputs& in) {
  double far = in.t0;
  bool any = false;
  const auto consider = [&](double t) {
    if (!any || std::fabs(t - in.t0) >= std::fabs(far - in.t0)) far = t;
    any = true;
  };
  for (double t : in.forward) consider(t);
  for (double t : in.backward) consider(t);
  return far < in.t0 ? far - 1.0 : far + 1.0;
}

// The close approaches of one encounter run, or the failure's text. The run
// ends where the sample first crosses a body's surface: the sample has hit,
// and the fall through the body that would follow, a point mass passing
// its centre, could only end the run in a failure that drops the hit.
Result<std::vector<SampleCloseApproach>, std::string> encounter_run(RunSettings& s, const WideVector& sample,
                                                                    double t_stop) {
  IntegrationRun<double> run = fresh_run(s);
  auto start = sample_start(sample, s);
  if (!start.ok()) return err(std::string(start.error()));
  DriverOptions options = s.options;
  options.stop_at_impact = true;
  auto step = integrate_adaptive(run, start.value(), s.context, options, t_stop);
  if (!step.ok()) return err(step.error().to_string());
  const CloseApproachRequest request{s.config.events.body_filter_naif, s.in.orbit_id, s.in.object_id};
  std::vector<SampleCloseApproach> out;
  for (events::DetectedCloseApproach<double>& ca : detections_of(step.value())) {
    if (!request.keeps(ca.body)) continue;
    SampleCloseApproach a;
    a.radius_au = ca.body_radius;
    a.body = ca.body;
    a.body_name = std::move(ca.body_name);
    a.distance_au = ca.distance_au;
    a.t_ca = ca.t_ca;
    a.entered = ca.entry.has_value();
    out.push_back(std::move(a));
  }
  return out;
}

// One leg of a retained sample's second run: its points until the leg ends
// or an integration fails.
void retained_leg(RunSettings& s, const WideLayout& layout, const WideVector& sample,
                  const std::vector<double>& epochs, std::vector<double>& times,
                  std::vector<std::array<double, 3>>& positions, Result<Unit, PropagationError>& refusal) {
  if (epochs.empty()) return;
  SampleParametersScope scope(s.context, layout);
  if (auto applied = scope.apply(layout, sample, s.in.orbit_id, "retained Monte Carlo sample"); !applied.ok()) {
    refusal = std::move(applied);
    return;
  }
  IntegrationRun<double> run = fresh_run(s);
  auto start = sample_start(sample, s);
  if (!start.ok()) return;
  IntegrationState<double> state = start.value();
  for (double t : epochs) {
    if (!(std::fabs(t - state.t) < kTargetCoincidence)) {
      auto step = integrate_adaptive(run, state, s.context, s.options, t);
      if (!step.ok()) return;
      state = step.value().state;
    }
    const CartesianCoordinates c = output_state(state, s);
    times.push_back(t);
    positions.push_back({c.x, c.y, c.z});
  }
}

}  // namespace

ImpactStatistics monte_carlo_impact_statistics(const std::vector<CloseApproachRecord>& nominal,
                                               const SampleRuns& runs, const std::string& orbit_id,
                                               const std::optional<std::string>& object_id) {
  std::vector<ImpactTally> tallies;
  const auto find = [&](const Origin& body) {
    return std::find_if(tallies.begin(), tallies.end(),
                        [&](const ImpactTally& t) { return t.body == body; });
  };
  for (const CloseApproachRecord& row : nominal) {
    if (find(row.body) != tallies.end()) continue;
    ImpactTally t;
    if (row.body_radius_km) t.radius_au = *row.body_radius_km / kAuKm;
    t.body_name = row.body_name;
    t.epoch = row.t_ca;
    t.body = row.body;
    t.nominal_distance_au = row.distance_au;
    t.nominal_speed_au_day = row.relative_velocity_au_day;
    t.nominal = true;
    tallies.push_back(std::move(t));
  }
  // Bodies only samples came near: the earliest hit fixes the epoch.
  std::vector<double> earliest_hit;
  for (const std::vector<SampleCloseApproach>& sample : runs.approaches) {
    for (const SampleCloseApproach& kept : closest_per_body(sample)) {
      const SampleCloseApproach* a = &kept;
      auto tally = find(a->body);
      if (tally == tallies.end()) {
        ImpactTally t;
        t.radius_au = a->radius_au;
        t.body_name = a->body_name;
        t.body = a->body;
        t.nominal_distance_au = kNaN;
        t.nominal_speed_au_day = kNaN;
        tallies.push_back(std::move(t));
        tally = tallies.end() - 1;
      }
      tally->distances.push_back(a->distance_au);
      if (is_hit(*a)) {
        ++tally->impacts;
        if (!tally->nominal && (tally->impacts == 1 || a->t_ca < tally->epoch.mjd_tdb())) {
          tally->epoch = Epoch::from_mjd_tdb(a->t_ca);
        }
      }
    }
  }

  ImpactStatistics out;
  const std::uint64_t drawn = runs.approaches.size();
  const std::uint64_t n = drawn - std::min(runs.failed, drawn);
  for (const ImpactTally& t : tallies) {
    if (!t.radius_au || t.distances.empty() || (!t.nominal && t.impacts == 0)) continue;
    const double near = static_cast<double>(t.distances.size());
    double sum = 0.0;
    for (double d : t.distances) sum += d;
    const double mean = sum / near;
    double sq = 0.0;
    for (double d : t.distances) sq += (d - mean) * (d - mean);
    const double sigma = std::sqrt(sq / near);
    const double p = static_cast<double>(t.impacts) / static_cast<double>(n);
    ImpactProbabilityRecord r;
    r.orbit_id = orbit_id;
    r.object_id = object_id;
    r.body_name = t.body_name;
    r.body = t.body;
    r.epoch = t.epoch;
    r.miss_distance_au = t.nominal_distance_au;
    r.miss_distance_km = t.nominal_distance_au * kAuKm;
    r.effective_radius_au = *t.radius_au;
    r.effective_radius_km = *t.radius_au * kAuKm;
    r.sigma_distance_au = sigma;
    r.sigma_distance_km = sigma * kAuKm;
    r.ip_linear = p;
    r.relative_velocity_au_day = t.nominal_speed_au_day;
    r.ip_mc = p;
    r.mc_n_samples = n;
    r.mc_n_impacts = t.impacts;
    r.mc_confidence_interval = 1.96 * std::sqrt(p * (1.0 - p) / static_cast<double>(n));
    r.mean_distance_second_order_au = mean;
    out.records.push_back(std::move(r));
  }
  if (runs.failed > 0) {
    out.failed_runs = StructuredWarning{StructuredWarning::MonteCarloSampleRunsFailed{
        orbit_id, runs.failed, drawn, runs.first_failure.value_or(std::string())}};
  }
  return out;
}

SampleSummary summarize_sample(const std::vector<SampleCloseApproach>& approaches, double t0) {
  SampleSummary s;
  s.first_impact_epoch = kNaN;
  for (const SampleCloseApproach& kept : closest_per_body(approaches)) {
    const SampleCloseApproach* a = &kept;
    const bool hit = is_hit(*a);
    s.encounters.push_back(SampleEncounter{a->body, a->t_ca, a->distance_au, hit});
    if (!hit) continue;
    if (!s.impacted) {
      s.first_impact_epoch = a->t_ca;
    } else {
      const double da = std::fabs(a->t_ca - t0), df = std::fabs(s.first_impact_epoch - t0);
      if (da < df || (da == df && a->t_ca < s.first_impact_epoch)) s.first_impact_epoch = a->t_ca;
    }
    s.impacted = true;
  }
  std::stable_sort(s.encounters.begin(), s.encounters.end(), [](const SampleEncounter& a, const SampleEncounter& b) {
    return std::strong_order(a.t_ca, b.t_ca) < 0;
  });
  return s;
}

std::vector<std::size_t> select_retained_samples(const std::vector<SampleSummary>& summaries,
                                                 std::uint64_t max_samples) {
  std::vector<std::size_t> hits, others;
  for (std::size_t i = 0; i < summaries.size(); ++i) (summaries[i].impacted ? hits : others).push_back(i);
  const std::uint64_t k = max_samples > hits.size() ? max_samples - hits.size() : 0;
  std::vector<std::size_t> out = std::move(hits);
  if (k == 0 || others.empty()) return out;
  if (others.size() <= k) {
    out.insert(out.end(), others.begin(), others.end());
    return out;
  }
  const double ratio = static_cast<double>(others.size()) / static_cast<double>(k);
  for (std::uint64_t j = 0; j < k; ++j) {
    out.push_back(others[static_cast<std::size_t>(std::floor(static_cast<double>(j) * ratio))]);
  }
  return out;
}

std::pair<std::vector<double>, std::vector<double>> retained_epochs(const std::vector<double>& forward,
                                                                    const std::vector<double>& backward, double t0,
                                                                    std::uint64_t stride) {
  std::vector<double> all(forward);
  all.insert(all.end(), backward.begin(), backward.end());
  if (all.size() > 1) {
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
  }
  std::pair<std::vector<double>, std::vector<double>> out;
  const std::uint64_t s = std::max<std::uint64_t>(stride, 1);
  for (std::size_t i = 0; i < all.size(); i += s) (all[i] >= t0 ? out.first : out.second).push_back(all[i]);
  std::reverse(out.second.begin(), out.second.end());
  return out;
}

void cut_at_first_impact(std::vector<double>& epochs, std::vector<std::array<double, 3>>& positions,
                         const SampleSummary& summary, double t0) {
  const double e = summary.first_impact_epoch;
  if (!summary.impacted || std::isnan(e)) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const double t = epochs[i];
    const bool same_side = (t >= t0) == (e >= t0);
    if (same_side && std::fabs(t - t0) > std::fabs(e - t0)) continue;
    epochs[kept] = t;
    positions[kept] = positions[i];
    ++kept;
  }
  epochs.resize(kept);
  positions.resize(kept);
}

Result<OrbitPropagation, PropagationError> monte_carlo_propagate(const PipelineInputs& in,
                                                                 PropagationContext& context,
                                                                 const PropagationConfig& config, const Matrix6& c,
                                                                 const Matrix17& joint, const WideLayout& layout,
                                                                 std::uint64_t n_samples,
                                                                 const std::optional<std::uint64_t>& seed) {
  RunSettings s = run_settings(in, context, config);
  OrbitPropagation record;
  record.initial_covariance = c;

  // The nominal legs.
  if (!in.forward.empty()) {
    if (auto r = nominal_leg(s, in.forward, record); !r.ok()) return err(std::move(r).error());
  }
  const std::size_t backward_events = record.events.size();
  if (!in.backward.empty()) {
    if (auto r = nominal_leg(s, in.backward, record); !r.ok()) return err(std::move(r).error());
  }
  reverse_backward_events(std::span<EventRecord>(record.events).subspan(backward_events));
  record.sensitivity = SensitivityRows::with_capacity(record.results.size());
  for (const StateRow& row : record.results) record.sensitivity.push_placeholder(row.mjd_tdb());

  // The factor: Cholesky of the state covariance, or the eigen factor of the
  // joint when the state covariance is singular or parameters are solved.
  std::optional<SamplingFactor> factor;
  if (layout.width == 6) {
    if (auto l = cholesky_6x6(c)) factor = SamplingFactor{CholeskyFactor{*l}};
  }
  if (!factor) {
    auto wide = wide_sampling_factor(joint, layout.width, in.orbit_id);
    if (!wide.ok()) return err(std::move(wide).error());
    factor = SamplingFactor{std::move(wide).value()};
  }
  const CartesianCoordinates& n = in.start;
  const WideVector nominal = gather_wide_nominal({n.x, n.y, n.z, n.vx, n.vy, n.vz}, layout, force_parameters_of(context));
  SampleGenerator generator = sample_generator(seed);
  const std::vector<WideVector> samples = draw_samples(*factor, nominal, n_samples, generator);

  // The encounter pass.
  const double t_stop = encounter_stop(in);
  // Every sample runs on its own copy of the context as the nominal legs
  // left it, so the samples can run on the pool in any order: a sample's
  // outcome depends on its index alone. Outcomes are read in index order.
  struct SampleOutcome {
    std::optional<PropagationError> refused;  // its parameters cannot be applied
    Result<std::vector<SampleCloseApproach>, std::string> run{std::vector<SampleCloseApproach>{}};
    FloorStepTally floor_steps;  // of its run
  };
  const PropagationContext nominal_context = context;
  auto outcomes = map_where_called(config.num_threads, samples.size(), [&](std::size_t i) {
    PropagationContext own = nominal_context;
    own.floor_steps = FloorStepTally{};
    RunSettings own_settings = run_settings(in, own, config);
    SampleParametersScope scope(own, layout);
    SampleOutcome out;
    const std::string label = text::format("Monte Carlo sample {}", i);
    if (auto applied = scope.apply(layout, samples[i], in.orbit_id, label); !applied.ok()) {
      out.refused = std::move(applied).error();
      return out;
    }
    out.run = encounter_run(own_settings, samples[i], t_stop);
    out.floor_steps = own.floor_steps;
    return out;
  });
  SampleRuns runs;
  runs.approaches.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!outcomes[i].ok()) outcomes[i].error().rethrow();
    SampleOutcome& o = outcomes[i].value();
    if (o.refused) return err(std::move(*o.refused));
    context.floor_steps.add(o.floor_steps);
    if (o.run.ok()) {
      runs.approaches[i] = std::move(o.run).value();
    } else {
      if (runs.failed == 0) runs.first_failure = text::format("Monte Carlo sample {}: {}", i, o.run.error());
      ++runs.failed;
    }
  }

  ImpactStatistics stats = monte_carlo_impact_statistics(record.close_approaches, runs, in.orbit_id, in.object_id);
  record.possible_impacts = std::move(stats.records);
  if (stats.failed_runs) record.warnings.push_back(std::move(*stats.failed_runs));

  // The retained samples.
  if (config.sample_retention) {
    std::vector<SampleSummary> summaries;
    summaries.reserve(runs.approaches.size());
    for (const auto& a : runs.approaches) summaries.push_back(summarize_sample(a, in.t0));
    const auto [forward, backward] = retained_epochs(in.forward, in.backward, in.t0, config.sample_retention->epoch_stride);
    RetainedSamples set;
    set.seed = seed;
    set.orbit_id = in.orbit_id;
    set.drawn = n_samples;
    set.flag = true;
    for (std::size_t i : select_retained_samples(summaries, config.sample_retention->max_samples)) {
      RetainedSample r;
      r.name = text::format("{}__mc_{}", in.orbit_id, i);
      Result<Unit, PropagationError> refusal = Unit{};
      retained_leg(s, layout, samples[i], forward, r.epochs, r.positions, refusal);
      if (!refusal.ok()) return err(std::move(refusal).error());
      retained_leg(s, layout, samples[i], backward, r.epochs, r.positions, refusal);
      if (!refusal.ok()) return err(std::move(refusal).error());
      if (r.epochs.size() > 1) {
        std::vector<std::size_t> order(r.epochs.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return r.epochs[a] < r.epochs[b]; });
        std::vector<double> epochs;
        std::vector<std::array<double, 3>> positions;
        for (std::size_t k : order) epochs.push_back(r.epochs[k]), positions.push_back(r.positions[k]);
        r.epochs = std::move(epochs);
        r.positions = std::move(positions);
      }
      cut_at_first_impact(r.epochs, r.positions, summaries[i], in.t0);
      r.encounters = summaries[i].encounters;
      set.samples.push_back(std::move(r));
    }
    record.retained_samples = std::move(set);
  }
  return record;
}

}  // namespace trelline
