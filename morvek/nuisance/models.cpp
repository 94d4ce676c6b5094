/*
 * Turns requested bias models and a set of observations into per-station parameter groups, and
 * serves those groups before and after a fit. build_nuisance_blocks counts observations per
 * station and fixes the group order; each model then gives partials by station lookup, prior
 * information and, from solved values, readable estimates, all in that order. nuisance_layout
 * places the groups of several models in one parameter vector, where equal keys share a block.
 * merge_station_biases joins the records that different models give for one station. Keys, counts,
 * sizes, sigmas, values and covariance blocks are tied together only by group index, so their
 * order must agree.
 */
#include "morvek/nuisance/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trelline/fatal.hpp"
#include "trelline/text/format.hpp"

namespace morvek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// |value| / sigma, NaN when sigma is 0 or not finite (no usable uncertainty).
double ratio(double value, double sigma) {
  // The negated comparison also catches a NaN sigma. An infinite sigma is refused as well, since
  // dividing by it would give 0, which reads like a measured ratio.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return kNaN;
  return std::fabs(value) / sigma;
}

// A variance clipped at 0, so a rounding-negative diagonal gives sigma 0.
double sigma_of(double variance) { return std::sqrt(std::max(variance, 0.0)); }

// Runs before the estimates index anything, because span and DenseMatrix element access do no
// bounds checks of their own.
void check_estimate_inputs(const char* model, std::size_t n_params, std::span<const std::size_t> sizes,
                           std::span<const double> values, std::span<const DenseMatrix> blocks) {
  using trelline::text::format;
  if (values.size() != n_params || blocks.size() != sizes.size()) {
    throw trelline::FatalError(format("{} estimates: got {} values and {} covariance blocks for {} parameters in {} groups",
                                      model, values.size(), blocks.size(), n_params, sizes.size()));
  }
  for (std::size_t g = 0; g < sizes.size(); ++g) {
    const DenseMatrix& m = blocks[g];
    // The data length is tested beside the shape, since rows and cols are plain fields that can
    // disagree with the vector they describe.
    if (m.rows != sizes[g] || m.cols != sizes[g] || m.data.size() != m.rows * m.cols) {
      throw trelline::FatalError(format("{} estimates: covariance block {} is {}x{}, the group has {} parameters", model, g,
                                        m.rows, m.cols, sizes[g]));
    }
  }
}

bool admits(const NuisanceSpec::StationFilter& filter, const std::string& code) {
  using K = NuisanceSpec::StationFilter::Kind;
  // With an empty list this is false for every code, so Only admits no station and Except admits
  // all of them.
  const bool listed = std::find(filter.stations.begin(), filter.stations.end(), code) != filter.stations.end();
  switch (filter.kind) {
    case K::All:
      return true;
    case K::Only:
      return listed;
    case K::Except:
      return !listed;
  }
  // Reached only when kind matches none of the cases above; such a filter admits nothing.
  return false;
}

}  // namespace

// ---- StationRaDecBias ------------------------------------------------------

std::optional<NuisancePartials> StationRaDecBias::partials(const NuisanceObservationView& view) const {
  // The transparent std::less<> of the map lets a string_view be looked up without building a
  // std::string.
  const auto it = groups_.index.find(view.station);
  if (it == groups_.index.end()) return std::nullopt;
  NuisancePartials p;
  p.count = 2;
  // Each offset enters its own residual directly, so the two rows form an identity: parameter 0
  // moves only right ascension, parameter 1 only declination.
  p.indices = {0, 1};
  p.ra_row = {1.0, 0.0};
  p.dec_row = {0.0, 1.0};
  p.group = it->second;
  return p;
}

PriorInformation StationRaDecBias::prior_information() const {
  PriorDiagonal d;
  d.information.reserve(n_params());
  for (const double sigma_arcsec : groups_.sigmas) {
    // The parameters are in radians, so the sigma is converted before it is squared. For 0.3
    // arcsec, x is about 1.4544e-6 rad and the information about 4.7272e11 per square radian.
    const double x = sigma_arcsec * kArcsecToRad;
    const double info = 1.0 / (x * x);
    d.information.push_back(info);  // right ascension
    d.information.push_back(info);  // declination
  }
  return d;
}

std::vector<StationBias> StationRaDecBias::estimates(std::span<const double> values,
                                                     std::span<const DenseMatrix> covariance_blocks) const {
  check_estimate_inputs("StationRaDecBias", n_params(), groups_.sizes, values, covariance_blocks);
  std::vector<StationBias> out;
  out.reserve(groups_.keys.size());
  for (std::size_t g = 0; g < groups_.keys.size(); ++g) {
    const DenseMatrix& m = covariance_blocks[g];
    StationBias r;
    r.station = groups_.keys[g];
    r.n_obs = groups_.counts[g];
    // Values run through all groups, so group 1 reads entries 2 and 3, while each covariance block
    // is indexed from 0 again.
    r.ra_bias_arcsec = values[2 * g] * kRadToArcsec;
    r.ra_sigma_arcsec = sigma_of(m(0, 0)) * kRadToArcsec;
    r.dec_bias_arcsec = values[2 * g + 1] * kRadToArcsec;
    r.dec_sigma_arcsec = sigma_of(m(1, 1)) * kRadToArcsec;
    // fmax ignores a NaN operand and is NaN only when both are.
    r.significance = std::fmax(ratio(r.ra_bias_arcsec, r.ra_sigma_arcsec), ratio(r.dec_bias_arcsec, r.dec_sigma_arcsec));
    out.push_back(std::move(r));
  }
  return out;
}

// ---- StationTimingBias -----------------------------------------------------

std::optional<NuisancePartials> StationTimingBias::partials(const NuisanceObservationView& view) const {
  // Without rates a clock error cannot be expressed as a shift on the sky, so the observation
  // gives no partials even when its station has a group.
  if (!view.rates) return std::nullopt;
  const auto it = groups_.index.find(view.station);
  if (it == groups_.index.end()) return std::nullopt;
  // A clock late by tau seconds moves the computed position along its
  // sky-plane motion by rate * tau; rates are per day, tau in seconds.
  NuisancePartials p;
  p.count = 1;
  // With a count of 1 the second slot of each array is only filler.
  p.indices = {0, 0};
  p.ra_row = {view.rates->first / kSecondsPerDay, 0.0};
  p.dec_row = {view.rates->second / kSecondsPerDay, 0.0};
  p.group = it->second;
  return p;
}

PriorInformation StationTimingBias::prior_information() const {
  // The groups still hold sigmas for this kind, but they are not turned into information.
  if (kind_ == NuisanceSpec::Kind::TimingBiasNoPrior) return PriorNone{};
  PriorDiagonal d;
  d.information.reserve(groups_.sigmas.size());
  // Sigma and parameter are both in seconds, so no conversion is needed: 0.5 s gives an
  // information of 4.
  for (const double sigma : groups_.sigmas) d.information.push_back(1.0 / (sigma * sigma));
  return d;
}

std::vector<StationBias> StationTimingBias::estimates(std::span<const double> values,
                                                      std::span<const DenseMatrix> covariance_blocks) const {
  check_estimate_inputs("StationTimingBias", n_params(), groups_.sizes, values, covariance_blocks);
  std::vector<StationBias> out;
  out.reserve(groups_.keys.size());
  for (std::size_t g = 0; g < groups_.keys.size(); ++g) {
    const double v = covariance_blocks[g](0, 0);
    const double sigma = sigma_of(v);
    StationBias r;
    r.timing_offset_s = values[g];
    r.timing_sigma_s = sigma;
    r.station = groups_.keys[g];
    r.n_obs = groups_.counts[g];
    r.ra_bias_arcsec = 0.0;
    // NaN marks these components as not estimated. merge_station_biases depends on it: NaN > 0 is
    // false, so the 0.0 placeholders do not replace real offsets.
    r.ra_sigma_arcsec = kNaN;
    r.dec_bias_arcsec = 0.0;
    r.dec_sigma_arcsec = kNaN;
    // A zero, negative, NaN or infinite variance gives NaN. An offset of -1.2 s with variance 0.25
    // gives 1.2 / 0.5 = 2.4.
    r.significance = (v > 0.0 && std::isfinite(sigma)) ? std::fabs(values[g]) / sigma : kNaN;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- building the models ---------------------------------------------------

NuisanceModels build_nuisance_blocks(std::span<const NuisanceSpec> requested, std::span<const FitObservation> observations) {
  NuisanceModels models;
  if (requested.empty()) return models;

  // Stations in order of first appearance with their observation counts.
  std::vector<std::pair<std::string, std::uint64_t>> stations;
  std::map<std::string, std::size_t, std::less<>> seen;
  for (const FitObservation& obs : observations) {
    const std::string& code = obs.station();
    // The current size is the position a new code takes in the emplace_back that follows. For a
    // known code try_emplace leaves the stored position alone.
    const auto [it, inserted] = seen.try_emplace(code, stations.size());
    if (inserted) stations.emplace_back(code, 0);
    ++stations[it->second].second;
  }

  models.reserve(requested.size());
  for (const NuisanceSpec& wanted : requested) {
    const bool radec = wanted.kind == NuisanceSpec::Kind::StationRaDec;
    // The unit follows the kind, arcseconds for StationRaDec and seconds otherwise, and an
    // override is taken in the same unit.
    const double default_sigma = radec ? wanted.sigma_prior_arcsec
                                 : wanted.kind == NuisanceSpec::Kind::TimingBias ? wanted.timing_sigma_s[0]
                                                                               : wanted.timing_sigma_s[1];
    StationGroups groups;
    for (const auto& [code, count] : stations) {
      // A station with exactly the minimum count is kept.
      if (count < wanted.min_obs_per_station || !admits(wanted.filter, code)) continue;
      const auto over = wanted.sigma_overrides.find(code);
      // The index is read before the key is pushed, so it equals the place the key is about to
      // take. The vectors must then grow together, because one group index addresses them all.
      groups.index.emplace(code, groups.keys.size());
      groups.keys.push_back(code);
      groups.counts.push_back(count);
      groups.sizes.push_back(radec ? 2 : 1);
      groups.sigmas.push_back(over != wanted.sigma_overrides.end() ? over->second : default_sigma);
    }
    // A model is added even when no station passed, so the result keeps one entry per request, in
    // request order.
    if (radec) {
      models.push_back(std::make_unique<StationRaDecBias>(std::move(groups)));
    } else {
      models.push_back(std::make_unique<StationTimingBias>(wanted.kind, wanted.timing_sigma_s, std::move(groups)));
    }
  }
  return models;
}

// ---- layout ----------------------------------------------------------------

NuisanceLayout nuisance_layout(std::span<const std::unique_ptr<NuisanceModel>> models) {
  using trelline::text::format;
  NuisanceLayout layout;
  std::map<std::string, std::size_t, std::less<>> block_of;
  layout.groups.reserve(models.size());
  layout.n_params.reserve(models.size());
  for (std::size_t b = 0; b < models.size(); ++b) {
    const NuisanceModel& model = *models[b];
    const std::span<const std::size_t> sizes = model.block_sizes();
    std::vector<std::string> keys;
    if (const auto given = model.group_keys()) {
      keys.assign(given->begin(), given->end());
    } else {
      // Keys made from the model's position never meet another model's.
      keys.reserve(sizes.size());
      for (std::size_t s = 0; s < sizes.size(); ++s) keys.push_back(format("__b{}:s{}", b, s));
    }
    if (keys.size() != sizes.size()) {
      throw trelline::FatalError(format("block {}: group_keys length must equal block_sizes length", b));
    }
    std::vector<GroupSlot> slots;
    slots.reserve(sizes.size());
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      // A key met before finds its existing block; a new key opens an empty one at the end.
      const auto [it, inserted] = block_of.try_emplace(keys[s], layout.blocks.size());
      if (inserted) layout.blocks.push_back(NuisanceBlock{keys[s], 0, 0});
      // The reference is taken after the push_back, which may move the vector's elements.
      NuisanceBlock& block = layout.blocks[it->second];
      // The block's size so far is where this group's part begins, so it is read before the size
      // grows. Two offsets from one model and a clock offset from the next get slots 0 and 2 in a
      // block of size 3.
      slots.push_back(GroupSlot{it->second, block.size});
      block.size += sizes[s];
    }
    layout.groups.push_back(std::move(slots));
    layout.n_params.push_back(model.n_params());
  }
  // Offsets wait until every model has been read, because a later model can still enlarge an early
  // block. Sizes 3, 3 and 1 give offsets 0, 3 and 6 and a total of 7.
  std::size_t offset = 0;
  for (NuisanceBlock& block : layout.blocks) {
    block.offset = offset;
    offset += block.size;
  }
  layout.total = offset;
  return layout;
}

// ---- merging ---------------------------------------------------------------

std::vector<StationBias> merge_station_biases(std::span<const StationBias> records) {
  std::vector<StationBias> out;
  std::map<std::string, std::size_t, std::less<>> position;
  for (const StationBias& r : records) {
    const auto [it, inserted] = position.try_emplace(r.station, out.size());
    if (inserted) {
      // The first record is copied whole, significance included; that value is recomputed only
      // when another record for the station arrives.
      out.push_back(r);
      continue;
    }
    StationBias& present = out[it->second];
    if (r.ra_sigma_arcsec > 0.0) {
      present.ra_bias_arcsec = r.ra_bias_arcsec;
      present.ra_sigma_arcsec = r.ra_sigma_arcsec;
      present.dec_bias_arcsec = r.dec_bias_arcsec;
      present.dec_sigma_arcsec = r.dec_sigma_arcsec;
    }
    if (r.timing_offset_s) {
      present.timing_offset_s = r.timing_offset_s;
      present.timing_sigma_s = r.timing_sigma_s;
    }
    // Records from models built on the same observations count the same ones, so the larger count
    // is kept; a sum would count them twice.
    present.n_obs = std::max(present.n_obs, r.n_obs);
    // Recomputed from the merged components, because the significance of either record covers only
    // what that record estimated.
    double s = std::fmax(ratio(present.ra_bias_arcsec, present.ra_sigma_arcsec),
                         ratio(present.dec_bias_arcsec, present.dec_sigma_arcsec));
    if (present.timing_offset_s && present.timing_sigma_s) {
      s = std::fmax(s, ratio(*present.timing_offset_s, *present.timing_sigma_s));
    }
    present.significance = s;
  }
  return out;
}

// ---- small dense inverse ---------------------------------------------------

std::optional<DenseMatrix> small_inverse(const DenseMatrix& m) {
  if (m.rows != m.cols) throw trelline::FatalError("inv requires square matrix");
  const std::size_t n = m.rows;
  if (m.data.size() != n * n) {
    throw trelline::FatalError(trelline::text::format("inverse: a {}x{} matrix holds {} values", n, n, m.data.size()));
  }
  // [A | I], row major, 2n columns.
  const std::size_t w = 2 * n;
  std::vector<double> a(n * w, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) a[r * w + c] = m.data[r * n + c];
    a[r * w + n + r] = 1.0;
  }
  // Each pass turns column u of the left half into a unit column in all rows, so after n passes
  // the right half holds the inverse.
  for (std::size_t u = 0; u < n; ++u) {
    std::size_t pivot = u;
    // A NaN here stays in best, since v > NaN is false, and the check after the search then
    // refuses it.
    double best = std::fabs(a[u * w + u]);
    for (std::size_t r = u + 1; r < n; ++r) {
      const double v = std::fabs(a[r * w + u]);
      if (v > best) {  // strict: the first row wins a tie
        best = v;
        pivot = r;
      }
    }
    // NOTE: a NaN or infinite pivot would spread through the whole inverse
    // and hand the fit a non-finite block as if it were sound: singular too.
    if (!(best >= 1e-300) || !std::isfinite(best)) return std::nullopt;
    if (pivot != u) {
      // Both halves are swapped together, so the right half records the exchange and no
      // permutation has to be undone at the end.
      for (std::size_t c = 0; c < w; ++c) std::swap(a[u * w + c], a[pivot * w + c]);
    }
    // The pivot is copied first because the loop overwrites it at c == u, after which later
    // columns would be divided by 1.
    const double p = a[u * w + u];
    for (std::size_t c = 0; c < w; ++c) a[u * w + c] /= p;
    for (std::size_t r = 0; r < n; ++r) {
      if (r == u) continue;
      const double f = a[r * w + u];
      if (f == 0.0) continue;
      for (std::size_t c = 0; c < w; ++c) a[r * w + c] -= f * a[u * w + c];
    }
  }
  // For n = 0 the loops do nothing and the result is an empty matrix, not an absent one.
  DenseMatrix inv = DenseMatrix::zeros(n, n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) inv.data[r * n + c] = a[r * w + n + c];
  }
  return inv;
}

}  // namespace morvek
