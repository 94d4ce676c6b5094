// Covariance read back from a propagation's retained engine result: one
// tagged Cartesian covariance per (orbit, requested epoch), the series of one
// orbit, and the state-parameter borders of one row. Rows are addressed
// through each orbit's own row block, so an orbit that stopped early does not
// shift the orbits after it.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <variant>
#include <vector>

#include "boundary.hpp"
#include "propagation_result.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/propagation/uncertainty.hpp"
#include "trelline/text/format.hpp"

namespace tarsel::capi {

namespace {

using trelline::ResolvedKind;
using trelline::TaggedCovariance;
using trelline::text::format;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A row epoch and a chain epoch are the same instant when they agree to
// 1e-9 day (86 microseconds): both come from the same requested epoch.
constexpr double kAlignDays = 1e-9;

constexpr const char* kNoHandle = "propagation result carries no retained handle";
constexpr const char* kOutOfRange = "orbit or epoch index out of range";
constexpr const char* kMisaligned = "covariance-series epoch does not align with the propagated state grid";

// The retained result, or null with the message stored.
const TarselPropagationHandle* handle_of(const TarselPropagationResult& result) {
  if (result.handle == nullptr) set_last_error(kNoHandle);
  return result.handle;
}

// Each off-diagonal pair replaced by its mean: a sample covariance summed in
// floating point is symmetric only to rounding.
trelline::Matrix6 symmetrized(const trelline::Matrix6& m) {
  trelline::Matrix6 s = m;
  for (int i = 0; i < 6; ++i) {
    for (int j = i + 1; j < 6; ++j) s[i][j] = s[j][i] = 0.5 * (m[i][j] + m[j][i]);
  }
  return s;
}

// The record of a tagged covariance at `epoch` (the chain's) with the state
// of the grid row; 0, or -5 when the row is another instant and -7 when the
// basis origin has no NAIF id (messages stored).
std::int32_t tagged_covariance_to_c(const TaggedCovariance& tc, const trelline::CartesianCoordinates& row,
                                    double epoch, TarselTaggedCovariance& out) {
  if (!(std::fabs(row.t.mjd_tdb() - epoch) <= kAlignDays)) {
    set_last_error(kMisaligned);
    return kIoFailure;
  }
  if (tc.origin.is_observatory()) {
    set_last_error("covariance basis origin is an observatory (no NAIF id)");
    return kNotRetained;
  }
  TarselTaggedCovariance c;
  std::memset(&c, 0, sizeof c);
  c.epoch_mjd_tdb = epoch;
  c.state[0] = row.x, c.state[1] = row.y, c.state[2] = row.z;
  c.state[3] = row.vx, c.state[4] = row.vy, c.state[5] = row.vz;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) c.covariance[i * 6 + j] = tc.matrix[i][j];
  }
  c.kind = static_cast<std::uint8_t>(tc.kind.tag);
  if (tc.kind.tag == ResolvedKind::Tag::MonteCarlo) {
    c.mc_seed = tc.kind.mc_seed;
    c.has_mc_seed = 1;
  }
  if (tc.mean_shift_prop) {
    for (int i = 0; i < 6; ++i) c.mean_shift_prop[i] = (*tc.mean_shift_prop)[i];
    c.has_mean_shift_prop = 1;
  }
  if (tc.mean_shift_input) {
    for (int i = 0; i < 6; ++i) c.mean_shift_input[i] = (*tc.mean_shift_input)[i];
    c.has_mean_shift_input = 1;
  }
  using Quality = trelline::CovarianceQuality::Tag;
  c.quality = static_cast<std::uint8_t>(tc.quality.tag);
  c.quality_min_eig = tc.quality.tag == Quality::Indefinite ? tc.quality.value : kNaN;
  c.quality_kappa_state = tc.quality.tag == Quality::Nonlinear ? tc.quality.value : kNaN;
  c.basis_code = 0;  // the covariance is always Cartesian here
  c.frame = static_cast<std::uint32_t>(tc.frame);
  c.origin_naif_id = tc.origin.naif_id();
  const trelline::SolvedShape& s = tc.solved;
  c.solves_a1 = s.has_a1, c.solves_a2 = s.has_a2, c.solves_a3 = s.has_a3;
  c.thrust_segments = static_cast<std::int32_t>(s.n_thrust_corr);
  c.solved_width = static_cast<std::int32_t>(6 + s.has_a1 + s.has_a2 + s.has_a3 + s.has_dt + s.has_amrat +
                                             3 * s.n_thrust_corr);
  c.target_functional = static_cast<std::uint8_t>(tc.target_functional);
  out = c;
  return kOk;
}

// The grid row of (orbit, epoch) inside the orbit's own block, or nothing.
std::optional<std::size_t> grid_row(const trelline::PropagationResult& result, std::size_t orbit, std::size_t epoch) {
  if (orbit >= result.rows_per_orbit.size() || epoch >= result.rows_per_orbit[orbit]) return std::nullopt;
  const std::size_t row = first_rows(result)[orbit] + epoch;
  if (row >= result.states.size()) return std::nullopt;
  return row;
}

// The series export's work; *out is already null.
std::int32_t covariance_series(const TarselPropagationResult* result, size_t orbit_index,
                               TarselTaggedCovarianceSeries** out) {
  if (result == nullptr || out == nullptr) {
    set_last_error("null pointer argument");
    return kInvalidArgument;
  }
  const TarselPropagationHandle* handle = handle_of(*result);
  if (handle == nullptr) return kInvalidArgument;
  const trelline::PropagationResult& res = handle->result;
  const std::size_t n_orbits = res.rows_per_orbit.size();
  if (!res.chains.empty() && res.chains.size() != n_orbits) {
    set_last_error(format(
        "the result carries {} sensitivity chains for {} input orbits, so an orbit index does not name the same "
        "orbit in both — covariance cannot be read back by index until they agree",
        res.chains.size(), n_orbits));
    return kSeriesChainCount;
  }
  if (orbit_index >= res.chains.size()) {
    set_last_error(format("orbit_index {} out of range (have {} sensitivity chains)", orbit_index,
                          res.chains.size()));
    return kEngineFailure;
  }
  const trelline::SensitivityChain& chain = res.chains[orbit_index];
  if (!chain.initial_covariance) {
    set_last_error(
        "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
        "covariance)");
    return kConversionFailure;
  }
  const trelline::StateBatch& rows = res.states;
  const std::size_t first = first_rows(res)[orbit_index];
  const std::size_t block = static_cast<std::size_t>(res.rows_per_orbit[orbit_index]);

  // Epochs whose sigma-point cloud came back incomplete, by exact bit
  // pattern: the warning carries the very epoch the row would have.
  std::set<std::uint64_t> excused;
  if (block > 0 && first < rows.size()) {
    const std::string& id = rows.orbit_ids()[first];
    for (const trelline::PropagationWarning& w : res.diagnostics.warnings) {
      if (const auto* c = std::get_if<trelline::StructuredWarning::SigmaPointCloudIncomplete>(&w.value)) {
        if (c->orbit_id == id) excused.insert(std::bit_cast<std::uint64_t>(c->epoch_mjd_tdb));
      }
    }
  }

  std::vector<TarselTaggedCovariance> collected;
  collected.reserve(chain.size());
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const double t = chain.epochs[k];
    const std::size_t r = first + k;
    if (k >= block || r >= rows.size()) {
      set_last_error(format(
          "no state row for chain epoch {} MJD TDB — the orbit's row block is shorter than its sensitivity chain",
          t));
      return kSeriesRowMismatch;
    }
    const trelline::CartesianCoordinates& row = rows.coordinates()[r];
    const double row_t = row.t.mjd_tdb();
    if (!(row_t == t)) {
      set_last_error(format(
          "the state row addressed for chain epoch {} MJD TDB is stamped {} instead — the covariance and the "
          "epoch it would be labelled with come from different rows",
          t, row_t));
      return kSeriesRowMismatch;
    }
    const auto u = trelline::Uncertainty::at(res, orbit_index, k);
    if (!u) throw trelline::FatalError("a chain epoch without its resolved kind");
    TaggedCovariance tc;
    if (u->kind.tag == ResolvedKind::Tag::SigmaPoint) {
      const auto& cov = rows.covariances()[r];
      if (!cov) {
        if (excused.count(std::bit_cast<std::uint64_t>(t)) > 0) continue;
        set_last_error(format(
            "no sample covariance on the propagated state at MJD {} (TDB), and no SigmaPointCloudIncomplete "
            "warning accounts for it — the sigma-point path either stores one or records why it could not, so "
            "this is an internal bookkeeping error",
            t));
        return kSeriesBookkeeping;
      }
      tc.matrix = symmetrized(*cov);
      tc.kind = u->kind;
      const trelline::PsdVerdict psd = trelline::covariance_psd_check_6x6(tc.matrix);
      tc.quality = psd.negative ? trelline::CovarianceQuality::indefinite(psd.min_eigenvalue)
                                : trelline::CovarianceQuality::ok(psd.min_eigenvalue);
      tc.solved = chain.solved_shape.value_or(trelline::SolvedShape{});
      tc.origin = chain.origin;
      tc.frame = chain.frame;
    } else {
      auto served = trelline::covariance_by_resolved_kind(
          trelline::EpochCovarianceLookup{u->kind, u->chain, u->index, u->components});
      if (!served.ok()) {
        set_last_error(format("uncertainty construction failed: {}", served.error().to_string()));
        return kNotRetained;
      }
      tc = std::move(served).value();
    }
    TarselTaggedCovariance c;
    if (const int32_t status = tagged_covariance_to_c(tc, row, t, c); status != kOk) return status;
    collected.push_back(c);
  }

  auto* series = static_cast<TarselTaggedCovarianceSeries*>(std::malloc(sizeof(TarselTaggedCovarianceSeries)));
  TarselTaggedCovariance* array =
      collected.empty()
          ? nullptr
          : static_cast<TarselTaggedCovariance*>(std::malloc(collected.size() * sizeof(TarselTaggedCovariance)));
  if (series == nullptr || (!collected.empty() && array == nullptr)) {
    std::free(series);
    std::free(array);
    set_last_error("allocation failed");
    return kPanic;
  }
  if (!collected.empty()) std::memcpy(array, collected.data(), collected.size() * sizeof(TarselTaggedCovariance));
  series->rows = array;
  series->n_rows = collected.size();
  *out = series;
  return kOk;
}

}  // namespace

}  // namespace tarsel::capi

using namespace tarsel::capi;

extern "C" {

TARSEL_API int32_t tarsel_propagation_covariance_at_cartesian(const TarselPropagationResult* result,
                                                              size_t orbit_index, size_t epoch_index,
                                                              TarselTaggedCovariance* out) {
  return guarded_status("tarsel_propagation_covariance_at_cartesian", [&]() -> int32_t {
    if (result == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const TarselPropagationHandle* handle = handle_of(*result);
    if (handle == nullptr) return kInvalidArgument;
    const trelline::PropagationResult& res = handle->result;
    const auto u = trelline::Uncertainty::at(res, orbit_index, epoch_index);
    if (!u) {
      set_last_error(kOutOfRange);
      return kIndexOutOfRange;
    }
    auto tc = trelline::covariance_by_resolved_kind(
        trelline::EpochCovarianceLookup{u->kind, u->chain, u->index, u->components});
    if (!tc.ok()) {
      set_last_error(tc.error().to_string());
      return kNotRetained;
    }
    // A chain entry without its state row is a result the engine could not
    // have made; nothing the caller did names it.
    const auto row = grid_row(res, orbit_index, epoch_index);
    if (!row) return kIoFailure;
    return tagged_covariance_to_c(*tc, res.states.coordinates()[*row], u->chain->epochs.at(u->index), *out);
  });
}

TARSEL_API int32_t tarsel_propagation_covariance_series_cartesian(const TarselPropagationResult* result,
                                                                  size_t orbit_index,
                                                                  TarselTaggedCovarianceSeries** out) {
  constexpr const char* kName = "tarsel_propagation_covariance_series_cartesian";
  return guarded_status(kName, [&]() -> int32_t {
    if (out != nullptr) *out = nullptr;
    // Memory running out is -99 here, as for the row array itself: this
    // export's -5 says that an epoch does not align, which would send the
    // caller looking for a fault in the result.
    try {
      return covariance_series(result, orbit_index, out);
    } catch (const std::bad_alloc&) {
      set_out_of_memory_message(kName);
      return kPanic;
    }
  });
}

TARSEL_API void tarsel_tagged_covariance_series_free(TarselTaggedCovarianceSeries* series) {
  guarded_silent([&] {
    if (series == nullptr) return;
    std::free(series->rows);
    std::free(series);
  });
}

TARSEL_API int32_t tarsel_propagation_joint_at(const TarselPropagationResult* result, size_t orbit_index,
                                               size_t epoch_index, TarselOrbitCovariance* out) {
  return guarded_status("tarsel_propagation_joint_at", [&]() -> int32_t {
    if (result == nullptr || out == nullptr) {
      set_last_error("null pointer argument");
      return kInvalidArgument;
    }
    const TarselPropagationHandle* handle = handle_of(*result);
    if (handle == nullptr) return kInvalidArgument;
    const trelline::PropagationResult& res = handle->result;
    const std::size_t n_epochs = handle->n_epochs > 0 ? handle->n_epochs : 1;
    const auto row = epoch_index < n_epochs ? grid_row(res, orbit_index, epoch_index) : std::nullopt;
    if (!row) {
      set_last_error(kOutOfRange);
      return kIndexOutOfRange;
    }
    if (!joint_of_row(res.states, *row, *out)) {
      set_last_error(wide_allocation_message(res.states, *row));
      return kNotRetained;
    }
    return kOk;
  });
}

}  // extern "C"
