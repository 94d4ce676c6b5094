// Station-bias nuisance models: small per-station parameters (a constant
// right-ascension/declination offset, or a clock offset) estimated beside the
// orbit and eliminated from the normal equations by the Schur-complement fit.
//
// Every model groups its parameters by station; groups of different models
// that carry the same key share one global block of the nuisance vector
// (`nuisance_layout`), so a station's offsets and its clock offset are solved
// together. Each model also carries a Gaussian prior on its parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvek/fit_observation.hpp"
#include "morvek/od_config.hpp"
#include "morvek/weighting.hpp"  // kArcsecToRad

namespace morvek {

inline constexpr double kRadToArcsec = 206264.80624709636;
inline constexpr double kSecondsPerDay = 86400.0;

// A dense matrix, row major: element (r, c) is data[r * cols + c].
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  double operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  double& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  static DenseMatrix zeros(std::size_t rows, std::size_t cols) { return {rows, cols, std::vector<double>(rows * cols, 0.0)}; }
  bool operator==(const DenseMatrix&) const = default;
};

// What a model sees of one observation: its station code and, for an optical
// observation, the sky-plane rates of the computed position
// (cos(dec) * dRA/dt, dDec/dt) in rad/day.
struct NuisanceObservationView {
  std::string_view station;
  std::optional<std::pair<double, double>> rates;
};

// The partials of one observation's right-ascension and declination residuals
// with respect to the parameters of one group. Fixed storage: asking for them
// allocates nothing.
struct NuisancePartials {
  std::size_t count = 0;                  // how many of the slots below are used
  std::array<std::size_t, 2> indices{};   // parameter indices within the group
  std::array<double, 2> ra_row{};         // d(RA residual) / d(parameter)
  std::array<double, 2> dec_row{};        // d(Dec residual) / d(parameter)
  std::size_t group = 0;
  bool operator==(const NuisancePartials&) const = default;
};

// A model's prior: information 1/sigma^2 per parameter in parameter order, one
// dense block per group, or none.
struct PriorDiagonal {
  std::vector<double> information;
  bool operator==(const PriorDiagonal&) const = default;
};
struct PriorBlocks {
  std::vector<DenseMatrix> blocks;
  bool operator==(const PriorBlocks&) const = default;
};
struct PriorNone {
  bool operator==(const PriorNone&) const = default;
};
using PriorInformation = std::variant<PriorDiagonal, PriorBlocks, PriorNone>;

// The estimated bias of one station. A timing record has the clock offset and
// its sigma, right-ascension/declination values 0.0 with NaN sigmas; a
// right-ascension/declination record has no timing values.
struct StationBias {
  std::optional<double> timing_offset_s;
  std::optional<double> timing_sigma_s;
  std::string station;
  std::uint64_t n_obs = 0;
  double ra_bias_arcsec = 0.0;
  double ra_sigma_arcsec = 0.0;
  double dec_bias_arcsec = 0.0;
  double dec_sigma_arcsec = 0.0;
  // The largest |bias| / sigma over the components with a usable sigma; NaN
  // when none has one.
  double significance = 0.0;
};

class NuisanceModel {
 public:
  virtual ~NuisanceModel() = default;
  virtual std::size_t n_params() const = 0;
  virtual std::span<const std::size_t> block_sizes() const = 0;
  // One key per group; groups of different models with equal keys share a
  // block. Absent: the layout makes keys that no other model can share.
  virtual std::optional<std::span<const std::string>> group_keys() const = 0;
  // Absent when the observation's station has no group in this model.
  virtual std::optional<NuisancePartials> partials(const NuisanceObservationView& view) const = 0;
  virtual PriorInformation prior_information() const = 0;
  // `values`: the model's parameters group by group; `covariance_blocks`: one
  // square block per group. Throws trelline::FatalError when the sizes do not
  // match the model (a fault of the caller).
  virtual std::vector<StationBias> estimates(std::span<const double> values,
                                             std::span<const DenseMatrix> covariance_blocks) const = 0;
};

using NuisanceModels = std::vector<std::unique_ptr<NuisanceModel>>;

// The groups every model shares: stations in order, with their observation
// counts, prior sigmas and an index from code to group.
struct StationGroups {
  std::vector<std::string> keys;
  std::vector<std::uint64_t> counts;
  std::vector<std::size_t> sizes;
  std::vector<double> sigmas;
  std::map<std::string, std::size_t, std::less<>> index;
};

// A constant right-ascension and declination offset per station, in radians:
// parameter 2g is group g's right-ascension offset, 2g + 1 its declination
// offset. Prior sigmas in arcseconds.
class StationRaDecBias final : public NuisanceModel {
 public:
  explicit StationRaDecBias(StationGroups groups) : groups_(std::move(groups)) {}
  std::size_t n_params() const override { return 2 * groups_.keys.size(); }
  std::span<const std::size_t> block_sizes() const override { return groups_.sizes; }
  std::optional<std::span<const std::string>> group_keys() const override {
    return std::span<const std::string>(groups_.keys);
  }
  std::optional<NuisancePartials> partials(const NuisanceObservationView& view) const override;
  PriorInformation prior_information() const override;
  std::vector<StationBias> estimates(std::span<const double> values,
                                     std::span<const DenseMatrix> covariance_blocks) const override;
  const StationGroups& groups() const noexcept { return groups_; }

 private:
  StationGroups groups_;
};

// A clock offset per station, in seconds, seen through the sky-plane rates of
// the computed position. Prior sigmas in seconds; the no-prior kind carries no
// prior information at all.
class StationTimingBias final : public NuisanceModel {
 public:
  StationTimingBias(NuisanceSpec::Kind kind, std::array<double, 2> sigma_s, StationGroups groups)
      : kind_(kind), sigma_s_(sigma_s), groups_(std::move(groups)) {}
  std::size_t n_params() const override { return groups_.keys.size(); }
  std::span<const std::size_t> block_sizes() const override { return groups_.sizes; }
  std::optional<std::span<const std::string>> group_keys() const override {
    return std::span<const std::string>(groups_.keys);
  }
  std::optional<NuisancePartials> partials(const NuisanceObservationView& view) const override;
  PriorInformation prior_information() const override;
  std::vector<StationBias> estimates(std::span<const double> values,
                                     std::span<const DenseMatrix> covariance_blocks) const override;
  NuisanceSpec::Kind kind() const noexcept { return kind_; }
  std::array<double, 2> sigma_s() const noexcept { return sigma_s_; }
  const StationGroups& groups() const noexcept { return groups_; }

 private:
  NuisanceSpec::Kind kind_;
  std::array<double, 2> sigma_s_;
  StationGroups groups_;
};

// One model per requested model, in order. Stations are taken in order of first
// appearance among the observations; a station becomes a group when it has at
// least `min_obs_per_station` observations and the filter admits it.
NuisanceModels build_nuisance_blocks(std::span<const NuisanceSpec> requested, std::span<const FitObservation> observations);

// One global block of the nuisance parameter vector.
struct NuisanceBlock {
  std::string key;
  std::size_t size = 0;
  std::size_t offset = 0;
  bool operator==(const NuisanceBlock&) const = default;
};

// Where a model's group sits: its global block and its offset within it.
struct GroupSlot {
  std::size_t block = 0;
  std::size_t offset = 0;
  bool operator==(const GroupSlot&) const = default;
};

struct NuisanceLayout {
  std::vector<NuisanceBlock> blocks;            // in order of first appearance
  std::vector<std::vector<GroupSlot>> groups;   // per model, per group
  std::vector<std::size_t> n_params;            // per model
  std::size_t total = 0;
};

// Throws trelline::FatalError "block {b}: group_keys length must equal
// block_sizes length" for a model whose keys and sizes differ in length.
NuisanceLayout nuisance_layout(std::span<const std::unique_ptr<NuisanceModel>> models);

// One record per station, in order of first appearance; later records fill
// in the components they estimated.
std::vector<StationBias> merge_station_biases(std::span<const StationBias> records);

// Gauss-Jordan inverse with partial pivoting; absent when a pivot is below
// 1e-300 in magnitude (or not finite). Throws trelline::FatalError "inv
// requires square matrix" for a non-square matrix.
std::optional<DenseMatrix> small_inverse(const DenseMatrix& m);

}  // namespace morvek
