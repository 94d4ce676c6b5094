/*
 * Keeps sensitivity data as parallel columns with one entry per epoch, and turns ranges of rows
 * into chains that can map a starting covariance to a stored row. The push methods add one entry
 * to every column, so an index means the same row everywhere, and append, permute and truncate_at
 * keep it that way. Columns that are often unused are SlotArrays, which hold a presence flag per
 * row and allocate values only once a real one arrives. slice copies a row range into a
 * SensitivityChain through from_parts, which rejects unequal lengths, and covariance_at then
 * answers queries on it. Broken invariants throw FatalError, while a query the chain cannot answer
 * returns a ChainQueryError.
 */
#include "trelline/propagation/sensitivity.hpp"

#include <algorithm>
#include <utility>

#include "trelline/coordinates/transforms.hpp"
#include "trelline/fatal.hpp"
#include "trelline/propagation/covariance_map.hpp"
#include "trelline/text/format.hpp"

namespace trelline {
namespace {

// The tolerance of stop-condition truncation, the same as the state rows'
// (so rows and sensitivity entries stay in lockstep), days.
constexpr double kTruncationTolerance = 1e-9;

// An equal-length invariant: FatalError "<what> (left: <left>, right: <right>)".
void assert_same_length(std::size_t left, std::size_t right, const char* what) {
  if (left != right) throw FatalError(text::format("{} (left: {}, right: {})", what, left, right));
}

// An all-zero matrix counts as "no STM", which is how range_has_stm passes over placeholder rows.
// Negative zero compares equal to 0.0 and so counts as zero as well.
bool stm_has_entry(const Matrix6& m) {
  for (const auto& row : m) {
    for (const double x : row) {
      if (x != 0.0) return true;  // NaN != 0.0 too
    }
  }
  return false;
}

// out[j] = v[order[j]] for a vector whose entries are all present.
template <class T>
void gather_vector(std::vector<T>& v, const std::vector<std::size_t>& order) {
  // Entries are moved out of v, so order must be in range and name an index at most once. Nothing
  // is checked here; permute does that before calling.
  std::vector<T> out;
  out.reserve(order.size());
  for (const std::size_t k : order) out.push_back(std::move(v[k]));
  v = std::move(out);
}

// Keeps the entries whose mask flag is set; FatalError when the vector is
// longer than the mask.
template <class T>
void filter_vector(std::vector<T>& v, const std::vector<bool>& mask) {
  // Only a vector longer than the mask is refused. With a shorter one the surplus flags are never
  // read. The message states the expectation that failed.
  if (v.size() > mask.size()) throw FatalError("mask length matches vector length");
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compacts in place: kept never passes i, so no unread entry is overwritten. With mask 1,0,1
    // on a,b,c, c moves to index 1, kept ends at 2 and the erase drops the old tail.
    if (mask[i]) v[kept++] = std::move(v[i]);
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
}

template <class T>
void check_slot_against_mask(const SlotArray<T>& s, const std::vector<bool>& mask) {
  if (s.size() > mask.size()) throw FatalError("mask length matches vector length");
}

// Tests src before dst, so copying row 7 to row 9 in a column of 5 entries reports row 7. The name
// tells which column was too short.
template <class A>
void check_copy_indices(const A& array, std::size_t src, std::size_t dst, const char* name) {
  for (const std::size_t i : {src, dst}) {
    if (i >= array.size()) {
      throw FatalError(text::format("copy_entry: row {} is out of bounds for {} entries of {}", i, array.size(), name));
    }
  }
}

}  // namespace

// --- slot arrays -------------------------------------------------------------------

template <class T>
bool SlotArray<T>::any_present() const {
  // Reads the flags and not values_, because values_ also holds default fillers for absent rows
  // and can be non-empty when no row is present, for instance after a filter.
  return std::any_of(present_.begin(), present_.end(), [](std::uint8_t f) { return f != 0; });
}

template <class T>
void SlotArray<T>::reserve(std::size_t n) {
  present_.reserve(n);
  // While no value has been stored, only the flags get capacity. materialise later reads that
  // capacity back, so a column that stays absent never pays for its large entries.
  if (!values_.empty()) values_.reserve(n);
}

// Moves the column from "flags only" to "one value per flag" by adding a default value for each
// row so far. The invariant behind the whole class is that values_ is either empty or exactly as
// long as present_.
template <class T>
void SlotArray<T>::materialise() {
  if (values_.empty()) {
    values_.reserve(present_.capacity());
    values_.resize(present_.size());
  }
}

template <class T>
void SlotArray<T>::push(const T& value) {
  // Must run before the new flag is added. After three absent rows it creates three fillers, and
  // the push then makes four values for four flags; with the flag first there would be five
  // values.
  materialise();
  values_.push_back(value);
  present_.push_back(1);
}

template <class T>
void SlotArray<T>::push_absent() {
  // A filler is needed only once values exist, to keep both vectors the same length. Until then
  // the flag alone records the row.
  if (!values_.empty()) values_.emplace_back();
  present_.push_back(0);
}

// Joins two columns that may each be with or without values, and leaves other empty. If neither
// has values, only the flags grow.
template <class T>
void SlotArray<T>::append(SlotArray&& other) {
  if (other.values_.empty()) {
    // The other side is entirely absent, so its rows become default fillers here.
    if (!values_.empty()) values_.resize(values_.size() + other.present_.size());
  } else {
    // Sizes the fillers from present_, so this has to precede the insertion of the other side's
    // flags. With 3 absent rows here and 2 entries there, values_ goes to 3 and then 5, matching
    // the 5 flags.
    materialise();
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  present_.insert(present_.end(), other.present_.begin(), other.present_.end());
  other.present_.clear();
  other.values_.clear();
}

template <class T>
void SlotArray<T>::gather(const std::vector<std::size_t>& order) {
  if (values_.empty()) return;  // every entry absent: nothing moves
  gather_vector(present_, order);
  gather_vector(values_, order);
}

template <class T>
void SlotArray<T>::filter(const std::vector<bool>& mask) {
  // Both vectors go through the same mask, so the surviving values stay aligned with their flags.
  // An empty values_ needs no work, as all its rows are absent.
  if (!values_.empty()) filter_vector(values_, mask);
  filter_vector(present_, mask);
}

// Does no bounds check; SensitivityRows::copy_entry checks both indices first. Copying an absent
// row makes dst absent too, even if it held a value.
template <class T>
void SlotArray<T>::copy_entry(std::size_t src, std::size_t dst) {
  present_[dst] = present_[src];
  if (!values_.empty()) values_[dst] = values_[src];
}

// Both ends are inclusive: first 2 and last 4 copy three rows. first equal to last + 1 gives an
// empty array.
template <class T>
SlotArray<T> SlotArray<T>::copy_range(std::size_t first, std::size_t last) const {
  SlotArray out;
  const auto begin = static_cast<std::ptrdiff_t>(first);
  const auto end = static_cast<std::ptrdiff_t>(last + 1);
  out.present_.assign(present_.begin() + begin, present_.begin() + end);
  // Values are copied only if the range has a present row, so a slice of absent rows goes back to
  // holding flags alone.
  const bool any = std::any_of(out.present_.begin(), out.present_.end(), [](std::uint8_t f) { return f != 0; });
  if (any) out.values_.assign(values_.begin() + begin, values_.begin() + end);
  return out;
}

template <class T>
bool SlotArray<T>::operator==(const SlotArray& o) const {
  if (present_ != o.present_) return false;
  for (std::size_t i = 0; i < present_.size(); ++i) {
    // Values are compared only where the flag is set, so a column with fillers equals one without
    // values when both are absent throughout. Equal flags guarantee that both sides have a value
    // at i.
    if (present_[i] && !(values_[i] == o.values_[i])) return false;
  }
  return true;
}

// The member templates are defined in this source file, so other translation units can link only
// against the types instantiated here. A new entry type needs its own line.
template class SlotArray<Matrix6>;
template class SlotArray<WideJacobian>;
template class SlotArray<Stt>;
template class SlotArray<SttWide>;
template class SlotArray<Stt3>;
template class SlotArray<Stt3Wide>;

// --- rows --------------------------------------------------------------------------

SensitivityRows SensitivityRows::with_capacity(std::size_t n) {
  SensitivityRows r;
  r.epochs.reserve(n);
  r.stms.reserve(n);
  r.stms_wide.reserve(n);
  r.stts.reserve(n);
  r.stts_wide.reserve(n);
  r.stts3.reserve(n);
  r.stts3_wide.reserve(n);
  r.shapes.reserve(n);
  return r;
}

// Adds a row whose STM is value-initialised, to hold the place for an epoch. copy_entry can later
// fill in the matrices from another row.
void SensitivityRows::push_placeholder(double epoch) { push_linear(epoch, Matrix6{}); }

void SensitivityRows::push_linear(double epoch, const Matrix6& stm) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push_absent();
  stts.push_absent();
  stts_wide.push_absent();
  stts3.push_absent();
  stts3_wide.push_absent();
  // Stamps the row with the current shape member, so changing shape affects later pushes and not
  // rows already stored.
  shapes.push_back(shape);
}

// Unlike the higher-order wide pushes, which store width 9, this one records the width given by
// the caller beside the Jacobian.
void SensitivityRows::push_first_order_wide(double epoch, const Matrix6& stm,
                                            const std::array<std::array<double, 17>, 6>& jacobian, unsigned width) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push(WideJacobian{jacobian, width});
  stts.push_absent();
  stts_wide.push_absent();
  stts3.push_absent();
  stts3_wide.push_absent();
  shapes.push_back(shape);
}

void SensitivityRows::push_second_order(double epoch, const Matrix6& stm, const Stt& stt) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push_absent();
  stts.push(stt);
  stts_wide.push_absent();
  stts3.push_absent();
  stts3_wide.push_absent();
  shapes.push_back(shape);
}

void SensitivityRows::push_second_order_wide(double epoch, const Matrix6& stm,
                                             const std::array<std::array<double, 17>, 6>& jacobian, const Stt& stt,
                                             const SttWide& stt_wide) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push(WideJacobian{jacobian, 9});
  stts.push(stt);
  stts_wide.push(stt_wide);
  stts3.push_absent();
  stts3_wide.push_absent();
  shapes.push_back(shape);
}

// Stores the second-order tensor along with the third, because covariance_at needs both to answer
// a third-order query.
void SensitivityRows::push_third_order(double epoch, const Matrix6& stm, const Stt& stt, const Stt3& stt3) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push_absent();
  stts.push(stt);
  stts_wide.push_absent();
  stts3.push(stt3);
  stts3_wide.push_absent();
  shapes.push_back(shape);
}

void SensitivityRows::push_third_order_wide(double epoch, const Matrix6& stm,
                                            const std::array<std::array<double, 17>, 6>& jacobian, const Stt& stt,
                                            const SttWide& stt_wide, const Stt3& stt3, const Stt3Wide& stt3_wide) {
  epochs.push_back(epoch);
  stms.push_back(stm);
  stms_wide.push(WideJacobian{jacobian, 9});
  stts.push(stt);
  stts_wide.push(stt_wide);
  stts3.push(stt3);
  stts3_wide.push(stt3_wide);
  shapes.push_back(shape);
}

// Adds the other rows after the existing ones and empties the other store. The rows bring their
// own recorded shapes; this object's current shape is not applied to them.
void SensitivityRows::append(SensitivityRows&& other) {
  epochs.insert(epochs.end(), other.epochs.begin(), other.epochs.end());
  stms.insert(stms.end(), other.stms.begin(), other.stms.end());
  stms_wide.append(std::move(other.stms_wide));
  stts.append(std::move(other.stts));
  stts_wide.append(std::move(other.stts_wide));
  stts3.append(std::move(other.stts3));
  stts3_wide.append(std::move(other.stts3_wide));
  shapes.insert(shapes.end(), other.shapes.begin(), other.shapes.end());
  other.epochs.clear();
  other.stms.clear();
  other.shapes.clear();
}

// Reorders so that new row j is old row perm[j]: {2, 0, 1} turns a,b,c into c,a,b. Equal length,
// indices in range and no repeats together prove that every row is used exactly once.
void SensitivityRows::permute(const std::vector<std::size_t>& perm) {
  assert_same_length(perm.size(), epochs.size(), "permutation length must match rows");
  // Checked before anything moves, in the order the rows are rebuilt.
  std::vector<bool> taken(perm.size(), false);
  for (const std::size_t k : perm) {
    if (k >= epochs.size()) {
      throw FatalError(text::format("permutation index {} is out of bounds for {} rows", k, epochs.size()));
    }
    // A repeated index would duplicate one row and lose another. Entries are checked in sequence,
    // so {0, 0, 5} on three rows reports the repeat and not the bad 5.
    if (taken[k]) throw FatalError("index used twice in permutation");
    taken[k] = true;
  }
  gather_vector(epochs, perm);
  gather_vector(stms, perm);
  stms_wide.gather(perm);
  stts.gather(perm);
  stts_wide.gather(perm);
  stts3.gather(perm);
  stts3_wide.gather(perm);
  // If no row has a shape, reordering would change nothing, so it is skipped.
  if (std::any_of(shapes.begin(), shapes.end(), [](const auto& s) { return s.has_value(); })) {
    gather_vector(shapes, perm);
  }
}

// Overwrites the matrices and tensors of dst with those of src. The epoch and recorded shape of
// dst stay as they were.
void SensitivityRows::copy_entry(std::size_t src, std::size_t dst) {
  check_copy_indices(stms, src, dst, "stms");
  stms[dst] = stms[src];
  check_copy_indices(stms_wide, src, dst, "stms_wide");
  stms_wide.copy_entry(src, dst);
  check_copy_indices(stts, src, dst, "stts");
  stts.copy_entry(src, dst);
  check_copy_indices(stts_wide, src, dst, "stts_wide");
  stts_wide.copy_entry(src, dst);
  check_copy_indices(stts3, src, dst, "stts3");
  stts3.copy_entry(src, dst);
  check_copy_indices(stts3_wide, src, dst, "stts3_wide");
  stts3_wide.copy_entry(src, dst);
}

// Both ends are inclusive. A range that is reversed or runs past the end gives false here, where
// slice throws for a last row out of bounds.
bool SensitivityRows::range_has_stm(std::size_t first, std::size_t last) const {
  if (last >= stms.size() || first > last) return false;
  for (std::size_t i = first; i <= last; ++i) {
    if (stm_has_entry(stms[i])) return true;
  }
  return false;
}

void SensitivityRows::truncate_at(double cut, double start) {
  // The direction of travel decides which side of the cut survives. A cut equal to start counts as
  // forward.
  const bool forward = cut >= start;
  std::vector<bool> mask(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    // The tolerance keeps a row that lands a rounding error beyond the cut. Going forward to cut
    // 10, an epoch of 10.0000000005 stays and 10.00000001 goes. A NaN epoch fails either
    // comparison and is dropped.
    mask[i] = forward ? epochs[i] <= cut + kTruncationTolerance : epochs[i] >= cut - kTruncationTolerance;
  }
  // The mask is complete before this shrinks epochs, so the remaining columns are still filtered
  // by the original row positions.
  filter_vector(epochs, mask);
  filter_vector(stms, mask);
  check_slot_against_mask(stms_wide, mask);
  stms_wide.filter(mask);
  check_slot_against_mask(stts, mask);
  stts.filter(mask);
  check_slot_against_mask(stts_wide, mask);
  stts_wide.filter(mask);
  check_slot_against_mask(stts3, mask);
  stts3.filter(mask);
  check_slot_against_mask(stts3_wide, mask);
  stts3_wide.filter(mask);
  filter_vector(shapes, mask);
}

SensitivityChain SensitivityRows::slice(std::size_t first, std::size_t last,
                                        const std::optional<Matrix6>& initial_covariance, Frame frame) const {
  const std::size_t n = epochs.size();
  // last is inclusive and must exist, so an empty store cannot be sliced. first may be last + 1,
  // which yields a chain with no rows; anything beyond that throws.
  if (last >= n || first > last + 1) {
    throw FatalError(text::format("slice: rows {} to {} are out of bounds for {} rows", first, last, n));
  }
  // A chain has a single solved_shape, so the first one recorded in the range stands for all of
  // it. Rows with shapes none, X, Y give X; if none has a shape it stays unset.
  std::optional<SolvedShape> found;
  for (std::size_t i = first; i <= last; ++i) {
    if (shapes[i]) {
      found = shapes[i];
      break;
    }
  }
  const auto b = static_cast<std::ptrdiff_t>(first);
  const auto e = static_cast<std::ptrdiff_t>(last + 1);
  SensitivityChain chain = SensitivityChain::from_parts(
      std::vector<double>(epochs.begin() + b, epochs.begin() + e),
      std::vector<Matrix6>(stms.begin() + b, stms.begin() + e), stms_wide.copy_range(first, last),
      stts.copy_range(first, last), stts_wide.copy_range(first, last), stts3.copy_range(first, last),
      stts3_wide.copy_range(first, last), initial_covariance, frame, Origin::ssb());
  chain.solved_shape = found;
  return chain;
}

// --- chains ------------------------------------------------------------------------

SensitivityChain SensitivityChain::empty(Frame frame) {
  SensitivityChain c;
  c.frame = frame;
  return c;
}

// Builds a chain from columns that must all match epochs in length, and throws before assembling
// anything if one does not. Every row starts out with the linear resolved kind.
SensitivityChain SensitivityChain::from_parts(std::vector<double> epochs, std::vector<Matrix6> stms,
                                              SlotArray<WideJacobian> stms_wide, SlotArray<Stt> stts,
                                              SlotArray<SttWide> stts_wide, SlotArray<Stt3> stts3,
                                              SlotArray<Stt3Wide> stts3_wide,
                                              std::optional<Matrix6> initial_covariance, Frame frame,
                                              const Origin& origin) {
  // Taken before epochs is moved from, because resolved_kinds is sized with it afterwards.
  const std::size_t n = epochs.size();
  assert_same_length(stms.size(), n, "stms length must match epochs");
  assert_same_length(stms_wide.size(), n, "stms_wide length must match epochs");
  assert_same_length(stts.size(), n, "stts length must match epochs");
  assert_same_length(stts_wide.size(), n, "stts_wide length must match epochs");
  assert_same_length(stts3.size(), n, "stts3 length must match epochs");
  assert_same_length(stts3_wide.size(), n, "stts3_wide length must match epochs");
  SensitivityChain c;
  c.initial_covariance = std::move(initial_covariance);
  c.epochs = std::move(epochs);
  c.stms = std::move(stms);
  c.stms_wide = std::move(stms_wide);
  c.stts = std::move(stts);
  c.stts_wide = std::move(stts_wide);
  c.stts3 = std::move(stts3);
  c.stts3_wide = std::move(stts3_wide);
  c.resolved_kinds.assign(n, ResolvedKind::linear());
  c.origin = origin;
  c.frame = frame;
  return c;
}

// Maps the initial covariance to one row at the requested order. Checks run from the most basic
// need upwards, so the error names the first thing lacking: a third-order query without either
// tensor reports the missing STT.
Result<ChainCovariance, ChainQueryError> SensitivityChain::covariance_at(std::size_t index,
                                                                         CovarianceOrder order) const {
  if (!initial_covariance) return err(ChainQueryError::no_initial_covariance());
  if (index >= stms.size()) return err(ChainQueryError::no_stm());
  // A null pointer means the row has no such tensor. The two checks below reject that for the
  // orders that need it, which is what makes the dereferences in the switch valid.
  const Stt* stt = index < stts.size() ? stts.get(index) : nullptr;
  const Stt3* stt3 = index < stts3.size() ? stts3.get(index) : nullptr;
  if (order != CovarianceOrder::Linear && stt == nullptr) {
    return err(ChainQueryError::order_unavailable(order, ChainQueryError::kNoStt));
  }
  if (order == CovarianceOrder::ThirdOrder && stt3 == nullptr) {
    return err(ChainQueryError::order_unavailable(order, ChainQueryError::kNoStt3));
  }
  const Matrix6& stm = stms[index];
  ChainCovariance out;
  out.order = order;
  switch (order) {
    // The linear map sets no mean_shift, so it keeps its default; the higher orders fill it from
    // the mapping result.
    case CovarianceOrder::Linear: out.covariance = transform_covariance_6x6(stm, *initial_covariance); break;
    case CovarianceOrder::SecondOrder: {
      const MappedCovariance m = map_covariance_second_order(stm, *stt, *initial_covariance);
      out.covariance = m.covariance;
      out.mean_shift = m.mean_shift;
      break;
    }
    case CovarianceOrder::ThirdOrder: {
      const MappedCovariance m = map_covariance_third_order(stm, *stt, *stt3, *initial_covariance);
      out.covariance = m.covariance;
      out.mean_shift = m.mean_shift;
      break;
    }
  }
  return out;
}

// --- query errors ------------------------------------------------------------------

std::string_view covariance_order_name(CovarianceOrder o) {
  switch (o) {
    case CovarianceOrder::Linear: return "Linear";
    case CovarianceOrder::SecondOrder: return "SecondOrder";
    case CovarianceOrder::ThirdOrder: return "ThirdOrder";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new order is not handled.
  return "?";
}

ChainQueryError ChainQueryError::order_unavailable(CovarianceOrder order, const char* reason) {
  ChainQueryError e(Kind::OrderUnavailable);
  e.order_ = order;
  e.reason_ = reason;
  return e;
}

ChainQueryError ChainQueryError::width_unavailable(unsigned width, unsigned max, const char* reason) {
  ChainQueryError e(Kind::WidthUnavailable);
  e.width_ = width;
  e.max_ = max;
  e.reason_ = reason;
  return e;
}

ChainQueryError ChainQueryError::basis_mismatch(Frame component_frame, const Origin& component_origin,
                                                Frame chain_frame, const Origin& chain_origin) {
  ChainQueryError e(Kind::BasisMismatch);
  e.component_frame_ = component_frame;
  e.component_origin_ = component_origin;
  e.chain_frame_ = chain_frame;
  e.chain_origin_ = chain_origin;
  return e;
}

// Compares every field whatever the kind, which relies on fields a factory does not set having a
// fixed default. Reasons are compared by text, so equal wording at different addresses still
// matches.
bool ChainQueryError::operator==(const ChainQueryError& o) const {
  return kind_ == o.kind_ && order_ == o.order_ && std::string_view(reason_) == std::string_view(o.reason_) &&
         width_ == o.width_ && max_ == o.max_ && component_frame_ == o.component_frame_ &&
         chain_frame_ == o.chain_frame_ && component_origin_ == o.component_origin_ &&
         chain_origin_ == o.chain_origin_;
}

// Each kind prints only the fields its own factory fills in, so a new kind needs both a factory
// and a case here.
std::string ChainQueryError::to_string() const {
  switch (kind_) {
    case Kind::NoInitialCovariance:
      return "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
             "covariance)";
    case Kind::NoStm: return "no STM stored at this epoch";
    case Kind::OrderUnavailable: return text::format("covariance order {} unavailable: {}", order_, reason_);
    case Kind::WidthUnavailable:
      return text::format("covariance at solved-for width {} unavailable (max {} at this order): {}", width_, max_,
                          reason_);
    case Kind::MixtureWithoutComponents: return "epoch resolved to Mixture but no mixture components were retained";
    case Kind::MonteCarloEpoch:
      return "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the "
             "chain-based Uncertainty handle";
    case Kind::SigmaPointEpoch:
      return "sigma-point sample covariance lives on the propagated states, not the sensitivity chain — read it via "
             "covariance_series_cartesian or the per-state covariance";
    case Kind::BasisMismatch:
      return text::format("mixture component basis ({}/{}) does not match the chain basis ({}/{})", component_frame_,
                          component_origin_.diagnostic_name(), chain_frame_, chain_origin_.diagnostic_name());
  }
  return "?";
}

}  // namespace trelline
