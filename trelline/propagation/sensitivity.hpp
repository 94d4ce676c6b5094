// Sensitivity tables and chains: the derivatives of a propagated state with
// respect to the initial state (and the solved parameters) at every output
// epoch of an orbit, kept as a structure of arrays, one array per order.
//
// Layout of every matrix and tensor: flat row-major doubles, first index = the
// propagated component (x, y, z, vx, vy, vz in au and au/day), following
// indices = the differentiation variables in order:
//   stm         6x6        Phi[i][j]       = dx_i/dx0_j
//   stm wide    6x17       J[i][j]         over the wide columns j < width
//   stt         6x6x6      T[i][j][k]      = d2x_i/dx0_j dx0_k     (36i + 6j + k)
//   stt wide    6x9x9      T over the first nine wide columns      (81i + 9j + k)
//   stt3        6x6x6x6    T3[i][j][k][l]                          (216i + 36j + 6k + l)
//   stt3 wide   6x9x9x9    T3 over the first nine wide columns     (729i + 81j + 9k + l)
// An all-zero STM marks a row without derivatives.
//
// SensitivityRows is filled by a propagation, one push per output row, then
// concatenated, reordered, repaired and truncated by the batch driver and cut
// into one SensitivityChain per orbit. Every per-row array always has one
// entry per row; a violated length is a programming error (FatalError).
//
// NOTE: the optional arrays are SlotArrays rather than vectors of optionals.
// A third-order wide row is about 52 kB; a first-order table must not carry
// that much absent storage per row, so a slot array keeps no values at all
// until its first present entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trelline/coordinates/mod.hpp"
#include "trelline/result.hpp"

namespace trelline {

// Second- and third-order state transition tensors over 6 or 9 variables.
using Stt = std::array<double, 6 * 6 * 6>;
using SttWide = std::array<double, 6 * 9 * 9>;
using Stt3 = std::array<double, 6 * 6 * 6 * 6>;
using Stt3Wide = std::array<double, 6 * 9 * 9 * 9>;

// The first-order derivatives over the wide columns of an orbit (the six state
// components first, then the solved parameters). Columns from `width` on
// carry no meaning; the first-order propagations store zeros there.
struct WideJacobian {
  std::array<std::array<double, 17>, 6> matrix{};
  unsigned width = 0;  // 6 to 17
  bool operator==(const WideJacobian&) const = default;
};

// Which solved parameters a propagation carried.
struct SolvedShape {
  unsigned n_thrust_corr = 0;  // thrust correction segments, three columns each
  bool has_a1 = false, has_a2 = false, has_a3 = false;
  bool has_dt = false;
  bool has_amrat = false;
  bool operator==(const SolvedShape&) const = default;
};

// How the covariance of one epoch was resolved. MonteCarlo carries the seed
// reported with the tagged covariance.
struct ResolvedKind {
  enum class Tag : std::uint8_t {
    Linear = 0,
    SecondOrder = 1,
    ThirdOrder = 2,
    Mixture = 3,
    MonteCarlo = 4,
    SigmaPoint = 5,
  };
  Tag tag = Tag::Linear;
  std::uint64_t mc_seed = 0;  // MonteCarlo only

  static constexpr ResolvedKind linear() { return {Tag::Linear, 0}; }
  static constexpr ResolvedKind monte_carlo(std::uint64_t seed) { return {Tag::MonteCarlo, seed}; }
  bool operator==(const ResolvedKind&) const = default;
};

// One optional fixed-size entry per row. Values are stored only once some
// entry is present; until then only the present flags (all false) exist.
template <class T>
class SlotArray {
 public:
  std::size_t size() const { return present_.size(); }
  bool empty() const { return present_.empty(); }
  bool has(std::size_t i) const { return present_[i] != 0; }
  // The entry of row i, or nullptr when it is absent. i < size().
  const T* get(std::size_t i) const { return present_[i] ? &values_[i] : nullptr; }
  T* get(std::size_t i) { return present_[i] ? &values_[i] : nullptr; }
  bool any_present() const;

  void reserve(std::size_t n);
  void push(const T& value);
  void push_absent();
  // Moves every entry of `other` to the end; `other` is left empty.
  void append(SlotArray&& other);
  // Entry j becomes the former entry order[j]; the caller has checked the
  // indices. Nothing moves when every entry is absent.
  void gather(const std::vector<std::size_t>& order);
  // Keeps the entries whose mask flag is set, in order. The caller has
  // checked that the array is no longer than the mask.
  void filter(const std::vector<bool>& mask);
  // Entry dst becomes a copy of entry src (absent stays absent).
  void copy_entry(std::size_t src, std::size_t dst);
  // Copies of entries first to last (inclusive; last + 1 == first is empty).
  SlotArray copy_range(std::size_t first, std::size_t last) const;

  bool operator==(const SlotArray& o) const;

 private:
  void materialise();

  std::vector<std::uint8_t> present_;
  // Empty while no entry has ever been present, else one value per row.
  std::vector<T> values_;
};

class SensitivityChain;

// The growing per-row table of a propagation. Every per-row array has one
// entry per row; the operations below keep it so.
struct SensitivityRows {
  std::vector<double> epochs;  // MJD TDB
  std::vector<Matrix6> stms;
  SlotArray<WideJacobian> stms_wide;
  SlotArray<Stt> stts;
  SlotArray<SttWide> stts_wide;
  SlotArray<Stt3> stts3;
  SlotArray<Stt3Wide> stts3_wide;
  std::vector<std::optional<SolvedShape>> shapes;
  // Copied into `shapes` by every push; set before the first push by a
  // propagation that carries a wide layout.
  std::optional<SolvedShape> shape;

  std::size_t size() const { return epochs.size(); }

  // No rows, room for n in every array, no current shape.
  static SensitivityRows with_capacity(std::size_t n);

  // A row without derivatives: an all-zero STM, nothing else.
  void push_placeholder(double epoch);
  void push_linear(double epoch, const Matrix6& stm);
  void push_first_order_wide(double epoch, const Matrix6& stm, const std::array<std::array<double, 17>, 6>& jacobian,
                             unsigned width);
  void push_second_order(double epoch, const Matrix6& stm, const Stt& stt);
  // The wide second- and third-order paths run over nine columns.
  void push_second_order_wide(double epoch, const Matrix6& stm, const std::array<std::array<double, 17>, 6>& jacobian,
                              const Stt& stt, const SttWide& stt_wide);
  void push_third_order(double epoch, const Matrix6& stm, const Stt& stt, const Stt3& stt3);
  void push_third_order_wide(double epoch, const Matrix6& stm, const std::array<std::array<double, 17>, 6>& jacobian,
                             const Stt& stt, const SttWide& stt_wide, const Stt3& stt3, const Stt3Wide& stt3_wide);

  // Moves every row of `other` to the end; `other` is consumed. `shape` is
  // unchanged.
  void append(SensitivityRows&& other);
  // Row j becomes the former row perm[j]. perm has one entry per row, each
  // below the row count and used once (FatalError otherwise, before anything
  // moves).
  void permute(const std::vector<std::size_t>& perm);
  // Row dst's derivative entries become copies of row src's; its epoch and
  // shape stay.
  void copy_entry(std::size_t src, std::size_t dst);
  // True when an STM of rows first..last (inclusive) has an entry that is not
  // exactly zero (NaN counts). False for an empty range or last >= size().
  bool range_has_stm(std::size_t first, std::size_t last) const;
  // Drops the rows past a stop epoch (MJD TDB): a forward run (cut >= start)
  // keeps epochs <= cut + 1e-9 day, a backward run epochs >= cut - 1e-9 day.
  // A NaN epoch is dropped; a NaN cut or start selects the backward test.
  void truncate_at(double cut, double start);
  // A chain holding copies of rows first..last (inclusive; first may be
  // last + 1 for an empty chain), with the first present shape of the range,
  // origin SolarSystemBarycenter and the given covariance and frame.
  SensitivityChain slice(std::size_t first, std::size_t last, const std::optional<Matrix6>& initial_covariance,
                         Frame frame) const;
};

// The requested order of a chain covariance.
enum class CovarianceOrder : std::uint8_t { Linear = 0, SecondOrder = 1, ThirdOrder = 2 };
std::string_view covariance_order_name(CovarianceOrder o);
inline std::string display(CovarianceOrder o) { return std::string(covariance_order_name(o)); }

// Why a chain cannot answer a covariance query.
class ChainQueryError {
 public:
  enum class Kind : std::uint8_t {
    NoInitialCovariance = 0,
    NoStm = 1,
    OrderUnavailable = 2,
    WidthUnavailable = 3,
    MixtureWithoutComponents = 4,
    MonteCarloEpoch = 5,
    SigmaPointEpoch = 6,
    BasisMismatch = 7,
  };

  // The reasons an order is unavailable.
  static constexpr const char* kNoStt = "no STT — propagation was not SecondOrder/ThirdOrder";
  static constexpr const char* kNoStt3 = "no STT3 — propagation was not ThirdOrder";

  static ChainQueryError no_initial_covariance() { return ChainQueryError(Kind::NoInitialCovariance); }
  static ChainQueryError no_stm() { return ChainQueryError(Kind::NoStm); }
  static ChainQueryError order_unavailable(CovarianceOrder order, const char* reason);
  static ChainQueryError width_unavailable(unsigned width, unsigned max, const char* reason);
  static ChainQueryError mixture_without_components() { return ChainQueryError(Kind::MixtureWithoutComponents); }
  static ChainQueryError monte_carlo_epoch() { return ChainQueryError(Kind::MonteCarloEpoch); }
  static ChainQueryError sigma_point_epoch() { return ChainQueryError(Kind::SigmaPointEpoch); }
  static ChainQueryError basis_mismatch(Frame component_frame, const Origin& component_origin, Frame chain_frame,
                                        const Origin& chain_origin);

  Kind kind() const { return kind_; }
  CovarianceOrder order() const { return order_; }
  // The static reason of OrderUnavailable and WidthUnavailable, else "".
  std::string_view reason() const { return reason_; }
  std::string to_string() const;
  bool operator==(const ChainQueryError& o) const;

 private:
  explicit ChainQueryError(Kind k) : kind_(k) {}
  Kind kind_;
  CovarianceOrder order_ = CovarianceOrder::Linear;
  const char* reason_ = "";
  unsigned width_ = 0, max_ = 0;
  Frame component_frame_ = Frame::ICRF, chain_frame_ = Frame::ICRF;
  Origin component_origin_, chain_origin_;
};
inline std::string display(const ChainQueryError& e) { return e.to_string(); }

// A chain covariance as the map computed it (not symmetrised), with the order
// it was computed at and the shift of the propagated mean (zero at first
// order).
struct ChainCovariance {
  Matrix6 covariance{};
  CovarianceOrder order = CovarianceOrder::Linear;
  Vector6 mean_shift{};
};

// The per-orbit record of a propagation: the rows of one orbit, the covariance
// they map and the basis their matrices are expressed in. Arrays stts..kinds
// have one entry per epoch.
class SensitivityChain {
 public:
  std::optional<Matrix6> initial_covariance;  // in the chain's basis
  std::vector<double> epochs;                 // MJD TDB
  std::vector<Matrix6> stms;
  SlotArray<WideJacobian> stms_wide;
  SlotArray<Stt> stts;
  SlotArray<SttWide> stts_wide;
  SlotArray<Stt3> stts3;
  SlotArray<Stt3Wide> stts3_wide;
  std::vector<ResolvedKind> resolved_kinds;
  std::optional<SolvedShape> solved_shape;
  Origin origin = Origin::ssb();
  Frame frame = Frame::ICRF;

  // The chain of an orbit without sensitivities.
  static SensitivityChain empty(Frame frame);

  // Takes the seven arrays (each as long as `epochs`, else FatalError naming
  // the first that differs); every kind Linear, no solved shape.
  static SensitivityChain from_parts(std::vector<double> epochs, std::vector<Matrix6> stms,
                                     SlotArray<WideJacobian> stms_wide, SlotArray<Stt> stts,
                                     SlotArray<SttWide> stts_wide, SlotArray<Stt3> stts3,
                                     SlotArray<Stt3Wide> stts3_wide, std::optional<Matrix6> initial_covariance,
                                     Frame frame, const Origin& origin);

  std::size_t size() const { return epochs.size(); }

  // The initial covariance mapped to epoch `index` at the requested order.
  // Checked in this order: no initial covariance, no STM at the index, no STT
  // (second and third order), no STT3 (third order).
  Result<ChainCovariance, ChainQueryError> covariance_at(std::size_t index, CovarianceOrder order) const;
};

}  // namespace trelline
